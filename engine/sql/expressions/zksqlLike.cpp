#include "zksqlLike.h"

#include "zkllFormat.h"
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
constexpr char16_t kLiteral = u' ';

bool HasOneWildcard(std::u16string_view mask) { return mask.find(kOne) != std::u16string_view::npos; }

// Leading and trailing blanks and control characters removed.
std::u16string_view LikeTrimControls(std::u16string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

template <class T>
std::unique_ptr<T> ReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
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
  if (sub.empty()) return 1;
  const size_t at = s.find(sub);
  return at == std::u16string_view::npos ? 0 : static_cast<int32_t>(at) + 1;
}

bool MatchMaskedAt(const char16_t* part, const char16_t* mask, int32_t partLength, int32_t index, int32_t textLength,
                   const char16_t* text) noexcept {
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
  if (start > limit) return -1;
  const std::u16string_view window(text + start, static_cast<size_t>(limit - start));
  const size_t at = window.find(std::u16string_view(part, static_cast<size_t>(partLength)));
  return at == std::u16string_view::npos ? -1 : start + static_cast<int32_t>(at) + partLength;
}

// ---- TzkSqlLikePattern ------------------------------------------------------------------------

TzkSqlLikePattern::TzkSqlLikePattern(std::u16string_view pattern, bool ignoreCase, std::u16string_view escape,
                                     const TzkLocaleDescriptor* locale) {
  matchAll_ = pattern == u"%";
  std::u16string source(pattern);
  std::u16string esc(escape.substr(0, escape.empty() ? 0 : 1));
  if (ignoreCase) {
    ignoreCase_ = true;
    std::u16string upper;
    LocaleUpperCase(upper, source, locale);
    // Case mapping that changes the length would misalign nothing here (the
    // mask is built after), but keep the text as it came then.
    source = std::move(upper);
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
  if (text.empty()) return;

  const size_t firstAny = mask.find(kAny);
  if (firstAny == std::u16string::npos) {
    head_ = text;
    headMask_ = HasOneWildcard(mask) ? mask : std::u16string();
    exactLength_ = true;
    return;
  }
  if (firstAny > 0) {
    head_ = text.substr(0, firstAny);
    const std::u16string hm = mask.substr(0, firstAny);
    headMask_ = HasOneWildcard(hm) ? hm : std::u16string();
    text.erase(0, firstAny);
    mask.erase(0, firstAny);
  }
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
  while (pos < mask.size()) {
    const size_t next = mask.find(kAny, pos);
    TzkSqlFloatPattern part;
    part.Text = text.substr(pos, next - pos);
    const std::u16string pm = mask.substr(pos, next - pos);
    if (HasOneWildcard(pm)) part.Mask = pm;
    parts_.push_back(std::move(part));
    pos = next + 1;
  }
}

bool TzkSqlLikePattern::Match(const char16_t* text, int32_t n) const {
  const int32_t headLength = static_cast<int32_t>(head_.size());
  const int32_t tailLength = static_cast<int32_t>(tail_.size());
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
    if (t < c) return false;
    const bool ok = tailMask_.empty() ? MatchExactAt(tail_.data(), tailLength, text, t, n)
                                      : MatchMaskedAt(tail_.data(), tailMask_.data(), tailLength, t, n, text);
    if (!ok) return false;
  }
  if (parts_.empty()) return headLength > 0 || tailLength > 0;
  for (const TzkSqlFloatPattern& part : parts_) {
    const int32_t length = static_cast<int32_t>(part.Text.size());
    if (length > t - c) return false;
    if (length == 0) continue;
    const int32_t after = part.Mask.empty() ? FindExactFrom(part.Text.data(), length, text, t, c)
                                            : FindMaskedFrom(part.Text.data(), part.Mask.data(), length, text, t, c);
    if (after < 0) return false;
    c = after;
  }
  return true;
}

bool TzkSqlLikePattern::MatchString(std::u16string_view s) const {
  if (matchAll_) return true;
  return Match(s.data(), static_cast<int32_t>(s.size()));
}

bool TzkSqlLikePattern::MatchText(const TzkVariant& value, const TzkLocaleDescriptor* valueLocale) const {
  std::u16string text = value.AsWideString();
  if (ignoreCase_) {
    std::u16string upper;
    LocaleUpperCase(upper, text, valueLocale);
    text = std::move(upper);
  }
  return MatchString(text);
}

bool TzkSqlLikePattern::Matches(const TzkVariant& value, const TzkLocaleDescriptor* valueLocale) const {
  if (matchAll_) return true;
  if (value.IsByteArray()) throw Exception(SSqlLikeTypeMismatch);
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
  valueColumn_.Reset();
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
  staticDecided_ = true;
  static_ = false;
  if (!Value->IsStatic(context) || !Pattern->IsStatic(context) || (Escape && !Escape->IsStatic(context))) return;
  TzkVariant value;
  GetValue(context, value);
  staticValue_ = std::move(value);  // NULL stays UNKNOWN
  static_ = true;
}

void TzkSqlCPLike::Prepare(TzkSqlContext* context) {
  const TzkFieldType t = Value->GetType(context);
  // NULL LIKE p is UNKNOWN, whatever p.
  if (Value->IsNullLiteral()) {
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
      Pattern->CheckType(context, zktNullString);
      break;
    default:
      RaiseStatementError(zkFormat(SSqlLikeWrongType, std::string(zkFieldTypeDisplayName(t))));
  }
  valueLocale_ = Value->GetLocale(context);
  trim_ = Value->GetDecimals(context) != 0;
  valueColumn_.Bind(context, *Value, true);
  patternParam_ = nullptr;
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

TzkSqlTruth TzkSqlCPLike::Truth(TzkSqlContext* context) {
  if (!prepared_) Prepare(context);
  // A plain column is read from its field (what the expression's layers
  // end in), decoded into v_'s own text buffer.
  TzkSqlFieldProxy* field = valueColumn_.Bound() ? valueColumn_.Current(context) : nullptr;
  if (field)
    field->GetValue(context, v_);
  else
    Value->GetValue(context, v_);
  if (v_.IsNull()) return stUnknown;
  if (trim_ && v_.IsString()) {
    const std::u16string text = v_.AsWideString();
    const std::u16string_view trimmed = LikeTrimControls(text);
    if (!trimmed.empty()) v_ = TzkVariant::FromWideString(std::u16string(trimmed));
  }
  // A static pattern is compiled once; one that may change (a column, a
  // parameter) is read for every row and compiled again only when its
  // text, escape or locale differ from the compiled one's.
  const bool fixed = Pattern->IsStatic(context) && (!Escape || Escape->IsStatic(context));
  if (compiled_ && !fixed && !Escape && patternParam_ && !IgnoreCase) {
    // A bare wide-text parameter without an escape, compared in place with
    // the compiled text (the locale matters only under IGNORE CASE).
    const TzkVariant& pattern = patternParam_->SlotValue(context);
    if (pattern.IsNull()) return stUnknown;
    if (pattern.VarType() == varOleStr && pattern.WideValue() == compiledText_)
      return compiled_->Matches(v_, valueLocale_) != Negated ? stTrue : stFalse;
  }
  if (!compiled_ || !fixed) {
    std::u16string escape;
    if (Escape) {
      Escape->GetValue(context, e_);
      if (e_.IsNull()) return stUnknown;
      escape = e_.AsWideString();
    }
    Pattern->GetValue(context, p_);
    if (p_.IsNull()) return stUnknown;
    std::u16string text = p_.AsWideString();
    // The locale upper-cases the pattern under IGNORE CASE only.
    const TzkLocaleDescriptor* locale = IgnoreCase ? Pattern->GetLocale(context) : nullptr;
    if (!compiled_ || text != compiledText_ || escape != compiledEscape_ || locale != compiledLocale_) {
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
  if (Escape || !Value->IsColumnOfTable(context, table, exact, field)) return false;
  std::u16string text;
  if (!StaticPatternText(context, text)) return false;
  if (text.find(kOne) != std::u16string::npos) return false;
  const size_t firstAny = text.find(kAny);
  std::u16string key;
  if (firstAny == std::u16string::npos) {
    key = text;
    op = Negated ? roNotEqual : roEqual;
  } else if (text.size() > 1 && firstAny > 0) {
    key = text.substr(0, firstAny);
    op = Negated ? roNotLikePrefix : roLikePrefix;
  } else {
    return false;
  }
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
  if (IgnoreCase) exact = false;
  return true;
}

void TzkSqlCPLike::FreeOperands() {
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

bool TzkSqlCPLike::BlocksOrDistribution() {
  if (!Pattern->IsSimpleValue(false) || Escape) return true;
  std::u16string text;
  try {
    Pattern->GetValue(nullptr, p_);
    if (p_.IsNull()) return true;
    text = p_.AsWideString();
  } catch (const Exception&) {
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
  if (Value->Simplify() || Pattern->Simplify() || (Escape && Escape->Simplify())) return true;
  TzkSqlFieldRef* ref = zkSqlColumnFactorRef(Value.get());
  if (!ref || ref->GetArgumentCount() != 1 || !Value->SingleFactor() || Value->SingleFactor()->Negated) return false;
  TzkSqlNode* inner = nullptr;
  if (!ref->IsUpperOf(inner) || !inner || !inner->ClassInfo().InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo()))
    return false;
  auto replacement = CloneChildAs(static_cast<const TzkSqlSimpleExpression*>(inner));
  Value = std::move(replacement);
  IgnoreCase = true;
  prepared_ = false;
  compiled_.reset();
  return true;
}

void TzkSqlCPLike::Unprepare() {
  valueColumn_.Reset();
  patternParam_ = nullptr;
  Value->Unprepare();
  Pattern->Unprepare();
  if (Escape) Escape->Unprepare();
  compiled_.reset();
  prepared_ = false;
}

void TzkSqlCPLike::BindLocale(TzkSqlContext* context) {
  Value->GetType(context);
  Pattern->GetType(context);
  if (Escape) Escape->GetType(context);
  Prepare(context);
}
