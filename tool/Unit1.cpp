/*
 * Turns a click in the Utilities menu into a call on the window factory, the item's position
 * deciding which window opens.
 */
#include "Unit1.h"

#include <string_view>

#include "MyGlobals.h"
#include "zkllSysUtils.h"

const TzkUtilitiesItem zkUtilitiesMenu[12] = {
    {"Modify Tables-Add Field", ""},
    {"Backup Data", ""},
    {"Check GUID ID In Appts", "20"},
    {"Set Sales Call Goal Descriptions", "21"},
    {"Check Lost Business File", "22"},
    {"Execute SQL", "23"},
    {"Password Maintenance", "24"},
    {"Add Sales Call Code", "25"},
    {"Check Files", "26"},
    {"Add Sales Person", "27"},
    {"Add Codes", "28"},
    {"Add Merge Document Name", "29"},
};

void TForm1::ShowReports(const std::string& mode) {
  // The mode is stored first because CreateReports is modal and returns only after the window has
  // gone.
  ReportsMode = mode;
  windows_.CreateReports();
}

void TForm1::ShowUpdateDatabase() { windows_.CreateUpdateDatabase(); }

void TForm1::ShowBackup() { windows_.CreateBackup(); }

void TForm1::UtilitiesClick(int item) {
  zkAssert(item >= 0 && item < 12, "menu item");
  switch (item) {
    case 0:
      ShowUpdateDatabase();
      break;
    case 1:
      ShowBackup();
      break;
    default:
      // Item 5, for example, opens the selection window with mode "23"; a new entry must leave
      // items 0 and 1 in place.
      ShowReports(zkUtilitiesMenu[item].Mode);
      break;
  }
}
