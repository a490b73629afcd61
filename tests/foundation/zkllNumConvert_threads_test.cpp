// The per-thread random generator.
#include "zkllNumConvert.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "zkllSysUtils.h"

namespace {

TEST(zkllNumConvert, ThreadRandomIsPerThread) {
  // The same seed gives the same sequence on two threads running at once:
  // neither disturbs the other's state.
  auto run = [](std::vector<double>& out) {
    zkSeedThreadRandom(12345);
    for (int i = 0; i < 1000; ++i) out.push_back(zkThreadRandom());
  };
  std::vector<double> a, b;
  std::thread ta(run, std::ref(a)), tb(run, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(a, b);
  for (double x : a) {
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }
}

}  // namespace
