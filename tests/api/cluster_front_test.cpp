// The suite's run through nginx in front of three instances (QUILLET_TEST_CLUSTER=nginx): the proxy
// spreads the requests over every instance, each got the test's routes, and all of them keep
// content in S3.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

namespace {

TEST(ClusterFrontTest, RequestsReachEveryInstanceAndEachStoresInTheSameS3Folder) {
    if (!support::TestServer::Clustered()) {
        GTEST_SKIP() << "runs only through nginx (QUILLET_TEST_CLUSTER=nginx)";
    }
    std::mutex mu;  // guards answered
    std::map<const app::App*, int> answered;
    support::TempDir root;
    support::TestServer server(root.Path(), [&](app::App& app) {
        app.Router().Add("GET", "/test/who",
                         [&, instance = &app](const http::Request&) -> http::Task {
                             std::scoped_lock lock(mu);
                             ++answered[instance];
                             co_return http::Text(200, "here");
                         });
    });
    ASSERT_EQ(server.Instances().size(), 3u);

    support::TestClient client(server.Port());
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(client.Get("/test/who").body, "here");
    }
    std::scoped_lock lock(mu);
    EXPECT_EQ(answered.size(), 3u);

    std::set<std::string> storagePaths;
    for (app::App* instance : server.Instances()) {
        EXPECT_EQ(instance->Settings().GetString("file_storage"), "s3");
        storagePaths.insert(instance->Settings().GetString("storage_path"));
    }
    ASSERT_EQ(storagePaths.size(), 1u);
    EXPECT_NE(*storagePaths.begin(), "");
}

}  // namespace
