// Opening damaged table files: the fuzz entry over many mutations of real
// table files (block 0, its sections, sub-headers and their overflow
// block, the free block map, stream chains) and over random bytes. A
// damaged file may only fail with a coded engine error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseTableFileTestSupport.h"
#include "zkTestSample.h"

namespace {

class TableFileFuzzTest : public TableFileTest {
 protected:
  // A table file that has every header structure: streams ("DICT", user
  // streams over several blocks, the map), 40 sub-headers (so an overflow
  // block) and a free block map. Returns its bytes.
  std::vector<uint8_t> MakeSeed(const std::string& path, const std::string& encryption) {
    TzkDataDictionary dictionary;
    TzkBaseFile& file = Create(path, 0, encryption);
    {
      TzkTestTransaction t(manager_);
      auto engine = TzkBaseStreamEngine::CreateForDictionary(dictionary, MainAccess(file), &t);
      TzkMemoryStream dict;
      const std::vector<uint8_t> dictBytes(700, 0x44);
      dict.WriteBuffer(dictBytes.data(), static_cast<int64_t>(dictBytes.size()));
      EXPECT_EQ(engine->WriteStream(t, "DICT", dict), 0u);
      for (int i = 0; i < 3; ++i) {
        TzkMemoryStream s;
        std::vector<uint8_t> bytes(static_cast<size_t>(3000 * (i + 1)), static_cast<uint8_t>(i));
        s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(engine->WriteStream(t, "User" + std::to_string(i), s), 0u);
      }
      for (int32_t id = 1; id <= 40; ++id) {
        std::unique_ptr<TzkBaseFileHeaderAccess> h = SubAccess(file, id).OpenHeader(&t, true);
        h->FindSection("Data", 16, false, true);
      }
      std::unique_ptr<TzkBaseFileHeaderAccess> h = MainAccess(file).OpenHeader(&t, true);
      std::vector<TzkBlockRelease> releases(24);
      std::vector<uint8_t*> blocks;
      for (auto& r : releases) blocks.push_back(h->AllocateBlock(t, 2, r));
      for (uint8_t* b : blocks) h->FreeBlock(t, b);
      releases.clear();
      h.reset();
      t.Commit();
    }
    const int64_t size = fs_.GetInfo(path)->Size;
    Close(file);
    return ReadRaw(path, 0, static_cast<size_t>(size));
  }
};

// One mutation of a seed.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& seed, std::mt19937& rng) {
  std::vector<uint8_t> data = seed;
  const size_t blocks = data.size() / 4096;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const int32_t interesting[] = {-2,
                                 -1,
                                 0,
                                 1,
                                 2,
                                 3,
                                 20,
                                 21,
                                 31,
                                 32,
                                 static_cast<int32_t>(blocks),
                                 static_cast<int32_t>(blocks) - 1,
                                 static_cast<int32_t>(blocks) + 1,
                                 255,
                                 256,
                                 4091,
                                 4092,
                                 65535,
                                 0x7FFF,
                                 0x7FFFFFFE,
                                 0x7FFFFFFF,
                                 INT32_MIN};
  const int rounds = 1 + static_cast<int>(pick(4));
  for (int round = 0; round < rounds; ++round) {
    switch (pick(7)) {
      case 0:  // bytes of block 0's fixed fields
        data[pick(260)] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1: {  // a field of block 0 or of its sections, an interesting value
        const size_t offset = pick(2) == 0 ? pick(65) * 4 : 4096 - 300 + pick(296);
        zkStoreLEInt32(data.data() + offset, interesting[pick(std::size(interesting))]);
        break;
      }
      case 2: {  // the directory and the section data of block 0
        const size_t offset = pick(2) == 0 ? 256 + pick(64) : 3700 + pick(395);
        data[offset] = static_cast<uint8_t>(rng());
        break;
      }
      case 3: {  // a header field of another block, an interesting value
        const size_t block = 1 + pick(blocks - 1);
        const uint32_t fields[] = {0, 4, 16, 20, 22, 24, 28, 32, 36, 4092};
        zkStoreLEInt32(data.data() + block * 4096 + fields[pick(std::size(fields))],
                       interesting[pick(std::size(interesting))]);
        break;
      }
      case 4: {  // random bytes anywhere
        for (int i = 0; i < 8; ++i) data[pick(data.size())] = static_cast<uint8_t>(rng());
        break;
      }
      case 5:  // a shorter or longer file
        data.resize(pick(2) == 0 ? pick(data.size() + 1) : data.size() + pick(3 * 4096));
        if (data.size() < 4096 * 2) return data;
        break;
      default: {  // a block copied over another one
        const size_t from = pick(blocks), to = 1 + pick(blocks - 1);
        std::memmove(data.data() + to * 4096, seed.data() + from * 4096, 4096);
        break;
      }
    }
  }
  return data;
}

TEST_F(TableFileFuzzTest, SeedsOpenAndExerciseCleanly) {
  for (const std::string encryption : {"", "wd2fQhonpmn"}) {
    std::vector<uint8_t> seed = MakeSeed("/seed" + std::to_string(encryption.size()) + ".zk1", encryption);
    EXPECT_EQ(zkTableFileOpenFuzzEntry(seed.data(), seed.size()), 0);
    seed.push_back(1);  // the control byte: change, commit, open again
    EXPECT_EQ(zkTableFileOpenFuzzEntry(seed.data(), seed.size()), 0);
  }
}

TEST_F(TableFileFuzzTest, MutatedTableFilesFailOnlyWithEngineErrors) {
  std::vector<std::vector<uint8_t>> seeds = {MakeSeed("/plain.zk1", ""), MakeSeed("/enc.zk1", "wd2fQhonpmn")};
  // Under the sanitizers every ninth input of each series runs (nine is
  // prime to the eight that pick the seed and the two that add the commit,
  // so each kind still comes up); every input is made either way, so the
  // ones that run are those the optimised run sees at the same places.
  const uint64_t stride = zkTestSampleStride(9);
  const int iterations = 2500;
  int ran = 0;
  std::mt19937 rng(20706);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    // Mostly the plain seed: mutations of an encrypted file's blocks mostly
    // end at their check values.
    const std::vector<uint8_t>& seed = seeds[i % 8 == 7 ? 1 : 0];
    std::vector<uint8_t> input = Mutate(seed, rng);
    // Every other input asks for the changes and the commit as well.
    if (i % 2 == 0 && input.size() % 512 == 0) input.push_back(1);
    if (static_cast<uint64_t>(i) % stride != 0) continue;
    ++ran;
    ASSERT_NO_THROW(zkTableFileOpenFuzzEntry(input.data(), input.size())) << "iteration " << i;
  }
  // Random inputs, some with a valid signature.
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> input(static_cast<size_t>(rng() % (6 * 4096)));
    for (uint8_t& b : input) b = static_cast<uint8_t>(rng());
    if (input.size() >= 4 && i % 2 == 0) std::memcpy(input.data(), i % 4 == 0 ? "ZK!2" : "ZK!1", 4);
    if (static_cast<uint64_t>(i) % stride != 0) continue;
    ++ran;
    ASSERT_NO_THROW(zkTableFileOpenFuzzEntry(input.data(), input.size())) << "random input " << i;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("iterations", ran);
  RecordProperty("seconds", static_cast<int>(seconds));
}

}  // namespace
