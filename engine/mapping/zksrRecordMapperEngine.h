// The record mapper engine of a TzkRecordMapperDescriptor.
//
// It owns one field mapper engine per field mapper descriptor (in the
// descriptor's order) and one per *unmapped* target field that needs one:
// a field with a default value when the descriptor's DefaultUnmapped is
// set, and every field whose type has a special engine (auto-increment).
// For those it makes field mapper descriptors of its own (no source,
// dlaFail, UseDefault = DefaultUnmapped).
//
// A target field is unmapped when no engine of a field mapper descriptor
// resolved to it; membership is decided by the field's position as the
// field lookup found it, the same case-insensitive name equality the
// engines use, so every field name maps or stays unmapped consistently.
#pragma once

#include <memory>
#include <vector>

#include "zksdFieldMapperDescriptor.h"
#include "zksdFieldMapperEngineBase.h"
#include "zksdRecordMapperEngineBase.h"

class TzkRecordMapperEngine : public TzkBaseRecordMapperEngine {
 public:
  ZK_CLASS_INFO(TzkBaseRecordMapperEngine::TClass)

  // Engines created before a failure are freed with the partly built
  // engine; the failure passes on (10038, 10002, 15503, ...).
  TzkRecordMapperEngine(const TzkBaseRecordMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
                        TzkAbstractCursor* targetCursor);
  ~TzkRecordMapperEngine() override;

  void Start() override;
  void Finish() override;
  [[nodiscard]] TzkErrorCode MapRecord(const uint8_t* sourceRecord, uint8_t* targetRecord) override;

  size_t GetFieldEngineCount() const noexcept { return engines_.size(); }
  TzkBaseFieldMapperEngine* GetFieldEngine(size_t index) const { return engines_.at(index).get(); }
  // The descriptors made for unmapped fields, in target field order.
  const std::vector<std::unique_ptr<TzkFieldMapperDescriptor>>& GetUnmappedDescriptors() const noexcept {
    return unmapped_;
  }

  static std::unique_ptr<TzkBaseRecordMapperEngine> Construct(const TzkBaseRecordMapperDescriptor& descriptor,
                                                              TzkAbstractCursor* sourceCursor,
                                                              TzkAbstractCursor* targetCursor);

 private:
  // Declared first, so the engines that refer to them go first.
  std::vector<std::unique_ptr<TzkFieldMapperDescriptor>> unmapped_;
  std::vector<std::unique_ptr<TzkBaseFieldMapperEngine>> engines_;
};
