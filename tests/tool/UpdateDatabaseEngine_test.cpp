// The table-structure window end to end on the real SQL engine: the
// statements change the tables of three hotel folders (H1 whose ACCOUNT
// lacks ZIP, H2 whose ACCOUNT has it, H3 without ACCOUNT), through the
// tool's own SQL engine component (zkToolDefaultSqlEngineFactory).
#include <gtest/gtest.h>

#include "CocoaBaseW.h"
#include "ToolSqlEngine.h"
#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "ToolTestFixture.h"
#include "UpdateDatabase.h"

namespace {

// Whether the tree builder makes a request of `text` (statements still to
// come answer "statement not supported yet").
bool Buildable(std::u16string_view text) {
  std::unique_ptr<TTokenList> tokens;
  TzkSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), tokens, false)) return false;
  // The parser is given a bare pointer to the token list, so `tokens` has to stay alive until the
  // build below is done.
  TzkSQLParser parser(tokens.get());
  if (!parser.Parse()) return false;
  try {
    return zkSqlBuild(parser, text) != nullptr;
  } catch (const std::exception& e) {
    // Only the "not supported yet" text answers false here; an error with any other text still
    // answers true.
    return std::string(e.what()).find("not supported yet") == std::string::npos;
  }
}

class UpdateDatabaseEngineTest : public ToolTest {
 protected:
  void SetUp() override {
    // The ToolTest constructor has already installed the scripted engine, so previous_ receives
    // that factory. The real one goes in before the window and its engine set are made. TearDown
    // puts the scripted one back, and the base destructor then restores the factory from before
    // the fixture.
    previous_ = zkSetToolSqlEngineFactory(zkToolDefaultSqlEngineFactory());
    window_ = std::make_unique<TUpdateDatabase>(status_, messages_);
    Configure(engines());
    for (const char* folder : {"/krm", "/krm/H1", "/krm/H2", "/krm/H3"}) fs_.CreateFolder(folder);
    fs_.SyncFolder("/");
    fs_.SyncFolder("/krm");
    CreateTable(engines(), "/krm/H1", "Account", {{"ID", zktInt32}, {"acct_name", zktNullString, 30}});
    CreateTable(engines(), "/krm/H2", "Account",
                {{"ID", zktInt32}, {"acct_name", zktNullString, 30}, {"ZIP", zktNullString, 5}});
    CreateTable(engines(), "/krm/H3", "Other", {{"ID", zktInt32}});
    AddRows(engines(), "/krm/H1", "Account", {{"1", "Alpha"}, {"2", "Beta"}});
    AddRows(engines(), "/krm/H2", "Account", {{"1", "Gamma", "12345"}});
    window_->Inputs().InitialDirectory = "/KRM";
    // Fills the folder list from the root. Check only marks entries already in that list, so a
    // test can select folders only after this press.
    window_->Button1Click();
  }
  void TearDown() override {
    // The window owns the engine set, so it is destroyed while the factory it was made under is
    // still installed.
    window_.reset();
    zkSetToolSqlEngineFactory(previous_);
  }

  TzkToolEngineSet& engines() { return window_->Engines(); }
  // Sets the mark of every folder, so a new call replaces the earlier selection instead of adding
  // to it.
  void Check(std::initializer_list<const char*> names) {
    for (TUpdateDatabaseFolder& folder : window_->Inputs().Folders) {
      folder.Checked = std::find_if(names.begin(), names.end(), [&](const char* n) { return folder.Name == n; }) !=
                       names.end();
    }
  }
  bool HasField(const char* folder, const char* table, const char* field) {
    engines().OpenFolder(std::string("/krm/") + folder);
    engines().Table().SetTableName(table);
    engines().Table().Open();
    // The pointer is turned into a bool before Close, so nothing of the open table is used
    // afterwards.
    const bool has = engines().Table().FindField(field) != nullptr;
    engines().Table().Close();
    return has;
  }

  TzkToolStarted toolStarted_;
  TRecordingStatus status_;
  TRecordingMessages messages_;
  std::unique_ptr<TUpdateDatabase> window_;
  TzkToolSqlEngineFactory previous_ = nullptr;
};

TEST_F(UpdateDatabaseEngineTest, AddColumnInEveryFolderStopsAtTheMissingTable) {
  TUpdateDatabaseInputs& in = window_->Inputs();
  in.TableName = "ACCOUNT";
  in.FieldName = "ZIP";
  in.FieldType = "SHORTSTRING";
  in.Length = "10";
  Check({"H1", "H2", "H3"});
  EXPECT_NE("", MessageOf([&] { window_->BitBtn1Click(); }));
  EXPECT_TRUE(HasField("H1", "Account", "ZIP"));
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), Column(engines(), "/krm/H1", "Account", "acct_name"));
  EXPECT_EQ((std::vector<std::string>{"12345"}), Column(engines(), "/krm/H2", "Account", "ZIP"));
  // H1 lacks ZIP and is updated, H2 has it and is only checked, and H3 raises while its table is
  // being checked. H1 keeps its new column although the run as a whole failed.
  EXPECT_EQ((std::vector<std::string>{"Checking ACCOUNT", "Updating H1", "Checking ACCOUNT", "Checking ACCOUNT"}),
            status_.Of(udlUpdate));
}

TEST_F(UpdateDatabaseEngineTest, ExpandKeepsValuesAndBothBoxesStopAtTheFirstUpdate) {
  // The expand sequence copies the values with UPDATE, so the test ends here if the tree builder
  // does not take that statement.
  ASSERT_TRUE(Buildable(u"UPDATE ACCOUNT SET acct_name = TEMPacct_name"));
  TUpdateDatabaseInputs& in = window_->Inputs();
  in.TableName = "ACCOUNT";
  in.FieldName = "acct_name";
  in.FieldType = "VARCHAR";
  in.Length = "60";
  in.ExpandField = true;
  Check({"H1", "H2"});
  window_->BitBtn1Click();
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), Column(engines(), "/krm/H1", "Account", "acct_name"));
  EXPECT_EQ((std::vector<std::string>{"Gamma"}), Column(engines(), "/krm/H2", "Account", "acct_name"));
  EXPECT_FALSE(HasField("H1", "Account", "TEMPacct_name"));

  in.RemoveField = true;
  // ExpandField is still set from the first run. In H1 the drop removes acct_name, TEMPacct_name
  // is added, and the copy then fails for want of its source. H1 is left with only the temporary
  // column, and H2 is never reached.
  EXPECT_NE("", MessageOf([&] { window_->BitBtn1Click(); }));
  EXPECT_FALSE(HasField("H1", "Account", "acct_name"));
  EXPECT_TRUE(HasField("H1", "Account", "TEMPacct_name"));
  EXPECT_TRUE(HasField("H2", "Account", "acct_name"));
}

TEST_F(UpdateDatabaseEngineTest, IndexCreateAndDrop) {
  TUpdateDatabaseInputs& in = window_->Inputs();
  in.IndexTableName = "ACCOUNT";
  in.DropIndex = "";
  Check({"H1", "H2"});
  window_->BitBtn5Click();
  // The initial create text names the index "ACCT_NAME", so this drop also relies on index names
  // matching without regard to letter case.
  in.DropIndex = "DROP INDEX ACCOUNT.Acct_Name";
  in.CreateIndex = "";
  window_->BitBtn5Click();
  EXPECT_EQ("All Finished!", status_.Of(udlIndex).back());
  // A second drop finds no index and stops in H1.
  EXPECT_NE("", MessageOf([&] { window_->BitBtn5Click(); }));
  EXPECT_EQ("Updating H1", status_.Of(udlIndex).back());
}

}  // namespace
