/*
 * Creates filter engines from descriptors by class name and supplies default filter operations
 * that work on one active flag and one handle. CreateForDescriptor finds the factory in the
 * family's registry, so an engine class must be registered before use. Clone goes the other way
 * round, asking the engine for a descriptor and building a second engine from it.
 */
#include "zksdFilterEngineBase.h"

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksdStartupInternal.h"

const TzkBaseFilterEngine::TClass& TzkBaseFilterEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseFilterEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkFilterEngineFactory>& TzkBaseFilterEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkFilterEngineFactory> registry;
  return registry;
}

TzkBaseFilterEngine::TzkBaseFilterEngine(const TzkBaseFilterDescriptor*, IzkFieldsSource* fieldsSource)
    : fieldsSource_(fieldsSource) {}

TzkBaseFilterEngine::~TzkBaseFilterEngine() = default;

std::string TzkBaseFilterEngine::EngineClassNameFor(std::string_view descriptorClassName) {
  return zkReplaceDescriptorName(descriptorClassName, "Engine");
}

std::unique_ptr<TzkBaseFilterEngine> TzkBaseFilterEngine::CreateForDescriptor(
    const TzkBaseFilterDescriptor& descriptor, IzkFieldsSource* fieldsSource) {
  const std::string name = EngineClassNameFor(descriptor.ClassName());
  const TClass* cls = RegistryVariable().Find(name);
  if (cls == nullptr || cls->Factory() == nullptr) {
    throw EzkBaseFilterEngineException(zkErrUnknownSubEngine,
                                       zkFormat("Unknown %s engine: \"%s\"", "Filter", name));
  }
  std::unique_ptr<TzkBaseFilterEngine> engine = cls->Factory()(&descriptor, fieldsSource);
  zkAssert(engine != nullptr, "Filter engine factory returned no engine");
  return engine;
}

bool TzkBaseFilterEngine::GetActive() const { return active_; }

void TzkBaseFilterEngine::SetActive(bool value) { active_ = value; }

std::unique_ptr<TzkBaseFilterEngine> TzkBaseFilterEngine::Clone(IzkFieldsSource* fieldsSource) const {
  // This descriptor is destroyed when Clone returns, so an engine must not hold on to the
  // descriptor it was built from.
  const std::unique_ptr<TzkBaseFilterDescriptor> descriptor = CreateDescriptor();
  zkAssert(descriptor != nullptr, "Filter engine made no descriptor");
  std::unique_ptr<TzkBaseFilterEngine> engine = CreateForDescriptor(*descriptor, fieldsSource);
  engine->SetActive(active_);
  // The clone answers to the same handle as the original.
  engine->SetHandle(handle_);
  return engine;
}

TzkErrorCode TzkBaseFilterEngine::RemoveFilter(TzkFilterHandle handle, std::unique_ptr<TzkBaseFilterEngine>& root) {
  if (!IsHandle(handle)) return zkErrInvalidFilterHandle;
  // reset() below deletes whatever root owns, so root must own this very engine.
  zkAssert(root.get() == this, "Filter root does not hold the filter to remove");
  root.reset();  // frees this engine: nothing of it may be touched below
  return 0;
}

TzkErrorCode TzkBaseFilterEngine::ActivateFilter(TzkFilterHandle handle) {
  // zkNoFilterHandle addresses this engine without naming its handle; another handle must pass
  // IsHandle, or the flag stays unchanged.
  if (handle != zkNoFilterHandle && !IsHandle(handle)) return zkErrInvalidFilterHandle;
  SetActive(true);
  return 0;
}

TzkErrorCode TzkBaseFilterEngine::DeactivateFilter(TzkFilterHandle handle) {
  if (handle != zkNoFilterHandle && !IsHandle(handle)) return zkErrInvalidFilterHandle;
  SetActive(false);
  return 0;
}

void TzkBaseFilterEngine::Detach() {}

bool TzkBaseFilterEngine::HasActiveFilter() const { return GetActive(); }

// Derived from HasActiveFilter, so exactly one of the two answers is true here.
bool TzkBaseFilterEngine::HasInactiveFilter() const { return !HasActiveFilter(); }

void zksdRegisterFilterEngineBase() {}

void zksdUnregisterFilterEngineBase() { TzkBaseFilterEngine::RegistryVariable().Free(); }
