/*
 * Checks http::Router against one small route table. The registered handlers answer with their own
 * names, so running the matched handler shows which route was chosen. Find takes the method, the
 * decoded path, the raw path and the query, and the kind of its result tells which other fields
 * are worth reading.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "support/await.hpp"

namespace {

using Kind = http::Router::Match::Kind;

http::Router tableRouter() {
    http::Router r;
    // The name is captured by copy, since the parameter is gone once named returns. A lambda
    // coroutine reads its captures from the closure and not from its own frame, so the router
    // holding the handler must outlive the task.
    const auto named = [](std::string name) {
        return [name](const http::Request&) -> http::Task { co_return http::Text(200, name); };
    };
    r.Add("GET", "/", named("index"));
    r.Add("POST", "/", named("config"));
    r.Add("GET", "/robots.txt", named("robots"));
    r.Add("GET", "/assets/*filepath", named("asset"));
    r.Add("POST", "/share/text/", named("text"));
    r.Add("POST", "/chunk/upload/chunk/:uploadId/:chunkIndex", named("chunk"));
    r.Add("GET", "/chunk/upload/status/:uploadId", named("status"));
    r.Add("POST", "/admin/login", named("login"));
    return r;
}

struct Case {
    std::string method;
    std::string path;
    Kind kind;
    std::string handler = {};   // kRoute: the handler's name
    std::string params = {};    // kRoute: "name=value;..."
    std::string location = {};  // kRedirect
    int status = 0;             // kRedirect
};

TEST(Router, MatchesRedirectsAndMissesAsTheTableSays) {
    const http::Router router = tableRouter();
    // A path that is off by one trailing slash redirects only if the other form has a route for
    // the same method. GET gets 301 and POST gets 307, which makes the client repeat the method
    // and body. A ":name" segment must not be empty, while a "*name" value keeps its leading slash
    // and may be just "/".
    const std::vector<Case> cases = {
        {"GET", "/", Kind::kRoute, "index"},
        {"POST", "/", Kind::kRoute, "config"},
        {"PUT", "/", Kind::kNotFound},
        {"GET", "/robots.txt", Kind::kRoute, "robots"},
        {"GET", "/robots.txt/", Kind::kRedirect, "", "", "/robots.txt", 301},
        {"POST", "/share/text", Kind::kRedirect, "", "", "/share/text/", 307},
        {"CONNECT", "/share/text", Kind::kNotFound},
        {"GET", "/share/text/", Kind::kNotFound},
        {"GET", "/admin/login", Kind::kNotFound},
        {"GET", "/assets/app.js", Kind::kRoute, "asset", "filepath=/app.js"},
        {"GET", "/assets/", Kind::kRoute, "asset", "filepath=/"},
        {"GET", "/assets/a/b/c.css", Kind::kRoute, "asset", "filepath=/a/b/c.css"},
        {"GET", "/assets", Kind::kRedirect, "", "", "/assets/", 301},
        {"POST", "/chunk/upload/chunk/abc/3", Kind::kRoute, "chunk", "uploadId=abc;chunkIndex=3"},
        {"POST", "/chunk/upload/chunk/abc/3/", Kind::kRedirect, "", "", "/chunk/upload/chunk/abc/3",
         307},
        {"POST", "/chunk/upload/chunk/abc", Kind::kNotFound},
        {"POST", "/chunk/upload/chunk//3", Kind::kNotFound},
        {"GET", "/chunk/upload/status/u1", Kind::kRoute, "status", "uploadId=u1"},
        {"GET", "/nothing", Kind::kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // No row has escapes in its path, so the same string serves as the decoded and the raw
        // path.
        const auto m = router.Find(c.method, c.path, c.path, "");
        // A wrong kind must stop the test here, because the next block dereferences the handler.
        ASSERT_EQ(m.kind, c.kind);
        if (c.kind == Kind::kRoute) {
            // The temporary request lives until the end of this statement's full expression, and
            // Await has the response by then, so the handler's reference stays valid.
            EXPECT_EQ(support::Await((*m.handler)(http::Request{})).body, c.handler);
            std::string params;
            // Joining the pairs checks their order as well: "uploadId=abc;chunkIndex=3".
            for (const auto& [k, v] : m.params) {
                params += (params.empty() ? "" : ";") + k + "=" + v;
            }
            EXPECT_EQ(params, c.params);
        }
        if (c.kind == Kind::kRedirect) {
            EXPECT_EQ(m.location, c.location);
            EXPECT_EQ(m.status, c.status);
        }
    }
}

TEST(Router, RedirectKeepsTheQueryAndTheRawPath) {
    const http::Router router = tableRouter();
    // The route is found by the decoded path, but the location is built from the raw one:
    // "/robots%2etxt/" loses its slash, keeps its escape and gains "?a=1".
    const auto m = router.Find("GET", "/robots.txt/", "/robots%2etxt/", "a=1");
    ASSERT_EQ(m.kind, Kind::kRedirect);
    EXPECT_EQ(m.location, "/robots%2etxt?a=1");
}

}  // namespace
