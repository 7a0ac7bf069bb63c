// Two instances over one PostgreSQL database, as behind a load balancer: what one learns of a client, the
// other knows. Skipped without a server (QUILLET_TEST_DATABASE_URL).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

namespace {

class Instance {
public:
    explicit Instance(const std::string& databaseUrl) {
        app::Options options;
        options.root = root_.Path();
        options.address = "127.0.0.1";
        options.port = 0;
        options.startScheduler = false;
        options.databaseUrl = databaseUrl;
        app_ = std::make_unique<app::App>(options);
        app_->Listen();
        app_->Start();
    }
    support::TestClient Client() const { return support::TestClient(app_->Port()); }

private:
    support::TempDir root_;
    std::unique_ptr<app::App> app_;
};

support::Fields from(const std::string& name) { return {{"X-Real-IP", support::ClientAddress(name)}}; }

TEST(SharedStateApiTest, AFailedGuessOnOneInstanceLocksTheAddressOnEvery) {
    if (support::PgTestUrl().empty()) {
        GTEST_SKIP() << "no PostgreSQL given (QUILLET_TEST_DATABASE_URL)";
    }
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());

    auto shared = second.Client().PostForm("/share/text/", {{"text", "hello"}, {"expire_style", "forever"}},
                                           from("sender"));
    ASSERT_EQ(shared.status, 200) << shared.body;
    const std::string code = shared.json["detail"]["code"];
    // The share made on one instance is handed out by the other.
    EXPECT_EQ(first.Client().PostJson("/share/select/", {{"code", code}}, from("reader")).json["detail"]["text"],
              "hello");

    EXPECT_EQ(first.Client().PostJson("/share/select/", {{"code", "00000"}}, from("guesser")).status, 404);
    auto refused = second.Client().PostJson("/share/select/", {{"code", code}}, from("guesser"));
    EXPECT_EQ(refused.status, 423) << refused.body;
    EXPECT_EQ(refused.Header("Retry-After"), "60");
    EXPECT_EQ(second.Client().PostJson("/share/select/", {{"code", code}}, from("someone else")).status, 200);
}

}  // namespace
