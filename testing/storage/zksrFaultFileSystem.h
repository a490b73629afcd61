// An in-memory file system for tests that knows what would survive a crash,
// fails chosen operations and simulates crashes. Every storage test can run
// on it in place of the disk (install it with TzkFileSystemOverride).
//
// What it models:
// - Files keep two images: the current one (what reads see) and the durable
//   one (what a crash leaves). Writes, truncation, allocation and hole
//   punching change the current image and mark the 512-byte sectors they
//   touch unsynced; DataSync copies the unsynced sectors and the size into
//   the durable image. A handle opened write-through makes each write
//   durable at once.
// - Folders keep two entry tables the same way: creating a file or folder,
//   rename, link and unlink change the current table and are logged as
//   unsynced changes of each folder they touch (a rename inside one folder
//   is one change); SyncFolder makes that folder's table durable. A file's
//   data and its name are separate: a synced file whose folder was not
//   synced is gone after a crash, with its data.
// - Crash(DropUnsynced) throws every unsynced change away. Crash(Tear)
//   keeps a random part of them, as a power cut might: each unsynced sector
//   of a file is either old or new (writes tear at 512 bytes), a size change
//   persists or not, and each folder keeps a random prefix of its logged
//   changes (changes persist in order, each one whole). Files and folders
//   that no name reaches afterwards vanish. Every handle opened before the
//   crash is dead: its operations fail with EIO; closing it does nothing.
// - A failed DataSync (injected) behaves as Linux does after an I/O error:
//   the unsynced data stays readable but is no longer scheduled for the
//   disk, so a later successful sync does not save it; the handle is failed
//   (see IzkFile::DataSync).
// - Fault injection counts the operations of chosen kinds; the Nth one
//   fails with a chosen errno (EIO, ENOSPC, ...) once (transient) or the Nth
//   and every later one until cleared (persistent). A failed operation
//   changes nothing (a failed sync as above).
// - Optional limits: a capacity (sum of file sizes; growth past it fails
//   with ENOSPC), a maximum file size (EFBIG), read-only files (EACCES for
//   write access), no hole punching.
//
// Paths: "/" is the root; relative paths start there. "/tmp" exists from
// the start. Identities: device 1, inode = node number. All operations are
// thread-safe (one mutex).
#pragma once

#include <cstdint>
#include <memory>

#include "zksrFileSystem.h"

class TzkFaultFileSystem : public TzkFileSystem {
 public:
  // Operation kinds (a bit set) for counting and fault injection.
  static constexpr uint32_t opOpen = 1;     // Open, CreateTempFile
  static constexpr uint32_t opRead = 2;     // ReadAt
  static constexpr uint32_t opWrite = 4;    // WriteAt
  static constexpr uint32_t opSync = 8;     // DataSync, SyncFolder (also inside ReplaceFile)
  static constexpr uint32_t opResize = 16;  // Allocate, Truncate, PunchHole
  static constexpr uint32_t opFolder = 32;  // create folder, unlink, rename, link
  static constexpr uint32_t opQuery = 64;   // stat, listing, Size, times, identity, locks, volume
  static constexpr uint32_t opClose = 128;  // Close (the handle is closed anyway)
  // Everything but the queries that name lookups make on every call.
  static constexpr uint32_t opDefault = opOpen | opRead | opWrite | opSync | opResize | opFolder | opClose;
  static constexpr uint32_t opAll = opDefault | opQuery;

  enum class TzkCrashMode { DropUnsynced, Tear };

  TzkFaultFileSystem();
  ~TzkFaultFileSystem() override;

  // ---- Fault injection --------------------------------------------------------

  // Counts operations of `kinds` from now on (the count restarts at 0) and
  // fails the `n`th of them (1-based) with `errorNumber`; with `persistent`
  // also every later one until ClearFaults. n = 0 only counts.
  void FailOperation(uint64_t n, int errorNumber, bool persistent = false, uint32_t kinds = opDefault);
  // Stops failing (counting goes on).
  void ClearFaults();
  // Operations of the counted kinds since the last FailOperation.
  uint64_t OperationCount() const;
  // Operations that were made to fail since the last FailOperation.
  uint64_t FaultsInjected() const;

  // ---- Crashes ------------------------------------------------------------------

  // Simulates a crash and restart (see above). `seed` drives Tear.
  void Crash(TzkCrashMode mode, uint32_t seed = 0);

  // ---- Limits and switches --------------------------------------------------------

  // Total bytes all files may hold; growth past it fails with ENOSPC.
  void SetCapacity(int64_t bytes);
  int64_t UsedBytes() const;
  // Largest file size; growth past it fails with EFBIG (MaxFileSize reports it).
  void SetMaxFileSize(int64_t bytes);
  // Marks a file read-only (no write permission) or writable again.
  void SetReadOnly(std::string_view path, bool readOnly);
  // Whether PunchHole works (true) or reports "not supported" (false).
  void SetPunchHoleSupported(bool supported);
  // Bytes zeroed by PunchHole so far.
  int64_t PunchedBytes() const;

  struct TzkState;

 protected:
  int DoOpen(const std::string& osPath, const std::string& displayName, const TzkOpenOptions& options,
             std::unique_ptr<IzkFile>& file) override;
  int DoCreateTemp(const std::string& osFolder, const std::string& osName, const std::string& displayName,
                   std::unique_ptr<IzkFile>& file) override;
  int DoStat(const std::string& osPath, TzkFileInfo& info) override;
  int DoList(const std::string& osPath, std::vector<std::pair<std::string, TzkEntryType>>& entries) override;
  int DoCreateFolder(const std::string& osPath) override;
  int DoUnlink(const std::string& osPath) override;
  int DoRename(const std::string& from, const std::string& to, bool replace) override;
  int DoLink(const std::string& existing, const std::string& newPath) override;
  int DoSyncFolder(const std::string& osPath) override;
  int DoVolumeInfo(const std::string& osPath, int64_t& maxFileSize, int64_t& freeSpace) override;

 private:
  // Shared with the handles, which may be closed after the file system
  // object (their operations then fail as after a crash).
  std::shared_ptr<TzkState> state_;
};
