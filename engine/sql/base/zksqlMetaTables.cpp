// Meta tables: the framework (columns, direct enumeration, the copy, the
// table-name hint), the registry, #META and #DUMMY.
#include "zksqlMetaTables.h"

#include <cctype>
#include <cstring>

#include "zkllException.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zksqlConditions.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlPredicates.h"
#include "zksqlProxyExceptions.h"
#include "zksqlRecordCopier.h"
#include "zksrServerDatabase.h"

// ---- TzkSqlDicField ------------------------------------------------------------------

TzkSqlDicField::TzkSqlDicField(TzkSqlDicTable* owner, std::string_view name, int32_t units, TzkFieldType type,
                               int32_t column)
    : TzkSqlFieldProxy(owner, column, nullptr), table_(owner), name_(name), units_(units), column_(column) {
  SetMetaShape(type, units);
}

// NULL is decided from the computed value, and an empty value counts as NULL too. Once the table
// is materialized the copy alone answers, including for its null record, so the owner's null-row
// flag is no longer asked. The const_cast is needed because GetMetaValue is not const.
bool TzkSqlDicField::IsNull() const {
  if (table_->IsMaterialized()) return table_->GetCopy()->GetField(column_)->IsNull();
  if (table_->IsNullRow()) return true;
  TzkVariant value = TzkVariant::Null();
  const_cast<TzkSqlDicField*>(this)->GetMetaValue(value);
  return value.IsNullOrEmpty();
}

void TzkSqlDicField::GetValue(TzkSqlContext* context, TzkVariant& value) {
  if (table_->IsMaterialized()) {
    table_->GetCopy()->GetField(column_)->GetValue(context, value);
    return;
  }
  // Cleared first because GetMetaValue may leave the value untouched, for example for a column
  // number its owner does not handle. On a null row this NULL is the result.
  value = TzkVariant::Null();
  if (!table_->IsNullRow()) GetMetaValue(value);
}

void TzkSqlDicField::GetMetaValue(TzkVariant& value) { table_->GetMetaValue(column_, value); }

// ---- TzkSqlDicTable ------------------------------------------------------------------

TzkSqlDicTable::TzkSqlDicTable(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, std::string_view name)
    : TzkSqlTableProxy(owner, name, database.GetFormatSettings(), nullptr), database_(database) {
  SetDatabaseProxy(&database);
  // The cache use is opened before the names are loaded and must be closed exactly once. If
  // loading throws, this class's destructor does not run, so the handler below closes it; once
  // this constructor has finished, the destructor does, even when a subclass constructor throws
  // afterwards.
  database_.BeginDictionaryCache();
  try {
    LoadTableNames();
  } catch (...) {
    database_.EndDictionaryCache();
    throw;
  }
}

TzkSqlDicTable::~TzkSqlDicTable() {
  // The copy is released explicitly while the dictionary cache is still held; left to member
  // destruction, it would go only after EndDictionaryCache.
  copy_.reset();
  database_.EndDictionaryCache();
}

// Takes the names once, at construction, so tables created later do not appear in this object's
// lists. The working list starts as the full list with 0 as second value, meaning that both
// positions coincide.
void TzkSqlDicTable::LoadTableNames() {
  TStringList names;
  if (const TzkErrorCode code = database_.ServerDatabaseRef().InternalGetTableNames(names)) {
    throw EzkSqlTableProxyException(code);
  }
  full_.clear();
  full_.reserve(static_cast<size_t>(names.Count()));
  // The routine store's own tables are no part of the catalogue.
  for (const std::string& name : names) {
    // The marker is looked for anywhere in the name, not just at its start, and in this exact
    // case.
    if (name.find("$SQL$") == std::string::npos) full_.push_back(name);
  }
  working_.clear();
  working_.reserve(full_.size());
  for (const std::string& name : full_) working_.emplace_back(name, 0);
}

TzkSqlDicField& TzkSqlDicTable::AddColumn(std::string_view name, TzkFieldType type, int32_t units) {
  // The current field count becomes the column number, so the first call gets 0, the next 1, and
  // so on. GetMetaValue overrides and the copy's fields rely on this numbering.
  auto field = std::make_unique<TzkSqlDicField>(this, name, units, type, GetFieldCount());
  // Taken before the move; the field object itself stays where it is on the heap, so the reference
  // remains valid.
  TzkSqlDicField& result = *field;
  AddFieldProxy(std::move(field));
  return result;
}

// For fields built by the caller, such as ones with their own GetMetaValue. The column number they
// were given must equal the position they are about to take, otherwise reads would go to a
// different column of the copy.
void TzkSqlDicTable::AddColumn(std::unique_ptr<TzkSqlDicField> field) {
  zkAssert(field->GetColumn() == GetFieldCount(), "meta column out of order");
  AddFieldProxy(std::move(field));
}

void TzkSqlDicTable::GetMetaValue(int32_t column, TzkVariant& value) {
  static_cast<void>(column);
  value = TzkVariant::Null();
}

TzkSqlTableProxy& TzkSqlDicTable::Copy() const {
  zkAssert(copy_ != nullptr, "meta table used as a copy before it was materialized");
  return *copy_;
}

TzkAbstractCursor* TzkSqlDicTable::GetCursor() const noexcept { return copy_ ? copy_->GetCursor() : nullptr; }

int32_t TzkSqlDicTable::GetIndexCount() const { return copy_ ? copy_->GetIndexCount() : 0; }

void TzkSqlDicTable::AddIndex(std::string_view indexName, const std::vector<std::string>& columns,
                              uint8_t duplicates, bool primary, bool ignoreCase) {
  Copy().AddIndex(indexName, columns, duplicates, primary, ignoreCase);
}

bool TzkSqlDicTable::First() {
  // A null row ends with the next read, as the copy's own does.
  nullRow_ = false;
  if (materialized_) return copy_->First();
  rowCounter_ = 0;
  return DoFirst();
}

// The counter moves only when a row was found, so GetRecordID gives 0 for the first row, 1 for the
// second, and keeps the last row's number after the end.
bool TzkSqlDicTable::Next() {
  if (materialized_) return copy_->Next();
  if (!DoNext()) return false;
  ++rowCounter_;
  return true;
}

int64_t TzkSqlDicTable::GetRecordID() { return materialized_ ? copy_->GetRecordID() : rowCounter_; }

TzkErrorCode TzkSqlDicTable::GetRecordByID(bool lock, int64_t recordId) {
  static_cast<void>(lock);
  static_cast<void>(recordId);
  throw Exception("GetRecordByID is not supported on virtual meta-tables");
}

// Without a filled copy the rows are counted by walking them, which moves the current position to
// the end and clears a null row. A caller in the middle of a scan must start again with First.
int32_t TzkSqlDicTable::GetRecordCount() {
  if (materialized_) return copy_->GetRecordCount();
  int32_t count = 0;
  for (bool more = First(); more; more = Next()) ++count;
  return count;
}

// Has two ways to run: a hinted table is enumerated directly, anything else goes through the copy.
// On the direct way the result is that of the last callback, a false one stops the scan, and no
// rows at all gives false.
bool TzkSqlDicTable::Iterate(TzkSqlContext* context, bool backward, bool copyRecords, TIterateCallback callback,
                             void* data) {
  if (backward) throw EzkSqlTableProxyException(zkErrNotSupported);
  // With a hint there may be just one table to look at, so computing its rows on the fly avoids
  // filling a copy. Once the copy is filled it is used regardless of hints.
  if (!materialized_ && hintCount_ > 0) {
    NarrowTableList();
    bool result = false;
    for (bool more = First(); more; more = Next()) {
      result = callback(data, context);
      if (!result) break;
    }
    return result;
  }
  Materialize();
  FillCopy();
  return Copy().Iterate(context, false, copyRecords, callback, data);
}

// Both sides are set because fields read the copy once it is filled and the flag before that. The
// flag alone would leave a materialized table showing its current record.
void TzkSqlDicTable::SetNullRecord() {
  if (materialized_) copy_->SetNullRecord();
  nullRow_ = true;
}

int32_t TzkSqlDicTable::IndexOf(std::string_view indexName) const { return Copy().IndexOf(indexName); }

void TzkSqlDicTable::GetIndexName(int32_t number, std::string& name) const { Copy().GetIndexName(number, name); }

// Ignored without a copy, whereas calls that go through Copy() assert that one exists.
void TzkSqlDicTable::SetActiveIndex(std::string_view indexName) {
  if (copy_) copy_->SetActiveIndex(indexName);
}

int32_t TzkSqlDicTable::GetActiveIndexSegmentCount() const { return Copy().GetActiveIndexSegmentCount(); }

void TzkSqlDicTable::GetIndexInfo(std::string_view indexName, uint8_t& duplicates, std::string& constraintName,
                                  TzkSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                                  bool& filtered) const {
  Copy().GetIndexInfo(indexName, duplicates, constraintName, segments, segmentCount, filtered);
}

int32_t TzkSqlDicTable::GetIndexesForField(const TzkSqlFieldProxy& field, bool sameLocaleTextOnly,
                                           bool keepsNullKeys, bool skipCaseSensitiveText,
                                           TzkSqlStringArray& names) const {
  // Indexes live only on the copy, so before it is created no field has any; the output list is
  // emptied so that the caller does not see old names.
  if (!copy_) {
    names.clear();
    return 0;
  }
  // The copy's own field at the same position carries the descriptor.
  const TzkSqlFieldProxy* own = copy_->GetField(field.GetFieldNumber());
  return copy_->GetIndexesForField(own ? *own : field, sameLocaleTextOnly, keepsNullKeys, skipCaseSensitiveText,
                                   names);
}

void TzkSqlDicTable::SetRange(const TzkSqlVariantArray& lowValues, const TzkSqlVariantArray& highValues,
                              int32_t lowFieldCount, int32_t highFieldCount, bool lowInclusive, bool highInclusive,
                              int32_t partialLength) {
  Copy().SetRange(lowValues, highValues, lowFieldCount, highFieldCount, lowInclusive, highInclusive, partialLength);
}

void TzkSqlDicTable::SetCloseRequestCallback(TzkCursorCloseCallback callback, void* data) {
  if (copy_) copy_->SetCloseRequestCallback(callback, data);
}

TzkErrorCode TzkSqlDicTable::ResetRange() { return copy_ ? copy_->ResetRange() : 0; }

bool TzkSqlDicTable::IsAtEnd() { return materialized_ ? copy_->IsAtEnd() : false; }

// The copy must be filled, not just created, before it is cloned, since the clone reads the copy's
// rows and cannot enumerate this table.
std::unique_ptr<TzkSqlTableProxy> TzkSqlDicTable::Clone(TzkSqlNode* ownerNode) {
  Materialize();
  FillCopy();
  return Copy().Clone(ownerNode);
}

// Builds the copy from this table's own field definitions, which gives it the same columns in the
// same order; FillCopy and the fields pair them by position. The copy is still empty afterwards
// and materialized_ stays false, so reads keep coming from the direct enumeration and an index can
// be added first.
void TzkSqlDicTable::Materialize() {
  if (copy_ || !mayMaterialize_) return;
  const std::unique_ptr<TzkSqlFieldDefList> columns = GetFieldDefList();
  copy_ = database_.CreateResultTable(GetOwnerNode(), *columns);
  SetTemporary(true);
}

// Needs Materialize first and does nothing without a copy or when it is already filled.
// materialized_ must stay false during the loop: First, Next and the source fields switch to the
// copy as soon as it is true, and the copy would then be read while it is being written.
void TzkSqlDicTable::FillCopy() {
  if (!copy_ || materialized_) return;
  TzkSqlTableProxy& copy = *copy_;
  TzkSqlRecordCopier copier(true, 0);
  // Pairs source and target by position; the source fields compute their values at each Copy call.
  for (int32_t i = 0; i < GetFieldCount(); ++i) copier.AddField(*GetField(i), *copy.GetField(i));
  static_cast<void>(database_.StartTransactionWith(nullptr, 0, false, false));
  try {
    for (bool more = First(); more; more = Next()) {
      copy.InitRecord();
      copier.Copy();
      static_cast<void>(copy.InsertRecord(false));  // raises on failure
    }
    database_.Commit();
  } catch (...) {
    // Rollback gets its own handler so that an exception from it cannot replace the first one,
    // which the throw below passes on.
    try {
      database_.Rollback();
    } catch (...) {
      // The copy's failure is the one reported.
    }
    throw;
  }
  // Set only after the commit. After a failure it remains false, so the table still answers from
  // direct enumeration.
  materialized_ = true;
  // The copy reads from its first row once asked.
  copy.SetNullRecord();
}

// Rebuilds the working list from the full list each time, so an earlier narrowing does not limit a
// later one. A single hint that matches no table leaves the list empty.
void TzkSqlDicTable::NarrowTableList() {
  working_.clear();
  // Two different names count as 2 hints and no single name can be chosen, so everything is
  // listed. A '%' in the text is not looked up as a name either.
  if (hintCount_ != 1 || hintText_.find('%') != std::string::npos) {
    for (const std::string& name : full_) working_.emplace_back(name, 0);
  } else {
    for (size_t i = 0; i < full_.size(); ++i) {
      if (zkSameTextAscii(full_[i], hintText_)) {
        // Stored plus one so that 0 can mean "not narrowed". With full list A, B, C and hint "c",
        // i is 2 and the entry is C with 3; GetTableListIndex turns that back into 2 although the
        // working position is 0.
        working_.emplace_back(full_[i], static_cast<int32_t>(i) + 1);
        break;
      }
    }
  }
  // The same table position may now stand for another table, so the remembered dictionary must go.
  cachedPosition_ = -1;
  cachedDictionary_ = nullptr;
}

TzkDataDictionary* TzkSqlDicTable::GetCurrentDictionary() {
  // The dictionary is kept for as long as the position does not change, which spares a lookup for
  // every column of a row. A nullptr is not remembered as an answer: the next call asks the proxy
  // again.
  if (tablePosition_ != cachedPosition_ || cachedDictionary_ == nullptr) {
    cachedPosition_ = tablePosition_;
    // Checked first because WorkingName throws for a position outside the list, for instance
    // before the first or past the last table.
    cachedDictionary_ = tablePosition_ >= 0 && tablePosition_ < WorkingCount()
                            ? database_.GetCachedDictionary(WorkingName(tablePosition_))
                            : nullptr;
  }
  return cachedDictionary_;
}

int32_t TzkSqlDicTable::GetTableListIndex() const {
  if (tablePosition_ >= 0 && tablePosition_ < WorkingCount()) {
    const int32_t full = working_[static_cast<size_t>(tablePosition_)].second;
    if (full != 0) return full - 1;
  }
  return tablePosition_;
}

// A factor is evidence of TABLE_NAME = literal for this table only when it
// is not negated, compares with "=", has a static side, and its other side
// is exactly one column of this table named TABLE_NAME, or UPPER/LOWER of
// exactly one such column.
bool TzkSqlDicTable::HintFactor(const TzkSqlCondFactor& factor, std::string& literal) {
  // Negation turns the equality into an exclusion, which would name the one table that must not be
  // listed.
  if (factor.Negated) return false;
  TzkSqlCP* predicate = factor.Predicate();
  if (!predicate || !predicate->ClassInfo().InheritsFrom(TzkSqlCPSimple::StaticClassInfo())) return false;
  auto* simple = static_cast<TzkSqlCPSimple*>(predicate);
  // Other operators accept more than one name, and a comparison with ALL or ANY does not compare
  // with one single value.
  if (simple->Operator != roEqual || simple->AllOrAny || !simple->Left || !simple->Right) return false;
  TzkSqlSimpleExpression* value = nullptr;
  TzkSqlSimpleExpression* column = nullptr;
  // Accepts both TABLE_NAME = 'X' and 'X' = TABLE_NAME. The right side is tried first; if both
  // sides are static, the left one is taken as the column and normally fails the column test
  // below.
  if (simple->Right->IsStatic(nullptr)) {
    value = simple->Right.get();
    column = simple->Left.get();
  } else if (simple->Left->IsStatic(nullptr)) {
    value = simple->Left.get();
    column = simple->Right.get();
  } else {
    return false;
  }
  // Gives the reference only if the whole expression is one plain, not negated column factor; a
  // longer expression such as a concatenation gives nullptr.
  const auto columnRef = [](TzkSqlSimpleExpression* expression) -> TzkSqlFieldRef* {
    TzkSqlFac* factor = expression->SingleFactor();
    if (!factor || factor->Negated || !factor->ClassInfo().InheritsFrom(TzkSqlFacColumn::StaticClassInfo())) {
      return nullptr;
    }
    return static_cast<TzkSqlFacColumn*>(factor)->FieldRef();
  };
  TzkSqlFieldRef* ref = columnRef(column);
  if (!ref) return false;
  // A reference with arguments is a function call. UPPER and LOWER change only the case, which the
  // name lookup ignores, so the column inside them can still be used.
  if (ref->GetArgumentCount() > 0) {
    const std::string function = zkAnsiUpperCase(ref->GetName());
    if ((function != "UPPER" && function != "LOWER") || ref->GetArgumentCount() != 1) return false;
    TzkSqlNode* argument = ref->GetArgument(0);
    if (!argument || !argument->ClassInfo().InheritsFrom(TzkSqlSimpleExpression::StaticClassInfo())) return false;
    ref = columnRef(static_cast<TzkSqlSimpleExpression*>(argument));
    // Only one level is unwrapped: UPPER(TABLE_NAME) passes, UPPER(LOWER(TABLE_NAME)) does not.
    if (!ref || ref->GetArgumentCount() > 0) return false;
  }
  TzkSqlFieldProxy* field = ref->GetFieldProxy(nullptr, false);
  // The owner test matters in joins, where a TABLE_NAME column of another table says nothing about
  // the rows of this one.
  if (!field || field->GetOwner() != this || !zkSameTextAscii(field->GetName(), "TABLE_NAME")) return false;
  TzkVariant v;
  value->GetValue(nullptr, v);
  // NULL or empty text names no table. It also keeps the literal distinct from the empty hintText_
  // that stands for no hint yet.
  if (v.IsNullOrEmpty()) return false;
  literal = zkWideStringToString(v.AsWideString());
  return true;
}

// Collects hints for a later Iterate, which applies them through NarrowTableList; nothing is
// narrowed here. Count and text are kept between calls, so conditions from several calls add up.
void TzkSqlDicTable::ApplyConditionHint(TzkSqlNode* queryNode) {
  if (!queryNode) return;
  TzkSqlCondExp* condition = nullptr;
  // The interface is not related to TzkSqlNode by inheritance, so only a dynamic_cast can find it
  // on the node's actual class.
  if (const auto* source = dynamic_cast<const IzkSqlSearchConditionSource*>(queryNode)) {
    condition = source->GetSearchCondition();
  } else if (queryNode->ClassInfo().InheritsFrom(TzkSqlCondExp::StaticClassInfo())) {
    condition = static_cast<TzkSqlCondExp*>(queryNode);
  }
  // With several OR terms a row may qualify through a term that does not mention the table name,
  // so narrowing would lose rows. Within a single term all factors must hold, and one matching
  // factor is enough.
  if (!condition || condition->GetTermCount() != 1) return;
  TzkSqlCondTerm* term = condition->GetTerm(0);
  for (int32_t i = 0; i < term->GetFactorCount(); ++i) {
    std::string literal;
    if (!HintFactor(*term->GetFactor(i), literal)) continue;
    // A repeated name is not counted again, whatever its case: 'abc' and 'ABC' give 1 hint. 'abc'
    // and 'xyz' give 2, which makes NarrowTableList fall back to the full list.
    if (zkAnsiUpperCase(literal) != zkAnsiUpperCase(hintText_)) {
      hintText_ = literal;
      ++hintCount_;
    }
  }
}

// ---- #META and #DUMMY ------------------------------------------------------------------

namespace {

// Lists the registry itself, one row per entry, with position_ as both the entry's place and its
// index value. It does not use the folder's table names.
class TzkSqlDicTableMeta final : public TzkSqlDicTable {
 public:
  TzkSqlDicTableMeta(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) : TzkSqlDicTable(owner, database, "#META") {
    AddColumn("METATABLE_INDEX", zktWord32, 4);
    AddColumn("METATABLE_NAME", zktWideString, 128);
    AddColumn("METATABLE_DESCRIPTION", zktWideString, 256);
  }

  void GetMetaValue(int32_t column, TzkVariant& value) override {
    const TzkSqlMetaTableEntry& entry = zkSqlMetaTableEntry(position_);
    switch (column) {
      case 0:
        value = TzkVariant::FromInteger(position_);
        break;
      case 1:
        value = TzkVariant::FromWideString(zkStringToWideString(entry.name));
        break;
      case 2:
        value = TzkVariant::FromWideString(zkStringToWideString(entry.description));
        break;
      default:
        break;
    }
  }

 protected:
  bool DoFirst() override {
    position_ = 0;
    return true;
  }
  bool DoNext() override {
    // Stops on the last entry instead of moving past it, so position_ remains valid for
    // zkSqlMetaTableEntry. With 22 entries the last position is 21.
    if (position_ + 1 >= zkSqlMetaTableCount) return false;
    ++position_;
    return true;
  }

 private:
  int32_t position_ = 0;
};

// Gives exactly one row, as DoFirst succeeds and DoNext does not. Its value is NULL because the
// inherited GetMetaValue is left in place.
class TzkSqlDicTableNull final : public TzkSqlDicTable {
 public:
  TzkSqlDicTableNull(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) : TzkSqlDicTable(owner, database, "#DUMMY") {
    AddColumn("#DUMMY", zktBoolean, 1);
  }

 protected:
  bool DoFirst() override { return true; }
  bool DoNext() override { return false; }
};

std::unique_ptr<TzkSqlTableProxy> OpenMetaTableHook(TzkSqlDatabaseProxy& database, TzkSqlNode* owner,
                                                    std::string_view name) {
  return OpenMetaTable(database, owner, name);
}

bool IsReservedHook(std::string_view name) { return IsReservedTableName(name); }

// Names must be written in upper case, because the lookups raise only the requested name and
// compare exactly. The entries must also match zkSqlMetaTableCount: a missing one would leave a
// null name for the lookups to compare with. #INDICES and #INDEXES share one factory.
constexpr TzkSqlMetaTableEntry kRegistry[zkSqlMetaTableCount] = {
    {"#META", "This table", &zkNewSqlDicTableMeta},
    {"#TABLES", "Base tables", &zkNewSqlDicTableTables},
    {"#FIELDS", "Fields", &zkNewSqlDicTableFields},
    {"#INDICES", "Indices", &zkNewSqlDicTableIndices},
    {"#INDEXES", "Indexes", &zkNewSqlDicTableIndices},
    {"#INDEXFIELDS", "Index segments", &zkNewSqlDicTableIndexFields},
    {"#FILES", "Physical files", &zkNewSqlDicTableFiles},
    {"#DUMMY", "Virtual test table with NULL as only row/column", &zkNewSqlDicTableNull},
    {"#FUNCTIONS", "User-defined functions", &zkNewSqlDicTableFunctions},
    {"#PROCEDURES", "Stored procedures", &zkNewSqlDicTableProcedures},
    {"#PROCEDURE_ARGUMENTS", "Stored procedure arguments", &zkNewSqlDicTableProcedureArgs},
    {"#TRIGGERS", "Triggers", &zkNewSqlDicTableTriggers},
    {"#VIEWS", "Views", &zkNewSqlDicTableViews},
    {"#COLLATIONS", "Supported collations", &zkNewSqlDicTableCollations},
    {"#CODEPAGES", "Supported code pages", &zkNewSqlDicTableCodePages},
    {"#CHECK_CONSTRAINTS", "Check constraints", &zkNewSqlDicTableChecks},
    {"#REFERENCES", "Referential constraints", &zkNewSqlDicTableReferences},
    {"#FUNCTION_ARGUMENTS", "Stored function arguments", &zkNewSqlDicTableFunctionArgs},
    {"#SCHEMAS", "Known database aliases", &zkNewSqlDicTableSchemas},
    {"#FOREIGNKEY_CONSTRAINTS", "Foreign Key Constraints", &zkNewSqlDicTableForeignKeys},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS", "Foreign Key Constraints Referencing Columns",
     &zkNewSqlDicTableForeignKeysReferencingColumns},
    {"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS", "Foreign Key Constraints Referenced Columns",
     &zkNewSqlDicTableForeignKeysReferencedColumns},
};

}  // namespace

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableMeta(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableMeta>(owner, database);
}

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableNull(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableNull>(owner, database);
}

// ---- Registry ----------------------------------------------------------------------

const TzkSqlMetaTableEntry& zkSqlMetaTableEntry(int32_t position) {
  zkAssert(position >= 0 && position < zkSqlMetaTableCount, "meta table position out of range");
  return kRegistry[position];
}

// Reserved means that the name is in the registry; another name with a single hash is not. The
// case does not matter, so "#tables" is found as "#TABLES".
bool IsReservedTableName(std::string_view name) {
  if (name.empty() || !zkIsSingleHashName(name)) return false;
  const std::string upper = zkAnsiUpperCase(name);
  for (const TzkSqlMetaTableEntry& entry : kRegistry) {
    if (upper == entry.name) return true;
  }
  return false;
}

// Creates a new table object on each call. Exceptions from the factory pass through, for example
// when the table names cannot be loaded, so nullptr means only that the name is unknown.
std::unique_ptr<TzkSqlTableProxy> OpenMetaTable(TzkSqlDatabaseProxy& database, TzkSqlNode* owner,
                                                std::string_view name) {
  const std::string upper = zkAnsiUpperCase(name);
  for (const TzkSqlMetaTableEntry& entry : kRegistry) {
    if (upper != entry.name) continue;
    std::unique_ptr<TzkSqlDicTable> table = entry.create(owner, database);
    table->SetMetaTable(true);
    return table;
  }
  return nullptr;
}

// Both hooks are set in one call, so opening a meta table and recognizing its name become
// available together and are removed together.
void zksqlRegisterMetaTables() noexcept { zkSetSqlMetaTableHooks(&OpenMetaTableHook, &IsReservedHook); }

void zksqlUnregisterMetaTables() noexcept { zkSetSqlMetaTableHooks(nullptr, nullptr); }
