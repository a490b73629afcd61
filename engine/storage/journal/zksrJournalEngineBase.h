// The journal seam of the outer commit and the folders' recovery marks.
//
// The buffer manager writes, per transaction manager (one per folder), a
// journal of every outer commit of journaled files before the committed
// images reach the table files (zksrCommit); the journal engine
// (zkseJournalEngine) fills this seam.
//
// What it guards. The recovery marks are process-wide, under one mutex of
// their own that is taken alone (never while another lock is taken under
// it); the journal objects are used by one committing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllMemoryManager.h"
#include "zkllTypes.h"

class TzkBaseFile;
class TzkBaseTransaction;

// One changed block as the journal sees it at an outer commit: plain images
// (the journal stores them as the table file does, encrypted with the
// file's engine except block 0).
struct TzkJournalBlock {
  TzkBaseFile* File = nullptr;
  uint32_t Number = 0;
  uint8_t SizeIndex = 0;
  // The committed image; nullptr for a block at or past the committed block
  // count (new in this transaction: it has no before image).
  const uint8_t* Before = nullptr;
  // The image the transaction commits (nullptr when the journal stores no
  // after images).
  const uint8_t* After = nullptr;
};

// The journal of one outer commit in one folder. The buffer manager calls
// Begin, WriteBlock for each changed block of the folder's files, End (the
// journal is then complete and durable), and exactly one of Finish, Keep or
// Discard. Begin..End and Finish raise on failure.
class TzkBaseJournalEngine : public TzkObject {
 public:
  explicit TzkBaseJournalEngine(std::string fileName) : fileName_(std::move(fileName)) {}
  TzkBaseJournalEngine(const TzkBaseJournalEngine&) = delete;
  TzkBaseJournalEngine& operator=(const TzkBaseJournalEngine&) = delete;
  ~TzkBaseJournalEngine() override = default;

  const std::string& FileName() const noexcept { return fileName_; }

  virtual void Begin() = 0;
  // Which images WriteBlock stores: the commit reads only those (a block
  // without a before image of its own, past the committed count, needs no
  // call when only before images are stored; `After` may then be nullptr).
  virtual bool NeedsBeforeImages() const noexcept { return true; }
  virtual bool NeedsAfterImages() const noexcept { return true; }
  virtual void WriteBlock(TzkBaseTransaction& transaction, const TzkJournalBlock& block) = 0;
  virtual void End() = 0;
  // Every table file of the journal was written and synced: remove the
  // journal durably (the commit point of a before-image journal).
  virtual void Finish() = 0;
  // A table write or sync failed: leave the journal for recovery.
  virtual void Keep() noexcept = 0;
  // No table file was touched: remove the journal.
  virtual void Discard() noexcept = 0;
  // A finished journal that can serve another outer commit of its folder
  // (the next Begin .. Finish), for the transaction `transactionNumber`:
  // true when it is ready; false when it cannot, and is then destroyed.
  virtual bool Restart(int64_t transactionNumber) {
    (void)transactionNumber;
    return false;
  }

 private:
  std::string fileName_;
};

// Folders whose journals must be applied before their files are written
// again (set when a commit keeps a journal after a failed table write; the
// journal recovery clears it). Keys are folder paths ending in "/".
void zkMarkFolderForRecovery(std::string_view folder);
// True while the folder is marked or a recovery of it is applying journals:
// no file of the folder opens for writing then, except a recovery's own
// (zkFileFlagRecovery).
bool zkFolderNeedsRecovery(std::string_view folder);
void zkClearFolderRecoveryMark(std::string_view folder);
// A recovery is applying journals of the folder from construction to
// destruction (counted, so a second recovery of the folder that finds
// nothing to apply cannot open the first one's window by clearing the
// mark).
class TzkFolderRecoveryScope {
 public:
  explicit TzkFolderRecoveryScope(std::string_view folder);
  ~TzkFolderRecoveryScope();
  TzkFolderRecoveryScope(const TzkFolderRecoveryScope&) = delete;
  TzkFolderRecoveryScope& operator=(const TzkFolderRecoveryScope&) = delete;

 private:
  std::string folder_;
};

