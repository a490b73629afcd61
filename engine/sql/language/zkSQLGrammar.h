// The SQL grammar as one table: every production of the dialect, its
// alternatives in the order in which they are tried, terminals as token
// kinds. The table is compiled once from the grammar text in zkSQLGrammar.cpp
// (the only place the grammar is written down); the recognizer and the
// replay of zkSQLParse interpret it.
//
// Reading of the notation (what the frame counts rely on):
//   - a sequence of two or more items is one Sequence; a single item stands
//     for itself (a production whose body is one terminal or one call takes
//     no construct of its own); a group ( ... ) is its content;
//   - X { X } is one OneOrMore of X, also when X is several items;
//   - X { s X }, s a single item, is one SeparatedList of X with separator s,
//     and [ X { s X } ] one OptionalSeparatedList;
//   - the production `identifier` is a plain test of the identifier kind
//     and of the non-reserved words (kinds 224 to 302).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class TzkGrammarOp : uint8_t {
  Terminal,               // Value: token kind
  Identifier,             // kind 1, else kinds 224 .. 302
  Call,                   // Value: production
  Sequence,               // children in order
  Alternatives,           // children tried in order
  Option,                 // one child
  Repetition,             // one child, zero or more times
  OneOrMore,              // one child
  SeparatedList,          // children: element, separator
  OptionalSeparatedList,  // children: element, separator
};

struct TzkGrammarNode {
  TzkGrammarOp Op;
  int32_t Value;       // kind or production
  int32_t FirstChild;  // into TzkSqlGrammar::Children
  int32_t ChildCount;
};

struct TzkGrammarProduction {
  std::string Name;
  int32_t Body;  // node
  // Results are kept per start token (query_expression, query_term): the
  // nesting of joined, derived and parenthesised queries reaches each of
  // them on several roads, which without the memo doubles the work per
  // level of parentheses.
  bool Memo;
  int8_t MemoSlot;  // 0 or 1 for the memoised productions, else -1
};

// A token-kind set of the grammar (kinds 0 .. 302).
struct TzkKindSet {
  uint64_t Bits[5] = {};
  bool Has(int32_t kind) const noexcept {
    return (Bits[static_cast<size_t>(kind) >> 6] >> (kind & 63) & 1) != 0;
  }
  void Add(int32_t kind) noexcept { Bits[static_cast<size_t>(kind) >> 6] |= uint64_t{1} << (kind & 63); }
  void Add(const TzkKindSet& other) noexcept {
    for (size_t i = 0; i < 5; ++i) Bits[i] |= other.Bits[i];
  }
  bool Empty() const noexcept { return (Bits[0] | Bits[1] | Bits[2] | Bits[3] | Bits[4]) == 0; }
  bool operator==(const TzkKindSet&) const = default;
};

// What a construct does at a token it cannot start with (no terminal of it
// matches there, so it consumes nothing): whether it then matches empty;
// if not, the kinds its failing terminal tests note as expected and the
// most frames it has in use above its entry on the way. The recognizer
// takes that outcome without the walk; it is exactly the walk's.
struct TzkGrammarFacts {
  bool EmptyOk;
  int32_t Depth;
  int32_t First;      // kinds that may start it (index of a kind set)
  int32_t Attempted;  // kinds noted when it fails at its first token
};

class TzkSqlGrammar {
 public:
  // The compiled table (built on first use; thread-safe).
  static const TzkSqlGrammar& Get();

  const TzkGrammarNode& Node(int32_t index) const noexcept { return nodes_[static_cast<size_t>(index)]; }
  int32_t Child(const TzkGrammarNode& node, int32_t i) const noexcept {
    return children_[static_cast<size_t>(node.FirstChild + i)];
  }
  int32_t ProductionCount() const noexcept { return static_cast<int32_t>(productions_.size()); }
  const TzkGrammarProduction& Production(int32_t index) const noexcept {
    return productions_[static_cast<size_t>(index)];
  }
  // The production of that name, -1 when none.
  int32_t Find(std::string_view name) const noexcept;
  int32_t Start() const noexcept { return start_; }
  int32_t ScriptStatement() const noexcept { return scriptStatement_; }

  const TzkGrammarFacts& Facts(int32_t node) const noexcept { return facts_[static_cast<size_t>(node)]; }
  const TzkKindSet& KindSet(int32_t index) const noexcept { return sets_[static_cast<size_t>(index)]; }

  // The node in the grammar notation (tests and diagnostics).
  std::string NodeText(int32_t index) const;

  // Compiles a grammar text ("name = body ." per production; the first is
  // the start production); Exception "Grammar: ..." on a fault.
  explicit TzkSqlGrammar(std::string_view text);

 private:
  int32_t AddNode(TzkGrammarOp op, int32_t value, const std::vector<int32_t>& children);
  bool SameNode(int32_t a, int32_t b) const noexcept;

  struct TCompiler;
  struct TFullFacts {
    bool EmptyOk = false;
    int32_t Depth = 0;
    TzkKindSet First;
    TzkKindSet Attempted;
  };
  const TFullFacts& Analyse(int32_t node, std::vector<TFullFacts>& full, std::vector<uint8_t>& state) const;
  int32_t Intern(const TzkKindSet& set);
  std::vector<TzkGrammarFacts> facts_;
  std::vector<TzkKindSet> sets_;

  std::vector<TzkGrammarNode> nodes_;
  std::vector<int32_t> children_;
  std::vector<TzkGrammarProduction> productions_;
  int32_t start_ = 0;
  int32_t scriptStatement_ = -1;
};
