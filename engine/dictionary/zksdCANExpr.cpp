/*
 * Sizes, checks, reads and builds filter expression trees held as flat little-endian bytes. The
 * validator walks from reference 0 with a stack of its own and bounds each position before reading
 * it, which lets zkReadCANNode read without checks. The builder works the other way round: it
 * collects node definitions in a vector, bottom-up, with vector indexes as handles. Build then
 * makes one pass that assigns byte offsets and a second that writes nodes and literals with those
 * offsets as references.
 */
#include "zksdCANExpr.h"

#include <cstring>
#include <utility>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"

// Counts the two-byte fields behind the 8 bytes of class and operator. The largest answer, 8 for a
// compare node, fills the four entries of TzkCANNode::Arg exactly, so a class with more fields
// needs a larger array too.
size_t zkCANNodeFieldBytes(uint32_t nodeClass) noexcept {
  switch (nodeClass) {
    case zkcnUnary: return 2;
    case zkcnBinary: return 4;
    case zkcnCompare: return 8;
    case zkcnField: return 4;
    case zkcnConst: return 6;
    case zkcnContinue: return 2;
    default: return 0;
  }
}

// The width follows from the type code alone and may differ from the size field stored in the
// node. The validator therefore tests both against the end of the tree.
size_t zkCANConstValueBytes(uint16_t code) noexcept {
  switch (code) {
    case zkccBoolean:
    case zkccInt16:
    case zkccUInt16: return 2;
    case zkccDate:
    case zkccInt32:
    case zkccTime:
    case zkccUInt32: return 4;
    case zkccFloat:
    case zkccDateTime:
    case zkccInt64: return 8;
    case zkccExtended: return 10;
    default: return 0;
  }
}

TzkCANNode zkReadCANNode(const uint8_t* tree, size_t pos) noexcept {
  TzkCANNode node;
  node.NodeClass = zkLoadLE32(tree + pos);
  node.Operator = zkLoadLE32(tree + pos + 4);
  // Half the byte count is the number of fields: 8 bytes of a compare node give 4 reads. An
  // unknown class gives 0 reads and leaves Arg at zero.
  const size_t fields = zkCANNodeFieldBytes(node.NodeClass) / 2;
  for (size_t i = 0; i < fields; ++i) node.Arg[i] = zkLoadLE16(tree + pos + 8 + 2 * i);
  return node;
}

// ---- Validation -----------------------------------------------------------------

namespace {

// Returns false so that a check can refuse and leave in one statement. A null `problem` merely
// drops the text.
bool Refuse(std::string* problem, std::string text) {
  if (problem != nullptr) *problem = std::move(text);
  return false;
}

// Whether a zero byte ends the text at `pos` inside the tree.
bool TerminatedAt(const uint8_t* tree, size_t size, size_t pos) noexcept {
  // The position is tested first, since `size - pos` would wrap to a huge length for a position
  // past the end.
  return pos < size && std::memchr(tree + pos, 0, size - pos) != nullptr;
}

// One entry of the validator's work stack. It carries down what a recursive call would have known
// about the parent, so deep trees use heap memory instead of call stack.
struct TPending {
  uint16_t Ref;        // node reference
  int ParentDepth;     // nesting level of the parent (0 for the root)
  uint32_t ChainOp;    // the parent's operator when it is an AND/OR pair, else 0
};

}  // namespace

bool zkValidateCANExpr(const uint8_t* tree, size_t size, std::string* problem) {
  // Tested before the null pointer, so a null tree with size 0 counts as the valid empty
  // expression.
  if (size == 0) return true;
  if (tree == nullptr) return Refuse(problem, "Filter expression has no bytes");
  if (size < zkCANHeaderSize) {
    return Refuse(problem,
                  zkFormat("Filter expression of %d bytes is shorter than its header", static_cast<int>(size)));
  }
  if (size > zkCANMaxSize) {
    return Refuse(problem, zkFormat("Filter expression of %d bytes exceeds 65535 bytes", static_cast<int64_t>(size)));
  }
  const size_t total = zkLoadLE16(tree + 2);
  if (total != size) {
    return Refuse(problem, zkFormat("Filter expression size field %d does not match its %d bytes",
                                    static_cast<int>(total), static_cast<int>(size)));
  }
  // Both starts are taken as they stand. The positions computed from them are tested before use,
  // and two 16-bit numbers add up to at most 131070, so the sums cannot wrap.
  const size_t nodeStart = zkLoadLE16(tree + 6);
  const size_t literalStart = zkLoadLE16(tree + 8);

  // One flag per byte position, since references are byte offsets and not node numbers.
  std::vector<bool> visited(size, false);
  std::vector<TPending> pending;
  // The root is reference 0 and has no parent: depth 0 and no chain operator, so an AND at the
  // root gets depth 1.
  pending.push_back({0, 0, 0});
  while (!pending.empty()) {
    const TPending item = pending.back();
    pending.pop_back();

    const size_t pos = nodeStart + item.Ref;
    // Class and operator take 8 bytes and must be inside before they are read. The fields are
    // tested further down, once the class tells their length.
    if (pos + 8 > size) {
      return Refuse(problem, zkFormat("Filter expression node %d lies outside the tree", static_cast<int>(item.Ref)));
    }
    // Besides refusing shared subtrees this ends the walk on a cycle, because a position is
    // expanded at most once.
    if (visited[pos]) {
      return Refuse(problem, zkFormat("Filter expression node %d is reached twice", static_cast<int>(item.Ref)));
    }
    visited[pos] = true;
    const uint32_t nodeClass = zkLoadLE32(tree + pos);
    const uint32_t op = zkLoadLE32(tree + pos + 4);
    if (pos + 8 + zkCANNodeFieldBytes(nodeClass) > size) {
      return Refuse(problem, zkFormat("Filter expression node %d lies outside the tree", static_cast<int>(item.Ref)));
    }
    const TzkCANNode node = zkReadCANNode(tree, pos);
    // In a AND (b AND (c AND d)) the root AND has depth 1, and both inner ANDs find their own
    // operator in ChainOp and stay at 1. The operands a to d get depth 2, and an OR in place of an
    // inner AND would also get 2.
    const bool continuesChain = nodeClass == zkcnBinary && op == item.ChainOp;
    const int depth = continuesChain ? item.ParentDepth : item.ParentDepth + 1;
    if (depth > zkCANMaxNesting) {
      return Refuse(problem, zkFormat("Filter expression is nested deeper than %d levels", zkCANMaxNesting));
    }

    switch (nodeClass) {
      case zkcnUnary:
        pending.push_back({node.Arg[0], depth, 0});
        break;
      case zkcnBinary: {
        const uint32_t chain = (op == zkcoAnd || op == zkcoOr) ? op : 0;
        // The right child is pushed first, so the left one is popped and checked first and
        // problems are reported in reading order.
        pending.push_back({node.Arg[1], depth, chain});
        pending.push_back({node.Arg[0], depth, chain});
        break;
      }
      case zkcnCompare:
        pending.push_back({node.Arg[3], depth, 0});
        pending.push_back({node.Arg[2], depth, 0});
        break;
      case zkcnField:
        if (!TerminatedAt(tree, size, literalStart + node.Arg[1])) {
          return Refuse(problem, zkFormat("Filter expression field name of node %d is not terminated",
                                          static_cast<int>(item.Ref)));
        }
        break;
      case zkcnConst: {
        const uint16_t code = node.Arg[0];
        const size_t valuePos = literalStart + node.Arg[2];
        const size_t sizeField = node.Arg[1];
        // A reader may go by the size field or by the type's width, so both must fit. An Int64
        // constant with a size field of 2 still needs 8 bytes inside the tree.
        if (valuePos + sizeField > size || valuePos + zkCANConstValueBytes(code) > size) {
          return Refuse(problem, zkFormat("Filter expression constant of node %d lies outside the tree",
                                          static_cast<int>(item.Ref)));
        }
        if (code == zkccText && !TerminatedAt(tree, size, valuePos)) {
          return Refuse(problem, zkFormat("Filter expression text of node %d is not terminated",
                                          static_cast<int>(item.Ref)));
        }
        break;
      }
      // Classes without known fields are accepted once their first 8 bytes fit, and nothing is
      // followed from them.
      default:
        break;
    }
  }
  return true;
}

// ---- Builder --------------------------------------------------------------------

TzkCANExprBuilder::TNode TzkCANExprBuilder::Add(TNodeDef def) {
  // nodes_ and used_ grow together, so one handle indexes both. The first node made gets handle 0.
  nodes_.push_back(std::move(def));
  used_.push_back(false);
  return static_cast<TNode>(nodes_.size() - 1);
}

// Claims a node for a parent. One parent per node, together with children being made before their
// parents, keeps the walk in Build finite and its output free of shared nodes.
void TzkCANExprBuilder::Take(TNode child) {
  zkAssert(child >= 0 && static_cast<size_t>(child) < nodes_.size(), "Filter expression node of another builder");
  zkAssert(!used_[static_cast<size_t>(child)], "Filter expression node used twice");
  used_[static_cast<size_t>(child)] = true;
}

// The second field is a zero that Build overwrites with the literal's offset, hence literal slot
// 1. A name of two characters takes 3 literal bytes with its terminator.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Field(uint16_t fieldNumber, std::string_view name) {
  TNodeDef def{zkcnField, 0, {fieldNumber, 0}, {}, 0, 1, std::string(name)};
  def.Literal.push_back('\0');
  return Add(std::move(def));
}

// `bytes` is how much of `value` is copied into the literal area, and `sizeField` is what the node
// states. The literal reference is field 2, behind code and size. With `bytes` 0 the pointer is
// not read and may be null.
TzkCANExprBuilder::TNode TzkCANExprBuilder::AddConstant(uint16_t code, const void* value, size_t bytes,
                                                        size_t sizeField) {
  zkAssert(sizeField <= 0xFFFF, "Filter expression constant too large");
  TNodeDef def{zkcnConst, 0, {code, static_cast<uint16_t>(sizeField), 0}, {}, 0, 2, {}};
  if (bytes != 0) def.Literal.assign(static_cast<const char*>(value), bytes);
  return Add(std::move(def));
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Constant(uint16_t code, const void* value, size_t size) {
  return AddConstant(code, value, size, size);
}

// The terminator is part of the literal and of the size field, so "abc" is stored as 4 bytes with
// size 4.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Text(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\0');
  return AddConstant(zkccText, bytes.data(), bytes.size(), bytes.size());
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Boolean(bool value) {
  uint8_t b[2];
  zkStoreLE16(b, value ? 1 : 0);
  return Constant(zkccBoolean, b, sizeof b);
}

// The cast to unsigned keeps the bit pattern, so -1 is stored as FF FF and reads back as -1. The
// other signed constants work the same way.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Int16(int16_t value) {
  uint8_t b[2];
  zkStoreLE16(b, static_cast<uint16_t>(value));
  return Constant(zkccInt16, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Int32(int32_t value) {
  uint8_t b[4];
  zkStoreLE32(b, static_cast<uint32_t>(value));
  return Constant(zkccInt32, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::UInt16(uint16_t value) {
  uint8_t b[2];
  zkStoreLE16(b, value);
  return Constant(zkccUInt16, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::UInt32(uint32_t value) {
  uint8_t b[4];
  zkStoreLE32(b, value);
  return Constant(zkccUInt32, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Int64(int64_t value) {
  uint8_t b[8];
  zkStoreLE64(b, static_cast<uint64_t>(value));
  return Constant(zkccInt64, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Float(double value) {
  uint8_t b[8];
  zkStoreLEDouble(b, value);
  return Constant(zkccFloat, b, sizeof b);
}

// The double is converted into the ten-byte form that zkCANConstValueBytes states for this code.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Extended(double value) {
  uint8_t b[zkExtendedSize];
  zkDoubleToExtended(value, b);
  return Constant(zkccExtended, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Date(int32_t dayNumber) {
  uint8_t b[4];
  zkStoreLE32(b, static_cast<uint32_t>(dayNumber));
  return Constant(zkccDate, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Time(int32_t milliseconds) {
  uint8_t b[4];
  zkStoreLE32(b, static_cast<uint32_t>(milliseconds));
  return Constant(zkccTime, b, sizeof b);
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::DateTime(double milliseconds) {
  uint8_t b[8];
  zkStoreLEDouble(b, milliseconds);
  return Constant(zkccDateTime, b, sizeof b);
}

// The operand is claimed before the node is added, so a node used twice trips the assertion before
// the list grows.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Unary(uint32_t op, TNode operand) {
  Take(operand);
  return Add(TNodeDef{zkcnUnary, op, {0}, {operand}, 0, -1, {}});
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Binary(uint32_t op, TNode left, TNode right) {
  Take(left);
  Take(right);
  return Add(TNodeDef{zkcnBinary, op, {0, 0}, {left, right}, 0, -1, {}});
}

// The child references start at field 2, because the case flag and the partial length come first.
// The two trailing zeros hold their places until Build knows the offsets.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Compare(uint32_t op, TNode left, TNode right, bool caseInsensitive,
                                                    uint16_t partialLength) {
  Take(left);
  Take(right);
  return Add(TNodeDef{zkcnCompare, op, {static_cast<uint16_t>(caseInsensitive ? 1 : 0), partialLength, 0, 0},
                   {left, right}, 2, -1, {}});
}

TzkCANExprBuilder::TNode TzkCANExprBuilder::Continue(bool flag) {
  return Add(TNodeDef{zkcnContinue, 0, {static_cast<uint16_t>(flag ? 1 : 0)}, {}, 0, -1, {}});
}

// The field list may have any length. Build sizes the node by that list and not by
// zkCANNodeFieldBytes.
TzkCANExprBuilder::TNode TzkCANExprBuilder::Raw(uint32_t nodeClass, uint32_t op,
                                                std::initializer_list<uint16_t> fields) {
  return Add(TNodeDef{nodeClass, op, std::vector<uint16_t>(fields), {}, 0, -1, {}});
}

// Nodes that cannot be reached from `root` are left out of the result. The builder itself is not
// changed, which is why the fields are patched in copies.
TzkCANExpr TzkCANExprBuilder::Build(TNode root) const {
  zkAssert(root >= 0 && static_cast<size_t>(root) < nodes_.size(), "Filter expression node of another builder");

  // Pre-order without recursion: long AND/OR chains are deep.
  std::vector<TNode> order;
  std::vector<TNode> stack{root};
  while (!stack.empty()) {
    const TNode n = stack.back();
    stack.pop_back();
    order.push_back(n);
    const auto& children = nodes_[static_cast<size_t>(n)].Children;
    // Children go on the stack in reverse, so the left one is popped next and pre-order is kept.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }

  // Node and literal offsets, relative to their areas.
  std::vector<size_t> nodeOffset(nodes_.size(), 0);
  std::vector<size_t> literalOffset(nodes_.size(), 0);
  size_t nodeBytes = 0;
  size_t literalBytes = 0;
  for (const TNode n : order) {
    const TNodeDef& def = nodes_[static_cast<size_t>(n)];
    // For a compare of field "A" with an Int16, the compare node is at 0 (16 bytes), the field at
    // 16 (12 bytes) and the constant at 28 (14 bytes). That makes 42 node bytes, a literal start
    // of 52 and, with two literals of 2 bytes, a total of 56.
    nodeOffset[static_cast<size_t>(n)] = nodeBytes;
    nodeBytes += 8 + 2 * def.Fields.size();
    if (def.LiteralSlot >= 0) {
      literalOffset[static_cast<size_t>(n)] = literalBytes;
      literalBytes += def.Literal.size();
    }
  }
  const size_t literalStart = zkCANHeaderSize + nodeBytes;
  const size_t total = literalStart + literalBytes;
  // Must come before the writing below: offsets and sizes are narrowed to 16 bits there, and this
  // limit is what keeps the casts from losing anything.
  if (total > zkCANMaxSize) {
    throw EzkCANExprException(
        zkErrIncompatibleStream,
        zkFormat("Filter expression of %d bytes exceeds 65535 bytes", static_cast<int64_t>(total)));
  }

  TzkCANExpr tree(total, 0);
  uint8_t* p = tree.data();
  zkStoreLE16(p + 0, zkCANExprVersion);
  zkStoreLE16(p + 2, static_cast<uint16_t>(total));
  zkStoreLE16(p + 4, static_cast<uint16_t>(order.size()));
  zkStoreLE16(p + 6, static_cast<uint16_t>(zkCANHeaderSize));
  zkStoreLE16(p + 8, static_cast<uint16_t>(literalStart));
  for (const TNode n : order) {
    const TNodeDef& def = nodes_[static_cast<size_t>(n)];
    uint8_t* node = p + zkCANHeaderSize + nodeOffset[static_cast<size_t>(n)];
    zkStoreLE32(node, def.NodeClass);
    zkStoreLE32(node + 4, def.Operator);
    // A copy of the plain fields, in which the places of children and literal are now replaced by
    // byte offsets.
    std::vector<uint16_t> fields = def.Fields;
    for (size_t c = 0; c < def.Children.size(); ++c) {
      fields[static_cast<size_t>(def.ChildSlot) + c] =
          static_cast<uint16_t>(nodeOffset[static_cast<size_t>(def.Children[c])]);
    }
    if (def.LiteralSlot >= 0) {
      fields[static_cast<size_t>(def.LiteralSlot)] = static_cast<uint16_t>(literalOffset[static_cast<size_t>(n)]);
      if (!def.Literal.empty()) {
        std::memcpy(p + literalStart + literalOffset[static_cast<size_t>(n)], def.Literal.data(),
                    def.Literal.size());
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) zkStoreLE16(node + 8 + 2 * i, fields[i]);
  }
  return tree;
}
