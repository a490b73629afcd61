// Auto-increment engines: the counter of a table whose dictionary carries an
// auto-increment descriptor.
//
// The counter (the last value handed out, unsigned 32-bit) lives in a
// named section of the owning file's header block, so it changes inside the
// caller's transaction and rolls back with it: a value handed out in a
// rolled-back transaction is handed out again. The engine keeps no state of
// its own besides where the section lies. The concrete engine is found by
// the descriptor's engine name ("wd2fQhonpmn": zkseAutoIncEngineSimple).
#pragma once

#include <cstdint>
#include <memory>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zksrBufferManager.h"
#include "zksrRecordEngineBase.h"
#include "zksrSubEngineBase.h"

class TzkBaseAutoIncDescriptor;
class TzkBaseTableDescriptor;
class TzkBaseAutoIncEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseAutoIncEngineException, EzkBaseSubEngineException);

// The class operations of an auto-increment engine class.
struct TzkAutoIncEngineClassOps {
  // With a transaction for a new file (the section is added), without one
  // for an existing file.
  std::unique_ptr<TzkBaseAutoIncEngine> (*Create)(const TzkBaseAutoIncDescriptor& descriptor,
                                                  TzkBaseTransaction* transaction, TzkBlockAccessList accesses) =
      nullptr;
  void (*CheckDescriptor)(const TzkBaseAutoIncDescriptor& descriptor) = nullptr;
};

class TzkBaseAutoIncEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkAutoIncEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkAutoIncEngineClassOps>& RegistryVariable() noexcept;

  // The block access of the descriptor's file number (9999 when the table
  // has no such file) and the descriptor's id.
  TzkBaseAutoIncEngine(const TzkBaseAutoIncDescriptor& descriptor, TzkBlockAccessList accesses);
  ~TzkBaseAutoIncEngine() override = default;

  // ---- Class functions ----
  // The family's dictionary check: CheckDescriptorEngine on the table's
  // auto-increment descriptor.
  static void CheckDictionary(const TzkBaseTableDescriptor& table);
  // Accepts every descriptor.
  static void CheckDescriptor(const TzkBaseAutoIncDescriptor& descriptor);
  // Nothing for no descriptor; else the registered class's check; 15503
  // "Unknown autoinc engine: ..." for an unknown name.
  static void CheckDescriptorEngine(const TzkBaseAutoIncDescriptor* descriptor);
  static std::unique_ptr<TzkBaseAutoIncEngine> CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                   TzkBlockAccessList accesses,
                                                                   TzkBaseTransaction* transaction);
  // nullptr for a table without auto-increment; 15503 as above.
  static std::unique_ptr<TzkBaseAutoIncEngine> CreateForDescriptor(const TzkBaseAutoIncDescriptor* descriptor,
                                                                   TzkBlockAccessList accesses,
                                                                   TzkBaseTransaction* transaction);

  // ---- Operations ----
  // Advances the counter by the step and returns it.
  virtual uint32_t NextValue(TzkBaseTransaction& transaction) = 0;
  // The stored counter as the transaction sees it (committed without one).
  virtual uint32_t GetLast(TzkBaseTransaction* transaction) = 0;
  // Stores the value as the counter, lower values included.
  virtual void SetLast(TzkBaseTransaction& transaction, uint32_t value) = 0;

  TzkBlockAccess& BlockAccess() const noexcept { return access_; }

 private:
  TzkBlockAccess& access_;
};
