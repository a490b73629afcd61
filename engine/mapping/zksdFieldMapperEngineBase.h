// Field mapper engines: they fill one target field of every mapped record.
//
// An engine is made from a field mapper descriptor and the cursors of the
// old (source) and new (target) table: the engine class is the one
// registered under the descriptor's class name with "Descriptor" replaced by
// "Engine" (TzkFieldMapperDescriptor gives TzkFieldMapperEngine). Calling
// order for a table: create, Start once, MapField once per record, Finish
// once, free.
//
// Special engines: one slot per field type may hold an engine class that
// the field mapper engine of every target field of that type creates
// beside its conversion (the auto-increment engine keeps the new table's
// counter). Slots are written only while units start and end.
//
// Threads: an engine is used by the one thread of its table task.
#pragma once

#include <cstdint>
#include <memory>

#include "zkllClassRegistry.h"
#include "zkllConst.h"
#include "zkllException.h"
#include "zkllRegisterableEngine.h"
#include "zksdFieldMapperDescriptor.h"

class TzkAbstractCursor;
class TzkBaseFieldMapperEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldMapperEngineException, EzkBaseRegisterableEngineException);

using TzkFieldMapperEngineFactory = std::unique_ptr<TzkBaseFieldMapperEngine> (*)(
    const TzkFieldMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor, TzkAbstractCursor* targetCursor);

class TzkBaseFieldMapperEngine : public TzkBaseRegisterableEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkFieldMapperEngineFactory>;
  ZK_CLASS_INFO(TClass)
  // The field mapper engine family.
  static TzkRegistryVariable<TzkFieldMapperEngineFactory>& RegistryVariable() noexcept;

  TzkBaseFieldMapperEngine() = default;
  ~TzkBaseFieldMapperEngine() override;
  TzkBaseFieldMapperEngine(const TzkBaseFieldMapperEngine&) = delete;
  TzkBaseFieldMapperEngine& operator=(const TzkBaseFieldMapperEngine&) = delete;

  virtual void Start() = 0;
  virtual void Finish() = 0;
  // Fills the target field of `targetRecord` from `sourceRecord` (records
  // in the layouts of the two tables): 0, or the error that fails the
  // record.
  [[nodiscard]] virtual TzkErrorCode MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) = 0;

  // The engine of the descriptor's class; 15503 "Unknown FieldMapper
  // engine: "<name>"" when no class is registered under the engine name.
  static std::unique_ptr<TzkBaseFieldMapperEngine> CreateForDescriptor(const TzkFieldMapperDescriptor& descriptor,
                                                                       TzkAbstractCursor* sourceCursor,
                                                                       TzkAbstractCursor* targetCursor);

  // Special engines by target field type. Registering a second class for a
  // type raises EzkFieldMapperEngineException (no code) "A special Field
  // Mapper has already been registered for this FieldType"; registering the
  // same class again is allowed. Unregistering clears the slot only when it
  // holds that class.
  static void RegisterSpecialEngine(const TClass& engineClass, TzkFieldType fieldType);
  static void UnregisterSpecialEngine(const TClass& engineClass, TzkFieldType fieldType) noexcept;
  static bool HasSpecialEngine(TzkFieldType fieldType) noexcept;
  // A new engine of the slot's class, nullptr when the slot is empty.
  static std::unique_ptr<TzkBaseFieldMapperEngine> CreateSpecialEngine(TzkFieldType fieldType,
                                                                       const TzkFieldMapperDescriptor& descriptor,
                                                                       TzkAbstractCursor* sourceCursor,
                                                                       TzkAbstractCursor* targetCursor);
};
