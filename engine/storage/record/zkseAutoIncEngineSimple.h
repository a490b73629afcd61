// The simple auto-increment engine ("wd2fQhonpmn").
//
// Header section (default name "AutoInc", 4 bytes): the counter, an
// unsigned 32-bit value, the last value handed out. A new section holds the
// initial value minus the step (32-bit wrap-around), so the first value
// handed out is the initial value. Initial value and step come from a
// TzkAdvAutoIncDescriptor; any other descriptor gives 1 and 1.
//
// NextValue adds the step (signed) and stores the sum modulo 2^32; it
// refuses (9731) when the counter plus a positive step would pass
// 4294967295. A step of 0 would hand out one value for ever: the dictionary
// check refuses it, and NextValue raises for a table that stores one
// (such tables still open).
#pragma once

#include <cstdint>
#include <memory>

#include "zksrAutoIncEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkseAutoIncEngineException, EzkBaseSubEngineException);

inline constexpr uint16_t zkAutoIncSectionSize = 4;

class TzkSimpleAutoIncEngine final : public TzkBaseAutoIncEngine {
 public:
  ZK_CLASS_INFO(TClass)

  TzkSimpleAutoIncEngine(const TzkBaseAutoIncDescriptor& descriptor, TzkBaseTransaction* transaction,
                         TzkBlockAccessList accesses);
  static std::unique_ptr<TzkBaseAutoIncEngine> New(const TzkBaseAutoIncDescriptor& descriptor,
                                                   TzkBaseTransaction* transaction, TzkBlockAccessList accesses);
  // 10004 for a step of 0.
  static void CheckDescriptor(const TzkBaseAutoIncDescriptor& descriptor);

  uint32_t NextValue(TzkBaseTransaction& transaction) override;
  uint32_t GetLast(TzkBaseTransaction* transaction) override;
  void SetLast(TzkBaseTransaction& transaction, uint32_t value) override;

  int32_t InitialValue() const noexcept { return initialValue_; }
  int32_t Step() const noexcept { return step_; }
  uint16_t SectionOffset() const noexcept { return sectionOffset_; }

 private:
  uint16_t sectionOffset_ = 0;
  int32_t initialValue_ = 1;
  int32_t step_ = 1;
};
