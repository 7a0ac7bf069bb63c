// A request head as the connection takes it: Beast's parser, then our framing and target checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http.hpp>

#include "http/head.hpp"

// Turns the input into a Request only when it holds a complete head, then reads the length and
// query only if both the framing and target checks pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace bhttp = boost::beast::http;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(64 * 1024);
    // Parsing stops at the end of the head, so any body bytes in the input stay unread.
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    const auto& message = parser.get();
    http::Request req;
    req.method = std::string(message.method_string());
    req.target = std::string(message.target());
    // A repeated name comes up once per occurrence, so duplicates reach the framing check too.
    for (const auto& field : message) {
        req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (http::FramingIsSafe(req.headers) && http::ParseTarget(req)) {
        (void)req.ContentLength();
        (void)req.Query("code");
    }
    return 0;
}
