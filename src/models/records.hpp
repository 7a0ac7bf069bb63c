// The service's records, whichever database keeps them: one repository per table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace utils {
class SharedHits;
}

namespace models {

class FileCodesRepo;
class UploadChunkRepo;
class KeyValueRepo;

class Records {
public:
    virtual ~Records() = default;

    virtual FileCodesRepo& Shares() = 0;
    virtual UploadChunkRepo& Chunks() = 0;
    virtual KeyValueRepo& KeyValues() = 0;

    // None when the database answers a trivial read (and, where writes can be locked out, would
    // take a write) within `wait`; otherwise the database's words.
    virtual std::optional<std::string> Probe(std::chrono::milliseconds wait) = 0;
    // Makes everything committed whole in the database's own files, so a copy of them taken now is
    // whole.
    virtual std::optional<utils::Error> Checkpoint() = 0;
    // Where the rate limiters keep their hits when several instances share the records; none: each
    // process keeps its own.
    virtual utils::SharedHits* LimiterHits() { return nullptr; }
    // Runs `pass` unless another instance over the same records is running the pass named `name`;
    // false when it was skipped for that reason.
    virtual bool RunAlone(const std::string& /*name*/, const std::function<void()>& pass) {
        pass();
        return true;
    }

    // True when several instances of the service may share these records: the secret and the
    // initial administrator password then live in them, drawn by whichever instance starts first.
    virtual bool SharedByInstances() const { return false; }
    // Holds an upload session's lock across the instances sharing the records until the handle
    // goes: shared on the session and exclusive on chunk `index`, or, with no index, exclusive on
    // the whole session. An empty handle where only this process uses the records (its own locks
    // are enough).
    virtual std::shared_ptr<void> HoldUploadSession(std::string_view /*uploadId*/,
                                                    std::optional<int64_t> /*index*/) {
        return nullptr;
    }
    // From now on calls `changed` with the key of each keyvalue row another instance (or this one)
    // stores, or with "" when rows may have changed unseen (once it starts listening, and after a
    // lost connection). Nothing calls it where only this process uses the records. `changed` runs
    // on a thread of its own; an empty function stops the calls (before whatever `changed` uses
    // goes away).
    //
    // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides keep the function
    virtual void WatchKeyValues(std::function<void(const std::string& key)> /*changed*/) {}
};

}  // namespace models
