/*
 * Keeps a fixed number of value slots, each filled on demand with a heap entry of variant, locale,
 * type and size. Writers go through Entry, which creates a missing entry; SetExistingValue and the
 * readers go through GetItem, which creates nothing. The slot vector is sized once, in the
 * constructor, so an entry's address stays the same for the life of the list. Locales are plain
 * pointers that the list does not free.
 */
#include "zksqlVariantList.h"

#include "zkllConvertException.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"

TzkVariantList::TzkVariantList(int32_t count) {
  // Tested before the cast, since -1 as size_t would ask for an enormous list.
  if (count < 0) throw EListError(zkFormat("List index out of bounds (%d)", count));
  entries_.resize(static_cast<size_t>(count));
}

TzkVariantList::~TzkVariantList() = default;

TVariantListEntry& TzkVariantList::Entry(int32_t index) {
  // A slot past the count is refused, not written past the list.
  if (index < 0 || index >= GetCount()) throw EListError(zkFormat("List index out of bounds (%d)", index));
  auto& slot = entries_[static_cast<size_t>(index)];
  // A new entry starts as zktBoolean with size 0 and no locale, so GetValueType gives zktBoolean
  // after a plain SetValue on a fresh slot.
  if (!slot) slot = std::make_unique<TVariantListEntry>();
  return *slot;
}

TVariantListEntry* TzkVariantList::GetItem(int32_t index) const noexcept {
  if (index < 0 || index >= GetCount()) return nullptr;
  return entries_[static_cast<size_t>(index)].get();
}

TzkErrorCode TzkVariantList::GetValue(int32_t index, TzkVariant& value) {
  TVariantListEntry* entry = GetItem(index);
  // Stands before the try, so a failed assertion is not turned into an error code here.
  zkAssert(entry != nullptr, "value list slot without an entry");
  try {
    value = entry->Value;
    return 0;
  } catch (const std::exception& e) {
    return zkConvertException(e);
  }
}

TzkErrorCode TzkVariantList::GetValueAndLocale(int32_t index, TzkLocaleDescriptor*& locale, TzkVariant& value) {
  return zkGetValueAndLocale(this, index, locale, value);
}

void TzkVariantList::SetValue(int32_t index, const TzkVariant& value, TzkLocaleDescriptor* locale) {
  TVariantListEntry& entry = Entry(index);
  entry.Value = value;
  entry.Locale = locale;
}

void TzkVariantList::SetValueOnly(int32_t index, const TzkVariant& value) { Entry(index).Value = value; }

TzkFieldType TzkVariantList::GetValueType(int32_t index) const {
  const TVariantListEntry* entry = GetItem(index);
  zkAssert(entry != nullptr, "value list slot without an entry");
  return entry->FieldType;
}

void TzkVariantList::SetTypedValue(int32_t index, const TzkVariant& value, int32_t size, TzkFieldType type,
                                   TzkLocaleDescriptor* locale) {
  TVariantListEntry& entry = Entry(index);
  entry.Value = value;
  entry.Size = size;
  entry.FieldType = type;
  entry.Locale = locale;
}

void TzkVariantList::SetExistingValue(int32_t index, const TzkVariant& value) {
  TVariantListEntry* entry = GetItem(index);
  zkAssert(entry != nullptr, "value list slot without an entry");
  entry->Value = value;
}

TzkErrorCode zkGetValueAndLocale(TzkVariantList* list, int32_t index, TzkLocaleDescriptor*& locale,
                                 TzkVariant& value) {
  locale = nullptr;
  try {
    const TVariantListEntry* entry = list ? list->GetItem(index) : nullptr;
    if (!entry) {
      value = TzkVariant::Null();
      return 0;
    }
    // The copy can throw, so it comes before the locale: on failure the caller gets a code and a
    // null locale.
    value = entry->Value;
    locale = entry->Locale;
    return 0;
  } catch (const std::exception& e) {
    return zkConvertException(e);
  }
}
