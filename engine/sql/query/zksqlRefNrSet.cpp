/*
 * Keeps 64-bit reference numbers in hash chains and combines two such sets by union, difference or
 * intersection. Add looks through the chain before it takes a pool entry, so a number is linked
 * once at most. Restrict edits the chains in place, and AddAll and Iterate go through ForEach.
 * Chain pointers refer into the pool's blocks, so heads and pool must be dropped together.
 */
#include "zksqlRefNrSet.h"

#include <algorithm>

TzkSqlRefNrPool::TEntry* TzkSqlRefNrPool::Alloc() {
  if (used_ == EntriesPerBlock) {
    blocks_.push_back(std::make_unique<TEntry[]>(EntriesPerBlock));
    used_ = 0;
  }
  return &blocks_.back()[used_++];
}

TzkSqlRefNrSet::TzkSqlRefNrSet()
    : buckets_(static_cast<size_t>(BucketCount), nullptr), pool_(std::make_unique<TzkSqlRefNrPool>()) {}

TzkSqlRefNrSet::~TzkSqlRefNrSet() = default;

bool TzkSqlRefNrSet::Contains(int64_t refNr) const noexcept {
  for (const TzkSqlRefNrPool::TEntry* e = buckets_[Bucket(refNr)]; e; e = e->Next) {
    if (e->RefNr == refNr) return true;
  }
  return false;
}

void TzkSqlRefNrSet::Add(int64_t refNr) {
  TzkSqlRefNrPool::TEntry*& head = buckets_[Bucket(refNr)];
  for (const TzkSqlRefNrPool::TEntry* e = head; e; e = e->Next) {
    if (e->RefNr == refNr) return;
  }
  TzkSqlRefNrPool::TEntry* entry = pool_->Alloc();
  entry->RefNr = refNr;
  entry->Next = head;
  head = entry;
}

void TzkSqlRefNrSet::AddAll(const TzkSqlRefNrSet& other) {
  if (&other == this) return;
  other.ForEach([this](int64_t refNr) { Add(refNr); });
}

void TzkSqlRefNrSet::Restrict(const TzkSqlRefNrSet& other, bool remove) {
  // A set minus itself is empty and a set cut to itself is unchanged; Clear also releases the
  // pool, which unlinking would not.
  if (&other == this) {
    if (remove) Clear();
    return;
  }
  for (TzkSqlRefNrPool::TEntry*& head : buckets_) {
    // Unlinks through the link that points at the entry, so runs of
    // removed entries in one chain all go.
    TzkSqlRefNrPool::TEntry** link = &head;
    while (*link) {
      // With 7 in both sets, true == remove unlinks it for a difference and keeps it for an
      // intersection.
      if (other.Contains((*link)->RefNr) == remove) {
        *link = (*link)->Next;
      } else {
        link = &(*link)->Next;
      }
    }
  }
}

void TzkSqlRefNrSet::Iterate(TCallback callback, void* argument, void* userData) const {
  ForEach([&](int64_t refNr) { callback(argument, userData, refNr); });
}

void TzkSqlRefNrSet::Clear() {
  std::fill(buckets_.begin(), buckets_.end(), nullptr);
  pool_ = std::make_unique<TzkSqlRefNrPool>();
}
