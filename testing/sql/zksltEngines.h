// The engines the sqllogictest runner drives: ours through the server
// statement a user's request reaches (one prepare and exec per record),
// and SQLite through libsqlite3 as the runner's self-check. Each file of
// a run gets a fresh database folder on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What one record got back.
struct TzkSltAnswer {
  bool ok = false;
  std::string message;  // the first line of the engine's error
  int32_t columns = 0;  // visible result columns (queries)
  // Row-major values printed by the type letters of the query: a column
  // past the letters prints as T.
  std::vector<std::string> values;
};

class TzkSltEngine {
 public:
  virtual ~TzkSltEngine() = default;
  // The name skipif/onlyif lines test.
  virtual std::string Name() const = 0;
  // A database in the (existing, empty) folder.
  virtual void Open(const std::filesystem::path& folder) = 0;
  virtual void Close() noexcept = 0;
  // Runs one record's SQL. `types` empty: a statement whose rows, if any,
  // are not read.
  virtual TzkSltAnswer Run(const std::string& sql, std::string_view types) = 0;

  // A statement kept prepared across other records (one at a time): `sql`
  // with "?" for its parameters, prepared now; false with `failure` set
  // when the engine refuses it. The engines that keep none refuse.
  virtual bool Keep(const std::string& sql, TzkSltAnswer& failure) {
    (void)sql;
    failure = {false, Name() + " keeps no prepared statement", 0, {}};
    return false;
  }
  // Runs the kept statement with `params` (a type letter and a literal
  // each: an integer, a real or a quoted text), its rows read as Run reads
  // them. Without a kept statement: refused.
  virtual TzkSltAnswer RunKept(const std::vector<std::pair<char, std::string>>& params, std::string_view types) {
    (void)params;
    (void)types;
    return {false, Name() + " keeps no prepared statement", 0, {}};
  }
  // Frees the kept statement, if any.
  virtual void Unkeep() noexcept {}
};

std::unique_ptr<TzkSltEngine> zkSltMakeZelkorEngine();
std::unique_ptr<TzkSltEngine> zkSltMakeSqliteEngine();

// ---- Value printing as the format defines it ----
// NULL, for every type letter.
inline constexpr std::string_view kzkSltNull = "NULL";
// T: "(empty)" for an empty text; every byte outside printable ASCII as "@".
std::string zkSltPrintText(std::string_view text);
// I: the 64-bit integer in decimal.
std::string zkSltPrintInteger(int64_t value);
// R: "%.3f".
std::string zkSltPrintReal(double value);
// A real read as I: truncated toward zero, clamped to the 64-bit range.
int64_t zkSltRealToInteger(double value);
// A text read as I or R: its leading number (after blanks), else 0, as
// SQLite's column accessors read text.
int64_t zkSltTextToInteger(std::string_view text);
double zkSltTextToReal(std::string_view text);
// A real read as T, as SQLite prints a real ("%!.15g": integral values
// keep ".0").
std::string zkSltRealAsText(double value);
