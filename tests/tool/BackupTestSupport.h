// Support of the backup tests: an in-memory file system that fails chosen
// operations on chosen folders only (the archive's, the copy's, the
// source's), so a fault hits the backup's own files and never the tool's
// settings and log tables; a fixed clock; and the backup's setup tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Backup.h"
#include "ToolTestFixture.h"
#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "MyGlobals.h"

class TTargetFaultFileSystem : public TzkFaultFileSystem {
 public:
  enum : uint32_t { kWrite = 1, kSync = 2, kRename = 4, kRead = 8 };

  // From now on counts the operations of `kinds` on paths under one of
  // `folders` (each ending in "/") and fails the `n`th (0: count only)
  // with `error`, once.
  void Fail(std::vector<std::string> folders, uint32_t kinds, uint64_t n, int error) {
    folders_ = std::move(folders);
    kinds_ = kinds;
    n_ = n;
    error_ = error;
    count_ = 0;
    hits_ = 0;
  }
  void Clear() { kinds_ = 0; }
  uint64_t Count() const { return count_; }
  uint64_t Hits() const { return hits_; }

  // Counts an operation; the error to fail it with, or 0.
  int Check(uint32_t kind, const std::string& path) {
    if ((kinds_ & kind) == 0) return 0;
    bool targeted = false;
    for (const std::string& f : folders_) targeted = targeted || path.compare(0, f.size(), f) == 0;
    if (!targeted) return 0;
    if (++count_ != n_) return 0;
    ++hits_;
    return error_;
  }

 protected:
  int DoOpen(const std::string& osPath, const std::string& displayName, const TzkOpenOptions& options,
             std::unique_ptr<IzkFile>& file) override {
    const int rc = TzkFaultFileSystem::DoOpen(osPath, displayName, options, file);
    if (rc == 0) file = std::make_unique<TFile>(std::move(file), *this, osPath);
    return rc;
  }
  int DoRename(const std::string& from, const std::string& to, bool replace) override {
    if (const int e = Check(kRename, to)) return e;
    return TzkFaultFileSystem::DoRename(from, to, replace);
  }
  int DoSyncFolder(const std::string& osPath) override {
    if (const int e = Check(kSync, osPath.back() == '/' ? osPath : osPath + "/")) return e;
    return TzkFaultFileSystem::DoSyncFolder(osPath);
  }

 private:
  // A handle whose reads, writes and syncs are counted.
  class TFile : public IzkFile {
   public:
    TFile(std::unique_ptr<IzkFile> inner, TTargetFaultFileSystem& fs, std::string path)
        : inner_(std::move(inner)), fs_(fs), path_(std::move(path)) {}
    const std::string& Name() const override { return inner_->Name(); }
    TzkFileAccess Access() const override { return inner_->Access(); }
    bool IsOpen() const override { return inner_->IsOpen(); }
    size_t ReadAt(void* buffer, size_t count, int64_t offset) override {
      if (const int e = fs_.Check(kRead, path_)) zkRaiseFileError(zkFsErrRead, "ReadFile", Name(), e);
      return inner_->ReadAt(buffer, count, offset);
    }
    void WriteAt(const void* buffer, size_t count, int64_t offset) override {
      if (const int e = fs_.Check(kWrite, path_)) zkRaiseFileError(zkFsErrWrite, "WriteFile", Name(), e);
      inner_->WriteAt(buffer, count, offset);
    }
    void DataSync() override {
      if (const int e = fs_.Check(kSync, path_)) zkRaiseFileError(zkFsErrWrite, "DataSync", Name(), e);
      inner_->DataSync();
    }
    bool HasFailed() const override { return inner_->HasFailed(); }
    void Allocate(int64_t offset, int64_t length) override { inner_->Allocate(offset, length); }
    bool PunchHole(int64_t offset, int64_t length) override { return inner_->PunchHole(offset, length); }
    void Truncate(int64_t size) override { inner_->Truncate(size); }
    int64_t Size() override { return inner_->Size(); }
    TDateTime ModificationTime() override { return inner_->ModificationTime(); }
    TzkFileIdentity Identity() override { return inner_->Identity(); }
    bool TryLock(int64_t offset, int64_t length, TzkLockMode mode) override {
      return inner_->TryLock(offset, length, mode);
    }
    void Unlock(int64_t offset, int64_t length) override { inner_->Unlock(offset, length); }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<IzkFile> inner_;
    TTargetFaultFileSystem& fs_;
    std::string path_;
  };

  std::vector<std::string> folders_;
  uint32_t kinds_ = 0;
  uint64_t n_ = 0;
  int error_ = 0;
  uint64_t count_ = 0;
  uint64_t hits_ = 0;
};

// The time the backup tests see (zkNow).
inline TDateTime gBackupTestNow = 0;

class TBackupView : public IzkBackupView {
 public:
  void Refresh() override { ++refreshes; }
  void RequestClose() override { ++closeRequests; }
  int refreshes = 0;
  int closeRequests = 0;
};

// Messages with a hook that runs inside a box (as a nested event loop would).
class THookedMessages : public TRecordingMessages {
 public:
  void Message(const std::string& text) override {
    TRecordingMessages::Message(text);
    if (onMessage) onMessage(text);
  }
  std::function<void(const std::string&)> onMessage;
};

class THookedStatus : public TRecordingStatus {
 public:
  void SetStatus(int line, const std::string& text) override {
    TRecordingStatus::SetStatus(line, text);
    if (onStatus) onStatus(line, text);
  }
  std::function<void(int, const std::string&)> onStatus;
};

// A backup window's controller with its sinks.
struct TBackupWindowUnderTest {
  THookedStatus status;
  THookedMessages messages;
  TBackupView view;
  TBackup backup{status, messages, view};
};

class BackupTest : public ToolTest {
 protected:
  BackupTest() {
    previousClock_ = zkSetWallClockForTesting([] { return gBackupTestNow; });
    gBackupTestNow = At(2026, 12, 13, 2, 0, 5);
    zkClearToolGlobals();
    ExeFolder = "/tool/";
  }
  ~BackupTest() override {
    zkClearToolGlobals();
    zkSetWallClockForTesting(previousClock_);
  }

  // The tool's folder "/tool/" with SYSTEM (one row naming /data, /backup,
  // server "SRV1", copy folder /copy, start hour 02:00), bkupdate (one row,
  // NULL date) and BACKUPLOG; the folders /data, /backup and /copy.
  void MakeSetup() {
    for (const char* folder : {"/tool", "/data", "/backup", "/copy"}) faults_.CreateFolder(folder);
    TzkToolEngineSet setup;
    Configure(setup);
    CreateTable(setup, "/tool", "SYSTEM",
                {{"backuptopath", zktNullString, 255}, {"backupfrom", zktNullString, 255},
                 {"servername", zktNullString, 60}, {"misc1", zktShortString, 20},
                 {"copybackup", zktBoolean}, {"copytodir", zktNullString, 255}, {"ftpbackup", zktBoolean},
                 {"ftpserver", zktNullString, 100}, {"ftpuser", zktNullString, 60},
                 {"ftppassword", zktNullString, 60}, {"ftpuploaddir", zktNullString, 255},
                 {"startbackupat", zktTime}});
    AddRows(setup, "/tool", "SYSTEM",
            {{"/backup", "/data", "SRV1", "N", "False", " /copy ", "False", "ftp.example", "u", "p", "/up",
              nullptr}});
    CreateTable(setup, "/tool", "bkupdate", {{"bkdate", zktDate}});
    AddRows(setup, "/tool", "bkupdate", {{nullptr}});
    CreateTable(setup, "/tool", "BACKUPLOG",
                {{"filename", zktNullString, 255}, {"fullpath", zktNullString, 255}, {"backupdate", zktDateTime},
                 {"servername", zktNullString, 60}, {"filesize", zktInt64}, {"starttime", zktDateTime},
                 {"stoptime", zktDateTime}, {"duration", zktNullString, 8}});
    setup.OpenFolder("/tool");
    TzkTable& t = setup.Table();
    t.SetTableName("SYSTEM");
    t.Open();
    t.Edit();
    t.FieldByName("startbackupat")->SetAsDateTime(zkEncodeTime(2, 0, 0, 0));
    t.Post();
    t.Close();
  }
  // Runs `f` on a cursor of `table` in the tool's folder, through the
  // backup windows' engine set.
  template <class F>
  void WithTable(const char* table, F&& f) {
    std::shared_ptr<TzkToolEngineSet> engines = zkBackupEngines();
    TzkDatabase& database = engines->Database();
    if (!database.GetActive()) {
      Configure(*engines);
      database.SetAliasPath("/tool");
      database.Activate();
    }
    TzkComponentPtr<TzkTable> t = TComponent::Create<TzkTable>();
    t->SetDatabase(&database);
    t->SetTableName(table);
    t->Open();
    f(*t);
    t->Close();
  }
  // Sets a text or Boolean column of SYSTEM's first row.
  void SetSystem(const char* column, const char* value) {
    WithTable("SYSTEM", [&](TzkTable& t) {
      t.Edit();
      t.FieldByName(column)->SetAsString(value);
      t.Post();
    });
  }
  void ClearBkDate() {
    WithTable("bkupdate", [](TzkTable& t) {
      t.Edit();
      t.FieldByName("bkdate")->Clear();
      t.Post();
    });
  }
  void WriteFile(const std::string& path, const std::string& content) {
    auto file = faults_.Open(path, {TzkFileAccess::Write, TzkFileCreation::CreateAlways});
    file->WriteAt(content.data(), content.size(), 0);
    file->DataSync();
    file->Close();
  }
  // The content of a file; "<missing>" when it does not exist.
  std::string ReadFile(const std::string& path) {
    if (!faults_.FileExists(path)) return "<missing>";
    auto file = faults_.Open(path, {TzkFileAccess::Read, TzkFileCreation::OpenExisting});
    std::string content(static_cast<size_t>(file->Size()), '\0');
    file->ReadExactAt(content.data(), content.size(), 0);
    return content;
  }
  std::vector<std::string> LogColumn(const char* column) {
    std::vector<std::string> values;
    WithTable("BACKUPLOG", [&](TzkTable& t) {
      for (t.First(); !t.Eof(); t.Next()) values.push_back(t.FieldByName(column)->AsString());
    });
    return values;
  }
  std::string BkDate() {
    std::string value;
    WithTable("bkupdate", [&](TzkTable& t) { value = t.FieldByName("bkdate")->AsString(); });
    return value;
  }
  // A shown backup window.
  std::unique_ptr<TBackupWindowUnderTest> OpenWindow() {
    auto window = std::make_unique<TBackupWindowUnderTest>();
    if (!window->backup.Engines().Database().GetActive()) Configure(window->backup.Engines());
    window->backup.FormShow();
    return window;
  }

  static TDateTime At(int year, int month, int day, int hour, int minute, int second) {
    return zkEncodeDate(year, month, day) + zkEncodeTime(hour, minute, second, 0);
  }

  TTargetFaultFileSystem faults_;
  TzkFileSystemOverride faultsOverride_{faults_};
  TzkWallClockSource previousClock_ = nullptr;
};
