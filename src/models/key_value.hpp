// One named text value; the settings store keeps its two rows here.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace models
