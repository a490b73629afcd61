// Rule texts of referential-integrity actions for the constraint catalogue.
#include "zksqlMetaReferenceTables.h"

namespace {

template <class T>
bool Is(const TzkBaseActionDescriptor& action) {
  return dynamic_cast<const T*>(&action) != nullptr;
}

bool FirstRule(const TzkReferenceDescriptor& reference, bool modify, std::u16string& text) {
  for (int32_t i = 0; i < reference.GetActionCount(); ++i) {
    const TzkBaseActionDescriptor* action = reference.GetAction(i);
    if (action && (modify ? zkSqlIsModifyRule(*action) : zkSqlIsDeleteRule(*action))) {
      text = zkSqlRuleText(*action);
      return true;
    }
  }
  return false;
}

}  // namespace

std::u16string zkSqlRuleText(const TzkBaseActionDescriptor& action) {
  if (Is<TzkCascadeDeleteActionDescriptor>(action) || Is<TzkCascadeModifyActionDescriptor>(action)) return u"CASCADE";
  if (Is<TzkClearDeleteActionDescriptor>(action) || Is<TzkClearModifyActionDescriptor>(action)) return u"SET NULL";
  if (Is<TzkSetDefaultDeleteActionDescriptor>(action) || Is<TzkSetDefaultModifyActionDescriptor>(action))
    return u"SET DEFAULT";
  if (Is<TzkBlockDeleteActionDescriptor>(action) || Is<TzkBlockModifyActionDescriptor>(action)) return u"RESTRICT";
  return {};
}

bool zkSqlIsModifyRule(const TzkBaseActionDescriptor& action) {
  return Is<TzkCascadeModifyActionDescriptor>(action) || Is<TzkClearModifyActionDescriptor>(action) ||
         Is<TzkSetDefaultModifyActionDescriptor>(action) || Is<TzkBlockModifyActionDescriptor>(action);
}

bool zkSqlIsDeleteRule(const TzkBaseActionDescriptor& action) {
  return Is<TzkCascadeDeleteActionDescriptor>(action) || Is<TzkClearDeleteActionDescriptor>(action) ||
         Is<TzkSetDefaultDeleteActionDescriptor>(action) || Is<TzkBlockDeleteActionDescriptor>(action);
}

bool zkSqlHasRuleActions(const TzkReferenceDescriptor& reference) {
  for (int32_t i = 0; i < reference.GetActionCount(); ++i) {
    const TzkBaseActionDescriptor* action = reference.GetAction(i);
    if (action && (zkSqlIsModifyRule(*action) || zkSqlIsDeleteRule(*action))) return true;
  }
  return false;
}

bool zkSqlUpdateRule(const TzkReferenceDescriptor& reference, std::u16string& text) {
  return FirstRule(reference, true, text);
}

bool zkSqlDeleteRule(const TzkReferenceDescriptor& reference, std::u16string& text) {
  return FirstRule(reference, false, text);
}
