// The zip writer on the real disk, judged by `unzip -t` and Python's
// zipfile: contents, CRCs, times, names, ZIP64 and the password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zkplZipTest_support.h"
#include "zkplZipWriter.h"
#include "zksrFileSystem.h"
#include "zksrStartup.h"
#include "zksrTableWorkload.h"

namespace {

constexpr const char* kWriterPassword = "abcd123456";

struct TzkEvents {
  std::vector<std::string> Started;
  std::vector<int> Percents;
  std::vector<std::pair<std::string, std::string>> Skipped;
  std::vector<int> Completed;

  void Bind(TzkZipWriter& w) {
    w.OnStartZip = [this](const std::string& name) { Started.push_back(name); };
    w.OnTotalPercentDone = [this](int percent) { Percents.push_back(percent); };
    w.OnSkippingFile = [this](const std::string& name, const std::string& reason) {
      Skipped.emplace_back(name, reason);
    };
    w.OnZipComplete = [this](int files) { Completed.push_back(files); };
  }
};

class ZipWriterDisk : public ::testing::Test {
 protected:
  TzkStorageStarted storage_;
  TzkZipTempFolder temp_;
  std::string root_ = temp_.Path() + "/data";
  std::string archive_ = temp_.Path() + "/backup.zip.tmp";
  // The sources added so far, in order, with their entries.
  std::vector<std::pair<std::string, std::string>> sources_;  // path, entry name (8-bit)

  void SetUp() override { zkFileSystem().CreateFolder(root_); }

  // Writes a file under the data folder (8-bit relative name) and notes it
  // as a source.
  void Source(const std::string& relative, const std::vector<uint8_t>& bytes) {
    const std::string path = root_ + "/" + relative;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      const std::string folder = root_ + "/" + relative.substr(0, slash);
      if (!zkFileSystem().FolderExists(folder)) zkFileSystem().CreateFolder(folder);
    }
    zkWriteWholeFile(zkFileSystem(), path, bytes);
    sources_.emplace_back(path, relative);
  }

  // The tree of the tests: sub-folders, an empty file, a 5 MB random file,
  // a non-ASCII name (code page 1252 "Müller").
  void MakeTree() {
    Source("Hotel.zk1", zkTableLikeData(300000, 1));
    Source("empty.zk1", {});
    Source("big/random.zk1", zkRandomData(5 * 1000 * 1000, 2));
    Source("sub/deeper/Guest.zk1", zkTableLikeData(70000, 3));
    Source("sub/M\xFCller.zk1", zkTableLikeData(5000, 4));
  }

  std::vector<TzkExpectedEntry> Expected() const {
    std::vector<TzkExpectedEntry> expected;
    for (const auto& [path, name] : sources_) expected.push_back({zkFileNameToOS(name), zkFileNameToOS(path)});
    return expected;
  }

  int Zip(TzkEvents* events = nullptr, uint64_t zip64Limit = 0xFFFFFFFFu) {
    TzkZipWriter writer(archive_, kWriterPassword);
    writer.SetZip64LimitForTesting(zip64Limit);
    if (events) events->Bind(writer);
    for (const auto& [path, name] : sources_) writer.AddFile(path, name);
    return writer.Close();
  }

  void ExpectAccepted(bool checkTimes = true) {
    const TzkOracleResult unzip = zkUnzipTest(temp_.Path(), archive_, kWriterPassword);
    EXPECT_TRUE(unzip.Ok()) << unzip.Output;
    const TzkOracleResult python = zkPythonCheck(temp_.Path(), archive_, kWriterPassword, Expected(), checkTimes);
    EXPECT_TRUE(python.Ok()) << python.Output;
  }

  std::vector<uint8_t> ArchiveBytes() { return zkReadWholeFile(zkFileSystem(), archive_); }
};

// Signature of the ZIP64 end-of-central-directory record.
bool HasZip64End(const std::vector<uint8_t>& bytes) {
  // The locator (20 bytes) sits right before the 22-byte end record.
  return bytes.size() >= 42 && zkLoadLE32(bytes.data() + bytes.size() - 42) == 0x07064B50;
}

TEST_F(ZipWriterDisk, BothReadersAcceptTheTreeWithItsContentsCrcsAndTimes) {
  MakeTree();
  TzkEvents events;
  EXPECT_EQ(5, Zip(&events));
  ExpectAccepted();

  // No ZIP64 for a small archive: a plain end record with the count.
  const std::vector<uint8_t> bytes = ArchiveBytes();
  ASSERT_GE(bytes.size(), 22u);
  EXPECT_FALSE(HasZip64End(bytes));
  EXPECT_EQ(0x06054B50u, zkLoadLE32(bytes.data() + bytes.size() - 22));
  EXPECT_EQ(5, zkLoadLE16(bytes.data() + bytes.size() - 22 + 10));

  // Events: each source starts in order, the percentage climbs to 100,
  // nothing is skipped, the completion counts the files.
  std::vector<std::string> paths;
  for (const auto& s : sources_) paths.push_back(s.first);
  EXPECT_EQ(paths, events.Started);
  ASSERT_FALSE(events.Percents.empty());
  for (size_t i = 1; i < events.Percents.size(); ++i) EXPECT_LT(events.Percents[i - 1], events.Percents[i]);
  EXPECT_EQ(100, events.Percents.back());
  EXPECT_TRUE(events.Skipped.empty());
  EXPECT_EQ(std::vector<int>{5}, events.Completed);
}

TEST_F(ZipWriterDisk, AWrongPasswordIsRefusedByBothReaders) {
  MakeTree();
  Zip();
  EXPECT_FALSE(zkUnzipTest(temp_.Path(), archive_, "abcd123457").Ok());
  const TzkOracleResult python = zkPythonCheck(temp_.Path(), archive_, "wrong00000", Expected(), false, true);
  EXPECT_TRUE(python.Ok()) << python.Output;
}

// ZIP64 forced for everything (limit 0), and a lowered limit that the big
// file's size, the later offsets and the directory's offset cross, as a
// 4 GiB archive crosses the real one.
TEST_F(ZipWriterDisk, Zip64ArchivesAreAccepted) {
  for (const uint64_t limit : {uint64_t{0}, uint64_t{3000000}}) {
    SCOPED_TRACE(limit);
    sources_.clear();
    MakeTree();
    EXPECT_EQ(5, Zip(nullptr, limit));
    ExpectAccepted();
    const std::vector<uint8_t> bytes = ArchiveBytes();
    EXPECT_TRUE(HasZip64End(bytes));
    // The big file is ZIP64 from its local header on (8-byte sizes in its
    // descriptor); the first small one only when forced.
    EXPECT_EQ(limit == 0 ? 45 : 20, zkLoadLE16(bytes.data() + 4));
  }
}

// More than 65535 entries need the ZIP64 end record without any size or
// offset being large.
TEST_F(ZipWriterDisk, SixtyFiveThousandEntriesGetAZip64EndRecord) {
  Source("one.zk1", zkTableLikeData(100, 5));
  const std::string path = sources_[0].first;
  sources_.clear();
  for (int i = 0; i < 65536; ++i) sources_.emplace_back(path, "f/" + std::to_string(i) + ".zk1");
  EXPECT_EQ(65536, Zip());
  ExpectAccepted(false);
  const std::vector<uint8_t> bytes = ArchiveBytes();
  EXPECT_TRUE(HasZip64End(bytes));
  EXPECT_EQ(0xFFFF, zkLoadLE16(bytes.data() + bytes.size() - 22 + 10));
}

TEST_F(ZipWriterDisk, AMissingSourceIsSkippedWithItsReasonAndTheRestArchived) {
  MakeTree();
  const std::string missing = root_ + "/gone.zk1";
  TzkEvents events;
  TzkZipWriter writer(archive_, kWriterPassword);
  events.Bind(writer);
  writer.AddFile(sources_[0].first, sources_[0].second);
  writer.AddFile(missing, "gone.zk1");
  for (size_t i = 1; i < sources_.size(); ++i) writer.AddFile(sources_[i].first, sources_[i].second);
  EXPECT_EQ(5, writer.Close());
  ASSERT_EQ(1u, events.Skipped.size());
  EXPECT_EQ(missing, events.Skipped[0].first);
  EXPECT_NE(std::string::npos, events.Skipped[0].second.find("gone.zk1")) << events.Skipped[0].second;
  EXPECT_EQ(std::vector<int>{5}, events.Completed);
  EXPECT_EQ(100, events.Percents.back());
  ExpectAccepted();
}

TEST_F(ZipWriterDisk, AnEmptyListMakesAValidEmptyArchive) {
  TzkEvents events;
  EXPECT_EQ(0, Zip(&events));
  EXPECT_EQ(22u, ArchiveBytes().size());
  EXPECT_EQ(std::vector<int>{0}, events.Completed);
  EXPECT_EQ((std::vector<int>{0, 100}), events.Percents);
  const TzkOracleResult python = zkPythonCheck(temp_.Path(), archive_, kWriterPassword, {});
  EXPECT_TRUE(python.Ok()) << python.Output;
}

TEST_F(ZipWriterDisk, EntryNamesMustBeRelativePathsWithoutDotDot) {
  TzkZipWriter writer(archive_, kWriterPassword);
  for (const char* bad : {"", "/etc/passwd", "../up.zk1", "a/../../b.zk1", "a//b.zk1", "a/", "./a.zk1",
                          "a\\b.zk1", "C:/x.zk1", "a/./b.zk1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(writer.AddFile(root_ + "/x", bad), EzkZipException);
  }
  for (const char* good : {"a.zk1", "sub/deeper/b.zk1", "..a.zk1", "a..b/c.zk1"}) {
    SCOPED_TRACE(good);
    EXPECT_NO_THROW(writer.AddFile(root_ + "/x", good));
  }
}

TEST_F(ZipWriterDisk, CloseRunsOnce) {
  MakeTree();
  Zip();
  TzkZipWriter writer(archive_, kWriterPassword);
  writer.Close();
  EXPECT_THROW(writer.Close(), EAssertionFailed);
  EXPECT_THROW(writer.AddFile(root_ + "/x", "x"), EAssertionFailed);
}

}  // namespace
