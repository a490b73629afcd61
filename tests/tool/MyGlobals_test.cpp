// The shared globals: text helpers, GUID texts, the hotel connection table
// loaded from a LogPath table, the current hotel and the tool's folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "MyGlobals.h"
#include "ToolTestFixture.h"
#include "zkllRandom.h"

namespace {

// The pad is appended whole until the text reaches the length, and a text that starts out longer
// is cut, so 25 letters at length 20 come back as the first 20. A length of zero or below stands
// for a width of 80: "A" gains 79 pad characters. An empty pad, or one holding a single NUL, falls
// back to blanks.
TEST(MyGlobals, PadRight) {
  struct Case {
    std::string text;
    int length;
    std::string pad;
    std::string expected;
  };
  const std::string twentyFive = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  const Case cases[] = {
      {"Y", 20, " ", "Y" + std::string(19, ' ')},
      {twentyFive, 20, " ", twentyFive.substr(0, 20)},
      {"ABCD", 5, "xyz", "ABCDxyz"},  // a multi-character pad overshoots
      {"A", 3, "", "A  "},
      {"A", 3, std::string(1, '\0'), "A  "},
      {"A", 0, " ", "A" + std::string(79, ' ')},
      {"A", -4, "-", "A" + std::string(79, '-')},
      {"ABC", 3, " ", "ABC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, PadRight(c.text, c.length, c.pad)) << c.text << "/" << c.length;
}

// CopyFrom counts positions from 1. A count of zero or less takes the rest of the text, so ("abc",
// 2, 0) gives "bc"; a count past the end is clipped and a start past the end gives an empty text.
TEST(MyGlobals, CopyFromBlanksRepeatChar) {
  struct Case {
    const char* text;
    int start;
    int count;
    const char* expected;
  };
  const Case cases[] = {
      {"abc", 4, 1, ""},  {"abc", 2, 0, "bc"}, {"abc", 2, -1, "bc"}, {"abc", 1, 2, "ab"},
      {"abc", 3, 9, "c"}, {"", 1, 1, ""},      {"abc", 9, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, CopyFrom(c.text, c.start, c.count)) << c.text << " " << c.start << " " << c.count;
  // Negative counts behave like zero rather than raising.
  for (const int n : {0, -1, -100}) {
    EXPECT_EQ("", Blanks(n));
    EXPECT_EQ("", RepeatChar('*', n));
  }
  EXPECT_EQ("   ", Blanks(3));
  EXPECT_EQ("**", RepeatChar('*', 2));
}

TEST(MyGlobals, NewGuidTextShapeAndDistinctValues) {
  // Braces around upper-case hex digits grouped 8-4-4-4-12: 32 digits, 4 hyphens and 2 braces, 38
  // characters in all.
  const std::regex shape("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string text = NewGuidText();
    // ASSERT ends the test at the first malformed text instead of reporting up to 10000 of them.
    ASSERT_TRUE(std::regex_match(text, shape)) << text;
    seen.insert(text);
  }
  // The set drops repeats, so any duplicate would leave it with fewer than 10000 entries.
  EXPECT_EQ(10000u, seen.size());
}

// A failing random source raises; the empty text that would make the key
// sguid ambiguous never arises.
TEST(MyGlobals, NewGuidTextRaisesWhenTheSourceFails) {
  // The setter hands back the source it replaces. That one must be reinstalled below, or later
  // tests in the same process would draw from the throwing source.
  const TzkGuidSource previous = zkSetGuidSourceForTesting([]() -> TGUID { throw EOSError("no randomness", 5); });
  // EXPECT rather than ASSERT: a failure here must still reach the line that restores the source.
  EXPECT_THROW(NewGuidText(), EOSError);
  zkSetGuidSourceForTesting(previous);
}

TEST(MyGlobals, Folders) {
  // The drive letter is dropped and each backslash becomes a slash.
  EXPECT_EQ("/KRM/", zkToolMapWindowsPath("C:\\KRM\\"));
  EXPECT_EQ("/korl/data", zkToolMapWindowsPath("\\korl\\data"));
  // A slash is inserted only when the folder does not already end in a separator; a trailing
  // backslash counts as one and is kept.
  EXPECT_EQ("/a/b", zkToolJoinPath("/a", "b"));
  EXPECT_EQ("/a/b", zkToolJoinPath("/a/", "b"));
  EXPECT_EQ("/a\\b", zkToolJoinPath("/a\\", "b"));

  const char* savedTool = std::getenv("KORL_TOOL_DIR");
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv.
  // Afterwards the pointer is only tested for null, to know whether there is a value to restore.
  const std::string tool = savedTool ? savedTool : "";
  const char* savedData = std::getenv("KORL_DATA_ROOT");
  const std::string data = savedData ? savedData : "";
  setenv("KORL_TOOL_DIR", "/opt/korl", 1);
  EXPECT_EQ("/opt/korl/", zkToolExeFolder());
  unsetenv("KORL_TOOL_DIR");
  // Without the variable the folder depends on where the test runs, so only its form is checked:
  // absolute, with a closing slash.
  const std::string exe = zkToolExeFolder();
  EXPECT_EQ('/', exe.front());
  EXPECT_EQ('/', exe.back());
  setenv("KORL_DATA_ROOT", "/srv/hotels/", 1);
  EXPECT_EQ("/srv/hotels/", zkToolDataDefault("C:\\KRM\\"));
  unsetenv("KORL_DATA_ROOT");
  // With the variable unset, the default passed in is used, mapped from its Windows form.
  EXPECT_EQ("/KRM/", zkToolDataDefault("C:\\KRM\\"));
  // No else branch is needed: both variables are unset by now, which is already the right state if
  // they were not set before.
  if (savedTool) setenv("KORL_TOOL_DIR", tool.c_str(), 1);
  if (savedData) setenv("KORL_DATA_ROOT", data.c_str(), 1);
}

// ---- Hotel connections from a LogPath table -----------------------------------------

class HotelConnectionsTest : public ToolTest {
 protected:
  // The hotel list and the CurHotel values are globals, so they are cleared before and after each
  // test. ExeFolder names the same folder in which MakeLogPath creates its table.
  void SetUp() override {
    zkClearToolGlobals();
    fs_.CreateFolder("/tool");
    fs_.SyncFolder("/");
    Configure(engines_);
    ExeFolder = "/tool/";
  }
  void TearDown() override { zkClearToolGlobals(); }

  // Each row must give its values in the order of kColumns. Every column is text, the port
  // included, which lets a test store a port that is not a number.
  void MakeLogPath(const std::vector<std::vector<const char*>>& rows) {
    std::vector<TTestColumn> columns;
    for (const char* name : kColumns) columns.push_back({name, zktNullString, 60});
    CreateTable(engines_, "/tool", "LogPath", columns);
    AddRows(engines_, "/tool", "LogPath", rows);
  }

  static constexpr const char* kColumns[] = {"database",  "aliasname",     "localdatabase", "region_no",
                                             "sortorder", "managementco",  "region_name",   "franchisename",
                                             "brand",     "owner",         "aliaspath",     "connectiontype",
                                             "ip",        "port",          "transport"};
  TzkToolEngineSet engines_;
};

// A missing table is not an error: the load returns normally and leaves the list empty.
TEST_F(HotelConnectionsTest, WithoutTheTableNothingIsLoaded) {
  LoadHotelConnections(engines_.Database(), engines_.Table());
  EXPECT_TRUE(HotelConnections.empty());
}

TEST_F(HotelConnectionsTest, LoadAndSelect) {
  // H1 has an empty localdatabase and becomes "ZK1"; H2 has a folder there and becomes "ADS". BAD
  // and FAR differ from a usable row in their port.
  MakeLogPath({
      {"H1", "Harbour", "", "3", "10", "M", "North", "F", "B", "O", "/hotels/h1", "Remote", "10.0.0.1", "3000", "bin"},
      {"H2", "Garden", "/ads/h2/", "4", "20", "M", "South", "F", "B", "O", "/hotels/h2", "Local", "", "", "bin"},
      {"BAD", "Bad", "", "1", "1", "", "", "", "", "", "", "Remote", "h", "30x", ""},
      {"FAR", "Far", "", "1", "1", "", "", "", "", "", "", "Remote", "h", "70000", ""},
  });
  LoadHotelConnections(engines_.Database(), engines_.Table());
  // All four rows load, because the port stays text here and is only converted when a hotel is
  // selected.
  ASSERT_EQ(4u, HotelConnections.size());
  // The management, region name, franchise, brand and owner texts of the row are not carried over,
  // while the code and the alias each appear twice.
  const THotelConnection h1 = {"H1",  "Harbour", "",       " ",        "3",    "10",  "ZK1",
                               "/hotels/h1", "Harbour", "Remote", "10.0.0.1", "3000", "bin", "H1"};
  EXPECT_EQ(h1, HotelConnections[0]);
  EXPECT_EQ("ADS", HotelConnections[1][hcDatabaseType]);

  LoadCurrentHotel("H1");
  EXPECT_EQ("ZK1", CurHotelDbType);
  EXPECT_EQ("Remote", CurHotelConnectionType);
  EXPECT_EQ("10.0.0.1", CurHotelHost);
  EXPECT_EQ(3000, CurHotelPort);
  EXPECT_EQ("bin", CurHotelStreamFormat);
  EXPECT_EQ("H1", CurHotelDatabase);

  LoadCurrentHotel("H2");
  EXPECT_EQ("ADS", CurHotelDbType);
  EXPECT_EQ("/ads/h2/", CurHotelLocalFolder);
  // Zero also shows that the 3000 left by H1 was overwritten.
  EXPECT_EQ(0, CurHotelPort);  // empty port

  // A bad port, a port beyond 65535 and an unknown code raise and leave the
  // current hotel as it was; the code is compared with its case.
  EXPECT_EQ("'30x' is not a valid integer value", MessageOf([] { LoadCurrentHotel("BAD"); }));
  EXPECT_EQ("'70000' is not a valid port number", MessageOf([] { LoadCurrentHotel("FAR"); }));
  EXPECT_EQ("Hotel 'h1' is not in the hotel list", MessageOf([] { LoadCurrentHotel("h1"); }));
  EXPECT_EQ("H2", CurHotelDatabase);
  EXPECT_EQ(0, CurHotelPort);

  // A second load appends every row again; the first row of a code wins.
  engines_.OpenFolder("/tool");
  // The first row's port is changed in the table from 3000 to 4000, so that the copy made by the
  // second load can be told from the first.
  engines_.Table().SetTableName("LogPath");
  engines_.Table().Open();
  engines_.Table().First();
  engines_.Table().Edit();
  engines_.Table().FieldByName("port")->SetAsString("4000");
  engines_.Table().Post();
  // The same table object is handed to the load below, so it is closed first.
  engines_.Table().Close();
  LoadHotelConnections(engines_.Database(), engines_.Table());
  ASSERT_EQ(8u, HotelConnections.size());
  // The first load fills indexes 0 to 3, which puts the second copy of H1 at 4.
  EXPECT_EQ("4000", HotelConnections[4][hcPort]);
  LoadCurrentHotel("H1");
  EXPECT_EQ(3000, CurHotelPort);
}

}  // namespace
