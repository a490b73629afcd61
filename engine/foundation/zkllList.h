// Lists of pointers.
//
// `TzkList` (unsorted) and `TzkSortedList` (kept in the order of a virtual
// comparison, found by binary search) hold untyped pointers and may carry a
// parallel array of data pointers, one per item. A list that owns its data
// destroys a data object (a TzkObject) when its item is deleted or the list
// is cleared. Every change (add, insert, delete, clearing a non-empty list,
// a sort that exchanged items) increments the generation, so that code which
// let go of the list's lock can tell whether the list changed meanwhile.
//
// Lists are not thread-safe. A list shared between threads is used through a
// `TzkListPortal` (many readers or one writer) or a `TzkListPadlock` (one
// thread at a time), which own the list they guard.
//
// `TzkFastStringListCS` / `TzkFastStringListIC` are sorted string lists with
// a plain byte-order comparison, for caches keyed by text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllMemoryManager.h"
#include "zkllStringList.h"
#include "zkllSync.h"
#include "zkllSyncPortal.h"
#include "zkllSysUtils.h"

// The largest capacity a list can have.
inline constexpr int32_t zkMaxListSize = 134217727;  // $7FFFFFF

// The comparison a TzkList is sorted with: <0, 0, >0 (only the sign counts).
using TzkListSortCompare = int (*)(void* item1, void* item2);

class TzkBaseList : public TzkObject {
 public:
  ~TzkBaseList() override;
  TzkBaseList(const TzkBaseList&) = delete;
  TzkBaseList& operator=(const TzkBaseList&) = delete;

  // Raises EListError with `format` filled with `index`.
  [[noreturn]] static void Error(const char* format, int32_t index);

  // The index of `item`, -1 when absent (a sorted list searches by its
  // comparison, an unsorted one by pointer).
  virtual int32_t IndexOf(const void* item) const = 0;

  int32_t Count() const noexcept { return count_; }
  int32_t Capacity() const noexcept { return capacity_; }
  uint32_t Generation() const noexcept { return generation_; }
  bool KeepData() const noexcept { return keepData_; }
  bool OwnsData() const noexcept { return ownsData_; }

  // The item at 0..Count-1; otherwise "List index out of bounds (%d)".
  void* GetItem(int32_t index) const;
  void* operator[](int32_t index) const { return GetItem(index); }
  // The data pointer of the item at `index` (nullptr for a list without
  // data); the index is checked as for GetItem.
  void* GetData(int32_t index) const;
  // The last item, nullptr when the list is empty.
  void* Last() const noexcept { return count_ > 0 ? items_[count_ - 1] : nullptr; }

  // The items in order (valid until the list changes).
  void* const* begin() const noexcept { return items_; }
  void* const* end() const noexcept { return items_ + count_; }

 protected:
  TzkBaseList(bool keepData, bool ownsData) noexcept : keepData_(keepData), ownsData_(keepData && ownsData) {}

  void** items_ = nullptr;  // capacity_ entries, count_ used
  void** data_ = nullptr;   // parallel to items_ when keepData_, else nullptr
  int32_t count_ = 0;
  int32_t capacity_ = 0;
  uint32_t generation_ = 0;
  const bool keepData_;
  const bool ownsData_;
};

class TzkWriteableList : public TzkBaseList {
 public:
  // Capacity starts at `initialCapacity` when that is above 0 (a negative
  // value counts as 0); `ownsData` takes effect only with `keepData`.
  explicit TzkWriteableList(int32_t initialCapacity = 0, bool keepData = false, bool ownsData = false);
  // Clears (destroying owned data) and releases the arrays.
  ~TzkWriteableList() override;

  // Return the index of the item.
  virtual int32_t Add(void* item) = 0;
  virtual int32_t AddWithData(void* item, void* data) = 0;
  // For a list that owns its data: the data object as the list will
  // destroy it (a pointer to a TzkObject descendant selects this form).
  int32_t AddWithData(void* item, TzkObject* data) { return AddWithData(item, static_cast<void*>(data)); }

  // Removes the item at `index` and destroys its data object when the list
  // owns data.
  void Delete(int32_t index);
  // IndexOf, then Delete; the former index or -1.
  int32_t Remove(const void* item);
  // Empties the list (destroying owned data) and shrinks the capacity back
  // to the initial capacity.
  void Clear();
  // `n` below Count or above zkMaxListSize raises "List capacity out of
  // bounds (%d)".
  void SetCapacity(int32_t n);
  int32_t InitialCapacity() const noexcept { return initialCapacity_; }

 protected:
  // Grows the capacity by a quarter above 64, by 16 above 8, else by 4.
  void Grow();
  // Inserts at `index` (0..Count, checked by the caller), growing first
  // when full.
  void InsertAt(int32_t index, void* item, void* data);
  void Exchange(int32_t i, int32_t j) noexcept;
  // Destroys a data object that the list owns.
  static void DestroyData(void* data) noexcept;

  int32_t initialCapacity_;
};

class TzkList : public TzkWriteableList {
 public:
  using TzkWriteableList::TzkWriteableList;
  using TzkWriteableList::AddWithData;

  // Appends; returns the index.
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, void* data) override;
  // The first index holding the same pointer, -1 when absent.
  int32_t IndexOf(const void* item) const override;
  // `index` 0..Count (else "List index out of bounds (%d)"); the items from
  // `index` move up; the new item's data is nullptr.
  void Insert(int32_t index, void* item);

  // Sorts the items (and their data) with `compare(a, b)` (<0, 0, >0).
  // Fewer than two items are left alone; otherwise the generation goes up
  // once when any exchange happened. Any comparison is safe (an
  // inconsistent one gives some order, never a fault).
  template <class Compare>
  void Sort(Compare compare) {
    if (count_ < 2) return;
    bool exchanged = false;
    QuickSort(0, count_ - 1, compare, exchanged);
    if (exchanged) ++generation_;
  }

 private:
  template <class Compare>
  void QuickSort(int32_t left, int32_t right, Compare& compare, bool& exchanged);
};

class TzkSortedList : public TzkWriteableList {
 public:
  using TzkWriteableList::TzkWriteableList;
  using TzkWriteableList::AddWithData;

  // When an item compares equal, nothing is added and its index is
  // returned (for AddWithData on a list that owns data, the rejected data
  // object is destroyed: the list took it over); otherwise the item goes to
  // its insertion point, whose index is returned.
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, void* data) override;
  // Find's index when found, else -1.
  int32_t IndexOf(const void* key) const override;
  // Binary search: true with the index of an equal item, or false with the
  // insertion point.
  bool Find(const void* key, int32_t& index) const;

  // Compares a list item with a key: <0 when the item sorts before the key,
  // 0 when equal, >0 after (only the sign counts). The base compares the
  // pointer values as unsigned numbers.
  virtual int Compare(const void* listItem, const void* key) const;
};

// ---- Guarded lists ----------------------------------------------------------

// Puts a lock in front of a list, which it owns and destroys.
class TzkListSyncAccess : public TzkObject {
 public:
  explicit TzkListSyncAccess(std::unique_ptr<TzkWriteableList> list);
  ~TzkListSyncAccess() override;
  TzkListSyncAccess(const TzkListSyncAccess&) = delete;
  TzkListSyncAccess& operator=(const TzkListSyncAccess&) = delete;

  // The base reads under the write lock.
  virtual TzkWriteableList& BeginRead();
  virtual void EndRead();
  virtual TzkWriteableList& BeginWrite() = 0;
  virtual void EndWrite() = 0;

  // Each takes the lock for the one operation.
  int32_t Add(void* item);
  // True when the item was there.
  bool Remove(const void* item);
  void Clear();
  int32_t Count();

 protected:
  std::unique_ptr<TzkWriteableList> list_;
};

// Many readers or one writer, through a reader/writer portal.
class TzkListPortal : public TzkListSyncAccess {
 public:
  explicit TzkListPortal(std::unique_ptr<TzkWriteableList> list) : TzkListSyncAccess(std::move(list)) {}
  TzkWriteableList& BeginRead() override;
  void EndRead() override;
  TzkWriteableList& BeginWrite() override;
  void EndWrite() override;

 private:
  TzkInternalReadWritePortal portal_;
};

// One thread at a time (readers exclude each other too), through a padlock.
class TzkListPadlock : public TzkListSyncAccess {
 public:
  explicit TzkListPadlock(std::unique_ptr<TzkWriteableList> list) : TzkListSyncAccess(std::move(list)) {}
  TzkWriteableList& BeginWrite() override;
  void EndWrite() override;

 private:
  TzkPadlock padlock_{false};
};

// Scoped access to a guarded list.
class TzkListReadScope {
 public:
  explicit TzkListReadScope(TzkListSyncAccess& access) : access_(access), list_(access.BeginRead()) {}
  ~TzkListReadScope() { access_.EndRead(); }
  TzkListReadScope(const TzkListReadScope&) = delete;
  TzkListReadScope& operator=(const TzkListReadScope&) = delete;
  TzkWriteableList& List() const noexcept { return list_; }
  TzkWriteableList* operator->() const noexcept { return &list_; }

 private:
  TzkListSyncAccess& access_;
  TzkWriteableList& list_;
};

class TzkListWriteScope {
 public:
  explicit TzkListWriteScope(TzkListSyncAccess& access) : access_(access), list_(access.BeginWrite()) {}
  ~TzkListWriteScope() { access_.EndWrite(); }
  TzkListWriteScope(const TzkListWriteScope&) = delete;
  TzkListWriteScope& operator=(const TzkListWriteScope&) = delete;
  TzkWriteableList& List() const noexcept { return list_; }
  TzkWriteableList* operator->() const noexcept { return &list_; }

 private:
  TzkListSyncAccess& access_;
  TzkWriteableList& list_;
};

// ---- Fast sorted string lists -------------------------------------------------

// A sorted list of strings, each with an object pointer (not owned). The
// comparison is ordinal (bytes as unsigned values, a prefix first) when
// case-sensitive, otherwise the same with the letters a-z folded to A-Z and
// no other folding.
class TzkFastStringList : public TzkObject {
 public:
  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
  // Index errors raise EStringListError "List index out of bounds (%d)".
  const std::string& Get(int32_t index) const;
  const std::string& operator[](int32_t index) const { return Get(index); }
  void* Objects(int32_t index) const;
  void SetObject(int32_t index, void* object);

  // Inserts at the sorted position and returns it. An equal string: with
  // dupIgnore its index is returned and nothing added; with dupError
  // EStringListError "String list does not allow duplicates"; with dupAccept
  // the new string goes before the equal ones.
  int32_t Add(std::string s) { return AddObject(std::move(s), nullptr); }
  int32_t AddObject(std::string s, void* object);
  // True with the index of the first equal string, or false with the
  // insertion point.
  bool Find(std::string_view s, int32_t& index) const;
  int32_t IndexOf(std::string_view s) const;
  void Delete(int32_t index);
  void Clear() noexcept { items_.clear(); }

  TDuplicates Duplicates() const noexcept { return duplicates_; }
  void SetDuplicates(TDuplicates value) noexcept { duplicates_ = value; }
  bool CaseSensitive() const noexcept { return caseSensitive_; }
  // Re-sorts the strings when the comparison changes.
  void SetCaseSensitive(bool value);

  // -1, 0 or 1 by this list's comparison.
  int CompareStrings(std::string_view a, std::string_view b) const noexcept;

 protected:
  TzkFastStringList(TDuplicates duplicates, bool caseSensitive) noexcept
      : duplicates_(duplicates), caseSensitive_(caseSensitive) {}

 private:
  [[noreturn]] static void IndexError(int32_t index);

  std::vector<std::pair<std::string, void*>> items_;
  TDuplicates duplicates_;
  bool caseSensitive_;
};

class TzkFastStringListCS : public TzkFastStringList {
 public:
  explicit TzkFastStringListCS(TDuplicates duplicates) : TzkFastStringList(duplicates, true) {}
};

class TzkFastStringListIC : public TzkFastStringList {
 public:
  explicit TzkFastStringListIC(TDuplicates duplicates) : TzkFastStringList(duplicates, false) {}
};

// ---- TzkList::Sort --------------------------------------------------------------

// Quicksort with the middle item as pivot. The smaller part is sorted
// recursively and the larger one in the loop, so the depth stays
// logarithmic; the scans are bounded by the range, so an inconsistent
// comparison cannot run them off the array.
template <class Compare>
void TzkList::QuickSort(int32_t left, int32_t right, Compare& compare, bool& exchanged) {
  while (left < right) {
    int32_t i = left;
    int32_t j = right;
    void* const pivot = items_[static_cast<int32_t>((static_cast<uint32_t>(left) + static_cast<uint32_t>(right)) >> 1)];
    do {
      while (i < right && compare(items_[i], pivot) < 0) ++i;
      while (j > left && compare(items_[j], pivot) > 0) --j;
      if (i <= j) {
        Exchange(i, j);
        exchanged = true;
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - left < right - i) {
      if (left < j) QuickSort(left, j, compare, exchanged);
      left = i;
    } else {
      if (i < right) QuickSort(i, right, compare, exchanged);
      right = j;
    }
  }
}
