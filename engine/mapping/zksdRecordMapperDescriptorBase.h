// Record mapper descriptors: the base of the family.
//
// A record mapper descriptor says how the records of one table are mapped.
// The base holds no data of its own; its stream body is the integer 1. The
// family's classes are found by the class name written before the body.
#pragma once

#include <memory>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllRegisterableEngine.h"
#include "zkllStreams.h"
#include "zksdFieldMapperDescriptor.h"

class TzkBaseRecordMapperDescriptor;

using TzkRecordMapperDescriptorFactory = std::unique_ptr<TzkBaseRecordMapperDescriptor> (*)();

class TzkBaseRecordMapperDescriptor : public TzkBaseRegisterableDescriptor {
 public:
  using TClass = TzkFamilyClassInfo<TzkRecordMapperDescriptorFactory>;
  ZK_CLASS_INFO(TClass)
  // The record mapper descriptor family.
  static TzkRegistryVariable<TzkRecordMapperDescriptorFactory>& RegistryVariable() noexcept;

  TzkBaseRecordMapperDescriptor() = default;
  ~TzkBaseRecordMapperDescriptor() override;
  TzkBaseRecordMapperDescriptor(const TzkBaseRecordMapperDescriptor&) = delete;
  TzkBaseRecordMapperDescriptor& operator=(const TzkBaseRecordMapperDescriptor&) = delete;

  // Integer 1.
  virtual void SaveToWriter(TzkWriter& writer, int engineVersion) const;
  // Integer 1; another value raises 15498 "Incompatible stream".
  virtual void LoadFromReader(TzkReader& reader);
  // Same class (overrides add their data).
  virtual bool IsEqual(const TzkBaseRecordMapperDescriptor& other) const;

  // The class name as an identifier, then SaveToWriter.
  void WriteWithClassName(TzkWriter& writer, int engineVersion) const;
  // Reads the identifier, creates the class of that name and loads it: 15499
  // "RecordMapperDescriptor class is not supported: <name>" for a name of no
  // registered class (or of a class that cannot be created).
  static std::unique_ptr<TzkBaseRecordMapperDescriptor> CreateFromReader(TzkReader& reader);
};
