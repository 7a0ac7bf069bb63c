// Which allocator serves malloc: jemalloc when the binary is linked with it, otherwise glibc's.
#pragma once

namespace utils {

// Whether malloc is glibc's own, whose arenas want tuning and trimming by hand; jemalloc gives
// freed memory back to the system by itself.
bool GlibcMalloc();

}  // namespace utils
