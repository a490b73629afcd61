/*
 * Maps one field from a source record to a target record. The constructor turns the descriptor's
 * field names into indexes and byte offsets once, so that MapField can work per record on raw
 * record pointers without any name lookup. In MapField the converter's code picks between clearing
 * the NULL flag, storing the default or NULL, and giving up. The special engine then sees the
 * field as these steps left it. The register and unregister functions at the end share a start
 * count under a mutex, so they may be called in nested pairs.
 */
#include "zksrFieldMapperEngine.h"

#include <mutex>

#include "zkllFormat.h"
#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdMappingStartupInternal.h"

namespace {

std::mutex gFieldMapperEngineMutex;
int gFieldMapperEngineStarts = 0;  // guarded by gFieldMapperEngineMutex

// The result refers into the cursor's table descriptor and the engine keeps its address, so that
// descriptor has to outlive the engine.
const TzkFieldsDescriptor& CursorFields(TzkAbstractCursor* cursor) {
  zkAssert(cursor != nullptr, "Field mapper engine without cursor");
  TzkBaseTableDescriptor* table = cursor->GetTableDescriptor();
  zkAssert(table != nullptr && table->GetFieldsDescriptor() != nullptr, "Cursor without table descriptor");
  return *table->GetFieldsDescriptor();
}

[[noreturn]] void FieldNotFound(std::string_view name, std::string_view side) {
  throw EzkFieldMapperEngineException(
      zkErrInvalidFieldName, zkFormat("%s Field \"%s\" not in %s dictionary", zkStdTextPlaceholder, name, side));
}

}  // namespace

const TzkBaseFieldMapperEngine::TClass& TzkFieldMapperEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkFieldMapperEngine", &TzkBaseFieldMapperEngine::StaticClassInfo(),
                           &TzkFieldMapperEngine::Construct);
  return info;
}

std::unique_ptr<TzkBaseFieldMapperEngine> TzkFieldMapperEngine::Construct(const TzkFieldMapperDescriptor& descriptor,
                                                                          TzkAbstractCursor* sourceCursor,
                                                                          TzkAbstractCursor* targetCursor) {
  return std::make_unique<TzkFieldMapperEngine>(descriptor, sourceCursor, targetCursor);
}

TzkFieldMapperEngine::TzkFieldMapperEngine(const TzkFieldMapperDescriptor& descriptor,
                                           TzkAbstractCursor* sourceCursor, TzkAbstractCursor* targetCursor)
    : action_(descriptor.GetDataLossAction()) {
  targetFields_ = &CursorFields(targetCursor);
  targetIndex_ = targetFields_->GetFieldIndex(descriptor.GetTargetFieldName());
  if (targetIndex_ < 0) FieldNotFound(descriptor.GetTargetFieldName(), "target");
  const TzkFieldDescriptor& targetField = *targetFields_->GetField(targetIndex_);
  targetOffset_ = targetField.GetOffset();

  // Without a source name sourceFields_ stays null and mapper_ empty. With one, a missing
  // converter throws, so an empty mapper_ later means exactly "no source field".
  if (!descriptor.GetSourceFieldName().empty()) {
    sourceFields_ = &CursorFields(sourceCursor);
    sourceIndex_ = sourceFields_->GetFieldIndex(descriptor.GetSourceFieldName());
    if (sourceIndex_ < 0) FieldNotFound(descriptor.GetSourceFieldName(), "source");
    const TzkFieldDescriptor& sourceField = *sourceFields_->GetField(sourceIndex_);
    sourceOffset_ = sourceField.GetOffset();
    mapper_ = TzkBaseFieldMapper::CreateMapper(sourceField, sourceCursor, targetField, targetCursor, &descriptor);
    if (!mapper_) throw EzkFieldMapperEngineException(zkErrInvalidFieldTransformation, zkStdTextPlaceholder);
  }

  if (descriptor.GetUseDefault() && targetField.GetDefaultValue() != nullptr) {
    defaultEngine_ = TzkBaseDefaultValueEngine::CreateForDescriptor(*targetField.GetDefaultValue(), targetCursor);
  }
  special_ = CreateSpecialEngine(targetField.GetFieldType(), descriptor, sourceCursor, targetCursor);
}

TzkFieldMapperEngine::~TzkFieldMapperEngine() = default;

void TzkFieldMapperEngine::Start() {
  if (special_) special_->Start();
}

void TzkFieldMapperEngine::Finish() {
  if (special_) special_->Finish();
}

// Apply writes the value straight into the record and its answer sets the flag: true leaves the
// field non-NULL, while false or a missing default engine makes it NULL.
void TzkFieldMapperEngine::ApplyDefaultOrNull(uint8_t* targetRecord) const {
  const bool hasValue = defaultEngine_ && defaultEngine_->Apply(targetRecord + targetOffset_);
  targetFields_->SetFieldNull(targetIndex_, targetRecord, !hasValue);
}

TzkErrorCode TzkFieldMapperEngine::MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) {
  // The mapper_ test has to come first, because sourceFields_ is null when there is no source
  // field.
  if (!mapper_ || sourceFields_->IsFieldNull(sourceIndex_, sourceRecord)) {
    // ApplyDefaultOrNull would set the NULL flag if there were no default engine. The test avoids
    // that, so a value the caller already put into the target survives.
    if (defaultEngine_) ApplyDefaultOrNull(targetRecord);
  } else {
    const TzkErrorCode code = mapper_->Convert(sourceRecord + sourceOffset_, targetRecord + targetOffset_);
    if (code == 0) {
      targetFields_->SetFieldNull(targetIndex_, targetRecord, false);
    } else if (code == zkFieldMapStoreNull || (code == zkErrInvalidFieldTransformation && action_ == dlaNull)) {
      // Only a value that does not fit turns into NULL or the default;
      // other failures pass on under every action.
      ApplyDefaultOrNull(targetRecord);
    } else {
      return code;
    }
  }
  // Also reached after a NULL or default was stored, which lets an auto-increment engine number a
  // field that is still NULL.
  return special_ ? special_->MapField(sourceRecord, targetRecord) : 0;
}

void zksrRegisterFieldMapperEngine() {
  std::lock_guard lock(gFieldMapperEngineMutex);
  // Only the step from 0 to 1 registers. If that throws, the count returns to 0 and a later call
  // tries again.
  if (gFieldMapperEngineStarts++ > 0) return;
  try {
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkFieldMapperEngine>();
  } catch (...) {
    --gFieldMapperEngineStarts;
    throw;
  }
}

void zksrUnregisterFieldMapperEngine() {
  std::lock_guard lock(gFieldMapperEngineMutex);
  // After two starts the first stop goes from 2 to 1 and returns, and the second reaches 0 and
  // unregisters. A stop at count 0 does nothing.
  if (gFieldMapperEngineStarts == 0 || --gFieldMapperEngineStarts > 0) return;
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkFieldMapperEngine>();
}
