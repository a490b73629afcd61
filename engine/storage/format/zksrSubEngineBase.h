// The common base of the storage sub-engines.
//
// The storage of a table is divided among pluggable sub-engines (streams,
// records, indexes, BLOBs, heaps, auto-increment values, ...). Each is a
// class registered by name in the registry of its family; the table's
// dictionary (and, for the stream engine, block 0) records the name. A
// sub-engine carries an id: the id of the dictionary descriptor it was made
// for, which is also the BlockOwnerID of every block it owns and the key of
// its sub-header (zkseHeaderAccess).
//
// Families. Each family base class (`TzkBaseStreamEngine`, ...) declares
//   using TClass = TzkFamilyClassInfo<its class operations>;
//   static TzkRegistryVariable<its class operations>& RegistryVariable();
// and its classes register there under their stored names (names compare
// ignoring ASCII case; duplicates are refused). The class functions below
// reach a family's registry through the family type, so asking the base
// class itself for a registry cannot compile.
//
// Dictionary check. Family base classes register themselves in the
// process-wide list of base classes with a check of their own;
// CheckDictionary runs every registered check on a dictionary and, in
// turn, on each nested table, recursively.
//
// Registration happens while units start and end; the base-class list is
// guarded by a mutex, the family registries (as every class registry) are
// only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllMemoryManager.h"

class TzkBaseTableDescriptor;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseSubEngineException, EzkBaseException);

// The dictionary check of one sub-engine family.
using TzkSubEngineDictionaryCheck = void (*)(const TzkBaseTableDescriptor& table);

class TzkBaseSubEngine : public TzkObject, public IzkClassIdentity {
 public:
  ZK_CLASS_INFO(TzkClassInfo)

  explicit TzkBaseSubEngine(int32_t id = 0) noexcept : id_(id) {}
  ~TzkBaseSubEngine() override = default;
  TzkBaseSubEngine(const TzkBaseSubEngine&) = delete;
  TzkBaseSubEngine& operator=(const TzkBaseSubEngine&) = delete;

  // The sub-engine id: owner id of its blocks and key of its sub-header.
  int32_t GetID() const noexcept { return id_; }

  // ---- Family registries ----
  template <class Family>
  static const typename Family::TClass* FindEngineClass(std::string_view name) noexcept {
    return Family::RegistryVariable().Find(name);
  }
  template <class Family>
  static void RegisterEngine(const typename Family::TClass& cls, std::string_view name) {
    Family::RegistryVariable().Register(name, cls);
  }
  // Removes every name of the class; an empty registry is freed.
  template <class Family>
  static void UnregisterEngine(const typename Family::TClass& cls) {
    Family::RegistryVariable().Unregister(cls);
  }

  // ---- Base classes and the dictionary check ----
  // Adds a family base class with its check (a class already listed is
  // left as it is).
  static void RegisterBaseClass(const TzkClassInfo& cls, TzkSubEngineDictionaryCheck check);
  static void UnregisterBaseClass(const TzkClassInfo& cls) noexcept;
  static bool IsBaseClassRegistered(const TzkClassInfo& cls) noexcept;
  // Runs the check of every registered base class on the table, then on
  // each of its nested tables, recursively.
  static void CheckDictionary(const TzkBaseTableDescriptor& table);

  // 15503 "Unknown <family> engine: "<name>"" in the family's exception
  // class.
  template <class E = EzkBaseSubEngineException>
  [[noreturn]] static void RaiseUnknownEngine(std::string_view family, std::string_view name) {
    throw E(zkErrUnknownSubEngine, zkFormat("Unknown %s engine: \"%s\"", std::string(family), std::string(name)));
  }

 protected:
  void SetID(int32_t id) noexcept { id_ = id; }

 private:
  int32_t id_;
};
