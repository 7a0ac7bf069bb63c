// The same storage cases against each store: the local disk, and an S3-compatible object store when
// one is given in S3_ENDPOINT, S3_ACCESS_KEY_ID, S3_SECRET_ACCESS_KEY, S3_BUCKET and S3_REGION
// (scripts/rgw.sh starts one and writes them).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "models/upload_chunk.hpp"
#include "storage/layout.hpp"
#include "storage/s3_client.hpp"
#include "storage/store.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "tasks/cleanup.hpp"
#include "utils/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using support::Fields;
using utils::Json;

constexpr int64_t kMiB = 1024 * 1024;

using support::Env;
using support::S3FromEnv;

// Fills a string with bytes that can be computed again from the position, so a test compares a
// download with what it sent. With seed 0 the first bytes are 0, 131 and 6 (262 & 0xff). The i /
// 4093 term matters: without it the pattern would repeat every 256 bytes, all 5 MiB chunks of a
// file would be equal, and chunks joined in the wrong order would go unnoticed.
std::string patterned(size_t size, int seed = 0) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<size_t>(seed)) & 0xff);
    }
    return out;
}

class StorageApiTest : public ::testing::TestWithParam<std::string> {
protected:
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves the test body out, so a case that
    // runs can rely on its store being configured. The local run changes no store setting; the S3
    // run points the server at the object store before anything is uploaded.
    void SetUp() override {
        if (GetParam() == storage::kLocalStore && support::TestServer::Clustered()) {
            GTEST_SKIP() << "behind the proxy the content is in S3; the instances' local disks are "
                            "their own";
        }
        if (GetParam() == storage::kS3Store) {
            if (Env("S3_ENDPOINT").empty()) {
                GTEST_SKIP() << "no S3 store given (S3_ENDPOINT); scripts/rgw.sh up starts one";
            }
            Settings(support::S3Settings());
        }
        // The largest content these cases send is 24 MiB, so 64 MiB leaves room for it both as a
        // single request and as a chunked session.
        Settings({{"uploadSize", 64 * kMiB}});
    }

    bool IsS3() const { return GetParam() == storage::kS3Store; }
    // Takes just the keys to change and leaves the others as they are. A case can point
    // s3_endpoint_url elsewhere, put that one key back, and go on with the same bucket and
    // credentials. It acts on the running server, between requests.
    void Settings(const Json& values) { server_.UpdateSettings(values); }
    app::App& App() { return server_.App(); }
    const support::TestClient& Client() const { return client_; }

    // True while the store holds a file under the key; its bytes in `content`.
    bool Stored(const std::string& key, std::string* content = nullptr) {
        // The object is read from offset 0 to its end and gathered piece by piece, so existence
        // and content come from the same request. Any error counts as not stored. On this branch
        // `content` is overwritten even then, with whatever arrived, while the local branch leaves
        // it alone when the file is missing.
        if (IsS3()) {
            std::string bytes;
            auto err = s3_.GetObject(
                key, 0, -1, [](const storage::S3ReadHead&) { return true; },
                [&](const char* data, size_t n) {
                    bytes.append(data, n);
                    return true;
                });
            if (content != nullptr) {
                *content = bytes;
            }
            return !err;
        }
        // The local store maps a key straight to a path below the data directory, so the key kept
        // in a share or session is also the file's relative path.
        const fs::path file = App().Paths().data / key;
        if (content != nullptr && fs::exists(file)) {
            std::ifstream in(file, std::ios::binary);
            content->assign(std::istreambuf_iterator<char>(in), {});
        }
        return fs::exists(file);
    }

    // Reads the share's row from the records directly, past the HTTP API. An ASSERT can't be used
    // in a function that returns a value, so a missing row is reported by EXPECT and an empty
    // share goes back, on which the caller's later checks fail too.
    models::FileCodes Share(const std::string& code) {
        auto share = App().Records().Shares().FindByCode(code);
        EXPECT_TRUE(share);
        return share ? *share : models::FileCodes{};
    }

    // Uploads in one request and returns the pickup code, or an empty string when the reply's
    // detail has none. The share expires by day and not by count, so a case may pick up and
    // download it as often as it likes.
    std::string ShareFile(const std::string& name, const std::string& content) {
        auto r =
            Client().PostMultipart("/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}},
                                   {{"file", name, content}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["detail"].value("code", "");
    }

    // Selecting a code answers with `text`: for a file that is its download link, for a text share
    // the text itself. That is why the text case compares this result with "hello" while the
    // others pass it on to Get.
    std::string Link(const std::string& code) {
        auto r = Client().PostJson("/share/select/", {{"code", code}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["detail"].value("text", "");
    }

    // The file_hash sent is the digest of the name, not of the content, so it differs from the
    // real one. A share whose file_hash equals the content's digest therefore proves that the
    // server worked it out from the bytes. To resume a session, the resume case sends these same
    // four values again.
    std::string OpenSession(const std::string& name, int64_t chunkSize, int64_t fileSize) {
        auto r = Client().PostJson("/chunk/upload/init/", {{"file_name", name},
                                                           {"chunk_size", chunkSize},
                                                           {"file_size", fileSize},
                                                           {"file_hash", utils::SHA256(name)}});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["detail"].value("upload_id", "");
    }
    support::Reply PutChunk(const std::string& id, int index, const std::string& bytes) {
        return Client().PostMultipart(fmt::format("/chunk/upload/chunk/{}/{}", id, index), {},
                                      {{"chunk", "blob", bytes}});
    }
    // Sends the chunks from `from` up to but not including `to`. substr shortens the last one: for
    // 12 MiB in chunks of 5 MiB, index 2 starts at 10 MiB and carries the 2 MiB that are left. A
    // failed ASSERT leaves this helper but not the test that called it, which then goes on with
    // chunks missing.
    void PutChunks(const std::string& id, const std::string& file, int64_t chunkSize, int from,
                   int to) {
        for (int i = from; i < to; ++i) {
            auto r = PutChunk(
                id, i,
                file.substr(static_cast<size_t>(i * chunkSize), static_cast<size_t>(chunkSize)));
            ASSERT_EQ(r.status, 200) << r.body;
        }
    }
    // The reply goes back unchecked, so that the caller can assert on the status and stop its own
    // test.
    support::Reply Complete(const std::string& id) {
        return Client().PostJson("/chunk/upload/complete/" + id,
                                 {{"expire_value", 1}, {"expire_style", "day"}});
    }
    // The lookup's result has two layers: the outer one says whether the query worked, the inner
    // one whether there is such a session. Take the head before completing or cancelling, since
    // the row goes with the session and PartsKept needs its upload_id and store_upload_id
    // afterwards.
    models::UploadChunk Head(const std::string& id) {
        auto head = App().Records().Chunks().FindHead(id);
        EXPECT_TRUE(head && *head);
        return head && *head ? **head : models::UploadChunk{};
    }
    // True while the store still keeps the session's parts.
    bool PartsKept(const models::UploadChunk& head, const std::string& key) {
        // A local session keeps its chunks in a directory named by its upload_id, under .chunks
        // beside the final file. For a key a/b/movie.mkv that is a/b/.chunks/<upload_id>, and the
        // directory's presence is the answer.
        if (!IsS3()) {
            return fs::exists(App().Paths().data / fs::path(key).parent_path() / ".chunks" /
                              head.upload_id);
        }
        // This kind of session has one object for each chunk, under the same .chunks path. Chunk 0
        // stands for them all, so the answer means something only if the test has sent chunk 0.
        if (head.store_upload_id == storage::kChunkObjectsSession) {
            return Stored(fs::path(key).parent_path().string() + "/.chunks/" + head.upload_id +
                          "/0");
        }
        // Otherwise the parts belong to a multipart upload that the store itself keeps. Listing
        // them works while that upload is open and fails once it has been completed or aborted, so
        // success is the answer, however many parts are listed.
        return static_cast<bool>(s3_.ListParts(key, head.store_upload_id));
    }

    // Made by the application's own token issuer, so the admin requests need no login first.
    std::string AdminToken() { return App().AdminTokens().CreateToken({{"is_admin", true}}, 60); }

    // The order of these members matters. The server is built on the directory's path and the
    // client on the server's port, and destruction runs the other way, so the server is gone
    // before the directory it works in.
    support::TempDir root_;
    support::TestServer server_{root_.Path()};
    support::TestClient client_{server_.Port()};
    // The test's own connection to the object store, configured from the environment and not from
    // the server's settings. It looks at the store without going through the server and is not
    // affected when a case changes those settings.
    storage::S3Client s3_{S3FromEnv};
};

// The values must equal storage::kLocalStore and storage::kS3Store, because SetUp and IsS3 compare
// against them and several cases expect them in a share's file_store. They also become the suffix
// of the test's name, where GoogleTest allows just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, StorageApiTest, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

TEST_P(StorageApiTest, TextSharesNeedNoStore) {
    if (IsS3()) {
        Settings(
            {{"s3_endpoint_url", "http://127.0.0.1:1"}});  // texts work while the store is away
    }
    auto shared = Client().PostForm(
        "/share/text/", {{"text", "hello"}, {"expire_style", "day"}, {"expire_value", "1"}});
    ASSERT_EQ(shared.status, 200) << shared.body;
    EXPECT_EQ(Link(shared.json["detail"]["code"]), "hello");
}

TEST_P(StorageApiTest, FileShareIsStoredThereAndDownloadsWholeAndInRanges) {
    const std::string content = patterned(300 * 1024);
    const std::string code = ShareFile("报告 final.pdf", content);
    const models::FileCodes share = Share(code);
    EXPECT_EQ(share.file_store, GetParam());
    std::string stored;
    ASSERT_TRUE(Stored(share.FullFilePath(), &stored));
    EXPECT_EQ(stored, content);

    const std::string link = Link(code);
    auto whole = Client().Get(link);
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.body, content);
    // The space in the name comes out as an underscore, and the two Chinese characters are
    // percent-encoded as three UTF-8 bytes apiece.
    EXPECT_EQ(whole.Header("Content-Disposition"),
              "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A_final.pdf");
    EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");

    // Both ends of a range are inclusive, and the content is 307200 bytes long. So 5-9 is five
    // bytes, -4 is the last four (307196-307199), and 299000- is the final 8200. A start past the
    // end gets 416 with an empty body and a Content-Range that gives just the length.
    const struct {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"bytes=5-9", 206, content.substr(5, 5), fmt::format("bytes 5-9/{}", content.size())},
        {"bytes=-4", 206, content.substr(content.size() - 4),
         fmt::format("bytes {}-{}/{}", content.size() - 4, content.size() - 1, content.size())},
        {"bytes=299000-", 206, content.substr(299000),
         fmt::format("bytes 299000-{}/{}", content.size() - 1, content.size())},
        {"bytes=999999-", 416, "", fmt::format("bytes */{}", content.size())},
    };
    for (const auto& c : cases) {
        auto part = Client().Get(link, {{"Range", c.range}});
        EXPECT_EQ(part.status, c.status) << c.range;
        EXPECT_EQ(part.body, c.body) << c.range;
        EXPECT_EQ(part.Header("Content-Range"), c.contentRange) << c.range;
    }
    // The same link twice in a row on one server: a download leaves nothing behind that breaks the
    // next.
    EXPECT_EQ(Client().Get(link).body, content);
}

TEST_P(StorageApiTest, DownloadsTheClientAbandonsEndTheirReadingAndLeaveNoThread) {
    if (support::TestServer::Clustered()) {
        GTEST_SKIP() << "nginx owns the client's connection and takes the test client's half-close "
                        "as leaving";
    }
    const std::string content =
        patterned(static_cast<size_t>(24 * kMiB), 5);  // more than the socket buffers
    const std::string link = Link(ShareFile("big.bin", content));
    // On Linux /proc/self/task has one entry for each thread of this process, and the server runs
    // inside the test process, so its threads are counted too.
    const auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    // Counted after the upload and the pickup, so threads that those requests started belong to
    // the baseline and are not mistaken for leftovers.
    const auto before = threads();
    // Three downloads are dropped early, so one stuck thread for each would show as three above
    // the baseline. Finding the status line at position 0 proves that the download had begun and
    // was not refused.
    for (int i = 0; i < 3; ++i) {
        const std::string start =
            Client().Raw("GET " + link + " HTTP/1.1\r\nHost: x\r\n\r\n", 64 * 1024);
        EXPECT_EQ(start.rfind("HTTP/1.1 200 OK", 0), 0u) << start.substr(0, 200);
    }
    // up to 30 s, for a loaded machine; normally the threads are gone at the first look
    for (int i = 0; i < 600 && threads() > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // At most, not exactly, the baseline: a thread counted there may have ended in the meantime.
    EXPECT_LE(threads(), before);
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both 24 MiB strings. The
    // other large files here are compared the same way.
    EXPECT_TRUE(Client().Get(link).body == content);
}

TEST_P(StorageApiTest, ChunkedUploadResumesCompletesWithTheFileDigestAndDownloads) {
    // Chunks of 5 MiB are large enough to be parts of a real S3 multipart upload. The file makes
    // three of them, of 5, 5 and 2 MiB.
    const int64_t chunk = 5 * kMiB;
    const std::string file = patterned(static_cast<size_t>(12 * kMiB), 7);
    const std::string id = OpenSession("movie.mkv", chunk, 12 * kMiB);
    // Sent out of order, so the running digest cannot cover the file and the completion reads it
    // once.
    PutChunks(id, file, chunk, 1, 2);
    PutChunks(id, file, chunk, 0, 1);
    const models::UploadChunk head = Head(id);
    // The store's own id for the session is set where the chunks go to the object store and stays
    // empty for the local disk.
    EXPECT_EQ(head.store_upload_id.empty(), !IsS3());

    auto resumed =
        Client().PostJson("/chunk/upload/init/", {{"file_name", "movie.mkv"},
                                                  {"chunk_size", chunk},
                                                  {"file_size", 12 * kMiB},
                                                  {"file_hash", utils::SHA256("movie.mkv")}});
    EXPECT_EQ(resumed.json["detail"]["upload_id"], id);
    // The indexes come in the order of arrival, 1 before 0, not sorted.
    EXPECT_EQ(resumed.json["detail"]["uploaded_chunks"], Json::array({1, 0}));
    // A chunk sent again is not stored twice.
    auto again = PutChunk(id, 0, file.substr(0, static_cast<size_t>(chunk)));
    EXPECT_EQ(again.json["detail"]["skipped"], true);
    PutChunks(id, file, chunk, 2, 3);

    auto done = Complete(id);
    ASSERT_EQ(done.status, 200) << done.body;
    const models::FileCodes share = Share(done.json["detail"]["code"]);
    EXPECT_EQ(share.file_store, GetParam());
    // The digest of the content, although the session was opened with the digest of the name.
    EXPECT_EQ(share.file_hash, utils::SHA256(file));
    EXPECT_EQ(share.size, 12 * kMiB);
    EXPECT_FALSE(PartsKept(head, share.FullFilePath()));

    const std::string link = Link(share.code);
    auto whole = Client().Get(link);
    ASSERT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == file) << "the download differs from the upload";
    // Starts three bytes before the border between the second and third chunk and runs to the end,
    // 2 MiB + 3 bytes in all. A mistake where two chunks meet would show here.
    auto tail = Client().Get(link, {{"Range", fmt::format("bytes={}-", 10 * kMiB - 3)}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == file.substr(static_cast<size_t>(10 * kMiB - 3)));
}

// The store made the object, then the completion was cut off before the share was recorded: sent
// again, it finds the object and records the share.
TEST_P(StorageApiTest, ACompletionCutOffAfterTheStoreMadeTheObjectSucceedsWhenSentAgain) {
    if (!IsS3()) {
        GTEST_SKIP() << "a local join is redone from the chunks, which stay until the session ends";
    }
    // Three parts again, the last of a single byte, which S3 accepts because the minimum size
    // doesn't apply to the last part.
    const int64_t chunk = 5 * kMiB;
    const std::string file = patterned(static_cast<size_t>(10 * kMiB + 1), 5);
    const std::string id = OpenSession("interrupted.bin", chunk, 10 * kMiB + 1);
    PutChunks(id, file, chunk, 0, 3);
    const models::UploadChunk head = Head(id);
    // The key is worked out from the settings and the session head, before any share exists to
    // read it from. It has to be the key the server's completion uses, or the object made below
    // would not be the one it finds.
    const std::string key = storage::SessionSavePath(App().Settings(), head);
    auto parts = s3_.ListParts(key, head.store_upload_id);
    ASSERT_TRUE(parts) << parts.error().message;
    // The test finishes the multipart upload itself, behind the server's back. The call returns an
    // error or nothing, so false means success. From here the store holds the object and no longer
    // the parts, while the server's records still show an open session.
    ASSERT_FALSE(s3_.CompleteMultipartUpload(key, head.store_upload_id, *parts));

    auto done = Complete(id);
    ASSERT_EQ(done.status, 200) << done.body;
    const models::FileCodes share = Share(done.json["detail"]["code"]);
    EXPECT_EQ(share.file_hash, utils::SHA256(file));
    EXPECT_TRUE(Client().Get(Link(share.code)).body == file)
        << "the download differs from the upload";
}

TEST_P(StorageApiTest, SessionsOfSmallChunksAreJoinedThenStoredWhole) {
    // Parts under 5 MiB are refused by S3 stores for every part but the last, so each chunk is an
    // object of its own there until the join.
    const std::string file = patterned(static_cast<size_t>(2 * kMiB + 5), 3);
    const std::string id = OpenSession("small.bin", kMiB, 2 * kMiB + 5);
    const models::UploadChunk head = Head(id);
    EXPECT_EQ(head.store_upload_id, IsS3() ? storage::kChunkObjectsSession : "");
    PutChunks(id, file, kMiB, 0, 3);
    const std::string key = storage::SessionSavePath(App().Settings(), head);
    // Checked before the completion as well, so that the same check turning false afterwards shows
    // a removal and not a wrong path.
    EXPECT_TRUE(PartsKept(head, key));
    auto done = Complete(id);
    ASSERT_EQ(done.status, 200) << done.body;
    const models::FileCodes share = Share(done.json["detail"]["code"]);
    EXPECT_EQ(share.file_store, GetParam());
    EXPECT_EQ(share.file_hash, utils::SHA256(file));
    std::string stored;
    ASSERT_TRUE(Stored(share.FullFilePath(), &stored));
    EXPECT_TRUE(stored == file);
    EXPECT_FALSE(PartsKept(head, key)) << "the chunks outlived the completion";
    // Nothing of the join stays on local disk when the file went elsewhere.
    EXPECT_EQ(fs::exists(App().Paths().data / share.FullFilePath()), !IsS3());
}

TEST_P(StorageApiTest, CancelAndTheAbandonedSessionPassLeaveNoParts) {
    const std::string file = patterned(static_cast<size_t>(10 * kMiB + 1));
    // Both ways of ending an unfinished session have to leave the same result: the client's
    // cancel, and the cleanup pass over sessions nobody finished. Only the first of three chunks
    // is sent, so there is something to remove and nothing to complete.
    for (const bool byCleanup : {false, true}) {
        const std::string id =
            OpenSession(byCleanup ? "old.bin" : "cancelled.bin", 5 * kMiB, 10 * kMiB + 1);
        PutChunks(id, file, 5 * kMiB, 0, 1);
        const models::UploadChunk head = Head(id);
        const std::string key = storage::SessionSavePath(App().Settings(), head);
        ASSERT_TRUE(PartsKept(head, key));
        if (byCleanup) {
            // The pass takes the current time as an argument, so a time 25 hours ahead makes the
            // new session look abandoned without any waiting.
            tasks::cleanIncompleteUploads(App().Records(), App().Stores(), App().Uploads(),
                                          utils::Now() + std::chrono::hours(25));
        } else {
            auto cancelled = Client().Send("DELETE", "/chunk/upload/" + id);
            ASSERT_EQ(cancelled.status, 200) << cancelled.body;
        }
        EXPECT_FALSE(PartsKept(head, key)) << (byCleanup ? "cleanup" : "cancel");
        // Nothing was joined, so no object may stand under the final key either. The two checks
        // after this one cover the records: the session's head and its stored chunks.
        EXPECT_FALSE(Stored(key));
        EXPECT_FALSE(*App().Records().Chunks().FindHead(id));
        EXPECT_EQ(*App().Records().Chunks().CountStored(id), 0);
    }
}

TEST_P(StorageApiTest, AdminDeleteAndExpiryRemoveTheStoredFile) {
    const std::string deleted = ShareFile("a.txt", "first");
    const std::string expired = ShareFile("b.txt", "second");
    const models::FileCodes first = Share(deleted);
    const models::FileCodes second = Share(expired);
    ASSERT_TRUE(Stored(first.FullFilePath()));
    ASSERT_TRUE(Stored(second.FullFilePath()));

    // The deletion names the share by its row id, not its pickup code, in a JSON body, which is
    // why the content type is given along with the token.
    auto reply = Client().Send(
        "DELETE", "/admin/file/delete", Json{{"id", first.id}}.dump(),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + AdminToken()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Checked before the expiry pass runs, since that pass moves the clock beyond both shares' day
    // and could hide a deletion that left the file behind.
    EXPECT_FALSE(Stored(first.FullFilePath()));

    // The shares last one day, so a clock 48 hours ahead is past it. The total of 0 below shows
    // that the rows went along with the files.
    tasks::cleanExpiredFiles(App().Records(), App().Stores(),
                             utils::Now() + std::chrono::hours(48));
    EXPECT_FALSE(Stored(second.FullFilePath()));
    EXPECT_EQ(App().Records().Shares().Totals().count, 0);
}

TEST_P(StorageApiTest, ALocalFolderFileSharedIsCopiedIntoTheStoreAndStaysInTheFolder) {
    // In every instance's local folder, whichever answers.
    for (app::App* instance : server_.Instances()) {
        fs::create_directories(instance->Paths().local);
        std::ofstream(instance->Paths().local / "handbook.pdf", std::ios::binary) << "the handbook";
    }
    const fs::path local = App().Paths().local / "handbook.pdf";
    auto reply = Client().PostJson(
        "/admin/local/share",
        {{"filename", "handbook.pdf"}, {"expire_value", 1}, {"expire_style", "day"}},
        {{"Authorization", "Bearer " + AdminToken()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const models::FileCodes share = Share(reply.json["detail"]["code"]);
    EXPECT_EQ(share.file_store, GetParam());
    std::string stored;
    ASSERT_TRUE(Stored(share.FullFilePath(), &stored));
    EXPECT_EQ(stored, "the handbook");
    // Sharing copies the file. A move would satisfy the checks on the store above but empty the
    // folder.
    EXPECT_TRUE(fs::exists(local));
    EXPECT_EQ(Client().Get(Link(share.code)).body, "the handbook");
}

TEST_P(StorageApiTest, AFileGoneFromTheStoreIsNotFound) {
    const std::string code = ShareFile("gone.txt", "bytes");
    const models::FileCodes share = Share(code);
    // Removes the content and keeps the share's row. Picking up the code still works and gives a
    // link, and the 404 comes from the download. Remove returns an error or nothing, so false
    // means it succeeded.
    ASSERT_FALSE(App().Stores().Of(share).Remove(share.FullFilePath()));
    auto reply = Client().Get(Link(code));
    EXPECT_EQ(reply.status, 404) << reply.body;
}

// A bundle as its receiver sees it: the zip's link and size, and each file's path, size and link.
struct BundleView {
    std::string code;
    Json detail;
};

// Has the fixture's stores, settings and helpers, and is instantiated separately below, because
// parameters given to the base suite don't carry over to a derived one.
class BundleApiTest : public StorageApiTest {
protected:
    // Several files in one request make the bundle, and a pickup then fetches the detail a
    // receiver gets. The fields are taken by value, so adding the expiry here leaves the caller's
    // list alone.
    BundleView ShareBundle(const std::vector<support::UploadFile>& files, Fields fields = {}) {
        fields.emplace_back("expire_style", "day");
        fields.emplace_back("expire_value", "1");
        auto r = Client().PostMultipart("/share/file/", fields, files);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string code = r.json["detail"].value("code", "");
        auto selected = Client().PostJson("/share/select/", {{"code", code}});
        EXPECT_EQ(selected.status, 200) << selected.body;
        return {code, selected.json["detail"]};
    }

    // What Python's zipfile reads in the archive: every CRC checked, then each member's bytes.
    std::map<std::string, std::string> Unzipped(const std::string& archive) {
        const fs::path file = root_.Path() / "bundle.zip";
        // The temporary stream closes at the end of the statement, so the whole archive is on disk
        // before Python opens it. The script below is written the same way.
        std::ofstream(file, std::ios::binary) << archive;
        const fs::path out = root_.Path() / "unzipped.json";
        // Doubled braces are fmt's escape for the single ones of the Python dictionary. The bytes
        // travel as hex, because a JSON string can't carry arbitrary binary content.
        const std::string script = fmt::format(
            "import json, zipfile\n"
            "z = zipfile.ZipFile('{}')\n"
            "assert z.testzip() is None\n"
            "json.dump({{n: z.read(n).hex() for n in z.namelist()}}, "
            "open('{}', 'w'))\n",
            file.string(), out.string());
        const fs::path py = root_.Path() / "unzip.py";
        std::ofstream(py) << script;
        EXPECT_EQ(std::system(("python3 " + py.string()).c_str()), 0);
        std::ifstream in(out);
        // With exceptions turned off, a missing or broken result parses to a value that is not an
        // object. The loop then does nothing and the caller gets an empty map, which its check on
        // the number of files reports.
        const Json members = Json::parse(in, nullptr, false);
        std::map<std::string, std::string> files;
        for (auto it = members.begin(); members.is_object() && it != members.end(); ++it) {
            auto bytes = utils::HexDecode(it.value().get<std::string>());
            files[it.key()] = bytes ? *bytes : "?";
        }
        return files;
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, BundleApiTest, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

TEST_P(BundleApiTest, SeveralFilesAreOneShareEachDownloadableAndAllAsOneZip) {
    std::vector<support::UploadFile> thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand.push_back({"file", fmt::format("many/{:04}.txt", i), fmt::format("file {}", i)});
    }
    // The zip takes its name from the first path as cleaned: its top folder if it has one,
    // otherwise the file name without its extension. So photos/2026/... gives photos.zip,
    // ../../etc/passwd gives etc.zip, and a.txt gives a.zip. The last case has an empty `paths`,
    // which leaves out the comparison of paths.
    const struct {
        const char* name;
        std::vector<support::UploadFile> sent;
        std::vector<std::string> paths;  // as the receiver sees them
        std::string zipName;
    } cases[] = {
        {"two files",
         {{"file", "a.txt", "alpha"}, {"file", "b.bin", patterned(70000)}},
         {"a.txt", "b.bin"},
         "a.zip"},
        {"a folder with an empty file",
         {{"file", "photos/2026/一.jpg", patterned(1000, 1)}, {"file", "photos/empty.txt", ""}},
         {"photos/2026/一.jpg", "photos/empty.txt"},
         "photos.zip"},
        {"paths cleaned and clashes renamed",
         {{"file", "../../etc/passwd", "p"},
          {"file", "/abs/x.txt", "x"},
          {"file", "dup.txt", "1"},
          {"file", "dup.txt", "2"}},
         {"etc/passwd", "abs/x.txt", "dup.txt", "dup (2).txt"},
         "etc.zip"},
        {"a thousand files", thousand, {}, "many.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BundleView bundle = ShareBundle(c.sent);
        const Json& detail = bundle.detail;
        EXPECT_EQ(detail["name"], c.zipName);
        // An ASSERT, because the loops below index the answered files by position in the list that
        // was sent.
        ASSERT_EQ(detail["files"].size(), c.sent.size());
        for (size_t i = 0; i < c.paths.size(); ++i) {
            EXPECT_EQ(detail["files"][i]["path"], c.paths[i]);
        }
        // Each file's own link, for a few of them.
        for (size_t i = 0; i<c.sent.size(); i += c.sent.size()> 10 ? 333 : 1) {
            const Json& file = detail["files"][i];
            EXPECT_EQ(file["size"], c.sent[i].content.size());
            auto got = Client().Get(file["text"]);
            ASSERT_EQ(got.status, 200) << got.body;
            EXPECT_EQ(got.body, c.sent[i].content);
        }
        // The zip: the size announced, and every file in it as sent.
        auto zip = Client().Get(detail["text"]);
        ASSERT_EQ(zip.status, 200) << zip.body.substr(0, 200);
        // The size was announced at the pickup, before this download, so it has to match the
        // finished archive to the byte.
        EXPECT_EQ(zip.body.size(), detail["size"].get<size_t>());
        EXPECT_EQ(zip.Header("Content-Disposition"),
                  "attachment; filename*=UTF-8''" + std::string(detail["name"]));
        const auto unzipped = Unzipped(zip.body);
        ASSERT_EQ(unzipped.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            // Looked up under the path the server answered, not the name that was sent. The two
            // dup.txt files thus have entries of their own and are checked against their own
            // contents.
            const std::string path = detail["files"][i]["path"];
            EXPECT_EQ(unzipped.count(path) ? unzipped.at(path) : "<missing>", c.sent[i].content)
                << path;
        }
        // The pickup code's own download is the zip too (a small one: each stored file costs the
        // object store a request).
        if (c.sent.size() < 10) {
            EXPECT_EQ(Client().Get("/share/select/?code=" + bundle.code).body, zip.body);
        }
    }
}

TEST_P(BundleApiTest, RangesOfTheZipAreThoseSlicesOfTheWholeZip) {
    const BundleView bundle = ShareBundle({{"file", "one.bin", patterned(200000, 3)},
                                           {"file", "two/empty", ""},
                                           {"file", "two/three.txt", "three"}});
    const std::string link = bundle.detail["text"];
    const std::string whole = Client().Get(link).body;
    ASSERT_FALSE(whole.empty());
    const size_t size = whole.size();
    const std::string lastModified = Client().Get(link).Header("Last-Modified");
    // The first byte alone, the start, a long slice from inside the first entry, one that runs
    // through to the zip's closing directory, and the last byte alone. With both ends inclusive,
    // 0-99 is 100 bytes, hence the + 1.
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{
             {0, 0}, {0, 99}, {20, 199999}, {150000, size - 1}, {size - 1, size - 1}}) {
        // If-Range asks for the slice only if the zip is still the one dated by Last-Modified, and
        // for the whole otherwise. A 206 therefore also shows that the date stays the same from
        // one request to the next.
        auto part = Client().Get(
            link, {{"Range", fmt::format("bytes={}-{}", from, to)}, {"If-Range", lastModified}});
        EXPECT_EQ(part.status, 206) << from;
        EXPECT_EQ(part.body, whole.substr(from, to - from + 1)) << from;
    }
    // The last byte is at size - 1, so a range that starts at `size` has nothing to give.
    EXPECT_EQ(Client().Get(link, {{"Range", fmt::format("bytes={}-", size)}}).status, 416);
}

TEST_P(BundleApiTest, KeysOpenOnlyTheirOwnFileAndACountOneBundleGoesOnce) {
    const BundleView bundle = ShareBundle({{"file", "a.txt", "a"}, {"file", "b.txt", "b"}});
    const std::string first = bundle.detail["files"][0]["text"];
    const std::string zip = bundle.detail["text"];
    const std::string firstKey = first.substr(0, first.find("&file="));
    // Each wrong try from an address of its own (a header both the direct and the proxied runs
    // read), so none is held back.
    int guesser = 0;
    // A key fits just what it was issued for: the first file's key with the second file's index,
    // the zip's key with a file index, and the first link with its last character changed are all
    // refused. An index that is no number, or a negative one, gets the same 403 and not an error
    // of its own.
    for (const std::string& wrong : {firstKey + "&file=1", zip + "&file=0", zip + "&file=x",
                                     zip + "&file=-1", first.substr(0, first.size() - 1) + "9"}) {
        const Fields from = {
            {"X-Forwarded-For", support::ClientAddress(fmt::format("g{}", ++guesser))}};
        EXPECT_EQ(Client().Get(wrong, from).status, 403) << wrong;
    }
    EXPECT_EQ(Client().Get(first).body, "a");

    // A share that may be picked up once, although it holds two files: the count applies to the
    // bundle, not to its files.
    auto once =
        Client().PostMultipart("/share/file/", {{"expire_style", "count"}, {"expire_value", "1"}},
                               {{"file", "x.txt", "x"}, {"file", "y.txt", "y"}});
    ASSERT_EQ(once.status, 200) << once.body;
    const std::string code = once.json["detail"]["code"];
    std::atomic<int> handedOut{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < 20; ++i) {
        // The twenty pickups run at the same time, so a server that checked the count and lowered
        // it in separate steps could hand the bundle out twice. `i` is copied because the loop
        // goes on changing it, and each thread has a client and an address of its own.
        receivers.emplace_back([&, i] {
            auto r =
                support::TestClient(server_.Port())
                    .PostJson("/share/select/", {{"code", code}},
                              {{"X-Forwarded-For", support::ClientAddress(fmt::format("r{}", i))}});
            if (r.status == 200) {
                ++handedOut;
            }
        });
    }
    for (auto& t : receivers) {
        t.join();
    }
    EXPECT_EQ(handedOut, 1);
}

TEST_P(BundleApiTest, DeleteAndExpiryRemoveEveryFileAndAMissingOneIsA404) {
    const BundleView deleted = ShareBundle({{"file", "a.txt", "a"}, {"file", "b.txt", "b"}});
    const BundleView expired = ShareBundle({{"file", "c.txt", "c"}, {"file", "d.txt", "d"}});
    const BundleView broken = ShareBundle({{"file", "e.txt", "e"}, {"file", "f.txt", "f"}});
    // Bundles uploaded in one request keep their files under keys made from the share's file_path
    // and the file's index. The row is needed to build them, so the keys are collected below
    // before anything is deleted.
    const auto keys = [&](const std::string& code) {
        const models::FileCodes share = Share(code);
        return std::vector<std::string>{storage::BundleFileKey(share.file_path, 0),
                                        storage::BundleFileKey(share.file_path, 1)};
    };
    for (const std::string& key : keys(deleted.code)) {
        ASSERT_TRUE(Stored(key)) << key;
    }
    const auto deletedKeys = keys(deleted.code);
    const auto expiredKeys = keys(expired.code);

    auto reply = Client().Send(
        "DELETE", "/admin/file/delete", Json{{"id", Share(deleted.code).id}}.dump(),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + AdminToken()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    for (const std::string& key : deletedKeys) {
        EXPECT_FALSE(Stored(key)) << key;
    }

    // One file gone from the store: the zip is refused before a byte of it goes out.
    const models::FileCodes share = Share(broken.code);
    ASSERT_FALSE(App().Stores().Of(share).Remove(storage::BundleFileKey(share.file_path, 1)));
    EXPECT_EQ(Client().Get(broken.detail["text"]).status, 404);
    // The other file of the damaged bundle can still be downloaded through its own link.
    EXPECT_EQ(Client().Get(broken.detail["files"][0]["text"]).body, "e");

    tasks::cleanExpiredFiles(App().Records(), App().Stores(),
                             utils::Now() + std::chrono::hours(48));
    for (const std::string& key : expiredKeys) {
        EXPECT_FALSE(Stored(key)) << key;
    }
    // The damaged bundle is counted here too: a file that is already gone must not keep its share
    // from being cleaned up.
    EXPECT_EQ(App().Records().Shares().Totals().count, 0);
}

// Large files of a bundle come in chunked sessions, one per file, and one request makes the share
// once every chunk is stored.
TEST_P(BundleApiTest, ChunkedSessionsBecomeOneBundleOnceEveryChunkIsStored) {
    // The sessions differ on purpose. The first has chunks of 5, 5 and 2 MiB + 3 bytes, the second
    // a chunk size below S3's minimum for a part, and the third holds no bytes and so needs no
    // chunk at all.
    const int64_t chunk = 5 * kMiB;
    const std::string big = patterned(static_cast<size_t>(12 * kMiB + 3), 9);
    const std::string small = patterned(100, 4);
    const std::string bigId = OpenSession("a.bin", chunk, 12 * kMiB + 3);
    const std::string smallId = OpenSession("b.txt", kMiB, 100);
    const std::string emptyId = OpenSession("empty.txt", kMiB, 0);
    // Out of order, and one chunk still missing.
    PutChunks(bigId, big, chunk, 2, 3);
    PutChunks(bigId, big, chunk, 0, 1);
    PutChunks(smallId, small, kMiB, 0, 1);
    // Two sessions ask for the same path, so the second becomes "movie/a (2).bin". The third gives
    // no path and goes by the file name its session was opened with.
    const Json request{{"expire_value", 1},
                       {"expire_style", "day"},
                       {"files",
                        {{{"upload_id", bigId}, {"path", "movie/a.bin"}},
                         {{"upload_id", smallId}, {"path", "movie/a.bin"}},
                         {{"upload_id", emptyId}}}}};

    auto early = Client().PostJson("/share/bundle/", request);
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json["message"], "分片不完整");
    // A refusal must change nothing: no share is recorded and the sessions stay open, so the same
    // request can work once the missing chunk is there.
    EXPECT_EQ(App().Records().Shares().Totals().count, 0);
    EXPECT_TRUE(*App().Records().Chunks().FindHead(bigId)) << "a refused bundle ended a session";

    PutChunks(bigId, big, chunk, 1, 2);
    auto made = Client().PostJson("/share/bundle/", request);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string code = made.json["detail"]["code"];
    EXPECT_EQ(made.json["detail"]["name"], "movie.zip");
    for (const std::string& id : {bigId, smallId, emptyId}) {
        EXPECT_FALSE(*App().Records().Chunks().FindHead(id)) << "the session outlived its bundle";
        // What keeps the abandoned-session pass from taking a file the bundle holds.
        EXPECT_EQ(*App().Records().Shares().CountByUploadId(id), 1);
    }
    // Asked again (a reply lost on the way), the same share is answered.
    auto again = Client().PostJson("/share/bundle/", request);
    // The sessions are gone by now, so this answer has to come from the share that was made from
    // them.
    EXPECT_EQ(again.json["detail"]["code"], code);

    auto selected = Client().PostJson("/share/select/", {{"code", code}});
    ASSERT_EQ(selected.status, 200) << selected.body;
    const Json& detail = selected.json["detail"];
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"movie/a.bin", big}, {"movie/a (2).bin", small}, {"empty.txt", ""}};
    ASSERT_EQ(detail["files"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(detail["files"][i]["path"], expected[i].first);
        auto got = Client().Get(detail["files"][i]["text"]);
        EXPECT_TRUE(got.body == expected[i].second) << expected[i].first;
    }
    // The zip's CRCs, combined from the chunks' own, are checked by the reader.
    auto zip = Client().Get(detail["text"]);
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.body.size(), detail["size"].get<size_t>());
    const auto unzipped = Unzipped(zip.body);
    ASSERT_EQ(unzipped.size(), expected.size());
    for (const auto& [path, content] : expected) {
        EXPECT_TRUE(unzipped.count(path) && unzipped.at(path) == content) << path;
    }

    // Deleting the share removes the files where their sessions joined them.
    const models::FileCodes share = Share(code);
    std::vector<std::string> keys;
    // The keys are read from the share's own list and not built from an index as for a bundle sent
    // in one request. They are kept in a vector because the deletion below takes the row away.
    for (const models::BundleFile& f : models::BundleFilesOf(share)) {
        ASSERT_TRUE(Stored(f.key)) << f.key;
        keys.push_back(f.key);
    }
    auto reply = Client().Send(
        "DELETE", "/admin/file/delete", Json{{"id", share.id}}.dump(),
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + AdminToken()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    for (const std::string& key : keys) {
        EXPECT_FALSE(Stored(key)) << key;
    }
}

TEST_P(BundleApiTest, ABundleOfSessionsIsRefusedOverItsLimitsOrWithBadFiles) {
    const std::string a = OpenSession("a.txt", kMiB, 1);
    const std::string b = OpenSession("b.txt", kMiB, 1);
    PutChunks(a, "a", kMiB, 0, 1);
    PutChunks(b, "b", kMiB, 0, 1);
    const auto bundle = [&](const Json& files) {
        return Client().PostJson("/share/bundle/",
                                 {{"expire_value", 1}, {"expire_style", "day"}, {"files", files}});
    };
    // With a limit of one file, two different sessions are one too many. The same session named
    // twice is also a list of two, yet it is expected to fail as a bad parameter and not on the
    // limit.
    Settings({{"bundleFiles", 1}});
    const struct {
        const char* name;
        Json files;
        std::string message;
    } cases[] = {
        {"too many files", {{{"upload_id", a}}, {{"upload_id", b}}}, "文件数量超过限制，最多 1 个"},
        {"a session twice", {{{"upload_id", a}}, {{"upload_id", a}}}, "参数错误"},
        {"no files", Json::array(), "参数错误"},
        {"no such session", {{{"upload_id", "nope"}}}, "上传会话不存在"},
        {"not a list of objects", {a}, "参数错误"},
    };
    for (const auto& c : cases) {
        auto r = bundle(c.files);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.json["message"], c.message) << c.name;
    }
    EXPECT_EQ(App().Records().Shares().Totals().count, 0);
    // Made with a password, the bundle asks its receiver for it.
    Settings({{"bundleFiles", 2}});
    // The same two sessions that the refused requests named now make a bundle, so none of those
    // refusals used them up.
    auto made =
        Client().PostJson("/share/bundle/", {{"expire_value", 1},
                                             {"expire_style", "day"},
                                             {"password", "tulip-42"},
                                             {"files", {{{"upload_id", a}}, {{"upload_id", b}}}}});
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string code = made.json["detail"]["code"];
    auto asked = Client().PostJson("/share/select/", {{"code", code}});
    // Without the password the pickup is refused with a flag that tells the client to ask for one;
    // the same request with the password gets the files.
    EXPECT_EQ(asked.status, 401);
    EXPECT_EQ(asked.json["detail"]["password_required"], true);
    auto opened = Client().PostJson("/share/select/", {{"code", code}, {"password", "tulip-42"}});
    EXPECT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(opened.json["detail"]["files"].size(), 2U);
}

// Failures only an object store has.
class ObjectStoreApiTest : public StorageApiTest {};

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreApiTest, ::testing::Values("s3"),
                         [](const auto& info) { return info.param; });

// The object store's failures, each on the request that needs the store: the client reads a fixed
// text, the log the store's words, and neither a secret; the store coming back needs no restart.
TEST_P(ObjectStoreApiTest, FailuresAreServiceErrorsAndRecoveryNeedsNoRestart) {
    // Read while the right settings are in place, since the first case replaces it. It is needed
    // afterwards to search the reply and the log for it, and to put it back.
    const std::string secret = App().Settings().GetString("s3_secret_access_key");
    const std::string code = ShareFile("kept.txt", "kept");

    // Each case breaks one setting and names the words the log must then contain. Three are S3
    // error codes that the store answers with. At the last address there is no store to answer, so
    // just the "S3 " in the service's own message can be expected.
    const struct {
        Json settings;
        std::string says;
    } cases[] = {
        {{{"s3_secret_access_key", "wrong-secret-key"}}, "SignatureDoesNotMatch"},
        {{{"s3_access_key_id", "NOSUCHKEY"}}, "InvalidAccessKeyId"},
        {{{"s3_bucket_name", "no-such-bucket"}}, "NoSuchBucket"},
        {{{"s3_endpoint_url", "http://127.0.0.1:1"}}, "S3 "},
    };
    for (const auto& c : cases) {
        Settings(c.settings);
        testing::internal::CaptureStderr();  // the service's own log
        auto upload =
            Client().PostMultipart("/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}},
                                   {{"file", "x.txt", "x"}});
        // The capture ends before the checks, so that their own failure messages are not swallowed
        // by it.
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(upload.status, 200) << c.says;
        EXPECT_EQ(upload.json.value("message", ""), "服务器内部错误，请稍后再试") << upload.body;
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_EQ(upload.body.find(secret), std::string::npos);
        EXPECT_EQ(log.find(secret), std::string::npos);
        // Chunks of 5 MiB make this a multipart session, which has to be opened in the store at
        // once, so the failure already shows on init. The hash differs from case to case, so no
        // request looks like a return to another case's session.
        auto open = Client().PostJson("/chunk/upload/init/", {{"file_name", "big.bin"},
                                                              {"chunk_size", 5 * kMiB},
                                                              {"file_size", 6 * kMiB},
                                                              {"file_hash", c.says}});
        EXPECT_EQ(open.json.value("message", ""), "分片保存失败") << open.body;
        // Puts back all four values, whichever one the case changed, so the next case starts from
        // a working store with just its own fault.
        Settings({{"s3_secret_access_key", secret},
                  {"s3_access_key_id", Env("S3_ACCESS_KEY_ID")},
                  {"s3_bucket_name", Env("S3_BUCKET")},
                  {"s3_endpoint_url", Env("S3_ENDPOINT")}});
    }
    Settings({{"s3_endpoint_url", "http://127.0.0.1:1"}});
    // Link checks for a 200 itself, so picking up the code works while the store is away; the
    // download, which needs the content, is what fails, with 502. Once the endpoint is back, the
    // same server serves the file uploaded at the start.
    auto download = Client().Get(Link(code));
    EXPECT_EQ(download.status, 502) << download.body;
    Settings({{"s3_endpoint_url", Env("S3_ENDPOINT")}});
    EXPECT_EQ(Client().Get(Link(code)).body, "kept");
}

}  // namespace
