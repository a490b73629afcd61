/*
 * Builds small expression trees with TzkCANExprBuilder, then checks their bytes and what
 * zkValidateCANExpr says of them. A tree is one little-endian buffer: a 10-byte header, the nodes,
 * then the literals. Node references count from the start of the node area and literal references
 * from the start of the literal area. Operands are created before their parents, and Build turns
 * the finished root into the buffer. Refusals are tested mostly by damaging a finished tree, which
 * gives shared nodes, cycles and bad sizes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllTypes.h"
#include "zksdCANExpr.h"

namespace {

using TNode = TzkCANExprBuilder::TNode;

// FIELD1 "A" = 5
TzkCANExpr SmallTree() {
  // C++ does not fix whether Field or Int32 runs first, so the exact bytes expected below need a
  // layout that follows the tree and not the order of these calls.
  TzkCANExprBuilder b;
  return b.Build(b.Compare(zkcoEQ, b.Field(1, "A"), b.Int32(5)));
}

TEST(CANExprTest, BuilderWritesTheExactLayout) {
  const TzkCANExpr expected = {
      0x02, 0x00, 0x3A, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x34, 0x00,  // version, size 58, 3 nodes, areas 10 and 52
      0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,              // compare, equal
      0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x1C, 0x00,              //   case-sensitive, whole text, nodes 16, 28
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // field
      0x01, 0x00, 0x00, 0x00,                                      //   number 1, name at literal 0
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // constant
      0x06, 0x00, 0x04, 0x00, 0x02, 0x00,                          //   Int32, 4 bytes, at literal 2
      'A',  0x00, 0x05, 0x00, 0x00, 0x00,                          // literals
  };
  EXPECT_EQ(SmallTree(), expected);
  EXPECT_TRUE(zkValidateCANExpr(expected.data(), expected.size()));
}

TEST(CANExprTest, BuilderPlacesChildrenAfterParentsLeftFirst) {
  TzkCANExprBuilder b;
  const TNode left = b.Continue(true);
  const TNode right = b.Unary(zkcoNot, b.Continue(false));
  const TzkCANExpr tree = b.Build(b.Binary(zkcoAnd, left, right));
  // pair at 0 (12 bytes), left continue at 12, unary at 22, its operand at 32.
  const TzkCANNode root = zkReadCANNode(tree.data(), 10);
  EXPECT_EQ(root.NodeClass, zkcnBinary);
  EXPECT_EQ(root.Arg[0], 12);
  EXPECT_EQ(root.Arg[1], 22);
  EXPECT_EQ(zkReadCANNode(tree.data(), 10 + 22).Arg[0], 32);
  EXPECT_EQ(zkLoadLE16(tree.data() + 4), 4);
  EXPECT_EQ(tree.size(), 10u + 12 + 10 + 10 + 10);

  // A node goes into a tree once.
  TzkCANExprBuilder twice;
  const TNode shared = twice.Continue(true);
  twice.Unary(zkcoNot, shared);
  EXPECT_THROW(twice.Unary(zkcoNot, shared), EAssertionFailed);
}

TEST(CANExprTest, BuilderRefusesTreesOver65535Bytes) {
  TzkCANExprBuilder b;
  TNode root = b.Continue(true);
  // Each round adds a 12-byte pair and a 10-byte leaf, about 132,000 bytes in the end, more than a
  // 16-bit size field can hold.
  for (int i = 0; i < 6000; ++i) root = b.Binary(zkcoOr, root, b.Continue(false));
  try {
    b.Build(root);
    ADD_FAILURE() << "no exception";
  } catch (const EzkCANExprException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrIncompatibleStream);
  }
}

TEST(CANExprTest, MalformedTreesAreRefused) {
  using TPatch = std::function<void(TzkCANExpr&)>;
  // The inner lambda copies pos and v because it runs long after put16 has returned.
  auto put16 = [](size_t pos, uint16_t v) { return [=](TzkCANExpr& t) { zkStoreLE16(t.data() + pos, v); }; };
  // Offsets in SmallTree: header 0..9, compare 10..25 (left at 22, right at
  // 24), field 26..37 (name ref at 36), constant 38..51 (code 46, size 48,
  // value ref 50), literals 52..57.
  struct TCase {
    const char* Name;
    TPatch Patch;
  };
  // Each patch breaks one rule of a tree of 58 bytes. The size field must match exactly, so 57
  // fails as well as 59. The literals hold 6 bytes: a name at 6 starts past them, and a 4-byte
  // value at 3 would end at 7.
  const std::vector<TCase> cases = {
      {"shorter than the header", [](TzkCANExpr& t) { t.resize(5); }},
      {"size field too large", put16(2, 59)},
      {"size field too small", put16(2, 57)},
      {"node area past the end", put16(6, 56)},
      {"node reference past the end", put16(22, 0xFFF0)},
      {"node refers to itself", put16(24, 0)},
      {"node shared by two parents", put16(24, 16)},
      {"field name past the end", put16(36, 6)},
      {"field name not terminated",
       [](TzkCANExpr& t) {
         // Byte 54 already holds 5, so after these writes no zero is left between the name and the
         // end of the tree.
         t[53] = 'B';
         t[55] = t[56] = t[57] = 1;
       }},
      {"constant value past the end", put16(50, 3)},
      {"constant size past the end", put16(48, 0xFFFF)},
      {"constant type wider than the value", put16(46, zkccInt64)},
      {"literal area past the end", put16(8, 0xFF00)},
  };
  for (const TCase& c : cases) {
    TzkCANExpr tree = SmallTree();
    c.Patch(tree);
    std::string problem;
    EXPECT_FALSE(zkValidateCANExpr(tree.data(), tree.size(), &problem)) << c.Name;
    EXPECT_FALSE(problem.empty()) << c.Name;
  }

  // A text constant must end inside the tree.
  TzkCANExprBuilder b;
  TzkCANExpr text = b.Build(b.Compare(zkcoEQ, b.Field(1, "A"), b.Text("xy")));
  ASSERT_TRUE(zkValidateCANExpr(text.data(), text.size()));
  text.back() = 'z';
  EXPECT_FALSE(zkValidateCANExpr(text.data(), text.size()));

  // A cycle through two nodes.
  TzkCANExprBuilder c;
  TzkCANExpr cycle = c.Build(c.Binary(zkcoAnd, c.Unary(zkcoNot, c.Continue(true)), c.Continue(true)));
  ASSERT_TRUE(zkValidateCANExpr(cycle.data(), cycle.size()));
  // Header 10, pair 12 and the 8 bytes before the unary's operand reference put it at position 30.
  zkStoreLE16(cycle.data() + 10 + 12 + 8, 0);  // the unary's operand: the root
  EXPECT_FALSE(zkValidateCANExpr(cycle.data(), cycle.size()));
}

TEST(CANExprTest, NestingIsBoundedButChainsAreFlat) {
  auto nots = [](int depth) {
    TzkCANExprBuilder b;
    TNode n = b.Continue(true);
    for (int i = 0; i < depth; ++i) n = b.Unary(zkcoNot, n);
    return b.Build(n);
  };
  // The innermost Continue takes a level too, so this tree is exactly zkCANMaxNesting levels deep
  // and the next one is a level over.
  const TzkCANExpr ok = nots(zkCANMaxNesting - 1);
  EXPECT_TRUE(zkValidateCANExpr(ok.data(), ok.size()));
  const TzkCANExpr deep = nots(zkCANMaxNesting);
  EXPECT_FALSE(zkValidateCANExpr(deep.data(), deep.size()));

  // Alternating AND and OR nest; one operator does not.
  auto chain = [](int length, bool alternate) {
    TzkCANExprBuilder b;
    TNode n = b.Continue(true);
    // The growing chain is the right operand each time. 2500 rounds of 22 bytes give 55,020 bytes
    // with the first leaf and the header, so the chain stays under the size limit and the refusal
    // below is about nesting.
    for (int i = 0; i < length; ++i) n = b.Binary(alternate && i % 2 ? zkcoOr : zkcoAnd, b.Continue(true), n);
    return b.Build(n);
  };
  const TzkCANExpr flat = chain(2500, false);
  EXPECT_TRUE(zkValidateCANExpr(flat.data(), flat.size()));
  const TzkCANExpr nested = chain(2500, true);
  EXPECT_FALSE(zkValidateCANExpr(nested.data(), nested.size()));
}

TEST(CANExprTest, UnknownClassesOperatorsAndCodesAreNotErrors) {
  TzkCANExprBuilder b;
  const uint8_t raw[] = {9, 9, 9};
  // Read as node references, the two 0xFFFF arguments would lie past the end; the validator must
  // leave them alone.
  const TNode root = b.Binary(
      zkcoOr, b.Raw(6, 0, {0xFFFF, 0xFFFF}),
      b.Binary(77, b.Unary(55, b.Constant(99, raw, sizeof raw)), b.Compare(40, b.Field(0, ""), b.Raw(12, 1, {}))));
  const TzkCANExpr tree = b.Build(root);
  std::string problem;
  EXPECT_TRUE(zkValidateCANExpr(tree.data(), tree.size(), &problem)) << problem;
  EXPECT_TRUE(zkValidateCANExpr(nullptr, 0));
}

}  // namespace
