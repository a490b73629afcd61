/*
 * Holds the common part of datasets, fields, data sources and data links: a dataset shows a small
 * window of records over a cursor that its subclass reads. GetNextRecord and GetPriorRecord fill
 * that window, the window's counters (recordCount_, activeRecord_, currentRecord_) say what it
 * holds, and the navigation and editing methods are built on them. A change travels down as an
 * event from the dataset to its sources and on to their links, which keep their own smaller window
 * by firstRecord_. Links answer upwards with the number of rows they need, which sizes the
 * dataset's window. Most operations first call CheckBrowseMode, which posts or cancels a pending
 * edit, and end with an event so that the links follow.
 */
#include "zkplDB.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "zkllFormat.h"
#include "zkllStringList.h"

namespace {

bool IsEditState(TDataSetState s) noexcept { return s == dsEdit || s == dsInsert; }

// Wider than IsEditState: UpdateRecord accepts these states and raises SNotEditing in the others.
bool IsWriteState(TDataSetState s) noexcept {
  switch (s) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      return true;
    default:
      return false;
  }
}

// Strips blanks and control characters. The cast matters: where char is signed, a byte from 0x80
// up would be negative and count as a blank, cutting a UTF-8 name.
std::string_view TrimAscii(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The new field is owned by the dataset and enters its field list by itself, in
// TField::AfterConstruction; a caller must not add it again.
template <class T>
TField* CreateFieldOf(TDataSet& dataSet) {
  return TComponent::CreateOwned<T>(dataSet);
}

}  // namespace

// ---- TField -------------------------------------------------------------------

const TzkClassInfo& TField::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TField", &TComponent::StaticClassInfo());
  return info;
}

void TField::AfterConstruction() {
  TComponent::AfterConstruction();
  // A dataset's class record names TDataSet among its ancestors: the walk up
  // the records costs a fraction of a dynamic_cast, which stays for any
  // other owner.
  TComponent* owner = Owner();
  if (owner == nullptr) return;
  dataSet_ = owner->InheritsFrom(TDataSet::StaticClassInfo()) ? static_cast<TDataSet*>(owner)
                                                                : dynamic_cast<TDataSet*>(owner);
  if (!dataSet_) return;
  // Fields are bound when the dataset opens: none may join an open one.
  if (dataSet_->Active()) {
    // Forgotten before the raise, because this field was not yet added: BeforeDestruction then
    // leaves the dataset alone.
    dataSet_ = nullptr;
    DatabaseError(SDataSetOpen);
  }
  dataSet_->AddField(this);
}

void TField::BeforeDestruction() {
  if (dataSet_) {
    dataSet_->RemoveField(this);
    dataSet_ = nullptr;
  }
  TComponent::BeforeDestruction();
}

// Name, kind and size are locked while the dataset is open, since BindFields has by then matched
// the field with its definition and, for a calculated field, laid out its bytes.
void TField::SetFieldName(std::string_view name) {
  if (dataSet_ && dataSet_->Active()) DatabaseError(SDataSetOpen);
  fieldName_ = name;
}

void TField::SetFieldKind(TFieldKind value) {
  if (dataSet_ && dataSet_->Active()) DatabaseError(SDataSetOpen);
  fieldKind_ = value;
}

void TField::SetSize(int value) {
  if (dataSet_ && dataSet_->Active()) DatabaseError(SDataSetOpen);
  size_ = value;
}

// Copies the field's value into the buffer and returns false for null. While OnValidate runs, the
// value comes from the buffer being validated instead of the record, so a handler reads the new
// value. The buffer needs room for DataSize() bytes; a null buffer asks here only whether there is
// a value.
bool TField::GetData(void* buffer) const {
  if (validating_) {
    if (!validateBuffer_) return false;
    if (buffer) std::memcpy(buffer, validateBuffer_, static_cast<size_t>(DataSize()));
    return true;
  }
  if (!dataSet_) DatabaseError(zkFormat(SFieldAccessNotOpen, "", fieldName_));
  return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

void TField::SetData(const void* buffer) {
  if (!dataSet_) DatabaseError(zkFormat(SFieldAccessNotOpen, "", fieldName_));
  dataSet_->SetFieldData(this, buffer);
}


// Runs OnValidate with the pending value visible through GetData. A handler refuses the value by
// raising; the exception passes through, and the destructor of the local struct still ends the
// validating mode, so later reads see the record again.
void TField::Validate(const void* buffer) {
  if (!OnValidate) return;
  struct TRestore {
    TField& f;
    ~TRestore() {
      f.validating_ = false;
      f.validateBuffer_ = nullptr;
    }
  } restore{*this};
  validating_ = true;
  validateBuffer_ = buffer;
  OnValidate(this);
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

void TField::TypeMismatch() const { DatabaseError(zkFormat(SFieldTypeMismatch, FullName())); }
void TField::ValueError() const { DatabaseError(zkFormat(SFieldValueError, FullName())); }

// ---- TDataSet -------------------------------------------------------------------

const TzkClassInfo& TDataSet::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TDataSet", &TComponent::StaticClassInfo());
  return info;
}

// Releases the cursor, the sources and the buffers in that order. Close can raise before it
// reaches CloseCursor, for instance from a before-close handler, which is why the cursor is tested
// again afterwards.
void TDataSet::BeforeDestruction() {
  try {
    if (state_ != dsInactive) Close();
  } catch (...) {
    // Freeing never raises: the cursor is released below in any case.
  }
  if (IsCursorOpen()) {
    try {
      InternalClose();
    } catch (...) {
    }
  }
  // Works on a copy, as handlers run by UpdateState may change the list. With dataSet_ already
  // null the source works out dsInactive, so its links go inactive while the dataset's members
  // still exist.
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) {
    source->dataSet_ = nullptr;
    source->UpdateState();
  }
  dataSources_.clear();
  FreeBuffers();
  TComponent::BeforeDestruction();
}

void TDataSet::Error(const char* format) const {
  DatabaseError(zkFormat(format, Name().empty() ? std::string(ClassName()) : Name()));
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) DatabaseError(SDataSetOpen);
}

void TDataSet::CheckCanModify() const {
  // A block read's records are not in the record buffers and the cursor
  // has read ahead of them: nothing may be edited there.
  if (state_ == dsBlockRead) Error(SDataSetUnidirectional);
  if (!CanModify()) Error(SDataSetReadOnly);
}

void TDataSet::CheckBiDirectional() const {
  if (uniDirectional_) Error(SDataSetUnidirectional);
}

// ---- States

void TDataSet::SetState(TDataSetState value) {
  // Setting the same state again does nothing, so it keeps modified_ and sends no event. A real
  // change clears modified_, which is how an edit starts out unmodified.
  if (state_ == value) return;
  state_ = value;
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

// Switches the state without an event and without touching modified_, unlike SetState, so the
// links don't notice the detour. The caller must hand the returned state to RestoreState.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  const TDataSetState old = state_;
  state_ = value;
  return old;
}

void TDataSet::RestoreState(TDataSetState value) { state_ = value; }

// ---- Open and close

void TDataSet::SetActive(bool value) {
  if (value == (state_ != dsInactive)) return;
  if (value) {
    DoBeforeOpen();
    // Set directly, not through SetState, so the links aren't told of the opening phase; they hear
    // of dsBrowse once the cursor is open and the first records are read.
    state_ = dsOpening;
    try {
      OpenCursor(false);
    } catch (...) {
      // A failed opening ends closed: what was opened so far is released, the exception goes on,
      // and DoAfterOpen does not run.
      state_ = dsInactive;
      CloseCursor();
      throw;
    }
    state_ = dsInactive;
    SetState(dsBrowse);
    DoAfterOpen();
    if (!IsEmpty()) DoAfterScroll();
  } else {
    DoBeforeClose();
    // The links go inactive before the buffers are freed, so none of them reads a row that is
    // being released. An exception from DoBeforeClose leaves the dataset open.
    SetState(dsInactive);
    CloseCursor();
    DoAfterClose();
  }
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
    return;
  }
  if (state_ != dsOpening) CheckInactive();
  // Noted before InternalOpen has a chance to create fields: true means that the dataset came
  // without fields of its own.
  defaultFields_ = FieldCount() == 0;
  InternalOpen();
  // Must follow InternalOpen, as UpdateBufferCount does nothing without an open cursor.
  // ClearBuffers then resets the counters, so the first record is read into slot 0.
  UpdateBufferCount();
  ClearBuffers();
  if (GetNextRecord()) GetNextRecords();
  // Set again because ActivateBuffers cleared it when the first record arrived.
  bof_ = true;
}

// Also serves an opening that failed half-way: empty buffers and a cursor that isn't open are both
// accepted.
void TDataSet::CloseCursor() {
  ClearBuffers();
  FreeBuffers();
  if (IsCursorOpen()) InternalClose();
}

namespace {
// Whether CreateFields makes a field for the definition: hidden definitions
// describe a column that is neither shown nor converted.
bool MakesField(const TDataSet& dataSet, const TFieldDef& def) {
  return !def.Hidden() && dataSet.GetFieldClass(def.DataType) != nullptr;
}
}  // namespace

// Makes one field for each definition that is visible and has a field class; the others are
// skipped without an error. PutBackFields repeats this selection and these settings for reused
// fields, so a change here has to be made there too.
void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = std::as_const(fieldDefs_)[i];
    // The rule of MakesField, with the class kept for the call.
    if (def.Hidden()) continue;
    TFieldClass create = GetFieldClass(def.DataType);
    if (!create) continue;
    TField* field = create(*this);
    field->SetFieldName(def.Name);
    ApplyFieldDef(*field, def);
    if ((def.Attributes & faFixed) != 0) {
      if (auto* text = dynamic_cast<TStringField*>(field)) text->SetFixedChar(true);
    }
    field->SetRequired(def.Required());
    field->SetReadOnly(def.ReadOnly());
    if (def.InternalCalcField) field->SetFieldKind(fkInternalCalc);
  }
}

// Detaches a field so that it can be kept and given back by PutBackFields. Returns null and
// changes nothing for a field of another dataset, one with a component name, or one that others
// watch for its freeing. After success the caller owns the field, and its null dataSet_ keeps its
// destruction away from this dataset.
TzkComponentPtr<TField> TDataSet::TakeOutField(TField& field) {
  if (field.dataSet_ != this || !field.Name().empty() || field.HasFreeNotifications()) return nullptr;
  TzkComponentPtr<TComponent> taken = RemoveComponent(&field);
  if (!taken) return nullptr;
  RemoveField(&field);
  field.dataSet_ = nullptr;
  return TzkComponentPtr<TField>(static_cast<TField*>(taken.release()));
}

// Reattaches fields from TakeOutField in place of CreateFields. They must match the field-making
// definitions in number, order, type and exact name; otherwise the result is false and both the
// dataset and the vector stay as they were. On success the vector is emptied.
bool TDataSet::PutBackFields(std::vector<TzkComponentPtr<TField>>& fields) {
  // Check every pair first: a mismatch changes nothing. The definitions
  // that make a field are noted for the second pass (the first 64; any
  // later one is asked again).
  size_t next = 0;
  // One bit for each definition that makes a field. With definitions ID, a hidden one and Name,
  // bits 0 and 2 are set (makes is 5), and the second pass skips index 1 without asking MakesField
  // again.
  uint64_t makes = 0;
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = std::as_const(fieldDefs_)[i];
    if (!MakesField(*this, def)) continue;
    if (i < 64) makes |= uint64_t{1} << i;
    if (next >= fields.size()) return false;
    const TField& field = *fields[next++];
    if (field.DataType() != def.DataType || field.FieldName() != def.Name) return false;
  }
  if (next != fields.size()) return false;
  // One growth of each list for all of them. A dataset without children
  // reserves after its first insert, which takes the room a freed
  // component's child list left to the thread.
  const bool hasChildren = ComponentCount() > 0;
  if (hasChildren) ReserveComponents(static_cast<int>(fields.size()));
  fields_.reserve(fields_.size() + fields.size());
  next = 0;
  for (int i = 0; i < fieldDefs_.Count(); ++i) {
    const TFieldDef& def = std::as_const(fieldDefs_)[i];
    if (i < 64 ? (makes & (uint64_t{1} << i)) == 0 : !MakesField(*this, def)) continue;
    // The plain pointer is taken first, since release() in the next line empties the vector's
    // entry.
    TField* field = fields[next].get();
    InsertComponent(TzkComponentPtr<TComponent>(fields[next++].release()));
    field->dataSet_ = this;
    // Registered by hand: AfterConstruction, which does this for a new field, ran when the field
    // was first made.
    AddField(field);
    if (next == 1 && !hasChildren) ReserveComponents(static_cast<int>(fields.size() - 1));
    // What CreateFields sets, and the state a new field starts with for
    // everything a caller may have changed since.
    ApplyFieldDef(*field, def);
    // Only the kinds of a string or BLOB definition can be such fields.
    switch (def.DataType) {
      case ftString:
      case ftFixedChar:
      case ftGuid:
        // The class record answers what the cast would (fields declare
        // their own records), without the cast's search.
        if (field->InheritsFrom(TStringField::StaticClassInfo()))
          static_cast<TStringField*>(field)->SetFixedChar((def.Attributes & faFixed) != 0);
        break;
      case ftBlob:
      case ftMemo:
      case ftGraphic:
        if (field->InheritsFrom(TBlobField::StaticClassInfo())) static_cast<TBlobField*>(field)->SetModified(false);
        break;
      default:
        break;
    }
    field->SetRequired(def.Required());
    field->SetReadOnly(def.ReadOnly());
    field->SetFieldKind(def.InternalCalcField ? fkInternalCalc : fkData);
    field->SetTransliterate(true);
    field->OnValidate = nullptr;
    field->OnChange = nullptr;
    field->SetTag(0);
  }
  fields.clear();
  return true;
}

namespace {
// Passes on the allocated capacity of an empty vector, and only to one that has none, so neither
// elements nor existing room are lost. In all other cases both vectors stay as they are.
template <typename T>
void MoveRoom(std::vector<T>& from, std::vector<T>& to) noexcept {
  if (from.empty() && to.capacity() == 0) from.swap(to);
}
}  // namespace

// Lends the room of both lists to the caller, to be returned by TakeListRoom. A list that still
// holds entries keeps them and its room.
void TDataSet::HandOverListRoom(std::vector<TField*>& fields, std::vector<TRecordBuffer>& buffers) noexcept {
  MoveRoom(fields_, fields);
  MoveRoom(buffers_, buffers);
}

void TDataSet::TakeListRoom(std::vector<TField*>& fields, std::vector<TRecordBuffer>& buffers) noexcept {
  MoveRoom(fields, fields_);
  MoveRoom(buffers, buffers_);
}

// For the string and byte types a size of 0 or less leaves the field's own size, while ftBCD takes
// its size as given, 0 included. Other types carry no size from the definition.
void TDataSet::ApplyFieldDef(TField& field, const TFieldDef& def) {
  switch (def.DataType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftBytes:
      if (def.Size > 0) field.SetSize(def.Size);
      break;
    case ftBCD:
      field.SetSize(def.Size);
      if (auto* bcd = dynamic_cast<TBCDField*>(&field)) bcd->SetPrecision(def.Precision);
      break;
    default:
      break;
  }
}

void TDataSet::DestroyFields() noexcept {
  // Iterates over a copy, because each Free removes the field from fields_ through
  // BeforeDestruction. Going from last to first lets RemoveField, which searches from the end,
  // find its entry at once.
  std::vector<TField*> fields(fields_);
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) (*it)->Free();
}

// Connects the fields with the definitions and lays out the calculated ones one after another,
// each with one byte more than its data. Calculated fields of 4 and 8 bytes get the offsets 0 and
// 5, and calcFieldsSize_ becomes 14. Binding off just resets both results.
void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  internalCalcFields_ = false;
  if (!binding) return;
  int offset = 0;
  for (TField* field : fields_) {
    if (field->FieldKind() == fkCalculated) {
      field->SetFieldNo(0);
      field->SetOffset(offset);
      offset += 1 + field->DataSize();
      continue;
    }
    const int def = fieldDefs_.IndexOf(field->FieldName());
    // Only calculated fields may lack a definition. The raise leaves calcFieldsSize_ at 0, as it
    // is set after the loop.
    if (def < 0) DatabaseError(zkFormat(SFieldNotFound, field->FullName()));
    const TFieldDef& fieldDef = std::as_const(fieldDefs_)[def];
    if (field->FieldKind() == fkInternalCalc) internalCalcFields_ = true;
    field->SetFieldNo(fieldDef.FieldNo);
    // A sized field takes its definition's size.
    if (field->DataType() == fieldDef.DataType) ApplyFieldDef(*field, fieldDef);
  }
  calcFieldsSize_ = offset;
}

// ---- Fields

void TDataSet::AddField(TField* field) { fields_.push_back(field); }

void TDataSet::RemoveField(TField* field) noexcept {
  // From the last: fields leave last first (DestroyFields, TakeOutField).
  auto found = std::find(fields_.rbegin(), fields_.rend(), field);
  // base() of a reverse iterator points one past the element it stands for, hence the step back.
  if (found != fields_.rend()) fields_.erase(std::prev(found.base()));
}

// Ignores ASCII case and returns the first match in field order, or null.
TField* TDataSet::FindField(std::string_view name) const noexcept {
  for (TField* field : fields_) {
    if (zkSameTextAscii(field->FieldName(), name)) return field;
  }
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* field = FindField(name);
  if (!field) DatabaseError(zkFormat(SFieldNotFound, name));
  return field;
}

// Appends the named fields to the list without clearing it. "ID; Name" gives ID and Name: parts
// are split at semicolons and trimmed, and empty parts are skipped, so an empty text adds nothing.
// An unknown name raises after the earlier ones were already appended, so a caller that wants all
// or none must clear the list.
void TDataSet::GetFieldList(std::vector<TField*>& list, std::string_view fieldNames) const {
  size_t pos = 0;
  while (pos <= fieldNames.size()) {
    size_t end = fieldNames.find(';', pos);
    if (end == std::string_view::npos) end = fieldNames.size();
    const std::string_view name = TrimAscii(fieldNames.substr(pos, end - pos));
    if (!name.empty()) list.push_back(FieldByName(name));
    pos = end + 1;
  }
}

bool TDataSet::GetFieldData(TField*, void*) const { return false; }

void TDataSet::SetFieldData(TField*, const void*) {}

void TDataSet::DataConvert(TField* field, const void* source, void* dest, bool) {
  std::memcpy(dest, source, static_cast<size_t>(field->DataSize()));
}

TFieldClass TDataSet::GetFieldClass(TFieldType type) const {
  switch (type) {
    case ftSmallint:
      return &CreateFieldOf<TSmallintField>;
    case ftInteger:
      return &CreateFieldOf<TIntegerField>;
    case ftWord:
      return &CreateFieldOf<TWordField>;
    case ftAutoInc:
      return &CreateFieldOf<TAutoIncField>;
    case ftLargeint:
      return &CreateFieldOf<TLargeintField>;
    case ftBoolean:
      return &CreateFieldOf<TBooleanField>;
    case ftFloat:
      return &CreateFieldOf<TFloatField>;
    case ftCurrency:
      return &CreateFieldOf<TCurrencyField>;
    case ftBCD:
      return &CreateFieldOf<TBCDField>;
    case ftDate:
      return &CreateFieldOf<TDateField>;
    case ftTime:
      return &CreateFieldOf<TTimeField>;
    case ftDateTime:
      return &CreateFieldOf<TDateTimeField>;
    case ftString:
      return &CreateFieldOf<TStringField>;
    case ftFixedChar:
      return [](TDataSet& dataSet) -> TField* { return TComponent::CreateOwned<TStringField>(dataSet, ftFixedChar); };
    case ftGuid:
      return &CreateFieldOf<TGuidField>;
    case ftBytes:
      return &CreateFieldOf<TBytesField>;
    case ftWideString:
      return &CreateFieldOf<TWideStringField>;
    case ftBlob:
      return &CreateFieldOf<TBlobField>;
    case ftMemo:
      return &CreateFieldOf<TMemoField>;
    case ftGraphic:
      return &CreateFieldOf<TGraphicField>;
    case ftVariant:
      return &CreateFieldOf<TVariantField>;
    default:
      return nullptr;
  }
}

// ---- Buffers

TRecordBuffer TDataSet::ActiveBuffer() const noexcept {
  return buffers_.empty() ? nullptr : buffers_[static_cast<size_t>(activeRecord_)];
}

TRecordBuffer TDataSet::TempBuffer() const noexcept {
  // The slot behind the valid rows. It exists whenever buffers are allocated, since SetBufferCount
  // keeps one more than bufferCount_: with 3 rows of 3 in use, slot 3 is the spare.
  return buffers_.empty() ? nullptr : buffers_[static_cast<size_t>(recordCount_)];
}

// An exception from one buffer is swallowed so that the remaining ones are still freed; leaving a
// noexcept method with it would end the program.
void TDataSet::FreeBuffers() noexcept {
  for (TRecordBuffer& buffer : buffers_) {
    try {
      FreeRecordBuffer(buffer);
    } catch (...) {
    }
  }
  buffers_.clear();
  bufferCount_ = 0;
}

// Sizes the window for the link that shows the most rows, with at least one row. Without an open
// cursor nothing happens; OpenCursor calls this again.
void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  int count = 1;
  for (TDataSource* source : dataSources_) {
    for (TDataLink* link : source->links_) count = std::max(count, link->BufferCount());
  }
  SetBufferCount(count);
}

void TDataSet::SetBufferCount(int value) {
  if (value < 1) value = 1;
  const size_t wanted = static_cast<size_t>(value) + 1;
  if (value == bufferCount_ && buffers_.size() == wanted) return;
  const bool growing = value > bufferCount_;
  if (recordCount_ > value) {
    // Keep the active record: drop rows before it first, then after it.
    const int drop = std::max(0, activeRecord_ - (value - 1));
    // Moves the rows to keep to the front. Shrinking to 3 with 10 rows and row 5 active drops 3:
    // rows 3, 4 and 5 become 0, 1 and 2, and activeRecord_ becomes 2. The range ends at
    // recordCount_, so the spare buffers behind the rows stay in place.
    std::rotate(buffers_.begin(), buffers_.begin() + drop, buffers_.begin() + recordCount_);
    activeRecord_ -= drop;
    // If the row under the cursor is no longer in the window, -1 makes the next SetCurrentRecord
    // position the cursor anew.
    currentRecord_ = currentRecord_ >= drop && currentRecord_ - drop < value ? currentRecord_ - drop : -1;
    recordCount_ = value;
  }
  while (buffers_.size() > wanted) {
    TRecordBuffer buffer = buffers_.back();
    // Taken off the list before it is freed, so that a raising FreeRecordBuffer can't leave an
    // entry to be freed twice.
    buffers_.pop_back();
    FreeRecordBuffer(buffer);
  }
  // With the room reserved first, push_back can't fail between allocating a record buffer and
  // storing it.
  buffers_.reserve(wanted);
  while (buffers_.size() < wanted) buffers_.push_back(AllocRecordBuffer());
  bufferCount_ = value;
  // New room in an open dataset is filled with the records after the window, then, if those run
  // out, with those before it.
  if (growing && recordCount_ > 0 && state_ != dsOpening && state_ != dsInactive) {
    GetNextRecords();
    GetPriorRecords();
    DataEvent(deDataSetChange, 0);
  }
}

// Resets the counters only; the allocated buffers stay for reuse. Both bof_ and eof_ true is the
// picture of an empty dataset, and currentRecord_ -1 says that the cursor stands on no row of the
// window.
void TDataSet::ClearBuffers() noexcept {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

// Declares slot 0 the single valid row with the cursor on it. The record must have been put there
// before.
void TDataSet::ActivateBuffers() noexcept {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

// Rotates the buffer pointers, not the record bytes. With A B C D, moving 0 to 3 gives B C D A,
// and moving 3 to 0 gives D A B C; the rows between keep their order.
void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  auto f = buffers_.begin() + from;
  auto t = buffers_.begin() + to;
  if (from < to) {
    std::rotate(f, f + 1, t + 1);
  } else {
    std::rotate(t, f, f + 1);
  }
}

// Puts the subclass's cursor on the record of a window row, and skips the work when it is there
// already. A row flagged bfBOF or bfEOF stands for no stored record, so the cursor goes to that
// end of the data instead. The index must be that of an allocated buffer.
void TDataSet::SetCurrentRecord(int index) {
  if (currentRecord_ == index) return;
  TRecordBuffer buffer = buffers_[static_cast<size_t>(index)];
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

// Reads the record after the window's last row into the spare slot, so a failed read destroys no
// valid row. If there is room, the slot simply becomes the new last row. In a full window of A B
// C, reading D gives B C D and A's buffer becomes the spare.
bool TDataSet::GetNextRecord() {
  if (recordCount_ > 0) SetCurrentRecord(recordCount_ - 1);
  const bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmNext, true) == grOK;
  if (!ok) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else if (recordCount_ < bufferCount_) {
    ++recordCount_;
  } else {
    MoveBuffer(0, recordCount_);
    // The rows moved up by one, so the active index follows its record. If the active record was
    // row 0 it has left the window, and the new row 0 takes over.
    activeRecord_ = std::max(0, activeRecord_ - 1);
  }
  currentRecord_ = recordCount_ - 1;
  return true;
}

// The mirror of GetNextRecord: the record before row 0 is read into the spare slot and moved to
// the front. A full window of A B C becomes Z A B, with C's buffer as the new spare.
bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) == grOK;
  if (!ok) {
    CursorPosChanged();
    return false;
  }
  MoveBuffer(recordCount_, 0);
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else {
    if (recordCount_ < bufferCount_) ++recordCount_;
    // The active record slid down by one row; if it was pushed out at the bottom, the last row
    // becomes active.
    activeRecord_ = std::min(activeRecord_ + 1, recordCount_ - 1);
  }
  currentRecord_ = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int count = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++count;
  return count;
}

int TDataSet::GetPriorRecords() {
  int count = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++count;
  return count;
}

// Rebuilds the window around the cursor's present record, so the cursor must be positioned first.
// With rmExact a record that can't be read raises an error; otherwise the next and then the prior
// record stand in for it, and if neither exists the window ends up empty.
void TDataSet::Resync(uint8_t mode) {
  if (buffers_.empty()) return;  // closed: nothing to refill
  TRecordBuffer temp = TempBuffer();
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(temp, gmCurrent, true) != grOK) Error(SBookmarkNotFound);
  } else if (GetRecord(temp, gmCurrent, false) != grOK && GetRecord(temp, gmNext, false) != grOK &&
             GetRecord(temp, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // The number of rows wanted above the record, taken before ActivateBuffers resets activeRecord_.
  // Centring in 10 rows gives (10 - 1) / 2 = 4; without rmCenter the record keeps its present row,
  // as far as there are enough records before it.
  int count = (mode & rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    // Fills below the record first; rows still free at the end of the data are then filled from
    // above.
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (calcFieldsSize_ == 0 && !internalCalcFields_) return;
  // The state and the previous calcBuffer_ both come back when the scope ends, also after an
  // exception and for nested calls.
  TzkTempState temp(*this, dsCalcFields);
  struct TRestoreBuffer {
    TDataSet& d;
    TRecordBuffer saved;
    ~TRestoreBuffer() { d.calcBuffer_ = saved; }
  } restore{*this, calcBuffer_};
  calcBuffer_ = buffer;
  CalculateFields(buffer);
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  // Cleared first, so a value that the handler doesn't set this time can't remain from an earlier
  // calculation.
  ClearCalcFields(buffer);
  DoOnCalcFields();
  if (internalCalcFields_) RefreshInternalCalcFields(buffer);
}

// ---- Navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    // In block-read state InternalFirst has already fetched the first
    // record of a new block.
    if (state_ != dsBlockRead && GetNextRecord()) GetNextRecords();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // Reading the first record cleared bof_ through ActivateBuffers, so it is set once the window is
  // filled. In an empty dataset eof_ stays true from ClearBuffers as well.
  bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    if (GetPriorRecord()) GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Next() {
  if (state_ == dsBlockRead) {
    BlockReadNext();
  } else {
    MoveBy(1);
  }
}

void TDataSet::Prior() {
  CheckBiDirectional();
  MoveBy(-1);
}

// Moves the active record by up to the given distance and returns the signed number of steps made,
// which is smaller when an end is reached. Steps inside the window only change activeRecord_;
// beyond it the window is shifted record by record. In block-read state only forward steps are
// made.
int TDataSet::MoveBy(int distance) {
  if (distance < 0) CheckBiDirectional();
  if (state_ == dsBlockRead) {
    int moved = 0;
    for (; moved < distance && !eof_; ++moved) BlockReadNext();
    return moved;
  }
  CheckBrowseMode();
  DoBeforeScroll();
  int moved = 0;
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    // Rows the buffers shifted by: the links move their first row with it.
    int scrollBy = 0;
    try {
      while (distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          // In a full window GetNextRecord shifts the rows and lowers activeRecord_ to stay on its
          // record. Restoring the old index steps to the new record: with A B C and C active, the
          // window becomes B C D and index 2 is D.
          const bool full = recordCount_ >= bufferCount_;
          const int active = activeRecord_;
          if (!GetNextRecord()) {
            eof_ = true;
            break;
          }
          if (full) --scrollBy;
          activeRecord_ = full ? active : recordCount_ - 1;
        }
        --distance;
        ++moved;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          if (!GetPriorRecord()) {
            bof_ = true;
            break;
          }
          // Counted even when the window isn't full, because a record put in front moves all rows
          // down; a record added at the end of a window with room moves none.
          ++scrollBy;
          activeRecord_ = 0;
        }
        ++distance;
        --moved;
      }
    } catch (...) {
      DataEvent(deDataSetChange, 0);
      throw;
    }
    // Reaching an end is reported as a full change, even if the window also scrolled on the way
    // there.
    if (bof_ || eof_) {
      DataEvent(deDataSetChange, 0);
    } else {
      DataEvent(deDataSetScroll, scrollBy);
    }
  }
  DoAfterScroll();
  return moved;
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // Puts the cursor on the active record before the refresh, so that Resync looks for that record
  // or a neighbour.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  DoAfterRefresh();
}

// ---- Editing

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      // The links write their pending input into the record first. That can set modified_, so the
      // choice between Post and Cancel must come after it.
      UpdateRecord();
      if (modified_) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::UpdateRecord() {
  if (!IsWriteState(state_)) Error(SNotEditing);
  DataEvent(deUpdateRecord, 0);
}

// Runs the operation on the active record and lets the error handler decide about a database
// error: daFail, also the default without a handler, passes the error on, daAbort turns it into an
// EAbort, and any other action tries again. Each try positions the cursor anew. Other exceptions
// go straight through.
void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      UpdateCursorPos();
      operation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort(SOperationAborted);
    }
  }
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::Edit() {
  if (IsEditState(state_)) return;
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  // Done while still in browse state, so a refused edit, such as on a locked record, leaves the
  // dataset browsing.
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  // The state changes before DoOnNewRecord, so that its handler can assign field values.
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing handler drops the new row: the window is read again in browse state and the
    // exception goes on.
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Values filled in by the handler don't count as changes. A new row that the user leaves
  // untouched is therefore cancelled by CheckBrowseMode, not posted.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Must be read before the buffers move, while ActiveBuffer() is still the record that the new
  // row is put in front of.
  const TBookmark oldCurrent = GetBookmark();
  // The spare buffer becomes the active row and the others move down: A B C with B active becomes
  // A, new, B, and C's buffer is the spare if the window was full.
  MoveBuffer(recordCount_, activeRecord_);
  CursorPosChanged();
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  if (recordCount_ == 0) {
    // Without any record there is no bookmark to carry, so the row is marked as standing at the
    // beginning. Otherwise it carries the bookmark of the record it was put before, by which the
    // cursor can be positioned.
    SetBookmarkFlag(buffer, bfBOF);
  } else {
    SetBookmarkData(buffer, oldCurrent);
  }
  if (recordCount_ < bufferCount_) ++recordCount_;
  bof_ = false;
  eof_ = false;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = buffers_[0];
  InitRecord(buffer);
  // Makes the read below work: SetCurrentRecord answers bfEOF with InternalLast, so
  // GetPriorRecords fetches the last records of the data above the new row. With 3 rows in the
  // window the new row ends as row 2.
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  eof_ = false;
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

// Raises for the first required field that is null. Read-only fields are passed over, as are
// calculated ones.
void TDataSet::CheckRequiredFields() {
  for (TField* field : fields_) {
    if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData && field->IsNull()) {
      DatabaseError(zkFormat(SFieldRequired, field->FullName()));
    }
  }
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::Post() {
  // Raises outside the write states and otherwise collects the links' pending input before
  // anything is stored.
  UpdateRecord();
  switch (state_) {
    case dsEdit:
    case dsInsert:
      DataEvent(deCheckBrowseMode, 0);
      DoBeforePost();
      // The state changes only after this succeeded, so a failed post stays in edit or insert with
      // its values in place.
      CheckOperation([this] { InternalPost(); }, OnPostError);
      FreeFieldBuffers();
      SetState(dsBrowse);
      Resync(0);
      DoAfterPost();
      break;
    case dsSetKey:
      SetState(dsBrowse);
      break;
    default:
      break;
  }
}

void TDataSet::Cancel() {
  if (!IsEditState(state_)) {
    if (state_ == dsSetKey) SetState(dsBrowse);
    return;
  }
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Remembered now, since SetState overwrites it. Cancelling an insert makes another record the
  // active one, which counts as a scroll; cancelling an edit does not.
  const bool wasInsert = state_ == dsInsert;
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterCancel();
  if (wasInsert) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == dsBlockRead) Error(SDataSetUnidirectional);
  // A row that was not stored yet has nothing to delete, so deleting it means cancelling.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) Error(SDataSetEmpty);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // The deleted record can't be read, so the window settles on the next record, else the prior
  // one, else it is empty.
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

// ---- Bookmarks

bool TDataSet::BookmarkAvailable() const {
  // An inserted row has no bookmark of its own, hence the test of the flag. GetBookmark then
  // returns an empty one, which GotoBookmark ignores.
  return (state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && recordCount_ > 0 &&
         GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const {
  TBookmark bookmark;
  if (BookmarkAvailable()) {
    bookmark.resize(static_cast<size_t>(bookmarkSize_));
    GetBookmarkData(ActiveBuffer(), bookmark);
  }
  return bookmark;
}

std::string TDataSet::GetBookmarkStr() const {
  const TBookmark bookmark = GetBookmark();
  return std::string(bookmark.begin(), bookmark.end());
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark);
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// ---- Events to the links

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  // This part runs even while the controls are disabled, so modified_ and calculated values stay
  // right. In dsCalcFields the test of the edit state fails, so a field set by the calculation
  // doesn't start another one.
  if (event == deFieldChange) {
    auto* field = reinterpret_cast<TField*>(info);
    if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) {
      modified_ = true;
      if (autoCalcFields_ && state_ != dsSetKey && IsEditState(state_)) GetCalcFields(ActiveBuffer());
    }
    field->Change();
  }
  if (disableCount_ != 0) {
    // Held-back events are remembered as a single flag. A state change needs none, as
    // EnableControls compares the state with disableState_.
    if (event != deUpdateState) enableEventPending_ = true;
    return;
  }
  if (dataSources_.empty()) return;
  // A copy: a source may leave (or another join) while the event runs.
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->DataEvent(event, info);
}

// Calls nest; the first one notes the state, and the EnableControls that brings the count back to
// 0 reports. However many events were held back, the links get at most one state change and one
// deDataSetChange.
void TDataSet::DisableControls() {
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEventPending_ = false;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0) return;
  if (--disableCount_ != 0) return;
  if (disableState_ != state_) DataEvent(deUpdateState, 0);
  if (disableState_ != dsInactive && state_ != dsInactive && enableEventPending_) {
    DataEvent(deDataSetChange, 0);
  }
  enableEventPending_ = false;
}

void TDataSet::AddDataSource(TDataSource* source) {
  dataSources_.push_back(source);
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) noexcept {
  auto it = std::find(dataSources_.begin(), dataSources_.end(), source);
  if (it != dataSources_.end()) dataSources_.erase(it);
}

bool TDataSet::IsLinkedTo(const TDataSource* source) const noexcept {
  // Bounded walk: the checks below keep the chains free of cycles.
  for (int hops = 0; source && hops < 4096; ++hops) {
    const TDataSet* dataSet = source->DataSet();
    if (!dataSet) return false;
    if (dataSet == this) return true;
    source = dataSet->GetDataSource();
  }
  return false;
}

// ---- Filters, searches, block reads

void TDataSet::SetFiltered(bool value) { filtered_ = value; }
void TDataSet::SetFilterText(std::string_view value) { filterText_ = value; }
void TDataSet::SetFilterOptions(TFilterOptions value) { filterOptions_ = value; }
void TDataSet::SetOnFilterRecord(TFilterRecordEvent value) { onFilterRecord_ = std::move(value); }
// A size above 0 puts an open dataset into block-read state (records come
// one by one through BlockReadNext, forward only); 0 takes it back to browse.
void TDataSet::SetBlockReadSize(int value) {
  blockReadSize_ = std::max(0, value);
  if (!Active()) return;
  if (blockReadSize_ > 0) {
    if (state_ != dsBlockRead) {
      // A pending edit is posted or cancelled before the block read starts.
      CheckBrowseMode();
      SetState(dsBlockRead);
    }
  } else if (state_ == dsBlockRead) {
    SetState(dsBrowse);
  }
}

TzkVariant TDataSet::Lookup(std::string_view, const TzkVariant&, std::string_view) { return TzkVariant::Null(); }

// ---- TDataSource ------------------------------------------------------------------

const TzkClassInfo& TDataSource::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TDataSource", &TComponent::StaticClassInfo());
  return info;
}

void TDataSource::BeforeDestruction() {
  for (TDataLink* link : std::vector<TDataLink*>(links_)) {
    link->dataSource_ = nullptr;
    link->UpdateState();
  }
  links_.clear();
  if (dataSet_) {
    dataSet_->RemoveDataSource(this);
    dataSet_ = nullptr;
  }
  TComponent::BeforeDestruction();
}

// Follows the chain from the dataset to its own source, then to that source's dataset, and so on.
// SetDataSet uses it to refuse a link that would close a circle.
bool TDataSource::IsLinkedTo(const TDataSet* dataSet) const noexcept {
  for (int hops = 0; dataSet && hops < 4096; ++hops) {
    const TDataSource* source = dataSet->GetDataSource();
    if (!source) return false;
    if (source == this) return true;
    dataSet = source->DataSet();
  }
  return false;
}

void TDataSource::SetDataSet(TDataSet* value) {
  if (value == dataSet_) return;
  // Checked before anything is changed, so a refused dataset leaves the present connection intact.
  if (value && IsLinkedTo(value)) DatabaseError(zkFormat(SCircularDataLink, Name()));
  if (dataSet_) dataSet_->RemoveDataSource(this);
  dataSet_ = value;
  if (dataSet_) dataSet_->AddDataSource(this);
  UpdateState();
}

void TDataSource::SetEnabled(bool value) {
  enabled_ = value;
  UpdateState();
}

void TDataSource::Edit() {
  if (autoEdit_ && state_ == dsBrowse && dataSet_) dataSet_->Edit();
}

// A disabled source or one without a dataset counts as inactive, which makes its links behave as
// if the dataset were closed.
void TDataSource::UpdateState() { SetState(enabled_ && dataSet_ ? dataSet_->State() : dsInactive); }

void TDataSource::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  // The links are up to date before the handler runs.
  NotifyLinks(deUpdateState, 0);
  if (OnStateChange) OnStateChange(this);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  // State events are passed on through SetState and so reach the links only if the source's own
  // state really changes; an inactive source drops the other events.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (state_ == dsInactive) return;
  NotifyLinks(event, info);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default:
      break;
  }
}

void TDataSource::NotifyLinks(TDataEvent event, intptr_t info) {
  for (TDataLink* link : std::vector<TDataLink*>(links_)) {
    // A link that left during the delivery is skipped.
    if (link->dataSource_ == this) link->DataEvent(event, info);
  }
}

void TDataSource::AddLink(TDataLink* link) {
  links_.push_back(link);
  if (dataSet_) dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveLink(TDataLink* link) noexcept {
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it != links_.end()) links_.erase(it);
  if (dataSet_) {
    try {
      dataSet_->UpdateBufferCount();
    } catch (...) {
      // Shrinking only frees buffers; a failing subclass keeps the larger list.
    }
  }
}

// ---- TDataLink --------------------------------------------------------------------

TDataLink::~TDataLink() {
  // Leaves the source without UpdateState: in a destructor the overrides of derived classes are
  // gone, so their hooks couldn't be reached.
  if (dataSource_) dataSource_->RemoveLink(this);
  dataSource_ = nullptr;
}

void TDataLink::SetDataSource(TDataSource* value) {
  if (value == dataSource_) return;
  if (dataSource_) dataSource_->RemoveLink(this);
  dataSource_ = value;
  // Joined before UpdateState, so the dataset's window has grown to this link's rows by the time
  // SetActive works out the range.
  if (dataSource_) dataSource_->AddLink(this);
  UpdateState();
}

void TDataLink::SetReadOnly(bool value) {
  readOnly_ = value;
  UpdateState();
}

void TDataLink::UpdateState() {
  SetActive(dataSource_ && dataSource_->State() != dsInactive);
  SetEditing(dataSource_ && IsEditState(dataSource_->State()) && !readOnly_);
}

void TDataLink::SetActive(bool value) {
  if (active_ == value) return;
  active_ = value;
  if (value) {
    // The window is set before ActiveChanged, so a hook that reads ActiveRecord or RecordCount
    // finds it valid.
    UpdateRange();
  } else {
    firstRecord_ = 0;
  }
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (editing_ == value) return;
  editing_ = value;
  EditingChanged();
}

// Moves the link's window as little as needed to hold the active row. With active row 7, 5 link
// rows and 10 dataset rows, the first row may be 3 to 5, so a first row of 0 becomes 3. The inner
// max keeps the bounds in order, as std::clamp requires.
void TDataLink::UpdateRange() {
  const TDataSet* ds = DataSet();
  if (!ds) return;
  const int lo = std::max(0, ds->activeRecord_ - bufferCount_ + 1);
  const int hi = std::min(ds->activeRecord_, std::max(0, ds->bufferCount_ - bufferCount_));
  firstRecord_ = std::clamp(firstRecord_, lo, std::max(lo, hi));
}

void TDataLink::SetBufferCount(int value) {
  value = std::max(1, value);
  if (value == bufferCount_) return;
  bufferCount_ = value;
  if (TDataSet* ds = DataSet()) ds->UpdateBufferCount();
  if (active_) UpdateRange();
}

int TDataLink::ActiveRecord() const {
  const TDataSet* ds = DataSet();
  if (!ds || dataSource_->State() == dsSetKey) return 0;
  return ds->activeRecord_ - firstRecord_;
}

void TDataLink::SetActiveRecord(int value) {
  TDataSet* ds = DataSet();
  if (!ds || dataSource_->State() == dsSetKey) return;
  const int row = value + firstRecord_;
  // The row is checked against the whole dataset window, not just the link's rows; row 0 is
  // accepted even without records. Only activeRecord_ changes: no event is sent, and the cursor
  // follows at the next UpdateCursorPos.
  if (row < 0 || row >= std::max(1, ds->recordCount_)) ds->Error(SLinkRowOutOfRange);
  ds->activeRecord_ = row;
}

int TDataLink::RecordCount() const {
  const TDataSet* ds = DataSet();
  if (!ds) return 0;
  // With 6 dataset rows and a window starting at row 3, a link of 5 rows has 3 to show.
  return std::clamp(ds->recordCount_ - firstRecord_, 0, bufferCount_);
}

bool TDataLink::Edit() {
  if (!readOnly_ && dataSource_) dataSource_->Edit();
  // The dataset's state change runs through the source to SetEditing before Edit returns, so this
  // already tells whether editing began.
  return editing_;
}

void TDataLink::UpdateRecord() {
  struct TRestore {
    bool& flag;
    ~TRestore() { flag = false; }
  } restore{updating_};
  // While the link writes its data, the resulting field changes are kept from RecordChanged, so it
  // isn't told to reload what it is just storing. The destructor ends this also after an
  // exception.
  updating_ = true;
  UpdateData();
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      int count = 0;
      if (dataSource_->State() != dsSetKey) {
        const TDataSet* ds = DataSet();
        const int active = ds->activeRecord_;
        // The first row follows the records that the dataset shifted, then moves on just far
        // enough to show the active row. A link of 3 rows at 0 with info -1 covers -1 to 1; active
        // row 2 gives a count of 1 and the first row is 0 again. That count is what
        // DataSetScrolled reports.
        const int first = firstRecord_ + static_cast<int>(info);
        const int last = first + bufferCount_ - 1;
        if (active > last) {
          count = active - last;
        } else if (active < first) {
          count = active - first;
        }
        firstRecord_ = first + count;
        // Rows that are gone (the dataset holds fewer records now) are not
        // shown: the window slides back while it still holds the active row.
        if (firstRecord_ + bufferCount_ > ds->recordCount_) {
          // With 4 records left, 3 link rows and a first row of 3, the window goes back to 1 and
          // shows rows 1 to 3.
          firstRecord_ = std::max(0, std::min(firstRecord_, ds->recordCount_ - bufferCount_));
        }
      }
      if (event == deDataSetChange) {
        DataSetChanged();
      } else if (event == deDataSetScroll) {
        DataSetScrolled(count);
      } else {
        LayoutChanged();
      }
      break;
    }
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

// ---- TMasterDataLink ----------------------------------------------------------------

void TMasterDataLink::SetFieldNames(std::string_view value) {
  fieldNames_ = value;
  // Looks up the fields again at once; if the link is inactive or no names remain, this reports
  // OnMasterDisable.
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  fields_.clear();
  if (Active()) {
    try {
      DataSet()->GetFieldList(fields_, fieldNames_);
    } catch (...) {
      // A partly resolved list must not stay, since RecordChanged takes a non-empty one as a
      // working connection.
      fields_.clear();
      throw;
    }
  }
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange(detail_);
  } else if (OnMasterDisable) {
    OnMasterDisable(detail_);
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // The detail's pending edit is posted or cancelled before the master record is left or stored.
  if (detail_ && detail_->Active()) detail_->CheckBrowseMode();
}

// Tells the detail of a changed master record. A null field stands for the whole record; a single
// field counts only if it is one of the linking fields.
void TMasterDataLink::RecordChanged(TField* field) {
  if (!OnMasterChange || !DataSource() || DataSource()->State() == dsSetKey || fields_.empty()) return;
  if (field && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  OnMasterChange(detail_);
}
