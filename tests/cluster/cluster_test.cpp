// Checks across the instances of a running cluster (scripts/cluster.sh up): the instances share one
// database and one bucket, so whatever one instance holds or counts, every other must see. Each
// case skips when QUILLET_CLUSTER_URL is unset; source the env file cluster.sh up prints (with set
// -a) to run them.
//
// The fault case (FaultTest) also kills and restarts instances through QUILLET_CLUSTER_CONTROL (the
// path of cluster.sh); scripts/fault_test.sh runs it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_client.hpp"
#include "utils/json.hpp"
#include "utils/sha256.hpp"

namespace {

using support::Fields;
using support::Reply;
using support::TestClient;
using utils::Json;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1024 * 1024;
// The store's smallest part: smaller chunks would stay on the disk of whichever instance took them.
constexpr int64_t kChunkSize = 5 * kMiB;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The port of an "http://127.0.0.1:PORT" address.
uint16_t PortOf(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A number of this run, so what it sends is its own: the limiters' counts and the upload sessions
// live in the database and outlast a run.
uint32_t RunId() {
    static const uint32_t run = std::random_device{}();
    return run;
}

// A client address no earlier run used, so none finds itself blocked by the run before. IPv6, each
// in a /48 of its own: the limiters count a /64 and, for failed guesses, its /48 as well.
std::string FreshAddress() {
    static std::atomic<uint32_t> next{0};
    const uint32_t n = next++;
    return fmt::format("2001:db8:{:x}:{:x}::1", (RunId() + n) & 0xffff, RunId() >> 16);
}

// The sender's address, for an instance (X-Real-IP) and for nginx, which replaces X-Real-IP with
// its own peer and appends that peer to X-Forwarded-For, whose right-most untrusted entry the
// service then reads.
Fields From(const std::string& address, Fields extra = {}) {
    extra.emplace_back("X-Real-IP", address);
    extra.emplace_back("X-Forwarded-For", address);
    return extra;
}

// Bytes that differ at every position, so a chunk joined out of place shows.
std::string Patterned(size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 131 + i / 4093 + seed * 7919) & 0xff);
    }
    return out;
}

struct Cluster {
    TestClient nginx{0};
    std::vector<TestClient> instances;  // each addressed directly
    std::vector<std::string> names;     // "instance 1", ...
    std::string password;
    std::string databaseUrl;

    // The instances, then nginx.
    std::vector<std::pair<std::string, TestClient>> All() const {
        std::vector<std::pair<std::string, TestClient>> all;
        for (size_t i = 0; i < instances.size(); ++i) {
            all.emplace_back(names[i], instances[i]);
        }
        all.emplace_back("nginx", nginx);
        return all;
    }
};

std::optional<Cluster> FromEnvironment() {
    const std::string url = Env("QUILLET_CLUSTER_URL");
    if (url.empty()) {
        return std::nullopt;
    }
    Cluster c;
    c.nginx = TestClient(PortOf(url));
    std::istringstream urls(Env("QUILLET_INSTANCE_URLS"));
    for (std::string one; urls >> one;) {
        c.instances.emplace_back(PortOf(one));
        c.names.push_back(fmt::format("instance {} ({})", c.instances.size(), one));
    }
    c.password = Env("QUILLET_ADMIN_PASSWORD");
    c.databaseUrl = Env("QUILLET_DATABASE_URL");
    return c;
}

#define REQUIRE_CLUSTER()                                                                      \
    const auto maybeCluster = FromEnvironment();                                               \
    if (!maybeCluster) {                                                                       \
        GTEST_SKIP()                                                                           \
            << "QUILLET_CLUSTER_URL is unset: start a cluster with scripts/cluster.sh up and " \
               "source the env file it prints";                                                \
    }                                                                                          \
    const Cluster& cluster = *maybeCluster

// The administrator on one instance: the token is asked of the instance the update goes to.
// `sent`, when given, is set to the moment the update itself went out, after the login.
void UpdateSettings(const Cluster& cluster, const TestClient& on, Json changes,
                    Clock::time_point* sent = nullptr) {
    auto login = on.PostJson("/admin/login", {{"password", cluster.password}});
    ASSERT_EQ(login.status, 200) << login.body;
    changes["admin_token"] = cluster.password;
    if (sent != nullptr) {
        *sent = Clock::now();
    }
    auto updated =
        on.Send("PATCH", "/admin/config/update", utils::WriteJson(changes),
                {{"Authorization", "Bearer " + login.json["detail"]["token"].get<std::string>()},
                 {"Content-Type", "application/json"}});
    ASSERT_EQ(updated.status, 200) << updated.body;
}

// Puts a setting back as it was when the test ends, however it ends.
struct RestoreSetting {
    const Cluster& cluster;
    std::string key;
    Json value;
    ~RestoreSetting() { UpdateSettings(cluster, cluster.instances[0], {{key, value}}); }
};

Json PublicSettings(const TestClient& on) {
    return on.Send("POST", "/").json["detail"];
}

// Waits until every instance serves `key` as `value` in its public settings, for at most `limit`
// after `since`; answers the slowest instance's delay in milliseconds, or -1 when one never did.
double WaitUntilEverywhere(const Cluster& cluster, const std::string& key, const Json& value,
                           Clock::time_point since, std::chrono::seconds limit) {
    double slowest = 0;
    for (size_t i = 0; i < cluster.instances.size(); ++i) {
        for (;;) {
            if (PublicSettings(cluster.instances[i])[key] == value) {
                slowest = std::max(
                    slowest,
                    std::chrono::duration<double, std::milli>(Clock::now() - since).count());
                break;
            }
            if (Clock::now() - since > limit) {
                ADD_FAILURE() << cluster.names[i] << " did not serve " << key << " = "
                              << value.dump() << " within " << limit.count() << " s";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return slowest;
}

// Selects a share through one address and, for a file, downloads it through another (an instance
// must honour the links every other instance hands out); answers the text or the file's bytes.
std::optional<std::string> Retrieve(const TestClient& selectVia, const TestClient& downloadVia,
                                    const std::string& code, bool file) {
    const std::string address = FreshAddress();
    auto picked = selectVia.PostJson("/share/select/", {{"code", code}}, From(address));
    if (picked.status != 200) {
        ADD_FAILURE() << "select " << code << ": " << picked.status << " " << picked.body;
        return std::nullopt;
    }
    const std::string text = picked.json["detail"].value("text", std::string());
    if (!file) {
        return text;
    }
    auto download = downloadVia.Get(text, From(address));
    if (download.status != 200) {
        ADD_FAILURE() << "download " << code << ": " << download.status << " "
                      << download.body.substr(0, 200);
        return std::nullopt;
    }
    return download.body;
}

TEST(ClusterTest, ChunksSentToDifferentInstancesJoinIntoOneFileEveryInstanceServes) {
    REQUIRE_CLUSTER();
    // One chunk to each instance and one through nginx: 4 chunks, all but the last of the store's
    // minimum part size.
    const int64_t fileSize = 3 * kChunkSize + kMiB;
    const Json before = PublicSettings(cluster.nginx)["uploadSize"];
    std::optional<RestoreSetting> restore;
    if (before.get<int64_t>() < fileSize) {
        UpdateSettings(cluster, cluster.instances[0], {{"uploadSize", 4 * kChunkSize}});
        restore.emplace(cluster, "uploadSize", before);
        // only a wait here, as long as a loaded machine may need: the settings test times the
        // spread
        ASSERT_GE(WaitUntilEverywhere(cluster, "uploadSize", 4 * kChunkSize, Clock::now(),
                                      std::chrono::seconds(60)),
                  0);
    }

    const std::string file = Patterned(fileSize, 1);
    const std::string sender = FreshAddress();
    auto opened = cluster.nginx.PostJson("/chunk/upload/init/",
                                         {{"file_name", fmt::format("across-{:x}.bin", RunId())},
                                          {"chunk_size", kChunkSize},
                                          {"file_size", fileSize},
                                          {"file_hash", utils::SHA256(file)}},
                                         From(sender));
    ASSERT_EQ(opened.status, 200) << opened.body;
    const std::string id = opened.json["detail"]["upload_id"];
    const auto targets = cluster.All();
    ASSERT_EQ(targets.size(), 4u) << "three instances and nginx";
    for (size_t i = 0; i < targets.size(); ++i) {
        auto put = targets[i].second.PostMultipart(
            fmt::format("/chunk/upload/chunk/{}/{}", id, i), {},
            {{"chunk", "blob", file.substr(i * kChunkSize, kChunkSize)}}, From(sender));
        ASSERT_EQ(put.status, 200)
            << "chunk " << i << " to " << targets[i].first << ": " << put.body;
    }
    // Every instance reports the whole session, whichever took each chunk.
    for (const auto& [name, client] : targets) {
        auto status = client.Get("/chunk/upload/status/" + id, From(sender));
        ASSERT_EQ(status.status, 200) << name << ": " << status.body;
        EXPECT_EQ(status.json["detail"]["uploaded_chunks"], Json::array({0, 1, 2, 3})) << name;
    }
    auto done =
        cluster.instances[1].PostJson("/chunk/upload/complete/" + id,
                                      {{"expire_style", "day"}, {"expire_value", 1}}, From(sender));
    ASSERT_EQ(done.status, 200) << done.body;
    const std::string code = done.json["detail"]["code"];

    for (size_t i = 0; i < targets.size(); ++i) {
        const auto& [name, client] = targets[i];
        const auto& [nextName, next] = targets[(i + 1) % targets.size()];
        SCOPED_TRACE("selected through " + name + ", downloaded through " + nextName);
        auto got = Retrieve(client, next, code, true);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), file.size());
        EXPECT_TRUE(*got == file) << "the download differs from the upload";
    }
}

TEST(ClusterTest, ShareForOneRetrievalIsHandedOutOnceAcrossInstances) {
    REQUIRE_CLUSTER();
    const auto targets = cluster.All();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        const std::string text = fmt::format("once only {}", FreshAddress());
        auto shared = cluster.nginx.PostForm(
            "/share/text/", {{"text", text}, {"expire_style", "count"}, {"expire_value", "1"}},
            From(FreshAddress()));
        ASSERT_EQ(shared.status, 200) << shared.body;
        const std::string code = shared.json["detail"]["code"];

        constexpr int kSelects = 20;
        std::vector<Reply> replies(kSelects);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kSelects; ++i) {
            threads.emplace_back([&, i] {
                const std::string address = FreshAddress();
                ready++;
                while (ready < kSelects) {
                    std::this_thread::yield();
                }
                replies[i] = targets[i % targets.size()].second.PostJson(
                    "/share/select/", {{"code", code}}, From(address));
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        int handedOut = 0;
        for (int i = 0; i < kSelects; ++i) {
            if (replies[i].status == 200) {
                ++handedOut;
                EXPECT_EQ(replies[i].json["detail"]["text"], text);
            } else {
                EXPECT_EQ(replies[i].status, 404)
                    << targets[i % targets.size()].first << ": " << replies[i].body;
            }
        }
        EXPECT_EQ(handedOut, 1);
    }
}

TEST(ClusterTest, AddressBlockedByOneInstanceIsBlockedByEvery) {
    REQUIRE_CLUSTER();
    ASSERT_EQ(PublicSettings(cluster.nginx).value("errorCount", 1), 1)
        << "the default errorCount is assumed";
    const auto targets = cluster.All();
    // The guess goes to each instance in turn; the address it came from is then refused everywhere.
    for (const auto& [guessedAt, client] : targets) {
        SCOPED_TRACE("guessed at " + guessedAt);
        const std::string guesser = FreshAddress();
        // lower-case letters are never part of a drawn code
        auto missed = client.PostJson("/share/select/", {{"code", "zzzzz"}}, From(guesser));
        ASSERT_EQ(missed.status, 404) << missed.body;
        for (const auto& [name, other] : targets) {
            auto refused = other.PostJson("/share/select/", {{"code", "zzzzz"}}, From(guesser));
            EXPECT_EQ(refused.status, 423) << name << ": " << refused.body;
        }
        // another address is not affected
        EXPECT_EQ(targets.back()
                      .second.PostJson("/share/select/", {{"code", "zzzzz"}}, From(FreshAddress()))
                      .status,
                  404);
    }
}

TEST(ClusterTest, SettingsChangeReachesEveryInstanceWithinTwoSeconds) {
    REQUIRE_CLUSTER();
    const RestoreSetting restore{cluster, "name", PublicSettings(cluster.instances[0])["name"]};
    for (size_t i = 0; i < cluster.instances.size(); ++i) {
        SCOPED_TRACE("changed on " + cluster.names[i]);
        const std::string name = "cluster " + FreshAddress();
        // from the update itself: the login before it is no part of the change's spread
        Clock::time_point since;
        UpdateSettings(cluster, cluster.instances[i], {{"name", name}}, &since);
        const double delay =
            WaitUntilEverywhere(cluster, "name", name, since, std::chrono::seconds(2));
        std::cout << "a change made on " << cluster.names[i]
                  << " was served by every instance after " << fmt::format("{:.1f}", delay)
                  << " ms\n";
        EXPECT_GE(delay, 0);
    }
}

// --- the fault test: operations through nginx while instances are killed and restarted
// -------------------

// One request's span, to tell afterwards whether it was running while an instance was killed.
struct Span {
    Clock::time_point start;
    Clock::time_point end;
    bool failed;
};

class FaultRun {
public:
    FaultRun(const Cluster& cluster, std::string control)
        : cluster_(cluster), control_(std::move(control)) {}

    void Run(int operations, int workers);
    void Check();

private:
    struct Share {
        std::string code;
        std::string content;
        bool file;
    };
    struct Chunked {
        std::string name;
        std::string content;
        std::string id;     // empty while the session never opened
        std::string stage;  // the request that failed last
    };

    // A request through nginx; a 5xx reply (nginx answers 502 for a request its instance dropped)
    // or a dropped connection counts as a failed request.
    std::optional<Reply> Call(const std::function<Reply(const TestClient&)>& send);
    void Operation(int n);
    void Control(int operations);
    bool Resume(Chunked& upload);

    const Cluster& cluster_;
    std::string control_;
    std::atomic<int> done_{0};  // operations finished, which the kills are timed by
    std::mutex mu_;             // guards everything below
    std::vector<Share> shares_;
    std::vector<Chunked> interrupted_;
    std::vector<Span> spans_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> kills_;
    int failedOperations_ = 0;
};

std::optional<Reply> FaultRun::Call(const std::function<Reply(const TestClient&)>& send) {
    Span span{Clock::now(), {}, false};
    std::optional<Reply> reply;
    try {
        reply = send(cluster_.nginx);
        span.failed = reply->status >= 500;
    } catch (const std::exception&) {
        span.failed = true;
    }
    span.end = Clock::now();
    std::scoped_lock lock(mu_);
    spans_.push_back(span);
    return span.failed ? std::nullopt : reply;
}

void FaultRun::Operation(int n) {
    const std::string sender = FreshAddress();
    const int kind = n % 10;
    auto give = [&](std::optional<Reply> reply, Share share) {
        if (reply && reply->status == 200) {
            share.code = reply->json["detail"]["code"];
            std::scoped_lock lock(mu_);
            shares_.push_back(share);
            return true;
        }
        if (reply) {
            ADD_FAILURE() << "operation " << n << " refused: " << reply->status << " "
                          << reply->body;
        }
        return false;
    };
    bool ok = true;
    if (kind <= 2) {
        const std::string text = fmt::format("text {} of {}", n, sender);
        ok = give(Call([&](const TestClient& c) {
                      return c.PostForm(
                          "/share/text/",
                          {{"text", text}, {"expire_style", "day"}, {"expire_value", "1"}},
                          From(sender));
                  }),
                  {"", text, false});
    } else if (kind <= 4) {
        const std::string content = Patterned(64 * 1024 * (1 + n % 16), n);
        ok = give(Call([&](const TestClient& c) {
                      return c.PostMultipart(
                          "/share/file/", {{"expire_style", "day"}, {"expire_value", "1"}},
                          {{"file", fmt::format("file-{}.bin", n), content}}, From(sender));
                  }),
                  {"", content, true});
    } else if (kind == 5) {
        // a session is found again by name, size and fingerprint: a name of this run keeps an
        // earlier run's sessions out
        Chunked upload{fmt::format("chunked-{:x}-{}.bin", RunId(), n),
                       Patterned(kChunkSize + kMiB, n), "", ""};
        if (!Resume(upload)) {
            std::scoped_lock lock(mu_);
            interrupted_.push_back(upload);
            ok = false;
        }
    } else {
        std::optional<Share> pick;
        {
            std::scoped_lock lock(mu_);
            if (!shares_.empty()) {
                pick = shares_[static_cast<size_t>(n) * 7919 % shares_.size()];
            }
        }
        if (pick) {
            auto picked = Call([&](const TestClient& c) {
                return c.PostJson("/share/select/", {{"code", pick->code}}, From(sender));
            });
            ok = picked && picked->status == 200;
            if (picked && !ok) {
                ADD_FAILURE() << "select " << pick->code << ": " << picked->status << " "
                              << picked->body;
            }
            if (ok && pick->file) {
                auto download = Call([&](const TestClient& c) {
                    return c.Get(picked->json["detail"]["text"].get<std::string>(), From(sender));
                });
                ok = download && download->status == 200;
                if (download && !ok) {
                    ADD_FAILURE() << "download " << pick->code << ": " << download->status << " "
                                  << download->body.substr(0, 200);
                } else if (ok) {
                    EXPECT_TRUE(download->body == pick->content)
                        << "download of " << pick->code << " differs";
                }
            } else if (ok) {
                EXPECT_EQ(picked->json["detail"]["text"], pick->content);
            }
        }
    }
    if (!ok) {
        std::scoped_lock lock(mu_);
        ++failedOperations_;
    }
    ++done_;
}

// Opens (or finds again) the session, sends the chunks it lacks and completes it; false when a
// request failed on the way. A session whose completion was recorded before its answer was lost is
// found by its upload id.
bool FaultRun::Resume(Chunked& upload) {
    const std::string sender = FreshAddress();
    const int64_t size = static_cast<int64_t>(upload.content.size());
    Json stored = Json::array();
    if (!upload.id.empty()) {
        auto status = Call([&](const TestClient& c) {
            return c.Get("/chunk/upload/status/" + upload.id, From(sender));
        });
        if (!status) {
            upload.stage = "status";
            return false;
        }
        if (status->status == 404) {
            // gone: completed before the answer was lost, or never opened
            pqxx::connection db(cluster_.databaseUrl);
            pqxx::work tx(db);
            auto row = tx.exec_params("SELECT code FROM filecodes WHERE upload_id = $1", upload.id);
            if (row.size() == 1) {
                std::scoped_lock lock(mu_);
                shares_.push_back({row[0][0].as<std::string>(), upload.content, true});
                return true;
            }
            upload.id.clear();
        } else {
            stored = status->json["detail"]["uploaded_chunks"];
        }
    }
    if (upload.id.empty()) {
        auto opened = Call([&](const TestClient& c) {
            return c.PostJson("/chunk/upload/init/",
                              {{"file_name", upload.name},
                               {"chunk_size", kChunkSize},
                               {"file_size", size},
                               {"file_hash", utils::SHA256(upload.content)}},
                              From(sender));
        });
        if (!opened) {
            upload.stage = "open";
            return false;
        }
        if (opened->status != 200) {
            ADD_FAILURE() << "opening " << upload.name << ": " << opened->body;
            return false;
        }
        upload.id = opened->json["detail"]["upload_id"];
        stored = opened->json["detail"]["uploaded_chunks"];
    }
    for (int64_t i = 0; i * kChunkSize < size; ++i) {
        if (stored.is_array() && std::find(stored.begin(), stored.end(), Json(i)) != stored.end()) {
            continue;
        }
        auto put = Call([&](const TestClient& c) {
            return c.PostMultipart(
                fmt::format("/chunk/upload/chunk/{}/{}", upload.id, i), {},
                {{"chunk", "blob", upload.content.substr(i * kChunkSize, kChunkSize)}},
                From(sender));
        });
        if (!put) {
            upload.stage = fmt::format("chunk {}", i);
            return false;
        }
        if (put->status != 200) {
            ADD_FAILURE() << "chunk " << i << " of " << upload.id << ": " << put->body;
            return false;
        }
    }
    auto done = Call([&](const TestClient& c) {
        return c.PostJson("/chunk/upload/complete/" + upload.id,
                          {{"expire_style", "day"}, {"expire_value", 1}}, From(sender));
    });
    if (!done) {
        upload.stage = "completion";
        return false;
    }
    if (done->status != 200) {
        ADD_FAILURE() << "completion of " << upload.id << " (the earlier attempt failed at: "
                      << (upload.stage.empty() ? "nothing" : upload.stage) << "): " << done->body;
        return false;
    }
    std::scoped_lock lock(mu_);
    shares_.push_back({done->json["detail"]["code"], upload.content, true});
    return true;
}

// Kills an instance once a quarter of the operations are done and starts it again a tenth later;
// then another at three quarters.
void FaultRun::Control(int operations) {
    const struct {
        int at;
        std::string command;
    } steps[] = {{operations / 4, "kill 2"},
                 {operations / 4 + operations / 10, "start 2"},
                 {operations * 3 / 4 - operations / 10, "kill 3"},
                 {operations * 3 / 4, "start 3"}};
    for (const auto& step : steps) {
        while (done_ < step.at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto start = Clock::now();
        const int status = std::system((control_ + " " + step.command).c_str());
        EXPECT_EQ(status, 0) << step.command;
        if (step.command.starts_with("kill")) {
            std::scoped_lock lock(mu_);
            kills_.emplace_back(start, Clock::now());
        }
        std::cout << step.command << " after " << step.at << " operations\n";
    }
}

void FaultRun::Run(int operations, int workers) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (int n; (n = next++) < operations;) {
                Operation(n);
            }
        });
    }
    std::thread control([&] { Control(operations); });
    for (auto& t : threads) {
        t.join();
    }
    control.join();
}

void FaultRun::Check() {
    // Requests that were running while an instance was killed: only those may have failed.
    int inFlight = 0;
    int failed = 0;
    int failedElsewhen = 0;
    for (const Span& span : spans_) {
        bool during = false;
        for (const auto& [from, to] : kills_) {
            during = during || (span.start <= to && span.end >= from);
        }
        inFlight += during ? 1 : 0;
        failed += span.failed ? 1 : 0;
        failedElsewhen += span.failed && !during ? 1 : 0;
    }
    int resumed = 0;
    for (Chunked& upload : interrupted_) {
        const bool done = Resume(upload);
        EXPECT_TRUE(done) << "the interrupted upload " << upload.name << " did not resume";
        resumed += done ? 1 : 0;
    }
    // Each share selected on one instance and downloaded from the next.
    int retrieved = 0;
    const auto& instances = cluster_.instances;
    for (size_t i = 0; i < shares_.size(); ++i) {
        const Share& share = shares_[i];
        auto got = Retrieve(instances[i % instances.size()], instances[(i + 1) % instances.size()],
                            share.code, share.file);
        if (got && *got == share.content) {
            ++retrieved;
        } else {
            ADD_FAILURE() << "share " << share.code << " came back "
                          << (got ? "with other bytes" : "not at all");
        }
    }
    std::cout << fmt::format(
        "fault test: {} requests, {} failed ({} of them outside the kills), {} running during the "
        "{} kills; {} of {} operations failed; {} of {} interrupted chunked uploads resumed; {} of "
        "{} acknowledged shares retrieved intact\n",
        spans_.size(), failed, failedElsewhen, inFlight, kills_.size(), failedOperations_,
        done_.load(), resumed, interrupted_.size(), retrieved, shares_.size());
    EXPECT_LE(failed, inFlight)
        << "more requests failed than were running while instances were killed";
    EXPECT_EQ(retrieved, static_cast<int>(shares_.size()));
}

TEST(FaultTest, OperationsThroughNginxSurviveInstanceKills) {
    REQUIRE_CLUSTER();
    const std::string control = Env("QUILLET_CLUSTER_CONTROL");
    if (control.empty()) {
        GTEST_SKIP() << "QUILLET_CLUSTER_CONTROL (the path of scripts/cluster.sh) is unset: "
                        "scripts/fault_test.sh "
                        "runs this";
    }
    FaultRun run(cluster, control);
    run.Run(200, 6);
    run.Check();
}

}  // namespace
