#include "services/storage_service.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "services/service_fixture.hpp"

namespace {

using std::chrono::seconds;

class StorageServiceTest : public testing_support::ServiceFixture {};

TEST_F(StorageServiceTest, DownloadKeysBindShareCodePeriodAndPassword) {
    const auto storage = Storage();
    const utils::TimePoint t0{seconds(1'750'000'000 / 3600 * 3600)};  // the start of a period
    models::FileCodes share{.id = 7, .code = "12345", .uuid_file_name = "report.pdf"};
    const auto changed = [&](auto change) {
        models::FileCodes other = share;
        change(other);
        return other;
    };

    const std::string key = storage.GetSelectToken(share, t0);
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(storage.GetSelectToken(share, t0 + seconds(3599)), key);
    EXPECT_NE(storage.GetSelectToken(share, t0 + seconds(3600)), key);

    // A key stays good through the next period and no longer.
    struct Case {
        int64_t after;
        bool accepted;
    };
    for (const Case c :
         {Case{0, true}, {3599, true}, {3600, true}, {7199, true}, {7200, false}, {-1, false}}) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(storage.VerifySelectToken(key, share, t0 + seconds(c.after)), c.accepted);
    }
    EXPECT_FALSE(storage.VerifySelectToken("", share, t0));

    // Any other share is refused: another code, or the same code drawn again by a later share.
    const models::FileCodes others[] = {
        changed([](auto& s) { s.code = "12346"; }),
        changed([](auto& s) { s.id = 8; }),
        changed([](auto& s) { s.uuid_file_name = "other.pdf"; }),
        // Fields run together differently must not make the same key.
        changed([](auto& s) {
            s.id = 71;
            s.code = "2345";
        }),
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.code + " " + std::to_string(other.id) + " " + other.uuid_file_name);
        EXPECT_NE(storage.GetSelectToken(other, t0), key);
        EXPECT_FALSE(storage.VerifySelectToken(key, other, t0));
    }

    // Another server secret or another password makes other keys.
    const services::StorageService other(*settings_, paths_,
                                         config::ServerSecret(std::string(32, 't')), *stores_);
    EXPECT_NE(other.GetSelectToken(share, t0), key);
    Set("admin_token", "111111");
    EXPECT_NE(storage.GetSelectToken(share, t0), key);
    EXPECT_FALSE(storage.VerifySelectToken(key, share, t0));
}

TEST_F(StorageServiceTest, FileUrl) {
    models::FileCodes share;
    share.code = "12345";
    const std::string url = Storage().GetFileUrl(share);
    EXPECT_TRUE(std::regex_match(url, std::regex("/share/download\\?key=[0-9a-f]{64}&code=12345")))
        << url;
}

}  // namespace
