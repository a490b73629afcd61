// The hotel selection window's controller over loopback: three hotels in
// LogPath (A local "ZK1", B "Remote" "ZK1", C "ADS"), the tool's own server
// in-process and B's server over TCP/IP, both keeping the hotels' tables in
// memory and recording every request.
#include <cstdlib>
#include <functional>

#include "MyGlobals.h"
#include "Reports.h"
#include "ReportsFakeServer.h"
#include "ToolTestFixture.h"

namespace {

// Longer than five characters: the hotel list must keep them whole.
const char* const kReportA = "HOTELA01";
const char* const kReportB = "HOTELB02";
const char* const kReportC = "HOTELC03";

// Builds a table without rows whose columns are all texts of width 40. Number columns such as
// "points" are texts as well, so tests compare them as strings.
TFakeHotelTable KeyedTable(std::vector<const char*> textColumns) {
  TFakeHotelTable t;
  for (const char* c : textColumns) t.fields.push_back({c, ftString, 40, false});
  return t;
}

// Adds one boolean column for each entry of zkUserRights to the text columns. Naming a right in
// `without` leaves its column out, which is how a hotel with an incomplete USERS table is made.
TFakeHotelTable UsersTable(const char* without = "") {
  TFakeHotelTable t = KeyedTable({"sguid", "sid", "firstname", "lastname", "name", "userlogon", "password"});
  for (const TzkUserRight& r : zkUserRights) {
    if (std::string(r.Field) != without) t.fields.push_back({r.Field, ftBoolean, 0, false});
  }
  return t;
}

// Holds the two fake servers and one window at a time. A test calls MakeLogPath if it needs
// hotels, fills the stores, opens the window with Open, presses OK, and then looks at the stores,
// the recorded requests, the status lines and the messages.
class ReportsTest : public ToolTest {
 protected:
  void SetUp() override {
    zkClearToolGlobals();
    const char* saved = std::getenv("KORL_TOOL_DIR");
    // Copied at once, since setenv below may invalidate the pointer; hadToolDir_ keeps unset apart
    // from empty.
    savedToolDir_ = saved ? saved : "";
    hadToolDir_ = saved != nullptr;
    setenv("KORL_TOOL_DIR", "/tool", 1);
    fs_.CreateFolder("/tool");
    fs_.SyncFolder("/");
    // Indexing is enough to create the entry, so the databases exist without tables until a test
    // adds them.
    for (const char* db : {kReportA, kReportC}) local_.store.databases[db];
    remote_.store.databases[kReportB];
  }
  void TearDown() override {
    // The window holds a pointer to the transport of local_, so it is released while the servers
    // still exist.
    reports_.reset();
    if (hadToolDir_) {
      setenv("KORL_TOOL_DIR", savedToolDir_.c_str(), 1);
    } else {
      unsetenv("KORL_TOOL_DIR");
    }
    zkClearToolGlobals();
  }

  // Not part of SetUp, because one test needs the table to be absent. Call it before Open, since
  // FormShow loads the hotel list from it.
  void MakeLogPath() {
    TzkToolEngineSet engines;
    Configure(engines);
    std::vector<TTestColumn> columns;
    for (const char* name : {"database", "aliasname", "localdatabase", "region_no", "sortorder", "managementco",
                             "region_name", "franchisename", "brand", "owner", "aliaspath", "connectiontype", "ip",
                             "port", "transport"})
      columns.push_back({name, zktNullString, 40});
    CreateTable(engines, "/tool", "LogPath", columns);
    // Kept in a variable because the row below stores only a pointer to its characters.
    const std::string port = std::to_string(remote_.Port());
    // Region, brand and owner are given in different orders so that sorting by them moves the
    // rows. A has an "aliaspath" and is still served by SQL; it is the "localdatabase" value that
    // sets C apart.
    AddRows(engines, "/tool", "LogPath",
            {{kReportA, "Alpha Hotel", "", "2", "1", "M1", "North", "F1", "Brand C", "Owner B", "/hotels/a", "Local",
              "", "", "STANDARD"},
             {kReportB, "Bravo Hotel", "", "3", "2", "M2", "South", "F2", "Brand A", "Owner C", "", "Remote", "127.0.0.1",
              port.c_str(), "STANDARD"},
             {kReportC, "Charlie Hotel", "/hotels/c/", "1", "3", "M3", "East", "F3", "Brand B", "Owner A", "", "Local", "",
              "", "STANDARD"}});
  }

  // A window in `mode`, shown (hotel list loaded), with `codes` ticked.
  TReports& Open(const std::string& mode, const std::vector<std::string>& codes = {}) {
    ReportsMode = mode;
    reports_.reset();  // one window at a time, as the modal window is
    reports_ = std::make_unique<TReports>(status_, messages_, &local_.local);
    // The engines must be configured before FormShow, which reads LogPath through them.
    Configure(reports_->Engines());
    reports_->FormShow();
    Tick(codes);
    // The reference is good only until the next Open, which destroys this window.
    return *reports_;
  }
  // Sets the tick of each row either way, so an empty list clears them all. The dataset is left at
  // its end.
  void Tick(const std::vector<std::string>& codes) {
    TzkMemDataSet& hotels = reports_->Hotels();
    for (hotels.First(); !hotels.Eof(); hotels.Next()) {
      const std::string code = hotels.FieldByName("LOCCODE")->AsString();
      hotels.Edit();
      hotels.FieldByName("SELECTED")->SetAsBoolean(std::find(codes.begin(), codes.end(), code) != codes.end());
      hotels.Post();
    }
  }
  // Every table of the hotels' stores: the hotel A, B or C by code.
  TFakeHotelTable& HotelTable(const std::string& code, const std::string& table) {
    // Returns a reference into the store, so a test can replace a table or add rows that the
    // server then serves.
    return (code == kReportB ? remote_.store : local_.store).Table(code, table);
  }
  // Each hotel gets its own copy, and the assignment also drops rows left by an earlier round.
  void AddToAll(const std::string& table, const TFakeHotelTable& content) {
    for (const char* code : {kReportA, kReportB, kReportC}) HotelTable(code, table) = content;
  }
  // Lists the requests of one kind as "database:text" in the order they arrived, so one comparison
  // checks hotel, statement and order.
  static std::vector<std::string> Kinds(TFakeHotelStore& store, TmwRequestKind kind) {
    std::vector<std::string> texts;
    for (const TFakeHotelRequest& r : store.requests) {
      if (r.Kind == kind) texts.push_back(r.Database + ":" + r.Text);
    }
    return texts;
  }

  TFakeHotelServer local_;
  TFakeHotelServer remote_;
  TRecordingStatus status_;
  TRecordingMessages messages_;
  std::unique_ptr<TReports> reports_;
  std::string savedToolDir_;
  bool hadToolDir_ = false;
};

// ---- Pages, list and OK -----------------------------------------------------------

TEST_F(ReportsTest, PagesByMode) {
  struct TCase {
    const char* mode;
    std::vector<int> enabled;
    std::vector<int> disabled;
    const char* heading;
  };
  const TCase cases[] = {
      {"20", {0, 2, 3, 4, 5, 6}, {1}, "Check GUID in Appt2"},
      {"21", {0, 2, 3, 4, 5, 6}, {1}, "Set Call Description In Call Goal File"},
      {"22", {0, 2, 3, 4, 5, 6}, {1}, "Check Lost Business File"},
      {"23", {0, 2, 3, 4, 5, 6}, {1}, "Run SQL"},
      {"26", {0, 2, 3, 4, 5, 6}, {1}, "Check Tables"},
      {"24", {1, 4, 5, 6}, {0, 2, 3}, nullptr},
      {"25", {2, 5, 6}, {0, 1, 3, 4}, nullptr},
      {"27", {4, 5, 6}, {0, 1, 2, 3}, nullptr},
      {"28", {5, 6}, {0, 1, 2, 3, 4}, nullptr},
      {"29", {6}, {0, 1, 2, 3, 4, 5}, nullptr},
  };
  // In each case the enabled and disabled lists together cover pages 0 to 6, so no page goes
  // unchecked.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TReports& r = Open(c.mode);
    // The active page is the same in each mode; what the mode changes is which pages are enabled.
    EXPECT_EQ(rpAddCodes, r.ActivePage());
    for (int p : c.enabled) {
      EXPECT_TRUE(r.Pages()[static_cast<size_t>(p)].Enabled) << p;
      EXPECT_EQ(zkReportsPageCaptions[p], r.Pages()[static_cast<size_t>(p)].Caption) << p;
    }
    for (int p : c.disabled) {
      EXPECT_FALSE(r.Pages()[static_cast<size_t>(p)].Enabled) << p;
      // A disabled page also loses its caption.
      EXPECT_EQ("", r.Pages()[static_cast<size_t>(p)].Caption) << p;
    }
    // The modes with a null heading have none to compare, and a null pointer must not reach the
    // string comparison.
    if (c.heading != nullptr) {
      EXPECT_EQ(c.heading, r.Heading());
    }
  }
}

TEST_F(ReportsTest, WithoutLogPathTheListIsEmptyAndNothingIsSelected) {
  TReports& r = Open("23");
  EXPECT_EQ(0, r.Hotels().RowCount());
  // With a script present, the lack of requests below comes from the empty selection and not from
  // an empty memo.
  r.Inputs().SqlMemo = "DELETE FROM X";
  // OK rebuilds the selection from the ticks, so a code left from earlier must be gone afterwards.
  SelectedHotelCodes = {"stale"};
  EXPECT_TRUE(r.BitBtn1Click());
  EXPECT_TRUE(SelectedHotelCodes.empty());
  EXPECT_TRUE(local_.store.requests.empty());
}

TEST_F(ReportsTest, ListKeepsLongCodesAndTicksAll) {
  MakeLogPath();
  TReports& r = Open("23");
  ASSERT_EQ(3, r.Hotels().RowCount());
  r.Button1Click();
  // Ticking all rows walks the list and must end back on the first one.
  EXPECT_EQ(1, r.Hotels().RecNo());
  // The memo is empty, so OK only gathers the ticked codes here and sends no script.
  r.BitBtn1Click();
  EXPECT_EQ((std::vector<std::string>{kReportA, kReportB, kReportC}), SelectedHotelCodes);
  r.Button2Click();
  r.BitBtn1Click();
  EXPECT_TRUE(SelectedHotelCodes.empty());
}

TEST_F(ReportsTest, HeaderClicksSortTheProcessingOrder) {
  MakeLogPath();
  TReports& r = Open("23");
  r.Button1Click();
  struct TCase {
    int column;
    TzkSortMark mark;
    std::vector<std::string> order;
  };
  // REGION_NO: A 2, B 3, C 1; OWNER: A "Owner B", B "Owner C", C "Owner A".
  const TCase cases[] = {
      {3, TzkSortMark::Ascending, {kReportC, kReportA, kReportB}},   {3, TzkSortMark::Descending, {kReportB, kReportA, kReportC}},
      {3, TzkSortMark::Ascending, {kReportC, kReportA, kReportB}},   {8, TzkSortMark::Ascending, {kReportC, kReportA, kReportB}},
      {8, TzkSortMark::Descending, {kReportB, kReportA, kReportC}},  {7, TzkSortMark::Ascending, {kReportB, kReportC, kReportA}},
      {5, TzkSortMark::None, {kReportB, kReportC, kReportA}},  // REGION_NAME is not sortable
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.column);
    // For column 5 the click changes nothing: the order B, C, A of the brand sort stays.
    r.HeaderClick(c.column);
    EXPECT_EQ(c.mark, r.SortMark(c.column));
    if (c.mark != TzkSortMark::None) {
      EXPECT_EQ(1, r.Hotels().RecNo());
    }
    // Pressing OK with an empty memo is a way to read the processing order without reaching a
    // server.
    r.BitBtn1Click();
    EXPECT_EQ(c.order, SelectedHotelCodes);
  }
  r.Inputs().SqlMemo = "UPDATE X SET Y = 1";
  // Each OK in the loop has already logged "All Finished", so the lines are cleared before the run
  // that is compared.
  status_.lines.clear();
  r.BitBtn1Click();
  // The last order is B, C, A; without B the local server sees C and then A.
  EXPECT_EQ((std::vector<std::string>{kReportC, kReportA}), local_.store.Databases());  // B went to its own server
  EXPECT_EQ((std::vector<std::string>{"Processing " + std::string(kReportB), "Processing " + std::string(kReportC),
                                      "Processing " + std::string(kReportA), "All Finished"}),
            status_.Of(rlProcess));
}

TEST_F(ReportsTest, RequiredInputsShowFillInFieldsAndRunNothing) {
  MakeLogPath();
  // The table exists, so the mode "25" case can only be stopped by its missing input.
  AddToAll("SALECODE", KeyedTable({"sguid", "sale_code", "sale_desc", "points", "key_code", "revreport"}));
  struct TCase {
    const char* mode;
    std::function<void(TReportsInputs&)> fill;
  };
  // Each case fills some of the mode's fields and leaves at least one required field empty.
  const TCase cases[] = {
      {"24", [](TReportsInputs& in) { in.UserId = "X"; }},
      {"25",
       [](TReportsInputs& in) {
         in.CallCode = "C";
         in.CallDescription = "D";
         in.CallPoints = "1";
         in.CallWeekly = "W";  // "Print On Revenue Report:" left empty
       }},
      {"27", [](TReportsInputs& in) { in.SalesId = "S"; }},
      {"28", [](TReportsInputs& in) { in.Code = "C"; }},
      {"29", [](TReportsInputs& in) { in.DocumentDescription = "D"; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.mode);
    TReports& r = Open(c.mode, {kReportA});
    c.fill(r.Inputs());
    // The recorder outlives the window, and the comparison expects exactly one message per case.
    messages_.messages.clear();
    EXPECT_FALSE(r.BitBtn1Click());
    EXPECT_EQ(std::vector<std::string>{SFillInFields}, messages_.messages);
  }
  // The store is not cleared between cases, so this covers all five modes: the inputs are checked
  // before a hotel is contacted.
  EXPECT_TRUE(local_.store.requests.empty());
}

// ---- Transports ----------------------------------------------------------------------

TEST_F(ReportsTest, EachHotelReachesItsOwnServer) {
  MakeLogPath();
  struct TCase {
    std::vector<std::string> order;
    std::vector<std::string> local;
    std::vector<std::string> remote;
  };
  // The last case repeats B around C: a code listed twice is processed twice, and the switch from
  // TCP/IP to the local transport and back must work within one run. C gets the script although it
  // is "ADS".
  const TCase cases[] = {
      {{kReportA}, {kReportA}, {}},
      {{kReportB}, {}, {kReportB}},
      {{kReportB, kReportA}, {kReportA}, {kReportB}},  // a "Remote" hotel first does not carry A over TCP/IP
      {{kReportA, kReportB}, {kReportA}, {kReportB}},
      {{kReportB, kReportC, kReportB}, {kReportC}, {kReportB, kReportB}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.order.front() + std::to_string(c.order.size()));
    local_.store.requests.clear();
    remote_.store.requests.clear();
    TReports& r = Open("23");
    r.Inputs().SqlMemo = "UPDATE T SET X = 1";
    // The codes are set directly and RunSQL is called without OK, because OK would rebuild the
    // list from the ticks, which cannot express a repeat.
    SelectedHotelCodes = c.order;
    r.RunSQL();
    EXPECT_EQ(c.local, local_.store.Databases());
    EXPECT_EQ(c.remote, remote_.store.Databases());
  }
}

TEST_F(ReportsTest, UnreachableRemoteHotelStopsTheActionNamingHostAndPort) {
  MakeLogPath();
  // Read while the server is still active, since the error text is compared with it afterwards.
  const int port = remote_.Port();
  remote_.server.SetActive(false);
  TReports& r = Open("23", {kReportA, kReportB, kReportC});
  // No retries and a two-second limit keep the expected failure short.
  r.TcpTransport().MaxRetries = 0;
  r.TcpTransport().ConnectTimeoutMs = 2000;
  r.Inputs().SqlMemo = "UPDATE T SET X = 1";
  const std::string error = MessageOf([&] { r.BitBtn1Click(); });
  EXPECT_NE(std::string::npos, error.find("127.0.0.1")) << error;
  EXPECT_NE(std::string::npos, error.find(std::to_string(port))) << error;
  EXPECT_EQ(std::vector<std::string>{kReportA}, local_.store.Databases());  // A done, C never reached
}

// ---- Mode 23 ---------------------------------------------------------------------------

TEST_F(ReportsTest, RunSqlSendsTheScriptToEveryHotelAndNothingWhenEmpty) {
  MakeLogPath();
  TReports& r = Open("23", {kReportA, kReportB, kReportC});
  // The line break is part of the check: the script must arrive whole as one statement, not split
  // into lines.
  r.Inputs().SqlMemo = "UPDATE T SET X = 1\r\nWHERE Y = 2";
  r.BitBtn1Click();
  EXPECT_EQ((std::vector<std::string>{std::string(kReportA) + ":UPDATE T SET X = 1\r\nWHERE Y = 2",
                                      std::string(kReportC) + ":UPDATE T SET X = 1\r\nWHERE Y = 2"}),
            Kinds(local_.store, rkExec));
  EXPECT_EQ(1u, Kinds(remote_.store, rkExec).size());

  local_.store.requests.clear();
  status_.lines.clear();
  TReports& empty = Open("23", {kReportA, kReportB, kReportC});
  // Hotels are ticked but the memo of the new window is empty, so not even a "Processing" line
  // appears.
  empty.BitBtn1Click();
  EXPECT_TRUE(local_.store.requests.empty());
  EXPECT_EQ(std::vector<std::string>{"All Finished"}, status_.Of(rlProcess));
}

// ---- Mode 24 ---------------------------------------------------------------------------

class AddUserTest : public ReportsTest {
 protected:
  // Fills all six user fields, so the check for required inputs passes and the tests reach the
  // database step.
  TReports& OpenUser(const std::vector<std::string>& codes) {
    TReports& r = Open("24", codes);
    TReportsInputs& in = r.Inputs();
    in.UserId = "JD";
    in.UserFirstName = "John";
    in.UserLastName = "Doe";
    in.UserDisplayName = "John Doe";
    in.UserLogin = "JDOE";
    in.UserPassword = "SECRET";
    return r;
  }
  // The stored rights of the last USERS row, in table order.
  std::vector<bool> Rights(TFakeHotelTable& t) {
    std::vector<bool> values;
    for (const TzkUserRight& right : zkUserRights)
      values.push_back(t.rows.back()[static_cast<size_t>(t.Column(right.Field))].AsBoolean());
    return values;
  }
};

TEST_F(AddUserTest, StoresTheRightsAndFixedValues) {
  MakeLogPath();
  AddToAll("USERS", UsersTable());
  struct TCase {
    const char* name;
    void (TReports::*button)();
  };
  for (const TCase& c : {TCase{"cleared", &TReports::Button5Click}, TCase{"ticked", &TReports::Button6Click},
                         TCase{"initial", nullptr}}) {
    SCOPED_TRACE(c.name);
    // Each round adds the same John Doe; with the row of the previous round still there, the name
    // would count as existing and nothing would be stored.
    HotelTable(kReportA, "USERS").rows.clear();
    TReports& r = OpenUser({kReportA});
    // Pressed after the window is opened, since each Open starts from the initial rights.
    if (c.button != nullptr) (r.*c.button)();
    r.BitBtn1Click();
    TFakeHotelTable& users = HotelTable(kReportA, "USERS");
    ASSERT_EQ(1u, users.rows.size());
    const std::vector<bool> stored = Rights(users);
    for (size_t i = 0; i < stored.size(); ++i) {
      const TzkUserRight& right = zkUserRights[i];
      bool expected = right.Initial;
      // The buttons reach only rights that have a Component: Button6Click sets them to true and
      // Button5Click to false. A right without one keeps its Initial value whichever button was
      // pressed.
      if (right.Component != nullptr && c.button != nullptr) expected = c.button == &TReports::Button6Click;
      EXPECT_EQ(expected, stored[i]) << right.Field;
    }
    EXPECT_EQ("JDOE|SECRET|John|Doe|John Doe|JD",
              users.Text(0, "userlogon") + "|" + users.Text(0, "password") + "|" + users.Text(0, "firstname") +
                  "|" + users.Text(0, "lastname") + "|" + users.Text(0, "name") + "|" + users.Text(0, "sid"));
    EXPECT_EQ(38u, users.Text(0, "sguid").size());
  }
}

TEST_F(AddUserTest, ExistingNameAndAdsHotelGetNoRow) {
  MakeLogPath();
  AddToAll("USERS", UsersTable());
  TFakeHotelTable& b = HotelTable(kReportB, "USERS");
  // A row needs one value per column, so it starts as all NULL and the names are filled in next.
  b.rows.push_back(std::vector<TzkVariant>(b.fields.size(), TzkVariant::Null()));
  b.rows[0][static_cast<size_t>(b.Column("firstname"))] = TzkVariant::FromString("John");
  // Only first and last name are set, so these two alone decide that the user exists; login and id
  // play no part.
  b.rows[0][static_cast<size_t>(b.Column("lastname"))] = TzkVariant::FromString("Doe");
  TReports& r = OpenUser({kReportA, kReportB, kReportC});
  r.BitBtn1Click();
  EXPECT_EQ(1u, HotelTable(kReportA, "USERS").rows.size());
  // Still the one row put in above: nothing was added to B.
  EXPECT_EQ(1u, HotelTable(kReportB, "USERS").rows.size());
  EXPECT_EQ(0u, HotelTable(kReportC, "USERS").rows.size());
  // An existing user is passed over without a message, unlike the code additions, which report the
  // duplicate.
  EXPECT_TRUE(messages_.messages.empty());
  EXPECT_EQ((std::vector<std::string>{kReportA, kReportB, kReportC}), status_.Of(rlUser));
  // The ADS hotel is never connected: every local request is A's.
  for (const std::string& db : local_.store.Databases()) EXPECT_EQ(kReportA, db);
}

TEST_F(AddUserTest, MissingFieldStopsAtThatHotel) {
  MakeLogPath();
  AddToAll("USERS", UsersTable());
  // Must follow AddToAll, which would otherwise put the complete table back.
  HotelTable(kReportB, "USERS") = UsersTable("hold_edit");
  TReports& r = OpenUser({kReportA, kReportB});
  EXPECT_EQ("Field 'hold_edit' not found", MessageOf([&] { r.BitBtn1Click(); }));
  // A's row stays: an error at a later hotel does not undo the hotels already done.
  EXPECT_EQ(1u, HotelTable(kReportA, "USERS").rows.size());
  // The error leaves no partly filled row behind in B.
  EXPECT_EQ(0u, HotelTable(kReportB, "USERS").rows.size());
}

// ---- Modes 25, 27, 28, 29 -----------------------------------------------------------

TEST_F(ReportsTest, CodeAdditionsAddOnceAndReportDuplicates) {
  MakeLogPath();
  // `kind` picks the table in mode "28" and is -1 for the modes without kinds; `key` is the column
  // tested for duplicates, and `stored` lists the other values expected in the new row.
  struct TCase {
    const char* mode;
    int kind;
    const char* table;
    std::vector<const char*> columns;
    const char* key;
    std::function<void(TReportsInputs&)> fill;
    int status;
    std::vector<std::pair<const char*, const char*>> stored;
  };
  const TCase cases[] = {
      {"25", -1, "SALECODE", {"sguid", "sale_code", "sale_desc", "points", "key_code", "revreport"}, "sale_code",
       [](TReportsInputs& in) {
         in.CallCode = "NEWC";
         in.CallDescription = "New call";
         in.CallPoints = "12";
         in.CallWeekly = "W";
         in.CallRevenue = "R";
       },
       rlCall, {{"sale_desc", "New call"}, {"points", "12"}, {"key_code", "W"}, {"revreport", "R"}}},
      {"27", -1, "MASTPER", {"sguid", "sales_id", "sfirst", "slast", "title", "email", "phone"}, "sales_id",
       [](TReportsInputs& in) {
         in.SalesId = "NEWC";
         in.SalesFirstName = "Ann";
         in.SalesLastName = "Lee";
         in.SalesTitle = "Boss";
         in.SalesEmail = "a@b";
         in.SalesPhone = "123";
       },
       rlSalesperson, {{"sfirst", "Ann"}, {"slast", "Lee"}, {"title", "Boss"}, {"email", "a@b"}, {"phone", "123"}}},
      {"28", 0, "LOSTCODE", {"sguid", "lost_code", "lost_desc"}, "lost_code", nullptr, rlCode,
       {{"lost_desc", "Described"}}},
      {"28", 1, "ORIGIN", {"sguid", "origin", "origin_na"}, "origin", nullptr, rlCode, {{"origin_na", "Described"}}},
      {"28", 2, "MASTSEG", {"sguid", "segment", "segname", "type", "prefseg"}, "segment", nullptr, rlCode,
       {{"segname", "Described"}, {"type", "G"}, {"prefseg", "Y"}}},
      {"28", 3, "TRACCODE", {"sguid", "tr_code", "tr_desc"}, "tr_code", nullptr, rlCode, {{"tr_desc", "Described"}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + c.table);
    messages_.messages.clear();
    // Starts each case with empty tables, so row counts do not depend on the case before.
    AddToAll(c.table, KeyedTable(c.columns));
    TFakeHotelTable& b = HotelTable(kReportB, c.table);
    b.rows.push_back(std::vector<TzkVariant>(b.fields.size(), TzkVariant::Null()));
    // Only the key column is filled in B, which is enough for the code to count as present.
    b.rows[0][static_cast<size_t>(b.Column(c.key))] = TzkVariant::FromString("NEWC");
    TReports& r = Open(c.mode, {kReportA, kReportB, kReportC});
    TReportsInputs& in = r.Inputs();
    // These inputs matter to mode "28" and are set in each round; modes "25" and "27" take theirs
    // from `fill`.
    in.CodeKind = c.kind;
    in.Code = "NEWC";
    in.CodeDescription = "Described";
    in.CodeType = "G";
    in.CodePreferred = "Y";
    // A case with nullptr holds an empty std::function, and calling that would throw.
    if (c.fill) c.fill(in);
    r.BitBtn1Click();
    // Just one message is expected: A had no such code, and C is "ADS" and skipped without a word.
    EXPECT_EQ(std::vector<std::string>{std::string(kReportB) + " Already Has Code"}, messages_.messages);
    TFakeHotelTable& a = HotelTable(kReportA, c.table);
    // ASSERT ends the test here if the row is missing, since the lines below read row 0.
    ASSERT_EQ(1u, a.rows.size());
    EXPECT_EQ("NEWC", a.Text(0, c.key));
    for (const auto& [column, value] : c.stored) EXPECT_EQ(value, a.Text(0, column)) << column;
    EXPECT_EQ(38u, a.Text(0, "sguid").size());
    EXPECT_EQ(1u, b.rows.size());
    EXPECT_TRUE(HotelTable(kReportC, c.table).rows.empty());
    EXPECT_EQ((std::vector<std::string>{kReportA, kReportB, kReportC}), status_.Of(c.status));
    // The four cases of mode "28" share rlCode, so lines left over would be counted in the next
    // one.
    status_.lines.clear();
    if (c.kind >= 0) {
      EXPECT_EQ(30, in.CodeDescriptionMaxLength);
    }
  }
}

TEST_F(ReportsTest, AddCodeWithoutKindConnectsButAddsNothing) {
  MakeLogPath();
  TReports& r = Open("28", {kReportA, kReportB});
  // CodeKind keeps its initial value. Code and description are enough to pass the input check, and
  // the status still names both hotels, but neither server receives a request.
  r.Inputs().Code = "X";
  r.Inputs().CodeDescription = "Y";
  r.BitBtn1Click();
  EXPECT_TRUE(local_.store.requests.empty());
  EXPECT_TRUE(remote_.store.requests.empty());
  EXPECT_EQ((std::vector<std::string>{kReportA, kReportB}), status_.Of(rlCode));
}

TEST_F(ReportsTest, PointsMustBeAnInteger) {
  MakeLogPath();
  AddToAll("SALECODE", KeyedTable({"sguid", "sale_code", "sale_desc", "points", "key_code", "revreport"}));
  TReports& r = Open("25", {kReportA});
  TReportsInputs& in = r.Inputs();
  in.CallCode = "C";
  in.CallDescription = "D";
  // Not empty, so it passes the check for required inputs and fails only when converted to a
  // number.
  in.CallPoints = "1x";
  in.CallWeekly = "W";
  in.CallRevenue = "R";
  // This arrives as an exception and not through the message recorder, and no row has been stored
  // by then.
  EXPECT_EQ("'1x' is not a valid integer value", MessageOf([&] { r.BitBtn1Click(); }));
  EXPECT_TRUE(HotelTable(kReportA, "SALECODE").rows.empty());
}

TEST_F(ReportsTest, MergeDocumentsHaveNoDuplicateTest) {
  MakeLogPath();
  AddToAll("CATEDOCU", KeyedTable({"sguid", "file_name", "file_desc"}));
  // Two identical runs must give two rows, where the other additions would refuse the second.
  for (int run = 0; run < 2; ++run) {
    TReports& r = Open("29", {kReportA});
    r.Inputs().MergeKind = 1;
    // The description stays empty and the rows are still added, so the name is the field that mode
    // "29" requires.
    r.Inputs().DocumentName = "menu.doc";
    r.BitBtn1Click();
  }
  EXPECT_EQ(2u, HotelTable(kReportA, "CATEDOCU").rows.size());
  // Opening the whole table without a condition shows that no search for an existing document
  // takes place.
  EXPECT_EQ((std::vector<std::string>{std::string(kReportA) + ":Select * From CATEDOCU",
                                      std::string(kReportA) + ":Select * From CATEDOCU"}),
            Kinds(local_.store, rkOpen));

  // MergeKind is left unset this time, so no table name is chosen for the statement.
  TReports& r = Open("29", {kReportA});
  r.Inputs().DocumentName = "menu.doc";
  EXPECT_NE("", MessageOf([&] { r.BitBtn1Click(); }));  // "Select * From " refused by the server
  EXPECT_EQ(2u, HotelTable(kReportA, "CATEDOCU").rows.size());
}

}  // namespace
