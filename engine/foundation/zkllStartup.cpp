/*
 * Runs start steps forwards and end steps backwards, under a counted lock that TzkLibraryUnits
 * holds throughout.
 */
#include "zkllStartup.h"

#include <cstddef>

void zkStartUnits(std::span<const TzkUnitSteps> steps) {
  size_t started = 0;
  try {
    for (; started < steps.size(); ++started) steps[started].Start();
  } catch (...) {
    // The step that threw is left out: if steps[2] throws, started is 2 and only steps[1] and
    // steps[0] end.
    zkEndUnits(steps.first(started));
    throw;
  }
}

void zkEndUnits(std::span<const TzkUnitSteps> steps) noexcept {
  for (size_t i = steps.size(); i > 0; --i) steps[i - 1].End();
}

void TzkLibraryUnits::Startup() {
  count_.Enter([this] {
    if (below_.Start) below_.Start();
    try {
      zkStartUnits(units_);
    } catch (...) {
      if (below_.End) below_.End();
      throw;
    }
  });
}

void TzkLibraryUnits::Shutdown() noexcept {
  count_.Leave([this] {
    zkEndUnits(units_);
    if (below_.End) below_.End();
  });
}

namespace {

// With no units and nothing below, only the count changes.
TzkLibraryUnits gFoundation({nullptr, nullptr}, {});

}  // namespace

void zkFoundationStartup() { gFoundation.Startup(); }

void zkFoundationShutdown() noexcept { gFoundation.Shutdown(); }
