// Fixtures for the server transaction and root table tests: the storage
// started on a fault-injecting file system, one buffer manager, root tables
// made without a folder, lock sessions that describe themselves, and a
// transaction manager whose journals are the engine's own (optionally with
// a hook that runs when a journal finishes, i.e. after the commit's table
// writes and syncs).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zkseJournalEngine.h"
#include "zksrFaultFileSystem.h"
#include "zksrServerRootTable.h"
#include "zksrServerTransaction.h"
#include "zksrStartup.h"

// A session as the lock texts see it.
class TLockSession : public TzkObject, public IzkLockSession {
 public:
  explicit TLockSession(std::string name) : name_(std::move(name)) {}
  void AddLockConflictDescription(TStringList& lines) const override { lines.Add("Session " + name_); }

 private:
  std::string name_;
};

// A journal of the engine's class; `onEnd` runs once the journal is durable
// (before any table write), `onFinish` before the journal is finished
// (after every table file was written and synced).
class THookedJournal : public TzkBaseJournalEngine {
 public:
  THookedJournal(std::unique_ptr<TzkBaseJournalEngine> inner, std::function<void()> onEnd,
                 std::function<void()> onFinish)
      : TzkBaseJournalEngine(inner->FileName()),
        inner_(std::move(inner)),
        onEnd_(std::move(onEnd)),
        onFinish_(std::move(onFinish)) {}
  void Begin() override { inner_->Begin(); }
  void WriteBlock(TzkBaseTransaction& t, const TzkJournalBlock& b) override { inner_->WriteBlock(t, b); }
  void End() override {
    inner_->End();
    if (onEnd_) onEnd_();
  }
  void Finish() override {
    if (onFinish_) onFinish_();
    inner_->Finish();
  }
  void Keep() noexcept override { inner_->Keep(); }
  void Discard() noexcept override { inner_->Discard(); }

 private:
  std::unique_ptr<TzkBaseJournalEngine> inner_;
  std::function<void()> onEnd_;
  std::function<void()> onFinish_;
};

class TJournalMgr : public TzkBaseTransactionMgr {
 public:
  TJournalMgr(TzkBufferManager& manager, std::string folder)
      : TzkBaseTransactionMgr(manager), folder_(std::move(folder)) {}
  std::unique_ptr<TzkBaseJournalEngine> CreateJournal(int64_t number) override {
    auto journal = zkCreateJournalEngine(zkJournalFileName(folder_, number));
    if (!onEnd && !onFinish) return journal;
    return std::make_unique<THookedJournal>(std::move(journal), onEnd, onFinish);
  }
  std::function<void()> onEnd;
  std::function<void()> onFinish;

 private:
  std::string folder_;
};

// "<prefix><n>" (built by appending: g++ 12 misreads prefix + to_string).
inline std::string zkTestName(std::string prefix, long n) {
  prefix += std::to_string(n);
  return prefix;
}

class ServerTableTest : public ::testing::Test {
 protected:
  ~ServerTableTest() override { tables_.clear(); }

  // A dictionary with one Int32 field "ID" (and `files` files).
  static std::unique_ptr<TzkServerDataDict> Dictionary(int files = 1) {
    auto dict = std::make_unique<TzkServerDataDict>();
    dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    for (int i = 1; i < files; i++) dict->GetFilesDescriptor()->AddFile(zkTestName("x", i), 0);
    return dict;
  }

  // A table of no folder: kinds above 0 live in memory, kind 0 on the fault
  // file system as "/<name>.zk1".
  TzkServerRootTable& MakeTable(const std::string& name, uint8_t kind = zkRootTableMemory,
                                TzkBaseTransactionMgr* journals = nullptr) {
    tables_.push_back(std::make_unique<TzkServerRootTable>(nullptr, kind, zkAccessReadWrite, zkShareReadWrite,
                                                           name, &manager_));
    TzkServerRootTable& table = *tables_.back();
    auto dict = Dictionary();
    EXPECT_EQ(0, table.CreateFiles(nullptr, TStringList(), zkTableFileFlags(kind), *dict, 0));
    if (journals)
      for (int32_t i = 0; i < table.FileCount(); i++) table.File(i)->SetTransactionManager(journals);
    return table;
  }

  static void Write(TzkServerRootTable& table, TzkBaseTransaction& t, const std::string& name,
                    const std::string& text) {
    TzkMemoryStream s;
    s.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    s.SetPosition(0);
    ASSERT_EQ(0, table.StreamEngine()->WriteStream(t, name, s));
  }
  // The stream's text as `t` sees it (the committed state without one);
  // "-" when there is no such stream.
  static std::string Read(TzkServerRootTable& table, TzkBaseTransaction* t, const std::string& name) {
    TzkMemoryStream s;
    if (table.StreamEngine()->ReadStream(t, name, s) != 0) return "-";
    std::string text(static_cast<size_t>(s.Size()), '\0');
    s.SetPosition(0);
    s.ReadBuffer(text.data(), s.Size());
    return text;
  }

  TzkStorageStarted started_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkBufferManager manager_{""};
  std::vector<std::unique_ptr<TzkServerRootTable>> tables_;
};
