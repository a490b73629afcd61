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
#include <vector>

#include "zkllSysUtils.h"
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
  // The kinds of all tokens in order, into `kinds` (resized to the count).
  void CopyKinds(std::vector<uint16_t>& kinds) const;
  // Whether a token of the list is of that kind.
  bool HasKind(int32_t kind) const noexcept;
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
// The same characters in place (the token list's text).
std::u16string_view GetTokenUnquotedView(const TToken* token) noexcept;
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
  // One character on; a line feed starts the next line. Inline: the scan
  // rules call it for every character they take one at a time.
  void Advance() noexcept {
    if (pos_ >= end_) {
      ++column_;
      return;
    }
    if (*pos_ == u'\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }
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

// ---- Spare working vectors -----------------------------------------------------------
//
// The parser and the replay grow a handful of vectors per parse; for a short
// statement growing them from nothing again costs about as much as the
// parse. Each thread keeps a few emptied ones per element type: Take hands
// one out (empty, with its capacity) when there is one, Give keeps one
// unless the thread already keeps zkSpareVectors of the type, the vector
// holds more than zkMaxSpareVectorBytes, or the thread is ending. A
// nested parse finds none and grows its own.

inline constexpr int zkSpareVectors = 6;
inline constexpr size_t zkMaxSpareVectorBytes = size_t{1} << 20;

template <typename T>
class TzkSpareVectors {
 public:
  static void Take(std::vector<T>& v) noexcept {
    if (closed_) return;
    TPool& pool = pool_;
    if (pool.Count > 0) v.swap(pool.Items[--pool.Count]);
  }
  static void Give(std::vector<T>& v) noexcept {
    if (closed_ || v.capacity() == 0 || v.capacity() * sizeof(T) > zkMaxSpareVectorBytes) return;
    TPool& pool = pool_;
    if (pool.Count == zkSpareVectors) return;
    v.clear();
    pool.Items[pool.Count++].swap(v);
  }

 private:
  struct TPool {
    std::vector<T> Items[zkSpareVectors];
    int Count = 0;
    // A vector given after this is freed with its owner.
    ~TPool() { closed_ = true; }
  };
  static inline thread_local TPool pool_;
  // Plain thread-local value: readable while the thread's other objects
  // are destroyed.
  static inline thread_local bool closed_ = false;
};

// ---- Backtracking parser base ------------------------------------------------------
//
// Pass 1 (the recognizer) runs the grammar over the token list: every
// construct either matches at the cursor or leaves cursor and trace index
// where they were, and every decision (alternative taken, option present,
// repetition going on) is written into the choice trace. Pass 2 replays the
// trace without testing anything. A failed parse leaves the furthest token
// at which a terminal failed and the kinds expected there.

inline constexpr int32_t zkMaxParserFrames = 350;
// Kinds the expected set can hold (the SQL kinds are 0 .. 302).
inline constexpr int32_t zkMaxExpectedKinds = 312;

// "Parse stack overflow" and "Invalid token index" inside a parse: the two
// failures that end a parse as a syntax error. Every other exception (out of
// memory, the statement's time-out) leaves the parse.
class EParserError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EParserError"; }
};

class TBaseParser {
 public:
  explicit TBaseParser(TTokenList* list) noexcept : list_(list) {
    TzkSpareVectors<uint8_t>::Take(trace_);
    TzkSpareVectors<uint16_t>::Take(kinds_);
  }
  virtual ~TBaseParser() {
    TzkSpareVectors<uint8_t>::Give(trace_);
    TzkSpareVectors<uint16_t>::Give(kinds_);
  }
  TBaseParser(const TBaseParser&) = delete;
  TBaseParser& operator=(const TBaseParser&) = delete;

  // Pass 1 over the whole list; true when the start production matched up
  // to and including the end token.
  virtual bool Parse() = 0;
  // The symbol name of a token kind; false outside the kinds.
  virtual bool GetSymbolName(int32_t kind, TzkWideString& name) const = 0;

  TTokenList* GetTokenList() const noexcept { return list_; }
  // Highest token index at which a terminal failed, -1 before any failure.
  int32_t GetFurthestFailure() const noexcept { return furthest_; }
  // The kinds that failed at the furthest failure, in kind order.
  int32_t GetExpectedCount() const noexcept;
  // "Invalid failed token index" outside 0 .. count - 1.
  int32_t GetExpected(int32_t index) const;
  // The expected kinds' names: one-character names in single quotes, sorted
  // ignoring case (default locale), duplicates dropped, joined "a, b or c".
  void GetExpectedText(TzkWideString& text) const;

  // ---- Pass 2 -----------------------------------------------------------------------
  int32_t GetCursor() const noexcept { return cursor_; }
  void SetCursor(int32_t cursor) noexcept { cursor_ = cursor; }
  int32_t GetTraceIndex() const noexcept { return traceIndex_; }
  void SetTraceIndex(int32_t index) noexcept { traceIndex_ = index; }
  int32_t GetTraceCount() const noexcept { return static_cast<int32_t>(trace_.size()); }
  // The trace entry at the trace index; the index advances. "Choice trace
  // exhausted" past its end.
  int32_t NextChoice() {
    if (traceIndex_ < 0 || traceIndex_ >= static_cast<int32_t>(trace_.size())) TraceExhausted();
    return trace_[static_cast<size_t>(traceIndex_++)];
  }
  // The kind of a token of the list, read from the parse's copy of the
  // kinds (after a parse); "Invalid token index" outside the list.
  int32_t ParsedKind(int32_t index) const {
    if (index >= 0 && index < tokenCount_ && static_cast<size_t>(index) < kinds_.size())
      return kinds_[static_cast<size_t>(index)];
    return list_->GetKind(index);
  }
  // Steps over a terminal.
  void StepToken() noexcept { ++cursor_; }
  // The token before the cursor (the terminal just stepped over).
  const TToken* LastToken() const { return list_->GetToken(cursor_ - 1); }
  int32_t LastTokenIndex() const noexcept { return cursor_ - 1; }
  int32_t LastTokenInt() const { return list_->GetIntValue(cursor_ - 1); }
  int64_t LastTokenInt64() const { return list_->GetInt64Value(cursor_ - 1); }
  TzkWideString TextBetween(int32_t first, int32_t last) const { return list_->GetTextBetween(first, last); }

  // ---- Work counters (tests, the fuzz target and the benchmark) -------------------
  // Frames in use at the deepest point of the last parse.
  int32_t GetPeakFrames() const noexcept { return peak_; }
  // Terminal tests of the last parse.
  int64_t GetMatchSteps() const noexcept { return steps_; }
  // The last parse ended in "Parse stack overflow".
  bool GetOverflowed() const noexcept { return overflowed_; }
  const uint8_t* GetTrace() const noexcept { return trace_.data(); }
  // Frames a parse may use (default and upper bound zkMaxParserFrames).
  void SetFrameLimit(int32_t limit) noexcept {
    frameLimit_ = limit < 1 ? 1 : (limit > zkMaxParserFrames ? zkMaxParserFrames : limit);
  }

 protected:
  struct TFrame {
    int32_t Cursor;
    int32_t TraceIndex;
  };

  // Clears trace, positions, frames and the expected set.
  void ResetParse();

  int32_t KindAt(int32_t index) const {
    if (index < 0 || index >= tokenCount_) throw EParserError("Invalid token index");
    return kinds_[static_cast<size_t>(index)];
  }
  bool Match(int32_t kind) {
    CountStep();
    if (KindAt(cursor_) == kind) {
      ++cursor_;
      return true;
    }
    NoteExpected(kind);
    return false;
  }
  bool MatchRange(int32_t low, int32_t high) {
    CountStep();
    const int32_t kind = KindAt(cursor_);
    if (kind < low || kind > high) return false;
    ++cursor_;
    return true;
  }
  [[gnu::always_inline]] void Mark() {
    if (frameTop_ >= frameLimit_) Overflow();
    frames_[frameTop_++] = {cursor_, traceIndex_};
    if (frameTop_ > peak_) peak_ = frameTop_;
  }
  void EndMark(bool success) noexcept {
    if (!success) Restore();
    --frameTop_;
  }
  [[gnu::always_inline]] void PushChoice(int32_t n) {
    Mark();
    RecordChoice(n);
  }
  [[gnu::always_inline]] void RetryChoice(int32_t n) {
    Restore();
    RecordChoice(n);
  }
  [[gnu::always_inline]] void PopChoice(int32_t n) {
    Restore();
    --frameTop_;
    RecordChoice(n);
  }
  void RestorePop() noexcept {
    Restore();
    --frameTop_;
  }
  // Pops the top frame keeping cursor and trace index (a construct matched).
  void DropFrame() noexcept { --frameTop_; }
  // Writes n at the trace index, overwriting an entry left by a construct
  // that backtracked, and advances the index.
  [[gnu::always_inline]] void RecordChoice(int32_t n) {
    if (traceIndex_ < static_cast<int32_t>(trace_.size()))
      trace_[static_cast<size_t>(traceIndex_)] = static_cast<uint8_t>(n);
    else
      AppendChoice(n);
    ++traceIndex_;
  }
  // The growing end of RecordChoice, out of line so that the rest inlines.
  void AppendChoice(int32_t n);
  [[noreturn]] void Overflow();
  [[noreturn]] static void TraceExhausted();
  void NoteExpected(int32_t kind) noexcept {
    if (cursor_ > furthest_) {
      for (uint64_t& word : expected_) word = 0;
      furthest_ = cursor_;
    } else if (cursor_ < furthest_) {
      return;
    }
    expected_[static_cast<size_t>(kind) >> 6] |= uint64_t{1} << (kind & 63);
  }
  // NoteExpected of every kind of the set, at once.
  void NoteExpectedSet(const uint64_t* set) noexcept {
    if ((set[0] | set[1] | set[2] | set[3] | set[4]) == 0 || cursor_ < furthest_) return;
    if (cursor_ > furthest_) {
      for (uint64_t& word : expected_) word = 0;
      furthest_ = cursor_;
    }
    for (size_t i = 0; i < 5; ++i) expected_[i] |= set[i];
  }
  // The statement's deadline is checked every 4096 terminal tests.
  void CountStep() {
    if ((++steps_ & 4095) == 0) CheckDeadline();
  }
  static void CheckDeadline();

  TTokenList* list_;
  int32_t tokenCount_ = 0;
  int32_t cursor_ = 0;
  int32_t traceIndex_ = 0;
  int32_t frameTop_ = 0;
  int32_t furthest_ = -1;
  int32_t peak_ = 0;
  int32_t frameLimit_ = zkMaxParserFrames;
  bool overflowed_ = false;
  int64_t steps_ = 0;
  std::vector<uint8_t> trace_;
  // The tokens' kinds, read once per parse: backtracking reads a kind many
  // times, the list finds a token through its blocks.
  std::vector<uint16_t> kinds_;
  // The expected kinds as a set: a kind noted twice counts once, so what
  // survives does not depend on how often a construct was tried.
  uint64_t expected_[(zkMaxExpectedKinds + 63) / 64] = {};
  TFrame frames_[zkMaxParserFrames];

 private:
  void Restore() noexcept {
    cursor_ = frames_[frameTop_ - 1].Cursor;
    traceIndex_ = frames_[frameTop_ - 1].TraceIndex;
  }
};
