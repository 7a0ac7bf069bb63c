/*
 * Reads the S3 store's location and keys from the environment and offers them in two shapes, a
 * client configuration and service settings.
 */
#include "support/s3_env.hpp"

#include <cstdlib>

namespace support {

std::string Env(const char* name) {
    // An unset variable gives null, which a std::string must not be built from.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

storage::S3Config S3FromEnv() {
    return {.endpoint = Env("S3_ENDPOINT"),
            .region = Env("S3_REGION"),
            .bucket = Env("S3_BUCKET"),
            .accessKey = Env("S3_ACCESS_KEY_ID"),
            .secretKey = Env("S3_SECRET_ACCESS_KEY")};
}

utils::Json S3Settings() {
    const storage::S3Config s3 = S3FromEnv();
    return {{"file_storage", "s3"},
            {"s3_endpoint_url", s3.endpoint},
            {"s3_region_name", s3.region},
            {"s3_bucket_name", s3.bucket},
            {"s3_access_key_id", s3.accessKey},
            {"s3_secret_access_key", s3.secretKey}};
}

}  // namespace support
