// The sorted bulk builder of the B*-tree index engine and the entry sorter
// it uses.
//
// `TzkSortedIndexBulkBuilder` collects the key of every record handed to
// it with the record's RefNr and its arrival number (the count of AddRecord
// calls before it), sorts the entries in the tree's order (key by the key
// engine's full compare, then RefNr where separators carry one, then
// arrival; keys with collated text are compared through sort items made
// once per entry, see zksdKeySortItems.h) and, at Finish, fills the empty
// index bottom-up
// (`TzkStaticKeyBstarTreeIndexEngine::LoadSorted`). The tree is the one
// that inserts of the same keys make in content and format: every entry,
// every rule of the node format, separators as inserts write them; only
// the fill differs (full nodes instead of split halves).
//
// Uniqueness is judged as `InsertKey` judges it (an equal key in a unique
// index or for a key without NULL in a "duplicates only with NULL" index;
// an equal key with an equal RefNr otherwise). Inserting record by record
// stops at the first record whose key is refused: the refused record is,
// over all groups of conflicting entries, the one that arrived second in
// its group and earliest overall; the builder reports that record's key
// and RefNr with 9729 (`MakeKeyError`, "Insert") and marks the transaction
// corrupted, as the record-by-record builder does. Refused entries are left
// out of the tree, which stays sound until the caller rolls back. The hub
// of several builders reports the earliest such record over all its
// builders (the lower index first on a tie), as the indices engine's
// record-by-record inserts would.
//
// Memory: entries are kept in memory up to a budget (by default a quarter
// of the buffer manager's MaxRAM, at least 1 MiB, at most 256 MiB); beyond
// it, sorted runs are spilled to a temporary storage of the registered
// class in the buffer manager's temporary folder (64 KiB images), merged
// at most `zkBulkMergeFanIn` at a time. Without a registered class
// everything stays in memory.
//
// An index that is not empty when the builder is made, or once it has
// finished, takes keys record by record as they come (InsertKey), like the
// default builder; an index that became non-empty while keys were
// collected gets them in sorted order by InsertKey, and the first refused
// one is reported.
//
// Crash safety is the transaction's: every node is written through the
// buffer manager inside the caller's transaction; the spilled runs are
// scratch data in a nameless temporary file.
//
// Threads: a builder and its sorter are used by one thread, the one that
// holds the table for writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zksrIndexEngineBase.h"
#include "zksrTemporaryStorageBase.h"

// The most runs merged in one pass.
inline constexpr size_t zkBulkMergeFanIn = 16;
// The image size of a spilled run's blocks (size index 4: 64 KiB).
inline constexpr uint8_t zkBulkRunSizeIndex = 4;

// The order of fixed-size entries. An order whose compare is costly (keys
// of collated text) may make an item of each entry once: entries held in
// memory are then sorted by LessWithItems over their items.
class TzkIndexEntryOrder {
 public:
  virtual ~TzkIndexEntryOrder() = default;
  virtual bool Less(const uint8_t* a, const uint8_t* b) const = 0;
  virtual bool UsesItems() const noexcept { return false; }
  // Appends the item of `entry` to `out`.
  virtual void AppendItem(const uint8_t* entry, std::vector<uint8_t>& out) const {
    static_cast<void>(entry);
    static_cast<void>(out);
  }
  // Less of two entries, given their items.
  virtual bool LessWithItems(const uint8_t* a, const uint8_t* itemA, const uint8_t* b, const uint8_t* itemB) const {
    static_cast<void>(itemA);
    static_cast<void>(itemB);
    return Less(a, b);
  }
};

// Orders fixed-size entries: in memory up to the budget, else as sorted
// runs spilled to a temporary storage and merged. Add every entry, then
// Finish, then Next until it answers nullptr.
class TzkIndexEntrySorter {
 public:
  TzkIndexEntrySorter(const TzkIndexEntryOrder& order, size_t entrySize, size_t memoryBudget, std::string tempFolder);
  ~TzkIndexEntrySorter();
  TzkIndexEntrySorter(const TzkIndexEntrySorter&) = delete;
  TzkIndexEntrySorter& operator=(const TzkIndexEntrySorter&) = delete;

  // Copies the entry (the entry size's bytes).
  void Add(const void* entry);
  // Entries already in order, from `next` until it answers nullptr: kept
  // as one run as they come (no sort; written to the temporary storage,
  // or held like Add's entries when there is none to spill to).
  void AddSortedRun(const std::function<const uint8_t*()>& next);
  // Sorts what is held and merges runs down to one final pass.
  void Finish();
  // The next entry in order (valid until the next call); nullptr after
  // the last.
  const uint8_t* Next();
  // The item of the entry Next handed out last when the order uses items
  // and every entry was sorted in memory (valid as long as the sorter);
  // nullptr otherwise.
  const uint8_t* LastItem() const noexcept;

  uint64_t Count() const noexcept { return count_; }
  // Runs written to the temporary storage so far (merge passes included).
  int32_t RunsWritten() const noexcept { return runsWritten_; }
  // The entries the memory reserved for held entries has room for now.
  size_t ReservedEntries() const noexcept { return reserved_; }

 private:
  struct TzkRun {
    std::vector<uint32_t> Slots;
    uint64_t Count = 0;
  };
  class TzkRunReader;
  struct TzkMerge;

  class TzkHeld;
  template <size_t Width>
  class TzkSlotHeld;
  class TzkIndexedHeld;

  void SortHeld();
  void SpillHeld();
  TzkBaseTempStorage& Storage();
  // Stores the entries `next` hands out, in order, as a new run in run
  // blocks of the temporary storage; on a failure the blocks stored so far
  // are given back.
  TzkRun WriteRun(const std::function<const uint8_t*()>& next);
  // Merges `sources` into a new run kept at the end of the run list.
  void MergeIntoRun(std::vector<TzkRun> sources);

  const TzkIndexEntryOrder& order_;
  size_t size_;
  size_t capacity_;  // entries held in memory at most
  // Entries the held memory has room for now, and the room taken once a
  // run block's worth is held (see the constructor).
  size_t reserved_ = 0;
  size_t fullReserve_ = 0;
  std::string tempFolder_;
  std::unique_ptr<TzkHeld> held_;  // the entries in memory
  std::vector<TzkRun> runs_;
  std::unique_ptr<TzkBaseTempStorage> storage_;
  bool spillable_ = true;
  uint64_t count_ = 0;
  int32_t runsWritten_ = 0;
  bool finished_ = false;
  size_t nextHeld_ = 0;
  std::unique_ptr<TzkMerge> merge_;
  // The items of the held entries of the last in-memory sort (entry k of
  // the sorted order: item at itemAt_[sorted_[k]]).
  std::vector<uint8_t> items_;
  std::vector<uint32_t> itemAt_;
  std::vector<uint32_t> sorted_;
};

class TzkSortedIndexBulkBuilder : public TzkBaseIndexBulkBuilder {
 public:
  // `memoryBudget` 0: the default (see above).
  TzkSortedIndexBulkBuilder(TzkBaseTransaction& transaction, TzkStaticKeyBstarTreeIndexEngine& engine,
                            size_t memoryBudget = 0);
  ~TzkSortedIndexBulkBuilder() override;

  // The key built with the index's filter (a record the index excludes is
  // skipped), collected; other BuildKey codes are returned.
  [[nodiscard]] TzkErrorCode AddRecord(int64_t refNr, const void* record, TzkBaseTransaction& transaction) override;
  // A key built by the caller, collected as AddRecord collects a record's.
  [[nodiscard]] TzkErrorCode AddKey(int64_t refNr, const void* key, TzkBaseTransaction& transaction) override;
  // Keys built by the caller already in the tree's order (key, then
  // RefNr), each one arrival as AddKey's: kept as one sorted run without
  // a sort (an index that takes keys one by one takes them so).
  [[nodiscard]] TzkErrorCode AddSortedKeys(TzkSortedEntrySource& source, TzkBaseTransaction& transaction) override;
  // Sorts and loads; 9729 for a refused key (see above). A second call
  // answers 0.
  [[nodiscard]] TzkErrorCode Finish() override;
  bool GetKeyViolationArrival(uint64_t& arrival) const override;
  [[nodiscard]] TzkErrorCode ParkKeyViolation() const override;

  // The default budget for an engine's file.
  static size_t DefaultMemoryBudget(const TzkBaseIndexEngine& engine);
  // Runs spilled by the sorter (tests).
  int32_t RunsWritten() const noexcept { return sorter_ ? sorter_->RunsWritten() : runsWritten_; }

 private:
  class TzkOrder;
  class TzkCheckedSource;

  void Collect(const void* key, int64_t refNr, uint64_t arrival);
  [[nodiscard]] TzkErrorCode InsertNow(int64_t refNr, TzkBaseTransaction& transaction);
  [[nodiscard]] TzkErrorCode Load();

  TzkStaticKeyBstarTreeIndexEngine& tree_;
  TzkBaseTransaction& transaction_;
  void* key_ = nullptr;
  bool collecting_ = false;
  uint64_t arrivals_ = 0;
  int32_t runsWritten_ = 0;
  std::vector<uint8_t> entry_;
  std::unique_ptr<TzkOrder> order_;
  std::unique_ptr<TzkIndexEntrySorter> sorter_;
  // The refused record reported by Finish.
  bool violation_ = false;
  uint64_t violationArrival_ = 0;
  std::vector<uint8_t> violationKey_;
  int64_t violationRefNr_ = 0;
};
