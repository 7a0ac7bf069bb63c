// URL-encoded forms and query strings, as any client can send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    http::Request req;
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    req.SetBody(text);
    const http::Form& form = req.ParseForm();
    (void)form.Get("text");
    req.rawQuery = text;
    (void)req.Query("code");
    (void)http::PercentDecode(text, false);
    return 0;
}
