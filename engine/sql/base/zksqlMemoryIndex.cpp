/*
 * Builds composite keys from table records and answers ranges over them, by a hash of the leading
 * key fields or by binary search. Entries are packed into one byte array in read order, and each
 * range request picks the access path. An exact-integer key stays unsorted until RangeEntries sees
 * its first range; other keys are sorted in Finish. Once sorted_ is set, positions are entry
 * numbers; while the entries are only grouped, positions go through order_, and RecordIdAt hides
 * the difference. The calls run Clear, Add for each row, Finish, then SetRange, RangeEntries and
 * RecordIdAt.
 */
#include "zksqlMemoryIndex.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "zkllBde.h"
#include "zkllException.h"
#include "zksdAbstractCursor.h"
#include "zksdKeyEngineComp.h"
#include "zksqlProxyExceptions.h"

namespace {

// Key field types whose key compares as an exact integer: equal values
// are equal slot bytes (a key starts zeroed and a field's slot holds its
// value; a NULL field's slot stays zero).
bool IsExactKeyType(TzkFieldType type) noexcept {
  // One key field of a type outside this list makes the whole key unhashable, so Finish sorts it.
  // Text, for example, can compare equal under a locale although its bytes differ, which a byte
  // hash would split into two groups.
  switch (type) {
    case zktByte: case zktWord16: case zktWord32: case zktAutoInc: case zktRecRev: case zktInt8: case zktInt16:
    case zktInt32: case zktDate: case zktTime: case zktInt64: case zktCurrency: case zktBCD:
      return true;
    default:
      return false;
  }
}

// The shift folds the high bits of the product into the low ones, because the hash table takes its
// slot from the low bits alone.
uint64_t Mix(uint64_t h, uint64_t word) noexcept {
  h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

}  // namespace

TzkIndexDescriptor& zkSqlAttachIndexCopy(TzkDataDictionary& dictionary, const TzkIndexDescriptor& index,
                                         std::string_view name, TzkAbstractCursor& cursor) {
  TzkDataDictionary* source = cursor.GetDataDictionary();
  zkAssert(source != nullptr, "an index copied against a cursor without dictionary");
  dictionary.Assign(source);
  TzkMainIndicesDescriptor* indices = dictionary.EnsureIndicesDescriptor();
  // A copied dictionary may already hold an index of this name, so it goes first and the name
  // stays unique.
  if (indices->FindIndex(name)) indices->RemoveIndexByName(name);
  const TzkBaseKeyDescriptor* key = index.GetKeyDescriptor();
  zkAssert(key != nullptr, "an index descriptor without key");
  TzkIndexDescriptor* copy =
      indices->AddIndex(name, index.GetFileNumber(), index.GetDuplicates(), index.GetDescription(),
                        &static_cast<const TzkBaseKeyDescriptor::TClass&>(key->ClassInfo()));
  // AddIndex only creates a key descriptor of the same class; the engine name and the key's
  // content are carried over separately.
  copy->SetIndexEngine(index.GetIndexEngine());
  copy->GetKeyDescriptor()->Assign(key);
  return *copy;
}

TzkSqlMemoryIndex::TzkSqlMemoryIndex(const TzkIndexDescriptor& index, std::string_view name,
                                     TzkAbstractCursor& cursor) {
  // index_ points into dictionary_, so it lives as long as this object and must never be deleted
  // through the pointer.
  index_ = &zkSqlAttachIndexCopy(dictionary_, index, name, cursor);
  if (!dynamic_cast<const TzkCompKeyDescriptor*>(index_->GetKeyDescriptor()))
    throw EzkSqlTableProxyException(zkErrInvalidIndexDescriptor);
  std::unique_ptr<TzkBaseKeyEngine> engine = TzkBaseKeyEngine::CreateForDescriptor(*index_->GetKeyDescriptor());
  auto* composite = dynamic_cast<TzkCompKeyEngine*>(engine.get());
  if (!composite) throw EzkSqlTableProxyException(zkErrInvalidIndexDescriptor);
  keys_.reset(composite);
  // keys_ already owns the engine at this point; without the release both pointers would delete
  // it.
  static_cast<void>(engine.release());
  keyLength_ = static_cast<size_t>(keys_->GetKeyLength());
  nullBytes_ = static_cast<size_t>(keys_->GetDataOffset());
  keyFields_ = keys_->GetKeyFieldCount();
  // Rounds the key length up to a multiple of 8: a 13-byte key puts the id at 16 and gives a
  // stride of 24, while a 16-byte key keeps its id at 16.
  idOffset_ = (keyLength_ + 7) & ~size_t{7};
  stride_ = idOffset_ + sizeof(int64_t);
  const TzkCompKeyDescriptor& descriptor = Key();
  const TzkFieldsDescriptor& fields = *dictionary_.GetFieldsDescriptor();
  // Hashing needs every key field to pass: a valid field number, an exact type and a slot behind
  // the previous field's slot. The loop stops at the first field that fails.
  hashable_ = keyFields_ > 0 && descriptor.GetKeyFieldCount() == keyFields_;
  for (int32_t i = 0; i < keyFields_ && hashable_; ++i) {
    const int32_t number = descriptor.GetKeyField(i)->GetFieldNumber();
    hashable_ = number >= 0 && number < fields.GetFieldCount() && IsExactKeyType(fields.GetField(number)->GetFieldType());
    // The slots lie one after the other in key order (a prefix is a run
    // of bytes).
    if (hashable_ && i > 0) hashable_ = keys_->GetKeyFieldOffset(i) > keys_->GetKeyFieldOffset(i - 1);
  }
}

TzkSqlMemoryIndex::~TzkSqlMemoryIndex() = default;

const TzkCompKeyDescriptor& TzkSqlMemoryIndex::Key() const noexcept {
  return *static_cast<const TzkCompKeyDescriptor*>(index_->GetKeyDescriptor());
}

void TzkSqlMemoryIndex::Clear() {
  // Drops entries, grouping and sort state together, since order_ and groups_ refer to entries by
  // number. The bounds are not touched; ResetRange does that.
  entries_.clear();
  count_ = 0;
  filled_ = false;
  sorted_ = false;
  groupedFields_ = 0;
  order_.clear();
  groups_.clear();
  slots_.clear();
}

void TzkSqlMemoryIndex::Add(const void* record, int64_t recordId) {
  // Entries are numbered in 32 bits (the memory limit keeps far below).
  if (count_ >= UINT32_MAX) throw EzkSqlTableProxyException(zkErrNoMemory);
  const size_t at = entries_.size();
  // The entry is appended first and its key built in place. If BuildKey fails, the array shrinks
  // back to its old size, so count_ and entries_ keep matching.
  entries_.resize(at + stride_);
  uint8_t* entry = entries_.data() + at;
  if (const TzkErrorCode code = keys_->BuildKey(record, entry, true, recordId)) {
    entries_.resize(at);
    throw EzkSqlTableProxyException(code);
  }
  std::memcpy(entry + idOffset_, &recordId, sizeof(recordId));
  ++count_;
}

void TzkSqlMemoryIndex::Finish() {
  // A hashable key postpones the choice between grouping and sorting to the first range, when the
  // number of bound fields is known.
  if (!hashable_) Sort();
  filled_ = true;
}

uint64_t TzkSqlMemoryIndex::HashPrefix(const uint8_t* key, int32_t fields) const noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(fields);
  // The NULL flags of the fields, then their slots.
  for (int32_t i = 0; i < fields; ++i) h = Mix(h, (key[i / 8] >> (i % 8)) & 1u);
  // A prefix ends where the slot of the next field begins; this holds only because hashable_
  // demands ascending slot offsets.
  const size_t end = fields >= keyFields_ ? keyLength_ : static_cast<size_t>(keys_->GetKeyFieldOffset(fields));
  size_t i = nullBytes_;
  for (; i + 8 <= end; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, key + i, 8);
    h = Mix(h, word);
  }
  // The last one to seven bytes are read into a zeroed word, so nothing behind the prefix enters
  // the hash.
  if (i < end) {
    uint64_t word = 0;
    std::memcpy(&word, key + i, end - i);
    h = Mix(h, word);
  }
  return h;
}

bool TzkSqlMemoryIndex::SamePrefix(const uint8_t* a, const uint8_t* b, int32_t fields) const noexcept {
  // Flags are compared bit by bit, because one byte can also hold flags of fields behind the
  // prefix, and those may differ within a group.
  for (int32_t i = 0; i < fields; ++i) {
    if (((a[i / 8] ^ b[i / 8]) >> (i % 8)) & 1u) return false;
  }
  const size_t end = fields >= keyFields_ ? keyLength_ : static_cast<size_t>(keys_->GetKeyFieldOffset(fields));
  return std::memcmp(a + nullBytes_, b + nullBytes_, end - nullBytes_) == 0;
}

int64_t TzkSqlMemoryIndex::FindGroup(const uint8_t* key) const noexcept {
  if (slots_.empty()) return -1;
  const uint64_t hash = HashPrefix(key, groupedFields_);
  const size_t mask = slots_.size() - 1;
  // Linear probing ends at a free slot. Group makes at least twice as many slots as entries, so
  // there is one.
  for (size_t slot = static_cast<size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const uint32_t number = slots_[slot];
    if (number == 0) return -1;
    const TGroup& group = groups_[number - 1];
    if (group.Hash == hash && SamePrefix(EntryKey(order_[group.First]), key, groupedFields_)) return number - 1;
  }
}

void TzkSqlMemoryIndex::Group(int32_t fields) {
  groups_.clear();
  // The capacity is a power of two so that a mask can replace the modulo: 9 entries need 18 slots
  // and get 32.
  size_t capacity = 16;
  while (capacity < count_ * 2) capacity <<= 1;
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  // Each entry's group; a group's First is its first entry until the
  // positions are laid out.
  std::vector<uint32_t> groupOf(count_);
  for (size_t i = 0; i < count_; ++i) {
    const uint8_t* key = EntryKey(i);
    const uint64_t hash = HashPrefix(key, fields);
    for (size_t slot = static_cast<size_t>(hash) & mask;; slot = (slot + 1) & mask) {
      const uint32_t number = slots_[slot];
      if (number == 0) {
        groups_.push_back({hash, static_cast<uint32_t>(i), 0});
        slots_[slot] = static_cast<uint32_t>(groups_.size());
        groupOf[i] = static_cast<uint32_t>(groups_.size() - 1);
        break;
      }
      const TGroup& group = groups_[number - 1];
      if (group.Hash == hash && SamePrefix(EntryKey(group.First), key, fields)) {
        groupOf[i] = number - 1;
        break;
      }
    }
    ++groups_[groupOf[i]].Count;
  }
  // The groups one after the other, each one's entries in read order.
  uint32_t at = 0;
  // Turns counts into start positions. Entries with keys 7, 5, 7 form groups of 2 and 1, starting
  // at 0 and 2, and order_ becomes 0, 2, 1.
  for (TGroup& group : groups_) {
    group.First = at;
    at += group.Count;
  }
  std::vector<uint32_t> next(groups_.size());
  for (size_t g = 0; g < groups_.size(); ++g) next[g] = groups_[g].First;
  order_.assign(count_, 0);
  for (size_t i = 0; i < count_; ++i) order_[next[groupOf[i]]++] = static_cast<uint32_t>(i);
  // Grouped by a prefix, a group's entries are in key order as a range of
  // the index visits them (equal keys in read order).
  if (fields < keyFields_) {
    for (const TGroup& group : groups_) {
      if (group.Count < 2) continue;
      std::sort(order_.begin() + group.First, order_.begin() + group.First + group.Count,
                [&](uint32_t a, uint32_t b) {
                  const int c = keys_->CompareKeysFull(EntryKey(a), EntryKey(b));
                  // std::sort is not stable, so the entry number breaks ties and keeps equal keys
                  // in read order.
                  return c != 0 ? c < 0 : a < b;
                });
    }
  }
  groupedFields_ = fields;
}

void TzkSqlMemoryIndex::Sort() {
  // Through a permutation (entries are of the key's length); equal keys
  // in read order.
  std::vector<uint32_t> order(count_);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = keys_->CompareKeysFull(EntryKey(a), EntryKey(b));
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<uint8_t> sorted(entries_.size());
  for (size_t i = 0; i < count_; ++i) std::memcpy(sorted.data() + i * stride_, EntryKey(order[i]), stride_);
  entries_ = std::move(sorted);
  // Sorting renumbers the entries, which makes the grouping's entry numbers meaningless.
  groupedFields_ = 0;
  order_.clear();
  groups_.clear();
  slots_.clear();
  sorted_ = true;
}

void TzkSqlMemoryIndex::SetBound(TBound& bound, const void* record, int32_t fieldCount, bool inclusive,
                                 int32_t partialLength) {
  // The bound is inactive until its key is complete, so neither a null record nor a failed build
  // leaves a half-made bound in force.
  bound.Active = false;
  if (!record) return;
  bound.Key.resize(keyLength_);
  if (const TzkErrorCode code = keys_->BuildKey(record, bound.Key.data(), true, 0))
    throw EzkSqlTableProxyException(code);
  bound.FieldCount = fieldCount;
  bound.PartialLength = partialLength;
  bound.Exclusive = !inclusive;
  bound.Active = true;
}

void TzkSqlMemoryIndex::SetRange(const void* lowRecord, int32_t lowFieldCount, bool lowInclusive,
                                 const void* highRecord, int32_t highFieldCount, bool highInclusive,
                                 int32_t partialLength) {
  try {
    SetBound(low_, lowRecord, lowFieldCount, lowInclusive, partialLength);
    // An equality passes the same record for both ends, so the finished low bound is copied
    // instead of building the key again.
    if (highRecord == lowRecord && highFieldCount == lowFieldCount && highInclusive == lowInclusive && low_.Active) {
      high_ = low_;
    } else {
      SetBound(high_, highRecord, highFieldCount, highInclusive, partialLength);
    }
  } catch (...) {
    ResetRange();
    throw;
  }
}

void TzkSqlMemoryIndex::ResetRange() noexcept {
  low_.Active = false;
  high_.Active = false;
}

std::pair<size_t, size_t> TzkSqlMemoryIndex::RangeEntries() {
  if (!sorted_) {
    // An equality on the first k fields, both ends inclusive: k's group.
    // The first such range groups the entries; a range of another shape
    // sorts them.
    const int32_t fields = low_.FieldCount == 0 ? keyFields_ : low_.FieldCount;
    // Every condition is needed for one group to equal the range. Once the entries are grouped by
    // one field count, a range with another count falls through to Sort, and later ranges use the
    // binary search.
    if (hashable_ && low_.Active && high_.Active && low_.FieldCount == high_.FieldCount && fields > 0 &&
        fields <= keyFields_ && low_.PartialLength <= 0 && high_.PartialLength <= 0 && !low_.Exclusive &&
        !high_.Exclusive && SamePrefix(low_.Key.data(), high_.Key.data(), fields) &&
        (groupedFields_ == 0 || groupedFields_ == fields)) {
      if (groupedFields_ == 0) Group(fields);
      const int64_t group = FindGroup(low_.Key.data());
      if (group < 0) return {0, 0};
      const TGroup& found = groups_[static_cast<size_t>(group)];
      return {found.First, static_cast<size_t>(found.First) + found.Count};
    }
    Sort();
  }
  return SearchRange();
}

std::pair<size_t, size_t> TzkSqlMemoryIndex::SearchRange() const {
  // The tests of an index cursor's range check, bound against entry.
  size_t first = 0;
  if (low_.Active) {
    size_t lo = 0, hi = count_;
    // Finds the first entry not below the low bound. With keys 10, 20, 20, 30, an inclusive 20
    // gives 1 and an exclusive 20 gives 3.
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int c = keys_->CompareKeys(low_.Key.data(), EntryKey(mid), low_.FieldCount, low_.PartialLength);
      if (c > 0 || (c == 0 && low_.Exclusive))
        lo = mid + 1;  // below the range
      else
        hi = mid;
    }
    first = lo;
  }
  size_t last = count_;
  if (high_.Active) {
    size_t lo = first, hi = count_;
    // Finds the first entry above the high bound, starting from `first`. In the same keys an
    // inclusive 20 at both ends yields [1, 3).
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int c = keys_->CompareKeys(high_.Key.data(), EntryKey(mid), high_.FieldCount, high_.PartialLength);
      if (c < 0 || (c == 0 && high_.Exclusive))
        hi = mid;  // above the range
      else
        lo = mid + 1;
    }
    last = lo;
  }
  return {first, std::max(first, last)};
}

int64_t TzkSqlMemoryIndex::RecordIdAt(size_t position) const noexcept {
  const size_t entry = sorted_ ? position : order_[position];
  int64_t id = 0;
  std::memcpy(&id, EntryKey(entry) + idOffset_, sizeof(id));
  return id;
}
