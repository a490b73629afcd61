// Journal engines and journal recovery.
//
// An outer commit in a disk folder writes the images of the blocks it
// changed into a journal file in that folder before any table file is
// touched, so that a commit cut short by a crash or a failed write can be
// undone (before images) or redone (after images) when the folder is next
// opened. The layout of a journal file is in docs/formats/journal.md.
//
// Classes (one registry, looked up by class name; the server's setting
// "JournalEngineClass" names one of them):
//
//   class                        kind  images per changed block  applied at recovery
//   Tzk1xJournalEngine           0     before, then after        as the recovering class decides
//   Tzk1xCommitJournalEngine     1     after                     forward (redo)
//   Tzk1xRollbackJournalEngine   2     before                    backward (undo)
//
// The rollback engine is the process default. A kind-0 journal is applied
// backward by a rollback engine's recovery and forward by the others.
//
// Life of a journal (TzkBaseJournalEngine, called by the buffer manager;
// the folder's transaction manager keeps a finished engine for its next
// commit):
//   Begin    first commit: creates "<transaction number>.n$2" exclusively (a
//            name that exists already fails the commit), takes an exclusive
//            lock on it and checks that the name still refers to the locked
//            file (a recovery may have taken an empty journal away in
//            between). Later commits reuse the open, locked file.
//   WriteBlock appends the records of one changed block (buffered, from
//            offset 32); a table path longer than 255 bytes fails the commit.
//   End      writes the records and the header (complete flag 1, CRC-32C
//            over records and header) and makes them durable with one sync;
//            a new file's name is made durable by a folder sync. From here
//            the journal survives a crash, and only now are the table files
//            written.
//   Finish   (tables written and synced) rewrites the header as incomplete
//            and syncs it: for a before-image journal that is the commit
//            point, and for every kind it is durable before the next commit
//            of the folder's files can start, so an old journal is never
//            applied over newer data. The file stays open for Restart.
//   Restart  readies a finished engine for the folder's next commit.
//   Keep     (a table write failed) closes the journal and leaves it for
//            recovery.
//   Discard  (no table was touched, or a kept engine is destroyed)
//            invalidates a complete journal and removes the file; a file
//            this engine did not create is never touched. Destroying an
//            engine that was not kept for recovery discards.
// The lock is held from Begin to the end, so a recovery run by another
// engine (of this or another process) never takes a live journal.
//
// Recovery (zkRecoverJournals, the classes' Recover) of one folder:
//   1. Every "*.n$2" file is opened and exclusively locked; a journal that
//      another engine holds is left alone. A file shorter than the 12-byte
//      header, with the complete flag 0, with a header of 12 zero bytes
//      (written but never synced: a crash tears at sector bounds, keeping
//      the new size and the old, empty sector), or checksummed with a
//      checksum that does not match (torn before its one sync completed)
//      is an incomplete journal (its commit never reached the tables, or
//      finished) and is deleted. Journals of the earlier protocol (flag -1,
//      records to the end of the file) are taken as before.
//   2. Every complete journal is read through and every field checked
//      (signature, flag, kind, record signature, block number, size index,
//      image kind, name length, image within the file) and each table file
//      it names must exist in the folder. A damaged journal fails the
//      recovery with an error naming the journal file before anything is
//      applied (9992 for the header, 8962 for a record, 9217 for a short
//      record), so an administrator can move it away; nothing is deleted.
//   3. Journals applied backward go first, newest transaction first; then
//      the ones applied forward, oldest first (journals whose name is not a
//      decimal number count as newer than the numbered ones, by name). Each record is written to the
//      file of the record's name inside the folder being recovered (the
//      path's folder part is ignored, so nothing outside the folder is ever
//      written, also when the folder was moved); each table is synced
//      before its journal is deleted, and the deletion is synced before the
//      next journal is applied.
//   4. Any failure stops the recovery and raises: journals not yet applied
//      stay, the folder stays marked for recovery (zkMarkFolderForRecovery)
//      and the next opening tries again. A silent abort passes through.
// From step 1 to the end no table of the folder opens for writing in this
// process (TzkFolderRecoveryScope) except the recovery's own, which open
// with zkFileFlagRecovery; so another engine whose recovery of the same
// folder found the journals taken cannot use the tables before they are
// recovered.
//
// Threads: a journal engine serves one commit on one thread. Recoveries and
// commits of several engines on one folder meet only through the journal
// files' locks, the folder's recovery scope and the table files' share
// modes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllClassRegistry.h"
#include "zksrBufferManager.h"
#include "zksrFileSystem.h"

ZK_DECLARE_ENGINE_EXCEPTION(Ezk1xJournalEngineException, EzkBaseException);

// ---- Layout (docs/formats/journal.md) ------------------------------------------

inline constexpr std::string_view zkJournalHeaderSignature = "ZKJH";
inline constexpr std::string_view zkJournalRecordSignature = "ZKJR";
inline constexpr size_t zkJournalHeaderSize = 12;
// The header of a checksummed journal (complete flag 1): the 12 bytes above,
// then the checksum, the transaction number and the record bytes; its
// records start right after it.
inline constexpr size_t zkJournalChecksummedHeaderSize = 32;
inline constexpr size_t zkJournalRecordSize = 268;
// Longest table file path a record holds (a length byte and the bytes).
inline constexpr size_t zkJournalMaxPathLength = 255;
// The complete flag of the header.
inline constexpr int32_t zkJournalIncomplete = 0;
inline constexpr int32_t zkJournalComplete = -1;          // records run to the end of the file
inline constexpr int32_t zkJournalCompleteChecksummed = 1;  // records and header carry a checksum
// The image kind byte of a record.
inline constexpr uint8_t zkJournalBeforeImage = 255;
inline constexpr uint8_t zkJournalAfterImage = 0;
// Journal kinds.
inline constexpr int32_t zkJournalKindBoth = 0;
inline constexpr int32_t zkJournalKindCommit = 1;
inline constexpr int32_t zkJournalKindRollback = 2;

// The byte range a live journal's writer (and a recovery working on it)
// holds exclusively; it lies past any journal's data.
inline constexpr int64_t zkJournalLockOffset = INT64_C(0x7FFFFFFF00000100);

// The journal of a transaction in a folder: the folder, "/" when it has
// none at its end, the number in decimal, ".n$2".
std::string zkJournalFileName(std::string_view folder, int64_t transactionNumber);

// ---- Classes and registry ------------------------------------------------------

// Class operations of a journal engine class: a new engine for a journal
// file, and the recovery of a folder as that class performs it (the alias
// name is the one the database was opened under; it is not used).
struct TzkJournalEngineClassOps {
  std::unique_ptr<TzkBaseJournalEngine> (*Create)(std::string fileName) = nullptr;
  void (*Recover)(std::string_view aliasName, std::string_view folder) = nullptr;
};
using TzkJournalEngineClass = TzkFamilyClassInfo<TzkJournalEngineClassOps>;

// The record of the abstract base: no Create; its Recover raises the
// assertion exception.
const TzkJournalEngineClass& zkBaseJournalEngineClass() noexcept;

// Registry by class name (ignoring ASCII case). A name registered already
// raises EStringListError. Thread-safe.
void zkRegisterJournalEngineClass(const TzkJournalEngineClass& cls);
void zkUnregisterJournalEngineClass(const TzkJournalEngineClass& cls) noexcept;
const TzkJournalEngineClass* zkFindJournalEngineClass(std::string_view name) noexcept;
std::vector<std::string> zkJournalEngineClassNames();

// The journal class of the process; nullptr: commits are not journaled.
const TzkJournalEngineClass* zkGetJournalEngineClass() noexcept;
void zkSetJournalEngineClass(const TzkJournalEngineClass* cls) noexcept;
// A journal of the process's class for `fileName`; nullptr without a class.
std::unique_ptr<TzkBaseJournalEngine> zkCreateJournalEngine(std::string fileName);
// Runs the process class's recovery on `folder`; does nothing without a
// class.
void zkRecoverFolderJournals(std::string_view aliasName, std::string_view folder);

// ---- Engines -------------------------------------------------------------------

class Tzk1xJournalEngine : public TzkBaseJournalEngine, public IzkClassIdentity {
  ZK_CLASS_INFO(TzkJournalEngineClass)

  explicit Tzk1xJournalEngine(std::string fileName);
  // Discards the journal unless it was finished or kept.
  ~Tzk1xJournalEngine() override;

  void Begin() override;
  bool NeedsBeforeImages() const noexcept override { return Kind() != zkJournalKindCommit; }
  bool NeedsAfterImages() const noexcept override { return Kind() != zkJournalKindRollback; }
  void WriteBlock(TzkBaseTransaction& transaction, const TzkJournalBlock& block) override;
  void End() override;
  void Finish() override;
  void Keep() noexcept override;
  void Discard() noexcept override;
  bool Restart(int64_t transactionNumber) override;

  // The images this engine writes (stored in the header).
  virtual int32_t Kind() const noexcept { return zkJournalKindBoth; }

  // The class operation: recovery by an engine of kind 0.
  static void Recover(std::string_view aliasName, std::string_view folder);

 protected:
  // Writes the header at offset 0 (complete: with the checksum of the
  // records written) and syncs the journal.
  void WriteHeader(bool complete);
  // Appends one record and its image (encrypted as the table stores it).
  void WriteRecord(const TzkJournalBlock& block, bool before);

 private:
  // Idle: no file yet. Writing, Complete: a commit between Begin and End,
  // and between End and Finish. Kept: the file stays open and locked with
  // an invalid header, ready for the next commit. Done: closed.
  enum class TzkState : uint8_t { Idle, Writing, Complete, Kept, Done };

  void CreateLocked();
  // Allocates the file's first MB in one piece (best effort).
  void ReserveRoom() noexcept;
  void FlushPending();
  void EncodeHeaderInto(uint8_t* out, bool complete) const noexcept;
  void CloseQuietly() noexcept;

  std::unique_ptr<IzkFile> file_;
  std::string folder_;
  TzkState state_ = TzkState::Idle;
  int64_t number_ = 0;             // transaction number of the commit
  int64_t end_ = 0;                // end of the records written so far
  int64_t fileSize_ = 0;           // largest size the file reached
  uint32_t checksum_ = 0;          // running checksum of the records
  bool folderSyncDue_ = false;     // the file's name is not durable yet
  std::vector<uint8_t> pending_;   // bytes not yet written (from end_)
  int32_t kind_ = zkJournalKindBoth;  // as written in the header (Begin)
};

class Tzk1xCommitJournalEngine : public Tzk1xJournalEngine {
  ZK_CLASS_INFO(TzkJournalEngineClass)

  using Tzk1xJournalEngine::Tzk1xJournalEngine;
  int32_t Kind() const noexcept override { return zkJournalKindCommit; }
  static void Recover(std::string_view aliasName, std::string_view folder);
};

class Tzk1xRollbackJournalEngine : public Tzk1xJournalEngine {
  ZK_CLASS_INFO(TzkJournalEngineClass)

  using Tzk1xJournalEngine::Tzk1xJournalEngine;
  int32_t Kind() const noexcept override { return zkJournalKindRollback; }
  static void Recover(std::string_view aliasName, std::string_view folder);
};

// ---- Reading journals ------------------------------------------------------------

struct TzkJournalHeader {
  bool Complete = false;
  int32_t Kind = 0;
  bool Checksummed = false;     // flag 1: records end at RecordsEnd
  int64_t TransactionNumber = 0;  // checksummed journals only
};

// The checksum of checksummed journals: CRC-32C (Castagnoli polynomial,
// reflected, initial value and final xor 0xFFFFFFFF) over `count` bytes,
// continuing from `crc` (0 to start).
// Uses the processor's CRC-32C instruction where there is one.
uint32_t zkJournalChecksum(uint32_t crc, const uint8_t* data, size_t count) noexcept;
// The same checksum without the instruction (the fallback; tests compare
// the two).
uint32_t zkJournalChecksumPortable(uint32_t crc, const uint8_t* data, size_t count) noexcept;

struct TzkJournalRecord {
  uint32_t BlockNumber = 0;
  uint8_t SizeIndex = 0;
  bool Before = false;
  std::string Path;         // as stored
  std::string FileName;     // the path's last component
  int64_t ImageOffset = 0;  // where the image lies in the journal
  uint32_t ImageSize() const noexcept { return zkBlockSizeOf(SizeIndex); }
};

// Reads a journal file and checks every field before handing it out. The
// errors name the journal (`displayName`):
//   9992 damaged header, 8962 damaged record (with its offset),
//   9217 a record or image cut short.
class TzkJournalReader {
 public:
  TzkJournalReader(IzkFile& file, std::string displayName);

  int64_t FileSize() const noexcept { return size_; }
  // The header; the file must hold at least 12 bytes. Twelve zero bytes
  // read as an incomplete header (one that never reached the disk). A
  // checksummed header whose checksum, record length or size does not
  // match what the file holds reads as incomplete: its single sync did not
  // complete, so its commit never touched a table.
  TzkJournalHeader ReadHeader();
  // The next record, false at the end of the file. Records of one table
  // file must all have its block size.
  bool Next(TzkJournalRecord& record);
  // Reads a record's image into `buffer` (ImageSize bytes).
  void ReadImage(const TzkJournalRecord& record, uint8_t* buffer);

 private:
  [[noreturn]] void RecordCorrupt(int64_t offset, std::string_view what) const;

  IzkFile& file_;
  std::string name_;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t end_ = 0;  // where the records end
  std::vector<std::pair<std::string, uint8_t>> sizeIndexes_;  // per table file name
};

// ---- Recovery ----------------------------------------------------------------------

// Applies and deletes the journals of `folder` as an engine of
// `recoveringKind` does (see above). 10018 when the folder does not exist.
void zkRecoverJournals(std::string_view folder, int32_t recoveringKind);

// True when the folder holds a journal that no live engine holds and that a
// recovery would have to apply or report: complete, or with a damaged
// header. Never raises (an unreadable journal counts as one to recover).
bool zkFolderHasCompleteJournal(std::string_view folder) noexcept;
