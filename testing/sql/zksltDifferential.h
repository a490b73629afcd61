// Differential testing against SQLite: a seeded generator of schemas, data
// and queries in the common part of both dialects (among them arithmetic
// with unary minus over parenthesised and nested operands, DISTINCT over
// grouped rows, every aggregate over no rows and over NULLs only, SELECT *
// over CROSS JOIN mixed with commas, functions in HAVING, UPDATE with
// expressions of the old value, single aggregates over a column with a
// range on it, rows cut after an ORDER BY over every column: TOP in our
// dialect, LIMIT in SQLite's) (ORDER BY only by position; no
// SELECT without FROM; no NULL literal as an operand; no NOT IN over a
// column that may hold NULL, where the dialects differ on purpose), run on
// both engines and compared as multisets of printed rows, and in order by
// the ORDER BY columns where the query has one. Our engine runs each query
// once per join-strategy mask; every mask must give the same rows. A
// mismatch is printed with a reproducer shrunk by dropping tables, data
// statements (rows, index and data changes) and clauses while it still
// differs the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "zksltEngines.h"

struct TzkSltDifferentialOptions {
  uint64_t seed = 1;
  int64_t queries = 1000;
  bool verbose = false;
  // Mismatches printed as found, unshrunk (a long run where known faults
  // would spend its time shrinking).
  bool shrink = true;
};

// The number of mismatches found (0: clean). Progress and mismatches go to
// `out`.
int64_t zkSltRunDifferential(const TzkSltDifferentialOptions& options, std::ostream& out);

// One statement before a query, in each engine's words (DROP INDEX differs),
// with the table it works on: dropping a table from a reproducer drops
// every statement of that table.
struct TzkSltStatement {
  std::string ours;
  std::string theirs;
  std::string table;
  bool creates = false;  // the table's CREATE TABLE: goes only with its table
};

// One ORDER BY item: a 0-based result column, its direction and its NULLS
// clause ("" none, else " NULLS FIRST" or " NULLS LAST"). A DESC item
// always has one: without it our engine puts NULLs first in either
// direction (an ORDER BY item's null behaviour defaults to NULLS FIRST),
// SQLite puts them last in a descending one.
struct TzkSltOrderItem {
  size_t column = 0;
  bool descending = false;
  std::string nulls;
};

// A generated query, its removable clauses kept apart for the shrinker.
struct TzkSltQuery {
  std::string head;                     // "SELECT ... FROM ..."
  std::vector<std::string> where;       // conjuncts
  std::string group;                    // " GROUP BY ..." (kept)
  std::string having;                   // " HAVING ..." (removable)
  std::vector<TzkSltOrderItem> orderBy;  // removable as a whole
  std::string types;                    // type letter per result column
  // Rows kept after the ORDER BY: TOP n in our dialect, LIMIT n in
  // SQLite's; -1 none. Generated only where the ORDER BY names every
  // result column, so that rows tied at the cut are equal rows.
  int64_t top = -1;
  // The text in our dialect, or with `sqlite` in SQLite's.
  std::string Text(bool sqlite = false) const;
};

// Both answers alike: both refused, or both with the same multiset of rows
// and, when the query orders, the ORDER BY columns' values in the same
// sequence (rows tied on them may come in any order).
bool zkSltSameAnswer(const TzkSltAnswer& ours, const TzkSltAnswer& theirs, const TzkSltQuery& query);

// Shrinks a mismatch: drops whole tables, then runs of statements (halves,
// quarters, ... single statements), then WHERE conjuncts, HAVING and ORDER
// BY, keeping each drop after which `differs` still holds, until a round
// drops nothing. `differs` replays the script and runs the query.
void zkSltShrink(std::vector<TzkSltStatement>& script, TzkSltQuery& query,
                 const std::function<bool(const std::vector<TzkSltStatement>&, const TzkSltQuery&)>& differs);

// A statement that one engine accepted and the other refused after
// `script`: shrinks `script` and the statement (`change`: a data change's
// head and WHERE conjuncts, or any statement as its head alone; `theirs`
// SQLite's text when it is not ours, taken whole) as zkSltShrink does,
// keeping each drop after which, replayed on fresh databases in `folder`
// (each engine in a sub-folder), the script still goes alike on both and
// the same engine refuses the statement (ours with the same message).
void zkSltShrinkDisagreement(const std::filesystem::path& folder, std::vector<TzkSltStatement>& script,
                             TzkSltQuery& change, const std::string& theirs);
