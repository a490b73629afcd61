// The embedded session: opens databases on folders found by alias or path,
// creates transaction contexts, keeps the passwords tried on encrypted
// tables, lists the registered storage classes and gives SQL its default
// string-literal locale. It is the IzkLockSession through which the table
// lock container and the root tables describe it in lock-conflict reports.
//
// Threads: alias operations, OpenDatabase, CloseInactiveFolders and
// CloseInactiveTables run without the owner lock (the alias handler and the
// engine's folder lock guard what they touch); the password operations run
// under it (the Internal forms are for callers that hold it already).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllStringList.h"
#include "zksdServerEngine.h"
#include "zksrTableLockContainer.h"

class TzkServerEngine;
class TzkServerFolder;
class TzkServerDatabase;
class TzkLocaleDescriptor;

// Kinds of ListEngineClasses.
inline constexpr int32_t zkEngineClassesAutoInc = 0;
inline constexpr int32_t zkEngineClassesBlob = 1;
inline constexpr int32_t zkEngineClassesEncryption = 3;
inline constexpr int32_t zkEngineClassesDefaultValue = 4;
inline constexpr int32_t zkEngineClassesValidation = 5;
inline constexpr int32_t zkEngineClassesRecord = 6;
inline constexpr int32_t zkEngineClassesAction = 7;

class TzkServerSession : public TzkAbstractSession, public IzkLockSession {
 public:
  TzkServerSession(TzkServerEngine& engine, int32_t clientVersion, std::string_view clientName,
                   std::string_view password, std::string_view userName, uint32_t timeout);
  ~TzkServerSession() override;

  TzkServerEngine& Engine() const noexcept { return engine_; }
  int32_t GetClientVersion() const override { return clientVersion_; }

  [[nodiscard]] TzkErrorCode AddAlias(std::string_view alias, std::string_view path) override;
  [[nodiscard]] TzkErrorCode DeleteAlias(std::string_view alias) override;
  [[nodiscard]] TzkErrorCode ModifyAlias(std::string_view alias, std::string_view newAlias,
                                         std::string_view newPath) override;
  // Lines "name=path"; names that are not valid object names are dropped.
  [[nodiscard]] TzkErrorCode ListAliases(TStringList& list) override;
  [[nodiscard]] TzkErrorCode GetAliasPath(std::string_view alias, std::string& path) override;
  [[nodiscard]] TzkErrorCode AddPassword(std::string_view password) override;
  [[nodiscard]] TzkErrorCode RemovePassword(std::string_view password) override;
  [[nodiscard]] TzkErrorCode ClearPasswords() override;
  [[nodiscard]] TzkErrorCode CloseInactiveFolders() override;
  [[nodiscard]] TzkErrorCode CloseInactiveTables() override;
  [[nodiscard]] TzkErrorCode OpenDatabase(TzkServerObjectPtr<TzkAbstractDatabase>& database, std::string_view kind,
                                          uint32_t timeout, uint8_t shareMode, uint8_t openMode,
                                          TzkAbstractTransContext* context, std::string_view aliasOrPath) override;
  [[nodiscard]] TzkErrorCode CreateTransContext(TzkAbstractTransContext*& context, uint32_t timeout) override;
  [[nodiscard]] TzkErrorCode ListEngineClasses(int32_t kind, TStringList& list) override;

  // The password operations without deadline and owner lock.
  [[nodiscard]] TzkErrorCode InternalAddPassword(std::string_view password);
  [[nodiscard]] TzkErrorCode InternalRemovePassword(std::string_view password);
  [[nodiscard]] TzkErrorCode InternalClearPasswords();
  // The passwords in the order added (caller holds the owner lock).
  const TStringList& Passwords() const noexcept { return passwords_; }

  // A database on `folder` (the server database's share rules and folder
  // link). The caller holds the engine's folder lock.
  [[nodiscard]] TzkErrorCode CreateDatabase(TzkServerObjectPtr<TzkServerDatabase>& database,
                                            std::string_view aliasName, uint32_t timeout, bool skipShareChecks,
                                            uint8_t shareMode, uint8_t openMode, TzkServerFolder& folder,
                                            TzkAbstractTransContext* context);

  // The locale of SQL string literals from the property
  // "SQL_DEFAULT_LOCALE", read once; nullptr when none.
  TzkLocaleDescriptor* GetDefaultLocale();

  // IzkLockSession: the lines of GetStatusText.
  void AddLockConflictDescription(TStringList& lines) const override;

 private:
  TzkServerEngine& engine_;
  const int32_t clientVersion_;
  TStringList passwords_;
  std::unique_ptr<TzkLocaleDescriptor> defaultLocale_;
  bool defaultLocaleLoaded_ = false;
};
