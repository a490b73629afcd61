/*
 * Drives client queries end to end against a small in-memory table, each test once over TCP/IP and
 * once over the local transport. A fresh rig starts the server and connects a session; the test
 * then opens, moves, edits and posts through a query, and compares what the client shows with what
 * the table holds. The fake service takes the table's mutex while it works, so a test that locks
 * it must let go before its next request, or that request can't finish.
 */
#include <gtest/gtest.h>

#include <string>

#include "zkmwTestService.h"

namespace {

// The same client work over both transports.
class MiddlewareLoopback : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter is true for TCP/IP. The rig's constructor already starts the server, but no
    // query exists yet to read the rows added here.
    rig = std::make_unique<TMiddlewareRig>(GetParam());
    // Rows 1 and 3 share the code A1, so CODE alone doesn't identify a row; the two-field tests
    // depend on this.
    rig->table.Add(1, "A1", "O'Brien");
    rig->table.Add(2, "B2", "Say \"hi\"");
    rig->table.Add(3, "A1", "M\xfcller");
  }
  // Queries are locals of the test bodies, so they are gone before the rig drops its session and
  // stops the server.
  void TearDown() override { rig.reset(); }
  std::unique_ptr<TMiddlewareRig> rig;
};

TEST_P(MiddlewareLoopback, OpenFetchesEveryRowAndSendsTheClientState) {
  auto q = rig->Query();
  q->ClientState = TzkVariant::FromString("HOTELDB");
  q->Open();
  int count = 0;
  std::vector<std::string> names;
  while (!q->Eof()) {
    names.push_back(q->FieldByName("NAME")->AsString());
    ++count;
    q->Next();
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"O'Brien", "Say \"hi\"", "M\xfcller"}));
  // The service stores the state of the request it runs, so this value travelled with the open.
  EXPECT_EQ(rig->table.lastState.AsAnsiString(), "HOTELDB");
  // The loop left the query at its end; go back to a row before reading fields.
  q->First();
  EXPECT_TRUE(q->FieldByName("NOTES")->IsNull());
  EXPECT_EQ(q->FieldByName("ID")->AsVariant().AsInteger(), 1);
  EXPECT_THROW(q->FieldByName("NOPE"), EDatabaseError);
  // EXPECT_THROW checks only the type, so a second lookup checks the message.
  try {
    q->FieldByName("NOPE");
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'NOPE' not found");
  }
}

// Memo values arrive whole, and rows beyond one frame's worth arrive in
// further frames.
TEST_P(MiddlewareLoopback, LargeMemoValuesArriveWhole) {
  // As UTF-16 this is 716807 * 2 = 1433614 bytes.
  std::string big(700 * 1024 + 7, 'm');  // over a frame's row budget once wide
  big[12345] = '\xe9';
  {
    // The lock ends with this block because Open makes the service take the same mutex.
    std::lock_guard<std::mutex> lock(rig->table.mutex);
    rig->table.rows[0][3] = TzkVariant::FromString(big);
    rig->table.rows[2][3] = TzkVariant::FromString(big);
  }
  auto q = rig->Query();
  q->Open();
  EXPECT_EQ(q->FieldByName("NOTES")->AsString(), big);
  q->Last();
  EXPECT_EQ(q->FieldByName("NOTES")->AsString(), big);
  // Edited and posted, the memo goes back whole.
  q->Edit();
  big[1] = 'x';
  q->FieldByName("NOTES")->SetAsString(big);
  q->Post();
  std::lock_guard<std::mutex> lock(rig->table.mutex);
  EXPECT_EQ(rig->table.rows[2][3].AsAnsiString(), big);
}

TEST_P(MiddlewareLoopback, NamedQueryAndExecSQL) {
  auto q = rig->Query();
  q->NamedQuery = "ALL";
  q->Open();
  EXPECT_EQ(q->RecordCount(), 3);
  q->Close();
  q->NamedQuery = "NOT_PUBLISHED";
  EXPECT_THROW(q->Open(), EmwException);
  auto e = rig->Query();
  // The fake service records the text and returns 1 without running it. Two rows have the code A1,
  // so the 1 below shows the count's way back, not an update.
  e->SetText("UPDATE T SET NAME='x' WHERE CODE=\"A1\"");
  e->ExecSQL();
  ASSERT_EQ(rig->table.execs.size(), 1u);
  EXPECT_EQ(rig->table.execs[0], "UPDATE T SET NAME='x' WHERE CODE=\"A1\"");
  EXPECT_EQ(e->RowsAffected(), 1);
}

TEST_P(MiddlewareLoopback, LocateOnOneAndTwoFields) {
  auto q = rig->Query();
  q->Open();
  EXPECT_TRUE(q->Locate("NAME", TzkVariant::FromString("M\xfcller"), 0));
  EXPECT_EQ(q->FieldByName("ID")->AsInteger(), 3);
  // Fields are split at the semicolon and paired with the array by position. A1 fits rows 1 and 3;
  // ID 1 decides.
  EXPECT_TRUE(q->Locate("CODE;ID", TzkVariant::FromArray({TzkVariant::FromString("A1"), TzkVariant::FromInteger(1)}), 0));
  EXPECT_EQ(q->FieldByName("NAME")->AsString(), "O'Brien");
  // One field also takes a one-item array.
  EXPECT_TRUE(q->Locate("ID", TzkVariant::FromArray({TzkVariant::FromInteger(2)}), 0));
  EXPECT_EQ(q->FieldByName("CODE")->AsString(), "B2");
  // Not found leaves the current row.
  EXPECT_FALSE(q->Locate("CODE;ID", TzkVariant::FromArray({TzkVariant::FromString("B2"), TzkVariant::FromInteger(1)}), 0));
  // B2 belongs to ID 2, so no row matched B2 with 1.
  EXPECT_EQ(q->FieldByName("ID")->AsInteger(), 2);
  EXPECT_FALSE(q->Locate("CODE", TzkVariant::FromString("a1"), 0));  // exact: case counts
  EXPECT_FALSE(q->Locate("NOTES", TzkVariant::FromString(""), 0));   // '' is not Null
  EXPECT_TRUE(q->Locate("NOTES", TzkVariant::Null(), 0));
  // Two fields need an array of values; a single value raises.
  EXPECT_THROW(q->Locate("ID;CODE", TzkVariant::FromInteger(1), 0), EDatabaseError);
}

TEST_P(MiddlewareLoopback, AppendAndEditPostResolveAtOnce) {
  auto q = rig->Query();
  q->Open();
  q->Append();
  q->FieldByName("ID")->SetAsInteger(4);
  q->FieldByName("CODE")->SetAsString("D'4");
  q->FieldByName("NAME")->SetAsString("\"Z\xe9lie\"");
  q->FieldByName("NOTES")->SetAsString("");
  q->FieldByName("ACTIVE")->SetAsBoolean(false);
  q->Post();
  {
    std::lock_guard<std::mutex> lock(rig->table.mutex);
    // ASSERT stops the test here, since the next line indexes the fourth row.
    ASSERT_EQ(rig->table.rows.size(), 4u);
    const auto& row = rig->table.rows[3];
    EXPECT_EQ(row[1].AsAnsiString(), "D'4");
    EXPECT_EQ(row[2].AsAnsiString(), "\"Z\xe9lie\"");
    EXPECT_FALSE(row[3].IsNull());  // '' arrives as '', not Null
    EXPECT_EQ(row[3].AsAnsiString(), "");
    EXPECT_FALSE(row[4].AsBoolean());
  }
  ASSERT_TRUE(q->Locate("ID", TzkVariant::FromInteger(2), 0));
  q->Edit();
  q->FieldByName("NAME")->SetAsString("Renamed");
  // Clear makes the field Null, unlike the empty string posted above.
  q->FieldByName("CODE")->Clear();
  q->Post();
  {
    std::lock_guard<std::mutex> lock(rig->table.mutex);
    EXPECT_EQ(rig->table.rows[1][2].AsAnsiString(), "Renamed");
    EXPECT_TRUE(rig->table.rows[1][3].IsNull());
    EXPECT_TRUE(rig->table.rows[1][1].IsNull());
  }
  EXPECT_EQ(q->FieldByName("NAME")->AsString(), "Renamed");
  // A fresh open sees what the server holds.
  q->Close();
  q->Open();
  EXPECT_TRUE(q->Locate("ID", TzkVariant::FromInteger(4), 0));
  EXPECT_EQ(q->FieldByName("NAME")->AsString(), "\"Z\xe9lie\"");
  EXPECT_FALSE(q->FieldByName("NOTES")->IsNull());
}

TEST_P(MiddlewareLoopback, UnchangedEditSendsNothingAndARefusalKeepsTheEdit) {
  auto q = rig->Query();
  q->Open();
  q->Edit();
  q->FieldByName("NAME")->SetAsString("O'Brien");
  q->Post();
  // The service counts a resolve before it checks anything, so zero means that no change request
  // reached it.
  EXPECT_EQ(rig->table.resolves.load(), 0);
  // A duplicate key is refused: the error is raised, the edit stays, the
  // local rows are unchanged.
  q->Append();
  q->FieldByName("ID")->SetAsInteger(1);
  EXPECT_THROW(q->Post(), EmwException);
  EXPECT_EQ(q->State(), dsInsert);
  q->Cancel();
  EXPECT_EQ(q->RecordCount(), 3);
  // An update whose key no longer exists on the server reaches no row.
  {
    std::lock_guard<std::mutex> lock(rig->table.mutex);
    // The client still holds key 1 while the server's row now has 100. The update compares 1 with
    // 100, 2 and 3 and changes nothing.
    rig->table.rows[0][0] = TzkVariant::FromInteger(100);
  }
  q->First();
  q->Edit();
  q->FieldByName("NAME")->SetAsString("Lost");
  EXPECT_THROW(q->Post(), EmwException);
  EXPECT_EQ(q->State(), dsEdit);
  q->Cancel();
  EXPECT_EQ(q->FieldByName("NAME")->AsString(), "O'Brien");
}

TEST_P(MiddlewareLoopback, TwoKeyFieldsIdentifyTheRowByOriginalValues) {
  auto q = rig->Query();
  q->KeyFields = "CODE;ID";
  q->Open();
  ASSERT_TRUE(q->Locate("ID", TzkVariant::FromInteger(3), 0));
  q->Edit();
  // The request must carry A1 and 3 as key values and C3 only as the new value; a search for C3
  // would find no row.
  q->FieldByName("CODE")->SetAsString("C3");  // a key changes: found by its old value
  q->Post();
  std::lock_guard<std::mutex> lock(rig->table.mutex);
  EXPECT_EQ(rig->table.rows[2][1].AsAnsiString(), "C3");
  // Row 1 has the same old code but another ID, so it must stay as it was.
  EXPECT_EQ(rig->table.rows[0][1].AsAnsiString(), "A1");
}

TEST_P(MiddlewareLoopback, UnknownServiceIsRefused) {
  auto q = rig->Query();
  q->QueryService = "NO_SUCH";
  try {
    q->Open();
    FAIL() << "opened";
  } catch (const EmwException& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH"), std::string::npos) << e.what();
  }
  // A failed open leaves the query closed.
  EXPECT_FALSE(q->Active());
}

// The lambda gives the test names a readable ending, Tcp or Local; gtest needs these to be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(Transports, MiddlewareLoopback, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Tcp") : std::string("Local"); });

}  // namespace
