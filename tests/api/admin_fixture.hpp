// A running server with the administrator's password at hand, for the administration endpoints'
// tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "utils/json.hpp"
#include "utils/jwt_util.hpp"

namespace admin_test {

class AdminApiTest : public ::testing::Test {
protected:
    std::filesystem::path DataDir() const { return root_.Path() / "data"; }

    // The password written at the first start.
    std::string InitialPassword() const {
        std::ifstream in(DataDir() / "initial_admin_password");
        std::string password;
        std::getline(in, password);
        return password;
    }

    support::Reply LoginWith(const std::string& password) const {
        return client().PostJson("/admin/login", {{"password", password}});
    }

    std::string Login() const {
        auto reply = LoginWith(InitialPassword());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json["detail"].value("token", std::string());
    }

    static support::Fields Bearer(const std::string& token) {
        return {{"Authorization", "Bearer " + token}};
    }

    // A request with a JSON body (empty `body` sends none) and the token, if any.
    support::Reply Call(const std::string& method, const std::string& target,
                        const utils::Json& body = {}, const std::string& token = {}) const {
        support::Fields headers = token.empty() ? support::Fields{} : Bearer(token);
        headers.emplace_back("Content-Type", "application/json");
        return client().Send(method, target,
                             body.is_null() ? std::string() : utils::WriteJson(body), headers);
    }

    // Signs claims with the running server's own token key, to make tokens the login never issues.
    std::string SignedToken(const utils::Json& claims, int64_t lifetime, int64_t nowUnix) const {
        auto secret = config::ServerSecret::LoadOrCreate(DataDir());
        EXPECT_TRUE(secret);
        return secret->AdminJwt(InitialPassword()).CreateToken(claims, lifetime, nowUnix);
    }

    void Restart() {
        server_.reset();
        server_ = std::make_unique<support::TestServer>(root_.Path());
    }

    int64_t ShareCount() {
        auto count = App().Db().Count<models::FileCodes>("", {});
        return count ? *count : -1;
    }

    support::TestClient client() const { return support::TestClient(server_->Port()); }
    app::App& App() { return server_->App(); }

    support::TempDir root_;
    std::unique_ptr<support::TestServer> server_ =
        std::make_unique<support::TestServer>(root_.Path());
};

}  // namespace admin_test
