#include "services/chunk_service.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/bundle_paths.hpp"
#include "models/file_codes.hpp"
#include "ops/metrics.hpp"
#include "services/end_to_end.hpp"
#include "storage/chunk_storage.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/random.hpp"
#include "zip/crc.hpp"

namespace services {

namespace msg = utils::msg;
using storage::ChunkData;
using storage::ChunkSession;
using storage::ContentStore;
using FinalFile = UploadSessions::FinalFile;

namespace {

constexpr char kRecordNotFound[] = "record not found";

// Opening a session stores both texts in its head row for a day; longer ones are refused so
// openings cannot grow the database by megabytes each. A name is cleaned to 255 bytes anyway.
constexpr size_t kMaxFileNameBytes = 4096;
constexpr size_t kMaxFileHashChars = 256;

size_t utf8Chars(std::string_view text) {
    size_t n = 0;
    for (const char c : text) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// The stored indexes in storing order; none when there are none.
ChunkIndexes indexList(const std::vector<models::UploadChunk>& rows) {
    if (rows.empty()) {
        return std::nullopt;
    }
    std::vector<int64_t> list;
    list.reserve(rows.size());
    for (const auto& row : rows) {
        list.push_back(row.chunk_index);
    }
    return list;
}

// a × b + c, or nullopt when any step leaves the signed 64-bit range.
std::optional<int64_t> mulAdd(int64_t a, int64_t b, int64_t c) {
    int64_t product = 0;
    int64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return std::nullopt;
    }
    return sum;
}

}  // namespace

// ---- the service ----

std::string ChunkService::limitMb() const {
    return fmt::format("{:.2f}", static_cast<double>(settings_.GetInt64("uploadSize")) / 1048576.0);
}

utils::Result<models::UploadChunk> ChunkService::findHead(std::string_view uploadId) {
    auto head = db_.Chunks().FindHead(uploadId);
    if (!head) {
        return head.error();
    }
    if (!*head) {
        return utils::Error{kRecordNotFound};
    }
    return std::move(**head);
}

utils::Result<std::vector<models::UploadChunk>> ChunkService::storedChunks(
    std::string_view uploadId) {
    return db_.Chunks().StoredChunks(uploadId);
}

storage::ContentStores& ChunkService::stores() const {
    return fileSvc_.Storage().Stores();
}

std::vector<models::UploadChunk> ChunkService::presentChunks(const models::UploadChunk& head) {
    auto stored = storedChunks(head.upload_id);
    if (!stored) {
        return {};
    }
    const ChunkSession session = stores().SessionOf(head);
    ContentStore& store = stores().OfSession(head);
    std::vector<models::UploadChunk> present;
    present.reserve(stored->size());
    for (models::UploadChunk& row : *stored) {
        if (store.HasChunk(session, row.chunk_index)) {
            present.push_back(std::move(row));
        }
    }
    return present;
}

utils::Result<OpenedSession> ChunkService::InitChunkUpload(std::string_view fileName,
                                                           int64_t chunkSize, int64_t fileSize,
                                                           std::string_view fileHash) {
    // Sizes that give no session able to hold the file, or whose arithmetic would leave 64 bits,
    // are refused before anything is looked up.
    if (chunkSize <= 0 || fileSize < 0 ||
        fileSize > std::numeric_limits<int64_t>::max() - (chunkSize - 1) ||
        fileName.size() > kMaxFileNameBytes || utf8Chars(fileHash) > kMaxFileHashChars) {
        return utils::Error{msg::kChunkParamsInvalid};
    }
    // Rounded up without adding first, which could leave 64 bits.
    const int64_t totalChunks = fileSize / chunkSize + (fileSize % chunkSize != 0 ? 1 : 0);
    // The most the session can receive is checked, not the declared size.
    const auto most = mulAdd(totalChunks, chunkSize, 0);
    if (!most) {
        return utils::Error{msg::kChunkParamsInvalid};
    }
    if (settings_.GetInt64("uploadSize") < *most) {
        return utils::Error{fmt::format(fmt::runtime(msg::kChunkFileTooLarge), limitMb())};
    }

    // A failed look-up counts as none: a new session is opened.
    auto found = db_.Chunks().FindSession(fileHash, fileSize, fileName);
    if (found && *found) {
        const models::UploadChunk& head = **found;
        return OpenedSession{.upload_id = head.upload_id,
                             .chunk_size = head.chunk_size,
                             .total_chunks = head.total_chunks,
                             .uploaded_chunks = indexList(presentChunks(head))};
    }

    auto uploadId = utils::UUID();
    if (!uploadId) {
        return uploadId.error();
    }
    models::UploadChunk head{.upload_id = *uploadId,
                             .chunk_index = models::UploadChunk::kHeadIndex,
                             .chunk_hash = std::string(fileHash),
                             .total_chunks = totalChunks,
                             .file_size = fileSize,
                             .chunk_size = chunkSize,
                             .file_name = std::string(fileName),
                             .completed = false};
    if (auto err = db_.Chunks().Insert(head)) {
        return *err;
    }
    // An object store may take the chunks directly, as parts of one upload of the final object.
    auto storeId =
        stores().ForNew().OpenSession(stores().SessionOf(head).savePath, chunkSize, totalChunks);
    if (!storeId) {
        utils::Logf("opening upload session {} in the store failed: {}", head.upload_id,
                    utils::QuoteForLog(storeId.error().message));
        (void)sessions_.End(stores(), head, FinalFile::kKeep);
        return storeId.error().Wrap(msg::kChunkSaveFailed);
    }
    if (!storeId->empty()) {
        head.store_upload_id = *storeId;
        if (auto err = db_.Chunks().Save(head)) {
            (void)sessions_.End(stores(), head, FinalFile::kKeep);
            return *err;
        }
    }
    return OpenedSession{.created = true,
                         .upload_id = head.upload_id,
                         .chunk_size = chunkSize,
                         .total_chunks = totalChunks,
                         .uploaded_chunks = std::vector<int64_t>()};
}

utils::Result<StoredChunk> ChunkService::UploadChunk(std::string_view uploadId, int64_t chunkIndex,
                                                     const ChunkData& data) {
    if (chunkIndex < 0) {
        // No session has such an index; answered after the session look-up, as for any index out of
        // range.
        auto head = findHead(uploadId);
        if (!head) {
            return head.error().Wrap(msg::kUploadSessionNotFound);
        }
        return utils::Error{msg::kChunkIndexInvalid};
    }
    // Held from the look-ups to the row's insertion: a second upload of this index waits and then
    // finds the row, and no completion or cancellation of the session runs meanwhile.
    auto guard = sessions_.LockChunk(uploadId, chunkIndex);

    auto head = findHead(uploadId);
    if (!head) {
        return head.error().Wrap(msg::kUploadSessionNotFound);
    }
    if (chunkIndex >= head->total_chunks) {
        return utils::Error{msg::kChunkIndexInvalid};
    }
    const ChunkSession session = stores().SessionOf(*head);
    ContentStore& store = stores().OfSession(*head);
    const models::UploadChunkRepo& chunks = db_.Chunks();
    auto existing = chunks.FindChunk(uploadId, chunkIndex);
    // A chunk counts as stored only while its file is there; one whose file is gone is stored anew
    // and its row brought up to date.
    if (existing && existing->completed && store.HasChunk(session, chunkIndex)) {
        return StoredChunk{.chunk_hash = existing->chunk_hash, .skipped = true};
    }

    if (data.size > head->chunk_size) {
        return utils::Error{
            fmt::format(fmt::runtime(msg::kChunkTooLarge), head->chunk_size, data.size)};
    }
    // Stored chunks count at the full chunk size; this catches a limit lowered since the session
    // opened.
    auto storedCount = chunks.CountStored(uploadId);
    const auto total = mulAdd(storedCount ? *storedCount : 0, head->chunk_size, data.size);
    if (!total || settings_.GetInt64("uploadSize") < *total) {
        return utils::Error{fmt::format(fmt::runtime(msg::kChunkTotalTooLarge), limitMb())};
    }

    auto digest = storage::HashChunk(data);
    if (!digest) {
        return digest.error().Wrap(msg::kChunkSaveFailed);
    }
    // A chunk whose request copy stays in place is hashed into the file's digest while it is
    // stored (the two reads overlap the wait on the store); one the store takes is hashed once it
    // is in place.
    const bool hashWhileStoring = store.LeavesChunkInPlace();
    std::future<void> hashing;
    if (hashWhileStoring) {
        hashing = std::async(std::launch::async,
                             [&] { feedSessionDigest(*head, chunkIndex, data, store, session); });
    }
    ChunkData sent = data;
    sent.sha256 = *digest;
    auto stored = store.StoreChunk(session, chunkIndex, sent);
    if (hashing.valid()) {
        hashing.get();
    }
    if (stored) {
        utils::Logf("storing chunk {} of {} failed: {}", chunkIndex, head->upload_id,
                    utils::QuoteForLog(stored->message));
        if (hashWhileStoring) {
            (void)sessions_.Digests().Take(
                head->upload_id);  // those bytes are not stored after all
        }
        return stored->Wrap(msg::kChunkSaveFailed);
    }

    if (!existing) {
        models::UploadChunk row{.upload_id = head->upload_id,
                                .chunk_index = chunkIndex,
                                .chunk_hash = *digest,
                                .total_chunks = head->total_chunks,
                                .file_size = head->file_size,
                                .chunk_size = head->chunk_size,
                                .file_name = head->file_name,
                                .completed = true,
                                .chunk_crc = data.crc32};
        if (auto err = chunks.Insert(row)) {
            return err->Wrap(msg::kChunkRowInsertFailed);
        }
    } else {
        existing->chunk_hash = *digest;
        existing->completed = true;
        existing->chunk_crc = data.crc32;
        if (auto err = chunks.Save(*existing)) {
            return err->Wrap(msg::kChunkRowUpdateFailed);
        }
    }
    if (!hashWhileStoring) {
        feedSessionDigest(*head, chunkIndex, data, store, session);
    }
    return StoredChunk{.chunk_hash = *digest};
}

void ChunkService::feedSessionDigest(const models::UploadChunk& head, int64_t chunkIndex,
                                     const ChunkData& data, ContentStore& store,
                                     const ChunkSession& session) {
    // The file's digest grows with each chunk that arrives in order, so the completion reads none
    // of these bytes again.
    sessions_.Digests().Add(head.upload_id, chunkIndex, [&](utils::Sha256& sha) {
        return !store.HashChunk(session, chunkIndex, data, sha);
    });
}

std::optional<utils::Error> ChunkService::CancelUpload(std::string_view uploadId) {
    auto guard = sessions_.LockSession(uploadId);
    auto head = findHead(uploadId);
    if (!head) {
        return utils::Error{msg::kUploadSessionNotFound};
    }
    (void)sessions_.End(stores(), *head, FinalFile::kRemoveUnshared);
    return std::nullopt;
}

utils::Result<UploadStatus> ChunkService::GetUploadStatus(std::string_view uploadId) {
    auto head = findHead(uploadId);
    if (!head) {
        return utils::Error{msg::kUploadSessionNotFound};
    }
    const std::vector<models::UploadChunk> rows = presentChunks(*head);
    // A session of no chunks has nothing left to send: it is complete.
    const double progress =
        head->total_chunks == 0
            ? 100.0
            : static_cast<double>(rows.size()) / static_cast<double>(head->total_chunks) * 100;
    return UploadStatus{.upload_id = std::string(uploadId),
                        .file_name = head->file_name,
                        .file_size = head->file_size,
                        .chunk_size = head->chunk_size,
                        .total_chunks = head->total_chunks,
                        .uploaded_chunks = indexList(rows),
                        .progress = progress};
}

utils::Result<CompletedUpload> ChunkService::CompleteUpload(std::string_view uploadId,
                                                            int64_t expireValue,
                                                            std::string_view expireStyle,
                                                            std::string passwordHash,
                                                            std::string e2e) {
    // One completion of a session at a time: a second one waits here and then finds the session
    // ended.
    auto guard = sessions_.LockSession(uploadId);
    auto head = findHead(uploadId);
    if (!head) {
        return utils::Error{msg::kUploadSessionNotFound};
    }
    const FilePathInfo naming =
        fileSvc_.GetChunkFilePathName(head->file_name, head->upload_id, head->created_at);
    const ChunkSession session = stores().SessionOf(*head);
    ContentStore& store = stores().OfSession(*head);

    // A completion cut off after its share was recorded (the process killed, say) left the session
    // behind: finish ending it and answer that share, rather than joining a second copy.
    if (auto done = db_.Shares().FindByUploadId(uploadId)) {
        (void)sessions_.End(stores(), *head, FinalFile::kKeep);
        return CompletedUpload{.code = done->code, .name = head->file_name};
    }

    if (!e2e.empty() && head->file_name != kE2eFileName) {
        return utils::Error{msg::kBadRequest};  // a name the server must never have been told
    }
    const auto count = static_cast<int64_t>(keptChunks(*head, false).size());
    if (count != head->total_chunks) {
        return utils::Error{msg::kChunksIncomplete};
    }
    const auto received = mulAdd(count, head->chunk_size, 0);
    if (!received || settings_.GetInt64("uploadSize") < *received) {
        (void)sessions_.End(stores(), *head, FinalFile::kKeep);
        return utils::Error{fmt::format(fmt::runtime(msg::kChunkActualTooLarge), limitMb())};
    }

    // Everything that can refuse the share runs before the join, and the chunks stay until the
    // share is recorded: a refusal or a failure leaves the session as it was, and a retry can
    // finish it.
    auto expiry = fileSvc_.getExpireInfo(expireValue, expireStyle);
    if (!expiry) {
        return expiry.error();
    }
    auto merged =
        store.Complete(session, *head, sessions_.Digests().Take(uploadId), stores().ForNew());
    if (!merged) {
        utils::Logf("completing upload {} failed: {}", head->upload_id,
                    utils::QuoteForLog(merged.error().message));
        return merged.error().Wrap(msg::kMergeFailed);
    }
    models::FileCodes share{.code = expiry->code,
                            .prefix = naming.Prefix,
                            .suffix = naming.Suffix,
                            .uuid_file_name = naming.Prefix + naming.Suffix,
                            .file_path = naming.Path,
                            .size = head->file_size,
                            .expired_at = expiry->expiredAt,
                            .expired_count = expiry->expiredCount,
                            .used_count = expiry->usedCount,
                            .file_hash = merged->digest,
                            .is_chunked = true,
                            .upload_id = head->upload_id,
                            .file_store = merged->store,
                            .password_hash = std::move(passwordHash),
                            .e2e = std::move(e2e)};
    auto token = fileSvc_.IssueManageToken(share);
    if (!token) {
        return token.error();
    }
    if (auto err = db_.Shares().Insert(share)) {
        stores().DeleteFile(share);  // no record will ever name it
        return *err;
    }
    (void)sessions_.End(stores(), *head, FinalFile::kKeep);
    ops::Metrics().sharesChunked.Add();
    fileSvc_.Events().Post(ShareEvent::kCreated, share, 0);
    return CompletedUpload{.code = share.code,
                           .name = head->file_name,
                           .manage_token = FileService::ManageToken(share, *token)};
}

std::vector<models::UploadChunk> ChunkService::keptChunks(const models::UploadChunk& head,
                                                          bool needCrc) {
    // Rows whose chunk files are gone no longer count. They are dropped, so the status lists those
    // chunks as missing and the client sends them again. So are rows of an earlier build that kept
    // no CRC, where a zip needs it.
    const ChunkSession session = stores().SessionOf(head);
    ContentStore& store = stores().OfSession(head);
    auto stored = storedChunks(head.upload_id);
    std::vector<models::UploadChunk> kept;
    for (models::UploadChunk& row : stored ? *stored : std::vector<models::UploadChunk>{}) {
        if ((needCrc && row.chunk_crc == models::UploadChunk::kNoCrc) ||
            !store.HasChunk(session, row.chunk_index)) {
            db_.Chunks().DeleteById(row.id);
        } else {
            kept.push_back(std::move(row));
        }
    }
    return kept;
}

namespace {

// The CRC-32 of a session's file, from its chunks' own CRCs in index order.
uint32_t sessionCrc(const models::UploadChunk& head, std::vector<models::UploadChunk> rows) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });
    uint32_t crc = 0;
    for (const models::UploadChunk& row : rows) {
        const int64_t length =
            std::min(head.chunk_size, head.file_size - row.chunk_index * head.chunk_size);
        crc = zip::CombineCrc32(crc, static_cast<uint32_t>(row.chunk_crc),
                                static_cast<uint64_t>(length));
    }
    return crc;
}

}  // namespace

utils::Result<CompletedUpload> ChunkService::CompleteBundle(
    const std::vector<BundledSession>& files, std::string_view label, int64_t expireValue,
    std::string_view expireStyle, std::string passwordHash) {
    // Sessions are taken one at a time, each under its own lock: a bundle of a thousand sessions
    // holds no thousand locks (over PostgreSQL, each would hold a connection).
    std::vector<std::string_view> ids;
    ids.reserve(files.size());
    for (const BundledSession& file : files) {
        ids.push_back(file.uploadId);
    }
    if (files.empty() || std::set<std::string_view>(ids.begin(), ids.end()).size() != ids.size()) {
        return utils::Error{msg::kBadRequest};
    }
    // A request cut off after its share was recorded left sessions behind: end them and answer that
    // share, rather than making a second one.
    if (auto done = db_.Shares().FindByUploadId(files.front().uploadId); done && done->IsBundle()) {
        for (const BundledSession& file : files) {
            auto guard = sessions_.LockSession(file.uploadId);
            if (auto head = findHead(file.uploadId)) {
                (void)sessions_.End(stores(), *head, FinalFile::kKeep);
            }
        }
        return CompletedUpload{.code = done->code, .name = done->prefix + done->suffix};
    }

    std::vector<models::UploadChunk> heads;
    std::vector<models::BundleFile> bundled;
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    for (const BundledSession& file : files) {
        auto guard = sessions_.LockSession(file.uploadId);
        auto head = findHead(file.uploadId);
        if (!head) {
            return utils::Error{msg::kUploadSessionNotFound};
        }
        std::vector<models::UploadChunk> rows = keptChunks(*head, true);
        if (static_cast<int64_t>(rows.size()) != head->total_chunks) {
            return utils::Error{msg::kChunksIncomplete};
        }
        names.push_back(file.path.empty() ? head->file_name : file.path);
        sizes.push_back(head->file_size);
        bundled.push_back({.size = head->file_size,
                           .crc32 = sessionCrc(*head, std::move(rows)),
                           .key = stores().SessionOf(*head).savePath});
        heads.push_back(std::move(*head));
    }
    if (auto err = fileSvc_.CheckBundle(sizes, expireStyle)) {
        return *err;
    }
    const std::vector<std::string> paths = config::CleanBundlePaths(names);
    for (size_t i = 0; i < bundled.size(); ++i) {
        bundled[i].path = paths[i];
    }
    auto expiry = fileSvc_.getExpireInfo(expireValue, expireStyle);
    if (!expiry) {
        return expiry.error();
    }
    auto naming = fileSvc_.BundlePathName(label, paths.front());
    if (!naming) {
        return naming.error();
    }
    auto share = fileSvc_.BundleRecord(*expiry, *naming, "", bundled);
    if (!share) {
        return share.error();
    }

    // Each file is joined where its session puts it, into the store new files go to. A join may
    // run again, so a failure here leaves every session as it was for a retry.
    for (const models::UploadChunk& head : heads) {
        auto guard = sessions_.LockSession(head.upload_id);
        auto merged = stores().OfSession(head).Complete(stores().SessionOf(head), head,
                                                        sessions_.Digests().Take(head.upload_id),
                                                        stores().ForNew());
        if (!merged) {
            utils::Logf("joining upload {} into a bundle failed: {}", head.upload_id,
                        merged.error().message);
            return merged.error().Wrap(msg::kMergeFailed);
        }
        if (!share->file_store.empty() && share->file_store != merged->store) {
            // The store for new files changed while the files were being sent.
            return utils::Error{msg::kMergeFailed};
        }
        share->file_store = merged->store;
    }
    share->is_chunked = true;
    share->upload_id = models::BundleUploadIdsText(ids);
    share->password_hash = std::move(passwordHash);
    auto token = fileSvc_.IssueManageToken(*share);
    if (!token) {
        return token.error();
    }
    if (auto err = db_.Shares().Insert(*share)) {
        return *err;  // the sessions keep their files, and a retry joins them again
    }
    for (const models::UploadChunk& head : heads) {
        auto guard = sessions_.LockSession(head.upload_id);
        (void)sessions_.End(stores(), head, FinalFile::kKeep);
    }
    ops::Metrics().sharesChunked.Add();
    fileSvc_.Events().Post(ShareEvent::kCreated, *share, 0);
    return CompletedUpload{.code = share->code,
                           .name = share->prefix + share->suffix,
                           .manage_token = FileService::ManageToken(*share, *token)};
}

std::optional<int64_t> ChunkService::SessionChunkSize(std::string_view uploadId) {
    auto head = findHead(uploadId);
    if (!head) {
        return std::nullopt;
    }
    return head->chunk_size;
}

}  // namespace services
