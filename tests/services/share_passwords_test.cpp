#include "services/share_passwords.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include "support/await.hpp"

namespace {

// Hashes are the library's own strings, and checks go through its verifier: a hash the library made
// itself verifies here, and ours verify there.
TEST(SharePasswords, HashesAndChecksAreTheLibrarysArgon2idAtInteractiveLimits) {
    const std::string password = "correct horse";
    auto ours = services::SharePasswords::HashNow(password);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->starts_with("$argon2id$")) << *ours;
    EXPECT_EQ(crypto_pwhash_str_verify(ours->c_str(), password.data(), password.size()), 0);
    EXPECT_EQ(crypto_pwhash_str_needs_rehash(ours->c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                             crypto_pwhash_MEMLIMIT_INTERACTIVE),
              0);

    char theirs[crypto_pwhash_STRBYTES] = {};
    ASSERT_EQ(
        crypto_pwhash_str(theirs, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE),
        0);
    struct Case {
        std::string hash, password;
        bool right;
    };
    const std::vector<Case> cases = {
        {*ours, password, true},
        {theirs, password, true},
        {*ours, "correct horsE", false},
        {*ours, "", false},
        {*ours, std::string("correct horse\0", 14), false},  // a NUL byte is part of the password
        {"", password, false},
        {"$argon2id$v=19$m=65536,t=2,p=1$garbage", password, false},
        {std::string(500, 'x'), password, false},
    };
    services::SharePasswords pool(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash + " / " + c.password);
        EXPECT_EQ(services::SharePasswords::VerifyNow(c.hash, c.password), c.right);
        EXPECT_EQ(support::Await(pool.Verify(c.hash, c.password)), c.right);
        EXPECT_EQ(pool.VerifyWaiting(c.hash, c.password), c.right);
    }
    // A salt of its own every time: the same password twice gives two hashes.
    auto again = support::Await(pool.Hash(password));
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *ours);
    EXPECT_TRUE(services::SharePasswords::VerifyNow(*again, password));
}

}  // namespace
