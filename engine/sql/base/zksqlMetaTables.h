// Meta tables: the SQL catalogue as 22 virtual, read-only tables named
// "#..." (SELECT * FROM #TABLES). A meta table is a table proxy without a
// cursor: its columns are TzkSqlDicField proxies whose values are computed
// row by row from the folder's table dictionaries, the "$SQL$" routine
// store, the session's aliases and the system's locales and code pages.
// Anything beyond a forward scan (counts, ranges, indexes, clones) copies
// every row once into an in-memory result table and is served from there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zksqlFieldProxy.h"

class TzkDataDictionary;
class TzkSqlCondExp;
class TzkSqlDatabaseProxy;
class TzkSqlDicTable;

// A query node that can hand its WHERE condition (OR of AND-terms) to the
// meta tables it reads, so they narrow what they enumerate.
class IzkSqlSearchConditionSource {
 public:
  virtual TzkSqlCondExp* GetSearchCondition() const = 0;

 protected:
  ~IzkSqlSearchConditionSource() = default;
};

// ---- Column ------------------------------------------------------------------------

// One column of a meta table. Before the owner is materialized its value
// is GetMetaValue (the owner's value for the column position); after, the
// value of the copy's column at the same position.
class TzkSqlDicField : public TzkSqlFieldProxy {
 public:
  TzkSqlDicField(TzkSqlDicTable* owner, std::string_view name, int32_t units, TzkFieldType type, int32_t column);

  std::string GetName() const override { return name_; }
  std::string GetDescription() const override { return {}; }
  // The copy's column once materialized; else NULL on the null row or when
  // GetMetaValue gives NULL (IS NULL filters ask this, not the value).
  bool IsNull() const override;
  int32_t GetUnits() const override { return units_; }
  int32_t GetDecimals() const override { return 0; }
  void GetValue(TzkSqlContext* context, TzkVariant& value) override;
  // No record buffer to write: the null row is a flag of the owner.
  void SetNull() override {}

  // The value selector handed to the owner.
  int32_t GetColumn() const noexcept { return column_; }
  TzkSqlDicTable* GetDicTable() const noexcept { return table_; }

 protected:
  // The current row's value (NULL when left untouched); the base asks the
  // owner table for its column.
  virtual void GetMetaValue(TzkVariant& value);

 private:
  TzkSqlDicTable* table_;
  std::string name_;
  int32_t units_;
  int32_t column_;
};

// ---- Table -------------------------------------------------------------------------

class TzkSqlDicTable : public TzkSqlTableProxy {
 public:
  // Registers one more user of the database proxy's dictionary cache and
  // loads the folder's table names (without "$SQL$" tables).
  TzkSqlDicTable(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name);
  ~TzkSqlDicTable() override;

  // ---- Table-proxy slots ----
  TzkAbstractCursor* GetCursor() const noexcept override;
  void ApplyConditionHint(TzkSqlNode* queryNode) override;
  void AddIndex(std::string_view indexName, const std::vector<std::string>& columns, uint8_t duplicates,
                bool primary, bool ignoreCase) override;
  // Direct enumeration (the subclass's DoFirst/DoNext) until materialized,
  // the copy's after. First ends a null row and restarts the row counter.
  bool First() override;
  bool Next() override;
  int64_t GetRecordID() override;
  [[nodiscard]] TzkErrorCode GetRecordByID(bool lock, int64_t recordId) override;
  int32_t GetRecordCount() override;
  bool Iterate(TzkSqlContext* context, bool backward, bool copyRecords, TIterateCallback callback,
               void* data) override;
  void SetNullRecord() override;
  int32_t GetIndexCount() const override;
  int32_t IndexOf(std::string_view indexName) const override;
  void GetIndexName(int32_t number, std::string& name) const override;
  void SetActiveIndex(std::string_view indexName) override;
  int32_t GetActiveIndexSegmentCount() const override;
  void GetIndexInfo(std::string_view indexName, uint8_t& duplicates, std::string& constraintName,
                    TzkSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) const override;
  int32_t GetIndexesForField(const TzkSqlFieldProxy& field, bool sameLocaleTextOnly, bool keepsNullKeys,
                             bool skipCaseSensitiveText, TzkSqlStringArray& names) const override;
  void SetRange(const TzkSqlVariantArray& lowValues, const TzkSqlVariantArray& highValues, int32_t lowFieldCount,
                int32_t highFieldCount, bool lowInclusive, bool highInclusive, int32_t partialLength) override;
  void SetCloseRequestCallback(TzkCursorCloseCallback callback, void* data) override;
  // The copy's, so that a range set there can be lifted and its end seen;
  // before a copy: 0 and not at the end.
  [[nodiscard]] TzkErrorCode ResetRange() override;
  bool IsAtEnd() override;
  // A plain proxy over a clone of the copy's cursor (materialized first).
  std::unique_ptr<TzkSqlTableProxy> Clone(TzkSqlNode* ownerNode) override;

  // ---- Copy ----
  // Creates the (empty) copy once; marks this table temporary.
  void Materialize();
  // Copies every row into the copy once, in one transaction of the
  // database proxy (rolled back on an exception, which propagates).
  void FillCopy();
  TzkSqlTableProxy* GetCopy() const noexcept { return copy_.get(); }
  bool IsMaterialized() const noexcept { return materialized_; }

  // ---- Table lists and dictionaries ----
  // Narrows the working list to the one hinted name (or restores the full
  // list for no, several or "%" hints).
  void NarrowTableList();
  // The dictionary of the working list's table at the table position,
  // through the database proxy's cache; nullptr when it cannot be read.
  TzkDataDictionary* GetCurrentDictionary();
  // The table's position in the full list (also when narrowed).
  int32_t GetTableListIndex() const;
  int32_t WorkingCount() const noexcept { return static_cast<int32_t>(working_.size()); }
  const std::string& WorkingName(int32_t position) const { return working_.at(static_cast<size_t>(position)).first; }
  const std::vector<std::string>& FullList() const noexcept { return full_; }
  int32_t GetHintCount() const noexcept { return hintCount_; }
  const std::string& GetHintText() const noexcept { return hintText_; }

  bool IsNullRow() const noexcept { return nullRow_; }
  int64_t GetRowCounter() const noexcept { return rowCounter_; }
  TzkSqlDatabaseProxy& Database() const noexcept { return database_; }

  // The current row's value of a column (default NULL); TzkSqlDicField's
  // GetMetaValue asks this.
  virtual void GetMetaValue(int32_t column, TzkVariant& value);

 protected:
  // Adds a column (units also its buffer length); positions follow the
  // calls. Subclass constructors add every column in column order.
  TzkSqlDicField& AddColumn(std::string_view name, TzkFieldType type, int32_t units);
  void AddColumn(std::unique_ptr<TzkSqlDicField> field);
  // The subclass's own enumeration (position state is the subclass's).
  virtual bool DoFirst() = 0;
  virtual bool DoNext() = 0;

  // Position in the working list of the table being enumerated.
  int32_t tablePosition_ = 0;

 private:
  // A meta table with a copy answers from it; asserted where the copy must
  // exist already.
  TzkSqlTableProxy& Copy() const;
  void LoadTableNames();
  bool HintFactor(const class TzkSqlCondFactor& factor, std::string& literal);

  TzkSqlDatabaseProxy& database_;
  std::vector<std::string> full_;
  // Name and its full-list position + 1 (0: the table position itself).
  std::vector<std::pair<std::string, int32_t>> working_;
  int64_t rowCounter_ = 0;
  bool nullRow_ = false;
  std::unique_ptr<TzkSqlTableProxy> copy_;
  bool mayMaterialize_ = true;
  bool materialized_ = false;
  int32_t cachedPosition_ = -1;
  TzkDataDictionary* cachedDictionary_ = nullptr;
  int32_t hintCount_ = 0;
  std::string hintText_;
};

// ---- Registry ----------------------------------------------------------------------

using TzkSqlDicTableFactory = std::unique_ptr<TzkSqlDicTable> (*)(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);

struct TzkSqlMetaTableEntry {
  const char* name;
  const char* description;
  TzkSqlDicTableFactory create;
};

inline constexpr int32_t zkSqlMetaTableCount = 22;
// The registry in its fixed order (#META lists it in that order).
const TzkSqlMetaTableEntry& zkSqlMetaTableEntry(int32_t position);

// Single-hash names only, compared in 8-bit upper case.
bool IsReservedTableName(std::string_view name);
// The meta table of that name with its meta-table flag set; nullptr for
// any other name.
std::unique_ptr<TzkSqlTableProxy> OpenMetaTable(TzkSqlDatabaseProxy& database, TzkSqlNode* owner,
                                                std::string_view name);
// The SQL library's unit steps: install and remove the database proxy's
// meta-table hooks.
void zksqlRegisterMetaTables() noexcept;
void zksqlUnregisterMetaTables() noexcept;

// Factories of the tables.
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableMeta(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableNull(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableTables(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFields(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableIndices(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableIndexFields(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFiles(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFunctions(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableProcedures(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableProcedureArgs(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableTriggers(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableViews(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableCollations(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableCodePages(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableChecks(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableReferences(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFunctionArgs(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableSchemas(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableForeignKeys(TzkSqlNode* owner, TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableForeignKeysReferencingColumns(TzkSqlNode* owner,
                                                                              TzkSqlDatabaseProxy& database);
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableForeignKeysReferencedColumns(TzkSqlNode* owner,
                                                                             TzkSqlDatabaseProxy& database);
