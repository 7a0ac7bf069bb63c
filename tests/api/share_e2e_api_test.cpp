// End-to-end shares as the server sees them: sealed by the test as a client would, kept without
// being understood, handed out only to a receiver who proves the words.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/app.hpp"
#include "e2e/format.hpp"
#include "models/file_codes.hpp"
#include "storage/s3_client.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "utils/sha256.hpp"

namespace {

namespace fs = std::filesystem;
using support::Fields;
using utils::Json;

// The last test searches what the service kept for this whole phrase and also for "orbit" alone,
// so a change to the first word here has to be made in that list too.
constexpr char kWords[] = "orbit velvet canyon maple";
constexpr char kName[] = "tax-return-2026.pdf";
constexpr char kE2eWrong[] = "端到端加密口令错误";

// The buffer gets four characters per started group of three bytes: 4 input bytes give 4 * ((4 +
// 2) / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator and is not counted in n.
std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Takes a string or a byte array alike. The length passed on is size(), a count of elements, so
// the elements must be one byte wide.
std::string hex(const auto& bytes) {
    return utils::HexEncode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A share as a sending client makes it: the content sealed as stream 1, a manifest naming it as
// stream 0, and the public part the server is given.
struct Sealed {
    e2e::Parameters params;
    // Derived from the words and params. The tests use three parts of it on their own: content and
    // metadata as sealing keys, auth as the source of the proof.
    e2e::Keys keys;
    std::string content;  // the stored bytes
    Json e2e;             // header, verifier, manifest

    // What a receiver sends to show it knows the words, as the JSON member "proof" or the
    // X-Share-Proof header. The server was given keys.Verifier() at upload, not this value.
    std::string Proof() const { return hex(keys.auth); }
};

// The seed sets the salt and the last byte of both prefixes, so the result is repeatable, and two
// shares with different seeds get different keys from the same words. openContent relies on
// salt[0] being the seed.
Sealed seal(std::string_view plaintext, uint8_t saltSeed, std::string_view words = kWords) {
    Sealed s;
    s.params.ops = 1;  // small costs keep the tests quick; the server takes any within bounds
    s.params.memKiB = 8192;
    for (size_t i = 0; i < s.params.salt.size(); ++i) {
        s.params.salt[i] = static_cast<uint8_t>(saltSeed + i);
    }
    // The salt and both costs must be set before this call, because the keys are derived from them
    // and the same params go out in the header. A receiver working from other values would get
    // other keys.
    s.keys = *e2e::DeriveKeys(words, s.params);
    const e2e::Prefix contentPrefix{9, 8, 7, 6, 5, 4, 3, saltSeed};
    const e2e::Prefix manifestPrefix{1, 2, 3, 4, 5, 6, 7, saltSeed};
    // Content and manifest differ in key, stream number and prefix. openContent has to repeat the
    // same three for the content, or opening fails.
    e2e::Sealer content(s.keys.content, s.params, 1, contentPrefix);
    s.content = content.Add(plaintext);  // in two steps: the operands of + run in any order
    s.content += content.Finish();
    // The size is that of the plaintext, not of the sealed bytes. The extra pair of braces after
    // "files" makes it an array holding one object. The content prefix travels in here, so a
    // receiver must open the manifest before the content.
    const std::string manifest = Json{{"version", 1},
                                      {"kind", "file"},
                                      {"files",
                                       {{{"path", kName},
                                         {"size", plaintext.size()},
                                         {"type", ""},
                                         {"prefix", hex(contentPrefix)}}}}}
                                     .dump();
    e2e::Sealer sealer(s.keys.metadata, s.params, 0, manifestPrefix);
    std::string sealedManifest = sealer.Add(manifest);
    sealedManifest += sealer.Finish();
    // The manifest's own prefix cannot be inside what it seals, so it goes in the clear in front
    // of the sealed bytes, and both are encoded as one base64 text.
    s.e2e = {{"header", hex(s.params.Header())},
             {"verifier", s.keys.Verifier()},
             {"manifest",
              base64(std::string(manifestPrefix.begin(), manifestPrefix.end()) + sealedManifest)}};
    return s;
}

// Opens stored bytes as a receiver would, rebuilding the content prefix from salt[0]. A failure
// comes back as text instead of plaintext, so the caller's comparison fails and its message shows
// the reason.
std::string openContent(const Sealed& s, std::string_view stored) {
    e2e::Opener opener(s.keys.content, s.params, 1, {9, 8, 7, 6, 5, 4, 3, s.params.salt[0]});
    auto body = opener.Add(stored);
    if (!body) {
        return "(failed: " + body.error().message + ")";
    }
    // Finish can fail even when Add succeeded, and it may still hand out plaintext, so the result
    // is the two pieces joined.
    auto last = opener.Finish();
    return last ? *body + *last : "(failed at the end: " + last.error().message + ")";
}

class ShareE2eApiTest : public ::testing::Test {
protected:
    const support::TestClient& Client() const { return client_; }
    app::App& App() { return server_.App(); }

    // The name is a label for the limiter rather than a real address. A wrong guess locks its
    // sender, so tests use a new name wherever an earlier failure must not affect the next
    // request.
    static Fields From(const std::string& ip, Fields extra = {}) {
        extra.push_back(support::TestServer::FromHeader(ip));
        return extra;
    }

    // Returns the raw reply so that refusals can be checked as well. The value is fixed at 1: one
    // day by default, or a single pickup with the style "count". Extra form fields go after the
    // standard ones.
    support::Reply ShareOne(const Sealed& s, const std::string& style = "day", Fields extra = {}) {
        Fields fields = {{"expire_style", style}, {"expire_value", "1"}, {"e2e", s.e2e.dump()}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        return Client().PostMultipart("/share/file/", fields, {{"file", kName, s.content}},
                                      From("sender"));
    }
    // Sent in chunks of `chunk` bytes, as a client sends a large file.
    support::Reply ShareChunked(const Sealed& s, size_t chunk, const std::string& name,
                                const Json& e2e) {
        // Size and hash describe the sealed bytes, since those are what the server receives and
        // can check.
        auto opened = Client().PostJson("/chunk/upload/init/",
                                        {{"file_name", name},
                                         {"chunk_size", chunk},
                                         {"file_size", s.content.size()},
                                         {"file_hash", utils::SHA256(s.content)}},
                                        From("sender"));
        EXPECT_EQ(opened.status, 200) << opened.body;
        const std::string id = opened.json["detail"]["upload_id"];
        // The last chunk is cut short by substr. With 2500 stored bytes and a chunk of 1024, the
        // loop sends indexes 0, 1 and 2 with 1024, 1024 and 452 bytes.
        for (size_t at = 0, i = 0; at < s.content.size(); at += chunk, ++i) {
            auto put = Client().PostMultipart(fmt::format("/chunk/upload/chunk/{}/{}", id, i), {},
                                              {{"chunk", "blob", s.content.substr(at, chunk)}},
                                              From("sender"));
            EXPECT_EQ(put.status, 200) << put.body;
        }
        // The public part goes along only now, after the chunks were accepted, so a malformed one
        // is refused at this step and the reply returned is that of the completion.
        return Client().PostJson("/chunk/upload/complete/" + id,
                                 {{"expire_value", 1}, {"expire_style", "day"}, {"e2e", e2e}},
                                 From("sender"));
    }
    std::string CodeOf(const support::Reply& made) {
        EXPECT_EQ(made.status, 200) << made.body;
        return made.json["detail"].value("code", "");
    }

    support::Reply Select(const std::string& code, const std::string& ip,
                          const std::optional<std::string>& proof = std::nullopt) {
        Json body{{"code", code}};
        // Without a proof the member is left out altogether, which the server answers with 401 and
        // the parameters. A proof that is present but wrong gets 403 instead.
        if (proof) {
            body["proof"] = *proof;
        }
        return Client().PostJson("/share/select/", body, From(ip));
    }
    // The code must belong to an existing share, since the lookup is dereferenced unchecked. The
    // result is a copy, so tests call this again after a request to see changed counters.
    models::FileCodes Record(const std::string& code) {
        return *App().Records().Shares().FindByCode(code);
    }
    int64_t Count() { return App().Records().Shares().Totals().count; }

    // Order matters: the server needs the folder's path and the client needs the server's port.
    // Destruction runs in reverse, so the folder outlives the server that uses it.
    support::TempDir root_;
    support::TestServer server_{root_.Path()};
    support::TestClient client_{server_.Port()};
};

TEST_F(ShareE2eApiTest, AReceiverGetsTheParametersThenTheCiphertextOnceTheProofIsRight) {
    // 204,817 bytes are three full records of 65,536 and a fourth of 8,209, so the round trip
    // covers record boundaries and a partial last record.
    const std::string plaintext(200 * 1024 + 17, 'q');
    const Sealed s = seal(plaintext, 1);
    struct Way {
        const char* name;
        std::function<support::Reply()> make;
    };
    // The upload runs when make is called inside the loop, so its failures carry the trace. The
    // chunked session is named "encrypted" because a real name is refused there, while the single
    // request sends kName and must still be recorded as "encrypted".
    const std::vector<Way> ways = {
        {"one request", [&] { return ShareOne(s); }},
        {"chunks", [&] { return ShareChunked(s, 5 * 65552, "encrypted", s.e2e); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string code = CodeOf(way.make());
        const models::FileCodes record = Record(code);
        EXPECT_EQ(record.prefix + record.suffix, "encrypted");
        EXPECT_EQ(record.size, static_cast<int64_t>(s.content.size()));

        // Without a proof: the public parameters, nothing counted.
        const auto asked = Select(code, std::string(way.name) + " asker");
        EXPECT_EQ(asked.status, 401);
        // The whole reply is compared, so an added member would fail too. In particular, the
        // manifest must not be handed out before the proof.
        EXPECT_EQ(asked.json, (Json{{"code", 401},
                                    {"detail",
                                     {{"e2e",
                                       {{"header", s.e2e["header"]},
                                        {"mem_kib", 8192},
                                        {"ops", 1},
                                        {"record_size", 65536},
                                        {"salt", hex(s.params.salt)},
                                        {"version", 1}}}}},
                                    {"message", "需要端到端加密口令"}}));
        EXPECT_EQ(Record(code).used_count, 0);

        // With it: the usual selection, plus what the receiver needs to open it.
        const auto right = Select(code, std::string(way.name) + " receiver", s.Proof());
        ASSERT_EQ(right.status, 200) << right.body;
        const Json& detail = right.json["detail"];
        EXPECT_EQ(detail["e2e"],
                  (Json{{"header", s.e2e["header"]}, {"manifest", s.e2e["manifest"]}}));
        EXPECT_EQ(detail["name"], "encrypted");
        EXPECT_EQ(Record(code).used_count, 1);
        const auto download = Client().Get(detail["text"].get<std::string>());
        ASSERT_EQ(download.status, 200);
        EXPECT_EQ(download.body, s.content);
        const std::string opened = openContent(s, download.body);
        // Compared inside EXPECT_TRUE so that a mismatch prints 80 characters, not two strings of
        // 200 KB. That is enough to show openContent's failure text.
        EXPECT_TRUE(opened == plaintext) << opened.substr(0, 80);

        // GET takes the proof from X-Share-Proof, and serves the ciphertext itself.
        const std::string target = "/share/select/?code=" + code;
        EXPECT_EQ(Client().Get(target, From(std::string(way.name) + " get")).status, 401);
        // The same sender that just got 401 succeeds at once, so asking without a proof does not
        // lock it as a wrong guess would.
        const auto got = Client().Get(
            target, From(std::string(way.name) + " get", {{"X-Share-Proof", s.Proof()}}));
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, s.content);
    }
}

TEST_F(ShareE2eApiTest, WrongWordsCountLikeWrongPasswordsUpToTheSharesLock) {
    const Sealed s = seal("the plan", 2);
    const std::string code = CodeOf(ShareOne(s));
    // The same words with another share's salt make another key: a proof opens one share only.
    const Sealed other = seal("the plan", 3);
    // The first two are well-formed proofs with the wrong value. The others are malformed: not
    // hex, one digit short and one byte too long. All must get the same answer and count the same.
    const std::vector<std::string> wrong = {other.Proof(), std::string(64, '0'), "not hex",
                                            s.Proof().substr(1), s.Proof() + "00"};
    // Ten guesses go through the five proofs twice. Each comes from a new sender, otherwise the
    // sender's own lock would answer 423 before the share's count reached ten.
    for (int i = 0; i < 10; ++i) {
        const auto r = Select(code, fmt::format("guesser-{}", i), wrong[i % wrong.size()]);
        EXPECT_EQ(r.status, 403) << r.body;
        EXPECT_EQ(r.json["message"], kE2eWrong);
    }
    EXPECT_EQ(Record(code).password_failures, 10);
    EXPECT_EQ(Record(code).used_count, 0);
    // The share is now locked for everyone, the right words included.
    const auto locked = Select(code, "receiver", s.Proof());
    EXPECT_EQ(locked.status, 423);
    EXPECT_FALSE(locked.Header("Retry-After").empty());
}

TEST_F(ShareE2eApiTest, AProofIsNoUseOnceTheShareIsUsedUp) {
    const Sealed s = seal("once", 4);
    const std::string code = CodeOf(ShareOne(s, "count"));
    EXPECT_EQ(Select(code, "receiver", s.Proof()).status, 200);
    // The answer is 404, not 401 or 403: a share with no pickups left looks like one that does not
    // exist, even to a correct proof.
    EXPECT_EQ(Select(code, "replayer", s.Proof()).status, 404);
}

TEST_F(ShareE2eApiTest, MalformedPublicPartsAreRefusedAndMakeNoShare) {
    const Sealed s = seal("x", 5);
    // Copies the valid public part and replaces one member, so a refusal can be traced to that
    // member.
    const auto with = [&](const char* member, const Json& value) {
        Json e2e = s.e2e;
        e2e[member] = value;
        return e2e;
    };
    // 2 * 1024 * 1024 KiB is 2 GiB. Header() still writes it in the usual form, so the value alone
    // is what gets refused.
    e2e::Parameters costly = s.params;
    costly.memKiB = 2 * 1024 * 1024;
    e2e::Parameters free = s.params;
    free.ops = 0;
    std::string version2 = s.params.Header();
    // The byte at index 4 of the header holds the format version.
    version2[4] = 2;
    // Each case spoils one thing. The 40 asterisks have a valid base64 length but wrong
    // characters, while the long manifest has valid characters and a length divisible by four,
    // 524,292, and is wrong only in its size.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"not an object", "header"},
        {"no header", Json{{"verifier", s.e2e["verifier"]}, {"manifest", s.e2e["manifest"]}}},
        {"header not hex", with("header", std::string(66, 'z'))},
        {"header of version 2", with("header", hex(version2))},
        {"memory past the bound", with("header", hex(costly.Header()))},
        {"no passes", with("header", hex(free.Header()))},
        {"verifier too short", with("verifier", std::string(63, 'a'))},
        {"verifier in capitals", with("verifier", std::string(64, 'A'))},
        {"manifest not base64", with("manifest", std::string(40, '*'))},
        {"manifest too long", with("manifest", std::string(512 * 1024 + 4, 'A'))},
    };
    const int64_t before = Count();
    for (const auto& [name, e2e] : cases) {
        SCOPED_TRACE(name);
        auto r = Client().PostMultipart(
            "/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}, {"e2e", e2e.dump()}},
            {{"file", "encrypted", s.content}}, From("sender"));
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.json["message"], "参数错误");
        // Opening the session and sending the chunk still succeed inside ShareChunked; the 400
        // comes from the completion.
        EXPECT_EQ(ShareChunked(s, 1024, "encrypted", e2e).status, 400);
    }
    // A password beside the words, several files, a session that told the server a name, or a
    // bundle of sessions: each would mix in what an end-to-end share never has.
    EXPECT_EQ(ShareOne(s, "day", {{"password", "tulip-42"}}).status, 400);
    EXPECT_EQ(
        Client()
            .PostMultipart("/share/file/",
                           {{"expire_style", "day"}, {"expire_value", "1"}, {"e2e", s.e2e.dump()}},
                           {{"file", "a", s.content}, {"file", "b", s.content}}, From("sender"))
            .status,
        400);
    EXPECT_EQ(ShareChunked(s, 1024, kName, s.e2e).status, 400);
    EXPECT_EQ(Client()
                  .PostJson("/share/bundle/",
                            {{"expire_value", 1},
                             {"expire_style", "day"},
                             {"files", Json::array()},
                             {"e2e", s.e2e}},
                            From("sender"))
                  .status,
              400);
    EXPECT_EQ(Count(), before);
}

TEST_F(ShareE2eApiTest, CiphertextOverTheLimitIsRefusedLikeAnyUpload) {
    server_.UpdateSettings({{"uploadSize", 100000}});
    const Sealed s = seal(std::string(100000, 'x'), 8);  // its records' tags take it past the limit
    const auto r = ShareOne(s);
    EXPECT_EQ(r.status, 403) << r.body;
    // The limit is applied to the stored bytes: the plaintext alone is exactly 100,000. The
    // message shows it in units of 1,048,576 bytes, and 100000 / 1048576 = 0.095 is rounded to
    // 0.10.
    EXPECT_EQ(r.json["message"], "大小超过限制,最大为0.10 MB");
    EXPECT_EQ(Count(), 0);
}

TEST_F(ShareE2eApiTest, TheWordsStandInForAPasswordAndNoPasswordCanReplaceThem) {
    server_.UpdateSettings({{"require_password", true}});
    const Sealed s = seal("x", 6);
    // No password is sent although the setting now demands one; the upload succeeds because the
    // end-to-end part satisfies it.
    const std::string code = CodeOf(ShareOne(s));
    const models::FileCodes record = Record(code);

    const std::string token = App().AdminTokens().CreateToken({{"is_admin", true}}, 60);
    const Fields admin = From("admin", {{"Authorization", "Bearer " + token}});
    const auto list = Client().Get("/admin/file/list?page=1&size=10", admin);
    ASSERT_EQ(list.status, 200) << list.body;
    // Index 0 is enough because this share is the only one so far.
    EXPECT_EQ(list.json["detail"]["data"][0]["e2e"], true);
    EXPECT_EQ(list.json["detail"]["data"][0]["password"], true);

    // Code and prefix are sent back unchanged, so the password is the only change asked for. From
    // puts the sender's header last, which makes admin[0] the authorization and admin[1] the
    // sender.
    const auto setPassword = [&](const models::FileCodes& share, const char* password) {
        return Client()
            .Send("PATCH", "/admin/file/update",
                  Json{{"id", share.id},
                       {"code", share.code},
                       {"prefix", share.prefix},
                       {"password", password}}
                      .dump(),
                  {admin[0], admin[1], {"Content-Type", "application/json"}})
            .status;
    };
    // The empty text tries to remove the protection, the other to replace it.
    for (const char* password : {"", "tulip-42"}) {
        EXPECT_EQ(setPassword(record, password), 400);
    }
    EXPECT_EQ(Record(code).password_hash, record.password_hash);
    // The same change on a share sent in the clear goes through.
    auto plain = Client().PostForm(
        "/share/text/",
        {{"text", "x"}, {"expire_style", "day"}, {"expire_value", "1"}, {"password", "tulip-41"}},
        From("sender"));
    // Shows that the request itself is well formed, so the 400 above is due to the share being
    // end-to-end. The plain share was created with a password because the setting still requires
    // one.
    EXPECT_EQ(setPassword(Record(CodeOf(plain)), "tulip-42"), 200);
    EXPECT_EQ(Select(code, "receiver", s.Proof()).status, 200);
}

using support::Env;
using support::S3FromEnv;

// The same share kept on the local disk and in an S3-compatible store (when S3_ENDPOINT names
// one).
class ShareE2eStoreTest : public ShareE2eApiTest,
                          public ::testing::WithParamInterface<std::string> {
protected:
    // The server is already running here, so the S3 settings are applied to it live, before the
    // test body uploads anything. A skip in SetUp keeps the body from running.
    void SetUp() override {
        if (GetParam() == "s3") {
            if (Env("S3_ENDPOINT").empty()) {
                GTEST_SKIP() << "no S3 store given (S3_ENDPOINT); scripts/rgw.sh up starts one";
            }
            server_.UpdateSettings(support::S3Settings());
        } else if (support::TestServer::Clustered()) {
            GTEST_SKIP() << "behind the proxy the content is in S3";
        }
    }
};

// The values serve twice: as the test name's suffix, which must be letters, digits or underscores,
// and as the store name the test expects in the record.
INSTANTIATE_TEST_SUITE_P(Stores, ShareE2eStoreTest, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

TEST_P(ShareE2eStoreTest, NothingTheServiceKeepsHoldsThePlaintextTheNameOrTheWords) {
    const std::string plaintext = "the combination is 31-07-88, left twice";
    const Sealed s = seal(plaintext, 7);
    const std::string code = CodeOf(ShareChunked(s, 1024, "encrypted", s.e2e));
    // The pickup comes before the scan, so anything the service writes while checking a proof is
    // searched as well.
    ASSERT_EQ(Select(code, "receiver", s.Proof()).status, 200);
    const models::FileCodes record = Record(code);
    // Makes sure the upload reached the store under test; otherwise the S3 run could pass without
    // having looked at S3.
    ASSERT_EQ(record.file_store, GetParam());

    // Every byte the service keeps in its data folder: the database with its journal, the stored
    // file, any session left; and the share's record as the records give it, wherever they are
    // kept. (The themes beside it are the front-end the binary carries, word list included.)
    std::string kept;
    for (const auto& entry : fs::recursive_directory_iterator(App().Paths().data)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            kept.append(std::istreambuf_iterator<char>(in), {});
        }
    }
    // The last two fields are added by name, so the scan covers them whether or not ToJson
    // includes them.
    kept += models::ToJson(record).dump() + record.e2e + record.password_hash;
    if (GetParam() == "s3") {
        // The S3 content is not in the data folder, so it is read with a separate client. The
        // callbacks return true to keep the transfer going, and the comparison after it confirms
        // that the whole object arrived.
        storage::S3Client s3(S3FromEnv);
        std::string object;
        ASSERT_FALSE(s3.GetObject(
            record.FullFilePath(), 0, -1, [](const storage::S3ReadHead&) { return true; },
            [&](const char* data, size_t n) {
                object.append(data, n);
                return true;
            }));
        EXPECT_EQ(object, s.content);
        kept += object;
    }
    ASSERT_NE(kept.find(s.content), std::string::npos);  // the scan sees what was stored
    // Single words are searched beside the full texts, so a fragment kept on its own is found too.
    for (const std::string secret : {plaintext, std::string(kName), std::string(kWords),
                                     std::string("orbit"), std::string("combination")}) {
        EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
