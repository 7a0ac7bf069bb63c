// Reading JSON request bodies, whatever content type was declared.
//
// Fixed fields: keys match field names without regard to case, other keys are ignored, and a wrong
// JSON type is an error (the endpoint answers 400). Free maps: keys exactly as sent, every number a
// double.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.hpp"
#include "http/request.hpp"
#include "utils/json.hpp"

namespace http {

inline constexpr int64_t kMaxJsonBody = kJsonBodyLimit;

// A JSON text's shape, checked before any tree is built: false past `maxDepth` levels of nesting or
// `maxValues` values, or when the text is not JSON.
bool JsonWithinLimits(std::string_view text, int maxDepth = 64, int64_t maxValues = 100000);

class JsonBody {
public:
    // nullopt when the body is not JSON, longer than kMaxJsonBody, or past JsonWithinLimits. JSON
    // null reads as an empty object, as it fills no field.
    static std::optional<JsonBody> Read(const Request& req);

    // True for a body that is a JSON object (or null); fixed fields can only come from an object.
    bool IsObject() const { return value_.is_object() || value_.is_null(); }

    // Each answers false when the key is present with a wrong JSON type; `out` is untouched when
    // absent. Null counts as absent.
    bool String(std::string_view name, std::string& out) const;
    bool Int64(std::string_view name, int64_t& out) const;
    bool Bool(std::string_view name, bool& out) const;
    bool Double(std::string_view name, double& out) const;

    // The member of that name, matched without regard to case; nullptr when absent.
    const utils::Json* Field(std::string_view name) const;
    // The whole body with every number turned into a double.
    utils::Json FreeMap() const;
    const utils::Json& Raw() const { return value_; }

private:
    explicit JsonBody(utils::Json value) : value_(std::move(value)) {}
    utils::Json value_;
};

}  // namespace http
