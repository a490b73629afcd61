/*
 * Runs the records of a script in order on one engine and sorts the outcomes into passed, skipped
 * and failed. Each record that runs starts with a failure marked Passed; the checks change its
 * outcome when something differs, and only then is it stored. Query values are sorted first, then
 * compared as text or by hash, and last against earlier results with the same label.
 */
#include "zksltRunner.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>

#include "zksltMd5.h"

namespace {

// "N values hashing to <md5>".
bool ParseHashLine(const std::vector<std::string>& expected, size_t& count, std::string& hash) {
  // Anything but a single line of this form, with lower-case digits, is taken as literal values.
  static const std::regex kHashLine(R"(^\s*(\d+) values hashing to ([0-9a-f]{32})\s*$)");
  std::smatch match;
  if (expected.size() != 1 || !std::regex_match(expected[0], match, kHashLine)) return false;
  count = std::stoull(match[1].str());
  hash = match[2].str();
  return true;
}

// With two columns, the values 2 a 1 b become 1 b 2 a by row and 1 2 a b by value. Comparison is
// by text, so "10" sorts before "9". Values that don't divide into whole rows keep their order.
void Sort(std::vector<std::string>& values, TzkSltSortMode mode, size_t columns) {
  if (mode == TzkSltSortMode::ValueSort) {
    std::sort(values.begin(), values.end());
  } else if (mode == TzkSltSortMode::RowSort && columns > 0 && values.size() % columns == 0) {
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < values.size(); i += columns)
      rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                        values.begin() + static_cast<std::ptrdiff_t>(i + columns));
    std::sort(rows.begin(), rows.end());
    values.clear();
    for (auto& row : rows)
      for (auto& value : row) values.push_back(std::move(value));
  }
}

}  // namespace

// zkSltKindAccepts compares these names with the kinds in the list and rules, so changing one
// stops existing entries from matching.
const char* zkSltOutcomeName(TzkSltOutcome outcome) {
  switch (outcome) {
    case TzkSltOutcome::Passed:
      return "passed";
    case TzkSltOutcome::Skipped:
      return "skipped";
    case TzkSltOutcome::WrongResult:
      return "wrong-result";
    case TzkSltOutcome::Refused:
      return "refused";
    case TzkSltOutcome::UnexpectedSuccess:
      return "unexpected-success";
  }
  return "?";
}

// Looks at failures only; passed and skipped records are counted in their own fields.
int32_t TzkSltFileRun::Count(TzkSltOutcome outcome) const {
  return static_cast<int32_t>(
      std::count_if(failures.begin(), failures.end(), [&](const TzkSltFailure& f) { return f.outcome == outcome; }));
}

// The values "1" and "2" are hashed as "1\n2\n". Order matters, so the caller sorts first.
std::string zkSltHash(const std::vector<std::string>& values) {
  TzkSltMd5 md5;
  for (const std::string& value : values) {
    md5.Update(value);
    md5.Update("\n");
  }
  return md5.HexDigest();
}

TzkSltFileRun zkSltRunScript(TzkSltEngine& engine, const std::string& script, const std::filesystem::path& folder,
                             const TzkSltProgress& progress, int32_t sample,
                             const TzkSltTrace& trace, const std::string& conditionName) {
  // Parsed before the folder is emptied, so a malformed script throws without touching it.
  const std::vector<TzkSltRecord> records = zkSltParse(script);
  TzkSltFileRun result;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto start = std::chrono::steady_clock::now();
  engine.Open(folder);
  // Label -> hash of the first result that carried it.
  std::map<std::string, std::string> labels;
  const std::string name = conditionName.empty() ? engine.Name() : conditionName;
  int64_t queries = 0;
  for (size_t index = 0; index < records.size(); ++index) {
    const TzkSltRecord& record = records[index];
    if (progress && index % 64 == 0) progress(index, records.size());
    if (!record.RunsFor(name)) {
      // Neither kind is a test, so they don't add to the skipped count. A halt meant for another
      // engine is passed over here.
      if (record.kind != TzkSltRecordKind::HashThreshold && record.kind != TzkSltRecordKind::Halt) ++result.skipped;
      continue;
    }
    if (record.kind == TzkSltRecordKind::Halt) {
      result.halted = true;
      break;
    }
    if (record.kind == TzkSltRecordKind::HashThreshold) continue;  // expected values say how they compare
    const bool query = record.kind == TzkSltRecordKind::Query;
    // Only queries that apply to this engine advance the counter: with a sample of 3, the first,
    // fourth and seventh run.
    if (query && sample > 1 && queries++ % sample != 0) {
      ++result.skipped;
      continue;
    }
    ++result.run;
    const auto recordStart = std::chrono::steady_clock::now();
    // Empty types tell the engine that no rows are wanted.
    const TzkSltAnswer answer = engine.Run(record.sql, query ? std::string_view(record.types) : std::string_view());
    result.timings.emplace_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStart).count(), record.line);
    if (trace) trace(record.line, result.timings.back().first);
    TzkSltFailure failure;
    failure.line = record.line;
    failure.sql = record.sql;
    failure.expected = record.expected;
    if (record.kind == TzkSltRecordKind::StatementError) {
      if (answer.ok) {
        failure.outcome = TzkSltOutcome::UnexpectedSuccess;
        failure.message = "the statement succeeded";
      }
    } else if (!answer.ok) {
      failure.outcome = TzkSltOutcome::Refused;
      failure.message = answer.message;
    } else if (query) {
      std::vector<std::string> got = answer.values;
      // Sorted before hashing and comparing, since the expected values are given in sorted order.
      Sort(got, record.sort, static_cast<size_t>(std::max(answer.columns, 1)));
      size_t count = 0;
      std::string hash;
      const bool hashed = ParseHashLine(record.expected, count, hash);
      const std::string ours = hashed || !record.label.empty() ? zkSltHash(got) : std::string();
      // Checked first, because the flat list of values can't show it: two rows of three and three
      // rows of two both give six values.
      if (static_cast<size_t>(answer.columns) != record.types.size()) {
        failure.outcome = TzkSltOutcome::WrongResult;
        failure.message = std::to_string(answer.columns) + " columns, expected " + std::to_string(record.types.size());
      } else if (record.hasExpected && (hashed ? count != got.size() || hash != ours : got != record.expected)) {
        failure.outcome = TzkSltOutcome::WrongResult;
        failure.message = "values differ";
      } else if (!record.label.empty()) {
        // Reached only when the result agrees with its own expected values, so a wrong one never
        // becomes the reference for its label.
        const auto [it, first] = labels.emplace(record.label, ours);
        if (!first && it->second != ours) {
          failure.outcome = TzkSltOutcome::WrongResult;
          failure.message = "differs from an earlier result labelled " + record.label;
        }
      }
      if (failure.outcome != TzkSltOutcome::Passed) {
        failure.got = std::move(got);
        // Lets the output be compared with the expected hash line; the size is read before this
        // line is added.
        if (hashed) failure.got.push_back(std::to_string(failure.got.size()) + " values hashing to " + ours);
      }
    }
    if (failure.outcome == TzkSltOutcome::Passed) {
      ++result.passed;
    } else {
      result.failures.push_back(std::move(failure));
    }
  }
  // Closed before the folder is removed, so that the engine no longer holds files in it. A failed
  // removal is ignored and doesn't lose the result.
  engine.Close();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}
