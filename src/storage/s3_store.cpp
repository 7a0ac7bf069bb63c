// Share content in an S3-compatible object store. Objects are keyed by the save path a file would
// have below the data root. Chunked uploads become multipart uploads (chunk i is part i+1), so
// completing one copies nothing; sessions whose chunks are too small or too large for parts keep
// each chunk as an object of its own and join them at completion.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "storage/chunk_storage.hpp"
#include "storage/layout.hpp"
#include "storage/s3_client.hpp"
#include "storage/store.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/messages.hpp"
#include "utils/thread_pool.hpp"

namespace storage {

namespace {

using utils::OsError;

// How long a download waits for a client that takes nothing before it gives up.
constexpr std::chrono::seconds kClientStall{120};
// Downloads read at most this many objects at once, each on a thread of its own for as long as its
// client takes (up to kClientStall without progress); a few more may wait their turn, holding the
// worker that asked. Past that a download is refused at once, so stalled clients hold neither more
// threads nor the workers.
constexpr size_t kDownloadThreads = 32;
constexpr size_t kDownloadsWaiting = 4;
// Files above the largest single PUT go up in parts of at least this size.
constexpr int64_t kLargeFilePart = 512LL << 20;

S3Config configFrom(config::AppSettings& settings) {
    return S3Config{.endpoint = settings.GetString("s3_endpoint_url"),
                    .region = settings.GetString("s3_region_name"),
                    .bucket = settings.GetString("s3_bucket_name"),
                    .accessKey = settings.GetString("s3_access_key_id"),
                    .secretKey = settings.GetString("s3_secret_access_key")};
}

// A client gone while a download thread wrote makes the write fail with EPIPE; the signal that
// comes with it is held on this thread (and dropped when it ends) instead of ending the process.
void holdBrokenPipeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

class S3Store final : public ContentStore {
public:
    S3Store(config::AppSettings& settings, std::filesystem::path tmpDir)
        : client_(std::make_shared<S3Client>([&settings] { return configFrom(settings); })),
          tmpDir_(std::move(tmpDir)),
          downloads_(kDownloadThreads, kDownloadsWaiting) {}

    std::string_view Kind() const override { return kS3Store; }

    std::optional<utils::Error> Save(const FileContent& content, std::string_view key) override {
        if (content.size > S3Client::kMaxPartSize && !content.InMemoryContent()) {
            return putInParts(content, key);
        }
        const S3Payload payload = content.InMemoryContent()
                                      ? S3Payload::Memory(content.data)
                                      : S3Payload::File(content.source, 0, content.size);
        return client_->PutObject(key, payload);
    }

    utils::Result<Download> Open(const StoredFile& file) override {
        const std::time_t modified = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(file.stored));
        return Download{
            .size = file.size,
            .modified = modified,
            .feeder = [this, key = file.key, size = file.size](int64_t start, int64_t length) {
                return startFeed(key, start, length, start == 0 && length == size);
            }};
    }

    std::optional<utils::Error> Check(const StoredFile& file) override {
        auto size = client_->HeadObject(file.key);
        if (!size) {
            return size.error();
        }
        if (*size != file.size) {
            return utils::Error{
                fmt::format("S3 object holds {} bytes where {} were expected", *size, file.size),
                utils::ErrorKind::kNotFound};
        }
        return std::nullopt;
    }

    std::optional<utils::Error> Remove(std::string_view key) override {
        return client_->DeleteObject(key);
    }

    std::optional<utils::Error> Hash(std::string_view key, utils::Sha256& sha) override {
        return client_->GetObject(
            key, 0, -1, [](const S3ReadHead&) { return true; },
            [&sha](const char* data, size_t size) {
                sha.Update(data, size);
                return true;
            });
    }

    utils::Result<std::string> OpenSession(std::string_view key, int64_t chunkSize,
                                           int64_t totalChunks) override {
        // Parts other than the last must be 5 MiB at least; such sessions keep their chunks as
        // objects and store the joined file whole. Not on local disk: the next chunk may reach
        // another instance.
        if (chunkSize < S3Client::kMinPartSize || chunkSize > S3Client::kMaxPartSize ||
            totalChunks < 1 || totalChunks > S3Client::kMaxParts) {
            return std::string(kChunkObjectsSession);
        }
        return client_->CreateMultipartUpload(key);
    }

    std::optional<utils::Error> StoreChunk(const ChunkSession& session, int64_t index,
                                           const ChunkData& chunk) override {
        S3Payload payload = chunk.InMemoryData() ? S3Payload::Memory(chunk.bytes)
                                                 : S3Payload::File(chunk.file, 0, chunk.size);
        payload.sha256 = chunk.sha256;  // the store checks the part against it
        if (session.storeUploadId == kChunkObjectsSession) {
            return client_->PutObject(chunkKey(session, index), payload);
        }
        auto etag =
            client_->UploadPart(session.savePath, session.storeUploadId, index + 1, payload);
        if (!etag) {
            return etag.error();
        }
        return std::nullopt;
    }

    // The session's rows record which parts were stored; asking the store for every chunk would
    // cost a request each. The completion lists the parts and finds any that are missing.
    bool HasChunk(const ChunkSession&, int64_t) override { return true; }

    // Chunks are sent from the request's copy, which stays.
    bool LeavesChunkInPlace() const override { return true; }

    std::optional<utils::Error> HashChunk(const ChunkSession&, int64_t, const ChunkData& chunk,
                                          utils::Sha256& sha) override {
        if (chunk.InMemoryData()) {
            sha.Update(chunk.bytes);
            return std::nullopt;
        }
        return HashFile(chunk.file, sha);
    }

    // The object is the final file wherever new files now go: the session's chunks are here.
    utils::Result<FinishedFile> Complete(const ChunkSession& session,
                                         const models::UploadChunk& head, PrefixDigest prefix,
                                         ContentStore&) override {
        if (session.storeUploadId == kChunkObjectsSession) {
            return joinChunkObjects(session, head);
        }
        auto parts = client_->ListParts(session.savePath, session.storeUploadId);
        if (parts) {
            if (auto err = checkParts(*parts, head.total_chunks)) {
                return *err;
            }
            if (auto err = client_->CompleteMultipartUpload(session.savePath, session.storeUploadId,
                                                            *parts)) {
                return *err;
            }
        } else if (IsMissingFile(parts.error())) {
            // A completion cut off after the store had made the object: the object is the join.
            // Stores name an upload id they no longer know either way (Ceph's gateway says the key
            // is missing).
            auto size = client_->HeadObject(session.savePath);
            if (!size || *size != head.file_size) {
                return parts.error();
            }
        } else {
            return parts.error();
        }
        if (prefix.next == head.total_chunks) {
            return finished(prefix.sha.HexDigest());
        }
        utils::Sha256 sha;
        if (auto err = Hash(session.savePath, sha)) {
            return *err;
        }
        return finished(sha.HexDigest());
    }

    void Abort(const ChunkSession& session, bool unshared) override {
        if (session.storeUploadId == kChunkObjectsSession) {
            for (int64_t index = 0; index < session.totalChunks; ++index) {
                if (auto err = client_->DeleteObject(chunkKey(session, index))) {
                    utils::Logf("removing chunk {} of upload {} failed: {}", index,
                                session.uploadId, err->message);
                }
            }
        } else if (!session.storeUploadId.empty()) {
            if (auto err = client_->AbortMultipartUpload(session.savePath, session.storeUploadId)) {
                utils::Logf("aborting upload {} in the store failed: {}", session.uploadId,
                            err->message);
            }
        }
        if (unshared) {
            if (auto err = client_->DeleteObject(session.savePath)) {
                utils::Logf("removing the object of upload {} failed: {}", session.uploadId,
                            err->message);
            }
        }
    }

private:
    // The range is read on a thread of the pool, which writes each piece straight to the client's
    // socket once the reply's head is out: a piece at a time is all the memory a download holds,
    // however large the object. The socket comes through the gate, or never when the head is never
    // sent. Answers once the store has said whether it has the object.
    utils::Result<Feed> startFeed(const std::string& key, int64_t start, int64_t length,
                                  bool whole) {
        struct Gate {
            std::promise<std::pair<int, int>>
                socket;  // the socket's descriptor and the done pipe's
            std::atomic<bool> opened{false};
            ~Gate() {
                if (!opened) {
                    socket.set_value({-1, -1});
                }
            }
        };
        auto gate = std::make_shared<Gate>();
        auto started = std::make_shared<std::promise<std::optional<utils::Error>>>();
        auto answer = started->get_future();
        const bool queued = downloads_.Submit([this, key, start, length, whole, started,
                                               opened = gate->socket.get_future().share()] {
            holdBrokenPipeSignals();
            bool told = false;
            bool stopped = false;  // we ended the transfer: the client went away, or we are closing
            std::optional<std::pair<int, int>> out;
            auto socket = [&]() -> std::pair<int, int> {
                if (!out) {
                    out = opened.get();
                }
                return *out;
            };
            int64_t sent = 0;
            auto err = client_->GetObject(
                key, start, whole ? -1 : length,
                [&](const S3ReadHead& head) {
                    told = true;
                    if (head.length != length) {
                        started->set_value(utils::Error{
                            fmt::format("S3 object holds {} bytes where {} were expected",
                                        head.length, length)});
                        return false;
                    }
                    started->set_value(std::nullopt);
                    return true;
                },
                [&](const char* data, size_t size) {
                    const int fd = socket().first;
                    if (fd < 0 || downloads_.Closing() ||
                        !utils::WriteAllWaiting(fd, data, size, kClientStall)) {
                        stopped = true;
                        return false;
                    }
                    sent += static_cast<int64_t>(size);
                    return true;
                });
            if (!told) {
                started->set_value(err ? *err : utils::Error{"S3 answered no object"});
                return;  // no head was sent: the gate goes with the reply
            }
            if (err && !stopped) {
                utils::Logf("download of {} cut off: {}", key, err->message);
            }
            const auto [fd, done] = socket();
            if (fd >= 0) {
                const char all = !err && sent == length ? 1 : 0;
                (void)::write(done, &all, 1);
                ::close(fd);
                ::close(done);
            }
        });
        if (!queued) {
            return utils::Error{"S3 downloads all busy, or the store is closing",
                                utils::ErrorKind::kUnavailable};
        }
        if (auto err = answer.get()) {
            return *err;
        }
        return Feed([gate](int socketFd, int doneFd) {
            gate->opened = true;
            gate->socket.set_value({socketFd, doneFd});
        });
    }

    static std::string chunkKey(const ChunkSession& session, int64_t index) {
        return ChunkObjectKey(session.savePath, session.uploadId, index);
    }

    FinishedFile finished(std::string digest) const {
        return FinishedFile{.digest = std::move(digest), .store = std::string(Kind())};
    }

    // Reads the chunk objects in order into a temporary file, hashing them on the way, and stores
    // it whole. The chunk objects stay (Abort removes them), so a completion cut off anywhere can
    // run again.
    utils::Result<FinishedFile> joinChunkObjects(const ChunkSession& session,
                                                 const models::UploadChunk& head) {
        std::error_code ec;
        std::filesystem::create_directories(tmpDir_, ec);
        std::string name = (tmpDir_ / "join-XXXXXX").string();
        utils::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd.Valid()) {
            return OsError(errno);
        }
        const std::filesystem::path joined = name;
        const utils::PartialFile cleanup(joined);  // never kept: the store has its own copy
        utils::Sha256 sha;
        int64_t total = 0;
        for (int64_t index = 0; index < session.totalChunks; ++index) {
            bool written = true;
            auto err = client_->GetObject(
                chunkKey(session, index), 0, -1, [](const S3ReadHead&) { return true; },
                [&](const char* data, size_t size) {
                    sha.Update(data, size);
                    total += static_cast<int64_t>(size);
                    written = utils::WriteAll(fd.Get(), data, size);
                    return written;
                });
            if (!written) {
                return OsError(errno);
            }
            if (err) {
                return IsMissingFile(*err) ? utils::Error{fmt::format(
                                                 "{}: {}", utils::msg::kChunkPartMissing, index)}
                                           : *err;
            }
        }
        if (total != head.file_size) {
            return utils::Error{fmt::format("the chunks hold {} bytes where {} were announced",
                                            total, head.file_size)};
        }
        if (auto err = Save(FileContent::OnDisk(joined, total, false), session.savePath)) {
            return *err;
        }
        return finished(sha.HexDigest());
    }

    // Parts 1 … total, each once.
    static std::optional<utils::Error> checkParts(const std::vector<S3Part>& parts, int64_t total) {
        if (static_cast<int64_t>(parts.size()) != total) {
            return utils::Error{fmt::format("{}: {} of {} parts stored",
                                            utils::msg::kChunkPartMissing, parts.size(), total)};
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].number != static_cast<int64_t>(i) + 1) {
                return utils::Error{fmt::format("{}: part {}", utils::msg::kChunkPartMissing,
                                                static_cast<int64_t>(i) + 1)};
            }
        }
        return std::nullopt;
    }

    // A file larger than one PUT may carry goes up as a multipart upload of its own.
    std::optional<utils::Error> putInParts(const FileContent& content, std::string_view key) {
        const int64_t partSize = std::max(
            kLargeFilePart, (content.size + S3Client::kMaxParts - 1) / S3Client::kMaxParts);
        auto id = client_->CreateMultipartUpload(key);
        if (!id) {
            return id.error();
        }
        std::vector<S3Part> parts;
        for (int64_t offset = 0, number = 1; offset < content.size; offset += partSize, ++number) {
            const int64_t size = std::min(partSize, content.size - offset);
            auto etag = client_->UploadPart(key, *id, number,
                                            S3Payload::File(content.source, offset, size));
            if (!etag) {
                (void)client_->AbortMultipartUpload(key, *id);
                return etag.error();
            }
            parts.push_back({.number = number, .etag = *etag, .size = size});
        }
        if (auto err = client_->CompleteMultipartUpload(key, *id, parts)) {
            (void)client_->AbortMultipartUpload(key, *id);
            return err;
        }
        return std::nullopt;
    }

    std::shared_ptr<S3Client> client_;
    const std::filesystem::path tmpDir_;  // where chunk objects are joined
    utils::ThreadPool downloads_;         // last: joined before what its jobs use goes
};

}  // namespace

std::unique_ptr<ContentStore> NewS3Store(config::AppSettings& settings,
                                         const config::Paths& paths) {
    return std::make_unique<S3Store>(settings, paths.tmp);
}

}  // namespace storage
