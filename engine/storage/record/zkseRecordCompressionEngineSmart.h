// The smart record compression ("Smart"): drops null fields and the empty
// tails of string fields.
//
// Compressed form of a record with n fields (docs/formats/record-storage.md):
//   (n + 7) div 8 bytes   the first bytes of the record's null flags (bit i
//                         of byte i div 8 set: field i is null)
//   for each non-null field, in field order, its stored form:
//     zktShortString      the length byte c and c characters
//     zktNullString       the characters up to and including the first zero
//                         byte (the whole field when it holds no zero)
//     zktWideString       the 16-bit units up to and including the first
//                         zero unit (the whole field when it holds none)
//     every other type    all bytes of the field
// Decompressing starts from a new record (zeroes, every field null), so the
// bytes after a string's end read as zero.
//
// Bounds: compressing reads no field beyond its own length (a short string
// whose length byte exceeds its room raises 8962); decompressing reads only
// the given bytes, which a valid record uses exactly, and raises 8962 for
// anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zksrRecordCompressionEngineBase.h"

class TzkFieldsDescriptor;

class TzkSmartRecordCompressionEngine final : public TzkBaseRecordCompressionEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // Takes the layout of the descriptor's related fields descriptor (8712
  // when there is none).
  explicit TzkSmartRecordCompressionEngine(const TzkBaseRecordCompressionDescriptor* descriptor);
  static std::unique_ptr<TzkBaseRecordCompressionEngine> New(const TzkBaseRecordCompressionDescriptor* descriptor);

  uint32_t Compress(const void* record, void* output) override;
  void Decompress(const void* compressed, uint32_t length, void* record) override;

  const TzkFieldsDescriptor& FieldsDescriptor() const noexcept { return *fields_; }

 private:
  struct TzkFieldPlace {
    uint32_t Offset;
    uint32_t Length;
    uint8_t Type;
  };
  [[noreturn]] static void RaiseMalformed(const char* what, int32_t field);

  const TzkFieldsDescriptor* fields_;
  std::vector<TzkFieldPlace> places_;
  uint32_t nullFlagsOffset_ = 0;
  uint32_t nullMapSize_ = 0;
};
