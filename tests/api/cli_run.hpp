// The command-line client, the real binary, run by the API tests in a folder of its own against
// the service they start; and the small helpers its tests share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ops/metrics.hpp"
#include "utils/json.hpp"

namespace cli_run {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kChunkRoute[] = "/chunk/upload/chunk/:uploadId/:chunkIndex";

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t word = random();
        std::memcpy(bytes.data() + i, &word, 4);
    }
    return bytes;
}

inline uint64_t chunksStored() {
    return ops::Metrics().Route("POST", kChunkRoute).Requests(200);
}

struct Outcome {
    int status = -1;  // -1: ended by a signal
    std::string out;
    std::string err;
};

// The client binary run in a folder of its own with a clean environment: HOME is the folder, the
// server comes from QUILLET_SERVER, temporary files go to the folder's tmp/.
class Client {
public:
    Client(fs::path folder, std::string server) : folder_(std::move(folder)), server_(server) {
        fs::create_directories(folder_ / "tmp");
    }
    ~Client() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    const fs::path& Folder() const { return folder_; }

    // Starts the client; its stdin is `input`, its output goes to files Wait reads.
    void Start(const std::vector<std::string>& args, const std::string& input = {},
               const std::vector<std::string>& env = {}) {
        writeFile(folder_ / "tmp/.stdin", input);
        std::vector<std::string> envText{"PATH=/usr/bin:/bin", "HOME=" + folder_.string(),
                                         "TMPDIR=" + (folder_ / "tmp").string(),
                                         "QUILLET_SERVER=" + server_};
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<std::string> argText{"quillet"};
        argText.insert(argText.end(), args.begin(), args.end());
        std::vector<char*> envp;
        std::vector<char*> argv;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        for (std::string& a : argText) {
            argv.push_back(a.data());
        }
        envp.push_back(nullptr);
        argv.push_back(nullptr);
        const std::string in = (folder_ / "tmp/.stdin").string();
        const std::string out = (folder_ / "tmp/.stdout").string();
        const std::string err = (folder_ / "tmp/.stderr").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec: the test's threads are not here.
            const int i = ::open(in.c_str(), O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (i < 0 || o < 0 || e < 0 || ::chdir(folder_.c_str()) != 0) {
                ::_exit(127);
            }
            ::dup2(i, STDIN_FILENO);
            ::dup2(o, STDOUT_FILENO);
            ::dup2(e, STDERR_FILENO);
            ::execve(QUILLET_BINARY, argv.data(), envp.data());
            ::_exit(127);
        }
    }

    Outcome Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(folder_ / "tmp/.stdout"),
                readFile(folder_ / "tmp/.stderr")};
    }

    Outcome Run(const std::vector<std::string>& args, const std::string& input = {},
                const std::vector<std::string>& env = {}) {
        Start(args, input, env);
        return Wait();
    }

    void Kill() const { ::kill(pid_, SIGKILL); }

    // Polls `done` while the client runs; false when the client ended first.
    bool WhileRunning(const std::function<bool()>& done) const {
        for (;;) {
            if (done()) {
                return true;
            }
            if (::waitpid(pid_, nullptr, WNOHANG | WNOWAIT) == pid_) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    // Every name in the folder (recursively) but the test's own tmp/ and the client's state.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(folder_);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = fs::relative(it->path(), folder_).generic_string();
            if (name == "tmp" || name == ".local") {
                it.disable_recursion_pending();
                continue;
            }
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // What the client left in its temporary folder.
    std::vector<std::string> Temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_ / "tmp")) {
            if (!entry.path().filename().string().starts_with(".std")) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

private:
    fs::path folder_;
    std::string server_;
    pid_t pid_ = -1;
};

inline utils::Json sentJson(const Outcome& sent) {
    EXPECT_EQ(sent.status, 0) << sent.err;
    utils::Json j = utils::Json::parse(sent.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << sent.out;
    return j;
}

}  // namespace cli_run
