// The SQL parser: the recognizer (pass 1) that runs the grammar table of
// zkSQLGrammar over a token list, the syntax-error message, and the replay
// (the generic half of pass 2) that turns the choice trace into concrete
// syntax trees, one per top-level statement of a script.
//
// Calling order: scan (TzkSQLTokenizer); TzkSQLParser over the token list;
// Parse; on failure zkSqlSyntaxErrorMessage (or, for a failed scan,
// TTokenList::InvalidTokenMessage); on success TzkSqlReplay over the parser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CocoaBaseW.h"
#include "zkSQLGrammar.h"

// The longest token lists whose matches a thread keeps for reuse.
inline constexpr int32_t zkSqlReusedParseTokens = 256;

class TzkSQLParser : public TBaseParser {
 public:
  // A parser over the list (not owned).
  explicit TzkSQLParser(TTokenList* list);
  ~TzkSQLParser() override;

  // Pass 1. "Parse stack overflow" and "Invalid token index" end it as
  // false; any other exception (out of memory, the deadline) propagates.
  bool Parse() override;
  bool GetSymbolName(int32_t kind, TzkWideString& name) const override;

  // Off: every construct is walked each time it is reached (the plain
  // recognizer the shortcuts are tested against). On by default. The
  // shortcuts: the memo of query_expression and query_term, failing a
  // construct at once at a token none of its terminals can start with,
  // and the outcome of an earlier match of the same token kinds (below).
  // None changes any outcome.
  void SetShortcuts(bool enabled) noexcept { shortcuts_ = enabled; }
  // The last parse took its outcome from an earlier match on this thread.
  //
  // The recognizer reads nothing of a token but its kind: a list of the
  // same kinds (a statement run again with other literals or names) gets
  // the same trace, end state, expected kinds and work counters. Each
  // thread keeps the outcomes of its last matches of up to
  // zkSqlReusedParseTokens tokens by their kinds and frame limit. Only
  // matches that took fewer terminal tests than the deadline's check
  // interval are kept, so a reused outcome skips no deadline check the
  // walk would have made.
  bool GetReused() const noexcept { return reused_; }

 private:
  struct TMemoEntry {
    int32_t End;         // cursor after a match
    int32_t Peak;        // frames used above the entry depth
    int32_t TraceFirst;  // the entries written, in memoTrace_
    int32_t TraceCount;
    bool Matched;
  };
  struct TMemoSlot {
    uint32_t Generation;
    int32_t Entry;
  };

  bool Recognize(int32_t node);
  bool RecognizeMemo(int32_t production, int32_t memoIndex);
  [[gnu::always_inline]] bool SkipsAt(int32_t node) noexcept;
  // A part of a construct: failed at once where it cannot start, else run.
  [[gnu::always_inline]] bool Try(int32_t node) { return !(shortcuts_ && SkipsAt(node)) && Recognize(node); }
  void ClearMemo() noexcept;

  friend class TzkSqlReplay;
  bool TakeReused();
  void KeepForReuse();

  const TzkSqlGrammar& grammar_;
  bool shortcuts_ = true;
  bool reused_ = false;
  // The kept outcome this parse took or made: its slot and the slot's
  // generation then (the replay keeps its trees with it); -1 for none.
  int32_t reuseSlot_ = -1;
  uint64_t reuseGeneration_ = 0;
  // Slots by (start token - memoBase_, memoised production), grown to the
  // longest statement; a slot is valid only in the generation it was
  // written in, so clearing is one increment.
  std::vector<TMemoSlot> memoSlots_;
  int32_t memoBase_ = 0;  // first token of the current statement
  uint32_t memoGeneration_ = 1;
  std::vector<TMemoEntry> memoEntries_;
  std::vector<uint8_t> memoTrace_;
};

// "Syntax error at line %d pos %d: %s expected": the line and column of the
// first character of the furthest failing token and the expected text. The
// one place this message is made.
std::string zkSqlSyntaxErrorMessage(const TTokenList& list, const TBaseParser& parser);

// ---- Concrete syntax trees ----------------------------------------------------------

// One production as it matched: the alternative taken (of a body that is a
// list of alternatives, else 0), its tokens, its children in text order.
struct TzkSqlSyntaxNode {
  int32_t Production;
  int32_t Alternative;
  int32_t FirstToken;
  int32_t LastToken;  // FirstToken - 1 for a production that matched nothing
  int32_t FirstChild;
  int32_t ChildCount;
};

// The nodes of one statement (or of the script pragmas); a child entry is
// a node index (>= 0) or a token as -(token index + 1).
class TzkSqlSyntaxTree {
 public:
  std::vector<TzkSqlSyntaxNode> Nodes;
  std::vector<int32_t> Children;
  std::vector<int32_t> Roots;

  void Clear() noexcept {
    Nodes.clear();
    Children.clear();
    Roots.clear();
  }
  static bool IsToken(int32_t child) noexcept { return child < 0; }
  static int32_t TokenOf(int32_t child) noexcept { return -child - 1; }
  int32_t Child(const TzkSqlSyntaxNode& node, int32_t i) const noexcept {
    return Children[static_cast<size_t>(node.FirstChild + i)];
  }
  // Indented lines "production/alternative" and the tokens' texts (tests,
  // diagnostics).
  std::string Dump(const TTokenList& list) const;
};

// Replays the trace of a successful parse. Construction replays the script
// pragmas (#L, #T, #OPT, #V) into Pragmas(); each NextStatement replays the
// next top-level statement into Statement(), whose arena the next call
// reuses. After the last one the cursor stands one past the end token and
// the whole trace is consumed. "Choice trace out of step" when the trace
// does not fit the grammar (it always does after a successful parse).
//
// The trees are a function of the trace and the token kinds alone: the
// replay of a script of one statement keeps them with the parser's kept
// outcome, and the replay of a later parse that reused that outcome hands
// them out (shared, never changed) instead of walking the grammar.
struct TzkSqlKeptTrees;
class TzkSqlReplay {
 public:
  explicit TzkSqlReplay(TBaseParser& parser);
  ~TzkSqlReplay();
  TzkSqlReplay(const TzkSqlReplay&) = delete;
  TzkSqlReplay& operator=(const TzkSqlReplay&) = delete;

  const TzkSqlSyntaxTree& Pragmas() const noexcept;
  // False when the script has no further statement.
  bool NextStatement();
  const TzkSqlSyntaxTree& Statement() const noexcept { return *shown_; }
  // The trees are those a replay of the same outcome kept.
  bool GetCopied() const noexcept { return copying_; }

 private:
  int32_t Next();
  void Expect(int32_t entry);
  void Replay(int32_t node, TzkSqlSyntaxTree& tree);
  int32_t ReplayProduction(int32_t production, TzkSqlSyntaxTree& tree);
  bool ReplayElement();
  // NextStatement by walking the trace.
  bool WalkStatement();

  enum class TState { First, More, Done };

  TBaseParser& parser_;
  const TzkSqlGrammar& grammar_;
  TzkSqlSyntaxTree pragmas_;
  TzkSqlSyntaxTree statement_;
  // The tree Statement() hands out: statement_, or the kept one.
  const TzkSqlSyntaxTree* shown_ = &statement_;
  std::vector<int32_t> stack_;  // children of the open productions
  int32_t listNode_ = -1;       // the statements' separated list
  int32_t finalNode_ = -1;      // the optional final ";"
  int32_t endNode_ = -1;        // <eof>
  TState state_ = TState::First;
  // The kept outcome's slot and generation (-1: none).
  int32_t reuseSlot_ = -1;
  uint64_t reuseGeneration_ = 0;
  // Reading the kept trees instead of walking.
  bool copying_ = false;
  std::shared_ptr<const TzkSqlKeptTrees> kept_;
  // Walking a script whose trees may be kept: the statements so far, and
  // the first one's tree, held while the walk looks for a second.
  bool keeping_ = false;
  int32_t statements_ = 0;
  TzkSqlSyntaxTree held_;
};
