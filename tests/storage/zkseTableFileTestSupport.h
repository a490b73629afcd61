// Test support for table files in the real header formats ("ZK!2", "ZK!1")
// and the stream engines: a fixture with the fault file system, a buffer
// manager and the storage started, and helpers that create, open and patch
// table files. The fuzz entry for opening a table file is the testing
// library's (zkseStorageFuzzEntries), shared with the libFuzzer target.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkseHeaderAccess.h"
#include "zkseStorageFuzzEntries.h"
#include "zkseStreamEngineSimple.h"
#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"

// The code of the engine exception `op` raises (0 when none); the message
// goes to `message` when given.
TzkErrorCode zkErrorCodeOf(const std::function<void()>& op, std::string* message = nullptr);

class TableFileTest : public ::testing::Test {
 protected:
  ~TableFileTest() override;

  // A new "ZK!2" table file, created and committed.
  TzkBaseFile& Create(const std::string& path, uint8_t sizeIndex = 0, const std::string& encryption = {},
                      const TzkKeyList& keys = {});
  // Opens an existing table file (block 0 read and checked).
  TzkBaseFile& Open(const std::string& path, const TzkKeyList& keys = {});
  // Closes the file and forgets it (its block accesses too).
  void Close(TzkBaseFile& file);
  TzkBaseFile& Reopen(TzkBaseFile& file, const TzkKeyList& keys = {});

  // The block access of id 0 (block 0's owner) and of a sub-engine id.
  TzkBlockAccess& MainAccess(TzkBaseFile& file);
  TzkBlockAccess& SubAccess(TzkBaseFile& file, int32_t id);

  // Raw bytes of the file on the fault file system.
  std::vector<uint8_t> ReadRaw(const std::string& path, int64_t offset, size_t count);
  void WriteRaw(const std::string& path, int64_t offset, const void* bytes, size_t count);
  void PatchInt32(const std::string& path, int64_t offset, int32_t value);

  TzkStorageUnits units_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkBufferManager manager_{""};
  std::vector<std::unique_ptr<TzkBaseFile>> files_;
  std::vector<std::unique_ptr<TzkBlockAccess>> accesses_;
};
