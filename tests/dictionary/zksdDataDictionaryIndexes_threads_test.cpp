// A read-only dictionary shared by threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zksdDataDictionary.h"

namespace {

// Builds a dictionary with a two-field key and a locale on field B, makes it read-only as the last
// step, then lets four threads read the key length, record length and code page 2000 times each.
TEST(Keys, ReadOnlyDictionaryCachesKeyLengthsAndThreadsShareThem) {
  TzkDataDictionary d;
  d.GetFieldsDescriptor()->AddField("A", "", nullptr, zktInt32, 0, 0, false);
  d.GetFieldsDescriptor()->AddField("B", "", nullptr, zktShortString, 40, 0, false);
  auto* key = static_cast<TzkCompKeyDescriptor*>(d.GetIndicesDescriptor()->AddIndex("AB", 0, 0)->GetKeyDescriptor());
  key->AddKeyField(0);
  key->AddKeyField(1);
  d.GetFieldsDescriptor()->GetField(1)->AddLocaleDescriptor()->SetLocale(1049);
  d.SetReadOnly(true);

  std::vector<std::thread> threads;
  // One counter per thread, so counting needs no lock; they are read after the joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The key takes 4 bytes for A, 41 for B and one for null flags: 46.
        if (d.GetKeyLength(1) != 4 + 41 + 1 || d.GetFieldsDescriptor()->GetRecordLength() != 52 ||
            key->GetKeyField(1)->GetStorageCodePage() != 1251) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
