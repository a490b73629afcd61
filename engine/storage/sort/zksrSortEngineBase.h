// Sort engines: order a stream of record buffers by the key of one index,
// in memory while they fit and as an external merge sort over run tables
// when they do not (zkseSortEngineMerge).
//
// Run tables. A run is a table of sorted records; the server engine keeps
// them in temporary tables of the sorting cursor's database (through an
// IzkSortRunStore it provides, made with the table's dictionary without
// indexes and the thread's remaining time-out). TzkMemorySortRunStore keeps
// runs in memory, for callers without a database.
//
// Keys. Each record's sort item is made once, when the record enters the
// engine (added, or read back from a run): the key of the index as its key
// engine builds it, followed, for collated text key fields, by the text's
// collation sort key, so that comparing two records never builds keys or
// converts text again. Records are compared like the key engine's
// CompareKeysFull (all key fields, no record reference): NULL order,
// direction and collation included. Records with equal keys have no
// defined order.
//
// The process keeps one sort engine class as the default; the merge unit
// installs its class at start-up when none is installed yet and removes it
// at shut-down when it is still the installed one.
//
// Ownership and threads: the engine owns its buffers, key engine and runs;
// the index descriptor (and so the table's dictionary) must outlive it. One
// thread uses an engine at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zksrRecordEngineBase.h"

class TzkBaseKeyEngine;
class TzkCompKeyEngine;
class TzkCompositeKeyFieldEngine;
class TzkIndexDescriptor;
class TzkBaseTableDescriptor;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseSortEngineException, EzkBaseException);

// One run table: records are inserted in order and read back in that order.
class TzkSortRun {
 public:
  virtual ~TzkSortRun() = default;
  // Appends a record (the record length's bytes).
  [[nodiscard]] virtual TzkErrorCode Insert(const void* record) = 0;
  // Positions before the first record.
  [[nodiscard]] virtual TzkErrorCode SetToBegin() = 0;
  // The next record into `record`; 8706 past the end.
  [[nodiscard]] virtual TzkErrorCode Next(void* record) = 0;
};

// Makes run tables; `timeout` is the thread's remaining time-out (ms, 0:
// none).
class IzkSortRunStore {
 public:
  virtual ~IzkSortRunStore() = default;
  [[nodiscard]] virtual TzkErrorCode CreateRun(uint32_t timeout, std::unique_ptr<TzkSortRun>& run) = 0;
};

// Runs kept in memory, in chunks of about 1 MiB that freed runs hand back
// for later runs. The store must outlive its runs.
class TzkMemorySortRunStore final : public IzkSortRunStore {
 public:
  explicit TzkMemorySortRunStore(int32_t recordLength);
  ~TzkMemorySortRunStore() override;
  [[nodiscard]] TzkErrorCode CreateRun(uint32_t timeout, std::unique_ptr<TzkSortRun>& run) override;
  // Runs made so far.
  int32_t RunsCreated() const noexcept { return runsCreated_; }

  struct TzkChunkPool {
    size_t ChunkSize = 0;
    std::vector<std::unique_ptr<uint8_t[]>> Spare;
  };

 private:
  int32_t recordLength_;
  int32_t runsCreated_ = 0;
  TzkChunkPool pool_;
};

// The sort item of a record and the order of items (see Keys above).
class TzkSortKeyMaker {
 public:
  // The engine must outlive the maker.
  explicit TzkSortKeyMaker(const TzkBaseKeyEngine& engine);
  ~TzkSortKeyMaker();
  TzkSortKeyMaker(const TzkSortKeyMaker&) = delete;
  TzkSortKeyMaker& operator=(const TzkSortKeyMaker&) = delete;

  // Appends the item of `record` to `out`.
  void Append(const void* record, std::vector<uint8_t>& out) const;
  // The byte size of an item.
  size_t ItemSize(const uint8_t* item) const;
  // -1, 0 or 1, as CompareKeysFull of the two records' keys.
  int Compare(const uint8_t* a, const uint8_t* b) const;
  // Whether collated text fields are compared by sort keys.
  bool UsesTextSortKeys() const noexcept { return !texts_.empty(); }

 private:
  enum class TzkTextKind : uint8_t { Short, Null, Wide };
  struct TzkTextField {
    int32_t Index = 0;  // key field number
    int32_t Offset = 0;  // slot offset in the key
    TzkTextKind Kind = TzkTextKind::Short;
    const TzkCompositeKeyFieldEngine* Engine = nullptr;
  };
  struct TzkPlanField {
    const TzkCompositeKeyFieldEngine* Engine = nullptr;
    int32_t Offset = 0;
    int8_t NullSign = 1;
    bool Ascend = true;
    bool Text = false;
  };
  std::u16string SlotText(const TzkTextField& field, const uint8_t* key) const;

  const TzkBaseKeyEngine& engine_;
  int32_t keyLength_;
  bool nullFlags_ = false;
  std::vector<TzkTextField> texts_;
  std::vector<TzkPlanField> plan_;
};

class TzkBaseSortEngine : public TzkObject {
 public:
  // The record length L of the table's fields and the key engine of the
  // index's key descriptor.
  TzkBaseSortEngine(IzkSortRunStore& store, const TzkIndexDescriptor& index, const TzkBaseTableDescriptor& table);
  ~TzkBaseSortEngine() override;
  TzkBaseSortEngine(const TzkBaseSortEngine&) = delete;
  TzkBaseSortEngine& operator=(const TzkBaseSortEngine&) = delete;

  // The next record in key order (L bytes copied when a buffer is given);
  // 8706 at the end (and when nothing was added).
  [[nodiscard]] virtual TzkErrorCode GetNext(void* record) = 0;
  // Adds a copy of the record (L bytes); a failure to write a run returns
  // its code. Adding after the first read is a programming error.
  [[nodiscard]] virtual TzkErrorCode Add(const void* record) = 0;
  // Hands every remaining record to `callback` (record walk form, slot and
  // block 0). `record`: when it holds a buffer each record is copied into
  // it, otherwise it is pointed at the engine's copy (valid until the next
  // call). `newKey` (when given) is set for the first record and whenever
  // the key differs from the previous record's. 0 when the callback
  // stopped the walk or there was no record, else 1.
  virtual uint8_t ForEachSorted(const void** record, bool* newKey, void* argument, TzkRecordWalkCallback callback,
                                void* userData) = 0;
  // Hands out the next record and every following one with an equal key (a
  // record with another key is not consumed). 0 when the callback stopped
  // or no record was left, else 1.
  virtual uint8_t ForEachInGroup(const void** record, void* argument, TzkRecordWalkCallback callback,
                                 void* userData) = 0;

  int32_t GetRecordLength() const noexcept { return recordLength_; }
  // L rounded up to a multiple of 16.
  int32_t GetStoredRecordLength() const noexcept { return storedLength_; }
  const TzkBaseKeyEngine& KeyEngine() const noexcept { return *keyEngine_; }
  const TzkSortKeyMaker& Keys() const noexcept { return *keys_; }

 protected:
  IzkSortRunStore& store_;

 private:
  int32_t recordLength_;
  int32_t storedLength_;
  std::unique_ptr<TzkBaseKeyEngine> keyEngine_;
  std::unique_ptr<TzkSortKeyMaker> keys_;
};

// ---- The default sort engine class ----------------------------------------------

using TzkSortEngineFactory = std::unique_ptr<TzkBaseSortEngine> (*)(IzkSortRunStore& store,
                                                                    const TzkIndexDescriptor& index,
                                                                    const TzkBaseTableDescriptor& table);
// Installs `factory` when no class is installed; true when it did.
bool zkInstallSortEngineClass(TzkSortEngineFactory factory) noexcept;
// Removes `factory` when it is the installed class.
void zkRemoveSortEngineClass(TzkSortEngineFactory factory) noexcept;
TzkSortEngineFactory zkGetSortEngineClass() noexcept;
// An engine of the installed class; 12289 when none is installed.
std::unique_ptr<TzkBaseSortEngine> zkCreateSortEngine(IzkSortRunStore& store, const TzkIndexDescriptor& index,
                                                      const TzkBaseTableDescriptor& table);
