// The maintenance passes: expired shares with their files, abandoned chunked uploads, and the empty
// folders they leave behind. Each pass is callable directly with the instant it takes as "now".
#pragma once

#include "models/records.hpp"
#include "services/share_events.hpp"
#include "services/upload_sessions.hpp"
#include "storage/store.hpp"
#include "tasks/empty_folders.hpp"
#include "utils/time_format.hpp"

namespace tasks {

// Deletes every share whose expiry time lies before now, with its stored file, then (with local
// storage) the empty folders below data/share/data. Each share removed is told to `events`, if
// given.
void cleanExpiredFiles(models::Records& db, storage::ContentStores& stores, utils::TimePoint now,
                       services::ShareEvents* events = nullptr);

// Deletes every chunked upload session opened more than 24 hours before now, with its chunks (its
// chunk folder, or its multipart upload in the object store).
void cleanIncompleteUploads(models::Records& db, storage::ContentStores& stores,
                            services::UploadSessions& uploads, utils::TimePoint now);

}  // namespace tasks
