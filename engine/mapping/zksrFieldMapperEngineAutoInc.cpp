/*
 * Follows the values that reach an auto-increment target field and writes the running maximum to
 * the target cursor. Start has to run before the first MapField, since it sets the counter that
 * the records are compared with, and Finish settles the last value. MapField looks only at the
 * target record, so the field's converter or default must already have run.
 */
#include "zksrFieldMapperEngineAutoInc.h"

#include <algorithm>
#include <mutex>

#include "zkllTypes.h"
#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"
#include "zksdMappingStartupInternal.h"

namespace {

std::mutex gFieldMapperEngineAutoIncMutex;
int gFieldMapperEngineAutoIncStarts = 0;  // guarded by gFieldMapperEngineAutoIncMutex

// Start and Finish return nothing, so a failing cursor call leaves them as an exception; MapField
// passes the code back instead.
void Check(TzkErrorCode code) {
  if (code != 0) throw EzkFieldMapperEngineException(code);
}

}  // namespace

const TzkBaseFieldMapperEngine::TClass& TzkFieldMapperEngineAutoInc::StaticClassInfo() noexcept {
  static const TClass info("TzkFieldMapperEngineAutoInc", &TzkBaseFieldMapperEngine::StaticClassInfo(),
                           &TzkFieldMapperEngineAutoInc::Construct);
  return info;
}

std::unique_ptr<TzkBaseFieldMapperEngine> TzkFieldMapperEngineAutoInc::Construct(
    const TzkFieldMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor, TzkAbstractCursor* targetCursor) {
  return std::make_unique<TzkFieldMapperEngineAutoInc>(descriptor, sourceCursor, targetCursor);
}

TzkFieldMapperEngineAutoInc::TzkFieldMapperEngineAutoInc(const TzkFieldMapperDescriptor& descriptor,
                                                         TzkAbstractCursor* sourceCursor,
                                                         TzkAbstractCursor* targetCursor)
    : targetCursor_(targetCursor), useDefault_(descriptor.GetUseDefault()) {
  zkAssert(targetCursor != nullptr && targetCursor->GetTableDescriptor() != nullptr,
           "Auto-increment mapper without target cursor");
  targetFields_ = targetCursor->GetTableDescriptor()->GetFieldsDescriptor();
  // A null sourceCursor_ is what tells Start and Finish to leave the source table's counter out,
  // even if the caller passed a source cursor.
  if (!descriptor.GetSourceFieldName().empty()) {
    zkAssert(sourceCursor != nullptr, "Auto-increment mapper without source cursor");
    sourceCursor_ = sourceCursor;
  }
  targetIndex_ = targetFields_->GetFieldIndex(descriptor.GetTargetFieldName());
  if (targetIndex_ < 0) throw EzkFieldMapperEngineException(zkErrInvalidFieldName, zkStdTextPlaceholder);
  // MapField loads and stores the field as a 32-bit little-endian number, which needs these 4
  // bytes.
  zkAssert(targetFields_->GetField(targetIndex_)->GetLength() >= 4, "Auto-increment field shorter than 4 bytes");
}

TzkFieldMapperEngineAutoInc::~TzkFieldMapperEngineAutoInc() = default;

void TzkFieldMapperEngineAutoInc::Start() {
  counter_ = 0;
  if (sourceCursor_) Check(sourceCursor_->GetAutoIncValue(counter_));
  Check(targetCursor_->SetAutoIncValue(counter_));
}

TzkErrorCode TzkFieldMapperEngineAutoInc::MapField(const uint8_t* /*sourceRecord*/, uint8_t* targetRecord) {
  // A null pointer here stands for a NULL field, so the branch below must clear the NULL flag
  // before it asks for the address again to store the number.
  uint8_t* field = targetFields_->GetFieldDataPtr(targetIndex_, targetRecord);
  if (field) {
    const uint32_t value = zkLoadLE32(field);
    // With the counter at 7, a value of 5 changes nothing and saves the cursor call; 12 becomes
    // the counter, and the next NULL field with UseDefault gets 13.
    if (value <= counter_) return 0;
    counter_ = value;
  } else if (useDefault_) {
    ++counter_;
    targetFields_->SetFieldNull(targetIndex_, targetRecord, false);
    zkStoreLE32(targetFields_->GetFieldDataPtr(targetIndex_, targetRecord), counter_);
  } else {
    return 0;
  }
  return targetCursor_->SetAutoIncValue(counter_);
}

void TzkFieldMapperEngineAutoInc::Finish() {
  // The source counter is read again because it can lie above every mapped value: with a source
  // counter of 30 and a highest mapped value of 25, the target ends at 30.
  if (sourceCursor_) {
    uint32_t sourceCounter = 0;
    Check(sourceCursor_->GetAutoIncValue(sourceCounter));
    counter_ = std::max(counter_, sourceCounter);
  }
  Check(targetCursor_->SetAutoIncValue(counter_));
}

void zksrRegisterFieldMapperEngineAutoInc() {
  std::lock_guard lock(gFieldMapperEngineAutoIncMutex);
  if (gFieldMapperEngineAutoIncStarts++ > 0) return;
  try {
    // Registered under the field type, not as a general engine class: this is how a field engine
    // finds it for a target of type zktAutoInc.
    TzkBaseFieldMapperEngine::RegisterSpecialEngine(TzkFieldMapperEngineAutoInc::StaticClassInfo(), zktAutoInc);
  } catch (...) {
    --gFieldMapperEngineAutoIncStarts;
    throw;
  }
}

void zksrUnregisterFieldMapperEngineAutoInc() {
  std::lock_guard lock(gFieldMapperEngineAutoIncMutex);
  if (gFieldMapperEngineAutoIncStarts == 0 || --gFieldMapperEngineAutoIncStarts > 0) return;
  TzkBaseFieldMapperEngine::UnregisterSpecialEngine(TzkFieldMapperEngineAutoInc::StaticClassInfo(), zktAutoInc);
}
