/*
 * Carries out a session's requests on the server: alias maintenance, the session's password list,
 * opening databases, listing engine classes and supplying a default locale. Most public methods
 * wrap their work in zkServerCall or zkServerCallGuarded, the latter taking a separate lambda that
 * checks the names first, and many run the action itself through zkRunNotified. Failures come back
 * as error codes, usually set with ParkError, and 0 means success. OpenDatabase turns an alias or
 * path into a folder key, finds or makes the folder under the engine's folder lock, and then calls
 * CreateDatabase, which takes the folder's database lock. Locks are therefore taken in the order
 * folder, then database.
 */
#include "zksrServerSession.h"

#include <algorithm>

#include "zkllNumConvert.h"
#include "zkllTableName.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksrAliasHandler.h"
#include "zksrAutoIncEngineBase.h"
#include "zksrEncryptionEngineBase.h"
#include "zksrRecordEngineBase.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerTransContext.h"

namespace {

// Blanks and control characters at both ends removed.
std::string_view SessionTrimBlanks(std::string_view text) noexcept {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Appends without clearing, so a caller that wants only these names must empty the list first.
void AddNames(TStringList& list, const std::vector<std::string>& names) {
  for (const std::string& name : names) list.Add(name);
}

}  // namespace

// The engine goes to the base class as a pointer and is also kept in engine_, which nearly every
// later call uses, so it must outlive the session.
TzkServerSession::TzkServerSession(TzkServerEngine& engine, int32_t clientVersion, std::string_view clientName,
                                   std::string_view password, std::string_view userName, uint32_t timeout)
    : TzkAbstractSession(&engine, clientName, password, userName, timeout),
      engine_(engine),
      clientVersion_(clientVersion) {}

TzkServerSession::~TzkServerSession() = default;

// ---- Aliases ----------------------------------------------------------------------------

TzkErrorCode TzkServerSession::AddAlias(std::string_view alias, std::string_view path) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(alias), TzkNotifyArg::Str(path)};
  // The flag given to zkCheckAliasName is false for a name about to be created, as here, and true
  // where the alias is expected to exist already, as in DeleteAlias and GetAliasPath.
  return zkServerCallGuarded(
      *this, [&] { return zkCheckAliasName(alias, false); },
      [&]() -> TzkErrorCode {
        TzkBaseAliasHandler* handler = engine_.AliasHandler();
        if (!handler) return EzkBaseException::ParkError(zkErrNotSupported, {});
        // The number after the event is the index of the last entry in args, not a count: two
        // arguments give 1, three give 2, and a call without arguments passes -1 with a null
        // array. Change it together with args.
        return zkRunNotified(this, nullptr, zkeaAddAlias, 1, args, [&] { return handler->AddAlias(alias, path); });
      },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::DeleteAlias(std::string_view alias) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(alias)};
  return zkServerCallGuarded(
      *this, [&] { return zkCheckAliasName(alias, true); },
      [&]() -> TzkErrorCode {
        TzkBaseAliasHandler* handler = engine_.AliasHandler();
        if (!handler) return EzkBaseException::ParkError(zkErrNotSupported, {});
        return zkRunNotified(this, nullptr, zkeaDeleteAlias, 0, args, [&] { return handler->DeleteAlias(alias); });
      },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::ModifyAlias(std::string_view alias, std::string_view newAlias,
                                           std::string_view newPath) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(alias), TzkNotifyArg::Str(newAlias), TzkNotifyArg::Str(newPath)};
  return zkServerCallGuarded(
      *this,
      [&]() -> TzkErrorCode {
        if (const TzkErrorCode code = zkCheckAliasName(alias, true)) return code;
        // An empty newAlias skips the name check and still reaches the handler as an empty string.
        return newAlias.empty() ? 0 : zkCheckAliasName(newAlias, false);
      },
      [&]() -> TzkErrorCode {
        TzkBaseAliasHandler* handler = engine_.AliasHandler();
        if (!handler) return EzkBaseException::ParkError(zkErrNotSupported, {});
        return zkRunNotified(this, nullptr, zkeaModifyAlias, 2, args,
                             [&] { return handler->ModifyAlias(alias, newAlias, newPath); });
      },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::ListAliases(TStringList& list) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Ptr(&list)};
  return zkServerCall(
      *this,
      [&]() -> TzkErrorCode {
        // Cleared before the handler is looked up, so a caller never sees old entries next to an
        // error code.
        list.Clear();
        TzkBaseAliasHandler* handler = engine_.AliasHandler();
        if (!handler) return EzkBaseException::ParkError(zkErrNotSupported, {});
        return zkRunNotified(this, nullptr, zkeaListAliases, 0, args, [&]() -> TzkErrorCode {
          TzkAliasList aliases;
          // The result is kept while the loop runs, so neither a rejected name nor the clearing of
          // the parked message changes the code that is returned.
          const TzkErrorCode code = handler->ListAliases(aliases);
          // Names that are not valid object names never reach the caller,
          // also when the handler failed.
          for (const TzkAliasDescriptor& alias : aliases)
            if (zkValidateObjectName(alias.Name, zkErrInvalidAliasName, false, true) == 0)
              list.Add(alias.Name + "=" + alias.Path);
          EzkBaseException::ClearParkedMessage();
          return code;
        });
      },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::GetAliasPath(std::string_view alias, std::string& path) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Str(alias), TzkNotifyArg::Ptr(&path)};
  return zkServerCallGuarded(
      *this, [&] { return zkCheckAliasName(alias, true); },
      [&]() -> TzkErrorCode {
        TzkBaseAliasHandler* handler = engine_.AliasHandler();
        if (!handler) return EzkBaseException::ParkError(zkErrNotSupported, {});
        return zkRunNotified(this, nullptr, zkeaGetAliasPath, 1, args,
                             [&] { return handler->GetAliasPath(alias, path); });
      },
      zkCallDeadline);
}

// ---- Passwords -----------------------------------------------------------------------------

TzkErrorCode TzkServerSession::InternalAddPassword(std::string_view password) {
  if (password.empty()) return EzkBaseException::ParkError(zkErrInvalidParameter, {});
  // The comparison is exact, so Secret and secret count as two different passwords.
  for (const std::string& entry : passwords_)
    if (entry == password) return EzkBaseException::ParkError(zkErrNameNotUnique, {});
  passwords_.Add(std::string(password));
  return 0;
}

TzkErrorCode TzkServerSession::InternalRemovePassword(std::string_view password) {
  if (password.empty()) return EzkBaseException::ParkError(zkErrInvalidParameter, {});
  // InternalAddPassword refuses duplicates, so one match is enough. Returning straight after
  // Delete also means the loop never goes on with shifted indexes.
  for (int i = 0; i < passwords_.Count(); ++i) {
    if (passwords_[i] == password) {
      passwords_.Delete(i);
      return 0;
    }
  }
  return EzkBaseException::ParkError(zkErrObjectNotFound, {});
}

TzkErrorCode TzkServerSession::InternalClearPasswords() {
  passwords_.Clear();
  return 0;
}

TzkErrorCode TzkServerSession::AddPassword(std::string_view password) {
  // The Internal methods touch passwords_ directly; the public ones add the zkServerCall wrapper
  // around them.
  return zkServerCall(*this, [&] { return InternalAddPassword(password); });
}

TzkErrorCode TzkServerSession::RemovePassword(std::string_view password) {
  return zkServerCall(*this, [&] { return InternalRemovePassword(password); });
}

TzkErrorCode TzkServerSession::ClearPasswords() {
  return zkServerCall(*this, [&] { return InternalClearPasswords(); });
}

// ---- Folders -----------------------------------------------------------------------------

TzkErrorCode TzkServerSession::CloseInactiveFolders() {
  return zkServerCall(
      *this,
      [&] { return zkRunNotified(this, nullptr, zkeaCloseInactiveFolders, -1, nullptr,
                                 [&] { return engine_.CloseInactiveFolders(); }); },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::CloseInactiveTables() {
  return zkServerCall(
      *this,
      [&] { return zkRunNotified(this, nullptr, zkeaCloseInactiveTables, -1, nullptr,
                                 [&] { return engine_.CloseInactiveTables(); }); },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::OpenDatabase(TzkServerObjectPtr<TzkAbstractDatabase>& database, std::string_view kind,
                                            uint32_t timeout, uint8_t shareMode, uint8_t openMode,
                                            TzkAbstractTransContext* context, std::string_view aliasOrPath) {
  // Reset before anything can fail, so every error path leaves the caller with an empty pointer.
  database.reset();
  return zkServerCall(
      *this,
      [&]() -> TzkErrorCode {
        // A context must be a live one of this session: two threads must
        // never share one transaction.
        if (context) {
          TzkAbstractTransContext* live = nullptr;
          // The handle is a void pointer and carries no type, so the context is first converted to
          // its TzkObject base to give one well-defined address. After the lookup only live is
          // used to ask for the session.
          const void* handle = static_cast<const TzkObject*>(context);
          if (const TzkErrorCode code = TzkAbstractServerObject::LiveObjectFromHandle(handle, live)) return code;
          if (live->GetSession() != this) return EzkBaseException::ParkError(zkErrDifferentSessions, {});
        }
        std::string aliasName;
        std::string path;
        if (zkSameTextAscii(kind, "Name")) {
          if (const TzkErrorCode code = zkCheckAliasName(aliasOrPath, true)) return code;
          TzkBaseAliasHandler* handler = engine_.AliasHandler();
          if (!handler) return EzkBaseException::ParkError(zkErrNotSupported, {});
          // An alias is resolved to its path here, and from then on both kinds follow the same
          // steps. Only the Name kind fills aliasName; with Path it stays empty.
          if (const TzkErrorCode code = handler->GetAliasPath(aliasOrPath, path)) return code;
          aliasName = aliasOrPath;
        } else if (zkSameTextAscii(kind, "Path")) {
          path = aliasOrPath;
        } else {
          return EzkBaseException::ParkError(zkErrNotSupported, {});
        }
        // Trimming applies to paths stored with an alias as well as to those given directly, and
        // must come before the in-memory test and the folder checks.
        path = SessionTrimBlanks(path);
        std::string key;
        if (!zkIsInMemoryFolderPath(path)) {
          TzkFileSystem& fs = zkFileSystem();
          if (!fs.FolderExists(path)) return EzkBaseException::ParkError(zkErrAliasFolderMissing, {});
          const auto canonical = fs.CanonicalPath(path);
          if (!canonical) return EzkBaseException::ParkError(zkErrAliasFolderMissing, {});
          // The folder is registered under its canonical path: every
          // spelling of one directory reaches one folder.
          path = *canonical;
          key = *canonical;
        } else {
          key = zkServerFolderKey(path);
        }
        // Held from the lookup to the end of the call, so two sessions opening the same new
        // directory cannot both miss it and make two folders. The file system checks above run
        // before the lock is taken.
        TzkPadlockGuard g(engine_.FolderLock());
        TzkServerFolder* folder = engine_.FindFolder(key);
        // Declared after the guard and before opened, so on a failure the database pointer goes
        // first, then the new folder, and the lock is released last.
        std::unique_ptr<TzkServerFolder> made;
        if (!folder) {
          made = std::make_unique<TzkServerFolder>(engine_, path, key);
          folder = made.get();
        }
        TzkServerObjectPtr<TzkServerDatabase> opened;
        const TzkErrorCode code =
            CreateDatabase(opened, aliasName, timeout, false, shareMode, openMode, *folder, context);
        if (code != 0) return code;  // a folder made here goes again
        made.release();              // the engine keeps it
        database.reset(opened.release());
        return 0;
      },
      zkCallDeadline);
}

TzkErrorCode TzkServerSession::CreateDatabase(TzkServerObjectPtr<TzkServerDatabase>& database,
                                              std::string_view aliasName, uint32_t timeout, bool skipShareChecks,
                                              uint8_t shareMode, uint8_t openMode, TzkServerFolder& folder,
                                              TzkAbstractTransContext* context) {
  database.reset();
  try {
    // The modes are settled before the share test. A read-write request on a read-only folder is
    // thus turned into a read-only one and judged as a reader, not refused.
    if (openMode == 1) openMode = zkOpenReadWrite;
    if (folder.IsReadOnly()) openMode = zkOpenReadOnly;
    // Covers both the share test and the construction below; otherwise two opens could each pass
    // the test before the other was there.
    TzkPadlockGuard g(folder.DatabaseLock());
    const std::vector<TzkServerDatabase*> others = folder.Databases();
    if (!skipShareChecks && !others.empty()) {
      // Share mode 0 on either side rules out company. Checking the first entry is enough while
      // opens go through this test, because a database with mode 0 is then alone in the folder.
      bool conflict = others.front()->ShareMode() == 0 || shareMode == 0;
      for (const TzkServerDatabase* other : others) {
        // A newcomer that shares fully but wants to write is refused if someone already open
        // tolerates no writers. The same newcomer opened read-only gets in.
        if (shareMode == zkShareShared && openMode != zkOpenReadOnly && other->ShareMode() == zkShareNoWriters)
          conflict = true;
        // The reverse case: a newcomer that tolerates no writers conflicts with any database not
        // opened read-only. Two no-writers opens can coexist only if both are read-only; a
        // read-write one may still join a read-only database opened as shared, since it is then
        // the sole writer.
        if (shareMode == zkShareNoWriters &&
            (other->OpenMode() != zkOpenReadOnly ||
             (openMode != zkOpenReadOnly && other->ShareMode() == zkShareNoWriters)))
          conflict = true;
      }
      if (conflict) return EzkBaseException::ParkError(zkErrNeedExclusive, {});
    }
    database = zkMakeServerObject<TzkServerDatabase>(*this, aliasName, timeout, context, folder, openMode, shareMode);
    return 0;
  } catch (...) {
    database.reset();
    // Turns the exception into an error code and has to be called inside the catch block, while
    // the exception is still current.
    return HandleCurrentException();
  }
}

TzkErrorCode TzkServerSession::CreateTransContext(TzkAbstractTransContext*& context, uint32_t timeout) {
  context = nullptr;
  try {
    // Ownership passes to the caller as a raw pointer; on failure context stays null.
    context = zkMakeServerObject<TzkServerTransContext>(this, timeout).release();
    return 0;
  } catch (...) {
    return HandleCurrentException();
  }
}

// ---- Engine classes and locale ---------------------------------------------------------------

TzkErrorCode TzkServerSession::ListEngineClasses(int32_t kind, TStringList& list) {
  const TzkNotifyArg args[] = {TzkNotifyArg::Int(kind), TzkNotifyArg::Ptr(&list)};
  return zkServerCall(*this, [&]() -> TzkErrorCode {
    // An unknown kind gives an empty list with zkErrObjectNotFound, while a known kind without
    // classes gives an empty list with 0.
    list.Clear();
    return zkRunNotified(this, nullptr, zkeaListEngineClasses, 1, args, [&]() -> TzkErrorCode {
      switch (kind) {
        case zkEngineClassesAutoInc:
          AddNames(list, TzkBaseAutoIncEngine::RegistryVariable().Names());
          return 0;
        case zkEngineClassesBlob:
          AddNames(list, TzkBaseBlobDescriptor::RegistryVariable().Names());
          return 0;
        case zkEngineClassesEncryption:
          TzkBaseEncryptionEngine::GetEngineNames(list, 0);  // with the leading empty entry
          return 0;
        case zkEngineClassesDefaultValue:
          AddNames(list, TzkBaseDefaultValueDescriptor::RegistryVariable().Names());
          return 0;
        case zkEngineClassesValidation:
          AddNames(list, TzkBaseFieldValidationDescriptor::RegistryVariable().Names());
          return 0;
        case zkEngineClassesRecord:
          AddNames(list, TzkBaseRecordEngine::RegistryVariable().Names());
          return 0;
        case zkEngineClassesAction:
          // The referential-integrity action descriptors register here once
          // they exist; none does yet.
          return 0;
        default:
          return EzkBaseException::ParkError(zkErrObjectNotFound, {});
      }
    });
  });
}

TzkLocaleDescriptor* TzkServerSession::GetDefaultLocale() {
  if (defaultLocale_ || defaultLocaleLoaded_) return defaultLocale_.get();
  // Set before the property is read, so a missing or unusable value is remembered too and later
  // calls return null without asking again. A property changed after the first call has no effect
  // on this session.
  defaultLocaleLoaded_ = true;
  std::string value;
  int64_t locale = -1;
  // A failed conversion may have touched locale, so it is set back to -1 in either failure case.
  if (GetProperty("SQL_DEFAULT_LOCALE", value) != 0 || !zkTryStrToInt64(SessionTrimBlanks(value), locale)) locale = -1;
  // The property is optional, so the error from a failed lookup must not stay parked for the
  // caller to find.
  EzkBaseException::ClearParkedError();
  // Only 1 to 2147483647 is accepted, which keeps the cast to int32_t exact: " 1033 " gives 1033,
  // while 0 or 3000000000 leaves no default locale. The session owns the descriptor it returns.
  if (locale > 0 && locale <= INT32_MAX) {
    auto descriptor = std::make_unique<TzkLocaleDescriptor>(nullptr);
    descriptor->SetLocale(static_cast<int32_t>(locale));
    defaultLocale_ = std::move(descriptor);
  }
  return defaultLocale_.get();
}

void TzkServerSession::AddLockConflictDescription(TStringList& lines) const {
  // The session describes itself in a lock conflict with its ordinary status text. The cast is
  // there because this method is const and GetStatusText is called on a non-const session.
  const_cast<TzkServerSession*>(this)->GetStatusText(lines);
}
