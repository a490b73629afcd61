/*
 * Keeps a whole file system in memory and lets a test fail chosen operations or simulate a crash.
 * A file holds two images, the one reads see and the one a crash keeps; writes change the first
 * and mark sectors, and a sync copies the marked sectors to the second. Folders work alike, with a
 * current table, a durable table and a log of the changes between them. The file system and its
 * open handles share one state object behind one mutex, and a crash raises that state's
 * generation, which cuts off the handles opened before it. The path primitives return an errno,
 * while the handle's methods raise a file error built from it.
 */
#include "zksrFaultFileSystem.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "zkllClock.h"

namespace {

constexpr int64_t kSector = 512;
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

// One change of a folder's table: names set to a node (0: removed).
using TzkFolderChange = std::vector<std::pair<std::string, uint64_t>>;

// A set of sector numbers (a bitmap): cheap to mark for every write.
class TzkSectorSet {
 public:
  // Sector 130 lands in word 130 >> 6 = 2, bit 130 & 63 = 2. The vector grows to the highest word
  // marked, so its size follows the file's extent and not the number of marks.
  void Add(int64_t sector) {
    const size_t word = static_cast<size_t>(sector >> 6);
    if (word >= bits_.size()) bits_.resize(word + 1);
    bits_[word] |= uint64_t{1} << (sector & 63);
  }
  void Remove(int64_t sector) {
    const size_t word = static_cast<size_t>(sector >> 6);
    if (word < bits_.size()) bits_[word] &= ~(uint64_t{1} << (sector & 63));
  }
  bool Empty() const {
    return std::all_of(bits_.begin(), bits_.end(), [](uint64_t w) { return w == 0; });
  }
  void Clear() { bits_.clear(); }
  // Visits the marked sectors in ascending order, which Crash relies on to draw its random numbers
  // in a repeatable sequence. Clearing the lowest set bit with word & (word - 1) ends the inner
  // loop at zero, so __builtin_ctzll, undefined for zero, is not reached with it. The callback
  // must not add sectors, since that may reallocate the vector being walked.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t w = 0; w < bits_.size(); ++w)
      for (uint64_t word = bits_[w]; word != 0; word &= word - 1)
        f(static_cast<int64_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(word))));
  }

 private:
  std::vector<uint64_t> bits_;
};

// A byte range locked by one handle. Ranges are half-open, so 0..10 and 10..20 do not overlap.
struct TzkLockRange {
  uint64_t Handle;
  int64_t Start;
  int64_t End;  // exclusive
  bool Exclusive;
};

// One file or folder, known by its id and not by a name: several folder entries may lead to the
// same node, and an open handle keeps it after its last name is gone. The durable members change
// only through a sync, a write-through write or a crash.
struct TzkNode {
  bool IsFolder = false;
  // Files.
  std::vector<uint8_t> Data;            // what reads see
  std::vector<uint8_t> Durable;         // what a crash keeps
  // Holds the sectors whose content or existence differs from the durable image, including those
  // cut off or added by a change of size.
  TzkSectorSet Unsynced;                // sectors of Data not yet in Durable
  TDateTime Modified = 0;
  int64_t ModifiedNs = 0;  // strictly increasing over the file system's changes
  bool ReadOnly = false;
  std::vector<TzkLockRange> Locks;
  // Handles of the current generation on this node. While it is above zero, CollectGarbage treats
  // the node as reachable even without a name.
  int OpenHandles = 0;
  // Folders.
  std::map<std::string, uint64_t> Entries;
  std::map<std::string, uint64_t> DurableEntries;
  std::vector<TzkFolderChange> Log;     // changes since the last sync
};

// Marks the sectors touched by the half-open byte range. Bytes 700 to 1100 mark sectors 1 and 2:
// the start rounds down to 512, and sector 3 starts at 1536, past the end.
void MarkUnsynced(TzkNode& node, int64_t from, int64_t to) {
  for (int64_t s = from / kSector; s * kSector < to; ++s) node.Unsynced.Add(s);
}

// Copies one sector of the current image into the durable one (which has
// the current size already).
void CopySector(TzkNode& node, int64_t sector) {
  const int64_t size = static_cast<int64_t>(node.Data.size());
  const int64_t from = sector * kSector;
  // A sector marked before the file was shortened may now lie past its end; there is nothing to
  // copy for it. The last sector may be partial: with 1300 bytes, sector 2 copies bytes 1024 to
  // 1300.
  if (from >= size) return;
  const int64_t to = std::min(size, from + kSector);
  std::copy(node.Data.begin() + from, node.Data.begin() + to, node.Durable.begin() + from);
}

// Makes the size and every unsynced sector durable.
void SyncNode(TzkNode& node) {
  // The durable image takes the current size first, because CopySector writes into it without
  // growing it.
  node.Durable.resize(node.Data.size());
  node.Unsynced.ForEach([&](int64_t sector) { CopySector(node, sector); });
  node.Unsynced.Clear();
}

}  // namespace

// The state outlives the file system object for as long as a handle holds its shared pointer. Its
// methods take no lock themselves: the caller must hold Mutex, which is not recursive.
struct TzkFaultFileSystem::TzkState {
  mutable std::mutex Mutex;
  std::unordered_map<uint64_t, TzkNode> Nodes;
  // Id 1 is the root, and 0 stands for "absent" in lookups and "removed" in folder changes, so new
  // nodes start at 2.
  uint64_t NextNode = 2;
  uint64_t NextHandle = 1;
  uint64_t Generation = 1;  // handles of an older generation are dead
  static constexpr uint64_t kRoot = 1;

  // Fault injection.
  uint32_t CountedKinds = 0;
  uint64_t Count = 0;
  uint64_t FailAt = 0;
  int FailError = 0;
  bool Persistent = false;
  uint64_t Injected = 0;

  int64_t Capacity = kUnlimited;
  int64_t Used = 0;
  int64_t MaxFileSize = kUnlimited;
  bool PunchSupported = true;
  int64_t Punched = 0;

  // 0, or the errno an operation of `kind` must fail with.
  int Inject(uint32_t kind) {
    // Kinds outside the mask neither fail nor advance the count, so the position of a fault
    // depends only on the chosen kinds.
    if (!(kind & CountedKinds)) return 0;
    ++Count;
    // The count is 1-based: with FailAt 3 the third counted operation fails, and with Persistent
    // the fourth and later ones fail too. FailAt 0 injects nothing but still counts, which lets a
    // trial run measure how many operations there are to fail.
    if (FailAt != 0 && (Count == FailAt || (Persistent && Count > FailAt))) {
      ++Injected;
      return FailError;
    }
    return 0;
  }

  // Walks a path over the current tables. Sets `id` (0 when absent).
  int Lookup(const std::string& path, uint64_t& id) const {
    // The trail keeps the folders passed so that ".." can step back: "/a/../b" goes root, a, root,
    // b. At the root ".." stays where it is, and an empty path yields the root.
    std::vector<uint64_t> trail{kRoot};
    size_t pos = 0;
    while (pos <= path.size()) {
      size_t next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      const std::string part = path.substr(pos, next - pos);
      pos = next + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (trail.size() > 1) trail.pop_back();
        continue;
      }
      const TzkNode& folder = Nodes.at(trail.back());
      // The comma expression clears id and then returns the errno, so a failed walk leaves no
      // usable id behind.
      if (!folder.IsFolder) return id = 0, ENOTDIR;
      const auto it = folder.Entries.find(part);
      if (it == folder.Entries.end()) return id = 0, ENOENT;
      trail.push_back(it->second);
    }
    id = trail.back();
    return 0;
  }

  // The folder that holds the path's last component, and that component.
  int LookupParent(const std::string& path, uint64_t& folder, std::string& leaf) const {
    // Trailing slashes are dropped first, so "/f/a/" gives folder "/f/" and leaf "a". A bare name
    // belongs to the root. The root itself has no leaf and ends in EINVAL, as do "." and "..",
    // which name no entry that could be created or removed.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t pos = p.rfind('/');
    leaf = pos == std::string::npos ? p : p.substr(pos + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
    if (const int err = Lookup(pos == std::string::npos ? std::string() : p.substr(0, pos + 1), folder)) return err;
    return Nodes.at(folder).IsFolder ? 0 : ENOTDIR;
  }

  // Applies a change to the current table and logs it as one unit. A torn crash replays whole log
  // entries, so names that must change together have to be passed in one call.
  void ChangeFolder(uint64_t folder, TzkFolderChange change) {
    TzkNode& node = Nodes.at(folder);
    for (const auto& [name, id] : change) {
      if (id == 0)
        node.Entries.erase(name);
      else
        node.Entries[name] = id;
    }
    node.Log.push_back(std::move(change));
  }

  // Marks a node modified now: the wall time, and a nanosecond stamp that
  // is later than every earlier one (so "newer" never depends on the
  // clock's resolution).
  void Touch(TzkNode& node) {
    node.Modified = zkNow();
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // With the last stamp at 100 and the wall clock at 100 or 90, the result is 101; a clock that
    // has moved on wins. Two changes within one clock tick therefore still differ.
    LastStamp = std::max(LastStamp + 1, wall);
    node.ModifiedNs = LastStamp;
  }
  int64_t LastStamp = 0;

  uint64_t NewNode(bool isFolder) {
    const uint64_t id = NextNode++;
    TzkNode& node = Nodes[id];
    node.IsFolder = isFolder;
    Touch(node);
    return id;
  }

  // Checks a new size against the limits and accounts for it.
  int Resize(TzkNode& node, int64_t size) {
    const int64_t old = static_cast<int64_t>(node.Data.size());
    if (size == old) return 0;
    if (size > MaxFileSize) return EFBIG;
    // Compares the growth with the space left instead of adding to Used, which could overflow when
    // Capacity is the int64 maximum. When the capacity was set below the space in use, growth is
    // refused but shrinking still works.
    if (size > old && size - old > Capacity - Used) return ENOSPC;
    Used += size - old;
    node.Data.resize(static_cast<size_t>(size));
    // The sectors between the old and new size are marked in both directions. If a durable
    // 1024-byte file is cut to 0 and grown back, the marks on sectors 0 and 1 make the next sync
    // write zeros over the old bytes.
    MarkUnsynced(node, std::min(old, size), std::max(old, size));
    return 0;
  }

  // Frees every node that no table (current, durable or logged) and no open
  // handle reaches, and counts the space in use: the files that a current
  // name or an open handle reaches (a name removed but not yet synced keeps
  // its node for a crash, not its space).
  void CollectGarbage() {
    // Returns the nodes reachable from the root and from open handles. With allTables it also
    // follows durable and logged names, because a crash can bring either of them back.
    const auto walk = [&](bool allTables) {
      std::unordered_set<uint64_t> seen;
      std::vector<uint64_t> work{kRoot};
      for (const auto& [id, node] : Nodes)
        if (node.OpenHandles > 0) work.push_back(id);
      while (!work.empty()) {
        const uint64_t id = work.back();
        work.pop_back();
        if (!seen.insert(id).second) continue;
        const TzkNode& node = Nodes.at(id);
        if (!node.IsFolder) continue;
        for (const auto& entry : node.Entries) work.push_back(entry.second);
        if (!allTables) continue;
        for (const auto& entry : node.DurableEntries) work.push_back(entry.second);
        for (const auto& change : node.Log)
          for (const auto& entry : change)
            if (entry.second != 0) work.push_back(entry.second);
      }
      return seen;
    };
    const std::unordered_set<uint64_t> present = walk(false);
    const std::unordered_set<uint64_t> live = walk(true);
    Used = 0;
    for (auto it = Nodes.begin(); it != Nodes.end();) {
      if (!live.count(it->first)) {
        it = Nodes.erase(it);
        continue;
      }
      // A 1000-byte file that was unlinked before its folder was synced is live but not present:
      // its node stays for a crash to restore, while its 1000 bytes no longer count as used.
      if (present.count(it->first)) Used += static_cast<int64_t>(it->second.Data.size());
      ++it;
    }
  }
};

namespace {

using TzkState = TzkFaultFileSystem::TzkState;

// An open handle on a node. It remembers the generation it was opened in, and the methods that
// work on the file compare it before they touch the node, which may be gone after a crash.
class TzkFaultFile final : public IzkFile {
 public:
  // Must run with the state's mutex held, as it takes a handle number and raises the node's open
  // count without locking.
  TzkFaultFile(std::shared_ptr<TzkState> state, uint64_t node, std::string name, TzkFileAccess access,
               bool writeThrough)
      : state_(std::move(state)),
        node_(node),
        generation_(state_->Generation),
        handle_(state_->NextHandle++),
        name_(std::move(name)),
        access_(access),
        writeThrough_(writeThrough) {
    state_->Nodes.at(node_).OpenHandles++;
  }

  // Releases the handle without injecting a close fault, since a destructor must not raise one;
  // only Close reports such a fault.
  ~TzkFaultFile() override {
    std::lock_guard lock(state_->Mutex);
    Release();
  }

  const std::string& Name() const override { return name_; }
  TzkFileAccess Access() const override { return access_; }
  bool IsOpen() const override { return open_; }
  bool HasFailed() const override {
    std::lock_guard lock(state_->Mutex);
    return failed_;
  }

  size_t ReadAt(void* buffer, size_t count, int64_t offset) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = Enter(TzkFaultFileSystem::opRead, zkFsErrRead, "ReadFile");
    zkAssert(offset >= 0, "negative file offset");
    if (access_ == TzkFileAccess::Write) Fail(zkFsErrRead, "ReadFile", EBADF);
    const int64_t size = static_cast<int64_t>(node.Data.size());
    if (offset >= size) return 0;
    // Reads stop at the end of the file: 200 bytes asked at offset 900 of a 1000-byte file give
    // 100.
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size - offset));
    std::copy_n(node.Data.begin() + offset, n, static_cast<uint8_t*>(buffer));
    return n;
  }

  void WriteAt(const void* buffer, size_t count, int64_t offset) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = EnterWritable(TzkFaultFileSystem::opWrite, "WriteFile");
    zkAssert(offset >= 0, "negative file offset");
    if (count == 0) return;
    const int64_t end = offset + static_cast<int64_t>(count);
    // Growth comes before the copy, so a refused size leaves the file's bytes as they were. A
    // write that starts past the end leaves a gap of zeros, because the vector's resize fills it.
    if (end > static_cast<int64_t>(node.Data.size()))
      if (const int err = state_->Resize(node, end)) Fail(zkFsErrWrite, "WriteFile", err);
    std::copy_n(static_cast<const uint8_t*>(buffer), count, node.Data.begin() + offset);
    MarkUnsynced(node, offset, end);
    state_->Touch(node);
    // Write-through makes just the sectors of this write durable. Earlier unsynced sectors, such
    // as a gap this write opened, keep their marks and still need a sync.
    if (writeThrough_) {
      node.Durable.resize(node.Data.size());
      for (int64_t s = offset / kSector; s * kSector < end; ++s) {
        CopySector(node, s);
        node.Unsynced.Remove(s);
      }
    }
  }

  void DataSync() override {
    std::lock_guard lock(state_->Mutex);
    // Kind 0 leaves the fault to the lines below, because a failed sync must also change the node
    // and this handle, not just raise.
    TzkNode& node = EnterWritable(0, "SyncFile");
    if (const int err = state_->Inject(TzkFaultFileSystem::opSync)) {
      // As after a real write-back error: the pages count as clean, so the
      // data never reaches the durable image unless written again.
      node.Unsynced.Clear();
      // From here on this handle refuses writes, resizes and further syncs with the same errno, so
      // a retried sync cannot appear to succeed. Reads still work.
      failed_ = true;
      failedError_ = err;
      Fail(zkFsErrWrite, "SyncFile", err);
    }
    SyncNode(node);
  }

  void Allocate(int64_t offset, int64_t length) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = EnterWritable(TzkFaultFileSystem::opResize, "AllocateFile");
    zkAssert(offset >= 0 && length >= 0, "negative file range");
    // Only grows the file; a range inside the current size changes nothing.
    if (offset + length > static_cast<int64_t>(node.Data.size()))
      if (const int err = state_->Resize(node, offset + length)) Fail(zkFsErrWrite, "AllocateFile", err);
  }

  bool PunchHole(int64_t offset, int64_t length) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = EnterWritable(TzkFaultFileSystem::opResize, "PunchHole");
    zkAssert(offset >= 0 && length >= 0, "negative file range");
    // False tells the caller that holes are not supported here, which is not an error. A range
    // wholly past the end gives true with nothing done.
    if (!state_->PunchSupported) return false;
    const int64_t end = std::min(offset + length, static_cast<int64_t>(node.Data.size()));
    if (end <= offset) return true;
    std::fill(node.Data.begin() + offset, node.Data.begin() + end, 0);
    // The zeros are an unsynced change like a write, so a crash before the next sync can bring the
    // old bytes back. The file's size and the space counted as used stay the same.
    MarkUnsynced(node, offset, end);
    state_->Punched += end - offset;
    return true;
  }

  void Truncate(int64_t size) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = EnterWritable(TzkFaultFileSystem::opResize, "TruncateFile");
    zkAssert(size >= 0, "negative file size");
    if (const int err = state_->Resize(node, size)) Fail(zkFsErrWrite, "TruncateFile", err);
    state_->Touch(node);
  }

  int64_t Size() override {
    std::lock_guard lock(state_->Mutex);
    return static_cast<int64_t>(Enter(TzkFaultFileSystem::opQuery, zkFsErrRead, "FileSize").Data.size());
  }

  TDateTime ModificationTime() override {
    std::lock_guard lock(state_->Mutex);
    return Enter(TzkFaultFileSystem::opQuery, zkFsErrRead, "FileSize").Modified;
  }

  TzkFileIdentity Identity() override {
    std::lock_guard lock(state_->Mutex);
    Enter(TzkFaultFileSystem::opQuery, zkFsErrRead, "FileSize");
    return {1, node_};
  }

  bool TryLock(int64_t offset, int64_t length, TzkLockMode mode) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = Enter(TzkFaultFileSystem::opQuery, zkFsErrAccess, "LockFile");
    zkAssert(offset >= 0 && length > 0, "invalid lock range");
    const bool exclusive = mode == TzkLockMode::Exclusive;
    // As with POSIX record locks, a lock kind needs the matching access.
    if ((exclusive && access_ == TzkFileAccess::Read) || (!exclusive && access_ == TzkFileAccess::Write))
      Fail(zkFsErrAccess, "LockFile", EBADF);
    const int64_t end = offset + length;
    // Only locks of other handles conflict, and two shared locks may overlap. The test comes
    // before this handle's own ranges are touched, so a refused request leaves them as they were.
    for (const TzkLockRange& r : node.Locks)
      if (r.Handle != handle_ && r.Start < end && offset < r.End && (exclusive || r.Exclusive)) return false;
    // The new lock replaces what this handle held in the range. Holding shared 0..100 and asking
    // for exclusive 40..60 leaves shared 0..40 and 60..100 beside exclusive 40..60.
    Subtract(node, offset, end);
    node.Locks.push_back({handle_, offset, end, exclusive});
    return true;
  }

  void Unlock(int64_t offset, int64_t length) override {
    std::lock_guard lock(state_->Mutex);
    TzkNode& node = Enter(TzkFaultFileSystem::opQuery, zkFsErrAccess, "LockFile");
    zkAssert(offset >= 0 && length > 0, "invalid lock range");
    Subtract(node, offset, offset + length);
  }

  void Close() override {
    std::lock_guard lock(state_->Mutex);
    if (!open_) return;
    // A handle cut off by a crash closes silently and is not counted as an operation. For a live
    // one the release comes before the fault, so the handle is closed even when this call raises.
    const bool alive = generation_ == state_->Generation;
    Release();
    if (alive)
      if (const int err = state_->Inject(TzkFaultFileSystem::opClose)) Fail(zkFsErrClose, "CloseFile", err);
  }

 private:
  // Checks the handle and injects a fault of `kind` (0: none); returns the
  // node. Called under the mutex.
  TzkNode& Enter(uint32_t kind, TzkErrorCode code, const char* action) {
    zkAssert(open_, "operation on a closed file");
    // This must precede the node lookup: the crash may have erased the node, and Nodes.at would
    // then throw a foreign exception instead of an EIO file error.
    if (generation_ != state_->Generation) Fail(code, action, EIO);
    if (kind != 0)
      if (const int err = state_->Inject(kind)) Fail(code, action, err);
    return state_->Nodes.at(node_);
  }

  // Entry for operations that change the file or sync it. Kind 0 marks a sync, which is allowed on
  // a read-only handle; for the others the access is checked before the fault is injected, so a
  // write refused with EBADF does not advance the operation count.
  TzkNode& EnterWritable(uint32_t kind, const char* action) {
    zkAssert(open_, "operation on a closed file");
    if (failed_) Fail(zkFsErrWrite, std::string(action) + " after a failed sync", failedError_);
    TzkNode& node = Enter(0, zkFsErrWrite, action);
    const bool isSync = kind == 0;
    if (!isSync && access_ == TzkFileAccess::Read) Fail(zkFsErrWrite, action, EBADF);
    if (kind != 0)
      if (const int err = state_->Inject(kind)) Fail(zkFsErrWrite, action, err);
    return node;
  }

  [[noreturn]] void Fail(TzkErrorCode code, std::string_view action, int err) {
    zkRaiseFileError(code, action, name_, err);
  }

  // Cuts start..end out of this handle's locks and leaves other handles' locks alone. Removing
  // 40..60 from a lock on 0..100 keeps two pieces with the same mode, and a range that is not held
  // changes nothing.
  void Subtract(TzkNode& node, int64_t start, int64_t end) {
    std::vector<TzkLockRange> kept;
    for (const TzkLockRange& r : node.Locks) {
      if (r.Handle != handle_ || r.End <= start || end <= r.Start) {
        kept.push_back(r);
        continue;
      }
      if (r.Start < start) kept.push_back({r.Handle, r.Start, start, r.Exclusive});
      if (end < r.End) kept.push_back({r.Handle, end, r.End, r.Exclusive});
    }
    node.Locks.swap(kept);
  }

  // Closes the handle under the mutex: drops its locks and, unless a crash
  // already took it, its hold on the node.
  void Release() {
    if (!open_) return;
    open_ = false;
    // The crash or the file system's destructor already set the open count to zero, so lowering it
    // here would make it negative.
    if (generation_ != state_->Generation) return;
    TzkNode& node = state_->Nodes.at(node_);
    std::erase_if(node.Locks, [&](const TzkLockRange& r) { return r.Handle == handle_; });
    // The last handle going away can free a file that no table names any more, such as a temporary
    // or unlinked one.
    if (--node.OpenHandles == 0) state_->CollectGarbage();
  }

  std::shared_ptr<TzkState> state_;
  uint64_t node_;
  uint64_t generation_;
  uint64_t handle_;
  std::string name_;
  TzkFileAccess access_;
  bool writeThrough_;
  bool open_ = true;
  bool failed_ = false;  // guarded by the state's mutex
  int failedError_ = 0;
};

}  // namespace

// ---- The file system ------------------------------------------------------------

TzkFaultFileSystem::TzkFaultFileSystem() : state_(std::make_shared<TzkState>()) {
  TzkNode& root = state_->Nodes[TzkState::kRoot];
  root.IsFolder = true;
  state_->Touch(root);
  // The reference to the root stays valid across this insertion, since an unordered_map does not
  // move its elements when it rehashes.
  const uint64_t tmp = state_->NewNode(true);
  root.Entries["tmp"] = tmp;
  // Entered in both tables directly instead of through ChangeFolder, so "/tmp" is there after a
  // crash even if the root was never synced.
  root.DurableEntries["tmp"] = tmp;
}

TzkFaultFileSystem::~TzkFaultFileSystem() {
  // Handles still open are dead from now on.
  std::lock_guard lock(state_->Mutex);
  // Handles share the state and may outlive this object; with the new generation their operations
  // end in EIO and their release leaves the nodes alone.
  ++state_->Generation;
  for (auto& [id, node] : state_->Nodes) node.OpenHandles = 0;
}

// Arms a fault and restarts both counters, so n counts from this call. An n of 0 fails nothing and
// only counts the given kinds.
void TzkFaultFileSystem::FailOperation(uint64_t n, int errorNumber, bool persistent, uint32_t kinds) {
  std::lock_guard lock(state_->Mutex);
  state_->CountedKinds = kinds;
  state_->Count = 0;
  state_->Injected = 0;
  state_->FailAt = n;
  state_->FailError = errorNumber;
  state_->Persistent = persistent;
}

void TzkFaultFileSystem::ClearFaults() {
  std::lock_guard lock(state_->Mutex);
  // Only the fault is disarmed: counting goes on with the same kinds, and both counters keep their
  // values.
  state_->FailAt = 0;
}

uint64_t TzkFaultFileSystem::OperationCount() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Count;
}

uint64_t TzkFaultFileSystem::FaultsInjected() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Injected;
}

// Replaces the current images and tables with what survives. In Tear mode, parts of the unsynced
// changes survive as the seeded generator decides; otherwise only the durable state does.
void TzkFaultFileSystem::Crash(TzkCrashMode mode, uint32_t seed) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  std::mt19937 rng(seed);
  const auto coin = [&] { return (rng() & 1) != 0; };
  // Visit nodes in a fixed order so that a seed always gives one outcome.
  std::vector<uint64_t> ids;
  for (const auto& entry : s.Nodes) ids.push_back(entry.first);
  // The iteration order of an unordered_map is unspecified, and each node may draw random numbers,
  // so without the sort a seed could give different outcomes.
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) {
    TzkNode& node = s.Nodes.at(id);
    node.Locks.clear();
    node.OpenHandles = 0;
    if (node.IsFolder) {
      if (mode == TzkCrashMode::Tear) {
        // A folder keeps a prefix of its logged changes: with three logged, 0 to 3 of them
        // survive, in the order they were made. A later change thus does not survive without the
        // earlier ones of the same folder.
        const size_t keep = rng() % (node.Log.size() + 1);
        for (size_t i = 0; i < keep; ++i)
          for (const auto& [name, target] : node.Log[i]) {
            if (target == 0)
              node.DurableEntries.erase(name);
            else
              node.DurableEntries[name] = target;
          }
      }
      node.Entries = node.DurableEntries;
      node.Log.clear();
      continue;
    }
    if (mode == TzkCrashMode::Tear && !node.Unsynced.Empty()) {
      std::vector<uint8_t> result = node.Durable;
      // The size survives or not independently of the data. For a durable 1024 bytes grown to
      // 1536, the result may be 1024 bytes, or 1536 with sector 2 either new or still zeros.
      const size_t size = coin() ? node.Data.size() : node.Durable.size();
      result.resize(size);
      node.Unsynced.ForEach([&](int64_t sector) {
        const size_t from = static_cast<size_t>(sector * kSector);
        // Each unsynced sector inside the chosen size is kept or lost as a whole. When the longer
        // durable size won over a truncated file, bytes past the current data are written as
        // zeros.
        if (from >= size || !coin()) return;
        for (size_t i = from; i < std::min<size_t>(size, from + kSector); ++i)
          result[i] = i < node.Data.size() ? node.Data[i] : 0;
      });
      node.Durable = std::move(result);
    }
    s.Used += static_cast<int64_t>(node.Durable.size()) - static_cast<int64_t>(node.Data.size());
    node.Data = node.Durable;
    node.Unsynced.Clear();
  }
  // Old handles are dead from here. The collection after it drops nodes that only they or a lost
  // folder change had reached.
  ++s.Generation;
  s.CollectGarbage();
}

void TzkFaultFileSystem::SetCapacity(int64_t bytes) {
  std::lock_guard lock(state_->Mutex);
  state_->Capacity = bytes;
}

int64_t TzkFaultFileSystem::UsedBytes() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Used;
}

void TzkFaultFileSystem::SetMaxFileSize(int64_t bytes) {
  std::lock_guard lock(state_->Mutex);
  state_->MaxFileSize = bytes;
}

// The flag is checked when a file is opened. Handles that are already open keep their access, and
// unlinking or renaming the file does not look at it.
void TzkFaultFileSystem::SetReadOnly(std::string_view path, bool readOnly) {
  const std::string os = Resolve(zkFileNameToOS(path));
  std::lock_guard lock(state_->Mutex);
  uint64_t id;
  if (const int err = state_->Lookup(os, id)) zkRaiseFileError(zkFsErrAccess, "SetReadOnly", path, err);
  state_->Nodes.at(id).ReadOnly = readOnly;
}

void TzkFaultFileSystem::SetPunchHoleSupported(bool supported) {
  std::lock_guard lock(state_->Mutex);
  state_->PunchSupported = supported;
}

int64_t TzkFaultFileSystem::PunchedBytes() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Punched;
}

// ---- Primitives ---------------------------------------------------------------------

int TzkFaultFileSystem::DoOpen(const std::string& osPath, const std::string& displayName,
                               const TzkOpenOptions& options, std::unique_ptr<IzkFile>& file) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opOpen)) return err;
  const bool writing = options.Access != TzkFileAccess::Read;
  uint64_t id;
  const int err = s.Lookup(osPath, id);
  if (err == 0) {
    TzkNode& node = s.Nodes.at(id);
    if (node.IsFolder) return EISDIR;
    if (options.Creation == TzkFileCreation::CreateNew) return EEXIST;
    if (node.ReadOnly && (writing || options.Creation == TzkFileCreation::CreateAlways)) return EACCES;
    if (options.Creation == TzkFileCreation::CreateAlways) {
      // Shrinking to zero passes both size limits, so the result needs no check. The node is
      // reused: other open handles see the empty file, and the old bytes stay durable until a
      // sync.
      s.Resize(node, 0);
      s.Touch(node);
    }
  } else {
    // ENOENT may also mean that a folder on the way is missing; LookupParent then fails with the
    // same errno and nothing is created.
    if (err != ENOENT || options.Creation == TzkFileCreation::OpenExisting) return err;
    uint64_t folder;
    std::string leaf;
    if (const int perr = s.LookupParent(osPath, folder, leaf)) return perr;
    id = s.NewNode(false);
    // The new name is only in the folder's current table and log. Syncing the file makes its bytes
    // durable but not its name, so without a folder sync a crash can lose the file.
    s.ChangeFolder(folder, {{leaf, id}});
  }
  file = std::make_unique<TzkFaultFile>(state_, id, displayName, options.Access, options.WriteThrough && writing);
  return 0;
}

int TzkFaultFileSystem::DoCreateTemp(const std::string& osFolder, const std::string& /*osName*/,
                                     const std::string& displayName, std::unique_ptr<IzkFile>& file) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opOpen)) return err;
  uint64_t folder;
  if (const int err = s.Lookup(osFolder, folder)) return err;
  if (!s.Nodes.at(folder).IsFolder) return ENOTDIR;
  // A node that no folder names: it goes when its handle closes.
  const uint64_t id = s.NewNode(false);
  file = std::make_unique<TzkFaultFile>(state_, id, displayName, TzkFileAccess::ReadWrite, false);
  return 0;
}

int TzkFaultFileSystem::DoStat(const std::string& osPath, TzkFileInfo& info) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opQuery)) return err;
  uint64_t id;
  if (const int err = s.Lookup(osPath, id)) return err;
  const TzkNode& node = s.Nodes.at(id);
  info.Type = node.IsFolder ? TzkEntryType::Folder : TzkEntryType::File;
  info.Size = node.IsFolder ? 0 : static_cast<int64_t>(node.Data.size());
  info.Modified = node.Modified;
  info.ModifiedNs = node.ModifiedNs;
  info.ReadOnly = node.ReadOnly;
  // The node id is the identity, so two links to one file compare equal, and it matches what an
  // open handle's Identity returns.
  info.Identity = {1, id};
  return 0;
}

int TzkFaultFileSystem::DoList(const std::string& osPath, std::vector<std::pair<std::string, TzkEntryType>>& entries) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opQuery)) return err;
  uint64_t id;
  if (const int err = s.Lookup(osPath, id)) return err;
  const TzkNode& node = s.Nodes.at(id);
  if (!node.IsFolder) return ENOTDIR;
  for (const auto& [name, target] : node.Entries)
    entries.emplace_back(name, s.Nodes.at(target).IsFolder ? TzkEntryType::Folder : TzkEntryType::File);
  return 0;
}

int TzkFaultFileSystem::DoCreateFolder(const std::string& osPath) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opFolder)) return err;
  uint64_t folder, existing;
  std::string leaf;
  if (const int err = s.LookupParent(osPath, folder, leaf)) return err;
  // Checked before the node is made, so a refused call leaves no node without a name behind.
  if (s.Lookup(osPath, existing) == 0) return EEXIST;
  s.ChangeFolder(folder, {{leaf, s.NewNode(true)}});
  return 0;
}

int TzkFaultFileSystem::DoUnlink(const std::string& osPath) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opFolder)) return err;
  uint64_t folder, id;
  std::string leaf;
  if (const int err = s.LookupParent(osPath, folder, leaf)) return err;
  if (const int err = s.Lookup(osPath, id)) return err;
  if (s.Nodes.at(id).IsFolder) return EISDIR;
  // Removes the name only. An open handle, another link or an unsynced durable name still keeps
  // the node.
  s.ChangeFolder(folder, {{leaf, 0}});
  s.CollectGarbage();
  return 0;
}

int TzkFaultFileSystem::DoRename(const std::string& from, const std::string& to, bool replace) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opFolder)) return err;
  uint64_t fromFolder, toFolder, id, existing;
  std::string fromLeaf, toLeaf;
  if (const int err = s.LookupParent(from, fromFolder, fromLeaf)) return err;
  if (const int err = s.Lookup(from, id)) return err;
  if (const int err = s.LookupParent(to, toFolder, toLeaf)) return err;
  if (s.Lookup(to, existing) == 0) {
    if (!replace) return EEXIST;
    if (existing == id) return 0;  // two names of one file: nothing happens
    const bool targetIsFolder = s.Nodes.at(existing).IsFolder;
    // A file cannot replace a folder (EISDIR) nor a folder a file (ENOTDIR), and a folder is
    // replaced only when it is empty.
    if (targetIsFolder != s.Nodes.at(id).IsFolder) return targetIsFolder ? EISDIR : ENOTDIR;
    if (targetIsFolder && !s.Nodes.at(existing).Entries.empty()) return ENOTEMPTY;
  }
  if (fromFolder == toFolder) {
    if (fromLeaf == toLeaf) return 0;
    // Both names go into one logged change, so after a crash the file has either its old name or
    // its new one, not both and not neither.
    s.ChangeFolder(fromFolder, {{toLeaf, id}, {fromLeaf, 0}});
  } else {
    // Two folders have two logs that survive separately: until both are synced, a crash may leave
    // the file under both names or under neither.
    s.ChangeFolder(toFolder, {{toLeaf, id}});
    s.ChangeFolder(fromFolder, {{fromLeaf, 0}});
  }
  s.CollectGarbage();
  return 0;
}

int TzkFaultFileSystem::DoLink(const std::string& existing, const std::string& newPath) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opFolder)) return err;
  uint64_t id, folder, other;
  std::string leaf;
  if (const int err = s.Lookup(existing, id)) return err;
  if (s.Nodes.at(id).IsFolder) return EPERM;
  if (const int err = s.LookupParent(newPath, folder, leaf)) return err;
  if (s.Lookup(newPath, other) == 0) return EEXIST;
  // Both names lead to one node, so a change made through one is seen through the other, and the
  // file's space is counted once.
  s.ChangeFolder(folder, {{leaf, id}});
  return 0;
}

int TzkFaultFileSystem::DoSyncFolder(const std::string& osPath) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  uint64_t id;
  if (const int err = s.Lookup(osPath, id)) return err;
  TzkNode& node = s.Nodes.at(id);
  if (!node.IsFolder) return ENOTDIR;
  // Injected after the path checks, so only syncs of existing folders count. Unlike a failed file
  // sync, a fault here keeps the log, and the sync can be tried again.
  if (const int err = s.Inject(opSync)) return err;
  // Makes the names durable, not the content of the files they lead to. With the log gone, nodes
  // whose names were removed earlier can be freed by the collection below.
  node.DurableEntries = node.Entries;
  node.Log.clear();
  s.CollectGarbage();
  return 0;
}

int TzkFaultFileSystem::DoVolumeInfo(const std::string& osPath, int64_t& maxFileSize, int64_t& freeSpace) {
  std::lock_guard lock(state_->Mutex);
  TzkState& s = *state_;
  if (const int err = s.Inject(opQuery)) return err;
  uint64_t id;
  if (const int err = s.Lookup(osPath, id)) return err;
  maxFileSize = s.MaxFileSize;
  freeSpace = s.Capacity - s.Used;
  return 0;
}
