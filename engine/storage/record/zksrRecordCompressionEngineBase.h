// Record compression: the variable record engine passes every record through
// a compression engine before it stores it and after it reads it.
//
// Compress writes the compressed form into an output buffer that holds at
// least the record length and returns its length; 0 means "store the
// record unchanged". Decompress rebuilds the record buffer from exactly
// `length` compressed bytes; malformed input raises 8962 and never reads
// outside the given bytes or writes outside the record.
//
// Engines are found by the engine name of the record compression
// descriptor; a heap record descriptor without one gets the null engine
// ("Null"), which never compresses. Engines keep no state between calls, so
// one engine serves every cursor of its table at once.
#pragma once

#include <cstdint>
#include <memory>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zksrSubEngineBase.h"

class TzkBaseRecordCompressionDescriptor;
class TzkBaseRecordCompressionEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseRecordCompressionEngineException, EzkBaseSubEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNullRecordCompressionEngineException, EzkBaseRecordCompressionEngineException);

// The class operations of a record compression engine class.
struct TzkRecordCompressionEngineClassOps {
  std::unique_ptr<TzkBaseRecordCompressionEngine> (*Create)(const TzkBaseRecordCompressionDescriptor* descriptor) =
      nullptr;
  void (*CheckDescriptor)(const TzkBaseRecordCompressionDescriptor& descriptor) = nullptr;
};

class TzkBaseRecordCompressionEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkRecordCompressionEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkRecordCompressionEngineClassOps>& RegistryVariable() noexcept;

  // Keeps the descriptor (may be nullptr); the id is its id (0 without).
  explicit TzkBaseRecordCompressionEngine(const TzkBaseRecordCompressionDescriptor* descriptor);
  ~TzkBaseRecordCompressionEngine() override = default;

  // Without a descriptor the null engine; else the class registered under
  // the descriptor's engine name; 15503 "Unknown RecordCompression engine:
  // ..." for an unknown name.
  static std::unique_ptr<TzkBaseRecordCompressionEngine> CreateForDescriptor(
      const TzkBaseRecordCompressionDescriptor* descriptor);
  // Accepts every descriptor.
  static void CheckDescriptor(const TzkBaseRecordCompressionDescriptor& descriptor);
  // Nothing for no descriptor; else the registered class's check (15503).
  static void CheckDescriptorEngine(const TzkBaseRecordCompressionDescriptor* descriptor);

  // The compressed length written to `output`; 0: store the record
  // unchanged.
  virtual uint32_t Compress(const void* record, void* output) = 0;
  virtual void Decompress(const void* compressed, uint32_t length, void* record) = 0;

  const TzkBaseRecordCompressionDescriptor* GetDescriptor() const noexcept { return descriptor_; }

 private:
  const TzkBaseRecordCompressionDescriptor* descriptor_;
};

// Never compresses; Decompress raises 12289 "Capability not supported.".
class TzkNullRecordCompressionEngine final : public TzkBaseRecordCompressionEngine {
 public:
  ZK_CLASS_INFO(TClass)

  explicit TzkNullRecordCompressionEngine(const TzkBaseRecordCompressionDescriptor* descriptor)
      : TzkBaseRecordCompressionEngine(descriptor) {}
  static std::unique_ptr<TzkBaseRecordCompressionEngine> New(const TzkBaseRecordCompressionDescriptor* descriptor);

  uint32_t Compress(const void* record, void* output) override;
  void Decompress(const void* compressed, uint32_t length, void* record) override;
};
