// The field mapper engine of a TzkFieldMapperDescriptor.
//
// Made for one target field: it finds the target field (and the source
// field, when the descriptor names one) in the tables of the two cursors,
// takes the converter for the pair (zksdFieldMapperBase.h), the target's
// default-value engine when the descriptor asks for defaults and the field
// has one, and the special engine of the target's type.
//
// MapField, per record:
//   - no source field, or the source field is NULL: the default value when
//     there is a default-value engine (its answer decides the target's NULL
//     flag), otherwise the target stays as the caller prepared it;
//   - otherwise the converter runs: 0 clears the target's NULL flag; 10002
//     under dlaNull, or 1 under any action, stores the default value (or
//     NULL) and counts as success; any other code (10002 under dlaFail or
//     the invalid action, I/O errors of BLOB conversions under any action)
//     is returned at once and the special engine is not called;
//   - on success the special engine (if any) has the last word.
#pragma once

#include <cstdint>
#include <memory>

#include "zksdFieldMapperBase.h"
#include "zksdFieldMapperEngineBase.h"

class TzkFieldsDescriptor;
class TzkFieldDescriptor;
class TzkBaseDefaultValueEngine;

class TzkFieldMapperEngine : public TzkBaseFieldMapperEngine {
 public:
  ZK_CLASS_INFO(TzkBaseFieldMapperEngine::TClass)

  // 10038 "... Field "X" not in target dictionary" / "... not in source
  // dictionary" for a missing field; 10002 when the pair of types has no
  // converter.
  TzkFieldMapperEngine(const TzkFieldMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
                       TzkAbstractCursor* targetCursor);
  ~TzkFieldMapperEngine() override;

  void Start() override;
  void Finish() override;
  [[nodiscard]] TzkErrorCode MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) override;

  int32_t GetTargetFieldIndex() const noexcept { return targetIndex_; }
  int32_t GetSourceFieldIndex() const noexcept { return sourceIndex_; }  // -1 without a source
  TzkDataLossAction GetDataLossAction() const noexcept { return action_; }
  bool HasConverter() const noexcept { return mapper_ != nullptr; }
  bool HasDefaultEngine() const noexcept { return defaultEngine_ != nullptr; }
  TzkBaseFieldMapperEngine* GetSpecialEngine() const noexcept { return special_.get(); }

  static std::unique_ptr<TzkBaseFieldMapperEngine> Construct(const TzkFieldMapperDescriptor& descriptor,
                                                             TzkAbstractCursor* sourceCursor,
                                                             TzkAbstractCursor* targetCursor);

 private:
  // The default value into the target field, or NULL without one.
  void ApplyDefaultOrNull(uint8_t* targetRecord) const;

  const TzkFieldsDescriptor* sourceFields_ = nullptr;
  const TzkFieldsDescriptor* targetFields_ = nullptr;
  int32_t sourceIndex_ = -1;
  int32_t sourceOffset_ = 0;
  int32_t targetIndex_ = -1;
  int32_t targetOffset_ = 0;
  TzkDataLossAction action_;
  TzkFieldMapperPtr mapper_;
  std::unique_ptr<TzkBaseDefaultValueEngine> defaultEngine_;
  std::unique_ptr<TzkBaseFieldMapperEngine> special_;
};
