/*
 * Finds, builds and serves key engines whatever their key layout. A descriptor's class name is
 * turned into an engine name, looked up in a process-wide registry, and the factory found there
 * builds the engine; the constructor then fixes the key length, its buffer pool and any filter.
 * The record compares build two temporary keys through the virtual BuildKey and hand them to
 * CompareKeys, so a derived engine has to supply little more than those two, InitKey and
 * GetKeyFieldValue. The registry lives until the last matching unregister call.
 */
#include "zksdKeyEngineBase.h"

#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zksdStartupInternal.h"

namespace {

std::mutex gKeyEngineBaseMutex;
int gKeyEngineBaseStarts = 0;  // guarded by gKeyEngineBaseMutex

const TzkBaseKeyEngine::TClass& LookUpEngineClass(const TzkBaseKeyDescriptor& descriptor) {
  const std::string name = TzkBaseKeyEngine::EngineClassNameFor(descriptor.ClassName());
  const TzkBaseKeyEngine::TClass* cls = TzkBaseKeyEngine::RegistryVariable().Find(name);
  // A class registered without a Create function counts as unknown, so CreateForDescriptor can
  // call the pointer without testing it.
  if (!cls || !cls->Factory().Create) {
    throw EzkBaseKeyEngineException(15503, zkFormat("Unknown %s engine: \"%s\"", "Key", name));
  }
  return *cls;
}

}  // namespace

const TzkBaseKeyEngine::TClass& TzkBaseKeyEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseKeyEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkKeyEngineClassOps>& TzkBaseKeyEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkKeyEngineClassOps> registry;
  return registry;
}

TzkBaseKeyEngine::TzkBaseKeyEngine(const TzkBaseKeyDescriptor& descriptor) : descriptor_(descriptor) {
  SetKeyLength(descriptor.GetKeyLength());
  if (const TzkBaseFilterDescriptor* filter = descriptor.GetFilter()) {
    filter_ = TzkBaseFilterEngine::CreateForDescriptor(*filter, descriptor.FindRelatedOf<TzkFieldsDescriptor>());
    // A key engine whose filter stayed inactive would index every record:
    // a refusal is raised, never dropped.
    zkCheckError(filter_->ActivateFilter(zkNoFilterHandle));
  }
}

TzkBaseKeyEngine::~TzkBaseKeyEngine() = default;

void TzkBaseKeyEngine::SetKeyLength(int32_t length) {
  // A key that cannot exist (no key field) is refused before the pool,
  // which takes only positive sizes, is asked for it.
  if (length <= 0) {
    throw EzkBaseKeyEngineException(10004, zkFormat("Invalid key length: %d", length));
  }
  keyLength_ = length;
  // The pool follows the length. A derived constructor that sets another length must do so before
  // the first AllocKey, because FreeKey returns buffers to the pool held at that moment.
  pool_ = zkGetPool(static_cast<size_t>(length));
}

std::string TzkBaseKeyEngine::EngineClassNameFor(std::string_view descriptorClassName) {
  return zkReplaceDescriptorName(descriptorClassName, "Engine");
}

std::unique_ptr<TzkBaseKeyEngine> TzkBaseKeyEngine::CreateForDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  return LookUpEngineClass(descriptor).Factory().Create(descriptor);
}

void TzkBaseKeyEngine::CheckKeyDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  const TClass& cls = LookUpEngineClass(descriptor);
  // CheckDescriptor is optional in the class operations; a class without one accepts the
  // descriptor once the lookup succeeds.
  if (cls.Factory().CheckDescriptor) cls.Factory().CheckDescriptor(descriptor);
}

void TzkBaseKeyEngine::CheckDescriptor(const TzkBaseKeyDescriptor&) {}

void* TzkBaseKeyEngine::AllocKey() const {
  void* key = zkPoolAlloc(pool_);
  InitKey(key);
  return key;
}

void TzkBaseKeyEngine::FreeKey(void*& key) const { zkPoolFreeAndNil(pool_, key); }

void TzkBaseKeyEngine::CopyKey(const void* source, void* target) const {
  // memmove lets source and target overlap, even be the same buffer.
  std::memmove(target, source, static_cast<size_t>(keyLength_));
}

int TzkBaseKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  return CompareKeys(key1, key2, 0, 0);
}

int TzkBaseKeyEngine::CompareRecords(const void* record1, const void* record2, int32_t fieldCount,
                                     int32_t partialLength, int64_t refNr1, int64_t refNr2) const {
  // The scoped buffers go back to the pool when either build throws. Ignoring the filter matters
  // here: a record the filter rejects still gets a key to compare.
  TzkKeyBuffer key1(*this), key2(*this);
  if (TzkErrorCode code = BuildKey(record1, key1.Get(), true, refNr1)) throw EzkBaseKeyEngineException(code);
  if (TzkErrorCode code = BuildKey(record2, key2.Get(), true, refNr2)) throw EzkBaseKeyEngineException(code);
  return CompareKeys(key1.Get(), key2.Get(), fieldCount, partialLength);
}

int TzkBaseKeyEngine::CompareRecordsFullRef(const void* record1, const void* record2, int64_t refNr1,
                                            int64_t refNr2) const {
  return CompareRecords(record1, record2, 0, 0, refNr1, refNr2);
}

int TzkBaseKeyEngine::CompareRecordsFull(const void* record1, const void* record2) const {
  // Both reference numbers are passed as 0, so a key made from the reference number alone cannot
  // tell the records apart here.
  return CompareRecords(record1, record2, 0, 0, 0, 0);
}

bool TzkBaseKeyEngine::KeyHasNull(const void*) const { return false; }

void TzkBaseKeyEngine::ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const {
  // The buffer is a key, not a record, so the index counts key fields and -1 asks for all of them.
  GetKeyFieldValue(buffer, index, value);
}

void TzkBaseKeyEngine::KeyToText(const void* key, std::string& text) const {
  text.clear();
  try {
    TzkVariant value;
    GetKeyFieldValue(key, -1, value);
    // A composite key of two or more fields arrives as an array: the values 12 and O'Neil give 12,
    // 'O''Neil'.
    if (value.IsVariantArray()) {
      std::string joined;
      const auto& items = value.Items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += zkValueToKeyText(items[i]);
      }
      text = std::move(joined);
    } else {
      text = zkValueToKeyText(value);
    }
  } catch (const std::exception&) {
    text.clear();
  }
}

std::string zkValueToKeyText(const TzkVariant& value) {
  if (value.IsNull()) return "NULL";
  if (value.IsEmpty()) return "EMPTY";
  try {
    if (value.IsString()) {
      const std::string raw = value.VarType() == varOleStr ? zkWideToAnsi(value.WideValue()) : value.AnsiValue();
      std::string quoted = "'";
      for (char c : raw) {
        quoted += c;
        if (c == '\'') quoted += '\'';
      }
      quoted += '\'';
      return quoted;
    }
    return zkVarToStr(value);
  } catch (const Exception& e) {
    return "[Error: " + e.Message() + "]";
  }
}

void zksdRegisterKeyEngineBase() {
  std::lock_guard<std::mutex> guard(gKeyEngineBaseMutex);
  ++gKeyEngineBaseStarts;
}

void zksdUnregisterKeyEngineBase() {
  std::lock_guard<std::mutex> guard(gKeyEngineBaseMutex);
  // A stop without a start does nothing. After two starts the first stop only lowers the count to
  // 1, and the second frees the registry.
  if (gKeyEngineBaseStarts == 0 || --gKeyEngineBaseStarts > 0) return;
  TzkBaseKeyEngine::RegistryVariable().Free();
}
