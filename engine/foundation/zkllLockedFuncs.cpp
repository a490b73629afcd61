/*
 * Last-in, first-out list operations that relink the callers' own nodes under the head's mutex,
 * allocating nothing.
 */
#include "zkllLockedFuncs.h"

void zkListHeadInit(TzkTaggedListHead& head) noexcept {
  std::lock_guard<std::mutex> g(head.lock);
  head.first = nullptr;
}

void zkListHeadPush(TzkTaggedListHead& head, TzkListNode* node) noexcept {
  std::lock_guard<std::mutex> g(head.lock);
  // A node that is already first would end up linked to itself.
  node->next = head.first;
  head.first = node;
}

TzkListNode* zkListHeadPushChain(TzkTaggedListHead& head, TzkListNode* first, TzkListNode* last) noexcept {
  std::lock_guard<std::mutex> g(head.lock);
  TzkListNode* previous = head.first;
  // Overwrites whatever `last` pointed to: chain A-B pushed onto C gives A-B-C and returns C.
  last->next = previous;
  head.first = first;
  return previous;
}

TzkListNode* zkListHeadPop(TzkTaggedListHead& head) noexcept {
  std::lock_guard<std::mutex> g(head.lock);
  TzkListNode* node = head.first;
  // The popped node keeps its stale `next`.
  if (node) head.first = node->next;
  return node;
}

TzkListNode* zkListHeadFlush(TzkTaggedListHead& head) noexcept {
  std::lock_guard<std::mutex> g(head.lock);
  TzkListNode* node = head.first;
  head.first = nullptr;
  return node;
}
