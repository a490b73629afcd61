// Differential testing against SQLite: a seeded generator of schemas, data
// and queries in the common part of both dialects (TOP instead of LIMIT is
// never needed: no row limits are generated; ORDER BY only by position; no
// SELECT without FROM; no NULL literal as an operand; no NOT IN over a
// column that may hold NULL, where the dialects differ on purpose), run on
// both engines and compared as multisets of printed rows. Our engine runs
// each query once per join-strategy mask; every mask must give the same
// rows. A mismatch is printed with a reproducer shrunk by dropping WHERE
// conjuncts while it still differs.
#pragma once

#include <cstdint>
#include <iosfwd>

struct TzkSltDifferentialOptions {
  uint64_t seed = 1;
  int64_t queries = 1000;
  bool verbose = false;
};

// The number of mismatches found (0: clean). Progress and mismatches go to
// `out`.
int64_t zkSltRunDifferential(const TzkSltDifferentialOptions& options, std::ostream& out);
