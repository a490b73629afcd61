// The run-time base of the SQL scanner: the token list that holds the
// scanned tokens of one SQL text, the token helpers through which nodes
// read names, literals and positions, the scanning state of the tokenizer,
// and the ternary search tree of keywords.
//
// A token list keeps its own copy of the text (UTF-16) and never writes into
// the caller's. Tokens are 8 bytes, held in 64 KB blocks aligned to 64 KB,
// so the block of a token (and through its header the list, hence the text)
// is found from the token's address alone:
//
//   block header (32 bytes)           token (8 bytes)
//     0  next block (pointer)           0  offset of the first character in
//     8  the list (pointer)                the list's text (UInt32)
//    16  tokens in this block (Int32)   4  kind word: bits 0-9 kind,
//    20  line of the first token           bits 10-15 length bits 16-21
//    24  column of the first token      6  length word: length bits 0-15
//    28  (unused)
//    32  zkTokensPerBlock tokens
//
// Only a block's first token carries a position: the position of another
// token is counted on demand from there (line feeds only; a carriage
// return is an ordinary character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllWideString.h"

struct TToken {
  uint32_t Offset;      // first character, as an offset into the list's text
  uint16_t KindWord;    // bits 0-9 kind, bits 10-15 length bits 16-21
  uint16_t LengthWord;  // length bits 0-15
};
static_assert(sizeof(TToken) == 8);

inline constexpr size_t zkTokenBlockSize = 65536;
inline constexpr size_t zkTokenBlockHeaderSize = 32;
// Tokens per block: what the block holds after its header.
inline constexpr int32_t zkTokensPerBlock =
    static_cast<int32_t>((zkTokenBlockSize - zkTokenBlockHeaderSize) / sizeof(TToken));
static_assert(zkTokensPerBlock == 8188);
// The longest token: 22 bits of length.
inline constexpr int32_t zkMaxTokenLength = (1 << 22) - 1;

class TTokenList;

struct TTokenBlock {
  TTokenBlock* Next;
  TTokenList* List;
  int32_t Count;
  int32_t Line;
  int32_t Column;
  int32_t Unused;
  TToken Tokens[zkTokensPerBlock];
};
static_assert(offsetof(TTokenBlock, Tokens) == zkTokenBlockHeaderSize);
static_assert(sizeof(TTokenBlock) == zkTokenBlockSize);

class TTokenList {
 public:
  // Copies the text; tokens refer into the copy.
  TTokenList(const char16_t* text, size_t length);
  ~TTokenList();
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  const char16_t* Text() const noexcept { return text_.data(); }
  size_t TextLength() const noexcept { return text_.size(); }

  // Appends a token running from `start` up to `end` (exclusive), both in
  // Text(), starting at `line` and `column`. A new block (when none or the
  // current one is full) records them in its header. "Token too long" past
  // zkMaxTokenLength characters.
  void AddToken(const char16_t* start, const char16_t* end, int32_t kind, int32_t line, int32_t column);

  int32_t GetCount() const noexcept { return count_; }
  // "Invalid token index" for an index outside 0 .. count - 1.
  const TToken* GetToken(int32_t index) const;
  int32_t GetKind(int32_t index) const;
  int32_t GetLine(int32_t index) const;
  int32_t GetColumn(int32_t index) const;
  // The position reported for "Invalid token" errors: the end of the token.
  int32_t GetEndLine(int32_t index) const;
  int32_t GetEndColumn(int32_t index) const;
  const char16_t* GetTokenStart(int32_t index) const;
  const char16_t* GetTokenEnd(int32_t index) const;
  // The text from the first character of `first` through the last of `last`.
  TzkWideString GetTextBetween(int32_t first, int32_t last) const;
  // Decimal digits into 32 bits, saturating at 2147483647.
  int32_t GetIntValue(int32_t index) const;
  // Decimal digits into 64 bits; EIntOverflow "Integer overflow" past
  // 9223372036854775807.
  int64_t GetInt64Value(int32_t index) const;

  // "Invalid token: error at line %d pos %d" of a failed scan: the end
  // position of the last token made, line 1 pos 1 when none was made.
  std::string InvalidTokenMessage() const;

 private:
  TTokenBlock* NewBlock();

  std::u16string text_;
  TTokenBlock* first_ = nullptr;
  TTokenBlock* last_ = nullptr;
  int32_t count_ = 0;
  int32_t blockCount_ = 0;
  // Look-up cache: the block and its number.
  mutable TTokenBlock* cacheBlock_ = nullptr;
  mutable int32_t cacheNumber_ = -1;
};

// ---- Token helpers (a missing token is allowed where stated) ---------------------

int32_t GetTokenKind(const TToken* token) noexcept;
// The 22-bit length.
int32_t GetTokenLength(const TToken* token) noexcept;
const char16_t* GetTokenStartPtr(const TToken* token) noexcept;
// Positions of a token (line feeds only), from its block's header.
int32_t GetTokenLine(const TToken* token);
int32_t GetTokenColumn(const TToken* token);
int32_t GetTokenEndLine(const TToken* token);
int32_t GetTokenEndColumn(const TToken* token);
// The characters; empty for no token.
TzkWideString GetTokenText(const TToken* token);
// The characters converted to the default code page; EConvertError
// "Character U+%.4X cannot be represented in code page %d" followed by the
// token's position text when one cannot be. Empty for no token.
std::string GetTokenAnsiText(const TToken* token);
// Without an enclosing pair of "'" or of double quotes (doubled quotes
// inside stay); empty for no token.
TzkWideString GetTokenUnquotedText(const TToken* token);
std::string GetTokenUnquotedAnsiText(const TToken* token);
// " at line %d, pos %d"; empty for no token.
std::string GetTokenPosText(const TToken* token);
// Decimal digits into 32 bits (saturating).
int32_t GetTokenIntValue(const TToken* token);
// Same token, or same characters (case-sensitive); false when one is missing.
bool SameTokenText(const TToken* a, const TToken* b);
// The wide text in the default code page, EConvertError as GetTokenAnsiText
// with `posText` after the message.
std::string zkWideToAnsiChecked(std::u16string_view text, std::string_view posText);

// ---- Scanning state ----------------------------------------------------------------

inline constexpr int zkMaxTokenizerMarks = 4;

class TBaseTokenizer {
 public:
  TBaseTokenizer() = default;
  virtual ~TBaseTokenizer() = default;
  TBaseTokenizer(const TBaseTokenizer&) = delete;
  TBaseTokenizer& operator=(const TBaseTokenizer&) = delete;

  // Scans `length` characters of `text` into a new list stored in `list`
  // (the caller owns it, also when the scan fails); true when the whole
  // text was scanned.
  virtual bool Tokenize(const char16_t* text, size_t length, std::unique_ptr<TTokenList>& list,
                        bool includeWhiteSpace) = 0;

 protected:
  struct TMark {
    const char16_t* Pos;
    int32_t Line;
    int32_t Column;
  };

  void Begin(const char16_t* text, size_t length) noexcept;
  char16_t CurrentChar() const noexcept { return pos_ < end_ ? *pos_ : 0; }
  char16_t PeekChar(size_t n) const noexcept { return pos_ + n < end_ ? pos_[n] : 0; }
  bool AtEnd() const noexcept { return pos_ >= end_; }
  void Advance() noexcept;
  void AdvanceBy(size_t n) noexcept;
  bool ExpectChar(char16_t c) noexcept;
  bool ExpectNotChar(char16_t c) noexcept;
  void PushMark();
  void PopMark(bool keep);
  void StartToken() noexcept { start_ = pos_, startLine_ = line_, startColumn_ = column_; }

  const char16_t* start_ = nullptr;
  const char16_t* pos_ = nullptr;
  const char16_t* end_ = nullptr;
  int32_t line_ = 1;
  int32_t column_ = 1;
  int32_t startLine_ = 1;
  int32_t startColumn_ = 1;
  TMark marks_[zkMaxTokenizerMarks] = {};
  int markCount_ = 0;
};

// ---- Keyword tree ------------------------------------------------------------------

class TTernaryTree {
 public:
  TTernaryTree() = default;
  ~TTernaryTree();
  TTernaryTree(const TTernaryTree&) = delete;
  TTernaryTree& operator=(const TTernaryTree&) = delete;

  // Inserts the word (an existing word gets the new value).
  void Add(std::u16string_view word, int32_t value);
  // The value of the word or 0. ASCII letters match either case; every
  // other unit must match exactly (whole 16-bit units).
  int32_t Find(std::u16string_view word) const noexcept;

 private:
  struct TNode {
    char16_t Char;
    int32_t Value = 0;
    TNode* Lower = nullptr;
    TNode* Equal = nullptr;
    TNode* Higher = nullptr;
  };
  static void Free(TNode* node) noexcept;

  TNode* root_ = nullptr;
};
