/*
 * Runs bulk maintenance over the checked folders on the window's single engine set. FindAll fills
 * the folder list; each job then walks the checked names, calls OpenFolder to repoint the database
 * and reuses the same table component. Structure and index jobs execute SQL, built here or taken
 * from the inputs, while the address, padding and check jobs walk rows with the table's cursor. No
 * job starts a transaction of its own, so work finished before an exception is not undone here.
 */
#include "UpdateDatabase.h"

#include <algorithm>

#include "MyGlobals.h"
#include "zkllClock.h"
#include "zkllNumConvert.h"
#include "zksrFileSystem.h"

// BitBtn9Click opens these in this order. The size is fixed in the declaration, so it must change
// with the list; a larger size would leave null names at the end.
const char* const zkCheckedTables[31] = {
    "PaceRms", "PaceRms2", "PaceFB",   "Account", "Contacts", "Chg_Log", "Chg_Log2", "FBChangeLog",
    "Groups",  "DailyRM",  "DailyFB",  "FBItems", "MenuItem", "FBCateg", "HoldAll",  "Payments",
    "SaleCall", "Traces",  "Sales",    "UserLog", "Auth_Tot", "LostBus", "ImpLog",   "Imported",
    "Appt2",   "Actions",  "SgBud",    "CGoals",  "PGoals",   "EventCalendar", "Users"};

namespace {

// The row counter of the table check is repainted at most this often.
constexpr uint64_t kCounterRepaintMs = 50;

bool TypeWithoutLength(const std::string& type) {
  // The comparison is exact: INTEGER is written without a length, while "integer" would be given
  // one in brackets.
  static const char* const kTypes[] = {"BOOLEAN", "DATE", "CLOB", "DOUBLE PRECISION", "INTEGER", "DATETIME"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&type](const char* t) { return type == t; });
}

// The text units a field stores, 0 when it has no fixed limit.
int FieldUnits(const TField& field) {
  switch (field.DataType()) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
      return field.Size();
    default:
      return 0;
  }
}

}  // namespace

// ---- Statement texts ----------------------------------------------------------

std::string zkTrimBlanks(const std::string& text) {
  // Strips only spaces, not tabs or line ends. For "  A B " the first non-blank is at 2 and the
  // last at 4, so 3 characters are kept.
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Table Sales, field Code, type VARCHAR and length 20 end in "ADD COLUMN Code VARCHAR(20)"; with
// INTEGER the length is left out.
std::string zkAddColumnStatement(const std::string& table, const std::string& field, const std::string& type,
                                 const std::string& length) {
  std::string text = " ALTER TABLE " + table + " ADD COLUMN " + field + " " + type;
  if (!TypeWithoutLength(type)) text += "(" + length + ")";
  return text;
}

std::string zkDropColumnStatement(const std::string& table, const std::string& field) {
  return " ALTER TABLE " + table + " DROP COLUMN " + field;
}

// Changes a column's length by way of a copy. For Code, the data goes to TEMPCode, Code is dropped
// and made again at the new length, and the data comes back. Between the first DROP and the second
// UPDATE the data is only in TEMPCode, so the order must hold, and after a failure there TEMPCode
// is the column to recover from.
std::vector<std::string> zkExpandColumnStatements(const std::string& table, const std::string& field,
                                                  const std::string& type, const std::string& length) {
  const std::string f = zkTrimBlanks(field);
  return {"ALTER TABLE " + table + " ADD COLUMN TEMP" + f + " " + type + "(" + length + ")",
          "UPDATE " + table + " SET TEMP" + f + "=" + f,
          "ALTER TABLE " + table + " DROP COLUMN " + f,
          "ALTER TABLE " + table + " ADD COLUMN " + f + " " + type + "(" + length + ")",
          "UPDATE " + table + " SET " + f + "=TEMP" + f,
          "ALTER TABLE " + table + " DROP COLUMN TEMP" + f};
}

// ---- The window --------------------------------------------------------------------

TUpdateDatabase::TUpdateDatabase(IzkStatusSink& status, IzkMessageSink& messages)
    : status_(status), messages_(messages) {
  inputs_.InitialDirectory = zkToolDataDefault(zkDefaultDataRoot);
}

std::vector<std::string> TUpdateDatabase::CheckedFolders() const {
  std::vector<std::string> folders;
  for (const TUpdateDatabaseFolder& folder : inputs_.Folders) {
    if (folder.Checked) folders.push_back(folder.Name);
  }
  return folders;
}

void TUpdateDatabase::OpenFolder(const std::string& folder) {
  engines_.OpenFolder(zkToolJoinPath(inputs_.InitialDirectory, folder));
}

void TUpdateDatabase::Button1Click() { FindAll(inputs_.InitialDirectory); }

void TUpdateDatabase::FindAll(const std::string& root) {
  TzkFileSystem& fs = zkFileSystem();
  if (!fs.FolderExists(root)) return;
  for (const TzkFolderEntry& entry : fs.ListFolder(root)) {
    // The search goes one level deep. Files and names starting with a dot are passed over, as are
    // folders that are read-only or give no information.
    if (entry.Type != TzkEntryType::Folder || entry.Name.empty() || entry.Name[0] == '.') continue;
    const auto info = fs.GetInfo(zkToolJoinPath(root, entry.Name));
    if (!info || info->ReadOnly) continue;
    inputs_.Folders.push_back({entry.Name, false});
  }
}

void TUpdateDatabase::Button2Click() {
  for (TUpdateDatabaseFolder& folder : inputs_.Folders) folder.Checked = true;
}

void TUpdateDatabase::Button3Click() {
  for (TUpdateDatabaseFolder& folder : inputs_.Folders) folder.Checked = false;
}

void TUpdateDatabase::NewUpdateDatabase2() {
  const std::string& table = inputs_.TableName;
  const std::string& field = inputs_.FieldName;
  const std::string& type = inputs_.FieldType;
  const std::string length = zkTrimBlanks(inputs_.Length);
  if (!table.empty() && !field.empty()) {
    TzkTable& t = engines_.Table();
    for (const std::string& folder : CheckedFolders()) {
      Status(udlUpdate, SChecking + table);
      OpenFolder(folder);
      t.SetTableName(table);
      engines_.Query().SetSQL("");
      t.Open();
      // With neither flag set the job adds the field. FindField looks at the open table, but the
      // ALTER runs with it closed, so the decision is carried across the Close in the statement
      // text. A folder that already has the field gets no statement, so a second run adds nothing.
      if (!inputs_.RemoveField && !inputs_.ExpandField) {
        std::string statement;
        if (t.FindField(field) == nullptr) statement = zkAddColumnStatement(table, field, type, length);
        t.Close();
        if (!statement.empty()) {
          Status(udlUpdate, SUpdating + folder);
          engines_.Execute(statement);
        }
      }
      if (inputs_.RemoveField) {
        t.Close();
        Status(udlUpdate, SUpdating + folder);
        engines_.Execute(zkDropColumnStatement(table, field));
      }
      if (inputs_.ExpandField) {
        Status(udlUpdate, SUpdating + folder);
        t.Close();
        for (const std::string& statement : zkExpandColumnStatements(table, field, type, length))
          engines_.Execute(statement);
      }
    }
  }
  Status(udlUpdate, SAllFinished);
}

void TUpdateDatabase::BitBtn3Click() {
  const std::string& table = inputs_.AddressTableName;
  std::vector<std::string> notSplit;
  if (!table.empty()) {
    TzkTable& t = engines_.Table();
    for (const std::string& folder : CheckedFolders()) {
      Status(udlAddress, SChecking + table);
      OpenFolder(folder);
      t.SetTableName(table);
      t.Open();
      TField* addr1 = t.FieldByName("addr1");
      int row = 0;
      for (t.First(); !t.Eof(); t.Next()) {
        ++row;
        const std::string s = zkTrimBlanks(addr1->AsString());
        Status(udlAddress, s);
        const size_t cr = s.find('\r');
        // A single-line address is still written back, which removes surrounding blanks from the
        // stored text.
        if (cr == std::string::npos) {
          t.Edit();
          addr1->SetAsString(s);
          t.Post();
          continue;
        }
        // The second line: everything after the first CR and one LF right
        // behind it. A row whose addr2 already holds text, or whose second
        // line does not fit, is left as it is and named afterwards.
        size_t restAt = cr + 1;
        // For "12 Main St\r\nSuite 4" the CR is at 10, the LF at 11 is stepped over and the rest
        // is "Suite 4"; a further CR would stay inside it.
        if (restAt < s.size() && s[restAt] == '\n') ++restAt;
        const std::string rest = s.substr(restAt);
        TField* addr2 = t.FieldByName("addr2");
        const int units = FieldUnits(*addr2);
        // Tested before Edit, so a row that is passed over never enters edit state. A limit of 0
        // units lets a second line of any length through.
        if (!zkTrimBlanks(addr2->AsString()).empty() || (units > 0 && rest.size() > static_cast<size_t>(units))) {
          notSplit.push_back(folder + " row " + std::to_string(row));
          continue;
        }
        t.Edit();
        addr1->SetAsString(s.substr(0, cr));
        addr2->SetAsString(rest);
        t.Post();
      }
    }
  }
  Status(udlAddress, SAllFinished);
  if (!notSplit.empty()) {
    std::string text = SAddressNotSplit;
    for (size_t i = 0; i < notSplit.size(); ++i) {
      if (i > 0) text += ", ";
      text += notSplit[i];
    }
    messages_.Message(text);
  }
}

void TUpdateDatabase::UpdateIndexes() {
  const std::string& table = inputs_.IndexTableName;
  TzkTable& t = engines_.Table();
  for (const std::string& folder : CheckedFolders()) {
    Status(udlIndex, SChecking + table);
    OpenFolder(folder);
    t.SetTableName(table);
    t.Open();
    t.Close();
    // The drop runs before the create so that an index can be rebuilt under the same name; an
    // empty text skips its step. The statements name their own table, so IndexTableName decides
    // only which table is opened above.
    if (!inputs_.DropIndex.empty()) {
      Status(udlIndex, SUpdating + folder);
      engines_.Execute(inputs_.DropIndex);
    }
    if (!inputs_.CreateIndex.empty()) {
      Status(udlIndex, SUpdating + folder);
      engines_.Execute(inputs_.CreateIndex);
    }
  }
  Status(udlIndex, SAllFinished);
}

void TUpdateDatabase::BitBtn7Click() {
  const int32_t n = zkStrToInt32(inputs_.Misc5Position);
  const std::string& fieldName = inputs_.Misc5FieldName;
  if (n > 0) {
    TzkTable& t = engines_.Table();
    for (const std::string& folder : CheckedFolders()) {
      OpenFolder(folder);
      t.SetTableName("SYSTEM.ZK1");
      t.Open();
      TField* field = t.FieldByName(fieldName);
      for (t.First(); !t.Eof(); t.Next()) {
        // Asks for n characters from position 1 and appends 20 - n blanks: with n = 8 a longer
        // text becomes 8 characters and 12 blanks, 20 in all.
        const std::string value = CopyFrom(field->AsString(), 1, n) + Blanks(20 - n);
        t.Edit();
        field->SetAsString(value);
        t.Post();
      }
    }
  }
  Status(udlMisc5, SAllFinished);
}

void TUpdateDatabase::BitBtn9Click() {
  TzkTable& t = engines_.Table();
  engines_.DataSource().SetDataSet(&t);
  for (const std::string& folder : CheckedFolders()) {
    Status(udlCheck1, SChecking + folder);
    OpenFolder(folder);
    for (const char* name : zkCheckedTables) {
      Status(udlCheck2, std::string(SChecking) + name);
      // One component serves all the tables, so the previous one is closed before the name
      // changes.
      t.Close();
      t.SetTableName(name);
      t.Open();
      t.First();
      // The counter is repainted at most every kCounterRepaintMs and once
      // more at the end of the table, so it always ends on the last value.
      int row = 0;
      int shown = 0;
      uint64_t shownAt = 0;
      while (!t.Eof()) {
        ++row;
        const uint64_t now = zkTickCount64();
        // The first row is painted at once because shown is still 0. With rows reached at 0, 30
        // and 60 ms, rows 1 and 3 are painted and row 2 is passed over.
        if (shown == 0 || now - shownAt >= kCounterRepaintMs) {
          Status(udlCheck3, std::to_string(row));
          shown = row;
          shownAt = now;
        }
        t.Next();
      }
      // Paints a last row that the interval held back, such as row 4 at 70 ms. An empty table has
      // 0 on both sides and leaves the counter's old text.
      if (row != shown) Status(udlCheck3, std::to_string(row));
    }
  }
  Status(udlCheck3, SAllFinished);
}
