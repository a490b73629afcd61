// The special engine of auto-increment target fields: it keeps the new
// table's auto-increment counter in step with the values mapped into it.
//
//   Start   the counter := the source table's counter (when the descriptor
//           names a source field), else 0; stored as the target table's.
//   record  a non-NULL target value above the counter (unsigned) becomes
//           the counter and is stored; a NULL target with UseDefault takes
//           counter + 1 (numbered 1, 2, 3 ... for a field without source);
//           otherwise nothing.
//   Finish  the counter := the larger of it and the source table's counter
//           (when there is a source); stored.
// The counter goes through the cursors' GetAutoIncValue / SetAutoIncValue
// (stored without lock or transaction); their failures raise at Start and
// Finish and are returned by MapField.
#pragma once

#include <cstdint>
#include <memory>

#include "zksdFieldMapperEngineBase.h"

class TzkFieldsDescriptor;

class TzkFieldMapperEngineAutoInc : public TzkBaseFieldMapperEngine {
 public:
  ZK_CLASS_INFO(TzkBaseFieldMapperEngine::TClass)

  // 10038 when the target field is missing.
  TzkFieldMapperEngineAutoInc(const TzkFieldMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
                              TzkAbstractCursor* targetCursor);
  ~TzkFieldMapperEngineAutoInc() override;

  void Start() override;
  void Finish() override;
  [[nodiscard]] TzkErrorCode MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) override;

  uint32_t GetCounter() const noexcept { return counter_; }

  static std::unique_ptr<TzkBaseFieldMapperEngine> Construct(const TzkFieldMapperDescriptor& descriptor,
                                                             TzkAbstractCursor* sourceCursor,
                                                             TzkAbstractCursor* targetCursor);

 private:
  TzkAbstractCursor* sourceCursor_ = nullptr;  // only with a source field
  TzkAbstractCursor* targetCursor_;
  const TzkFieldsDescriptor* targetFields_;
  int32_t targetIndex_;
  bool useDefault_;
  uint32_t counter_ = 0;
};
