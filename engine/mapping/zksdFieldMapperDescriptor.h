// Field mapper descriptor: how one target field of a restructured, packed,
// copied or recovered table is filled.
//
// A descriptor names the source field (empty: the target field has no
// source and receives its default value or NULL), the target field and the
// data-loss action that decides what happens when a value does not fit the
// target. Descriptors are plain data; the field mapper engine
// (zksdFieldMapperEngineBase.h) is created from them.
//
// Stream form (docs/formats/mapper-descriptors.md), written with its class
// name:
//   identifier   class name ("TzkFieldMapperDescriptor")
//   ANSI string  SourceFieldName (may be empty)
//   ANSI string  TargetFieldName
//   ANSI string  action name: "dlaFail", "dlaNull" or "dlaBestFit"
//   integer 1    (SaveToWriter starts here)
//   Boolean      UseDefault
// An action name that is none of the three (letter case ignored) reads as
// the invalid action: the descriptor never takes the best-fit routines and
// its conversion errors are returned as under dlaFail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllRegisterableEngine.h"
#include "zkllStreams.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkMapperDescriptorException, EzkBaseRegisterableDescriptorException);

// What a conversion that would lose data does.
enum TzkDataLossAction : uint8_t {
  dlaFail = 0,     // the record's conversion fails with the routine's code
  dlaNull = 1,     // the target becomes NULL (or its default value)
  dlaBestFit = 2,  // the nearest representable value is stored
};
// The action of a descriptor whose stored action name was unknown. It is
// kept as read (and written back as an empty name); it behaves like dlaFail.
inline constexpr TzkDataLossAction zkInvalidDataLossAction = static_cast<TzkDataLossAction>(0xFF);

// "dlaFail", "dlaNull", "dlaBestFit"; empty for any other value.
std::string_view zkDataLossActionName(TzkDataLossAction action) noexcept;
// The action of a name (ASCII letter case ignored); zkInvalidDataLossAction
// for any other name.
TzkDataLossAction zkDataLossActionFromName(std::string_view name) noexcept;

// The version of the mapper descriptor stream bodies (the leading and
// trailing integers).
inline constexpr int32_t zkMapperStreamFormat = 1;

class TzkFieldMapperDescriptor;

// The family's constructor: (SourceFieldName, DataLossAction, TargetFieldName).
using TzkFieldMapperDescriptorFactory = std::unique_ptr<TzkFieldMapperDescriptor> (*)(std::string_view source,
                                                                                     TzkDataLossAction action,
                                                                                     std::string_view target);

class TzkFieldMapperDescriptor : public TzkBaseRegisterableDescriptor {
 public:
  using TClass = TzkFamilyClassInfo<TzkFieldMapperDescriptorFactory>;
  ZK_CLASS_INFO(TClass)
  // The field mapper descriptor family.
  static TzkRegistryVariable<TzkFieldMapperDescriptorFactory>& RegistryVariable() noexcept;

  TzkFieldMapperDescriptor(std::string_view sourceFieldName, TzkDataLossAction action,
                           std::string_view targetFieldName);
  ~TzkFieldMapperDescriptor() override;

  const std::string& GetSourceFieldName() const noexcept { return sourceFieldName_; }
  void SetSourceFieldName(std::string_view name) { sourceFieldName_ = name; }
  // The key of the descriptor in its record mapper descriptor: change it
  // only while the descriptor is in no list.
  const std::string& GetTargetFieldName() const noexcept { return targetFieldName_; }
  void SetTargetFieldName(std::string_view name) { targetFieldName_ = name; }
  TzkDataLossAction GetDataLossAction() const noexcept { return action_; }
  void SetDataLossAction(TzkDataLossAction action) noexcept { action_ = action; }
  // True only for dlaBestFit (the invalid action never asks for best fit).
  bool IsBestFit() const noexcept { return action_ == dlaBestFit; }
  bool GetUseDefault() const noexcept { return useDefault_; }
  void SetUseDefault(bool value) noexcept { useDefault_ = value; }

  // The body after the three strings: Integer 1, Boolean UseDefault.
  virtual void SaveToWriter(TzkWriter& writer, int engineVersion) const;
  // Integer 1 (15498 "Incompatible stream" otherwise), Boolean UseDefault.
  virtual void LoadFromReader(TzkReader& reader);

  // The whole form: class name, the three strings, SaveToWriter.
  void WriteWithClassName(TzkWriter& writer, int engineVersion) const;
  // Reads the whole form: 15499 "FieldMapperDescriptor class is not
  // supported: <name>" for a name of no registered class; a failure while
  // the body is read frees the new descriptor and passes on.
  static std::unique_ptr<TzkFieldMapperDescriptor> CreateFromReader(TzkReader& reader);

  // Same class and same properties (names compared exactly).
  bool IsEqual(const TzkFieldMapperDescriptor& other) const;

  // The family constructor of this class.
  static std::unique_ptr<TzkFieldMapperDescriptor> Construct(std::string_view source, TzkDataLossAction action,
                                                             std::string_view target);

 private:
  std::string sourceFieldName_;
  std::string targetFieldName_;
  TzkDataLossAction action_;
  bool useDefault_ = false;
};
