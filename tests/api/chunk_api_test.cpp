/*
 * Exercises the chunked upload endpoints over HTTP, from opening a session through sending chunks
 * to completing or cancelling it, and then selecting and downloading the share. The fixture starts
 * a server for each test and wraps each endpoint in a small helper, while other helpers read the
 * server's records directly to see what a request left behind. A session id from the opening call
 * ties the later calls together, and completion needs every chunk to be stored first. Requests
 * carry a sender header where a limit is counted per address, so tests choose senders to reach a
 * limit or to stay clear of it.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "models/upload_chunk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "utils/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using support::Fields;
using utils::Json;

// The 64-bit type carries over to products such as 40 * kMiB, which match the signed sizes in the
// records.
constexpr int64_t kMiB = 1024 * 1024;

// A file whose bytes differ at every position that matters, so a chunk joined out of place shows.
std::string patterned(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The first term alone repeats every 256 bytes; the second shifts it by one after every
        // 4093. The whole pattern comes round after 256 * 4093 = 1047808 bytes, which is not a
        // divisor of 5 MiB, so swapped chunks give different content.
        out[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    }
    return out;
}

// The whole service on a free port with its own folder.
class ChunkApiTest : public ::testing::Test {
protected:
    void Set(const char* key, const Json& value) { server_.UpdateSettings({{key, value}}); }
    app::App& app() { return server_.App(); }
    const support::TestClient& Client() const { return client_; }

    // Adds the header that makes the server see the request as coming from the given sender. The
    // extra headers are taken by value, so the caller's list stays unchanged.
    static Fields From(const std::string& ip, Fields extra = {}) {
        extra.push_back(support::TestServer::FromHeader(ip));
        return extra;
    }

    support::Reply Open(const Json& body, const Fields& headers = {}) const {
        return Client().PostJson("/chunk/upload/init/", body, headers);
    }
    // Opens a session and returns its id. Repeating the same name, sizes and hash resumes the
    // earlier session, so tests that need several sessions vary the name. The status check cannot
    // be a fatal assertion because the method returns a value.
    std::string OpenId(const std::string& name, int64_t chunkSize, int64_t fileSize,
                       const std::string& hash = "fp", const Fields& headers = {}) const {
        auto r = Open({{"file_name", name},
                       {"chunk_size", chunkSize},
                       {"file_size", fileSize},
                       {"file_hash", hash}},
                      headers);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json["detail"]["upload_id"].get<std::string>();
    }
    // The index is text and goes into the path as it is, which lets tests send forms such as "+2"
    // or "-1". The bytes travel as a file part, since a plain form field is refused.
    support::Reply Put(const std::string& id, const std::string& index, const std::string& bytes,
                       const Fields& headers = {}) const {
        return Client().PostMultipart("/chunk/upload/chunk/" + id + "/" + index, {},
                                      {{"chunk", "blob", bytes}}, headers);
    }
    // Unless told otherwise, completions all come from one sender and so count together against
    // the limit of ten a minute.
    support::Reply Complete(const std::string& id, const Json& body,
                            const std::string& ip = "sender") const {
        return Client().PostJson("/chunk/upload/complete/" + id, body, From(ip));
    }
    support::Reply Status(const std::string& id, const Fields& headers = {}) const {
        return Client().Get("/chunk/upload/status/" + id, headers);
    }

    // The session's head and its chunks.
    int64_t Rows(const std::string& id) {
        // A newly opened session gives 1, one with a single stored chunk gives 2, and a completed
        // or cancelled one gives 0.
        return (*app().Records().Chunks().FindHead(id) ? 1 : 0) +
               *app().Records().Chunks().CountStored(id);
    }
    // Sessions opened so far.
    size_t Sessions() {
        // The cut-off lies an hour ahead, so that sessions opened at this very moment are still
        // counted.
        return app()
            .Records()
            .Chunks()
            .HeadsCreatedBefore(utils::Now() + std::chrono::hours(1))
            ->size();
    }
    int64_t Shares() { return app().Records().Shares().Totals().count; }

    // Signs a token with the server's own key, which spares these tests a login.
    std::string AdminToken() { return app().AdminTokens().CreateToken({{"is_admin", true}}, 60); }

    // Compares the whole body, so an error reply that also carried a detail or any other key would
    // fail.
    static void ExpectError(const support::Reply& r, int status, const std::string& message) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.json, (Json{{"code", status}, {"message", message}})) << r.body;
    }

    // The order of these three matters: the server needs the folder's path and the client needs
    // the server's port. Destruction runs in reverse, so the server is gone before its folder is.
    support::TempDir root_;
    support::TestServer server_{root_.Path()};
    support::TestClient client_{server_.Port()};
};

TEST_F(ChunkApiTest, LargeFileResumesAfterTwoChunksAndDownloadsIdentically) {
    // The limit has to be raised first, because the default of 10 MB would refuse this 12 MiB
    // file.
    Set("uploadSize", 16 * kMiB);
    const std::string file = patterned(12 * kMiB);
    // The client's hash is deliberately not the digest of the content. The later checks against
    // the file's real digest therefore show that the server computed it from the bytes itself.
    const std::string hash = utils::SHA256("client fingerprint");
    const Json openBody = {{"file_name", "movie.mkv"},
                           {"chunk_size", 5 * kMiB},
                           {"file_size", 12 * kMiB},
                           {"file_hash", hash}};

    auto opened = Open(openBody);
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string id = opened.json["detail"]["upload_id"];
    // The text is compared as a whole, key order included. 12 MiB in chunks of 5 MiB makes three:
    // 5, 5 and 2 MiB.
    EXPECT_EQ(
        opened.body,
        fmt::format(R"({{"code":200,"detail":{{"chunk_size":5242880,"existed":false,)"
                    R"("total_chunks":3,"upload_id":"{}","uploaded_chunks":[]}},"message":"ok"}})",
                    id));
    for (int i = 0; i < 2; ++i) {
        auto put = Put(id, std::to_string(i), file.substr(i * 5 * kMiB, 5 * kMiB));
        ASSERT_EQ(put.status, 200) << put.body;
        EXPECT_EQ(put.json["detail"],
                  (Json{{"chunk_hash", utils::SHA256(file.substr(i * 5 * kMiB, 5 * kMiB))}}));
    }

    // The client comes back: the session lists what it holds, and only the rest is sent.
    auto resumed = Open(openBody);
    ASSERT_EQ(resumed.status, 200);
    EXPECT_EQ(resumed.json["detail"]["upload_id"], id);
    EXPECT_EQ(resumed.json["detail"]["uploaded_chunks"], Json::array({0, 1}));
    auto status = Status(id);
    // Progress counts chunks, so two stored out of three give 66.67 percent, although 10 of the 12
    // MiB have arrived.
    EXPECT_EQ(status.json["detail"]["progress"].get<double>(), 2.0 / 3.0 * 100);
    // The last chunk is the remaining 2 MiB, shorter than the declared chunk size.
    ASSERT_EQ(Put(id, "2", file.substr(10 * kMiB)).status, 200);

    auto done = Complete(id, {{"expire_value", 1}, {"expire_style", "day"}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json["detail"]["name"], "movie.mkv");
    const std::string code = done.json["detail"]["code"];

    auto share = app().Records().Shares().FindByCode(code);
    ASSERT_TRUE(share);
    EXPECT_TRUE(share->is_chunked);
    EXPECT_EQ(share->upload_id, id);
    EXPECT_EQ(share->size, 12 * kMiB);
    EXPECT_EQ(share->file_hash, utils::SHA256(file));
    // Completion removes the session's head and chunk rows, and the next check looks for leftover
    // chunk files on disk.
    EXPECT_EQ(Rows(id), 0);
    EXPECT_FALSE(fs::exists(app().Paths().data / share->file_path / ".chunks"));

    auto picked = Client().PostJson("/share/select/", {{"code", code}}, From("receiver"));
    ASSERT_EQ(picked.status, 200) << picked.body;
    // the receiver learns the digest to check the download against
    EXPECT_EQ(picked.json["detail"]["file_hash"], utils::SHA256(file));
    auto download =
        Client().Get(picked.json["detail"]["text"].get<std::string>(), From("receiver"));
    ASSERT_EQ(download.status, 200);
    EXPECT_TRUE(download.body == file) << "download differs from the upload";
}

TEST_F(ChunkApiTest, EveryCleanedNameCompletesAndDownloads) {
    std::string han;
    // Each character takes three bytes in UTF-8, so this makes 300 bytes. With the "x" before it,
    // the limit of 255 leaves 254 bytes, which is 84 whole characters and two bytes of the next.
    for (int i = 0; i < 100; ++i) {
        han += "报";
    }
    const struct {
        std::string sent;
        std::string stored;
    } names[] = {
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(300, 'a') + ".txt", std::string(255, 'a')},  // the extension is cut off
        {std::string(4096, 'b'), std::string(255, 'b')},
        {"x" + han, "x" + han.substr(0, 254)},  // cut inside a character at 255 bytes
        {"chunks", "chunks"},
        {".chunks", "chunks"},
        {".merging", "merging"},
        {"chunks.merging", "chunks.merging"},
        {"...", "unnamed_file"},
    };
    int n = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(name.sent.substr(0, 40) + " (" + std::to_string(name.sent.size()) + " bytes)");
        // A sender of its own for each case keeps the cases from adding up against the limits of
        // one address.
        const std::string sender = "sender " + std::to_string(n++);
        // Seven bytes of pattern and the first three of the name make exactly the ten bytes
        // declared below, sent as two chunks of five. Names sharing their first three bytes share
        // their content as well.
        const std::string file = patterned(7) + name.sent.substr(0, 3);
        const std::string id = OpenId(name.sent, 5, 10, "fp", From(sender));
        ASSERT_EQ(Put(id, "0", file.substr(0, 5)).status, 200);
        ASSERT_EQ(Put(id, "1", file.substr(5)).status, 200);
        auto done = Complete(id, Json::object(), sender);
        ASSERT_EQ(done.status, 200) << done.body;
        // The reply repeats the name as it was sent, even where the stored name below was cut or
        // cleaned.
        EXPECT_EQ(done.json["detail"]["name"], name.sent);

        auto share = app().Records().Shares().FindByUploadId(id);
        ASSERT_TRUE(share);
        EXPECT_EQ(share->uuid_file_name, name.stored);
        EXPECT_EQ(share->file_hash, utils::SHA256(file));
        // Only the final file is left in the session's folder (behind the proxy the content is in
        // S3).
        if (!support::TestServer::Clustered()) {
            const fs::path folder = app().Paths().data / share->file_path;
            // Counts the folder's entries, so a leftover chunk folder or a partly merged file
            // would raise the number above one.
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        }
        auto picked = Client().PostJson("/share/select/", {{"code", done.json["detail"]["code"]}},
                                        From(sender));
        ASSERT_EQ(picked.status, 200) << picked.body;
        auto download =
            Client().Get(picked.json["detail"]["text"].get<std::string>(), From(sender));
        ASSERT_EQ(download.status, 200);
        EXPECT_EQ(download.body, file);
    }
}

TEST_F(ChunkApiTest, ChunkLargerThanTheFormMemoryIsStoredFromDisk) {
    Set("uploadSize", 64 * kMiB);
    const std::string file = patterned(40 * kMiB);
    // One chunk holds the entire file, so the chunk's digest and the finished file's digest must
    // be the same.
    const std::string id = OpenId("big.bin", 40 * kMiB, 40 * kMiB);
    auto put = Put(id, "0", file);
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.json["detail"]["chunk_hash"], utils::SHA256(file));
    auto done = Complete(id, Json::object());
    ASSERT_EQ(done.status, 200) << done.body;
    auto share = app().Records().Shares().FindByUploadId(id);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->file_hash, utils::SHA256(file));
    if (!support::TestServer::Clustered()) {  // else the file is in S3
        EXPECT_EQ(fs::file_size(app().Paths().data / share->FullFilePath()), file.size());
    }
    // The request's temporary file became the chunk: nothing is left in any temporary folder.
    for (app::App* instance : server_.Instances()) {
        // With several instances, any of them may have taken the request, so each one's folder is
        // checked. A folder that does not exist counts as empty.
        EXPECT_TRUE(!fs::exists(instance->Paths().tmp) || fs::is_empty(instance->Paths().tmp));
    }
}

TEST_F(ChunkApiTest, ParallelUploadsOfOneIndexLeaveOneRow) {
    // 3000 bytes in chunks of 1024 make three, and the last, index 2, holds the remaining 952
    // bytes that the senders below upload.
    const std::string id = OpenId("a.bin", 1024, 3000);
    std::atomic<bool> running{true};
    std::atomic<double> highest{0};
    std::thread watcher([&] {
        while (running) {
            auto s = Status(id);
            if (s.status == 200) {
                // Only this thread writes the value, so loading and storing it in separate steps
                // loses no update.
                highest = std::max(highest.load(), s.json["detail"]["progress"].get<double>());
            }
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> fresh{0};
    std::atomic<int> skipped{0};
    for (int i = 0; i < 20; ++i) {
        senders.emplace_back([&, i] {
            // Each sender uploads different bytes, from all "a" to all "t", so the requests are
            // rivals for the index rather than copies of one another.
            auto r = Put(id, "2", std::string(952, static_cast<char>('a' + i)));
            // A reply other than 200 is counted nowhere, so the totals of 1 and 19 also show that
            // all twenty requests succeeded.
            if (r.status == 200) {
                (r.json["detail"].contains("skipped") ? skipped : fresh)++;
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // The watcher is stopped only after the last sender has finished, so it polls through the
    // whole race, and it is joined before its highest value is read.
    running = false;
    watcher.join();
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(skipped, 19);
    // The head and a single chunk row: the nineteen skipped uploads added none.
    EXPECT_EQ(Rows(id), 2);
    EXPECT_LE(highest.load(), 100.0);
    EXPECT_DOUBLE_EQ(Status(id).json["detail"]["progress"].get<double>(), 100.0 / 3);
}

TEST_F(ChunkApiTest, ParallelCompletionsMakeOneShare) {
    const std::string id = OpenId("a.bin", 4, 8);
    ASSERT_EQ(Put(id, "0", "abcd").status, 200);
    ASSERT_EQ(Put(id, "1", "efgh").status, 200);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    std::atomic<int> gone{0};
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            auto r = Complete(id, Json::object(), "client-" + std::to_string(i));
            // Any other answer adds to neither counter, so 1 and 9 together prove that each of the
            // ten requests ended in one of these two ways.
            if (r.status == 200) {
                ++ok;
            } else if (r.json["message"] == "上传会话不存在") {
                ++gone;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(gone, 9);
    EXPECT_EQ(Shares(), 1);
}

TEST_F(ChunkApiTest, EleventhCompletionInAMinuteIsRefusedBeforeItsBody) {
    for (int i = 0; i < 10; ++i) {
        // Each session is opened by a different sender, which keeps the limit on opening out of
        // this test. The completions below all use the default sender.
        const std::string id = OpenId("f" + std::to_string(i), 4, 4, "fp", From(std::to_string(i)));
        // The two refused completions come before ten successful ones. If they counted, the limit
        // would be reached before the loop ended.
        if (i == 0) {
            // Refusals do not count: not all chunks, malformed body.
            ExpectError(Complete(id, Json::object()), 400, "分片不完整");
            ExpectError(
                Client().Send("POST", "/chunk/upload/complete/" + id, "[1]", From("sender")), 400,
                "参数错误");
        }
        ASSERT_EQ(Put(id, "0", "abcd").status, 200);
        ASSERT_EQ(Complete(id, Json::object()).status, 200) << i;
    }
    const std::string id = OpenId("last", 4, 4);
    ASSERT_EQ(Put(id, "0", "abcd").status, 200);
    // Not JSON at all: the refusal comes before the body would have been judged.
    ExpectError(Client().Send("POST", "/chunk/upload/complete/" + id, "not json", From("sender")),
                423, "请求次数过多，请稍后再试");
    ExpectError(Complete(id, Json::object()), 423, "请求次数过多，请稍后再试");
    // The refused completion left the head and its chunk in place, so another sender can still
    // complete the session next.
    EXPECT_EQ(Rows(id), 2);
    EXPECT_EQ(Complete(id, Json::object(), "someone else").status, 200);
}

TEST_F(ChunkApiTest, GuestsOpenTenSessionsAMinute) {
    // The name is the only field that varies, and a new name opens a new session instead of
    // resuming one.
    const auto openAs = [&](const std::string& name, const Fields& headers) {
        return Open({{"file_name", name}, {"chunk_size", 4}, {"file_size", 4}, {"file_hash", "fp"}},
                    headers);
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(openAs("f" + std::to_string(i), From("guest")).status, 200) << i;
    }
    // The eleventh is refused before its body is read.
    ExpectError(openAs("f10", From("guest")), 423, "请求次数过多，请稍后再试");
    ExpectError(Client().Send("POST", "/chunk/upload/init/", "not json", From("guest")), 423,
                "请求次数过多，请稍后再试");
    // The two refused requests have opened nothing.
    EXPECT_EQ(Sessions(), 10u);

    // Other addresses, and the administrator from the same one, are not held back.
    EXPECT_EQ(openAs("f10", From("another guest")).status, 200);
    const Fields admin = From("guest", {{"Authorization", "Bearer " + AdminToken()}});
    // Twelve is more than a guest's ten, and this address has already used up its guest allowance.
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(openAs("a" + std::to_string(i), admin).status, 200) << i;
    }
}

TEST_F(ChunkApiTest, ResumingDoesNotCountAsOpening) {
    const Json body = {
        {"file_name", "a"}, {"chunk_size", 4}, {"file_size", 4}, {"file_hash", "fp"}};
    // Only the first request opens a session and the other fourteen resume it, so the limit of ten
    // is never reached.
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(Open(body, From("guest")).status, 200) << i;
    }
    EXPECT_EQ(Sessions(), 1u);
}

TEST_F(ChunkApiTest, ClosedUploadsAdmitOnlyTheAdministrator) {
    // The session has to be opened while guests are still admitted, so that the later calls have a
    // real one to act on.
    const std::string id = OpenId("a.bin", 4, 4);
    Set("openUpload", 0);
    const Json openBody = {
        {"file_name", "b"}, {"chunk_size", 4}, {"file_size", 4}, {"file_hash", "x"}};
    const auto everyEndpoint = [&](const Fields& headers) {
        // The elements of a braced list are evaluated from left to right, so the requests go out
        // in this order: open, send the chunk, status, complete, cancel. The administrator's round
        // depends on it, since the chunk must be stored before the completion.
        return std::vector<support::Reply>{
            Open(openBody, headers),
            Put(id, "0", "abcd", headers),
            Status(id, headers),
            Client().PostJson("/chunk/upload/complete/" + id, Json::object(), headers),
            Client().Send("DELETE", "/chunk/upload/" + id, {}, headers),
        };
    };
    for (const auto& r : everyEndpoint({})) {
        ExpectError(r, 403, "本站未开启游客上传，如需上传请先登录后台");
    }
    // A token that fails the check is answered 401, unlike a missing one, which gets 403.
    for (const auto& r : everyEndpoint({{"Authorization", "Bearer not-a-token"}})) {
        ExpectError(r, 401, "未授权或授权校验失败");
    }
    EXPECT_EQ(Sessions(), 1u);
    EXPECT_EQ(Shares(), 0);

    const auto admitted = everyEndpoint({{"Authorization", "Bearer " + AdminToken()}});
    for (size_t i = 0; i < admitted.size(); ++i) {
        SCOPED_TRACE(i);
        // Index 4 is the cancellation. The completion just before it has already removed the
        // session, so there is nothing left to cancel.
        EXPECT_EQ(admitted[i].status, i == 4 ? 404 : 200)
            << admitted[i].body;  // completed before cancel
    }
    EXPECT_EQ(Shares(), 1);
}

TEST_F(ChunkApiTest, MalformedRequestsAnswerAsTheTableSays) {
    Set("enableChunk", 0);  // only tells the front-end; the endpoints work regardless
    // Ten bytes in chunks of four make three chunks, so the valid indexes are 0 to 2. The cases
    // below share this session, and none of them may store a chunk in it.
    const std::string id = OpenId("a.bin", 4, 10);
    const struct {
        std::string method;
        std::string target;
        std::string body;
        Fields headers;
        int status;
        std::string message;
    } cases[] = {
        {"POST", "/chunk/upload/init/", "", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/init/", "null", {}, 403, "分片参数无效"},  // null fills no field
        {"POST", "/chunk/upload/init/", R"([1,2])", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/init/", R"({"chunk_size":"4","file_size":4})", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/init/", R"({"chunk_size":4.5,"file_size":4})", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/init/", R"({"file_name":7})", {}, 400, "参数错误"},
        {"POST",
         "/chunk/upload/init/",
         R"({"chunk_size":0,"file_size":4})",
         {},
         403,
         "分片参数无效"},
        {"POST",
         "/chunk/upload/init/",
         R"({"chunk_size":-3,"file_size":-9223372036854775808})",
         {},
         403,
         "分片参数无效"},
        {"POST",
         "/chunk/upload/init/",
         R"({"chunk_size":4,"file_size":104857600})",
         {},
         403,
         "文件大小超过限制，最大为 10.00 MB"},
        {"POST", "/chunk/upload/chunk/" + id + "/abc", "", {}, 400, "无效的分片索引"},
        {"POST", "/chunk/upload/chunk/" + id + "/1.0", "", {}, 400, "无效的分片索引"},
        {"POST",
         "/chunk/upload/chunk/" + id + "/99999999999999999999",
         "",
         {},
         400,
         "无效的分片索引"},
        {"POST",
         "/chunk/upload/chunk/" + id + "/0",
         "chunk=abcd",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         400,
         "未找到分片文件"},
        {"POST", "/chunk/upload/chunk/" + id + "/0", "abcd", {}, 400, "未找到分片文件"},
        {"POST", "/chunk/upload/complete/" + id, "", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/complete/" + id, R"({"expire_value":"1"})", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/complete/" + id, R"({"expire_style":1})", {}, 400, "参数错误"},
        {"POST", "/chunk/upload/complete/" + id, "{}", {}, 400, "分片不完整"},
        {"GET", "/chunk/upload/status/nope", "", {}, 404, "上传会话不存在"},
        {"DELETE", "/chunk/upload/nope", "", {}, 404, "上传会话不存在"},
        {"POST", "/chunk/upload/complete/nope", "{}", {}, 400, "上传会话不存在"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        ExpectError(Client().Send(c.method, c.target, c.body, c.headers), c.status, c.message);
    }
    // Only the head is there, so none of the refused requests stored a chunk.
    EXPECT_EQ(Rows(id), 1);

    // Chunk parts: a plain field is no file; an unknown session is named with the look-up's words.
    ExpectError(Client().PostMultipart("/chunk/upload/chunk/" + id + "/0", {{"chunk", "abcd"}}, {}),
                400, "未找到分片文件");
    ExpectError(Put("nope", "0", "abcd"), 400, "上传会话不存在");
    ExpectError(Put(id, "0", "abcde"), 400, "分片大小超过声明值: 最大 4, 实际 5");
    ExpectError(Put(id, "-1", "abcd"), 400, "无效的分片索引");
    // Index 3 is the first one past the end, as 4 + 4 + 2 bytes fill indexes 0 to 2.
    ExpectError(Put(id, "3", "abcd"), 400, "无效的分片索引");
    EXPECT_EQ(Rows(id), 1);

    // "+2" is index 2; an empty part is a chunk like any other; an extra key changes nothing.
    auto plus = Put(id, "+2", "");
    ASSERT_EQ(plus.status, 200) << plus.body;
    EXPECT_EQ(plus.json["detail"]["chunk_hash"], utils::SHA256(""));
    EXPECT_EQ(Status(id).json["detail"]["uploaded_chunks"], Json::array({2}));
    auto extra = Open({{"FILE_NAME", "a.bin"},
                       {"chunk_size", 4},
                       {"file_size", 10},
                       {"file_hash", "fp"},
                       {"colour", "blue"}});
    // Getting the first session's id back shows that the upper-case key was read as the file name.
    // Otherwise the request would not have matched that session.
    EXPECT_EQ(extra.json["detail"]["upload_id"], id);
}

TEST_F(ChunkApiTest, CancelAndStatusReplies) {
    const std::string id = OpenId("a.txt", 4, 6);
    // The second chunk is sent first, which is allowed. It holds 2 of the 6 bytes, yet progress is
    // 50 because one chunk of two is stored.
    ASSERT_EQ(Put(id, "1", "ef").status, 200);
    auto status = Status(id);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(
        status.body,
        fmt::format(R"({{"code":200,"detail":{{"chunk_size":4,"file_name":"a.txt","file_size":6,)"
                    R"("progress":50,"total_chunks":2,"upload_id":"{}","uploaded_chunks":[1]}},)"
                    R"("message":"ok"}})",
                    id));

    auto cancelled = Client().Send("DELETE", "/chunk/upload/" + id);
    ASSERT_EQ(cancelled.status, 200);
    EXPECT_EQ(cancelled.body, R"({"code":200,"detail":"上传已取消","message":"ok"})");
    ExpectError(Status(id), 404, "上传会话不存在");
    // Cancelling removes the chunk row as well as the head.
    EXPECT_EQ(Rows(id), 0);
}

TEST_F(ChunkApiTest, CompletionWithAnEmptyBodyMakesADayLongShare) {
    const std::string id = OpenId("a.txt", 4, 4);
    ASSERT_EQ(Put(id, "0", "abcd").status, 200);
    auto done = Complete(id, Json::object());
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string code = done.json["detail"]["code"];
    EXPECT_TRUE(code.size() == 5 && std::all_of(code.begin(), code.end(), ::isdigit)) << code;
    auto share = app().Records().Shares().FindByCode(code);
    // Both the share and its expiry must be present, because the lines below read through them.
    ASSERT_TRUE(share && share->expired_at);
    const auto hours =
        std::chrono::duration_cast<std::chrono::hours>(*share->expired_at - share->created_at);
    // The cast drops the part of an hour, so an expiry slightly short of a day counts as 23. The
    // range allows for that.
    EXPECT_TRUE(hours.count() >= 23 && hours.count() <= 25) << hours.count();
    EXPECT_EQ(share->expired_count, -1);
}

}  // namespace
