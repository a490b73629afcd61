/*
 * Runs the life cycle of the database server's engine component. Its properties can change only
 * while the engine is inactive; DoInitialize then turns them into a memory limit and a temporary
 * storage size and builds the buffer manager from both. While started, it creates sessions and
 * keeps a map of folders by key, guarded by folderLock_. Shutdown goes the other way: SQL engine
 * resources, sessions, folders, and last the buffer manager. The same properties are saved in two
 * forms, a settings store that tolerates absent entries and a stream with a fixed field order.
 */
#include "zksrServerEngine.h"

#include <algorithm>
#include <array>

#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllStreams.h"
#include "zkllUtils.h"
#include "zkseJournalEngine.h"
#include "zksrAliasHandler.h"
#include "zksrFilePaths.h"
#include "zksrFileSystem.h"
#include "zksrHostMemory.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrSqlEngineBase.h"

namespace {

// The position of a name is its option's numeric value, so the order must follow
// TzkServerEngineOption. These texts are also what is stored, so a renamed option is no longer
// recognised in older settings. A name left out would leave a null pointer at the end, which the
// comparison in zkServerEngineOptionFromName cannot take.
constexpr std::array<const char*, zkServerEngineOptionCount> kOptionNames = {
    "seoReadOnly", "seoForceFailSafe", "seoCloseInactiveFolders", "seoCloseInactiveTables", "seoInMemOnly",
    "seoIsSecure"};

// Blanks and control characters at both ends removed.
std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

// Bytes per MB of temporary storage the free space is divided by: a third
// of the free space at most.
constexpr int64_t kTempStoreDivisor = 3145728;

}  // namespace

const char* zkServerEngineOptionName(int option) noexcept {
  return option >= 0 && option < zkServerEngineOptionCount ? kOptionNames[static_cast<size_t>(option)] : nullptr;
}

// The match is exact, including case. Both readers skip a result of -1, so unknown option names
// are dropped without an error.
int zkServerEngineOptionFromName(std::string_view name) noexcept {
  for (int i = 0; i < zkServerEngineOptionCount; ++i)
    if (name == kOptionNames[static_cast<size_t>(i)]) return i;
  return -1;
}

const TzkClassInfo& TzkServerEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkServerEngine", &TzkBaseServerEngine::StaticClassInfo());
  return info;
}

TzkServerEngine::TzkServerEngine() {
  try {
    guid_ = zkNewGuid();
  } catch (...) {
    // A failed GUID generation must not keep the engine from being constructed.
    guid_ = TGUID{};
  }
  aliasHandler_ = TComponent::CreateOwned<TzkSimpleAliasHandler>(*this);
  LinkComponent(aliasHandler_);
  aliasHandler_->SetDisplayName("Aliases");
}

TzkServerEngine::~TzkServerEngine() = default;

void TzkServerEngine::BeforeDestruction() {
  // Deactivates (sessions and folders go), then leaves every link; the
  // owned alias handler goes with the engine.
  TzkBaseServerEngine::BeforeDestruction();
  // Cleared only after the base call, because the deactivation in it runs DoStop, which still uses
  // sqlEngine_. Once both are null, a late destroying notice no longer matches in
  // ReceiveNotification.
  aliasHandler_ = nullptr;
  sqlEngine_ = nullptr;
}

void TzkServerEngine::SetName(std::string_view name) {
  TzkBaseServerEngine::SetName(name);
  // An engine named "Main" gets the handler name "Main_AliasHandler"; an empty engine name empties
  // the handler's too. The pointer is null once the handler has gone.
  if (aliasHandler_) aliasHandler_->SetName(name.empty() ? std::string() : std::string(name) + "_AliasHandler");
}

// ---- Properties ----------------------------------------------------------------------

void TzkServerEngine::SetMaxRAM(int32_t value) {
  // The comparison comes before CheckInactive, so setting the current value again is accepted even
  // on an active engine. The other setters keep the same order.
  if (value == maxRAM_) return;
  CheckInactive();
  maxRAM_ = value;
}

void TzkServerEngine::SetTempStorePath(std::string_view value) {
  if (value == tempStorePath_) return;
  CheckInactive();
  tempStorePath_ = value;
}

void TzkServerEngine::SetTempStoreSize(int32_t value) {
  if (value == tempStoreSize_) return;
  CheckInactive();
  tempStoreSize_ = value;
}

void TzkServerEngine::SetTableExtension(std::string_view value) {
  if (value == tableExtension_) return;
  CheckInactive();
  // Validated before the assignment, so a refused extension leaves the old one in place.
  const TzkErrorCode code = zkValidateObjectName(value, zkErrInvalidFileExtension, false, true);
  if (code != 0) RaiseError(code);
  tableExtension_ = value;
}

void TzkServerEngine::SetSqlEngine(TzkBaseSqlEngine* engine) {
  if (engine == sqlEngine_) return;
  CheckInactive();
  // The old link must go before the pointer is overwritten, or notices from the former SQL engine
  // would still arrive here.
  if (sqlEngine_) UnlinkComponent(sqlEngine_);
  sqlEngine_ = engine;
  if (sqlEngine_) LinkComponent(sqlEngine_);
}

// ---- State steps ------------------------------------------------------------------------

void TzkServerEngine::DoInitialize() {
  TzkBaseServerEngine::DoInitialize();
  TzkFileSystem& fs = zkFileSystem();
  std::string path = TrimBlanks(tempStorePath_);
  // The path is settled first because the free space and the file size limit below are asked for
  // this very folder.
  if (path.empty()) path = zkSystemTempFolder();

  int64_t ram = maxRAM_;
  if (ram < 1) {
    const TzkHostMemory memory = zkQueryHostMemory();
    // A limit below 1 means automatic. Shifting bytes right by 21 gives half the physical memory
    // in MB: 8 GB (8589934592 bytes) gives 4096.
    ram = memory.Valid ? static_cast<int64_t>(memory.TotalPhysical >> 21) : TzkBufferManager::kDefaultMaxRAM;
  }
  // Keeps at least 1 MB on a tiny host and makes the later casts to int32_t lossless.
  ram = std::clamp<int64_t>(ram, 1, INT32_MAX);

  int64_t size = tempStoreSize_;
  // Only a negative size is worked out here; 0 and positive sizes are taken as they are.
  if (size < 0) {
    const int64_t free = fs.FreeSpace(path);
    if (free < 0) {
      // Free space that cannot be determined gives no temporary storage instead of a guess.
      size = 0;
    } else {
      // Ten times the memory limit, but at most a third of the free space. With ram 4096 and 30 GB
      // free, the candidates are 40960 and 10240, so 10240 MB is used. ram is 64 bits wide, so the
      // product cannot overflow.
      size = std::min<int64_t>(10 * ram, static_cast<int32_t>(std::min<int64_t>(free / kTempStoreDivisor, INT32_MAX)));
      const int64_t largest = fs.MaxFileSize(path);
      // The file system's largest file caps the size in the same way: a 4 GB limit allows 1365 MB.
      // A result of 0 or less sets no cap.
      if (largest > 0) size = std::min(size, largest / kTempStoreDivisor);
    }
  }

  // Configured through a local pointer and stored in the member last, so an exception on the way
  // leaves no half-configured manager behind.
  auto manager = std::make_unique<TzkBufferManager>(path);
  manager->SetMaxRAM(static_cast<int32_t>(ram));
  manager->SetTempStoreSize(size);
  effectiveRAM_ = static_cast<int32_t>(ram);
  effectiveTempSize_ = size;
  bufferManager_ = std::move(manager);
}

void TzkServerEngine::DoFinalize() {
  // Folders go before the buffer manager is destroyed. After a normal DoStop the map is already
  // empty and this does nothing.
  FreeAllFolders();
  bufferManager_.reset();
  TzkBaseServerEngine::DoFinalize();
}

void TzkServerEngine::DoStop() {
  if (sqlEngine_) {
    try {
      // A failure here is swallowed so that the sessions and folders are still closed.
      sqlEngine_->ReleaseResources();
    } catch (...) {
      (void)ExceptionToErrorCode(nullptr);
    }
  }
  TzkBaseServerEngine::DoStop();  // the sessions, newest first
  FreeAllFolders();
}

void TzkServerEngine::FreeAllFolders() noexcept {
  TzkPadlockGuard g(folderLock_);
  while (!folders_.empty()) {
    // The last entry is looked up afresh on each pass, since deleting a folder changes the map.
    // The folder's own unregistering takes folderLock_ again on this thread, so the lock must
    // allow re-entry.
    TzkServerFolder* folder = std::prev(folders_.end())->second;
    try {
      delete folder;  // unregisters itself
    } catch (...) {
      (void)ExceptionToErrorCode(nullptr);
    }
    // A folder that failed to unregister must not be freed twice.
    if (!folders_.empty() && std::prev(folders_.end())->second == folder) folders_.erase(std::prev(folders_.end()));
  }
}

// ---- Sessions ------------------------------------------------------------------------------

TzkErrorCode TzkServerEngine::OpenSessionEx(TzkServerObjectPtr<TzkAbstractSession>& session,
                                            std::string_view userName, int32_t clientVersion, uint32_t timeout,
                                            std::string_view clientName, std::string_view password) {
  // Emptied first, and again on each failure caught below, so a caller never keeps an earlier
  // session after an error.
  session.reset();
  try {
    CheckStarted();
    zkSetTimeout(timeout, false);
    const TzkErrorCode code = CreateSession(session, userName, clientVersion, timeout, clientName, password);
    if (code != 0) return code;
    // Authentication can be judged only once the session exists. On a secure engine an
    // unauthenticated session is therefore created, then released again, and the caller gets
    // zkErrUnknownUser.
    if (HasOption(seoIsSecure) && session->GetAuthenticated() == 0) {
      session.reset();
      return EzkBaseException::ParkError(zkErrUnknownUser, {});
    }
    return 0;
  } catch (...) {
    session.reset();
    return ExceptionToErrorCode(nullptr);
  }
}

TzkErrorCode TzkServerEngine::CreateSession(TzkServerObjectPtr<TzkAbstractSession>& session,
                                            std::string_view userName, int32_t clientVersion, uint32_t timeout,
                                            std::string_view clientName, std::string_view password) {
  // Construction failures leave as exceptions, which OpenSessionEx turns into error codes.
  session = zkMakeServerObject<TzkServerSession>(*this, clientVersion, clientName, password, userName, timeout);
  return 0;
}

// ---- Folders ------------------------------------------------------------------------------

TzkServerFolder* TzkServerEngine::FindFolder(std::string_view key) const {
  // The lock covers only the lookup. The caller does not own the returned pointer, which is good
  // only until that folder is deleted.
  TzkPadlockGuard g(folderLock_);
  const auto it = folders_.find(std::string(key));
  return it == folders_.end() ? nullptr : it->second;
}

void TzkServerEngine::RegisterFolder(std::string_view key, TzkServerFolder* folder) {
  TzkPadlockGuard g(folderLock_);
  // emplace leaves an existing entry untouched, so the folder registered first keeps the key.
  if (!folders_.emplace(std::string(key), folder).second)
    throw EzkBaseException(zkErrNameNotUnique);  // the folder list holds no duplicates
}

void TzkServerEngine::UnregisterFolder(std::string_view key, const TzkServerFolder* folder) noexcept {
  TzkPadlockGuard g(folderLock_);
  const auto it = folders_.find(std::string(key));
  // The pointer is compared as well as the key, so a folder refused as a duplicate cannot remove
  // the entry of the one that holds the key.
  if (it != folders_.end() && it->second == folder) folders_.erase(it);
}

std::vector<TzkServerFolder*> TzkServerEngine::Folders() const {
  TzkPadlockGuard g(folderLock_);
  std::vector<TzkServerFolder*> result;
  result.reserve(folders_.size());
  for (const auto& entry : folders_) result.push_back(entry.second);
  return result;
}

TzkErrorCode TzkServerEngine::CloseInactiveFolders() {
  TzkErrorCode result = 0;
  TzkPadlockGuard g(folderLock_);
  std::vector<TzkServerFolder*> folders;
  // Works on a copy, because deleting a folder removes its entry from folders_ and would
  // invalidate the iterator.
  for (const auto& entry : folders_) folders.push_back(entry.second);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    try {
      if ((*it)->IsIdle(false, true)) delete *it;
    } catch (...) {
      // The remaining folders are still tried; the code returned is that of the last failure.
      result = ExceptionToErrorCode(nullptr);
    }
  }
  return result;
}

TzkErrorCode TzkServerEngine::CloseInactiveTables() {
  TzkPadlockGuard g(folderLock_);
  std::vector<TzkServerFolder*> folders;
  for (const auto& entry : folders_) folders.push_back(entry.second);
  // Unlike CloseInactiveFolders, this stops at the first error and leaves the remaining folders as
  // they are.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (const TzkErrorCode code = (*it)->CloseInactiveTables()) return code;
  return 0;
}

// ---- Component -------------------------------------------------------------------------------

void TzkServerEngine::DefineSettings(TzkSettingList& settings) const {
  TzkBaseServerEngine::DefineSettings(settings);
  settings.push_back({"ServerName", "ServerName", "Zelkor", TzkSettingKind::String});
  // The -1 defaults make DoInitialize work out both amounts itself.
  settings.push_back({"MaxRam", "MaxRam", "-1", TzkSettingKind::Integer});
  settings.push_back({"TempStoreSize", "TempStoreSize", "-1", TzkSettingKind::Integer});
  settings.push_back({"TempStorePath", "TempStorePath", "", TzkSettingKind::String});
  settings.push_back({"JournalEngineClass", "JournalEngineClass", "", TzkSettingKind::String});
  settings.push_back({"Options", "Options", "", TzkSettingKind::Set});
}

namespace {
std::string CurrentJournalClassName() {
  // The journal class is not a member of the engine but is read and set through free functions; an
  // empty name stands for no class.
  const TzkJournalEngineClass* cls = zkGetJournalEngineClass();
  return cls ? std::string(cls->Name()) : std::string();
}
}  // namespace

void TzkServerEngine::ReadSettings(const IzkSettingsStore& store) {
  TzkBaseServerEngine::ReadSettings(store);
  // Each current value serves as the default, so an absent entry leaves its property alone. The
  // setters still apply their checks, so a differing restricted value needs an inactive engine.
  SetServerName(store.ReadString("ServerName", serverName_));
  SetMaxRAM(static_cast<int32_t>(store.ReadInteger("MaxRAM", maxRAM_)));
  SetTempStorePath(store.ReadString("TempStorePath", tempStorePath_));
  SetTempStoreSize(static_cast<int32_t>(store.ReadInteger("TempStoreSize", tempStoreSize_)));
  const std::string journal = store.ReadString("JournalEngineClass", CurrentJournalClassName());
  // A class name that is not found is ignored here and the current class stays, whereas
  // ReadFromStream raises an error.
  if (const TzkJournalEngineClass* cls = zkFindJournalEngineClass(journal)) zkSetJournalEngineClass(cls);
  // Options are rebuilt from nothing, so a store without OptionsCount clears them all.
  TzkServerEngineOptions options = 0;
  const int64_t count = store.ReadInteger("OptionsCount", 0);
  for (int64_t i = 1; i <= count; ++i) {
    const int option = zkServerEngineOptionFromName(store.ReadString("Options" + std::to_string(i), ""));
    if (option >= 0) options |= zkOption(static_cast<TzkServerEngineOption>(option));
  }
  SetOptions(options);
}

void TzkServerEngine::WriteSettings(IzkSettingsStore& store) const {
  TzkBaseServerEngine::WriteSettings(store);
  store.WriteString("ServerName", serverName_);
  store.WriteInteger("MaxRAM", maxRAM_);
  store.WriteString("TempStorePath", tempStorePath_);
  store.WriteInteger("TempStoreSize", tempStoreSize_);
  store.WriteString("JournalEngineClass", CurrentJournalClassName());
  // Entries of an earlier, longer option list are emptied.
  const int64_t previous = store.ReadInteger("OptionsCount", 0);
  for (int64_t i = 1; i <= previous; ++i) store.WriteString("Options" + std::to_string(i), "");
  // Numbers the set options from 1 without gaps: seoReadOnly and seoInMemOnly become Options1 and
  // Options2 with a count of 2, which is how ReadSettings looks them up.
  int written = 0;
  for (int i = 0; i < zkServerEngineOptionCount; ++i)
    if (HasOption(static_cast<TzkServerEngineOption>(i)))
      store.WriteString("Options" + std::to_string(++written), zkServerEngineOptionName(i));
  store.WriteInteger("OptionsCount", written);
}

void TzkServerEngine::ReadFromStream(TzkReader& reader) {
  TzkBaseServerEngine::ReadFromStream(reader);
  // The leading 1 marks the layout. Fields carry no names, so the reads must keep exactly the
  // order of WriteToStream.
  if (reader.ReadInteger() != 1) RaiseError(zkErrIncompatibleStream);
  SetServerName(reader.ReadString());
  SetMaxRAM(reader.ReadInteger());
  SetTempStoreSize(reader.ReadInteger());
  SetTempStorePath(reader.ReadString());
  const std::string journal = reader.ReadString();
  // An empty name: no class was set when the stream was written.
  if (!journal.empty()) {
    const TzkJournalEngineClass* cls = zkFindJournalEngineClass(journal);
    if (!cls) RaiseFmt("Class %s not found", {journal});
    zkSetJournalEngineClass(cls);
  }
  TzkServerEngineOptions options = 0;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const int option = zkServerEngineOptionFromName(reader.ReadString());
    if (option >= 0) options |= zkOption(static_cast<TzkServerEngineOption>(option));
  }
  reader.ReadListEnd();
  SetOptions(options);
}

void TzkServerEngine::WriteToStream(TzkWriter& writer) const {
  TzkBaseServerEngine::WriteToStream(writer);
  // Must change together with the check in ReadFromStream whenever the fields or their order
  // change.
  writer.WriteInteger(1);
  writer.WriteString(serverName_);
  writer.WriteInteger(maxRAM_);
  writer.WriteInteger(tempStoreSize_);
  writer.WriteString(tempStorePath_);
  writer.WriteString(CurrentJournalClassName());
  writer.WriteListBegin();
  for (int i = 0; i < zkServerEngineOptionCount; ++i)
    if (HasOption(static_cast<TzkServerEngineOption>(i))) writer.WriteString(zkServerEngineOptionName(i));
  writer.WriteListEnd();
}

void TzkServerEngine::GetStatisticNames(TStringList& names) const {
  TzkBaseServerEngine::GetStatisticNames(names);
  // Names and values pair up by position, so GetStatisticValues must add its entries in this same
  // order.
  names.Add("Folders");
  names.Add("Tables");
  TzkBufferManager::ListStatisticNames(names);
}

void TzkServerEngine::GetStatisticValues(TStringList& values) const {
  TzkBaseServerEngine::GetStatisticValues(values);
  values.Add(zkFormatGrouped(folderCount_.load()));
  values.Add(zkFormatGrouped(tableCount_.load()));
  // Without a buffer manager, as before initialization, placeholder entries stand in for its
  // statistics.
  if (bufferManager_)
    bufferManager_->ListStatistics(values);
  else
    TzkBufferManager::ListEmptyStatistics(values);
}

bool TzkServerEngine::DependsOn(const TzkComponent* component) const {
  // The null test matters because sqlEngine_ may be null itself and would then equal a null
  // component.
  return (component != nullptr && component == sqlEngine_) || TzkBaseServerEngine::DependsOn(component);
}

void TzkServerEngine::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  if (code == zkcnDestroying && sender != nullptr &&
      (sender == static_cast<TzkComponent*>(aliasHandler_) || sender == static_cast<TzkComponent*>(sqlEngine_))) {
    // Deactivation comes before the pointers are cleared, since DoStop still goes through
    // sqlEngine_. It is skipped when the engine's own destruction is under way, as
    // BeforeDestruction sees to it then.
    if (!DestructionAnnounced()) SetActive(false);
    if (sender == static_cast<TzkComponent*>(aliasHandler_)) aliasHandler_ = nullptr;
    if (sender == static_cast<TzkComponent*>(sqlEngine_)) sqlEngine_ = nullptr;
  }
  TzkBaseServerEngine::ReceiveNotification(sender, code, data);
}
