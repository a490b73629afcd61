// Record mapper engines: they map every record of one table.
//
// An engine is made from a record mapper descriptor and the cursors of the
// old (source) and new (target) table: the engine class is the one
// registered under the descriptor's class name with "Descriptor" replaced
// by "Engine" (TzkRecordMapperDescriptor gives TzkRecordMapperEngine).
// Calling order: create, Start once, MapRecord once per source record (into
// a new, empty target record), Finish once, free.
//
// Threads: an engine is used by the one thread of its table task.
#pragma once

#include <cstdint>
#include <memory>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllRegisterableEngine.h"
#include "zksdRecordMapperDescriptorBase.h"

class TzkAbstractCursor;
class TzkBaseRecordMapperEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkRecordMapperEngineException, EzkBaseRegisterableEngineException);

using TzkRecordMapperEngineFactory = std::unique_ptr<TzkBaseRecordMapperEngine> (*)(
    const TzkBaseRecordMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
    TzkAbstractCursor* targetCursor);

class TzkBaseRecordMapperEngine : public TzkBaseRegisterableEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkRecordMapperEngineFactory>;
  ZK_CLASS_INFO(TClass)
  // The record mapper engine family.
  static TzkRegistryVariable<TzkRecordMapperEngineFactory>& RegistryVariable() noexcept;

  TzkBaseRecordMapperEngine() = default;
  ~TzkBaseRecordMapperEngine() override;
  TzkBaseRecordMapperEngine(const TzkBaseRecordMapperEngine&) = delete;
  TzkBaseRecordMapperEngine& operator=(const TzkBaseRecordMapperEngine&) = delete;

  virtual void Start() = 0;
  virtual void Finish() = 0;
  // Fills `targetRecord` (prepared by the caller as a new record of the
  // target table) from `sourceRecord`: 0, or the first field's error (the
  // target record is then partly filled and to be abandoned).
  [[nodiscard]] virtual TzkErrorCode MapRecord(const uint8_t* sourceRecord, uint8_t* targetRecord) = 0;

  // The engine of the descriptor's class; 15503 "Unknown RecordMapper
  // engine: "<name>"" when no class is registered under the engine name.
  static std::unique_ptr<TzkBaseRecordMapperEngine> CreateForDescriptor(
      const TzkBaseRecordMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
      TzkAbstractCursor* targetCursor);
};
