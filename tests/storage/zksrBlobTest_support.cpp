/*
 * Sets up a table file whose dictionary names one BLOB engine, then reads through that engine and
 * scans the file's blocks for its signatures. SetUpTable must run first, since the other helpers
 * use the file and engine it stores. The read helpers report a failing engine code as a test
 * failure but still return what they have.
 */
#include <cstring>

#include "zkllStreams.h"
#include "zkseBlobEngineSegmented.h"
#include "zkseBlobEngineSimple.h"
#include "zksrBlobHandlerCaching.h"
#include "zksrBlobTestSupport.h"

BlobEngineTest::~BlobEngineTest() { engine_.reset(); }

void BlobEngineTest::SetUpTable(const std::string& engineName) {
  dictionary_ = std::make_unique<TzkDataDictionary>();
  TzkBaseBlobDescriptor* blob = dictionary_->AddBlobDescriptor();
  blob->SetEngineName(engineName);
  // Only a heap descriptor gets a heap with one block heap; for other descriptor types the cast
  // gives null.
  if (auto* heapBlob = dynamic_cast<TzkHeapBlobDescriptor*>(blob))
    heapBlob->AddHeapDescriptor()->AddBlockHeapDescriptor();
  fs_.CreateFolder("/data");
  file_ = &Create("/data/t.zk1", 0);
  TzkBlockAccess* accesses[] = {&MainAccess(*file_)};
  TzkTestTransaction t(manager_);
  engine_ = TzkBaseBlobEngine::CreateForDictionary(*dictionary_, accesses, &t);
  t.Commit();
}

void BlobEngineTest::ReopenTable() {
  // The engine must go before its file is closed and file_ is replaced.
  engine_.reset();
  file_ = &Reopen(*file_);
  TzkBlockAccess* accesses[] = {&MainAccess(*file_)};
  engine_ = TzkBaseBlobEngine::CreateForDictionary(*dictionary_, accesses, nullptr);
}

uint32_t BlobEngineTest::Length(TzkBaseTransaction* t, TzkBlobNumber blobNr) {
  uint32_t length = 0;
  EXPECT_EQ(engine_->GetBlobLength(t, length, nullptr, nullptr, blobNr), 0u);
  return length;
}

std::vector<uint8_t> BlobEngineTest::ReadRange(TzkBaseTransaction* t, TzkBlobNumber blobNr, uint32_t offset,
                                               uint32_t count) {
  TzkMemoryStream stream;
  EXPECT_EQ(engine_->ReadBlob(t, offset, stream, nullptr, nullptr, count, blobNr), 0u);
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  return std::vector<uint8_t>(data, data + stream.Size());
}

std::vector<uint8_t> BlobEngineTest::ReadAll(TzkBaseTransaction* t, TzkBlobNumber blobNr) {
  return ReadRange(t, blobNr, 0, Length(t, blobNr));
}

int32_t BlobEngineTest::CountEngineBlocks(TzkBaseTransaction* t) {
  TzkBlockAccess& access = MainAccess(*file_);
  int32_t blocks;
  {
    // The inner scope drops the header access before the blocks are fetched.
    std::unique_ptr<TzkBaseFileHeaderAccess> header = access.OpenHeader(t, false);
    blocks = header->BlockCount();
  }
  int32_t count = 0;
  for (int32_t n = 1; n < blocks; ++n) {
    TzkBlockRelease release;
    // Expecting owner 0 skips the owner check, so blocks of any owner can be counted.
    const uint8_t* image = access.GetBlock(t, static_cast<uint32_t>(n), release, false, 0);
    if (std::memcmp(image, "ZKHD", 4) == 0 || std::memcmp(image, "ZKHM", 4) == 0 ||
        std::memcmp(image, "ZKBH", 4) == 0)
      ++count;
  }
  return count;
}

std::vector<uint8_t> zkBlobPattern(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps modulo 2^32. Seed 0 starts at 12345, steps to 3554416254, and bits
    // 16 to 23 give 220 as byte 0. A shorter pattern is a prefix of a longer one with the same
    // seed.
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}
