// The hash join of the row builder (part of unit zksqlTableExp): for a
// condition over exactly two tables joined by column equalities, the
// driving table D (the one ChooseDriver picks) is read once into an
// in-memory hash table keyed by its join columns; the secondary table S is
// read once and each record looked up. Matching pairs, and for outer joins
// the records of a preserved side without partner (the other side NULL), go
// straight to the row procedure; the join never stops early.
//
// Keys. A key is compared and hashed as the join's "=" compares its two
// columns: texts under one collation for both sides (the locale and flags
// of the comparison), a fixed-length text without its trailing blanks (as
// the comparison trims it), other values by kind. Join columns whose "="
// is a tolerance (floating values, times, date-times) and BLOB columns are
// not hashed. The hash of a key combines its column hashes by rotating the
// running hash before each exclusive or, so that equal values in two
// columns do not cancel.
//
// Memory. Nodes (one per distinct hash in a bucket), key entries (one per
// distinct key: the key values and a copy of D's record) and duplicates (a
// further record copy of an existing key) come from three bump pools sized
// for D's record count; the estimate of their sizes is checked against the
// engine's available memory (at least 64 MB) before anything is allocated.
// A pool that runs dry fails the build pass before any row is delivered.
//
// Narrowing S. When S is not preserved and has no filter range, an index
// of S starting with a join column may bound S to the smallest and largest
// driving value; the extremes are found in the join's own order, so the
// index is used only when its order is that order (or refines it) and no
// side trims blanks.
#include <atomic>
#include <bit>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>

#include "zkllDeadline.h"
#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllUtils.h"
#include "zksqlBlock.h"
#include "zksqlComparisonRule.h"
#include "zksqlConditions.h"
#include "zksqlContext.h"
#include "zksqlExprNodes.h"
#include "zksqlJoin.h"
#include "zksqlPoolManager.h"
#include "zksqlRowBuilder.h"
#include "zksqlTableExp.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"
#include "zksqlValueHash.h"
#include "zksrBufferManagerCore.h"
#include "zksrServerEngine.h"
#include "zksrServerTableCursor.h"

namespace {

constexpr const char* SHjConsidering = "Considering hash join";
constexpr const char* SHjDisabled = "optimization disabled";
constexpr const char* SHjNoCondition = "No join condition";
constexpr const char* SHjNotBinary = "Not a binary join";
constexpr const char* SHjMetaTable = "One more table is a meta-table, cannot hash-join those";
constexpr const char* SHjMoreTerms = "More than one logical term in join condition";
constexpr const char* SHjNotSimple = " is not a simple relation between ";
constexpr const char* SHjFailed = "Binary hash join execution failed or was deemed sub-optimal";
constexpr const char* SHjUsing = "UsingList is not empty -> hash join not possible!";
constexpr const char* SHjOuterFilter = "Outer filter expression: ";
constexpr const char* SHjSimpleJoin = "Simple join between ";
constexpr const char* SHjTypes = "Join attribute types don't match - can't use hash join";
constexpr const char* SHjAttributes = "Join attributes:";
constexpr const char* SHjUniqueIndex =
    "Inner table has a unique join index and is more than twice the size of outer table";
constexpr const char* SHjDriverSize = "Driver table too small or too large for hash join";
constexpr const char* SHjSecondarySize = "Secondary table too small or too large for hash join";
constexpr const char* SHjRatio = "Driver/secondary table ratio too high for hash join";
constexpr const char* SHjHashJoin = "Hash join";
constexpr const char* SHjDriving = "Driving table:";
constexpr const char* SHjLowMemory = "Hash join failed - most likely due to a low-memory condition";
constexpr const char* SHjNotEnoughMemory = "Not enough memory is available to perform hash join";
constexpr const char* SHjEnoughMemory = "Enough memory is available to perform hash join";
constexpr const char* SHjRangeSecond = "Building range for second table";
constexpr const char* SHjRowsMatching = "Rows matching filters on ";

std::atomic<uint64_t> gPoolLimit{0};
std::atomic<int64_t> gDriverEstimate{-1};
std::atomic<int64_t> gSecondaryEstimate{-1};
std::atomic<int64_t> gDriverCount{-1};

int64_t Overridden(const std::atomic<int64_t>& seam, int64_t real) {
  const int64_t value = seam.load();
  return value >= 0 ? value : real;
}

constexpr uint32_t kDriverLimit = 1000002;
constexpr uint32_t kSecondaryLimit = 2000002;
constexpr uint32_t kMaxRatio = 1000;
// Records of a scan that cost about one index lookup with its row (see
// HashJoin): measured on a 1.1M-row table, a lookup about 3.7 us, a
// probed record about 55 ns.
constexpr int64_t kLookupRatio = 64;
constexpr int64_t kMemoryFloor = 67108864;
constexpr uint32_t kBucketCounts[] = {65479, 16381, 4093, 1021};

struct TDuplicate {
  TDuplicate* Next;
  // followed by the record copy
};

struct TKeyEntry {
  TKeyEntry* Next;
  TDuplicate* FirstDuplicate;
  bool Matched;
  // followed by K key values, then the record copy
};

struct THashNode {
  THashNode* Next;
  uint32_t Hash;
  TKeyEntry* First;
};

constexpr size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }
constexpr size_t kEntryHeader = RoundUp8(sizeof(TKeyEntry));
constexpr size_t kDuplicateHeader = RoundUp8(sizeof(TDuplicate));
static_assert(alignof(TzkVariant) <= 8, "key values are laid out at 8-byte steps");

void AddSaturated(int32_t& counter, uint64_t amount) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const int64_t base = counter < 0 ? 0 : counter;
  counter = amount >= static_cast<uint64_t>(kMax - base) ? static_cast<int32_t>(kMax)
                                                           : static_cast<int32_t>(base + static_cast<int64_t>(amount));
}

bool IsToleranceType(TzkFieldType type) {
  return type == zktSingle || type == zktDouble || type == zktExtended || type == zktTime || type == zktDateTime;
}

// One join column pair as the "=" compares it.
struct TJoinKey {
  TzkSqlFieldProxy* First = nullptr;   // column of the builder's first table
  TzkSqlFieldProxy* Second = nullptr;  // column of the second table
  TzkLCID Lcid = 0;                    // the comparison's collation
  uint32_t Flags = 0;
  bool TrimFirst = false;  // fixed-length texts lose their trailing blanks
  bool TrimSecond = false;
  // Both columns integers read from the record bytes (zkSqlReadNativeKey).
  bool Native = false;
  // Both columns plain 8-bit texts whose code page widens ASCII unchanged:
  // an ASCII value is widened from the record bytes (AsciiTextKeys).
  bool AsciiBytes = false;
};

// Whether an 8-bit text column's value, when all its bytes are ASCII, may
// be widened byte by byte as reading it would: the column is a plain one
// (its bytes are its value) and its code page maps every ASCII byte to
// itself. UTF-8 does by definition; a single-byte page is asked for its
// 127 mappings (one byte, one character: the whole text maps as its bytes
// do). Pages of several bytes per character may shift state: never.
bool AsciiTextKeys(const TzkSqlFieldProxy& field) {
  if (typeid(field) != typeid(TzkSqlFieldProxy) || field.IsCalculated() || field.IsBlob() ||
      field.GetType() != zktNullString)
    return false;
  const int codePage = field.GetCodePage() == 0 ? zkDefaultCodePage() : field.GetCodePage();
  if (codePage == CP_UTF8) return true;
  const TzkCodePageInfo* info = zkFindCodePage(codePage);
  if (!info || info->MaxCharSize != 1) return false;
  std::string ascii(127, '\0');
  for (size_t i = 0; i < ascii.size(); ++i) ascii[i] = static_cast<char>(i + 1);
  const std::u16string wide = zkAnsiToWide(ascii, codePage);
  if (wide.size() != ascii.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i)
    if (wide[i] != static_cast<char16_t>(i + 1)) return false;
  return true;
}

// One key column's value of the record at hand: a variant, or the bytes a
// text keys by.
struct THashProbeValue {
  TzkVariant Value;
  std::vector<uint8_t> Bytes;
  bool IsBytes = false;
  // An integer column's value read from the record bytes (stored in the
  // entry as an Int64 variant).
  bool IsInt = false;
  int64_t Int = 0;
  std::u16string Wide;  // an 8-bit text widened (storage reused per record)
  // A collated text's slot in its column's sort-key cache (kNone: none),
  // and whether the probe found the slot resolved (the bytes are then not
  // filled).
  size_t CacheSlot = SIZE_MAX;
  bool Resolved = false;

  bool IsNullKey() const noexcept { return !IsBytes && !IsInt && Value.IsNull(); }
};

// The hash of a key's bytes: eight bytes at a time, each step multiplied
// through, so that keys differing in a few bits anywhere (numbered texts
// with a long common prefix) spread over the buckets.
uint32_t HashJoinKeyBytes(const uint8_t* bytes, size_t length) noexcept {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull ^ (length * kMultiplier);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  for (size_t j = 0; i + j < length; ++j) tail |= static_cast<uint64_t>(bytes[i + j]) << (8 * j);
  h = (h ^ tail) * kMultiplier;
  h ^= h >> 32;
  h *= kMultiplier;
  return static_cast<uint32_t>(h >> 32);
}

std::atomic<uint32_t> gHashLongestChain{0};
std::atomic<uint64_t> gSortKeysComputed{0};

// The collation sort keys of one text key column, by the text they were
// computed from (trimmed as the column trims): the build pass computes one
// per driving record and keeps it here, and a probe record whose text is
// already known copies its key instead of computing it again (equal texts
// under one collation and flags have equal sort keys). Open addressing
// over slots into two arenas; bounded by kBudget bytes, after which texts
// are no longer added (the lookups go on).
class TSortKeyCache {
 public:
  static constexpr size_t kBudget = size_t{16} << 20;

  static constexpr size_t kNone = SIZE_MAX;

  // The slot of `text`, or kNone when the text is not known. A slot number
  // holds until the next Add.
  size_t Find(std::u16string_view text, uint32_t hash) const {
    if (slots_.empty()) return kNone;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const TSlot& slot = slots_[i];
      if (slot.TextLength == kEmpty) return kNone;
      if (slot.Hash == hash && slot.TextLength == text.size() &&
          std::equal(text.begin(), text.end(), texts_.begin() + static_cast<ptrdiff_t>(slot.TextAt)))
        return i;
    }
  }
  // The key of a found slot into `key`.
  void KeyInto(size_t at, std::vector<uint8_t>& key) const {
    const TSlot& slot = slots_[at];
    key.assign(keys_.begin() + static_cast<ptrdiff_t>(slot.KeyAt),
               keys_.begin() + static_cast<ptrdiff_t>(slot.KeyAt + slot.KeyLength));
  }
  // For a join on this one column: the driving entry the slot's text
  // matches (nil: none), once known. Equal texts have equal keys, so a
  // text's entry never changes once the build pass is over, and the
  // build pass only adds records to an entry it found.
  void Resolve(size_t at, void* entry) noexcept {
    slots_[at].Entry = entry;
    slots_[at].Resolved = true;
  }
  bool Resolved(size_t at, void*& entry) const noexcept {
    entry = slots_[at].Entry;
    return slots_[at].Resolved;
  }

  // `text`'s key, unless the budget is spent (the caller found no key for
  // the text first); its slot, or kNone.
  size_t Add(std::u16string_view text, uint32_t hash, const std::vector<uint8_t>& key) {
    if (full_) return kNone;
    const size_t bytes = (texts_.size() + text.size()) * sizeof(char16_t) + keys_.size() + key.size() +
                         (count_ + 1) * 2 * sizeof(TSlot);
    if (bytes > kBudget || text.size() >= kEmpty || key.size() >= kEmpty) {
      full_ = true;
      return kNone;
    }
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    TSlot slot{hash, static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(text.size()),
               static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size()), nullptr, false};
    texts_.insert(texts_.end(), text.begin(), text.end());
    keys_.insert(keys_.end(), key.begin(), key.end());
    ++count_;
    return Place(slot);
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  struct TSlot {
    uint32_t Hash = 0;
    uint32_t TextAt = 0;
    uint32_t TextLength = kEmpty;
    uint32_t KeyAt = 0;
    uint32_t KeyLength = 0;
    void* Entry = nullptr;
    bool Resolved = false;
  };

  size_t Place(const TSlot& slot) {
    size_t i = slot.Hash & mask_;
    while (slots_[i].TextLength != kEmpty) i = (i + 1) & mask_;
    slots_[i] = slot;
    return i;
  }
  void Grow() {
    std::vector<TSlot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, TSlot{});
    mask_ = slots_.size() - 1;
    for (const TSlot& slot : old)
      if (slot.TextLength != kEmpty) Place(slot);
  }

  std::vector<TSlot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
  std::vector<char16_t> texts_;
  std::vector<uint8_t> keys_;
  bool full_ = false;
};

}  // namespace

// The state of one hash join (the build and the probe pass).
struct TzkSqlHashJoinState {
  TzkSqlContext* Context = nullptr;
  TzkSqlTableProxy* D = nullptr;
  TzkSqlTableProxy* S = nullptr;
  bool DriverIsFirst = true;
  bool DriverPreserved = false;
  bool SecondaryPreserved = false;
  std::vector<TJoinKey> Keys;
  TzkSqlFactorList* DFilters = nullptr;
  TzkSqlFactorList* SFilters = nullptr;
  void* RowObject = nullptr;
  TzkSqlRowProcedure RowProcedure;
  size_t RecordLength = 0;
  size_t EntrySize = 0;
  size_t DuplicateSize = 0;
  uint64_t Count = 0;
  std::vector<THashNode*> Buckets;
  // Bucket of a hash: h mod the bucket count by a multiply (exact for
  // 32-bit h and count; a 64-bit division per record was a tenth of a
  // probe).
  uint64_t BucketFactor = 0;
  size_t BucketOf(uint32_t h) const noexcept {
    const uint64_t low = BucketFactor * h;
    return static_cast<size_t>((static_cast<unsigned __int128>(low) * Buckets.size()) >> 64);
  }
  std::unique_ptr<TzkSqlPoolManager> NodePool;
  std::unique_ptr<TzkSqlPoolManager> EntryPool;
  std::unique_ptr<TzkSqlPoolManager> DuplicatePool;
  std::vector<TKeyEntry*> Entries;  // every entry made, to clear its key values
  bool Success = true;
  // Counters.
  uint64_t RowsRead = 0;
  uint64_t RowsMatched = 0;
  uint64_t RowsWritten = 0;
  // The key values of the record at hand (either pass).
  std::vector<THashProbeValue> Probe;
  // Per key column under a collation: the sort keys of the driving texts.
  std::vector<TSortKeyCache> SortKeys;
  // One collated text column is the whole key: a text's cache slot also
  // tells its driving entry once known, and a probe text seen before goes
  // straight to it (no key copied, hashed and compared again).
  bool TextShortcut = false;
  // The most distinct keys one hash value gathered in the build pass.
  uint32_t LongestChain = 1;
  // The extremes of one join column (the narrowing of S).
  int32_t RangeColumn = -1;
  bool RangeSeen = false;
  TzkVariant Low;
  TzkVariant High;

  TzkVariant* KeyValues(TKeyEntry* entry) const {
    return reinterpret_cast<TzkVariant*>(reinterpret_cast<uint8_t*>(entry) + kEntryHeader);
  }
  uint8_t* EntryRecord(TKeyEntry* entry) const {
    return reinterpret_cast<uint8_t*>(entry) + kEntryHeader + Keys.size() * sizeof(TzkVariant);
  }
  static uint8_t* DuplicateRecord(TDuplicate* duplicate) {
    return reinterpret_cast<uint8_t*>(duplicate) + kDuplicateHeader;
  }

  TzkSqlFieldProxy* Column(size_t k, bool driver) const {
    return (driver == DriverIsFirst) ? Keys[k].First : Keys[k].Second;
  }
  bool Trims(size_t k, bool driver) const { return (driver == DriverIsFirst) ? Keys[k].TrimFirst : Keys[k].TrimSecond; }

  // The value of column k of D's (driver) or S's current record as the
  // "=" sees it: texts as wide texts, trimmed when the column trims.
  void ReadValue(size_t k, bool driver, TzkVariant& value) {
    Column(k, driver)->GetValue(Context, value);
    if (value.IsNull() || value.IsEmpty()) {
      value = TzkVariant::Null();
      return;
    }
    if (value.IsString()) {
      std::u16string text = value.VarType() == varOleStr ? value.WideValue() : value.AsWideString();
      if (Trims(k, driver)) text.resize(TrimTrailingBlanks(text).size());
      value = TzkVariant::FromWideString(std::move(text));
    }
  }

  // The key form of column k of D's or S's current record, in `probe`: a
  // text becomes the bytes that equal texts share (the collation's sort
  // key; the code units without a locale) in the column's byte buffer, so
  // that keys compare and hash as bytes; other values stay as variants.
  // The buffers are reused from record to record: no allocation per record
  // beyond what reading the field takes.
  void ReadKey(size_t k, bool driver, THashProbeValue& probe) {
    TzkVariant& value = probe.Value;
    probe.IsBytes = false;
    probe.CacheSlot = TSortKeyCache::kNone;
    probe.Resolved = false;
    if (Keys[k].Native) {
      probe.IsInt = zkSqlReadNativeKey(*Column(k, driver), probe.Int);
      if (!probe.IsInt) value = TzkVariant::Null();
      return;
    }
    probe.IsInt = false;
    std::u16string_view text;
    if (Keys[k].AsciiBytes) {
      // The stored bytes up to their NUL; an ASCII text widens byte by byte
      // (a fixed string's padding blanks would be trimmed again).
      TzkSqlFieldProxy& column = *Column(k, driver);
      if (column.IsNull()) {
        value = TzkVariant::Null();
        return;
      }
      const uint8_t* in = column.GetDataPointer();
      const auto limit = static_cast<size_t>(column.GetLength());
      const void* zero = std::memchr(in, 0, limit);
      size_t count = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - in) : limit;
      uint8_t high = 0;
      for (size_t i = 0; i < count; ++i) high |= in[i];
      if (high < 0x80) {
        if (Trims(k, driver))
          while (count > 0 && in[count - 1] == ' ') --count;
        std::u16string& wide = probe.Wide;
        wide.resize(count);
        for (size_t i = 0; i < count; ++i) wide[i] = in[i];
        KeyOfText(k, driver, wide, probe);
        return;
      }
    }
    Column(k, driver)->GetValue(Context, value);
    if (value.IsNull() || value.IsEmpty()) {
      value = TzkVariant::Null();
      return;
    }
    if (!value.IsString()) return;
    if (value.VarType() == varOleStr) {
      text = value.WideValue();
    } else {
      // As AsWideString widens it, into the probe's reused buffer.
      zkAnsiToWideInto(value.AnsiValue(), CP_ACP, probe.Wide);
      text = probe.Wide;
    }
    if (Trims(k, driver)) text = TrimTrailingBlanks(text);
    KeyOfText(k, driver, text, probe);
  }

  // The key bytes of text `text` of key column k of D's or S's record
  // (trimmed where the column trims).
  void KeyOfText(size_t k, bool driver, std::u16string_view text, THashProbeValue& probe) {
    std::vector<uint8_t>& bytes = probe.Bytes;
    if (Keys[k].Lcid == 0) {
      bytes.resize(text.size() * 2);
      if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    } else {
      // The build pass keeps each text's key; a probe text seen there
      // takes it from the cache instead of the collator.
      TSortKeyCache& cache = SortKeys[k];
      const uint32_t hash = HashJoinKeyBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size() * 2);
      size_t slot = cache.Find(text, hash);
      if (slot != TSortKeyCache::kNone) {
        void* entry = nullptr;
        if (TextShortcut && !driver && cache.Resolved(slot, entry)) {
          // A probe whose entry is known needs no key.
          probe.CacheSlot = slot;
          probe.Resolved = true;
          probe.IsBytes = true;
          return;
        }
        cache.KeyInto(slot, bytes);
      } else {
        zkSqlCollator(Keys[k].Lcid, Keys[k].Flags).SortKeyInto(text, bytes);
        gSortKeysComputed.fetch_add(1, std::memory_order_relaxed);
        // Probe texts too: a text without partner comes back as often as
        // a matched one.
        slot = cache.Add(text, hash, bytes);
      }
      probe.CacheSlot = slot;
    }
    probe.IsBytes = true;
  }

  static uint32_t HashPart(const THashProbeValue& probe) {
    // An integer hashes as zkHashVariant hashes its Int64 form.
    if (probe.IsInt)
      return static_cast<uint32_t>(static_cast<uint64_t>(probe.Int)) ^
             static_cast<uint32_t>(static_cast<uint64_t>(probe.Int) >> 32);
    return probe.IsBytes ? HashJoinKeyBytes(probe.Bytes.data(), probe.Bytes.size())
                         : zkHashVariant(probe.Value, nullptr, nullptr);
  }
  uint32_t HashKey(const THashProbeValue* values) const {
    uint32_t h = 0;
    for (size_t k = 0; k < Keys.size(); ++k) h = std::rotl(h, 7) ^ HashPart(values[k]);
    return h;
  }

  // A stored key value against the probe's.
  bool SameValue(size_t k, const TzkVariant& stored, const THashProbeValue& probe) const {
    if (probe.IsInt) return stored.VarType() == varInt64 && stored.AsInt64() == probe.Int;
    if (stored.IsByteArray() || probe.IsBytes) {
      if (!stored.IsByteArray() || !probe.IsBytes) return false;
      const std::vector<uint8_t>& bytes = stored.Bytes();
      return bytes.size() == probe.Bytes.size() &&
             (bytes.empty() || std::memcmp(bytes.data(), probe.Bytes.data(), bytes.size()) == 0);
    }
    return CompareVariants3(stored, probe.Value, Keys[k].Lcid, Keys[k].Flags) == zkCmpEqual;
  }

  bool SameKey(const TzkVariant* stored, const THashProbeValue* probe) const {
    for (size_t k = 0; k < Keys.size(); ++k)
      if (!SameValue(k, stored[k], probe[k])) return false;
    return true;
  }

  THashNode* FindNode(uint32_t h) const {
    for (THashNode* node = Buckets[BucketOf(h)]; node; node = node->Next)
      if (node->Hash == h) return node;
    return nullptr;
  }

  bool FiltersPass(TzkSqlFactorList* filters) const {
    if (!filters) return true;
    for (const auto& factor : *filters)
      if (factor->Evaluate(Context) != stTrue) return false;
    return true;
  }

  void Free() noexcept {
    for (TKeyEntry* entry : Entries) {
      TzkVariant* values = KeyValues(entry);
      for (size_t k = 0; k < Keys.size(); ++k) values[k].~TzkVariant();
    }
    Entries.clear();
    Buckets.clear();
    Buckets.shrink_to_fit();
    NodePool.reset();
    EntryPool.reset();
    DuplicatePool.reset();
  }
  ~TzkSqlHashJoinState() { Free(); }
};

namespace {

// D's current record into the hash table.
void HashInsert(TzkSqlHashJoinState& st) {
  const size_t keyCount = st.Keys.size();
  std::vector<THashProbeValue>& values = st.Probe;
  bool hasNull = false;
  for (size_t k = 0; k < keyCount; ++k) {
    st.ReadKey(k, true, values[k]);
    hasNull = hasNull || values[k].IsNullKey();
  }
  if (st.RangeColumn >= 0) {
    const auto c = static_cast<size_t>(st.RangeColumn);
    TzkVariant v;
    st.ReadValue(c, true, v);
    const TJoinKey& key = st.Keys[c];
    if (!v.IsNull()) {
      if (!st.RangeSeen) {
        st.Low = st.High = v;
        st.RangeSeen = true;
      } else if (CompareVariants3(v, st.Low, key.Lcid, key.Flags) == zkCmpLess) {
        st.Low = v;
      } else if (CompareVariants3(v, st.High, key.Lcid, key.Flags) == zkCmpGreater) {
        st.High = v;
      }
    }
  }
  const uint8_t* record = st.D->GetRecordBuffer();
  const uint32_t h = st.HashKey(values.data());
  THashNode* node = st.FindNode(h);
  // A key holding a NULL equals nothing, not even itself: its own entry.
  uint32_t chain = 1;
  if (node && !hasNull) {
    for (TKeyEntry* entry = node->First; entry; entry = entry->Next, ++chain) {
      if (!st.SameKey(st.KeyValues(entry), values.data())) continue;
      auto* duplicate = static_cast<TDuplicate*>(st.DuplicatePool->Alloc());
      if (!duplicate) {
        st.Success = false;
        return;
      }
      std::memcpy(TzkSqlHashJoinState::DuplicateRecord(duplicate), record, st.RecordLength);
      duplicate->Next = entry->FirstDuplicate;
      entry->FirstDuplicate = duplicate;
      if (st.TextShortcut && values[0].CacheSlot != TSortKeyCache::kNone)
        st.SortKeys[0].Resolve(values[0].CacheSlot, entry);
      return;
    }
  }
  auto* entry = static_cast<TKeyEntry*>(st.EntryPool->Alloc());
  if (!entry) {
    st.Success = false;
    return;
  }
  if (!node) {
    node = static_cast<THashNode*>(st.NodePool->Alloc());
    if (!node) {
      st.Success = false;
      return;
    }
    THashNode*& head = st.Buckets[st.BucketOf(h)];
    node->Next = head;
    node->Hash = h;
    node->First = nullptr;
    head = node;
  }
  entry->FirstDuplicate = nullptr;
  entry->Matched = false;
  TzkVariant* stored = st.KeyValues(entry);
  for (size_t k = 0; k < keyCount; ++k) {
    if (values[k].IsInt)
      new (&stored[k]) TzkVariant(TzkVariant::FromInt64(values[k].Int));
    else if (values[k].IsBytes)
      new (&stored[k]) TzkVariant(TzkVariant::FromByteArray(values[k].Bytes.data(), values[k].Bytes.size()));
    else
      new (&stored[k]) TzkVariant(std::move(values[k].Value));
  }
  if (node->First && chain > st.LongestChain) st.LongestChain = chain;
  st.Entries.push_back(entry);
  std::memcpy(st.EntryRecord(entry), record, st.RecordLength);
  entry->Next = node->First;
  node->First = entry;
  if (st.TextShortcut && values[0].CacheSlot != TSortKeyCache::kNone)
    st.SortKeys[0].Resolve(values[0].CacheSlot, entry);
}

// The entry whose key equals S's current record's key, or nil.
TKeyEntry* HashLookup(TzkSqlHashJoinState& st) {
  std::vector<THashProbeValue>& values = st.Probe;
  for (size_t k = 0; k < st.Keys.size(); ++k) {
    st.ReadKey(k, false, values[k]);
    if (values[k].IsNullKey()) return nullptr;
  }
  if (st.TextShortcut && values[0].Resolved) {
    void* entry = nullptr;
    static_cast<void>(st.SortKeys[0].Resolved(values[0].CacheSlot, entry));
    return static_cast<TKeyEntry*>(entry);
  }
  TKeyEntry* found = nullptr;
  if (THashNode* node = st.FindNode(st.HashKey(values.data()))) {
    for (TKeyEntry* entry = node->First; entry; entry = entry->Next)
      if (st.SameKey(st.KeyValues(entry), values.data())) {
        found = entry;
        break;
      }
  }
  if (st.TextShortcut && values[0].CacheSlot != TSortKeyCache::kNone)
    st.SortKeys[0].Resolve(values[0].CacheSlot, found);
  return found;
}

// D's buffer pointed at a stored record for one call of the row procedure.
void DeliverStored(TzkSqlHashJoinState& st, uint8_t* record) {
  uint8_t* own = st.D->SwapRecordBuffer(record);
  struct TRestore {
    TzkSqlTableProxy* table;
    uint8_t* buffer;
    ~TRestore() { table->SwapRecordBuffer(buffer); }
  } restore{st.D, own};
  st.RowProcedure.Code(st.RowProcedure.Data, st.RowObject);
  ++st.RowsWritten;
}

void EmitEntry(TzkSqlHashJoinState& st, TKeyEntry* entry) {
  DeliverStored(st, st.EntryRecord(entry));
  for (TDuplicate* d = entry->FirstDuplicate; d; d = d->Next)
    DeliverStored(st, TzkSqlHashJoinState::DuplicateRecord(d));
}

bool BuildVisit(void* data, TzkSqlContext*) {
  auto& st = *static_cast<TzkSqlHashJoinState*>(data);
  if (++st.RowsRead % 4096 == 0) zkCheckTimeout();
  if (st.FiltersPass(st.DFilters)) {
    HashInsert(st);
    ++st.RowsMatched;
  }
  return st.Success;
}

bool ProbeVisit(void* data, TzkSqlContext*) {
  auto& st = *static_cast<TzkSqlHashJoinState*>(data);
  if (++st.RowsRead % 4096 == 0) zkCheckTimeout();
  if (st.FiltersPass(st.SFilters)) {
    TKeyEntry* entry = HashLookup(st);
    if (entry) {
      EmitEntry(st, entry);
      entry->Matched = true;
    } else if (st.SecondaryPreserved) {
      st.D->SetNullRecord();
      st.RowProcedure.Code(st.RowProcedure.Data, st.RowObject);
      ++st.RowsWritten;
    }
    ++st.RowsMatched;
  }
  return true;
}

int64_t AvailableMemory(TzkSqlTableProxy& table) {
  TzkAbstractCursor* cursor = table.GetCursor();
  auto* engine = cursor ? dynamic_cast<TzkServerEngine*>(cursor->GetServerEngine()) : nullptr;
  if (!engine || !engine->BufferManager()) return 0;
  return engine->BufferManager()->GetAvailableMemory();
}

}  // namespace

uint64_t zkSqlSetHashJoinPoolLimitForTesting(uint64_t limit) noexcept { return gPoolLimit.exchange(limit); }

uint32_t zkSqlHashJoinLongestChainForTesting() noexcept { return gHashLongestChain.load(); }
uint64_t zkSqlHashJoinSortKeysComputedForTesting() noexcept { return gSortKeysComputed.load(); }

void zkSqlSetHashJoinSizesForTesting(const TzkSqlHashJoinSizes* sizes) noexcept {
  const TzkSqlHashJoinSizes real;
  const TzkSqlHashJoinSizes& use = sizes ? *sizes : real;
  gDriverEstimate.store(use.DriverEstimate);
  gSecondaryEstimate.store(use.SecondaryEstimate);
  gDriverCount.store(use.DriverCount);
}

// ---- TryHashJoin and HashJoin ---------------------------------------------------------------

bool TzkSqlRowBuilder::TryHashJoin(bool useIndexes, int32_t outerKind, int32_t& rowsRead, void* rowObject,
                                   TzkSqlRowProcedure rowProcedure) {
  if ((zkSqlJoinStrategyMask() & zkSqlJoinHashAllowed) == 0) return false;
  if (IsVerbose()) {
    LogBlank();
    LogBlank();
    LogVerbose(SHjConsidering);
  }
  if (!useIndexes) {
    LogVerbose(SHjDisabled);
    return false;
  }
  if (!condition_) {
    LogVerbose(SHjNoCondition);
    return false;
  }
  auto* join = dynamic_cast<TzkSqlJoinTableExp*>(joinNode_);
  if (join && join->Natural) return false;
  if (rowRanges_->GetCount() != 2) {
    LogVerbose(SHjNotBinary);
    return false;
  }
  TzkSqlTableProxy* first = rowRanges_->GetItem(0)->Table;
  TzkSqlTableProxy* second = rowRanges_->GetItem(1)->Table;
  if (first->IsMetaTable() || second->IsMetaTable()) {
    LogVerbose(SHjMetaTable);
    return false;
  }
  if (condition_->GetTermCount() != 1) {
    LogVerbose(SHjMoreTerms);
    return false;
  }
  TzkSqlCondFactor* failing = nullptr;
  std::vector<TzkSqlCondFactor*> relations, firstFactors, secondFactors;
  if (!ClassifyJoinFactors(context_, *condition_->GetTerm(0), first, second, outerKind, failing, relations,
                           firstFactors, secondFactors)) {
    if (failing && IsVerbose())
      LogVerbose(zkSqlNodeText(*failing) + SHjNotSimple + zkSqlTableDisplayName(*first) + " and " +
                 zkSqlTableDisplayName(*second));
    LogVerbose(SHjFailed);
    return false;
  }
  // The filters as copies the join owns (WHERE's restrictions join them).
  const auto copies = [](const std::vector<TzkSqlCondFactor*>& from, TzkSqlFactorList& to) {
    for (TzkSqlCondFactor* factor : from)
      to.push_back(std::unique_ptr<TzkSqlCondFactor>(
          static_cast<TzkSqlCondFactor*>(factor->Clone(factor->Parent()).release())));
  };
  TzkSqlFactorList firstFilters, secondFilters;
  copies(firstFactors, firstFilters);
  copies(secondFactors, secondFilters);
  if (HashJoin(outerKind, relations, rowObject, rowsRead, secondFilters, firstFilters, rowProcedure)) return true;
  LogVerbose(SHjFailed);
  return false;
}

bool TzkSqlRowBuilder::HashJoin(int32_t outerKind, const std::vector<TzkSqlCondFactor*>& joinRelations,
                                void* rowObject, int32_t& rowsRead, TzkSqlFactorList& secondFilters,
                                TzkSqlFactorList& firstFilters, TzkSqlRowProcedure rowProcedure) {
  auto* join = dynamic_cast<TzkSqlJoinTableExp*>(joinNode_);
  if (join && join->Using && join->Using->GetCount() > 0) {
    LogVerbose(SHjUsing);
    return false;
  }
  TzkSqlRowRange& firstRange = *rowRanges_->GetItem(0);
  TzkSqlRowRange& secondRange = *rowRanges_->GetItem(1);
  TzkSqlTableProxy* first = firstRange.Table;
  TzkSqlTableProxy* second = secondRange.Table;
  static_cast<void>(first->ResetRange());
  static_cast<void>(second->ResetRange());

  const bool whereFilters = join && select_ && select_->Where && select_->Where->GetTermCount() == 1;
  if (whereFilters && IsVerbose()) LogVerbose(SHjOuterFilter + zkSqlNodeText(*select_->Where));
  if (IsVerbose()) {
    LogVerbose(SHjSimpleJoin + zkSqlTableDisplayName(*first) + " and " + zkSqlTableDisplayName(*second));
    for (TzkSqlTableProxy* table : {first, second})
      LogVerbose(zkSqlTableDisplayName(*table) + SSqlRbRowsInTable + zkFormatGrouped(table->GetRecordCount()));
  }

  // Join columns: same type on both sides, an exact "=", one collation.
  std::vector<TJoinKey> keys;
  for (TzkSqlCondFactor* relation : joinRelations) {
    TJoinKey key;
    if (!relation->IsJoinRelation(context_, first, second, key.First, key.Second)) return false;
    const TzkFieldType type = key.First->GetType();
    const TzkLocaleDescriptor* firstLocale = key.First->GetLocale();
    const TzkLocaleDescriptor* secondLocale = key.Second->GetLocale();
    if (type != key.Second->GetType() || IsToleranceType(type) || key.First->IsBlob() || key.Second->IsBlob() ||
        !LocalesCompatible(firstLocale, secondLocale)) {
      LogVerbose(SHjTypes);
      return false;
    }
    if (IsStringType(type)) {
      LocaleCompareParams(firstLocale, secondLocale, key.Lcid, key.Flags);
      key.TrimFirst = key.First->GetDecimals() != 0;
      key.TrimSecond = key.Second->GetDecimals() != 0;
    }
    key.Native = zkSqlNativeKeyKind(*key.First) != TzkSqlNativeKey::None &&
                 zkSqlNativeKeyKind(*key.Second) != TzkSqlNativeKey::None;
    key.AsciiBytes = AsciiTextKeys(*key.First) && AsciiTextKeys(*key.Second);
    keys.push_back(key);
  }
  if (IsVerbose()) {
    LogVerbose(SHjAttributes);
    for (const TJoinKey& key : keys) LogVerbose(zkFormat(" %s and %s", key.First->GetName(), key.Second->GetName()));
    LogBlank();
  }
  // A JOIN node's builder takes the owner SELECT's single-table
  // restrictions as further filters, copied across the join equalities.
  if (whereFilters) CollectJoinFilters(first, second, firstFilters, &secondFilters, joinRelations);

  const bool secondDrives = ChooseDriver(firstRange, secondRange, &firstFilters, &secondFilters);
  // ChooseDriver leaves the filter ranges set: the passes set their own.
  static_cast<void>(first->ResetRange());
  static_cast<void>(second->ResetRange());
  TzkSqlHashJoinState st;
  st.Context = context_;
  st.DriverIsFirst = !secondDrives;
  st.D = secondDrives ? second : first;
  st.S = secondDrives ? first : second;
  const TzkSqlRowRange& dRange = secondDrives ? secondRange : firstRange;
  const TzkSqlRowRange& sRange = secondDrives ? firstRange : secondRange;
  st.DFilters = secondDrives ? &secondFilters : &firstFilters;
  st.SFilters = secondDrives ? &firstFilters : &secondFilters;
  const bool leftKeeps = outerKind == zkSqlOuterLeft || outerKind == zkSqlOuterFull;
  const bool rightKeeps = outerKind == zkSqlOuterRight || outerKind == zkSqlOuterFull;
  st.DriverPreserved = secondDrives ? rightKeeps : leftKeeps;
  st.SecondaryPreserved = secondDrives ? leftKeeps : rightKeeps;
  st.Keys = std::move(keys);
  st.RowObject = rowObject;
  st.RowProcedure = rowProcedure;

  // The size refusals (skipped when the hash join is the only strategy
  // allowed).
  if (!zkSqlJoinStrategyAlone(zkSqlJoinHashAllowed)) {
    std::vector<TzkSqlFieldProxy*> dColumns, sColumns;
    for (size_t k = 0; k < st.Keys.size(); ++k) {
      dColumns.push_back(st.Column(k, true));
      sColumns.push_back(st.Column(k, false));
    }
    const int64_t de = Overridden(gDriverEstimate, dRange.EstimatedRows);
    const int64_t se = Overridden(gSecondaryEstimate, sRange.EstimatedRows);
    bool unique = false;
    if (!st.DriverPreserved && st.SFilters->empty() && FindJoinIndex(st.D, dColumns, false, false, unique) &&
        unique && de > 2 * se) {
      LogVerbose(SHjUniqueIndex);
      return false;
    }
    if (!st.SecondaryPreserved && st.DFilters->empty() && FindJoinIndex(st.S, sColumns, false, false, unique) &&
        unique && se > 2 * de) {
      LogVerbose(SHjUniqueIndex);
      return false;
    }
    // A secondary table many times the driver's size that an index keys on
    // the join columns is cheaper looked up once per driver record than
    // read whole: an index lookup costs about as much as reading some
    // kLookupRatio records in a scan. Without filters on S (a lookup then
    // reads only partners) and with S not preserved (its unmatched records
    // need no pass of their own).
    if (!st.SecondaryPreserved && st.SFilters->empty() && de > 0 && se / de > kLookupRatio &&
        FindJoinIndex(st.S, sColumns, false, false, unique))
      return false;
    const auto d32 = static_cast<uint32_t>(de);
    const auto s32 = static_cast<uint32_t>(se);
    if (d32 >= kDriverLimit) {
      Log(SHjDriverSize);
      return false;
    }
    if (s32 >= kSecondaryLimit) {
      Log(SHjSecondarySize);
      return false;
    }
    if (d32 == 0 || s32 / d32 > kMaxRatio) {
      Log(SHjRatio);
      return false;
    }
  }

  LogBlank();
  Log(SHjHashJoin);
  if (IsLogging()) Log(SHjDriving + zkSqlTableDisplayName(*st.D));
  const uint64_t started = zkTickCount64();
  bool done = false;
  {
    struct TResetRanges {
      TzkSqlTableProxy* a;
      TzkSqlTableProxy* b;
      ~TResetRanges() {
        static_cast<void>(a->ResetRange());
        static_cast<void>(b->ResetRange());
      }
    } resetRanges{st.D, st.S};
    try {
      done = RunHashJoin(st);
    } catch (...) {
      AddSaturated(rowsRead, st.RowsRead);
      throw;
    }
  }
  AddSaturated(rowsRead, st.RowsRead);
  if (!done) {
    Log(SHjLowMemory);
    return false;
  }
  if (IsLogging()) {
    Log("Elapsed:" + std::to_string(zkTickCount64() - started));
    Log("Records written:" + std::to_string(st.RowsWritten));
    LogBlank();
  }
  return true;
}

// ---- RunHashJoin and its passes ----------------------------------------------------------------

bool TzkSqlRowBuilder::RunHashJoin(TzkSqlHashJoinState& st) {
  const int32_t counted = st.D->GetRecordCount();
  st.Count = counted > 0 ? static_cast<uint64_t>(counted) : 0;
  const auto n = static_cast<uint64_t>(Overridden(gDriverCount, static_cast<int64_t>(st.Count)));
  uint32_t buckets = 1021;
  for (const uint32_t candidate : kBucketCounts)
    if (candidate <= n) {
      buckets = candidate;
      break;
    }
  const size_t keyCount = st.Keys.size();
  st.RecordLength = static_cast<size_t>(st.D->GetRecordLength());
  st.EntrySize = RoundUp8(kEntryHeader + keyCount * sizeof(TzkVariant) + st.RecordLength);
  st.DuplicateSize = RoundUp8(kDuplicateHeader + st.RecordLength);
  const int64_t tableBytes = static_cast<int64_t>(buckets) * static_cast<int64_t>(sizeof(THashNode*));
  const int64_t nodeBytes = static_cast<int64_t>(sizeof(THashNode) * n);
  const int64_t entryBytes = static_cast<int64_t>(st.EntrySize * n);
  const int64_t duplicateBytes = static_cast<int64_t>(st.DuplicateSize * n);
  const int64_t total = tableBytes + nodeBytes + entryBytes + duplicateBytes;
  int64_t available = AvailableMemory(*st.D);
  const bool verbose = IsVerbose();
  if (verbose) {
    LogVerbose("Calculating if enough memory is available for hash join");
    LogVerbose("  Hash table memory requirement:" + zkFormatGrouped(tableBytes));
    LogVerbose("  Hash table pool memory requirement:" + zkFormatGrouped(nodeBytes));
    LogVerbose("  Key entry pool memory requirement:" + zkFormatGrouped(entryBytes));
    LogVerbose("  Duplicate entry pool memory requirement:" + zkFormatGrouped(duplicateBytes));
    LogVerbose("  ----------------------");
    LogVerbose("  Total memory requirement:" + zkFormatGrouped(total));
    LogVerbose("  Available scratch memory:" + zkFormatGrouped(available));
  }
  if (available < kMemoryFloor) {
    LogVerbose("Always allow Hash joins with less than 64 megs ram use");
    available = kMemoryFloor;
  }
  if (available < total && !zkSqlJoinStrategyAlone(zkSqlJoinHashAllowed)) {
    LogVerbose(SHjNotEnoughMemory);
    if (verbose) LogBlank();
    return false;
  }
  LogVerbose(SHjEnoughMemory);
  if (verbose) LogBlank();

  st.Buckets.assign(buckets, nullptr);
  st.BucketFactor = UINT64_MAX / buckets + 1;
  bool sRanged = false;
  if (!st.SFilters->empty()) sRanged = ApplyFilterRange(st.S, *st.SFilters);
  std::string rangeIndex;
  if (!st.SecondaryPreserved && !sRanged) {
    std::vector<TzkSqlFieldProxy*> sColumns;
    for (size_t k = 0; k < keyCount; ++k) sColumns.push_back(st.Column(k, false));
    int32_t column = -1;
    if (FindJoinRangeIndex(st.S, sColumns, rangeIndex, column) && column >= 0) {
      // The extremes are found in the join's own order: the index must
      // read in that order, and keep the blanks the join ignores nowhere.
      const auto c = static_cast<size_t>(column);
      uint8_t duplicates = 0;
      std::string constraint;
      TzkSqlIndexSegmentInfoArray segments;
      int32_t segmentCount = 0;
      bool filtered = false;
      st.S->GetIndexInfo(rangeIndex, duplicates, constraint, segments, segmentCount, filtered);
      bool usable = !segments.empty() && !st.Keys[c].TrimFirst && !st.Keys[c].TrimSecond;
      if (usable) {
        const TzkSqlKeyFieldIdentity key = zkSqlIndexKeyFieldIdentity(*st.S, rangeIndex, 0, segments[0]);
        const TzkSqlComparisonIdentity comparison = zkSqlComparisonIdentity(
            IsStringType(st.Column(c, false)->GetType()), st.Keys[c].Lcid, st.Keys[c].Flags, true, false);
        TzkSqlOrderIdentity order;
        order.Collation = comparison.Collation;
        order.Ascending = true;
        order.NullsLast = key.NullsLast;
        bool reversed = false;
        usable = OrderCompatible(&key, &order, 1, reversed) && !reversed;
      }
      if (usable) {
        LogVerbose(SHjRangeSecond);
        st.RangeColumn = column;
      }
    }
  }
  if (!BuildHashTable(st)) return false;
  if (st.RangeColumn >= 0) ApplyJoinRange(st.S, rangeIndex, st.Low, st.High);
  st.RowsMatched = 0;
  if (st.Count != 0 || st.SecondaryPreserved) {
    if (!ProbeHashTable(st)) return false;
  } else if (st.DriverPreserved) {
    EmitUnmatchedBuild(st);
  }
  return true;
}

bool TzkSqlRowBuilder::BuildHashTable(TzkSqlHashJoinState& st) {
  if (!st.DFilters->empty()) static_cast<void>(ApplyFilterRange(st.D, *st.DFilters));
  const uint64_t limit = gPoolLimit.load();
  const auto items = static_cast<size_t>(limit != 0 ? std::min(limit, st.Count) : st.Count);
  st.NodePool = std::make_unique<TzkSqlPoolManager>(sizeof(THashNode), items);
  st.EntryPool = std::make_unique<TzkSqlPoolManager>(st.EntrySize, items);
  st.DuplicatePool = std::make_unique<TzkSqlPoolManager>(st.DuplicateSize, items);
  st.Success = true;
  st.Probe.assign(st.Keys.size(), THashProbeValue());
  st.SortKeys.clear();
  st.SortKeys.resize(st.Keys.size());
  st.TextShortcut = st.Keys.size() == 1 && st.Keys[0].Lcid != 0;
  st.LongestChain = 1;
  st.RowsMatched = 0;
  st.D->Iterate(context_, false, false, &BuildVisit, &st);
  static_cast<void>(st.D->ResetRange());
  gHashLongestChain.store(st.LongestChain);
  if (!st.Success) return false;
  if (IsLogging()) Log(SHjRowsMatching + zkSqlTableDisplayName(*st.D) + ":" + std::to_string(st.RowsMatched));
  return true;
}

bool TzkSqlRowBuilder::ProbeHashTable(TzkSqlHashJoinState& st) {
  st.S->Iterate(context_, false, false, &ProbeVisit, &st);
  if (IsLogging()) Log(SHjRowsMatching + zkSqlTableDisplayName(*st.S) + ":" + std::to_string(st.RowsMatched));
  if (st.DriverPreserved) EmitUnmatchedBuild(st);
  return true;
}

void TzkSqlRowBuilder::EmitUnmatchedBuild(TzkSqlHashJoinState& st) {
  for (THashNode* head : st.Buckets)
    for (THashNode* node = head; node; node = node->Next)
      for (TKeyEntry* entry = node->First; entry; entry = entry->Next) {
        if (entry->Matched) continue;
        st.S->SetNullRecord();
        EmitEntry(st, entry);
      }
}
