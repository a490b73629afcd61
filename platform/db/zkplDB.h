// The data-access classes: dataset, fields, data source and data links.
//
// TDataSet is the frame every client dataset fills in. It keeps a ring of
// record buffers, one per row a data link shows plus one spare, and moves the
// rows through it as the dataset scrolls; it never reads records itself but
// asks the subclass through GetRecord (next, prior or current record into a
// buffer). The subclass positions its own cursor; the frame remembers which
// buffer the cursor stands on (CurrentRecord) and puts it back on the active
// buffer's record (UpdateCursorPos) before any operation that depends on it.
//
// Buffers. BufferCount is the largest buffer count a link asks for (at least
// one); the list holds BufferCount + 1 buffers, the last being the
// temporary buffer into which GetRecord reads before the ring rotates. Rows
// 0 .. RecordCount - 1 hold records; ActiveRecord is the row of the current
// record. The subclass allocates the buffers (AllocRecordBuffer) and keeps
// in each the record, its bookmark, its bookmark flag and the
// calculated-field area of CalcFieldsSize bytes: per calculated field, at
// its Offset, a flag byte (1: has a value) followed by its data.
//
// States. Browse, Edit, Insert and SetKey are the lasting states; the
// others are temporary: the frame enters them around a calculation or a
// filter and restores the previous state on every path (TzkTempState).
//
// Events. Every change goes to the data sources and from them to the data
// links as a data event; DisableControls holds them back (counted) and
// EnableControls sends one dataset change for all of them.
//
// Threads: a dataset, its fields, sources and links are used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllComponent.h"
#include "zkllStreams.h"
#include "zkllVariant.h"
#include "zkplDBError.h"

class TDataSet;
class TDataSource;
class TDataLink;
class TField;

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening
};

enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
  deParentScroll,
  deConnectChange,
  deDisabledStateChange
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction : uint8_t { daFail, daAbort, daRetry };
enum TFieldKind : uint8_t { fkData, fkCalculated, fkInternalCalc };
enum TResyncMode : uint8_t { rmExact = 1, rmCenter = 2 };
enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;

enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftFixedChar, ftWideString, ftLargeint, ftVariant, ftGuid, ftTimeStamp, ftFMTBcd
};

using TRecordBuffer = uint8_t*;
// A bookmark: the subclass's bookmark bytes; empty for none.
using TBookmark = std::vector<uint8_t>;

using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
using TDataSetErrorEvent = std::function<void(TDataSet* dataSet, EDatabaseError& e, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;
using TFieldNotifyEvent = std::function<void(TField* sender)>;

// ---- Fields -----------------------------------------------------------------

// A field of a dataset, owned by it (created with TComponent::CreateOwned on
// the dataset, which lists it). Values travel through the dataset's
// GetFieldData / SetFieldData as the field's native buffer of DataSize
// bytes; every field class's buffer is trivially copyable.
class TField : public TComponent {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TDataSet* DataSet() const noexcept { return dataSet_; }
  const std::string& FieldName() const noexcept { return fieldName_; }
  void SetFieldName(std::string_view name);
  // Plain fields have no parent: the field name.
  std::string FullName() const { return fieldName_; }
  // 1-based number of the dataset's field; 0 for a calculated field.
  int FieldNo() const noexcept { return fieldNo_; }
  void SetFieldNo(int value) noexcept { fieldNo_ = value; }
  TFieldKind FieldKind() const noexcept { return fieldKind_; }
  void SetFieldKind(TFieldKind value);
  bool Calculated() const noexcept { return fieldKind_ == fkCalculated; }
  TFieldType DataType() const noexcept { return dataType_; }
  int Size() const noexcept { return size_; }
  virtual void SetSize(int value);
  bool Required() const noexcept { return required_; }
  void SetRequired(bool value) noexcept { required_ = value; }
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value) noexcept { readOnly_ = value; }
  bool Transliterate() const noexcept { return transliterate_; }
  void SetTransliterate(bool value) noexcept { transliterate_ = value; }
  // Offset of the field's flag byte in the calculated-field area.
  int Offset() const noexcept { return offset_; }
  void SetOffset(int value) noexcept { offset_ = value; }
  // Bytes of the native buffer.
  virtual int DataSize() const = 0;

  // The value through the dataset; false when null. `buffer` may be nullptr
  // to ask for nullness only.
  bool GetData(void* buffer) const;
  // nullptr clears the value.
  void SetData(const void* buffer);
  bool IsNull() const { return !GetData(nullptr); }
  void Clear() { SetData(nullptr); }

  virtual std::string AsString() const = 0;
  virtual void SetAsString(std::string_view value) = 0;
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);

  // Calls OnValidate with `buffer` as the field's value (nullptr: null), so
  // the handler reads the value about to be written.
  void Validate(const void* buffer);
  // Calls OnChange.
  virtual void Change();

  TFieldNotifyEvent OnValidate;
  TFieldNotifyEvent OnChange;

 protected:
  TField(TFieldType type, int size) : size_(size), dataType_(type) {}

 public:
  // Joins the owning dataset's field list.
  void AfterConstruction() override;

 protected:
  void BeforeDestruction() override;
  [[noreturn]] void TypeMismatch() const;
  [[noreturn]] void ValueError() const;

 private:
  TDataSet* dataSet_ = nullptr;
  std::string fieldName_;
  int fieldNo_ = 0;
  int size_ = 0;
  int offset_ = 0;
  TFieldKind fieldKind_ = fkData;
  TFieldType dataType_;
  bool required_ = false;
  bool readOnly_ = false;
  bool transliterate_ = true;
  // While validating, the value being validated.
  bool validating_ = false;
  const void* validateBuffer_ = nullptr;
};

// 32-bit signed integer; native buffer int32_t.
class TIntegerField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 4; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;

 public:
  TIntegerField() : TField(ftInteger, 0) {}
};

// Boolean; native buffer int16_t, -1 for true and 0 for false (any other
// stored value reads as true).
class TBooleanField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 2; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;

 public:
  TBooleanField() : TField(ftBoolean, 0) {}
};

// String of at most Size bytes in the engine's default code page; native
// buffer Size + 1 bytes, zero-terminated. Longer values are cut to Size.
class TStringField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return Size() + 1; }
  void SetSize(int value) override;
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;

 public:
  TStringField() : TField(ftString, 20) {}
};

// Creates a field of a class owned by `dataSet`.
using TFieldClass = TField* (*)(TDataSet& dataSet);

// ---- Field definitions --------------------------------------------------------

struct TFieldDef {
  std::string Name;
  int FieldNo = 0;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool InternalCalcField = false;
};

// The field definitions of a dataset, in field-number order.
class TFieldDefs {
 public:
  TFieldDef& Add(std::string_view name, TFieldType type, int size = 0, bool required = false);
  void Clear() noexcept { items_.clear(); }
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  TFieldDef& operator[](int index) { return items_.at(static_cast<size_t>(index)); }
  const TFieldDef& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  // ASCII case ignored; -1 when none.
  int IndexOf(std::string_view name) const noexcept;

 private:
  std::vector<TFieldDef> items_;
};

// ---- Dataset ------------------------------------------------------------------

class TDataSet : public TComponent {
  ZK_CLASS_INFO(TzkClassInfo)
  friend class TDataLink;
  friend class TDataSource;
  friend class TField;

 public:
  // Enters a temporary state and restores the previous one when it ends,
  // on every path.
  class TzkTempState {
   public:
    TzkTempState(TDataSet& dataSet, TDataSetState state) : dataSet_(dataSet), saved_(dataSet.SetTempState(state)) {}
    ~TzkTempState() { dataSet_.RestoreState(saved_); }
    TzkTempState(const TzkTempState&) = delete;
    TzkTempState& operator=(const TzkTempState&) = delete;

   private:
    TDataSet& dataSet_;
    TDataSetState saved_;
  };

  // ---- Open and close
  bool Active() const noexcept { return state_ != dsInactive && state_ != dsOpening; }
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const noexcept { return state_; }
  void CheckActive() const;
  void CheckInactive() const;
  void CheckBrowseMode();

  // ---- Navigation
  void First();
  void Last();
  void Next();
  void Prior();
  // Moves `distance` records (negative: back); answers how many it moved.
  int MoveBy(int distance);
  bool Bof() const noexcept { return bof_; }
  bool Eof() const noexcept { return eof_; }
  bool IsEmpty() const noexcept { return recordCount_ == 0; }
  bool IsUniDirectional() const noexcept { return uniDirectional_; }
  // Refills the buffers around the cursor's record: rmExact raises when the
  // record is gone; rmCenter puts it in the middle row, else in the row of
  // the active record.
  virtual void Resync(uint8_t mode);
  void Refresh();
  void UpdateCursorPos();
  void CursorPosChanged() noexcept { currentRecord_ = -1; }
  // The current record's number from 1; -1 when unknown.
  int RecNo() const { return GetRecNo(); }
  virtual int GetRecNo() const { return -1; }
  virtual void SetRecNo(int) {}
  // Records of the dataset; -1 when unknown.
  int RecordCount() const { return GetRecordCount(); }
  virtual int GetRecordCount() const { return -1; }
  virtual bool IsSequenced() const { return true; }

  // ---- Editing
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  void Cancel();
  void Delete();
  void UpdateRecord();
  bool Modified() const noexcept { return modified_; }
  bool CanModify() const { return GetCanModify(); }
  virtual bool GetCanModify() const { return true; }

  // ---- Bookmarks
  virtual TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark&) const { return false; }
  // Negative, zero or positive.
  virtual int CompareBookmarks(const TBookmark&, const TBookmark&) const { return 0; }
  // The bookmark as a string of its bytes.
  virtual std::string GetBookmarkStr() const;
  bool BookmarkAvailable() const;

  // ---- Fields
  int FieldCount() const noexcept { return static_cast<int>(fields_.size()); }
  TField* Fields(int index) const { return fields_.at(static_cast<size_t>(index)); }
  // ASCII case ignored; nullptr when none.
  TField* FindField(std::string_view name) const noexcept;
  // EDatabaseError "Field '%s' not found" when none.
  TField* FieldByName(std::string_view name) const;
  // The fields named in a ";"-separated list, in its order.
  void GetFieldList(std::vector<TField*>& list, std::string_view fieldNames) const;
  TFieldDefs& FieldDefs() noexcept { return fieldDefs_; }
  // True while the fields were created by the dataset at open.
  bool DefaultFields() const noexcept { return defaultFields_; }
  // Whether a bound field is internally calculated.
  bool InternalCalcFields() const noexcept { return internalCalcFields_; }
  // Bytes of the calculated-field area.
  int CalcFieldsSize() const noexcept { return calcFieldsSize_; }
  virtual bool GetFieldData(TField* field, void* buffer) const;
  virtual void SetFieldData(TField* field, const void* buffer);
  // Copies a field's native value between buffers (both directions the same
  // here).
  virtual void DataConvert(TField* field, const void* source, void* dest, bool toNative);
  virtual TFieldClass GetFieldClass(TFieldType type) const;

  // ---- Buffers
  int BufferCount() const noexcept { return bufferCount_; }
  // Rows of the buffer ring that hold records (RecordCount is the
  // dataset's count of records).
  int BufferedRecordCount() const noexcept { return recordCount_; }
  int ActiveRecord() const noexcept { return activeRecord_; }
  int CurrentRecord() const noexcept { return currentRecord_; }
  TRecordBuffer ActiveBuffer() const noexcept;
  // The buffer read by GetRecord before the ring rotates.
  TRecordBuffer TempBuffer() const noexcept;
  TRecordBuffer Buffers(int index) const { return buffers_.at(static_cast<size_t>(index)); }
  // The buffer being calculated (in dsCalcFields).
  TRecordBuffer CalcBuffer() const noexcept { return calcBuffer_; }
  virtual bool GetCurrentRecord(TRecordBuffer) const { return false; }
  virtual int GetRecordSize() const { return 0; }

  // ---- Controls
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const noexcept { return disableCount_ != 0; }
  virtual void DataEvent(TDataEvent event, intptr_t info);
  // The data source of the master this dataset is a detail of; nullptr.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // Whether `source` shows this dataset or a master of it reaches this
  // dataset (a detail may not take such a source as its master).
  bool IsLinkedTo(const TDataSource* source) const noexcept;

  // ---- Filters, searches, block reads, BLOB streams (plain defaults)
  bool Filtered() const noexcept { return filtered_; }
  virtual void SetFiltered(bool value);
  const std::string& Filter() const noexcept { return filterText_; }
  virtual void SetFilterText(std::string_view value);
  TFilterOptions FilterOptions() const noexcept { return filterOptions_; }
  virtual void SetFilterOptions(TFilterOptions value);
  const TFilterRecordEvent& OnFilterRecord() const noexcept { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent value);
  virtual bool FindRecord(bool /*restart*/, bool /*goForward*/) { return false; }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  virtual bool Locate(std::string_view /*keyFields*/, const TzkVariant& /*keyValues*/,
                      TLocateOptions /*options*/) {
    return false;
  }
  // Null when not found.
  virtual TzkVariant Lookup(std::string_view keyFields, const TzkVariant& keyValues,
                            std::string_view resultFields);
  int BlockReadSize() const noexcept { return blockReadSize_; }
  virtual void SetBlockReadSize(int value);
  virtual std::unique_ptr<TStream> CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }
  virtual void CloseBlob(TField*) {}
  // Provider operations: the transaction and SQL questions a provider asks
  // (the parameter, index and update-error ones come with their types).
  virtual void PSStartTransaction() {}
  virtual void PSEndTransaction(bool /*commit*/) {}
  virtual bool PSInTransaction() const { return false; }
  virtual bool PSIsSQLBased() const { return false; }
  virtual bool PSIsSQLSupported() const { return false; }
  virtual std::string PSGetQuoteChar() const { return "\""; }
  virtual std::string PSGetTableName() const { return {}; }
  virtual std::string PSGetKeyFields() const { return {}; }
  virtual std::string PSGetCommandText() const { return {}; }
  // Back to the first record when open.
  virtual void PSReset() {
    if (Active()) First();
  }
  bool AutoCalcFields() const noexcept { return autoCalcFields_; }
  void SetAutoCalcFields(bool value) noexcept { autoCalcFields_ = value; }

  // ---- Events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  TDataSet() = default;
  void BeforeDestruction() override;

  // ---- States
  void SetState(TDataSetState value);
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);

  // ---- Opening and closing
  // With `infoQuery` only the field definitions are read
  // (InternalInitFieldDefs); the cursor is not opened.
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() {}
  virtual void InternalHandleException() {}
  // Creates a field per definition (the default fields).
  virtual void CreateFields();
  void DestroyFields() noexcept;
  // Binding: calculated offsets and the calculated-field area size; data
  // fields find their definition by name. Unbinding forgets them.
  virtual void BindFields(bool binding);

  // ---- Records
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitRecord(TRecordBuffer) {}
  void InitRecord(TRecordBuffer buffer);
  virtual void InternalSetToRecord(TRecordBuffer) {}
  virtual void ClearCalcFields(TRecordBuffer) {}
  void GetCalcFields(TRecordBuffer buffer);
  virtual void CalculateFields(TRecordBuffer buffer);
  virtual void RefreshInternalCalcFields(TRecordBuffer) {}

  // ---- Bookmarks
  virtual void GetBookmarkData(TRecordBuffer, TBookmark&) const {}
  virtual void SetBookmarkData(TRecordBuffer, const TBookmark&) {}
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer) const { return bfCurrent; }
  virtual void SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) {}
  virtual void InternalGotoBookmark(const TBookmark&) {}
  int BookmarkSize() const noexcept { return bookmarkSize_; }
  void SetBookmarkSize(int value) noexcept { bookmarkSize_ = value; }

  // ---- Editing
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  // The base checks the required fields.
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalDelete() {}
  virtual void InternalAddRecord(TRecordBuffer, bool /*append*/) {}
  virtual void InternalRefresh() {}
  void CheckRequiredFields();
  void SetModified(bool value) noexcept { modified_ = value; }
  // Runs `operation` after putting the cursor on the active record; on an
  // EDatabaseError asks `errorEvent` (the action starts as daFail): daFail
  // raises the error again, daAbort aborts silently (EAbort), daRetry runs
  // the operation again.
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
  void CheckCanModify() const;
  void CheckBiDirectional() const;
  void SetUniDirectional(bool value) noexcept { uniDirectional_ = value; }
  // Flags set by subclasses that read past either end themselves.
  void SetBof(bool value) noexcept { bof_ = value; }
  void SetEof(bool value) noexcept { eof_ = value; }

  // ---- Buffers
  // Sizes the list to `value` + 1 buffers, keeping the active record.
  virtual void SetBufferCount(int value);
  void UpdateBufferCount();
  void ClearBuffers() noexcept;
  void ActivateBuffers() noexcept;
  void SetCurrentRecord(int index);
  bool GetNextRecord();
  bool GetPriorRecord();
  int GetNextRecords();
  int GetPriorRecords();
  // Moves buffer `from` to position `to`, shifting those between.
  void MoveBuffer(int from, int to);
  void FreeFieldBuffers() {}
  // Frees every buffer (after ClearBuffers); UpdateBufferCount makes the
  // list again, as a dataset does whose buffer size changed.
  void FreeBuffers() noexcept;

  // ---- Hooks around the events
  virtual void DoBeforeOpen() { Fire(BeforeOpen); }
  virtual void DoAfterOpen() { Fire(AfterOpen); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoAfterClose() { Fire(AfterClose); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoAfterInsert() { Fire(AfterInsert); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoAfterEdit() { Fire(AfterEdit); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoAfterPost() { Fire(AfterPost); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoAfterCancel() { Fire(AfterCancel); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoAfterDelete() { Fire(AfterDelete); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
  virtual void DoAfterRefresh() { Fire(AfterRefresh); }
  virtual void DoOnNewRecord() { Fire(OnNewRecord); }
  virtual void DoOnCalcFields() { Fire(OnCalcFields); }
  // Block reads: the next record of a block (here: Next).
  virtual void BlockReadNext() { MoveBy(1); }

  [[noreturn]] void Error(const char* format) const;

 private:
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(this);
  }
  void BeginInsertAppend();
  void EndInsertAppend();
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source) noexcept;
  void AddField(TField* field);
  void RemoveField(TField* field) noexcept;

  std::vector<TField*> fields_;
  std::vector<TDataSource*> dataSources_;
  std::vector<TRecordBuffer> buffers_;
  TFieldDefs fieldDefs_;
  std::string filterText_;
  TFilterRecordEvent onFilterRecord_;
  TRecordBuffer calcBuffer_ = nullptr;
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  int bookmarkSize_ = 0;
  int calcFieldsSize_ = 0;
  int disableCount_ = 0;
  int blockReadSize_ = 0;
  TDataSetState state_ = dsInactive;
  TDataSetState disableState_ = dsInactive;
  bool enableEventPending_ = false;
  TFilterOptions filterOptions_ = 0;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  bool uniDirectional_ = false;
  bool defaultFields_ = false;
  bool filtered_ = false;
  bool autoCalcFields_ = true;
  bool internalCalcFields_ = false;
};

// ---- Data source and links ------------------------------------------------------

class TDataSource : public TComponent {
  ZK_CLASS_INFO(TzkClassInfo)
  friend class TDataSet;
  friend class TDataLink;

 public:
  TDataSet* DataSet() const noexcept { return dataSet_; }
  // "Circular data link with data source [%s]" when the dataset is this
  // source's own master chain.
  void SetDataSet(TDataSet* value);
  bool Enabled() const noexcept { return enabled_; }
  void SetEnabled(bool value);
  bool AutoEdit() const noexcept { return autoEdit_; }
  void SetAutoEdit(bool value) noexcept { autoEdit_ = value; }
  // dsInactive without a dataset or when disabled.
  TDataSetState State() const noexcept { return state_; }
  // Puts the dataset in edit state when AutoEdit and browsing.
  void Edit();
  // Whether the dataset is this source's dataset or reaches it through its
  // master sources.
  bool IsLinkedTo(const TDataSet* dataSet) const noexcept;
  int LinkCount() const noexcept { return static_cast<int>(links_.size()); }

  TNotifyEvent OnStateChange;
  std::function<void(TDataSource* sender, TField* field)> OnDataChange;
  TNotifyEvent OnUpdateData;

 public:
  TDataSource() = default;

 protected:
  void BeforeDestruction() override;

 private:
  void DataEvent(TDataEvent event, intptr_t info);
  void SetState(TDataSetState value);
  void UpdateState();
  void NotifyLinks(TDataEvent event, intptr_t info);
  void AddLink(TDataLink* link);
  void RemoveLink(TDataLink* link) noexcept;

  TDataSet* dataSet_ = nullptr;
  std::vector<TDataLink*> links_;
  TDataSetState state_ = dsInactive;
  bool enabled_ = true;
  bool autoEdit_ = true;
};

// A view of a data source: the rows it shows are BufferCount consecutive
// buffers of the dataset starting at its first record; ActiveRecord is the
// dataset's active row seen from there. A link is a plain object; it leaves
// its source when destroyed.
class TDataLink {
  friend class TDataSource;

 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const noexcept { return dataSource_; }
  void SetDataSource(TDataSource* value);
  TDataSet* DataSet() const noexcept { return dataSource_ ? dataSource_->DataSet() : nullptr; }
  bool Active() const noexcept { return active_; }
  bool Editing() const noexcept { return editing_; }
  bool ReadOnly() const noexcept { return readOnly_; }
  void SetReadOnly(bool value);
  int BufferCount() const noexcept { return bufferCount_; }
  // At least 1; the dataset's buffer list follows.
  void SetBufferCount(int value);
  // The active row relative to the first row this link shows.
  int ActiveRecord() const;
  void SetActiveRecord(int value);
  // Rows this link shows: the dataset's record count, at most BufferCount.
  int RecordCount() const;
  int FirstRecord() const noexcept { return firstRecord_; }
  bool Edit();
  void UpdateRecord();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int /*distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}
  virtual void FocusControl(TField*) {}
  virtual void DataEvent(TDataEvent event, intptr_t info);

 private:
  void SetActive(bool value);
  void UpdateState();
  void SetEditing(bool value);
  void UpdateRange();

  TDataSource* dataSource_ = nullptr;
  int bufferCount_ = 1;
  int firstRecord_ = 0;
  bool active_ = false;
  bool editing_ = false;
  bool readOnly_ = false;
  bool updating_ = false;
};

// The base of links through which a master dataset drives a detail one.
class TDetailDataLink : public TDataLink {
 public:
  // The detail dataset; nullptr here.
  virtual TDataSet* DetailDataSet() const { return nullptr; }
};

// The link of a detail dataset to its master: FieldNames (";"-separated)
// are resolved to the master's fields when the master opens; a change of
// the master's record (or of one of those fields) calls OnMasterChange, a
// master without those fields or closed calls OnMasterDisable.
class TMasterDataLink : public TDetailDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) noexcept : detail_(detail) {}
  TDataSet* DetailDataSet() const override { return detail_; }
  const std::string& FieldNames() const noexcept { return fieldNames_; }
  void SetFieldNames(std::string_view value);
  const std::vector<TField*>& Fields() const noexcept { return fields_; }

  TNotifyEvent OnMasterChange;
  TNotifyEvent OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};
