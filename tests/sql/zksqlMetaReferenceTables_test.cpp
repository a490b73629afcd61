// Rule texts of referential-integrity actions: which action gives which
// rule, the first of a kind wins, and a reference with only a
// target-required action has no rule (it is not listed as a foreign key);
// the CHECK and reference tables over a folder.
#include <gtest/gtest.h>

#include "zksdValidations.h"
#include "zksqlMetaReferenceTables.h"
#include "zksqlMetaTables.h"
#include "zksqlResultTableTestFixture.h"
#include "zksqlSchema.h"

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

// ---- The tables over a folder ----------------------------------------------------------

class SqlMetaConstraintTablesTest : public SqlResultTableTest {
 protected:
  std::unique_ptr<TzkSqlTableProxy> Open(std::string_view name) {
    std::unique_ptr<TzkSqlTableProxy> table = OpenMetaTable(DbProxy(), nullptr, name);
    EXPECT_NE(table, nullptr) << name;
    return table;
  }
  static TzkDataDictionary& WithField(TzkDataDictionary& dict) {
    dict.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
    return dict;
  }
};

TEST_F(SqlMetaConstraintTablesTest, ChecksAreListedPerTableWithTheirConditionTrimmed) {
  TzkDataDictionary plain;
  MakeDiskTable("P", WithField(plain));
  TzkDataDictionary checked;
  WithField(checked);
  TzkFieldsValidationsDescriptor& validations = *checked.GetFieldsDescriptor()->AddFieldsValidations();
  zkSqlAddCheckValidation(validations, "$SQL$DEFAULTCHECK", "  A > 0  ");
  zkSqlAddCheckValidation(validations, "POSITIVE", "A < 10");
  MakeDiskTable("Q", checked);

  auto checks = Open("#check_constraints");
  const std::string alias = Db().AliasName();
  EXPECT_EQ((std::vector<std::string>{"$SQL$DEFAULTCHECK|Q|A > 0|" + alias, "POSITIVE|Q|A < 10|" + alias}),
            Texts(*checks));
  EXPECT_EQ(zktBlobWideMemo, checks->GetField(2)->GetType());
}

TEST_F(SqlMetaConstraintTablesTest, ReferencesCountTheReferencesOfEachDescriptor) {
  TzkDataDictionary plain;
  MakeDiskTable("P", WithField(plain));
  auto none = Open("#REFERENCES");
  EXPECT_TRUE(Texts(*none).empty());

  TzkDataDictionary master;
  WithField(master);
  auto* refint = static_cast<TzkRefIntegrityDescriptor*>(master.GetCustomDescsDescriptor()->AddCustomDescriptor(
      "RefIntegrity", &TzkRefIntegrityDescriptor::StaticClassInfo()));
  for (int i = 0; i < 2; ++i) {
    TzkReferenceDescriptor& ref = *refint->AddReference();
    static_cast<TzkTableTargetCursorDescriptor&>(ref.GetTargetCursor()).SetTableName("P");
    static_cast<TzkFieldSourceDescriptor*>(ref.AddSource())->SetFieldNumber(0);
  }
  MakeDiskTable("M", master);
  auto references = Open("#REFERENCES");
  EXPECT_EQ("REFERENCE_COUNT", references->GetField(1)->GetName());
  EXPECT_EQ((std::vector<std::string>{"M|2|" + Db().AliasName()}), Texts(*references));
}
