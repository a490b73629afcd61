// Rule texts of referential-integrity actions: which action gives which
// rule, the first of a kind wins, and a reference with only a
// target-required action has no rule (it is not listed as a foreign key);
// the CHECK, reference and foreign-key tables over a folder.
#include <gtest/gtest.h>

#include "zksdValidations.h"
#include "zksqlMetaReferenceTables.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlMetaTables.h"
#include "zksqlResultTableTestFixture.h"
#include "zksqlSchema.h"

TEST(SqlMetaRuleTextsTest, EachActionClassGivesItsRuleOfItsKind) {
  // The descriptor is built without a parent, so these rule functions are tested with no table or
  // dictionary behind them.
  TzkRefIntegrityDescriptor refint(nullptr, "RefIntegrity");
  TzkReferenceDescriptor& ref = *refint.AddReference();
  // One row for each action class, with the text and the two kinds expected of it. The same four
  // texts occur for delete and for modify, so the text alone does not tell the kind; the
  // target-required action has an empty text and is of neither kind.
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
  // All actions pile up on one reference. That does no harm, because each check looks at the
  // action just added and not at the reference.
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
  // With this action alone all three queries must answer false, although the reference does have
  // an action.
  detailSide.AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo());
  std::u16string text;
  EXPECT_FALSE(zkSqlHasRuleActions(detailSide));
  EXPECT_FALSE(zkSqlUpdateRule(detailSide, text));
  EXPECT_FALSE(zkSqlDeleteRule(detailSide, text));

  // ON DELETE CASCADE ON UPDATE SET NULL, then a second delete action.
  TzkReferenceDescriptor& masterSide = *refint.AddReference();
  // The order of these calls matters. Two delete actions are added, CASCADE before RESTRICT, with
  // the modify action between them, so the delete rule below must be CASCADE and the update rule
  // must not be affected by its neighbours.
  masterSide.AddAction(&TzkCascadeDeleteActionDescriptor::StaticClassInfo());
  masterSide.AddAction(&TzkClearModifyActionDescriptor::StaticClassInfo());
  masterSide.AddAction(&TzkBlockDeleteActionDescriptor::StaticClassInfo());
  EXPECT_TRUE(zkSqlHasRuleActions(masterSide));
  ASSERT_TRUE(zkSqlUpdateRule(masterSide, text));
  EXPECT_EQ(u"SET NULL", text);
  ASSERT_TRUE(zkSqlDeleteRule(masterSide, text));
  EXPECT_EQ(u"CASCADE", text);

  // A rule of one kind is enough for zkSqlHasRuleActions, while the missing kind is still reported
  // as absent.
  TzkReferenceDescriptor& deleteOnly = *refint.AddReference();
  deleteOnly.AddAction(&TzkBlockDeleteActionDescriptor::StaticClassInfo());
  EXPECT_TRUE(zkSqlHasRuleActions(deleteOnly));
  EXPECT_FALSE(zkSqlUpdateRule(deleteOnly, text));
}

// ---- The tables over a folder ----------------------------------------------------------

class SqlMetaConstraintTablesTest : public SqlResultTableTest {
 protected:
  // Opens a catalogue table by its "#" name. A failure is recorded with EXPECT because ASSERT
  // cannot be used in a function that returns a value, so the caller may still receive a null
  // pointer.
  std::unique_ptr<TzkSqlTableProxy> Open(std::string_view name) {
    std::unique_ptr<TzkSqlTableProxy> table = OpenMetaTable(DbProxy(), nullptr, name);
    EXPECT_NE(table, nullptr) << name;
    return table;
  }
  // Gives the dictionary a single Int32 column A and returns the same object, so that the call can
  // stand inside MakeDiskTable.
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
  // The blanks around the condition are there to be trimmed: the listing below shows "A > 0".
  zkSqlAddCheckValidation(validations, "$SQL$DEFAULTCHECK", "  A > 0  ");
  zkSqlAddCheckValidation(validations, "POSITIVE", "A < 10");
  MakeDiskTable("Q", checked);

  // Opened in lower case here, while other tests use upper case for such names.
  auto checks = Open("#check_constraints");
  const std::string alias = Db().AliasName();
  // Each row comes as its column texts joined by "|": constraint name, table, condition and alias.
  // Table P has no check and gives no row.
  EXPECT_EQ((std::vector<std::string>{"$SQL$DEFAULTCHECK|Q|A > 0|" + alias, "POSITIVE|Q|A < 10|" + alias}),
            Texts(*checks));
  // The condition column is a wide memo, not a string field of fixed width.
  EXPECT_EQ(zktBlobWideMemo, checks->GetField(2)->GetType());
}

TEST_F(SqlMetaConstraintTablesTest, ReferencesCountTheReferencesOfEachDescriptor) {
  TzkDataDictionary plain;
  MakeDiskTable("P", WithField(plain));
  // P exists but has no reference descriptor, so the table has to be empty and not show a row with
  // the count 0.
  auto none = Open("#REFERENCES");
  EXPECT_TRUE(Texts(*none).empty());

  TzkDataDictionary master;
  WithField(master);
  // The cast relies on the class info passed in the same call, which names the class to be
  // created.
  auto* refint = static_cast<TzkRefIntegrityDescriptor*>(master.GetCustomDescsDescriptor()->AddCustomDescriptor(
      "RefIntegrity", &TzkRefIntegrityDescriptor::StaticClassInfo()));
  // Both references go into the same descriptor. The listing has one row per descriptor, so M
  // appears once with the count 2 and not twice.
  for (int i = 0; i < 2; ++i) {
    TzkReferenceDescriptor& ref = *refint->AddReference();
    static_cast<TzkTableTargetCursorDescriptor&>(ref.GetTargetCursor()).SetTableName("P");
    static_cast<TzkFieldSourceDescriptor*>(ref.AddSource())->SetFieldNumber(0);
  }
  MakeDiskTable("M", master);
  // The table is opened anew after M was made; `none` was opened while only P existed.
  auto references = Open("#REFERENCES");
  EXPECT_EQ("REFERENCE_COUNT", references->GetField(1)->GetName());
  EXPECT_EQ((std::vector<std::string>{"M|2|" + Db().AliasName()}), Texts(*references));
}

// ---- Foreign keys ----------------------------------------------------------------------

class SqlMetaForeignKeyTablesTest : public SqlMetaConstraintTablesTest {
 protected:
  // Master M (X, A, B) with three indexes of which only "PK" (constraint
  // "PK_M", unique over B, A) matches the key; detail D (ID, Y, Z) with
  // FOREIGN KEY FK_D (Z, Y) REFERENCES M (B, A) ON DELETE CASCADE ON
  // UPDATE SET NULL. N holds a rule whose target index is gone.
  void SetUp() override {
    SqlMetaConstraintTablesTest::SetUp();
    TzkDataDictionary master;
    for (const char* name : {"X", "A", "B"})
      master.GetFieldsDescriptor()->AddField(name, "", nullptr, zktInt32, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *master.EnsureIndicesDescriptor();
    // The foreign key needs the fields B, A, that is 2, 1, in this order. ByA has only one of
    // them, Dups has the right fields but 2 for duplicates, and Swapped has 1 for duplicates but
    // the fields the other way round. Each of the three misses in its own way, so a match that is
    // too loose would pick the wrong index.
    const struct {
      const char* name;
      int duplicates;
      std::vector<int32_t> fields;
    } keys[] = {{"ByA", 0, {1}}, {"Dups", 2, {2, 1}}, {"Swapped", 1, {1, 2}}, {"PK", 1, {2, 1}}};
    for (const auto& k : keys) {
      TzkIndexDescriptor& index = *indices.AddIndex(k.name, 0, k.duplicates);
      // The fields are added in the order of the list, and that order is what tells Swapped from
      // PK.
      for (int32_t field : k.fields) static_cast<TzkCompKeyDescriptor&>(*index.GetKeyDescriptor()).AddKeyField(field);
    }
    // The constraint name differs from the index name, so "PK_M" in a row shows that the
    // constraint name was listed. The other indexes are given none.
    indices.FindIndex("PK")->SetConstraintName("PK_M");
    MakeDiskTable("M", master);
    TzkDataDictionary detail;
    for (const char* name : {"ID", "Y", "Z"})
      detail.GetFieldsDescriptor()->AddField(name, "", nullptr, zktInt32, 0, 0, false);
    MakeDiskTable("D", detail);

    TzkSqlForeignKeyConstraint key;
    key.Name = "FK_D";
    key.ReferencedTable = "M";
    key.ReferencedIndex = "PK";
    // Pairs with the AddColumn calls below by position: field 2 of D, Z, refers to B, and field 1,
    // Y, refers to A. Changing one order without the other would pair the wrong columns.
    key.ReferencedColumns = {"B", "A"};
    key.AddColumn(2, zktInt32);
    key.AddColumn(1, zktInt32);
    key.DeleteRule = 0;  // CASCADE
    key.UpdateRule = 2;  // SET NULL
    // Both tables have to exist on disk before they are opened here, and both proxies must be open
    // for AddForeignKey, which is called on the referencing table and gets the referenced one.
    auto masterProxy = DbProxy().OpenTable(nullptr, {}, {}, true, 2, {}, "M");
    auto detailProxy = DbProxy().OpenTable(nullptr, {}, {}, true, 2, {}, "D");
    ASSERT_NE(nullptr, masterProxy);
    ASSERT_NE(nullptr, detailProxy);
    detailProxy->AddForeignKey(key, *masterProxy);

    TzkDataDictionary orphan;
    WithField(orphan);
    auto* refint = static_cast<TzkRefIntegrityDescriptor*>(orphan.GetCustomDescsDescriptor()->AddCustomDescriptor(
        "RefIntegrity", &TzkRefIntegrityDescriptor::StaticClassInfo()));
    TzkReferenceDescriptor& ref = *refint->AddReference();
    // The rule sits on the referenced side: N holds the reference and its target cursor names D,
    // so the row below has D as the constraint's table and N as the table it refers to.
    static_cast<TzkTableTargetCursorDescriptor&>(ref.GetTargetCursor()).SetTableName("D");
    // D is made without an index of this name, so looking up the target index has to fail without
    // dropping the whole row.
    ref.SetTargetIndex("GONE");
    static_cast<TzkFieldSourceDescriptor*>(ref.AddSource())->SetFieldNumber(0);
    // A delete rule and no modify rule, so N's row shows RESTRICT for delete and NULL for update.
    ref.AddAction(&TzkBlockDeleteActionDescriptor::StaticClassInfo());
    MakeDiskTable("N", orphan);
  }
};

TEST_F(SqlMetaForeignKeyTablesTest, KeysAreListedOnTheReferencedTable) {
  auto keys = Open("#FOREIGNKEY_CONSTRAINTS");
  std::vector<std::string> names;
  // The names are collected by field number, so the comparison checks the order of the columns as
  // well as their spelling.
  for (int32_t i = 0; i < keys->GetFieldCount(); ++i) names.push_back(keys->GetField(i)->GetName());
  EXPECT_EQ((std::vector<std::string>{"FK_CONSTRAINT_TABLE_NAME", "FK_CONSTRAINT_NAME",
                                      "FK_CONSTRAINT_REFERENCES_TABLE_NAME", "FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME",
                                      "FK_CONSTRAINT_UPDATE_RULE", "FK_CONSTRAINT_DELETE_RULE"}),
            names);

  // D's own reference (target required only) gives no row; N's target
  // index is gone and N has no index matching its source.
  const std::vector<std::string> expected{"D|FK_D|M|PK_M|SET NULL|CASCADE", "D|NULL|N|NULL|NULL|RESTRICT"};
  // Columns are constraint table, name, referenced table, referenced constraint, update rule,
  // delete rule. This read comes before the record count is asked for and the next one after it;
  // both must give the same rows.
  EXPECT_EQ(expected, Texts(*keys));
  // The copy keeps every column under its own name.
  EXPECT_EQ(2, keys->GetRecordCount());
  EXPECT_EQ(expected, Texts(*keys));
}

TEST_F(SqlMetaForeignKeyTablesTest, ColumnListsFollowTheKeyOrder) {
  // The fields of D are ID, Y, Z, yet Z is listed first with index 0, because the index counts the
  // position in the key and not in the table.
  auto referencing = Open("#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS");
  EXPECT_EQ("FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX", referencing->GetField(2)->GetName());
  EXPECT_EQ("FK_CONSTRAINT_REFERENCING_COLUMNS_NAME", referencing->GetField(3)->GetName());
  // The missing target index gives N's key no referencing columns.
  EXPECT_EQ((std::vector<std::string>{"D|FK_D|0|Z", "D|FK_D|1|Y"}), Texts(*referencing));

  // These names come from the holder of the rule, so N's key does have a row here, with its source
  // field A, even though its target index cannot be found. Its constraint name is NULL for the
  // same reason as in the key list.
  auto referenced = Open("#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS");
  EXPECT_EQ("FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX", referenced->GetField(2)->GetName());
  EXPECT_EQ("FK_CONSTRAINT_REFERENCED_COLUMNS_NAME", referenced->GetField(3)->GetName());
  const std::vector<std::string> expected{"D|FK_D|0|B", "D|FK_D|1|A", "D|NULL|0|A"};
  EXPECT_EQ(expected, Texts(*referenced));
  // Two columns for FK_D and one for N's key. The rows are compared again after the count, as in
  // the test of the key list.
  EXPECT_EQ(3, referenced->GetRecordCount());
  EXPECT_EQ(expected, Texts(*referenced));
}
