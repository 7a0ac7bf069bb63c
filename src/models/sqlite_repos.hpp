// The SQLite spelling of every repository, over the one database handle. Inserts and updates
// waiting at the same moment are committed together; each call returns once its own statement is
// committed.
#pragma once

#include "models/db.hpp"
#include "models/file_codes.hpp"
#include "models/key_value.hpp"
#include "models/upload_chunk.hpp"

namespace models {

// The methods that write are const as well: the object holds just a reference to the Db, and a
// const repository does not make the handle behind it const. A const repository is therefore no
// promise that the table stays unchanged.
class SqliteFileCodesRepo final : public FileCodesRepo {
public:
    // Keeps a reference and takes no ownership, so the Db must outlive this repository.
    explicit SqliteFileCodesRepo(Db& db) : db_(db) {}

    // A plain optional has no room for an error, so a caller cannot tell a failed look-up from a
    // missing share by the result alone.
    std::optional<FileCodes> FindByCode(std::string_view code) const override;
    std::optional<FileCodes> FindById(uint64_t id) const override;
    // Returns a Result so that a failed count cannot be mistaken for zero matches.
    utils::Result<int64_t> CountByCode(std::string_view code) const override;
    std::optional<utils::Error> Insert(FileCodes& share) const override;
    // The share is taken by reference, so the caller must keep it alive and in place until the
    // awaited result has arrived.
    utils::Awaitable<utils::Result<bool>> InsertIfCodeFree(FileCodes& share) const override;
    std::optional<utils::Error> Save(const FileCodes& share) const override;
    bool CountRetrieval(uint64_t id) const override;
    // Takes the code as an owned string, unlike the look-ups above: the work may still be pending
    // after the caller's text is gone, and a view would then dangle.
    utils::Awaitable<std::optional<FileCodes>> RetrieveByCode(std::string code,
                                                              utils::TimePoint now) const override;
    std::optional<utils::Error> CountPasswordFailure(uint64_t id,
                                                     int64_t nowSeconds) const override;
    utils::Result<int64_t> DeleteById(uint64_t id) const override;
    utils::Result<bool> SetExpiry(uint64_t id, std::optional<utils::TimePoint> expiredAt,
                                  int64_t expiredCount) const override;
    utils::Result<bool> SetPassword(uint64_t id,
                                    const std::optional<std::string>& hash) const override;
    std::optional<FileCodes> FindByUploadId(std::string_view uploadId) const override;
    utils::Result<int64_t> CountByUploadId(std::string_view uploadId) const override;
    utils::Result<int64_t> CountMatching(std::string_view keyword) const override;
    utils::Result<std::vector<FileCodes>> ListPage(std::string_view keyword, int64_t offset,
                                                   int64_t limit) const override;
    utils::Result<std::vector<FileCodes>> ExpiredBefore(utils::TimePoint now) const override;
    CountAndSize Totals() const override;
    utils::Result<std::vector<CreatedSize>> CreatedAround(utils::TimePoint from,
                                                          utils::TimePoint to) const override;

private:
    Db& db_;
};

// Head rows and chunk rows live in one table and pass through the same insert, save and delete
// calls; the chunk_index alone tells them apart.
class SqliteUploadChunkRepo final : public UploadChunkRepo {
public:
    explicit SqliteUploadChunkRepo(Db& db) : db_(db) {}

    utils::Result<std::optional<UploadChunk>> FindHead(std::string_view uploadId) const override;
    utils::Result<std::optional<UploadChunk>> FindSession(std::string_view fileHash,
                                                          int64_t fileSize,
                                                          std::string_view fileName) const override;
    std::optional<UploadChunk> FindChunk(std::string_view uploadId,
                                         int64_t chunkIndex) const override;
    utils::Result<std::vector<UploadChunk>> StoredChunks(std::string_view uploadId) const override;
    utils::Result<int64_t> CountStored(std::string_view uploadId) const override;
    // The row is mutable here but const in Save, so only an insert can hand anything back through
    // the record.
    std::optional<utils::Error> Insert(UploadChunk& row) const override;
    std::optional<utils::Error> Save(const UploadChunk& row) const override;
    // Has no result, so a caller that must know whether the row went cannot learn it from this
    // call.
    void DeleteById(uint64_t id) const override;
    utils::Result<std::vector<UploadChunk>> HeadsCreatedBefore(
        utils::TimePoint before) const override;
    bool DeleteSession(std::string_view uploadId) const override;

private:
    Db& db_;
};

class SqliteKeyValueRepo final : public KeyValueRepo {
public:
    explicit SqliteKeyValueRepo(Db& db) : db_(db) {}

    std::optional<KeyValue> FindByKey(std::string_view key) const override;
    std::optional<utils::Error> Insert(KeyValue& row) const override;
    std::optional<utils::Error> Put(std::string_view key, std::string_view value) const override;

private:
    // Not owned; the same lifetime rule holds as for the other repositories.
    Db& db_;
};

}  // namespace models
