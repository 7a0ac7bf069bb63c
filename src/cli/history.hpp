// The shares this user sent, with the tokens that manage them: one JSON object a line in
// $XDG_DATA_HOME/quillet/history (~/.local/share/quillet/history), readable by the user alone,
// since a token is the only key to its share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Where the client keeps what it remembers: $XDG_DATA_HOME/quillet, else ~/.local/share/quillet.
std::filesystem::path DataFolder();

struct SentShare {
    std::string code;
    std::string manageToken;
    std::string server;
    std::string name;    // empty for a text
    std::string sentAt;  // RFC 3339, UTC
};

// Appends the share; false (nothing written) when the file cannot be written.
bool Remember(const SentShare& share);
// Every share remembered, oldest first; lines that are not one are skipped.
std::vector<SentShare> History();
// The latest share remembered with this code (on `server`, when it is given).
std::optional<SentShare> Remembered(const std::string& code, const std::string& server = {});

}  // namespace cli
