/*
 * Computes the SQL aggregate functions over rows fed in one at a time. A TzkSqlAggregate node
 * holds the function, the DISTINCT flag and the argument, and owns a TAggCounter of the kind that
 * fits the function. CreateCounterForField or CreateCounterForExpression must run before AddRow;
 * AddRow drops NULLs and duplicates and feeds the counter, and GetValue reads the result. Reset
 * empties the counter and the distinct set together for another group, while FreeCounter drops
 * them with their source. For some plain fields AddRow hands the record's stored bytes or integers
 * to the counter without making a variant.
 */
#include "zksqlAggregates.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlTypedCompare.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"

namespace {

// Indexed directly by the function code, so the order must stay that of the constants from afCount
// to afList.
constexpr const char* kNames[] = {"COUNT", "MIN", "MAX", "SUM", "AVG", "MED", "STD", "LIST"};

bool IsWideStringType(TzkFieldType t) { return t == zktWideChar || t == zktWideString || t == zktBlobWideMemo; }

// Byte .. Currency, BCD, FmtBCD.
bool IsSummableType(TzkFieldType t) { return (t >= zktByte && t <= zktCurrency) || t == zktBCD || t == zktFmtBCD; }

// Ignores the value: AddRow has already dropped NULLs and duplicates when it calls AddCount, and
// COUNT(*) calls it for each row.
class TAggCounterCount final : public TAggCounter {
 public:
  void Add(const TzkVariant&) override { ++Count; }
  void AddCount() override { ++Count; }
  void Reset() override { Count = 0; }
};

// The text bytes of an 8-bit text field's stored value, as
// zkNativeToVariant reads them.
std::string_view StoredTextBytes(TzkFieldType type, const uint8_t* data, uint32_t length) noexcept {
  if (type == zktShortString) {
    if (length == 0) return {};
    // The first byte holds the text's length, limited here to the bytes that follow it. With a
    // length of 11 and a first byte of 200, ten characters are read.
    return {reinterpret_cast<const char*>(data) + 1, std::min<size_t>(data[0], length - 1)};
  }
  const void* zero = std::memchr(data, 0, length);
  // The text ends at the first zero byte, or fills the whole field when there is none.
  const size_t count = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data) : length;
  return {reinterpret_cast<const char*>(data), count};
}

// The UTF-16 unit of each byte of a single-byte page (each byte decodes
// to exactly one unit there), made once per page and thread.
const std::u16string& PageUnits(int page) {
  // Only the last page is kept, so the returned reference shows other units after a call with
  // another page on the same thread. Use it before asking for the next page.
  thread_local int lastPage = INT32_MIN;
  thread_local std::u16string units;
  if (page != lastPage) {
    std::string bytes(256, '\0');
    for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
    units = zkAnsiToWide(bytes, page);
    zkAssert(units.size() == 256, "a single-byte page decodes each byte to one unit");
    lastPage = page;
  }
  return units;
}

// CompareWideOrdinal of two texts of a single-byte page, decoded: equal
// bytes are equal units, so the first differing byte's units decide.
int CompareSingleByteOrdinal(std::string_view a, std::string_view b, const std::u16string& units) noexcept {
  const size_t n = std::min(a.size(), b.size());
  const auto at = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  if (at.first != a.begin() + static_cast<std::ptrdiff_t>(n)) {
    // The cast to uint8_t matters: where char is signed, a byte such as 0xE9 would otherwise give
    // a negative index.
    const char16_t x = units[static_cast<uint8_t>(*at.first)];
    const char16_t y = units[static_cast<uint8_t>(*at.second)];
    if (x != y) return x < y ? zkCmpLess : zkCmpGreater;
  }
  // When one text is the beginning of the other, the shorter is less: "ab" comes before "abc".
  return a.size() < b.size() ? zkCmpLess : (a.size() > b.size() ? zkCmpGreater : zkCmpEqual);
}

// Keeps the best value so far in one of two forms: decoded in current_, or as raw field bytes in
// bytes_ while stored_ is set. Count tells whether there is a value at all, so neither form may be
// read while Count is 0.
class TAggCounterMinMax final : public TAggCounter {
 public:
  TAggCounterMinMax(bool max, TzkLCID lcid, uint32_t flags) : max_(max), lcid_(lcid), flags_(flags) {}
  void Add(const TzkVariant& value) override {
    // The comparison below needs current_, so a value kept as bytes is decoded first. This also
    // ends the stored form until the next Reset.
    if (stored_) Decode();
    if (Count == 0) {
      current_ = value;
    } else {
      // Equal values keep the first; values that do not compare leave it.
      const int c = CompareVariants3(value, current_, lcid_, flags_);
      if (c == (max_ ? zkCmpGreater : zkCmpLess)) current_ = value;
    }
    ++Count;
  }
  // Texts compared as Add compares their decoded values (CompareWideText:
  // the locale's collator over the texts converted with the page, or the
  // UTF-16 units in order without a locale) without decoding each: the
  // collator converts only texts that are not 7-bit, and the units of a
  // single-byte page's text are one per byte. The kept value's bytes are
  // decoded into the result once, when it is asked for.
  bool AddStoredText(TzkFieldType type, int codePage, int units, const uint8_t* data, uint32_t length) override {
    // The kept value is already decoded and has no bytes to compare with. False tells AddRow to
    // pass the same row through Add instead.
    if (Count > 0 && !stored_) return false;
    const std::string_view text = StoredTextBytes(type, data, length);
    // Page 0 stands for the default code page. The comparison needs the real number, while
    // codePage_ keeps the value as given.
    const int page = codePage == 0 ? zkDefaultCodePage() : codePage;
    bool keep = Count == 0;
    if (!keep) {
      const std::string_view kept = StoredTextBytes(storedType_, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
      int c;
      if (lcid_ != 0) {
        const int sign = zkSqlCollator(lcid_, flags_).CompareA(text, kept, page);
        c = sign < 0 ? zkCmpLess : (sign > 0 ? zkCmpGreater : zkCmpEqual);
      } else {
        c = CompareSingleByteOrdinal(text, kept, PageUnits(page));
      }
      // A strict comparison, so the first of several equal texts stays. Under a collation that
      // ignores case, MIN over "b", "a", "A" gives "a".
      keep = c == (max_ ? zkCmpGreater : zkCmpLess);
    }
    if (keep) {
      stored_ = true;
      // Type, page and units are remembered with the bytes, because Decode runs later, when the
      // record they came from may no longer be current.
      storedType_ = type;
      codePage_ = codePage;
      units_ = units;
      bytes_.assign(data, data + length);
    }
    // Each accepted row counts, whether or not it replaced the kept value; true tells AddRow that
    // the row is finished.
    ++Count;
    return true;
  }
  void Min(TzkVariant& value) override { Result(false, value); }
  void Max(TzkVariant& value) override { Result(true, value); }
  // The old bytes may stay in bytes_: with Count at 0 the next text is taken without a comparison
  // and overwrites them.
  void Reset() override {
    Count = 0;
    current_ = TzkVariant::Null();
    stored_ = false;
  }

 private:
  void Decode() {
    zkNativeToVariant(storedType_, codePage_, units_, current_, static_cast<int32_t>(bytes_.size()), bytes_.data(), 0);
    stored_ = false;
  }
  void Result(bool max, TzkVariant& value) {
    // Asking a MAX counter for Min, or the reverse, ends here, because the base version throws.
    if (max != max_) TAggCounter::Min(value);  // "Not implemented"
    // Reading the result decodes the kept bytes, so rows added afterwards go through Add until a
    // Reset.
    if (stored_) Decode();
    value = Count == 0 ? TzkVariant::Null() : current_;
  }
  bool max_;
  TzkLCID lcid_;
  uint32_t flags_;
  TzkVariant current_;
  // The kept value as stored bytes (AddStoredText), not decoded yet.
  bool stored_ = false;
  TzkFieldType storedType_ = zktNullString;
  int codePage_ = 0;
  int units_ = 0;
  std::vector<uint8_t> bytes_;
};

class TAggCounterSum final : public TAggCounter {
 public:
  void Add(const TzkVariant& value) override {
    // A value that is not numeric adds nothing to the sum but still raises Count.
    if (zkSqlIsAccumulable(value)) sum_.Add(value);
    ++Count;
  }
  bool AddStoredInteger(int64_t value) override {
    sum_.AddInteger(value);
    ++Count;
    return true;
  }
  void Sum(TzkVariant& value) override { sum_.GetValue(value); }
  void Reset() override {
    Count = 0;
    sum_.Reset();
  }

 private:
  TzkSqlRunningSum sum_;
};

class TAggCounterAvg final : public TAggCounter {
 public:
  void Add(const TzkVariant& value) override {
    if (zkSqlIsAccumulable(value)) sum_.Add(value);
    ++Count;
  }
  bool AddStoredInteger(int64_t value) override {
    sum_.AddInteger(value);
    ++Count;
    return true;
  }
  // The count includes values that were not accumulated.
  void Avg(TzkVariant& value) override {
    // An empty sum gives NULL even when Count is not 0, which happens if no value was numeric. The
    // values 1 and 2 give 3 / 2 = 1.5; GetValue truncates that when the argument is an integer.
    value = sum_.Empty() || Count == 0 ? TzkVariant::Null()
                                       : TzkVariant::FromDouble(sum_.AsDouble() / static_cast<double>(Count));
  }
  void Reset() override {
    Count = 0;
    sum_.Reset();
  }

 private:
  TzkSqlRunningSum sum_;
};

// Keeps each numeric value until Reset, so memory grows with the number of rows in the group.
class TAggCounterMed final : public TAggCounter {
 public:
  void Add(const TzkVariant& value) override {
    ++Count;
    if (zkSqlIsAccumulable(value)) values_.push_back(ToDouble(value));
  }
  void Median(TzkVariant& value) override {
    const size_t n = values_.size();
    if (n == 0) {
      value = TzkVariant::Null();
      return;
    }
    if (n == 1) {
      value = TzkVariant::FromDouble(values_[0]);
      return;
    }
    // Sorts a copy, so the collected values are untouched and more rows can follow a read.
    std::vector<double> sorted = values_;
    QuickSortDoubles(sorted, 0, static_cast<int>(n) - 1);
    // An odd count takes the middle value: 5, 1, 3 gives sorted[1] = 3. An even count takes the
    // mean of the two middle ones: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
    value = TzkVariant::FromDouble(n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2);
  }
  void Reset() override {
    Count = 0;
    values_.clear();
  }
  static double ToDouble(const TzkVariant& v) {
    if (v.VarType() == varFMTBcd) return zkBcdToDouble(v.AsBcd());
    return v.AsDouble();
  }

 private:
  std::vector<double> values_;
};

class TAggCounterStd final : public TAggCounter {
 public:
  void Add(const TzkVariant& value) override {
    ++Count;
    if (!zkSqlIsAccumulable(value)) return;
    const double d = TAggCounterMed::ToDouble(value);
    sum_ += d;
    // The values are kept because their squared distances can be taken only once the final mean is
    // known.
    values_.push_back(d);
  }
  // The sample standard deviation of the accumulated values.
  void StdDev(TzkVariant& value) override {
    const size_t n = values_.size();
    if (n == 0) {
      value = TzkVariant::Null();
      return;
    }
    // A single value would divide by n - 1 = 0 below, so its deviation is given as 0.
    if (n == 1) {
      value = TzkVariant::FromInteger(0);
      return;
    }
    const double mean = sum_ / static_cast<double>(n);
    double squares = 0;
    for (double v : values_) squares += (v - mean) * (v - mean);
    // For 2, 4 and 6 the mean is 4, the squares add up to 4 + 0 + 4 = 8, and the square root of 8
    // / 2 is 2.
    value = TzkVariant::FromDouble(std::sqrt(squares / static_cast<double>(n - 1)));
  }
  void Reset() override {
    Count = 0;
    sum_ = 0;
    values_.clear();
  }

 private:
  double sum_ = 0;
  std::vector<double> values_;
};

// Stands for a CR LF pair inside an entry, so that List can tell a real line break from a lone CR
// or LF, which it replaces.
constexpr char16_t kLineBreakMark = 14;

// Collects texts in a sorted set, so the list comes out in sorted order without repeats, even when
// DISTINCT was not asked for. Adding "b", "a", "B" gives "a, b".
class TAggCounterList final : public TAggCounter {
 public:
  void Add(const TzkVariant& value) override {
    ++Count;
    // Values that are not text are counted but leave no entry.
    if (!value.IsString()) return;
    const std::u16string text = value.AsWideString();
    // Trim characters below '!' except CR and LF at both ends.
    auto cut = [](char16_t c) { return c < u'!' && c != u'\r' && c != u'\n'; };
    size_t b = 0, e = text.size();
    while (b < e && cut(text[b])) ++b;
    while (e > b && cut(text[e - 1])) --e;
    std::u16string entry;
    entry.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
      if (text[i] == u'\r' && i + 1 < e && text[i + 1] == u'\n') {
        entry += kLineBreakMark;
        ++i;
      } else {
        entry += text[i];
      }
    }
    entries_.insert(std::move(entry));  // an equal entry (ignoring case) keeps the first spelling
  }
  void List(TzkVariant& value) override {
    std::u16string text;
    for (const std::u16string& entry : entries_) {
      // A lone CR becomes a comma and a lone LF a space; marked line breaks pass through
      // unchanged.
      for (char16_t c : entry) text += c == u'\r' ? u',' : c == u'\n' ? u' ' : c;
      text += u", ";
    }
    // Removes the separator after the last entry, together with any commas and spaces that entry
    // itself ends in.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == u' ' || text[end - 1] == u',')) --end;
    text.resize(end);
    std::u16string out;
    out.reserve(text.size());
    // The marks are expanded last, so the CR and LF written here are not themselves turned into a
    // comma and a space.
    for (char16_t c : text) {
      if (c == kLineBreakMark)
        out += u"\r\n";
      else
        out += c;
    }
    value = TzkVariant::FromWideString(std::move(out));
  }
  void Reset() override {
    Count = 0;
    entries_.clear();
  }

 private:
  // Texts that are not less than each other in either direction are one entry. The order is that
  // of the system's default locale, not of the column's.
  struct TIgnoreCase {
    bool operator()(const std::u16string& a, const std::u16string& b) const {
      return CompareWideText(a, b, LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE) == zkCmpLess;
    }
  };
  std::set<std::u16string, TIgnoreCase> entries_;
};

}  // namespace

const char* zkSqlAggregateName(int function) noexcept {
  // A code outside the table gives an empty name instead of reading past the array.
  return function >= afCount && function <= afList ? kNames[function] : "";
}

// ---- TAggCounter -----------------------------------------------------------------------------------

void TAggCounter::Max(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
// A counter overrides only the results its own function has; asking it for another one raises an
// error.
void TAggCounter::Min(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
void TAggCounter::Sum(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
void TAggCounter::Avg(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
void TAggCounter::Median(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
void TAggCounter::StdDev(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
void TAggCounter::List(TzkVariant&) { throw Exception(SSqlAggNotImplemented); }
void TAggCounter::AddCount() { throw Exception(SSqlAggShouldNotGetHere); }
void TAggCounter::Reset() { throw Exception(SSqlAggNotImplemented); }

// Accepts numeric variants only: text, dates, booleans and NULL are not accumulated.
bool zkSqlIsAccumulable(const TzkVariant& value) noexcept {
  switch (value.VarType()) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varFMTBcd:
      return true;
    default:
      return false;
  }
}

// ---- TzkSqlRunningSum -------------------------------------------------------------------------------

void TzkSqlRunningSum::Add(const TzkVariant& value) {
  // The sum stays as exact as its inputs allow. Integers 1 and 2 give the integer 3, a BCD 0.5
  // makes it the BCD 3.5, and a double 0.25 makes it the double 3.75. Once it is a double, later
  // BCD and integer values are added as doubles.
  const TVarType t = value.VarType();
  if (t == varFMTBcd) {
    const TBcd b = value.AsBcd();
    switch (mode_) {
      case smNone: bcd_ = b; mode_ = smBcd; return;
      case smInt: bcd_ = zkBcdAdd(zkInt64ToBcd(int_), b); mode_ = smBcd; return;
      case smBcd: bcd_ = zkBcdAdd(bcd_, b); return;
      case smDouble: double_ += zkBcdToDouble(b); return;
    }
  }
  if (value.IsInteger()) {
    AddInteger(value.AsInt64());
    return;
  }
  const double d = value.AsDouble();
  switch (mode_) {
    case smNone: double_ = d; break;
    case smInt: double_ = static_cast<double>(int_) + d; break;
    case smBcd: double_ = zkBcdToDouble(bcd_) + d; break;
    case smDouble: double_ += d; break;
  }
  mode_ = smDouble;
}

void TzkSqlRunningSum::AddInteger(int64_t v) {
  switch (mode_) {
    case smNone: int_ = v; mode_ = smInt; return;
    case smInt:
      // A sum past the Int64 range raises an error; it does not change over to BCD or double.
      // 9223372036854775807 plus 1 throws.
      if (__builtin_add_overflow(int_, v, &int_)) throw EIntOverflow(SIntOverflow);
      return;
    case smBcd: bcd_ = zkBcdAdd(bcd_, zkInt64ToBcd(v)); return;
    case smDouble: double_ += static_cast<double>(v); return;
  }
}

void TzkSqlRunningSum::GetValue(TzkVariant& value) const {
  switch (mode_) {
    // The sum of no values is NULL, not 0.
    case smNone: value = TzkVariant::Null(); break;
    case smInt: value = TzkVariant::FromInt64(int_); break;
    case smBcd: value = TzkVariant::FromBcd(bcd_); break;
    case smDouble: value = TzkVariant::FromDouble(double_); break;
  }
}

double TzkSqlRunningSum::AsDouble() const {
  switch (mode_) {
    case smInt: return static_cast<double>(int_);
    case smBcd: return zkBcdToDouble(bcd_);
    case smDouble: return double_;
    // No values give 0 here, so a caller that needs NULL must test for an empty sum first, as Avg
    // does.
    default: return 0;
  }
}

// ---- TzkSqlAggregate ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlAggregate::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlAggregate", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlAggregate>);
  return info;
}

TzkSqlAggregate::~TzkSqlAggregate() = default;

std::unique_ptr<TzkSqlNode> TzkSqlAggregate::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlAggregate>(parent);
  copy->Assign(*this);
  return copy;
}

void TzkSqlAggregate::Assign(const TzkSqlNode& source) {
  const auto& agg = AssignSource<TzkSqlAggregate>(source);
  Function = agg.Function;
  Distinct = agg.Distinct;
  // Only the definition is copied. The counter, the distinct set and the source are not, so a copy
  // needs a CreateCounterFor call of its own before AddRow.
  Argument = CloneChildAs(agg.Argument.get());
}

bool TzkSqlAggregate::Equals(const TzkSqlNode& other) const {
  // The class must be exactly the same, which also makes the static_cast below valid.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& agg = static_cast<const TzkSqlAggregate&>(other);
  return agg.Function == Function && agg.Distinct == Distinct && zkSqlNodesEqual(Argument.get(), agg.Argument.get());
}

TzkFieldType TzkSqlAggregate::GetType(TzkSqlContext* context) {
  if (Function == afCount) return zktInt64;
  if (!Argument) return zktDouble;
  const auto a = static_cast<TzkFieldType>(Argument->GetType(context) & 0x7F);
  if (Function == afList) {
    if (!IsStringType(a)) throw EzkSqlException(std::string_view(SSqlListNeedsCharacter));
    return IsWideStringType(a) ? zktWideString : zktNullString;
  }
  const bool minMax = Function == afMin || Function == afMax;
  // SUM over integers widens to Int64, the type of its running sum. AVG keeps the argument's own
  // integer type, and that is what makes GetValue truncate the average.
  if (a >= zktByte && a <= zktAutoInc) {
    if (Function == afSum) return zktInt64;
    return a;
  }
  if (a == zktSingle || a == zktDouble) return Function == afSum ? zktDouble : a;
  if (a == zktExtended || a == zktCurrency || a == zktBCD || a == zktFmtBCD) return a;
  if (minMax || Function == afSum) return a;
  return zktDouble;
}

int32_t TzkSqlAggregate::GetSize(TzkSqlContext* context) {
  if (Function == afList) return 4096;
  if (!Argument) return 0;
  if (Function == afSum) {
    const TzkFieldType t = GetType(context);
    // The digits before the decimal point are what 20 leaves after the decimals: with 4 decimals
    // the size is 16.
    if (t == zktBCD || t == zktFmtBCD) return 20 - GetDecimals(context);
  }
  return Argument->GetSize(context);
}

int32_t TzkSqlAggregate::GetDecimals(TzkSqlContext* context) {
  if (Function == afCount) return 0;
  return Argument ? Argument->GetDecimals(context) : 2;
}

void TzkSqlAggregate::EmitSQL(TzkWideString& text) const {
  TzkWideString part;
  if (Argument) Argument->EmitSQL(part);
  const std::string head = std::string(" ") + zkSqlAggregateName(Function) + "(";
  // Replaces whatever text held. COUNT without an argument gives " COUNT(*)"; with one, ALL or
  // DISTINCT is always written out before the argument's text.
  text = zkStringToWideString(head);
  text.append(Argument ? (Distinct ? u" DISTINCT" : u" ALL") : u"*");
  text.append(part);
  text.push_back(u')');
}

void TzkSqlAggregate::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // The aggregate is visited before the nodes of its argument.
  callback(userData, this, data);
  if (Argument) Argument->EnumerateNodes(callback, userData, data, includeQueries);
}

void TzkSqlAggregate::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t function = reader.ReadInteger();
  // Checked before the narrowing to uint8_t, which would turn a value such as 256 into 0, a valid
  // function code.
  if (function < afCount || function > afList) throw EReadError("Stream read error");
  Function = static_cast<uint8_t>(function);
  Distinct = reader.ReadBoolean();
  const bool hasArgument = reader.ReadBoolean();
  // Dropped first, so a stream without an argument does not leave an earlier one in place.
  Argument.reset();
  if (hasArgument) Argument = reader.ReadNodeAs<TzkSqlSimpleExpression>(this);
}

void TzkSqlAggregate::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // LoadFromPSM reads function, DISTINCT flag, argument flag and argument in this same order;
  // change both together.
  writer.WriteInteger(Function);
  writer.WriteBoolean(Distinct);
  writer.WriteBoolean(Argument != nullptr);
  if (Argument) writer.WriteNode(*Argument);
}

void TzkSqlAggregate::CreateCounter() {
  TzkLCID lcid = 0;
  uint32_t flags = 0;
  // Takes the locale from sourceField_, so the source must be set before this runs. Only MIN and
  // MAX use the result.
  LocaleCompareParams(sourceField_ ? sourceField_->GetLocale() : nullptr, nullptr, lcid, flags);
  switch (Function) {
    case afCount: counter_ = std::make_unique<TAggCounterCount>(); break;
    case afMin: counter_ = std::make_unique<TAggCounterMinMax>(false, lcid, flags); break;
    case afMax: counter_ = std::make_unique<TAggCounterMinMax>(true, lcid, flags); break;
    case afSum: counter_ = std::make_unique<TAggCounterSum>(); break;
    case afAvg: counter_ = std::make_unique<TAggCounterAvg>(); break;
    case afMed: counter_ = std::make_unique<TAggCounterMed>(); break;
    case afStd: counter_ = std::make_unique<TAggCounterStd>(); break;
    case afList: counter_ = std::make_unique<TAggCounterList>(); break;
    default: zkAssert(false, "Unknown aggregate function");
  }
}

// Raises an error for types that DISTINCT does not support; `column` selects the wording for a
// column or for an expression.
void TzkSqlAggregate::CheckDistinctType(TzkFieldType type, const std::string& name, bool column) const {
  switch (type) {
    case zktInterval:
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktByteArray:
    case zktRecRev:
    case zktBlobWideMemo:
      RaiseStatementError(
          zkFormat(column ? SSqlDistinctColumnType : SSqlDistinctExpressionType, name,
                   std::string(zkFieldTypeSqlName(type))));
    default:
      break;
  }
}

void TzkSqlAggregate::CreateCounterForField(TzkSqlFieldProxy* field) {
  // Must come first, because FreeCounter also clears the two source pointers that are set next.
  FreeCounter();
  sourceField_ = field;
  sourceExpression_ = nullptr;
  CreateCounter();
  if (Distinct) {
    CheckDistinctType(field->GetType(), field->GetName(), true);
    distinctSet_ = std::make_unique<TzkSqlUniqueVariantList>(field->GetLocale());
  }
}

void TzkSqlAggregate::CreateCounterForExpression(TzkSqlSimpleExpression* expression, TzkSqlContext* context) {
  FreeCounter();
  sourceExpression_ = expression;
  sourceField_ = nullptr;
  const TzkLocaleDescriptor* locale = expression ? expression->GetLocale(context) : nullptr;
  if (Function == afMin || Function == afMax) {
    // Compared in the expression's locale: made here alone (CreateCounter
    // would make one for the field's locale, which has none here).
    TzkLCID lcid = 0;
    uint32_t flags = 0;
    LocaleCompareParams(locale, nullptr, lcid, flags);
    counter_ = std::make_unique<TAggCounterMinMax>(Function == afMax, lcid, flags);
  } else {
    CreateCounter();
  }
  if (Distinct && expression) {
    std::string text = zkSqlNodeText(*expression);
    const size_t b = text.find_first_not_of(' ');
    const size_t e = text.find_last_not_of(' ');
    // The trimmed text is used only to name the expression in the error message.
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    CheckDistinctType(static_cast<TzkFieldType>(expression->GetType(context)), text, false);
    // MIN and MAX get no set, since repeated values cannot change their result.
    if (Function != afMin && Function != afMax) distinctSet_ = std::make_unique<TzkSqlUniqueVariantList>(locale);
  }
}

void TzkSqlAggregate::FreeCounter() noexcept {
  counter_.reset();
  // Forgotten with the source, so the stored kind is worked out afresh even if a later field proxy
  // has the same address.
  storedChecked_ = nullptr;
  distinctSet_.reset();
  sourceField_ = nullptr;
  sourceExpression_ = nullptr;
}

void TzkSqlAggregate::Reset() {
  if (counter_) counter_->Reset();
  // Without this, values of the previous group would be taken for duplicates in the next one.
  if (distinctSet_) distinctSet_->Clear();
}

void TzkSqlAggregate::AddRow(TzkSqlContext* context) {
  zkAssert(counter_ != nullptr, "Aggregate without an accumulator");
  // No source means COUNT(*), where each row counts whatever NULLs it holds.
  if (!sourceField_ && !sourceExpression_) {
    counter_->AddCount();
    return;
  }
  // The stored bytes of the current record, when they serve (the value
  // path below reads and decodes them into a variant first).
  if (sourceField_) {
    // The kind found for this field is taken without a call (once per row
    // and aggregate).
    // The field's stored bytes in the current record, nullptr when NULL:
    // IsNull and GetDataPointer in one call (a field of a stored kind is
    // no meta table's, whose IsNull is its own).
    const auto stored = [this] {
      const TzkSqlTableProxy& owner = *sourceField_->GetOwner();
      return owner.GetFieldsDescriptor()->GetFieldDataPtr(sourceField_->GetFieldNumber(),
                                                          static_cast<const void*>(owner.GetRecordBuffer()));
    };
    switch (storedChecked_ == sourceField_ ? storedKind_ : StoredKind(context)) {
      case skText: {
        const uint8_t* data = stored();
        // A NULL leaves the row uncounted, as on the variant path below.
        if (!data) return;
        // A counter that refuses the bytes has not counted the row, so the same row goes on to the
        // variant path.
        if (counter_->AddStoredText(sourceField_->GetType(), sourceField_->GetCodePage(), sourceField_->GetUnits(),
                                    data, static_cast<uint32_t>(sourceField_->GetLength())))
          return;
        break;
      }
      case skInteger: {
        const uint8_t* data = stored();
        if (!data) return;
        int64_t value;
        // The unsigned little-endian load is cast to the signed type of the same width first,
        // which keeps the sign: the bytes FF FF of an Int16 become -1, not 65535.
        switch (sourceField_->GetType()) {
          case zktInt16: value = static_cast<int16_t>(zkLoadLE16(data)); break;
          case zktInt32: value = static_cast<int32_t>(zkLoadLE32(data)); break;
          default: value = static_cast<int64_t>(zkLoadLE64(data)); break;
        }
        if (counter_->AddStoredInteger(value)) return;
        break;
      }
      case skNone: break;
    }
  }
  if (sourceExpression_)
    sourceExpression_->GetValue(context, work_);
  else
    sourceField_->GetValue(context, work_);
  // NULLs stop here, so no counter has to handle them.
  if (work_.IsNull()) return;
  const bool usesSet = Function != afMin && Function != afMax;
  // Add answers false for a value already in the set, and the row is then skipped.
  if (Distinct && usesSet && distinctSet_ && !distinctSet_->Add(work_)) return;
  if (Function == afCount)
    counter_->AddCount();
  else
    counter_->Add(work_);
}

TzkSqlAggregate::TStoredKind TzkSqlAggregate::StoredKind(TzkSqlContext* context) {
  if (storedChecked_ != sourceField_) {
    // Noted before the tests, with the kind preset to skNone, so a field that does not qualify is
    // not examined again.
    storedChecked_ = sourceField_;
    storedKind_ = skNone;
    const TzkSqlFieldProxy& field = *sourceField_;
    const TzkFieldType type = field.GetType();
    // Meta-table fields compute their values; decimals pad a decoded text.
    const bool plain = !field.IsBlob() && !(field.GetOwner() && field.GetOwner()->IsMetaTable()) &&
                       field.GetDecimals() == 0 && field.GetRealType() == type;
    if (plain && (Function == afMin || Function == afMax) && (type == zktNullString || type == zktShortString)) {
      const int page = field.GetCodePage() == 0 ? zkDefaultCodePage() : field.GetCodePage();
      // Multi-byte pages are left out, because PageUnits relies on each byte decoding to one unit.
      if (zkIsValidCodePage(page) && zkCodePageMaxCharSize(page) == 1) storedKind_ = skText;
    } else if (plain && (Function == afSum || Function == afAvg) && !Distinct &&
               ((type == zktInt16 && field.GetLength() >= 2) || (type == zktInt32 && field.GetLength() >= 4) ||
                (type == zktInt64 && field.GetLength() >= 8))) {
      // The length tests ensure that the 2, 4 or 8 bytes AddRow loads lie within the field.
      // DISTINCT is excluded because the integer path returns before reaching the distinct set.
      storedKind_ = skInteger;
    }
  }
  if (storedKind_ == skNone || !zkSqlTypedEvaluation() || !sourceField_->ReadsStoredBytes(context)) return skNone;
  return storedKind_;
}

void TzkSqlAggregate::GetValue(TzkVariant& value) {
  // Without a counter the result is the integer 0 for every function, not NULL.
  if (!counter_) {
    value = TzkVariant::FromInteger(0);
    return;
  }
  switch (Function) {
    case afCount: value = TzkVariant::FromInt64(counter_->Count); break;
    case afMin: counter_->Min(value); break;
    case afMax: counter_->Max(value); break;
    case afSum: counter_->Sum(value); break;
    case afMed: counter_->Median(value); break;
    case afStd: counter_->StdDev(value); break;
    case afList: counter_->List(value); break;
    case afAvg: {
      counter_->Avg(value);
      const TzkFieldType own = GetType(nullptr);
      // An integer argument's average is truncated to an integer; over no
      // value (no rows, or NULLs only) it is NULL, as for every other type.
      // An average beyond the Int64 range (the rounded quotient of sums near
      // the limits) overflows as the sum does.
      if (own >= zktByte && own <= zktAutoInc && !value.IsNull()) {
        // Truncation is towards zero: 1.5 becomes 1 and -1.5 becomes -1.
        const double whole = std::trunc(value.AsDouble());
        // The upper bound is exclusive because 9223372036854775808 is itself one past the largest
        // Int64. Written as a negated range test, it also refuses a NaN; casting either would be
        // undefined.
        if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) throw EIntOverflow(SIntOverflow);
        value = TzkVariant::FromInt64(static_cast<int64_t>(whole));
      }
      break;
    }
    default: zkAssert(false, "Unknown aggregate function");
  }
}

// Gives names such as "SUM(DISTINCT Price)". An aggregate without an argument is named with empty
// brackets, "COUNT()".
std::string TzkSqlAggregate::GetColumnName(TzkSqlContext* context) {
  std::string name = zkSqlAggregateName(Function);
  name += "(";
  if (Distinct) name += "DISTINCT ";
  if (Argument) name += Argument->GetName(context);
  name += ")";
  return name;
}

bool TzkSqlAggregate::IsValidArgumentType(TzkFieldType type) const noexcept {
  // Only the four arithmetic functions restrict their argument here; LIST's need for text is
  // enforced in GetType.
  if (Function == afSum || Function == afAvg || Function == afMed || Function == afStd) return IsSummableType(type);
  return true;
}

void TzkSqlAggregate::CheckType(TzkSqlContext* context, TzkFieldType target) {
  // A numeric target is accepted without looking at the aggregate's own type. Otherwise the types
  // must be equal or both be date or time types.
  if (IsSummableType(target)) return;
  const TzkFieldType own = GetType(context);
  if (own == target || (IsDateTimeType(own) && IsDateTimeType(target))) return;
  RaiseTypeMismatch("");
}

const TzkLocaleDescriptor* TzkSqlAggregate::GetLocale(TzkSqlContext* context) {
  return Argument ? Argument->GetLocale(context) : nullptr;
}
bool TzkSqlAggregate::DependsOnTable(TzkSqlContext* context, TzkSqlTableProxy* table) {
  return Argument && Argument->DependsOnTable(context, table);
}
bool TzkSqlAggregate::ReferencesTable(const std::string& tableName) {
  return Argument && Argument->ReferencesTable(tableName);
}
bool TzkSqlAggregate::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Argument && Argument->ReferencesColumn(tableName, columnName);
}
bool TzkSqlAggregate::IsCorrelated(TzkSqlContext* context) { return Argument && Argument->IsCorrelated(context); }
// Simplifies only the argument; the result tells whether the argument reported a change.
bool TzkSqlAggregate::Simplify() { return Argument && Argument->Simplify(); }
void TzkSqlAggregate::Unprepare() {
  if (Argument) Argument->Unprepare();
}

// Gathers the column references inside the argument. The final false passed to EnumerateNodes
// leaves out sub-queries, and columns that have no reference object are skipped.
std::vector<TzkSqlFieldRef*> TzkSqlAggregate::ColumnRefs() {
  std::vector<TzkSqlFieldRef*> refs;
  if (!Argument) return refs;
  Argument->EnumerateNodes(
      [](void* userData, TzkSqlNode* node, void*) {
        if (node->ClassInfo().InheritsFrom(TzkSqlFacColumn::StaticClassInfo())) {
          if (TzkSqlFieldRef* ref = static_cast<TzkSqlFacColumn*>(node)->FieldRef())
            static_cast<std::vector<TzkSqlFieldRef*>*>(userData)->push_back(ref);
        }
      },
      &refs, nullptr, false);
  return refs;
}

bool TzkSqlAggregate::HasOuterReference(TzkSqlContext* context) {
  for (TzkSqlFieldRef* ref : ColumnRefs())
    if (ref->IsOuterReference(context)) return true;
  return false;
}

bool TzkSqlAggregate::OnlyOuterReferences(TzkSqlContext* context) {
  const std::vector<TzkSqlFieldRef*> refs = ColumnRefs();
  // COUNT(*) and constant arguments have no references; without this test the loop would find no
  // objection and answer true.
  if (refs.empty()) return false;
  for (TzkSqlFieldRef* ref : refs)
    if (!ref->IsOuterReference(context)) return false;
  return true;
}

bool TzkSqlAggregate::CollectColumnsOfTable(const std::string& table, std::vector<std::string>& names) {
  bool all = true;
  // The call stands to the left of `&& all`, so the names are collected from each reference even
  // after one has answered false.
  for (TzkSqlFieldRef* ref : ColumnRefs()) all = ref->CollectColumnsOfTable(table, names) && all;
  return all;
}
