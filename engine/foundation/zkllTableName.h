// Table and alias names.
//
// A table name has the form table[:child[:child...]]: a root table and the
// path of nested (child) tables inside it. Each piece follows the object-name
// rule of zkValidateObjectName (zkllUtils): not empty, no leading or trailing
// blank, at most 128 characters of the object-name set, no leading "$"
// unless reserved names are allowed. A root name may be enclosed in "<" and
// ">" (an in-memory table); a child piece may be "." or "..".
//
// The checks return 0 or an error code with the reason parked for the
// calling thread (EzkBaseException::ParkError); they never raise.
#pragma once

#include <string_view>

#include "zkllException.h"

// Enclosed in "<" and ">" (longer than 2), or longer than 3 characters and
// starting with exactly three "#": a table that lives in memory only.
bool zkIsInMemoryTableName(std::string_view name) noexcept;
// Longer than 2 characters, starting with exactly two "#": a temporary
// table of one database.
bool zkIsDoubleHashName(std::string_view name) noexcept;
// At least 2 characters, starting with exactly one "#": a temporary table
// of the SQL layer.
bool zkIsSingleHashName(std::string_view name) noexcept;

// A root table name without children: 10039 "Invalid table name." for a
// bad name or for a child separator followed by anything (a lone trailing
// ":" is accepted); 10024 "Table does not exist." for an empty name when
// `emptyIsUnknown`.
[[nodiscard]] TzkErrorCode zkCheckTableNamePart(std::string_view name, bool emptyIsUnknown, bool allowReserved);
// The child path after the first ":": each piece "." or ".." or a valid
// name (reserved names allowed); 10039 otherwise.
[[nodiscard]] TzkErrorCode zkCheckChildTableNames(std::string_view childPart);
// A full table name: the root by zkCheckTableNamePart, the children (when
// any follow the first ":") by zkCheckChildTableNames; an empty name gives
// 10024 when `emptyIsUnknown`, else 10039.
[[nodiscard]] TzkErrorCode zkCheckTableName(std::string_view name, bool emptyIsUnknown, bool allowReserved = false);
// An alias: the object-name rule under 10067 "Invalid alias name." (reserved
// names allowed); an empty name gives 10014 "Unknown database." when
// `emptyIsUnknown`.
[[nodiscard]] TzkErrorCode zkCheckAliasName(std::string_view name, bool emptyIsUnknown);
