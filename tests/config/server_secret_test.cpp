/*
 * Checks how the server secret is created, read back and turned into keys for admin tokens.
 * LoadOrCreate writes a missing file and reads an existing one, while LoadFrom only reads. Both
 * report an error for content that is not a full secret in hex. The token test needs no file: it
 * builds secrets from raw bytes and changes the generation between checks.
 */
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
        // mkdtemp replaces the X characters in place, so pattern holds the real path only after
        // this call.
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
    // Two hex digits for each of the 32 bytes.
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The secret is the only entry, so creating it leaves no helper file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1);

    auto second = config::ServerSecret::LoadOrCreate(dir_ / "data");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Raw(), first->Raw());
}

TEST_F(ServerSecretTest, DamagedFileIsAnErrorNotReplaced) {
    fs::create_directories(dir_ / "data");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load.
    std::ofstream(dir_ / "data" / "server_secret") << "not hex";
    auto loaded = config::ServerSecret::LoadOrCreate(dir_ / "data");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(fileText(), "not hex");
}

TEST_F(ServerSecretTest, TokenKeyDependsOnTheSecretAloneAndTokensEndWithTheirGeneration) {
    const config::ServerSecret a(std::string(32, 'a'));
    const config::ServerSecret b(std::string(32, 'b'));
    EXPECT_EQ(a.TokenKey().size(), 32u);
    EXPECT_EQ(a.TokenKey(), config::ServerSecret(std::string(32, 'a')).TokenKey());
    EXPECT_NE(a.TokenKey(), b.TokenKey());

    int64_t generation = 4;
    // The lambda captures generation by reference, so setting it to 5 below changes what this same
    // object accepts.
    const utils::JWTUtil tokens = a.AdminJwt([&] { return generation; });
    const std::string token = tokens.CreateToken({{"is_admin", true}}, 60);
    EXPECT_TRUE(tokens.VerifyToken(token));
    // The generation matches here; only the key differs.
    EXPECT_FALSE(b.AdminJwt([&] { return generation; }).VerifyToken(token));
    // Signed with the right key but without a generation, or with an earlier one: refused.
    EXPECT_FALSE(tokens.VerifyToken(a.AdminJwt().CreateToken({{"is_admin", true}}, 60)));
    generation = 5;
    EXPECT_FALSE(tokens.VerifyToken(token));
    EXPECT_TRUE(tokens.VerifyToken(tokens.CreateToken({{"is_admin", true}}, 60)));
}

TEST_F(ServerSecretTest, ASecretFileIsReadAsGivenAndNeverDrawn) {
    const fs::path file = dir_ / "secret";
    EXPECT_FALSE(config::ServerSecret::LoadFrom(file));
    EXPECT_FALSE(fs::exists(file));
    std::ofstream(file) << std::string(64, 'c') << "\n";
    auto loaded = config::ServerSecret::LoadFrom(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The 64 characters are read as 32 pairs, each "cc" giving the byte 0xcc.
    EXPECT_EQ(loaded->Raw(), std::string(32, '\xcc'));
    // Valid hex, but one byte instead of 32.
    std::ofstream(file) << "cc";
    EXPECT_FALSE(config::ServerSecret::LoadFrom(file));
}

}  // namespace
