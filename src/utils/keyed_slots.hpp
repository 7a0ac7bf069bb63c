// Counts what each key (a client address) holds at once, up to a cap: a slot is taken for something
// that lasts, and given back when the last copy of its handle goes, on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace utils {

class KeyedSlots {
public:
    KeyedSlots() = default;
    KeyedSlots(const KeyedSlots&) = delete;
    KeyedSlots& operator=(const KeyedSlots&) = delete;

    // A slot of `key`'s, or nullptr when it holds `cap` already; a cap of 0 or less is no cap (the
    // slot is still counted).
    std::shared_ptr<const void> Take(const std::string& key, int64_t cap);

private:
    // The handles point at this state, not at the object, so a slot may outlive its KeyedSlots.
    struct State {
        std::mutex mu;  // guards held
        std::unordered_map<std::string, int64_t> held;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace utils
