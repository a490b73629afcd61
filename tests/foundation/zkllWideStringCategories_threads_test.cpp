// The process's character-category table on first use from many threads.
#include "zkllWideStringCategories.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(CharacterCategories, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> answers(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&answers, i] {
      answers[i] = zkCharInCategories(u'A', TzkCharacterCategories{ccLetterUppercase}) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, std::vector<int>(8, 1));
}

}  // namespace
