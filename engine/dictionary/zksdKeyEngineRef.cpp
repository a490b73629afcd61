/*
 * Makes the RefNr itself the index key: BuildKey writes it as 8 little-endian bytes, and the key
 * compares load both values back and order them as signed numbers. The record compares leave the
 * records alone and order the two RefNrs passed in. The engine object also serves as the info of
 * its single field. Registration is counted, so the class is added on the first start and removed
 * on the last stop.
 */
#include "zksdKeyEngineRef.h"

#include <cstring>
#include <mutex>

#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdStartupInternal.h"

namespace {

std::mutex gKeyEngineRefMutex;
int gKeyEngineRefStarts = 0;  // guarded by gKeyEngineRefMutex

std::unique_ptr<TzkBaseKeyEngine> CreateRefKeyEngine(const TzkBaseKeyDescriptor& descriptor) {
  return std::make_unique<TzkRefKeyEngine>(descriptor);
}

constexpr int32_t kRefKeyLength = 8;

}  // namespace

const TzkBaseKeyEngine::TClass& TzkRefKeyEngine::StaticClassInfo() noexcept {
  static const TzkBaseKeyEngine::TClass info(
      "TzkRefKeyEngine", &TzkBaseKeyEngine::StaticClassInfo(),
      TzkKeyEngineClassOps{&CreateRefKeyEngine, &TzkRefKeyEngine::CheckDescriptor});
  return info;
}

TzkRefKeyEngine::TzkRefKeyEngine(const TzkBaseKeyDescriptor& descriptor) : TzkBaseKeyEngine(descriptor) {
  SetKeyLength(kRefKeyLength);
}

void TzkRefKeyEngine::CheckDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  const auto* ref = dynamic_cast<const TzkRefKeyDescriptor*>(&descriptor);
  if (!ref) throw EInvalidCast();
  (void)ref->GetKeyLength();
}

void TzkRefKeyEngine::CopyKey(const void* source, void* target) const { std::memmove(target, source, kRefKeyLength); }

void TzkRefKeyEngine::InitKey(void* key) const { std::memset(key, 0, kRefKeyLength); }

// A null record is accepted as long as no filter has to read it. With a filter in force, a null
// record gives 9986 and a rejected one gives 1; the key buffer stays unwritten in both cases.
TzkErrorCode TzkRefKeyEngine::BuildKey(const void* record, void* key, bool ignoreFilter, int64_t refNr) const {
  if (!ignoreFilter && GetFilterEngine()) {
    if (!record) return 9986;
    if (FilterRejects(record)) return 1;
  }
  zkStoreLEInt64(key, refNr);
  return 0;
}

// The values must be loaded before comparing: 256 is stored as 00 01 and 1 as 01 00 (then zeros),
// so a plain byte compare would put 256 first.
int TzkRefKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t, int32_t) const {
  return zkCompareInt64(zkLoadLEInt64(key1), zkLoadLEInt64(key2));
}

int TzkRefKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  return zkCompareInt64(zkLoadLEInt64(key1), zkLoadLEInt64(key2));
}

int TzkRefKeyEngine::CompareRecords(const void*, const void*, int32_t, int32_t, int64_t refNr1,
                                    int64_t refNr2) const {
  return zkCompareInt64(refNr1, refNr2);
}

int TzkRefKeyEngine::CompareRecordsFullRef(const void*, const void*, int64_t refNr1, int64_t refNr2) const {
  return zkCompareInt64(refNr1, refNr2);
}

void TzkRefKeyEngine::GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const {
  if (index != -1 && index != 0) zkCheckError(9999);
  value = TzkVariant::FromInt64(zkLoadLEInt64(key));
}

bool TzkRefKeyEngine::KeyHasNull(const void*) const { return false; }

bool TzkRefKeyEngine::GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type,
                                   int32_t& units, bool& isNull, const void*& data) const {
  // A non-empty name overrides the index; an unknown name becomes -1 and fails the next test.
  if (!name.empty()) index = GetFieldIndex(name);
  if (index != 0) return false;
  type = zktInt64;
  units = 0;
  isNull = buffer == nullptr;
  data = buffer;
  return true;
}

int32_t TzkRefKeyEngine::GetFieldIndex(std::string_view name) const {
  return zkSameClassName(name, kFieldName) ? 0 : -1;
}

IzkFieldInfo* TzkRefKeyEngine::GetFieldInfo(int32_t index) const {
  // The caller gets the engine itself, so the pointer is good only while the engine lives.
  return index == 0 ? const_cast<TzkRefKeyEngine*>(this) : nullptr;
}

void zksdRegisterRefKeyEngine() {
  std::lock_guard<std::mutex> guard(gKeyEngineRefMutex);
  if (gKeyEngineRefStarts++ > 0) return;
  try {
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkRefKeyEngine>();
  } catch (...) {
    // Takes back the count so that a later call tries the registration again.
    --gKeyEngineRefStarts;
    throw;
  }
}

void zksdUnregisterRefKeyEngine() {
  std::lock_guard<std::mutex> guard(gKeyEngineRefMutex);
  if (gKeyEngineRefStarts == 0 || --gKeyEngineRefStarts > 0) return;
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkRefKeyEngine>();
}
