/*
 * Tests a temporary storage that keeps block images of five sizes in one file, growing by chunks
 * of 1 MB that each serve one block size at a time. Store returns a slot number, which Read,
 * ReadAndFree and Free take back together with the size index. The tests compare slots, chunk
 * count, file size and bytes in use after each phase, inject file errors, and run a random
 * workload against a model. The last tests cover the storage that refuses everything and the
 * registration of a storage class, which is state shared by the whole process.
 */
#include "zkseTemporaryStorageChunked.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "zksrFaultFileSystem.h"
#include "zksrFileSystemPosix.h"
#include "zksrStartupInternal.h"

namespace {

constexpr int64_t kMB = 1048576;

// A block image that differs for every seed (and every size).
std::vector<uint8_t> Image(uint8_t sizeIndex, uint32_t seed) {
  std::vector<uint8_t> v(zkTempStorageBlockSize(sizeIndex));
  // The size index fills the low byte below the seed, so each pair gives a different number. The 1
  // matters for seed 0 and size index 0: a zero state would stay zero through all the shifts
  // below.
  uint64_t x = (uint64_t{seed} << 8 | sizeIndex) * 0x9E3779B97F4A7C15ull + 1;
  // Eight bytes are copied per step, so a block size must be a multiple of 8 or the last copy
  // would run past the end.
  for (size_t i = 0; i < v.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

// The default osError of 0 is checked too: a refusal by the storage itself must not carry an
// operating system error. Exceptions of another type are not caught here and fail the test.
void ExpectCode(TzkErrorCode code, const std::function<void()>& op, int osError = 0) {
  try {
    op();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const EzkBaseTempStorageException& e) {
    EXPECT_EQ(code, e.GetErrorCode()) << e.what();
    EXPECT_EQ(osError, e.GetOSError()) << e.what();
  }
}

class ChunkedTempStorageTest : public ::testing::Test {
 protected:
  TzkFaultFileSystem fs_;
  TzkChunkedTempStorage storage_{fs_};

  void SetUp() override { storage_.Create("/tmp"); }

  std::vector<uint8_t> ReadBack(uint32_t slot, uint8_t sizeIndex) {
    std::vector<uint8_t> v(zkTempStorageBlockSize(sizeIndex));
    storage_.Read(slot, sizeIndex, v.data());
    return v;
  }
};

TEST_F(ChunkedTempStorageTest, TwoHundredFiftySixImagesFillOneChunk) {
  std::set<uint32_t> slots;
  for (uint32_t i = 0; i < 256; ++i) slots.insert(storage_.Store(Image(0, i).data(), 0));
  EXPECT_EQ(256u, slots.size());
  EXPECT_EQ(0u, *slots.begin());
  // 256 different numbers with 0 as the lowest and 255 as the highest can only be 0 to 255 without
  // a gap.
  EXPECT_EQ(255u, *slots.rbegin());
  EXPECT_EQ(1, storage_.ChunkCount());
  EXPECT_EQ(kMB, storage_.Capacity());
  EXPECT_EQ(kMB, storage_.FileSize());
  EXPECT_EQ(256 * 4096, storage_.BytesInUse());

  const uint32_t next = storage_.Store(Image(0, 256).data(), 0);
  // A slot number holds the chunk above the low 8 bits and the 4096-byte page within the chunk in
  // those 8 bits. Slot 256 is therefore page 0 of chunk 1.
  EXPECT_EQ(1u, next >> 8);
  EXPECT_EQ(2, storage_.ChunkCount());
  EXPECT_EQ(2 * kMB, storage_.FileSize());
  EXPECT_EQ(2 * kMB, storage_.Capacity());
  // The images were stored in slot order, so slot i holds image i.
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(Image(0, i), ReadBack(i, 0)) << i;
  EXPECT_EQ(Image(0, 256), ReadBack(next, 0));
}

TEST_F(ChunkedTempStorageTest, EachBlockSizeHasItsOwnChunks) {
  for (uint8_t s = 0; s < zkTempStorageSizeIndexCount; ++s) EXPECT_TRUE(storage_.IsAvailable(s));
  EXPECT_FALSE(storage_.IsAvailable(zkTempStorageSizeIndexCount));
  const uint32_t small = storage_.Store(Image(0, 1).data(), 0);
  const uint32_t large = storage_.Store(Image(1, 2).data(), 1);
  EXPECT_NE(small >> 8, large >> 8);
  EXPECT_EQ(2, storage_.ChunkCount());
  EXPECT_EQ(4096 + 8192, storage_.BytesInUse());
  // A chunk of 64 KB images holds 16, at every 16th page.
  std::set<uint32_t> pages;
  // The mask keeps the page and drops the chunk. An image of 65536 bytes covers 16 pages, so the
  // expected pages are 0, 16, 32 and so on up to 240.
  for (int i = 0; i < 16; ++i) pages.insert(storage_.Store(Image(4, i).data(), 4) & 0xFF);
  EXPECT_EQ(3, storage_.ChunkCount());
  for (const uint32_t page : pages) EXPECT_EQ(0u, page % 16);
  EXPECT_EQ(16u, pages.size());
}

TEST_F(ChunkedTempStorageTest, SlotOfAFreedImageIsReused) {
  const uint32_t a = storage_.Store(Image(2, 1).data(), 2);
  const uint32_t b = storage_.Store(Image(2, 2).data(), 2);
  const uint32_t c = storage_.Store(Image(2, 3).data(), 2);
  storage_.Free(b, 2);
  const uint32_t d = storage_.Store(Image(2, 4).data(), 2);
  // The freed slot between two used ones is taken before the unused pages behind c.
  EXPECT_EQ(b, d);
  EXPECT_EQ(Image(2, 4), ReadBack(d, 2));
  EXPECT_EQ(Image(2, 1), ReadBack(a, 2));
  std::vector<uint8_t> buffer(16384);
  storage_.ReadAndFree(c, 2, buffer.data());
  EXPECT_EQ(Image(2, 3), buffer);
  EXPECT_EQ(c, storage_.Store(Image(2, 5).data(), 2));
}

TEST_F(ChunkedTempStorageTest, InvalidSlotsAreRefused) {
  const uint32_t small = storage_.Store(Image(0, 1).data(), 0);
  const uint32_t large = storage_.Store(Image(1, 2).data(), 1);
  // The first small image keeps the chunk in use, so the freed slot below lies in a chunk that
  // still exists and must be refused for its own state.
  const uint32_t freed = storage_.Store(Image(0, 3).data(), 0);
  storage_.Free(freed, 0);
  struct Case {
    const char* name;
    uint32_t slot;
    uint8_t sizeIndex;
  } cases[] = {
      {"wrong size index", small, 1},
      {"wrong size index, larger image", large, 0},
      {"freed slot", freed, 0},
      {"slot inside a larger image", large + 1, 1},
      {"chunk past the end", 7u << 8, 0},
      {"size index out of range", small, 5},
  };
  // Large enough for the biggest image, 65536 bytes.
  std::vector<uint8_t> buffer(65536);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCode(zkErrTempStorageInvalidBlock, [&] { storage_.Read(c.slot, c.sizeIndex, buffer.data()); });
    ExpectCode(zkErrTempStorageInvalidBlock, [&] { storage_.ReadAndFree(c.slot, c.sizeIndex, buffer.data()); });
    ExpectCode(zkErrTempStorageInvalidBlock, [&] { storage_.Free(c.slot, c.sizeIndex); });
  }
  // Nothing was freed by the refused calls.
  EXPECT_EQ(Image(0, 1), ReadBack(small, 0));
  EXPECT_EQ(Image(1, 2), ReadBack(large, 1));
  // One image of 4096 and one of 8192 bytes remain, so none of the refused calls changed the count
  // either.
  EXPECT_EQ(4096 + 8192, storage_.BytesInUse());
}

TEST_F(ChunkedTempStorageTest, EmptyChunksShrinkTheFileOrBecomeHoles) {
  // 256 images of 4096 bytes fill a chunk: first takes chunk 0, second takes chunk 1, and the
  // single image in last opens chunk 2.
  std::vector<uint32_t> first, second;
  for (int i = 0; i < 256; ++i) first.push_back(storage_.Store(Image(0, i).data(), 0));
  for (int i = 0; i < 256; ++i) second.push_back(storage_.Store(Image(0, 1000 + i).data(), 0));
  const uint32_t last = storage_.Store(Image(0, 9).data(), 0);
  EXPECT_EQ(3 * kMB, storage_.FileSize());

  // The last chunk empties: the file is cut back.
  storage_.Free(last, 0);
  EXPECT_EQ(2, storage_.ChunkCount());
  EXPECT_EQ(2 * kMB, storage_.FileSize());

  // An inner chunk empties: the size stays and its megabyte becomes a hole.
  for (const uint32_t slot : first) storage_.Free(slot, 0);
  EXPECT_EQ(2, storage_.ChunkCount());
  EXPECT_EQ(2 * kMB, storage_.FileSize());
  // The hole covers the whole chunk of 1048576 bytes.
  EXPECT_EQ(kMB, fs_.PunchedBytes());
  EXPECT_TRUE(storage_.IsSparse());
  EXPECT_EQ(256 * 4096, storage_.BytesInUse());

  // The empty chunk serves the next size that needs one.
  const uint32_t reused = storage_.Store(Image(3, 1).data(), 3);
  // Chunk 0 held images of size index 0 before. A chunk is tied to a block size only while it
  // holds images, so an empty one can change its size.
  EXPECT_EQ(0u, reused >> 8);
  EXPECT_EQ(2, storage_.ChunkCount());

  // When the last chunk empties, the empty ones before it go too.
  storage_.Free(reused, 3);
  // Chunk 0 is already empty at this point. Freeing the last image of chunk 1 therefore removes
  // both chunks, and the file shrinks to nothing.
  for (const uint32_t slot : second) storage_.Free(slot, 0);
  EXPECT_EQ(0, storage_.ChunkCount());
  EXPECT_EQ(0, storage_.FileSize());
  EXPECT_EQ(0, storage_.BytesInUse());
}

TEST_F(ChunkedTempStorageTest, WithoutHolePunchingTheDataStays) {
  // Must be set before the frees below, since emptying the inner chunk is what would punch the
  // hole.
  fs_.SetPunchHoleSupported(false);
  std::vector<uint32_t> first;
  for (int i = 0; i < 16; ++i) first.push_back(storage_.Store(Image(4, i).data(), 4));
  // Sixteen images fill chunk 0, so this one opens chunk 1. It keeps the last chunk in use, which
  // prevents the file from being cut back when chunk 0 empties.
  const uint32_t other = storage_.Store(Image(4, 99).data(), 4);
  for (const uint32_t slot : first) storage_.Free(slot, 4);
  EXPECT_FALSE(storage_.IsSparse());
  EXPECT_EQ(0, fs_.PunchedBytes());
  EXPECT_EQ(2 * kMB, storage_.FileSize());
  EXPECT_EQ(Image(4, 99), ReadBack(other, 4));
}

TEST_F(ChunkedTempStorageTest, FullWhenTheChunkLimitIsReached) {
  TzkChunkedTempStorage limited(fs_, 2);
  limited.Create("/tmp");
  std::vector<uint32_t> slots;
  // Two chunks with 16 images each take exactly these 32.
  for (int i = 0; i < 32; ++i) slots.push_back(limited.Store(Image(4, i).data(), 4));
  ExpectCode(zkErrTempStorageFull, [&] { limited.Store(Image(4, 32).data(), 4); });
  // The smaller size fails as well: both chunks belong to size index 4, and there is neither an
  // empty chunk to take over nor room for a third.
  ExpectCode(zkErrTempStorageFull, [&] { limited.Store(Image(0, 32).data(), 0); });
  EXPECT_EQ(2, limited.ChunkCount());
  EXPECT_EQ(32 * 65536, limited.BytesInUse());
  limited.Free(slots[5], 4);
  EXPECT_EQ(slots[5], limited.Store(Image(4, 33).data(), 4));
  // The structural limit keeps every slot number below 0xFFFFFFFF.
  EXPECT_LT((uint64_t{TzkChunkedTempStorage::kMaxChunks - 1} << 8) | 0xFF, uint64_t{0xFFFFFFFF});
}

TEST_F(ChunkedTempStorageTest, FileFailuresLeaveTheStateUnchanged) {
  const uint32_t kept = storage_.Store(Image(0, 1).data(), 0);

  // The fault hits a single write: the store after the failed one succeeds without a call to
  // ClearFaults.
  fs_.FailOperation(1, EIO, false, TzkFaultFileSystem::opWrite);
  ExpectCode(11047, [&] { storage_.Store(Image(0, 2).data(), 0); }, EIO);
  EXPECT_EQ(4096, storage_.BytesInUse());
  const uint32_t next = storage_.Store(Image(0, 3).data(), 0);  // the slot was not used up
  EXPECT_EQ(Image(0, 3), ReadBack(next, 0));

  // Growth fails: no chunk is added.
  fs_.FailOperation(1, ENOSPC, false, TzkFaultFileSystem::opResize);
  // Chunk 0 serves 4096-byte images, so an image of size index 1 needs a new chunk. That makes the
  // store resize the file and meet the fault.
  ExpectCode(11047, [&] { storage_.Store(Image(1, 4).data(), 1); }, ENOSPC);
  EXPECT_EQ(1, storage_.ChunkCount());
  EXPECT_EQ(kMB, storage_.FileSize());

  // A failed read frees nothing.
  std::vector<uint8_t> buffer(4096);
  fs_.FailOperation(1, EIO, false, TzkFaultFileSystem::opRead);
  ExpectCode(11047, [&] { storage_.ReadAndFree(kept, 0, buffer.data()); }, EIO);
  // The same call must now succeed. Had the failed read freed the slot, this one would be refused
  // as an invalid block.
  storage_.ReadAndFree(kept, 0, buffer.data());
  EXPECT_EQ(Image(0, 1), buffer);

  ExpectCode(zkErrTempStorageInvalidBlock, [&] { storage_.Read(kept, 0, buffer.data()); });  // freed now

  // A failed shrink only leaves the file longer.
  const uint32_t grown = storage_.Store(Image(1, 5).data(), 1);
  EXPECT_EQ(2 * kMB, storage_.FileSize());
  fs_.FailOperation(1, EIO, true, TzkFaultFileSystem::opResize);
  // Free must not throw although cutting the file back fails. The chunk is gone from the count,
  // while its megabyte remains in the file.
  storage_.Free(grown, 1);
  fs_.ClearFaults();
  EXPECT_EQ(1, storage_.ChunkCount());
  EXPECT_EQ(2 * kMB, storage_.FileSize());
  const uint32_t again = storage_.Store(Image(1, 6).data(), 1);
  EXPECT_EQ(Image(1, 6), ReadBack(again, 1));
  // The new chunk 1 uses the megabyte left over from the failed shrink, so the file does not grow
  // to 3 MB.
  EXPECT_EQ(2 * kMB, storage_.FileSize());
}

TEST(ChunkedTempStorage, CreationFailureNamesTheStorageManager) {
  TzkFaultFileSystem fs;
  TzkChunkedTempStorage storage(fs);
  try {
    storage.Create("/no/such/folder");
    ADD_FAILURE() << "created in a missing folder";
  } catch (const EzkChunkedTempStorageException& e) {
    EXPECT_EQ(11047u, e.GetErrorCode());
    EXPECT_EQ(ENOENT, e.GetOSError());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Temporary Storage Manager")) << e.what();
  }
}

// A long random mix of stores, reads and frees of every size, checked
// against a model, on the fault file system and on the disk.
void RunMixedWorkload(TzkFileSystem& fs, std::string_view folder) {
  TzkChunkedTempStorage storage(fs);
  storage.Create(folder);
  std::map<uint32_t, std::pair<uint8_t, uint32_t>> stored;  // slot -> size index, seed
  // The fixed seed gives the same sequence of actions on each run, so a failing step can be
  // repeated.
  std::mt19937 rng(42);
  int64_t bytes = 0;
  for (uint32_t step = 0; step < 4000; ++step) {
    const uint32_t action = rng() % 10;
    // Of the ten actions, 0 to 4 store, 5 and 6 read, 7 and 8 read and free, and 9 frees. Stores
    // outnumber frees, so the storage tends to grow. With nothing stored a store is forced, which
    // also keeps the modulo by stored.size() below from dividing by zero.
    if (stored.empty() || action < 5) {
      const uint8_t sizeIndex = static_cast<uint8_t>(rng() % 5);
      const uint32_t slot = storage.Store(Image(sizeIndex, step).data(), sizeIndex);
      // The step number is the seed of the image, so each stored image can be rebuilt from the
      // model. The insertion fails if the storage returns a slot that is still in use.
      ASSERT_TRUE(stored.emplace(slot, std::make_pair(sizeIndex, step)).second) << "slot handed out twice";
      bytes += zkTempStorageBlockSize(sizeIndex);
    } else {
      auto it = stored.begin();
      std::advance(it, rng() % stored.size());
      const auto [sizeIndex, seed] = it->second;
      std::vector<uint8_t> buffer(zkTempStorageBlockSize(sizeIndex));
      if (action < 7) {
        storage.Read(it->first, sizeIndex, buffer.data());
        ASSERT_EQ(Image(sizeIndex, seed), buffer);
        // A plain read leaves model and storage as they were, so the update and the checks below
        // are skipped.
        continue;
      }
      if (action < 9) {
        storage.ReadAndFree(it->first, sizeIndex, buffer.data());
        ASSERT_EQ(Image(sizeIndex, seed), buffer);
      } else {
        storage.Free(it->first, sizeIndex);
      }
      bytes -= zkTempStorageBlockSize(sizeIndex);
      stored.erase(it);
    }
    ASSERT_EQ(bytes, storage.BytesInUse());
    ASSERT_LE(bytes, storage.Capacity());
  }
  // Freeing what is left, in slot order, must bring chunk count and file size back to zero,
  // whatever gaps the random frees left behind.
  for (const auto& [slot, entry] : stored) {
    std::vector<uint8_t> buffer(zkTempStorageBlockSize(entry.first));
    storage.ReadAndFree(slot, entry.first, buffer.data());
    ASSERT_EQ(Image(entry.first, entry.second), buffer);
  }
  EXPECT_EQ(0, storage.BytesInUse());
  EXPECT_EQ(0, storage.ChunkCount());
  EXPECT_EQ(0, storage.FileSize());
}

TEST(ChunkedTempStorage, MixedSizesOnTheFaultFileSystem) {
  TzkFaultFileSystem fs;
  RunMixedWorkload(fs, "/tmp");
}

TEST(ChunkedTempStorage, MixedSizesOnDisk) { RunMixedWorkload(zkPosixFileSystem(), ""); }

TEST(NullTempStorage, RefusesEverything) {
  TzkNullTempStorage storage;
  // Create is accepted; the refusal comes with the first use of a block.
  storage.Create("anywhere");
  EXPECT_EQ(0, storage.Capacity());
  EXPECT_EQ(0, storage.BytesInUse());
  for (uint8_t s = 0; s < zkTempStorageSizeIndexCount; ++s) EXPECT_FALSE(storage.IsAvailable(s));
  std::vector<uint8_t> buffer(4096);
  ExpectCode(zkErrCapabilityNotSupported, [&] { storage.Store(buffer.data(), 0); });
  ExpectCode(zkErrCapabilityNotSupported, [&] { storage.Read(0, 0, buffer.data()); });
  ExpectCode(zkErrCapabilityNotSupported, [&] { storage.ReadAndFree(0, 0, buffer.data()); });
  ExpectCode(zkErrCapabilityNotSupported, [&] { storage.Free(0, 0); });
  // ExpectCode has shown above that this call throws; here the message is compared. It gives the
  // code in hexadecimal and in decimal: $3001 is 12289.
  try {
    storage.Free(0, 0);
  } catch (const EzkBaseException& e) {
    EXPECT_STREQ("Zelkor: Capability not supported. [$3001/12289]", e.what());
  }
}

std::unique_ptr<TzkBaseTempStorage> OtherClass() { return std::make_unique<TzkNullTempStorage>(); }

TEST(TempStorageRegistration, ChunkedClassRegistersUnlessAnotherIs) {
  // Start from no registration, whatever ran before in this process.
  const TzkTempStorageClass saved = zkGetTempStorageClass();
  // The registration belongs to the whole process, so the class found here is taken out for the
  // test and put back at its end.
  if (saved) zkUnregisterTempStorageClass(saved);
  ASSERT_EQ(nullptr, zkGetTempStorageClass());
  EXPECT_EQ(nullptr, zkCreateRegisteredTempStorage(""));

  zkseTemporaryStorageChunkedInit();
  EXPECT_NE(nullptr, zkGetTempStorageClass());
  {
    TzkFaultFileSystem fs;
    // Declared after fs and before storage: locals are destroyed in reverse order, so the storage
    // goes while the override and its file system still exist.
    TzkFileSystemOverride use(fs);
    auto storage = zkCreateRegisteredTempStorage("/tmp");
    ASSERT_NE(nullptr, dynamic_cast<TzkChunkedTempStorage*>(storage.get()));
    const uint32_t slot = storage->Store(Image(0, 1).data(), 0);
    std::vector<uint8_t> back(4096);
    storage->Read(slot, 0, back.data());
    EXPECT_EQ(Image(0, 1), back);
    EXPECT_EQ(kMB, fs.UsedBytes());  // the file lives on the installed file system
    EXPECT_THROW(zkCreateRegisteredTempStorage("/missing"), EzkChunkedTempStorageException);
  }
  zkseTemporaryStorageChunkedShutdown();
  EXPECT_EQ(nullptr, zkGetTempStorageClass());

  // A class registered first stays, also through the chunked unit's end.
  ASSERT_TRUE(zkRegisterTempStorageClass(&OtherClass));
  zkseTemporaryStorageChunkedInit();
  EXPECT_EQ(&OtherClass, zkGetTempStorageClass());
  // The shutdown takes back only the unit's own registration, so the other class must be
  // unregistered by hand below.
  zkseTemporaryStorageChunkedShutdown();
  EXPECT_EQ(&OtherClass, zkGetTempStorageClass());
  zkUnregisterTempStorageClass(&OtherClass);
  EXPECT_EQ(nullptr, zkGetTempStorageClass());
  if (saved) zkRegisterTempStorageClass(saved);
}

}  // namespace
