// The node-stream fuzz target's check over its seeds: each seed reads as a
// tree and round-trips, and every prefix of it fails cleanly. With
// ZK_WRITE_FUZZ_CORPUS set to a folder, the seeds are written there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zksqlExprTestHelper.h"
#include "zksqlNodeStreamFuzz.h"
#include "zksqlSeedFolders.h"
#include "zksqlStartup.h"
#include "zkTestSample.h"

namespace {

class SqlNodeStreamFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override { zksqlRegisterFuzzNodes(); }
  void TearDown() override {
    zkUnregisterPSMClass(TzkSqlFuzzNode::StaticClassInfo());
    zkUnregisterPSMClass(TzkSqlFuzzRoot::StaticClassInfo());
  }

  // The seeds: a rich tree with every primitive, a nested list and an
  // unmarked (version 1) stream.
  std::vector<std::pair<std::string, std::string>> Seeds() {
    TzkSqlFuzzRoot root(nullptr);
    auto node = std::make_unique<TzkSqlFuzzNode>(&root);
    node->flag = true;
    node->byte = 0xFE;
    node->int32 = -7;
    node->int64 = INT64_MIN;
    node->text = std::string("a\0b", 3);
    node->shortText = "short";
    node->wide = u"\u65E5\u672C";
    auto child = std::make_unique<TzkSqlFuzzNode>(node.get());
    child->text = "child";
    node->child = std::move(child);
    node->list->Add(std::make_unique<TzkSqlFuzzNode>(node->list.get()));
    auto inner = std::make_unique<TzkSqlNodeList>(node->list.get());
    inner->Add(std::make_unique<TzkSqlFuzzNode>(inner.get()));
    node->list->Add(std::move(inner));
    std::vector<std::pair<std::string, std::string>> seeds;
    seeds.emplace_back("fuzz-node-tree", zksqlWriteNodeStream(*node));
    TzkSqlNodeList empty(&root);
    seeds.emplace_back("empty-list", zksqlWriteNodeStream(empty));
    // Unmarked: class name first, version 1.
    std::string unmarked = std::string("\x0E") + "TzkSqlFuzzNode" + std::string("\x01\x02", 2) +
                           std::string(4 + 8 + 4, '\0') + std::string(1, '\0') + std::string(4, '\0') +
                           std::string(1, '\0') + std::string(4, '\0');
    seeds.emplace_back("unmarked-v1", unmarked);
    // A search condition with every expression and predicate class that
    // streams: factors (literal, parenthesised condition, negated), terms
    // with both operators, expressions with all three, comparison, bare
    // Boolean, BETWEEN, IS and a negated factor.
    TzkSqlExprBuilder b(&root);
    auto e = b.E(b.T(toPlus, b.Int(7), b.Div(b.Float("2.5"))), b.T(toMinus, b.Int(1, true)));
    auto one = b.E1(b.Int(1));
    auto cond = b.Or(b.And(b.F(*b.Cmp(*e, roLessEqual, *b.E1(b.Str("x")))), b.F(*b.Is(*one, ikNull, true), true)),
                     b.And(b.F(*b.Between(*one, *one, *b.E1(b.Null())))),
                     b.And(b.F(*b.Bare(*b.E1(b.Paren(*b.Or()))))));
    seeds.emplace_back("condition-tree", zksqlWriteNodeStream(*cond));
    // A list of expressions (IN value lists).
    TzkSqlSimpleExpressionList list(&root);
    list.Add(b.E(b.T(toPlus, b.Str("a")), b.T(toConcat, b.Str("b"))));
    list.Add(b.E1(b.Null()));
    seeds.emplace_back("expression-list", zksqlWriteNodeStream(list));
    return seeds;
  }

  TzkSqlStarted sql_;
};

bool FuzzOne(const std::string& bytes) {
  return zksqlNodeStreamFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST_F(SqlNodeStreamFuzzTest, SeedsReadAndEveryPrefixFailsCleanly) {
  for (const auto& [name, bytes] : Seeds()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(FuzzOne(bytes));
    for (size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(FuzzOne(bytes.substr(0, cut))) << cut;
  }
}

TEST_F(SqlNodeStreamFuzzTest, MutatedSeedsReadOrFailCleanly) {
  // Every byte of every seed replaced by a few telling values (lengths and
  // counts become huge, negative or zero; marks and names change). Under
  // the sanitizers every fourth (byte, value) pair: each byte still gets a
  // value, and the value rotates from byte to byte.
  const uint64_t stride = zkTestSampleStride(4);
  uint64_t point = 0;
  for (const auto& [name, bytes] : Seeds()) {
    SCOPED_TRACE(name);
    for (size_t at = 0; at < bytes.size(); ++at) {
      for (const char value : {'\x00', '\x01', '\x7F', '\x80', '\xFF'}) {
        if (point++ % stride != 0) continue;
        std::string mutated = bytes;
        mutated[at] = value;
        (void)FuzzOne(mutated);  // traps on a finding
      }
    }
  }
}

TEST_F(SqlNodeStreamFuzzTest, CommittedSeedsAreTheCurrentOnes) {
  const char* folder = std::getenv("ZK_WRITE_FUZZ_CORPUS");
  for (const auto& [name, bytes] : Seeds()) {
    SCOPED_TRACE(name);
    if (folder) {
      std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(out.good());
    }
    std::ifstream in(std::string(zkSqlNodeStreamSeedFolder()) + "/" + name, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing seed";
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, bytes);
    EXPECT_TRUE(FuzzOne(stored));
  }
}

}  // namespace
