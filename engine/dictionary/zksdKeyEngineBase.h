// Key engines: the key of one index.
//
// A key engine turns a record into the key of an index, orders keys and
// records by that index and shows a key's fields to filters and error
// messages (it is an IzkFieldsSource over key buffers). Every index engine
// owns one, made from the index's key descriptor by CreateForDescriptor,
// which looks the engine class up in the key engine registry under the
// descriptor's class name with every "Descriptor" replaced by "Engine":
//
//   TzkCompKeyDescriptor        -> TzkCompKeyEngine        (zksdKeyEngineComp)
//   TzkNoNullCompKeyDescriptor  -> TzkNoNullCompKeyEngine  (zksdKeyEngineComp)
//   TzkRefKeyDescriptor         -> TzkRefKeyEngine         (zksdKeyEngineRef)
//
// Key buffer (docs/formats/key-images.md): composite keys hold (n + 7) div 8
// null-flag bytes for their n key fields (bit i mod 8 of byte i div 8 set
// for a NULL field i; a fresh key has every flag byte $FF), then each key
// field's slot in key order; no-null composite keys hold only the slots;
// reference keys are the 8-byte record reference number.
//
// Results: compares answer -1, 0 or 1. BuildKey answers 0 (built), 1 (the
// record gets no key in this index: filtered out) or 9986 (no record).
//
// Ownership: the engine refers to its key descriptor (which must outlive
// it) and owns its filter engine (filtered indexes) and key-field engines.
// Key buffers come from the process pool for the key length.
//
// Threads: an engine takes no locks and is read-only after construction;
// any number of threads may use it at once, each with its own key buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllRegisterableEngine.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdFilterEngineBase.h"

class TzkBaseKeyEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseKeyEngineException, EzkBaseRegisterableEngineException);

// The class operations of a key engine class.
struct TzkKeyEngineClassOps {
  // Builds an engine for the descriptor.
  std::unique_ptr<TzkBaseKeyEngine> (*Create)(const TzkBaseKeyDescriptor& descriptor) = nullptr;
  // Checks that an engine of the class can be built for the descriptor.
  void (*CheckDescriptor)(const TzkBaseKeyDescriptor& descriptor) = nullptr;
};

class TzkBaseKeyEngine : public TzkBaseRegisterableEngine, public IzkFieldsSource {
 public:
  using TClass = TzkFamilyClassInfo<TzkKeyEngineClassOps>;
  ZK_CLASS_INFO(TClass)

  // The key engine registry.
  static TzkRegistryVariable<TzkKeyEngineClassOps>& RegistryVariable() noexcept;

  // Keeps the descriptor, takes the key length and its pool and, for a
  // filtered index, creates and activates the filter engine over the
  // table's fields descriptor.
  explicit TzkBaseKeyEngine(const TzkBaseKeyDescriptor& descriptor);
  ~TzkBaseKeyEngine() override;
  TzkBaseKeyEngine(const TzkBaseKeyEngine&) = delete;
  TzkBaseKeyEngine& operator=(const TzkBaseKeyEngine&) = delete;

  // The engine of the class registered for the descriptor's class;
  // EzkBaseKeyEngineException 15503 "Unknown Key engine: "<name>"" when
  // none is.
  static std::unique_ptr<TzkBaseKeyEngine> CreateForDescriptor(const TzkBaseKeyDescriptor& descriptor);
  // The same lookup (and error), then the class's CheckDescriptor.
  static void CheckKeyDescriptor(const TzkBaseKeyDescriptor& descriptor);
  // The registry name of the engine for a descriptor class name.
  static std::string EngineClassNameFor(std::string_view descriptorClassName);
  // Nothing to check in the base.
  static void CheckDescriptor(const TzkBaseKeyDescriptor& descriptor);

  const TzkBaseKeyDescriptor& GetKeyDescriptor() const noexcept { return descriptor_; }
  int32_t GetKeyLength() const noexcept { return keyLength_; }
  // The filter of a filtered index; nullptr when none.
  TzkBaseFilterEngine* GetFilterEngine() const noexcept { return filter_.get(); }

  virtual bool SupportsOrderedAccess() const { return true; }
  // A key buffer from the pool, initialised (InitKey).
  void* AllocKey() const;
  // Returns the key to the pool; the variable becomes nullptr.
  void FreeKey(void*& key) const;
  // Key-length bytes.
  virtual void CopyKey(const void* source, void* target) const;
  virtual void InitKey(void* key) const = 0;
  // 0 built, 1 filtered out, 9986 no record. `refNr` is the record's
  // reference number (reference keys use it).
  [[nodiscard]] virtual TzkErrorCode BuildKey(const void* record, void* key, bool ignoreFilter,
                                              int64_t refNr) const = 0;
  // Field count 0: all fields; partial length 0 (or negative): no partial
  // field; a negative field count compares nothing (0).
  virtual int CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) const = 0;
  virtual int CompareKeysFull(const void* key1, const void* key2) const;
  // Base: builds both keys (ignoring the filter) and compares them; a
  // failed build raises its code.
  virtual int CompareRecords(const void* record1, const void* record2, int32_t fieldCount, int32_t partialLength,
                             int64_t refNr1, int64_t refNr2) const;
  virtual int CompareRecordsFullRef(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2) const;
  virtual int CompareRecordsFull(const void* record1, const void* record2) const;
  // Index -1: every key field (one value for a one-field key, else an array
  // of the values); another index outside the fields raises 9999.
  virtual void GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const = 0;
  // The key's values as text ("NULL", 'text', 12, ...) joined with ", ";
  // empty when the values cannot be read.
  void KeyToText(const void* key, std::string& text) const;
  virtual bool KeyHasNull(const void* key) const;
  // True when the two records give the same key (and the same filter
  // answer) for one reference number without building either: an update
  // that left the key's fields alone keeps its keys. False when that is
  // not known cheaply (the base).
  virtual bool SameKeyFields(const void* record1, const void* record2) const {
    (void)record1;
    (void)record2;
    return false;
  }

  // IzkFieldsSource over key buffers.
  void ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const override;
  bool GetServesBlobs() const override { return false; }
  TzkAbstractCursor* GetCursor() const override { return nullptr; }

  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

 protected:
  // Whether the filter (when any) rejects the record.
  bool FilterRejects(const void* record) const { return filter_ && !filter_->Match(record); }
  // Derived constructors that fix their own key length.
  void SetKeyLength(int32_t length);

 private:
  const TzkBaseKeyDescriptor& descriptor_;
  int32_t keyLength_ = 0;
  TzkMemoryPool* pool_ = nullptr;
  std::unique_ptr<TzkBaseFilterEngine> filter_;
};

// A key buffer from an engine's pool for the life of a scope.
class TzkKeyBuffer {
 public:
  explicit TzkKeyBuffer(const TzkBaseKeyEngine& engine) : engine_(&engine), key_(engine.AllocKey()) {}
  ~TzkKeyBuffer() { engine_->FreeKey(key_); }
  TzkKeyBuffer(const TzkKeyBuffer&) = delete;
  TzkKeyBuffer& operator=(const TzkKeyBuffer&) = delete;

  void* Get() const noexcept { return key_; }
  uint8_t* Bytes() const noexcept { return static_cast<uint8_t*>(key_); }

 private:
  const TzkBaseKeyEngine* engine_;
  void* key_;
};

// The text of one key value: Null "NULL", Unassigned "EMPTY", a string in
// single quotes with its quotes doubled, anything else its string form; a
// value whose conversion fails gives "[Error: <message>]".
std::string zkValueToKeyText(const TzkVariant& value);
