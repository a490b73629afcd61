// The main window's controller: the "Utilities" menu and how each
// maintenance window is opened. The main window itself does no data work.
#pragma once

#include <string>

#include "ToolInterfaces.h"

inline constexpr const char* zkMainCaption = "KORL-Database Utilities";
inline constexpr const char* zkMainTitle = "KORL - Database Maintenance Tool";
inline constexpr const char* zkMainVersion = "Version 1.40.";

// One item of the "Utilities" menu: its caption and, for the hotel selection
// window, its mode code (empty for the other two windows).
struct TzkUtilitiesItem {
  const char* Caption;
  const char* Mode;
};

// In menu order.
extern const TzkUtilitiesItem zkUtilitiesMenu[12];

class TForm1 {
 public:
  explicit TForm1(IzkWindowFactory& windows) : windows_(windows) {}

  // Stores `mode` in ReportsMode and opens the hotel selection window.
  void ShowReports(const std::string& mode);
  // Opens the table-structure window (modal).
  void ShowUpdateDatabase();
  // Opens a backup window as a child of the frame.
  void ShowBackup();
  // The handler of the menu item with this index of zkUtilitiesMenu.
  void UtilitiesClick(int item);

 private:
  IzkWindowFactory& windows_;
};
