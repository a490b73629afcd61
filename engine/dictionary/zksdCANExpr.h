// The filter expression tree: its byte layout, its validation and a builder.
//
// A dataset's filter text is compiled into this tree on the client side; the
// simple-expression filter (zksdFilterEngineSimpleExpression) evaluates it,
// and a filtered index stores it inside "DICT", so the layout is exact.
// docs/formats/filter-expression.md draws it. All numbers are little-endian;
// node and literal references are byte offsets.
//
//   header  0  u16  version (ignored by readers; the builder writes 2)
//           2  u16  total size of the tree in bytes (header included)
//           4  u16  node count (not used by readers)
//           6  u16  node area start: node reference r is at start + r;
//                   the root is reference 0
//           8  u16  literal area start: literal reference r is at start + r
//   node    0  u32  node class
//           4  u32  operator
//           8  u16  fields by class (below)
//
//   class 1 unary     operand (node)
//   class 2 pair      left, right (nodes)
//   class 3 compare   case-insensitive (non-zero = true), partial length
//                     (characters, 0 = whole text), left, right (nodes)
//   class 4 field     field number (1-based), name (literal: zero-terminated)
//   class 5 constant  data type (code below), size in bytes, value (literal)
//   class 7 continue  flag (non-zero = true)
//   other classes (lists, functions, tuples) evaluate to false; readers
//   look no further than their class and operator.
//
// Validation (zkValidateCANExpr) makes every later read safe: the size field
// equals the bytes at hand (at most 65535); every node reachable from the
// root lies inside the tree with the fields of its class; field names and
// text constants end with a zero inside the tree; a constant's value bytes
// (its size, and the width its type reads) lie inside the tree; no node is
// reached twice (no cycles, no shared subtrees, so evaluation is linear in
// the tree's size); and nesting is bounded (zkCANMaxNesting), where a chain
// of one AND (or one OR) operator counts as one level, since evaluation walks
// such chains without recursion. Unknown node classes, operators and
// constant codes are not errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zksdFilterDescriptorBase.h"

// The tree as bytes.
using TzkCANExpr = std::vector<uint8_t>;

inline constexpr size_t zkCANHeaderSize = 10;
inline constexpr size_t zkCANMaxSize = 65535;
inline constexpr uint16_t zkCANExprVersion = 2;
// Nesting levels a valid tree may have (AND/OR chains count once).
inline constexpr int zkCANMaxNesting = 256;

// Node classes.
inline constexpr uint32_t zkcnUnary = 1;
inline constexpr uint32_t zkcnBinary = 2;
inline constexpr uint32_t zkcnCompare = 3;
inline constexpr uint32_t zkcnField = 4;
inline constexpr uint32_t zkcnConst = 5;
inline constexpr uint32_t zkcnContinue = 7;

// Operators.
inline constexpr uint32_t zkcoIsBlank = 1;
inline constexpr uint32_t zkcoNotBlank = 2;
inline constexpr uint32_t zkcoEQ = 3;
inline constexpr uint32_t zkcoNE = 4;
inline constexpr uint32_t zkcoGT = 5;
inline constexpr uint32_t zkcoLT = 6;
inline constexpr uint32_t zkcoGE = 7;
inline constexpr uint32_t zkcoLE = 8;
inline constexpr uint32_t zkcoNot = 9;
inline constexpr uint32_t zkcoAnd = 10;
inline constexpr uint32_t zkcoOr = 11;
inline constexpr uint32_t zkcoLike = 30;

// Constant data types (codes).
inline constexpr uint16_t zkccText = 1;       // zero-terminated 8-bit text
inline constexpr uint16_t zkccDate = 2;       // i32 day number (1 = 0001-01-01)
inline constexpr uint16_t zkccBoolean = 4;    // u16, non-zero = true
inline constexpr uint16_t zkccInt16 = 5;      // i16
inline constexpr uint16_t zkccInt32 = 6;      // i32
inline constexpr uint16_t zkccFloat = 7;      // 8-byte IEEE double
inline constexpr uint16_t zkccTime = 10;      // i32 milliseconds since midnight
inline constexpr uint16_t zkccDateTime = 11;  // 8-byte double: day number x 86400000 + ms
inline constexpr uint16_t zkccUInt16 = 12;    // u16
inline constexpr uint16_t zkccUInt32 = 13;    // u32
inline constexpr uint16_t zkccExtended = 14;  // 10-byte extended float
inline constexpr uint16_t zkccInt64 = 18;     // i64
// Other codes compare as raw bytes over their size.

// Bytes of a node's fields after the operator; 0 for classes without known
// fields.
size_t zkCANNodeFieldBytes(uint32_t nodeClass) noexcept;
// Value bytes a constant code reads (0 for text, which is zero-terminated,
// and for codes compared as raw bytes, which read their size).
size_t zkCANConstValueBytes(uint16_t code) noexcept;

// One node as read from a validated tree.
struct TzkCANNode {
  uint32_t NodeClass = 0;
  uint32_t Operator = 0;
  uint16_t Arg[4] = {};  // the class's fields in order; unused ones 0
};
// Reads the node at byte position `pos`; the tree must have been validated
// and `pos` reached from its root.
TzkCANNode zkReadCANNode(const uint8_t* tree, size_t pos) noexcept;

// Whether the tree is sound (see above). An empty tree (size 0) is. On
// failure `problem` (when given) receives what is wrong and where.
bool zkValidateCANExpr(const uint8_t* tree, size_t size, std::string* problem = nullptr);

// Raised by the builder (15498) for a tree that does not fit 65535 bytes.
ZK_DECLARE_ENGINE_EXCEPTION(EzkCANExprException, EzkBaseFilterDescriptorException);

// Builds trees in the layout above. Nodes are made bottom-up and named by
// the handles the builder returns; Build lays them out from a root in
// pre-order (the root at reference 0, children after their parent, left
// before right), literals in the same order after the nodes. Each node may
// be used once (as a child or as the root): the result is a tree, as
// validation requires. Using a node twice or a handle of another builder is
// an assertion failure.
class TzkCANExprBuilder {
 public:
  using TNode = int32_t;

  TNode Field(uint16_t fieldNumber, std::string_view name);
  // A constant with raw value bytes; `size` is written as the size field.
  TNode Constant(uint16_t code, const void* value, size_t size);
  // Text constant: the bytes and a terminating zero; size = length + 1.
  TNode Text(std::string_view text);
  TNode Boolean(bool value);
  TNode Int16(int16_t value);
  TNode Int32(int32_t value);
  TNode UInt16(uint16_t value);
  TNode UInt32(uint32_t value);
  TNode Int64(int64_t value);
  TNode Float(double value);
  TNode Extended(double value);
  TNode Date(int32_t dayNumber);
  TNode Time(int32_t milliseconds);
  TNode DateTime(double milliseconds);

  TNode Unary(uint32_t op, TNode operand);
  TNode Binary(uint32_t op, TNode left, TNode right);
  TNode Compare(uint32_t op, TNode left, TNode right, bool caseInsensitive = false, uint16_t partialLength = 0);
  TNode Continue(bool flag);
  // A node of any class with its fields written as given (no children, no
  // literal): for classes the reader does not follow.
  TNode Raw(uint32_t nodeClass, uint32_t op, std::initializer_list<uint16_t> fields);

  // The tree with `root` at reference 0. Raises EzkCANExprException 15498
  // when it would exceed 65535 bytes.
  TzkCANExpr Build(TNode root) const;

 private:
  struct TNodeDef {
    uint32_t NodeClass;
    uint32_t Operator;
    std::vector<uint16_t> Fields;  // plain fields, in order
    std::vector<TNode> Children;   // node references, in order
    int ChildSlot = 0;             // index into the field list of the first child reference
    int LiteralSlot = -1;          // index of the literal reference field, -1 without
    std::string Literal;           // literal bytes
  };
  TNode Add(TNodeDef def);
  TNode AddConstant(uint16_t code, const void* value, size_t bytes, size_t sizeField);
  void Take(TNode child);

  std::vector<TNodeDef> nodes_;
  std::vector<bool> used_;
};
