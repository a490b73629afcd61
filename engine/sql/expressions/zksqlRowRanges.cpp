#include "zksqlRowRanges.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "zkllDeadline.h"
#include "zkllSysUtils.h"
#include "zksqlConditions.h"
#include "zksqlContext.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlJoin.h"
#include "zksqlPredicates.h"
#include "zksqlQueryOperand.h"
#include "zksqlTypeRules.h"
#include "zksqlValueHash.h"
#include "zksdKeyEngineBase.h"
#include "zksrIndexEngineBase.h"
#include "zksrServerTableCursor.h"

namespace {

// Runs its action when the scope ends, on every path.
template <class F>
class TScopeExit {
 public:
  explicit TScopeExit(F action) : action_(std::move(action)) {}
  ~TScopeExit() { action_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F action_;
};

bool IsRangeOperator(TzkSqlRelOp op) noexcept {
  return op == roLessEqual || op == roLess || op == roGreater || op == roGreaterEqual;
}
bool IsUpperOperator(TzkSqlRelOp op) noexcept { return op == roLessEqual || op == roLess; }
bool IsLowerOperator(TzkSqlRelOp op) noexcept { return op == roGreater || op == roGreaterEqual; }

// The limits of the integer key types; false for other types. A Boolean
// key holds FALSE and TRUE, which compare with numbers as 0 and 1.
bool IntegerLimits(TzkFieldType type, double& low, double& high) {
  switch (type) {
    case zktBoolean:
      low = 0, high = 1;
      return true;
    case zktByte:
      low = 0, high = 255;
      return true;
    case zktWord16:
      low = 0, high = 65535;
      return true;
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      low = 0, high = 4294967295.0;
      return true;
    case zktInt8:
      low = -128, high = 127;
      return true;
    case zktInt16:
      low = -32768, high = 32767;
      return true;
    case zktInt32:
      low = -2147483648.0, high = 2147483647.0;
      return true;
    case zktInt64:
      low = -9223372036854775808.0, high = 9223372036854775807.0;
      return true;
    default:
      return false;
  }
}

TzkVariant IntegerLimitValue(TzkFieldType type, bool high) {
  switch (type) {
    case zktBoolean:
      return TzkVariant::FromBoolean(high);
    case zktByte:
      return TzkVariant::FromInteger(high ? 255 : 0);
    case zktWord16:
      return TzkVariant::FromInteger(high ? 65535 : 0);
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      return high ? TzkVariant::FromLongWord(4294967295u) : TzkVariant::FromInteger(0);
    case zktInt8:
      return TzkVariant::FromInteger(high ? 127 : -128);
    case zktInt16:
      return TzkVariant::FromInteger(high ? 32767 : -32768);
    case zktInt32:
      return TzkVariant::FromInteger(high ? INT32_MAX : INT32_MIN);
    default:
      return TzkVariant::FromInt64(high ? INT64_MAX : INT64_MIN);
  }
}

// The text without trailing blanks (code 32).
std::u16string_view TrimBlanksRight(std::u16string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == u' ') --end;
  return text.substr(0, end);
}

// An IN item: a wide text loses its trailing blanks and control characters.
void TrimInItem(TzkVariant& value) {
  if (value.VarType() != varOleStr) return;
  const std::u16string& text = value.WideValue();
  size_t end = text.size();
  while (end > 0 && text[end - 1] <= u' ') --end;
  if (end != text.size()) value = TzkVariant::FromWideString(text.substr(0, end));
}

// The partial length of a LIKE prefix in characters as the key engines
// count them: UTF-16 units (one per character of a single- or double-byte
// code page).
int32_t PrefixLength(const TzkVariant& prefix) {
  if (prefix.IsNullOrEmpty()) return 0;
  return static_cast<int32_t>(prefix.AsWideString().size());
}

}  // namespace

// ---- TzkSqlRowRange ----------------------------------------------------------------------

TzkSqlRowRange::TzkSqlRowRange(TzkSqlTableProxy* table) : Table(table) {}

TzkSqlRowRange::~TzkSqlRowRange() = default;

void TzkSqlRowRange::SetFilterFactors(std::unique_ptr<TzkSqlFactorList> factors) { filterFactors_ = std::move(factors); }

bool TzkSqlRowRange::IterateTable(TzkSqlContext* context, bool backward, TzkSqlTableProxy::TIterateCallback callback,
                                  void* data) {
  return Table->Iterate(context, backward, false, callback, data);
}

void TzkSqlRowRange::EvaluateKeyValue(TzkSqlContext* context, TzkSqlNode* node, const TzkSqlFieldProxy& field,
                                      TzkVariant& value, bool* converted) {
  // (The class records answer: a nested loop evaluates its key values at
  // every lookup.)
  auto* expression = zkSqlNodeAs<TzkSqlSimpleExpression>(node);
  zkAssert(expression != nullptr, "a key value is a simple expression");
  {
    // A bare NULL may stand as a key value: its type is asked for only here.
    TzkSqlNullLiteralScope allowNull(context);
    static_cast<void>(expression->GetType(context));
  }
  expression->GetValue(context, value);
  // An unassigned value (a parameter given no value) compares as NULL row
  // by row: as a key value it is NULL too, not a missing bound (which
  // made an equality's range the whole index).
  if (value.IsEmpty()) value = TzkVariant::Null();
  const bool boolean = value.VarType() == varBoolean;
  AsKeyValue(field, value);
  if (converted) *converted = boolean && value.VarType() != varBoolean;
}

void TzkSqlRowRange::AsKeyValue(const TzkSqlFieldProxy& field, TzkVariant& value) {
  if (value.VarType() == varBoolean && IsIntegerType(field.GetType()))
    value = TzkVariant::FromInteger(value.AsBoolean() ? 1 : 0);
}

TzkSqlRowRange::TKeyFit TzkSqlRowRange::FitKeyValue(TzkSqlContext* context, TzkSqlFieldProxy& keyField,
                                                    const TzkVariant& value, TzkVariant& stored) {
  stored = value;
  if (value.IsNullOrEmpty()) return TKeyFit::Exact;
  // The value is stored through this table's own field of that number.
  TzkSqlFieldProxy& field = keyField.GetOwner() == Table ? keyField : *Table->GetField(keyField.GetFieldNumber());
  if (field.IsBlob()) return TKeyFit::Exact;
  const TzkFieldType type = field.GetType();
  double low = 0, high = 0;
  // (A Boolean value is no number here: against a Boolean key it is a key
  // as it is, against an integer key AsKeyValue made it one.)
  if (IntegerLimits(type, low, high) && value.IsNumeric() && value.VarType() != varBoolean) {
    const double d = value.AsDouble();
    if (d < low) {
      stored = IntegerLimitValue(type, false);
      return TKeyFit::TooLow;
    }
    if (d > high) {
      stored = IntegerLimitValue(type, true);
      return TKeyFit::TooHigh;
    }
    // An integer within the type's range is a key value as it is.
    if (value.IsInteger()) return TKeyFit::Exact;
  }
  if (scratchLength_ != Table->GetRecordLength()) {
    scratchLength_ = Table->GetRecordLength();
    scratch_ = std::make_unique<uint8_t[]>(static_cast<size_t>(scratchLength_));
  }
  std::memset(scratch_.get(), 0, static_cast<size_t>(scratchLength_));
  uint8_t* own = Table->SwapRecordBuffer(scratch_.get());
  TScopeExit restore([&] { Table->SwapRecordBuffer(own); });
  try {
    static_cast<void>(field.SetValue(value, true, false));
    field.GetValue(context, stored);
    if (IsStringType(type) || stored.IsString()) {
      const std::u16string a = value.AsWideString();
      const std::u16string b = stored.AsWideString();
      return TrimBlanksRight(a) == TrimBlanksRight(b) ? TKeyFit::Exact : TKeyFit::Inexact;
    }
    TzkSqlCompareOptions options;
    options.SkipLocaleCheck = true;
    options.SinglePrecision = type == zktSingle;
    return CompareValues(roEqual, value, stored, nullptr, nullptr, options) ? TKeyFit::Exact : TKeyFit::Inexact;
  } catch (const std::exception&) {
    stored = value;
    return TKeyFit::Unstorable;
  }
}

bool TzkSqlRowRange::FitBound(TzkSqlContext* context, TzkSqlFieldProxy& field, TBound& bound, bool lower) {
  TzkVariant stored;
  switch (FitKeyValue(context, field, bound.value, stored)) {
    case TKeyFit::Exact:
      return true;
    case TKeyFit::TooLow:
      // Below the type: a lower bound bounds nothing; no value lies below
      // an upper one.
      if (lower) return false;
      emptyRange_ = true;
      return false;
    case TKeyFit::TooHigh:
      if (!lower) return false;
      emptyRange_ = true;
      return false;
    case TKeyFit::Inexact: {
      // A cut text is no bound in the collation. A rounded or truncated
      // number or date is the nearest key value on one side: inside the
      // bound it stays in (inclusive), outside it stays out (exclusive).
      if (IsStringType(field.GetType())) return false;
      const int order = CompareVariants3(stored, bound.value, 0, 0);
      bound.inclusive = order == zkCmpNull || order == zkCmpEqual || (order == zkCmpGreater) == lower;
      bound.value = std::move(stored);
      return true;
    }
    case TKeyFit::Unstorable:
      return false;
  }
  return false;
}

bool TzkSqlRowRange::ComputeKeyRange(TzkSqlContext* context) {
  const TzkSqlKeyRelation& relation = *KeyRelation;
  const int32_t n = relation.GetDepth();
  // Every value below a side's count is written here; one at or above it
  // is never read.
  if (lowKey_.size() != static_cast<size_t>(n)) lowKey_.assign(static_cast<size_t>(n), TzkVariant());
  if (highKey_.size() != static_cast<size_t>(n)) highKey_.assign(static_cast<size_t>(n), TzkVariant());
  lowCount_ = highCount_ = n;
  lowInclusive_ = highInclusive_ = true;
  partialLength_ = 0;
  emptyRange_ = false;
  equalityRange_ = false;
  TzkVariant stored;
  const TzkSqlKeySegment& last = relation.GetSegment(n - 1);
  // The equal prefix: each value must be a key value as it is.
  for (int32_t i = 0; i < n - 1; ++i) {
    const TzkSqlKeySegment& segment = relation.GetSegment(i);
    const TzkVariant& value = LowValues[static_cast<size_t>(i)];
    if (FitKeyValue(context, *segment.Field, value, stored) != TKeyFit::Exact) return false;
    lowKey_[static_cast<size_t>(i)] = value;
    // (An all-equality range passes lowKey_ for both ends: its highKey_
    // is never read.)
    if (last.Operator != roEqual) highKey_[static_cast<size_t>(i)] = value;
  }
  const size_t at = static_cast<size_t>(n - 1);
  const TzkVariant& first = LowValues[at];
  switch (last.Operator) {
    case roEqual:
      if (FitKeyValue(context, *last.Field, first, stored) != TKeyFit::Exact) return false;
      lowKey_[at] = first;
      equalityRange_ = true;
      return true;
    case roLikePrefix:
      lowKey_[at] = first;
      highKey_[at] = first;
      lowCount_ = highCount_ = n - 1;
      partialLength_ = PrefixLength(first);
      return true;
    case roLessEqual:
    case roLess:
    case roGreater:
    case roGreaterEqual:
      break;
    default:
      zkAssert(false, "a key relation's last operator is =, <=, <, >, >= or %");
  }
  // The bounds of the last segment in value order...
  TBound lower, upper;
  TBound& firstBound = IsUpperOperator(last.Operator) ? upper : lower;
  firstBound = {true, last.Operator == roLessEqual || last.Operator == roGreaterEqual, first};
  const bool secondOpposite = IsUpperOperator(last.Operator) ? IsLowerOperator(last.SecondOperator)
                                                             : IsUpperOperator(last.SecondOperator);
  if (secondOpposite) {
    TBound& second = IsUpperOperator(last.Operator) ? lower : upper;
    second = {true, last.SecondOperator == roLessEqual || last.SecondOperator == roGreaterEqual, HighValues[at]};
  }
  if (lower.present && !FitBound(context, *last.Field, lower, true)) lower.present = false;
  if (upper.present && !FitBound(context, *last.Field, upper, false)) upper.present = false;
  if (emptyRange_) return false;
  // ...then in key order: a descending segment swaps them.
  const TBound& lowSide = last.Ascending ? lower : upper;
  const TBound& highSide = last.Ascending ? upper : lower;
  if (lowSide.present) {
    lowKey_[at] = lowSide.value;
    lowInclusive_ = lowSide.inclusive;
  } else {
    lowCount_ = n - 1;
  }
  if (highSide.present) {
    highKey_[at] = highSide.value;
    highInclusive_ = highSide.inclusive;
  } else {
    highCount_ = n - 1;
  }
  return true;
}

void TzkSqlRowRange::TakeRelationShape() {
  const TzkSqlKeyRelation& relation = *KeyRelation;
  const int32_t n = relation.GetDepth();
  pureEquality_ = relation.Factor != nullptr && !dynamic_cast<TzkSqlCPIs*>(relation.Factor->Predicate());
  equalitiesOnly_ = true;
  for (int32_t i = 0; i < n; ++i) {
    const TzkSqlKeySegment& segment = relation.GetSegment(i);
    pureEquality_ = pureEquality_ && segment.Operator == roEqual && !segment.IsString;
    equalitiesOnly_ = equalitiesOnly_ && (segment.Operator == roEqual || segment.Operator == roIn) &&
                      segment.SecondOperator == roNone;
  }
  relationShapeOf_ = KeyRelation;
}

namespace {

// A plain comparison of a column with a value, as the key relation read it.
bool PlainComparison(const TzkSqlCondFactor* factor) {
  const auto* simple = factor ? dynamic_cast<const TzkSqlCPSimple*>(factor->Predicate()) : nullptr;
  return simple && !simple->AllOrAny && !factor->Negated && factor->ForcedTruth() == stUnknown;
}

}  // namespace

bool TzkSqlRowRange::ClosedRangeAnswers() const {
  const TzkSqlKeyRelation& relation = *KeyRelation;
  if (relation.GetDepth() != 1 || lowCount_ != 1 || highCount_ != 1 || emptyRange_) return false;
  const TzkSqlKeySegment& segment = relation.GetSegment(0);
  // An integer column bounded on both sides by two plain comparisons with
  // numbers: the range's keys (NULL outside it) are exactly the values both
  // comparisons accept, the bounds fitted to the integers (FitBound).
  if (segment.IsString || !segment.Exact || !segment.SecondExact || !segment.Field ||
      !IsIntegerType(segment.Field->GetType()) || !IsRangeOperator(segment.Operator) ||
      !IsRangeOperator(segment.SecondOperator) || segment.SecondFactor == relation.Factor ||
      !PlainComparison(relation.Factor) || !PlainComparison(segment.SecondFactor))
    return false;
  return LowValues[0].IsNumeric() && HighValues[0].IsNumeric();
}

void TzkSqlRowRange::SetKeyRangeOnTable() {
  // Both ends of an equality range are one array: the proxy builds the
  // bound once.
  Table->SetRange(lowKey_, equalityRange_ ? lowKey_ : highKey_, lowCount_, highCount_, lowInclusive_, highInclusive_,
                  partialLength_);
}

void TzkSqlRowRange::RangeScan(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward) {
  const TzkSqlKeyRelation& relation = *KeyRelation;
  const int32_t n = relation.GetDepth();
  TzkSqlCondFactor* forced = nullptr;
  TzkSqlCondFactor* forcedSecond = nullptr;
  TScopeExit cleanup([&] {
    if (forced) forced->ClearForced();
    if (forcedSecond) forcedSecond->ClearForced();
    static_cast<void>(Table->ResetRange());  // 0 for a table cursor
  });
  if (keyIndex_.resolved && !keySourcesKnown_) CheckKeySources(context);
  const bool sourced = keyIndex_.resolved && keySourcesKnown_ && !keySources_.empty();
  if (relationShapeOf_ != KeyRelation) TakeRelationShape();
  const bool soleLookup = pureEquality_ && !backward && keyIndex_.resolved && keyIndex_.number >= 0;
  // A join's inner table read by its one integer key field from a plain
  // integer column of another table (the chain's lookups): the column's
  // stored value as the integer it holds (the value GetValue would make,
  // with no variant) and the index's search key made from it. A NULL, a
  // column of another kind or read from elsewhere (a grouping key), or a
  // read the index declines (another key shape, a value outside the key
  // field's type) leaves it to the general way below, which reads the
  // value again.
  if (soleLookup && n == 1 && sourced && relation.GetSegment(0).SecondOperator == roNone) {
    const TzkSqlFieldProxy* source = keySources_[0];
    int64_t key = 0;
    bool found = false;
    if (source && zkSqlNativeKeyKind(*source) != TzkSqlNativeKey::None && source->ReadsStoredBytes(context) &&
        zkSqlReadNativeKey(*source, key) && Table->ReadSoleRecordByIntegerValue(keyIndex_.number, key, found)) {
      if (found) {
        forced = relation.Factor;
        forced->ForceTrue();
        static_cast<void>(TzkSqlRowRangeList::OnRow(&list, context));
      }
      return;
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    const TzkSqlKeySegment& segment = relation.GetSegment(i);
    TzkVariant& value = LowValues[static_cast<size_t>(i)];
    if (TzkSqlFieldProxy* source = sourced ? keySources_[static_cast<size_t>(i)] : nullptr) {
      // (EvaluateKeyValue without the expression: the column's value.)
      source->GetValue(context, value);
      if (value.IsEmpty()) value = TzkVariant::Null();
      AsKeyValue(*segment.Field, value);
    } else {
      EvaluateKeyValue(context, segment.Value, *segment.Field, value);
    }
    HighValues[static_cast<size_t>(i)] = value;
    if (value.IsNull() && !segment.NullAllowed) return;  // no row can qualify
  }
  for (int32_t i = 0; i < n; ++i) {
    const TzkSqlKeySegment& segment = relation.GetSegment(i);
    if (segment.SecondOperator == roNone || !segment.SecondValue) continue;
    TzkVariant& value = HighValues[static_cast<size_t>(i)];
    EvaluateKeyValue(context, segment.SecondValue, *segment.Field, value);
    if (value.IsNull() && !segment.NullAllowed) return;
  }
  // A lookup of the nested loop in a unique key with integer values (a
  // join's inner table read by its key): the one entry read by the cursor
  // from a search key built straight from the values, no range made,
  // checked or reset and no value fitted (an integer the field's type
  // holds is a key as it is; any other value leaves this path); the factor
  // forced as below. One value of an index over one integer field: the
  // index makes the search key from it.
  if (soleLookup) {
    bool found = false;
    if (Table->ReadSoleRecordByIntegerValues(keyIndex_.number, LowValues, found)) {
      if (found) {
        forced = relation.Factor;
        forced->ForceTrue();
        static_cast<void>(TzkSqlRowRangeList::OnRow(&list, context));
      }
      return;
    }
  }
  if (!ComputeKeyRange(context)) return;
  // Pure equality with values that are keys as they are: the range holds
  // exactly the rows the factor accepts.
  if (pureEquality_) {
    forced = relation.Factor;
    if (LowValues[0].IsNull() || HighValues[0].IsNull())
      forced->ForceFalse();
    else
      forced->ForceTrue();
  } else if (ClosedRangeAnswers()) {
    // Both bounding factors hold for every key of the range: they are not
    // evaluated again per row.
    forced = relation.Factor;
    forcedSecond = relation.GetSegment(0).SecondFactor;
    forced->ForceTrue();
    forcedSecond->ForceTrue();
  }
  SetKeyRangeOnTable();
  if (StepEqualityRange(context, list, backward)) return;
  IterateTable(context, backward, &TzkSqlRowRangeList::OnRow, &list);
}

bool TzkSqlRowRange::StepEqualityRange(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward) {
  // A lookup of the nested loop (every segment an equality, as a join's
  // inner table is keyed) mostly reads a record or a few. A walk searches
  // the index for both ends of the range before it reads; First searches
  // for the start only and Next stops at the end's key, but each step then
  // costs more than a record of the walk: stepping pays while the lookups
  // average at most kSteppedRecords records.
  constexpr uint64_t kSteppedRecords = 4;
  constexpr uint64_t kTrialLookups = 16;
  if (backward) return false;
  if (relationShapeOf_ != KeyRelation) TakeRelationShape();
  if (!equalitiesOnly_) return false;
  if (steppedLookups_ >= kTrialLookups && steppedRecords_ > kSteppedRecords * steppedLookups_) return false;
  // Only the cursor's own index (a side table of an extra index is walked
  // by IterateTable).
  // (The active index is the key relation's: keyIndex_.number.)
  TzkServerTableCursor* cursor = Table->GetTableCursor();
  if (!cursor || !cursor->IndexEngine() || keyIndex_.number != cursor->IndexEngine()->GetIndexId()) return false;
  // The cursor's range is one whole key, both ends inclusive, of an index
  // without duplicates (or with duplicates among keys holding a NULL only,
  // as a UNIQUE index over nullable columns, and a key without one): it
  // holds one entry at most, and the step to the second (a search for the
  // range's end) is left out.
  const TzkBaseIndexEngine& index = *cursor->IndexEngine();
  const TzkCursorRange& start = cursor->RangeStart();
  const TzkCursorRange& end = cursor->RangeEnd();
  const bool single = start.active && end.active && start.fieldCount == 0 && end.fieldCount == 0 &&
                      start.partialLength == 0 && end.partialLength == 0 && !start.exclusive && !end.exclusive &&
                      index.KeyEngine().CompareKeys(start.key.data(), end.key.data(), 0, 0) == 0 &&
                      (!index.AllowsDuplicates() ||
                       (index.DuplicatesOnlyWithNull() && !index.KeyEngine().KeyHasNull(start.key.data())));
  ++steppedLookups_;
  // The one entry such a range can hold: one hit search and its record
  // read under one table access (TzkSqlTableProxy::ReadSoleRecordInRange),
  // with no range check of the landing key and no step machinery; the
  // path is left on the record, as First leaves it. Where the cursor
  // declines (a filter), First below.
  if (single) {
    bool found = false;
    if (Table->ReadSoleRecordInRange(found)) {
      if (found) {
        ++steppedRecords_;
        static_cast<void>(TzkSqlRowRangeList::OnRow(&list, context));
      }
      return true;
    }
  }
  for (bool found = Table->First(); found; found = !single && Table->Next()) {
    ++steppedRecords_;
    if (!TzkSqlRowRangeList::OnRow(&list, context)) break;
  }
  return true;
}

void TzkSqlRowRange::ExpandIn(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward) {
  zkAssert(KeyRelation->GetDepth() == 1, "an IN relation has one segment");
  TzkSqlNode* operand = KeyRelation->GetSegment(0).Value;
  zkAssert(operand != nullptr, "an IN relation names its operand");
  scannedKeys_.clear();
  scannedKeyBytes_.clear();
  // Keys are compared only when the cursor's own index is the active one
  // (a side table of another index keeps its range elsewhere).
  // (The active index is the key relation's: keyIndex_.number.)
  const TzkServerTableCursor* cursor = Table->GetTableCursor();
  compareKeys_ = cursor && cursor->IndexEngine() && keyIndex_.number == cursor->IndexEngine()->GetIndexId();
  TScopeExit cleanup([&] {
    scannedKeys_.clear();
    scannedKeyBytes_.clear();
    static_cast<void>(Table->ResetRange());  // 0 for a table cursor
  });
  if (dynamic_cast<TzkSqlInSimple*>(operand))
    ExpandInList(context, list, backward, *operand);
  else
    ExpandInQuery(context, list, backward, *operand);
}

bool TzkSqlRowRange::InAnsweredByKey() const {
  // The column itself (no case fold or other function around it) of an
  // integer type under a plain IN list: its key is the column's value, so
  // a key equal to an integer item is a row the list accepts. Texts
  // (collations, trimming), numbers with a tolerance and Booleans are
  // left to the predicate.
  const TzkSqlKeySegment& segment = KeyRelation->GetSegment(0);
  TzkSqlCondFactor* factor = KeyRelation->Factor;
  if (!factor || factor->Negated || !segment.Exact || segment.IsString || !IsIntegerType(segment.Field->GetType()))
    return false;
  const auto* in = dynamic_cast<const TzkSqlCPIn*>(factor->Predicate());
  const auto* items = in ? dynamic_cast<const TzkSqlInSimple*>(in->Operand.get()) : nullptr;
  return items != nullptr && !items->Negated;
}

void TzkSqlRowRange::ExpandInList(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward,
                                  TzkSqlNode& operand) {
  auto& in = static_cast<TzkSqlInSimple&>(operand);
  const int32_t count = in.Items().GetCount();
  if (count == 0) return;
  // Items equal as values are scanned once: by their keys where the
  // cursor's own index compares them (ScanInValue), else by the list (made
  // only then: it is a table of 967 chains to clear).
  const TzkLocaleDescriptor* locale = in.Item(0)->GetLocale(context);
  std::optional<TzkSqlUniqueVariantList> seen;
  const TzkSqlFieldProxy& field = *KeyRelation->GetSegment(0).Field;
  const bool keyAnswers = InAnsweredByKey();
  TzkVariant value;
  for (int32_t i = 0; i < count && !list.stopped_; ++i) {
    bool converted = false;
    EvaluateKeyValue(context, in.Item(i), field, value, &converted);
    TrimInItem(value);
    if (value.IsNull()) continue;
    if (!compareKeys_) {
      if (!seen) seen.emplace(locale);
      if (!seen->Add(value)) continue;
    }
    LowValues[0] = value;
    HighValues[0] = value;
    // An integer item as it was given (not a Boolean made a number).
    ScanInValue(context, list, backward, LowValues[0], keyAnswers && !converted && value.IsInteger(),
                compareKeys_ ? &seen : nullptr, locale);
  }
}

void TzkSqlRowRange::ExpandInQuery(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward,
                                   TzkSqlNode& operand) {
  auto* sub = dynamic_cast<TzkSqlInSub*>(&operand);
  zkAssert(sub != nullptr, "an IN relation's operand is a list or a sub-query");
  IzkSqlQueryOperand& query = sub->Operand();
  const TzkLocaleDescriptor* locale = query.GetFirstColumnLocale(context);
  const TzkLCID lcid = locale ? locale->GetLocale() : 2048;
  std::vector<TzkVariant> values;
  query.GetColumnValues(context, values);
  const bool wasDriven = sub->RangeDriven;
  sub->RangeDriven = true;
  TScopeExit restore([&] { sub->RangeDriven = wasDriven; });
  const TzkSqlFieldProxy& field = *KeyRelation->GetSegment(0).Field;
  TzkVariant previous;
  for (const TzkVariant& value : values) {
    if (list.stopped_) break;
    if (!previous.IsNullOrEmpty()) {
      const int order = CompareVariants3(value, previous, lcid, 0);
      if (order == zkCmpEqual || order == zkCmpNull) continue;
    }
    previous = value;
    if (value.IsNull()) continue;
    LowValues[0] = value;
    AsKeyValue(field, LowValues[0]);
    HighValues[0] = LowValues[0];
    ScanInValue(context, list, backward, LowValues[0], false, nullptr, nullptr);
  }
}

void TzkSqlRowRange::ScanInValue(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward,
                                 const TzkVariant& value, bool keyAnswers,
                                 std::optional<TzkSqlUniqueVariantList>* seen, const TzkLocaleDescriptor* locale) {
  zkAssert(&value == &LowValues[0], "an IN value is scanned from LowValues");
  TzkVariant stored;
  // An IN value that is no key as it is matches no row.
  if (FitKeyValue(context, *KeyRelation->GetSegment(0).Field, value, stored) != TKeyFit::Exact) return;
  // (LowValues for both ends: the bound is built once.)
  Table->SetRange(LowValues, LowValues, 1, 1, true, true, 0);
  // Two values may build one key (1 and 1.0; 'abc' and 'ABC' on an index
  // that ignores case): each key is scanned once per expansion. Without a
  // key to compare, the list's values are (`seen`).
  TzkServerTableCursor* cursor = Table->GetTableCursor();
  if (compareKeys_ && !cursor->RangeStart().active) {
    if (seen) {
      if (!*seen) seen->emplace(locale);
      if (!(*seen)->Add(value)) return;
    }
  } else if (compareKeys_) {
    const TzkBaseKeyEngine& keys = cursor->IndexEngine()->KeyEngine();
    const std::vector<uint8_t>& key = cursor->RangeStart().key;
    const size_t length = key.size();
    const auto keyAt = [&](size_t offset) { return scannedKeyBytes_.data() + offset; };
    const auto at = std::lower_bound(scannedKeys_.begin(), scannedKeys_.end(), key.data(),
                                     [&](size_t offset, const uint8_t* k) {
                                       return keys.CompareKeys(keyAt(offset), k, 1, 0) < 0;
                                     });
    if (at != scannedKeys_.end() && keys.CompareKeys(keyAt(*at), key.data(), 1, 0) == 0) return;
    const size_t offset = scannedKeyBytes_.size();
    scannedKeyBytes_.insert(scannedKeyBytes_.end(), key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
    scannedKeys_.insert(at, offset);
  }
  // A value that is a key as it is and that the key answers exactly: the
  // range holds only rows the IN factor accepts, which is then not asked
  // again per row.
  TzkSqlCondFactor* forced = keyAnswers ? KeyRelation->Factor : nullptr;
  if (forced) forced->ForceTrue();
  TScopeExit clear([&] {
    if (forced) forced->ClearForced();
  });
  if (!StepEqualityRange(context, list, backward)) IterateTable(context, backward, &TzkSqlRowRangeList::OnRow, &list);
}

namespace {

// A factor's key relation on the key field `keyField` of `index` (its
// segment facts `segment`) with an operator accepted by `accept`, when
// that key field serves the comparison; `value` receives its value
// expression.
template <class TAccept>
bool RelationOnKeyField(TzkSqlCondFactor* factor, TzkSqlContext* context, TzkSqlTableProxy* table,
                        std::string_view index, int32_t keyField, const TzkSqlIndexSegmentInfo& segment,
                        TAccept&& accept, TzkSqlRelOp& op, TzkSqlNode*& value) {
  TzkSqlFieldProxy* field = nullptr;
  bool exact = false, nullRelation = false;
  if (!FactorKeyRelation(factor, context, table, field, op, value, exact, nullRelation, true)) return false;
  if (!field || field->GetOwner() != table || field->GetFieldNumber() != segment.fieldNumber || !accept(op))
    return false;
  return zkSqlSegmentServes(context, *table, index, keyField, segment, *field, op, value, exact);
}

const char* NullBehaviourWord(uint8_t behaviour) {
  static const char* const kWords[] = {"nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only"};
  return behaviour < 5 ? kWords[behaviour] : "";
}

}  // namespace

bool TzkSqlRowRange::SelectBestIndex(TzkSqlContext* context, TzkSqlTableProxy* table, TzkSqlFactorList& factors,
                                     const TzkSqlRangeLog* log) {
  emptyRange_ = false;
  const auto isEqual = [](TzkSqlRelOp op) { return op == roEqual; };
  const auto columnName = [&](const TzkSqlIndexSegmentInfo& segment) {
    TzkSqlFieldProxy* field = table->GetField(segment.fieldNumber);
    return field ? field->GetName() : std::string();
  };
  // The last factor giving = on the key field; a factor that raises is
  // dropped.
  const auto findEqual = [&](std::string_view index, int32_t keyField, const TzkSqlIndexSegmentInfo& segment) {
    for (size_t i = factors.size(); i-- > 0;) {
      TzkSqlRelOp op = roNone;
      TzkSqlNode* value = nullptr;
      try {
        if (RelationOnKeyField(factors[i].get(), context, table, index, keyField, segment, isEqual, op, value)) {
          if (log) log->Write("  Found equal expression for field " + columnName(segment) + " : " + zkSqlNodeText(*value));
          return true;
        }
      } catch (const std::exception&) {
        factors.erase(factors.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return false;
  };
  const auto hasRange = [&](std::string_view index, int32_t keyField, const TzkSqlIndexSegmentInfo& segment) {
    for (auto& factor : factors) {
      TzkSqlRelOp op = roNone;
      TzkSqlNode* value = nullptr;
      try {
        if (RelationOnKeyField(factor.get(), context, table, index, keyField, segment, IsRangeOperator, op, value)) {
          if (log)
            log->Write("  Found non-equal expression for field " + columnName(segment) + " : " + zkSqlNodeText(*value));
          return true;
        }
      } catch (const std::exception&) {
      }
    }
    return false;
  };

  // (The caller writes the heading with the table's display name.)
  int32_t bestScore = 0;
  int32_t bestEqual = 0;
  std::string bestName;
  TzkSqlIndexSegmentInfoArray bestSegments;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    std::string name;
    table->GetIndexName(i, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool filtered = false;
    table->GetIndexInfo(name, duplicates, constraint, segments, segmentCount, filtered);
    if (filtered || segmentCount == 0) continue;
    if (log) {
      log->Write("  possible candidate key:" + name);
      std::string line = " ( ";
      for (const auto& segment : segments) line += columnName(segment) + " [" + NullBehaviourWord(segment.nullBehaviour) + "]";
      log->Write(line + ")");
    }
    int32_t equal = 0;
    while (equal < segmentCount && findEqual(name, equal, segments[static_cast<size_t>(equal)])) ++equal;
    int32_t score = equal;
    if (equal < segmentCount && segments[static_cast<size_t>(equal)].ascending &&
        hasRange(name, equal, segments[static_cast<size_t>(equal)]))
      ++score;
    if (score > bestScore) {
      bestScore = score;
      bestEqual = equal;
      bestName = std::move(name);
      bestSegments = std::move(segments);
    }
  }
  if (bestScore == 0) {
    if (log) {
      log->Write("No suitable index found");
      log->Write(" ");
    }
    return false;
  }
  if (log) {
    log->Write("Best key:" + bestName);
    log->Write(" depth:" + std::to_string(bestScore));
  }

  table->SetActiveIndex(bestName);
  const auto k = static_cast<size_t>(bestScore);
  lowKey_.assign(k, TzkVariant());
  highKey_.assign(k, TzkVariant());
  lowCount_ = highCount_ = bestScore;
  lowInclusive_ = highInclusive_ = true;
  partialLength_ = 0;
  TzkVariant value, stored;
  for (int32_t j = 0; j < bestEqual && !emptyRange_; ++j) {
    const TzkSqlIndexSegmentInfo& segment = bestSegments[static_cast<size_t>(j)];
    const int32_t fieldNumber = segment.fieldNumber;
    for (auto& factor : factors) {
      TzkSqlRelOp op = roNone;
      TzkSqlNode* node = nullptr;
      try {
        if (!RelationOnKeyField(factor.get(), context, table, bestName, j, segment, isEqual, op, node)) continue;
      } catch (const std::exception&) {
        continue;
      }
      EvaluateKeyValue(context, node, *table->GetField(fieldNumber), value);
      // NULL or a value the key cannot hold: no row is equal to it.
      if (value.IsNull() || FitKeyValue(context, *table->GetField(fieldNumber), value, stored) != TKeyFit::Exact)
        emptyRange_ = true;
      lowKey_[static_cast<size_t>(j)] = value;
      highKey_[static_cast<size_t>(j)] = value;
      break;
    }
  }
  if (bestScore > bestEqual && !emptyRange_) {
    // Every range factor of the term must hold, so any of their bounds
    // keeps the range a superset; numbers and dates keep the tightest on
    // each side, texts the first (their order is the index's collation).
    const TzkSqlIndexSegmentInfo& segment = bestSegments[static_cast<size_t>(bestEqual)];
    const int32_t fieldNumber = segment.fieldNumber;
    TzkSqlFieldProxy& field = *table->GetField(fieldNumber);
    const bool text = IsStringType(field.GetType());
    TBound lower, upper;
    for (auto& factor : factors) {
      TzkSqlRelOp op = roNone;
      TzkSqlNode* node = nullptr;
      try {
        if (!RelationOnKeyField(factor.get(), context, table, bestName, bestEqual, segment, IsRangeOperator, op, node))
          continue;
      } catch (const std::exception&) {
        continue;
      }
      TBound bound;
      bound.present = true;
      bound.inclusive = op == roLessEqual || op == roGreaterEqual;
      EvaluateKeyValue(context, node, field, bound.value);
      if (bound.value.IsNull()) {
        emptyRange_ = true;  // nothing compares with NULL
        break;
      }
      const bool isLower = IsLowerOperator(op);
      if (!FitBound(context, field, bound, isLower)) {
        if (emptyRange_) break;
        continue;
      }
      TBound& side = isLower ? lower : upper;
      if (!side.present) {
        side = std::move(bound);
        continue;
      }
      if (text) continue;
      const int order = CompareVariants3(bound.value, side.value, 0, 0);
      if (order == zkCmpNull) continue;
      const bool tighter = isLower ? order == zkCmpGreater : order == zkCmpLess;
      if (tighter || (order == zkCmpEqual && !bound.inclusive)) side = std::move(bound);
    }
    const size_t at = k - 1;
    if (lower.present) {
      lowKey_[at] = lower.value;
      lowInclusive_ = lower.inclusive;
    } else {
      lowCount_ = bestScore - 1;
    }
    if (upper.present) {
      highKey_[at] = upper.value;
      highInclusive_ = upper.inclusive;
    } else {
      highCount_ = bestScore - 1;
    }
  }
  if (log) {
    log->Write("Applying filter index range using index" + bestName);
    log->Write(" range - low depth:" + std::to_string(lowCount_) + " high depth:" + std::to_string(highCount_) +
               " ilo:" + (lowInclusive_ ? "Yes" : "No") + " ihi:" + (highInclusive_ ? "Yes" : "No"));
    log->Write(" ");
  }
  if (!emptyRange_) table->SetRange(lowKey_, highKey_, lowCount_, highCount_, lowInclusive_, highInclusive_, 0);
  return true;
}

void TzkSqlRowRange::FindKeySources(TzkSqlContext* context) {
  keySourcesKnown_ = true;
  keySources_.clear();
  keySourcePaths_.clear();
  keySourcesOf_ = KeyRelation;
  const TzkSqlKeyRelation& relation = *KeyRelation;
  const auto n = static_cast<size_t>(relation.GetDepth());
  bool any = false;
  std::vector<TzkSqlFieldProxy*> sources(n, nullptr);
  std::vector<TKeySourcePath> paths(n);
  for (size_t i = 0; i < n; ++i) {
    TzkSqlNode* value = relation.GetSegment(static_cast<int32_t>(i)).Value;
    auto* expression = zkSqlNodeAs<TzkSqlSimpleExpression>(value);
    TzkSqlFieldProxy* field = nullptr;
    if (!expression || !expression->GetSourceField(context, field) || !field) continue;
    if (field->GetOwner() == Table) continue;
    // (Only a column factor answers a source field.)
    auto* column = zkSqlNodeAs<TzkSqlFacColumn>(expression->SingleFactor());
    if (!column || column->FieldRef()->ResolvedFieldProxy() != field) continue;
    sources[i] = field;
    paths[i] = {value, column, column->FieldRef()};
    any = true;
  }
  if (!any) return;
  keySources_ = std::move(sources);
  keySourcePaths_ = std::move(paths);
}

bool TzkSqlRowRange::KeptKeySourcesStand() const {
  if (keySourcesOf_ != KeyRelation) return false;
  const TzkSqlKeyRelation& relation = *KeyRelation;
  for (size_t i = 0; i < keySources_.size(); ++i) {
    TzkSqlFieldProxy* field = keySources_[i];
    if (!field) continue;
    const TKeySourcePath& path = keySourcePaths_[i];
    // The node found a simple expression then (a lone literal's terms are
    // made when asked: it is asked nothing).
    if (relation.GetSegment(static_cast<int32_t>(i)).Value != path.value) return false;
    const auto* expression = static_cast<const TzkSqlSimpleExpression*>(path.value);
    if (expression->HoldsLoneLiteral()) return false;
    const TzkSqlFac* factor = expression->SingleFactor();
    if (factor != path.column || factor->Negated) return false;
    const TzkSqlFieldRef* ref = static_cast<const TzkSqlFacColumn*>(factor)->FieldRef();
    if (ref != path.ref || ref->ResolvedFieldProxy() != field || field->GetOwner() == Table) return false;
  }
  return true;
}

void TzkSqlRowRange::CheckKeySources(TzkSqlContext* context) {
  if (KeptKeySourcesStand()) {
    keySourcesKnown_ = true;
    return;
  }
  FindKeySources(context);
}

void TzkSqlRowRange::ResolveKeyIndex() {
  keySourcesKnown_ = false;
  keyIndex_ = TKeyIndex{};
  if (KeyRelation && KeyRelation->Factor) {
    keyIndex_.number = Table->IndexOf(KeyRelation->IndexName);
    keyIndex_.keyed = keyIndex_.number >= 0 || Table->IndexExists(KeyRelation->IndexName);
  }
  keyIndex_.resolved = true;
}

void TzkSqlRowRange::RunRowRange(TzkSqlContext* context, TzkSqlRowRangeList& list, bool backward) {
  const TzkSqlFactorList* outerPending = context ? context->PendingFactors : nullptr;
  TScopeExit restorePending([&] {
    if (context) context->PendingFactors = outerPending;
  });
  if (context) context->PendingFactors = nullptr;
  try {
    bool keyed = keyIndex_.keyed;
    if (!keyIndex_.resolved) {
      keyed = false;
      if (KeyRelation && KeyRelation->Factor) {
        keyIndex_.number = Table->IndexOf(KeyRelation->IndexName);
        keyed = keyIndex_.number >= 0 || Table->IndexExists(KeyRelation->IndexName);
      }
    }
    if (keyed) {
      const auto n = static_cast<size_t>(KeyRelation->GetDepth());
      // (Every value a scan reads is evaluated first: only the sizes matter.)
      if (LowValues.size() != n) LowValues.assign(n, TzkVariant());
      if (HighValues.size() != n) HighValues.assign(n, TzkVariant());
      // (The index a nested loop's lookups read at every outer row stays
      // active between them: the name compared here, not looked up.)
      if (Table->GetActiveIndexName() != KeyRelation->IndexName) Table->SetActiveIndex(KeyRelation->IndexName);
      if (KeyRelation->GetSegment(0).Operator == roIn)
        ExpandIn(context, list, backward);
      else
        RangeScan(context, list, backward);
      return;
    }
    NoIndex = true;
    emptyRange_ = false;
    TScopeExit resetRange([&] { static_cast<void>(Table->ResetRange()); });  // 0 for a table cursor
    const bool hasFilters = filterFactors_ && !filterFactors_->empty();
    if (hasFilters) NoIndex = !SelectBestIndex(context, Table, *filterFactors_);
    if (NoIndex) {
      Table->SetActiveIndex("");
      // A join result in a statement that reads a meta table
      // (QueryOwnerJoin: the join's ContainsMetaTable) is scanned without
      // early pruning; the residual factors still decide each row at the
      // end, so the rows are the same.
      if (hasFilters && context && !filterFactors_->empty() && !Table->QueryOwnerJoin())
        context->PendingFactors = filterFactors_.get();
    }
    if (!emptyRange_) IterateTable(context, backward, &TzkSqlRowRangeList::OnRow, &list);
  } catch (...) {
    try {
      Table->SetActiveIndex("");
    } catch (...) {
      // The scan's own failure is the one reported.
    }
    throw;
  }
}

// ---- TzkSqlRowRangeList -----------------------------------------------------------------

TzkSqlRowRangeList::~TzkSqlRowRangeList() = default;

void TzkSqlRowRangeList::Add(std::unique_ptr<TzkSqlRowRange> range) { ranges_.push_back(std::move(range)); }

void TzkSqlRowRangeList::InsertFirst(std::unique_ptr<TzkSqlRowRange> range) {
  ranges_.insert(ranges_.begin(), std::move(range));
}

std::unique_ptr<TzkSqlRowRange> TzkSqlRowRangeList::Delete(int32_t index) {
  auto at = ranges_.begin() + static_cast<std::ptrdiff_t>(index);
  std::unique_ptr<TzkSqlRowRange> range = std::move(ranges_.at(static_cast<size_t>(index)));
  ranges_.erase(at);
  return range;
}

void TzkSqlRowRangeList::Assign(const TzkSqlRowRangeList& other) {
  if (&other == this) return;
  Clear();
  for (const auto& source : other.ranges_) {
    auto range = std::make_unique<TzkSqlRowRange>(source->Table);
    range->KeyRelation = source->KeyRelation;
    range->OuterPartner = source->OuterPartner;
    range->OuterSide = source->OuterSide;
    range->EstimatedRows = source->EstimatedRows;
    ranges_.push_back(std::move(range));
  }
  OuterJoin = other.OuterJoin;
}

bool TzkSqlRowRangeList::HasKeyFactor(const TzkSqlCondFactor* factor) const noexcept {
  for (const auto& range : ranges_) {
    if (range->KeyRelation && range->KeyRelation->Factor == factor) return true;
  }
  return false;
}

namespace {

bool ValueDependsOnTable(TzkSqlNode* node, TzkSqlContext* context, TzkSqlTableProxy* table) {
  if (!node) return false;
  if (auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(node)) return expression->DependsOnTable(context, table);
  if (auto* list = dynamic_cast<TzkSqlInSimple*>(node)) {
    for (int32_t i = 0; i < list->Items().GetCount(); ++i) {
      if (list->Item(i)->DependsOnTable(context, table)) return true;
    }
    return false;
  }
  if (auto* in = dynamic_cast<TzkSqlIn*>(node)) return in->DependsOnTable(context, table);
  return false;
}

}  // namespace

int32_t TzkSqlRowRangeList::FindRangeUsingTable(TzkSqlContext* context, TzkSqlTableProxy* table) const {
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const TzkSqlKeyRelation* relation = ranges_[i]->KeyRelation.get();
    if (!relation) continue;
    for (int32_t s = 0; s < relation->GetDepth(); ++s) {
      const TzkSqlKeySegment& segment = relation->GetSegment(s);
      if (ValueDependsOnTable(segment.Value, context, table) ||
          ValueDependsOnTable(segment.SecondValue, context, table))
        return static_cast<int32_t>(i);
    }
  }
  return -1;
}

void TzkSqlRowRangeList::CheckDeadline() { zkCheckTimeout(); }

void TzkSqlRowRangeList::Run(TzkSqlContext* context, TzkSqlCondTerm* term, bool backward, void* callbackArg,
                             TCallback callback, void* userData) {
  Backward = backward;
  term_ = term;
  callback_ = callback;
  userData_ = userData;
  callbackArg_ = callbackArg;
  context_ = context;
  stopped_ = false;
  // The factors by level of the last run stand when every level was taken
  // from it unchanged (AssignLevels): a chain's run sorted each of its
  // factors into its level again.
  const bool levelsKept = term && AssignLevels(context, *term) && levelFactorsKept_ &&
                          levelFactors_.size() == ranges_.size();
  if (!levelsKept) {
    for (std::vector<TzkSqlCondFactor*>& factors : levelFactors_) factors.clear();
    levelFactorsKept_ = false;
  }
  if (term && !levelsKept) {
    levelFactors_.resize(ranges_.size());
    const auto outermost = static_cast<int32_t>(ranges_.size()) - 1;
    for (int32_t i = 0; outermost >= 0 && i < term->GetFactorCount(); ++i) {
      TzkSqlCondFactor* factor = term->GetFactor(i);
      levelFactors_[static_cast<size_t>(std::clamp(factor->Level, 0, outermost))].push_back(factor);
    }
    levelFactorsKept_ =
        std::all_of(levels_.begin(), levels_.end(), [](const auto& level) { return level.second >= 0; });
  }
  if (ranges_.empty()) return;
  // The caller may have looked every range's key index up for this run
  // (the row builder) and forgets them itself.
  const bool resolved = std::all_of(ranges_.begin(), ranges_.end(),
                                    [](const auto& range) { return range->KeyIndexResolved(); });
  TScopeExit forget([this, resolved] {
    if (resolved) return;
    for (const auto& range : ranges_) range->ForgetKeyIndex();
  });
  if (!resolved)
    for (const auto& range : ranges_) range->ResolveKeyIndex();
  Level = GetCount() - 1;
  RunLevel();
}

TzkSqlTruth TzkSqlRowRangeList::EvaluateLevel(TzkSqlContext* context) {
  // Every factor forced alike (a lookup's relation forced false answers
  // for the whole term).
  const TzkSqlTruth forced = term_->ForcedTruth();
  if (forced != stUnknown) return forced;
  TzkSqlTruth result = stTrue;
  for (TzkSqlCondFactor* factor : levelFactors_[static_cast<size_t>(Level)]) {
    const TzkSqlTruth truth = factor->Evaluate(context);
    if (truth == stFalse) return stFalse;
    if (truth == stUnknown) result = stUnknown;
  }
  return result;
}

namespace {

// A predicate whose tables follow from its column references alone (not
// from whether a query operand turns out correlated).
bool LevelIsStatic(const TzkSqlCondFactor& factor) {
  const TzkSqlCP* predicate = factor.Predicate();
  if (const auto* simple = dynamic_cast<const TzkSqlCPSimple*>(predicate)) return !simple->AllOrAny;
  return dynamic_cast<const TzkSqlCPBetween*>(predicate) || dynamic_cast<const TzkSqlCPIs*>(predicate);
}

}  // namespace

bool TzkSqlRowRangeList::AssignLevels(TzkSqlContext* context, TzkSqlCondTerm& term) {
  const auto count = static_cast<size_t>(term.GetFactorCount());
  bool known = levelsTerm_ == &term && levels_.size() == count && levelTables_.size() == ranges_.size();
  for (size_t i = 0; known && i < ranges_.size(); ++i) known = levelTables_[i] == ranges_[i]->Table;
  for (size_t i = 0; known && i < count; ++i) known = levels_[i].first == term.GetFactor(static_cast<int32_t>(i));
  if (!known) {
    term.AssignLevels(context, *this);
    levelsTerm_ = &term;
    levels_.clear();
    for (size_t i = 0; i < count; ++i) {
      TzkSqlCondFactor* factor = term.GetFactor(static_cast<int32_t>(i));
      levels_.emplace_back(factor, LevelIsStatic(*factor) ? factor->Level : -1);
    }
    levelTables_.clear();
    for (const auto& range : ranges_) levelTables_.push_back(range->Table);
    return false;
  }
  bool kept = true;
  for (size_t i = 0; i < count; ++i) {
    TzkSqlCondFactor* factor = term.GetFactor(static_cast<int32_t>(i));
    if (levels_[i].second >= 0) {
      factor->Level = levels_[i].second;
      continue;
    }
    kept = false;
    factor->Level = GetCount();
    for (int32_t r = GetCount() - 1; r >= 0; --r) {
      if (factor->Predicate()->DependsOnTable(context, ranges_[static_cast<size_t>(r)]->Table)) factor->Level = r;
    }
  }
  return kept;
}

void TzkSqlRowRangeList::RunLevel() {
  Matched = false;
  TzkSqlRowRange& range = *ranges_.at(static_cast<size_t>(Level));
  range.RunRowRange(context_, *this, Backward);
  if (OuterJoin && !Matched && Level == 0 && !stopped_) {
    // The outer row without a partner: the inner table's NULL row, once.
    range.Table->SetNullRecord();
    if (callback_ && !callback_(userData_, callbackArg_)) stopped_ = true;
  }
}

bool TzkSqlRowRangeList::OnRow(void* data, TzkSqlContext* context) {
  auto& list = *static_cast<TzkSqlRowRangeList*>(data);
  if (list.stopped_) return false;
  if (const TzkSqlFactorList* pending = context ? context->PendingFactors : nullptr) {
    for (const auto& factor : *pending) {
      if (factor->Evaluate(context) != stTrue) return true;
    }
  }
  if ((++list.RowCounter & 1023u) == 0) list.CheckDeadline();
  if (list.Level == 0) {
    if (list.term_ && list.term_->Evaluate(context) != stTrue) return true;
    list.Matched = true;
    if (list.StopAtFirst) return false;
    if (list.callback_ && !list.callback_(list.userData_, list.callbackArg_)) list.stopped_ = true;
    return !list.stopped_;
  }
  if (list.OuterJoin || !list.term_ || list.EvaluateLevel(context) == stTrue) {
    --list.Level;
    TScopeExit back([&] { ++list.Level; });
    list.RunLevel();
  }
  return !list.stopped_;
}
