// The SQL scanner: the 303 token kinds of the dialect, their symbol names,
// the keyword table and TzkSQLTokenizer.
//
// Kinds: 0-11 end of text, literals, names, comments and white space;
// 12-33 symbols; 34-225 reserved words; 224-302 non-reserved words (which
// the grammar also takes as identifiers). 224 (#B) and 225 (#I) lie in both
// word ranges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "CocoaBaseW.h"

inline constexpr int32_t zkSqlTokenKindCount = 303;

enum : int32_t {
  zktkEof = 0,
  zktkIdentifier = 1,
  zktkFloat = 2,
  zktkInteger = 3,
  zktkString = 4,
  zktkQuotedTempName = 5,
  zktkQuotedName = 6,
  zktkBinaryString = 7,
  zktkComment1 = 8,
  zktkComment2 = 9,
  zktkComment3 = 10,
  zktkWhiteSpace = 11,
  zktkFirstSymbol = 12,
  zktkFirstReserved = 34,
  zktkLastReserved = 225,
  zktkFirstNonReserved = 224,
  zktkLastNonReserved = 302,
  zktkDeclare = 167,
};

// The symbol name of a kind ("<eof>", "<=", "SELECT", ...); empty outside
// 0 .. 302.
std::u16string_view zkSqlSymbolName(int32_t kind) noexcept;

// Builds the keyword table (once; the SQL library's start-up).
void zkInitSqlKeywords();
// Frees it (the SQL library's shut-down).
void zkFreeSqlKeywords() noexcept;
// The kind of a keyword (ASCII letters in either case), 0 for another word.
int32_t zkSqlKeywordKind(std::u16string_view word) noexcept;
// The word is a keyword of kind 34 to 225.
bool zkIsReservedWord(std::u16string_view word) noexcept;

class TzkSQLTokenizer : public TBaseTokenizer {
 public:
  TzkSQLTokenizer() = default;

  // Creates the list (the caller owns it, also when the scan fails), scans
  // the text into it and returns true when all of it was scanned; tokens of
  // kinds 8 to 11 only with `includeWhiteSpace`. A failed scan leaves the
  // tokens made so far; TTokenList::InvalidTokenMessage reports it.
  bool Tokenize(const char16_t* text, size_t length, std::unique_ptr<TTokenList>& list,
                bool includeWhiteSpace) override;

 private:
  // One token from the current character: its kind, or -1 when no rule
  // matches (the position is back where the token started).
  int32_t ScanToken();
  bool ScanIdentifier();
  bool ScanQuotedName(bool temporary);
  bool ScanString();
  bool ScanBinaryString();
  bool ScanNumber(int32_t& kind);
  bool ScanDigits();
  bool ScanExponent();
  bool ScanLineComment();
  bool ScanBlockComment();
};
