// The storage library's start-up, down to the dictionary below it: nested
// starts only count, and the balancing shut-down leaves nothing behind.
#include "zksrStartup.h"

#include <gtest/gtest.h>

#include <vector>

#include "zksdDataDictionary.h"
#include "zksdServerDataDict.h"
#include "zksdStartup.h"
#include "zkseJournalEngine.h"
#include "zksrBufferManager.h"
#include "zksrFileImplPosix.h"
#include "zksrTemporaryStorageBase.h"

namespace {

// What the start-ups put in place: the dictionary's classes, then the
// storage's header formats, journal class, temporary storage class,
// dictionary storage and flush thread.
std::vector<bool> Probes() {
  return {TzkBaseBlobDescriptor::FindFamilyClass("TzkHeapBlobDescriptor") != nullptr,
          TzkBaseFileHeaderAccessFactory::HasFactories(),
          zkGetJournalEngineClass() != nullptr,
          zkGetTempStorageClass() != nullptr,
          zkGetDictionaryStorage() != nullptr,
          zkFlushThreadRunning()};
}

const std::vector<bool> kNothing(6, false);
const std::vector<bool> kEverything(6, true);
const std::vector<bool> kDictionaryOnly{true, false, false, false, false, false};

}  // namespace

TEST(StorageStartup, StartsNestAndTheBalancingShutdownEndsEverything) {
  ASSERT_EQ(Probes(), kNothing) << "something in this process keeps the storage started";
  zkStorageStartup();
  EXPECT_EQ(Probes(), kEverything);
  zkStorageStartup();
  zkStorageShutdown();
  EXPECT_EQ(Probes(), kEverything);
  zkStorageShutdown();
  EXPECT_EQ(Probes(), kNothing);
  zkStorageShutdown();  // without a start: nothing
  EXPECT_EQ(Probes(), kNothing);
  // Started again after a full shut-down.
  {
    TzkStorageStarted storage;
    EXPECT_EQ(Probes(), kEverything);
  }
  EXPECT_EQ(Probes(), kNothing);
}

TEST(StorageStartup, TheLibraryBelowStaysWhileItsOwnStartHolds) {
  ASSERT_EQ(Probes(), kNothing) << "something in this process keeps the storage started";
  zkDictionaryStartup();
  EXPECT_EQ(Probes(), kDictionaryOnly);
  zkStorageStartup();
  EXPECT_EQ(Probes(), kEverything);
  zkStorageShutdown();
  EXPECT_EQ(Probes(), kDictionaryOnly);
  zkDictionaryShutdown();
  EXPECT_EQ(Probes(), kNothing);
}
