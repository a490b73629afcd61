// Bit arrays of the full-text bit-array token indexes, kept as BLOBs of the
// "Fulltext$Blob" area (docs/formats/fulltext.md).
//
// A bit array maps one token (in one segment) to the location numbers that
// hold it: bit b set means location (segment << 19) + b holds the token.
//
//   offset 0  Int32   number of bits set (at least 1 while the array exists)
//   offset 4  bytes   bitmap: bit b is bit (b mod 8) of byte 4 + b div 8
//
// A new array is exactly long enough for its one bit; setting a higher bit
// appends zero bytes up to the byte needed; clearing never shortens it; the
// BLOB is freed when its count reaches 0. Bits range over 0 .. 524287, so
// an array holds at most 4 + 65536 bytes.
//
// Errors: an array that disagrees with the records (setting a set bit,
// clearing a clear one, a bit past the end, a count that is not positive,
// a BLOB shorter than 5 bytes) is 9729 "Key violation."; every check runs
// before the first write, so a refused call changes nothing. Failures of
// the BLOB engine (I/O, space, a damaged BLOB) keep their own code.
//
// Ownership and threads: the handler refers to the full-text table
// engine's BLOB engine (which outlives it) and keeps no state; it runs in
// the calling cursor's transaction under the table's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zkllException.h"
#include "zksrBlobEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBitArrayStorageHandlerTableEngineException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSimpleBitArrayStorageHandlerTableEngineException,
                            EzkBaseBitArrayStorageHandlerTableEngineException);

// The number of a bit array (the BLOB number).
using TzkBitArrayNumber = TzkBlobNumber;

// The highest bit number of a bit array.
inline constexpr int32_t zkMaxBitArrayBit = 0x7FFFF;

class TzkBaseBitArrayStorageHandlerTableEngine {
 public:
  virtual ~TzkBaseBitArrayStorageHandlerTableEngine() = default;

  // Sets `bit` in the array; 9729 when it is set already.
  virtual void SetBit(TzkBaseTransaction& transaction, int32_t bit, TzkBitArrayNumber number) = 0;
  // Clears `bit`; true when that emptied and freed the array. 9729 when the
  // bit is clear or past the end.
  virtual bool ClearBit(TzkBaseTransaction& transaction, int32_t bit, TzkBitArrayNumber number) = 0;
  // A new array holding only `bit`.
  virtual TzkBitArrayNumber CreateBitArray(TzkBaseTransaction& transaction, int32_t bit) = 0;
  // A new array holding `bits` (ascending, distinct, at least one): the
  // array CreateBitArray and SetBit make of them in any order. The default
  // does exactly that.
  virtual TzkBitArrayNumber CreateBitArrayOf(TzkBaseTransaction& transaction, const std::vector<int32_t>& bits);
  // Clears `bits` (ascending, distinct, at least one) as ClearBit would one
  // after the other; true when that emptied and freed the array. The
  // default does exactly that.
  virtual bool ClearBits(TzkBaseTransaction& transaction, const std::vector<int32_t>& bits, TzkBitArrayNumber number);
};

class TzkSimpleBitArrayStorageHandlerTableEngine : public TzkBaseBitArrayStorageHandlerTableEngine {
 public:
  explicit TzkSimpleBitArrayStorageHandlerTableEngine(TzkBaseBlobEngine& blobs) : blobs_(blobs) {}

  void SetBit(TzkBaseTransaction& transaction, int32_t bit, TzkBitArrayNumber number) override;
  bool ClearBit(TzkBaseTransaction& transaction, int32_t bit, TzkBitArrayNumber number) override;
  TzkBitArrayNumber CreateBitArray(TzkBaseTransaction& transaction, int32_t bit) override;
  // One write of the whole array.
  TzkBitArrayNumber CreateBitArrayOf(TzkBaseTransaction& transaction, const std::vector<int32_t>& bits) override;
  // One read and one write of the bytes from the first bit's to the last
  // one's (every check before the write).
  bool ClearBits(TzkBaseTransaction& transaction, const std::vector<int32_t>& bits, TzkBitArrayNumber number) override;

  TzkBaseBlobEngine& BlobEngine() const noexcept { return blobs_; }

 private:
  // The array's length, checked to hold a count and one byte.
  uint32_t Length(TzkBaseTransaction& transaction, TzkBitArrayNumber number) const;
  // Exactly `count` bytes at `offset` (a shorter read disagrees: 9729).
  void Read(TzkBaseTransaction& transaction, uint32_t offset, void* target, uint32_t count,
            TzkBitArrayNumber number) const;
  // The stored count, checked to be positive.
  int32_t Count(TzkBaseTransaction& transaction, TzkBitArrayNumber number) const;

  TzkBaseBlobEngine& blobs_;
};
