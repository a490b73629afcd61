/*
 * Keeps the list of known differences and matches failures against pattern rules. Load splits each
 * entry into file, line number, kind and reason, held in a map of maps that Find and OfFile look
 * up, ReplaceFile changes one file at a time and Save prints back under the kept header.
 * Separately, zkSltLoadRules compiles the rules once, and zkSltExplain returns the first whose
 * kind, message pattern and SQL pattern all accept a failure.
 */
#include "zksltExpected.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Blanks (line feeds included) folded to one space, so rules can name
// phrases of SQL written over several lines.
std::string Folded(const std::string& text) {
  std::string folded;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    // Leading blanks vanish, but a trailing run stays as one space: "a\n  b\n" becomes "a b ".
    if (blank && (folded.empty() || folded.back() == ' ')) continue;
    folded += blank ? ' ' : c;
  }
  return folded;
}

// Lets OfFile return a reference even for a file that has no entries.
const std::map<int32_t, TzkSltListed> kNoEntries;

}  // namespace

void TzkSltExpected::Load(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  bool leading = true;
  while (std::getline(in, line)) {
    if (Trim(line).empty() || line[0] == '#') {
      // Only comments and blank lines before the first entry are kept; later ones are read over,
      // so a Save drops them.
      if (leading) header_ += line + "\n";
      continue;
    }
    leading = false;
    std::istringstream fields(line);
    std::string where;
    std::string kind;
    fields >> where >> kind;
    std::string reason;
    std::getline(fields, reason);
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos || kind.empty())
      throw std::runtime_error(path + ": malformed line: " + line);
    // A later line for the same file and number replaces the earlier one. The reason still starts
    // with the blank after the kind, hence the Trim.
    entries_[where.substr(0, colon)][std::stoi(where.substr(colon + 1))] = TzkSltListed{kind, Trim(reason)};
  }
}

void TzkSltExpected::Save(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  out << header_;
  // Both maps are ordered, so files come out by name and lines by number (9 before 10), whatever
  // order they were added in.
  for (const auto& [file, lines] : entries_) {
    for (const auto& [line, listed] : lines) out << file << ':' << line << ' ' << listed.kind << ' ' << listed.reason << '\n';
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The pointer leads into entries_, so it must not be kept across a ReplaceFile of the same file.
const TzkSltListed* TzkSltExpected::Find(const std::string& file, int32_t line) const {
  const auto& lines = OfFile(file);
  const auto it = lines.find(line);
  return it == lines.end() ? nullptr : &it->second;
}

const std::map<int32_t, TzkSltListed>& TzkSltExpected::OfFile(const std::string& file) const {
  const auto it = entries_.find(file);
  return it == entries_.end() ? kNoEntries : it->second;
}

void TzkSltExpected::ReplaceFile(const std::string& file, std::map<int32_t, TzkSltListed> entries) {
  if (entries.empty()) {
    entries_.erase(file);
  } else {
    entries_[file] = std::move(entries);
  }
}

std::vector<TzkSltRule> zkSltLoadRules(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<TzkSltRule> rules;
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty() || line[0] == '#') continue;
    std::vector<std::string> parts;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      // The separator includes both its blanks, so an empty pattern takes two blanks between the
      // bars: "refused |  | x | why".
      const size_t bar = line.find(" | ", start);
      if (bar == std::string::npos) throw std::runtime_error(path + ": a rule needs four fields: " + line);
      parts.push_back(Trim(line.substr(start, bar - start)));
      start = bar + 3;
    }
    // The rest of the line is taken whole, so a reason may contain " | " itself.
    parts.push_back(Trim(line.substr(start)));
    try {
      rules.push_back(TzkSltRule{parts[0], parts[1], parts[2], parts[3], std::regex(parts[1]),
                                 std::regex(parts[2], std::regex::ECMAScript | std::regex::icase)});
    } catch (const std::regex_error& e) {
      throw std::runtime_error(path + ": bad pattern in: " + line + " (" + e.what() + ")");
    }
  }
  return rules;
}

bool zkSltKindAccepts(const std::string& kind, TzkSltOutcome outcome) {
  return kind == "pending" || kind == zkSltOutcomeName(outcome);
}

std::string zkSltMarkErrorPosition(const std::string& sql, const std::string& message) {
  static const std::regex kPosition(R"(line (\d+),? pos (\d+))");
  std::smatch match;
  if (!std::regex_search(message, match, kPosition)) return sql;
  // Line L, position C (both from 1) of the text as the engine read it.
  size_t at = 0;
  for (long line = std::stol(match[1].str()); line > 1 && at != std::string::npos; --line) {
    at = sql.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return sql;
  at += static_cast<size_t>(std::max(1L, std::stol(match[2].str())) - 1);
  // A position just past the last character is still marked, for errors at the end of the text.
  if (at > sql.size()) return sql;
  return sql.substr(0, at) + "@@" + sql.substr(at);
}

const TzkSltRule* zkSltExplain(const std::vector<TzkSltRule>& rules, const TzkSltFailure& failure) {
  const std::string sql = Folded(failure.sql);
  std::string marked;  // made once, for the first rule that asks for it
  for (const TzkSltRule& rule : rules) {
    if (!zkSltKindAccepts(rule.kind, failure.outcome)) continue;
    if (!rule.message.empty() && !std::regex_search(failure.message, rule.messagePattern)) continue;
    if (!rule.sql.empty()) {
      const bool atError = rule.sql.find("@@") != std::string::npos;
      // Marked before folding, because the position counts characters and lines of the unfolded
      // SQL.
      if (atError && marked.empty()) marked = Folded(zkSltMarkErrorPosition(failure.sql, failure.message));
      if (!std::regex_search(atError ? marked : sql, rule.sqlPattern)) continue;
    }
    return &rule;
  }
  return nullptr;
}
