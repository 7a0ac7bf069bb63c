/*
 * Converts record fields to the values a database row holds and back. The readers take whichever
 * alternative the value carries and fall back to an empty or zero result when it has no usable
 * form, so code that builds records from rows needs no error path.
 */
#include "models/row.hpp"

#include <string>

#include <fmt/format.h>

namespace models {

Value TimeValue(const std::optional<utils::TimePoint>& t) {
    if (!t) {
        return nullptr;
    }
    return utils::FormatDbTime(*t);
}

std::optional<utils::TimePoint> TimeFrom(const Value& v) {
    if (const auto* text = std::get_if<std::string>(&v)) {
        return utils::ParseDbTime(*text);
    }
    return std::nullopt;
}

int64_t IntFrom(const Value& v) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
        return *i;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        // Drops the fraction toward zero: 2.9 gives 2.
        return static_cast<int64_t>(*d);
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        try {
            // Reads a leading number, so "12abc" gives 12; text without one, or out of range,
            // throws and becomes 0.
            return std::stoll(*s);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string TextFrom(const Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    if (const auto* i = std::get_if<int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return fmt::format("{}", *d);
    }
    return {};
}

}  // namespace models
