/*
 * Collects standard output in one process-wide buffer that a detached thread drains, writes log
 * lines straight to standard error, and formats the stamps and quoted values that go into lines.
 * Writers take writeMu_ first and hold it from emptying the buffer until the write is done, while
 * mu_ covers the buffer alone. Threads that merely append therefore do not wait for a slow write,
 * and batches leave in the order they were taken.
 */
#include "utils/log.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "utils/files.hpp"
#include "utils/utf8.hpp"

namespace utils {
namespace {

constexpr auto kFlushEvery = std::chrono::milliseconds(100);
// A buffer this full is written out at once rather than at the next tick.
constexpr size_t kEagerFlushBytes = 256 * 1024;

class StdoutBuffer {
public:
    static StdoutBuffer& Get() {
        // Never destroyed: the flushing thread and the exit handler may run after static
        // destructors.
        static StdoutBuffer* buffer = new StdoutBuffer();
        return *buffer;
    }

    void Append(std::string_view text, bool flushNow) {
        // Text already waiting goes out ahead of the new text in the same write, so an urgent line
        // does not overtake earlier ones.
        if (flushNow || writeThrough_.load(std::memory_order_relaxed)) {
            std::scoped_lock writing(writeMu_);
            std::string out = take();
            out.append(text);
            (void)WriteAll(STDOUT_FILENO, out);
            return;
        }
        bool wake = false;
        {
            std::scoped_lock lock(mu_);
            pending_.append(text);
            wake = pending_.size() >= kEagerFlushBytes;
        }
        if (wake) {
            tick_.notify_one();
        }
    }

    void Flush() {
        std::scoped_lock writing(writeMu_);
        (void)WriteAll(STDOUT_FILENO, take());
    }

    void SetWriteThrough(bool on) {
        // The flag changes before the flush. An Append that read the old value may still buffer
        // its text afterwards; the next tick writes it.
        writeThrough_.store(on, std::memory_order_relaxed);
        Flush();
    }

private:
    StdoutBuffer() {
        // Both calls come after the members are initialised, which the new thread relies on. The
        // exit handler goes through Get() because atexit takes a plain function without captures.
        std::atexit([] { StdoutBuffer::Get().Flush(); });
        std::thread([this] { run(); }).detach();
    }

    std::string take() {
        // Swapping keeps the lock short however much is pending; the caller writes with mu_
        // already released.
        std::scoped_lock lock(mu_);
        std::string out;
        out.swap(pending_);
        return out;
    }

    [[noreturn]] void run() {
        for (;;) {
            {
                // The lock must end with this block, since Flush takes mu_ again through take().
                // The size is tested before waiting, so a wake-up sent during a write is not lost.
                std::unique_lock lock(mu_);
                tick_.wait_for(lock, kFlushEvery,
                               [this] { return pending_.size() >= kEagerFlushBytes; });
            }
            Flush();
        }
    }

    std::mutex writeMu_;  // keeps batches in order on the way out
    std::mutex mu_;       // guards pending_
    std::condition_variable tick_;
    std::string pending_;
    std::atomic<bool> writeThrough_{false};
};

}  // namespace

void WriteStdout(std::string_view text, bool flushNow) {
    StdoutBuffer::Get().Append(text, flushNow);
}

void FlushStdout() {
    StdoutBuffer::Get().Flush();
}

void SetStdoutWriteThrough(bool on) {
    StdoutBuffer::Get().SetWriteThrough(on);
}

std::string_view RequestLogStamp() {
    // The returned view points into this thread's buffer, and a call in a later second overwrites
    // it; copy the text to keep it.
    thread_local std::time_t second = -1;
    thread_local char stamp[32];
    thread_local size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        std::tm local{};
        localtime_r(&now, &local);
        length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &local);
        second = now;
    }
    return {stamp, length};
}

std::string QuoteForLog(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            // Other control bytes and DEL land here: an escape byte becomes the four characters
            // \x1b.
            out += fmt::format("\\x{:02x}", c);
        } else {
            // Valid multi-byte UTF-8 is printed as is, except C1 controls (U+0080..U+009F).
            const size_t len = Utf8SequenceLength(s, i);
            // The length test comes first so that s[i + 1] exists. U+0085 (C2 85) fails the second
            // test, so C2 is written as \xc2 and 85 is examined by itself in the next round.
            const bool valid =
                len > 1 && !(c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0);
            if (valid) {
                out.append(s.substr(i, len));
                i += len - 1;
            } else {
                out += fmt::format("\\x{:02x}", c);
            }
        }
    }
    out.push_back('"');
    return out;
}

// Goes around StdoutBuffer, so these lines have no fixed order relative to those on standard
// output.
void LogLine(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(text);
    line.push_back('\n');
    // One write call per line keeps lines whole when several threads log at once.
    (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace utils
