#include <system_error>

#include "storage/layout.hpp"
#include "storage/store.hpp"
#include "utils/log.hpp"

namespace storage {

namespace fs = std::filesystem;

ContentStores::ContentStores(config::AppSettings& settings, const config::Paths& paths)
    : settings_(settings),
      dataRoot_(paths.data),
      local_(NewLocalStore(paths, folders_)),
      s3_(NewS3Store(settings, paths)) {}

ContentStores::~ContentStores() = default;

ContentStore& ContentStores::ForNew() {
    return settings_.GetString("file_storage") == kS3Store ? *s3_ : *local_;
}

ContentStore& ContentStores::Of(const models::FileCodes& share) {
    return share.file_store == kS3Store ? *s3_ : *local_;
}

ContentStore& ContentStores::OfSession(const models::UploadChunk& head) {
    return head.store_upload_id.empty() ? *local_ : *s3_;
}

ChunkSession ContentStores::SessionOf(const models::UploadChunk& head) {
    return ChunkSession{.uploadId = head.upload_id,
                        .savePath = SessionSavePath(settings_, head),
                        .storeUploadId = head.store_upload_id,
                        .totalChunks = head.total_chunks};
}

utils::Result<std::string> ContentStores::StoreNew(const FileContent& content,
                                                   std::string_view savePath) {
    ContentStore& store = ForNew();
    if (auto err = store.Save(content, savePath)) {
        return *err;
    }
    return std::string(store.Kind());
}

utils::Result<Download> ContentStores::Open(const models::FileCodes& share) {
    return Of(share).Open(
        StoredFile{.key = share.FullFilePath(), .size = share.size, .stored = share.created_at});
}

void ContentStores::DeleteFile(const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return;
    }
    if (auto err = Of(share).Remove(share.FullFilePath())) {
        utils::Logf("removing the file of share {} failed: {}", share.code, err->message);
    }
}

void ContentStores::Discard(const models::FileCodes& share) {
    DeleteFile(share);
    if (&Of(share) != local_.get()) {
        return;
    }
    if (auto folder = ResolveStoredPath(dataRoot_, share.file_path)) {
        std::error_code ignored;
        fs::remove(*folder, ignored);  // only when empty
    }
}

std::optional<utils::Error> ContentStores::RemoveExpired(const models::FileCodes& share) {
    if (share.file_path.empty() && share.uuid_file_name.empty()) {
        return std::nullopt;  // a text share names no file
    }
    ContentStore& store = Of(share);
    auto err = store.Remove(share.FullFilePath());
    if (err && &store == local_.get()) {
        return std::nullopt;
    }
    return err;
}

std::optional<fs::path> ContentStores::SweptFolder() {
    if (settings_.GetString("file_storage") != kLocalStore) {
        return std::nullopt;
    }
    return ShareDataRoot(dataRoot_);
}

}  // namespace storage
