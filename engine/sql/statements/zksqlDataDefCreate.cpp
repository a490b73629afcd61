// CREATE TABLE: the definition turned into columns, keys, CHECKs and
// foreign keys for the database proxy's table creation, or a copy of a
// query's result (AS query WITH [NO] DATA).
#include <algorithm>

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksqlDataDef.h"
#include "zksqlDataDefInternal.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlPSMDictionary.h"
#include "zksqlTableExp.h"

using namespace zksqlddl;

// Turns a CREATE TABLE statement into a new table, either from column definitions or from the
// result of a query. Execute prepares the query if there is one, checks the table name, and then
// takes one of two paths. The query path runs the query and copies its result. The definition path
// gathers columns, LIKE copies, keys, CHECKs and foreign keys into one definition, and the
// database creates the table from it in a single call. Foreign keys from the table to itself wait
// until it exists and are then run as ALTER TABLE statements owned by this node.
const TzkSqlNode::TClass& TzkSqlCREATETABLE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCREATETABLE", &TzkSqlCREATE::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlCREATETABLE>);
  return info;
}

TzkSqlCREATETABLE::TzkSqlCREATETABLE(TzkSqlNode* parent) : TzkSqlCREATE(parent) {}
TzkSqlCREATETABLE::~TzkSqlCREATETABLE() = default;

// Takes ownership and returns a plain pointer for the caller to fill in. The pointer stays valid
// when more elements are added, because the list moves only its unique pointers and not the
// elements; it ends when Assign or LoadFromPSM clears the list.
TzkSqlTableElement* TzkSqlCREATETABLE::AddElement(std::unique_ptr<TzkSqlTableElement> element) {
  Elements.push_back(std::move(element));
  return Elements.back().get();
}

TzkSqlTableConstraint* TzkSqlCREATETABLE::AddConstraint(std::unique_ptr<TzkSqlTableConstraint> constraint) {
  Constraints.push_back(std::move(constraint));
  return Constraints.back().get();
}

// A LIKE clause is kept apart from the columns. Its Position tells how many columns stood before
// it, and CreateFromDefinition uses that to put the copied fields in the right place.
TzkSqlCloneName* TzkSqlCREATETABLE::AddLike(std::unique_ptr<TzkSqlCloneName> like) {
  Likes.push_back(std::move(like));
  return Likes.back().get();
}

void TzkSqlCREATETABLE::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlCREATETABLE>(source);
  TableName.Assign(s.TableName);
  DatabaseName.Assign(s.DatabaseName);
  BlockSize = s.BlockSize;
  InitialSize = s.InitialSize;
  GrowSize = s.GrowSize;
  Description = s.Description;
  StorageEngine = s.StorageEngine;
  EncryptionEngine = s.EncryptionEngine;
  EncryptionPassword = s.EncryptionPassword;
  CharacterSetName = s.CharacterSetName;
  CodePage = s.CodePage;
  CollationName.Assign(s.CollationName);
  LocaleId = s.LocaleId;
  DefaultCompareFlags = CloneChildAs(s.DefaultCompareFlags.get());
  // The lists are emptied before they are filled, because Assign may be called on a node that
  // already has content. Every entry is cloned, so the two statements share no children.
  Elements.clear();
  for (const auto& e : s.Elements) Elements.push_back(CloneChildAs(e.get()));
  Constraints.clear();
  for (const auto& c : s.Constraints) Constraints.push_back(CloneChildAs(c.get()));
  Likes.clear();
  for (const auto& l : s.Likes) Likes.push_back(CloneChildAs(l.get()));
  Query = CloneChild(s.Query.get());
  ColumnNames = CloneChildAs(s.ColumnNames.get());
  NoData = s.NoData;
  // The cloned query has not been prepared, whatever the state of the source. Were the flag
  // copied, Prepare would return at once and the copy would run an unprepared query.
  prepared_ = false;
}

std::unique_ptr<TzkSqlNode> TzkSqlCREATETABLE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCREATETABLE>(parent);
  copy->Assign(*this);
  return copy;
}

namespace {

// A file name holds 255 bytes; a table's files add a 4-byte extension.
constexpr size_t kMaxTableNameBytes = 251;
// The largest block (64 KB) less the record overhead of its engines.
constexpr size_t kMaxRecordBytes = 65536 - 33;

}  // namespace

namespace {

// Compares the lists entry by entry, so the same columns in another order are not equal. The size
// test comes first and keeps the index within the second list.
template <class T>
bool ListsEqual(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!zkSqlNodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

// Reads a count and then that many nodes, the layout WriteList produces. Former entries are
// dropped first, and each node read gets the given statement as its parent.
template <class T>
void ReadList(TzkSqlPSMReader& reader, TzkSqlNode* parent, std::vector<std::unique_ptr<T>>& list) {
  list.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) list.push_back(reader.ReadNodeAs<T>(parent));
}

// Each entry is dereferenced, so the lists must not hold null pointers. An empty list is written
// as a count of 0 with nothing behind it.
template <class T>
void WriteList(TzkSqlPSMWriter& writer, const std::vector<std::unique_ptr<T>>& list) {
  writer.WriteInteger(static_cast<int32_t>(list.size()));
  for (const auto& item : list) writer.WriteNode(*item);
}

}  // namespace

// Names compare without regard to ASCII case, but the description and the password must match
// exactly. The prepared state is left out, since it belongs to a run and not to what the statement
// says.
bool TzkSqlCREATETABLE::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCREATETABLE&>(other);
  return zkSameTextAscii(TableName.Get(), o.TableName.Get()) &&
         zkSameTextAscii(DatabaseName.Get(), o.DatabaseName.Get()) && BlockSize == o.BlockSize &&
         InitialSize == o.InitialSize && GrowSize == o.GrowSize && Description == o.Description &&
         zkSameTextAscii(StorageEngine, o.StorageEngine) && zkSameTextAscii(EncryptionEngine, o.EncryptionEngine) &&
         EncryptionPassword == o.EncryptionPassword && zkSameTextAscii(CharacterSetName, o.CharacterSetName) &&
         CodePage == o.CodePage && zkSameTextAscii(CollationName.Get(), o.CollationName.Get()) &&
         LocaleId == o.LocaleId && zkSqlNodesEqual(DefaultCompareFlags.get(), o.DefaultCompareFlags.get()) &&
         ListsEqual(Elements, o.Elements) && ListsEqual(Constraints, o.Constraints) && ListsEqual(Likes, o.Likes) &&
         zkSqlNodesEqual(Query.get(), o.Query.get()) && zkSqlNodesEqual(ColumnNames.get(), o.ColumnNames.get()) &&
         NoData == o.NoData;
}

// Reads in the order in which SaveToPSM writes. The database name and the default compare flags
// have no place in this stream; KeepsMeaningInNodeStream tells beforehand whether a statement can
// do without them.
void TzkSqlCREATETABLE::LoadFromPSM(TzkSqlPSMReader& reader) {
  TableName.Set(reader.ReadString());
  BlockSize = reader.ReadInteger();
  // The grow size comes before the initial size here, unlike in Assign and Equals. Both are plain
  // integers, so swapping them on one side would raise no error and would only exchange the two
  // values.
  GrowSize = reader.ReadInteger();
  InitialSize = reader.ReadInteger();
  Description = reader.ReadWideString();
  StorageEngine = reader.ReadString();
  EncryptionEngine = reader.ReadString();
  EncryptionPassword = reader.ReadString();
  CharacterSetName = reader.ReadString();
  CodePage = reader.ReadInteger();
  CollationName.Set(reader.ReadString());
  LocaleId = reader.ReadInteger();
  Query = reader.ReadOptionalNode(this);
  // The stream may hold any node class at this place. One that cannot serve as a query is refused
  // while loading, instead of when the statement runs.
  if (Query && !Query->AsQueryOperand()) throw EInvalidCast("Invalid class typecast");
  ColumnNames = ReadOptionalAs<TzkSqlNodeList>(reader, this);
  NoData = reader.ReadBoolean();
  ReadList(reader, this, Elements);
  ReadList(reader, this, Constraints);
  ReadList(reader, this, Likes);
  // The query just read is new, so a prepared state from an earlier use of this node no longer
  // holds.
  prepared_ = false;
}

void TzkSqlCREATETABLE::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(TableName.Get());
  writer.WriteInteger(BlockSize);
  writer.WriteInteger(GrowSize);
  writer.WriteInteger(InitialSize);
  writer.WriteWideString(Description);
  writer.WriteString(StorageEngine);
  writer.WriteString(EncryptionEngine);
  writer.WriteString(EncryptionPassword);
  writer.WriteString(CharacterSetName);
  writer.WriteInteger(CodePage);
  writer.WriteString(CollationName.Get());
  writer.WriteInteger(LocaleId);
  writer.WriteOptionalNode(Query.get());
  writer.WriteOptionalNode(ColumnNames.get());
  writer.WriteBoolean(NoData);
  WriteList(writer, Elements);
  WriteList(writer, Constraints);
  WriteList(writer, Likes);
}

void TzkSqlCREATETABLE::EmitSQL(TzkWideString& text) const {
  text = u"CREATE TABLE " + Wide(TableName.Get()) + u" ";
  // A block size of 4 is the default and is left out of the text; a size of 8 gives "BLOCKSIZE: 8
  // K ".
  if (BlockSize != 4) text += Wide(zkFormat("BLOCKSIZE: %d K ", BlockSize));
  if (!Elements.empty()) {
    text += u"(";
    // The comma goes before every element but the first, so a single column gets none. The
    // parentheses are left out altogether when there are no elements, as for a table made from a
    // query.
    for (size_t i = 0; i < Elements.size(); ++i) {
      if (i > 0) text += u", ";
      text += SqlOf(Elements[i].get());
    }
    text += u") ";
  }
  for (const auto& constraint : Constraints) text += SqlOf(constraint.get());
}

// Visits this node first and then the query, which is null for the definition form.
void TzkSqlCREATETABLE::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                       bool includeQueries) {
  callback(userData, this, data);
  if (Query) Query->EnumerateNodes(callback, userData, data, includeQueries);
}

// False when the statement uses a setting that SaveToPSM does not write. A caller can then keep
// such a statement in another form instead of losing its database or compare flags in the stream.
bool TzkSqlCREATETABLE::KeepsMeaningInNodeStream() const {
  return DatabaseName.Get().empty() && !DefaultCompareFlags;
}

// Concerns only the query form: the cast gives null for a missing query, and the method returns.
// The flag prevents a second preparation when Execute calls this after an earlier Prepare.
void TzkSqlCREATETABLE::Prepare(bool preliminary, TzkSqlContext* context) {
  auto* query = dynamic_cast<TzkSqlRootNode*>(Query.get());
  if (!query || prepared_) return;
  // The flag is set only after success, so a failed preparation is tried again at the next call.
  // On failure the query is taken back to its unprepared state first. Which errors go on is
  // decided by the word "Ambiguous" in the message text, case included, so rewording that message
  // would change the behaviour here.
  try {
    query->SetDatabase(GetDatabase());
    query->Prepare(preliminary, context);
    prepared_ = true;
  } catch (const std::exception& e) {
    query->Unprepare();
    // An ambiguous name is the statement's fault and is reported; any
    // other failure is left to the run of the query.
    if (std::string_view(e.what()).find("Ambiguous") != std::string_view::npos) throw;
  }
}

// Clears the flag even when there is no query, so the next Prepare always starts afresh.
void TzkSqlCREATETABLE::Unprepare() {
  if (auto* query = dynamic_cast<TzkSqlRootNode*>(Query.get())) query->Unprepare();
  prepared_ = false;
}

// Reports failure by exception alone and returns 0 otherwise. No cursor or row count is set, as
// the statement yields no result rows.
TzkErrorCode TzkSqlCREATETABLE::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  // Comes first so that a query with an ambiguous column name is reported before any check of the
  // target. The call does nothing if the query was prepared before.
  Prepare(false, context);
  CheckNotInAtomicBlock();
  TzkSqlDatabaseProxy& database = TargetDatabase(DatabaseName.Get());
  const std::string name = TableName.Get();
  // The table's files are named after it ("<name>.zk1", ...): a longer name
  // than a file name holds would fail as a file the system cannot open.
  if (name.size() > kMaxTableNameBytes)
    throw Exception(zkFormat("Error %s: The table name \"%s...\" is too long: %d bytes; a table name holds at most %d",
                             TableName.PosText(), name.substr(0, 32), static_cast<uint64_t>(name.size()),
                             static_cast<uint64_t>(kMaxTableNameBytes)));
  // Tables and views share their names, so an existing view blocks a table of that name. A
  // database with no store, or with a disabled one, is not asked. The lock covers just this test
  // and is released before the table is built.
  if (TzkSqlPSMDictionary* store = database.GetPSMDictionary(); store && store->GetMode() != dmDisabled) {
    TzkSqlPSMLockGuard lock(*store);
    if (store->GetTable(TzkSqlPSMKind::View) && store->ViewExists(name))
      throw Exception(zkFormat("Error %s: A table (view) named \"%s\" already exists in the target database",
                               TableName.PosText(), name));
  }
  if (Query) {
    CreateFromQuery(context, database, name);
  } else {
    CreateFromDefinition(context, database, name);
  }
  return 0;
}

// The test for an existing table stands before the query, which may take long and would otherwise
// run in vain.
void TzkSqlCREATETABLE::CreateFromQuery(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                        const std::string& name) {
  if (database.TableExists(name, {}))
    throw Exception(
        zkFormat("Error %s: A table named \"%s\" already exists in the target database", TableName.PosText(), name));
  // The builder makes the query a SELECT (the parenthesised query
  // specification); a query expression is taken as well.
  TzkSqlTableProxy* result = nullptr;
  if (auto* select = dynamic_cast<TzkSqlSELECT*>(Query.get())) {
    select->SetDatabase(&GetDatabaseProxy());
    // NO DATA is passed on both here and to the copy below. The result table is still needed
    // without rows, because the new table takes its columns from it.
    result = select->GetResultTable(context, !NoData);
  } else if (auto* query = dynamic_cast<TzkSqlTableExp*>(Query.get())) {
    query->SetDatabase(&GetDatabaseProxy());
    result = query->GetResultTable(context, !NoData);
  } else {
    RaiseNotImplemented("CREATE TABLE AS with this query form");
  }
  // A null result would otherwise be used by the copy. The table is only borrowed from the query,
  // so this method does not free it.
  if (!result) RaiseStatementError("The query of CREATE TABLE AS has no result");
  std::vector<std::string> names;
  if (ColumnNames) {
    for (int32_t i = 0; i < ColumnNames->GetCount(); ++i) {
      TzkWideString text;
      ColumnNames->GetItem(i)->EmitSQL(text);
      names.push_back(Trimmed(Narrow(text)));
      // The column list may hold other nodes than plain columns, so the emitted text is taken
      // first as a general answer. For a column node it is replaced by the column's own name,
      // without what the SQL text may add to it.
      if (auto* column = dynamic_cast<TzkSqlColumn*>(ColumnNames->GetItem(i))) names.back() = column->GetName();
    }
  }
  // The list of new names is handed over only when the statement has one; null tells the copy that
  // none were given.
  result->CopyToTable(DatabaseName.Get(), name, !NoData, ColumnNames ? &names : nullptr, true);
}

namespace {

// Index of `name` among the field definitions (ignoring case); -1.
int32_t FieldPosition(const TzkSqlFieldDefList& fields, std::string_view name) {
  for (int32_t i = 0; i < fields.GetCount(); ++i)
    if (zkSameTextAscii(fields.GetItem(i).Name, name)) return i;
  return -1;
}

// Gives the place in the statement's own columns, which differs from FieldPosition once LIKE
// fields are inserted. With a LIKE of two fields ahead of a first column Note, Note has element
// position 0 but field position 2. Keys must store the field position.
int32_t ElementPosition(const std::vector<std::unique_ptr<TzkSqlTableElement>>& elements, std::string_view name) {
  for (size_t i = 0; i < elements.size(); ++i)
    if (zkSameTextAscii(elements[i]->GetName(), name)) return static_cast<int32_t>(i);
  return -1;
}

// The default kind of a cloned field, from its default-value descriptor.
int32_t CloneDefaultKind(TzkFieldDescriptor& field, TzkVariant& value) {
  // The value is set for a constant default alone and is left as it was for the rest. A field
  // without a default gives none.
  TzkBaseDefaultValueDescriptor* def = field.GetDefaultValue();
  if (!def) return zkSqlDefaultNone;
  if (auto* constant = dynamic_cast<TzkConstDefaultValueDescriptor*>(def)) {
    value = constant->GetValueAsVariant();
    return zkSqlDefaultConstant;
  }
  if (dynamic_cast<TzkEmptyDefaultValueDescriptor*>(def)) return zkSqlDefaultEmpty;
  if (dynamic_cast<TzkAutoGuidDefaultValueDescriptor*>(def)) return zkSqlDefaultNewGuid;
  if (dynamic_cast<TzkCurrentUserDefaultValueDescriptor*>(def)) return zkSqlDefaultCurrentUser;
  // One descriptor class serves date, time and timestamp, so the type of the field decides between
  // the three. On a field of any other type it counts as no default.
  if (dynamic_cast<TzkCurrentDateTimeDefaultValueDescriptor*>(def)) {
    switch (field.GetFieldType()) {
      case zktDate: return zkSqlDefaultCurrentDate;
      case zktTime: return zkSqlDefaultCurrentTime;
      case zktDateTime: return zkSqlDefaultCurrentTimestamp;
      default: return zkSqlDefaultNone;
    }
  }
  return zkSqlDefaultNone;
}

// What the definition form builds up for the proxy.
struct TzkCreateState {
  // The field definitions point to locale descriptors without owning them.
  TzkSqlFieldDefList fields;
  // Owns those descriptors, so it must live as long as the field list is in use.
  std::vector<std::unique_ptr<TzkLocaleDescriptor>> locales;
  // Keeps the source tables of the LIKE clauses open until the new table has been created.
  std::vector<std::unique_ptr<TzkSqlTableProxy>> likeTables;
  // One list of field positions per key, used to find a key that is defined twice.
  std::vector<std::vector<int32_t>> keySets;
  // Foreign keys of the table to itself, in statement order, to be run after the creation.
  std::vector<std::unique_ptr<TzkSqlALTERTABLE>> pending;
};

// Starts one key in a flat list of integers; the caller adds a pair of field position and 0 for
// each column and closes with -1. A primary key over fields 0 and 2, as the first key, becomes 2,
// 1, 0, 0, 0, 2, 0, -1. The third number is the slot of the constraint's name, so it is taken
// before the name is added. Names are cut to 255 bytes.
void AddKeyHead(TzkSqlTableDefinition& definition, bool primary, std::string_view constraintName) {
  definition.Indexes.push_back(2);
  definition.Indexes.push_back(primary ? 1 : 0);
  definition.Indexes.push_back(static_cast<int32_t>(definition.ConstraintNames.size()));
  definition.ConstraintNames.push_back(std::string(constraintName.substr(0, 255)));
}

}  // namespace

// Everything is checked and collected before the one call that creates the table, so an error up
// to there leaves no table behind. The order matters: the LIKE fields must be in place before the
// keys, because keys and foreign keys store field positions.
void TzkSqlCREATETABLE::CreateFromDefinition(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                             const std::string& name) {
  // The sizes are in kilobytes, and the order of the list counts too: the definition receives the
  // index of the size and not the size itself.
  static constexpr int32_t kBlockSizes[] = {4, 8, 16, 32, 64};
  const auto* size = std::find(std::begin(kBlockSizes), std::end(kBlockSizes), BlockSize);
  if (size == std::end(kBlockSizes)) throw Exception("Invalid block size specified for CREATE TABLE");

  // A primary key can be written on a column or as a table constraint, so both places are counted
  // together. One of each makes two and is refused.
  int32_t primaries = 0;
  for (const auto& e : Elements) primaries += e->PrimaryKey ? 1 : 0;
  for (const auto& c : Constraints) primaries += c->PrimaryKey ? 1 : 0;
  if (primaries > 1) throw Exception("Only one primary key definition may exist per table");

  // Each column takes a byte of the record at least, and no record is
  // longer than the largest block: a table of more columns is refused
  // before its columns are built.
  if (Elements.size() > kMaxRecordBytes)
    throw Exception(zkFormat("%s: %d columns, a record holds at most %d bytes", zkGetErrorText(zkErrRecordTooLarge),
                             static_cast<uint64_t>(Elements.size()), static_cast<uint64_t>(kMaxRecordBytes)));

  TzkCreateState state;
  TzkSqlTableDefinition definition;
  definition.Name = name;

  // Column definitions, in text order.
  for (const auto& e : Elements) {
    // Tested against the fields added so far, so the error names the second of two equal columns.
    if (state.fields.Exists(e->GetName()))
      throw Exception(zkFormat("Duplicate column name \"%s\" in CREATE TABLE", e->GetName()));
    TzkLocaleDescriptor* locale = nullptr;
    if (e->HasLocaleOptions()) {
      auto descriptor = std::make_unique<TzkLocaleDescriptor>(nullptr);
      descriptor->SetLocale(e->ResolveLocale());
      descriptor->SetOverrideStorageCodePage(static_cast<uint16_t>(e->ResolveCodePage()));
      if (const TzkSqlCompareFlags* flags = e->CompareFlags.get()) {
        descriptor->SetIgnoreKanaType(flags->IgnoreKanaType);
        descriptor->SetIgnoreNonSpace(flags->IgnoreNonSpace);
        descriptor->SetIgnoreSymbols(flags->IgnoreSymbols);
        descriptor->SetIgnoreWidth(flags->IgnoreWidth);
        descriptor->SetStringSort(flags->UseStringSort);
      }
      // The plain pointer is taken before the descriptor moves into the state. Moving the unique
      // pointer leaves the object at its address, so the field may go on using it.
      locale = descriptor.get();
      state.locales.push_back(std::move(descriptor));
    }
    TzkVariant value;
    if (e->DefaultKind == zkSqlDefaultConstant && e->DefaultLiteral) e->DefaultLiteral->GetValue(context, value);
    // A column declared as primary key becomes required even without NOT NULL. Primary keys from
    // table constraints are not known yet at this point; their columns are made required further
    // down.
    state.fields.Add(e->GetName(), Narrow(e->Description), nullptr, locale, false, e->DefaultKind, value,
                     e->NotNull || e->PrimaryKey, e->AutoIncSeed, e->AutoIncStep, e->Type, e->Units, e->Decimals);
  }

  // LIKE clauses from the last to the first, each table's fields from the
  // last to the first at the clause's position: they keep their order and
  // stand where the clause stood.
  std::vector<std::string> cloned;
  for (auto like = Likes.rbegin(); like != Likes.rend(); ++like) {
    const std::string likeTable = (*like)->TableName.Get();
    auto table = database.OpenTable(this, (*like)->DatabaseName.Get(), {}, false, 0, {}, likeTable);
    if (!table) RaiseCannotOpenTable(likeTable);
    TzkFieldsDescriptor& fields = *table->GetFieldsDescriptor();
    // The position is capped at the number of fields, which makes it an append at most. With
    // columns X, Y and a LIKE of fields A, B at position 1, B goes in first (X, B, Y) and then A
    // (X, A, B, Y). Going through the clauses backwards keeps the positions of the earlier clauses
    // valid.
    const int32_t position = std::min((*like)->Position, state.fields.GetCount());
    for (int32_t i = fields.GetFieldCount() - 1; i >= 0; --i) {
      TzkFieldDescriptor& field = *fields.GetField(i);
      TzkLocaleDescriptor* locale = nullptr;
      if (const TzkLocaleDescriptor* own = field.GetLocaleDescriptor()) {
        // The descriptor belongs to the source table's field, so the new field gets a copy that
        // the state owns.
        auto copy = std::make_unique<TzkLocaleDescriptor>(nullptr);
        copy->Assign(own);
        locale = copy.get();
        state.locales.push_back(std::move(copy));
      }
      TzkVariant value;
      const int32_t kind = CloneDefaultKind(field, value);
      // The copied field brings its type, size, default and NOT NULL along, but not its
      // auto-increment settings, which start over at 1 and 1. No key of the source table is
      // copied.
      state.fields.Insert(position, field.GetName(), {}, nullptr, locale, false, kind, value, field.GetRequired(), 1,
                          1, field.GetFieldType(), field.GetUnits(), field.GetDecimals());
      cloned.push_back(field.GetName());
    }
    state.likeTables.push_back(std::move(table));
  }
  // Only the first auto-increment and the first row-version column of the
  // LIKE clauses keep their type; later ones become plain Word32 columns.
  bool autoIncSeen = false;
  bool rowVersionSeen = false;
  for (int32_t i = 0; i < state.fields.GetCount(); ++i) {
    TzkSqlFieldDef& def = state.fields.GetItem(i);
    // Columns written in the statement itself are passed over, and so they neither lose their type
    // nor count as the first one seen.
    if (std::none_of(cloned.begin(), cloned.end(), [&](const std::string& n) { return zkSameTextAscii(n, def.Name); }))
      continue;
    // The reference picks the flag that belongs to the type. For types other than these two it is
    // bound but not used, since the next line skips them.
    bool& seen = def.Type == zktAutoInc ? autoIncSeen : rowVersionSeen;
    if (def.Type != zktAutoInc && def.Type != zktRecRev) continue;
    if (seen) {
      def.Type = zktWord32;
    } else {
      seen = true;
    }
  }

  // Keys of the column definitions.
  for (const auto& e : Elements) {
    // A column marked both PRIMARY KEY and UNIQUE gets one key, the primary one, as the head below
    // takes its kind and name from PrimaryKey first.
    if (!e->PrimaryKey && !e->Unique) continue;
    const int32_t column = FieldPosition(state.fields, e->GetName());
    // At this stage every set holds a single position, so comparing the first entry compares the
    // whole key.
    for (const auto& set : state.keySets)
      if (!set.empty() && set.front() == column)
        throw Exception(zkFormat("Multiple unique constraints defined for columns %s", e->GetName()));
    AddKeyHead(definition, e->PrimaryKey, e->PrimaryKey ? e->PrimaryKeyName : e->UniqueName);
    definition.Indexes.push_back(column);
    definition.Indexes.push_back(0);
    definition.Indexes.push_back(-1);
    state.keySets.push_back({column});
  }
  // CHECKs of the column definitions.
  for (const auto& e : Elements) {
    if (!e->Check) continue;
    // The text is built before the test because the error message quotes it as well.
    const std::string condition = Narrow(SqlOf(e->Check.get()));
    if (!IsValidCheckFilter(*e->Check)) throw Exception(zkFormat("The check condition \"%s\" is invalid", condition));
    definition.Checks.emplace_back(e->CheckName, condition);
  }
  // Keys of the table constraints.
  for (const auto& c : Constraints) {
    if (!c->PrimaryKey && !c->Unique) continue;
    std::vector<int32_t> set;
    std::vector<std::string> names;
    for (const auto& column : c->Columns) {
      const std::string columnName = Trimmed(column->GetName());
      // Names compare without regard to case, so UNIQUE (Id, ID) is refused as naming one column
      // twice.
      if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return zkSameTextAscii(n, columnName); }))
        throw Exception("Compound constraints may refer to the same column only once");
      names.push_back(columnName);
      int32_t position = -1;
      const int32_t element = ElementPosition(Elements, columnName);
      if (element >= 0) position = FieldPosition(state.fields, Elements[static_cast<size_t>(element)]->GetName());
      // The second search is for columns that came from a LIKE clause and have no element. A key
      // may therefore include copied columns.
      if (position < 0) position = FieldPosition(state.fields, columnName);
      if (position < 0) throw Exception(zkFormat("Unknown constraint column:\"%s\"", columnName));
      // The field list was filled before this constraint was seen, so the requirement is set there
      // too and not just on the element. The change to the element stays in the statement node
      // after the run.
      if (c->PrimaryKey) {
        if (element >= 0) Elements[static_cast<size_t>(element)]->NotNull = true;
        state.fields.SetRequired(columnName);
      }
      set.push_back(position);
    }
    // The position lists are compared in order. A column key on field 0 and a table constraint
    // over field 0 alone collide as {0} and {0}, while {0, 1} and {1, 0} count as two different
    // keys.
    if (std::find(state.keySets.begin(), state.keySets.end(), set) != state.keySets.end())
      throw Exception("Multiple unique constraints defined for the same set of columns");
    AddKeyHead(definition, c->PrimaryKey, c->Name);
    // The pairs are written from the finished list, after all checks. The list is moved into the
    // state only once this loop is done with it.
    for (int32_t position : set) {
      definition.Indexes.push_back(position);
      definition.Indexes.push_back(0);
    }
    definition.Indexes.push_back(-1);
    state.keySets.push_back(std::move(set));
  }

  // Builds the ALTER TABLE ADD CONSTRAINT that will add a self-referring key later. No key or
  // CHECK is set in the constraint, which is what leads AddConstraintTo to its foreign key branch.
  // The referenced table carries the same name as the altered one, so that branch works on a
  // single open table.
  const auto addPending = [&](std::string_view constraintName, const std::vector<std::string>& columns,
                              const std::vector<std::string>& referenced, int32_t onUpdate, int32_t onDelete) {
    auto alter = std::make_unique<TzkSqlALTERTABLE>(this);
    alter->Kind = TzkSqlAlterKind::AddConstraint;
    alter->TableName.Set(name);
    alter->DatabaseName.Assign(DatabaseName);
    alter->TableConstraint = std::make_unique<TzkSqlTableConstraint>(alter.get());
    TzkSqlTableConstraint& fk = *alter->TableConstraint;
    fk.Name = std::string(constraintName);
    fk.ReferencedTable.Set(name);
    for (const std::string& column : columns) fk.AddColumn(column);
    for (const std::string& column : referenced) fk.AddReferencedColumn(column);
    fk.OnUpdate = onUpdate;
    fk.OnDelete = onDelete;
    state.pending.push_back(std::move(alter));
  };

  // Foreign keys of the column definitions.
  for (const auto& e : Elements) {
    if (!e->References) continue;
    const std::string referencedTable = e->ReferencedTable.Get();
    const std::string referencedColumn = ColumnNameOf(e->ReferencedColumn.get());
    // The key search needs an existing table, and this one does not exist yet. A foreign key to
    // itself is therefore put aside for the end.
    if (zkSameTextAscii(referencedTable, name)) {
      addPending(e->ReferencesName, {e->GetName()}, {referencedColumn.empty() ? e->GetName() : referencedColumn},
                 e->OnUpdate, e->OnDelete);
      continue;
    }
    TzkSqlForeignKeyConstraint foreignKey;
    foreignKey.Name = e->ReferencesName;
    foreignKey.UpdateRule = e->OnUpdate;
    foreignKey.DeleteRule = e->OnDelete;
    foreignKey.ReferencedTable = referencedTable;
    // The position is taken from the field list, so fields put in front by LIKE are already
    // counted.
    foreignKey.AddColumn(FieldPosition(state.fields, e->GetName()), e->Type);
    std::vector<std::string> referenced;
    if (!referencedColumn.empty()) referenced.push_back(referencedColumn);
    foreignKey.ReferencedIndex =
        database.FindReferencedKey(referencedTable, name, {e->GetName()}, foreignKey, nullptr, 1, referenced);
    if (!referencedColumn.empty()) foreignKey.AddReferencedColumn(referencedColumn);
    definition.ForeignKeys.push_back(std::move(foreignKey));
  }
  // CHECKs and foreign keys of the table constraints.
  for (const auto& c : Constraints) {
    if (c->Check) {
      const std::string condition = Narrow(SqlOf(c->Check.get()));
      if (!IsValidCheckFilter(*c->Check))
        throw Exception(zkFormat("The check condition \"%s\" is invalid", condition));
      definition.Checks.emplace_back(c->Name, condition);
      continue;
    }
    // What remains besides CHECKs and foreign keys are the primary and unique keys, which are
    // already in the definition.
    if (!c->IsForeignKey()) continue;
    std::vector<std::string> columns;
    for (const auto& column : c->Columns) columns.push_back(Trimmed(column->GetName()));
    std::vector<std::string> referenced;
    for (const auto& column : c->ReferencedColumns) referenced.push_back(Trimmed(column->GetName()));
    const std::string referencedTable = c->ReferencedTable.Get();
    if (zkSameTextAscii(referencedTable, name)) {
      addPending(c->Name, columns, referenced.empty() ? columns : referenced, c->OnUpdate, c->OnDelete);
      continue;
    }
    TzkSqlForeignKeyConstraint foreignKey;
    foreignKey.Name = c->Name;
    foreignKey.ReferencedTable = referencedTable;
    foreignKey.UpdateRule = c->OnUpdate;
    foreignKey.DeleteRule = c->OnDelete;
    for (const std::string& column : columns) {
      // A referring column must be one of the statement's own column
      // definitions.
      const int32_t element = ElementPosition(Elements, column);
      if (element < 0) throw Exception(zkFormat("Unknown constraint column:\"%s\"", column));
      const TzkSqlTableElement& def = *Elements[static_cast<size_t>(element)];
      foreignKey.AddColumn(FieldPosition(state.fields, def.GetName()), def.Type);
    }
    // Noted before the search is given the list, so that it tells what the statement wrote.
    // Referenced columns are recorded only if the statement named them.
    const bool implicit = referenced.empty();
    foreignKey.ReferencedIndex = database.FindReferencedKey(referencedTable, name, columns, foreignKey, nullptr,
                                                            static_cast<int32_t>(columns.size()), referenced);
    if (!implicit)
      for (const std::string& column : referenced) foreignKey.AddReferencedColumn(column);
    definition.ForeignKeys.push_back(std::move(foreignKey));
  }

  if (const TzkSqlCompareFlags* flags = DefaultCompareFlags.get()) {
    definition.UseStringSort = flags->UseStringSort;
    definition.IgnoreKanaType = flags->IgnoreKanaType;
    definition.IgnoreWidth = flags->IgnoreWidth;
    definition.IgnoreNonSpace = flags->IgnoreNonSpace;
    definition.IgnoreSymbols = flags->IgnoreSymbols;
  }
  definition.Kind = 0;
  definition.Password = EncryptionPassword;
  // The looked-up code page stays in the node, so a second run finds it set and does not need the
  // name again.
  if (CodePage == 0 && !CharacterSetName.empty()) CodePage = CodePageFromName(CharacterSetName);
  definition.CodePage = CodePage;
  const std::string collation = CollationName.Get();
  if (LocaleId == 0 && !collation.empty()) {
    LocaleId = static_cast<int32_t>(zkLocaleFromName(collation));
    if (LocaleId <= 0) {
      // The member goes back to 0 before the error is thrown. A negative value left in it would
      // make the next run skip the lookup and pass a bad locale on. The message gives the place in
      // the text only when the name still has its token.
      LocaleId = 0;
      if (CollationName.Token())
        throw Exception(zkFormat("Invalid collation name:%s %s", collation, CollationName.PosText()));
      throw Exception(zkFormat("Invalid collation name:%s", collation));
    }
  }
  definition.LocaleId = LocaleId;
  definition.EncryptionEngine = EncryptionEngine;
  definition.RecordEngine = StorageEngine;
  definition.Description = Narrow(Description);
  definition.GrowSize = GrowSize;
  definition.InitialSize = InitialSize;
  // The pointer found at the start is turned into an index: a block size of 16 stands third in the
  // list and gives 2.
  definition.BlockSizeIndex = static_cast<int32_t>(size - std::begin(kBlockSizes));
  // The definition only points to the field list, which is local to this method, so it must not be
  // kept beyond the call.
  definition.Columns = &state.fields;
  database.CreateTable(definition);
  // The LIKE tables are closed before the waiting foreign keys run, as those open tables
  // exclusively.
  state.likeTables.clear();

  // Foreign keys of the table to itself, now that it exists. A failing one
  // leaves the table without it.
  for (auto& alter : state.pending) {
    // The ALTER statements were made here and not by the parser's path, so they have to be given
    // the database before they can run.
    alter->SetDatabase(GetDatabase());
    bool live = false;
    TzkAbstractCursor* cursor = nullptr;
    int32_t rowsRead = 0;
    int32_t rowsAffected = 0;
    // The return value can be dropped because adding a constraint reports failure by exception.
    // Such an exception also ends the loop: if the first of three keys fails, the other two are
    // not tried.
    static_cast<void>(alter->Execute(context, live, cursor, rowsRead, rowsAffected));
  }
}
