// The hotel selection window's controller: the hotel list (an in-memory
// dataset loaded from "LogPath"), the pages enabled by mode, and the actions
// of modes "20" to "29", each run once over the ticked hotels when OK is
// pressed.
//
// Roads: the middleware actions reach each hotel's server through the work
// query (qTable1) and the lookup query (qTable2) of the pooled session
// "DEMO"; UpdateGUID opens the hotel's older-format table in its local
// folder; CheckTables reads through the window's own engine query.
//
// Transport choice, per hotel: a hotel of connection type "Remote" goes over
// TCP/IP to the host and port of its row; any other hotel goes through the
// local transport bound to the in-process server given at construction (the
// tool's TLocalDM), with the hotel's database name as the client state. The
// pool is re-aimed for every hotel, so one "Remote" hotel never sends a
// later local hotel to some host and port.
//
// Handlers run synchronously on the GUI thread and catch nothing: an
// engine, middleware or conversion error ends the action at the hotel where
// it happened (earlier hotels stay done, since every post and script is
// sent at once) and reaches the window's default error display.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ToolEngineSet.h"
#include "ToolInterfaces.h"
#include "zkmwClient.h"
#include "zkplMemDataSet.h"

// Status lines of the window.
enum TReportsLine : int {
  rlGuid = 0,         // page 0: mode 20 ("Updating " + code)
  rlProcess = 1,      // page 0: modes 22 and 23
  rlUser = 2,         // page 1: the hotel being processed
  rlCall = 3,         // page 2
  rlCheck = 4,        // page 3: "Checking..." / "Checking " + table
  rlRow = 5,          // page 3: "Row #"
  rlSalesperson = 6,  // page 4
  rlCode = 7,         // page 5: modes 28 and 29
};

enum TReportsPageIndex : int {
  rpUtility = 0,
  rpPassword = 1,
  rpSalesCall = 2,
  rpCheckTables = 3,
  rpSalesPerson = 4,
  rpAddCodes = 5,
  rpMergeDocument = 6,
};
inline constexpr int zkReportsPageCount = 7;

// Design captions of the seven pages.
extern const char* const zkReportsPageCaptions[zkReportsPageCount];

struct TReportsPage {
  std::string Caption;
  bool Enabled = true;
};

// One column of the hotel grid, in grid order: the hotel list's field and
// whether a header click sorts on it.
struct TReportsColumn {
  const char* Field;
  bool Sortable;
};
extern const TReportsColumn zkReportsColumns[9];

enum class TzkSortMark : uint8_t { None, Ascending, Descending };

// One stored right of a new user, in the order the USERS row is filled:
// a check box (component name, caption, group label, initial state) or,
// with Component == nullptr, a fixed value (Initial).
struct TzkUserRight {
  const char* Field;
  const char* Component;
  const char* Caption;
  const char* Group;
  bool Initial;
};
inline constexpr int zkUserRightCount = 79;  // 74 check boxes and 5 fixed values
inline constexpr int zkUserRightBoxes = 74;
extern const TzkUserRight zkUserRights[zkUserRightCount];
// The group labels of the password page, in layout order.
extern const char* const zkUserRightGroups[11];

// The code kinds of mode "28", in the order AddCode tries them.
struct TzkCodeKind {
  const char* Caption;    // radio button
  const char* Table;
  const char* KeyField;   // located with "Code:"
  const char* CodeField;  // written
  const char* DescField;
};
extern const TzkCodeKind zkCodeKinds[4];

// The merge-document kinds of mode "29".
struct TzkMergeKind {
  const char* Caption;
  const char* Table;
};
extern const TzkMergeKind zkMergeKinds[2];

// A text input: its label, its maximum length and whether it keeps upper
// case.
struct TzkReportsEdit {
  const char* Label;
  int MaxLength;
  bool Upper;
};

// The window's inputs with their initial values. The view copies its
// controls in before a handler runs and applies what a handler changed
// (maximum lengths) afterwards.
struct TReportsInputs {
  // Page 0.
  std::string SqlMemo;
  std::string SampleMemo = "Select * from SaleCode";
  // Page 1 (Password Maintenance).
  std::string UserId, UserFirstName, UserLastName, UserDisplayName, UserLogin, UserPassword;
  std::array<bool, zkUserRightBoxes> Rights{};  // set from zkUserRights by the constructor
  // Page 2 (Sales Call Maintenance).
  std::string CallCode, CallDescription, CallPoints, CallWeekly, CallRevenue;
  // Page 4 (Sales Person).
  std::string SalesId, SalesFirstName, SalesLastName, SalesTitle, SalesEmail, SalesPhone;
  // Page 5 (Add Codes).
  std::string Code, CodeDescription, CodeType, CodePreferred;
  int CodeKind = -1;  // index into zkCodeKinds; -1: none chosen
  int CodeDescriptionMaxLength = 25;
  // Page 6 (Add Merge Document).
  std::string DocumentName, DocumentDescription;
  int MergeKind = -1;  // index into zkMergeKinds; -1: none chosen
  int DocumentNameMaxLength = 40;
  int DocumentDescriptionMaxLength = 40;
};

inline constexpr const char* SFillInFields = "Fill In Fields";
inline constexpr const char* SAlreadyHasCode = " Already Has Code";
inline constexpr const char* SReportsAllFinished = "All Finished";
inline constexpr const char* SProcessing = "Processing ";
inline constexpr const char* SReportsUpdating = "Updating ";
inline constexpr const char* SReportsChecking = "Checking ";
inline constexpr const char* SUnknownCallType = "Unknown Call Type";
inline constexpr const char* SPooledSessionName = "DEMO";

class TReports {
 public:
  // `localServer`: the in-process server that hotels not of type "Remote"
  // reach (nullptr: such requests fail with the middleware's error).
  TReports(IzkStatusSink& status, IzkMessageSink& messages, TmwLocalServerTransport* localServer = nullptr);
  ~TReports();
  TReports(const TReports&) = delete;
  TReports& operator=(const TReports&) = delete;

  TReportsInputs& Inputs() noexcept { return inputs_; }
  // The heading of page 0 (set by FormShow).
  const std::string& Heading() const noexcept { return heading_; }
  const std::array<TReportsPage, zkReportsPageCount>& Pages() const noexcept { return pages_; }
  int ActivePage() const noexcept { return activePage_; }

  TzkMemDataSet& Hotels() noexcept { return *hotels_; }
  TDataSource& HotelsSource() noexcept { return *hotelsSource_; }
  TzkSortMark SortMark(int column) const { return sortMarks_.at(static_cast<size_t>(column)); }

  TzkToolEngineSet& Engines() noexcept { return engines_; }
  // The table check's query: the window's session, no database.
  TzkQuery& CheckQuery() noexcept { return *checkQuery_; }
  TDataSource& CheckSource() noexcept { return *checkSource_; }

  TmwClientQuery& qTable1() noexcept { return *qTable1_; }
  TmwClientQuery& qTable2() noexcept { return *qTable2_; }
  TmwTcpClientTransport& TcpTransport() noexcept { return tcp_; }
  TmwLocalClientTransport& LocalTransport() noexcept { return local_; }
  TmwClientConnectionPool& Pool() noexcept { return pool_; }

  // Show: ExeFolder, the heading and pages by ReportsMode, the hotel list
  // and the connection table.
  void FormShow();
  // "Check All" / "Un-Check All" of the hotel list.
  void Button1Click();
  void Button2Click();
  // A click on the header of grid column `column` (zkReportsColumns): sorts
  // the hotel list on it (none or descending: ascending; ascending:
  // descending) and goes to the first row. Columns that are not sortable
  // do nothing.
  void HeaderClick(int column);
  // OK: collects the ticked codes and runs the mode's action; false when a
  // required input was empty ("Fill In Fields" shown, nothing run). The
  // window closes after OK either way.
  bool BitBtn1Click();
  // Password page: "Check All" / "Un-Check All" of the 74 rights.
  void Button6Click();
  void Button5Click();

  // ---- Actions (ReportsActions.cpp) ----
  void RunSQL();
  void AddUser();
  void AddCall();
  void AddSalesperson();
  void AddCode();
  void AddMergeFile();

  // ---- Data fix-ups (ReportsFixups.cpp) ----
  void UpdateGUID();
  void SetCallGoalDescription();
  void CheckLostBusiness();
  void CheckTables();

  // ---- Per-hotel access ----
  // Aims the pool at the current hotel (see the header comment) and puts
  // CurHotelDatabase into the state of qTable1 and, with `lookup`, qTable2.
  void ConnectHotel(bool lookup = false);
  // Opens "Select * From " + table + " " with key field `keyField`.
  void OpenHotelTable(TmwClientQuery& query, const std::string& table, const std::string& keyField = "SGUID");

 private:
  void Status(int line, const std::string& text) { status_.SetStatus(line, text); }
  // Whether every required input of the mode is filled.
  bool RequiredInputsFilled() const;
  void CreateHotelList(int codeWidth);
  void LoadHotels();
  // The per-hotel frame of the code additions and AddUser: status, load,
  // "ZK1" test, ConnectHotel, then `work`.
  template <class F>
  void ForEachZk1Hotel(int statusLine, F&& work);

  IzkStatusSink& status_;
  IzkMessageSink& messages_;
  TReportsInputs inputs_;
  std::string heading_ = "Check GUID in Appt2";
  std::array<TReportsPage, zkReportsPageCount> pages_;
  int activePage_ = rpUtility;
  std::array<TzkSortMark, 9> sortMarks_{};

  TzkToolEngineSet engines_;
  TzkComponentPtr<TzkQuery> checkQuery_;
  TzkComponentPtr<TDataSource> checkSource_;
  TzkComponentPtr<TzkMemDataSet> hotels_;
  TzkComponentPtr<TDataSource> hotelsSource_;

  TmwTcpClientTransport tcp_;
  TmwLocalClientTransport local_;
  TmwClientConnectionPool pool_;
  TmwBinaryStreamFormat format_;
  std::unique_ptr<TmwPooledSession> session_;
  TzkComponentPtr<TmwClientQuery> qTable1_;
  TzkComponentPtr<TmwClientQuery> qTable2_;
};
