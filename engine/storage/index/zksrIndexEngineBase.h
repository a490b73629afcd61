// Indexes of a table: index paths, the abstract index engine, the index
// header access, the bulk builders and the indices engine.
//
// An index engine (`TzkBaseIndexEngine`) keeps the keys of one index, in
// the order of the index's key engine, in blocks of one of the table's
// files; an index path (`TzkBaseIndexPath`) marks a position in it. The
// only index storage is the B*-tree (zkseIndexEngineStaticKeyBstarTree,
// registered as "wd2fQhonpmn"). The indices engine (`TzkBaseIndicesEngine`)
// owns one index engine per index of the table's indices descriptor, keeps
// each file's "Indices" header block (zkseIndicesEngineSimple) and keeps
// every index in step with the records: the server inserts, deletes and
// replaces the keys of a record in every index through it, and the partial
// work is undone when one index refuses.
//
// Path positions: 0 not positioned, 1 before the first key (BOF), 2 on the
// crack before the path's key and RefNr, 3 on the crack after it, 4 on the
// record, 5 after the last key (EOF).
//
// FindKey search modes (key compared over the given field count and
// partial length; with a RefNr, a full key and an index with duplicates,
// the entry (key, RefNr) itself is searched):
//   0 first equal entry, else a crack and false   1 first equal, else the first greater
//   2 first greater                               3 last equal, else a crack and false
//   4 last equal, else the last smaller           5 last smaller
//   6 the equal entry hit, else a crack and false 7 the entry hit, else the first greater
//   8 after the equal ones, else the first greater
//   9 the entry hit, else the last smaller        10 after the equal ones, else the last smaller
// An empty index answers EOF/true (1, 2, 7, 8), BOF/true (4, 5, 9, 10) or
// false (0, 3, 6).
//
// Ownership: the indices engine owns its index engines (in index order: an
// engine's position is its index id), each index engine owns its key
// engine and bookmark handler. Index engines copy what they need of their
// index descriptor when they are made: after DropIndex the dropped
// descriptor is gone while its engine still frees the index's blocks.
//
// Threads: engines are used under the table's locks of the server. Read
// operations (searches, steps, iterations, counts, estimates) keep their
// state in the path and on the stack, so several cursors may read one
// index at once; the indices engine's key buffers and the index engines'
// scratch buffers belong to the one thread that holds the table for
// writing. Paths, bookmark handlers and header accesses belong to one
// cursor or operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllSync.h"
#include "zkllVariant.h"
#include "zksdBookmarkHandling.h"
#include "zksrBufferManager.h"
#include "zksrRecordEngineBase.h"
#include "zksrSubEngineBase.h"

class TzkBaseKeyEngine;
class TzkKeyBuffer;
class TzkBaseFilterEngine;
class TzkIndexDescriptor;
class TzkBaseIndicesDescriptor;
class TzkBaseTableDescriptor;
class TzkBaseIndexEngine;
class TzkBaseIndicesEngine;
class TzkBaseIndexHeaderAccess;
class TzkBaseBulkBuilder;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseIndexEngineException, EzkBaseSubEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseIndicesEngineException, EzkBaseSubEngineException);

// ---- Constants ----------------------------------------------------------------------

// Path positions.
inline constexpr uint8_t zkPathNone = 0;
inline constexpr uint8_t zkPathBOF = 1;
inline constexpr uint8_t zkPathCrackBefore = 2;
inline constexpr uint8_t zkPathCrackAfter = 3;
inline constexpr uint8_t zkPathOnRecord = 4;
inline constexpr uint8_t zkPathEOF = 5;

// FindKey search modes.
inline constexpr uint8_t zkFindFirstEqual = 0;
inline constexpr uint8_t zkFindFirstNotBelow = 1;
inline constexpr uint8_t zkFindFirstAbove = 2;
inline constexpr uint8_t zkFindLastEqual = 3;
inline constexpr uint8_t zkFindLastNotAbove = 4;
inline constexpr uint8_t zkFindLastBelow = 5;
inline constexpr uint8_t zkFindHitEqual = 6;
inline constexpr uint8_t zkFindHitOrAbove = 7;
inline constexpr uint8_t zkFindAfterEqualOrAbove = 8;
inline constexpr uint8_t zkFindHitOrBelow = 9;
inline constexpr uint8_t zkFindAfterEqualOrBelow = 10;
inline constexpr uint8_t zkFindModeCount = 11;

// MakeKeyError operations.
inline constexpr int zkKeyOpInsert = 0;
inline constexpr int zkKeyOpDelete = 1;
inline constexpr int zkKeyOpModifyDelete = 2;
inline constexpr int zkKeyOpModifyInsert = 3;

// The largest number of indexes of a table (index numbers 0 .. 255).
inline constexpr int32_t zkMaxIndexesPerTable = 256;

// The "Indices" header block of a file ("ZKIH"): one entry per index
// number of the table (offsets in the block).
inline constexpr uint32_t zkIdxHdrKeyLengths = 40;   // UInt16[256]
inline constexpr uint32_t zkIdxHdrKeyCounts = 552;   // Int32[256]
inline constexpr uint32_t zkIdxHdrRoots = 1576;      // Int32[256], -1 = empty index
inline constexpr uint32_t zkIdxHdrNodeCounts = 2600; // Int32[256]
inline constexpr uint32_t zkIdxHdrSize = 3624;
// Offset 16 of every "ZKIH" block: the change counter.
inline constexpr uint32_t zkIdxChangeCounter = 16;

// ---- Callbacks and range bounds ----------------------------------------------------

// The key callback of the iterations: 0 go on, 1 skip the record callback
// for this entry, 2 stop on this entry.
using TzkIndexKeyCallback = uint8_t (*)(void* userData, void* argument, const void* key, int64_t refNr);

inline constexpr uint8_t zkKeyCallbackGoOn = 0;
inline constexpr uint8_t zkKeyCallbackSkipRecord = 1;
inline constexpr uint8_t zkKeyCallbackStop = 2;

// A bound of a key range. Not present: no bound on that side.
struct TzkRangeBound {
  const void* Key = nullptr;
  int32_t FieldCount = 0;     // 0 = all fields
  int32_t PartialLength = 0;  // 0 = none
  bool Exclusive = false;
  bool Present = false;
};

// The callbacks of an iteration, each with its own user data; a callback
// that is not given is not called.
struct TzkIndexIterateCallbacks {
  TzkRecordWalkCallback Record = nullptr;  // (user data, argument, record, RefNr low, RefNr high); 1 stops
  void* RecordUserData = nullptr;
  TzkIndexKeyCallback Key = nullptr;
  void* KeyUserData = nullptr;
};

// ---- Index paths ----------------------------------------------------------------------

class TzkBaseIndexPath : public TzkPersistent {
 public:
  // Takes a key buffer from the engine's key engine and the engine's
  // bookmark handler; without an engine the sequential handler and no key.
  explicit TzkBaseIndexPath(TzkBaseIndexEngine* engine);
  ~TzkBaseIndexPath() override;
  TzkBaseIndexPath(const TzkBaseIndexPath&) = delete;
  TzkBaseIndexPath& operator=(const TzkBaseIndexPath&) = delete;

  // A path without index engine (sequential access).
  static std::unique_ptr<TzkBaseIndexPath> CreateEmpty();
  // A new path of the same class on the same engine, assigned from this.
  virtual std::unique_ptr<TzkBaseIndexPath> Clone() const;

  // A path of the same index engine: reset, then RefNr, position, key
  // valid, the key (when valid) and the deleted flag. Any other source
  // raises EConvertError.
  void Assign(const TzkPersistent* source) override;
  // Assign from a source known to be a path (no search of the class tree).
  void AssignPath(const TzkBaseIndexPath& other);

  virtual void Reset();
  void SetToEOF();
  void SetToBOF();
  // Only from positions 2, 3 and 4.
  void SetToCrackBefore();
  void SetToCrackAfter();
  // Only from position 4: crack before, deleted.
  void MarkDeleted();
  // Reset; the key built from the record (9986, no record, and 1, no key
  // of the record in this index, count as success without a key; another
  // code is returned with the path reset); then RefNr and position 4.
  [[nodiscard]] TzkErrorCode SetToRecord(const void* record, int64_t refNr);

  bool IsOnRecord() const noexcept { return position_ == zkPathOnRecord; }
  bool IsOnCrack() const noexcept { return position_ == zkPathCrackBefore || position_ == zkPathCrackAfter; }
  bool IsEOF() const noexcept { return position_ == zkPathEOF; }
  bool IsBOF() const noexcept { return position_ == zkPathBOF; }
  bool IsDeleted() const noexcept { return deleted_; }
  // 8708 deleted, 8705 BOF, 0 on the record, 8706 EOF, else 8709.
  [[nodiscard]] TzkErrorCode GetRecordStatus() const noexcept;

  int32_t GetBookmarkSize() const noexcept { return handler_->GetBookmarkSize(); }
  [[nodiscard]] TzkErrorCode GetBookmark(void* buffer, int32_t size) const;
  [[nodiscard]] TzkErrorCode CheckBookmark(const void* bookmark, int32_t size) const;
  [[nodiscard]] TzkErrorCode CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                                              int32_t size) const;
  [[nodiscard]] TzkErrorCode SetToBookmark(const void* bookmark, int32_t size);
  [[nodiscard]] TzkErrorCode GetBookmarkValue(const void* bookmark, int32_t size, TzkVariant& value) const;

  // ---- State (index engines move paths directly) ----
  TzkBaseIndexEngine* IndexEngine() const noexcept { return engine_; }
  const TzkBookmarkHandler& BookmarkHandler() const noexcept { return *handler_; }
  uint8_t Position() const noexcept { return position_; }
  void SetPosition(uint8_t position) noexcept { position_ = position; }
  int64_t RefNr() const noexcept { return refNr_; }
  void SetRefNr(int64_t refNr) noexcept { refNr_ = refNr; }
  bool KeyValid() const noexcept { return keyValid_; }
  void SetKeyValid(bool valid) noexcept { keyValid_ = valid; }
  void* Key() const noexcept { return key_; }
  void SetDeleted(bool deleted) noexcept { deleted_ = deleted; }

 protected:
  void ResetBase() noexcept;

 private:
  TzkBaseIndexEngine* engine_;
  const TzkBookmarkHandler* handler_;
  int64_t refNr_ = 0;
  bool keyValid_ = false;
  void* key_ = nullptr;
  uint8_t position_ = zkPathNone;
  bool deleted_ = false;
};

// ---- Index header access ------------------------------------------------------------

// An index engine's view of its entry in the indices header, for one
// operation: root, node count and key count, with the search limits of the
// operation. The file header access is opened on first use (writable when
// the file header is marked dirty) and kept until the access is freed.
class TzkBaseIndexHeaderAccess : public TzkObject {
 public:
  TzkBaseIndexHeaderAccess(TzkBaseTransaction* transaction, bool markFileHeaderDirty, bool markIndexHeaderDirty,
                           int32_t ownerId, int32_t fieldCount, int32_t partialLength, TzkBaseIndexEngine& engine);
  ~TzkBaseIndexHeaderAccess() override;
  TzkBaseIndexHeaderAccess(const TzkBaseIndexHeaderAccess&) = delete;
  TzkBaseIndexHeaderAccess& operator=(const TzkBaseIndexHeaderAccess&) = delete;

  virtual int32_t GetRoot() = 0;
  virtual void SetRoot(int32_t block) = 0;
  virtual int32_t GetNodeCount() = 0;
  virtual void SetNodeCount(int32_t count) = 0;
  virtual uint32_t GetKeyCount() = 0;
  virtual void SetKeyCount(uint32_t count) = 0;
  // The number of the last transaction that changed the indices header.
  virtual int64_t GetHeaderLSN() = 0;
  // An access open for change serving one more change (an access kept
  // across operations): the header counts it as an open for change.
  virtual void CountChange() {}
  // An access open for change in `transaction`, kept across a change of
  // its level that kept the images (the insert hold carried to the next
  // level): takes the header block it pins for writing at the current level
  // and reads it from there (false where it cannot: the caller takes a new
  // access). The base has no block of its own and cannot.
  virtual bool Rearm(TzkBaseTransaction& transaction) {
    (void)transaction;
    return false;
  }
  // Whether the header image the entries were read from (read already) is
  // the file's committed image: not the transaction's own copy nor an image
  // kept for a snapshot. False when not known.
  virtual bool ReadFromCommittedImage() const noexcept { return false; }

  TzkBaseFileHeaderAccess& GetFileHeader();
  // An access serves operation after operation (see
  // TzkBaseIndexEngine::TakeHeaderAccess): Clear lets go of what the last
  // operation pinned and opened; Rebind gives it the next one.
  virtual void Clear() noexcept { fileHeader_.reset(); }
  virtual void Rebind(TzkBaseTransaction* transaction, bool markFileHeaderDirty, bool markIndexHeaderDirty,
                      int32_t fieldCount, int32_t partialLength);
  void SetSearchLimits(int32_t fieldCount, int32_t partialLength) noexcept {
    fieldCount_ = fieldCount;
    partialLength_ = partialLength;
  }
  int32_t FieldCount() const noexcept { return fieldCount_; }
  int32_t PartialLength() const noexcept { return partialLength_; }
  TzkBaseTransaction* Transaction() const noexcept { return transaction_; }
  bool MarkFileHeaderDirty() const noexcept { return markFileHeaderDirty_; }
  bool MarkIndexHeaderDirty() const noexcept { return markIndexHeaderDirty_; }
  int32_t OwnerId() const noexcept { return ownerId_; }
  TzkBaseIndexEngine& IndexEngine() const noexcept { return engine_; }

 protected:
  // Lets go of the file header access (GetFileHeader opens it again when
  // needed).
  void DropFileHeader() noexcept { fileHeader_.reset(); }

 private:
  TzkBaseTransaction* transaction_;
  bool markFileHeaderDirty_;
  bool markIndexHeaderDirty_;
  int32_t ownerId_;
  TzkBaseIndexEngine& engine_;
  std::unique_ptr<TzkBaseFileHeaderAccess> fileHeader_;
  int32_t fieldCount_;
  int32_t partialLength_;
};

// ---- Bulk builders ----------------------------------------------------------------

class TzkBaseBulkBuilder : public TzkObject {
 public:
  ~TzkBaseBulkBuilder() override = default;
  [[nodiscard]] virtual TzkErrorCode AddRecord(int64_t refNr, const void* record, TzkBaseTransaction& transaction) = 0;
  [[nodiscard]] virtual TzkErrorCode Finish() = 0;
  // After a Finish that answered 9729: whether the builder knows the
  // arrival number (the count of AddRecord calls before it) of the record
  // whose key was refused, and which.
  virtual bool GetKeyViolationArrival(uint64_t& arrival) const {
    (void)arrival;
    return false;
  }
  // Parks that record's key-violation message again; answers 9729.
  [[nodiscard]] virtual TzkErrorCode ParkKeyViolation() const { return zkErrKeyViolation; }
};

// One builder per index engine; every call goes to all of them in order
// and stops at the first non-zero code. Finish goes on past a key
// violation whose arrival its builder knows and reports the earliest one
// (the earlier builder on a tie): the record at which inserting the
// records one by one into every index would have stopped.
class TzkBulkBuilderHub : public TzkBaseBulkBuilder {
 public:
  TzkBulkBuilderHub(TzkBaseTransaction& transaction, const std::vector<TzkBaseIndexEngine*>& engines);
  [[nodiscard]] TzkErrorCode AddRecord(int64_t refNr, const void* record, TzkBaseTransaction& transaction) override;
  [[nodiscard]] TzkErrorCode Finish() override;
  int32_t BuilderCount() const noexcept { return static_cast<int32_t>(builders_.size()); }

 private:
  std::vector<std::unique_ptr<TzkBaseBulkBuilder>> builders_;
};

class TzkSortedEntrySource;

class TzkBaseIndexBulkBuilder : public TzkBaseBulkBuilder {
 public:
  TzkBaseIndexBulkBuilder(TzkBaseTransaction& transaction, TzkBaseIndexEngine& engine);
  TzkBaseIndexEngine& IndexEngine() const noexcept { return engine_; }
  // A key built by the caller (keys no record builds: token keys), with
  // the RefNr it belongs to; counts as one arrival like AddRecord. The
  // default inserts it at once (a refused key: the key-violation message,
  // the transaction marked corrupted, 9729).
  [[nodiscard]] virtual TzkErrorCode AddKey(int64_t refNr, const void* key, TzkBaseTransaction& transaction);
  // Keys built by the caller already in the index's order (key, then
  // RefNr), each one arrival as AddKey's. The default adds them one by one
  // with AddKey, stopping at the first failure.
  [[nodiscard]] virtual TzkErrorCode AddSortedKeys(TzkSortedEntrySource& source, TzkBaseTransaction& transaction);

 protected:
  TzkBaseIndexEngine& engine_;
  const TzkBaseKeyEngine& keyEngine_;
};

// Inserts the key of every record as it comes; a refused key makes the
// key-violation message, marks the transaction corrupted and answers 9729.
class TzkDefaultIndexBulkBuilder : public TzkBaseIndexBulkBuilder {
 public:
  TzkDefaultIndexBulkBuilder(TzkBaseTransaction& transaction, TzkBaseIndexEngine& engine);
  ~TzkDefaultIndexBulkBuilder() override;
  [[nodiscard]] TzkErrorCode AddRecord(int64_t refNr, const void* record, TzkBaseTransaction& transaction) override;
  [[nodiscard]] TzkErrorCode Finish() override { return 0; }

 private:
  void* key_ = nullptr;
};

// ---- Index engines ------------------------------------------------------------------

struct TzkIndexEngineClassOps {
  std::unique_ptr<TzkBaseIndexEngine> (*Create)(TzkBaseIndicesEngine& indices, const TzkIndexDescriptor& index,
                                                std::unique_ptr<TzkBaseKeyEngine> keyEngine) = nullptr;
  void (*CheckDescriptor)(const TzkIndexDescriptor& index) = nullptr;
};

// The entries of a bottom-up load or of a sorted delete, in the order of
// the tree (key, then RefNr where separators carry one); a load's entries
// each strictly above the one before.
class TzkSortedEntrySource {
 public:
  virtual ~TzkSortedEntrySource() = default;
  // The next entry: its key (the key length's bytes, valid until the next
  // call) and RefNr; false after the last.
  virtual bool Next(const uint8_t*& key, int64_t& refNr) = 0;
  // A sorted delete: the entry last answered (`key` a copy of it, or it
  // itself) is not in the index and was passed over.
  virtual void Missing(const uint8_t* key, int64_t refNr) {
    static_cast<void>(key);
    static_cast<void>(refNr);
  }
};

// Entries laid out back to back, `stride` bytes each: the key's
// `keyLength` bytes, the RefNr (8 bytes little-endian), then whatever the
// caller keeps beside them. Answered in the tree's order (key, then RefNr)
// for one DeleteSorted pass; the entries must outlive the source.
class TzkSortedEntryList : public TzkSortedEntrySource {
 public:
  TzkSortedEntryList(const std::vector<uint8_t>& entries, size_t stride, size_t keyLength,
                     const TzkBaseKeyEngine& keys);
  bool Next(const uint8_t*& key, int64_t& refNr) override;

 protected:
  // The entry last answered by Next.
  const uint8_t* Last() const noexcept { return order_[next_ - 1]; }
  size_t KeyLength() const noexcept { return keyLength_; }

 private:
  std::vector<const uint8_t*> order_;
  size_t keyLength_;
  size_t next_ = 0;
};

class TzkBaseIndexEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkIndexEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkIndexEngineClassOps>& RegistryVariable() noexcept;

  // The id is the index descriptor's ID (the owner of the index's blocks);
  // the index id is its Number. The block access is the indices engine's
  // access of the index's file.
  TzkBaseIndexEngine(TzkBaseIndicesEngine& indices, const TzkIndexDescriptor& index,
                     std::unique_ptr<TzkBaseKeyEngine> keyEngine);
  ~TzkBaseIndexEngine() override;

  // ---- Class functions ----
  // Base: the key descriptor's check (CheckKeyDescriptor).
  static void CheckDescriptor(const TzkIndexDescriptor& index);
  // The class registered under the index's IndexEngine name checks it;
  // 15503 "Unknown index engine: ..." when none is.
  static void CheckIndexDescriptor(const TzkIndexDescriptor& index);
  // An engine of the class registered under the index's engine name.
  static std::unique_ptr<TzkBaseIndexEngine> CreateForDescriptor(TzkBaseIndicesEngine& indices,
                                                                 const TzkIndexDescriptor& index);

  // ---- Operations ----
  virtual std::unique_ptr<TzkBaseIndexPath> CreatePath();
  std::unique_ptr<TzkBaseIndexHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction,
                                                               bool markFileHeaderDirty, bool markIndexHeaderDirty,
                                                               int32_t fieldCount, int32_t partialLength);
  // CreateHeaderAccess for one operation, without an allocation when the
  // engine's spare is free (an access is an engine object: making one costs
  // an allocation and the object registry's locks). Given back with
  // ReturnHeaderAccess, which clears it and keeps it as the spare (or frees
  // it when another operation's is kept already).
  std::unique_ptr<TzkBaseIndexHeaderAccess> TakeHeaderAccess(TzkBaseTransaction* transaction, bool markFileHeaderDirty,
                                                             bool markIndexHeaderDirty, int32_t fieldCount,
                                                             int32_t partialLength);
  void ReturnHeaderAccess(std::unique_ptr<TzkBaseIndexHeaderAccess> header) noexcept;
  // Brings a path placed earlier up to date with the index.
  virtual void RefreshPath(TzkBaseTransaction* transaction, TzkBaseIndexPath& path) = 0;
  virtual std::unique_ptr<TzkBaseBulkBuilder> CreateBulkBuilder(TzkBaseTransaction& transaction);
  // Frees every block of the index; the index is empty afterwards.
  virtual void DropAll(TzkBaseTransaction& transaction) = 0;
  // Removes the entry (key, RefNr); false when it is not there. A path of
  // another engine counts as none.
  virtual bool DeleteKey(TzkBaseTransaction& transaction, const void* key, TzkBaseIndexPath* path,
                         int64_t refNr) = 0;
  // Removes the entries of `source` (the index's order) and answers how
  // many went; one it does not hold goes to the source's Missing. Here key
  // by key; an engine that can remove neighbours together does so.
  virtual uint64_t DeleteSorted(TzkBaseTransaction& transaction, TzkSortedEntrySource& source);
  // Adds the entry; false when the index's uniqueness refuses it.
  virtual bool InsertKey(TzkBaseTransaction& transaction, const void* key, TzkBaseIndexPath* path,
                         int64_t refNr) = 0;
  virtual bool FindKey(TzkBaseTransaction* transaction, const void* key, const TzkBaseFilterEngine* keyFilter,
                       uint8_t mode, TzkBaseIndexPath& path, int64_t refNr, int32_t fieldCount,
                       int32_t partialLength) = 0;
  virtual bool NextKey(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                       const TzkBaseFilterEngine* keyFilter) = 0;
  virtual bool PriorKey(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                        const TzkBaseFilterEngine* keyFilter) = 0;
  virtual void GetKeyCount(TzkBaseTransaction* transaction, int64_t& count) = 0;
  // `recordBuffer`: the address of a record buffer variable, or nullptr.
  virtual void IterateForward(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                              const TzkBaseFilterEngine* keyFilter, const TzkBaseFilterEngine* recordFilter,
                              const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd, void* argument,
                              const TzkIndexIterateCallbacks& callbacks, void** recordBuffer) = 0;
  virtual void IterateBackward(TzkBaseTransaction* transaction, TzkBaseIndexPath& path,
                               const TzkBaseFilterEngine* keyFilter, const TzkBaseFilterEngine* recordFilter,
                               const TzkRangeBound* rangeStart, const TzkRangeBound* rangeEnd, void* argument,
                               const TzkIndexIterateCallbacks& callbacks, void** recordBuffer) = 0;
  [[nodiscard]] virtual TzkErrorCode GetRecNo(TzkBaseTransaction* transaction, TzkBaseIndexPath& path, bool fromEnd,
                                              int64_t& recordNumber, const TzkBaseFilterEngine* keyFilter,
                                              const TzkBaseFilterEngine* recordFilter, const TzkRangeBound* rangeStart,
                                              const TzkRangeBound* rangeEnd) = 0;
  [[nodiscard]] virtual TzkErrorCode SetRecNo(TzkBaseTransaction* transaction, int64_t recordNumber, bool fromEnd,
                                              const TzkBaseFilterEngine* keyFilter,
                                              const TzkBaseFilterEngine* recordFilter, const TzkRangeBound* rangeStart,
                                              const TzkRangeBound* rangeEnd, TzkBaseIndexPath& path) = 0;
  virtual void EstimateRangeCount(TzkBaseTransaction* transaction, const TzkRangeBound* rangeStart, bool reversed,
                                  int64_t& count, const TzkRangeBound* rangeEnd) = 0;
  // Appends to `refNrs` the RefNrs of the entries whose key compares equal
  // to `key` (all fields) from the entry (key, `fromRefNr`) on, in the
  // tree's order: all of them, or, once `limit` are appended, the rest of
  // the leaf being read (the engine's unit of reading; a caller reading on
  // continues after the last RefNr answered). Answers true when it stopped
  // at the limit (more entries of the key may follow), false when the
  // key's entries ended. One descent; each leaf is read once and its entries are
  // not copied into a path. Where equal keys are ordered by RefNr (an index
  // with duplicates) the answer ascends, so a caller can read a key's
  // entries in pieces and skip ahead: the hit streams of full-text queries.
  virtual bool ReadKeyRefNrs(TzkBaseTransaction* transaction, const void* key, int64_t fromRefNr, size_t limit,
                             std::vector<int64_t>& refNrs) = 0;
  // Parks the key-violation message for 9729 and returns 9729.
  [[nodiscard]] TzkErrorCode MakeKeyError(int operation, const void* key, int64_t refNr) const;
  // Whether the index can be rebuilt from the table's records: its key is
  // built from the record alone (composite and record-reference keys).
  virtual bool CanRebuild() const;

  // ---- Properties ----
  TzkBaseIndicesEngine& IndicesEngine() const noexcept { return indices_; }
  const TzkBaseKeyEngine& KeyEngine() const noexcept { return *keyEngine_; }
  const TzkBookmarkHandler& BookmarkHandler() const noexcept { return *bookmarkHandler_; }
  TzkBlockAccess& BlockAccess() const noexcept { return access_; }
  int32_t GetIndexId() const noexcept { return indexId_; }
  // Lowered by the indices engine when an earlier index is dropped.
  void SetIndexId(int32_t id) noexcept;
  const std::string& GetIndexName() const noexcept { return name_; }
  int32_t GetFileNumber() const noexcept { return fileNumber_; }
  bool AllowsDuplicates() const noexcept { return duplicates_; }
  bool DuplicatesOnlyWithNull() const noexcept { return duplicatesNullOnly_; }
  // Whether at most one entry can equal `key` compared over (fieldCount,
  // partialLength): the whole key of a unique index, or of one whose
  // duplicates need a NULL field when the key has none (the insert refuses
  // a second entry of a key without NULL).
  bool SoleEqualEntry(const void* key, int32_t fieldCount, int32_t partialLength) const;
  bool KeyIsReference() const noexcept { return keyIsReference_; }

 protected:
  // Whether the path belongs to this engine.
  bool OwnsPath(const TzkBaseIndexPath* path) const noexcept { return path && path->IndexEngine() == this; }
  // A key filter that is absent or reports itself inactive counts as none.
  static const TzkBaseFilterEngine* ActiveFilter(const TzkBaseFilterEngine* filter);

 private:
  TzkBaseIndicesEngine& indices_;
  std::unique_ptr<TzkBaseKeyEngine> keyEngine_;
  std::unique_ptr<TzkBookmarkHandler> bookmarkHandler_;
  TzkBlockAccess& access_;
  int32_t indexId_;
  std::string name_;
  int32_t fileNumber_;
  bool duplicates_ = false;
  bool duplicatesNullOnly_ = false;
  bool keyIsReference_ = false;
  // The spare header access (owned; nullptr while an operation
  // has it). Exchanged atomically: operations of several threads may run.
  std::atomic<TzkBaseIndexHeaderAccess*> spareHeader_{nullptr};
};

// ---- Indices engines ------------------------------------------------------------------

struct TzkIndicesEngineClassOps {
  // With a transaction for a new table (header sections and blocks are
  // created), without one for an existing table (the headers are checked).
  std::unique_ptr<TzkBaseIndicesEngine> (*Create)(const TzkBaseIndicesDescriptor& descriptor, bool allowExisting,
                                                  TzkBaseTransaction* transaction, TzkBaseRecordEngine* recordEngine,
                                                  TzkBlockAccessList accesses) = nullptr;
  void (*CheckDescriptor)(const TzkBaseIndicesDescriptor& descriptor) = nullptr;
};

class TzkBaseIndicesEngine : public TzkBaseSubEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkIndicesEngineClassOps>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkIndicesEngineClassOps>& RegistryVariable() noexcept;

  // Creates one index engine per index descriptor in order and the key
  // buffer sets. Derived engines deal with their headers afterwards.
  TzkBaseIndicesEngine(const TzkBaseIndicesDescriptor& descriptor, TzkBaseRecordEngine* recordEngine,
                       TzkBlockAccessList accesses);
  ~TzkBaseIndicesEngine() override;

  // ---- Class functions ----
  // nullptr for no descriptor; else the class registered under the
  // descriptor's IndicesEngine name (15503 "Unknown indices engine: ...").
  static std::unique_ptr<TzkBaseIndicesEngine> CreateForIndicesDescriptor(const TzkBaseIndicesDescriptor* descriptor,
                                                                          TzkBlockAccessList accesses,
                                                                          bool allowExisting,
                                                                          TzkBaseTransaction* transaction,
                                                                          TzkBaseRecordEngine* recordEngine);
  // The indices of a full-text index area: no record engine (record reads
  // and iterations with records answer 12289); the transaction only for a
  // new file (it makes the header section and empty roots).
  static std::unique_ptr<TzkBaseIndicesEngine> CreateForTokenIndices(const TzkBaseIndicesDescriptor* descriptor,
                                                                     TzkBlockAccessList accesses,
                                                                     TzkBaseTransaction* newFileTransaction);
  static std::unique_ptr<TzkBaseIndicesEngine> CreateForDictionary(const TzkBaseTableDescriptor& table,
                                                                   TzkBlockAccessList accesses, bool allowExisting,
                                                                   TzkBaseTransaction* transaction,
                                                                   TzkBaseRecordEngine* recordEngine);
  // The family's dictionary check: the indices descriptor, when any.
  static void CheckDictionary(const TzkBaseTableDescriptor& table);
  // Base: CheckIndexDescriptor of every index.
  static void CheckDescriptor(const TzkBaseIndicesDescriptor& descriptor);
  // The class registered under the IndicesEngine name checks it (15503).
  static void CheckIndicesDescriptor(const TzkBaseIndicesDescriptor& descriptor);

  // ---- Headers (the derived engine keeps them) ----
  virtual void AddIndexToHeader(TzkBaseTransaction& transaction, int32_t index);
  virtual void RemoveIndexFromHeader(TzkBaseTransaction& transaction, int32_t index);
  virtual std::unique_ptr<TzkBaseIndexHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction,
                                                                       bool markFileHeaderDirty,
                                                                       bool markIndexHeaderDirty, int32_t fieldCount,
                                                                       int32_t partialLength,
                                                                       TzkBaseIndexEngine& engine) = 0;
  // No index: none; one: that index's own builder; more: a hub.
  virtual std::unique_ptr<TzkBaseBulkBuilder> CreateBulkBuilder(TzkBaseTransaction& transaction);

  // ---- Indexes ----
  TzkBaseIndexEngine* GetIndexEngine(int32_t index) const;
  int32_t GetIndexEngineCount() const noexcept { return static_cast<int32_t>(engines_.size()); }
  TzkBlockAccess& GetBlockAccess(int32_t file) const;
  int32_t GetBlockAccessCount() const noexcept { return static_cast<int32_t>(accesses_.size()); }
  TzkBaseRecordEngine* GetRecordEngine() const noexcept { return recordEngine_; }
  const TzkBaseIndicesDescriptor& Descriptor() const noexcept { return descriptor_; }

  // Adds an empty index for the descriptor's last index (15425 unless the
  // descriptor holds exactly one index more than there are engines).
  void AddIndex(TzkBaseTransaction& transaction, int32_t index);
  // Drops the index's keys, blocks and header entries; later indexes move
  // down (15425 unless the descriptor has already lost the index).
  void DropIndex(TzkBaseTransaction& transaction, int32_t index);
  // After a rollback that undid AddIndex or DropIndex: the index engines
  // are made again from the indices descriptor (no file is changed; the
  // section offsets are read as `transaction` sees the files).
  virtual void RecreateIndexEngines(TzkBaseTransaction* transaction);

  // ---- Engine-list changes and held engines ----
  // The number of changes of the engine list so far (AddIndex, DropIndex,
  // RecreateIndexEngines each count one, also when they fail after the
  // list was touched). A reader that keeps an index engine with its paths
  // and key buffers holds the engine; an engine that leaves the list while
  // held is retired, not freed: it stays usable for returning paths and
  // key buffers (never for reading the index) until its last hold goes.
  // A holder that sees a new count gives its path and buffers back through
  // the engine it holds, releases it and looks its index up again by name.
  // Holds and releases may come from any thread (a cursor freed on its own
  // thread); list changes run under the table held for writing.
  uint64_t GetEngineListChangeCount() const noexcept { return changeCount_.load(std::memory_order_acquire); }
  void HoldIndexEngine(TzkBaseIndexEngine& engine);
  // Frees the engine when it is retired and this was its last hold.
  void ReleaseIndexEngine(TzkBaseIndexEngine& engine) noexcept;
  // Whether the engine has left the list (and is kept only for its holders).
  bool IsIndexEngineRetired(const TzkBaseIndexEngine& engine) const;
  int32_t GetRetiredEngineCount() const;
  // The engine of the index of that name (ASCII case ignored); nullptr
  // when there is none.
  TzkBaseIndexEngine* FindIndexEngine(std::string_view name) const noexcept;

  // ---- Record keys ----
  // 0, or the first failure's code (9729 with the key-violation message);
  // the keys inserted before it are removed again.
  [[nodiscard]] TzkErrorCode InsertRecordKeys(TzkBaseTransaction& transaction, const void* record,
                                              TzkBaseIndexPath* path, int64_t refNr);
  // 0, or 9729 with the transaction marked corrupted (no undo).
  [[nodiscard]] TzkErrorCode DeleteRecordKeys(TzkBaseTransaction& transaction, const void* record,
                                              TzkBaseIndexPath* path, int64_t refNr);
  [[nodiscard]] TzkErrorCode UpdateRecordKeys(TzkBaseTransaction& transaction, const void* oldRecord,
                                              TzkBaseIndexPath* path, const void* newRecord, int64_t newRefNr,
                                              int64_t oldRefNr);

 protected:
  // The index engines for the descriptor's indexes from `first` on.
  void CreateIndexEngines(int32_t first);
  void FreeIndexEngines() noexcept;
  void BuildKeyBuffers();
  void ReleaseKeyBuffers() noexcept;
  // Called after the engine list changed (derived engines re-read their
  // per-index header data).
  virtual void IndexEnginesRecreated(TzkBaseTransaction* transaction);

 private:
  struct TzkKeyBufferSet {
    const TzkBaseKeyEngine* Engine = nullptr;
    void* NewKey = nullptr;
    void* OldKey = nullptr;
    bool NewPresent = false;
    bool OldPresent = false;
    bool Changed = false;
  };

  // Takes the engine out of service: freed at once when nobody holds it,
  // else kept among the retired engines.
  void RetireEngine(std::unique_ptr<TzkBaseIndexEngine> engine) noexcept;
  void CountEngineListChange() noexcept { changeCount_.fetch_add(1, std::memory_order_acq_rel); }

  const TzkBaseIndicesDescriptor& descriptor_;
  std::vector<TzkBlockAccess*> accesses_;
  std::vector<std::unique_ptr<TzkBaseIndexEngine>> engines_;
  std::atomic<uint64_t> changeCount_{0};
  mutable TzkMutex holdMutex_;
  std::unordered_map<const TzkBaseIndexEngine*, int32_t> holds_ ZK_GUARDED_BY(holdMutex_);
  std::vector<std::unique_ptr<TzkBaseIndexEngine>> retired_ ZK_GUARDED_BY(holdMutex_);
  TzkBaseRecordEngine* recordEngine_;
  std::vector<TzkKeyBufferSet> keySets_;
};

// ---- Keys of records leaving together -----------------------------------------------

// One operation deleting many records in one transaction (a table emptied,
// the records of a cursor's range): the records' keys are gathered per
// index and each index's lot goes in the index's order (key, then RefNr)
// through DeleteSorted, so the keys one leaf holds go together instead of
// one descent and one move of the leaf's entries per key. The keys of the
// walked index (the path's engine) go at once through the path, which so
// stays right for the walk. Gathered keys stay in their indexes until a
// flush: nothing may look them up meanwhile (the caller keeps gathering to
// operations no extender watches). The engine list must not change while
// keys are gathered.
class TzkSortedKeyDeletes {
 public:
  // Gathered bytes (entries of key length + 8) from which Full answers true.
  static constexpr size_t kDefaultBound = size_t{8} << 20;

  explicit TzkSortedKeyDeletes(TzkBaseIndicesEngine& indices, size_t bound = kDefaultBound);
  ~TzkSortedKeyDeletes();
  TzkSortedKeyDeletes(const TzkSortedKeyDeletes&) = delete;
  TzkSortedKeyDeletes& operator=(const TzkSortedKeyDeletes&) = delete;

  // The record's keys: the walked index's removed, the others gathered. 0,
  // or what DeleteRecordKeys answers for the walked index's key or a key
  // that cannot be built (the transaction marked corrupted).
  [[nodiscard]] TzkErrorCode Add(TzkBaseTransaction& transaction, const void* record, TzkBaseIndexPath* path,
                                 int64_t refNr);
  bool Full() const noexcept { return bytes_ >= bound_; }
  // Removes the gathered keys, index by index. 0, or 9729 naming the first
  // gathered key an index did not hold (the transaction marked corrupted;
  // the other gathered keys are removed all the same).
  [[nodiscard]] TzkErrorCode Flush(TzkBaseTransaction& transaction);

 private:
  struct TList {
    size_t KeyLength = 0;
    std::unique_ptr<TzkKeyBuffer> Key;  // where a record's key is built
    std::vector<uint8_t> Entries;       // key, then the RefNr (8 bytes little-endian)
  };
  TzkBaseIndicesEngine& indices_;
  size_t bound_;
  size_t bytes_ = 0;
  std::vector<TList> lists_;
};

// ---- Index block reader -------------------------------------------------------------

// Reads a "ZKIH" block (an indices header block or a B*-tree node) of the
// file of `access` for the transaction (for change when asked, which
// raises the change counter at offset 16), with `ownerId` as the expected
// block owner. The block count comes from `fileHeader` when given, else
// from the block access. 15409 for a number outside the file, 15424 for a
// block that is not an index block of that number.
uint8_t* zkReadIndexBlock(TzkBaseTransaction* transaction, TzkBaseFileHeaderAccess* fileHeader,
                          TzkBlockAccess& access, int32_t ownerId, TzkBlockRelease& release, int64_t number,
                          bool forChange);
// The same for a number the caller has checked against the block count,
// or (`checkRange`) that the fetch checks in the same padlock hold.
// `committed`, when given, receives TzkBlockFetch::Committed.
uint8_t* zkReadIndexBlockInFile(TzkBaseTransaction* transaction, TzkBlockAccess& access, int32_t ownerId,
                                TzkBlockRelease& release, uint32_t number, bool forChange, bool checkRange = false,
                                bool* committed = nullptr);
// 15409 naming the file and the block.
[[noreturn]] void zkRaiseIndexBlockOutsideFile(TzkBlockAccess& access, int64_t number);
// The number of blocks of the file as the transaction sees it (its own
// count while it changes the file, a snapshot's count, else the committed
// count).
int64_t zkVisibleBlockCount(TzkBlockAccess& access, TzkBaseTransaction* transaction);
