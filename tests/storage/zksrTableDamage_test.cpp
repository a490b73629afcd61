// The damage test: seeded damages of sound tables (bit flips, random bytes,
// truncation, zeroed or copied blocks, header words at edge values) are
// opened and read whole (records both ways, both indexes both ways, each
// record by its index entries, every BLOB) in a child process. Each outcome
// must be a clean coded error, identical data, or data the checker flags
// (or, for plain tables, damage that lies wholly in stored values, which a
// plain table has no means to detect). A read that returns other data while
// the checker calls the table sound, a crash, a sanitizer report or a hang
// is a failure.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <random>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zkseEncryptionEngineBlowfishRC4.h"
#include "zkseHeaderAccess.h"
#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTableChecker.h"
#include "zksrTableWorkload.h"
#include "zksrTestTable.h"

namespace {

using TzkBytes = std::vector<uint8_t>;
constexpr uint8_t kDamageEngines = zkTableRecords | zkTableIndices | zkTableBlobs;
const char* const kDamagePath = "/db/t.zk1";

// Per table. The sanitizer build reads in the test process itself (a
// crash or report ends the whole run anyway, and forking the sanitized
// process is slow) and runs fewer damages.
#ifdef ZK_ADDRESS_SANITIZER
constexpr int kIterations = 40;
constexpr bool kFork = false;
#else
constexpr int kIterations = 100;
constexpr bool kFork = true;
#endif

// Child exit codes.
enum TzkOutcome : int {
  zkOutIdentical = 10,
  zkOutCleanError = 11,
  zkOutFlagged = 12,
  zkOutPayloadOnly = 13,
  zkOutSilent = 14,  // the failure: other data, checker silent, damage outside the payload
};

struct TzkTableKind {
  const char* Name;
  TzkWorkloadLayout Layout;
  bool Encrypted;
};
const TzkTableKind kKinds[] = {{"plain static/simple", TzkWorkloadLayout::StaticSimple, false},
                               {"plain variable/segmented", TzkWorkloadLayout::VariableSegmented, false},
                               {"encrypted variable/segmented", TzkWorkloadLayout::VariableSegmented, true}};

TzkTableFileOptions OptionsOf(const TzkTableKind& kind) {
  TzkTableFileOptions options;
  if (kind.Encrypted) {
    options.Encryption = zkBlowfishRC4EngineName;
    options.Keys = {"damage key"};
  }
  return options;
}

// One damage: the changed file and the file byte ranges it touched (empty
// when it cannot be confined to bytes, e.g. truncation).
struct TzkDamage {
  std::string Text;
  TzkBytes File;
  std::vector<std::pair<size_t, size_t>> Ranges;  // offset, length
  bool Structural = false;                        // truncation, whole blocks
};

TzkDamage MakeDamage(const TzkBytes& sound, uint32_t blockSize, std::mt19937& random) {
  TzkDamage d;
  d.File = sound;
  const size_t blocks = sound.size() / blockSize;
  auto pickBlock = [&] { return static_cast<size_t>(random() % blocks); };
  switch (random() % 6) {
    case 0: {  // bit flips
      const int flips = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < flips; ++i) {
        const size_t at = random() % sound.size();
        d.File[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        d.Ranges.emplace_back(at, 1);
      }
      d.Text = zkFormat("%d bit flips from %d", flips, static_cast<int64_t>(d.Ranges[0].first));
      break;
    }
    case 1: {  // random bytes
      const size_t length = 1 + random() % 16;
      const size_t at = random() % (sound.size() - length);
      for (size_t i = 0; i < length; ++i) d.File[at + i] = static_cast<uint8_t>(random());
      d.Ranges.emplace_back(at, length);
      d.Text = zkFormat("%d random bytes at %d", static_cast<int64_t>(length), static_cast<int64_t>(at));
      break;
    }
    case 2: {  // truncation
      const size_t size = (random() % 2) ? pickBlock() * blockSize : random() % sound.size();
      d.File.resize(size);
      d.Structural = true;
      d.Text = zkFormat("truncated to %d", static_cast<int64_t>(size));
      break;
    }
    case 3: {  // a zeroed block
      const size_t b = pickBlock();
      std::fill(d.File.begin() + static_cast<std::ptrdiff_t>(b * blockSize),
                d.File.begin() + static_cast<std::ptrdiff_t>((b + 1) * blockSize), 0);
      d.Structural = true;
      d.Text = zkFormat("block %d zeroed", static_cast<int64_t>(b));
      break;
    }
    case 4: {  // a block copied over another
      const size_t from = pickBlock(), to = pickBlock();
      std::copy(sound.begin() + static_cast<std::ptrdiff_t>(from * blockSize),
                sound.begin() + static_cast<std::ptrdiff_t>((from + 1) * blockSize),
                d.File.begin() + static_cast<std::ptrdiff_t>(to * blockSize));
      d.Structural = true;
      d.Text = zkFormat("block %d copied over block %d", static_cast<int64_t>(from), static_cast<int64_t>(to));
      break;
    }
    default: {  // a header word at an edge value
      static const int32_t kEdges[] = {0, -1, 1, 2147483647, -2147483647 - 1, 65535, 65536};
      const size_t b = pickBlock();
      const size_t at = b * blockSize + 4 * (random() % (b == 0 ? 64 : 10));
      const int32_t value = kEdges[random() % (sizeof kEdges / sizeof kEdges[0])];
      zkStoreLEInt32(d.File.data() + at, value);
      d.Ranges.emplace_back(at, 4);
      d.Text = zkFormat("word at %d set to %d", static_cast<int64_t>(at), value);
      break;
    }
  }
  return d;
}

// The damage split by the payload: the file with only the damaged bytes
// that lie outside the payload ranges, and whether any damaged byte lies in
// one. Structural damages have no such split.
struct TzkPayloadSplit {
  bool TouchesPayload = false;
  TzkBytes WithoutPayloadDamage;
};

TzkPayloadSplit SplitByPayload(const TzkDamage& d, const std::vector<std::pair<size_t, size_t>>& payload,
                               const TzkBytes& sound) {
  TzkPayloadSplit split;
  if (d.Structural || payload.empty()) return split;
  split.WithoutPayloadDamage = sound;
  for (const auto& [offset, length] : d.Ranges) {
    for (size_t at = offset; at < offset + length; ++at) {
      if (d.File[at] == sound[at]) continue;
      auto it = std::upper_bound(payload.begin(), payload.end(), std::make_pair(at, SIZE_MAX));
      const bool inPayload = it != payload.begin() && at < std::prev(it)->first + std::prev(it)->second;
      if (inPayload)
        split.TouchesPayload = true;
      else
        split.WithoutPayloadDamage[at] = d.File[at];
    }
  }
  return split;
}

// Opens the table and reads its content (raises the engines' errors).
TzkBytes ReadContent(const TzkTableKind& kind, const TzkDataDictionary& dictionary, bool* flagged) {
  TzkBufferManager manager("");
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, kDamagePath, kDamageEngines, OptionsOf(kind));
  TzkBytes content = zkReadTableContent(*table);
  if (flagged) *flagged = !zkCheckTable(*table).Findings.empty();
  return content;
}

// Opens and reads the damaged table, answers an outcome. Other data with
// the checker silent is payload-only when the damage touched the payload
// and the same file without the payload part of the damage reads the same
// as the sound table.
int ReadDamaged(const TzkTableKind& kind, const TzkDataDictionary& dictionary, const TzkBytes& expected,
                const TzkPayloadSplit& split, TzkFaultFileSystem& fs) {
  int code = zkOutCleanError;
  try {
    TzkStorageUnits units;
    bool flagged = false;
    const TzkBytes content = ReadContent(kind, dictionary, nullptr);
    if (content == expected) {
      code = zkOutIdentical;
    } else {
      static_cast<void>(ReadContent(kind, dictionary, &flagged));
      if (flagged) {
        code = zkOutFlagged;
      } else if (!split.TouchesPayload) {
        code = zkOutSilent;
      } else {
        zkWriteWholeFile(fs, kDamagePath, split.WithoutPayloadDamage);
        try {
          code = ReadContent(kind, dictionary, nullptr) == expected ? zkOutPayloadOnly : zkOutSilent;
        } catch (const EzkBaseException&) {
          code = zkOutSilent;
        }
      }
    }
  } catch (const EzkBaseException&) {
    code = zkOutCleanError;
  } catch (...) {
    code = 20;  // a foreign exception is no clean error
  }
  return code;
}

// The same in a child process; a hang ends the child with SIGALRM.
[[noreturn]] void ReadInChild(const TzkTableKind& kind, const TzkDataDictionary& dictionary, const TzkBytes& expected,
                              const TzkPayloadSplit& split, TzkFaultFileSystem& fs) {
  alarm(60);
  _exit(ReadDamaged(kind, dictionary, expected, split, fs));
}

TEST(TableDamage, DamagedTablesGiveAnErrorTheSameDataOrAFinding) {
  TzkFaultFileSystem fs;
  TzkFileSystemOverride use(fs);
  fs.CreateFolder("/db");
  std::map<std::string, int> counts;
  int failures = 0;
  for (const TzkTableKind& kind : kKinds) {
    TzkDataDictionary dictionary;
    zkMakeWorkloadDictionary(dictionary, kind.Layout);
    TzkBytes sound, expected;
    std::vector<std::pair<size_t, size_t>> payload;
    uint32_t blockSize = 0;
    {
      TzkStorageUnits units;
      TzkBufferManager manager("");
      zkBuildWorkloadTable(manager, dictionary, kDamagePath, OptionsOf(kind), 120, 5);
      std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, kDamagePath, kDamageEngines, OptionsOf(kind));
      TzkTableCheckOptions options;
      options.CollectPayload = true;
      const TzkTableCheckResult check = zkCheckTable(*table, nullptr, options);
      ASSERT_TRUE(check.Findings.empty()) << zkFindingsText(check.Findings);
      expected = zkReadTableContent(*table);
      blockSize = table->File().BlockSize();
      if (!kind.Encrypted)
        for (const TzkPayloadRange& r : check.Payload)
          payload.emplace_back(size_t{r.Block} * blockSize + r.Offset, r.Length);
      std::sort(payload.begin(), payload.end());
      table->Close();
      sound = zkReadWholeFile(fs, kDamagePath);
    }
    // The storage is shut down here, so no engine thread runs while the
    // children are forked; each child starts its own.
    std::mt19937 random(20261212u + static_cast<uint32_t>(kind.Layout) * 7 + (kind.Encrypted ? 1 : 0));
    for (int i = 0; i < kIterations; ++i) {
      const TzkDamage d = MakeDamage(sound, blockSize, random);
      zkWriteWholeFile(fs, kDamagePath, d.File);
      const TzkPayloadSplit split = SplitByPayload(d, payload, sound);
      int status = 0;
      if (kFork) {
        std::cout.flush();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) ReadInChild(kind, dictionary, expected, split, fs);
        ASSERT_EQ(waitpid(child, &status, 0), child);
      } else {
        status = ReadDamaged(kind, dictionary, expected, split, fs) << 8;  // as an exit status
      }
      std::string outcome;
      bool failed = false;
      if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
          case zkOutIdentical: outcome = "identical data"; break;
          case zkOutCleanError: outcome = "clean error"; break;
          case zkOutFlagged: outcome = "other data, flagged by the checker"; break;
          case zkOutPayloadOnly: outcome = "other data, damage only in stored values"; break;
          case zkOutSilent: outcome = "SILENT other data"; failed = true; break;
          default: outcome = zkFormat("exit %d", WEXITSTATUS(status)); failed = true; break;
        }
      } else {
        outcome = WIFSIGNALED(status) ? zkFormat("signal %d", WTERMSIG(status)) : std::string("abnormal end");
        failed = true;
      }
      ++counts[std::string(kind.Name) + ": " + outcome];
      if (failed) {
        ++failures;
        std::string where;
        for (const auto& [offset, length] : d.Ranges) {
          const size_t b = offset / blockSize;
          where += zkFormat(" [block %d +%d len %d \"%s\"]", static_cast<int64_t>(b),
                            static_cast<int64_t>(offset % blockSize), static_cast<int64_t>(length),
                            std::string(reinterpret_cast<const char*>(sound.data() + b * blockSize), 4));
        }
        ADD_FAILURE() << kind.Name << ", iteration " << i << ", " << d.Text << ": " << outcome << where;
      }
    }
  }
  for (const auto& [what, n] : counts) std::cout << zkFormat("table damage: %s: %d", what, n) << std::endl;
  ::testing::Test::RecordProperty("DamageFailures", failures);
}

}  // namespace
