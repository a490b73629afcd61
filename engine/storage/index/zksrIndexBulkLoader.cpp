#include "zksrIndexBulkLoader.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "zkllTypes.h"
#include "zksdKeyEngineBase.h"
#include "zksdKeySortItems.h"

namespace {

constexpr size_t kRunBlockSize = zkTempStorageBlockSize(zkBulkRunSizeIndex);
constexpr size_t kMiB = size_t{1} << 20;

// Asks for huge pages over the 2 MiB-aligned inside of a large buffer that
// is about to be filled: its first touch then faults once per 2 MiB
// instead of once per 4 KiB page, which on virtual machines costs more than
// the sort itself. Only advice: a refusal changes nothing.
void AdviseHugePages(const void* data, size_t bytes) noexcept {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
}

// Gives a run's blocks back; a storage that refuses changes nothing here
// (the file goes with the storage).
void FreeSlots(TzkBaseTempStorage& storage, const std::vector<uint32_t>& slots) noexcept {
  for (const uint32_t slot : slots) {
    try {
      storage.Free(slot, zkBulkRunSizeIndex);
    } catch (...) {
    }
  }
}

}  // namespace

// ---- Held entries ----------------------------------------------------------------------

// The entries in memory, in the order added until Sort, in sorted order
// afterwards.
class TzkIndexEntrySorter::TzkHeld {
 public:
  virtual ~TzkHeld() = default;
  virtual void Add(const uint8_t* entry) = 0;
  virtual size_t Count() const noexcept = 0;
  virtual void Sort(const TzkIndexEntryOrder& order) = 0;
  virtual const uint8_t* At(size_t i) const noexcept = 0;
  virtual void Clear() noexcept = 0;
  // Room for `count` entries (address space only: pages are touched as
  // entries come), so that growing never copies what is held.
  virtual void Reserve(size_t count) = 0;
  // The bytes one held entry costs.
  virtual size_t Cost() const noexcept = 0;
  // Puts the entries in the order `sorted` gives (the positions they hold
  // now).
  virtual void Arrange(const std::vector<uint32_t>& sorted) = 0;
};

// Entries of up to `Width` bytes, each in a slot of that width, sorted in
// place: the sort moves whole slots through memory in order, which is far
// cheaper than following an index into scattered entries.
template <size_t Width>
class TzkIndexEntrySorter::TzkSlotHeld final : public TzkHeld {
 public:
  explicit TzkSlotHeld(size_t size) : size_(size) {}
  void Add(const uint8_t* entry) override {
    slots_.emplace_back();
    std::memcpy(slots_.back().data(), entry, size_);
  }
  size_t Count() const noexcept override { return slots_.size(); }
  void Sort(const TzkIndexEntryOrder& order) override {
    const auto less = [&order](const TSlot& a, const TSlot& b) { return order.Less(a.data(), b.data()); };
    // Entries that come in order (a reference key, a table already in
    // index order) need no sort.
    if (!std::is_sorted(slots_.begin(), slots_.end(), less)) std::sort(slots_.begin(), slots_.end(), less);
  }
  const uint8_t* At(size_t i) const noexcept override { return slots_[i].data(); }
  void Clear() noexcept override { slots_.clear(); }
  void Reserve(size_t count) override {
    slots_.reserve(count);
    AdviseHugePages(slots_.data(), slots_.capacity() * Width);
  }
  size_t Cost() const noexcept override { return Width; }
  void Arrange(const std::vector<uint32_t>& sorted) override {
    std::vector<TSlot> arranged;
    arranged.reserve(slots_.capacity());
    for (const uint32_t at : sorted) arranged.push_back(slots_[at]);
    slots_.swap(arranged);
  }

 private:
  using TSlot = std::array<uint8_t, Width>;
  size_t size_;
  std::vector<TSlot> slots_;
};

// Larger entries back to back, sorted through an index array.
class TzkIndexEntrySorter::TzkIndexedHeld final : public TzkHeld {
 public:
  explicit TzkIndexedHeld(size_t size) : size_(size) {}
  void Add(const uint8_t* entry) override {
    bytes_.insert(bytes_.end(), entry, entry + size_);
    order_.push_back(static_cast<uint32_t>(order_.size()));
  }
  size_t Count() const noexcept override { return order_.size(); }
  void Sort(const TzkIndexEntryOrder& order) override {
    const auto less = [&](uint32_t a, uint32_t b) { return order.Less(Entry(a), Entry(b)); };
    if (!std::is_sorted(order_.begin(), order_.end(), less)) std::sort(order_.begin(), order_.end(), less);
  }
  const uint8_t* At(size_t i) const noexcept override { return Entry(order_[i]); }
  void Clear() noexcept override {
    bytes_.clear();
    order_.clear();
  }
  void Reserve(size_t count) override {
    bytes_.reserve(count * size_);
    order_.reserve(count);
    AdviseHugePages(bytes_.data(), bytes_.capacity());
  }
  size_t Cost() const noexcept override { return size_ + sizeof(uint32_t); }
  void Arrange(const std::vector<uint32_t>& sorted) override {
    std::vector<uint32_t> arranged(sorted.size());
    for (size_t k = 0; k < sorted.size(); ++k) arranged[k] = order_[sorted[k]];
    order_.swap(arranged);
  }

 private:
  const uint8_t* Entry(uint32_t index) const noexcept { return bytes_.data() + static_cast<size_t>(index) * size_; }
  size_t size_;
  std::vector<uint8_t> bytes_;
  std::vector<uint32_t> order_;
};

// ---- Runs -----------------------------------------------------------------------------------

// Reads a spilled run block by block, freeing each block once read.
class TzkIndexEntrySorter::TzkRunReader {
 public:
  TzkRunReader(TzkBaseTempStorage& storage, TzkRun run, size_t entrySize)
      : storage_(storage), run_(std::move(run)), size_(entrySize), perBlock_(kRunBlockSize / entrySize),
        block_(kRunBlockSize) {}
  ~TzkRunReader() {
    // Blocks not read (a failed merge) go back to the storage.
    run_.Slots.erase(run_.Slots.begin(), run_.Slots.begin() + static_cast<std::ptrdiff_t>(nextSlot_));
    FreeSlots(storage_, run_.Slots);
  }
  TzkRunReader(const TzkRunReader&) = delete;
  TzkRunReader& operator=(const TzkRunReader&) = delete;

  // The next entry; nullptr after the last.
  const uint8_t* Next() {
    if (read_ == run_.Count) return nullptr;
    if (inBlock_ == 0) {
      storage_.ReadAndFree(run_.Slots[nextSlot_], zkBulkRunSizeIndex, block_.data());
      ++nextSlot_;
      inBlock_ = static_cast<size_t>(std::min<uint64_t>(perBlock_, run_.Count - read_));
      at_ = 0;
    }
    const uint8_t* entry = block_.data() + at_ * size_;
    ++at_;
    --inBlock_;
    ++read_;
    return entry;
  }

 private:
  TzkBaseTempStorage& storage_;
  TzkRun run_;
  size_t size_;
  size_t perBlock_;
  std::vector<uint8_t> block_;
  size_t nextSlot_ = 0;
  size_t inBlock_ = 0;
  size_t at_ = 0;
  uint64_t read_ = 0;
};

// A merge of runs (and the entries still held in memory): a binary heap of
// the sources by their current entry; on equal entries the earlier source
// wins, so the merge is deterministic.
struct TzkIndexEntrySorter::TzkMerge {
  struct TzkSource {
    std::unique_ptr<TzkRunReader> Run;  // none: the held entries
    const uint8_t* Current = nullptr;
    size_t Number = 0;
  };

  TzkMerge(TzkIndexEntrySorter& sorter) : Sorter(sorter) {}

  void AddSource(std::unique_ptr<TzkRunReader> run) {
    TzkSource source{std::move(run), nullptr, Sources.size()};
    source.Current = Advance(source);
    if (source.Current) Sources.push_back(std::move(source));
  }
  void Start() {
    Heap.clear();
    for (size_t i = 0; i < Sources.size(); ++i) Heap.push_back(i);
    std::make_heap(Heap.begin(), Heap.end(), Greater());
  }
  const uint8_t* Next() {
    // The source of the entry handed out last advances only now.
    if (Pending) {
      TzkSource& source = Sources[*Pending];
      source.Current = Advance(source);
      if (source.Current) {
        Heap.push_back(*Pending);
        std::push_heap(Heap.begin(), Heap.end(), Greater());
      }
      Pending.reset();
    }
    if (Heap.empty()) return nullptr;
    std::pop_heap(Heap.begin(), Heap.end(), Greater());
    const size_t top = Heap.back();
    Heap.pop_back();
    Pending = top;
    // Keep the entry: advancing a run reader may overwrite its block.
    Out.assign(Sources[top].Current, Sources[top].Current + Sorter.size_);
    return Out.data();
  }

  const uint8_t* Advance(TzkSource& source) {
    if (source.Run) return source.Run->Next();
    if (Sorter.nextHeld_ >= Sorter.held_->Count()) return nullptr;
    return Sorter.held_->At(Sorter.nextHeld_++);
  }
  // The heap's order: a source is "greater" when its entry comes later.
  struct TzkGreater {
    TzkMerge* M;
    bool operator()(size_t a, size_t b) const {
      const TzkSource& x = M->Sources[a];
      const TzkSource& y = M->Sources[b];
      if (M->Sorter.order_.Less(y.Current, x.Current)) return true;
      if (M->Sorter.order_.Less(x.Current, y.Current)) return false;
      return x.Number > y.Number;
    }
  };
  TzkGreater Greater() { return TzkGreater{this}; }

  TzkIndexEntrySorter& Sorter;
  std::vector<TzkSource> Sources;
  std::vector<size_t> Heap;
  std::optional<size_t> Pending;
  std::vector<uint8_t> Out;
};

// ---- Sorter -------------------------------------------------------------------------------

TzkIndexEntrySorter::TzkIndexEntrySorter(const TzkIndexEntryOrder& order, size_t entrySize, size_t memoryBudget,
                                         std::string tempFolder)
    : order_(order), size_(entrySize), tempFolder_(std::move(tempFolder)) {
  zkAssert(entrySize > 0 && entrySize <= kRunBlockSize, "An index entry must fit a run block");
  if (size_ <= 16)
    held_ = std::make_unique<TzkSlotHeld<16>>(size_);
  else if (size_ <= 24)
    held_ = std::make_unique<TzkSlotHeld<24>>(size_);
  else if (size_ <= 32)
    held_ = std::make_unique<TzkSlotHeld<32>>(size_);
  else if (size_ <= 48)
    held_ = std::make_unique<TzkSlotHeld<48>>(size_);
  else if (size_ <= 64)
    held_ = std::make_unique<TzkSlotHeld<64>>(size_);
  else
    held_ = std::make_unique<TzkIndexedHeld>(size_);
  // At least one run block's worth is held. Items take about an entry's
  // size more while the held entries are sorted (and two positions).
  const size_t cost = held_->Cost() + (order_.UsesItems() ? size_ + 2 * sizeof(uint32_t) : 0);
  capacity_ = std::max(memoryBudget / cost, kRunBlockSize / size_);
  capacity_ = std::min<size_t>(capacity_, std::numeric_limits<uint32_t>::max());
  // Address space for the budget (bounded, for processes with an
  // address-space limit) once the entries outgrow one run block's worth;
  // beyond it the held entries grow by copying. Reserved at once, the
  // budget cost every small build (an automatic join index over a table of
  // ten rows) a first touch of a whole huge page and the unmapping of the
  // reserve: most of the time of joins over many small tables.
  fullReserve_ = std::min(capacity_, 64 * kMiB / held_->Cost());
  reserved_ = std::min(fullReserve_, std::max<size_t>(kRunBlockSize / held_->Cost(), 1));
  held_->Reserve(reserved_);
}

TzkIndexEntrySorter::~TzkIndexEntrySorter() {
  merge_.reset();
  if (!storage_) return;
  for (const TzkRun& run : runs_) FreeSlots(*storage_, run.Slots);
}

TzkBaseTempStorage& TzkIndexEntrySorter::Storage() {
  if (!storage_) storage_ = zkCreateRegisteredTempStorage(tempFolder_);
  zkAssert(storage_ != nullptr, "Runs are spilled only with a temporary storage class");
  return *storage_;
}

void TzkIndexEntrySorter::Add(const void* entry) {
  zkAssert(!finished_, "Entries are added before the sort finishes");
  if (held_->Count() == capacity_ && spillable_) {
    if (!storage_ && !zkGetTempStorageClass()) {
      // Nowhere to spill: everything stays in memory.
      spillable_ = false;
    } else {
      SpillHeld();
    }
  }
  if (held_->Count() == reserved_ && reserved_ < fullReserve_) {
    // Copies one run block's worth at most, once.
    reserved_ = fullReserve_;
    held_->Reserve(reserved_);
  }
  held_->Add(static_cast<const uint8_t*>(entry));
  ++count_;
}

void TzkIndexEntrySorter::AddSortedRun(const std::function<const uint8_t*()>& next) {
  zkAssert(!finished_, "Entries are added before the sort finishes");
  if (spillable_ && !storage_ && !zkGetTempStorageClass()) spillable_ = false;
  if (!spillable_) {
    while (const uint8_t* entry = next()) Add(entry);
    return;
  }
  TzkRun run = WriteRun(next);
  if (run.Count == 0) return;
  count_ += run.Count;
  runs_.push_back(std::move(run));
  ++runsWritten_;
}

TzkIndexEntrySorter::TzkRun TzkIndexEntrySorter::WriteRun(const std::function<const uint8_t*()>& next) {
  TzkBaseTempStorage& storage = Storage();
  TzkRun run;
  std::vector<uint8_t> block(kRunBlockSize);
  const size_t perBlock = kRunBlockSize / size_;
  size_t in = 0;
  try {
    while (const uint8_t* entry = next()) {
      std::memcpy(block.data() + in * size_, entry, size_);
      ++run.Count;
      if (++in == perBlock) {
        run.Slots.push_back(storage.Store(block.data(), zkBulkRunSizeIndex));
        in = 0;
      }
    }
    if (in > 0) run.Slots.push_back(storage.Store(block.data(), zkBulkRunSizeIndex));
  } catch (...) {
    FreeSlots(storage, run.Slots);
    throw;
  }
  return run;
}

void TzkIndexEntrySorter::SortHeld() {
  items_.clear();
  itemAt_.clear();
  sorted_.clear();
  const size_t n = held_->Count();
  if (n < 2 || !order_.UsesItems()) {
    held_->Sort(order_);
    return;
  }
  // Each entry's item made once; the sort compares items (items beyond
  // 4 GiB, held where nothing can be spilled, are not made).
  std::vector<const uint8_t*> entries(n);
  itemAt_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i] = held_->At(i);
    itemAt_[i] = static_cast<uint32_t>(items_.size());
    order_.AppendItem(entries[i], items_);
    if (items_.size() > std::numeric_limits<uint32_t>::max()) {
      items_ = {};
      itemAt_ = {};
      held_->Sort(order_);
      return;
    }
  }
  sorted_.resize(n);
  for (size_t i = 0; i < n; ++i) sorted_[i] = static_cast<uint32_t>(i);
  const uint8_t* items = items_.data();
  const auto less = [&](uint32_t x, uint32_t y) {
    return order_.LessWithItems(entries[x], items + itemAt_[x], entries[y], items + itemAt_[y]);
  };
  if (!std::is_sorted(sorted_.begin(), sorted_.end(), less)) std::sort(sorted_.begin(), sorted_.end(), less);
  held_->Arrange(sorted_);
}

const uint8_t* TzkIndexEntrySorter::LastItem() const noexcept {
  if (merge_ || sorted_.empty() || nextHeld_ == 0 || nextHeld_ > sorted_.size()) return nullptr;
  return items_.data() + itemAt_[sorted_[nextHeld_ - 1]];
}

void TzkIndexEntrySorter::SpillHeld() {
  SortHeld();
  size_t i = 0;
  runs_.push_back(WriteRun([&]() -> const uint8_t* { return i < held_->Count() ? held_->At(i++) : nullptr; }));
  ++runsWritten_;
  held_->Clear();
}

void TzkIndexEntrySorter::MergeIntoRun(std::vector<TzkRun> sources) {
  TzkBaseTempStorage& storage = Storage();
  TzkMerge merge(*this);
  for (TzkRun& run : sources) merge.AddSource(std::make_unique<TzkRunReader>(storage, std::move(run), size_));
  merge.Start();
  runs_.push_back(WriteRun([&] { return merge.Next(); }));
  ++runsWritten_;
}

void TzkIndexEntrySorter::Finish() {
  if (finished_) return;
  finished_ = true;
  SortHeld();
  nextHeld_ = 0;
  if (runs_.empty()) return;
  // Merge passes until the runs and the held entries fit one merge.
  while (runs_.size() + 1 > zkBulkMergeFanIn) {
    std::vector<TzkRun> group;
    const size_t n = std::min(zkBulkMergeFanIn, runs_.size());
    for (size_t i = 0; i < n; ++i) group.push_back(std::move(runs_[i]));
    runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(n));
    MergeIntoRun(std::move(group));
  }
  merge_ = std::make_unique<TzkMerge>(*this);
  for (TzkRun& run : runs_) merge_->AddSource(std::make_unique<TzkRunReader>(Storage(), std::move(run), size_));
  runs_.clear();
  merge_->AddSource(nullptr);
  merge_->Start();
}

const uint8_t* TzkIndexEntrySorter::Next() {
  zkAssert(finished_, "Entries are read after the sort finished");
  if (merge_) return merge_->Next();
  if (nextHeld_ >= held_->Count()) return nullptr;
  return held_->At(nextHeld_++);
}

// ---- Builder ------------------------------------------------------------------------------

// Entry: the key (key length bytes), the RefNr (Int64), the arrival number
// (UInt64); ordered by key, then RefNr where separators carry one, then
// arrival.
class TzkSortedIndexBulkBuilder::TzkOrder final : public TzkIndexEntryOrder {
 public:
  TzkOrder(const TzkBaseKeyEngine& engine, bool byRefNr)
      : engine_(engine), items_(engine), keyLength_(static_cast<size_t>(engine.GetKeyLength())), byRefNr_(byRefNr) {}
  bool Less(const uint8_t* a, const uint8_t* b) const override { return Tie(engine_.CompareKeys(a, b, 0, 0), a, b); }
  // Collated text keys are compared through their sort items.
  bool UsesItems() const noexcept override { return items_.Useful(); }
  void AppendItem(const uint8_t* entry, std::vector<uint8_t>& out) const override { items_.Append(entry, out); }
  bool LessWithItems(const uint8_t* a, const uint8_t* itemA, const uint8_t* b, const uint8_t* itemB) const override {
    return Tie(items_.Compare(a, itemA, b, itemB), a, b);
  }
  // Whether two entries' keys are equal, given their items.
  bool SameKey(const uint8_t* a, const uint8_t* itemA, const uint8_t* b, const uint8_t* itemB) const {
    return items_.Compare(a, itemA, b, itemB) == 0;
  }
  size_t EntrySize() const noexcept { return keyLength_ + 16; }
  int64_t RefNr(const uint8_t* entry) const noexcept { return zkLoadLEInt64(entry + keyLength_); }
  uint64_t Arrival(const uint8_t* entry) const noexcept { return zkLoadLE64(entry + keyLength_ + 8); }

 private:
  // The order from the key compare's answer: then RefNr, then arrival.
  bool Tie(int c, const uint8_t* a, const uint8_t* b) const {
    if (c != 0) return c < 0;
    if (byRefNr_) {
      const int64_t ra = RefNr(a), rb = RefNr(b);
      if (ra != rb) return ra < rb;
    }
    return Arrival(a) < Arrival(b);
  }

  const TzkBaseKeyEngine& engine_;
  TzkKeySortItems items_;
  size_t keyLength_;
  bool byRefNr_;
};

// Hands the sorted entries to the tree, leaving out those the index
// refuses, and finds the refused record that arrived first: within a group
// of entries that refuse each other, the one that arrived second.
class TzkSortedIndexBulkBuilder::TzkCheckedSource final : public TzkSortedEntrySource {
 public:
  TzkCheckedSource(TzkSortedIndexBulkBuilder& builder, const TzkOrder& order)
      : builder_(builder), order_(order), engine_(builder.keyEngine_) {}

  bool Next(const uint8_t*& key, int64_t& refNr) override {
    while (const uint8_t* entry = builder_.sorter_->Next()) {
      const int64_t ref = order_.RefNr(entry);
      const uint64_t arrival = order_.Arrival(entry);
      const uint8_t* item = builder_.sorter_->LastItem();
      if (hasGroup_ && Refuses(entry, item, ref)) {
        // Arrivals of the group: the smallest is kept, the second one is
        // where record-by-record inserts stop.
        // The keys kept are the entries' own: equal keys need not be
        // the same bytes (texts ignoring case).
        const size_t keyLength = static_cast<size_t>(engine_.GetKeyLength());
        if (arrival < first_) {
          second_ = first_;
          first_ = arrival;
          secondRefNr_ = firstRefNr_;
          firstRefNr_ = ref;
          secondKey_ = firstIsGroup_ ? groupKey_ : firstKey_;
          firstKey_.assign(entry, entry + keyLength);
          firstIsGroup_ = false;
        } else if (arrival < second_) {
          second_ = arrival;
          secondRefNr_ = ref;
          secondKey_.assign(entry, entry + keyLength);
        }
        continue;
      }
      CloseGroup();
      hasGroup_ = true;
      groupKey_.assign(entry, entry + engine_.GetKeyLength());
      groupItem_ = item;
      groupRefNr_ = ref;
      groupHasNull_ = builder_.tree_.DuplicatesOnlyWithNull() && engine_.KeyHasNull(entry);
      first_ = arrival;
      firstRefNr_ = ref;
      firstIsGroup_ = true;
      second_ = kNone;
      key = groupKey_.data();
      refNr = ref;
      return true;
    }
    CloseGroup();
    return false;
  }

 private:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

  // Whether the index refuses `entry` beside the group's kept entry (the
  // duplicate test of InsertKey).
  bool Refuses(const uint8_t* entry, const uint8_t* item, int64_t ref) const {
    const bool same = item && groupItem_ ? order_.SameKey(entry, item, groupKey_.data(), groupItem_)
                                         : engine_.CompareKeys(entry, groupKey_.data(), 0, 0) == 0;
    if (!same) return false;
    if (!builder_.tree_.SeparatorsCarryRefNr()) return true;
    if (builder_.tree_.DuplicatesOnlyWithNull() && !groupHasNull_) return true;
    return ref == groupRefNr_;
  }
  void CloseGroup() {
    if (!hasGroup_ || second_ == kNone) return;
    if (!builder_.violation_ || second_ < builder_.violationArrival_) {
      builder_.violation_ = true;
      builder_.violationArrival_ = second_;
      builder_.violationKey_ = secondKey_;
      builder_.violationRefNr_ = secondRefNr_;
    }
  }

  TzkSortedIndexBulkBuilder& builder_;
  const TzkOrder& order_;
  const TzkBaseKeyEngine& engine_;
  bool hasGroup_ = false;
  std::vector<uint8_t> groupKey_;
  const uint8_t* groupItem_ = nullptr;  // the sorter's item of the group's key; nullptr: none
  int64_t groupRefNr_ = 0;
  bool groupHasNull_ = false;
  uint64_t first_ = kNone;
  uint64_t second_ = kNone;
  // The keys of the first and second arrivals (the first's is the group's
  // key until a refused entry arrived earlier).
  bool firstIsGroup_ = true;
  std::vector<uint8_t> firstKey_;
  std::vector<uint8_t> secondKey_;
  int64_t firstRefNr_ = 0;
  int64_t secondRefNr_ = 0;
};

size_t TzkSortedIndexBulkBuilder::DefaultMemoryBudget(const TzkBaseIndexEngine& engine) {
  const TzkBufferManager* manager = engine.BlockAccess().File().BufferManager();
  const size_t maxRam = manager ? static_cast<size_t>(std::max(manager->MaxRAM(), 1)) : 16;
  return std::clamp(maxRam * kMiB / 4, kMiB, 256 * kMiB);
}

TzkSortedIndexBulkBuilder::TzkSortedIndexBulkBuilder(TzkBaseTransaction& transaction,
                                                     TzkStaticKeyBstarTreeIndexEngine& engine, size_t memoryBudget)
    : TzkBaseIndexBulkBuilder(transaction, engine),
      tree_(engine),
      transaction_(transaction),
      key_(keyEngine_.AllocKey()) {
  // An index with keys takes them one by one (a bottom-up load needs an
  // empty tree).
  collecting_ = engine.IsEmpty(&transaction);
  if (!collecting_) return;
  order_ = std::make_unique<TzkOrder>(keyEngine_, engine.SeparatorsCarryRefNr());
  const TzkBufferManager* manager = engine.BlockAccess().File().BufferManager();
  sorter_ = std::make_unique<TzkIndexEntrySorter>(*order_, order_->EntrySize(),
                                                  memoryBudget ? memoryBudget : DefaultMemoryBudget(engine),
                                                  manager ? manager->TempFolder() : std::string());
  entry_.assign(order_->EntrySize(), 0);
}

TzkSortedIndexBulkBuilder::~TzkSortedIndexBulkBuilder() {
  sorter_.reset();
  keyEngine_.FreeKey(key_);
}

TzkErrorCode TzkSortedIndexBulkBuilder::InsertNow(int64_t refNr, TzkBaseTransaction& transaction) {
  if (engine_.InsertKey(transaction, key_, nullptr, refNr)) return 0;
  const TzkErrorCode error = engine_.MakeKeyError(zkKeyOpInsert, key_, refNr);
  transaction.MarkCorrupted();
  return error;
}

TzkErrorCode TzkSortedIndexBulkBuilder::AddRecord(int64_t refNr, const void* record, TzkBaseTransaction& transaction) {
  const uint64_t arrival = arrivals_++;
  const TzkErrorCode code = keyEngine_.BuildKey(record, key_, false, refNr);
  if (code == 1) return 0;
  if (code != 0) return code;
  if (!collecting_) return InsertNow(refNr, transaction);
  Collect(key_, refNr, arrival);
  return 0;
}

TzkErrorCode TzkSortedIndexBulkBuilder::AddKey(int64_t refNr, const void* key, TzkBaseTransaction& transaction) {
  const uint64_t arrival = arrivals_++;
  if (!collecting_) return TzkBaseIndexBulkBuilder::AddKey(refNr, key, transaction);
  Collect(key, refNr, arrival);
  return 0;
}

TzkErrorCode TzkSortedIndexBulkBuilder::AddSortedKeys(TzkSortedEntrySource& source,
                                                      TzkBaseTransaction& transaction) {
  if (!collecting_) return TzkBaseIndexBulkBuilder::AddSortedKeys(source, transaction);
  const uint8_t* key = nullptr;
  int64_t refNr = 0;
  const size_t keyLength = static_cast<size_t>(keyEngine_.GetKeyLength());
  sorter_->AddSortedRun([&]() -> const uint8_t* {
    if (!source.Next(key, refNr)) return nullptr;
    std::memcpy(entry_.data(), key, keyLength);
    zkStoreLEInt64(entry_.data() + keyLength, refNr);
    zkStoreLE64(entry_.data() + keyLength + 8, arrivals_++);
    return entry_.data();
  });
  return 0;
}

void TzkSortedIndexBulkBuilder::Collect(const void* key, int64_t refNr, uint64_t arrival) {
  const size_t keyLength = static_cast<size_t>(keyEngine_.GetKeyLength());
  std::memcpy(entry_.data(), key, keyLength);
  zkStoreLEInt64(entry_.data() + keyLength, refNr);
  zkStoreLE64(entry_.data() + keyLength + 8, arrival);
  sorter_->Add(entry_.data());
}

TzkErrorCode TzkSortedIndexBulkBuilder::Finish() {
  if (!collecting_) return 0;
  collecting_ = false;
  // The sorter's memory and runs go as soon as the load ends.
  struct TzkDropSorter {
    TzkSortedIndexBulkBuilder& Builder;
    ~TzkDropSorter() {
      Builder.runsWritten_ = Builder.sorter_->RunsWritten();
      Builder.sorter_.reset();
    }
  };
  try {
    TzkDropSorter drop{*this};
    return Load();
  } catch (...) {
    // Nodes may be half made: only a rollback puts the index right.
    transaction_.MarkCorrupted();
    throw;
  }
}

TzkErrorCode TzkSortedIndexBulkBuilder::Load() {
  sorter_->Finish();
  if (!tree_.IsEmpty(&transaction_)) {
    // Keys came in meanwhile: the collected ones go in one by one.
    while (const uint8_t* entry = sorter_->Next()) {
      std::memcpy(key_, entry, static_cast<size_t>(keyEngine_.GetKeyLength()));
      if (const TzkErrorCode code = InsertNow(order_->RefNr(entry), transaction_)) return code;
    }
    return 0;
  }
  TzkCheckedSource source(*this, *order_);
  static_cast<void>(tree_.LoadSorted(transaction_, source));
  if (!violation_) return 0;
  transaction_.MarkCorrupted();
  return ParkKeyViolation();
}

bool TzkSortedIndexBulkBuilder::GetKeyViolationArrival(uint64_t& arrival) const {
  if (!violation_) return false;
  arrival = violationArrival_;
  return true;
}

TzkErrorCode TzkSortedIndexBulkBuilder::ParkKeyViolation() const {
  if (!violation_) return zkErrKeyViolation;
  return engine_.MakeKeyError(zkKeyOpInsert, violationKey_.data(), violationRefNr_);
}

// ---- The B*-tree's builder ----------------------------------------------------------------

std::unique_ptr<TzkBaseBulkBuilder> TzkStaticKeyBstarTreeIndexEngine::CreateBulkBuilder(
    TzkBaseTransaction& transaction) {
  return std::make_unique<TzkSortedIndexBulkBuilder>(transaction, *this);
}
