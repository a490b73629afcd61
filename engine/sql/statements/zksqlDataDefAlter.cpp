// ALTER TABLE: the node, its stream, and the eight kinds of change.
#include <algorithm>

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zksdDataDictionary.h"
#include "zksdValidations.h"
#include "zksqlDataDef.h"
#include "zksqlDataDefInternal.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlFieldProxy.h"
#include "zksqlPSMDictionary.h"
#include "zksqlSchema.h"
#include "zksrServerDatabase.h"

using namespace zksqlddl;

namespace {

// The routine-store kinds in the order the dependency searches run, with
// the words of their messages.
struct TzkStoreKindText {
  TzkSqlPSMKind kind;
  const char* word;
};
constexpr TzkStoreKindText kStoreKinds[] = {
    {TzkSqlPSMKind::Trigger, "trigger"},
    {TzkSqlPSMKind::Function, "user-defined function"},
    {TzkSqlPSMKind::Procedure, "stored procedure"},
    {TzkSqlPSMKind::View, "view"},
};

}  // namespace

namespace zksqlddl {

// The first stored routine, view or trigger that refers to the table (or
// its column): true with `kindWord` and `name` set.
bool FindStoreDependant(TzkSqlDatabaseProxy& database, std::string_view table, const std::string* column,
                        std::string& kindWord, std::string& name) {
  // A database without a routine store has no dependants of this sort, so the answer is false and
  // both output strings stay as the caller passed them.
  TzkSqlPSMDictionary* store = database.GetPSMDictionary();
  if (!store) return false;
  // The lock is held across all four searches, so the store cannot change between the search of
  // the triggers and that of the views. The guard gives it up on every return.
  TzkSqlPSMLockGuard lock(*store);
  // The first hit ends the search, so a table used by both a trigger and a view is reported with
  // the trigger. Clearing the name on each pass keeps a word left by an earlier search out of the
  // result. A null column pointer selects the search by table, which RenameTableTo uses;
  // CheckColumnDependants passes a column.
  for (const TzkStoreKindText& k : kStoreKinds) {
    name.clear();
    const bool found = column ? store->FindReferencingColumn(k.kind, table, *column, name)
                              : store->FindReferencingTable(k.kind, table, name);
    if (found) {
      kindWord = k.word;
      return true;
    }
  }
  return false;
}

// Whether one of the table's own CHECKs names the column. A CHECK names
// its table's columns without a qualifier, so each condition is asked as
// the filter of a query over the table itself (and as written, for a
// qualified reference).
bool OwnCheckNamesColumn(TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table, const std::string& tableName,
                         const std::string& column) {
  const TzkFieldsValidationsDescriptor* validations = table.GetFieldsDescriptor()->GetFieldsValidations();
  // The loop condition also covers a table without a validations list. Entries of other validation
  // classes fail the cast and are passed over.
  for (int32_t i = 0; validations && i < validations->GetCount(); ++i) {
    const auto* check = dynamic_cast<const TzkSqlCheckValidationDescriptor*>(validations->GetItem(i));
    if (!check) continue;
    // For a table Orders with the condition Qty > 0 the text asked about is EXISTS (SELECT * FROM
    // "Orders" WHERE Qty > 0). The inner query gives the bare name Qty a table to belong to,
    // without which it could not be matched to Orders.
    std::u16string quoted = u"\"" + Wide(tableName) + u"\"";
    const std::u16string wrapped = u"EXISTS (SELECT * FROM " + quoted + u" WHERE " + check->GetCondition() + u")";
    if (zkSqlConditionReferences(database, wrapped, tableName, column) ||
        zkSqlConditionReferences(database, check->GetCondition(), tableName, column))
      return true;
  }
  return false;
}

}  // namespace zksqlddl

// The function-local static is built once, on the first call, and its address identifies the
// class: Equals compares these addresses before it casts. The factory given here creates a node of
// this class, and the second argument links it to its base class.
const TzkSqlNode::TClass& TzkSqlALTERTABLE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlALTERTABLE", &TzkSqlALTER::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlALTERTABLE>);
  return info;
}

TzkSqlALTERTABLE::TzkSqlALTERTABLE(TzkSqlNode* parent) : TzkSqlALTER(parent) {}
TzkSqlALTERTABLE::~TzkSqlALTERTABLE() = default;

// Zero means not resolved yet. The collation name is looked up at the first need and the result is
// kept in the node, so later runs skip the lookup. A LocaleId that is already set wins over the
// name, and with neither given the result is 0.
int32_t TzkSqlALTERTABLE::ResolveLocale() {
  if (LocaleId == 0 && !CollationName.empty()) LocaleId = LocaleFromName(CollationName, "Invalid collation name:%s");
  return LocaleId;
}

// Works as ResolveLocale does: a number already present wins, a name is looked up once and
// remembered, and 0 means that the statement named no character set.
int32_t TzkSqlALTERTABLE::ResolveCodePage() {
  if (CodePage == 0 && !CharacterSetName.empty()) CodePage = CodePageFromName(CharacterSetName);
  return CodePage;
}

// Every field, the CAST, rename and restrict settings included: a copy must
// do what the original does.
void TzkSqlALTERTABLE::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlALTERTABLE>(source);
  Kind = s.Kind;
  IfExists = s.IfExists;
  TableName.Assign(s.TableName);
  DatabaseName.Assign(s.DatabaseName);
  // Child nodes are cloned, not shared, because each node owns its children through a unique
  // pointer. CompareFlags, DefaultLiteral and the definitions below follow the same rule, so
  // changing the copy leaves the source as it was.
  Column = CloneChildAs(s.Column.get());
  ColumnDefinition = CloneChildAs(s.ColumnDefinition.get());
  TableConstraint = CloneChildAs(s.TableConstraint.get());
  ConstraintName = s.ConstraintName;
  DefaultKind = s.DefaultKind;
  DefaultLiteral = CloneChildAs(s.DefaultLiteral.get());
  DropDefault = s.DropDefault;
  AddNotNull = s.AddNotNull;
  DropNotNull = s.DropNotNull;
  Cast = s.Cast;
  NewType = s.NewType;
  Units = s.Units;
  Decimals = s.Decimals;
  CharacterSetName = s.CharacterSetName;
  CodePage = s.CodePage;
  CollationName = s.CollationName;
  LocaleId = s.LocaleId;
  CompareFlags = CloneChildAs(s.CompareFlags.get());
  RenameColumn = s.RenameColumn;
  NewName = s.NewName;
  RestrictOption = s.RestrictOption;
  ColumnDescription = s.ColumnDescription;
  TableDescription = s.TableDescription;
  ExtraName = s.ExtraName;
}

// Builds an empty node under the new parent and leaves the copying to Assign, so a field added to
// the class has to be added there, and in Equals and the two stream methods as well.
std::unique_ptr<TzkSqlNode> TzkSqlALTERTABLE::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlALTERTABLE>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlALTERTABLE::Equals(const TzkSqlNode& other) const {
  // The class test must come before the static cast, which checks nothing itself. After it,
  // identifiers compare without regard to ASCII case, so Orders equals ORDERS, while the
  // descriptions must match exactly and child nodes are compared by their content.
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlALTERTABLE&>(other);
  return Kind == o.Kind && IfExists == o.IfExists && zkSameTextAscii(TableName.Get(), o.TableName.Get()) &&
         zkSameTextAscii(DatabaseName.Get(), o.DatabaseName.Get()) && zkSqlNodesEqual(Column.get(), o.Column.get()) &&
         zkSqlNodesEqual(ColumnDefinition.get(), o.ColumnDefinition.get()) &&
         zkSqlNodesEqual(TableConstraint.get(), o.TableConstraint.get()) &&
         zkSameTextAscii(ConstraintName, o.ConstraintName) && DefaultKind == o.DefaultKind &&
         zkSqlNodesEqual(DefaultLiteral.get(), o.DefaultLiteral.get()) && DropDefault == o.DropDefault &&
         AddNotNull == o.AddNotNull && DropNotNull == o.DropNotNull && Cast == o.Cast && NewType == o.NewType &&
         Units == o.Units && Decimals == o.Decimals && zkSameTextAscii(CharacterSetName, o.CharacterSetName) &&
         CodePage == o.CodePage && zkSameTextAscii(CollationName, o.CollationName) && LocaleId == o.LocaleId &&
         zkSqlNodesEqual(CompareFlags.get(), o.CompareFlags.get()) && RenameColumn == o.RenameColumn &&
         zkSameTextAscii(NewName, o.NewName) && RestrictOption == o.RestrictOption &&
         ColumnDescription == o.ColumnDescription && TableDescription == o.TableDescription &&
         zkSameTextAscii(ExtraName, o.ExtraName);
}

// Reads the fields in exactly the order in which SaveToPSM writes them. The stream carries no
// field names, so a changed order on one side alone would put values into the wrong fields.
void TzkSqlALTERTABLE::LoadFromPSM(TzkSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  // The number is checked before it becomes an enum value, since Execute has no default case and
  // would do nothing for an unknown kind. RenameTable serves as the upper bound, so a kind added
  // after it needs this limit raised.
  if (kind < 0 || kind > static_cast<int32_t>(TzkSqlAlterKind::RenameTable)) throw EReadError("Stream read error");
  Kind = static_cast<TzkSqlAlterKind>(kind);
  IfExists = reader.ReadBoolean();
  Column = ReadOptionalAs<TzkSqlColumn>(reader, this);
  DefaultKind = reader.ReadInteger();
  DefaultLiteral = ReadOptionalAs<TzkSqlLiteral>(reader, this);
  DropDefault = reader.ReadBoolean();
  AddNotNull = reader.ReadBoolean();
  DropNotNull = reader.ReadBoolean();
  ColumnDefinition = ReadOptionalAs<TzkSqlTableElement>(reader, this);
  TableName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  TableDescription = reader.ReadWideString();
  ColumnDescription = reader.ReadWideString();
  TableConstraint = ReadOptionalAs<TzkSqlTableConstraint>(reader, this);
  ConstraintName = reader.ReadString();
  ExtraName = reader.ReadString();
  // These fields came with version 2 of the stream. They are reset before the version test, so
  // that loading an older stream into a used node does not leave a former rename or cast in force.
  RestrictOption = zkSqlRestrictNone;
  Cast = false;
  RenameColumn = false;
  NewName.clear();
  CompareFlags.reset();
  if (reader.GetVersion() < 2) return;
  const int32_t restrict = reader.ReadInteger();
  // The range is tested on the full integer, before the narrowing to one byte. Tested afterwards,
  // a stream value of 256 would have wrapped to 0 and passed.
  if (restrict < 0 || restrict > zkSqlRestrictRestrict) throw EReadError("Stream read error");
  RestrictOption = static_cast<uint8_t>(restrict);
  Cast = reader.ReadBoolean();
  RenameColumn = reader.ReadBoolean();
  NewName = reader.ReadString();
  // The type settings are in the stream only for a cast. Reading on without one would take the
  // bytes of whatever follows this node.
  if (!Cast) return;
  NewType = ReadFieldType(reader);
  Decimals = reader.ReadInteger();
  Units = reader.ReadInteger();
  CharacterSetName = reader.ReadString();
  CodePage = reader.ReadInteger();
  CollationName = reader.ReadString();
  LocaleId = reader.ReadInteger();
  // Within a cast the flags node is always present, with no marker for a missing one, because
  // SaveToPSM writes a default node in its place. It therefore has to be read even when it says
  // nothing.
  auto flags = reader.ReadNodeAs<TzkSqlCompareFlags>(this);
  // An all-off node stands for none.
  const TzkSqlCompareFlags none(nullptr);
  if (!flags->Equals(none)) CompareFlags = std::move(flags);
}

// Writes the full current layout, with the restrict, cast and rename settings that LoadFromPSM
// expects from version 2 on. A new field must go in at the same place in both methods, and behind
// a version test in the reader if older streams are to stay readable.
void TzkSqlALTERTABLE::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(Kind));
  writer.WriteBoolean(IfExists);
  writer.WriteOptionalNode(Column.get());
  writer.WriteInteger(DefaultKind);
  writer.WriteOptionalNode(DefaultLiteral.get());
  writer.WriteBoolean(DropDefault);
  writer.WriteBoolean(AddNotNull);
  writer.WriteBoolean(DropNotNull);
  writer.WriteOptionalNode(ColumnDefinition.get());
  writer.WriteString(TableName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteWideString(TableDescription);
  writer.WriteWideString(ColumnDescription);
  writer.WriteOptionalNode(TableConstraint.get());
  writer.WriteString(ConstraintName);
  writer.WriteString(ExtraName);
  writer.WriteInteger(RestrictOption);
  writer.WriteBoolean(Cast);
  writer.WriteBoolean(RenameColumn);
  writer.WriteString(NewName);
  // The reader stops at the same flag, so this early return and the one in LoadFromPSM must stay
  // in step.
  if (!Cast) return;
  writer.WriteInteger(NewType);
  writer.WriteInteger(Decimals);
  writer.WriteInteger(Units);
  writer.WriteString(CharacterSetName);
  writer.WriteInteger(CodePage);
  writer.WriteString(CollationName);
  writer.WriteInteger(LocaleId);
  if (CompareFlags) {
    writer.WriteNode(*CompareFlags);
  } else {
    // Stands in for the missing node, since the reader expects one here unconditionally. It turns
    // an all-off node back into a null pointer, so a statement without compare options comes back
    // without them.
    const TzkSqlCompareFlags none(nullptr);
    writer.WriteNode(none);
  }
}

// Replaces the caller's text instead of adding to it. The database qualifier is written only when
// there is one: Sales and Orders give ALTER TABLE Sales.Orders, an empty database name gives ALTER
// TABLE Orders.
void TzkSqlALTERTABLE::EmitSQL(TzkWideString& text) const {
  text = u"ALTER TABLE ";
  const std::string database = DatabaseName.Get();
  if (!database.empty()) text += Wide(database) + u".";
  text += Wide(TableName.Get());
  switch (Kind) {
    case TzkSqlAlterKind::AddColumn:
      text += u" ADD" + SqlOf(ColumnDefinition.get());
      break;
    case TzkSqlAlterKind::AlterColumn:
      text += u" ALTER " + SqlOf(Column.get());
      if (DropDefault) {
        text += u" DROP DEFAULT";
      } else {
        // A missing literal is written as NULL, which matches AlterColumnOf, where a constant
        // default without a value removes the default.
        text += u" SET DEFAULT " + (DefaultLiteral ? SqlOf(DefaultLiteral.get()) : TzkWideString(u"NULL"));
      }
      break;
    case TzkSqlAlterKind::DropColumn:
      text += u" DROP " + SqlOf(Column.get());
      break;
    case TzkSqlAlterKind::AddConstraint:
      text += u" ADD CONSTRAINT";
      break;
    case TzkSqlAlterKind::DropConstraint:
      text += u" DROP CONSTRAINT";
      break;
    default:
      break;
  }
}

void TzkSqlALTERTABLE::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                      bool includeQueries) {
  // The callback gets this node before its children, and the children in a fixed order. Each child
  // may be absent, as the kind of change decides which of them are filled.
  callback(userData, this, data);
  if (Column) Column->EnumerateNodes(callback, userData, data, includeQueries);
  if (DefaultLiteral) DefaultLiteral->EnumerateNodes(callback, userData, data, includeQueries);
  if (ColumnDefinition) ColumnDefinition->EnumerateNodes(callback, userData, data, includeQueries);
  if (TableConstraint) TableConstraint->EnumerateNodes(callback, userData, data, includeQueries);
}

bool TzkSqlALTERTABLE::ClosesPreviousStatements() { return true; }

// ---- Execute ----------------------------------------------------------------------------

TzkErrorCode TzkSqlALTERTABLE::Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t&, int32_t&) {
  // Comes before the table is opened, so a statement refused inside an atomic block has touched
  // nothing.
  CheckNotInAtomicBlock();
  TzkSqlDatabaseProxy& database = TargetDatabase(DatabaseName.Get());
  // The exclusive open ends with this pointer, on every way out.
  std::unique_ptr<TzkSqlTableProxy> table = OpenExclusiveAt(database, TableName);
  TzkErrorCode code = 0;
  // The helpers that receive the unique pointer itself may close the table and open it again;
  // those that receive a plain table reference work on the one open. After a helper of the first
  // sort the pointer may be null, so nothing below the switch may use the table.
  switch (Kind) {
    case TzkSqlAlterKind::AddColumn:
      AddColumnTo(context, database, table);
      break;
    case TzkSqlAlterKind::AlterColumn:
      code = AlterColumnOf(context, database, *table);
      break;
    case TzkSqlAlterKind::DropColumn:
      DropColumnOf(database, *table);
      break;
    case TzkSqlAlterKind::AddConstraint:
      AddConstraintTo(database, table);
      break;
    case TzkSqlAlterKind::DropConstraint:
      DropConstraintOf(database, table);
      break;
    case TzkSqlAlterKind::ColumnDescription:
      code = table->SetColumnDescription(ColumnNameOf(Column.get()), Narrow(ColumnDescription));
      break;
    case TzkSqlAlterKind::TableDescription:
      code = table->SetTableDescription(Narrow(TableDescription));
      break;
    case TzkSqlAlterKind::RenameTable:
      // The result of a rename goes back to the caller as a return value and does not pass the
      // throw below, which turns the nonzero codes of the other kinds into exceptions.
      return RenameTableTo(database, table);
  }
  if (code != 0) throw EzkSqlException(code);
  return 0;
}

// Adds the column first and its key afterwards, as two separate changes. The default is evaluated
// here, before the restructure, and only for a constant default with a literal; for the other
// kinds the default kind alone tells the table what to do.
void TzkSqlALTERTABLE::AddColumnTo(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                   std::unique_ptr<TzkSqlTableProxy>& table) {
  if (!ColumnDefinition) RaiseStatementError("ALTER TABLE ADD without a column definition");
  TzkSqlTableElement& column = *ColumnDefinition;
  const std::string name = column.GetName();
  TzkVariant value;
  if (column.DefaultKind == zkSqlDefaultConstant && column.DefaultLiteral)
    column.DefaultLiteral->GetValue(context, value);
  const int32_t codePage = column.ResolveCodePage();
  const int32_t locale = column.ResolveLocale();
  const TzkSqlCompareFlags* flags = column.CompareFlags.get();
  // Each compare option is tested behind the pointer, so a column without a flags node passes
  // false for all five.
  const TzkErrorCode code = table->AddColumn(
      name, column.Type, flags && flags->UseStringSort, flags && flags->IgnoreKanaType, flags && flags->IgnoreWidth,
      flags && flags->IgnoreNonSpace, flags && flags->IgnoreSymbols, column.NotNull, value, column.DefaultKind,
      codePage, locale, Narrow(column.Description), column.AutoIncStep, column.AutoIncSeed, column.Decimals,
      column.Units);
  if (code != 0) throw EzkSqlException(code);
  if (!column.PrimaryKey && !column.Unique) return;
  // The restructure closed the cursor: the index goes onto a fresh open. A
  // failing index keeps the column.
  table.reset();
  table = OpenExclusiveAt(database, TableName);
  // The primary key's index is named by the bare prefix, which is a fixed name because a table has
  // one primary key. A unique index needs a generated name, since there may be several, and the
  // generator is asked on the reopened table.
  const std::string indexName = column.PrimaryKey ? std::string(zkSqlPrimaryKeyIndexPrefix)
                                                  : table->MakeUniqueIndexName(zkSqlUniqueIndexPrefix);
  table->AddIndex(indexName, {name}, zkDuplicatesNullOnly, column.PrimaryKey, false);
}

// Throws for the first thing found that depends on the column and returns quietly when there is
// none. The order is stored routines and views, the column's existence, indexes, the table's own
// CHECKs, then other tables. The verb is a past participle that completes the message, such as
// "dropped" in "cannot be dropped".
void TzkSqlALTERTABLE::CheckColumnDependants(TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table,
                                             const std::string& column, std::string_view verb) {
  const std::string tableName = TableName.Get();
  const std::string v(verb);
  std::string kindWord;
  std::string name;
  if (FindStoreDependant(database, tableName, &column, kindWord, name))
    throw Exception(zkFormat("The column \"%s.%s\" cannot be %s. It is referred to from the %s \"%s\"", tableName,
                             column, v, kindWord, name));
  // The store is searched by name alone and needs no such column, but the index and CHECK searches
  // below are about a column of this table, so its existence is settled before them.
  if (!table.FieldByName(column)) throw Exception(zkFormat("Column %s not found in table", column));
  std::string index;
  if (table.FindIndexOnColumn(column, index))
    throw Exception(zkFormat("The column \"%s\" cannot be %s. It is referred to from the index \"%s\"", column, v,
                             index));
  // The table's own CHECKs first: a column they name cannot go or change
  // under them (every later insert would fail).
  std::string dependent;
  if (OwnCheckNamesColumn(database, table, tableName, column)) {
    // The message below names the table that refers to the column. For its own CHECK that is the
    // altered table itself; otherwise FindColumnDependentTable has filled in the name.
    dependent = tableName;
  } else if (!database.FindColumnDependentTable(tableName, column, dependent)) {
    return;
  }
  throw Exception(zkFormat("The column \"%s.%s\" cannot be %s. It is referred to from the table \"%s\"", tableName,
                           column, v, dependent));
}

// Tests the possible changes in a fixed order: rename, cast, NOT NULL, then the default. The first
// one that applies returns, so a node with both RenameColumn and Cast set is only renamed. The
// code returned is turned into an exception by Execute.
TzkErrorCode TzkSqlALTERTABLE::AlterColumnOf(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                             TzkSqlTableProxy& table) {
  const std::string column = ColumnNameOf(Column.get());
  if (RenameColumn) {
    // Dependants block a rename or a cast only under RESTRICT. Without it the change goes ahead
    // although something may still refer to the column, unlike a drop, which is always checked.
    if (RestrictOption == zkSqlRestrictRestrict) CheckColumnDependants(database, table, column, "renamed");
    return table.RenameColumn(column, NewName);
  }
  if (Cast) {
    if (RestrictOption == zkSqlRestrictRestrict) CheckColumnDependants(database, table, column, "recast");
    const int32_t codePage = ResolveCodePage();
    const int32_t locale = ResolveLocale();
    std::unique_ptr<TzkLocaleDescriptor> descriptor;
    // One of the three settings is enough to need a descriptor. With none of them the table
    // receives a null pointer, so that it can tell "no locale options given" from options that are
    // given. The descriptor belongs to this method and lasts until the call has returned.
    if (locale != 0 || codePage != 0 || CompareFlags) {
      descriptor = std::make_unique<TzkLocaleDescriptor>(nullptr);
      descriptor->SetLocale(locale);
      descriptor->SetOverrideStorageCodePage(static_cast<uint16_t>(codePage));
      if (CompareFlags) {
        descriptor->SetIgnoreKanaType(CompareFlags->IgnoreKanaType);
        descriptor->SetIgnoreNonSpace(CompareFlags->IgnoreNonSpace);
        descriptor->SetIgnoreSymbols(CompareFlags->IgnoreSymbols);
        descriptor->SetIgnoreWidth(CompareFlags->IgnoreWidth);
        descriptor->SetStringSort(CompareFlags->UseStringSort);
      }
    }
    return table.AlterColumnType(column, NewType, descriptor.get(), Units, Decimals);
  }
  if (AddNotNull) return table.SetColumnRequired(column, true);
  if (DropNotNull) return table.SetColumnRequired(column, false);
  // DROP DEFAULT and a default kind of none come to the same thing and are dealt with before the
  // constant and special defaults.
  if (DropDefault || DefaultKind == zkSqlDefaultNone) return table.DropColumnDefault(column);
  if (DefaultKind == zkSqlDefaultConstant) {
    TzkVariant value;
    if (DefaultLiteral) DefaultLiteral->GetValue(context, value);
    // A NULL literal is no default at all, as SET DEFAULT NULL.
    if (value.IsNull()) return table.DropColumnDefault(column);
    return table.SetColumnDefault(column, value);
  }
  // What is left are the defaults worked out at insert time. The six flags are told apart by
  // position alone: empty, user, GUID, date, time, timestamp. All of them compare the same
  // DefaultKind, so a kind CURRENT_DATE sets just the fourth.
  return table.SetColumnSpecialDefault(column, DefaultKind == zkSqlDefaultEmpty,
                                       DefaultKind == zkSqlDefaultCurrentUser, DefaultKind == zkSqlDefaultNewGuid,
                                       DefaultKind == zkSqlDefaultCurrentDate,
                                       DefaultKind == zkSqlDefaultCurrentTime,
                                       DefaultKind == zkSqlDefaultCurrentTimestamp);
}

// IF EXISTS covers the column here, not the table, which Execute has already opened. A missing
// column then ends the statement quietly, before the dependants are searched.
void TzkSqlALTERTABLE::DropColumnOf(TzkSqlDatabaseProxy& database, TzkSqlTableProxy& table) {
  const std::string column = ColumnNameOf(Column.get());
  if (!table.FieldByName(column)) {
    if (IfExists) return;
    throw Exception(zkFormat("Column \"%s\".\"%s\" not found", TableName.Get(), column));
  }
  // Runs whatever RestrictOption says, because a dropped column leaves nothing that a routine,
  // index or CHECK could go on referring to.
  CheckColumnDependants(database, table, column, "dropped");
  TzkErrorCode code = 0;
  // The refusal to remove the last column can arrive as a return code or as an exception. Both are
  // brought to the same code so that the user gets one message; every other exception passes
  // through unchanged.
  try {
    code = table.DropColumn(column);
  } catch (const EzkBaseException& e) {
    // The dictionary refuses an empty field list while the copy changes.
    if (e.GetErrorCode() != 10003) throw;
    code = 10003;
  }
  if (code == 10003) throw EzkSqlException(code, "The table descriptor requires a minimum of one column definition");
  if (code != 0) throw EzkSqlException(code);
}

namespace {

// Key segments of the constraint's columns: each must be a column of the
// table; the field's locale and compare options go with it.
std::vector<TzkIndexFieldDef> ConstraintSegments(const TzkSqlTableConstraint& constraint, TzkSqlTableProxy& table) {
  // Segments keep the order of the columns in the constraint, which is the order of the key.
  // UNIQUE (B, A) thus gives a key that sorts by B first.
  std::vector<TzkIndexFieldDef> segments;
  for (const auto& column : constraint.Columns) {
    const std::string name = Trimmed(column->GetName());
    TzkSqlFieldProxy* field = table.FieldByName(name);
    if (!field)
      throw Exception(zkFormat("Column %s referenced in table constraint not found in table %s", name,
                               table.GetTableName()));
    // A field without its own locale descriptor gives locale 0 and no compare flags. Taking both
    // from the field makes the key compare text as the column does.
    const TzkLocaleDescriptor* locale = table.GetFieldsDescriptor()->GetField(field->GetFieldNumber())->GetLocaleDescriptor();
    segments.push_back(TzkIndexFieldDef::CreateFromFlags(field->GetFieldNumber(), 0, locale ? locale->GetLocale() : 0,
                                                         locale ? locale->GetCompareFlags() : 0, false, false));
  }
  return segments;
}

}  // namespace

// Handles three forms: a key becomes an index, a CHECK is stored as text, and whatever is neither
// is taken for a foreign key. A new form of constraint therefore needs its own branch before the
// last part.
void TzkSqlALTERTABLE::AddConstraintTo(TzkSqlDatabaseProxy& database, std::unique_ptr<TzkSqlTableProxy>& table) {
  if (!TableConstraint) RaiseStatementError("ALTER TABLE ADD CONSTRAINT without a constraint");
  TzkSqlTableConstraint& constraint = *TableConstraint;
  if (constraint.PrimaryKey || constraint.Unique) {
    const std::vector<TzkIndexFieldDef> segments = ConstraintSegments(constraint, *table);
    const std::string indexName = constraint.PrimaryKey ? std::string(zkSqlPrimaryKeyIndexPrefix)
                                                        : table->MakeUniqueIndexName(zkSqlUniqueIndexPrefix);
    // Stands before the index is added, so a second unique constraint over the same columns is
    // refused while the table is still unchanged.
    table->CheckNoUniqueConstraintOnColumns(segments);
    // An unnamed constraint takes the name of its index, so it too has a name by which DROP
    // CONSTRAINT can find it.
    const std::string name = constraint.Name.empty() ? indexName : constraint.Name;
    table->AddConstraintIndex(indexName, zkDuplicatesNullOnly, constraint.PrimaryKey, segments, name);
    table.reset();
    // A unique constraint is complete at this point and leaves the table closed. Only a primary
    // key goes on, because its columns must also be made NOT NULL, which needs a fresh open.
    if (!constraint.PrimaryKey) return;
    std::vector<std::string> columns;
    for (const auto& column : constraint.Columns) columns.push_back(Trimmed(column->GetName()));
    table = OpenExclusiveAt(database, TableName);
    try {
      table->MakeFieldsRequired(columns);
    } catch (...) {
      // A primary key over nullable columns must not stay: the index goes
      // again, and the error continues.
      table.reset();
      table = OpenExclusiveAt(database, TableName);
      table->DropIndex(indexName);
      throw;
    }
    return;
  }
  if (constraint.Check) {
    // The condition is tested before it is stored. A stored condition is applied to later inserts,
    // so an invalid one would do its harm long after this statement.
    if (!IsValidCheckFilter(*constraint.Check))
      throw Exception(zkFormat("The check condition \"%s\" is invalid", Narrow(SqlOf(constraint.Check.get()))));
    table->AddCheckConstraint(constraint.Name, Narrow(SqlOf(constraint.Check.get())));
    return;
  }
  // FOREIGN KEY.
  TzkSqlForeignKeyConstraint foreignKey;
  foreignKey.Name = constraint.Name;
  foreignKey.ReferencedTable = constraint.ReferencedTable.Get();
  foreignKey.UpdateRule = constraint.OnUpdate;
  foreignKey.DeleteRule = constraint.OnDelete;
  std::vector<std::string> referringNames;
  for (const auto& column : constraint.Columns) {
    const std::string name = Trimmed(column->GetName());
    TzkSqlFieldProxy* field = table->FieldByName(name);
    if (!field)
      throw Exception(zkFormat("Column %s referenced in table constraint not found in table %s", name,
                               table->GetTableName()));
    // The number and type of each referring column are recorded in statement order. The referenced
    // columns are added in their own order further down, and the two lists pair up by position.
    foreignKey.AddColumn(field->GetFieldNumber(), field->GetType());
    referringNames.push_back(name);
  }
  std::vector<std::string> referenced;
  for (const auto& column : constraint.ReferencedColumns) referenced.push_back(Trimmed(column->GetName()));
  const std::string tableName = TableName.Get();
  const bool self = zkSameTextAscii(foreignKey.ReferencedTable, tableName);
  // For a table that refers to itself the search gets the proxy already open here, since this
  // statement holds that table exclusively. For another table it gets null and works from the
  // name.
  foreignKey.ReferencedIndex =
      database.FindReferencedKey(foreignKey.ReferencedTable, tableName, referringNames, foreignKey,
                                 self ? table.get() : nullptr, static_cast<int32_t>(referringNames.size()),
                                 referenced);
  for (const std::string& name : referenced) foreignKey.AddReferencedColumn(name);
  if (self) {
    table->AddForeignKey(foreignKey, *table);
    return;
  }
  // The master stays open exclusively until its side is added.
  std::unique_ptr<TzkSqlTableProxy> master = OpenExclusive(database, foreignKey.ReferencedTable);
  table->AddForeignKey(foreignKey, *master);
}

void TzkSqlALTERTABLE::DropConstraintOf(TzkSqlDatabaseProxy& database, std::unique_ptr<TzkSqlTableProxy>& table) {
  const std::string name = ConstraintName;
  if (Trimmed(name).empty()) throw Exception("Name of constraint to drop cannot be blank");
  // A CHECK has no index, so it is tried first and a hit completes the statement. Otherwise the
  // name may be that of an index or that of a constraint, and both lookups lead to an index name.
  if (table->DropCheckConstraint(name)) return;
  std::string indexName;
  if (table->IndexExists(name)) {
    indexName = table->FindIndexDescriptor(name)->GetName();
  } else {
    indexName = table->GetConstraintIndexName(name, true);
  }
  if (indexName.empty()) {
    if (IfExists) return;
    throw Exception(zkFormat("No such constraint found:\"%s\"", name));
  }
  const std::string tableName = TableName.Get();
  std::string referring;
  const std::string master = zkSqlMasterOfDetailIndex(indexName);
  // The name of a foreign key's index carries both a known prefix and the master table's name, so
  // the index name alone tells that this is a relation and which table is on its other side.
  if (indexName.find(zkSqlForeignKeyIndexPrefix) != std::string::npos) {
    const bool self = zkSameTextAscii(master, tableName);
    // The master is held exclusively from before the first change until its
    // side of the relation is gone, so no other session sees half a
    // relation. When a reopen fails in between, the detail's side is gone
    // and the master keeps its side (its actions then find no detail index
    // and the relation is dropped again by a repeated DROP CONSTRAINT).
    std::unique_ptr<TzkSqlTableProxy> masterTable;
    if (!self) {
      masterTable = database.OpenTable(this, {}, {}, false, 2, {}, master);
      if (!masterTable) RaiseCannotOpenTable(master);
    }
    // The detail's side goes first, then its index on a fresh open, and the master's side last.
    // The relation has to be removed before the index that serves it.
    table->DropForeignKey(master, {}, indexName);
    table.reset();
    table = database.OpenTable(this, {}, {}, false, 2, {}, tableName);
    if (!table) RaiseCannotOpenTable(tableName);
    table->DropIndex(indexName);
    // A table that refers to itself is also its own master. The master's side is then removed
    // through a third open of the same table, after the index has gone.
    if (self) {
      table.reset();
      table = database.OpenTable(this, {}, {}, false, 2, {}, tableName);
      if (!table) RaiseCannotOpenTable(tableName);
      table->DropForeignKey(tableName, {}, indexName);
    } else {
      masterTable->DropForeignKey(tableName, {}, indexName);
    }
    return;
  }
  // An index that a foreign key of another table relies on must stay, or that table would refer to
  // a key that no longer exists. The message names the referring table.
  if (table->IsIndexReferenced(indexName, referring))
    throw Exception(zkFormat("Index \"%s\".\"%s\" cannot be dropped. It is being referenced from table \"%s\"",
                             tableName, indexName, referring));
  table->DropIndex(indexName);
}

TzkErrorCode TzkSqlALTERTABLE::RenameTableTo(TzkSqlDatabaseProxy& database,
                                              std::unique_ptr<TzkSqlTableProxy>& table) {
  // The rename works on the table by name through the server database, so this statement's own
  // exclusive open has to end first.
  table.reset();
  const std::string tableName = TableName.Get();
  if (RestrictOption == zkSqlRestrictRestrict) {
    std::string kindWord;
    std::string name;
    if (FindStoreDependant(database, tableName, nullptr, kindWord, name))
      throw Exception(zkFormat("The table \"%s\" cannot be renamed. It is referred to from the %s \"%s\"", tableName,
                               kindWord, name));
    // Reached only when no stored routine was found, so the name string is free to take the
    // dependent table's name.
    if (database.FindDependentTable(tableName, name))
      throw Exception(
          zkFormat("The table \"%s\" cannot be renamed. It is referred to from the table \"%s\"", tableName, name));
  }
  return database.ServerDatabaseRef().InternalRenameTable(tableName, NewName, {});
}
