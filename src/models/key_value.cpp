#include "models/key_value.hpp"

namespace models {

const TableSchema& KeyValue::Schema() {
    static const TableSchema schema{
        kTableName,
        {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
         {"key", "text NOT NULL"},
         {"value", "text"},
         {"created_at", "datetime"}},
        {{"idx_keyvalue_key", "key", true}},
    };
    return schema;
}

}  // namespace models
