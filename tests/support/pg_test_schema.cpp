#include "support/pg_test_schema.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "models/pg_db.hpp"

namespace support {

std::string PgTestUrl() {
    const char* url = std::getenv("QUILLET_TEST_DATABASE_URL");
    return url != nullptr ? url : "";
}

// A connection is opened for each change and closed after it: a run keeps one schema per test until
// it ends, and a connection held for each would use up the server's.
PgTestSchema::PgTestSchema(const std::string& serverUrl) : serverUrl_(serverUrl) {
    auto admin = models::PgDb::Open(serverUrl, 1);
    if (!admin) {
        throw std::runtime_error(admin.error().message);
    }
    std::random_device random;
    name_ = "quillet_test_" + std::to_string(random()) + std::to_string(random());
    if (auto created = (*admin)->Exec("CREATE SCHEMA " + name_, {}); !created) {
        throw std::runtime_error(created.error().message);
    }
    // Named after the schema, so a test can tell this schema's connections from the others'.
    url_ = serverUrl + (serverUrl.find('?') == std::string::npos ? "?" : "&") +
           "options=-c%20search_path%3D" + name_ + "&application_name=" + name_;
}

PgTestSchema::~PgTestSchema() {
    if (auto admin = models::PgDb::Open(serverUrl_, 1)) {
        (void)(*admin)->Exec("DROP SCHEMA " + name_ + " CASCADE", {});
    }
}

}  // namespace support
