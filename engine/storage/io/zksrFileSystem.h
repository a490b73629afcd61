// The file-system layer: the one door through which the engine reaches the
// disk. Table files, journals, the temporary storage, restructure and the
// tool's backup open, read, write, sync, rename and delete only through
// `TzkFileSystem` and the `IzkFile` handles it gives out; nothing else in the
// engine calls open/pread/pwrite/rename.
//
// Two implementations exist: `TzkPosixFileSystem` (zksrFileSystemPosix), the
// real disk, and `TzkFaultFileSystem` (zksrFaultFileSystem), an in-memory
// file system for tests that knows what is durable, fails chosen operations
// and simulates crashes. `zkFileSystem()` is the process's current one.
//
// Names. The engine names files with 8-bit text in the process's default
// code page ("Customer.zk1", "Kundenkartei\xE9.zk1") and "/" separators.
// At the OS boundary names become UTF-8 (through the default code page);
// names read back from the OS (listings, expanded names) are converted the
// other way, characters the code page cannot hold becoming "?".
//
// Case. Names are found without regard to letter case on every operation:
// opening, creating, testing for existence, renaming, linking and deleting
// first look each path component up as stored on disk, so "customer.zk1"
// opens "Customer.zk1", a create of "customer.zk1" reuses (CreateAlways) or
// refuses (CreateNew) an existing "Customer.zk1", and the two never stand
// side by side. Letters compare by Unicode simple case folding. The lookup
// and the operation are two steps: two processes creating "A" and "a" at the
// same moment can still both succeed.
//
// Errors. Every failure raises `EzkFileSystemException` (copy, delete and
// rename failures `EzkFileManagementException`) built with
// EzkBaseException::CreateOSError: the engine code below, the OS error number
// (errno) in GetOSError() and an action text naming the operation and the
// file, e.g. `ReadFile ("/data/Customer.zk1")`. Failures without an OS error
// (a short exact read) carry a plain message instead.
//
//   9217  read failure: read, size, listing, a short exact read
//   9218  write failure: write, datasync, allocate, truncate, hole punching,
//         folder sync, every write after a failed datasync
//   9221  cannot access file: open, create, create-exclusive, temporary file,
//         folder creation
//   15363 close failure
//   15392 copy or link failure
//   15393 delete failure
//   15394 rename or replace failure
//
// Durability. Data written to a file is durable only after a successful
// DataSync of that file (or at once on a handle opened write-through). A
// change of a folder (a file or folder created in it, a rename into or out
// of it, a link, an unlink) is durable only after SyncFolder of that folder;
// a file that was created and synced but whose folder was not synced may be
// gone after a crash. ReplaceFile is the one operation that syncs folders by
// itself.
//
// Threads. A TzkFileSystem may be used by any number of threads at once. The
// operations of one IzkFile may also run concurrently (positional reads and
// writes do not share a file position), except Close and the destructor,
// which must not overlap any other call on the same handle. Handles must not
// outlive the file system that opened them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zkllTypes.h"

// Error codes raised by the layer.
inline constexpr TzkErrorCode zkFsErrRead = 9217;
inline constexpr TzkErrorCode zkFsErrWrite = 9218;
inline constexpr TzkErrorCode zkFsErrAccess = 9221;
inline constexpr TzkErrorCode zkFsErrClose = 15363;
inline constexpr TzkErrorCode zkFsErrCopy = 15392;
inline constexpr TzkErrorCode zkFsErrDelete = 15393;
inline constexpr TzkErrorCode zkFsErrRename = 15394;

ZK_DECLARE_ENGINE_EXCEPTION(EzkFileSystemException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFileManagementException, EzkFileSystemException);

// How a file is opened.
enum class TzkFileAccess : uint8_t { Read, Write, ReadWrite };

enum class TzkFileCreation : uint8_t {
  OpenExisting,  // the file must exist
  CreateAlways,  // an existing file (under any letter case) is emptied, else created
  CreateNew,     // the file must not exist under any letter case
};

struct TzkOpenOptions {
  TzkFileAccess Access = TzkFileAccess::Read;
  TzkFileCreation Creation = TzkFileCreation::OpenExisting;
  // Every write is durable when WriteAt returns (O_DSYNC).
  bool WriteThrough = false;
};

enum class TzkEntryType : uint8_t { File, Folder, Other };

// Identity of a file on its device; equal for two names (hard links) or two
// handles of one file. Keys the in-process registry of open files.
struct TzkFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TzkFileIdentity&) const = default;
};

struct TzkFileInfo {
  TzkEntryType Type = TzkEntryType::Other;
  int64_t Size = 0;
  TDateTime Modified = 0;  // local time
  int64_t ModifiedNs = 0;  // last modification, UTC nanoseconds since 1970
  bool ReadOnly = false;   // nobody may write it (no write permission bit)
  TzkFileIdentity Identity;
};

struct TzkFolderEntry {
  std::string Name;  // 8-bit, as stored (converted from UTF-8)
  TzkEntryType Type = TzkEntryType::Other;
};

enum class TzkLockMode : uint8_t { Shared, Exclusive };

// An open file. Closed by Close() or, silently, by the destructor.
// Operations on a closed handle are programming errors (EAssertionFailed).
class IzkFile {
 public:
  virtual ~IzkFile() = default;

  // Full path of the file as stored on disk (8-bit); for a temporary file
  // the folder and the name it would have had.
  virtual const std::string& Name() const = 0;
  virtual TzkFileAccess Access() const = 0;
  virtual bool IsOpen() const = 0;

  // Reads up to `count` bytes at `offset`; returns the bytes read, fewer only
  // at the end of the file (0 at or past it). Interrupted and partial
  // transfers are continued. Failure: 9217.
  virtual size_t ReadAt(void* buffer, size_t count, int64_t offset) = 0;
  // Reads exactly `count` bytes at `offset`. Failure, or fewer bytes in the
  // file: 9217 (the buffer's content is then undefined).
  void ReadExactAt(void* buffer, size_t count, int64_t offset);

  // Writes all `count` bytes at `offset`, growing the file when needed.
  // Failure: 9218 (ENOSPC when the disk is full); how much was written is
  // then unknown.
  virtual void WriteAt(const void* buffer, size_t count, int64_t offset) = 0;

  // Makes the file's data and size durable. A failure (9218) is sticky: the
  // handle is failed from then on, and every later WriteAt, Allocate,
  // Truncate, PunchHole and DataSync on it raises 9218 again, because the
  // system may have dropped the unsynced data while reporting the error
  // once. Only a new handle (after the caller has dealt with the loss) can
  // write again.
  virtual void DataSync() = 0;
  // Whether an earlier DataSync failed.
  virtual bool HasFailed() const = 0;

  // Reserves disk space for [offset, offset + length), growing the file
  // when the range ends past it (new bytes read as zeros). Afterwards writes
  // inside the range cannot fail for lack of space. Failure: 9218.
  virtual void Allocate(int64_t offset, int64_t length) = 0;
  // Gives the space of [offset, offset + length) back to the file system;
  // the range then reads as zeros and the size is unchanged. Returns false
  // (and changes nothing) when the file system cannot punch holes. Other
  // failures: 9218.
  virtual bool PunchHole(int64_t offset, int64_t length) = 0;
  // Sets the size; growth reads as zeros. Failure: 9218.
  virtual void Truncate(int64_t size) = 0;

  // Current size in bytes. Failure: 9217.
  virtual int64_t Size() = 0;
  // Last modification, local time. Failure: 9217.
  virtual TDateTime ModificationTime() = 0;
  // Failure: 9217.
  virtual TzkFileIdentity Identity() = 0;

  // Byte-range locks between handles, also between handles of one process
  // and between processes (open-file-description locks). A handle's own
  // locks never conflict with each other: locking a range it holds converts
  // that part. `length` must be positive; ranges may lie past the end of the
  // file. TryLock returns false at once when another handle holds a
  // conflicting lock. As with POSIX record locks, an exclusive lock needs a
  // handle with write access and a shared one a handle with read access
  // (else 9221 with EBADF). Failure: 9221.
  virtual bool TryLock(int64_t offset, int64_t length, TzkLockMode mode) = 0;
  virtual void Unlock(int64_t offset, int64_t length) = 0;

  // Closes the handle (locks are released; nothing is synced). Failure: 15363
  // (the handle is closed anyway). Closing a closed handle does nothing.
  virtual void Close() = 0;
};

class TzkFileSystem {
 public:
  TzkFileSystem() = default;
  TzkFileSystem(const TzkFileSystem&) = delete;
  TzkFileSystem& operator=(const TzkFileSystem&) = delete;
  virtual ~TzkFileSystem() = default;

  // ---- Files ----------------------------------------------------------------

  // Opens (or creates, per options.Creation) a file. The handle's Name() is
  // the path as stored on disk. A new file starts empty with the usual
  // permissions (0666 less the umask). Failure: 9221 (ENOENT, EEXIST for
  // CreateNew, EACCES for writing a read-only file, EISDIR, ...).
  std::unique_ptr<IzkFile> Open(std::string_view path, const TzkOpenOptions& options);
  // Creates a read-write file in `folder` that no other process can open and
  // that disappears when it is closed (O_TMPFILE; else created exclusively
  // as `nameHint` and unlinked at once). An empty folder means
  // zkSystemTempFolder(). Failure: 9221.
  std::unique_ptr<IzkFile> CreateTempFile(std::string_view folder, std::string_view nameHint);

  // ---- Names and folders ----------------------------------------------------

  // Information on a file or folder; nullopt when it does not exist or
  // cannot be examined. Never raises.
  std::optional<TzkFileInfo> GetInfo(std::string_view path);
  bool FileExists(std::string_view path);
  bool FolderExists(std::string_view path);
  // The path with every existing component replaced by its spelling on
  // disk; components that do not exist stay as given. Never raises.
  std::string ExpandName(std::string_view path);
  // The one name of an existing file or folder: absolute, symlinks, "."
  // and ".." resolved, each component in its stored spelling (as
  // ExpandName gives it), a folder ending in "/". Two spellings of one
  // directory give the same text; two directories whose names differ only
  // in letter case give two. nullopt when the path does not exist. Never
  // raises.
  std::optional<std::string> CanonicalPath(std::string_view path);
  // The entries of a folder ("." and ".." left out), sorted by name.
  // Failure: 9217.
  std::vector<TzkFolderEntry> ListFolder(std::string_view path);
  // Creates one folder; its parent must exist. Fails (9221, EEXIST) when an
  // entry of that name exists under any letter case.
  void CreateFolder(std::string_view path);
  // Removes a file's name. Failure: 15393.
  void DeleteFile(std::string_view path);
  // Renames a file or folder without replacing: fails (15394, EEXIST) when
  // another entry of the target name exists under any letter case. A change
  // of letter case only ("a.zk1" to "A.zk1") is allowed. Atomic: afterwards
  // exactly one of the names exists, also after a crash once both folders
  // are synced.
  void RenameFile(std::string_view from, std::string_view to);
  // Durable replace: renames `from` to `to`, atomically replacing an
  // existing `to` (found under any letter case, whose stored spelling is
  // kept), then syncs the folder of `to` and, when different, that of
  // `from`. The caller must have synced the data of `from` first. When it
  // returns, the new content is in place for good. Failure: 15394.
  void ReplaceFile(std::string_view from, std::string_view to);
  // Gives an existing file a second name. Fails (15392, EEXIST) when the new
  // name exists under any letter case.
  void LinkFile(std::string_view existing, std::string_view newPath);
  // Copies a file's content to `to` (created, or emptied when it exists and
  // `failIfExists` is false) and syncs the copy. A failed copy leaves no
  // new file behind. Failure: 15392 (EEXIST when `failIfExists` and the
  // target exists).
  void CopyFile(std::string_view from, std::string_view to, bool failIfExists);
  // Makes the folder's changes durable (see Durability). Failure: 9218.
  void SyncFolder(std::string_view path);

  // ---- Volumes --------------------------------------------------------------

  // The largest file the volume of `path` allows, in bytes; 0 when unknown.
  int64_t MaxFileSize(std::string_view path);
  // Bytes available to the process on the volume of `path`; -1 when unknown.
  int64_t FreeSpace(std::string_view path);

 protected:
  // Primitives of an implementation. Paths are UTF-8, spelled exactly as
  // they must be on disk (the layer has looked the letter case up). They
  // return 0 or an errno value and never raise, except that a file handle's
  // own operations raise as IzkFile states. `displayName` is the 8-bit name
  // the handle reports.
  virtual int DoOpen(const std::string& osPath, const std::string& displayName, const TzkOpenOptions& options,
                     std::unique_ptr<IzkFile>& file) = 0;
  virtual int DoCreateTemp(const std::string& osFolder, const std::string& osName, const std::string& displayName,
                           std::unique_ptr<IzkFile>& file) = 0;
  virtual int DoStat(const std::string& osPath, TzkFileInfo& info) = 0;
  // Entries without "." and "..", UTF-8 names, in any order.
  virtual int DoList(const std::string& osPath, std::vector<std::pair<std::string, TzkEntryType>>& entries) = 0;
  virtual int DoCreateFolder(const std::string& osPath) = 0;
  virtual int DoUnlink(const std::string& osPath) = 0;
  // `replace` false: fail with EEXIST when `to` exists.
  virtual int DoRename(const std::string& from, const std::string& to, bool replace) = 0;
  virtual int DoLink(const std::string& existing, const std::string& newPath) = 0;
  virtual int DoSyncFolder(const std::string& osPath) = 0;
  virtual int DoVolumeInfo(const std::string& osPath, int64_t& maxFileSize, int64_t& freeSpace) = 0;
  // The absolute path with symlinks, "." and ".." resolved. Here: a
  // relative path starts at "/", "." and ".." are resolved by name (a file
  // system without symlinks); ENOENT when the result does not exist.
  virtual int DoRealPath(const std::string& osPath, std::string& realPath);

  // The path with each existing component in its stored spelling (UTF-8).
  std::string Resolve(const std::string& osPath);

 private:
  std::string FindEntry(const std::string& osFolder, const std::string& name);
};

// The file system the engine uses: the POSIX one unless a test installed
// another. The engine reads it when it creates objects that keep files.
TzkFileSystem& zkFileSystem() noexcept;
// Installs `fs` (nullptr restores the POSIX file system); returns the one
// installed before. Install before creating engine objects and restore after
// freeing them.
TzkFileSystem* zkSetFileSystem(TzkFileSystem* fs) noexcept;

// Installs a file system for the life of a scope (tests).
class TzkFileSystemOverride {
 public:
  explicit TzkFileSystemOverride(TzkFileSystem& fs) noexcept : previous_(zkSetFileSystem(&fs)) {}
  ~TzkFileSystemOverride() { zkSetFileSystem(previous_); }
  TzkFileSystemOverride(const TzkFileSystemOverride&) = delete;
  TzkFileSystemOverride& operator=(const TzkFileSystemOverride&) = delete;

 private:
  TzkFileSystem* previous_;
};

// The folder for temporary files: $TMPDIR when set and not empty, else "/tmp"
// (8-bit, without a trailing "/").
std::string zkSystemTempFolder();

// Name conversion at the OS boundary (default code page <-> UTF-8).
std::string zkFileNameToOS(std::string_view name);
std::string zkFileNameFromOS(std::string_view osName);

// Whether two UTF-8 names are equal without regard to letter case (Unicode
// simple case folding; invalid bytes compare as themselves).
bool zkSameFileNameOS(std::string_view a, std::string_view b);

// Raises the layer's exception for an OS error: `code`, `errorNumber`, and
// the action text "<action> ("<name>")". Delete, rename and copy codes raise
// EzkFileManagementException.
[[noreturn]] void zkRaiseFileError(TzkErrorCode code, std::string_view action, std::string_view name,
                                   int errorNumber);
// The same with an action text given whole.
[[noreturn]] void zkRaiseFileErrorText(TzkErrorCode code, std::string_view actionText, int errorNumber);

// Local TDateTime of a POSIX time (seconds and nanoseconds since the epoch).
TDateTime zkUnixTimeToDateTime(int64_t seconds, int64_t nanoseconds);
