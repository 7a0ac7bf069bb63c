// Opens the service's records in whichever database the configuration names.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "models/records.hpp"
#include "utils/result.hpp"

namespace models {

// The records in PostgreSQL at `databaseUrl`, or, when it is empty, in the SQLite file
// `sqliteFile`, with every table brought up to date. The error is the text to log before the
// process ends.
utils::Result<std::unique_ptr<Records>> OpenRecords(const std::string& databaseUrl,
                                                    const std::filesystem::path& sqliteFile);

}  // namespace models
