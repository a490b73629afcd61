// The BLOB link handler of a server database: answers lengths and reads of
// link BLOBs (a table name and a BLOB number in that table, kept by the
// BLOB engine) by reading the linked table through a cursor of its own.
//
// One read-only, shared cursor per linked table name (names compare
// ignoring ASCII case), opened on first use with the database's time-out
// and the share checks of a normal open; reads and lengths use BLOB field
// -1. The handler is each cursor's close callback: when a table wants to
// close (a folder's delete or empty, another open's share conflict) the
// callback frees the link cursor, so a linked table never stays open only
// because of a link.
//
// Lock order. Lookups run under the portal's read access; the list changes
// under its write access. A cursor is opened while the portal is NOT held:
// opening takes the folder's table padlock, and a close callback runs on
// another thread that holds that padlock and waits for the portal's write
// access. The opener holds the folder's table padlock (re-entrant) from
// the open until the cursor is in the list with its close callback, so the
// order is always folder table padlock -> portal, and a table's delete or
// empty never meets a link cursor it cannot close. When another thread
// added a cursor for the same name meanwhile, the new one is freed again
// (outside both locks). The close callback waits for write access.
//
// Threads: reads of one database run under its session's owner lock; the
// close callback runs on any thread. The cursors are freed with the
// handler (the database frees it before its cursors).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "zkllSyncPortal.h"
#include "zksrBlobHandlerBase.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursor.h"

class TzkServerDatabase;

class TzkBlobLinkHandler final : public TzkBaseBlobLinkHandler {
 public:
  explicit TzkBlobLinkHandler(TzkServerDatabase& database);
  ~TzkBlobLinkHandler() override;
  TzkBlobLinkHandler(const TzkBlobLinkHandler&) = delete;
  TzkBlobLinkHandler& operator=(const TzkBlobLinkHandler&) = delete;

  [[nodiscard]] TzkErrorCode ReadLinkedBlob(std::string_view tableName, uint32_t offset, TStream& stream,
                                            uint32_t count, TzkBlobNumber target) override;
  [[nodiscard]] TzkErrorCode GetLinkedBlobLength(std::string_view tableName, uint32_t& length,
                                                 TzkBlobNumber target) override;

  // The number of open link cursors.
  size_t CursorCount();

 private:
  using TCursors = std::map<std::string, TzkServerObjectPtr<TzkServerTableCursor>, TzkTableNameLess>;

  // Runs `step(cursor)` with the cursor of `tableName` under the portal's
  // read access, opening the cursor first when there is none.
  template <class TStep>
  [[nodiscard]] TzkErrorCode WithCursor(std::string_view tableName, TStep&& step);
  static bool CloseCallback(void* data, TzkAbstractCursor* cursor);

  TzkServerDatabase& database_;
  TzkInternalReadWritePortal portal_;
  TCursors cursors_ ZK_GUARDED_BY(portal_);
};
