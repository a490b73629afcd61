/*
 * Keeps compiled procedures, views, functions and triggers as rows of one system table per kind,
 * and finds stored objects that refer to a given table or column. The constructor opens, creates
 * or upgrades the tables; a kind whose table cannot be had keeps a null slot in tables_, and later
 * calls either raise or answer as if nothing were stored. Row operations share the table's current
 * record, range and active index, so they must run between Lock and Unlock. Adding takes two
 * steps: AddBegin checks the name and hands out an empty stream, and AddEnd stores the filled
 * stream as a row. The searches turn stored bytes back into nodes with TzkSqlPSMReader and ask the
 * root node.
 */
#include "zksqlPSMDictionary.h"

#include <exception>
#include <utility>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksdTableMapperDescriptor.h"
#include "zksqlDefinitions.h"
#include "zksqlNodeStream.h"
#include "zksqlRootNode.h"
#include "zksqlSchema.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursor.h"

namespace {

// This index has to be the active one whenever FindRow runs; only TriggerListForTable switches
// away from it, and it switches back on every path.
constexpr const char* kNameIndex = "ixName";
constexpr const char* kTargetIndex = "ixTarget";

// What differs between the kinds; everything else is shared.
struct TzkKindInfo {
  const char* table;
  const char* tableDescription;
  const char* word;  // in the Source description
  const char* nameDescription;
  const char* blankName;
  // This text, notFound and loadError go through zkFormat with the object's name, so each needs
  // its one %s; blankName and noTable are thrown as they stand.
  const char* exists;
  const char* noTable;
  const char* notFound;
  const char* loadError;
  bool skipsOwnName;  // the table searches skip the incoming name
};

// Rows are picked by the numeric value of TzkSqlPSMKind, so their order must follow the
// enumerators.
constexpr TzkKindInfo kKinds[zkSqlPSMKindCount] = {
    {"$SQL$PROCEDURES", "Stored procedures", "procedure", "The name of the stored procedure",
     "Procedure name cannot be blank", "Error in ProcedureAddBegin: Procedure already exists: %s",
     "No stored procedure table exists for this databaset", "Procedure %s was not found", "Error loading procedure %s",
     true},
    {"$SQL$VIEWS", "Stored procedures", "view", "The name of the view", "View name cannot be blank",
     "Error in ViewAddBegin: View already exists: %s", "No view table is available for this database",
     "View %s was not found", "Error loading view %s", true},
    {"$SQL$FUNCTIONS", "Functions", "function", "The name of the function", "Function name cannot be blank",
     "Error in FunctionAddBegin: Function already exists: %s", "No function table exists for this databaset",
     "Function %s was not found", "Error loading function %s", true},
    {"$SQL$TRIGGERS", "Triggers", "trigger", "The name of the trigger", "Trigger name cannot be blank",
     "Error in TriggerAddBegin: Trigger already exists: %s", "No trigger table is available for this database",
     "Trigger %s was not found", "Error loading trigger %s", false},
};

// Indexed by kind. While an entry is null, Search accepts any TzkSqlRootNode for that kind. The
// classes are not owned and must outlive their use here.
const TzkSqlNode::TClass* gNodeClasses[zkSqlPSMKindCount] = {};
// Read once, in the constructor, so a factory set later affects only dictionaries made afterwards.
TzkSqlPSMResolverFactory gResolverFactory = nullptr;

const TzkKindInfo& KindInfo(TzkSqlPSMKind kind) { return kKinds[static_cast<size_t>(kind)]; }

bool IsTrigger(TzkSqlPSMKind kind) { return kind == TzkSqlPSMKind::Trigger; }

}  // namespace

void zkSetSqlPSMNodeClass(TzkSqlPSMKind kind, const TzkSqlNode::TClass* cls) noexcept {
  gNodeClasses[static_cast<size_t>(kind)] = cls;
}

void zkSetSqlPSMResolverFactory(TzkSqlPSMResolverFactory factory) noexcept { gResolverFactory = factory; }

// ---- Life ----------------------------------------------------------------------------

TzkSqlPSMDictionary::TzkSqlPSMDictionary(TzkSqlDatabaseProxy& database, TzkSqlPSMDictionaryMode mode)
    : database_(database), mode_(mode) {
  TzkServerDatabase& server = database_.ServerDatabaseRef();
  // Serialised with the folder's other users while the tables are opened,
  // made and upgraded.
  TzkServerFolder& folder = *server.Folder();
  TzkPadlockGuard tables(folder.TableLock());
  if (gResolverFactory) resolvers_ = gResolverFactory(database_);
  // The resolvers above are made in this mode too; only the tables are left out, so every slot
  // stays null.
  if (mode_ == dmDisabled) return;
  // The database stays in use while its tables are made.
  server.IncUseCount();
  // OpenOrCreate swallows std::exception around its table work, so this handler serves what gets
  // past that. The use count must drop on both paths.
  try {
    for (TzkSqlPSMKind kind :
         {TzkSqlPSMKind::Procedure, TzkSqlPSMKind::View, TzkSqlPSMKind::Function, TzkSqlPSMKind::Trigger})
      OpenOrCreate(kind);
  } catch (...) {
    server.DecUseCount();
    throw;
  }
  server.DecUseCount();
}

TzkSqlPSMDictionary::~TzkSqlPSMDictionary() {
  // The resolvers go before the tables, whatever order the members are declared in.
  resolvers_.reset();
  for (auto& table : tables_) table.reset();
}

void TzkSqlPSMDictionary::Lock() {
  lock_.Lock();
  // Raised only once the lock is held, and lowered in Unlock before it is released, so a positive
  // count means that the lock is held. Lowering it after the release would leave a moment with a
  // positive count and no holder.
  lockCount_.fetch_add(1, std::memory_order_acq_rel);
}

void TzkSqlPSMDictionary::Unlock() {
  zkAssert(lockCount_.load(std::memory_order_acquire) > 0, "routine store unlocked more often than locked");
  lockCount_.fetch_sub(1, std::memory_order_acq_rel);
  lock_.Unlock();
}

void TzkSqlPSMDictionary::AssertLocked() const {
  // The count shows that the lock is held, not which thread holds it; callers must see to that
  // themselves.
  zkAssert(lockCount_.load(std::memory_order_acquire) > 0, "routine store used without its lock");
}

void TzkSqlPSMDictionary::CheckEnabled() const {
  // Used by the operations that must not pass silently. Exists, List, Info and the searches report
  // nothing found in this mode instead.
  if (mode_ == dmDisabled) throw EzkSqlPSMException(zkErrNotSupported);
}

TzkSqlTableProxy& TzkSqlPSMDictionary::TableOrRaise(TzkSqlPSMKind kind) const {
  TzkSqlTableProxy* table = tables_[Index(kind)].get();
  if (!table) throw Exception(KindInfo(kind).noTable);
  return *table;
}

// ---- Opening, making and upgrading the tables ------------------------------------------

std::unique_ptr<TzkSqlTableProxy> TzkSqlPSMDictionary::OpenKindTable(TzkSqlPSMKind kind) {
  const bool writable = database_.ServerDatabaseRef().OpenMode() != zkOpenReadOnly;
  std::unique_ptr<TzkSqlTableProxy> table =
      database_.OpenTable(nullptr, {}, {}, false, writable ? 1 : 0, {}, KindInfo(kind).table);
  // The store keeps the cursor open for its life.
  if (table) {
    // UpgradeNameFields gives this count back before it closes the cursor. A cursor of another
    // type, or none, makes the cast yield null and is left alone.
    if (auto* cursor = dynamic_cast<TzkExtendableServerObject*>(table->GetCursor())) cursor->IncUseCount();
  }
  return table;
}

void TzkSqlPSMDictionary::CreateKindTable(TzkSqlPSMKind kind) {
  const TzkKindInfo& info = KindInfo(kind);
  TzkSqlFieldDefList columns;
  const TzkVariant none;
  columns.Add("Name", info.nameDescription, nullptr, nullptr, false, 0, none, true, 1, 1, zktNullString, 128, 0);
  // Only triggers have this column, and OpenOrCreate refuses a trigger table without it.
  if (IsTrigger(kind))
    columns.Add("Target", "The name of the target table for the trigger", nullptr, nullptr, false, 0, none, true, 1,
                1, zktNullString, 128, 0);
  columns.Add("Description", "A descriptive explanation", nullptr, nullptr, false, 0, none, false, 1, 1,
              zktWideString, 128, 0);
  columns.Add("Code", "The actual code", nullptr, nullptr, false, 0, none, false, 1, 1, zktBlob, 0, 0);
  columns.Add("Source", zkFormat("The SQL source block the %s was defined with", info.word), nullptr, nullptr, false,
              0, none, false, 1, 1, zktBlobWideMemo, 0, 0);
  if (IsTrigger(kind)) {
    columns.Add("Order", "Firing order. Zero is first. Placeholder - not currently utilized.", nullptr, nullptr,
                false, 0, none, false, 1, 1, zktWord32, 4, 0);
    columns.Add("Disabled", "When true, prevents the trigger from firing. Placeholder - not currently utilized.",
                nullptr, nullptr, false, 0, none, false, 1, 1, zktBoolean, 1, 0);
  }
  columns.Add("Filler", "Empty spaced for future enhancements", nullptr, nullptr, false, 0, none, false, 1, 1,
              zktByteArray, 16, 0);
  TzkSqlTableDefinition definition;
  definition.Name = info.table;
  // The mode's number is used directly as the table kind, so the enumerators must keep matching
  // the kinds. dmDisabled does not get here, as the constructor returns first.
  definition.Kind = static_cast<int32_t>(mode_);
  definition.Description = info.tableDescription;
  definition.BlockSizeIndex = 0;
  definition.InitialSize = 4;
  definition.GrowSize = 1;
  // Only a pointer is stored, so the column list has to stay alive until CreateTable returns.
  definition.Columns = &columns;
  database_.CreateTable(definition);
}

// Works on a local table and fills the slot in tables_ as the last step, so each early return, and
// each std::exception caught below, leaves the kind without a table rather than with a
// half-prepared one.
void TzkSqlPSMDictionary::OpenOrCreate(TzkSqlPSMKind kind) {
  const TzkKindInfo& info = KindInfo(kind);
  std::unique_ptr<TzkSqlTableProxy> table;
  try {
    if (database_.TableExists(info.table, {})) {
      table = OpenKindTable(kind);
      if (!table) return;
      const TzkSqlFieldProxy* name = table->FieldByName("Name");
      const TzkSqlFieldProxy* target = IsTrigger(kind) ? table->FieldByName("Target") : nullptr;
      // A table without the fields the store reads cannot serve it.
      if (!name || (IsTrigger(kind) && !target)) return;
      // A table whose key fields have another string type is rebuilt with zktNullString fields,
      // the type that CreateKindTable uses.
      if (name->GetRealType() != zktNullString || (target && target->GetRealType() != zktNullString)) {
        // Ownership moves into the call, which closes the table, so it has to be opened again
        // whatever the result was.
        static_cast<void>(UpgradeNameFields(std::move(table), kind));
        table = OpenKindTable(kind);
        if (!table) return;
      }
    } else if (database_.ServerDatabaseRef().OpenMode() != zkOpenReadOnly) {
      CreateKindTable(kind);
      table = OpenKindTable(kind);
      if (!table) return;
    } else {
      return;
    }
    // EnsureIndex also makes its index the active one, so the order matters: ixName comes last and
    // stays active for FindRow.
    if (IsTrigger(kind)) EnsureIndex(*table, kTargetIndex, "Target", zkDuplicatesAllowed);
    EnsureIndex(*table, kNameIndex, "Name", zkDuplicatesNone);
  } catch (const std::exception&) {
    // A folder whose table cannot be made or read (read-only, damaged)
    // still serves SQL: the kind stays without table.
    return;
  }
  tables_[Index(kind)] = std::move(table);
}

// Copies the table's dictionary, changes the name fields in the copy, maps old fields to new ones
// and has the table restructured from that. It takes the table over because it must be closed
// before the restructure. Returns true when the restructure reports 0.
bool TzkSqlPSMDictionary::UpgradeNameFields(std::unique_ptr<TzkSqlTableProxy> table, TzkSqlPSMKind kind) {
  TzkAbstractCursor& cursor = *table->GetCursor();
  if (auto* object = dynamic_cast<TzkExtendableServerObject*>(&cursor)) object->DecUseCount();
  auto copy = std::make_unique<TzkDataDictionary>();
  copy->Assign(cursor.GetTableDescriptor());
  auto mapping = std::make_unique<TzkTableMapperDescriptor>();
  // Built while the copy still equals the source, so the fields pair up one to one; the types
  // change only afterwards.
  mapping->BuildDefaultMapping(*cursor.GetTableDescriptor(), *copy, dlaFail);
  std::vector<const char*> names{"Name"};
  if (IsTrigger(kind)) names.push_back("Target");
  TzkFieldsDescriptor& fields = *copy->GetFieldsDescriptor();
  for (const char* fieldName : names) {
    const int32_t index = fields.GetFieldIndex(fieldName);
    if (index < 0) throw Exception(zkFormat("Internal error. System table field not found:%s", fieldName));
    TzkFieldDescriptor& field = *fields.GetField(index);
    // Only the type changes; the field keeps its units and decimals.
    zkSqlRetypeField(field, zktNullString, field.GetUnits(), field.GetDecimals());
  }
  // Retyping can change how much room a field takes, so the layout is worked out again before the
  // copy is used.
  fields.RecalcLayout();
  // The password and the name are fetched while the table is still open, because the table object
  // is destroyed before the restructure needs them. After CloseCursor the reference `cursor` must
  // not be used either.
  std::string password;
  if (TzkServerTableCursor* tableCursor = table->GetTableCursor())
    password = tableCursor->Table().Root().GetPassword();
  const std::string tableName = table->GetTableName();
  table->CloseCursor();
  table.reset();
  return zkSqlRunRestructure(database_.ServerDatabaseRef(), tableName, password, *mapping, *copy) == 0;
}

void TzkSqlPSMDictionary::EnsureIndex(TzkSqlTableProxy& table, std::string_view indexName,
                                      std::string_view fieldName, uint8_t duplicates) {
  // Not primary: the flag would only make the table count as having a
  // primary key.
  if (!table.IndexExists(indexName)) table.AddIndex(indexName, {std::string(fieldName)}, duplicates, false, true);
  // Done for an existing index as well, since callers rely on the index being active and not just
  // present.
  table.SetActiveIndex(indexName);
}

// ---- Operations --------------------------------------------------------------------------

bool TzkSqlPSMDictionary::FindRow(TzkSqlTableProxy& table, std::string_view name) {
  // Narrows the active index to the one name and moves to its first row. On success the cursor
  // stays there, which is what Delete, Load and Info work on. The range also stays set afterwards.
  table.SetRangeToValue(TzkVariant::FromString(std::string(name)));
  return table.First();
}

std::unique_ptr<TzkMemoryStream> TzkSqlPSMDictionary::AddBegin(TzkSqlPSMKind kind, std::string_view name) {
  AssertLocked();
  CheckEnabled();
  if (name.empty()) throw Exception(KindInfo(kind).blankName);
  // Exists answers false when the kind has no table, so a missing table comes to light only in
  // AddEnd.
  if (Exists(kind, name)) throw Exception(zkFormat(KindInfo(kind).exists, std::string(name)));
  // Nothing is written or reserved yet. The lock should be kept until AddEnd, or another caller
  // could add the same name in between.
  return std::make_unique<TzkMemoryStream>();
}

// The stream comes by reference and is released only at the end, so if a step throws, the caller
// still owns it. The target is ignored for kinds other than triggers.
void TzkSqlPSMDictionary::AddEnd(TzkSqlPSMKind kind, std::string_view name, std::string_view target,
                                 std::u16string_view description, std::unique_ptr<TzkMemoryStream>& stream,
                                 std::u16string_view source) {
  AssertLocked();
  CheckEnabled();
  TzkSqlTableProxy& table = TableOrRaise(kind);
  zkAssert(stream != nullptr, "AddEnd without a stream");
  // Starts a fresh record, so nothing of the row last visited is carried over. Order, Disabled and
  // Filler are not assigned below and keep what this call gives them.
  table.InitRecord();
  static_cast<void>(table.FieldByName("Name")->SetValue(TzkVariant::FromString(std::string(name)), false, false));
  if (IsTrigger(kind))
    static_cast<void>(
        table.FieldByName("Target")->SetValue(TzkVariant::FromString(std::string(target)), false, false));
  static_cast<void>(
      table.FieldByName("Description")->SetValue(TzkVariant::FromWideString(std::u16string(description)), false, false));
  static_cast<void>(
      table.FieldByName("Source")->SetValue(TzkVariant::FromWideString(std::u16string(source)), false, false));
  const int64_t size = stream->Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The caller's writing has left the position at the end, so the stream is rewound to copy it
  // from its first byte.
  stream->SetPosition(0);
  if (size > 0) stream->ReadBuffer(bytes.data(), size);
  static_cast<void>(table.FieldByName("Code")->SetValue(TzkVariant::FromByteArray(std::move(bytes)), false, false));
  static_cast<void>(table.InsertRecord(false));
  stream.reset();
}

void TzkSqlPSMDictionary::Delete(TzkSqlPSMKind kind, std::string_view name) {
  AssertLocked();
  CheckEnabled();
  TzkSqlTableProxy& table = TableOrRaise(kind);
  if (!FindRow(table, name)) throw Exception(zkFormat(KindInfo(kind).notFound, std::string(name)));
  // Deletes the row that FindRow has just moved to, so nothing may move the cursor in between.
  if (const TzkErrorCode code = table.DeleteRecord()) throw EzkSqlDatabaseProxyException(code);
}

bool TzkSqlPSMDictionary::Exists(TzkSqlPSMKind kind, std::string_view name) {
  AssertLocked();
  TzkSqlTableProxy* table = tables_[Index(kind)].get();
  if (mode_ == dmDisabled || !table) return false;
  return FindRow(*table, name);
}

std::unique_ptr<TStringList> TzkSqlPSMDictionary::List(TzkSqlPSMKind kind) {
  AssertLocked();
  auto list = std::make_unique<TStringList>();
  TzkSqlTableProxy* table = tables_[Index(kind)].get();
  if (mode_ == dmDisabled || !table) return list;
  // Drops the range a former FindRow left behind; without this, a list taken after looking up P1
  // would hold P1 alone.
  static_cast<void>(table->ResetRange());
  for (bool more = table->First(); more; more = table->Next()) {
    TzkVariant name;
    table->FieldByName("Name")->GetValue(nullptr, name);
    list->Add(name.AsAnsiString());
  }
  return list;
}

std::unique_ptr<TzkMemoryStream> TzkSqlPSMDictionary::Load(TzkSqlPSMKind kind, std::string_view name) {
  AssertLocked();
  CheckEnabled();
  TzkSqlTableProxy& table = TableOrRaise(kind);
  if (!FindRow(table, name)) throw Exception(zkFormat(KindInfo(kind).loadError, std::string(name)));
  TzkVariant code;
  table.FieldByName("Code")->GetValue(nullptr, code);
  auto stream = std::make_unique<TzkMemoryStream>();
  // A Code value that is no array, or an empty one, gives an empty stream instead of an error; the
  // reader then fails on its first byte.
  if (code.IsArray() && !code.Bytes().empty())
    stream->WriteBuffer(code.Bytes().data(), static_cast<int64_t>(code.Bytes().size()));
  // Writing has moved the position to the end, and a reader starts at the current position.
  stream->SetPosition(0);
  return stream;
}

void TzkSqlPSMDictionary::Release(std::unique_ptr<TzkMemoryStream> stream) {
  AssertLocked();
  CheckEnabled();
  // The stream is a private copy of the Code field, so freeing it touches no table.
  stream.reset();
}

// Returns false for an unknown name or a kind without table, and then leaves the output strings as
// they were. `target` may be null and is filled for triggers only.
bool TzkSqlPSMDictionary::Info(TzkSqlPSMKind kind, std::string_view name, std::u16string& source,
                               std::u16string& description, std::string* target) {
  AssertLocked();
  TzkSqlTableProxy* table = tables_[Index(kind)].get();
  if (mode_ == dmDisabled || !table || !FindRow(*table, name)) return false;
  TzkVariant value;
  table->FieldByName("Source")->GetValue(nullptr, value);
  source = value.IsNull() ? std::u16string() : zkVarToWideStr(value);
  table->FieldByName("Description")->GetValue(nullptr, value);
  description = value.IsNull() ? std::u16string() : zkVarToWideStr(value);
  if (target && IsTrigger(kind)) {
    table->FieldByName("Target")->GetValue(nullptr, value);
    *target = value.IsNull() ? std::string() : value.AsAnsiString();
  }
  return true;
}

std::unique_ptr<TStringList> TzkSqlPSMDictionary::TriggerListForTable(std::string_view tableName) {
  AssertLocked();
  auto list = std::make_unique<TStringList>();
  TzkSqlTableProxy* table = tables_[Index(TzkSqlPSMKind::Trigger)].get();
  if (mode_ == dmDisabled || !table) return list;
  try {
    // Rows are now picked by target table instead of name. ixName must be active again on every
    // way out, or the next FindRow would compare trigger names with target tables.
    table->SetActiveIndex(kTargetIndex);
    table->SetRangeToValue(TzkVariant::FromString(std::string(tableName)));
    for (bool more = table->First(); more; more = table->Next()) {
      TzkVariant name;
      table->FieldByName("Name")->GetValue(nullptr, name);
      list->Add(name.AsAnsiString());
    }
  } catch (...) {
    table->SetActiveIndex(kNameIndex);
    throw;
  }
  table->SetActiveIndex(kNameIndex);
  return list;
}

// ---- Dependency searches ------------------------------------------------------------------

bool TzkSqlPSMDictionary::Search(TzkSqlPSMKind kind, std::string_view skip, std::string_view tableName,
                                 const std::string* column, std::string& name) {
  AssertLocked();
  if (mode_ == dmDisabled || !tables_[Index(kind)]) return false;
  // The names are collected before anything is loaded, because Load moves the same cursor and
  // narrows its range, which would break a walk over the table.
  const std::unique_ptr<TStringList> names = List(kind);
  const std::string table(tableName);
  for (int i = 0; i < names->Count(); ++i) {
    const std::string candidate = (*names)[i];
    if (!skip.empty() && zkSameTextAscii(candidate, skip)) continue;
    std::unique_ptr<TzkMemoryStream> stream = Load(kind, candidate);
    bool refers = false;
    {
      // The reader refers to the stream without owning it, so this block ends its life, and the
      // node's, before the stream is handed to Release.
      TzkSqlPSMReader reader(*stream);
      std::unique_ptr<TzkSqlNode> node = reader.ReadNode(nullptr);
      const TzkSqlNode::TClass* expected = gNodeClasses[Index(kind)];
      auto* root = dynamic_cast<TzkSqlRootNode*>(node.get());
      // An object that cannot be read or has the wrong class ends the whole search with an
      // exception, so it is not mistaken for one without references.
      if (!root || (expected && !node->InheritsFrom(*expected))) throw EInvalidCast(SInvalidCast);
      refers = column ? root->ReferencesColumn(table, *column) : root->ReferencesTable(table);
    }
    Release(std::move(stream));
    if (refers) {
      // Set only on a hit; after a search that finds nothing the caller's name is unchanged.
      name = candidate;
      return true;
    }
  }
  return false;
}

bool TzkSqlPSMDictionary::FindReferencingTable(TzkSqlPSMKind kind, std::string_view table, std::string& name) {
  // `name` is input and output at once, so the name to skip is copied first. If P1 and P2 both use
  // table T, a procedure search entered with P1 reports P2. For triggers the incoming name has no
  // effect.
  const std::string skip = KindInfo(kind).skipsOwnName ? name : std::string();
  return Search(kind, skip, table, nullptr, name);
}

bool TzkSqlPSMDictionary::FindReferencingColumn(TzkSqlPSMKind kind, std::string_view table, std::string_view column,
                                                std::string& name) {
  // Search takes the column by pointer, with null meaning a search for the table alone, so the
  // text needs a string that lives through the call.
  const std::string text(column);
  // Nothing is skipped here: the incoming name is ignored, and an object of that name can itself
  // be the hit.
  return Search(kind, {}, table, &text, name);
}
