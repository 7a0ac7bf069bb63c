// The real program under SIGTERM: an upload in flight finishes, then the process exits 0. It
// listens on its fixed port, so each test runs it in a network namespace of its own where it can,
// and on a port of the test's choosing where it cannot.
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <random>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "api/ops_net.hpp"
#include "app/app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"
#include "utils/json.hpp"

namespace {

using namespace std::chrono_literals;

// How long a start, a state or an exit may take on a slow, loaded machine; each wait ends as soon
// as what it waits for happens.
constexpr auto kPatience = 60s;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool portAnswers(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Polls `done` until it holds, for at most kPatience.
template <typename Done>
bool waitUntil(Done done) {
    for (const auto until = std::chrono::steady_clock::now() + kPatience;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// A port nobody holds now, below the kernel's range for the local ports of outgoing connections
// (32768 up), so no client of a test running beside this one is given it before the program binds
// it.
uint16_t unusedPort() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = loopback(port);
        const bool free = port != app::kPort &&
                          ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) {
            return port;
        }
    }
    throw std::runtime_error("no unused port on 127.0.0.1 below 32000");
}

// The bytes the program has read from its clients so far, by its /metrics; -1 when it does not say.
int64_t bytesReceived(uint16_t port) {
    const std::string series = "\nquillet_http_received_bytes_total ";
    const std::string body = ops_test::RawGet("127.0.0.1", port, "/metrics").body;
    const size_t at = body.find(series);
    return at == std::string::npos ? -1 : std::stoll(body.substr(at + series.size()));
}

// Where a test's program listens: its fixed port inside a network namespace of the test's own;
// outside one, where tests running beside it could want that port too, a port of the test's
// choosing.
struct Place {
    uint16_t port = app::kPort;
    std::string listen = {};  // QUILLET_LISTEN; empty: the fixed port

    static Place Chosen(uint16_t port) { return {port, "127.0.0.1:" + std::to_string(port)}; }
};

// The program running in `folder` and listening at `place`, its output in folder/output.log.
class Program {
public:
    Program(const std::filesystem::path& folder, const Place& place)
        : folder_(folder), port_(place.port) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).rfind("QUILLET_LISTEN=", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        if (!place.listen.empty()) {
            env.push_back("QUILLET_LISTEN=" + place.listen);
        }
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            const int out = ::open("output.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execle(QUILLET_BINARY, "quillet", static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !exit_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // False when it ended, or did not accept within kPatience.
    bool WaitUntilServing() {
        return waitUntil([&] { return ended() || portAnswers(port_); }) && !ended();
    }
    void Signal(int signal) const { ::kill(pid_, signal); }

    // The exit status, or nullopt when it is still running after `limit` (or ended by a signal).
    std::optional<int> WaitExit(std::chrono::seconds limit = kPatience) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            if (ended()) {
                return *exit_ >= 0 ? exit_ : std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::string Output() const {
        std::ifstream in(folder_ / "output.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // Whether the process has ended; exit_ then holds its status (-1: a signal ended it).
    bool ended() {
        int status = 0;
        if (!exit_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exit_.has_value();
    }

    std::filesystem::path folder_;
    uint16_t port_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

// A multipart upload sent in two halves, so the test decides when the request is in flight.
class SlowUpload {
public:
    SlowUpload(uint16_t port, const std::string& target, const support::Fields& fields,
               const std::string& fileField, const std::string& content)
        : port_(port) {
        const std::string boundary = "----quillet-test";
        for (const auto& [name, value] : fields) {
            body_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                     "\"\r\n\r\n" + value + "\r\n";
        }
        body_ += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fileField +
                 "\"; filename=\"big.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                 content + "\r\n--" + boundary + "--\r\n";
        head_ = "POST " + target +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Content-Type: multipart/form-data; boundary=" +
                boundary + "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = loopback(port);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SlowUpload() { ::close(fd_); }

    // Sends the head and half the body, and waits until the program has read them: the request is
    // in flight from then on. (Each /metrics request adds its own few dozen bytes to the count, far
    // fewer than half a body, so the count cannot get there while the head is still unread.)
    bool SendFirstHalf() {
        const std::string half = head_ + body_.substr(0, body_.size() / 2);
        const int64_t before = bytesReceived(port_);
        return connected_ && before >= 0 && sendAll(half) && waitUntil([&] {
                   return bytesReceived(port_) - before >= static_cast<int64_t>(half.size());
               });
    }
    // Sends the rest and answers the reply's body (empty when the connection failed).
    std::string Finish(int* status) {
        if (!sendAll(body_.substr(body_.size() / 2))) {
            return {};
        }
        std::string all;
        char buf[16 * 1024];
        ssize_t n = 0;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
        const size_t end = all.find("\r\n\r\n");
        if (all.size() < 12 || end == std::string::npos) {
            return {};
        }
        *status = std::stoi(all.substr(9, 3));
        return all.substr(end + 4);
    }

private:
    bool sendAll(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    uint16_t port_;
    std::string head_;
    std::string body_;
    int fd_ = -1;
    bool connected_ = false;
};

// Runs `body` on a thread inside a network namespace of its own, giving it where the program is to
// listen; answers why it was skipped, if it was. A body that needs the fixed port left alone,
// outside a namespace of its own, is skipped when something there holds it.
template <typename Body>
std::string inOwnNetwork(Body body, bool needsFixedPortIdle = false) {
    std::string skipped;
    std::thread t([&] {
        Place place;
        if (std::string why = ops_test::EnterOwnNetwork(); !why.empty()) {
            if (needsFixedPortIdle && portAnswers(app::kPort)) {
                skipped = why + ", and port 29344 is taken here";
                return;
            }
            place = Place::Chosen(unusedPort());
        }
        body(place);
    });
    t.join();
    return skipped;
}

TEST(OpsShutdownTest, SigtermLetsAnUploadInFlightFinishThenExitsZero) {
    const std::string skipped = inOwnNetwork([](const Place& place) {
        support::TempDir folder;
        std::string code;
        {
            Program program(folder.Path(), place);
            ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
            SlowUpload upload(place.port, "/share/file/",
                              {{"expire_value", "1"}, {"expire_style", "day"}}, "file",
                              std::string(4 << 20, 'q'));
            ASSERT_TRUE(upload.SendFirstHalf()) << program.Output();

            program.Signal(SIGTERM);
            EXPECT_TRUE(waitUntil([&] { return !portAnswers(place.port); }))
                << "still accepting after SIGTERM";

            int status = 0;
            const std::string reply = upload.Finish(&status);
            EXPECT_EQ(status, 200) << reply;
            const utils::Json json = utils::Json::parse(reply, nullptr, false);
            ASSERT_TRUE(json.is_object()) << reply;
            code = json["detail"].value("code", "");
            EXPECT_EQ(program.WaitExit(), 0) << program.Output();
            EXPECT_NE(program.Output().find("received"), std::string::npos) << program.Output();
        }
        // The share was stored whole: a new start hands it out.
        Program again(folder.Path(), place);
        ASSERT_TRUE(again.WaitUntilServing()) << again.Output();
        auto picked = support::TestClient(place.port).PostJson("/share/select/", {{"code", code}});
        EXPECT_EQ(picked.status, 200) << picked.body;
        EXPECT_EQ(picked.json["detail"].value("name", ""), "big.bin");
        again.Signal(SIGINT);
        EXPECT_EQ(again.WaitExit(), 0) << again.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(OpsShutdownTest, ChunkInFlightAtSigtermIsStoredWholeAndTheUploadResumes) {
    const std::string skipped = inOwnNetwork([](const Place& place) {
        constexpr size_t kChunk = 1 << 20;
        const std::string first(kChunk, 'a');
        const std::string second(kChunk, 'b');
        const utils::Json open = {{"file_name", "two.bin"},
                                  {"chunk_size", kChunk},
                                  {"file_size", 2 * kChunk},
                                  {"file_hash", "fp"}};
        support::TempDir folder;
        std::string id;
        {
            Program program(folder.Path(), place);
            ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
            auto opened = support::TestClient(place.port).PostJson("/chunk/upload/init/", open);
            ASSERT_EQ(opened.status, 200) << opened.body;
            id = opened.json["detail"]["upload_id"];
            SlowUpload chunk(place.port, "/chunk/upload/chunk/" + id + "/0", {}, "chunk", first);
            ASSERT_TRUE(chunk.SendFirstHalf()) << program.Output();
            program.Signal(SIGTERM);
            int status = 0;
            const std::string reply = chunk.Finish(&status);
            EXPECT_EQ(status, 200) << reply;
            EXPECT_EQ(program.WaitExit(), 0) << program.Output();
        }
        Program again(folder.Path(), place);
        ASSERT_TRUE(again.WaitUntilServing()) << again.Output();
        const support::TestClient client(place.port);
        auto resumed = client.PostJson("/chunk/upload/init/", open);
        ASSERT_EQ(resumed.status, 200) << resumed.body;
        EXPECT_EQ(resumed.json["detail"]["upload_id"], id);
        EXPECT_EQ(resumed.json["detail"]["uploaded_chunks"], utils::Json::array({0}));
        auto put = client.PostMultipart("/chunk/upload/chunk/" + id + "/1", {},
                                        {{"chunk", "blob", second}});
        ASSERT_EQ(put.status, 200) << put.body;
        auto done = client.PostJson("/chunk/upload/complete/" + id,
                                    {{"expire_value", 1}, {"expire_style", "day"}});
        ASSERT_EQ(done.status, 200) << done.body;
        auto picked = client.PostJson("/share/select/", {{"code", done.json["detail"]["code"]}});
        ASSERT_EQ(picked.status, 200) << picked.body;
        auto content = client.Get(picked.json["detail"]["text"].get<std::string>());
        EXPECT_EQ(content.status, 200);
        EXPECT_TRUE(content.body == first + second) << "the joined file differs";
        again.Signal(SIGTERM);
        EXPECT_EQ(again.WaitExit(), 0) << again.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(OpsShutdownTest, ListensWhereQuilletListenSaysOrRefusesToStart) {
    const std::string skipped = inOwnNetwork(
        [](const Place&) {
            support::TempDir folder;
            const Place chosen = Place::Chosen(unusedPort());
            {
                Program program(folder.Path(), chosen);
                ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
                EXPECT_EQ(support::TestClient(chosen.port).Get("/healthz").status, 200);
                EXPECT_FALSE(portAnswers(app::kPort));
                EXPECT_NE(program.Output().find("服务监听地址：" + chosen.listen),
                          std::string::npos)
                    << program.Output();
                program.Signal(SIGTERM);
                EXPECT_EQ(program.WaitExit(), 0) << program.Output();
            }
            Program refused(folder.Path(), {0, "127.0.0.1:99999"});
            EXPECT_EQ(refused.WaitExit(), 1) << refused.Output();
            EXPECT_NE(refused.Output().find("QUILLET_LISTEN must be host:port"), std::string::npos)
                << refused.Output();
        },
        /*needsFixedPortIdle=*/true);
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(OpsShutdownTest, SecondSignalExitsAtOnce) {
    const std::string skipped = inOwnNetwork([](const Place& place) {
        support::TempDir folder;
        Program program(folder.Path(), place);
        ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
        SlowUpload upload(place.port, "/share/file/", {}, "file", std::string(4 << 20, 'q'));
        ASSERT_TRUE(upload.SendFirstHalf()) << program.Output();
        program.Signal(SIGTERM);
        // Sent before the first was taken, the second would merge into it: wait until the listener
        // has closed.
        ASSERT_TRUE(waitUntil([&] { return !portAnswers(place.port); })) << program.Output();
        program.Signal(SIGTERM);
        // Well before the 30 s of grace the upload would get.
        EXPECT_EQ(program.WaitExit(20s), 128 + SIGTERM) << program.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

}  // namespace
