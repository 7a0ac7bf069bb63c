#include "utils/password_hash.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(PasswordHash, AHashVerifiesItsPasswordAloneAndEachHashHasItsOwnSalt) {
    auto hash = utils::HashPassword("correct horse");
    ASSERT_TRUE(hash) << hash.error().message;
    EXPECT_TRUE(utils::IsPasswordHash(*hash)) << *hash;
    EXPECT_TRUE(hash->starts_with("$argon2id$"));
    EXPECT_EQ(hash->find("correct horse"), std::string::npos);
    EXPECT_TRUE(utils::VerifyPassword("correct horse", *hash));
    for (const char* wrong : {"correct hors", "correct horse ", "", "Correct horse"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(utils::VerifyPassword(wrong, *hash));
    }
    auto again = utils::HashPassword("correct horse");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *hash);
    EXPECT_TRUE(utils::VerifyPassword("correct horse", *again));
    // A password with a NUL inside is taken whole, not cut at the NUL.
    auto nul = utils::HashPassword(std::string("a\0b", 3));
    ASSERT_TRUE(nul);
    EXPECT_FALSE(utils::VerifyPassword("a", *nul));
    EXPECT_TRUE(utils::VerifyPassword(std::string("a\0b", 3), *nul));
}

// A password an older release stored as it is still signs in until the start-up hashes it; an empty
// or broken stored value lets nothing in.
TEST(PasswordHash, StoredValuesThatAreNoHash) {
    EXPECT_FALSE(utils::IsPasswordHash("123456"));
    EXPECT_TRUE(utils::VerifyPassword("123456", "123456"));
    EXPECT_FALSE(utils::VerifyPassword("12345", "123456"));
    EXPECT_FALSE(utils::VerifyPassword("", ""));
    EXPECT_FALSE(utils::VerifyPassword("x", "$argon2id$v=19$m=19456,t=2,p=1$broken"));
    EXPECT_FALSE(utils::VerifyPassword("$argon2id$v=19$m=19456,t=2,p=1$broken",
                                       "$argon2id$v=19$m=19456,t=2,p=1$broken"));
}

}  // namespace
