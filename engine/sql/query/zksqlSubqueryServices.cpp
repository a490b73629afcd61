// The services a SELECT gives the expressions that use it as a sub-query:
// scalar values, EXISTS, IN membership, ALL/ANY, MATCH and UNIQUE, and the
// type inquiries of a sub-query used as a value. Each first makes sure a
// result exists (EnsureResult): a kept result is reused unless the SELECT
// must be rebuilt, so an uncorrelated sub-query runs once per execution.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zkllVariant.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlJoin.h"
#include "zksqlCondExp.h"
#include "zksqlContext.h"
#include "zksqlPredicates.h"
#include "zksqlProxies.h"
#include "zksqlRowBuilder.h"
#include "zksqlSelectInternal.h"
#include "zksqlTableExp.h"
#include "zksqlValueCompare.h"
#include "zksqlValueHash.h"

namespace {

constexpr const char* SSingleColumnIn = "Error in IN clause: Single-column query expected";

// The first visible field's value of the current row.
void FirstValue(TzkSqlContext* context, TzkSqlTableProxy& result, TzkVariant& value) {
  result.GetFirstVisibleField()->GetValue(context, value);
}

std::string ScalarText(const TzkVariant& value) { return value.IsNull() ? "<null>" : zkVarToStr(value); }

// Column types whose values are exact integers that fit an Int64.
bool IsIntegerColumn(TzkFieldType type) {
  switch (type) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
      return true;
    default:
      return false;
  }
}

std::string SqlText(const TzkSqlNode& node) { return zkSqlNodeText(node); }

// An integer probe answered from sorted Int64 keys: the comparison of two
// integers is exact, so key equality is value equality.
bool IsIntegerProbe(const TzkVariant& value) {
  return value.IsInteger() && value.VarType() != varUInt64 && value.VarType() != varBoolean;
}

// The field a plain column reference stands for (no function arguments,
// a named column), or nullptr: the one expression shape a key lookup reads.
TzkSqlFieldProxy* PlainColumnField(TzkSqlSimpleExpression* e, TzkSqlContext* context) {
  auto* column = e ? dynamic_cast<TzkSqlFacColumn*>(e->SingleFactor()) : nullptr;
  TzkSqlFieldRef* ref = column && !column->Negated ? column->FieldRef() : nullptr;
  if (!ref || ref->GetName().empty() || ref->GetArgumentCount() != 0) return nullptr;
  return ref->GetFieldProxy(context, false);
}

// Resets the probed table's range whatever the lookup answers; the row
// builder sets its own index and range before it reads the table.
// Ends the use begun before the lookup too.
class TSubqueryProbeReset {
 public:
  TSubqueryProbeReset(TzkSqlTableProxy& table, TzkSqlLockNode& node) : table_(table), node_(node) {}
  ~TSubqueryProbeReset() {
    static_cast<void>(table_.ResetRange());
    node_.EndUse();
  }
  TSubqueryProbeReset(const TSubqueryProbeReset&) = delete;
  TSubqueryProbeReset& operator=(const TSubqueryProbeReset&) = delete;

 private:
  TzkSqlTableProxy& table_;
  TzkSqlLockNode& node_;
};

// The index through which `x IN (SELECT c FROM t)` is answered by a key
// lookup in t instead of a result built per execution (a correlated
// EXISTS rewritten into IN reads one key per outer row, not the whole
// table), with the field number of c; empty when the sub-query does not
// qualify. Only the plain shape does: the operand of IN, one base table,
// no WHERE, grouping, aggregate, TOP or INTO, the select item a plain
// integer column of that table with an unfiltered index that keeps NULL
// keys and starts with it. The table is read as it is now, so the lookup
// is refused under a statement that changes data (it could see its own
// changes) and in routines and loops.
std::string SubqueryProbeIndex(TzkSqlSELECT& s, TzkSqlContext* context, int32_t& fieldNumber) {
  const TzkSqlNode* parent = s.Parent();
  if (!parent || parent->ClassInfo().Name() != "TzkSqlInSub") return {};
  if (s.Where || s.GroupBy || s.Having || s.HasAggregates_ || s.TopCount >= 0 || s.TopStart >= 0 ||
      s.OuterResolved || s.LiveRequested || !s.GetIntoTableName().empty() || !s.SelectList ||
      s.SelectList->GetCount() != 1 || !s.FromList || s.FromList->GetCount() != 1)
    return {};
  const TzkSqlTableRef& item = *s.FromList->GetItem(0);
  if (item.DerivedQuery() || item.IsView() || !item.GetFunctionName().empty()) return {};
  if (s.IsInRoutineOrLoop() || s.IsUnderDataChange())
    return {};
  if (!s.Prepared) s.Prepare(false, context);
  if (s.OpenedTables().GetCount() != 1) return {};
  TzkSqlTableProxy* table = s.OpenedTables().GetItem(0)->GetTable();
  if (!table || table->IsTemporary() || !table->GetTableCursor() || table->HasExtraIndexes()) return {};
  TzkSqlFieldProxy* field = PlainColumnField(s.SelectList->GetItem(0)->Expression.get(), context);
  if (!field || field->GetOwner() != table || !IsIntegerColumn(field->GetType())) return {};
  TzkSqlStringArray names;
  if (table->GetIndexesForField(*field, false, true, false, names) == 0) return {};
  fieldNumber = field->GetFieldNumber();
  return names.front();
}

// The index of SubqueryProbeIndex through the SELECT's kept answer: the
// shape tests hold for the prepared tree, so a kept index stands while the
// same table proxy is open and no extra index was added to it since.
std::string_view KeptProbeIndex(TzkSqlSELECT& s, TzkSqlSELECT::TProbeIndex& kept, TzkSqlContext* context,
                                int32_t& fieldNumber) {
  if (kept.known && s.Prepared && !s.LiveRequested && s.OpenedTables().GetCount() == 1) {
    const TzkSqlTableProxy* table = s.OpenedTables().GetItem(0)->GetTable();
    if (table && table->GetProxyId() == kept.table && !table->HasExtraIndexes() && table->GetTableCursor()) {
      fieldNumber = kept.fieldNumber;
      return kept.index;
    }
  }
  kept.known = false;
  kept.index = SubqueryProbeIndex(s, context, fieldNumber);
  if (kept.index.empty()) return {};
  kept.known = true;
  TzkSqlTableProxy& table = *s.OpenedTables().GetItem(0)->GetTable();
  kept.table = table.GetProxyId();
  kept.fieldNumber = fieldNumber;
  kept.number = table.IndexOf(kept.index);
  return kept.index;
}

// Whether the active index `number` of `table` holds a row of `value`
// (an integer the key column holds): one search for the key where the
// index is that column alone (its search key made from the value by the
// index where it can, else through the bound record), else the range's
// test.
bool ProbeHasRow(TzkSqlTableProxy& table, int32_t number, const TzkVariant& value) {
  bool found = false;
  if (table.IntegerValueHasRow(number, value.AsInt64(), found)) return found;
  // One array kept per thread, as SetRangeToValue keeps its own: the
  // search copies the value into the bound record and keeps no reference.
  thread_local TzkSqlVariantArray values(1);
  values[0] = value;
  if (table.IntegerKeyHasRow(number, values, found)) return found;
  table.SetRangeToValue(value);
  return table.RangeHasRow();
}

// IN by that lookup: false when it cannot answer (the caller builds the
// result). A probe the column type cannot hold as it is (a fraction, an
// integer beyond its range) is left to the row comparison. No equal row
// answers NULL when a NULL row exists, a second lookup made only when
// `unknownMatters` (IN and NOT IN treat that NULL as FALSE: HasMember).
bool SubqueryProbeMember(TzkSqlSELECT& s, TzkSqlSELECT::TProbeIndex& kept, TzkSqlContext* context,
                         const TzkVariant& value, bool unknownMatters, TzkVariant& result) {
  if (!IsIntegerProbe(value) && !value.IsNull()) return false;
  int32_t fieldNumber = -1;
  const std::string_view index = KeptProbeIndex(s, kept, context, fieldNumber);
  if (index.empty()) return false;
  if (value.IsNull()) {
    result = TzkVariant::Null();
    return true;
  }
  TzkSqlTableProxy& table = *s.OpenedTables().GetItem(0)->GetTable();
  if (!IsIntegerInFieldRange(table.GetField(fieldNumber)->GetType(), value.AsInt64())) return false;
  // In use while it reads its table: a close request from another thread
  // waits (see TableCloseRequested).
  s.BeginUse();
  TSubqueryProbeReset reset(table, s);
  if (table.GetActiveIndexName() != index) table.SetActiveIndex(index);
  // Membership needs no column of the row: the index tells, by the key
  // alone where the index has no other field (no range set), else over
  // the range of the value.
  if (ProbeHasRow(table, kept.number, value)) {
    result = TzkVariant::FromBoolean(true);
    return true;
  }
  if (!unknownMatters) {
    result = TzkVariant::FromBoolean(false);
    return true;
  }
  // No equal row: a NULL row makes the answer unknown.
  table.SetRangeToValue(TzkVariant::Null());
  result = table.RangeHasRow() ? TzkVariant::Null() : TzkVariant::FromBoolean(false);
  return true;
}

// The key read of FewRowsByKey: the sub-query's WHERE is the one factor
// `c = v` (either side), c an integer column of its one table, v a
// parameter, a literal or a column of another (an enclosing) table; an
// unfiltered index starts with c. Unique when that index allows no
// duplicates and has c alone (one row at most).
TzkSqlSELECT::TKeyRead FindKeyRead(TzkSqlSELECT& s, TzkSqlContext* context, TzkSqlTableProxy& table) {
  TzkSqlSELECT::TKeyRead read;
  read.known = true;
  read.table = table.GetProxyId();
  if (!s.Where || s.Where->GetTermCount() != 1 || s.Where->GetTerm(0)->GetFactorCount() != 1 ||
      table.HasExtraIndexes())
    return read;
  TzkSqlCondFactor* factor = s.Where->GetTerm(0)->GetFactor(0);
  auto* p = factor->Negated ? nullptr : dynamic_cast<TzkSqlCPSimple*>(factor->Predicate());
  if (!p || p->Operator != roEqual || p->AllOrAny || !p->Left || !p->Right) return read;
  for (const bool left : {true, false}) {
    TzkSqlSimpleExpression* keySide = left ? p->Left.get() : p->Right.get();
    TzkSqlSimpleExpression* valueSide = left ? p->Right.get() : p->Left.get();
    TzkSqlFieldProxy* field = PlainColumnField(keySide, context);
    if (!field || field->GetOwner() != &table || !IsIntegerColumn(field->GetType())) continue;
    TzkSqlFac* other = valueSide->SingleFactor();
    if (!other || other->Negated) continue;
    if (!dynamic_cast<TzkSqlFacParm*>(other) && !dynamic_cast<TzkSqlFacLit*>(other)) {
      TzkSqlFieldProxy* outer = PlainColumnField(valueSide, context);
      if (!outer || outer->GetOwner() == &table) continue;
    }
    TzkSqlStringArray names;
    if (table.GetIndexesForField(*field, false, false, false, names) == 0) continue;
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool filtered = false;
    table.GetIndexInfo(names.front(), duplicates, constraint, segments, segmentCount, filtered);
    if (filtered) continue;
    read.index = names.front();
    read.number = table.IndexOf(read.index);
    read.unique = duplicates != zkDuplicatesAllowed && segmentCount == 1;
    read.fieldNumber = field->GetFieldNumber();
    read.value = valueSide;
    return read;
  }
  return read;
}

}  // namespace

// Rows read straight from the tables. A result table would be emptied,
// refilled (and for IN sorted) at every execution of the statement, and
// per outer row when correlated, which cost far more than the rows
// themselves; the row builder hands each row to a procedure instead. Only
// plain columns are read (their values are the result table's: the same
// field type), so the answers are those over the result.
bool TzkSqlSELECT::ReadsRowsDirectly(TzkSqlContext* context, bool orderOrDistinctMatter) {
  // A yes stands for the preparation it was given to (the shape asked is
  // the prepared tree's, its tables' and the result columns'): a
  // correlated sub-query asks once per outer row.
  if (context && Prepared && result_ && directYes_.preparation == preparations_ &&
      directYes_.result == result_.get() && directYes_.ordered == orderOrDistinctMatter)
    return true;
  directYes_ = TDirectYes{};
  if (!DirectShape(context, orderOrDistinctMatter)) return false;
  directYes_ = TDirectYes{preparations_, result_.get(), orderOrDistinctMatter};
  return true;
}

bool TzkSqlSELECT::DirectShape(TzkSqlContext* context, bool orderOrDistinctMatter) {
  if (!context || GroupBy || Having || HasAggregates_ || TopCount >= 0 || TopStart >= 0 || LiveRequested ||
      !GetIntoTableName().empty() || !SelectList || SelectList->GetCount() == 0 || !FromList)
    return false;
  if (orderOrDistinctMatter && (OrderBy || Distinct || DistinctWanted)) return false;
  if (!Prepared) Prepare(false, context);
  if (!result_) EnsureResult(context, false, false);
  if (Columns().GetCount() == 0 || OpenedTables().GetCount() == 0) return false;
  for (int32_t i = 0; i < OpenedTables().GetCount(); ++i) {
    const TzkInternalTableRef& entry = *OpenedTables().GetItem(i);
    const TzkSqlTableProxy* table = entry.GetTable();
    if (!table || entry.DerivedQuery() || entry.Hook() || entry.IsJoin() || entry.IsResultTable() ||
        table->IsTemporary())
      return false;
  }
  for (int32_t c = 0; c < Columns().GetCount(); ++c) {
    auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(Columns().GetItem(c)->Definition());
    TzkSqlFieldProxy* source = nullptr;
    if (!expression || !expression->GetSourceField(context, source) || !source) return false;
    bool ownTable = false;
    for (int32_t i = 0; i < OpenedTables().GetCount() && !ownTable; ++i)
      ownTable = source->GetOwner() == OpenedTables().GetItem(i)->GetTable();
    if (!ownTable || c >= result_->GetFieldCount() || source->GetType() != result_->GetField(c)->GetType())
      return false;
    if (c == 0) directSource_ = source;
  }
  // CONTAINS over several tables: the result path raises.
  return !(Where && Where->GetContainsPredicate() && OpenedTables().GetCount() > 1);
}

void TzkSqlSELECT::RunDirectRows(TzkSqlContext* context, bool fewRows) {
  if (Where && Where->IsStatic(context) && Where->Evaluate(context) != stTrue) return;
  TzkSqlUseGuard use(*this);
  TzkSqlRowBuilder& builder = EnsureRowBuilder(context);
  builder.RowLimit = fewRows ? 2 : -1;
  builder.RowOffset = 0;
  builder.OrderRequested = false;
  builder.OrderByScope = nullptr;
  builder.SetOrderDescriptor(nullptr);
  builder.ContainsPredicate = Where ? Where->GetContainsPredicate() : nullptr;
  directContext_ = context;
  struct TClear {
    TzkSqlContext*& context;
    ~TClear() { context = nullptr; }
  } clear{directContext_};
  int32_t rowsRead = 0;
  builder.Execute(context, UseIndexes(), rowsRead, nullptr, zkSqlOuterNone,
                  fewRows ? TzkSqlRowProcedure::Of<TzkSqlSELECT, &TzkSqlSELECT::CollectFewRow>(this)
                          : TzkSqlRowProcedure::Of<TzkSqlSELECT, &TzkSqlSELECT::CollectMemberValue>(this));
}

// The membership set of `x IN (SELECT c FROM ...)`: kept for the execution
// when uncorrelated, read again at each call when correlated (as the
// result would be). False when the shape does not qualify (the caller
// builds the result).
bool TzkSqlSELECT::BuildMemberSet(TzkSqlContext* context) {
  const TzkSqlNode* parent = Parent();
  if (!parent || parent->ClassInfo().Name() != "TzkSqlInSub") return false;
  if (!ReadsRowsDirectly(context, false) || Columns().GetCount() != 1) return false;
  memberSetExecution_ = -1;
  memberSetValues_.clear();
  memberSetKeys_.clear();
  memberSetSawNull_ = false;
  memberSetHashed_ = false;
  memberSetHashes_.clear();
  memberSetInteger_ = IsIntegerColumn(directSource_->GetType());
  // An integer column whose value is its stored bytes is collected as
  // Int64 keys alone, in the order read; the values are made from them
  // only for a probe that is not an integer (MemberSetValues).
  memberSetNative_ = memberSetInteger_ && directSource_->ReadsStoredBytes(context);
  if (memberSetNative_) {
    // Where each row's value and NULL flag lie in the table's record.
    const TzkFieldsDescriptor* fields = directSource_->GetOwner()->GetFieldsDescriptor();
    memberSetNative_ = fields != nullptr;
    memberSetField_ = {directSource_->GetOwner(), directSource_->GetType(), directSource_->GetFieldNumber(),
                       fields ? fields->GetNullFlagsOffset() : 0, directSource_->GetBufferOffset()};
  }
  RunDirectRows(context, false);
  if (memberSetNative_) {
    memberSetReadOrder_.assign(memberSetKeys_.begin(), memberSetKeys_.end());
    // Rows read in the order of an index on the column come sorted.
    if (!std::is_sorted(memberSetKeys_.begin(), memberSetKeys_.end()))
      std::sort(memberSetKeys_.begin(), memberSetKeys_.end());
  } else if (memberSetInteger_) {
    memberSetKeys_.reserve(memberSetValues_.size());
    for (const TzkVariant& v : memberSetValues_) memberSetKeys_.push_back(v.AsInt64());
    std::sort(memberSetKeys_.begin(), memberSetKeys_.end());
  }
  if (!RebuiltPerUse(context)) memberSetExecution_ = ExecutionNumber();
  return true;
}

// A wide-text probe against a set of wide texts: the candidates are the
// values whose sort key under the comparison's locale hashes alike (texts
// equal under that locale have equal sort keys), each confirmed by `=`
// itself. False when the shape does not allow it (another type on either
// side, incompatible locales, which `=` raises on): the caller compares
// value by value.
bool TzkSqlSELECT::MemberTextLookup(const TzkVariant& value, const TzkLocaleDescriptor* locale,
                                    const TzkLocaleDescriptor* rowLocale, bool& found) {
  if (value.VarType() != varOleStr || !LocalesCompatible(locale, rowLocale)) return false;
  TzkLCID lcid = 0;
  uint32_t flags = 0;
  LocaleCompareParams(locale, rowLocale, lcid, flags);
  std::vector<uint8_t> key;
  const auto hashOf = [&](const std::u16string& text) {
    zkSqlCollator(lcid, flags).SortKeyInto(text, key);
    return zkHashSortKey(key.data(), key.size());
  };
  if (!memberSetHashed_ || memberSetHashLcid_ != lcid || memberSetHashFlags_ != flags) {
    for (const TzkVariant& v : MemberSetValues())
      if (v.VarType() != varOleStr) return false;
    memberSetHashes_.clear();
    memberSetHashes_.reserve(memberSetValues_.size());
    for (size_t i = 0; i < memberSetValues_.size(); ++i)
      memberSetHashes_.emplace_back(hashOf(memberSetValues_[i].WideValue()), static_cast<uint32_t>(i));
    std::sort(memberSetHashes_.begin(), memberSetHashes_.end());
    memberSetHashed_ = true;
    memberSetHashLcid_ = lcid;
    memberSetHashFlags_ = flags;
  }
  const uint32_t hash = hashOf(value.WideValue());
  found = false;
  for (auto at = std::lower_bound(memberSetHashes_.begin(), memberSetHashes_.end(), std::make_pair(hash, uint32_t{0}));
       at != memberSetHashes_.end() && at->first == hash && !found; ++at)
    found = CompareValues(roEqual, value, memberSetValues_[at->second], locale, rowLocale);
  return true;
}

// The set's values for a comparison by value: an integer set collected as
// keys gets them now, each the variant its stored bytes convert to (as
// the field's GetValue gives it), in the order the rows were read.
const std::vector<TzkVariant>& TzkSqlSELECT::MemberSetValues() {
  if (memberSetNative_ && memberSetValues_.size() != memberSetReadOrder_.size()) {
    const TzkFieldType type = directSource_->GetType();
    memberSetValues_.clear();
    memberSetValues_.reserve(memberSetReadOrder_.size());
    for (const int64_t key : memberSetReadOrder_) {
      uint8_t stored[8] = {};
      const bool fits = zkStoreIntegerNative(type, stored, TzkVariant::FromInt64(key));
      zkAssert(fits, "a member key read from its own column");
      memberSetValues_.emplace_back();
      zkNativeToVariant(type, 0, 0, memberSetValues_.back(), static_cast<int32_t>(sizeof stored), stored, 0);
    }
  }
  return memberSetValues_;
}

bool TzkSqlSELECT::CollectMemberValue(void*) {
  if (memberSetNative_) {
    // As the field's IsNull and GetValue read the record.
    const TNativeField& f = memberSetField_;
    const uint8_t* record = f.table->GetRecordBuffer();
    if (!record || zkTestBit(record + f.nullFlags, f.number))
      memberSetSawNull_ = true;
    else
      memberSetKeys_.push_back(zkSqlLoadNativeKey(f.type, record + f.offset));
    return true;
  }
  TzkVariant v;
  directSource_->GetValue(directContext_, v);
  if (v.IsNull())
    memberSetSawNull_ = true;
  else
    memberSetValues_.push_back(std::move(v));
  return true;
}

// The first two rows of a scalar or EXISTS sub-query (the row builder
// stops there): for a scalar one a single plain column, neither ordered
// nor DISTINCT (they decide which two rows the message names and whether
// equal rows count twice). Kept for the execution when uncorrelated;
// correlated ones read again at each call, as the result would be.
bool TzkSqlSELECT::ReadFewRows(TzkSqlContext* context) {
  if (fewRowsExecution_ >= 0 && fewRowsExecution_ == ExecutionNumber() && !(context && context->ReEvaluate))
    return true;
  const TzkSqlNode* parent = Parent();
  const bool exists = parent && parent->ClassInfo().Name() == "TzkSqlCPExists";
  if (!ReadsRowsDirectly(context, !exists) || (!exists && Columns().GetCount() != 1)) return false;
  fewRowsExecution_ = -1;
  fewRowsCount_ = 0;
  fewRowsValues_[0] = TzkVariant::Null();
  fewRowsValues_[1] = TzkVariant::Null();
  if (!FewRowsByKey(context, exists)) RunDirectRows(context, true);
  if (!RebuiltPerUse(context)) fewRowsExecution_ = ExecutionNumber();
  return true;
}

// One key lookup per call instead of a row builder's run (its plan, ranges
// and levels were most of a correlated sub-query's cost per outer row).
// The value is read as `c = v` compares it: NULL matches no row; an
// integer the column type holds as it is matches the rows of that key; any
// other value (a fraction, a text, an integer beyond the type) is left to
// the row builder. The table is read as it is now, as the builder would.
bool TzkSqlSELECT::FewRowsByKey(TzkSqlContext* context, bool exists) {
  if (OpenedTables().GetCount() != 1) return false;
  TzkSqlTableProxy* table = OpenedTables().GetItem(0)->GetTable();
  if (!table || !table->GetTableCursor() || table->HasExtraIndexes()) return false;
  if (!keyRead_.known || keyRead_.preparation != preparations_ || keyRead_.table != table->GetProxyId()) {
    keyRead_ = FindKeyRead(*this, context, *table);
    keyRead_.preparation = preparations_;
  }
  if (keyRead_.index.empty()) return false;
  TzkVariant value;
  keyRead_.value->GetValue(context, value);
  if (value.IsNull()) return true;
  const TzkSqlFieldProxy* key = table->GetField(keyRead_.fieldNumber);
  if (!IsIntegerProbe(value) || !directSource_ || !key || !IsIntegerInFieldRange(key->GetType(), value.AsInt64()))
    return false;
  BeginUse();
  TSubqueryProbeReset reset(*table, *this);
  if (table->GetActiveIndexName() != keyRead_.index) table->SetActiveIndex(keyRead_.index);
  directContext_ = context;
  struct TClear {
    TzkSqlContext*& context;
    ~TClear() { context = nullptr; }
  } clear{directContext_};
  if (exists) {
    // EXISTS asks for a row, not its values: the index tells.
    if (ProbeHasRow(*table, keyRead_.number, value)) fewRowsCount_ = 1;
    return true;
  }
  // A unique key's one row: one search and the record's read under one
  // table access, with no range set where the index is the column alone
  // (its search key made from the value by the index where it can, else
  // through the bound record; the cursor's walk of the range when both
  // decline).
  bool found = false;
  if (keyRead_.unique && table->ReadSoleRecordByIntegerValue(keyRead_.number, value.AsInt64(), found)) {
    if (found) CollectFewRow(nullptr);
    return true;
  }
  if (keyRead_.unique) {
    thread_local TzkSqlVariantArray values(1);
    values[0] = value;
    if (table->ReadSoleRecordByIntegerKey(keyRead_.number, values, found)) {
      if (found) CollectFewRow(nullptr);
      return true;
    }
  }
  table->SetRangeToValue(value);
  if (keyRead_.unique && table->ReadSoleRecordInRange(found)) {
    if (found) CollectFewRow(nullptr);
  } else if (table->First() && CollectFewRow(nullptr) && !keyRead_.unique && table->Next()) {
    CollectFewRow(nullptr);
  }
  return true;
}

bool TzkSqlSELECT::CollectFewRow(void*) {
  if (fewRowsCount_ < 2) directSource_->GetValue(directContext_, fewRowsValues_[fewRowsCount_]);
  return ++fewRowsCount_ < 2;
}

void TzkSqlSELECT::PrepareAsOperand(TzkSqlContext* context, bool singleColumn) {
  if (singleColumn && !(SelectList && SelectList->GetCount() == 1))
    RaiseStatementError("Single-column sub-query expected");
  // Without a context (a filter's validity test) preparing is enough;
  // else columns and types only: the first use with values executes.
  if (!context) {
    if (!Prepared) Prepare(true, nullptr);
    return;
  }
  EnsureResult(context, false, false);
}

TzkFieldType TzkSqlSELECT::GetFirstColumnType(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetFirstVisibleField()->GetType();
}

int32_t TzkSqlSELECT::GetFirstColumnSize(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetFirstVisibleField()->GetUnits();
}

int32_t TzkSqlSELECT::GetFirstColumnDecimals(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetFirstVisibleField()->GetDecimals();
}

const TzkLocaleDescriptor* TzkSqlSELECT::GetFirstColumnLocale(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, true);
  return result_->GetFirstVisibleField()->GetLocale();
}

int32_t TzkSqlSELECT::GetColumnCount(TzkSqlContext* context) {
  if (!result_) EnsureResult(context, false, false);
  return result_->GetVisibleFieldCount();
}

bool TzkSqlSELECT::HasRows(TzkSqlContext* context) {
  if (ReadFewRows(context)) return fewRowsCount_ > 0;
  // Two rows are enough to tell; the row builder reads no more.
  EnsureResult(context, true, true);
  return result_->First();
}

void TzkSqlSELECT::GetScalarValue(TzkSqlContext* context, TzkVariant& value) {
  if (ReadFewRows(context)) {
    value = fewRowsCount_ > 0 ? fewRowsValues_[0] : TzkVariant::Null();
    if (fewRowsCount_ > 1)
      throw Exception("Scalar sub-query expected:\"" + SqlText(*this) +
                      "\". First two row values in sub-query result were: (" + ScalarText(value) + "),(" +
                      ScalarText(fewRowsValues_[1]) + ")");
    return;
  }
  EnsureResult(context, true, true);
  TzkSqlTableProxy& result = *result_;
  if (!result.First()) {
    value = TzkVariant::Null();
    return;
  }
  FirstValue(context, result, value);
  if (result.Next()) {
    TzkVariant second;
    FirstValue(context, result, second);
    throw Exception("Scalar sub-query expected:\"" + SqlText(*this) +
                    "\". First two row values in sub-query result were: (" + ScalarText(value) + "),(" +
                    ScalarText(second) + ")");
  }
  if (result.GetVisibleFieldCount() > 1) throw EzkSqlException("Single-value query expected:\"" + SqlText(*this) + "\"");
}

void TzkSqlSELECT::GetColumnValues(TzkSqlContext* context, std::vector<TzkVariant>& values) {
  TzkSqlTableProxy& result = *GetResultTable(context, true);
  values.clear();
  for (bool more = result.First(); more; more = result.Next()) {
    TzkVariant value;
    FirstValue(context, result, value);
    values.push_back(std::move(value));
  }
}

bool TzkSqlSELECT::HasMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale) {
  TzkVariant result;
  if (!SubqueryProbeMember(*this, probeIndex_, context, value, false, result))
    IsMemberOfRows(context, value, locale, result);
  return !result.IsNull() && result.AsBoolean();
}

void TzkSqlSELECT::IsMember(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                            TzkVariant& result) {
  if (!SubqueryProbeMember(*this, probeIndex_, context, value, true, result))
    IsMemberOfRows(context, value, locale, result);
}

void TzkSqlSELECT::IsMemberOfRows(TzkSqlContext* context, const TzkVariant& value, const TzkLocaleDescriptor* locale,
                                  TzkVariant& result) {
  // The member set of this execution, or a new one when the shape allows.
  if ((memberSetExecution_ >= 0 && memberSetExecution_ == ExecutionNumber() &&
       !(context && context->ReEvaluate)) ||
      BuildMemberSet(context)) {
    if (GetColumnCount(context) != 1) throw Exception(SSingleColumnIn);
    if (value.IsNull()) {
      result = TzkVariant::Null();
      return;
    }
    bool found = false;
    if (memberSetInteger_ && IsIntegerProbe(value)) {
      found = std::binary_search(memberSetKeys_.begin(), memberSetKeys_.end(), value.AsInt64());
    } else {
      // Other probes (a fraction against integers, texts under their
      // locales and trims) compare as `value = v` does.
      const TzkLocaleDescriptor* rowLocale = GetFirstColumnLocale(context);
      if (!MemberTextLookup(value, locale, rowLocale, found))
        for (const TzkVariant& v : MemberSetValues())
          if ((found = CompareValues(roEqual, value, v, locale, rowLocale))) break;
    }
    if (found)
      result = TzkVariant::FromBoolean(true);
    else
      result = memberSetSawNull_ ? TzkVariant::Null() : TzkVariant::FromBoolean(false);
    return;
  }
  TzkSqlTableProxy& table = *GetResultTable(context, true);
  if (table.GetVisibleFieldCount() != 1) throw Exception(SSingleColumnIn);
  if (value.IsNull()) {
    result = TzkVariant::Null();
    return;
  }
  // Membership answers exactly as `value = v` would: a lookup in the
  // sorted copy's key would store the probe in the column's type first
  // (1.5 would find 1), so rows are compared under CompareValues. A kept
  // result of an integer column probed with an integer answers from its
  // sorted values instead (integers are equal exactly when their values
  // are), so an uncorrelated IN is not a scan per outer row.
  TzkSqlFieldProxy& field = *table.GetFirstVisibleField();
  if (IsIntegerColumn(field.GetType()) && value.IsInteger() && value.VarType() != varUInt64 &&
      !MustRebuild(context)) {
    if (memberKeysBuild_ != resultBuilds_) {
      memberKeys_.clear();
      memberKeysSawNull_ = false;
      for (bool more = table.First(); more; more = table.Next()) {
        TzkVariant v;
        field.GetValue(context, v);
        if (v.IsNull())
          memberKeysSawNull_ = true;
        else
          memberKeys_.push_back(v.AsInt64());
      }
      std::sort(memberKeys_.begin(), memberKeys_.end());
      memberKeysBuild_ = resultBuilds_;
    }
    if (std::binary_search(memberKeys_.begin(), memberKeys_.end(), value.AsInt64()))
      result = TzkVariant::FromBoolean(true);
    else
      result = memberKeysSawNull_ ? TzkVariant::Null() : TzkVariant::FromBoolean(false);
    return;
  }
  const TzkLocaleDescriptor* rowLocale = field.GetLocale();
  bool sawNull = false;
  for (bool more = table.First(); more; more = table.Next()) {
    TzkVariant v;
    field.GetValue(context, v);
    if (v.IsNull()) {
      sawNull = true;
      continue;
    }
    if (CompareValues(roEqual, value, v, locale, rowLocale)) {
      result = TzkVariant::FromBoolean(true);
      return;
    }
  }
  result = sawNull ? TzkVariant::Null() : TzkVariant::FromBoolean(false);
}

void TzkSqlSELECT::CompareAll(TzkSqlContext* context, int op, const TzkVariant& left,
                              const TzkLocaleDescriptor* leftLocale, TzkVariant& result) {
  std::vector<TzkVariant> rows;
  GetColumnValues(context, rows);
  zkSqlCompareAllAny(true, static_cast<TzkSqlRelOp>(op), left, leftLocale,
                     result_->GetFirstVisibleField()->GetLocale(), rows, result);
}

void TzkSqlSELECT::CompareAny(TzkSqlContext* context, int op, const TzkVariant& left,
                              const TzkLocaleDescriptor* leftLocale, TzkVariant& result) {
  std::vector<TzkVariant> rows;
  GetColumnValues(context, rows);
  zkSqlCompareAllAny(false, static_cast<TzkSqlRelOp>(op), left, leftLocale,
                     result_->GetFirstVisibleField()->GetLocale(), rows, result);
}

bool TzkSqlSELECT::HasUniqueRows(TzkSqlContext* context) { return zkSqlTableRowsUnique(*GetResultTable(context, true)); }

bool TzkSqlSELECT::MatchRow(TzkSqlContext* context, const std::vector<TzkVariant>& row, bool unique, bool partial) {
  // A row with NULL parts matches trivially: any NULL without PARTIAL,
  // every part NULL with it.
  bool anyNull = false;
  bool allNull = true;
  for (const TzkVariant& v : row) {
    anyNull = anyNull || v.IsNull();
    allNull = allNull && v.IsNull();
  }
  if (row.empty() || (partial ? allNull : anyNull)) return true;
  TzkSqlTableProxy& table = *GetResultTable(context, true);
  std::vector<TzkSqlFieldProxy*> fields;
  for (int32_t i = 0; i < table.GetFieldCount() && fields.size() < row.size(); ++i)
    if (!table.GetField(i)->IsHidden()) fields.push_back(table.GetField(i));
  if (fields.size() < row.size()) throw Exception(SSingleColumnIn);
  int32_t matches = 0;
  for (bool more = table.First(); more; more = table.Next()) {
    bool equal = true;
    for (size_t i = 0; i < row.size() && equal; ++i) {
      if (row[i].IsNull()) continue;  // PARTIAL: a NULL part matches anything
      TzkVariant v;
      fields[i]->GetValue(context, v);
      equal = !v.IsNull() && CompareValues(roEqual, row[i], v, fields[i]->GetLocale(), fields[i]->GetLocale());
    }
    if (!equal) continue;
    if (!unique) return true;
    if (++matches > 1) return false;
  }
  return matches == 1;
}
