// The table steps of the maintenance tool's table-structure window, run on a
// real folder through one database and one table component, as the window
// runs them: re-pointing the database at a hotel folder, probing a table for
// a field, splitting a two-line address, cutting a settings field of
// "SYSTEM.ZK1", and reading the fixed list of tables row by row under a
// grid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkdbDatasetTestUtils.h"

namespace {

// The fixed list the table check reads, in its order.
const char* const kCheckedTables[] = {
    "PaceRms",  "PaceRms2", "PaceFB",   "Account", "Contacts", "Chg_Log",  "Chg_Log2",      "FBChangeLog",
    "Groups",   "DailyRM",  "DailyFB",  "FBItems", "MenuItem", "FBCateg",  "HoldAll",       "Payments",
    "SaleCall", "Traces",   "Sales",    "UserLog", "Auth_Tot", "LostBus",  "ImpLog",        "Imported",
    "Appt2",    "Actions",  "SgBud",    "CGoals",  "PGoals",   "EventCalendar", "Users"};

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A grid's view of the table: ten rows.
class TGridLink : public TDataLink {
 public:
  int changes = 0;

 protected:
  void DataSetChanged() override { ++changes; }
};

class ToolStepsTest : public ClientTest {
 protected:
  void SetUp() override {
    fs_.CreateFolder("/krm");
    fs_.CreateFolder("/krm/hotel1");
    fs_.CreateFolder("/krm/hotel2");
    fs_.SyncFolder("/krm");
    database_ = MakeDatabase("/krm/hotel1", "Database");
    table_ = TComponent::Create<TzkTable>();
    table_->SetName("Table1");
    table_->SetDatabase(database_.get());
    for (const char* folder : {"hotel1", "hotel2"}) {
      OpenFolder(folder);
      MakeHotel(static_cast<int>(folder[5] - '0'));
    }
  }
  void TearDown() override {
    table_.reset();
    database_.reset();
  }

  // The window's "open the folder" steps.
  void OpenFolder(const std::string& folder) {
    table_->Close();
    database_->Deactivate();
    database_->SetAliasPath(root_ + folder);
    database_->Activate();
  }

  void Create(const std::string& name, const std::vector<std::pair<const char*, TzkFieldType>>& fields) {
    TzkDataDictionary dict;
    for (const auto& [field, type] : fields)
      dict.GetFieldsDescriptor()->AddField(field, "", nullptr, type,
                                           type == zktNullString || type == zktShortString ? 60 : 0, 0, false);
    ASSERT_EQ(0, database_->EngineDatabase()->CreateTable(false, name, false, 0, &dict, ""));
  }

  // Every listed table with `n` rows; Account with addresses; SYSTEM with
  // the settings field.
  void MakeHotel(int n) {
    for (const char* name : kCheckedTables) {
      if (std::string(name) == "Account") {
        Create(name, {{"ID", zktInt32}, {"addr1", zktNullString}, {"addr2", zktNullString}});
      } else {
        Create(name, {{"ID", zktInt32}});
      }
      table_->SetTableName(name);
      table_->Open();
      for (int i = 1; i <= n + 1; ++i) {
        table_->Append();
        table_->FieldByName("ID")->SetAsInteger(i);
        table_->Post();
      }
      table_->Close();
    }
    Create("SYSTEM", {{"MISC5", zktShortString}});
    table_->SetTableName("SYSTEM");
    table_->Open();
    table_->Append();
    table_->FieldByName("MISC5")->SetAsString("ABCDEFGH");
    table_->Post();
    table_->Close();
    table_->SetTableName("Account");
    table_->Open();
    table_->First();
    table_->Edit();
    table_->FieldByName("addr1")->SetAsString("  12 Harbour Road\r\nSuite 4  ");
    table_->Post();
    table_->Next();
    table_->Edit();
    table_->FieldByName("addr1")->SetAsString(" Main Street 1 ");
    table_->Post();
    table_->Close();
  }

  const std::string root_ = "/krm/";
  TzkComponentPtr<TzkDatabase> database_;
  TzkComponentPtr<TzkTable> table_;
};

TEST_F(ToolStepsTest, TableStepsOfTheStructureWindow) {
  const std::vector<std::string> checked = {"hotel1", "hotel2"};

  // Probe a field: the statement is built only where the table lacks it.
  std::vector<std::string> updating;
  for (const std::string& folder : checked) {
    OpenFolder(folder);
    table_->SetTableName("ACCOUNT");
    table_->Open();
    if (table_->FindField("ADDR1") == nullptr) updating.push_back(folder);
    if (table_->FindField("ZIP") == nullptr) updating.push_back(folder + ":ZIP");
    table_->Close();
  }
  EXPECT_EQ((std::vector<std::string>{"hotel1:ZIP", "hotel2:ZIP"}), updating);

  // Address split.
  for (const std::string& folder : checked) {
    OpenFolder(folder);
    table_->SetTableName("Account");
    table_->Open();
    table_->First();
    while (!table_->Eof()) {
      const std::string s = Trim(table_->FieldByName("addr1")->AsString());
      const size_t cr = s.find('\r');
      const size_t lf = s.find('\n');
      table_->Edit();
      if (cr != std::string::npos) {
        const size_t c = cr + 1;  // 1-based
        const size_t n = lf == std::string::npos ? 0 : lf + 1;
        table_->FieldByName("addr1")->SetAsString(s.substr(0, c - 1));
        table_->FieldByName("addr2")->SetAsString(c + 1 < s.size() ? s.substr(c + 1, s.size() - n) : std::string());
      } else {
        table_->FieldByName("addr1")->SetAsString(s);
      }
      table_->Post();
      table_->Next();
    }
    table_->First();
    EXPECT_EQ("12 Harbour Road", table_->FieldByName("addr1")->AsString()) << folder;
    EXPECT_EQ("Suite 4", table_->FieldByName("addr2")->AsString()) << folder;
    table_->Next();
    EXPECT_EQ("Main Street 1", table_->FieldByName("addr1")->AsString()) << folder;
    EXPECT_TRUE(table_->FieldByName("addr2")->IsNull()) << folder;
  }

  // Settings-field cut at position 5 of "SYSTEM.ZK1" (the name carries the
  // extension).
  const int position = 5;
  for (const std::string& folder : checked) {
    OpenFolder(folder);
    table_->SetTableName("SYSTEM.ZK1");
    table_->Open();
    table_->First();
    while (!table_->Eof()) {
      const std::string value = table_->FieldByName("MISC5")->AsString();
      std::string cut = value.substr(0, position);
      if (position < 20) cut.append(static_cast<size_t>(20 - position), ' ');
      table_->Edit();
      table_->FieldByName("MISC5")->SetAsString(cut);
      table_->Post();
      table_->Next();
    }
    table_->First();
    EXPECT_EQ("ABCDE               ", table_->FieldByName("MISC5")->AsString()) << folder;
  }

  // Table check: every listed table read row by row under a grid.
  auto source = TComponent::Create<TDataSource>();
  source->SetName("DataSource1");
  source->SetDataSet(table_.get());
  TGridLink grid;
  grid.SetBufferCount(10);
  grid.SetDataSource(source.get());
  int totalRows = 0;
  for (const std::string& folder : checked) {
    OpenFolder(folder);
    for (const char* name : kCheckedTables) {
      table_->Close();
      table_->SetTableName(name);
      table_->Open();
      table_->First();
      int row = 0;
      while (!table_->Eof()) {
        ++row;
        table_->Next();
      }
      EXPECT_EQ(folder == "hotel1" ? 2 : 3, row) << folder << " " << name;
      totalRows += row;
      EXPECT_EQ(10, table_->BufferCount());
    }
  }
  EXPECT_EQ(31 * 5, totalRows);
  EXPECT_GT(grid.changes, 0);

  // A missing table stops the run with the client's error naming the table
  // component.
  table_->Close();
  table_->SetTableName("NoSuchTable");
  std::string message;
  try {
    table_->Open();
  } catch (const EzkDatabaseError& e) {
    message = e.Message();
  }
  EXPECT_EQ(0u, message.find("Zelkor: Table1: ")) << message;
}

}  // namespace
