// The rule texts the constraint catalogue tables give for the actions of a
// referential-integrity reference: a modify action gives the update rule, a
// delete action the delete rule; cascade "CASCADE", clear "SET NULL",
// set-default "SET DEFAULT", block "RESTRICT". A target-required action
// (the referencing side's own reference) gives neither.
#pragma once

#include <string>

#include "zksdRefIntegrityDescriptors.h"

// The rule text of the action; empty for an action that is no rule.
std::u16string zkSqlRuleText(const TzkBaseActionDescriptor& action);
bool zkSqlIsModifyRule(const TzkBaseActionDescriptor& action);
bool zkSqlIsDeleteRule(const TzkBaseActionDescriptor& action);
// Whether the reference has at least one update-rule or delete-rule action
// (such references are the foreign keys listed on the referenced table).
bool zkSqlHasRuleActions(const TzkReferenceDescriptor& reference);
// The rule text of the reference's first modify (delete) action; false
// without one.
bool zkSqlUpdateRule(const TzkReferenceDescriptor& reference, std::u16string& text);
bool zkSqlDeleteRule(const TzkReferenceDescriptor& reference, std::u16string& text);
