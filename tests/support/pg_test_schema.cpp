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

PgTestSchema::PgTestSchema(const std::string& serverUrl) {
    auto admin = models::PgDb::Open(serverUrl, 1);
    if (!admin) {
        throw std::runtime_error(admin.error().message);
    }
    admin_ = std::move(*admin);
    std::random_device random;
    name_ = "quillet_test_" + std::to_string(random()) + std::to_string(random());
    if (auto created = admin_->Exec("CREATE SCHEMA " + name_, {}); !created) {
        throw std::runtime_error(created.error().message);
    }
    url_ = serverUrl + (serverUrl.find('?') == std::string::npos ? "?" : "&") +
           "options=-c%20search_path%3D" + name_;
}

PgTestSchema::~PgTestSchema() { (void)admin_->Exec("DROP SCHEMA " + name_ + " CASCADE", {}); }

}  // namespace support
