#include "utils/allocator.hpp"

#include <cstddef>

// Present only when jemalloc is linked in.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace utils {

bool GlibcMalloc() {
    return mallctl == nullptr;
}

}  // namespace utils
