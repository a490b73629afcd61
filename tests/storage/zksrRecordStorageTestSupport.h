// Test support for the record storage engines (auto-increment, static and
// variable records, heaps, block heaps, compression): a filter made from a
// function, dictionaries of typical tables and a fixture with one "ZK!2"
// table file.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"
#include "zkseAutoIncEngineSimple.h"
#include "zkseBlockHeapEngineNonfragmenting.h"
#include "zkseHeapEngineCached.h"
#include "zkseRecordCompressionEngineSmart.h"
#include "zkseRecordEngineStatic.h"
#include "zkseRecordEngineVariable.h"
#include "zkseTableFileTestSupport.h"

// An active filter that asks a function.
class TzkFunctionFilter final : public TzkBaseFilterEngine {
 public:
  explicit TzkFunctionFilter(std::function<bool(const void*)> match);
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override { return nullptr; }
  bool Match(const void* buffer) const override { return match_(buffer); }

 private:
  std::function<bool(const void*)> match_;
};

// A dictionary whose record descriptor is a heap record descriptor of the
// variable engine, with heap and block heap descriptors; `compression`
// false leaves it without compression descriptor (the null engine).
void zkMakeVariableRecordDictionary(TzkDataDictionary& dictionary, bool compression = true);

class RecordStorageTest : public TableFileTest {
 protected:
  // A new table file "/r.zk1" and its main block access.
  void NewFile(uint8_t sizeIndex = 0);
  // Closes and opens the file again (the block access is made anew).
  void ReopenFile();
  int32_t BlockCount(TzkBaseTransaction* transaction = nullptr);
  TzkBlockAccessList Accesses() { return TzkBlockAccessList(accessList_); }
  // The committed image of a block, copied.
  std::vector<uint8_t> BlockImage(uint32_t number);

  TzkBaseFile* file_ = nullptr;
  TzkBlockAccess* access_ = nullptr;
  std::vector<TzkBlockAccess*> accessList_;
};
