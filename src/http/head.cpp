/*
 * Judges body framing from the raw header fields, and splits the target into a decoded path and
 * the still-encoded query that Request::Query decodes later.
 */
#include "http/head.hpp"

#include <optional>
#include <string>

#include <boost/url/parse.hpp>

namespace http {
bool FramingIsSafe(const Headers& headers) {
    bool chunked = false;
    std::string codings;
    std::optional<std::string_view> length;
    for (const auto& [name, value] : headers.All()) {
        if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            codings += codings.empty() ? "" : ",";
            codings += value;
            chunked = true;
        } else if (EqualsIgnoreCase(name, "Content-Length")) {
            const std::string_view v = value;
            // 18 digits always fit in 63 bits.
            if (v.empty() || v.size() > 18 ||
                v.find_first_not_of("0123456789") != std::string_view::npos) {
                return false;
            }
            // Copies are compared as text, so "5" and "05" count as different although the number
            // is the same.
            if (length && *length != v) {
                return false;
            }
            length = v;
        }
    }
    if (!chunked) {
        return true;
    }
    // Repeated fields were joined with commas, so two "chunked" fields give "chunked,chunked" and
    // are refused.
    return !length && EqualsIgnoreCase(TrimSpaces(codings), "chunked");
}

bool ParseTarget(Request& req) {
    const auto url = boost::urls::parse_origin_form(req.target);
    if (!url) {
        return false;
    }
    req.path = std::string(url->path());
    req.rawQuery = std::string(url->encoded_query());
    return true;
}

}  // namespace http
