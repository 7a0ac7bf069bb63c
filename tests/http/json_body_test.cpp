#include "http/json_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

class StringSource : public http::BodySource {
public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    size_t Read(char* out, size_t size) override {
        const size_t n = std::min(size, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, out);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

std::optional<http::JsonBody> read(const std::string& body, std::optional<int64_t> declared = {}) {
    StringSource source(body);
    http::Request req;
    if (declared) {
        req.headers.Add("Content-Length", std::to_string(*declared));
    }
    req.SetBodySource(&source);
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
        int64_t value = 7;
        EXPECT_EQ(body->Int64("n", value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

TEST(JsonBody, RefusesNonJsonAndBodiesDeclaredTooLarge) {
    EXPECT_FALSE(read(""));
    EXPECT_FALSE(read("{\"code\":"));
    EXPECT_FALSE(read("{}", http::kMaxJsonBody + 1));
    auto text = read(R"({"Code": "12345", "other": [1]})");
    ASSERT_TRUE(text);
    std::string code;
    EXPECT_TRUE(text->String("code", code));
    EXPECT_EQ(code, "12345");
    EXPECT_FALSE(text->String("other", code));
    EXPECT_EQ(text->FreeMap()["other"][0].is_number_float(), true);
}

}  // namespace
