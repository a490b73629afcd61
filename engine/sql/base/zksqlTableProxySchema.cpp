// The table proxy's schema changes: columns, defaults, CHECK constraints,
// foreign keys and indexes.
//
// Schema changes never edit the open table. Each one copies the table's
// dictionary (TzkDataDictionary::Assign keeps every item ID, so the
// restructure knows the unchanged indexes and files), builds the default
// field mapping from the current layout to the copy (before the change when
// the new layout must not be mapped, e.g. an added column has no source;
// after it otherwise), applies the change, closes this proxy's cursor and
// has the server database restructure the table to the copy, run to the end
// on this thread. The thread's deadline (the statement's) holds throughout:
// a time-out ends the copy with 15461 and the old table stays. The copy and
// the mapping are freed on every path.
//
// Index additions go through the open cursor instead
// (TzkServerTableCursor::AddIndex builds the index over every record inside
// one transaction level, or leaves none).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllTableName.h"
#include "zkllLanguage.h"
#include "zksdDefaultValues.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksdTableMapperDescriptor.h"
#include "zksdRecordMapperDescriptor.h"
#include "zksdValidations.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlLiveCursorMapping.h"
#include "zksqlNode.h"
#include "zksqlSchema.h"
#include "zksdFilterEngineSQL.h"
#include "zksrServerCursorMapping.h"
#include "zksrServerDatabase.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursor.h"
#include "zksrServerTableCursorLevel.h"
#include "zksrServerTaskInfo.h"
#include "zksrTimeoutHandling.h"

namespace {

// Stands in for the name of a CHECK constraint added without one; see AddCheckConstraint.
constexpr const char* kDefaultCheckName = "$SQL$DEFAULTCHECK";
// Start of the generated names for foreign key detail indexes. AddForeignKey appends a counter, a
// dollar sign and the referenced table's name.
constexpr const char* kDetailIndexPrefix = "$SQL$FOREIGNKEY$DETAIL$INDEX#";
constexpr const char* kGeneratedKeyDescription = "SQL generated key";

[[noreturn]] void RaiseColumnNotFound(std::string_view name) {
  throw Exception(zkFormat("Column %s not found in table", std::string(name)));
}

// Finds a column in the copied dictionary and raises when there is none. Schema changes call it
// before RestructureTo closes the cursor, so a wrong column name leaves both the table and this
// proxy as they were.
TzkFieldDescriptor& ColumnOf(TzkDataDictionary& copy, std::string_view name) {
  TzkFieldsDescriptor& fields = *copy.GetFieldsDescriptor();
  const int32_t index = fields.GetFieldIndex(name);
  if (index < 0) RaiseColumnNotFound(name);
  return *fields.GetField(index);
}

// Decides in AddIndex which columns get a text key field, the kind that can carry the ignore-case
// flag.
bool IsTextType(TzkFieldType type) {
  return type == zktChar || type == zktWideChar || type == zktShortString || type == zktNullString ||
         type == zktWideString;
}

// Columns of these types are left out of the keys that AddIndex builds.
bool IsLargeObjectType(TzkFieldType type) {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktByteArray ||
         type == zktBlobWideMemo;
}

// The record-level validations of the copy, made when absent.
TzkFieldsValidationsDescriptor& EnsureRecordValidations(TzkDataDictionary& copy) {
  TzkFieldsDescriptor& fields = *copy.GetFieldsDescriptor();
  if (TzkFieldsValidationsDescriptor* existing = fields.GetFieldsValidations()) return *existing;
  return *fields.AddFieldsValidations();
}

// Null for a null index as well as for an index whose key is of another class, so callers need to
// test just the one result.
TzkCompKeyDescriptor* CompositeKeyOf(const TzkIndexDescriptor* index) {
  return index ? dynamic_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
}

}  // namespace

// ---- Shared builders --------------------------------------------------------------------

void zkSqlAddColumnDefault(TzkFieldDescriptor& field, int32_t defaultKind, const TzkVariant& value) {
  // Kinds that are not listed fall to the default branch and leave the field without a default
  // value.
  switch (defaultKind) {
    case zkSqlDefaultConstant:
      // A constant default without a value adds no descriptor, so a column declared with no
      // DEFAULT clause can pass through here unchanged.
      if (value.IsNull() || value.IsEmpty()) return;
      static_cast<TzkConstDefaultValueDescriptor*>(
          field.AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
          ->SetValueAsVariant(value);
      return;
    case zkSqlDefaultEmpty:
      field.AddDefaultValue(&TzkEmptyDefaultValueDescriptor::StaticClassInfo());
      return;
    // The three kinds share one descriptor class, and nothing set here tells them apart
    // afterwards.
    case zkSqlDefaultCurrentDate:
    case zkSqlDefaultCurrentTime:
    case zkSqlDefaultCurrentTimestamp:
      field.AddDefaultValue(&TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
      return;
    case zkSqlDefaultNewGuid:
      field.AddDefaultValue(&TzkAutoGuidDefaultValueDescriptor::StaticClassInfo());
      return;
    case zkSqlDefaultCurrentUser:
      field.AddDefaultValue(&TzkCurrentUserDefaultValueDescriptor::StaticClassInfo());
      return;
    default:
      return;
  }
}

// Writes a descriptor only for an auto-increment field whose settings differ from seed 1 and step
// 1. Seed 1 with step 5 is stored, seed 1 with step 1 is not. For other field types the two
// numbers are ignored, so callers can pass them for whatever column they add.
void zkSqlAddAutoIncSettings(TzkBaseTableDescriptor& table, const TzkFieldDescriptor& field, int32_t seed,
                             int32_t step) {
  if (field.GetFieldType() != zktAutoInc || (seed == 1 && step == 1)) return;
  auto* autoInc =
      static_cast<TzkAdvAutoIncDescriptor*>(table.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()));
  autoInc->SetInitialValue(seed);
  autoInc->SetStep(step);
}

// The name is set twice, as the name of the validation item and as the constraint name. The
// condition is kept as wide text, while the error message quotes it as it came in: for Qty > 0 the
// user reads CHECK CONSTRAINT "Qty > 0" failed.
void zkSqlAddCheckValidation(TzkFieldsValidationsDescriptor& validations, std::string_view name,
                             std::string_view condition) {
  auto* check = static_cast<TzkSqlCheckValidationDescriptor*>(
      validations.AddValidation(name, &TzkSqlCheckValidationDescriptor::StaticClassInfo()));
  check->SetConstraintName(name);
  check->SetCondition(zkAnsiToWide(condition));
  check->SetErrorMessage("CHECK CONSTRAINT \"" + std::string(condition) + "\" failed");
}

// Changes a field's type in place by building a throwaway field of the new type and assigning it
// over the old one. Name, description and the current required flag are handed to the throwaway
// field first, so that the assignment does not lose them. Locale and record layout are left to the
// caller; see AlterColumnType.
void zkSqlRetypeField(TzkFieldDescriptor& field, TzkFieldType type, int32_t units, int32_t decimals) {
  bool required = field.GetRequired();
  int32_t length = 0;
  TzkFieldDescriptor::CalcTypeSizes(type, units, length, required, decimals);
  // The field takes type, units, decimals and required flag from a field of
  // the new type (Assign keeps its place in the list).
  TzkFieldsDescriptor scratch(nullptr);
  // The new field belongs to the scratch list, so the list has to live until Assign below has read
  // it.
  TzkFieldDescriptor& retyped =
      *scratch.AddField(field.GetName(), field.GetDescription(), nullptr, type, units, decimals, required);
  field.Assign(&retyped);
}

// Gives the path from one table to another where one is nested in the other, with a colon between
// the parts. From A:B:C to A the result is ..:.. and from A to A:B it is B. Tables that are not
// nested in one another, such as A:B and A:C, get the target name back in full.
std::string zkSqlRelativeTablePath(std::string_view owner, std::string_view target) {
  // Asking for the colon right after the prefix keeps OrdersOld from passing as a child of Orders.
  // A path is no prefix of itself, because it has to be longer. Letter case is ignored.
  const auto isPrefixPath = [](std::string_view path, std::string_view prefix) {
    return path.size() > prefix.size() && path[prefix.size()] == ':' &&
           zkSameTextAscii(path.substr(0, prefix.size()), prefix);
  };
  if (isPrefixPath(owner, target)) {
    // Up one level per part the owner has beyond the target.
    const std::string_view rest = owner.substr(target.size() + 1);
    // The first step up stands for the first extra part, and each colon in the rest adds one more.
    // For the rest B:C there is one colon, which gives two steps.
    std::string path = "..";
    for (char c : rest)
      if (c == ':') path += ":..";
    return path;
  }
  if (isPrefixPath(target, owner)) return std::string(target.substr(owner.size() + 1));
  return std::string(target);
}

// Picks how a reference finds its target table. Equality is tested first, so a self-reference gets
// the clone class before the parent test is made; tables unrelated by name are reached by their
// full name.
TzkBaseTargetCursorDescriptor::TClass const* zkSqlTargetClassFor(std::string_view owner, std::string_view target) {
  if (zkSameTextAscii(owner, target)) return &TzkCloneTargetCursorDescriptor::StaticClassInfo();
  if (zkIsParentTableName(owner, target)) return &TzkRelativeTargetCursorDescriptor::StaticClassInfo();
  return &TzkTableTargetCursorDescriptor::StaticClassInfo();
}

// Creates the reference and names its target, nothing more. The caller still has to set the target
// index, add the source fields in key order and add the actions, as AddForeignKey and
// zkSqlAddMasterReference do.
TzkReferenceDescriptor& zkSqlAddReference(TzkBaseTableDescriptor& table, std::string_view owner,
                                          std::string_view target) {
  TzkRefIntegrityDescriptor& integrity = zkEnsureRefIntegrityDescriptor(table);
  const auto* cls = zkSqlTargetClassFor(owner, target);
  TzkReferenceDescriptor& reference = *integrity.AddReference(nullptr, cls);
  TzkBaseTargetCursorDescriptor& cursor = reference.GetTargetCursor();
  // The name is stored in the form the target class expects: in full for a table target, as a path
  // from the owner for a relative one.
  if (auto* tableTarget = dynamic_cast<TzkTableTargetCursorDescriptor*>(&cursor)) {
    tableTarget->SetTableName(target);
  } else if (auto* relative = dynamic_cast<TzkRelativeTargetCursorDescriptor*>(&cursor)) {
    relative->SetTableName(zkSqlRelativeTablePath(owner, target));
  }
  return reference;
}

// Turns the SQL rule numbers into actions on the master's reference: 0 cascades, 1 blocks, 2
// clears the detail fields and 3 sets them to their defaults. Another number adds no action for
// that side. For example, delete rule 0 with update rule 1 deletes the details with their master
// but refuses a change of the master's key.
void zkSqlAddRuleActions(TzkReferenceDescriptor& reference, int32_t deleteRule, int32_t updateRule) {
  const TzkBaseActionDescriptor::TClass* modify = nullptr;
  switch (updateRule) {
    case 0: modify = &TzkCascadeModifyActionDescriptor::StaticClassInfo(); break;
    case 1: modify = &TzkBlockModifyActionDescriptor::StaticClassInfo(); break;
    case 2: modify = &TzkClearModifyActionDescriptor::StaticClassInfo(); break;
    case 3: modify = &TzkSetDefaultModifyActionDescriptor::StaticClassInfo(); break;
    default: break;
  }
  const TzkBaseActionDescriptor::TClass* remove = nullptr;
  switch (deleteRule) {
    case 0: remove = &TzkCascadeDeleteActionDescriptor::StaticClassInfo(); break;
    case 1: remove = &TzkBlockDeleteActionDescriptor::StaticClassInfo(); break;
    case 2: remove = &TzkClearDeleteActionDescriptor::StaticClassInfo(); break;
    case 3: remove = &TzkSetDefaultDeleteActionDescriptor::StaticClassInfo(); break;
    default: break;
  }
  // The modify action goes in before the delete action. Both are switched off for null keys, since
  // a null key has no details to act on.
  if (modify) reference.AddAction(modify)->SetNullDisablesAction(true);
  if (remove) reference.AddAction(remove)->SetNullDisablesAction(true);
}

// ---- The restructure step -----------------------------------------------------------------

namespace {

// Null until a hook is installed; zkSqlConditionReferences then answers false.
TzkSqlConditionReferencesHook gConditionReferences = nullptr;

// A cursor from another kind of database is a programming error here, so it ends in an assertion
// and not in an error code.
TzkServerDatabase& ServerDatabaseOf(TzkAbstractCursor& cursor) {
  auto* database = dynamic_cast<TzkServerDatabase*>(cursor.GetDatabase());
  zkAssert(database != nullptr, "schema change on a cursor without a server database");
  return *database;
}

}  // namespace

// Replaces the hook that was there before; null turns the search of conditions off again.
void zkSetSqlConditionReferencesHook(TzkSqlConditionReferencesHook hook) noexcept { gConditionReferences = hook; }

// Asks the installed hook whether a CHECK condition mentions the table or column. Without a hook
// the answer is false, the same as for a condition that mentions neither, so callers cannot tell
// the two cases apart.
bool zkSqlConditionReferences(TzkSqlDatabaseProxy& database, std::u16string_view condition, std::string_view table,
                              std::string_view column) {
  return gConditionReferences && gConditionReferences(database, condition, table, column);
}

// Has the server copy the table into the new layout and waits for the end. There are two places
// where it can fail: the server may refuse to set up the task, or the task may fail while it runs.
// Both come back as one error code, with 0 for success.
TzkErrorCode zkSqlRunRestructure(TzkServerDatabase& database, std::string_view tableName, std::string_view password,
                                 TzkTableMapperDescriptor& mapping, TzkDataDictionary& dictionary) {
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  // A refusal here means that the copy has not begun, and there is no task whose status could be
  // read.
  if (const TzkErrorCode code = database.InternalRestructureTable(tableName, password, task, &mapping, &dictionary))
    return code;
  // Runs under this thread's deadline: a time-out ends the copy and the old
  // table stays.
  static_cast<void>(task->RunInline());
  bool finished = false;
  TzkTaskStatus status;
  // GetStatus can fail by itself, apart from the error that the task recorded. Its own code takes
  // precedence, and the result is 0 only when both are 0.
  const TzkErrorCode code = task->GetStatus(finished, status);
  zkAssert(finished, "restructure task not finished after its run");
  const TzkErrorCode result = code != 0 ? code : status.errorCode;
  // Freeing the task must not overwrite the failure's parked message.
  const TzkKeepParked keep;
  // The task is freed by hand because of the order in which locals die: the keeper above was
  // declared later and would go first, so leaving the task to its destructor would free it without
  // that protection.
  task.reset();
  return result;
}

// Last step of a schema change. The order matters: whatever has to be asked of the open cursor is
// fetched first, then the field proxies are moved to a layout of their own, then the cursor is
// closed, and only then does the server restructure. The cursor has been closed by the time a
// failure code comes back, so callers must not go on using it.
TzkErrorCode TzkSqlTableProxy::RestructureTo(TzkDataDictionary& copy, TzkTableMapperDescriptor& mapping) {
  TzkServerDatabase& database = ServerDatabaseOf(Cursor());
  std::string password;
  // Has to be read before CloseCursor. A proxy without a table cursor passes an empty password.
  if (tableCursor_) password = tableCursor_->Table().Root().GetPassword();
  // The fields outlive the cursor's dictionary: they go over to a copy of
  // the layout they describe.
  auto layout = std::make_unique<TzkDataDictionary>();
  layout->Assign(UnsettledCursor().GetTableDescriptor());
  closedLayout_ = std::move(layout);
  fields_ = closedLayout_->GetFieldsDescriptor();
  // Runs after fields_ points at the saved layout and before the cursor is closed, so that no
  // field proxy is left with a descriptor from the closed cursor's dictionary.
  for (int32_t i = 0; i < GetFieldCount(); ++i) GetField(i)->RebindDescriptor();
  CloseCursor();
  return zkSqlRunRestructure(database, tableName_, password, mapping, copy);
}

// Common frame of the schema changes. The callback edits the copy and returns true to go ahead, or
// false when there is nothing to change; false gives 0 and leaves the cursor open and the table
// untouched. An exception from the callback has the same effect on the table, because
// RestructureTo has not been reached yet. Errors of the restructure itself come back as a code.
template <class Change>
TzkErrorCode TzkSqlTableProxy::RunSchemaChange(bool mappingFirst, Change&& change) {
  TzkBaseTableDescriptor* current = UnsettledCursor().GetTableDescriptor();
  AssertOwnerLock();
  zkAssert(current != nullptr, "schema change on a cursor without a table descriptor");
  auto copy = std::make_unique<TzkDataDictionary>();
  copy->Assign(current);
  auto mapping = std::make_unique<TzkTableMapperDescriptor>();
  // At this point both layouts are the same, so each field is paired with itself. Changes made to
  // the copy afterwards, such as a new type, then apply to a field that already has its source.
  if (mappingFirst) mapping->BuildDefaultMapping(*current, *copy, dlaFail);
  if (!change(*copy, *mapping)) return 0;
  // Built late, the mapping is made from the finished copy and so has no target for a field that
  // the change removed. DropColumn depends on this.
  if (!mappingFirst) mapping->BuildDefaultMapping(*current, *copy, dlaFail);
  return RestructureTo(*copy, *mapping);
}

// ---- Columns --------------------------------------------------------------------------

TzkErrorCode TzkSqlTableProxy::AddColumn(std::string_view name, TzkFieldType type, bool useStringSort,
                                         bool ignoreKanaType, bool ignoreWidth, bool ignoreNonSpace,
                                         bool ignoreSymbols, bool required, const TzkVariant& defaultValue,
                                         int32_t defaultKind, int32_t overrideCodePage, int32_t localeId,
                                         std::string_view description, int32_t autoIncStep, int32_t autoIncSeed,
                                         int32_t decimals, int32_t units) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldDescriptor& field =
        *copy.GetFieldsDescriptor()->AddField(name, description, nullptr, type, units, decimals, required);
    // The locale descriptor is created only when at least one setting differs from its default, so
    // a plain column carries none of its own.
    if (localeId != 0 || overrideCodePage != 0 || useStringSort || ignoreKanaType || ignoreWidth ||
        ignoreNonSpace || ignoreSymbols) {
      TzkLocaleDescriptor& locale = *field.AddLocaleDescriptor();
      locale.SetLocale(localeId);
      locale.SetOverrideStorageCodePage(static_cast<uint16_t>(overrideCodePage));
      locale.SetIgnoreKanaType(ignoreKanaType);
      locale.SetIgnoreNonSpace(ignoreNonSpace);
      locale.SetIgnoreWidth(ignoreWidth);
      locale.SetIgnoreSymbols(ignoreSymbols);
      locale.SetStringSort(useStringSort);
    }
    // Both helpers decide for themselves whether there is anything to store, so they can be called
    // for columns of every type.
    zkSqlAddColumnDefault(field, defaultKind, defaultValue);
    zkSqlAddAutoIncSettings(copy, field, autoIncSeed, autoIncStep);
    return true;
  });
}

// Passes false for mappingFirst: a mapping built before the removal would still have the dropped
// column as a target.
TzkErrorCode TzkSqlTableProxy::DropColumn(std::string_view name) {
  return RunSchemaChange(false, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    // ColumnOf turns the name into the field number that RemoveField takes, and raises for an
    // unknown name before anything has changed.
    copy.GetFieldsDescriptor()->RemoveField(ColumnOf(copy, name).GetFieldNumber());
    return true;
  });
}

// Does the work of RunSchemaChange by itself, because the mapping has to be corrected after it is
// built and needs both the old and the new name of the field.
TzkErrorCode TzkSqlTableProxy::RenameColumn(std::string_view oldName, std::string_view newName) {
  auto copy = std::make_unique<TzkDataDictionary>();
  TzkBaseTableDescriptor* current = UnsettledCursor().GetTableDescriptor();
  AssertOwnerLock();
  copy->Assign(current);
  TzkFieldDescriptor& field = ColumnOf(*copy, oldName);
  // The dictionary's rules: a valid name held by no field, this one's own
  // included (a change of letter case alone is refused with 10009).
  field.SetName(newName);
  auto mapping = std::make_unique<TzkTableMapperDescriptor>();
  mapping->BuildDefaultMapping(*current, *copy, dlaFail);
  // Pairs the field's old name in the table with its new name in the copy, so that the data of Qty
  // arrives in Amount after such a rename. The old name is read from the current layout by field
  // number, which gives the stored spelling whatever the caller wrote in oldName.
  if (auto* records = dynamic_cast<TzkRecordMapperDescriptor*>(mapping->GetRecordMapperDescriptor()))
    records->ReplaceFieldMapper(current->GetFieldsDescriptor()->GetField(field.GetFieldNumber())->GetName(),
                                field.GetName(), nullptr, dlaFail);
  return RestructureTo(*copy, *mapping);
}

// The mapping is built while the column still has its old type in both layouts, so the column
// keeps its source, and the restructure carries its values over into the new type.
TzkErrorCode TzkSqlTableProxy::AlterColumnType(std::string_view name, TzkFieldType type,
                                               const TzkLocaleDescriptor* locale, int32_t units,
                                               int32_t decimals) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldDescriptor& field = ColumnOf(copy, name);
    zkSqlRetypeField(field, type, units, decimals);
    // The old collation goes in every case. Without a locale from the caller, the retyped column
    // has none of its own.
    field.RemoveLocaleDescriptor();
    if (locale) field.AddLocaleDescriptor()->Assign(locale);
    // The new type may take a different number of bytes, which moves the fields behind it, so the
    // record layout is worked out again once the field is final.
    copy.GetFieldsDescriptor()->RecalcLayout();
    return true;
  });
}

TzkErrorCode TzkSqlTableProxy::DropColumnDefault(std::string_view name) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldDescriptor& field = ColumnOf(copy, name);
    // Without a default there is nothing to drop, and the call succeeds without copying the table.
    if (!field.GetDefaultValue()) return false;
    field.RemoveDefaultValue();
    return true;
  });
}

TzkErrorCode TzkSqlTableProxy::SetColumnRequired(std::string_view name, bool required) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldDescriptor& field = ColumnOf(copy, name);
    // Saves a full copy of the table when the flag already has the wanted value.
    if (field.GetRequired() == required) return false;
    field.SetRequired(required);
    return true;
  });
}

// Stores a constant default. Unlike zkSqlAddColumnDefault it does not test the value for null
// first: what the caller passes is what goes into the descriptor.
TzkErrorCode TzkSqlTableProxy::SetColumnDefault(std::string_view name, const TzkVariant& value) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldDescriptor& field = ColumnOf(copy, name);
    static_cast<TzkConstDefaultValueDescriptor*>(
        field.AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
        ->SetValueAsVariant(value);
    return true;
  });
}

TzkErrorCode TzkSqlTableProxy::SetColumnSpecialDefault(std::string_view name, bool empty, bool currentUser,
                                                       bool newGuid, bool currentDate, bool currentTime,
                                                       bool currentTimestamp) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldDescriptor& field = ColumnOf(copy, name);
    // When several flags are set, the first match in this order counts: empty, new GUID, current
    // user, and then the date and time kinds. With none set the assertion below fires, and the
    // table stays as it is.
    if (empty) {
      field.AddDefaultValue(&TzkEmptyDefaultValueDescriptor::StaticClassInfo());
    } else if (newGuid) {
      field.AddDefaultValue(&TzkAutoGuidDefaultValueDescriptor::StaticClassInfo());
    } else if (currentUser) {
      field.AddDefaultValue(&TzkCurrentUserDefaultValueDescriptor::StaticClassInfo());
    } else {
      // As in zkSqlAddColumnDefault, the three date and time kinds end in the same descriptor
      // class.
      zkAssert(currentDate || currentTime || currentTimestamp, "special default without a kind");
      field.AddDefaultValue(&TzkCurrentDateTimeDefaultValueDescriptor::StaticClassInfo());
    }
    return true;
  });
}

TzkErrorCode TzkSqlTableProxy::SetColumnDescription(std::string_view name, std::string_view text) {
  // The new text is not compared with the old one, so setting the same description again also runs
  // a restructure.
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    ColumnOf(copy, name).SetDescription(text);
    return true;
  });
}

TzkErrorCode TzkSqlTableProxy::SetTableDescription(std::string_view text) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    // The table's description is kept on the first file of the dictionary, so it changes by a
    // restructure like any other part of the layout.
    copy.GetFilesDescriptor()->GetFile(0)->SetDescription(text);
    return true;
  });
}

// Makes all the named columns required in a single restructure instead of one for each column.
// Names that match no field are passed over without an error. If A is required already and B is
// not, only B is changed; if both are, the table is not copied at all.
TzkErrorCode TzkSqlTableProxy::RunMakeFieldsRequired(const std::vector<std::string>& names) {
  return RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldsDescriptor& fields = *copy.GetFieldsDescriptor();
    bool changed = false;
    for (const std::string& name : names) {
      for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
        TzkFieldDescriptor& field = *fields.GetField(i);
        if (!zkSameTextAscii(field.GetName(), name) || field.GetRequired()) continue;
        field.SetRequired(true);
        changed = true;
        break;
      }
    }
    return changed;
  });
}

// Same work as RunMakeFieldsRequired, with a failure raised as an exception for callers that do
// not check codes.
void TzkSqlTableProxy::MakeFieldsRequired(const std::vector<std::string>& names) {
  if (const TzkErrorCode code = RunMakeFieldsRequired(names)) throw EzkSqlDatabaseProxyException(code);
}

void TzkSqlTableProxy::MakeDefaultIndex(std::string_view indexName) {
  const TzkErrorCode code = RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkMainIndicesDescriptor& indices = *copy.EnsureIndicesDescriptor();
    // The number is looked up in the copy, because that is the list whose default is being set.
    indices.SetDefaultIndex(indices.GetIndexNumber(indexName));
    return true;
  });
  if (code != 0) throw EzkSqlDatabaseProxyException(code);
}

// ---- CHECK constraints ----------------------------------------------------------------

void TzkSqlTableProxy::AddCheckConstraint(std::string_view name, std::string_view condition) {
  const std::string checkName = name.empty() ? std::string(kDefaultCheckName) : std::string(name);
  const TzkErrorCode code = RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    zkSqlAddCheckValidation(EnsureRecordValidations(copy), checkName, condition);
    return true;
  });
  if (code != 0) throw EzkSqlTableProxyException(code);
}

bool TzkSqlTableProxy::DropCheckConstraint(std::string_view name) {
  // Set inside the callback, and it is the one way to tell the two quiet endings apart, since the
  // code is 0 both for a constraint that was removed and for one that was not there.
  bool found = false;
  const TzkErrorCode code = RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkFieldsValidationsDescriptor* validations = copy.GetFieldsDescriptor()->GetFieldsValidations();
    if (!validations) return false;
    // Searches from the last entry and stops at the first match, so with several validations of
    // the same name the newest in the list goes. The match is on the name alone, whatever the
    // class of the validation. Returning right after the removal means that the shifted positions
    // are not used again.
    for (int32_t i = validations->GetCount() - 1; i >= 0; --i) {
      if (!zkSameTextAscii(validations->GetItem(i)->GetName(), name)) continue;
      validations->RemoveValidation(i);
      found = true;
      return true;
    }
    return false;
  });
  if (code != 0) throw EzkSqlTableProxyException(code);
  return found;
}

// Tells whether a CHECK condition of this table mentions the given table or column. It only reads
// the current layout. A table without record validations is answered at once, before the database
// proxy is looked up.
bool TzkSqlTableProxy::CheckReferencesTable(std::string_view table, std::string_view column) {
  const TzkBaseTableDescriptor* current = UnsettledCursor().GetTableDescriptor();
  const TzkFieldsValidationsDescriptor* validations =
      current ? current->GetFieldsDescriptor()->GetFieldsValidations() : nullptr;
  if (!validations) return false;
  TzkSqlDatabaseProxy& database = zkGetSqlDatabaseProxyOfCursor(Cursor(), 1033, dmDefault);
  for (int32_t i = 0; i < validations->GetCount(); ++i) {
    const auto* check = dynamic_cast<const TzkSqlCheckValidationDescriptor*>(validations->GetItem(i));
    // Validations of other classes hold no SQL condition that could be searched.
    if (!check) continue;
    if (zkSqlConditionReferences(database, check->GetCondition(), table, column)) return true;
  }
  return false;
}

// Tells whether this table needs the other one, through a foreign key or through a CHECK
// condition. When the other table's dictionary cannot be read, the foreign keys cannot be compared
// with it, and the conditions alone decide.
bool TzkSqlTableProxy::DependsOnTable(std::string_view table) {
  {
    TzkDataDictionary other;
    if (ServerDatabaseOf(Cursor()).InternalGetDictionary(table, {}, other) == 0) {
      const TzkBaseTableDescriptor* own = UnsettledCursor().GetTableDescriptor();
      if (const TzkRefIntegrityDescriptor* integrity = own ? zkFindRefIntegrityDescriptor(*own) : nullptr) {
        for (int32_t i = 0; i < integrity->GetReferenceCount(); ++i) {
          const TzkReferenceDescriptor& reference = *integrity->GetReference(i);
          if (!reference.GetTargetCursor().IsRelatedTo(&other)) continue;
          // Only a reference with the target-required action makes this table the dependent side.
          // AddForeignKey puts that action on the detail's reference; the counterpart on the
          // master gets the cascade or block actions instead. A master is therefore not reported
          // as depending on its details.
          for (int32_t a = 0; a < reference.GetActionCount(); ++a)
            if (dynamic_cast<const TzkTargetRequiredActionDescriptor*>(reference.GetAction(a))) return true;
        }
      }
      return CheckReferencesTable(table, {});
    }
  }
  return CheckReferencesTable(table, {});
}

// ---- Foreign keys ----------------------------------------------------------------------

void TzkSqlTableProxy::AddForeignKey(const TzkSqlForeignKeyConstraint& constraint, TzkSqlTableProxy& master) {
  // A foreign key is stored in two places: as a reference to the master in the detail table, and
  // as a reference back to the detail in the master. When both are the same table, the two entries
  // have to go into the same copy.
  const bool self = zkSameTextAscii(constraint.ReferencedTable, tableName_);
  const TzkErrorCode code = RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    // Detail side: the reference to the master's key.
    TzkReferenceDescriptor& reference = zkSqlAddReference(copy, tableName_, constraint.ReferencedTable);
    // The reference looks up the master row through this index, so the source fields below must
    // follow the order of its key.
    reference.SetTargetIndex(constraint.ReferencedIndex);
    for (int32_t i = 0; i < constraint.GetColumnCount(); ++i)
      static_cast<TzkFieldSourceDescriptor*>(reference.AddSource())->SetFieldNumber(constraint.GetColumn(i));
    // A detail row has to find its master row, unless its key is null, in which case the rule does
    // not apply.
    reference.AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo())->SetNullDisablesAction(true);

    // The detail index over the referencing columns.
    TzkMainIndicesDescriptor& indices = *copy.EnsureIndicesDescriptor();
    std::string indexName;
    // Counts up until the name is free. The first key to a table Customers gets
    // $SQL$FOREIGNKEY$DETAIL$INDEX#0$Customers, the next one gets #1 in the same place.
    for (int32_t n = 0;; ++n) {
      indexName = zkFormat("%s%d$%s", kDetailIndexPrefix, n, constraint.ReferencedTable);
      if (indices.GetIndexNumber(indexName) < 0) break;
    }
    // A foreign key without a name of its own is known by the name of its detail index, which the
    // loop above has just found to be free among the indexes.
    const std::string constraintName = constraint.Name.empty() ? indexName : constraint.Name;
    if (copy.HasConstraint(constraintName))
      throw Exception(zkFormat("Duplicate constraint name:%s", constraintName));
    // Duplicates are allowed because many detail rows can point to the same master row. The
    // master's cascade and block actions find those rows through this index.
    TzkIndexDescriptor& index = *indices.AddIndex(indexName, 0, zkDuplicatesAllowed, kGeneratedKeyDescription);
    auto& key = static_cast<TzkCompKeyDescriptor&>(*index.GetKeyDescriptor());
    // The key fields follow the same order as the sources of the reference above. DropForeignKey
    // compares the two position by position.
    for (int32_t i = 0; i < constraint.GetColumnCount(); ++i) key.AddKeyField(constraint.GetColumn(i));
    index.SetConstraintName(constraintName);

    // Master side.
    const bool explicitColumns = !constraint.ReferencedColumns.empty();
    // When the REFERENCES clause names no columns, the detail's own column names are offered as a
    // guess. The flag goes along, so that zkSqlAddMasterReference may fall back to a unique key if
    // the master has no such columns.
    std::vector<std::string> columns = constraint.ReferencedColumns;
    if (!explicitColumns) {
      for (int32_t i = 0; i < constraint.GetColumnCount(); ++i)
        columns.push_back(copy.GetFieldsDescriptor()->GetField(constraint.GetColumn(i))->GetName());
    }
    // For a self-reference the master side is written into this copy, and one restructure stores
    // both entries. A different master table is restructured here, inside the callback, before
    // this table's own restructure. If that fails, the exception leaves the callback while this
    // table is still unchanged.
    if (self) {
      master.AddReferenceToDictionary(tableName_, indexName, constraint.DeleteRule, constraint.UpdateRule,
                                      explicitColumns, columns, copy);
    } else {
      master.AddReferenceConstraint(tableName_, indexName, constraint.DeleteRule, constraint.UpdateRule,
                                    explicitColumns, columns);
    }
    return true;
  });
  if (code != 0) throw EzkSqlTableProxyException(code);
}

// Adds the master's side of a foreign key to a dictionary. The master fields are found in one of
// two ways: by the given names, or through a unique key with the same number of columns. For a
// detail column CustNo that was not written in the clause, a master that has no CustNo but has a
// unique key on ID gets ID as its field.
void zkSqlAddMasterReference(TzkBaseTableDescriptor& dictionary, std::string_view ownerName,
                             std::string_view referencingTable, std::string_view referencingIndex, int32_t deleteRule,
                             int32_t updateRule, bool explicitColumns, const std::vector<std::string>& columns) {
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  std::vector<int32_t> masterFields;
  const bool allColumns = std::all_of(columns.begin(), columns.end(),
                                      [&](const std::string& name) { return fields.GetFieldIndex(name) >= 0; });
  // Names written in the clause have to exist, and a missing one raises the error below. Guessed
  // names are used only when all of them exist; otherwise the whole set is dropped in favour of a
  // key.
  if (explicitColumns || allColumns) {
    for (const std::string& name : columns) {
      const int32_t number = fields.GetFieldIndex(name);
      if (number < 0) throw Exception(zkFormat("Invalid master column (%s) in REFERENCES clause", name));
      masterFields.push_back(number);
    }
  } else {
    // The first unfiltered unique key of as many columns.
    const TzkMainIndicesDescriptor* indices = dictionary.GetIndicesDescriptor();
    // The search ends with the first key that fits, as filling masterFields stops the loop. A
    // table without indexes skips the loop and ends in the error below.
    for (int32_t i = 0; indices && i < indices->GetIndexCount() && masterFields.empty(); ++i) {
      const TzkIndexDescriptor* index = indices->GetIndex(i);
      const TzkCompKeyDescriptor* key = CompositeKeyOf(index);
      // A filtered key is passed over because it says nothing about the rows outside its filter.
      // The number of key fields has to equal the number of columns, since they are paired by
      // position.
      if (!key || key->GetFilter() || index->GetDuplicates() != zkDuplicatesNullOnly ||
          key->GetKeyFieldCount() != static_cast<int32_t>(columns.size()))
        continue;
      for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) masterFields.push_back(key->GetKeyField(k)->GetFieldNumber());
    }
    if (masterFields.empty())
      throw Exception(
          "The master table in a references clause must have a unique or primary key that matches the referenced "
          "columns");
  }
  TzkReferenceDescriptor& reference = zkSqlAddReference(dictionary, ownerName, referencingTable);
  // The target is the detail index that AddForeignKey created, so the detail rows of a master row
  // can be looked up by key.
  reference.SetTargetIndex(referencingIndex);
  for (int32_t number : masterFields) {
    auto* source = static_cast<TzkFieldSourceDescriptor*>(reference.AddSource());
    source->SetFieldNumber(number);
    // A null in a master field switches the check off for that row, to match the null handling of
    // the actions added below.
    source->SetNullDisablesCheck(true);
  }
  zkSqlAddRuleActions(reference, deleteRule, updateRule);
}

// Supplies this proxy's table name as the owner and otherwise leaves the work to
// zkSqlAddMasterReference. The dictionary passed in is the only thing edited.
void TzkSqlTableProxy::AddMasterReference(std::string_view referencingTable, std::string_view referencingIndex,
                                          int32_t deleteRule, int32_t updateRule, bool explicitColumns,
                                          const std::vector<std::string>& columns,
                                          TzkBaseTableDescriptor& dictionary) {
  zkSqlAddMasterReference(dictionary, tableName_, referencingTable, referencingIndex, deleteRule, updateRule,
                          explicitColumns, columns);
}

// Used for a self-reference. It edits a copy that is being changed already and runs no restructure
// of its own, so the caller has to do that.
void TzkSqlTableProxy::AddReferenceToDictionary(std::string_view referencingTable, std::string_view referencingIndex,
                                                int32_t deleteRule, int32_t updateRule, bool explicitColumns,
                                                const std::vector<std::string>& columns,
                                                TzkBaseTableDescriptor& dictionary) {
  AddMasterReference(referencingTable, referencingIndex, deleteRule, updateRule, explicitColumns, columns, dictionary);
}

// Used when the master is another table: it copies the master's dictionary, adds the reference
// there and restructures the master. Compare AddReferenceToDictionary, which works on a copy made
// by the caller.
void TzkSqlTableProxy::AddReferenceConstraint(std::string_view referencingTable, std::string_view referencingIndex,
                                              int32_t deleteRule, int32_t updateRule, bool explicitColumns,
                                              const std::vector<std::string>& columns) {
  const TzkErrorCode code = RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    AddMasterReference(referencingTable, referencingIndex, deleteRule, updateRule, explicitColumns, columns, copy);
    return true;
  });
  if (code != 0) throw EzkSqlTableProxyException(code);
}

// Removes the first reference that fits all the given marks: the target table, the constraint name
// if there is one, and the fields of the named index if it is found. Only the reference goes; the
// detail index that AddForeignKey made is not touched here.
void TzkSqlTableProxy::DropForeignKey(std::string_view referencedTable, std::string_view constraintName,
                                      std::string_view indexName) {
  const TzkErrorCode code = RunSchemaChange(true, [&](TzkDataDictionary& copy, TzkTableMapperDescriptor&) {
    TzkCustomDescsDescriptor* customs = copy.GetCustomDescsDescriptor();
    if (!customs || customs->GetCount() == 0) throw Exception("No RI descriptor found");
    const TzkMainIndicesDescriptor* indices = copy.GetIndicesDescriptor();
    // An index name that finds nothing leaves the key null, and the comparison of fields further
    // down is then skipped.
    const TzkIndexDescriptor* index = indices ? indices->FindIndex(indexName) : nullptr;
    const TzkCompKeyDescriptor* key = CompositeKeyOf(index);
    for (int32_t c = 0; c < customs->GetCount(); ++c) {
      auto* integrity = dynamic_cast<TzkRefIntegrityDescriptor*>(customs->GetItem(c));
      if (!integrity) continue;
      for (int32_t r = 0; r < integrity->GetReferenceCount(); ++r) {
        const TzkReferenceDescriptor& reference = *integrity->GetReference(r);
        std::string target;
        try {
          target = reference.GetTargetCursor().GetTableName();
        } catch (const EzkBaseException&) {
          continue;  // a target that cannot be named is no match
        }
        if (!zkSameTextAscii(target, referencedTable)) continue;
        // An empty constraint name means that the caller does not ask for one, so the other marks
        // decide.
        if (!constraintName.empty() && !zkSameTextAscii(reference.GetConstraintName(), constraintName)) continue;
        if (key) {
          // The key may have more fields than the reference, but its leading fields must be the
          // sources in the same order. Sources 3 and 5 fit a key on 3, 5, 7 but not one on 5, 3.
          // This test also keeps the loop below from reading past the last key field.
          if (key->GetKeyFieldCount() < reference.GetSourceCount()) continue;
          bool same = true;
          for (int32_t s = 0; s < reference.GetSourceCount() && same; ++s) {
            const auto* source = dynamic_cast<const TzkFieldSourceDescriptor*>(reference.GetSource(s));
            same = source && source->GetFieldNumber() == key->GetKeyField(s)->GetFieldNumber();
          }
          if (!same) continue;
        }
        // Leaves both loops at once, so the counts and positions that the removal changes are not
        // used again.
        integrity->RemoveReference(r);
        return true;
      }
    }
    return true;
  });
  if (code != 0) throw EzkSqlTableProxyException(code);
}

// ---- Indexes --------------------------------------------------------------------------

bool TzkSqlTableProxy::KeyFitsInPageFor(const TzkIndexDescriptor& index) const {
  // Works out how large an index node must be for this key and compares that with the space in a
  // block. An index without a key, or a table without a full dictionary, counts as not fitting.
  const TzkBaseTableDescriptor* table = UnsettledCursor().GetTableDescriptor();
  const auto* dictionary = dynamic_cast<const TzkDataDictionary*>(table);
  if (!table || !dictionary) return false;
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  if (!key) return false;
  int64_t length = index.GetKeyLengthFor(*table);
  // Keys longer than 32 bytes are rounded up to a multiple of 4: 33 becomes 36, 36 stays 36. A
  // length of 32 or less is taken as it is.
  if (length > 32) length = (length + 3) / 4 * 4;
  const bool refKey = dynamic_cast<const TzkRefKeyDescriptor*>(key) != nullptr;
  // The extra share applies to every duplicates setting other than none, including the one that
  // allows repeated nulls, but not to reference keys.
  const int64_t r = index.GetDuplicates() != zkDuplicatesNone && !refKey ? 1 : 0;
  const int64_t n = refKey ? 0 : 1;
  // The larger of two node forms counts. With a length of 100 and both r and n at 1, they need 60
  // + 400 + 32 = 492 and 40 + 3 * 108 = 364 bytes, so 492 is the size that has to fit.
  const int64_t nodeSize = std::max<int64_t>(60 + 4 * length + 32 * r, 40 + 3 * (length + 8 * n));
  // The comparison is strict: a node of exactly the usable size is refused.
  return nodeSize < dictionary->GetFilesDescriptor()->GetFile(0)->GetUsableBlockSize();
}

void TzkSqlTableProxy::AddIndex(std::string_view indexName, const std::vector<std::string>& columns,
                                uint8_t duplicates, bool primary, bool ignoreCase) {
  // Tested before anything is built, so a second primary key is refused with the table unchanged.
  if (primary && HasPrimaryKey()) throw Exception(zkFormat("Table %s already has a primary key", tableName_));
  // The descriptor stands apart from the open table's dictionary until the cursor's AddIndex takes
  // it up, so an error on the way leaves no half-made index behind.
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkIndexDescriptor::CreateDetached(GetIndexCount(), nullptr, 0, indexName);
  index->SetDuplicates(duplicates);
  auto& key = static_cast<TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
  for (const std::string& column : columns) {
    const TzkSqlFieldProxy* field = FieldByName(column);
    if (!field) throw Exception(zkFormat("Error in AddIndex list. Unknown column:%s", column));
    const TzkFieldType type = field->GetRealType();
    // Large object columns are skipped without an error, so the key can end up with fewer fields
    // than there are names in the list.
    if (IsLargeObjectType(type)) continue;
    // The ignore-case flag exists on text key fields alone; for other types the argument has no
    // effect.
    if (IsTextType(type)) {
      static_cast<TzkTextKeyFieldDescriptor*>(
          key.AddKeyField(field->GetFieldNumber(), &TzkTextKeyFieldDescriptor::StaticClassInfo()))
          ->SetIgnoreCase(ignoreCase);
    } else {
      key.AddKeyField(field->GetFieldNumber(), &TzkKeyFieldDescriptor::StaticClassInfo());
    }
  }
  // A constraint index that cannot be built must not pass as made: the fit
  // is tested before an index of the same name is dropped.
  const bool constraint = primary || duplicates != zkDuplicatesAllowed;
  if (!KeyFitsInPageFor(*index)) {
    // A plain index is there for speed, so one that is too wide is left out quietly. One that
    // enforces uniqueness raises the error instead.
    if (!constraint) return;
    throw EzkSqlProxyException(
        "Failed to add index. The key definition is too wide to fit in the current table page size");
  }
  TzkServerTableCursor& tableCursor = TableCursor();
  // An index of the same name is replaced. The result of the drop is ignored, because an old index
  // that could not be removed shows up as a failure of AddIndex below, and the keeper holds on to
  // a message parked earlier.
  if (IndexExists(indexName)) {
    const TzkKeepParked keep;
    static_cast<void>(tableCursor.DropIndex(-1, indexName));
  }
  const TzkErrorCode code = tableCursor.AddIndex(index.get(), false);
  // From here on the code is an error. The one that is swallowed is an invalid descriptor for a
  // plain index; other errors, and all errors for constraint indexes, are raised.
  if (code == 0) return;
  // A refusal before the build leaves the table as it was; a constraint
  // index must not silently be missing.
  if (constraint || code != zkErrInvalidIndexDescriptor) throw EzkSqlTableProxyException(code);
}

void TzkSqlTableProxy::AddConstraintIndex(std::string_view indexName, uint8_t duplicates, bool primary,
                                          const std::vector<TzkIndexFieldDef>& segments,
                                          std::string_view constraintName) {
  // Builds an index from fully described segments. Unlike AddIndex it does not replace an index of
  // the same name, and a key that is too wide is an error whatever the duplicates setting. The
  // name and primary key checks come first, so a refusal costs no work on the table.
  const TzkBaseTableDescriptor* table = UnsettledCursor().GetTableDescriptor();
  if (!constraintName.empty() && table && table->HasConstraint(constraintName))
    throw Exception(zkFormat("Constraint name already in use: \"%s\"", std::string(constraintName)));
  if (primary && HasPrimaryKey()) throw Exception(zkFormat("Table %s already has a primary key", tableName_));
  std::unique_ptr<TzkIndexDescriptor> index =
      TzkIndexDescriptor::CreateDetached(GetIndexCount(), nullptr, 0, indexName);
  index->SetDuplicates(duplicates);
  auto& key = static_cast<TzkCompKeyDescriptor&>(*index->GetKeyDescriptor());
  for (const TzkIndexFieldDef& segment : segments) {
    TzkKeyFieldDescriptor* keyField = nullptr;
    // The kind selects the class of the key field: 2 is text with a collation of its own, 1 is
    // text that ignores letter case, and the rest is a plain key field. Direction and null
    // handling are set after the switch, as they apply to all three.
    switch (segment.GetKeyKind()) {
      case 2: {
        auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
            key.AddKeyField(segment.FieldNumber, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
        TzkLocaleDescriptor& locale = *text->AddLocaleDescriptor();
        locale.SetLocale(segment.LocaleId);
        locale.SetIgnoreKanaType(segment.IgnoreKanaType);
        locale.SetIgnoreNonSpace(segment.IgnoreNonSpace);
        locale.SetIgnoreSymbols(segment.IgnoreSymbols);
        locale.SetIgnoreWidth(segment.IgnoreWidth);
        locale.SetStringSort(segment.UseStringSort);
        text->SetIgnoreCase(segment.IgnoreCase);
        keyField = text;
        break;
      }
      case 1: {
        auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
            key.AddKeyField(segment.FieldNumber, &TzkTextKeyFieldDescriptor::StaticClassInfo()));
        text->SetIgnoreCase(true);
        keyField = text;
        break;
      }
      default:
        keyField = key.AddKeyField(segment.FieldNumber, &TzkKeyFieldDescriptor::StaticClassInfo());
        break;
    }
    // The definition says descending and the descriptor says ascending, hence the negation.
    keyField->SetAscend(!segment.Descending);
    keyField->SetNullBehaviour(static_cast<TzkNullBehaviour>(segment.NullBehaviour));
  }
  if (!constraintName.empty()) index->SetConstraintName(constraintName);
  if (!KeyFitsInPageFor(*index))
    throw EzkSqlProxyException(
        "Failed to add index. The key definition is too wide to fit in the current table page size");
  // The cursor builds the index over every record or leaves none.
  if (const TzkErrorCode code = TableCursor().AddIndex(index.get(), primary)) throw EzkSqlTableProxyException(code);
  // A zero code is not taken as proof: the index also has to be found by name, or the call is
  // aborted.
  if (!IndexExists(indexName)) throw EAbort("");
}

void TzkSqlTableProxy::CheckNoUniqueConstraintOnColumns(const std::vector<TzkIndexFieldDef>& segments) const {
  // Refuses a second unique constraint over the same columns. The comparison is by field number
  // and position, so an existing constraint on fields 1, 2 blocks another on 1, 2 but not one on
  // 2, 1. Sort direction and letter case play no part.
  for (int32_t i = 0; i < GetIndexCount(); ++i) {
    std::string name;
    GetIndexName(i, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TzkSqlIndexSegmentInfoArray info;
    int32_t count = 0;
    bool filtered = false;
    GetIndexInfo(name, duplicates, constraint, info, count, filtered);
    // Only unfiltered unique indexes that carry a constraint name are compared; a unique index
    // made without one does not count. The test for equal length also keeps the loop below inside
    // both lists.
    if (duplicates != zkDuplicatesNullOnly || filtered || constraint.empty() ||
        count != static_cast<int32_t>(segments.size()))
      continue;
    bool same = true;
    for (int32_t k = 0; k < count && same; ++k)
      same = info[static_cast<size_t>(k)].fieldNumber == segments[static_cast<size_t>(k)].FieldNumber;
    if (same) throw Exception(zkFormat("Table %s already has a unique constraint with this set of columns", tableName_));
  }
}

void TzkSqlTableProxy::DropIndex(std::string_view indexName) {
  // A failed drop raises here, so the remembered active index name stays as it was.
  if (const TzkErrorCode code = TableCursor().DropIndex(-1, indexName)) throw EzkSqlTableProxyException(code);
  // The cursor leaves its index for the drop: the next SetActiveIndex must
  // reach it, whatever name it asks for.
  activeIndexName_ = zkSqlMustMatchNoIndexName;
}

namespace {

// Carries the index to look for and the answer through the untyped data pointer of the dictionary
// visitor, which captures nothing itself.
struct TzkIndexReferenceSearch {
  const TzkIndexDescriptor* index;
  std::string found;
};

// Every item of the dictionary that refers to the index marks its table.
bool ItemRefersTo(const TzkDictionaryItem& item, const TzkIndexDescriptor& index) {
  // Foreign keys are the one kind of dictionary item that is looked into; the other kinds answer
  // false.
  if (const auto* integrity = dynamic_cast<const TzkRefIntegrityDescriptor*>(&item)) {
    for (int32_t r = 0; r < integrity->GetReferenceCount(); ++r)
      if (integrity->GetReference(r)->IsRelatedTo(&index)) return true;
  }
  return false;
}

}  // namespace

// Searches the dictionaries of the database's tables for a foreign key that uses this index and
// gives the name of the table where it found one. The output name is written only on success, so
// the caller's value survives a false result.
bool TzkSqlTableProxy::IsIndexReferenced(std::string_view indexName, std::string& tableName) {
  const TzkIndexDescriptor* index = FindIndexDescriptor(indexName);
  if (!index) throw Exception(zkFormat("Index descriptor for index \"%s\" not found", std::string(indexName)));
  TzkIndexReferenceSearch search{index, {}};
  const auto visit = [](void*, const TzkDataDictionary& dictionary, void* data) -> bool {
    auto& s = *static_cast<TzkIndexReferenceSearch*>(data);
    const TzkCustomDescsDescriptor* customs = dictionary.GetCustomDescsDescriptor();
    for (int32_t c = 0; customs && c < customs->GetCount(); ++c) {
      if (!ItemRefersTo(*customs->GetItem(c), *s.index)) continue;
      // The name is copied into the search record, since the dictionary is lent to the visitor for
      // the length of the call.
      s.found = dictionary.GetTableName();
      return true;
    }
    return false;
  };
  const bool found = ServerDatabaseOf(Cursor()).ForEachTableDictionary(visit, &search, nullptr);
  if (found) tableName = search.found;
  return found;
}

// ---- Copies into new tables ------------------------------------------------------------

void TzkSqlTableProxy::CopyToTable(std::string_view databaseQualifier, std::string_view newName, bool copyRows,
                                   const std::vector<std::string>* columnNames, bool dropIndexesAndReferences) {
  zkAssert(!newName.empty(), "CopyToTable without a table name");
  TzkAbstractCursor& from = Cursor();
  AssertOwnerLock();
  // The host is used when it is a database proxy; otherwise the proxy is found through the cursor.
  // The target database is then looked up from there by its qualifier.
  auto* own = dynamic_cast<TzkSqlDatabaseProxy*>(host_);
  TzkSqlDatabaseProxy& source = own ? *own : zkGetSqlDatabaseProxyOfCursor(from, 1033, dmDefault);
  TzkSqlDatabaseProxy& target = source.GetDatabase(databaseQualifier);
  const std::string name(newName);
  // This flag picks one of two paths: a name with a single hash makes a temporary table held by
  // the database proxy, other names make a table through the server database.
  const bool singleHash = zkIsSingleHashName(name);

  // The copy is made and judged before the old table goes.
  auto copy = std::make_unique<TzkDataDictionary>();
  copy->Assign(from.GetTableDescriptor());
  if (temporary_) {
    // A result table's record layout is its own: the copy gets the heap
    // record engine a disk table can hold.
    auto* record = static_cast<TzkHeapRecordDescriptor*>(
        copy->AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
    record->SetEngineName("Variable");
    record->AddRecordCompression()->SetEngineName("Smart");
  }
  if (dropIndexesAndReferences) {
    // Indexes and foreign keys belong to the source table, so a copy made for its rows alone
    // starts without them. The other custom descriptors stay.
    copy->RemoveIndicesDescriptor();
    if (TzkCustomDescsDescriptor* customs = copy->GetCustomDescsDescriptor()) {
      // Runs from the end, so that a removal does not shift the entries still to be tested.
      for (int32_t i = customs->GetCount() - 1; i >= 0; --i)
        if (dynamic_cast<TzkRefIntegrityDescriptor*>(customs->GetItem(i))) customs->RemoveCustomDescriptor(i);
    }
    // Having lost its indexes above, a copy with an ordinary name gets a sequential index again.
    // Names with one or two hashes go without it.
    if (!singleHash && !zkIsDoubleHashName(name)) {
      TzkMainIndicesDescriptor& indices = *copy->EnsureIndicesDescriptor();
      indices.AddIndex("Sequential Access Index", 0, zkDuplicatesNone, "Sequential Access Index",
                       &TzkRefKeyDescriptor::StaticClassInfo());
    }
  }
  TzkFieldsDescriptor& fields = *copy->GetFieldsDescriptor();
  if (columnNames) {
    // The names are given out by position, the first to field 0. A shorter list leaves the
    // remaining fields with their old names.
    for (size_t i = 0; i < columnNames->size(); ++i) {
      zkAssert(static_cast<int32_t>(i) < fields.GetFieldCount(), "more new column names than fields");
      fields.GetField(static_cast<int32_t>(i))->SetName((*columnNames)[i]);
    }
  }
  // Column descriptions are not carried over to the copy.
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) fields.GetField(i)->SetDescription("");
  if (singleHash && zkSqlIsReservedTableName(name))
    throw EzkSqlProxyException(zkFormat("\"%s\" is a reserved table name", name));
  // Last test before the old table is dropped. A layout that fails here costs the user nothing, as
  // the table of that name is still in place.
  copy->CheckValid();

  // The old table of that name goes (none is no error).
  if (singleHash) {
    if (target.FindTemporaryTable(name)) target.DropTable(name);
  } else if (target.TableExists(name, {})) {
    target.DropTable(name);
  }

  if (singleHash) {
    // The drop above should have freed the name. If it is still registered, the call stops here
    // and does not replace a table that is in use.
    if (target.FindTemporaryTable(name))
      throw EzkSqlProxyException(zkFormat("Temporary table \"%s\" already exists", name));
    TzkServerObjectPtr<TzkServerTableCursor> cursor =
        TzkServerTableCursor::CreateTemporary(target.ServerDatabaseRef(), zkGetRemainingTimeout(), *copy);
    // Readers of a temporary table get read-only clones: the rows go in
    // through the table's own cursor before it is registered.
    if (copyRows) {
      if (const TzkErrorCode code = from.CopyRecords(cursor.get(), 1, 0)) throw EzkSqlDatabaseProxyException(code);
    }
    // Ownership passes from the local pointer to the database's list of temporary tables. Until
    // this line an error frees the new table with the local pointer, and the name is not
    // registered.
    target.ReplaceTemporaryTable(name, TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return;
  }
  if (const TzkErrorCode code = target.ServerDatabaseRef().InternalCreateTable(false, name, 0, copy.get(), {}))
    throw EzkSqlDatabaseProxyException(code);
  if (!copyRows) return;
  // The new table is opened through a proxy of its own just for the copying of rows, and closed
  // when that proxy goes out of scope.
  std::unique_ptr<TzkSqlTableProxy> created = target.OpenTable(nullptr, {}, {}, false, 2, {}, name);
  if (!created) throw Exception("Internal error: Unable to open newly created table \"" + name + "\"");
  // BLOBs are copied, not linked: a link into a result table would die with
  // the statement.
  if (const TzkErrorCode code = from.CopyRecords(created->GetCursor(), 1, 0))
    throw EzkSqlDatabaseProxyException(code);
}

// ---- Live result cursors ---------------------------------------------------------------

namespace {

// Null until a factory is installed. Expression columns of a live cursor then get no calculator.
TzkSqlColumnCalculatorFactory gColumnCalculatorFactory = nullptr;

}  // namespace

void zkSetSqlColumnCalculatorFactory(TzkSqlColumnCalculatorFactory factory) noexcept {
  gColumnCalculatorFactory = factory;
}

// Builds an updatable result over this table in place of a copy. It makes the outside layout from
// the wanted columns, adds hidden key fields, sets the filter on the table cursor, and joins both
// layouts with a handler that maps field numbers in both directions. The new cursor is kept in
// mappingCursor_, and the caller gets a reference without ownership.
TzkServerMappingCursor& TzkSqlTableProxy::CreateLiveCursor(TzkSqlContext* context, std::u16string_view filter,
                                                          const std::vector<TzkSqlLiveColumn>& columns) {
  static_cast<void>(Server());
  zkAssert(mappingCursor_ == nullptr, "a live cursor over a proxy with one already");
  auto layout = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& external = *layout->GetFieldsDescriptor();
  // One slot per column. Each column adds exactly one field to the outside layout, and the hidden
  // fields come after them all, so position i here is also the outside field number used near the
  // end.
  std::vector<std::unique_ptr<IzkSqlColumnCalculator>> calculators(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const TzkSqlLiveColumn& column = columns[i];
    if (column.Expression) {
      // A computed column is added as not required, since its value comes from a calculation and
      // not from stored data.
      external.AddField(zkSanitizeIdentifier(column.Name), "", nullptr, column.Type, column.Units, column.Decimals,
                        false);
      if (gColumnCalculatorFactory) calculators[i] = gColumnCalculatorFactory(*this, *column.Expression, context);
      continue;
    }
    const int32_t number = fields_->GetFieldIndex(column.Name);
    if (number < 0) RaiseColumnNotFound(column.Name);
    const TzkFieldDescriptor& field = *fields_->GetField(number);
    TzkFieldDescriptor& copy = *external.AddField(field.GetName(), field.GetDescription(), nullptr,
                                                  field.GetFieldType(), field.GetUnits(), field.GetDecimals(),
                                                  field.GetRequired());
    // The locale is copied only where the field has one of its own, so the outside field sorts and
    // compares as the table's field does.
    if (const TzkLocaleDescriptor* locale = field.GetOwnLocale()) copy.AddLocaleDescriptor()->Assign(locale);
  }
  // The active index's other segment fields ride along hidden, so the
  // result can be positioned by its keys.
  if (const TzkCompKeyDescriptor* key = CompositeKeyOf(ActiveIndex())) {
    for (int32_t k = 0; k < key->GetKeyFieldCount(); ++k) {
      const TzkFieldDescriptor& field = *fields_->GetField(key->GetKeyField(k)->GetFieldNumber());
      // A key field that the query already selected is not added a second time and stays visible.
      if (external.GetFieldIndex(field.GetName()) >= 0) continue;
      external.AddField(field.GetName(), field.GetDescription(), nullptr, field.GetFieldType(), field.GetUnits(),
                        field.GetDecimals(), field.GetRequired())
          ->SetHidden(true);
    }
  }
  // The filter works on the table cursor below the mapping, so rows that fail it do not reach the
  // result. Adding and activating are two steps, and an error in either raises before the mapping
  // cursor exists.
  if (!filter.empty()) {
    TzkSqlFilterDescriptor descriptor(filter);
    uint32_t handle = 0;
    if (const TzkErrorCode code = Cursor().AddFilter(&descriptor, handle)) throw EzkSqlDatabaseProxyException(code);
    if (const TzkErrorCode code = Cursor().ActivateFilter(handle)) throw EzkSqlDatabaseProxyException(code);
  }
  // Field numbers are translated both ways, with -1 for no counterpart. Take table fields ID,
  // Name, City, the columns Name and a computed X, and an active index on ID. The outside layout
  // is Name, X, ID, so the first list becomes 2, 0, -1 and the second 1, -1, 0.
  std::vector<int32_t> internalToExternal(static_cast<size_t>(fields_->GetFieldCount()), -1);
  std::vector<int32_t> externalToInternal(static_cast<size_t>(external.GetFieldCount()), -1);
  for (int32_t i = 0; i < fields_->GetFieldCount(); ++i) {
    const int32_t position = external.GetFieldIndex(fields_->GetField(i)->GetName());
    internalToExternal[static_cast<size_t>(i)] = position;
    if (position >= 0) externalToInternal[static_cast<size_t>(position)] = i;
  }

  TzkSqlDatabaseProxy& database = zkGetSqlDatabaseProxyOfCursor(Cursor(), 1033, dmDefault);
  auto handler = std::make_unique<TzkSqlLiveCursorMappingHandler>(std::move(layout));
  // The reference is taken before the handler is moved into the cursor. The move hands over the
  // pointer and leaves the object where it is, so the setup below can still reach it.
  TzkSqlLiveCursorMappingHandler& mapping = *handler;
  // Two proxies are made, this one for the table's side and a second for the result's side. The
  // second needs the mapping cursor to exist, which is why the handler gets both only after that
  // cursor has been created.
  auto internal = std::make_unique<TzkSqlTableProxy>(nullptr, alias_, tableName_, cursor_, true, *formatSettings_);
  internal->SetDatabaseProxy(&database);
  auto live = zkMakeServerObject<TzkServerMappingCursor>(serverCursor_, std::move(handler), borrowedCursor_);
  auto externalProxy =
      std::make_unique<TzkSqlTableProxy>(nullptr, alias_, tableName_, live.get(), true, *formatSettings_);
  externalProxy->SetDatabaseProxy(&database);
  mapping.SetProxies(std::move(internal), std::move(externalProxy));
  mapping.SetFieldMaps(std::move(internalToExternal), std::move(externalToInternal));
  // Columns without a calculator are skipped, which covers the stored columns and the case where
  // no factory is installed.
  for (size_t i = 0; i < calculators.size(); ++i)
    if (calculators[i]) mapping.SetColumnCalculator(static_cast<int32_t>(i), std::move(calculators[i]));
  // Released only when the setup is complete. An exception before this line frees the new cursor
  // and leaves mappingCursor_ null, so another attempt passes the assertion at the top.
  mappingCursor_ = live.release();
  return *mappingCursor_;
}
