/*
 * Checks how a set of changes to the site configuration is cleaned before it is stored, and how
 * secrets are hidden when the configuration is read. NormaliseConfigChanges edits its JSON
 * argument in place and returns whether the changes may be applied at all, so the tests look at
 * both the result and the edited object. MaskSecrets is its counterpart on the reading side: what
 * it masks must be recognised as unchanged when it is sent back.
 */
#include "handlers/admin_handler.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using utils::Json;

// JSON types as they reach the store: whole numbers signed, others as parsed.
std::string kind(const Json& v) {
    // Needed next to the value comparison because the JSON library treats 1 and 1.0 as equal, so a
    // wrong number type would pass unnoticed.
    return v.is_number_integer() ? "integer" : v.is_number_float() ? "float" : v.type_name();
}

TEST(NormaliseConfigChanges, ConvertsCountersSizesAndOpacity) {
    struct Case {
        const char* key;
        Json sent;
        Json kept;
    };
    // Text becomes a number when all of it parses and fits; otherwise it stays text. So INT64_MAX
    // as text converts, while one more stays as sent. Numbers sent as such are cut towards zero
    // (-1.9 gives -1) and clamped, 1e300 to INT64_MAX. Opacity always ends up a float when it
    // converts: "1" gives 1.0.
    const Case cases[] = {
        {"uploadSize", "10485760", 10485760},
        {"uploadSize", "-0", 0},
        {"uploadSize", "9223372036854775807", INT64_MAX},
        {"uploadSize", "-9223372036854775808", INT64_MIN},
        {"uploadSize", "9223372036854775808", "9223372036854775808"},
        {"uploadSize", "12MB", "12MB"},
        {"uploadSize", "1e3", "1e3"},
        {"uploadSize", "", ""},
        {"uploadSize", "+", "+"},
        {"uploadSize", "+-1", "+-1"},
        {"uploadSize", "--1", "--1"},
        {"uploadSize", 1.9, 1},
        {"uploadSize", -1.9, -1},
        {"uploadSize", 1e300, INT64_MAX},
        {"uploadSize", true, true},
        {"uploadSize", Json::array({1}), Json::array({1})},
        {"port", "8080", 8080},
        {"s3_proxy", "1", 1},
        {"onedrive_proxy", 0.0, 0},
        {"opacity", "0.5", 0.5},
        {"opacity", "+.25", 0.25},
        {"opacity", "1", 1.0},
        {"opacity", 0.7, 0.7},
        {"opacity", "0.5x", "0.5x"},
        {"opacity", "1e400", "1e400"},
        {"opacity", "", ""},
        {"name", "42", "42"},
        {"webdav_proxy", "1", "1"},  // not among the converted keys
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.sent.dump());
        Json changes = {{"admin_token", "pw"}, {c.key, c.sent}};
        ASSERT_TRUE(handlers::NormaliseConfigChanges(changes));
        // Stops here if the key is gone, since operator[] on a mutable object would insert a null
        // under it.
        ASSERT_TRUE(changes.contains(c.key));
        EXPECT_EQ(changes[c.key], c.kept);
        EXPECT_EQ(kind(changes[c.key]), kind(c.kept));
    }
}

// The key is removed instead of being kept as text, because JSON has no way to write infinity or
// NaN. The other changes still go through.
TEST(NormaliseConfigChanges, OpacityWithoutFiniteValueIsDropped) {
    for (const char* text : {"inf", "-inf", "+Infinity", "nan", "NaN"}) {
        SCOPED_TRACE(text);
        Json changes = {{"admin_token", "pw"}, {"opacity", text}, {"name", "site"}};
        ASSERT_TRUE(handlers::NormaliseConfigChanges(changes));
        EXPECT_FALSE(changes.contains("opacity"));
        EXPECT_EQ(changes["name"], "site");
    }
}

TEST(NormaliseConfigChanges, AnAdminPasswordSentMustNotBeEmpty) {
    struct Case {
        const char* name;
        Json changes;
        bool accepted;
    };
    // Leaving the password out means no change and is fine, but null or empty text under the key
    // refuses the whole request. Other types, even false, are accepted.
    const Case cases[] = {
        {"missing", {{"name", "x"}}, true},
        {"null", {{"admin_token", nullptr}}, false},
        {"empty text", {{"admin_token", ""}}, false},
        {"whole body null", nullptr, true},
        {"text", {{"admin_token", "secret"}}, true},
        {"a number", {{"admin_token", 123456.0}}, true},
        {"false", {{"admin_token", false}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, as the call modifies its argument and the table is const.
        Json changes = c.changes;
        EXPECT_EQ(handlers::NormaliseConfigChanges(changes), c.accepted);
    }
}

// The read masks every secret that is set; the same value sent back leaves the secret as it is.
TEST(NormaliseConfigChanges, SecretsReadMaskedComeBackAsNoChange) {
    Json config = {{"admin_token", "$argon2id$v=19$x"},
                   {"s3_secret_access_key", "s3 secret"},
                   {"webdav_password", ""},
                   {"name", "site"}};
    handlers::MaskSecrets(config);
    EXPECT_EQ(config, (Json{{"admin_token", handlers::kMaskedSecret},
                            {"s3_secret_access_key", handlers::kMaskedSecret},
                            {"webdav_password", ""},
                            {"name", "site"}}));
    // Masked entries are taken out, the admin password included, so the request is accepted. The
    // empty webdav_password was never masked; it remains as an ordinary value.
    ASSERT_TRUE(handlers::NormaliseConfigChanges(config));
    EXPECT_EQ(config, (Json{{"webdav_password", ""}, {"name", "site"}}));
}

TEST(NormaliseConfigChanges, ThemeListIsNeverTaken) {
    Json changes = {
        {"admin_token", "pw"}, {"themesChoices", Json::array()}, {"themesSelect", "themes/2023"}};
    ASSERT_TRUE(handlers::NormaliseConfigChanges(changes));
    EXPECT_FALSE(changes.contains("themesChoices"));
    EXPECT_EQ(changes["themesSelect"], "themes/2023");
}

}  // namespace
