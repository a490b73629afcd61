// Table creation of the database proxy (CREATE TABLE) and the two halves
// of a foreign key that need the referenced table: the lookup of its key
// and the master-side reference on it.
//
// CreateTable builds the whole dictionary first (file, record engine,
// locale, columns with defaults and auto-increment settings, the "$SQL$"
// indexes, the detail side of each foreign key, CHECK validations), checks
// it and the name, and only then changes other tables: each foreign key's
// master gets its reference (a restructure of the master). A failure after
// that takes the references off the changed masters again, newest first,
// so no master is left referring to a table that was never made.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zksdDefaultValues.h"
#include "zksdValidations.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlSchema.h"
#include "zksrServerDatabase.h"
#include "zksrServerTableCursor.h"
#include "zksrTimeoutHandling.h"

namespace {

// Description given to every index made here, both the definition's own and the foreign keys'
// detail indexes.
constexpr const char* kGeneratedKeyDescription = "SQL generated key";

// Types that cannot be a key field. AddIndexes and AddForeignKeyDetails ask this for each key
// column and raise through RaiseLargeObjectKey.
bool IsLargeObject(TzkFieldType type) {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

[[noreturn]] void RaiseLargeObjectKey(std::string_view column) {
  throw EzkSqlTableProxyException(
      zkFormat("Columns of large object type are not allowed in contexts where ordering is required: %s.",
               std::string(column)));
}

// The variant kinds a constant DEFAULT of the column type accepts.
bool DefaultFitsType(TzkFieldType type, const TzkVariant& value) {
  // Settles the boolean, text and date types. Numeric types and types without a rule leave through
  // the default branch and are sorted out below.
  switch (type) {
    case zktBoolean:
      return value.VarType() == varBoolean;
    case zktChar:
    case zktWideChar:
    case zktBlobMemo:
    case zktShortString:
    case zktNullString:
    case zktWideString:
      return value.IsString();
    case zktDate:
    case zktTime:
    case zktDateTime:
      return value.VarType() == varDate;
    default:
      break;
  }
  // Relies on the order of the enum: what lies between zktByte and zktCurrency counts as numeric.
  // The two BCD types are named one by one, so a new numeric type must fall in that range or be
  // added here.
  const bool numericType = (type >= zktByte && type <= zktCurrency) || type == zktBCD || type == zktFmtBCD;
  // A type without a rule of its own, such as zktBlob, takes any constant.
  if (!numericType) return true;
  // Nothing is converted here: for an integer column the number 5 passes, while the text '5' or a
  // boolean is refused because its variant kind is not in the list.
  switch (value.VarType()) {
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varCurrency:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

// Adds the fields in list order. AddIndexes and AddForeignKeyDetails pass list positions on as
// field numbers, so a column skipped or moved here would make their keys point at the wrong
// fields.
void AddColumns(TzkDataDictionary& dictionary, const TzkSqlFieldDefList& columns) {
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    const TzkSqlFieldDef& column = columns.GetItem(i);
    TzkFieldDescriptor& field = *fields.AddField(column.Name, column.Description, nullptr, column.Type,
                                                 column.Units, column.Decimals, column.Required);
    field.SetHidden(column.Hidden);
    if (column.Locale) field.AddLocaleDescriptor()->Assign(column.Locale);
    // Only a constant is checked against the column type. A null or empty constant and the other
    // kinds of default go to zkSqlAddColumnDefault unchecked.
    if (column.DefaultKind == zkSqlDefaultConstant && !column.DefaultValue.IsNull() &&
        !column.DefaultValue.IsEmpty() && !DefaultFitsType(column.Type, column.DefaultValue))
      throw Exception("Type mismatch in DEFAULT expression for field \"" + column.Name + "\"");
    zkSqlAddColumnDefault(field, column.DefaultKind, column.DefaultValue);
    zkSqlAddAutoIncSettings(dictionary, field, column.AutoIncSeed, column.AutoIncStep);
  }
}

// Decodes definition.Indexes, a flat list of numbers: per index a kind, a primary flag and a
// constraint position, then pairs of column and descending flag, closed by -1. For example 2, 1,
// -1, 0, 0, 2, 1, -1 is a primary key whose duplicates are zkDuplicatesNullOnly, without a given
// constraint name, over column 0 ascending and column 2 descending. It becomes
// "$SQL$PRIMARYKEY$INDEX#0".
void AddIndexes(TzkDataDictionary& dictionary, const TzkSqlTableDefinition& definition) {
  TzkMainIndicesDescriptor& indices = *dictionary.EnsureIndicesDescriptor();
  // Only a primary key sets a default index below. FindReferencedKey looks for the default index
  // when a foreign key names no referenced columns.
  indices.SetDefaultIndex(-1);
  const std::vector<int32_t>& list = definition.Indexes;
  const TzkSqlFieldDefList& columns = *definition.Columns;
  int32_t primaries = 0;
  int32_t sorts = 0;
  int32_t uniques = 0;
  size_t at = 0;
  // Every read of the list goes through here, so a list cut short stops at the assertion instead
  // of being read past its end.
  const auto next = [&]() {
    zkAssert(at < list.size(), "index definition ends before its -1");
    return list[at++];
  };
  while (at < list.size()) {
    const int32_t kind = next();
    const bool primary = next() != 0;
    const int32_t constraintPosition = next();
    // Kind 0 allows no duplicates and 1 allows them; every other value gives zkDuplicatesNullOnly,
    // the setting FindReferencedKey demands of the key behind an implicit reference.
    const uint8_t duplicates = kind == 0 ? zkDuplicatesNone : kind == 1 ? zkDuplicatesAllowed : zkDuplicatesNullOnly;
    std::string name;
    // Each of the three name families has its own counter, so a primary key, a sort index and a
    // unique index in one table all end in #0.
    if (primary) {
      name = zkFormat("$SQL$PRIMARYKEY$INDEX#%d", primaries++);
    } else if (duplicates == zkDuplicatesAllowed) {
      name = zkFormat("$SQL$INDEX#%d", sorts++);
    } else {
      name = zkFormat("$SQL$UNIQUE$INDEX#%d", uniques++);
    }
    TzkIndexDescriptor& index = *indices.AddIndex(name, 0, duplicates, kGeneratedKeyDescription);
    std::string constraint;
    // A position outside ConstraintNames, such as -1, means that no name was given.
    if (constraintPosition >= 0 && constraintPosition < static_cast<int32_t>(definition.ConstraintNames.size()))
      constraint = definition.ConstraintNames[static_cast<size_t>(constraintPosition)];
    // Primary and unique indexes fall back to the index name, so they have a constraint name in
    // any case. A plain index without a given name stays without one.
    if (constraint.empty() && (primary || duplicates != zkDuplicatesAllowed)) constraint = name;
    if (!constraint.empty()) index.SetConstraintName(constraint);
    if (primary) indices.SetDefaultIndex(index.GetNumber());
    auto& key = static_cast<TzkCompKeyDescriptor&>(*index.GetKeyDescriptor());
    // The -1 is looked for only where a column is expected. The flag after each column has to be
    // consumed in the same round, or the next flag would be taken for a column.
    for (int32_t column = next(); column != -1; column = next()) {
      const bool descending = next() != 0;
      const TzkSqlFieldDef& def = columns.GetItem(column);
      if (IsLargeObject(def.Type)) RaiseLargeObjectKey(def.Name);
      key.AddKeyField(column)->SetAscend(!descending);
    }
  }
}

// The detail side of each foreign key: the reference to the master's key
// and the detail index over the referring columns. The detail index names
// in `detailIndexes`.
void AddForeignKeyDetails(TzkDataDictionary& dictionary, const TzkSqlTableDefinition& definition,
                          std::vector<std::string>& detailIndexes) {
  const TzkSqlFieldDefList& columns = *definition.Columns;
  for (const TzkSqlForeignKeyConstraint& key : definition.ForeignKeys) {
    // The target index must already be known: it is copied from the key, not searched for here.
    TzkReferenceDescriptor& reference = zkSqlAddReference(dictionary, definition.Name, key.ReferencedTable);
    reference.SetTargetIndex(key.ReferencedIndex);
    for (int32_t c = 0; c < key.GetColumnCount(); ++c) {
      auto* source = static_cast<TzkFieldSourceDescriptor*>(reference.AddSource());
      source->SetFieldNumber(key.GetColumn(c));
      // A row with a null in a referring column is not held to the reference; the action added
      // below has the matching setting.
      source->SetNullDisablesCheck(true);
    }
    // This action marks the detail side. CandidateDepends looks for it to tell a foreign key from
    // the master side of a relation, so without it the table would not be found as a dependent
    // through this key.
    reference.AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo())->SetNullDisablesAction(true);
  }
  TzkMainIndicesDescriptor& indices = *dictionary.EnsureIndicesDescriptor();
  for (size_t i = 0; i < definition.ForeignKeys.size(); ++i) {
    const TzkSqlForeignKeyConstraint& key = definition.ForeignKeys[i];
    // The position keeps the names of two keys to the same table apart: the second key of a
    // definition, referring to Customers, gets "$SQL$FOREIGNKEY$DETAIL$INDEX#1$Customers".
    const std::string name =
        zkFormat("$SQL$FOREIGNKEY$DETAIL$INDEX#%d$%s", static_cast<int>(i), key.ReferencedTable);
    // Duplicates are allowed because many detail rows may refer to the same master row.
    TzkIndexDescriptor& index = *indices.AddIndex(name, 0, zkDuplicatesAllowed, kGeneratedKeyDescription);
    index.SetConstraintName(key.Name.empty() ? name : key.Name);
    auto& compKey = static_cast<TzkCompKeyDescriptor&>(*index.GetKeyDescriptor());
    for (int32_t c = 0; c < key.GetColumnCount(); ++c) {
      const TzkSqlFieldDef& def = columns.GetItem(key.GetColumn(c));
      if (IsLargeObject(def.Type)) RaiseLargeObjectKey(def.Name);
      compKey.AddKeyField(key.GetColumn(c));
    }
    // Exactly one name is added per foreign key, in order. CreateTable uses detailIndexes[i] with
    // ForeignKeys[i], both to add the master's reference and to take it off again.
    detailIndexes.push_back(name);
  }
}

void AddChecks(TzkDataDictionary& dictionary, const TzkSqlTableDefinition& definition) {
  // A table without checks gets no validations descriptor at all.
  if (definition.Checks.empty()) return;
  TzkFieldsValidationsDescriptor& validations = *dictionary.GetFieldsDescriptor()->AddFieldsValidations();
  for (size_t n = 0; n < definition.Checks.size(); ++n) {
    const auto& [name, condition] = definition.Checks[n];
    // The number is the position among all checks, named ones included: an unnamed check after a
    // named one becomes "$SQL$DEFAULTCHECK1".
    zkSqlAddCheckValidation(validations, name.empty() ? zkFormat("$SQL$DEFAULTCHECK%d", static_cast<int>(n)) : name,
                            condition);
  }
}

}  // namespace

// Reports failure only by exception; codes from the database are turned into one. The dictionary
// stays owned here and is lent to the call that makes the table.
void TzkSqlDatabaseProxy::CreateTable(const TzkSqlTableDefinition& definition) {
  AssertOpen();
  zkAssert(!definition.Name.empty() && definition.Columns != nullptr, "CreateTable without a name or columns");
  const std::string& name = definition.Name;
  const bool temporary = zkIsSingleHashName(name) || definition.Kind == 3;

  auto dictionary = std::make_unique<TzkDataDictionary>();
  TzkFileDescriptor& file = *dictionary->GetFilesDescriptor()->GetFile(0);
  file.SetBlockSizeIndex(definition.BlockSizeIndex);
  file.SetInitialSize(definition.InitialSize);
  file.SetGrowSize(definition.GrowSize);
  file.SetDescription(definition.Description);
  // Only this engine name, in any ASCII case, adds a record descriptor. Another name is not
  // refused here and leaves the dictionary as it was constructed.
  if (zkSameTextAscii(definition.RecordEngine, "Variable")) {
    dictionary->AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo())->SetEngineName("Variable");
  }
  dictionary->SetEncryptionEngine(definition.EncryptionEngine);

  // Both values mean that the definition asks for no locale of its own. The descriptor is then
  // added only when a code page or one of the comparison switches is set.
  const bool defaultLocale = definition.LocaleId == 0 || definition.LocaleId == 2048;
  if (!defaultLocale || definition.CodePage != 0 || definition.UseStringSort || definition.IgnoreKanaType ||
      definition.IgnoreWidth || definition.IgnoreNonSpace || definition.IgnoreSymbols) {
    if (!defaultLocale && !zkIsKnownLocale(static_cast<TzkLCID>(definition.LocaleId)))
      throw Exception(zkFormat("Invalid locale id:%d", definition.LocaleId));
    // Checked before the cast to 16 bits below, which would turn an id of 65537 into 1.
    if (definition.CodePage != 0 && !zkIsKnownCodePage(definition.CodePage))
      throw Exception(zkFormat("Invalid code page id:%d", definition.CodePage));
    TzkLocaleDescriptor& locale = *dictionary->AddLocaleDescriptor();
    locale.SetLocale(definition.LocaleId);
    locale.SetOverrideStorageCodePage(static_cast<uint16_t>(definition.CodePage));
    locale.SetStringSort(definition.UseStringSort);
    locale.SetIgnoreKanaType(definition.IgnoreKanaType);
    locale.SetIgnoreWidth(definition.IgnoreWidth);
    locale.SetIgnoreNonSpace(definition.IgnoreNonSpace);
    locale.SetIgnoreSymbols(definition.IgnoreSymbols);
  }

  // The columns come first: indexes and foreign keys look them up by position, and the checks are
  // attached to the fields descriptor.
  AddColumns(*dictionary, *definition.Columns);
  AddIndexes(*dictionary, definition);
  std::vector<std::string> detailIndexes;
  AddForeignKeyDetails(*dictionary, definition, detailIndexes);
  AddChecks(*dictionary, definition);

  // Everything that can refuse the table is asked before any master table
  // is changed.
  dictionary->CheckValid();
  if (temporary) {
    if (FindTemporaryTable(name))
      throw EzkSqlProxyException(zkFormat("Temporary table \"%s\" already exists", name));
    if (zkSqlIsReservedTableName(name)) throw EzkSqlProxyException(zkFormat("\"%s\" is a reserved table name", name));
  } else if (database_->InternalTableExists(name, {}, 0) == 0) {
    // InternalTableExists returns 0 when the table is there, so 0 is the case to refuse.
    throw EzkSqlDatabaseProxyException(EzkBaseException::ParkError(zkErrTableExists, {}));
  }

  // The master sides; each changed master is remembered for the undo.
  std::vector<size_t> changedMasters;
  try {
    for (size_t i = 0; i < definition.ForeignKeys.size(); ++i) {
      const TzkSqlForeignKeyConstraint& key = definition.ForeignKeys[i];
      const bool explicitColumns = !key.ReferencedColumns.empty();
      // Without a list of referenced columns, the names of the new table's referring columns are
      // passed instead. The explicitColumns flag tells the receiver which of the two it got.
      std::vector<std::string> names = key.ReferencedColumns;
      if (!explicitColumns) {
        for (int32_t c = 0; c < key.GetColumnCount(); ++c)
          names.push_back(definition.Columns->GetItem(key.GetColumn(c)).Name);
      }
      if (zkSameTextAscii(key.ReferencedTable, name)) {
        // A reference to the new table itself: its master side goes into
        // the same dictionary.
        zkSqlAddMasterReference(*dictionary, name, name, detailIndexes[i], key.DeleteRule, key.UpdateRule,
                                explicitColumns, names);
        // Not noted in changedMasters: only the local dictionary was changed, and it goes away
        // with a failure. AddReference could not serve here either, as it asserts a proxy for a
        // self-reference and none exists yet.
        continue;
      }
      AddReference(key.ReferencedTable, name, nullptr, key.DeleteRule, key.UpdateRule, explicitColumns, names,
                   detailIndexes[i]);
      // Noted only after AddReference returned, so the undo touches no master whose change failed.
      // A master referred to by two keys is listed twice, each time with its own detail index.
      changedMasters.push_back(i);
    }

    if (temporary) {
      TzkServerObjectPtr<TzkServerTableCursor> cursor =
          TzkServerTableCursor::CreateTemporary(*database_, zkGetRemainingTimeout(), *dictionary);
      // The stored cursor stands for the temporary table from now on: OpenTemporaryTable clones it
      // for each use, and erasing the entry drops the table.
      temporaryTables_.emplace(name, TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    } else if (const TzkErrorCode code =
                   database_->InternalCreateTable(false, name, definition.Kind, dictionary.get(), definition.Password)) {
      // Raised inside the try block on purpose of the undo: a refused creation must also take the
      // references off the masters.
      throw EzkSqlDatabaseProxyException(code);
    }
  } catch (...) {
    // The masters back as they were, newest first; the first failure is
    // what the caller sees.
    for (auto it = changedMasters.rbegin(); it != changedMasters.rend(); ++it) {
      const std::string& master = definition.ForeignKeys[*it].ReferencedTable;
      // Each master has its own try block, so a failed undo neither keeps the others from being
      // restored nor replaces the exception being handled.
      try {
        // Opening and changing the master can park errors of their own, so the error that belongs
        // to the original failure is saved first and put back once the drop has returned.
        TzkErrorCode parkedCode = 0;
        std::string parked;
        EzkBaseException::GetParkedError(parkedCode, parked);
        if (auto proxy = OpenTable(nullptr, {}, {}, false, 2, {}, master))
          proxy->DropForeignKey(name, "", detailIndexes[*it]);
        EzkBaseException::SetParkedError(parkedCode, parked);
      } catch (const std::exception&) {
        zkAssertReport(false, "a master table kept a reference of a table that was not made");
      }
    }
    throw;
  }
}

// Returns the name of the index a foreign key refers to and raises when there is none. With names
// in referencedNames it searches for a unique index over exactly those columns. With an empty list
// it takes the primary key, checks it against implicitWidth and fills referencedNames with its
// columns.
std::string TzkSqlDatabaseProxy::FindReferencedKey(std::string_view referencedTable, std::string_view referringTable,
                                                   const std::vector<std::string>& referringNames,
                                                   const TzkSqlForeignKeyConstraint& foreignKey,
                                                   TzkSqlTableProxy* referringProxy, int32_t implicitWidth,
                                                   std::vector<std::string>& referencedNames) {
  AssertOpen();
  std::unique_ptr<TzkSqlTableProxy> opened;
  TzkSqlTableProxy* table = referringProxy;
  // For a self-reference the caller's proxy is used. Otherwise that proxy is ignored, and the one
  // opened here lives until the method returns.
  if (zkSameTextAscii(referencedTable, referringTable)) {
    zkAssert(referringProxy != nullptr, "a reference of a table to itself without its proxy");
  } else {
    // Mode 2 opens the table exclusively. With raise off, a missing table and a failed open both
    // come back as null and get the same message.
    opened = OpenTable(nullptr, {}, {}, false, 2, {}, referencedTable);
    if (!opened) throw Exception(zkFormat("Table \"%s\" could not be opened", std::string(referencedTable)));
    table = opened.get();
  }
  const auto typeFits = [&](int32_t fieldNumber, int32_t position) {
    const TzkFieldType referenced = table->GetField(fieldNumber)->GetRealType();
    // A position past the foreign key's own columns has no referring type, so the referenced type
    // is compared with itself. The compatibility table is indexed by referenced type first;
    // swapping the two would ask a different question.
    const TzkFieldType referring = position < foreignKey.GetColumnCount() ? foreignKey.GetColumnType(position)
                                                                          : referenced;
    return zkFieldTypeCompatibility[static_cast<size_t>(referenced)][static_cast<size_t>(referring)] != 0;
  };

  if (!referencedNames.empty()) {
    // Looked at before the indexes, so that a misspelled column gets its own message and not the
    // one about a missing unique key.
    for (const std::string& column : referencedNames) {
      if (!table->FieldByName(column))
        throw Exception(zkFormat("Error: Table \"%s\" does not contain a column named \"%s\"",
                                 std::string(referencedTable), column));
    }
    for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
      std::string index;
      table->GetIndexName(i, index);
      uint8_t duplicates = 0;
      std::string constraint;
      TzkSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      table->GetIndexInfo(index, duplicates, constraint, segments, count, filtered);
      // The index must be unique over the whole table for exactly these columns. A filtered index
      // may leave rows out, and a unique key over A and B does not make A alone unique.
      if (filtered || duplicates == zkDuplicatesAllowed || count != static_cast<int32_t>(referencedNames.size()))
        continue;
      bool fits = true;
      for (int32_t k = 0; k < count && fits; ++k) {
        const int32_t field = segments[static_cast<size_t>(k)].fieldNumber;
        // Names are compared position by position, so an index over (B, A) does not serve a
        // reference to (A, B). An unfit type only rules out this index, and the search goes on.
        fits = zkSameTextAscii(table->GetField(field)->GetName(), referencedNames[static_cast<size_t>(k)]) &&
               typeFits(field, k);
      }
      if (fits) return index;
    }
    std::string joined;
    // The message lists the referring columns, not the referenced ones that were searched for.
    for (const std::string& column : referringNames) joined += (joined.empty() ? "" : ", ") + column;
    throw Exception(zkFormat(
        "Table \"%s\" does not have a unique key, which matches the constraint column list. Referring "
        "table:%s. Column(s):%s. Constraint name:%s",
        std::string(referencedTable), std::string(referringTable), joined, foreignKey.Name));
  }

  const std::string defaultIndex = table->GetDefaultIndexName();
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    std::string index;
    table->GetIndexName(i, index);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    table->GetIndexInfo(index, duplicates, constraint, segments, count, filtered);
    // Only the default index can match, and only with these settings. A one-column reference to a
    // table with a two-column primary key fails here, as 2 is not 1, and ends at the exception
    // below the loop.
    if (duplicates != zkDuplicatesNullOnly || filtered || !zkSameTextAscii(index, defaultIndex) ||
        count != implicitWidth)
      continue;
    for (int32_t k = 0; k < count; ++k) {
      const int32_t field = segments[static_cast<size_t>(k)].fieldNumber;
      const TzkSqlFieldProxy& column = *table->GetField(field);
      // Unlike the search by names, a type mismatch raises at once: no other index could take the
      // place of the default one.
      if (!typeFits(field, k))
        throw Exception(zkFormat("Type mismatch on foreign reference key. Column:\"%s\" (Column type: %s - "
                                 "referring type: %s)",
                                 column.GetName(), std::string(zkFieldTypeDisplayName(column.GetRealType())),
                                 std::string(zkFieldTypeDisplayName(foreignKey.GetColumnType(k)))));
      referencedNames.push_back(column.GetName());
    }
    return index;
  }
  throw Exception(zkFormat("Error: Table %s does not have a primary key, which matches the requested implicit "
                           "foreign key reference. Referring table:%s. Constraint name:%s",
                           std::string(referencedTable), std::string(referringTable), foreignKey.Name));
}

// Puts the master side of a foreign key on the referenced table through its proxy. CreateTable
// calls it for tables other than the new one; for a self-reference the caller must supply the
// proxy.
void TzkSqlDatabaseProxy::AddReference(std::string_view referencedTable, std::string_view referringTable,
                                       TzkSqlTableProxy* referringProxy, int32_t deleteRule, int32_t updateRule,
                                       bool explicitColumns, const std::vector<std::string>& columnNames,
                                       std::string_view referringIndex) {
  AssertOpen();
  std::unique_ptr<TzkSqlTableProxy> opened;
  TzkSqlTableProxy* table = referringProxy;
  if (zkSameTextAscii(referencedTable, referringTable)) {
    zkAssert(referringProxy != nullptr, "a reference of a table to itself without its proxy");
  } else {
    // Opened exclusively, since the reference is added by restructuring the table. A table in use
    // elsewhere therefore ends in the exception below, before anything was changed.
    opened = OpenTable(nullptr, {}, {}, false, 2, {}, referencedTable);
    if (!opened) throw Exception(zkFormat("Table \"%s\" could not be opened", std::string(referencedTable)));
    table = opened.get();
  }
  table->AddReferenceConstraint(referringTable, referringIndex, deleteRule, updateRule, explicitColumns, columnNames);
}
