// The data fix-ups of the hotel selection window: GUIDs for the appointments
// of the older-format hotels (mode "20"), call-goal descriptions (mode
// "21"), the trim of the lost-business codes (mode "22") and the table check
// (mode "26"). Like every action they catch nothing: an error ends the
// action at the hotel (or table) where it happened.
#include <string_view>

#include "MyGlobals.h"
#include "Reports.h"
#include "zkdbQuery.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkplDbfTable.h"
#include "zksrFileSystem.h"

namespace {

// The appointment table of an older-format hotel, in its local folder.
constexpr const char* kAppointmentTable = "APPT2.DBF";
constexpr const char* kGuidField = "sguid";
// A braced GUID text as NewGuidText makes it.
constexpr size_t kGuidLength = 38;

// The tables the table check opens, in order.
constexpr const char* kCheckedTables[] = {"Account", "Contacts", "Chg_Log", "Chg_Log2", "Groups",
                                          "DailyRM", "DailyFB",  "FBItems", "MenuItem", "SaleCall",
                                          "Traces",  "Sale",     "UserLog", "Auth_Tot", "LostBus"};

std::string FixupTrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Gives every row of the open appointment table whose GUID field reads
// empty a new GUID. Refuses the table, before any row is written, when the
// field cannot hold a whole GUID.
void FillGuids(TzkDbfTable& table, int field) {
  const TzkDbfField& f = table.Fields()[static_cast<size_t>(field)];
  if (f.Type != 'C' || f.Length < kGuidLength)
    throw Exception(zkFormat("Field '%s' of table \"%s\" cannot hold a GUID of %u characters (%s field of length %u)",
                             f.Name, table.FileName(), static_cast<uint32_t>(kGuidLength),
                             f.Type == 'C' ? "character" : "non-character", static_cast<uint32_t>(f.Length)));
  for (table.First(); !table.Eof(); table.Next()) {
    if (!table.FieldText(field).empty()) continue;
    table.Edit();
    table.SetFieldText(field, NewGuidText());
    table.Post();
  }
}

}  // namespace

void TReports::UpdateGUID() {
  const std::vector<std::string> codes = SelectedHotelCodes;
  for (const std::string& code : codes) {
    LoadCurrentHotel(code);
    // A hotel kept in the engine's own format has no local folder; it is
    // skipped without looking for the table in the working folder.
    if (CurHotelLocalFolder.empty()) continue;
    const std::string path = zkToolJoinPath(zkToolMapWindowsPath(CurHotelLocalFolder), kAppointmentTable);
    if (!zkFileSystem().FileExists(path)) continue;
    TzkDbfTable table;
    table.Open(path);
    Status(rlGuid, SReportsUpdating + code);
    const int field = table.FindField(kGuidField);
    if (field < 0) continue;
    try {
      FillGuids(table, field);
    } catch (...) {
      // The rows posted before the error stay changed: make them durable
      // too, then let the first error end the action.
      try {
        table.DataSync();
      } catch (...) {
      }
      throw;
    }
    table.DataSync();
  }
}

void TReports::SetCallGoalDescription() {
  TmwClientQuery& goals = *qTable1_;
  TmwClientQuery& codes = *qTable2_;
  const std::vector<std::string> selected = SelectedHotelCodes;
  for (const std::string& code : selected) {
    LoadCurrentHotel(code);
    if (CurHotelDbType != "ZK1") continue;
    ConnectHotel(true);
    OpenHotelTable(goals, "CALLGOAL");
    OpenHotelTable(codes, "SALECODE");
    for (goals.First(); !goals.Eof(); goals.Next()) {
      const std::string saleCode = goals.FieldByName("SALE_CODE")->AsString();
      const std::string description = codes.Locate("sale_code", TzkVariant::FromString(saleCode), {})
                                          ? codes.FieldByName("sale_desc")->AsString()
                                          : std::string(SUnknownCallType);
      goals.Edit();
      goals.FieldByName("sale_desc")->SetAsString(description);
      goals.Post();
    }
  }
}

void TReports::CheckLostBusiness() {
  TmwClientQuery& q = *qTable1_;
  const std::vector<std::string> selected = SelectedHotelCodes;
  for (const std::string& code : selected) {
    LoadCurrentHotel(code);
    Status(rlProcess, SProcessing + code);
    if (CurHotelDbType != "ZK1") continue;
    ConnectHotel();
    q.Close();
    q.KeyFields = "SGUID";
    q.TableName = "LOSTBUS";
    q.SetText("Select Trace_Code, Call_Type, Lost_Code, SGUID From LOSTBUS ");
    q.Open();
    for (q.First(); !q.Eof(); q.Next()) {
      TField* fields[] = {q.FieldByName("call_type"), q.FieldByName("lost_code"), q.FieldByName("trace_code")};
      q.Edit();
      // A NULL code stays NULL: only texts are trimmed and stored back.
      for (TField* field : fields) {
        if (!field->IsNull()) field->SetAsString(FixupTrimBlanks(field->AsString()));
      }
      q.Post();
    }
  }
  Status(rlProcess, SReportsAllFinished);
}

void TReports::CheckTables() {
  // The window's own engine query, on its session and without a database,
  // whatever hotels are selected.
  TzkQuery& q = *checkQuery_;
  for (const char* table : kCheckedTables) {
    Status(rlCheck, std::string(SReportsChecking) + table);
    q.SetActive(false);
    q.SetSQL(std::string("Select * From ") + table);
    q.SetActive(true);
  }
}
