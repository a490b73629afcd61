// Randomness and GUIDs.
//
// zkRandomBytes reads the operating system's random source (getrandom).
// zkNewGuid makes a random (version 4) GUID; tests may replace the source.
// A GUID's text form is braced upper-case hex, 38 characters:
// "{D1-D2-D3-D4[0..1]-D4[2..7]}". Its 16-byte stored form holds D1, D2 and
// D3 little-endian followed by the 8 bytes of D4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void zkRandomBytes(void* buffer, size_t size);

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};
  bool operator==(const TGUID&) const = default;
};

inline constexpr size_t zkGuidSize = 16;
inline constexpr size_t zkGuidTextLength = 38;

using TzkGuidSource = TGUID (*)();
TGUID zkNewGuid();
TzkGuidSource zkSetGuidSourceForTesting(TzkGuidSource source) noexcept;

std::string zkGuidToString(const TGUID& guid);
bool zkTryStringToGuid(std::string_view text, TGUID& guid);
void zkGuidToBytes(const TGUID& guid, uint8_t out[zkGuidSize]) noexcept;
TGUID zkGuidFromBytes(const uint8_t in[zkGuidSize]) noexcept;
