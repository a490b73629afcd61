// The sqllogictest script format: records separated by blank lines.
//
//   [skipif <engine> | onlyif <engine>]...
//   statement ok | statement error        followed by the SQL lines
//   query <type letters> [nosort|rowsort|valuesort] [label]
//                                         the SQL lines, "----", expected values
//   hash-threshold <N>
//   halt
//
// Lines starting with "#" are comments wherever they stand, except in a
// record's SQL lines a line that is one of our engine's pragmas: "#" and
// the pragma's name (B, I, L, OPT, S, T or V, upper case) alone or
// followed by a blank ("#T 2000", "#OPT name value"); such a line is SQL.
// A condition line may carry a trailing comment ("onlyif mssql  # this is
// allowed"); only its second word counts. Carriage returns before line feeds are
// dropped (some files of the corpus have them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TzkSltRecordKind { StatementOk, StatementError, Query, HashThreshold, Halt };
enum class TzkSltSortMode { NoSort, RowSort, ValueSort };

struct TzkSltRecord {
  TzkSltRecordKind kind = TzkSltRecordKind::StatementOk;
  int32_t line = 0;  // 1-based line of the statement/query/... word
  std::vector<std::string> skipIf;  // engines the record is skipped for
  std::vector<std::string> onlyIf;  // engines the record runs for only
  std::string sql;                  // lines joined by "\n"
  // Queries.
  std::string types;  // one letter per column: I, R or T
  TzkSltSortMode sort = TzkSltSortMode::NoSort;
  std::string label;
  bool hasExpected = false;  // a "----" line was present
  std::vector<std::string> expected;
  // hash-threshold.
  int64_t threshold = 0;

  // Whether the record runs for the engine named `engine`.
  bool RunsFor(const std::string& engine) const;
};

// Whether `line` is one of our engine's pragma lines (see above).
bool zkSltIsEnginePragma(const std::string& line);

// Parses a whole script; a malformed record raises std::runtime_error
// naming its line.
std::vector<TzkSltRecord> zkSltParse(const std::string& text);
