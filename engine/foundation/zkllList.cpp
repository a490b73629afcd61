/*
 * Grows, searches and edits pointer lists, puts locks in front of them, and keeps sorted string
 * lists. The add methods pick an index (the end for the unsorted list, a binary search for the
 * sorted one) and pass it to a shared insert step, which grows the arrays and shifts the tail.
 * Items and data sit in parallel arrays, so whatever moves one must move the other. The guarded
 * lists hand out the inner list between a Begin call and its End call, normally through a scope
 * object. The string lists share none of this storage; they keep pairs in a vector.
 */
#include "zkllList.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"

// ---- TzkBaseList ----------------------------------------------------------------

TzkBaseList::~TzkBaseList() {
  // Frees just the arrays, not what the items point at. Owned data objects are already gone, since
  // the derived destructor has run Clear.
  zkFreeMemAndNil(items_);
  zkFreeMemAndNil(data_);
}

void TzkBaseList::Error(const char* format, int32_t index) { throw EListError(zkFormat(format, index)); }

void* TzkBaseList::GetItem(int32_t index) const {
  if (index < 0 || index >= count_) Error(SListIndexError, index);
  return items_[index];
}

void* TzkBaseList::GetData(int32_t index) const {
  if (index < 0 || index >= count_) Error(SListIndexError, index);
  return keepData_ ? data_[index] : nullptr;
}

// ---- TzkWriteableList -------------------------------------------------------------

TzkWriteableList::TzkWriteableList(int32_t initialCapacity, bool keepData, bool ownsData)
    : TzkBaseList(keepData, ownsData), initialCapacity_(std::max(initialCapacity, 0)) {
  // A request above zkMaxListSize raises the capacity error from the constructor.
  if (initialCapacity_ > 0) SetCapacity(initialCapacity_);
}

TzkWriteableList::~TzkWriteableList() {
  // With the initial capacity at 0, Clear does not allocate a fresh array that the base destructor
  // would free at once.
  initialCapacity_ = 0;
  try {
    Clear();
  } catch (const std::exception& e) {
    // An exception leaving a destructor would end the program, so it is reported here instead.
    zkAssertionReport(e.what(), __FILE__, __LINE__);
  }
}

// The void pointer must have been made from a TzkObject*; one made from another base of the same
// object could hold a different address. The virtual destructor then picks the right class.
void TzkWriteableList::DestroyData(void* data) noexcept { delete static_cast<TzkObject*>(data); }

void TzkWriteableList::SetCapacity(int32_t n) {
  // Going below count_ would cut off live items, so the caller has to delete them first.
  if (n < count_ || n > zkMaxListSize) Error(SListCapacityError, n);
  if (n == capacity_) return;
  // Both new arrays are taken before either old one is let go, so running
  // out of memory leaves the list exactly as it was.
  const size_t bytes = static_cast<size_t>(n) * sizeof(void*);
  void** newItems = static_cast<void**>(zkGetMem(bytes));
  void** newData = nullptr;
  if (keepData_) {
    try {
      newData = static_cast<void**>(zkGetMem(bytes));
    } catch (...) {
      zkFreeMem(newItems);
      throw;
    }
  }
  const size_t used = static_cast<size_t>(count_) * sizeof(void*);
  if (used > 0) {
    std::memcpy(newItems, items_, used);
    if (keepData_) std::memcpy(newData, data_, used);
  }
  zkFreeMem(std::exchange(items_, newItems));
  zkFreeMem(std::exchange(data_, newData));
  capacity_ = n;
}

// Starting from 0, the capacities run 4, 8, 12, 28, 44, 60, 76, 95. At zkMaxListSize the clamp no
// longer applies, and SetCapacity raises the capacity error.
void TzkWriteableList::Grow() {
  int32_t delta;
  if (capacity_ > 64)
    delta = capacity_ / 4;
  else if (capacity_ > 8)
    delta = 16;
  else
    delta = 4;
  int32_t n = capacity_ + delta;
  // The last step stops at the largest capacity instead of failing short
  // of it.
  if (n > zkMaxListSize && capacity_ < zkMaxListSize) n = zkMaxListSize;
  SetCapacity(n);
}

void TzkWriteableList::InsertAt(int32_t index, void* item, void* data) {
  // Growing is the one step that can throw, so it comes before any item moves and a failure leaves
  // the list unchanged.
  if (count_ == capacity_) Grow();
  const size_t tail = static_cast<size_t>(count_ - index) * sizeof(void*);
  // Source and destination overlap, hence memmove. With 5 items and index 2, three pointers move
  // up one slot.
  if (tail > 0) std::memmove(items_ + index + 1, items_ + index, tail);
  items_[index] = item;
  if (keepData_) {
    if (tail > 0) std::memmove(data_ + index + 1, data_ + index, tail);
    data_[index] = data;
  }
  ++count_;
  ++generation_;
}

// Leaves the generation alone; Sort raises it once for the whole run.
void TzkWriteableList::Exchange(int32_t i, int32_t j) noexcept {
  std::swap(items_[i], items_[j]);
  if (keepData_) std::swap(data_[i], data_[j]);
}

void TzkWriteableList::Delete(int32_t index) {
  if (index < 0 || index >= count_) Error(SListIndexError, index);
  // Read now, because shifting the tail overwrites this slot.
  void* const data = keepData_ ? data_[index] : nullptr;
  const size_t tail = static_cast<size_t>(count_ - index - 1) * sizeof(void*);
  if (tail > 0) {
    std::memmove(items_ + index, items_ + index + 1, tail);
    if (keepData_) std::memmove(data_ + index, data_ + index + 1, tail);
  }
  --count_;
  ++generation_;
  // The item is gone before its data object is destroyed, so a destructor
  // that looks at the list does not find it.
  if (ownsData_ && data != nullptr) DestroyData(data);
}

int32_t TzkWriteableList::Remove(const void* item) {
  // IndexOf is virtual: a sorted list may remove a different pointer that compares equal, while an
  // unsorted one removes just the first occurrence.
  const int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TzkWriteableList::Clear() {
  const int32_t n = count_;
  if (n > 0) {
    // The count drops first, so a data destructor that looks at the list finds it empty.
    count_ = 0;
    ++generation_;
    if (ownsData_)
      for (int32_t i = 0; i < n; ++i) {
        void* const data = std::exchange(data_[i], nullptr);
        if (data != nullptr) DestroyData(data);
      }
  }
  // Runs for an empty list too, so spare capacity is given back without a generation change.
  SetCapacity(initialCapacity_);
}

// ---- TzkList ------------------------------------------------------------------------

int32_t TzkList::Add(void* item) {
  const int32_t index = count_;
  InsertAt(index, item, nullptr);
  return index;
}

int32_t TzkList::AddWithData(void* item, void* data) {
  const int32_t index = count_;
  InsertAt(index, item, data);
  return index;
}

int32_t TzkList::IndexOf(const void* item) const {
  for (int32_t i = 0; i < count_; ++i)
    if (items_[i] == item) return i;
  return -1;
}

void TzkList::Insert(int32_t index, void* item) {
  // An index equal to count_ is allowed and appends.
  if (index < 0 || index > count_) Error(SListIndexError, index);
  InsertAt(index, item, nullptr);
}

// ---- TzkSortedList --------------------------------------------------------------------

int TzkSortedList::Compare(const void* listItem, const void* key) const {
  // Ordering unrelated pointers directly is unspecified in C++, and a difference might not fit an
  // int, so the addresses are compared as integers.
  const auto a = reinterpret_cast<uintptr_t>(listItem);
  const auto b = reinterpret_cast<uintptr_t>(key);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Needs the items to be in Compare order. For items 10, 20, 30 and key 25, the search looks at 20,
// then 30, and ends with low = 2, the insertion point.
bool TzkSortedList::Find(const void* key, int32_t& index) const {
  int32_t low = 0;
  int32_t high = count_ - 1;
  while (low <= high) {
    const int32_t middle = static_cast<int32_t>((static_cast<uint32_t>(low) + static_cast<uint32_t>(high)) >> 1);
    const int r = Compare(items_[middle], key);
    if (r < 0) {
      low = middle + 1;
    } else if (r > 0) {
      high = middle - 1;
    } else {
      index = middle;
      return true;
    }
  }
  index = low;
  return false;
}

int32_t TzkSortedList::IndexOf(const void* key) const {
  int32_t index;
  return Find(key, index) ? index : -1;
}

int32_t TzkSortedList::Add(void* item) {
  int32_t index;
  // The new item itself serves as the key, so an overriding Compare must accept an item on either
  // side.
  if (!Find(item, index)) InsertAt(index, item, nullptr);
  return index;
}

int32_t TzkSortedList::AddWithData(void* item, void* data) {
  int32_t index;
  if (Find(item, index)) {
    if (ownsData_ && data != nullptr) DestroyData(data);
    return index;
  }
  try {
    InsertAt(index, item, data);
  } catch (...) {
    // The list took the data object over on entry, so it is destroyed even when growing fails; the
    // caller must not use it after an exception.
    if (ownsData_ && data != nullptr) DestroyData(data);
    throw;
  }
  return index;
}

// ---- Guarded lists ----------------------------------------------------------------------

TzkListSyncAccess::TzkListSyncAccess(std::unique_ptr<TzkWriteableList> list) : list_(std::move(list)) {
  zkAssert(list_ != nullptr, "A guarded list needs a list");
}

TzkListSyncAccess::~TzkListSyncAccess() = default;

// A derived class that overrides BeginRead must override EndRead as well, since the default here
// releases the write lock.
TzkWriteableList& TzkListSyncAccess::BeginRead() { return BeginWrite(); }
void TzkListSyncAccess::EndRead() { EndWrite(); }

int32_t TzkListSyncAccess::Add(void* item) {
  TzkListWriteScope scope(*this);
  // The result is computed before the scope releases the lock. Another thread may shift the items
  // right afterwards, so the index can be out of date on return.
  return scope->Add(item);
}

bool TzkListSyncAccess::Remove(const void* item) {
  TzkListWriteScope scope(*this);
  return scope->Remove(item) >= 0;
}

void TzkListSyncAccess::Clear() {
  TzkListWriteScope scope(*this);
  scope->Clear();
}

int32_t TzkListSyncAccess::Count() {
  TzkListReadScope scope(*this);
  return scope->Count();
}

// Begin takes the lock that the matching End releases (the scope objects
// pair them), which the per-function analysis cannot follow.
TzkWriteableList& TzkListPortal::BeginRead() ZK_NO_THREAD_SAFETY_ANALYSIS {
  portal_.BeginRead();
  // The reference is for use until the matching End call; after that the list may change under the
  // caller.
  return *list_;
}
void TzkListPortal::EndRead() ZK_NO_THREAD_SAFETY_ANALYSIS { portal_.EndRead(); }
TzkWriteableList& TzkListPortal::BeginWrite() ZK_NO_THREAD_SAFETY_ANALYSIS {
  portal_.BeginWrite();
  return *list_;
}
void TzkListPortal::EndWrite() ZK_NO_THREAD_SAFETY_ANALYSIS { portal_.EndWrite(); }

TzkWriteableList& TzkListPadlock::BeginWrite() ZK_NO_THREAD_SAFETY_ANALYSIS {
  padlock_.Lock();
  return *list_;
}
void TzkListPadlock::EndWrite() ZK_NO_THREAD_SAFETY_ANALYSIS { padlock_.Unlock(); }

// ---- TzkFastStringList ----------------------------------------------------------------

namespace {
inline unsigned char UpperAscii(unsigned char c) noexcept {
  // 'a' (97) becomes 'A' (65). Folding upwards puts '_' (95) after the letters; bytes above 127
  // pass unchanged.
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}
}  // namespace

int TzkFastStringList::CompareStrings(std::string_view a, std::string_view b) const noexcept {
  const size_t n = std::min(a.size(), b.size());
  if (caseSensitive_) {
    // An empty view may hold a null pointer, which memcmp must not be given even for length 0.
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  } else {
    for (size_t i = 0; i < n; ++i) {
      // Plain char can be signed; without the cast, bytes from 128 up would sort before ASCII and
      // disagree with memcmp.
      const unsigned char x = UpperAscii(static_cast<unsigned char>(a[i]));
      const unsigned char y = UpperAscii(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

void TzkFastStringList::IndexError(int32_t index) { throw EStringListError(zkFormat(SListIndexError, index)); }

// The reference points into the vector, so adding or deleting strings can invalidate it.
const std::string& TzkFastStringList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return items_[static_cast<size_t>(index)].first;
}

void* TzkFastStringList::Objects(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return items_[static_cast<size_t>(index)].second;
}

void TzkFastStringList::SetObject(int32_t index, void* object) {
  if (index < 0 || index >= Count()) IndexError(index);
  items_[static_cast<size_t>(index)].second = object;
}

bool TzkFastStringList::Find(std::string_view s, int32_t& index) const {
  // Lower bound: the first string not below `s`.
  int32_t low = 0;
  int32_t high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int32_t middle = low + (high - low) / 2;
    const int c = CompareStrings(items_[static_cast<size_t>(middle)].first, s);
    if (c < 0) {
      low = middle + 1;
    } else {
      // A match does not end the search, as equal strings may lie further left. In a, b, b, c,
      // looking for b hits index 1, then checks index 0 and ends with low = 1.
      high = middle - 1;
      if (c == 0) found = true;
    }
  }
  index = low;
  return found;
}

int32_t TzkFastStringList::IndexOf(std::string_view s) const {
  int32_t index;
  return Find(s, index) ? index : -1;
}

int32_t TzkFastStringList::AddObject(std::string s, void* object) {
  int32_t index;
  if (Find(s, index)) {
    // The stored entry keeps its own object pointer; the one passed in is dropped.
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError(SDuplicateString);
  }
  items_.emplace(items_.begin() + index, std::move(s), object);
  return index;
}

void TzkFastStringList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) IndexError(index);
  items_.erase(items_.begin() + index);
}

void TzkFastStringList::SetCaseSensitive(bool value) {
  if (value == caseSensitive_) return;
  // Must be set before sorting, because CompareStrings reads it. Strings that become equal, such
  // as "Ab" and "ab", both stay whatever the duplicates setting, and the stable sort keeps their
  // relative order.
  caseSensitive_ = value;
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const auto& a, const auto& b) { return CompareStrings(a.first, b.first) < 0; });
}
