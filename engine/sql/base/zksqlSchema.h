// Builders shared by the table proxy's schema changes and the database
// proxy's table creation: column defaults, auto-increment settings, CHECK
// validations, referential references and their rule actions, and the
// restructure run to completion on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdRefIntegrityDescriptors.h"

class TzkServerDatabase;
class TzkSqlDatabaseProxy;
class TzkTableMapperDescriptor;

// Default kinds 1-7 of a column definition to their default-value classes:
// 1 a constant (only for a value neither NULL nor unassigned), 2 EMPTY,
// 3-5 the current date/time, 6 an automatic GUID, 7 the current user; any
// other kind adds none.
void zkSqlAddColumnDefault(TzkFieldDescriptor& field, int32_t defaultKind, const TzkVariant& value);
// An auto-increment column whose seed or step is not 1 gives the table an
// advanced auto-increment descriptor with both (seed 1, step 1: none).
void zkSqlAddAutoIncSettings(TzkBaseTableDescriptor& table, const TzkFieldDescriptor& field, int32_t seed,
                             int32_t step);
// A CHECK validation named `name` (also its constraint name) with the
// message "CHECK CONSTRAINT "<condition>" failed".
void zkSqlAddCheckValidation(TzkFieldsValidationsDescriptor& validations, std::string_view name,
                             std::string_view condition);

// Gives the field another type: units and decimals through the type's size
// rules, the record laid out again by the caller (RecalcLayout).
void zkSqlRetypeField(TzkFieldDescriptor& field, TzkFieldType type, int32_t units, int32_t decimals);

// The path by which a reference held by table `owner` reaches `target`
// when one is nested in the other: from T:C:D up to T "..:.." (one ".."
// per level), from T down to T:C:D "C:D". Other pairs: `target` itself.
std::string zkSqlRelativeTablePath(std::string_view owner, std::string_view target);
// The target cursor class of a reference from `owner` to `target`: clone
// for the same table (ignoring case), relative for a nested pair
// (zkIsParentTableName), else a table target.
const TzkBaseTargetCursorDescriptor::TClass* zkSqlTargetClassFor(std::string_view owner, std::string_view target);
// A new reference in the table's "RefIntegrity" descriptor (made when
// absent) with its target cursor set.
TzkReferenceDescriptor& zkSqlAddReference(TzkBaseTableDescriptor& table, std::string_view owner,
                                          std::string_view target);
// Rule codes 0 CASCADE, 1 RESTRICT, 2 SET NULL, 3 SET DEFAULT: the modify
// action of the update rule and the delete action of the delete rule, each
// disabled by a NULL source.
void zkSqlAddRuleActions(TzkReferenceDescriptor& reference, int32_t deleteRule, int32_t updateRule);

// The master side of a foreign key in the dictionary of table `ownerName`:
// the master columns are `columns` when explicit or when all are columns
// of the table, else those of its first unfiltered unique key (duplicates
// mode 1) of as many columns; a reference to `referencingTable` over them
// (each source disabled by NULL), target index `referencingIndex`, with
// the rules' actions.
void zkSqlAddMasterReference(TzkBaseTableDescriptor& dictionary, std::string_view ownerName,
                             std::string_view referencingTable, std::string_view referencingIndex, int32_t deleteRule,
                             int32_t updateRule, bool explicitColumns, const std::vector<std::string>& columns);

// Restructures the table to `dictionary` with `mapping` and runs the task
// to completion on this thread; the status call's code, else the task's.
// The table must not be open by the caller.
[[nodiscard]] TzkErrorCode zkSqlRunRestructure(TzkServerDatabase& database, std::string_view tableName,
                                               std::string_view password, TzkTableMapperDescriptor& mapping,
                                               TzkDataDictionary& dictionary);

// Whether a CHECK condition refers to the table (or, with a column, to
// that column of it). The statements unit compiles the condition as
// "SELECT * FROM x WHERE <condition>;" and asks the block; until it
// installs its answer every condition refers to nothing.
using TzkSqlConditionReferencesHook = bool (*)(TzkSqlDatabaseProxy& database, std::u16string_view condition,
                                                std::string_view table, std::string_view column);
void zkSetSqlConditionReferencesHook(TzkSqlConditionReferencesHook hook) noexcept;
bool zkSqlConditionReferences(TzkSqlDatabaseProxy& database, std::u16string_view condition, std::string_view table,
                              std::string_view column);
