/*
 * Keeps the folders' recovery state in one function-local static, whose mutex is held for each
 * access. Marking and clearing work on a set, while a recovery scope adds an entry of its own to a
 * multiset; a folder needs recovery as long as either holds its key.
 */
#include "zksrJournalEngineBase.h"

#include <set>
#include <string>

#include "zkllSync.h"

// ---- Recovery marks ---------------------------------------------------------------

namespace {
struct TzkRecoveryMarks {
  TzkMutex Mutex;
  std::set<std::string> Folders ZK_GUARDED_BY(Mutex);          // marked for recovery
  std::multiset<std::string> Recovering ZK_GUARDED_BY(Mutex);  // one entry per running recovery
};
TzkRecoveryMarks& RecoveryMarks() {
  static TzkRecoveryMarks marks;
  return marks;
}
// Paths with and without the trailing slash share one key: "a/b" and "a/b/" both become "a/b/". An
// empty path becomes "/".
std::string FolderKey(std::string_view folder) {
  std::string key(folder);
  if (key.empty() || key.back() != '/') key += '/';
  return key;
}
}  // namespace

void zkMarkFolderForRecovery(std::string_view folder) {
  TzkRecoveryMarks& m = RecoveryMarks();
  TzkMutexGuard g(m.Mutex);
  m.Folders.insert(FolderKey(folder));
}

bool zkFolderNeedsRecovery(std::string_view folder) {
  TzkRecoveryMarks& m = RecoveryMarks();
  TzkMutexGuard g(m.Mutex);
  if (m.Folders.empty() && m.Recovering.empty()) return false;
  const std::string key = FolderKey(folder);
  return m.Folders.count(key) != 0 || m.Recovering.count(key) != 0;
}

void zkClearFolderRecoveryMark(std::string_view folder) {
  TzkRecoveryMarks& m = RecoveryMarks();
  TzkMutexGuard g(m.Mutex);
  m.Folders.erase(FolderKey(folder));
}

TzkFolderRecoveryScope::TzkFolderRecoveryScope(std::string_view folder) : folder_(FolderKey(folder)) {
  TzkRecoveryMarks& m = RecoveryMarks();
  TzkMutexGuard g(m.Mutex);
  m.Recovering.insert(folder_);
}

TzkFolderRecoveryScope::~TzkFolderRecoveryScope() {
  TzkRecoveryMarks& m = RecoveryMarks();
  TzkMutexGuard g(m.Mutex);
  // Erasing by iterator removes one entry; erasing by key would also drop the entries of other
  // scopes on this folder.
  auto it = m.Recovering.find(folder_);
  if (it != m.Recovering.end()) m.Recovering.erase(it);
}
