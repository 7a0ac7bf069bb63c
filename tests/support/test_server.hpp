// The whole service started in-process on 127.0.0.1 and a free port, with its own working folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/app.hpp"

namespace support {

class TestServer {
public:
    // `configure` runs after start-up and before serving, e.g. to add a test-only route.
    explicit TestServer(const std::filesystem::path& root,
                        const std::function<void(app::App&)>& configure = {}, http::Timeouts timeouts = {});
    ~TestServer();
    uint16_t Port() const { return app_->Port(); }
    app::App& App() { return *app_; }

private:
    std::unique_ptr<app::App> app_;
};

}  // namespace support
