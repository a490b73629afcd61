// Basic types of the engine and the byte-order helpers through which every
// stored or streamed value is read and written.
//
// Stored formats are little-endian. Values are never read through packed
// structs or pointer casts: every access goes through memcpy, which the
// compiler turns into a single load or store.
#pragma once

#include <cstddef>
#include <cstdint>

// Set when the build runs under AddressSanitizer: g++ defines
// __SANITIZE_ADDRESS__, clang answers __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define ZK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_ADDRESS_SANITIZER 1
#endif
#endif
#include <cstring>

using Int8 = int8_t;
using Int16 = int16_t;
using Int32 = int32_t;
using Int64 = int64_t;
using Word8 = uint8_t;
using Word16 = uint16_t;
using Word32 = uint32_t;
using Word64 = uint64_t;

// Date and time as the engine holds them: days since 1899-12-30, the time of
// day as the fraction.
using TDateTime = double;

// The engine version written into stored structures.
inline constexpr int zkEngineVersion = 20706;

namespace zkll_detail {
template <class T>
inline T LoadRaw(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void StoreRaw(void* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace zkll_detail

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the load/store helpers assume a little-endian host");

inline uint16_t zkLoadLE16(const void* p) noexcept { return zkll_detail::LoadRaw<uint16_t>(p); }
inline uint32_t zkLoadLE32(const void* p) noexcept { return zkll_detail::LoadRaw<uint32_t>(p); }
inline uint64_t zkLoadLE64(const void* p) noexcept { return zkll_detail::LoadRaw<uint64_t>(p); }
inline int16_t zkLoadLEInt16(const void* p) noexcept { return zkll_detail::LoadRaw<int16_t>(p); }
inline int32_t zkLoadLEInt32(const void* p) noexcept { return zkll_detail::LoadRaw<int32_t>(p); }
inline int64_t zkLoadLEInt64(const void* p) noexcept { return zkll_detail::LoadRaw<int64_t>(p); }
inline float zkLoadLEFloat(const void* p) noexcept { return zkll_detail::LoadRaw<float>(p); }
inline double zkLoadLEDouble(const void* p) noexcept { return zkll_detail::LoadRaw<double>(p); }

inline void zkStoreLE16(void* p, uint16_t v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLE32(void* p, uint32_t v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLE64(void* p, uint64_t v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLEInt16(void* p, int16_t v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLEInt32(void* p, int32_t v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLEInt64(void* p, int64_t v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLEFloat(void* p, float v) noexcept { zkll_detail::StoreRaw(p, v); }
inline void zkStoreLEDouble(void* p, double v) noexcept { zkll_detail::StoreRaw(p, v); }

// The 80-bit extended floating-point value: 8 bytes of mantissa with an
// explicit integer bit, then 2 bytes of sign and 15-bit exponent (bias
// 16383), little-endian. The engine computes in double; the codec is exact
// for every double and rounds to nearest (ties to even) the other way.
inline constexpr size_t zkExtendedSize = 10;
void zkDoubleToExtended(double value, uint8_t out[zkExtendedSize]) noexcept;
double zkExtendedToDouble(const uint8_t in[zkExtendedSize]) noexcept;
