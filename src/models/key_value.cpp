/*
 * Keeps named values in SQLite: the schema gives the look-up its column list, while Put spells out
 * its own update and insert and runs them inside a single db_.Write.
 */
#include "models/key_value.hpp"

#include "models/sqlite_repos.hpp"
#include "utils/time_format.hpp"

namespace models {

const TableSchema& KeyValue::Schema() {
    // FromRow reads a row by position, id at 0 through created_at at 3, so a column moved here
    // must move there too.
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

std::optional<KeyValue> SqliteKeyValueRepo::FindByKey(std::string_view key) const {
    static const std::string sql =
        SelectColumns(KeyValue::Schema()) + " WHERE `key` = ? ORDER BY `id` LIMIT 1";
    return db_.QueryOne<KeyValue>(sql, {std::string(key)});
}

std::optional<utils::Error> SqliteKeyValueRepo::Insert(KeyValue& row) const {
    return db_.Insert(row);
}

std::optional<utils::Error> SqliteKeyValueRepo::Put(std::string_view key,
                                                    std::string_view value) const {
    static const std::string update = "UPDATE `keyvalue` SET `value` = ? WHERE `key` = ?";
    static const std::string insert =
        "INSERT INTO `keyvalue` (`key`,`value`,`created_at`) VALUES (?,?,?)";
    // Updating first keeps an existing row's id and created_at; only a missing key reaches the
    // insert.
    return db_.Write([&](Connection& conn) -> std::optional<utils::Error> {
        const Params set{std::string(value), std::string(key)};
        auto changed = Timed(update, set, [&] { return conn.Exec(update, set); });
        if (!changed) {
            return changed.error();
        }
        // SQLite counts matched rows, changed or not: storing "a" over "a" gives 1, so 0 means no
        // such key.
        if (*changed > 0) {
            return std::nullopt;
        }
        const Params row{std::string(key), std::string(value), TimeValue(utils::Now())};
        auto inserted = Timed(insert, row, [&] { return conn.Exec(insert, row); });
        return inserted ? std::nullopt : std::optional<utils::Error>(inserted.error());
    });
}

}  // namespace models
