// Fields and the record layout: the type rules, field descriptors, the
// fields descriptor with the record buffer operations, and the roots of the
// default-value and validation families that fields own.
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksdDataDictionaryInternal.h"
#include "zksdNativeVariantConverter.h"

using namespace zksd_detail;

namespace {

// Ordering for the name set in TzkFieldsDescriptor::CheckValid. Names that differ only in ASCII
// case compare as equivalent, so inserting "Total" after "TOTAL" fails and is reported as a
// duplicate.
struct TCaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return zkCompareTextAscii(a, b) < 0; }
};

// Types whose units give the stored size; negative units would give a
// negative length and lay fields over each other.
constexpr bool IsSizedType(int t) noexcept { return t == zktByteArray || zkIsStringType(t); }

// Layout groups: 0 = only compatible with itself.
constexpr int LayoutGroup(int t) noexcept {
  switch (t) {
    case zktWord32:
    case zktAutoInc:
    case zktRecRev:
      return 1;
    case zktCurrency:
    case zktBCD:
    case zktFmtBCD:
      return 2;
    case zktDateTime:
    case zktInterval:
      return 3;
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktBlobWideMemo:
      return 4;
    default:
      return 0;
  }
}

// The 31 x 31 compatibility table, built once from the groups.
struct TLayoutTable {
  bool cell[zkFieldTypeCount][zkFieldTypeCount] = {};
  constexpr TLayoutTable() {
    for (int a = 0; a < zkFieldTypeCount; ++a) {
      for (int b = 0; b < zkFieldTypeCount; ++b) {
        // The a == b term is needed for types in group 0: without it such a type would not even be
        // compatible with itself.
        cell[a][b] = a == b || (LayoutGroup(a) != 0 && LayoutGroup(a) == LayoutGroup(b));
      }
    }
  }
};
constexpr TLayoutTable kLayoutTable;

// A value outside 1..maximum becomes the maximum, not the nearest bound. With a maximum of 5,
// units 3 stays 3, while 0, -2 and 7 all become 5.
constexpr int32_t ClampUnits(int32_t units, int32_t maximum) noexcept {
  return units >= 1 && units <= maximum ? units : maximum;
}

// Rule C (Currency, BCD), with the decimals already clamped.
constexpr int32_t CurrencyUnits(int32_t units, int32_t decimals) noexcept {
  // The result lies between decimals + 1 and 16 + decimals. With 4 decimals, units 0 gives 20 and
  // units 3 gives 5; with 2 decimals, units 20 is cut to 18.
  if (units <= 0 || units > 16 + decimals) units = 16 + decimals;
  if (units <= decimals) units = decimals + 1;
  return units;
}

}  // namespace

// Both range checks must stay in front of the table lookup, because the type numbers index the
// array directly. An invalid number is compatible with nothing, itself included.
bool zkFieldTypesLayoutCompatible(int a, int b) noexcept {
  return zkIsValidFieldType(a) && zkIsValidFieldType(b) && kLayoutTable.cell[a][b];
}

// Normalises a field's shape in place and derives its stored length in bytes. Running it on its
// own results changes nothing, and TzkFieldDescriptor::CheckValid depends on that: it runs the
// rules over stored values and treats a difference as an error. A new rule must keep this
// property. The length is 64-bit so that large units can't overflow before the caller tests the
// limit. A type without a case leaves the arguments as they came.
void zkCalcTypeSizes(int fieldType, int32_t& units, int64_t& length, bool& required, int32_t& decimals) noexcept {
  switch (fieldType) {
    case zktBoolean:
      units = 0, decimals = 0, length = 1;
      break;
    case zktChar:
      units = 1, decimals = 0, length = 1;
      break;
    case zktWideChar:
      units = 1, decimals = 0, length = 2;
      break;
    case zktByte:
      units = ClampUnits(units, 3), decimals = 0, length = 1;
      break;
    case zktWord16:
      units = ClampUnits(units, 5), decimals = 0, length = 2;
      break;
    case zktWord32:
      units = ClampUnits(units, 10), decimals = 0, length = 4;
      break;
    case zktInt8:
      units = ClampUnits(units, 3), decimals = 0, length = 1;
      break;
    case zktInt16:
      units = ClampUnits(units, 5), decimals = 0, length = 2;
      break;
    case zktInt32:
      units = ClampUnits(units, 10), decimals = 0, length = 4;
      break;
    case zktInt64:
      units = ClampUnits(units, 20), decimals = 0, length = 8;
      break;
    case zktAutoInc:
    case zktRecRev:
      // The caller's required flag is overridden for these two types, so a field created as
      // required ends up not required.
      units = 10, decimals = 0, length = 4, required = false;
      break;
    // The floating types set the length alone; units and decimals keep whatever the caller passed.
    case zktSingle:
      length = 4;
      break;
    case zktDouble:
      length = 8;
      break;
    case zktExtended:
      length = 10;
      break;
    case zktCurrency:
    case zktBCD:
      // Any count outside 0..4 becomes 4, so -1 gives 4 rather than 0. This must come before
      // CurrencyUnits, which takes the decimals as already limited.
      if (decimals < 0 || decimals > 4) decimals = 4;
      units = CurrencyUnits(units, decimals);
      length = 8;
      break;
    case zktDate:
    case zktTime:
      units = 0, decimals = 0, length = 4;
      break;
    case zktDateTime:
    case zktInterval:
    case zktBlob:
    case zktBlobMemo:
    case zktBlobGraphic:
    case zktBlobWideMemo:
      units = 0, decimals = 0, length = 8;
      break;
    case zktByteArray:
      decimals = 0, length = units;
      break;
    case zktShortString:
      // One leading byte holds the character count, which is why units stop at 255. Units of 300
      // become 255 and the field takes 256 bytes.
      if (units >= 256) units = 255;
      // A positive decimals value is replaced by the units after they have been capped, so units
      // 20 with decimals 3 stores 20 for both. Zero and negative values stay as given. The other
      // two string types follow the same rule.
      if (decimals > 0) decimals = units;
      length = int64_t{units} + 1;
      break;
    case zktNullString:
      if (decimals > 0) decimals = units;
      length = int64_t{units} + 1;
      break;
    case zktWideString:
      if (decimals > 0) decimals = units;
      // Two bytes per unit plus two more. The widening to 64 bits comes before the multiplication,
      // since units above about 1.07 billion would overflow 32 bits.
      length = 2 * int64_t{units} + 2;
      break;
    case zktGuid:
      units = 0, decimals = 0, length = 16;
      break;
    case zktFmtBCD:
      // Units must exceed the decimals and may not pass 64; capping decimals at 63 first keeps
      // decimals + 1 within that bound. Units 2 with decimals 5 becomes units 6.
      decimals = std::clamp(decimals, 0, 63);
      if (decimals >= units) {
        units = decimals + 1;
      } else if (units > 64) {
        units = 64;
      }
      // Two digits share a byte, rounded up, plus two further bytes: 10 units take 5 + 2 = 7
      // bytes, 11 units take 6 + 2 = 8, and the maximum of 64 takes 34.
      length = (int64_t{units} + 1) / 2 + 2;
      break;
    default:
      break;
  }
}

std::string zkUnsupportedFieldTypeText(std::string_view className, int fieldType) {
  return zkFormat("\"%s\" is not supported for field type \"%s\"", className, zkFieldTypeEnumName(fieldType));
}

// ---- Default values --------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseDefaultValueDescriptor, TzkDefaultValueFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseDefaultValueDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseDefaultValueDescriptor, TzkDictionaryItem, TzkFieldDescriptor*>))

TzkBaseDefaultValueDescriptor::TzkBaseDefaultValueDescriptor(TzkFieldDescriptor* owner)
    : TzkDictionaryItem(static_cast<TzkDictionaryItem*>(owner)) {
  // Blob types are refused at construction, but the set from GetUnsupportedTypes is tested later,
  // in CheckValid. Without an owner there is no type to test and the descriptor is accepted.
  if (owner && zkIsBlobType(owner->GetFieldType())) {
    throw EzkBaseDefaultValueDescriptorException(
        zkErrInvalidFieldDescriptor, zkUnsupportedFieldTypeText(ClassName(), owner->GetFieldType()));
  }
}

TzkFieldDescriptor* TzkBaseDefaultValueDescriptor::GetField() const noexcept {
  TzkDictionaryItem* owner = GetOwnerItem();
  // The class test guards the static_cast. An absent owner, or one that is not a field, yields
  // null, so callers have to test the result.
  return owner && owner->IsOfClass(TzkFieldDescriptor::StaticClassInfo()) ? static_cast<TzkFieldDescriptor*>(owner)
                                                                          : nullptr;
}

void TzkBaseDefaultValueDescriptor::SetApplyOnInsert(bool value) {
  CheckWritable();
  applyOnInsert_ = value;
}

void TzkBaseDefaultValueDescriptor::SetApplyOnModify(bool value) {
  CheckWritable();
  applyOnModify_ = value;
}

void TzkBaseDefaultValueDescriptor::SetOverwriteNonNull(bool value) {
  CheckWritable();
  overwriteNonNull_ = value;
}

void TzkBaseDefaultValueDescriptor::SetApplySides(uint8_t sides) {
  CheckWritable();
  // Bits other than server and client are dropped silently, so the stored value never carries an
  // unknown side.
  applySides_ = sides & (zkApplySideServer | zkApplySideClient);
}

TzkFieldTypeSet TzkBaseDefaultValueDescriptor::GetUnsupportedTypes() const { return zkBlobFieldTypes; }

void TzkBaseDefaultValueDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  const TzkFieldDescriptor* field = GetField();
  // The type is turned into a single bit and tested against the set. A descriptor that has no
  // field passes, as there is nothing to conflict with.
  if (field && (GetUnsupportedTypes() & zkFieldTypeBit(field->GetFieldType())) != 0) {
    RaiseError(zkErrInvalidFieldDescriptor, zkUnsupportedFieldTypeText(ClassName(), field->GetFieldType()));
  }
}

bool TzkBaseDefaultValueDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  // The base comparison has to stay first, since the cast below takes for granted that the other
  // item is of a matching class.
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkBaseDefaultValueDescriptor&>(other);
  return applyOnInsert_ == o.applyOnInsert_ && applyOnModify_ == o.applyOnModify_ &&
         overwriteNonNull_ == o.overwriteNonNull_ && applySides_ == o.applySides_;
}

// ---- Validations --------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkBaseFieldValidationDescriptor, TzkNamedItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkBaseFieldValidationDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkBaseFieldValidationDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkBaseFieldValidationDescriptor::TzkBaseFieldValidationDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkDictionaryItem(owner), name_(name) {
  // A refusal here is thrown directly as an exception object, before the descriptor is complete;
  // CheckValid repeats the same test on the stored name.
  if (zkValidateObjectName(name, zkErrInvalidName, false, true) != 0) {
    throw EzkBaseFieldValidationDescriptorException(zkErrInvalidName);
  }
}

uint8_t TzkBaseFieldValidationDescriptor::GetApplySides() const { return applySides_; }

void TzkBaseFieldValidationDescriptor::SetApplySides(uint8_t sides) {
  CheckWritable();
  applySides_ = sides & (zkApplySideServer | zkApplySideClient);
}

TzkFieldTypeSet TzkBaseFieldValidationDescriptor::GetUnsupportedTypes() const { return zkBlobFieldTypes; }

void TzkBaseFieldValidationDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  if (zkValidateObjectName(name_, zkErrInvalidName, false, true) != 0) RaiseParked(zkErrInvalidName);
}

bool TzkBaseFieldValidationDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkDictionaryItem::IsEqual(other) &&
         GetApplySides() == static_cast<const TzkBaseFieldValidationDescriptor&>(other).GetApplySides();
}

ZK_DEFINE_FAMILY_CLASS(TzkBaseFieldsValidationDescriptor, TzkBaseFieldValidationDescriptor,
                       (&zkConstruct<TzkBaseFieldsValidationDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                     std::string_view>))

TzkBaseFieldsValidationDescriptor::TzkBaseFieldsValidationDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseFieldValidationDescriptor(owner, name) {}

ZK_DEFINE_FAMILY_REGISTRY(TzkFieldValidationsDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkFieldValidationsDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkFieldValidationsDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFieldValidationsDescriptor::TzkFieldValidationsDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

// Items are destroyed from last to first. The standard promises no order when a vector destroys
// its own elements, so the loop is what fixes it.
TzkFieldValidationsDescriptor::~TzkFieldValidationsDescriptor() {
  while (!items_.empty()) items_.pop_back();
}

// Gives both the class used when AddValidation gets none and the root that a supplied class must
// inherit from. The record-level list narrows it to TzkBaseFieldsValidationDescriptor.
const TzkBaseFieldValidationDescriptor::TClass& TzkFieldValidationsDescriptor::GetItemClass() const {
  return TzkBaseFieldValidationDescriptor::StaticClassInfo();
}

// An index out of range raises an error here, whereas RemoveValidation ignores it.
TzkBaseFieldValidationDescriptor* TzkFieldValidationsDescriptor::GetItem(int32_t index) const {
  if (index < 0 || index >= GetCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
  return items_[static_cast<size_t>(index)].get();
}

// Creates a validation at the end of the list, which owns it. The returned pointer stays valid
// while the list grows, because the vector holds pointers and not the items themselves, and it
// ends with removal or Clear. All refusals come before the item is created, so they leave the list
// as it was.
TzkBaseFieldValidationDescriptor* TzkFieldValidationsDescriptor::AddValidation(
    std::string_view name, const TzkBaseFieldValidationDescriptor::TClass* cls) {
  CheckWritable();
  if (zkValidateObjectName(name, zkErrInvalidName, false, true) != 0) RaiseParked(zkErrInvalidName);
  if (IndexOfName(name) >= 0) {
    RaiseError(zkErrNameNotUnique, zkFormat("Duplicated validation descriptor name: %s", name));
  }
  const TzkBaseFieldValidationDescriptor::TClass& itemClass = GetItemClass();
  const TzkBaseFieldValidationDescriptor::TClass& use = cls ? *cls : itemClass;
  // A supplied class is checked before use, since CreateItem is asked for the base type and the
  // list's own narrower requirement would otherwise go unnoticed.
  if (!use.InheritsFrom(itemClass)) {
    RaiseError(zkErrInvalidParameter, zkFormat("%s.AddValidation: aClass must be of type %s but is of type %s",
                                               ClassName(), itemClass.Name(), use.Name()));
  }
  items_.push_back(CreateItem<TzkBaseFieldValidationDescriptor>(use, static_cast<TzkDictionaryItem*>(this), name));
  return items_.back().get();
}

void TzkFieldValidationsDescriptor::RemoveValidation(int32_t index) {
  CheckWritable();
  if (index < 0 || index >= GetCount()) return;
  // Moved out first so that the item is destroyed at the end of the method, when the list has
  // already closed the gap. Anything its destructor looks up in the list finds a consistent state.
  std::unique_ptr<TzkBaseFieldValidationDescriptor> removed = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
}

// Linear search without regard to ASCII case; AddValidation uses the result to keep names unique
// within the list. A miss returns -1.
int32_t TzkFieldValidationsDescriptor::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (zkSameTextAscii(items_[i]->GetName(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TzkFieldValidationsDescriptor::Clear() {
  CheckWritable();
  while (!items_.empty()) items_.pop_back();
}

void TzkFieldValidationsDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  for (const auto& item : items_) item->CheckValid();
}

bool TzkFieldValidationsDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFieldValidationsDescriptor&>(other);
  // Items are compared position by position, so two lists with the same validations in a different
  // order are not equal.
  if (items_.size() != o.items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i]->IsEqual(*o.items_[i])) return false;
  }
  return true;
}

ZK_DEFINE_FAMILY_CLASS(TzkFieldsValidationsDescriptor, TzkFieldValidationsDescriptor,
                       (&zkConstruct<TzkFieldsValidationsDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFieldsValidationsDescriptor::TzkFieldsValidationsDescriptor(TzkDictionaryItem* owner)
    : TzkFieldValidationsDescriptor(owner) {}

// This override makes AddValidation reject plain single-field validation classes in a record-level
// list, and makes it create the record-level kind when no class is given.
const TzkBaseFieldValidationDescriptor::TClass& TzkFieldsValidationsDescriptor::GetItemClass() const {
  return TzkBaseFieldsValidationDescriptor::StaticClassInfo();
}

// ---- TzkFieldDescriptor -----------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkFieldDescriptor, TzkFieldFactory)
ZK_DEFINE_FAMILY_CLASS(TzkFieldDescriptor, TzkLocalizedDictionaryItem,
                       (&zkConstruct<TzkFieldDescriptor, TzkDictionaryItem, TzkDictionaryItem*, std::string_view,
                                     std::string_view, TzkFieldType, int32_t, int32_t, bool>))

TzkFieldDescriptor::TzkFieldDescriptor(TzkDictionaryItem* owner, std::string_view name, std::string_view description,
                                       TzkFieldType type, int32_t units, int32_t decimals, bool required)
    : TzkLocalizedDictionaryItem(owner),
      name_(name),
      description_(description),
      fieldType_(type),
      units_(units),
      decimals_(decimals),
      required_(required) {
  if (zkValidateObjectName(name, zkErrInvalidFieldName, false, true) != 0) {
    throw EzkFieldDescriptorException(zkErrInvalidFieldName);
  }
  // The type has to be proven valid before the size rules run, because they pass over a number
  // they don't know and would leave the length unset by any rule.
  if (!zkIsValidFieldType(type)) {
    throw EzkFieldDescriptorException(zkErrInvalidFieldDescriptor, zkFormat("Invalid field type: %d", int{type}));
  }
  // Negative units would give a negative length and move later fields backwards in the record.
  // Zero is let through at this point; CheckValid refuses it for these types.
  if (IsSizedType(type) && units < 0) {
    throw EzkFieldDescriptorException(zkErrInvalidFieldDescriptor, "Units must be > 0");
  }
  // The parameters are only a request: a field created as AutoInc with units 0 and required true
  // holds units 10, length 4 and required false from here on.
  CalcTypeSizes(fieldType_, units_, length_, required_, decimals_);
}

// The parts refer to this field as their owner, so they are destroyed here, while the field still
// exists as a whole.
TzkFieldDescriptor::~TzkFieldDescriptor() {
  validations_.reset();
  defaultValue_.reset();
}

void TzkFieldDescriptor::CalcTypeSizes(TzkFieldType type, int32_t& units, int32_t& length, bool& required,
                                       int32_t& decimals) {
  // The rules work on a 64-bit copy, and the member receives the length after it is known to fit.
  // A wide string of 1,200,000,000 units needs 2,400,000,002 bytes, which is above INT32_MAX and
  // is refused instead of wrapping to a negative length.
  int64_t wide = length;
  zkCalcTypeSizes(type, units, wide, required, decimals);
  if (wide > INT32_MAX) {
    throw EzkFieldDescriptorException(zkErrInvalidRecordStructure,
                                      zkFormat("Field length %d exceeds the limit of %d bytes", wide, INT32_MAX));
  }
  length = static_cast<int32_t>(wide);
}

// Null for a field that stands alone or belongs to something other than a fields list. SetName and
// Assign use this to decide whether neighbouring fields have to be considered.
TzkFieldsDescriptor* TzkFieldDescriptor::GetFieldsDescriptor() const noexcept {
  TzkDictionaryItem* owner = GetOwnerItem();
  return owner && owner->IsOfClass(TzkFieldsDescriptor::StaticClassInfo()) ? static_cast<TzkFieldsDescriptor*>(owner)
                                                                           : nullptr;
}

void TzkFieldDescriptor::SetName(std::string_view name) {
  CheckWritable();
  if (zkValidateObjectName(name, zkErrInvalidFieldName, false, true) != 0) RaiseParked(zkErrInvalidFieldName);
  // Uniqueness matters among the fields of one list. A field without a list accepts any name that
  // passes the validation above.
  const TzkFieldsDescriptor* fields = GetFieldsDescriptor();
  if (fields && fields->GetFieldIndex(name) >= 0) RaiseError(zkErrNameNotUnique, "Name not unique in this context.");
  name_ = name;
}

void TzkFieldDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  description_ = description;
}

// Takes the values as given, without the size rules and without moving other fields. A wrong
// length is found by this field's CheckValid, a wrong offset by that of the list.
void TzkFieldDescriptor::SetStoredLayout(int32_t offset, int32_t length) {
  CheckWritable();
  offset_ = offset;
  length_ = length;
}

// The type rules are not consulted. Setting true on an AutoInc or RecRev field is stored, but
// CheckValid then reports it, because the rules force false for both.
void TzkFieldDescriptor::SetRequired(bool value) {
  CheckWritable();
  required_ = value;
}

void TzkFieldDescriptor::SetHidden(bool value) {
  CheckWritable();
  hidden_ = value;
}

// Replaces the field's default value and returns the new descriptor, which the field owns.
// Pointers to the previous one become invalid.
TzkBaseDefaultValueDescriptor* TzkFieldDescriptor::AddDefaultValue(const TzkBaseDefaultValueDescriptor::TClass* cls) {
  CheckWritable();
  if (!cls) {
    // The default class is looked up by its name in the family registry, so this code needs no
    // direct reference to it. If the class is not registered, the call fails and the present
    // default stays.
    cls = TzkBaseDefaultValueDescriptor::FindFamilyClass("TzkConstDefaultValueDescriptor");
    if (!cls) RaiseError(zkErrNotSupported, zkStdTextPlaceholder);
  }
  // The class name belongs in the message, so the refusal comes before the
  // descriptor exists.
  if (zkIsBlobType(fieldType_)) {
    throw EzkBaseDefaultValueDescriptorException(zkErrInvalidFieldDescriptor,
                                                 zkUnsupportedFieldTypeText(cls->Name(), fieldType_));
  }
  // The old descriptor goes before the new one is created. The refusals above leave it in place,
  // but an exception from CreateItem leaves the field without a default.
  defaultValue_.reset();
  defaultValue_ = CreateItem<TzkBaseDefaultValueDescriptor>(*cls, this);
  return defaultValue_.get();
}

void TzkFieldDescriptor::RemoveDefaultValue() {
  CheckWritable();
  defaultValue_.reset();
}

TzkFieldValidationsDescriptor* TzkFieldDescriptor::AddValidations(const TzkFieldValidationsDescriptor::TClass* cls) {
  CheckWritable();
  // Existing validations are discarded together with their items, not merged into the new list,
  // which starts empty.
  validations_.reset();
  validations_ = CreateItem<TzkFieldValidationsDescriptor>(
      ClassOrDefault(cls, TzkFieldValidationsDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this));
  return validations_.get();
}

void TzkFieldDescriptor::RemoveValidations() {
  CheckWritable();
  validations_.reset();
}

void TzkFieldDescriptor::DataToVariant(const void* bytes, TzkVariant& value) const {
  // Null bytes stand for a null field. ReadFieldAsVariant relies on this, since GetFieldDataPtr
  // returns null when the null bit is set.
  if (!bytes) {
    value = TzkVariant::Null();
    return;
  }
  zkNativeToVariant(fieldType_, GetStorageCodePage(), units_, value, length_, bytes, decimals_);
}

// Writes length_ bytes at the given address, so the caller must provide that much room. The null
// bit lies outside the field's bytes and is the list's task: SetFieldAsVariant handles it.
void TzkFieldDescriptor::VariantToData(void* bytes, const TzkVariant& value) const {
  if (zkVarIsNullOrEmpty(value)) {
    std::memset(bytes, 0, static_cast<size_t>(length_));
    return;
  }
  try {
    zkVariantToNative(fieldType_, GetStorageCodePage(), units_, length_, bytes, value, decimals_);
  } catch (...) {
    // A failed conversion may have written part of the value. The bytes are zeroed before the
    // exception goes on, so no mixture of old and new data stays in the record.
    std::memset(bytes, 0, static_cast<size_t>(length_));
    throw;
  }
}

// Works on this field alone. If the length changes, the offsets of the following fields and the
// record lengths are out of date until the list is laid out again.
void TzkFieldDescriptor::RecalcSizes() {
  CheckWritable();
  CalcTypeSizes(fieldType_, units_, length_, required_, decimals_);
}

void TzkFieldDescriptor::Assign(const TzkPersistent* source) {
  const auto* src = dynamic_cast<const TzkFieldDescriptor*>(source);
  // The shape is copied only between fields of exactly the same class; any other source is left to
  // the base class.
  if (!src || !SameClassAs(*src)) {
    TzkLocalizedDictionaryItem::Assign(source);
    return;
  }
  CheckWritable();
  TzkFieldsDescriptor* fields = GetFieldsDescriptor();
  if (fields) {
    // Tests the length the record would have, before anything changes. In a record of 100 bytes,
    // replacing a 4-byte field by a 21-byte one gives 100 - 4 + 21 = 117. The field count is
    // unchanged, so the bitmap keeps its size.
    fields->CheckRecordLimit(int64_t{fields->logRecLen_} - length_ + src->length_, fields->fields_.size());
  }
  // The stream body of a field holds its offset and length; the shape
  // (type, units, decimals, required) is written by its list, so it is
  // copied here, and the record is laid out again for this list.
  const TzkFieldType type = src->fieldType_;
  // Read into locals before the base Assign, so nothing that call writes can alter them, even if
  // source and target are the same field.
  const int32_t units = src->units_, decimals = src->decimals_, length = src->length_;
  const bool required = src->required_;
  TzkLocalizedDictionaryItem::Assign(source);
  fieldType_ = type;
  units_ = units;
  decimals_ = decimals;
  required_ = required;
  length_ = length;
  if (fields) fields->RelayoutByVersion();
}

bool TzkFieldDescriptor::FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                                     const TzkDictionaryItem* requester) const {
  // True means the question is settled, not that something was found. When the requested class
  // belongs to the family but the part is missing or of another class, item becomes null and the
  // search still ends here instead of going on in the base class.
  const auto answer = [&](const TzkClassInfo& family, TzkDictionaryItem* part) {
    if (!cls.InheritsFrom(family)) return false;
    item = part && part->IsOfClass(cls) ? part : nullptr;
    return true;
  };
  if (answer(TzkBaseDefaultValueDescriptor::StaticClassInfo(), defaultValue_.get()) ||
      answer(TzkFieldValidationsDescriptor::StaticClassInfo(), validations_.get())) {
    return true;
  }
  return TzkLocalizedDictionaryItem::FindRelated(cls, item, requester);
}

void TzkFieldDescriptor::CheckValid() {
  TzkLocalizedDictionaryItem::CheckValid();
  if (zkValidateObjectName(name_, zkErrInvalidFieldName, false, true) != 0) RaiseParked(zkErrInvalidFieldName);
  if (!zkIsValidFieldType(fieldType_)) {
    RaiseError(zkErrInvalidFieldDescriptor, zkFormat("Invalid field type: %d", int{fieldType_}));
  }
  // The size rules run on copies, and each difference from the stored shape is an error. An Int16
  // field with stored units 9 is recalculated to 5 and reported as "Expected 5 found 9".
  int32_t units = units_, decimals = decimals_;
  int64_t length = length_;
  bool required = required_;
  zkCalcTypeSizes(fieldType_, units, length, required, decimals);
  const auto wrong = [&](const char* what, auto expected, auto found) {
    RaiseError(zkErrInvalidRecordStructure, zkFormat("%s is wrong for field %d (%s). Expected %s found %s.", what,
                                                     fieldNumber_, name_, expected, found));
  };
  if (units != units_) wrong("fdUnits", std::to_string(units), std::to_string(units_));
  if (decimals != decimals_) wrong("fdDecPl", std::to_string(decimals), std::to_string(decimals_));
  if (required != required_) wrong("fdRequired", BoolText(required), BoolText(required_));
  if (length != length_) wrong("fdLength", std::to_string(length), std::to_string(length_));
  if (defaultValue_) defaultValue_->CheckValid();
  if (validations_) validations_->CheckValid();
  // This check can change the table: an AutoInc or blob field whose table lacks the matching
  // descriptor causes one to be added. A field outside a table skips the step.
  TzkBaseTableDescriptor* table = FindParentOf<TzkBaseTableDescriptor>();
  if (table) {
    if (fieldType_ == zktAutoInc && !table->GetAutoIncDescriptor()) table->AddAutoIncDescriptor();
    if (zkIsBlobType(fieldType_) && !table->GetBlobDescriptor()) table->AddBlobDescriptor();
  }
  // Zero units get past the comparisons above, because the rules keep 0 for byte arrays and
  // strings. This test is what catches them.
  if (IsSizedType(fieldType_) && units_ <= 0) RaiseError(zkErrInvalidFieldDescriptor, "Units must be > 0");
}

bool TzkFieldDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkLocalizedDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFieldDescriptor&>(other);
  if (name_ != o.name_ || description_ != o.description_) return false;
  // Types are compared by layout group and not by identity. A Word32 and an AutoInc field, both
  // with units 10 and not required, count as equal if the rest matches.
  if (!zkFieldTypesLayoutCompatible(fieldType_, o.fieldType_)) return false;
  if (units_ != o.units_ || decimals_ != o.decimals_ || offset_ != o.offset_ || length_ != o.length_ ||
      required_ != o.required_ || hidden_ != o.hidden_) {
    return false;
  }
  // The first half is true when just one side has a default value. It must come first, as the
  // second half dereferences both pointers.
  if (!defaultValue_ != !o.defaultValue_ || (defaultValue_ && !defaultValue_->IsEqual(*o.defaultValue_))) {
    return false;
  }
  if (!validations_ != !o.validations_ || (validations_ && !validations_->IsEqual(*o.validations_))) return false;
  return true;
}

// ---- TzkFieldsDescriptor ------------------------------------------------------------------

ZK_DEFINE_FAMILY_REGISTRY(TzkFieldsDescriptor, TzkItemFactory)
ZK_DEFINE_FAMILY_CLASS(TzkFieldsDescriptor, TzkDictionaryItem,
                       (&zkConstruct<TzkFieldsDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkFieldsDescriptor::TzkFieldsDescriptor(TzkDictionaryItem* owner) : TzkDictionaryItem(owner) {}

// Listeners are dealt with first, while the fields still exist; then the record-level validations
// go, and finally the fields from last to first.
TzkFieldsDescriptor::~TzkFieldsDescriptor() {
  ForgetListeners(listeners_, this);
  fieldsValidations_.reset();
  while (!fields_.empty()) fields_.pop_back();
}

void TzkFieldsDescriptor::CheckIndex(int32_t index) const {
  if (index < 0 || index >= GetFieldCount()) {
    RaiseError(zkErrInvalidDescriptorNumber, zkFormat("Index out of bounds: %d", index));
  }
}

TzkFieldDescriptor* TzkFieldsDescriptor::GetField(int32_t index) const {
  CheckIndex(index);
  return fields_[static_cast<size_t>(index)].get();
}

// Names match without regard to ASCII case, by a scan from the start, so a caller in a loop is
// better off keeping the index. A miss returns -1, which CheckIndex rejects.
int32_t TzkFieldsDescriptor::GetFieldIndex(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (zkSameTextAscii(fields_[i]->name_, name)) return static_cast<int32_t>(i);
  }
  return -1;
}

void TzkFieldsDescriptor::GetFieldNames(TStringList& list) const {
  list.Clear();
  for (const auto& field : fields_) list.Add(field->name_);
}

int32_t TzkFieldsDescriptor::DictionaryVersion() const noexcept {
  const TzkDataDictionary* dictionary = GetDictionary();
  // A list outside a dictionary follows the layout of the current version.
  return dictionary ? dictionary->GetVersion() : zkCurrentDictionaryVersion;
}

// Gives the position of the null bitmap. With 13 bytes of field data it is 13 in version 1 and 16
// in other versions.
int64_t TzkFieldsDescriptor::AlignedLength(int64_t logRecLen) const noexcept {
  return DictionaryVersion() == 1 ? logRecLen : RoundUp4(logRecLen);
}

int64_t TzkFieldsDescriptor::ComputeRecordLength() const noexcept {
  // The bitmap has one bit per field and is counted in whole 4-byte words: 1 to 32 fields take 4
  // bytes, 33 take 8.
  const int64_t bitmap = 4 * ((static_cast<int64_t>(fields_.size()) + 31) / 32);
  // In version 1 the stored aligned length is not rounded, so the rounding is done here. With 13
  // data bytes and 5 fields the record takes 16 + 4 = 20 bytes, although its bitmap begins at byte
  // 13.
  const int64_t start = DictionaryVersion() == 1 ? RoundUp4(logRecLen_) : logRecLenAlign_;
  return start + bitmap;
}

// Takes proposed sizes instead of reading the members, so that callers can test a change before
// making it. The sum is 64-bit, and passing it is what makes the later narrowing casts to int32_t
// harmless.
void TzkFieldsDescriptor::CheckRecordLimit(int64_t logRecLen, size_t fieldCount) const {
  const int64_t total = RoundUp4(logRecLen) + 4 * ((static_cast<int64_t>(fieldCount) + 31) / 32);
  if (total > zkMaxRecordLength) {
    RaiseError(zkErrInvalidRecordStructure,
               zkFormat("Record length %d exceeds the limit of %d bytes", total, zkMaxRecordLength));
  }
}

TzkFieldDescriptor* TzkFieldsDescriptor::AddField(std::string_view name, std::string_view description,
                                                  const TzkFieldDescriptor::TClass* cls, TzkFieldType type,
                                                  int32_t units, int32_t decimals, bool required) {
  CheckWritable();
  if (zkValidateObjectName(name, zkErrInvalidFieldName, false, true) != 0) RaiseParked(zkErrInvalidFieldName);
  if (GetFieldIndex(name) >= 0) RaiseError(zkErrNameNotUnique, zkFormat("Duplicated field name: %s", name));
  if (!zkIsValidFieldType(type)) {
    RaiseError(zkErrInvalidFieldDescriptor, zkFormat("Invalid field type: %d", int{type}));
  }
  // The field is built outside the list first, because its length is known only after its
  // constructor has applied the type rules. If the limit test then fails, the list has not been
  // touched.
  auto field = CreateItem<TzkFieldDescriptor>(ClassOrDefault(cls, TzkFieldDescriptor::StaticClassInfo()),
                                              static_cast<TzkDictionaryItem*>(this), name, description, type, units,
                                              decimals, required);
  const int64_t logRecLen = int64_t{logRecLen_} + field->length_;
  CheckRecordLimit(logRecLen, fields_.size() + 1);
  field->fieldNumber_ = GetFieldCount();
  // Fields follow one another without padding, so the new one starts at the logical end and not at
  // the aligned one. After 5 bytes of data an Int32 gets offset 5; the logical length becomes 9
  // and the aligned length 12, or 9 in version 1.
  field->offset_ = logRecLen_;
  fields_.push_back(std::move(field));
  logRecLen_ = static_cast<int32_t>(logRecLen);
  logRecLenAlign_ = static_cast<int32_t>(AlignedLength(logRecLen));
  return fields_.back().get();
}

// Removes a field in two phases for the listeners and closes the gap in the record. An index out
// of range is ignored. Existing record buffers are not converted, so data written with the old
// layout no longer matches.
void TzkFieldsDescriptor::RemoveField(int32_t index) {
  CheckWritable();
  if (index < 0 || index >= GetFieldCount()) return;
  // Sent before anything changes: an exception from a listener leaves the list as it was.
  SendFieldChange(zkcpCheck, index, -1);
  std::unique_ptr<TzkFieldDescriptor> removed = std::move(fields_[static_cast<size_t>(index)]);
  fields_.erase(fields_.begin() + index);
  // Listeners are told when later fields have moved down. At this moment the vector is already
  // shorter, but the field numbers, offsets and record lengths still hold their old values; they
  // are renewed below.
  if (index < GetFieldCount()) SendFieldChange(zkcpApply, index, -1);
  // The next field takes over the start of the removed one, and the rest follow. With lengths 4, 8
  // and 2, removing the middle field moves the last from offset 12 to 4 and leaves a logical
  // length of 6.
  int64_t offset = removed->offset_;
  for (size_t i = static_cast<size_t>(index); i < fields_.size(); ++i) {
    fields_[i]->fieldNumber_ = static_cast<int32_t>(i);
    fields_[i]->offset_ = static_cast<int32_t>(offset);
    offset += fields_[i]->length_;
  }
  logRecLen_ = static_cast<int32_t>(offset);
  logRecLenAlign_ = static_cast<int32_t>(AlignedLength(offset));
  removed.reset();
}

void TzkFieldsDescriptor::Clear(bool notify) {
  CheckWritable();
  fieldsValidations_.reset();
  const int32_t count = GetFieldCount();
  if (notify) {
    // All positions are checked before the first field goes, from the highest down, so a position
    // not yet announced is never shifted by one that was.
    for (int32_t i = count - 1; i >= 0; --i) SendFieldChange(zkcpCheck, i, -1);
  }
  logRecLen_ = 0;
  logRecLenAlign_ = 0;
  while (!fields_.empty()) fields_.pop_back();
  if (notify) {
    // The list is empty by now, so the loop runs on the count saved earlier, and listeners can't
    // look up the fields these positions meant.
    for (int32_t i = count - 1; i >= 0; --i) SendFieldChange(zkcpApply, i, -1);
  }
}

// Applies the type rules to every field again and places the fields anew. The first pass collects
// the results apart from the fields, so a record that grows too long is refused with nothing
// changed. Unlike RelayoutByVersion, it rounds the aligned length up whatever the dictionary
// version.
void TzkFieldsDescriptor::RecalcLayout() {
  CheckWritable();
  struct TShape {
    int32_t units, decimals;
    int64_t length;
    bool required;
  };
  std::vector<TShape> shapes;
  shapes.reserve(fields_.size());
  int64_t total = 0;
  for (const auto& f : fields_) {
    TShape s{f->units_, f->decimals_, f->length_, f->required_};
    zkCalcTypeSizes(f->fieldType_, s.units, s.length, s.required, s.decimals);
    shapes.push_back(s);
    total += s.length;
  }
  CheckRecordLimit(total, fields_.size());
  int64_t offset = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    TzkFieldDescriptor& f = *fields_[i];
    f.offset_ = static_cast<int32_t>(offset);
    f.units_ = shapes[i].units;
    f.decimals_ = shapes[i].decimals;
    f.length_ = static_cast<int32_t>(shapes[i].length);
    f.required_ = shapes[i].required;
    offset += f.length_;
  }
  logRecLen_ = static_cast<int32_t>(offset);
  logRecLenAlign_ = static_cast<int32_t>(RoundUp4(offset));
}

// Moves the null bitmap to a 4-byte boundary in any version, from 13 to 16 for example, and leaves
// the fields alone. Records written before have their bitmap at the old position.
void TzkFieldsDescriptor::RealignRecordLength() {
  CheckWritable();
  logRecLenAlign_ = static_cast<int32_t>(RoundUp4(logRecLen_));
}

// Takes the field lengths as they are and renews just numbers, offsets and record lengths,
// following the version's alignment. Assign uses it after copying a shape. Use RecalcLayout when
// units or lengths must be derived again.
void TzkFieldsDescriptor::RelayoutByVersion() {
  CheckWritable();
  int64_t total = 0;
  for (const auto& f : fields_) total += f->length_;
  CheckRecordLimit(total, fields_.size());
  int64_t offset = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    fields_[i]->fieldNumber_ = static_cast<int32_t>(i);
    fields_[i]->offset_ = static_cast<int32_t>(offset);
    offset += fields_[i]->length_;
  }
  logRecLen_ = static_cast<int32_t>(offset);
  logRecLenAlign_ = static_cast<int32_t>(AlignedLength(offset));
}

// Stores both lengths without testing them against the fields; CheckValid does that.
void TzkFieldsDescriptor::SetStoredLengths(int32_t logRecLen, int32_t logRecLenAlign) {
  CheckWritable();
  logRecLen_ = logRecLen;
  logRecLenAlign_ = logRecLenAlign;
}

int32_t TzkFieldsDescriptor::GetRecordLength() const {
  // While the cache is active the length is not computed again, so a layout change at that time
  // would not show in the result.
  if (CacheActive()) return cachedRecordLength_;
  return static_cast<int32_t>(std::min<int64_t>(ComputeRecordLength(), zkMaxRecordLength));
}

TzkFieldsValidationsDescriptor* TzkFieldsDescriptor::AddFieldsValidations(
    const TzkFieldValidationsDescriptor::TClass* cls) {
  CheckWritable();
  fieldsValidations_.reset();
  auto validations = CreateItem<TzkFieldValidationsDescriptor>(
      ClassOrDefault(cls, TzkFieldsValidationsDescriptor::StaticClassInfo()), static_cast<TzkDictionaryItem*>(this));
  // CreateItem works with the broader family type, so the class is confirmed before the downcast.
  // Ownership moves by release and reset after that test.
  zkAssert(validations->IsOfClass(TzkFieldsValidationsDescriptor::StaticClassInfo()),
           "record-level validations need a TzkFieldsValidationsDescriptor class");
  fieldsValidations_.reset(static_cast<TzkFieldsValidationsDescriptor*>(validations.release()));
  return fieldsValidations_.get();
}

void TzkFieldsDescriptor::RemoveFieldsValidations() {
  CheckWritable();
  fieldsValidations_.reset();
}

// Makes each field null with zeroed data. The buffer must have room for GetRecordLength() bytes; a
// null buffer or a list without fields is left alone.
void TzkFieldsDescriptor::InitRecord(void* buffer) const {
  if (!buffer || fields_.empty()) return;
  std::memset(buffer, 0, static_cast<size_t>(GetRecordLength()));
  // A set bit means null. Filling whole bytes also sets the spare bits behind the last field,
  // which belong to no field.
  std::memset(static_cast<uint8_t*>(buffer) + logRecLenAlign_, 0xFF, zkBitArrayBytes(GetFieldCount()));
}

// The field index is also the bit number, counted from the aligned length. Neither the index nor
// the buffer is tested here, so callers must do that first.
bool TzkFieldsDescriptor::TestNullBit(int32_t index, const void* buffer) const noexcept {
  return zkTestBit(static_cast<const uint8_t*>(buffer) + logRecLenAlign_, index);
}

// The destination needs room for the field's length and is not written when the field is null. It
// may itself be null if the caller wants just the null state. A null buffer reads as a null field.
void TzkFieldsDescriptor::GetFieldValue(int32_t index, const void* buffer, void* destination, bool& isNull) const {
  CheckIndex(index);
  isNull = !buffer || TestNullBit(index, buffer);
  if (!isNull && destination) {
    const TzkFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
    std::memcpy(destination, static_cast<const uint8_t*>(buffer) + f.offset_, static_cast<size_t>(f.length_));
  }
}

void TzkFieldsDescriptor::SetFieldValue(int32_t index, void* buffer, const void* source) const {
  CheckIndex(index);
  zkAssert(buffer != nullptr, "SetFieldValue needs a record buffer");
  const TzkFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (source) {
    zkClearBit(bytes + logRecLenAlign_, index);
    std::memcpy(bytes + f.offset_, source, static_cast<size_t>(f.length_));
  } else {
    // A null source makes the field null, and its bytes are cleared too, so the old value doesn't
    // linger behind the null bit.
    zkSetBit(bytes + logRecLenAlign_, index);
    std::memset(bytes + f.offset_, 0, static_cast<size_t>(f.length_));
  }
}

void TzkFieldsDescriptor::SetFieldNull(int32_t index, void* buffer, bool isNull) const {
  CheckIndex(index);
  zkAssert(buffer != nullptr, "SetFieldNull needs a record buffer");
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  // Clearing the null state touches the bit alone. The data bytes stay, which after an earlier
  // SetFieldNull means the field now reads as zeros.
  if (!isNull) {
    zkClearBit(bytes + logRecLenAlign_, index);
    return;
  }
  const TzkFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  zkSetBit(bytes + logRecLenAlign_, index);
  std::memset(bytes + f.offset_, 0, static_cast<size_t>(f.length_));
}

bool TzkFieldsDescriptor::IsFieldNull(int32_t index, const void* buffer) const {
  CheckIndex(index);
  return !buffer || TestNullBit(index, buffer);
}

// Length and type are filled in for a null field too, although the result is then false. An index
// out of range leaves them untouched, so they can't be relied on after every false.
bool TzkFieldsDescriptor::GetFieldPointer(int32_t index, const void* buffer, const void*& pointer, int32_t& length,
                                          TzkFieldType& type) const {
  pointer = nullptr;
  if (index < 0 || index >= GetFieldCount()) return false;
  const TzkFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  length = f.length_;
  type = f.fieldType_;
  if (!buffer || TestNullBit(index, buffer)) return false;
  pointer = static_cast<const uint8_t*>(buffer) + f.offset_;
  return true;
}

// The result points into the caller's buffer and lives as long as it does. The index is not
// tested: ReadFieldAsVariant calls CheckIndex first, and other callers must do likewise.
const uint8_t* TzkFieldsDescriptor::GetFieldDataPtr(int32_t index, const void* buffer) const noexcept {
  if (!buffer || TestNullBit(index, buffer)) return nullptr;
  return static_cast<const uint8_t*>(buffer) + fields_[static_cast<size_t>(index)]->offset_;
}

uint8_t* TzkFieldsDescriptor::GetFieldDataPtr(int32_t index, void* buffer) const noexcept {
  // Casting const away is legitimate because the buffer was passed in as writable; the const
  // overload just does the shared work.
  return const_cast<uint8_t*>(GetFieldDataPtr(index, static_cast<const void*>(buffer)));
}

void TzkFieldsDescriptor::SetFieldAsVariant(void* buffer, int32_t index, const TzkVariant& value) const {
  CheckIndex(index);
  zkAssert(buffer != nullptr, "SetFieldAsVariant needs a record buffer");
  if (zkVarIsNullOrEmpty(value)) {
    SetFieldNull(index, buffer, true);
    return;
  }
  const TzkFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  // The null bit is cleared before the conversion. If VariantToData throws, the field is therefore
  // left as not null with zeroed bytes.
  zkClearBit(static_cast<uint8_t*>(buffer) + logRecLenAlign_, index);
  f.VariantToData(static_cast<uint8_t*>(buffer) + f.offset_, value);
}

void TzkFieldsDescriptor::SetFieldAsVariantByName(void* buffer, std::string_view name, const TzkVariant& value) const {
  // An unknown name gives index -1, which SetFieldAsVariant turns into an index error before it
  // touches the buffer.
  SetFieldAsVariant(buffer, GetFieldIndex(name), value);
}

void TzkFieldsDescriptor::ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const {
  CheckIndex(index);
  fields_[static_cast<size_t>(index)]->DataToVariant(GetFieldDataPtr(index, buffer), value);
}

// Returns the first match and leaves index unchanged if there is none. CheckValid refuses a second
// AutoInc field, so in a checked list the first is the only one; the RecRev search works the same
// way.
bool TzkFieldsDescriptor::FindAutoIncField(int32_t& index) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->fieldType_ == zktAutoInc) {
      index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

bool TzkFieldsDescriptor::FindRecRevField(int32_t& index) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->fieldType_ == zktRecRev) {
      index = static_cast<int32_t>(i);
      return true;
    }
  }
  return false;
}

bool TzkFieldsDescriptor::GetBlobFields(std::vector<int32_t>* list) const {
  if (list) list->clear();
  bool found = false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!zkIsBlobType(fields_[i]->fieldType_)) continue;
    found = true;
    // Without a list the caller just wants to know whether a blob field exists, so the first one
    // ends the search.
    if (!list) break;
    list->push_back(static_cast<int32_t>(i));
  }
  return found;
}

// Compares the number of fields, their lengths and their type groups in order; names, units and
// decimals play no part. Equal lengths in equal order also give equal offsets. After a false
// result blobFields may hold the blob fields met before the mismatch, so use it only after true.
bool TzkFieldsDescriptor::IsLayoutCompatible(const TzkFieldsDescriptor& other, std::vector<int32_t>* blobFields) const {
  if (blobFields) blobFields->clear();
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TzkFieldDescriptor& a = *fields_[i];
    const TzkFieldDescriptor& b = *other.fields_[i];
    if (a.length_ != b.length_ || !zkFieldTypesLayoutCompatible(a.fieldType_, b.fieldType_)) return false;
    if (blobFields && zkIsBlobType(a.fieldType_)) blobFields->push_back(static_cast<int32_t>(i));
  }
  return true;
}

void TzkFieldsDescriptor::AddFieldsListener(TzkDictionaryItem* listener) { AddListener(listeners_, listener); }

void TzkFieldsDescriptor::RemoveFieldsListener(TzkDictionaryItem* listener) noexcept {
  RemoveListener(listeners_, listener);
}

void TzkFieldsDescriptor::SendFieldChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos) {
  // Iterates over a copy, because a listener may add or remove listeners during the call, which
  // would invalidate iterators of the member vector.
  const std::vector<TzkDictionaryItem*> listeners = listeners_;
  for (TzkDictionaryItem* l : listeners) l->FieldChanged(phase, oldPos, newPos);
}

void TzkFieldsDescriptor::ActivateCaches() {
  if (CacheActive()) return;
  // Stored before the base call, so the length is in place by the time CacheActive() answers true
  // and GetRecordLength starts to return it.
  cachedRecordLength_ = static_cast<int32_t>(std::min<int64_t>(ComputeRecordLength(), zkMaxRecordLength));
  TzkDictionaryItem::ActivateCaches();
}

void TzkFieldsDescriptor::CheckValid() {
  TzkDictionaryItem::CheckValid();
  if (fields_.empty()) RaiseError(zkErrInvalidRecordStructure, "FieldsDescriptor requires a minimum of one field");
  // The set holds views of the fields' own names, not copies, so no name may change while the loop
  // runs.
  std::set<std::string_view, TCaseInsensitiveLess> names;
  int64_t offset = 0;
  bool autoInc = false, recRev = false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    TzkFieldDescriptor& f = *fields_[i];
    // Each field must begin where the previous one ended: lengths 4 and 8 call for offsets 0, 4
    // and then 12. Gaps and overlaps both fail here.
    if (f.offset_ != offset) {
      RaiseError(zkErrInvalidRecordStructure,
                 zkFormat("fdOffset is wrong for field %d (%s). Expected %d found %d.", i, f.name_, offset, f.offset_));
    }
    if (!names.insert(f.name_).second) RaiseError(zkErrNameNotUnique, zkFormat("Duplicated field name: %s", f.name_));
    // The number is renewed before the field checks itself, since its error messages print it.
    f.fieldNumber_ = static_cast<int32_t>(i);
    f.CheckValid();
    if (f.fieldType_ == zktAutoInc) {
      if (autoInc) RaiseError(zkErrDuplicateAutoInc, "Duplicated autoinc field");
      autoInc = true;
    }
    if (f.fieldType_ == zktRecRev) {
      if (recRev) RaiseError(zkErrDuplicateRecRev, "Duplicated RecRev field");
      recRev = true;
    }
    offset += f.length_;
  }
  CheckRecordLimit(offset, fields_.size());
  // The stored lengths must describe these fields: the null bitmap may not
  // lie over them nor beyond the aligned end of the record.
  if (logRecLen_ != offset || logRecLenAlign_ < logRecLen_ || logRecLenAlign_ > RoundUp4(logRecLen_)) {
    RaiseError(zkErrInvalidRecordStructure,
               zkFormat("Record lengths are wrong: logical length %d and aligned length %d for fields of %d bytes",
                        logRecLen_, logRecLenAlign_, offset));
  }
  if (fieldsValidations_) fieldsValidations_->CheckValid();
}

bool TzkFieldsDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkFieldsDescriptor&>(other);
  // The aligned length takes part, so the same fields laid out under version 1 and a later version
  // can differ: 13 against 16.
  if (fields_.size() != o.fields_.size() || logRecLen_ != o.logRecLen_ || logRecLenAlign_ != o.logRecLenAlign_) {
    return false;
  }
  if (!fieldsValidations_ != !o.fieldsValidations_ ||
      (fieldsValidations_ && !fieldsValidations_->IsEqual(*o.fieldsValidations_))) {
    return false;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i]->IsEqual(*o.fields_[i])) return false;
  }
  return true;
}

// False means a bad index and nothing else; a null field returns true with isNull set. With a
// buffer present, data points at the field's bytes even when it is null, so test isNull first. The
// name argument is not used.
bool TzkFieldsDescriptor::GetFieldData(int32_t index, std::string_view, const void* buffer, int32_t& type,
                                       int32_t& units, bool& isNull, const void*& data) const {
  if (index < 0 || index >= GetFieldCount()) return false;
  const TzkFieldDescriptor& f = *fields_[static_cast<size_t>(index)];
  type = f.fieldType_;
  units = f.units_;
  isNull = !buffer || TestNullBit(index, buffer);
  if (!buffer) {
    data = nullptr;
    return true;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer) + f.offset_;
  // Short strings report their current length in place of the declared units. A field of 20 units
  // has length 21: a count byte of 7 gives units 7, and a count byte of 200 is cut to 20, which
  // keeps readers inside the field.
  if (f.fieldType_ == zktShortString) {
    // The length byte comes from the record: never more than the field
    // holds.
    units = std::min<int32_t>(bytes[0], f.length_ - 1);
    data = bytes + 1;
  } else {
    data = bytes;
  }
  return true;
}

// Unlike GetField, a bad index gives null instead of an error. The list still owns the returned
// field.
IzkFieldInfo* TzkFieldsDescriptor::GetFieldInfo(int32_t index) const {
  if (index < 0 || index >= GetFieldCount()) return nullptr;
  return fields_[static_cast<size_t>(index)].get();
}
