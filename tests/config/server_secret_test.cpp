#include "config/server_secret.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class ServerSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "secret-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string fileText() const {
        std::ifstream in(dir_ / "data" / "server_secret");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(ServerSecretTest, CreatedOncePrivatelyThenReadBack) {
    auto first = config::ServerSecret::LoadOrCreate(dir_ / "data");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->Raw().size(), 32u);

    const fs::path file = dir_ / "data" / "server_secret";
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string hex = fileText();
    ASSERT_EQ(hex.back(), '\n');
    hex.pop_back();
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1);

    auto second = config::ServerSecret::LoadOrCreate(dir_ / "data");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Raw(), first->Raw());
}

TEST_F(ServerSecretTest, DamagedFileIsAnErrorNotReplaced) {
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "server_secret") << "not hex";
    auto loaded = config::ServerSecret::LoadOrCreate(dir_ / "data");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(fileText(), "not hex");
}

TEST_F(ServerSecretTest, TokenKeyDependsOnSecretAndPassword) {
    const config::ServerSecret a(std::string(32, 'a'));
    const config::ServerSecret b(std::string(32, 'b'));
    EXPECT_EQ(a.TokenKey("907183").size(), 32u);
    EXPECT_EQ(a.TokenKey("907183"), a.TokenKey("907183"));
    EXPECT_NE(a.TokenKey("907183"), a.TokenKey("907184"));
    EXPECT_NE(a.TokenKey("907183"), b.TokenKey("907183"));

    // A token made for one password does not verify under another.
    const std::string token = a.AdminJwt("907183").CreateToken({{"is_admin", true}}, 60);
    EXPECT_TRUE(a.AdminJwt("907183").VerifyToken(token));
    EXPECT_FALSE(a.AdminJwt("907184").VerifyToken(token));
}

}  // namespace
