// Locales, key fields, key descriptors, index descriptors and the indices
// lists.
#include <algorithm>
#include <cerrno>
#include <climits>

#include "zkllLanguage.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksdDataDictionaryInternal.h"

using namespace zksd_detail;

// ---- TzkLocaleDescriptor -------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkLocaleDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkLocaleDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkLocaleDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkLocaleDescriptor::TzkLocaleDescriptor(TzkDictionaryItem* owner)
    : TzkDictionaryItem(owner), locale_(zkConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT)) {}

// Zero is kept as it is and stands for "no locale": GetDefaultCodePage then returns 0 and
// CheckValid skips its locale test. Other values pass through zkConvertDefaultLocale, as the
// constructor's initial value does.
void TzkLocaleDescriptor::SetLocale(int32_t lcid) {
  CheckWritable();
  locale_ = lcid == 0 ? 0 : zkConvertDefaultLocale(lcid);
}

void TzkLocaleDescriptor::SetIgnoreKanaType(bool value) {
  CheckWritable();
  ignoreKanaType_ = value;
}

void TzkLocaleDescriptor::SetIgnoreNonSpace(bool value) {
  CheckWritable();
  ignoreNonSpace_ = value;
}

void TzkLocaleDescriptor::SetIgnoreSymbols(bool value) {
  CheckWritable();
  ignoreSymbols_ = value;
}

void TzkLocaleDescriptor::SetIgnoreWidth(bool value) {
  CheckWritable();
  ignoreWidth_ = value;
}

void TzkLocaleDescriptor::SetStringSort(bool value) {
  CheckWritable();
  stringSort_ = value;
}

void TzkLocaleDescriptor::SetOverrideStorageCodePage(uint16_t codePage) {
  CheckWritable();
  overrideCodePage_ = codePage;
}

// Returns 0 when no locale is set. A locale that fails zkIsValidLocale raises an exception instead
// of yielding a code page, so callers must be ready for a throw from this getter.
uint16_t TzkLocaleDescriptor::GetDefaultCodePage() const {
  if (locale_ == 0) return 0;
  if (!zkIsValidLocale(locale_)) {
    throw EzkBaseException::CreateOSError<EzkLocaleDescriptorException>(
        0, zkFormat("reading the default code page of locale %d", locale_), EINVAL);
  }
  return static_cast<uint16_t>(zkLocaleAnsiCodePage(locale_));
}

// An override of 0 means "none". With a non-zero override the locale is not consulted, so an
// invalid locale raises here only when there is no override.
uint16_t TzkLocaleDescriptor::GetStorageCodePage() const {
  return overrideCodePage_ != 0 ? overrideCodePage_ : GetDefaultCodePage();
}

// Packs the five boolean settings into one flag word. SetCompareFlags is the reverse, so a new
// setting has to be added to both.
uint32_t TzkLocaleDescriptor::GetCompareFlags() const noexcept {
  uint32_t flags = 0;
  if (ignoreKanaType_) flags |= NORM_IGNOREKANATYPE;
  if (ignoreNonSpace_) flags |= NORM_IGNORENONSPACE;
  if (ignoreSymbols_) flags |= NORM_IGNORESYMBOLS;
  if (ignoreWidth_) flags |= NORM_IGNOREWIDTH;
  if (stringSort_) flags |= SORT_STRINGSORT;
  return flags;
}

// Replaces all five settings at once: a bit missing from flags switches its setting off. Bits
// other than these five are dropped, so GetCompareFlags may return less than was passed in.
void TzkLocaleDescriptor::SetCompareFlags(uint32_t flags) {
  CheckWritable();
  ignoreKanaType_ = (flags & NORM_IGNOREKANATYPE) != 0;
  ignoreNonSpace_ = (flags & NORM_IGNORENONSPACE) != 0;
  ignoreSymbols_ = (flags & NORM_IGNORESYMBOLS) != 0;
  ignoreWidth_ = (flags & NORM_IGNOREWIDTH) != 0;
  stringSort_ = (flags & SORT_STRINGSORT) != 0;
}

// Copies member by member when the source has the same class. A null source or one of another
// class goes to the base Assign. A setting added to the class must be copied here and compared in
// IsEqual as well.
void TzkLocaleDescriptor::Assign(const TzkPersistent* source) {
  const auto* src = dynamic_cast<const TzkLocaleDescriptor*>(source);
  if (!src || !SameClassAs(*src)) {
    TzkDictionaryItem::Assign(source);
    return;
  }
  CheckWritable();
  // Tested after CheckWritable, so assigning an object to itself still has to pass the write
  // check.
  if (src == this) return;
  // What the stream would carry: the item part (custom strings, constraint
  // name; the ID stays) and the settings.
  if (const TStringList* strings = src->FindCustomStrings()) {
    GetCustomStrings().Assign(*strings);
  } else if (FindCustomStrings()) {
    // A source without custom strings has to empty the target's list, or the old strings would
    // survive the assignment.
    GetCustomStrings().Clear();
  }
  SetConstraintName(src->GetConstraintName());
  locale_ = src->locale_;
  ignoreKanaType_ = src->ignoreKanaType_;
  ignoreNonSpace_ = src->ignoreNonSpace_;
  ignoreSymbols_ = src->ignoreSymbols_;
  ignoreWidth_ = src->ignoreWidth_;
  stringSort_ = src->stringSort_;
  overrideCodePage_ = src->overrideCodePage_;
}

// Zero in either member means "not set" and passes. Non-zero values are tested here rather than in
// the setters, so an unsupported locale or code page can be stored and comes to light only at this
// point.
void TzkLocaleDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  if (locale_ != 0 && !zkIsKnownLocale(locale_)) {
    RaiseError(zkErrInvalidLanguageDriver, zkFormat("Locale not supported/installed: %d", locale_));
  }
  if (overrideCodePage_ != 0 && !zkIsKnownCodePage(overrideCodePage_)) {
    RaiseError(zkErrInvalidLanguageDriver, zkFormat("Invalid codepage: %d", overrideCodePage_));
  }
}

bool TzkLocaleDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  // The cast is unchecked and depends on the base IsEqual having returned false for an object of
  // another class. The other IsEqual overrides here follow the same pattern.
  const auto& o = static_cast<const TzkLocaleDescriptor&>(other);
  return locale_ == o.locale_ && ignoreKanaType_ == o.ignoreKanaType_ && ignoreNonSpace_ == o.ignoreNonSpace_ &&
         ignoreSymbols_ == o.ignoreSymbols_ && ignoreWidth_ == o.ignoreWidth_ && stringSort_ == o.stringSort_ &&
         overrideCodePage_ == o.overrideCodePage_;
}

// ---- Null behaviour names ------------------------------------------------------------------

namespace {
// The position in this table is the numeric value of the TzkNullBehaviour constant, with
// nbFilterNonNull as the last one. A new constant needs its name at the matching place, because
// both functions below index by value.
constexpr std::string_view kNullBehaviourNames[] = {"nbTop", "nbBottom", "nbAsAscend", "nbFilterNull",
                                                    "nbFilterNonNull"};
}  // namespace

// A value outside the table gives an empty view instead of reading past the array, which lets
// callers pass an unchecked integer.
std::string_view zkNullBehaviourName(int value) noexcept {
  return value >= 0 && value <= nbFilterNonNull ? kNullBehaviourNames[value] : std::string_view{};
}

// On a match, value receives the table position as the enum. Without a match the function returns
// false and leaves value untouched, so the caller's earlier content stays.
bool zkNullBehaviourFromName(std::string_view name, TzkNullBehaviour& value) noexcept {
  for (int i = 0; i <= nbFilterNonNull; ++i) {
    if (zkSameTextAscii(kNullBehaviourNames[i], name)) {
      value = static_cast<TzkNullBehaviour>(i);
      return true;
    }
  }
  return false;
}

// ---- Key fields ----------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkKeyFieldDescriptor, TzkKeyFieldFactory)
ZK_DEFINE_FAMILY_CLASS(TzkKeyFieldDescriptor, TzkLocalizedDictionaryItem,
                       (&zkConstruct<TzkKeyFieldDescriptor, TzkDictionaryItem, TzkDictionaryItem*, int32_t>))

TzkKeyFieldDescriptor::TzkKeyFieldDescriptor(TzkDictionaryItem* owner, int32_t fieldNumber)
    : TzkLocalizedDictionaryItem(owner), fieldNumber_(fieldNumber) {
  // Only a key field that holds a field number has to hear about moved or removed fields. One with
  // zkFieldNumberUnset finds its field through its related items, so it has no number to keep up
  // to date.
  if (fieldNumber_ != zkFieldNumberUnset) {
    // The list found now is remembered, so that the destructor signs off from the same object it
    // registered with.
    fieldsNotifier_ = FindRelatedOf<TzkFieldsDescriptor>();
    if (fieldsNotifier_) fieldsNotifier_->AddFieldsListener(this);
  }
}

TzkKeyFieldDescriptor::~TzkKeyFieldDescriptor() {
  // Without this the field list would keep a pointer to a destroyed listener. ForgetNotifier
  // clears the pointer beforehand if the list is the first to go.
  if (fieldsNotifier_) fieldsNotifier_->RemoveFieldsListener(this);
}

void TzkKeyFieldDescriptor::SetDescription(std::string_view value) {
  CheckWritable();
  description_ = value;
}

void TzkKeyFieldDescriptor::SetKeyFieldEngine(std::string_view value) {
  CheckWritable();
  keyFieldEngine_ = value;
}

void TzkKeyFieldDescriptor::SetAscend(bool value) {
  CheckWritable();
  ascend_ = value;
}

void TzkKeyFieldDescriptor::SetOverrideLengthBytes(int32_t value) {
  CheckWritable();
  overrideLengthBytes_ = value;
}

void TzkKeyFieldDescriptor::SetOverrideLengthChars(int32_t value) {
  CheckWritable();
  overrideLengthChars_ = value;
}

void TzkKeyFieldDescriptor::SetNullBehaviour(TzkNullBehaviour value) {
  // nbFilterNonNull is the highest accepted value, matching the end of kNullBehaviourNames. The
  // test precedes the assignment, so a refused value leaves the old one in place.
  if (value > nbFilterNonNull) RaiseError(zkErrInvalidParameter, zkStdTextPlaceholder);
  CheckWritable();
  nullBehaviour_ = value;
}

// Resolves the field number against the list passed in, not the related one. With
// zkFieldNumberUnset the argument is ignored and the related field is used. A null list or a
// number out of range gives null, which callers must handle.
TzkFieldDescriptor* TzkKeyFieldDescriptor::GetFieldIn(const TzkFieldsDescriptor* fields) const {
  if (fieldNumber_ == zkFieldNumberUnset) return FindRelatedOf<TzkFieldDescriptor>();
  if (!fields || fieldNumber_ < 0 || fieldNumber_ >= fields->GetFieldCount()) return nullptr;
  return fields->GetField(fieldNumber_);
}

TzkFieldDescriptor* TzkKeyFieldDescriptor::GetField() const {
  if (fieldNumber_ == zkFieldNumberUnset) return FindRelatedOf<TzkFieldDescriptor>();
  return GetFieldIn(FindRelatedOf<TzkFieldsDescriptor>());
}

// Length in units for string fields, 0 for other types or when no field is found. The override can
// only shorten: for a field of 30 units, an override of 10 gives 10, while 40 or 0 gives 30.
int32_t TzkKeyFieldDescriptor::GetKeyUnits() const {
  const TzkFieldDescriptor* field = GetField();
  if (!field || !zkIsStringType(field->GetFieldType())) return 0;
  const int32_t units = field->GetUnits();
  return overrideLengthChars_ > 0 && overrideLengthChars_ < units ? overrideLengthChars_ : units;
}

int32_t TzkKeyFieldDescriptor::GetKeySize() const { return GetKeySizeIn(FindRelatedOf<TzkFieldsDescriptor>()); }

// Starts from the field's own length and applies the overrides by type. Byte arrays can only be
// shortened by the byte override: length 100 with override 20 gives 20, with override 200 it stays
// 100. Types that are neither byte array nor string ignore both overrides. A field that cannot be
// resolved counts as 0.
int32_t TzkKeyFieldDescriptor::GetKeySizeIn(const TzkFieldsDescriptor* fields) const {
  const TzkFieldDescriptor* field = GetFieldIn(fields);
  if (!field) return 0;
  const TzkFieldType type = field->GetFieldType();
  int64_t size = field->GetLength();
  if (type == zktByteArray) {
    if (overrideLengthBytes_ > 0 && overrideLengthBytes_ < size) size = overrideLengthBytes_;
  } else if (zkIsStringType(type)) {
    // The character override applies only when it is shorter than the field, and it reserves one
    // unit beyond the characters: 10 characters give 11 bytes, or 22 for zktWideString.
    if (overrideLengthChars_ > 0 && overrideLengthChars_ < field->GetUnits()) {
      // Widened to 64 bits before the arithmetic, since doubling a large 32-bit count for wide
      // strings could overflow.
      size = int64_t{overrideLengthChars_} + 1;
      if (type == zktWideString) size *= 2;
    }
    // For strings the byte override works the other way round from byte arrays: it can only
    // enlarge. With a size of 11 from the step above, an override of 20 gives 20 and an override
    // of 5 leaves 11. Wide strings ignore it.
    if (type != zktWideString && overrideLengthBytes_ > size) size = overrideLengthBytes_;
  }
  return static_cast<int32_t>(size);
}

// Tests the number against the fields of the given table, whatever list this key field is related
// to. A table without a field list gives false.
bool TzkKeyFieldDescriptor::IsValidFor(const TzkBaseTableDescriptor& table) const {
  const TzkFieldsDescriptor* fields = table.GetFieldsDescriptor();
  return fields && fieldNumber_ >= 0 && fieldNumber_ < fields->GetFieldCount();
}

// nbFilterNull settles the answer before the field is looked at. If the field cannot be resolved
// the result is true, the cautious answer for KeyMayHaveNulls.
bool TzkKeyFieldDescriptor::CanBeNull() const {
  if (nullBehaviour_ == nbFilterNull) return false;
  const TzkFieldDescriptor* field = GetField();
  return !field || !field->GetRequired();
}

// Handles a change in the field list in two phases. The check phase may refuse it by raising, and
// changes nothing; the apply phase adjusts fieldNumber_. For a key on field 3, a check with (3,
// -1), a removal, raises, while (3, 5), a move, passes.
void TzkKeyFieldDescriptor::FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  if (fieldNumber_ == zkFieldNumberUnset) return;
  if (phase == zkcpCheck) {
    if (newPos < 0 && oldPos == fieldNumber_) {
      // The field is looked up only to name it in the message; its number stands in when the
      // lookup finds nothing.
      const TzkFieldDescriptor* field = GetField();
      RaiseError(zkErrObjectInUse, zkFormat("Cannot remove field %s because it is still referenced by an index",
                                            field ? field->GetName() : std::to_string(fieldNumber_)));
    }
    return;
  }
  fieldNumber_ = zkRenumberPosition(fieldNumber_, oldPos, newPos);
}

// Clearing the pointer keeps the destructor from calling RemoveFieldsListener on a list that is no
// longer there. The comparison makes a call from another notifier harmless to this registration.
void TzkKeyFieldDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == fieldsNotifier_) fieldsNotifier_ = nullptr;
}

// The indexed field decides the inherited locale, and its answer is returned even if it is null.
// The base class is asked only when no field can be resolved.
TzkLocaleDescriptor* TzkKeyFieldDescriptor::GetInheritedLocaleDescriptor() const {
  if (const TzkFieldDescriptor* field = GetField()) return field->GetLocaleDescriptor();
  return TzkLocalizedDictionaryItem::GetInheritedLocaleDescriptor();
}

void TzkKeyFieldDescriptor::CheckValid() {
  TzkLocalizedDictionaryItem::CheckValid();
  // Without a number the key field must have a related field to stand for.
  if (fieldNumber_ == zkFieldNumberUnset) {
    if (!FindRelatedOf<TzkFieldDescriptor>()) {
      RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Invalid field number: %d", fieldNumber_));
    }
    return;
  }
  const TzkFieldsDescriptor* fields = FindRelatedOf<TzkFieldsDescriptor>();
  // The range can be checked only when a field list is reachable. A key field in a detached index
  // passes here and has to be tested with IsValidFor against a table.
  if (fields && (fieldNumber_ < 0 || fieldNumber_ >= fields->GetFieldCount())) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Invalid field number: %d", fieldNumber_));
  }
}

bool TzkKeyFieldDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkKeyFieldDescriptor&>(other);
  // The engine name is compared through zkSameTextAscii, the description exactly.
  return fieldNumber_ == o.fieldNumber_ && description_ == o.description_ &&
         zkSameTextAscii(keyFieldEngine_, o.keyFieldEngine_) && ascend_ == o.ascend_ &&
         overrideLengthBytes_ == o.overrideLengthBytes_ && overrideLengthChars_ == o.overrideLengthChars_ &&
         nullBehaviour_ == o.nullBehaviour_;
}

ZK_DEFINE_FAMILY_CLASS(TzkTextKeyFieldDescriptor, TzkKeyFieldDescriptor,
                       (&zkConstruct<TzkTextKeyFieldDescriptor, TzkDictionaryItem, TzkDictionaryItem*, int32_t>))

TzkTextKeyFieldDescriptor::TzkTextKeyFieldDescriptor(TzkDictionaryItem* owner, int32_t fieldNumber)
    : TzkKeyFieldDescriptor(owner, fieldNumber) {}

void TzkTextKeyFieldDescriptor::SetIgnoreCase(bool value) {
  CheckWritable();
  ignoreCase_ = value;
}

bool TzkTextKeyFieldDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkKeyFieldDescriptor::IsEqual(other) &&
         ignoreCase_ == static_cast<const TzkTextKeyFieldDescriptor&>(other).ignoreCase_;
}

ZK_DEFINE_FAMILY_CLASS(TzkExtTextKeyFieldDescriptor, TzkTextKeyFieldDescriptor,
                       (&zkConstruct<TzkExtTextKeyFieldDescriptor, TzkDictionaryItem, TzkDictionaryItem*, int32_t>))

TzkExtTextKeyFieldDescriptor::TzkExtTextKeyFieldDescriptor(TzkDictionaryItem* owner, int32_t fieldNumber)
    : TzkTextKeyFieldDescriptor(owner, fieldNumber) {}

// ---- Key descriptors ----------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseKeyDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseKeyDescriptor, TzkDictionaryItem, TzkItemFactory{})

TzkBaseKeyDescriptor::TzkBaseKeyDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

TzkBaseKeyDescriptor::~TzkBaseKeyDescriptor() = default;

// Takes ownership. The previous filter is destroyed on assignment, and passing null removes it.
void TzkBaseKeyDescriptor::SetFilter(std::unique_ptr<TzkBaseFilterDescriptor> filter) {
  CheckWritable();
  filter_ = std::move(filter);
}

// The base class holds no key fields to test, so it accepts any table and reports that nulls are
// possible. TzkCompKeyDescriptor gives real answers by asking its key fields.
bool TzkBaseKeyDescriptor::IsValidFor(const TzkBaseTableDescriptor&) const { return true; }

bool TzkBaseKeyDescriptor::KeyMayHaveNulls() const { return true; }

ZK_DEFINE_FAMILY_CLASS(TzkRefKeyDescriptor, TzkBaseKeyDescriptor,
                       (&zkConstruct<TzkRefKeyDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkRefKeyDescriptor::TzkRefKeyDescriptor(TzkDictionaryItem* owner) : TzkBaseKeyDescriptor(owner) {}

ZK_DEFINE_FAMILY_CLASS(TzkCompKeyDescriptor, TzkBaseKeyDescriptor,
                       (&zkConstruct<TzkCompKeyDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkCompKeyDescriptor::TzkCompKeyDescriptor(TzkDictionaryItem* owner) : TzkBaseKeyDescriptor(owner) {}

// Key fields are destroyed from last to first while this object still exists. Leaving it to the
// vector would not fix the order, and each destructor may still call its field list to sign off.
TzkCompKeyDescriptor::~TzkCompKeyDescriptor() {
  while (!keyFields_.empty()) keyFields_.pop_back();
}

// A bad position raises an error instead of returning null, so callers can use the result
// directly. The key keeps ownership.
TzkKeyFieldDescriptor* TzkCompKeyDescriptor::GetKeyField(int32_t index) const {
  if (index < 0 || index >= GetKeyFieldCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return keyFields_[static_cast<size_t>(index)].get();
}

TzkKeyFieldDescriptor* TzkCompKeyDescriptor::AddKeyField(int32_t fieldNumber,
                                                         const TzkKeyFieldDescriptor::TClass* cls) {
  return InsertKeyField(GetKeyFieldCount(), fieldNumber, cls);
}

// The position may equal the count, which appends; AddKeyField relies on that. The returned
// pointer stays valid when the list grows, because the vector moves its owning pointers and not
// the objects.
TzkKeyFieldDescriptor* TzkCompKeyDescriptor::InsertKeyField(int32_t position, int32_t fieldNumber,
                                                            const TzkKeyFieldDescriptor::TClass* cls) {
  CheckWritable();
  if (position < 0 || position > GetKeyFieldCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", position));
  }
  // The key field is built completely before it is inserted, so an exception during creation
  // leaves the list unchanged.
  auto keyField = CreateItem<TzkKeyFieldDescriptor>(cls ? *cls : GetKeyFieldClass(),
                                                    static_cast<TzkDictionaryItem*>(this), fieldNumber);
  auto it = keyFields_.insert(keyFields_.begin() + position, std::move(keyField));
  return it->get();
}

const TzkKeyFieldDescriptor::TClass& TzkCompKeyDescriptor::GetKeyFieldClass() const {
  return TzkKeyFieldDescriptor::StaticClassInfo();
}

void TzkCompKeyDescriptor::ClearKeyFields() {
  CheckWritable();
  while (!keyFields_.empty()) keyFields_.pop_back();
}

// A key without fields fits no table. Otherwise the first key field that does not fit decides.
bool TzkCompKeyDescriptor::IsValidFor(const TzkBaseTableDescriptor& table) const {
  if (keyFields_.empty()) return false;
  for (const auto& keyField : keyFields_) {
    if (!keyField->IsValidFor(table)) return false;
  }
  return true;
}

// The flag space depends on the number of key fields alone: fields that cannot be null are counted
// too.
int64_t TzkCompKeyDescriptor::NullFlagBytes() const noexcept {
  return static_cast<int64_t>(zkBitArrayBytes(GetKeyFieldCount()));
}

// Adds the null flag bytes and the size of each key field. With related set, key fields find their
// own field list and the argument is ignored; otherwise they are measured against the list passed
// in. Sizes 11 and 4 give 15 plus the flag bytes for two fields. The sum is 64 bits wide so that
// callers can detect a total beyond INT32_MAX.
int64_t TzkCompKeyDescriptor::ComputeKeyLength(const TzkFieldsDescriptor* fields, bool related) const {
  int64_t length = NullFlagBytes();
  for (const auto& keyField : keyFields_) length += related ? keyField->GetKeySize() : keyField->GetKeySizeIn(fields);
  return length;
}

// The cached value counts only while the cache is active and it is not negative. A stored -1 leads
// to a new calculation, which then raises zkErrKeyTooLarge.
int32_t TzkCompKeyDescriptor::GetKeyLength() const {
  if (CacheActive() && cachedKeyLength_ >= 0) return cachedKeyLength_;
  const int64_t length = ComputeKeyLength(nullptr, true);
  if (length > INT32_MAX) RaiseError(zkErrKeyTooLarge, zkFormat("Key length %d exceeds the limit", length));
  return static_cast<int32_t>(length);
}

// Calculated anew on each call: the result depends on the list passed in, while the cached length
// belongs to the related one.
int32_t TzkCompKeyDescriptor::GetKeyLengthIn(const TzkFieldsDescriptor* fields) const {
  const int64_t length = ComputeKeyLength(fields, false);
  if (length > INT32_MAX) RaiseError(zkErrKeyTooLarge, zkFormat("Key length %d exceeds the limit", length));
  return static_cast<int32_t>(length);
}

// One nullable key field is enough. A key without fields gives false, unlike the base class.
bool TzkCompKeyDescriptor::KeyMayHaveNulls() const {
  for (const auto& keyField : keyFields_) {
    if (keyField->CanBeNull()) return true;
  }
  return false;
}

void TzkCompKeyDescriptor::ActivateCaches() {
  if (CacheActive()) return;
  // A key too long for 32 bits is not cached: GetKeyLength reports it.
  const int64_t length = ComputeKeyLength(nullptr, true);
  // The -1 is what the ">= 0" test in GetKeyLength rejects. The value is stored before the base
  // call, so it is in place by the time activation is complete.
  cachedKeyLength_ = length <= INT32_MAX ? static_cast<int32_t>(length) : -1;
  TzkBaseKeyDescriptor::ActivateCaches();
}

void TzkCompKeyDescriptor::CheckValid() {
  TzkBaseKeyDescriptor::CheckValid();
  if (keyFields_.empty()) RaiseError(zkErrInvalidDescriptor, "Composite key requires a minimum of one field");
  for (const auto& keyField : keyFields_) keyField->CheckValid();
}

bool TzkCompKeyDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseKeyDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkCompKeyDescriptor&>(other);
  if (keyFields_.size() != o.keyFields_.size()) return false;
  // Key fields are compared by position: a key on fields 1, 2 differs from one on 2, 1.
  for (size_t i = 0; i < keyFields_.size(); ++i) {
    if (!keyFields_[i]->IsEqual(*o.keyFields_[i])) return false;
  }
  return true;
}

ZK_DEFINE_FAMILY_CLASS(TzkNoNullCompKeyDescriptor, TzkCompKeyDescriptor,
                       (&zkConstruct<TzkNoNullCompKeyDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkNoNullCompKeyDescriptor::TzkNoNullCompKeyDescriptor(TzkDictionaryItem* owner) : TzkCompKeyDescriptor(owner) {}

// Tightens the composite rule: a field in the key must be marked as required. The base check runs
// first, so field numbers are already verified where a field list is reachable. Fields that cannot
// be resolved are passed over.
void TzkNoNullCompKeyDescriptor::CheckValid() {
  TzkCompKeyDescriptor::CheckValid();
  for (int32_t i = 0; i < GetKeyFieldCount(); ++i) {
    const TzkFieldDescriptor* field = GetKeyField(i)->GetField();
    if (field && !field->GetRequired()) {
      RaiseError(zkErrInvalidDescriptor, zkFormat("Field \"%s\" is not marked as required", field->GetName()));
    }
  }
}

// ---- TzkIndexDescriptor --------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkIndexDescriptor, TzkIndexFactory)
ZK_DEFINE_FAMILY_CLASS(TzkIndexDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkIndexDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     const TzkBaseKeyDescriptor::TClass*, int32_t, std::string_view>))

namespace {
// Picks the key class in order of preference: the one the caller names, the default of the owning
// indices list, then TzkCompKeyDescriptor. An index created without an owner and without a class
// therefore gets a composite key.
const TzkBaseKeyDescriptor::TClass& KeyClassFor(const TzkDictionaryItem* owner,
                                                const TzkBaseKeyDescriptor::TClass* keyClass) {
  if (keyClass) return *keyClass;
  if (owner && owner->IsOfClass(TzkBaseIndicesDescriptor::StaticClassInfo())) {
    return static_cast<const TzkBaseIndicesDescriptor*>(owner)->GetDefaultKeyClass();
  }
  return TzkCompKeyDescriptor::StaticClassInfo();
}
}  // namespace

TzkIndexDescriptor::TzkIndexDescriptor(TzkDictionaryItem* owner, const TzkBaseKeyDescriptor::TClass* keyClass,
                                       int32_t fileNumber, std::string_view name)
    : TzkDictionaryItem(owner), name_(name), fileNumber_(fileNumber) {
  // The key is created together with the index and owned by it. Other methods, such as
  // GetKeyLengthFor and CheckValid, use key_ without a null test and depend on this.
  key_ = CreateItem<TzkBaseKeyDescriptor>(KeyClassFor(owner, keyClass), static_cast<TzkDictionaryItem*>(this));
  filesNotifier_ = ListenToFiles(*this);
}

TzkIndexDescriptor::~TzkIndexDescriptor() {
  // Signing off comes first, so the files list no longer refers to this index while it is taken
  // apart.
  if (filesNotifier_) filesNotifier_->RemoveFilesListener(this);
  // Reset here and not left to member destruction, so the key goes while its owner's other members
  // still exist.
  key_.reset();
}

// Builds an index that belongs to no list; the caller owns it. With no list to assign a position,
// the number is taken from the argument as given.
std::unique_ptr<TzkIndexDescriptor> TzkIndexDescriptor::CreateDetached(int32_t number,
                                                                       const TzkBaseKeyDescriptor::TClass* keyClass,
                                                                       int32_t fileNumber, std::string_view name,
                                                                       const TClass* indexClass) {
  auto index = CreateItem<TzkIndexDescriptor>(ClassOrDefault(indexClass, StaticClassInfo()),
                                              static_cast<TzkDictionaryItem*>(nullptr), keyClass, fileNumber, name);
  index->number_ = number;
  return index;
}

void TzkIndexDescriptor::SetIndexEngine(std::string_view name) {
  CheckWritable();
  indexEngine_ = name;
}

void TzkIndexDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  description_ = description;
}

void TzkIndexDescriptor::SetFileNumber(int32_t number) {
  CheckWritable();
  // Runs before the assignment, so a number it refuses leaves the old one in place.
  CheckFileNumber(*this, number);
  fileNumber_ = number;
}

void TzkIndexDescriptor::SetDuplicates(int value) {
  // The range is tested on the full int before it is narrowed to uint8_t; otherwise 256 would be
  // stored as 0 and pass as a legal mode.
  if (value < zkDuplicatesNone || value > zkDuplicatesAllowed) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid duplicates mode: %d", value));
  }
  CheckWritable();
  duplicates_ = static_cast<uint8_t>(value);
}

// Returns null when no files list is reachable or the number lies outside it; callers must test
// the result.
TzkFileDescriptor* TzkIndexDescriptor::GetFileDescriptor() const {
  const TzkFilesDescriptor* files = FindFiles(*this);
  if (!files || fileNumber_ < 0 || fileNumber_ >= files->GetFileCount()) return nullptr;
  return files->GetFile(fileNumber_);
}

int32_t TzkIndexDescriptor::GetKeyLengthFor(const TzkBaseTableDescriptor& table) const {
  return key_->GetKeyLengthIn(table.GetFieldsDescriptor());
}

// The file number is tested only if the table has a files list. After that the key decides,
// measured against the table's own fields.
bool TzkIndexDescriptor::IsValidFor(const TzkBaseTableDescriptor& table) const {
  const TzkFilesDescriptor* files = table.FindRelatedOf<TzkFilesDescriptor>();
  if (files && (fileNumber_ < 0 || fileNumber_ >= files->GetFileCount())) return false;
  return key_->IsValidFor(table);
}

// The counterpart of TzkKeyFieldDescriptor::FieldChanged for the files list. The shared helper
// receives the held number, the phase and the message for a file still in use.
void TzkIndexDescriptor::FileChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  HeldFileChanged(*this, fileNumber_, phase, oldPos, newPos,
                  "Cannot remove file %d because it is still referenced by an index");
}

void TzkIndexDescriptor::ForgetNotifier(const TzkDictionaryItem* notifier) noexcept {
  if (notifier == filesNotifier_) filesNotifier_ = nullptr;
}

void TzkIndexDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  // zkValidateObjectName reports a bad name through its result instead of raising, so the error is
  // raised here in a second step.
  if (zkValidateObjectName(name_, zkErrInvalidIndexName, false, true) != 0) RaiseParked(zkErrInvalidIndexName);
  CheckFileNumber(*this, fileNumber_);
  key_->CheckValid();
}

bool TzkIndexDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkIndexDescriptor&>(other);
  // The position in the list is not part of this comparison, so equal indexes may sit at different
  // places in two lists. The name is compared exactly, whereas list lookups go through
  // zkSameTextAscii.
  return name_ == o.name_ && description_ == o.description_ && zkSameTextAscii(indexEngine_, o.indexEngine_) &&
         fileNumber_ == o.fileNumber_ && duplicates_ == o.duplicates_ && key_->IsEqual(*o.key_);
}

// ---- Indices lists --------------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseIndicesDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseIndicesDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseIndicesDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkBaseIndicesDescriptor::TzkBaseIndicesDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkDictionaryItem(owner), headerSection_(headerSection) {}

// Listeners are told to forget this list before anything is destroyed, so none of them tries to
// sign off from it later. The indexes then go from last to first.
TzkBaseIndicesDescriptor::~TzkBaseIndicesDescriptor() {
  ForgetListeners(listeners_, this);
  while (!indexes_.empty()) indexes_.pop_back();
}

TzkIndexDescriptor* TzkBaseIndicesDescriptor::GetIndex(int32_t number) const {
  if (number < 0 || number >= GetIndexCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", number));
  }
  return indexes_[static_cast<size_t>(number)].get();
}

void TzkBaseIndicesDescriptor::SetIndicesEngine(std::string_view name) {
  CheckWritable();
  indicesEngine_ = name;
}

const TzkBaseKeyDescriptor::TClass& TzkBaseIndicesDescriptor::GetDefaultKeyClass() const {
  return TzkCompKeyDescriptor::StaticClassInfo();
}

const TzkIndexDescriptor::TClass& TzkBaseIndicesDescriptor::GetDefaultIndexClass() const {
  return TzkIndexDescriptor::StaticClassInfo();
}

void TzkBaseIndicesDescriptor::NotifyIndexListeners(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  // Works on a copy, because a listener may register or sign off inside IndexChanged, which would
  // invalidate iterators into listeners_.
  const std::vector<TzkDictionaryItem*> listeners = listeners_;
  for (TzkDictionaryItem* l : listeners) l->IndexChanged(phase, oldPos, newPos);
}

// The list's changing methods report through this hook, which lets TzkMainIndicesDescriptor adjust
// its default index after the listeners have been told.
void TzkBaseIndicesDescriptor::SendIndexChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  NotifyIndexListeners(phase, oldPos, newPos);
}

// Removes all indexes and resets the engine name. With notify false, listeners hear nothing and
// keep whatever numbers they hold.
void TzkBaseIndicesDescriptor::Clear(bool notify) {
  CheckWritable();
  const int32_t count = GetIndexCount();
  if (notify) {
    // The whole check round runs before anything is destroyed, so a listener that raises leaves
    // the list intact. Going from the highest number down, 2, 1, 0 for three indexes, means no
    // removal shifts a position still to be reported.
    for (int32_t i = count - 1; i >= 0; --i) SendIndexChange(zkcpCheck, i, -1);
  }
  while (!indexes_.empty()) indexes_.pop_back();
  indicesEngine_ = zkDefaultEngineName;
  if (notify) {
    // By now the list is already empty, so listeners must not look up the reported number in it.
    for (int32_t i = count - 1; i >= 0; --i) SendIndexChange(zkcpApply, i, -1);
  }
}

TzkIndexDescriptor* TzkBaseIndicesDescriptor::AddIndex(std::string_view name, int32_t fileNumber, uint8_t duplicates,
                                                       std::string_view description,
                                                       const TzkBaseKeyDescriptor::TClass* keyClass,
                                                       const TzkIndexDescriptor::TClass* indexClass) {
  // Name, uniqueness and file number are all tested before the index is created, so a refused call
  // leaves the list as it was.
  CheckWritable();
  if (zkValidateObjectName(name, zkErrInvalidIndexName, false, true) != 0) RaiseParked(zkErrInvalidIndexName);
  if (FindIndex(name)) RaiseError(zkErrIndexExists, zkFormat("Duplicated index name: %s", name));
  CheckFileNumber(*this, fileNumber);
  auto index = CreateItem<TzkIndexDescriptor>(indexClass ? *indexClass : GetDefaultIndexClass(),
                                              static_cast<TzkDictionaryItem*>(this),
                                              keyClass ? keyClass : &GetDefaultKeyClass(), fileNumber, name);
  // The index is not in the list yet. If a setter raises, the local owner destroys it and no
  // listener has heard of it.
  index->SetDuplicates(duplicates);
  index->SetDescription(description);
  index->SetNumber(GetIndexCount());
  indexes_.push_back(std::move(index));
  const int32_t number = GetIndexCount() - 1;
  // An old position of -1 marks an insertion. Appending shifts no other index, and no check phase
  // is sent.
  SendIndexChange(zkcpApply, -1, number);
  // Read back from the list because the local pointer was emptied by the move. The list owns the
  // index; the caller only borrows it.
  return indexes_[static_cast<size_t>(number)].get();
}

TzkIndexDescriptor* TzkBaseIndicesDescriptor::AddIndexAllowDuplicates(std::string_view name, int32_t fileNumber,
                                                                      bool allow, std::string_view description,
                                                                      const TzkBaseKeyDescriptor::TClass* keyClass,
                                                                      const TzkIndexDescriptor::TClass* indexClass) {
  return AddIndex(name, fileNumber, allow ? zkDuplicatesAllowed : zkDuplicatesNone, description, keyClass,
                  indexClass);
}

// Creates an index of the same classes through AddIndex, then transfers the full content by
// writing the source to a memory stream and reading it into the copy. AddIndex refuses a name
// already in this list, so an index cannot be copied into its own list.
TzkIndexDescriptor* TzkBaseIndicesDescriptor::AddIndexCopy(const TzkIndexDescriptor& source) {
  const auto& keyClass = static_cast<const TzkBaseKeyDescriptor::TClass&>(source.GetKeyDescriptor()->ClassInfo());
  const auto& indexClass = static_cast<const TzkIndexDescriptor::TClass&>(source.ClassInfo());
  TzkIndexDescriptor* copy = AddIndex(source.GetName(), source.GetFileNumber(), source.GetDuplicates(),
                                      source.GetDescription(), &keyClass, &indexClass);
  try {
    TzkMemoryStream stream;
    {
      TzkWriter writer(stream);
      source.SaveToWriter(writer, zkEngineVersion);
      // Buffered output has to reach the stream before it is rewound and read back.
      writer.FlushBuffer();
    }
    stream.SetPosition(0);
    // The copy and the parts it creates keep the IDs of their creation; the
    // source is not touched.
    TzkKeepIDScope keepIDs;
    TzkReader reader(stream);
    copy->LoadFromReader(reader);
  } catch (...) {
    // A failed transfer would leave a half-filled index in the list. It is removed the normal way,
    // listeners included, and the error is passed on.
    RemoveIndex(copy->GetNumber());
    throw;
  }
  return copy;
}

void TzkBaseIndicesDescriptor::RemoveIndex(int32_t number) {
  CheckWritable();
  // A number out of range is ignored without an error. RemoveIndexByName depends on this when the
  // name is not found and the number is -1.
  if (number < 0 || number >= GetIndexCount()) return;
  // Sent before any change, so a listener that still needs the index can refuse by raising.
  SendIndexChange(zkcpCheck, number, -1);
  // The index leaves the list before it is destroyed, so the list holds no dying or empty entry
  // while the destructor runs.
  std::unique_ptr<TzkIndexDescriptor> removed = std::move(indexes_[static_cast<size_t>(number)]);
  indexes_.erase(indexes_.begin() + number);
  removed.reset();
  // Indexes behind the gap move up by one and need new numbers: after removing 1 from 0 to 3, the
  // former 2 and 3 become 1 and 2. This is done before listeners get the apply phase.
  for (size_t i = static_cast<size_t>(number); i < indexes_.size(); ++i) indexes_[i]->SetNumber(static_cast<int32_t>(i));
  SendIndexChange(zkcpApply, number, -1);
}

void TzkBaseIndicesDescriptor::MoveIndex(int32_t from, int32_t to) {
  CheckWritable();
  const int32_t count = GetIndexCount();
  // Invalid positions and a move onto itself end here without an error or a notification.
  if (from < 0 || from >= count || to < 0 || to >= count || from == to) return;
  SendIndexChange(zkcpCheck, from, to);
  const auto first = indexes_.begin();
  // The rotation shifts the indexes in between by one place. For A B C D, moving 1 to 3 gives A C
  // D B, and moving 3 to 1 gives A D B C.
  if (from < to)
    std::rotate(first + from, first + from + 1, first + to + 1);
  else
    std::rotate(first + to, first + from, first + from + 1);
  // Only positions between the two ends have changed, so the rest keep their numbers.
  for (int32_t i = std::min(from, to); i <= std::max(from, to); ++i) indexes_[static_cast<size_t>(i)]->SetNumber(i);
  SendIndexChange(zkcpApply, from, to);
}

void TzkBaseIndicesDescriptor::RemoveIndexByName(std::string_view name) { RemoveIndex(GetIndexNumber(name)); }

TzkIndexDescriptor* TzkBaseIndicesDescriptor::FindIndex(std::string_view name) const {
  const int32_t number = GetIndexNumber(name);
  return number >= 0 ? indexes_[static_cast<size_t>(number)].get() : nullptr;
}

// Returns the first match in list order, or -1. FindIndex turns that -1 into null, while GetIndex
// raises for a bad number.
int32_t TzkBaseIndicesDescriptor::GetIndexNumber(std::string_view name) const {
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (zkSameTextAscii(indexes_[i]->GetName(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TzkBaseIndicesDescriptor::AddIndicesListener(TzkDictionaryItem* listener) { AddListener(listeners_, listener); }

void TzkBaseIndicesDescriptor::RemoveIndicesListener(TzkDictionaryItem* listener) noexcept {
  RemoveListener(listeners_, listener);
}

void TzkBaseIndicesDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  if (indexes_.empty()) RaiseError(zkErrInvalidIndexDescriptors, "IndicesDescriptor requires a minimum of one index");
  if (GetIndexCount() > zkMaxIndexCount) RaiseError(zkErrTooManyIndexes, zkStdTextPlaceholder);
  for (size_t i = 0; i < indexes_.size(); ++i) {
    // Each name is compared with those before it, so every pair is tested once. AddIndex checks a
    // name only at the moment of adding.
    for (size_t j = 0; j < i; ++j) {
      if (zkSameTextAscii(indexes_[i]->GetName(), indexes_[j]->GetName())) {
        RaiseError(zkErrNameNotUnique, zkFormat("Duplicated index name: %s", indexes_[i]->GetName()));
      }
    }
  }
  for (size_t i = 0; i < indexes_.size(); ++i) {
    // Numbers are set to the list positions again before the index checks itself, so this method
    // also repairs them and is not a pure test.
    indexes_[i]->SetNumber(static_cast<int32_t>(i));
    indexes_[i]->CheckValid();
  }
}

bool TzkBaseIndicesDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkBaseIndicesDescriptor&>(other);
  if (indexes_.size() != o.indexes_.size() || !zkSameTextAscii(indicesEngine_, o.indicesEngine_)) return false;
  // Order counts: the same indexes in a different sequence make the lists unequal.
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i]->IsEqual(*o.indexes_[i])) return false;
  }
  return true;
}

ZK_DEFINE_FAMILY_REGISTRY(TzkMainIndicesDescriptor, TzkStorageDescriptorFactory)
ZK_DEFINE_FAMILY_CLASS(TzkMainIndicesDescriptor, TzkBaseIndicesDescriptor,
                       (&zkConstruct<TzkMainIndicesDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkMainIndicesDescriptor::TzkMainIndicesDescriptor(TzkDictionaryItem* owner, std::string_view headerSection)
    : TzkBaseIndicesDescriptor(owner, headerSection) {}

// An empty list gives -1 whatever is passed. With three indexes, -5 becomes 0, 2 is taken as it is
// and 3 raises an error.
void TzkMainIndicesDescriptor::SetDefaultIndex(int32_t number) {
  CheckWritable();
  if (GetIndexCount() == 0) {
    defaultIndex_ = -1;
  } else if (number < 0) {
    defaultIndex_ = 0;
  } else if (number >= GetIndexCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Invalid default index number: %d", number));
  } else {
    defaultIndex_ = number;
  }
}

void TzkMainIndicesDescriptor::SendIndexChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  // Listeners come first; if one raises, the default index stays as it was.
  TzkBaseIndicesDescriptor::SendIndexChange(phase, oldPos, newPos);
  if (phase != zkcpApply) return;
  defaultIndex_ = zkRenumberPosition(defaultIndex_, oldPos, newPos);
  // While the list has indexes the default must not stay negative, so the first one takes over.
  // During Clear the list is already empty and this step does not apply.
  if (defaultIndex_ < 0 && GetIndexCount() > 0) defaultIndex_ = 0;
}

void TzkMainIndicesDescriptor::Clear(bool notify) {
  TzkBaseIndicesDescriptor::Clear(notify);
  // Needed in particular when notify is false, because SendIndexChange is then not called and the
  // old default would point into an empty list.
  defaultIndex_ = -1;
}

void TzkMainIndicesDescriptor::CheckValid() {
  TzkBaseIndicesDescriptor::CheckValid();
  if (GetIndexCount() == 0) {
    defaultIndex_ = -1;
  } else if (defaultIndex_ < 0) {
    // A negative default is corrected to the first index, while one beyond the end is reported as
    // an error. Validation can therefore change this object.
    defaultIndex_ = 0;
  } else if (defaultIndex_ >= GetIndexCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Invalid default index number: %d", defaultIndex_));
  }
}

// Two lists with equal indexes still differ if their default index does.
bool TzkMainIndicesDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseIndicesDescriptor::IsEqual(other) &&
         defaultIndex_ == static_cast<const TzkMainIndicesDescriptor&>(other).defaultIndex_;
}
