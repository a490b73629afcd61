// The data fix-ups of the hotel selection window that need no hotel server:
// the GUIDs of the older-format appointment tables (mode "20") and the
// table check (mode "26").
#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "MyGlobals.h"
#include "Reports.h"
#include "ToolTestFixture.h"
#include "zkplDbfTable.h"
#include "zkplDbfTestFile.h"
#include "zksrTableWorkload.h"

namespace {

const std::vector<TzkDbfTestField> kApptFields = {
    {"APPT_ID", 'N', 6, 0},
    {"SGUID", 'C', 38, 0},
    {"NOTE", 'C', 10, 0},
};
constexpr size_t kApptHeader = 32 + 3 * 32 + 1;
constexpr size_t kApptRecord = 1 + 6 + 38 + 10;
constexpr size_t kApptGuidOffset = 1 + 6;

class ReportsFixups : public ToolTest {
 protected:
  TRecordingStatus status_;
  TRecordingMessages messages_;

  void SetUp() override {
    zkClearToolGlobals();
    fs_.CreateFolder("/hotels");
    fs_.SyncFolder("/");
  }
  void TearDown() override { zkClearToolGlobals(); }

  // A row of the hotel connection table; `folder` empty makes it "ZK1".
  static void AddHotel(const std::string& code, const std::string& folder, const std::string& connection = "Local") {
    THotelConnection h;
    h[hcHotelCode] = h[hcDatabaseName] = code;
    h[hcHotelName] = h[hcAliasName] = "Hotel " + code;
    h[hcLocalFolder] = folder;
    h[hcMark] = " ";
    h[hcDatabaseType] = folder.empty() ? "ZK1" : "ADS";
    h[hcConnectionType] = connection;
    h[hcHost] = "127.0.0.1";
    h[hcStreamFormat] = "Binary";
    HotelConnections.push_back(h);
  }

  // Writes an appointment table into /hotels/<folder>/ (synced, folder too).
  void WriteTable(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = "/hotels/" + folder;
    if (!fs_.FolderExists(path)) {
      fs_.CreateFolder(path);
      fs_.SyncFolder("/hotels");
    }
    zkWriteWholeFile(fs_, path + "/" + name, bytes);
    fs_.SyncFolder(path);
  }

  // The default appointments: filled, empty, blank, deleted empty, empty.
  static std::vector<uint8_t> Appointments() {
    return zkMakeDbfFile(kApptFields, {
                                          {{"1", "{FILLED}", "a"}},
                                          {{"2", "", "b"}},
                                          {{"3", "      ", "c"}},
                                          {{"4", "", "deleted"}, true},
                                          {{"5", "", "e"}},
                                      });
  }

  static std::string GuidOf(const std::vector<uint8_t>& file, size_t record) {
    const size_t at = kApptHeader + record * kApptRecord + kApptGuidOffset;
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + 38));
  }

  // Checks that `after` differs from `before` only in the GUID fields of
  // `changed` records, each of which now holds a distinct braced GUID.
  static void ExpectGuidsIn(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                            const std::vector<size_t>& changed) {
    ASSERT_EQ(before.size(), after.size());
    std::vector<uint8_t> expected = before;
    std::set<std::string> guids;
    for (size_t record : changed) {
      const std::string guid = GuidOf(after, record);
      EXPECT_EQ(guid.size(), 38u);
      EXPECT_EQ(guid.front(), '{') << record;
      EXPECT_EQ(guid.back(), '}') << record;
      guids.insert(guid);
      std::copy(guid.begin(), guid.end(),
                expected.begin() + static_cast<std::ptrdiff_t>(kApptHeader + record * kApptRecord + kApptGuidOffset));
    }
    EXPECT_EQ(guids.size(), changed.size()) << "GUIDs are not distinct";
    EXPECT_EQ(after, expected);
  }
};

TEST_F(ReportsFixups, UpdateGuidFillsEmptyGuidsOfOlderFormatHotelsOnly) {
  const std::vector<uint8_t> appointments = Appointments();
  const std::vector<uint8_t> noGuid = zkMakeDbfFile({{"APPT_ID", 'N', 6, 0}, {"NOTE", 'C', 10, 0}}, {{{"1", ""}}});
  WriteTable("C", "APPT2.DBF", appointments);
  WriteTable("D", "APPT2.DBF", noGuid);
  WriteTable("G", "appt2.dbf", appointments);  // found without regard to case
  fs_.CreateFolder("/hotels/E");               // no appointment table
  AddHotel("A", "");
  AddHotel("C", "/hotels/C/");
  AddHotel("D", "/hotels/D/");
  AddHotel("E", "/hotels/E/");
  AddHotel("G", "C:\\hotels\\G\\");  // a Windows folder of the hotel list
  SelectedHotelCodes = {"A", "C", "D", "E", "G"};

  TReports reports(status_, messages_);
  reports.UpdateGUID();

  EXPECT_EQ(status_.Of(rlGuid), (std::vector<std::string>{"Updating C", "Updating D", "Updating G"}));
  EXPECT_TRUE(messages_.messages.empty());
  // Durable: the changes outlive a crash.
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  ExpectGuidsIn(appointments, zkReadWholeFile(fs_, "/hotels/C/APPT2.DBF"), {1, 2, 4});
  ExpectGuidsIn(appointments, zkReadWholeFile(fs_, "/hotels/G/appt2.dbf"), {1, 2, 4});
  EXPECT_EQ(zkReadWholeFile(fs_, "/hotels/D/APPT2.DBF"), noGuid);
  EXPECT_NE(GuidOf(zkReadWholeFile(fs_, "/hotels/C/APPT2.DBF"), 1),
            GuidOf(zkReadWholeFile(fs_, "/hotels/G/appt2.dbf"), 1));
}

// A hotel that cannot be updated stops the action naming what is wrong;
// the hotel before it keeps its GUIDs, the refused table is not written.
TEST_F(ReportsFixups, UpdateGuidStopsAtARefusedTable) {
  struct Case {
    const char* What;
    std::vector<uint8_t> Table;
    bool LockIt;
    std::vector<std::string> InMessage;
  };
  const std::vector<Case> cases = {
      {"short field", zkMakeDbfFile({{"sguid", 'C', 20, 0}}, {{{""}}}), false, {"'sguid'", "/hotels/F/APPT2.DBF"}},
      {"numeric field", zkMakeDbfFile({{"SGUID", 'N', 38, 0}}, {{{""}}}), false, {"'SGUID'", "/hotels/F/APPT2.DBF"}},
      {"locked file", Appointments(), true, {"/hotels/F/APPT2.DBF", "locked"}},
      {"damaged file", std::vector<uint8_t>(40, 0), false, {"/hotels/F/APPT2.DBF", "damaged"}},
  };
  for (const Case& c : cases) {
    zkClearToolGlobals();
    status_.lines.clear();
    const std::vector<uint8_t> appointments = Appointments();
    WriteTable("C", "APPT2.DBF", appointments);
    WriteTable("F", "APPT2.DBF", c.Table);
    AddHotel("C", "/hotels/C/");
    AddHotel("F", "/hotels/F/");
    AddHotel("H", "/hotels/C/");
    SelectedHotelCodes = {"C", "F", "H"};
    std::unique_ptr<IzkFile> other;
    if (c.LockIt) {
      other = fs_.Open("/hotels/F/APPT2.DBF", {TzkFileAccess::Read});
      ASSERT_TRUE(other->TryLock(0, 1, TzkLockMode::Shared));
    }
    TReports reports(status_, messages_);
    const std::string message = MessageOf([&] { reports.UpdateGUID(); });
    for (const std::string& part : c.InMessage)
      EXPECT_NE(message.find(part), std::string::npos) << c.What << ": " << message;
    ExpectGuidsIn(appointments, zkReadWholeFile(fs_, "/hotels/C/APPT2.DBF"), {1, 2, 4});
    EXPECT_EQ(zkReadWholeFile(fs_, "/hotels/F/APPT2.DBF"), c.Table) << c.What;
    // H (after F) was never reached.
    EXPECT_EQ(status_.Of(rlGuid).back(), c.LockIt || c.Table.size() == 40 ? "Updating C" : "Updating F") << c.What;
  }
}

TEST_F(ReportsFixups, CheckTablesStopsWithTheClientErrorAfterTheFirstTable) {
  AddHotel("A", "");
  SelectedHotelCodes = {"A"};
  TReports reports(status_, messages_);
  const std::string message = MessageOf([&] { reports.CheckTables(); });
  EXPECT_NE(message.find("DataSet cannot open its database"), std::string::npos) << message;
  EXPECT_EQ(status_.Of(rlCheck), (std::vector<std::string>{"Checking Account"}));
  EXPECT_EQ(reports.CheckQuery().SQL().Text(), "Select * From Account\r\n");
  EXPECT_FALSE(reports.CheckQuery().Active());
  // Nothing reached an SQL engine.
  EXPECT_TRUE(Statements(reports.Engines()).empty());
}

}  // namespace
