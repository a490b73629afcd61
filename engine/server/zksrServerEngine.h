// The embedded server engine component: one engine with its own buffer
// manager, folders, sessions and alias handler, linked to the SQL engine
// that makes its statements. Several engines can live in one process.
//
// Life cycle (component states): Inactive -> Stopped creates the buffer
// manager with the memory and temporary-storage budgets; Started opens
// sessions, folders appear as databases are opened; stopping releases the
// SQL engine's resources, frees the sessions newest first and the folders
// last first; Stopped -> Inactive frees the buffer manager.
//
// Threads: sessions are opened under the base engine's session list lock;
// the folder list is guarded by the folder lock (see zksrServerFolder.h for
// the lock order); properties, settings and the stream change only while
// the engine is inactive.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllComponent.h"
#include "zkllSync.h"
#include "zksdServerEngine.h"
#include "zksrBufferManager.h"

class TzkBaseAliasHandler;
class TzkBaseSqlEngine;
class TzkServerFolder;
class TzkServerSession;

enum TzkServerEngineOption : uint8_t {
  seoReadOnly = 0,
  seoForceFailSafe,
  seoCloseInactiveFolders,
  seoCloseInactiveTables,
  seoInMemOnly,
  seoIsSecure,
};
inline constexpr int zkServerEngineOptionCount = 6;
using TzkServerEngineOptions = uint8_t;  // bit i = option i
constexpr TzkServerEngineOptions zkOption(TzkServerEngineOption o) noexcept {
  return static_cast<TzkServerEngineOptions>(1u << o);
}
// "seoReadOnly" ... "seoIsSecure"; nullptr outside the range.
const char* zkServerEngineOptionName(int option) noexcept;
// The option of an enumeration name (exact spelling); -1 when none.
int zkServerEngineOptionFromName(std::string_view name) noexcept;

class TzkServerEngine : public TzkBaseServerEngine {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkServerEngine();
  ~TzkServerEngine() override;

  // ---- Properties ----
  int32_t MaxRAM() const noexcept { return maxRAM_; }
  void SetMaxRAM(int32_t value);
  const std::string& TempStorePath() const noexcept { return tempStorePath_; }
  void SetTempStorePath(std::string_view value);
  int32_t TempStoreSize() const noexcept { return tempStoreSize_; }
  void SetTempStoreSize(int32_t value);
  const std::string& TableExtension() const noexcept { return tableExtension_; }
  // 10042 "Invalid file extension." under the object-name rule.
  void SetTableExtension(std::string_view value);
  TzkBaseSqlEngine* SqlEngine() const noexcept { return sqlEngine_; }
  void SetSqlEngine(TzkBaseSqlEngine* engine);
  TzkBaseAliasHandler* AliasHandler() const noexcept { return aliasHandler_; }
  const std::string& ServerName() const noexcept { return serverName_; }
  void SetServerName(std::string_view value) { serverName_ = value; }
  TzkServerEngineOptions Options() const noexcept { return options_; }
  void SetOptions(TzkServerEngineOptions value) noexcept { options_ = value; }
  bool HasOption(TzkServerEngineOption o) const noexcept { return (options_ & zkOption(o)) != 0; }

  // The buffer manager; nullptr while Inactive.
  TzkBufferManager* BufferManager() const noexcept { return bufferManager_.get(); }
  // The budgets the last start worked out (MB).
  int32_t EffectiveMaxRAM() const noexcept { return effectiveRAM_; }
  int64_t EffectiveTempStoreSize() const noexcept { return effectiveTempSize_; }

  // ---- Engine operations ----
  void GetServerGuid(TGUID& guid) override { guid = guid_; }
  [[nodiscard]] TzkErrorCode OpenSessionEx(TzkServerObjectPtr<TzkAbstractSession>& session,
                                           std::string_view userName, int32_t clientVersion, uint32_t timeout,
                                           std::string_view clientName, std::string_view password) override;
  [[nodiscard]] virtual TzkErrorCode CreateSession(TzkServerObjectPtr<TzkAbstractSession>& session,
                                                   std::string_view userName, int32_t clientVersion,
                                                   uint32_t timeout, std::string_view clientName,
                                                   std::string_view password);
  [[nodiscard]] TzkErrorCode CloseInactiveFolders();
  [[nodiscard]] TzkErrorCode CloseInactiveTables();

  // ---- Folders ----
  TzkPadlock& FolderLock() noexcept { return folderLock_; }
  // Under the folder lock: the folder registered under `key`, nullptr when
  // none.
  TzkServerFolder* FindFolder(std::string_view key) const;
  // Folders register and unregister themselves (under the folder lock).
  void RegisterFolder(std::string_view key, TzkServerFolder* folder);
  void UnregisterFolder(std::string_view key, const TzkServerFolder* folder) noexcept;
  std::vector<TzkServerFolder*> Folders() const;
  int32_t FolderCount() const noexcept { return folderCount_.load(); }
  int32_t TableCount() const noexcept { return tableCount_.load(); }
  // Root tables count themselves.
  void CountTable(int32_t delta) noexcept { tableCount_.fetch_add(delta); }

  // ---- Component ----
  void DefineSettings(TzkSettingList& settings) const override;
  void ReadSettings(const IzkSettingsStore& store) override;
  void WriteSettings(IzkSettingsStore& store) const override;
  void ReadFromStream(TzkReader& reader) override;
  void WriteToStream(TzkWriter& writer) const override;
  void GetStatisticNames(TStringList& names) const override;
  void GetStatisticValues(TStringList& values) const override;
  bool DependsOn(const TzkComponent* component) const override;
  void ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) override;
  void SetName(std::string_view name) override;

 protected:
  void DoInitialize() override;
  void DoFinalize() override;
  void DoStop() override;
  void BeforeDestruction() override;

 private:
  friend class TzkServerFolder;
  void FolderCreated() noexcept { folderCount_.fetch_add(1); }
  void FolderDestroyed() noexcept { folderCount_.fetch_sub(1); }
  void FreeAllFolders() noexcept;

  std::unique_ptr<TzkBufferManager> bufferManager_;
  TGUID guid_{};
  int32_t maxRAM_ = -1;
  std::string tempStorePath_;
  int32_t tempStoreSize_ = -1;
  std::string tableExtension_ = "zk1";
  mutable TzkPadlock folderLock_;
  std::map<std::string, TzkServerFolder*> folders_;  // key -> folder; guarded by folderLock_
  TzkBaseAliasHandler* aliasHandler_ = nullptr;      // owned (a child component)
  TzkBaseSqlEngine* sqlEngine_ = nullptr;
  std::string serverName_;
  TzkServerEngineOptions options_ = 0;
  std::atomic<int32_t> folderCount_{0};
  std::atomic<int32_t> tableCount_{0};
  int32_t effectiveRAM_ = 0;
  int64_t effectiveTempSize_ = 0;
};
