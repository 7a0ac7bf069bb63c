#include "services/share_passwords.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <sched.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/messages.hpp"

namespace services {
namespace {

// The library must be initialised once before its first use; any thread may be first.
void initLibrary() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

// The cores this process may run on (a CPU set or a container's limit leaves fewer than the
// machine has).
int availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

// A pool thread hashes at a lower priority than the threads that serve requests: a flood of
// password attempts then takes the cores that are idle, not the ones everyone else is using.
void yieldToRequests() {
    static thread_local const bool lowered = [] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
        return true;
    }();
    (void)lowered;
}

// Runs `step` on `pool` and answers its result on the awaiting coroutine's executor.
template <typename Step>
utils::Awaitable<std::invoke_result_t<Step&>> onPool(boost::asio::thread_pool& pool, Step step) {
    std::optional<std::invoke_result_t<Step&>> out;
    co_await boost::asio::co_spawn(
        pool,
        [&]() -> utils::Awaitable<void> {
            yieldToRequests();
            out.emplace(step());
            co_return;
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace

SharePasswords::SharePasswords(int concurrent)
    : pool_(static_cast<size_t>(std::max(concurrent, 1))) {
    initLibrary();
}

SharePasswords::~SharePasswords() {
    pool_.stop();
    pool_.join();
}

int SharePasswords::DefaultConcurrency() {
    return std::clamp(availableCores() / 6, 1, 4);
}

utils::Result<std::string> SharePasswords::HashNow(const std::string& password) {
    initLibrary();
    char out[crypto_pwhash_STRBYTES] = {};
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return utils::Error{utils::msg::kSharePasswordHashFailed};  // out of memory
    }
    return std::string(out);
}

bool SharePasswords::VerifyNow(const std::string& hash, const std::string& password) {
    initLibrary();
    // The verifier reads a NUL-terminated text; a stored value too long to be one of its hashes is
    // none.
    if (hash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

utils::Awaitable<utils::Result<std::string>> SharePasswords::Hash(std::string password) {
    auto hash = co_await onPool(pool_, [&] { return HashNow(password); });
    sodium_memzero(password.data(), password.size());
    co_return hash;
}

utils::Awaitable<bool> SharePasswords::Verify(std::string hash, std::string password) {
    const bool right = co_await onPool(pool_, [&] { return VerifyNow(hash, password); });
    sodium_memzero(password.data(), password.size());
    co_return right;
}

bool SharePasswords::VerifyWaiting(const std::string& hash, const std::string& password) {
    std::packaged_task<bool()> task([&] {
        yieldToRequests();
        return VerifyNow(hash, password);
    });
    std::future<bool> right = task.get_future();
    boost::asio::post(pool_, std::move(task));
    return right.get();
}

}  // namespace services
