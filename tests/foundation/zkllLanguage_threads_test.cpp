// Collators shared by threads.
#include "zkllLanguage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "zkllSysUtils.h"

namespace {

TEST(LanguageCollation, CollatorsAreSharedAcrossThreads) {
  const TzkCollator* first = &zkGetCollator(0x0409, NORM_IGNORECASE);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const TzkCollator& c = zkGetCollator(0x0409, NORM_IGNORECASE);
        if (&c != first || c.Compare(u"Hello", u"hello") != 0 || c.Compare(u"a", u"b") != -1) ++failures;
        if (zkCompareStringW(0x10407, 0, u"M\u00FCller", u"Muff") != -1) ++failures;
        if (zkAnsiToWide("\x93\xFA", 932) != u"\u65E5") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
