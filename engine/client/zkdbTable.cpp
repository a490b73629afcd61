/*
 * Gives a dataset an index order and what hangs on it (key searches, ranges, master/detail links),
 * and builds on that a dataset whose cursor is opened on one named table. Opening takes an engine
 * cursor and resolves the wanted index to a name; the switch to it waits until AfterLayout has
 * made the key buffers. Key values are entered through ordinary field assignment in state
 * dsSetKey, while currentKey_ says which key buffer receives them. Ranges are set up in one pair
 * of key buffers and remembered in a second pair once the engine has accepted them, so an
 * unchanged range is not applied again.
 */
#include "zkdbTable.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdTokenKeyDescriptors.h"

namespace {
// Share mode of a cursor nobody else may open.
constexpr uint8_t kShareExclusive = 0;

// Header of a key buffer: byte 0 is nonzero when the key holds values, byte 1 when a range bound
// excludes its own key, bytes 2 to 5 hold the field count and bytes 6 to 9 the partial length,
// both little-endian. The record image or special key follows at zkKeyBufferHeaderSize.
int32_t FieldCountOf(const uint8_t* buffer) noexcept { return static_cast<int32_t>(zkLoadLE32(buffer + 2)); }
int32_t PartialLengthOf(const uint8_t* buffer) noexcept { return static_cast<int32_t>(zkLoadLE32(buffer + 6)); }
void SetFieldCount(uint8_t* buffer, int32_t value) noexcept { zkStoreLE32(buffer + 2, static_cast<uint32_t>(value)); }
void SetPartialLength(uint8_t* buffer, int32_t value) noexcept {
  zkStoreLE32(buffer + 6, static_cast<uint32_t>(value));
}

bool IsTextType(TFieldType type) noexcept {
  return type == ftString || type == ftFixedChar || type == ftWideString;
}

// Engine field types for which a key field's ignore-case flag is honoured in InitKeyInfo; on other
// types the flag is disregarded.
bool IsTextKeyType(TzkFieldType type) noexcept {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

// The names "A" and "B" give "A;B"; an empty list gives an empty string, which in an index
// definition means no such fields.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ';';
    text += name;
  }
  return text;
}
}  // namespace

// ---- TzkIndexDataSet --------------------------------------------------------------

const TzkClassInfo& TzkIndexDataSet::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkIndexDataSet", &TzkDataset::StaticClassInfo());
  return info;
}

TzkIndexDataSet::TzkIndexDataSet() {
  masterLink_.OnMasterChange = [this](TComponent*) { MasterChanged(); };
  masterLink_.OnMasterDisable = [this](TComponent*) { MasterDisabled(); };
}

// The link is detached after the inherited destruction. Should that still fire MasterDisabled, the
// handler returns at once when the dataset is no longer active.
void TzkIndexDataSet::BeforeDestruction() {
  TzkDataset::BeforeDestruction();
  masterLink_.SetDataSource(nullptr);
}

// Prefixes the dataset's name, as in "Orders: text", and raises. Callers rely on it not returning:
// IndexField has no return value after its last call.
void TzkIndexDataSet::TableError(std::string_view text) const {
  std::string message = Name();
  message += ": ";
  message += text;
  DatabaseError(message);
}

// Returns a copy, so later key edits do not show in it; it is empty while the key buffers are
// freed.
std::vector<uint8_t> TzkIndexDataSet::KeyBufferBytes(TzkKeyIndex index) const {
  return keyBuffers_[static_cast<size_t>(index)];
}

// ---- Index information ---------------------------------------------------------------

void TzkIndexDataSet::InitBookmarkSize() { InitKeyInfo(); }

// Derives bookmark size, key length and key fields from indexName_. Everything is reset first, so
// an empty or unknown index name leaves no key fields of an earlier index behind. MakeKeyBuffers
// depends on the results and has to run after this.
void TzkIndexDataSet::InitKeyInfo() {
  keyFieldNumbers_.clear();
  keyFieldIgnoresCase_.clear();
  special_ = TzkSpecialKey::None;
  specialKey_ = false;
  keyLength_ = 0;
  const TzkMainIndicesDescriptor* indices = TableDescriptor()->GetIndicesDescriptor();
  const int32_t number =
      indices != nullptr && !indexName_.empty() ? indices->GetIndexNumber(indexName_) : -1;
  if (number < 0) {
    // The cursor's own order: 24 bytes in physical order, where the table
    // descriptor knows no index -1.
    int32_t current = -1;
    if (indices != nullptr && indices->GetIndexCount() > 0) CheckEngine(EngineCursor()->GetIndexNumber(current));
    SetBookmarkSize(BookmarkSizeFor(current));
    return;
  }
  SetBookmarkSize(BookmarkSizeFor(number));
  const TzkBaseKeyDescriptor* key = indices->GetIndex(number)->GetKeyDescriptor();
  keyLength_ = key->GetKeyLength();
  if (const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(key)) {
    for (int32_t i = 0; i < comp->GetKeyFieldCount(); ++i) {
      const TzkKeyFieldDescriptor* keyField = comp->GetKeyField(i);
      // The engine counts fields from 0, the dataset from 1: engine field 2 is stored as 3.
      // GetIsIndexField and IndexField compare these numbers with FieldNo(), and IndexField
      // subtracts 1 again to reach the descriptor.
      keyFieldNumbers_.push_back(keyField->GetFieldNumber() + 1);
      const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(keyField);
      const TzkFieldDescriptor* field = keyField->GetField();
      // Pushed in step with keyFieldNumbers_, so both lists share their indexes.
      keyFieldIgnoresCase_.push_back(text != nullptr && text->GetIgnoreCase() && field != nullptr &&
                                     IsTextKeyType(field->GetFieldType()));
    }
  } else if (dynamic_cast<const TzkMainIndexTokenKeyDescriptor*>(key) != nullptr) {
    // A special key is not made of record fields: keyFieldNumbers_ stays empty, and the key
    // buffers hold the raw key of keyLength_ bytes. Where a field count is needed, such a key
    // counts as 1.
    special_ = TzkSpecialKey::Token;
    specialKey_ = true;
  } else if (dynamic_cast<const TzkRefKeyDescriptor*>(key) != nullptr) {
    special_ = TzkSpecialKey::RefNr;
    specialKey_ = true;
  }
}

// Rebuilds the index definitions when they are marked stale. With an open cursor they come from
// the table descriptor; a closed dataset is opened briefly, and the index resolving during that
// open comes back here with a descriptor present.
void TzkIndexDataSet::UpdateIndexDefs() {
  if (indexDefs_.Updated()) return;
  if (TableDescriptor() == nullptr) {
    // Closed: open for information only; resolving the index during that
    // open fills the definitions.
    try {
      OpenCursor(true);
    } catch (...) {
      CloseCursor();
      throw;
    }
    CloseCursor();
    // Set after the close, because AfterInternalClose marks the definitions stale.
    indexDefs_.SetUpdated(true);
    return;
  }
  const TzkMainIndicesDescriptor* indices = TableDescriptor()->GetIndicesDescriptor();
  const TzkFieldsDescriptor& fields = *FieldsDescriptor();
  indexDefs_.BeginUpdate();
  indexDefs_.Clear();
  const int32_t count = indices != nullptr ? indices->GetIndexCount() : 0;
  for (int32_t i = 0; i < count; ++i) {
    const TzkIndexDescriptor& index = *indices->GetIndex(i);
    std::vector<std::string> all;
    std::vector<std::string> descending;
    std::vector<std::string> caseless;
    TIndexOptions options = 0;
    if (index.GetDuplicates() != zkDuplicatesAllowed) options |= ixUnique;
    if (i == indices->GetDefaultIndex()) options |= ixPrimary;
    if (const auto* comp = dynamic_cast<const TzkCompKeyDescriptor*>(index.GetKeyDescriptor())) {
      for (int32_t k = 0; k < comp->GetKeyFieldCount(); ++k) {
        const TzkKeyFieldDescriptor* keyField = comp->GetKeyField(k);
        const std::string& name = fields.GetField(keyField->GetFieldNumber())->GetName();
        all.push_back(name);
        if (!keyField->GetAscend()) descending.push_back(name);
        const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(keyField);
        if (text != nullptr && text->GetIgnoreCase()) caseless.push_back(name);
      }
      // The two options speak for the whole index: for the fields A;B with only B descending,
      // DescFields is "B" and ixDescending stays off. Without the test for an empty list, a key
      // without fields would get both options, as 0 equals 0.
      if (!all.empty() && caseless.size() == all.size()) options |= ixCaseInsensitive;
      if (!all.empty() && descending.size() == all.size()) options |= ixDescending;
    }
    TIndexDef& def = indexDefs_.Add(index.GetName(), JoinNames(all), options);
    def.DescFields = JoinNames(descending);
    def.CaseInsFields = JoinNames(caseless);
  }
  indexDefs_.EndUpdate();
  indexDefs_.SetUpdated(true);
}

// Turns the chosen name or field list into an index name. An empty choice yields the default
// index's name, or an empty string when the table has none. That case reads the table descriptor,
// so the cursor must be open; an unknown index name raises zkErrIndexNotFound.
std::string TzkIndexDataSet::ResolveIndexName(std::string_view name, bool byFields) {
  UpdateIndexDefs();
  if (name.empty()) {
    const TzkMainIndicesDescriptor* indices = TableDescriptor()->GetIndicesDescriptor();
    if (indices == nullptr || indices->GetIndexCount() == 0 || indices->GetDefaultIndex() < 0) return {};
    return indices->GetIndex(indices->GetDefaultIndex())->GetName();
  }
  if (byFields) return indexDefs_.FindIndexForFields(name).Name;
  const int i = indexDefs_.IndexOf(name);
  if (i < 0) RaiseCode(zkErrIndexNotFound);
  return indexDefs_[i].Name;
}

// Records the index before the layout is made, so that InitKeyInfo already sizes bookmarks and
// keys for it. The engine cursor itself is switched later, in AfterLayout; an empty name asks for
// no switch.
void TzkIndexDataSet::SetPendingIndex(std::string name) {
  indexName_ = std::move(name);
  pendingIndex_ = indexName_;
  pendingSwitch_ = !indexName_.empty();
}

bool TzkIndexDataSet::GetIsIndexField(TField* field) const {
  const int no = field->FieldNo();
  return no > 0 && std::find(keyFieldNumbers_.begin(), keyFieldNumbers_.end(), no) != keyFieldNumbers_.end();
}

// indexName_ holds the resolved name even when the index was picked by fields or by default. The
// property then reads empty, so it shows the caller's choice and not its outcome.
std::string TzkIndexDataSet::IndexName() const { return byFieldNames_ || defaultIndex_ ? std::string() : indexName_; }

std::string TzkIndexDataSet::IndexFieldNames() const { return byFieldNames_ ? indexFieldNames_ : std::string(); }

void TzkIndexDataSet::SetIndexName(std::string_view value) { SetIndex(value, false); }

// An empty field list is passed on as an empty index name and so selects the default index,
// instead of a search for an index over no fields.
void TzkIndexDataSet::SetIndexFieldNames(std::string_view value) { SetIndex(value, !value.empty()); }

// An open dataset resolves the choice and switches at once; a closed one just stores it, and
// OpenEngineCursor resolves it at the next open.
void TzkIndexDataSet::SetIndex(std::string_view value, bool byFields) {
  const std::string& stored = byFields ? indexFieldNames_ : indexName_;
  // The last comparison tells an explicit choice from a default one. With the default index
  // "ByName" in use, indexName_ is already "ByName", yet setting "ByName" must go on so that
  // defaultIndex_ becomes false.
  if (byFields == byFieldNames_ && value == stored && value.empty() == defaultIndex_) return;
  if (Active()) {
    CheckBrowseMode();
    const std::string name = ResolveIndexName(value, byFields);
    SwitchToIndex(name);
    // SwitchToIndex dropped the range and the key buffers, so the master's values have to be put
    // into the new index's key fields again.
    if (masterLink_.Active() && !masterLink_.Fields().empty()) {
      SetLinkRanges();
      static_cast<void>(ApplyRangeInternal());  // the rows are read again below
    }
  } else {
    indexName_ = byFields ? std::string() : std::string(value);
  }
  // Stored only once the index stands: a refused choice leaves the old one.
  defaultIndex_ = value.empty();
  byFieldNames_ = byFields;
  indexFieldNames_ = byFields ? std::string(value) : std::string();
  if (Active()) Resync(0);
}

// Moves the engine cursor to another index and rebuilds what depends on it. The range is cancelled
// first, while the old key buffers still exist to tell whether one is applied, and UpdateCursorPos
// runs before the switch so that the engine stands on the dataset's current row.
void TzkIndexDataSet::SwitchToIndex(const std::string& name) {
  static_cast<void>(CancelRangeInternal());  // the new index has no range
  UpdateCursorPos();
  FreeKeyBuffers();
  TzkAbstractCursor* cursor = EngineCursor();
  TzkErrorCode code = cursor->SwitchToIndex(name, -1, true);
  // These codes mean that there is no record to stay on, for instance in an empty table. The
  // switch is then repeated with the last argument false, and the parked error of the first
  // attempt is discarded because it has been dealt with.
  if (code == zkErrBeginOfTable || code == zkErrEndOfTable || code == zkErrKeyOrRecordDeleted ||
      code == zkErrNoCurrentRecord) {
    EzkBaseException::ClearParkedError();
    code = cursor->SwitchToIndex(name, -1, false);
  }
  if (code != 0) {
    // indexName_ and the key information still describe the old index, so fresh buffers fit it.
    // They come back in their initial state, and the range cancelled above is not restored.
    MakeKeyBuffers();
    RaiseCode(code);
  }
  indexName_ = name;
  pendingSwitch_ = false;
  // Bookmark size and record layout may differ under the new index, so the row buffers are
  // released and the same number is allocated again afterwards. If the new layout fails, no usable
  // buffers remain and the dataset is closed.
  const int count = BufferCount();
  ClearBuffers();
  FreeBuffers();
  try {
    InitBookmarkSize();
    InitRecordLayout();
    MakeKeyBuffers();
  } catch (...) {
    Close();
    throw;
  }
  if (count > 0) SetBufferCount(count);
}

// ---- Key buffers ---------------------------------------------------------------------

void TzkIndexDataSet::AfterLayout() {
  // The key buffers must exist before the switch, which looks into them for a range and then
  // replaces them. The pending flag is cleared beforehand, so that another run of this method does
  // not start the switch again.
  MakeKeyBuffers();
  if (pendingSwitch_) {
    pendingSwitch_ = false;
    SwitchToIndex(pendingIndex_);
  }
}

// Forgets what was read from the table. indexName_ and the way it was chosen are kept for the next
// open, while the index definitions are marked stale so that they are read again.
void TzkIndexDataSet::AfterInternalClose() {
  FreeKeyBuffers();
  keyFieldNumbers_.clear();
  keyFieldIgnoresCase_.clear();
  specialKey_ = false;
  special_ = TzkSpecialKey::None;
  indexDefs_.SetUpdated(false);
}

// An ordinary key is stored as a whole record image, a special key as keyLength_ bytes. Either all
// buffers are made or, on an exception, all are freed; this is why other methods may test
// keyBuffers_[0] alone to learn whether there are any.
void TzkIndexDataSet::MakeKeyBuffers() {
  keyBufferSize_ = zkKeyBufferHeaderSize + (specialKey_ ? keyLength_ : RecordLength());
  try {
    for (size_t i = 0; i < keyBuffers_.size(); ++i) {
      keyBuffers_[i].assign(static_cast<size_t>(keyBufferSize_), 0);
      InitKeyBuffer(static_cast<int>(i));
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
}

void TzkIndexDataSet::FreeKeyBuffers() noexcept {
  // Swapping with a temporary gives the memory back, which clear() would not do.
  for (std::vector<uint8_t>& buffer : keyBuffers_) std::vector<uint8_t>().swap(buffer);
  currentKey_ = -1;
}

void TzkIndexDataSet::InitKeyBuffer(int index) {
  uint8_t* buffer = KeyBuffer(index);
  // Clears the entire buffer, header included, because ApplyRangeInternal compares whole buffers
  // byte by byte and leftover bytes would look like a changed range.
  std::memset(buffer, 0, static_cast<size_t>(keyBufferSize_));
  if (specialKey_) return;
  FieldsDescriptor()->InitRecord(buffer + zkKeyBufferHeaderSize);
  if (const TzkDefaultValueHandler* defaults = DefaultValueHandler())
    RunClientSide([&] { defaults->ApplyInsertDefaults(buffer + zkKeyBufferHeaderSize); });
}

// Hands out the record image of the key being edited. It returns false when no key is being
// edited, and for special keys, which have no record image that fields could read or write.
bool TzkIndexDataSet::GetKeyBuffer(TRecordBuffer& buffer) const {
  buffer = nullptr;
  if (currentKey_ < 0 || specialKey_ || keyBuffers_[static_cast<size_t>(currentKey_)].empty()) return false;
  buffer = const_cast<uint8_t*>(KeyBuffer(currentKey_)) + zkKeyBufferHeaderSize;
  return true;
}

void TzkIndexDataSet::EditKeyBuffer(int index, bool clear) {
  CheckBrowseMode();
  currentKey_ = index;
  // The copy is taken before the buffer is cleared, so that PostKeyBuffer(false) can bring back
  // the key as it stood before the edit.
  std::memcpy(KeyBuffer(kiSavedKey), KeyBuffer(index), static_cast<size_t>(keyBufferSize_));
  if (clear) InitKeyBuffer(index);
  SetState(dsSetKey);
  // Editing a key that already holds values starts as modified. Otherwise posting it without a
  // change would store 0 in byte 0 and turn the key into an unset one.
  SetModified(KeyBuffer(index)[0] != 0);
  DataEvent(deDataSetChange, 0);
}

// Ends a key edit. On commit, byte 0 records whether a value was assigned: SetRangeStart followed
// directly by Post leaves it 0, and ApplyRangeInternal then treats that end of the range as open.
void TzkIndexDataSet::PostKeyBuffer(bool commit) {
  if (currentKey_ < 0) return;
  if (commit) {
    KeyBuffer(currentKey_)[0] = Modified() ? 1 : 0;
  } else {
    std::memcpy(KeyBuffer(currentKey_), KeyBuffer(kiSavedKey), static_cast<size_t>(keyBufferSize_));
  }
  currentKey_ = -1;
}

void TzkIndexDataSet::Post() {
  if (State() != dsSetKey) {
    TzkDataset::Post();
    return;
  }
  // Must precede PostKeyBuffer, which resets currentKey_; after that GetKeyBuffer no longer yields
  // the key, and late field values would miss it.
  UpdateRecord();
  PostKeyBuffer(true);
  postingKey_ = true;
  try {
    SetState(dsBrowse);
  } catch (...) {
    postingKey_ = false;
    throw;
  }
  postingKey_ = false;
  DataEvent(deDataSetChange, 0);
}

void TzkIndexDataSet::DataEvent(TDataEvent event, intptr_t info) {
  // Leaving the set-key state other than by Post (the frame's Cancel, a
  // close): the key edits are undone.
  if (event == deUpdateState && currentKey_ >= 0 && State() != dsSetKey && !postingKey_) {
    // A buffer that is already freed has nothing to restore; then only the edit mark is reset.
    if (!keyBuffers_[static_cast<size_t>(currentKey_)].empty()) PostKeyBuffer(false);
    currentKey_ = -1;
  }
  // A new table name arrives here through SetTableName and makes the known index definitions
  // stale.
  if (event == dePropertyChange) indexDefs_.SetUpdated(false);
  TzkDataset::DataEvent(event, info);
}

void TzkIndexDataSet::SetFieldData(TField* field, const void* buffer) {
  // While a key is edited, values may go only into fields of the index, since others would have no
  // effect on the search. With no key fields known, just calculated fields are refused.
  if (State() == dsSetKey && (field->FieldKind() == fkCalculated || (KeyFieldCount() > 0 && !GetIsIndexField(field))))
    TableError(zkFormat(SNotIndexField, field->FieldName()));
  TzkDataset::SetFieldData(field, buffer);
}

// Finds the dataset field for a position in the key. The dataset need not have a field object for
// each table column; if the one needed is missing, the error names the column, read from the table
// descriptor.
TField* TzkIndexDataSet::IndexField(int index) const {
  if (index < 0 || index >= KeyFieldCount()) TableError(SFieldIndexError);
  const int no = keyFieldNumbers_[static_cast<size_t>(index)];
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields(i);
    if (field->FieldNo() == no && field->FieldKind() != fkCalculated) return field;
  }
  std::string name;
  if (FieldsDescriptor() != nullptr && no - 1 < FieldsDescriptor()->GetFieldCount())
    name = FieldsDescriptor()->GetField(no - 1)->GetName();
  TableError(zkFormat(SIndexFieldMissing, name));
}

// Fills a key buffer from values in key order, those of `further` after those of `values`, without
// the steps of an interactive key edit. Special keys are written as raw bytes; other keys go
// through the field objects, which convert the values. More values than key fields raise
// SFieldIndexError.
void TzkIndexDataSet::SetKeyFields(TzkKeyIndex index, const std::vector<TzkVariant>& values, uint8_t options,
                                   const std::vector<TzkVariant>& further) {
  if (keyFieldNumbers_.empty() && !specialKey_) TableError(SNoIndex);
  uint8_t* buffer = KeyBuffer(index);
  if (specialKey_) {
    std::memset(buffer, 0, static_cast<size_t>(keyBufferSize_));
    if (special_ == TzkSpecialKey::Token) {
      AssignTokenKey(buffer, values, options);
    } else {
      AssignRefNrKey(buffer, values, options);
    }
    return;
  }
  TzkTempState temp(*this, dsSetKey);
  // currentKey_ directs the field assignments below into the chosen buffer. The guard puts the
  // earlier value back even when a field refuses its value.
  struct TRestoreKey {
    int& key;
    int saved;
    ~TRestoreKey() { key = saved; }
  } restore{currentKey_, currentKey_};
  currentKey_ = index;
  InitKeyBuffer(index);
  std::vector<TzkVariant> all(values);
  all.insert(all.end(), further.begin(), further.end());
  TField* last = nullptr;
  for (size_t i = 0; i < all.size(); ++i) {
    last = IndexField(static_cast<int>(i));
    if (all[i].IsNullOrEmpty()) {
      last->Clear();
    } else {
      last->SetAsVariant(all[i]);
    }
  }
  // The header is written last, as InitKeyBuffer has zeroed it. Two values give byte 0 = 1 and
  // field count 2. An empty list gives 0 and 0: a range takes this as an open end, and a search
  // reads count 0 as all key fields.
  buffer[0] = all.empty() ? 0 : 1;
  buffer[1] = (options & zkKeyExclusive) != 0 ? 1 : 0;
  SetFieldCount(buffer, static_cast<int32_t>(all.size()));
  // A partial match makes sense for text alone, so the option is ignored when the last value
  // belongs to a field of another type.
  SetPartialLength(buffer,
                   (options & zkKeyPartial) != 0 && last != nullptr && IsTextType(last->DataType()) ? zkPartialKeyLength : 0);
}

// Takes exactly one value, an integer or a string that is a decimal number throughout: "12" is
// accepted, while "12x" fails because parsing stops before the end. A null value becomes 0, and 0
// marks the key as unset.
void TzkIndexDataSet::AssignRefNrKey(uint8_t* buffer, const std::vector<TzkVariant>& values, uint8_t options) {
  auto invalid = [] { throw EzkDatabaseError::CreatePlainMsg(zkFormat(SFieldValueError, SzkRefNrKeyName)); };
  if (values.size() != 1) invalid();
  const TzkVariant& value = values[0];
  int64_t number = 0;
  if (!value.IsNullOrEmpty()) {
    if (value.IsString()) {
      const std::string text = value.AsAnsiString();
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) invalid();
    } else if (value.IsInteger()) {
      number = value.AsInt64();
    } else {
      invalid();
    }
  }
  zkStoreLE64(buffer + zkKeyBufferHeaderSize, static_cast<uint64_t>(number));
  buffer[0] = number != 0 ? 1 : 0;
  buffer[1] = (options & zkKeyExclusive) != 0 ? 1 : 0;
  SetFieldCount(buffer, 1);
  SetPartialLength(buffer, 0);
}

void TzkIndexDataSet::AssignTokenKey(uint8_t* buffer, const std::vector<TzkVariant>& values, uint8_t options) {
  auto invalid = [] { throw EzkDatabaseError::CreatePlainMsg(zkFormat(SFieldValueError, SzkTokenKeyName)); };
  if (values.size() != 1) invalid();
  const TzkVariant& value = values[0];
  std::u16string text;
  if (!value.IsNullOrEmpty()) {
    // Ordinal values are accepted and searched for by their text form.
    if (!value.IsString() && !value.IsOrdinal()) invalid();
    text = value.AsWideString();
  }
  // The key holds a 16-bit count and the characters: at most
  // (key length - 2) / 2 of them fit, and a cut never leaves half a
  // surrogate pair behind.
  size_t count = std::min(text.size(), static_cast<size_t>(std::max(0, (keyLength_ - 2) / 2)));
  // With a key length of 22, (22 - 2) / 2 = 10 characters fit. If a text of 12 has the first half
  // of a pair as its tenth character, the count drops to 9. An uncut text is left as it is.
  if (count > 0 && count < text.size() && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) --count;
  uint8_t* data = buffer + zkKeyBufferHeaderSize;
  zkStoreLE16(data, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) zkStoreLE16(data + 2 + 2 * i, text[i]);
  buffer[0] = count > 0 ? 1 : 0;
  buffer[1] = (options & zkKeyExclusive) != 0 ? 1 : 0;
  SetFieldCount(buffer, 1);
  SetPartialLength(buffer, (options & zkKeyPartial) != 0 ? zkPartialKeyLength : 0);
}

// ---- Searches --------------------------------------------------------------------------

bool TzkIndexDataSet::FindRecordByKey(int32_t count, int32_t partialLength, const void* key, void* record,
                                      bool special, TzkAbstractCursor* cursor) {
  // Count 0 stands for the whole key. The last field of a partial search is not matched in full
  // and leaves the count: three fields with a partial length go to the engine as 2.
  if (count == 0) count = specialKey_ ? 1 : KeyFieldCount();
  if (partialLength != 0) --count;
  if (cursor == nullptr) cursor = EngineCursor();
  bool first = true;
  TzkErrorCode code = 0;
  for (;;) {
    code = cursor->FindRecordByKey(count, partialLength, first, !FlipOrder(), record, key, special);
    // On a filter time-out DoServerFilterTimeout decides: true gives up and the time-out is raised
    // below, false calls the engine again with `first` false, so that the search goes on instead
    // of starting over.
    if (code != zkErrFilterTimeout || DoServerFilterTimeout()) break;
    first = false;
  }
  // Not finding a record is an answer and not a failure, so the error parked for it is discarded.
  if (code == zkErrRecordNotFound) {
    EzkBaseException::ClearParkedError();
    return false;
  }
  CheckEngine(code);
  return true;
}

// Searches with the lookup key as last posted or filled by FindKey. The exclusive flag is not
// passed on; it matters for range bounds only. DoBeforeScroll runs even if nothing is found,
// DoAfterScroll just after a hit.
bool TzkIndexDataSet::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  const uint8_t* buffer = KeyBuffer(kiLookup);
  int32_t count = FieldCountOf(buffer);
  if (count == 0) count = specialKey_ ? 1 : KeyFieldCount();
  const bool found = FindRecordByKey(count, PartialLengthOf(buffer), buffer + zkKeyBufferHeaderSize, nullptr, specialKey_);
  // Found or not, the engine cursor moved: the rows are put back on their
  // records before the next read.
  CursorPosChanged();
  if (!found) return false;
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

bool TzkIndexDataSet::FindKey(const std::vector<TzkVariant>& values) {
  CheckBrowseMode();
  CheckBiDirectional();
  SetKeyFields(kiLookup, values, 0);
  return GotoKey();
}

// The Set methods start from a cleared key, the Edit methods from the values the key already
// holds. Each leaves the dataset in dsSetKey until Post keeps the key or Cancel restores it.
void TzkIndexDataSet::SetKey() { EditKeyBuffer(kiLookup, true); }
void TzkIndexDataSet::EditKey() { EditKeyBuffer(kiLookup, false); }
void TzkIndexDataSet::SetRangeStart() { EditKeyBuffer(kiRangeStart, true); }
void TzkIndexDataSet::SetRangeEnd() { EditKeyBuffer(kiRangeEnd, true); }
void TzkIndexDataSet::EditRangeStart() { EditKeyBuffer(kiRangeStart, false); }
void TzkIndexDataSet::EditRangeEnd() { EditKeyBuffer(kiRangeEnd, false); }

// Outside a key edit this reports on the lookup key; during one, on the key being edited.
bool TzkIndexDataSet::KeyExclusive() const {
  const int key = currentKey_ >= 0 ? currentKey_ : kiLookup;
  return !keyBuffers_[static_cast<size_t>(key)].empty() && KeyBuffer(key)[1] != 0;
}

void TzkIndexDataSet::SetKeyExclusive(bool value) {
  if (State() != dsSetKey || currentKey_ < 0) Error(SNotEditing);
  KeyBuffer(currentKey_)[1] = value ? 1 : 0;
}

int32_t TzkIndexDataSet::KeyFieldsUsed() const {
  const int key = currentKey_ >= 0 ? currentKey_ : kiLookup;
  return keyBuffers_[static_cast<size_t>(key)].empty() ? 0 : FieldCountOf(KeyBuffer(key));
}

// Limits how many leading key fields count. For a key Last;First the value 1 compares Last alone,
// and 0 stands for the whole key.
void TzkIndexDataSet::SetKeyFieldsUsed(int32_t value) {
  if (State() != dsSetKey || currentKey_ < 0) Error(SNotEditing);
  SetFieldCount(KeyBuffer(currentKey_), value);
}

// ---- Ranges -----------------------------------------------------------------------------

bool TzkIndexDataSet::ApplyRangeInternal() {
  if (NoRead() || keyBuffers_[0].empty()) return false;
  const auto size = static_cast<size_t>(keyBufferSize_);
  // The wanted range equals the applied one, so neither the engine nor the rows need any work.
  // Fresh buffers are alike too, so nothing is applied before a key has been set.
  if (std::memcmp(KeyBuffer(kiRangeStart), KeyBuffer(kiCurRangeStart), size) == 0 &&
      std::memcmp(KeyBuffer(kiRangeEnd), KeyBuffer(kiCurRangeEnd), size) == 0)
    return false;
  // Translates a key buffer for the engine. With two fields and a partial length, fieldCount
  // becomes 1 and the second field is matched by its beginning. A buffer whose byte 0 is 0 gives a
  // null key, which leaves that end open.
  auto bound = [this](const uint8_t* buffer) {
    TzkCursorRangeBound b;
    b.fieldCount = FieldCountOf(buffer);
    if (b.fieldCount == 0) b.fieldCount = specialKey_ ? 1 : KeyFieldCount();
    b.partialLength = PartialLengthOf(buffer);
    if (b.partialLength != 0) --b.fieldCount;
    b.inclusive = buffer[1] == 0;
    b.keyOrRecord = buffer[0] != 0 ? buffer + zkKeyBufferHeaderSize : nullptr;
    b.isKey = specialKey_;
    return b;
  };
  // Read backwards, the first record shown is the range end's side.
  const TzkCursorRangeBound start = bound(KeyBuffer(FlipOrder() ? kiRangeEnd : kiRangeStart));
  const TzkCursorRangeBound end = bound(KeyBuffer(FlipOrder() ? kiRangeStart : kiRangeEnd));
  CheckEngine(EngineCursor()->SetRange(start, end));
  // Copied only after the engine accepted the range, so a refusal leaves these buffers describing
  // the last accepted one. The result true tells the caller that the rows must be read again.
  std::memcpy(KeyBuffer(kiCurRangeStart), KeyBuffer(kiRangeStart), size);
  std::memcpy(KeyBuffer(kiCurRangeEnd), KeyBuffer(kiRangeEnd), size);
  BeforeFilterChange();
  return true;
}

bool TzkIndexDataSet::CancelRangeInternal() {
  if (NoRead() || keyBuffers_[0].empty()) return false;
  // Both remembered bounds are unset, so no range is in force and the engine is not called.
  if (KeyBuffer(kiCurRangeStart)[0] == 0 && KeyBuffer(kiCurRangeEnd)[0] == 0) return false;
  CheckEngine(EngineCursor()->ResetRange());
  // Just the remembered bounds are cleared. The keys set for start and end stay, so a later
  // ApplyRange can put the same range in force again.
  InitKeyBuffer(kiCurRangeStart);
  InitKeyBuffer(kiCurRangeEnd);
  BeforeFilterChange();
  return true;
}

// Tells whether a range is in force; keys that were set but not yet applied do not count.
bool TzkIndexDataSet::HasRange() const {
  return !keyBuffers_[0].empty() && (KeyBuffer(kiCurRangeStart)[0] != 0 || KeyBuffer(kiCurRangeEnd)[0] != 0);
}

void TzkIndexDataSet::ApplyRangeAndFirst() {
  CheckBrowseMode();
  if (ApplyRangeInternal()) First();
}

void TzkIndexDataSet::CancelRangeAndResync() {
  CheckBrowseMode();
  // The engine cursor is put on the current row before the range goes, so that Resync can read the
  // rows around it.
  UpdateCursorPos();
  if (CancelRangeInternal()) Resync(0);
}

void TzkIndexDataSet::ApplyRange() { ApplyRangeAndFirst(); }

void TzkIndexDataSet::CancelRange() { CancelRangeAndResync(); }

// An empty list leaves its end open: start {5} with an empty end list covers the keys from 5 up to
// the end of the index.
void TzkIndexDataSet::SetRange(const std::vector<TzkVariant>& startValues, const std::vector<TzkVariant>& endValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, startValues, 0);
  SetKeyFields(kiRangeEnd, endValues, 0);
  ApplyRange();
}

// ---- Master/detail ---------------------------------------------------------------------

void TzkIndexDataSet::SetMasterFields(std::string_view value) { masterLink_.SetFieldNames(value); }

void TzkIndexDataSet::SetMasterSource(TDataSource* source) {
  if (source != nullptr && IsLinkedTo(source)) TableError(zkFormat(SCircularDataLink, source->Name()));
  masterLink_.SetDataSource(source);
}

// Pairs master fields with key fields by position and uses the same key for both ends. A master
// value of 7 thus gives the range 7 to 7, the detail rows of that master. Byte 0 is set even for
// null values, so a master without a value still restricts the rows.
void TzkIndexDataSet::SetLinkRanges() {
  const std::vector<TField*>& masters = masterLink_.Fields();
  TzkTempState temp(*this, dsSetKey);
  struct TRestoreKey {
    int& key;
    int saved;
    ~TRestoreKey() { key = saved; }
  } restore{currentKey_, currentKey_};
  currentKey_ = kiRangeStart;
  InitKeyBuffer(kiRangeStart);
  uint8_t* buffer = KeyBuffer(kiRangeStart);
  buffer[0] = 1;
  for (size_t i = 0; i < masters.size(); ++i) {
    TField* field = IndexField(static_cast<int>(i));
    const TzkVariant value = masters[i]->AsVariant();
    if (value.IsNullOrEmpty()) {
      field->Clear();
    } else {
      field->SetAsVariant(value);
    }
  }
  SetFieldCount(buffer, static_cast<int32_t>(masters.size()));
  std::memcpy(KeyBuffer(kiRangeEnd), buffer, static_cast<size_t>(keyBufferSize_));
}

void TzkIndexDataSet::MasterChanged() {
  if (!Active()) return;
  // Settles a pending edit before the key buffers change and the rows move to another master.
  // ApplyRangeAndFirst then leaves the position alone if the new master values equal the old ones.
  CheckBrowseMode();
  SetLinkRanges();
  ApplyRangeAndFirst();
}

void TzkIndexDataSet::MasterDisabled() {
  if (!Active()) return;
  CancelRangeAndResync();
}

void TzkIndexDataSet::AfterOpenHook() {
  if (masterLink_.Active() && !masterLink_.Fields().empty()) {
    SetLinkRanges();
    static_cast<void>(ApplyRangeInternal());  // the open reads the first rows next
  }
}

void TzkIndexDataSet::DoOnNewRecord() {
  // A new detail row receives the master's values before the inherited handling runs, so it falls
  // within the range currently shown.
  if (masterLink_.Active() && !masterLink_.Fields().empty()) {
    const std::vector<TField*>& masters = masterLink_.Fields();
    for (size_t i = 0; i < masters.size(); ++i) {
      const TzkVariant value = masters[i]->AsVariant();
      TField* field = IndexField(static_cast<int>(i));
      if (value.IsNullOrEmpty()) {
        field->Clear();
      } else {
        field->SetAsVariant(value);
      }
    }
  }
  TzkDataset::DoOnNewRecord();
}

// ---- TzkTable -------------------------------------------------------------------------------

const TzkClassInfo& TzkTable::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkTable", &TzkIndexDataSet::StaticClassInfo());
  return info;
}

void TzkTable::SetTableName(std::string_view value) {
  // The same name in other letter case is accepted even while the table is open, as it still means
  // the same table. A different name needs a closed dataset and discards the index definitions
  // through dePropertyChange.
  if (zkSameTextAscii(value, tableName_)) {
    tableName_ = value;  // a change of letter case only
    return;
  }
  CheckInactive();
  tableName_ = value;
  DataEvent(dePropertyChange, 0);
}

void TzkTable::SetPassword(std::string_view value) {
  CheckInactive();
  password_ = value;
}

void TzkTable::SetReadOnly(bool value) {
  // Setting the current value again is allowed on an open table; only a real change needs it
  // closed.
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TzkTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

void TzkTable::SetWriteOnly(bool value) {
  if (value == WriteOnlyFlag()) return;
  CheckInactive();
  SetWriteOnlyFlag(value);
}

void TzkTable::OpenEngineCursor() {
  for (;;) {
    TzkDatabase* database = Database();
    zkAssert(database != nullptr && database->EngineDatabase() != nullptr, "The table's database is not started");
    const uint8_t openMode = readOnly_ || database->ReadOnly() ? zkOpenReadOnly : zkOpenReadWrite;
    const uint8_t shareMode = exclusive_ ? kShareExclusive : zkShareShared;
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    const TzkErrorCode code = database->EngineDatabase()->OpenCursor(
        cursor, tableName_, false, GetEffectiveTimeout(), shareMode, openMode, password_);
    if (code == 0) {
      zkAssert(cursor != nullptr, "OpenCursor succeeded without a cursor");
      TakeEngineCursor(std::move(cursor));
      const bool byFields = !IndexFieldNames().empty();
      // Resolving the index needs the table descriptor, so it comes after the cursor has been
      // taken over. An empty name selects the default index.
      SetPendingIndex(ResolveIndexName(DefaultIndex() ? std::string() : (byFields ? IndexFieldNames() : IndexName()),
                                       byFields));
      return;
    }
    cursor.reset();
    if ((code == zkErrDatabaseReadOnly || code == zkErrTableReadOnly) && !readOnly_) {
      // Write access refused: the table opens read-only instead.
      EzkBaseException::ClearParkedError();
      // The condition above requires readOnly_ to be false, so this fallback happens at most once
      // per open. The flag stays set afterwards, and GetCanModify then refuses changes.
      readOnly_ = true;
      continue;
    }
    RaiseCode(code);
  }
}

void TzkTable::InternalOpen() {
  // Set before the inherited open, because the range methods test NoRead() and do nothing for a
  // write-only table.
  SetNoRead(WriteOnly());
  TzkIndexDataSet::InternalOpen();
}

bool TzkTable::GetCanModify() const {
  if (!Active() || readOnly_) return false;
  TzkDatabase* database = CursorHolder() != nullptr ? CursorHolder()->Database() : nullptr;
  // Without a database to ask, the table's own read-only flag alone decides.
  return database == nullptr || !database->ReadOnly();
}

// An open table exists without asking the engine. Otherwise the cursor holder is activated for the
// question and put back to its earlier state, also on an exception. Standard exceptions end as
// false, so false may also mean that the question could not be answered.
bool TzkTable::Exists() {
  if (Active()) return true;
  if (tableName_.empty()) return TzkIndexDataSet::Exists();
  try {
    TzkDatabase* database = Database();
    if (database == nullptr || !database->Exists()) return false;
    TzkCursor* holder = CursorHolder();
    const bool wasActive = holder->GetActive();
    holder->Activate();
    bool exists = false;
    try {
      exists = database->TableExists(tableName_, password_);
    } catch (...) {
      if (!wasActive) holder->Deactivate();
      throw;
    }
    if (!wasActive) holder->Deactivate();
    return exists;
  } catch (const std::exception&) {
    return false;
  }
}
