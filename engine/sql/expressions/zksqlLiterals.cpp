/*
 * Implements the literal nodes of the SQL tree, from NULL and numbers to dates, intervals, binary
 * data and character strings, and registers the unit's node classes for the node stream. A
 * text-based literal starts from parser tokens or from its own stored text and is converted to a
 * value on first need. The result is cached behind a converted_ flag, so whatever changes the
 * text, or a setting the conversion depends on, has to clear that flag. A failed conversion leaves
 * the flag unset, so the error is raised again on the next use. Loading reads fields in exactly
 * the order saving writes them.
 */
#include "zksqlLiterals.h"

#include "zkllStringList.h"
#include "zksqlConditions.h"
#include "zksqlAggregates.h"
#include "zksqlContains.h"
#include "zksqlCast.h"
#include "zksqlConditionalForms.h"
#include "zksqlInPredicates.h"
#include "zksqlStringForms.h"
#include "zksqlLike.h"
#include "zksqlFactorKinds.h"
#include "zksqlRootNode.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllNumConvert.h"
#include "zkllSysUtils.h"
#include "zksdDateTimeParser.h"
#include "zksqlExprSeams.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"

namespace {

// Shifts the letters a to z alone, so bytes of other characters in an 8-bit page stay as they are
// and the result does not depend on a locale.
std::string AsciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

TzkWideString Widen(std::string_view text) { return zkAnsiToWide(text); }

// Every "''" replaced by "'", left to right, non-overlapping.
template <class S>
S CollapseQuotes(const S& text) {
  // The runs between doubled quotes are copied whole, each with the first
  // quote of its pair.
  S out;
  out.reserve(text.size());
  size_t start = 0;
  // Written as i + 1 < size rather than i < size - 1, because the subtraction would wrap around on
  // an empty text.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\'' && text[i + 1] == '\'') {
      // For a''b the pair is found at i = 1: "a'" is copied, start moves to 3, and the final
      // append adds "b", giving a'b.
      out.append(text, start, i + 1 - start);
      // Steps over the second quote so that it cannot open another pair. Three quotes in a row
      // therefore give two: one for the pair and one copied as the rest.
      start = ++i + 1;
    }
  }
  out.append(text, start, S::npos);
  return out;
}

// Takes a full 16-bit unit so that wide characters are tested without being cut down. The -1 for a
// non-digit is what callers test before they use the result in arithmetic.
int HexDigit(char16_t c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// The reverse of CollapseQuotes with the delimiters added: it's becomes 'it''s'. The reserved size
// covers the two delimiters, and inner quotes may make the string grow further.
TzkWideString zkSqlQuotedText(std::u16string_view text) {
  TzkWideString out;
  out.reserve(text.size() + 2);
  out += u'\'';
  for (char16_t c : text) {
    out += c;
    if (c == u'\'') out += u'\'';
  }
  out += u'\'';
  return out;
}

// ---- Class records -----------------------------------------------------------------

#define ZK_SQL_LITERAL_CLASS(Name, Parent)                                                                  \
  const TzkSqlNode::TClass& Name::StaticClassInfo() noexcept {                                            \
    static const TClass info(#Name, &Parent::StaticClassInfo(), &zkSqlNodeFactory<Name>);                 \
    return info;                                                                                          \
  }
// Passes no factory, so the record names the class and its parent but offers no way to create a
// node. As in the macro above, the record is a function-local static: it is built on first use,
// after its parent's record, so the order of static initialization does not matter.
#define ZK_SQL_ABSTRACT_CLASS(Name, Parent)                         \
  const TzkSqlNode::TClass& Name::StaticClassInfo() noexcept {      \
    static const TClass info(#Name, &Parent::StaticClassInfo());    \
    return info;                                                    \
  }

ZK_SQL_ABSTRACT_CLASS(TzkSqlLiteral, TzkSqlNode)
ZK_SQL_ABSTRACT_CLASS(TzkSqlTextLiteral, TzkSqlLiteral)
ZK_SQL_ABSTRACT_CLASS(TzkSqlDateTimeLiteral, TzkSqlTextLiteral)
ZK_SQL_ABSTRACT_CLASS(TzkSqlCharacterLiteral, TzkSqlLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlNullLiteral, TzkSqlLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlBooleanLiteral, TzkSqlLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlIntegerLiteral, TzkSqlLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlFloatLiteral, TzkSqlTextLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlDateLiteral, TzkSqlDateTimeLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlTimeLiteral, TzkSqlDateTimeLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlTimestampLiteral, TzkSqlDateTimeLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlGuidLiteral, TzkSqlTextLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlIntervalLiteral, TzkSqlTextLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlBlobLiteral, TzkSqlLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlStringLiteral, TzkSqlCharacterLiteral)
ZK_SQL_LITERAL_CLASS(TzkSqlUnicodeLiteral, TzkSqlCharacterLiteral)

#define ZK_SQL_CLONE(Name)                                                 \
  std::unique_ptr<TzkSqlNode> Name::Clone(TzkSqlNode* parent) const {      \
    auto copy = std::make_unique<Name>(parent);                            \
    copy->Assign(*this);                                                   \
    return copy;                                                           \
  }

ZK_SQL_CLONE(TzkSqlNullLiteral)
ZK_SQL_CLONE(TzkSqlBooleanLiteral)
ZK_SQL_CLONE(TzkSqlIntegerLiteral)
ZK_SQL_CLONE(TzkSqlFloatLiteral)
ZK_SQL_CLONE(TzkSqlDateLiteral)
ZK_SQL_CLONE(TzkSqlTimeLiteral)
ZK_SQL_CLONE(TzkSqlTimestampLiteral)
ZK_SQL_CLONE(TzkSqlGuidLiteral)
ZK_SQL_CLONE(TzkSqlIntervalLiteral)
ZK_SQL_CLONE(TzkSqlBlobLiteral)
ZK_SQL_CLONE(TzkSqlStringLiteral)
ZK_SQL_CLONE(TzkSqlUnicodeLiteral)

namespace {

// The node classes of the unit, in registration order.
std::vector<const TzkSqlNode::TClass*> CondExpClasses() {
  // Registering and unregistering both walk this list, so a class added here is covered by both.
  return {
      &TzkSqlAggregate::StaticClassInfo(),
      &TzkSqlAllOrAnyClause::StaticClassInfo(),
      &TzkSqlBlobLiteral::StaticClassInfo(),
      &TzkSqlBooleanLiteral::StaticClassInfo(),
      &TzkSqlCondExp::StaticClassInfo(),
      &TzkSqlCondFactor::StaticClassInfo(),
      &TzkSqlCondTerm::StaticClassInfo(),
      &TzkSqlCPBetween::StaticClassInfo(),
      &TzkSqlCPContains::StaticClassInfo(),
      &TzkSqlCPExists::StaticClassInfo(),
      &TzkSqlCPIn::StaticClassInfo(),
      &TzkSqlCPIs::StaticClassInfo(),
      &TzkSqlCPLike::StaticClassInfo(),
      &TzkSqlCPMatch::StaticClassInfo(),
      &TzkSqlCPSimple::StaticClassInfo(),
      &TzkSqlCPUnique::StaticClassInfo(),
      &TzkSqlDateLiteral::StaticClassInfo(),
      &TzkSqlFacAgg::StaticClassInfo(),
      &TzkSqlFacColumn::StaticClassInfo(),
      &TzkSqlFacCond::StaticClassInfo(),
      &TzkSqlFacFunc::StaticClassInfo(),
      &TzkSqlFacLit::StaticClassInfo(),
      &TzkSqlFacParm::StaticClassInfo(),
      &TzkSqlFacSub::StaticClassInfo(),
      &TzkSqlFloatLiteral::StaticClassInfo(),
      &TzkSqlFullTextSearchFactor::StaticClassInfo(),
      &TzkSqlFullTextSearchTerm::StaticClassInfo(),
      &TzkSqlGuidLiteral::StaticClassInfo(),
      &TzkSqlInSimple::StaticClassInfo(),
      &TzkSqlInSub::StaticClassInfo(),
      &TzkSqlIntegerLiteral::StaticClassInfo(),
      &TzkSqlIntervalLiteral::StaticClassInfo(),
      &TzkSqlsfCase::StaticClassInfo(),
      &TzkSqlsfCast::StaticClassInfo(),
      &TzkSqlsfCharLen::StaticClassInfo(),
      &TzkSqlsfCoalesce::StaticClassInfo(),
      &TzkSqlsfExtract::StaticClassInfo(),
      &TzkSqlsfNullIf::StaticClassInfo(),
      &TzkSqlNullLiteral::StaticClassInfo(),
      &TzkSqlsfOctetLen::StaticClassInfo(),
      &TzkSqlsfPosition::StaticClassInfo(),
      &TzkSqlsfSubString::StaticClassInfo(),
      &TzkSqlsfSystemRow::StaticClassInfo(),
      &TzkSqlsfTrim::StaticClassInfo(),
      &TzkSqlSimpleExpression::StaticClassInfo(),
      &TzkSqlSimpleExpressionList::StaticClassInfo(),
      // Abstract (no factory): a stream naming it is an unregistered type.
      &TzkSqlSimpleFunc::StaticClassInfo(),
      &TzkSqlSimpleWhenClause::StaticClassInfo(),
      &TzkSqlSimpleWhenClauseList::StaticClassInfo(),
      &TzkSqlStringLiteral::StaticClassInfo(),
      &TzkSqlTerm::StaticClassInfo(),
      &TzkSqlTimeLiteral::StaticClassInfo(),
      &TzkSqlTimestampLiteral::StaticClassInfo(),
      &TzkSqlUnicodeLiteral::StaticClassInfo(),
      &TzkSqlWhenClause::StaticClassInfo(),
      &TzkSqlWhenClauseList::StaticClassInfo(),
      &TzkSqlCompareFlags::StaticClassInfo(),
  };
}

}  // namespace

// The column factor hook is set once the classes are registered; the unregistering function undoes
// the two steps in the opposite order.
void zksqlCondExpRegisterClasses() {
  for (const TzkSqlNode::TClass* cls : CondExpClasses()) zkRegisterPSMClass(*cls);
  zkSqlSetColumnFactorRef(&zkSqlColumnFactorRef);
}

// Unregisters what the start registered, so the library can start again in
// the same process (registering a class twice raises).
void zksqlCondExpUnregisterClasses() noexcept {
  zkSqlSetColumnFactorRef(nullptr);
  for (const TzkSqlNode::TClass* cls : CondExpClasses()) zkUnregisterPSMClass(*cls);
}

// ---- TzkSqlLiteral -------------------------------------------------------------------

void TzkSqlLiteral::Prepare(TzkSqlContext*) {}

// Date arithmetic is refused by default, and the interval literal overrides this pair. The raise
// leaves the function, which is why no value is returned.
TDateTime TzkSqlLiteral::AddToDateTime(TDateTime) { RaiseStatementError("Internal error: Type Mismatch"); }

TDateTime TzkSqlLiteral::SubtractFromDateTime(TDateTime) { RaiseStatementError("Internal error: Type Mismatch"); }

// No locale applies by default; character literals override this with the locale of the context.
const TzkLocaleDescriptor* TzkSqlLiteral::GetLocale(TzkSqlContext*) { return nullptr; }

// A literal has no child nodes, so it reports itself and nothing else, and the flag about queries
// has no effect.
void TzkSqlLiteral::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- NULL ---------------------------------------------------------------------------------

void TzkSqlNullLiteral::Assign(const TzkSqlNode& source) { AssignSource<TzkSqlNullLiteral>(source); }

// Compares the addresses of the class records, which works because a class has a single static
// record. This is equality of tree nodes, not SQL comparison, so two NULL literals are equal here.
bool TzkSqlNullLiteral::Equals(const TzkSqlNode& other) const {
  return &other.ClassInfo() == &TzkSqlNullLiteral::StaticClassInfo();
}

// NULL has no type of its own, so Boolean is returned as a stand-by type, and only where the
// context accepts a bare NULL. Asking for the type is therefore also the check that NULL may
// appear at this place.
TzkFieldType TzkSqlNullLiteral::GetType(TzkSqlContext* context) {
  if (!zkSqlContextAllowsNullLiteral(context)) throw Exception("Literal NULL cannot be used in this context");
  return zktBoolean;
}

void TzkSqlNullLiteral::EmitSQL(TzkWideString& text) const { text = u"NULL"; }

// Unlike other literals, NULL does not report itself to the callback.
void TzkSqlNullLiteral::EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) {}

void TzkSqlNullLiteral::GetValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant::Null(); }

// NULL fits a target of any type, so nothing is refused here.
void TzkSqlNullLiteral::CheckAssignableTo(TzkFieldType) {}

// ---- Boolean ------------------------------------------------------------------------------

void TzkSqlBooleanLiteral::Assign(const TzkSqlNode& source) {
  value_ = AssignSource<TzkSqlBooleanLiteral>(source).value_;
}

bool TzkSqlBooleanLiteral::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &StaticClassInfo()) return false;
  // Compares the variants as a whole, because the value can also be NULL, standing for UNKNOWN,
  // and AsBoolean would raise for that.
  return value_.Identical(static_cast<const TzkSqlBooleanLiteral&>(other).value_);
}

TzkFieldType TzkSqlBooleanLiteral::GetType(TzkSqlContext*) { return zktBoolean; }

void TzkSqlBooleanLiteral::LoadFromPSM(TzkSqlPSMReader& reader) {
  value_ = TzkVariant::FromBoolean(reader.ReadBoolean());
}

void TzkSqlBooleanLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // AsBoolean raises for UNKNOWN before anything is written.
  writer.WriteBoolean(value_.AsBoolean());
}

void TzkSqlBooleanLiteral::EmitSQL(TzkWideString& text) const {
  // NULL has to be tested first, since AsBoolean raises for it.
  if (value_.IsNullOrEmpty())
    text = u" NULL";
  else
    text = value_.AsBoolean() ? u" TRUE" : u" FALSE";
}

void TzkSqlBooleanLiteral::GetValue(TzkSqlContext*, TzkVariant& value) { value = value_; }

void TzkSqlBooleanLiteral::CheckAssignableTo(TzkFieldType type) {
  if (type != zktBoolean) RaiseTypeMismatch("");
}

// ---- Integer ------------------------------------------------------------------------------

void TzkSqlIntegerLiteral::Assign(const TzkSqlNode& source) {
  value_ = AssignSource<TzkSqlIntegerLiteral>(source).value_;
}

bool TzkSqlIntegerLiteral::Equals(const TzkSqlNode& other) const {
  return &other.ClassInfo() == &StaticClassInfo() && static_cast<const TzkSqlIntegerLiteral&>(other).value_ == value_;
}

TzkFieldType TzkSqlIntegerLiteral::GetType(TzkSqlContext*) {
  // The range is symmetric: 2147483647 is still Int32, while 2147483648 and -2147483648 are both
  // Int64.
  return value_ >= -2147483647 && value_ <= 2147483647 ? zktInt32 : zktInt64;
}

void TzkSqlIntegerLiteral::LoadFromPSM(TzkSqlPSMReader& reader) { value_ = reader.ReadInt64(); }

void TzkSqlIntegerLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteInt64(value_); }

void TzkSqlIntegerLiteral::EmitSQL(TzkWideString& text) const { text = Widen(" " + std::to_string(value_)); }

// The variant holds an Int64 even when GetType reports Int32.
void TzkSqlIntegerLiteral::GetValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant::FromInt64(value_); }

void TzkSqlIntegerLiteral::CheckAssignableTo(TzkFieldType type) {
  // The range test relies on the order of the TzkFieldType values, so a type inserted between
  // zktByte and zktCurrency would be accepted as well. Only the type is looked at; the size of the
  // number is not compared with the range of the target.
  if ((type >= zktByte && type <= zktCurrency) || type == zktShortString || type == zktNullString ||
      type == zktWideString || type == zktBCD || type == zktFmtBCD)
    return;
  if (type == zktBoolean) {
    // An integer goes into a Boolean only when the session options of this node switch on
    // non-strict assignment; otherwise the error names the option that would allow it.
    if (zkSqlSessionOptionOn(zkSqlNodeSessionOptions(*this), zkSqlOptionNonStrictAssignment)) return;
    RaiseTypeMismatch("(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.)");
  }
  RaiseTypeMismatch("");
}

// ---- Text-backed literals ------------------------------------------------------------

void TzkSqlTextLiteral::SetToken(const TToken* token) noexcept {
  // Only the pointer is kept, so the token has to stay alive until SetText replaces it with a
  // text. While a token is set it takes precedence, and whatever text_ still holds is ignored.
  token_ = token;
  converted_ = false;
}

std::string TzkSqlTextLiteral::GetText() const { return token_ != nullptr ? GetTokenAnsiText(token_) : text_; }

void TzkSqlTextLiteral::SetText(std::string_view text) {
  // Setting the text already held changes nothing, which keeps the converted value. In the token
  // case below it also keeps the token, and with it the position used in error messages.
  if (token_ == nullptr && text == text_) return;
  if (token_ != nullptr && GetText() == text) return;
  text_ = text;
  token_ = nullptr;
  converted_ = false;
}

void TzkSqlTextLiteral::EmitSQL(TzkWideString& text) const { text = Widen(std::string(Keyword()) + GetText()); }

bool TzkSqlTextLiteral::Equals(const TzkSqlNode& other) const {
  // ClassInfo() gives the class of the actual object, so a date literal does not equal a timestamp
  // literal with the same text. Texts are compared without regard to ASCII case, not by value: 1e5
  // equals 1E5, but 1.0 differs from 1.00.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  return zkSameTextAscii(GetText(), static_cast<const TzkSqlTextLiteral&>(other).GetText());
}

void TzkSqlTextLiteral::LoadFromPSM(TzkSqlPSMReader& reader) { SetText(reader.ReadString()); }

void TzkSqlTextLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteString(GetText()); }

// ---- Float --------------------------------------------------------------------------------

void TzkSqlFloatLiteral::Assign(const TzkSqlNode& source) { AssignText(AssignSource<TzkSqlFloatLiteral>(source)); }

void TzkSqlFloatLiteral::Convert() {
  if (converted_) return;
  const std::string text = GetText();
  double value = 0;
  // The decimal separator is passed explicitly, so regional settings do not change how SQL text is
  // read.
  if (!zkTryStrToFloat(text, value, '.')) throw EConvertError(zkFormat(SInvalidFloat, text));
  value_ = value;
  converted_ = true;
}

TzkFieldType TzkSqlFloatLiteral::GetType(TzkSqlContext*) {
  // Converting here makes a malformed number raise as soon as its type is asked for, not only when
  // its value is read.
  Convert();
  return zktDouble;
}

void TzkSqlFloatLiteral::GetValue(TzkSqlContext*, TzkVariant& value) {
  Convert();
  value = TzkVariant::FromDouble(value_);
}

void TzkSqlFloatLiteral::CheckAssignableTo(TzkFieldType type) {
  // Keeps the low seven bits of the type code, so a code with a higher bit set is judged like the
  // plain code.
  const int code = type & 0x7F;
  if ((code >= zktByte && code <= zktCurrency) || code == zktRecRev || code == zktBCD || code == zktFmtBCD) return;
  RaiseTypeMismatch("");
}

// ---- DATE, TIME, TIMESTAMP ---------------------------------------------------------------

void TzkSqlDateLiteral::Assign(const TzkSqlNode& source) { AssignText(AssignSource<TzkSqlDateLiteral>(source)); }
void TzkSqlTimeLiteral::Assign(const TzkSqlNode& source) { AssignText(AssignSource<TzkSqlTimeLiteral>(source)); }
void TzkSqlTimestampLiteral::Assign(const TzkSqlNode& source) {
  AssignText(AssignSource<TzkSqlTimestampLiteral>(source));
}

void TzkSqlDateTimeLiteral::Convert() {
  if (converted_) return;
  const std::string text = GetText();
  // FieldType tells which syntax applies. The text is checked before it is converted, so a bad
  // literal raises a statement error that carries its position.
  switch (FieldType()) {
    case zktDate:
      if (!zkIsDateLiteral(text)) RaiseStatementError("Syntax error in date literal" + GetPosText());
      value_ = zkDateLiteralToDate(text);
      break;
    case zktTime:
      if (!zkIsTimeLiteral(text)) RaiseStatementError("Syntax error in time literal" + GetPosText());
      value_ = zkTimeLiteralToTime(text);
      break;
    default:
      if (!zkIsTimeStampLiteral(text)) RaiseStatementError("Syntax error in time stamp literal" + GetPosText());
      value_ = zkTimeStampLiteralToDateTime(text);
      break;
  }
  converted_ = true;
}

TDateTime TzkSqlDateTimeLiteral::GetDateTime() {
  Convert();
  return value_;
}

void TzkSqlDateTimeLiteral::GetValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant::FromDate(GetDateTime()); }

void TzkSqlDateTimeLiteral::CheckAssignableTo(TzkFieldType type) {
  const TzkFieldType own = FieldType();
  // A date literal is accepted by Date and DateTime targets; the other kinds take the zktTime arm
  // and are accepted by Time and DateTime targets.
  const bool accepted = type == zktDateTime || type == (own == zktDate ? zktDate : zktTime);
  if (!accepted) RaiseTypeMismatch("");
  // The value is not needed yet; converting now brings out a syntax error during the check and
  // caches the value for later.
  Convert();
}

// ---- GUID ---------------------------------------------------------------------------------

std::string TzkSqlGuidLiteral::GetText() const {
  // A token's quotes are removed and letters become upper case, so GetValue and EmitSQL give the
  // same spelling whichever way the GUID was written.
  return AsciiUpper(Token() != nullptr ? GetTokenUnquotedAnsiText(Token()) : TzkSqlTextLiteral::GetText());
}

void TzkSqlGuidLiteral::Assign(const TzkSqlNode& source) { AssignText(AssignSource<TzkSqlGuidLiteral>(source)); }

void TzkSqlGuidLiteral::Convert() {
  if (converted_) return;
  const std::string text = GetText();
  TGUID guid;
  if (!zkTryStringToGuid(text, guid)) throw EConvertError(zkFormat(SInvalidGUID, text));
  value_ = guid;
  converted_ = true;
}

TGUID TzkSqlGuidLiteral::GetGuid() {
  Convert();
  return value_;
}

void TzkSqlGuidLiteral::EmitSQL(TzkWideString& text) const { text = u" GUID " + zkSqlQuotedText(Widen(GetText())); }

void TzkSqlGuidLiteral::GetValue(TzkSqlContext*, TzkVariant& value) {
  // Run for its check alone: the value returned is the GUID's text, not value_, but an invalid
  // GUID must raise before it gets out.
  Convert();
  value = TzkVariant::FromWideString(Widen(GetText()));
}

void TzkSqlGuidLiteral::CheckAssignableTo(TzkFieldType type) {
  if (type != zktGuid) RaiseTypeMismatch("");
  Convert();
}

// ---- INTERVAL -----------------------------------------------------------------------------

std::string_view zkSqlIntervalFieldName(int field) noexcept {
  static constexpr std::string_view kNames[] = {"Unspec", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};
  // The index is the field code itself, so the table order must follow those codes. A code outside
  // 0 to 6, such as the 7 that LoadFromPSM uses for a bad end field, gives an empty name.
  return field >= 0 && field < 7 ? kNames[field] : std::string_view();
}

void TzkSqlIntervalLiteral::SetFields(uint8_t start, uint8_t end) noexcept {
  start_ = start;
  end_ = end;
  // The same text splits into different parts under other fields, so the earlier conversion no
  // longer holds.
  converted_ = false;
}

void TzkSqlIntervalLiteral::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlIntervalLiteral>(source);
  AssignText(s);
  SetFields(s.start_, s.end_);
  // The sign needs no new conversion: the parts are stored without it, and it is applied when the
  // interval is added or subtracted.
  negative_ = s.negative_;
}

bool TzkSqlIntervalLiteral::Equals(const TzkSqlNode& other) const {
  // The base comparison goes first because it also proves the class, which the cast below relies
  // on. Intervals of equal length but different spelling, such as '12' MONTH and '1' YEAR, are not
  // equal.
  if (!TzkSqlTextLiteral::Equals(other)) return false;
  const auto& o = static_cast<const TzkSqlIntervalLiteral&>(other);
  return start_ == o.start_ && end_ == o.end_ && negative_ == o.negative_;
}

void TzkSqlIntervalLiteral::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The end field comes before the start field in the stream, and the two reads cannot be swapped.
  // A bad end code becomes 7 rather than 0, because 0 would mean that there is no end field.
  const int32_t end = reader.ReadInteger();
  const int32_t start = reader.ReadInteger();
  // Out-of-range codes are kept as the syntax error of the conversion.
  SetFields(static_cast<uint8_t>(start >= 0 && start <= 6 ? start : 0),
            static_cast<uint8_t>(end >= 0 && end <= 6 ? end : 7));
  SetText(reader.ReadString());
  negative_ = reader.ReadBoolean();
}

void TzkSqlIntervalLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(end_);
  writer.WriteInteger(start_);
  writer.WriteString(GetText());
  writer.WriteBoolean(negative_);
}

// The text still has its quotes, so none are added. A negative '1-6' from YEAR to MONTH becomes
// INTERVAL - '1-6' YEAR TO MONTH.
void TzkSqlIntervalLiteral::EmitSQL(TzkWideString& text) const {
  std::string sql = " INTERVAL ";
  if (negative_) sql += "- ";
  sql += GetText();
  sql += " ";
  sql += zkSqlIntervalFieldName(start_);
  if (end_ != ifUnspec) {
    sql += " TO ";
    sql += zkSqlIntervalFieldName(end_);
  }
  text = Widen(sql);
}

void TzkSqlIntervalLiteral::GetValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant::FromWideString(u""); }

void TzkSqlIntervalLiteral::CheckAssignableTo(TzkFieldType type) {
  if (type != zktDate && type != zktDateTime) RaiseTypeMismatch("");
  Convert();
}

// Splits the quoted text into the parts named by the start and end fields. Positions are 1-based
// and include the quotes, so the content runs from 2 to length - 1. In '3 04:05' for DAY TO MINUTE
// the space is at 3 and the colon at 6, which gives 3 days, 4 hours and 5 minutes.
void TzkSqlIntervalLiteral::Convert() {
  if (converted_) return;
  const std::string text = GetText();
  const int length = static_cast<int>(text.size());
  auto syntaxError = [this](std::string_view detail) {
    RaiseStatementError("Syntax error in interval literal" + std::string(detail));
  };
  if (length < 2) syntaxError("");
  // Looks only at the characters between the two delimiters.
  for (int i = 1; i < length - 1; ++i) {
    const char c = text[static_cast<size_t>(i)];
    if (c != ' ' && c != '-' && c != ':' && !(c >= '0' && c <= '9'))
      throw Exception(zkFormat("Invalid character in interval literal%s:%s", GetPosText(), c));
  }
  // The digits of characters a..b (1-based, inclusive), others skipped.
  auto n = [&](int a, int b) -> int32_t {
    int64_t v = 0;
    for (int i = std::max(a, 1); i <= std::min(b, length); ++i) {
      const char c = text[static_cast<size_t>(i - 1)];
      if (c < '0' || c > '9') continue;
      v = v * 10 + (c - '0');
      // Checked after each digit, so the 64-bit sum cannot overflow itself and the cast below
      // cannot cut the number. A range without digits gives 0.
      if (v > INT32_MAX) syntaxError("");
    }
    return static_cast<int32_t>(v);
  };
  // 1-based position of `c` at or after `from`, 0 when absent.
  auto find = [&](char c, int from) {
    const size_t p = text.find(c, static_cast<size_t>(from - 1));
    return p == std::string::npos ? 0 : static_cast<int>(p) + 1;
  };
  // Like find, but a missing separator is a syntax error that names the character expected.
  auto need = [&](char c, int from) {
    const int p = find(c, from);
    if (p == 0) syntaxError(c == '-' ? ": \"-\" expected" : (c == ' ' ? ": \" \" expected" : ": \":\" expected"));
    return p;
  };
  const int last = length - 1;
  // Parts outside the chosen fields must be zero, because Apply adds up days, hours, minutes and
  // seconds whichever of them were given.
  years_ = months_ = days_ = hours_ = minutes_ = seconds_ = 0;
  // Reads two or three numbers separated by colons; a null third means two. In '04:05:06' read
  // from position 2, the colons are at 4 and 7, so the numbers come from 2-3, 5-6 and 8-9.
  auto hms = [&](int from, int32_t* first, int32_t* second, int32_t* third) {
    const int p = need(':', from);
    *first = n(from, p - 1);
    if (third == nullptr) {
      *second = n(p + 1, last);
      return;
    }
    const int q = need(':', p + 1);
    *second = n(p + 1, q - 1);
    *third = n(q + 1, last);
  };
  // Joins both codes into one decimal number, so that a single switch covers the pairs: with the
  // numbering of zkSqlIntervalFieldName, YEAR TO MONTH is 12. An end code above 6 becomes 9, which
  // matches no case and ends in the syntax error.
  const int key = start_ * 10 + (end_ <= 6 ? end_ : 9);
  switch (key) {
    case ifYear * 10:
      years_ = n(2, last);
      break;
    case ifYear * 10 + ifMonth: {
      // For '1-6' the hyphen is at 3, so the years are read from position 2 and the months from
      // position 4.
      const int p = need('-', 1);
      years_ = n(2, p - 1);
      months_ = n(p + 1, last);
      break;
    }
    case ifMonth * 10:
      months_ = n(2, last);
      break;
    case ifDay * 10:
      days_ = n(2, last);
      break;
    case ifDay * 10 + ifHour: {
      const int p = need(' ', 1);
      days_ = n(2, p - 1);
      hours_ = n(p + 1, last);
      break;
    }
    case ifDay * 10 + ifMinute: {
      const int p = need(' ', 1);
      days_ = n(2, p - 1);
      hms(p + 1, &hours_, &minutes_, nullptr);
      break;
    }
    case ifDay * 10 + ifSecond: {
      const int p = need(' ', 1);
      days_ = n(2, p - 1);
      hms(p + 1, &hours_, &minutes_, &seconds_);
      break;
    }
    case ifHour * 10:
      hours_ = n(2, last);
      break;
    case ifHour * 10 + ifMinute:
      hms(2, &hours_, &minutes_, nullptr);
      break;
    case ifHour * 10 + ifSecond:
      hms(2, &hours_, &minutes_, &seconds_);
      break;
    case ifMinute * 10:
      minutes_ = n(2, last);
      break;
    case ifMinute * 10 + ifSecond:
      hms(2, &minutes_, &seconds_, nullptr);
      break;
    case ifSecond * 10:
      seconds_ = n(2, last);
      break;
    // Takes pairs that are not an interval, such as MONTH TO YEAR, and the codes LoadFromPSM
    // stores for values out of range.
    default:
      syntaxError("");
  }
  converted_ = true;
}

// Years and months move the date by calendar months, since they have no fixed length in days: 1
// year 6 months becomes 18 months. The sign comes from the callers.
TDateTime TzkSqlIntervalLiteral::Apply(TDateTime value, int sign) {
  Convert();
  switch (start_) {
    case ifYear:
      return zkIncMonth(value, sign * (years_ * 12 + months_));
    case ifMonth:
      return zkIncMonth(value, sign * months_);
    default: {
      // Whole days carry through the time of day, so days and time parts
      // move the value as one span.
      const int64_t hours = static_cast<int64_t>(days_) * 24 + hours_;
      // Days are turned into hours in 64 bits, so 2 days 3 hours is 51, and the total is checked
      // before it is narrowed. After this check, applying the sign cannot overflow either.
      if (hours > INT32_MAX) throw EConvertError(zkFormat(SInvalidDateTime, zkFloatRangeText(value)));
      return AddTimeParts(value, sign * static_cast<int32_t>(hours), sign * minutes_, sign * seconds_);
    }
  }
}

// A negative interval reverses the direction, so adding it moves back and, in the method below,
// subtracting it moves forward.
TDateTime TzkSqlIntervalLiteral::AddToDateTime(TDateTime value) { return Apply(value, negative_ ? -1 : 1); }

TDateTime TzkSqlIntervalLiteral::SubtractFromDateTime(TDateTime value) { return Apply(value, negative_ ? 1 : -1); }

// ---- Binary strings -----------------------------------------------------------------------

void TzkSqlBlobLiteral::AddPart(const TToken* token) {
  // The first token is remembered separately because GetPartsText empties the token list, while
  // error positions are still needed afterwards. Parts have to be added before the text is first
  // read: once joined, the stored text is returned as it is.
  if (partTokens_.empty() && partsText_.empty()) firstPartToken_ = token;
  partTokens_.push_back(token);
  converted_ = false;
}

void TzkSqlBlobLiteral::SetBracketToken(const TToken* token) noexcept {
  bracketToken_ = token;
  converted_ = false;
}

std::string TzkSqlBlobLiteral::GetPartsText() const {
  // Joins the parts on first use, so '01' 'AB' becomes '01AB', and then lets go of the tokens. The
  // method is const, so the joined text is a cache.
  if (partsText_.empty() && !partTokens_.empty()) {
    // The parts' digits as one quoted run.
    std::string run = "'";
    for (const TToken* token : partTokens_) run += GetTokenUnquotedAnsiText(token);
    run += "'";
    partsText_ = std::move(run);
    partTokens_.clear();
  }
  return partsText_;
}

std::string TzkSqlBlobLiteral::GetBracketText() const {
  return bracketToken_ != nullptr ? GetTokenAnsiText(bracketToken_) : bracketText_;
}

void TzkSqlBlobLiteral::SetPartsText(std::string_view text) {
  // An unchanged text keeps the converted bytes and the token position; a different one drops
  // both.
  if (GetPartsText() == text) return;
  partsText_ = text;
  partTokens_.clear();
  firstPartToken_ = nullptr;
  converted_ = false;
}

void TzkSqlBlobLiteral::SetBracketText(std::string_view text) {
  if (GetBracketText() == text) return;
  bracketText_ = text;
  bracketToken_ = nullptr;
  converted_ = false;
}

std::string TzkSqlBlobLiteral::GetPosText() const {
  if (bracketToken_ != nullptr) return GetTokenPosText(bracketToken_);
  return GetTokenPosText(firstPartToken_);
}

void TzkSqlBlobLiteral::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlBlobLiteral>(source);
  // The text is copied, not the tokens, so the copy does not depend on how long the source's
  // tokens live.
  SetPartsText(s.GetPartsText());
  SetBracketText(s.GetBracketText());
}

bool TzkSqlBlobLiteral::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &StaticClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlBlobLiteral&>(other);
  // Compares the text as written, ignoring ASCII case, so the quoted and the bracketed form of the
  // same bytes are not equal.
  return zkSameTextAscii(GetPartsText(), o.GetPartsText()) && zkSameTextAscii(GetBracketText(), o.GetBracketText());
}

// Turns the hex digits into bytes, taking the bracket form when there is one and the quoted parts
// otherwise. The helper for invalid characters throws, so the steps after each check can rely on
// it.
void TzkSqlBlobLiteral::Convert() const {
  if (converted_) return;
  const std::string bracket = GetBracketText();
  const bool useBracket = !bracket.empty();
  const std::string text = useBracket ? bracket : GetPartsText();
  const char open = useBracket ? '[' : '\'';
  const char close = useBracket ? ']' : '\'';
  auto invalid = [](char c) { throw Exception(zkFormat("Invalid character in BLOB literal:%s", c)); };
  if (text.size() < 2 || text.front() != open) invalid(text.empty() ? ' ' : text.front());
  if (text.back() != close) invalid(text.back());
  // The digits between the delimiters; quote pairs inside a run (older
  // streams of several parts) are skipped.
  std::string digits;
  digits.reserve(text.size());
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    // In '01''AB' the inner pair is skipped and the digits are 01AB. The test on i + 2 keeps the
    // closing quote from being taken as half of a pair.
    if (!useBracket && c == '\'' && i + 2 < text.size() && text[i + 1] == '\'') {
      ++i;
      continue;
    }
    digits += c;
  }
  std::vector<uint8_t> bytes(digits.size() / 2);
  for (size_t j = 0; j < bytes.size(); ++j) {
    const int hi = HexDigit(static_cast<unsigned char>(digits[2 * j]));
    const int lo = HexDigit(static_cast<unsigned char>(digits[2 * j + 1]));
    if (hi < 0) invalid(digits[2 * j]);
    if (lo < 0) invalid(digits[2 * j + 1]);
    // Two digits make a byte: 1F gives 1 * 16 + 15 = 31.
    bytes[j] = static_cast<uint8_t>(hi * 16 + lo);
  }
  // The bytes are built in a local vector and moved in at the end, so an invalid digit leaves
  // data_ as it was.
  data_ = std::move(bytes);
  converted_ = true;
}

const std::vector<uint8_t>& TzkSqlBlobLiteral::GetBytes() const {
  Convert();
  return data_;
}

// The size is in bytes, not in digits.
int32_t TzkSqlBlobLiteral::GetSize(TzkSqlContext*) { return static_cast<int32_t>(GetBytes().size()); }

void TzkSqlBlobLiteral::LoadFromPSM(TzkSqlPSMReader& reader) {
  SetPartsText(reader.ReadString());
  SetBracketText(reader.ReadString());
}

void TzkSqlBlobLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetPartsText());
  writer.WriteString(GetBracketText());
}

void TzkSqlBlobLiteral::EmitSQL(TzkWideString& text) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Fetched before text is cleared, so an invalid literal raises with the caller's text still
  // intact. The output is in bracket form with upper-case digits whichever form was read: '1f'
  // comes out as [1F].
  const std::vector<uint8_t>& bytes = GetBytes();
  text.clear();
  text.reserve(bytes.size() * 2 + 2);
  text += u'[';
  for (uint8_t b : bytes) {
    text += static_cast<char16_t>(kHex[b >> 4]);
    text += static_cast<char16_t>(kHex[b & 15]);
  }
  text += u']';
}

void TzkSqlBlobLiteral::GetValue(TzkSqlContext*, TzkVariant& value) { value = TzkVariant::FromByteArray(GetBytes(), 1); }

// ---- Character strings ---------------------------------------------------------------------

void TzkSqlCharacterLiteral::AddPart(const TToken* token) {
  if (firstToken_ == nullptr) firstToken_ = token;
  // A single part, the usual simple literal, stays in singleToken_. When a second part arrives,
  // the first moves into the list ahead of it, so the order is kept.
  if (singleToken_ == nullptr && partTokens_.empty()) {
    singleToken_ = token;
  } else {
    if (singleToken_ != nullptr) partTokens_.push_back(singleToken_);
    singleToken_ = nullptr;
    partTokens_.push_back(token);
  }
  // An empty source_ is the sign that the text must be fetched again, so clearing it makes the
  // next SourceText include the new part.
  source_.clear();
  converted_ = false;
}

TzkWideString TzkSqlCharacterLiteral::GetText() const { return SourceText(); }

const TzkWideString& TzkSqlCharacterLiteral::SourceText() const {
  // The text is taken from the tokens once and kept. An empty literal looks the same as one not
  // fetched yet, so it is read from its token on each call, with the same result.
  if (!source_.empty()) return source_;
  if (!partTokens_.empty()) {
    TzkWideString joined;
    for (const TToken* token : partTokens_) joined += GetTokenUnquotedText(token);
    source_ = std::move(joined);
    // After the join the parts live on in source_ alone, so parts are to be added before the text
    // is first read.
    partTokens_.clear();
    return source_;
  }
  if (singleToken_ != nullptr) source_ = GetTokenUnquotedText(singleToken_);
  return source_;
}

void TzkSqlCharacterLiteral::SetText(std::u16string_view text) {
  // The shortcut applies only to a literal without tokens. One that still has a token becomes
  // plain text even when the text is equal, and loses its position.
  if (singleToken_ == nullptr && partTokens_.empty() && text == source_) return;
  source_ = text;
  singleToken_ = nullptr;
  firstToken_ = nullptr;
  partTokens_.clear();
  converted_ = false;
}

void TzkSqlCharacterLiteral::StoreConverted(std::u16string_view source, std::u16string_view value) {
  // SetText has to come first, because it may clear converted_, which is set again below.
  SetText(source);
  value_ = value;
  converted_ = true;
}

std::string TzkSqlCharacterLiteral::GetPosText() const { return GetTokenPosText(firstToken_); }

// Converts without letting the error out, for callers that can also work with the source text.
// After a failure, GetConvertedText still raises the real error.
bool TzkSqlCharacterLiteral::TryConvert() const {
  if (converted_) return true;
  try {
    value_ = ConvertText(SourceText());
  } catch (const Exception&) {
    return false;
  }
  converted_ = true;
  return true;
}

const TzkWideString& TzkSqlCharacterLiteral::GetConvertedText() const {
  if (!converted_) {
    value_ = ConvertText(SourceText());
    converted_ = true;
  }
  return value_;
}

bool TzkSqlCharacterLiteral::HoldsNul() const {
  // Looks at the converted value, where an escape may have produced the character, and at the
  // source text only when the conversion fails.
  return (TryConvert() ? value_ : SourceText()).find(u'\0') != TzkWideString::npos;
}

// Counts the 16-bit units of the value, not of the source: 'it''s' has size 4.
int32_t TzkSqlCharacterLiteral::GetSize(TzkSqlContext*) { return static_cast<int32_t>(GetConvertedText().size()); }

void TzkSqlCharacterLiteral::GetValue(TzkSqlContext*, TzkVariant& value) {
  value = TzkVariant::FromWideString(GetConvertedText());
}

const TzkLocaleDescriptor* TzkSqlCharacterLiteral::GetLocale(TzkSqlContext* context) {
  return zkSqlContextLocale(context);
}

bool TzkSqlCharacterLiteral::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCharacterLiteral&>(other);
  // Values are compared when both sides convert, so different spellings of the same text are
  // equal, such as U&'\0041' and U&'A'. Otherwise only the text as written can be compared.
  if (TryConvert() && o.TryConvert()) return value_ == o.value_;
  return GetText() == o.GetText();
}

void TzkSqlCharacterLiteral::CheckCharacterTarget(TzkFieldType type, TzkFieldType own) const {
  if (type == own) return;
  switch (type) {
    case zktChar:
    case zktWideChar:
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktBlobWideMemo:
      return;  // the value is used as it is; it is never converted again
    default:
      RaiseTypeMismatch(GetPosText());
  }
}

// ---- String -------------------------------------------------------------------------------

TzkWideString TzkSqlStringLiteral::ConvertText(const TzkWideString& source) const {
  // A national string does not pass through the 8-bit code page, so characters missing from that
  // page are kept.
  if (national_) return CollapseQuotes(source);
  // The value is what the text's 8-bit form (the default code page) reads
  // back as: 7-bit text in a page that writes 7-bit characters as their own
  // bytes reads back unchanged, without the two conversions.
  char16_t any = 0;
  bool quoted = false;
  for (const char16_t c : source) {
    // OR-ing the units together leaves a bit above the low seven set if a single unit has one, so
    // one comparison after the loop answers for the whole text.
    any |= c;
    quoted = quoted || c == u'\'';
  }
  const bool sevenBit = any < 0x80;
  // (Without a doubled quote the collapsed text is the text itself.)
  if (sevenBit && zkCodePageKeepsAscii(CP_ACP)) return quoted ? CollapseQuotes(source) : source;
  return zkAnsiToWide(CollapseQuotes(zkWideToAnsi(source)));
}

// Stores the value as given next to a source that would be read back by CollapseQuotes. The value
// it's gets the source it''s, and no code page conversion takes place here.
void TzkSqlStringLiteral::SetConvertedText(std::u16string_view value) {
  TzkWideString source;
  source.reserve(value.size());
  for (char16_t c : value) {
    source += c;
    if (c == u'\'') source += u'\'';
  }
  StoreConverted(source, value);
}

void TzkSqlStringLiteral::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlStringLiteral>(source);
  SetText(s.GetText());
  national_ = s.national_;
  // SetText returns early when the text is equal, but a changed national_ flag alone can change
  // the value, so the cached value is dropped in either case.
  ForgetValue();
}

bool TzkSqlStringLiteral::Equals(const TzkSqlNode& other) const {
  // N'x' and 'x' are different literals even though their values match, because their types
  // differ.
  return TzkSqlCharacterLiteral::Equals(other) && static_cast<const TzkSqlStringLiteral&>(other).national_ == national_;
}

TzkFieldType TzkSqlStringLiteral::GetType(TzkSqlContext*) { return national_ ? zktWideString : zktNullString; }

void TzkSqlStringLiteral::LoadFromPSM(TzkSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  national_ = reader.ReadBoolean();
  // As in Assign, the flag may have changed while the text stayed the same.
  ForgetValue();
}

void TzkSqlStringLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteWideString(GetText());
  writer.WriteBoolean(national_);
}

void TzkSqlStringLiteral::EmitSQL(TzkWideString& text) const {
  // Written from the converted value and quoted again, so parts joined in the source come out as
  // one literal.
  text = (national_ ? u"N" : u"") + zkSqlQuotedText(GetConvertedText());
}

void TzkSqlStringLiteral::CheckAssignableTo(TzkFieldType type) {
  CheckCharacterTarget(type, national_ ? zktWideString : zktNullString);
}

// ---- Unicode ------------------------------------------------------------------------------

TzkWideString TzkSqlUnicodeLiteral::GetEscape() const {
  // A stored escape takes precedence over the token; an empty result means that no escape was
  // given.
  if (!escape_.empty()) return escape_;
  return escapeToken_ != nullptr ? GetTokenUnquotedText(escapeToken_) : TzkWideString();
}

void TzkSqlUnicodeLiteral::SetEscape(std::u16string_view escape) {
  if (GetEscape() == escape) return;
  escape_ = escape;
  escapeToken_ = nullptr;
  // The escape decides how the source is read, so the cached value is stale even though the source
  // has not changed.
  ForgetValue();
}

char16_t TzkSqlUnicodeLiteral::EscapeChar() const {
  const TzkWideString escape = GetEscape();
  // Without an explicit escape the backslash is used.
  if (escape.empty()) return u'\\';
  if (escape.size() != 1)
    throw EzkSqlException(std::string_view("A Unicode escape sequence must be a single character"));
  const char16_t c = escape[0];
  // Refuses characters that would make the text ambiguous: a hex digit could belong to the code
  // that follows, '+' introduces the six-digit form, and quotes delimit the literal. Control
  // characters and the space are refused too.
  if (c < 256 && (c < 32 || c == u' ' || c == u'"' || c == u'\'' || c == u'+' || HexDigit(c) >= 0))
    throw EzkSqlException(std::string_view("Invalid Unicode escape character specified"));
  return c;
}

// Copies the source and replaces three forms: the escape with four hex digits, the escape with '+'
// and six digits, and the doubled escape, which stands for the character itself. Other uses of the
// escape are syntax errors.
TzkWideString TzkSqlUnicodeLiteral::ConvertText(const TzkWideString& source) const {
  const char16_t esc = EscapeChar();
  auto syntaxError = [] { throw EzkSqlException(std::string_view("Syntax error in Unicode escape sequence")); };
  auto hex = [&](size_t from, size_t count) {
    // Checked before the loop, so a sequence cut off by the end of the text is an error and not a
    // read past it.
    if (from + count > source.size()) syntaxError();
    uint32_t v = 0;
    for (size_t i = from; i < from + count; ++i) {
      const int d = HexDigit(source[i]);
      if (d < 0) syntaxError();
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  TzkWideString out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size();) {
    if (source[i] != esc) {
      out += source[i++];
      continue;
    }
    if (i + 1 < source.size() && source[i + 1] == u'+') {
      const uint32_t v = hex(i + 2, 6);
      // Code 0 and codes beyond the end of the Unicode range are refused.
      if (v < 1 || v > 0x10FFFF) syntaxError();
      if (v <= 0xFFFF) {
        out += static_cast<char16_t>(v);
      } else {
        // Above 0xFFFF the code becomes a surrogate pair. 0xD7C0 is 0xD800 less 0x40, which takes
        // off the 0x10000 offset in the same step: 0x1F600 gives 0xD7C0 + 0x7D = 0xD83D, followed
        // by 0xDC00 | 0x200 = 0xDE00.
        out += static_cast<char16_t>(0xD7C0 + (v >> 10));
        out += static_cast<char16_t>(0xDC00 | (v & 0x3FF));
      }
      // The escape, the '+' and six digits.
      i += 8;
    } else if (i + 1 < source.size() && source[i + 1] == esc) {
      out += esc;
      i += 2;
    } else {
      const uint32_t v = hex(i + 1, 4);
      if (v < 1) syntaxError();
      out += static_cast<char16_t>(v);
      // The escape and four digits. The result is one 16-bit unit, so a character above 0xFFFF
      // takes the six-digit form or two escapes in a row.
      i += 5;
    }
  }
  return CollapseQuotes(out);
}

void TzkSqlUnicodeLiteral::SetConvertedText(std::u16string_view value) {
  // Raises on an invalid escape before anything in the literal changes.
  const char16_t esc = EscapeChar();
  TzkWideString source;
  source.reserve(value.size());
  for (char16_t c : value) {
    source += c;
    // Quotes and escape characters are doubled so that ConvertText reads the same value back: with
    // the default escape, a\b is stored as a\\b. EscapeChar refuses the quote as an escape, so the
    // two tests do not overlap.
    if (c == u'\'' || c == esc) source += c;
  }
  StoreConverted(source, value);
}

void TzkSqlUnicodeLiteral::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlUnicodeLiteral>(source);
  escape_ = s.GetEscape();
  escapeToken_ = nullptr;
  SetText(s.GetText());
  // SetText may find the same text and return early, but a different escape can give a different
  // value.
  ForgetValue();
}

bool TzkSqlUnicodeLiteral::Equals(const TzkSqlNode& other) const {
  if (!TzkSqlCharacterLiteral::Equals(other)) return false;
  const auto& o = static_cast<const TzkSqlUnicodeLiteral&>(other);
  // When both convert, the base class has already compared the values and the escape no longer
  // matters: U&'\0041' equals U&'!0041' UESCAPE '!'. If either does not, the source texts were
  // compared, and they mean the same only under the same escape.
  return (TryConvert() && o.TryConvert()) || GetEscape() == o.GetEscape();
}

void TzkSqlUnicodeLiteral::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The stream holds the text first and the escape second, as SaveToPSM writes them.
  TzkWideString text = reader.ReadWideString();
  escape_ = reader.ReadWideString();
  escapeToken_ = nullptr;
  SetText(text);
  ForgetValue();
}

void TzkSqlUnicodeLiteral::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteWideString(GetText());
  writer.WriteWideString(GetEscape());
}

void TzkSqlUnicodeLiteral::EmitSQL(TzkWideString& text) const {
  // A valid literal is written as a plain national string with its escapes resolved, so U&'\0041'
  // becomes N'A' and no UESCAPE clause is needed.
  if (TryConvert()) {
    text = u"N" + zkSqlQuotedText(GetConvertedText());
    return;
  }
  // Not convertible: the text as written, so the error shows again.
  text = u"U&'" + GetText() + u"'";
  const TzkWideString escape = GetEscape();
  if (!escape.empty()) text += u" UESCAPE " + zkSqlQuotedText(escape);
}

void TzkSqlUnicodeLiteral::CheckAssignableTo(TzkFieldType type) { CheckCharacterTarget(type, zktWideString); }
