/*
 * Turns a request body into a JSON tree in two passes and then serves typed reads from it. The
 * first pass streams the text through ShapeCheck, so the second builds a tree only for text
 * already known to be bounded. The typed readers all look their key up through Field and write
 * `out` only on success, so a caller can preset a default and treat false as a type error.
 */
#include "http/json_body.hpp"

#include <cmath>
#include <cstdint>

namespace http {
namespace {

// Counts nesting and values without building anything, and stops at the first excess.
class ShapeCheck : public nlohmann::json_sax<utils::Json> {
public:
    ShapeCheck(int maxDepth, int64_t maxValues) : maxDepth_(maxDepth), maxValues_(maxValues) {}

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    // Keys are not counted; only the values they lead to are.
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // The limit itself is still accepted. Returning false from a callback makes sax_parse stop and
    // return false, the same answer as for malformed text.
    bool value() { return ++values_ <= maxValues_; }
    // A container counts as a value as well as a level: {"a":[1,2]} comes to four values and a
    // depth of two.
    bool open() { return value() && ++depth_ <= maxDepth_; }
    bool close() {
        --depth_;
        return true;
    }

    int maxDepth_;
    int64_t maxValues_;
    int depth_ = 0;
    int64_t values_ = 0;
};

}  // namespace

bool JsonWithinLimits(std::string_view text, int maxDepth, int64_t maxValues) {
    ShapeCheck check(maxDepth, maxValues);
    // The final true asks for strict parsing, so anything but whitespace after the first JSON
    // value is an error.
    return utils::Json::sax_parse(text.begin(), text.end(), &check,
                                  nlohmann::json::input_format_t::json, true);
}

std::optional<JsonBody> JsonBody::Read(const Request& req) {
    const std::string& body = req.Body();
    // The ceiling holds while the body arrives; this also covers bodies set up by hand.
    if (body.size() > static_cast<size_t>(kMaxJsonBody) || !JsonWithinLimits(body)) {
        return std::nullopt;
    }
    utils::Json value = utils::ParseJson(body);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return JsonBody(std::move(value));
}

// The pointer leads into value_, so it must not outlive this JsonBody.
const utils::Json* JsonBody::Field(std::string_view name) const {
    if (!value_.is_object()) {
        return nullptr;
    }
    // An exact match wins over one that differs in case.
    if (auto it = value_.find(std::string(name)); it != value_.end()) {
        return &*it;
    }
    // Reached only without an exact match: for {"Name":1,"name":2}, "name" gives 2 and "NAME"
    // gives whichever member comes first in iteration order.
    for (auto it = value_.begin(); it != value_.end(); ++it) {
        if (EqualsIgnoreCase(it.key(), name)) {
            return &it.value();
        }
    }
    return nullptr;
}

bool JsonBody::String(std::string_view name, std::string& out) const {
    const utils::Json* v = Field(name);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    if (!v->is_string()) {
        return false;
    }
    out = v->get<std::string>();
    return true;
}

bool JsonBody::Int64(std::string_view name, int64_t& out) const {
    const utils::Json* v = Field(name);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    // nlohmann counts unsigned numbers as integers too, so the range check comes first.
    if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            return false;  // beyond the signed 64-bit range
        }
        out = static_cast<int64_t>(v->get<uint64_t>());
        return true;
    }
    if (v->is_number_integer()) {
        out = v->get<int64_t>();
        return true;
    }
    if (v->is_number_float()) {
        // A whole number written with a fraction or exponent ("3.0", "1e3") still fills an integer
        // field.
        const double d = v->get<double>();
        // Both bounds are 2^63 as a double. The lower one is a valid int64_t, the upper is one
        // past the largest, hence < and >=. NaN fails the trunc comparison and infinity the range,
        // so the cast below is always defined.
        if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
            return false;
        }
        out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

bool JsonBody::Bool(std::string_view name, bool& out) const {
    const utils::Json* v = Field(name);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    if (!v->is_boolean()) {
        return false;
    }
    out = v->get<bool>();
    return true;
}

bool JsonBody::Double(std::string_view name, double& out) const {
    const utils::Json* v = Field(name);
    if (v == nullptr || v->is_null()) {
        return true;
    }
    if (!v->is_number()) {
        return false;
    }
    // Integers are accepted too, so 3 reads as 3.0; beyond 2^53 an integer may be rounded.
    out = v->get<double>();
    return true;
}

utils::Json JsonBody::FreeMap() const {
    // The conversion runs on a copy, so Raw() and Int64 still see integers as they were sent.
    utils::Json copy = value_;
    utils::NumbersToDouble(copy);
    return copy;
}

}  // namespace http
