#include "zksrServerDatabase.h"

#include "zksdAbstractCursor.h"
#include "zksrBlobLinkHandler.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"

namespace {
TzkErrorCode NotYet() { return EzkBaseException::ParkError(zkErrNotSupported, {}); }
}  // namespace

TzkServerDatabase::TzkServerDatabase(TzkServerSession& session, std::string_view aliasName, uint32_t timeout,
                                     TzkAbstractTransContext* context, TzkServerFolder& folder, uint8_t openMode,
                                     uint8_t shareMode)
    : TzkAbstractDatabase(&session, timeout, context),
      folder_(&folder),
      aliasName_(aliasName),
      openMode_(openMode),
      shareMode_(shareMode) {
  if (TzkBufferManager* manager = session.Engine().BufferManager())
    lastSeenTransaction_ = manager->GetTransactionNumber();
  blobLinkHandler_ = std::make_unique<TzkBlobLinkHandler>(*this);
  folder.LinkDatabase(*this, aliasName_);  // may run the folder's journal recovery
  linked_ = true;
}

TzkServerDatabase::~TzkServerDatabase() {
  // Cursors and statements go first (the abstract database's Close runs
  // before the destructors), then the folder may close.
  // The link cursors go first: they are cursors of this database.
  blobLinkHandler_.reset();
  if (linked_) folder_->UnlinkDatabase(*this);
}

TzkErrorCode TzkServerDatabase::GetPath(std::string& path) {
  path = folder_->Path();
  return 0;
}

TzkErrorCode TzkServerDatabase::CreateTable(bool, std::string_view, bool, int32_t, TzkDataDictionary*,
                                            std::string_view) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::PackTable(std::string_view, std::string_view, TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::CopyTable(std::string_view, std::string_view, TzkServerObjectPtr<TzkAbstractTaskInfo>&,
                                          TzkAbstractDatabase*) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::RebuildIndex(std::string_view, std::string_view,
                                             TzkServerObjectPtr<TzkAbstractTaskInfo>&, int32_t, std::string_view) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::RestructureTable(std::string_view, std::string_view,
                                                 TzkServerObjectPtr<TzkAbstractTaskInfo>&, TzkTableMapperDescriptor*,
                                                 TzkDataDictionary*) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::AddIndex(std::string_view, std::string_view, bool, TzkIndexDescriptor*) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::DropIndex(std::string_view, std::string_view, int32_t, std::string_view) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::RenameTable(std::string_view, std::string_view, std::string_view) { return NotYet(); }
TzkErrorCode TzkServerDatabase::RecoverTable(std::string_view, std::string_view,
                                             TzkServerObjectPtr<TzkAbstractTaskInfo>&) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::DeleteTable(std::string_view, std::string_view) { return NotYet(); }
TzkErrorCode TzkServerDatabase::EmptyTable(std::string_view, std::string_view) { return NotYet(); }
TzkErrorCode TzkServerDatabase::ChangeTablePassword(std::string_view, std::string_view, std::string_view) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::TableExists(std::string_view, std::string_view, bool, bool& exists) {
  exists = false;
  return NotYet();
}
TzkErrorCode TzkServerDatabase::GetDictionary(std::string_view, std::string_view, TzkDataDictionary&) {
  return NotYet();
}
TzkErrorCode TzkServerDatabase::GetTableNames(TStringList&) { return NotYet(); }
TzkErrorCode TzkServerDatabase::GetAutoIncValue(std::string_view, std::string_view, uint32_t& value) {
  value = 0;
  return NotYet();
}
TzkErrorCode TzkServerDatabase::GetChangedTables(TStringList&) { return NotYet(); }
TzkErrorCode TzkServerDatabase::OpenCursor(TzkServerObjectPtr<TzkAbstractCursor>& cursor, std::string_view, bool,
                                           uint32_t, uint8_t, uint8_t, std::string_view) {
  cursor.reset();
  return NotYet();
}
TzkErrorCode TzkServerDatabase::AllocStatement(TzkServerObjectPtr<TzkAbstractStatement>& statement, uint32_t) {
  statement.reset();
  return NotYet();
}
TzkErrorCode TzkServerDatabase::ExecDirect(uint32_t, int32_t, int32_t& stage, TStream*, TStream*, uint8_t,
                                           TzkServerObjectPtr<TzkAbstractCursor>& cursor, TStream*, TzkSqlParamList*,
                                           TStream*, std::string_view) {
  stage = zkesNone;
  cursor.reset();
  return NotYet();
}
TzkErrorCode TzkServerDatabase::GetFreeSpaceKB(int64_t& space) {
  space = 0;
  return NotYet();
}
