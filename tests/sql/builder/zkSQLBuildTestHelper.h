// Building SQL text into node trees for the builder tests: scan, parse,
// build; a one-line-per-node dump of a tree; the round trips every built
// statement must survive (node stream, copy).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "zkSQLBuild.h"
#include "zkSQLNodeWalk.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllStreams.h"
#include "zkllWideString.h"
#include "zksqlExprNodes.h"
#include "zksqlNodeStream.h"
#include "zksqlNodeStreamFuzz.h"
#include "zksqlStartup.h"

class SqlBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { zkSqlStartup(); }
  void TearDown() override {
    block_.reset();
    parser_.reset();
    list_.reset();
    zkSqlShutdown();
  }

  // The block of `text`; the test fails on a scan or parse error.
  TzkSqlBlock& Build(std::string_view text) {
    Parse(text);
    block_ = zkSqlBuild(*parser_, std::u16string_view(text_));
    return *block_;
  }
  // The builder's message for `text` (empty when it built); no block is
  // handed out on failure.
  std::string BuildError(std::string_view text) {
    Parse(text);
    try {
      block_ = zkSqlBuild(*parser_, std::u16string_view(text_));
    } catch (const Exception& e) {
      EXPECT_EQ(block_, nullptr);
      return e.Message();
    }
    return {};
  }
  // The SQL text of the first statement of `text`.
  std::string Sql(std::string_view text) { return zkSqlNodeText(*Build(text).GetStatement(0)); }
  TzkSqlRootNode& First(std::string_view text) {
    TzkSqlBlock& block = Build(text);
    EXPECT_GE(block.GetStatementCount(), 1);
    return *block.GetStatement(0);
  }

  void Parse(std::string_view text) {
    block_.reset();
    text_ = zkStringToWideString(text);
    TzkSQLTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.Tokenize(text_.data(), text_.size(), list_, false)) << text;
    parser_ = std::make_unique<TzkSQLParser>(list_.get());
    ASSERT_TRUE(parser_->Parse()) << zkSqlSyntaxErrorMessage(*list_, *parser_);
  }

  TzkWideString text_;
  std::unique_ptr<TTokenList> list_;
  std::unique_ptr<TzkSQLParser> parser_;
  std::unique_ptr<TzkSqlBlock> block_;
};

// Every statement of the block: stream → read back → Equals; Clone →
// Equals; the copy's SQL text equals the original's.
inline void ExpectRoundTrips(const TzkSqlBlock& block) {
  for (int32_t i = 0; i < block.GetStatementCount(); ++i) {
    const TzkSqlRootNode& statement = *block.GetStatement(i);
    TzkSqlBlock holder;
    std::string bytes;
    bool streamed = true;
    try {
      bytes = zksqlWriteNodeStream(statement);
    } catch (const Exception& e) {
      // A statement holding "?" has no stream form.
      EXPECT_EQ(e.Message(), SSqlParamNotStreamable) << zkSqlNodeText(statement);
      streamed = false;
    }
    if (streamed) {
      TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
      TzkSqlPSMReader reader(stream);
      std::unique_ptr<TzkSqlNode> back = reader.ReadNode(&holder);
      // A statement whose stream form loses a field (a database qualifier
      // of a DDL statement) says so; it reads back, unequal.
      if (statement.KeepsMeaningInNodeStream()) {
        EXPECT_TRUE(statement.Equals(*back)) << zkSqlNodeText(statement) << "\n read back: " << zkSqlNodeText(*back);
      }
    }
    std::unique_ptr<TzkSqlNode> copy = statement.Clone(&holder);
    EXPECT_TRUE(statement.Equals(*copy)) << zkSqlNodeText(statement);
    EXPECT_EQ(zkSqlNodeText(*copy), zkSqlNodeText(statement));
  }
}

// One line per node that EnumerateNodes reports (lists and query-term
// wrappers report their items only): indented by the reported nodes above
// it, the class name.
inline std::string DumpTree(TzkSqlNode& root) {
  std::string out;
  ForEachReportedNode(root, [&](TzkSqlNode& node, int depth) {
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + std::string(node.ClassName()) + "\n";
  });
  return out;
}
