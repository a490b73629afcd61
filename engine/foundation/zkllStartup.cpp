#include "zkllStartup.h"

#include <cstddef>

void zkStartUnits(std::span<const TzkUnitSteps> steps) {
  size_t started = 0;
  try {
    for (; started < steps.size(); ++started) steps[started].Start();
  } catch (...) {
    zkEndUnits(steps.first(started));
    throw;
  }
}

void zkEndUnits(std::span<const TzkUnitSteps> steps) noexcept {
  for (size_t i = steps.size(); i > 0; --i) steps[i - 1].End();
}

namespace {

TzkStartupCount gFoundation;

}  // namespace

void zkFoundationStartup() {
  gFoundation.Enter([] {});
}

void zkFoundationShutdown() noexcept {
  gFoundation.Leave([] {});
}
