// A readiness probe of the database file, on a connection of its own so a lock held elsewhere
// cannot keep the probe waiting longer than it allows.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace models {

// nullopt when the file answers a trivial read and its write lock is free within `wait`; otherwise
// the database's words.
std::optional<std::string> ProbeDatabase(const std::filesystem::path& file,
                                         std::chrono::milliseconds wait);

}  // namespace models
