// Expression and condition trees from SQL text for the expression tests:
// the text goes through the scanner, the parser and the tree builder as a
// select item or the WHERE condition of a query over a test table, and the
// helper hands out the node the builder made of it. Nothing is prepared:
// the tests evaluate literals, parameters and operators as built.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllWideString.h"
#include "zksqlBlock.h"
#include "zksqlCondExp.h"
#include "zksqlPredicates.h"
#include "zksqlTableExp.h"

class TzkSqlTextTrees {
 public:
  // The block of `text`; the test fails on a scan or parse error (and gets
  // an empty block). The block, its tokens and its text live as long as
  // this object.
  TzkSqlBlock& Build(std::string_view text) {
    Built& built = Parse(text);
    if (built.Parser) built.Block = zkSqlBuild(*built.Parser, std::u16string_view(built.Text));
    if (!built.Block) built.Block = std::make_unique<TzkSqlBlock>();
    return *built.Block;
  }
  // The builder's message for `text` (empty when it built).
  std::string BuildError(std::string_view text) {
    Built& built = Parse(text);
    if (!built.Parser) return "(no parse)";
    try {
      built.Block = zkSqlBuild(*built.Parser, std::u16string_view(built.Text));
    } catch (const Exception& e) {
      return e.Message();
    }
    return {};
  }

  // The first SELECT of "SELECT <items> FROM T" with `tail` after it.
  TzkSqlSELECT& Select(std::string_view items, std::string_view tail = "") {
    TzkSqlBlock& block = Build("SELECT " + std::string(items) + " FROM T" + std::string(tail));
    EXPECT_EQ(block.GetStatementCount(), 1) << items;
    auto& exp = dynamic_cast<TzkSqlTableExp&>(*block.GetStatement(0));
    return *exp.Query->Term->First->Select;
  }
  // The condition of select item `i` of `s` (a condition factor).
  static TzkSqlCondExp& ItemCondition(TzkSqlSELECT& s, int32_t i = 0) {
    auto& factor = dynamic_cast<TzkSqlFacCond&>(*s.SelectList->GetItem(i)->Expression->GetTerm(0)->GetFactor(0));
    return *factor.Condition();
  }
  // The one predicate of a condition of one term of one factor.
  static TzkSqlCP& Predicate(TzkSqlCondExp& c) {
    EXPECT_EQ(c.GetTermCount(), 1);
    EXPECT_EQ(c.GetTerm(0)->GetFactorCount(), 1);
    return *c.GetTerm(0)->GetFactor(0)->Predicate();
  }
  // The bare value of select item `i` of `s`.
  static TzkSqlSimpleExpression& ItemValue(TzkSqlSELECT& s, int32_t i) {
    auto& cp = dynamic_cast<TzkSqlCPSimple&>(Predicate(ItemCondition(s, i)));
    EXPECT_TRUE(cp.IsBareBoolean());
    return *cp.Left;
  }
  // The value expression `text` as the builder makes it (a select item's
  // bare value); its owner root is the statement, its parameters number in
  // text order from 0 and take their values from Block().SetParam.
  TzkSqlSimpleExpression& Expr(std::string_view text) { return ItemValue(Select(text), 0); }
  // The operand of the one factor of the expression `text` (a special
  // function, an aggregate, a literal), copied under `parent`: the copy
  // keeps its token references (they live as long as this object) and
  // resolves its columns and parameters through the root above `parent`.
  template <class T>
  std::unique_ptr<T> Copy(std::string_view text, TzkSqlNode* parent) {
    TzkSqlSimpleExpression& e = Expr(text);
    EXPECT_EQ(e.GetTermCount(), 1) << text;
    TzkSqlNode* operand = e.GetTerm(0)->GetFactor(0)->Operand();
    auto* typed = dynamic_cast<T*>(operand);
    EXPECT_NE(typed, nullptr) << text << ": " << (operand ? operand->ClassName() : "none");
    if (!typed) return nullptr;
    std::unique_ptr<TzkSqlNode> copy = typed->Clone(parent);
    return std::unique_ptr<T>(static_cast<T*>(copy.release()));
  }
  // The expression `text` copied under `parent`.
  std::unique_ptr<TzkSqlSimpleExpression> CopyExpr(std::string_view text, TzkSqlNode* parent) {
    std::unique_ptr<TzkSqlNode> copy = Expr(text).Clone(parent);
    return std::unique_ptr<TzkSqlSimpleExpression>(static_cast<TzkSqlSimpleExpression*>(copy.release()));
  }
  // The one predicate of the search condition `text`, as class P, copied
  // under `parent` (as Copy).
  template <class P>
  std::unique_ptr<P> CopyPred(std::string_view text, TzkSqlNode* parent) {
    std::unique_ptr<TzkSqlNode> copy = Pred<P>(text).Clone(parent);
    return std::unique_ptr<P>(static_cast<P*>(copy.release()));
  }
  // The search condition `text` (the WHERE condition).
  TzkSqlCondExp& Cond(std::string_view text) { return *Select("*", " WHERE " + std::string(text)).Where; }
  // The one predicate of the search condition `text`, as class P.
  template <class P>
  P& Pred(std::string_view text) {
    return dynamic_cast<P&>(Predicate(Cond(text)));
  }
  // The block last built.
  TzkSqlBlock& Block() { return *built_.back()->Block; }

 private:
  struct Built {
    TzkWideString Text;
    std::unique_ptr<TTokenList> List;
    std::unique_ptr<TzkSQLParser> Parser;
    std::unique_ptr<TzkSqlBlock> Block;
  };
  Built& Parse(std::string_view text) {
    auto built = std::make_unique<Built>();
    built->Text = zkStringToWideString(text, 65001);  // the test sources are UTF-8
    TzkSQLTokenizer tokenizer;
    const bool scanned = tokenizer.Tokenize(built->Text.data(), built->Text.size(), built->List, false);
    EXPECT_TRUE(scanned) << text;
    if (scanned) {
      auto parser = std::make_unique<TzkSQLParser>(built->List.get());
      if (parser->Parse())
        built->Parser = std::move(parser);
      else
        ADD_FAILURE() << text << ": " << zkSqlSyntaxErrorMessage(*built->List, *parser);
    }
    built_.push_back(std::move(built));
    return *built_.back();
  }

  std::vector<std::unique_ptr<Built>> built_;
};
