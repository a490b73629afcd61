// Searches by value of index datasets: a key search on an index that the
// searched fields lead.
#include <cstring>
#include <string>

#include "zkdbTable.h"
#include "zkllBde.h"
#include "zksdDataDictionary.h"

namespace {
bool IsTextField(TFieldType type) noexcept { return type == ftString || type == ftFixedChar || type == ftWideString; }

bool IsTextKey(TzkFieldType type) noexcept {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

// Whether the composite key's first fields are `fields` in order, each text
// field ignoring case exactly when `ignoreCase`.
bool KeyLedBy(const TzkBaseKeyDescriptor* key, const std::vector<TField*>& fields, bool ignoreCase) {
  // A null key or one that is not composite fails the cast and never matches. The key may have
  // more fields than are searched, since only its leading ones have to agree.
  const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(key);
  if (comp == nullptr || comp->GetKeyFieldCount() < static_cast<int32_t>(fields.size())) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TzkKeyFieldDescriptor* keyField = comp->GetKeyField(static_cast<int32_t>(i));
    // The engine counts fields from 0 and FieldNo from 1, so engine field 2 matches FieldNo 3. The
    // order counts too: a key on fields 3, 1 is not led by 1, 3.
    if (keyField->GetFieldNumber() + 1 != fields[i]->FieldNo()) return false;
    const TzkFieldDescriptor* field = keyField->GetField();
    if (field == nullptr || !IsTextKey(field->GetFieldType())) continue;
    const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(keyField);
    // A text field whose key descriptor is not a text one counts as case-sensitive, so it suits
    // only a search that respects case.
    if ((text != nullptr && text->GetIgnoreCase()) != ignoreCase) return false;
  }
  return true;
}

std::string NamesKey(const std::vector<TField*>& fields) {
  // Fields 3 and 1 give "3;1;". The separator keeps fields 1, 12 apart from 11, 2.
  std::string names;
  // Fields by number: a name resolves to one field whatever its case.
  for (const TField* field : fields) names += std::to_string(field->FieldNo()) + ";";
  return names;
}
}  // namespace

// Also called by GetLocateCursor to discard a clone made for other fields. The names go with the
// clone, and the next indexed search builds both again.
void TzkIndexDataSet::BeforeFilterChange() {
  locateCursor_.reset();
  locateNames_.clear();
}

TzkAbstractCursor* TzkIndexDataSet::GetLocateCursor(const std::vector<TField*>& fields, bool ignoreCase) {
  const std::string names = NamesKey(fields);
  if (locateCursor_ && names == locateNames_ && ignoreCase == locateIgnoreCase_) return locateCursor_.get();
  BeforeFilterChange();
  // No clone is made under a range, whose bounds are keys of the current index. The caller then
  // falls back to the filter search.
  if (HasRange()) return nullptr;
  const TzkMainIndicesDescriptor* indices = TableDescriptor()->GetIndicesDescriptor();
  if (indices == nullptr) return nullptr;
  for (int32_t i = 0; i < indices->GetIndexCount(); ++i) {
    const TzkIndexDescriptor* index = indices->GetIndex(i);
    // The first suitable index in descriptor order wins, even if a later one has fewer surplus
    // fields.
    if (!KeyLedBy(index->GetKeyDescriptor(), fields, ignoreCase)) continue;
    TzkServerObjectPtr<TzkAbstractCursor> clone;
    CheckEngine(EngineCursor()->CloneCursor(zkOpenReadOnly, clone));
    CheckEngine(clone->SwitchToIndex(index->GetName(), -1, false));
    // The members are set only after cloning and switching have both passed CheckEngine, so a
    // clone left on the wrong index is never cached.
    locateCursor_ = std::move(clone);
    locateNames_ = names;
    locateIgnoreCase_ = ignoreCase;
    return locateCursor_.get();
  }
  return nullptr;
}

bool TzkIndexDataSet::LocateRecord(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options,
                                   bool move, TRecordBuffer record) {
  CheckBrowseMode();
  CursorPosChanged();
  if (NoRead()) return false;
  std::vector<TField*> fields;
  GetFieldList(fields, keyFields);
  const bool ignoreCase = (options & loCaseInsensitive) != 0;
  TzkAbstractCursor* keyCursor = nullptr;
  // The size test keeps the loop within the key field arrays. With a current index on fields 2, 5,
  // 7, a search on 2, 5 uses the dataset's own cursor, while one on 5 alone needs another index.
  if (!specialKey_ && !fields.empty() && keyFieldNumbers_.size() >= fields.size()) {
    bool own = true;
    for (size_t i = 0; i < fields.size() && own; ++i) {
      own = keyFieldNumbers_[i] == fields[i]->FieldNo() &&
            (!IsTextField(fields[i]->DataType()) || keyFieldIgnoresCase_[i] == ignoreCase);
    }
    if (own) keyCursor = EngineCursor();
  }
  // Calculated fields and BLOBs lead no index: the filter search refuses
  // them.
  for (const TField* field : fields)
    if (field->FieldNo() <= 0) return TzkDataset::LocateRecord(keyFields, keyValues, options, move, record);
  if (keyCursor == nullptr && !fields.empty()) keyCursor = GetLocateCursor(fields, ignoreCase);
  if (keyCursor == nullptr) return TzkDataset::LocateRecord(keyFields, keyValues, options, move, record);

  // The values in a record of their own, assigned through the fields.
  std::vector<uint8_t> key(static_cast<size_t>(BufferSize()), 0);
  // Until the state is restored, field assignments write into the local key record instead of the
  // current one.
  const TDataSetState saved = SetTempState(dsFilter);
  SetFilterRecord(key.data());
  try {
    for (size_t i = 0; i < fields.size(); ++i) {
      TField* field = fields[i];
      // A value that is no array is used for every field. Array items count from the array's own
      // low bound: with low bound 1, field 0 takes item 1.
      const TzkVariant& value = keyValues.IsVariantArray()
                                    ? keyValues.Item(keyValues.ArrayLowBound() + static_cast<int32_t>(i))
                                    : keyValues;
      // An empty string means null for a number or date, but stays a searchable value for a text
      // field.
      if (value.IsNullOrEmpty() || (value.IsString() && value.AsAnsiString().empty() && !IsTextField(field->DataType())))
        field->Clear();
      else
        field->SetAsVariant(value);
    }
  } catch (...) {
    // The redirection has to end before the exception leaves, because the key record is destroyed
    // with this scope.
    SetFilterRecord(nullptr);
    RestoreState(saved);
    throw;
  }
  SetFilterRecord(nullptr);
  RestoreState(saved);
  // The number is zkPartialKeyLength. Only the last field can be a prefix, and only if it is text:
  // "Sm" then finds "Smith", while for a number the option has no effect. The list is not empty
  // here, as no key cursor is chosen without fields.
  const int32_t partial =
      (options & loPartialKey) != 0 && IsTextField(fields.back()->DataType()) ? 2147483646 : 0;
  // A pure lookup delivers the record into the caller's buffer; otherwise the key record doubles
  // as the target and its values may be overwritten.
  void* target = !move && record != nullptr ? static_cast<void*>(record) : static_cast<void*>(key.data());
  if (target == record) std::memcpy(record, key.data(), static_cast<size_t>(RecordLength()));
  bool found = FindRecordByKey(static_cast<int32_t>(fields.size()), partial, key.data(), target, false, keyCursor);
  // A search on the clone leaves the dataset's own cursor where it was, so that cursor must be
  // brought to the clone's record. If this fails, the parked error is cleared and the search
  // answers false instead of raising.
  if (found && move && keyCursor != EngineCursor()) {
    if (EngineCursor()->SetToCursor(keyCursor) != 0) {
      EzkBaseException::ClearParkedError();
      found = false;
    }
  }
  return found;
}
