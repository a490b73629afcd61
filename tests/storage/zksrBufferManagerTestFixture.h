// The buffer-manager test fixture: a fault-injecting file system, one
// buffer manager and the test files it created, closed at the end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zkseJournalTestSupport.h"

// The error code `f` raises, 0 when it raises none.
inline TzkErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EzkBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

class BufferManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& f : files_)
      if (f) {
        try {
          zkCloseTestFile(manager_, f);
        } catch (...) {
        }
      }
    zkClearFolderRecoveryMark("/");
  }

  TzkBaseFile& Create(const std::string& path, uint8_t flags = 0) {
    files_.push_back(zkCreateTestFile(manager_, path, 0, flags));
    return *files_.back();
  }
  // Writes byte 100 of an existing block.
  void Put(TzkBaseFile& f, TzkBaseTransaction& t, uint32_t n, uint8_t v) {
    TzkBlockRelease r;
    manager_.GetBlock(f, &t, r, true, n)[100] = v;
  }
  uint8_t Get(TzkBaseFile& f, TzkBaseTransaction* t, uint32_t n) { return zkReadTestByte(manager_, f, t, n); }
  void Fill(TzkBaseFile& f, uint32_t blocks, uint8_t v) {
    TzkTestTransaction t(manager_);
    for (uint32_t n = 1; n <= blocks; ++n) zkWriteTestBlock(manager_, f, t, n, v);
    t.Commit();
  }
  std::vector<uint8_t> ReadRaw(const std::string& path, int64_t offset, size_t count) {
    return zkReadRaw(fs_, path, offset, count);
  }

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkBufferManager manager_{""};
  std::vector<std::unique_ptr<TzkBaseFile>> files_;
};
