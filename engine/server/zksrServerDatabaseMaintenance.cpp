// The maintenance operations of the server database: pack, copy,
// restructure, index rebuild and recovery run as background tasks
// (zksrServerTasks.h). Each public operation is its Internal form under
// the calling protocol, followed by the start of the task's thread; the
// Internal forms hand the task back unstarted, so a caller that holds the
// owner lock may run it to completion on its own thread (RunInline).
//
// The frame they share. Under the calling protocol (deadline, owner lock):
// the name checks and the open-mode test; the extender actions before the
// operation (none after: the work goes on in the task); a private database
// on the same folder that shares this database's table mapper, so
// database-local tables stay visible; the source cursor in it; under the
// folder's table padlock the target table, made with the source's
// password and opened exclusively; the container and the task info. A
// failure frees what was made in reverse order (target cursor, target
// table, source cursor, private database). Only after the owner lock is
// left is the task's thread started, and the caller waits up to
// zkTaskStartWaitMs for the task to begin.
#include <memory>
#include <string>

#include "zkllBde.h"
#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zkllException.h"
#include "zksrServerTableCursorLevel.h"
#include "zksdTableMapperDescriptor.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrServerTasks.h"

namespace {

TzkErrorCode NotSupported() { return EzkBaseException::ParkError(zkErrNotSupported, {}); }
TzkErrorCode ReadOnly() { return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {}); }
TzkErrorCode Invalid() { return EzkBaseException::ParkError(zkErrInvalidParameter, {}); }

// What the frame has made so far; whatever is still held when it goes is
// freed in reverse order of making.
struct TzkTaskSetup {
  TzkServerRestructureContainer::TzkParts parts;
  TzkServerDatabase* targetOwner = nullptr;  // made the target table
  bool targetCreated = false;

  ~TzkTaskSetup() {
    parts.target.reset();
    if (targetCreated && targetOwner) {
      const TzkKeepParked keep;
      static_cast<void>(targetOwner->InternalDeleteTable(parts.targetName, parts.password));
    }
    parts.source.reset();
    parts.targetDatabase.reset();
    parts.sourceDatabase.reset();
  }
};

// A private database on `folder` sharing `owner`'s table mapper when on the
// same folder; `context` nullptr: an own context.
TzkServerObjectPtr<TzkServerDatabase> PrivateDatabase(TzkServerDatabase& owner, TzkServerFolder& folder,
                                                      TzkAbstractTransContext* context) {
  auto& session = static_cast<TzkServerSession&>(*owner.GetSession());
  return zkMakeServerObject<TzkServerDatabase>(session, owner.AliasName(), owner.GetTimeout(), context, folder,
                                               owner.OpenMode(), owner.ShareMode(),
                                               owner.Folder() == &folder ? owner.TableMapper() : nullptr);
}

// The source cursor (`shareMode`, read-only unless asked) in the private database; its
// root table's password becomes the setup's password.
TzkErrorCode OpenSource(TzkTaskSetup& setup, TzkServerDatabase& owner, std::string_view name,
                        std::string_view password, uint8_t shareMode, uint8_t openMode = zkOpenReadOnly) {
  setup.parts.sourceName = std::string(name);
  if (const TzkErrorCode code = setup.parts.sourceDatabase->InternalOpenCursor(
          setup.parts.source, name, owner.GetTimeout(), false, shareMode, openMode, 0, password))
    return code;
  setup.parts.password = setup.parts.source->Table().Root().GetPassword();
  return 0;
}

// Creates the target table through `database` (under its folder's table
// padlock) and opens it exclusively read-write.
TzkErrorCode MakeTarget(TzkTaskSetup& setup, TzkServerDatabase& database, std::string_view targetName,
                        TzkDataDictionary& dictionary) {
  TzkServerFolder& folder = *database.Folder();
  TzkPadlockGuard tables(folder.TableLock());
  const int32_t kind = setup.parts.source->Table().Root().Kind();
  setup.parts.targetName = std::string(targetName);
  setup.targetOwner = &database;
  if (const TzkErrorCode code =
          database.InternalCreateTable(false, targetName, kind, &dictionary, setup.parts.password))
    return code;
  setup.targetCreated = true;
  return database.InternalOpenCursor(setup.parts.target, targetName, database.GetTimeout(), false, 0,
                                     zkOpenReadWrite, 0, setup.parts.password);
}

// Builds the task from a complete setup (which it empties).
TzkServerObjectPtr<TzkServerTaskInfo> MakeRestructureTask(TzkServerDatabase& owner, TzkTaskSetup& setup,
                                                          const TzkBaseTableMapperDescriptor& mapping) {
  auto container = std::make_unique<TzkServerRestructureContainer>(std::move(setup.parts), mapping);
  setup.targetOwner = nullptr;
  setup.targetCreated = false;  // the container deletes a failed target now
  return zkMakeServerObject<TzkServerRestructureTaskInfo>(owner.GetSession(), std::move(container));
}

// Starts the task made under the protocol, outside the owner lock, and
// waits for it to begin; the caller then owns it.
TzkErrorCode StartTask(TzkServerDatabase& owner, TzkServerObjectPtr<TzkServerTaskInfo>& task,
                       TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) {
  try {
    task->Start();
  } catch (...) {
    const TzkErrorCode code = owner.HandleCurrentException();
    const TzkKeepParked keep;
    task.reset();
    return code;
  }
  const std::shared_ptr<TzkServerTaskInfo::TzkTaskSignals> signals = task->Signals();
  taskInfo.reset(task.release());
  static_cast<void>(signals->completion.TryWait(zkTaskStartWaitMs));
  return 0;
}

// The before-notifications of a maintenance action: the folder's first
// (when given), then the database's.
TzkErrorCode NotifyBefore(TzkExtendableServerObject* folder, TzkServerDatabase& database, int32_t action,
                          std::string_view name) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(name)};
  if (folder)
    if (const TzkErrorCode veto = folder->NotifyExtenders(action, true, 0, args)) return veto;
  return database.NotifyExtenders(action, true, 0, args);
}

}  // namespace

TzkErrorCode TzkServerDatabase::PackTable(std::string_view name, std::string_view password,
                                          TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) {
  taskInfo.reset();
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  const TzkErrorCode code = zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&]() -> TzkErrorCode {
        if (openMode_ == zkOpenReadOnly) return ReadOnly();
        if (const TzkErrorCode veto = NotifyBefore(folder_, *this, zkeaPack, name)) return veto;
        const TzkMappingStarted mappingStarted;
        TzkTaskSetup setup;
        setup.parts.sourceDatabase = PrivateDatabase(*this, *folder_, nullptr);
        if (const TzkErrorCode code = OpenSource(setup, *this, name, password, 0)) return code;
        TzkDataDictionary& source = setup.parts.source->Table().Root().Dictionary();
        TzkDataDictionary dictionary;
        dictionary.Assign(&source);
        dictionary.CheckDictionary(true);
        std::string targetName;
        if (const TzkErrorCode code = folder_->GetUniqueTableName(std::string(name) + "_PACK", targetName))
          return code;
        if (const TzkErrorCode code = MakeTarget(setup, *setup.parts.sourceDatabase, targetName, dictionary))
          return code;
        TzkTableMapperDescriptor mapping;
        mapping.BuildDefaultMapping(source, source, dlaFail);
        task = MakeRestructureTask(*this, setup, mapping);
        return 0;
      });
  if (code != 0) return code;
  return StartTask(*this, task, taskInfo);
}

TzkErrorCode TzkServerDatabase::CopyTable(std::string_view name, std::string_view password,
                                          TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                          TzkAbstractDatabase* target) {
  taskInfo.reset();
  auto* targetDatabase = dynamic_cast<TzkServerDatabase*>(target);
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  const TzkErrorCode code = zkServerCallGuarded(
      *this,
      [&]() -> TzkErrorCode {
        if (const TzkErrorCode code = zkCheckTableNamePart(name, true, false)) return code;
        if (!targetDatabase) return Invalid();
        if (targetDatabase->GetSession() != GetSession())
          return EzkBaseException::ParkError(zkErrDifferentSessions, {});
        if (targetDatabase->Folder() == folder_) return EzkBaseException::ParkError(zkErrSameTable, {});
        return 0;
      },
      [&]() -> TzkErrorCode {
        if (targetDatabase->OpenMode() == zkOpenReadOnly) return ReadOnly();
        if (const TzkErrorCode veto = NotifyBefore(nullptr, *this, zkeaCopyTable, name)) return veto;
        const TzkMappingStarted mappingStarted;
        TzkTaskSetup setup;
        setup.parts.sourceDatabase = PrivateDatabase(*this, *folder_, GetTransContext());
        if (const TzkErrorCode code = OpenSource(setup, *this, name, password, zkShareShared)) return code;
        setup.parts.targetDatabase = PrivateDatabase(*targetDatabase, *targetDatabase->Folder(), nullptr);
        TzkDataDictionary& source = setup.parts.source->Table().Root().Dictionary();
        TzkDataDictionary dictionary;
        dictionary.CopyStructure(source);
        dictionary.CheckDictionary(true);
        std::string baseName;
        if (const TzkErrorCode code = setup.parts.source->GetBaseTableName(baseName)) return code;
        if (const TzkErrorCode code = MakeTarget(setup, *setup.parts.targetDatabase, baseName, dictionary))
          return code;
        TzkTableMapperDescriptor mapping;
        mapping.BuildDefaultMapping(source, *setup.parts.target->GetDataDictionary(), dlaFail);
        task = MakeRestructureTask(*this, setup, mapping);
        return 0;
      });
  if (code != 0) return code;
  return StartTask(*this, task, taskInfo);
}

TzkErrorCode TzkServerDatabase::RebuildIndex(std::string_view name, std::string_view password,
                                             TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo, int32_t indexNumber,
                                             std::string_view indexName) {
  taskInfo.reset();
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  const TzkErrorCode code = zkServerCallGuarded(
      *this,
      [&]() -> TzkErrorCode {
        if (const TzkErrorCode code = zkCheckTableName(name, true, false)) return code;
        return zkValidateObjectName(indexName, zkErrInvalidIndexName, true, true);
      },
      [&] { return InternalRebuildIndex(name, password, task, indexNumber, indexName); });
  if (code != 0) return code;
  return StartTask(*this, task, taskInfo);
}

TzkErrorCode TzkServerDatabase::InternalRebuildIndex(std::string_view name, std::string_view password,
                                                     TzkServerObjectPtr<TzkServerTaskInfo>& taskInfo,
                                                     int32_t indexNumber, std::string_view indexName) {
  taskInfo.reset();
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  {
    const TzkNotifyArg args[] = {TzkNotifyArg::Str(name), TzkNotifyArg::Int(indexNumber)};
    if (const TzkErrorCode veto = folder_->NotifyExtenders(zkeaRebuildIndex, true, 1, args)) return veto;
    if (const TzkErrorCode veto = NotifyExtenders(zkeaRebuildIndex, true, 1, args)) return veto;
  }
  TzkTaskSetup setup;
  setup.parts.sourceDatabase = PrivateDatabase(*this, *folder_, nullptr);
  if (const TzkErrorCode code = OpenSource(setup, *this, name, password, 0, zkOpenReadWrite)) return code;
  TzkServerTableCursor& cursor = *setup.parts.source;
  const TzkBaseIndicesDescriptor* indices = cursor.Table().TableDescriptor()->GetIndicesDescriptor();
  int32_t number = indexNumber;
  if (!indexName.empty()) number = indices ? indices->GetIndexNumber(indexName) : -1;
  TzkBaseIndicesEngine* engines = cursor.Table().IndicesEngine();
  if (!indices || !engines || number < 0 || number >= indices->GetIndexCount() ||
      number >= engines->GetIndexEngineCount())
    return EzkBaseException::ParkError(zkErrIndexNotFound, {});
  if (!engines->GetIndexEngine(number)->CanRebuild()) return NotSupported();
  uint32_t total = 0;
  if (const TzkErrorCode code = cursor.InternalGetRecordCount(0, total, false)) return code;
  taskInfo = zkMakeServerObject<TzkServerRebuildIndexTaskInfo>(GetSession(), std::move(setup.parts.sourceDatabase),
                                                                std::move(setup.parts.source), number, total);
  return 0;
}

TzkErrorCode TzkServerDatabase::RestructureTable(std::string_view name, std::string_view password,
                                                 TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                                 TzkTableMapperDescriptor* mapping,
                                                 TzkDataDictionary* newDictionary) {
  taskInfo.reset();
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  const TzkErrorCode code = zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&] { return InternalRestructureTable(name, password, task, mapping, newDictionary); });
  if (code != 0) return code;
  return StartTask(*this, task, taskInfo);
}

TzkErrorCode TzkServerDatabase::InternalRestructureTable(std::string_view name, std::string_view password,
                                                         TzkServerObjectPtr<TzkServerTaskInfo>& taskInfo,
                                                         TzkTableMapperDescriptor* mapping,
                                                         TzkDataDictionary* newDictionary) {
  taskInfo.reset();
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  if (name.find(':') != std::string_view::npos || !newDictionary) return Invalid();
  // An invalid dictionary must never replace a good table: it is checked
  // (without upgrade) before any target is made.
  newDictionary->CheckDictionary(false);
  if (const TzkErrorCode veto = NotifyBefore(folder_, *this, zkeaRestructure, name)) return veto;
  const TzkMappingStarted mappingStarted;
  TzkTaskSetup setup;
  setup.parts.sourceDatabase = PrivateDatabase(*this, *folder_, nullptr);
  if (const TzkErrorCode code = OpenSource(setup, *this, name, password, 0)) return code;
  if (setup.parts.source->Table().Root().SnapshotCopies().load() > 0)
    return EzkBaseException::ParkError(zkErrTableOpen, {});
  std::string targetName;
  if (const TzkErrorCode code = folder_->GetUniqueTableName(std::string(name) + "_REST", targetName)) return code;
  if (const TzkErrorCode code = MakeTarget(setup, *setup.parts.sourceDatabase, targetName, *newDictionary))
    return code;
  if (mapping) {
    taskInfo = MakeRestructureTask(*this, setup, *mapping);
  } else {
    TzkTableMapperDescriptor byName;
    byName.BuildDefaultMapping(setup.parts.source->Table().Root().Dictionary(), *newDictionary, dlaFail);
    taskInfo = MakeRestructureTask(*this, setup, byName);
  }
  return 0;
}

TzkErrorCode TzkServerDatabase::RecoverTable(std::string_view name, std::string_view password,
                                             TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) {
  taskInfo.reset();
  TzkServerObjectPtr<TzkServerTaskInfo> task;
  const TzkErrorCode code = zkServerCallGuarded(
      *this, [&] { return zkCheckTableNamePart(name, true, false); },
      [&] { return InternalRecoverTable(name, password, task); });
  if (code != 0) return code;
  return StartTask(*this, task, taskInfo);
}

namespace {

// What the recovery's set-up has made; freed in reverse order unless the
// container took it. The new tables are deleted through the private
// database that made them.
struct TzkRecoverSetup {
  TzkServerRecoverContainer::TzkParts parts;
  bool targetCreated = false;
  bool failedCreated = false;

  ~TzkRecoverSetup() {
    parts.failed.reset();
    parts.target.reset();
    if (parts.database) {
      const TzkKeepParked keep;
      if (failedCreated) static_cast<void>(parts.database->InternalDeleteTable(parts.failedName, parts.password));
      if (targetCreated) static_cast<void>(parts.database->InternalDeleteTable(parts.targetName, parts.password));
    }
    parts.source.reset();
    parts.database.reset();
  }
};

}  // namespace

TzkErrorCode TzkServerDatabase::InternalRecoverTable(std::string_view name, std::string_view password,
                                                     TzkServerObjectPtr<TzkServerTaskInfo>& taskInfo) {
  taskInfo.reset();
  if (openMode_ == zkOpenReadOnly) return ReadOnly();
  if (name.find(':') != std::string_view::npos) return Invalid();
  if (const TzkErrorCode veto = NotifyBefore(nullptr, *this, zkeaRecover, name)) return veto;
  const TzkMappingStarted mappingStarted;
  TzkRecoverSetup setup;
  TzkServerRecoverContainer::TzkParts& parts = setup.parts;
  parts.database = PrivateDatabase(*this, *folder_, nullptr);
  TzkServerDatabase& database = *parts.database;
  parts.sourceName = std::string(name);
  if (const TzkErrorCode code = database.InternalOpenCursor(parts.source, name, GetTimeout(), false, 0,
                                                            zkOpenReadOnly, 0, password))
    return code;
  parts.password = parts.source->Table().Root().GetPassword();
  TzkServerRootTable& source = parts.source->Table().Root();
  if (source.SnapshotCopies().load() > 0) return EzkBaseException::ParkError(zkErrTableOpen, {});
  parts.targetName = std::string(name) + "_Recovered";
  parts.failedName = std::string(name) + "_Failed";
  TzkDataDictionary targetDictionary;
  targetDictionary.Assign(&source.Dictionary());
  TzkDataDictionary failedDictionary;
  failedDictionary.CopyStructure(source.Dictionary());
  {
    TzkPadlockGuard tables(folder_->TableLock());
    const int32_t kind = source.Kind();
    const auto make = [&](const std::string& tableName, TzkDataDictionary& dictionary, bool& created,
                          TzkServerObjectPtr<TzkServerTableCursor>& cursor) -> TzkErrorCode {
      if (const TzkErrorCode code =
              database.InternalCreateTable(true, tableName, kind, &dictionary, parts.password))
        return code;
      created = true;
      return database.InternalOpenCursor(cursor, tableName, database.GetTimeout(), false, 0, zkOpenReadWrite, 0,
                                         parts.password);
    };
    if (const TzkErrorCode code = make(parts.targetName, targetDictionary, setup.targetCreated, parts.target))
      return code;
    if (const TzkErrorCode code = make(parts.failedName, failedDictionary, setup.failedCreated, parts.failed))
      return code;
  }
  auto container = std::make_unique<TzkServerRecoverContainer>(std::move(parts));
  setup.targetCreated = false;
  setup.failedCreated = false;
  taskInfo = zkMakeServerObject<TzkServerRecoverTaskInfo>(GetSession(), std::move(container));
  return 0;
}
