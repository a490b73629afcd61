// Registrable engines and descriptors: the two roots of the engine's
// pluggable class families.
//
// A family has one base class (the sub-engine base, the key engine base,
// the filter descriptor base, ...) and one registry shared by all of its
// classes. The family base provides
//
//   using TClass = TzkFamilyClassInfo<Factory>;     // its record type
//   static TzkRegistryVariable<Factory>& RegistryVariable();
//
// and every class of the family declares its record with ZK_CLASS_INFO
// (zkllClassRegistry.h). The class operations below then act on the family
// of the class they are given:
//
//   TzkBaseRegisterableEngine::RegisterEngineClass<TzkCompKeyEngine>();
//   auto* cls = TzkBaseRegisterableEngine::FindEngineClass<TzkBaseKeyEngine>(name);
//
// A class outside every family (the two roots themselves) has no
// RegistryVariable and cannot be registered, nor can a class that lacks its
// own ZK_CLASS_INFO (it would pass for its base): both are compile-time
// errors.
//
// Registries refuse a second registration of a name (EStringListError
// "String list does not allow duplicates"), compare names ignoring ASCII
// letter case, exist from the first registration to the unregistration of
// the family's last class, and are changed only while units start and end.
#pragma once

#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseRegisterableEngineException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseRegisterableDescriptorException, EzkBaseException);

// A class that belongs to a family: it declares its own record, of the
// family's record type, and its family's registry variable is reachable.
template <class T>
concept CzkFamilyClass = CzkOwnClassInfo<T> && requires {
  T::RegistryVariable().Register(T::StaticClassInfo().Name(), T::StaticClassInfo());
  T::RegistryVariable().Unregister(T::StaticClassInfo());
};

class TzkBaseRegisterableEngine : public TzkPersistent, public IzkClassIdentity {
  ZK_CLASS_INFO(TzkClassInfo)

  // Adds T to its family's registry under its class name.
  template <CzkFamilyClass T>
  static void RegisterEngineClass() {
    T::RegistryVariable().Register(T::StaticClassInfo().Name(), T::StaticClassInfo());
  }
  // Removes every name of T from its family's registry; the registry is
  // freed when it becomes empty.
  template <CzkFamilyClass T>
  static void UnregisterEngineClass() {
    T::RegistryVariable().Unregister(T::StaticClassInfo());
  }
  // The class registered under `name` (letter case ignored) in the family of
  // T; nullptr when the family has no registry or lacks the name.
  template <CzkFamilyClass T>
  static auto FindEngineClass(std::string_view name) noexcept {
    return T::RegistryVariable().Find(name);
  }
};

class TzkBaseRegisterableDescriptor : public TzkPersistent, public IzkClassIdentity {
  ZK_CLASS_INFO(TzkClassInfo)

  // Adds T to its family's registry under `name`, or under its class name
  // when `name` is empty.
  template <CzkFamilyClass T>
  static void RegisterDescriptorClass(std::string_view name = {}) {
    const auto& cls = T::StaticClassInfo();
    T::RegistryVariable().Register(name.empty() ? cls.Name() : name, cls);
  }
  template <CzkFamilyClass T>
  static void UnregisterDescriptorClass() {
    T::RegistryVariable().Unregister(T::StaticClassInfo());
  }
  template <CzkFamilyClass T>
  static auto FindDescriptorClass(std::string_view name) noexcept {
    return T::RegistryVariable().Find(name);
  }
};
