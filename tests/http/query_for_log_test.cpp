/*
 * Runs raw query strings through http::QueryForLog and checks that the values of code and key are
 * hidden while the rest keeps its raw spelling.
 */
#include <gtest/gtest.h>

#include "http/request.hpp"

namespace {

TEST(QueryForLog, RedactsCodesAndKeysHoweverTheyAreWritten) {
    // Names must match whole and in lower case, so "codes" and "Code" pass through. A value runs
    // to the next ampersand, so "1=2" is hidden whole.
    const std::pair<const char*, const char*> cases[] = {
        {"code=12345", "code=<redacted>"},
        {"key=abc&code=12345&file=2", "key=<redacted>&code=<redacted>&file=2"},
        {"%63ode=12345", "%63ode=<redacted>"},  // the server reads this name as "code" too
        {"code=1=2&&key=", "code=<redacted>&&key=<redacted>"},
        {"code", "code"},  // a name alone carries nothing
        {"codes=1&akey=2&Code=3", "codes=1&akey=2&Code=3"},
        {"page=2&size=10", "page=2&size=10"},
        {"&", "&"},
    };
    for (const auto& [raw, logged] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(http::QueryForLog(raw), logged);
    }
}

}  // namespace
