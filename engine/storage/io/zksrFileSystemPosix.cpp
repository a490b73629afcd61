/*
 * Carries out the file layer's operations with Linux system calls. The folder and name functions
 * hand errno back as their result, while an open file raises exceptions that carry it, so errno
 * must be taken before another call can change it. DoOpen and DoCreateTemp turn a descriptor into
 * a file handle, which then owns it until Close or the destructor. Transfers pass explicit
 * offsets, so threads on one handle share no position, only the descriptor and the record of a
 * failed sync. Interrupted open, transfer, sync, space and lock calls are repeated; an interrupted
 * close is not.
 */
#include "zksrFileSystemPosix.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace {

TzkEntryType EntryTypeOf(mode_t mode) noexcept {
  if (S_ISREG(mode)) return TzkEntryType::File;
  if (S_ISDIR(mode)) return TzkEntryType::Folder;
  return TzkEntryType::Other;
}

void FillInfo(const struct stat& st, TzkFileInfo& info) {
  info.Type = EntryTypeOf(st.st_mode);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Modified = zkUnixTimeToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // Seconds are widened to 64 bits before the multiplication: 1 s and 500000000 ns give
  // 1500000000.
  info.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  // Looks at the permission bits alone, not at the caller's rights or the mount: mode 0444 is
  // read-only, 0644 is not.
  info.ReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  info.Identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Owns the descriptor; fd_ is -1 once closed, and that value is the whole open/closed state.
class TzkPosixFile final : public IzkFile {
 public:
  TzkPosixFile(int fd, std::string name, TzkFileAccess access) : fd_(fd), name_(std::move(name)), access_(access) {}
  ~TzkPosixFile() override {
    // A destructor must not raise, so an error from close is dropped here; a caller that needs to
    // know it calls Close first.
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& Name() const override { return name_; }
  TzkFileAccess Access() const override { return access_; }
  bool IsOpen() const override { return fd_ >= 0; }
  bool HasFailed() const override { return failed_.load(std::memory_order_acquire); }

  size_t ReadAt(void* buffer, size_t count, int64_t offset) override {
    CheckOpen();
    zkAssert(offset >= 0, "negative file offset");
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // A short transfer advances both buffer and offset. With 8192 bytes wanted at offset 100 and
    // 4096 delivered, the next pass asks for 4096 bytes at offset 4196. Only a zero return, the
    // end of the file, ends the loop early.
    while (done < count) {
      const ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        zkRaiseFileError(zkFsErrRead, "ReadFile", name_, errno);
      }
      if (n == 0) break;  // end of file
      done += static_cast<size_t>(n);
    }
    return done;
  }

  void WriteAt(const void* buffer, size_t count, int64_t offset) override {
    // Runs even when count is 0, so an empty write on a handle with a failed sync still raises.
    CheckWritable("WriteFile");
    zkAssert(offset >= 0, "negative file offset");
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pwrite(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        zkRaiseFileError(zkFsErrWrite, "WriteFile", name_, errno);
      }
      // A write that makes no progress means there is no room left.
      if (n == 0) zkRaiseFileError(zkFsErrWrite, "WriteFile", name_, ENOSPC);
      done += static_cast<size_t>(n);
    }
  }

  void DataSync() override {
    CheckWritable("SyncFile");
    int rc;
    do {
      rc = ::fdatasync(fd_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // The kernel may have marked the unsynced pages clean: the data is
      // possibly lost, and a later sync would not say so.
      failedError_ = errno;
      failed_.store(true, std::memory_order_release);
      zkRaiseFileError(zkFsErrWrite, "SyncFile", name_, failedError_);
    }
  }

  void Allocate(int64_t offset, int64_t length) override {
    CheckWritable("AllocateFile");
    zkAssert(offset >= 0 && length >= 0, "negative file range");
    // posix_fallocate rejects a zero length with EINVAL, so an empty range is answered here as
    // done.
    if (length == 0) return;
    int rc;
    do {
      // This call returns its error number and does not set errno, which is why rc itself is
      // compared and reported, unlike in the neighbouring methods.
      rc = ::posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc == EINTR);
    if (rc != 0) zkRaiseFileError(zkFsErrWrite, "AllocateFile", name_, rc);
  }

  bool PunchHole(int64_t offset, int64_t length) override {
    CheckWritable("PunchHole");
    zkAssert(offset >= 0 && length >= 0, "negative file range");
    if (length == 0) return true;
    int rc;
    do {
      // Linux accepts the punch flag only together with the keep-size flag, so even a range
      // reaching past the end leaves the size alone.
      rc = ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return false;
    zkRaiseFileError(zkFsErrWrite, "PunchHole", name_, errno);
  }

  void Truncate(int64_t size) override {
    CheckWritable("TruncateFile");
    zkAssert(size >= 0, "negative file size");
    int rc;
    do {
      rc = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) zkRaiseFileError(zkFsErrWrite, "TruncateFile", name_, errno);
  }

  int64_t Size() override {
    CheckOpen();
    // The size alone. A query that includes the file's times makes the
    // kernel give the next write a fine-grained modification time (so that
    // the change is visible to whoever looked), which dirties the inode and
    // costs one more device write at the next sync; the commit path asks
    // for the size of a file it is about to write and sync.
    struct statx sx;
    // The empty path with AT_EMPTY_PATH makes statx examine the descriptor itself. The result
    // counts only if the returned mask confirms the size was filled in; otherwise fstat supplies
    // it and raises on failure.
    if (::statx(fd_, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE))
      return static_cast<int64_t>(sx.stx_size);
    return Stat().st_size;
  }

  TDateTime ModificationTime() override {
    const struct stat st = Stat();
    return zkUnixTimeToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }

  TzkFileIdentity Identity() override {
    const struct stat st = Stat();
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  bool TryLock(int64_t offset, int64_t length, TzkLockMode mode) override {
    return SetLock(offset, length, mode == TzkLockMode::Shared ? F_RDLCK : F_WRLCK);
  }

  // The result can be ignored: for an unlock SetLock either returns true or raises, since its
  // "held by another" answer is limited to lock requests.
  void Unlock(int64_t offset, int64_t length) override { SetLock(offset, length, F_UNLCK); }

  void Close() override {
    if (fd_ < 0) return;
    const int fd = fd_;
    // Cleared before the system call, so the handle counts as closed even when the line below
    // raises, and a second Close returns at once.
    fd_ = -1;
    // On Linux the descriptor is gone after close() even when it reports an
    // error, so it is never closed twice.
    if (::close(fd) != 0 && errno != EINTR) zkRaiseFileError(zkFsErrClose, "CloseFile", name_, errno);
  }

 private:
  void CheckOpen() const { zkAssert(fd_ >= 0, "operation on a closed file"); }

  // Tests only that the file is open and no sync has failed. The access mode is not checked here;
  // writing through a read handle is refused by the system call.
  void CheckWritable(const char* action) const {
    CheckOpen();
    if (failed_.load(std::memory_order_acquire))
      zkRaiseFileError(zkFsErrWrite, std::string(action) + " after a failed sync", name_, failedError_);
  }

  struct stat Stat() const {
    CheckOpen();
    struct stat st;
    if (::fstat(fd_, &st) != 0) zkRaiseFileError(zkFsErrRead, "FileSize", name_, errno);
    return st;
  }

  bool SetLock(int64_t offset, int64_t length, short type) {
    CheckOpen();
    // A length of 0 would mean "to the end of the file, however far it grows" to fcntl, so it is
    // refused.
    zkAssert(offset >= 0 && length > 0, "invalid lock range");
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    // Open-file-description locks require a zero pid; any other value fails with EINVAL.
    fl.l_pid = 0;
    int rc;
    do {
      // Does not wait. The lock belongs to this open of the file, not to the process, so closing
      // another handle of the same file does not release it.
      rc = ::fcntl(fd_, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (type != F_UNLCK && (errno == EAGAIN || errno == EACCES)) return false;
    zkRaiseFileError(zkFsErrAccess, "LockFile", name_, errno);
  }

  int fd_;
  std::string name_;
  TzkFileAccess access_;
  std::atomic<bool> failed_{false};
  int failedError_ = 0;  // written before failed_ is set
};

int OpenFlags(const TzkOpenOptions& options) {
  // Keeps descriptors from being inherited by programs the process starts.
  int flags = O_CLOEXEC;
  switch (options.Access) {
    case TzkFileAccess::Read: flags |= O_RDONLY; break;
    case TzkFileAccess::Write: flags |= O_WRONLY; break;
    case TzkFileAccess::ReadWrite: flags |= O_RDWR; break;
  }
  switch (options.Creation) {
    case TzkFileCreation::OpenExisting: break;
    case TzkFileCreation::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case TzkFileCreation::CreateNew: flags |= O_CREAT | O_EXCL; break;
  }
  if (options.WriteThrough && options.Access != TzkFileAccess::Read) flags |= O_DSYNC;
  return flags;
}

// On failure returns a negative value with errno still set for the caller. The mode matters only
// when the flags create a file.
int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int TzkPosixFileSystem::DoOpen(const std::string& osPath, const std::string& displayName,
                               const TzkOpenOptions& options, std::unique_ptr<IzkFile>& file) {
  const int fd = OpenRetrying(osPath.c_str(), OpenFlags(options), 0666);
  if (fd < 0) return errno;
  // A folder opens for reading on POSIX; as a file it is refused.
  struct stat st;
  // Examines the opened descriptor, not the path, so the answer concerns the very object that was
  // opened. The error is kept in a variable because close may overwrite errno.
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    ::close(fd);
    return err;
  }
  file = std::make_unique<TzkPosixFile>(fd, displayName, options.Access);
  return 0;
}

// Tries an unnamed file first, then falls back to a named one that is unlinked while open; its
// content lives until the descriptor is closed. Either way the mode 0600 limits access to the
// owner.
int TzkPosixFileSystem::DoCreateTemp(const std::string& osFolder, const std::string& osName,
                                     const std::string& displayName, std::unique_ptr<IzkFile>& file) {
  if (useTmpFile_) {
    // O_EXCL: the file can never be linked into a folder.
    const int fd = OpenRetrying(osFolder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = std::make_unique<TzkPosixFile>(fd, displayName, TzkFileAccess::ReadWrite);
      return 0;
    }
    // Anything but "not supported here" is a real failure (no such folder,
    // no permission, ...).
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  }
  // Needs a non-empty folder, since back() is undefined on an empty string. Both "/tmp" and
  // "/tmp/" with the name "a" give "/tmp/a".
  const std::string path = osFolder.back() == '/' ? osFolder + osName : osFolder + "/" + osName;
  const int fd = OpenRetrying(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  file = std::make_unique<TzkPosixFile>(fd, displayName, TzkFileAccess::ReadWrite);
  return 0;
}

int TzkPosixFileSystem::DoStat(const std::string& osPath, TzkFileInfo& info) {
  struct stat st;
  // Follows symbolic links, so a link is described by its target and a dangling one gives ENOENT.
  if (::stat(osPath.c_str(), &st) != 0) return errno;
  FillInfo(st, info);
  return 0;
}

int TzkPosixFileSystem::DoRealPath(const std::string& osPath, std::string& realPath) {
  // With a null buffer realpath allocates the result, which must be freed here. An empty path
  // stands for the current folder.
  char* resolved = ::realpath(osPath.empty() ? "." : osPath.c_str(), nullptr);
  if (!resolved) return errno;
  realPath = resolved;
  ::free(resolved);
  return 0;
}

int TzkPosixFileSystem::DoList(const std::string& osPath, std::vector<std::pair<std::string, TzkEntryType>>& entries) {
  DIR* dir = ::opendir(osPath.c_str());
  if (!dir) return errno;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset on each pass because the fstatat below may have left a value behind.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    TzkEntryType type;
    if (entry->d_type == DT_REG) {
      type = TzkEntryType::File;
    } else if (entry->d_type == DT_DIR) {
      type = TzkEntryType::Folder;
    } else {
      // Unknown to the directory, or a symbolic link: what it leads to.
      struct stat st;
      // Resolved relative to the open folder and through links; a dangling link is still listed,
      // as Other.
      type = ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 ? EntryTypeOf(st.st_mode) : TzkEntryType::Other;
    }
    entries.emplace_back(name, type);
  }
  ::closedir(dir);
  return err;
}

int TzkPosixFileSystem::DoCreateFolder(const std::string& osPath) {
  return ::mkdir(osPath.c_str(), 0777) == 0 ? 0 : errno;
}

int TzkPosixFileSystem::DoUnlink(const std::string& osPath) { return ::unlink(osPath.c_str()) == 0 ? 0 : errno; }

int TzkPosixFileSystem::DoRename(const std::string& from, const std::string& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the kernel or file system lacks the no-replace flag. Other errors, EEXIST
  // included, are final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename without replacing: a new link fails when
  // the target exists, so link-then-unlink keeps the guarantee for files.
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0 ? 0 : errno;
  if (errno != EPERM && errno != EMLINK) return errno;
  // A folder, or no hard links: test, then rename (a narrow race remains).
  struct stat st;
  // lstat does not follow links, so even a dangling link under the target name counts as existing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int TzkPosixFileSystem::DoLink(const std::string& existing, const std::string& newPath) {
  return ::link(existing.c_str(), newPath.c_str()) == 0 ? 0 : errno;
}

int TzkPosixFileSystem::DoSyncFolder(const std::string& osPath) {
  // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR instead of syncing a file.
  const int fd = OpenRetrying(osPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a folder (EINVAL): nothing to make durable.
  const int err = rc == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

int TzkPosixFileSystem::DoVolumeInfo(const std::string& osPath, int64_t& maxFileSize, int64_t& freeSpace) {
  struct statfs fs;
  if (::statfs(osPath.c_str(), &fs) != 0) return errno;
  constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
  switch (static_cast<unsigned long>(fs.f_type)) {
    case MSDOS_SUPER_MAGIC:
      maxFileSize = 4294967294LL;  // FAT32
      break;
    case ISOFS_SUPER_MAGIC:
      maxFileSize = 0;
      break;
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3: 2^32 blocks at most
      // With 4096-byte blocks this gives 17592186040320 bytes, one block short of 2^44.
      maxFileSize = static_cast<int64_t>(fs.f_bsize) * 4294967295LL;
      break;
    default: {
      // The bit count includes the sign: 32 bits give 2^31 - 1 = 2147483647. Values up to 1,
      // including the -1 of a failed or undetermined query, yield 0, and 64 or more are capped,
      // which keeps the shift in range.
      const long bits = ::pathconf(osPath.c_str(), _PC_FILESIZEBITS);
      if (bits <= 1)
        maxFileSize = 0;
      else if (bits >= 64)
        maxFileSize = kUnlimited;
      else
        maxFileSize = (int64_t{1} << (bits - 1)) - 1;
    }
  }
  struct statvfs vfs;
  // Uses the blocks open to unprivileged processes, counted in fragment units: 1000 blocks of 4096
  // give 4096000. A failure here only marks the free space unknown; the size limit found above is
  // still returned with success.
  if (::statvfs(osPath.c_str(), &vfs) == 0)
    freeSpace = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  else
    freeSpace = -1;
  return 0;
}

TzkPosixFileSystem& zkPosixFileSystem() noexcept {
  // Built on the first call, which the language makes thread-safe, and shared by all callers
  // afterwards.
  static TzkPosixFileSystem instance;
  return instance;
}
