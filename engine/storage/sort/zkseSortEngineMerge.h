// The merge sort engine: records are collected in a 1 MiB run buffer
// (C = 1048576 div R records, R = the record length rounded up to 16);
// a full buffer is sorted and written as a run table. On the first read
// the buffer is sorted; without runs the records are read from it in
// order, otherwise it becomes one more run and the runs are merged five at
// a time (each merge writing a new run at the end of the list) until at
// most five remain, which the reader then merges record by record.
//
// Sorting a run moves only the record indexes (an order array), with an
// iterative quicksort (median of three, the larger part pushed on a stack
// of at most 32 ranges, small ranges by insertion) that falls back to heap
// sort when its depth passes 2 log2 n, so a run sorts in O(n log n) for any
// input. The thread's deadline is checked every 100 partition steps and
// every 1000 records of a merge (zkCheckTimeout). Each run's current record
// and its sort item are kept buffered during a merge; the smallest key wins
// and, on equal keys, the earlier run of the merge set.
//
// States: new -> adding (Add) -> reading (first GetNext, ForEachSorted or
// ForEachInGroup; irreversible).
//
// Failures: a run that cannot be created or written while adding returns
// its code (from Add or the first read); a merge that cannot write or read
// a run raises EzkMergeSortEngineException with the code.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "zksrSortEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkMergeSortEngineException, EzkBaseSortEngineException);

class TzkMergeSortEngine final : public TzkBaseSortEngine {
 public:
  static constexpr uint32_t kRunBufferSize = 1048576;
  static constexpr size_t kFanIn = 5;

  TzkMergeSortEngine(IzkSortRunStore& store, const TzkIndexDescriptor& index, const TzkBaseTableDescriptor& table);
  ~TzkMergeSortEngine() override;
  static std::unique_ptr<TzkBaseSortEngine> New(IzkSortRunStore& store, const TzkIndexDescriptor& index,
                                                const TzkBaseTableDescriptor& table);

  [[nodiscard]] TzkErrorCode GetNext(void* record) override;
  [[nodiscard]] TzkErrorCode Add(const void* record) override;
  uint8_t ForEachSorted(const void** record, bool* newKey, void* argument, TzkRecordWalkCallback callback,
                        void* userData) override;
  uint8_t ForEachInGroup(const void** record, void* argument, TzkRecordWalkCallback callback,
                         void* userData) override;

  // ---- Diagnostics ----
  // Records per in-memory run.
  uint32_t Capacity() const noexcept { return capacity_; }
  // Run tables waiting in the list plus those being merged for the reader.
  size_t RunCount() const noexcept { return runs_.size() + mergeSet_.size(); }
  uint64_t TotalAdded() const noexcept { return total_; }

 private:
  enum class TzkState : uint8_t { New, Adding, Reading };
  // A run being merged, with its current record and sort item.
  struct TzkMergeInput {
    std::unique_ptr<TzkSortRun> Run;
    std::vector<uint8_t> Record;
    std::vector<uint8_t> Item;
  };

  void SortBuffer();
  void SortRange(uint32_t* order, int64_t count);
  int CompareAt(uint32_t a, uint32_t b) const;
  [[nodiscard]] TzkErrorCode WriteRun();
  [[nodiscard]] TzkErrorCode FinishInput();
  [[nodiscard]] TzkErrorCode EnsureReading() { return state_ == TzkState::Reading ? 0 : FinishInput(); }
  // Takes up to `count` runs from the front of the list into the merge set.
  void OpenMergeSet(size_t count);
  // Reads the input's next record; false (and the input gone from the set)
  // at its end.
  bool Fill(TzkMergeInput& input);
  void AdvanceInput(size_t index);
  // The merge-set index with the smallest key; -1 when the set is empty.
  int Smallest() const;
  void MergeInto(TzkSortRun& output);
  // The next record in order without consuming it (nullptr at the end) and
  // its sort item.
  const uint8_t* Peek(const uint8_t*& item);
  void Advance();
  // Copies the next record into the delivery buffer, consumes it and
  // answers what the caller is handed through `record`.
  const void* Deliver(const void** record, const uint8_t* source);

  std::vector<uint8_t> buffer_;
  uint32_t capacity_;
  uint32_t count_ = 0;
  uint64_t total_ = 0;
  std::vector<uint32_t> order_;
  std::vector<uint8_t> items_;
  std::vector<uint32_t> itemOffsets_;
  std::deque<std::unique_ptr<TzkSortRun>> runs_;
  std::vector<TzkMergeInput> mergeSet_;
  int current_ = -1;
  bool fromRuns_ = false;
  TzkState state_ = TzkState::New;
  uint32_t readPosition_ = 0;
  std::vector<uint8_t> delivered_;
  std::vector<uint8_t> lastItem_;
};
