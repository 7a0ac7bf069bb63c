// The S3-compatible store a test run was given (scripts/rgw.sh up prints it): S3_ENDPOINT,
// S3_REGION, S3_BUCKET, S3_ACCESS_KEY_ID and S3_SECRET_ACCESS_KEY.
#pragma once

#include <string>

#include "storage/s3_client.hpp"
#include "utils/json.hpp"

namespace support {

// The variable's value; empty when it is not set.
std::string Env(const char* name);
// The store as the client takes it; its endpoint is empty when no store was given.
storage::S3Config S3FromEnv();
// The settings that make the service keep new files there.
utils::Json S3Settings();

}  // namespace support
