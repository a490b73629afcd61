// An extra index of a table proxy held in memory (see
// TzkSqlTableProxy::AddExtraIndex): the key of every row of the table, as
// an index of that key on the table builds it, with the row's record id.
// It is a snapshot of the rows at its fill. A range visits its entries in
// key order, equal keys in the order the rows were read (the order the
// side-table form gives them: its records were inserted in that order).
//
// Order: a key whose fields all compare as exact integers (equal key
// fields are equal bytes) is not sorted at its fill. An equality range on
// its first k fields (every bound field, both ends inclusive: the lookup
// of a join) groups the entries by a hash of those fields at its first
// use (a group in key order) and is one hash probe from then on. Any other range, an equality on
// another number of fields, and any other key sort the entries (once).
//
// Ranges compare as an index cursor's range does: a bound key with a field
// count (0: all fields) and a partial length, inclusive or exclusive; an
// entry is in the range when the low bound is not above it and the high
// bound not below it.
//
// Entry layout: Stride() bytes each; the key (the key engine's key length)
// at offset 0, the record id (8 bytes) at the key length rounded up to 8,
// so that both are aligned as a key buffer from the pool is.
//
// Threads: owned by one table proxy, used by its request's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "zksdDataDictionary.h"

class TzkAbstractCursor;
class TzkCompKeyEngine;

// Makes `dictionary` a copy of the cursor's dictionary holding a copy of
// `index` under `name` (replacing an index of that name), so that key
// lengths, NULL rules and key engines see the index as the table's own
// would. Returns the copy, owned by `dictionary`.
TzkIndexDescriptor& zkSqlAttachIndexCopy(TzkDataDictionary& dictionary, const TzkIndexDescriptor& index,
                                         std::string_view name, TzkAbstractCursor& cursor);

class TzkSqlMemoryIndex {
 public:
  // A copy of `index` named `name` over a copy of the cursor's dictionary,
  // and its key engine. Raises what the key engine raises for a key it
  // cannot take.
  TzkSqlMemoryIndex(const TzkIndexDescriptor& index, std::string_view name, TzkAbstractCursor& cursor);
  ~TzkSqlMemoryIndex();
  TzkSqlMemoryIndex(const TzkSqlMemoryIndex&) = delete;
  TzkSqlMemoryIndex& operator=(const TzkSqlMemoryIndex&) = delete;

  // The index as attached to the table's layout (its key fields are the
  // table's field numbers).
  const TzkIndexDescriptor& Descriptor() const noexcept { return *index_; }
  const TzkCompKeyDescriptor& Key() const noexcept;
  // The bytes of one entry (what a row costs).
  size_t Stride() const noexcept { return stride_; }

  // A fill: Clear, Add per row in the order read (room for `rows` made
  // first by Reserve), Finish.
  void Clear();
  void Reserve(size_t rows) { entries_.reserve(rows * stride_); }
  // Raises EzkSqlTableProxyException with the key engine's code when the
  // record gives no key.
  void Add(const void* record, int64_t recordId);
  void Finish();
  bool IsFilled() const noexcept { return filled_; }
  size_t Count() const noexcept { return count_; }

  // The bounds from records in the table's layout (nullptr: no bound on
  // that side); a field count 0 means every key field.
  void SetRange(const void* lowRecord, int32_t lowFieldCount, bool lowInclusive, const void* highRecord,
                int32_t highFieldCount, bool highInclusive, int32_t partialLength);
  void ResetRange() noexcept;
  // The positions of the range's entries, [first, second), in key order.
  // Positions stay valid until the next call (which may sort the
  // entries).
  std::pair<size_t, size_t> RangeEntries();
  int64_t RecordIdAt(size_t position) const noexcept;
  bool IsSorted() const noexcept { return sorted_; }
  // The number of key fields of the grouping (0: none).
  int32_t GroupedFields() const noexcept { return groupedFields_; }

 private:
  struct TBound {
    std::vector<uint8_t> Key;
    int32_t FieldCount = 0;
    int32_t PartialLength = 0;
    bool Exclusive = false;
    bool Active = false;
  };
  // A group of entries equal in the grouped fields: its hash and its
  // positions [First, First + Count) in order_.
  struct TGroup {
    uint64_t Hash = 0;
    uint32_t First = 0;
    uint32_t Count = 0;
  };
  void SetBound(TBound& bound, const void* record, int32_t fieldCount, bool inclusive, int32_t partialLength);
  const uint8_t* EntryKey(size_t entry) const noexcept { return entries_.data() + entry * stride_; }
  // The hash and equality of the first `fields` key fields (their NULL
  // flags and slots).
  uint64_t HashPrefix(const uint8_t* key, int32_t fields) const noexcept;
  bool SamePrefix(const uint8_t* a, const uint8_t* b, int32_t fields) const noexcept;
  // The group of the key's first groupedFields_ fields; -1 when none.
  int64_t FindGroup(const uint8_t* key) const noexcept;
  // Groups the entries by their first `fields` key fields.
  void Group(int32_t fields);
  // Sorts the entries by key, equal keys in read order; drops a grouping.
  void Sort();
  std::pair<size_t, size_t> SearchRange() const;

  TzkDataDictionary dictionary_;
  TzkIndexDescriptor* index_ = nullptr;
  std::unique_ptr<TzkCompKeyEngine> keys_;
  size_t keyLength_ = 0;
  size_t nullBytes_ = 0;
  int32_t keyFields_ = 0;
  size_t idOffset_ = 0;
  size_t stride_ = 0;
  // Read order until sorted, then key order.
  std::vector<uint8_t> entries_;
  size_t count_ = 0;
  bool filled_ = false;
  // Whether equal key fields are equal bytes (every one an exact integer).
  bool hashable_ = false;
  bool sorted_ = false;
  // The grouping: entry numbers group after group, the groups, and the
  // hash slots (group number + 1, 0 free; a power of two long).
  int32_t groupedFields_ = 0;
  std::vector<uint32_t> order_;
  std::vector<TGroup> groups_;
  std::vector<uint32_t> slots_;
  TBound low_;
  TBound high_;
};
