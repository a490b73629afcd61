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
// once per join-strategy mask; every mask must give the same rows. The
// queries also read views and derived tables (nested, joined, through
// stars). One query in five is instead kept prepared on our engine (its
// comparisons' literals turned into "?" parameters at times), run, then
// run again after changes (rows written, indexes made and dropped, columns
// added and dropped that it does not name; inside a transaction at times,
// committed or rolled back) with the same and with new values, each run
// against SQLite's answer to the text anew. A mismatch is printed with a
// reproducer shrunk by dropping tables, data statements (rows, index and
// data changes, the kept statement's runs) and clauses while it still
// differs the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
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

// What a step of a script does: a statement on both engines, or on ours
// alone the query under test kept prepared (prepared now; or run with
// `values`, prepared first if it is not yet), as a client keeps a
// statement across changes to what it reads.
enum class TzkSltStep { Statement, Prepare, Execute };

// One statement before a query, in each engine's words (DROP INDEX differs),
// with the table it works on: dropping a table from a reproducer drops
// every statement of that table.
struct TzkSltStatement {
  std::string ours;
  std::string theirs;
  std::string table;
  bool creates = false;  // the table's CREATE TABLE: goes only with its table
  TzkSltStep step = TzkSltStep::Statement;
  std::vector<std::string> values{};  // an Execute step's literal per parameter slot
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
  // Parameter slots: a type letter each. The clauses hold each slot as a
  // marker (kzkSltSlotOpen, its number, kzkSltSlotClose) that the texts
  // turn into its value or into "?".
  std::vector<char> params;
  std::vector<std::string> values;  // a literal per slot: the values of the request compared
  // The request compared runs through the statement the script's steps
  // keep prepared (with `values`), SQLite's runs the text anew.
  bool kept = false;
  // The text in our dialect, or with `sqlite` in SQLite's, each slot's
  // value in its place.
  std::string Text(bool sqlite = false) const;
  // Our text with "?" for each slot, and the parameters it takes with
  // `slotValues` (type letter and literal, in the order of the "?").
  std::string KeptText() const;
  std::vector<std::pair<char, std::string>> Params(const std::vector<std::string>& slotValues) const;

 private:
  std::string Marked(bool sqlite) const;
};

inline constexpr char kzkSltSlotOpen = '\x01';
inline constexpr char kzkSltSlotClose = '\x02';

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
// `kept`: the query the script's Prepare and Execute steps run, if any.
void zkSltShrinkDisagreement(const std::filesystem::path& folder, std::vector<TzkSltStatement>& script,
                             TzkSltQuery& change, const std::string& theirs, const TzkSltQuery* kept = nullptr);

// Replays `script` on both engines over fresh databases in `folder`
// (emptied first; Prepare and Execute steps run `kept` on ours), then
// runs one request on each (`mask` for ours): `ours` (or, with
// `throughKept`, the kept statement with kept->values) into `got`,
// `theirs` into `want`. False, with no request run, when a statement of
// the script went differently on the two engines (another difference).
bool zkSltReplayFresh(const std::filesystem::path& folder, const std::vector<TzkSltStatement>& script,
                      const TzkSltQuery* kept, bool throughKept, const std::string& ours, const std::string& theirs,
                      const std::string& types, uint32_t mask, TzkSltAnswer& got, TzkSltAnswer& want);
