// The passwords senders put on their shares: kept as Argon2id hashes, never as given, and hashed or
// checked on a small pool of their own, so a flood of attempts waits there instead of taking every
// core and every worker.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "utils/awaitable.hpp"
#include "utils/result.hpp"

namespace services {

// The longest password a share takes: beyond it a password is not one a person types.
inline constexpr size_t kMaxSharePasswordBytes = 1024;

class SharePasswords {
public:
    // At most `concurrent` hashes run at once; further ones queue, holding no thread.
    explicit SharePasswords(int concurrent = DefaultConcurrency());
    // One for every six cores this process may use, between one and four. Each hash maps 64 MiB,
    // faults it in and unmaps it again, which slows every thread of the process, not only its own
    // core: with a flood of wrong passwords on six cores, one hashing thread cost other requests a
    // tenth of their rate, two a quarter. The hashing threads also run at a lower priority than
    // those serving requests.
    static int DefaultConcurrency();

    ~SharePasswords();
    SharePasswords(const SharePasswords&) = delete;
    SharePasswords& operator=(const SharePasswords&) = delete;

    // The library's self-describing hash ("$argon2id$…", salt and limits included) at its
    // interactive limits, made on the pool.
    utils::Awaitable<utils::Result<std::string>> Hash(std::string password);
    // True only when `password` is the one `hash` was made from, checked on the pool. The library's
    // verifier hashes again whatever the password, so a wrong password takes as long as the right
    // one.
    utils::Awaitable<bool> Verify(std::string hash, std::string password);
    // The same check for a step on a worker that holds an address's lock: it waits for the pool on
    // its own thread, so its way back needs no other worker (all of them may be waiting for that
    // lock).
    bool VerifyWaiting(const std::string& hash, const std::string& password);

    // The hash and the check on the calling thread, outside the pool.
    static utils::Result<std::string> HashNow(const std::string& password);
    static bool VerifyNow(const std::string& hash, const std::string& password);

private:
    boost::asio::thread_pool pool_;
};

}  // namespace services
