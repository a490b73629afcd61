/*
 * Stores a scanned SQL text as 8-byte tokens in aligned blocks, and recovers a token's text and
 * position from its address, through its block and that block's list. The tokenizer state moves
 * over the characters with line and column kept in step, and a search tree maps words to numbers.
 * The parser base starts from a finished list: it copies the token kinds, clears its state and
 * later turns the kinds that failed furthest on into message text. Tokens hold offsets instead of
 * pointers, so a token pointer or a view of its text lasts no longer than its list.
 */
#include "CocoaBaseW.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>

#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"

namespace {

constexpr char16_t kLineFeed = 10;

// Clears the low 16 bits of the address: a token at 0x12348 lies in the block at 0x10000. This
// holds just for a token in place inside a block; the address of a copied TToken leads to
// unrelated memory, and nothing here checks for it.
TTokenBlock* BlockOf(const TToken* token) noexcept {
  return reinterpret_cast<TTokenBlock*>(reinterpret_cast<uintptr_t>(token) & ~uintptr_t{zkTokenBlockSize - 1});
}

// The block of a token, checked to hold it.
const TTokenBlock& CheckedBlockOf(const TToken* token) {
  const TTokenBlock* block = BlockOf(token);
  const ptrdiff_t index = token - block->Tokens;
  // An address inside the header gives a negative index, and a slot past Count has not been filled
  // yet, so both fail here before the position counting reads from them.
  zkAssert(reinterpret_cast<uintptr_t>(token) % sizeof(TToken) == 0 && index >= 0 && index < block->Count,
           "token outside its block");
  return *block;
}

// Goes from the token to its block, from the block header to the list, and from there to the text,
// so it needs a token in place, like BlockOf.
const char16_t* TextOf(const TToken* token) noexcept {
  return BlockOf(token)->List->Text() + token->Offset;
}

// Spare token blocks, per thread. A block is an aligned 64 KB allocation,
// and a freed chunk of that size makes the C heap merge every small free
// chunk it holds: for a short statement the block's allocation and release
// cost more than the scan. A list's blocks go here when it is destroyed and
// the next list of the thread takes them. The slots are plain thread-local
// values (no destructor, readable up to the thread's very end); the reaper,
// armed when the first block is kept, frees them at thread exit and closes
// the cache, so a list destroyed later still frees its blocks.
constexpr int kSpareBlocks = 2;
thread_local TTokenBlock* tSpare[kSpareBlocks] = {};
thread_local int tSpareCount = 0;
thread_local bool tSpareClosed = false;

// The alignment passed here must match the one in TakeBlock: memory from the aligned operator new
// has to go back through the aligned delete.
void FreeBlock(TTokenBlock* block) noexcept { ::operator delete(block, std::align_val_t{zkTokenBlockSize}); }

struct TSpareReaper {
  bool Armed = false;
  ~TSpareReaper() {
    tSpareClosed = true;
    while (tSpareCount > 0) FreeBlock(tSpare[--tSpareCount]);
  }
};
thread_local TSpareReaper tReaper;

// The block comes back with undefined content, or with the header and tokens of the list that used
// it before; NewBlock has to reset the header.
TTokenBlock* TakeBlock() {
  if (tSpareCount > 0) return tSpare[--tSpareCount];
  return static_cast<TTokenBlock*>(::operator new(zkTokenBlockSize, std::align_val_t{zkTokenBlockSize}));
}

void GiveBlock(TTokenBlock* block) noexcept {
  // With two slots a thread holds back at most 128 KB; a third block goes straight to the heap.
  if (tSpareClosed || tSpareCount == kSpareBlocks) {
    FreeBlock(block);
    return;
  }
  // This write is more than a flag: the first use of a thread-local object with a destructor is
  // what registers that destructor for thread exit. Without it the kept blocks would not be freed
  // when the thread ends.
  tReaper.Armed = true;
  tSpare[tSpareCount++] = block;
}

}  // namespace

// ---- TTokenList ------------------------------------------------------------------

TTokenList::TTokenList(const char16_t* text, size_t length) : text_(text, length) {
  // Token offsets are 32-bit and counts, lines and columns are signed 32-bit, so a text is limited
  // to 2147483647 units.
  if (text_.size() > 0x7FFFFFFFu) throw Exception("Token too long");
}

TTokenList::~TTokenList() {
  TTokenBlock* block = first_;
  while (block) {
    // The link is read first because GiveBlock may free the block or hand it on for reuse.
    TTokenBlock* next = block->Next;
    GiveBlock(block);
    block = next;
  }
}

TTokenBlock* TTokenList::NewBlock() {
  TTokenBlock* block = TakeBlock();
  // Clears the 32 header bytes and leaves the tokens as they are, since readers stop at Count. The
  // zeroed Next ends the chain and the zeroed Count makes the first token land in slot 0.
  std::memset(static_cast<void*>(block), 0, zkTokenBlockHeaderSize);
  block->List = this;
  if (last_) {
    last_->Next = block;
  } else {
    first_ = block;
  }
  last_ = block;
  ++blockCount_;
  return block;
}

void TTokenList::AddToken(const char16_t* start, const char16_t* end, int32_t kind, int32_t line, int32_t column) {
  const ptrdiff_t length = end - start;
  if (length > zkMaxTokenLength) throw Exception("Token too long");
  // A negative length passes the test above and is caught here, before the shifts and casts below
  // could turn it into a large one.
  zkAssert(length >= 0 && start >= text_.data() && end <= text_.data() + text_.size(), "token outside the text");
  TTokenBlock* block = last_;
  // The position goes into the header just when a block is opened; for later tokens of the block,
  // line and column are dropped and counted again on request.
  if (!block || block->Count == zkTokensPerBlock) {
    block = NewBlock();
    block->Line = line;
    block->Column = column;
  }
  TToken& token = block->Tokens[block->Count++];
  token.Offset = static_cast<uint32_t>(start - text_.data());
  // Kind 5 with length 70000 gives 70000 >> 16 = 1, so this word is 1024 | 5 = 1029 and the length
  // word is 70000 - 65536 = 4464. GetTokenLength joins them again as 65536 | 4464. Kind bits above
  // 1023 are cut off.
  token.KindWord = static_cast<uint16_t>((kind & 0x3FF) | ((length >> 16) << 10));
  token.LengthWord = static_cast<uint16_t>(length & 0xFFFF);
  ++count_;
}

// Finds the block by number, then the slot: index 8188 is block 1, slot 0. Though const, it
// updates the look-up cache, so two threads must not read one list at the same time.
const TToken* TTokenList::GetToken(int32_t index) const {
  if (index < 0 || index >= count_) throw Exception("Invalid token index");
  const int32_t number = index / zkTokensPerBlock;
  // Reading in order crosses into the next block with one step. Any other jump walks from the
  // first block, and so does the first call, when the cache is still empty.
  if (number == cacheNumber_ + 1 && cacheBlock_ && cacheBlock_->Next) {
    cacheBlock_ = cacheBlock_->Next;
    cacheNumber_ = number;
  } else if (number != cacheNumber_) {
    TTokenBlock* block = first_;
    for (int32_t i = 0; i < number; ++i) block = block->Next;
    cacheBlock_ = block;
    cacheNumber_ = number;
  }
  return &cacheBlock_->Tokens[index % zkTokensPerBlock];
}

int32_t TTokenList::GetKind(int32_t index) const { return GetTokenKind(GetToken(index)); }
// Walks the blocks directly instead of looking up each index. The blocks' counts add up to count_,
// so the writes stay within the resized vector.
void TTokenList::CopyKinds(std::vector<uint16_t>& kinds) const {
  kinds.resize(static_cast<size_t>(count_));
  size_t i = 0;
  for (const TTokenBlock* block = first_; block; block = block->Next) {
    for (int32_t j = 0; j < block->Count; ++j) kinds[i++] = static_cast<uint16_t>(block->Tokens[j].KindWord & 0x3FF);
  }
}

bool TTokenList::HasKind(int32_t kind) const noexcept {
  for (const TTokenBlock* block = first_; block; block = block->Next)
    for (int32_t j = 0; j < block->Count; ++j)
      if ((block->Tokens[j].KindWord & 0x3FF) == kind) return true;
  return false;
}

int32_t TTokenList::GetLine(int32_t index) const { return GetTokenLine(GetToken(index)); }
int32_t TTokenList::GetColumn(int32_t index) const { return GetTokenColumn(GetToken(index)); }
int32_t TTokenList::GetEndLine(int32_t index) const { return GetTokenEndLine(GetToken(index)); }
int32_t TTokenList::GetEndColumn(int32_t index) const { return GetTokenEndColumn(GetToken(index)); }

const char16_t* TTokenList::GetTokenStart(int32_t index) const { return TextOf(GetToken(index)); }

const char16_t* TTokenList::GetTokenEnd(int32_t index) const {
  const TToken* token = GetToken(index);
  return TextOf(token) + GetTokenLength(token);
}

TzkWideString TTokenList::GetTextBetween(int32_t first, int32_t last) const {
  const char16_t* start = GetTokenStart(first);
  const char16_t* end = GetTokenEnd(last);
  // Happens when the last token lies before the first one, or when the range holds no characters.
  if (end <= start) return {};
  return TzkWideString(start, end);
}

int32_t TTokenList::GetIntValue(int32_t index) const { return GetTokenIntValue(GetToken(index)); }

int64_t TTokenList::GetInt64Value(int32_t index) const {
  const TToken* token = GetToken(index);
  const char16_t* p = TextOf(token);
  const int32_t length = GetTokenLength(token);
  // Nine digits reach at most 999999999, which the 32-bit reader returns without saturating.
  if (length <= 9) return GetTokenIntValue(token);
  int64_t value = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Both steps need the check: 9223372036854775808 survives the multiplication as
    // 9223372036854775800 and overflows when 8 is added. Characters are not tested for being
    // digits, so the caller must pass a number token.
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<int64_t>(p[i]) - 48, &value)) {
      throw EIntOverflow("Integer overflow");
    }
  }
  return value;
}

std::string TTokenList::InvalidTokenMessage() const {
  int32_t line = 1;
  int32_t column = 1;
  if (count_ > 0) {
    line = GetEndLine(count_ - 1);
    column = GetEndColumn(count_ - 1);
  }
  return zkFormat("Invalid token: error at line %d pos %d", line, column);
}

// ---- Token helpers ------------------------------------------------------------------

int32_t GetTokenKind(const TToken* token) noexcept { return token ? token->KindWord & 0x3FF : 0; }

int32_t GetTokenLength(const TToken* token) noexcept {
  if (!token) return 0;
  return static_cast<int32_t>((static_cast<uint32_t>(token->KindWord >> 10) << 16) | token->LengthWord);
}

const char16_t* GetTokenStartPtr(const TToken* token) noexcept { return token ? TextOf(token) : nullptr; }

// Counts line feeds from the block's first token up to this token's start, so a line feed inside
// the token does not count. The cost grows with the distance into the block.
int32_t GetTokenLine(const TToken* token) {
  const TTokenBlock& block = CheckedBlockOf(token);
  const char16_t* text = block.List->Text();
  int32_t line = block.Line;
  for (const char16_t* p = text + block.Tokens[0].Offset; p < text + token->Offset; ++p) {
    if (*p == kLineFeed) ++line;
  }
  return line;
}

// Walks back from the token to the nearest line feed. With a line feed at offset 107, a token at
// 110 is in column 3. If none is met before the block's first token, the distance is added to that
// token's column: column 5 at offset 100 puts offset 110 in column 15.
int32_t GetTokenColumn(const TToken* token) {
  const TTokenBlock& block = CheckedBlockOf(token);
  const char16_t* text = block.List->Text();
  const char16_t* first = text + block.Tokens[0].Offset;
  const char16_t* start = text + token->Offset;
  int32_t column = 1;
  for (const char16_t* p = start; p > first; --p) {
    if (p[-1] == kLineFeed) return column;
    ++column;
  }
  return block.Column + static_cast<int32_t>(start - first);
}

// Unlike GetTokenLine this runs to the token's end, so line feeds inside a token that spans lines
// are counted too.
int32_t GetTokenEndLine(const TToken* token) {
  const TTokenBlock& block = CheckedBlockOf(token);
  const char16_t* text = block.List->Text();
  int32_t line = block.Line;
  const char16_t* end = text + token->Offset + GetTokenLength(token);
  for (const char16_t* p = text + block.Tokens[0].Offset; p < end; ++p) {
    if (*p == kLineFeed) ++line;
  }
  return line;
}

int32_t GetTokenEndColumn(const TToken* token) {
  int32_t column = GetTokenColumn(token);
  const char16_t* p = TextOf(token);
  const int32_t length = GetTokenLength(token);
  for (int32_t i = 0; i < length; ++i) {
    if (p[i] == kLineFeed) {
      column = 2;
    } else {
      ++column;
    }
  }
  return column + 1;
}

TzkWideString GetTokenText(const TToken* token) {
  if (!token) return {};
  return TzkWideString(TextOf(token), static_cast<size_t>(GetTokenLength(token)));
}

std::string zkWideToAnsiChecked(std::u16string_view text, std::string_view posText) {
  bool allMapped = true;
  // The whole text is converted in one call; the search character by character below runs just
  // after a failure, to name the culprit in the message.
  std::string result = zkWideToAnsi(text, CP_ACP, allMapped);
  if (allMapped) return result;
  // Find the first character the page cannot hold (a surrogate pair is one).
  for (size_t i = 0; i < text.size(); ++i) {
    size_t n = 1;
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its
      // partner is tested as a single unit.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      n = 2;
    }
    bool mapped = true;
    (void)zkWideToAnsi(text.substr(i, n), CP_ACP, mapped);
    if (!mapped) {
      throw EConvertError(zkFormat("Character U+%.4X cannot be represented in code page %d", code,
                                   zkGetDefaultCodePage()) +
                          std::string(posText));
    }
    // Skips the low half of a pair, which would otherwise be tested again on its own.
    i += n - 1;
  }
  // Reached when the conversion reported a loss but each character maps when taken alone; the
  // first result is returned as it is.
  return result;
}

std::string GetTokenAnsiText(const TToken* token) {
  if (!token) return {};
  // The position text is built even when the conversion succeeds, which costs a count through the
  // block; GetTokenUnquotedAnsiText avoids that for ASCII.
  return zkWideToAnsiChecked(GetTokenText(token), GetTokenPosText(token));
}

TzkWideString GetTokenUnquotedText(const TToken* token) {
  if (!token) return {};
  const char16_t* p = TextOf(token);
  const int32_t length = GetTokenLength(token);
  // The length test keeps a lone quote as it is, since one character cannot be both the opening
  // and the closing quote. Quotes that do not match stay as well.
  if (length >= 2 && ((p[0] == u'\'' && p[length - 1] == u'\'') || (p[0] == u'"' && p[length - 1] == u'"'))) {
    return TzkWideString(p + 1, static_cast<size_t>(length - 2));
  }
  return TzkWideString(p, static_cast<size_t>(length));
}

// The view points into the list's text without copying, so it must not be kept beyond the list.
std::u16string_view GetTokenUnquotedView(const TToken* token) noexcept {
  if (!token) return {};
  const char16_t* p = TextOf(token);
  int32_t length = GetTokenLength(token);
  if (length >= 2 && ((p[0] == u'\'' && p[length - 1] == u'\'') || (p[0] == u'"' && p[length - 1] == u'"'))) {
    ++p;
    length -= 2;
  }
  return {p, static_cast<size_t>(length)};
}

std::string GetTokenUnquotedAnsiText(const TToken* token) {
  if (!token) return {};
  const std::u16string_view text = GetTokenUnquotedView(token);
  // ASCII is the same in every 8-bit code page: names are read per row, and
  // the position text is only wanted for a text that does not convert. The
  // narrow text is written straight from the token's characters.
  char16_t any = 0;
  // A bit set in any unit survives the OR, so one comparison covers the whole text: 0x41 | 0xE9 is
  // 0xE9, which is not below 0x80. An empty text gives 0 and takes the short way.
  for (const char16_t ch : text) any |= ch;
  if (any < 0x80) return std::string(text.begin(), text.end());
  return zkWideToAnsiChecked(text, GetTokenPosText(token));
}

std::string GetTokenPosText(const TToken* token) {
  if (!token) return {};
  // " at line %d, pos %d", written directly: column references make it for
  // each resolution (the context of a message they may raise).
  char text[64];
  // The longest result is 9 + 11 + 6 + 11 = 37 characters, counting a sign and ten digits per
  // number, so the buffer cannot run out and the error code of to_chars need not be read.
  char* end = text + sizeof text;
  static constexpr std::string_view kLine = " at line ";
  static constexpr std::string_view kPos = ", pos ";
  char* p = std::copy(kLine.begin(), kLine.end(), text);
  p = std::to_chars(p, end, GetTokenLine(token)).ptr;
  p = std::copy(kPos.begin(), kPos.end(), p);
  p = std::to_chars(p, end, GetTokenColumn(token)).ptr;
  return std::string(text, p);
}

int32_t GetTokenIntValue(const TToken* token) {
  if (!token) return 0;
  const char16_t* p = TextOf(token);
  const int32_t length = GetTokenLength(token);
  int64_t value = 0;
  for (int32_t i = 0; i < length; ++i) {
    value = value * 10 + (static_cast<int64_t>(p[i]) - 48);
    // Tested after each digit, so the value stays small enough for the next multiplication however
    // long the token is. 2147483648 returns 2147483647. An empty token gives 0.
    if (value > 2147483647) return 2147483647;
  }
  return static_cast<int32_t>(value);
}

bool SameTokenText(const TToken* a, const TToken* b) {
  // Two missing tokens are not the same text, hence the null test on equal pointers.
  if (a == b) return a != nullptr;
  if (!a || !b) return false;
  const int32_t length = GetTokenLength(a);
  // Equal lengths are required before memcmp, which reads that many units from both. Kinds are not
  // compared, and the tokens may come from different lists.
  if (length != GetTokenLength(b)) return false;
  const char16_t* pa = TextOf(a);
  const char16_t* pb = TextOf(b);
  if (pa == pb) return true;
  return std::memcmp(pa, pb, static_cast<size_t>(length) * sizeof(char16_t)) == 0;
}

// ---- TBaseTokenizer -------------------------------------------------------------------

void TBaseTokenizer::Begin(const char16_t* text, size_t length) noexcept {
  // The scanner keeps pointers into this text and takes no copy, so the text must stay in place
  // until the scan ends.
  start_ = pos_ = text;
  end_ = text + length;
  line_ = column_ = startLine_ = startColumn_ = 1;
  markCount_ = 0;
}

// Goes through Advance for each character so that line feeds are counted; adding n to the position
// would leave line and column wrong. Past the end the column still grows while the position stays.
void TBaseTokenizer::AdvanceBy(size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) Advance();
}

bool TBaseTokenizer::ExpectChar(char16_t c) noexcept {
  if (pos_ < end_ && *pos_ == c) {
    Advance();
    return true;
  }
  return false;
}

// Fails at the end of the text too, so a loop that skips up to a closing character stops there
// when that character is missing.
bool TBaseTokenizer::ExpectNotChar(char16_t c) noexcept {
  if (pos_ < end_ && *pos_ != c) {
    Advance();
    return true;
  }
  return false;
}

// Saves line and column with the position, because the way back may cross line feeds. Marks nest,
// and each push needs one PopMark.
void TBaseTokenizer::PushMark() {
  zkAssert(markCount_ < zkMaxTokenizerMarks, "too many tokenizer marks");
  marks_[markCount_++] = {pos_, line_, column_};
}

void TBaseTokenizer::PopMark(bool keep) {
  zkAssert(markCount_ > 0, "no tokenizer mark");
  const TMark& mark = marks_[--markCount_];
  // With keep the mark is dropped and the scan goes on from where it is; otherwise it returns to
  // the marked place.
  if (!keep) {
    pos_ = mark.Pos;
    line_ = mark.Line;
    column_ = mark.Column;
  }
}

// ---- TTernaryTree ----------------------------------------------------------------------

TTernaryTree::~TTernaryTree() { Free(root_); }

void TTernaryTree::Free(TNode* node) noexcept {
  // Lower and higher recursively (depth bounded by the alphabet); equal
  // chains iteratively.
  while (node) {
    Free(node->Lower);
    Free(node->Higher);
    TNode* next = node->Equal;
    delete node;
    node = next;
  }
}

// Each word ends in a node for character 0 that carries its value, so IN and INT can both be
// stored: after N the end node and T are siblings. Letters are stored as given while Find raises
// its input to upper case, so a word added in lower case would not be found.
void TTernaryTree::Add(std::u16string_view word, int32_t value) {
  TNode** link = &root_;
  size_t i = 0;
  for (;;) {
    const char16_t c = i < word.size() ? word[i] : 0;
    if (!*link) *link = new TNode{c};
    TNode* node = *link;
    if (c < node->Char) {
      link = &node->Lower;
    } else if (c > node->Char) {
      link = &node->Higher;
    } else if (c == 0) {
      node->Value = value;
      return;
    } else {
      link = &node->Equal;
      ++i;
    }
  }
}

// A missing word and a word stored with value 0 both give 0. Looking up IN when the tree holds
// just INT also ends in 0, since no end node follows N.
int32_t TTernaryTree::Find(std::u16string_view word) const noexcept {
  const TNode* node = root_;
  size_t i = 0;
  while (node) {
    char16_t c = i < word.size() ? word[i] : 0;
    if (c == 0 && i < word.size()) return 0;  // a NUL inside a word matches nothing
    // Folds the 26 ASCII letters by hand, so the result does not depend on the locale.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c < node->Char) {
      node = node->Lower;
    } else if (c > node->Char) {
      node = node->Higher;
    } else if (c == 0) {
      return node->Value;
    } else {
      node = node->Equal;
      ++i;
    }
  }
  return 0;
}

// ---- TBaseParser -------------------------------------------------------------------

void TBaseParser::ResetParse() {
  // Clearing first makes the resize below zero the entries, whatever a recycled vector held
  // before.
  trace_.clear();
  tokenCount_ = list_ ? list_->GetCount() : 0;
  // Room for the choices of a usual statement (some ten per token), so
  // that RecordChoice writes in place; more grow through AppendChoice. The
  // parse trims the trace to what it recorded.
  trace_.resize(static_cast<size_t>(tokenCount_) * 16 + 64);
  // The copy has as many entries as tokenCount_, and KindAt relies on that: it checks its index
  // against the count, not against the vector.
  if (list_)
    list_->CopyKinds(kinds_);
  else
    kinds_.clear();
  cursor_ = 0;
  traceIndex_ = 0;
  frameTop_ = 0;
  // Starting below 0 lets a failure at the very first token count as the furthest one.
  furthest_ = -1;
  peak_ = 0;
  steps_ = 0;
  overflowed_ = false;
  for (uint64_t& word : expected_) word = 0;
}

void TBaseParser::Overflow() {
  // Set before the throw, so GetOverflowed can still tell this failure from a plain syntax error
  // once the exception has been caught.
  overflowed_ = true;
  throw EParserError("Parse stack overflow");
}

void TBaseParser::CheckDeadline() { zkCheckTimeout(); }

int32_t TBaseParser::GetExpectedCount() const noexcept {
  int32_t count = 0;
  for (uint64_t word : expected_) count += std::popcount(word);
  return count;
}

int32_t TBaseParser::GetExpected(int32_t index) const {
  if (index >= 0) {
    int32_t seen = 0;
    for (int32_t kind = 0; kind < zkMaxExpectedKinds; ++kind) {
      // Kind 70 is bit 6 of word 1: 70 >> 6 = 1 and 70 & 63 = 6. The shift binds tighter than the
      // &, so the bit is moved down before it is masked.
      if ((expected_[static_cast<size_t>(kind) >> 6] >> (kind & 63) & 1) == 0) continue;
      if (seen++ == index) return kind;
    }
  }
  throw Exception("Invalid failed token index");
}

void TBaseParser::GetExpectedText(TzkWideString& text) const {
  std::vector<TzkWideString> names;
  for (int32_t kind = 0; kind < zkMaxExpectedKinds; ++kind) {
    if ((expected_[static_cast<size_t>(kind) >> 6] >> (kind & 63) & 1) == 0) continue;
    TzkWideString name;
    // A kind without a symbol name is left out, so the text may list fewer entries than
    // GetExpectedCount reports.
    if (!GetSymbolName(kind, name)) continue;
    // The apostrophe itself goes into double quotes, as three apostrophes in a row would be
    // unreadable.
    if (name.size() == 1) name = (name[0] == u'\'' ? u"\"" + name + u"\"" : u"'" + name + u"'");
    names.push_back(std::move(name));
  }
  auto less = [](const TzkWideString& a, const TzkWideString& b) {
    return zkCompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) < 0;
  };
  std::sort(names.begin(), names.end(), less);
  // std::unique drops neighbours, so it must use the same comparison as the sort, which puts names
  // that differ just in case next to each other.
  names.erase(std::unique(names.begin(), names.end(),
                          [](const TzkWideString& a, const TzkWideString& b) {
                            return zkCompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b) == 0;
                          }),
              names.end());
  text.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    // With three names the second gets a comma (2 is not 3) and the third gets "or" (3 equals 3);
    // a single name gets no separator.
    if (i > 0) text += i + 1 == names.size() ? u" or " : u", ";
    text += names[i];
  }
}

// RecordChoice calls this when the trace index has reached the end, so the pushed entry lands at
// that index. An entry is one byte, so choice numbers must stay within 0 to 255.
void TBaseParser::AppendChoice(int32_t n) { trace_.push_back(static_cast<uint8_t>(n)); }

// Throws a plain Exception, not EParserError: running off the trace during the replay is not
// reported as a syntax error.
void TBaseParser::TraceExhausted() { throw Exception("Choice trace exhausted"); }
