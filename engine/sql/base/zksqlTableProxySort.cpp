// The table proxy's sorting, extra indexes, duplicate test and copies into
// new result tables.
//
// Index descriptors handed in here are usually detached (an index builder
// makes them without a table). Whatever they are measured or run against
// is a copy of them attached to a scratch copy of this table's dictionary
// (TzkAttachedIndex), so key lengths, NULL rules and key engines see the
// table's real field layout.
//
// Duplicates and sort-equal runs. A sort that ignores letter case leaves
// rows that differ only in case in one run of sort-equal rows, in record
// order; an exact duplicate of a row need not be its neighbour ("a", "A",
// "a"). CopyDistinct and HasDuplicates therefore compare each row with the
// previous row (as the rows come) and with the last row of its run that
// had the same text columns code unit for code unit (found by a hash of
// those texts; every other non-BLOB column is equal within a run because
// the sort key holds it exactly). Rows differing only in BLOB columns are
// compared as neighbours only (the BLOBs are not part of the order).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zksdKeyEngineBase.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlMemoryIndex.h"
#include "zksqlRecordCopier.h"
#include "zksqlValueCompare.h"
#include "zksrServerTableCursor.h"

namespace {

constexpr const char* kLargeObjectMessage =
    "Columns of large object type are not allowed in contexts where ordering is required: %s.";

bool SortIsTextType(TzkFieldType type) noexcept {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

// Left out of an order: the BLOB types and byte arrays.
bool SortIsLargeObjectType(TzkFieldType type) noexcept { return zkIsBlobType(type) || type == zktByteArray; }

// The cursor's refusals of an index, after which a sort rewrites the
// records instead: a table level too low, a descriptor it cannot take, too
// many indexes, a type without key form.
bool IsIndexRefusal(TzkErrorCode code) noexcept {
  return code == zkErrHigherTableLevel || code == zkErrInvalidIndexDescriptor || code == zkErrTooManyIndexes ||
         code == zkErrNotSupported;
}

// A copy of an index descriptor (under `name`) in a scratch copy of a
// table's dictionary.
class TzkAttachedIndex {
 public:
  TzkAttachedIndex(const TzkIndexDescriptor& index, std::string_view name, TzkAbstractCursor& cursor)
      : index_(&zkSqlAttachIndexCopy(dictionary_, index, name, cursor)) {}
  TzkIndexDescriptor& Index() const noexcept { return *index_; }

 private:
  TzkDataDictionary dictionary_;
  TzkIndexDescriptor* index_ = nullptr;
};

// A stable hash of an index key's shape (key class, and per key field its
// field, direction, NULL order, text flags and locale), for the name of a
// sort index whose plain name another key holds.
uint32_t KeyShapeHash(const TzkIndexDescriptor& index) {
  uint32_t h = 2166136261u;
  auto mix = [&h](uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      h ^= (value >> (8 * i)) & 0xFFu;
      h *= 16777619u;
    }
  };
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  for (char c : key->ClassInfo().Name()) mix(static_cast<uint8_t>(c));
  mix(index.GetDuplicates());
  if (const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(key)) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      const TzkKeyFieldDescriptor& field = *comp->GetKeyField(i);
      mix(static_cast<uint32_t>(field.GetFieldNumber()));
      mix((field.GetAscend() ? 1u : 0u) | (static_cast<uint32_t>(field.GetNullBehaviour()) << 1));
      if (const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(&field)) mix(text->GetIgnoreCase() ? 3u : 2u);
      if (const TzkLocaleDescriptor* locale = field.GetOwnLocale()) {
        mix(static_cast<uint32_t>(locale->GetLocale()));
        mix(locale->GetCompareFlags());
      }
    }
  }
  return h;
}

bool SameKey(const TzkIndexDescriptor& a, const TzkIndexDescriptor& b) {
  const TzkBaseKeyDescriptor* ka = a.GetKeyDescriptor();
  const TzkBaseKeyDescriptor* kb = b.GetKeyDescriptor();
  return ka && kb && a.GetDuplicates() == b.GetDuplicates() && ka->IsEqual(*kb);
}

// The column definition list of a proxy's columns, the first ones renamed.
std::unique_ptr<TzkSqlFieldDefList> ColumnsOf(const TzkSqlTableProxy& table, const TzkSqlStringArray* names,
                                              bool visibleOnly = false) {
  auto list = std::make_unique<TzkSqlFieldDefList>();
  for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
    TzkSqlFieldProxy* field = table.GetField(i);
    if (visibleOnly && field->IsHidden()) continue;
    const bool renamed = names && static_cast<size_t>(i) < names->size();
    list->Add(renamed ? (*names)[static_cast<size_t>(i)] : field->GetName(), field->GetDescription(), nullptr,
              field->GetLocale(), field->IsHidden(), zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0,
              field->GetType(), field->GetUnits(), field->GetDecimals());
  }
  return list;
}

TzkSqlDatabaseProxy& DatabaseProxyOf(const TzkSqlTableProxy& table) {
  auto* database = dynamic_cast<TzkSqlDatabaseProxy*>(table.GetDatabaseProxy());
  zkAssert(database != nullptr, "a result table needs the table's SQL database proxy");
  return *database;
}

// Ends an open batch of a result table as cancelled when an exception
// leaves the scope before Finish.
class TzkBatchScope {
 public:
  explicit TzkBatchScope(TzkSqlTableProxy& table) : table_(table) { table_.BeginBatch(); }
  ~TzkBatchScope() {
    if (!finished_ && table_.IsBatchMode()) table_.EndBatch(true);
  }
  TzkBatchScope(const TzkBatchScope&) = delete;
  TzkBatchScope& operator=(const TzkBatchScope&) = delete;
  void Finish() {
    finished_ = true;
    table_.EndBatch(false);
  }

 private:
  TzkSqlTableProxy& table_;
  bool finished_ = false;
};

// Fills `table` in one batch inside one transaction of the database proxy:
// committed when `fill` returns, rolled back when it raises (the fill's
// failure is the one reported).
template <class TFill>
void FillInTransaction(TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table, TFill&& fill) {
  database.StartTransactionWith(nullptr, 0, false, false);
  try {
    TzkBatchScope batch(table);
    fill();
    batch.Finish();
    database.Commit();
  } catch (...) {
    try {
      database.Rollback();
    } catch (...) {
      // The fill's failure is the one reported.
    }
    throw;
  }
}

// Row comparison over raw records of one table proxy: the rules of
// CopyDistinct and HasDuplicates, and the run keys and text hashes of the
// module comment.
class TzkRowMatcher {
 public:
  TzkRowMatcher(TzkSqlTableProxy& table, const TzkIndexDescriptor& runIndex)
      : table_(table),
        fields_(*table.GetFieldsDescriptor()),
        attached_(runIndex, runIndex.GetName(), *table.GetCursor()),
        keys_(TzkBaseKeyEngine::CreateForDescriptor(*attached_.Index().GetKeyDescriptor())),
        previousKey_(keys_->AllocKey()),
        currentKey_(keys_->AllocKey()) {
    for (int32_t i = 0; i < table.GetFieldCount(); ++i)
      if (SortIsTextType(table.GetField(i)->GetType())) textColumns_.push_back(i);
  }
  ~TzkRowMatcher() {
    keys_->FreeKey(previousKey_);
    keys_->FreeKey(currentKey_);
  }
  TzkRowMatcher(const TzkRowMatcher&) = delete;
  TzkRowMatcher& operator=(const TzkRowMatcher&) = delete;

  // Takes the next row (in sort order): true when it starts a new run,
  // whose remembered rows are then forgotten.
  bool NextRow(const uint8_t* record) {
    if (const TzkErrorCode code = keys_->BuildKey(record, currentKey_, true, 0)) throw EzkSqlTableProxyException(code);
    const bool newRun = !havePrevious_ || keys_->CompareKeysFull(previousKey_, currentKey_) != 0;
    std::swap(previousKey_, currentKey_);
    havePrevious_ = true;
    if (newRun) {
      runRows_.clear();
      runMap_.clear();
      runBytes_.clear();
    }
    return newRun;
  }
  // The remembered row of the current run with the same texts; nullptr.
  const uint8_t* RunRowLike(const uint8_t* record) const {
    const int64_t at = FindInRun(TextHash(record));
    return at < 0 ? nullptr : runBytes_.data() + at;
  }
  void RememberInRun(const uint8_t* record) {
    const uint64_t hash = TextHash(record);
    const size_t length = static_cast<size_t>(table_.GetRecordLength());
    const int64_t at = FindInRun(hash);
    if (at >= 0) {
      std::memcpy(runBytes_.data() + at, record, length);
      return;
    }
    const size_t offset = runBytes_.size();
    runBytes_.insert(runBytes_.end(), record, record + length);
    runRows_.emplace_back(hash, offset);
    if (runRows_.size() > kLinearRun) {
      // A long run: looked up by hash from here on.
      if (runMap_.empty())
        for (const auto& [h, o] : runRows_) runMap_[h] = o;
      else
        runMap_[hash] = offset;
    }
  }

  // CopyDistinct's rule: no column is less or greater by the typed
  // comparison (code units), and no column is NULL on one side only.
  bool SameForDistinct(const uint8_t* a, const uint8_t* b) {
    for (int32_t i = 0; i < table_.GetFieldCount(); ++i) {
      const bool nullA = fields_.TestNullBit(i, a);
      const bool nullB = fields_.TestNullBit(i, b);
      if (nullA || nullB) {
        if (nullA != nullB) return false;
        continue;
      }
      if (SameBytes(i, a, b)) continue;
      const int c = Compare(i, a, b);
      if (c == zkCmpLess || c == zkCmpGreater) return false;
    }
    return true;
  }
  // HasDuplicates' rule: every column non-NULL and equal as values.
  bool EqualForDuplicates(const uint8_t* a, const uint8_t* b) {
    for (int32_t i = 0; i < table_.GetFieldCount(); ++i) {
      if (fields_.TestNullBit(i, a) || fields_.TestNullBit(i, b)) return false;
      const TzkFieldType type = table_.GetField(i)->GetType();
      // Equal bytes are equal values, except that a float may be NaN.
      const bool floating = type == zktSingle || type == zktDouble || type == zktExtended;
      if (!floating && SameBytes(i, a, b)) continue;
      if (Compare(i, a, b) != zkCmpEqual) return false;
    }
    return true;
  }

 private:
  bool SameBytes(int32_t column, const uint8_t* a, const uint8_t* b) const {
    const TzkSqlFieldProxy& field = *table_.GetField(column);
    return std::memcmp(a + field.GetBufferOffset(), b + field.GetBufferOffset(),
                       static_cast<size_t>(field.GetLength())) == 0;
  }
  int Compare(int32_t column, const uint8_t* a, const uint8_t* b) {
    Value(column, a, left_);
    Value(column, b, right_);
    return CompareVariants3(left_, right_, 0, 0);
  }
  // The column's value in a record (BLOBs read through the cursor).
  void Value(int32_t column, const uint8_t* record, TzkVariant& value) {
    uint8_t* saved = table_.SwapRecordBuffer(const_cast<uint8_t*>(record));
    try {
      table_.GetField(column)->GetValue(nullptr, value);
    } catch (...) {
      table_.SwapRecordBuffer(saved);
      throw;
    }
    table_.SwapRecordBuffer(saved);
  }
  // The text columns' code units (up to each text's end), NULLs marked.
  uint64_t TextHash(const uint8_t* record) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* bytes, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
      }
    };
    for (int32_t column : textColumns_) {
      const TzkSqlFieldProxy& field = *table_.GetField(column);
      const uint8_t marker = fields_.TestNullBit(column, record) ? 1 : 2;
      mix(&marker, 1);
      if (marker == 1) continue;
      const uint8_t* bytes = record + field.GetBufferOffset();
      const size_t length = static_cast<size_t>(field.GetLength());
      size_t used = length;
      switch (field.GetType()) {
        case zktShortString:
          used = std::min<size_t>(bytes[0], length - 1) + 1;
          break;
        case zktNullString:
          used = strnlen(reinterpret_cast<const char*>(bytes), length);
          break;
        case zktWideString:
          used = 0;
          while (used + 1 < length && (bytes[used] | bytes[used + 1]) != 0) used += 2;
          break;
        default:
          break;
      }
      mix(bytes, used);
    }
    return h;
  }

  // The offset of the run's row with the text hash, -1 when none. Short
  // runs (the usual: one row) are searched in place, without a map node.
  int64_t FindInRun(uint64_t hash) const {
    if (runRows_.size() <= kLinearRun) {
      for (const auto& [h, offset] : runRows_)
        if (h == hash) return static_cast<int64_t>(offset);
      return -1;
    }
    const auto found = runMap_.find(hash);
    return found == runMap_.end() ? -1 : static_cast<int64_t>(found->second);
  }

  static constexpr size_t kLinearRun = 16;
  TzkSqlTableProxy& table_;
  const TzkFieldsDescriptor& fields_;
  TzkAttachedIndex attached_;
  std::unique_ptr<TzkBaseKeyEngine> keys_;
  void* previousKey_;
  void* currentKey_;
  bool havePrevious_ = false;
  std::vector<int32_t> textColumns_;
  // The run's remembered rows (the last one per text hash) one after the
  // other in `runBytes_`, which keeps its capacity from run to run.
  std::vector<std::pair<uint64_t, size_t>> runRows_;
  std::unordered_map<uint64_t, size_t> runMap_;
  std::vector<uint8_t> runBytes_;
  TzkVariant left_;
  TzkVariant right_;
};

// Iterates a proxy in place with a callable (true: go on).
template <class TVisit>
bool IterateWith(TzkSqlTableProxy& table, TVisit&& visit) {
  return table.Iterate(
      nullptr, false, false,
      [](void* data, TzkSqlContext*) { return (*static_cast<std::remove_reference_t<TVisit>*>(data))(); }, &visit);
}

}  // namespace

// ---- Sorting ----------------------------------------------------------------------------

std::unique_ptr<TzkIndexDescriptor> TzkSqlTableProxy::BuildIndexOnAllFields(void* data, TzkSqlContext* context,
                                                                            const TzkBaseTableDescriptor& table,
                                                                            void* extra, bool caseSensitiveText,
                                                                            bool largeObjectsPermitted,
                                                                            int32_t value) {
  static_cast<void>(data);
  static_cast<void>(context);
  static_cast<void>(extra);
  static_cast<void>(value);
  std::unique_ptr<TzkIndexDescriptor> index = TzkIndexDescriptor::CreateDetached(
      0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, zkSqlIndexOnAllFieldsName);
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  const TzkFieldsDescriptor& fields = *table.GetFieldsDescriptor();
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const TzkFieldDescriptor& field = *fields.GetField(i);
    const TzkFieldType type = field.GetFieldType();
    if (SortIsLargeObjectType(type)) {
      if (largeObjectsPermitted) continue;
      throw EzkSqlTableProxyException(zkFormat(kLargeObjectMessage, field.GetName()));
    }
    if (SortIsTextType(type)) {
      auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
          key->AddKeyField(i, &TzkTextKeyFieldDescriptor::StaticClassInfo()));
      text->SetIgnoreCase(!caseSensitiveText);
      text->SetNullBehaviour(nbTop);
    } else {
      key->AddKeyField(i)->SetNullBehaviour(nbTop);
    }
  }
  return index;
}

bool TzkSqlTableProxy::KeyFitsInPage(const TzkIndexDescriptor& descriptor) const {
  const TzkAttachedIndex attached(descriptor, descriptor.GetName(), Cursor());
  const TzkBaseKeyDescriptor& key = *attached.Index().GetKeyDescriptor();
  const bool referenceKey = dynamic_cast<const TzkRefKeyDescriptor*>(&key) != nullptr;
  int64_t length = key.GetKeyLength();
  if (length > 32) length = (length + 3) & ~int64_t{3};
  const uint8_t mode = descriptor.GetDuplicates();
  // Separators carry the record reference when keys may repeat.
  const int64_t r = (mode != zkDuplicatesNone && !referenceKey &&
                     (mode != zkDuplicatesNullOnly || key.KeyMayHaveNulls()))
                        ? 1
                        : 0;
  const int64_t n = referenceKey ? 0 : 1;
  const int64_t node = std::max(60 + 4 * length + 32 * r, 40 + 3 * (length + 8 * n));
  const TzkDataDictionary* dictionary = Cursor().GetDataDictionary();
  zkAssert(dictionary != nullptr && dictionary->GetFilesDescriptor()->GetFileCount() > 0,
           "a table without files");
  return node < dictionary->GetFilesDescriptor()->GetFile(0)->GetUsableBlockSize();
}

bool TzkSqlTableProxy::AddSortIndex(const TzkIndexDescriptor& descriptor) {
  if (!KeyFitsInPage(descriptor)) return false;
  TzkServerTableCursor& tableCursor = TableCursor();
  // The plain name when it is free or holds this key; else a name made
  // from the key's shape (a case-insensitive index of the name must not
  // serve a case-sensitive order).
  const std::string base = descriptor.GetName();
  std::string name = base;
  for (int32_t attempt = 1;; ++attempt) {
    const TzkIndexDescriptor* existing = FindIndexDescriptor(name);
    if (!existing) break;
    if (SameKey(*existing, descriptor)) {
      SetActiveIndex(name);
      return true;
    }
    name = zkFormat("%s$%x", base, static_cast<int64_t>(KeyShapeHash(descriptor)));
    if (attempt > 1) name += zkFormat("$%d", attempt);
  }
  {
    TzkAttachedIndex attached(descriptor, name, tableCursor);
    if (const TzkErrorCode code = tableCursor.AddIndex(&attached.Index(), true))
      throw EzkSqlTableProxyException(code);
  }
  // The cursor built the index; one it cannot switch to goes again.
  try {
    SetActiveIndex(name);
  } catch (...) {
    static_cast<void>(tableCursor.DropIndex(-1, name));  // the switch's failure is the one reported
    throw;
  }
  return true;
}

TzkErrorCode TzkSqlTableProxy::Sort(TzkSqlContext* context, const TzkSqlIndexBuilder& builder, void* extra,
                                    bool caseSensitiveText, bool largeObjectsPermitted) {
  zkAssert(builder.code != nullptr, "IzkBuilder not specified.");
  const std::unique_ptr<TzkIndexDescriptor> descriptor = builder.code(
      builder.data, context, *Cursor().GetTableDescriptor(), extra, caseSensitiveText, largeObjectsPermitted, 1);
  zkAssert(descriptor != nullptr, "an index builder gave no descriptor");
  if (temporary_) {
    descriptor->SetDuplicates(zkDuplicatesAllowed);
    try {
      if (AddSortIndex(*descriptor)) return 0;
    } catch (const EzkBaseException& e) {
      // Only a refusal of the index falls back to rewriting the records.
      if (!IsIndexRefusal(e.GetErrorCode())) throw;
    }
  }
  SettlePhysicalOrder();
  if (!tableCursor_) return zkErrNotSupported;
  try {
    // The records are rewritten in physical order, which is then the order
    // the proxy reads.
    if (tableCursor_->IndexEngine()) {
      if (const TzkErrorCode code = tableCursor_->InternalSwitchToIndex({}, -1, false)) return code;
      activeIndexName_ = zkSqlUnknownIndexName;
      activeExtraIndex_ = nullptr;
      activeMemoryIndex_ = nullptr;
    }
    const TzkAttachedIndex attached(*descriptor, descriptor->GetName(), *tableCursor_);
    return tableCursor_->SortRecords(attached.Index());
  } catch (const std::exception& e) {
    return zkConvertException(e);
  }
}

// ---- Extra indexes ----------------------------------------------------------------------

const TzkSqlTableProxy::TExtraIndex* TzkSqlTableProxy::FindExtraIndex(std::string_view name) const noexcept {
  for (const TExtraIndex& extra : extraIndexes_)
    if (zkSameTextAscii(extra.Name, name)) return &extra;
  return nullptr;
}

int32_t TzkSqlTableProxy::TranslateExtraField(const TzkSqlTableProxy& side, int32_t sideField) const {
  if (sideField < 0 || sideField >= side.GetFieldCount()) return -1;
  const TzkSqlFieldProxy* field = FieldByName(side.GetField(sideField)->GetName());
  return field ? field->GetFieldNumber() : -1;
}

bool TzkSqlTableProxy::IterateExtraIndex(TzkSqlContext* context, bool backward, TIterateCallback callback,
                                         void* data) {
  TzkSqlTableProxy& side = *activeExtraIndex_;
  struct State {
    TzkSqlTableProxy* table;
    TzkSqlFieldProxy* recordColumn;
    TIterateCallback callback;
    void* data;
  } state{this, side.GetField(side.GetFieldCount() - 1), callback, data};
  noCurrentRecord_ = false;
  // The side rows are read in place: only their record id is needed.
  const bool completed = side.Iterate(
      context, backward, false,
      [](void* userData, TzkSqlContext* ctx) -> bool {
        auto& s = *static_cast<State*>(userData);
        int64_t id = 0;
        std::memcpy(&id, s.recordColumn->GetDataPointer(), sizeof(id));
        if (const TzkErrorCode code = s.table->GotoRecordByID(id)) throw EzkSqlTableProxyException(code);
        s.table->recordIdOverride_ = id;
        try {
          const bool goOn = s.callback(s.data, ctx);
          s.table->recordIdOverride_ = 0;
          return goOn;
        } catch (...) {
          s.table->recordIdOverride_ = 0;
          throw;
        }
      },
      &state);
  noCurrentRecord_ = true;
  return completed;
}

bool TzkSqlTableProxy::IterateMemoryIndex(TzkSqlContext* context, bool backward, TIterateCallback callback,
                                          void* data) {
  TzkSqlMemoryIndex& memory = *activeMemoryIndex_;
  // The range's positions are taken before the first row: what the
  // callback does to this proxy's range leaves this walk as it is (a walk
  // of another shape over the same index would reorder it).
  const auto [first, last] = memory.RangeEntries();
  const bool sorted = memory.IsSorted();
  const int32_t grouped = memory.GroupedFields();
  noCurrentRecord_ = false;
  bool completed = true;
  try {
    for (size_t i = 0; i < last - first; ++i) {
      zkAssert(memory.IsSorted() == sorted && memory.GroupedFields() == grouped,
               "a memory index reordered during a walk over it");
      const int64_t id = memory.RecordIdAt(backward ? last - 1 - i : first + i);
      if (const TzkErrorCode code = GotoRecordByID(id)) throw EzkSqlTableProxyException(code);
      recordIdOverride_ = id;
      const bool goOn = callback(data, context);
      recordIdOverride_ = 0;
      if (!goOn) {
        completed = false;
        break;
      }
    }
  } catch (...) {
    recordIdOverride_ = 0;
    noCurrentRecord_ = true;
    throw;
  }
  noCurrentRecord_ = true;
  return completed;
}

bool TzkSqlTableProxy::HasIndexStartingWith(const TzkSqlStringArray& columns, int32_t n) const {
  const size_t wanted = std::min(columns.size(), static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 0; i < GetIndexCount(); ++i) {
    std::string name;
    GetIndexName(i, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
    if (filtered || static_cast<size_t>(count) < columns.size()) continue;
    bool fits = true;
    for (size_t k = 0; k < wanted && fits; ++k) {
      const int32_t field = segments[k].fieldNumber;
      fits = field >= 0 && field < GetFieldCount() && zkSameTextAscii(GetField(field)->GetName(), columns[k]);
    }
    if (fits) return true;
  }
  return false;
}

bool TzkSqlTableProxy::HasIndexWithinColumns(const TzkSqlStringArray& columns, bool allowUnique) const {
  for (int32_t i = 0; i < GetIndexCount(); ++i) {
    std::string name;
    GetIndexName(i, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
    if (filtered || count == 0) continue;
    if (duplicates != zkDuplicatesNone && !(allowUnique && duplicates == zkDuplicatesNullOnly)) continue;
    const bool within = std::all_of(segments.begin(), segments.end(), [&](const TzkSqlIndexSegmentInfo& segment) {
      if (segment.fieldNumber < 0 || segment.fieldNumber >= GetFieldCount()) return false;
      const std::string column = GetField(segment.fieldNumber)->GetName();
      return std::any_of(columns.begin(), columns.end(),
                         [&](const std::string& c) { return zkSameTextAscii(c, column); });
    });
    if (within) return true;
  }
  return false;
}

void TzkSqlTableProxy::DropExtraIndex(std::string_view name) {
  for (auto it = extraIndexes_.begin(); it != extraIndexes_.end(); ++it) {
    if (it->Name != name) continue;
    const bool active = it->Memory ? activeMemoryIndex_ == it->Memory.get() : activeExtraIndex_ == it->Side.get();
    if (active) {
      activeExtraIndex_ = nullptr;
      activeMemoryIndex_ = nullptr;
      // The cursor's own index is unknown here: switch to natural order.
      activeIndexName_ = zkSqlUnknownIndexName;
      SetActiveIndex("");
    }
    const TzkSqlTableProxy* side = it->Side.get();
    if (side) std::erase_if(deferredExtraIndexes_, [&](const TDeferredExtraIndex& d) { return d.Side == side; });
    extraIndexes_.erase(it);
    return;
  }
}

namespace {

std::atomic<uint64_t> gExtraIndexesFilled{0};
// 64 MB: some four million rows of an integer key.
std::atomic<int64_t> gExtraIndexMemoryLimit{int64_t{64} << 20};

}  // namespace

uint64_t zkSqlExtraIndexesFilledForTesting() noexcept { return gExtraIndexesFilled.load(std::memory_order_relaxed); }

int64_t zkSqlSetExtraIndexMemoryLimit(int64_t bytes) noexcept {
  return gExtraIndexMemoryLimit.exchange(bytes, std::memory_order_relaxed);
}

bool TzkSqlTableProxy::IsExtraIndexFilled(std::string_view name) const noexcept {
  const TExtraIndex* extra = FindExtraIndex(name);
  if (!extra) return false;
  if (extra->Memory) return extra->Memory->IsFilled();
  const TzkSqlTableProxy* side = extra->Side.get();
  return std::none_of(deferredExtraIndexes_.begin(), deferredExtraIndexes_.end(),
                      [&](const TDeferredExtraIndex& d) { return d.Side == side; });
}

bool TzkSqlTableProxy::AddExtraIndex(std::string_view name, const TzkSqlStringArray& columns, bool deferred) {
  if (IndexExists(name))
    throw Exception(zkFormat("An index named %s already exists on this table", std::string(name)));
  if (columns.empty() || HasIndexStartingWith(columns, 2)) return false;
  if (HasIndexWithinColumns({columns.front()}, true)) return false;
  if (columns.size() >= 4) return false;

  std::vector<TzkSqlFieldProxy*> sources;
  for (const std::string& column : columns) {
    TzkSqlFieldProxy* field = FieldByName(column);
    if (!field) throw Exception(zkFormat("Unknown column:%s", column));
    sources.push_back(field);
  }
  // The index's key: the columns in order (the given field numbers),
  // duplicates allowed, text keys case-sensitive, large objects left out.
  const auto makeIndex = [&](int32_t number, const auto& fieldNumber) {
    std::unique_ptr<TzkIndexDescriptor> index =
        TzkIndexDescriptor::CreateDetached(number, &TzkCompKeyDescriptor::StaticClassInfo(), 0, name);
    index->SetDuplicates(zkDuplicatesAllowed);
    auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (size_t i = 0; i < sources.size(); ++i) {
      const TzkFieldType type = sources[i]->GetType();
      if (SortIsLargeObjectType(type)) continue;
      if (SortIsTextType(type))
        static_cast<TzkTextKeyFieldDescriptor*>(
            key->AddKeyField(fieldNumber(i), &TzkTextKeyFieldDescriptor::StaticClassInfo()))
            ->SetIgnoreCase(false);
      else
        key->AddKeyField(fieldNumber(i));
    }
    return index;
  };

  // In memory: the keys of this table's own records with their ids, when
  // the table's rows fit the limit.
  SettlePhysicalOrder();
  if (tableCursor_ && !detached_) {
    const std::unique_ptr<TzkIndexDescriptor> index =
        makeIndex(GetIndexCount(), [&](size_t i) { return sources[i]->GetFieldNumber(); });
    if (static_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->GetKeyFieldCount() == 0 ||
        !KeyFitsInPage(*index))
      return false;
    std::unique_ptr<TzkSqlMemoryIndex> memory;
    try {
      memory = std::make_unique<TzkSqlMemoryIndex>(*index, name, *tableCursor_);
    } catch (const EzkBaseException&) {
      // A key the key engines do not take: the side table's index answers.
    }
    uint32_t rows = 0;
    const int64_t limit = gExtraIndexMemoryLimit.load(std::memory_order_relaxed);
    if (memory && limit > 0 && tableCursor_->InternalGetRecordCount(2, rows, true) == 0 &&
        static_cast<int64_t>(rows) * static_cast<int64_t>(memory->Stride()) <= limit) {
      if (!deferred) FillMemoryIndex(*memory);
      extraIndexes_.push_back({std::string(name), std::move(memory), nullptr});
      return true;
    }
  }

  // The side table: the columns, then the record id.
  TzkSqlFieldDefList definitions;
  for (const TzkSqlFieldProxy* field : sources) {
    definitions.Add(field->GetName(), "", nullptr, field->GetLocale(), false, zkSqlDefaultNone, TzkVariant::Null(),
                    false, 0, 0, field->GetType(), field->GetUnits(), field->GetDecimals());
  }
  definitions.Add(zkSqlExtraIndexRecordColumn, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(),
                  false, 0, 0, zktInt64, 8, 0);
  TzkSqlDatabaseProxy& database = DatabaseProxyOf(*this);
  std::unique_ptr<TzkSqlTableProxy> side = database.CreateResultTable(nullptr, definitions);

  // Its index over the side table's columns, tested before any row is
  // copied: a key that cannot be an index leaves nothing behind.
  std::unique_ptr<TzkIndexDescriptor> index =
      makeIndex(side->GetIndexCount(), [](size_t i) { return static_cast<int32_t>(i); });
  if (static_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->GetKeyFieldCount() == 0 ||
      !side->KeyFitsInPage(*index))
    return false;

  if (deferred) {
    // The index over no rows yet: refused or accepted as it would be over
    // the rows, and it describes its segments as the filled one will.
    {
      const TzkAttachedIndex attached(*index, name, *side->GetCursor());
      const TzkErrorCode code = side->GetTableCursor()->AddIndex(&attached.Index(), false);
      if (IsIndexRefusal(code)) return false;
      if (code != 0) throw EzkSqlTableProxyException(code);
    }
    side->SetActiveIndex(name);
    deferredExtraIndexes_.push_back({side.get(), std::move(index), std::move(sources)});
    extraIndexes_.push_back({std::string(name), nullptr, std::move(side)});
    return true;
  }
  FillExtraIndex(*side, sources);
  // Built after the rows; a refusal is "no index here".
  {
    const TzkAttachedIndex attached(*index, name, *side->GetCursor());
    const TzkErrorCode code = side->GetTableCursor()->AddIndex(&attached.Index(), false);
    if (IsIndexRefusal(code)) return false;
    if (code != 0) throw EzkSqlTableProxyException(code);
  }
  side->SetActiveIndex(name);
  extraIndexes_.push_back({std::string(name), nullptr, std::move(side)});
  return true;
}

void TzkSqlTableProxy::FillMemoryIndex(TzkSqlMemoryIndex& memory) {
  if (memory.IsFilled()) return;
  gExtraIndexesFilled.fetch_add(1, std::memory_order_relaxed);
  // The table's every row in the cursor's order, read in place; the extra
  // index that was active stays so.
  TzkSqlTableProxy* const activeSide = activeExtraIndex_;
  TzkSqlMemoryIndex* const activeMemory = activeMemoryIndex_;
  activeExtraIndex_ = nullptr;
  activeMemoryIndex_ = nullptr;
  memory.Clear();
  try {
    if (const TzkErrorCode code = Server().InternalResetRange()) throw EzkSqlTableProxyException(code);
    uint32_t rows = 0;
    if (TableCursor().InternalGetRecordCount(2, rows, true) == 0) memory.Reserve(rows);
    IterateWith(*this, [&]() {
      memory.Add(record_, GetRecordID());
      return true;
    });
    memory.Finish();
  } catch (...) {
    memory.Clear();
    activeExtraIndex_ = activeSide;
    activeMemoryIndex_ = activeMemory;
    throw;
  }
  activeExtraIndex_ = activeSide;
  activeMemoryIndex_ = activeMemory;
}

void TzkSqlTableProxy::FillExtraIndex(TzkSqlTableProxy& side, const std::vector<TzkSqlFieldProxy*>& sources) {
  gExtraIndexesFilled.fetch_add(1, std::memory_order_relaxed);
  TzkSqlDatabaseProxy& database = DatabaseProxyOf(*this);
  // The rows, in one transaction of the database proxy.
  TzkSqlRecordCopier copier(false, 0);
  for (size_t i = 0; i < sources.size(); ++i) copier.AddField(*sources[i], *side.GetField(static_cast<int32_t>(i)));
  TzkSqlFieldProxy& recordColumn = *side.GetField(side.GetFieldCount() - 1);
  FillInTransaction(database, side, [&] {
    IterateWith(*this, [&]() {
      side.InitRecord();
      copier.Copy();
      const int64_t id = GetRecordID();
      side.GetFieldsDescriptor()->SetFieldValue(recordColumn.GetFieldNumber(), side.GetRecordBuffer(), &id);
      static_cast<void>(side.InsertRecord(false));  // raises on failure
      return true;
    });
  });
}

// A deferred extra index made active: the side table's index is dropped,
// the rows copied and the index built again over them (one bulk build, not
// a key insert per row). The table reads in natural order while it copies.
void TzkSqlTableProxy::FillDeferredExtraIndex(std::string_view name, TzkSqlTableProxy& side) {
  const auto it = std::find_if(deferredExtraIndexes_.begin(), deferredExtraIndexes_.end(),
                               [&](const TDeferredExtraIndex& d) { return d.Side == &side; });
  if (it == deferredExtraIndexes_.end()) return;
  TDeferredExtraIndex deferred = std::move(*it);
  deferredExtraIndexes_.erase(it);
  activeExtraIndex_ = nullptr;
  activeMemoryIndex_ = nullptr;
  if (const TzkErrorCode code = Server().InternalResetRange()) throw EzkSqlTableProxyException(code);
  if (const TzkErrorCode code = side.GetTableCursor()->InternalSwitchToIndex({}, -1, false))
    throw EzkSqlTableProxyException(code);
  side.activeIndexName_ = zkSqlUnknownIndexName;
  if (const TzkErrorCode code = side.GetTableCursor()->DropIndex(-1, name)) throw EzkSqlTableProxyException(code);
  FillExtraIndex(side, deferred.Sources);
  {
    const TzkAttachedIndex attached(*deferred.Index, name, *side.GetCursor());
    if (const TzkErrorCode code = side.GetTableCursor()->AddIndex(&attached.Index(), false))
      throw EzkSqlTableProxyException(code);
  }
  side.SetActiveIndex(name);
}

// ---- Copies into result tables --------------------------------------------------------

template <class TFill>
std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::CopyIntoResultTable(TzkSqlNode* owner,
                                                                        const TzkSqlStringArray* names,
                                                                        bool copyBlobContents,
                                                                        int32_t blobReferenceOption, TFill&& fill,
                                                                        bool visibleOnly) {
  static_cast<void>(Cursor());
  TzkSqlDatabaseProxy& database = DatabaseProxyOf(*this);
  std::unique_ptr<TzkSqlTableProxy> result = database.CreateResultTable(owner, *ColumnsOf(*this, names, visibleOnly));
  TzkSqlRecordCopier copier(copyBlobContents, blobReferenceOption);
  for (int32_t i = 0, target = 0; i < GetFieldCount(); ++i)
    if (!visibleOnly || !GetField(i)->IsHidden()) copier.AddField(*GetField(i), *result->GetField(target++));
  FillInTransaction(database, *result, [&] { fill(*result, copier); });
  return result;
}

// Every row, as it is read.
static auto CopyEveryRow(TzkSqlTableProxy& source) {
  return [&source](TzkSqlTableProxy& result, TzkSqlRecordCopier& copier) {
    IterateWith(source, [&]() {
      result.InitRecord();
      copier.Copy();
      static_cast<void>(result.InsertRecord(false));  // raises on failure
      return true;
    });
  };
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::CopyRenamed(const TzkSqlStringArray& names,
                                                                int32_t blobReferenceOption) {
  return CopyIntoResultTable(ownerNode_, &names, false, blobReferenceOption, CopyEveryRow(*this));
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::CopyVisibleColumns(TzkSqlNode* owner, bool copyBlobContents,
                                                                       int32_t blobReferenceOption) {
  return CopyIntoResultTable(owner, nullptr, copyBlobContents, blobReferenceOption, CopyEveryRow(*this), true);
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::CopyTopRows(TzkSqlNode* owner, int64_t count, int64_t skip,
                                                                bool copyBlobContents, int32_t blobReferenceOption) {
  return CopyIntoResultTable(owner, nullptr, copyBlobContents, blobReferenceOption,
                             [&](TzkSqlTableProxy& result, TzkSqlRecordCopier& copier) {
                               if (count <= 0) return;
                               int64_t skipped = 0;
                               int64_t copied = 0;
                               IterateWith(*this, [&]() {
                                 if (skipped < skip) {
                                   ++skipped;
                                   return true;
                                 }
                                 result.InitRecord();
                                 copier.Copy();
                                 static_cast<void>(result.InsertRecord(false));  // raises on failure
                                 return ++copied < count;
                               });
                             });
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::CopyDistinct(TzkSqlContext* context, TzkSqlNode* owner,
                                                                 bool caseSensitiveText, bool copyBlobContents,
                                                                 bool largeObjectsPermitted,
                                                                 int32_t blobReferenceOption, bool alreadySorted) {
  if (!alreadySorted) {
    if (const TzkErrorCode code =
            Sort(context, IndexOnAllFieldsBuilder(), nullptr, caseSensitiveText, largeObjectsPermitted))
      throw EzkSqlTableProxyException(code);
  }
  // The runs of the sort (large objects are no part of it).
  const std::unique_ptr<TzkIndexDescriptor> runIndex = BuildIndexOnAllFields(
      this, context, *Cursor().GetTableDescriptor(), nullptr, caseSensitiveText, true, 1);
  TzkRowMatcher matcher(*this, *runIndex);
  std::vector<uint8_t> previous(static_cast<size_t>(recordLength_));
  bool first = true;
  return CopyIntoResultTable(
      owner, nullptr, copyBlobContents, blobReferenceOption, [&](TzkSqlTableProxy& result, TzkSqlRecordCopier& copier) {
        IterateWith(*this, [&]() {
          const uint8_t* row = record_;
          matcher.NextRow(row);
          bool same = !first && matcher.SameForDistinct(row, previous.data());
          if (!same) {
            const uint8_t* like = matcher.RunRowLike(row);
            same = like && matcher.SameForDistinct(row, like);
          }
          if (!same) {
            result.InitRecord();
            copier.Copy();
            static_cast<void>(result.InsertRecord(false));  // raises on failure
            matcher.RememberInRun(row);
          }
          std::memcpy(previous.data(), row, previous.size());
          first = false;
          return true;
        });
      });
}

namespace {

// The key columns of a sorted copy: the first sortable ones.
std::vector<int32_t> SortedCopyKeys(const TzkSqlTableProxy& table) {
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < table.GetFieldCount() && static_cast<int32_t>(keys.size()) < zkSqlSortedCopyMaxKeyColumns;
       ++i)
    if (!zkIsBlobType(table.GetField(i)->GetType())) keys.push_back(i);
  return keys;
}

}  // namespace

bool TzkSqlTableProxy::HasSortedCopyIndex() const {
  if (!IsTemporary() || detached_ || !cursor_) return false;
  const TzkIndexDescriptor* index = FindIndexDescriptor(zkSqlSortIndexName);
  const auto* key = index ? dynamic_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
  if (!key || index->GetKeyDescriptor()->GetFilter() != nullptr) return false;
  const std::vector<int32_t> keys = SortedCopyKeys(*this);
  if (key->GetKeyFieldCount() != static_cast<int32_t>(keys.size())) return false;
  for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i)
    if (key->GetKeyField(i)->GetFieldNumber() != keys[static_cast<size_t>(i)]) return false;
  return true;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlTableProxy::CreateSortedCopy(TzkSqlNode* owner) {
  static_cast<void>(Cursor());
  TzkSqlDatabaseProxy& database = DatabaseProxyOf(*this);
  const std::vector<int32_t> keys = SortedCopyKeys(*this);
  std::unique_ptr<TzkSqlTableProxy> result = database.CreateIndexedResultTable(
      owner, *ColumnsOf(*this, nullptr), static_cast<int32_t>(keys.size()), keys.data(), zkSqlSortIndexName);
  // BLOB contents are copied: a link would dangle once this table is freed.
  constexpr int32_t kCopyBlobContents = 1;
  if (const TzkErrorCode code = Server().InternalCopyRecords(result->GetCursor(), kCopyBlobContents, false, 0))
    throw EzkSqlTableProxyException(code);
  result->SetActiveIndex(zkSqlSortIndexName);
  return result;
}

bool TzkSqlTableProxy::HasDuplicates(TzkSqlContext* context, bool caseSensitiveText) {
  if (const TzkErrorCode code = Sort(context, IndexOnAllFieldsBuilder(), nullptr, caseSensitiveText, false))
    throw EzkSqlTableProxyException(code);
  const std::unique_ptr<TzkIndexDescriptor> runIndex =
      BuildIndexOnAllFields(this, context, *Cursor().GetTableDescriptor(), nullptr, caseSensitiveText, false, 1);
  TzkRowMatcher matcher(*this, *runIndex);
  std::vector<uint8_t> previous(static_cast<size_t>(recordLength_));
  bool first = true;
  bool found = false;
  IterateWith(*this, [&]() {
    const uint8_t* row = record_;
    matcher.NextRow(row);
    if (!first && matcher.EqualForDuplicates(row, previous.data())) found = true;
    const uint8_t* like = found ? nullptr : matcher.RunRowLike(row);
    if (like && matcher.EqualForDuplicates(row, like)) found = true;
    if (found) return false;
    matcher.RememberInRun(row);
    std::memcpy(previous.data(), row, previous.size());
    first = false;
    return true;
  });
  return found;
}
