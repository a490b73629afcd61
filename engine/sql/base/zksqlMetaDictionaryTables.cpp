// The catalogue of table structure: #TABLES, #FIELDS, #INDICES/#INDEXES,
// #INDEXFIELDS and #FILES. Each walks the working table list in order and
// reads the current table's dictionary through the database proxy's
// cache; a table whose dictionary cannot be read is skipped (or, in
// #TABLES, shown with NULL after its name).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zkllConst.h"
#include "zkllDateUtils.h"
#include "zkllUtils.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlMetaDictionaryValues.h"
#include "zksqlMetaTables.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"

namespace {

TzkVariant Wide(std::string_view text) { return TzkVariant::FromWideString(zkStringToWideString(text)); }
// Narrows to a signed 32-bit value. The byte sizes in #TABLES can exceed 2147483647 and therefore
// go through FromLongWord instead.
TzkVariant Int(int64_t value) { return TzkVariant::FromInteger(static_cast<int32_t>(value)); }
TzkVariant Bool(bool value) { return TzkVariant::FromBoolean(value); }

const std::string& AliasOf(TzkSqlDicTable& table) { return table.Database().ServerDatabaseRef().AliasName(); }

// The five locale flags as columns first..first+4; NULL without a locale.
bool LocaleFlag(const TzkLocaleDescriptor* locale, int32_t flag, TzkVariant& value) {
  // On false `value` is left as the caller passed it, which is how a column without a value stays
  // NULL.
  if (!locale) return false;
  switch (flag) {
    case 0:
      value = Bool(locale->GetIgnoreKanaType());
      return true;
    case 1:
      value = Bool(locale->GetIgnoreNonSpace());
      return true;
    case 2:
      value = Bool(locale->GetIgnoreSymbols());
      return true;
    case 3:
      value = Bool(locale->GetIgnoreWidth());
      return true;
    case 4:
      value = Bool(locale->GetStringSort());
      return true;
    default:
      return false;
  }
}

// A table-list walk shared by the scans: the dictionary of the current
// table, moving on past tables that cannot be read.
class TzkSqlDicTableListScan : public TzkSqlDicTable {
 public:
  using TzkSqlDicTable::TzkSqlDicTable;

 protected:
  // From `position` on, the first table whose dictionary is readable and
  // `accept`s; false when none is left.
  template <class Accept>
  bool SeekTable(int32_t position, Accept&& accept) {
    // When nothing is found, tablePosition_ ends at WorkingCount(), and the item scan's DoNext
    // relies on that to recognise a finished scan. `accept` is called only with a dictionary that
    // could be read.
    for (tablePosition_ = position; tablePosition_ < WorkingCount(); ++tablePosition_) {
      TzkDataDictionary* dictionary = GetCurrentDictionary();
      if (dictionary && accept(*dictionary)) return true;
    }
    return false;
  }
  TzkSqlDicField& Column(std::string_view name, TzkFieldType type, int32_t units) {
    return AddColumn(name, type, units);
  }
};

// One row per item (field, index, file) of each readable table that has
// any; `Item()` counts from 0 within the current table.
class TzkSqlDicTableItemCountScan : public TzkSqlDicTableListScan {
 public:
  using TzkSqlDicTableListScan::TzkSqlDicTableListScan;

 protected:
  // The number of rows the current table contributes; a table that gives 0 is skipped entirely.
  virtual int32_t ItemCount(const TzkDataDictionary& dictionary) const = 0;
  int32_t Item() const { return item_; }

  bool DoFirst() override {
    // The item must restart together with the table, since Item() is only meaningful within the
    // table at tablePosition_.
    item_ = 0;
    return SeekTable(0, [this](TzkDataDictionary& d) { return ItemCount(d) > 0; });
  }
  bool DoNext() override {
    if (tablePosition_ >= WorkingCount()) return false;
    TzkDataDictionary* dictionary = GetCurrentDictionary();
    // With 3 items the scan yields items 0, 1 and 2; at item 2 the test 3 < 3 fails and the walk
    // moves to the next table. The dictionary is fetched again for each row, and if that gives
    // none, the rest of the table is passed over.
    if (dictionary && item_ + 1 < ItemCount(*dictionary)) {
      ++item_;
      return true;
    }
    item_ = 0;
    return SeekTable(tablePosition_ + 1, [this](TzkDataDictionary& d) { return ItemCount(d) > 0; });
  }

 private:
  int32_t item_ = 0;
};

// ---- #TABLES --------------------------------------------------------------------------

class TzkSqlDicTableTables final : public TzkSqlDicTableListScan {
 public:
  TzkSqlDicTableTables(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableListScan(owner, database, "#TABLES") {
    // Starts at 1 so that the name column keeps a width even when there are no tables. The width
    // comes from the full list, so it does not depend on which tables the working list holds.
    size_t longest = 1;
    for (const std::string& name : FullList()) longest = std::max(longest, name.size());
    // The order of these calls fixes the column numbers that GetMetaValue switches on, here 0 to
    // 29. Inserting a column means renumbering the cases behind it and the offset given to
    // LocaleFlag.
    Column("TABLE_INDEX", zktWord32, 4);
    Column("TABLE_NAME", zktWideString, static_cast<int32_t>(longest));
    for (const char* name : {"RECORD_LENGTH", "FILES", "COLUMNS", "INDICES"}) Column(name, zktWord32, 4);
    for (const char* name : {"ENCRYPTION_ENGINE", "STREAM_ENGINE", "AUTOINC_ENGINE", "RECORD_ENGINE", "INDEX_ENGINE",
                             "TABLE_DESCRIPTION", "TABLE_SCHEMA"})
      Column(name, zktWideString, 128);
    Column("TABLE_TYPE", zktWideString, 20);
    Column("IS_INSERTABLE_INTO", zktWideString, 5);
    Column("COMMIT_ACTION", zktWideString, 10);
    for (const char* name : {"BLOCK_SIZE", "INITIAL_SIZE", "GROW_SIZE", "DEFAULT_LOCALE"}) Column(name, zktWord32, 4);
    Column("DEFAULT_COLLATION", zktWideString, 128);
    Column("DEFAULT_CODEPAGE", zktWord32, 4);
    Column("DEFAULT_CHARACTERSET", zktWideString, 128);
    Column("AUTOINC_STARTING_VALUE", zktWord32, 4);
    Column("AUTOINC_INCREMENT_VALUE", zktWord32, 4);
    for (const char* name : {"IGNORE_KANA_TYPE", "IGNORE_NONSPACE", "IGNORE_SYMBOLS", "IGNORE_WIDTH", "USE_STRING_SORT"})
      Column(name, zktBoolean, 1);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    // The first two columns are answered before the dictionary is fetched, so a table that cannot
    // be read still shows its position and name.
    if (column == 0) {
      value = Int(GetTableListIndex());
      return;
    }
    const std::string& name = WorkingName(tablePosition_);
    if (column == 1) {
      value = Wide(name);
      return;
    }
    TzkDataDictionary* dictionary = GetCurrentDictionary();
    if (!dictionary) return;
    const TzkFilesDescriptor* files = dictionary->GetFilesDescriptor();
    // The description, block size, initial size and grow size are taken from file 0 alone; without
    // any file those columns are left unset.
    const TzkFileDescriptor* first = files && files->GetFileCount() > 0 ? files->GetFile(0) : nullptr;
    const TzkLocaleDescriptor* locale = dictionary->GetOwnLocale();
    const TzkBaseAutoIncDescriptor* autoInc = dictionary->GetAutoIncDescriptor();
    // Null both for a table without auto-increment and for one whose descriptor is of another
    // class; the cases for columns 23 and 24 tell the two apart through autoInc.
    const auto* advanced = dynamic_cast<const TzkAdvAutoIncDescriptor*>(autoInc);
    switch (column) {
      case 2:
        value = Int(dictionary->GetFieldsDescriptor()->GetRecordLength());
        break;
      case 3:
        value = Int(files ? files->GetFileCount() : 0);
        break;
      case 4:
        value = Int(dictionary->GetFieldsDescriptor()->GetFieldCount());
        break;
      case 5:
        value = Int(dictionary->GetIndicesDescriptor() ? dictionary->GetIndicesDescriptor()->GetIndexCount() : 0);
        break;
      case 6:
        value = Wide(dictionary->GetEncryptionEngine());
        break;
      case 7:
        // A missing stream, record or index descriptor is reported under the default engine name
        // rather than as NULL.
        value = Wide(dictionary->GetStreamDescriptor() ? dictionary->GetStreamDescriptor()->GetEngineName()
                                                       : std::string(zkDefaultEngineName));
        break;
      case 8:
        if (autoInc) value = Wide(autoInc->GetEngineName());
        break;
      case 9:
        // The default engine name is translated to "Static" for display; any other name passes
        // through.
        value = Wide(zkSqlMetaRecordEngineText(dictionary->GetRecordDescriptor()
                                                   ? dictionary->GetRecordDescriptor()->GetEngineName()
                                                   : std::string(zkDefaultEngineName)));
        break;
      case 10:
        value = Wide(dictionary->GetIndicesDescriptor() ? dictionary->GetIndicesDescriptor()->GetIndicesEngine()
                                                        : std::string(zkDefaultEngineName));
        break;
      case 11:
        if (first) value = Wide(first->GetDescription());
        break;
      case 12:
        value = Wide(AliasOf(*this));
        break;
      case 13:
        value = Wide(zkSqlMetaTableType(name));
        break;
      case 14:
        value = Wide("YES");
        break;
      case 15:
        // Set only for names that begin with '#', the same first test that zkSqlMetaTableType uses
        // for temporary tables.
        if (!name.empty() && name[0] == '#') value = Wide("PRESERVE");
        break;
      case 16:
        if (first) value = Int(first->GetBlockSize());
        break;
      case 17:
        // The size is stored in blocks and shown in bytes, so it is multiplied by the block size
        // and capped at the 32-bit maximum.
        if (first) value = TzkVariant::FromLongWord(zkSqlMetaFileBytes(first->GetInitialSize(), first->GetBlockSize()));
        break;
      case 18:
        if (first) value = TzkVariant::FromLongWord(zkSqlMetaFileBytes(first->GetGrowSize(), first->GetBlockSize()));
        break;
      case 19:
        // Without a locale the numeric columns show 0 and the name columns "<Default>", while the
        // five flags stay NULL.
        value = Int(locale ? locale->GetLocale() : 0);
        break;
      case 20:
        value = locale ? TzkVariant::FromWideString(zkLocaleToName(locale->GetLocale())) : Wide("<Default>");
        break;
      case 21:
        value = Int(locale ? locale->GetStorageCodePage() : 0);
        break;
      case 22:
        value = locale ? TzkVariant::FromWideString(zkCodePageToName(locale->GetStorageCodePage())) : Wide("<Default>");
        break;
      case 23:
        // A descriptor that is not the advanced kind carries no start or step here, so both are
        // shown as 1.
        if (autoInc) value = Int(advanced ? advanced->GetInitialValue() : 1);
        break;
      case 24:
        if (autoInc) value = Int(advanced ? advanced->GetStep() : 1);
        break;
      default:
        // Columns 25 to 29 become flags 0 to 4.
        LocaleFlag(locale, column - 25, value);
        break;
    }
  }

 protected:
  bool DoFirst() override {
    tablePosition_ = 0;
    // Unlike the other scans, no dictionary is needed to accept a row; GetMetaValue copes with one
    // that is missing.
    return WorkingCount() > 0;
  }
  bool DoNext() override {
    // At the end the position stays on the last table instead of moving past it.
    if (tablePosition_ + 1 >= WorkingCount()) return false;
    ++tablePosition_;
    return true;
  }
};

// ---- #FIELDS --------------------------------------------------------------------------

class TzkSqlDicTableFields final : public TzkSqlDicTableItemCountScan {
 public:
  TzkSqlDicTableFields(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableItemCountScan(owner, database, "#FIELDS") {
    // The column numbers run from 0 to 24 in the order of these calls, with the locale flags at 19
    // to 23 and LOCALE_DEFINED_AT behind them at 24.
    Column("TABLE_INDEX", zktWord32, 4);
    Column("TABLE_NAME", zktWideString, 128);
    Column("FIELD_INDEX", zktWord32, 4);
    Column("FIELD_NAME", zktWideString, 128);
    Column("FIELD_TYPE_SQL", zktWideString, 64);
    Column("FIELD_TYPE_ZELKOR", zktWideString, 64);
    for (const char* name : {"FIELD_LENGTH", "FIELD_UNITS", "FIELD_DECIMALS", "FIELD_OFFSET"})
      Column(name, zktWord32, 4);
    Column("FIELD_REQUIRED", zktBoolean, 1);
    Column("FIELD_DESC", zktWideString, 128);
    Column("FIELD_HASDEFAULT", zktBoolean, 1);
    Column("FIELD_LOCALE", zktWord32, 4);
    Column("FIELD_COLLATION", zktWideString, 128);
    Column("FIELD_CODEPAGE", zktWord32, 4);
    Column("FIELD_CHARACTERSET", zktWideString, 128);
    Column("FIELD_DATABASEALIAS", zktWideString, 128);
    Column("FIELD_DEFAULTVALUE", zktWideString, 128);
    for (const char* name : {"IGNORE_KANA_TYPE", "IGNORE_NONSPACE", "IGNORE_SYMBOLS", "IGNORE_WIDTH", "USE_STRING_SORT"})
      Column(name, zktBoolean, 1);
    Column("LOCALE_DEFINED_AT", zktWideString, 6);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    TzkDataDictionary* dictionary = GetCurrentDictionary();
    if (!dictionary) return;
    TzkFieldDescriptor* field = dictionary->GetFieldsDescriptor()->GetField(Item());
    // This is the locale the field reports, which need not be its own; column 24 asks GetOwnLocale
    // to tell whether it was set on the field itself.
    const TzkLocaleDescriptor* locale = field->GetLocaleDescriptor();
    switch (column) {
      case 0:
        value = Int(GetTableListIndex());
        break;
      case 1:
        value = Wide(WorkingName(tablePosition_));
        break;
      case 2:
        value = Int(Item());
        break;
      case 3:
        value = Wide(field->GetName());
        break;
      case 4:
        value = Wide(zkSqlMetaSqlTypeName(field->GetFieldType(), field->GetDecimals()));
        break;
      case 5:
        value = Wide(zkFieldTypeEnumName(field->GetFieldType()));
        break;
      case 6:
        value = Int(field->GetLength());
        break;
      case 7:
        value = Int(field->GetUnits());
        break;
      case 8:
        value = Int(field->GetDecimals());
        break;
      case 9:
        value = Int(field->GetOffset());
        break;
      case 10:
        value = Bool(field->GetRequired());
        break;
      case 11:
        // Cut to 128 so that the text does not outgrow the declared width of the column.
        value = Wide(std::string_view(field->GetDescription()).substr(0, 128));
        break;
      case 12:
        value = Bool(field->GetDefaultValue() != nullptr);
        break;
      case 13:
        value = Int(locale ? locale->GetLocale() : 0);
        break;
      case 14:
        value = locale ? TzkVariant::FromWideString(zkLocaleToName(locale->GetLocale())) : Wide("<Default>");
        break;
      case 15:
        value = Int(locale ? locale->GetStorageCodePage() : 0);
        break;
      case 16:
        value = locale ? TzkVariant::FromWideString(zkCodePageToName(locale->GetStorageCodePage())) : Wide("<Default>");
        break;
      case 17:
        value = Wide(AliasOf(*this));
        break;
      case 18:
        // A default that has no text form leaves the column unset although FIELD_HASDEFAULT is
        // true.
        if (field->GetDefaultValue()) {
          std::u16string text;
          if (zkSqlMetaDefaultValueText(*field, text)) value = TzkVariant::FromWideString(std::move(text));
        }
        break;
      case 24:
        value = Wide(field->GetOwnLocale() ? "COLUMN" : "TABLE");
        break;
      default:
        // Columns 19 to 23 become flags 0 to 4; case 24 has to be listed above so that it does not
        // end up here.
        LocaleFlag(locale, column - 19, value);
        break;
    }
  }

 protected:
  int32_t ItemCount(const TzkDataDictionary& dictionary) const override {
    return dictionary.GetFieldsDescriptor()->GetFieldCount();
  }

};

// ---- #INDICES / #INDEXES --------------------------------------------------------------

int32_t IndexCount(const TzkDataDictionary& dictionary) {
  // A dictionary may have no indices descriptor at all, which counts as zero indices. Callers can
  // use GetIndicesDescriptor() without a null check once the count is above zero.
  const TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
  return indices ? indices->GetIndexCount() : 0;
}

// Gives one row for each index of a table, whatever the class of its key; only #INDEXFIELDS is
// limited to composite keys. The item scan supplies the position, and the table's name comes from
// the factory.
class TzkSqlDicTableIndices final : public TzkSqlDicTableItemCountScan {
 public:
  TzkSqlDicTableIndices(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name)
      : TzkSqlDicTableItemCountScan(owner, database, name) {
    Column("TABLE_INDEX", zktWord32, 4);
    Column("TABLE_NAME", zktWideString, 128);
    Column("INDEX_INDEX", zktWord32, 4);
    Column("INDEX_NAME", zktWideString, 128);
    Column("INDEX_ALLOWSDUPS", zktWideString, 20);
    Column("INDEX_FILENUMBER", zktWord32, 4);
    Column("INDEX_ENGINE", zktWideString, 128);
    Column("INDEX_KEYDESCRIPTOR", zktWideString, 128);
    Column("INDEX_DATABASEALIAS", zktWideString, 128);
    Column("INDEX_ISDEFAULT", zktBoolean, 1);
    Column("CONSTRAINT_NAME", zktWideString, 128);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    TzkDataDictionary* dictionary = GetCurrentDictionary();
    // The count test also guards the descriptor: an item below a positive count implies that the
    // indices descriptor exists.
    if (!dictionary || Item() >= IndexCount(*dictionary)) return;
    const TzkMainIndicesDescriptor* indices = dictionary->GetIndicesDescriptor();
    const TzkIndexDescriptor* index = indices->GetIndex(Item());
    switch (column) {
      case 0:
        // The working list's position here, not the full list's.
        value = Int(tablePosition_);
        break;
      case 1:
        value = Wide(WorkingName(tablePosition_));
        break;
      case 2:
        value = Int(Item());
        break;
      case 3:
        value = Wide(index->GetName());
        break;
      case 4:
        value = Wide(zkSqlMetaDuplicatesText(index->GetDuplicates()));
        break;
      case 5:
        value = Int(index->GetFileNumber());
        break;
      case 6:
        value = Wide(index->GetIndexEngine());
        break;
      case 7:
        // Shows the class name of the key descriptor, so composite and other keys can be told
        // apart in the result.
        if (index->GetKeyDescriptor()) value = Wide(index->GetKeyDescriptor()->ClassInfo().Name());
        break;
      case 8:
        value = Wide(AliasOf(*this));
        break;
      case 9:
        // Compares positions, so at most one row of a table is marked as the default index.
        value = Bool(indices->GetDefaultIndex() == Item());
        break;
      case 10:
        value = Wide(index->GetConstraintName());
        break;
      default:
        break;
    }
  }

 protected:
  int32_t ItemCount(const TzkDataDictionary& dictionary) const override { return IndexCount(dictionary); }

};

// ---- #INDEXFIELDS ---------------------------------------------------------------------

const TzkCompKeyDescriptor* CompositeKey(const TzkDataDictionary& dictionary, int32_t index) {
  // Returns null for an index number past the end and for a key that is not composite, so a caller
  // needs a single test for both.
  if (index >= IndexCount(dictionary)) return nullptr;
  return dynamic_cast<const TzkCompKeyDescriptor*>(
      dictionary.GetIndicesDescriptor()->GetIndex(index)->GetKeyDescriptor());
}

// Walks three levels, table, index and key field, and therefore keeps its own position instead of
// using the item scan. A position is a row only when it stands on a key field of a composite key;
// Settle enforces this after each move.
class TzkSqlDicTableIndexFields final : public TzkSqlDicTableListScan {
 public:
  TzkSqlDicTableIndexFields(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableListScan(owner, database, "#INDEXFIELDS") {
    Column("TABLE_INDEX", zktWord32, 4);
    Column("TABLE_NAME", zktWideString, 128);
    Column("INDEX_INDEX", zktWord32, 4);
    Column("INDEX_NAME", zktWideString, 128);
    Column("SEGMENT_INDEX", zktWord32, 4);
    Column("SEGMENT_FIELD", zktWideString, 128);
    Column("SEGMENT_ASCENDING", zktBoolean, 1);
    Column("SEGMENT_NULLBEHAVIOR", zktWideString, 24);
    Column("SEGMENT_IGNORECASE", zktBoolean, 1);
    Column("LOCALE", zktWord32, 4);
    Column("COLLATION", zktWideString, 128);
    for (const char* name : {"IGNORE_KANA_TYPE", "IGNORE_NONSPACE", "IGNORE_SYMBOLS", "IGNORE_WIDTH", "USE_STRING_SORT"})
      Column(name, zktBoolean, 1);
    Column("LOCALE_DEFINED_AT", zktWideString, 12);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    TzkDataDictionary* dictionary = GetCurrentDictionary();
    if (!dictionary) return;
    const TzkCompKeyDescriptor* key = CompositeKey(*dictionary, index_);
    // Repeats the conditions under which Settle accepts a position before anything is read through
    // the index and segment numbers.
    if (!key || segment_ >= key->GetKeyFieldCount()) return;
    const TzkIndexDescriptor* index = dictionary->GetIndicesDescriptor()->GetIndex(index_);
    const TzkKeyFieldDescriptor* keyField = key->GetKeyField(segment_);
    // Null for a key field that is not text; such a field reports SEGMENT_IGNORECASE as false
    // rather than NULL.
    const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(keyField);
    const TzkLocaleDescriptor* locale = keyField->GetLocaleDescriptor();
    switch (column) {
      case 0:
        value = Int(GetTableListIndex());
        break;
      case 1:
        value = Wide(WorkingName(tablePosition_));
        break;
      case 2:
        value = Int(index_);
        break;
      case 3:
        value = Wide(index->GetName());
        break;
      case 4:
        value = Int(segment_);
        break;
      case 5:
        // The key field stores only a field number, so the name is looked up in the table's
        // fields. A lookup without result leaves the column unset.
        if (const TzkFieldDescriptor* field = dictionary->GetFieldsDescriptor()->GetField(keyField->GetFieldNumber()))
          value = Wide(field->GetName());
        break;
      case 6:
        value = Bool(keyField->GetAscend());
        break;
      case 7:
        value = Wide(zkSqlMetaNullBehaviourText(keyField->GetNullBehaviour()));
        break;
      case 8:
        value = Bool(text && text->GetIgnoreCase());
        break;
      case 9:
        // Here a missing locale leaves the column unset, whereas #TABLES and #FIELDS show 0 and
        // "<Default>".
        if (locale) value = Int(locale->GetLocale());
        break;
      case 10:
        if (locale) value = TzkVariant::FromWideString(zkLocaleToName(locale->GetLocale()));
        break;
      case 16:
        // Compares pointers: the locale in effect belongs to the segment only when it is the very
        // descriptor the text key field owns. Otherwise it came from elsewhere and is shown as
        // "OTHER".
        if (locale) value = Wide(text && text->GetOwnLocale() == locale ? "INDEXSEGMENT" : "OTHER");
        break;
      default:
        LocaleFlag(locale, column - 11, value);
        break;
    }
  }

 protected:
  bool DoFirst() override {
    tablePosition_ = 0;
    index_ = 0;
    segment_ = 0;
    return Settle();
  }
  bool DoNext() override {
    // Only steps to the next segment, which may lie past the last one; Settle carries over to the
    // next index or table.
    ++segment_;
    return Settle();
  }

 private:
  // Moves forward from (table, index, segment) to the first position that
  // stands on a key field of a composite key.
  bool Settle() {
    // Works like an odometer. If index 0 has 2 key fields, segment 2 fails the test, so the
    // position becomes index 1, segment 0; after the last index it becomes the next table with
    // both numbers at 0. Resetting the lower levels on each carry keeps rows from being lost.
    while (tablePosition_ < WorkingCount()) {
      TzkDataDictionary* dictionary = GetCurrentDictionary();
      // A table without a readable dictionary is passed over in the same way as one without
      // composite keys.
      if (dictionary) {
        while (index_ < IndexCount(*dictionary)) {
          const TzkCompKeyDescriptor* key = CompositeKey(*dictionary, index_);
          if (key && segment_ < key->GetKeyFieldCount()) return true;
          ++index_;
          segment_ = 0;
        }
      }
      ++tablePosition_;
      index_ = 0;
      segment_ = 0;
    }
    return false;
  }

  int32_t index_ = 0;
  int32_t segment_ = 0;
};

// ---- #FILES ---------------------------------------------------------------------------

int32_t FileCount(const TzkDataDictionary& dictionary) {
  return dictionary.GetFilesDescriptor() ? dictionary.GetFilesDescriptor()->GetFileCount() : 0;
}

// Gives one row for each file of a table, in file number order. File 0 is special, because its
// extension is taken from the folder and not from its descriptor.
class TzkSqlDicTableFiles final : public TzkSqlDicTableItemCountScan {
 public:
  TzkSqlDicTableFiles(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableItemCountScan(owner, database, "#FILES") {
    Column("TABLE_INDEX", zktWord32, 4);
    Column("TABLE_NAME", zktWideString, 128);
    Column("FILE_INDEX", zktWord32, 4);
    Column("FILE_EXTENSION", zktWideString, 3);
    Column("FILE_BLOCKSIZE", zktWord32, 4);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    TzkDataDictionary* dictionary = GetCurrentDictionary();
    if (!dictionary || Item() >= FileCount(*dictionary)) return;
    const TzkFileDescriptor* file = dictionary->GetFilesDescriptor()->GetFile(Item());
    switch (column) {
      case 0:
        value = Int(GetTableListIndex());
        break;
      case 1:
        value = Wide(WorkingName(tablePosition_));
        break;
      case 2:
        value = Int(Item());
        break;
      case 3:
        // Without a folder the extension of the main file is an empty text, not NULL.
        if (Item() == 0) {
          TzkServerFolder* folder = Database().ServerDatabaseRef().Folder();
          value = Wide(folder ? folder->TableExtension() : std::string());
        } else {
          value = Wide(file->GetExtension());
        }
        break;
      case 4:
        value = Int(file->GetBlockSize());
        break;
      default:
        break;
    }
  }

 protected:
  int32_t ItemCount(const TzkDataDictionary& dictionary) const override { return FileCount(dictionary); }

};

}  // namespace

// ---- Value texts ------------------------------------------------------------------------

std::string zkSqlMetaTableType(std::string_view name) {
  // Decides by the leading '#' signs alone: "orders" is a base table, "#t" and "##t" are local and
  // "###t" is global. A bare "###" has no name behind the signs and falls through to local.
  if (name.empty() || name[0] != '#') return "BASE TABLE";
  if (name.size() < 2 || name[1] != '#') return "LOCAL TEMPORARY";
  if (name.size() > 3 && name.substr(0, 3) == "###") return "GLOBAL TEMPORARY";
  return "LOCAL TEMPORARY";
}

std::string zkSqlMetaRecordEngineText(std::string_view engine) {
  return engine == zkDefaultEngineName ? std::string("Static") : std::string(engine);
}

uint32_t zkSqlMetaFileBytes(int64_t blocks, int64_t blockSize) {
  // The product is formed in 64 bits before it is capped. 65536 blocks of 65536 bytes are
  // 4294967296, one more than fits, and give 4294967295; zero or negative products give 0.
  const int64_t bytes = blocks * blockSize;
  if (bytes <= 0) return 0;
  return bytes > int64_t{4294967295} ? 4294967295U : static_cast<uint32_t>(bytes);
}

std::string zkSqlMetaSqlTypeName(TzkFieldType type, int32_t decimals) {
  // For these three string types the decimals act as a marker: 0 selects the varying name and any
  // other value the plain one. Other types use the plain name regardless of decimals.
  const bool varying = decimals == 0 && (type == zktShortString || type == zktNullString || type == zktWideString);
  return std::string(varying ? zkFieldTypeSqlVaryingName(type) : zkFieldTypeSqlName(type));
}

std::string zkSqlMetaDuplicatesText(uint8_t duplicates) {
  switch (duplicates) {
    case 0:
      return "NO";
    case 1:
      return "NO (NULLS IGNORED)";
    // Any value other than 0 and 1 is reported as allowing duplicates.
    default:
      return "YES";
  }
}

std::string zkSqlMetaNullBehaviourText(int32_t behaviour) {
  switch (behaviour) {
    case nbTop:
      return "NULLS AT TOP";
    case nbBottom:
      return "NULLS AT BOTTOM";
    case nbAsAscend:
      return "NULLS AS ASCEND";
    case nbFilterNull:
      return "FILTER NULLS";
    case nbFilterNonNull:
      return "FILTER NON-NULLS";
    default:
      // An unknown behaviour gives an empty text, which the caller shows as an empty string and
      // not as NULL.
      return {};
  }
}

std::string zkSqlMetaFloatText(double value) {
  char buffer[64];
  // One digit before the point and 14 behind it, then shortened below: 1.5 becomes "1.5E0", 100
  // becomes "1E2" and 0.001 becomes "1E-3".
  std::snprintf(buffer, sizeof buffer, "%.14E", value);
  // Mantissa without trailing zeros (and without a bare "."), then "E",
  // the sign only when negative, and the exponent without leading zeros
  // (printf writes at least two digits: "E+00").
  const char* e = std::strchr(buffer, 'E');
  // Infinity and NaN are printed without an 'E' and are returned as printed.
  if (!e) return buffer;
  size_t mantissaEnd = static_cast<size_t>(e - buffer);
  while (mantissaEnd > 0 && buffer[mantissaEnd - 1] == '0') --mantissaEnd;
  // The zeros are stripped first, so a whole mantissa such as "1.00000000000000" has shrunk to
  // "1." by now and loses its point here. Zero itself keeps its leading digit, as stripping stops
  // at the point.
  if (mantissaEnd > 0 && buffer[mantissaEnd - 1] == '.') --mantissaEnd;
  std::string text;
  text.reserve(32);
  text.append(buffer, mantissaEnd);
  text.push_back('E');
  const char* exponent = e + 1;
  if (*exponent == '-') text.push_back('-');
  // Skips the sign so that the zeros behind it can be dropped; the last digit is kept, which turns
  // "+00" into "0".
  if (*exponent == '+' || *exponent == '-') ++exponent;
  while (exponent[0] == '0' && exponent[1] != '\0') ++exponent;
  text.append(exponent);
  return text;
}

bool zkSqlMetaConstantText(TzkFieldType type, const TzkVariant& value, std::u16string& text) {
  // A null or empty value has no constant text; `text` is then untouched and the false result
  // leaves the catalogue column unset.
  if (value.IsNullOrEmpty()) return false;
  char buffer[64];
  switch (type) {
    case zktBoolean:
      text = zkStringToWideString(value.AsBoolean() ? "TRUE" : "FALSE");
      return true;
    case zktChar:
    case zktWideChar:
    case zktShortString:
    case zktNullString:
    case zktWideString:
      // Strings are written as quoted literals, so a text default of 12 can be told from a number.
      text = zkQuotedWideString(value.AsWideString(), u'\'');
      return true;
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
    case zktRecRev:
      // All integer types are read as 64-bit values, so one conversion serves the narrow ones too.
      text = zkStringToWideString(std::to_string(value.AsInt64()));
      return true;
    case zktSingle:
    case zktDouble:
    case zktExtended:
    case zktCurrency:
    case zktBCD:
    case zktFmtBCD:
      // Currency and BCD values also pass through a double and appear in exponent form: 12.5 is
      // shown as "1.25E1".
      text = zkStringToWideString(zkSqlMetaFloatText(value.AsDouble()));
      return true;
    case zktDate: {
      int y = 0, m = 0, d = 0;
      zkDecodeDate(value.AsDate(), y, m, d);
      // Month and day are padded to two digits and the year to four, as in DATE'2024-03-05'.
      std::snprintf(buffer, sizeof buffer, "DATE'%04d-%02d-%02d'", y, m, d);
      text = zkStringToWideString(buffer);
      return true;
    }
    case zktTime: {
      int h = 0, n = 0, s = 0, ms = 0;
      zkDecodeTime(value.AsDate(), h, n, s, ms);
      // The time literal carries three digits of milliseconds, as in TIME'08:05:09.040'.
      std::snprintf(buffer, sizeof buffer, "TIME'%02d:%02d:%02d.%03d'", h, n, s, ms);
      text = zkStringToWideString(buffer);
      return true;
    }
    case zktDateTime: {
      int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
      zkDecodeDateTime(value.AsDate(), y, m, d, h, n, s, ms);
      std::snprintf(buffer, sizeof buffer, "TIMESTAMP'%04d-%02d-%02d %02d:%02d:%02d'", y, m, d, h, n, s);
      text = zkStringToWideString(buffer);
      return true;
    }
    case zktGuid:
      text = u"GUID'" + value.AsWideString() + u"'";
      return true;
    default:
      // Types not named above are given as their plain wide text, without quotes or a prefix.
      text = value.AsWideString();
      return true;
  }
}

bool zkSqlMetaDefaultValueText(TzkFieldDescriptor& field, std::u16string& text) {
  TzkBaseDefaultValueDescriptor* descriptor = field.GetDefaultValue();
  // False means that there is nothing to show; in every other branch that returns true, `text` has
  // been set.
  if (!descriptor) return false;
  const TzkFieldType type = field.GetFieldType();
  if (auto* constant = dynamic_cast<TzkConstDefaultValueDescriptor*>(descriptor)) {
    // A constant is formatted by the type of the field, not by the type of the stored variant.
    return zkSqlMetaConstantText(type, constant->GetValueAsVariant(), text);
  }
  if (dynamic_cast<TzkCurrentDateTimeDefaultValueDescriptor*>(descriptor)) {
    // One descriptor class serves all three moments, so the field's type chooses the keyword. On a
    // field of any other type the default gets no text.
    if (type == zktDate) text = u"CURRENT_DATE";
    else if (type == zktTime) text = u"CURRENT_TIME";
    else if (type == zktDateTime) text = u"CURRENT_TIMESTAMP";
    else return false;
    return true;
  }
  if (dynamic_cast<TzkAutoGuidDefaultValueDescriptor*>(descriptor)) {
    text = u"NEWGUID";
  } else if (dynamic_cast<TzkEmptyDefaultValueDescriptor*>(descriptor)) {
    text = u"EMPTY";
  } else if (dynamic_cast<TzkCurrentUserDefaultValueDescriptor*>(descriptor)) {
    text = u"CURRENT_USER";
  } else {
    // A descriptor class that is not recognised still returns true, so the column shows that a
    // default exists.
    text = u"<Unknown>";
  }
  return true;
}

// ---- Factories ----------------------------------------------------------------------------

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableTables(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  // The table classes are local to this file, so these functions are the way for other code to
  // create them; the caller owns the result through the base class pointer.
  return std::make_unique<TzkSqlDicTableTables>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFields(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableFields>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableIndices(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  // The indices class takes its table name as an argument, where the other four fix theirs in the
  // constructor.
  return std::make_unique<TzkSqlDicTableIndices>(owner, database, "#INDICES");
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableIndexFields(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableIndexFields>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFiles(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableFiles>(owner, database);
}
