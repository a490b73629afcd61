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
#include "zkllCurrency.h"
#include "zkllVariant.h"
#include "zksdFmtBcd.h"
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

// The platform's data types, in the platform's order (38 values).
enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD,
  ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
  ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
  ftLargeint, ftADT, ftArray, ftReference, ftDataSet, ftOraBlob, ftOraClob, ftVariant,
  ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd
};
inline constexpr int zkVclFieldTypeCount = 38;

// Attributes of a field definition (bits).
enum TFieldAttribute : uint8_t {
  faHiddenCol = 0x01,
  faReadonly = 0x02,
  faRequired = 0x04,
  faLink = 0x08,
  faUnNamed = 0x10,
  faFixed = 0x20
};
using TFieldAttributes = uint8_t;

// Options of an index definition (bits).
enum TIndexOption : uint8_t {
  ixPrimary = 0x01,
  ixUnique = 0x02,
  ixDescending = 0x04,
  ixCaseInsensitive = 0x08,
  ixExpression = 0x10,
  ixNonMaintained = 0x20
};
using TIndexOptions = uint8_t;

// Bytes of the native buffer of a field of `type` and `size` (the field
// classes' DataSize): 0 for BLOB kinds, whose values travel as streams; -1
// for types without a field class here.
int zkFieldDataSize(TFieldType type, int size) noexcept;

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
  friend class TDataSet;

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

  // Value accessors; a kind that has no such form raises "Type mismatch
  // for field '%s'". A null value reads as 0, false or empty.
  virtual std::string AsString() const = 0;
  virtual void SetAsString(std::string_view value) = 0;
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual Currency AsCurrency() const;
  virtual void SetAsCurrency(Currency value);
  virtual int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  // The text widened from (narrowed to) the default code page unless the
  // kind holds wide text.
  virtual std::u16string AsWideString() const;
  virtual void SetAsWideString(std::u16string_view value);
  // Null for a null value; otherwise the kind's own variant type.
  virtual TzkVariant AsVariant() const;
  // Null or Empty clears the value; other values go through the accessor
  // of the kind.
  virtual void SetAsVariant(const TzkVariant& value);
  // Whether the dataset's current index uses the field.
  bool IsIndexField() const;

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

// ---- Field kinds -----------------------------------------------------------------
//
// Native buffers (docs/formats/field-values.md): little-endian host values,
// trivially copyable, equal to the engine's own record form where the engine
// has the same type.

// 32-bit signed integer; native buffer int32_t.
class TIntegerField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 4; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override { return AsLargeInt(); }
  void SetAsFloat(double value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  TzkVariant AsVariant() const override;

 public:
  TIntegerField() : TIntegerField(ftInteger) {}

 protected:
  explicit TIntegerField(TFieldType type) : TField(type, 0) {}
  // The value from a 64-bit one: "Invalid value for field '%s'" outside
  // the kind's range.
  virtual void StoreInteger(int64_t value);
  virtual int64_t LoadInteger(bool& isNull) const;
};

// 16-bit signed integer; native buffer int16_t.
class TSmallintField : public TIntegerField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 2; }

 public:
  TSmallintField() : TIntegerField(ftSmallint) {}

 protected:
  void StoreInteger(int64_t value) override;
  int64_t LoadInteger(bool& isNull) const override;
};

// 16-bit unsigned integer; native buffer uint16_t.
class TWordField : public TIntegerField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 2; }

 public:
  TWordField() : TIntegerField(ftWord) {}

 protected:
  void StoreInteger(int64_t value) override;
  int64_t LoadInteger(bool& isNull) const override;
};

// Auto-increment value; native buffer int32_t.
class TAutoIncField : public TIntegerField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TAutoIncField() : TIntegerField(ftAutoInc) {}
};

// 64-bit signed integer; native buffer int64_t.
class TLargeintField : public TIntegerField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 8; }
  int32_t AsInteger() const override;

 public:
  TLargeintField() : TIntegerField(ftLargeint) {}

 protected:
  void StoreInteger(int64_t value) override;
  int64_t LoadInteger(bool& isNull) const override;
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
  TzkVariant AsVariant() const override;

 public:
  TBooleanField() : TField(ftBoolean, 0) {}
};

// Double; native buffer double. TCurrencyField holds a double as well (the
// engine's 64-bit ten-thousandths are converted by the field mapper).
class TFloatField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  Currency AsCurrency() const override;
  void SetAsCurrency(Currency value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsFloat(static_cast<double>(value)); }
  TzkVariant AsVariant() const override;

 public:
  TFloatField() : TField(ftFloat, 0) {}

 protected:
  explicit TFloatField(TFieldType type) : TField(type, 0) {}
};

class TCurrencyField : public TFloatField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkVariant AsVariant() const override;

 public:
  TCurrencyField() : TFloatField(ftCurrency) {}
};

// Binary-coded decimal; native buffer the 34-byte TBcd. Size is the number
// of decimals, Precision the number of digits.
class TBCDField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return static_cast<int>(sizeof(TBcd)); }
  int Precision() const noexcept { return precision_; }
  void SetPrecision(int value);
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsCurrency(Currency::FromRaw(int64_t{value} * zkCurrencyScale)); }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  Currency AsCurrency() const override;
  void SetAsCurrency(Currency value) override;
  int64_t AsLargeInt() const override;
  TzkVariant AsVariant() const override;
  // The value as it is held.
  bool GetBcd(TBcd& value) const;
  void SetBcd(const TBcd& value);

 public:
  TBCDField() : TField(ftBCD, 4) {}

 private:
  int precision_ = 0;
};

// Dates and times. Date: int32_t day number (1 = 0001-01-01); Time: int32_t
// milliseconds since midnight; DateTime: double milliseconds since the start
// of day 1 (day number * 86400000 + milliseconds). AsDateTime converts to and
// from TDateTime (days since 1899-12-30).
class TDateTimeField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  TzkVariant AsVariant() const override;

 public:
  TDateTimeField() : TField(ftDateTime, 0) {}

 protected:
  explicit TDateTimeField(TFieldType type) : TField(type, 0) {}
};

class TDateField : public TDateTimeField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 4; }

 public:
  TDateField() : TDateTimeField(ftDate) {}
};

class TTimeField : public TDateTimeField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 4; }

 public:
  TTimeField() : TDateTimeField(ftTime) {}
};

// String of at most Size bytes in the engine's default code page; native
// buffer Size + 1 bytes, zero-terminated. Longer values are cut to Size.
// A fixed-character field (ftFixedChar) is a string field whose FixedChar is
// set.
class TStringField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return Size() + 1; }
  void SetSize(int value) override;
  // Fixed-character fields (ftFixedChar, or a definition with faFixed)
  // hold values padded with spaces to Size.
  bool FixedChar() const noexcept { return fixedChar_ || DataType() == ftFixedChar; }
  void SetFixedChar(bool value) noexcept { fixedChar_ = value; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsString(std::to_string(value)); }
  TzkVariant AsVariant() const override;

 public:
  TStringField() : TField(ftString, 20) {}
  explicit TStringField(TFieldType type, int size = 20) : TField(type, size) {}

 private:
  bool fixedChar_ = false;
};

// A GUID as its 38-character text in braces; native buffer 39 bytes.
class TGuidField : public TStringField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  void SetSize(int value) override;

 public:
  TGuidField() : TStringField(ftGuid, 38) {}
};

// Fixed-length bytes; native buffer Size bytes. AsString is the bytes as
// they are; AsVariant a byte array.
class TBytesField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return Size(); }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  TzkVariant AsVariant() const override;

 public:
  TBytesField() : TField(ftBytes, 16) {}
};

// Wide string of at most Size UTF-16 units; native buffer Size + 1 units
// (char16_t) in a fixed array, zero-terminated, so copying it is a plain
// copy. AsString narrows to the default code page.
class TWideStringField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 2 * (Size() + 1); }
  void SetSize(int value) override;
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  std::u16string AsWideString() const override;
  void SetAsWideString(std::u16string_view value) override;
  TzkVariant AsVariant() const override;

 public:
  TWideStringField() : TField(ftWideString, 20) {}
};

// BLOB kinds: no native buffer; the value is read and written whole through
// the dataset's BLOB streams (CreateBlobStream). A dataset without streams
// reads an empty value.
class TBlobField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 0; }
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  TzkVariant AsVariant() const override;
  bool Modified() const noexcept { return modified_; }
  void SetModified(bool value) noexcept { modified_ = value; }

 public:
  TBlobField() : TField(ftBlob, 0) {}

 protected:
  explicit TBlobField(TFieldType type) : TField(type, 0) {}

 private:
  bool modified_ = false;
};

class TMemoField : public TBlobField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkVariant AsVariant() const override;

 public:
  TMemoField() : TBlobField(ftMemo) {}

 protected:
  explicit TMemoField(TFieldType type) : TBlobField(type) {}
};

class TGraphicField : public TBlobField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TGraphicField() : TBlobField(ftGraphic) {}
};

// A field whose value is a variant computed by the field itself (a subclass
// answers AsVariant, as the dataset's key field does): no native buffer, so
// a variant never has to be held as bytes. Here the value is null and
// setting one raises "Type mismatch for field '%s'".
class TVariantField : public TField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  int DataSize() const override { return 0; }
  // The variant as 8-bit text; empty for null.
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  TzkVariant AsVariant() const override { return TzkVariant::Null(); }
  void SetAsVariant(const TzkVariant& value) override;

 public:
  TVariantField() : TField(ftVariant, 0) {}
};

// Creates a field of a class owned by `dataSet`.
using TFieldClass = TField* (*)(TDataSet& dataSet);

// ---- Field definitions --------------------------------------------------------

struct TFieldDef {
  std::string Name;
  int FieldNo = 0;
  TFieldType DataType = ftUnknown;
  // Characters of strings, bytes of byte fields, decimals of BCD fields.
  int Size = 0;
  // Digits of BCD fields.
  int Precision = 0;
  TFieldAttributes Attributes = 0;
  // The field's value is computed by the dataset (fkInternalCalc).
  bool InternalCalcField = false;

  bool operator==(const TFieldDef&) const = default;
  bool Required() const noexcept { return (Attributes & faRequired) != 0; }
  void SetRequired(bool value) noexcept { SetAttribute(faRequired, value); }
  bool ReadOnly() const noexcept { return (Attributes & faReadonly) != 0; }
  void SetReadOnly(bool value) noexcept { SetAttribute(faReadonly, value); }
  bool Hidden() const noexcept { return (Attributes & faHiddenCol) != 0; }
  void SetAttribute(TFieldAttribute attribute, bool value) noexcept {
    Attributes = static_cast<TFieldAttributes>(value ? (Attributes | attribute) : (Attributes & ~attribute));
  }
};

// The field definitions of a dataset, in field-number order. Updated tells
// whether they stand for the dataset's current structure; the update
// bracket (BeginUpdate/EndUpdate, counted) marks a rebuild.
//
// The list can be shared without a copy (Share, Adopt): a dataset that
// keeps the definitions of a result layout hands the one list to the next
// dataset opening on that layout. Invariant: a list that was ever shared is
// never written; every change (Add, Clear, Reserve, a non-const item, Find)
// first makes the list this object's own, copying a shared one, so a list
// handed out keeps the content it had when it was shared. A list made here
// and never shared is changed in place (and Clear keeps its room).
class TFieldDefs {
 public:
  using TItems = std::vector<TFieldDef>;
  // FieldNo := position + 1.
  TFieldDef& Add(std::string_view name, TFieldType type, int size = 0, bool required = false);
  void Clear() noexcept;
  // Room for `count` definitions (a rebuild knows how many come).
  void Reserve(int count) { Own().reserve(static_cast<size_t>(count)); }
  int Count() const noexcept { return items_ ? static_cast<int>(items_->size()) : 0; }
  TFieldDef& operator[](int index) { return Own().at(static_cast<size_t>(index)); }
  const TFieldDef& operator[](int index) const { return Items().at(static_cast<size_t>(index)); }
  // ASCII case ignored; -1 when none.
  int IndexOf(std::string_view name) const noexcept;
  // "Field '%s' not found" when none.
  TFieldDef& Find(std::string_view name);
  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate() noexcept {
    if (updateCount_ > 0) --updateCount_;
  }
  bool Updating() const noexcept { return updateCount_ != 0; }
  bool Updated() const noexcept { return updated_; }
  void SetUpdated(bool value) noexcept { updated_ = value; }
  // The definitions as a list that never changes (no copy: this object
  // copies before its next change).
  std::shared_ptr<const TItems> Share();
  // Takes `items` as the definitions, no copy, and marks them updated (what
  // a rebuild giving those definitions leaves).
  void Adopt(std::shared_ptr<const TItems> items) noexcept;
  // Whether the definitions are `items` itself, unchanged since Share or
  // Adopt.
  bool Holds(const std::shared_ptr<const TItems>& items) const noexcept {
    return items != nullptr && items_.get() == items.get();
  }

 private:
  // The list, made this object's own (a shared one copied first).
  TItems& Own();
  const TItems& Items() const noexcept { return items_ ? *items_ : NoItems(); }
  static const TItems& NoItems() noexcept;
  std::shared_ptr<TItems> items_;  // nullptr: no definitions
  bool owned_ = false;             // items_ was made here and never shared
  int updateCount_ = 0;
  bool updated_ = false;
};

// ---- Index definitions --------------------------------------------------------

struct TIndexDef {
  std::string Name;
  // ";"-separated field names: all key fields, the descending ones, the
  // ones compared without case.
  std::string Fields;
  std::string DescFields;
  std::string CaseInsFields;
  TIndexOptions Options = 0;
};

// The index definitions of a dataset. Update asks the dataset to refresh
// them (TDataSet::UpdateIndexDefs) unless they are up to date.
class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* dataSet = nullptr) noexcept : dataSet_(dataSet) {}

  TIndexDef& Add(std::string_view name, std::string_view fields, TIndexOptions options);
  void Clear() noexcept { items_.clear(); }
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  TIndexDef& operator[](int index) { return items_.at(static_cast<size_t>(index)); }
  const TIndexDef& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  // ASCII case ignored; -1 when none.
  int IndexOf(std::string_view name) const noexcept;
  // "Index '%s' not found" when none.
  TIndexDef& Find(std::string_view name);
  // The index whose field list is `fields` (ASCII case ignored), else the
  // first whose list starts with them followed by ";"; with
  // `caseInsensitive` only case-insensitive indexes count; expression
  // indexes never. nullptr when none. Refreshes the definitions first.
  TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive);
  // The same, raising "No index for fields '%s'" when none.
  TIndexDef& FindIndexForFields(std::string_view fields);
  // Copies the definitions (the dataset stays).
  void Assign(const TIndexDefs& source);
  void Update();
  void BeginUpdate() noexcept { ++updateCount_; }
  void EndUpdate() noexcept {
    if (updateCount_ > 0) --updateCount_;
  }
  bool Updating() const noexcept { return updateCount_ != 0; }
  bool Updated() const noexcept { return updated_; }
  void SetUpdated(bool value) noexcept { updated_ = value; }

 private:
  TDataSet* dataSet_;
  std::vector<TIndexDef> items_;
  int updateCount_ = 0;
  bool updated_ = false;
};

// ---- Parameters -----------------------------------------------------------------

enum TParamType : uint8_t { ptUnknown = 0, ptInput = 1, ptOutput = 2, ptInputOutput = 3, ptResult = 4 };

// A named parameter of a statement: its data type, direction and value.
// The setters also set the data type.
class TParam {
 public:
  TParam() = default;
  TParam(std::string_view name, TFieldType dataType, TParamType paramType)
      : Name(name), DataType(dataType), ParamType(paramType) {}

  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
  int Size = 0;
  TzkVariant Value;
  // A value was assigned through a setter (a statement's master link fills
  // only parameters that are not bound).
  bool Bound = false;

  bool IsNull() const noexcept { return Value.IsNullOrEmpty(); }
  void Clear() noexcept { Value = TzkVariant::Null(); }
  void SetAsString(std::string value);
  void SetAsWideString(std::u16string value);
  void SetAsInteger(int32_t value);
  void SetAsSmallInt(int16_t value);
  void SetAsWord(uint16_t value);
  void SetAsLargeInt(int64_t value);
  void SetAsBoolean(bool value);
  void SetAsFloat(double value);
  void SetAsCurrency(Currency value);
  void SetAsBCD(const TBcd& value);
  void SetAsDate(TDateTime value);
  void SetAsTime(TDateTime value);
  void SetAsDateTime(TDateTime value);
  void SetAsBlob(std::vector<uint8_t> value);
  std::string AsString() const;
  int32_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  // Copies data type, direction, size, value and bound flag (not the name).
  void Assign(const TParam& source);
};

class TParams {
 public:
  TParam& CreateParam(TFieldType dataType, std::string_view name, TParamType paramType);
  void Clear() noexcept { items_.clear(); }
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  TParam& operator[](int index) { return *items_.at(static_cast<size_t>(index)); }
  const TParam& operator[](int index) const { return *items_.at(static_cast<size_t>(index)); }
  // ASCII case ignored; nullptr when none.
  TParam* FindParam(std::string_view name) const noexcept;
  // "Parameter '%s' not found" when none.
  TParam& ParamByName(std::string_view name) const;
  // Each parameter of `source` assigns itself to the one of the same name
  // here; names found only on one side are left alone.
  void AssignValues(const TParams& source);

 private:
  // Boxed, so references stay valid while parameters are added.
  std::vector<std::unique_ptr<TParam>> items_;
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
  const TFieldDefs& FieldDefs() const noexcept { return fieldDefs_; }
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
  // Whether the current index uses the field; false here.
  virtual bool GetIsIndexField(TField*) const { return false; }
  // Refreshes the index definitions of datasets that have them; nothing
  // here.
  virtual void UpdateIndexDefs() {}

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
  // Above 0 an open dataset enters dsBlockRead (Next then calls
  // BlockReadNext); 0 returns it to dsBrowse.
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
  // Default fields kept while the dataset is closed, for a dataset whose
  // next open has the same definitions. A field taken out leaves the field
  // list and the dataset's components and forgets the dataset (reading it
  // raises as for a field of no dataset). Only a field nobody else noted
  // can be kept: one with a name, or watched through FreeNotification,
  // gives nullptr (and stays).
  TzkComponentPtr<TField> TakeOutField(TField& field);
  // Puts fields taken out back, in their order, when they are what
  // CreateFields would make from the definitions now (same class, name and
  // kind of definition, one per definition it makes a field for), each reset
  // to the state CreateFields gives a new field (sizes, flags, kind,
  // Transliterate on, no handlers, tag 0). False, with nothing changed,
  // when they are not; `fields` is emptied on success.
  bool PutBackFields(std::vector<TzkComponentPtr<TField>>& fields);
  // The room of the field list and of the record buffer list, for a
  // dataset of the same shape to take (a kept layout carries it on): only
  // the room of an empty list changes hands, and only into an empty list
  // without room of its own, so no field or buffer ever moves.
  void HandOverListRoom(std::vector<TField*>& fields, std::vector<TRecordBuffer>& buffers) noexcept;
  void TakeListRoom(std::vector<TField*>& fields, std::vector<TRecordBuffer>& buffers) noexcept;
  // Gives a field the size (and precision) of its definition.
  static void ApplyFieldDef(TField& field, const TFieldDef& def);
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
  // Block reads: the next record of a block; at the end it clears the
  // buffers, so Eof becomes true. Here: a plain step.
  virtual void BlockReadNext() {
    if (activeRecord_ < recordCount_ - 1) {
      ++activeRecord_;
    } else if (!GetNextRecord()) {
      eof_ = true;
    }
  }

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
