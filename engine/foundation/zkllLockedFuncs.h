// Interlocked operations and the tagged list head.
//
// The interlocked operations are thin, sequentially consistent wrappers over
// std::atomic. Each comes in two forms: on a std::atomic variable, and on a
// plain aligned variable (through std::atomic_ref) for fields that are only
// sometimes touched concurrently, such as a use count read with
// zkInterlockedCompareExchange(v, 0, 0). Arithmetic wraps around like the
// hardware instructions do; it is computed unsigned, so a signed variable
// never overflows in the C++ sense.
//
// Argument order follows the engine's convention: compare-and-exchange takes
// the new value before the comparand and returns the previous value (the
// store happened when that equals the comparand).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <type_traits>

template <class T>
concept zkInterlockedInt = std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
                           std::same_as<T, intptr_t> || std::same_as<T, uintptr_t>;

namespace zkll_detail {
template <zkInterlockedInt T>
constexpr T WrapAdd(T a, T b) noexcept {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <zkInterlockedInt T>
constexpr T WrapSub(T a, T b) noexcept {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
}  // namespace zkll_detail

// ---- On std::atomic variables ---------------------------------------------

template <zkInterlockedInt T>
inline T zkInterlockedIncrement(std::atomic<T>& v) noexcept {
  return zkll_detail::WrapAdd<T>(v.fetch_add(1), 1);
}
template <zkInterlockedInt T>
inline T zkInterlockedDecrement(std::atomic<T>& v) noexcept {
  return zkll_detail::WrapSub<T>(v.fetch_sub(1), 1);
}
template <zkInterlockedInt T>
inline T zkInterlockedAdd(std::atomic<T>& v, std::type_identity_t<T> amount) noexcept {
  return zkll_detail::WrapAdd<T>(v.fetch_add(amount), amount);
}
template <zkInterlockedInt T>
inline T zkInterlockedSub(std::atomic<T>& v, std::type_identity_t<T> amount) noexcept {
  return zkll_detail::WrapSub<T>(v.fetch_sub(amount), amount);
}
template <zkInterlockedInt T>
inline T zkInterlockedExchangeAdd(std::atomic<T>& v, std::type_identity_t<T> amount) noexcept {
  return v.fetch_add(amount);
}
template <zkInterlockedInt T>
inline T zkInterlockedExchange(std::atomic<T>& v, std::type_identity_t<T> value) noexcept {
  return v.exchange(value);
}
template <zkInterlockedInt T>
inline T zkInterlockedCompareExchange(std::atomic<T>& v, std::type_identity_t<T> newValue,
                                      std::type_identity_t<T> comparand) noexcept {
  v.compare_exchange_strong(comparand, newValue);
  return comparand;  // updated to the previous value on failure
}

// Adds to a pointer-sized integer; returns the new value.
inline intptr_t zkInterlockedAddPointer(std::atomic<intptr_t>& v, intptr_t amount) noexcept {
  return zkInterlockedAdd(v, amount);
}

template <class T>
inline T* zkInterlockedExchangePointer(std::atomic<T*>& v, std::type_identity_t<T*> value) noexcept {
  return v.exchange(value);
}
template <class T>
inline T* zkInterlockedCompareExchangePointer(std::atomic<T*>& v, std::type_identity_t<T*> newValue,
                                              std::type_identity_t<T*> comparand) noexcept {
  v.compare_exchange_strong(comparand, newValue);
  return comparand;
}
// The same for object references (kept apart because callers read it as
// "publish this object unless one is there").
template <class T>
inline T* zkInterlockedCompareExchangeObject(std::atomic<T*>& v, std::type_identity_t<T*> newObject,
                                             std::type_identity_t<T*> comparand) noexcept {
  return zkInterlockedCompareExchangePointer(v, newObject, comparand);
}

// ---- On plain aligned variables -------------------------------------------

template <zkInterlockedInt T>
inline T zkInterlockedIncrement(T& v) noexcept {
  return zkll_detail::WrapAdd<T>(std::atomic_ref<T>(v).fetch_add(1), 1);
}
template <zkInterlockedInt T>
inline T zkInterlockedDecrement(T& v) noexcept {
  return zkll_detail::WrapSub<T>(std::atomic_ref<T>(v).fetch_sub(1), 1);
}
template <zkInterlockedInt T>
inline T zkInterlockedAdd(T& v, std::type_identity_t<T> amount) noexcept {
  return zkll_detail::WrapAdd<T>(std::atomic_ref<T>(v).fetch_add(amount), amount);
}
template <zkInterlockedInt T>
inline T zkInterlockedSub(T& v, std::type_identity_t<T> amount) noexcept {
  return zkll_detail::WrapSub<T>(std::atomic_ref<T>(v).fetch_sub(amount), amount);
}
template <zkInterlockedInt T>
inline T zkInterlockedExchangeAdd(T& v, std::type_identity_t<T> amount) noexcept {
  return std::atomic_ref<T>(v).fetch_add(amount);
}
template <zkInterlockedInt T>
inline T zkInterlockedExchange(T& v, std::type_identity_t<T> value) noexcept {
  return std::atomic_ref<T>(v).exchange(value);
}
template <zkInterlockedInt T>
inline T zkInterlockedCompareExchange(T& v, std::type_identity_t<T> newValue,
                                      std::type_identity_t<T> comparand) noexcept {
  std::atomic_ref<T>(v).compare_exchange_strong(comparand, newValue);
  return comparand;
}

// ---- Tagged list head -----------------------------------------------------
//
// Head of a singly linked list of caller-owned nodes, each beginning with its
// next pointer. The head is updated as one unit, so a node popped and pushed
// again is never taken twice. A pointer and a sequence number do not fit one
// 64-bit compare-and-exchange on a 64-bit host, so the head serialises its
// updates with a small mutex instead of a sequence tag; the operations are
// short and never block on anything else.

struct TzkListNode {
  TzkListNode* next;
};

struct TzkTaggedListHead {
  std::mutex lock;
  TzkListNode* first = nullptr;
};

// Empties the head (the nodes are not touched).
void zkListHeadInit(TzkTaggedListHead& head) noexcept;
// Links `node` in front.
void zkListHeadPush(TzkTaggedListHead& head, TzkListNode* node) noexcept;
// Links the chain first..last (already linked through `next`) in front;
// returns the previous first node.
TzkListNode* zkListHeadPushChain(TzkTaggedListHead& head, TzkListNode* first, TzkListNode* last) noexcept;
// Unlinks and returns the first node; nullptr when the list is empty.
TzkListNode* zkListHeadPop(TzkTaggedListHead& head) noexcept;
// Takes the whole list: returns the previous first node, the head is empty.
TzkListNode* zkListHeadFlush(TzkTaggedListHead& head) noexcept;
