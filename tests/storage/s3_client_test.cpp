#include "storage/s3_client.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/s3_env.hpp"

namespace {

using namespace storage;

TEST(S3Protocol, KeysAndQueryValuesArePercentEncodedOnceWithUpperCaseHex) {
    const struct {
        std::string raw;
        std::string key;
        std::string query;
    } cases[] = {
        {"share/data/2025/03/07/id/a.txt", "share/data/2025/03/07/id/a.txt",
         "share%2Fdata%2F2025%2F03%2F07%2Fid%2Fa.txt"},
        {"报告 final+1.pdf", "%E6%8A%A5%E5%91%8A%20final%2B1.pdf",
         "%E6%8A%A5%E5%91%8A%20final%2B1.pdf"},
        {"a~b-c_d.e", "a~b-c_d.e", "a~b-c_d.e"},
        {"100%&?=#", "100%25%26%3F%3D%23", "100%25%26%3F%3D%23"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s3::EncodeKey(c.raw), c.key) << c.raw;
        EXPECT_EQ(s3::EncodeQueryValue(c.raw), c.query) << c.raw;
    }
    // A name cut inside a character: stores refuse keys that are not UTF-8, so the stray bytes are
    // spelled out in the key itself.
    EXPECT_EQ(s3::EncodeKey("id/\xE6\x8A\xA5\xE6\x8A.txt"), "id/%E6%8A%A5%25E6%258A.txt");
}

TEST(S3Protocol, AddressesArePathStyleForAnEndpointAndTheBucketsHostOnAws) {
    S3Config config{.endpoint = "http://127.0.0.1:27780/", .region = "auto", .bucket = "files"};
    EXPECT_EQ(S3Client::ObjectUrl(config, "share/data/x y.bin"),
              "http://127.0.0.1:27780/files/share/data/x%20y.bin");
    config.endpoint.clear();
    config.region = "eu-west-1";
    EXPECT_EQ(S3Client::ObjectUrl(config, "k"), "https://files.s3.eu-west-1.amazonaws.com/k");
    EXPECT_EQ(s3::SigningRegion("auto"), "us-east-1");
    EXPECT_EQ(s3::SigningRegion(""), "us-east-1");
    EXPECT_EQ(s3::SigningRegion("default"), "default");
}

TEST(S3Protocol, AnEndpointIsAnHttpAddressWithAHostAndPortOnly) {
    const struct {
        const char* endpoint;
        bool valid;
    } cases[] = {
        {"http://127.0.0.1:27780", true},
        {"https://s3.example.org", true},
        {"http://127.0.0.1:27780/", true},
        {"http://[::1]:7480", true},
        {"HTTPS://S3.Example.org:443", true},
        {"file:///etc/cron.d/x", false},
        {"file://localhost/tmp/x?", false},
        {"gopher://127.0.0.1:6379/_SET", false},
        {"dict://127.0.0.1:11211", false},
        {"ftp://files.example.org", false},
        {"http://user:secret@s3.example.org", false},
        {"http://@s3.example.org", false},
        {"http://s3.example.org/bucket", false},
        {"http://s3.example.org?x=1", false},
        {"http://s3.example.org#top", false},
        {"http://s3.example.org:0", false},
        {"http://s3.example.org:99999", false},
        {"http://s3.example.org:", false},
        {"http://", false},
        {"s3.example.org:9000", false},
        {"//s3.example.org", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3Client::EndpointIsValid(c.endpoint), c.valid) << c.endpoint;
    }
}

TEST(S3Protocol, AnswersAreReadByTagWithEntitiesDecoded) {
    const std::string listing =
        "<?xml version=\"1.0\"?><ListPartsResult><IsTruncated>true</IsTruncated>"
        "<NextPartNumberMarker>2</NextPartNumberMarker>"
        "<Part><PartNumber>1</PartNumber><ETag>&quot;aa&quot;</ETag><Size>5</Size></Part>"
        "<Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag><Size>6</Size></Part></"
        "ListPartsResult>";
    const auto parts = s3::XmlBlocks(listing, "Part");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(s3::XmlText(parts[0], "ETag"), "\"aa\"");
    EXPECT_EQ(s3::XmlText(parts[1], "Size"), "6");
    EXPECT_EQ(s3::XmlText(listing, "IsTruncated"), "true");
    EXPECT_EQ(s3::XmlText(listing, "UploadId"), std::nullopt);
    EXPECT_EQ(s3::XmlText("<Error><Code>NoSuchKey</Code>", "Code"), "NoSuchKey");
    EXPECT_EQ(s3::XmlText("<Code>unclosed", "Code"), std::nullopt);
}

TEST(S3Protocol, CompletionListsEveryPartWithItsEscapedETag) {
    EXPECT_EQ(
        s3::CompleteBody({{.number = 1, .etag = "\"a&b\""}, {.number = 2, .etag = "\"c\""}}),
        "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a&amp;b\"</ETag></Part>"
        "<Part><PartNumber>2</PartNumber><ETag>\"c\"</ETag></Part></CompleteMultipartUpload>");
}

TEST(S3Protocol, IncompleteSettingsFailEveryRequestWithoutTheNetwork) {
    S3Client client([] { return S3Config{.endpoint = "http://127.0.0.1:1", .bucket = "b"}; });
    auto err = client.PutObject("k", S3Payload::Memory("x"));
    ASSERT_TRUE(err);
    // A refused connection would be an error too; the wording shows that the settings stopped the
    // request.
    EXPECT_NE(err->message.find("settings incomplete"), std::string::npos) << err->message;
}

}  // namespace

namespace {

using support::Env;
using support::S3FromEnv;

TEST(S3ClientErrors, AStoreThatDoesNotAnswerIsUnavailable) {
    storage::S3Client client([] {
        return storage::S3Config{
            .endpoint = "http://127.0.0.1:1", .bucket = "b", .accessKey = "k", .secretKey = "s"};
    });
    auto size = client.HeadObject("a");
    ASSERT_FALSE(size);
    EXPECT_TRUE(size.error().Is(utils::ErrorKind::kUnavailable)) << size.error().message;
}

TEST(S3ClientErrors, WhatIsNotThereIsNotFoundAndNothingElseIs) {
    if (Env("S3_ENDPOINT").empty()) {
        GTEST_SKIP() << "no S3 store given (S3_ENDPOINT); scripts/rgw.sh up starts one";
    }
    storage::S3Client client(S3FromEnv);
    const std::string key = "tests/never-stored/" + std::to_string(::getpid());
    bool told = false;
    const auto onHead = [&told](const storage::S3ReadHead&) { return told = true; };
    const auto onData = [](const char*, size_t) { return true; };
    auto head = client.HeadObject(key);
    auto got = client.GetObject(key, 0, -1, onHead, onData);
    auto parts = client.ListParts(key, "no-such-upload");
    ASSERT_FALSE(head);
    ASSERT_TRUE(got);
    ASSERT_FALSE(parts);
    for (const auto& [what, err] :
         {std::pair{"head", head.error()}, {"get", *got}, {"list parts", parts.error()}}) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(err.Is(utils::ErrorKind::kNotFound)) << err.message;
    }
    EXPECT_FALSE(told);

    // A refused signature is no missing file, though the object is not there either.
    storage::S3Client refused([] {
        storage::S3Config config = S3FromEnv();
        config.secretKey += "x";
        return config;
    });
    auto size = refused.HeadObject(key);
    ASSERT_FALSE(size);
    EXPECT_FALSE(size.error().Is(utils::ErrorKind::kNotFound)) << size.error().message;
}

}  // namespace
