// Steps shared by the table cursor's sources (zksrServerTableCursor*.cpp):
// the implicit transaction level of one change, the parked error kept
// across a clean-up, and the auto-increment field of a record buffer.
#pragma once

#include <cstdint>
#include <string>

#include "zkllException.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksrServerTransContext.h"
#include "zksrServerTransaction.h"

// Keeps the parked error across a clean-up step.
class TzkKeepParked {
 public:
  TzkKeepParked() { EzkBaseException::GetParkedError(code_, message_); }
  ~TzkKeepParked() { EzkBaseException::SetParkedError(code_, message_); }
  TzkKeepParked(const TzkKeepParked&) = delete;
  TzkKeepParked& operator=(const TzkKeepParked&) = delete;

 private:
  TzkErrorCode code_ = 0;
  std::string message_;
};

// An implicit transaction level for one change: started when asked, rolled
// back unless committed.
class TzkImplicitLevel {
 public:
  TzkImplicitLevel(TzkServerTransContext& context, bool wanted) : context_(context), wanted_(wanted) {}
  TzkImplicitLevel(const TzkImplicitLevel&) = delete;
  TzkImplicitLevel& operator=(const TzkImplicitLevel&) = delete;
  ~TzkImplicitLevel() {
    if (started_ && !ended_) {
      TzkKeepParked keep;
      static_cast<void>(context_.InternalRollback());
    }
  }
  TzkErrorCode Start() {
    if (!wanted_) return 0;
    const TzkErrorCode code = context_.InternalStartTransaction(false, false, true, false);
    started_ = code == 0;
    return code;
  }
  TzkErrorCode Commit() {
    if (!started_) return 0;
    TzkServerTransaction* transaction = context_.Transaction();
    TzkBaseTransactionLevel* level = transaction ? transaction->CurrentLevel() : nullptr;
    const TzkErrorCode code = context_.InternalCommit();
    // A commit that failed before the write-out leaves the level: roll it
    // back (the destructor); one that ended the transaction leaves nothing.
    ended_ = code == 0 || !context_.Transaction() || context_.Transaction()->CurrentLevel() != level;
    return code;
  }
  bool Active() const noexcept { return started_; }

 private:
  TzkServerTransContext& context_;
  bool wanted_;
  bool started_ = false;
  bool ended_ = false;
};

inline void WriteAutoInc(const TzkFieldsDescriptor& fields, int32_t field, void* record, uint32_t value) {
  const TzkFieldDescriptor& descriptor = *fields.GetField(field);
  zkStoreLE32(static_cast<uint8_t*>(record) + descriptor.GetOffset(), value);
  fields.SetFieldNull(field, record, false);
}

inline uint32_t ReadAutoInc(const TzkFieldsDescriptor& fields, int32_t field, const void* record) {
  if (fields.IsFieldNull(field, record)) return 0;
  return zkLoadLE32(static_cast<const uint8_t*>(record) + fields.GetField(field)->GetOffset());
}
