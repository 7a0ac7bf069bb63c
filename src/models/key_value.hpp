// One named text value; the settings store keeps its two rows here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/db.hpp"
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
    explicit KeyValueRepo(Db& db) : db_(db) {}

    // The row named `key`; none when there is none (logged) or the look-up fails.
    std::optional<KeyValue> FindByKey(std::string_view key) const;
    // Fills id and created_at; fails on a key already present.
    std::optional<utils::Error> Insert(KeyValue& row) const;
    // Sets the value of the row named `key`, inserting the row when there is none, in one transaction.
    std::optional<utils::Error> Put(std::string_view key, std::string_view value) const;

private:
    Db& db_;
};

}  // namespace models
