/*
 * Fills buffers with system randomness and makes, prints, parses and stores GUIDs. A new GUID
 * starts as 16 random bytes in the stored form, gets its version and variant bits, and is decoded
 * by zkGuidFromBytes. The text functions work on the numeric fields instead, so the little-endian
 * layout doesn't affect them.
 */
#include "zkllRandom.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "zkllException.h"
#include "zkllTypes.h"

void zkRandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // advances by what arrived and retries on EINTR.
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      zkRaiseLastOSError("getrandom", 0);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {
TGUID RandomGuid() {
  uint8_t bytes[zkGuidSize];
  zkRandomBytes(bytes, sizeof bytes);
  // D3 is loaded little-endian from bytes 6 and 7, so byte 7 holds its high nibble: 0xAB becomes
  // 0x4B.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4 (high nibble of D3)
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  return zkGuidFromBytes(bytes);
}
std::atomic<TzkGuidSource> gGuidSource{&RandomGuid};

int RandomHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

TGUID zkNewGuid() { return gGuidSource.load()(); }

TzkGuidSource zkSetGuidSourceForTesting(TzkGuidSource source) noexcept {
  // A null source restores RandomGuid, so zkNewGuid never calls through a null pointer.
  return gGuidSource.exchange(source ? source : &RandomGuid);
}

std::string zkGuidToString(const TGUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return buf;
}

bool zkTryStringToGuid(std::string_view t, TGUID& guid) {
  // The length is tested first, which keeps every fixed index below inside the text.
  if (t.size() != zkGuidTextLength || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return false;
  auto hex = [&](size_t pos, size_t digits, uint64_t& out) {
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      const int v = RandomHexValue(t[pos + i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<uint64_t>(v);
    }
    return true;
  };
  uint64_t d1, d2, d3, b;
  TGUID g;
  if (!hex(1, 8, d1) || !hex(10, 4, d2) || !hex(15, 4, d3)) return false;
  g.D1 = static_cast<uint32_t>(d1);
  g.D2 = static_cast<uint16_t>(d2);
  g.D3 = static_cast<uint16_t>(d3);
  // Starts of the D4 digit pairs; the step from 22 to 25 skips the hyphen at 24.
  static constexpr size_t kPos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!hex(kPos[i], 2, b)) return false;
    g.D4[i] = static_cast<uint8_t>(b);
  }
  // Assigned only once every digit has parsed, so a failure leaves the caller's value untouched.
  guid = g;
  return true;
}

void zkGuidToBytes(const TGUID& g, uint8_t out[zkGuidSize]) noexcept {
  zkStoreLE32(out, g.D1);
  zkStoreLE16(out + 4, g.D2);
  zkStoreLE16(out + 6, g.D3);
  std::memcpy(out + 8, g.D4, 8);
}

TGUID zkGuidFromBytes(const uint8_t in[zkGuidSize]) noexcept {
  TGUID g;
  g.D1 = zkLoadLE32(in);
  g.D2 = zkLoadLE16(in + 4);
  g.D3 = zkLoadLE16(in + 6);
  std::memcpy(g.D4, in + 8, 8);
  return g;
}
