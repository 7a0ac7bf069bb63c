// The whole service started in-process on 127.0.0.1 and a free port, with its own working folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/app.hpp"

namespace support {

class TestServer {
public:
    explicit TestServer(const std::filesystem::path& root);
    ~TestServer();
    uint16_t Port() const { return app_->Port(); }
    app::App& App() { return *app_; }

private:
    std::unique_ptr<app::App> app_;
};

}  // namespace support
