// The client's commands, each given the arguments after its name; each answers the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

int Send(const std::vector<std::string>& args);
int Get(const std::vector<std::string>& args);
// The sender's management of a share sent from here (manage.cpp).
int Status(const std::vector<std::string>& args);
int Extend(const std::vector<std::string>& args);
int Revoke(const std::vector<std::string>& args);
int ShowHistory(const std::vector<std::string>& args);

// Bytes per chunk of a chunked upload, as the browser sends them; a file larger than one chunk
// goes through the chunk endpoints.
inline constexpr int64_t kChunkSize = 5 << 20;

}  // namespace cli
