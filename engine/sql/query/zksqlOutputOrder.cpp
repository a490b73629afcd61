// Output order of the row builder (part of unit zksqlTableExp): whether
// the rows come out in the requested order (the SELECT's ORDER BY as an
// index descriptor over its result table), so that the SELECT need not
// sort and TOP may stop the build early.
//
// An index delivers the order only when the comparison rule agrees
// (OrderCompatible: the key order equals or refines the requested one,
// NULLs where requested, directions all equal or all reversed) beside the
// segment tests; an index shorter than the ORDER BY only when it is
// "Unique" (no two rows share a key, NULL keys included); never through an
// IN key relation (its values are read in list order); and the order of
// the first FROM table's index only when that table is the plan's
// outermost range.
#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeySortItems.h"
#include "zksqlComparisonRule.h"
#include "zksqlRecordCopier.h"
#include "zksqlConditions.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"
#include "zksqlTypeRules.h"
#include "zkllWideString.h"

namespace {

const char* NullBehaviourWord(uint8_t behaviour) {
  static const char* const kWords[] = {"nulls at top", "nulls at bottom", "nulls as ascend", "no nulls", "nulls only"};
  return behaviour < 5 ? kWords[behaviour] : "";
}

const TzkCompKeyDescriptor* RequestedKey(const TzkIndexDescriptor* descriptor) {
  return descriptor ? dynamic_cast<const TzkCompKeyDescriptor*>(descriptor->GetKeyDescriptor()) : nullptr;
}

// Equal unless both carry a locale number and the numbers differ.
bool LenientSameLocale(const TzkLocaleDescriptor* a, const TzkLocaleDescriptor* b) {
  return !a || !b || a->GetLocale() == 0 || b->GetLocale() == 0 || a->GetLocale() == b->GetLocale();
}

// A segment with a locale needs a requested text key with an equal
// locale; a segment without one fails against a requested text key that
// has one.
bool StrictSameLocale(const TzkLocaleDescriptor* segment, const TzkLocaleDescriptor* requested) {
  if (segment) return requested && segment->IsEqual(*requested);
  return requested == nullptr;
}

}  // namespace

int32_t TzkSqlRowBuilder::CompareOrderSegments(TzkSqlTableProxy& table, std::string_view index,
                                               const TzkSqlIndexSegmentInfoArray& segments, int32_t count,
                                               bool strictLocale, const char*& why,
                                               const TzkIndexDescriptor* descriptor) {
  why = nullptr;
  const TzkCompKeyDescriptor* requested = RequestedKey(orderDescriptor_.get());
  if (!requested || !OrderByScope || count <= 0) return 0;
  // The index's own key, when its descriptor is at hand: what
  // zkSqlIndexKeyFieldIdentity finds by the index's name.
  const TzkCompKeyDescriptor* own = RequestedKey(descriptor);
  std::vector<TzkSqlKeyFieldIdentity> keys;
  std::vector<TzkSqlOrderIdentity> wanted;
  int32_t kind = 0;
  for (int32_t s = 0; s < count; ++s) {
    const TzkSqlIndexSegmentInfo& segment = segments[static_cast<size_t>(s)];
    const TzkKeyFieldDescriptor& field = *requested->GetKeyField(s);
    TzkSqlFieldProxy* column = table.GetField(segment.fieldNumber);
    if (!column) return 0;
    // Over the table's own fields the index segment must be the very field;
    // over the result, the column it fills must be the one named there.
    if (orderOverSource_) {
      if (segment.fieldNumber != field.GetFieldNumber()) {
        why = "Column name mismatch";
        return 0;
      }
    } else {
      const std::string resultName =
          select_ ? select_->GetResultColumnName(column->GetName(), &table) : column->GetName();
      if (OrderByScope->FieldNumberOf(resultName, false) != field.GetFieldNumber()) {
        why = "Column name mismatch";
        return 0;
      }
    }
    if (!nullsAnywhere_ && segment.nullBehaviour != field.GetNullBehaviour()) {
      why = "Null-behavior mismatch";
      return 0;
    }
    const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(&field);
    if (segment.ignoreCase && !(text && text->GetIgnoreCase())) {
      why = "Casing mismatch";
      return 0;
    }
    const TzkLocaleDescriptor* requestedLocale = text ? field.GetLocaleDescriptor() : nullptr;
    if (strictLocale ? !StrictSameLocale(segment.locale, requestedLocale)
                     : (text && !LenientSameLocale(segment.locale, requestedLocale))) {
      why = "Locale mismatch";
      return 0;
    }
    const int32_t segmentKind = (segment.ascending != 0) == field.GetAscend() ? 2 : 1;
    if (s == 0) kind = segmentKind;
    if (segmentKind != kind) return 0;
    keys.push_back(own && s < own->GetKeyFieldCount() ? zkSqlKeyFieldIdentity(*own->GetKeyField(s), column->GetType())
                                                      : zkSqlIndexKeyFieldIdentity(table, index, s, segment));
    TzkFieldType resultType = column->GetType();
    if (!orderOverSource_ && TargetTable && field.GetFieldNumber() < TargetTable->GetFieldCount())
      resultType = TargetTable->GetField(field.GetFieldNumber())->GetType();
    wanted.push_back(zkSqlOrderIdentity(zkSqlKeyFieldIdentity(field, resultType)));
    // NULLs wherever the key keeps them, read in the requested direction.
    if (nullsAnywhere_) wanted.back().NullsLast = keys.back().NullsLast != (keys.back().Ascending != wanted.back().Ascending);
  }
  bool reversed = false;
  if (!OrderCompatible(keys.data(), wanted.data(), count, reversed) || reversed != (kind == 1)) {
    // The key's collation, null order or direction does not give the
    // requested order.
    why = "Locale mismatch";
    return 0;
  }
  return kind;
}

int32_t TzkSqlRowBuilder::MatchOrderIndex(TzkSqlOrderByScope* scope) {
  const TzkCompKeyDescriptor* requested = RequestedKey(orderDescriptor_.get());
  if (ContainsPredicate || rowRanges_->GetCount() != 1 || !requested) return 0;
  zkAssert(scope != nullptr, "zksqlOutputOrder: an ordered build needs its ORDER BY scope");
  Log("Looking for index that matches requested output order");
  TzkSqlTableProxy& table = *rowRanges_->GetItem(0)->Table;
  // The order in force matched before over this proxy: the same index (the
  // match is made again whole when logging, whose lines it writes, and
  // over indexes the proxy made of its own, which come and go). A MIN/MAX
  // order names its one column itself; another order names the result's
  // columns through the scope and their types through the target table,
  // which must be the ones matched against.
  const bool keepable = !IsLogging() && !table.HasExtraIndexes();
  const TzkSqlTableProxy* const target = minMaxOrder_.known ? nullptr : TargetTable;
  if (keepable && keptMatch_.known && keptMatch_.table == table.GetProxyId() &&
      keptMatch_.indexCount == table.GetIndexCount() && keptMatch_.scope == scope && keptMatch_.target == target) {
    if (!keptMatch_.index.empty()) table.SetActiveIndex(keptMatch_.index);
    return keptMatch_.kind;
  }
  keptMatch_.known = false;
  const int32_t d = requested->GetKeyFieldCount();
  int32_t best = 0;
  int32_t bestNumber = -1;
  std::string bestName;
  // The main indexes' descriptors at hand when they are all the proxy's:
  // their names and facts read from them, without a copy of each name and
  // a look-up by it (a first execution runs no more of the proxy's index
  // code than that).
  const TzkMainIndicesDescriptor* indices = nullptr;
  const bool alone = table.MainIndicesAlone(indices);
  const int32_t indexCount = alone ? (indices ? indices->GetIndexCount() : 0) : table.GetIndexCount();
  TzkSqlIndexSegmentInfoArray segments;
  std::string looked;
  for (int32_t i = 0; i < indexCount; ++i) {
    const TzkIndexDescriptor* descriptor = alone ? indices->GetIndex(i) : nullptr;
    uint8_t duplicates = 0;
    int32_t count = 0;
    bool filtered = false;
    if (descriptor) {
      TzkSqlTableProxy::IndexFacts(*descriptor, duplicates, segments, count, filtered);
    } else {
      table.GetIndexName(i, looked);
      std::string constraint;
      table.GetIndexInfo(looked, duplicates, constraint, segments, count, filtered);
    }
    const std::string& name = descriptor ? descriptor->GetName() : looked;
    Indent();
    if (IsVerbose()) {
      LogVerbose(zkFormat("Index %d name:%s Dups?:%d Segments:%d", i, name, duplicates, count));
      std::string line = "(";
      for (int32_t s = 0; s < count; ++s) {
        const TzkSqlIndexSegmentInfo& segment = segments[static_cast<size_t>(s)];
        TzkSqlFieldProxy* column = table.GetField(segment.fieldNumber);
        line += zkFormat("seg#:%d column#:%d: %s  %s", s, segment.fieldNumber, column ? column->GetName() : "",
                         NullBehaviourWord(segment.nullBehaviour));
        if (segment.ignoreCase) line += " I/C ";
        if (segment.locale) line += " locale:" + std::to_string(segment.locale->GetLocale());
      }
      LogVerbose(line + ")");
    }
    int32_t result = 0;
    if (count > 0 && !filtered && d >= 1 && count >= d) {
      const char* why = nullptr;
      result = CompareOrderSegments(table, name, segments, d, false, why, descriptor);
      if (why) LogVerbose(why);
    }
    Outdent();
    if (result > best) {
      best = result;
      bestNumber = i;
      bestName = name;
    }
  }
  const auto keep = [&](const std::string& active) {
    if (!keepable) return;
    keptMatch_.known = true;
    keptMatch_.table = table.GetProxyId();
    keptMatch_.indexCount = table.GetIndexCount();
    keptMatch_.scope = scope;
    keptMatch_.target = target;
    keptMatch_.kind = best;
    keptMatch_.index = active;
  };
  keep(bestName);
  if (best > 0) {
    table.SetActiveIndex(bestName);
    // The line is composed only for a log that takes it.
    if (IsLogging())
      Log(best == 2 ? zkFormat("Match! :%d: %s", bestNumber, bestName) : "Reverse match! :" + bestName);
    return best;
  }
  if (d >= 2) {
    for (int32_t i = 0; i < table.GetIndexCount(); ++i) {
      std::string name;
      table.GetIndexName(i, name);
      uint8_t duplicates = 0;
      std::string constraint;
      TzkSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      table.GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
      if (filtered || count == 0) continue;
      table.SetActiveIndex(name);
      keep(name);
      if (IsLogging()) Log("No match. Best candidate:" + name);
      break;
    }
  }
  return 0;
}

int32_t TzkSqlRowBuilder::GetPlannedOrder() {
  const TzkCompKeyDescriptor* requested = RequestedKey(orderDescriptor_.get());
  if (rowRanges_->GetCount() != 1 || !requested || !OrderByScope || plans_.size() != 1) return 0;
  const TzkSqlRowRangeList& plan = *plans_[0];
  if (plan.GetCount() != 1 || !plan.GetItem(0)->KeyRelation) return 0;
  const TzkSqlKeyRelation& relation = *plan.GetItem(0)->KeyRelation;
  // Values of an IN list are read in list order.
  for (int32_t s = 0; s < relation.GetDepth(); ++s) {
    if (relation.GetSegment(s).Operator == roIn) return 0;
  }
  TzkSqlTableProxy& table = *plan.GetItem(0)->Table;
  uint8_t duplicates = 0;
  std::string constraint;
  TzkSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = false;
  table.GetIndexInfo(relation.IndexName, duplicates, constraint, segments, count, filtered);
  const int32_t d = requested->GetKeyFieldCount();
  if (filtered || count == 0) return 0;
  // An index shorter than the ORDER BY orders all its items only when no
  // two rows share its key.
  if (count < d && duplicates != 0) return 0;
  const char* why = nullptr;
  const int32_t kind = CompareOrderSegments(table, relation.IndexName, segments, std::min(count, d), true, why);
  if (kind == 1)
    LogVerbose("Output will already be sorted correctly, but reversed");
  else if (kind == 2)
    LogVerbose("Output will already be sorted correctly");
  return kind;
}

int32_t TzkSqlRowBuilder::CheckAlreadySorted() {
  outputOrderState_ = zkSqlRowsUnsorted;
  const TzkCompKeyDescriptor* requested = RequestedKey(orderDescriptor_.get());
  if (!select_ || !requested || !OrderByScope || rowRanges_->GetCount() == 0) return zkSqlRowsUnsorted;
  TzkSqlTableProxy& first = *rowRanges_->GetItem(0)->Table;
  if (select_->OrderBy) {
    for (int32_t i = 0; i < select_->OrderBy->GetCount(); ++i) {
      const TzkSqlOrderItem* item = select_->OrderBy->GetItem(i);
      if (!item->Column) continue;
      const std::string qualifier = item->Column->GetTableName();
      if (!qualifier.empty() && !zkAnsiSameText(qualifier, first.GetTableName())) return zkSqlRowsUnsorted;
    }
  }
  // The first FROM table's index orders the rows only as the outermost
  // loop of the one plan.
  if (plans_.size() != 1 || plans_[0]->GetCount() == 0 ||
      plans_[0]->GetItem(plans_[0]->GetCount() - 1)->Table != &first)
    return zkSqlRowsUnsorted;
  const int32_t number = first.GetActiveIndexNumber();
  if (number < 0) return zkSqlRowsUnsorted;
  std::string name;
  first.GetIndexName(number, name);
  uint8_t duplicates = 0;
  std::string constraint;
  TzkSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = false;
  first.GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
  const int32_t d = requested->GetKeyFieldCount();
  if (filtered || count == 0 || d != count) return zkSqlRowsUnsorted;
  // An outermost range read through an IN relation comes in list order.
  if (const TzkSqlKeyRelation* relation = plans_[0]->GetItem(plans_[0]->GetCount() - 1)->KeyRelation.get()) {
    for (int32_t s = 0; s < relation->GetDepth(); ++s) {
      if (relation->GetSegment(s).Operator == roIn) return zkSqlRowsUnsorted;
    }
  }
  const char* why = nullptr;
  const int32_t kind = CompareOrderSegments(first, name, segments, count, true, why);
  if (kind == 0 || (kind == 1) != reverse_) return zkSqlRowsUnsorted;
  LogVerbose("Output already sorted correctly");
  outputOrderState_ = zkSqlRowsSorted;
  return zkSqlRowsSorted;
}

// ---- TOP over an order no index gives ------------------------------------------------------------

// The kept rows: a max-heap on (key, arrival) holding the best `Capacity`
// rows so far, its top the row the next better one replaces. Keys come
// from the requested order's index attached to a copy of the target's
// dictionary, so that they compare as the owner's sort index will; each
// key's sort item (collated texts in their 7-bit fast form) is made once,
// so that a candidate is mostly judged without the collator.
struct TzkSqlRowBuilder::TzkSqlTopRows {
  struct TRow {
    uint64_t Arrival;
    std::vector<uint8_t> Key;
    std::vector<uint8_t> Item;
    std::vector<uint8_t> Record;
  };
  TzkDataDictionary Dictionary;
  std::unique_ptr<TzkBaseKeyEngine> Keys;
  std::unique_ptr<TzkKeySortItems> Items;
  std::vector<uint8_t> Key;   // the candidate's
  std::vector<uint8_t> Item;  // the candidate's
  std::vector<TRow> Heap;
  size_t Capacity = 0;
  uint64_t Arrivals = 0;

  int Compare(const std::vector<uint8_t>& keyA, const std::vector<uint8_t>& itemA, const std::vector<uint8_t>& keyB,
              const std::vector<uint8_t>& itemB) const {
    return Items->Compare(keyA.data(), itemA.data(), keyB.data(), itemB.data());
  }
  // a before b in the requested order, ties by arrival.
  bool Before(const TRow& a, const TRow& b) const {
    const int order = Compare(a.Key, a.Item, b.Key, b.Item);
    return order != 0 ? order < 0 : a.Arrival < b.Arrival;
  }
};

void TzkSqlRowBuilder::TzkSqlTopRowsDeleter::operator()(TzkSqlTopRows* rows) const noexcept { delete rows; }

bool TzkSqlRowBuilder::StartTopRows(int64_t count) {
  // Beyond this many rows the sorted result table keeps them as cheaply.
  constexpr int64_t kMostKept = 10000;
  topRows_.reset();
  if (rowProcedure_.Code != &TzkSqlRowBuilder::WriteRowThunk || !TargetTable || orderOverSource_ || count < 0 ||
      count > kMostKept)
    return false;
  const auto* requested = RequestedKey(orderDescriptor_.get());
  TzkAbstractCursor* cursor = TargetTable->GetCursor();
  TzkDataDictionary* source = cursor ? cursor->GetDataDictionary() : nullptr;
  if (!requested || !source) return false;
  for (int32_t i = 0; i < TargetTable->GetFieldCount(); ++i)
    if (zkIsBlobType(TargetTable->GetField(i)->GetType())) return false;
  auto rows = std::unique_ptr<TzkSqlTopRows, TzkSqlTopRowsDeleter>(new TzkSqlTopRows);
  rows->Dictionary.Assign(source);
  TzkMainIndicesDescriptor* indices = rows->Dictionary.EnsureIndicesDescriptor();
  constexpr const char* kName = "#TOPROWS";
  if (indices->FindIndex(kName)) indices->RemoveIndexByName(kName);
  TzkIndexDescriptor* index = indices->AddIndex(kName, orderDescriptor_->GetFileNumber(), zkDuplicatesAllowed, "",
                                                &static_cast<const TzkBaseKeyDescriptor::TClass&>(requested->ClassInfo()));
  index->SetIndexEngine(orderDescriptor_->GetIndexEngine());
  index->GetKeyDescriptor()->Assign(requested);
  rows->Keys = TzkBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor());
  rows->Items = std::make_unique<TzkKeySortItems>(*rows->Keys);
  rows->Key.assign(static_cast<size_t>(rows->Keys->GetKeyLength()), 0);
  rows->Capacity = static_cast<size_t>(count);
  rows->Heap.reserve(rows->Capacity);
  topRows_ = std::move(rows);
  return true;
}

void TzkSqlRowBuilder::KeepTopRow() {
  TzkSqlTopRows& top = *topRows_;
  BuildTargetRecord();
  const uint64_t arrival = top.Arrivals++;
  if (top.Capacity == 0) return;
  const uint8_t* record = TargetTable->GetRecordBuffer();
  zkCheckError(top.Keys->BuildKey(record, top.Key.data(), true, 0));
  top.Item.clear();
  top.Items->Append(top.Key.data(), top.Item);
  const auto before = [&top](const TzkSqlTopRows::TRow& a, const TzkSqlTopRows::TRow& b) { return top.Before(a, b); };
  const size_t length = static_cast<size_t>(TargetTable->GetRecordLength());
  if (top.Heap.size() < top.Capacity) {
    top.Heap.push_back({arrival, top.Key, top.Item, std::vector<uint8_t>(record, record + length)});
    std::push_heap(top.Heap.begin(), top.Heap.end(), before);
    return;
  }
  // A later row replaces the worst kept one only when it orders before it.
  const TzkSqlTopRows::TRow& worst = top.Heap.front();
  if (top.Compare(top.Key, top.Item, worst.Key, worst.Item) >= 0) return;
  std::pop_heap(top.Heap.begin(), top.Heap.end(), before);
  TzkSqlTopRows::TRow& row = top.Heap.back();
  row.Arrival = arrival;
  row.Key = top.Key;
  row.Item = top.Item;
  row.Record.assign(record, record + length);
  std::push_heap(top.Heap.begin(), top.Heap.end(), before);
}

void TzkSqlRowBuilder::FlushTopRows() {
  std::unique_ptr<TzkSqlTopRows, TzkSqlTopRowsDeleter> top = std::move(topRows_);
  std::sort(top->Heap.begin(), top->Heap.end(),
            [](const TzkSqlTopRows::TRow& a, const TzkSqlTopRows::TRow& b) { return a.Arrival < b.Arrival; });
  const size_t length = static_cast<size_t>(TargetTable->GetRecordLength());
  for (const TzkSqlTopRows::TRow& row : top->Heap) {
    std::memcpy(TargetTable->GetRecordBuffer(), row.Record.data(), length);
    zkCheckError(TargetTable->InsertRecord(false));
  }
}
