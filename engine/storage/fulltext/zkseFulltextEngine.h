// Full-text engines: keep a table's full-text indexes in step with its
// records.
//
// Table level (`TzkFulltextTableEngine`, one per open table, shared by its
// cursors, read-only after construction): the engines of the
// "Fulltext$Indices" area (bit-array token indexes, on the B*-tree) and of
// the "Fulltext$Blob" area (bit arrays), the bit-array storage handler, and
// per full-text index what its token indexes write to.
//
// Cursor level (`TzkFulltextCursorEngine`, one per cursor, used on the
// cursor's thread): `Update` gets the old and the new record of every
// change, turns both into tokens (extractors read field text, filters cut
// and normalise it), and writes only the difference: tokens that appear
// are added, tokens that disappear are removed.
//
// Tokens and their order: each token index dedupes a record's tokens with
// its key engine's own cut and order (the forward key for bit-array
// indexes, else the reverse one; the table index's key for main-index
// token indexes), after pre-composing them when the index has no locale;
// so two tokens that would make the same key are one token, and a valid
// record never meets its own key twice (9729).
//
// Location numbers: the 32-bit value of the full-text index's location
// field; bit-array indexes keep location L as bit L & 0x7FFFF of the array
// of segment L >> 19, and, with SegmentIndex, the segment's number as a bit
// of the token's array in segment 65535.
//
// BLOB text comes from the cursor (`IzkFulltextBlobSource`): the old
// record's BLOBs as stored, the new record's through the cursor's cache.
// A BLOB kept in the table that cannot be read fails the update with its
// code. A file or link BLOB lives outside the table and may have changed or
// vanished: an unreadable one gives no token and the update goes on, and
// while either record's extracted field holds one, removing an absent token
// or adding a present one counts as done (such tokens may be stale: a
// search can then name a record that no longer holds the word).
//
// Errors of Update: 9729 for indexes that disagree with the records, the
// BLOB engine's and the buffer manager's own codes otherwise; the caller
// fails the change and rolls its transaction level back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "zkllBde.h"
#include "zkllWideString.h"
#include "zksdFulltextDescriptors.h"
#include "zksdKeyEngineToken.h"
#include "zkseBitArrayStorageHandlerSimple.h"
#include "zksrBlobEngineBase.h"
#include "zksrIndexEngineBase.h"

class TzkFulltextTableEngine;
class TzkFulltextTokenList;

ZK_DECLARE_ENGINE_EXCEPTION(EzkFulltextTableEngineException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFulltextCursorEngineException, EzkBaseException);

// What the cursor gives the extractors of a BLOB field.
struct TzkFulltextBlobText {
  TzkErrorCode Code = 0;   // non-zero: the read failed
  bool External = false;   // a file or link BLOB (its content lives outside the table)
  std::vector<uint8_t> Bytes;
};

class IzkFulltextBlobSource {
 public:
  // The BLOB `number` of field `field`; `stored`: as kept in the table (the
  // old record), else through the cursor's cache (the new record).
  virtual void ReadBlobText(int32_t field, uint64_t number, bool stored, TzkFulltextBlobText& text) = 0;

 protected:
  ~IzkFulltextBlobSource() = default;
};

// One token: its text, its distance to the previous token of the same
// field (0 for a field's first) and the producing extractor's number.
struct TzkToken {
  TzkWideString Text;
  int32_t Distance = 0;
  int16_t Extractor = 0;
};

// ---- Table level ----------------------------------------------------------------------

// What one token index writes to.
struct TzkFulltextTokenIndexTarget {
  const TzkBaseTokenIndexDescriptor* Descriptor = nullptr;
  // Bit-array: the forward and reverse index engines of the token indices
  // (nullptr when absent); main-index: the table index.
  TzkBaseIndexEngine* Index = nullptr;
  TzkBaseIndexEngine* Reverse = nullptr;
  bool MainIndex = false;
};

class TzkFulltextTableEngine {
 public:
  // nullptr for a table without "Fulltext" descriptor. `newFileTransaction`
  // only for a table file being created: the areas are then made; an
  // existing file's areas are opened as they are (never reset).
  static std::unique_ptr<TzkFulltextTableEngine> CreateForTable(const TzkBaseTableDescriptor& table,
                                                                TzkBlockAccessList accesses,
                                                                TzkBaseTransaction* newFileTransaction,
                                                                TzkBaseIndicesEngine* mainIndices);

  TzkFulltextTableEngine(const TzkFulltextDescriptor& descriptor, TzkBlockAccessList accesses,
                         TzkBaseTransaction* newFileTransaction, TzkBaseIndicesEngine* mainIndices);
  ~TzkFulltextTableEngine();
  TzkFulltextTableEngine(const TzkFulltextTableEngine&) = delete;
  TzkFulltextTableEngine& operator=(const TzkFulltextTableEngine&) = delete;

  const TzkFulltextDescriptor& Descriptor() const noexcept { return descriptor_; }
  TzkBaseIndicesEngine* IndicesEngine() const noexcept { return indices_.get(); }
  TzkBaseBlobEngine* BlobEngine() const noexcept { return blobs_.get(); }
  TzkBaseIndicesEngine* MainIndicesEngine() const noexcept { return mainIndices_; }
  // nullptr without a BLOB engine.
  TzkBaseBitArrayStorageHandlerTableEngine* StorageHandler() const noexcept { return handler_.get(); }
  // The token indexes of full-text index `index`, in hub order (nested
  // index hubs flattened).
  const std::vector<TzkFulltextTokenIndexTarget>& Targets(int32_t index) const {
    return targets_[static_cast<size_t>(index)];
  }

 private:
  void AddTargets(const TzkTokenIndexHubDescriptor& hub, std::vector<TzkFulltextTokenIndexTarget>& targets);

  const TzkFulltextDescriptor& descriptor_;
  TzkBaseIndicesEngine* mainIndices_;
  std::unique_ptr<TzkBaseIndicesEngine> indices_;
  std::unique_ptr<TzkBaseBlobEngine> blobs_;
  std::unique_ptr<TzkSimpleBitArrayStorageHandlerTableEngine> handler_;
  std::vector<std::vector<TzkFulltextTokenIndexTarget>> targets_;
};

// ---- Cursor level ----------------------------------------------------------------------

class TzkFulltextCursorEngine {
 public:
  // nullptr for no table engine. `blobs` may be nullptr when no extractor
  // reads a BLOB field.
  static std::unique_ptr<TzkFulltextCursorEngine> CreateForTableEngine(const TzkFulltextTableEngine* table,
                                                                       IzkFulltextBlobSource* blobs);

  TzkFulltextCursorEngine(const TzkFulltextTableEngine& table, IzkFulltextBlobSource* blobs);
  ~TzkFulltextCursorEngine();
  TzkFulltextCursorEngine(const TzkFulltextCursorEngine&) = delete;
  TzkFulltextCursorEngine& operator=(const TzkFulltextCursorEngine&) = delete;

  // After the record's index keys changed. Insert: no old record, old
  // RefNr 0; delete: no new record, new RefNr 0; modify: both, the same
  // RefNr twice. 0 or the first failure's code (full-text indexes from the
  // last to the first, token indexes in order).
  [[nodiscard]] TzkErrorCode Update(TzkBaseTransaction& transaction, const void* oldRecord, int64_t newRefNr,
                                    const void* newRecord, int64_t oldRefNr);

  // Bulk build (many new records going into indexes that start empty, as
  // a first load, a rebuild or a restructure does): from BeginBulkBuild
  // on, the keys that inserts in `transaction` add to main-index token
  // indexes go to each index's bulk builder (collected, sorted and loaded
  // bottom-up by FinishBulkBuild; an index that holds keys takes them one
  // by one as before) instead of being inserted one by one into the tree.
  // An update with an old record, in another transaction, or meeting a
  // file or link BLOB finishes the builders first, so every key it looks
  // for is in the tree. FinishBulkBuild answers 0 or the first builder's
  // code (9729 for a refused key, the transaction then marked corrupted);
  // ending the cursor engine unfinished drops the collected keys (the
  // caller rolls back). A bit-array token index whose indexes are empty at
  // the start gets each array made whole at the finish (one write per
  // array, its keys through the bulk builders); one with keys is written
  // as usual.
  //
  // The keys a bulk build adds to an index that allows duplicates (not
  // IncludeLocation ones) are first kept compact: each distinct key once,
  // with its RefNrs as ascending varint gaps. At the finish the distinct
  // keys are sorted and the empty index loaded straight from them in the
  // tree's order (no sort of one entry per key and RefNr). Lists that
  // outgrow the index builder's memory budget are written to the temporary
  // storage as they are (see BulkRunsSpilled) while the keys and their
  // table take less than half of it. Beyond that, a RefNr that does not
  // ascend for its key, keys that compare equal while their bytes differ
  // (a collation) or an index that holds keys by the finish send the keys
  // to the builder as before.
  void BeginBulkBuild(TzkBaseTransaction& transaction);
  [[nodiscard]] TzkErrorCode FinishBulkBuild();
  // The memory the compact key lists of a bulk build may take per index
  // (0: the index builder's default budget); for tests.
  void SetBulkKeyBudget(size_t bytes) noexcept { bulkKeyBudget_ = bytes; }
  // Lists over budget are written to the temporary storage as they are
  // (each key's RefNrs a byte or two) and read back at the finish; the
  // runs written so far, for tests.
  size_t BulkRunsSpilled() const noexcept { return bulkRunsSpilled_; }
  bool InBulkBuild() const noexcept { return bulkTransaction_ != nullptr; }

  // Bulk delete (many records leaving in one transaction): from
  // BeginBulkDelete on, the keys that deletes in `transaction` remove from
  // main-index token indexes are collected and removed by
  // FinishBulkDelete in key order, so each leaf is visited once per run of
  // its keys instead of once per record. A modify in the transaction is
  // collected too when it keeps its location and meets no file or link
  // BLOB: the keys it removes join the deletes, the keys it adds are
  // inserted at the finish after the deletes, in key order (bit-array
  // bits it sets are set at once). An insert, an update in another
  // transaction, an update of a record modified since the mode began or
  // any other modify removes (and adds) the collected keys first. Until
  // the finish the collected keys are still in the indexes and the keys to
  // add are not (readers in the transaction see the old state). FinishBulkDelete answers 0 or the first failure
  // (9729 for a key that was not there, as the delete itself would have);
  // ending the cursor engine unfinished drops the collected keys (the
  // caller rolls back). Bit-array token indexes get each array's bits of
  // the transaction cleared at the finish with one read and one write.
  void BeginBulkDelete(TzkBaseTransaction& transaction);
  [[nodiscard]] TzkErrorCode FinishBulkDelete();
  bool InBulkDelete() const noexcept { return deleteTransaction_ != nullptr; }
  // The bytes of the main-index keys collected so far.
  size_t BulkDeleteBytes() const noexcept;

  // The tokens full-text index `index` extracts from a record, after the
  // extractors' and the index's filters (for tests and the search-key
  // builder's callers). `external` tells whether a file or link BLOB was
  // met.
  std::vector<TzkToken> ExtractTokens(int32_t index, const void* record, bool stored, bool& external);

 private:
  class TIndexState;

  // The locations of each (extractor, token) a bulk build adds to a
  // bit-array token index.
  using TPendingBits = std::map<std::pair<int16_t, TzkWideString>, std::vector<uint32_t>>;
  void FinishBulkOrThrow();
  void WriteBitArrays(TzkBaseTransaction& transaction, TIndexState& state, size_t target, TPendingBits& pending);
  void ClearBitArrays(TzkBaseTransaction& transaction, TIndexState& state, size_t target, TPendingBits& pending);
  void FinishDeleteOrThrow();
  // ExtractTokens into `tokens` (cleared first).
  void ExtractList(int32_t index, const void* record, bool stored, bool& external, TzkFulltextTokenList& tokens);

  const TzkFulltextTableEngine& table_;
  IzkFulltextBlobSource* blobs_;
  std::vector<std::unique_ptr<TIndexState>> indexes_;
  // The bulk build's transaction (nullptr: none) and per main-index token
  // index engine its builder and compact key lists (see TBulkIndex).
  class TCompactKeys;
  struct TBulkIndex;
  TzkBaseTransaction* bulkTransaction_ = nullptr;
  std::vector<std::unique_ptr<TBulkIndex>> bulk_;
  size_t bulkKeyBudget_ = 0;
  // Counts the updates: a bulk build's compact lists tell a record's
  // repeated token (same round) from the same record added twice.
  uint32_t bulkRound_ = 0;
  size_t bulkRunsSpilled_ = 0;
  // The token lists and token sets of Update, kept from record to record.
  struct TScratch;
  std::unique_ptr<TScratch> scratch_;
  void AddBulkKey(TBulkIndex& bulk, bool compact, int64_t refNr, const void* key, TzkBaseTransaction& transaction);
  void FlushCompact(TBulkIndex& bulk, TzkBaseTransaction& transaction);
  void SpillCompact(TBulkIndex& bulk, TzkBaseTransaction& transaction);
  void FinishBulkIndex(TBulkIndex& bulk, TzkBaseTransaction& transaction);
  // The bulk delete's transaction (nullptr: none) and per main-index token
  // index engine the collected entries: key bytes, then the RefNr (8
  // bytes, little endian), then 1 when a missing key counts as done.
  // `Inserts`: the keys modifies add, the same layout (the last byte 0).
  struct TPendingDeletes {
    TzkBaseIndexEngine* Index = nullptr;
    size_t EntrySize = 0;
    std::vector<uint8_t> Entries;
    std::vector<uint8_t> Inserts;
  };
  TzkBaseTransaction* deleteTransaction_ = nullptr;
  std::vector<TPendingDeletes> deletes_;
  // The RefNrs of the modifies collected since BeginBulkDelete.
  std::unordered_set<int64_t> deleteModified_;
  // Whether Update may collect this modify (see BeginBulkDelete).
  bool CollectsModify(const void* oldRecord, int64_t newRefNr, const void* newRecord, int64_t oldRefNr) const;
};

// The token filters of a hub applied to a token list, in hub order (nested
// hubs recursively). Exposed for the search-key builder and tests.
void zkApplyTokenFilters(const TzkTokenFilterHubDescriptor& hub, std::vector<TzkToken>& tokens);

// The stored form of a word for a main-index token index: the full-text
// index's filter hub and the token index's own (transforming filters only;
// separators do not apply to one word), pre-composed without locale, cut as
// the key engine cuts. CONTAINS and every token key given as a key use it.
TzkWideString zkFulltextSearchWord(const TzkFulltextIndexDescriptor& index,
                                   const TzkMainIndexTokenIndexDescriptor& tokenIndex,
                                   const TzkMainIndexTokenKeyEngine& keyEngine, std::u16string_view word);

// ---- Hits of main-index token indexes ------------------------------------------------

// The boolean forms over two words' hits.
enum class TzkHitMerge : uint8_t { And, Or, AndNot };

// The RefNrs of the records holding word a `form` word b, ascending and
// each once, in `hits`; `keyA` and `keyB` are token keys of `index` (a
// main-index token index) built with BuildTokenKey (location 0). Without
// IncludeLocation a token's entries come in RefNr order, so the sides are
// merged as streams read in pieces (ReadKeyRefNrs: one descent per piece,
// no per-key fetch), each skipping ahead to where the other stands (AND,
// AND NOT), so a rare word beside a frequent one costs a few descents
// instead of the frequent word's whole run; no range estimates are asked
// for. OR reads both sides whole. With IncludeLocation both sides are
// read and sorted. `transaction` nullptr: the committed state.
void zkMergeTokenHits(TzkBaseIndexEngine& index, TzkBaseTransaction* transaction, const void* keyA,
                      const void* keyB, TzkHitMerge form, std::vector<int64_t>& hits);

// The RefNrs of the records holding the word of `key`, ascending.
void zkReadTokenHits(TzkBaseIndexEngine& index, TzkBaseTransaction* transaction, const void* key,
                     std::vector<int64_t>& hits);
