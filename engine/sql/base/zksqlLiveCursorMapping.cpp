/*
 * Translates records between two table layouts, internal (the source) and external (the mapped
 * record), one field at a time. Two index maps pair the fields, and external columns that have a
 * calculator are computed from the source record instead. Each mapping call points both proxies at
 * the caller's buffers, copies, and puts the earlier buffers back. SetProxies must come before any
 * mapping or SetColumnCalculator call, since it supplies the proxies and sizes the calculator
 * list.
 */
#include "zksqlLiveCursorMapping.h"

#include <utility>

#include "zkllConvertException.h"
#include "zksqlFieldProxy.h"

namespace {

// Points a proxy at a record for the scope and restores its buffer on
// every path.
class TBufferSwap {
 public:
  TBufferSwap(TzkSqlTableProxy& proxy, const void* record) noexcept
      : proxy_(proxy), previous_(proxy.SwapRecordBuffer(static_cast<uint8_t*>(const_cast<void*>(record)))) {}
  ~TBufferSwap() { (void)proxy_.SwapRecordBuffer(previous_); }
  // A copy would put the previous buffer back a second time, possibly after another swap.
  TBufferSwap(const TBufferSwap&) = delete;
  TBufferSwap& operator=(const TBufferSwap&) = delete;

 private:
  TzkSqlTableProxy& proxy_;
  uint8_t* previous_;
};

// Blob fields hand over their reference rather than their contents; other values travel through a
// variant.
void CopyField(TzkSqlFieldProxy& from, TzkSqlFieldProxy& to) {
  if (to.IsBlob()) {
    to.SetBlobRef(from.GetBlobRef());
    return;
  }
  TzkVariant value;
  from.GetValue(nullptr, value);
  (void)to.SetValue(value, false, true);
}

// Returns -1 for no counterpart, also when the index is outside the map. With map {2, -1}, index 0
// gives 2, while 1, 5 and -1 give -1.
int32_t Entry(const std::vector<int32_t>& map, int32_t index) noexcept {
  return index >= 0 && static_cast<size_t>(index) < map.size() ? map[static_cast<size_t>(index)] : -1;
}

}  // namespace

TzkSqlLiveCursorMappingHandler::TzkSqlLiveCursorMappingHandler(std::unique_ptr<TzkDataDictionary> dictionary)
    : TzkBaseMappingHandler(std::move(dictionary)) {}

TzkSqlLiveCursorMappingHandler::~TzkSqlLiveCursorMappingHandler() = default;

void TzkSqlLiveCursorMappingHandler::SetProxies(std::unique_ptr<TzkSqlTableProxy> internal,
                                                std::unique_ptr<TzkSqlTableProxy> external) {
  internal_ = std::move(internal);
  external_ = std::move(external);
  // Drops calculators set for the earlier external table, so they have to be set again after this
  // call.
  calculators_.clear();
  if (external_) calculators_.resize(static_cast<size_t>(external_->GetFieldCount()));
}

void TzkSqlLiveCursorMappingHandler::SetFieldMaps(std::vector<int32_t> internalToExternal,
                                                  std::vector<int32_t> externalToInternal) {
  internalToExternal_ = std::move(internalToExternal);
  externalToInternal_ = std::move(externalToInternal);
}

void TzkSqlLiveCursorMappingHandler::SetColumnCalculator(int32_t column,
                                                         std::unique_ptr<IzkSqlColumnCalculator> calculator) {
  zkAssert(column >= 0 && static_cast<size_t>(column) < calculators_.size(), "column calculator out of range");
  calculators_[static_cast<size_t>(column)] = std::move(calculator);
}

int32_t TzkSqlLiveCursorMappingHandler::MapFieldToSource(int32_t field) const {
  return Entry(externalToInternal_, field);
}

int32_t TzkSqlLiveCursorMappingHandler::MapFieldFromSource(int32_t sourceField) const {
  return Entry(internalToExternal_, sourceField);
}

void TzkSqlLiveCursorMappingHandler::CopyToSource() {
  for (int32_t i = 0; i < external_->GetFieldCount(); ++i) {
    const int32_t target = Entry(externalToInternal_, i);
    if (target != -1) CopyField(*external_->GetField(i), *internal_->GetField(target));
  }
}

void TzkSqlLiveCursorMappingHandler::CopyFromSource(const void* source) {
  for (int32_t i = 0; i < internal_->GetFieldCount(); ++i) {
    const int32_t target = Entry(internalToExternal_, i);
    if (target != -1) CopyField(*internal_->GetField(i), *external_->GetField(target));
  }
  // Runs after the plain copy, so a calculator's value replaces one copied into the same column.
  for (size_t i = 0; i < calculators_.size(); ++i) {
    if (!calculators_[i]) continue;
    TzkVariant value;
    calculators_[i]->Evaluate(source, value);
    (void)external_->GetField(static_cast<int32_t>(i))->SetValue(value, false, true);
  }
}

// Exceptions become the returned error code; fields copied before the failure stay written in the
// source record.
TzkErrorCode TzkSqlLiveCursorMappingHandler::MapRecordToSource(const void* mapped, void* source) {
  try {
    TBufferSwap internal(*internal_, source);
    TBufferSwap external(*external_, mapped);
    CopyToSource();
    return 0;
  } catch (...) {
    return zkConvertCurrentException();
  }
}

// Has no return value, so the outcome is kept in lastFromSourceCode_, which the next call
// overwrites.
void TzkSqlLiveCursorMappingHandler::MapRecordFromSource(const void* source, void* mapped) {
  try {
    TBufferSwap internal(*internal_, source);
    TBufferSwap external(*external_, mapped);
    CopyFromSource(source);
    lastFromSourceCode_ = 0;
  } catch (...) {
    lastFromSourceCode_ = zkConvertCurrentException();
  }
}
