/*
 * Runs a paged tool window in which the mode code in ReportsMode decides the enabled pages, the
 * inputs that must be filled and the action OK starts. FormShow comes first: it sets ExeFolder and
 * fills both the in-memory hotel grid and HotelConnections from the hotel list table. OK then
 * turns the ticked grid rows into SelectedHotelCodes, checks the inputs and dispatches through a
 * table of modes. Work on a hotel goes through one shared pool, which ConnectHotel redirects using
 * the CurHotel globals, so LoadCurrentHotel has to run before it. A new mode needs entries in the
 * page, input and action tables alike.
 */
#include "Reports.h"

#include "MyGlobals.h"
#include "zkdbDatabase.h"
#include "zkdbTable.h"
#include "zksrFileSystem.h"

// The position of a caption is the page number used by kModePages, so reordering the captions
// means renumbering the pages there.
const char* const zkReportsPageCaptions[zkReportsPageCount] = {
    "Utility Functions", "Password Maintenance", "Sales Call Maintenance", "Check Tables",
    "Sales Person",      "Add Codes",            "Add Merge Document"};

// HeaderClick receives a position in this array, and sortMarks_ is indexed the same way. The flag
// tells whether a click on the header sorts; SELECTED and REGION_NAME ignore it.
const TReportsColumn zkReportsColumns[9] = {
    {"SELECTED", false},     {"LOCCODE", true},        {"HOTELNAME", true}, {"REGION_NO", true}, {"MANAGEMENTCO", true},
    {"REGION_NAME", false},  {"FRANCHISENAME", true},  {"BRAND", true},     {"OWNER", true}};

// Each text is spelled exactly as the group of the matching rows in zkUserRights; keep the two in
// step when renaming one.
const char* const zkUserRightGroups[11] = {"Accounts", "Contacts",      "Calls",          "Traces",
                                           "Bookings", "Appts",         "Catering",       "Lost Business",
                                           "Daily Tracking", "Hold Space", "Utilities"};

// Copied once from the rights of a new user: the order is the order of the
// USERS row's fields as they are stored.
const TzkUserRight zkUserRights[zkUserRightCount] = {
    {"dailytracking", "cbTrackingView", "View", "Daily Tracking", true},
    {"dailytracking_add", "cbTrackingAdd", "Add", "Daily Tracking", true},
    {"dailytracking_edit", "cbTrackingEdit", "Edit", "Daily Tracking", true},
    {"dailytracking_delete", "cbTrackingDelete", "Delete", "Daily Tracking", true},
    {"accounts", "cbAcctView", "View", "Accounts", true},
    {"accounts_add", "cbAcctAdd", "Add", "Accounts", true},
    {"accounts_edit", "cbAcctEdit", "Edit", "Accounts", true},
    {"accounts_delete", "cbAcctDelete", "Delete", "Accounts", true},
    {"accounts_edit_others", "cbAcctEditOthers", "Edit Others", "Accounts", true},
    {"accounts_delete_others", "cbAcctDeleteOthers", "Delete Others", "Accounts", true},
    {"contacts", "cbContactView", "View", "Contacts", true},
    {"contacts_add", "cbContactAdd", "Add", "Contacts", true},
    {"contacts_edit", "cbContactEdit", "Edit", "Contacts", true},
    {"contacts_delete", "cbContactDelete", "Delete", "Contacts", true},
    {"contacts_edit_others", "cbContactEditOthers", "Edit Others", "Contacts", true},
    {"contacts_delete_others", "cbContactDeleteOthers", "Delete Others", "Contacts", true},
    {"calls", "cbCallsView", "View", "Calls", true},
    {"calls_add", "cbCallsAdd", "Add", "Calls", true},
    {"calls_edit", "cbCallsEdit", "Edit", "Calls", true},
    {"calls_delete", "cbCallsDelete", "Delete", "Calls", true},
    {"calls_edit_others", "cbCallsEditOthers", "Edit Others", "Calls", true},
    {"calls_delete_others", "cbCallsDeleteOthers", "Delete Others", "Calls", true},
    {"traces", "cbTracesView", "View", "Traces", true},
    {"traces_add", "cbTracesAdd", "Add", "Traces", true},
    {"traces_edit", "cbTracesEdit", "Edit", "Traces", true},
    {"traces_delete", "cbTracesDelete", "Delete", "Traces", true},
    {"traces_complete", "cbTracesComplete", "Complete", "Traces", true},
    {"traces_edit_others", "cbTracesEditOthers", "Edit Others", "Traces", true},
    {"traces_delete_others", "cbTracesDeleteOthers", "Delete Others", "Traces", true},
    {"traces_complete_others", "cbTracesCompleteOthers", "Complete Others", "Traces", true},
    {"appts", "cbApptView", "View", "Appts", true},
    {"appts_add_edit", "cbApptAddEdit", "Add/Edit", "Appts", true},
    {"appts_others", "cbApptOthers", "Edit Others", "Appts", true},
    {"bookings", "cbBookingView", "View", "Bookings", true},
    {"bookings_add", "cbBookingAdd", "Add", "Bookings", true},
    {"bookings_edit", "cbBookingEdit", "Edit", "Bookings", true},
    {"bookings_cancel", "cbBookingCancel", "Cancel", "Bookings", true},
    {"bookings_delete", "cbBookingDelete", "Delete", "Bookings", true},
    {"bookings_edit_others", "cbBookingEditOthers", "Edit Others", "Bookings", true},
    {"bookings_cancel_others", "cbBookingCancelOthers", "Cancel Others", "Bookings", true},
    {"bookings_delete_others", "cbBookingDeleteOthers", "Delete Others", "Bookings", true},
    {"override_availability", "cbOverrideAvail", "Override Avail", "Bookings", true},
    {"override_rates", "cbOverrideRates", "Override Rates", "Bookings", true},
    {"catering", "cbCateringView", "View", "Catering", true},
    {"catering_add", "cbCateringAdd", "Add", "Catering", true},
    {"catering_edit", "cbCateringEdit", "Edit", "Catering", true},
    {"catering_delete", "cbCateringDelete", "Delete", "Catering", true},
    {"catering_edit_others", "cbCateringEditOthers", "Edit Others", "Catering", true},
    {"catering_delete_others", "cbCateringDeleteOthers", "Delete Others", "Catering", true},
    {"lostbus", "cbLostBusView", "View", "Lost Business", true},
    {"lostbus_add", "cbLostBusAdd", "Add", "Lost Business", true},
    {"lostbus_edit", "cbLostBusEdit", "Edit", "Lost Business", true},
    {"lostbus_delete", "cbLostBusDelete", "Delete", "Lost Business", true},
    {"lostbus_edit_others", "cbLostBusEditOthers", "Edit Others", "Lost Business", true},
    {"lostbus_delete_others", "cbLostBusDeleteOthers", "Delete Others", "Lost Business", true},
    {"set_availability", "cbSetAvail", "Set Availability", "Utilities", true},
    {"set_rates", "cbSetRates", "Set Rates", "Utilities", true},
    {"utilities", "cbUtilitiesView", "View", "Utilities", true},
    {"util_backup", nullptr, nullptr, nullptr, false},
    {"util_index", nullptr, nullptr, nullptr, false},
    {"util_tablemaint", "cbTabMaint", "Table Maint", "Utilities", true},
    {"util_programconfig", "cbProgramConfig", "Program Config", "Utilities", true},
    {"util_advancedutil", "cbAdvancedUtil", "Advanced Utilities", "Utilities", true},
    {"hold_all_space", "cbHoldAllSpace", "Hold All Space", "Hold Space", false},
    {"post_over_hold_all", "cbPostOverHoldAll", "Post Over Hold", "Hold Space", false},
    {"open_traces_startup", "cbOpenTracesStartup", "Open Traces Startup", "Utilities", true},
    {"useraccess", "cbUserAccess", "User Access", "Utilities", false},
    {"dashboard", "cbOpenDashboardStartup", "Open Dashboard Start", "Utilities", false},
    {"messageoftheday", "cbMessageOfTheDay", "Message Of The Day", "Utilities", false},
    {"docmgr", nullptr, nullptr, nullptr, true},
    {"docmgr_upload", nullptr, nullptr, nullptr, true},
    {"docmgr_remove", nullptr, nullptr, nullptr, true},
    {"view_their_data_only", "cbViewTheirDataOnly", "ViewTheir Data Only", "Utilities", false},
    {"viewonly_user", "cxCheckViewOnly_User", "View Only User", "Utilities", false},
    {"hold_add", "cbHoldSpaceAdd", "Add", "Hold Space", true},
    {"hold_edit", "cbHoldSpaceEdit", "Edit", "Hold Space", true},
    {"hold_delete", "cbHoldSpaceDelete", "Delete", "Hold Space", true},
    {"hold_edit_others", "cbHoldSpaceEditOthers", "Edit Others", "Hold Space", true},
    {"hold_delete_others", "cbHoldSpaceDeleteOthers", "Delete Others", "Hold Space", true},
};

// In each row the third and fourth texts are the same name, but the last two rows spell them in
// different case, so they are not interchangeable where case counts.
const TzkCodeKind zkCodeKinds[4] = {
    {"Lost Business", "LOSTCODE", "lost_code", "lost_code", "lost_desc"},
    {"Business Origin", "ORIGIN", "origin", "origin", "origin_na"},
    {"Market Segment", "MASTSEG", "segment", "SEGMENT", "SEGNAME"},
    {"Trace Code", "TRACCODE", "tr_code", "TR_CODE", "TR_DESC"},
};

const TzkMergeKind zkMergeKinds[2] = {{"Contract File", "MERGDOCU"}, {"Catering File", "CATEDOCU"}};

namespace {

// Page states by mode: the enabled pages and the disabled ones (caption
// emptied); pages not named keep their state.
struct TModePages {
  // Unused slots are null because the initializers are shorter than the array; FormShow tests for
  // that before comparing.
  const char* Modes[5];
  std::vector<int> Enabled;
  std::vector<int> Disabled;
};

// Each mode appears in one row only. Example: mode "25" enables page 2, disables 0, 1, 3 and 4,
// and leaves 5 and 6 as they were.
const TModePages kModePages[] = {
    {{"20", "21", "22", "23", "26"}, {0}, {1}},
    {{"24"}, {1}, {0, 2, 3}},
    {{"25"}, {2}, {0, 1, 3, 4}},
    {{"27"}, {4}, {0, 1, 2, 3}},
    {{"28"}, {5, 6}, {0, 1, 2, 3, 4}},
    {{"29"}, {6}, {0, 1, 2, 3, 4, 5}},
};

// Modes without a row here leave the heading as it was.
struct TModeHeading {
  const char* Mode;
  const char* Text;
};
// Mode 26 reads its own text: the table check is no lost-business check.
const TModeHeading kHeadings[] = {{"20", "Check GUID in Appt2"},
                                  {"21", "Set Call Description In Call Goal File"},
                                  {"22", "Check Lost Business File"},
                                  {"23", "Run SQL"},
                                  {"26", "Check Tables"}};

// Width of LOCCODE when no hotel list gives one.
constexpr int kDefaultCodeWidth = 5;

}  // namespace

// Builds everything the window needs before it is shown, with an empty hotel grid and the
// in-process transport as the starting road. No hotel is contacted by name here; LoadHotels and
// ConnectHotel later replace the grid and the transport.
TReports::TReports(IzkStatusSink& status, IzkMessageSink& messages, TmwLocalServerTransport* localServer)
    : status_(status), messages_(messages) {
  for (int i = 0; i < zkReportsPageCount; ++i) pages_[static_cast<size_t>(i)].Caption = zkReportsPageCaptions[i];
  // Rights holds one flag per check box, not one per zkUserRights row: rows with a null Component
  // are skipped without advancing box. Example: util_backup and util_index (rows 58 and 59,
  // counted from 0) have no box, so util_tablemaint in row 60 gets flag 58. Code that walks the
  // rights again must count the same way.
  int box = 0;
  for (const TzkUserRight& right : zkUserRights) {
    if (right.Component != nullptr) inputs_.Rights[static_cast<size_t>(box++)] = right.Initial;
  }

  checkQuery_ = TComponent::Create<TzkQuery>();
  checkQuery_->SetName("zkQuery2");
  checkQuery_->SetSession(&engines_.Session());
  checkSource_ = TComponent::Create<TDataSource>();
  checkSource_->SetDataSet(checkQuery_.get());

  hotelsSource_ = TComponent::Create<TDataSource>();
  // The grid gets its fields even when no hotel list exists, so the select and sort handlers have
  // a dataset to work on.
  CreateHotelList(kDefaultCodeWidth);

  // The transports and the pool as the window's resource sets them; the
  // pool's transport is chosen per hotel by ConnectHotel.
  tcp_.Host = "127.0.0.1";
  tcp_.Port = 3000;
  tcp_.StreamFormat = "STANDARD";
  tcp_.VerifyTransfer = true;
  tcp_.MaxRetries = 10;
  tcp_.MaxRetriesAlternative = 0;
  tcp_.RequestTimeoutMs = 30000;
  tcp_.ConnectTimeoutMs = 60000;
  tcp_.LocalPort = 0;
  local_.ServerTransport = localServer;
  // The pool is configured while inactive and activated only after its transport and limits are
  // set.
  pool_.SetActive(false);
  pool_.SetTransport(&local_);
  pool_.MaxConnections = 5;
  pool_.ConnectionCache = true;
  pool_.MaxConnectionAgeMs = 600000;
  pool_.SetActive(true);
  format_.Version = "1.04";
  // The session and the queries below find each other through SPooledSessionName, so both sides
  // must use the same constant.
  session_ = std::make_unique<TmwPooledSession>(SPooledSessionName, &pool_);
  // Both client queries get identical settings and differ only in name. The format is handed over
  // by address, so format_ has to live as long as the queries do.
  const auto makeQuery = [this](const char* name) {
    auto query = TComponent::Create<TmwClientQuery>();
    query->SetName(name);
    query->SessionName = SPooledSessionName;
    query->StreamFormat = &format_;
    query->StatementPassThrough = true;
    query->LargeFieldSize = 256;
    query->MaxRows = -1;
    query->ResolveOnChange = true;
    query->ResolveOnClose = false;
    return query;
  };
  qTable1_ = makeQuery("qTable1");
  qTable2_ = makeQuery("qTable2");
}

TReports::~TReports() {
  // Datasets and their sources go before the session and the pool they
  // name; the engine set goes last (member order).
  qTable1_.reset();
  // Both queries have to be gone before session_ is reset, because they refer to it by name.
  qTable2_.reset();
  session_.reset();
  pool_.SetActive(false);
  // The sources are detached before their datasets are freed, so neither is left pointing at a
  // destroyed one.
  hotelsSource_->SetDataSet(nullptr);
  checkSource_->SetDataSet(nullptr);
  hotels_.reset();
  checkQuery_.reset();
}

// Replaces the grid's dataset with a new, empty one instead of changing the old, since the width
// of LOCCODE is set when the fields are defined. Rows, ticks and any TField pointer taken from the
// former dataset are gone afterwards.
void TReports::CreateHotelList(int codeWidth) {
  // Detached first, because the assignment to hotels_ below lets go of the dataset the source
  // still shows.
  hotelsSource_->SetDataSet(nullptr);
  hotels_ = TComponent::Create<TzkMemDataSet>();
  hotels_->SetName("kbmMemTable1");
  TFieldDefs& defs = hotels_->FieldDefs();
  defs.Add("SELECTED", ftBoolean);
  defs.Add("LOCCODE", ftString, codeWidth);
  defs.Add("REGION_NO", ftInteger);
  for (const char* name : {"HOTELNAME", "MANAGEMENTCO", "REGION_NAME", "FRANCHISENAME", "BRAND", "OWNER"})
    defs.Add(name, ftString, 25);
  hotels_->Open();
  // The source is attached only once the dataset is open and its fields exist.
  hotelsSource_->SetDataSet(hotels_.get());
}

// ---- Show --------------------------------------------------------------------------

void TReports::FormShow() {
  // Has to come before LoadHotels, which builds the path of the hotel list from it; BitBtn1Click
  // relies on it too.
  ExeFolder = zkToolExeFolder();
  for (const TModeHeading& h : kHeadings) {
    if (ReportsMode == h.Mode) heading_ = h.Text;
  }
  for (const TModePages& m : kModePages) {
    bool match = false;
    // The null test guards the unused slots of Modes, as a comparison of a string with a null
    // pointer is undefined.
    for (const char* mode : m.Modes) match = match || (mode != nullptr && ReportsMode == mode);
    if (!match) continue;
    for (int page : m.Enabled) pages_[static_cast<size_t>(page)].Enabled = true;
    for (int page : m.Disabled) {
      pages_[static_cast<size_t>(page)].Enabled = false;
      // The caption is emptied and not put back by a later call, so showing the same object again
      // in another mode would enable a page without its text.
      pages_[static_cast<size_t>(page)].Caption.clear();
    }
  }
  // The window opens on "Add Codes" whatever the mode.
  activePage_ = rpAddCodes;
  LoadHotels();
}

void TReports::LoadHotels() {
  // Without a hotel list the grid keeps its present rows, which are none after construction, and
  // HotelConnections is not touched.
  if (!zkFileSystem().FileExists(ExeFolder + zkHotelListFile)) return;
  TzkTable& table = engines_.Table();
  engines_.OpenFolder(ExeFolder);
  table.SetTableName("LogPath");
  table.Open();
  // LOCCODE is as wide as the hotel codes it copies: a narrower field
  // would cut a code, which then never matches its hotel.
  CreateHotelList(std::max(table.FieldByName("database")->Size(), 1));
  TzkMemDataSet& hotels = *hotels_;
  const auto text = [&table](const char* column) { return table.FieldByName(column)->AsString(); };
  // SELECTED is not set here, so each new row starts with a null there; BitBtn1Click allows for
  // that.
  for (table.First(); !table.Eof(); table.Next()) {
    hotels.Append();
    hotels.FieldByName("LOCCODE")->SetAsString(text("database"));
    TField* region = table.FieldByName("region_no");
    // A missing region stays null in the grid, so it cannot be mistaken for a region numbered 0.
    if (region->IsNull()) {
      hotels.FieldByName("REGION_NO")->Clear();
    } else {
      hotels.FieldByName("REGION_NO")->SetAsInteger(region->AsInteger());
    }
    hotels.FieldByName("HOTELNAME")->SetAsString(text("aliasname"));
    hotels.FieldByName("MANAGEMENTCO")->SetAsString(text("managementco"));
    hotels.FieldByName("REGION_NAME")->SetAsString(text("region_name"));
    hotels.FieldByName("FRANCHISENAME")->SetAsString(text("franchisename"));
    hotels.FieldByName("BRAND")->SetAsString(text("brand"));
    hotels.FieldByName("OWNER")->SetAsString(text("owner"));
    hotels.Post();
  }
  table.Close();
  hotels.First();
  // Reads the same table a second time, now into HotelConnections. It opens the table itself, so
  // the table is closed above and its fields must not be used after this call.
  LoadHotelConnections(engines_.Database(), table);
}

// ---- Hotel list ------------------------------------------------------------------

namespace {

// Writes the value row by row through Edit and Post. SELECTED is not a sortable column, so the
// posted change touches no sort key while the loop is moving through the rows. The cursor ends on
// the first row, not where the user left it.
void SetAllSelected(TzkMemDataSet& hotels, bool value) {
  TField* selected = hotels.FieldByName("SELECTED");
  for (hotels.First(); !hotels.Eof(); hotels.Next()) {
    hotels.Edit();
    selected->SetAsBoolean(value);
    hotels.Post();
  }
  hotels.First();
}

}  // namespace

void TReports::Button1Click() { SetAllSelected(*hotels_, true); }

void TReports::Button2Click() { SetAllSelected(*hotels_, false); }

void TReports::HeaderClick(int column) {
  // Also rejects negative positions, which would otherwise index outside the array.
  if (column < 0 || column >= static_cast<int>(std::size(zkReportsColumns))) return;
  const TReportsColumn& c = zkReportsColumns[column];
  if (!c.Sortable) return;
  TzkSortMark& mark = sortMarks_[static_cast<size_t>(column)];
  // Read before the marks are cleared below. A first click finds no mark and sorts ascending, the
  // second finds Ascending and sorts descending, the third ascends again.
  const bool descending = mark == TzkSortMark::Ascending;
  hotels_->SortOn(c.Field, descending);
  // The grid shows one sort column: the others lose their mark.
  sortMarks_.fill(TzkSortMark::None);
  // mark refers into sortMarks_, so it has to be set after the fill, which would otherwise wipe
  // it.
  mark = descending ? TzkSortMark::Descending : TzkSortMark::Ascending;
  hotels_->First();
}

// ---- OK ----------------------------------------------------------------------------

bool TReports::RequiredInputsFilled() const {
  const TReportsInputs& in = inputs_;
  // Only emptiness is tested: a text of blanks counts as filled, and numbers such as CallPoints
  // are not parsed here.
  const auto filled = [](std::initializer_list<const std::string*> texts) {
    for (const std::string* t : texts) {
      if (t->empty()) return false;
    }
    return true;
  };
  if (ReportsMode == "24") {
    return filled({&in.UserId, &in.UserFirstName, &in.UserLastName, &in.UserDisplayName, &in.UserLogin,
                   &in.UserPassword});
  }
  if (ReportsMode == "25")
    return filled({&in.CallCode, &in.CallDescription, &in.CallPoints, &in.CallWeekly, &in.CallRevenue});
  if (ReportsMode == "27") return filled({&in.SalesId, &in.SalesFirstName, &in.SalesLastName});
  if (ReportsMode == "28") return filled({&in.Code, &in.CodeDescription});
  if (ReportsMode == "29") return filled({&in.DocumentName});
  // Modes "20" to "23" and "26" need no inputs, and an unknown mode also passes.
  return true;
}

// Returns false only when a required input is empty; otherwise it returns true after the action,
// even if no mode matched. An exception from an action leaves through here.
bool TReports::BitBtn1Click() {
  // The selection is rebuilt on each click, before the inputs are checked, so a refused click
  // still changes SelectedHotelCodes.
  SelectedHotelCodes.clear();
  if (zkFileSystem().FileExists(ExeFolder + zkHotelListFile)) {
    TzkMemDataSet& hotels = *hotels_;
    TField* selected = hotels.FieldByName("SELECTED");
    TField* code = hotels.FieldByName("LOCCODE");
    // Codes are taken in the order the grid shows, so sorting by a header also changes the order
    // in which the hotels are listed.
    for (hotels.First(); !hotels.Eof(); hotels.Next()) {
      // A row that was never ticked or unticked holds null, which is treated as not selected.
      if (!selected->IsNull() && selected->AsBoolean()) SelectedHotelCodes.push_back(code->AsString());
    }
  }
  if (!RequiredInputsFilled()) {
    messages_.Message(SFillInFields);
    return false;
  }
  struct TAction {
    const char* Mode;
    void (TReports::*Run)();
  };
  // The modes are distinct, so at most one action runs per click. All actions share one signature
  // and take their data from members and globals.
  static const TAction kActions[] = {
      {"20", &TReports::UpdateGUID},     {"21", &TReports::SetCallGoalDescription},
      {"22", &TReports::CheckLostBusiness}, {"23", &TReports::RunSQL},
      {"24", &TReports::AddUser},        {"25", &TReports::AddCall},
      {"26", &TReports::CheckTables},    {"27", &TReports::AddSalesperson},
      {"28", &TReports::AddCode},        {"29", &TReports::AddMergeFile}};
  for (const TAction& a : kActions) {
    if (ReportsMode == a.Mode) (this->*a.Run)();
  }
  return true;
}

// ---- Rights ------------------------------------------------------------------------

void TReports::Button6Click() { inputs_.Rights.fill(true); }

void TReports::Button5Click() { inputs_.Rights.fill(false); }

// ---- Per-hotel access ----------------------------------------------------------

void TReports::ConnectHotel(bool lookup) {
  // The transport is deactivated before its host, port and format change. This happens for
  // in-process hotels too, where the TCP settings are filled but not used.
  tcp_.SetActive(false);
  tcp_.Host = CurHotelHost;
  tcp_.Port = CurHotelPort;
  tcp_.StreamFormat = CurHotelStreamFormat;
  tcp_.Params.clear();
  // Every hotel gets its own road: "Remote" over TCP/IP, any other through
  // the in-process server.
  TmwClientTransport* road = CurHotelConnectionType == "Remote" ? static_cast<TmwClientTransport*>(&tcp_) : &local_;
  // The pool changes its transport only while inactive; it is active again before any query is
  // opened.
  pool_.SetActive(false);
  pool_.SetTransport(road);
  pool_.SetActive(true);
  // The in-process server reads this state to choose the database: a plain folder name selects
  // that sub-folder of its data root, and a text containing a path separator is refused.
  const TzkVariant state = TzkVariant::FromString(CurHotelDatabase);
  qTable1_->ClientState = state;
  if (lookup) qTable2_->ClientState = state;
}

// Expects ConnectHotel to have run, with lookup set if the query is qTable2_. The query is closed
// first so that one object can serve table after table. The table name goes both into TableName
// and into the statement, so the two always agree. On return the query is open with all columns
// and no row filter, unless Open raised.
void TReports::OpenHotelTable(TmwClientQuery& query, const std::string& table, const std::string& keyField) {
  query.Close();
  query.KeyFields = keyField;
  query.TableName = table;
  query.SetText("Select * From " + table + " ");
  query.Open();
}
