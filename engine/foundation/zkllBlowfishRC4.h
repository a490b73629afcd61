// The block cipher of encrypted tables: Blowfish in a chained mode with an
// RC4 keystream laid over every encrypted block, plus a running check value
// over the plaintext.
//
// A message is one Start (or StartRandom), any number of EncryptBlocks calls
// or any number of DecryptBlocks calls, and one Finish. Chain, check words
// and keystream carry over from call to call, so splitting a message over
// several calls gives the same bytes as one call over the whole.
//
// Stored table blocks depend on this code bit for bit:
//   - every 32-bit word is read and written least significant byte first;
//     word 0 of a block is bytes 0..3, word 1 bytes 4..7;
//   - the Blowfish F function indexes S-box 0 with the LEAST significant byte
//     of its argument and S-box 3 with the most significant one (the reverse
//     of published Blowfish);
//   - the key schedule takes key bytes least significant first;
//   - an empty key string keys Blowfish with one blank but leaves the RC4
//     base state at the identity permutation.
//
// An instance serves one thread at a time. EncryptBlock/DecryptBlock only
// read the tables, so a keyed instance may serve them from many threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zkllMemoryManager.h"

// Initial Blowfish tables: the hexadecimal digits of the fractional part of
// pi, P first (18 words), then S-boxes 0 to 3 (256 words each).
extern const uint32_t zkBlowfishInitP[18];
extern const uint32_t zkBlowfishInitS[4][256];

// Byte order conventions of the Blowfish core. The engine's order is the
// only one production code uses; the published order exists so that the
// tables and the round structure can be checked against the published test
// vectors.
enum class TzkBlowfishOrder {
  Engine,     // F indexes S0 by the low byte; key bytes taken low byte first
  Published,  // F indexes S0 by the high byte; key bytes taken high byte first
};

// Keyed Blowfish tables and the 16-round block function. 4168 bytes; the
// key material is wiped on destruction and on re-keying.
template <TzkBlowfishOrder Order>
class TzkBlowfishCore {
 public:
  TzkBlowfishCore() noexcept = default;
  ~TzkBlowfishCore() { Wipe(); }
  TzkBlowfishCore(const TzkBlowfishCore&) = delete;
  TzkBlowfishCore& operator=(const TzkBlowfishCore&) = delete;

  // Loads the initial tables and runs the key schedule. The key must not be
  // empty; it cycles, and bytes beyond the 72nd take no part.
  void SetKey(const uint8_t* key, size_t length);

  void EncryptBlock(uint32_t& l, uint32_t& r) const noexcept {
    uint32_t L = l ^ p_[0], R = r;
    for (int n = 1; n <= 16; n += 2) {
      R ^= F(L) ^ p_[n];
      L ^= F(R) ^ p_[n + 1];
    }
    l = R ^ p_[17];
    r = L;
  }

  void DecryptBlock(uint32_t& l, uint32_t& r) const noexcept {
    uint32_t L = l ^ p_[17], R = r;
    for (int n = 16; n >= 1; n -= 2) {
      R ^= F(L) ^ p_[n];
      L ^= F(R) ^ p_[n - 1];
    }
    l = R ^ p_[0];
    r = L;
  }

  // Zero-fills P and the S-boxes.
  void Wipe() noexcept;

 private:
  uint32_t F(uint32_t x) const noexcept {
    if constexpr (Order == TzkBlowfishOrder::Engine) {
      return ((s_[0][x & 0xFF] + s_[1][(x >> 8) & 0xFF]) ^ s_[2][(x >> 16) & 0xFF]) + s_[3][x >> 24];
    } else {
      return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xFF]) ^ s_[2][(x >> 8) & 0xFF]) + s_[3][x & 0xFF];
    }
  }

  uint32_t p_[18] = {};
  uint32_t s_[4][256] = {};
};

extern template class TzkBlowfishCore<TzkBlowfishOrder::Engine>;
extern template class TzkBlowfishCore<TzkBlowfishOrder::Published>;

// RC4 keystream generator with a base state to which every message returns.
class TzkRC4 : public TzkObject {
 public:
  explicit TzkRC4(std::string_view key = {}) { SetKey(key.data(), key.size()); }
  ~TzkRC4() override;
  TzkRC4(const TzkRC4&) = delete;
  TzkRC4& operator=(const TzkRC4&) = delete;

  // Keys the base state: the identity permutation mixed with the key bytes
  // repeated to 256 bytes (only the first 256 key bytes count). An empty
  // key leaves both states at the identity.
  void SetKey(const void* key, size_t length);
  // One RC4 key-scheduling pass over the working state; n must be 256 or 128.
  void Mix(const uint8_t* key, int n);
  // Working state = base state, mixed with the 256-byte key; i = j = 0.
  void Restart(const uint8_t key[256]);
  // Four keystream bytes, the first one least significant.
  uint32_t NextWord() noexcept {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
      i_ = static_cast<uint8_t>(i_ + 1);
      const uint8_t a = work_[i_];
      j_ = static_cast<uint8_t>(j_ + a);
      const uint8_t b = work_[j_];
      work_[i_] = b;
      work_[j_] = a;
      w |= static_cast<uint32_t>(work_[static_cast<uint8_t>(a + b)]) << (8 * k);
    }
    return w;
  }

 private:
  std::array<uint8_t, 256> work_{};
  std::array<uint8_t, 256> base_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

class TzkBlowFishRC4 : public TzkObject {
 public:
  explicit TzkBlowFishRC4(std::string_view key);
  ~TzkBlowFishRC4() override;
  TzkBlowFishRC4(const TzkBlowFishRC4&) = delete;
  TzkBlowFishRC4& operator=(const TzkBlowFishRC4&) = delete;

  // Re-keys: RC4 with the key string unchanged (empty included), Blowfish
  // with the stored key (an empty key is stored as " "). A message must be
  // started before the next EncryptBlocks/DecryptBlocks.
  void SetKey(std::string_view key);
  const std::string& Key() const noexcept { return key_; }

  // Starts a message with the initial value (w0, w1).
  void Start(uint32_t w0, uint32_t w1);
  // Starts a message with an initial value drawn from the operating system's
  // random source and returns it.
  void StartRandom(uint32_t& w0, uint32_t& w1);
  // Encrypt/decrypt in place; `length` must be a multiple of 8, and a
  // message must have been started and not finished (assertion failure
  // otherwise).
  void EncryptBlocks(void* buffer, size_t length);
  void DecryptBlocks(void* buffer, size_t length);
  // Writes the 8-byte check value of the message and ends it.
  void Finish(uint8_t out[8]);

  // One Blowfish block operation with this instance's tables.
  void EncryptBlock(uint32_t& l, uint32_t& r) const noexcept { bf_.EncryptBlock(l, r); }
  void DecryptBlock(uint32_t& l, uint32_t& r) const noexcept { bf_.DecryptBlock(l, r); }

  // Eight random bytes from the operating system's random source.
  static void RandomBlock(uint8_t out[8]);

 private:
  void CheckCanProcess(size_t length) const;

  std::string key_;
  TzkBlowfishCore<TzkBlowfishOrder::Engine> bf_;
  TzkRC4 rc4_;
  uint32_t c0_ = 0, c1_ = 0;          // XOR of all plaintext words 0 / words 1
  uint32_t m0_ = 0, m1_ = 0;          // finish masks (m1 is drawn, never used)
  uint32_t chain0_ = 0, chain1_ = 0;  // initial value, then last ciphertext block
  bool finished_ = true;              // no message in progress
};

// The process-wide randomly keyed instance (key: 16 bytes from the operating
// system's random source), created once on first use, thread-safely.
TzkBlowFishRC4& zkRandomCipher();
