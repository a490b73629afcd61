/*
 * Gives SQL code access to the columns of a cursor's current record. A table proxy takes a cursor,
 * allocates a record buffer for it and makes one field proxy per column, which converts between
 * variants and the bytes at its offset in that buffer. A read is answered from the grouping key
 * when one covers the table, otherwise from the null flag, the BLOB or the record bytes. For a
 * BLOB the record holds just a number, and the content travels through the owner's cursor. Name
 * look-ups in larger tables share a sorted index attached to the table object. When a table proxy
 * ends, its listeners are told first, then the fields go, then the cursor.
 */
#include "zksqlFieldProxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zkllUtils.h"
#include "zksdNativeVariantConverter.h"
#include "zksqlDefinitions.h"
#include "zksrServerCursorMapping.h"
#include "zksrServerTableCursor.h"

namespace {

// While this is null, GetValue and ReadsStoredBytes skip the grouping step altogether.
TzkSqlGroupKeyResolver gGroupKeyResolver = nullptr;
TzkSqlFieldProxyFactory gFieldProxyFactory = nullptr;

// The function's address also serves as a mark: the table proxy compares its factory with it to
// choose the shorter way of setting up fields.
std::unique_ptr<TzkSqlFieldProxy> NewPlainFieldProxy(TzkSqlTableProxy* owner, int32_t fieldNumber) {
  return std::make_unique<TzkSqlFieldProxy>(owner, fieldNumber);
}

// SetMetaShape spells out the same four types, so a new BLOB type has to be added in both places.
bool IsBlobType(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

}  // namespace

void zkSetSqlGroupKeyResolver(TzkSqlGroupKeyResolver resolver) noexcept { gGroupKeyResolver = resolver; }

void zkSetSqlFieldProxyFactory(TzkSqlFieldProxyFactory factory) noexcept { gFieldProxyFactory = factory; }

TzkSqlFieldProxyFactory zkGetSqlFieldProxyFactory() noexcept { return gFieldProxyFactory; }

// Table proxies behave the same with this factory as with none, since they fall back to the plain
// one on null.
void zksqlRegisterFieldProxyFactory() { gFieldProxyFactory = &NewPlainFieldProxy; }

void zksqlUnregisterFieldProxyFactory() noexcept { gFieldProxyFactory = nullptr; }

// ---- TzkSqlFieldProxy ----------------------------------------------------------------

TzkSqlFieldProxy::TzkSqlFieldProxy(TzkSqlTableProxy* owner, int32_t fieldNumber)
    : fieldNumber_(fieldNumber), owner_(owner) {
  // The owner must already have its fields descriptor, which is why the table proxy sets that up
  // before it makes any field.
  fields_ = owner_->GetFieldsDescriptor();
  zkAssert(fields_ != nullptr, "field proxy over a table without fields");
  descriptor_ = fields_->GetField(fieldNumber);
  realType_ = descriptor_->GetFieldType();
  // Auto-increment and record-revision columns are converted as plain 32-bit words; realType_
  // keeps the declared type for code that must tell them apart.
  type_ = (realType_ == zktAutoInc || realType_ == zktRecRev) ? zktWord32 : realType_;
  isBlob_ = IsBlobType(realType_);
  // Layout facts are copied here so that reads and writes need no descriptor look-up.
  // RebindDescriptor does not refresh them.
  bufferOffset_ = descriptor_->GetOffset();
  bufferLength_ = static_cast<uint32_t>(descriptor_->GetLength());
  units_ = static_cast<uint32_t>(descriptor_->GetUnits());
  decimals_ = static_cast<uint32_t>(descriptor_->GetDecimals());
  if (TzkLocaleDescriptor* locale = descriptor_->GetLocaleDescriptor()) codePage_ = locale->GetStorageCodePage();
}

// The nullptr argument only selects this overload. It looks up no descriptor; SetMetaShape
// supplies the type and sizes instead.
TzkSqlFieldProxy::TzkSqlFieldProxy(TzkSqlTableProxy* owner, int32_t fieldNumber, std::nullptr_t) noexcept
    : fieldNumber_(fieldNumber), owner_(owner) {}

// Units double as the buffer length, so 10 units report a length of 10 whatever the type. No
// record offset is set.
void TzkSqlFieldProxy::SetMetaShape(TzkFieldType type, int32_t units) noexcept {
  type_ = type;
  realType_ = type;
  units_ = static_cast<uint32_t>(units);
  bufferLength_ = static_cast<uint32_t>(units);
  decimals_ = 0;
  calculated_ = true;
  isBlob_ = type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

TzkSqlFieldProxy::~TzkSqlFieldProxy() = default;

void TzkSqlFieldProxy::RaiseCode(TzkErrorCode code) { throw EzkSqlFieldProxyException(code); }

std::string TzkSqlFieldProxy::GetName() const { return descriptor_ ? descriptor_->GetName() : std::string(); }

std::string TzkSqlFieldProxy::GetDescription() const {
  return descriptor_ ? descriptor_->GetDescription() : std::string();
}

// The buffer is asked for on each call and not remembered, because SwapRecordBuffer can put
// another one in place.
bool TzkSqlFieldProxy::IsNull() const { return fields_->IsFieldNull(fieldNumber_, owner_->GetRecordBuffer()); }

int32_t TzkSqlFieldProxy::GetUnits() const { return static_cast<int32_t>(units_); }

int32_t TzkSqlFieldProxy::GetLength() const { return static_cast<int32_t>(bufferLength_); }

// Text counts 8 per byte of length and other types 4, apart from the fixed GUID size: an Int32 of
// length 4 gives 16, a ShortString of length 21 gives 168. The switch is on type_, so an
// auto-increment column counts as a 32-bit word.
int32_t TzkSqlFieldProxy::GetHashKeySize() const {
  switch (type_) {
    case zktGuid:
      return 320;
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktBlobWideMemo:
      return 8 * GetLength();
    default:
      return 4 * GetLength();
  }
}

int32_t TzkSqlFieldProxy::GetDecimals() const { return static_cast<int32_t>(decimals_); }

// While the context has a grouping key over this very table, the value comes from the key and the
// record is not read. A field that is missing from the key then raises an error and does not fall
// back to the record.
void TzkSqlFieldProxy::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (context && gGroupKeyResolver) {
    const IzkSqlGroupKeySource* key = gGroupKeyResolver(context);
    // A key over another table does not concern this field, which is then read from its own record
    // as usual.
    if (key && key->GetKeyTable() == owner_) {
      const std::string name = GetName();
      for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
        if (!zkSameTextAscii(key->GetKeyFieldName(i), name)) continue;
        if (key->IsKeyFieldNull(i)) {
          value = TzkVariant::Null();
        } else {
          // The key's bytes are decoded with this field's own type, length, units and decimals, so
          // the key must hold them in the record's format.
          zkNativeToVariant(type_, codePage_, static_cast<int>(units_), value, static_cast<int32_t>(bufferLength_),
                            key->GetKeyFieldData(i), static_cast<int>(decimals_));
        }
        return;
      }
      throw Exception("Referenced field \"" + name + "\" must be in the grouping list.");
    }
  }
  if (IsNull()) {
    value = TzkVariant::Null();
  } else if (isBlob_) {
    // Must be told apart before the conversion below, since the record bytes of a BLOB field are
    // its number and not its content.
    ReadBlobValue(value);
  } else {
    zkNativeToVariant(type_, codePage_, static_cast<int>(units_), value, static_cast<int32_t>(bufferLength_),
                      GetDataPointer(), static_cast<int>(decimals_));
  }
}

// Repeats the choices GetValue makes, so the two must change together. A null field still answers
// true; the caller has to test for null itself.
bool TzkSqlFieldProxy::ReadsStoredBytes(TzkSqlContext* context) const {
  if (isBlob_) return false;
  if (context && gGroupKeyResolver) {
    const IzkSqlGroupKeySource* key = gGroupKeyResolver(context);
    if (key && key->GetKeyTable() == owner_) return false;
  }
  return true;
}

void TzkSqlFieldProxy::SetNull() {
  // A borrowed buffer lies in a cached block of the table: never written.
  zkAssert(!owner_->IsBufferBorrowed(), "write to a record read in place");
  fields_->SetFieldNull(fieldNumber_, owner_->GetRecordBuffer(), true);
}

// The pointer belongs to the buffer in place at the time of the call; after SwapRecordBuffer it
// has to be fetched again. The null flag is not looked at.
uint8_t* TzkSqlFieldProxy::GetDataPointer() const { return owner_->GetRecordBuffer() + bufferOffset_; }

// Returns false when the field was set to null and true when a value was stored.
bool TzkSqlFieldProxy::SetValue(const TzkVariant& value, bool truncate, bool applyDecimals) {
  zkAssert(!owner_->IsBufferBorrowed(), "write to a record read in place");
  if (value.IsNullOrEmpty()) {
    // Has to come before SetNull: the BLOB's number is read through the null flag, and once the
    // flag is set GetBlobRef answers 0 and nothing would be deleted.
    if (isBlob_) DeleteBlobValue();
    SetNull();
    return false;
  }
  if (isBlob_) {
    // The null flag is left to WriteBlobValue, which changes it only when a BLOB is created or
    // removed.
    WriteBlobValue(value);
    return true;
  }
  // The flag bit cleared in place, as SetFieldNull(.., false) does: the
  // field number was checked against this descriptor when the proxy was
  // made, as was the offset GetDataPointer writes at.
  if (uint8_t* record = owner_->GetRecordBuffer(); descriptor_ && record)
    zkClearBit(record + fields_->GetNullFlagsOffset(), fieldNumber_);
  else
    fields_->SetFieldNull(fieldNumber_, record, false);
  try {
    // Without applyDecimals the conversion is given 0 decimals instead of the column's own.
    zkVariantToNativeFmt(owner_->GetFormatSettings(), type_, codePage_, truncate, static_cast<int32_t>(bufferLength_),
                         GetDataPointer(), value, applyDecimals ? static_cast<int>(decimals_) : 0,
                         static_cast<int>(units_));
  } catch (const std::exception& e) {
    // The error is raised again as a plain Exception so that the message names the column, for
    // example "... [Field: Price]". The original exception type is not kept.
    throw Exception(std::string(e.what()) + " [Field: " + GetName() + "]");
  }
  return true;
}

// A short cut for plain Int32 columns that needs neither a variant nor format settings. An
// auto-increment column is refused, because its type_ is the 32-bit word type.
void TzkSqlFieldProxy::SetInt32(int32_t value) {
  zkAssert(!owner_->IsBufferBorrowed(), "write to a record read in place");
  zkAssert(type_ == zktInt32 && bufferLength_ == 4 && descriptor_ != nullptr, "SetInt32 of another field kind");
  uint8_t* record = owner_->GetRecordBuffer();
  zkClearBit(record + fields_->GetNullFlagsOffset(), fieldNumber_);
  zkStoreLEInt32(record + bufferOffset_, value);
}

// A result of 0 means there is no BLOB, whether the field is null or holds a zero number.
TzkBlobNumber TzkSqlFieldProxy::GetBlobRef() const {
  if (IsNull()) return 0;
  TzkBlobNumber number = 0;
  // The copy is bounded by both sizes, so a field shorter than the number is not read past its end
  // and the remaining bytes stay zero. Copying bytes also avoids any demand on alignment.
  std::memcpy(&number, GetDataPointer(), std::min<size_t>(sizeof(number), bufferLength_));
  return number;
}

// Zero is stored as null, so a cleared null flag written here goes with a real number.
void TzkSqlFieldProxy::SetBlobRef(TzkBlobNumber number) {
  if (number == 0) {
    SetNull();
    return;
  }
  fields_->SetFieldNull(fieldNumber_, owner_->GetRecordBuffer(), false);
  std::memcpy(GetDataPointer(), &number, std::min<size_t>(sizeof(number), bufferLength_));
}

// An empty BLOB and a missing one both read as null; content is fetched in one piece and then
// interpreted by the declared type.
void TzkSqlFieldProxy::ReadBlobValue(TzkVariant& value) {
  const TzkBlobNumber number = GetBlobRef();
  if (number == 0) {
    value = TzkVariant::Null();
    return;
  }
  TzkAbstractCursor* cursor = &OwnerCursor();
  const int32_t field = descriptor_->GetFieldNumber();
  uint32_t length = 0;
  // A failed length query or read is raised: the value must not stay that
  // of the previous row, nor be filled from a partial read.
  if (const TzkErrorCode code = cursor->GetBlobLength(field, number, length, false)) RaiseCode(code);
  if (length == 0) {
    value = TzkVariant::Null();
    return;
  }
  TzkMemoryStream stream(length);
  if (const TzkErrorCode code = cursor->ReadBlob(field, number, 0, length, stream, false)) RaiseCode(code);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  // The size is what the stream received, not the length asked for.
  const size_t size = static_cast<size_t>(stream.Size());
  switch (realType_) {
    case zktBlobWideMemo: {
      // Two bytes make one character, low byte first, so bytes 41 04 (hex) become U+0441. An odd
      // last byte is dropped: 7 bytes give 3 characters.
      std::u16string text(size / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      }
      value = TzkVariant::FromWideString(std::move(text));
      break;
    }
    case zktBlobMemo:
      // The bytes are 8-bit text in the column's code page and are widened here, so both kinds of
      // memo hand back wide strings.
      value = TzkVariant::FromWideString(
          zkAnsiToWide(std::string_view(reinterpret_cast<const char*>(bytes), size), codePage_));
      break;
    default:
      value = TzkVariant::FromByteArray(bytes, size, 1);
      break;
  }
}

std::vector<uint8_t> TzkSqlFieldProxy::BlobBytes(const TzkVariant& value) const {
  // Byte arrays are stored exactly as given, even in a memo column, with no code page conversion.
  if (value.IsByteArray()) return value.Bytes();
  auto fromText = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  auto fromWide = [](std::u16string_view text) {
    std::vector<uint8_t> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
      // Low byte first, the order in which ReadBlobValue puts wide characters together again.
      bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return bytes;
  };
  if (value.VarType() == varOleStr) {
    // Only an 8-bit memo narrows wide text through the column's code page; every other BLOB type
    // receives it as two bytes per character.
    if (realType_ == zktBlobMemo) return fromText(zkWideToAnsi(value.WideValue(), codePage_));
    return fromWide(value.WideValue());
  }
  const std::string text = value.AsAnsiString(&owner_->GetFormatSettings());
  // Other values as 8-bit text; widened for a wide memo through the default
  // (system ANSI) code page.
  if (realType_ == zktBlobWideMemo) return fromWide(zkAnsiToWide(text, CP_ACP));
  return fromText(text);
}

// Creates, overwrites or deletes the BLOB depending on whether the field already has one and
// whether there are bytes to store.
void TzkSqlFieldProxy::WriteBlobValue(const TzkVariant& value) {
  // Converted before the cursor is touched, so a value that cannot be converted leaves the stored
  // BLOB as it was.
  const std::vector<uint8_t> bytes = BlobBytes(value);
  TzkAbstractCursor* cursor = &OwnerCursor();
  const int32_t field = descriptor_->GetFieldNumber();
  const auto size = static_cast<uint32_t>(bytes.size());
  const TzkBlobNumber current = GetBlobRef();
  if (current == 0) {
    // With nothing stored and nothing to store, no BLOB is created; the field just becomes null.
    if (bytes.empty()) {
      SetNull();
      return;
    }
    TzkBlobNumber created = 0;
    if (const TzkErrorCode code = cursor->CreateBlob(field, created)) RaiseCode(code);
    if (const TzkErrorCode code = cursor->WriteBlob(field, created, 0, size, bytes.data())) {
      // The new BLOB would be orphaned: delete it (its own failure is
      // secondary to the write's) and report the write.
      (void)cursor->DeleteBlob(created);
      RaiseCode(code);
    }
    // The record receives the number only after the content was written, so a failed write leaves
    // no reference to the new BLOB.
    SetBlobRef(created);
    return;
  }
  if (bytes.empty()) {
    // Deleted first: if that fails, the error is raised while the record still refers to the BLOB.
    if (const TzkErrorCode code = cursor->DeleteBlob(current)) RaiseCode(code);
    SetNull();
    return;
  }
  uint32_t length = 0;
  if (const TzkErrorCode code = cursor->GetBlobLength(field, current, length, false)) RaiseCode(code);
  // New content that is shorter needs the old tail cut off: writing 40 bytes over 100 would
  // otherwise leave bytes 40 to 99 of the old value. The BLOB keeps its number, so the record
  // needs no change.
  if (size < length) {
    if (const TzkErrorCode code = cursor->TruncateBlob(field, current, size)) RaiseCode(code);
  }
  if (const TzkErrorCode code = cursor->WriteBlob(field, current, 0, size, bytes.data())) RaiseCode(code);
}

// Leaves the number in the record. SetValue follows it with SetNull, without which the field would
// still refer to the deleted BLOB.
void TzkSqlFieldProxy::DeleteBlobValue() {
  const TzkBlobNumber number = GetBlobRef();
  if (number == 0) return;
  if (const TzkErrorCode code = OwnerCursor().DeleteBlob(number)) RaiseCode(code);
}

bool TzkSqlFieldProxy::IsHidden() const { return descriptor_ && descriptor_->GetHidden(); }

void TzkSqlFieldProxy::RebindDescriptor() {
  // Meta-table fields have no descriptor.
  if (!descriptor_) return;
  // Only the two pointers are renewed. Offset, length, type and code page remain those of
  // construction, so the new descriptor must describe the same layout.
  fields_ = owner_->GetFieldsDescriptor();
  descriptor_ = fields_->GetField(fieldNumber_);
}

TzkAbstractCursor& TzkSqlFieldProxy::OwnerCursor() const {
  // Asked for at each BLOB operation, because GetCursor carries out a pending switch and the
  // cursor may be another one afterwards.
  TzkAbstractCursor* cursor = owner_->GetCursor();
  // A table whose cursor a restructure closed has no BLOBs to reach.
  if (!cursor) RaiseCode(zkErrNotSupported);
  return *cursor;
}

int32_t TzkSqlFieldProxy::GetLocaleID() const {
  const TzkLocaleDescriptor* locale = GetLocale();
  // A column without a locale reports 2048, which TzkIndexFieldDef::GetKeyKind does not count as
  // an extended text key.
  return locale ? locale->GetLocale() : 2048;
}

TzkLocaleDescriptor* TzkSqlFieldProxy::GetLocale() const {
  return descriptor_ ? descriptor_->GetLocaleDescriptor() : nullptr;
}

// ---- TzkSqlFieldNameIndex -------------------------------------------------------------

namespace {
// Must order names exactly as the sort in the constructor does, or the binary search would miss
// entries.
bool NameLess(const std::pair<std::string, int32_t>& a, std::string_view b) {
  return zkCompareTextAscii(a.first, b) < 0;
}
}  // namespace

TzkSqlFieldNameIndex::TzkSqlFieldNameIndex(std::vector<std::pair<std::string, int32_t>> names)
    : names_(std::move(names)) {
  // The sort is stable so that names equal but for case keep their field order. B(0), a(1), b(2)
  // becomes a(1), B(0), b(2), and a search for "b" finds field 0.
  std::stable_sort(names_.begin(), names_.end(),
                   [](const auto& a, const auto& b) { return zkCompareTextAscii(a.first, b.first) < 0; });
}

int32_t TzkSqlFieldNameIndex::Find(std::string_view name) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name, NameLess);
  // The lower bound is merely the first name not less than the one sought, so equality still has
  // to be tested.
  if (it != names_.end() && zkSameTextAscii(it->first, name)) return it->second;
  return -1;
}

// ---- TzkSQLFieldList ----------------------------------------------------------------

TzkSQLFieldList::~TzkSQLFieldList() = default;

void TzkSQLFieldList::Add(std::unique_ptr<TzkSqlFieldProxy> field) {
  // Read before the field is moved into the list. The copy spares look-ups a call to GetName, but
  // does not follow a later change of name.
  std::string name = field->GetName();
  fields_.emplace_back(std::move(name), std::move(field));
}

void TzkSQLFieldList::Clear() noexcept { fields_.clear(); }

void TzkSQLFieldList::Reserve(int32_t count) {
  if (count > 0) fields_.reserve(static_cast<size_t>(count));
}

TzkSqlFieldProxy* TzkSQLFieldList::FieldByName(std::string_view name) const {
  // A few fields are compared in turn: the table's name index (found
  // among the table's extenders) costs more than that, and answers the
  // same, the first field of the name.
  constexpr size_t kScannedFields = 8;
  if (fields_.size() > kScannedFields && owner_ && !owner_->IsTemporary() && !owner_->IsMetaTable()) {
    if (const TzkSqlFieldNameIndex* index = zkGetFieldNameIndex(*owner_)) {
      const int32_t position = index->Find(name);
      // The index belongs to the table object and not to this list, so its position is checked
      // against this list's size. A miss or a position out of range goes on to the scan below.
      if (position >= 0 && position < GetCount()) return GetField(position);
    }
  }
  for (const auto& entry : fields_) {
    if (zkSameTextAscii(entry.first, name)) return entry.second.get();
  }
  return nullptr;
}

// ---- Name-index extender ------------------------------------------------------------

TzkSqlFieldProxyListExtender::TzkSqlFieldProxyListExtender(TzkExtendableServerObject* object,
                                                           std::unique_ptr<TzkSqlFieldNameIndex> index)
    : TzkSqlFieldNameIndexHolder(std::move(index)),
      TzkBaseEngineExtender(nullptr, object, HeardBit(zkeaObjectDestroying)) {}

// The exchange hands the pointer to one taker only. If Notify has already freed the index, null
// comes back here and the delete does nothing.
TzkSqlFieldProxyListExtender::~TzkSqlFieldProxyListExtender() { delete index_.exchange(nullptr); }

TzkErrorCode TzkSqlFieldProxyListExtender::Notify(int32_t action, bool, int32_t, const TzkNotifyArg*) {
  // The index is given up as soon as the table object reports its destruction, without waiting for
  // the extender's own end.
  if (action == zkeaObjectDestroying) delete index_.exchange(nullptr);
  return 0;
}

// Only a server table cursor leads to a table object that can carry the index; any other cursor,
// or none, gives null.
TzkExtendableServerObject* TzkSqlTableProxy::GetFieldNameIndexHost() const {
  if (auto* tableCursor = dynamic_cast<TzkServerTableCursor*>(cursor_)) return &tableCursor->Table();
  return nullptr;
}

// Built at the first look-up and then shared by the proxies whose cursors lead to the same table
// object.
const TzkSqlFieldNameIndex* zkGetFieldNameIndex(TzkSqlTableProxy& proxy) {
  // The host comes from the proxy's own cursor (none: no host); asking
  // GetCursor would make a pending switch the look-up does not need.
  TzkExtendableServerObject* host = proxy.GetFieldNameIndexHost();
  if (!host) return nullptr;
  // Two threads missing the extender at once may each attach one; later
  // look-ups use the first attached.
  if (auto* extender = host->FindExtender<TzkSqlFieldProxyListExtender>()) return extender->GetIndex();
  TzkFieldsDescriptor* fields = proxy.GetFieldsDescriptor();
  std::vector<std::pair<std::string, int32_t>> names;
  names.reserve(static_cast<size_t>(fields->GetFieldCount()));
  // Positions follow the descriptor's field order, the same order in which the table proxy fills
  // its field list, so they can be used as list positions.
  for (int32_t i = 0; i < fields->GetFieldCount(); ++i) names.emplace_back(fields->GetField(i)->GetName(), i);
  // The extender belongs to the host from here on (freed with it).
  auto* extender = new TzkSqlFieldProxyListExtender(host, std::make_unique<TzkSqlFieldNameIndex>(std::move(names)));
  return extender->GetIndex();
}

// ---- TzkSqlTableProxy (core) ---------------------------------------------------------

uint64_t TzkSqlTableProxy::NextProxyId() noexcept {
  static std::atomic<uint64_t> next{0};
  // The first id is 1, which leaves 0 free. Relaxed ordering is enough because the ids only have
  // to be distinct and order no other data.
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

TzkSqlTableProxy::TzkSqlTableProxy(TzkSqlNode* ownerNode, std::string_view alias, std::string_view tableName,
                                   TzkAbstractCursor* cursor, bool borrowedCursor,
                                   const TzkFormatSettings& formatSettings)
    : cursor_(cursor),
      borrowedCursor_(borrowedCursor),
      ownerNode_(ownerNode),
      tableName_(tableName),
      alias_(alias),
      formatSettings_(&formatSettings),
      fieldList_(this) {
  // Stands outside the try block, whose handler calls the cursor and so must not be reached
  // without one.
  zkAssert(cursor_ != nullptr, "table proxy without a cursor");
  try {
    // The cursor's spelling of the name; a proxy named nothing (a result
    // table) keeps its empty name.
    std::string cursorName;
    if (!tableName.empty() && cursor_->GetTableName(cursorName) == 0 && zkSameTextAscii(cursorName, tableName))
      tableName_ = cursorName;
    TzkBaseTableDescriptor* table = cursor_->GetTableDescriptor();
    zkAssert(table != nullptr && table->GetFieldsDescriptor() != nullptr, "cursor without a table descriptor");
    fields_ = table->GetFieldsDescriptor();
    recordLength_ = fields_->GetRecordLength();
    ownRecord_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_));
    // record_ is the buffer in use and may later be swapped, while ownRecord_ goes on owning this
    // allocation.
    record_ = ownRecord_.get();
    fields_->InitRecord(record_);
    TzkSqlFieldProxyFactory factory = gFieldProxyFactory ? gFieldProxyFactory : &NewPlainFieldProxy;
    const int32_t count = fields_->GetFieldCount();
    fieldList_.Reserve(count);
    if (factory == &NewPlainFieldProxy) {
      // RebindCursor's work, the field kinds read from the plain proxies,
      // which hold their descriptor's type (the same field, one look-up).
      BindCursorPointers();
      for (int32_t i = 0; i < count; ++i) {
        // Field proxies read the owner's descriptor while being made, so fields_ has to be set by
        // now.
        std::unique_ptr<TzkSqlFieldProxy> field = NewPlainFieldProxy(this, i);
        NoteFieldKind(field->GetRealType());
        fieldList_.Add(std::move(field));
      }
      // A plain field's SetNull writes what InitRecord wrote (the null bit
      // set, the value's bytes zero).
      noCurrentRecord_ = true;
    } else {
      // Other fields are told one by one.
      RebindCursor();
      for (int32_t i = 0; i < count; ++i) fieldList_.Add(factory(this, i));
      SetNullRecord();
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the clean-up is done here. Fields
    // go first because they point back to this proxy; a borrowed cursor is left to its owner.
    fieldList_.Clear();
    if (!borrowedCursor_) cursor_->FreeUnlessDestroying();
    throw;
  }
}

TzkSqlTableProxy::TzkSqlTableProxy(TzkSqlNode* ownerNode, std::string_view tableName,
                                   const TzkFormatSettings& formatSettings, std::nullptr_t)
    : cursor_(nullptr),
      borrowedCursor_(true),
      ownerNode_(ownerNode),
      tableName_(tableName),
      formatSettings_(&formatSettings),
      fieldList_(this) {}

// The order matters: the close callback is withdrawn and listeners are told while the fields and
// cursor still exist, then the fields are dropped, and last the cursor is released, handed over or
// left alone.
TzkSqlTableProxy::~TzkSqlTableProxy() {
  // The table must not call back into a proxy that is going away.
  if (closeRequestCallback_ && !detached_) static_cast<void>(cursor_->SetCloseCallback(nullptr, nullptr));
  // Those who hold on to the proxy learn of its end first.
  // (Taken out first: a callback that adds or removes one changes nothing
  // of this call.)
  std::pair<TNotification, void*> first[kInlineNotifications];
  const int32_t firstCount = std::exchange(inlineNotificationCount_, 0);
  std::copy_n(inlineNotifications_, firstCount, first);
  const auto more = std::move(moreNotifications_);
  moreNotifications_.clear();
  for (int32_t i = 0; i < firstCount; ++i) first[i].first(first[i].second, this);
  for (const auto& [callback, data] : more) callback(data, this);
  fieldList_.Clear();
  // A detached proxy, or one without a cursor, has nothing to release.
  if (detached_ || cursor_ == nullptr) return;
  // Told while the cursor still exists, and skipped when the host itself is being destroyed.
  if (host_ && !host_->IsDestroying()) host_->TableProxyClosing(cursor_);
  if (mappingCursor_ && !(host_ && host_->IsDestroying())) {
    // The live result goes first; it frees this proxy's cursor unless the
    // cursor is borrowed.
    TzkServerObjectPtr<TzkAbstractCursor> live(mappingCursor_);
    mappingCursor_ = nullptr;
    return;
  }
  if (borrowedCursor_) return;
  // On success the host has taken over the cursor for this table name, so the pointers are cleared
  // and the proxy counts as detached instead of closing it.
  if (cursorMayWait_ && host_ && !host_->IsDestroying() && host_->KeepWaitingCursor(tableName_, *cursor_)) {
    cursor_ = nullptr;
    serverCursor_ = nullptr;
    tableCursor_ = nullptr;
    detached_ = true;
    return;
  }
  CloseCursor();
}

// Passing a null callback withdraws the current one. Nothing happens when the host is already
// being destroyed.
void TzkSqlTableProxy::SetCloseRequestCallback(TzkCursorCloseCallback callback, void* data) {
  if (host_ && host_->IsDestroying()) return;
  // Neither reads nor moves the cursor: a pending switch stays pending.
  if (const TzkErrorCode code = UnsettledCursor().SetCloseCallback(callback ? data : nullptr, callback)) {
    throw EzkSqlTableProxyException(code);
  }
  // Recorded only after the cursor accepted the change, since the destructor relies on it to
  // decide whether a callback must be withdrawn.
  closeRequestCallback_ = callback != nullptr;
}

// The first few entries need no allocation. Once the overflow list is in use, new entries go there
// even if an inline slot is free, which keeps the calls in order of registration. With two inline
// slots filled, the third entry gets number 2.
int32_t TzkSqlTableProxy::AddNotification(TNotification callback, void* data) {
  if (inlineNotificationCount_ < kInlineNotifications && moreNotifications_.empty()) {
    inlineNotifications_[inlineNotificationCount_] = {callback, data};
    return inlineNotificationCount_++;
  }
  moreNotifications_.emplace_back(callback, data);
  return inlineNotificationCount_ + static_cast<int32_t>(moreNotifications_.size()) - 1;
}

// Removes every entry with this callback whatever its data. The remaining ones move up in order,
// so numbers returned earlier by AddNotification may no longer fit.
void TzkSqlTableProxy::RemoveNotifications(TNotification callback) noexcept {
  int32_t kept = 0;
  for (int32_t i = 0; i < inlineNotificationCount_; ++i)
    if (inlineNotifications_[i].first != callback) inlineNotifications_[kept++] = inlineNotifications_[i];
  inlineNotificationCount_ = kept;
  std::erase_if(moreNotifications_, [&](const auto& entry) { return entry.first == callback; });
}

TzkSqlFieldProxy* TzkSqlTableProxy::GetFieldChecked(int32_t position) const {
  if (position < 0 || position >= GetFieldCount()) {
    throw ERangeError(zkFormat("Field Index out of range (%d)", position));
  }
  return GetField(position);
}

int32_t TzkSqlTableProxy::GetVisibleFieldCount() const {
  int32_t count = 0;
  for (int32_t i = 0; i < GetFieldCount(); ++i) {
    if (!GetField(i)->IsHidden()) ++count;
  }
  return count;
}

// Raises an error when all fields are hidden, so callers need not expect null.
TzkSqlFieldProxy* TzkSqlTableProxy::GetFirstVisibleField() const {
  for (int32_t i = 0; i < GetFieldCount(); ++i) {
    if (!GetField(i)->IsHidden()) return GetField(i);
  }
  throw Exception("No visible fields in table");
}

// Describes the present fields as plain columns: expressions, defaults, required marks and
// auto-increment settings are not carried over. Locales are shared by pointer, and two fields of
// one name raise the list's duplicate error.
std::unique_ptr<TzkSqlFieldDefList> TzkSqlTableProxy::GetFieldDefList() const {
  auto list = std::make_unique<TzkSqlFieldDefList>();
  for (int32_t i = 0; i < GetFieldCount(); ++i) {
    TzkSqlFieldProxy* field = GetField(i);
    list->Add(field->GetName(), field->GetDescription(), nullptr, field->GetLocale(), field->IsHidden(),
              zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, field->GetType(), field->GetUnits(),
              field->GetDecimals());
  }
  return list;
}

// Resets the whole buffer through the descriptor at once. Unlike SetNullRecord it neither calls
// the fields nor touches noCurrentRecord_.
void TzkSqlTableProxy::InitRecord() {
  zkAssert(!borrowedBuffer_, "write to a record read in place");
  fields_->InitRecord(record_);
}

void TzkSqlTableProxy::SetNullRecord() {
  zkAssert(!borrowedBuffer_, "write to a record read in place");
  noCurrentRecord_ = true;
  // Goes through each field's own SetNull and not through the descriptor, so that fields made by
  // another factory take part.
  for (int32_t i = 0; i < GetFieldCount(); ++i) GetField(i)->SetNull();
}

// Redirects all fields at once, as they find their bytes through the owner. Ownership does not
// move: the caller keeps its buffer alive while it is in place and can restore the returned one
// afterwards.
uint8_t* TzkSqlTableProxy::SwapRecordBuffer(uint8_t* buffer) noexcept {
  uint8_t* previous = record_;
  record_ = buffer;
  return previous;
}
