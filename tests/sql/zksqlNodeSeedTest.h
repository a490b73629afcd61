// Shared checks for the committed seeds of the node-stream fuzz target: a
// seed built by a test must read, its every prefix must fail cleanly, every
// byte damaged once must never trap, and the committed corpus file must be
// the seed the current code writes (ZK_WRITE_FUZZ_CORPUS=<folder> rewrites it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "zksqlNodeStreamFuzz.h"
#include "zksqlSeedFolders.h"
#include "zksqlStartup.h"
#include "zkTestSample.h"

class SqlNodeSeedTest : public ::testing::Test {
 protected:
  void SetUp() override { zksqlRegisterFuzzNodes(); }
  void TearDown() override {
    zkUnregisterPSMClass(TzkSqlFuzzNode::StaticClassInfo());
    zkUnregisterPSMClass(TzkSqlFuzzRoot::StaticClassInfo());
  }

  static bool FuzzOne(const std::string& bytes) {
    return zksqlNodeStreamFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  static void ExpectSeedReadsAndDamageFailsCleanly(const std::string& seed) {
    EXPECT_TRUE(FuzzOne(seed));
    // Under the sanitizers a fifth of the cuts and replacements, at
    // different phases (cuts at 0, n, 2n, ..., replacements at 1, n + 1, ...;
    // an odd stride keeps both replacement values).
    const uint64_t stride = zkTestSampleStride(5);
    for (size_t cut = 0; cut < seed.size(); cut += stride) EXPECT_FALSE(FuzzOne(seed.substr(0, cut))) << cut;
    // Every byte replaced once, alternately by 0xFF (lengths and counts
    // become huge or negative, enumerations leave their range) and 0x00.
    for (size_t at = stride > 1 ? 1 : 0; at < seed.size(); at += stride) {
      std::string mutated = seed;
      mutated[at] = at % 2 == 0 ? '\xFF' : '\x00';
      (void)FuzzOne(mutated);  // traps on a finding
    }
  }

  static void ExpectCommittedSeed(const std::string& seed, const std::string& name) {
    if (const char* folder = std::getenv("ZK_WRITE_FUZZ_CORPUS")) {
      std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
      out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
      ASSERT_TRUE(out.good());
    }
    std::ifstream in(std::string(zkSqlNodeStreamSeedFolder()) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing seed " << name;
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, seed);
  }

  TzkSqlStarted sql_;
};
