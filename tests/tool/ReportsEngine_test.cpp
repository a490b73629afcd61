// The hotel selection window end to end on the real SQL engine: hotel A
// (local, "ZK1") and C ("ADS") are folders of the tool's own in-process
// server, hotel B ("Remote") a folder of a second hotel server reached over
// TCP/IP on 127.0.0.1; all three hold the tables of
// tests/tool/fixtures/reports-hotel.sql.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MyGlobals.h"
#include "Reports.h"
#include "ToolHotelServer.h"
#include "ToolSqlEngine.h"
#include "ToolTestFixture.h"

namespace {

const char* const kA = "HOTELA01";
const char* const kB = "HOTELB02";
const char* const kC = "HOTELC03";

// Binary mode keeps the script's bytes unchanged. A file that cannot be opened yields an empty
// text, not an exception.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(ZK_TOOL_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test drives the window through Open, its Inputs and BitBtn1Click, then reads the hotels'
// tables back through clients of its own, so the checks do not depend on the window's connections.
class ReportsEngineTest : public ToolTest {
 protected:
  void SetUp() override {
    zkClearToolGlobals();
    const char* saved = std::getenv("KORL_TOOL_DIR");
    // The flag tells an unset variable from an empty one, and the text is copied because the
    // setenv below may invalidate the pointer.
    hadToolDir_ = saved != nullptr;
    savedToolDir_ = saved ? saved : "";
    setenv("KORL_TOOL_DIR", "/tool", 1);
    for (const char* folder : {"/tool", "/data", "/remote"}) fs_.CreateFolder(folder);
    fs_.SyncFolder("/");
    local_ = std::make_unique<THotelServer>("/data");
    remote_ = std::make_unique<THotelServer>("/remote");
    const std::string script = ReadFixture("reports-hotel.sql");
    local_->CreateHotel(kA, script);
    local_->CreateHotel(kC, script);
    remote_->CreateHotel(kB, script);
    // This client uses the same in-process transport that Open passes to the window; the other one
    // goes through the second server's TCP/IP port.
    localClient_ = std::make_unique<THotelClient>(local_->Module().ServerTransport(), "REPORTSLOCAL");
    remoteClient_ = std::make_unique<THotelClient>(remote_->Host(), remote_->Port(), "REPORTSREMOTE");

    // This engine set only writes the LogPath table and is gone when SetUp returns, before any
    // window opens.
    TzkToolEngineSet engines;
    Configure(engines);
    std::vector<TTestColumn> columns;
    for (const char* name : {"database", "aliasname", "localdatabase", "region_no", "sortorder", "managementco",
                             "region_name", "franchisename", "brand", "owner", "aliaspath", "connectiontype", "ip",
                             "port", "transport"})
      columns.push_back({name, zktNullString, 40});
    CreateTable(engines, "/tool", "LogPath", columns);
    // The port is known only once the second server runs. The string must outlive the AddRows
    // call, because the row holds just its c_str() pointer.
    const std::string port = std::to_string(remote_->Port());
    // The values follow the column order above. The filled localdatabase is what makes C an "ADS"
    // hotel, although its connection type is "Local" like A's.
    AddRows(engines, "/tool", "LogPath",
            {{kA, "Alpha", "", "1", "1", "", "", "", "", "", "", "Local", "", "", "STANDARD"},
             {kB, "Bravo", "", "2", "2", "", "", "", "", "", "", "Remote", "127.0.0.1", port.c_str(), "STANDARD"},
             {kC, "Charlie", "/hotels/c/", "3", "3", "", "", "", "", "", "", "Local", "", "", "STANDARD"}});
  }
  // The window goes first because it was given a pointer to the local server's transport, and the
  // clients go before the servers they talk to.
  void TearDown() override {
    reports_.reset();
    localClient_.reset();
    remoteClient_.reset();
    remote_.reset();
    local_.reset();
    if (hadToolDir_) {
      setenv("KORL_TOOL_DIR", savedToolDir_.c_str(), 1);
    } else {
      unsetenv("KORL_TOOL_DIR");
    }
    zkClearToolGlobals();
  }

  // Opens a fresh window in the given mode with exactly the hotels in `codes` selected. The
  // returned reference, and any Inputs reference taken from it, dies with the next call.
  TReports& Open(const std::string& mode, const std::vector<std::string>& codes) {
    ReportsMode = mode;
    // Destroys the old window before the new one is built; the assignment alone would have both
    // alive for a moment.
    reports_.reset();
    reports_ = std::make_unique<TReports>(status_, messages_, &local_->Module().ServerTransport());
    // The engines need their configuration before FormShow, after which the hotel rows are there
    // to be marked.
    Configure(reports_->Engines());
    reports_->FormShow();
    TzkMemDataSet& hotels = reports_->Hotels();
    for (hotels.First(); !hotels.Eof(); hotels.Next()) {
      const std::string code = hotels.FieldByName("LOCCODE")->AsString();
      hotels.Edit();
      // Written for every row, false included, so the selection does not depend on what the window
      // marked by itself.
      hotels.FieldByName("SELECTED")->SetAsBoolean(std::find(codes.begin(), codes.end(), code) != codes.end());
      hotels.Post();
    }
    return *reports_;
  }

  // The texts of `column` of `table` in hotel `code`, read over its server.
  std::vector<std::string> Column(const std::string& code, const std::string& table, const char* column) {
    // Only B lives on the second server; any other code is looked up on the local one.
    THotelClient& client = code == kB ? *remoteClient_ : *localClient_;
    auto q = client.Query(code, "SELECT * FROM " + table);
    q->Open();
    std::vector<std::string> values;
    // NULL becomes "<null>", which keeps it distinct from a stored empty text.
    for (q->First(); !q->Eof(); q->Next())
      values.push_back(q->FieldByName(column)->IsNull() ? "<null>" : q->FieldByName(column)->AsString());
    return values;
  }

  // The texts of `columns` in the last row of `table` in hotel `code`, in
  // one query (a query per column is most of a long check's time).
  std::vector<std::string> LastRow(const std::string& code, const std::string& table,
                                   const std::vector<const char*>& columns) {
    THotelClient& client = code == kB ? *remoteClient_ : *localClient_;
    auto q = client.Query(code, "SELECT * FROM " + table);
    q->Open();
    // The caller counts on the row it has just added coming back last, as the SELECT has no ORDER
    // BY.
    q->Last();
    std::vector<std::string> values;
    for (const char* column : columns)
      values.push_back(q->FieldByName(column)->IsNull() ? "<null>" : q->FieldByName(column)->AsString());
    return values;
  }

  TzkToolStarted toolStarted_;
  std::unique_ptr<THotelServer> local_;
  std::unique_ptr<THotelServer> remote_;
  std::unique_ptr<THotelClient> localClient_;
  std::unique_ptr<THotelClient> remoteClient_;
  TRecordingStatus status_;
  TRecordingMessages messages_;
  // Declared after the servers, status_ and messages_, so it is also destroyed before them.
  std::unique_ptr<TReports> reports_;
  std::string savedToolDir_;
  bool hadToolDir_ = false;
};

TEST_F(ReportsEngineTest, RunSqlReachesEveryHotelOverItsOwnRoad) {
  // B first: the "Remote" hotel does not carry the others over TCP/IP.
  TReports& r = Open("23", {kA, kB, kC});
  // The first click sorts the column ascending, the second reverses it. The "Processing" lines
  // checked below then show that the run follows the order of the list.
  r.HeaderClick(1);
  r.HeaderClick(1);  // LOCCODE descending: C, B, A
  r.Inputs().SqlMemo = "INSERT INTO RUNLOG VALUES ('ran')";
  r.BitBtn1Click();
  // Exactly one row per hotel: the statement ran once in each, none skipped and none repeated.
  for (const char* code : {kA, kB, kC}) EXPECT_EQ(std::vector<std::string>{"ran"}, Column(code, "RUNLOG", "note"));
  EXPECT_EQ((std::vector<std::string>{std::string("Processing ") + kC, std::string("Processing ") + kB,
                                      std::string("Processing ") + kA, "All Finished"}),
            status_.Of(rlProcess));
}

TEST_F(ReportsEngineTest, AddUserStoresTheRowOnceAndSkipsAds) {
  // The second run enters the same user with another password. It must neither add a row nor
  // change the stored one, so "SECRET" stays.
  for (int run = 0; run < 2; ++run) {
    TReports& r = Open("24", {kA, kB, kC});
    TReportsInputs& in = r.Inputs();
    in.UserId = "JD";
    in.UserFirstName = "John";
    in.UserLastName = "Doe";
    in.UserDisplayName = "John Doe";
    in.UserLogin = "JDOE";
    in.UserPassword = run == 0 ? "SECRET" : "OTHER";  // the login is not compared
    // Has to come before BitBtn1Click, which stores the rights as the boxes then stand.
    r.Button5Click();
    r.BitBtn1Click();
  }
  for (const char* code : {kA, kB}) {
    SCOPED_TRACE(code);
    EXPECT_EQ((std::vector<std::string>{"Admin", "Doe"}), Column(code, "USERS", "lastname"));
    EXPECT_EQ((std::vector<std::string>{"PW", "SECRET"}), Column(code, "USERS", "password"));
    // Every box cleared: only the three document rights are true.
    std::vector<const char*> fields;
    for (const TzkUserRight& right : zkUserRights) fields.push_back(right.Field);
    const std::vector<std::string> stored = LastRow(code, "USERS", fields);
    size_t i = 0;
    for (const TzkUserRight& right : zkUserRights) {
      // A right without a component has no box to clear and keeps its initial value. One with a
      // component is expected to be False even if its initial value is true.
      const std::string expected = right.Component == nullptr && right.Initial ? "True" : "False";
      // Both loops walk zkUserRights in the same order, so the running index pairs each stored
      // text with its right.
      EXPECT_EQ(expected, stored[i++]) << right.Field;
    }
  }
  // C was selected too, yet it holds only the fixture's user, and no message reports the skip.
  EXPECT_EQ(std::vector<std::string>{"Admin"}, Column(kC, "USERS", "lastname"));
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(ReportsEngineTest, CodeAdditionsPerKind) {
  struct TCase {
    const char* mode;
    int kind;
    const char* table;
    const char* key;
    const char* desc;
  };
  // The mode is the same throughout; the kind alone decides which table receives the code.
  const TCase cases[] = {
      {"28", 0, "LOSTCODE", "lost_code", "lost_desc"},
      {"28", 1, "ORIGIN", "origin", "origin_na"},
      {"28", 2, "MASTSEG", "segment", "segname"},
      {"28", 3, "TRACCODE", "tr_code", "tr_desc"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    // B has the code already.
    remote_->Execute(kB, std::string("INSERT INTO ") + c.table + " (sguid, " + c.key + ") VALUES ('{X}', 'DUP')");
    // The recorder belongs to the fixture and would otherwise carry the previous kind's message
    // into this check.
    messages_.messages.clear();
    TReports& r = Open(c.mode, {kA, kB, kC});
    TReportsInputs& in = r.Inputs();
    in.CodeKind = c.kind;
    in.Code = "DUP";
    in.CodeDescription = "Duplicate code";
    in.CodeType = "G";
    in.CodePreferred = "Y";
    r.BitBtn1Click();
    EXPECT_EQ(std::vector<std::string>{std::string(kB) + " Already Has Code"}, messages_.messages);
    EXPECT_EQ(std::vector<std::string>{"Duplicate code"}, Column(kA, c.table, c.desc));
    // The row put into B set only sguid and the key, so a description still NULL shows that the
    // refused addition did not alter it.
    EXPECT_EQ(std::vector<std::string>{"<null>"}, Column(kB, c.table, c.desc));
    EXPECT_TRUE(Column(kC, c.table, c.desc).empty());
  }
  // The same type was typed for all four kinds; here it is checked in the MASTSEG row.
  EXPECT_EQ((std::vector<std::string>{"G"}), Column(kA, "MASTSEG", "type"));
}

TEST_F(ReportsEngineTest, SalesCallsAndSalesPeople) {
  TReports& call = Open("25", {kA, kB});
  TReportsInputs& in = call.Inputs();
  in.CallCode = "TEL";  // every hotel has it
  in.CallDescription = "Phone";
  in.CallPoints = "5";
  in.CallWeekly = "W";
  in.CallRevenue = "R";
  call.BitBtn1Click();
  EXPECT_EQ((std::vector<std::string>{std::string(kA) + " Already Has Code", std::string(kB) + " Already Has Code"}),
            messages_.messages);

  // A copy, because `in` refers into the first window, which the next Open destroys.
  const TReportsInputs typed = in;
  TReports& call2 = Open("25", {kA, kB});
  call2.Inputs() = typed;
  call2.Inputs().CallCode = "VIS";
  call2.BitBtn1Click();
  // "1" belongs to the row that was there before and "5" to the new VIS row, so the refused TEL
  // entry with 5 points changed nothing.
  EXPECT_EQ((std::vector<std::string>{"1", "5"}), Column(kB, "SALECODE", "points"));

  TReports& person = Open("27", {kB});
  person.Inputs().SalesId = "NEW";
  person.Inputs().SalesFirstName = "Nina";
  person.Inputs().SalesLastName = "New";
  person.BitBtn1Click();
  EXPECT_EQ((std::vector<std::string>{"OLD", "NEW"}), Column(kB, "MASTPER", "sales_id"));
  // The title was never typed: the new row stores an empty text, while the older row holds NULL.
  EXPECT_EQ((std::vector<std::string>{"<null>", ""}), Column(kB, "MASTPER", "title"));
}

TEST_F(ReportsEngineTest, MergeDocuments) {
  // Unlike a code or a user, a document is not checked for being there already: two identical runs
  // leave two rows.
  for (int run = 0; run < 2; ++run) {
    TReports& r = Open("29", {kA});
    r.Inputs().MergeKind = 0;
    r.Inputs().DocumentName = "contract.doc";
    r.BitBtn1Click();
  }
  EXPECT_EQ((std::vector<std::string>{"contract.doc", "contract.doc"}), Column(kA, "MERGDOCU", "file_name"));
  // Without a kind the statement names no table: the server refuses it.
  TReports& r = Open("29", {kA});
  r.Inputs().DocumentName = "x.doc";
  // MessageOf gives the text of the exception raised, so a non-empty result means the click
  // failed.
  EXPECT_NE("", MessageOf([&] { r.BitBtn1Click(); }));
  // The failed run must not have fallen back to storing the name in this table.
  EXPECT_TRUE(Column(kA, "CATEDOCU", "file_name").empty());
}

}  // namespace
