// The indices engine "wd2fQhonpmn": one "Indices" header block per table
// file that holds indexes.
//
// Each table file has a 4-byte header section (named by the indices
// descriptor's HeaderSection, "Indices" by default) holding the number of
// the file's indices header block, -1 while the file has none. The block
// ("ZKIH", owner: the indices engine's id) has an entry for every index
// number of the table (docs/formats/indexes.md):
//
//      0   4  "ZKIH"
//      4   4  own block number
//      8   8  number of the last transaction that changed the block
//     16   8  change counter, raised by 1 whenever the block is read for change
//     24  16  0
//     40  2 x 256  key length per index number (UInt16)
//    552  4 x 256  key count per index number
//   1576  4 x 256  root node block per index number (-1: the index is empty)
//   2600  4 x 256  node count per index number
//
// Only the entries of the file's own indexes are used. Dropping an index
// shifts the later entries of every file's block down by one.
//
// Opening an existing table checks every index: a missing header block or
// a stored key length other than the key engine's is 8961 "Corrupt
// table/index header.".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zksrIndexEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkSimpleIndicesEngineException, EzkBaseIndicesEngineException);

inline constexpr std::string_view zkIndicesSectionName = "Indices";
inline constexpr uint16_t zkIndicesSectionSize = 4;

class TzkSimpleIndicesEngine : public TzkBaseIndicesEngine {
 public:
  ZK_CLASS_INFO(TzkBaseIndicesEngine::TClass)

  // With a transaction (a new table): every file gets its header section
  // (-1) and every index its header entry. Without one: the headers are
  // read and checked.
  TzkSimpleIndicesEngine(const TzkBaseIndicesDescriptor& descriptor, bool allowExisting,
                         TzkBaseTransaction* transaction, TzkBaseRecordEngine* recordEngine,
                         TzkBlockAccessList accesses);
  static std::unique_ptr<TzkBaseIndicesEngine> New(const TzkBaseIndicesDescriptor& descriptor, bool allowExisting,
                                                   TzkBaseTransaction* transaction, TzkBaseRecordEngine* recordEngine,
                                                   TzkBlockAccessList accesses);

  // Creates the file's header block when it has none; sets the index's key
  // length and an empty root.
  void AddIndexToHeader(TzkBaseTransaction& transaction, int32_t index) override;
  // Shifts the later entries down in every file's header block and resets
  // entry 255.
  void RemoveIndexFromHeader(TzkBaseTransaction& transaction, int32_t index) override;
  std::unique_ptr<TzkBaseIndexHeaderAccess> CreateHeaderAccess(TzkBaseTransaction* transaction,
                                                               bool markFileHeaderDirty, bool markIndexHeaderDirty,
                                                               int32_t fieldCount, int32_t partialLength,
                                                               TzkBaseIndexEngine& engine) override;

  // The offset of the "Indices" section in the header of the index's file.
  uint16_t GetSectionOffset(int32_t index) const;
  const std::string& GetSectionName() const noexcept { return sectionName_; }

  // The header block of a file as last read from its section (-1: not
  // known). Only a hint: a header access checks the block before it uses
  // it and reads the section again when the block is not the file's
  // indices header (a rolled-back creation, for one).
  int32_t GetHeaderBlockHint(int32_t file) const noexcept;
  void SetHeaderBlockHint(int32_t file, int32_t block) const noexcept;

 protected:
  void IndexEnginesRecreated(TzkBaseTransaction* transaction) override;

 private:
  uint16_t ReadSectionOffset(TzkBaseTransaction* transaction, int32_t file) const;
  // Checks the header entry of an index of an existing table (8961).
  void CheckIndexHeader(int32_t index);
  [[noreturn]] void RaiseCorruptHeader(int32_t index, std::string_view what) const;

  std::string sectionName_;
  std::vector<uint16_t> sectionOffsets_;  // per index
  // Per file; several readers may set it at once.
  std::unique_ptr<std::atomic<int32_t>[]> headerBlockHints_;
};

// The entries of one index in its file's header block. The block is read
// on first use (for change when the index header is marked dirty) and held
// until the access is freed.
class TzkSimpleIndicesHeaderAccess : public TzkBaseIndexHeaderAccess {
 public:
  TzkSimpleIndicesHeaderAccess(TzkBaseTransaction* transaction, bool markFileHeaderDirty, bool markIndexHeaderDirty,
                               int32_t ownerId, int32_t fieldCount, int32_t partialLength, TzkBaseIndexEngine& engine,
                               uint16_t sectionOffset);

  int32_t GetRoot() override;
  void SetRoot(int32_t block) override;
  int32_t GetNodeCount() override;
  void SetNodeCount(int32_t count) override;
  uint32_t GetKeyCount() override;
  void SetKeyCount(uint32_t count) override;
  int64_t GetHeaderLSN() override;
  void CountChange() override;
  bool Rearm(TzkBaseTransaction& transaction) override;
  void Clear() noexcept override;
  bool ReadFromCommittedImage() const noexcept override { return header_ != nullptr && committed_; }
  void Rebind(TzkBaseTransaction* transaction, bool markFileHeaderDirty, bool markIndexHeaderDirty, int32_t fieldCount,
              int32_t partialLength) override;

 private:
  uint8_t* Header();
  // The header block through the engine's hint; nullptr when the hint does
  // not name the file's indices header block.
  uint8_t* HeaderFromHint();
  uint8_t* WritableHeader();
  uint32_t Entry(uint32_t array, uint32_t width) const;
  // A header carried to a new level (Rearm) is taken for writing there by
  // its first change: whole (ArmWhole), or for the change counter and this
  // index's key count alone (ArmCounts: an insert through the held leaf
  // writes nothing else, and its level keeps only those bytes as its before
  // image).
  void ArmWhole();
  void ArmCounts();

  uint16_t sectionOffset_;
  TzkBlockRelease release_;
  uint8_t* header_ = nullptr;
  uint32_t headerNumber_ = 0;  // header_'s block
  bool committed_ = false;      // header_ is the committed image (HeaderFromHint's fetch said so)
  // header_ is not taken for writing at the current level yet (readable:
  // the copy an earlier level wrote), or only for the counts.
  bool stale_ = false;
  bool countsArmed_ = false;
};
