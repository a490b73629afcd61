/*
 * Sorts records by their index key in a bounded buffer and hands them back in order, spilling
 * sorted runs to a store whenever the buffer fills. Add copies each record into buffer_ and its
 * sort item into items_; sorting then permutes only order_, whose entries index both. The first
 * read calls FinishInput, which picks the source: the sorted buffer itself or a merge set of runs.
 * GetNext, ForEachSorted and ForEachInGroup then share one cursor through Peek and Advance, so a
 * record consumed by one is gone for the others.
 */
#include "zkseSortEngineMerge.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "zkllDeadline.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gSortEngineMergeMutex;
// Guarded by the mutex above; only the first start installs the class and only the last shutdown
// removes it.
int gSortEngineMergeStarts = 0;

// Ranges up to this size are sorted by insertion.
constexpr int64_t kInsertionRange = 16;

}  // namespace

// Stored lengths under 16 count as 16, so a run holds at most 65536 records; a length of 100 gives
// 1048576 / 100 = 10485. The outer max keeps one slot even for a record longer than the whole
// buffer.
TzkMergeSortEngine::TzkMergeSortEngine(IzkSortRunStore& store, const TzkIndexDescriptor& index,
                                       const TzkBaseTableDescriptor& table)
    : TzkBaseSortEngine(store, index, table),
      capacity_(std::max<uint32_t>(kRunBufferSize / static_cast<uint32_t>(std::max(GetStoredRecordLength(), 16)), 1)) {
  buffer_.resize(static_cast<size_t>(capacity_) * static_cast<size_t>(GetStoredRecordLength()));
  order_.reserve(capacity_);
  itemOffsets_.reserve(capacity_);
  delivered_.resize(static_cast<size_t>(GetRecordLength()));
}

TzkMergeSortEngine::~TzkMergeSortEngine() = default;

std::unique_ptr<TzkBaseSortEngine> TzkMergeSortEngine::New(IzkSortRunStore& store, const TzkIndexDescriptor& index,
                                                           const TzkBaseTableDescriptor& table) {
  return std::make_unique<TzkMergeSortEngine>(store, index, table);
}

// ---- Adding ---------------------------------------------------------------------------------------

TzkErrorCode TzkMergeSortEngine::Add(const void* record) {
  zkAssert(state_ != TzkState::Reading, "a record was added to a sort engine that is being read");
  state_ = TzkState::Adding;
  if (count_ == capacity_) {
    // The spill must come before the copy, because slot count_ would lie past the end of buffer_.
    // If it fails, the new record has not been taken.
    if (const TzkErrorCode code = WriteRun()) return code;
  }
  std::memcpy(buffer_.data() + static_cast<size_t>(count_) * static_cast<size_t>(GetStoredRecordLength()), record,
              static_cast<size_t>(GetRecordLength()));
  itemOffsets_.push_back(static_cast<uint32_t>(items_.size()));
  try {
    Keys().Append(record, items_);
  } catch (...) {
    // Only the offset is undone. Bytes that Append may have left in items_ are skipped, since the
    // next offset starts after them, and count_ has not moved, so the next Add reuses the slot.
    itemOffsets_.pop_back();
    throw;
  }
  ++count_;
  ++total_;
  return 0;
}

int TzkMergeSortEngine::CompareAt(uint32_t a, uint32_t b) const {
  return Keys().Compare(items_.data() + itemOffsets_[a], items_.data() + itemOffsets_[b]);
}

// Sorts record indexes by their items. The sort is not stable, so records whose items compare
// equal may come out in any order.
void TzkMergeSortEngine::SortRange(uint32_t* order, int64_t count) {
  if (count < 2) return;
  struct TzkRange {
    int64_t Low;
    int64_t High;
    int Depth;
  };
  // The larger part is pushed and the smaller one sorted next, so the
  // stack never holds more than log2(count) ranges.
  TzkRange stack[64];
  int top = 0;
  // The last field is the number of partitions allowed along one path: 1000 records have bit width
  // 10, so 20.
  stack[top++] = {0, count - 1, 2 * static_cast<int>(std::bit_width(static_cast<uint64_t>(count)))};
  auto less = [this](uint32_t a, uint32_t b) { return CompareAt(a, b) < 0; };
  uint64_t steps = 0;
  while (top > 0) {
    const TzkRange range = stack[--top];
    int64_t low = range.Low, high = range.High;
    int depth = range.Depth;
    while (high - low + 1 > kInsertionRange) {
      if (depth-- == 0) {
        // Too many unbalanced partitions: heap sort keeps O(n log n).
        std::make_heap(order + low, order + high + 1, less);
        std::sort_heap(order + low, order + high + 1, less);
        // The range is finished, and an empty span makes the insertion loop below do nothing.
        low = high;
        break;
      }
      if (++steps % 100 == 0) zkCheckTimeout();
      const int64_t middle = low + (high - low) / 2;
      // These three swaps leave low <= middle <= high by key, so both scans below meet an element
      // that stops them inside the range.
      if (less(order[middle], order[low])) std::swap(order[middle], order[low]);
      if (less(order[high], order[low])) std::swap(order[high], order[low]);
      if (less(order[high], order[middle])) std::swap(order[high], order[middle]);
      // The pivot is a record index, not a position, so it stays valid while the swaps move its
      // entry around.
      const uint32_t pivot = order[middle];
      int64_t i = low - 1, j = high + 1;
      for (;;) {
        // Both scans also stop on keys equal to the pivot, which keeps the split balanced when
        // many keys are the same.
        do ++i;
        while (CompareAt(order[i], pivot) < 0);
        do --j;
        while (CompareAt(order[j], pivot) > 0);
        if (i >= j) break;
        std::swap(order[i], order[j]);
      }
      // The parts are low..j and j + 1..high, and neither is empty. Each keeps the remaining
      // depth, so the limit holds along every path.
      if (j - low < high - j) {
        stack[top++] = {j + 1, high, depth};
        high = j;
      } else {
        stack[top++] = {low, j, depth};
        low = j + 1;
      }
    }
    for (int64_t i = low + 1; i <= high; ++i) {
      const uint32_t value = order[i];
      int64_t k = i - 1;
      while (k >= low && less(value, order[k])) {
        order[k + 1] = order[k];
        --k;
      }
      order[k + 1] = value;
    }
  }
}

void TzkMergeSortEngine::SortBuffer() {
  order_.resize(count_);
  for (uint32_t i = 0; i < count_; ++i) order_[i] = i;
  SortRange(order_.data(), count_);
}

// Writes the buffer out as one sorted run and empties it. The records must go in sorted order,
// because merging looks only at the current record of each run.
TzkErrorCode TzkMergeSortEngine::WriteRun() {
  SortBuffer();
  std::unique_ptr<TzkSortRun> run;
  if (const TzkErrorCode code = store_.CreateRun(zkGetRemainingTimeout(), run)) return code;
  const auto stored = static_cast<size_t>(GetStoredRecordLength());
  for (uint32_t index : order_) {
    if (const TzkErrorCode code = run->Insert(buffer_.data() + index * stored)) return code;
  }
  runs_.push_back(std::move(run));
  // These are cleared together, since order_ and itemOffsets_ refer to buffer slots that are about
  // to be reused. An error return above leaves count_ and the buffered records in place.
  count_ = 0;
  items_.clear();
  itemOffsets_.clear();
  order_.clear();
  return 0;
}

// ---- Merging ---------------------------------------------------------------------------------------

bool TzkMergeSortEngine::Fill(TzkMergeInput& input) {
  const TzkErrorCode code = input.Run->Next(input.Record.data());
  if (code == zkErrEndOfTable) return false;
  if (code != 0) throw EzkMergeSortEngineException(code);
  // Append adds to the end, so the previous record's item has to go first.
  input.Item.clear();
  Keys().Append(input.Record.data(), input.Item);
  return true;
}

void TzkMergeSortEngine::OpenMergeSet(size_t count) {
  for (size_t i = 0; i < count && !runs_.empty(); ++i) {
    TzkMergeInput input;
    input.Run = std::move(runs_.front());
    runs_.pop_front();
    input.Record.resize(static_cast<size_t>(GetRecordLength()));
    if (const TzkErrorCode code = input.Run->SetToBegin()) throw EzkMergeSortEngineException(code);
    // A run without records is dropped here, so each member of the set has a current record.
    if (Fill(input)) mergeSet_.push_back(std::move(input));
  }
  current_ = -1;
}

void TzkMergeSortEngine::AdvanceInput(size_t index) {
  if (Fill(mergeSet_[index])) return;
  // An exhausted run leaves the set and is freed; the last run of the set
  // takes its place.
  if (index + 1 != mergeSet_.size()) mergeSet_[index] = std::move(mergeSet_.back());
  mergeSet_.pop_back();
}

int TzkMergeSortEngine::Smallest() const {
  int best = -1;
  for (size_t i = 0; i < mergeSet_.size(); ++i) {
    // The strict comparison keeps the lower position in the set when items are equal.
    if (best < 0 || Keys().Compare(mergeSet_[i].Item.data(), mergeSet_[static_cast<size_t>(best)].Item.data()) < 0)
      best = static_cast<int>(i);
  }
  return best;
}

void TzkMergeSortEngine::MergeInto(TzkSortRun& output) {
  uint64_t records = 0;
  for (int i = Smallest(); i >= 0; i = Smallest()) {
    if (const TzkErrorCode code = output.Insert(mergeSet_[static_cast<size_t>(i)].Record.data()))
      throw EzkMergeSortEngineException(code);
    AdvanceInput(static_cast<size_t>(i));
    if (++records % 1000 == 0) zkCheckTimeout();
  }
}

TzkErrorCode TzkMergeSortEngine::FinishInput() {
  state_ = TzkState::Reading;
  if (total_ == 0) return zkErrEndOfTable;
  if (runs_.empty()) {
    SortBuffer();
    fromRuns_ = false;
    readPosition_ = 0;
    return 0;
  }
  if (count_ > 0) {
    if (const TzkErrorCode code = WriteRun()) return code;
  }
  fromRuns_ = true;
  // Each pass takes five runs from the front and adds one at the back: 12 runs become 8, then 4,
  // and those 4 are left for the reader.
  while (runs_.size() > kFanIn) {
    OpenMergeSet(kFanIn);
    std::unique_ptr<TzkSortRun> output;
    if (const TzkErrorCode code = store_.CreateRun(zkGetRemainingTimeout(), output))
      throw EzkMergeSortEngineException(code);
    TzkSortRun& target = *output;
    // The inputs have already left the list, so the output cannot be merged into itself. The
    // reference stays good because only the owning pointer moves.
    runs_.push_back(std::move(output));
    MergeInto(target);
  }
  OpenMergeSet(kFanIn);
  return 0;
}

// ---- Reading ---------------------------------------------------------------------------------------

const uint8_t* TzkMergeSortEngine::Peek(const uint8_t*& item) {
  if (!fromRuns_) {
    if (readPosition_ >= order_.size()) return nullptr;
    const uint32_t index = order_[readPosition_];
    item = items_.data() + itemOffsets_[index];
    return buffer_.data() + static_cast<size_t>(index) * static_cast<size_t>(GetStoredRecordLength());
  }
  // The choice is cached until Advance, so repeated peeks do not compare the whole set again.
  if (current_ < 0) current_ = Smallest();
  if (current_ < 0) return nullptr;
  const TzkMergeInput& input = mergeSet_[static_cast<size_t>(current_)];
  item = input.Item.data();
  return input.Record.data();
}

void TzkMergeSortEngine::Advance() {
  if (!fromRuns_) {
    ++readPosition_;
    return;
  }
  if (current_ < 0) return;
  const auto index = static_cast<size_t>(current_);
  // The cache is reset before the input moves on, because the next smallest record may be in
  // another run and this position may be refilled or vanish.
  current_ = -1;
  AdvanceInput(index);
}

const void* TzkMergeSortEngine::Deliver(const void** record, const uint8_t* source) {
  const uint8_t* item = nullptr;
  const uint8_t* peeked = Peek(item);
  zkAssert(peeked == source, "the delivered record is not the next one");
  // Record and item are copied before Advance, which may overwrite or free the memory that source
  // and item point into.
  std::memcpy(delivered_.data(), source, delivered_.size());
  lastItem_.assign(item, item + Keys().ItemSize(item));
  Advance();
  if (record && *record) {
    std::memcpy(const_cast<void*>(*record), delivered_.data(), delivered_.size());
    return *record;
  }
  if (record) *record = delivered_.data();
  return delivered_.data();
}

TzkErrorCode TzkMergeSortEngine::GetNext(void* record) {
  if (const TzkErrorCode code = EnsureReading()) return code;
  const uint8_t* item = nullptr;
  const uint8_t* next = Peek(item);
  if (!next) return zkErrEndOfTable;
  // A null record skips the copy but still consumes the record.
  if (record) std::memcpy(record, next, static_cast<size_t>(GetRecordLength()));
  Advance();
  return 0;
}

// Returns 1 when the walk reaches the end after at least one record, and 0 when there was none or
// the callback stopped it by returning 1. The record is consumed before the callback sees it, so a
// later call resumes with the one after.
uint8_t TzkMergeSortEngine::ForEachSorted(const void** record, bool* newKey, void* argument,
                                          TzkRecordWalkCallback callback, void* userData) {
  if (const TzkErrorCode code = EnsureReading()) {
    if (code == zkErrEndOfTable) return 0;
    throw EzkMergeSortEngineException(code);
  }
  bool any = false;
  for (;;) {
    const uint8_t* item = nullptr;
    const uint8_t* next = Peek(item);
    if (!next) break;
    // This must run before Deliver, which replaces lastItem_ with the current item. The first
    // record of each call counts as a new key.
    if (newKey) *newKey = !any || Keys().Compare(lastItem_.data(), item) != 0;
    const void* handed = Deliver(record, next);
    any = true;
    if (callback(userData, argument, handed, 0, 0) == 1) return 0;
  }
  return any ? 1 : 0;
}

uint8_t TzkMergeSortEngine::ForEachInGroup(const void** record, void* argument, TzkRecordWalkCallback callback,
                                           void* userData) {
  if (const TzkErrorCode code = EnsureReading()) {
    if (code == zkErrEndOfTable) return 0;
    throw EzkMergeSortEngineException(code);
  }
  const uint8_t* item = nullptr;
  const uint8_t* next = Peek(item);
  if (!next) return 0;
  for (;;) {
    const void* handed = Deliver(record, next);
    if (callback(userData, argument, handed, 0, 0) == 1) return 0;
    next = Peek(item);
    // The next record is only peeked at, so the first one of the following group stays for the
    // next call. The last group also ends with 1; the call after it returns 0.
    if (!next || Keys().Compare(lastItem_.data(), item) != 0) return 1;
  }
}

void zkseSortEngineMergeInit() {
  std::lock_guard<std::mutex> g(gSortEngineMergeMutex);
  if (gSortEngineMergeStarts++ > 0) return;
  zkInstallSortEngineClass(&TzkMergeSortEngine::New);
}

void zkseSortEngineMergeShutdown() noexcept {
  std::lock_guard<std::mutex> g(gSortEngineMergeMutex);
  // A shutdown without a matching start is ignored, so the count never goes below zero.
  if (gSortEngineMergeStarts == 0 || --gSortEngineMergeStarts > 0) return;
  zkRemoveSortEngineClass(&TzkMergeSortEngine::New);
}
