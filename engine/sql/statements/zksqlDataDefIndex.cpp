// CREATE INDEX, DROP INDEX and DROP TABLE.
#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zkllTableName.h"
#include "zksdDataDictionary.h"
#include "zksqlDataDef.h"
#include "zksqlDataDefInternal.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlFieldProxy.h"
#include "zksqlPSMDictionary.h"

using namespace zksqlddl;

namespace zksqlddl {
// Defines the syntax tree nodes for CREATE INDEX, DROP INDEX and DROP TABLE, plus the node for one
// indexed column, and runs the three statements. Each node can copy, compare, stream, print and
// enumerate itself. LoadFromPSM must read fields in the exact order SaveToPSM wrote them, because
// the stream carries no field names. Each Execute first refuses to run inside an atomic block,
// then resolves its target database and works on an exclusively opened table. Checks that can
// reject the statement come before the first change, so a refused statement leaves the table as it
// was.
bool FindStoreDependant(TzkSqlDatabaseProxy& database, std::string_view table, const std::string* column,
                        std::string& kindWord, std::string& name);
}  // namespace zksqlddl

// ---- TzkSqlIndexElement -----------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlIndexElement::StaticClassInfo() noexcept {
  // The single class record is built on the first call and shared by all nodes of the type. Equals
  // relies on this, since it compares the addresses of class records.
  static const TClass info("TzkSqlIndexElement", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlIndexElement>);
  return info;
}

TzkSqlIndexElement::TzkSqlIndexElement(TzkSqlNode* parent) : TzkSqlNode(parent) {}
TzkSqlIndexElement::~TzkSqlIndexElement() = default;

// An explicit LocaleId wins over CollationName. The name is looked up only while LocaleId is 0,
// and the result is stored in the node, so a later call returns it without another lookup. With
// neither set the result is 0. CREATE INDEX calls this for each segment it builds.
int32_t TzkSqlIndexElement::ResolveLocale() {
  if (LocaleId == 0 && !CollationName.empty()) LocaleId = LocaleFromName(CollationName, "Unknown collation:%s");
  return LocaleId;
}

// Child nodes are cloned, not shared, because each element owns its Column and CompareFlags
// through its own pointers.
void TzkSqlIndexElement::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlIndexElement>(source);
  Column = CloneChildAs(s.Column.get());
  Descending = s.Descending;
  IgnoreCase = s.IgnoreCase;
  CompareFlags = CloneChildAs(s.CompareFlags.get());
  CollationName = s.CollationName;
  LocaleId = s.LocaleId;
  Nulls = s.Nulls;
}

std::unique_ptr<TzkSqlNode> TzkSqlIndexElement::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlIndexElement>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlIndexElement::Equals(const TzkSqlNode& other) const {
  // The class must match exactly before the static_cast below is valid; a node of a derived class
  // with its own record counts as different.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlIndexElement&>(other);
  return zkSqlNodesEqual(Column.get(), o.Column.get()) && Descending == o.Descending && IgnoreCase == o.IgnoreCase &&
         zkSqlNodesEqual(CompareFlags.get(), o.CompareFlags.get()) &&
         zkSameTextAscii(CollationName, o.CollationName) && LocaleId == o.LocaleId && Nulls == o.Nulls;
}

void TzkSqlIndexElement::LoadFromPSM(TzkSqlPSMReader& reader) {
  Column = reader.ReadNodeAs<TzkSqlColumn>(this);
  Descending = reader.ReadBoolean();
  IgnoreCase = reader.ReadBoolean();
  CompareFlags = ReadOptionalAs<TzkSqlCompareFlags>(reader, this);
  LocaleId = reader.ReadInteger();
  // SaveToPSM has already folded a collation name into the locale number, so a leftover name from
  // earlier use of this node must not survive next to the loaded locale.
  CollationName.clear();
  Nulls = reader.ReadInteger();
  // Nulls later selects an entry in the clause table of EmitSQL and is narrowed to a byte in
  // CREATE INDEX, so a value outside the known range is rejected as a damaged stream.
  if (Nulls < zkSqlNullsAtTop || Nulls > zkSqlNullsOnly) throw EReadError("Stream read error");
}

void TzkSqlIndexElement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // The stream keeps the locale only: a collation name is resolved here, so
  // a stored statement builds in the order it was written for.
  int32_t locale = LocaleId;
  // The method is const, so the resolved number goes to a local and the node keeps its name and
  // LocaleId. An element with LocaleId 0 and a collation name is written with the number found for
  // that name; an unknown name fails the save.
  if (locale == 0 && !CollationName.empty()) locale = LocaleFromName(CollationName, "Unknown collation:%s");
  WriteColumn(writer, Column.get());
  writer.WriteBoolean(Descending);
  writer.WriteBoolean(IgnoreCase);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(locale);
  writer.WriteInteger(Nulls);
}

void TzkSqlIndexElement::EmitSQL(TzkWideString& text) const {
  // Indexed directly by Nulls, so the entries must stay in the order of the constants from
  // zkSqlNullsAtTop to zkSqlNullsOnly. A new constant needs its text here and a wider range check
  // both below and in LoadFromPSM.
  static constexpr const char16_t* kNulls[] = {u" NULLS AT TOP", u" NULLS AT BOTTOM", u" NULLS AS ASCEND",
                                               u" NO NULLS", u" NULLS ONLY"};
  text = SqlOf(Column.get());
  if (Descending) text += u" DESC";
  // Locale 0 means none was given and prints nothing. A descending element with locale 1033 prints
  // its column followed by " DESC LOCALE:1033", then the compare flags and the nulls clause.
  if (LocaleId != 0) text += Wide(zkFormat(" LOCALE:%d", LocaleId));
  text += SqlOf(CompareFlags.get());
  if (Nulls >= zkSqlNullsAtTop && Nulls <= zkSqlNullsOnly) text += kNulls[Nulls];
}

void TzkSqlIndexElement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                        bool includeQueries) {
  // The element reports itself before its column, so a callback sees the parent first.
  callback(userData, this, data);
  if (Column) Column->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlCREATEINDEX ------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCREATEINDEX::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCREATEINDEX", &TzkSqlCREATE::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCREATEINDEX>);
  return info;
}

TzkSqlCREATEINDEX::TzkSqlCREATEINDEX(TzkSqlNode* parent) : TzkSqlCREATE(parent) {}
TzkSqlCREATEINDEX::~TzkSqlCREATEINDEX() = default;

// Takes ownership and returns a plain pointer for further filling. The pointer stays valid while
// more elements are added, since a growing vector moves the unique_ptrs and not the nodes; it dies
// when Elements is cleared by Assign or LoadFromPSM.
TzkSqlIndexElement* TzkSqlCREATEINDEX::AddElement(std::unique_ptr<TzkSqlIndexElement> element) {
  Elements.push_back(std::move(element));
  return Elements.back().get();
}

void TzkSqlCREATEINDEX::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlCREATEINDEX>(source);
  Unique = s.Unique;
  Primary = s.Primary;
  IndexName.Assign(s.IndexName);
  TableName.Assign(s.TableName);
  DatabaseName.Assign(s.DatabaseName);
  Elements.clear();
  for (const auto& element : s.Elements) Elements.push_back(CloneChildAs(element.get()));
}

std::unique_ptr<TzkSqlNode> TzkSqlCREATEINDEX::Clone(TzkSqlNode* parent) const {
  // The copy hangs under the parent passed in, not under the parent of the source node.
  auto copy = std::make_unique<TzkSqlCREATEINDEX>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlCREATEINDEX::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCREATEINDEX&>(other);
  if (Unique != o.Unique || Primary != o.Primary || !zkSameTextAscii(IndexName.Get(), o.IndexName.Get()) ||
      !zkSameTextAscii(TableName.Get(), o.TableName.Get()) ||
      !zkSameTextAscii(DatabaseName.Get(), o.DatabaseName.Get()) || Elements.size() != o.Elements.size())
    return false;
  // Elements are compared pairwise by position, because column order is part of an index: (A, B)
  // and (B, A) are different indexes. The size check above keeps both subscripts in range.
  for (size_t i = 0; i < Elements.size(); ++i)
    if (!zkSqlNodesEqual(Elements[i].get(), o.Elements[i].get())) return false;
  return true;
}

void TzkSqlCREATEINDEX::LoadFromPSM(TzkSqlPSMReader& reader) {
  Unique = reader.ReadBoolean();
  Primary = reader.ReadBoolean();
  IndexName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  // Loading replaces the old elements instead of adding to them. The count comes first in the
  // stream and says how many element nodes follow; each gets this statement as its parent.
  Elements.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Elements.push_back(reader.ReadNodeAs<TzkSqlIndexElement>(this));
}

void TzkSqlCREATEINDEX::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteBoolean(Unique);
  writer.WriteBoolean(Primary);
  writer.WriteString(IndexName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteInteger(static_cast<int32_t>(Elements.size()));
  for (const auto& element : Elements) writer.WriteNode(*element);
}

void TzkSqlCREATEINDEX::EmitSQL(TzkWideString& text) const {
  text = u"CREATE";
  if (Unique) text += u" UNIQUE";
  text += u" INDEX " + Wide(IndexName.Get()) + u" ON " + Wide(TableName.Get()) + u" (";
  for (size_t i = 0; i < Elements.size(); ++i) {
    // The separator goes before every element but the first, so two elements A and B give "(A,
    // B)".
    if (i > 0) text += u", ";
    text += SqlOf(Elements[i].get());
  }
  text += u")";
}

void TzkSqlCREATEINDEX::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                       bool includeQueries) {
  callback(userData, this, data);
  for (auto& element : Elements) element->EnumerateNodes(callback, userData, data, includeQueries);
}

TzkErrorCode TzkSqlCREATEINDEX::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TzkSqlDatabaseProxy& database = TargetDatabase(DatabaseName.Get());
  const std::string tableName = TableName.Get();
  std::unique_ptr<TzkSqlTableProxy> table = OpenExclusive(database, tableName);
  // The row count is only asked for when the name is a single-# one; such a table takes a new
  // index only while it is empty.
  if (zkIsSingleHashName(tableName) && table->GetRecordCount() > 0)
    throw Exception("You cannot add an index to a non-empty # table. Use a ## or ### table instead");
  std::vector<TzkIndexFieldDef> segments;
  std::vector<std::string> columns;
  // Turns each element into one index segment, in the written order, and collects the column names
  // beside it. Every column is looked up before the index is added, so an unknown column in the
  // last position still fails with the table unchanged.
  for (const auto& element : Elements) {
    const std::string name = ColumnNameOf(element->Column.get());
    TzkSqlFieldProxy* field = table->FieldByName(name);
    if (!field)
      throw Exception(zkFormat("Column %s referenced in CREATE INDEX not found in table %s", name, tableName));
    const TzkSqlCompareFlags* flags = element->CompareFlags.get();
    // CompareFlags is optional: without it, each test of the form "flags && ..." yields false and
    // the segment gets none of those options. IgnoreCase and Descending come from the element
    // itself. Resolving the locale here means an unknown collation also fails before the index is
    // added. The arguments are positional and many are plain booleans, so a swapped pair would
    // compile unnoticed.
    segments.emplace_back(field->GetFieldNumber(), static_cast<uint8_t>(element->Nulls), flags && flags->UseStringSort,
                          element->ResolveLocale(), flags && flags->IgnoreWidth, flags && flags->IgnoreSymbols,
                          flags && flags->IgnoreNonSpace, flags && flags->IgnoreKanaType, element->IgnoreCase,
                          element->Descending);
    columns.push_back(name);
  }
  const std::string indexName = IndexName.Get();
  // Unique and primary indexes both use zkDuplicatesNullOnly, which leaves NULLs to be dealt with
  // separately. For a primary key, the MakeFieldsRequired call below closes that gap; a merely
  // unique index stops here.
  table->AddConstraintIndex(indexName, Unique || Primary ? zkDuplicatesNullOnly : zkDuplicatesAllowed, Primary,
                            segments, {});
  if (!Primary) return 0;
  try {
    // Runs after the index has been added, so a failure at this point needs the undo in the
    // handler below.
    table->MakeFieldsRequired(columns);
  } catch (...) {
    // A primary key over columns that keep NULLs must not stay: the index
    // goes again on a fresh open (the failed restructure closed this one),
    // and the error continues.
    table.reset();
    table = OpenExclusive(database, tableName);
    table->DropIndex(indexName);
    throw;
  }
  return 0;
}

// ---- TzkSqlDROPINDEX --------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDROPINDEX::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROPINDEX", &TzkSqlDROP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlDROPINDEX>);
  return info;
}

void TzkSqlDROPINDEX::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlDROPINDEX>(source);
  IfExists = s.IfExists;
  IndexName.Assign(s.IndexName);
  TableName.Assign(s.TableName);
  DatabaseName.Assign(s.DatabaseName);
}

std::unique_ptr<TzkSqlNode> TzkSqlDROPINDEX::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDROPINDEX>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDROPINDEX::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlDROPINDEX&>(other);
  return IfExists == o.IfExists && zkSameTextAscii(IndexName.Get(), o.IndexName.Get()) &&
         zkSameTextAscii(TableName.Get(), o.TableName.Get()) &&
         zkSameTextAscii(DatabaseName.Get(), o.DatabaseName.Get());
}

// The database name leads the stream here, unlike in CREATE INDEX, where it follows the index and
// table names. The order has to match SaveToPSM of this class.
void TzkSqlDROPINDEX::LoadFromPSM(TzkSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  IndexName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TzkSqlDROPINDEX::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(IndexName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(IfExists);
}

void TzkSqlDROPINDEX::EmitSQL(TzkWideString& text) const {
  text = u"DROP INDEX ";
  if (IfExists) text += u"IF EXISTS ";
  const std::string database = DatabaseName.Get();
  if (!database.empty()) text += Wide(database) + u".";
  text += Wide(TableName.Get()) + u"." + Wide(IndexName.Get());
}

// The names are plain values and not child nodes, so the statement reports only itself and the
// includeQueries argument has no effect.
void TzkSqlDROPINDEX::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

TzkErrorCode TzkSqlDROPINDEX::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  TzkSqlDatabaseProxy& database = TargetDatabase(DatabaseName.Get());
  const std::string indexName = IndexName.Get();
  const std::string tableName = TableName.Get();
  // The prefix is searched for anywhere in the name, not just at its start. Indexes that carry it
  // belong to a foreign key constraint and must go together with it, so the request is refused
  // before the table is opened.
  if (indexName.find(zkSqlForeignKeyIndexPrefix) != std::string::npos)
    throw Exception(
        "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead");
  std::unique_ptr<TzkSqlTableProxy> table = OpenExclusive(database, tableName);
  // IF EXISTS excuses a missing index only; the table has already been opened by this point.
  // Without the clause, a missing index goes on to the calls below.
  if (IfExists && !table->IndexExists(indexName)) return 0;
  std::string referring;
  if (table->IsIndexReferenced(indexName, referring))
    throw Exception(zkFormat("Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                             tableName, indexName, referring));
  // Must be read before the drop, while the table still knows its default index.
  const bool wasDefault = zkSameTextAscii(table->GetDefaultIndexName(), indexName);
  table->DropIndex(indexName);
  if (!wasDefault) return 0;
  std::string next;
  // A table that lost its default index gets a new one: the sequential index if present, otherwise
  // the first index left. If the default ByName is dropped and only ById remains, ById at position
  // 0 becomes the default. With no index left, next stays empty and no default is set.
  if (table->IndexExists("Sequential Access Index")) {
    next = "Sequential Access Index";
  } else if (table->GetIndexCount() > 0) {
    table->GetIndexName(0, next);
  }
  if (!next.empty()) table->MakeDefaultIndex(next);
  return 0;
}

// ---- TzkSqlDROPTABLE --------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDROPTABLE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROPTABLE", &TzkSqlDROP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlDROPTABLE>);
  return info;
}

void TzkSqlDROPTABLE::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlDROPTABLE>(source);
  IfExists = s.IfExists;
  TableName.Assign(s.TableName);
  DatabaseName.Assign(s.DatabaseName);
}

std::unique_ptr<TzkSqlNode> TzkSqlDROPTABLE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDROPTABLE>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDROPTABLE::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlDROPTABLE&>(other);
  return IfExists == o.IfExists && zkSameTextAscii(TableName.Get(), o.TableName.Get()) &&
         zkSameTextAscii(DatabaseName.Get(), o.DatabaseName.Get());
}

void TzkSqlDROPTABLE::LoadFromPSM(TzkSqlPSMReader& reader) {
  TableName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TzkSqlDROPTABLE::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(TableName.Get());
  writer.WriteBoolean(IfExists);
}

void TzkSqlDROPTABLE::EmitSQL(TzkWideString& text) const {
  text = u"DROP TABLE ";
  if (IfExists) text += u"IF EXISTS ";
  text += Wide(TableName.Get());
}

void TzkSqlDROPTABLE::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// Execute opens the table and its masters exclusively, which a cursor still open from an earlier
// statement could prevent.
bool TzkSqlDROPTABLE::ClosesPreviousStatements() { return true; }

// The stream holds only the table name and IfExists. A statement that names a database would lose
// that name on the way and, loaded into a new node, would point at a different target, so it
// answers false.
bool TzkSqlDROPTABLE::KeepsMeaningInNodeStream() const { return DatabaseName.Get().empty(); }

// The order keeps a failed delete harmless: every master of the table's
// foreign keys is opened exclusively first (a master held elsewhere fails
// the statement before anything changed), then the table is deleted, and
// only then are the masters' sides of the relations removed and the
// table's triggers deleted. A failing delete leaves relations and
// triggers as they were. The window left: when removing a master's side or
// a trigger fails after the delete, that master keeps a reference to a
// table that is gone (its deletes and updates then fail until the relation
// is removed) or the trigger stays in the store; the statement reports the
// failure.
TzkErrorCode TzkSqlDROPTABLE::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  CheckNotInAtomicBlock();
  const std::string databaseName = DatabaseName.Get();
  TzkSqlDatabaseProxy& database = TargetDatabase(databaseName);
  const std::string tableName = TableName.Get();
  // Tested before anything else is looked at, so a missing table ends the statement quietly,
  // without dependency checks or an open.
  if (IfExists && !database.TableExists(tableName, {})) return 0;
  // Names that begin with #, including ## and ###, skip both dependency checks. For other tables,
  // a stored object or another table that refers to this one blocks the drop, and the message
  // names it.
  if (tableName.empty() || tableName[0] != '#') {
    std::string kindWord;
    std::string name;
    if (FindStoreDependant(database, tableName, nullptr, kindWord, name))
      throw Exception(zkFormat("The table \"%s\" cannot be dropped. It is referred to from the %s \"%s\"", tableName,
                               kindWord, name));
    if (database.FindDependentTable(tableName, name))
      throw Exception(
          zkFormat("The table \"%s\" cannot be dropped. It is referred to from the table \"%s\"", tableName, name));
  }
  std::unique_ptr<TzkSqlTableProxy> table = database.OpenTable(this, {}, {}, false, 2, {}, tableName);
  if (!table) {
    // The open gives no reason for its failure, so a second lookup tells a table in use from one
    // that does not exist.
    const bool exists = database.TableExists(tableName, {});
    const std::string what = exists ? "Unable to open table for exclusive use" : "No such table";
    if (databaseName.empty())
      throw Exception(zkFormat("Can't DROP table. %s:\"%s\" %s", what, tableName, TableName.PosText()));
    throw Exception(
        zkFormat("Can't DROP table. %s:\"%s\".\"%s\" %s", what, databaseName, tableName, TableName.PosText()));
  }
  // The masters of this table's foreign keys (a self-reference goes with
  // the table).
  struct TzkMasterSide {
    std::string index;
    std::unique_ptr<TzkSqlTableProxy> master;
  };
  // Holds every master open from here until its relation is removed, together with the name of the
  // index that stands for the foreign key. The names are collected now because they can no longer
  // be read from the table once it is deleted.
  std::vector<TzkMasterSide> masters;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    std::string index;
    table->GetIndexName(i, index);
    if (index.find(zkSqlForeignKeyIndexPrefix) == std::string::npos) continue;
    const std::string master = zkSqlMasterOfDetailIndex(index);
    // An index whose name yields no master is passed over, and so is a self-reference: opening the
    // same table a second time would collide with the exclusive open already held.
    if (master.empty() || zkSameTextAscii(master, tableName)) continue;
    auto masterTable = database.OpenTable(this, {}, {}, false, 2, {}, master);
    if (!masterTable) RaiseCannotOpenTable(master);
    masters.push_back({index, std::move(masterTable)});
  }
  // Gives up this statement's own exclusive open, which would otherwise stand in the way of the
  // delete.
  table.reset();
  database.DropTable(tableName);
  for (TzkMasterSide& side : masters) side.master->DropForeignKey(tableName, {}, side.index);
  // Closes the masters before the trigger work, so they are not kept locked while the store is in
  // use.
  masters.clear();
  if (TzkSqlPSMDictionary* store = database.GetPSMDictionary();
      store && store->GetMode() != dmDisabled && !zkIsSingleHashName(tableName)) {
    // The lock spans both reading the trigger list and deleting its entries, so the list still
    // matches the store when each name is deleted.
    TzkSqlPSMLockGuard lock(*store);
    if (store->GetTable(TzkSqlPSMKind::Trigger)) {
      const std::unique_ptr<TStringList> triggers = store->TriggerListForTable(tableName);
      for (int i = 0; i < triggers->Count(); ++i) store->TriggerDelete((*triggers)[i]);
    }
  }
  return 0;
}
