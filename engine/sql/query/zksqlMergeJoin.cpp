// The merge join of the row builder (part of unit zksqlTableExp): a JOIN
// node over two tables whose ON condition is one AND-term of equalities
// between their columns. Each side is read in join-key order, either in
// place through a join index of the table (a "direct" side) or through an
// indirection table that holds the side's join values and the record
// reference of each base record ("recno"), sorted by "SortIndex". The two
// ordered inputs are read in step: runs of equal keys are paired, runs
// without partner go out with a NULL partner on a preserved side.
//
// One key layout for both sides. The loop never compares variant values:
// both inputs are ordered by key engines (collation, NULLs first), so the
// loop compares with a key engine of the same layout, or a NULL-first
// order and a value order would disagree and matches would be lost. Per
// join column the layout fixes one type, the locale and compare flags of
// the join's `=` (LocaleCompareParams of the two columns), and no letter
// case option; fixed strings are stored with their trailing blanks
// dropped, as `=` compares them. The comparison rule must find the key
// field EqualityCompatible with that `=`, else the merge declines. Floating
// values and date-times are declined as well: their `=` is a tolerance no
// key can hold. Without memory for an in-memory merge, text join columns
// always go through indirection tables; a side is direct only for
// non-text columns of the layout's type whose join index keys exactly the
// layout (ascending, NULLs first, no filter).
//
// A run whose key holds a NULL is never paired.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllWideString.h"
#include "zksdKeyEngineBase.h"
#include "zksqlBlock.h"
#include "zksqlComparisonRule.h"
#include "zksqlConditions.h"
#include "zksqlContext.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlJoin.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"
#include "zksqlValueCompare.h"
#include "zksrBufferManagerCore.h"
#include "zksrServerEngine.h"

// Texts of the merge join's plan-log lines.
inline constexpr const char* SSqlMjConsidering = "Considering merge join";
inline constexpr const char* SSqlMjNaturalOrUsing = "Join is natural or using -> Can't use merge join.";
inline constexpr const char* SSqlMjOptimizationDisabled = "optimization disabled";
inline constexpr const char* SSqlMjUserData = "UserData is <> nil";
inline constexpr const char* SSqlMjNoCondition = "No join condition";
inline constexpr const char* SSqlMjNotBinary = "Not a binary join";
inline constexpr const char* SSqlMjMismatchedSizes = "Mismatched table sizes - merge-joined deemed sub-optimal";
inline constexpr const char* SSqlMjMetaTable = "One more table is a meta-table, cannot merge-join those";
inline constexpr const char* SSqlMjManyTerms = "More than one logical term in join condition";
inline constexpr const char* SSqlMjLoopProc = "Loop proc assigned (not a row-producing expression)";
inline constexpr const char* SSqlMjNotSimple = " is not a simple relation between ";
inline constexpr const char* SSqlMjFailed = "Simple merge join execution failed or was deemed sub-optimal";
inline constexpr const char* SSqlMjPreparing = "Preparing for possible merge join";
inline constexpr const char* SSqlMjOuterFilter = "Outer filter expression: ";
inline constexpr const char* SSqlMjCodepages = "Codepages of tables don't match. Can't merge join.";
inline constexpr const char* SSqlMjSimpleOuter = "Simple outer join between ";
inline constexpr const char* SSqlMjAttributes = "Join attributes:";
inline constexpr const char* SSqlMjPreparingSide = "Preparing ";
inline constexpr const char* SSqlMjNoFilters = "No filters";
inline constexpr const char* SSqlMjFilters = "Filters:";
inline constexpr const char* SSqlMjJoinIndex = "Table has a join index";
inline constexpr const char* SSqlMjNoJoinIndex = "Table has no join index - building indirection table";
inline constexpr const char* SSqlMjRowsCopied = "Rows copied:";
inline constexpr const char* SSqlMjMergeJoin = "Merge join";
inline constexpr const char* SSqlMjPrepTime = "Prep-time:";
inline constexpr const char* SSqlMjRecordsRead = "Records read:";
inline constexpr const char* SSqlMjElapsed = "Elapsed:";
inline constexpr const char* SSqlMjRecordsWritten = "Records written:";

// One join column of the common layout.
struct TzkSqlMergeKeyColumn {
  TzkFieldType Type = zktInt32;
  int32_t Units = 0;
  bool Text = false;
  TzkLCID Lcid = 0;
  uint32_t Flags = 0;
  // Per side: the side's values drop trailing blanks (fixed strings).
  bool Trim[2] = {false, false};
};

struct TzkSqlMergeLayout {
  std::vector<TzkSqlMergeKeyColumn> Columns;
  // Per side, the join columns in factor order.
  std::vector<TzkSqlFieldProxy*> Fields[2];
};

// The record references of one run. Grows by half its size (at least 512
// entries), so long runs of equal keys cost linear time; Clear keeps the
// storage.
class TzkSqlRecPosList {
 public:
  void Add(int64_t position) {
    if (items_.size() == items_.capacity()) items_.reserve(items_.size() + std::max<size_t>(512, items_.size() / 2));
    items_.push_back(position);
  }
  void Clear() noexcept { items_.clear(); }
  size_t Count() const noexcept { return items_.size(); }
  int64_t operator[](size_t i) const noexcept { return items_[i]; }

 private:
  std::vector<int64_t> items_;
};

// A key engine over a private copy of a side's dictionary with the one
// composite index "CompareIndex" over the side's join columns.
struct TzkSqlMergeCompare {
  TzkDataDictionary Dictionary;
  std::unique_ptr<TzkBaseKeyEngine> Engine;
  int32_t KeyFieldCount = 0;
};

struct TzkSqlMergeSide {
  TzkSqlTableProxy* Base = nullptr;
  std::unique_ptr<TzkSqlTableProxy> Indirection;
  TzkSqlTableProxy* Read = nullptr;  // Base (direct) or the indirection table
  bool Direct = false;
  TzkSqlFieldProxy* Recno = nullptr;
  std::vector<int32_t> KeyFields;  // field numbers of the join columns in Read
  std::unique_ptr<TzkSqlMergeCompare> Compare;
  TzkSqlRecPosList Run;
  bool HasMore = false;
  int64_t NextPosition = 0;
  std::vector<uint8_t> RunKey;
  std::vector<uint8_t> RecordKey;
  std::vector<uint8_t> SkipKey;
  bool SkipKeyInUse = false;
  bool RunHasNull = false;
  // The run and its key describe the side's current position: a side that
  // did not move keeps them for the next pass.
  bool RunValid = false;
  // A direct side without BLOB fields keeps copies of its run's records
  // and delivers them by pointing the table's record buffer at them: the
  // index cursor stays where the run's scan stopped, so moving on costs no
  // search down the index (going back to each record by reference did,
  // once per run). NullRecord stands for the side when it has no partner,
  // so the record under the cursor stays intact.
  bool CopiesRuns = false;
  size_t RecordLength = 0;
  std::vector<uint8_t> RunRecords;
  std::vector<uint8_t> NullRecord;
  uint8_t* OwnBuffer = nullptr;  // the table's buffer while a copy is shown
};

namespace {

bool IsTextField(TzkFieldType type) noexcept {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

bool IsWideField(TzkFieldType type) noexcept { return type == zktWideChar || type == zktWideString; }

bool IsIntegerField(TzkFieldType type) noexcept {
  return type == zktInt8 || type == zktInt16 || type == zktInt32 || type == zktInt64 || type == zktByte ||
         type == zktWord16 || type == zktWord32 || type == zktAutoInc;
}

// Non-text types whose key equates and orders exactly as `=` and `<` do.
bool IsExactKeyField(TzkFieldType type) noexcept {
  return IsIntegerField(type) || type == zktBoolean || type == zktDate || type == zktCurrency;
}

// Types whose `=` is a tolerance.
bool IsToleranceField(TzkFieldType type) noexcept {
  return type == zktSingle || type == zktDouble || type == zktExtended || type == zktTime || type == zktDateTime;
}

std::u16string TrimmedRight(std::u16string text) {
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

// The layout of both sides; false when no key can equate as `=` does.
bool BuildLayout(TzkSqlMergeLayout& layout) {
  for (size_t i = 0; i < layout.Fields[0].size(); ++i) {
    TzkSqlFieldProxy& a = *layout.Fields[0][i];
    TzkSqlFieldProxy& b = *layout.Fields[1][i];
    const TzkFieldType ta = a.GetType();
    const TzkFieldType tb = b.GetType();
    if (IsToleranceField(ta) || IsToleranceField(tb) || a.IsBlob() || b.IsBlob()) return false;
    TzkSqlMergeKeyColumn column;
    if (IsTextField(ta) || IsTextField(tb)) {
      if (!IsTextField(ta) || !IsTextField(tb)) return false;
      if (!LocalesCompatible(a.GetLocale(), b.GetLocale())) return false;
      LocaleCompareParams(a.GetLocale(), b.GetLocale(), column.Lcid, column.Flags);
      column.Text = true;
      column.Units = std::max(a.GetUnits(), b.GetUnits());
      column.Trim[0] = a.GetDecimals() != 0;
      column.Trim[1] = b.GetDecimals() != 0;
      if (column.Lcid != 0) {
        column.Type = zktWideString;
      } else {
        // Code-unit order: an 8-bit key without locale orders by bytes,
        // which agrees only for 8-bit values.
        if (IsWideField(ta) || IsWideField(tb)) return false;
        column.Type = zktNullString;
      }
    } else if (!IsExactKeyField(ta) || !IsExactKeyField(tb)) {
      return false;
    } else if (ta == tb) {
      column.Type = ta;
      column.Units = std::max(a.GetUnits(), b.GetUnits());
    } else if (IsIntegerField(ta) && IsIntegerField(tb)) {
      column.Type = zktInt64;
    } else {
      return false;
    }
    layout.Columns.push_back(column);
  }
  return !layout.Columns.empty();
}

// The key field of layout column `column` over field `fieldNumber`.
void AddLayoutKeyField(TzkCompKeyDescriptor& key, int32_t fieldNumber, const TzkSqlMergeKeyColumn& column) {
  TzkKeyFieldDescriptor* field;
  if (column.Text) {
    auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
        key.AddKeyField(fieldNumber, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
    text->SetIgnoreCase(false);
    field = text;
  } else {
    field = key.AddKeyField(fieldNumber);
  }
  field->SetAscend(true);
  field->SetNullBehaviour(nbTop);
}

std::unique_ptr<TzkIndexDescriptor> LayoutIndex(const TzkSqlMergeLayout& layout, std::string_view name) {
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, name);
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (size_t i = 0; i < layout.Columns.size(); ++i)
    AddLayoutKeyField(*key, static_cast<int32_t>(i), layout.Columns[i]);
  index->SetDuplicates(zkDuplicatesAllowed);
  return index;
}

std::unique_ptr<TzkIndexDescriptor> BuildSortIndex(void* data, TzkSqlContext*, const TzkBaseTableDescriptor&, void*,
                                                   bool, bool, int32_t) {
  return LayoutIndex(*static_cast<const TzkSqlMergeLayout*>(data), "SortIndex");
}

// Runs its action when the scope ends.
template <class F>
class TMergeScopeExit {
 public:
  explicit TMergeScopeExit(F action) : action_(std::move(action)) {}
  ~TMergeScopeExit() { action_(); }
  TMergeScopeExit(const TMergeScopeExit&) = delete;
  TMergeScopeExit& operator=(const TMergeScopeExit&) = delete;

 private:
  F action_;
};

void RaiseOnCode(TzkErrorCode code) {
  if (code != 0) throw EzkSqlException(code);
}

// Tests only: the bytes an in-memory merge may hold (UINT64_MAX: the
// available memory, at least kMergeMemoryFloor).
std::atomic<uint64_t> gMergeMemoryLimit{UINT64_MAX};
constexpr int64_t kMergeMemoryFloor = 67108864;

int64_t MergeAvailableMemory(TzkSqlTableProxy& table) {
  TzkAbstractCursor* cursor = table.GetCursor();
  auto* engine = cursor ? dynamic_cast<TzkServerEngine*>(cursor->GetServerEngine()) : nullptr;
  if (!engine || !engine->BufferManager()) return 0;
  return engine->BufferManager()->GetAvailableMemory();
}

// Asks for huge pages over the 2 MiB-aligned inside of a vector's reserved
// room that is about to be filled: its first touch then faults once per
// 2 MiB instead of once per 4 KiB page (on virtual machines the faults of
// a large merge's copies cost a fifth of its time). Only advice.
template <class T>
void AdviseMergeHugePages(const std::vector<T>& buffer) noexcept {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto data = reinterpret_cast<uintptr_t>(buffer.data());
  const auto begin = (data + kHuge - 1) & ~(kHuge - 1);
  const auto end = (data + buffer.capacity() * sizeof(T)) & ~(kHuge - 1);
  if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
}

bool HasBlobField(TzkSqlTableProxy& table) {
  for (int32_t f = 0; f < table.GetFieldCount(); ++f)
    if (table.GetField(f)->IsBlob()) return true;
  return false;
}

// One side of an in-memory merge: the records that passed the side's
// filters, copied in scan order, with their join values as 64-bit
// integers (a NULL value is 0 with its flag set), and the entries' order
// by key (NULLs first per column, then by value; scan order among equal
// keys).
//
// Packed form, for one join column whose types on both sides fit 32 bits:
// per entry one 64-bit word, the value's bits with the sign flipped in the
// high half (so that unsigned order is value order) and the entry number
// in the low half, sorted as plain integers (scan order among equal values
// by construction); entries with a NULL value are listed apart and come
// first. A third of the bytes of the general form, whose values, flags,
// order and sort items each take their own array.
//
// Byte form, for layouts with a text column: per entry one byte string
// that equal keys share, column after column: a NULL as the byte 0; else
// the byte 1 and, for an integer, its eight bytes from the highest with
// the sign flipped, for a text the length (four bytes) and the bytes it
// keys by (the collation's sort key; the code units without a locale), as
// the hash join keys texts. Entries are ordered by these strings, which
// is no value order but one total order both sides share: the merge needs
// only that equal keys are adjacent and both inputs ordered alike.
struct TMergeMemorySide {
  TzkSqlTableProxy* Base = nullptr;
  size_t RecordLength = 0;
  size_t Columns = 0;
  std::vector<uint8_t> Records;
  std::vector<int64_t> Values;
  std::vector<uint8_t> Nulls;
  std::vector<uint32_t> Order;
  bool Packed = false;
  std::vector<uint64_t> Keys;
  std::vector<uint32_t> NullEntries;
  bool ByteKeys = false;
  std::vector<uint8_t> KeyBytes;
  std::vector<size_t> KeyEnds;  // per entry, the end of its key in KeyBytes
  std::vector<uint8_t> KeyNull;  // per entry, the key holds a NULL
  std::vector<uint8_t> NullRecord;
  uint8_t* OwnBuffer = nullptr;  // the table's buffer while a copy is shown

  static uint64_t PackedKey(int64_t value, size_t entry) noexcept {
    return (static_cast<uint64_t>(static_cast<uint32_t>(value) ^ 0x80000000u) << 32) | static_cast<uint32_t>(entry);
  }
  size_t Added = 0;  // entries copied so far
  size_t Count() const noexcept { return Packed ? NullEntries.size() + Keys.size() : Order.size(); }
  // The entry at position `pos` of the key order.
  uint32_t EntryAt(size_t pos) const noexcept {
    if (!Packed) return Order[pos];
    return pos < NullEntries.size() ? NullEntries[pos] : static_cast<uint32_t>(Keys[pos - NullEntries.size()]);
  }
  // An entry's byte key; string views compare their chars as unsigned
  // bytes.
  std::string_view KeyOf(uint32_t entry) const noexcept {
    const size_t from = entry == 0 ? 0 : KeyEnds[entry - 1];
    return {reinterpret_cast<const char*>(KeyBytes.data()) + from, KeyEnds[entry] - from};
  }
  // Key order of the entries at positions a (this side) and b (side
  // `other`, of the same form): <0, 0, >0.
  int ComparePos(size_t a, const TMergeMemorySide& other, size_t b) const noexcept {
    if (ByteKeys) {
      const int c = KeyOf(Order[a]).compare(other.KeyOf(other.Order[b]));
      return c == 0 ? 0 : (c < 0 ? -1 : 1);
    }
    if (!Packed) return Compare(Order[a], other, other.Order[b]);
    const bool na = a < NullEntries.size();
    const bool nb = b < other.NullEntries.size();
    if (na || nb) return na == nb ? 0 : (na ? -1 : 1);
    const uint32_t ka = static_cast<uint32_t>(Keys[a - NullEntries.size()] >> 32);
    const uint32_t kb = static_cast<uint32_t>(other.Keys[b - other.NullEntries.size()] >> 32);
    return ka == kb ? 0 : (ka < kb ? -1 : 1);
  }
  bool NullAt(size_t pos) const noexcept { return Packed ? pos < NullEntries.size() : HasNull(Order[pos]); }
  // Key order of entries a (this side) and b (side `other`): <0, 0, >0.
  int Compare(uint32_t a, const TMergeMemorySide& other, uint32_t b) const noexcept {
    for (size_t c = 0; c < Columns; ++c) {
      const uint8_t na = Nulls[a * Columns + c];
      const uint8_t nb = other.Nulls[b * Columns + c];
      if (na != nb) return na ? -1 : 1;
      const int64_t va = Values[a * Columns + c];
      const int64_t vb = other.Values[b * Columns + c];
      if (va != vb) return va < vb ? -1 : 1;
    }
    return 0;
  }
  bool HasNull(uint32_t a) const noexcept {
    if (ByteKeys) return KeyNull[a] != 0;
    for (size_t c = 0; c < Columns; ++c)
      if (Nulls[a * Columns + c]) return true;
    return false;
  }
  const uint8_t* Record(uint32_t a) const noexcept { return Records.data() + a * RecordLength; }
};

// Appends the byte key of the side's current record (its join columns
// `fields`) to the side's keys; `value`, `wide` and `sortKey` are buffers
// kept from record to record.
void AppendByteKey(const std::vector<TzkSqlFieldProxy*>& fields, const TzkSqlMergeLayout& layout, int32_t sideNumber,
                   TzkVariant& value, std::u16string& wide, std::vector<uint8_t>& sortKey, TMergeMemorySide& side) {
  std::vector<uint8_t>& out = side.KeyBytes;
  bool null = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TzkSqlMergeKeyColumn& column = layout.Columns[i];
    fields[i]->GetValue(nullptr, value);
    if (value.IsNull() || value.IsEmpty()) {
      out.push_back(0);
      null = true;
      continue;
    }
    out.push_back(1);
    if (!column.Text) {
      const uint64_t bits = static_cast<uint64_t>(value.AsInt64()) ^ (uint64_t{1} << 63);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
      continue;
    }
    std::u16string_view text;
    if (value.VarType() == varOleStr) {
      text = value.WideValue();
    } else {
      zkAnsiToWideInto(value.AnsiValue(), CP_ACP, wide);
      text = wide;
    }
    if (column.Trim[sideNumber])
      while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    size_t length = text.size() * 2;
    if (column.Lcid != 0) {
      zkSqlCollator(column.Lcid, column.Flags).SortKeyInto(text, sortKey);
      bytes = sortKey.data();
      length = sortKey.size();
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    out.insert(out.end(), bytes, bytes + length);
  }
  side.KeyEnds.push_back(out.size());
  side.KeyNull.push_back(null ? 1 : 0);
}

// Sorts packed words as integers: a stable radix sort on their high
// halves, a byte at a time from the lowest; the low halves (entry numbers)
// rise in the words' first order, which equal high halves keep, so the
// result is the words' own order. A byte every word shares (the top bytes
// of small values) costs no pass.
void SortPackedKeys(std::vector<uint64_t>& keys) {
  if (keys.size() < 2) return;
  std::vector<uint64_t> buffer(keys.size());
  for (int shift = 32; shift < 64; shift += 8) {
    size_t starts[257] = {};
    for (const uint64_t key : keys) ++starts[((key >> shift) & 0xFF) + 1];
    if (starts[((keys.front() >> shift) & 0xFF) + 1] == keys.size()) continue;
    for (size_t b = 1; b < 257; ++b) starts[b] += starts[b - 1];
    for (const uint64_t key : keys) buffer[starts[(key >> shift) & 0xFF]++] = key;
    keys.swap(buffer);
  }
}

// Sorts the side's entries by key; entries of equal keys keep scan order.
void SortMemorySide(TMergeMemorySide& side) {
  if (side.ByteKeys) {
    side.Order.resize(side.KeyEnds.size());
    for (size_t i = 0; i < side.Order.size(); ++i) side.Order[i] = static_cast<uint32_t>(i);
    std::sort(side.Order.begin(), side.Order.end(), [&side](uint32_t a, uint32_t b) {
      const int c = side.KeyOf(a).compare(side.KeyOf(b));
      return c != 0 ? c < 0 : a < b;
    });
    return;
  }
  if (side.Packed) {
    // Tables filled in key order are common: one pass finds them sorted.
    if (!std::is_sorted(side.Keys.begin(), side.Keys.end())) SortPackedKeys(side.Keys);
    return;
  }
  struct TItem {
    int64_t Value;
    uint32_t Index;
    uint32_t Null;
  };
  const size_t n = side.Values.size() / std::max<size_t>(side.Columns, 1);
  std::vector<TItem> items;
  items.reserve(n);
  AdviseMergeHugePages(items);
  items.resize(n);
  for (size_t i = 0; i < n; ++i)
    items[i] = {side.Values[i * side.Columns], static_cast<uint32_t>(i), side.Nulls[i * side.Columns]};
  const bool single = side.Columns == 1;
  std::sort(items.begin(), items.end(), [&side, single](const TItem& a, const TItem& b) {
    if (a.Null != b.Null) return a.Null > b.Null;
    if (a.Value != b.Value) return a.Value < b.Value;
    if (!single) {
      const int c = side.Compare(a.Index, side, b.Index);
      if (c != 0) return c < 0;
    }
    return a.Index < b.Index;
  });
  side.Order.reserve(n);
  AdviseMergeHugePages(side.Order);
  side.Order.resize(n);
  for (size_t i = 0; i < n; ++i) side.Order[i] = items[i].Index;
}

// The ten-times drop: a side read in key order (through its join index)
// far larger than the other makes index lookups from the small side
// cheaper, where that side drives (not the preserved side of an outer
// join). counts(s) answers side s's rows, asked only where needed.
template <typename Counts>
bool DropsForLookups(int32_t outerKind, const bool (&direct)[2], const int64_t (&totals)[2], Counts counts) {
  const auto dropFor = [&](int32_t d) {
    const int32_t other = 1 - d;
    const int64_t nDirect = counts(d);
    const int64_t nOther = counts(other);
    return nDirect > 10 * nOther && nDirect >= totals[d] / 10 && nOther >= totals[other] / 10;
  };
  const bool leftish = outerKind == zkSqlOuterNone || outerKind == zkSqlOuterLeft;
  const bool rightish = outerKind == zkSqlOuterNone || outerKind == zkSqlOuterRight;
  return (leftish && direct[1] && dropFor(1)) || (rightish && direct[0] && dropFor(0));
}

}  // namespace

uint64_t zkSqlSetMergeJoinMemoryLimitForTesting(uint64_t limit) noexcept { return gMergeMemoryLimit.exchange(limit); }

// ---- TryMergeJoin ----------------------------------------------------------------------------

bool TzkSqlRowBuilder::TryMergeJoin(bool useIndexes, int32_t outerKind, int32_t& rowsRead, void* rowObject,
                                    TzkSqlRowProcedure rowProcedure) {
  if ((zkSqlJoinStrategyMask() & zkSqlJoinMergeAllowed) == 0) return false;
  auto* join = dynamic_cast<TzkSqlJoinTableExp*>(joinNode_);
  if (!join) return false;
  zkAssert(outerKind == outerKind_, "zksqlMergeJoin: the execution's outer-join kind");
  const bool ownRowProcedure = rowProcedure.Code != &TzkSqlRowBuilder::WriteRowThunk || rowProcedure.Data != this;
  // Allowed alone, the merge join skips its size refusals (never the
  // semantic ones).
  const bool alone = zkSqlJoinStrategyAlone(zkSqlJoinMergeAllowed);
  if (IsVerbose()) {
    LogBlank();
    LogVerbose(SSqlMjConsidering);
  }
  if (join->Natural || join->Using) {
    LogVerbose(SSqlMjNaturalOrUsing);
    return false;
  }
  if (!useIndexes) {
    LogVerbose(SSqlMjOptimizationDisabled);
    return false;
  }
  if (rowObject) {
    LogVerbose(SSqlMjUserData);
    return false;
  }
  if (!condition_) {
    LogVerbose(SSqlMjNoCondition);
    return false;
  }
  if (rowRanges_->GetCount() != 2) {
    LogVerbose(SSqlMjNotBinary);
    return false;
  }
  TzkSqlTableProxy* first = rowRanges_->GetItem(0)->Table;
  TzkSqlTableProxy* second = rowRanges_->GetItem(1)->Table;
  if (!alone) {
    const int64_t count1 = first->GetRecordCount();
    const int64_t count2 = second->GetRecordCount();
    if (count1 * 50 < count2 || count2 * 50 < count1) {
      LogVerbose(SSqlMjMismatchedSizes);
      return false;
    }
  }
  if (first->IsMetaTable() || second->IsMetaTable()) {
    LogVerbose(SSqlMjMetaTable);
    return false;
  }
  if (condition_->GetTermCount() != 1) {
    LogVerbose(SSqlMjManyTerms);
    return false;
  }
  if (ownRowProcedure) {
    LogVerbose(SSqlMjLoopProc);
    return false;
  }
  TzkSqlCondFactor* failing = nullptr;
  std::vector<TzkSqlCondFactor*> relations;
  std::vector<TzkSqlCondFactor*> firstFactors;
  std::vector<TzkSqlCondFactor*> secondFactors;
  // Factors of the ON condition that restrict one table filter that side
  // (never the preserved side of an outer join: those decline).
  if (!ClassifyJoinFactors(context_, *condition_->GetTerm(0), first, second, outerKind, failing, relations,
                           firstFactors, secondFactors)) {
    if (IsVerbose()) {
      const std::string text = failing ? zkSqlNodeText(*failing) : std::string();
      LogVerbose(text + SSqlMjNotSimple + zkSqlTableDisplayName(*first) + " and " + zkSqlTableDisplayName(*second));
    }
    return false;
  }
  if (!MergeJoin(rowsRead, relations, rowObject, secondFactors, firstFactors)) {
    LogVerbose(SSqlMjFailed);
    return false;
  }
  return true;
}

// ---- MergeJoin ------------------------------------------------------------------------------

bool TzkSqlRowBuilder::MergeJoin(int32_t& rowsRead, const std::vector<TzkSqlCondFactor*>& joinRelations,
                                 void* rowObject, const std::vector<TzkSqlCondFactor*>& secondFactors,
                                 const std::vector<TzkSqlCondFactor*>& firstFactors) {
  const uint64_t started = zkTickCount64();
  TzkSqlTableProxy* tables[2] = {rowRanges_->GetItem(0)->Table, rowRanges_->GetItem(1)->Table};
  const bool alone = zkSqlJoinStrategyAlone(zkSqlJoinMergeAllowed);
  if (IsVerbose()) {
    LogVerbose(SSqlMjPreparing);
    const std::string where = select_ && select_->Where ? zkSqlNodeText(*select_->Where) : std::string();
    LogVerbose(SSqlMjOuterFilter + where);
  }
  const auto codePage = [](TzkSqlTableProxy* table) -> uint16_t {
    TzkAbstractCursor* cursor = table->GetCursor();
    TzkDataDictionary* dictionary = cursor ? cursor->GetDataDictionary() : nullptr;
    return dictionary ? dictionary->GetStorageCodePage() : 0;
  };
  if (static_cast<uint16_t>(codePage(tables[0])) != static_cast<uint16_t>(codePage(tables[1]))) {
    LogVerbose(SSqlMjCodepages);
    return false;
  }
  TzkSqlMergeLayout layout;
  for (TzkSqlCondFactor* relation : joinRelations) {
    TzkSqlFieldProxy* a = nullptr;
    TzkSqlFieldProxy* b = nullptr;
    if (!relation->IsJoinRelation(context_, tables[0], tables[1], a, b) || !a || !b) return false;
    layout.Fields[0].push_back(a);
    layout.Fields[1].push_back(b);
  }
  if (!BuildLayout(layout)) return false;

  // The ON condition's filters and the owner SELECT's single-table
  // restrictions (null-rejecting ones only, copied across the join
  // equalities), as copies the join owns.
  TzkSqlFactorList filters[2];
  for (int32_t s = 0; s < 2; ++s)
    for (TzkSqlCondFactor* factor : s == 0 ? firstFactors : secondFactors)
      filters[s].push_back(std::unique_ptr<TzkSqlCondFactor>(
          static_cast<TzkSqlCondFactor*>(factor->Clone(factor->Parent()).release())));
  CollectJoinFilters(tables[0], tables[1], filters[0], &filters[1], joinRelations);
  if (IsVerbose()) {
    if (outerKind_ != zkSqlOuterNone)
      LogVerbose(SSqlMjSimpleOuter + zkSqlTableDisplayName(*tables[0]) + " and " + zkSqlTableDisplayName(*tables[1]));
    for (TzkSqlTableProxy* table : tables)
      LogVerbose(zkSqlTableDisplayName(*table) + SSqlRbRowsInTable + zkFormatGrouped(table->GetRecordCount()));
    LogVerbose(SSqlMjAttributes);
    for (size_t i = 0; i < layout.Columns.size(); ++i)
      LogVerbose(zkFormat(" %s and %s", layout.Fields[0][i]->GetName(), layout.Fields[1][i]->GetName()));
    LogBlank();
  }
  const int64_t totals[2] = {tables[0]->GetRecordCount(), tables[1]->GetRecordCount()};
  // Integer and text keys on both sides and no BLOB field: both sides are
  // copied into memory and sorted there when they fit (texts keyed by the
  // bytes equal texts share), instead of an indirection
  // table (insert, index build, then a record read per step and one by
  // reference per delivery) or a walk along a join index (a record read
  // per step).
  {
    bool keyed = true;
    // Per entry beyond the record copy: a text's key is taken as four
    // bytes per unit of the column (sort keys run longer than the text).
    uint64_t keyBytes = 20;
    for (size_t i = 0; i < layout.Columns.size() && keyed; ++i) {
      if (layout.Columns[i].Text) {
        keyBytes += 4 * static_cast<uint64_t>(std::max(layout.Columns[i].Units, 0)) + 13;
        continue;
      }
      keyed = IsIntegerField(layout.Fields[0][i]->GetType()) && IsIntegerField(layout.Fields[1][i]->GetType());
      keyBytes += 9;
    }
    if (keyed && !HasBlobField(*tables[0]) && !HasBlobField(*tables[1])) {
      uint64_t need = 0;
      for (int32_t s = 0; s < 2; ++s)
        need += static_cast<uint64_t>(std::max<int64_t>(totals[s], 0)) *
                (static_cast<uint64_t>(std::max(tables[s]->GetRecordLength(), 0)) + keyBytes);
      uint64_t limit = gMergeMemoryLimit.load();
      if (limit == UINT64_MAX)
        limit = static_cast<uint64_t>(std::max(MergeAvailableMemory(*tables[0]), kMergeMemoryFloor));
      if (need <= limit) return MergeInMemory(rowsRead, tables, layout, filters, started);
    }
  }
  uint64_t prepRead = 0;
  std::unique_ptr<TzkSqlMergeSide> sides[2];
  for (int32_t s = 0; s < 2; ++s) {
    const uint64_t before = rowsExamined_;
    sides[s] = PrepareMergeSide(tables[s], layout, s, filters[s]);
    prepRead += rowsExamined_ - before;
  }
  // A direct side much larger than the other: index lookups from the
  // small side are cheaper.
  if (!alone) {
    const bool direct[2] = {sides[0]->Direct, sides[1]->Direct};
    if (DropsForLookups(outerKind_, direct, totals, [&](int32_t s) { return QuickCount(*sides[s]->Read); })) {
      for (TzkSqlTableProxy* table : tables) static_cast<void>(table->ResetRange());
      return false;
    }
  }
  LogMergeStart(started, prepRead);

  const uint64_t mergeStarted = zkTickCount64();
  const int32_t kind = outerKind_;
  uint64_t written = 0;
  for (auto& side : sides) {
    CreateCompareEngine(*side, layout);
    side->HasMore = side->Read->First();
  }
  TzkSqlMergeSide& one = *sides[0];
  TzkSqlMergeSide& two = *sides[1];
  const TzkBaseKeyEngine& engine = *one.Compare->Engine;
  const int32_t keyFields = one.Compare->KeyFieldCount;

  for (auto& side : sides) {
    TzkSqlMergeSide& m = *side;
    bool blob = false;
    for (int32_t f = 0; f < m.Base->GetFieldCount() && !blob; ++f) blob = m.Base->GetField(f)->IsBlob();
    m.CopiesRuns = m.Direct && m.Read == m.Base && !blob;
    if (m.CopiesRuns) {
      m.RecordLength = static_cast<size_t>(m.Base->GetRecordLength());
      m.NullRecord.assign(m.RecordLength, 0);
    }
  }
  // Shows a record copy (or the NULL record) through the side's table.
  const auto show = [](TzkSqlMergeSide& side, uint8_t* record) {
    uint8_t* previous = side.Base->SwapRecordBuffer(record);
    if (!side.OwnBuffer) side.OwnBuffer = previous;
  };
  // Each delivery ends with the tables' own buffers back.
  struct TRestore {
    TzkSqlMergeSide* Sides[2];
    void Now() noexcept {
      for (TzkSqlMergeSide* side : Sides)
        if (side->OwnBuffer) side->Base->SwapRecordBuffer(std::exchange(side->OwnBuffer, nullptr));
    }
    ~TRestore() { Now(); }
  } restore{{sides[0].get(), sides[1].get()}};
  // Runs hold base-table references ("recno" of an indirection table).
  const auto position = [&](TzkSqlMergeSide& side, size_t i) {
    if (side.CopiesRuns)
      show(side, side.RunRecords.data() + i * side.RecordLength);
    else
      RaiseOnCode(side.Base->GotoRecordByID(side.Run[i]));
  };
  const auto setNull = [&](TzkSqlMergeSide& side) {
    if (side.CopiesRuns) show(side, side.NullRecord.data());
    side.Base->SetNullRecord();
  };
  const auto deliverRun = [&](TzkSqlMergeSide& side, TzkSqlMergeSide& other) {
    setNull(other);
    for (size_t i = 0; i < side.Run.Count(); ++i) {
      position(side, i);
      WriteRow(rowObject);
      ++written;
    }
    restore.Now();
  };
  const auto moveOn = [](TzkSqlMergeSide& side) {
    side.RunValid = false;
    if (side.NextPosition == 0) {
      side.HasMore = false;
      return;
    }
    // Still on the record where the run's scan stopped (nothing was
    // delivered through this cursor since, as an indirection table's never
    // is): no search for it.
    if (side.Read->GetRecordID() == side.NextPosition) return;
    // A direct side whose run was just delivered sits on the run's last
    // record, which the next position follows in index order: one step
    // instead of a search (the search still when the step lands elsewhere).
    if (side.Direct && side.Run.Count() > 0 && side.Read->GetRecordID() == side.Run[side.Run.Count() - 1] &&
        side.Read->Next() && side.Read->GetRecordID() == side.NextPosition)
      return;
    side.Read->ClearEof();
    RaiseOnCode(side.Read->GetRecordByID(false, side.NextPosition));
  };
  // `from` lags: its next run swallows every key below `to`'s run key.
  const auto setSkip = [&](TzkSqlMergeSide& from, const TzkSqlMergeSide& to) {
    if (from.NextPosition == 0) return;
    from.SkipKey = to.RunKey;
    from.SkipKeyInUse = true;
  };

  uint64_t passes = 0;
  while (one.HasMore || two.HasMore) {
    if (++passes % 1024 == 0) zkCheckTimeout();
    for (TzkSqlMergeSide* side : {&one, &two}) {
      if (side->HasMore) {
        if (!side->RunValid) CollectEqualRun(*side);
      } else {
        side->Run.Clear();
      }
    }
    if (!one.HasMore) {
      if ((kind != zkSqlOuterRight && kind != zkSqlOuterFull) || !two.HasMore) break;
      deliverRun(two, one);
      moveOn(two);
      continue;
    }
    if (!two.HasMore) {
      if ((kind != zkSqlOuterLeft && kind != zkSqlOuterFull) || !one.HasMore) break;
      deliverRun(one, two);
      moveOn(one);
      continue;
    }
    const int c = engine.CompareKeys(one.RunKey.data(), two.RunKey.data(), keyFields, 0);
    if (c == 0) {
      if (!one.RunHasNull && !two.RunHasNull) {
        for (size_t i = 0; i < one.Run.Count(); ++i) {
          position(one, i);
          for (size_t j = 0; j < two.Run.Count(); ++j) {
            position(two, j);
            WriteRow(rowObject);
            ++written;
          }
        }
        restore.Now();
      } else {
        if (kind == zkSqlOuterLeft || kind == zkSqlOuterFull) deliverRun(one, two);
        if (kind == zkSqlOuterRight || kind == zkSqlOuterFull) deliverRun(two, one);
      }
      moveOn(one);
      moveOn(two);
    } else if (c > 0) {
      // The second side lags.
      if (kind == zkSqlOuterRight || kind == zkSqlOuterFull) deliverRun(two, one);
      moveOn(two);
      setSkip(two, one);
    } else {
      if (kind == zkSqlOuterLeft || kind == zkSqlOuterFull) deliverRun(one, two);
      moveOn(one);
      setSkip(one, two);
    }
  }
  FinishMerge(rowsRead, mergeStarted, written);
  return true;
}

// ---- FindMergeIndex ---------------------------------------------------------------------------

void TzkSqlRowBuilder::LogMergeStart(uint64_t started, uint64_t prepRead) {
  if (!IsLogging()) return;
  LogBlank();
  Log(SSqlMjMergeJoin);
  LogBlank();
  Log(SSqlMjPrepTime + std::to_string(zkTickCount64() - started));
  Log(SSqlMjRecordsRead + std::to_string(prepRead));
}

void TzkSqlRowBuilder::FinishMerge(int32_t& rowsRead, uint64_t mergeStarted, uint64_t written) {
  // Execute ends with the join: the records read are added here.
  const uint64_t total = static_cast<uint64_t>(std::max<int32_t>(rowsRead, 0)) + rowsExamined_;
  rowsRead = static_cast<int32_t>(std::min<uint64_t>(total, 2147483647u));
  if (IsLogging()) {
    Log(SSqlMjElapsed + std::to_string(zkTickCount64() - mergeStarted));
    Log(SSqlMjRecordsWritten + std::to_string(written));
    LogBlank();
  }
  rowsDelivered_ = written;
}

bool TzkSqlRowBuilder::FindMergeIndex(TzkSqlTableProxy* table, const std::vector<TzkSqlFieldProxy*>& columns,
                                      const TzkSqlMergeLayout& layout, std::string& name) {
  // Only when every join column keeps its type in the layout and is no
  // text (texts are stored trimmed and under the join's locale), and the
  // join index keys exactly the layout.
  bool plain = true;
  for (size_t i = 0; i < columns.size() && plain; ++i)
    plain = !layout.Columns[i].Text && columns[i]->GetType() == layout.Columns[i].Type &&
            columns[i]->GetUnits() == layout.Columns[i].Units;
  bool unique = false;
  if (!plain || !FindJoinIndex(table, columns, true, false, unique)) return false;
  const std::unique_ptr<TzkIndexDescriptor> wanted = [&] {
    std::unique_ptr<TzkIndexDescriptor> index =
        TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0, "CompareIndex");
    auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (size_t i = 0; i < columns.size(); ++i)
      AddLayoutKeyField(*key, columns[i]->GetFieldNumber(), layout.Columns[i]);
    return index;
  }();
  const auto* wantedKey = static_cast<const TzkCompKeyDescriptor*>(wanted->GetKeyDescriptor());
  for (int32_t n = 0; n < table->GetIndexCount(); ++n) {
    table->GetIndexName(n, name);
    const TzkIndexDescriptor* index = table->FindIndexDescriptor(name);
    const auto* key = index ? dynamic_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
    if (!key || key->GetFilter() || key->GetKeyFieldCount() < wantedKey->GetKeyFieldCount()) continue;
    bool same = true;
    for (int32_t k = 0; k < wantedKey->GetKeyFieldCount() && same; ++k) {
      const TzkKeyFieldDescriptor& have = *key->GetKeyField(k);
      const TzkKeyFieldDescriptor& want = *wantedKey->GetKeyField(k);
      same = have.GetFieldNumber() == want.GetFieldNumber() && have.GetAscend() &&
             have.GetNullBehaviour() == nbTop && have.GetKeyFieldEngine().empty() &&
             dynamic_cast<const TzkTextKeyFieldDescriptor*>(&have) == nullptr;
    }
    if (same) return true;
  }
  name.clear();
  return false;
}

// ---- MergeInMemory ---------------------------------------------------------------------------

bool TzkSqlRowBuilder::MergeInMemory(int32_t& rowsRead, TzkSqlTableProxy* const (&tables)[2],
                                     const TzkSqlMergeLayout& layout, TzkSqlFactorList (&filters)[2],
                                     uint64_t started) {
  const size_t columns = layout.Columns.size();
  TMergeMemorySide sides[2];
  bool indexed[2] = {false, false};
  // The packed form needs one column that fits 32 bits on both sides, read
  // from the record bytes.
  bool byteKeys = false;
  for (const TzkSqlMergeKeyColumn& column : layout.Columns) byteKeys = byteKeys || column.Text;
  const bool packed = !byteKeys && columns == 1 &&
                      zkSqlNativeKeyKind(*layout.Fields[0][0]) == TzkSqlNativeKey::Int32Range &&
                      zkSqlNativeKeyKind(*layout.Fields[1][0]) == TzkSqlNativeKey::Int32Range;
  uint64_t prepRead = 0;
  for (int32_t s = 0; s < 2; ++s) {
    TzkSqlTableProxy* table = tables[s];
    TMergeMemorySide& side = sides[s];
    side.Base = table;
    side.Columns = columns;
    side.RecordLength = static_cast<size_t>(std::max(table->GetRecordLength(), 0));
    side.NullRecord.assign(side.RecordLength, 0);
    const auto expected = static_cast<size_t>(std::max<int64_t>(table->GetRecordCount(), 0));
    side.Packed = packed;
    side.ByteKeys = byteKeys;
    side.Records.reserve(expected * side.RecordLength);
    AdviseMergeHugePages(side.Records);
    if (byteKeys) {
      side.KeyEnds.reserve(expected);
      side.KeyNull.reserve(expected);
    } else if (packed) {
      side.Keys.reserve(expected);
      AdviseMergeHugePages(side.Keys);
    } else {
      side.Values.reserve(expected * columns);
      side.Nulls.reserve(expected * columns);
      AdviseMergeHugePages(side.Values);
    }
    // The plan log tells what the side would be read through.
    if (IsVerbose()) LogVerbose(SSqlMjPreparingSide + zkSqlTableDisplayName(*table));
    if (filters[s].empty()) {
      LogVerbose(SSqlMjNoFilters);
      std::string name;
      indexed[s] = FindMergeIndex(table, layout.Fields[s], layout, name);
    } else if (IsVerbose()) {
      LogVerbose(SSqlMjFilters);
      for (const auto& filter : filters[s]) LogVerbose(zkSqlNodeText(*filter));
    }
    LogVerbose(indexed[s] ? SSqlMjJoinIndex : SSqlMjNoJoinIndex);
    if (!filters[s].empty()) static_cast<void>(ApplyFilterRange(table, filters[s]));
    struct TCopyState {
      TzkSqlTableProxy* Table;
      TMergeMemorySide* Side;
      const std::vector<TzkSqlFieldProxy*>* Fields;
      TzkSqlFactorList* Filters;
      uint64_t Read;
      TzkVariant Value;
      const TzkSqlMergeLayout* Layout;
      int32_t SideNumber;
      std::u16string Wide;
      std::vector<uint8_t> SortKey;
    } copy{table, &side, &layout.Fields[s], &filters[s], 0, TzkVariant(), &layout, s, {}, {}};
    // One scan of the side, records read in place.
    table->Iterate(
        context_, false, false,
        [](void* data, TzkSqlContext* context) -> bool {
          auto& c = *static_cast<TCopyState*>(data);
          if (++c.Read % 1024 == 0) zkCheckTimeout();
          for (const auto& filter : *c.Filters)
            if (filter->Evaluate(context) != stTrue) return true;
          TMergeMemorySide& m = *c.Side;
          if (m.ByteKeys) {
            AppendByteKey(*c.Fields, *c.Layout, c.SideNumber, c.Value, c.Wide, c.SortKey, m);
          } else if (m.Packed) {
            const size_t entry = m.Added;
            int64_t value = 0;
            if (zkSqlReadNativeKey(*c.Fields->front(), value))
              m.Keys.push_back(TMergeMemorySide::PackedKey(value, entry));
            else
              m.NullEntries.push_back(static_cast<uint32_t>(entry));
          } else {
            for (TzkSqlFieldProxy* field : *c.Fields) {
              field->GetValue(nullptr, c.Value);
              const bool null = c.Value.IsNull();
              m.Values.push_back(null ? 0 : c.Value.AsInt64());
              m.Nulls.push_back(null ? 1 : 0);
            }
          }
          ++m.Added;
          const uint8_t* record = c.Table->GetRecordBuffer();
          m.Records.insert(m.Records.end(), record, record + m.RecordLength);
          return true;
        },
        &copy);
    if (!filters[s].empty()) {
      static_cast<void>(table->ResetRange());  // 0 for a table cursor
      table->SetActiveIndex("");
    }
    rowsExamined_ += copy.Read;
    prepRead += copy.Read;
    SortMemorySide(side);
    if (IsVerbose()) {
      LogVerbose(SSqlMjRowsCopied + std::to_string(side.Count()));
      LogBlank();
    }
  }
  // An indexed side much larger than the other: index lookups from the
  // small side are cheaper.
  if (!zkSqlJoinStrategyAlone(zkSqlJoinMergeAllowed)) {
    const int64_t totals[2] = {tables[0]->GetRecordCount(), tables[1]->GetRecordCount()};
    if (DropsForLookups(outerKind_, indexed, totals,
                        [&](int32_t s) { return static_cast<int64_t>(sides[s].Count()); }))
      return false;
  }
  LogMergeStart(started, prepRead);

  const uint64_t mergeStarted = zkTickCount64();
  const int32_t kind = outerKind_;
  const bool leftKeeps = kind == zkSqlOuterLeft || kind == zkSqlOuterFull;
  const bool rightKeeps = kind == zkSqlOuterRight || kind == zkSqlOuterFull;
  uint64_t written = 0;
  // Records are shown by pointing the table's record buffer at a copy (the
  // NULL record when the side has no partner); each run ends with the
  // tables' own buffers back.
  const auto show = [](TMergeMemorySide& side, const uint8_t* record) {
    uint8_t* previous = side.Base->SwapRecordBuffer(const_cast<uint8_t*>(record));
    if (!side.OwnBuffer) side.OwnBuffer = previous;
  };
  struct TRestore {
    TMergeMemorySide* Sides[2];
    void Now() noexcept {
      for (TMergeMemorySide* side : Sides)
        if (side->OwnBuffer) side->Base->SwapRecordBuffer(std::exchange(side->OwnBuffer, nullptr));
    }
    ~TRestore() { Now(); }
  } restore{{&sides[0], &sides[1]}};
  const auto deliverAlone = [&](TMergeMemorySide& side, size_t from, size_t to, TzkSqlTableProxy& other,
                                TMergeMemorySide& otherSide) {
    show(otherSide, otherSide.NullRecord.data());
    other.SetNullRecord();
    for (size_t i = from; i < to; ++i) {
      show(side, side.Record(side.EntryAt(i)));
      WriteRow(nullptr);
      ++written;
    }
    restore.Now();
  };
  // The end of the run of equal keys that starts at `from`.
  const auto runEnd = [](const TMergeMemorySide& side, size_t from) {
    size_t to = from + 1;
    while (to < side.Count() && side.ComparePos(to, side, from) == 0) ++to;
    return to;
  };
  TMergeMemorySide& one = sides[0];
  TMergeMemorySide& two = sides[1];
  size_t a = 0, b = 0;
  // A run's end is found once: a side that did not move keeps it (a long
  // run facing many shorter ones would be walked again on every pass).
  size_t aEnd = 0, bEnd = 0;
  uint64_t passes = 0;
  while (a < one.Count() && b < two.Count()) {
    if (++passes % 1024 == 0) zkCheckTimeout();
    if (aEnd <= a) aEnd = runEnd(one, a);
    if (bEnd <= b) bEnd = runEnd(two, b);
    const int c = one.ComparePos(a, two, b);
    if (c == 0 && !one.NullAt(a)) {
      for (size_t i = a; i < aEnd; ++i) {
        show(one, one.Record(one.EntryAt(i)));
        for (size_t j = b; j < bEnd; ++j) {
          show(two, two.Record(two.EntryAt(j)));
          WriteRow(nullptr);
          ++written;
        }
      }
      restore.Now();
      a = aEnd;
      b = bEnd;
    } else if (c <= 0) {
      // The first side lags (or both runs hold a NULL: neither pairs).
      if (leftKeeps) deliverAlone(one, a, aEnd, *two.Base, two);
      a = aEnd;
    } else {
      if (rightKeeps) deliverAlone(two, b, bEnd, *one.Base, one);
      b = bEnd;
    }
  }
  if (leftKeeps && a < one.Count()) deliverAlone(one, a, one.Count(), *two.Base, two);
  if (rightKeeps && b < two.Count()) deliverAlone(two, b, two.Count(), *one.Base, one);
  FinishMerge(rowsRead, mergeStarted, written);
  return true;
}

// ---- PrepareMergeSide ----------------------------------------------------------------------

std::unique_ptr<TzkSqlMergeSide> TzkSqlRowBuilder::PrepareMergeSide(TzkSqlTableProxy* table,
                                                                    const TzkSqlMergeLayout& layout,
                                                                    int32_t sideNumber, TzkSqlFactorList& filters) {
  auto side = std::make_unique<TzkSqlMergeSide>();
  side->Base = table;
  const std::vector<TzkSqlFieldProxy*>& columns = layout.Fields[sideNumber];
  if (IsVerbose()) LogVerbose(SSqlMjPreparingSide + zkSqlTableDisplayName(*table));
  if (filters.empty()) {
    LogVerbose(SSqlMjNoFilters);
    std::string name;
    if (FindMergeIndex(table, columns, layout, name)) {
      table->SetActiveIndex(name);
      side->Direct = true;
    }
    if (side->Direct) {
      LogVerbose(SSqlMjJoinIndex);
      side->Read = table;
      for (TzkSqlFieldProxy* column : columns) side->KeyFields.push_back(column->GetFieldNumber());
      return side;
    }
  } else if (IsVerbose()) {
    LogVerbose(SSqlMjFilters);
    for (const auto& filter : filters) LogVerbose(zkSqlNodeText(*filter));
  }
  LogVerbose(SSqlMjNoJoinIndex);

  TzkSqlFieldDefList definitions;
  std::vector<std::unique_ptr<TzkLocaleDescriptor>> locales;
  for (size_t i = 0; i < columns.size(); ++i) {
    const TzkSqlMergeKeyColumn& column = layout.Columns[i];
    TzkLocaleDescriptor* locale = nullptr;
    if (column.Text && column.Lcid != 0) {
      locales.push_back(std::make_unique<TzkLocaleDescriptor>(nullptr));
      locales.back()->SetLocale(static_cast<int32_t>(column.Lcid));
      locales.back()->SetCompareFlags(column.Flags);
      locale = locales.back().get();
    }
    std::string name = columns[i]->GetName();
    for (size_t j = 0; j < i; ++j)
      if (zkSameTextAscii(columns[j]->GetName(), name)) name = zkFormat("%s_%d", name, static_cast<int64_t>(i));
    definitions.Add(name, "", nullptr, locale, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, column.Type,
                    column.Units, 0);
  }
  definitions.Add("recno", "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktInt64, 8,
                  0);
  side->Indirection = databaseProxy_->CreateResultTable(nullptr, definitions);
  TzkSqlTableProxy& indirection = *side->Indirection;
  side->Read = &indirection;
  for (size_t i = 0; i < columns.size(); ++i) side->KeyFields.push_back(static_cast<int32_t>(i));
  side->Recno = indirection.GetField(static_cast<int32_t>(columns.size()));
  if (!filters.empty()) static_cast<void>(ApplyFilterRange(table, filters));

  indirection.BeginBatch();
  bool batchOpen = true;
  TMergeScopeExit endBatch([&] {
    if (batchOpen) indirection.EndBatch(true);
  });
  // The side is read by one scan (records in place, a block at a time),
  // not stepped record by record.
  struct TCopyState {
    TzkSqlTableProxy* table;
    TzkSqlTableProxy* indirection;
    TzkSqlMergeSide* side;
    const std::vector<TzkSqlFieldProxy*>* columns;
    const TzkSqlMergeLayout* layout;
    TzkSqlFactorList* filters;
    int32_t sideNumber;
    uint64_t read;
    uint64_t copied;
    TzkVariant value;
  } copy{table, &indirection, side.get(), &columns, &layout, &filters, sideNumber, 0, 0, TzkVariant()};
  table->Iterate(
      context_, false, false,
      [](void* data, TzkSqlContext* context) -> bool {
        auto& c = *static_cast<TCopyState*>(data);
        if (++c.read % 1024 == 0) zkCheckTimeout();
        for (const auto& filter : *c.filters)
          if (filter->Evaluate(context) != stTrue) return true;
        c.indirection->InitRecord();
        for (size_t i = 0; i < c.columns->size(); ++i) {
          TzkVariant& value = c.value;
          (*c.columns)[i]->GetValue(nullptr, value);
          if (value.IsNull()) continue;
          const TzkSqlMergeKeyColumn& column = c.layout->Columns[i];
          if (column.Text) {
            std::u16string text = value.AsWideString();
            if (column.Trim[c.sideNumber]) text = TrimmedRight(std::move(text));
            value = TzkVariant::FromWideString(std::move(text));
          }
          c.indirection->GetField(static_cast<int32_t>(i))->SetValue(value, false, false);
        }
        c.side->Recno->SetValue(TzkVariant::FromInt64(c.table->GetRecordID()), false, false);
        RaiseOnCode(c.indirection->InsertRecord(false));
        ++c.copied;
        return true;
      },
      &copy);
  const uint64_t read = copy.read;
  const uint64_t copied = copy.copied;
  batchOpen = false;
  indirection.EndBatch(false);
  if (!filters.empty()) {
    static_cast<void>(table->ResetRange());  // 0 for a table cursor
    table->SetActiveIndex("");
  }
  rowsExamined_ += read;
  if (IsVerbose()) {
    LogVerbose(SSqlMjRowsCopied + std::to_string(copied));
    LogBlank();
  }
  const TzkSqlIndexBuilder builder{&BuildSortIndex, const_cast<TzkSqlMergeLayout*>(&layout)};
  if (const TzkErrorCode code = indirection.Sort(context_, builder, nullptr, true, true)) throw EzkSqlException(code);
  return side;
}

// ---- CreateCompareEngine ----------------------------------------------------------------------

void TzkSqlRowBuilder::CreateCompareEngine(TzkSqlMergeSide& side, const TzkSqlMergeLayout& layout) {
  auto compare = std::make_unique<TzkSqlMergeCompare>();
  TzkAbstractCursor* cursor = side.Read->GetCursor();
  zkAssert(cursor && cursor->GetDataDictionary(), "zksqlMergeJoin: a merge side without dictionary");
  compare->Dictionary.Assign(cursor->GetDataDictionary());
  TzkMainIndicesDescriptor* indices = compare->Dictionary.EnsureIndicesDescriptor();
  if (indices->FindIndex("CompareIndex")) indices->RemoveIndexByName("CompareIndex");
  TzkIndexDescriptor* index =
      indices->AddIndex("CompareIndex", 0, zkDuplicatesAllowed, {}, &TzkCompKeyDescriptor::StaticClassInfo());
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (size_t i = 0; i < side.KeyFields.size(); ++i) AddLayoutKeyField(*key, side.KeyFields[i], layout.Columns[i]);
  compare->Engine = TzkBaseKeyEngine::CreateForDescriptor(*key);
  compare->KeyFieldCount = static_cast<int32_t>(side.KeyFields.size());
  const auto length = static_cast<size_t>(compare->Engine->GetKeyLength());
  side.RunKey.assign(length, 0);
  side.RecordKey.assign(length, 0);
  side.SkipKey.assign(length, 0);
  side.Compare = std::move(compare);
}

// ---- CollectEqualRun --------------------------------------------------------------------------

void TzkSqlRowBuilder::CollectEqualRun(TzkSqlMergeSide& side) {
  TzkSqlTableProxy& read = *side.Read;
  const TzkBaseKeyEngine& engine = *side.Compare->Engine;
  const int32_t fields = side.Compare->KeyFieldCount;
  const int64_t first = read.GetRecordID();
  zkAssert(first != 0, "zksqlMergeJoin: a run without current record");
  side.Run.Clear();
  // The run keeps base-table references: an indirection record's "recno"
  // is read while the record is at hand.
  TzkVariant recno;
  const auto baseRef = [&](int64_t ref) {
    if (side.Direct) return ref;
    side.Recno->GetValue(nullptr, recno);
    return recno.AsInt64();
  };
  const auto copy = [&] {
    if (!side.CopiesRuns) return;
    const uint8_t* record = read.GetRecordBuffer();
    side.RunRecords.insert(side.RunRecords.end(), record, record + side.RecordLength);
  };
  side.RunRecords.clear();
  RaiseOnCode(engine.BuildKey(read.GetRecordBuffer(), side.RunKey.data(), true, first));
  side.RunHasNull = engine.KeyHasNull(side.RunKey.data());
  side.Run.Add(baseRef(first));
  copy();
  side.NextPosition = 0;
  const bool skip = side.SkipKeyInUse;
  side.SkipKeyInUse = false;
  while (read.Next()) {
    const int64_t ref = read.GetRecordID();
    RaiseOnCode(engine.BuildKey(read.GetRecordBuffer(), side.RecordKey.data(), true, ref));
    const bool below = skip && engine.CompareKeys(side.SkipKey.data(), side.RecordKey.data(), fields, 0) > 0;
    if (below) {
      // Below the other side's key: never matched, delivered with the run.
      side.Run.Add(baseRef(ref));
      copy();
      continue;
    }
    if (engine.CompareKeys(side.RunKey.data(), side.RecordKey.data(), fields, 0) == 0) {
      side.Run.Add(baseRef(ref));
      copy();
      continue;
    }
    side.NextPosition = ref;
    break;
  }
  // The cursor stays where the scan ended: moving on and delivering
  // position it by reference.
  side.RunValid = true;
}
