/*
 * Checks the text side of the S3 protocol against fixed strings: percent-encoding, object
 * addresses, reading XML answers and building the completion body. No test needs a store, and the
 * one client request has to fail on its settings before it connects.
 */
#include "storage/s3_client.hpp"

#include <gtest/gtest.h>

namespace {

using namespace storage;

TEST(S3Protocol, KeysAndQueryValuesArePercentEncodedOnceWithUpperCaseHex) {
    const struct {
        std::string raw;
        std::string key;
        std::string query;
    } cases[] = {
        {"share/data/2025/03/07/id/a.txt", "share/data/2025/03/07/id/a.txt", "share%2Fdata%2F2025%2F03%2F07%2Fid%2Fa.txt"},
        {"报告 final+1.pdf", "%E6%8A%A5%E5%91%8A%20final%2B1.pdf", "%E6%8A%A5%E5%91%8A%20final%2B1.pdf"},
        {"a~b-c_d.e", "a~b-c_d.e", "a~b-c_d.e"},
        {"100%&?=#", "100%25%26%3F%3D%23", "100%25%26%3F%3D%23"},
    };
    // The slash is what the two encoders treat differently in these rows: it stays in a key but
    // becomes %2F in a query value.
    for (const auto& c : cases) {
        EXPECT_EQ(s3::EncodeKey(c.raw), c.key) << c.raw;
        EXPECT_EQ(s3::EncodeQueryValue(c.raw), c.query) << c.raw;
    }
    // A name cut inside a character: stores refuse keys that are not UTF-8, so the stray bytes are spelled
    // out in the key itself.
    EXPECT_EQ(s3::EncodeKey("id/\xE6\x8A\xA5\xE6\x8A.txt"), "id/%E6%8A%A5%25E6%258A.txt");
}

TEST(S3Protocol, AddressesArePathStyleForAnEndpointAndTheBucketsHostOnAws) {
    S3Config config{.endpoint = "http://127.0.0.1:27780/", .region = "auto", .bucket = "files"};
    EXPECT_EQ(S3Client::ObjectUrl(config, "share/data/x y.bin"), "http://127.0.0.1:27780/files/share/data/x%20y.bin");
    config.endpoint.clear();
    config.region = "eu-west-1";
    EXPECT_EQ(S3Client::ObjectUrl(config, "k"), "https://files.s3.eu-west-1.amazonaws.com/k");
    EXPECT_EQ(s3::SigningRegion("auto"), "us-east-1");
    EXPECT_EQ(s3::SigningRegion(""), "us-east-1");
    EXPECT_EQ(s3::SigningRegion("default"), "default");
}

TEST(S3Protocol, AnswersAreReadByTagWithEntitiesDecoded) {
    const std::string listing =
        "<?xml version=\"1.0\"?><ListPartsResult><IsTruncated>true</IsTruncated>"
        "<NextPartNumberMarker>2</NextPartNumberMarker>"
        "<Part><PartNumber>1</PartNumber><ETag>&quot;aa&quot;</ETag><Size>5</Size></Part>"
        "<Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag><Size>6</Size></Part></ListPartsResult>";
    // The tag name has to match whole: PartNumber starts with Part too, yet only two blocks may
    // come back.
    const auto parts = s3::XmlBlocks(listing, "Part");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(s3::XmlText(parts[0], "ETag"), "\"aa\"");
    EXPECT_EQ(s3::XmlText(parts[1], "Size"), "6");
    EXPECT_EQ(s3::XmlText(listing, "IsTruncated"), "true");
    EXPECT_EQ(s3::XmlText(listing, "UploadId"), std::nullopt);
    // Error is never closed here, so the lookup must rely on the Code pair alone and not on a
    // well-formed document.
    EXPECT_EQ(s3::XmlText("<Error><Code>NoSuchKey</Code>", "Code"), "NoSuchKey");
    EXPECT_EQ(s3::XmlText("<Code>unclosed", "Code"), std::nullopt);
}

TEST(S3Protocol, CompletionListsEveryPartWithItsEscapedETag) {
    EXPECT_EQ(s3::CompleteBody({{.number = 1, .etag = "\"a&b\""}, {.number = 2, .etag = "\"c\""}}),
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
