#include "support/test_client.hpp"

#include <map>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace support {

std::string ClientAddress(const std::string& name) {
    static std::mutex mu;  // guards numbers
    static std::map<std::string, int> numbers;
    std::scoped_lock lock(mu);
    // The size is taken before the insertion, so the first name gets 1 and the second 2; a known
    // name keeps its number. Number 300 becomes 198.18.1.44.
    const int n = numbers.try_emplace(name, static_cast<int>(numbers.size()) + 1).first->second;
    return fmt::format("198.18.{}.{}", n / 256, n % 256);
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

Reply TestClient::Send(const std::string& method, const std::string& target,
                       const std::string& body, const Fields& headers) const {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) {
        // set replaces a field of the same name, so a caller can override Host, and the last of
        // several equal names wins.
        req.set(name, value);
    }
    req.body() = body;
    // Adds the Content-Length by which the server finds the end of the body; an empty POST or PUT
    // states a length of 0.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
        req.prepare_payload();
    }
    bhttp::write(socket, req);

    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // The parser's default limit would make large replies fail.
    parser.body_limit(boost::none);
    if (method == "HEAD") {
        // A reply to HEAD may state a Content-Length but carries no body; without this the read
        // would wait for bytes that never come.
        parser.skip(true);
    }
    bhttp::read(socket, buffer, parser);
    auto& res = parser.get();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res) {
        reply.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(res.body());
    reply.json = utils::ParseJson(reply.body);
    beast::error_code ec;
    // The reply is already complete, so an error because the server closed first is ignored.
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return reply;
}

Reply TestClient::PostJson(const std::string& target, const utils::Json& body,
                           const Fields& headers) const {
    Fields all = headers;
    // Added last, so in Send it replaces a Content-Type the caller passed.
    all.emplace_back("Content-Type", "application/json");
    return Send("POST", target, body.dump(), all);
}

std::string TestClient::UrlEncode(std::string_view text) {
    std::string out;
    // As unsigned char, bytes above 127 stay valid for isalnum and format as two hex digits: "a b"
    // becomes "a%20b" and a UTF-8 "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

Reply TestClient::PostForm(const std::string& target, const Fields& fields,
                           const Fields& headers) const {
    std::string body;
    for (const auto& [name, value] : fields) {
        // Each pair adds at least "=", so the body is non-empty from the second pair on, even when
        // names and values are empty.
        if (!body.empty()) {
            body.push_back('&');
        }
        body += UrlEncode(name) + "=" + UrlEncode(value);
    }
    Fields all = headers;
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Send("POST", target, body, all);
}

// Names, values and contents are inserted as given, so none of them may contain the boundary.
Reply TestClient::PostMultipart(const std::string& target, const Fields& fields,
                                const std::vector<UploadFile>& files, const Fields& headers) const {
    const std::string boundary = "----quillet-test-boundary-7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& [name, value] : fields) {
        body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                            boundary, name, value);
    }
    for (const UploadFile& file : files) {
        body += fmt::format(
            "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n",
            boundary, file.field, file.filename);
        body += file.content;
        body += "\r\n";
    }
    // The two dashes after the boundary mark the end of the last part; the header below names the
    // boundary without any of the added dashes.
    body += fmt::format("--{}--\r\n", boundary);
    Fields all = headers;
    all.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    return Send("POST", target, body, all);
}

std::string TestClient::Raw(const std::string& bytes, size_t maxBytes) const {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // A server that refuses a request early may close before all of it is sent; what it answered,
    // if it answered, is still read below.
    beast::error_code writeError;
    asio::write(socket, asio::buffer(bytes), writeError);
    // Nothing more will come from us; a server waiting for more body sees the end instead.
    beast::error_code shutdownError;
    socket.shutdown(tcp::socket::shutdown_send, shutdownError);
    std::string out;
    char buf[8192];
    for (;;) {
        beast::error_code ec;
        const size_t n = socket.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
        // The end of the stream also arrives as an error, after its bytes were kept. The limit is
        // checked after appending, so the result can exceed maxBytes by up to 8191 bytes.
        if (ec || out.size() >= maxBytes) {
            break;
        }
    }
    return out;
}

}  // namespace support
