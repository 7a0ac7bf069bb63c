// Two instances over one PostgreSQL database, as behind a load balancer: what one learns of a
// client, the other knows. Skipped without a server (QUILLET_TEST_DATABASE_URL).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "models/key_value.hpp"
#include "models/pg_db.hpp"
#include "models/records.hpp"
#include "services/upload_sessions.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

namespace {

// How long a state this file waits for may take on a loaded machine: a change normally reaches the
// other instance within milliseconds, and each wait ends as soon as it has.
constexpr auto kPatience = std::chrono::seconds(30);

class Instance {
public:
    explicit Instance(const std::string& databaseUrl,
                      const std::filesystem::path& secretFile = {}) {
        app::Options options;
        options.secretFile = secretFile;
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
    app::App& App() { return *app_; }
    std::filesystem::path Root() const { return root_.Path(); }

private:
    support::TempDir root_;
    std::unique_ptr<app::App> app_;
};

support::Fields from(const std::string& name) {
    return {{"X-Real-IP", support::ClientAddress(name)}};
}

std::optional<std::string> fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

#define SKIP_WITHOUT_POSTGRESQL()                                          \
    if (support::PgTestUrl().empty()) {                                    \
        GTEST_SKIP() << "no PostgreSQL given (QUILLET_TEST_DATABASE_URL)"; \
    }

TEST(SharedStateApiTest, AFailedGuessOnOneInstanceLocksTheAddressOnEvery) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());

    auto shared = second.Client().PostForm(
        "/share/text/", {{"text", "hello"}, {"expire_style", "forever"}}, from("sender"));
    ASSERT_EQ(shared.status, 200) << shared.body;
    const std::string code = shared.json["detail"]["code"];
    // The share made on one instance is handed out by the other.
    EXPECT_EQ(first.Client()
                  .PostJson("/share/select/", {{"code", code}}, from("reader"))
                  .json["detail"]["text"],
              "hello");

    EXPECT_EQ(
        first.Client().PostJson("/share/select/", {{"code", "00000"}}, from("guesser")).status,
        404);
    auto refused = second.Client().PostJson("/share/select/", {{"code", code}}, from("guesser"));
    EXPECT_EQ(refused.status, 423) << refused.body;
    EXPECT_EQ(refused.Header("Retry-After"), "60");
    EXPECT_EQ(
        second.Client().PostJson("/share/select/", {{"code", code}}, from("someone else")).status,
        200);
}

// The first instance draws the secret and the first password; the second reads them, so a token one
// instance issues opens the other, and a setting changed on one reaches the other without a
// restart.
TEST(SharedStateApiTest, InstancesShareSecretPasswordAndSettings) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());

    EXPECT_EQ(first.App().Secret().Raw(), second.App().Secret().Raw());
    const auto password = fileText(first.Root() / "data" / "initial_admin_password");
    ASSERT_TRUE(password) << "the first instance did not write the password file";
    EXPECT_FALSE(std::filesystem::exists(second.Root() / "data" / "initial_admin_password"));
    // The records hold the password's hash, never the password.
    const std::string stored = second.App().Settings().GetString("admin_token");
    EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
    auto row = second.App().Records().KeyValues().FindByKey("initial_admin_password");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value.find(*password), std::string::npos);
    EXPECT_EQ(second.Client().PostJson("/admin/login", {{"password", *password}}).status, 200);

    auto login = first.Client().PostJson("/admin/login", {{"password", *password}});
    ASSERT_EQ(login.status, 200) << login.body;
    const support::Fields bearer = {
        {"Authorization", "Bearer " + login.json["detail"]["token"].get<std::string>()},
        {"Content-Type", "application/json"}};
    auto changed = second.Client().Send(
        "PATCH", "/admin/config/update",
        utils::Json{{"admin_token", *password}, {"name", "shared site"}}.dump(), bearer);
    ASSERT_EQ(changed.status, 200) << changed.body;

    const auto start = std::chrono::steady_clock::now();
    std::string seen;
    while (std::chrono::steady_clock::now() - start < kPatience) {
        seen = first.Client().Send("POST", "/", "", {}).json["detail"].value("name", std::string());
        if (seen == "shared site") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, "shared site")
        << "the change did not reach the other instance within " << kPatience.count() << " s";
}

// A password changed through one instance ends, on the other as well, every token issued before.
TEST(SharedStateApiTest, APasswordChangeOnOneInstanceEndsEarlierTokensOnEvery) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());
    const auto password = fileText(first.Root() / "data" / "initial_admin_password");
    ASSERT_TRUE(password);
    auto login = second.Client().PostJson("/admin/login", {{"password", *password}});
    ASSERT_EQ(login.status, 200) << login.body;
    const support::Fields bearer = {
        {"Authorization", "Bearer " + login.json["detail"]["token"].get<std::string>()},
        {"Content-Type", "application/json"}};
    ASSERT_EQ(second.Client().Send("GET", "/admin/dashboard", "", bearer).status, 200);
    ASSERT_EQ(first.Client().Send("GET", "/admin/dashboard", "", bearer).status, 200);

    auto changed = first.Client().Send(
        "PATCH", "/admin/config/update",
        utils::Json{{"admin_token", "another password"}, {"current_password", *password}}.dump(),
        bearer);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(first.Client().Send("GET", "/admin/dashboard", "", bearer).status, 401);
    const auto start = std::chrono::steady_clock::now();
    int seen = 0;
    while (std::chrono::steady_clock::now() - start < kPatience) {
        seen = second.Client().Send("GET", "/admin/dashboard", "", bearer).status;
        if (seen == 401) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, 401) << "the old token still opened the other instance after "
                         << kPatience.count() << " s";
    EXPECT_EQ(second.Client().PostJson("/admin/login", {{"password", *password}}).status, 401);
    EXPECT_EQ(second.Client().PostJson("/admin/login", {{"password", "another password"}}).status,
              200);
}

// With the secret in a file beside every instance, the records hold no secret at all: nothing in
// them signs a token or a download link.
TEST(SharedStateApiTest, WithASecretFileTheRecordsHoldNoSecret) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    support::TempDir outside;
    const std::filesystem::path file = outside.Path() / "secret";
    std::ofstream(file) << std::string(64, 'b') << "\n";
    Instance first(schema.Url(), file);
    Instance second(schema.Url(), file);
    EXPECT_EQ(first.App().Secret().Raw(), std::string(32, '\xbb'));
    EXPECT_EQ(second.App().Secret().Raw(), first.App().Secret().Raw());
    EXPECT_FALSE(first.App().Records().KeyValues().FindByKey("server_secret"));

    const auto password = fileText(first.Root() / "data" / "initial_admin_password");
    ASSERT_TRUE(password);
    auto login = first.Client().PostJson("/admin/login", {{"password", *password}});
    ASSERT_EQ(login.status, 200) << login.body;
    const support::Fields bearer = {
        {"Authorization", "Bearer " + login.json["detail"]["token"].get<std::string>()}};
    EXPECT_EQ(second.Client().Send("GET", "/admin/dashboard", "", bearer).status, 200);
}

// An instance whose listening connection is cut reconnects and reads the settings again, so a
// change made while it could not hear is not lost.
TEST(SharedStateApiTest, AChangeMadeWhileAnInstanceCouldNotListenStillReachesIt) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());
    auto db = models::PgDb::Open(schema.Url(), 1);
    ASSERT_TRUE(db) << db.error().message;

    // The listeners of this schema's channel, and only those: other tests share the server.
    const std::string listeners =
        "FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
        "query LIKE '%' || 'quillet_' || md5(current_schema()) || '%'";
    auto count = [&](const std::string& what) {
        auto rows = (*db)->Query("SELECT " + what + " " + listeners, {});
        EXPECT_TRUE(rows) << rows.error().message;
        return rows ? std::get<int64_t>(rows->front().front()) : -1;
    };
    const auto listening = std::chrono::steady_clock::now();
    while (count("count(*)") < 2 && std::chrono::steady_clock::now() - listening < kPatience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(count("count(pg_terminate_backend(pid))"), 2) << "both instances listen";
    second.App().Settings().UpdateConfig({{"name", "changed unheard"}});

    const auto start = std::chrono::steady_clock::now();
    while (first.App().Settings().GetString("name") != "changed unheard" &&
           std::chrono::steady_clock::now() - start < kPatience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(first.App().Settings().GetString("name"), "changed unheard");
}

// Failed retrievals on every instance count against one budget: a failure on the second instance
// waits once the first has used the budget up.
TEST(SharedStateApiTest, FailedGuessesOnEveryInstanceShareOneBudget) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());
    first.App().Settings().UpdateConfig({{"guess_budget", 1}});
    second.App().Settings().UpdateConfig({{"guess_budget", 1}});

    auto timed = [](Instance& instance, const std::string& ip) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            instance.Client().PostJson("/share/select/", {{"code", "00000"}}, from(ip)).status,
            404);
        return std::chrono::steady_clock::now() - start;
    };
    // Two failures a minute against a budget of one: the longest wait, 3 s, the only one a budget
    // of one gives. 2 s tells it from none, with room on both sides for a slow machine's own
    // delays.
    EXPECT_LT(timed(first, "guesser one"), std::chrono::seconds(2));
    EXPECT_GE(timed(second, "guesser two"), std::chrono::seconds(2));
}

// An upload session's locks hold across instances: one index excludes the same index and the whole
// session elsewhere, not another index.
TEST(SharedStateApiTest, UploadSessionLocksHoldAcrossInstances) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());
    models::Records& here = first.App().Records();
    models::Records& there = second.App().Records();

    auto chunkZero = here.HoldUploadSession("session-a", 0);
    ASSERT_NE(chunkZero, nullptr);
    auto chunkOne = there.HoldUploadSession("session-a", 1);
    EXPECT_NE(chunkOne, nullptr) << "another index of the session was refused";
    chunkOne.reset();

    std::atomic<bool> sameIndexTaken = false;
    std::atomic<bool> sessionTaken = false;
    std::thread sameIndex([&] {
        auto held = there.HoldUploadSession("session-a", 0);
        sameIndexTaken = held != nullptr;
    });
    std::thread wholeSession([&] {
        auto held = there.HoldUploadSession("session-a", std::nullopt);
        sessionTaken = held != nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sameIndexTaken) << "the same index was taken twice";
    EXPECT_FALSE(sessionTaken) << "the session was taken while one of its chunks was held";
    chunkZero.reset();
    sameIndex.join();
    wholeSession.join();
    EXPECT_TRUE(sameIndexTaken);
    EXPECT_TRUE(sessionTaken);
}

// Each instance keeps its upload sessions' locks in memory of its own; a session held by one still
// excludes the same session on another, through the records they share, and is free there once
// released.
TEST(SharedStateApiTest, AnUploadSessionHeldByOneInstanceWaitsOnAnother) {
    SKIP_WITHOUT_POSTGRESQL();
    support::PgTestSchema schema(support::PgTestUrl());
    Instance first(schema.Url());
    Instance second(schema.Url());
    ASSERT_NE(&first.App().Uploads(), &second.App().Uploads());

    std::optional<services::SessionLockTable::Guard> held(
        first.App().Uploads().LockSession("session-b"));
    std::atomic<bool> chunkTaken = false;
    std::thread chunk([&] {
        auto guard = second.App().Uploads().LockChunk("session-b", 3);
        chunkTaken = true;
    });
    // Another session is not held up meanwhile.
    { auto other = second.App().Uploads().LockSession("session-c"); }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(chunkTaken)
        << "a chunk of the session was written on one instance while another held it";
    held.reset();
    chunk.join();
    EXPECT_TRUE(chunkTaken);
}

}  // namespace
