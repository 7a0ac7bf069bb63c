// The maintenance passes: expired shares with their files, abandoned chunked uploads, and the empty
// folders they leave behind. Each pass is callable directly with the instant it takes as "now".
#pragma once

#include "config/app_settings.hpp"
#include "config/paths.hpp"
#include "models/db.hpp"
#include "tasks/empty_folders.hpp"
#include "utils/time_format.hpp"

namespace tasks {

// Deletes every share whose expiry time lies before now, with its stored file, then (with local storage)
// the empty folders below data/share/data.
void cleanExpiredFiles(models::Db& db, config::AppSettings& settings, const config::Paths& paths,
                       utils::TimePoint now);

// Deletes every chunked upload session opened more than 24 hours before now, with its chunk folder.
void cleanIncompleteUploads(models::Db& db, config::AppSettings& settings, const config::Paths& paths,
                            utils::TimePoint now);

}  // namespace tasks
