// Record copiers: the current record of one table proxy copied into the
// record buffer of another, column pair by column pair, as cheaply as the
// two layouts allow.
//
// A copier is built once per pair of tables (AddField per column pair),
// decides on its first Copy (Prepare) whether the whole record can be
// moved in one block, and then copies one row per Copy:
//   - whole record: the source's record buffer into the target's, the
//     record length; only when every field of both tables was added in
//     order with equal types and units, the two tables have the same field
//     count, record length and null-flag offset, and no BLOB column is
//     involved;
//   - otherwise each field copier in the order added: field mappers for
//     value copies (0 done, 1 NULL, any other code raised as
//     EzkSqlMapFieldCopierException), BLOB links instead of BLOB copies
//     within one database, raw byte moves and value conversion for meta
//     tables.
//
// Buffers. Field copiers hold field numbers and offsets, never addresses:
// every Copy reads both tables' current record buffers, so either table
// may swap its buffer (SwapRecordBuffer, an iteration in place for the
// source) between copies. The target buffer must be the proxy's own or a
// swapped one, never a record read in place.
//
// BLOBs. A BLOB column of the same database is copied as a link when the
// target is a temporary table: to the BLOB the source links to, else to
// the source's own BLOB. A row of a temporary source whose BLOB is not a
// link is copied by value (a link into a table that dies with its cursor
// would dangle); this is decided per row. A link that cannot be made
// raises EzkSqlAbstractFieldCopierException with the code. The BLOB
// copiers always write a new BLOB into the target: the target field is
// cleared first, so a BLOB number left in the target buffer by an earlier
// row is never written over.
//
// Per-row work allocates nothing for the whole-record move and for map and
// blit copiers of fixed-size types (the BLOB and calc copiers go through
// variants).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zkllVariant.h"
#include "zksdFieldMapperBase.h"
#include "zksqlFieldProxy.h"
#include "zksqlKeptObjects.h"

// ---- Field copiers -----------------------------------------------------------------

class TzkSqlAbstractFieldCopier : public TzkObject {
 public:
  TzkSqlAbstractFieldCopier() = default;
  ~TzkSqlAbstractFieldCopier() override;
  TzkSqlAbstractFieldCopier(const TzkSqlAbstractFieldCopier&) = delete;
  TzkSqlAbstractFieldCopier& operator=(const TzkSqlAbstractFieldCopier&) = delete;

  // The source table's current value into the target table's record buffer.
  virtual void Copy() = 0;
};

// Null flags and bytes of one field in each of two record layouts.
struct TzkSqlFieldCopierPlace {
  TzkSqlTableProxy* table = nullptr;
  const TzkFieldsDescriptor* fields = nullptr;
  int32_t fieldNumber = 0;
  int32_t offset = 0;
  int32_t length = 0;
  int32_t nullFlagsOffset = 0;

  static TzkSqlFieldCopierPlace Of(const TzkSqlFieldProxy& field);
};

// Value copy through the field mapper of the two fields; null flags through
// the fields descriptors.
class TzkSqlMapFieldCopier : public TzkSqlAbstractFieldCopier {
 public:
  // Raises EzkSqlMapFieldCopierException 10002 when no mapper converts the
  // pair.
  TzkSqlMapFieldCopier(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target);
  ~TzkSqlMapFieldCopier() override;
  void Copy() override;

 protected:
  // Converts the non-NULL source value; true when the target is to be NULL.
  bool Convert(const uint8_t* source, uint8_t* target);

  TzkSqlFieldCopierPlace source_;
  TzkSqlFieldCopierPlace target_;
  std::unique_ptr<TzkFieldMapperDescriptor> descriptor_;
  TzkFieldMapperPtr mapper_;
};

// The same with the null flags read and written as bits of the null-flag
// bitmap (bit n of 32-bit word n div 32); both field numbers at most 255.
// A NullString into a NullString of the same code page that holds every
// text the source can (the mapper would neither translate, trim nor cut)
// moves the text's bytes and its terminating zero itself, as the mapper
// writes them, without the mapper's call (a result row's text columns).
class TzkSqlNarrowMapFieldCopier : public TzkSqlMapFieldCopier {
 public:
  TzkSqlNarrowMapFieldCopier(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target);
  void Copy() override;
  // Whether values move as text bytes (see above); for tests.
  bool CopiesTextBytes() const noexcept { return textBytes_; }

 private:
  bool textBytes_ = false;
};

// Raw bytes of two fields of the same type and length, stored by width
// class: 1, 2, 4, 8 or 10 bytes, or a block move of the field's length.
class TzkSqlBlitFieldCopier : public TzkSqlAbstractFieldCopier {
 public:
  // The width class of a field type: 1, 2, 4, 8, 10, or 0 for a block move.
  static int32_t WidthClass(TzkFieldType type) noexcept;

  // The types must be equal and the lengths too (internal assertions).
  TzkSqlBlitFieldCopier(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target);
  void Copy() override;
  // The bytes moved per copy: the class width, or the length for a block
  // move (also when a length differs from its class width).
  int32_t GetWidth() const noexcept { return width_; }

 protected:
  void MoveBytes(const uint8_t* source, uint8_t* target) const noexcept;

  TzkSqlFieldCopierPlace source_;
  TzkSqlFieldCopierPlace target_;
  int32_t width_ = 0;
};

// The same with the null flags as bits; always a block move of the length.
class TzkSqlNarrowBlitFieldCopier : public TzkSqlBlitFieldCopier {
 public:
  using TzkSqlBlitFieldCopier::TzkSqlBlitFieldCopier;
  void Copy() override;
};

// A BLOB by value: read from the source, written as a new BLOB of the
// target.
class TzkSqlBLOBFieldCopier : public TzkSqlAbstractFieldCopier {
 public:
  // The types must be equal (internal assertion).
  TzkSqlBLOBFieldCopier(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target);
  void Copy() override;

 private:
  TzkSqlFieldProxy& source_;
  TzkSqlFieldProxy& target_;
  TzkVariant value_;
};

// A BLOB of the same database: a link when the target table is temporary,
// else by value; a row of a temporary source whose BLOB is no link by value.
class TzkSqlBLOBFieldRefCopier : public TzkSqlAbstractFieldCopier {
 public:
  // The types must be equal (internal assertion). `referenceOption` is kept
  // for the caller (no copy depends on it).
  TzkSqlBLOBFieldRefCopier(TzkSqlFieldProxy& source, int32_t referenceOption, TzkSqlFieldProxy& target);
  void Copy() override;
  int32_t GetReferenceOption() const noexcept { return referenceOption_; }

 private:
  void CopyByValue();

  TzkSqlFieldProxy& source_;
  int32_t referenceOption_;
  TzkSqlFieldProxy& target_;
  TzkVariant value_;
  std::string linkedTable_;
  std::string sourceTable_;
};

// Value conversion: the source's GetValue stored by the target's SetValue
// (no truncation, decimals applied).
class TzkSqlCalcFieldCopier : public TzkSqlAbstractFieldCopier {
 public:
  TzkSqlCalcFieldCopier(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target) noexcept
      : source_(source), target_(target) {}
  void Copy() override;

 private:
  TzkSqlFieldProxy& source_;
  TzkSqlFieldProxy& target_;
  TzkVariant value_;
};

// ---- Record copier ---------------------------------------------------------------------

class TzkSqlRecordCopier : public TzkObject {
 public:
  ZK_SQL_KEPT_OBJECT_MEMORY

  // `copyBlobContents`: BLOBs by value, never linked (the request switch
  // #B). `blobReferenceOption`: handed to every BLOB-reference copier.
  TzkSqlRecordCopier(bool copyBlobContents, int32_t blobReferenceOption) noexcept;
  ~TzkSqlRecordCopier() override;
  TzkSqlRecordCopier(const TzkSqlRecordCopier&) = delete;
  TzkSqlRecordCopier& operator=(const TzkSqlRecordCopier&) = delete;

  // Chooses and appends the field copier of the pair. Pairs added after the
  // first Copy do not revisit the whole-record decision. A pair of the
  // value path that keeps the whole-record move possible gets its copier
  // only once the move is ruled out (by a later pair or by Prepare): a
  // record moved whole never needs one. The two fields must stay as they
  // are until then, as every copier's tables must.
  void AddField(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target);
  // Decides the whole-record move; Copy calls it when it has not run.
  void Prepare();
  // The source table's current record into the target's record buffer.
  void Copy();

  bool IsPrepared() const noexcept { return prepared_; }
  bool CopiesWholeRecord() const noexcept { return wholeRecord_; }
  bool CopiesBlobContents() const noexcept { return copyBlobContents_; }
  // A pair copied by value, or a BLOB pair that may be, involves a BLOB
  // column.
  bool HasBlobColumns() const noexcept { return hasBlobColumns_; }
  // The copiers made so far (pairs waiting for the whole-record decision
  // have none yet).
  int32_t GetFieldCopierCount() const noexcept { return static_cast<int32_t>(copiers_.size()); }
  TzkSqlAbstractFieldCopier* GetFieldCopier(int32_t index) const noexcept {
    return copiers_[static_cast<size_t>(index)].get();
  }

 private:
  void RuleOutWholeRecord() noexcept { notWholeRecord_ = true; }
  void TrackWholeRecord(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target);
  // The map copier of a value-path pair.
  void AddMapCopier(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target);
  // The copiers of the waiting pairs, in the order added, before any later
  // pair's copier.
  void MakeWaitingCopiers();

  std::vector<std::unique_ptr<TzkSqlAbstractFieldCopier>> copiers_;
  // Value-path pairs added while the whole record could still be moved.
  std::vector<std::pair<TzkSqlFieldProxy*, TzkSqlFieldProxy*>> waiting_;
  int32_t wholeRecordLength_ = 0;
  bool copyBlobContents_;
  int32_t blobReferenceOption_;
  bool prepared_ = false;
  bool wholeRecord_ = false;
  int32_t nextFieldNumber_ = 0;
  TzkSqlTableProxy* sourceTable_ = nullptr;
  TzkSqlTableProxy* targetTable_ = nullptr;
  bool hasBlobColumns_ = false;
  bool notWholeRecord_ = false;
};
