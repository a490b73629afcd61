/*
 * Computes an MD5 digest over input that arrives in pieces. Update counts the bytes, passes full
 * 64-byte blocks to Block and keeps the remainder in buffer_, where the next call continues; Block
 * mixes one block into state_. HexDigest pads through Update as well, which changes the state, so
 * it comes last and once per object.
 */
#include "zksltMd5.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::array<uint32_t, 64> kSines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr std::array<uint8_t, 64> kShifts = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Defined only for n from 1 to 31, as a shift by 32 is not; the values in kShifts run from 4 to
// 23.
uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

TzkSltMd5::TzkSltMd5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// Reads exactly 64 bytes. All sums wrap modulo 2^32, which the algorithm relies on.
void TzkSltMd5::Block(const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are little-endian whatever the host's order.
    m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f = 0;
    uint32_t g = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round reads all 16 words once in its own order: this one starts 1, 6, 11, the third
      // 5, 8, 11 and the fourth 0, 7, 14.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Computed before the four words move along, since it needs the old a and b.
    const uint32_t next = b + RotateLeft(a + f + kSines[i] + m[g], kShifts[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void TzkSltMd5::Update(std::string_view bytes) {
  size_t used = static_cast<size_t>(length_ % 64);
  length_ += bytes.size();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  // Completes a block begun by an earlier call. With 60 bytes waiting and 10 new ones, 4 fill the
  // block and 6 go to the front of the buffer.
  if (used > 0) {
    const size_t take = std::min(left, 64 - used);
    std::memcpy(buffer_.data() + used, data, take);
    used += take;
    data += take;
    left -= take;
    if (used < 64) return;
    Block(buffer_.data());
  }
  for (; left >= 64; left -= 64, data += 64) Block(data);
  if (left > 0) std::memcpy(buffer_.data(), data, left);
}

std::string TzkSltMd5::HexDigest() {
  // Taken before padding, because Update adds the padding to length_ too.
  const uint64_t bits = length_ * 8;
  static constexpr uint8_t kPad[64] = {0x80};
  const size_t used = static_cast<size_t>(length_ % 64);
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. After 3 bytes it adds 53 and
  // one block results; after 60 it also adds 60, which spills into a second block.
  Update(std::string_view(reinterpret_cast<const char*>(kPad), used < 56 ? 56 - used : 120 - used));
  uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<uint8_t>(bits >> (8 * i));
  Update(std::string_view(reinterpret_cast<const char*>(tail), 8));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint32_t word : state_) {
    for (int i = 0; i < 4; ++i) {
      // Low byte first, so a word 0x67452301 prints as "01234567".
      const auto byte = static_cast<uint8_t>(word >> (8 * i));
      hex += kHex[byte >> 4];
      hex += kHex[byte & 15];
    }
  }
  return hex;
}
