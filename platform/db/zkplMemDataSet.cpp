/*
 * Keeps a dataset's rows in memory as flat byte records and moves them between the row list and
 * the record buffers of the base dataset. Field reads and writes go through one buffer chosen by
 * the dataset state, so scans such as filtering, Locate and sorting copy a row into the shared
 * filter buffer and switch to dsFilter before asking a field for its value. BLOB values live
 * outside the records, which hold just an id; ids written during an edit stay pending until a post
 * or cancel settles which survive. Rows carry an id of their own that serves as the bookmark, so a
 * bookmark still finds its row after sorting or inserting. InternalOpen must fix the layout before
 * a buffer is allocated, since the offsets and sizes used elsewhere come from it.
 */
#include "zkplMemDataSet.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zkllStreams.h"

namespace {

// Both sizes match the int32_t ids that are copied in and out with memcpy, so changing either
// means changing the id type too.
constexpr int kBookmarkSize = 4;
constexpr int kBlobIdSize = 4;

bool IsBlobKind(TFieldType type) noexcept { return type == ftBlob || type == ftMemo || type == ftGraphic; }

// The slot after the flag byte: the native buffer, or a BLOB kind's id;
// types without a field class are refused.
int NativeSize(const TFieldDef& def) {
  if (IsBlobKind(def.DataType)) return kBlobIdSize;
  const int size = zkFieldDataSize(def.DataType, def.Size);
  if (size <= 0) DatabaseError(zkFormat(SFieldTypeMismatch, def.Name));
  return size;
}

// A write stream into one value of the BLOB store.
class TzkBlobWriteStream : public TStream {
 public:
  explicit TzkBlobWriteStream(std::string& value) : value_(value) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t size = static_cast<int64_t>(value_.size());
    // A position before the start or past the end reads nothing; the later max also turns a
    // negative count into 0, so the position never moves back here.
    const int64_t n = position_ < 0 || position_ >= size ? 0 : std::min(count, size - position_);
    if (n > 0) std::memcpy(buffer, value_.data() + position_, static_cast<size_t>(n));
    position_ += std::max<int64_t>(n, 0);
    return std::max<int64_t>(n, 0);
  }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0 || position_ < 0) return 0;
    const size_t end = static_cast<size_t>(position_ + count);
    // Writing past the end fills the gap with zero bytes: with "abc" stored and the position at 5,
    // writing 2 bytes gives a size of 7 with bytes 3 and 4 zero.
    if (end > value_.size()) value_.resize(end);
    std::memcpy(value_.data() + position_, buffer, static_cast<size_t>(count));
    position_ += count;
    return count;
  }
  // The result is not clamped. A negative position is kept, and Read and Write then return 0 until
  // another Seek corrects it.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : (origin == soCurrent ? position_ : GetSize());
    position_ = base + offset;
    return position_;
  }
  int64_t GetSize() override { return static_cast<int64_t>(value_.size()); }
  void SetSize(int64_t newSize) override { value_.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0))); }

 private:
  std::string& value_;
  int64_t position_ = 0;
};

}  // namespace

const TzkClassInfo& TzkMemDataSet::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkMemDataSet", &TDataSet::StaticClassInfo());
  return info;
}

void TzkMemDataSet::SetMasterSource(TDataSource* source) {
  // The cycle check comes before the link is changed, so a refused source leaves the old link in
  // place. Null skips the check.
  if (source && IsLinkedTo(source)) DatabaseError(zkFormat(SCircularDataLink, source->Name()));
  masterLink_.SetDataSource(source);
}

// ---- Layout, open and close

void TzkMemDataSet::InternalOpen() {
  offsets_.clear();
  blobDefs_.clear();
  blobs_.clear();
  pendingBlobs_.clear();
  int offset = 0;
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    offsets_.push_back(offset);
    if (IsBlobKind(FieldDefs()[i].DataType)) blobDefs_.push_back(i);
    offset += 1 + NativeSize(FieldDefs()[i]);
  }
  recordSize_ = offset;
  // From here a failure is undone by InternalClose.
  open_ = true;
  if (DefaultFields()) CreateFields();
  BindFields(true);
  SetBookmarkSize(kBookmarkSize);
  // Needs the final recordSize_ and the calculated size, and must be set before AllocRecordBuffer,
  // which allocates exactly this many bytes.
  bufferSize_ = recordSize_ + kBookmarkSize + 1 + CalcFieldsSize();
  filterBuffer_ = AllocRecordBuffer();
  rows_.clear();
  InternalFirst();
}

void TzkMemDataSet::InternalClose() {
  open_ = false;
  rows_.clear();
  blobs_.clear();
  pendingBlobs_.clear();
  // Also sets the pointer to null, so closing after an open that failed before the allocation, or
  // closing twice, deletes nothing.
  FreeRecordBuffer(filterBuffer_);
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

// The trailing parentheses zero the buffer, so in a new one each flag byte says null.
TRecordBuffer TzkMemDataSet::AllocRecordBuffer() { return new uint8_t[static_cast<size_t>(bufferSize_)](); }

void TzkMemDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

// ---- Reading

bool TzkMemDataSet::Accept(size_t row) {
  if (!Filtered() || !OnFilterRecord()) return true;
  std::memcpy(filterBuffer_, rows_[row].Data.data(), static_cast<size_t>(recordSize_));
  TzkTempState filtering(*this, dsFilter);
  bool accept = true;
  OnFilterRecord()(this, accept);
  return accept;
}

// Steps cursor_ until a row passes the filter, then fills the buffer. The cursor rests at -1
// before the first row and at the row count after the last, so the opposite direction can resume
// from either end: with 3 rows, gmNext from 2 sets 3 and returns grEOF, and gmPrior then tries row
// 2.
TGetResult TzkMemDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
  const int count = RowCount();
  switch (mode) {
    case gmNext:
      do {
        if (cursor_ >= count - 1) {
          cursor_ = count;
          return grEOF;
        }
        ++cursor_;
      } while (!Accept(static_cast<size_t>(cursor_)));
      break;
    case gmPrior:
      do {
        if (cursor_ <= 0) {
          cursor_ = -1;
          return grBOF;
        }
        --cursor_;
      } while (!Accept(static_cast<size_t>(cursor_)));
      break;
    case gmCurrent:
      // The filter is not asked again for the current row; just the range is checked.
      if (cursor_ < 0 || cursor_ >= count) return grError;
      break;
  }
  const TRow& row = rows_[static_cast<size_t>(cursor_)];
  std::memcpy(buffer, row.Data.data(), static_cast<size_t>(recordSize_));
  std::memcpy(buffer + recordSize_, &row.Id, kBookmarkSize);
  buffer[recordSize_ + kBookmarkSize] = bfCurrent;
  // Comes last because calculated values may be derived from the stored fields copied above.
  GetCalcFields(buffer);
  return grOK;
}

bool TzkMemDataSet::GetCurrentRecord(TRecordBuffer buffer) const {
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  // Copies the id, flag and calculated fields as well, so the caller's buffer must hold
  // bufferSize_ bytes.
  std::memcpy(buffer, ActiveBuffer(), static_cast<size_t>(bufferSize_));
  return true;
}

// Decides which record field access means in each state. Null tells callers there is no record:
// GetFieldData then reports a null value and SetFieldData raises an error.
TRecordBuffer TzkMemDataSet::GetActiveRecordBuffer() const {
  switch (State()) {
    case dsBrowse:
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
      return ActiveBuffer();
    case dsCalcFields:
      return CalcBuffer();
    case dsFilter:
      return filterBuffer_;
    default:
      return nullptr;
  }
}

bool TzkMemDataSet::GetFieldData(TField* field, void* buffer) const {
  const uint8_t* record = GetActiveRecordBuffer();
  if (!record) return false;
  // FieldNo counts from 1 for stored fields; other fields are found by their own offset in the
  // area behind the bookmark flag.
  const uint8_t* slot = field->FieldNo() > 0 ? record + offsets_[static_cast<size_t>(field->FieldNo() - 1)]
                                             : record + recordSize_ + kBookmarkSize + 1 + field->Offset();
  if (slot[0] == 0) return false;
  // A null buffer is allowed and turns the call into a plain test for a value.
  if (buffer) std::memcpy(buffer, slot + 1, static_cast<size_t>(field->DataSize()));
  return true;
}

void TzkMemDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields && state != dsFilter &&
      state != dsNewValue && state != dsInternalCalc) {
    Error(SNotEditing);
  }
  uint8_t* record = GetActiveRecordBuffer();
  if (!record) Error(SNotEditing);
  uint8_t* slot;
  if (field->FieldKind() == fkCalculated) {
    slot = record + recordSize_ + kBookmarkSize + 1 + field->Offset();
  } else {
    // While calculated fields are being worked out, stored fields may not change. Read-only fields
    // still accept values in dsFilter, which is how LoadRow fills them.
    if (state == dsCalcFields || (field->ReadOnly() && state != dsSetKey && state != dsFilter)) {
      DatabaseError(zkFormat(SFieldReadOnly, field->FullName()));
    }
    // Validation precedes the first write to the slot, so an exception leaves the old value in the
    // record.
    field->Validate(buffer);
    slot = record + offsets_[static_cast<size_t>(field->FieldNo() - 1)];
  }
  slot[0] = buffer ? 1 : 0;
  const size_t size = static_cast<size_t>(field->DataSize());
  if (buffer) {
    std::memcpy(slot + 1, buffer, size);
  } else {
    std::memset(slot + 1, 0, size);
  }
  // Writes made while calculating or loading raise no change event, as they are not edits of the
  // active record.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue) {
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
  }
}

void TzkMemDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // Clearing the flag bytes makes all stored fields null. The row id, bookmark flag and calculated
  // area are left alone.
  std::memset(buffer, 0, static_cast<size_t>(recordSize_));
}

void TzkMemDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + recordSize_ + kBookmarkSize + 1, 0, static_cast<size_t>(CalcFieldsSize()));
}

// ---- BLOB values

int32_t TzkMemDataSet::BlobId(const uint8_t* record, int def) const {
  int32_t id = 0;
  std::memcpy(&id, record + offsets_[static_cast<size_t>(def)] + 1, kBlobIdSize);
  return id;
}

// Ends the pending list: ids that the given record still names keep their values, the others are
// erased. Passing null keeps none, which suits a cancel or a failed load.
void TzkMemDataSet::DropPending(const uint8_t* record) {
  for (int32_t id : pendingBlobs_) {
    bool named = false;
    for (int def : blobDefs_) named = named || (record && BlobId(record, def) == id);
    if (!named) blobs_.erase(id);
  }
  pendingBlobs_.clear();
}

// Reading opens the value the active record names, or an empty stream if there is none. Writing
// never touches that value: it stores a new one under a fresh id and points the record at it, so a
// cancel can still fall back on the old id held by the row.
std::unique_ptr<TStream> TzkMemDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  if (!field || field->FieldNo() <= 0 || !IsBlobKind(FieldDefs()[field->FieldNo() - 1].DataType)) return nullptr;
  const int def = field->FieldNo() - 1;
  uint8_t* record = GetActiveRecordBuffer();
  const uint8_t* slot = record ? record + offsets_[static_cast<size_t>(def)] : nullptr;
  const auto stored = slot && slot[0] != 0 ? blobs_.find(BlobId(record, def)) : blobs_.end();
  if (mode == bmRead) {
    static const char kEmpty = 0;
    if (stored == blobs_.end()) return std::make_unique<TzkStaticMemoryStream>(static_cast<const void*>(&kEmpty), 0);
    return std::make_unique<TzkStaticMemoryStream>(static_cast<const void*>(stored->second.data()),
                                                   static_cast<int64_t>(stored->second.size()));
  }
  if (State() != dsEdit && State() != dsInsert && !loading_) Error(SNotEditing);
  if (field->ReadOnly() && !loading_) DatabaseError(zkFormat(SFieldReadOnly, field->FullName()));
  // Only bmReadWrite starts from a copy of the present value; other write modes start empty.
  std::string start = mode == bmReadWrite && stored != blobs_.end() ? stored->second : std::string();
  const int32_t id = nextBlobId_++;
  // Reserving first means the push_back below cannot fail for lack of memory, which would leave a
  // stored value that no list tracks.
  pendingBlobs_.reserve(pendingBlobs_.size() + 1);
  std::string& value = blobs_.emplace(id, std::move(start)).first->second;
  pendingBlobs_.push_back(id);
  uint8_t* target = record + offsets_[static_cast<size_t>(def)];
  target[0] = 1;
  std::memcpy(target + 1, &id, kBlobIdSize);
  if (!loading_) {
    if (auto* blob = dynamic_cast<TBlobField*>(field)) blob->SetModified(true);
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
  }
  return std::make_unique<TzkBlobWriteStream>(value);
}

// ---- Filling, stored values and Locate

void TzkMemDataSet::LoadRow(const std::function<void()>& fill) {
  InternalInitRecord(filterBuffer_);
  {
    TzkTempState loading(*this, dsFilter);
    loading_ = true;
    try {
      fill();
    } catch (...) {
      loading_ = false;
      DropPending(nullptr);
      throw;
    }
    loading_ = false;
  }
  InsertRow(RowCount(), filterBuffer_);
  DropPending(filterBuffer_);
}

// Returns the value as last posted, even while the active buffer holds unposted edits, by reading
// the row itself through filterBuffer_. Null if the row id is not found.
TzkVariant TzkMemDataSet::StoredValue(TField* field) {
  const int index = IndexOf(BufferId(ActiveBuffer()));
  if (index < 0) return TzkVariant::Null();
  std::memcpy(filterBuffer_, rows_[static_cast<size_t>(index)].Data.data(), static_cast<size_t>(recordSize_));
  TzkTempState reading(*this, dsFilter);
  return field->AsVariant();
}

namespace {

// Locate's exact comparison of a field value with a key value.
bool SameKey(const TzkVariant& value, const TzkVariant& key) {
  // Two nulls match each other, and a null never matches a value.
  if (value.IsNullOrEmpty() || key.IsNullOrEmpty()) return value.IsNullOrEmpty() && key.IsNullOrEmpty();
  if (value.IsArray() || key.IsArray()) return value.Identical(key);
  if (value.IsString() || key.IsString()) return value.AsWideString() == key.AsWideString();
  if (value.VarType() == varBoolean || key.VarType() == varBoolean) return value.AsBoolean() == key.AsBoolean();
  // Integers are kept away from the double comparison below, which cannot tell 9007199254740992
  // from 9007199254740993.
  if (value.IsInteger() && key.IsInteger()) return value.AsInt64() == key.AsInt64();
  return value.AsDouble() == key.AsDouble();
}

}  // namespace

// Scans the rows in order for the first whose fields all equal the keys. cursor_ changes only
// after a match, so a failed search leaves the position as it was. The match is exact whatever
// options are passed.
bool TzkMemDataSet::Locate(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions) {
  CheckBrowseMode();
  std::vector<TField*> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = keyFields.find(';', start);
    // Splits at semicolons: "A;B" gives "A" with end at 1, then "B" from 2, where npos takes the
    // rest of the string.
    fields.push_back(FieldByName(keyFields.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<TzkVariant> keys;
  if (keyValues.IsVariantArray()) {
    keys = keyValues.Items();
  } else {
    keys.push_back(keyValues);
  }
  if (keys.size() != fields.size()) {
    DatabaseError(zkFormat("Locate of %d fields given %d values", static_cast<int64_t>(fields.size()),
                           static_cast<int64_t>(keys.size())));
  }
  int found = -1;
  {
    // The dsFilter state is confined to this block, so the scroll events and Resync below run in
    // the normal state.
    TzkTempState reading(*this, dsFilter);
    for (size_t row = 0; row < rows_.size() && found < 0; ++row) {
      std::memcpy(filterBuffer_, rows_[row].Data.data(), static_cast<size_t>(recordSize_));
      bool all = true;
      for (size_t i = 0; i < fields.size() && all; ++i) all = SameKey(fields[i]->AsVariant(), keys[i]);
      if (all) found = static_cast<int>(row);
    }
  }
  if (found < 0) return false;
  DoBeforeScroll();
  cursor_ = found;
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

// ---- Sorting

namespace {

// -1, 0 or 1; a null sorts before every value.
int CompareForSort(const TzkVariant& a, const TzkVariant& b) {
  const bool an = a.IsNullOrEmpty();
  const bool bn = b.IsNullOrEmpty();
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  // Strings compare byte by byte, so "B" sorts before "a".
  if (a.IsString() || b.IsString()) {
    const std::string x = a.AsAnsiString();
    const std::string y = b.AsAnsiString();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  if (a.VarType() == varBoolean || b.VarType() == varBoolean) {
    const bool x = a.AsBoolean();
    const bool y = b.AsBoolean();
    return x == y ? 0 : (x ? 1 : -1);
  }
  if (a.IsOrdinal() && b.IsOrdinal()) {
    const int64_t x = a.AsInt64();
    const int64_t y = b.AsInt64();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const double x = a.AsDouble();
  const double y = b.AsDouble();
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace

// Reads the sort keys once, orders row indexes by them, then rebuilds the list. Row ids move with
// their rows, so bookmarks stay valid, and the cursor goes to the first record.
void TzkMemDataSet::SortOn(std::string_view fieldName, bool descending) {
  CheckBrowseMode();
  TField* field = FieldByName(fieldName);
  if (dynamic_cast<TBlobField*>(field) != nullptr)
    DatabaseError(zkFormat("Cannot sort on field '%s'", field->FieldName()));
  std::vector<TzkVariant> keys;
  keys.reserve(rows_.size());
  {
    TzkTempState reading(*this, dsFilter);
    for (const TRow& row : rows_) {
      std::memcpy(filterBuffer_, row.Data.data(), static_cast<size_t>(recordSize_));
      keys.push_back(field->AsVariant());
    }
  }
  std::vector<size_t> order(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Descending swaps the test and does not reverse the result, so equal keys keep their earlier
  // order: keys 5, null, 5 give the order 0, 2, 1, with the null last.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const int c = CompareForSort(keys[x], keys[y]);
    return descending ? c > 0 : c < 0;
  });
  std::vector<TRow> sorted;
  sorted.reserve(rows_.size());
  // Each index occurs once in order, so no row is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(rows_[i]));
  rows_ = std::move(sorted);
  First();
}

// ---- Bookmarks

int32_t TzkMemDataSet::BufferId(TRecordBuffer buffer) const {
  int32_t id = 0;
  std::memcpy(&id, buffer + recordSize_, kBookmarkSize);
  return id;
}

// Linear search, as rows are not kept in id order; -1 means no such row.
int TzkMemDataSet::IndexOf(int32_t id) const noexcept {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].Id == id) return static_cast<int>(i);
  }
  return -1;
}

void TzkMemDataSet::GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) const {
  bookmark.assign(buffer + recordSize_, buffer + recordSize_ + kBookmarkSize);
}

void TzkMemDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) {
  if (bookmark.size() == kBookmarkSize) std::memcpy(buffer + recordSize_, bookmark.data(), kBookmarkSize);
}

TBookmarkFlag TzkMemDataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
  return static_cast<TBookmarkFlag>(buffer[recordSize_ + kBookmarkSize]);
}

void TzkMemDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[recordSize_ + kBookmarkSize] = flag;
}

void TzkMemDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  int32_t id = 0;
  if (bookmark.size() == kBookmarkSize) std::memcpy(&id, bookmark.data(), kBookmarkSize);
  const int index = IndexOf(id);
  if (index < 0) Error(SBookmarkNotFound);
  cursor_ = index;
}

void TzkMemDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  TBookmark bookmark;
  GetBookmarkData(buffer, bookmark);
  InternalGotoBookmark(bookmark);
}

bool TzkMemDataSet::BookmarkValid(const TBookmark& bookmark) const {
  if (!open_ || bookmark.size() != kBookmarkSize) return false;
  int32_t id = 0;
  std::memcpy(&id, bookmark.data(), kBookmarkSize);
  return IndexOf(id) >= 0;
}

// Orders by present row position, not by id, so the answer can change after a sort. An empty
// bookmark comes after any other, and an id no longer found counts as position -1, before the
// existing rows.
int TzkMemDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) const {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  int32_t ia = 0;
  int32_t ib = 0;
  std::memcpy(&ia, a.data(), kBookmarkSize);
  std::memcpy(&ib, b.data(), kBookmarkSize);
  const int pa = IndexOf(ia);
  const int pb = IndexOf(ib);
  return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

// ---- Record numbers

int TzkMemDataSet::GetRecNo() const {
  if (State() != dsBrowse || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return -1;
  return IndexOf(BufferId(ActiveBuffer())) + 1;
}

void TzkMemDataSet::SetRecNo(int value) {
  CheckBrowseMode();
  // Numbers out of range and the present number are ignored, without scroll events.
  if (value < 1 || value > RowCount() || value == GetRecNo()) return;
  DoBeforeScroll();
  cursor_ = value - 1;
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// ---- Changes

void TzkMemDataSet::InsertRow(int index, TRecordBuffer buffer) {
  TRow row{nextId_++, std::vector<uint8_t>(buffer, buffer + recordSize_)};
  rows_.insert(rows_.begin() + index, std::move(row));
  cursor_ = index;
}

void TzkMemDataSet::InternalPost() {
  TDataSet::InternalPost();
  // Runs before the rows or the BLOB store are changed here, so an exception from it stops the
  // post with both as they were.
  Hook("Post");
  TRecordBuffer buffer = ActiveBuffer();
  if (State() == dsEdit) {
    // The row is found by the id in the buffer, because cursor_ may have moved on while other
    // records were fetched.
    const int index = IndexOf(BufferId(buffer));
    if (index < 0) Error(SBookmarkNotFound);
    uint8_t* row = rows_[static_cast<size_t>(index)].Data.data();
    // Replaced values must go before the row is overwritten, as the row holds their last ids. If
    // the row names 3 and the edit wrote 7 and then 8, this erases 3, DropPending erases 7, and 8
    // stays.
    for (int def : blobDefs_) {
      if (BlobId(row, def) != BlobId(buffer, def)) blobs_.erase(BlobId(row, def));
    }
    DropPending(buffer);
    std::memcpy(row, buffer, static_cast<size_t>(recordSize_));
    cursor_ = index;
    return;
  }
  int index = 0;
  switch (GetBookmarkFlag(buffer)) {
    case bfEOF:
      index = RowCount();
      break;
    case bfBOF:
      index = 0;
      break;
    default: {
      // Inserted before the record that was current.
      const int before = IndexOf(BufferId(buffer));
      // If that record is no longer there, the new row goes to the end.
      index = before < 0 ? RowCount() : before;
      break;
    }
  }
  InsertRow(index, buffer);
  DropPending(buffer);
}

void TzkMemDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  // Appending uses the row count; otherwise the row goes in at the cursor, or at 0 when the cursor
  // is before the first row.
  InsertRow(append || cursor_ < 0 ? (append ? RowCount() : 0) : cursor_, buffer);
  DropPending(buffer);
}

void TzkMemDataSet::InternalCancel() {
  Hook("Cancel");
  // Drops the values written during the edit; those named by the stored row were never replaced
  // and need no restoring.
  DropPending(nullptr);
}

void TzkMemDataSet::InternalDelete() {
  Hook("Delete");
  if (cursor_ < 0 || cursor_ >= RowCount()) return;
  // The ids must be read while the row still exists; after the erase nothing would lead to its
  // values.
  for (int def : blobDefs_) blobs_.erase(BlobId(rows_[static_cast<size_t>(cursor_)].Data.data(), def));
  // cursor_ keeps its number and so points at the row that followed: deleting row 1 of 0 to 2
  // leaves it on the former row 2. After deleting the last row it equals the row count, which
  // GetRecord treats as past the end.
  rows_.erase(rows_.begin() + cursor_);
}
