// Texts as PostgreSQL keeps them. A text column holds valid UTF-8 without NUL, while clients may
// send any bytes (a name cut at its length limit ends inside a character, a text may hold NUL), and
// SQLite keeps them all. So every text goes in through PgTextFromBytes and comes out through
// BytesFromPgText: valid UTF-8 is stored as it is (readable, searchable), and each byte that is not
// (NUL, a stray or cut byte) becomes one character of U+10FF00…U+10FFFF, the last 256 of the
// private use plane; a client's own character from that range is stored byte by byte the same way,
// so reading back never mistakes it for an escape.
//
// Databases made by earlier builds (SQL_ASCII) hold the bytes themselves; reading them back
// through BytesFromPgText leaves them as they are, because raw bytes never spell U+10FFxx by chance
// in practice.
#pragma once

#include <string>
#include <string_view>

namespace models {

// Whether `bytes` goes in as it is (the common case: no copy needed).
bool PgTextKeepsAsIs(std::string_view bytes);
std::string PgTextFromBytes(std::string_view bytes);
std::string BytesFromPgText(std::string_view text);

}  // namespace models
