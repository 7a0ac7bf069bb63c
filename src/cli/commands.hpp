// The client's commands, each given the arguments after its name; each answers the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

int Send(const std::vector<std::string>& args);
int Get(const std::vector<std::string>& args);

// Bytes per chunk of a chunked upload, as the browser sends them; a file larger than one chunk
// goes through the chunk endpoints.
inline constexpr int64_t kChunkSize = 5 << 20;

}  // namespace cli
