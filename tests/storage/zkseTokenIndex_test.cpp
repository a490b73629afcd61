// Token indexes on the B*-tree: never rebuilt from records, prefix search
// over token keys, and a cursor path on a record of a main-index token
// index (records give no key there, so the path stays on the record by
// reference).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkllBde.h"
#include "zksdKeyEngineToken.h"
#include "zksdTokenKeyDescriptors.h"
#include "zkseIndexTestSupport.h"
#include "zksdStartup.h"

namespace {

class TokenIndexTest : public IndexTest {
 protected:
  TokenIndexTest() {
    zkDictionaryStartup();
  }
  ~TokenIndexTest() override {
    zkDictionaryShutdown();
  }

  // Index 1: A; index 2: a main-index token index with duplicates.
  void CreateTables() {
    AddCompIndex("A", zkDuplicatesAllowed, {fieldA_});
    Indices().AddIndex("Words", 0, zkDuplicatesAllowed, "", &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
    CreateEngine();
  }
  const TzkMainIndexTokenKeyEngine& Token() {
    return dynamic_cast<const TzkMainIndexTokenKeyEngine&>(Engine().GetIndexEngine(2)->KeyEngine());
  }
  void AddWord(std::u16string_view word, int64_t refNr) {
    TzkKeyBuffer key(Token());
    Token().BuildTokenKey(word, 0, key.Get());
    ASSERT_TRUE(Tree(2).InsertKey(Tx(), key.Get(), nullptr, refNr));
  }
  // The RefNrs of the entries whose token starts with `prefix`, in order.
  std::vector<int64_t> PrefixHits(std::u16string_view prefix) {
    TzkKeyBuffer key(Token());
    Token().BuildTokenKey(prefix, 0, key.Get());
    const auto partial = static_cast<int32_t>(prefix.size());
    std::unique_ptr<TzkBaseIndexPath> path = Tree(2).CreatePath();
    std::vector<int64_t> hits;
    if (!Tree(2).FindKey(&Tx(), key.Get(), nullptr, zkFindFirstNotBelow, *path, 0, 0, partial)) return hits;
    while (path->IsOnRecord() && Token().CompareKeys(path->Key(), key.Get(), 0, partial) == 0) {
      hits.push_back(path->RefNr());
      if (!Tree(2).NextKey(&Tx(), *path, nullptr)) break;
    }
    return hits;
  }
};

TEST_F(TokenIndexTest, TokenIndexesAreNeverRebuiltFromRecords) {
  CreateTables();
  EXPECT_TRUE(Engine().GetIndexEngine(1)->CanRebuild());
  EXPECT_FALSE(Engine().GetIndexEngine(2)->CanRebuild());
}

TEST_F(TokenIndexTest, RecordsAddNoTokenKeysAndPrefixSearchFindsStoredTokens) {
  CreateTables();
  ASSERT_EQ(InsertRecord(1, Record(1)), 0u);
  ASSERT_EQ(InsertRecord(2, Record(2)), 0u);
  int64_t count = -1;
  Tree(2).GetKeyCount(&Tx(), count);
  EXPECT_EQ(count, 0);
  // Enough words for several leaves.
  for (int64_t r = 1; r <= 400; ++r) {
    const char16_t word[] = {u'w', static_cast<char16_t>(u'a' + r % 26), static_cast<char16_t>(u'a' + r / 26 % 26)};
    AddWord(std::u16string_view(word, 3), r);
  }
  AddWord(u"data", 1001);
  AddWord(u"database", 1002);
  AddWord(u"databases-and-more-than-twenty", 1003);
  AddWord(u"dat", 1004);
  EXPECT_EQ(PrefixHits(u"data"), (std::vector<int64_t>{1001, 1002, 1003}));
  EXPECT_EQ(PrefixHits(u"databasesXXX"), std::vector<int64_t>{});
  EXPECT_EQ(PrefixHits(u"wa").size(), 15u);  // r = 26, 52, ..., 390
  CheckTree(2);
}

TEST_F(TokenIndexTest, ACursorPathStaysOnItsRecordByReference) {
  CreateTables();
  ASSERT_EQ(InsertRecord(7, Record(7)), 0u);
  AddWord(u"seven", 7);
  std::unique_ptr<TzkBaseIndexPath> path = Tree(2).CreatePath();
  const TzkBytes record = Record(7);
  // After an insert or GotoRecordByID the server places the path on the
  // record; a token index has no key for it.
  ASSERT_EQ(path->SetToRecord(record.data(), 7), 0u);
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_FALSE(path->KeyValid());
  Tree(2).RefreshPath(&Tx(), *path);
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->RefNr(), 7);
  EXPECT_EQ(path->GetRecordStatus(), 0u);
}

}  // namespace
