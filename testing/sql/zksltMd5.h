// MD5 digest (RFC 1321) for the result hashes of the sqllogictest format:
// "N values hashing to <32 lower-case hex digits>". Incremental, so the
// runner feeds each printed value and its line feed without joining them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class TzkSltMd5 {
 public:
  TzkSltMd5();
  void Update(std::string_view bytes);
  // The digest as 32 lower-case hex digits; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 4> state_;
  std::array<uint8_t, 64> buffer_{};
  uint64_t length_ = 0;  // bytes fed so far
};
