// Block reads of the client dataset: records fetched in batches (one engine
// GetRecordBatch per batch) and walked in place, without copying them into
// record buffers.
//
// Batch stream, as the engine writes it (little endian):
//
//   offset   size   contents
//   0        4      Int32 status: 0, or the code that ended the batch
//                   (8706 end, 8705 beginning, 15444 filter time-out, ...)
//   4        4      Int32 record count
//   8        ...    count entries of:
//                     Int32 entry length L
//                     record (record length bytes)
//                     bookmark (bookmark size bytes) with gboBookmarks
//                     per non-empty BLOB field with gboBlobs: Int32 length,
//                     the bytes; the record's BLOB field then holds the Int64
//                     batch offset of that length word instead of a number
//
// Every length, count and offset read from the stream is checked against
// it (15498): a damaged batch is refused, never read past its end. The
// position (entryPosition_) rests on the current entry's length word.
#include <algorithm>
#include <cstring>

#include "zkdbDataset.h"
#include "zkllBde.h"
#include "zksdDataDictionary.h"

namespace {
constexpr int32_t kBatchHeaderSize = 8;

int32_t ReadInt32(const uint8_t* at) noexcept {
  int32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

bool HasOption(TzkRecordGetBatchExOptions options, TzkRecordGetBatchExOption option) noexcept {
  return (options & static_cast<int32_t>(option)) != 0;
}
}  // namespace

void TzkDataset::FreeBatch() noexcept {
  batch_.reset();
  batchCount_ = 0;
  batchIndex_ = 0;
  entryPosition_ = 0;
  entryLength_ = 0;
  batchEnd_ = false;
}

void TzkDataset::SetBlockReadSize(int value) {
  if (value < 0) value = 0;
  requestedBlockReadSize_ = value;
  SetUniDirectional(value > 0);
  if (!Active()) {
    TDataSet::SetBlockReadSize(value);
    return;
  }
  const bool wasBlockRead = State() == dsBlockRead;
  // Leaving block reads: the engine cursor has read ahead to the end of the
  // batch; it goes back to the current entry's record when the batch
  // carries bookmarks, so the resync shows the record the walk was on.
  TBookmark current;
  if (wasBlockRead && value == 0 && HasOption(batchOptions_, TzkRecordGetBatchExOption::gboBookmarks) &&
      BlockEntry() != nullptr && !IsEmpty()) {
    const uint8_t* entry = BlockEntry();
    current.assign(entry + recordLength_, entry + recordLength_ + BookmarkSize());
  }
  TDataSet::SetBlockReadSize(value);
  ResetBlockRead();
  if (wasBlockRead && value == 0) {
    if (!current.empty()) {
      if (cursor_->SetToBookmark(current.data(), BookmarkSize()) != 0) EzkBaseException::ClearParkedError();
    }
    Resync(0);
  }
}

void TzkDataset::DoAfterOpen() {
  noRead_ = openNoRead_;
  if (requestedBlockReadSize_ > 0) SetBlockReadSize(requestedBlockReadSize_);
  TDataSet::DoAfterOpen();
}

void TzkDataset::ResetBlockRead() {
  FreeBatch();
  if (State() != dsBlockRead) return;
  try {
    ActivateBuffers();
    SetBof(true);
    if (!noRead_) CheckEngine(flipOrder_ ? cursor_->SetToEnd() : cursor_->SetToBegin());
    BlockReadNext();
  } catch (...) {
    ClearBuffers();
    SetBlockReadSize(0);
    First();
    throw;
  }
}

uint8_t* TzkDataset::BlockEntry() const noexcept {
  if (!batch_ || batchIndex_ < 1 || batchIndex_ > batchCount_) return nullptr;
  return static_cast<uint8_t*>(batch_->Memory()) + entryPosition_ + 4;
}

bool TzkDataset::BlockBlobData(int64_t offset, const uint8_t*& data, int32_t& length) const {
  data = nullptr;
  length = 0;
  const uint8_t* entry = BlockEntry();
  if (entry == nullptr) return false;
  // The BLOB lies inside the current entry, behind its record and bookmark.
  const int64_t first = entryPosition_ + 4 + recordLength_ +
                        (HasOption(batchOptions_, TzkRecordGetBatchExOption::gboBookmarks) ? BookmarkSize() : 0);
  const int64_t end = entryPosition_ + 4 + entryLength_;
  if (offset < first || offset > end - 4) RaiseCode(zkErrIncompatibleStream);
  const auto* memory = static_cast<const uint8_t*>(batch_->Memory());
  const int32_t size = ReadInt32(memory + offset);
  if (size < 0 || size > end - offset - 4) RaiseCode(zkErrIncompatibleStream);
  data = memory + offset + 4;
  length = size;
  return true;
}

void TzkDataset::BlockReadNext() {
  const auto readEntryLength = [&] {
    const int32_t minimum = recordLength_ + (HasOption(batchOptions_, TzkRecordGetBatchExOption::gboBookmarks)
                                                 ? BookmarkSize()
                                                 : 0);
    if (entryPosition_ > batch_->Size() - 4) RaiseCode(zkErrIncompatibleStream);
    entryLength_ = ReadInt32(static_cast<const uint8_t*>(batch_->Memory()) + entryPosition_);
    if (entryLength_ < minimum || entryLength_ > batch_->Size() - entryPosition_ - 4)
      RaiseCode(zkErrIncompatibleStream);
  };
  if (batchIndex_ < batchCount_) {
    ++batchIndex_;
    entryPosition_ += 4 + static_cast<int64_t>(entryLength_);
    readEntryLength();
  } else {
    if (noRead_ || batchEnd_) {
      ClearBuffers();
      return;
    }
    if (!batch_) batch_ = std::make_unique<TzkMemoryStream>();
    batchOptions_ = blockReadOptions_;
    batchCount_ = 0;
    batchIndex_ = 0;
    // The engine reads while the batch is below the budget, and the header
    // alone takes 8 bytes: a smaller budget would read nothing for ever.
    const int32_t budget = std::max(requestedBlockReadSize_, kBatchHeaderSize + 1);
    TzkErrorCode code = cursor_->GetRecordBatch(budget, batchOptions_, !flipOrder_, -1, *batch_);
    RaisePendingFilterError();
    while (code == zkErrFilterTimeout && !DoServerFilterTimeout()) {
      code = cursor_->GetRecordBatch(budget, batchOptions_, !flipOrder_, -1, *batch_);
      RaisePendingFilterError();
    }
    CheckEngine(code);
    const int64_t batchSize = batch_->Size();
    if (batchSize < kBatchHeaderSize) RaiseCode(zkErrIncompatibleStream);
    const auto* memory = static_cast<const uint8_t*>(batch_->Memory());
    TzkErrorCode status = ReadInt32(memory);
    const int32_t count = ReadInt32(memory + 4);
    // Each entry takes at least its length word.
    if (count < 0 || count > (batchSize - kBatchHeaderSize) / 4) RaiseCode(zkErrIncompatibleStream);
    if (flipOrder_) {
      if (status == zkErrEndOfTable) {
        status = zkErrBeginOfTable;
      } else if (status == zkErrBeginOfTable) {
        status = zkErrEndOfTable;
      }
    }
    if (status == zkErrEndOfTable) batchEnd_ = true;
    if (status != 0 && status != zkErrEndOfTable && status != zkErrFilterTimeout) RaiseCode(status);
    if (count == 0) {
      // A batch that stopped before its first record without reaching the
      // end would be asked for again for ever: it ends the walk too.
      batchEnd_ = true;
      ClearBuffers();
      return;
    }
    batchCount_ = count;
    batchIndex_ = 1;
    entryPosition_ = kBatchHeaderSize;
    readEntryLength();
  }
  if (CalcFieldsSize() > 0 || InternalCalcFields()) {
    TRecordBuffer temp = TempBuffer();
    std::memcpy(temp, BlockEntry(), static_cast<size_t>(recordLength_));
    GetCalcFields(temp);
  }
  DataEvent(deDataSetScroll, -1);
}

TBookmark TzkDataset::GetBookmark() const {
  if (State() != dsBlockRead) return TDataSet::GetBookmark();
  if (!HasOption(blockReadOptions_, TzkRecordGetBatchExOption::gboBookmarks) ||
      (batch_ && !HasOption(batchOptions_, TzkRecordGetBatchExOption::gboBookmarks)))
    RaiseCode(zkErrNotSupported);
  const uint8_t* entry = BlockEntry();
  if (entry == nullptr || IsEmpty()) return {};
  return TBookmark(entry + recordLength_, entry + recordLength_ + BookmarkSize());
}

std::string TzkDataset::GetBookmarkStr() const {
  const TBookmark bookmark = GetBookmark();
  return std::string(bookmark.begin(), bookmark.end());
}
