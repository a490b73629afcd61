/*
 * Implements the SQL CAST node and the string comparison options that can hang on it. Evaluation
 * fetches the operand's value into work_, lets NULL through untouched and then picks a converter
 * by target type; each converter branches again on the kind of value that arrived and either
 * produces a variant or raises. Around that sit the node services: copying, comparing, streaming,
 * printing and questions passed on to the operand. Resolved code page, locale id, type flag and
 * locale descriptor are computed on first use and kept, so Assign must reset or recompute them.
 */
#include "zksqlCast.h"

#include <cmath>

#include "CocoaBaseW.h"
#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllNumConvert.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksdDateTimeParser.h"
#include "zksdFmtBcd.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"

namespace {

bool IsIntegerKind(TVarType t) {
  switch (t) {
    case varShortInt:
    case varSmallint:
    case varInteger:
    case varInt64:
    case varByte:
    case varWord:
    case varLongWord:
      return true;
    default:
      return false;
  }
}
bool IsRealKind(TVarType t) { return t == varSingle || t == varDouble || t == varCurrency; }
bool IsStringKind(TVarType t) { return t == varOleStr || t == varString; }

std::string TwoDigits(int v) { return zkFormat("%.2d", v); }

// A double as a 64-bit integer for the range checks: truncated, checked.
int64_t TruncToInt64(double v) { return zkTruncChecked(v); }

}  // namespace

// ---- TzkSqlCompareFlags ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCompareFlags::StaticClassInfo() noexcept {
  // Asking for the parent's info here builds it first, whatever the initialisation order of the
  // source files. There is one info object per class, which is why the Equals methods can compare
  // addresses.
  static const TClass info("TzkSqlCompareFlags", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCompareFlags>);
  return info;
}

std::unique_ptr<TzkSqlNode> TzkSqlCompareFlags::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCompareFlags>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlCompareFlags::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlCompareFlags>(source);
  IgnoreSymbols = f.IgnoreSymbols;
  IgnoreNonSpace = f.IgnoreNonSpace;
  IgnoreWidth = f.IgnoreWidth;
  IgnoreKanaType = f.IgnoreKanaType;
  UseStringSort = f.UseStringSort;
}

bool TzkSqlCompareFlags::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlCompareFlags&>(other);
  return f.IgnoreSymbols == IgnoreSymbols && f.IgnoreNonSpace == IgnoreNonSpace && f.IgnoreWidth == IgnoreWidth &&
         f.IgnoreKanaType == IgnoreKanaType && f.UseStringSort == UseStringSort;
}

void TzkSqlCompareFlags::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The five booleans are stored without names, so this order must stay the same as in SaveToPSM;
  // swapping two would load without an error into the wrong flags.
  IgnoreKanaType = reader.ReadBoolean();
  IgnoreNonSpace = reader.ReadBoolean();
  IgnoreSymbols = reader.ReadBoolean();
  IgnoreWidth = reader.ReadBoolean();
  UseStringSort = reader.ReadBoolean();
}

void TzkSqlCompareFlags::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteBoolean(IgnoreKanaType);
  writer.WriteBoolean(IgnoreNonSpace);
  writer.WriteBoolean(IgnoreSymbols);
  writer.WriteBoolean(IgnoreWidth);
  writer.WriteBoolean(UseStringSort);
}

void TzkSqlCompareFlags::EmitSQL(TzkWideString& text) const {
  // EmitSQL replaces the caller's text rather than appending to it; callers reuse one buffer for
  // several children on that basis.
  text.clear();
  if (IgnoreKanaType) text += u" IGNORE KANA TYPE";
  if (IgnoreNonSpace) text += u" IGNORE NON-SPACE";
  if (IgnoreSymbols) text += u" IGNORE SYMBOLS";
  if (IgnoreWidth) text += u" IGNORE WIDTH";
  if (UseStringSort) text += u" USE STRING SORT";
}

// ---- TzkSqlsfCast ---------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlsfCast::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlsfCast", &TzkSqlSimpleFunc::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlsfCast>);
  return info;
}

TzkSqlsfCast::TzkSqlsfCast(TzkSqlNode* parent) : TzkSqlSimpleFunc(parent) {}
TzkSqlsfCast::~TzkSqlsfCast() = default;

std::unique_ptr<TzkSqlNode> TzkSqlsfCast::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlsfCast>(parent);
  copy->Assign(*this);
  return copy;
}

int32_t TzkSqlsfCast::GetCodePage() {
  // Zero means not yet known. A name is looked up once and the result stored; after that even the
  // negative answer for an unknown name is not looked up again, because only zero triggers the
  // lookup.
  if (CodePage == 0 && !CodePageName.empty()) CodePage = zkCodePageFromName(CodePageName);
  return CodePage;
}

int32_t TzkSqlsfCast::GetLocaleId() {
  if (LocaleId == 0 && !LocaleName.empty()) LocaleId = static_cast<int32_t>(zkLocaleFromName(LocaleName));
  return LocaleId;
}

void TzkSqlsfCast::Assign(const TzkSqlNode& source) {
  const auto& c = AssignSource<TzkSqlsfCast>(source);
  Operand = CloneChildAs(c.Operand.get());
  CompareFlags = CloneChildAs(c.CompareFlags.get());
  TargetType = c.TargetType;
  Decimals = c.Decimals;
  Size = c.Size;
  CodePageName = c.CodePageName;
  LocaleName = c.LocaleName;
  // The getters may store a resolved id, so resolving through the source fills its cache as well;
  // the copy receives the numbers and needs no lookup of its own.
  auto& src = const_cast<TzkSqlsfCast&>(c);
  CodePage = src.GetCodePage();
  LocaleId = src.GetLocaleId();
  CastToken = c.CastToken;
  // Everything derived from the old operand or the old locale settings is dropped here; keeping
  // staticDecided_ would let GetValue return the previous constant.
  typeKnown_ = false;
  staticDecided_ = false;
  locale_.reset();
  localeBuilt_ = false;
}

bool TzkSqlsfCast::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  // const is cast away because the id getters store what they resolve. Names and ids must both
  // match, so a cast given a code page by name differs from one given the same page by number.
  auto& c = const_cast<TzkSqlsfCast&>(static_cast<const TzkSqlsfCast&>(other));
  auto& self = const_cast<TzkSqlsfCast&>(*this);
  return zkSqlNodesEqual(Operand.get(), c.Operand.get()) && TargetType == c.TargetType && Decimals == c.Decimals &&
         Size == c.Size && zkSameTextAscii(CodePageName, c.CodePageName) && zkSameTextAscii(LocaleName, c.LocaleName) &&
         self.GetCodePage() == c.GetCodePage() && self.GetLocaleId() == c.GetLocaleId() &&
         zkSqlNodesEqual(CompareFlags.get(), c.CompareFlags.get());
}

void TzkSqlsfCast::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t target = reader.ReadInteger();
  // Checked before the cast to the enum because the type travels on: GetType returns it, and CASE
  // uses such a type to index its compatibility tables.
  if (target < 0 || target >= zkFieldTypeCount) throw EReadError("Stream read error");
  TargetType = static_cast<TzkFieldType>(target);
  Decimals = reader.ReadInteger();
  Operand = zkSqlReadOptionalExpression(reader, this);
  Size = reader.ReadInteger();
}

void TzkSqlsfCast::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(TargetType);
  writer.WriteInteger(Decimals);
  writer.WriteOptionalNode(Operand.get());
  writer.WriteInteger(Size);
}

void TzkSqlsfCast::EmitSQL(TzkWideString& text) const {
  TzkWideString operand;
  if (Operand)
    Operand->EmitSQL(operand);
  else
    operand = u"NULL";
  text = u" CAST(" + operand + u" AS " + zkStringToWideString(zkSqlTypeName(TargetType, Decimals, Size)) + u" )";
}

void TzkSqlsfCast::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  callback(userData, this, data);
  if (Operand) Operand->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlsfCast::CheckStatic(TzkSqlContext* context) {
  DecideStatic(context, !Operand || Operand->IsStatic(context));
}

TzkFieldType TzkSqlsfCast::GetType(TzkSqlContext* context) {
  if (!typeKnown_) {
    // The operand's type does not affect the result. It is asked once because asking has effects:
    // a CASE operand, for example, resolves its branches and raises if their types do not match.
    if (Operand) Operand->GetType(context);
    typeKnown_ = true;
  }
  return TargetType;
}

bool TzkSqlsfCast::ReferencesTable(const std::string& tableName) {
  return Operand && Operand->ReferencesTable(tableName);
}
bool TzkSqlsfCast::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Operand && Operand->ReferencesColumn(tableName, columnName);
}
bool TzkSqlsfCast::IsCorrelated(TzkSqlContext* context) { return Operand && Operand->IsCorrelated(context); }
bool TzkSqlsfCast::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Operand && Operand->DependsOnTable(context, table);
}
void TzkSqlsfCast::Unprepare() {
  if (Operand) Operand->Unprepare();
  typeKnown_ = false;
}

void TzkSqlsfCast::CheckType(TzkSqlContext*, TzkFieldType expected) {
  CheckTypeClass(TargetType, expected, true, true);
}

const TzkLocaleDescriptor* TzkSqlsfCast::GetLocale(TzkSqlContext* context) {
  if (localeBuilt_) return locale_.get();
  // With no code page or locale of its own the cast passes on the operand's descriptor, which is
  // asked for anew on each call, since localeBuilt_ stays false.
  if (CodePage == 0 && LocaleId == 0 && CodePageName.empty() && LocaleName.empty())
    return Operand ? Operand->GetLocale(context) : nullptr;
  // The node owns this descriptor and returns a bare pointer to it, so the pointer is good only
  // until Assign resets locale_ or the node is destroyed.
  locale_ = std::make_unique<TzkLocaleDescriptor>(nullptr);
  if (GetLocaleId() != 0) locale_->SetLocale(GetLocaleId());
  // An unknown name resolves to -1; the test for a positive number keeps that from turning into
  // 65535 in the cast to 16 bits.
  if (GetCodePage() > 0) locale_->SetOverrideStorageCodePage(static_cast<uint16_t>(GetCodePage()));
  if (CompareFlags) {
    locale_->SetIgnoreKanaType(CompareFlags->IgnoreKanaType);
    locale_->SetIgnoreNonSpace(CompareFlags->IgnoreNonSpace);
    locale_->SetIgnoreSymbols(CompareFlags->IgnoreSymbols);
    locale_->SetIgnoreWidth(CompareFlags->IgnoreWidth);
    locale_->SetStringSort(CompareFlags->UseStringSort);
  }
  localeBuilt_ = true;
  return locale_.get();
}

void TzkSqlsfCast::RaiseInvalidCast(bool truncation) const {
  std::string message = std::string(SSqlInvalidCast) + GetTokenPosText(CastToken);
  if (truncation) message += SSqlCastTruncation;
  RaiseStatementError(message);
}

void TzkSqlsfCast::ToInteger(const TzkVariant& source, TzkVariant& value) const {
  const TVarType kind = source.VarType();
  int64_t v = 0;
  if (IsIntegerKind(kind))
    v = source.AsInt64();
  else if (IsRealKind(kind) || kind == varDate)
    v = TruncToInt64(source.AsDouble());
  else if (IsStringKind(kind))
    v = zkStrToInt64(source.AsAnsiString());
  else if (kind == varBoolean)
    v = source.AsBoolean() ? 1 : 0;
  else
    RaiseInvalidCast();
  // Must run before each narrowing cast, which would otherwise wrap silently: 256 as uint8_t is 0.
  auto check = [&](int64_t low, int64_t high, const char* message) {
    if (v < low || v > high) throw Exception(zkFormat(message, v));
  };
  switch (TargetType) {
    case zktByte:
      check(0, 255, SSqlCastByteRange);
      value = TzkVariant::FromByte(static_cast<uint8_t>(v));
      break;
    case zktWord16:
      check(0, 65535, SSqlCastWordRange);
      value = TzkVariant::FromWord(static_cast<uint16_t>(v));
      break;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      check(0, 4294967295LL, SSqlCastDWordRange);
      // Unsigned 32-bit values are carried as a double, which holds each integer up to 4294967295
      // exactly.
      value = TzkVariant::FromDouble(static_cast<double>(v));
      break;
    case zktInt8:
      check(-128, 127, SSqlCastShortIntRange);
      value = TzkVariant::FromShortInt(static_cast<int8_t>(v));
      break;
    case zktInt16:
      check(-32768, 32767, SSqlCastSmallIntRange);
      value = TzkVariant::FromSmallInt(static_cast<int16_t>(v));
      break;
    case zktInt32:
      check(INT32_MIN, INT32_MAX, SSqlCastIntegerRange);
      value = TzkVariant::FromInteger(static_cast<int32_t>(v));
      break;
    default:
      value = TzkVariant::FromInt64(v);
      break;
  }
}

void TzkSqlsfCast::ToNumber(const TzkVariant& source, TzkVariant& value) const {
  const TVarType kind = source.VarType();
  double d = 0;
  if (IsIntegerKind(kind) || IsRealKind(kind) || kind == varDate) {
    d = source.AsDouble();
  } else if (IsStringKind(kind)) {
    std::string text = source.AsAnsiString();
    std::string digits;
    // Commas are removed wherever they stand, not only between groups of three: "1,234.5" gives
    // 1234.5 and "1,2" gives 12. The error message quotes the text as it was received.
    for (char c : text)
      if (c != ',') digits += c;
    if (!zkTryStrToFloat(digits, d, '.')) throw EConvertError(zkFormat("'%s' is not a valid floating point value", text));
  } else if (kind == varBoolean) {
    d = source.AsBoolean() ? 1.0 : 0.0;
  } else {
    RaiseInvalidCast();
  }
  switch (TargetType) {
    case zktSingle:
      value = TzkVariant::FromDouble(static_cast<double>(zkDoubleToSingleChecked(d)));
      return;
    case zktCurrency:
    case zktBCD: {
      // Two steps with different rules: rounding to four decimals, then cutting to the target's
      // scale. With size 6 and decimals 2, 12.345 becomes raw 123450 and ends as 12.34.
      const int64_t raw = zkRoundChecked(d * 10000.0);
      // Size is the total number of digits, so at least one must remain before the decimal point:
      // (4,4) is refused, (5,4) is accepted.
      if (Size <= Decimals) throw Exception(SSqlDecimalPrecision);
      TBcd bcd;
      zkCurrencyToBcdChecked(Size, Decimals, zkBcdLossTruncation, bcd, Currency::FromRaw(raw));
      value = TzkVariant::FromCurrency(zkBcdToCurr(bcd));
      return;
    }
    default:
      value = TzkVariant::FromDouble(d);
      return;
  }
}

void TzkSqlsfCast::ToText(const TzkVariant& source, TzkSqlContext* context, TzkVariant& value) const {
  const TVarType kind = source.VarType();
  const size_t t = Size > 0 ? static_cast<size_t>(Size) : 0;
  std::string text;
  bool mayCut = false;
  const TzkFieldType sourceType = Operand ? static_cast<TzkFieldType>(Operand->GetType(context)) : zktBoolean;
  // Tested ahead of the value's kind, so a decimal operand that delivers a plain real is also
  // handled here. Such values keep their leading zero and do not set mayCut: 0.5 into a size of 2
  // raises, whereas a real 0.5 gives ".5".
  if (sourceType == zktBCD || sourceType == zktFmtBCD) {
    text = zkFloatToStrGeneral(kind == varFMTBcd ? zkBcdToDouble(source.AsBcd()) : source.AsDouble(), 15, '.');
  } else if (IsIntegerKind(kind)) {
    text = std::to_string(source.AsInt64());
  } else if (IsRealKind(kind)) {
    const double d = source.AsDouble();
    text = zkFloatToStrGeneral(d, 15, '.');
    // Strictly between -1 and 1 in fixed form: only the leading "0" goes
    // (".5", "-.5"), and the text may be cut to the size without error.
    if (d > -1 && d < 1 && d != 0 && text.find('E') == std::string::npos) {
      // Steps over a minus sign. For -0.25, zero is 1 and erasing there leaves "-.25"; a size of 3
      // then cuts it to "-.2".
      const size_t zero = text[0] == '-' ? 1 : 0;
      if (text.size() > zero + 1 && text[zero] == '0') text.erase(zero, 1);
      mayCut = true;
    }
  } else if (kind == varDate) {
    const double d = source.AsDouble();
    const double days = std::trunc(d);
    int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0, ms = 0;
    zkDecodeDate(d, y, mo, da);
    zkDecodeTime(d, h, mi, s, ms);
    const std::string date = zkFormat("%.4d", y) + "-" + TwoDigits(mo) + "-" + TwoDigits(da);
    const std::string time = TwoDigits(h) + ":" + TwoDigits(mi) + ":" + TwoDigits(s);
    // The form follows from the number: 0.5 has no day part and gives TIME'12:00:00', a whole
    // number other than 0 gives DATE, anything else TIMESTAMP. Milliseconds are decoded but not
    // written. The prefix and quotes count toward the size, so a date needs 16 characters.
    if (days == 0)
      text = "TIME'" + time + "'";
    else if (d == days)
      text = "DATE'" + date + "'";
    else
      text = "TIMESTAMP'" + date + " " + time + "'";
  } else if (IsStringKind(kind)) {
    std::u16string wide = source.AsWideString();
    // String sources are cut to the size without an error, unlike the other kinds. The length
    // counts UTF-16 units, not characters.
    if (t > 0 && wide.size() > t) wide.resize(t);
    text.clear();
    value = TzkVariant::FromWideString(std::move(wide));
    if (TargetType == zktNullString && Decimals > 0 && t > 0) {
      std::u16string padded = value.AsWideString();
      // The fixed-length case: "ab" for a size of 5 gains three blanks. The max keeps resize from
      // shortening the text.
      padded.resize(std::max(padded.size(), t), u' ');
      value = TzkVariant::FromWideString(std::move(padded));
    }
    return;
  } else if (kind == varBoolean) {
    text = source.AsBoolean() ? "TRUE" : "FALSE";
  } else {
    RaiseInvalidCast();
  }
  if (t > 0 && text.size() > t) {
    // Cutting a number or a date would change its meaning, so only small fractions, where the cut
    // loses trailing digits, get past this.
    if (!mayCut) RaiseInvalidCast(true);
    text.resize(t);
  }
  std::u16string wide = zkStringToWideString(text);
  if (TargetType == zktNullString && Decimals > 0 && wide.size() < t) wide.resize(t, u' ');
  value = TzkVariant::FromWideString(std::move(wide));
}

void TzkSqlsfCast::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (staticDecided_ && static_) {
    value = staticValue_;
    return;
  }
  // Set first so that a missing operand and a NULL operand both leave NULL in value, whatever the
  // target type.
  value = TzkVariant::Null();
  if (!Operand) return;
  GetType(context);
  Operand->GetValue(context, work_);
  if (work_.IsNull()) return;
  const TVarType kind = work_.VarType();
  switch (TargetType) {
    case zktBoolean:
      if (IsIntegerKind(kind) || IsRealKind(kind)) {
        value = TzkVariant::FromBoolean(work_.AsDouble() != 0);
      } else if (IsStringKind(kind)) {
        std::u16string upper;
        // Upper-casing makes the match ignore case; blanks are not trimmed, so " true" raises.
        LocaleUpperCase(upper, work_.AsWideString(), nullptr);
        if (upper == u"TRUE")
          value = TzkVariant::FromBoolean(true);
        else if (upper == u"FALSE")
          value = TzkVariant::FromBoolean(false);
        else
          RaiseInvalidCast();
      } else if (kind == varBoolean) {
        value = work_;
      } else {
        RaiseInvalidCast();
      }
      return;
    case zktChar:
    case zktWideChar:
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktBlobWideMemo:
      ToText(work_, context, value);
      return;
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
    case zktRecRev:
      ToInteger(work_, value);
      return;
    case zktSingle:
    case zktDouble:
    case zktExtended:
    case zktCurrency:
    case zktBCD:
      ToNumber(work_, value);
      return;
    case zktDate:
    case zktTime:
    case zktDateTime:
      ToDate(work_, value);
      return;
    case zktBlob:
    case zktBlobGraphic: {
      const int t = Operand->GetType(context);
      if (t != zktBlob && t != zktBlobGraphic) RaiseInvalidCast();
      value = work_;
      return;
    }
    case zktGuid:
      if (kind != varOleStr) RaiseInvalidCast();
      value = work_;
      return;
    default:
      RaiseInvalidCast();
  }
}

void TzkSqlsfCast::ToDate(const TzkVariant& source, TzkVariant& value) const {
  const TVarType kind = source.VarType();
  const std::string text = IsStringKind(kind) ? source.AsAnsiString() : std::string();
  switch (TargetType) {
    case zktDate:
      if (IsIntegerKind(kind)) {
        value = TzkVariant::FromDate(static_cast<double>(source.AsInt64()));
      } else if (kind == varDouble || kind == varDate) {
        // The truncation drops the time of day. Only varDouble and varDate are accepted among the
        // non-integer numbers, so Single and Currency values raise.
        value = TzkVariant::FromDate(std::trunc(source.AsDouble()));
      } else if (IsStringKind(kind)) {
        if (!zkIsDateLiteral(text)) RaiseStatementError(zkFormat(SSqlCastNotDate, text));
        value = TzkVariant::FromDouble(zkDateLiteralToDate(text));
      } else {
        RaiseInvalidCast();
      }
      return;
    case zktTime:
      if (kind == varDouble || kind == varDate) {
        const double d = source.AsDouble();
        // The fraction alone is the time; fabs is needed for day numbers below zero, where -1.25
        // must give 0.25, which is 06:00.
        value = TzkVariant::FromDate(std::fabs(d - std::trunc(d)));
      } else if (IsStringKind(kind)) {
        if (!zkIsTimeLiteral(text)) RaiseStatementError(zkFormat(SSqlCastNotTime, text));
        const double d = zkTimeLiteralToTime(text);
        value = TzkVariant::FromDouble(d - std::trunc(d));
      } else {
        RaiseInvalidCast();
      }
      return;
    default:  // DateTime
      if (IsIntegerKind(kind) || kind == varDouble) {
        value = TzkVariant::FromDate(source.AsDouble());
      } else if (kind == varDate) {
        double d = source.AsDouble();
        // A time without a date part is taken as today's.
        if (std::trunc(d) == 0) d += std::trunc(zkNow());
        value = TzkVariant::FromDate(d);
      } else if (IsStringKind(kind)) {
        if (!zkIsTimeStampLiteral(text)) RaiseStatementError(zkFormat(SSqlCastNotTimestamp, text));
        value = TzkVariant::FromDate(zkTimeStampLiteralToDateTime(text));
      } else {
        RaiseInvalidCast();
      }
      return;
  }
}
