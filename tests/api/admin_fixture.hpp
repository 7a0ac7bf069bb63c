// A running server with the administrator's password at hand, for the administration endpoints'
// tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/server_secret.hpp"
#include "models/file_codes.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"
#include "utils/json.hpp"
#include "utils/jwt_util.hpp"
#include "utils/sha256.hpp"

namespace admin_test {

class AdminApiTest : public ::testing::Test {
protected:
    // The first instance's data folder.
    std::filesystem::path DataDir() const { return server_->App().Paths().data; }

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

    // A raw body the endpoint must refuse with `status` and `message`, and no detail.
    struct Refusal {
        const char* name;
        std::string body;
        int status;
        const char* message;
    };

    template <size_t N>
    void ExpectRefusals(const std::string& method, const std::string& target,
                        const Refusal (&refusals)[N], const std::string& token = {},
                        const std::function<void()>& afterEach = {}) const {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            support::Fields headers = {{"Content-Type", "application/json"}};
            if (!token.empty()) {
                headers.emplace_back("Authorization", "Bearer " + token);
            }
            auto reply = client().Send(method, target, r.body, headers);
            EXPECT_EQ(reply.status, r.status) << reply.body;
            EXPECT_EQ(reply.json["code"], r.status);
            EXPECT_EQ(reply.json["message"], r.message);
            EXPECT_FALSE(reply.json.contains("detail"));
            if (afterEach) {
                afterEach();
            }
        }
    }

    // Signs claims with the running server's own token key, to make tokens the login never issues.
    std::string SignedToken(const utils::Json& claims, int64_t lifetime, int64_t nowUnix) const {
        return server_->App().AdminTokens().CreateToken(claims, lifetime, nowUnix);
    }

    void Restart() {
        server_.reset();
        server_ = std::make_unique<support::TestServer>(root_.Path());
    }

    int64_t ShareCount() { return App().Records().Shares().Totals().count; }

    // True while the store the share's file went to holds it, on local disk or in S3.
    bool Stored(const models::FileCodes& share) {
        utils::Sha256 sha;
        return !App().Stores().Of(share).Hash(share.FullFilePath(), sha);
    }

    support::TestClient client() const { return support::TestClient(server_->Port()); }
    app::App& App() { return server_->App(); }

    support::TempDir root_;
    std::unique_ptr<support::TestServer> server_ =
        std::make_unique<support::TestServer>(root_.Path());
};

}  // namespace admin_test
