/*
 * Exercises sealing and opening of file bundles, manifests, size formulas and base64 text, with
 * ciphertext written to and read from real files. The fixture derives keys for each test; bundle()
 * then writes source files and lists them in both a manifest and sources_, seal() encrypts those
 * sources into a file, and open() decrypts that file into one string per stream. bundle() has to
 * run before seal(), because the manifest and sources_ must agree entry by entry. The refusal
 * tests start from a good value, change it, and expect an error instead of a result.
 */
#include "e2e/share.hpp"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "utils/sha256.hpp"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// Low cost settings, 1 pass and 8 MiB, because SetUp derives the keys anew for each fixture test.
// The salt is fixed, so all fixtures start from equal parameters.
Parameters quickParameters() {
    Parameters p;
    p.ops = 1;
    p.memKiB = 8192;
    p.salt.fill(7);
    return p;
}

// Repeatable content that can be rebuilt for comparison instead of being kept. With seed 0 it runs
// 0, 131, 6 (262 - 256), and so on. As 131 is odd, the pattern repeats after exactly 256 bytes,
// and different seeds below 256 give different content at each position.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed) & 0xff);
    }
    return s;
}

// A file that cannot be opened reads as an empty string, not as an error, so a caller should also
// check the length or content it expects.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class E2eShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto keys = DeriveKeys("apple river stone cloud", params_);
        // A fatal failure here makes gtest skip the test body, so no test runs with underived
        // keys.
        ASSERT_TRUE(keys) << keys.error().message;
        keys_ = *keys;
    }

    // A bundle of files of these sizes: the manifest, and each file's bytes on disk.
    Manifest bundle(const std::vector<size_t>& sizes) {
        Manifest m{.kind = "bundle", .name = "kit"};
        for (size_t i = 0; i < sizes.size(); ++i) {
            const fs::path path = dir_.Path() / ("f" + std::to_string(i));
            // The stream is a temporary: it is flushed and closed at the end of this statement, so
            // the bytes are on disk before seal() reads them.
            std::ofstream(path, std::ios::binary) << bytes(sizes[i], static_cast<int>(i));
            // The last prefix byte is the file's index, which keeps the prefixes within one bundle
            // distinct for up to 256 files.
            m.files.push_back({.path = "kit/f" + std::to_string(i),
                               .size = static_cast<int64_t>(sizes[i]),
                               .type = "",
                               .prefix = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(i)}});
            // Appended in the same order as m.files. The list is never cleared, so a second
            // bundle() in one test would leave more sources than its manifest names.
            sources_.push_back({.path = path});
        }
        return m;
    }

    SealedContent seal(const Manifest& m, const fs::path& out) {
        // O_TRUNC matters when a path is reused: leftover bytes of a longer file would otherwise
        // trail the new ciphertext.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto sealed = SealContent(keys_, params_, m, sources_, fd);
        ::close(fd);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. After a
        // failure the caller goes on with an empty SealedContent.
        EXPECT_TRUE(sealed) << sealed.error().message;
        return sealed ? *sealed : SealedContent{};
    }

    // Opens the ciphertext at `in`; what each stream gave, or the error.
    utils::Result<std::vector<std::string>> open(const Manifest& m, const fs::path& in) {
        std::vector<std::string> plain;
        const int fd = ::open(in.c_str(), O_RDONLY);
        auto err =
            OpenContent(keys_, params_, m, fd,
                        [&](size_t index, std::string_view piece) -> std::optional<utils::Error> {
                            // Grows to the highest index seen, so a stream skipped on the way
                            // stays an empty string. Streams at the end that get no call at all
                            // would be absent, which a caller notices from the size of the result.
                            if (index >= plain.size()) {
                                plain.resize(index + 1);
                            }
                            plain[index] += piece;
                            return std::nullopt;
                        });
        ::close(fd);
        // On failure the pieces gathered so far are dropped; a caller gets either all the
        // plaintext or the error.
        if (err) {
            return *err;
        }
        return plain;
    }

    // gtest builds a new fixture object for each test, so files and sources_ do not carry over
    // from one test to the next.
    support::TempDir dir_;
    Parameters params_ = quickParameters();
    Keys keys_;
    std::vector<Source> sources_;
};

// Each record holds up to 65536 plain bytes and adds a 16-byte tag, and the last record is always
// a short one, if need be empty. That makes plain / 65536 + 1 records: 65535 bytes take one, 65536
// take two, and 256 MiB take 4096 whole records plus an empty one, hence 4097 tags.
TEST(E2eSealedSizeTest, OneTagARecordAndALastRecordThatMayBeEmpty) {
    const struct {
        int64_t plain;
        int64_t sealed;
    } cases[] = {
        {0, 16},
        {1, 17},
        {65535, 65551},
        {65536, 65536 + 32},  // a whole record, then an empty last one
        {65537, 65537 + 32},
        {80 * 65536, 80 * 65552 + 16},  // a chunk of 80 whole records, then the empty last
        {int64_t{256} << 20, (int64_t{256} << 20) + 16 * 4097},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(SealedSize(c.plain), c.sealed);
    }
    // 80 sealed records of 65552 bytes.
    EXPECT_EQ(kChunkBytes, 5244160);
}

TEST_F(E2eShareTest, ABundleSealedFromDiskOpensIntoItsFilesAndItsSizeIsTheFormulas) {
    // Sizes around the record boundary: by the formula above they take 1, 1, 2, 4 and 17 records.
    const std::vector<size_t> sizes{0, 1, kRecordSize, 3 * kRecordSize + 17, (1 << 20) + 5};
    const Manifest m = bundle(sizes);
    const fs::path cipher = dir_.Path() / "cipher";
    const SealedContent sealed = seal(m, cipher);
    const std::string stored = readFile(cipher);
    EXPECT_EQ(sealed.size, ContentSize(m));
    EXPECT_EQ(static_cast<int64_t>(stored.size()), sealed.size);
    EXPECT_EQ(sealed.sha256, utils::SHA256(stored));
    // Sealing again with the same keys and prefixes gives the same bytes: what resuming relies on.
    EXPECT_EQ(seal(m, dir_.Path() / "again").sha256, sealed.sha256);

    auto opened = open(m, cipher);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(opened->size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the index and not a megabyte of
        // binary data.
        EXPECT_TRUE((*opened)[i] == bytes(sizes[i], static_cast<int>(i))) << i;
    }
}

TEST_F(E2eShareTest, ChangedCutSwappedOrExtendedCiphertextIsRefused) {
    // On disk: two whole records of file 0, its last record of 9 + 16 bytes, then the single
    // record of file 1, 100 + 16 bytes.
    const Manifest m = bundle({2 * kRecordSize + 9, 100});
    const fs::path cipher = dir_.Path() / "cipher";
    seal(m, cipher);
    const std::string good = readFile(cipher);
    const size_t record = kRecordSize + kTagSize;
    std::string swapped = good;
    // Exchanges the first two records of file 0. Their plaintext is identical, as bytes() repeats
    // every 256 bytes, so comparing plaintext could not reveal the swap; opening itself has to
    // fail.
    std::swap_ranges(swapped.begin(), swapped.begin() + record, swapped.begin() + record);
    std::string flipped = good;
    flipped[record + 5] ^= 1;
    // Cutting 116 bytes removes file 1's stream exactly at a record boundary, so what is left
    // consists of intact records and the loss must be noticed from the manifest.
    const std::map<std::string, std::string> cases{
        {"a flipped byte", flipped},
        {"the last record dropped", good.substr(0, good.size() - 116)},
        {"one byte missing", good.substr(0, good.size() - 1)},
        {"two records swapped", swapped},
        {"a byte added", good + "x"},
        {"empty", ""},
    };
    for (const auto& [name, tampered] : cases) {
        SCOPED_TRACE(name);
        const fs::path path = dir_.Path() / "tampered";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << tampered;
        EXPECT_FALSE(open(m, path));
    }
    // The files' streams are bound to their places: the manifest listing them the other way
    // round (with their sizes) opens nothing.
    Manifest reordered = m;
    // The total size is unchanged by this swap, so a check of the overall length cannot be what
    // refuses it.
    std::swap(reordered.files[0], reordered.files[1]);
    EXPECT_FALSE(open(reordered, cipher));
}

TEST_F(E2eShareTest, TheManifestRoundTripsSealedAndOnlyUnderItsKey) {
    // A text has neither name nor path, and the expected JSON below shows that both members are
    // left out when empty while an empty type is written.
    const Manifest text{.kind = "text", .files = {{.size = 5, .prefix = {9, 9, 9, 9, 9, 9, 9, 9}}}};
    const Manifest b = bundle({3, 4});
    for (const Manifest& m : {text, b}) {
        SCOPED_TRACE(m.kind);
        const std::string sealed = SealManifest(keys_, params_, m, {1, 1, 1, 1, 2, 2, 2, 2});
        auto opened = OpenManifest(keys_, params_, sealed);
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_EQ(opened->ToJson(), m.ToJson());
        EXPECT_EQ(opened->files.size(), m.files.size());
        EXPECT_EQ(opened->files.back().prefix, m.files.back().prefix);
    }
    EXPECT_EQ(
        text.ToJson().dump(),
        R"({"files":[{"prefix":"0909090909090909","size":5,"type":""}],"kind":"text","version":1})");

    const std::string sealed = SealManifest(keys_, params_, b, {1, 1, 1, 1, 2, 2, 2, 2});
    Parameters other = params_;
    other.ops = 2;  // another header: every record is bound to the one it was sealed with
    EXPECT_FALSE(OpenManifest(keys_, other, sealed));
    Keys swapped = keys_;
    // The manifest is sealed under the metadata key, so putting the content key in its place must
    // fail.
    swapped.metadata = keys_.content;
    EXPECT_FALSE(OpenManifest(swapped, params_, sealed));
    // Changed after decoding and encoded again, so the base64 stays valid and the refusal has to
    // come from the seal.
    std::string changed = *Base64Decode(sealed);
    changed[12] ^= 1;
    EXPECT_FALSE(OpenManifest(keys_, params_, Base64Encode(changed)));
    // Four base64 characters are three whole bytes, so the shortened text still decodes and the
    // missing start is what gets refused.
    EXPECT_FALSE(OpenManifest(keys_, params_, sealed.substr(4)));
}

TEST(E2eManifestTest, BadManifestsAreRefused) {
    const utils::Json good = utils::Json::parse(
        R"({"version":1,"kind":"file","files":[{"path":"a.txt","size":3,"type":"text/plain","prefix":"0001020304050607"}]})");
    ASSERT_TRUE(Manifest::FromJson(good));
    // A receiver ignores members it does not know.
    utils::Json extra = good;
    extra["comment"] = "later";
    extra["files"][0]["mtime"] = 1;
    EXPECT_TRUE(Manifest::FromJson(extra));

    // Works on a fresh copy of the accepted manifest, so each case built with it differs from a
    // good one by a single change.
    const auto with = [&](const std::function<void(utils::Json&)>& change) {
        utils::Json j = good;
        change(j);
        return j;
    };
    const std::map<std::string, utils::Json> cases{
        {"not an object", utils::Json::array()},
        {"version 2", with([](utils::Json& j) { j["version"] = 2; })},
        {"no version", with([](utils::Json& j) { j.erase("version"); })},
        {"unknown kind", with([](utils::Json& j) { j["kind"] = "folder"; })},
        {"no files", with([](utils::Json& j) { j["files"] = utils::Json::array(); })},
        {"a file of two streams",
         with([](utils::Json& j) { j["files"].push_back(j["files"][0]); })},
        {"negative size", with([](utils::Json& j) { j["files"][0]["size"] = -1; })},
        {"size as text", with([](utils::Json& j) { j["files"][0]["size"] = "3"; })},
        {"short prefix", with([](utils::Json& j) { j["files"][0]["prefix"] = "00010203"; })},
        {"prefix not hex",
         with([](utils::Json& j) { j["files"][0]["prefix"] = "000102030405060g"; })},
        {"no path for a file", with([](utils::Json& j) { j["files"][0].erase("path"); })},
        {"type not text", with([](utils::Json& j) { j["files"][0]["type"] = 5; })},
        {"name not text", with([](utils::Json& j) { j["name"] = 5; })},
    };
    for (const auto& [name, json] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Manifest::FromJson(json));
    }
}

TEST(E2eBase64Test, StandardBase64WithPaddingOnly) {
    // Lengths 0 to 3 cover no padding, two signs, one sign and none again. The last string
    // contains a zero byte, hence its explicit length.
    for (const std::string& s : {std::string(), std::string("f"), std::string("fo"),
                                 std::string("foo"), std::string("\xff\xfe\x00\x01", 4)}) {
        SCOPED_TRACE(s.size());
        EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    }
    // The bits 111110 111111 1111(00) are 62, 63 and 60, which reach the two characters where the
    // standard and URL alphabets differ.
    EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
    // In order: padding missing, padding too long, data after padding, unused low bits not zero (h
    // is 100001, where g is 100000), a URL-alphabet character, a lone character with just 6 bits,
    // and a space.
    for (const char* bad : {"Zm9", "Zm9v=", "Zg=a", "Zh==", "Zm-v", "Z===", "Zm9v Zg=="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Base64Decode(bad));
    }
}

}  // namespace
