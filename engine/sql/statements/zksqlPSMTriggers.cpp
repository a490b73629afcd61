// CREATE TRIGGER, DROP ROUTINE (PROCEDURE, FUNCTION) and DROP TRIGGER.
#include "zkllFormat.h"
#include "zkllWideString.h"
#include "zksqlCondExp.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlFunctionOrganizer.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlPSMDictionary.h"
#include "zksqlProxies.h"
#include "zksqlTableExp.h"

namespace {

TzkWideString Wide(std::string_view text) { return zkStringToWideString(text); }

// Strips spaces, tabs and line ends from both sides; text made up only of them gives an empty
// string. For "  a > 1\r\n", first is 2 and last is 6, so substr takes 5 characters, "a > 1".
std::string Trimmed(std::string text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Reads a node that may be absent from the stream. An absent node comes back as a null pointer,
// while a node of another class raises an error.
template <class T>
std::unique_ptr<T> ReadOptional(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  std::unique_ptr<TzkSqlNode> node = reader.ReadOptionalNode(parent);
  // This test is what makes the static_cast below valid. Ownership is released only after it
  // passes, so a node of the wrong class is still freed when the exception leaves.
  if (node && !node->InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

// The FROM items of a trigger body naming a table (TTableReferenceData).
struct TTableReferenceData {
  // Borrowed from the caller, so the string must outlive the walk.
  const std::string* table;
  bool found;
};

void TableReferenceVisitor(void* userData, TzkSqlNode* node, void*) {
  auto& data = *static_cast<TTableReferenceData*>(userData);
  // A visitor returns nothing and so cannot end the walk; once a match is found, the remaining
  // nodes are passed over here.
  if (data.found) return;
  if (auto* ref = dynamic_cast<TzkSqlTableRef*>(node)) {
    // A FROM item without a table name is matched by its function name, so a routine used as a row
    // source counts as a reference too.
    data.found = zkSameTextAscii(ref->GetTableName(), *data.table) ||
                 (ref->GetTableName().empty() && zkSameTextAscii(ref->GetFunctionName(), *data.table));
  }
}

// The first node below the root whose stream form loses its meaning.
void LossyVisitor(void* userData, TzkSqlNode* node, void*) {
  // userData is the address of the caller's node pointer, which must start out null. The first
  // refused node is kept and later ones leave it alone.
  auto& refused = *static_cast<TzkSqlNode**>(userData);
  if (refused || !node->IsRootNode()) return;
  if (auto* root = dynamic_cast<TzkSqlRootNode*>(node); root && !root->KeepsMeaningInNodeStream()) refused = node;
}

// Turns a missing store into an exception, so that callers can work with a reference and need no
// null test of their own.
TzkSqlPSMDictionary& StoreOf(TzkSqlDatabaseProxy& database) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (!store) throw EzkSqlPSMException("The database has no routine store");
  return *store;
}

// Raises the same text as StoreOf, so the user reads one message whichever of the two is missing.
TzkSqlDatabaseResolvers& ResolversOf(TzkSqlDatabaseProxy& database) {
  TzkSqlDatabaseResolvers* resolvers = zkSqlDatabaseResolvers(database);
  if (!resolvers) throw EzkSqlPSMException("The database has no routine store");
  return *resolvers;
}

}  // namespace

// ---- CREATE TRIGGER ------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCREATETRIGGER::StaticClassInfo() noexcept {
  // One static object exists per class, created on the first call. Code elsewhere compares the
  // addresses of these objects, so a class must not have a second one. The parent passed here has
  // to be the C++ base class, since InheritsFrom decides whether a cast is allowed.
  static const TClass info("TzkSqlCREATETRIGGER", &TzkSqlCREATE::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCREATETRIGGER>);
  return info;
}

TzkSqlCREATETRIGGER::TzkSqlCREATETRIGGER(TzkSqlNode* parent) : TzkSqlCREATE(parent) {}
TzkSqlCREATETRIGGER::~TzkSqlCREATETRIGGER() = default;

// Gives the WHEN condition as trimmed SQL. Without a condition it returns false and leaves text as
// the caller had it, so the result must be tested before text is used.
bool TzkSqlCREATETRIGGER::GetConditionText(std::string& text) const {
  if (!When) return false;
  TzkWideString sql;
  When->EmitSQL(sql);
  text = Trimmed(zkWideStringToString(sql));
  return true;
}

// Works like GetConditionText, but for the column list of UPDATE OF. False means the trigger has
// no such list.
bool TzkSqlCREATETRIGGER::GetUpdateOfText(std::string& text) const {
  if (!UpdateOf) return false;
  TzkWideString sql;
  UpdateOf->EmitSQL(sql);
  text = Trimmed(zkWideStringToString(sql));
  return true;
}

// Never yields a column: it either raises an error or returns null. The prefix tests run before
// raiseIfMissing is looked at, so a wrong OLD or NEW prefix raises even for a caller that asked
// for a quiet lookup. The empty qualifier is kept out of them because it would equal a reference
// name that was not set.
TzkSqlFieldProxy* TzkSqlCREATETRIGGER::ResolveColumn(TzkSqlContext*, bool, const std::string& qualifier,
                                                     const std::string& name, const std::string& posText,
                                                     TzkSqlNode*, int32_t, bool&, bool raiseIfMissing) {
  if (!qualifier.empty()) {
    // The trigger's own name for the old row and the plain word OLD are both refused. With the old
    // row named "o", o.Price and OLD.Price end in the same error.
    if (zkSameTextAscii(qualifier, GetOldReferenceName()) || zkSameTextAscii(qualifier, "OLD"))
      throw EzkSqlPSMException("Invalid use of OLD. pseudo-table prefix.");
    if (zkSameTextAscii(qualifier, GetNewReferenceName()) || zkSameTextAscii(qualifier, "NEW"))
      throw EzkSqlPSMException("Invalid use of trigger pseudo-table prefix.");
  }
  if (!raiseIfMissing) return nullptr;
  if (qualifier.empty()) throw EzkSqlPSMException("Unknown column " + name + posText);
  throw Exception(zkFormat("No node could resolve the column name %s.%s %s", qualifier, name, posText));
}

// Every check comes before the store is touched; the exclusive open is
// held to the end and freed on every way out.
TzkErrorCode TzkSqlCREATETRIGGER::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlDatabaseProxy& database = GetDatabaseProxy().GetDatabase(GetDatabaseName());
  const std::string target = GetTargetName();
  // A "#" name is refused before it is opened: a temporary table's shared
  // open would fail first and hide the reason.
  if (!target.empty() && target[0] == '#') throw Exception("Triggers on temporary tables are not supported");
  {
    // A table that cannot be opened at all is reported here, apart from one that is merely in use,
    // which fails at the exclusive open below. The block closes this proxy before the exclusive
    // open is requested.
    std::unique_ptr<TzkSqlTableProxy> shared = database.OpenTable(this, {}, {}, false, 1, {}, target);
    if (!shared) RaiseCannotOpenTable(target);
  }
  std::unique_ptr<TzkSqlTableProxy> exclusive = database.OpenTable(this, {}, {}, false, 2, {}, target);
  if (!exclusive)
    RaiseStatementError("Unable to obtain exclusive access to table: \"" + target + "\"" + target_.PosText());
  // Catches a temporary table whose name does not begin with "#", which only the opened proxy can
  // tell.
  if (exclusive->IsTemporary())
    throw Exception("Triggers on temporary tables are not supported");
  TzkSqlNode* refused = nullptr;
  // The walk starts at the body rather than at this node, so the trigger itself is not tested.
  // Queries are included, which lets a refused statement inside a nested query be found as well.
  if (Body) Body->EnumerateNodes(&LossyVisitor, &refused, nullptr, true);
  if (refused) {
    TzkWideString text;
    // The message shows the SQL of the refused node alone, so the user can find it in a long body.
    refused->EmitSQL(text);
    throw Exception("This statement cannot be stored in a routine: " + zkWideStringToString(text));
  }
  // Must be set before StoreTrigger, which is handed this node, because SaveToPSM writes the id
  // into the stream. Without a context or a locale it is 0.
  localeId_ = context && context->Locale() ? context->Locale()->GetLocale() : 0;
  ResolversOf(database).Triggers().StoreTrigger(database, GetName(), target, *this, Description, SourceText);
  return 0;
}

// Looks through the body, nested queries included, for a FROM item with this name. A trigger
// without a body refers to nothing.
bool TzkSqlCREATETRIGGER::ReferencesTable(const std::string& table) {
  if (!Body) return false;
  TTableReferenceData data{&table, false};
  Body->EnumerateNodes(&TableReferenceVisitor, &data, nullptr, true);
  return data.found;
}

// A column can be named in the body or in the UPDATE OF list. The list belongs to the target
// table, so it is searched only when that table is asked about. For a trigger on Orders with
// UPDATE OF Price, Orders and Price match through the list, while Items and Price can match
// through the body alone.
bool TzkSqlCREATETRIGGER::ReferencesColumn(const std::string& table, const std::string& column) {
  if (Body && zkSqlTreeReferencesColumn(Body.get(), table, column)) return true;
  if (!UpdateOf || !zkSameTextAscii(table, GetTargetName())) return false;
  for (int32_t i = 0; i < UpdateOf->GetCount(); ++i) {
    // List items of another class give null here and are skipped.
    const auto* item = dynamic_cast<const TzkSqlInsertItem*>(UpdateOf->GetItem(i));
    if (item && zkSameTextAscii(item->GetName(), column)) return true;
  }
  return false;
}

// True when the body changed something; without a body there is nothing to do and the answer is
// false.
bool TzkSqlCREATETRIGGER::Simplify() { return Body && Body->Simplify(); }

void TzkSqlCREATETRIGGER::Unprepare() {
  if (Body) Body->Unprepare();
}

void TzkSqlCREATETRIGGER::SetDatabase(IzkSqlDatabaseLink* database) {
  // The base class is given the link first, then the body gets the same one, so that its
  // statements work on the same database as the trigger.
  TzkSqlCREATE::SetDatabase(database);
  if (Body) Body->SetDatabase(database);
}

// A trigger node can be neither copied nor compared: this method, Clone and Equals all raise. Code
// that clones or compares whole trees must not be handed one.
void TzkSqlCREATETRIGGER::Assign(const TzkSqlNode&) { RaiseNotImplemented("TzkSqlCREATETRIGGER.Assign"); }
std::unique_ptr<TzkSqlNode> TzkSqlCREATETRIGGER::Clone(TzkSqlNode*) const {
  RaiseNotImplemented("TzkSqlCREATETRIGGER.Clone");
}
bool TzkSqlCREATETRIGGER::Equals(const TzkSqlNode&) const { RaiseNotImplemented("TzkSqlCREATETRIGGER.Equals"); }

// Version 2 bodies carry the locale id after the engine version.
void TzkSqlCREATETRIGGER::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The reads must follow the order in which SaveToPSM writes, since the fields carry no names. A
  // new field needs a change in both methods and a version test for older streams.
  StoredVersion = reader.ReadInteger();
  // An older stream has no locale id. Reading one anyway would consume the start of the trigger
  // name and shift every field after it, so 0 is used instead.
  localeId_ = reader.GetVersion() >= 2 ? reader.ReadInteger() : 0;
  name_.Set(reader.ReadString());
  databaseName_.Set(reader.ReadString());
  target_.Set(reader.ReadString());
  Description = reader.ReadWideString();
  Events = static_cast<uint8_t>(reader.ReadInteger());
  Timing = static_cast<uint8_t>(reader.ReadInteger());
  Body = reader.ReadNodeAs<TzkSqlStatementBlock>(this);
  SourceText = reader.ReadWideString();
  // The column list and the condition may be missing, unlike the body, which SaveToPSM insists on.
  UpdateOf = ReadOptional<TzkSqlNodeList>(reader, this);
  oldName_.Set(reader.ReadString());
  newName_.Set(reader.ReadString());
  When = ReadOptional<TzkSqlCondExp>(reader, this);
}

void TzkSqlCREATETRIGGER::SaveToPSM(TzkSqlPSMWriter& writer) const {
  // The current engine version is written, not the StoredVersion read earlier, so saving a loaded
  // trigger again renews its version.
  writer.WriteInteger(zkSqlRoutineStreamEngineVersion);
  writer.WriteInteger(localeId_);
  writer.WriteString(GetName());
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetTargetName());
  writer.WriteWideString(Description);
  writer.WriteInteger(Events);
  writer.WriteInteger(Timing);
  // The fields above have already been written when this raises, so the writer's content is
  // incomplete and must be dropped by the caller.
  if (!Body) throw EWriteError("A trigger without a body cannot be written");
  writer.WriteNode(*Body);
  writer.WriteWideString(SourceText);
  writer.WriteOptionalNode(UpdateOf.get());
  writer.WriteString(GetOldReferenceName());
  writer.WriteString(GetNewReferenceName());
  writer.WriteOptionalNode(When.get());
}

void TzkSqlCREATETRIGGER::EmitSQL(TzkWideString& text) const {
  // Assigns rather than appends, so whatever the caller had in text is lost.
  text = u"CREATE TRIGGER ";
  if (const std::string database = GetDatabaseName(); !database.empty()) text += Wide(database) + u".";
  text += Wide(GetName());
  // BEFORE needs no trailing space because each event word brings a leading one. Any timing other
  // than zkSqlTriggerAfter is shown as BEFORE.
  text += Timing == zkSqlTriggerAfter ? u" AFTER " : u" BEFORE";
  // Events is a set of bits, so the three tests are independent and one trigger may show several
  // words.
  if (Events & zkSqlTriggerOnInsert) text += u" INSERT ";
  if (Events & zkSqlTriggerOnUpdate) text += u" UPDATE ";
  if (Events & zkSqlTriggerOnDelete) text += u" DELETE ";
  text += u" ON " + Wide(GetTargetName()) + u" ";
  if (When) {
    // The child writes into a string of its own: EmitSQL starts by assigning its argument, and
    // passing text would wipe out the part built so far.
    TzkWideString condition;
    When->EmitSQL(condition);
    text += u" WHEN (" + condition + u") ";
  }
  if (Body) {
    TzkWideString body;
    Body->EmitSQL(body);
    text += body;
  }
}

void TzkSqlCREATETRIGGER::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                         bool includeQueries) {
  // Reports the trigger before its body, so a visitor sees a parent ahead of its children.
  callback(userData, this, data);
  if (Body) Body->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- DROP ROUTINE ----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDROPROUTINE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROPROUTINE", &TzkSqlDROP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlDROPROUTINE>);
  return info;
}

TzkSqlDROPROUTINE::TzkSqlDROPROUTINE(TzkSqlNode* parent) : TzkSqlDROP(parent) {}
TzkSqlDROPROUTINE::~TzkSqlDROPROUTINE() = default;

// Raises an error naming the first object that still refers to the routine, and returns quietly
// when there is none. Kinds are searched in table order, so a trigger is reported ahead of a view
// when both refer to it.
void TzkSqlDROPROUTINE::CheckDependents(const std::string& name, TzkSqlDatabaseProxy& database) {
  struct TKind {
    TzkSqlPSMKind kind;
    const char* word;
    // Set for the kinds a dropped routine can belong to. A routine that calls itself would
    // otherwise block its own removal.
    bool skipsItself;
  };
  static constexpr TKind kKinds[] = {
      {TzkSqlPSMKind::Trigger, "trigger", false},
      {TzkSqlPSMKind::Function, "user-defined function", true},
      {TzkSqlPSMKind::Procedure, "stored procedure", true},
      {TzkSqlPSMKind::View, "view", false},
  };
  TzkSqlPSMDictionary& store = StoreOf(database);
  // Execute already holds this lock when it calls here, so the guard must allow nesting.
  TzkSqlPSMLockGuard lock(store);
  for (const TKind& k : kKinds) {
    // The function and procedure searches skip the routine itself.
    std::string found = k.skipsItself ? name : std::string();
    // found works both ways: it goes in as the name to skip, or empty to skip nothing, and comes
    // back as the name of the referring object.
    if (store.FindReferencingTable(k.kind, name, found))
      throw Exception(
          zkFormat("The routine \"%s\" cannot be dropped. It is referred to from the %s \"%s\"", name, k.word, found));
  }
}

TzkErrorCode TzkSqlDROPROUTINE::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlDatabaseProxy& database = TargetDatabase(GetDatabaseName());
  TzkSqlPSMDictionary& store = StoreOf(database);
  TzkStoredProcsResolver& resolver = ResolversOf(database).StoredProcs();
  const std::string name = GetName();
  // Held from the existence test through the dependents check to the deletion, so the answer of
  // one step still holds in the next. It is released on return or when an exception leaves.
  TzkSqlPSMLockGuard lock(store);
  switch (Kind) {
    case zkDropProcedure:
      if (store.ProcedureExists(name)) {
        // DROP PROCEDURE and DROP FUNCTION check for dependents whether or not Restrict is set;
        // only DROP ROUTINE below makes the check depend on it.
        CheckDependents(name, database);
        resolver.DeleteProcedure(database, name);
      } else if (!IfExists) {
        // With IF EXISTS a missing routine is no error, and the statement ends with 0 having
        // changed nothing.
        throw EzkSqlPSMException(zkFormat("No procedure found with the name \"%s\"", name));
      }
      break;
    case zkDropFunction:
      if (store.FunctionExists(name)) {
        CheckDependents(name, database);
        resolver.DeleteFunction(database, name);
      } else if (!IfExists) {
        throw EzkSqlPSMException(zkFormat("No function found with the name \"%s\"", name));
      }
      break;
    default:
      // Functions are looked up first. If a function and a procedure share the name, one DROP
      // ROUTINE removes the function and leaves the procedure in place.
      if (store.FunctionExists(name)) {
        if (Restrict) CheckDependents(name, database);
        resolver.DeleteFunction(database, name);
      } else if (store.ProcedureExists(name)) {
        if (Restrict) CheckDependents(name, database);
        resolver.DeleteProcedure(database, name);
      } else if (!IfExists) {
        throw EzkSqlPSMException(zkFormat("No routine found with the name \"%s\"", name));
      }
      break;
  }
  return 0;
}

void TzkSqlDROPROUTINE::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlDROPROUTINE>(source);
  name_.Assign(s.name_);
  databaseName_.Assign(s.databaseName_);
  IfExists = s.IfExists;
  Restrict = s.Restrict;
  // A copy keeps the kind, unlike a trip through the stream, which resets it.
  Kind = s.Kind;
}

std::unique_ptr<TzkSqlNode> TzkSqlDROPROUTINE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDROPROUTINE>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDROPROUTINE::Equals(const TzkSqlNode& other) const {
  // Comparing class addresses demands exactly the same class, which also makes the cast below
  // valid.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlDROPROUTINE&>(other);
  return zkSameTextAscii(GetName(), o.GetName()) && zkSameTextAscii(GetDatabaseName(), o.GetDatabaseName()) &&
         IfExists == o.IfExists && Restrict == o.Restrict && Kind == o.Kind;
}

// The kind is not streamed: a stored statement acts as DROP ROUTINE.
void TzkSqlDROPROUTINE::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The database name comes before the routine name here, the reverse of DROP TRIGGER. SaveToPSM
  // below uses the same order, and the two must change together.
  databaseName_.Set(reader.ReadString());
  name_.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
  Restrict = reader.ReadBoolean();
  Kind = zkDropRoutine;
}

void TzkSqlDROPROUTINE::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetName());
  writer.WriteBoolean(IfExists);
  writer.WriteBoolean(Restrict);
}

void TzkSqlDROPROUTINE::EmitSQL(TzkWideString& text) const {
  text = u"DROP ROUTINE ";
  if (const std::string database = GetDatabaseName(); !database.empty()) text += Wide(database) + u".";
  text += Wide(GetName());
  if (IfExists) text += u" IF EXISTS";
}

void TzkSqlDROPROUTINE::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- DROP TRIGGER ----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDROPTRIGGER::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROPTRIGGER", &TzkSqlDROP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlDROPTRIGGER>);
  return info;
}

TzkSqlDROPTRIGGER::TzkSqlDROPTRIGGER(TzkSqlNode* parent) : TzkSqlDROP(parent) {}
TzkSqlDROPTRIGGER::~TzkSqlDROPTRIGGER() = default;

// The target, when it still exists, is held exclusively while the trigger
// is deleted.
TzkErrorCode TzkSqlDROPTRIGGER::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlDatabaseProxy& database = TargetDatabase(GetDatabaseName());
  TzkSqlPSMDictionary& store = StoreOf(database);
  const std::string name = GetName();
  TzkSqlPSMLockGuard lock(store);
  std::u16string source, description;
  std::string target;
  // This call answers two questions at once: whether the trigger exists and which table it belongs
  // to. The source and description are fetched only because the call delivers them.
  if (!store.Info(TzkSqlPSMKind::Trigger, name, source, description, &target)) {
    if (IfExists) return 0;
    throw EzkSqlPSMException("Unknown trigger:" + name);
  }
  // Declared outside the if so that the exclusive open lasts beyond DeleteTrigger. Being declared
  // after the lock, it is also closed before the lock is released.
  std::unique_ptr<TzkSqlTableProxy> held;
  // A trigger whose table is gone can still be dropped, since the open is then skipped. An
  // existing table that cannot be opened stops the statement before anything is deleted.
  if (database.TableExists(target, {})) {
    held = database.OpenTable(this, {}, {}, false, 2, {}, target);
    if (!held) RaiseCannotOpenTable(target);
  }
  ResolversOf(database).Triggers().DeleteTrigger(database, name);
  return 0;
}

void TzkSqlDROPTRIGGER::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlDROPTRIGGER>(source);
  name_.Assign(s.name_);
  databaseName_.Assign(s.databaseName_);
  IfExists = s.IfExists;
}

std::unique_ptr<TzkSqlNode> TzkSqlDROPTRIGGER::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDROPTRIGGER>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDROPTRIGGER::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlDROPTRIGGER&>(other);
  return zkSameTextAscii(GetName(), o.GetName()) && zkSameTextAscii(GetDatabaseName(), o.GetDatabaseName()) &&
         IfExists == o.IfExists;
}

void TzkSqlDROPTRIGGER::LoadFromPSM(TzkSqlPSMReader& reader) {
  // Name first, then database name, as SaveToPSM writes them; both are strings, so a swap would go
  // unnoticed while reading.
  name_.Set(reader.ReadString());
  databaseName_.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TzkSqlDROPTRIGGER::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
  writer.WriteString(GetDatabaseName());
  writer.WriteBoolean(IfExists);
}

void TzkSqlDROPTRIGGER::EmitSQL(TzkWideString& text) const { text = u"DROP TRIGGER " + Wide(GetName()); }

void TzkSqlDROPTRIGGER::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- Registration ----------------------------------------------------------------------------

void zksqlPSMTriggersRegisterClasses() {
  for (const TzkSqlNode::TClass* cls : {&TzkSqlCREATETRIGGER::StaticClassInfo(), &TzkSqlDROPROUTINE::StaticClassInfo(),
                                        &TzkSqlDROPTRIGGER::StaticClassInfo()})
    zkRegisterPSMClass(*cls);
  // Ties stored triggers to the class that can load them. The two DROP classes are registered as
  // nodes but get no such link.
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::Trigger, &TzkSqlCREATETRIGGER::StaticClassInfo());
}

// Node classes stay registered until the registry is freed.
void zksqlPSMTriggersUnregisterClasses() noexcept { zkSetSqlPSMNodeClass(TzkSqlPSMKind::Trigger, nullptr); }
