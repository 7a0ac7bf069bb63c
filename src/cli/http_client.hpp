// The client's one way to the service: HTTP(S) requests through libcurl over one reused handle,
// with TLS always verified. It knows nothing of quillet's replies (replies.hpp reads those).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

typedef void CURL;

namespace cli {

class BackgroundDigest;
class Progress;

struct Reply {
    long status = 0;
    std::string body;  // a download's body goes to its file instead, unless it is an error
    std::map<std::string, std::string> headers = {};  // names in lower case

    std::string Header(const std::string& lowerName) const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One file part of a multipart form: `length` bytes of `path` from `offset`.
struct FilePart {
    std::string field;
    std::string filename;
    std::filesystem::path path;
    int64_t offset = 0;
    int64_t length = 0;
};

struct Connection {
    std::string server;       // "https://host[:port][/prefix]", no "/" at the end
    std::string cacert = {};  // a CA bundle to trust instead of the system's
    int64_t limitRate = 0;    // bytes a second each way; 0: as fast as it goes
};

class HttpClient {
public:
    explicit HttpClient(Connection connection);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::string& Server() const { return connection_.server; }

    // `target` is a path on the server ("/share/select/"), sent as is.
    Reply Get(const std::string& target, const Fields& headers = {});
    Reply PostForm(const std::string& target, const Fields& fields, const Fields& headers = {});
    Reply PostJson(const std::string& target, const utils::Json& body, const Fields& headers = {});
    // Any other method, with a JSON body when `body` is given.
    Reply Send(const std::string& method, const std::string& target, const utils::Json* body,
               const Fields& headers = {});
    Reply PostMultipart(const std::string& target, const Fields& fields,
                        const std::vector<FilePart>& files, Progress* progress,
                        const Fields& headers = {});
    // A GET whose 200 or 206 body is written to `fd` as it arrives (its size in `written`); any
    // other reply's body is kept in the reply. Asks for the bytes from `offset` on with Range
    // when it is above 0. A `digest` is fed what is written, and starts over when the server
    // sends the whole file instead of the rest.
    Reply Download(const std::string& target, const Fields& headers, int fd, int64_t offset,
                   Progress* progress, int64_t& written, BackgroundDigest* digest = nullptr);

    // One request's state, which libcurl's callbacks fill in.
    struct Exchange;

private:
    Reply perform(Exchange& exchange);
    void prepare(Exchange& exchange, const std::string& target, const Fields& headers);

    Connection connection_;
    CURL* curl_;
};

}  // namespace cli
