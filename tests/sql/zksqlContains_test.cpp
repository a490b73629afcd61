// Full-text CONTAINS, built from SQL text: the nodes (stream, text,
// equality), the hand-over rules of conditions, and the search over a real
// full-text index of a disk table (main-index token index "Words",
// MaxTokenSize 20, words split at separators), and the node-stream fuzz
// seed of the CONTAINS classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "zksdFulltextDescriptors.h"
#include "zksdTokenKeyDescriptors.h"
#include "zksqlExprTextHelper.h"
#include "zksqlNodeSeedTest.h"
#include "zksqlRefNrSet.h"
#include "zksqlRowRangesFixture.h"
#include "zksrTestFulltext.h"
#include "zkllStreams.h"

namespace {

using V = TzkVariant;

// One word factor: a string literal, NULL, or negated.
struct Word {
  const char* text;  // nullptr: NULL
  bool negated = false;
};

// Fills a table with five short documents and builds CONTAINS predicates over it. Search runs one
// predicate and returns the Loc numbers of the rows found, so expected results are written as
// record numbers.
class ContainsTest : public SqlRowRangeTestBase {
 protected:
  void SetUp() override {
    SqlRowRangeTestBase::SetUp();
    // The base SetUp must have run and the dictionary must be filled before Table creates the
    // table from it.
    zkBuildTestFulltextDictionary(dict_);
    t_ = &Table("Docs", dict_, "");
    // The array position gives Loc: the text at index 0 belongs to record 1. Record 4 has no text,
    // which tells a record without words apart from one that lacks a certain word.
    const char* texts[] = {"alpha beta", "beta gamma", "gamma delta", nullptr, "epsilon supercalifragilisticexpialidocious"};
    for (uint32_t i = 0; i < 5; ++i) {
      t_->InitRecord();
      t_->FieldByName("Loc")->SetValue(V::FromInteger(static_cast<int32_t>(i + 1)), true, false);
      // For the null entry Memo is not set at all, so the record is stored without any text.
      if (texts[i]) t_->FieldByName("Memo")->SetValue(V::FromString(texts[i]), true, false);
      // A failed insert ends the setup, since all row numbers expected later rest on these five
      // records.
      ASSERT_EQ(0, t_->InsertRecord(true)) << Parked();
    }
  }

  // CONTAINS(index, terms...): each term a list of words joined by AND, the
  // terms by OR; built from SQL text and copied under the fixture's root.
  std::unique_ptr<TzkSqlCPContains> Contains(const char* index, std::vector<std::vector<Word>> terms) {
    std::string text = std::string("CONTAINS(") + index + ", ";
    // No parentheses are needed around a term, because AND binds tighter than OR.
    for (size_t t = 0; t < terms.size(); ++t) {
      if (t > 0) text += " OR ";
      for (size_t f = 0; f < terms[t].size(); ++f) {
        const Word& w = terms[t][f];
        if (f > 0) text += " AND ";
        if (w.negated) text += "NOT ";
        // NULL is written without quotes, so it arrives as the literal and not as a word. Words go
        // in as they are, so they must not contain a quote character.
        text += w.text ? "'" + std::string(w.text) + "'" : std::string("NULL");
      }
    }
    return text_.CopyPred<TzkSqlCPContains>(text + ")", &root_);
  }
  // The search condition `text` copied under the fixture's root.
  std::unique_ptr<TzkSqlCondExp> Cond(const std::string& text) {
    std::unique_ptr<TzkSqlNode> copy = text_.Cond(text).Clone(&root_);
    // A unique_ptr cannot be downcast directly, so the node is released and wrapped again at once,
    // and ownership passes to the result.
    return std::unique_ptr<TzkSqlCondExp>(static_cast<TzkSqlCondExp*>(copy.release()));
  }

  // The Loc values of the search's rows, sorted.
  std::vector<std::string> Search(TzkSqlCPContains& cp, int stopAfter = -1) {
    // The callback is a lambda without captures and gets its data through a void pointer, so all
    // it needs is gathered here. The struct outlives the search, which ends before this method
    // returns.
    struct State {
      TzkSqlTableProxy* table;
      std::vector<std::string> locs;
      int stopAfter;
    } state{t_, {}, stopAfter};
    TzkSqlRefNrSet result;
    zkSqlRunContainsSearch(
        *t_, cp, &context_, result,
        [](void* data, TzkSqlContext*) {
          auto& s = *static_cast<State*>(data);
          TzkVariant loc;
          // The callback reads Loc from the table proxy, so the search must have positioned it on
          // the found record before calling.
          s.table->FieldByName("Loc")->GetValue(nullptr, loc);
          s.locs.push_back(loc.AsAnsiString());
          // Returning false ends the search. With a limit of 1 the first row makes 1 < 1 false;
          // the default of -1 never stops it.
          return s.stopAfter < 0 || static_cast<int>(s.locs.size()) < s.stopAfter;
        },
        &state);
    // Rows come in the order of the search, so they are sorted for a stable comparison. Duplicates
    // are kept and would show up as an error.
    std::sort(state.locs.begin(), state.locs.end());
    return state.locs;
  }

  TzkDataDictionary dict_;
  TzkSqlTableProxy* t_ = nullptr;
  TzkSqlTextTrees text_;
};

using Rows = std::vector<std::string>;

// Checks the set logic of a search: words joined by AND intersect within a term, negated words are
// subtracted, and the terms are united without repeating a record.
TEST_F(ContainsTest, SearchesCombineWordSetsPerTermAndUniteTheTerms) {
  struct Case {
    const char* what;
    std::vector<std::vector<Word>> terms;
    Rows rows;
  };
  // In "beta AND NOT alpha OR delta", beta gives 1 and 2, removing alpha's 1 leaves 2, and delta
  // adds 3. A NOT on its own starts from the records that have words, so record 4 is missing from
  // the result. The 34-letter word exceeds the token size of 20, so the stored and the searched
  // form must be cut alike to meet.
  const std::vector<Case> cases = {
      {"alpha OR beta: each record once", {{{"alpha"}}, {{"beta"}}}, {"1", "2"}},
      {"NOT alpha: not the wordless record", {{{"alpha", true}}}, {"2", "3", "5"}},
      {"alpha AND alpha", {{{"alpha"}, {"alpha"}}}, {"1"}},
      {"beta AND NOT alpha OR delta", {{{"beta"}, {"alpha", true}}, {{"delta"}}}, {"2", "3"}},
      {"gamma AND beta", {{{"gamma"}, {"beta"}}}, {"2"}},
      {"a NULL word: its term gives nothing", {{{"alpha"}, {nullptr}}, {{"gamma"}}}, {"2", "3"}},
      {"NOT NULL word first", {{{nullptr, true}}}, {}},
      {"the empty word", {{{""}}}, {}},
      {"a word beyond the key's token size finds its cut form",
       {{{"supercalifragilisticexpialidocious"}}}, {"5"}},
      {"an unknown word", {{{"omega"}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cp = Contains("Words", c.terms);
    EXPECT_EQ(Search(*cp), c.rows);
    // The search leaves its index selected on the table but must remove the range it used; a range
    // left active would hide records from whoever uses the cursor next.
    EXPECT_EQ(t_->GetActiveIndexName(), "Words");
    EXPECT_FALSE(t_->GetTableCursor()->RangeStart().active);
  }
}

TEST_F(ContainsTest, TheCallbackStopsTheSearch) {
  // Beta finds records 1 and 2 and gamma finds 2 and 3, so the full result would be three rows;
  // the callback stops it after one.
  auto cp = Contains("Words", {{{"beta"}}, {{"gamma"}}});
  EXPECT_EQ(Search(*cp, 1).size(), 1u);
}

TEST_F(ContainsTest, OnlyAFullTextIndexAnswersASearch) {
  auto cp = Contains("Loc", {{{"alpha"}}});
  try {
    // The index name is not checked while the predicate is built; the error appears when the
    // search runs.
    Search(*cp);
    FAIL();
  } catch (const EzkSqlException& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "The index \"Loc\" is not a full-text index. Only full-text indices can be used in a CONTAINS clause"),
              std::string::npos);
  }
  auto missing = Contains("Nope", {{{"alpha"}}});
  // An index that does not exist fails with another exception class than one of the wrong kind, so
  // callers can tell the two apart.
  EXPECT_THROW(Search(*missing), EzkSqlDatabaseProxyException);
}

TEST_F(ContainsTest, ConditionsHandOverALoneContainsOnly) {
  // Compares the whole message, and reports a missing exception without ending the test, so the
  // later conditions are still checked.
  auto expect = [](const std::function<void()>& f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  auto lone = Cond("CONTAINS(Words, 'alpha')");
  // The predicate is handed over only when it is the whole condition, so the search result needs
  // no combining with other predicates.
  EXPECT_NE(lone->GetContainsPredicate(), nullptr);
  auto andCond = Cond("CONTAINS(Words, 'alpha') AND Loc = 1");
  // An AND or OR next to CONTAINS raises instead of returning null. A null would tell the caller
  // that there is no CONTAINS at all.
  expect([&] { andCond->GetContainsPredicate(); }, SSqlContainsAnd);
  auto orCond = Cond("CONTAINS(Words, 'alpha') OR Loc = 1");
  expect([&] { orCond->GetContainsPredicate(); }, SSqlContainsOr);
  // x = 1 AND y = 2 without CONTAINS: nothing to hand over, no error.
  auto plain = Cond("Loc = 1 AND Loc = 1 OR Loc = 1");
  EXPECT_EQ(plain->GetContainsPredicate(), nullptr);
  // NOT CONTAINS is not handed over; evaluated, it raises.
  auto negated = Cond("NOT CONTAINS(Words, 'alpha')");
  EXPECT_EQ(negated->GetContainsPredicate(), nullptr);
  expect([&] { negated->Evaluate(&context_); }, SSqlContainsNotHere);
  // Even a CONTAINS that can be handed over raises when evaluated as an ordinary predicate; it is
  // answered by the search, not row by row.
  expect([&] { lone->Evaluate(&context_); }, SSqlContainsNotHere);
}

TEST_F(ContainsTest, NodesStreamCompareAndEmitTheirText) {
  auto cp = Contains("Words", {{{"a"}, {"b", true}}, {{"c"}}});
  // The factors print their own spacing, so the text is compared exactly and differs from the SQL
  // that was parsed.
  EXPECT_EQ(zkSqlTestText(*cp), "CONTAINS(Words, 'a'AND  NOT 'b'OR  'c')");
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(*cp);
  stream.SetPosition(0);
  TzkSqlPSMReader reader(stream);
  auto back = reader.ReadNode(&root_);
  // ASSERT because the comparisons after it make sense only if the tree was read back whole.
  ASSERT_TRUE(back->Equals(*cp));
  EXPECT_EQ(zkSqlTestText(*back), zkSqlTestText(*cp));
  EXPECT_TRUE(cp->Clone(&root_)->Equals(*cp));

  auto upper = Contains("WORDS", {{{"a"}, {"b", true}}, {{"c"}}});
  // Index names compare without regard to case, while a negation, a missing term or another index
  // name makes the predicates unequal.
  EXPECT_TRUE(upper->Equals(*cp));
  EXPECT_FALSE(Contains("Words", {{{"a"}, {"b"}}, {{"c"}}})->Equals(*cp));
  EXPECT_FALSE(Contains("Words", {{{"a"}, {"b", true}}})->Equals(*cp));
  EXPECT_FALSE(Contains("Other", {{{"a"}, {"b", true}}, {{"c"}}})->Equals(*cp));

  upper->SetIndexName("WORDS");
  EXPECT_EQ(upper->GetIndexName(), "WORDS");
  // Equals would not notice a change of case in the name, so the copied name is read back directly
  // to prove that Assign took it over.
  cp->Assign(*upper);
  EXPECT_EQ(cp->GetIndexName(), "WORDS");
  EXPECT_EQ(cp->GetName(), "CONTAINS");
  EXPECT_FALSE(cp->IsValidFilter());
}

}  // namespace

// ---- Node-stream fuzz seed ----------------------------------------------------------------

namespace {

// CONTAINS(ix, 'a' AND NOT 'b' OR 'c') and one with an empty term.
std::string ContainsSeed() {
  // The trees are built node by node rather than from SQL text, which allows a term with no factor
  // in it.
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  TzkSqlNodeList list(&root);
  auto add = [&](std::vector<std::vector<std::pair<const char*, bool>>> terms) {
    auto cp = std::make_unique<TzkSqlCPContains>(&list);
    cp->SetIndexName("ix");
    for (const auto& words : terms) {
      auto term = std::make_unique<TzkSqlFullTextSearchTerm>(cp.get());
      for (const auto& [word, negated] : words) {
        auto factor = std::make_unique<TzkSqlFullTextSearchFactor>(term.get());
        // The literal is moved under the factor, which then owns it; each node is created with its
        // parent already known.
        factor->Expression = b.Adopt(*b.E1(b.Str(word)), factor.get());
        factor->Negated = negated;
        term->AddFactor(std::move(factor));
      }
      // The term is handed over only after its factors are in place, because the move leaves the
      // local pointer empty.
      cp->AddTerm(std::move(term));
    }
    list.Add(std::move(cp));
  };
  add({{{"a", false}, {"b", true}}, {{"c", false}}});
  // One term with an empty word list, so the stream also covers a factor count of zero.
  add({{}});
  return zksqlWriteNodeStream(list);
}

using SqlContainsSeedTest = SqlNodeSeedTest;

TEST_F(SqlContainsSeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(ContainsSeed()); }

// Any change to the trees above or to the way nodes are streamed alters these bytes, and the
// committed seed must then be renewed along with it.
TEST_F(SqlContainsSeedTest, CommittedSeedIsTheCurrentOne) { ExpectCommittedSeed(ContainsSeed(), "contains-tree"); }

}  // namespace
