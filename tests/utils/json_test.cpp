/*
 * Compares the exact text WriteJson produces, byte for byte, for scalars, strings, arrays and
 * objects. Plain Json objects come out sorted by key, whereas OrderedJson keeps the order of
 * insertion.
 */
#include "utils/json.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

struct Case {
    utils::Json value;
    std::string wire;
};

TEST(JsonWriter, WritesEveryKindAsOnTheWire) {
    const std::vector<Case> cases = {
        {utils::Json(nullptr), "null"},
        {utils::Json(true), "true"},
        {utils::Json(-42), "-42"},
        {utils::Json(10485760.0), "10485760"},
        {utils::Json(0.9), "0.9"},
        {utils::Json(1e21), "1e+21"},
        {utils::Json(1e20), "100000000000000000000"},
        {utils::Json(0.000001), "0.000001"},
        {utils::Json(0.0000001), "1e-7"},
        {utils::Json(-2.5e-10), "-2.5e-10"},
        {utils::Json(std::numeric_limits<double>::quiet_NaN()), "null"},
        {utils::Json("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
        {utils::Json("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")"},
        {utils::Json("line\xe2\x80\xa8sep\xe2\x80\xa9"), R"("line\u2028sep\u2029")"},
        {utils::Json("报告"), "\"报告\""},
        {utils::Json(std::string("bad\xff\xc3")), R"("bad\ufffd\ufffd")"},
        {utils::Json(std::string("\xed\xa0\x80")),
         R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
        {utils::Json{{"b", 1}, {"a", utils::Json::array({1, "x"})}, {"B", 2}},
         R"({"B":2,"a":[1,"x"],"b":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(utils::WriteJson(c.value), c.wire);
    }
}

TEST(JsonWriter, OrderedObjectsKeepTheirFieldOrder) {
    utils::OrderedJson record;
    record["id"] = 1;
    record["code"] = "12345";
    record["is_chunked"] = false;
    EXPECT_EQ(utils::WriteJson(record), R"({"id":1,"code":"12345","is_chunked":false})");
}

}  // namespace
