// The whole service started in-process on 127.0.0.1 and a free port, with its own working folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/app.hpp"

namespace support {

// With QUILLET_TEST_RECORDS=postgresql (and QUILLET_TEST_DATABASE_URL naming a server) the records are
// kept in a PostgreSQL schema of the working folder's own instead of the SQLite file, so a server started
// again over the same folder finds them.
class TestServer {
public:
    // `configure` runs after start-up and before serving, e.g. to add a test-only route.
    explicit TestServer(const std::filesystem::path& root,
                        const std::function<void(app::App&)>& configure = {}, http::Timeouts timeouts = {});
    ~TestServer();
    uint16_t Port() const { return app_->Port(); }
    app::App& App() { return *app_; }

    // True when this server keeps its records in PostgreSQL.
    static bool RecordsInPostgres();

private:
    std::unique_ptr<app::App> app_;
};

}  // namespace support
