// The statement log: one row of the log table per execution, inserted when
// it starts and completed when it ends, written through a private session
// of the statement's server engine. Every failure of the log is swallowed:
// logging never makes a statement fail. All of it runs under the engine's
// statement lock.
//
// Each of the two writes is one transaction of the private session, durable
// when it returns: the row with its Query text before the statement runs
// (committed, so that it is in the table while the statement runs), its
// completion after. Without the transaction every step was a durable
// commit of its own (the text's blob made, the text written, the row
// inserted: three commits before a statement, where a crash between them
// left a blob no row refers to).
#include "zksdCursorWrapper.h"
#include "zksdDataDictionary.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zkllClock.h"
#include "zkllDeadline.h"
#include "zksqlEngine.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorLevel.h"

namespace {

constexpr uint32_t kLogTimeout = 10000;
constexpr int32_t kLogClientVersion = 206;
// AliasName and UserName hold this many characters.
constexpr size_t kLogNameUnits = 100;

// The text cut to the field's characters at a whole character (a
// surrogate pair stays whole).
std::u16string CutName(std::u16string text) {
  if (text.size() <= kLogNameUnits) return text;
  size_t cut = kLogNameUnits;
  const char16_t last = text[cut - 1];
  if (last >= 0xD800 && last <= 0xDBFF) --cut;
  text.resize(cut);
  return text;
}

std::unique_ptr<TzkDataDictionary> LogDictionary() {
  auto dictionary = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  fields.AddField("LogID", "", nullptr, zktAutoInc, 10, 0, true);
  fields.AddField("Finished", "", nullptr, zktBoolean, 0, 0, true);
  fields.AddField("StartTime", "", nullptr, zktDateTime, 0, 0, true);
  fields.AddField("EndTime", "", nullptr, zktDateTime, 0, 0, false);
  fields.AddField("AliasName", "", nullptr, zktWideString, 100, 0, true);
  fields.AddField("UserName", "", nullptr, zktWideString, 100, 0, false);
  fields.AddField("Timeout", "", nullptr, zktWord32, 10, 0, false);
  fields.AddField("ErrorCode", "", nullptr, zktInt32, 0, 0, false);
  fields.AddField("ErrorString", "", nullptr, zktBlobMemo, 0, 0, false);
  fields.AddField("Query", "", nullptr, zktBlobMemo, 0, 0, false);
  return dictionary;
}

// One transaction of the log's private session: rolled back unless
// committed, the thread's parked error kept across the rollback.
class TzkLogTransaction {
 public:
  explicit TzkLogTransaction(TzkAbstractDatabase& database) : database_(database) {}
  TzkLogTransaction(const TzkLogTransaction&) = delete;
  TzkLogTransaction& operator=(const TzkLogTransaction&) = delete;
  ~TzkLogTransaction() {
    if (!started_) return;
    const TzkKeepParked keep;
    static_cast<void>(database_.Rollback());
  }
  bool Start() {
    started_ = database_.StartTransaction(false, false) == 0;
    return started_;
  }
  // A commit that fails leaves the rollback to the destructor (a failed
  // write-out has ended the transaction already: the rollback then finds
  // none and changes nothing).
  bool Commit() {
    if (database_.Commit() != 0) return false;
    started_ = false;
    return true;
  }

 private:
  TzkAbstractDatabase& database_;
  bool started_ = false;
};

}  // namespace

void TzkSqlEngine::CloseLogObjects() noexcept {
  TzkPadlockGuard guard(statementLock_);
  logCursor_.reset();
  logDatabase_.reset();
  logSession_.reset();
}

bool TzkSqlEngine::OpenLog(TzkSqlStatement& statement) {
  if (!logSession_) {
    logCursor_.reset();
    logDatabase_.reset();
    TzkServerEngine& engine = statement.ServerDatabase().Folder()->Engine();
    if (engine.OpenSessionEx(logSession_, "", kLogClientVersion, kLogTimeout, "", "") != 0) {
      logSession_.reset();
      return false;
    }
  }
  if (!logDatabase_) {
    logCursor_.reset();
    if (logSession_->OpenDatabase(logDatabase_, "Path", kLogTimeout, zkShareShared, zkOpenReadWrite, nullptr,
                                  StmtLogPathName) != 0) {
      logDatabase_.reset();
      return false;
    }
    bool exists = false;
    if (logDatabase_->TableExists(StmtLogTableName, "", false, exists) != 0) return false;
    if (!exists) {
      std::unique_ptr<TzkDataDictionary> dictionary = LogDictionary();
      if (logDatabase_->CreateTable(false, StmtLogTableName, false, 0, dictionary.get(), "") != 0) return false;
    }
  }
  if (!logCursor_) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    if (logDatabase_->OpenCursor(cursor, StmtLogTableName, false, kLogTimeout, zkShareShared, zkOpenReadWrite, "") !=
        0)
      return false;
    TzkDataDictionary* dictionary = cursor->GetDataDictionary();
    if (!dictionary) return false;
    logBookmarkSize_ = dictionary->GetBookmarkSize(0);
    logCursor_ = std::make_unique<TzksdCursorWrapper>(std::move(cursor));
  }
  return true;
}

std::unique_ptr<uint8_t[]> TzkSqlEngine::LogStatementStart(TzkSqlStatement& statement) noexcept {
  try {
    TzkPadlockGuard guard(statementLock_);
    const uint32_t remaining = zkGetRemainingTimeout();
    if (!OpenLog(statement)) return nullptr;
    TzkLogTransaction transaction(*logDatabase_);
    if (!transaction.Start()) return nullptr;
    try {
      logCursor_->Append();
      // The alias the database was opened by, else its folder path.
      TzkServerDatabase& database = statement.ServerDatabase();
      const std::string& alias = database.AliasName().empty() ? database.Folder()->Path() : database.AliasName();
      logCursor_->SetFieldValue("AliasName", TzkVariant::FromWideString(CutName(zkAnsiToWide(alias))));
      const TzkAbstractSession* session = statement.ServerDatabase().GetSession();
      logCursor_->SetFieldValue("UserName",
                                TzkVariant::FromWideString(CutName(zkAnsiToWide(session ? session->GetUserName() : ""))));
      logCursor_->SetFieldValue("Finished", TzkVariant::FromBoolean(false));
      logCursor_->SetFieldValue("StartTime", TzkVariant::FromDate(zkNow()));
      logCursor_->SetFieldValue("Timeout", TzkVariant::FromLongWord(remaining));
      // Characters the default code page lacks become "?".
      logCursor_->SetBlobAsString("Query", zkWideToAnsi(statement.StatementText()));
      logCursor_->Post();
      auto row = std::make_unique<uint8_t[]>(static_cast<size_t>(logBookmarkSize_ > 0 ? logBookmarkSize_ : 1));
      if (logCursor_->Cursor().GetBookmark(row.get(), logBookmarkSize_) != 0) return nullptr;
      if (!transaction.Commit()) return nullptr;
      return row;
    } catch (...) {
      try {
        if (logCursor_ && logCursor_->State() != TzksdCursorWrapper::kBrowse) logCursor_->Cancel();
      } catch (...) {
      }
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

void TzkSqlEngine::LogStatementEnd(std::unique_ptr<uint8_t[]> row, std::string_view message,
                                   TzkErrorCode code) noexcept {
  try {
    TzkPadlockGuard guard(statementLock_);
    if (!logCursor_ || !row) return;
    if (logCursor_->Cursor().SetToBookmark(row.get(), logBookmarkSize_) != 0) return;
    TzkLogTransaction transaction(*logDatabase_);
    if (!transaction.Start()) return;
    try {
      logCursor_->Edit();
      logCursor_->SetFieldValue("Finished", TzkVariant::FromBoolean(true));
      logCursor_->SetFieldValue("EndTime", TzkVariant::FromDate(zkNow()));
      logCursor_->SetFieldValue("ErrorCode", TzkVariant::FromInteger(code));
      logCursor_->SetBlobAsString("ErrorString", message);
      logCursor_->Post();
      static_cast<void>(transaction.Commit());
    } catch (...) {
      try {
        if (logCursor_->State() != TzksdCursorWrapper::kBrowse) logCursor_->Cancel();
      } catch (...) {
      }
    }
  } catch (...) {
  }
}
