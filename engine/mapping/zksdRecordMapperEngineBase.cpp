/*
 * Holds the registry of record mapper engine classes and picks the engine for a descriptor by
 * turning the descriptor's class name into an engine name and looking that up.
 */
#include "zksdRecordMapperEngineBase.h"

#include "zkllFormat.h"

const TzkBaseRecordMapperEngine::TClass& TzkBaseRecordMapperEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseRecordMapperEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkRecordMapperEngineFactory>& TzkBaseRecordMapperEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkRecordMapperEngineFactory> registry;
  return registry;
}

TzkBaseRecordMapperEngine::~TzkBaseRecordMapperEngine() = default;

std::unique_ptr<TzkBaseRecordMapperEngine> TzkBaseRecordMapperEngine::CreateForDescriptor(
    const TzkBaseRecordMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
    TzkAbstractCursor* targetCursor) {
  const std::string name = zkReplaceDescriptorName(descriptor.ClassName(), "Engine");
  const TClass* cls = RegistryVariable().Find(name);
  // A class registered without a factory is refused like an unknown name, since nothing could
  // create it.
  if (!cls || !cls->Factory()) {
    throw EzkRecordMapperEngineException(zkErrUnknownSubEngine,
                                         zkFormat("Unknown %s engine: \"%s\"", "RecordMapper", name));
  }
  // The engine receives the descriptor by reference and the cursors as plain pointers, so no
  // ownership passes through this call.
  return cls->Factory()(descriptor, sourceCursor, targetCursor);
}
