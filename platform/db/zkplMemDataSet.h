// An in-memory dataset: rows of the field definitions' types held in a
// vector, in insertion order. It keeps the rows a client query fetched, so
// besides every kind with a native buffer it holds BLOB kinds (ftBlob,
// ftMemo, ftGraphic) whole.
//
// Row layout: per field definition a flag byte (1: has a value) followed by
// the field's native buffer (zkFieldDataSize); a BLOB kind has instead the
// id (int32) of its value in the dataset's BLOB store. A stored value is
// never changed in place: writing a BLOB field in an edit stores a new
// value under a new id (pending until Post or Cancel), so the row keeps its
// old value until the post. Post frees the values the row no longer names,
// Cancel the edit's pending ones, Delete the row's.
// Record buffer layout: the row, the bookmark (the row's id, int32, ids are
// never reused), the bookmark flag byte, then the calculated-field area.
// The cursor is a row index: -1 before the first row, the row count after
// the last. A bookmark is found by a scan of the rows, so going to a record
// costs one pass; scrolling only seeks when the cursor left the buffers.
//
// A BLOB read stream reads the stored value in place: use it before the
// dataset changes again.
//
// Test hooks: OnOperation is called with "Edit", "Insert", "Post",
// "Cancel" or "Delete" as each Internal step begins and may raise to make
// the step fail. Rows live while the dataset is open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zkplDB.h"

class TzkMemDataSet : public TDataSet {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkMemDataSet() : masterLink_(this) {}

  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value) noexcept { readOnly_ = value; }
  using TDataSet::SetUniDirectional;

  // The master this dataset follows; "Circular data link with data source
  // [%s]" when the source shows this dataset or one of its details.
  void SetMasterSource(TDataSource* source);
  TMasterDataLink& MasterLink() noexcept { return masterLink_; }
  TDataSource* GetDataSource() const override { return masterLink_.DataSource(); }

  int RowCount() const noexcept { return static_cast<int>(rows_.size()); }
  std::function<void(std::string_view operation)> OnOperation;

  // Overrides of the frame.
  bool GetFieldData(TField* field, void* buffer) const override;
  void SetFieldData(TField* field, const void* buffer) override;
  bool GetCanModify() const override { return !readOnly_; }
  bool BookmarkValid(const TBookmark& bookmark) const override;
  int CompareBookmarks(const TBookmark& a, const TBookmark& b) const override;
  int GetRecordCount() const override { return RowCount(); }
  int GetRecNo() const override;
  void SetRecNo(int value) override;
  int GetRecordSize() const override { return recordSize_; }
  bool GetCurrentRecord(TRecordBuffer buffer) const override;
  // Read: the value (empty when null); write: a new empty value; read-write:
  // a new value starting as a copy. Writing needs the edit or insert state.
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  // Exact match of one field or several ("A;B", then an array of values);
  // a Null key matches Null only, texts compare case-sensitively, numbers
  // by value. The found row becomes current. Options are not offered.
  bool Locate(std::string_view keyFields, const TzkVariant& keyValues, TLocateOptions options) override;
  // Reorders the rows on the values of one field, ascending (nulls first)
  // or descending (nulls last); rows with equal values keep their order.
  // Texts compare by their bytes, numbers by value, false before true. An
  // edit in progress is posted first; the cursor goes to the first row.
  // "Field '%s' not found" for an unknown field; BLOB kinds are refused.
  void SortOn(std::string_view fieldName, bool descending);
  // Values in the BLOB store (rows' and pending ones), for tests.
  size_t BlobCount() const noexcept { return blobs_.size(); }

 protected:
  // For datasets filled from elsewhere (open only): appends a row whose
  // fields `fill` sets, without the editing states or events.
  void LoadRow(const std::function<void()>& fill);
  // The stored value of `field` in the row being edited (its value before
  // the edit).
  TzkVariant StoredValue(TField* field);

  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return open_; }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  void InternalFirst() override { cursor_ = -1; }
  void InternalLast() override { cursor_ = RowCount(); }
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) const override;
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalEdit() override { Hook("Edit"); }
  void InternalInsert() override { Hook("Insert"); }
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;

 private:
  struct TRow {
    int32_t Id;
    std::vector<uint8_t> Data;
  };
  void Hook(std::string_view operation) {
    if (OnOperation) OnOperation(operation);
  }
  // The buffer the fields read and write in the current state; nullptr
  // when there is none.
  TRecordBuffer GetActiveRecordBuffer() const;
  // Row index of a row id; -1 when gone.
  int IndexOf(int32_t id) const noexcept;
  int32_t BufferId(TRecordBuffer buffer) const;
  bool Accept(size_t row);
  void InsertRow(int index, TRecordBuffer buffer);
  // BLOB store: the id in a record's slot of field definition `def`.
  int32_t BlobId(const uint8_t* record, int def) const;
  // Frees the pending values `record` does not name.
  void DropPending(const uint8_t* record);

  std::vector<TRow> rows_;
  std::vector<int> offsets_;  // per field definition: its flag byte in the row
  std::vector<int> blobDefs_;  // field definitions of BLOB kinds
  std::unordered_map<int32_t, std::string> blobs_;
  std::vector<int32_t> pendingBlobs_;  // written since the last Post/Cancel
  int32_t nextBlobId_ = 1;
  TMasterDataLink masterLink_;
  TRecordBuffer filterBuffer_ = nullptr;
  int recordSize_ = 0;
  int bufferSize_ = 0;
  int cursor_ = -1;
  int32_t nextId_ = 1;
  bool open_ = false;
  bool readOnly_ = false;
  bool loading_ = false;
};
