// The zip writer on the fault file system: a failure of any write, sync or
// close of the output, or of any read of a source, never ends in a
// successful Close, and leaves no output file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "zkplZipTest_support.h"
#include "zkplZipWriter.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStartup.h"
#include "zksrTableWorkload.h"

namespace {

constexpr const char* kPassword = "abcd123456";
constexpr const char* kOutput = "/backup/archive.tmp";

class ZipWriterFaults : public ::testing::Test {
 protected:
  TzkStorageStarted storage_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};
  // Sources: several read chunks and several output buffers (random data
  // does not shrink), a small one, an empty one.
  std::vector<std::string> sources_ = {"/data/big.zk1", "/data/sub/small.zk1", "/data/empty.zk1"};

  void SetUp() override {
    fs_.CreateFolder("/data");
    fs_.CreateFolder("/data/sub");
    fs_.CreateFolder("/backup");
    zkWriteWholeFile(fs_, sources_[0], zkRandomData(2500000, 7));
    zkWriteWholeFile(fs_, sources_[1], zkTableLikeData(20000, 8));
    zkWriteWholeFile(fs_, sources_[2], {});
  }

  struct TzkOutcome {
    bool Closed = false;
    int Files = 0;
    std::string Error;
    std::vector<std::string> Skipped;
  };

  TzkOutcome Run() {
    TzkOutcome outcome;
    TzkZipWriter writer(kOutput, kPassword);
    writer.OnSkippingFile = [&](const std::string& name, const std::string&) { outcome.Skipped.push_back(name); };
    for (const std::string& s : sources_) writer.AddFile(s, s.substr(6));
    try {
      outcome.Files = writer.Close();
      outcome.Closed = true;
    } catch (const EzkBaseException& e) {
      outcome.Error = e.Message();
    }
    return outcome;
  }
};

// Every operation of a kind, failed once or for good, with EIO and ENOSPC.
TEST_F(ZipWriterFaults, NoFailedWriteSyncCloseOrReadEndsInASuccessfulClose) {
  struct TzkKind {
    uint32_t Kind;
    const char* Name;
  };
  for (const TzkKind kind : {TzkKind{TzkFaultFileSystem::opWrite, "write"}, TzkKind{TzkFaultFileSystem::opSync, "sync"},
                             TzkKind{TzkFaultFileSystem::opClose, "close"},
                             TzkKind{TzkFaultFileSystem::opRead, "read"}}) {
    // A clean run counts the operations of the kind.
    fs_.FailOperation(0, 0, false, kind.Kind);
    ASSERT_TRUE(Run().Closed);
    const uint64_t count = fs_.OperationCount();
    ASSERT_GT(count, 0u) << kind.Name;
    if (kind.Kind == TzkFaultFileSystem::opWrite) {
      EXPECT_GT(count, 2u);  // several buffers
    }
    if (kind.Kind == TzkFaultFileSystem::opRead) {
      EXPECT_GT(count, 3u);  // several chunks
    }
    for (const int err : {EIO, ENOSPC})
      for (const bool persistent : {false, true})
        for (uint64_t n = 1; n <= count; ++n) {
          SCOPED_TRACE(std::string(kind.Name) + " #" + std::to_string(n) + " errno " + std::to_string(err) +
                       (persistent ? " persistent" : ""));
          fs_.FailOperation(n, err, persistent, kind.Kind);
          const TzkOutcome outcome = Run();
          fs_.ClearFaults();
          EXPECT_GE(fs_.FaultsInjected(), 1u);
          EXPECT_FALSE(outcome.Closed);
          EXPECT_FALSE(fs_.FileExists(kOutput));
          if (kind.Kind == TzkFaultFileSystem::opRead) {
            // The source being read is named; nothing else is skipped.
            ASSERT_EQ(1u, outcome.Skipped.size());
            EXPECT_NE(sources_.end(), std::find(sources_.begin(), sources_.end(), outcome.Skipped[0]));
          } else {
            EXPECT_TRUE(outcome.Skipped.empty());
          }
        }
  }
}

// A source that cannot be opened is skipped, the others archived; the
// output that cannot be created fails Close.
TEST_F(ZipWriterFaults, AnUnopenableSourceIsSkippedAndAnUncreatableOutputFails) {
  // The output is opened first, then the sources in order.
  fs_.FailOperation(1, EACCES, false, TzkFaultFileSystem::opOpen);
  TzkOutcome outcome = Run();
  EXPECT_FALSE(outcome.Closed);
  EXPECT_NE(std::string::npos, outcome.Error.find("archive.tmp")) << outcome.Error;
  EXPECT_FALSE(fs_.FileExists(kOutput));

  fs_.FailOperation(3, EACCES, false, TzkFaultFileSystem::opOpen);
  outcome = Run();
  EXPECT_TRUE(outcome.Closed);
  EXPECT_EQ(2, outcome.Files);
  EXPECT_EQ(std::vector<std::string>{sources_[1]}, outcome.Skipped);
  EXPECT_TRUE(fs_.FileExists(kOutput));
}

// A clean run through the fault file system writes a valid archive: copied
// out to the disk, both readers accept it.
TEST_F(ZipWriterFaults, TheArchiveWrittenThroughTheLayerIsValid) {
  ASSERT_TRUE(Run().Closed);
  const std::vector<uint8_t> archive = zkReadWholeFile(fs_, kOutput);
  std::vector<std::vector<uint8_t>> contents;
  for (const std::string& s : sources_) contents.push_back(zkReadWholeFile(fs_, s));
  TzkZipTempFolder temp;
  TzkFileSystem* previous = zkSetFileSystem(nullptr);
  std::vector<TzkExpectedEntry> expected;
  zkWriteWholeFile(zkFileSystem(), temp.Path() + "/a.zip", archive);
  for (size_t i = 0; i < sources_.size(); ++i) {
    const std::string path = temp.Path() + "/src" + std::to_string(i);
    zkWriteWholeFile(zkFileSystem(), path, contents[i]);
    expected.push_back({sources_[i].substr(6), path});
  }
  zkSetFileSystem(previous);
  const TzkOracleResult unzip = zkUnzipTest(temp.Path(), temp.Path() + "/a.zip", kPassword);
  EXPECT_TRUE(unzip.Ok()) << unzip.Output;
  const TzkOracleResult python = zkPythonCheck(temp.Path(), temp.Path() + "/a.zip", kPassword, expected, false);
  EXPECT_TRUE(python.Ok()) << python.Output;
}

// A live table may grow while it is read. Past what an entry without ZIP64
// sizes can hold (a lowered limit here), the entry cannot be finished: the
// source is reported as skipped and Close fails without leaving output.
TEST_F(ZipWriterFaults, ASourceGrowingPastItsEntryFailsTheArchive) {
  TzkZipWriter writer(kOutput, kPassword);
  writer.SetZip64LimitForTesting(3000000);  // the 2.5 MB source is not ZIP64
  std::vector<std::string> skipped;
  bool grown = false;
  writer.OnTotalPercentDone = [&](int percent) {
    if (percent > 0 && !grown) {
      grown = true;
      auto file = fs_.Open(sources_[0], TzkOpenOptions{TzkFileAccess::ReadWrite});
      const std::vector<uint8_t> more = zkRandomData(1000000, 9);
      file->WriteAt(more.data(), more.size(), file->Size());
      file->Close();
    }
  };
  writer.OnSkippingFile = [&](const std::string& name, const std::string&) { skipped.push_back(name); };
  for (const std::string& s : sources_) writer.AddFile(s, s.substr(6));
  EXPECT_THROW(writer.Close(), EzkZipException);
  EXPECT_TRUE(grown);
  EXPECT_EQ(std::vector<std::string>{sources_[0]}, skipped);
  EXPECT_FALSE(fs_.FileExists(kOutput));
}

// An event handler that raises (the window giving up) ends the run like any
// failure: the exception passes through Close and no output is left.
TEST_F(ZipWriterFaults, AnEventHandlerThatRaisesLeavesNoOutput) {
  TzkZipWriter writer(kOutput, kPassword);
  writer.OnStartZip = [&](const std::string& name) {
    if (name == sources_[1]) zkAbort();
  };
  for (const std::string& s : sources_) writer.AddFile(s, s.substr(6));
  EXPECT_THROW(writer.Close(), EAbort);
  EXPECT_FALSE(fs_.FileExists(kOutput));
}

}  // namespace
