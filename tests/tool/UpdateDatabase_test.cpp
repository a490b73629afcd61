// The table-structure window's controller over a data root of three hotel
// folders on the in-memory file system: H1 whose ACCOUNT lacks the field
// ZIP, H2 whose ACCOUNT has it, H3 without ACCOUNT. Statements go to the
// scripted SQL engine, which records them; the table steps (address split,
// settings-field cut, table check) run on the real engine.
#include <gtest/gtest.h>

#include <atomic>

#include "MyGlobals.h"
#include "ToolTestFixture.h"
#include "UpdateDatabase.h"
#include "zkllClock.h"

namespace {

// Six type texts are written without a length, even when one is given: BOOLEAN with "5" stays
// BOOLEAN. Any other text gets the length in parentheses, empty or not, so SHORTSTRING with ""
// becomes SHORTSTRING(). The match is exact, which is why the lower-case boolean takes the second
// form.
TEST(UpdateDatabaseStatements, Texts) {
  struct Case {
    const char* type;
    const char* length;
    const char* expected;
  };
  const Case cases[] = {
      {"BOOLEAN", "5", " ALTER TABLE ACCOUNT ADD COLUMN ZIP BOOLEAN"},
      {"DATE", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP DATE"},
      {"DATETIME", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP DATETIME"},
      {"INTEGER", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP INTEGER"},
      {"CLOB", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP CLOB"},
      {"DOUBLE PRECISION", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP DOUBLE PRECISION"},
      {"SHORTSTRING", "20", " ALTER TABLE ACCOUNT ADD COLUMN ZIP SHORTSTRING(20)"},
      {"NUMERIC", "10,2", " ALTER TABLE ACCOUNT ADD COLUMN ZIP NUMERIC(10,2)"},
      {"SHORTSTRING", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP SHORTSTRING()"},
      {"boolean", "1", " ALTER TABLE ACCOUNT ADD COLUMN ZIP boolean(1)"},  // the type text exactly
      {"ComboBox1", "", " ALTER TABLE ACCOUNT ADD COLUMN ZIP ComboBox1()"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, zkAddColumnStatement("ACCOUNT", "ZIP", c.type, c.length));
  EXPECT_EQ(" ALTER TABLE ACCOUNT DROP COLUMN ZIP", zkDropColumnStatement("ACCOUNT", "ZIP"));
  // Expanding saves the values in a TEMP column, drops and adds the column again, copies the
  // values back and drops the TEMP column; any other order would lose them. The field name is
  // trimmed first, so " ZIP " gives ZIP and TEMPZIP. Unlike the add statement, this one writes the
  // length even for BOOLEAN.
  EXPECT_EQ((std::vector<std::string>{"ALTER TABLE ACCOUNT ADD COLUMN TEMPZIP BOOLEAN(1)",
                                      "UPDATE ACCOUNT SET TEMPZIP=ZIP", "ALTER TABLE ACCOUNT DROP COLUMN ZIP",
                                      "ALTER TABLE ACCOUNT ADD COLUMN ZIP BOOLEAN(1)", "UPDATE ACCOUNT SET ZIP=TEMPZIP",
                                      "ALTER TABLE ACCOUNT DROP COLUMN TEMPZIP"}),
            zkExpandColumnStatements("ACCOUNT", " ZIP ", "BOOLEAN", "1"));
  // Only the outer blanks go; the one between the words stays.
  EXPECT_EQ("a b", zkTrimBlanks("  a b "));
  EXPECT_EQ("", zkTrimBlanks("   "));
}

TEST(UpdateDatabaseStatements, InitialInputs) {
  const TUpdateDatabaseInputs inputs;
  EXPECT_EQ("ComboBox1", inputs.FieldType);
  EXPECT_EQ("DROP INDEX ACCOUNT.Acct_Name", inputs.DropIndex);
  EXPECT_EQ("create index \"ACCT_NAME\" on account(acct_name ignore case)", inputs.CreateIndex);
  EXPECT_EQ("MISC5", inputs.Misc5FieldName);
  EXPECT_EQ("0", inputs.Misc5Position);
  EXPECT_STREQ("PaceRms", zkCheckedTables[0]);
  // Index 30 is the last entry; the table check test below counts on the same 31 tables in this
  // order.
  EXPECT_STREQ("Users", zkCheckedTables[30]);
}

// The clock is installed by the address of a function, so its reading lives at file scope. It is
// not set back between tests, which therefore depend on time differences and not on the value
// itself.
std::atomic<uint64_t> gNow{1000};
uint64_t TestTicks() { return gNow.load(); }

// Moves the clock on each time the row counter is shown.
class TClockStatus : public TRecordingStatus {
 public:
  void SetStatus(int line, const std::string& text) override {
    TRecordingStatus::SetStatus(line, text);
    // Time passes only when a row number is reported. With step 0 the clock stands still, and with
    // step 50 each number shown puts the next row 50 ms later, so the result does not depend on
    // how fast the test runs.
    if (line == udlCheck3) gNow += step;
  }
  uint64_t step = 0;
};

class UpdateDatabaseTest : public ToolTest {
 protected:
  void SetUp() override {
    for (const char* folder : {"/krm", "/krm/H1", "/krm/H2", "/krm/H3"}) fs_.CreateFolder(folder);
    fs_.SyncFolder("/");
    fs_.SyncFolder("/krm");
    // The cache settings have to be in place before the first CreateTable, because opening a
    // folder's database starts the engine.
    Configure(window_.Engines());
    // The root as the upper-case edit holds it, without a trailing "/".
    window_.Inputs().InitialDirectory = "/KRM";
    CreateTable(engines(), "/krm/H1", "Account",
                {{"ID", zktInt32}, {"addr1", zktNullString, 60}, {"addr2", zktNullString, 20}});
    CreateTable(engines(), "/krm/H2", "Account",
                {{"ID", zktInt32}, {"addr1", zktNullString, 60}, {"addr2", zktNullString, 20}, {"ZIP", zktInt32}});
    CreateTable(engines(), "/krm/H3", "Other", {{"ID", zktInt32}});
    // Comes after the folders are made, since it lists what is under the root at that moment.
    // Check can only mark folders found here.
    window_.Button1Click();
  }

  TzkToolEngineSet& engines() { return window_.Engines(); }
  TzkFakeSqlEngine& sql() { return FakeSql(engines()); }
  // Folders not named are unchecked, so each call states the whole selection.
  void Check(std::initializer_list<const char*> names) {
    for (TUpdateDatabaseFolder& folder : window_.Inputs().Folders) {
      folder.Checked = std::find_if(names.begin(), names.end(), [&](const char* n) { return folder.Name == n; }) !=
                       names.end();
    }
  }
  // A failing execution of `text` in the scripted engine.
  void FailOn(const std::string& text) {
    // The reply is stored both with and without a line end, because the query adds one to the text
    // it prepares and the lookup is by text. It stays in force for later runs until the replies
    // are cleared.
    TzkFakeSqlReply reply;
    reply.failAt = 3;
    reply.failure = 11949;
    reply.errorText = "statement refused";
    sql().replies[text] = reply;
    sql().replies[text + "\r\n"] = reply;
  }

  // The window holds on to both sinks, so they are declared before it and destroyed after it. The
  // window can be a plain member here because the base constructor has already installed the
  // scripted engine.
  TClockStatus status_;
  TRecordingMessages messages_;
  TUpdateDatabase window_{status_, messages_};
};

TEST_F(UpdateDatabaseTest, Populate) {
  // Set up: the three hotels, sorted, from a root given without "/".
  std::vector<std::string> names;
  for (const auto& f : window_.Inputs().Folders) names.push_back(f.Name);
  EXPECT_EQ((std::vector<std::string>{"H1", "H2", "H3"}), names);

  // Hidden and read-only folders and files are left out; a second press
  // appends the folders again; a root that does not exist adds nothing.
  fs_.CreateFolder("/krm/.cache");
  fs_.CreateFolder("/krm/Archive");
  fs_.CreateFolder("/krm/A0");
  fs_.SetReadOnly("/krm/Archive", true);
  auto file = fs_.Open("/krm/notes.txt", {TzkFileAccess::Write, TzkFileCreation::CreateNew});
  file->Close();
  window_.Button1Click();
  names.clear();
  for (const auto& f : window_.Inputs().Folders) names.push_back(f.Name);
  // The first three entries are from SetUp and the other four from the second press. Each press
  // sorts only what it adds, so A0 comes after the old H3 but before the new H1. That makes the 7
  // entries which the root that does not exist must leave unchanged.
  EXPECT_EQ((std::vector<std::string>{"H1", "H2", "H3", "A0", "H1", "H2", "H3"}), names);
  window_.FindAll("/nowhere/");
  EXPECT_EQ(7u, window_.Inputs().Folders.size());

  window_.Button2Click();
  for (const auto& f : window_.Inputs().Folders) EXPECT_TRUE(f.Checked);
  window_.Button3Click();
  for (const auto& f : window_.Inputs().Folders) EXPECT_FALSE(f.Checked);
}

TEST_F(UpdateDatabaseTest, AddColumnSkipsFoldersThatHaveItAndStopsAtAMissingTable) {
  TUpdateDatabaseInputs& in = window_.Inputs();
  in.TableName = "ACCOUNT";
  in.FieldName = "ZIP";
  in.FieldType = "SHORTSTRING";
  in.Length = " 10 ";
  Check({"H1", "H2"});
  window_.BitBtn1Click();
  // The blanks around the length are gone: " 10 " becomes (10). H2 already has ZIP, so it adds no
  // statement and shows no "Updating" line.
  EXPECT_EQ((std::vector<std::string>{" ALTER TABLE ACCOUNT ADD COLUMN ZIP SHORTSTRING(10)"}), Statements(engines()));
  EXPECT_EQ((std::vector<std::string>{"Checking ACCOUNT", "Updating H1", "Checking ACCOUNT", "All Finished!"}),
            status_.Of(udlUpdate));

  // With H3 the run stops there with the client's error naming the table
  // component; the status keeps its "Checking " text.
  status_.lines.clear();
  sql().prepared.clear();
  Check({"H1", "H2", "H3"});
  const std::string message = MessageOf([&] { window_.BitBtn1Click(); });
  EXPECT_EQ(0u, message.find("Zelkor: zkTable1: ")) << message;
  // The one statement is again for H1. The scripted engine recorded the first run's ALTER without
  // changing the table, so H1 still lacks ZIP.
  EXPECT_EQ(1u, Statements(engines()).size());
  EXPECT_EQ("Checking ACCOUNT", status_.Of(udlUpdate).back());

  // Without a table or field name nothing runs.
  status_.lines.clear();
  in.FieldName = "";
  window_.BitBtn1Click();
  // H3 is still checked, yet nothing is raised: with an empty field name the run does not get as
  // far as opening a table.
  EXPECT_EQ((std::vector<std::string>{"All Finished!"}), status_.Of(udlUpdate));
}

TEST_F(UpdateDatabaseTest, RemoveAndExpand) {
  TUpdateDatabaseInputs& in = window_.Inputs();
  in.TableName = "ACCOUNT";
  in.FieldName = "ZIP";
  in.FieldType = "INTEGER";
  in.Length = "8";
  Check({"H1", "H2"});

  in.RemoveField = true;
  window_.BitBtn1Click();
  // Removing does not depend on whether the field is there. H1 has no ZIP and still gets the drop,
  // whereas adding skips a folder by looking at its fields.
  EXPECT_EQ((std::vector<std::string>{" ALTER TABLE ACCOUNT DROP COLUMN ZIP", " ALTER TABLE ACCOUNT DROP COLUMN ZIP"}),
            Statements(engines()));
  EXPECT_EQ((std::vector<std::string>{"Checking ACCOUNT", "Updating H1", "Checking ACCOUNT", "Updating H2",
                                      "All Finished!"}),
            status_.Of(udlUpdate));

  sql().prepared.clear();
  in.RemoveField = false;
  in.ExpandField = true;
  window_.BitBtn1Click();
  std::vector<std::string> expected = zkExpandColumnStatements("ACCOUNT", "ZIP", "INTEGER", "8");
  const std::vector<std::string> once = expected;
  // The six statements run completely in H1 before they start in H2, so the expected list is the
  // sequence twice over.
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(expected, Statements(engines()));

  // Both boxes: the drop runs first, then the expand sequence stops at its
  // first UPDATE (the column is gone); nothing runs in H2.
  sql().prepared.clear();
  status_.lines.clear();
  in.RemoveField = true;
  // The scripted engine does not really drop the column, so the failure of the copy has to be set
  // up by hand.
  FailOn("UPDATE ACCOUNT SET TEMPZIP=ZIP");
  const std::string message = MessageOf([&] { window_.BitBtn1Click(); });
  EXPECT_NE(std::string::npos, message.find("Query execution failed")) << message;
  // The refused UPDATE is in the list because a statement is recorded when it is prepared, before
  // it is executed.
  EXPECT_EQ((std::vector<std::string>{" ALTER TABLE ACCOUNT DROP COLUMN ZIP",
                                      "ALTER TABLE ACCOUNT ADD COLUMN TEMPZIP INTEGER(8)",
                                      "UPDATE ACCOUNT SET TEMPZIP=ZIP"}),
            Statements(engines()));
  EXPECT_EQ("Updating H1", status_.Of(udlUpdate).back());
}

TEST_F(UpdateDatabaseTest, IndexDropAndCreate) {
  TUpdateDatabaseInputs& in = window_.Inputs();
  in.IndexTableName = "ACCOUNT";
  Check({"H1", "H2"});
  window_.BitBtn5Click();
  EXPECT_EQ((std::vector<std::string>{in.DropIndex, in.CreateIndex, in.DropIndex, in.CreateIndex}),
            Statements(engines()));
  // Each folder is checked once, and "Updating" is shown before each of its two statements, hence
  // twice per folder.
  EXPECT_EQ((std::vector<std::string>{"Checking ACCOUNT", "Updating H1", "Updating H1", "Checking ACCOUNT",
                                      "Updating H2", "Updating H2", "All Finished!"}),
            status_.Of(udlIndex));

  // An empty drop text runs only the create; a failing create stops the
  // run in that folder.
  sql().prepared.clear();
  status_.lines.clear();
  in.DropIndex = "";
  FailOn(in.CreateIndex);
  EXPECT_NE("", MessageOf([&] { window_.BitBtn5Click(); }));
  EXPECT_EQ((std::vector<std::string>{in.CreateIndex}), Statements(engines()));
  EXPECT_EQ("Updating H1", status_.Of(udlIndex).back());

  // The table is opened before anything runs: H3 has no ACCOUNT.
  sql().replies.clear();
  sql().prepared.clear();
  Check({"H3"});
  EXPECT_NE("", MessageOf([&] { window_.BitBtn5Click(); }));
  EXPECT_TRUE(Statements(engines()).empty());
}

// The text is cut at the first CR, and an LF right after it goes too. Both parts are trimmed. An
// LF without a CR is no place to cut, and a value that is not cut is still trimmed. The rest moves
// only when addr2 is empty and the rest fits its 20 units.
TEST_F(UpdateDatabaseTest, AddressSplit) {
  struct Case {
    const char* addr1;
    const char* addr2;
    const char* expected1;
    const char* expected2;
  };
  // The part after the break has 21 characters, one more than addr2 holds; the last case has
  // exactly 20 and is split. The string is a named variable because the case table keeps pointers
  // into it.
  const std::string tooLong = std::string("Line\r\n") + std::string(21, 'x');
  const Case cases[] = {
      {"  12 Harbour Road\r\nSuite 4  ", nullptr, "12 Harbour Road", "Suite 4"},  // CR LF
      {"Line A\rLine B", nullptr, "Line A", "Line B"},                           // lone CR
      {"A\rB and\nC", nullptr, "A", "B and\nC"},                                 // CR, a later LF
      {"A\nB", nullptr, "A\nB", ""},                                             // LF only
      {" Main Street 1 ", nullptr, "Main Street 1", ""},                         // none
      {"X\r\nY", "old", "X\r\nY", "old"},                                        // addr2 set: kept
      {tooLong.c_str(), nullptr, tooLong.c_str(), ""},                           // rest too long: kept
      {"Top\r\n" "12345678901234567890", nullptr, "Top", "12345678901234567890"},  // rest fits exactly
  };
  std::vector<std::vector<const char*>> rows;
  for (const Case& c : cases) rows.push_back({"1", c.addr1, c.addr2});
  AddRows(engines(), "/krm/H1", "Account", rows);
  // H2's addr2 is already set, so its row must turn up in the message as well. The fourth value is
  // for the ZIP column, which only H2 has.
  AddRows(engines(), "/krm/H2", "Account", {{"1", "P\r\nQ", "set", nullptr}});

  window_.Inputs().AddressTableName = "Account";
  Check({"H1", "H2"});
  window_.BitBtn3Click();
  const auto addr1 = Column(engines(), "/krm/H1", "Account", "addr1");
  const auto addr2 = Column(engines(), "/krm/H1", "Account", "addr2");
  ASSERT_EQ(std::size(cases), addr1.size());
  for (size_t i = 0; i < addr1.size(); ++i) {
    EXPECT_EQ(cases[i].expected1, addr1[i]) << i;
    EXPECT_EQ(cases[i].expected2, addr2[i]) << i;
  }
  // One message covers the whole run. Rows count from 1 in each folder and include those that were
  // split, so the sixth and seventh cases are rows 6 and 7. Rows without a CR are not reported.
  EXPECT_EQ((std::vector<std::string>{"Address Not Split: H1 row 6, H1 row 7, H2 row 1"}), messages_.messages);
  EXPECT_EQ("All Finished!", status_.Of(udlAddress).back());
  EXPECT_EQ("Checking Account", status_.Of(udlAddress).front());
  // The address is shown with its outer blanks trimmed but before it is split, so the line break
  // is still in it.
  EXPECT_EQ("12 Harbour Road\r\nSuite 4", status_.Of(udlAddress)[1]);
}

TEST_F(UpdateDatabaseTest, Misc5Cut) {
  CreateTable(engines(), "/krm/H1", "SYSTEM", {{"MISC5", zktShortString, 30}});
  AddRows(engines(), "/krm/H1", "SYSTEM", {{"ABCDEFGH"}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"}});
  Check({"H1"});
  struct Case {
    const char* position;
    const char* expected1;
    const char* expected2;
    const char* error;
  };
  // Position 5 cuts both values to ABCDE and fills them up with blanks. Position 25 shortens the
  // 30-character value to A through Y and leaves the 8-character one without padding. Position 0
  // changes nothing but still finishes. Text that is no number raises before a row is changed.
  const Case cases[] = {
      {"5", "ABCDE               ", "ABCDE               ", nullptr},
      {"25", "ABCDEFGH", "ABCDEFGHIJKLMNOPQRSTUVWXY", nullptr},
      {"0", "ABCDEFGH", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", nullptr},
      {"abc", "ABCDEFGH", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", "'abc' is not a valid integer value"},
  };
  // A cut changes the stored rows, so each case first writes both starting values back. The index
  // i relies on the table holding exactly the two rows added above, in that order.
  for (const Case& c : cases) {
    engines().OpenFolder("/krm/H1");
    TzkTable& t = engines().Table();
    t.SetTableName("SYSTEM");
    t.Open();
    const char* const initial[] = {"ABCDEFGH", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"};
    int i = 0;
    for (t.First(); !t.Eof(); t.Next()) {
      t.Edit();
      t.FieldByName("MISC5")->SetAsString(initial[i++]);
      t.Post();
    }
    t.Close();
    status_.lines.clear();
    window_.Inputs().Misc5Position = c.position;
    EXPECT_EQ(c.error ? c.error : "", MessageOf([&] { window_.BitBtn7Click(); })) << c.position;
    EXPECT_EQ((std::vector<std::string>{c.expected1, c.expected2}), Column(engines(), "/krm/H1", "SYSTEM", "MISC5"))
        << c.position;
    // The failed conversion leaves no status line at all, not even the closing one.
    EXPECT_EQ(c.error ? std::vector<std::string>{} : std::vector<std::string>{"All Finished!"}, status_.Of(udlMisc5));
  }
}

class TableCheckTest : public UpdateDatabaseTest {
 protected:
  void SetUp() override {
    UpdateDatabaseTest::SetUp();
    previousTicks_ = zkSetTickSourceForTesting(&TestTicks);
    for (const char* folder : {"/krm/H1", "/krm/H2"}) {
      for (const char* name : zkCheckedTables) {
        // The base SetUp has already made Account in both folders, so only its rows are added
        // here, with the other columns left NULL. H3 gets none of the listed tables, which the
        // last part of the test depends on.
        if (std::string(name) != "Account") CreateTable(engines(), folder, name, {{"ID", zktInt32}});
        AddRows(engines(), folder, name, {{"1"}, {"2"}, {"3"}});
      }
    }
  }
  // The tick source is global to the process, so it is put back for the tests that follow.
  void TearDown() override { zkSetTickSourceForTesting(previousTicks_); }

  TzkTickSource previousTicks_ = nullptr;
};

TEST_F(TableCheckTest, ReadsEveryListedTableAndStopsAtAMissingOne) {
  TClockStatus& status = status_;
  TUpdateDatabase& window = window_;
  Check({"H1"});

  // A clock that stands still: each table shows its first row and, at its
  // end, its last.
  window.BitBtn9Click();
  std::vector<std::string> counter;
  std::vector<std::string> tables;
  for (size_t i = 0; i < 31; ++i) {
    // Each table has three rows, and with the clock standing still row 2 is not shown. The 31
    // tables give 62 numbers, and the closing text makes 63 entries.
    counter.insert(counter.end(), {"1", "3"});
    tables.push_back(std::string("Checking ") + zkCheckedTables[i]);
  }
  counter.push_back("All Finished!");
  EXPECT_EQ(counter, status.Of(udlCheck3));
  EXPECT_EQ(tables, status.Of(udlCheck2));
  EXPECT_EQ((std::vector<std::string>{"Checking H1"}), status.Of(udlCheck1));
  // The data source is still attached to the engine set's table after the run.
  EXPECT_EQ(&window.Engines().Table(), window.Engines().DataSource().DataSet());

  // 50 ms between rows: every row is shown.
  status.lines.clear();
  status.step = 50;
  window.BitBtn9Click();
  const std::vector<std::string> shown = status.Of(udlCheck3);
  // Guards the copy of the first four entries below. The fourth entry is the first row of the
  // second table, which shows that a last row already on display is not shown again at the end of
  // its table.
  ASSERT_LE(4u, shown.size());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "1"}), std::vector<std::string>(shown.begin(), shown.begin() + 4));

  // H3 lacks the first table: the run stops there.
  status.lines.clear();
  status.step = 0;
  for (auto& f : window.Inputs().Folders) f.Checked = true;
  EXPECT_NE("", MessageOf([&] { window.BitBtn9Click(); }));
  EXPECT_EQ((std::vector<std::string>{"Checking H1", "Checking H2", "Checking H3"}), status.Of(udlCheck1));
  EXPECT_EQ("Checking PaceRms", status.Of(udlCheck2).back());
  // The last number is from the final table of H2. H3 fails before it shows a row, and "All
  // Finished!" is not reached.
  EXPECT_EQ("3", status.Of(udlCheck3).back());
}

}  // namespace
