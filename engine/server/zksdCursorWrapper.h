// A small record editor over an abstract cursor, for engine code that
// writes rows without the client dataset layer (the SQL engine's statement
// log): one record buffer, browse, insert and edit states, field assignment
// by name and BLOB text assignment.
//
// States: 0 browse, 1 insert (Append), 2 edit (Edit reads the current
// record with a record lock). Post inserts or modifies; Cancel drops the
// change; leaving the edit state releases every record lock of the cursor.
// Failures: a failing cursor code raises EzkBaseDictionaryException with
// that code (a failed BLOB length read in SetBlobAsString
// EzkDictionaryItemException); "Already in Insert or Edit mode" and "Not in
// Insert or Edit mode" raise EzkBaseException with the text alone (no code).
//
// BLOBs. No BLOB is left without a record after Post or Cancel, and none is
// freed while a stored record still refers to it:
//  - a BLOB the wrapper created during this insert or edit belongs to the
//    buffer alone: a new text rewrites it, an empty text frees it, Cancel
//    frees it;
//  - a BLOB the stored record holds is never written in place (with the
//    pass-through BLOB handler a write would reach the table at once and
//    Cancel could not restore it): a new text goes into a new BLOB, and the
//    old one is released only once Modify has stored the record that no
//    longer refers to it. With the caching BLOB handler (the cursor answers
//    CachedBlobOperation) the old BLOB is freed through the handler during
//    the edit, which frees it when the record is posted; Cancel takes that
//    back with FreeBlob (the handler drops the edit's change).
//
// Ownership: the wrapper owns its cursor and frees it. Threads: the
// cursor's (one thread at a time).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zkllVariant.h"
#include "zksdAbstractCursor.h"

class TzkFieldsDescriptor;

class TzksdCursorWrapper {
 public:
  static constexpr int kBrowse = 0;
  static constexpr int kInsert = 1;
  static constexpr int kEdit = 2;

  // Takes the cursor, then First.
  explicit TzksdCursorWrapper(TzkServerObjectPtr<TzkAbstractCursor> cursor);
  // Drops a pending change (as Cancel, never raising), then frees the
  // cursor.
  ~TzksdCursorWrapper();
  TzksdCursorWrapper(const TzksdCursorWrapper&) = delete;
  TzksdCursorWrapper& operator=(const TzksdCursorWrapper&) = delete;

  // Browse state on the first record; the result of its Next (non-zero:
  // at end).
  TzkErrorCode First();
  void Append();
  void Edit();
  void SetFieldValue(std::string_view name, const TzkVariant& value);
  // 8-bit text written as given.
  void SetBlobAsString(std::string_view name, std::string_view text);
  void Post();
  void Cancel();

  int State() const noexcept { return state_; }
  bool BeforeFirst() const noexcept { return beforeFirst_; }
  bool AtEnd() const noexcept { return atEnd_; }
  const void* Record() const noexcept { return buffer_.data(); }
  TzkAbstractCursor& Cursor() const noexcept { return *cursor_; }

 private:
  struct TBlob {
    int32_t field;
    TzkBlobNumber number;
    // A stored record's BLOB freed through the caching handler.
    bool released;
  };

  void CheckNotEditing() const;
  void CheckEditing() const;
  // Raises EzkBaseDictionaryException for a non-zero code.
  static void Check(TzkErrorCode code);
  bool CachingHandler(int32_t field);
  // Gives back what this insert or edit did to the table's BLOBs; the first
  // failure's code (0 when none).
  TzkErrorCode DiscardBlobs() noexcept;
  // State browse; an edit's record locks released.
  void LeaveEditing() noexcept;

  TzkServerObjectPtr<TzkAbstractCursor> cursor_;
  const TzkFieldsDescriptor* fields_;
  std::vector<uint8_t> buffer_;
  int state_ = kBrowse;
  bool beforeFirst_ = true;
  bool atEnd_ = false;
  // BLOBs created during this insert or edit that the buffer refers to.
  std::vector<TBlob> created_;
  // BLOBs of the stored record the buffer no longer refers to.
  std::vector<TBlob> replaced_;
};
