// The server engine fixture: the storage started on a fault-injecting file
// system holding "/data", a started engine with a small fixed budget, and
// helpers for sessions, databases and raw files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkllComponent.h"
#include "zksdAbstractCursor.h"
#include "zkseJournalEngine.h"
#include "zksrFaultFileSystem.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrStartup.h"

// Construction only configures the engine, so a test calls Start() before it opens databases.
// Session() then opens one session on first use, and Open() goes through that session. The raw
// helpers bypass the engine and work directly on fs_, the same object that override_ is built on.
class ServerEngineTest : public ::testing::Test {
 protected:
  ServerEngineTest() {
    fs_.CreateFolder("/data");
    fs_.SyncFolder("/");
    engine_->SetName("Engine");
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
  }
  ~ServerEngineTest() override {
    // The session goes before the engine that opened it, and the journal class is put back last,
    // so a class swapped in by a test stays set while the engine is torn down.
    session_.reset();
    engine_.reset();
    zkSetJournalEngineClass(journalClass_);
  }

  void Start() {
    engine_->SetActive(true);
    // A failed ASSERT leaves only Start(), not the calling test.
    ASSERT_EQ(TzkComponentState::Started, engine_->State());
  }
  TzkServerSession& Session() {
    if (!session_) {
      TzkServerObjectPtr<TzkAbstractSession> session;
      // EXPECT is used because ASSERT needs a function returning void. The release() below hands
      // the reference to session_, so it is not dropped twice.
      EXPECT_EQ(0, engine_->OpenSession(session, "", 0, "", ""));
      session_.reset(static_cast<TzkServerSession*>(session.release()));
    }
    return *session_;
  }
  // Opens a database by kind ("Path" or "Name"); the code of the open.
  TzkErrorCode Open(TzkServerObjectPtr<TzkAbstractDatabase>& database, std::string_view path,
                    std::string_view kind = "Path", TzkAbstractTransContext* context = nullptr,
                    uint8_t shareMode = zkShareShared) {
    return Session().OpenDatabase(database, kind, 0, shareMode, zkOpenReadWrite, context, path);
  }
  static TzkServerFolder* FolderOf(const TzkServerObjectPtr<TzkAbstractDatabase>& database) {
    // The cast is unchecked: the pointer must hold a non-null TzkServerDatabase.
    return static_cast<TzkServerDatabase*>(database.get())->Folder();
  }

  void WriteRaw(const std::string& path, const std::vector<uint8_t>& bytes) {
    // CreateAlways discards earlier content, so empty bytes leave an empty file.
    auto file = fs_.Open(path, {TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false});
    if (!bytes.empty()) file->WriteAt(bytes.data(), bytes.size(), 0);
    file->Close();
  }
  std::vector<uint8_t> ReadRaw(const std::string& path) {
    auto file = fs_.Open(path, {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false});
    std::vector<uint8_t> bytes(static_cast<size_t>(file->Size()));
    if (!bytes.empty()) file->ReadExactAt(bytes.data(), bytes.size(), 0);
    return bytes;
  }
  static std::vector<uint8_t> Int64Bytes(int64_t value) {
    std::vector<uint8_t> bytes(8);
    // Lowest byte first: 258 gives 2, 1, then six zeros. Shifting the unsigned value fills -1 with
    // eight 255s.
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return bytes;
  }
  static int64_t Int64Of(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    uint64_t value = 0;
    // Starts at the highest byte, undoing Int64Bytes. Fewer than eight bytes after offset makes
    // at() throw.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<size_t>(i));
    return static_cast<int64_t>(value);
  }
  // A file that looks like a table file to the transaction-number rebuild:
  // `number` at offset 8.
  void WriteTableStamp(const std::string& path, int64_t number) {
    // Bytes 0 to 7 stay zero and the number fills 8 to 15.
    std::vector<uint8_t> bytes(16, 0);
    const auto n = Int64Bytes(number);
    std::copy(n.begin(), n.end(), bytes.begin() + 8);
    WriteRaw(path, bytes);
  }

  // Declaration order matters: members are built downwards and destroyed upwards, so fs_ outlives
  // override_, and both outlive engine_.
  TzkStorageStarted started_;
  const TzkJournalEngineClass* journalClass_ = zkGetJournalEngineClass();
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
};
