// Time sources of the engine.
//
// zkTickCount64 is a 64-bit monotonic millisecond clock: it never wraps, so
// deadlines compare as plain 64-bit numbers. zkNow is the local wall time as
// a TDateTime. Both can be replaced by tests (a null source restores the
// system clock); the replacement is process-wide.
#pragma once

#include <cstdint>

#include "zkllTypes.h"

using TzkTickSource = uint64_t (*)();
using TzkWallClockSource = TDateTime (*)();

uint64_t zkTickCount64() noexcept;
TzkTickSource zkSetTickSourceForTesting(TzkTickSource source) noexcept;

TDateTime zkNow() noexcept;
TzkWallClockSource zkSetWallClockForTesting(TzkWallClockSource source) noexcept;

// How long a wait may last. "Infinite" waits without limit, "NoWait" only
// tests, Ms(n) waits at most n milliseconds (Ms(0) behaves as NoWait).
class TzkTimeout {
 public:
  static constexpr TzkTimeout Infinite() noexcept { return TzkTimeout(Kind::Infinite, 0); }
  static constexpr TzkTimeout NoWait() noexcept { return TzkTimeout(Kind::Ms, 0); }
  static constexpr TzkTimeout Ms(uint64_t ms) noexcept { return TzkTimeout(Kind::Ms, ms); }

  constexpr bool IsInfinite() const noexcept { return kind_ == Kind::Infinite; }
  constexpr bool IsNoWait() const noexcept { return kind_ == Kind::Ms && ms_ == 0; }
  constexpr uint64_t Milliseconds() const noexcept { return ms_; }
  constexpr bool operator==(const TzkTimeout&) const noexcept = default;

 private:
  enum class Kind : uint8_t { Infinite, Ms };
  constexpr TzkTimeout(Kind kind, uint64_t ms) noexcept : kind_(kind), ms_(ms) {}
  Kind kind_;
  uint64_t ms_;
};
