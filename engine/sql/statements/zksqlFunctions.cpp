/*
 * Implements the built-in SQL functions and enters them in the process-wide resolver. The table
 * kBuiltins pairs each SQL name with a factory; registration walks it and hands one new object per
 * name to the internal resolver, and unregistration walks the same table, so both need the hub to
 * exist. A call arrives in Evaluate with the argument list, the calling reference and the
 * statement context, and leaves its value in result. Many functions first let a NULL argument
 * decide the result, then check types and ranges, then compute; those that give NULL a meaning of
 * its own skip that first step. The objects keep no data from one call to the next, because the
 * resolver hands the same registered object to every statement.
 */
#include "zksqlFunctions.h"

#include <cmath>
#include <memory>

#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zkllVariantOps.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdServerEngine.h"
#include "zksqlContext.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlExprNodes.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlStartupInternal.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"

// ---- Argument checks ---------------------------------------------------------------------

void zkCheckNumeric(TzkFieldType type, std::string_view name) {
  // The test is on the field type, not on the value, so a text that happens to hold digits is
  // refused instead of being converted.
  if (!IsNumericType(type)) {
    throw Exception(zkFormat("The %s function only accepts numeric argument values", std::string(name)));
  }
}

// The range tests are written so that NaN fails them.
void zkCheckIntegerArgument(std::string_view name, double value) {
  // Callers round first and check afterwards, so the bounds apply to the rounded number:
  // 2147483647.5 passes for FLOOR (2147483647) but fails for CEILING (2147483648).
  if (!(value >= -2147483648.0 && value <= 2147483647.0)) {
    throw Exception(
        zkFormat("The %s function only accepts argument values in the INTEGER range", std::string(name)));
  }
}

void zkCheckWordArgument(double value, std::string_view name) {
  // The range is that of one UTF-16 unit; after this check a cast to char16_t loses nothing.
  if (!(value >= 0 && value <= 65535)) {
    throw Exception(zkFormat("The %s function only accepts argument values in the WORD range", std::string(name)));
  }
}

void zkCheckNotZero(double value, std::string_view name) {
  // Passes values from 1 upwards, so negative numbers are refused along with 0.
  if (!(value >= 1)) {
    throw Exception(zkFormat("The %s function does not accept 0 as an argument.", std::string(name)));
  }
}

void zkCheckNotNegative(std::string_view name, double value) {
  if (!(value >= 0)) {
    throw Exception(
        zkFormat("The %s function only accepts argument values greater or equal to zero", std::string(name)));
  }
}

// ---- Helpers -----------------------------------------------------------------------------------

double zkRoundHalfAway(double x) { return x >= 0 ? std::trunc(x + 0.5) : -std::trunc(0.5 - x); }

// Each call makes a new GUID and returns it in text form.
std::string zkNewGuidString() { return zkGuidToString(zkNewGuid()); }

// The text form behind TOSTRING and TOSTRINGLEN. Unlike a plain conversion it has an answer for
// NULL and for bytes: NULL gives "<null>", and the bytes 0A FF give "[0AFF]". The type matters
// only for date variants; everything else converts by the value alone.
std::u16string zkValueToDisplayText(const TzkVariant& value, TzkFieldType type) {
  if (value.IsNull()) return u"<null>";
  if (value.IsByteArray()) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string text = u"[";
    for (const uint8_t b : value.Bytes()) {
      // High half first, then low half: 0x3C gives index 3 and index 12, hence "3C".
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    text += u']';
    return text;
  }
  if (value.VarType() == varDate) {
    const TDateTime stamp = value.AsDate();
    // Only the time separator follows the format settings; the dashes of the date and the point
    // before the milliseconds are fixed. With ':' a time reads 07:08:09.010.
    const char sep = zkDefaultFormatSettings().TimeSeparator;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    zkDecodeDateTime(stamp, year, month, day, hour, minute, second, msec);
    const std::string date = zkFormat("%.4d-%.2d-%.2d", year, month, day);
    const std::string time = zkFormat("%.2d%s%.2d%s%.2d.%.3d", hour, std::string(1, sep), minute,
                                      std::string(1, sep), second, msec);
    // A date variant does not tell whether it stands for a date, a time or both, so the field type
    // chooses the parts. With a field type other than these three the text is empty.
    switch (type) {
      case zktDate:
        return zkStringToWideString(date);
      case zktTime:
        return zkStringToWideString(time);
      case zktDateTime:
        return zkStringToWideString(date + " " + time);
      default:
        return u"";
    }
  }
  return value.AsWideString();
}

namespace {

// The integer a value converts to: floats by the run-time's rounding
// (checked), everything else by the variant conversion (which raises for
// NULL and for texts that are not numbers).
int64_t IntegerOf(const TzkVariant& value) {
  // Currency counts as a float for IsFloat but is left to the variant conversion, so only real
  // floating-point values take the checked rounding.
  if (value.IsFloat() && value.VarType() != varCurrency) return zkRoundChecked(value.AsDouble());
  return value.AsInt64();
}

TzkVariant Wide(std::u16string text) { return TzkVariant::FromWideString(std::move(text)); }

}  // namespace

// ---- TzkSqlBuiltinFunc ---------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlBuiltinFunc::StaticClassInfo() noexcept {
  // Built on first use. Asking the base for its info inside the initializer makes sure that the
  // base's entry exists before this one refers to it, whatever the start-up order of the source
  // files.
  static const TClass info("TzkSqlBuiltinFunc", &TzkSqlAbstractFunc::StaticClassInfo());
  return info;
}

// The argument count given here is what AnyNull later walks, so it must match the number of
// arguments Evaluate reads. The result description is fixed at construction, since the object is
// shared by all calls.
TzkSqlBuiltinFunc::TzkSqlBuiltinFunc(int32_t argumentCount, TzkFieldType resultType, uint8_t resultSource,
                                     int32_t size, int32_t decimals)
    : TzkSqlAbstractFunc(nullptr), argumentCount_(argumentCount) {
  SetResultDescription(resultType, resultSource, size, decimals);
}

// The index is ignored and every parameter is reported as zktNullString; the functions that care
// about a type check the actual argument in Evaluate.
TzkFieldType TzkSqlBuiltinFunc::ParamType(int32_t index) const {
  (void)index;
  return zktNullString;
}

// The node operations from here to Simplify all raise: a built-in is reached through Evaluate and
// is not copied, stored or executed like a statement node. The ones with a return type have no
// return statement, so RaiseNotImplemented must never come back to its caller.
void TzkSqlBuiltinFunc::Assign(const TzkSqlNode&) { RaiseNotImplemented(""); }
std::unique_ptr<TzkSqlNode> TzkSqlBuiltinFunc::Clone(TzkSqlNode*) const { RaiseNotImplemented(""); }
bool TzkSqlBuiltinFunc::Equals(const TzkSqlNode&) const { RaiseNotImplemented(""); }
void TzkSqlBuiltinFunc::LoadFromPSM(TzkSqlPSMReader&) { RaiseNotImplemented(""); }
void TzkSqlBuiltinFunc::SaveToPSM(TzkSqlPSMWriter&) const { RaiseNotImplemented(""); }
void TzkSqlBuiltinFunc::EmitSQL(TzkWideString&) const { RaiseNotImplemented(""); }
void TzkSqlBuiltinFunc::EnumerateNodes(TzkSqlNodeCallback, void*, void*, bool) { RaiseNotImplemented(""); }
void TzkSqlBuiltinFunc::Prepare(bool, TzkSqlContext*) { RaiseNotImplemented(""); }
TzkErrorCode TzkSqlBuiltinFunc::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  RaiseNotImplemented("");
}
bool TzkSqlBuiltinFunc::Simplify() { RaiseNotImplemented(""); }

// Fetches one argument without its locale. The value starts as Null and Empty is turned into Null,
// so callers have a single missing state to handle. Functions that need the locale call
// zkGetValueAndLocale themselves.
TzkVariant TzkSqlBuiltinFunc::Arg(TzkTypedVariantList* arguments, int32_t index) {
  TzkVariant value = TzkVariant::Null();
  TzkLocaleDescriptor* locale = nullptr;
  (void)zkGetValueAndLocale(arguments, index, locale, value);
  if (value.IsEmpty()) value = TzkVariant::Null();
  return value;
}

// A missing list or entry is reported as zktNullString, so the caller needs no null test of its
// own.
TzkFieldType TzkSqlBuiltinFunc::ArgType(TzkTypedVariantList* arguments, int32_t index) {
  TVariantListEntry* entry = arguments ? arguments->GetItem(index) : nullptr;
  return entry ? entry->FieldType : zktNullString;
}

// Writes result only when it returns true, and the caller must then return at once. Missing
// entries count as NULL. Because callers run this before their type checks, MOD(NULL, 'x') is NULL
// and not a type error. With an argument count of 0 it returns false.
bool TzkSqlBuiltinFunc::AnyNull(TzkTypedVariantList* arguments, TzkVariant& result) const {
  for (int32_t i = 0; i < argumentCount_; ++i) {
    TVariantListEntry* entry = arguments ? arguments->GetItem(i) : nullptr;
    if (!entry || entry->Value.IsNullOrEmpty()) {
      result = TzkVariant::Null();
      return true;
    }
  }
  return false;
}

// Checks the type before converting, so that a wrong argument is reported under the function's
// name. NULL must have been ruled out with AnyNull before.
double TzkSqlBuiltinFunc::Numeric(TzkTypedVariantList* arguments, int32_t index, std::string_view name) const {
  zkCheckNumeric(ArgType(arguments, index), name);
  return Arg(arguments, index).AsDouble();
}

// The caller may itself be the root node, otherwise its owner root is used. A failed cast or a
// missing root gives nullptr, since dynamic_cast of a null pointer is null again; callers must
// test the result.
TzkSqlDatabaseProxy* TzkSqlBuiltinFunc::CallerDatabase(TzkSqlFieldRef& caller) {
  auto* root = dynamic_cast<TzkSqlRootNode*>(caller.IsRootNode() ? static_cast<TzkSqlNode*>(&caller)
                                                                  : caller.OwnerRoot());
  return root ? dynamic_cast<TzkSqlDatabaseProxy*>(root->GetDatabase()) : nullptr;
}

// ---- Bases by result description ---------------------------------------------------------------------

namespace {

// The class name is turned into text by the preprocessor, so the name in the class info is the C++
// class name and not the SQL name.
#define ZK_SF_CLASS_INFO(Class, Base)                                  \
  const TzkSqlNode::TClass& Class::StaticClassInfo() noexcept {        \
    static const TClass info(#Class, &Base::StaticClassInfo());        \
    return info;                                                       \
  }

// A base: argument count and result description.
#define ZK_SF_BASE(Class, Base, Args, Type, Source, Size, Decimals)              \
  class Class : public Base {                                                     \
   public:                                                                        \
    ZK_CLASS_INFO(TClass)                                                         \
    Class() : Base(Args, Type, Source, Size, Decimals) {}                          \
                                                                                  \
   protected:                                                                     \
    using Base::Base;                                                             \
  };                                                                              \
  ZK_SF_CLASS_INFO(Class, Base)

// The columns are argument count, result type, result source, size and decimals. Each base
// inherits its parent's constructors, which lets a row refine another one: TsfOneFloat passes 1,
// zktDouble, 0, 0, 5 through TsfNoneFloat, so its own count of 1 reaches TzkSqlBuiltinFunc and not
// the 0 of the TsfNoneFloat row.
ZK_SF_BASE(TsfOneAsFirst, TzkSqlBuiltinFunc, 1, zktNullString, 1, 0, 0)
ZK_SF_BASE(TsfTwoAsSecond, TzkSqlBuiltinFunc, 2, zktNullString, 2, 0, 0)
ZK_SF_BASE(TsfNoneBoolean, TzkSqlBuiltinFunc, 0, zktBoolean, 0, 0, 0)
ZK_SF_BASE(TsfOneBoolean, TsfNoneBoolean, 1, zktBoolean, 0, 0, 0)
ZK_SF_BASE(TsfTwoBoolean, TsfNoneBoolean, 2, zktBoolean, 0, 0, 0)
ZK_SF_BASE(TsfNoneGuid, TzkSqlBuiltinFunc, 0, zktGuid, 0, 0, 0)
ZK_SF_BASE(TsfNoneFloat, TzkSqlBuiltinFunc, 0, zktDouble, 0, 0, 5)
ZK_SF_BASE(TsfOneFloat, TsfNoneFloat, 1, zktDouble, 0, 0, 5)
ZK_SF_BASE(TsfTwoFloat, TsfNoneFloat, 2, zktDouble, 0, 0, 5)
ZK_SF_BASE(TsfNoneWord32, TzkSqlBuiltinFunc, 0, zktWord32, 0, 0, 0)
ZK_SF_BASE(TsfNoneInt32, TzkSqlBuiltinFunc, 0, zktInt32, 0, 0, 0)
ZK_SF_BASE(TsfOneInt32, TsfNoneInt32, 1, zktInt32, 0, 0, 0)
ZK_SF_BASE(TsfNoneInt64, TzkSqlBuiltinFunc, 0, zktInt64, 0, 0, 0)
ZK_SF_BASE(TsfNoneString, TzkSqlBuiltinFunc, 0, zktNullString, 0, 256, 0)
ZK_SF_BASE(TsfOneString, TsfNoneString, 1, zktNullString, 0, 8192, 0)
ZK_SF_BASE(TsfTwoString, TsfNoneString, 2, zktNullString, 0, 8192, 0)
ZK_SF_BASE(TsfNoneChar, TzkSqlBuiltinFunc, 0, zktChar, 0, 1, 0)
ZK_SF_BASE(TsfOneChar, TsfNoneChar, 1, zktChar, 0, 1, 0)
ZK_SF_BASE(TsfNoneWChar, TzkSqlBuiltinFunc, 0, zktWideChar, 0, 2, 0)
ZK_SF_BASE(TsfOneWChar, TsfNoneWChar, 1, zktWideChar, 0, 2, 0)
ZK_SF_BASE(TsfNoneDate, TzkSqlBuiltinFunc, 0, zktDate, 0, 1, 0)
ZK_SF_BASE(TsfNoneTime, TzkSqlBuiltinFunc, 0, zktTime, 0, 1, 0)
ZK_SF_BASE(TsfNoneDateTime, TzkSqlBuiltinFunc, 0, zktDateTime, 0, 1, 0)

// A function class: its base and its computation.
#define ZK_SF(Class, Base)                                                                  \
  class Class : public Base {                                                               \
   public:                                                                                  \
    ZK_CLASS_INFO(TClass)                                                                   \
    void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef& caller, TzkSqlContext* context, \
                  TzkVariant& result) override;                                             \
  };                                                                                        \
  ZK_SF_CLASS_INFO(Class, Base)                                                             \
  void Class::Evaluate([[maybe_unused]] TzkTypedVariantList* arguments, [[maybe_unused]] TzkSqlFieldRef& caller, \
                       [[maybe_unused]] TzkSqlContext* context, TzkVariant& result)

// One-argument float functions.
#define ZK_SF_FLOAT1(Class, Name, Expr)                             \
  ZK_SF(Class, TsfOneFloat) {                                       \
    if (AnyNull(arguments, result)) return;                         \
    const double x = Numeric(arguments, 0, Name);                   \
    result = TzkVariant::FromDouble(zkCheckFloatResult(Expr));      \
  }

ZK_SF(TsfABS, TsfOneAsFirst) {
  if (AnyNull(arguments, result)) return;
  zkCheckNumeric(ArgType(arguments, 0), "ABS");
  const TzkVariant value = Arg(arguments, 0);
  // Integers stay out of floating point, because a double is exact only up to 2^53:
  // -9007199254740993 would otherwise come back as 9007199254740992.
  if (value.IsInteger()) {
    const int64_t v = value.AsInt64();
    // The magnitude of the lowest Int64 is no Int64: it stays a float.
    result = v == INT64_MIN ? TzkVariant::FromDouble(9223372036854775808.0) : TzkVariant::FromInt64(v < 0 ? -v : v);
    return;
  }
  result = TzkVariant::FromDouble(std::fabs(value.AsDouble()));
}

// The expression is pasted into Evaluate, where x is the checked argument. The quoted name is used
// only in error texts and may differ from the registered one: TsfARCTAN reports "ARCTAN" but is
// called as ATAN.
ZK_SF_FLOAT1(TsfARCTAN, "ARCTAN", std::atan(x))
ZK_SF_FLOAT1(TsfCOS, "COS", std::cos(x))
ZK_SF_FLOAT1(TsfSIN, "SIN", std::sin(x))
ZK_SF_FLOAT1(TsfEXP, "EXP", std::exp(x))

ZK_SF(TsfLOG, TsfOneFloat) {
  if (AnyNull(arguments, result)) return;
  const double x = Numeric(arguments, 0, "LN");
  // std::log(0) would return minus infinity without raising, so zero is reported here as a
  // division by zero.
  if (x == 0) throw EZeroDivide("Floating point division by zero");
  result = TzkVariant::FromDouble(zkCheckFloatResult(std::log(x)));
}

ZK_SF(TsfSQRT, TsfOneFloat) {
  if (AnyNull(arguments, result)) return;
  const double x = Numeric(arguments, 0, "SQRT");
  // Must come before the root: std::sqrt of a negative number gives NaN and raises no exception.
  zkCheckNotNegative("SQRT", x);
  result = TzkVariant::FromDouble(std::sqrt(x));
}

ZK_SF(TsfARCTAN2, TsfTwoFloat) {
  if (AnyNull(arguments, result)) return;
  // The first argument is y and the second is x, as in std::atan2: ATAN2(1, 0) is about 1.5708,
  // while ATAN2(0, 1) is 0.
  const double y = Numeric(arguments, 0, "ARCTAN2");
  const double x = Numeric(arguments, 1, "ARCTAN2");
  result = TzkVariant::FromDouble(zkCheckFloatResult(std::atan2(y, x)));
}

ZK_SF(TsfPOWER, TsfTwoFloat) {
  if (AnyNull(arguments, result)) return;
  const double x = Numeric(arguments, 0, "POWER");
  const double y = Numeric(arguments, 1, "POWER");
  // Zero to a negative power would be infinite. POWER(0, 0) passes this test, and std::pow gives 1
  // for it.
  if (x == 0 && y < 0) throw EZeroDivide("Floating point division by zero");
  result = TzkVariant::FromDouble(zkCheckFloatResult(std::pow(x, y)));
}

ZK_SF(TsfCEILING, TsfOneAsFirst) {
  if (AnyNull(arguments, result)) return;
  const double x = std::ceil(Numeric(arguments, 0, "CEILING"));
  // Checked after rounding up, so that the cast to int32_t below cannot overflow.
  zkCheckIntegerArgument("CEILING", x);
  result = TzkVariant::FromInteger(static_cast<int32_t>(zkTruncChecked(x)));
}

ZK_SF(TsfFLOOR, TsfOneAsFirst) {
  if (AnyNull(arguments, result)) return;
  const double x = std::floor(Numeric(arguments, 0, "FLOOR"));
  zkCheckIntegerArgument("FLOOR", x);
  // Stays a double, while CEILING returns an integer variant; the range check is the same for
  // both.
  result = TzkVariant::FromDouble(x);
}

ZK_SF(TsfROUND, TsfOneAsFirst) {
  if (AnyNull(arguments, result)) return;
  // Halves move away from zero and the result remains a float: 2.5 gives trunc(3.0) = 3, and -2.5
  // gives -trunc(3.0) = -3.
  result = TzkVariant::FromDouble(zkCheckFloatResult(zkRoundHalfAway(Numeric(arguments, 0, "ROUND"))));
}

ZK_SF(TsfBROUND, TsfOneAsFirst) {
  if (AnyNull(arguments, result)) return;
  // Uses the run-time's checked rounding and returns an Int64, where ROUND uses its own rule and
  // returns a float.
  result = TzkVariant::FromInt64(zkRoundChecked(Numeric(arguments, 0, "BROUND")));
}

ZK_SF(TsfMOD, TsfTwoAsSecond) {
  if (AnyNull(arguments, result)) return;
  // Both types are checked before either value is converted, so a wrong second argument is
  // reported even when the first one is fine.
  zkCheckNumeric(ArgType(arguments, 0), "MOD");
  zkCheckNumeric(ArgType(arguments, 1), "MOD");
  TzkVariant a = Arg(arguments, 0);
  // A float above the Int32 maximum, such as 3000000000.0, is turned into an Int64 before the
  // division; currency keeps its type. The comparison is negated so that NaN also goes to
  // zkRoundChecked.
  if (a.IsFloat() && a.VarType() != varCurrency && !(a.AsDouble() <= 2147483647.0)) {
    a = TzkVariant::FromInt64(zkRoundChecked(a.AsDouble()));
  }
  result = zkVarMod(a, Arg(arguments, 1));
}

ZK_SF(TsfCHR, TsfOneChar) {
  if (AnyNull(arguments, result)) return;
  const int64_t code = IntegerOf(Arg(arguments, 0));
  zkCheckNotZero(static_cast<double>(code), "CHR");
  // Only the low byte is used: 321 & 0xFF is 65, which gives "A". The byte is then read as 8-bit
  // text and widened.
  result = Wide(zkStringToWideString(std::string(1, static_cast<char>(code & 0xFF))));
}

ZK_SF(TsfNCHR, TsfOneWChar) {
  if (AnyNull(arguments, result)) return;
  const int64_t code = IntegerOf(Arg(arguments, 0));
  zkCheckWordArgument(static_cast<double>(code), "NCHR");
  // The code becomes exactly one UTF-16 unit, so characters beyond 65535, which need two units,
  // cannot be made by one call.
  result = Wide(std::u16string(1, static_cast<char16_t>(code)));
}

ZK_SF(TsfODD, TsfOneBoolean) {
  if (AnyNull(arguments, result)) return;
  // Testing the lowest bit also works for negative numbers: -3 & 1 is 1, whereas -3 % 2 would be
  // -1.
  result = TzkVariant::FromBoolean((IntegerOf(Arg(arguments, 0)) & 1) != 0);
}

ZK_SF(TsfORD, TsfOneInt32) {
  if (AnyNull(arguments, result)) return;
  const TzkVariant value = Arg(arguments, 0);
  static constexpr const char* kLength = "Error in argument to ORD standard function. A string with length 1 expected";
  std::string text;
  if (value.VarType() == varOleStr) {
    // A wide text is measured twice: here it must be one UTF-16 unit, and below its 8-bit form
    // must be one byte, so a character that converts to several bytes is refused.
    if (value.WideValue().size() != 1) throw Exception(kLength);
    text = zkWideStringToString(value.WideValue());
  } else if (value.VarType() == varString) {
    text = value.AnsiValue();
  } else {
    throw Exception("Error in argument to ORD standard function. String type expected");
  }
  if (text.size() != 1) throw Exception(kLength);
  // The cast to uint8_t keeps codes above 127 positive: the byte 0xE9 gives 233 and not -23 where
  // char is signed.
  result = TzkVariant::FromInteger(static_cast<uint8_t>(text[0]));
}

ZK_SF(TsfCURRENTDATE, TsfNoneDate) {
  // The whole part of a TDateTime is the day, so cutting the fraction leaves the date. With a
  // context the time comes from the statement; only without one is the clock read here.
  result = TzkVariant::FromDate(std::trunc(context ? context->StatementTime() : zkNow()));
}

ZK_SF(TsfCURRENTTIME, TsfNoneTime) {
  const TDateTime stamp = context ? context->StatementTime() : zkNow();
  // The fraction is the time of day even for stamps before day zero, hence the absolute value:
  // -1.25 minus -1 is -0.25, which gives 0.25, or 06:00.
  result = TzkVariant::FromDate(std::fabs(stamp - std::trunc(stamp)));
}

ZK_SF(TsfCURRENTDATETIME, TsfNoneDateTime) {
  result = TzkVariant::FromDate(context ? context->StatementTime() : zkNow());
}

ZK_SF(TsfCURRENTUSER, TsfNoneString) {
  // Without a database the result is an empty text, not NULL.
  std::string name;
  if (TzkSqlDatabaseProxy* database = CallerDatabase(caller)) database->GetCurrentUser(name);
  result = Wide(zkStringToWideString(name));
}

// These three read the row mode from the context; without a context they answer false rather than
// raising.
ZK_SF(TsfDELETING, TsfNoneBoolean) { result = TzkVariant::FromBoolean(context && context->RowMode == zkRowModeDelete); }
ZK_SF(TsfINSERTING, TsfNoneBoolean) { result = TzkVariant::FromBoolean(context && context->RowMode == zkRowModeInsert); }
ZK_SF(TsfUPDATING, TsfNoneBoolean) { result = TzkVariant::FromBoolean(context && context->RowMode == zkRowModeUpdate); }

ZK_SF(TsfEQUIVALENT, TsfTwoBoolean) {
  // Reads the arguments directly instead of through AnyNull, because NULL is compared here like a
  // value and both locales are needed for the comparison.
  TzkVariant a = TzkVariant::Null(), b = TzkVariant::Null();
  TzkLocaleDescriptor* localeA = nullptr;
  TzkLocaleDescriptor* localeB = nullptr;
  (void)zkGetValueAndLocale(arguments, 0, localeA, a);
  (void)zkGetValueAndLocale(arguments, 1, localeB, b);
  const bool nullA = a.IsNullOrEmpty(), nullB = b.IsNullOrEmpty();
  if (nullA || nullB) {
    // Two NULLs are equivalent and one NULL is not, so the result is true or false in every case
    // and never NULL.
    result = TzkVariant::FromBoolean(nullA && nullB);
    return;
  }
  result = TzkVariant::FromBoolean(CompareValues(roEqual, a, b, localeA, localeB));
}

ZK_SF(TsfEXCEPTIONMESSAGE, TsfNoneString) {
  // An empty message is taken as being outside a CATCH, so an error whose text is empty raises
  // here too.
  if (!context || context->ErrorMessage().empty()) {
    throw Exception("The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  }
  result = Wide(zkStringToWideString(context->ErrorMessage()));
}

ZK_SF(TsfIDENTITY, TsfNoneWord32) {
  // Set before the lookup, so that a call without a database answers NULL.
  result = TzkVariant::Null();
  if (TzkSqlDatabaseProxy* database = CallerDatabase(caller)) database->GetLastIdentity(result);
  // Brings the value to the declared result type, zktWord32; NULL is left alone because it cannot
  // be converted.
  if (!result.IsNullOrEmpty()) result = TzkVariant::FromLongWord(static_cast<uint32_t>(result.AsInt64()));
}

// The value is the GUID's text in a string variant, while the declared result type is zktGuid.
ZK_SF(TsfNEWGUID, TsfNoneGuid) { result = TzkVariant::FromString(zkNewGuidString()); }

ZK_SF(TsfPI, TsfNoneFloat) { result = TzkVariant::FromDouble(3.1415926535897932385); }

ZK_SF(TsfRAND, TsfNoneFloat) { result = TzkVariant::FromDouble(zkThreadRandom()); }

ZK_SF(TsfROWSAFFECTED, TsfNoneInt64) { result = TzkVariant::FromInteger(context ? context->RowsAffected : 0); }
ZK_SF(TsfROWSREAD, TsfNoneInt64) { result = TzkVariant::FromInteger(context ? context->RowsRead : 0); }

// Case mapping: with a locale by the locale's mapping; without one only
// A-Z (a-z) change, on the UTF-16 text, so characters outside the 8-bit
// code page survive.
void MapCase(TzkTypedVariantList* arguments, TzkVariant& result, bool upper) {
  // Does not use Arg, because that would drop the locale which chooses the mapping below.
  TzkVariant value = TzkVariant::Null();
  TzkLocaleDescriptor* locale = nullptr;
  (void)zkGetValueAndLocale(arguments, 0, locale, value);
  if (value.IsNullOrEmpty()) {
    result = TzkVariant::Null();
    return;
  }
  std::u16string text = value.VarType() == varOleStr ? value.WideValue() : value.AsWideString();
  if (locale) {
    TzkWideString mapped;
    if (upper) {
      TzkWideStringUpperCaseTransformer(locale->GetLocale()).Transform(text, mapped);
    } else {
      TzkWideStringLowerCaseTransformer(locale->GetLocale()).Transform(text, mapped);
    }
    result = Wide(std::move(mapped));
    return;
  }
  for (char16_t& c : text) {
    // The two cases lie 32 apart in ASCII: 'a' is 97 and becomes 65, 'A'.
    if (upper && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (!upper && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  result = Wide(std::move(text));
}

// Written out instead of using ZK_SF because it overrides more than Evaluate; the same holds for
// the three classes that follow.
class TsfLOWER final : public TsfOneAsFirst {
 public:
  ZK_CLASS_INFO(TClass)
  bool IsTransparent() const override { return true; }
  void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef&, TzkSqlContext*, TzkVariant& result) override {
    MapCase(arguments, result, false);
  }
};
ZK_SF_CLASS_INFO(TsfLOWER, TsfOneAsFirst)

class TsfUPPER final : public TsfOneAsFirst {
 public:
  ZK_CLASS_INFO(TClass)
  bool IsTransparent() const override { return true; }
  void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef&, TzkSqlContext*, TzkVariant& result) override {
    MapCase(arguments, result, true);
  }
};
ZK_SF_CLASS_INFO(TsfUPPER, TsfOneAsFirst)

class TsfOPTION final : public TsfOneString {
 public:
  ZK_CLASS_INFO(TClass)
  bool IsTransparent() const override { return true; }
  // A NULL name fails in its conversion to text.
  void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef& caller, TzkSqlContext*, TzkVariant& result) override {
    TzkVariant name = TzkVariant::Null();
    TzkLocaleDescriptor* locale = nullptr;
    (void)zkGetValueAndLocale(arguments, 0, locale, name);
    const std::string option = name.AsAnsiString();
    std::string value;
    if (TzkSqlDatabaseProxy* database = CallerDatabase(caller)) {
      if (TzkAbstractSession* session = database->ServerSession()) {
        // A failed lookup may leave something in the text, so it is cleared. An unknown option, a
        // missing session and a missing database therefore all give an empty text.
        if (session->GetProperty(option, value) != 0) value.clear();
      }
    }
    result = Wide(zkStringToWideString(value));
  }
};
ZK_SF_CLASS_INFO(TsfOPTION, TsfOneString)

class TsfTOSTRING final : public TsfOneString {
 public:
  ZK_CLASS_INFO(TClass)
  // The size of this call: a constant argument's display text length, else
  // by the argument's type. Answered to the reference; nothing is kept.
  int32_t BindArguments(TzkSqlFieldRef& reference, TzkSqlContext* context) override {
    // Without an argument there is nothing to measure, so the declared size is the answer.
    if (reference.GetArgumentCount() < 1) return ResultSize();
    TzkSqlNode* argument = reference.GetArgument(0);
    // A bare NULL is a value like any other here (shown as "<null>").
    TzkSqlNullLiteralScope allowNull(context);
    // Must stay below the scope object above, which has to be alive while the type is asked for
    // and while the value is computed.
    const TzkFieldType type = argument->GetType(context);
    // A constant is evaluated now and its display text measured, which gives the exact size: 'abc'
    // needs 3, and a constant that is NULL needs 6 for "<null>". This comes before the tests by
    // type, which can only give an upper estimate.
    if (auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(argument); expression && expression->IsStatic(context)) {
      TzkVariant value;
      expression->GetValue(context, value);
      return static_cast<int32_t>(zkValueToDisplayText(value, type).size());
    }
    if (IsStringType(type)) return argument->GetSize(context);
    if (IsNumericType(type)) return 40;
    // The longest date and time text made by zkValueToDisplayText has 23 characters (10 for the
    // date, a space, 12 for the time), so 30 is enough.
    if (IsDateTimeType(type)) return 30;
    return ResultSize();
  }
  void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef&, TzkSqlContext*, TzkVariant& result) override {
    // NULL is deliberately not filtered out first: it must reach the conversion to come out as
    // "<null>".
    result = Wide(zkValueToDisplayText(Arg(arguments, 0), ArgType(arguments, 0)));
  }
};
ZK_SF_CLASS_INFO(TsfTOSTRING, TsfOneString)

// A NULL length fails in its conversion to an integer.
ZK_SF(TsfTOSTRINGLEN, TsfTwoString) {
  const std::u16string text = zkValueToDisplayText(Arg(arguments, 0), ArgType(arguments, 0));
  const int64_t n = IntegerOf(Arg(arguments, 1));
  // Lengths below 1 are handled apart, because a negative number cast to size_t would become huge
  // and return the whole text. A length beyond the end is cut by substr. TOSTRINGLEN(NULL, 3)
  // gives "<nu".
  result = Wide(n < 1 ? std::u16string() : text.substr(0, static_cast<size_t>(std::min<int64_t>(n, INT32_MAX))));
}

// ---- The name table --------------------------------------------------------------------------------

template <class T>
std::unique_ptr<TzkSqlAbstractFunc> Make() {
  // One instantiation per class gives all factories the same signature, so the table can hold
  // plain function pointers.
  return std::make_unique<T>();
}

// A row stores how to make the object and not the object itself, because the resolver entry takes
// ownership and each registration needs a new one.
struct TBuiltin {
  const char* Name;
  std::unique_ptr<TzkSqlAbstractFunc> (*Factory)();
};

// ROWSAFFECTED and ROWSREAD depend on the previous statement.
template <class T>
class TNonDeterministic final : public T {
 public:
  // Changes only this answer; the computation and the class info remain those of the wrapped
  // class.
  bool IsDeterministic() const override { return false; }
};

// Several names may share a class, such as ATAN2 and ATN2. Each row still makes its own object,
// because a resolver entry owns its function object and gives it the entry's name. A new function
// needs a row here to be found by name; the order matters only for zkBuiltinFunctionName.
const TBuiltin kBuiltins[] = {
    {"ABS", &Make<TsfABS>},
    {"ATAN", &Make<TsfARCTAN>},
    {"ATAN2", &Make<TsfARCTAN2>},
    {"ATN2", &Make<TsfARCTAN2>},
    {"CEILING", &Make<TsfCEILING>},
    {"CHR", &Make<TsfCHR>},
    {"CURRENT_DATE", &Make<TsfCURRENTDATE>},
    {"CURRENT_TIME", &Make<TsfCURRENTTIME>},
    {"LOCALTIME", &Make<TsfCURRENTTIME>},
    {"CURRENT_TIMESTAMP", &Make<TsfCURRENTDATETIME>},
    {"LOCALTIMESTAMP", &Make<TsfCURRENTDATETIME>},
    {"CURRENT_USER", &Make<TsfCURRENTUSER>},
    {"COS", &Make<TsfCOS>},
    {"DELETING", &Make<TsfDELETING>},
    {"EQUIVALENT", &Make<TsfEQUIVALENT>},
    {"ERROR_MESSAGE", &Make<TsfEXCEPTIONMESSAGE>},
    {"EXP", &Make<TsfEXP>},
    {"FLOOR", &Make<TsfFLOOR>},
    {"IDENTITY", &Make<TsfIDENTITY>},
    {"LASTAUTOINC", &Make<TsfIDENTITY>},
    {"INSERTING", &Make<TsfINSERTING>},
    {"LN", &Make<TsfLOG>},
    {"LOWER", &Make<TsfLOWER>},
    {"MOD", &Make<TsfMOD>},
    {"NCHR", &Make<TsfNCHR>},
    {"NEWGUID", &Make<TsfNEWGUID>},
    {"ODD", &Make<TsfODD>},
    {"ORD", &Make<TsfORD>},
    {"PI", &Make<TsfPI>},
    {"POWER", &Make<TsfPOWER>},
    {"RAND", &Make<TsfRAND>},
    {"BROUND", &Make<TsfBROUND>},
    {"ROUND", &Make<TsfROUND>},
    {"ROWSAFFECTED", &Make<TNonDeterministic<TsfROWSAFFECTED>>},
    {"ROWSREAD", &Make<TNonDeterministic<TsfROWSREAD>>},
    {"SESSION_USER", &Make<TsfCURRENTUSER>},
    {"SIN", &Make<TsfSIN>},
    {"SQRT", &Make<TsfSQRT>},
    {"TOSTRING", &Make<TsfTOSTRING>},
    {"TOSTRINGLEN", &Make<TsfTOSTRINGLEN>},
    {"UPPER", &Make<TsfUPPER>},
    {"UPDATING", &Make<TsfUPDATING>},
    {"USER", &Make<TsfCURRENTUSER>},
    {"OPTION", &Make<TsfOPTION>},
};

}  // namespace

int32_t zkBuiltinFunctionCount() noexcept { return static_cast<int32_t>(std::size(kBuiltins)); }

// The index is not checked and must lie between 0 and zkBuiltinFunctionCount() - 1; the order is
// that of the table.
std::string_view zkBuiltinFunctionName(int32_t index) { return kBuiltins[static_cast<size_t>(index)].Name; }

// Does nothing while the process-wide hub does not exist, so the hub must be created first. Each
// new object passes to the callback, which owns it from then on.
void zkRegisterBuiltinFunctions(TzkSqlDatabaseProxy* database) {
  TzkServerWideResolverHub* hub = zkGetServerWideResolverHub();
  if (!hub) return;
  const auto registerFunction = hub->Internal().GetRegisterCallback();
  for (const TBuiltin& builtin : kBuiltins) registerFunction(database, builtin.Name, builtin.Factory());
}

// Must run before the hub is freed; afterwards it silently does nothing. An exception from one
// name ends the loop, and the names after it stay registered.
void zkUnregisterBuiltinFunctions(TzkSqlDatabaseProxy* database) {
  TzkServerWideResolverHub* hub = zkGetServerWideResolverHub();
  if (!hub) return;
  const auto unregisterFunction = hub->Internal().GetUnregisterCallback();
  for (const TBuiltin& builtin : kBuiltins) unregisterFunction(database, builtin.Name);
}

// No database is involved at start-up: the built-ins belong to the process and are the same for
// every database.
void zksqlRegisterBuiltinFunctions() { zkRegisterBuiltinFunctions(nullptr); }

void zksqlUnregisterBuiltinFunctions() noexcept {
  // Nothing may escape from here: an exception leaving a noexcept function would terminate the
  // process during shutdown.
  try {
    zkUnregisterBuiltinFunctions(nullptr);
  } catch (...) {
    // A name already gone (a tool unregistered it) leaves the rest to the
    // internal resolver, which frees its entries with itself.
  }
}
