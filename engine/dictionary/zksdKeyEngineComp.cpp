/*
 * Builds, compares and reads keys made of several fields, with or without null flags in front.
 * Setup turns the key descriptor into one slot per key field, holding offsets and function
 * pointers, and the build, compare and read code then works from those slots in key order. The
 * shared templates take a Nulls switch: the nullable engine runs them with true, the no-null
 * engine with false, which removes the flag handling at compile time. Records are compared
 * directly from their own fields, without building keys, so the record and key compares must keep
 * the same order. Registration is counted, and the first start and last stop do the work.
 */
#include "zksdKeyEngineComp.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksdStartupInternal.h"

namespace {

std::mutex gKeyEngineCompMutex;
int gKeyEngineCompStarts = 0;  // guarded by gKeyEngineCompMutex

// Gives each engine class an ordinary function whose address can go into its class operations, as
// a constructor has no address.
template <class T>
std::unique_ptr<TzkBaseKeyEngine> CreateKeyEngine(const TzkBaseKeyDescriptor& descriptor) {
  return std::make_unique<T>(descriptor);
}

const TzkCompKeyDescriptor& AsCompKeyDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(&descriptor);
  // A descriptor of another kind, such as one for reference keys, stops construction here instead
  // of being read as a composite one.
  if (!comp) throw EInvalidCast();
  return *comp;
}

// The insertion in Setup and the search in GetFieldIndex both go through this compare. They must
// share one order, or the binary search would miss names that are present.
int CompareNames(const std::pair<std::string, int32_t>& entry, std::string_view name) noexcept {
  return zkCompareClassNames(entry.first, name);
}

}  // namespace

const TzkBaseKeyEngine::TClass& TzkCompKeyEngine::StaticClassInfo() noexcept {
  static const TzkBaseKeyEngine::TClass info(
      "TzkCompKeyEngine", &TzkBaseKeyEngine::StaticClassInfo(),
      TzkKeyEngineClassOps{&CreateKeyEngine<TzkCompKeyEngine>, &TzkCompKeyEngine::CheckDescriptor});
  return info;
}

const TzkBaseKeyEngine::TClass& TzkNoNullCompKeyEngine::StaticClassInfo() noexcept {
  static const TzkBaseKeyEngine::TClass info(
      "TzkNoNullCompKeyEngine", &TzkCompKeyEngine::StaticClassInfo(),
      TzkKeyEngineClassOps{&CreateKeyEngine<TzkNoNullCompKeyEngine>, &TzkCompKeyEngine::CheckDescriptor});
  return info;
}

// ---- Construction -----------------------------------------------------------------

TzkCompKeyEngine::TzkCompKeyEngine(const TzkBaseKeyDescriptor& descriptor) : TzkBaseKeyEngine(descriptor) {
  const TzkCompKeyDescriptor& comp = AsCompKeyDescriptor(descriptor);
  // Rounds up to whole bytes: 8 key fields need 1 flag byte, 9 need 2, and the first slot starts
  // right after them.
  Setup(descriptor, (comp.GetKeyFieldCount() + 7) / 8);
}

TzkCompKeyEngine::TzkCompKeyEngine(const TzkBaseKeyDescriptor& descriptor, TzkNoNullFlags)
    : TzkBaseKeyEngine(descriptor) {
  AsCompKeyDescriptor(descriptor);
  Setup(descriptor, 0);
}

TzkCompKeyEngine::~TzkCompKeyEngine() = default;

void TzkCompKeyEngine::Setup(const TzkBaseKeyDescriptor& descriptor, int32_t nullBytes) {
  const TzkCompKeyDescriptor& comp = AsCompKeyDescriptor(descriptor);
  fields_ = comp.FindRelatedOf<TzkFieldsDescriptor>();
  // Without a related fields descriptor the record's null flags are taken to start at offset 0.
  nullFlagsOffset_ = fields_ ? fields_->GetNullFlagsOffset() : 0;
  nullBytes_ = nullBytes;
  const int32_t n = comp.GetKeyFieldCount();
  engines_.reserve(static_cast<size_t>(n));
  slots_.reserve(static_cast<size_t>(n));
  // Summed in 64 bits, so an oversized layout cannot wrap round and match the key length in the
  // check at the end.
  int64_t offset = nullBytes;
  for (int32_t i = 0; i < n; ++i) {
    const TzkKeyFieldDescriptor& keyField = *comp.GetKeyField(i);
    engines_.push_back(TzkCompositeKeyFieldEngine::CreateForKeyField(keyField));
    const TzkCompositeKeyFieldEngine& e = *engines_.back();

    std::string name = keyField.GetField()->GetName();
    // The key-field engine's name becomes part of the lookup name, so a field CITY with engine X
    // is found as CITY_X, not as CITY.
    if (!keyField.GetKeyFieldEngine().empty()) name += "_" + keyField.GetKeyFieldEngine();
    auto at = std::lower_bound(names_.begin(), names_.end(), std::string_view(name),
                               [](const auto& entry, std::string_view value) { return CompareNames(entry, value) < 0; });
    // When two key fields yield the same name, the first in key order keeps it; the later one can
    // still be reached by index.
    if (at == names_.end() || CompareNames(*at, name) != 0) names_.insert(at, {std::move(name), i});

    TzkSlot slot{};
    slot.engine = &e;
    // The procedures are plain pointers that take the engine as their first argument, so a slot's
    // engine and its procedures must always come from the same key field.
    slot.keyCompare = e.GetKeyCompareProc();
    slot.partialKeyCompare = e.GetPartialKeyCompareProc();
    slot.recordCompare = e.GetRecordCompareProc();
    slot.partialRecordCompare = e.GetPartialRecordCompareProc();
    slot.build = e.GetBuildProc();
    slot.keyOffset = static_cast<int32_t>(offset);
    slot.recordOffset = e.GetFieldOffset();
    slot.fieldNumber = e.GetFieldNumber();
    // The sign is the answer when only the second side is NULL. With 1, a NULL first side gives -1
    // and sorts first; with -1 it gives 1 and sorts last.
    slot.nullSign = e.GetNullsLast() ? -1 : 1;
    slot.filterNulls = e.GetFilterNulls();
    slot.filterValues = e.GetFilterValues();
    slots_.push_back(slot);
    offset += e.GetKeySize();
  }
  // The descriptor's key length and the slots laid out here describe the
  // same buffer.
  zkAssert(offset == GetKeyLength(), "composite key layout differs from the key length");
}

void TzkCompKeyEngine::CheckDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  TzkBaseKeyEngine::CheckDescriptor(descriptor);
  const TzkCompKeyDescriptor& comp = AsCompKeyDescriptor(descriptor);
  for (int32_t i = 0; i < comp.GetKeyFieldCount(); ++i) TzkCompositeKeyFieldEngine::CheckKeyField(*comp.GetKeyField(i));
}

bool TzkCompKeyEngine::AllowsKeyIteration() const noexcept {
  // The leading key field decides, as keys are ordered by it first. A filtered index is refused
  // because records its filter rejects have no key in it.
  return !slots_.empty() && slots_[0].engine->AllowsKeyIteration() && GetKeyDescriptor().GetFilter() == nullptr;
}

// ---- Keys ---------------------------------------------------------------------------

void TzkCompKeyEngine::InitKey(void* key) const {
  // Zeroing the whole buffer gives slots that are never written, and any bytes a build leaves
  // alone, a fixed content instead of leftovers from the pool.
  std::memset(key, 0, static_cast<size_t>(GetKeyLength()));
  // Every field starts as NULL. BuildKeyImpl relies on this: it clears the flag of each field it
  // fills and simply skips the NULL ones.
  std::memset(key, 0xFF, static_cast<size_t>(nullBytes_));
}

bool TzkCompKeyEngine::IsKeyFieldNull(const uint8_t* key, int32_t index) const noexcept {
  // A key without flag bytes starts with its first slot, so testing a bit there would read field
  // data as a flag.
  return nullBytes_ > 0 && zkTestBit(key, index);
}

template <bool Nulls>
TzkErrorCode TzkCompKeyEngine::BuildKeyImpl(const uint8_t* record, uint8_t* key, bool ignoreFilter) const {
  if (!record) return 9986;
  // The filter is asked before the key is touched, so a record rejected here leaves the buffer as
  // it was.
  if (!ignoreFilter && FilterRejects(record)) return 1;
  InitKey(key);
  const uint8_t* nullFlags = record + nullFlagsOffset_;
  for (size_t i = 0; i < slots_.size(); ++i) {
    const TzkSlot& s = slots_[i];
    if constexpr (Nulls) {
      // The record's flags are numbered by table field, the key's by position in the key. If the
      // first key field is field number 9, bit 9 of the record flags decides bit 0 of the key
      // flags.
      if (zkTestBit(nullFlags, s.fieldNumber)) {
        // Leaving here means the key may be half built, so on answer 1 the buffer's content must
        // not be used.
        if (s.filterNulls && !ignoreFilter) return 1;
        continue;
      }
      if (s.filterValues && !ignoreFilter) return 1;
    }
    s.build(*s.engine, record + s.recordOffset, key + s.keyOffset);
    // The flag is cleared only for a field whose image was just written, so a clear flag means the
    // slot holds a value.
    if constexpr (Nulls) zkClearBit(key, static_cast<int>(i));
  }
  return 0;
}

bool TzkCompKeyEngine::SameKeyFields(const void* record1, const void* record2) const {
  // A key field's image is built from its null flag and its bytes alone;
  // a filter may read other fields. Blob fields hold references whose
  // content may change behind equal bytes.
  if (!record1 || !record2 || GetFilterEngine() || GetKeyDescriptor().GetFilter()) return false;
  const auto* a = static_cast<const uint8_t*>(record1);
  const auto* b = static_cast<const uint8_t*>(record2);
  for (const TzkSlot& s : slots_) {
    if (zkIsBlobType(s.engine->GetFieldType())) return false;
    const bool nullA = zkTestBit(a + nullFlagsOffset_, s.fieldNumber);
    if (nullA != zkTestBit(b + nullFlagsOffset_, s.fieldNumber)) return false;
    // Two NULLs give the same key image, whatever bytes lie behind them in the records.
    if (nullA) continue;
    // Compares the full stored length, so records that differ only in bytes the key ignores answer
    // false. That is the harmless direction: the caller loses a shortcut, while a wrong true would
    // leave a stale key.
    if (std::memcmp(a + s.recordOffset, b + s.recordOffset, static_cast<size_t>(s.engine->GetFieldLength())) != 0)
      return false;
  }
  return true;
}

TzkErrorCode TzkCompKeyEngine::BuildKey(const void* record, void* key, bool ignoreFilter, int64_t) const {
  return BuildKeyImpl<true>(static_cast<const uint8_t*>(record), static_cast<uint8_t*>(key), ignoreFilter);
}

namespace {

// The number of full fields of a compare (see CompareKeys); -1 compares
// nothing.
inline int32_t FullFieldCount(int32_t fieldCount, bool partial, int32_t n) noexcept {
  if (fieldCount < 0) return -1;
  // With three key fields, count 0 and a partial length, no field is compared in full and the
  // partial compare falls on the first field.
  if (fieldCount == 0) return partial ? 0 : n;
  // A partial compare needs a field left over. With three key fields, count 3 gives 3 full fields,
  // but with a partial length it gives 2 and the third is compared partially; count 1 gives 1, and
  // the second is partial.
  return std::min(fieldCount, partial ? n - 1 : n);
}

}  // namespace

int TzkCompKeyEngine::ComparePartialKeyField(const TzkSlot& s, const uint8_t* a, const uint8_t* b,
                                             int32_t partialLength) const {
  // A field type without a partial compare is compared whole, and the partial length is ignored.
  return s.partialKeyCompare ? s.partialKeyCompare(*s.engine, a, b, partialLength) : s.keyCompare(*s.engine, a, b);
}

template <bool Nulls>
int TzkCompKeyEngine::CompareKeysImpl(const uint8_t* key1, const uint8_t* key2, int32_t fieldCount,
                                      int32_t partialLength) const {
  const int32_t n = static_cast<int32_t>(slots_.size());
  const bool partial = partialLength > 0;
  const int32_t c = FullFieldCount(fieldCount, partial, n);
  if (c < 0) return 0;
  for (int32_t i = 0; i < c; ++i) {
    const TzkSlot& s = slots_[static_cast<size_t>(i)];
    if constexpr (Nulls) {
      const bool null1 = zkTestBit(key1, i), null2 = zkTestBit(key2, i);
      if (null1 || null2) {
        // Two NULLs are equal, so the next field decides. The slots must not be compared when
        // either flag is set, as a NULL field's slot holds no value.
        if (null1 && null2) continue;
        return null1 ? -s.nullSign : s.nullSign;
      }
    }
    if (int r = s.keyCompare(*s.engine, key1 + s.keyOffset, key2 + s.keyOffset)) return r;
  }
  // With a partial length, c reaches n only when the key has no fields; otherwise slot c exists.
  if (!partial || c >= n) return 0;
  const TzkSlot& s = slots_[static_cast<size_t>(c)];
  if constexpr (Nulls) {
    const bool null1 = zkTestBit(key1, c), null2 = zkTestBit(key2, c);
    if (null1 || null2) return null1 == null2 ? 0 : (null1 ? -s.nullSign : s.nullSign);
  }
  return ComparePartialKeyField(s, key1 + s.keyOffset, key2 + s.keyOffset, partialLength);
}

template <bool Nulls>
int TzkCompKeyEngine::CompareRecordsImpl(const uint8_t* record1, const uint8_t* record2, int32_t fieldCount,
                                         int32_t partialLength) const {
  const int32_t n = static_cast<int32_t>(slots_.size());
  const bool partial = partialLength > 0;
  const int32_t c = FullFieldCount(fieldCount, partial, n);
  if (c < 0) return 0;
  // The flags are read at the records' own null flag offset, and by field number rather than key
  // position as in CompareKeysImpl. Apart from that both functions take the same steps, and a
  // change to the NULL or partial rules in one must be made in the other.
  const uint8_t* flags1 = record1 + nullFlagsOffset_;
  const uint8_t* flags2 = record2 + nullFlagsOffset_;
  for (int32_t i = 0; i < c; ++i) {
    const TzkSlot& s = slots_[static_cast<size_t>(i)];
    if constexpr (Nulls) {
      const bool null1 = zkTestBit(flags1, s.fieldNumber), null2 = zkTestBit(flags2, s.fieldNumber);
      if (null1 || null2) {
        if (null1 && null2) continue;
        return null1 ? -s.nullSign : s.nullSign;
      }
    }
    if (int r = s.recordCompare(*s.engine, record1 + s.recordOffset, record2 + s.recordOffset)) return r;
  }
  if (!partial || c >= n) return 0;
  const TzkSlot& s = slots_[static_cast<size_t>(c)];
  if constexpr (Nulls) {
    const bool null1 = zkTestBit(flags1, s.fieldNumber), null2 = zkTestBit(flags2, s.fieldNumber);
    if (null1 || null2) return null1 == null2 ? 0 : (null1 ? -s.nullSign : s.nullSign);
  }
  const uint8_t* a = record1 + s.recordOffset;
  const uint8_t* b = record2 + s.recordOffset;
  // Falls back to the whole-field compare just as ComparePartialKeyField does for keys.
  return s.partialRecordCompare ? s.partialRecordCompare(*s.engine, a, b, partialLength)
                                : s.recordCompare(*s.engine, a, b);
}

int TzkCompKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                                  int32_t partialLength) const {
  return CompareKeysImpl<true>(static_cast<const uint8_t*>(key1), static_cast<const uint8_t*>(key2), fieldCount,
                               partialLength);
}

int TzkCompKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  return CompareKeysImpl<true>(static_cast<const uint8_t*>(key1), static_cast<const uint8_t*>(key2), 0, 0);
}

// The reference numbers are ignored: two different records with equal key fields compare as 0.
int TzkCompKeyEngine::CompareRecords(const void* record1, const void* record2, int32_t fieldCount,
                                     int32_t partialLength, int64_t, int64_t) const {
  return CompareRecordsImpl<true>(static_cast<const uint8_t*>(record1), static_cast<const uint8_t*>(record2),
                                  fieldCount, partialLength);
}

int TzkCompKeyEngine::CompareRecordsFullRef(const void* record1, const void* record2, int64_t, int64_t) const {
  return CompareRecordsImpl<true>(static_cast<const uint8_t*>(record1), static_cast<const uint8_t*>(record2), 0, 0);
}

int TzkCompKeyEngine::CompareRecordsFull(const void* record1, const void* record2) const {
  return CompareRecordsImpl<true>(static_cast<const uint8_t*>(record1), static_cast<const uint8_t*>(record2), 0, 0);
}

bool TzkCompKeyEngine::KeyHasNull(const void* key) const {
  const auto* flags = static_cast<const uint8_t*>(key);
  const int32_t n = GetKeyFieldCount();
  // Only flag bytes filled completely by key fields are tested whole. With 10 key fields that is
  // byte 0.
  for (int32_t byte = 0; byte < n / 8; ++byte) {
    if (flags[byte] != 0) return true;
  }
  if (const int32_t rest = n % 8) {
    // The spare bits of the last flag byte are not fields.
    if (flags[n / 8] & ((1u << rest) - 1)) return true;
  }
  return false;
}

// ---- Field values -----------------------------------------------------------------------

void TzkCompKeyEngine::FieldValue(const uint8_t* key, int32_t index, TzkVariant& value) const {
  // The index is used unchecked, so callers must pass one within the key fields.
  if (IsKeyFieldNull(key, index)) {
    value = TzkVariant::Null();
    return;
  }
  const TzkSlot& s = slots_[static_cast<size_t>(index)];
  s.engine->KeyFieldToVariant(key + s.keyOffset, value);
}

void TzkCompKeyEngine::GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const {
  const auto* k = static_cast<const uint8_t*>(key);
  const int32_t n = GetKeyFieldCount();
  if (index == -1) {
    if (n < 2) {
      if (n == 1) {
        FieldValue(k, 0, value);
      } else {
        value = TzkVariant();
      }
      return;
    }
    // The array keeps key order, and a NULL field takes its place as a Null value, so positions
    // match key field indexes.
    std::vector<TzkVariant> items(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) FieldValue(k, i, items[static_cast<size_t>(i)]);
    value = TzkVariant::FromArray(std::move(items));
    return;
  }
  if (index < 0 || index >= n) zkCheckError(9999);
  FieldValue(k, index, value);
}

bool TzkCompKeyEngine::GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type,
                                    int32_t& units, bool& isNull, const void*& data) const {
  // A name takes precedence over the index passed in. An unknown name becomes -1 and fails the
  // range check that follows.
  if (!name.empty()) index = GetFieldIndex(name);
  if (index < 0 || index >= GetKeyFieldCount()) return false;
  const TzkSlot& s = slots_[static_cast<size_t>(index)];
  type = s.engine->GetFieldType();
  units = s.engine->GetUnits();
  const auto* key = static_cast<const uint8_t*>(buffer);
  // A missing buffer is reported as NULL, but type and units are already set, so a caller can ask
  // for them without having a key.
  isNull = !key || IsKeyFieldNull(key, index);
  data = nullptr;
  if (isNull) return true;
  const uint8_t* p = key + s.keyOffset;
  if (type == zktShortString) {
    // The first byte of a short string is its length. It is capped by the room in the slot: with a
    // key size of 11, a length byte of 200 gives 10 units, so a reader stays inside the slot.
    units = std::min<int32_t>(p[0], s.engine->GetKeySize() - 1);
    // Skips the length byte, so data points at the characters.
    data = p + 1;
  } else {
    data = p;
  }
  return true;
}

int32_t TzkCompKeyEngine::GetFieldIndex(std::string_view name) const {
  auto at = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const auto& entry, std::string_view value) { return CompareNames(entry, value) < 0; });
  // lower_bound gives the first entry not below the name, which may be a different one, hence the
  // second compare for equality.
  if (at == names_.end() || CompareNames(*at, name) != 0) return -1;
  return at->second;
}

IzkFieldInfo* TzkCompKeyEngine::GetFieldInfo(int32_t index) const {
  if (index < 0 || index >= GetKeyFieldCount()) return nullptr;
  // The slot keeps a const pointer while the interface returns a mutable one. The object belongs
  // to this engine and must not be used after it is gone.
  return const_cast<TzkCompositeKeyFieldEngine*>(slots_[static_cast<size_t>(index)].engine);
}

// ---- No-null composite keys ----------------------------------------------------------------

TzkNoNullCompKeyEngine::TzkNoNullCompKeyEngine(const TzkBaseKeyDescriptor& descriptor)
    : TzkCompKeyEngine(descriptor, TzkNoNullFlags{}) {}

// There are no flag bytes to set. BuildKeyImpl reaches this version through the virtual call.
void TzkNoNullCompKeyEngine::InitKey(void* key) const { std::memset(key, 0, static_cast<size_t>(GetKeyLength())); }

TzkErrorCode TzkNoNullCompKeyEngine::BuildKey(const void* record, void* key, bool ignoreFilter, int64_t) const {
  // The record's null flags are not looked at, so each slot is built from the field's bytes, and
  // the per-field settings that filter NULLs or values have no effect. The index filter still
  // applies.
  return BuildKeyImpl<false>(static_cast<const uint8_t*>(record), static_cast<uint8_t*>(key), ignoreFilter);
}

int TzkNoNullCompKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t fieldCount,
                                        int32_t partialLength) const {
  // A no-null key has no flags to test; the nullable variant would take bits of the first slot for
  // them.
  return CompareKeysImpl<false>(static_cast<const uint8_t*>(key1), static_cast<const uint8_t*>(key2), fieldCount,
                                partialLength);
}

int TzkNoNullCompKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  return CompareKeysImpl<false>(static_cast<const uint8_t*>(key1), static_cast<const uint8_t*>(key2), 0, 0);
}

int TzkNoNullCompKeyEngine::CompareRecords(const void* record1, const void* record2, int32_t fieldCount,
                                           int32_t partialLength, int64_t, int64_t) const {
  // Skips the records' null flags, to match the order of keys built without them.
  return CompareRecordsImpl<false>(static_cast<const uint8_t*>(record1), static_cast<const uint8_t*>(record2),
                                   fieldCount, partialLength);
}

int TzkNoNullCompKeyEngine::CompareRecordsFullRef(const void* record1, const void* record2, int64_t,
                                                  int64_t) const {
  return CompareRecordsImpl<false>(static_cast<const uint8_t*>(record1), static_cast<const uint8_t*>(record2), 0, 0);
}

int TzkNoNullCompKeyEngine::CompareRecordsFull(const void* record1, const void* record2) const {
  return CompareRecordsImpl<false>(static_cast<const uint8_t*>(record1), static_cast<const uint8_t*>(record2), 0, 0);
}

// ---- Unit ----------------------------------------------------------------------------------

void zksdRegisterCompKeyEngines() {
  std::lock_guard<std::mutex> guard(gKeyEngineCompMutex);
  // Only the first start registers the classes; later ones just raise the count.
  if (gKeyEngineCompStarts++ > 0) return;
  try {
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkCompKeyEngine>();
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkNoNullCompKeyEngine>();
  } catch (...) {
    // Takes the start back, so a later call tries to register again instead of finding a count
    // above zero and returning early.
    --gKeyEngineCompStarts;
    // The first class may already be registered when the second fails, and must not stay behind
    // after a failed start.
    TzkBaseRegisterableEngine::UnregisterEngineClass<TzkCompKeyEngine>();
    throw;
  }
}

void zksdUnregisterCompKeyEngines() {
  std::lock_guard<std::mutex> guard(gKeyEngineCompMutex);
  // An unmatched stop is ignored, and the classes stay registered while any start is still open.
  if (gKeyEngineCompStarts == 0 || --gKeyEngineCompStarts > 0) return;
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkNoNullCompKeyEngine>();
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkCompKeyEngine>();
}
