// The node base: links, lists, error helpers and the SQL text helpers.
#include <gtest/gtest.h>

#include "zksqlExprTestHelper.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zkSQLTok.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksqlBase.h"
#include "zksqlStartup.h"
#include "zksqlTestNodes.h"

namespace {

class SqlNodeTest : public ::testing::Test {
 protected:
  std::unique_ptr<TzkSqlTestLeaf> Leaf(TzkSqlNode* parent, std::string_view name, int32_t number) {
    auto leaf = std::make_unique<TzkSqlTestLeaf>(parent);
    leaf->name.Set(name);
    leaf->number = number;
    return leaf;
  }
  std::string Message(const std::function<void()>& action) {
    try {
      action();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(no exception)";
  }

  TzkSqlStarted sql_;
  TzkSqlTestRoot root_{nullptr};
};

TEST_F(SqlNodeTest, OwnerRootComesFromTheParent) {
  auto list = std::make_unique<TzkSqlNodeList>(&root_);
  EXPECT_EQ(list->OwnerRoot(), &root_);
  auto leaf = Leaf(list.get(), "a", 1);
  EXPECT_EQ(leaf->Parent(), list.get());
  EXPECT_EQ(leaf->OwnerRoot(), &root_);
  EXPECT_EQ(root_.OwnerRoot(), nullptr);
  // A parent without an owner root is a broken contract.
  TzkSqlNodeList freeStanding(nullptr);
  EXPECT_THROW(TzkSqlTestLeaf{&freeStanding}, EAssertionFailed);
}

TEST_F(SqlNodeTest, ListOrderOwnershipAndEquality) {
  TzkSqlNodeList list(&root_);
  const int before = TzkSqlTestLeaf::Live();
  list.Add(Leaf(&list, "a", 1));
  list.Add(Leaf(&list, "c", 3));
  list.Insert(1, Leaf(&list, "b", 2));
  ASSERT_EQ(list.GetCount(), 3);
  TzkWideString text;
  list.EmitSQL(text);
  EXPECT_EQ(text, u"a, b, c");
  EXPECT_EQ(list.IndexOf(list.GetItem(2)), 2);

  auto copy = list.Clone(&root_);
  EXPECT_TRUE(list.Equals(*copy));
  EXPECT_TRUE(zkSqlNodesEqual(&list, copy.get()));
  auto* copyList = static_cast<TzkSqlNodeList*>(copy.get());
  EXPECT_EQ(copyList->GetItem(0)->Parent(), &root_);  // copies get the list parent

  // Same items in another order are not equal.
  TzkSqlNodeList reordered(&root_);
  reordered.Add(Leaf(&reordered, "b", 2));
  reordered.Add(Leaf(&reordered, "a", 1));
  reordered.Add(Leaf(&reordered, "c", 3));
  EXPECT_FALSE(list.Equals(reordered));
  EXPECT_EQ(TzkSqlTestLeaf::Live(), before + 9);

  // Extract hands an owned item over; Clear frees the rest.
  std::unique_ptr<TzkSqlNode> taken = list.Extract(0);
  EXPECT_EQ(list.GetCount(), 2);
  list.Clear();
  EXPECT_EQ(TzkSqlTestLeaf::Live(), before + 7);
  taken.reset();
  EXPECT_EQ(TzkSqlTestLeaf::Live(), before + 6);

  // A list that does not own its items leaves them alone.
  auto item = Leaf(&root_, "x", 0);
  {
    TzkSqlNodeList view(&root_);
    view.SetOwnsItems(false);
    view.Add(std::unique_ptr<TzkSqlNode>(item.get()));
  }
  EXPECT_EQ(item->name.Get(), "x");
  EXPECT_TRUE(zkSqlNodesEqual(nullptr, nullptr));
  EXPECT_FALSE(zkSqlNodesEqual(item.get(), nullptr));
  EXPECT_FALSE(zkSqlNodeListsEqual(&list, nullptr));
}

// A list grows its room by doubling: adding n items takes n node
// allocations and a few for the list, not one per item.
TEST_F(SqlNodeTest, AListGrowsItsRoomByDoubling) {
  for (const int count : {1, 5, 1000, 5000}) {
    TzkSqlNodeList list(&root_);
    zkFailAllocationForTesting(0);
    for (int i = 0; i < count; ++i) list.Add(Leaf(&list, "a", i));
    const uint64_t allocations = zkAllocationCountForTesting();
    zkStopAllocationFailuresForTesting();
    ASSERT_EQ(list.GetCount(), count);
    EXPECT_EQ(static_cast<TzkSqlTestLeaf*>(list.GetItem(count - 1))->number, count - 1);
    EXPECT_LE(allocations, static_cast<uint64_t>(count) + 16) << count;
  }
}

TEST_F(SqlNodeTest, AssignChecksTheSourceClass) {
  auto leaf = Leaf(&root_, "a", 1);
  auto list = std::make_unique<TzkSqlNodeList>(&root_);
  EXPECT_EQ(Message([&] { leaf->Assign(*list); }), "TzkSqlNodeList not compatible with TzkSqlTestLeaf");
  // A descendant is accepted.
  TzkSqlTestLeafV2 derived(&root_);
  derived.name.Set("d");
  leaf->Assign(derived);
  EXPECT_EQ(leaf->name.Get(), "d");
}

TEST_F(SqlNodeTest, TokenNamesDropTheTokenOnlyWhenTheTextChanges) {
  std::unique_ptr<TTokenList> tokens;
  TzkSQLTokenizer tokenizer;
  const std::u16string text = u"  \"My Col\"";
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), tokens, false));
  TzkSqlTokenName name;
  name.SetToken(tokens->GetToken(0));
  EXPECT_EQ(name.Get(), "My Col");
  EXPECT_EQ(name.PosText(), " at line 1, pos 3");
  name.Set("My Col");
  EXPECT_NE(name.Token(), nullptr);
  name.Set("my col");
  EXPECT_EQ(name.Token(), nullptr);
  EXPECT_EQ(name.Get(), "my col");
  EXPECT_EQ(name.PosText(), "");

  // A token the default code page cannot hold: reading raises with its
  // position, setting a new name replaces it.
  const std::u16string wide = u"\u65E5";
  ASSERT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), tokens, false));
  name.SetToken(tokens->GetToken(0));
  EXPECT_THROW((void)name.Get(), EConvertError);
  name.Set("x");
  EXPECT_EQ(name.Get(), "x");
}

// A name read from its token, whatever the token's length and quoting,
// also when the name held a text before it took the token, and in a copy.
TEST_F(SqlNodeTest, TokenNamesReadTheirTokensTextAtAnyLength) {
  struct Case {
    std::u16string text;
    std::string name;
  };
  const Case cases[] = {
      {u"ab", "ab"},
      {u"\"a b\"", "a b"},
      {u"abcdefghijklmno", "abcdefghijklmno"},
      {u"abcdefghijklmnop", "abcdefghijklmnop"},
      {u"\"abcdefghijklmnop\"", "abcdefghijklmnop"},
      {u"\"a name that is a good deal longer than the short room\"",
       "a name that is a good deal longer than the short room"},
  };
  TzkSQLTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TTokenList> tokens;
    ASSERT_TRUE(tokenizer.Tokenize(c.text.data(), c.text.size(), tokens, false));
    TzkSqlTokenName name;
    name.Set("earlier");
    name.SetToken(tokens->GetToken(0));
    EXPECT_EQ(name.Get(), c.name);
    const TzkSqlTokenName copy = name;
    EXPECT_EQ(copy.Get(), c.name);
    EXPECT_EQ(copy.Token(), tokens->GetToken(0));
    name.Set(c.name);
    EXPECT_EQ(name.Token(), tokens->GetToken(0));
    name.Set(c.name + "x");
    EXPECT_EQ(name.Token(), nullptr);
    EXPECT_EQ(name.Get(), c.name + "x");
    // Taken again after a text of its own.
    name.SetToken(tokens->GetToken(0));
    EXPECT_EQ(name.Get(), c.name);
  }
}

TEST_F(SqlNodeTest, ErrorHelpersWithAndWithoutToken) {
  std::unique_ptr<TTokenList> tokens;
  TzkSQLTokenizer tokenizer;
  const std::u16string text = u"x\n  \"Orders\"";
  ASSERT_TRUE(tokenizer.Tokenize(text.data(), text.size(), tokens, false));
  const TToken* token = tokens->GetToken(1);
  TzkSqlTestLeaf node(&root_);
  struct Case {
    std::function<void()> action;
    std::string message;
  };
  const Case cases[] = {
      {[&] { node.RaiseStatementError("bad"); }, "Error in statement: bad"},
      {[&] { node.RaiseUnknownColumn("c"); }, "Error in statement: Unknown column: c"},
      {[&] { node.RaiseUnknownQualifiedColumn("t", "c"); }, "Error in statement: Unknown column: t.c"},
      {[&] { node.RaiseUnresolvedIdentifier("\"t\"", "'c'", " at line 1, pos 2"); },
       "Error in statement: Unable to resolve the identifier \"t\".\"c\" at line 1, pos 2"},
      {[&] { node.RaiseUnresolvedIdentifier("", "c", ""); },
       "Error in statement: Unable to resolve the identifier \"c\""},
      {[&] { node.RaiseUnknownColumnAt(token); }, "Error in statement: Unknown column \"Orders\" at line 2, pos 3"},
      {[&] { node.RaiseUnknownColumnAt(nullptr); }, "Error in statement: Unknown column "},
      {[&] { node.RaiseCannotOpenTable("T1"); }, "Error in statement: Unable to open table: \"T1\""},
      {[&] { node.RaiseCannotOpenTableAt(token); },
       "Error in statement: Unable to open table \"Orders\"  at line 2, pos 3"},
      {[&] { node.RaiseCannotOpenTableAt(nullptr); }, "Error in statement: Unable to open table \"\" "},
      {[&] { node.RaiseInvalidColumnReference(""); }, "Error in statement: Invalid column reference"},
      {[&] { node.RaiseInvalidColumnReference("x"); }, "Error in statement: Invalid column reference:x"},
      {[&] { node.RaiseTypeMismatch(" here"); }, "Error in statement: Type mismatch here"},
      {[&] { node.RaiseNotImplemented("Foo"); }, "Error in statement: Method not implemented:Foo"},
      {[&] {
         bool outer = false;
         (void)node.ResolveColumn(nullptr, false, "t", "c", " at line 1, pos 1", &node, 0, outer, true);
       },
       "No node could resolve the column t.c  at line 1, pos 1"},
      {[&] {
         bool outer = false;
         (void)node.ResolveColumn(nullptr, false, "", "c", " at line 1, pos 1", &node, 0, outer, true);
       },
       "Unknown column c at line 1, pos 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.action), c.message);
  bool outer = false;
  EXPECT_EQ(node.ResolveColumn(nullptr, false, "", "c", "", &node, 0, outer, false), nullptr);
  EXPECT_THROW((void)node.GetType(nullptr), EAssertionFailed);
  EXPECT_EQ(node.GetEnclosingSelect(), nullptr);
}

class TzkSqlTestSelect : public TzkSqlTestLeaf, public TzkSqlFakeQueryOperand {
 public:
  using TzkSqlTestLeaf::TzkSqlTestLeaf;
  IzkSqlQueryOperand* AsQueryOperand() noexcept override { return this; }
};

TEST_F(SqlNodeTest, EnclosingSelectIsTheNearestSelectIncludingTheNodeItself) {
  TzkSqlTestSelect select(&root_);
  TzkSqlNodeList list(&select);
  TzkSqlTestLeaf leaf(&list);
  EXPECT_EQ(leaf.GetEnclosingSelect(), static_cast<IzkSqlQueryOperand*>(&select));
  EXPECT_EQ(select.GetEnclosingSelect(), static_cast<IzkSqlQueryOperand*>(&select));
}

// A leaf with a payload, for node blocks of the sizes a thread keeps
// (up to 4 KB) and around them.
template <size_t N>
class TzkSqlTestWideLeaf : public TzkSqlTestLeaf {
 public:
  explicit TzkSqlTestWideLeaf(TzkSqlNode* parent) : TzkSqlTestLeaf(parent) { payload.fill(0x5A); }
  bool Intact() const {
    for (uint8_t b : payload)
      if (b != 0x5A) return false;
    return true;
  }
  std::array<uint8_t, N> payload;
};

// Blocks freed on one thread serve nodes of the same size class on that
// thread: a reused block must hold the whole node (the payload is written
// end to end: a short block is an overflow under AddressSanitizer), a node
// freed on another thread than it was made on goes to that thread, more
// nodes than a thread keeps go back to the heap, and a thread that ends
// frees what it kept (the leak check). A kept block is still an allocation
// for the failure injection.
template <size_t N>
void BuildFreeAndRebuild(TzkSqlNode& root, int count = 6) {
  using Leaf = TzkSqlTestWideLeaf<N>;
  std::vector<std::unique_ptr<Leaf>> made;
  for (int i = 0; i < count; ++i) made.push_back(std::make_unique<Leaf>(&root));
  std::thread([&] {
    for (size_t i = made.size() / 2; i < made.size(); ++i) made[i].reset();
    auto again = std::make_unique<Leaf>(&root);
    again->payload.fill(0x5A);
    EXPECT_TRUE(again->Intact()) << N;
  }).join();
  for (size_t i = 0; i < made.size() / 2; ++i) made[i].reset();
  for (auto& leaf : made) {
    leaf = std::make_unique<Leaf>(&root);
    EXPECT_TRUE(leaf->Intact()) << N;
  }
  made.clear();
  zkFailAllocationForTesting(1);
  EXPECT_THROW(std::make_unique<Leaf>(&root), EOutOfMemory) << N;
  zkStopAllocationFailuresForTesting();
}

TEST_F(SqlNodeTest, NodeBlocksKeptPerThreadHoldTheWholeNode) {
  const int live = TzkSqlTestLeaf::Live();
  BuildFreeAndRebuild<1>(root_);
  BuildFreeAndRebuild<100>(root_, 80);
  BuildFreeAndRebuild<900>(root_, 100);
  BuildFreeAndRebuild<1024>(root_);
  BuildFreeAndRebuild<1300>(root_);
  BuildFreeAndRebuild<2049>(root_);
  BuildFreeAndRebuild<3900>(root_);
  BuildFreeAndRebuild<4200>(root_);
  EXPECT_EQ(TzkSqlTestLeaf::Live(), live);
}

// Nodes of neighbouring sizes share and pass on blocks: each new node,
// made in the blocks the others left, holds its own payload whole while
// the others are rewritten around it.
TEST_F(SqlNodeTest, KeptBlocksServeNeighbouringSizes) {
  const int live = TzkSqlTestLeaf::Live();
  std::vector<std::unique_ptr<TzkSqlTestWideLeaf<24>>> small;
  std::vector<std::unique_ptr<TzkSqlTestWideLeaf<32>>> large;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) small.push_back(std::make_unique<TzkSqlTestWideLeaf<24>>(&root_));
    small.clear();
    for (int i = 0; i < 40; ++i) large.push_back(std::make_unique<TzkSqlTestWideLeaf<32>>(&root_));
    for (int i = 0; i < 40; ++i) small.push_back(std::make_unique<TzkSqlTestWideLeaf<24>>(&root_));
    for (auto& leaf : large) leaf->payload.fill(0x5A);
    for (const auto& leaf : small) EXPECT_TRUE(leaf->Intact()) << round;
    large.clear();
    for (auto& leaf : small) leaf->payload.fill(0x5A);
    small.clear();
  }
  EXPECT_EQ(TzkSqlTestLeaf::Live(), live);
}

// A parse tree's nodes from an arena (a one-shot statement's): the arena
// lives as long as its last node, not its holder. Nodes freed while it is
// open (nodes the builder drops) cannot end it; blocks that can never fit
// a chunk and nodes made after the scope come from the store; the nodes
// of many chunks keep their payloads whole (an overlap is an overflow under
// AddressSanitizer); the last node, freed on another thread, ends it there.
TEST_F(SqlNodeTest, AnArenaLivesAsLongAsItsLastNode) {
  const int64_t arenas = zkSqlNodeArenaCount();
  const int live = TzkSqlTestLeaf::Live();
  std::vector<std::unique_ptr<TzkSqlTestWideLeaf<200>>> kept;
  std::unique_ptr<TzkSqlNodeList> list;
  {
    TzkSqlNodeArenaHold hold = TzkSqlNodeArenaHold::Make();
    EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
    {
      const TzkSqlNodeArenaScope scope(hold);
      for (int i = 0; i < 3; ++i) kept.push_back(std::make_unique<TzkSqlTestWideLeaf<200>>(&root_));
      kept.clear();
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), 0);
      EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
      for (int i = 0; i < 60; ++i) kept.push_back(std::make_unique<TzkSqlTestWideLeaf<200>>(&root_));
      list = std::make_unique<TzkSqlNodeList>(&root_);
      for (int i = 0; i < 40; ++i) list->Add(Leaf(list.get(), "x", i));
      EXPECT_GE(zkSqlNodeArenaLiveBlocks(hold), 60 + 1 + 40 + 1);
      const int64_t blocks = zkSqlNodeArenaLiveBlocks(hold);
      auto huge = std::make_unique<TzkSqlTestWideLeaf<4200>>(&root_);
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), blocks);
      EXPECT_TRUE(huge->Intact());
    }
    const int64_t blocks = zkSqlNodeArenaLiveBlocks(hold);
    auto after = Leaf(&root_, "after", 0);
    EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), blocks);
  }
  // The holder is gone; the nodes keep the arena.
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
  for (auto& leaf : kept) EXPECT_TRUE(leaf->Intact());
  for (int32_t i = 0; i < list->GetCount(); ++i)
    EXPECT_EQ(static_cast<TzkSqlTestLeaf*>(list->GetItem(i))->number, i);
  for (size_t i = 0; i < kept.size() / 2; ++i) kept[i].reset();
  list.reset();
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
  std::thread([&] { kept.clear(); }).join();
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);
  EXPECT_EQ(TzkSqlTestLeaf::Live(), live);
}

// Nodes that extend a tree after its parse (a star's expanded columns)
// come from the arena of the tree's node they are opened for, each block
// counted: with the holder gone and that node freed, they keep the arena
// alive and whole. Past the extension's chunk budget, and for a node of
// the store or none, the store serves; the scope ends with the one before.
TEST_F(SqlNodeTest, AnArenaExtendsItsTreeWithinABudget) {
  const int64_t arenas = zkSqlNodeArenaCount();
  const int live = TzkSqlTestLeaf::Live();
  std::vector<std::unique_ptr<TzkSqlTestWideLeaf<200>>> extension;
  {
    TzkSqlNodeArenaHold hold = TzkSqlNodeArenaHold::Make();
    std::unique_ptr<TzkSqlNodeList> member;
    {
      const TzkSqlNodeArenaScope scope(hold);
      member = std::make_unique<TzkSqlNodeList>(&root_);
    }
    EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), 1);
    auto storeMember = Leaf(&root_, "store", 0);
    for (const TzkSqlNode* other : {static_cast<const TzkSqlNode*>(storeMember.get()),
                                    static_cast<const TzkSqlNode*>(nullptr)}) {
      const TzkSqlNodeArenaExtension none(other);
      auto leaf = Leaf(&root_, "none", 1);
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), 1);
    }
    {
      const TzkSqlNodeArenaExtension scope(member.get());
      for (int i = 0; i < 10; ++i) extension.push_back(std::make_unique<TzkSqlTestWideLeaf<200>>(&root_));
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), 1 + 10);
      // Far more than the budget's chunks hold.
      for (int i = 0; i < 200; ++i) extension.push_back(std::make_unique<TzkSqlTestWideLeaf<200>>(&root_));
      EXPECT_EQ(zkSqlNodeArenaExtensionChunks(hold), kSqlNodeArenaExtensionChunks);
      EXPECT_LT(zkSqlNodeArenaLiveBlocks(hold), 1 + 210);
      EXPECT_GT(zkSqlNodeArenaLiveBlocks(hold), 1 + 10);
    }
    const int64_t blocks = zkSqlNodeArenaLiveBlocks(hold);
    auto after = Leaf(&root_, "after", 2);
    EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), blocks);
    member.reset();
    EXPECT_EQ(zkSqlNodeArenaLiveBlocks(hold), blocks - 1);
  }
  // The holder and the member are gone; the extension's nodes keep the arena.
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
  for (auto& leaf : extension) EXPECT_TRUE(leaf->Intact());
  extension.resize(5);
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 1);
  extension.clear();
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);
  EXPECT_EQ(TzkSqlTestLeaf::Live(), live);
}

// An inner scope takes the nodes until it ends, then the outer one again;
// a holder released before its nodes were made leaves nothing; the failure
// injection of tests reaches an arena's blocks as the store's.
TEST_F(SqlNodeTest, ArenaScopesNestAndFailLikeTheStore) {
  const int64_t arenas = zkSqlNodeArenaCount();
  {
    TzkSqlNodeArenaHold outer = TzkSqlNodeArenaHold::Make();
    TzkSqlNodeArenaHold inner = TzkSqlNodeArenaHold::Make();
    const TzkSqlNodeArenaScope outerScope(outer);
    auto first = Leaf(&root_, "a", 1);
    {
      const TzkSqlNodeArenaScope innerScope(inner);
      auto second = Leaf(&root_, "b", 2);
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(inner), 1);
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(outer), 1);
      zkFailAllocationForTesting(1);
      EXPECT_THROW(Leaf(&root_, "c", 3), EOutOfMemory);
      zkStopAllocationFailuresForTesting();
      EXPECT_EQ(zkSqlNodeArenaLiveBlocks(inner), 1);
    }
    auto third = Leaf(&root_, "d", 4);
    EXPECT_EQ(zkSqlNodeArenaLiveBlocks(outer), 2);
    EXPECT_EQ(zkSqlNodeArenaLiveBlocks(inner), 0);
    EXPECT_EQ(zkSqlNodeArenaCount(), arenas + 2);
  }
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);
  TzkSqlNodeArenaHold unused = TzkSqlNodeArenaHold::Make();
  unused.Reset();
  EXPECT_EQ(zkSqlNodeArenaCount(), arenas);
}

TEST(SqlTextHelpers, TypeNamesOfAll31Types) {
  const char* names[] = {" BOOL",     " CHAR",        " NCHAR",      " TINYINT",  " WORD",   " DWORD",
                         " SHORTINT", " SMALLINT",    " INT",        " LARGEINT", " AUTOINC", " FLOAT",
                         " REAL",     " EXTENDED",    " MONEY",      " DATE",     " TIME",    " DATETIME",
                         " INTERVAL", " BLOB",        " TEXT",       " IMAGE",    " BYTEARRAY", " SHORTSTRING",
                         " NULLSTRING", " NVARCHAR",  " RECREV",     " GUID",     " DECIMAL", " NTEXT",
                         " FMTBCD"};
  for (int type = 0; type < zkFieldTypeCount; ++type) {
    SCOPED_TRACE(type);
    std::string expected = names[type];
    switch (type) {
      case zktSingle: case zktDouble: case zktExtended: case zktCurrency:
        expected += "(8)";
        break;
      case zktShortString: case zktNullString: case zktWideString:
        expected += "(40)";
        break;
      case zktBCD: case zktFmtBCD:
        expected += "(40, 8)";
        break;
      default:
        break;
    }
    EXPECT_EQ(zkSqlTypeName(static_cast<TzkFieldType>(type), 8, 40), expected);
  }
  EXPECT_EQ(zkSqlTypeName(zktDouble, 0, 0), " REAL");
  EXPECT_EQ(zkSqlTypeName(zktNullString, 0, 0), " NULLSTRING(0)");
  EXPECT_EQ(zkSqlTypeName(zktBCD, 2, 12), " DECIMAL(12, 2)");
}

TEST(SqlTextHelpers, SanitizeIdentifierOverEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string clean = zkSanitizeIdentifier(all);
  ASSERT_EQ(clean.size(), all.size());  // never cuts
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const char expected = zkIsObjectNameChar(static_cast<char>(c)) ? static_cast<char>(c) : '_';
    EXPECT_EQ(clean[static_cast<size_t>(c)], expected);
  }
  EXPECT_EQ(zkSanitizeIdentifier("SUM(a*b): x"), "SUM(a_b)_ x");
}

TEST(SqlTextHelpers, QuoteAndSplitHelpers) {
  EXPECT_EQ(zkStripQuotes("\"a b\""), "a b");
  EXPECT_EQ(zkStripQuotes("'a'"), "a");
  EXPECT_EQ(zkStripQuotes("\"a'"), "\"a'");
  EXPECT_EQ(zkStripQuotes("\""), "");
  EXPECT_EQ(zkStripQuotes("abc"), "abc");
  EXPECT_EQ(zkCharPos('.', "t.c"), 2);
  EXPECT_EQ(zkCharPos('.', "tc"), 0);
  std::string head, tail;
  zkSplitAtChar('.', "db.t.c", head, tail);
  EXPECT_EQ(head, "db");
  EXPECT_EQ(tail, "t.c");
  zkSplitAtChar('.', "tc", head, tail);
  EXPECT_EQ(head, "");
  EXPECT_EQ(tail, "tc");
}

TEST(SqlTextHelpers, ReservedWordsThroughTheDefaultCodePage) {
  TzkSqlStarted sql;
  EXPECT_TRUE(zkIsReservedWordA("select"));
  EXPECT_TRUE(zkIsReservedWordA("Order"));
  EXPECT_FALSE(zkIsReservedWordA("Orders"));
  EXPECT_FALSE(zkIsReservedWordA("TOP"));
  EXPECT_FALSE(zkIsReservedWordA("S\xC9LECT"));
}

}  // namespace
