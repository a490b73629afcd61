// The tool's process-wide state and small text helpers: the hotel connection
// table loaded from the hotel list table "LogPath" in the tool's folder, the
// mode code chosen in the menu, the hotel codes ticked in the hotel
// selection window, the connection data of the hotel being processed and the
// folders and dates of the backup.
//
// Everything here is used by the GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zkllTypes.h"

class TzkDatabase;
class TzkTable;

// One row of the hotel connection table, 14 texts (indexes below).
using THotelConnection = std::array<std::string, 14>;

enum THotelConnectionText : uint8_t {
  hcHotelCode = 0,       // database
  hcHotelName = 1,       // aliasname
  hcLocalFolder = 2,     // localdatabase
  hcMark = 3,            // " " when loaded, read by no action
  hcRegionNumber = 4,    // region_no
  hcSortOrder = 5,       // sortorder
  hcDatabaseType = 6,    // "ADS" when localdatabase is not empty, else "ZK1"
  hcAliasPath = 7,       // aliaspath
  hcAliasName = 8,       // aliasname
  hcConnectionType = 9,  // connectiontype
  hcHost = 10,           // ip
  hcPort = 11,           // port
  hcStreamFormat = 12,   // transport
  hcDatabaseName = 13,   // database
};

// ---- Globals ------------------------------------------------------------------

// In LogPath row order; every loading appends all rows again, so lookups take
// the first row of a hotel code.
extern std::vector<THotelConnection> HotelConnections;
// The tool's folder with a trailing "/" (zkToolExeFolder), set when the hotel
// selection window is shown.
extern std::string ExeFolder;
// The mode code "20" to "29" of the hotel selection window.
extern std::string ReportsMode;
// The hotel codes ticked in the hotel grid, in grid order.
extern std::vector<std::string> SelectedHotelCodes;

// The current hotel (LoadCurrentHotel).
extern std::string CurHotelDbType;
extern std::string CurHotelLocalFolder;
extern std::string CurHotelConnectionType;
extern std::string CurHotelHost;
extern int32_t CurHotelPort;
extern std::string CurHotelStreamFormat;
extern std::string CurHotelDatabase;

// The backup state, shared by every open backup window (tool/Backup.h): the
// folders of the last run, the archive and copy paths of the last run that
// passed its checks, the date of that run (0 at process start), the flags
// read from SYSTEM when a backup window is shown, whether the last run
// passed its checks, and whether a run is under way in this process.
extern std::string BackupFromFolder;
extern std::string CopyToFolder;
extern std::string ArchivePath;
extern std::string BackupCopyPath;
extern TDateTime LastBackupDate;
extern bool BackupCopyFlag;
extern bool BackupHandOverFlag;
extern bool BackupDeleteFlag;
extern bool BackupPassed;
extern bool BackupRunning;

// Empties every global (the end of the process; tests).
void zkClearToolGlobals();

// ---- Hotel connections -----------------------------------------------------------

// The file of the hotel list in the tool's folder.
inline constexpr const char* zkHotelListFile = "LogPath.zk1";

// Appends one connection per row of table "LogPath" in `ExeFolder`, read
// through the caller's database (pointed at ExeFolder) and table. Without
// ExeFolder + "LogPath.zk1" nothing is loaded. Engine errors are raised.
void LoadHotelConnections(TzkDatabase& database, TzkTable& table);

// Fills the current-hotel globals from the first connection whose hotel code
// equals `code` (case-sensitive). Raises, leaving the globals unchanged,
// EConvertError "Hotel '%s' is not in the hotel list" when no row matches,
// "'%s' is not a valid integer value" for a port text that is not an integer
// and "'%s' is not a valid port number" for one outside 0..65535. An empty
// port text is port 0.
void LoadCurrentHotel(std::string_view code);

inline constexpr const char* SHotelNotListed = "Hotel '%s' is not in the hotel list";
inline constexpr const char* SInvalidPort = "'%s' is not a valid port number";

// ---- Text helpers --------------------------------------------------------------

// A new GUID as braced upper-case text (38 characters). A failing random
// source raises (the text is never empty).
std::string NewGuidText();
// n blanks; empty for n <= 0.
std::string Blanks(int n);
// n copies of c; empty for n <= 0.
std::string RepeatChar(char c, int n);
// `text` filled with `pad` (an empty pad or a lone NUL is one blank) up to at
// least `length` (below 1: 80) characters, a pad of several characters
// possibly overshooting; a text of `length` or more is cut to it.
std::string PadRight(std::string_view text, int length, std::string_view pad);
// `count` characters from the 1-based `start` (a count below 1: to the end);
// empty when the start lies beyond the end.
std::string CopyFrom(std::string_view text, int start, int count);

// ---- Folders ---------------------------------------------------------------------

// The tool's folder with a trailing "/": $KORL_TOOL_DIR when set and not
// empty, else the folder of the running executable.
std::string zkToolExeFolder();
// A Windows default path as this system names it: the drive is dropped and
// every "\" becomes "/" ("C:\KRM\" -> "/KRM/").
std::string zkToolMapWindowsPath(std::string_view path);
// A data default of the tool: $KORL_DATA_ROOT when set and not empty, else
// `windowsDefault` mapped by zkToolMapWindowsPath.
std::string zkToolDataDefault(std::string_view windowsDefault);
// `folder` + "/" + `name`, without doubling a trailing "/" or "\" of folder.
std::string zkToolJoinPath(std::string_view folder, std::string_view name);
