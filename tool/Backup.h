// The backup window's controller: packs the engine table files of a data
// folder, with its sub-folders, into one password-protected zip archive
// named after the server and the date, logs the run in BACKUPLOG, and
// optionally copies the archive to a second folder and hands it to the
// script "backup.bat", on demand ("Backup Now") or once a day at a set hour
// ("Start Schedule"). Settings and log are tables of the tool's folder
// (SYSTEM, bkupdate, BACKUPLOG); the run state is shared by every open
// backup window (MyGlobals.h).
//
// Engines: the server engine opens a table for one engine only, so two
// engine sets on the tool's folder would lock each other out of SYSTEM,
// bkupdate and BACKUPLOG. The open backup windows therefore share one
// engine set (zkBackupEngines), each with its own table cursors and data
// source; the set is freed with the last window.
//
// A run passes only when every selected file was archived and the archive
// was closed, synced and renamed over the day's archive name; only then is
// bkdate set and the copy and the hand-over run. The archive is written
// under a temporary name beside its final one and the copy likewise, so a
// failed run leaves the day's earlier archive and the earlier copy as they
// were. One run at a time per process: a run started while another is under
// way (a timer tick inside another run's message box) does nothing.
//
// Everything runs on the GUI thread. Handlers catch only what the run's
// failure path needs; other errors (a missing settings table, a conversion
// error) reach the window's error display.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ToolEngineSet.h"
#include "ToolInterfaces.h"
#include "zkllTypes.h"

// The status lines of the window.
enum TBackupLine : int {
  blStatus = 0,   // "Click OK To Continue With Backup" at first
  blArchive = 1,  // the archive being created, the file being archived
};

inline constexpr const char* SBackupCaption = "VRN - Backup";
inline constexpr const char* SBackupTitle = "Backup Files";
inline constexpr const char* SBackupClickOk = "Click OK To Continue With Backup";
inline constexpr const char* SBackupSetPath = "Please Set Drive Path To Backup To!";
inline constexpr const char* SBackupInvalidDrive = "Invalid Drive ";
inline constexpr const char* SBackupInvalidServer = "Invalid Server Name ";
inline constexpr const char* SBackupCreating = "Creating ";
inline constexpr const char* SBackupBackingUp = "Backing Up ";
inline constexpr const char* SBackupNotCompleted = "Backup Was Not Completed!";
inline constexpr const char* SBackupFinished = "Finished Backup!";
inline constexpr const char* SBackupCopying = "Copying File...";
inline constexpr const char* SBackupAllFinished = "All Finished...";
inline constexpr const char* SBackupSkipping = "Skipping File ";
inline constexpr const char* SBackupNotAllFiles = "All Files Were Not Backed Up!";
inline constexpr const char* SBackupCancel = "Cancel";
inline constexpr const char* SBackupClose = "Close";
inline constexpr const char* SBackupDefaultInterval = "60000";
// The script that receives the archive path, looked up in the current
// folder without regard to letter case.
inline constexpr const char* zkBackupScript = "backup.bat";

// The fixed archive password (published in the README for restores; never
// logged or shown).
extern const char* const zkBackupPassword;

// The window's controls that the handlers read. The first four are plain
// edits and a check box filled by FormShow; the others are bound to the
// SYSTEM row ("Save Time" posts them).
struct TBackupInputs {
  std::string BackupToPath;  // "Files Will Be Backed Up To:"
  std::string BackupFrom;    // "Backup From:"
  std::string ServerName;    // "Server Name:" (upper case)
  bool DeleteOld = false;    // "Delete Old  File"
  bool FtpBackup = false;    // "FTP Backup"
  bool CopyBackup = false;   // "Copy Backup File"
  std::string CopyToDir;     // "Copy To:"
  std::string FtpServer;
  std::string FtpUser;
  std::string FtpPassword;
  std::string FtpUploadDir;
  TDateTime BackupAt = 0;  // "Backup At Time:" (the time of day)
  std::string Interval = SBackupDefaultInterval;
};

// What the controller asks of its window beyond the sinks.
class IzkBackupView {
 public:
  virtual ~IzkBackupView() = default;
  // The controller's state (buttons, progress, timer, date) changed: show
  // it at once (no event processing).
  virtual void Refresh() = 0;
  // Asks the window to close; called last in a handler, after which the
  // controller is not touched again by the caller.
  virtual void RequestClose() = 0;
};

// One file of a backup: its path and its entry name in the archive
// (relative to the source folder, "/" between folders).
struct TzkBackupFile {
  std::string Path;
  std::string Entry;
};

// The files a backup archives: every "*.zk1" file of `folder` and of its
// sub-folders (letter case ignored), with every file of the same base name
// beside it ("<table>.<ext>": the table's other files). Each folder is
// entered once by its identity, so a link loop ends. Nothing when the
// folder does not exist; listing errors are raised.
std::vector<TzkBackupFile> zkBackupSelectFiles(const std::string& folder);

// Starts `folder`/backup.bat (found without regard to letter case) with the
// one argument `archivePath`, without a shell and without waiting; a reaper
// thread collects the child. The tool's descriptors beyond 0-2 are not
// inherited. Returns the system's text of a failure, empty on success.
std::string zkBackupHandOver(const std::string& folder, const std::string& archivePath);

// The engine set of the open backup windows (made when none is alive; the
// caller keeps it alive as long as it uses it).
std::shared_ptr<TzkToolEngineSet> zkBackupEngines();

// The archive's file name for a server and a day: "<server>_mm-dd-yyyyBackup.ZIP".
std::string zkBackupArchiveName(const std::string& serverName, TDateTime day);

class TBackup {
 public:
  TBackup(IzkStatusSink& status, IzkMessageSink& messages, IzkBackupView& view);
  ~TBackup();
  TBackup(const TBackup&) = delete;
  TBackup& operator=(const TBackup&) = delete;

  TBackupInputs& Inputs() noexcept { return inputs_; }
  TzkToolEngineSet& Engines() noexcept { return *engines_; }
  // The log grid's source: BACKUPLOG.
  TDataSource& LogSource() noexcept { return *logSource_; }

  // ---- State shown by the window ----------------------------------------------
  bool TimerEnabled() const noexcept { return timerEnabled_; }
  int TimerInterval() const noexcept { return timerInterval_; }
  bool ProgressVisible() const noexcept { return progressVisible_; }
  int Progress() const noexcept { return progress_; }
  bool BackupNowEnabled() const noexcept { return backupNowEnabled_; }
  bool CancelEnabled() const noexcept { return cancelEnabled_; }
  const std::string& CancelCaption() const noexcept { return cancelCaption_; }
  bool StartScheduleEnabled() const noexcept { return startScheduleEnabled_; }
  // "Date Of Last Backup:" (bkdate as a date text, empty when NULL).
  const std::string& LastBackupText() const noexcept { return lastBackupText_; }

  // ---- Handlers ---------------------------------------------------------------
  // Opens the tables of ExeFolder (the tool's folder when not set) and fills
  // the inputs and the shared flags.
  void FormShow();
  // Closes BACKUPLOG and stops the timer.
  void FormClose();
  // "Backup Now" and a firing timer tick: StartBackup, then on a passed run
  // the copy and the hand-over, then "All Finished...". An archive error is
  // raised after that; a skipped file closes the window.
  void cxButton1Click() { RunBackup(); }
  // "Start Schedule": the interval from its edit (EConvertError when it is
  // not an integer, nothing started), the timer on, the button disabled.
  void cxButton3Click();
  // "Save Time": posts the bound controls into the SYSTEM row.
  void Button1Click();
  // Fires when the hour of now is the hour of "Backup At Time:" and today
  // is later than LastBackupDate, and no other run is under way.
  void Timer1Timer();

  enum class TRunResult { Refused, Failed, Passed };
  // Steps 1 to 13 of a run; an archive error is kept for RunBackup.
  TRunResult StartBackup();
  // The copy of a passed run (copy flag set).
  void CopyBackup();

  // The archive's events.
  void VCLZip1StartZip(const std::string& name);
  void VCLZip1TotalPercentDone(int percent);
  void VCLZip1SkippingFile(const std::string& name);
  void VCLZip1ZipComplete(int files);

 private:
  void RunBackup();
  void Status(int line, const std::string& text) { status_.SetStatus(line, text); }
  void SetTimer(bool enabled);
  // The first row of `table` in edit mode (appended when empty).
  static void EditFirst(TzkTable& table);
  void ShowLastBackup();
  // Archives the files of `from` into a temporary file and puts it over
  // `archive`; true when every selected file was archived and the archive
  // is in place.
  bool WriteArchive(const std::string& from, const std::string& archive);

  IzkStatusSink& status_;
  IzkMessageSink& messages_;
  IzkBackupView& view_;
  TBackupInputs inputs_;
  std::string copyToDir_;  // copytodir as FormShow read it

  bool timerEnabled_ = false;
  int timerInterval_ = 60000;
  bool progressVisible_ = false;
  int progress_ = 0;
  bool backupNowEnabled_ = true;
  bool cancelEnabled_ = true;
  std::string cancelCaption_ = SBackupCancel;
  bool startScheduleEnabled_ = true;
  std::string lastBackupText_;

  // Of the run under way.
  bool closeRequested_ = false;
  std::exception_ptr archiveError_;

  std::shared_ptr<TzkToolEngineSet> engines_;
  // This window's cursors, freed before the engine set.
  TzkComponentPtr<TzkTable> system_;
  TzkComponentPtr<TzkTable> bkupdate_;
  TzkComponentPtr<TzkTable> log_;
  TzkComponentPtr<TDataSource> logSource_;
};
