// The file test fixture: a fault-injecting file system, one buffer manager,
// the test files it created (closed at the end) and the flush thread's
// delays reset before and after each case.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zksrFaultFileSystem.h"
#include "zksrFileImplPosix.h"
#include "zksrStorageTestSupport.h"
#include "zkseJournalTestSupport.h"

class FileImplTest : public ::testing::Test {
 protected:
  void SetUp() override { zkSetFlushDelays(TzkFlushDelays{}); }
  void TearDown() override {
    for (auto& f : files_) zkCloseTestFile(manager_, f);
    zkSetFlushDelays(TzkFlushDelays{});
  }

  TzkBaseFile& Create(const std::string& path, uint8_t flags = 0, const std::string& enc = {},
                      const TzkKeyList& keys = {}) {
    files_.push_back(zkCreateTestFile(manager_, path, 0, flags, enc, keys));
    return *files_.back();
  }
  TzkBasePosixFile& Posix(TzkBaseFile& f) { return dynamic_cast<TzkBasePosixFile&>(f); }
  int64_t SizeOnDisk(const std::string& path) { return fs_.GetInfo(path)->Size; }
  std::vector<uint8_t> ReadRaw(const std::string& path, int64_t offset, size_t count) {
    return zkReadRaw(fs_, path, offset, count);
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkBufferManager manager_{""};
  std::vector<std::unique_ptr<TzkBaseFile>> files_;
};
