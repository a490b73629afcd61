/*
 * Carries a backup run from a button or timer tick to its log row. RunBackup guards the run with
 * the shared BackupRunning flag and calls StartBackup, which checks the inputs, stores them in
 * SYSTEM, lets WriteArchive select and pack the files, and logs the outcome. After a passed run,
 * the copy and the script hand-over work from paths and flags in shared globals, not from the
 * inputs. FormShow has to come first, because it opens the tables and fills inputs and flags. An
 * archive exception is parked in archiveError_ and rethrown at the end of RunBackup, so the log
 * row is still written.
 */
#include "Backup.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "MyGlobals.h"
#include "zkllDateUtils.h"
#include "zkllClock.h"
#include "zkllNumConvert.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zkllVariant.h"
#include "zkplZipWriter.h"
#include "zksrFileSystem.h"

extern char** environ;

const char* const zkBackupPassword = "vrnk407319";

namespace {

// Raised from the skipping event to stop the archive: the writer discards
// its output and the run ends as failed.
struct TBackupAborted {};

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Expects a name already in lower case. The size must exceed 4, so a file called just ".zk1" is no
// table; its empty base name would otherwise match every file whose name starts with a dot.
bool EndsWithZk1(const std::string& lowerName) {
  return lowerName.size() > 4 && lowerName.compare(lowerName.size() - 4, 4, ".zk1") == 0;
}

// A server name becomes part of a file name: no folder separator, no
// control character.
bool ValidServerName(const std::string& name) {
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps names with multi-byte characters valid.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string BackupTrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The system's text of what a file-layer failure carries.
std::string SystemText(const std::exception& e) {
  if (const auto* coded = dynamic_cast<const IzkCodedException*>(&e); coded != nullptr && coded->GetOSError() != 0)
    return zkSysErrorMessage(coded->GetOSError());
  return e.what();
}

void DeleteQuietly(const std::string& path) noexcept {
  try {
    if (zkFileSystem().FileExists(path)) zkFileSystem().DeleteFile(path);
  } catch (...) {
    // The failure being handled is the one that matters.
  }
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------

std::vector<TzkBackupFile> zkBackupSelectFiles(const std::string& folder) {
  TzkFileSystem& fs = zkFileSystem();
  std::vector<TzkBackupFile> files;
  const auto root = fs.GetInfo(folder);
  if (!root || root->Type != TzkEntryType::Folder) return files;
  struct TPending {
    std::string Path;
    std::string Entry;  // relative prefix, empty or ending in "/"
  };
  std::vector<TPending> pending{{folder, ""}};
  // The root's identity goes in at the start, so a link in a sub-folder that leads back to it is
  // not entered again.
  std::set<std::pair<uint64_t, uint64_t>> entered{{root->Identity.Device, root->Identity.Inode}};
  while (!pending.empty()) {
    const TPending current = std::move(pending.back());
    pending.pop_back();
    const std::vector<TzkFolderEntry> entries = fs.ListFolder(current.Path);
    // The tables of this folder by their lower-case base name.
    std::set<std::string> tables;
    // A first pass collects the table names, because a companion file can be listed before its
    // table, for instance "orders.dat" before "orders.zk1".
    for (const TzkFolderEntry& e : entries) {
      if (e.Type != TzkEntryType::File) continue;
      const std::string lower = AsciiLower(e.Name);
      if (EndsWithZk1(lower)) tables.insert(lower.substr(0, lower.size() - 4));
    }
    std::vector<TPending> subFolders;
    for (const TzkFolderEntry& e : entries) {
      const std::string path = zkToolJoinPath(current.Path, e.Name);
      if (e.Type == TzkEntryType::Folder) {
        const auto info = fs.GetInfo(path);
        if (!info || !entered.insert({info->Identity.Device, info->Identity.Inode}).second) continue;
        subFolders.push_back({path, current.Entry + e.Name + "/"});
        continue;
      }
      if (e.Type != TzkEntryType::File) continue;
      const std::string lower = AsciiLower(e.Name);
      // "<table>.<ext>": the longest table name that is a prefix before a ".".
      bool selected = false;
      // Prefixes are tried from the shortest up and the first hit ends the search. With the table
      // "a.b", the file "a.b.dat" fails on "a" and is taken on "a.b". The table's own file matches
      // the same way, and a name without a dot never does.
      for (size_t dot = lower.find('.'); dot != std::string::npos && !selected; dot = lower.find('.', dot + 1))
        selected = tables.count(lower.substr(0, dot)) != 0;
      if (selected) files.push_back({path, current.Entry + e.Name});
    }
    // Depth first, sub-folders in name order.
    for (auto it = subFolders.rbegin(); it != subFolders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return files;
}

std::string zkBackupHandOver(const std::string& folder, const std::string& archivePath) {
  std::string script;
  if (DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (zkSameTextAscii(entry->d_name, zkBackupScript)) {
        // Keeps the spelling found on disk, since the file system may tell letter cases apart, and
        // puts the folder in front because posix_spawn does not search PATH.
        script = zkToolJoinPath(folder.empty() ? "." : folder, entry->d_name);
        break;
      }
    }
    ::closedir(dir);
  } else {
    return zkSysErrorMessage(errno);
  }
  if (script.empty()) return zkSysErrorMessage(ENOENT);
  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return zkSysErrorMessage(rc);
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  if (rc == 0) {
    std::string arg0 = script;
    std::string arg1 = archivePath;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return zkSysErrorMessage(rc);
  // The tool does not wait for the script; the reaper collects it whenever
  // it ends, so no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::shared_ptr<TzkToolEngineSet> zkBackupEngines() {
  // Holds no ownership: once the last window drops its pointer, lock() yields null and the next
  // window builds a new set. The check and the store are not locked, so calls belong on the GUI
  // thread.
  static std::weak_ptr<TzkToolEngineSet> shared;
  std::shared_ptr<TzkToolEngineSet> engines = shared.lock();
  if (!engines) {
    engines = std::make_shared<TzkToolEngineSet>();
    shared = engines;
  }
  return engines;
}

// For "MAIN" on 5 March 2024 the name is "MAIN_03-05-2024Backup.ZIP". The time is not part of it,
// so a second run on that day replaces the first archive once it is complete.
std::string zkBackupArchiveName(const std::string& serverName, TDateTime day) {
  return serverName + "_" + zkFormatDateTime("mm-dd-yyyy", day, zkDefaultFormatSettings()) + "Backup.ZIP";
}

// ---- The window ---------------------------------------------------------------------

TBackup::TBackup(IzkStatusSink& status, IzkMessageSink& messages, IzkBackupView& view)
    : status_(status), messages_(messages), view_(view), engines_(zkBackupEngines()) {
  const auto table = [this](const char* name) {
    TzkComponentPtr<TzkTable> t = TComponent::Create<TzkTable>();
    t->SetName(name);
    t->SetDatabase(&engines_->Database());
    return t;
  };
  system_ = table("SystemTable");
  bkupdate_ = table("BkupdateTable");
  log_ = table("BackupLogTable");
  logSource_ = TComponent::Create<TDataSource>();
  logSource_->SetName("DataSource1");
  logSource_->SetDataSet(log_.get());
}

TBackup::~TBackup() {
  // Set directly, as SetTimer would call the view while the window is going away. The data source
  // goes before the log table it points to, and the tables go before engines_ gives up its share
  // of the engine set.
  timerEnabled_ = false;
  logSource_.reset();
  log_.reset();
  bkupdate_.reset();
  system_.reset();
}

void TBackup::SetTimer(bool enabled) {
  timerEnabled_ = enabled;
  view_.Refresh();
}

void TBackup::EditFirst(TzkTable& table) {
  table.First();
  if (table.Eof()) {
    table.Append();
  } else {
    table.Edit();
  }
}

void TBackup::ShowLastBackup() {
  bkupdate_->First();
  TField* date = bkupdate_->Eof() ? nullptr : bkupdate_->FieldByName("bkdate");
  lastBackupText_ = date == nullptr || date->IsNull() ? std::string() : date->AsString();
  view_.Refresh();
}

void TBackup::FormShow() {
  // The folder is opened by the first window; the others keep it (and the
  // cursors of the windows already shown).
  TzkDatabase& database = engines_->Database();
  if (!database.GetActive()) {
    database.SetAliasPath(ExeFolder.empty() ? zkToolExeFolder() : ExeFolder);
    database.Activate();
  }
  bkupdate_->SetTableName("bkupdate");
  bkupdate_->Open();
  system_->SetTableName("SYSTEM");
  system_->Open();
  system_->First();
  TzkTable& s = *system_;
  const auto text = [&s](const char* name) { return s.FieldByName(name)->AsString(); };
  const auto flag = [&s](const char* name) {
    TField* f = s.FieldByName(name);
    return !f->IsNull() && f->AsBoolean();
  };
  inputs_.BackupToPath = text("backuptopath");
  inputs_.BackupFrom = text("backupfrom");
  inputs_.ServerName = text("servername");
  copyToDir_ = text("copytodir");
  inputs_.CopyToDir = copyToDir_;
  BackupHandOverFlag = flag("ftpbackup");
  BackupCopyFlag = flag("copybackup");
  inputs_.FtpBackup = BackupHandOverFlag;
  inputs_.CopyBackup = BackupCopyFlag;
  // Only the first character counts, and the padding makes sure there is one even when the field
  // is empty. StartBackup writes the field back as a whole: Y or N followed by 19 blanks.
  const std::string misc1 = PadRight(text("misc1"), 20, " ");
  inputs_.DeleteOld = misc1[0] == 'Y';
  BackupDeleteFlag = inputs_.DeleteOld;
  inputs_.FtpServer = text("ftpserver");
  inputs_.FtpUser = text("ftpuser");
  inputs_.FtpPassword = text("ftppassword");
  inputs_.FtpUploadDir = text("ftpuploaddir");
  TField* at = s.FieldByName("startbackupat");
  // NULL becomes 0, which is midnight, so the schedule then runs in hour 0.
  inputs_.BackupAt = at->IsNull() ? 0 : at->AsDateTime();
  ShowLastBackup();
  log_->SetTableName("BACKUPLOG");
  log_->Open();
  view_.Refresh();
}

void TBackup::FormClose() {
  log_->Close();
  SetTimer(false);
}

// Saves the schedule, copy and FTP settings only. The paths, the server name and the delete choice
// are stored by StartBackup, and the globals that RunBackup tests stay as they are.
void TBackup::Button1Click() {
  EditFirst(*system_);
  TzkTable& s = *system_;
  s.FieldByName("startbackupat")->SetAsDateTime(inputs_.BackupAt);
  s.FieldByName("copybackup")->SetAsBoolean(inputs_.CopyBackup);
  s.FieldByName("ftpbackup")->SetAsBoolean(inputs_.FtpBackup);
  s.FieldByName("copytodir")->SetAsString(inputs_.CopyToDir);
  s.FieldByName("ftpserver")->SetAsString(inputs_.FtpServer);
  s.FieldByName("ftpuser")->SetAsString(inputs_.FtpUser);
  s.FieldByName("ftppassword")->SetAsString(inputs_.FtpPassword);
  s.FieldByName("ftpuploaddir")->SetAsString(inputs_.FtpUploadDir);
  s.Post();
}

void TBackup::cxButton3Click() {
  SetTimer(false);
  // A text that is no integer throws here, when the timer is already stopped, so a running
  // schedule ends and the button keeps its state.
  timerInterval_ = zkStrToInt32(inputs_.Interval);
  SetTimer(true);
  startScheduleEnabled_ = false;
  view_.Refresh();
}

void TBackup::Timer1Timer() {
  if (BackupRunning) return;
  int hour = 0, minute = 0, second = 0, msec = 0;
  int atHour = 0;
  const TDateTime now = zkNow();
  zkDecodeTime(now, hour, minute, second, msec);
  zkDecodeTime(inputs_.BackupAt, atHour, minute, second, msec);
  // With a backup time of 22:30, the first tick from 22:00 on starts the run. StartBackup then
  // sets LastBackupDate to today, for a failed archive too, so later ticks in that hour do
  // nothing; a refused run leaves the date alone and is tried again at the next tick.
  if (hour == atHour && std::floor(now) > LastBackupDate) RunBackup();
}

void TBackup::RunBackup() {
  if (BackupRunning) return;
  // The destructor clears the shared flag on every way out, including an exception; a flag left
  // set would block later runs in the whole process.
  struct TRunning {
    TRunning() { BackupRunning = true; }
    ~TRunning() { BackupRunning = false; }
  } running;
  closeRequested_ = false;
  archiveError_ = nullptr;
  if (StartBackup() == TRunResult::Passed) {
    if (BackupCopyFlag) {
      Status(blStatus, SBackupCopying);
      CopyBackup();
    }
    if (BackupHandOverFlag) {
      char cwd[4096];
      const std::string text = zkBackupHandOver(::getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : ".", ArchivePath);
      if (!text.empty()) messages_.Message(text);
    }
  }
  Status(blStatus, SBackupAllFinished);
  const std::exception_ptr error = std::exchange(archiveError_, nullptr);
  // A close request wins over a kept error, which is then not rethrown. After RequestClose no
  // member is touched: the guard's destructor only writes a global.
  if (closeRequested_) {
    // The view frees the window after this handler returns.
    view_.RequestClose();
    return;
  }
  if (error) std::rethrow_exception(error);
}

TBackup::TRunResult TBackup::StartBackup() {
  // Step 13 on every path, also when an engine error ends the run.
  const bool wasEnabled = timerEnabled_;
  struct TRestoreTimer {
    TBackup& self;
    bool enabled;
    ~TRestoreTimer() {
      self.timerEnabled_ = enabled;
      self.view_.Refresh();
    }
  } restore{*this, wasEnabled};
  SetTimer(false);
  BackupPassed = false;

  if (inputs_.BackupFrom.empty() || inputs_.ServerName.empty() || inputs_.BackupToPath.empty()) {
    messages_.Message(SBackupSetPath);
    return TRunResult::Refused;
  }
  if (!ValidServerName(inputs_.ServerName)) {
    messages_.Message(SBackupInvalidServer + inputs_.ServerName);
    return TRunResult::Refused;
  }
  // The settings are stored before the target folder is checked, so a run refused for a missing
  // folder still keeps the edited values; a run refused above stores nothing.
  EditFirst(*system_);
  system_->FieldByName("backuptopath")->SetAsString(inputs_.BackupToPath);
  system_->FieldByName("servername")->SetAsString(inputs_.ServerName);
  system_->FieldByName("backupfrom")->SetAsString(inputs_.BackupFrom);
  system_->FieldByName("misc1")->SetAsString(PadRight(inputs_.DeleteOld ? "Y" : "N", 20, " "));
  BackupDeleteFlag = inputs_.DeleteOld;
  system_->Post();
  // Read back from the SYSTEM row, so a folder typed into the copy field counts only after it was
  // saved with Button1Click.
  CopyToFolder = BackupTrimBlanks(system_->FieldByName("copytodir")->AsString());
  BackupFromFolder = inputs_.BackupFrom;

  if (!zkFileSystem().FolderExists(inputs_.BackupToPath)) {
    messages_.Message(SBackupInvalidDrive + inputs_.BackupToPath);
    return TRunResult::Refused;
  }

  const TDateTime start = zkNow();
  const TDateTime today = std::floor(start);
  progressVisible_ = true;
  progress_ = 0;
  backupNowEnabled_ = false;
  cancelEnabled_ = false;
  view_.Refresh();

  const std::string name = zkBackupArchiveName(inputs_.ServerName, today);
  const std::string archive = zkToolJoinPath(inputs_.BackupToPath, name);
  Status(blArchive, SBackupCreating + archive);
  bool passed = false;
  try {
    // The exception is held back so that the buttons, the log row and LastBackupDate below are
    // still brought up to date; the row of a failed run has the size 0.
    passed = WriteArchive(BackupFromFolder, archive);
  } catch (...) {
    archiveError_ = std::current_exception();
  }
  int64_t size = 0;
  if (passed) {
    ArchivePath = archive;
    BackupCopyPath = zkToolJoinPath(CopyToFolder, name);
    if (const auto info = zkFileSystem().GetInfo(archive)) size = info->Size;
    EditFirst(*bkupdate_);
    bkupdate_->FieldByName("bkdate")->SetAsDateTime(today);
    bkupdate_->Post();
    ShowLastBackup();
  } else {
    messages_.Message(SBackupNotCompleted);
  }

  Status(blStatus, SBackupFinished);
  cancelEnabled_ = true;
  cancelCaption_ = SBackupClose;
  const TDateTime stop = zkNow();
  view_.Refresh();

  TzkTable& log = *log_;
  log.Append();
  log.FieldByName("filename")->SetAsString(name);
  log.FieldByName("fullpath")->SetAsString(archive);
  log.FieldByName("backupdate")->SetAsDateTime(today);
  log.FieldByName("servername")->SetAsString(inputs_.ServerName);
  log.FieldByName("filesize")->SetAsLargeInt(size);
  log.FieldByName("starttime")->SetAsDateTime(start);
  log.FieldByName("stoptime")->SetAsDateTime(stop);
  // The clock may be set back during a run, so a negative span is held at 0. Ninety minutes are
  // 0.0625 of a day and read "01-30-00".
  log.FieldByName("duration")->SetAsString(
      zkFormatDateTime("hh-nn-ss", std::max(0.0, stop - start), zkDefaultFormatSettings()));
  log.Post();

  LastBackupDate = today;
  BackupPassed = passed;
  return passed ? TRunResult::Passed : TRunResult::Failed;
}

bool TBackup::WriteArchive(const std::string& from, const std::string& archive) {
  const std::vector<TzkBackupFile> files = zkBackupSelectFiles(from);
  if (files.empty()) return false;
  // Written beside the day's archive and put over it only when whole, so a
  // failed run leaves an earlier archive of the day in place.
  const std::string temporary = archive + ".part";
  TzkZipWriter writer(temporary, zkBackupPassword, 9);
  writer.OnStartZip = [this](const std::string& name) { VCLZip1StartZip(name); };
  writer.OnTotalPercentDone = [this](int percent) { VCLZip1TotalPercentDone(percent); };
  writer.OnSkippingFile = [this](const std::string& name, const std::string&) {
    VCLZip1SkippingFile(name);
    throw TBackupAborted{};
  };
  writer.OnZipComplete = [this](int count) { VCLZip1ZipComplete(count); };
  for (const TzkBackupFile& f : files) writer.AddFile(f.Path, f.Entry);
  int archived = 0;
  try {
    archived = writer.Close();
  } catch (const TBackupAborted&) {
    return false;
  }
  // An archive that holds fewer files than were selected is dropped here, so it cannot replace the
  // day's earlier one.
  if (archived != static_cast<int>(files.size())) {
    DeleteQuietly(temporary);
    return false;
  }
  try {
    zkFileSystem().ReplaceFile(temporary, archive);
  } catch (...) {
    DeleteQuietly(temporary);
    throw;
  }
  return true;
}

void TBackup::CopyBackup() {
  TzkFileSystem& fs = zkFileSystem();
  const std::string temporary = BackupCopyPath + ".part";
  try {
    if (CopyToFolder.empty()) zkRaiseFileError(zkFsErrCopy, "CopyFile", BackupCopyPath, ENOENT);
    fs.CopyFile(ArchivePath, temporary, false);
    fs.ReplaceFile(temporary, BackupCopyPath);
  } catch (const std::exception& e) {
    DeleteQuietly(temporary);
    messages_.Message(SystemText(e));
    return;
  }
  if (!BackupDeleteFlag) return;
  // The copy is in place: every other file of the folder goes (sub-folders
  // stay).
  const std::string kept = AsciiLower(fs.ExpandName(BackupCopyPath));
  for (const TzkFolderEntry& e : fs.ListFolder(CopyToFolder)) {
    // Goes by type, not by name: a plain file is removed whether it is an archive or not, so the
    // copy folder must hold nothing else worth keeping.
    if (e.Type != TzkEntryType::File) continue;
    const std::string path = zkToolJoinPath(CopyToFolder, e.Name);
    // Both sides are expanded and lower-cased, so a relative path or another letter case cannot
    // make the new copy look like an old file. A file whose name differs only in case is spared as
    // well.
    if (AsciiLower(fs.ExpandName(path)) == kept) continue;
    fs.DeleteFile(path);
  }
}

// ---- Archive events ---------------------------------------------------------------

void TBackup::VCLZip1StartZip(const std::string& name) { Status(blArchive, SBackupBackingUp + name); }

void TBackup::VCLZip1TotalPercentDone(int percent) {
  progress_ = percent;
  view_.Refresh();
}

void TBackup::VCLZip1SkippingFile(const std::string& name) {
  messages_.Message(SBackupSkipping + name);
  messages_.Beep();
  messages_.Message(SBackupNotAllFiles);
  // Only recorded here; RunBackup acts on it after the log row is written, since the window must
  // not go away inside the writer's callback.
  closeRequested_ = true;
}

void TBackup::VCLZip1ZipComplete(int /*files*/) { progress_ = 100; }
