// Cursor opening of the server database: the root table of a name path and
// the table cursor with the cursor-level share rules.
//
// Locks (outer first): the caller's session owner lock -> the folder's
// table lock, held for the whole open so that no other open, close or
// delete of the folder's tables runs between the share check and the new
// cursor joining its table -> the root table's table padlock around the
// share check -> the base table's padlock (its cursor list). Making the
// cursor takes no table access and never waits.
#include "zksrServerDatabase.h"

#include <vector>

#include "zkllException.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerRootTable.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"

namespace {

// Sessions of this client version and above read BLOBs through the caching
// handler.
constexpr int32_t kCachingClientVersion = 20000;

// What the share rules need of one cursor of the table. It is read while
// the table's padlock guards the cursor list: a cursor of another session
// leaves the list (and is freed) on its own thread, under that padlock
// only, so no entry may be touched once the padlock is left.
struct TzkCursorShare {
  bool serverCursor;  // a table cursor (other entries have no share mode)
  uint8_t shareMode;
  bool readOnly;
};

std::vector<TzkCursorShare> CursorShares(const TzkServerBaseTable& table) {
  std::vector<TzkCursorShare> shares;
  static_cast<void>(table.FindCursor([&shares](TzkTableCursorEntry& entry) {
    const auto* c = dynamic_cast<const TzkServerTableCursor*>(&entry);
    shares.push_back(c ? TzkCursorShare{true, c->ShareMode(), c->ReadOnly()} : TzkCursorShare{false, 0, false});
    return false;  // every entry
  }));
  return shares;
}

// Whether a new cursor (share mode, writable) conflicts with the cursors
// open on `table`.
bool ShareConflict(const TzkServerBaseTable& table, uint8_t shareMode, bool writable) {
  const std::vector<TzkCursorShare> shares = CursorShares(table);
  if (shares.empty()) return false;
  if (shareMode == 0) return true;
  if (shares.front().serverCursor && shares.front().shareMode == 0) return true;
  if (shareMode == zkShareShared) {
    if (!writable) return false;
    // A writable shared cursor already admitted settles it; a cursor that
    // keeps writers out refuses.
    for (const TzkCursorShare& c : shares) {
      if (!c.serverCursor) continue;
      if (c.shareMode == zkShareShared && !c.readOnly) return false;
      if (c.shareMode == zkShareNoWriters) return true;
    }
    return false;
  }
  // Share mode 2: no writer may be open; a writable one also meets no
  // other cursor that keeps writers out.
  for (const TzkCursorShare& c : shares)
    if (c.serverCursor && (!c.readOnly || (writable && c.shareMode == zkShareNoWriters))) return true;
  return false;
}

}  // namespace

TzkErrorCode TzkServerDatabase::InternalGetRootTable(TzkServerBaseTable*& table, std::string_view namePath,
                                                     uint8_t openFlag, std::string_view password) {
  table = nullptr;
  try {
    const TStringList passwords = MakePasswordList(password);
    const size_t colon = namePath.find(':');
    // A root name may carry the table extension ("SYSTEM.ZK1"): the folder
    // knows the table, and names its file, without it.
    const std::string strippedRoot = folder_->StripTableExtension(namePath.substr(0, colon));
    const std::string_view rootName = strippedRoot;
    const std::string_view rest = colon == std::string_view::npos ? std::string_view() : namePath.substr(colon + 1);
    TzkServerFolder& folder = *folder_;
    TzkPadlockGuard guard(folder.TableLock());
    TzkPadlockGuard mapperGuard(mapper_->Padlock());
    // A database-local ("##") name reaches its table only through the
    // mapper; the folder knows it under a generated name.
    TzkTableMapper::TMappings& mappings = mapper_->GetMappings();
    const auto mapped = mappings.find(rootName);
    TzkServerRootTable* root = mapped != mappings.end() ? mapped->second : folder.FindTable(rootName);
    if (root) {
      if (const TzkErrorCode code = root->SetPasswords(passwords)) return code;
    } else {
      if (folder.IsInMemory() || folder.TableExists(rootName) != 0) return zkRootTableNotFound(rootName);
      const bool readOnlyFolder = folder.IsReadOnly();
      auto open = [&](uint8_t accessMode, uint8_t shareMode) -> TzkErrorCode {
        // The table joins the folder's list in its constructor and leaves
        // it when freed.
        std::unique_ptr<TzkServerRootTable> made(
            new TzkServerRootTable(&folder, zkRootTableDisk, accessMode, shareMode, rootName));
        const TzkErrorCode code = made->OpenFiles(nullptr, passwords, 0, openFlag);
        if (code == 0) root = made.release();
        return code;
      };
      TzkErrorCode code = readOnlyFolder ? open(zkAccessRead, zkShareRead) : open(zkAccessReadWrite, 0);
      // A file that cannot be opened for writing is opened read-only.
      if (code == zkErrTableNotFound && !readOnlyFolder) code = open(zkAccessRead, zkShareRead);
      if (code != 0) {
        if (code == zkErrTableNotFound) return zkRootTableNotFound(rootName);
        return code;
      }
    }
    return root->ResolveTableName(rest, table);
  } catch (...) {
    table = nullptr;
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerDatabase::InternalOpenCursor(TzkServerObjectPtr<TzkServerTableCursor>& cursor,
                                                   std::string_view namePath, uint32_t timeout, bool skipShareChecks,
                                                   uint8_t shareMode, uint8_t openMode, uint8_t openFlag,
                                                   std::string_view password) {
  cursor.reset();
  if (openMode == 1) openMode = zkOpenReadWrite;
  const bool writable = openMode != zkOpenReadOnly;
  if (openMode_ == zkOpenReadOnly && writable) return EzkBaseException::ParkError(zkErrDatabaseReadOnly, {});
  TzkServerFolder& folder = *folder_;
  TzkPadlockGuard folderGuard(folder.TableLock());
  TzkPadlockGuard mapperGuard(mapper_->Padlock());
  TzkServerBaseTable* table = nullptr;
  TzkErrorCode code = InternalGetRootTable(table, namePath, openFlag, password);
  if (code != 0) return code;
  TzkServerRootTable& root = table->Root();
  try {
    if (!skipShareChecks) {
      bool conflict;
      {
        TzkPadlockGuard tableGuard(root.TablePadlock());
        conflict = ShareConflict(*table, shareMode, writable);
      }
      if (conflict) {
        // Cursors with close callbacks (BLOB link cursors, cursors waiting
        // for their next statement) are asked to close once, then the
        // rules are applied again. Waiting cursors go whatever links the
        // table has: they stand for no user.
        root.IncUse();
        try {
          root.AskWaitingCursorsToClose();
          static_cast<void>(root.CanClose(true, true, 1));
        } catch (...) {
          root.DecUse();
          throw;
        }
        root.DecUse();
        TzkPadlockGuard tableGuard(root.TablePadlock());
        conflict = ShareConflict(*table, shareMode, writable);
      }
      if (conflict) code = EzkBaseException::ParkError(zkErrNeedExclusive, {});
    }
    if (code == 0 && root.AccessMode() == zkAccessRead && writable)
      code = EzkBaseException::ParkError(zkErrTableReadOnly, {});
    if (code == 0) {
      const bool caching = GetSession() && GetSession()->GetClientVersion() >= kCachingClientVersion;
      cursor = zkMakeServerObject<TzkServerTableCursor>(this, caching, shareMode, openMode, timeout, *table);
    }
  } catch (...) {
    cursor.reset();
    code = HandleCurrentException();
  }
  if (code != 0) {
    cursor.reset();
    // A table opened for nothing goes again when the engine closes
    // inactive tables.
    auto* engine = dynamic_cast<TzkServerEngine*>(root.GetServerEngine());
    if (engine && engine->HasOption(seoCloseInactiveTables)) {
      try {
        if (root.CanClose(false, false, 0)) delete &root;
      } catch (...) {
        static_cast<void>(HandleCurrentException());
      }
    }
  }
  return code;
}
