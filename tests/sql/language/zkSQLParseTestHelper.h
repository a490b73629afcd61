// Scanning and parsing helpers of the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkSQLParse.h"
#include "zkSQLTok.h"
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

  explicit TParsed(std::string_view text, bool memo = true, int32_t frameLimit = zkMaxParserFrames) {
    const std::u16string wide = Wide(text);
    TzkSQLTokenizer tokenizer;
    Scanned = tokenizer.Tokenize(wide.data(), wide.size(), List, false);
    Parser = std::make_unique<TzkSQLParser>(List.get());
    Parser->SetMemoEnabled(memo);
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
