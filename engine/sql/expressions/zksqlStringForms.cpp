/*
 * Evaluates POSITION, SUBSTRING, TRIM, EXTRACT, CHAR_LENGTH and OCTET_LENGTH, and clones,
 * compares, streams and prints their nodes. The shared operand base answers tree questions by
 * asking the operands that each form lists. A GetValue first tries the cached static value, then
 * calls GetType, which checks the operand types once through ResolveType, and only then reads the
 * operands. Operand values are read into members of the node, so evaluating a form changes it.
 * LoadFromPSM must read the fields in the order SaveToPSM writes them.
 */
#include "zksqlStringForms.h"

#include <cmath>

#include "zkllDateUtils.h"
#include "zkllSysUtils.h"
#include "zksqlLike.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"

namespace {

// Indexed directly by Kind when the SQL is printed, so the order must follow the tkBoth to
// tkTrailing values.
constexpr const char16_t* kTrimKinds[] = {u"BOTH", u"LEADING", u"TRAILING"};
// Indexed directly by Field, with the unspecified value first; a new field needs its name at the
// matching position.
constexpr const char16_t* kFields[] = {u"Unspec", u"YEAR", u"MONTH", u"DAY", u"HOUR", u"MINUTE", u"SECOND"};

// A value's text: a byte array's bytes read as 8-bit characters, widened.
std::u16string TextOf(const TzkVariant& v) {
  if (v.IsByteArray()) {
    const std::vector<uint8_t> bytes = v.Bytes();
    return zkStringToWideString(std::string(bytes.begin(), bytes.end()));
  }
  return v.AsWideString();
}

bool IsWideType(int type) { return type == zktWideChar || type == zktWideString; }

// The EmitSQL methods here assign to their argument instead of appending to it, so each operand is
// printed into a text of its own and then joined. A missing operand prints as nothing.
TzkWideString TextOfNode(const TzkSqlNode* node) {
  TzkWideString text;
  if (node) node->EmitSQL(text);
  return text;
}

// Both limits are inclusive. Refusing other numbers at load time keeps a streamed Kind or Field
// within the name tables that EmitSQL indexes without a check.
int32_t ReadSetting(TzkSqlPSMReader& reader, int32_t low, int32_t high) {
  const int32_t v = reader.ReadInteger();
  if (v < low || v > high) throw EReadError("Stream read error");
  return v;
}

}  // namespace

// Defines what each concrete form needs: its class info with a factory, from which a node of that
// class can be created, a Clone and the destructor. Clone makes an empty form under the new parent
// and lets Assign copy the operands, so a member that Assign forgets is missing from every clone.
#define ZK_SQL_STRING_FORM(Name)                                                                  \
  const TzkSqlNode::TClass& Name::StaticClassInfo() noexcept {                                   \
    static const TClass info(#Name, &TzkSqlOperandForm::StaticClassInfo(), &zkSqlNodeFactory<Name>); \
    return info;                                                                                 \
  }                                                                                              \
  std::unique_ptr<TzkSqlNode> Name::Clone(TzkSqlNode* parent) const {                            \
    auto copy = std::make_unique<Name>(parent);                                                  \
    copy->Assign(*this);                                                                         \
    return copy;                                                                                 \
  }                                                                                              \
  Name::~Name() = default;

const TzkSqlNode::TClass& TzkSqlOperandForm::StaticClassInfo() noexcept {
  // No factory is given, because this base is only a parent for the concrete forms.
  static const TClass info("TzkSqlOperandForm", &TzkSqlSimpleFunc::StaticClassInfo(), nullptr);
  return info;
}
ZK_SQL_STRING_FORM(TzkSqlsfPosition)
ZK_SQL_STRING_FORM(TzkSqlsfSubString)
ZK_SQL_STRING_FORM(TzkSqlsfTrim)
ZK_SQL_STRING_FORM(TzkSqlsfExtract)
ZK_SQL_STRING_FORM(TzkSqlsfCharLen)
ZK_SQL_STRING_FORM(TzkSqlsfOctetLen)

// ---- TzkSqlOperandForm ----------------------------------------------------------------------------------

void TzkSqlOperandForm::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // The form reports itself before its operands, so a callback sees a parent ahead of its
  // children.
  callback(userData, this, data);
  for (TzkSqlSimpleExpression* e : AllOperands()) e->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlOperandForm::CheckStatic(TzkSqlContext* context) {
  bool isStatic = true;
  // IsStatic stands on the left of && so that every operand is asked, even after one has answered
  // no. Swapping the two sides would leave the later operands unasked.
  for (TzkSqlSimpleExpression* e : AllOperands()) isStatic = e->IsStatic(context) && isStatic;
  DecideStatic(context, isStatic);
}

bool TzkSqlOperandForm::ReferencesTable(const std::string& tableName) {
  for (TzkSqlSimpleExpression* e : AskedOperands())
    if (e->ReferencesTable(tableName)) return true;
  return false;
}
bool TzkSqlOperandForm::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (TzkSqlSimpleExpression* e : AskedOperands())
    if (e->ReferencesColumn(tableName, columnName)) return true;
  return false;
}
bool TzkSqlOperandForm::IsCorrelated(TzkSqlContext* context) {
  for (TzkSqlSimpleExpression* e : AskedOperands())
    if (e->IsCorrelated(context)) return true;
  return false;
}
// Stops at the first operand that reports a change, leaving the later ones untouched in this call.
// A caller that wants everything simplified has to repeat the call until it returns false.
bool TzkSqlOperandForm::Simplify() {
  for (TzkSqlSimpleExpression* e : AllOperands())
    if (e->Simplify()) return true;
  return false;
}
bool TzkSqlOperandForm::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  for (TzkSqlSimpleExpression* e : AllOperands())
    if (e->DependsOnTable(context, table)) return true;
  return false;
}
bool TzkSqlOperandForm::IsSimpleValue(bool allowColumns) {
  for (TzkSqlSimpleExpression* e : AskedOperands())
    if (!e->IsSimpleValue(allowColumns)) return false;
  return true;
}
void TzkSqlOperandForm::Unprepare() {
  for (TzkSqlSimpleExpression* e : AllOperands()) e->Unprepare();
  // The next GetType resolves the type again and so repeats the operand checks.
  typeKnown_ = false;
}
// The flag is set only after ResolveType returns. When a type check raises, nothing is remembered
// and the next call checks again.
TzkFieldType TzkSqlOperandForm::GetType(TzkSqlContext* context) {
  if (!typeKnown_) {
    resultType_ = ResolveType(context);
    typeKnown_ = true;
  }
  return resultType_;
}
// Leaves `value` untouched when it returns false. Both flags are needed: during the static
// computation the form is already decided but static_ is still false, which sends GetValue on to
// the real evaluation.
bool TzkSqlOperandForm::Cached(TzkVariant& value) const {
  if (!(staticDecided_ && static_)) return false;
  value = staticValue_;
  return true;
}
bool TzkSqlOperandForm::OperandsEqual(const TzkSqlOperandForm& other) const {
  const auto a = AllOperands();
  const auto b = other.AllOperands();
  // Optional operands are left out of the list when absent, so SUBSTRING with a length (three
  // operands) differs from one without (two) before any pair is compared.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!zkSqlNodesEqual(a[i], b[i])) return false;
  return true;
}

// ---- POSITION ----------------------------------------------------------------------------------------------

std::vector<TzkSqlSimpleExpression*> TzkSqlsfPosition::AllOperands() const {
  // The searched-for text is always listed and must exist; only the text searched in may be
  // missing.
  std::vector<TzkSqlSimpleExpression*> v{SubString.get()};
  if (String) v.push_back(String.get());
  return v;
}
void TzkSqlsfPosition::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlsfPosition>(source);
  SubString = CloneChildAs(f.SubString.get());
  String = CloneChildAs(f.String.get());
  Unit = f.Unit;
  // The remembered type and static value belong to the operands just replaced, so the copy has to
  // work out its own. The other Assign methods here reset the same two flags for this reason.
  typeKnown_ = staticDecided_ = false;
}
bool TzkSqlsfPosition::Equals(const TzkSqlNode& other) const {
  // Only the very same class passes, not a derived one, which is what justifies the static_cast
  // below.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlsfPosition&>(other);
  return f.Unit == Unit && OperandsEqual(f);
}
void TzkSqlsfPosition::LoadFromPSM(TzkSqlPSMReader& reader) {
  SubString = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  String = zkSqlReadOptionalExpression(reader, this);
  Unit = ReadSetting(reader, luCharacters, luOctets);
}
void TzkSqlsfPosition::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*SubString);
  writer.WriteOptionalNode(String.get());
  writer.WriteInteger(Unit);
}
void TzkSqlsfPosition::EmitSQL(TzkWideString& text) const {
  text = u" POSITION(" + TextOfNode(SubString.get()) + u" IN " + TextOfNode(String.get()) + u")";
}
TzkFieldType TzkSqlsfPosition::ResolveType(TzkSqlContext* context) {
  // Both operands must be acceptable as strings; the result is an integer whatever kind of string
  // they are.
  for (TzkSqlSimpleExpression* e : AllOperands()) e->CheckType(context, zktShortString);
  return zktInt32;
}
void TzkSqlsfPosition::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (Cached(value)) return;
  // Called for its effect, not its result: the first evaluation checks the operand types here
  // before any operand is read.
  GetType(context);
  SubString->GetValue(context, a_);
  // b_ keeps its value between calls, so it is cleared first. A missing String then takes the same
  // path as a NULL one instead of reusing the previous row's text.
  b_ = TzkVariant::Null();
  if (String) String->GetValue(context, b_);
  // A NULL operand gives 0 here, whereas the other forms in this unit return NULL.
  if (a_.IsNull() || b_.IsNull()) {
    value = TzkVariant::FromInteger(0);
    return;
  }
  int32_t result = WidePosStr(TextOf(a_), TextOf(b_));
  // String cannot be null at this point, because a missing one left b_ NULL and returned above. A
  // match at position 3 is reported as 6, which SUBSTRING in octets halves back to 3; the two
  // conversions have to change together. No match stays 0.
  if (Unit == luOctets && String->GetType(context) == zktWideString) result *= 2;
  value = TzkVariant::FromInteger(result);
}

// ---- SUBSTRING -----------------------------------------------------------------------------------------------

std::vector<TzkSqlSimpleExpression*> TzkSqlsfSubString::AllOperands() const {
  // String and Start are required and listed without a test; Length is listed only when the FOR
  // part was given.
  std::vector<TzkSqlSimpleExpression*> v{String.get(), Start.get()};
  if (Length) v.push_back(Length.get());
  return v;
}
std::vector<TzkSqlSimpleExpression*> TzkSqlsfSubString::AskedOperands() const { return {String.get(), Start.get()}; }
void TzkSqlsfSubString::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlsfSubString>(source);
  String = CloneChildAs(f.String.get());
  Start = CloneChildAs(f.Start.get());
  Length = CloneChildAs(f.Length.get());
  Unit = f.Unit;
  typeKnown_ = staticDecided_ = false;
}
bool TzkSqlsfSubString::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlsfSubString&>(other);
  return f.Unit == Unit && OperandsEqual(f);
}
void TzkSqlsfSubString::LoadFromPSM(TzkSqlPSMReader& reader) {
  String = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Start = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Length = zkSqlReadOptionalExpression(reader, this);
  Unit = ReadSetting(reader, luCharacters, luOctets);
}
void TzkSqlsfSubString::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*String);
  writer.WriteNode(*Start);
  writer.WriteOptionalNode(Length.get());
  writer.WriteInteger(Unit);
}
void TzkSqlsfSubString::EmitSQL(TzkWideString& text) const {
  text = u" SUBSTRING(" + TextOfNode(String.get()) + u" FROM " + TextOfNode(Start.get());
  if (Length) text += u" FOR " + TextOfNode(Length.get());
  text += u")";
}
TzkFieldType TzkSqlsfSubString::ResolveType(TzkSqlContext* context) {
  String->CheckType(context, zktShortString);
  Start->CheckType(context, zktInt32);
  if (Length) Length->CheckType(context, zktInt32);
  // The result keeps the type of the source string, while the start and the length only have to
  // pass as integers.
  return static_cast<TzkFieldType>(String->GetType(context));
}
void TzkSqlsfSubString::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (Cached(value)) return;
  GetType(context);
  // Set to NULL in advance, so that each early return below, for a NULL string, start or length,
  // yields NULL.
  value = TzkVariant::Null();
  String->GetValue(context, s_);
  if (s_.IsNull()) return;
  const std::u16string text = TextOf(s_);
  Start->GetValue(context, n_);
  if (n_.IsNull()) return;
  // The start is taken out of n_ now because the length is read into the same variant.
  int64_t start = n_.AsInteger();
  // Without a length the largest 32-bit integer stands for the rest of the text; it is cut to the
  // text's size below.
  int64_t length = 2147483647;
  if (Length) {
    Length->GetValue(context, n_);
    if (n_.IsNull()) return;
    length = n_.AsInteger();
  }
  // For a wide string both numbers are turned from octets into characters by integer division:
  // start 6 and length 4 become 3 and 2. This has to come before the start is raised to 1, since
  // an octet start of 1 is halved to 0.
  if (Unit == luOctets && String->GetType(context) == zktWideString) {
    start /= 2;
    length /= 2;
  }
  // A start below 1 begins at the first character and keeps the length.
  if (start < 1) start = 1;
  const int64_t size = static_cast<int64_t>(text.size());
  // A negative length or a start past the end gives an empty text, not NULL. An empty source also
  // ends here, since its size 0 is below the smallest start, 1. Past this test start - 1 is a
  // valid index, which substr needs in order not to throw.
  if (length < 0 || start > size) {
    value = TzkVariant::FromWideString(u"");
    return;
  }
  // `end` is the 1-based position of the last character taken. For 'ABCDEF' from 2 for 3 it is
  // min(6, 4) = 4, so three characters are copied from index 1: 'BCD'. A length of 0 puts `end`
  // one before the start and copies nothing.
  const int64_t end = std::min<int64_t>(size, start - 1 + length);  // 64 bits: no overflow
  value = TzkVariant::FromWideString(text.substr(static_cast<size_t>(start - 1), static_cast<size_t>(end - start + 1)));
}

// ---- TRIM ------------------------------------------------------------------------------------------------------

std::vector<TzkSqlSimpleExpression*> TzkSqlsfTrim::AllOperands() const {
  std::vector<TzkSqlSimpleExpression*> v;
  // Either operand may be absent: TRIM(LEADING x) has only First, and TRIM(LEADING FROM x) has
  // only String.
  if (First) v.push_back(First.get());
  if (String) v.push_back(String.get());
  return v;
}
void TzkSqlsfTrim::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlsfTrim>(source);
  First = CloneChildAs(f.First.get());
  String = CloneChildAs(f.String.get());
  Kind = f.Kind;
  typeKnown_ = staticDecided_ = false;
}
bool TzkSqlsfTrim::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlsfTrim&>(other);
  // Compared by role, text with text and trim character with trim character, instead of by the
  // position the operands were written in.
  return f.Kind == Kind && zkSqlNodesEqual(Text(), f.Text()) && zkSqlNodesEqual(Character(), f.Character());
}
void TzkSqlsfTrim::LoadFromPSM(TzkSqlPSMReader& reader) {
  First = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  String = zkSqlReadOptionalExpression(reader, this);
  Kind = ReadSetting(reader, tkBoth, tkTrailing);
}
void TzkSqlsfTrim::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // LEADING FROM x is written as LEADING x: the same result.
  writer.WriteNode(First ? *First : *String);
  // When only String is set it has already been written as the first node, so the second is
  // written as absent. LoadFromPSM requires a first node and would fail on an absent one.
  writer.WriteOptionalNode(First ? String.get() : nullptr);
  writer.WriteInteger(Kind);
}
void TzkSqlsfTrim::EmitSQL(TzkWideString& text) const {
  text = u" TRIM(";
  text += kTrimKinds[Kind];
  text += u" ";
  if (First) text += TextOfNode(First.get());
  if (String) text += u" FROM " + TextOfNode(String.get());
  text += u")";
}
bool TzkSqlsfTrim::IsAggregateValue(bool strict) {
  return (First && First->IsAggregateValue(strict)) || (String && String->IsAggregateValue(strict));
}
const TzkLocaleDescriptor* TzkSqlsfTrim::GetLocale(TzkSqlContext* context) {
  return First ? First->GetLocale(context) : String->GetLocale(context);
}
// The character types pass by type alone. The two string types must convert to exactly one 8-bit
// character, so both 'ab' and an empty string are refused, and other types are refused whatever
// their value.
void TzkSqlsfTrim::CheckTrimCharacter(TzkFieldType type, const TzkVariant& value) const {
  if (value.IsNull()) return;  // TRIM(NULL FROM x) is NULL
  bool ok = type == zktChar || type == zktWideChar;
  if (!ok && (type == zktNullString || type == zktWideString))
    ok = zkWideStringToString(value.AsWideString()).size() == 1;
  if (!ok) RaiseTypeMismatch(SSqlTrimCharacter);
}
TzkFieldType TzkSqlsfTrim::ResolveType(TzkSqlContext* context) {
  for (TzkSqlSimpleExpression* e : AllOperands()) e->CheckType(context, zktShortString);
  if (TzkSqlSimpleExpression* c = Character()) {
    // Kept in a member because GetValue checks a non-static character against it for each row.
    charType_ = static_cast<TzkFieldType>(c->GetType(context));
    // A static character is checked now; one from the row when it is read.
    if (c->IsStatic(context)) {
      c->GetValue(context, c_);
      CheckTrimCharacter(charType_, c_);
    } else if (charType_ != zktChar && charType_ != zktWideChar && charType_ != zktNullString &&
               charType_ != zktWideString) {
      RaiseTypeMismatch(SSqlTrimCharacter);
    }
  }
  // The result has the type of the text being trimmed; the trim character's type has no influence
  // on it.
  return static_cast<TzkFieldType>(Text()->GetType(context));
}
void TzkSqlsfTrim::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (Cached(value)) return;
  GetType(context);
  value = TzkVariant::Null();
  // A blank is trimmed when no character was given.
  std::u16string character = u" ";
  if (TzkSqlSimpleExpression* c = Character()) {
    c->GetValue(context, c_);
    // A NULL trim character makes the result NULL before the text is even read.
    if (c_.IsNull()) return;
    // A static character was already checked when GetType resolved the type, so only one that
    // changes by row is tested here.
    if (!c->IsStatic(context)) CheckTrimCharacter(charType_, c_);
    character = TextOf(c_).substr(0, 1);
  }
  Text()->GetValue(context, t_);
  if (t_.IsNull()) return;
  std::u16string text = TextOf(t_);
  // A value of a character type passes the check without a length test and may be empty. Nothing
  // is trimmed then, and the index below is not used.
  if (!character.empty()) {
    const char16_t ch = character[0];
    // b and e bound the part that is kept, e exclusive. With 'x' trimmed from both sides of
    // 'xxaxx', b stops at 2 and e at 3, leaving 'a'. For 'xxx' b runs up to 3, and the test e > b
    // stops the second loop at once, giving an empty text.
    size_t b = 0, e = text.size();
    if (Kind != tkTrailing)
      while (b < e && text[b] == ch) ++b;
    if (Kind != tkLeading)
      while (e > b && text[e - 1] == ch) --e;
    text = text.substr(b, e - b);
  }
  value = TzkVariant::FromWideString(std::move(text));
}

// ---- EXTRACT --------------------------------------------------------------------------------------------------

void TzkSqlsfExtract::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlsfExtract>(source);
  Operand = CloneChildAs(f.Operand.get());
  Field = f.Field;
  typeKnown_ = staticDecided_ = false;
}
bool TzkSqlsfExtract::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlsfExtract&>(other);
  return f.Field == Field && OperandsEqual(f);
}
void TzkSqlsfExtract::LoadFromPSM(TzkSqlPSMReader& reader) {
  Operand = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  // The range check also protects the lookup of the field's name in EmitSQL.
  Field = ReadSetting(reader, efUnspec, efSecond);
}
void TzkSqlsfExtract::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Operand);
  writer.WriteInteger(Field);
}
void TzkSqlsfExtract::EmitSQL(TzkWideString& text) const {
  text = u" EXTRACT(";
  text += kFields[Field];
  text += u" FROM " + TextOfNode(Operand.get()) + u")";
}
void TzkSqlsfExtract::CheckType(TzkSqlContext*, TzkFieldType expected) {
  // Replaces the base's check: a numeric type of whatever kind may be expected, although the form
  // itself yields an integer or a double.
  if (!IsNumericType(expected)) RaiseTypeMismatch("");
}
TzkFieldType TzkSqlsfExtract::ResolveType(TzkSqlContext* context) {
  Operand->CheckType(context, zktDateTime);
  // Seconds can have a fraction and so need a double; the other fields are whole numbers.
  return Field == efSecond ? zktDouble : zktInt32;
}
void TzkSqlsfExtract::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (Cached(value)) return;
  GetType(context);
  Operand->GetValue(context, v_);
  if (v_.IsNull()) {
    // `value` may still hold the previous row's result, so NULL is stored explicitly before
    // returning.
    value = TzkVariant::Null();
    return;
  }
  const TDateTime d = v_.AsDate();
  int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0, ms = 0;
  zkDecodeDate(d, y, mo, da);
  zkDecodeTime(d, h, mi, s, ms);
  switch (Field) {
    case efYear: value = TzkVariant::FromWord(static_cast<uint16_t>(y)); break;
    case efMonth: value = TzkVariant::FromWord(static_cast<uint16_t>(mo)); break;
    case efDay: value = TzkVariant::FromWord(static_cast<uint16_t>(da)); break;
    case efHour: value = TzkVariant::FromWord(static_cast<uint16_t>(h)); break;
    case efMinute: value = TzkVariant::FromWord(static_cast<uint16_t>(mi)); break;
    // The milliseconds become the fraction: 7 seconds and 250 milliseconds give 7.25.
    default: value = TzkVariant::FromDouble(s + ms / 1000.0); break;
  }
}

// ---- CHAR_LENGTH and OCTET_LENGTH ------------------------------------------------------------------------------

void TzkSqlsfCharLen::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlsfCharLen>(source);
  Operand = CloneChildAs(f.Operand.get());
  Unit = f.Unit;
  typeKnown_ = staticDecided_ = false;
}
bool TzkSqlsfCharLen::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& f = static_cast<const TzkSqlsfCharLen&>(other);
  return f.Unit == Unit && OperandsEqual(f);
}
void TzkSqlsfCharLen::LoadFromPSM(TzkSqlPSMReader& reader) {
  Operand = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
  Unit = ReadSetting(reader, luCharacters, luOctets);
}
void TzkSqlsfCharLen::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteNode(*Operand);
  writer.WriteInteger(Unit);
}
void TzkSqlsfCharLen::EmitSQL(TzkWideString& text) const {
  text = u" CHAR_LENGTH(" + TextOfNode(Operand.get());
  // Characters are the default and print nothing; only the octet unit has to be spelled out.
  if (Unit == luOctets) text += u" USING OCTETS ";
  text += u")";
}
TzkFieldType TzkSqlsfCharLen::ResolveType(TzkSqlContext* context) {
  Operand->CheckType(context, zktShortString);
  return zktInt32;
}
void TzkSqlsfCharLen::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (Cached(value)) return;
  GetType(context);
  Operand->GetValue(context, v_);
  if (v_.IsNull()) {
    value = TzkVariant::Null();
    return;
  }
  // A byte array is counted by its bytes directly, which spares the widening TextOf would do;
  // other values count the UTF-16 units of their text.
  int64_t n = v_.IsByteArray() ? static_cast<int64_t>(v_.Bytes().size()) : static_cast<int64_t>(TextOf(v_).size());
  // Two octets per unit of a wide operand: a wide text of five characters gives 10 in octets and 5
  // in characters. An operand of another type gives the same number for both units.
  if (Unit == luOctets && IsWideType(Operand->GetType(context))) n *= 2;
  value = TzkVariant::FromInteger(static_cast<int32_t>(n));
}

void TzkSqlsfOctetLen::Assign(const TzkSqlNode& source) {
  const auto& f = AssignSource<TzkSqlsfOctetLen>(source);
  Operand = CloneChildAs(f.Operand.get());
  typeKnown_ = staticDecided_ = false;
}
bool TzkSqlsfOctetLen::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  // There is no unit setting here, so the operand alone decides equality.
  return OperandsEqual(static_cast<const TzkSqlsfOctetLen&>(other));
}
void TzkSqlsfOctetLen::LoadFromPSM(TzkSqlPSMReader& reader) { Operand = reader.ReadNodeAs<TzkSqlSimpleExpression>(this); }
void TzkSqlsfOctetLen::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteNode(*Operand); }
void TzkSqlsfOctetLen::EmitSQL(TzkWideString& text) const {
  text = u" OCTET_LENGTH(" + TextOfNode(Operand.get()) + u")";
}
TzkFieldType TzkSqlsfOctetLen::ResolveType(TzkSqlContext* context) {
  Operand->CheckType(context, zktShortString);
  return zktInt32;
}
void TzkSqlsfOctetLen::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (Cached(value)) return;
  GetType(context);
  Operand->GetValue(context, v_);
  if (v_.IsNull()) {
    value = TzkVariant::Null();
    return;
  }
  // Two octets per UTF-16 unit of a wide operand; an 8-bit text's length.
  int64_t n = 0;
  // The value is tested before the declared type, so a byte array counts its bytes whatever the
  // operand's type says. A wide 'abc' gives 6. Other text is converted back to 8-bit first and the
  // resulting bytes are counted, so 'abc' gives 3.
  if (v_.IsByteArray())
    n = static_cast<int64_t>(v_.Bytes().size());
  else if (IsWideType(Operand->GetType(context)))
    n = 2 * static_cast<int64_t>(v_.AsWideString().size());
  else
    n = static_cast<int64_t>(zkWideStringToString(v_.AsWideString()).size());
  value = TzkVariant::FromInteger(static_cast<int32_t>(n));
}
