/*
 * Holds the tool's shared state and the helpers that fill or shape it. LoadHotelConnections copies
 * the hotel list into HotelConnections, and LoadCurrentHotel then picks one row by code and
 * spreads it over the CurHotel globals, so the list has to be loaded first and ExeFolder set
 * before that. The text and folder helpers keep no state of their own; the folder ones let
 * environment variables override the built-in locations.
 */
#include "MyGlobals.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "zkdbDatabase.h"
#include "zkdbTable.h"
#include "zkllFormat.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllSysUtils.h"
#include "zksrFileSystem.h"

std::vector<THotelConnection> HotelConnections;
std::string ExeFolder;
std::string ReportsMode;
std::vector<std::string> SelectedHotelCodes;

std::string CurHotelDbType;
std::string CurHotelLocalFolder;
std::string CurHotelConnectionType;
std::string CurHotelHost;
int32_t CurHotelPort = 0;
std::string CurHotelStreamFormat;
std::string CurHotelDatabase;

std::string BackupFromFolder;
std::string CopyToFolder;
std::string ArchivePath;
std::string BackupCopyPath;
TDateTime LastBackupDate = 0;
bool BackupCopyFlag = false;
bool BackupHandOverFlag = false;
bool BackupDeleteFlag = false;
bool BackupPassed = false;
bool BackupRunning = false;

// Covers each global defined above; one added later has to be added here too, or its value
// outlives the reset.
void zkClearToolGlobals() {
  HotelConnections.clear();
  ExeFolder.clear();
  ReportsMode.clear();
  SelectedHotelCodes.clear();
  CurHotelDbType.clear();
  CurHotelLocalFolder.clear();
  CurHotelConnectionType.clear();
  CurHotelHost.clear();
  CurHotelPort = 0;
  CurHotelStreamFormat.clear();
  CurHotelDatabase.clear();
  BackupFromFolder.clear();
  CopyToFolder.clear();
  ArchivePath.clear();
  BackupCopyPath.clear();
  LastBackupDate = 0;
  BackupCopyFlag = false;
  BackupHandOverFlag = false;
  BackupDeleteFlag = false;
  BackupPassed = false;
  BackupRunning = false;
}

// ---- Hotel connections -----------------------------------------------------------

void LoadHotelConnections(TzkDatabase& database, TzkTable& table) {
  if (!zkFileSystem().FileExists(ExeFolder + zkHotelListFile)) return;
  // The caller's table and database may still be open on another folder, so both are shut before
  // the alias path is changed.
  table.Close();
  database.Deactivate();
  database.SetAliasPath(ExeFolder);
  database.Activate();
  table.SetTableName("LogPath");
  table.Open();
  const auto text = [&table](const char* column) { return table.FieldByName(column)->AsString(); };
  for (table.First(); !table.Eof(); table.Next()) {
    // The code and the alias name each fill two texts of the row. The initializer below is
    // positional, so its order must follow THotelConnectionText.
    const std::string code = text("database");
    const std::string name = text("aliasname");
    const std::string local = text("localdatabase");
    // Built whole: g++ 12 misreads assignments of short literals into the
    // array's strings as overlapping copies (-Wrestrict).
    THotelConnection row = {code,
                            name,
                            local,
                            std::string(1, ' '),
                            text("region_no"),
                            text("sortorder"),
                            std::string(local.empty() ? "ZK1" : "ADS"),
                            text("aliaspath"),
                            name,
                            text("connectiontype"),
                            text("ip"),
                            text("port"),
                            text("transport"),
                            code};
    HotelConnections.push_back(std::move(row));
  }
  table.Close();
}

void LoadCurrentHotel(std::string_view code) {
  for (const THotelConnection& row : HotelConnections) {
    if (row[hcHotelCode] != code) continue;
    // The port is checked before any global changes: a port outside the
    // 16-bit range would reach another port.
    int32_t port = 0;
    if (!row[hcPort].empty()) {
      port = zkStrToInt32(row[hcPort]);
      // Example: 70000 cut to 16 bits would be port 4464.
      if (port < 0 || port > 65535) throw EConvertError(zkFormat(SInvalidPort, row[hcPort]));
    }
    CurHotelDbType = row[hcDatabaseType];
    CurHotelLocalFolder = row[hcLocalFolder];
    CurHotelConnectionType = row[hcConnectionType];
    CurHotelHost = row[hcHost];
    CurHotelPort = port;
    CurHotelStreamFormat = row[hcStreamFormat];
    CurHotelDatabase = row[hcDatabaseName];
    return;
  }
  // Keeping the previous hotel would run the action on it a second time.
  throw EConvertError(zkFormat(SHotelNotListed, code));
}

// ---- Text helpers --------------------------------------------------------------

std::string NewGuidText() { return zkGuidToString(zkNewGuid()); }

std::string Blanks(int n) { return RepeatChar(' ', n); }

// The test comes before the cast because a negative n turned into size_t would ask for a huge
// string.
std::string RepeatChar(char c, int n) { return n > 0 ? std::string(static_cast<size_t>(n), c) : std::string(); }

// Whole pads are appended until the target is reached: "ab" with length 6 and pad "xyz" grows to
// 5, then to 8 characters, and is not cut back.
std::string PadRight(std::string_view text, int length, std::string_view pad) {
  // An empty pad would keep the loop below from ever ending. The NUL is compared with an explicit
  // length of 1, since a plain "\0" literal would make an empty view.
  if (pad.empty() || pad == std::string_view("\0", 1)) pad = " ";
  if (length < 1) length = 80;
  const size_t target = static_cast<size_t>(length);
  if (text.size() >= target) return std::string(text.substr(0, target));
  std::string result(text);
  result.reserve(target + pad.size());
  while (result.size() < target) result.append(pad);
  return result;
}

// Example: "abcdef" with start 3 and count 2 gives from = 2 and returns "cd"; a count running past
// the end is cut by substr.
std::string CopyFrom(std::string_view text, int start, int count) {
  if (start < 1) start = 1;
  const size_t from = static_cast<size_t>(start) - 1;
  // substr throws for a position beyond the size, so such a start returns early.
  if (from >= text.size()) return {};
  if (count < 1) return std::string(text.substr(from));
  return std::string(text.substr(from, static_cast<size_t>(count)));
}

// ---- Folders ---------------------------------------------------------------------

std::string zkToolExeFolder() {
  std::string folder;
  if (const char* dir = std::getenv("KORL_TOOL_DIR"); dir != nullptr && *dir != '\0') {
    folder = dir;
  } else {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so only the n bytes it reports are used.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n > 0) {
      folder = zkFileNameFromOS(std::string_view(path, static_cast<size_t>(n)));
      // Keeps everything up to and including the last "/": "/opt/korl/tool" becomes "/opt/korl/".
      folder.erase(folder.rfind('/') + 1);
    }
  }
  // If readlink failed, folder is still empty here and the result is "/".
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string zkToolMapWindowsPath(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);
  std::string result(path);
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

std::string zkToolDataDefault(std::string_view windowsDefault) {
  // The variable's value replaces the whole default path and is returned as it stands, with or
  // without a trailing "/".
  if (const char* root = std::getenv("KORL_DATA_ROOT"); root != nullptr && *root != '\0') return root;
  return zkToolMapWindowsPath(windowsDefault);
}

std::string zkToolJoinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  // An empty folder gets no separator, so the result is the bare name and not a path from the
  // root.
  if (!result.empty() && result.back() != '/' && result.back() != '\\') result += '/';
  result.append(name);
  return result;
}
