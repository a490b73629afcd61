/*
 * Tests texts against patterns with % and _ and evaluates the SQL LIKE predicate with them. A
 * pattern is compiled into a head, a tail and the floating parts between % signs; matching fixes
 * both ends before it searches the parts from left to right. The predicate binds its operands in
 * Prepare, which Truth runs when needed, and keeps the compiled pattern until its text, escape or
 * locale changes. Suitable 8-bit columns are matched on their stored bytes. The predicate also
 * offers the optimiser an equality or prefix key when its pattern allows one.
 */
#include "zksqlLike.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zksqlConditions.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"

namespace {

// Mask codes: the multi-character wildcard, the one-character wildcard and
// a character that must be equal.
constexpr char16_t kAny = u'%';
constexpr char16_t kOne = u'_';
// The mask runs parallel to the pattern text, which still holds the real character. An escaped %
// is therefore % in the text and a blank in the mask, and is not taken for a wildcard.
constexpr char16_t kLiteral = u' ';

bool HasOneWildcard(std::u16string_view mask) { return mask.find(kOne) != std::u16string_view::npos; }

// Leading and trailing blanks and control characters removed.
std::u16string_view LikeTrimControls(std::u16string_view s) {
  // A text of nothing but blanks and controls gives an empty view; Truth tests for that and then
  // keeps the untrimmed value.
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// Whether the wide text decoded from 8-bit text of `codePage` (resolved)
// holds the 7-bit characters exactly where the bytes hold 7-bit bytes: a
// single-byte page (a multi-byte page's trail bytes may be 7-bit) that
// decodes each 7-bit byte to itself and every other byte to a character
// above U+007F.
bool SevenBitInPlace(int codePage) noexcept {
  // A failed conversion counts as no, which sends the caller to the decoding path instead of
  // raising an error.
  try {
    if (zkCodePageMaxCharSize(codePage) != 1) return false;
    char bytes[256];
    for (int b = 0; b < 256; ++b) bytes[b] = static_cast<char>(b);
    // One character per byte on a single-byte page.
    const std::u16string wide = zkAnsiToWide(std::string_view(bytes, sizeof bytes), codePage);
    if (wide.size() != sizeof bytes) return false;
    for (size_t b = 0; b < wide.size(); ++b) {
      // For example, byte 0x41 must decode to U+0041, while byte 0xE9 may decode to anything from
      // U+0080 up. Otherwise a byte search could find a 7-bit character that the decoded text does
      // not have, or miss one.
      if (b < 0x80 ? wide[b] != b : wide[b] < 0x80) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Equal texts, compared as bytes (asked once per row).
bool SameWide(const std::u16string& a, const std::u16string& b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// The 8-bit text of a NullString or ShortString field of the current
// record as the conversion to a variant reads it (zkNativeToVariant): up to
// the first NUL, or the length byte's count.
std::string_view StoredAnsiText(const TzkSqlFieldProxy& field) {
  const auto* in = reinterpret_cast<const char*>(field.GetDataPointer());
  const auto length = static_cast<size_t>(field.GetLength());
  // The count is capped at the room behind the length byte, so a larger count cannot read past the
  // field. StoredBytesServed has made sure that the length is at least 1, otherwise length - 1
  // would wrap round.
  if (field.GetType() == zktShortString)
    return {in + 1, std::min<size_t>(static_cast<uint8_t>(in[0]), length - 1)};
  // A text that fills the whole field has no NUL, and then the field length is the text length.
  const void* zero = std::memchr(in, 0, length);
  return {in, zero ? static_cast<size_t>(static_cast<const char*>(zero) - in) : length};
}

template <class T>
std::unique_ptr<T> ReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  // The class is checked before the static cast; an absent node passes as null, and a node of the
  // wrong class is freed by its pointer when the exception leaves.
  if (node && !node->ClassInfo().InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

int32_t WidePosChar(char16_t c, std::u16string_view s) noexcept {
  const size_t at = s.find(c);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at) + 1;
}

int32_t WidePosStr(std::u16string_view sub, std::u16string_view s) noexcept {
  // An empty text counts as found at the first position, even in an empty string. Results are
  // 1-based and 0 means not found.
  if (sub.empty()) return 1;
  const size_t at = s.find(sub);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at) + 1;
}

// part and mask must both have partLength characters. With part "a_c", mask " _ " and text "xabc",
// index 1 matches: a and c are compared and the middle character is passed over.
bool MatchMaskedAt(const char16_t* part, const char16_t* mask, int32_t partLength, int32_t index, int32_t textLength,
                   const char16_t* text) noexcept {
  // The sum is taken in 64 bits because index + partLength could overflow an int32_t and slip past
  // the bounds test.
  if (index < 0 || static_cast<int64_t>(index) + partLength > textLength) return false;
  for (int32_t i = 0; i < partLength; ++i) {
    if (mask[i] != kOne && part[i] != text[index + i]) return false;
  }
  return true;
}

bool MatchExactAt(const char16_t* part, int32_t partLength, const char16_t* text, int32_t index,
                  int32_t textLength) noexcept {
  if (index < 0 || static_cast<int64_t>(index) + partLength > textLength) return false;
  return std::u16string_view(text + index, static_cast<size_t>(partLength)) ==
         std::u16string_view(part, static_cast<size_t>(partLength));
}

// Returns the position behind the match, not its start, so the caller can go on searching from
// there; -1 means no match. limit takes the place of the text length, which keeps a match from
// running into the tail.
int32_t FindMaskedFrom(const char16_t* part, const char16_t* mask, int32_t partLength, const char16_t* text,
                       int32_t limit, int32_t start) noexcept {
  for (int32_t p = start < 0 ? 0 : start; p + partLength <= limit; ++p) {
    if (MatchMaskedAt(part, mask, partLength, p, limit, text)) return p + partLength;
  }
  return -1;
}

int32_t FindExactFrom(const char16_t* part, int32_t partLength, const char16_t* text, int32_t limit,
                      int32_t start) noexcept {
  if (start < 0) start = 0;
  // Without this test limit - start would be negative and become a huge size in the cast below.
  if (start > limit) return -1;
  const std::u16string_view window(text + start, static_cast<size_t>(limit - start));
  const size_t at = window.find(std::u16string_view(part, static_cast<size_t>(partLength)));
  // For "cd" in "abxcdef" with start 2 and limit 5 the window is "xcd", the find gives 1, and the
  // result is 2 + 1 + 2 = 5.
  return at == std::u16string_view::npos ? -1 : start + static_cast<int32_t>(at) + partLength;
}

// ---- TzkSqlLikePattern ------------------------------------------------------------------------

TzkSqlLikePattern::TzkSqlLikePattern(std::u16string_view pattern, bool ignoreCase, std::u16string_view escape,
                                     const TzkLocaleDescriptor* locale) {
  matchAll_ = pattern == u"%";
  std::u16string source(pattern);
  // Just the first character of the escape text counts; an empty escape turns escaping off.
  std::u16string esc(escape.substr(0, escape.empty() ? 0 : 1));
  if (ignoreCase) {
    ignoreCase_ = true;
    std::u16string upper;
    LocaleUpperCase(upper, source, locale);
    // Case mapping that changes the length would misalign nothing here (the
    // mask is built after), but keep the text as it came then.
    source = std::move(upper);
    // The pattern is upper case by now, so an escape of x would no longer be found in it unless it
    // is mapped too. A mapping that gives more than one character is dropped and the escape stays
    // as it was.
    if (!esc.empty()) {
      std::u16string e;
      LocaleUpperCase(e, esc, locale);
      if (e.size() == 1) esc = std::move(e);
    }
  }
  // Text and mask, escapes read left to right.
  std::u16string text, mask;
  text.reserve(source.size());
  mask.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    const char16_t c = source[i];
    if (!esc.empty() && c == esc[0]) {
      if (i + 1 < source.size()) ++i;  // the escaped character; a lone one at the end is itself
      text += source[i];
      mask += kLiteral;
      continue;
    }
    text += c;
    mask += (c == kAny || c == kOne) ? c : kLiteral;
  }
  // With head, tail and parts all empty, Match accepts the empty text and nothing else.
  if (text.empty()) {
    KeepNarrow();
    return;
  }

  const size_t firstAny = mask.find(kAny);
  // Without a % the whole pattern is the head and the text must have exactly its length: a_c
  // matches "abc" but not "abcd".
  if (firstAny == std::u16string::npos) {
    head_ = text;
    headMask_ = HasOneWildcard(mask) ? mask : std::u16string();
    exactLength_ = true;
    KeepNarrow();
    return;
  }
  // For ab%cd%ef the head is "ab", the tail "ef", and "%cd%" remains for the loop below. Text and
  // mask are cut together, since one index serves both.
  if (firstAny > 0) {
    head_ = text.substr(0, firstAny);
    const std::u16string hm = mask.substr(0, firstAny);
    headMask_ = HasOneWildcard(hm) ? hm : std::u16string();
    text.erase(0, firstAny);
    mask.erase(0, firstAny);
  }
  // There is always a % to find here: the mask holds one, and it now begins with it.
  const size_t lastAny = mask.rfind(kAny);
  if (lastAny + 1 < mask.size()) {
    tail_ = text.substr(lastAny + 1);
    const std::u16string tm = mask.substr(lastAny + 1);
    tailMask_ = HasOneWildcard(tm) ? tm : std::u16string();
    text.erase(lastAny + 1);
    mask.erase(lastAny + 1);
  }
  // What remains starts and ends with '%'.
  size_t pos = 1;
  // In "%cd%" the first round has pos 1 and next 3, stores "cd" and moves pos to 4, the end. The
  // closing % means that find cannot fail. Two adjacent % signs give an empty part, which matching
  // skips.
  while (pos < mask.size()) {
    const size_t next = mask.find(kAny, pos);
    TzkSqlFloatPattern part;
    part.Text = text.substr(pos, next - pos);
    const std::u16string pm = mask.substr(pos, next - pos);
    // An empty mask tells Match to take the plain substring search; it is filled just for parts
    // that contain _.
    if (HasOneWildcard(pm)) part.Mask = pm;
    parts_.push_back(std::move(part));
    pos = next + 1;
  }
  KeepNarrow();
}

// Prepares the byte form of the pattern. MatchBytes knows neither masks nor case mapping, so a
// pattern that needs them, or that holds a NUL or a character above U+007F, keeps to the wide
// form.
void TzkSqlLikePattern::KeepNarrow() {
  if (ignoreCase_ || !headMask_.empty() || !tailMask_.empty()) return;
  const auto sevenBit = [](const std::u16string& text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) { return c > 0 && c < 0x80; });
  };
  const auto narrowed = [](const std::u16string& text) { return std::string(text.begin(), text.end()); };
  if (!sevenBit(head_) || !sevenBit(tail_)) return;
  for (const TzkSqlFloatPattern& part : parts_)
    if (!part.Mask.empty() || !sevenBit(part.Text)) return;
  head8_ = narrowed(head_);
  tail8_ = narrowed(tail_);
  parts8_.reserve(parts_.size());
  for (const TzkSqlFloatPattern& part : parts_) parts8_.push_back(narrowed(part.Text));
  // Set last, once the head, tail and parts have all been copied, because callers take this flag
  // as leave to use them.
  narrow_ = true;
}

// c is the end of what has been matched from the left and t the start of the tail; the parts must
// fit between them. For ab%cd%ef on "abxcdef" the head gives c = 2, the tail t = 5, and "cd" is
// found at 3, which moves c to 5.
bool TzkSqlLikePattern::Match(const char16_t* text, int32_t n) const {
  const int32_t headLength = static_cast<int32_t>(head_.size());
  const int32_t tailLength = static_cast<int32_t>(tail_.size());
  // The empty text fits when no piece needs a character, as with %%.
  if (n == 0) {
    if (headLength > 0 || tailLength > 0) return false;
    for (const TzkSqlFloatPattern& part : parts_) {
      if (!part.Text.empty()) return false;
    }
    return true;
  }
  int32_t c = 0;
  if (headLength > 0) {
    const bool ok = headMask_.empty() ? MatchExactAt(head_.data(), headLength, text, 0, n)
                                      : MatchMaskedAt(head_.data(), headMask_.data(), headLength, 0, n, text);
    if (!ok) return false;
    c = headLength;
  }
  if (exactLength_) return n == headLength;
  int32_t t = n;
  if (tailLength > 0) {
    if (n < tailLength) return false;
    t = n - tailLength;
    // Head and tail may not share characters: ab%ba on "aba" has c = 2 and t = 1 and fails,
    // although both ends fit when taken alone.
    if (t < c) return false;
    const bool ok = tailMask_.empty() ? MatchExactAt(tail_.data(), tailLength, text, t, n)
                                      : MatchMaskedAt(tail_.data(), tailMask_.data(), tailLength, t, n, text);
    if (!ok) return false;
  }
  // Patterns such as ab%, %ab and ab%cd have no parts, and their ends have matched by now. The
  // bare % has neither ends nor parts, but MatchString answers it before coming here.
  if (parts_.empty()) return headLength > 0 || tailLength > 0;
  for (const TzkSqlFloatPattern& part : parts_) {
    const int32_t length = static_cast<int32_t>(part.Text.size());
    if (length > t - c) return false;
    if (length == 0) continue;
    // Taking the leftmost match is enough: it leaves the most room for the parts that follow, so
    // there is no need to go back and try a later one.
    const int32_t after = part.Mask.empty() ? FindExactFrom(part.Text.data(), length, text, t, c)
                                            : FindMaskedFrom(part.Text.data(), part.Mask.data(), length, text, t, c);
    if (after < 0) return false;
    c = after;
  }
  return true;
}

// Match's steps on bytes (only for a narrow pattern).
bool TzkSqlLikePattern::MatchBytes(std::string_view s) const {
  if (matchAll_) return true;
  const size_t n = s.size();
  if (n == 0) {
    if (!head8_.empty() || !tail8_.empty()) return false;
    for (const std::string& part : parts8_) {
      if (!part.empty()) return false;
    }
    return true;
  }
  if (!head8_.empty() && !s.starts_with(head8_)) return false;
  size_t c = head8_.size();
  if (exactLength_) return n == c;
  size_t t = n;
  if (!tail8_.empty()) {
    if (n < tail8_.size()) return false;
    t = n - tail8_.size();
    // The overlap test matters here as in Match, since ends_with alone would accept a tail that
    // reaches into the head.
    if (t < c || !s.ends_with(tail8_)) return false;
  }
  if (parts8_.empty()) return !head8_.empty() || !tail8_.empty();
  // The window ends where the tail begins, so a part cannot use up characters of the tail.
  const std::string_view window = s.substr(0, t);
  for (const std::string& part : parts8_) {
    if (part.size() > t - c) return false;
    if (part.empty()) continue;
    const size_t at = window.find(part, c);
    if (at == std::string_view::npos) return false;
    c = at + part.size();
  }
  return true;
}

bool TzkSqlLikePattern::MatchString(std::u16string_view s) const {
  if (matchAll_) return true;
  return Match(s.data(), static_cast<int32_t>(s.size()));
}

bool TzkSqlLikePattern::MatchText(const TzkVariant& value, const TzkLocaleDescriptor* valueLocale) const {
  std::u16string text = value.AsWideString();
  // The pattern was upper-cased when it was compiled, with its own locale; the value is mapped
  // here with the locale of the value.
  if (ignoreCase_) {
    std::u16string upper;
    LocaleUpperCase(upper, text, valueLocale);
    text = std::move(upper);
  }
  return MatchString(text);
}

bool TzkSqlLikePattern::Matches(const TzkVariant& value, const TzkLocaleDescriptor* valueLocale) const {
  // This comes before the type test, so a bare % accepts a byte array as well, where other
  // patterns raise the type mismatch.
  if (matchAll_) return true;
  if (value.IsByteArray()) throw Exception(SSqlLikeTypeMismatch);
  // A wide text whose case matters is matched where it lies, without the copy that MatchText
  // makes.
  if (value.VarType() != varOleStr || ignoreCase_) return MatchText(value, valueLocale);
  return MatchString(value.WideValue());
}

// ---- TzkSqlCPLike ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCPLike::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCPLike", &TzkSqlCP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCPLike>);
  return info;
}

TzkSqlCPLike::~TzkSqlCPLike() = default;

std::unique_ptr<TzkSqlNode> TzkSqlCPLike::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCPLike>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCPLike::Assign(const TzkSqlNode& source) {
  const auto& cp = AssignSource<TzkSqlCPLike>(source);
  Value = CloneChildAs(cp.Value.get());
  Pattern = CloneChildAs(cp.Pattern.get());
  Escape = CloneChildAs(cp.Escape.get());
  IgnoreCase = cp.IgnoreCase;
  Negated = cp.Negated;
  // Everything derived from the operands is dropped, because it refers to nodes that have just
  // been replaced. The copy prepares and compiles again at its next evaluation. keyText_ may stay,
  // as GetKeyRelation tests keyValue_ first.
  valueColumn_.Reset();
  bytesField_ = nullptr;
  patternParam_ = nullptr;
  compiled_.reset();
  keyValue_.reset();
  prepared_ = false;
  staticDecided_ = false;
}

bool TzkSqlCPLike::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& cp = static_cast<const TzkSqlCPLike&>(other);
  return cp.IgnoreCase == IgnoreCase && cp.Negated == Negated && zkSqlNodesEqual(Value.get(), cp.Value.get()) &&
         zkSqlNodesEqual(Pattern.get(), cp.Pattern.get()) && zkSqlNodesEqual(Escape.get(), cp.Escape.get());
}

// The reading order must stay that of SaveToPSM: escape, the two flags, pattern, value.
void TzkSqlCPLike::LoadFromPSM(TzkSqlPSMReader& reader) {
  Escape = ReadOptionalAs<TzkSqlSimpleExpression>(reader, this);
  IgnoreCase = reader.ReadBoolean();
  Negated = reader.ReadBoolean();
  Pattern = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Value = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
}

void TzkSqlCPLike::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Escape.get());
  writer.WriteBoolean(IgnoreCase);
  writer.WriteBoolean(Negated);
  writer.WriteNode(*Pattern);
  writer.WriteNode(*Value);
}

void TzkSqlCPLike::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  Value->EmitSQL(text);
  if (Negated) text += u" NOT";
  text += u" LIKE ";
  Pattern->EmitSQL(part);
  text += part;
  if (Escape) {
    text += u" ESCAPE";
    Escape->EmitSQL(part);
    text += part;
  }
  if (IgnoreCase) text += u" IGNORE CASE";
}

void TzkSqlCPLike::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  Value->EnumerateNodes(callback, userData, data, includeQueries);
  Pattern->EnumerateNodes(callback, userData, data, includeQueries);
  if (Escape) Escape->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlCPLike::CheckStatic(TzkSqlContext* context) {
  // Both flags are set before GetValue is called, so that it really evaluates instead of handing
  // back staticValue_. static_ becomes true after the result is stored; an exception on the way
  // leaves the predicate non-static.
  staticDecided_ = true;
  static_ = false;
  if (!Value->IsStatic(context) || !Pattern->IsStatic(context) || (Escape && !Escape->IsStatic(context))) return;
  TzkVariant value;
  GetValue(context, value);
  staticValue_ = std::move(value);  // NULL stays UNKNOWN
  static_ = true;
}

void TzkSqlCPLike::Prepare(TzkSqlContext* context) {
  bytesField_ = nullptr;
  const TzkFieldType t = Value->GetType(context);
  // NULL LIKE p is UNKNOWN, whatever p.
  if (Value->IsNullLiteral()) {
    // Leaves before the type test below, which could reject the type of a NULL literal. Truth then
    // finds the value NULL and answers UNKNOWN.
    valueLocale_ = nullptr;
    trim_ = false;
    prepared_ = true;
    return;
  }
  switch (t) {
    case zktChar:
    case zktWideChar:
    case zktShortString:
    case zktNullString:
    case zktWideString:
      Pattern->CheckType(context, t);
      break;
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktBlobWideMemo:
      // A blob's pattern is checked as plain text, not as a blob.
      Pattern->CheckType(context, zktNullString);
      break;
    default:
      RaiseStatementError(zkFormat(SSqlLikeWrongType, std::string(zkFieldTypeDisplayName(t))));
  }
  valueLocale_ = Value->GetLocale(context);
  trim_ = Value->GetDecimals(context) != 0;
  valueColumn_.Bind(context, *Value, true);
  patternParam_ = nullptr;
  // Set when the pattern is nothing but one parameter without a sign. Truth can then look at the
  // parameter's slot directly and compare it with the compiled text.
  TzkSqlFac* factor = Pattern->SingleFactor();
  if (zkSqlTypedEvaluation() && factor && !factor->Negated && factor->InheritsFrom(TzkSqlFacParm::StaticClassInfo()))
    patternParam_ = static_cast<TzkSqlFacParm*>(factor);
  prepared_ = true;
}

void TzkSqlCPLike::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = staticValue_;
    return;
  }
  zkSqlTruthToValue(Truth(context), value);
}

TzkSqlTruth TzkSqlCPLike::GetTruth(TzkSqlContext* context) {
  if (staticDecided_ && static_) return TzkSqlCP::GetTruth(context);
  return Truth(context);
}

// Two answers are cached, one for the field and one for its code page. The first depends on trim_,
// which is why Prepare and Unprepare clear bytesField_.
bool TzkSqlCPLike::StoredBytesServed(const TzkSqlFieldProxy& field) {
  if (&field != bytesField_) {
    // The bound field stays the same from one Prepare to the next.
    const TzkFieldType type = field.GetType();
    // Trimming would change the text before the match, so a trimmed column cannot be matched on
    // its stored bytes.
    bytesFieldServed_ = (type == zktNullString || type == zktShortString) && !trim_ && field.GetDecimals() == 0 &&
                        field.GetLength() >= 1;
    bytesField_ = &field;
  }
  if (!bytesFieldServed_) return false;
  int page = field.GetCodePage();
  // The symbolic pages are replaced by the real one, so a changed default page is noticed by the
  // comparison below.
  if (page == CP_ACP || page == CP_THREAD_ACP) page = zkGetDefaultCodePage();
  if (page != bytesPage_) {
    // This decodes all 256 byte values, so it is repeated just when the page changes.
    bytesPageServed_ = SevenBitInPlace(page);
    bytesPage_ = page;
  }
  return bytesPageServed_;
}

TzkSqlTruth TzkSqlCPLike::Truth(TzkSqlContext* context) {
  // Must come first: it sets the column binding, the trim flag, the locale and the parameter that
  // the steps below rely on.
  if (!prepared_) Prepare(context);
  // A plain column is read from its field (what the expression's layers
  // end in), decoded into v_'s own text buffer.
  TzkSqlFieldProxy* field = valueColumn_.Bound() ? valueColumn_.Current(context) : nullptr;
  // A static pattern is compiled once; one that may change (a column, a
  // parameter) is read for every row and compiled again only when its
  // text, escape or locale differ from the compiled one's.
  const bool fixed = Pattern->IsStatic(context) && (!Escape || Escape->IsStatic(context));
  // A bare wide-text parameter without an escape is compared in place with
  // the compiled text (the locale matters only under IGNORE CASE).
  const bool inPlace = compiled_ && !fixed && !Escape && patternParam_ && !IgnoreCase;
  // An 8-bit text column whose page decodes 7-bit bytes to themselves and
  // nothing else to 7-bit characters, under a narrow pattern: the stored
  // bytes are matched without decoding them (NULL first, as below).
  if (field && compiled_ && compiled_->Narrow() && (fixed || inPlace) && StoredBytesServed(*field)) {
    if (field->IsNull()) return stUnknown;
    // Comparing with Negated turns the result round for NOT LIKE: a match with Negated set gives
    // false. UNKNOWN has been returned earlier and is never turned round.
    if (fixed) return compiled_->MatchBytes(StoredAnsiText(*field)) != Negated ? stTrue : stFalse;
    const TzkVariant& pattern = patternParam_->SlotValue(context);
    if (pattern.IsNull()) return stUnknown;
    // If the parameter now holds another text, control falls through to the general path, which
    // reads the value and compiles the new pattern.
    if (pattern.VarType() == varOleStr && SameWide(pattern.WideValue(), compiledText_))
      return compiled_->MatchBytes(StoredAnsiText(*field)) != Negated ? stTrue : stFalse;
  }
  if (field)
    field->GetValue(context, v_);
  else
    Value->GetValue(context, v_);
  if (v_.IsNull()) return stUnknown;
  if (trim_ && v_.IsString()) {
    const std::u16string text = v_.AsWideString();
    const std::u16string_view trimmed = LikeTrimControls(text);
    // "ab  " is matched as "ab", but a value of blanks alone keeps its blanks rather than becoming
    // the empty text.
    if (!trimmed.empty()) v_ = TzkVariant::FromWideString(std::u16string(trimmed));
  }
  if (inPlace) {
    const TzkVariant& pattern = patternParam_->SlotValue(context);
    if (pattern.IsNull()) return stUnknown;
    if (pattern.VarType() == varOleStr && SameWide(pattern.WideValue(), compiledText_))
      return compiled_->Matches(v_, valueLocale_) != Negated ? stTrue : stFalse;
  }
  if (!compiled_ || !fixed) {
    std::u16string escape;
    if (Escape) {
      Escape->GetValue(context, e_);
      // A NULL escape makes the result UNKNOWN, just as a NULL pattern does below.
      if (e_.IsNull()) return stUnknown;
      escape = e_.AsWideString();
    }
    Pattern->GetValue(context, p_);
    if (p_.IsNull()) return stUnknown;
    std::u16string text = p_.AsWideString();
    // The locale upper-cases the pattern under IGNORE CASE only.
    const TzkLocaleDescriptor* locale = IgnoreCase ? Pattern->GetLocale(context) : nullptr;
    if (!compiled_ || text != compiledText_ || escape != compiledEscape_ || locale != compiledLocale_) {
      // The new pattern is built before the texts are moved away. If building it throws, the old
      // pattern and the texts that describe it still belong together.
      compiled_ = std::make_unique<TzkSqlLikePattern>(text, IgnoreCase, escape, locale);
      compiledText_ = std::move(text);
      compiledEscape_ = std::move(escape);
      compiledLocale_ = locale;
    }
  }
  return compiled_->Matches(v_, valueLocale_) != Negated ? stTrue : stFalse;
}

bool TzkSqlCPLike::StaticPatternText(TzkSqlContext* context, std::u16string& text) {
  if (!Pattern->IsStatic(context)) return false;
  Pattern->GetValue(context, p_);
  if (p_.IsNull()) return false;
  text = p_.AsWideString();
  return true;
}

bool TzkSqlCPLike::GetKeyRelation(TzkSqlContext* context, TzkSqlTableProxy* table, bool& nullRelation, bool& exact,
                                  TzkSqlSimpleExpression*& value, TzkSqlRelOp& op, TzkSqlFieldProxy*& field) {
  TzkSqlCP::GetKeyRelation(context, table, nullRelation, exact, value, op, field);
  // With an escape, a % or _ in the text may be literal, and the plain searches below could not
  // tell the difference.
  if (Escape || !Value->IsColumnOfTable(context, table, exact, field)) return false;
  std::u16string text;
  if (!StaticPatternText(context, text)) return false;
  // A one-character wildcard anywhere rules out a key, even behind a usable prefix.
  if (text.find(kOne) != std::u16string::npos) return false;
  const size_t firstAny = text.find(kAny);
  std::u16string key;
  if (firstAny == std::u16string::npos) {
    // Without wildcards the predicate is a plain comparison: LIKE 'abc' gives = with the key
    // "abc".
    key = text;
    op = Negated ? roNotEqual : roEqual;
  } else if (text.size() > 1 && firstAny > 0) {
    // For ab%cd the key is "ab"; what follows the first % is not part of it. A pattern that begins
    // with % has no prefix and gives no key.
    key = text.substr(0, firstAny);
    op = Negated ? roNotLikePrefix : roLikePrefix;
  } else {
    return false;
  }
  // The key expression belongs to this node and callers get a bare pointer to it. It is rebuilt
  // just when the key text changes, and the pointer handed out before is then no longer valid.
  if (!keyValue_ || keyText_ != key) {
    keyValue_ = std::make_unique<TzkSqlSimpleExpression>(this);
    auto* term = keyValue_->AddTerm(std::make_unique<TzkSqlTerm>(keyValue_.get()));
    auto factor = std::make_unique<TzkSqlFacLit>(term);
    auto literal = std::make_unique<TzkSqlStringLiteral>(factor.get());
    // National: the key keeps every character of the pattern (a plain
    // literal would pass it through the ANSI code page).
    literal->SetNational(true);
    literal->SetConvertedText(key);
    factor->SetOperand(std::move(literal));
    term->AddFactor(std::move(factor));
    keyText_ = key;
  }
  value = keyValue_.get();
  // The column is not compared as it is when case is ignored, so the relation may not be called
  // exact.
  if (IgnoreCase) exact = false;
  return true;
}

void TzkSqlCPLike::FreeOperands() {
  // The cached pointers go before the operands they refer to. Afterwards Value and Pattern are
  // null, and methods that use them must not be called.
  bytesField_ = nullptr;
  valueColumn_.Reset();
  patternParam_ = nullptr;
  Value.reset();
  Pattern.reset();
  Escape.reset();
  keyValue_.reset();
  keyText_.clear();
  compiled_.reset();
}

bool TzkSqlCPLike::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Value->DependsOnTable(context, table) || Pattern->DependsOnTable(context, table);
}

// Gives false just for a simple pattern with at least one literal character before its first % and
// no _: ab% gives false, while %ab, abc and a_% give true.
bool TzkSqlCPLike::BlocksOrDistribution() {
  if (!Pattern->IsSimpleValue(false) || Escape) return true;
  std::u16string text;
  try {
    // There is no context to pass; the test for a simple value without columns above is what
    // allows the evaluation.
    Pattern->GetValue(nullptr, p_);
    if (p_.IsNull()) return true;
    text = p_.AsWideString();
  } catch (const Exception&) {
    // A pattern that cannot be evaluated here counts as blocking instead of failing the caller.
    return true;
  }
  if (text.find(kOne) != std::u16string::npos || text.size() < 2) return true;
  const size_t firstAny = text.find(kAny);
  return firstAny == std::u16string::npos || firstAny == 0;
}

bool TzkSqlCPLike::IsSimpleRestriction(TzkSqlContext* context, TzkSqlTableProxy* table) {
  bool exact = false;
  TzkSqlFieldProxy* field = nullptr;
  return !BlocksOrDistribution() && Value->IsColumnOfTable(context, table, exact, field);
}

bool TzkSqlCPLike::IsSimpleValue(TzkSqlContext*, bool allowColumns) {
  return Value->IsSimpleValue(allowColumns) && Pattern->IsSimpleValue(allowColumns) &&
         (!Escape || Escape->IsSimpleValue(allowColumns));
}

bool TzkSqlCPLike::ReferencesTable(const std::string& tableName) {
  return Value->ReferencesTable(tableName) || Pattern->ReferencesTable(tableName) ||
         (Escape && Escape->ReferencesTable(tableName));
}
bool TzkSqlCPLike::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Value->ReferencesColumn(tableName, columnName) || Pattern->ReferencesColumn(tableName, columnName) ||
         (Escape && Escape->ReferencesColumn(tableName, columnName));
}
bool TzkSqlCPLike::IsCorrelated(TzkSqlContext* context) {
  return Value->IsCorrelated(context) || Pattern->IsCorrelated(context) || (Escape && Escape->IsCorrelated(context));
}

bool TzkSqlCPLike::Simplify() {
  // The first operand that changes ends the call, so the rewrite below waits until a later call
  // finds nothing left to simplify in the operands.
  if (Value->Simplify() || Pattern->Simplify() || (Escape && Escape->Simplify())) return true;
  TzkSqlFieldRef* ref = zkSqlColumnFactorRef(Value.get());
  if (!ref || ref->GetArgumentCount() != 1 || !Value->SingleFactor() || Value->SingleFactor()->Negated) return false;
  TzkSqlNode* inner = nullptr;
  if (!ref->IsUpperOf(inner) || !inner || !inner->ClassInfo().InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()))
    return false;
  // Turns UPPER(x) LIKE p into x LIKE p IGNORE CASE. The argument is cloned first because it lives
  // inside the old Value, which the next assignment destroys.
  auto replacement = CloneChildAs(static_cast<const TzkSqlSimpleExpression*>(inner));
  Value = std::move(replacement);
  IgnoreCase = true;
  // The locale, trim flag and column binding came from the old expression, and the compiled
  // pattern did not ignore case, so both must be made anew.
  prepared_ = false;
  compiled_.reset();
  return true;
}

void TzkSqlCPLike::Unprepare() {
  bytesField_ = nullptr;
  valueColumn_.Reset();
  patternParam_ = nullptr;
  Value->Unprepare();
  Pattern->Unprepare();
  if (Escape) Escape->Unprepare();
  compiled_.reset();
  // The next evaluation runs Prepare again, which restores the bindings dropped above.
  prepared_ = false;
}

void TzkSqlCPLike::BindLocale(TzkSqlContext* context) {
  Value->GetType(context);
  Pattern->GetType(context);
  if (Escape) Escape->GetType(context);
  // Preparing here means that a value type LIKE cannot take is reported now and not at the first
  // row.
  Prepare(context);
}
