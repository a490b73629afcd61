/*
 * Supplies what a concrete sort engine is built on: record runs held in memory, sort items that
 * compare without rebuilding keys, and a process-wide slot for the factory that creates engines.
 * The base constructor builds the index's key engine and a key maker on top of it. Append turns a
 * record into an item, and ItemSize and Compare walk items by the same layout, so the three must
 * change together. Runs are filled with Insert, rewound with SetToBegin and read with Next, taking
 * their chunks from a pool in the store that made them.
 */
#include "zksrSortEngineBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyFieldEngineBase.h"

namespace {

// Null means no class is installed. Install and remove both go through a compare-exchange, so
// neither can overwrite a factory that someone else put here.
std::atomic<TzkSortEngineFactory> gSortEngineClass{nullptr};

// A run held in memory: the records back to back in chunks of about 1 MiB
// (never moved once written). Chunks of exhausted runs go back to the store
// for the next run.
class TzkMemorySortRun final : public TzkSortRun {
 public:
  TzkMemorySortRun(TzkMemorySortRunStore::TzkChunkPool& pool, int32_t recordLength)
      : pool_(pool), length_(static_cast<size_t>(recordLength)), perChunk_(pool.ChunkSize / length_) {}
  ~TzkMemorySortRun() override {
    for (auto& chunk : chunks_) pool_.Spare.push_back(std::move(chunk));
  }

  [[nodiscard]] TzkErrorCode Insert(const void* record) override {
    // True when every chunk is full, and also for the first record, where both sides are 0.
    if (count_ == chunks_.size() * perChunk_) {
      if (pool_.Spare.empty()) {
        chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(pool_.ChunkSize));
      } else {
        chunks_.push_back(std::move(pool_.Spare.back()));
        pool_.Spare.pop_back();
      }
    }
    std::memcpy(Place(count_), record, length_);
    ++count_;
    return 0;
  }
  [[nodiscard]] TzkErrorCode SetToBegin() override {
    position_ = 0;
    return 0;
  }
  [[nodiscard]] TzkErrorCode Next(void* record) override {
    if (position_ >= count_) return zkErrEndOfTable;
    std::memcpy(record, Place(position_), length_);
    ++position_;
    return 0;
  }

 private:
  // Finds a record by division, as each chunk holds perChunk_ whole records. With 100-byte records
  // perChunk_ is 10485, so record 10490 lies in chunk 1 at byte 500.
  uint8_t* Place(size_t index) const { return chunks_[index / perChunk_].get() + (index % perChunk_) * length_; }

  TzkMemorySortRunStore::TzkChunkPool& pool_;
  size_t length_;
  size_t perChunk_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  size_t count_ = 0;
  size_t position_ = 0;
};

// Flags are packed eight to a byte, lowest bit first: field 10 is bit 2 of byte 1.
bool NullFlag(const uint8_t* key, int32_t index) noexcept {
  return (key[index / 8] >> (index % 8)) & 1;
}

// A key that is a prefix of the other sorts first. The result is reduced to -1, 0 or 1, so Compare
// can negate it for descending fields.
int CompareBytes(const uint8_t* a, uint32_t lengthA, const uint8_t* b, uint32_t lengthB) noexcept {
  const int r = std::memcmp(a, b, std::min(lengthA, lengthB));
  if (r != 0) return r < 0 ? -1 : 1;
  return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

}  // namespace

// The length is raised to at least 1 because the chunk size and each run's records per chunk are
// found by dividing by it. A record longer than 1 MiB gets a chunk of its own.
TzkMemorySortRunStore::TzkMemorySortRunStore(int32_t recordLength)
    : recordLength_(std::max(recordLength, 1)) {
  // Whole records per chunk of about 1 MiB.
  pool_.ChunkSize = std::max<size_t>((1u << 20) / static_cast<size_t>(recordLength_), 1) *
                    static_cast<size_t>(recordLength_);
}

TzkMemorySortRunStore::~TzkMemorySortRunStore() = default;

TzkErrorCode TzkMemorySortRunStore::CreateRun(uint32_t timeout, std::unique_ptr<TzkSortRun>& run) {
  (void)timeout;
  run = std::make_unique<TzkMemorySortRun>(pool_, recordLength_);
  ++runsCreated_;
  return 0;
}

// ---- Sort items --------------------------------------------------------------------------------

TzkSortKeyMaker::TzkSortKeyMaker(const TzkBaseKeyEngine& engine)
    : engine_(engine), keyLength_(engine.GetKeyLength()) {
  // With any other kind of key engine both lists stay empty and Compare leaves the whole order to
  // CompareKeysFull.
  const auto* comp = dynamic_cast<const TzkCompKeyEngine*>(&engine);
  if (!comp) return;
  // Collated text fields (the compare goes through the field's collator)
  // get their sort key; every other field keeps its key compare.
  nullFlags_ = comp->GetDataOffset() > 0;
  for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
    const TzkCompositeKeyFieldEngine& field = comp->GetKeyFieldEngine(i);
    // The plan takes in every key field, text or not, because Compare must visit them in key order
    // once a single one uses a sort key.
    TzkPlanField plan{&field, comp->GetKeyFieldOffset(i), static_cast<int8_t>(field.GetNullsLast() ? -1 : 1),
                      field.GetAscend(), false};
    if (field.Collator()) {
      const TzkFieldType type = field.GetFieldType();
      if (type == zktShortString || type == zktNullString || type == zktWideString) {
        plan.Text = true;
        texts_.push_back(TzkTextField{i, plan.Offset,
                                      type == zktShortString  ? TzkTextKind::Short
                                      : type == zktNullString ? TzkTextKind::Null
                                                              : TzkTextKind::Wide,
                                      &field});
      }
    }
    plan_.push_back(plan);
  }
  // Without collated text the plan has no use: Compare tests texts_ and hands the keys to the
  // engine.
  if (texts_.empty()) plan_.clear();
}

TzkSortKeyMaker::~TzkSortKeyMaker() = default;

std::u16string TzkSortKeyMaker::SlotText(const TzkTextField& field, const uint8_t* key) const {
  const uint8_t* slot = key + field.Offset;
  // At least 1, so that the unsigned keySize - 1 below cannot wrap around.
  const auto keySize = static_cast<size_t>(std::max<int32_t>(field.Engine->GetKeySize(), 1));
  const TzkCollator& collator = *field.Engine->Collator();
  switch (field.Kind) {
    case TzkTextKind::Short: {
      // The first byte holds the length, capped to what the slot can hold: a length byte of 30 in
      // a 21-byte slot gives 20 characters.
      const size_t n = std::min<size_t>(slot[0], keySize - 1);
      return zkAnsiToWide(std::string_view(reinterpret_cast<const char*>(slot + 1), n), collator.LocaleCodePage());
    }
    case TzkTextKind::Null: {
      const size_t max = keySize - 1;
      // The search stops one byte short of the slot's end; when no zero is found, all of those
      // bytes are text.
      const auto* end = static_cast<const uint8_t*>(std::memchr(slot, 0, max));
      const size_t n = end ? static_cast<size_t>(end - slot) : max;
      return zkAnsiToWide(std::string_view(reinterpret_cast<const char*>(slot), n), collator.LocaleCodePage());
    }
    case TzkTextKind::Wide: {
      // Counts 16-bit units, leaving one for the terminator: a 22-byte slot gives at most 10.
      const size_t max = keySize / 2 >= 1 ? keySize / 2 - 1 : 0;
      std::u16string text;
      for (size_t i = 0; i < max; ++i) {
        const char16_t c = static_cast<char16_t>(zkLoadLE16(slot + 2 * i));
        if (c == 0) break;
        text.push_back(c);
      }
      return text;
    }
  }
  return {};
}

// `out` may already hold other items; the new one starts at `at`. It is addressed as out.data() +
// at each time, since the inserts below can move the buffer.
void TzkSortKeyMaker::Append(const void* record, std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(keyLength_));
  engine_.InitKey(out.data() + at);
  if (const TzkErrorCode code = engine_.BuildKey(record, out.data() + at, true, 0)) throw EzkBaseSortEngineException(code);
  for (const TzkTextField& field : texts_) {
    std::vector<uint8_t> sortKey;
    // A NULL field gets an empty sort key, but its length of 0 is still written, so the walk over
    // the text parts stays in step.
    if (!nullFlags_ || !NullFlag(out.data() + at, field.Index))
      sortKey = field.Engine->Collator()->SortKey(SlotText(field, out.data() + at));
    uint8_t length[4];
    zkStoreLE32(length, static_cast<uint32_t>(sortKey.size()));
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), sortKey.begin(), sortKey.end());
  }
}

size_t TzkSortKeyMaker::ItemSize(const uint8_t* item) const {
  size_t size = static_cast<size_t>(keyLength_);
  // `size` doubles as the offset of the next length. A 20-byte key with sort keys of 8 and 0 bytes
  // gives 20 + 12 + 4 = 36.
  for (size_t i = 0; i < texts_.size(); ++i) size += 4 + zkLoadLE32(item + size);
  return size;
}

int TzkSortKeyMaker::Compare(const uint8_t* a, const uint8_t* b) const {
  if (texts_.empty()) return engine_.CompareKeysFull(a, b);
  const uint8_t* textA = a + keyLength_;
  const uint8_t* textB = b + keyLength_;
  for (size_t i = 0; i < plan_.size(); ++i) {
    const TzkPlanField& f = plan_[i];
    uint32_t lengthA = 0, lengthB = 0;
    const uint8_t* sortA = nullptr;
    const uint8_t* sortB = nullptr;
    // Both text cursors move on before the NULL test, because that test may skip to the next field
    // and the cursors must then already point at its text.
    if (f.Text) {
      lengthA = zkLoadLE32(textA);
      lengthB = zkLoadLE32(textB);
      sortA = textA + 4;
      sortB = textB + 4;
      textA = sortA + lengthA;
      textB = sortB + lengthB;
    }
    if (nullFlags_) {
      const bool nullA = NullFlag(a, static_cast<int32_t>(i)), nullB = NullFlag(b, static_cast<int32_t>(i));
      if (nullA || nullB) {
        if (nullA && nullB) continue;
        // NULL order does not depend on the field's direction. With NullSign 1 a NULL in `a` gives
        // -1 and sorts first; with -1 it gives 1 and sorts last.
        return nullA ? -f.NullSign : f.NullSign;
      }
    }
    int r;
    if (f.Text) {
      r = CompareBytes(sortA, lengthA, sortB, lengthB);
      // Sort keys carry no direction, so it is applied here; the result of CompareKeys below is
      // used unchanged.
      if (!f.Ascend) r = -r;
    } else {
      r = f.Engine->CompareKeys(a + f.Offset, b + f.Offset);
    }
    if (r != 0) return r;
  }
  return 0;
}

// ---- Engine base --------------------------------------------------------------------------------------

TzkBaseSortEngine::TzkBaseSortEngine(IzkSortRunStore& store, const TzkIndexDescriptor& index,
                                     const TzkBaseTableDescriptor& table)
    : store_(store),
      recordLength_(table.GetFieldsDescriptor()->GetRecordLength()),
      storedLength_((recordLength_ + 15) & ~15) {
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  if (!key) throw EzkBaseSortEngineException(zkErrInvalidIndexDescriptor, "The index has no key descriptor");
  // Made before the key maker, which keeps a reference to it. The member order in the class also
  // destroys the maker first.
  keyEngine_ = TzkBaseKeyEngine::CreateForDescriptor(*key);
  keys_ = std::make_unique<TzkSortKeyMaker>(*keyEngine_);
}

TzkBaseSortEngine::~TzkBaseSortEngine() = default;

// ---- Default class ---------------------------------------------------------------------------------

bool zkInstallSortEngineClass(TzkSortEngineFactory factory) noexcept {
  TzkSortEngineFactory expected = nullptr;
  // `expected` is a local because a failed exchange writes the current value into it. Installing
  // over an existing class, even the same one, returns false.
  return gSortEngineClass.compare_exchange_strong(expected, factory);
}

void zkRemoveSortEngineClass(TzkSortEngineFactory factory) noexcept {
  TzkSortEngineFactory expected = factory;
  gSortEngineClass.compare_exchange_strong(expected, nullptr);
}

TzkSortEngineFactory zkGetSortEngineClass() noexcept { return gSortEngineClass.load(); }

std::unique_ptr<TzkBaseSortEngine> zkCreateSortEngine(IzkSortRunStore& store, const TzkIndexDescriptor& index,
                                                      const TzkBaseTableDescriptor& table) {
  // Read once into a local, so a removal on another thread between the test and the call cannot
  // turn it into null.
  const TzkSortEngineFactory factory = zkGetSortEngineClass();
  if (!factory) throw EzkBaseSortEngineException(zkErrNotSupported);
  return factory(store, index, table);
}
