// Record engines: how a table (or nested table) stores its records.
//
// A record is the record buffer of the table's fields descriptor (fields,
// then the null bitmap), stored byte for byte by the static engine
// (zkseRecordEngineStatic, "wd2fQhonpmn" and "Static") or compressed in a
// heap by the variable engine (zkseRecordEngineVariable, "Variable"). The
// engine is named by the dictionary's record descriptor.
//
// A record is identified by its reference number (RefNr), 8 bytes whose
// meaning belongs to the engine (static: slot low, block high; variable:
// the heap item of the record's home). 0 means no record. A RefNr stays
// valid while its record exists.
//
// Walks. Callbacks receive (user data, argument, record, slot or segment,
// block) and return 1 to stop. The record handed to a callback or filter
// is valid only during that call. An in/out record argument is the address
// of a record variable: when it holds a buffer, each visited record is
// copied into it; when it holds nullptr, it is pointed at the record for
// the call; no address: nothing is stored. A filter reporting itself
// inactive counts as none. Long walks check the thread's deadline
// (zkCheckTimeout) every 1000 records and before each block.
//
// Transactions. Changes run inside the caller's transaction and are undone
// with it; reads may run without one (the committed view). The caller holds
// the table and record locks.
//
// Stepping from a deleted record: NextRefNr and PriorRefNr accept the RefNr
// of a record deleted in the calling transaction, also when its block has
// been given back to the file since, and continue from its old place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zksrBufferManager.h"
#include "zksrLevelHold.h"
#include "zksrSubEngineBase.h"

class TzkBaseRecordDescriptor;
class TzkBaseTableDescriptor;
class TzkBaseFilterEngine;
class TzkBaseRecordEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseRecordEngineException, EzkBaseSubEngineException);

using TzkRefNr = int64_t;

// The callback of record walks: 1 stops the walk.
using TzkRecordWalkCallback = uint8_t (*)(void* userData, void* argument, const void* record, uint32_t slot,
                                          uint32_t block);
// The visitor of ForEachRecord: may change the record in place; a code
// other than 0 stops the visit and is raised.
using TzkRecordVisitor = TzkErrorCode (*)(void* userData, void* record);

// The block accesses of a table, one per file in file-number order.
using TzkBlockAccessList = std::span<TzkBlockAccess* const>;

// The class operations of a record engine class.
struct TzkRecordEngineClassOps {
  // With a transaction for a new file (the header section is created),
  // without one for an existing file.
  std::unique_ptr<TzkBaseRecordEngine> (*Create)(const TzkBaseTableDescriptor& table,
                                                 const TzkBaseRecordDescriptor& descriptor,
                                                 TzkBaseTransaction* transaction, TzkBlockAccessList accesses) =
      nullptr;
  // Checks a table whose record descriptor names the class.
  void (*CheckDescriptor)(const TzkBaseTableDescriptor& table) = nullptr;
};

class TzkBaseRecordEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkRecordEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkRecordEngineClassOps>& RegistryVariable() noexcept;

  // Engine id = the descriptor's id; the block access of the descriptor's
  // file number (9999 when the table has no such file); the record length
  // of the table's fields.
  TzkBaseRecordEngine(const TzkBaseTableDescriptor& table, const TzkBaseRecordDescriptor& descriptor,
                      TzkBlockAccessList accesses);
  ~TzkBaseRecordEngine() override;

  // ---- Class functions ----
  static std::unique_ptr<TzkBaseRecordEngine> CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                  TzkBlockAccessList accesses,
                                                                  TzkBaseTransaction* transaction);
  // nullptr for a table without record descriptor; 15503 "Unknown Record
  // engine: ..." for an unknown name.
  static std::unique_ptr<TzkBaseRecordEngine> CreateForDescriptor(const TzkBaseTableDescriptor& table,
                                                                  const TzkBaseRecordDescriptor* descriptor,
                                                                  TzkBlockAccessList accesses,
                                                                  TzkBaseTransaction* transaction);
  // The family's dictionary check: the class of the record descriptor's
  // engine name checks the table (15503 for an unknown name).
  static void CheckDictionary(const TzkBaseTableDescriptor& table);
  // Accepts every table.
  static void CheckDescriptor(const TzkBaseTableDescriptor& table);

  // ---- Operations ----
  // Stores a copy of the record; `refNr` receives its RefNr.
  virtual void Insert(TzkBaseTransaction& transaction, TzkRefNr& refNr, const void* record) = 0;
  virtual void Delete(TzkBaseTransaction& transaction, TzkRefNr refNr) = 0;
  // The next (previous) record after (before) `start`; start 0: the first
  // (last). `refNr` 0 at the end. Copies the record into `record` when one
  // is given.
  virtual void NextRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start) = 0;
  virtual void PriorRefNr(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start) = 0;
  // NextRefNr that also tells whether the record found is the table's last
  // as the transaction sees it (`last` false: not known, or not the last).
  virtual void NextRefNrAtEnd(TzkBaseTransaction* transaction, TzkRefNr& refNr, void* record, TzkRefNr start,
                              bool& last) {
    last = false;
    NextRefNr(transaction, refNr, record, start);
  }
  // Whether a read gives back every byte of the record as it was written
  // (false: the stored form keeps the fields' values only, the rest of a
  // read record is the dictionary's initial bytes).
  virtual bool ReadsBackAsWritten() const noexcept { return true; }
  // Copies the record; without a buffer it only validates the RefNr.
  virtual void Read(TzkBaseTransaction* transaction, void* record, TzkRefNr refNr) = 0;
  // Copies the old record out (when a buffer is given), then stores the
  // new one.
  virtual void Update(TzkBaseTransaction& transaction, const void* newRecord, void* oldRecord, TzkRefNr refNr) = 0;
  virtual void GetRecordCount(TzkBaseTransaction* transaction, int32_t& count) = 0;
  // Walks every record from the first (last); `refNr` receives the record
  // at which the callback stopped, 0 when none did.
  virtual void ScanForward(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter,
                           void* argument, TzkRecordWalkCallback callback, void* userData, const void** record) = 0;
  virtual void ScanBackward(TzkBaseTransaction* transaction, TzkRefNr& refNr, const TzkBaseFilterEngine* filter,
                            void* argument, TzkRecordWalkCallback callback, void* userData, const void** record) = 0;
  // The 1-based position of the record among those that pass the filter:
  // 0, 8709 (the record does not pass or was not met) or 8706.
  [[nodiscard]] virtual TzkErrorCode GetRecNo(TzkBaseTransaction* transaction, const TzkBaseFilterEngine* filter,
                                              bool fromEnd, int32_t& count, TzkRefNr refNr) = 0;
  // The `number`-th record that passes: 0, or 8706.
  [[nodiscard]] virtual TzkErrorCode FindRecNo(TzkBaseTransaction* transaction, uint32_t number, bool fromEnd,
                                               const TzkBaseFilterEngine* filter, TzkRefNr& refNr) = 0;
  // The owner id of the engine's blocks (table recovery sends the blocks of
  // that owner to RecoverBlock).
  virtual int32_t GetBlockOwnerID() const = 0;
  // Hands every record of a raw block image (read outside any
  // transaction, possibly damaged) to the callback with slot and block 0.
  // Returns the last callback result; a block that is not one of the
  // engine's data blocks of that number gives 0.
  virtual uint8_t RecoverBlock(const uint8_t* image, uint32_t blockNumber, void* argument,
                               TzkRecordWalkCallback callback, void* userData, const void** record) = 0;
  // Calls the callback for the record when it passes the filter and
  // returns its result (0 otherwise); `record`, when given, points at the
  // record during the call and is nullptr afterwards.
  virtual uint8_t ReadFiltered(TzkBaseTransaction* transaction, const void** record, const TzkBaseFilterEngine* filter,
                               void* argument, TzkRecordWalkCallback callback, void* userData, TzkRefNr refNr) = 0;
  // Visits every record for change in place (12289 where not supported).
  virtual void ForEachRecord(TzkBaseTransaction& transaction, TzkRecordVisitor visitor, void* userData) = 0;
  // Hands each record's place, in record order, to `writer`, which writes
  // the new record there, when the table holds exactly `count` records:
  // one walk, each block taken for writing once (a kept result filled again
  // with as many rows). 1 done; 0 the count differs, nothing visited; -1
  // the engine cannot (here: always). A writer's error is raised; a
  // failure part way leaves both fills' records to the level's rollback.
  virtual int OverwriteInOrder(TzkBaseTransaction& transaction, int32_t count, TzkRecordVisitor writer,
                               void* userData);
  // Deletes every record; true when there was one. The records inserted
  // next are walked in the order of their inserts (as in a new table).
  // The caller holds the table alone: no other cursor stands on a record
  // or holds a record lock, and nothing else (index, BLOB) names a record.
  // Here: the records one by one from the last back to the first (the
  // freed places are then taken first to last); the static engine resets
  // its data blocks whole instead.
  virtual bool DeleteAll(TzkBaseTransaction& transaction);
  // After a rollback of a level of the transaction: drops what the engine
  // cached for it.
  virtual void AfterRollback(TzkBaseTransaction& transaction);
  // Records inserted from now on are walked in the order of their inserts
  // as long as none is deleted, and again once every one is (a table
  // emptied and filled again reads back like a new one). The static
  // engine does so anyway (slots are taken first to last; a table
  // emptied from its last record back takes them the same way again).
  virtual void KeepInsertionOrder() {}

  TzkBlockAccess& BlockAccess() const noexcept { return access_; }
  uint32_t GetRecordLength() const noexcept { return recordLength_; }
  const std::string& FileName() const noexcept { return access_.GetFileName(); }

 protected:
  // Whether a record passes (no filter or an inactive one: always).
  static bool Passes(const TzkBaseFilterEngine* filter, const void* record);
  static bool IsActive(const TzkBaseFilterEngine* filter);
  // 8962 with the standard text, `what`, the file and the block.
  [[noreturn]] void RaiseCorrupt(uint32_t block, std::string_view what) const;
  // `code` with `format` filled with the file name and the RefNr (as a
  // signed 64-bit number).
  [[noreturn]] void RaiseRef(TzkErrorCode code, const char* format, TzkRefNr refNr) const;

  // The file header for one operation (BlockAccess().OpenHeader), pinned
  // while the holder lives. Opening an access costs an allocation and the
  // object registry's locks (an engine object), a cost of the order of the
  // whole insert of a small record: the engine keeps one closed access as
  // its spare and reopens it. The spare pins nothing and belongs to no
  // transaction, so commits, rollbacks, nested levels and eviction see
  // exactly what a new access per operation left them; an operation that
  // finds the spare taken (another thread's, or a nested one's) opens a
  // new access, and of two given back one is kept.
  class TzkHeldHeader {
   public:
    TzkHeldHeader(const TzkBaseRecordEngine& engine, TzkBaseTransaction* transaction, bool forWrite)
        : engine_(engine), header_(engine.TakeHeader(transaction, forWrite)) {}
    ~TzkHeldHeader() { engine_.ReturnHeader(std::move(header_)); }
    TzkHeldHeader(const TzkHeldHeader&) = delete;
    TzkHeldHeader& operator=(const TzkHeldHeader&) = delete;

    TzkBaseFileHeaderAccess& operator*() const noexcept { return *header_; }
    TzkBaseFileHeaderAccess* operator->() const noexcept { return header_.get(); }

   private:
    const TzkBaseRecordEngine& engine_;
    std::unique_ptr<TzkBaseFileHeaderAccess> header_;
  };
  std::unique_ptr<TzkBaseFileHeaderAccess> TakeHeader(TzkBaseTransaction* transaction, bool forWrite) const;
  void ReturnHeader(std::unique_ptr<TzkBaseFileHeaderAccess> header) const noexcept;

  // The level hold (see TzkLevelHoldBase): the header access open for
  // writing (opened by the first change that needs it) and one data block
  // taken for writing (the one the inserts fill, or the one the last update
  // wrote), both the level's own copies, kept for the next change of the
  // same level, which then writes them without a trip through the buffer
  // manager's padlock; a pinned copy is never evicted and keeps its
  // address. A read by the holding transaction of the held block at the
  // held level reads the held image: it is the image a fetch would give
  // that transaction (its newest copy).
  class TzkHoldGuard;
  class TzkLevelHold final : public TzkLevelHoldBase {
   private:
    friend class TzkHoldGuard;
    friend class TzkBaseRecordEngine;
    void LetGo() noexcept override;
    void Register(TzkBaseTransaction& transaction) noexcept override;
    bool Rearm(TzkBaseTransaction& transaction) noexcept override;

    // The registered transaction, for a reader's look without the flag
    // (TzkHeldRead).
    std::atomic<const void*> owner_{nullptr};
    // Open for writing at that level while open_ (a registered hold may
    // hold a data block without it); kept closed between levels.
    std::unique_ptr<TzkBaseFileHeaderAccess> header_;
    bool open_ = false;
    TzkBlockRelease dataPin_;
    uint8_t* data_ = nullptr;
    uint32_t dataNumber_ = 0;
    // Carried to the current level (Rearm) and not taken for writing here
    // yet: the guard does so at their first use (a run of updates by key
    // touches other data blocks and never the header), and nothing reads
    // them before.
    bool headerStale_ = false;
    bool dataStale_ = false;
    // Taken for writing at the current level for the ranges of
    // HeaderForRanges only: any other use takes it whole first.
    bool headerPartial_ = false;
  };

  // The hold for one change (see TzkLevelHoldGuardBase); when it is not
  // taken the change uses a TzkHeldHeader and fetches of its own.
  class TzkHoldGuard : public TzkLevelHoldGuardBase {
   public:
    TzkHoldGuard(TzkBaseRecordEngine& engine, TzkBaseTransaction& transaction);

    // The header open for writing at the current level (opened, pinned and
    // the hold registered with the transaction on first use).
    TzkBaseFileHeaderAccess& Header();
    // Header() for a change that writes only the ranges `find` answers,
    // the same ones at every call of a level (an engine's own section):
    // carried from an earlier level, the header keeps only those bytes as
    // the level's before image.
    TzkBaseFileHeaderAccess& HeaderForRanges(TzkRangeFinder find, void* context);
    // The held data block's writable image when it is block `number`.
    uint8_t* Data(uint32_t number) {
      const TzkLevelHold& hold = Hold();
      if (!hold.data_ || hold.dataNumber_ != number) return nullptr;
      return hold.dataStale_ ? RearmData() : hold.data_;
    }
    // Data() for a change that writes only the ranges `find` answers (see
    // TzkBufferManager::ModifyCachedRanges): a block carried from an
    // earlier level keeps only those bytes as the level's before image and
    // stays to be taken again by the level's next change while that image
    // is partial.
    uint8_t* DataForRanges(uint32_t number, TzkRangeFinder find, void* context) {
      const TzkLevelHold& hold = Hold();
      if (!hold.data_ || hold.dataNumber_ != number) return nullptr;
      return hold.dataStale_ ? RearmDataRanges(find, context) : hold.data_;
    }
    // Keeps a data block taken for writing at the current level instead of
    // the one held (after Header() or Register()).
    void KeepData(TzkBlockRelease&& pin, uint8_t* image, uint32_t number) noexcept;

   private:
    TzkLevelHold& Hold() const noexcept { return static_cast<TzkLevelHold&>(*hold_); }
    // The carried data block taken for writing at the current level
    // (nullptr, the block let go, when it is no longer cached).
    uint8_t* RearmData();
    uint8_t* RearmDataRanges(TzkRangeFinder find, void* context);
    // Keeps the level's image of the held data block (whole or for some
    // ranges); none: the hold lets the block go.
    uint8_t* KeepDataImage(uint8_t* image, bool whole) noexcept;

    TzkBaseRecordEngine& engine_;
  };

  // A read of data block `number` by `transaction` answered from the hold:
  // Data() is the held image when the transaction holds that block at its
  // current level, else nullptr (the read then fetches as usual). Locks
  // the hold (try-lock) for the reader's life; never waits.
  class TzkHeldRead {
   public:
    TzkHeldRead(TzkBaseRecordEngine& engine, TzkBaseTransaction* transaction, uint32_t number) noexcept;
    ~TzkHeldRead() {
      if (hold_) hold_->Unlock();
    }
    TzkHeldRead(const TzkHeldRead&) = delete;
    TzkHeldRead& operator=(const TzkHeldRead&) = delete;

    const uint8_t* Data() const noexcept { return data_; }

   private:
    TzkLevelHold* hold_ = nullptr;
    const uint8_t* data_ = nullptr;
  };

  // Bounds a walk along block links: a walk that visits more blocks than
  // the file holds raises 8962 (a damaged link made a loop). The block
  // count is asked for only when a walk gets long.
  class TzkBlockWalkGuard {
   public:
    TzkBlockWalkGuard(const TzkBaseRecordEngine& engine, TzkBaseTransaction* transaction) noexcept
        : engine_(engine), transaction_(transaction) {}
    void Step(uint32_t block);

   private:
    const TzkBaseRecordEngine& engine_;
    TzkBaseTransaction* transaction_;
    uint32_t steps_ = 0;
    uint32_t limit_ = 64;
    bool exact_ = false;
  };

 private:
  TzkBlockAccess& access_;
  uint32_t recordLength_;
  // The closed header access kept between operations (owned; nullptr
  // while an operation holds it or before the first).
  mutable std::atomic<TzkBaseFileHeaderAccess*> spareHeader_{nullptr};
  TzkLevelHold hold_;
};

// Counts visited records and checks the thread's deadline in the walks'
// rhythm: when the count modulo 1000 equals 2, and before each further
// block.
class TzkWalkTimeout {
 public:
  void Record();
  void Block();

 private:
  uint64_t records_ = 0;
  bool firstBlock_ = true;
};
