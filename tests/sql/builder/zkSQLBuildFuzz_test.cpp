// The tree-builder fuzz target's check over its seeds, the parser's seeds,
// and every prefix of the builder's seeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zkSQLBuildFuzz.h"
#include "zkSQLBuildSeeds.h"
#include "zksqlStartup.h"

namespace {

// Reads each file unchanged in binary mode, because the seeds are raw bytes. The order of the
// seeds is whatever the directory iterator gives, so nothing may depend on it.
std::vector<std::string> ReadSeeds(const char* folder) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// The UTF-16LE seed's ASCII characters (for messages).
std::string Ascii(const std::string& bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 2) text += bytes[i];
  return text;
}

class SqlBuildFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override { zkSqlStartup(); }
  void TearDown() override { zkSqlShutdown(); }
  // Returns the target's message; the tests treat an empty string as success.
  static std::string Check(const std::string& bytes) {
    return zkSqlBuildFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

TEST_F(SqlBuildFuzzTest, SeedsAndTheirPrefixes) {
  const std::vector<std::string> seeds = ReadSeeds(zkSqlBuildSeedFolder());
  // Without this, an empty folder would let the loop below pass with nothing checked.
  ASSERT_FALSE(seeds.empty());
  for (const std::string& seed : seeds) {
    EXPECT_EQ(Check(seed), "") << Ascii(seed);
    // Steps by two bytes so that each prefix ends on a whole UTF-16 unit. A 6-byte seed is cut to
    // 2 and 4 bytes; its full length was checked above.
    for (size_t length = 2; length < seed.size(); length += 2)
      EXPECT_EQ(Check(seed.substr(0, length)), "") << Ascii(seed.substr(0, length));
  }
}

TEST_F(SqlBuildFuzzTest, ParserSeeds) {
  for (const std::string& seed : ReadSeeds(zkSqlBuildParseSeedFolder())) EXPECT_EQ(Check(seed), "");
}

}  // namespace
