// Rule texts of referential-integrity actions: which action gives which
// rule, the first of a kind wins, and a reference with only a
// target-required action has no rule (it is not listed as a foreign key).
#include <gtest/gtest.h>

#include "zksqlMetaReferenceTables.h"

TEST(SqlMetaRuleTextsTest, EachActionClassGivesItsRuleOfItsKind) {
  TzkRefIntegrityDescriptor refint(nullptr, "RefIntegrity");
  TzkReferenceDescriptor& ref = *refint.AddReference();
  const struct {
    const TzkBaseActionDescriptor::TClass* cls;
    const char16_t* text;
    bool modify;
    bool remove;
  } cases[] = {
      {&TzkCascadeDeleteActionDescriptor::StaticClassInfo(), u"CASCADE", false, true},
      {&TzkClearDeleteActionDescriptor::StaticClassInfo(), u"SET NULL", false, true},
      {&TzkSetDefaultDeleteActionDescriptor::StaticClassInfo(), u"SET DEFAULT", false, true},
      {&TzkBlockDeleteActionDescriptor::StaticClassInfo(), u"RESTRICT", false, true},
      {&TzkCascadeModifyActionDescriptor::StaticClassInfo(), u"CASCADE", true, false},
      {&TzkClearModifyActionDescriptor::StaticClassInfo(), u"SET NULL", true, false},
      {&TzkSetDefaultModifyActionDescriptor::StaticClassInfo(), u"SET DEFAULT", true, false},
      {&TzkBlockModifyActionDescriptor::StaticClassInfo(), u"RESTRICT", true, false},
      {&TzkTargetRequiredActionDescriptor::StaticClassInfo(), u"", false, false},
  };
  for (const auto& c : cases) {
    const TzkBaseActionDescriptor& action = *ref.AddAction(c.cls);
    EXPECT_EQ(c.text, zkSqlRuleText(action)) << c.cls->Name();
    EXPECT_EQ(c.modify, zkSqlIsModifyRule(action)) << c.cls->Name();
    EXPECT_EQ(c.remove, zkSqlIsDeleteRule(action)) << c.cls->Name();
  }
}

TEST(SqlMetaRuleTextsTest, TheFirstRuleOfEachKindIsTheReferencesRule) {
  TzkRefIntegrityDescriptor refint(nullptr, "RefIntegrity");
  TzkReferenceDescriptor& detailSide = *refint.AddReference();
  detailSide.AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo());
  std::u16string text;
  EXPECT_FALSE(zkSqlHasRuleActions(detailSide));
  EXPECT_FALSE(zkSqlUpdateRule(detailSide, text));
  EXPECT_FALSE(zkSqlDeleteRule(detailSide, text));

  // ON DELETE CASCADE ON UPDATE SET NULL, then a second delete action.
  TzkReferenceDescriptor& masterSide = *refint.AddReference();
  masterSide.AddAction(&TzkCascadeDeleteActionDescriptor::StaticClassInfo());
  masterSide.AddAction(&TzkClearModifyActionDescriptor::StaticClassInfo());
  masterSide.AddAction(&TzkBlockDeleteActionDescriptor::StaticClassInfo());
  EXPECT_TRUE(zkSqlHasRuleActions(masterSide));
  ASSERT_TRUE(zkSqlUpdateRule(masterSide, text));
  EXPECT_EQ(u"SET NULL", text);
  ASSERT_TRUE(zkSqlDeleteRule(masterSide, text));
  EXPECT_EQ(u"CASCADE", text);

  TzkReferenceDescriptor& deleteOnly = *refint.AddReference();
  deleteOnly.AddAction(&TzkBlockDeleteActionDescriptor::StaticClassInfo());
  EXPECT_TRUE(zkSqlHasRuleActions(deleteOnly));
  EXPECT_FALSE(zkSqlUpdateRule(deleteOnly, text));
}
