// The real program under SIGTERM: an upload in flight finishes, then the process exits 0. It
// listens on its fixed port, so each test runs it in a network namespace of its own where it can.
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <signal.h>
#include <sstream>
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

bool portAnswers(uint16_t port = app::kPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The program running in `folder`, its output in folder/output.log; `listen`, when given, is its
// QUILLET_LISTEN.
class Program {
public:
    explicit Program(const std::filesystem::path& folder, const std::string& listen = {})
        : folder_(folder) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).rfind("QUILLET_LISTEN=", 0) != 0) {
                env.emplace_back(*e);
            }
        }
        if (!listen.empty()) {
            env.push_back("QUILLET_LISTEN=" + listen);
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

    bool WaitUntilServing() const {
        for (auto until = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < until;) {
            if (portAnswers()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void Signal(int signal) const { ::kill(pid_, signal); }

    // The exit status, or nullopt when it is still running after `limit` (or ended by a signal).
    std::optional<int> WaitExit(std::chrono::seconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status))
                                          : std::optional<int>(-1);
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
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

// A multipart upload sent in two halves, so the test decides when the request is in flight.
class SlowUpload {
public:
    SlowUpload(const std::string& target, const support::Fields& fields,
               const std::string& fileField, const std::string& content) {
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
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(app::kPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SlowUpload() { ::close(fd_); }

    bool SendFirstHalf() {
        return connected_ && sendAll(head_ + body_.substr(0, body_.size() / 2));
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

    std::string head_;
    std::string body_;
    int fd_ = -1;
    bool connected_ = false;
};

// Runs `body` on a thread inside a network namespace of its own; answers why it was skipped, if it
// was.
template <typename Body>
std::string inOwnNetwork(Body body) {
    std::string skipped;
    std::thread t([&] {
        if (std::string why = ops_test::EnterOwnNetwork(); !why.empty()) {
            // Without one, the host's port is used, when it is free.
            if (portAnswers()) {
                skipped = why + ", and port 29344 is taken here";
                return;
            }
        }
        body();
    });
    t.join();
    return skipped;
}

TEST(OpsShutdownTest, SigtermLetsAnUploadInFlightFinishThenExitsZero) {
    const std::string skipped = inOwnNetwork([] {
        support::TempDir folder;
        std::string code;
        {
            Program program(folder.Path());
            ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
            SlowUpload upload("/share/file/", {{"expire_value", "1"}, {"expire_style", "day"}},
                              "file", std::string(4 << 20, 'q'));
            ASSERT_TRUE(upload.SendFirstHalf());
            std::this_thread::sleep_for(300ms);  // the server has read the headers by now

            program.Signal(SIGTERM);
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(portAnswers()) << "still accepting after SIGTERM";

            int status = 0;
            const std::string reply = upload.Finish(&status);
            EXPECT_EQ(status, 200) << reply;
            const utils::Json json = utils::Json::parse(reply, nullptr, false);
            ASSERT_TRUE(json.is_object()) << reply;
            code = json["detail"].value("code", "");
            EXPECT_EQ(program.WaitExit(10s), 0) << program.Output();
            EXPECT_NE(program.Output().find("received"), std::string::npos) << program.Output();
        }
        // The share was stored whole: a new start hands it out.
        Program again(folder.Path());
        ASSERT_TRUE(again.WaitUntilServing()) << again.Output();
        auto picked = support::TestClient(app::kPort).PostJson("/share/select/", {{"code", code}});
        EXPECT_EQ(picked.status, 200) << picked.body;
        EXPECT_EQ(picked.json["detail"].value("name", ""), "big.bin");
        again.Signal(SIGINT);
        EXPECT_EQ(again.WaitExit(10s), 0) << again.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(OpsShutdownTest, ChunkInFlightAtSigtermIsStoredWholeAndTheUploadResumes) {
    const std::string skipped = inOwnNetwork([] {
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
            Program program(folder.Path());
            ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
            auto opened = support::TestClient(app::kPort).PostJson("/chunk/upload/init/", open);
            ASSERT_EQ(opened.status, 200) << opened.body;
            id = opened.json["detail"]["upload_id"];
            SlowUpload chunk("/chunk/upload/chunk/" + id + "/0", {}, "chunk", first);
            ASSERT_TRUE(chunk.SendFirstHalf());
            std::this_thread::sleep_for(300ms);
            program.Signal(SIGTERM);
            int status = 0;
            const std::string reply = chunk.Finish(&status);
            EXPECT_EQ(status, 200) << reply;
            EXPECT_EQ(program.WaitExit(10s), 0) << program.Output();
        }
        Program again(folder.Path());
        ASSERT_TRUE(again.WaitUntilServing()) << again.Output();
        const support::TestClient client(app::kPort);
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
        EXPECT_EQ(again.WaitExit(10s), 0) << again.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(OpsShutdownTest, ListensWhereQuilletListenSaysOrRefusesToStart) {
    const std::string skipped = inOwnNetwork([] {
        support::TempDir folder;
        {
            Program program(folder.Path(), "127.0.0.1:29345");
            bool serving = false;
            for (int i = 0; i < 400 && !serving; ++i) {
                serving = portAnswers(29345);
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_TRUE(serving) << program.Output();
            EXPECT_EQ(support::TestClient(29345).Get("/healthz").status, 200);
            EXPECT_FALSE(portAnswers());
            EXPECT_NE(program.Output().find("服务监听地址：127.0.0.1:29345"), std::string::npos)
                << program.Output();
            program.Signal(SIGTERM);
            EXPECT_EQ(program.WaitExit(10s), 0) << program.Output();
        }
        Program refused(folder.Path(), "127.0.0.1:99999");
        EXPECT_EQ(refused.WaitExit(10s), 1) << refused.Output();
        EXPECT_NE(refused.Output().find("QUILLET_LISTEN must be host:port"), std::string::npos)
            << refused.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

TEST(OpsShutdownTest, SecondSignalExitsAtOnce) {
    const std::string skipped = inOwnNetwork([] {
        support::TempDir folder;
        Program program(folder.Path());
        ASSERT_TRUE(program.WaitUntilServing()) << program.Output();
        SlowUpload upload("/share/file/", {}, "file", std::string(4 << 20, 'q'));
        ASSERT_TRUE(upload.SendFirstHalf());
        std::this_thread::sleep_for(300ms);
        program.Signal(SIGTERM);
        std::this_thread::sleep_for(200ms);
        program.Signal(SIGTERM);
        // Well before the 30 s of grace the upload would get.
        EXPECT_EQ(program.WaitExit(5s), 128 + SIGTERM) << program.Output();
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

}  // namespace
