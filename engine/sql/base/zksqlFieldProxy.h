// Field proxies, field lists and the table-proxy core they run on.
//
// A TzkSqlFieldProxy reads and writes one column of its table proxy's
// current record: it caches the column's descriptor, type, place in the
// record buffer, code page, units and decimals, converts between the stored
// form and variants, and reads and writes BLOB columns through the cursor.
// It holds no buffer of its own: redirecting the table proxy's record
// buffer (SwapRecordBuffer) redirects every field proxy of it.
//
// TzkSqlTableProxy here is the core the field proxies need: the cursor, the
// record buffer in the cursor's record layout, the field list and the
// format settings. Navigation, indexes, ranges and schema changes build on
// it.
//
// Threads: field proxies, field lists and table proxies belong to the one
// thread that executes the request. The field-name index of a table is
// attached to a server object shared by the cursors of all sessions (see
// zkGetFieldNameIndex).
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllConst.h"
#include "zkllLanguage.h"
#include "zkllVariant.h"
#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"
#include "zksqlKeptObjects.h"
#include "zksqlMemoryIndex.h"
#include "zksqlProxyExceptions.h"

class TzkSqlNode;
class TzkSqlContext;

// Extra indexes filled with their rows since the process began (tests:
// a deferred index nothing reads through is never filled).
uint64_t zkSqlExtraIndexesFilledForTesting() noexcept;
// The most bytes an extra index holds in memory (its entries for the rows
// the table's quick count estimates); a larger one is made as a side
// table; 0 or less: every one. Answers the limit it replaces.
int64_t zkSqlSetExtraIndexMemoryLimit(int64_t bytes) noexcept;

class TzkSqlTableProxy;
class TzkSqlFieldDefList;
class TzkServerMappingCursor;
class TzkCompKeyDescriptor;

// One output column of a live result: a table field by name, or a
// computed column (an expression of the query with its result type).
struct TzkSqlLiveColumn {
  std::string Name;
  // nullptr: the table field `Name`. Not owned.
  TzkSqlNode* Expression = nullptr;
  TzkFieldType Type = zktInt32;
  int32_t Units = 0;
  int32_t Decimals = 0;
};
class TzkSqlForeignKeyConstraint;
class TzkIndexFieldDef;
class TzkTableMapperDescriptor;

// ---- Group key (a SELECT grouping along an index) ---------------------------------

// The composite key of the group being evaluated: its key fields by name,
// with their null flags and bytes in the key buffer. Only fields of the
// walked table read it; a sub-query's own tables read their records.
class IzkSqlGroupKeySource {
 public:
  virtual const TzkSqlTableProxy* GetKeyTable() const = 0;
  virtual int32_t GetKeyFieldCount() const = 0;
  virtual std::string GetKeyFieldName(int32_t index) const = 0;
  virtual bool IsKeyFieldNull(int32_t index) const = 0;
  virtual const void* GetKeyFieldData(int32_t index) const = 0;

 protected:
  ~IzkSqlGroupKeySource() = default;
};

// How a field proxy learns a context's group key source (nullptr when none
// is set); installed by the unit that owns the context.
using TzkSqlGroupKeyResolver = const IzkSqlGroupKeySource* (*)(TzkSqlContext* context);
void zkSetSqlGroupKeyResolver(TzkSqlGroupKeyResolver resolver) noexcept;

// ---- Field proxy ----------------------------------------------------------------------

class TzkSqlFieldProxy : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  // Caches the field's description from the owner's cursor's table
  // descriptor.
  TzkSqlFieldProxy(TzkSqlTableProxy* owner, int32_t fieldNumber);
  ~TzkSqlFieldProxy() override;
  TzkSqlFieldProxy(const TzkSqlFieldProxy&) = delete;
  TzkSqlFieldProxy& operator=(const TzkSqlFieldProxy&) = delete;

  // ---- Virtual operations (meta-table fields override them) ----
  virtual std::string GetName() const;
  virtual std::string GetDescription() const;
  virtual bool IsNull() const;
  virtual int32_t GetUnits() const;
  virtual int32_t GetLength() const;
  // Work-buffer size for the value as a hash-join key: 320 for GUID; 8 x
  // the length for the text types held as strings; 4 x the length else.
  virtual int32_t GetHashKeySize() const;
  virtual int32_t GetDecimals() const;
  // The value of the current record (or of the context's group key).
  virtual void GetValue(TzkSqlContext* context, TzkVariant& value);
  // Whether GetValue in `context` reads the current record's stored bytes
  // (not a group key standing for them, not a BLOB): typed evaluation then
  // reads GetDataPointer itself.
  bool ReadsStoredBytes(TzkSqlContext* context) const;
  virtual void SetNull();

  // Stores a value: NULL or Empty sets the field NULL (deleting its BLOB)
  // and answers false; else true. Conversion failures are raised again with
  // " [Field: <name>]" appended.
  bool SetValue(const TzkVariant& value, bool truncate, bool applyDecimals);
  // SetValue of a 32-bit integer into a zktInt32 field that has a
  // descriptor (the caller checked both): the same bytes, no conversion.
  void SetInt32(int32_t value);
  // The BLOB number in the field, 0 when NULL.
  TzkBlobNumber GetBlobRef() const;
  // Stores the number and clears the null flag; 0 sets the field NULL.
  void SetBlobRef(TzkBlobNumber number);
  void ReadBlobValue(TzkVariant& value);
  void WriteBlobValue(const TzkVariant& value);
  // Deletes the field's BLOB (the field itself is not changed).
  void DeleteBlobValue();
  bool IsHidden() const;
  // Takes the field's descriptor again from the owner's fields descriptor
  // (the owner keeps a copy of its layout when its cursor goes; the field
  // numbers and the layout are the same).
  void RebindDescriptor();
  // 2048 without a descriptor or locale.
  int32_t GetLocaleID() const;
  TzkLocaleDescriptor* GetLocale() const;
  uint8_t* GetDataPointer() const;

  // The column type (AutoInc and RecRev as Word32) and the declared one.
  TzkFieldType GetType() const noexcept { return type_; }
  TzkFieldType GetRealType() const noexcept { return realType_; }
  bool IsBlob() const noexcept { return isBlob_; }
  bool IsCalculated() const noexcept { return calculated_; }
  void SetCalculated(bool value) noexcept { calculated_ = value; }
  int32_t GetFieldNumber() const noexcept { return fieldNumber_; }
  int32_t GetBufferOffset() const noexcept { return bufferOffset_; }
  uint16_t GetCodePage() const noexcept { return codePage_; }
  TzkFieldDescriptor* GetDescriptor() const noexcept { return descriptor_; }
  TzkSqlTableProxy* GetOwner() const noexcept { return owner_; }

  // Set by a join: the column is one half of a merged NATURAL or USING
  // pair, or a join result column standing for one (an unqualified name is
  // then not ambiguous); for a USING pair each half names the other.
  bool Merged = false;
  TzkSqlFieldProxy* Partner = nullptr;

 protected:
  // Meta-table fields: no descriptor.
  TzkSqlFieldProxy(TzkSqlTableProxy* owner, int32_t fieldNumber, std::nullptr_t) noexcept;
  // Meta-table fields: the column shape they describe themselves (decimals
  // 0, calculated, BLOB for the four BLOB types).
  void SetMetaShape(TzkFieldType type, int32_t units) noexcept;

 private:
  std::vector<uint8_t> BlobBytes(const TzkVariant& value) const;
  [[noreturn]] static void RaiseCode(TzkErrorCode code);
  // The owner's cursor; EzkSqlFieldProxyException 12289 when it has none.
  TzkAbstractCursor& OwnerCursor() const;

  bool isBlob_ = false;
  bool calculated_ = false;
  int32_t bufferOffset_ = 0;
  uint32_t bufferLength_ = 0;
  int32_t fieldNumber_ = 0;
  TzkSqlTableProxy* owner_;
  TzkFieldType type_ = zktBoolean;
  TzkFieldType realType_ = zktBoolean;
  TzkFieldDescriptor* descriptor_ = nullptr;
  TzkFieldsDescriptor* fields_ = nullptr;
  uint16_t codePage_ = 0;
  uint32_t units_ = 0;
  uint32_t decimals_ = 0;
};

// The factory through which table proxies make their field proxies.
using TzkSqlFieldProxyFactory = std::unique_ptr<TzkSqlFieldProxy> (*)(TzkSqlTableProxy* owner, int32_t fieldNumber);
void zkSetSqlFieldProxyFactory(TzkSqlFieldProxyFactory factory) noexcept;
TzkSqlFieldProxyFactory zkGetSqlFieldProxyFactory() noexcept;
// The SQL library's unit steps: install and remove the plain factory.
void zksqlRegisterFieldProxyFactory();
void zksqlUnregisterFieldProxyFactory() noexcept;

// ---- Field list --------------------------------------------------------------------

// The sorted names of a table's fields with their positions (case-insensitive).
class TzkSqlFieldNameIndex {
 public:
  explicit TzkSqlFieldNameIndex(std::vector<std::pair<std::string, int32_t>> names);
  // The position of the name, -1 when absent.
  int32_t Find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, int32_t>> names_;
};

class TzkSQLFieldList {
 public:
  explicit TzkSQLFieldList(TzkSqlTableProxy* owner) noexcept : owner_(owner) {}
  ~TzkSQLFieldList();
  TzkSQLFieldList(const TzkSQLFieldList&) = delete;
  TzkSQLFieldList& operator=(const TzkSQLFieldList&) = delete;

  // Appends under the proxy's name.
  void Add(std::unique_ptr<TzkSqlFieldProxy> field);
  void Clear() noexcept;
  // Room for `count` fields (the table's field count before they are added).
  void Reserve(int32_t count);
  // Through the table's name index (not for temporary and meta tables, nor
  // for a few fields), else the first field of that name ignoring case;
  // nullptr when none.
  TzkSqlFieldProxy* FieldByName(std::string_view name) const;
  // By position, unchecked.
  TzkSqlFieldProxy* GetField(int32_t position) const noexcept {
    return fields_[static_cast<size_t>(position)].second.get();
  }
  int32_t GetCount() const noexcept { return static_cast<int32_t>(fields_.size()); }

 private:
  TzkSqlTableProxy* owner_;
  std::vector<std::pair<std::string, std::unique_ptr<TzkSqlFieldProxy>>> fields_;
};

// The name index of a table, attached to the server object shared by all
// cursors of the table (TzkSqlTableProxy::GetFieldNameIndexHost). Freed
// when the object is destroyed (action 1) or with the extender.
// Holds the index before the extender's base attaches it to its host: a
// base class constructed first, so the pointer is stored before another
// thread can find the extender.
struct TzkSqlFieldNameIndexHolder {
  explicit TzkSqlFieldNameIndexHolder(std::unique_ptr<TzkSqlFieldNameIndex> index) noexcept
      : index_(index.release()) {}
  // Owned; atomic because the destroying notification and the destructor
  // take it while other threads may read it.
  std::atomic<TzkSqlFieldNameIndex*> index_;
};

class TzkSqlFieldProxyListExtender : private TzkSqlFieldNameIndexHolder, public TzkBaseEngineExtender {
 public:
  TzkSqlFieldProxyListExtender(TzkExtendableServerObject* object, std::unique_ptr<TzkSqlFieldNameIndex> index);
  ~TzkSqlFieldProxyListExtender() override;
  [[nodiscard]] TzkErrorCode Notify(int32_t action, bool before, int32_t highIndex,
                                    const TzkNotifyArg* args) override;
  // Set before the extender is attached (see TzkSqlFieldNameIndexHolder);
  // nullptr after the host's destroying notification.
  const TzkSqlFieldNameIndex* GetIndex() const noexcept { return index_.load(std::memory_order_acquire); }
};

// The name index of the proxy's table, built on first use; nullptr when the
// proxy has no cursor or its cursor's table gives no host for it.
const TzkSqlFieldNameIndex* zkGetFieldNameIndex(TzkSqlTableProxy& proxy);

// ---- Table-proxy core --------------------------------------------------------------------

// The active index name of a table proxy before one is chosen.
inline constexpr const char* zkSqlUnknownIndexName = "$$$UnKnOwN$$$";
// The active index name ReplaceCursor sets before it activates the index
// again (no index name matches it, so the switch always reaches the cursor).
inline constexpr const char* zkSqlMustMatchNoIndexName = "MustMatchNoIndex";
// Records per cursor call of a record batch.
inline constexpr int32_t zkSqlBatchRecords = 256;
// The insert options of InsertRecord (set defaults, set auto-increment,
// validate) and of InsertRecordWithoutDefaults (no default filling).
inline constexpr uint8_t zkSqlInsertOptions = 7;
inline constexpr uint8_t zkSqlInsertOptionsNoDefaults = 6;

class TzkServerBaseCursor;
class TzkSqlRefNrSet;
class TzkServerTableCursor;
class TzkMemoryStream;

// What a table proxy asks of the database proxy it belongs to.
class IzkSqlTableProxyHost {
 public:
  // True while the database proxy is being destroyed: its table proxies then
  // neither hand close callbacks nor close cursors nor touch its lists.
  virtual bool IsDestroying() const noexcept = 0;
  // An insert changed the auto-increment value: the last identity of the
  // database proxy and of its server database.
  virtual void TableInserted(uint32_t autoIncValue) = 0;
  // The proxy over `cursor` goes away: the temporary-table entry that holds
  // the cursor (if any) is removed.
  virtual void TableProxyClosing(TzkAbstractCursor* cursor) noexcept = 0;
  // The proxy over `cursor` goes away: true when the host keeps the
  // cursor for the next open of the table (the proxy then frees nothing).
  virtual bool KeepWaitingCursor(std::string_view tableName, TzkAbstractCursor& cursor) noexcept {
    static_cast<void>(tableName), static_cast<void>(cursor);
    return false;
  }

 protected:
  ~IzkSqlTableProxyHost() = default;
};

// One key field of an index as the query layer sees it.
struct TzkSqlIndexSegmentInfo {
  int32_t fieldNumber = 0;
  uint8_t ignoreCase = 0;
  uint8_t ascending = 0;
  uint8_t isText = 0;
  uint8_t nullBehaviour = 0;
  TzkLocaleDescriptor* locale = nullptr;
};
using TzkSqlIndexSegmentInfoArray = std::vector<TzkSqlIndexSegmentInfo>;
using TzkSqlStringArray = std::vector<std::string>;
using TzkSqlVariantArray = std::vector<TzkVariant>;

// An index builder (code and data): a new detached index descriptor over
// the columns of `table` (the caller frees it). The default one is
// TzkSqlTableProxy::BuildIndexOnAllFields.
struct TzkSqlIndexBuilder {
  using TFunc = std::unique_ptr<TzkIndexDescriptor> (*)(void* data, TzkSqlContext* context,
                                                        const TzkBaseTableDescriptor& table, void* extra,
                                                        bool caseSensitiveText, bool largeObjectsPermitted,
                                                        int32_t value);
  TFunc code = nullptr;
  void* data = nullptr;
};

// The name of the default sort index and of the sorted copy's index.
inline constexpr const char* zkSqlIndexOnAllFieldsName = "IndexOnAllFields";
inline constexpr const char* zkSqlSortIndexName = "#SORTINDEX";
// The record-id column of an extra index's side table.
inline constexpr const char* zkSqlExtraIndexRecordColumn = "$$REC#";
// Key columns of a sorted copy: the first this many sortable columns.
inline constexpr int32_t zkSqlSortedCopyMaxKeyColumns = 64;

class TzkSqlTableProxy : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  // Builds the field list through the field-proxy factory, allocates the
  // record buffer (the fields descriptor's record length) and sets every
  // field NULL. The cursor is owned unless `borrowedCursor`.
  TzkSqlTableProxy(TzkSqlNode* ownerNode, std::string_view alias, std::string_view tableName,
                   TzkAbstractCursor* cursor, bool borrowedCursor, const TzkFormatSettings& formatSettings);
  // The proxy keeps a reference to the settings (zkSqlFormatSettings' live
  // as long as the process): a temporary would not outlive it.
  TzkSqlTableProxy(TzkSqlNode*, std::string_view, std::string_view, TzkAbstractCursor*, bool,
                   TzkFormatSettings&&) = delete;
  ~TzkSqlTableProxy() override;
  TzkSqlTableProxy(const TzkSqlTableProxy&) = delete;
  TzkSqlTableProxy& operator=(const TzkSqlTableProxy&) = delete;

  // Meta tables answer their copy's cursor (nullptr before it exists).
  virtual TzkAbstractCursor* GetCursor() const noexcept {
    SettlePhysicalOrder();
    return cursor_;
  }
  TzkSqlNode* GetOwnerNode() const noexcept { return ownerNode_; }
  const std::string& GetTableName() const noexcept { return tableName_; }
  const std::string& GetAlias() const noexcept { return alias_; }
  void SetAlias(std::string_view alias) { alias_ = std::string(alias); }
  // A number unique within the process, given at construction: what log
  // lines show for a table without name and alias (never its address).
  uint64_t GetProxyId() const noexcept { return proxyId_; }
  TzkServerTableCursor* GetTableCursor() const noexcept {
    SettlePhysicalOrder();
    return tableCursor_;
  }
  // Whether the proxy reads a server table cursor, asked without handing
  // it out (no pending switch is made).
  bool HasTableCursor() const noexcept { return tableCursor_ != nullptr; }
  const TzkFormatSettings& GetFormatSettings() const noexcept { return *formatSettings_; }
  TzkFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fields_; }

  // ---- Flags ----
  bool IsTemporary() const noexcept { return temporary_; }
  void SetTemporary(bool value) noexcept { temporary_ = value; }
  bool IsMetaTable() const noexcept { return metaTable_; }
  void SetMetaTable(bool value) noexcept { metaTable_ = value; }

  // ---- Fields ----
  TzkSqlFieldProxy* GetField(int32_t position) const noexcept { return fieldList_.GetField(position); }
  // ERangeError "Field Index out of range (<n>)".
  TzkSqlFieldProxy* GetFieldChecked(int32_t position) const;
  TzkSqlFieldProxy* FieldByName(std::string_view name) const { return fieldList_.FieldByName(name); }
  int32_t GetFieldCount() const noexcept { return fieldList_.GetCount(); }
  int32_t GetVisibleFieldCount() const;
  // "No visible fields in table" when every field is hidden.
  TzkSqlFieldProxy* GetFirstVisibleField() const;
  // A new column definition list describing every field (the caller owns it).
  std::unique_ptr<TzkSqlFieldDefList> GetFieldDefList() const;

  // ---- Records ----
  uint8_t* GetRecordBuffer() const noexcept { return record_; }
  int32_t GetRecordLength() const noexcept { return recordLength_; }
  // Zeroes and every field NULL.
  void InitRecord();
  // Every field NULL (each field proxy's SetNull).
  virtual void SetNullRecord();
  // Points the proxy (and so every field proxy) at another buffer of the
  // record length; returns the previous one.
  uint8_t* SwapRecordBuffer(uint8_t* buffer) noexcept;

  // ---- Notifications ----
  // Called with (data, proxy) when the proxy is destroyed.
  using TNotification = void (*)(void* data, TzkSqlTableProxy* proxy);
  // Appends a notification; returns its position.
  int32_t AddNotification(TNotification callback, void* data);
  // Removes every notification with that callback.
  void RemoveNotifications(TNotification callback) noexcept;

  // Hands `callback` to the cursor's close callback: the cursor calls it
  // (with `data`) when its table asks its cursors to close; nullptr clears
  // it. The destructor clears it first. A cursor's code raises
  // EzkSqlTableProxyException.
  virtual void SetCloseRequestCallback(TzkCursorCloseCallback callback, void* data);

  // The name of the active index; "$$$UnKnOwN$$$" until one is chosen.
  const std::string& GetActiveIndexName() const noexcept { return activeIndexName_; }

  // ---- Database proxy, ownership ----
  IzkSqlTableProxyHost* GetDatabaseProxy() const noexcept { return host_; }
  void SetDatabaseProxy(IzkSqlTableProxyHost* host) noexcept { host_ = host; }
  // Set by the database proxy for a base table it opened shared: when
  // this proxy goes, its cursor is offered to the host to wait for the
  // next open of the table (KeepWaitingCursor).
  void SetCursorMayWait(bool value) noexcept { cursorMayWait_ = value; }
  bool IsBorrowedCursor() const noexcept { return borrowedCursor_; }
  // Gives the cursor away (the caller owns it from here on): the proxy's
  // end then neither drops a temporary-table entry nor closes the cursor.
  // The proxy must not be used for anything but its destruction after.
  TzkAbstractCursor* Detach() noexcept;
  // The proxy is done with the cursor: closed unless borrowed, detached or
  // the database proxy is going away. A failure to close is written to the
  // engine's event log, never raised. A closed proxy has no cursor
  // (GetCursor answers nullptr): its operations that need one raise 12289.
  void CloseCursor() noexcept;

  // ---- Navigation and records ----
  // The slots below are virtual: meta tables (no cursor of their own)
  // enumerate their rows themselves and hand the rest to a copy.
  virtual bool First();
  virtual bool Next();
  virtual bool IsAtEnd();
  // Whether the range (the whole table without one) holds a row, for an
  // existence test: no record is read where the cursor can tell from the
  // index alone (the record buffer keeps its bytes; there is no current
  // row after). Tables without a table cursor of their own answer by First.
  bool RangeHasRow();
  // The reference of the one record the range holds (`refNr` 0: none),
  // answered from the index alone when at most one entry can equal the
  // range's key (TzkServerTableCursor::SoleRecordInRange): no record read,
  // no current row after. False when the cursor cannot answer so (another
  // kind of range, a filter, an extra or memory index active, no table
  // cursor of its own): the caller walks the range.
  bool SoleRecordInRange(int64_t& refNr);
  // The one record of the same kind of range read into the record buffer
  // (TzkServerTableCursor::ReadSoleRecordInRange): false when the cursor
  // cannot answer so (the caller walks the range); `found` false for an
  // empty range. Positioned on the record when found.
  bool ReadSoleRecordInRange(bool& found);
  // The same read for an equality on every field of index `number` of the
  // table's own (the active one) with integer values for integer fields,
  // as SetRange's integer path stores them, but with no range set: the
  // values go into the bound record's key fields and the cursor builds its
  // search key from them (TzkServerTableCursor::ReadSoleRecordByKey). False
  // when it cannot answer so (a value or field of another kind, a value
  // outside its field's type, an index that may hold the key twice, a
  // filter, an extra or memory index active, no table cursor of its own):
  // the caller sets the range instead.
  bool ReadSoleRecordByIntegerKey(int32_t number, const TzkSqlVariantArray& values, bool& found);
  // The same answer, one integer value for an index of one integer key
  // field read by ReadSoleRecordByIntegerValue (its search key made by the
  // index straight from the value, no bound record written; the index
  // declines a value outside the field's type, as StoreIntegerEquality
  // does), anything else (and what that declines) by
  // ReadSoleRecordByIntegerKey. varUInt64 may lie above the signed range:
  // the bound record's way decides about it.
  bool ReadSoleRecordByIntegerValues(int32_t number, const TzkSqlVariantArray& values, bool& found) {
    if (values.size() == 1 && values[0].IsInteger() && values[0].VarType() != varUInt64 &&
        ReadSoleRecordByIntegerValue(number, values[0].AsInt64(), found))
      return true;
    return ReadSoleRecordByIntegerKey(number, values, found);
  }
  // The same read in the active index (whichever its number).
  bool ReadSoleRecordByActiveIntegerKey(const TzkSqlVariantArray& values, bool& found);
  // Whether index `number` (the active one) holds the key of the same kind
  // of equality, answered as RangeHasRow answers over that range but with
  // no range set (TzkServerTableCursor::KeyHasEntry): no current row after.
  // False when it cannot answer so (as ReadSoleRecordByIntegerKey, but an
  // index may hold the key several times): the caller sets the range.
  bool IntegerKeyHasRow(int32_t number, const TzkSqlVariantArray& values, bool& found);
  // SoleRecordInRange's answer for such an equality on every field of the
  // active index, with no range set (TzkServerTableCursor::SoleRecordByKey):
  // false where ReadSoleRecordByIntegerKey would decline.
  bool SoleRecordByIntegerKey(const TzkSqlVariantArray& values, int64_t& refNr);
  // ReadSoleRecordByIntegerKey and IntegerKeyHasRow for one integer value,
  // its search key made by the index from the value, no bound record
  // written (TzkServerTableCursor::ReadSoleRecordByIntegerValue and
  // KeyHasIntegerValue): false where they would decline or the index makes
  // no such key (another kind of index or key field); the caller then asks
  // them.
  bool ReadSoleRecordByIntegerValue(int32_t number, int64_t value, bool& found);
  bool IntegerValueHasRow(int32_t number, int64_t value, bool& found);
  void ClearEof() noexcept { noCurrentRecord_ = false; }
  bool HasNoCurrentRecord() const noexcept { return noCurrentRecord_; }
  // The record being visited through an extra index, else the current
  // record's reference number; 0 without a current record.
  virtual int64_t GetRecordID();
  // Positions the cursor on the record and reads it with the lock type.
  [[nodiscard]] virtual TzkErrorCode GetRecordByID(bool lock, int64_t recordId);
  // Reads the record straight from the table's record engine (positioning
  // the cursor on it); GetRecordByID without a record engine.
  [[nodiscard]] TzkErrorCode GotoRecordByID(int64_t recordId);
  // The change pass by reference: a table cursor reads a record locked
  // into the record buffer, writes the buffer to a record and deletes a
  // record by its reference, wherever the cursor stands and in whichever
  // index it walks, and leaves the cursor where it was
  // (TzkServerTableCursor::GetRecordByRef, ModifyByRef, DeleteByRef). The
  // same codes as GetRecordByID(true, ...), ModifyRecord and DeleteRecord.
  bool ChangesByRef() const noexcept { return tableCursor_ != nullptr && !detached_ && !batchMode_; }
  [[nodiscard]] TzkErrorCode LockRecordByRef(int64_t recordId);
  [[nodiscard]] TzkErrorCode ModifyRecordByRef(int64_t recordId);
  [[nodiscard]] TzkErrorCode DeleteRecordByRef(int64_t recordId);
  // The records deleted by reference in order up to the first failure
  // (TzkServerTableCursor::DeleteByRefs: their keys may leave together).
  [[nodiscard]] TzkErrorCode DeleteRecordsByRef(const std::vector<int64_t>& recordIds, int32_t deadlineStep,
                                                int32_t& deleted);
  // Count mode 4, not quick. Raises EzkSqlTableProxyException on a code
  // (a result that sizes joins must not be made up).
  virtual int32_t GetRecordCount();

  // The cursor's default-value handler fills the insert defaults.
  void ApplyDefaults();
  [[nodiscard]] TzkErrorCode InsertRecord(bool noRaise);
  [[nodiscard]] TzkErrorCode InsertRecordWithoutDefaults();
  [[nodiscard]] TzkErrorCode ModifyRecord();
  [[nodiscard]] TzkErrorCode DeleteRecord();
  void DeleteAllRecords();

  // ---- Record batches ----
  bool IsBatchMode() const noexcept { return batchMode_; }
  void BeginBatch();
  // A batch whose records replace the table's when it ends (the server
  // cursor may overwrite them in place, InternalReplaceRecordBatch); false
  // when records go one by one (a BLOB field): the caller empties the
  // table itself then. A batch that must flush before its end empties the
  // table at that flush.
  bool BeginReplacingBatch();
  void EndBatch(bool cancelled);
  void FlushBatch();

  // ---- Iteration ----
  // Called per record; false stops the iteration.
  using TIterateCallback = bool (*)(void* data, TzkSqlContext* context);
  // Visits the records of the current range in index order. Without
  // `copyRecords` the record buffer points at each record in place
  // (read-only; writes through the proxy assert).
  virtual bool Iterate(TzkSqlContext* context, bool backward, bool copyRecords, TIterateCallback callback,
                       void* data);
  // Key walks. The fields (numbers) every reader of this table during a
  // statement looks at; while set, Iterate walks the active index's keys
  // instead of reading records when each of them is a key field that the
  // key holds as the record holds it (a fixed-size field, not text, on an
  // unfiltered composite key) and no record filter is active: per key, those
  // fields are written into the proxy's own record buffer, every other field
  // NULL. The caller keeps every other reader away (sub-queries, record
  // ids aside). Empty: Iterate reads records.
  void SetKeyWalkFields(const std::vector<int32_t>& fields) { keyWalkFields_ = fields; }
  // Iterations Iterate served from keys since the proxy was made.
  uint64_t GetKeyWalkCount() const noexcept { return keyWalks_; }
  // Hands the reference number of each record of the current range, in
  // index order, with `set` (opaque here) to `callback`; false stops.
  using TRefNrCallback = bool (*)(void* data, TzkSqlRefNrSet* set, int64_t refNr);
  void IterateWithRefNrSet(TzkSqlRefNrSet* set, TRefNrCallback callback, void* data);
  // A hint from the query node that will read the table: nothing here
  // (meta tables narrow what they enumerate).
  virtual void ApplyConditionHint(TzkSqlNode* queryNode) { static_cast<void>(queryNode); }
  // True while the record buffer points at a record owned by the cursor.
  bool IsBufferBorrowed() const noexcept { return borrowedBuffer_; }

  // ---- Indexes ----
  virtual int32_t GetIndexCount() const;
  virtual int32_t IndexOf(std::string_view indexName) const;
  // Dictionary names first; "$$$UnKnOwN$$$" beyond them.
  virtual void GetIndexName(int32_t number, std::string& name) const;
  virtual void SetActiveIndex(std::string_view indexName);
  // The cursor was set in physical order by whoever handed it over (a new
  // proxy, no extra index active): recorded as SetActiveIndex("") leaves
  // it, without a second switch.
  void NoteCursorInPhysicalOrder() noexcept {
    activeIndexName_.clear();
    activeExtraIndex_ = nullptr;
    activeMemoryIndex_ = nullptr;
  }
  // The proxy reads in physical order (as SetActiveIndex("") leaves it)
  // while its table cursor, new or taken from the waiting ones, still
  // stands before the first key of the index it is on: the switch waits.
  // Whoever is handed the cursor or moves it through the proxy makes the
  // switch first (SettlePhysicalOrder); a SetActiveIndex asking for that
  // very index makes none at all. Invariant: while pending, nothing has
  // read or moved the cursor since it was opened or reset.
  void NotePhysicalOrderPending();
  bool PhysicalOrderPending() const noexcept { return physicalPending_; }
  int32_t GetActiveIndexNumber();
  virtual int32_t GetActiveIndexSegmentCount() const;
  std::string GetDefaultIndexName() const;
  bool HasPrimaryKey() const;
  TzkIndexDescriptor* FindIndexDescriptor(std::string_view indexName) const;
  bool IndexExists(std::string_view indexName) const;
  std::string MakeUniqueIndexName(std::string_view prefix) const;
  virtual void GetIndexInfo(std::string_view indexName, uint8_t& duplicates, std::string& constraintName,
                            TzkSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) const;
  virtual int32_t GetIndexesForField(const TzkSqlFieldProxy& field, bool sameLocaleTextOnly, bool keepsNullKeys,
                                     bool skipCaseSensitiveText, TzkSqlStringArray& names) const;
  // GetIndexesForField(field, false, keepsNullKeys, false) over the main
  // indexes in one walk, their descriptors at hand (GetIndexInfo's facts
  // without a look-up by name): false when the proxy answers through
  // other means (extra indexes, a meta table), which GetIndexesForField
  // and GetIndexInfo are asked for then.
  bool MainIndexesLedBy(const TzkSqlFieldProxy& field, bool keepsNullKeys,
                        std::vector<const TzkIndexDescriptor*>& found) const;
  // The first index in GetIndexName's order that allows no duplicates, has
  // no filter and is keyed by the one field numbered `fieldNumber` (what
  // GetIndexInfo would tell of each index in turn), read from the main
  // indexes' descriptors at hand: 1 with its name in `name`, 0 when there is
  // none, -1 when the proxy answers through other means (extra indexes, a
  // meta table), which GetIndexInfo is asked for then.
  int32_t FindUniqueIndexOnField(int32_t fieldNumber, std::string& name) const;
  // The main indexes' descriptor when they are all the proxy's indexes
  // and GetIndexName / GetIndexInfo answer from it in its order (no extra
  // index, the plain proxy kind; `indices` null for a table without one):
  // false when the proxy answers through other means, which GetIndexInfo
  // is asked for then.
  bool MainIndicesAlone(const TzkMainIndicesDescriptor*& indices) const;
  // GetIndexInfo's facts of a main index's descriptor.
  static void IndexFacts(const TzkIndexDescriptor& index, uint8_t& duplicates, TzkSqlIndexSegmentInfoArray& segments,
                         int32_t& segmentCount, bool& filtered);
  std::string FindIndexForFields(const std::vector<TzkSqlFieldProxy*>& fields, bool textOnly, bool keepsNullKeys,
                                 bool skipCaseSensitiveText, bool caseSensitiveTextRequired) const;
  bool FindIndexOnColumn(std::string_view column, std::string& text) const;
  std::string GetConstraintIndexName(std::string_view constraintName, bool noRaise) const;
  bool IsFullTextIndexActive() const;
  int32_t GetIndexLocaleID(std::string_view indexName) const;
  bool IsCaseSensitiveTextIndex(std::string_view indexName) const;

  // ---- Ranges ----
  virtual void SetRange(const TzkSqlVariantArray& lowValues, const TzkSqlVariantArray& highValues,
                        int32_t lowFieldCount, int32_t highFieldCount, bool lowInclusive, bool highInclusive,
                        int32_t partialLength);
  void SetRangeToValue(const TzkVariant& value);
  [[nodiscard]] virtual TzkErrorCode ResetRange();
  // The range of one word on the active full-text (main-index token) index:
  // the word's stored form (the full-text index's filters and the key's
  // token cut) as a key, both bounds inclusive, one key field. Raises
  // EzkSqlTableProxyException for another index or a cursor's code.
  void SetWordRange(std::u16string_view word);

  // ---- Cursors ----
  // A proxy of the same table over a clone of the cursor (same open mode),
  // owning the clone and marked temporary.
  virtual std::unique_ptr<TzkSqlTableProxy> Clone(TzkSqlNode* ownerNode);
  // Takes over `other`'s cursor and frees `other` with this proxy's former
  // cursor; the active index is activated again on the new cursor.
  void ReplaceCursor(std::unique_ptr<TzkSqlTableProxy> other);
  // Exchanges the cursors of two temporary tables of one layout (record
  // length; per field type, offset, units, decimals, name, locale and
  // hidden flag), so
  // that one's rows become the other's without copying them; both keep
  // their field proxies, and both end without a current record and with
  // no active index. False, and nothing changed, unless both own their
  // cursors (not borrowed, detached, mapped or in a record batch), have no
  // close callback and belong to one host.
  bool ExchangeCursors(TzkSqlTableProxy& other);

  // ---- Sorting, extra indexes and result-table copies (zksqlTableProxySort.cpp) ----
  // Orders the table: a temporary table gets an index of the builder's key
  // (duplicates allowed) when it fits in a page and the cursor takes it;
  // otherwise the records are rewritten in key order (SortRecords), whose
  // code is returned. Failures of the index other than a refusal (time-out,
  // abort, memory) propagate, and leave no index behind. The builder's
  // exceptions propagate. Asserts that a builder is given.
  [[nodiscard]] TzkErrorCode Sort(TzkSqlContext* context, const TzkSqlIndexBuilder& builder, void* extra,
                                  bool caseSensitiveText, bool largeObjectsPermitted);
  // The default builder (data: the table proxy): "IndexOnAllFields", one
  // key field per column in column order; text columns ignore case unless
  // `caseSensitiveText`; large objects (the BLOB types and byte arrays) are
  // left out when permitted, else EzkSqlTableProxyException "Columns of
  // large object type are not allowed in contexts where ordering is
  // required: %s.".
  static std::unique_ptr<TzkIndexDescriptor> BuildIndexOnAllFields(void* data, TzkSqlContext* context,
                                                                   const TzkBaseTableDescriptor& table, void* extra,
                                                                   bool caseSensitiveText,
                                                                   bool largeObjectsPermitted, int32_t value);
  TzkSqlIndexBuilder IndexOnAllFieldsBuilder() noexcept { return {&BuildIndexOnAllFields, this}; }
  // Activates an index of the descriptor's key: an existing one of that
  // name with an equal key, else a new one (under a name that encodes the
  // key when the name is taken by another key), built by the cursor. False
  // when the key does not fit in a page; a refused index raises
  // EzkSqlTableProxyException.
  bool AddSortIndex(const TzkIndexDescriptor& descriptor);
  // Whether a B*-tree node of the key (measured against this table) stays
  // below the usable block size of the table's first file.
  bool KeyFitsInPage(const TzkIndexDescriptor& descriptor) const;
  // An index over one to three columns, iterated and ranged like the
  // table's own indexes: the keys of the rows with their record ids in
  // memory (TzkSqlMemoryIndex) when the table has a table cursor and they
  // fit the memory limit, else a side table (columns plus "$$REC#") with
  // the index. False when an index already serves the columns, for four or
  // more columns, or when the key does not fit (nothing is left behind);
  // "An index named %s already exists on this table" for a taken name.
  // `deferred`: the index is made (the key is tested, and the index
  // answers every question about its segments) but stays empty until it is
  // first made active: only then are the rows read, so that an index no
  // plan reads costs no copy.
  bool AddExtraIndex(std::string_view name, const TzkSqlStringArray& columns, bool deferred = false);
  // Whether the extra index of that name holds its rows (false for another
  // name, and for a deferred one not made active yet).
  bool IsExtraIndexFilled(std::string_view name) const noexcept;
  bool HasExtraIndexes() const noexcept { return !extraIndexes_.empty(); }
  // Drops the extra index of that name with its side table (nothing for
  // another name); the table is read in natural order when it was active.
  void DropExtraIndex(std::string_view name);
  // Some unfiltered index (dictionary or extra) with at least as many
  // segments as columns whose first min(n, columns) segments are the
  // columns in order (names ignoring case).
  bool HasIndexStartingWith(const TzkSqlStringArray& columns, int32_t n) const;
  // Some unfiltered unique index (duplicates mode 0, or 1 when
  // `allowUnique`) with segments, all of them among the columns.
  bool HasIndexWithinColumns(const TzkSqlStringArray& columns, bool allowUnique) const;
  // New result tables (the caller owns them), filled in one transaction of
  // the database proxy that an exception rolls back:
  // every row under new column names (the first names.size() columns
  // renamed; BLOBs as references);
  std::unique_ptr<TzkSqlTableProxy> CopyRenamed(const TzkSqlStringArray& names, int32_t blobReferenceOption);
  // every row in its order without the hidden columns (what a query
  // reading this result may see);
  std::unique_ptr<TzkSqlTableProxy> CopyVisibleColumns(TzkSqlNode* owner, bool copyBlobContents,
                                                       int32_t blobReferenceOption);
  // `count` rows after skipping `skip` (nothing when count <= 0);
  std::unique_ptr<TzkSqlTableProxy> CopyTopRows(TzkSqlNode* owner, int64_t count, int64_t skip,
                                                bool copyBlobContents, int32_t blobReferenceOption);
  // the rows without duplicates: sorted first (unless `alreadySorted`), a
  // row dropped when it is the same (code units, two NULLs the same) as
  // the previous row or as a kept row sort-equal to it;
  std::unique_ptr<TzkSqlTableProxy> CopyDistinct(TzkSqlContext* context, TzkSqlNode* owner, bool caseSensitiveText,
                                                 bool copyBlobContents, bool largeObjectsPermitted,
                                                 int32_t blobReferenceOption, bool alreadySorted);
  // every row, BLOB contents copied, under the index "#SORTINDEX" over the
  // first 64 sortable columns (all types but the BLOB types); no
  // transaction of the proxy.
  std::unique_ptr<TzkSqlTableProxy> CreateSortedCopy(TzkSqlNode* owner);
  // A temporary table holding the index a sorted copy of it would get
  // (a kept sorted copy refilled in place): its rows are in that order
  // already, so a new copy would only copy them.
  bool HasSortedCopyIndex() const;
  // After sorting by all columns: whether two rows are equal (every column
  // non-NULL and equal); a NULL never equals.
  bool HasDuplicates(TzkSqlContext* context, bool caseSensitiveText);

  // The owner node's cached join test (a join table expression answers it;
  // false for any other owner and without one).
  bool QueryOwnerJoin() const;

  // The session property "NONSTRICTASSIGNMENT" is "1" (read once).
  bool IsNonStrictAssignment();

  // ---- Schema changes, constraints and live cursors (zksqlTableProxySchema.cpp) ----
  // The changes that restructure copy the table's dictionary, change the
  // copy, close this proxy's cursor and run the server database's
  // restructure to completion on this thread: the proxy has no usable
  // cursor afterwards (the caller reopens the table). The index operations
  // keep the cursor open. See the unit for the messages.
  [[nodiscard]] TzkErrorCode AddColumn(std::string_view name, TzkFieldType type, bool useStringSort,
                                       bool ignoreKanaType, bool ignoreWidth, bool ignoreNonSpace, bool ignoreSymbols,
                                       bool required, const TzkVariant& defaultValue, int32_t defaultKind,
                                       int32_t overrideCodePage, int32_t localeId, std::string_view description,
                                       int32_t autoIncStep, int32_t autoIncSeed, int32_t decimals, int32_t units);
  [[nodiscard]] TzkErrorCode DropColumn(std::string_view name);
  [[nodiscard]] TzkErrorCode RenameColumn(std::string_view oldName, std::string_view newName);
  // `locale` nullptr: the column keeps no locale of its own.
  [[nodiscard]] TzkErrorCode AlterColumnType(std::string_view name, TzkFieldType type,
                                             const TzkLocaleDescriptor* locale, int32_t units, int32_t decimals);
  // No default: 0 and the cursor stays open.
  [[nodiscard]] TzkErrorCode DropColumnDefault(std::string_view name);
  // The flag already as asked: 0 and the cursor stays open.
  [[nodiscard]] TzkErrorCode SetColumnRequired(std::string_view name, bool required);
  [[nodiscard]] TzkErrorCode SetColumnDefault(std::string_view name, const TzkVariant& value);
  // One of the date and time flags must be set when the others are not.
  [[nodiscard]] TzkErrorCode SetColumnSpecialDefault(std::string_view name, bool empty, bool currentUser,
                                                     bool newGuid, bool currentDate, bool currentTime,
                                                     bool currentTimestamp);
  [[nodiscard]] TzkErrorCode SetColumnDescription(std::string_view name, std::string_view text);
  [[nodiscard]] TzkErrorCode SetTableDescription(std::string_view text);
  // A restructure code raises EzkSqlTableProxyException.
  void AddCheckConstraint(std::string_view name, std::string_view condition);
  // False (and no restructure) when no validation has that name.
  bool DropCheckConstraint(std::string_view name);
  // On the referencing (detail) table; `master` is the referenced table's
  // proxy (this proxy for a reference to itself).
  void AddForeignKey(const TzkSqlForeignKeyConstraint& constraint, TzkSqlTableProxy& master);
  // On the referenced (master) table: the master-side reference, then the
  // restructure (its code raises EzkSqlTableProxyException).
  void AddReferenceConstraint(std::string_view referencingTable, std::string_view referencingIndex,
                              int32_t deleteRule, int32_t updateRule, bool explicitColumns,
                              const std::vector<std::string>& columns);
  // The same reference added to `dictionary` (this table's copy), no
  // restructure.
  void AddReferenceToDictionary(std::string_view referencingTable, std::string_view referencingIndex,
                                int32_t deleteRule, int32_t updateRule, bool explicitColumns,
                                const std::vector<std::string>& columns, TzkBaseTableDescriptor& dictionary);
  // Restructures whether or not a reference was removed.
  void DropForeignKey(std::string_view referencedTable, std::string_view constraintName,
                      std::string_view indexName);
  // Codes raise EzkSqlDatabaseProxyException.
  void MakeDefaultIndex(std::string_view indexName);
  void MakeFieldsRequired(const std::vector<std::string>& names);
  // Builds the index at once through the cursor (no restructure).
  virtual void AddIndex(std::string_view indexName, const std::vector<std::string>& columns, uint8_t duplicates,
                        bool primary, bool ignoreCase);
  void AddConstraintIndex(std::string_view indexName, uint8_t duplicates, bool primary,
                          const std::vector<TzkIndexFieldDef>& segments, std::string_view constraintName);
  void CheckNoUniqueConstraintOnColumns(const std::vector<TzkIndexFieldDef>& segments) const;
  void DropIndex(std::string_view indexName);
  // Whether a table of the folder refers to the index; `tableName` the
  // first one that does.
  bool IsIndexReferenced(std::string_view indexName, std::string& tableName);
  bool DependsOnTable(std::string_view table);
  // `column` empty: any reference to the table.
  bool CheckReferencesTable(std::string_view table, std::string_view column);
  // Whether the key fits a node of the table's first file.
  bool KeyFitsInPageFor(const TzkIndexDescriptor& index) const;
  // A new table `newName` in the database named by `databaseQualifier`
  // with this table's structure (a table of that name is replaced), the
  // fields renamed by `columnNames` (when given) and, with
  // `dropIndexesAndReferences`, without indexes (a "Sequential Access
  // Index" instead, except for "#" and "##" names) and references; with
  // `copyRows` the rows too.
  void CopyToTable(std::string_view databaseQualifier, std::string_view newName, bool copyRows,
                   const std::vector<std::string>* columnNames, bool dropIndexesAndReferences);
  // A live, updatable result over this table: a mapping cursor over this
  // proxy's cursor whose layout is `columns` (table fields copied by name,
  // computed columns with their calculators, the active index's other
  // segment fields hidden), with `filter` (when not empty) added to this
  // cursor. The mapping cursor lives until this proxy goes, which frees it
  // (and with it this proxy's cursor) instead of closing the cursor.
  TzkServerMappingCursor& CreateLiveCursor(TzkSqlContext* context, std::u16string_view filter,
                                           const std::vector<TzkSqlLiveColumn>& columns);
  TzkServerMappingCursor* GetMappingCursor() const noexcept { return mappingCursor_; }

  // The server object the table's field-name index is attached to: the
  // table object of a server table cursor (shared by all its cursors);
  // nullptr for other cursors (they get no name index).
  virtual TzkExtendableServerObject* GetFieldNameIndexHost() const;

 protected:
  // Meta tables: no cursor, no record buffer; the subclass adds its field
  // proxies (AddFieldProxy) in column order.
  TzkSqlTableProxy(TzkSqlNode* ownerNode, std::string_view tableName, const TzkFormatSettings& formatSettings,
                   std::nullptr_t);
  TzkSqlTableProxy(TzkSqlNode*, std::string_view, TzkFormatSettings&&, std::nullptr_t) = delete;
  void AddFieldProxy(std::unique_ptr<TzkSqlFieldProxy> field) { fieldList_.Add(std::move(field)); }

 private:
  static uint64_t NextProxyId() noexcept;
  // SetRange's equality of integer values on every field of an index's key
  // of integer fields: the values stored into the bound record (lowKey_);
  // false (the general path to take) for any other value or field.
  bool StoreIntegerEquality(const TzkCompKeyDescriptor& key, const TzkSqlVariantArray& values);
  // The step the reads by an integer key without a range share: with the
  // table's own cursor on index `number` (no extra or memory index, no
  // switch to physical order pending), `values` stored into the bound
  // record by StoreIntegerEquality for an equality on every key field, and
  // the owner checked. `unique`: decline an index that may hold a key twice
  // (integer values make no key with a NULL). False: the caller takes the
  // range path.
  bool BindIntegerKey(int32_t number, const TzkSqlVariantArray& values, bool unique);
  // Whether index `number` is the active one of the table's own cursor
  // (BindIntegerKey's cursor tests): a kept number found stale declines.
  bool ActiveIndexIs(int32_t number) const;
  // The switch to physical order a pending note put off, made now.
  void SettlePhysicalOrder() const noexcept {
    if (physicalPending_) SwitchToPhysicalOrder();
  }
  void SwitchToPhysicalOrder() const noexcept;
  // Cursor() for what neither reads nor moves the cursor (its callbacks,
  // its lock): no pending switch is made.
  TzkAbstractCursor& UnsettledCursor() const;
  // SetActiveIndex while the physical order is pending: true when the
  // cursor already stands at the start of the index named (nothing to
  // switch); false leaves the pending switch to be made.
  bool KeepPendingIndex(std::string_view indexName) noexcept;

  TzkAbstractCursor* cursor_;
  bool borrowedCursor_;
  TzkSqlNode* ownerNode_;
  uint64_t proxyId_ = NextProxyId();
  std::string tableName_;
  std::string alias_;
  const TzkFormatSettings* formatSettings_;  // not owned: outlives the proxy
  TzkFieldsDescriptor* fields_ = nullptr;
  int32_t recordLength_ = 0;
  std::unique_ptr<uint8_t[]> ownRecord_;
  uint8_t* record_ = nullptr;
  bool temporary_ = false;
  bool metaTable_ = false;
  bool closeRequestCallback_ = false;
  std::string activeIndexName_ = zkSqlUnknownIndexName;
  mutable bool physicalPending_ = false;  // see NotePhysicalOrderPending
  // Filled from the cursor (RebindCursor).
  TzkServerBaseCursor* serverCursor_ = nullptr;
  TzkServerTableCursor* tableCursor_ = nullptr;
  IzkSqlTableProxyHost* host_ = nullptr;
  bool detached_ = false;
  bool cursorMayWait_ = false;
  bool noCurrentRecord_ = false;
  bool borrowedBuffer_ = false;
  bool batchMode_ = false;
  // Set by BeginReplacingBatch until the batch's first flush.
  bool batchReplaces_ = false;
  bool hasBlobField_ = false;
  bool hasAutoIncField_ = false;
  int32_t batchCount_ = 0;
  std::unique_ptr<TzkMemoryStream> batchStream_;
  // The stream of the last batch when it stayed small: the next batch
  // writes into it (a one-row statement fills a batch per execution).
  std::unique_ptr<TzkMemoryStream> spareBatchStream_;
  // The bound records of SetRange, made at the first range (most proxies
  // never set one).
  std::unique_ptr<uint8_t[]> lowKey_;
  std::unique_ptr<uint8_t[]> highKey_;
  std::string nonStrictAssignment_;
  // The live result over this proxy's cursor (owned; see CreateLiveCursor).
  TzkServerMappingCursor* mappingCursor_ = nullptr;
  // After a restructure closed the cursor: a copy of the table's former
  // layout, which fields_ and the field proxies then describe (the cursor's
  // own dictionary went with it), so that the fields stay readable.
  std::unique_ptr<TzkDataDictionary> closedLayout_;
  // Reads the record id override (extra indexes, later) and cursor kinds.
  int64_t recordIdOverride_ = 0;

  // The schema-change frame: copy, mapping before (`mappingFirst`) or
  // after the change, the change, CloseCursor, restructure run to the end.
  template <class Change>
  TzkErrorCode RunSchemaChange(bool mappingFirst, Change&& change);
  TzkErrorCode RestructureTo(TzkDataDictionary& copy, TzkTableMapperDescriptor& mapping);
  TzkErrorCode RunMakeFieldsRequired(const std::vector<std::string>& names);
  void AddMasterReference(std::string_view referencingTable, std::string_view referencingIndex, int32_t deleteRule,
                          int32_t updateRule, bool explicitColumns, const std::vector<std::string>& columns,
                          TzkBaseTableDescriptor& dictionary);
  void RebindCursor();
  // RebindCursor's two halves: the cursor's typed pointers, and a field's
  // type noted in hasBlobField_ / hasAutoIncField_ (a new proxy starts
  // with both clear; RebindCursor clears them first).
  void BindCursorPointers() noexcept;
  void NoteFieldKind(TzkFieldType type) noexcept;
  // The cursor once more, or EzkSqlTableProxyException 12289 when the proxy
  // has none: a restructure closed it, it was detached, or the proxy is a
  // meta table's own. Every operation that reaches the cursor goes through
  // these (or Server), never through a cursor pointer that may be stale.
  TzkAbstractCursor& Cursor() const;
  TzkServerTableCursor& TableCursor() const;
  // The server cursor (12289 as above); debug builds assert the session's
  // owner lock.
  TzkServerBaseCursor& Server() const;
  void AssertOwnerLock() const;
  TzkMainIndicesDescriptor* Indices() const;
  TzkIndexDescriptor* ActiveIndex() const;
  void AssertWritableBuffer() const;
  void RecordAutoInc(uint32_t before);
  // The notifications in the order they were added: the first ones here,
  // the rest after them (a FROM table's proxy has two, its reference's and
  // its opened-table entry's: no heap block for them). Every inline entry
  // comes before every one of moreNotifications_.
  static constexpr int32_t kInlineNotifications = 2;
  std::pair<TNotification, void*> inlineNotifications_[kInlineNotifications] = {};
  int32_t inlineNotificationCount_ = 0;
  std::vector<std::pair<TNotification, void*>> moreNotifications_;
  // Extra indexes in insertion order, each in one of two forms: its rows'
  // keys in memory, or (a table too large for that) a side table; the
  // active one's form.
  struct TExtraIndex {
    std::string Name;
    std::unique_ptr<TzkSqlMemoryIndex> Memory;
    std::unique_ptr<TzkSqlTableProxy> Side;
  };
  std::vector<TExtraIndex> extraIndexes_;
  TzkSqlTableProxy* activeExtraIndex_ = nullptr;
  TzkSqlMemoryIndex* activeMemoryIndex_ = nullptr;
  // The number IndexOf found last (tried first the next time).
  mutable int32_t lastIndexOf_ = 0;
  // The deferred extra indexes not filled yet: the side table, its index
  // (built again over the rows) and the columns of this table it copies.
  struct TDeferredExtraIndex {
    const TzkSqlTableProxy* Side = nullptr;
    std::unique_ptr<TzkIndexDescriptor> Index;
    std::vector<TzkSqlFieldProxy*> Sources;
  };
  std::vector<TDeferredExtraIndex> deferredExtraIndexes_;
  // Copies this table's rows into the side table and builds its index
  // there.
  void FillExtraIndex(TzkSqlTableProxy& side, const std::vector<TzkSqlFieldProxy*>& sources);
  // Fills a deferred extra index (nothing for a filled one).
  void FillDeferredExtraIndex(std::string_view name, TzkSqlTableProxy& side);
  // Reads this table's rows into a memory index (nothing for a filled one).
  void FillMemoryIndex(TzkSqlMemoryIndex& memory);
  const TExtraIndex* FindExtraIndex(std::string_view name) const noexcept;
  // The column of this table that a side-table column stands for.
  int32_t TranslateExtraField(const TzkSqlTableProxy& side, int32_t sideField) const;
  bool IterateExtraIndex(TzkSqlContext* context, bool backward, TIterateCallback callback, void* data);
  bool IterateMemoryIndex(TzkSqlContext* context, bool backward, TIterateCallback callback, void* data);
  // Iterate over keys (see SetKeyWalkFields); false, with nothing visited,
  // when the active index cannot serve the fields (`stopped` then unset).
  bool IterateKeyWalk(TzkSqlContext* context, bool backward, TIterateCallback callback, void* data,
                      bool& stopped);
  std::vector<int32_t> keyWalkFields_;
  uint64_t keyWalks_ = 0;
  // The copies' common frame: a result table over this table's columns
  // (renamed by `names`; with `visibleOnly` without the hidden ones),
  // filled by `fill` inside a transaction of the database proxy.
  template <class TFill>
  std::unique_ptr<TzkSqlTableProxy> CopyIntoResultTable(TzkSqlNode* owner, const TzkSqlStringArray* names,
                                                        bool copyBlobContents, int32_t blobReferenceOption,
                                                        TFill&& fill, bool visibleOnly = false);
  TzkSQLFieldList fieldList_;
};
