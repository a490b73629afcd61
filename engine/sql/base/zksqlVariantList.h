// Value lists: request parameters, routine arguments and local variables,
// each with its locale (and, in a typed list, field type and size).
// Reference counted; an entry is allocated on the first write of its slot.
// Used by the one thread that runs the request.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllVariant.h"

class TzkLocaleDescriptor;

struct TVariantListEntry {
  TzkVariant Value;
  TzkLocaleDescriptor* Locale = nullptr;
  TzkFieldType FieldType = zktBoolean;
  int32_t Size = 0;
};

// The value-list interface of parameter and argument holders.
class IzkSqlValueList : public virtual IInterface {
 public:
  [[nodiscard]] virtual TzkErrorCode GetValue(int32_t index, TzkVariant& value) = 0;

 protected:
  ~IzkSqlValueList() = default;
};

class TzkVariantList : public TzkInterfacedObject, public IzkSqlValueList {
 public:
  explicit TzkVariantList(int32_t count);
  ~TzkVariantList() override;

  int32_t GetCount() const noexcept { return static_cast<int32_t>(entries_.size()); }
  // The slot must hold an entry (assertion); 0, or the code of a failure
  // while copying.
  [[nodiscard]] TzkErrorCode GetValue(int32_t index, TzkVariant& value) override;
  // An index outside the list or an empty slot gives NULL and no locale.
  [[nodiscard]] TzkErrorCode GetValueAndLocale(int32_t index, TzkLocaleDescriptor*& locale, TzkVariant& value);
  // The writers raise EListError "List index out of bounds (%d)" outside
  // the list.
  void SetValue(int32_t index, const TzkVariant& value, TzkLocaleDescriptor* locale);
  // nullptr outside the list or for an empty slot.
  TVariantListEntry* GetItem(int32_t index) const noexcept;
  // Keeps locale, type and size.
  void SetValueOnly(int32_t index, const TzkVariant& value);
  // The slot must hold an entry (assertion).
  TzkFieldType GetValueType(int32_t index) const;
  void SetTypedValue(int32_t index, const TzkVariant& value, int32_t size, TzkFieldType type,
                     TzkLocaleDescriptor* locale);
  // The slot must hold an entry (assertion).
  void SetExistingValue(int32_t index, const TzkVariant& value);

 protected:
  TVariantListEntry& Entry(int32_t index);

 private:
  std::vector<std::unique_ptr<TVariantListEntry>> entries_;
};

// The typed list: the same entries, filled with their type and size.
class TzkTypedVariantList : public TzkVariantList {
 public:
  using TzkVariantList::TzkVariantList;
};

// The value of a missing list (nullptr) or slot is NULL: the null-safe
// GetValueAndLocale callers use.
[[nodiscard]] TzkErrorCode zkGetValueAndLocale(TzkVariantList* list, int32_t index, TzkLocaleDescriptor*& locale,
                                               TzkVariant& value);
