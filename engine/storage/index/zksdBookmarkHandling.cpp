/*
 * Builds, checks, compares and reads bookmarks: a fixed-size head, followed by the key when the
 * handler has a key engine. MakeBookmark fills the fields and seals them with a checksum, and both
 * CompareBookmarks and GetBookmarkValue pass their input through CheckBookmark before they use any
 * field. A handler without a key engine works on the reference number alone. Results come back as
 * error codes, with 0 for success, and the handler itself is not changed by these calls.
 */
#include "zksdBookmarkHandling.h"

#include <cstring>

#include "zkllBde.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdKeyEngineBase.h"

namespace {

constexpr uint8_t kPositionNone = 0;
constexpr uint8_t kPositionBOF = 1;
constexpr uint8_t kPositionCrackBefore = 2;
constexpr uint8_t kPositionCrackAfter = 3;
constexpr uint8_t kPositionEOF = 5;

const uint8_t* Bytes(const void* p) noexcept { return static_cast<const uint8_t*>(p); }

// Hashes everything after the first four bytes, key included: with an 8-byte key that is the head
// size plus 4 bytes.
uint32_t ChecksumOf(const uint8_t* bookmark, int32_t keyLength) noexcept {
  return zkHashBytes(bookmark + 4, static_cast<size_t>(zkBookmarkHeadSize - 4 + keyLength));
}

}  // namespace

TzkBookmarkHandler::TzkBookmarkHandler(int32_t indexId, const TzkBaseKeyEngine* keyEngine) noexcept
    : indexId_(indexId), keyEngine_(keyEngine) {}

const TzkBookmarkHandler& TzkBookmarkHandler::Sequential() noexcept {
  // One shared instance for bookmarks without a key; its id of -1 is also what MakeBookmark stores
  // whenever there is no key engine.
  static const TzkBookmarkHandler handler(-1, nullptr);
  return handler;
}

int32_t TzkBookmarkHandler::GetKeyLength() const noexcept { return keyEngine_ ? keyEngine_->GetKeyLength() : 0; }

TzkErrorCode TzkBookmarkHandler::MakeBookmark(void* buffer, int32_t size, uint8_t position, bool keyValid,
                                              bool deleted, int64_t refNr, const void* key) const {
  const int32_t keyLength = GetKeyLength();
  if (!buffer || size < zkBookmarkHeadSize + keyLength) return zkErrInvalidParameter;
  uint8_t* b = static_cast<uint8_t*>(buffer);
  // Head bytes that no field below sets are hashed as well, so they need a fixed value.
  std::memset(b, 0, zkBookmarkHeadSize);
  zkStoreLEInt32(b + zkBookmarkIndexId, keyEngine_ ? indexId_ : -1);
  b[zkBookmarkPosition] = position;
  b[zkBookmarkKeyPresent] = keyValid && keyEngine_ ? 1 : 0;
  b[zkBookmarkDeleted] = deleted ? 1 : 0;
  zkStoreLEInt64(b + zkBookmarkRefNr, refNr);
  zkStoreLEInt32(b + zkBookmarkKeyLength, keyLength);
  if (keyEngine_) {
    if (keyValid && key)
      keyEngine_->CopyKey(key, b + zkBookmarkKey);
    else
      keyEngine_->InitKey(b + zkBookmarkKey);
  }
  // Has to come last, because a later change to a hashed byte would make CheckBookmark refuse the
  // bookmark.
  zkStoreLE32(b + zkBookmarkChecksum, ChecksumOf(b, keyLength));
  return 0;
}

TzkErrorCode TzkBookmarkHandler::CheckBookmark(const void* bookmark, int32_t size) const {
  if (!bookmark) return zkErrBookmarkMismatch;
  const int32_t keyLength = GetKeyLength();
  // The size comes first: nothing is read from a buffer too small to hold
  // the fields.
  if (size < zkBookmarkHeadSize + keyLength) return zkErrBookmarkMismatch;
  const uint8_t* b = Bytes(bookmark);
  const int32_t id = zkLoadLEInt32(b + zkBookmarkIndexId);
  // A bookmark made for another index is refused here, before its key could be read under the
  // wrong key layout.
  if (id != (keyEngine_ ? indexId_ : -1)) return zkErrBookmarkMismatch;
  // Key lengths must agree exactly, as the checksum below is taken over this handler's length and
  // not the stored one.
  if (zkLoadLEInt32(b + zkBookmarkKeyLength) != keyLength) return zkErrBookmarkMismatch;
  if (b[zkBookmarkPosition] > zkBookmarkMaxPosition) return zkErrBookmarkMismatch;
  if (zkLoadLE32(b + zkBookmarkChecksum) != ChecksumOf(b, keyLength)) return zkErrBookmarkMismatch;
  return 0;
}

TzkErrorCode TzkBookmarkHandler::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                                  int32_t size) const {
  // Stays 0 on failure too, so callers must look at the returned code before they take 0 for
  // equal.
  result = 0;
  if (TzkErrorCode code = CheckBookmark(bookmark1, size)) return code;
  if (TzkErrorCode code = CheckBookmark(bookmark2, size)) return code;
  const uint8_t* b1 = Bytes(bookmark1);
  const uint8_t* b2 = Bytes(bookmark2);
  const uint8_t p1 = b1[zkBookmarkPosition];
  const uint8_t p2 = b2[zkBookmarkPosition];
  if (p1 == kPositionNone || p2 == kPositionNone) return zkErrBookmarkMismatch;
  // The two ends are settled before keys or reference numbers are read, so they need no key. BOF
  // against EOF gives -1, EOF against BOF gives 1, and two equal ends give 0.
  if (p1 == kPositionBOF) {
    result = p2 == kPositionBOF ? 0 : -1;
    return 0;
  }
  if (p1 == kPositionEOF) {
    result = p2 == kPositionEOF ? 0 : 1;
    return 0;
  }
  if (p2 == kPositionBOF) {
    result = 1;
    return 0;
  }
  if (p2 == kPositionEOF) {
    result = -1;
    return 0;
  }
  if (keyEngine_) {
    // From here both positions lie between the ends, where a missing key leaves nothing to order
    // by.
    if (!b1[zkBookmarkKeyPresent] || !b2[zkBookmarkKeyPresent]) return zkErrBookmarkMismatch;
    const int c = keyEngine_->CompareKeys(b1 + zkBookmarkKey, b2 + zkBookmarkKey, 0, 0);
    if (c != 0) {
      result = c < 0 ? -1 : 1;
      return 0;
    }
  }
  // Breaks ties between equal keys, and is the whole order when there is no key engine: 7 against
  // 9 gives -1, whatever the two crack positions are.
  const int64_t r1 = zkLoadLEInt64(b1 + zkBookmarkRefNr);
  const int64_t r2 = zkLoadLEInt64(b2 + zkBookmarkRefNr);
  if (r1 != r2) {
    result = r1 < r2 ? -1 : 1;
    return 0;
  }
  // Same entry: crack before < on the record < crack after.
  if (p1 == kPositionCrackBefore)
    result = p2 == kPositionCrackBefore ? 0 : -1;
  else if (p1 == kPositionCrackAfter)
    result = p2 == kPositionCrackAfter ? 0 : 1;
  else
    result = p2 == kPositionCrackBefore ? 1 : (p2 == kPositionCrackAfter ? -1 : 0);
  return 0;
}

TzkErrorCode TzkBookmarkHandler::GetBookmarkValue(const void* bookmark, int32_t size, TzkVariant& value) const {
  // Cleared first, so a failed call does not leave the caller's earlier value behind.
  value = TzkVariant();
  if (TzkErrorCode code = CheckBookmark(bookmark, size)) return code;
  const uint8_t* b = Bytes(bookmark);
  const uint8_t position = b[zkBookmarkPosition];
  if (position == kPositionBOF || position == kPositionEOF) {
    // Both ends succeed with Null, which differs from the default-constructed value left by a
    // failure.
    value = TzkVariant::Null();
    return 0;
  }
  if (position == kPositionNone) return zkErrBookmarkMismatch;
  if (!keyEngine_) {
    // Without a key engine the reference number serves as the value.
    value = TzkVariant::FromInt64(zkLoadLEInt64(b + zkBookmarkRefNr));
    return 0;
  }
  // A bookmark made without a valid key passes the checksum but has no key value to give.
  if (!b[zkBookmarkKeyPresent]) return zkErrBookmarkMismatch;
  keyEngine_->GetKeyFieldValue(b + zkBookmarkKey, -1, value);
  return 0;
}
