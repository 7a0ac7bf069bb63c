#include "utils/keyed_slots.hpp"

namespace utils {

std::shared_ptr<const void> KeyedSlots::Take(const std::string& key, int64_t cap) {
    {
        const std::scoped_lock lock(state_->mu);
        int64_t& held = state_->held[key];
        if (cap > 0 && held >= cap) {
            if (held == 0) {
                state_->held.erase(key);
            }
            return nullptr;
        }
        ++held;
    }
    // The handle points at nothing of its own (but is not null): dropping its last copy gives the
    // slot back.
    static const char handle = 0;
    return std::shared_ptr<const void>(&handle, [state = state_, key](const void*) {
        const std::scoped_lock lock(state->mu);
        const auto it = state->held.find(key);
        if (it != state->held.end() && --it->second <= 0) {
            state->held.erase(it);
        }
    });
}

}  // namespace utils
