// Keeps what the service stores readable by its own user only: the database holds the administrator
// password, and shares are private to whoever holds their code.
#pragma once

#include "config/paths.hpp"

namespace config {

// Sets the process's umask to 077, so every file and folder made from now on (database, stored
// shares, chunks, temporary bodies) is the owner's alone, then creates the data folder and tightens
// it to 0700, which also fixes a folder left open by an earlier version. Failures show later, when
// it is used.
void MakeDataFolderPrivate(const Paths& paths);

}  // namespace config
