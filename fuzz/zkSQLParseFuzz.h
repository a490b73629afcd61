// The check of the parser fuzz target, shared with the parser unit tests
// (which run it over the seeds and mutations of them).
//
// The bytes are UTF-16LE text (an odd last byte is dropped). A text that
// scans is parsed; a parse ends in a match or in a syntax error, never in
// another exception. A match replays completely: every statement's tree
// covers its tokens in order, and afterwards the cursor stands one past the
// end token and the whole trace is consumed. A short text is also parsed by
// the plain recognizer (no memo) at a 60-frame limit next to the memoised
// one: acceptance, trace, furthest failure, expected kinds and overflow
// must be equal. A returning exponential case shows as a hang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zkSQLParse.h"
#include "zkSQLTok.h"

// Inputs up to this many bytes also get the memo/plain comparison.
inline constexpr size_t zkSqlParseDifferentialBytes = 600;

// Compares the memoised and the plain recognizer over the list at `limit`
// frames; empty when equal, else what differs.
inline std::string zkSqlParseDifferential(TTokenList* list, int32_t limit) {
  TzkSQLParser memo(list);
  TzkSQLParser plain(list);
  memo.SetFrameLimit(limit);
  plain.SetFrameLimit(limit);
  plain.SetShortcuts(false);
  const bool a = memo.Parse();
  const bool b = plain.Parse();
  if (a != b) return "acceptance";
  if (memo.GetOverflowed() != plain.GetOverflowed()) return "overflow";
  if (memo.GetFurthestFailure() != plain.GetFurthestFailure()) return "furthest failure";
  if (memo.GetExpectedCount() != plain.GetExpectedCount()) return "expected count";
  for (int32_t i = 0; i < memo.GetExpectedCount(); ++i)
    if (memo.GetExpected(i) != plain.GetExpected(i)) return "expected kinds";
  if (memo.GetPeakFrames() != plain.GetPeakFrames()) return "peak frames";
  if (memo.GetTraceCount() != plain.GetTraceCount()) return "trace length";
  for (int32_t i = 0; i < memo.GetTraceCount(); ++i)
    if (memo.GetTrace()[i] != plain.GetTrace()[i]) return "trace";
  return {};
}

// Replays every statement of a matched parse; empty when the replay keeps
// its invariant, else what broke.
inline std::string zkSqlParseReplayCheck(TTokenList& list, TzkSQLParser& parser) {
  TzkSqlReplay replay(parser);
  int32_t previousEnd = -1;
  while (replay.NextStatement()) {
    const TzkSqlSyntaxTree& tree = replay.Statement();
    if (tree.Roots.size() != 1) return "statement roots";
    const TzkSqlSyntaxNode& root = tree.Nodes[static_cast<size_t>(tree.Roots[0])];
    if (root.FirstToken <= previousEnd || root.LastToken < root.FirstToken) return "statement tokens";
    previousEnd = root.LastToken;
    for (const TzkSqlSyntaxNode& node : tree.Nodes) {
      int32_t next = node.FirstToken;
      for (int32_t i = 0; i < node.ChildCount; ++i) {
        const int32_t child = tree.Child(node, i);
        if (TzkSqlSyntaxTree::IsToken(child)) {
          if (TzkSqlSyntaxTree::TokenOf(child) != next) return "token order";
          ++next;
        } else {
          const TzkSqlSyntaxNode& sub = tree.Nodes[static_cast<size_t>(child)];
          if (sub.FirstToken != next) return "child order";
          next = sub.LastToken + 1;
        }
      }
      if (next != node.LastToken + 1) return "node extent";
    }
  }
  if (parser.GetCursor() != list.GetCount()) return "cursor after the script";
  if (parser.GetTraceIndex() != parser.GetTraceCount()) return "trace not consumed";
  return {};
}

// One input; empty when every check holds.
inline std::string zkSqlParseFuzzOne(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | static_cast<unsigned>(data[2 * i + 1]) << 8);
  std::unique_ptr<TTokenList> list;
  TzkSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) return {};
  TzkSQLParser parser(list.get());
  std::string fault;
  try {
    if (parser.Parse()) {
      fault = zkSqlParseReplayCheck(*list, parser);
    } else {
      (void)zkSqlSyntaxErrorMessage(*list, parser);
    }
    if (fault.empty() && size <= zkSqlParseDifferentialBytes) fault = zkSqlParseDifferential(list.get(), 60);
  } catch (const std::exception& e) {
    fault = std::string("exception: ") + e.what();
  }
  return fault;
}
