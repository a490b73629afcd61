#include "zkseBitArrayStorageHandlerSimple.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zkllBde.h"
#include "zkllStreams.h"
#include "zkllTypes.h"

namespace {

constexpr uint32_t kCountBytes = 4;

[[noreturn]] void RaiseDisagreement() { throw EzkSimpleBitArrayStorageHandlerTableEngineException(zkErrKeyViolation); }

void CheckBit(int32_t bit) {
  // A bit outside the range is a broken contract of the caller, which
  // splits location numbers into segment and bit.
  zkAssert(bit >= 0 && bit <= zkMaxBitArrayBit, "bit number outside the bit array");
}

// The target of a read of a few bytes: the caller's buffer, filled from
// its start (the growable memory stream would take address room for every
// read). A write past the buffer takes what fits.
class TzkFixedStream final : public TzkCustomMemoryStream {
 public:
  TzkFixedStream(void* target, uint32_t capacity) : capacity_(capacity) { SetPointer(target, 0); }
  int64_t Write(const void* buffer, int64_t count) override {
    if (position_ < 0 || position_ >= capacity_ || count <= 0) return 0;
    const int64_t n = std::min(count, capacity_ - position_);
    std::memcpy(memory_ + position_, buffer, static_cast<size_t>(n));
    position_ += n;
    size_ = std::max(size_, position_);
    return n;
  }

 private:
  int64_t capacity_;
};

constexpr uint32_t BytePosition(int32_t bit) noexcept { return kCountBytes + static_cast<uint32_t>(bit) / 8; }
constexpr uint8_t BitMask(int32_t bit) noexcept { return static_cast<uint8_t>(1u << (bit % 8)); }

}  // namespace

uint32_t TzkSimpleBitArrayStorageHandlerTableEngine::Length(TzkBaseTransaction& transaction,
                                                            TzkBitArrayNumber number) const {
  uint32_t length = 0;
  const TzkErrorCode code = blobs_.GetBlobLength(&transaction, length, nullptr, nullptr, number);
  if (code != 0) throw EzkSimpleBitArrayStorageHandlerTableEngineException(code);
  if (length < kCountBytes + 1) RaiseDisagreement();
  return length;
}

void TzkSimpleBitArrayStorageHandlerTableEngine::Read(TzkBaseTransaction& transaction, uint32_t offset, void* target,
                                                      uint32_t count, TzkBitArrayNumber number) const {
  TzkFixedStream stream(target, count);
  const TzkErrorCode code = blobs_.ReadBlob(&transaction, offset, stream, nullptr, nullptr, count, number);
  if (code != 0) throw EzkSimpleBitArrayStorageHandlerTableEngineException(code);
  if (stream.Size() != count) RaiseDisagreement();
}

int32_t TzkSimpleBitArrayStorageHandlerTableEngine::Count(TzkBaseTransaction& transaction,
                                                          TzkBitArrayNumber number) const {
  uint8_t bytes[kCountBytes];
  Read(transaction, 0, bytes, kCountBytes, number);
  const int32_t count = zkLoadLEInt32(bytes);
  if (count <= 0) RaiseDisagreement();
  return count;
}

void TzkSimpleBitArrayStorageHandlerTableEngine::SetBit(TzkBaseTransaction& transaction, int32_t bit,
                                                        TzkBitArrayNumber number) {
  CheckBit(bit);
  const uint32_t length = Length(transaction, number);
  const uint32_t at = BytePosition(bit);
  const int32_t count = Count(transaction, number);
  uint8_t countBytes[kCountBytes];
  zkStoreLEInt32(countBytes, count + 1);
  if (at < length) {
    uint8_t byte = 0;
    Read(transaction, at, &byte, 1, number);
    if (byte & BitMask(bit)) RaiseDisagreement();
    byte = static_cast<uint8_t>(byte | BitMask(bit));
    blobs_.WriteBlob(transaction, at, &byte, 1, number);
  } else {
    // Grow by the zero bytes up to the bit's byte, in one write.
    std::vector<uint8_t> tail(at - length + 1, 0);
    tail.back() = BitMask(bit);
    blobs_.WriteBlob(transaction, length, tail.data(), static_cast<uint32_t>(tail.size()), number);
  }
  blobs_.WriteBlob(transaction, 0, countBytes, kCountBytes, number);
}

bool TzkSimpleBitArrayStorageHandlerTableEngine::ClearBit(TzkBaseTransaction& transaction, int32_t bit,
                                                          TzkBitArrayNumber number) {
  CheckBit(bit);
  const uint32_t length = Length(transaction, number);
  const uint32_t at = BytePosition(bit);
  if (at >= length) RaiseDisagreement();
  // The bit is tested before the count is lowered: a clear bit must not
  // free an array that still holds other locations.
  uint8_t byte = 0;
  Read(transaction, at, &byte, 1, number);
  if (!(byte & BitMask(bit))) RaiseDisagreement();
  const int32_t count = Count(transaction, number);
  if (count == 1) {
    blobs_.FreeBlob(transaction, number);
    return true;
  }
  uint8_t countBytes[kCountBytes];
  zkStoreLEInt32(countBytes, count - 1);
  byte = static_cast<uint8_t>(byte & ~BitMask(bit));
  blobs_.WriteBlob(transaction, at, &byte, 1, number);
  blobs_.WriteBlob(transaction, 0, countBytes, kCountBytes, number);
  return false;
}

bool TzkBaseBitArrayStorageHandlerTableEngine::ClearBits(TzkBaseTransaction& transaction,
                                                         const std::vector<int32_t>& bits, TzkBitArrayNumber number) {
  for (size_t i = 0; i < bits.size(); ++i) {
    if (ClearBit(transaction, bits[i], number)) {
      // Emptied with bits left over: those were clear.
      if (i + 1 < bits.size()) throw EzkBaseBitArrayStorageHandlerTableEngineException(zkErrKeyViolation);
      return true;
    }
  }
  return false;
}

bool TzkSimpleBitArrayStorageHandlerTableEngine::ClearBits(TzkBaseTransaction& transaction,
                                                           const std::vector<int32_t>& bits, TzkBitArrayNumber number) {
  if (bits.empty()) RaiseDisagreement();
  for (size_t i = 0; i < bits.size(); ++i) {
    CheckBit(bits[i]);
    if (i > 0 && bits[i] <= bits[i - 1]) RaiseDisagreement();
  }
  const uint32_t length = Length(transaction, number);
  const uint32_t first = BytePosition(bits.front());
  const uint32_t last = BytePosition(bits.back());
  if (last >= length) RaiseDisagreement();
  std::vector<uint8_t> bytes(last - first + 1);
  Read(transaction, first, bytes.data(), static_cast<uint32_t>(bytes.size()), number);
  // Every bit is tested before the count is lowered: a clear bit must not
  // free an array that still holds other locations.
  for (const int32_t bit : bits) {
    uint8_t& byte = bytes[BytePosition(bit) - first];
    if (!(byte & BitMask(bit))) RaiseDisagreement();
    byte = static_cast<uint8_t>(byte & ~BitMask(bit));
  }
  const int32_t count = Count(transaction, number);
  const auto cleared = static_cast<int32_t>(bits.size());
  if (count < cleared) RaiseDisagreement();
  if (count == cleared) {
    blobs_.FreeBlob(transaction, number);
    return true;
  }
  uint8_t countBytes[kCountBytes];
  zkStoreLEInt32(countBytes, count - cleared);
  blobs_.WriteBlob(transaction, first, bytes.data(), static_cast<uint32_t>(bytes.size()), number);
  blobs_.WriteBlob(transaction, 0, countBytes, kCountBytes, number);
  return false;
}

TzkBitArrayNumber TzkBaseBitArrayStorageHandlerTableEngine::CreateBitArrayOf(TzkBaseTransaction& transaction,
                                                                             const std::vector<int32_t>& bits) {
  if (bits.empty()) throw EzkBaseBitArrayStorageHandlerTableEngineException(zkErrKeyViolation);
  const TzkBitArrayNumber number = CreateBitArray(transaction, bits.front());
  for (size_t i = 1; i < bits.size(); ++i) SetBit(transaction, bits[i], number);
  return number;
}

TzkBitArrayNumber TzkSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(TzkBaseTransaction& transaction,
                                                                            int32_t bit) {
  return CreateBitArrayOf(transaction, std::vector<int32_t>{bit});
}

TzkBitArrayNumber TzkSimpleBitArrayStorageHandlerTableEngine::CreateBitArrayOf(TzkBaseTransaction& transaction,
                                                                              const std::vector<int32_t>& bits) {
  // Every check before the first write: ascending, distinct, in range.
  if (bits.empty()) throw EzkSimpleBitArrayStorageHandlerTableEngineException(zkErrKeyViolation);
  for (size_t i = 0; i < bits.size(); ++i) {
    CheckBit(bits[i]);
    if (i > 0 && bits[i] <= bits[i - 1]) throw EzkSimpleBitArrayStorageHandlerTableEngineException(zkErrKeyViolation);
  }
  // As long as the highest bit needs, as SetBit grows an array.
  std::vector<uint8_t> bytes(BytePosition(bits.back()) + 1, 0);
  zkStoreLEInt32(bytes.data(), static_cast<int32_t>(bits.size()));
  for (const int32_t bit : bits) bytes[BytePosition(bit)] |= BitMask(bit);
  TzkBitArrayNumber number = 0;
  blobs_.CreateBlob(transaction, number);
  try {
    blobs_.WriteBlob(transaction, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), number);
  } catch (...) {
    try {
      blobs_.FreeBlob(transaction, number);
    } catch (...) {
      // The write's failure is the one to report; the transaction level
      // that fails with it takes the half-made BLOB back.
    }
    throw;
  }
  return number;
}
