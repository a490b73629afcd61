// Runs one script on one engine and judges each record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zksltEngines.h"
#include "zksltScript.h"

enum class TzkSltOutcome { Passed, Skipped, WrongResult, Refused, UnexpectedSuccess };

// The names used in output and in the expected-differences file.
const char* zkSltOutcomeName(TzkSltOutcome outcome);

struct TzkSltFailure {
  int32_t line = 0;
  TzkSltOutcome outcome = TzkSltOutcome::Passed;
  std::string message;  // refusals: the engine's first line; else what differed
  std::string sql;
  std::vector<std::string> expected;  // as the file gives them
  std::vector<std::string> got;       // printed and sorted; hashed as the file is
};

struct TzkSltFileRun {
  int32_t run = 0;
  int32_t passed = 0;
  int32_t skipped = 0;
  bool halted = false;
  double seconds = 0;
  std::vector<TzkSltFailure> failures;
  // Seconds and line of every record run.
  std::vector<std::pair<double, int32_t>> timings;
  int32_t Count(TzkSltOutcome outcome) const;
};

// Called after each record with the records done and the file's total.
using TzkSltProgress = std::function<void(size_t done, size_t total)>;
// Called after each record run with its line and seconds (zkslt --trace:
// which record of a long file is slow, while the file still runs).
using TzkSltTrace = std::function<void(int32_t line, double seconds)>;

// Parses `script`, opens `engine` over `folder` (created empty), runs every
// record for the engine, closes it. A `sample` above 1 runs every
// statement but only the first of every `sample` queries (the others count
// as skipped): a cheap, deterministic part of a long file. `conditionName`,
// when not empty, is the engine name skipif/onlyif lines are matched
// against instead of the engine's own (zkslt --as: run the records written
// for another engine).
TzkSltFileRun zkSltRunScript(TzkSltEngine& engine, const std::string& script, const std::filesystem::path& folder,
                             const TzkSltProgress& progress = {}, int32_t sample = 1,
                             const TzkSltTrace& trace = {}, const std::string& conditionName = {});

// The format's hash of printed values: md5 over each value and a line feed.
std::string zkSltHash(const std::vector<std::string>& values);
