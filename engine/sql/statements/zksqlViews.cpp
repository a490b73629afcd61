// CREATE VIEW, DROP VIEW, storing and opening views.
#include "zksqlViews.h"

#include "zkllClock.h"
#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllWideString.h"
#include "zksqlBlock.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlPSM.h"
#include "zksqlPSMDictionary.h"
#include "zksqlProxies.h"
#include "zksqlTableExp.h"

namespace {

TzkWideString ViewsWide(std::string_view text) { return zkStringToWideString(text); }

// The four kinds searched before a view (or routine) is dropped, in the
// order they are asked, with the word the message names them by.
struct TzkDependantKind {
  TzkSqlPSMKind kind;
  const char* word;
};
// DROP VIEW stops at the first kind that reports a user, so a view used by both a trigger and a
// stored procedure is refused with the trigger's name.
constexpr TzkDependantKind kDependants[] = {
    {TzkSqlPSMKind::Trigger, "trigger"},
    {TzkSqlPSMKind::Function, "user-defined function"},
    {TzkSqlPSMKind::Procedure, "stored procedure"},
    {TzkSqlPSMKind::View, "view"},
};

// Callback for EnumerateNodes; `userData` is the database link that SetDatabase passes in. Nodes
// that are not root nodes are passed over, since a database is set on root nodes only.
void SetDatabaseVisitor(void* userData, TzkSqlNode* node, void*) {
  if (!node->IsRootNode()) return;
  if (auto* root = dynamic_cast<TzkSqlRootNode*>(node))
    root->SetDatabase(static_cast<IzkSqlDatabaseLink*>(userData));
}

// The caller gets a reference and need not test it: a database without a store ends the statement
// here. zkOpenView does not use this helper, because there a missing store just means that no view
// is found.
TzkSqlPSMDictionary& ViewsStoreOf(TzkSqlDatabaseProxy& database) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (!store) throw EzkSqlPSMException("The database has no routine store");
  return *store;
}

}  // namespace

// ---- CREATE VIEW -----------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCREATEVIEW::StaticClassInfo() noexcept {
  // Built on the first call and kept for the life of the program. Equals compares the address of
  // this object, so there must be one per class.
  static const TClass info("TzkSqlCREATEVIEW", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCREATEVIEW>);
  return info;
}

TzkSqlCREATEVIEW::TzkSqlCREATEVIEW(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}
TzkSqlCREATEVIEW::~TzkSqlCREATEVIEW() = default;

std::u16string TzkSqlCREATEVIEW::GetDescription() const {
  if (descriptionToken_) return GetTokenUnquotedText(descriptionToken_);
  return description_;
}

// The comparison is with the text GetDescription answers now, whether it comes from the token or
// from the field. When the text differs the token has to go, or GetDescription would keep
// answering the token's text and hide the new one.
void TzkSqlCREATEVIEW::SetDescription(std::u16string_view text) {
  if (GetDescription() == text) return;
  description_ = text;
  descriptionToken_ = nullptr;
}

// The base call covers the CREATE VIEW node itself. Its own EnumerateNodes does not go down into
// the query, so the query is walked here, with nested queries included by the final `true`.
void TzkSqlCREATEVIEW::SetDatabase(IzkSqlDatabaseLink* database) {
  TzkSqlRootNode::SetDatabase(database);
  if (Query) Query->EnumerateNodes(&SetDatabaseVisitor, database, nullptr, true);
}

// The three refusals come before the store is touched; the store refuses
// a blank or taken name.
TzkErrorCode TzkSqlCREATEVIEW::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlDatabaseProxy& database = GetDatabaseProxy().GetDatabase(GetDatabaseName());
  const std::string name = GetName();
  if (database.TableExists(name, {}))
    throw Exception(zkFormat("Error%s: A table named \"%s\" already exists in this database", GetPositionText(), name));
  // A missing query passes this test; SaveToPSM refuses it later, while the node is being written.
  if (Query && Query->UsesTemporaryTable()) throw Exception("Views on temporary tables are not supported");
  // A stored view is run by its name, and zkOpenView takes no parameter values that could be
  // filled in.
  if (GetParamCount() > 0) throw Exception("View definition can not have parameters.");
  // The query is neither prepared nor run here; the node is only written out. GetDescription
  // resolves the token first, so the store receives plain text.
  zkStoreView(database, name, GetDescription(), *this, SourceText);
  return 0;
}

// The query's answer, and the column references below it (a select list
// calling a routine refers to the routine).
bool TzkSqlCREATEVIEW::ReferencesTable(const std::string& table) {
  return Query && (Query->ReferencesTable(table) || zkSqlTreeReferencesTable(Query.get(), table));
}

bool TzkSqlCREATEVIEW::ReferencesColumn(const std::string& table, const std::string& column) {
  return Query && (Query->ReferencesColumn(table, column) || zkSqlTreeReferencesColumn(Query.get(), table, column));
}

// True means that something changed and another pass may find more. zkOpenView repeats the call
// until it answers false, so a pass that changes nothing must return false.
bool TzkSqlCREATEVIEW::Simplify() { return Query && Query->Simplify(); }

void TzkSqlCREATEVIEW::Unprepare() {
  if (Query) Query->Unprepare();
}

// Columns and Query are cloned, not shared, because each node owns its children through
// unique_ptr. A null child stays optional in the copy.
void TzkSqlCREATEVIEW::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlCREATEVIEW>(source);
  name_.Assign(s.name_);
  databaseName_.Assign(s.databaseName_);
  Columns = CloneChildAs(s.Columns.get());
  Query = CloneChildAs(s.Query.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlCREATEVIEW::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCREATEVIEW>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlCREATEVIEW::Equals(const TzkSqlNode& other) const {
  // Comparing the exact class first is what makes the static_cast below valid. Description and
  // source text take no part in the comparison.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCREATEVIEW&>(other);
  return zkSameTextAscii(GetName(), o.GetName()) && zkSameTextAscii(GetDatabaseName(), o.GetDatabaseName()) &&
         zkSqlNodesEqual(Columns.get(), o.Columns.get()) && zkSqlNodesEqual(Query.get(), o.Query.get());
}

// Reads the fields in the order SaveToPSM writes them: name, database name, optional columns,
// query, description. A change to one method needs the same change in the other, or the later
// fields are read from the wrong place.
void TzkSqlCREATEVIEW::LoadFromPSM(TzkSqlPSMReader& reader) {
  name_.Set(reader.ReadString());
  databaseName_.Set(reader.ReadString());
  std::unique_ptr<TzkSqlNode> columns = reader.ReadOptionalNode(this);
  // The type is tested while `columns` still owns the node, so the node is freed if the cast is
  // refused. Ownership moves to Columns only after that.
  if (columns && !columns->InheritsFrom(TzkSqlNodeList::StaticClassInfo()))
    throw EInvalidCast("Invalid class typecast");
  Columns.reset(static_cast<TzkSqlNodeList*>(columns.release()));
  Query = reader.ReadNodeAs<TzkSqlTableExp>(this);
  description_ = reader.ReadWideString();
  // A token left in place would win over the description just read.
  descriptionToken_ = nullptr;
}

// Writes the resolved texts, not the tokens, so the stream does not depend on the statement it was
// parsed from.
void TzkSqlCREATEVIEW::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
  writer.WriteString(GetDatabaseName());
  writer.WriteOptionalNode(Columns.get());
  // By now the names and columns are already in the stream. That does no harm in zkStoreView,
  // which adds the row only after the whole node has been written.
  if (!Query) throw EWriteError("A view without a query cannot be written");
  writer.WriteNode(*Query);
  writer.WriteWideString(GetDescription());
}

// Replaces `text` instead of appending to it. The result has no leading CREATE: a view V without a
// column list gives "VIEW V AS " and then the query. zkOpenView logs this text as the view's
// definition.
void TzkSqlCREATEVIEW::EmitSQL(TzkWideString& text) const {
  text = u"VIEW " + ViewsWide(GetName());
  if (Columns) {
    // The children write into strings of their own, because an EmitSQL may assign its argument, as
    // this one does, and would wipe what has been collected so far.
    TzkWideString columns;
    Columns->EmitSQL(columns);
    text += u"(" + columns + u")";
  }
  text += u" AS ";
  if (Query) {
    TzkWideString query;
    Query->EmitSQL(query);
    text += query;
  }
}

// Reports this node alone and does not visit Columns or Query. Code that needs the query's nodes
// has to enumerate Query itself, as SetDatabase does.
void TzkSqlCREATEVIEW::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- DROP VIEW -------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDROPVIEW::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROPVIEW", &TzkSqlDROP::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlDROPVIEW>);
  return info;
}

TzkSqlDROPVIEW::TzkSqlDROPVIEW(TzkSqlNode* parent) : TzkSqlDROP(parent) {}
TzkSqlDROPVIEW::~TzkSqlDROPVIEW() = default;

TzkErrorCode TzkSqlDROPVIEW::Execute(TzkSqlContext*, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  TzkSqlDatabaseProxy& database = TargetDatabase(GetDatabaseName());
  TzkSqlPSMDictionary& store = ViewsStoreOf(database);
  const std::string name = GetName();
  // Held from the existence test to the delete. zkStoreView takes the same lock, so no new view
  // that refers to this one can be stored between the searches and ViewDelete.
  TzkSqlPSMLockGuard lock(store);
  if (!store.ViewExists(name)) {
    // With IF EXISTS a missing view counts as success, and none of the searches below is run.
    if (IfExists) return 0;
    throw Exception(zkFormat("Unknown view:\"%s\"", name));
  }
  std::string user;
  for (const TzkDependantKind& k : kDependants) {
    // Taken again while the outer guard is held, so this relies on a lock that its holder can
    // enter more than once.
    TzkSqlPSMLockGuard nested(store);
    // A view that reads itself is no other view's user: it goes with the
    // drop (it could never be dropped otherwise).
    user = k.kind == TzkSqlPSMKind::View ? name : std::string();
    // `user` works both ways: it goes in with the name to pass over, if there is one, and comes
    // back with the name of the object found. That is why it is set anew for each kind.
    if (store.FindReferencingTable(k.kind, name, user))
      throw Exception(zkFormat("The view \"%s\" cannot be dropped. It is referred to from the %s \"%s\"", name, k.word,
                               user));
  }
  // Tables are not kept in the routine store, so the database itself is asked about them.
  if (database.FindDependentTable(name, user))
    throw Exception(zkFormat("The view \"%s\" cannot be dropped. It is referred to from The table \"%s\"", name, user));
  // Reached only when no search found a user; each refusal above leaves the store as it was.
  store.ViewDelete(name);
  return 0;
}

void TzkSqlDROPVIEW::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlDROPVIEW>(source);
  name_.Assign(s.name_);
  databaseName_.Assign(s.databaseName_);
  IfExists = s.IfExists;
}

std::unique_ptr<TzkSqlNode> TzkSqlDROPVIEW::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlDROPVIEW>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlDROPVIEW::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlDROPVIEW&>(other);
  return zkSameTextAscii(GetName(), o.GetName()) && zkSameTextAscii(GetDatabaseName(), o.GetDatabaseName()) &&
         IfExists == o.IfExists;
}

// Mirrors SaveToPSM below: name, database name, then the flag.
void TzkSqlDROPVIEW::LoadFromPSM(TzkSqlPSMReader& reader) {
  name_.Set(reader.ReadString());
  databaseName_.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TzkSqlDROPVIEW::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(GetName());
  writer.WriteString(GetDatabaseName());
  writer.WriteBoolean(IfExists);
}

// The flag is written after the name, so view V gives "DROP VIEW V IF EXISTS".
void TzkSqlDROPVIEW::EmitSQL(TzkWideString& text) const {
  text = u"DROP VIEW " + ViewsWide(GetName());
  if (IfExists) text += u" IF EXISTS";
}

void TzkSqlDROPVIEW::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- Storing and opening ---------------------------------------------------------------------

void zkStoreView(TzkSqlDatabaseProxy& database, std::string_view name, std::u16string_view description,
                 const TzkSqlCREATEVIEW& view, std::string_view sourceText) {
  TzkSqlPSMDictionary& store = ViewsStoreOf(database);
  // One lock covers ViewAddBegin, the writing and AddEnd, so the name accepted at the start cannot
  // be taken by another holder of the lock before the row is added.
  TzkSqlPSMLockGuard lock(store);
  std::unique_ptr<TzkMemoryStream> stream = store.ViewAddBegin(name);
  {
    // A failed write leaves the stream unstored: the row is never added.
    TzkSqlPSMWriter writer(*stream);
    // The writer's scope closes before AddEnd, so whatever it still does when destroyed reaches
    // the stream before the stream is stored.
    writer.WriteNode(view);
  }
  store.AddEnd(TzkSqlPSMKind::View, name, {}, description, stream, zkStringToWideString(sourceText));
}

namespace {

// Hands the stream back to the store on every way out.
class TzkViewStream {
 public:
  TzkViewStream(TzkSqlPSMDictionary& store, std::unique_ptr<TzkMemoryStream> stream)
      : store_(store), stream_(std::move(stream)) {}
  ~TzkViewStream() {
    // An exception that leaves a destructor ends the program, and this destructor also runs while
    // a failed read is unwinding.
    try {
      store_.ViewRelease(std::move(stream_));
    } catch (...) {
      // Only a disabled store refuses, and it could not have loaded.
    }
  }
  TzkViewStream(const TzkViewStream&) = delete;
  TzkViewStream& operator=(const TzkViewStream&) = delete;
  TzkMemoryStream& Stream() { return *stream_; }

 private:
  TzkSqlPSMDictionary& store_;
  std::unique_ptr<TzkMemoryStream> stream_;
};

// Climbs from the requester to the nearest root node and takes that root's answer, even if it is
// null; it does not climb further. A null requester gives nullptr, and the view is then read
// without a parent and without logging.
TzkSqlBlock* RequestBlockOf(TzkSqlNode* requester) {
  for (TzkSqlNode* node = requester; node; node = node->Parent()) {
    if (auto* root = dynamic_cast<TzkSqlRootNode*>(node)) {
      if (auto* block = dynamic_cast<TzkSqlBlock*>(root)) return block;
      return root->GetBlock();
    }
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<TzkSqlTableProxy> zkOpenView(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                             TzkSqlNode* requester, const std::string& name) {
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (!store) return nullptr;
  // One level of the routine nesting limit: a view reading itself stops.
  TzkSqlRoutineNestingGuard nesting;
  TzkSqlBlock* block = RequestBlockOf(requester);
  std::unique_ptr<TzkSqlContext> own;
  std::unique_ptr<TzkSqlCREATEVIEW> view;
  {
    // The store is held while the node is read only: the query's routine
    // lookups take the resolver hubs' locks, which come before the store's.
    TzkSqlPSMLockGuard lock(*store);
    if (!store->ViewExists(name)) return nullptr;
    // Declared after the lock, so it is destroyed first and the stream goes back while the store
    // is still held.
    TzkViewStream stream(*store, store->ViewLoad(name));
    TzkSqlPSMReader reader(stream.Stream());
    // The reader builds a fresh copy for this opening, with the request block as its parent.
    // Simplifying and running it leaves the stored definition alone.
    view = reader.ReadNodeAs<TzkSqlCREATEVIEW>(block);
  }
  if (block) {
    TzkWideString text;
    view->EmitSQL(text);
    block->LogVerbose("View definition:" + zkWideStringToString(text));
  }
  // Must come before Simplify and GetResultTable: the copy was read from a stream, which carries
  // the database name but no link to an open database.
  view->SetDatabase(&database);
  while (view->Simplify()) {
  }
  if (!view->Query) return nullptr;
  // A FROM item prepared without an execution context (a sub-query asked
  // whether it may serve a CHECK or filter) still runs the view: on a
  // context of its own (declared before the copy, so it outlives it).
  if (!context) {
    own = std::make_unique<TzkSqlContext>(nullptr, zkNow());
    context = own.get();
  }
  // The result is a plain pointer to a table the query keeps, so it must be cloned before `view`
  // is destroyed at the end of this function.
  TzkSqlTableProxy* result = view->Query->GetResultTable(context, true);
  if (!result) return nullptr;
  std::unique_ptr<TzkSqlTableProxy> table = result->Clone(requester);
  if (view->Columns) {
    // Names are given by position, so the counts have to agree: a view V(A, B) over a query that
    // returns X and Y shows X as A and Y as B.
    if (table->GetFieldCount() != view->Columns->GetCount())
      throw Exception("Mismatch between the number of column in the view definition and in the source table expression");
    TzkSqlStringArray names;
    for (int32_t i = 0; i < view->Columns->GetCount(); ++i) {
      // An item of another class adds an empty name instead of being skipped, which keeps the
      // later names at their own positions.
      const auto* item = dynamic_cast<const TzkSqlInsertItem*>(view->Columns->GetItem(i));
      names.push_back(item ? item->GetName() : std::string());
    }
    table = table->CopyRenamed(names, 0);
  }
  return table;
}

// ---- Registration ----------------------------------------------------------------------------

void zksqlViewsRegisterClasses() {
  zkRegisterPSMClass(TzkSqlCREATEVIEW::StaticClassInfo());
  zkRegisterPSMClass(TzkSqlDROPVIEW::StaticClassInfo());
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::View, &TzkSqlCREATEVIEW::StaticClassInfo());
  // FROM items reach zkOpenView through this hook, so it is set last, when the node class needed
  // to read a stored view is already known.
  zkSqlSetOpenViewHook(&zkOpenView);
}

// Node classes stay registered until the registry is freed.
void zksqlViewsUnregisterClasses() noexcept {
  // The hook can only be read by replacing it. If someone else's hook was installed it is put
  // back, so that only this module's own hook is removed.
  const TzkSqlOpenView previous = zkSqlSetOpenViewHook(nullptr);
  if (previous != &zkOpenView) zkSqlSetOpenViewHook(previous);
  zkSetSqlPSMNodeClass(TzkSqlPSMKind::View, nullptr);
}
