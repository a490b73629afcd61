/*
 * Runs INSERT and the explicit transaction statements, and holds the type rules that decide
 * whether a value may be written to a field. INSERT opens its target table in DoPrepare, resolves
 * the named columns to fields of that table, and then takes its rows from the defaults, a query or
 * value lists. BEGIN sets the explicit-transaction flag on the database link and COMMIT or
 * ROLLBACK clears it; INSERT reads the same flag to decide whether it must start and commit a
 * transaction itself. Field pointers are borrowed from the open table, so DoUnprepare drops them
 * together with it.
 */
#include "zksqlDataManip.h"

#include <array>

#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zksqlCondExp.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlTableExp.h"

namespace {

TzkWideString DataManipWide(std::string_view text) { return zkAnsiToWide(text, CP_ACP); }

// A missing node passes through as an empty pointer. The class is checked while the node is still
// owned by its unique_ptr, so a node of the wrong class is destroyed when the exception leaves;
// ownership moves to the typed pointer only after the check.
template <class T>
std::unique_ptr<T> DataManipReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  if (node && !node->ClassInfo().InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

// The database link of a statement; a plain exception without one.
IzkSqlDatabaseLink& LinkOf(const TzkSqlRootNode& node) {
  // Turns a missing link into an exception, so that callers can work with a reference and need no
  // null test of their own.
  IzkSqlDatabaseLink* database = node.GetDatabase();
  if (!database) throw Exception("The statement is not bound to an SQL database");
  return *database;
}

// Rolls back and keeps the exception in flight: a failing rollback must not
// replace the error that caused it.
void RollbackQuietly(IzkSqlDatabaseLink& database) noexcept {
  // The function is noexcept, so an exception that got past this handler would terminate the
  // program.
  try {
    database.Rollback();
  } catch (...) {
  }
}

// Types of one group convert into each other under the strict rule. Exact is the exception: two
// different Exact types do not match, although their group is the same.
enum class TGroup : uint8_t { Numeric, Binary, Text, Exact };

// Sorts by the way a value is stored, not by the family of the name: the memo blobs count as Text,
// while zktBlob and zktBlobGraphic are Binary. A type not listed, such as zktDate or zktGuid,
// falls to Exact, and so does a newly added type until it gets a case here.
constexpr TGroup GroupOf(TzkFieldType type) noexcept {
  switch (type) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktAutoInc:
    case zktSingle:
    case zktDouble:
    case zktExtended:
    case zktCurrency:
    case zktRecRev:
    case zktBCD:
    case zktFmtBCD:
      return TGroup::Numeric;
    case zktBlob:
    case zktBlobGraphic:
    case zktByteArray:
      return TGroup::Binary;
    case zktChar:
    case zktWideChar:
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
    case zktBlobWideMemo:
      return TGroup::Text;
    default:
      return TGroup::Exact;
  }
}

}  // namespace

// ---- Assignment rule -----------------------------------------------------------------------

bool zkSqlTypesAssignable(TzkFieldType source, TzkFieldType target) noexcept {
  // Equality must be tested first, because it is the only way an Exact target accepts anything.
  // For example zktInt16 to zktDouble passes as Numeric to Numeric, zktDate to zktDate passes
  // here, and zktDate to zktDateTime fails.
  if (source == target) return true;
  const TGroup group = GroupOf(target);
  return group != TGroup::Exact && GroupOf(source) == group;
}

// The looser rule restricts only blob, byte array and memo sources; every other source type is
// accepted for any target, so zktInt32 to zktDate passes here but not under the strict rule.
bool zkSqlTypesAssignableNonStrict(TzkFieldType source, TzkFieldType target) noexcept {
  switch (source) {
    case zktBlob:
    case zktBlobGraphic:
    case zktByteArray:
      // The range test depends on the declaration order of TzkFieldType: a type inserted between
      // zktBlob and zktWideString becomes a legal target for binary sources.
      return target == zktChar || target == zktWideChar || (target >= zktBlob && target <= zktWideString);
    case zktBlobMemo:
    case zktBlobWideMemo:
      return GroupOf(target) == TGroup::Text;
    default:
      return true;
  }
}

// The number of decimals only picks between two name tables: zero gives the varying name, anything
// else the plain SQL name. The result serves the mismatch message of zkSqlCheckAssignment.
std::string zkSqlStandardTypeName(TzkFieldType type, int32_t decimals) {
  return std::string(decimals == 0 ? zkFieldTypeSqlVaryingName(type) : zkFieldTypeSqlName(type));
}

// Returns quietly when the assignment is allowed and throws otherwise. The type rule comes first;
// a parameter that fails it gets further chances, since its type comes from the bound value and
// not from the SQL text.
void zkSqlCheckAssignment(TzkSqlContext* context, TzkSqlSimpleExpression& expression, TzkSqlFieldProxy& field,
                          bool nonStrict) {
  const TzkFieldType source = expression.GetType(context);
  const TzkFieldType target = field.GetType();
  if (nonStrict ? zkSqlTypesAssignableNonStrict(source, target) : zkSqlTypesAssignable(source, target)) return;
  if (expression.IsParameter()) {
    // Lets a date-time parameter fill a field that holds only a date or only a time, which the
    // strict rule refuses because these types are Exact.
    if ((target == zktDate || target == zktTime || target == zktDateTime) && source == zktDateTime) return;
    // A GUID may be passed as text, but only by parameter: a zktWideString parameter is accepted
    // for a zktGuid field, while a text literal under the strict rule ends in the exception below.
    if (target == zktGuid && GroupOf(source) == TGroup::Text) return;
    // The null test comes last because it concerns the value, not the type; a parameter accepted
    // here may be refused at the next execution, when it holds a value.
    if (expression.IsNull(context)) return;
  }
  throw Exception(zkFormat(SSqlAssignTypeMismatch, zkSqlStandardTypeName(source, expression.GetDecimals(context)),
                           field.GetName(), zkSqlStandardTypeName(target, field.GetDecimals())));
}

// ---- Transaction statements -------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlBeginTransaction::StaticClassInfo() noexcept {
  // A function-local static is built once, at the first call, so the address of the class info is
  // stable. Equals relies on that when it compares classes by address.
  static const TClass info("TzkSqlBeginTransaction", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlBeginTransaction>);
  return info;
}

void TzkSqlBeginTransaction::Assign(const TzkSqlNode& source) {
  snapshot_ = AssignSource<TzkSqlBeginTransaction>(source).snapshot_;
}

std::unique_ptr<TzkSqlNode> TzkSqlBeginTransaction::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlBeginTransaction>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlBeginTransaction::Equals(const TzkSqlNode& other) const {
  // The class is compared before the cast; && stops at a difference, so the static_cast is reached
  // only for an object of exactly this class.
  return &other.ClassInfo() == &ClassInfo() &&
         static_cast<const TzkSqlBeginTransaction&>(other).snapshot_ == snapshot_;
}

void TzkSqlBeginTransaction::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Streams below version 2 hold no snapshot flag. Reading one from them would consume bytes of
  // whatever follows, so the flag is taken as false.
  snapshot_ = reader.GetVersion() >= 2 ? reader.ReadBoolean() : false;
}

void TzkSqlBeginTransaction::SaveToPSM(TzkSqlPSMWriter& writer) const { writer.WriteBoolean(snapshot_); }

void TzkSqlBeginTransaction::EmitSQL(TzkWideString& text) const { text = u" BEGIN TRANSACTION"; }

void TzkSqlBeginTransaction::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TzkSqlBeginTransaction::Prepare(bool, TzkSqlContext*) {}

TzkErrorCode TzkSqlBeginTransaction::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*& cursor, int32_t&,
                                             int32_t&) {
  cursor = nullptr;
  IzkSqlDatabaseLink& database = LinkOf(*this);
  // Explicit transactions do not nest: a second BEGIN throws before the database is touched, and
  // the running transaction goes on.
  if (database.InExplicitTransaction()) throw Exception(SSqlNestedTransaction);
  const TzkErrorCode code = database.StartTransaction(snapshot_, false);
  // The flag is set only after a successful start. With a failure code it stays clear, so a later
  // COMMIT or ROLLBACK reports that no explicit transaction is open.
  if (code == 0) database.SetExplicitTransaction(true);
  return code;
}

bool TzkSqlBeginTransaction::ReferencesTable(const std::string&) { return false; }
bool TzkSqlBeginTransaction::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TzkSqlBeginTransaction::Simplify() { return false; }
void TzkSqlBeginTransaction::Unprepare() {}

const TzkSqlNode::TClass& TzkSqlEndTransaction::StaticClassInfo() noexcept {
  // Registered without a node factory, unlike its two subclasses: this class holds the sequence
  // common to COMMIT and ROLLBACK and leaves the closing step to their Finish.
  static const TClass info("TzkSqlEndTransaction", &TzkSqlRootNode::StaticClassInfo());
  return info;
}

// The statement carries no data of its own, so two nodes are equal as soon as their classes are; a
// COMMIT never equals a ROLLBACK.
bool TzkSqlEndTransaction::Equals(const TzkSqlNode& other) const { return &other.ClassInfo() == &ClassInfo(); }

void TzkSqlEndTransaction::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TzkSqlEndTransaction::Prepare(bool, TzkSqlContext*) {}

TzkErrorCode TzkSqlEndTransaction::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*& cursor, int32_t&, int32_t&) {
  cursor = nullptr;
  IzkSqlDatabaseLink& database = LinkOf(*this);
  if (!database.InExplicitTransaction()) throw Exception(SSqlNoExplicitTransaction);
  // A failure raises here and leaves the flag set.
  Finish(database);
  database.SetExplicitTransaction(false);
  return 0;
}

bool TzkSqlEndTransaction::ReferencesTable(const std::string&) { return false; }
bool TzkSqlEndTransaction::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TzkSqlEndTransaction::Simplify() { return false; }
void TzkSqlEndTransaction::Unprepare() {}

const TzkSqlNode::TClass& TzkSqlCommitTransaction::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCommitTransaction", &TzkSqlEndTransaction::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCommitTransaction>);
  return info;
}

void TzkSqlCommitTransaction::Assign(const TzkSqlNode& source) {
  // There is no field to copy. The source still goes through AssignSource, as in the other Assign
  // methods, and the result is dropped.
  static_cast<void>(AssignSource<TzkSqlCommitTransaction>(source));
}

std::unique_ptr<TzkSqlNode> TzkSqlCommitTransaction::Clone(TzkSqlNode* parent) const {
  return std::make_unique<TzkSqlCommitTransaction>(parent);
}

void TzkSqlCommitTransaction::EmitSQL(TzkWideString& text) const { text = u" COMMIT WORK"; }

void TzkSqlCommitTransaction::Finish(IzkSqlDatabaseLink& database) { database.Commit(); }

const TzkSqlNode::TClass& TzkSqlRollbackTransaction::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlRollbackTransaction", &TzkSqlEndTransaction::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlRollbackTransaction>);
  return info;
}

void TzkSqlRollbackTransaction::Assign(const TzkSqlNode& source) {
  static_cast<void>(AssignSource<TzkSqlRollbackTransaction>(source));
}

std::unique_ptr<TzkSqlNode> TzkSqlRollbackTransaction::Clone(TzkSqlNode* parent) const {
  return std::make_unique<TzkSqlRollbackTransaction>(parent);
}

void TzkSqlRollbackTransaction::EmitSQL(TzkWideString& text) const { text = u" ROLLBACK WORK"; }

void TzkSqlRollbackTransaction::Finish(IzkSqlDatabaseLink& database) { database.Rollback(); }

// ---- INSERT -------------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlINSERT::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlINSERT", &TzkSqlColumnListOwner::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlINSERT>);
  return info;
}

TzkSqlINSERT::TzkSqlINSERT(TzkSqlNode* parent) : TzkSqlColumnListOwner(parent) {}

TzkSqlINSERT::~TzkSqlINSERT() {
  // The table proxy goes first: its close callback points at this node
  // (a close request that read it already is refused, and waited for).
  RefuseReleasesBelow();
  // Runs while the child nodes are still alive, since members are destroyed only after this body;
  // DoUnprepare needs that for its call on the query.
  DoUnprepare(/*ending=*/true);
}

void TzkSqlINSERT::SetColumnNames(std::unique_ptr<TzkSqlNodeList> list) { columnNames_ = std::move(list); }
void TzkSqlINSERT::SetQuery(std::unique_ptr<TzkSqlTableExp> query) { query_ = std::move(query); }
void TzkSqlINSERT::SetRows(std::unique_ptr<TzkSqlValueListList> rows) { rows_ = std::move(rows); }

void TzkSqlINSERT::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlINSERT>(source);
  // A prepared node holds an open table and fields resolved for the old names, which would no
  // longer fit the copied statement. The test stands before the first reset, so a refused call
  // leaves this node as it was.
  if (prepared_) throw Exception("Cannot assign to a prepared INSERT statement");
  columnNames_.reset();
  query_.reset();
  rows_.reset();
  defaultValues_ = other.defaultValues_;
  tableName_.Assign(other.tableName_);
  databaseName_.Assign(other.databaseName_);
  columnNames_ = CloneChildAs(other.columnNames_.get());
  query_ = CloneChildAs(other.query_.get());
  rows_ = CloneChildAs(other.rows_.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlINSERT::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlINSERT>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlINSERT::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlINSERT&>(other);
  return o.defaultValues_ == defaultValues_ && zkSameTextAscii(o.GetTableName(), GetTableName()) &&
         zkSameTextAscii(o.GetDatabaseName(), GetDatabaseName()) &&
         zkSqlNodeListsEqual(columnNames_.get(), o.columnNames_.get()) &&
         zkSqlNodesEqual(query_.get(), o.query_.get()) && zkSqlNodesEqual(rows_.get(), o.rows_.get());
}

// Reads the fields in the order in which SaveToPSM writes them; a change to one method needs the
// same change in the other, and a version test if older streams must stay readable.
void TzkSqlINSERT::LoadFromPSM(TzkSqlPSMReader& reader) {
  columnNames_.reset();
  query_.reset();
  rows_.reset();
  // The database name came with version 2. For an older stream it is set to empty, which also
  // clears a name left from an earlier load.
  databaseName_.Set(reader.GetVersion() >= 2 ? reader.ReadString() : std::string());
  tableName_.Set(reader.ReadString());
  defaultValues_ = reader.ReadBoolean();
  // A DEFAULT VALUES statement ends here in the stream, as SaveToPSM stops at the same point;
  // columns, query and rows stay empty from the resets above.
  if (defaultValues_) return;
  if (reader.ReadBoolean()) {
    columnNames_ = reader.ReadNodeAs<TzkSqlNodeList>(this);
    for (int32_t i = 0; i < columnNames_->GetCount(); ++i) {
      // The list itself accepts other node classes, and DoPrepare later casts its items without a
      // check, so a foreign item must be refused here.
      if (!columnNames_->GetItem(i)->InheritsFrom(TzkSqlInsertItem::StaticClassInfo()))
        throw EInvalidCast("Invalid class typecast");
    }
  }
  query_ = DataManipReadOptionalAs<TzkSqlTableExp>(reader, this);
  rows_ = DataManipReadOptionalAs<TzkSqlValueListList>(reader, this);
}

void TzkSqlINSERT::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetTableName());
  writer.WriteBoolean(defaultValues_);
  if (defaultValues_) return;
  writer.WriteBoolean(columnNames_ != nullptr);
  if (columnNames_) writer.WriteNode(*columnNames_);
  writer.WriteOptionalNode(query_.get());
  writer.WriteOptionalNode(rows_.get());
}

void TzkSqlINSERT::EmitSQL(TzkWideString& text) const {
  // Replaces what the caller's text held. Database db and table t with default values give "INSERT
  // INTO db.t DEFAULT VALUES "; without a database name the prefix and its dot are left out.
  text = u"INSERT INTO ";
  const std::string database = GetDatabaseName();
  if (!database.empty()) text += DataManipWide(database) + u".";
  text += DataManipWide(GetTableName()) + u" ";
  if (defaultValues_) {
    text += u"DEFAULT VALUES ";
    return;
  }
  // One buffer serves all three children. This relies on their EmitSQL replacing the text, as the
  // methods here do; one that appended would repeat the column list before the rows.
  TzkWideString part;
  if (columnNames_) {
    columnNames_->EmitSQL(part);
    text += u"(" + part + u") ";
  }
  if (rows_) {
    rows_->EmitSQL(part);
    text += part;
  }
  if (query_) {
    query_->EmitSQL(part);
    text += part;
  }
}

void TzkSqlINSERT::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) {
  // Parents are reported before their children, and the children in a fixed order: columns, query,
  // rows.
  callback(userData, this, data);
  if (columnNames_) columnNames_->EnumerateNodes(callback, userData, data, includeQueries);
  if (query_) query_->EnumerateNodes(callback, userData, data, includeQueries);
  if (rows_) rows_->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlINSERT::ReferencesTable(const std::string& table) {
  if (zkSameTextAscii(GetTableName(), table)) return true;
  return rows_ && rows_->ReferencesTable(table);
}

bool TzkSqlINSERT::ReferencesColumn(const std::string& table, const std::string& column) {
  return rows_ && rows_->ReferencesColumn(table, column);
}

bool TzkSqlINSERT::Simplify() { return query_ && query_->Simplify(); }

void TzkSqlINSERT::Prepare(bool preliminary, TzkSqlContext* context) {
  // The preliminary pass opens nothing; the table is opened by the full pass or, failing that, by
  // Execute.
  if (preliminary) return;
  // The guard marks the node as used while the table is being opened, so that a close request
  // arriving meanwhile does not release a half-prepared statement.
  TzkSqlUseGuard use(*this);
  DoPrepare(context);
}

// The engine asks the table to close: only an unused node lets go of it
// (true: the cursor is gone).
bool TzkSqlINSERT::CloseRequested(void* data, TzkAbstractCursor*) {
  // The engine hands back the pointer that DoPrepare registered together with this callback, so it
  // is always a TzkSqlINSERT.
  auto* self = static_cast<TzkSqlINSERT*>(data);
  return self->ReleaseIfUnused([self] { self->DoUnprepare(); });
}

// Opens the table and resolves the named columns, and does nothing if that is already done.
// prepared_ turns true only at the very end, so a failure on the way never leaves a node that
// looks ready.
void TzkSqlINSERT::DoPrepare(TzkSqlContext*) {
  if (prepared_) return;
  TzkSqlDatabaseProxy& database = GetDatabaseProxy();
  const std::string tableName = GetTableName();
  target_ = database.OpenTable(this, GetDatabaseName(), {}, false, 1, {}, tableName);
  if (!target_) {
    // If the name still has its token, the error can point at the place in the SQL text; otherwise
    // it carries only the table name.
    if (tableName_.Token()) RaiseCannotOpenTableAt(tableName_.Token());
    RaiseCannotOpenTable(tableName);
  }
  target_->SetCloseRequestCallback(&TzkSqlINSERT::CloseRequested, this);
  TzkColumnList& columns = Columns();
  columns.Clear();
  try {
    if (columnNames_ && columnNames_->GetCount() > 0) {
      // Two passes: first every item adds its column to the list, then each column is looked up in
      // the table. Position k in the list is therefore the target of value k in a row.
      for (int32_t i = 0; i < columnNames_->GetCount(); ++i) {
        static_cast<TzkSqlColumnDefiner*>(columnNames_->GetItem(i))->DefineColumn(this);
      }
      for (int32_t i = 0; i < columns.GetCount(); ++i) {
        TzkColumn* column = columns.GetItem(i);
        TzkSqlFieldProxy* field = target_->FieldByName(column->GetName());
        if (!field) {
          if (column->HasToken()) RaiseUnknownColumnAt(column->Token());
          RaiseUnknownQualifiedColumn(tableName, column->GetName());
        }
        // The field belongs to target_, so this pointer is valid only as long as the table stays
        // open. TargetField casts it back.
        column->Object = field;
      }
    }
    // Without a column list the columns are the table's fields in order:
    // TargetColumnCount and TargetField read them from the table, no
    // column entry (a name copy each) is made per preparation.
  } catch (...) {
    // Closes the table again and empties the column list, so the next attempt starts from nothing.
    DoUnprepare();
    throw;
  }
  prepared_ = true;
}

// Only an unused node lets go of its table.
void TzkSqlINSERT::Unprepare() { static_cast<void>(UnprepareUnlessUsed([this] { DoUnprepare(); })); }

void TzkSqlINSERT::DoUnprepare(bool ending) noexcept {
  // Bound values and column entries point at fields of target_, so both are emptied before the
  // table goes.
  bound_.clear();
  Columns().Clear();
  if (target_) {
    // The callback is taken off before the proxy is released, so that the release cannot call back
    // into this node.
    target_->SetCloseRequestCallback(nullptr, nullptr);
    target_.reset();
  }
  if (query_) query_->Unprepare();
  // The destructor passes ending as true and skips the rows; the query is unprepared in both
  // cases.
  if (rows_ && !ending) rows_->Unprepare();
  prepared_ = false;
}

// Needs an open table. An empty column list counts like a missing one, here and in
// TargetColumnCount; the two must agree, or an index below the count could miss its field.
TzkSqlFieldProxy* TzkSqlINSERT::TargetField(int32_t column) const {
  if (!columnNames_ || columnNames_->GetCount() == 0) return target_->GetField(column);
  return static_cast<TzkSqlFieldProxy*>(Columns().GetItem(column)->Object);
}

int32_t TzkSqlINSERT::TargetColumnCount() const {
  if (!columnNames_ || columnNames_->GetCount() == 0) return target_->GetFieldCount();
  return Columns().GetCount();
}

TzkErrorCode TzkSqlINSERT::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*& cursor, int32_t&,
                                   int32_t& rowsAffected) {
  cursor = nullptr;
  TzkSqlUseGuard use(*this);
  // Parameters bound with other types than at the last execution: the
  // checks and types derived from them are made again.
  if (paramTypes_.Changed(GetBlock()) && prepared_) DoUnprepare();
  if (!prepared_) DoPrepare(context);
  TzkSqlDatabaseProxy& database = GetDatabaseProxy();
  // Without an explicit transaction the statement runs in one of its own, started for the target
  // table only. If the start fails, its code goes back before any row is written.
  if (!database.InExplicitTransaction()) {
    TzkSqlTableProxy* tables[] = {target_.get()};
    const TzkErrorCode code = database.StartTransactionWith(tables, 0, true, true);
    if (code != 0) return code;
  }
  rowsAffected = 0;
  try {
    TzkErrorCode code = 0;
    // The order decides: default values win over a query, and a query over value lists. A
    // statement with none of them reaches InsertValues, which inserts nothing and succeeds.
    if (defaultValues_) {
      code = InsertDefaultValues(database, rowsAffected);
    } else if (query_) {
      code = InsertQuery(context, database, rowsAffected);
    } else {
      code = InsertValues(context, database, rowsAffected);
    }
    // The method that returned the code has already dealt with the transaction, so it must not be
    // committed or rolled back again here.
    if (code != 0) return code;
    // The commit stands inside the try block, so a commit that throws is also followed by the
    // rollback and the reset of the row count.
    if (!database.InExplicitTransaction()) database.Commit();
    return 0;
  } catch (...) {
    if (!database.InExplicitTransaction()) RollbackQuietly(database);
    rowsAffected = 0;
    throw;
  }
}

TzkErrorCode TzkSqlINSERT::InsertDefaultValues(TzkSqlDatabaseProxy& database, int32_t& rowsAffected) {
  target_->InitRecord();
  target_->ApplyDefaults();
  const TzkErrorCode code = target_->InsertRecord(true);
  if (code != 0) {
    database.Rollback();
    database.SetExplicitTransaction(false);
    return code;
  }
  rowsAffected = 1;
  return 0;
}

// Pairs each item of a row with its target field, without evaluating anything. The entries hold
// plain pointers into the row and the open table, so they must not outlive either.
std::vector<TzkSqlINSERT::TzkBoundValue> TzkSqlINSERT::BindValues(const TzkSqlValueList& row,
                                                                  int32_t columnCount) const {
  const int32_t itemCount = row.GetCount();
  if (itemCount > columnCount) throw Exception(zkFormat(SSqlInsertMoreColumns, itemCount, columnCount));
  // Without a column list the row must fill the whole table. With one it may be shorter: for
  // columns (a, b, c) and VALUES (1, 2) the entries cover a and b, and c keeps its default.
  if (!columnNames_ && itemCount != columnCount) throw Exception(SSqlInsertColumnCount);
  std::vector<TzkBoundValue> bound(static_cast<size_t>(itemCount));
  for (int32_t k = 0; k < itemCount; ++k) {
    const TzkSqlValueItem& item = *row.GetItem(k);
    // The entry stays without a field for DEFAULT. WriteBoundValues skips it, and the value set by
    // ApplyDefaults remains.
    if (item.Default) continue;
    TzkBoundValue& b = bound[static_cast<size_t>(k)];
    b.field = TargetField(k);
    b.value = item.Value.get();
    // Asked first: a lone literal answers without its long form.
    auto* parameter =
        b.value && b.value->IsParameter() ? zkSqlNodeAs<TzkSqlFacParm>(b.value->SingleFactor()) : nullptr;
    // A negated parameter is left out, because its slot holds the value without the sign; it is
    // evaluated as an ordinary expression instead.
    if (parameter && !parameter->Negated) b.parameter = parameter;
  }
  return bound;
}

void TzkSqlINSERT::WriteBoundValues(TzkSqlContext* context, std::vector<TzkBoundValue>& bound, bool nonStrict,
                                    TzkVariant& value) {
  // The number records under which rule an entry passed. A row checked as 1 is checked again if
  // the table later asks for the non-strict rule 2.
  const uint8_t rule = nonStrict ? 2 : 1;
  for (TzkBoundValue& b : bound) {
    if (!b.field) continue;
    TzkSqlFieldProxy& field = *b.field;
    if (!b.value) {
      // An entry with a field but no expression stands for NULL, which overrides the default
      // already in the record.
      field.SetNull();
      continue;
    }
    if (b.checkedUnder != rule) {
      bool typesAssignable = false;
      if (b.parameter) {
        const TzkFieldType source = b.value->GetType(context);
        typesAssignable = nonStrict ? zkSqlTypesAssignableNonStrict(source, field.GetType())
                                    : zkSqlTypesAssignable(source, field.GetType());
      }
      // Only a parameter whose type passes is remembered. One let through for its value, such as a
      // NULL of another type, is checked on every execution, since the next value may not qualify;
      // other expressions are checked every time as well.
      if (typesAssignable) b.checkedUnder = rule;
      else zkSqlCheckAssignment(context, *b.value, field, nonStrict);
    }
    // A bare parameter is written from its slot: the value as GetValue
    // would copy it (no sign to apply), without the copy.
    if (b.parameter) {
      static_cast<void>(field.SetValue(b.parameter->SlotValue(context), false, true));
      continue;
    }
    // A static value (a literal) is read from its cache without a copy.
    static_cast<void>(field.SetValue(b.value->GetValueRef(context, value), false, true));
  }
}

TzkErrorCode TzkSqlINSERT::InsertValues(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                        int32_t& rowsAffected) {
  if (!rows_) return 0;
  TzkSqlTableProxy& target = *target_;
  const int32_t columnCount = TargetColumnCount();
  const bool nonStrict = target.IsNonStrictAssignment();
  TzkVariant value;
  TzkErrorCode code = 0;
  // The one-row statement a program runs again and again keeps its items
  // bound to their fields from its first execution (see bound_); the rows
  // of a longer list are bound one by one.
  const bool oneRow = rows_->GetCount() == 1;
  // Filled at the first execution and reused until DoUnprepare empties it, so the second run of a
  // one-row statement goes straight to writing values.
  if (oneRow && bound_.empty()) bound_ = BindValues(*rows_->GetRow(0), columnCount);
  std::vector<TzkBoundValue> rowBound;
  for (int32_t r = 0; r < rows_->GetCount() && code == 0; ++r) {
    if (!oneRow) rowBound = BindValues(*rows_->GetRow(r), columnCount);
    target.InitRecord();
    // Defaults go in before the values, so that a given value or an explicit NULL replaces them
    // and only untouched columns keep them.
    target.ApplyDefaults();
    WriteBoundValues(context, oneRow ? bound_ : rowBound, nonStrict, value);
    // The defaults are already in the record; applying them again at this point could overwrite a
    // NULL the statement asked for. A nonzero code ends the loop, so later rows are not tried.
    code = target.InsertRecordWithoutDefaults();
    if (code == 0) ++rowsAffected;
  }
  if (code != 0) {
    // Inside an explicit transaction the rows inserted before stay.
    if (!database.InExplicitTransaction()) database.Rollback();
    rowsAffected = 0;
  }
  return code;
}

TzkErrorCode TzkSqlINSERT::InsertQuery(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                       int32_t& rowsAffected) {
  TzkSqlTableProxy* result = query_->GetResultTable(context, true);
  // A query that yields no result table is reported as a wrong number of columns.
  if (!result) throw Exception(SSqlInsertColumnCount);
  TzkSqlTableProxy& target = *target_;
  std::vector<TzkSqlFieldProxy*> sources;
  for (int32_t i = 0; i < result->GetFieldCount(); ++i) {
    TzkSqlFieldProxy* field = result->GetField(i);
    // Hidden fields of the result are not part of the select list and must not count as columns.
    // Fields 0, 1 and 2 with 1 hidden give two sources, which feed target columns 0 and 1.
    if (!field->IsHidden()) sources.push_back(field);
  }
  const int32_t columnCount = TargetColumnCount();
  if (static_cast<int32_t>(sources.size()) != columnCount) throw Exception(SSqlInsertColumnCount);
  result->First();
  if (!result->IsAtEnd()) {
    // The strict rule on the first row; a NULL there says nothing.
    for (int32_t k = 0; k < columnCount; ++k) {
      TzkSqlFieldProxy& source = *sources[static_cast<size_t>(k)];
      TzkSqlFieldProxy& field = *TargetField(k);
      if (source.IsNull()) continue;
      // This check uses the strict rule whatever the table's own assignment setting is. With an
      // empty result it does not run, and the statement succeeds with no rows.
      if (!zkSqlTypesAssignable(source.GetType(), field.GetType())) {
        RaiseStatementError(zkFormat(SSqlInsertSourceType, k, source.GetName(), k, field.GetName()));
      }
    }
  }
  TzkVariant value;
  TzkErrorCode code = 0;
  while (!result->IsAtEnd()) {
    target.InitRecord();
    target.ApplyDefaults();
    for (int32_t k = 0; k < columnCount; ++k) {
      sources[static_cast<size_t>(k)]->GetValue(context, value);
      // An empty value leaves the column's default in place, whereas a NULL written in a VALUES
      // list replaces it.
      if (value.IsEmpty()) continue;
      static_cast<void>(TargetField(k)->SetValue(value, false, true));
    }
    code = target.InsertRecordWithoutDefaults();
    if (code != 0) break;
    ++rowsAffected;
    result->Next();
  }
  if (code != 0) {
    database.Rollback();
    database.SetExplicitTransaction(false);
    rowsAffected = 0;
  }
  return code;
}

// ---- Registration ---------------------------------------------------------------------------------

namespace {

// One list serves both registration and removal, so the two cannot drift apart.
// TzkSqlEndTransaction is absent, as it has no factory to create nodes with.
const std::array<const TzkSqlNode::TClass*, 8>& ManipClasses() {
  static const std::array<const TzkSqlNode::TClass*, 8> classes = {
      &TzkSqlDELETE::StaticClassInfo(),
      &TzkSqlINSERT::StaticClassInfo(),
      &TzkSqlUPDATE::StaticClassInfo(),
      &TzkSqlUpdateList::StaticClassInfo(),
      &TzkSqlUpdateItem::StaticClassInfo(),
      &TzkSqlBeginTransaction::StaticClassInfo(),
      &TzkSqlCommitTransaction::StaticClassInfo(),
      &TzkSqlRollbackTransaction::StaticClassInfo(),
  };
  return classes;
}

}  // namespace

void zksqlDataManipRegisterClasses() {
  for (const TzkSqlNode::TClass* cls : ManipClasses()) zkRegisterPSMClass(*cls);
}

// Start-ups are counted and may repeat: what the start registered goes.
void zksqlDataManipUnregisterClasses() noexcept {
  for (const TzkSqlNode::TClass* cls : ManipClasses()) zkUnregisterPSMClass(*cls);
}
