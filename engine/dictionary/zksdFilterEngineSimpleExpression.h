// The simple-expression filter: a filter given as a compiled expression tree
// (zksdCANExpr.h), evaluated against records or keys.
//
// Descriptor: the tree (shared, read-only once made) and, optionally, the
// filter text it was compiled from (only stored and streamed). The tree is
// validated when the descriptor is made; a bad tree is refused with 15498.
// Stream body, after the filter descriptor header
// (docs/formats/filter-descriptor.md):
//
//   1 byte   body version: 1 = tree only, 2 = tree and text
//   u16      tree size N
//   N bytes  the tree
//   u16      (version 2) text length M
//   M bytes  (version 2) the text
//
// Engine: shares the descriptor's tree. Match is true when the engine is
// inactive or the tree is empty; otherwise the truth of the root node for the
// buffer, with fields read through the engine's IzkFieldsSource by number
// (records) or by name (key buffers):
//
//   - unary: the operand's value; operator 1 answers "is NULL", 2 "is not
//     NULL", anything else false; an operand that cannot be evaluated (an
//     unknown field, a false condition) makes the node false, or true for
//     operator 9 (NOT);
//   - pair: 10 AND, 11 OR (short-circuit, left first; chains of one operator
//     are walked without recursion); any other operator compares the two
//     operands (case-sensitive, whole texts);
//   - compare: both operands' values; NULL equals NULL and is less than any
//     value; then the value comparison below; 3 and 30 (LIKE) answer "= 0",
//     4 "<> 0", 5 ">", 6 "<", 7 ">=", 8 "<="; other operators false;
//   - field: true when the field number is 1..field count;
//   - continue: its flag; a Boolean constant: its value; anything else false.
//
// Value comparison: the left operand's type chooses the kind and the right
// operand is converted to it; when it cannot be (a text against a number, a
// condition as operand) the comparison is false.
//
//   integer   fields Byte..AutoInc, RecRev; constants 5, 6, 12, 13, 18:
//             signed 64-bit (unsigned zero-extended); against a float kind
//             operand both compare as extended floats (2 < 2.5, never a
//             truncated 2 = 2.5)
//   float     fields Single, Double, Extended, Currency, BCD, FmtBCD;
//             constants 7, 14: extended floats in one total order (NaN equal
//             to NaN, after every number); Currency and BCD as their decimal
//             value rounded to a double, so Currency 0.1 equals the float
//             constant 0.1
//   date-time fields Date, Time, DateTime, Interval; constants 2, 10, 11:
//             milliseconds (a day is 86400000; a time lies on day 693594)
//   Boolean   field Boolean; constant 4: false before true
//   text      fields Char, WideChar, ShortString, NullString, WideString,
//             Guid; constant 1: 8-bit text in the default code page (wide
//             text converted, a GUID as its 38-character text); LIKE is
//             "contains" (no wildcards; lower-cased copies when
//             case-insensitive); a case-insensitive compare is the system
//             locale's; case-sensitive equal / not equal compare lengths
//             then bytes; other case-sensitive operators use the system
//             locale's order. A partial length above 0 caps both texts.
//             Field texts never extend past their field.
//   bytes     anything else: bytes over the smaller of the two sizes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zksdCANExpr.h"
#include "zksdFilterDescriptorBase.h"
#include "zksdFilterEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkSimpleExpressionFilterDescriptorException, EzkBaseFilterDescriptorException);

class TzkBaseSimpleExpressionFilterDescriptor : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TClass)
};

class TzkSimpleExpressionFilterDescriptor : public TzkBaseSimpleExpressionFilterDescriptor {
 public:
  ZK_CLASS_INFO(TClass)

  using TTree = std::shared_ptr<const TzkCANExpr>;

  // Over an existing tree (shared; nullptr is the empty tree). Raises 15498
  // for a tree that fails validation and 9986 for a text longer than 65535
  // bytes (it could not be streamed).
  explicit TzkSimpleExpressionFilterDescriptor(TTree tree, std::string_view text = {});
  // A copy of the tree at `tree`, whose size field (offset 2) gives its
  // length; `available` bounds what may be read there. No address, or a size
  // field of 0, gives the empty tree. 15498 when the tree claims more than
  // `available` bytes or fails validation.
  static std::unique_ptr<TzkSimpleExpressionFilterDescriptor> CreateFromBuffer(const void* tree, size_t available,
                                                                               std::string_view text = {});
  // The stream constructor (the body above). 15498 for a body version other
  // than 1 or 2, a short text or a bad tree; a short read elsewhere raises
  // the stream's read error.
  static std::unique_ptr<TzkBaseFilterDescriptor> CreateFromStreamBody(TStream& stream);

  // Header, version 2 when there is a text (else 1), tree, text. Answers 0.
  [[nodiscard]] TzkErrorCode WriteToStream(TStream& stream) const override;

  const TTree& GetTree() const noexcept { return tree_; }
  bool IsEmpty() const noexcept { return !tree_ || tree_->empty(); }
  const std::string& GetText() const noexcept { return text_; }

 private:
  TTree tree_;
  std::string text_;
};

class TzkBaseSimpleExpressionFilterEngine : public TzkBaseFilterEngine {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkBaseFilterEngine::TzkBaseFilterEngine;
};

class TzkSimpleExpressionFilterEngine : public TzkBaseSimpleExpressionFilterEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // `descriptor` must be a TzkSimpleExpressionFilterDescriptor; the engine
  // shares its tree.
  TzkSimpleExpressionFilterEngine(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource);

  // A descriptor over the same tree, without the text.
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override;
  bool Match(const void* buffer) const override;

  const TzkSimpleExpressionFilterDescriptor::TTree& GetTree() const noexcept { return tree_; }

 private:
  TzkSimpleExpressionFilterDescriptor::TTree tree_;
};
