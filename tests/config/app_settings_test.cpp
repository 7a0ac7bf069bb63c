/*
 * Checks how settings are converted, stored and read back, using a database in a temporary
 * directory. load() builds a new settings object over the same database, so a second call in one
 * test stands for a restart: that object can know only the defaults and what the rows hold.
 * storedSettings() reads the raw row beside the object, which lets a test tell a value held in
 * memory from one that was saved. Tests that need an earlier state write the row first and call
 * load() afterwards. The initial password test uses files alone, without the fixture.
 */
#include "config/app_settings.hpp"

#include <cmath>
#include <limits>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "models/db.hpp"
#include "models/key_value.hpp"
#include "support/temp_dir.hpp"
#include "utils/password_hash.hpp"

namespace {

class AppSettingsTest : public ::testing::Test {
protected:
    // db_ is already constructed when this body runs, so the table exists before a test calls
    // load().
    AppSettingsTest() { db_.Migrate(models::KeyValue::Schema()); }
    std::unique_ptr<config::AppSettings> load() {
        auto s = std::make_unique<config::AppSettings>(db_, "123456");
        s->LoadConfig();
        return s;
    }
    std::string storedSettings() {
        auto row = db_.First<models::KeyValue>("`key` = ?", {std::string("settings")});
        return row ? row->value : std::string("<none>");
    }

    // Must stay above db_, whose path is built from it. Members are destroyed in reverse order, so
    // the database also goes before its directory.
    support::TempDir dir_;
    models::Db db_{dir_.Path() / "test.db"};
};

TEST_F(AppSettingsTest, FirstStartStoresDefaultsAndSecondStartReadsThemBackAsDoubles) {
    auto first = load();
    // Sorting by id fixes the positions used below: settings is row 0 and sys_start is row 1.
    auto rows = db_.Find<models::KeyValue>("", {}, "id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].key, "settings");
    const utils::Json stored = utils::ParseJson((*rows)[0].value);
    // Counts the keys in the stored object, so adding or removing a stored default means changing
    // this number.
    EXPECT_EQ(stored.size(), 58u);
    // The password reaches the records only as its hash.
    EXPECT_TRUE(utils::IsPasswordHash(stored["admin_token"].get<std::string>()));
    // Searches the whole row text, so the password would be found under any key, not just
    // admin_token.
    EXPECT_EQ((*rows)[0].value.find("123456"), std::string::npos);
    EXPECT_EQ((*rows)[1].key, "sys_start");
    // Kept for the end of the test, where the second start must leave sys_start at the same value.
    const std::string start = (*rows)[1].value;
    EXPECT_FALSE(start.empty());
    EXPECT_EQ(start.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(first->GetInt("uploadSize"), 10485760);
    EXPECT_EQ(first->GetString("opacity"), "0.9");
    EXPECT_EQ(first->GetString("admin_token"), stored["admin_token"]);
    EXPECT_TRUE(utils::VerifyPassword("123456", first->GetString("admin_token")));
    EXPECT_EQ(first->GetInt("token_generation"), 0);
    EXPECT_EQ(first->GetString("cors_origins"), "*");
    EXPECT_EQ(first->GetStringSlice("trusted_proxies"),
              (std::vector<std::string>{"127.0.0.0/8", "::1"}));
    EXPECT_EQ(first->GetString("client_ip_header"), "auto");
    EXPECT_EQ(first->GetInt("guess_budget"), 60);
    EXPECT_EQ(first->GetInt("login_budget"), 20);
    EXPECT_EQ(first->GetInt("connections_per_ip"), 256);
    EXPECT_EQ(first->GetInt("downloads_per_ip"), 32);

    // This load finds the stored row. The number comes back as a double, so GetInt still gives
    // 10485760 while the text form turns to exponent notation, 1.048576 times ten to the seventh.
    auto second = load();
    EXPECT_EQ(second->GetInt("uploadSize"), 10485760);
    EXPECT_EQ(second->GetString("uploadSize"), "1.048576e+07");  // now a floating-point override
    EXPECT_EQ(second->GetStringSlice("expireStyle"),
              (std::vector<std::string>{"day", "hour", "minute", "forever", "count"}));
    auto startRow = db_.First<models::KeyValue>("`key` = ?", {std::string("sys_start")});
    ASSERT_TRUE(startRow);
    EXPECT_EQ(startRow->value, start);
}

TEST_F(AppSettingsTest, ConvertsOverridesAsDocumented) {
    auto s = load();
    // The keys serve as slots for values of different JSON types. "port" is the exception: it is
    // not taken, as the checks at the end show.
    s->UpdateConfig({{"name", 25},
                     {"description", "25"},
                     {"keywords", "25 "},
                     {"page_explain", "2.5"},
                     {"notify_title", true},
                     {"notify_content", nullptr},
                     {"uploadSize", "99999999999999999999"},
                     {"uploadMinute", "-99999999999999999999"},
                     {"uploadCount", -7.9},
                     {"opacity", 0.000012},
                     {"background", 1234567.0},
                     {"s3_proxy", 123456.0},
                     {"port", 8080}});
    struct Case {
        std::string key;
        int64_t asInt;
        std::string asString;
    };
    // Text counts as an integer only if all of it is one: "25" gives 25, but "25 " and "2.5" give
    // 0. Integers too long for 64 bits stop at the nearest limit. Numbers lose their fraction
    // towards zero, so -7.9 gives -7. As text, 123456.0 stays plain while 1234567.0 gets an
    // exponent.
    const std::vector<Case> cases = {
        {"name", 25, "25"},
        {"description", 25, "25"},
        {"keywords", 0, "25 "},
        {"page_explain", 0, "2.5"},
        {"notify_title", 0, "true"},
        {"notify_content", 0, ""},
        {"uploadSize", std::numeric_limits<int64_t>::max(), "99999999999999999999"},
        {"uploadMinute", std::numeric_limits<int64_t>::min(), "-99999999999999999999"},
        {"uploadCount", -7, "-7.9"},
        {"opacity", 0, "1.2e-05"},
        {"background", 1234567, "1.234567e+06"},
        {"s3_proxy", 123456, "123456"},
        {"port", 0, ""},
        {"no_such_key", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(s->GetInt(c.key), c.asInt);
        EXPECT_EQ(s->GetString(c.key), c.asString);
    }
    // A number is not wrapped into a list of one; asking for a list gives an empty one.
    EXPECT_TRUE(s->GetStringSlice("name").empty());
    EXPECT_FALSE(s->GetAllConfig().contains("port"));
    // The row keeps the JSON number 25, not the text that GetString makes of it.
    EXPECT_EQ(utils::ParseJson(storedSettings())["name"], 25);
}

TEST_F(AppSettingsTest, NonFiniteValueStaysInMemoryButNotInTheStoredRow) {
    auto s = load();
    s->UpdateConfig({{"name", "kept"}});
    const std::string before = storedSettings();
    // JSON has no way to write NaN, so this update changes the value in memory and leaves the row
    // exactly as it was.
    s->UpdateConfig({{"opacity", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_EQ(s->GetString("opacity"), "NaN");
    EXPECT_EQ(storedSettings(), before);
    // The new object sees only the row, so the earlier name survives and opacity is back at its
    // default.
    auto restarted = load();
    EXPECT_EQ(restarted->GetString("name"), "kept");
    EXPECT_EQ(restarted->GetString("opacity"), "0.9");
}

// Databases from before loopback alone was the default hold the earlier list as an override; it
// gives way to the new default, and a list the administrator chose stays.
TEST_F(AppSettingsTest, TheEarlierTrustedProxiesDefaultGivesWayAndAChosenListStays) {
    const utils::Json earlier = {"127.0.0.0/8",    "::1",     "10.0.0.0/8", "172.16.0.0/12",
                                 "192.168.0.0/16", "fc00::/7"};
    // The earlier default is recognised by its entries, whatever their order and whether written
    // as a list or as one text. One entry more or fewer makes it a chosen list, which is kept
    // whole.
    const struct {
        const char* name;
        utils::Json stored;
        std::vector<std::string> after;
        bool chosen;  // kept in the stored row
    } cases[] = {
        {"the earlier default", earlier, {"127.0.0.0/8", "::1"}, false},
        {"the same in another order",
         {"fc00::/7", "::1", "192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "127.0.0.0/8"},
         {"127.0.0.0/8", "::1"},
         false},
        {"the same written as one text",
         "127.0.0.0/8, ::1, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7",
         {"127.0.0.0/8", "::1"},
         false},
        {"a chosen list", {"127.0.0.1", "10.0.0.0/8"}, {"127.0.0.1", "10.0.0.0/8"}, true},
        {"the earlier default and one more",
         {"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
          "203.0.113.5"},
         {"127.0.0.0/8", "::1", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
          "203.0.113.5"},
         true},
    };
    // The cases share one database, so each Put replaces the row the case before left. The name
    // beside the list shows that other overrides survive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)db_.KeyValues().Put(
            "settings",
            utils::WriteJson(utils::Json{{"trusted_proxies", c.stored}, {"name", "kept"}}));
        auto settings = load();
        EXPECT_EQ(settings->GetStringSlice("trusted_proxies"), c.after);
        EXPECT_EQ(settings->GetString("name"), "kept");
        // The stored row changes only where the earlier default gave way.
        const utils::Json row = utils::ParseJson(storedSettings());
        // Giving way means the key leaves the row; the new default is not written in its place.
        EXPECT_EQ(row.contains("trusted_proxies"), c.chosen) << row.dump();
    }
}

TEST_F(AppSettingsTest, EmptyStoredRowKeepsDefaultsInEffect) {
    models::KeyValue empty{.key = "settings", .value = ""};
    ASSERT_FALSE(db_.Insert(empty));
    auto s = load();
    EXPECT_EQ(s->GetInt("uploadSize"), 10485760);
    EXPECT_EQ(storedSettings(), "");
}

TEST(InitialAdminPassword, IsTwentyUnambiguousCharactersStableAcrossStartsAndPrivate) {
    support::TempDir dir;
    bool created = false;
    const std::string first = config::LoadInitialAdminPassword(dir.Path(), &created);
    EXPECT_TRUE(created);
    ASSERT_EQ(first.size(), 20u);
    // The alphabet leaves out 0, 1, I, O, l and o, which are easily mistaken for one another.
    EXPECT_EQ(first.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz"),
              std::string::npos)
        << first;
    struct stat st {};
    ASSERT_EQ(::stat((dir.Path() / "initial_admin_password").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode; what remains must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // created is still true from the first call, so the check below also proves that the function
    // writes false.
    EXPECT_EQ(config::LoadInitialAdminPassword(dir.Path(), &created), first);
    EXPECT_FALSE(created);
    // A different directory yields a different password, so it is not a constant. The temporary
    // directory object lives until the whole statement ends.
    EXPECT_NE(config::LoadInitialAdminPassword(support::TempDir().Path()), first);
}

// A password an older release kept as it is becomes its hash at the next start, and still signs in.
TEST_F(AppSettingsTest, APasswordStoredAsItIsIsHashedAtStart) {
    // One password is stored as text and one as a number; the number is hashed in its text form,
    // which is why the check goes through ToString.
    for (const utils::Json& kept : {utils::Json("kept as it is"), utils::Json(654321.0)}) {
        SCOPED_TRACE(kept.dump());
        ASSERT_FALSE(db_.KeyValues().Put(
            "settings",
            utils::WriteJson(utils::Json{{"admin_token", kept}, {"name", "old site"}})));
        auto s = load();
        const std::string hash = s->GetString("admin_token");
        EXPECT_TRUE(utils::IsPasswordHash(hash)) << hash;
        EXPECT_TRUE(utils::VerifyPassword(config::AppSettings::ToString(kept), hash));
        // load() passes "123456" as the password, but the one already stored wins.
        EXPECT_FALSE(utils::VerifyPassword("123456", hash));
        const utils::Json stored = utils::ParseJson(storedSettings());
        EXPECT_EQ(stored["admin_token"], hash);
        EXPECT_EQ(stored["name"], "old site");
        EXPECT_EQ(load()->GetString("admin_token"), hash);  // hashed once, not at every start
    }
}

// Only a new password raises the token generation; a generation sent with a change is not taken.
TEST_F(AppSettingsTest, ANewPasswordRaisesTheTokenGeneration) {
    auto s = load();
    // Sending back the current hash, as a form that saves all settings would, is no new password
    // and leaves the generation at 0.
    s->UpdateConfig({{"name", "x"}, {"admin_token", s->GetString("admin_token")}});
    EXPECT_EQ(s->GetInt("token_generation"), 0);
    // The changed hash raises the generation from 0 to 1, although the same update asks for 0.
    s->UpdateConfig({{"admin_token", "$argon2id$new"}, {"token_generation", 0}});
    EXPECT_EQ(s->GetInt("token_generation"), 1);
    s->UpdateConfig({{"token_generation", 0}, {"name", "y"}});
    EXPECT_EQ(s->GetInt("token_generation"), 1);
    EXPECT_EQ(load()->GetInt("token_generation"), 1);
}

}  // namespace
