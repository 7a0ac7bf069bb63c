// The whole service started in-process on 127.0.0.1 and a free port, with its own working folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "utils/json.hpp"

namespace support {

class NginxFront;

// With QUILLET_TEST_RECORDS=postgresql (and QUILLET_TEST_DATABASE_URL naming a server) the records
// are kept in a PostgreSQL schema of the working folder's own instead of the SQLite file, so a
// server started again over the same folder finds them.
//
// With QUILLET_TEST_CLUSTER=nginx as well, the server is three instances behind nginx, as a
// deployment with several instances runs: each has a working folder of its own below the root (1,
// 2, 3), all share the schema and keep content in the S3 store the S3_* variables name, under a
// storage path of this server's own.
class TestServer {
public:
    // `configure` runs on every instance after start-up and before serving, e.g. to add a test-only
    // route. `limiterClock`, when given, is the clock every instance's rate limiters read (a test
    // moves it by hand).
    explicit TestServer(const std::filesystem::path& root,
                        const std::function<void(app::App&)>& configure = {},
                        http::Timeouts timeouts = {},
                        std::function<std::chrono::steady_clock::time_point()> limiterClock = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Where clients connect: nginx's port behind the proxy, else the one instance's.
    uint16_t Port() const;
    // The first instance, which was started before the others.
    app::App& App() { return *apps_.front(); }
    std::vector<app::App*> Instances();

    // Updates the settings through the first instance and waits until every instance has them.
    void UpdateSettings(const utils::Json& changes);
    // After a change made through a request, which may have reached any instance: waits until every
    // instance has the same settings, for at most 30 s; false when they still differ then.
    bool AwaitSameSettings();

    // True when this server keeps its records in PostgreSQL.
    static bool RecordsInPostgres();
    // True when the server is three instances behind nginx.
    static bool Clustered();
    // The working folders of the instances a server over `root` starts, for files a test places
    // before or while they run.
    static std::vector<std::filesystem::path> WorkingFolders(const std::filesystem::path& root);
    // The header that makes a request come from the address ClientAddress(name) gives: X-Real-IP
    // straight to the service; behind nginx, which writes X-Real-IP itself, an X-Forwarded-For
    // entry such as a proxy in front of nginx adds.
    static std::pair<std::string, std::string> FromHeader(const std::string& name);

private:
    void switchToS3(const std::filesystem::path& root);

    std::vector<std::unique_ptr<app::App>> apps_;
    std::unique_ptr<NginxFront> front_;
};

}  // namespace support
