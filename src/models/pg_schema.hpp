// The records' tables as PostgreSQL declares them: the same tables, columns (in the same order) and
// indexes as the SQLite schemas of FileCodes, UploadChunk and KeyValue, with the same meanings.
// Integers are bigint, times timestamptz (so they compare as instants whatever offset they were
// written with), and the 0/1 flags stay integers as SQLite keeps them.
#pragma once

#include <vector>

#include "models/pg_db.hpp"

namespace models {

const PgTableSchema& PgFileCodesSchema();
const PgTableSchema& PgUploadChunkSchema();
const PgTableSchema& PgKeyValueSchema();

// Every table above, in the order a migration creates them.
const std::vector<const PgTableSchema*>& PgSchemas();

}  // namespace models
