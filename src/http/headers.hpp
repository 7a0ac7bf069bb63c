// Header fields with case-insensitive names; a name may repeat, reads see the first value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace http {

using utils::EqualsIgnoreCase;
using utils::TrimSpaces;

class Headers {
public:
    std::string_view Get(std::string_view name) const {
        for (const auto& [n, v] : fields_) {
            if (EqualsIgnoreCase(n, name)) {
                return v;
            }
        }
        return {};
    }
    bool Has(std::string_view name) const {
        for (const auto& field : fields_) {
            if (EqualsIgnoreCase(field.first, name)) {
                return true;
            }
        }
        return false;
    }
    void Add(std::string name, std::string value) {
        fields_.emplace_back(std::move(name), std::move(value));
    }
    // Replaces every field of that name. CR, LF and NUL are dropped, so no value can end the header
    // early.
    void Set(std::string_view name, std::string_view value);
    const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace http
