/*
 * Turns a field mapper descriptor into the engine that fills its target field, and keeps a table
 * of extra engines chosen by field type. The first path goes from the descriptor's class name,
 * through the engine name, to a class in the family registry and its factory. The second goes from
 * a field type to a slot and that class's factory. The slots are static state shared by all
 * callers with no lock here, so classes must be registered before engines are requested.
 */
#include "zksdFieldMapperEngineBase.h"

#include <array>

#include "zkllFormat.h"

namespace {

// The special engine slots by field type.
std::array<const TzkBaseFieldMapperEngine::TClass*, zkFieldTypeCount>& SpecialEngines() noexcept {
  static std::array<const TzkBaseFieldMapperEngine::TClass*, zkFieldTypeCount> slots{};
  return slots;
}

}  // namespace

const TzkBaseFieldMapperEngine::TClass& TzkBaseFieldMapperEngine::StaticClassInfo() noexcept {
  // No factory is passed: the class is abstract and serves only as the parent entry of the family.
  static const TClass info("TzkBaseFieldMapperEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkFieldMapperEngineFactory>& TzkBaseFieldMapperEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkFieldMapperEngineFactory> registry;
  return registry;
}

TzkBaseFieldMapperEngine::~TzkBaseFieldMapperEngine() = default;

std::unique_ptr<TzkBaseFieldMapperEngine> TzkBaseFieldMapperEngine::CreateForDescriptor(
    const TzkFieldMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor, TzkAbstractCursor* targetCursor) {
  const std::string name = zkReplaceDescriptorName(descriptor.ClassName(), "Engine");
  const TClass* cls = RegistryVariable().Find(name);
  // A class registered without a factory fails like an unknown name, so the call below never goes
  // through a null pointer.
  if (!cls || !cls->Factory()) {
    throw EzkFieldMapperEngineException(zkErrUnknownSubEngine,
                                        zkFormat("Unknown %s engine: \"%s\"", "FieldMapper", name));
  }
  return cls->Factory()(descriptor, sourceCursor, targetCursor);
}

void TzkBaseFieldMapperEngine::RegisterSpecialEngine(const TClass& engineClass, TzkFieldType fieldType) {
  zkAssert(zkIsValidFieldType(fieldType), "Field type out of range");
  const TClass*& slot = SpecialEngines()[fieldType];
  // Classes are compared by address, which works because StaticClassInfo returns one static object
  // per class.
  if (slot && slot != &engineClass) {
    throw EzkFieldMapperEngineException("A special Field Mapper has already been registered for this FieldType");
  }
  slot = &engineClass;
}

void TzkBaseFieldMapperEngine::UnregisterSpecialEngine(const TClass& engineClass, TzkFieldType fieldType) noexcept {
  if (!zkIsValidFieldType(fieldType)) return;
  const TClass*& slot = SpecialEngines()[fieldType];
  if (slot == &engineClass) slot = nullptr;
}

bool TzkBaseFieldMapperEngine::HasSpecialEngine(TzkFieldType fieldType) noexcept {
  return zkIsValidFieldType(fieldType) && SpecialEngines()[fieldType] != nullptr;
}

std::unique_ptr<TzkBaseFieldMapperEngine> TzkBaseFieldMapperEngine::CreateSpecialEngine(
    TzkFieldType fieldType, const TzkFieldMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
    TzkAbstractCursor* targetCursor) {
  // HasSpecialEngine also checks the range, so an invalid type gives nullptr instead of indexing
  // past the array.
  if (!HasSpecialEngine(fieldType)) return nullptr;
  const TClass* cls = SpecialEngines()[fieldType];
  if (!cls->Factory()) return nullptr;
  return cls->Factory()(descriptor, sourceCursor, targetCursor);
}
