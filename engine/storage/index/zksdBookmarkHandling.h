// Bookmarks: the saved position of an index path.
//
// A bookmark is 24 + key length bytes (24 for a path without index, the
// sequential access), little-endian:
//
//    0  4  checksum: zkHashBytes (ELF hash) of bytes 4 .. 24 + key length - 1
//    4  4  index id (signed): the index's number, -1 without index
//    8  1  path position (0 .. 5, see zksrIndexEngineBase)
//    9  1  key present (1) or not (0)
//   10  1  deleted flag of the path
//   11  1  0
//   12  8  RefNr
//   20  4  key length (signed; 0 without index)
//   24  -  the path's key when present, else a fresh key
//
// A bookmark handler makes, checks and compares the bookmarks of one index
// (or of the sequential access: id -1, no key engine). Every bookmark that
// comes back from a caller is checked before any other field is read: the
// buffer size, the index id, the key length, a position byte of at most 5
// and the checksum; a failure is 10021 "Bookmarks do not match table.".
//
// Ownership: the handler refers to the key engine of its index (not owned);
// the index engine owns both. A handler is read-only except for its index
// id, which the indices engine lowers when an earlier index is dropped
// (while it holds the table for writing).
#pragma once

#include <cstdint>

#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllVariant.h"

class TzkBaseKeyEngine;

// Byte offsets of the bookmark layout.
inline constexpr int32_t zkBookmarkChecksum = 0;
inline constexpr int32_t zkBookmarkIndexId = 4;
inline constexpr int32_t zkBookmarkPosition = 8;
inline constexpr int32_t zkBookmarkKeyPresent = 9;
inline constexpr int32_t zkBookmarkDeleted = 10;
inline constexpr int32_t zkBookmarkRefNr = 12;
inline constexpr int32_t zkBookmarkKeyLength = 20;
inline constexpr int32_t zkBookmarkKey = 24;
inline constexpr int32_t zkBookmarkHeadSize = 24;

// The highest valid path position (EOF).
inline constexpr uint8_t zkBookmarkMaxPosition = 5;

class TzkBookmarkHandler : public TzkObject {
 public:
  TzkBookmarkHandler(int32_t indexId, const TzkBaseKeyEngine* keyEngine) noexcept;

  // The handler of paths without index (id -1, no key engine), shared by
  // the whole process and never changed.
  static const TzkBookmarkHandler& Sequential() noexcept;

  int32_t GetIndexId() const noexcept { return indexId_; }
  void SetIndexId(int32_t id) noexcept { indexId_ = id; }
  const TzkBaseKeyEngine* GetKeyEngine() const noexcept { return keyEngine_; }
  int32_t GetKeyLength() const noexcept;
  // 24 + the key length.
  int32_t GetBookmarkSize() const noexcept { return zkBookmarkHeadSize + GetKeyLength(); }

  // Writes a bookmark: 9986 when `size` is below the bookmark size. `key`
  // is copied when `keyValid`, else a fresh key is written.
  [[nodiscard]] TzkErrorCode MakeBookmark(void* buffer, int32_t size, uint8_t position, bool keyValid, bool deleted,
                                          int64_t refNr, const void* key) const;
  // 0 or 10021.
  [[nodiscard]] TzkErrorCode CheckBookmark(const void* bookmark, int32_t size) const;
  // Both checked; then BOF < everything < EOF, keys, RefNrs (signed), and
  // crack before < on the record < crack after. 0 or 10021.
  [[nodiscard]] TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                              int32_t size) const;
  // BOF/EOF: Null; without key engine the RefNr (Int64); else the key's
  // field values. 0 or 10021.
  [[nodiscard]] TzkErrorCode GetBookmarkValue(const void* bookmark, int32_t size, TzkVariant& value) const;

 private:
  int32_t indexId_;
  const TzkBaseKeyEngine* keyEngine_;
};
