/*
 * Turns script text into records in two steps. zkSltParse walks the lines, drops comments and
 * collects the rest with their line numbers until a blank line or the end of the text; ParseRecord
 * then reads conditions, command, SQL and expected values from that group. The first malformed
 * record ends the parse with an exception. RunsFor later decides by the conditions whether a
 * record applies to an engine.
 */
#include "zksltScript.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <stdexcept>

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// An empty line counts as blank too, as all_of holds for an empty range.
bool Blank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

[[noreturn]] void Malformed(int32_t line, const std::string& what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// Fills `record` from the lines of one record (comments already gone).
void ParseRecord(const std::vector<std::pair<int32_t, std::string>>& lines, TzkSltRecord& record) {
  // Needs at least one line, which flush ensures. Conditions may stack, and the first line that
  // isn't one is the command.
  size_t at = 0;
  for (; at < lines.size(); ++at) {
    const auto words = Words(lines[at].second);
    if (words.empty()) continue;
    if (words[0] == "skipif" || words[0] == "onlyif") {
      if (words.size() < 2) Malformed(lines[at].first, "condition without an engine");
      (words[0] == "skipif" ? record.skipIf : record.onlyIf).push_back(words[1]);
      continue;
    }
    break;
  }
  if (at == lines.size()) Malformed(lines.front().first, "record without a command");
  const auto words = Words(lines[at].second);
  // The number was taken in the script itself, so dropped comment lines don't shift it.
  record.line = lines[at].first;
  auto joinFrom = [&](size_t from, size_t to) {
    std::string sql;
    for (size_t i = from; i < to; ++i) {
      if (!sql.empty()) sql += '\n';
      sql += lines[i].second;
    }
    return sql;
  };
  if (words[0] == "statement") {
    if (words.size() < 2 || (words[1] != "ok" && words[1] != "error"))
      Malformed(record.line, "statement needs ok or error");
    record.kind = words[1] == "ok" ? TzkSltRecordKind::StatementOk : TzkSltRecordKind::StatementError;
    record.sql = joinFrom(at + 1, lines.size());
  } else if (words[0] == "query") {
    record.kind = TzkSltRecordKind::Query;
    if (words.size() < 2) Malformed(record.line, "query without type letters");
    record.types = words[1];
    if (record.types.find_first_not_of("IRT") != std::string::npos)
      Malformed(record.line, "type letters other than I, R and T");
    if (words.size() >= 3) {
      if (words[2] == "nosort") {
        record.sort = TzkSltSortMode::NoSort;
      } else if (words[2] == "rowsort") {
        record.sort = TzkSltSortMode::RowSort;
      } else if (words[2] == "valuesort") {
        record.sort = TzkSltSortMode::ValueSort;
      } else {
        Malformed(record.line, "unknown sort mode " + words[2]);
      }
    }
    if (words.size() >= 4) record.label = words[3];
    // Without "----" everything left is SQL and the result isn't compared with any values. With
    // "----" and nothing after it, the query is expected to return no values.
    size_t separator = at + 1;
    while (separator < lines.size() && lines[separator].second != "----") ++separator;
    record.sql = joinFrom(at + 1, separator);
    if (separator < lines.size()) {
      record.hasExpected = true;
      for (size_t i = separator + 1; i < lines.size(); ++i) record.expected.push_back(lines[i].second);
    }
  } else if (words[0] == "hash-threshold") {
    record.kind = TzkSltRecordKind::HashThreshold;
    if (words.size() < 2) Malformed(record.line, "hash-threshold without a number");
    record.threshold = std::stoll(words[1]);
  } else if (words[0] == "halt") {
    record.kind = TzkSltRecordKind::Halt;
  } else {
    Malformed(record.line, "unknown command " + words[0]);
  }
  if (record.kind != TzkSltRecordKind::HashThreshold && record.kind != TzkSltRecordKind::Halt &&
      record.sql.empty())
    Malformed(record.line, "record without SQL");
}

}  // namespace

bool zkSltIsEnginePragma(const std::string& line) {
  static constexpr std::string_view kNames[] = {"B", "I", "L", "OPT", "S", "T", "V"};
  if (line.empty() || line[0] != '#') return false;
  const size_t end = line.find_first_of(" \t", 1);
  const std::string_view name = std::string_view(line).substr(1, end == std::string::npos ? std::string::npos : end - 1);
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool TzkSltRecord::RunsFor(const std::string& engine) const {
  // A skipif naming the engine wins over an onlyif naming it; without conditions the record runs
  // everywhere.
  if (std::find(skipIf.begin(), skipIf.end(), engine) != skipIf.end()) return false;
  return onlyIf.empty() || std::find(onlyIf.begin(), onlyIf.end(), engine) != onlyIf.end();
}

std::vector<TzkSltRecord> zkSltParse(const std::string& text) {
  std::vector<TzkSltRecord> records;
  std::vector<std::pair<int32_t, std::string>> lines;
  // Where the current record is: its condition lines, its SQL lines (after
  // the statement or query line), its expected values (after "----").
  enum class TPart { Head, Sql, Values } part = TPart::Head;
  // Ends the current group. Several blank lines in a row leave `lines` empty and add no record.
  auto flush = [&] {
    part = TPart::Head;
    if (lines.empty()) return;
    TzkSltRecord record;
    ParseRecord(lines, record);
    records.push_back(std::move(record));
    lines.clear();
  };
  int32_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed is still read; start then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A pragma line among a record's SQL lines (after its statement or
    // query line, before "----") is SQL; every other "#" line a comment.
    if (!line.empty() && line[0] == '#' && !(part == TPart::Sql && zkSltIsEnginePragma(line))) continue;
    if (Blank(line)) {
      flush();
      continue;
    }
    // Only the first "----" switches over; a second one is an expected value.
    if (part == TPart::Sql && line == "----") {
      part = TPart::Values;
    } else if (part == TPart::Head) {
      const auto words = Words(line);
      if (!words.empty() && (words[0] == "statement" || words[0] == "query")) part = TPart::Sql;
    }
    lines.emplace_back(number, std::move(line));
  }
  // The last record needs no blank line after it.
  flush();
  return records;
}
