/*
 * Maps whole records by running a list of field engines in a fixed order. The constructor first
 * builds the engines of the given descriptors and marks the target fields they cover, then adds
 * engines for uncovered fields that need a default or a special engine. Start, MapRecord and
 * Finish walk that same list, so a caller brackets its records with one Start and one Finish.
 */
#include "zksrRecordMapperEngine.h"

#include <mutex>

#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"
#include "zksdMappingStartupInternal.h"
#include "zksdRecordMapperDescriptor.h"

namespace {

std::mutex gRecordMapperEngineMutex;
int gRecordMapperEngineStarts = 0;  // guarded by gRecordMapperEngineMutex

}  // namespace

const TzkBaseRecordMapperEngine::TClass& TzkRecordMapperEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkRecordMapperEngine", &TzkBaseRecordMapperEngine::StaticClassInfo(),
                           &TzkRecordMapperEngine::Construct);
  return info;
}

std::unique_ptr<TzkBaseRecordMapperEngine> TzkRecordMapperEngine::Construct(
    const TzkBaseRecordMapperDescriptor& descriptor, TzkAbstractCursor* sourceCursor,
    TzkAbstractCursor* targetCursor) {
  return std::make_unique<TzkRecordMapperEngine>(descriptor, sourceCursor, targetCursor);
}

TzkRecordMapperEngine::TzkRecordMapperEngine(const TzkBaseRecordMapperDescriptor& descriptor,
                                             TzkAbstractCursor* sourceCursor, TzkAbstractCursor* targetCursor) {
  // The static_cast below is unchecked, so a descriptor of another class has to be turned away
  // here.
  if (!descriptor.InheritsFrom(TzkRecordMapperDescriptor::StaticClassInfo())) throw EInvalidCast();
  const auto& records = static_cast<const TzkRecordMapperDescriptor&>(descriptor);
  zkAssert(targetCursor != nullptr && targetCursor->GetTableDescriptor() != nullptr,
           "Record mapper engine without target cursor");
  const TzkFieldsDescriptor& targetFields = *targetCursor->GetTableDescriptor()->GetFieldsDescriptor();

  // One flag per target field, by position; the second loop skips the fields flagged here.
  std::vector<bool> mapped(static_cast<size_t>(targetFields.GetFieldCount()), false);
  engines_.reserve(static_cast<size_t>(records.GetCount()));
  for (int32_t i = 0; i < records.GetCount(); ++i) {
    const TzkFieldMapperDescriptor& field = *records.GetItem(i);
    engines_.push_back(TzkBaseFieldMapperEngine::CreateForDescriptor(field, sourceCursor, targetCursor));
    if (!field.GetTargetFieldName().empty()) {
      const int32_t index = targetFields.GetFieldIndex(field.GetTargetFieldName());
      if (index >= 0) mapped[static_cast<size_t>(index)] = true;
    }
  }

  const bool defaultUnmapped = records.GetDefaultUnmapped();
  for (int32_t i = 0; i < targetFields.GetFieldCount(); ++i) {
    if (mapped[static_cast<size_t>(i)]) continue;
    const TzkFieldDescriptor& field = *targetFields.GetField(i);
    // Example: of the unmapped fields ID (auto-increment), City (with a default) and Note
    // (neither), ID gets an engine in either case, City only with DefaultUnmapped, and Note none.
    if (!((defaultUnmapped && field.GetDefaultValue() != nullptr) ||
          TzkBaseFieldMapperEngine::HasSpecialEngine(field.GetFieldType()))) {
      continue;
    }
    // The empty source name makes the field engine work without a converter, so only the default
    // value and the special engine act on the field.
    auto own = std::make_unique<TzkFieldMapperDescriptor>("", dlaFail, field.GetName());
    own->SetUseDefault(defaultUnmapped);
    // The descriptor goes into unmapped_ before its engine is made, because the engine may keep a
    // reference to it. Growth of the vector moves only the pointers, so the descriptors stay at
    // their addresses.
    unmapped_.push_back(std::move(own));
    engines_.push_back(TzkBaseFieldMapperEngine::CreateForDescriptor(*unmapped_.back(), sourceCursor, targetCursor));
  }
}

TzkRecordMapperEngine::~TzkRecordMapperEngine() {
  // Engines refer to the descriptors made for them: free them first.
  engines_.clear();
}

void TzkRecordMapperEngine::Start() {
  for (const auto& engine : engines_) engine->Start();
}

void TzkRecordMapperEngine::Finish() {
  for (const auto& engine : engines_) engine->Finish();
}

TzkErrorCode TzkRecordMapperEngine::MapRecord(const uint8_t* sourceRecord, uint8_t* targetRecord) {
  for (const auto& engine : engines_) {
    // The first failing field ends the record, and the fields mapped before it keep their new
    // values in targetRecord. The caller must not take the target as complete when the code is not
    // 0.
    if (const TzkErrorCode code = engine->MapField(sourceRecord, targetRecord)) return code;
  }
  return 0;
}

void zksrRegisterRecordMapperEngine() {
  std::lock_guard lock(gRecordMapperEngineMutex);
  // Later starts only raise the count, so each successful call needs its own unregister call
  // before the class is removed.
  if (gRecordMapperEngineStarts++ > 0) return;
  try {
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkRecordMapperEngine>();
  } catch (...) {
    --gRecordMapperEngineStarts;
    throw;
  }
}

void zksrUnregisterRecordMapperEngine() {
  std::lock_guard lock(gRecordMapperEngineMutex);
  if (gRecordMapperEngineStarts == 0 || --gRecordMapperEngineStarts > 0) return;
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkRecordMapperEngine>();
}
