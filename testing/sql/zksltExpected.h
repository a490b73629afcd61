// The expected-differences list and the rules that explain differences.
//
// List lines: "<file>:<line> <kind> <reason>", where <file> is the script's
// path below the corpus folder and <kind> one of wrong-result, refused,
// unexpected-success or pending (a record that fails, in any way, only for
// a feature not built yet). "#" starts a comment line.
//
// Rule lines: "<kind> | <message pattern> | <SQL pattern> | <reason>";
// patterns are ECMAScript regular expressions searched in the message and
// in the SQL (blanks folded to one space, case ignored); an empty pattern
// matches everything. A SQL pattern holding "@@" is searched in the SQL
// with "@@" put where the message's "line L pos C" points (a syntax
// error's position): "@@\+" is a syntax error at a "+". The first rule
// matching a failure gives its kind and reason when the list is rewritten;
// a failure no rule matches stays unlisted. With --rules alone (no
// --write-expected), a refusal or unexpected success a rule of its own
// kind explains is accepted as if listed; wrong results must be listed
// one by one.
#pragma once

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "zksltRunner.h"

struct TzkSltListed {
  std::string kind;
  std::string reason;
};

class TzkSltExpected {
 public:
  // A missing file is an empty list.
  void Load(const std::string& path);
  void Save(const std::string& path) const;
  const TzkSltListed* Find(const std::string& file, int32_t line) const;
  // The entries of one file, by line.
  const std::map<int32_t, TzkSltListed>& OfFile(const std::string& file) const;
  void ReplaceFile(const std::string& file, std::map<int32_t, TzkSltListed> entries);

 private:
  std::string header_;  // leading comment lines, kept on save
  std::map<std::string, std::map<int32_t, TzkSltListed>> entries_;
};

struct TzkSltRule {
  std::string kind;
  std::string message;
  std::string sql;
  std::string reason;
  std::regex messagePattern;
  std::regex sqlPattern;
};

std::vector<TzkSltRule> zkSltLoadRules(const std::string& path);
// `sql` with "@@" inserted where the message's "line L pos C" points; the
// SQL unchanged when the message names no position.
std::string zkSltMarkErrorPosition(const std::string& sql, const std::string& message);
// The first rule that explains the failure, or nullptr.
const TzkSltRule* zkSltExplain(const std::vector<TzkSltRule>& rules, const TzkSltFailure& failure);
// Whether a listed kind accepts the failure (pending accepts any).
bool zkSltKindAccepts(const std::string& kind, TzkSltOutcome outcome);
