// A schema of its own on the PostgreSQL server QUILLET_TEST_DATABASE_URL names, dropped with
// everything in it when the test ends.
#pragma once

#include <string>

namespace support {

// The server's URL, or empty when tests have none (scripts/pg.sh up starts one).
std::string PgTestUrl();

class PgTestSchema {
public:
    // Creates the schema; throws when the server refuses.
    explicit PgTestSchema(const std::string& serverUrl);
    ~PgTestSchema();
    PgTestSchema(const PgTestSchema&) = delete;
    PgTestSchema& operator=(const PgTestSchema&) = delete;

    // The server's URL with every unqualified name resolved in this schema.
    const std::string& Url() const { return url_; }

private:
    std::string serverUrl_;
    std::string name_;
    std::string url_;
};

}  // namespace support
