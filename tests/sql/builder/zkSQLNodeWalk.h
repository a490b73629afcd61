// The depth-first walk the builder tests' dumps share: every node
// EnumerateNodes reports under a root, with its depth counted in reported
// nodes above it (lists and query-term wrappers report their items only, so
// they add no level).
#pragma once

#include <unordered_set>

#include "zksqlNode.h"

// Calls visit(node, depth) per reported node in walk order; answers whether
// the root itself was reported.
template <class TVisit>
bool ForEachReportedNode(TzkSqlNode& root, TVisit&& visit) {
  struct TState {
    std::unordered_set<const TzkSqlNode*> Seen;
    TVisit* Visit;
  } state{{}, &visit};
  root.EnumerateNodes(
      [](void* user, TzkSqlNode* node, void*) {
        auto& s = *static_cast<TState*>(user);
        int depth = 0;
        for (TzkSqlNode* p = node->Parent(); p; p = p->Parent())
          if (s.Seen.count(p)) ++depth;
        s.Seen.insert(node);
        (*s.Visit)(*node, depth);
      },
      &state, nullptr, true);
  return state.Seen.count(&root) != 0;
}
