// Filter engines: decide whether a record (or a key) passes a filter.
//
// A filter engine is made from a filter descriptor (zksdFilterDescriptorBase)
// by CreateForDescriptor, which looks the engine class up in the filter
// engine registry under the descriptor's class name with every "Descriptor"
// replaced by "Engine". It reads the fields of the buffers it is given
// through an IzkFieldsSource: the table's fields descriptor for records, a
// key engine for keys.
//
// Owners
//   A key engine owns the filter engine of a filtered index; a server cursor
//   keeps its filters in a TzkFilterRoot (zksdFilterEngineHub), which
//   combines several through a filter hub and hands out handles.
//
// Handles
//   A filter handle is a non-zero 32-bit id, unique among the filters of one
//   root (one cursor), never an object address: addresses do not fit the
//   client's 32-bit handles and are reused after free. An engine keeps the id
//   its root gave it (0 until it has one); Clone keeps it. Handle 0 in
//   ActivateFilter / DeactivateFilter means "every filter".
//
// Threads
//   Building, activating and removing filters belongs to the owner's thread.
//   Match is const and may run on several threads at once (the key engine
//   of a filtered index is shared by the cursors of its table): engines keep
//   no per-call state in their objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllRegisterableEngine.h"
#include "zksdDataDictionary.h"
#include "zksdFilterDescriptorBase.h"

class TzkBaseFilterEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFilterEngineException, EzkBaseRegisterableEngineException);

using TzkFilterHandle = uint32_t;
inline constexpr TzkFilterHandle zkNoFilterHandle = 0;

// The constructor of a filter engine class: (descriptor or nullptr, fields
// source). A class refuses a descriptor of the wrong class with an
// assertion failure (a programming error of the caller).
using TzkFilterEngineFactory = std::unique_ptr<TzkBaseFilterEngine> (*)(const TzkBaseFilterDescriptor* descriptor,
                                                                         IzkFieldsSource* fieldsSource);

class TzkBaseFilterEngine : public TzkBaseRegisterableEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkFilterEngineFactory>;
  ZK_CLASS_INFO(TClass)

  // The filter engine registry.
  static TzkRegistryVariable<TzkFilterEngineFactory>& RegistryVariable() noexcept;

  // Keeps the fields source (a counted reference). Active starts false.
  TzkBaseFilterEngine(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource);
  ~TzkBaseFilterEngine() override;
  TzkBaseFilterEngine(const TzkBaseFilterEngine&) = delete;
  TzkBaseFilterEngine& operator=(const TzkBaseFilterEngine&) = delete;

  // An engine of the class registered for the descriptor's class (every
  // "Descriptor" in its name replaced by "Engine", letter case ignored).
  // Unregistered: EzkBaseFilterEngineException 15503 "Unknown Filter engine:
  // "<name>"".
  static std::unique_ptr<TzkBaseFilterEngine> CreateForDescriptor(const TzkBaseFilterDescriptor& descriptor,
                                                                 IzkFieldsSource* fieldsSource);
  // The registry name of the engine for a descriptor class name.
  static std::string EngineClassNameFor(std::string_view descriptorClassName);

  virtual bool GetActive() const;
  virtual void SetActive(bool value);

  // A new engine of the same filter over `fieldsSource`, with the same
  // Active flag and handle: through CreateDescriptor and CreateForDescriptor.
  // An engine bound to its owner may answer nullptr (no clone): a cloned
  // chain then goes without it.
  virtual std::unique_ptr<TzkBaseFilterEngine> Clone(IzkFieldsSource* fieldsSource) const;
  // A new descriptor of this engine's filter.
  virtual std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const = 0;
  // Whether the buffer passes. An inactive engine passes everything.
  virtual bool Match(const void* buffer) const = 0;

  // Removes the filter `handle` from the tree whose top engine `root` holds
  // (this engine is that top engine, or a member of it). 0 when removed (the
  // engine is freed; `root` may now hold another engine or nothing), 10050
  // when no filter of this engine has the handle. After a result of 0 this
  // object may be gone: callers touch it no more.
  [[nodiscard]] virtual TzkErrorCode RemoveFilter(TzkFilterHandle handle, std::unique_ptr<TzkBaseFilterEngine>& root);
  // Switch the filter `handle` (0: every filter) on or off: 0, or 10050.
  [[nodiscard]] virtual TzkErrorCode ActivateFilter(TzkFilterHandle handle);
  [[nodiscard]] virtual TzkErrorCode DeactivateFilter(TzkFilterHandle handle);
  // The owner is about to go (a cursor closing): an engine that holds on to
  // objects of its owner lets go of them. Nothing for a plain engine; a hub
  // passes it to its members.
  virtual void Detach();
  virtual bool HasActiveFilter() const;
  virtual bool HasInactiveFilter() const;

  IzkFieldsSource* GetFieldsSource() const noexcept { return fieldsSource_.Get(); }
  TzkFilterHandle GetHandle() const noexcept { return handle_; }
  void SetHandle(TzkFilterHandle handle) noexcept { handle_ = handle; }
  // Whether `handle` names this engine (never for handle 0).
  bool IsHandle(TzkFilterHandle handle) const noexcept { return handle != zkNoFilterHandle && handle == handle_; }

 private:
  TzkRef<IzkFieldsSource> fieldsSource_;
  bool active_ = false;
  TzkFilterHandle handle_ = zkNoFilterHandle;
};
