// The multipart reader fed in pieces of sizes the input chooses, as a slow or odd client would send
// them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path tmp =
        std::filesystem::temp_directory_path() / ("quillet-fuzz-" + std::to_string(::getpid()));
    if (size < 2) {
        return 0;
    }
    const size_t step = 1 + data[0] % 64;
    const bool hash = (data[1] & 1) != 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    http::MultipartParser parser("XyZ", tmp, hash);
    while (!body.empty()) {
        const size_t n = std::min(step, body.size());
        parser.Feed(body.substr(0, n));
        body.remove_prefix(n);
    }
    if (auto form = parser.Finish()) {
        (void)form->Get("expire_style");
        if (const http::FilePart* file = form->File("file")) {
            if (file->size < 0 || !std::filesystem::exists(file->path())) {
                __builtin_trap();  // a finished file part must lie on disk with its size
            }
        }
    }
    return 0;
}
