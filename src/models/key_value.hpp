// One named text value; the settings store keeps its two rows here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/row.hpp"
#include "utils/result.hpp"
#include "utils/time_format.hpp"

namespace models {

struct KeyValue {
    uint64_t id = 0;
    std::string key = {};
    std::string value = {};
    utils::TimePoint created_at = {};

    static constexpr char kTableName[] = "keyvalue";
    static const TableSchema& Schema();
    Row Values() const { return {key, value, TimeValue(created_at)}; }
    static KeyValue FromRow(const Row& r) {
        return {static_cast<uint64_t>(IntFrom(r[0])), TextFrom(r[1]), TextFrom(r[2]),
                TimeFrom(r[3]).value_or(utils::TimePoint{})};
    }
};

// Every statement on the keyvalue table.
class KeyValueRepo {
public:
    virtual ~KeyValueRepo() = default;

    // The row named `key`; none when there is none (logged) or the look-up fails.
    virtual std::optional<KeyValue> FindByKey(std::string_view key) const = 0;
    // Fills id and created_at; fails on a key already present.
    virtual std::optional<utils::Error> Insert(KeyValue& row) const = 0;
    // Sets the value of the row named `key`, inserting the row when there is none, in one
    // transaction.
    virtual std::optional<utils::Error> Put(std::string_view key, std::string_view value) const = 0;
};

}  // namespace models
