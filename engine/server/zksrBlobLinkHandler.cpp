#include "zksrBlobLinkHandler.h"

#include <utility>

#include "zkllBde.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"

TzkBlobLinkHandler::TzkBlobLinkHandler(TzkServerDatabase& database) : database_(database) {}

TzkBlobLinkHandler::~TzkBlobLinkHandler() {
  TCursors cursors;
  {
    TzkPortalWriteGuard guard(portal_);
    cursors.swap(cursors_);
  }
  // Freed outside the portal; a cursor's destructor reports its own
  // failures.
  for (auto& entry : cursors) entry.second.reset();
}

size_t TzkBlobLinkHandler::CursorCount() {
  TzkPortalReadGuard guard(portal_);
  return cursors_.size();
}

template <class TStep>
TzkErrorCode TzkBlobLinkHandler::WithCursor(std::string_view tableName, TStep&& step) {
  for (;;) {
    {
      TzkPortalReadGuard guard(portal_);
      const auto found = cursors_.find(tableName);
      if (found != cursors_.end()) return step(*found->second);
    }
    // Opened without holding the portal (see the header's lock order), but
    // under the folder's table lock until the cursor is in the list with
    // its close callback: a delete or empty of the table (which holds that
    // lock) then always finds a cursor it can close.
    TzkServerObjectPtr<TzkServerTableCursor> surplus;
    {
      TzkPadlockGuard folderGuard(database_.Folder()->TableLock());
      TzkServerObjectPtr<TzkServerTableCursor> opened;
      if (const TzkErrorCode code = database_.InternalOpenCursor(opened, tableName, database_.GetTimeout(), false,
                                                                 zkShareShared, zkOpenReadOnly, 0, ""))
        return code;
      TzkPortalWriteGuard guard(portal_);
      if (cursors_.find(tableName) == cursors_.end()) {
        static_cast<void>(opened->SetCloseCallback(this, &TzkBlobLinkHandler::CloseCallback));
        cursors_.emplace(std::string(tableName), std::move(opened));
      } else {
        surplus = std::move(opened);  // another thread was first
      }
    }
    // Freed outside the portal. The loop looks the name up again: a close
    // callback may have taken the new cursor away already.
    surplus.reset();
  }
}

TzkErrorCode TzkBlobLinkHandler::ReadLinkedBlob(std::string_view tableName, uint32_t offset, TStream& stream,
                                                uint32_t count, TzkBlobNumber target) {
  return WithCursor(tableName, [&](TzkServerTableCursor& cursor) {
    return cursor.InternalReadBlob(-1, target, offset, count, stream, false);
  });
}

TzkErrorCode TzkBlobLinkHandler::GetLinkedBlobLength(std::string_view tableName, uint32_t& length,
                                                     TzkBlobNumber target) {
  length = 0;
  return WithCursor(tableName, [&](TzkServerTableCursor& cursor) {
    return cursor.InternalGetBlobLength(-1, target, length, false);
  });
}

bool TzkBlobLinkHandler::CloseCallback(void* data, TzkAbstractCursor* cursor) {
  auto* self = static_cast<TzkBlobLinkHandler*>(data);
  TzkServerObjectPtr<TzkServerTableCursor> doomed;
  {
    TzkPortalWriteGuard guard(self->portal_);
    for (auto it = self->cursors_.begin(); it != self->cursors_.end(); ++it) {
      if (it->second.get() == cursor) {
        doomed = std::move(it->second);
        self->cursors_.erase(it);
        break;
      }
    }
  }
  const bool found = doomed != nullptr;
  doomed.reset();  // the cursor leaves its table's list
  return found;
}
