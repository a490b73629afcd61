// The backup window's controller: a full run read back by the system's zip
// readers, the file selection, the failure matrix over the archive and the
// copy, the delete-old rule, a skipped source, the refusals, the schedule
// over an injected clock and the hand-over to the script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "BackupTestSupport.h"
#include "MyGlobals.h"
#include "zkllSysUtils.h"

namespace {

constexpr const char* kArchive = "/backup/SRV1_12-13-2026Backup.ZIP";
constexpr const char* kCopy = "/copy/SRV1_12-13-2026Backup.ZIP";

// A real folder for what must reach the disk (the system's zip readers,
// the script), removed with its content at the end.
class TRealFolder {
 public:
  TRealFolder() {
    char pattern[] = "/tmp/korl-backup-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TRealFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ToolAvailable(const char* command) {
  return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

class BackupRun : public BackupTest {
 protected:
  // Tables of mixed-case names in the source folder and a sub-folder, a
  // table's extra file, and files that are not table files.
  void MakeSources() {
    faults_.CreateFolder("/data/Sub");
    WriteFile("/data/Guests.ZK1", "guests table");
    WriteFile("/data/Guests.ZKB", "guests blobs");
    WriteFile("/data/rooms.zk1", "rooms table");
    WriteFile("/data/zkTrans.cfg", "rebuilt from the headers");
    WriteFile("/data/notes.txt", "not a table");
    WriteFile("/data/Sub/Rates.Zk1", "rates table");
  }
};

// ---- Full run --------------------------------------------------------------------

TEST_F(BackupRun, FullRunIsReadBackWithThePassword) {
  MakeSetup();
  MakeSources();
  SetSystem("copybackup", "True");
  SetSystem("misc1", "Y");
  WriteFile("/copy/old.ZIP", "an older copy");
  faults_.CreateFolder("/copy/keep");
  auto w = OpenWindow();
  TBackup& b = w->backup;
  EXPECT_EQ("/backup", b.Inputs().BackupToPath);
  EXPECT_TRUE(b.Inputs().DeleteOld);
  EXPECT_TRUE(b.Inputs().CopyBackup);
  EXPECT_EQ("ftp.example", b.Inputs().FtpServer);
  EXPECT_EQ("", b.LastBackupText());
  // Archiving takes 65 seconds on the injected clock.
  w->status.onStatus = [](int line, const std::string& text) {
    if (line == blArchive && text.rfind(SBackupCreating, 0) == 0) gBackupTestNow += 65.0 / 86400;
  };
  b.cxButton1Click();

  EXPECT_TRUE(w->messages.messages.empty()) << w->messages.messages.front();
  EXPECT_EQ((std::vector<std::string>{SBackupFinished, SBackupCopying, SBackupAllFinished}), w->status.Of(blStatus));
  const std::vector<std::string> archiveLine = w->status.Of(blArchive);
  ASSERT_EQ(5u, archiveLine.size());
  EXPECT_EQ(std::string(SBackupCreating) + kArchive, archiveLine[0]);
  EXPECT_EQ("Backing Up /data/Guests.ZK1", archiveLine[1]);
  EXPECT_EQ(100, b.Progress());
  EXPECT_FALSE(b.BackupNowEnabled());
  EXPECT_TRUE(b.CancelEnabled());
  EXPECT_EQ("Close", b.CancelCaption());
  EXPECT_EQ(std::floor(gBackupTestNow), LastBackupDate);
  EXPECT_EQ(kArchive, ArchivePath);
  EXPECT_NE("", b.LastBackupText());
  EXPECT_EQ(b.LastBackupText(), BkDate());

  // The log row.
  EXPECT_EQ((std::vector<std::string>{"SRV1_12-13-2026Backup.ZIP"}), LogColumn("filename"));
  EXPECT_EQ((std::vector<std::string>{kArchive}), LogColumn("fullpath"));
  EXPECT_EQ((std::vector<std::string>{"SRV1"}), LogColumn("servername"));
  EXPECT_EQ((std::vector<std::string>{"00-01-05"}), LogColumn("duration"));
  const std::string archive = ReadFile(kArchive);
  EXPECT_EQ((std::vector<std::string>{std::to_string(archive.size())}), LogColumn("filesize"));

  // The copy replaced every other file of its folder; the sub-folder stays.
  EXPECT_EQ(archive, ReadFile(kCopy));
  std::vector<std::string> copyFolder;
  for (const TzkFolderEntry& e : faults_.ListFolder("/copy")) copyFolder.push_back(e.Name);
  EXPECT_EQ((std::vector<std::string>{"SRV1_12-13-2026Backup.ZIP", "keep"}), copyFolder);
  EXPECT_FALSE(faults_.FileExists("/backup/SRV1_12-13-2026Backup.ZIP.part"));

  // The system's readers take the archive with the password.
  TRealFolder real;
  const std::string zip = real.path + "/archive.zip";
  std::ofstream(zip, std::ios::binary) << archive;
  const std::map<std::string, std::string> expected = {{"Guests.ZK1", "guests table"},
                                                       {"Guests.ZKB", "guests blobs"},
                                                       {"rooms.zk1", "rooms table"},
                                                       {"Sub/Rates.Zk1", "rates table"}};
  if (ToolAvailable("unzip -v")) {
    EXPECT_EQ(0, std::system(("unzip -t -qq -P " + std::string(zkBackupPassword) + " " + zip + " >/dev/null").c_str()));
  } else {
    std::cout << "unzip is not installed: the archive is not tested with it\n";
  }
  if (ToolAvailable("python3 -c 'import zipfile'")) {
    const std::string script = real.path + "/read.py";
    std::ofstream(script) << "import sys, zipfile\n"
                             "z = zipfile.ZipFile(sys.argv[1])\n"
                             "for n in z.namelist():\n"
                             "    print(n + '=' + z.read(n, pwd=sys.argv[2].encode()).decode())\n";
    const std::string out = real.path + "/out.txt";
    ASSERT_EQ(0, std::system(("python3 " + script + " " + zip + " " + zkBackupPassword + " > " + out).c_str()));
    std::map<std::string, std::string> read;
    std::istringstream lines(Slurp(out));
    for (std::string line; std::getline(lines, line);)
      read[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    EXPECT_EQ(expected, read);
  } else {
    std::cout << "python3's zipfile is not available: the archive is not read with it\n";
  }
}

// The setup scripts make SYSTEM and bkupdate empty: the first run writes
// their first rows.
TEST_F(BackupRun, FirstRunWritesTheFirstRowsOfEmptySettings) {
  MakeSetup();
  MakeSources();
  for (const char* table : {"SYSTEM", "bkupdate"}) WithTable(table, [](TzkTable& t) { t.Delete(); });
  auto w = OpenWindow();
  TBackupInputs& in = w->backup.Inputs();
  EXPECT_EQ("", in.BackupToPath);
  EXPECT_FALSE(in.DeleteOld);
  in.BackupToPath = "/backup";
  in.BackupFrom = "/data";
  in.ServerName = "SRV1";
  w->backup.cxButton1Click();
  EXPECT_TRUE(w->messages.messages.empty());
  WithTable("SYSTEM", [](TzkTable& t) {
    EXPECT_EQ("SRV1", t.FieldByName("servername")->AsString());
    EXPECT_EQ("N" + std::string(19, ' '), t.FieldByName("misc1")->AsString());
  });
  EXPECT_EQ(w->backup.LastBackupText(), BkDate());
  EXPECT_NE("", BkDate());
}

// ---- File selection ------------------------------------------------------------------

TEST_F(BackupRun, SelectionTakesTablesAndTheirFilesRecursively) {
  MakeSetup();
  MakeSources();
  faults_.CreateFolder("/data/Sub/Deeper");
  WriteFile("/data/Sub/Deeper/X.zk1", "x");
  WriteFile("/data/Sub/Deeper/x.idx", "x index");
  WriteFile("/data/Sub/Deeper/xy.idx", "another base name");
  WriteFile("/data/ROOMS.zk1.bak", "a copy of rooms");
  std::vector<std::string> entries;
  for (const TzkBackupFile& f : zkBackupSelectFiles("/data")) entries.push_back(f.Entry);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{"Guests.ZK1", "Guests.ZKB", "ROOMS.zk1.bak", "Sub/Deeper/X.zk1",
                                      "Sub/Deeper/x.idx", "Sub/Rates.Zk1", "rooms.zk1"}),
            entries);
  EXPECT_TRUE(zkBackupSelectFiles("/missing").empty());
}

// A folder that links back to its parent is entered once (real disk).
TEST(BackupFiles, LinkLoopEndsAndEachFolderIsEnteredOnce) {
  TRealFolder real;
  ASSERT_EQ(0, ::mkdir((real.path + "/a").c_str(), 0777));
  std::ofstream(real.path + "/a/T.zk1") << "t";
  ASSERT_EQ(0, ::symlink("..", (real.path + "/a/loop").c_str()));
  ASSERT_EQ(0, ::symlink(real.path.c_str(), (real.path + "/a/again").c_str()));
  std::vector<std::string> entries;
  for (const TzkBackupFile& f : zkBackupSelectFiles(real.path)) entries.push_back(f.Entry);
  EXPECT_EQ((std::vector<std::string>{"a/T.zk1"}), entries);
}

// ---- Failure matrix ----------------------------------------------------------------

// Every write, sync and rename of the archive and of the copy fails in turn
// with ENOSPC and EIO: the run never reports what it did not do, and the
// earlier archive and copy stay (or the new one is whole).
TEST_F(BackupRun, FailureMatrixNeverLosesTheEarlierArchiveOrCopy) {
  MakeSetup();
  MakeSources();
  SetSystem("copybackup", "True");
  SetSystem("ftpbackup", "True");
  SetSystem("misc1", "Y");
  // The run that every case starts from: what a full run writes.
  std::string whole;
  {
    auto w = OpenWindow();
    w->backup.cxButton1Click();
    whole = ReadFile(kArchive);
  }
  const std::string scriptMissing = zkBackupHandOver("/nonexistent-folder-of-tests", "x");
  int archiveFailures = 0;
  int copyFailures = 0;
  for (const int error : {ENOSPC, EIO}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("errno " + std::to_string(error) + ", operation " + std::to_string(n));
      WriteFile(kArchive, "earlier archive");
      WriteFile(kCopy, "earlier copy");
      WriteFile("/copy/other.ZIP", "other");
      LastBackupDate = 0;
      ClearBkDate();
      const size_t logRows = LogColumn("filename").size();
      const std::string bkdate = BkDate();
      auto w = OpenWindow();
      TBackup& b = w->backup;
      b.Inputs().Interval = "1000";
      b.cxButton3Click();
      faults_.Fail({"/backup/", "/copy/"},
                   TTargetFaultFileSystem::kWrite | TTargetFaultFileSystem::kSync | TTargetFaultFileSystem::kRename,
                   n, error);
      std::string raised;
      try {
        b.cxButton1Click();
      } catch (const std::exception& e) {
        raised = e.what();
      }
      const bool hit = faults_.Hits() != 0;
      faults_.Clear();
      EXPECT_TRUE(b.TimerEnabled());
      EXPECT_EQ(logRows + 1, LogColumn("filename").size());
      // Encryption headers are random: a whole archive has the full run's
      // size and its central directory.
      const auto isWhole = [&whole](const std::string& content) {
        return content.size() == whole.size() && content.compare(0, 4, "PK\x03\x04") == 0 &&
               content.compare(content.size() - 200, 200, whole, whole.size() - 200, 200) == 0;
      };
      const std::string archive = ReadFile(kArchive);
      EXPECT_TRUE(archive == "earlier archive" || isWhole(archive));
      const std::string copy = ReadFile(kCopy);
      EXPECT_TRUE(copy == "earlier copy" || copy == archive);
      EXPECT_FALSE(faults_.FileExists(std::string(kArchive) + ".part"));
      EXPECT_FALSE(faults_.FileExists(std::string(kCopy) + ".part"));
      const auto& messages = w->messages.messages;
      const bool archiveFailed = std::count(messages.begin(), messages.end(), SBackupNotCompleted) != 0;
      if (archiveFailed) {
        ++archiveFailures;
        EXPECT_NE("", raised);
        EXPECT_EQ(bkdate, BkDate());
        EXPECT_EQ("earlier copy", copy);
        EXPECT_EQ("other", ReadFile("/copy/other.ZIP"));
        // No copy, no hand-over (its message would name the missing script).
        EXPECT_EQ(std::count(messages.begin(), messages.end(), scriptMissing), 0);
      } else {
        EXPECT_EQ("", raised);
        EXPECT_TRUE(isWhole(archive));
        EXPECT_NE(bkdate, BkDate());
      }
      if (hit && !archiveFailed && copy != archive) {
        // A failed copy shows the system's text and deletes nothing.
        ++copyFailures;
        EXPECT_EQ(messages.front(), zkSysErrorMessage(error));
        EXPECT_EQ("other", ReadFile("/copy/other.ZIP"));
      }
      if (!hit) break;
    }
  }
  // Both halves were reached: archive writes, syncs and the rename, and the
  // copy's.
  EXPECT_GE(archiveFailures, 6);
  EXPECT_GE(copyFailures, 4);
}

// ---- Skipped source ------------------------------------------------------------------

TEST_F(BackupRun, SkippedSourceFailsTheRunAndClosesTheWindow) {
  MakeSetup();
  MakeSources();
  SetSystem("copybackup", "True");
  WriteFile(kArchive, "earlier archive");
  auto w = OpenWindow();
  faults_.Fail({"/data/Sub/"}, TTargetFaultFileSystem::kRead, 1, EIO);
  w->backup.cxButton1Click();
  faults_.Clear();
  EXPECT_EQ((std::vector<std::string>{"Skipping File /data/Sub/Rates.Zk1", SBackupNotAllFiles, SBackupNotCompleted}),
            w->messages.messages);
  EXPECT_EQ(1, w->messages.beeps);
  EXPECT_EQ(1, w->view.closeRequests);
  EXPECT_EQ("earlier archive", ReadFile(kArchive));
  EXPECT_EQ("<missing>", ReadFile(kCopy));
  EXPECT_EQ("", BkDate());
  EXPECT_EQ(1u, LogColumn("filename").size());
  EXPECT_EQ(SBackupAllFinished, w->status.Of(blStatus).back());
}

// ---- Refusals ----------------------------------------------------------------------------

TEST_F(BackupRun, RefusalsWriteNothing) {
  struct TCase {
    const char* Column;
    const char* Value;
    const char* Original;
    std::string Message;
  };
  const TCase cases[] = {
      {"backupfrom", "", "/data", SBackupSetPath},
      {"servername", "", "SRV1", SBackupSetPath},
      {"backuptopath", "", "/backup", SBackupSetPath},
      {"backuptopath", "/nowhere", "/backup", std::string(SBackupInvalidDrive) + "/nowhere"},
      {"servername", "../SRV", "SRV1", std::string(SBackupInvalidServer) + "../SRV"},
      {"servername", "SRV\x01", "SRV1", std::string(SBackupInvalidServer) + "SRV\x01"},
  };
  MakeSetup();
  MakeSources();
  SetSystem("copybackup", "True");
  SetSystem("ftpbackup", "True");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    SetSystem(c.Column, c.Value);
    auto w = OpenWindow();
    w->backup.cxButton1Click();
    EXPECT_EQ((std::vector<std::string>{c.Message}), w->messages.messages);
    EXPECT_TRUE(faults_.ListFolder("/backup").empty());
    EXPECT_TRUE(faults_.ListFolder("/copy").empty());
    EXPECT_TRUE(LogColumn("filename").empty());
    EXPECT_EQ(0, LastBackupDate);
    EXPECT_TRUE(w->backup.BackupNowEnabled());
    EXPECT_EQ((std::vector<std::string>{SBackupAllFinished}), w->status.Of(blStatus));
    SetSystem(c.Column, c.Original);
  }
}

// A source folder without tables, or none at all: nothing archived, the run
// fails with its log row and leaves no archive.
TEST_F(BackupRun, NothingToArchiveFailsTheRun) {
  MakeSetup();
  WriteFile("/data/notes.txt", "not a table");
  size_t rows = 0;
  for (const char* from : {"/data", "/missing"}) {
    SCOPED_TRACE(from);
    SetSystem("backupfrom", from);
    auto w = OpenWindow();
    w->backup.cxButton1Click();
    EXPECT_EQ((std::vector<std::string>{SBackupNotCompleted}), w->messages.messages);
    EXPECT_TRUE(faults_.ListFolder("/backup").empty());
    EXPECT_EQ("", BkDate());
    EXPECT_EQ(++rows, LogColumn("filename").size());
    EXPECT_EQ("0", LogColumn("filesize").back());
  }
}

// ---- Schedule ----------------------------------------------------------------------------

// Two windows over one clock: each step sets the time, lets a window tick
// (or press "Backup Now") and states how many runs were logged by then.
TEST_F(BackupRun, ScheduleRunsOnceADayInTheSetHour) {
  MakeSetup();
  MakeSources();
  auto a = OpenWindow();
  auto b = OpenWindow();
  for (auto* w : {a.get(), b.get()}) w->backup.cxButton3Click();
  EXPECT_EQ(60000, a->backup.TimerInterval());
  EXPECT_FALSE(a->backup.StartScheduleEnabled());
  struct TStep {
    char Window;  // 'a', 'b'; upper case: "Backup Now"
    int Day, Hour, Minute;
    size_t Runs;
  };
  const TStep steps[] = {
      {'a', 13, 1, 59, 0},  // before the hour
      {'a', 13, 2, 0, 1},   // the first tick of the hour
      {'a', 13, 2, 1, 1},   // once a day
      {'b', 13, 2, 2, 1},   // the other window shares the date
      {'b', 14, 3, 0, 1},   // the next day, another hour
      {'B', 15, 0, 30, 2},  // "Backup Now" early on the 15th ...
      {'a', 15, 2, 0, 2},   // ... counts as that day's run
      {'b', 16, 2, 59, 3},  // the last minute of the hour
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(std::string(1, s.Window) + " day " + std::to_string(s.Day) + " " + std::to_string(s.Hour));
    gBackupTestNow = At(2026, 12, s.Day, s.Hour, s.Minute, 0);
    TBackup& w = (s.Window == 'a' || s.Window == 'A' ? a : b)->backup;
    if (s.Window == 'A' || s.Window == 'B') {
      w.cxButton1Click();
    } else {
      w.Timer1Timer();
    }
    EXPECT_EQ(s.Runs, LogColumn("filename").size());
    EXPECT_TRUE(w.TimerEnabled());
  }
}

TEST_F(BackupRun, RefusedScheduledRunIsTriedAtEveryTickOfTheHour) {
  MakeSetup();
  SetSystem("backupfrom", "");
  auto w = OpenWindow();
  w->backup.cxButton3Click();
  for (int minute : {0, 1, 2}) {
    gBackupTestNow = At(2026, 12, 13, 2, minute, 0);
    w->backup.Timer1Timer();
  }
  EXPECT_EQ(3u, w->messages.messages.size());
  EXPECT_EQ(0, LastBackupDate);
  EXPECT_THROW(
      {
        w->backup.Inputs().Interval = "60 s";
        w->backup.cxButton3Click();
      },
      EConvertError);
}

// A tick of another window inside a run's message box (a nested event loop)
// skips; the next tick after the run tries again.
TEST_F(BackupRun, TickDuringAnotherWindowsRunSkips) {
  MakeSetup();
  MakeSources();
  auto a = OpenWindow();
  auto b = OpenWindow();
  b->backup.cxButton3Click();
  // a's run shows boxes (a skipped source); b ticks inside each, in the set
  // hour and before any run of the day.
  faults_.Fail({"/data/Sub/"}, TTargetFaultFileSystem::kRead, 1, EIO);
  int ticks = 0;
  a->messages.onMessage = [&](const std::string&) {
    b->backup.Timer1Timer();
    ++ticks;
  };
  a->backup.cxButton1Click();
  faults_.Clear();
  EXPECT_EQ(3, ticks);
  EXPECT_TRUE(b->status.lines.empty());
  EXPECT_TRUE(b->messages.messages.empty());
  EXPECT_EQ(1u, LogColumn("filename").size());
  EXPECT_FALSE(BackupRunning);
  // The next day, b's tick runs.
  gBackupTestNow = At(2026, 12, 14, 2, 0, 0);
  b->backup.Timer1Timer();
  EXPECT_EQ(2u, LogColumn("filename").size());
}

// ---- Hand-over ---------------------------------------------------------------------------

// A script that waits for the file "go" (bounded), then writes its
// argument count, its first argument and whether descriptor `fd` reached
// it into "out" (renamed into place whole).
void WriteWaitingScript(const std::string& folder, const std::string& name, int fd) {
  const std::string script = folder + "/" + name;
  std::ofstream(script) << "#!/bin/sh\n"
                           "i=0\n"
                           "while [ ! -e \"" << folder << "/go\" ] && [ $i -lt 3000 ]; do\n"
                           "  sleep 0.01; i=$((i+1))\n"
                           "done\n"
                           "if [ -e /proc/self/fd/" << fd << " ]; then fd=inherited; else fd=closed; fi\n"
                           "printf '%s|%s|%s' \"$#\" \"$1\" \"$fd\" > \"" << folder << "/out.tmp\"\n"
                           "mv \"" << folder << "/out.tmp\" \"" << folder << "/out\"\n";
  ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
}

// What the script wrote once "go" exists (waits at most 30 s).
std::string ScriptOutput(const std::string& folder) {
  std::ofstream(folder + "/go") << "";
  std::string out;
  for (int i = 0; i < 3000 && out.empty(); ++i) {
    out = Slurp(folder + "/out");
    if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

// The script receives the path with blanks as one argument and none of the
// tool's descriptors, and the call returns before the script ends (the
// script waits for a file the test writes afterwards).
TEST(BackupHandOver, ScriptGetsThePathAsOneArgumentAndIsNotWaitedFor) {
  TRealFolder real;
  const int fd = ::open((real.path + "/held").c_str(), O_CREAT | O_RDWR, 0644);  // inheritable
  ASSERT_GE(fd, 3);
  WriteWaitingScript(real.path, "Backup.BAT", fd);
  const std::string archive = "/backups/a b/SRV 1_12-13-2026Backup.ZIP";
  EXPECT_EQ("", zkBackupHandOver(real.path, archive));
  EXPECT_FALSE(std::ifstream(real.path + "/out").good());
  EXPECT_EQ("1|" + archive + "|closed", ScriptOutput(real.path));
  ::close(fd);
}

// A passed run hands its archive to the script of the current folder, then
// shows "All Finished...".
TEST_F(BackupRun, PassedRunHandsTheArchiveToTheScriptOfTheCurrentFolder) {
  MakeSetup();
  MakeSources();
  SetSystem("ftpbackup", "True");
  TRealFolder real;
  WriteWaitingScript(real.path, "backup.bat", 1000);
  char previous[4096];
  ASSERT_NE(nullptr, ::getcwd(previous, sizeof(previous)));
  ASSERT_EQ(0, ::chdir(real.path.c_str()));
  auto w = OpenWindow();
  w->backup.cxButton1Click();
  // A script that cannot run: the system's text, then the run ends as usual.
  ASSERT_EQ(0, ::chmod((real.path + "/backup.bat").c_str(), 0644));
  auto second = OpenWindow();
  second->backup.cxButton1Click();
  EXPECT_EQ(0, ::chdir(previous));
  EXPECT_TRUE(w->messages.messages.empty());
  EXPECT_EQ(SBackupAllFinished, w->status.Of(blStatus).back());
  EXPECT_EQ(std::string("1|") + kArchive + "|closed", ScriptOutput(real.path));
  EXPECT_EQ((std::vector<std::string>{zkSysErrorMessage(EACCES)}), second->messages.messages);
  EXPECT_EQ(SBackupAllFinished, second->status.Of(blStatus).back());
}

TEST(BackupHandOver, FailuresGiveTheSystemsText) {
  TRealFolder real;
  EXPECT_EQ(zkSysErrorMessage(ENOENT), zkBackupHandOver(real.path, "x"));
  std::ofstream(real.path + "/backup.bat") << "#!/bin/sh\n";
  ASSERT_EQ(0, ::chmod((real.path + "/backup.bat").c_str(), 0644));
  EXPECT_EQ(zkSysErrorMessage(EACCES), zkBackupHandOver(real.path, "x"));
}

// ---- Save Time -------------------------------------------------------------------------------

TEST_F(BackupRun, SaveTimePostsTheBoundControls) {
  MakeSetup();
  {
    auto w = OpenWindow();
    TBackupInputs& in = w->backup.Inputs();
    in.BackupAt = zkEncodeTime(23, 0, 0, 0);
    in.CopyBackup = true;
    in.FtpPassword = "secret";
    w->backup.Button1Click();
  }
  auto w = OpenWindow();
  int hour = 0, minute = 0, second = 0, msec = 0;
  zkDecodeTime(w->backup.Inputs().BackupAt, hour, minute, second, msec);
  EXPECT_EQ(23, hour);
  EXPECT_TRUE(BackupCopyFlag);
  EXPECT_EQ("secret", w->backup.Inputs().FtpPassword);
}

}  // namespace
