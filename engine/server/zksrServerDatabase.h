// The server database: a session's working view of one folder. Built so
// far: construction with the folder's share rules, the link into the
// folder's database list (which runs the folder's first journal recovery)
// and the unlink (which frees an idle folder under
// seoCloseInactiveFolders). The table, cursor, statement and maintenance
// operations answer 12289 "Capability not supported." until they are built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllStringList.h"
#include "zksdServerEngine.h"

class TzkBlobLinkHandler;
class TzkServerBaseTable;
class TzkServerFolder;
class TzkServerSession;
class TzkServerTableCursor;

class TzkServerDatabase : public TzkAbstractDatabase {
 public:
  // Links into the session's and the context's lists, then into the
  // folder's (the recovery may raise; the database is then unlinked).
  TzkServerDatabase(TzkServerSession& session, std::string_view aliasName, uint32_t timeout,
                    TzkAbstractTransContext* context, TzkServerFolder& folder, uint8_t openMode, uint8_t shareMode);
  ~TzkServerDatabase() override;

  TzkServerFolder* Folder() const noexcept { return folder_; }
  // Answers reads of link BLOBs for the cursors of this database; lives as
  // long as the database and goes before its cursors.
  TzkBlobLinkHandler* BlobLinkHandler() const noexcept { return blobLinkHandler_.get(); }
  const std::string& AliasName() const noexcept { return aliasName_; }
  uint8_t OpenMode() const noexcept { return openMode_; }
  uint8_t ShareMode() const noexcept { return shareMode_; }
  int64_t LastSeenTransactionNumber() const noexcept { return lastSeenTransaction_; }

  [[nodiscard]] TzkErrorCode CreateTable(bool overwrite, std::string_view name, bool allowReservedName,
                                         int32_t tableKind, TzkDataDictionary* dictionary,
                                         std::string_view password) override;
  [[nodiscard]] TzkErrorCode PackTable(std::string_view name, std::string_view password,
                                       TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  [[nodiscard]] TzkErrorCode CopyTable(std::string_view name, std::string_view password,
                                       TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                       TzkAbstractDatabase* target) override;
  [[nodiscard]] TzkErrorCode RebuildIndex(std::string_view name, std::string_view password,
                                          TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo, int32_t indexNumber,
                                          std::string_view indexName) override;
  [[nodiscard]] TzkErrorCode RestructureTable(std::string_view name, std::string_view password,
                                              TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo,
                                              TzkTableMapperDescriptor* mapping,
                                              TzkDataDictionary* newDictionary) override;
  [[nodiscard]] TzkErrorCode AddIndex(std::string_view name, std::string_view password, bool makeDefault,
                                      TzkIndexDescriptor* index) override;
  [[nodiscard]] TzkErrorCode DropIndex(std::string_view name, std::string_view password, int32_t indexNumber,
                                       std::string_view indexName) override;
  [[nodiscard]] TzkErrorCode RenameTable(std::string_view name, std::string_view newName,
                                         std::string_view password) override;
  [[nodiscard]] TzkErrorCode RecoverTable(std::string_view name, std::string_view password,
                                          TzkServerObjectPtr<TzkAbstractTaskInfo>& taskInfo) override;
  [[nodiscard]] TzkErrorCode DeleteTable(std::string_view name, std::string_view password) override;
  [[nodiscard]] TzkErrorCode EmptyTable(std::string_view name, std::string_view password) override;
  [[nodiscard]] TzkErrorCode ChangeTablePassword(std::string_view name, std::string_view password,
                                                 std::string_view newPassword) override;
  [[nodiscard]] TzkErrorCode TableExists(std::string_view name, std::string_view password, bool allowReservedName,
                                         bool& exists) override;
  [[nodiscard]] TzkErrorCode GetDictionary(std::string_view name, std::string_view password,
                                           TzkDataDictionary& dictionary) override;
  [[nodiscard]] TzkErrorCode GetTableNames(TStringList& list) override;
  [[nodiscard]] TzkErrorCode GetAutoIncValue(std::string_view name, std::string_view password,
                                             uint32_t& value) override;
  [[nodiscard]] TzkErrorCode GetChangedTables(TStringList& list) override;
  [[nodiscard]] TzkErrorCode OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view name,
                                        bool allowReservedName, uint32_t timeout, uint8_t shareMode,
                                        uint8_t openMode, std::string_view password) override;
  [[nodiscard]] TzkErrorCode AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                            uint32_t timeout) override;
  [[nodiscard]] TzkErrorCode ExecDirect(uint32_t timeout, int32_t language, int32_t& stage,
                                        TStream* getParamsReply, TStream* execReply, uint8_t openMode,
                                        TzkServerObjectPtr<TzkAbstractCursor>& cursor, TStream* setParamsReply,
                                        TzkSqlParamList* params, TStream* prepareReply,
                                        std::string_view sqlText) override;
  [[nodiscard]] TzkErrorCode GetFreeSpaceKB(int64_t& space) override;
  [[nodiscard]] TzkErrorCode GetPath(std::string& path) override;

  // ---- Cursor opening (zksrServerDatabaseCursors.cpp) ----
  // Internal forms: no deadline, no owner lock (the caller holds it).
  //
  // The root table (or nested table) of a name path "root:child:...":
  // an open root table of the folder (its passwords checked), else the
  // table file opened as a new disk root table (read-write and kept to
  // the process; read-only and shared for a read-only folder or a file
  // that cannot be written). 10024 with the parked text
  // "<placeholder> Root table "<name>" not found" for a missing table.
  [[nodiscard]] TzkErrorCode InternalGetRootTable(TzkServerBaseTable*& table, std::string_view namePath,
                                                  uint8_t openFlag, std::string_view password);
  // A table cursor with the cursor-level share rules (unless skipped):
  // 10253 on a conflict that remains after the table's close callbacks ran
  // once, 10501 for a writable cursor of a read-only database, 10763 for a
  // writable cursor on a read-only table file. Open mode 1 is taken as 2.
  [[nodiscard]] TzkErrorCode InternalOpenCursor(TzkServerObjectPtr<TzkServerTableCursor>& cursor,
                                                std::string_view namePath, uint32_t timeout, bool skipShareChecks,
                                                uint8_t shareMode, uint8_t openMode, uint8_t openFlag,
                                                std::string_view password);
  // The given password alone, or the session's passwords when it is empty.
  TStringList MakePasswordList(std::string_view password) const;

 private:
  std::unique_ptr<TzkBlobLinkHandler> blobLinkHandler_;
  TzkServerFolder* folder_;
  std::string aliasName_;
  uint8_t openMode_;
  uint8_t shareMode_;
  int64_t lastSeenTransaction_ = 0;
  bool linked_ = false;
};
