#include "zkSQLParse.h"

#include <iterator>
#include <typeinfo>
#include <vector>

#include "zkSQLTok.h"
#include "zkllFormat.h"
#include "zkllWideString.h"

// ---- Recognizer --------------------------------------------------------------------

TzkSQLParser::TzkSQLParser(TTokenList* list) : TBaseParser(list), grammar_(TzkSqlGrammar::Get()) {
  TzkSpareVectors<TMemoSlot>::Take(memoSlots_);
  TzkSpareVectors<TMemoEntry>::Take(memoEntries_);
  TzkSpareVectors<uint8_t>::Take(memoTrace_);
}

TzkSQLParser::~TzkSQLParser() {
  TzkSpareVectors<TMemoSlot>::Give(memoSlots_);
  TzkSpareVectors<TMemoEntry>::Give(memoEntries_);
  TzkSpareVectors<uint8_t>::Give(memoTrace_);
}

bool TzkSQLParser::GetSymbolName(int32_t kind, TzkWideString& name) const {
  name = TzkWideString(zkSqlSymbolName(kind));
  return !name.empty();
}

void TzkSQLParser::ClearMemo() noexcept {
  if (++memoGeneration_ == 0) {
    for (TMemoSlot& slot : memoSlots_) slot.Generation = 0;
    memoGeneration_ = 1;
  }
  memoEntries_.clear();
  memoTrace_.clear();
  memoBase_ = cursor_;
}

// ---- Reused outcomes ---------------------------------------------------------------

namespace {

// CountStep checks the deadline at every 4096th terminal test: a match of
// fewer tests made no check.
constexpr int64_t kDeadlineInterval = 4096;
constexpr size_t kReusedSlots = 16;

struct TReusedParse {
  uint64_t Hash = 0;
  int32_t FrameLimit = -1;  // -1: an empty slot
  std::vector<uint16_t> Kinds;
  std::vector<uint8_t> Trace;
  int32_t Cursor = 0;
  int32_t Furthest = -1;
  int32_t Peak = 0;
  int64_t Steps = 0;
  uint64_t Expected[(zkMaxExpectedKinds + 63) / 64] = {};
  // Changed at each keep: a parse and its replay name the outcome by it.
  uint64_t Generation = 0;
  // The replay's trees of a script of one statement, once a replay kept them
  // (shared with the replays reading them: a keep in the slot meanwhile
  // replaces them here, not under a replay).
  std::shared_ptr<const TzkSqlKeptTrees> Trees;
};

// The slots of a thread, by the kinds' hash; a new outcome replaces the
// one in its slot.
struct TReusedParses {
  TReusedParse Slots[kReusedSlots];
  uint64_t Generation = 0;
  ~TReusedParses() { tReusedClosed = true; }
  static inline thread_local bool tReusedClosed = false;
};
thread_local TReusedParses tReused;

uint64_t KindsHash(const std::vector<uint16_t>& kinds) noexcept {
  uint64_t hash = 1469598103934665603ull;
  for (uint16_t kind : kinds) hash = (hash ^ kind) * 1099511628211ull;
  return hash;
}

// The kept outcome in the slot while it is still of that generation.
TReusedParse* KeptOf(int32_t slot, uint64_t generation) noexcept {
  if (slot < 0 || TReusedParses::tReusedClosed) return nullptr;
  TReusedParse& kept = tReused.Slots[static_cast<size_t>(slot)];
  return kept.FrameLimit >= 0 && kept.Generation == generation ? &kept : nullptr;
}

}  // namespace

bool TzkSQLParser::TakeReused() {
  if (TReusedParses::tReusedClosed) return false;
  const uint64_t hash = KindsHash(kinds_);
  const TReusedParse& slot = tReused.Slots[hash % kReusedSlots];
  if (slot.FrameLimit != frameLimit_ || slot.Hash != hash || slot.Kinds != kinds_) return false;
  reuseSlot_ = static_cast<int32_t>(hash % kReusedSlots);
  reuseGeneration_ = slot.Generation;
  trace_.assign(slot.Trace.begin(), slot.Trace.end());
  traceIndex_ = static_cast<int32_t>(trace_.size());
  cursor_ = slot.Cursor;
  furthest_ = slot.Furthest;
  peak_ = slot.Peak;
  steps_ = slot.Steps;
  for (size_t i = 0; i < std::size(expected_); ++i) expected_[i] = slot.Expected[i];
  return true;
}

void TzkSQLParser::KeepForReuse() {
  if (TReusedParses::tReusedClosed) return;
  const uint64_t hash = KindsHash(kinds_);
  TReusedParse& slot = tReused.Slots[hash % kReusedSlots];
  // Emptied first and marked last: a failed copy leaves an empty slot.
  slot.FrameLimit = -1;
  slot.Trees.reset();
  slot.Kinds.assign(kinds_.begin(), kinds_.end());
  slot.Trace.assign(trace_.begin(), trace_.end());
  slot.Hash = hash;
  slot.Cursor = cursor_;
  slot.Furthest = furthest_;
  slot.Peak = peak_;
  slot.Steps = steps_;
  for (size_t i = 0; i < std::size(expected_); ++i) slot.Expected[i] = expected_[i];
  slot.Generation = ++tReused.Generation;
  slot.FrameLimit = frameLimit_;
  reuseSlot_ = static_cast<int32_t>(hash % kReusedSlots);
  reuseGeneration_ = slot.Generation;
}

bool TzkSQLParser::Parse() {
  ResetParse();
  reused_ = false;
  reuseSlot_ = -1;
  const bool reusable = shortcuts_ && list_ && tokenCount_ <= zkSqlReusedParseTokens;
  if (reusable && TakeReused()) {
    reused_ = true;
    return true;
  }
  memoSlots_.clear();
  memoGeneration_ = 1;
  memoBase_ = 0;
  memoEntries_.clear();
  memoTrace_.clear();
  bool matched = false;
  try {
    matched = Recognize(grammar_.Production(grammar_.Start()).Body);
  } catch (const EParserError&) {
    matched = false;
  }
  memoEntries_.clear();
  memoTrace_.clear();
  frameTop_ = 0;
  // Entries past the trace index were left by constructs that backtracked;
  // after a match the trace is exactly what the replay reads.
  if (matched)
    trace_.resize(static_cast<size_t>(traceIndex_));
  else
    trace_.clear();
  if (matched && reusable && steps_ < kDeadlineInterval) KeepForReuse();
  return matched;
}

// One grammar construct at the cursor. Kept small: the C++ stack grows by
// one of these calls per construct, and the frame limit bounds the nesting.
bool TzkSQLParser::Recognize(int32_t index) {
  // A call continues in the same C++ frame with the production's body.
  const TzkGrammarNode* call = &grammar_.Node(index);
  while (call->Op == TzkGrammarOp::Call) {
    // Each top-level statement starts with an empty memo.
    if (call->Value == grammar_.ScriptStatement()) ClearMemo();
    const int8_t memo = grammar_.Production(call->Value).MemoSlot;
    if (memo >= 0 && shortcuts_ && cursor_ >= memoBase_ && cursor_ < tokenCount_)
      return RecognizeMemo(call->Value, memo);
    index = grammar_.Production(call->Value).Body;
    call = &grammar_.Node(index);
  }
  // (Its parent tried the first-token shortcut: see Try.)
  const TzkGrammarNode& node = *call;
  switch (node.Op) {
    case TzkGrammarOp::Terminal:
      return Match(node.Value);
    case TzkGrammarOp::Identifier:
      return Match(zktkIdentifier) || MatchRange(zktkFirstNonReserved, zktkLastNonReserved);
    case TzkGrammarOp::Call:
      break;
    case TzkGrammarOp::Sequence:
      Mark();
      for (int32_t i = 0; i < node.ChildCount; ++i) {
        if (!Try(grammar_.Child(node, i))) {
          EndMark(false);
          return false;
        }
      }
      EndMark(true);
      return true;
    case TzkGrammarOp::Alternatives:
      PushChoice(0);
      for (int32_t i = 0;;) {
        if (Try(grammar_.Child(node, i))) {
          DropFrame();
          return true;
        }
        if (++i == node.ChildCount) break;
        RetryChoice(i);
      }
      RestorePop();
      return false;
    case TzkGrammarOp::Option:
      PushChoice(1);
      if (Try(grammar_.Child(node, 0))) {
        DropFrame();
        return true;
      }
      PopChoice(0);
      return true;
    case TzkGrammarOp::Repetition:
    case TzkGrammarOp::OneOrMore: {
      PushChoice(1);
      bool any = false;
      while (Try(grammar_.Child(node, 0))) {
        any = true;
        DropFrame();
        PushChoice(1);
      }
      if (!any && node.Op == TzkGrammarOp::OneOrMore) {
        RestorePop();
        return false;
      }
      PopChoice(0);
      return true;
    }
    case TzkGrammarOp::SeparatedList:
    case TzkGrammarOp::OptionalSeparatedList:
      PushChoice(1);
      if (!Try(grammar_.Child(node, 0))) {
        if (node.Op == TzkGrammarOp::OptionalSeparatedList) {
          PopChoice(0);
          return true;
        }
        RestorePop();
        return false;
      }
      for (;;) {
        DropFrame();
        PushChoice(2);
        if (!Try(grammar_.Child(node, 1))) break;
        RecordChoice(1);
        if (!Try(grammar_.Child(node, 0))) break;
      }
      // A separator followed by a failing element is given back.
      PopChoice(0);
      RecordChoice(0);
      return true;
  }
  return false;
}

// A construct that cannot start with the token at the cursor fails as its
// walk would: the same kinds noted, the same frames used (where they fit;
// else the walk runs and overflows where it does). True when so failed.
inline bool TzkSQLParser::SkipsAt(int32_t index) noexcept {
  if (cursor_ >= tokenCount_) return false;
  const TzkGrammarFacts& facts = grammar_.Facts(index);
  if (facts.EmptyOk || grammar_.KindSet(facts.First).Has(kinds_[static_cast<size_t>(cursor_)]) ||
      frameTop_ + facts.Depth > frameLimit_)
    return false;
  NoteExpectedSet(grammar_.KindSet(facts.Attempted).Bits);
  if (frameTop_ + facts.Depth > peak_) peak_ = frameTop_ + facts.Depth;
  return true;
}

// A memoised production: the first run at a start token records outcome,
// end, trace entries and the frames it used above its entry depth; a later
// run at the same token gives the same outcome without the work. The
// expected set is a set, so skipping a re-run (which would only note kinds
// already noted) leaves it as the plain recognizer leaves it.
bool TzkSQLParser::RecognizeMemo(int32_t production, int32_t memoIndex) {
  const size_t slot = static_cast<size_t>(cursor_ - memoBase_) * 2 + static_cast<size_t>(memoIndex);
  if (slot >= memoSlots_.size()) memoSlots_.resize(slot * 2 + 2, TMemoSlot{0, -1});
  if (memoSlots_[slot].Generation == memoGeneration_) {
    const TMemoEntry& entry = memoEntries_[static_cast<size_t>(memoSlots_[slot].Entry)];
    // Overflow where the plain run would.
    if (frameTop_ + entry.Peak > frameLimit_) Overflow();
    if (frameTop_ + entry.Peak > peak_) peak_ = frameTop_ + entry.Peak;
    if (!entry.Matched) return false;
    const int32_t first = entry.TraceFirst;
    const int32_t count = entry.TraceCount;
    const int32_t end = entry.End;
    for (int32_t i = 0; i < count; ++i) RecordChoice(memoTrace_[static_cast<size_t>(first + i)]);
    cursor_ = end;
    return true;
  }
  const int32_t entryTrace = traceIndex_;
  const int32_t entryTop = frameTop_;
  const int32_t outerPeak = peak_;
  peak_ = frameTop_;
  const bool matched = Recognize(grammar_.Production(production).Body);
  TMemoEntry entry{cursor_, peak_ - entryTop, static_cast<int32_t>(memoTrace_.size()), 0, matched};
  if (outerPeak > peak_) peak_ = outerPeak;
  if (matched) {
    entry.TraceCount = traceIndex_ - entryTrace;
    memoTrace_.insert(memoTrace_.end(), trace_.begin() + entryTrace, trace_.begin() + traceIndex_);
  }
  memoEntries_.push_back(entry);
  memoSlots_[slot] = {memoGeneration_, static_cast<int32_t>(memoEntries_.size() - 1)};
  return matched;
}

std::string zkSqlSyntaxErrorMessage(const TTokenList& list, const TBaseParser& parser) {
  const int32_t token = parser.GetFurthestFailure();
  int32_t line = 1;
  int32_t column = 1;
  if (token >= 0 && token < list.GetCount()) {
    line = list.GetLine(token);
    column = list.GetColumn(token);
  }
  TzkWideString expected;
  parser.GetExpectedText(expected);
  return zkFormat("Syntax error at line %d pos %d: %s expected", line, column, zkWideStringToString(expected));
}

// ---- Syntax trees ------------------------------------------------------------------

namespace {

// (production/alternative children...), tokens as their texts; a chain of
// productions each holding only the next is written a/0 > b/1 > ...
void DumpNode(const TzkSqlSyntaxTree& tree, const TTokenList& list, int32_t index, std::string& out) {
  const TzkSqlGrammar& grammar = TzkSqlGrammar::Get();
  out += '(';
  for (;;) {
    const TzkSqlSyntaxNode& node = tree.Nodes[static_cast<size_t>(index)];
    out += grammar.Production(node.Production).Name + "/" + std::to_string(node.Alternative);
    if (node.ChildCount == 1 && !TzkSqlSyntaxTree::IsToken(tree.Child(node, 0))) {
      out += " > ";
      index = tree.Child(node, 0);
      continue;
    }
    for (int32_t i = 0; i < node.ChildCount; ++i) {
      const int32_t child = tree.Child(node, i);
      out += ' ';
      if (TzkSqlSyntaxTree::IsToken(child))
        out += zkWideStringToString(GetTokenText(list.GetToken(TzkSqlSyntaxTree::TokenOf(child))));
      else
        DumpNode(tree, list, child, out);
    }
    break;
  }
  out += ')';
}

}  // namespace

std::string TzkSqlSyntaxTree::Dump(const TTokenList& list) const {
  std::string out;
  for (size_t i = 0; i < Roots.size(); ++i) {
    if (i > 0) out += ' ';
    DumpNode(*this, list, Roots[i], out);
  }
  return out;
}

// ---- Replay ------------------------------------------------------------------------

namespace {

void TakeSpares(TzkSqlSyntaxTree& tree) noexcept {
  TzkSpareVectors<TzkSqlSyntaxNode>::Take(tree.Nodes);
  TzkSpareVectors<int32_t>::Take(tree.Children);
  TzkSpareVectors<int32_t>::Take(tree.Roots);
}

void GiveSpares(TzkSqlSyntaxTree& tree) noexcept {
  TzkSpareVectors<TzkSqlSyntaxNode>::Give(tree.Nodes);
  TzkSpareVectors<int32_t>::Give(tree.Children);
  TzkSpareVectors<int32_t>::Give(tree.Roots);
}

void SwapTrees(TzkSqlSyntaxTree& a, TzkSqlSyntaxTree& b) noexcept {
  a.Nodes.swap(b.Nodes);
  a.Children.swap(b.Children);
  a.Roots.swap(b.Roots);
}

void CopyTree(const TzkSqlSyntaxTree& from, TzkSqlSyntaxTree& to) {
  to.Nodes.assign(from.Nodes.begin(), from.Nodes.end());
  to.Children.assign(from.Children.begin(), from.Children.end());
  to.Roots.assign(from.Roots.begin(), from.Roots.end());
}

}  // namespace

struct TzkSqlKeptTrees {
  TzkSqlSyntaxTree Pragmas;
  TzkSqlSyntaxTree Statement;
};

TzkSqlReplay::~TzkSqlReplay() {
  if (copying_) return;
  GiveSpares(statement_);
  GiveSpares(pragmas_);
  GiveSpares(held_);
  TzkSpareVectors<int32_t>::Give(stack_);
}

TzkSqlReplay::TzkSqlReplay(TBaseParser& parser) : parser_(parser), grammar_(TzkSqlGrammar::Get()) {
  // script = { pragma } list( [ script_statement ] / ";" ) [ ";" ] <eof>
  const TzkGrammarNode& script = grammar_.Node(grammar_.Production(grammar_.Start()).Body);
  if (script.Op != TzkGrammarOp::Sequence || script.ChildCount != 4 ||
      grammar_.Node(grammar_.Child(script, 0)).Op != TzkGrammarOp::Repetition ||
      grammar_.Node(grammar_.Child(script, 1)).Op != TzkGrammarOp::SeparatedList ||
      grammar_.Node(grammar_.Child(script, 2)).Op != TzkGrammarOp::Option ||
      grammar_.Node(grammar_.Child(script, 3)).Op != TzkGrammarOp::Terminal)
    throw Exception("Grammar: unexpected script production");
  listNode_ = grammar_.Child(script, 1);
  finalNode_ = grammar_.Child(script, 2);
  endNode_ = grammar_.Child(script, 3);
  parser_.SetCursor(0);
  parser_.SetTraceIndex(0);
  if (typeid(parser) == typeid(TzkSQLParser)) {
    const auto& sql = static_cast<const TzkSQLParser&>(parser);
    reuseSlot_ = sql.reuseSlot_;
    reuseGeneration_ = sql.reuseGeneration_;
  }
  if (const TReusedParse* kept = KeptOf(reuseSlot_, reuseGeneration_)) {
    if (kept->Trees) {
      // Held now: the builder may parse other texts (which may keep other
      // trees in the slot) before the statement is asked for.
      kept_ = kept->Trees;
      copying_ = true;
      return;
    }
    keeping_ = true;
  }
  TakeSpares(statement_);
  TzkSpareVectors<int32_t>::Take(stack_);
  const TzkGrammarNode& pragmas = grammar_.Node(grammar_.Child(grammar_.Node(grammar_.Child(script, 0)), 0));
  for (int32_t more = Next(); more != 0; more = Next()) {
    if (more != 1 || pragmas.Op != TzkGrammarOp::Alternatives) throw Exception("Choice trace out of step");
    const int32_t alternative = Next();
    if (alternative < 0 || alternative >= pragmas.ChildCount) throw Exception("Choice trace out of step");
    const TzkGrammarNode& call = grammar_.Node(grammar_.Child(pragmas, alternative));
    pragmas_.Roots.push_back(ReplayProduction(call.Value, pragmas_));
    stack_.clear();
  }
}

const TzkSqlSyntaxTree& TzkSqlReplay::Pragmas() const noexcept { return copying_ ? kept_->Pragmas : pragmas_; }

int32_t TzkSqlReplay::Next() { return parser_.NextChoice(); }

void TzkSqlReplay::Expect(int32_t entry) {
  if (Next() != entry) throw Exception("Choice trace out of step");
}

bool TzkSqlReplay::ReplayElement() {
  const int32_t present = Next();
  if (present == 0) return false;
  if (present != 1) throw Exception("Choice trace out of step");
  statement_.Roots.push_back(ReplayProduction(grammar_.ScriptStatement(), statement_));
  stack_.clear();
  return true;
}

bool TzkSqlReplay::NextStatement() {
  if (copying_) {
    shown_ = &statement_;
    if (state_ == TState::First) {
      shown_ = &kept_->Statement;
      state_ = TState::More;
      return true;
    }
    if (state_ != TState::Done) {
      // Where the walk ends: one past the end token, the trace consumed.
      parser_.SetCursor(parser_.GetTokenList()->GetCount());
      parser_.SetTraceIndex(parser_.GetTraceCount());
      state_ = TState::Done;
    }
    return false;
  }
  // The first statement's tree is held while the walk looks for another.
  if (keeping_ && statements_ == 1) SwapTrees(statement_, held_);
  const bool more = WalkStatement();
  if (more) {
    if (++statements_ > 1) keeping_ = false;
  } else if (keeping_) {
    keeping_ = false;
    TReusedParse* kept = KeptOf(reuseSlot_, reuseGeneration_);
    if (statements_ == 1 && kept && !kept->Trees) {
      auto trees = std::make_shared<TzkSqlKeptTrees>();
      CopyTree(pragmas_, trees->Pragmas);
      SwapTrees(held_, trees->Statement);
      kept->Trees = std::move(trees);
    }
  }
  return more;
}

bool TzkSqlReplay::WalkStatement() {
  statement_.Clear();
  stack_.clear();
  while (state_ != TState::Done) {
    if (state_ == TState::First) {
      Expect(1);
      state_ = TState::More;
      if (ReplayElement()) return true;
      continue;
    }
    const int32_t entry = Next();
    if (entry == 2) {
      Replay(grammar_.Child(grammar_.Node(listNode_), 1), statement_);
      stack_.clear();
      Expect(1);
      if (ReplayElement()) return true;
    } else if (entry == 0) {
      Expect(0);
      Replay(finalNode_, statement_);
      Replay(endNode_, statement_);
      stack_.clear();
      state_ = TState::Done;
    } else {
      throw Exception("Choice trace out of step");
    }
  }
  statement_.Clear();
  return false;
}

int32_t TzkSqlReplay::ReplayProduction(int32_t production, TzkSqlSyntaxTree& tree) {
  const size_t start = stack_.size();
  const int32_t first = parser_.GetCursor();
  int32_t alternative = 0;
  const int32_t body = grammar_.Production(production).Body;
  const TzkGrammarNode& node = grammar_.Node(body);
  if (node.Op == TzkGrammarOp::Alternatives) {
    alternative = Next();
    if (alternative < 0 || alternative >= node.ChildCount) throw Exception("Choice trace out of step");
    Replay(grammar_.Child(node, alternative), tree);
  } else {
    Replay(body, tree);
  }
  const int32_t index = static_cast<int32_t>(tree.Nodes.size());
  tree.Nodes.push_back({production, alternative, first, parser_.GetCursor() - 1,
                        static_cast<int32_t>(tree.Children.size()), static_cast<int32_t>(stack_.size() - start)});
  tree.Children.insert(tree.Children.end(), stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
  stack_.resize(start);
  stack_.push_back(index);
  return index;
}

void TzkSqlReplay::Replay(int32_t index, TzkSqlSyntaxTree& tree) {
  const TzkGrammarNode& node = grammar_.Node(index);
  switch (node.Op) {
    case TzkGrammarOp::Terminal:
    case TzkGrammarOp::Identifier: {
      const int32_t cursor = parser_.GetCursor();
      if (cursor >= parser_.GetTokenList()->GetCount()) throw Exception("Choice trace out of step");
      const int32_t kind = parser_.ParsedKind(cursor);
      const bool fits = node.Op == TzkGrammarOp::Terminal
                            ? kind == node.Value
                            : kind == zktkIdentifier || (kind >= zktkFirstNonReserved && kind <= zktkLastNonReserved);
      if (!fits) throw Exception("Choice trace out of step");
      stack_.push_back(-cursor - 1);
      parser_.StepToken();
      return;
    }
    case TzkGrammarOp::Call:
      ReplayProduction(node.Value, tree);
      return;
    case TzkGrammarOp::Sequence:
      for (int32_t i = 0; i < node.ChildCount; ++i) Replay(grammar_.Child(node, i), tree);
      return;
    case TzkGrammarOp::Alternatives: {
      const int32_t alternative = Next();
      if (alternative < 0 || alternative >= node.ChildCount) throw Exception("Choice trace out of step");
      Replay(grammar_.Child(node, alternative), tree);
      return;
    }
    case TzkGrammarOp::Option: {
      const int32_t present = Next();
      if (present == 1)
        Replay(grammar_.Child(node, 0), tree);
      else if (present != 0)
        throw Exception("Choice trace out of step");
      return;
    }
    case TzkGrammarOp::Repetition:
    case TzkGrammarOp::OneOrMore: {
      int32_t entry = Next();
      const bool any = entry == 1;
      for (; entry == 1; entry = Next()) Replay(grammar_.Child(node, 0), tree);
      if (entry != 0 || (!any && node.Op == TzkGrammarOp::OneOrMore)) throw Exception("Choice trace out of step");
      return;
    }
    case TzkGrammarOp::SeparatedList:
    case TzkGrammarOp::OptionalSeparatedList: {
      const int32_t first = Next();
      if (first == 0 && node.Op == TzkGrammarOp::OptionalSeparatedList) return;
      if (first != 1) throw Exception("Choice trace out of step");
      Replay(grammar_.Child(node, 0), tree);
      for (;;) {
        const int32_t entry = Next();
        if (entry == 0) break;
        if (entry != 2) throw Exception("Choice trace out of step");
        Replay(grammar_.Child(node, 1), tree);
        Expect(1);
        Replay(grammar_.Child(node, 0), tree);
      }
      Expect(0);
      return;
    }
  }
}
