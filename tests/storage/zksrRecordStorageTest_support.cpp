/*
 * Shared helpers for the record engine tests: a filter that is active from construction, a
 * dictionary for the variable engine, and a fixture around one table file. NewFile has to run
 * before the other fixture methods, because each of them dereferences file_ or access_.
 */
#include "zksrRecordStorageTestSupport.h"

#include <cstring>

TzkFunctionFilter::TzkFunctionFilter(std::function<bool(const void*)> match)
    : TzkBaseFilterEngine(nullptr, nullptr), match_(std::move(match)) {
  SetActive(true);
}

void zkMakeVariableRecordDictionary(TzkDataDictionary& dictionary, bool compression) {
  TzkBaseRecordDescriptor* record = dictionary.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo());
  record->SetEngineName("Variable");
  // The cast holds because the descriptor was added with the class info of
  // TzkHeapRecordDescriptor.
  auto* heapRecord = static_cast<TzkHeapRecordDescriptor*>(record);
  TzkBaseHeapDescriptor* heap = heapRecord->AddHeapDescriptor();
  heap->AddBlockHeapDescriptor();
  if (compression)
    heapRecord->AddRecordCompression();
  else
    heapRecord->RemoveRecordCompression();
}

void RecordStorageTest::NewFile(uint8_t sizeIndex) {
  file_ = &Create("/r.zk1", sizeIndex);
  access_ = &MainAccess(*file_);
  accessList_ = {access_};
}

void RecordStorageTest::ReopenFile() {
  file_ = &Reopen(*file_);
  access_ = &MainAccess(*file_);
  accessList_ = {access_};
}

int32_t RecordStorageTest::BlockCount(TzkBaseTransaction* transaction) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = access_->OpenHeader(transaction, false);
  return header->BlockCount();
}

std::vector<uint8_t> RecordStorageTest::BlockImage(uint32_t number) {
  TzkBlockRelease release;
  const uint8_t* image = manager_.GetBlock(*file_, nullptr, release, false, number);
  // The bytes are copied while `release` still holds the block.
  return std::vector<uint8_t>(image, image + file_->BlockSize());
}
