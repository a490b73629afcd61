// The data fix-ups of modes 20, 21, 22 and 26 end to end through OK, on the real
// SQL engine: hotel A (local, "ZK1") and C ("ADS") are folders of the tool's
// in-process server, hotel B ("Remote") a folder of a second hotel server
// reached over TCP/IP on 127.0.0.1; all three hold the tables of
// tests/tool/fixtures/fixups-hotel.sql.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MyGlobals.h"
#include "Reports.h"
#include "ToolHotelServer.h"
#include "ToolSqlEngine.h"
#include "ToolTestFixture.h"
#include "zkplDbfTable.h"
#include "zkplDbfTestFile.h"
#include "zksrTableWorkload.h"

namespace {

// The codes double as database names: CreateHotel and the "database" column of LogPath get the
// same strings, so a query by code reaches that hotel's folder.
const char* const kFixupA = "FIXA01";
const char* const kFixupB = "FIXB02";
const char* const kFixupC = "FIXC03";
using Texts = std::vector<std::string>;

// Runs a mode through the window, then reads the tables back through clients of its own, so the
// results are checked in the servers' databases and not in the window's datasets.
class ReportsFixupsEngine : public ToolTest {
 protected:
  void SetUp() override {
    zkClearToolGlobals();
    // The value is copied because setenv may invalidate the pointer from getenv; the flag tells an
    // unset variable from an empty one when TearDown restores it.
    const char* saved = std::getenv("KORL_TOOL_DIR");
    hadToolDir_ = saved != nullptr;
    savedToolDir_ = saved ? saved : "";
    setenv("KORL_TOOL_DIR", "/tool", 1);
    for (const char* folder : {"/tool", "/data", "/remote"}) fs_.CreateFolder(folder);
    fs_.SyncFolder("/");
    local_ = std::make_unique<THotelServer>("/data");
    remote_ = std::make_unique<THotelServer>("/remote");
    // The script comes from the host's disk, unlike the folders above, which live in the test file
    // system.
    std::ifstream in(std::string(ZK_TOOL_FIXTURES) + "/fixups-hotel.sql", std::ios::binary);
    std::stringstream script;
    script << in.rdbuf();
    // One script fills all three hotels, so a difference between them after a run comes from the
    // tool and not from the data.
    local_->CreateHotel(kFixupA, script.str());
    local_->CreateHotel(kFixupC, script.str());
    remote_->CreateHotel(kFixupB, script.str());
    localClient_ = std::make_unique<THotelClient>(local_->Module().ServerTransport(), "FIXUPSLOCAL");
    remoteClient_ = std::make_unique<THotelClient>(remote_->Host(), remote_->Port(), "FIXUPSREMOTE");

    TzkToolEngineSet engines;
    Configure(engines);
    std::vector<TTestColumn> columns;
    // The order of these names is the order of the values in the rows below.
    for (const char* name : {"database", "aliasname", "localdatabase", "region_no", "sortorder", "managementco",
                             "region_name", "franchisename", "brand", "owner", "aliaspath", "connectiontype", "ip",
                             "port", "transport"})
      columns.push_back({name, zktNullString, 40});
    CreateTable(engines, "/tool", "LogPath", columns);
    // The rows take a plain pointer to this text, so it needs a name that lives past AddRows. The
    // port is known only once the remote server exists, which is why LogPath is written last.
    const std::string port = std::to_string(remote_->Port());
    // Only C has a "localdatabase" folder, and mode 20 looks for its APPT2.DBF there.
    AddRows(engines, "/tool", "LogPath",
            {{kFixupA, "Alpha", "", "1", "1", "", "", "", "", "", "", "Local", "", "", "STANDARD"},
             {kFixupB, "Bravo", "", "2", "2", "", "", "", "", "", "", "Remote", "127.0.0.1", port.c_str(), "STANDARD"},
             {kFixupC, "Charlie", "/hotels/c/", "3", "3", "", "", "", "", "", "", "Local", "", "", "STANDARD"}});
  }
  void TearDown() override {
    // The window goes first because it holds a pointer to the local server's transport; the
    // clients follow, and the servers they talk to go last.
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

  // A fresh window in `mode` with `codes` ticked, OK pressed.
  void RunMode(const std::string& mode, const Texts& codes) {
    ReportsMode = mode;
    // Destroys the previous window before the next one is built; the assignment alone would have
    // both alive for a moment.
    reports_.reset();
    reports_ = std::make_unique<TReports>(status_, messages_, &local_->Module().ServerTransport());
    Configure(reports_->Engines());
    reports_->FormShow();
    TzkMemDataSet& hotels = reports_->Hotels();
    for (hotels.First(); !hotels.Eof(); hotels.Next()) {
      const std::string code = hotels.FieldByName("LOCCODE")->AsString();
      hotels.Edit();
      // Each row is written, so hotels missing from `codes` are unticked explicitly. A code that
      // is not in the list is ignored without an error.
      hotels.FieldByName("SELECTED")->SetAsBoolean(std::find(codes.begin(), codes.end(), code) != codes.end());
      hotels.Post();
    }
    reports_->BitBtn1Click();
  }

  // The texts of `column` of `table` in hotel `code` ("<null>" for NULL).
  Texts Column(const std::string& code, const std::string& table, const char* column) {
    THotelClient& client = code == kFixupB ? *remoteClient_ : *localClient_;
    // There is no ORDER BY, so the expected lists below rely on the order in which the engine
    // returns the rows.
    auto q = client.Query(code, "SELECT * FROM " + table);
    q->Open();
    Texts values;
    for (q->First(); !q->Eof(); q->Next())
      values.push_back(q->FieldByName(column)->IsNull() ? "<null>" : q->FieldByName(column)->AsString());
    return values;
  }

  int64_t Resolves(THotelServer& server) {
    // The counter runs from the start of the server, so a test takes it before and after and
    // compares the difference.
    return server.Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Resolves.load();
  }

  TzkToolStarted toolStarted_;
  // Members are destroyed in reverse order, so the window and the clients also go before the
  // servers if TearDown did not release them.
  std::unique_ptr<THotelServer> local_;
  std::unique_ptr<THotelServer> remote_;
  std::unique_ptr<THotelClient> localClient_;
  std::unique_ptr<THotelClient> remoteClient_;
  TRecordingStatus status_;
  TRecordingMessages messages_;
  std::unique_ptr<TReports> reports_;
  std::string savedToolDir_;
  bool hadToolDir_ = false;
};

TEST_F(ReportsFixupsEngine, CallGoalDescriptionsFromTheSalesCallCodes) {
  const int64_t localBefore = Resolves(*local_);
  const int64_t remoteBefore = Resolves(*remote_);
  RunMode("21", {kFixupA, kFixupB, kFixupC});
  const Texts expected = {"Telephone call", "Unknown Call Type", "Unknown Call Type", "Visit"};
  EXPECT_EQ(expected, Column(kFixupA, "CALLGOAL", "sale_desc"));
  EXPECT_EQ(expected, Column(kFixupB, "CALLGOAL", "sale_desc"));
  // C still shows what the script stored. Set against the expected list, the first three rows
  // differ and "Visit" is already right, which gives the count of three below.
  EXPECT_EQ((Texts{"<null>", "old text", "<null>", "Visit"}), Column(kFixupC, "CALLGOAL", "sale_desc"));  // "ADS"
  // Three rows change in A and B each; the one already right sends nothing.
  EXPECT_EQ(3, Resolves(*local_) - localBefore);
  EXPECT_EQ(3, Resolves(*remote_) - remoteBefore);
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(ReportsFixupsEngine, LostBusinessCodesTrimmedNullsKept) {
  const int64_t localBefore = Resolves(*local_);
  RunMode("22", {kFixupA, kFixupB, kFixupC});
  for (const char* code : {kFixupA, kFixupB}) {
    SCOPED_TRACE(code);
    EXPECT_EQ((Texts{"T1", "<null>", "T3"}), Column(code, "LOSTBUS", "trace_code"));
    EXPECT_EQ((Texts{"C1", "C2", "C3"}), Column(code, "LOSTBUS", "call_type"));
    EXPECT_EQ((Texts{"L1", "<null>", "L3"}), Column(code, "LOSTBUS", "lost_code"));
    // The note keeps its outer blanks: only the three code columns are trimmed, and a NULL stays
    // NULL instead of turning into an empty text.
    EXPECT_EQ((Texts{" keep ", "<null>", "<null>"}), Column(code, "LOSTBUS", "note"));
  }
  // "ADS" is skipped after its status line.
  EXPECT_EQ((Texts{"  T1 ", "<null>", "T3"}), Column(kFixupC, "LOSTBUS", "trace_code"));
  EXPECT_EQ((Texts{std::string("Processing ") + kFixupA, std::string("Processing ") + kFixupB, std::string("Processing ") + kFixupC,
                   "All Finished"}),
            status_.Of(rlProcess));
  // The unchanged row (whose empty SGUID the server would refuse) is not sent.
  EXPECT_EQ(2, Resolves(*local_) - localBefore);
}

TEST_F(ReportsFixupsEngine, GuidsThroughOkForTheOlderFormatHotelOnly) {
  fs_.CreateFolder("/hotels");
  fs_.CreateFolder("/hotels/c");
  // Three records: an empty GUID, a filled one, and an empty one marked deleted.
  zkWriteWholeFile(fs_, "/hotels/c/APPT2.DBF",
                   zkMakeDbfFile({{"SGUID", 'C', 38, 0}}, {{{""}}, {{"{KEPT}"}}, {{""}, true}}));
  // Taken before the run: the GUIDs are written straight into the DBF file, so the count of query
  // requests must not move.
  const int64_t requests = local_->Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Requests.load();
  RunMode("20", {kFixupA, kFixupB, kFixupC});
  EXPECT_EQ(Texts{std::string("Updating ") + kFixupC}, status_.Of(rlGuid));
  TzkDbfTable table;
  table.Open("/hotels/c/APPT2.DBF");
  Texts guids;
  for (table.First(); !table.Eof(); table.Next()) guids.push_back(table.FieldText(0));
  // Reading with First and Next passes over the deleted record, which leaves two of the three.
  ASSERT_EQ(2u, guids.size());
  // 38 characters is the full width of the SGUID field, as a GUID with its braces needs.
  EXPECT_EQ(38u, guids[0].size());
  EXPECT_EQ("{KEPT}", guids[1]);
  EXPECT_EQ(requests, local_->Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Requests.load());
}

TEST_F(ReportsFixupsEngine, CheckTablesReachesNoServer) {
  // Requests is compared here and not Resolves, so that a mere read would show up too.
  const int64_t local = local_->Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Requests.load();
  const int64_t remote = remote_->Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Requests.load();
  // RunMode is expected to throw, and MessageOf hands back the text. Two hotels are ticked but one
  // status line appears, so the error ends the whole action and not just the first hotel.
  EXPECT_NE(std::string(), MessageOf([&] { RunMode("26", {kFixupA, kFixupB}); }));
  EXPECT_EQ(Texts{"Checking Account"}, status_.Of(rlCheck));
  EXPECT_EQ(local, local_->Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Requests.load());
  EXPECT_EQ(remote, remote_->Server().Statistics("KBMMW_QUERY", "kbmMW_1.0")->Requests.load());
}

}  // namespace
