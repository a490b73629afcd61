// The file-system layer on a POSIX system (Linux): positional I/O with
// pread/pwrite (interrupted and partial transfers continued), fdatasync,
// posix_fallocate, hole punching, open-file-description byte-range locks,
// renameat2(RENAME_NOREPLACE) and O_TMPFILE. Contracts: zksrFileSystem.h.
#pragma once

#include "zksrFileSystem.h"

class TzkPosixFileSystem : public TzkFileSystem {
 public:
  // `useTmpFile` false makes temporary files always take the path used where
  // O_TMPFILE is not supported (created by name, then unlinked); for tests.
  explicit TzkPosixFileSystem(bool useTmpFile = true) noexcept : useTmpFile_(useTmpFile) {}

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
  int DoRealPath(const std::string& osPath, std::string& realPath) override;
  int DoVolumeInfo(const std::string& osPath, int64_t& maxFileSize, int64_t& freeSpace) override;

 private:
  bool useTmpFile_;
};

// The process's POSIX file system (zkFileSystem() unless a test installed
// another).
TzkPosixFileSystem& zkPosixFileSystem() noexcept;
