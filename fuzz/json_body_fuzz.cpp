// JSON bodies: the shape check before parsing, then the field readers every endpoint uses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/json_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http::Request req;
    req.SetBody(std::string(reinterpret_cast<const char*>(data), size));
    auto body = http::JsonBody::Read(req);
    if (!body) {
        return 0;
    }
    std::string s;
    int64_t i = 0;
    bool b = false;
    double d = 0;
    (void)body->IsObject();
    (void)body->String("code", s);
    (void)body->Int64("chunk_size", i);
    (void)body->Bool("flag", b);
    (void)body->Double("opacity", d);
    (void)utils::WriteJson(body->FreeMap());
    return 0;
}
