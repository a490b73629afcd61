#include "zksqlRecordCopier.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "zkllBde.h"
#include "zkllException.h"
#include "zksdFieldMapperText.h"
#include "zksqlProxyExceptions.h"
#include "zksrServerTableCursor.h"

namespace {

// Field numbers up to this use the narrow copiers (direct bit operations).
constexpr int32_t kNarrowFieldLimit = 255;

bool IsBlobColumn(TzkFieldType type) noexcept { return zkIsBlobType(type); }

inline bool TestNull(const uint8_t* record, const TzkSqlFieldCopierPlace& place) noexcept {
  const uint8_t* flags = record + place.nullFlagsOffset;
  return ((flags[place.fieldNumber >> 3] >> (place.fieldNumber & 7)) & 1u) != 0;
}

// The null bit set and the field's bytes zeroed (as a NULL field of a new
// record holds them).
inline void SetNullBits(uint8_t* record, const TzkSqlFieldCopierPlace& place) noexcept {
  record[place.nullFlagsOffset + (place.fieldNumber >> 3)] |= static_cast<uint8_t>(1u << (place.fieldNumber & 7));
  std::memset(record + place.offset, 0, static_cast<size_t>(place.length));
}

inline void ClearNullBit(uint8_t* record, const TzkSqlFieldCopierPlace& place) noexcept {
  record[place.nullFlagsOffset + (place.fieldNumber >> 3)] &= static_cast<uint8_t>(~(1u << (place.fieldNumber & 7)));
}

// Both fields of one integer or floating type and length, neither
// calculated: the field mapper's conversion between them keeps the bytes.
bool SameNumberBytes(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target) {
  if (source.GetType() != target.GetType() || source.GetLength() != target.GetLength() || source.IsCalculated() ||
      target.IsCalculated())
    return false;
  switch (source.GetType()) {
    case zktByte:
    case zktWord16:
    case zktWord32:
    case zktInt8:
    case zktInt16:
    case zktInt32:
    case zktInt64:
    case zktSingle:
    case zktDouble:
      return true;
    default:
      return false;
  }
}

// The BLOB number stored in a non-NULL BLOB field.
TzkBlobNumber BlobNumberOf(const TzkSqlFieldProxy& field) {
  TzkBlobNumber number = 0;
  std::memcpy(&number, field.GetDataPointer(), sizeof(number));
  return number;
}

}  // namespace

// ---- Field copiers --------------------------------------------------------------------

TzkSqlAbstractFieldCopier::~TzkSqlAbstractFieldCopier() = default;

TzkSqlFieldCopierPlace TzkSqlFieldCopierPlace::Of(const TzkSqlFieldProxy& field) {
  TzkSqlFieldCopierPlace place;
  place.table = field.GetOwner();
  place.fields = place.table->GetFieldsDescriptor();
  place.fieldNumber = field.GetFieldNumber();
  place.offset = field.GetBufferOffset();
  place.length = field.GetLength();
  place.nullFlagsOffset = place.fields->GetNullFlagsOffset();
  return place;
}

TzkSqlMapFieldCopier::TzkSqlMapFieldCopier(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target)
    : source_(TzkSqlFieldCopierPlace::Of(source)), target_(TzkSqlFieldCopierPlace::Of(target)) {
  zkAssert(source.GetDescriptor() != nullptr && target.GetDescriptor() != nullptr,
           "map copier over a field without descriptor");
  descriptor_ = std::make_unique<TzkFieldMapperDescriptor>(source.GetName(), dlaFail, target.GetName());
  mapper_ = TzkBaseFieldMapper::CreateMapper(*source.GetDescriptor(), source_.table->GetCursor(),
                                             *target.GetDescriptor(), target_.table->GetCursor(), descriptor_.get());
  if (!mapper_) throw EzkSqlMapFieldCopierException(zkErrInvalidFieldTransformation);
}

TzkSqlMapFieldCopier::~TzkSqlMapFieldCopier() = default;

bool TzkSqlMapFieldCopier::Convert(const uint8_t* source, uint8_t* target) {
  const TzkErrorCode code = mapper_->Convert(source + source_.offset, target + target_.offset);
  if (code == 0) return false;
  if (code == zkFieldMapStoreNull) return true;
  throw EzkSqlMapFieldCopierException(code);
}

void TzkSqlMapFieldCopier::Copy() {
  const uint8_t* source = source_.table->GetRecordBuffer();
  uint8_t* target = target_.table->GetRecordBuffer();
  if (source_.fields->TestNullBit(source_.fieldNumber, source)) {
    target_.fields->SetFieldNull(target_.fieldNumber, target, true);
    return;
  }
  target_.fields->SetFieldNull(target_.fieldNumber, target, false);
  if (Convert(source, target)) target_.fields->SetFieldNull(target_.fieldNumber, target, true);
}

TzkSqlNarrowMapFieldCopier::TzkSqlNarrowMapFieldCopier(const TzkSqlFieldProxy& source,
                                                       const TzkSqlFieldProxy& target)
    : TzkSqlMapFieldCopier(source, target) {
  // Only the exact class: its Convert is TzkAnsiToAnsiTextMapper's, which
  // for such a pair reads the text up to its zero (at most length - 1
  // bytes), writes those bytes and a zero, and never fails.
  if (&mapper_->ClassInfo() != &TzkNullStringToNullStringMapper::StaticClassInfo()) return;
  const auto& text = static_cast<const TzkNullStringToNullStringMapper&>(*mapper_);
  const TzkTextFieldFacts& from = text.SourceFacts();
  const TzkTextFieldFacts& to = text.TargetFacts();
  textBytes_ = !text.Translates() && !text.Trims() && from.type == zktNullString && to.type == zktNullString &&
               from.length == source_.length && from.length >= 1 && to.capacity >= from.length - 1 &&
               to.capacity < target_.length;
}

void TzkSqlNarrowMapFieldCopier::Copy() {
  const uint8_t* source = source_.table->GetRecordBuffer();
  uint8_t* target = target_.table->GetRecordBuffer();
  if (TestNull(source, source_)) {
    SetNullBits(target, target_);
    return;
  }
  ClearNullBit(target, target_);
  if (textBytes_) {
    const uint8_t* from = source + source_.offset;
    const auto length = static_cast<size_t>(source_.length);
    size_t count = 0;
    if (length > 1) {
      const auto* zero = static_cast<const uint8_t*>(std::memchr(from, 0, length));
      count = std::min(zero ? static_cast<size_t>(zero - from) : length, length - 1);
    }
    uint8_t* to = target + target_.offset;
    if (count > 0) std::memcpy(to, from, count);
    to[count] = 0;
    return;
  }
  if (Convert(source, target)) SetNullBits(target, target_);
}

int32_t TzkSqlBlitFieldCopier::WidthClass(TzkFieldType type) noexcept {
  switch (type) {
    case zktBoolean:
    case zktChar:
    case zktByte:
    case zktInt8:
      return 1;
    case zktWideChar:
    case zktWord16:
    case zktInt16:
      return 2;
    case zktWord32:
    case zktInt32:
    case zktAutoInc:
    case zktSingle:
    case zktDate:
    case zktTime:
    case zktRecRev:
      return 4;
    case zktDouble:
    case zktCurrency:
    case zktDateTime:
      return 8;
    case zktExtended:
      return 10;
    default:
      return 0;
  }
}

TzkSqlBlitFieldCopier::TzkSqlBlitFieldCopier(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target)
    : source_(TzkSqlFieldCopierPlace::Of(source)), target_(TzkSqlFieldCopierPlace::Of(target)) {
  zkAssert(source.GetType() == target.GetType(), "blit copier over fields of different types");
  zkAssert(source_.length == target_.length, "blit copier over fields of different lengths");
  width_ = WidthClass(source.GetType());
  // A length other than the class width moves the field's own bytes.
  if (width_ != source_.length) width_ = source_.length;
}

void TzkSqlBlitFieldCopier::MoveBytes(const uint8_t* source, uint8_t* target) const noexcept {
  const uint8_t* from = source + source_.offset;
  uint8_t* to = target + target_.offset;
  switch (width_) {
    case 1:
      *to = *from;
      break;
    case 2:
      std::memcpy(to, from, 2);
      break;
    case 4:
      std::memcpy(to, from, 4);
      break;
    case 8:
      std::memcpy(to, from, 8);
      break;
    case 10:
      std::memcpy(to, from, 10);
      break;
    default:
      std::memcpy(to, from, static_cast<size_t>(width_));
      break;
  }
}

void TzkSqlBlitFieldCopier::Copy() {
  const uint8_t* source = source_.table->GetRecordBuffer();
  uint8_t* target = target_.table->GetRecordBuffer();
  if (source_.fields->TestNullBit(source_.fieldNumber, source)) {
    target_.fields->SetFieldNull(target_.fieldNumber, target, true);
    return;
  }
  target_.fields->SetFieldNull(target_.fieldNumber, target, false);
  MoveBytes(source, target);
}

void TzkSqlNarrowBlitFieldCopier::Copy() {
  const uint8_t* source = source_.table->GetRecordBuffer();
  uint8_t* target = target_.table->GetRecordBuffer();
  if (TestNull(source, source_)) {
    SetNullBits(target, target_);
    return;
  }
  ClearNullBit(target, target_);
  std::memcpy(target + target_.offset, source + source_.offset, static_cast<size_t>(source_.length));
}

TzkSqlBLOBFieldCopier::TzkSqlBLOBFieldCopier(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target)
    : source_(source), target_(target) {
  zkAssert(source.GetType() == target.GetType(), "BLOB copier over fields of different types");
}

void TzkSqlBLOBFieldCopier::Copy() {
  // A fresh field: WriteBlobValue then makes a new BLOB instead of writing
  // into one whose number an earlier row left in the buffer.
  target_.SetNull();
  if (source_.IsNull()) return;
  source_.ReadBlobValue(value_);
  if (value_.IsNull()) return;
  target_.WriteBlobValue(value_);
}

TzkSqlBLOBFieldRefCopier::TzkSqlBLOBFieldRefCopier(TzkSqlFieldProxy& source, int32_t referenceOption,
                                                   TzkSqlFieldProxy& target)
    : source_(source), referenceOption_(referenceOption), target_(target) {
  zkAssert(source.GetType() == target.GetType(), "BLOB reference copier over fields of different types");
}

void TzkSqlBLOBFieldRefCopier::CopyByValue() {
  source_.ReadBlobValue(value_);
  if (value_.IsNull()) return;
  target_.WriteBlobValue(value_);
}

void TzkSqlBLOBFieldRefCopier::Copy() {
  target_.SetNull();
  if (source_.IsNull()) return;
  TzkSqlTableProxy& sourceTable = *source_.GetOwner();
  TzkServerTableCursor* sourceCursor = sourceTable.GetTableCursor();
  TzkServerTableCursor* targetCursor = target_.GetOwner()->GetTableCursor();
  if (!target_.GetOwner()->IsTemporary() || !sourceCursor || !targetCursor) {
    CopyByValue();
    return;
  }
  const TzkBlobNumber number = BlobNumberOf(source_);
  TzkBlobNumber linked = 0;
  const bool isLink = sourceCursor->GetBlobLinkTarget(source_.GetFieldNumber(), linkedTable_, linked, number);
  // A temporary source dies with its cursor: only a link of its own (to a
  // table that outlives it) may be linked to again.
  if (!isLink && sourceTable.IsTemporary()) {
    CopyByValue();
    return;
  }
  TzkBlobNumber created = 0;
  TzkErrorCode code = 0;
  if (isLink) {
    code = targetCursor->InternalCreateBlobLink(linkedTable_, linked, created);
  } else {
    code = sourceCursor->GetTableName(sourceTable_);
    if (code == 0) code = targetCursor->InternalCreateBlobLink(sourceTable_, number, created);
  }
  if (code != 0) throw EzkSqlAbstractFieldCopierException(code);
  target_.SetBlobRef(created);
}

void TzkSqlCalcFieldCopier::Copy() {
  source_.GetValue(nullptr, value_);
  static_cast<void>(target_.SetValue(value_, false, true));  // false only reports a NULL stored
}

// ---- Record copier ----------------------------------------------------------------------

TzkSqlRecordCopier::TzkSqlRecordCopier(bool copyBlobContents, int32_t blobReferenceOption) noexcept
    : copyBlobContents_(copyBlobContents), blobReferenceOption_(blobReferenceOption) {}

TzkSqlRecordCopier::~TzkSqlRecordCopier() = default;

void TzkSqlRecordCopier::AddField(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target) {
  TzkSqlTableProxy& sourceTable = *source.GetOwner();
  TzkSqlTableProxy& targetTable = *target.GetOwner();
  const TzkFieldType sourceType = source.GetType();
  const TzkFieldType targetType = target.GetType();
  const bool narrow = source.GetFieldNumber() <= kNarrowFieldLimit && target.GetFieldNumber() <= kNarrowFieldLimit;

  // 1. Meta tables: raw bytes for equal layouts, else value conversion.
  if (sourceTable.IsMetaTable() || targetTable.IsMetaTable()) {
    MakeWaitingCopiers();
    RuleOutWholeRecord();
    if (sourceType == targetType && source.GetLength() == target.GetLength() && !source.IsCalculated() &&
        !target.IsCalculated()) {
      if (sourceType == zktBlob || sourceType == zktBlobGraphic) {
        if (copyBlobContents_)
          copiers_.push_back(std::make_unique<TzkSqlBLOBFieldCopier>(source, target));
        else
          copiers_.push_back(std::make_unique<TzkSqlBLOBFieldRefCopier>(source, blobReferenceOption_, target));
      } else if (sourceType == zktBlobMemo || sourceType == zktBlobWideMemo) {
        copiers_.push_back(std::make_unique<TzkSqlBLOBFieldCopier>(source, target));
      } else if (narrow) {
        copiers_.push_back(std::make_unique<TzkSqlNarrowBlitFieldCopier>(source, target));
      } else {
        copiers_.push_back(std::make_unique<TzkSqlBlitFieldCopier>(source, target));
      }
    } else {
      copiers_.push_back(std::make_unique<TzkSqlCalcFieldCopier>(source, target));
    }
    return;
  }

  // 2. A BLOB read through a join result of a statement that reads a meta
  // table (QueryOwnerJoin: the join's ContainsMetaTable) is copied by
  // value, from this pair on: a meta table's values have no BLOB storage
  // to link to.
  if (!copyBlobContents_ && sourceTable.QueryOwnerJoin()) copyBlobContents_ = true;

  // 3. A BLOB of the same database into a column of its own type: a link
  // where the target allows it (decided per row by the copier).
  if (!copyBlobContents_ && sourceTable.GetDatabaseProxy() == targetTable.GetDatabaseProxy() &&
      IsBlobColumn(sourceType) && targetType == sourceType) {
    // Rows of a temporary source may still be copied by value.
    if (sourceTable.IsTemporary()) hasBlobColumns_ = true;
    MakeWaitingCopiers();
    copiers_.push_back(std::make_unique<TzkSqlBLOBFieldRefCopier>(source, blobReferenceOption_, target));
    RuleOutWholeRecord();
    return;
  }

  // 4. By value through the field mapper, once the whole record is known
  // not to move (a pair of equal types and units in place, no BLOB). A
  // type no mapper class converts into itself (FmtBCD, Interval) gets its
  // copier at once: it raises here as ever.
  if (IsBlobColumn(sourceType) || IsBlobColumn(targetType)) hasBlobColumns_ = true;
  TrackWholeRecord(source, target);
  if (!notWholeRecord_ && !prepared_ && TzkBaseFieldMapper::HasMappings(sourceType, targetType)) {
    // Room for a short row's pairs at once (grown from one, a three-column
    // row took three blocks).
    if (waiting_.capacity() == 0) waiting_.reserve(8);
    waiting_.emplace_back(&source, &target);
    return;
  }
  MakeWaitingCopiers();
  AddMapCopier(source, target);
}

void TzkSqlRecordCopier::AddMapCopier(TzkSqlFieldProxy& source, TzkSqlFieldProxy& target) {
  const bool narrow = source.GetFieldNumber() <= kNarrowFieldLimit && target.GetFieldNumber() <= kNarrowFieldLimit;
  // A number into a field of its own type and length: the mapper would
  // store the same bytes (an integer as it is, a float copied), so the
  // bytes are moved (a result row's key and value columns, per row).
  if (SameNumberBytes(source, target)) {
    if (narrow)
      copiers_.push_back(std::make_unique<TzkSqlNarrowBlitFieldCopier>(source, target));
    else
      copiers_.push_back(std::make_unique<TzkSqlBlitFieldCopier>(source, target));
    return;
  }
  if (narrow)
    copiers_.push_back(std::make_unique<TzkSqlNarrowMapFieldCopier>(source, target));
  else
    copiers_.push_back(std::make_unique<TzkSqlMapFieldCopier>(source, target));
}

void TzkSqlRecordCopier::MakeWaitingCopiers() {
  if (waiting_.empty()) return;
  std::vector<std::pair<TzkSqlFieldProxy*, TzkSqlFieldProxy*>> pairs;
  pairs.swap(waiting_);
  if (copiers_.empty()) copiers_.reserve(pairs.size());
  for (const auto& [source, target] : pairs) AddMapCopier(*source, *target);
}

void TzkSqlRecordCopier::TrackWholeRecord(const TzkSqlFieldProxy& source, const TzkSqlFieldProxy& target) {
  if (notWholeRecord_) return;
  if (!IsBlobColumn(source.GetType()) && source.GetFieldNumber() == nextFieldNumber_ &&
      target.GetFieldNumber() == nextFieldNumber_ && target.GetType() == source.GetType() &&
      target.GetUnits() == source.GetUnits()) {
    nextFieldNumber_ = source.GetFieldNumber() + 1;
  } else {
    RuleOutWholeRecord();
  }
  if (!sourceTable_) sourceTable_ = source.GetOwner();
  if (!targetTable_) targetTable_ = target.GetOwner();
  if (sourceTable_ != source.GetOwner() || targetTable_ != target.GetOwner()) RuleOutWholeRecord();
}

void TzkSqlRecordCopier::Prepare() {
  prepared_ = true;
  wholeRecord_ = false;
  if ((copiers_.empty() && waiting_.empty()) || notWholeRecord_ || !sourceTable_ || !targetTable_) {
    MakeWaitingCopiers();
    return;
  }
  const TzkFieldsDescriptor& sourceFields = *sourceTable_->GetFieldsDescriptor();
  const TzkFieldsDescriptor& targetFields = *targetTable_->GetFieldsDescriptor();
  // Every field of both tables, in order: a target field beyond the
  // source's (even one inside the source's alignment padding) would receive
  // padding bytes and a cleared null flag.
  if (sourceTable_->GetRecordLength() != targetTable_->GetRecordLength() ||
      nextFieldNumber_ != sourceTable_->GetFieldCount() || targetTable_->GetFieldCount() != sourceTable_->GetFieldCount() ||
      sourceFields.GetNullFlagsOffset() != targetFields.GetNullFlagsOffset()) {
    MakeWaitingCopiers();
    return;
  }
  wholeRecord_ = true;
  wholeRecordLength_ = sourceTable_->GetRecordLength();
}

void TzkSqlRecordCopier::Copy() {
  if (!prepared_) Prepare();
  if (wholeRecord_) {
    std::memcpy(targetTable_->GetRecordBuffer(), sourceTable_->GetRecordBuffer(),
                static_cast<size_t>(wholeRecordLength_));
    return;
  }
  for (const auto& copier : copiers_) copier->Copy();
}
