// Memory of the SQL objects a statement makes and frees with every run.
//
// A short statement makes a handful of objects besides its nodes: the
// table proxies of its source and result tables and a field proxy per
// column of each, a column per select item, the row builder with its
// range lists, the record copier, the opened-table entries. They came from
// the C heap one by one and went back in a burst when the statement was
// freed, more of one size than the heap's per-thread cache holds (its slow
// path merges and sorts free chunks). A class that declares
// ZK_SQL_KEPT_OBJECT_MEMORY in its public part takes its instances from a
// per-thread store of freed blocks by size class instead (TzkKeptBlocks,
// kept apart from the node store so neither crowds the other out): blocks
// under 1 KB in 16-byte classes, up to 16 of each and 32 KB in all per
// thread; 1 KB to 4 KB in 256-byte classes, two of each. Other sizes go to
// the heap as they are. A kept block is still TzkObject memory (a live
// block); the store frees what it keeps at the thread's end.
//
// The sized delete gets the size of the class being freed (TzkObject's
// destructor is virtual), which maps to the class the block was handed out
// from.
#pragma once

#include <cstddef>
#include <new>

#include "zkllMemoryManager.h"

void* zkSqlKeptObjectAllocate(size_t size);
void zkSqlKeptObjectFree(void* p, size_t size) noexcept;

#define ZK_SQL_KEPT_OBJECT_MEMORY                                                                         \
  static void* operator new(size_t size) { return zkSqlKeptObjectAllocate(size); }                        \
  static void* operator new(size_t size, std::align_val_t align) { return TzkObject::operator new(size, align); } \
  static void* operator new(size_t, void* place) noexcept { return place; }                               \
  static void operator delete(void* p, size_t size) noexcept { zkSqlKeptObjectFree(p, size); }            \
  static void operator delete(void* p, std::align_val_t align) noexcept { TzkObject::operator delete(p, align); } \
  static void operator delete(void*, void*) noexcept {}
