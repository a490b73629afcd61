// The in-process server and its query service on the real SQL engine,
// through the local transport: start-up, the state value's folder, the
// published queries, metadata and the resolver.
#include "LocalDMFixture.h"
#include "UpdateDatabase.h"
#include "zkllDateUtils.h"

namespace {

TEST_F(LocalDMTest, StartUpRegistersBothServicesAndActivates) {
  TLocalDM& dm = server_->Module();
  EXPECT_TRUE(dm.Server().Active());
  EXPECT_FALSE(dm.Server().DefaultService);
  EXPECT_EQ("\\korl\\data", dm.Database().AliasPath());
  EXPECT_EQ("TULE", dm.PooledSession().Name);
  // The inventory service lists both registrations.
  auto q = client_->Query("", "");
  q->QueryService = zkInventoryServiceName;
  q->ServiceVersion = zkInventoryServiceVersion;
  q->Open();
  std::vector<std::string> listed;
  for (q->First(); !q->Eof(); q->Next())
    listed.push_back(q->FieldByName("NAME")->AsString() + " " + q->FieldByName("VERSION")->AsString());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ((std::vector<std::string>{"KBMMW_QUERY kbmMW_1.0", "ZK_INVENTORY 1.0"}), listed);
}

TEST_F(LocalDMTest, ARepeatedRegistrationIsRefused) {
  TLocalDMSettings settings;
  settings.DataFolder = "/data";
  settings.Create = false;
  TLocalDM dm(settings);
  dm.Server().RegisterService("KBMMW_QUERY", "kbmMW_1.0", [&dm] { return std::make_unique<TTestQuery>(dm); });
  EXPECT_EQ("Service 'KBMMW_QUERY' version 'kbmMW_1.0' is already registered", MessageOf([&] { dm.DataModuleCreate(); }));
  EXPECT_FALSE(dm.Server().Active());
}

TEST_F(LocalDMTest, TheDataFolderFollowsTheDataRoot) {
  TLocalDMSettings settings;
  settings.Create = false;
  // No folder of that name needs to exist at start-up.
  EXPECT_EQ(zkToolDataDefault("\\korl\\data"), TLocalDM(settings).DataFolder());
}

TEST_F(LocalDMTest, TheStateValueChoosesTheFolder) {
  EXPECT_EQ((std::vector<std::string>{"Anna", "Bert"}), Column("H1", "USERS", "UNAME"));
  EXPECT_EQ((std::vector<std::string>{"Carl"}), Column("H2", "USERS", "UNAME"));
  // No value: the data folder itself.
  EXPECT_TRUE(Column("", "ROOTONLY", "ID").empty());
  EXPECT_NE("", MessageOf([&] { Column("H2", "ROOTONLY", "ID"); }));

  // An insert posted through a query of H2 lands in H2 only.
  auto q = client_->Query("H2", "Select * From USERS ", "USERS");
  q->Open();
  q->Append();
  q->FieldByName("SGUID")->SetAsString("{D}");
  q->FieldByName("UNAME")->SetAsString("Dora");
  q->Post();
  EXPECT_EQ((std::vector<std::string>{"Carl", "Dora"}), Column("H2", "USERS", "UNAME"));
  EXPECT_EQ((std::vector<std::string>{"Anna", "Bert"}), Column("H1", "USERS", "UNAME"));
}

TEST_F(LocalDMTest, StateValuesThatAreNotPlainFolderNamesAreRefused) {
  struct TCase {
    TzkVariant state;
    const char* message;
  };
  const TCase cases[] = {
      {TzkVariant::FromString("../x"), "Database '../x' is not served"},
      {TzkVariant::FromString("a/b"), "Database 'a/b' is not served"},
      {TzkVariant::FromString("a\\b"), "Database 'a\\b' is not served"},
      {TzkVariant::FromString("."), "Database '.' is not served"},
      {TzkVariant::FromString(".."), "Database '..' is not served"},
      {TzkVariant::FromString(""), "Database '' is not served"},
      {TzkVariant::FromInteger(7), "Database '7' is not served"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    auto q = client_->Query("", "SELECT * FROM ROOTONLY");
    q->ClientState = c.state;
    EXPECT_EQ(c.message, MessageOf([&] { q->Open(); }));
  }
  EXPECT_EQ("/data/H1", zkLocalResolveFolder("/data", TzkVariant::FromString("H1")));
  EXPECT_EQ("/data/", zkLocalResolveFolder("/data/", TzkVariant::Null()));
}

TEST_F(LocalDMTest, AHotelFromTheFixtureScript) {
  server_->CreateHotelFromFile("H3", ZK_TOOL_FIXTURES "/hotel.sql");
  EXPECT_EQ((std::vector<std::string>{"Nordic Travel", "Mueller GmbH"}), Column("H3", "ACCOUNT", "acct_name"));
  EXPECT_EQ((std::vector<std::string>{"ABCDEFGHIJKLMNOPQRST"}), Column("H3", "SYSTEM", "misc5"));
}

TEST_F(LocalDMTest, PublishedQueries) {
  AddEvents();
  auto q = client_->Query("H1", "");
  q->NamedQuery = "SELECTED_EVENT";
  q->Params = {{"EventID", TzkVariant::FromInteger(2)}};
  q->Open();
  ASSERT_EQ(1, q->RecordCount());
  EXPECT_EQ("Event 2", q->FieldByName("Title")->AsString());
  q->Close();

  auto all = client_->Query("H1", "");
  all->NamedQuery = "ALL_EVENTS";
  all->Open();
  EXPECT_EQ(3, all->RecordCount());

  // A parameter the query does not have is refused.
  q->Params = {{"Other", TzkVariant::FromInteger(2)}};
  EXPECT_EQ("Query 'SELECTED_EVENT' has no parameter 'Other'", MessageOf([&] { q->Open(); }));
}

TEST_F(LocalDMTest, MetadataRequestsAreAnsweredWithExecute) {
  TmwRequest request;
  request.Kind = rkMetadata;
  const TmwAnswer answer = Call(request);
  ASSERT_TRUE(answer.Ok) << answer.Error;
  ASSERT_EQ(1u, answer.Rows.size());
  EXPECT_EQ(mpExecute, answer.Rows[0][0].AsInteger());
}

TEST(LocalMetaData, NamesAndShownValues) {
  const TLocalMetaData meta;
  EXPECT_EQ("\"Users\"", meta.QuoteName("Users"));
  EXPECT_EQ("\"a\"\"b\"", meta.QuoteName("a\"b"));
  const TDateTime when = zkEncodeDate(2026, 3, 4) + zkEncodeTime(5, 6, 7, 89);
  struct TCase {
    TzkVariant value;
    TFieldType type;
    const char* shown;
  };
  const TCase cases[] = {
      {TzkVariant::Null(), ftString, "NULL"},
      {TzkVariant::FromBoolean(true), ftBoolean, "TRUE"},
      {TzkVariant::FromBoolean(false), ftBoolean, "FALSE"},
      {TzkVariant::FromString("say \"hi\""), ftString, "\"say \"\"hi\"\"\""},
      {TzkVariant::FromInteger(42), ftInteger, "42"},
      {TzkVariant::FromDate(when), ftDate, "2026-03-04"},
      {TzkVariant::FromDate(when), ftTime, "05:06:07.089"},
      {TzkVariant::FromDate(when), ftDateTime, "2026-03-04 05:06:07.089"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.shown, meta.ValueText(c.value, c.type));
}

TEST_F(LocalDMTest, ExecRunsTheClientsStatement) {
  auto q = client_->Query("H1", "UPDATE USERS SET NOTE = 'x' WHERE UNAME = 'Bert'");
  q->ExecSQL();
  EXPECT_EQ(1, q->RowsAffected());
  EXPECT_EQ((std::vector<std::string>{"<null>", "x"}), Column("H1", "USERS", "NOTE"));
}

TEST_F(LocalDMTest, ATransactionLeftOpenEndsWithItsRequest) {
  // A client's transaction never outlives its request: the pooled session
  // goes back rolled back, and the next request's own transaction starts.
  auto q = client_->Query("H1", "START TRANSACTION");
  q->ExecSQL();
  auto w = client_->Query("H1", "Select * From USERS ", "USERS");
  w->Open();
  w->Append();
  w->FieldByName("SGUID")->SetAsString("{X}");
  w->Post();
  EXPECT_EQ((std::vector<std::string>{"{A}", "{B}", "{X}"}), Column("H1", "USERS", "SGUID"));
  // One pooled session served every request, and it is back without one.
  EXPECT_EQ(1, server_->Module().EnginePool().Created());
  EXPECT_FALSE(server_->Module().EnginePool().Acquire()->Database().InTransaction());
}

// ---- The server and the table-structure window on one hotel folder

// The two roads to a hotel folder: the in-process server (the per-hotel
// modes' "Execute SQL") and the table-structure window's own engine. Table
// files are opened exclusively, so each road must let go of the folder when
// its work ends: the server when its request ends, the window when it
// closes.
class ServerAndWindowTest : public LocalDMTest {
 protected:
  ServerAndWindowTest() { previous_ = zkSetToolSqlEngineFactory(zkToolDefaultSqlEngineFactory()); }
  ~ServerAndWindowTest() override { zkSetToolSqlEngineFactory(previous_); }

  // "Execute SQL" on H1; the rows it changed.
  int64_t ExecuteSql(const std::string& statement) {
    auto q = client_->Query("H1", statement);
    q->ExecSQL();
    return q->RowsAffected();
  }
  // The window opened, "Populate" on the data root, H1 checked, column
  // `field` INTEGER added to USERS, the window closed; the last status and
  // the error the run raised (empty: none).
  std::pair<std::string, std::string> AddColumn(const std::string& field) {
    TRecordingStatus status;
    TRecordingMessages messages;
    TUpdateDatabase window(status, messages);
    TUpdateDatabaseInputs& in = window.Inputs();
    in.InitialDirectory = "/data";
    window.Button1Click();
    for (TUpdateDatabaseFolder& folder : in.Folders) folder.Checked = folder.Name == "H1";
    in.TableName = "USERS";
    in.FieldName = field;
    in.FieldType = "INTEGER";
    const std::string error = MessageOf([&] { window.BitBtn1Click(); });
    return {status.Of(udlUpdate).empty() ? std::string() : status.Of(udlUpdate).back(), error};
  }

  TzkToolSqlEngineFactory previous_ = nullptr;
};

TEST_F(ServerAndWindowTest, BothRoadsTakeTurnsOnOneHotelFolderInEitherOrder) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string note = "round " + std::to_string(round);
    const std::string field = "F" + std::to_string(round);
    // The server first, then the window ...
    EXPECT_EQ(2, ExecuteSql("UPDATE USERS SET NOTE = '" + note + "'"));
    EXPECT_EQ((std::pair<std::string, std::string>{SAllFinished, ""}), AddColumn(field));
    // ... then the window twice in a row, and the server after it.
    EXPECT_EQ((std::pair<std::string, std::string>{SAllFinished, ""}), AddColumn(field + "B"));
    EXPECT_EQ((std::vector<std::string>{note, note}), Column("H1", "USERS", "NOTE"));
    EXPECT_EQ((std::vector<std::string>{"<null>", "<null>"}), Column("H1", "USERS", field.c_str()));
    EXPECT_EQ(2, ExecuteSql("UPDATE USERS SET " + field + "B = " + std::to_string(round)));
    EXPECT_EQ((std::vector<std::string>{std::to_string(round), std::to_string(round)}),
              Column("H1", "USERS", (field + "B").c_str()));
  }
  EXPECT_EQ((std::vector<std::string>{"Carl"}), Column("H2", "USERS", "UNAME"));
}

// ---- Resolver

class ResolverTest : public LocalDMTest {
 protected:
  ResolverTest() {
    // Rows that share a key, and rows whose key is NULL or empty.
    server_->Execute("H1", "INSERT INTO USERS VALUES ('{DUP}', 'Dup 1', NULL)");
    server_->Execute("H1", "INSERT INTO USERS VALUES ('{DUP}', 'Dup 2', NULL)");
    server_->Execute("H1", "INSERT INTO USERS VALUES (NULL, 'No key', NULL)");
    server_->Execute("H1", "INSERT INTO USERS VALUES ('', 'Empty key', NULL)");
  }
  // "SGUID=UNAME" of every row.
  std::vector<std::string> Rows() {
    auto q = client_->Query("H1", "SELECT * FROM USERS");
    q->Open();
    std::vector<std::string> rows;
    for (q->First(); !q->Eof(); q->Next()) {
      TField* key = q->FieldByName("SGUID");
      rows.push_back((key->IsNull() ? "<null>" : key->AsString()) + "=" + q->FieldByName("UNAME")->AsString());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  TmwAnswer Resolve(TmwChangeKind change, const TzkVariant& key, const char* name, const char* table = "USERS") {
    TmwRequest request;
    request.Kind = rkResolve;
    request.State = TzkVariant::FromString("H1");
    request.Change = change;
    request.Table = table;
    if (change != ckInsert) {
      request.KeyFields = {"SGUID"};
      request.KeyValues = {key};
    } else {
      request.Values.emplace_back("SGUID", key);
    }
    if (name != nullptr) request.Values.emplace_back("UNAME", TzkVariant::FromString(name));
    return Call(request);
  }
};

TEST_F(ResolverTest, ChangesTravelAsParameters) {
  // Quotes of both kinds and non-ASCII letters are data, never SQL.
  const std::string names[] = {"O'Brien", "say \"hi\"", "M\xC3\xBCller \xE2\x82\xAC", "'); DELETE FROM USERS; --"};
  const std::vector<std::string> before = Rows();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string key = "{" + name + "}";
    TmwAnswer answer = Resolve(ckInsert, TzkVariant::FromString(key), name.c_str());
    ASSERT_TRUE(answer.Ok) << answer.Error;
    EXPECT_EQ(1, answer.RowsAffected);
    const std::string changed = name + " 2";
    answer = Resolve(ckUpdate, TzkVariant::FromString(key), changed.c_str());
    ASSERT_TRUE(answer.Ok) << answer.Error;
    std::vector<std::string> rows = Rows();
    EXPECT_EQ(1, std::count(rows.begin(), rows.end(), key + "=" + changed));
    answer = Resolve(ckDelete, TzkVariant::FromString(key), nullptr);
    ASSERT_TRUE(answer.Ok) << answer.Error;
    EXPECT_EQ(before, Rows());
  }
  // The stored text compares equal to the same literal in SQL.
  ASSERT_TRUE(Resolve(ckInsert, TzkVariant::FromString("{U}"), "M\xC3\xBCller").Ok);
  auto q = client_->Query("H1", "SELECT * FROM USERS WHERE UNAME = 'M\xC3\xBCller'");
  q->Open();
  EXPECT_EQ(1, q->RecordCount());
}

TEST_F(ResolverTest, KeysThatDoNotNameOneRowAreRefusedWithNothingChanged) {
  struct TCase {
    const char* label;
    TmwChangeKind change;
    TzkVariant key;
    const char* table;
    const char* message;
  };
  const TCase cases[] = {
      {"update NULL", ckUpdate, TzkVariant::Null(), "USERS", "Key field SGUID of table USERS has no value"},
      {"delete NULL", ckDelete, TzkVariant::Null(), "USERS", "Key field SGUID of table USERS has no value"},
      {"update empty", ckUpdate, TzkVariant::FromString(""), "USERS", "Key field SGUID of table USERS has no value"},
      {"delete empty", ckDelete, TzkVariant::FromString(""), "USERS", "Key field SGUID of table USERS has no value"},
      {"update dup", ckUpdate, TzkVariant::FromString("{DUP}"), "USERS",
       "The change to table USERS (\"SGUID\" = \"{DUP}\") affected 2 rows instead of one"},
      {"delete dup", ckDelete, TzkVariant::FromString("{DUP}"), "USERS",
       "The change to table USERS (\"SGUID\" = \"{DUP}\") affected 2 rows instead of one"},
      {"update none", ckUpdate, TzkVariant::FromString("{NONE}"), "USERS",
       "The change to table USERS (\"SGUID\" = \"{NONE}\") affected 0 rows instead of one"},
      {"qualified", ckUpdate, TzkVariant::FromString("{A}"), "dbo.USERS", "Schema names are not allowed: 'dbo.USERS'"},
  };
  const std::vector<std::string> before = Rows();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    const TmwAnswer answer = Resolve(c.change, c.key, c.change == ckDelete ? nullptr : "Changed", c.table);
    EXPECT_FALSE(answer.Ok);
    EXPECT_EQ(c.message, answer.Error);
    EXPECT_EQ(before, Rows());
  }
}

TEST_F(ResolverTest, ClientPostsAndDeletesByKey) {
  auto q = client_->Query("H1", "Select * From USERS ", "USERS");
  q->Open();
  ASSERT_TRUE(q->Locate("SGUID", TzkVariant::FromString("{B}"), {}));
  q->Edit();
  q->FieldByName("NOTE")->SetAsString("edited");
  q->Post();
  ASSERT_TRUE(q->Locate("SGUID", TzkVariant::FromString("{A}"), {}));
  q->Delete();
  EXPECT_EQ((std::vector<std::string>{"", "", "", "", "edited"}), [&] {
    std::vector<std::string> notes;
    for (const std::string& n : Column("H1", "USERS", "NOTE")) notes.push_back(n == "<null>" ? "" : n);
    std::sort(notes.begin(), notes.end());
    return notes;
  }());
  const std::vector<std::string> rows = Rows();
  EXPECT_EQ(0, std::count(rows.begin(), rows.end(), "{A}=Anna"));
  // A row whose key is shared cannot be edited through the key.
  ASSERT_TRUE(q->Locate("UNAME", TzkVariant::FromString("Dup 1"), {}));
  q->Edit();
  q->FieldByName("NOTE")->SetAsString("both?");
  EXPECT_EQ("The change to table USERS (\"SGUID\" = \"{DUP}\") affected 2 rows instead of one", MessageOf([&] { q->Post(); }));
}

}  // namespace
