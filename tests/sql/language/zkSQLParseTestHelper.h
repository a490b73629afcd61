// Scanning and parsing helpers of the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllLanguage.h"
#include "zkllWideString.h"

// The keyword tree, built once for the test process.
class SqlKeywordsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { zkInitSqlKeywords(); }
  void TearDown() override { zkFreeSqlKeywords(); }
};

inline std::u16string Wide(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

// One text scanned and parsed.
struct TParsed {
  std::unique_ptr<TTokenList> List;
  std::unique_ptr<TzkSQLParser> Parser;
  bool Scanned = false;
  bool Matched = false;

  explicit TParsed(std::string_view text, bool shortcuts = true, int32_t frameLimit = zkMaxParserFrames) {
    const std::u16string wide = Wide(text);
    TzkSQLTokenizer tokenizer;
    Scanned = tokenizer.Tokenize(wide.data(), wide.size(), List, false);
    Parser = std::make_unique<TzkSQLParser>(List.get());
    Parser->SetShortcuts(shortcuts);
    Parser->SetFrameLimit(frameLimit);
    if (Scanned) Matched = Parser->Parse();
  }
  std::string Message() const { return zkSqlSyntaxErrorMessage(*List, *Parser); }
};

// The trees of every top-level statement, dumped and joined by " ; ";
// checks the replay's end state.
inline std::string ReplayAll(TParsed& parsed, std::string* pragmas = nullptr) {
  TzkSqlReplay replay(*parsed.Parser);
  if (pragmas) *pragmas = replay.Pragmas().Dump(*parsed.List);
  std::string out;
  while (replay.NextStatement()) {
    if (!out.empty()) out += " ; ";
    out += replay.Statement().Dump(*parsed.List);
  }
  EXPECT_EQ(parsed.Parser->GetCursor(), parsed.List->GetCount());
  EXPECT_EQ(parsed.Parser->GetTraceIndex(), parsed.Parser->GetTraceCount());
  return out;
}

// The tree with only the productions named in `keep` (comma-separated), as
// (name/alternative ...) with the tokens of dropped productions lifted into
// the nearest kept one.
inline void ShapeOf(const TzkSqlSyntaxTree& tree, const TTokenList& list, int32_t index, const std::string& keep,
                    std::string& out) {
  const TzkSqlSyntaxNode& node = tree.Nodes[static_cast<size_t>(index)];
  const std::string& name = TzkSqlGrammar::Get().Production(node.Production).Name;
  const bool kept = ("," + keep + ",").find("," + name + ",") != std::string::npos;
  if (kept) {
    if (!out.empty()) out += ' ';
    out += "(" + name + "/" + std::to_string(node.Alternative);
  }
  for (int32_t i = 0; i < node.ChildCount; ++i) {
    const int32_t child = tree.Child(node, i);
    if (TzkSqlSyntaxTree::IsToken(child)) {
      if (!out.empty()) out += ' ';
      out += zkWideToUtf8(GetTokenText(list.GetToken(TzkSqlSyntaxTree::TokenOf(child))));
    } else {
      ShapeOf(tree, list, child, keep, out);
    }
  }
  if (kept) out += ')';
}

// The shape of the first statement of a text that must parse.
inline std::string Shape(std::string_view text, const std::string& keep) {
  TParsed parsed(text);
  if (!parsed.Matched) return "no match: " + parsed.Message();
  TzkSqlReplay replay(*parsed.Parser);
  if (!replay.NextStatement()) return "no statement";
  std::string out;
  ShapeOf(replay.Statement(), *parsed.List, replay.Statement().Roots[0], keep, out);
  return out;
}

inline std::string Repeat(std::string_view part, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += part;
  return out;
}
