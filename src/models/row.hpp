// What every record store shares: a row's values, a table's columns and indexes, and the encodings
// of the records' fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/time_format.hpp"

namespace models {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Params = std::vector<Value>;
using Row = std::vector<Value>;

struct Column {
    const char* name;
    const char* declaration;
};

struct Index {
    const char* name;
    const char* column;
    bool unique;
};

// What the data layer knows of a table: its columns in order (the first is the integer identity)
// and indexes. Rows are always selected through this column list, so a table whose columns were
// added in another order reads the same.
struct TableSchema {
    const char* table;
    std::vector<Column> columns;
    std::vector<Index> indexes;
};

// Encodings shared by the records.
Value TimeValue(const std::optional<utils::TimePoint>& t);
std::optional<utils::TimePoint> TimeFrom(const Value& v);
int64_t IntFrom(const Value& v);
std::string TextFrom(const Value& v);

}  // namespace models
