// The statement log: one row of the log table per execution, written
// through a private session of the statement's server engine. A row is
// taken down in memory when its statement starts and completed when it
// ends; completed rows are appended to the table in batches, one log
// transaction (one durable commit) per batch: when kLogBatchRows rows are
// waiting, when the oldest waiting row is kLogBatchMs old at the end of a
// statement, when the log closes (the engine stops) and on
// FlushStatementLog. A row is therefore durable at the latest one batch
// after its statement ended, and a crash loses at most the rows not yet
// appended; the log never rewrites a row it appended. Every failure of the
// log is swallowed: logging never makes a statement fail; a batch whose
// transaction fails is dropped. All of it runs under the engine's
// statement lock.
#include <algorithm>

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

namespace {

constexpr uint32_t kLogTimeout = 10000;
constexpr int32_t kLogClientVersion = 206;
// AliasName and UserName hold this many characters.
constexpr size_t kLogNameUnits = 100;
constexpr size_t kLogBatchRows = 256;
constexpr uint64_t kLogBatchMs = 1000;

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

}  // namespace

void TzkSqlEngine::CloseLogObjects() noexcept {
  TzkPadlockGuard guard(statementLock_);
  // Statements still running are written unfinished: their ends find
  // nothing to complete.
  WriteLogRows(true);
  logRows_.clear();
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
    if (!cursor->GetDataDictionary()) return false;
    logCursor_ = std::make_unique<TzksdCursorWrapper>(std::move(cursor));
  }
  return true;
}

uint64_t TzkSqlEngine::LogStatementStart(TzkSqlStatement& statement) noexcept {
  try {
    TzkPadlockGuard guard(statementLock_);
    const uint32_t remaining = zkGetRemainingTimeout();
    if (!OpenLog(statement)) return 0;
    TLogRow row;
    row.id = ++logRowIds_;
    // The alias the database was opened by, else its folder path.
    TzkServerDatabase& database = statement.ServerDatabase();
    const std::string& alias = database.AliasName().empty() ? database.Folder()->Path() : database.AliasName();
    row.alias = CutName(zkAnsiToWide(alias));
    const TzkAbstractSession* session = database.GetSession();
    row.user = CutName(zkAnsiToWide(session ? session->GetUserName() : ""));
    row.start = zkNow();
    row.timeout = remaining;
    // Characters the default code page lacks become "?".
    row.query = zkWideToAnsi(statement.StatementText());
    logRows_.push_back(std::move(row));
    return logRows_.back().id;
  } catch (...) {
    return 0;
  }
}

void TzkSqlEngine::LogStatementEnd(uint64_t row, std::string_view message, TzkErrorCode code, bool finished) noexcept {
  try {
    TzkPadlockGuard guard(statementLock_);
    if (row == 0) return;
    // The newest rows are at the back: the search is short.
    const auto found = std::find_if(logRows_.rbegin(), logRows_.rend(), [&](const TLogRow& r) { return r.id == row; });
    if (found == logRows_.rend()) return;
    found->ended = true;
    found->finished = finished;
    if (finished) {
      found->end = zkNow();
      found->code = code;
      found->error.assign(message);
    }
    if (logEndedRows_++ == 0) logOldestEnded_ = zkTickCount64();
    if (logEndedRows_ >= kLogBatchRows || zkTickCount64() - logOldestEnded_ >= kLogBatchMs) WriteLogRows(false);
  } catch (...) {
  }
}

void TzkSqlEngine::FlushStatementLog() noexcept {
  TzkPadlockGuard guard(statementLock_);
  WriteLogRows(false);
}

void TzkSqlEngine::WriteLogRows(bool all) noexcept {
  if (logEndedRows_ == 0 && !(all && !logRows_.empty())) return;
  // The rows leave the buffer whether the batch commits or not: a log
  // that cannot write must not grow without bound.
  std::vector<TLogRow> batch;
  batch.reserve(all ? logRows_.size() : logEndedRows_);
  std::erase_if(logRows_, [&](TLogRow& r) {
    if (!all && !r.ended) return false;
    batch.push_back(std::move(r));
    return true;
  });
  logEndedRows_ = 0;
  if (!logCursor_ || !logDatabase_ || batch.empty()) return;
  bool started = false;
  try {
    if (logDatabase_->StartTransaction(false, false) != 0) return;
    started = true;
    for (const TLogRow& row : batch) {
      logCursor_->Append();
      logCursor_->SetFieldValue("AliasName", TzkVariant::FromWideString(row.alias));
      logCursor_->SetFieldValue("UserName", TzkVariant::FromWideString(row.user));
      logCursor_->SetFieldValue("Finished", TzkVariant::FromBoolean(row.finished));
      logCursor_->SetFieldValue("StartTime", TzkVariant::FromDate(row.start));
      logCursor_->SetFieldValue("Timeout", TzkVariant::FromLongWord(row.timeout));
      logCursor_->SetBlobAsString("Query", row.query);
      if (row.finished) {
        logCursor_->SetFieldValue("EndTime", TzkVariant::FromDate(row.end));
        logCursor_->SetFieldValue("ErrorCode", TzkVariant::FromInteger(row.code));
        logCursor_->SetBlobAsString("ErrorString", row.error);
      }
      logCursor_->Post();
    }
    started = false;
    if (logDatabase_->Commit() != 0) static_cast<void>(logDatabase_->Rollback());
  } catch (...) {
    try {
      if (logCursor_->State() != TzksdCursorWrapper::kBrowse) logCursor_->Cancel();
    } catch (...) {
    }
    if (started) static_cast<void>(logDatabase_->Rollback());
  }
}
