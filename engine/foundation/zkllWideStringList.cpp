/*
 * Implements an abstract wide-string list on a few virtual primitives, and a concrete list that
 * keeps string and object pairs in a vector. Text, streams and files funnel into SetText on the
 * way in, which splits and calls Add, and out of GetText on the way back, so an override of those
 * reaches every format. In the concrete list a string is transformed first, then placed by binary
 * search if the list is sorted, then stored between a Changing and a Changed call. Bulk operations
 * run inside an update bracket, whose counter silences the inner notifications and leaves one pair
 * around the whole. Searches compare a transformed key with items that were transformed when
 * stored.
 */
#include "zkllWideStringList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"

namespace {

constexpr char16_t kNul = 0x0000, kLF = 0x000A, kVT = 0x000B, kFF = 0x000C, kCR = 0x000D, kPS = 0x2029;

bool IsLineEnd(char16_t c) noexcept {
  return c == kNul || c == kLF || c == kVT || c == kFF || c == kCR || c == zkWideLineSeparator || c == kPS;
}

// Maps the list default of -1 to CP_ACP; any other value goes to the converters unchanged.
int ResolveListCodePage(int codePage) { return codePage == -1 ? CP_ACP : codePage; }

// Runs `body` inside one update of `list`; the update ends on every path.
template <class Body>
void WithUpdate(TzkWideStrings& list, Body&& body) {
  // Stands outside the try on purpose: if it throws, the counter has not been raised yet, so there
  // must be no matching EndUpdate.
  list.BeginUpdate();
  try {
    body();
  } catch (...) {
    list.EndUpdate();
    throw;
  }
  list.EndUpdate();
}

// Raises the OS-error exception for the failed file call just made.
[[noreturn]] void RaiseFileError(const char* operation, const std::string& fileName) {
  const int err = errno;  // before anything else can change it
  throw EzkBaseException::CreateOSError(0, zkFormat("TzkWideStrings.%s(%s)", operation, fileName), err);
}

// Closes a descriptor on every path.
class TFileHandle {
 public:
  // Takes the result of open as it is, -1 included; the destructor then has nothing to close, and
  // errno is still that of open when the caller raises the error.
  explicit TFileHandle(int fd) noexcept : fd_(fd) {}
  ~TFileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
  int Get() const noexcept { return fd_; }
  // Closes now, so that a failing close (data not written) is reported.
  bool Close() noexcept {
    // The member is emptied before the close, so the destructor cannot close the same number again
    // after another open has reused it. EINTR counts as success because Linux has already released
    // the descriptor by then, and a retry could hit a foreign one.
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

}  // namespace

// ---- TzkWideStrings -----------------------------------------------------------

TzkWideStrings::~TzkWideStrings() = default;

void TzkWideStrings::Assign(const TzkPersistent* source) {
  if (const auto* list = dynamic_cast<const TzkWideStrings*>(source)) {
    // Without this test, Clear would empty the source before it is copied.
    if (list == this) return;
    WithUpdate(*this, [&] {
      Clear();
      AddWideStrings(*list);
    });
    return;
  }
  TzkPersistent::Assign(source);
}

void TzkWideStrings::Assign(const TStringList& source) {
  WithUpdate(*this, [&] {
    Clear();
    AddStrings(source, zkDefaultListCodePage);
  });
}

void TzkWideStrings::AssignTo(TStringList& dest) const {
  dest.Clear();
  TzkWideString s;
  for (int i = 0; i < GetCount(); ++i) {
    Get(i, s);
    dest.Add(zkWideStringToString(s, CP_ACP));
  }
}

// The hook runs while the counter is still 0, because TzkWideStringList::Changing fires its event
// only at 0. Nested calls just raise the counter.
void TzkWideStrings::BeginUpdate() {
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

// The counter drops before the hook runs, so that Changed sees 0 and fires. A call without a
// matching BeginUpdate is ignored, which keeps the counter from going negative.
void TzkWideStrings::EndUpdate() {
  if (updateCount_ <= 0) return;
  if (--updateCount_ == 0) SetUpdateState(false);
}

void TzkWideStrings::SetUpdateState(bool) {}

int TzkWideStrings::GetCapacity() const { return GetCount(); }

void TzkWideStrings::SetCapacity(int) {}

void* TzkWideStrings::GetObject(int) const { return nullptr; }

TzkWideString TzkWideStrings::GetText() const {
  TzkWideString text;
  GetTextWithSeparator(std::u16string_view(&zkWideLineSeparator, 1), text);
  return text;
}

// The text must not be a view into a string of this list, since Clear runs before the first piece
// is read. Consecutive line ends give empty strings: "a", LF, LF, "b" becomes "a", "", "b". An
// empty text leaves the list empty.
void TzkWideStrings::SetText(std::u16string_view text) {
  WithUpdate(*this, [&] {
    Clear();
    size_t i = 0;
    while (i < text.size()) {
      const size_t start = i;
      while (i < text.size() && !IsLineEnd(text[i])) ++i;
      Add(text.substr(start, i - start));
      // Steps over the line end: two units for CR LF, one for anything else, so LF CR counts as
      // two line ends.
      if (i < text.size()) i += (text[i] == kCR && i + 1 < text.size() && text[i + 1] == kLF) ? 2 : 1;
    }
  });
}

int TzkWideStrings::CompareStrings(std::u16string_view a, std::u16string_view b) const {
  return comparer_ ? comparer_->Compare(a, b) : TzkWideStringByteComparer::CompareBytes(a, b);
}

void TzkWideStrings::TransformString(std::u16string_view source, TzkWideString& result) const {
  if (transformer_)
    transformer_->Transform(source, result);
  else
    result.assign(source.data(), source.size());
}

// Appends through Insert. TzkWideStringList replaces this, because its Insert refuses sorted
// lists.
int TzkWideStrings::Add(std::u16string_view s) {
  const int index = GetCount();
  Insert(index, s);
  return index;
}

// The object goes to the index Add returns, which in a sorted list need not be the last. Outside
// an update the two steps notify separately.
int TzkWideStrings::AddObject(std::u16string_view s, void* object) {
  const int index = Add(s);
  PutObject(index, object);
  return index;
}

void TzkWideStrings::AddStrings(const TStringList& list, int codePage) {
  const int cp = ResolveListCodePage(codePage);
  WithUpdate(*this, [&] {
    for (const std::string& s : list) Add(zkStringToWideString(s, cp));
  });
}

void TzkWideStrings::AddWideStrings(const TzkWideStrings& list) {
  WithUpdate(*this, [&] {
    const int n = list.GetCount();  // fixed first: the list may be this one
    TzkWideString s;
    for (int i = 0; i < n; ++i) {
      list.Get(i, s);
      // Goes through the virtual Add, so the receiving list's own transformer, order and
      // duplicates rule decide what is stored and where.
      AddObject(s, list.GetObject(i));
    }
  });
}

// Both strings and objects are fetched before the first Put, which overwrites one of them. Put
// passes the strings through the transformer again in lists that apply it.
void TzkWideStrings::Exchange(int index1, int index2) {
  WithUpdate(*this, [&] {
    TzkWideString s1, s2;
    Get(index1, s1);
    Get(index2, s2);
    void* o1 = GetObject(index1);
    void* o2 = GetObject(index2);
    Put(index1, s2);
    Put(index2, s1);
    PutObject(index1, o2);
    PutObject(index2, o1);
  });
}

// newIndex is the position the item has afterwards. Moving 0 to 2 in A B C D inserts at 3, giving
// A B C A D, then deletes 0, giving B C A D with A at 2. Moving 3 to 1 inserts at 1, which pushes
// the original to 4, hence the deletion at curIndex + 1.
void TzkWideStrings::Move(int curIndex, int newIndex) {
  if (curIndex == newIndex) return;
  WithUpdate(*this, [&] {
    TzkWideString s;
    Get(curIndex, s);
    void* object = GetObject(curIndex);
    // The copy goes in before the original leaves, so a refused insert (a
    // sorted list, a bad index) leaves the list as it was.
    if (newIndex > curIndex) {
      Insert(newIndex + 1, s);
      PutObject(newIndex + 1, object);
      Delete(curIndex);
    } else {
      Insert(newIndex, s);
      PutObject(newIndex, object);
      Delete(curIndex + 1);
    }
  });
}

// The separator stands between strings and not after the last. Strings are not escaped, so one
// that contains a line end is split when SetText reads the result.
void TzkWideStrings::GetTextWithSeparator(std::u16string_view separator, TzkWideString& text) const {
  text.clear();
  TzkWideString s;
  for (int i = 0; i < GetCount(); ++i) {
    if (i > 0) text.append(separator);
    Get(i, s);
    text.append(s);
  }
}

int TzkWideStrings::IndexOf(std::u16string_view s) const {
  TzkWideString key, item;
  // Only the key is transformed here; the stored items already were when they were added.
  TransformString(s, key);
  for (int i = 0; i < GetCount(); ++i) {
    Get(i, item);
    if (CompareStrings(item, key) == 0) return i;
  }
  return -1;
}

void TzkWideStrings::LoadFromFile(const std::string& fileName, bool asUtf16, int codePage) {
  TFileHandle file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) RaiseFileError("LoadFromFile/open", fileName);
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) RaiseFileError("LoadFromFile/fstat", fileName);
  // The size is taken once, so bytes appended to the file during the read are not loaded.
  std::string bytes(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(file.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseFileError("LoadFromFile/read", fileName);
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(done));
  LoadFromStream(stream, asUtf16, codePage);
}

// A byte-order mark overrides both asUtf16 and codePage. The input is read and converted
// completely before SetText clears the list, so a failing read leaves the old strings in place.
void TzkWideStrings::LoadFromStream(TStream& stream, bool asUtf16, int codePage) {
  const int64_t start = stream.Position();
  const int64_t available = std::max<int64_t>(stream.Size() - start, 0);
  auto readUnits = [&](int64_t byteCount, bool swap) {
    // Clearing the lowest bit rounds down to whole units: 7 bytes with a mark leave 5, of which 4
    // are read as 2 units.
    std::string bytes(static_cast<size_t>(byteCount & ~int64_t{1}), '\0');
    stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    TzkWideString text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
      uint16_t unit = zkLoadLE16(bytes.data() + 2 * i);
      text[i] = static_cast<char16_t>(swap ? static_cast<uint16_t>((unit << 8) | (unit >> 8)) : unit);
    }
    return text;
  };
  if (available >= 2) {
    uint8_t mark[2];
    stream.ReadBuffer(mark, 2);
    const uint16_t value = zkLoadLE16(mark);
    // The two bytes are loaded as little-endian, so FF FE reads as 0xFEFF and FE FF as 0xFFFE; the
    // second means every following unit needs its bytes swapped.
    if (value == 0xFEFF || value == 0xFFFE) {
      SetText(readUnits(available - 2, value == 0xFFFE));
      return;
    }
    // No mark, so these two bytes belong to the text and must be read again.
    stream.SetPosition(start);
  }
  if (asUtf16) {
    SetText(readUnits(available, false));
    return;
  }
  std::string bytes(static_cast<size_t>(available), '\0');
  stream.ReadBuffer(bytes.data(), available);
  SetText(zkStringToWideString(bytes, ResolveListCodePage(codePage)));
}

void TzkWideStrings::SaveToFile(const std::string& fileName, bool asUtf16, int codePage, bool withByteOrderMark) {
  TzkMemoryStream stream;
  // The whole output is built in memory before the file is opened, because O_TRUNC empties an
  // existing file at once; a failing conversion thus leaves the old file untouched.
  SaveToStream(stream, asUtf16, codePage, withByteOrderMark);
  TFileHandle file(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.Get() < 0) RaiseFileError("SaveToFile/open", fileName);
  const char* data = static_cast<const char*>(stream.Memory());
  const size_t size = static_cast<size_t>(stream.Size());
  size_t done = 0;
  while (done < size) {
    // A write may take only part of the data, so the loop goes on from the bytes already done.
    ssize_t n = ::write(file.Get(), data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // no progress and no error number
    if (n <= 0) RaiseFileError("SaveToFile/write", fileName);
    done += static_cast<size_t>(n);
  }
  if (!file.Close()) RaiseFileError("SaveToFile/close", fileName);
}

void TzkWideStrings::SaveToStream(TStream& stream, bool asUtf16, int codePage, bool withByteOrderMark) {
  const TzkWideString text = GetText();
  if (!asUtf16) {
    const std::string bytes = zkWideStringToString(text, ResolveListCodePage(codePage));
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    return;
  }
  std::string bytes;
  bytes.reserve(2 * text.size() + 2);
  auto put = [&](uint16_t unit) {
    char le[2];
    zkStoreLE16(le, unit);
    bytes.append(le, 2);
  };
  // Stored little-endian this gives the bytes FF FE, which LoadFromStream recognises. The
  // code-page branch has returned before this, so withByteOrderMark has no effect there.
  if (withByteOrderMark) put(0xFEFF);
  for (char16_t c : text) put(static_cast<uint16_t>(c));
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TzkWideString TzkWideStrings::Strings(int index) const {
  TzkWideString s;
  Get(index, s);
  return s;
}

void TzkWideStrings::WriteData(TWriter& writer) const { writer.WriteWideString(GetText()); }

void TzkWideStrings::ReadData(TReader& reader) { SetText(reader.ReadWideString()); }

// With an ancestor only a difference counts, so an emptied list is still written when the
// ancestor's has strings.
bool TzkWideStrings::StoreData(const TzkWideStrings* ancestor) const {
  return ancestor ? !Equals(*ancestor) : GetCount() > 0;
}

// Compares the exact units and not through the comparer, so strings that differ only in a way the
// comparer overlooks still count as different. Objects are not compared.
bool TzkWideStrings::Equals(const TzkWideStrings& other) const {
  if (GetCount() != other.GetCount()) return false;
  TzkWideString a, b;
  for (int i = 0; i < GetCount(); ++i) {
    Get(i, a);
    other.Get(i, b);
    if (a != b) return false;
  }
  return true;
}

// ---- TzkWideStringList ----------------------------------------------------------

TzkWideStringList::TzkWideStringList(TzkRef<IzkWideStringComparer> comparer,
                                     TzkRef<IzkWideStringTransformer> transformer) {
  SetComparer(std::move(comparer));
  SetTransformer(std::move(transformer));
}

TzkWideStringList::~TzkWideStringList() = default;

void TzkWideStringList::CheckIndex(int index) const {
  if (index < 0 || index >= GetCount()) throw EStringListError(zkFormat(SListIndexError, index));
}

// Called at the outer ends of an update, so a bracket fires OnChanging and OnChange once each,
// even if nothing was altered in between.
void TzkWideStringList::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

void TzkWideStringList::SetCapacity(int capacity) {
  if (capacity < GetCount()) throw EStringListError(zkFormat(SListCapacityError, capacity));
  if (static_cast<size_t>(capacity) > items_.capacity()) {
    items_.reserve(static_cast<size_t>(capacity));
  } else if (static_cast<size_t>(capacity) < items_.capacity()) {
    // A vector's reserve never shrinks, so the items are moved into a newly reserved vector that
    // takes the old one's place.
    std::vector<TItem> smaller;
    smaller.reserve(static_cast<size_t>(capacity));
    for (TItem& item : items_) smaller.push_back(std::move(item));
    items_.swap(smaller);
  }
}

void TzkWideStringList::Get(int index, TzkWideString& result) const {
  CheckIndex(index);
  result = items_[static_cast<size_t>(index)].String;
}

const TzkWideString& TzkWideStringList::StringRef(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].String;
}

void TzkWideStringList::Put(int index, std::u16string_view s) {
  // A replaced string could break the order that the binary search depends on, so a sorted list
  // takes new strings only through Add.
  if (sorted_) throw EStringListError(SSortedListError);
  CheckIndex(index);
  TzkWideString transformed;
  // Transforming before Changing means that a throwing transformer leaves neither a changed item
  // nor an unpaired notification.
  TransformString(s, transformed);
  Changing();
  items_[static_cast<size_t>(index)].String = std::move(transformed);
  Changed();
}

void* TzkWideStringList::GetObject(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Object;
}

void TzkWideStringList::PutObject(int index, void* object) {
  CheckIndex(index);
  Changing();
  items_[static_cast<size_t>(index)].Object = object;
  Changed();
}

void TzkWideStringList::Clear() {
  if (items_.empty()) return;
  Changing();
  // Swapping with an empty temporary also frees the storage, which clear() would keep; the
  // capacity starts again from nothing.
  std::vector<TItem>().swap(items_);
  Changed();
}

int TzkWideStringList::Add(std::u16string_view s) {
  TzkWideString transformed;
  TransformString(s, transformed);
  // The append position, used as it is when unsorted. In a sorted list FindTransformed overwrites
  // it with the match or the insertion point.
  int index = GetCount();
  if (sorted_ && FindTransformed(transformed, index)) {
    // The duplicates rule applies to sorted lists only. Ignoring returns the index of the item
    // already there; with neither rule set, the new string goes in at the match's position, ahead
    // of it.
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError(SDuplicateString);
  }
  InsertTransformed(index, std::move(transformed), nullptr);
  return index;
}

void TzkWideStringList::Insert(int index, std::u16string_view s) {
  if (sorted_) throw EStringListError(SSortedListError);
  // An index equal to the count is valid and appends.
  if (index < 0 || index > GetCount()) throw EStringListError(zkFormat(SListIndexError, index));
  TzkWideString transformed;
  TransformString(s, transformed);
  InsertTransformed(index, std::move(transformed), nullptr);
}

// Adds 4 up to a capacity of 8, 16 up to 64, and a quarter beyond that. If reserve allots just
// what is asked, the steps are 0, 4, 8, 12, 28, 44, 60, 76, 95.
void TzkWideStringList::Grow() {
  const size_t capacity = items_.capacity();
  const size_t delta = capacity > 64 ? capacity / 4 : (capacity > 8 ? 16 : 4);
  items_.reserve(capacity + delta);
}

void TzkWideStringList::InsertTransformed(int index, TzkWideString s, void* object) {
  Changing();
  if (items_.size() == items_.capacity()) Grow();
  items_.insert(items_.begin() + index, TItem{std::move(s), object});
  Changed();
}

void TzkWideStringList::Delete(int index) {
  CheckIndex(index);
  Changing();
  items_.erase(items_.begin() + index);
  Changed();
}

// Swaps whole items, so unlike the inherited version it does not transform the strings again and
// also works while the list is sorted.
void TzkWideStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
  Changed();
}

int TzkWideStringList::IndexOf(std::u16string_view s) const {
  TzkWideString key;
  TransformString(s, key);
  if (sorted_) {
    int index;
    return FindTransformed(key, index) ? index : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (CompareStrings(items_[i].String, key) == 0) return static_cast<int>(i);
  return -1;
}

void TzkWideStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(*this);
}

void TzkWideStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(*this);
}

bool TzkWideStringList::Find(std::u16string_view s, int& index) const {
  TzkWideString key;
  TransformString(s, key);
  return FindTransformed(key, index);
}

// Needs the items to be in the current comparer's order. For D in A, C, E: mid 1 is C, so low
// becomes 2; mid 2 is E, so high becomes 1, and the insertion point is 2. Among equal items the
// hit is whichever the halving meets first: three equal items give 1.
bool TzkWideStringList::FindTransformed(std::u16string_view key, int& index) const {
  int low = 0;
  int high = GetCount() - 1;
  while (low <= high) {
    // The unsigned sum cannot overflow for two non-negative ints.
    const int mid = static_cast<int>((static_cast<unsigned>(low) + static_cast<unsigned>(high)) >> 1);
    const int c = CompareStrings(items_[static_cast<size_t>(mid)].String, key);
    if (c < 0) {
      low = mid + 1;
    } else if (c > 0) {
      high = mid - 1;
    } else {
      index = mid;
      return true;
    }
  }
  index = low;
  return false;
}

// Equal items may change their relative order. Fewer than two items return without notifications.
void TzkWideStringList::Sort() {
  if (items_.size() < 2) return;
  Changing();
  QuickSort(0, GetCount() - 1);
  Changed();
}

// Quicksort with the middle item's string as pivot, exchanging whole items.
// The smaller part is sorted recursively and the larger one in the loop, so
// the depth stays logarithmic; the scans are bounded by the range, so an
// inconsistent comparer cannot run them off the array.
void TzkWideStringList::QuickSort(int left, int right) {
  while (left < right) {
    int i = left;
    int j = right;
    // A copy, since the exchanges below may move the pivot item elsewhere.
    const TzkWideString pivot =
        items_[static_cast<size_t>((static_cast<unsigned>(left) + static_cast<unsigned>(right)) >> 1)].String;
    do {
      while (i < right && CompareStrings(items_[static_cast<size_t>(i)].String, pivot) < 0) ++i;
      while (j > left && CompareStrings(items_[static_cast<size_t>(j)].String, pivot) > 0) --j;
      // Items equal to the pivot stop both scans and are exchanged too, so both indexes advance
      // and the loop ends. For 3, 1, 2 the pivot is 1: 3 and 1 change places, i becomes 1 and j 0,
      // and the rest, 3 and 2, is sorted in the next round.
      if (i <= j) {
        if (i != j) std::swap(items_[static_cast<size_t>(i)], items_[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - left < right - i) {
      if (left < j) QuickSort(left, j);
      left = i;
    } else {
      if (i < right) QuickSort(i, right);
      right = j;
    }
  }
}

void TzkWideStringList::SetSorted(bool value) {
  if (value == sorted_) return;
  // The flag is set only after the sort, so a comparer that throws leaves the list marked
  // unsorted. Setting false keeps the present order and merely allows Put and Insert again.
  if (value) Sort();
  sorted_ = value;
}
