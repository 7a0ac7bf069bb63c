/*
 * Passes raw body strings through http::JsonBody::Read and checks the result: an empty optional
 * for text that is malformed or over a limit, otherwise a body to read fields from. The typed
 * getters report success by their return value and write the field through a reference, so the
 * tests check both. Each read starts from a new request, so no state passes from one case to the
 * next.
 */
#include "http/json_body.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace {

std::optional<http::JsonBody> read(const std::string& body) {
    http::Request req;
    req.SetBody(body);
    return http::JsonBody::Read(req);
}

TEST(JsonBody, FixedIntegerFieldsAcceptOnlyWholeNumbersInRange) {
    struct Case {
        std::string json;
        bool ok;
        int64_t value;
    };
    const std::vector<Case> cases = {
        {R"({"n": 9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
        {R"({"n": -9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
        {R"({"n": 9223372036854775808})", false, 7},
        {R"({"n": 18446744073709551615})", false, 7},
        {R"({"n": 3.0})", true, 3},
        {R"({"n": 3.5})", false, 7},
        {R"({"n": "3"})", false, 7},
        {R"({"n": null})", true, 7},
        {R"({"N": 12})", true, 12},  // keys match without regard to case
        {R"({})", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto body = read(c.json);
        ASSERT_TRUE(body);
        // The 7 marks an untouched value. A refused field must leave it alone, and so must a null
        // or absent one, although those two still return true.
        int64_t value = 7;
        EXPECT_EQ(body->Int64("n", value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

TEST(JsonBody, RefusesNonJsonAndBodiesTooLargeOrTooDeep) {
    EXPECT_FALSE(read(""));
    EXPECT_FALSE(read("{\"code\":"));
    // The filler alone is kMaxJsonBody bytes, so the eight bytes of JSON around it take the body
    // over the limit.
    EXPECT_FALSE(read("{\"a\":\"" + std::string(http::kMaxJsonBody, 'x') + "\"}"));
    // Nesting and the number of values are bounded before any tree is built.
    EXPECT_TRUE(read(std::string(64, '[') + std::string(64, ']')));
    EXPECT_FALSE(read(std::string(65, '[') + std::string(65, ']')));
    EXPECT_FALSE(read(std::string(1 << 20, '[')));
    std::string many = "[0";
    for (int i = 1; i < 99999; ++i) {
        many += ",0";
    }
    EXPECT_TRUE(read(many + "]"));  // 99,999 numbers and the array: 100,000 values
    EXPECT_FALSE(read(many + ",0]"));
    auto text = read(R"({"Code": "12345", "other": [1]})");
    ASSERT_TRUE(text);
    std::string code;
    EXPECT_TRUE(text->String("code", code));
    EXPECT_EQ(code, "12345");
    EXPECT_FALSE(text->String("other", code));
    // The literal 1 has no fraction, yet FreeMap must give it as a floating-point number.
    EXPECT_EQ(text->FreeMap()["other"][0].is_number_float(), true);
}

}  // namespace
