// The service's records, whichever database keeps them: one repository per table.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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

    // None when the database answers a trivial read (and, where writes can be locked out, would take a
    // write) within `wait`; otherwise the database's words.
    virtual std::optional<std::string> Probe(std::chrono::milliseconds wait) = 0;
    // Makes everything committed whole in the database's own files, so a copy of them taken now is whole.
    virtual std::optional<utils::Error> Checkpoint() = 0;
    // Where the rate limiters keep their hits when several instances share the records; none: each
    // process keeps its own.
    virtual utils::SharedHits* LimiterHits() { return nullptr; }
    // Runs `pass` unless another instance over the same records is running the pass named `name`; false
    // when it was skipped for that reason.
    virtual bool RunAlone(const std::string& /*name*/, const std::function<void()>& pass) {
        pass();
        return true;
    }
};

}  // namespace models
