// A plain HTTP/1.1 client for tests: one connection per request, whole replies.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "utils/json.hpp"

namespace support {

struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
    utils::Json json;  // the body parsed, or a discarded value when it is not JSON

    std::string Header(std::string_view name) const { return std::string(headers.Get(name)); }
};

struct UploadFile {
    std::string field;
    std::string filename;
    std::string content;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A distinct client address for each name a test gives its senders (198.18.0.1, 198.18.0.2, … in
// the order names are first seen), for headers that must hold a real address to count.
std::string ClientAddress(const std::string& name);

class TestClient {
public:
    explicit TestClient(uint16_t port) : port_(port) {}

    Reply Send(const std::string& method, const std::string& target, const std::string& body = {},
               const Fields& headers = {}) const;
    Reply Get(const std::string& target, const Fields& headers = {}) const {
        return Send("GET", target, {}, headers);
    }
    Reply PostJson(const std::string& target, const utils::Json& body,
                   const Fields& headers = {}) const;
    Reply PostForm(const std::string& target, const Fields& fields,
                   const Fields& headers = {}) const;
    Reply PostMultipart(const std::string& target, const Fields& fields,
                        const std::vector<UploadFile>& files, const Fields& headers = {}) const;

    // Sends raw bytes, closes the sending side, and answers everything the server wrote until it
    // closed (or `maxBytes` arrived).
    std::string Raw(const std::string& bytes, size_t maxBytes = 1 << 20) const;

    static std::string UrlEncode(std::string_view text);

private:
    uint16_t port_;
};

}  // namespace support
