/*
 * Checks the file system layer by running one contract suite against both the real disk and the
 * fault-injecting file system, then testing what is special to each. The contract tests reach
 * their environment through the common base type and work below a root folder of their own. The
 * fault tests first make a durable starting state, which takes a data sync for the content and a
 * folder sync for the name. They then change something, inject an error or a crash, and read the
 * result back through a new handle.
 */
#include "zksrFileSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <limits>

#include "zkllClock.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystemPosix.h"

namespace {

// Runs `op` and checks that it raises the layer's exception with `code` and
// the OS error `osError`.
void ExpectFsError(TzkErrorCode code, int osError, const std::function<void()>& op) {
  // Other exception types are not caught here and fail the test through GoogleTest. ADD_FAILURE
  // does not throw, so the caller goes on after a missing exception.
  try {
    op();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const EzkFileSystemException& e) {
    EXPECT_EQ(code, e.GetErrorCode()) << e.what();
    EXPECT_EQ(osError, e.GetOSError()) << e.what();
  }
}

// A literal passed here ends at its first zero byte, because it is converted to a string_view by
// length search.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The generator is seeded, so the same size and seed give the same bytes on each run and a failure
// can be repeated.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The last member asks for write-through. It is false in these four sets, so what is written
// through them needs a sync to survive a crash.
constexpr TzkOpenOptions kCreateNew{TzkFileAccess::ReadWrite, TzkFileCreation::CreateNew, false};
constexpr TzkOpenOptions kCreateAlways{TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false};
constexpr TzkOpenOptions kOpenRW{TzkFileAccess::ReadWrite, TzkFileCreation::OpenExisting, false};
constexpr TzkOpenOptions kOpenRead{TzkFileAccess::Read, TzkFileCreation::OpenExisting, false};

// Uses a handle of its own, so it shows what the file system holds and not the state of the handle
// under test. ReadExactAt raises an error if fewer bytes arrive than Size promised.
std::vector<uint8_t> ReadAll(TzkFileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, kOpenRead);
  std::vector<uint8_t> data(static_cast<size_t>(file->Size()));
  file->ReadExactAt(data.data(), data.size(), 0);
  return data;
}

// Empties an existing file first and syncs neither the data nor the name. Crash tests depend on
// that, so a sync added here would change what they prove.
void WriteFile(TzkFileSystem& fs, const std::string& path, const std::vector<uint8_t>& data) {
  auto file = fs.Open(path, kCreateAlways);
  file->WriteAt(data.data(), data.size(), 0);
  file->Close();
}

// ---- Environments of the contract suite ---------------------------------------------

struct TzkPosixEnv {
  TzkPosixFileSystem Fs;
  std::string Root;
  TzkPosixEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zksrfs_XXXXXX").string();
    // mkdtemp writes the final name into pattern, so the string is copied to Root after the call.
    // An empty Root marks failure.
    Root = ::mkdtemp(pattern.data()) ? pattern : std::string();
    // Going on with an empty Root would turn Path("a") into "/a" and let the tests work in the
    // root directory of the machine.
    if (Root.empty()) throw std::runtime_error("mkdtemp failed");
  }
  ~TzkPosixEnv() { std::filesystem::remove_all(Root); }
  // Replaces the whole mode by read permission for owner, group and others, so the owner loses
  // write permission too.
  void MakeReadOnly(const std::string& path) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  }
  // The superuser writes read-only files anyway.
  bool EnforcesPermissions() const { return ::geteuid() != 0; }
};

struct TzkFaultEnv {
  TzkFaultFileSystem Fs;
  std::string Root = "/work";
  // The root folder has to be made here, before a test creates anything below it.
  TzkFaultEnv() { Fs.CreateFolder(Root); }
  void MakeReadOnly(const std::string& path) { Fs.SetReadOnly(path, true); }
  // Read-only is enforced by the fault file system itself, so the check applies whichever user
  // runs the tests.
  bool EnforcesPermissions() const { return true; }
};

// GoogleTest builds a new fixture for each test, and with it a new environment. The root folder
// thus starts empty, and tests can expect exact entry counts from ListFolder.
template <class Env>
class FileSystemContract : public ::testing::Test {
 protected:
  Env env_;
  // Returns the base type, so the contract tests can use only what both implementations offer.
  TzkFileSystem& fs() { return env_.Fs; }
  std::string Path(std::string_view name) const { return env_.Root + "/" + std::string(name); }
};

using Environments = ::testing::Types<TzkPosixEnv, TzkFaultEnv>;
class EnvNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, TzkPosixEnv> ? "Posix" : "Fault";
  }
};
// Each TYPED_TEST below runs once per environment, with Posix or Fault in its name.
TYPED_TEST_SUITE(FileSystemContract, Environments, EnvNames);

// ---- Contract suite ----------------------------------------------------------------------

TYPED_TEST(FileSystemContract, PositionalReadWriteAndEndOfFile) {
  auto file = this->fs().Open(this->Path("data.bin"), kCreateNew);
  EXPECT_EQ(this->Path("data.bin"), file->Name());
  file->WriteAt("hello", 5, 0);
  // Writing at 10 after 5 bytes leaves a gap at 5 to 9, which must read as zeros and count in the
  // size: 10 + 5 = 15.
  file->WriteAt("world", 5, 10);
  EXPECT_EQ(15, file->Size());

  char buffer[20] = {};
  // A read that crosses the end returns the 15 bytes there are. One that starts at or past the end
  // returns 0 and is no error.
  EXPECT_EQ(15u, file->ReadAt(buffer, sizeof buffer, 0));
  EXPECT_EQ(std::string("hello\0\0\0\0\0world", 15), std::string(buffer, 15));
  EXPECT_EQ(0u, file->ReadAt(buffer, sizeof buffer, 15));
  EXPECT_EQ(0u, file->ReadAt(buffer, sizeof buffer, 1000));
  // From offset 10 there are 5 bytes and 10 are asked for. The OS error is 0 because reaching the
  // end is not a failure of the operating system.
  ExpectFsError(zkFsErrRead, 0, [&] { file->ReadExactAt(buffer, 10, 10); });

  // A large transfer arrives whole.
  const auto big = Pattern(3 << 20, 7);
  file->WriteAt(big.data(), big.size(), 4096);
  std::vector<uint8_t> back(big.size());
  file->ReadExactAt(back.data(), back.size(), 4096);
  EXPECT_EQ(big, back);
  file->DataSync();
  EXPECT_FALSE(file->HasFailed());
  file->Close();
  EXPECT_FALSE(file->IsOpen());
  file->Close();  // a second close does nothing
  // Using a closed handle is a programming error and raises an assertion, not the layer's file
  // system exception.
  EXPECT_THROW(file->ReadAt(buffer, 1, 0), EAssertionFailed);
}

// The cases share one folder and run in order. The case that empties "existing" has to stay last,
// after those that expect its 100 bytes, and the failed opens must not leave a file called
// "missing".
TYPED_TEST(FileSystemContract, OpenAndCreateModes) {
  WriteFile(this->fs(), this->Path("existing"), Pattern(100, 1));
  this->fs().CreateFolder(this->Path("folder"));
  struct Case {
    const char* name;
    TzkOpenOptions options;
    int osError;     // 0: opens
    int64_t size;    // size after opening
  } cases[] = {
      {"missing", kOpenRW, ENOENT, 0},
      {"missing", {TzkFileAccess::Read, TzkFileCreation::OpenExisting, false}, ENOENT, 0},
      {"existing", kCreateNew, EEXIST, 0},
      {"existing", kOpenRW, 0, 100},
      {"existing", kOpenRead, 0, 100},
      {"folder", kOpenRead, EISDIR, 0},
      {"missing/below", kCreateAlways, ENOENT, 0},
      {"created", kCreateAlways, 0, 0},
      {"existing", kCreateAlways, 0, 0},  // emptied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.osError) {
      ExpectFsError(zkFsErrAccess, c.osError, [&] { this->fs().Open(this->Path(c.name), c.options); });
    } else {
      auto file = this->fs().Open(this->Path(c.name), c.options);
      EXPECT_EQ(c.size, file->Size());
      EXPECT_EQ(c.options.Access, file->Access());
    }
  }
}

TYPED_TEST(FileSystemContract, NamesAreFoundWithoutRegardToCase) {
  TzkFileSystem& fs = this->fs();
  fs.CreateFolder(this->Path("Data"));
  WriteFile(fs, this->Path("Data/Customer.zk1"), Bytes("content"));

  EXPECT_TRUE(fs.FileExists(this->Path("data/CUSTOMER.ZK1")));
  EXPECT_TRUE(fs.FolderExists(this->Path("DATA")));
  EXPECT_FALSE(fs.FileExists(this->Path("DATA")));
  // The handle reports the stored spelling for both the folder and the file, not the one it was
  // opened with.
  EXPECT_EQ(this->Path("Data/Customer.zk1"), fs.Open(this->Path("DATA/customer.zk1"), kOpenRead)->Name());
  EXPECT_EQ(this->Path("Data/Customer.zk1"), fs.ExpandName(this->Path("dAtA/cUsToMeR.Zk1")));
  // A name that does not exist keeps its spelling; its folder takes the
  // stored one.
  EXPECT_EQ(this->Path("Data/New.zk1"), fs.ExpandName(this->Path("data/New.zk1")));

  ExpectFsError(zkFsErrAccess, EEXIST, [&] { fs.Open(this->Path("data/customer.zk1"), kCreateNew); });
  ExpectFsError(zkFsErrAccess, EEXIST, [&] { fs.CreateFolder(this->Path("DATA")); });
  // CreateAlways reuses the existing file instead of adding a second one.
  fs.Open(this->Path("DATA/CUSTOMER.zk1"), kCreateAlways)->Close();
  const auto entries = fs.ListFolder(this->Path("data"));
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Customer.zk1", entries[0].Name);
  // The file held 7 bytes, so a size of 0 shows that CreateAlways found and emptied it under the
  // other spelling.
  EXPECT_EQ(0, fs.GetInfo(this->Path("Data/Customer.zk1"))->Size);

  // Letters outside ASCII fold too: code page 1252 0xC4 and 0xE4 (A and a
  // with diaeresis).
  WriteFile(fs, this->Path("\xC4rger.zk1"), Bytes("x"));
  EXPECT_TRUE(fs.FileExists(this->Path("\xE4RGER.ZK1")));
  ExpectFsError(zkFsErrAccess, EEXIST, [&] { fs.Open(this->Path("\xE4rger.ZK1"), kCreateNew); });
}

TYPED_TEST(FileSystemContract, EightBitNamesRoundTrip) {
  TzkFileSystem& fs = this->fs();
  // The byte 0xE9 is e with acute in code page 1252. The layer has to store it as the UTF-8 pair
  // C3 A9 and turn it back when listing.
  WriteFile(fs, this->Path("Caf\xE9.zk1"), Bytes("x"));
  const auto entries = fs.ListFolder(this->env_.Root);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Caf\xE9.zk1", entries[0].Name);
  EXPECT_EQ(TzkEntryType::File, entries[0].Type);
  // Only the disk environment has a real directory in which the stored bytes can be looked at from
  // outside the layer.
  if constexpr (std::is_same_v<TypeParam, TzkPosixEnv>) {
    // On disk the name is UTF-8.
    EXPECT_TRUE(std::filesystem::exists(this->env_.Root + "/Caf\xC3\xA9.zk1"));
  }
}

TYPED_TEST(FileSystemContract, RenameWithoutReplacing) {
  TzkFileSystem& fs = this->fs();
  WriteFile(fs, this->Path("a"), Bytes("first"));
  WriteFile(fs, this->Path("b"), Bytes("second"));

  try {
    // The target differs from the existing "b" in case, so a plain check for the exact name would
    // let two variants of one name arise.
    fs.RenameFile(this->Path("a"), this->Path("B"));  // a case variant is in the way too
    ADD_FAILURE() << "rename replaced a file";
  } catch (const EzkFileManagementException& e) {
    EXPECT_EQ(zkFsErrRename, e.GetErrorCode());
    EXPECT_EQ(EEXIST, e.GetOSError());
  }
  EXPECT_EQ(Bytes("first"), ReadAll(fs, this->Path("a")));
  EXPECT_EQ(Bytes("second"), ReadAll(fs, this->Path("b")));

  // The source is given in another case too and must still be found.
  fs.RenameFile(this->Path("A"), this->Path("c"));
  EXPECT_FALSE(fs.FileExists(this->Path("a")));
  EXPECT_EQ(Bytes("first"), ReadAll(fs, this->Path("c")));
  // A change of letter case only.
  fs.RenameFile(this->Path("c"), this->Path("C"));
  const auto entries = fs.ListFolder(this->env_.Root);
  ASSERT_EQ(2u, entries.size());
  // The list is in byte order: "C" (0x43) comes before "b" (0x62), although b precedes c in the
  // alphabet.
  EXPECT_EQ("C", entries[0].Name);
  EXPECT_EQ("b", entries[1].Name);

  ExpectFsError(zkFsErrRename, ENOENT, [&] { fs.RenameFile(this->Path("missing"), this->Path("d")); });
}

TYPED_TEST(FileSystemContract, ReplaceKeepsTheStoredNameOfTheTarget) {
  TzkFileSystem& fs = this->fs();
  WriteFile(fs, this->Path("new.tmp"), Bytes("new"));
  WriteFile(fs, this->Path("Table.zk1"), Bytes("old"));
  // The content comes from new.tmp and the spelling from the file replaced. One entry is left, so
  // the source name is gone as well.
  fs.ReplaceFile(this->Path("new.tmp"), this->Path("table.ZK1"));
  const auto entries = fs.ListFolder(this->env_.Root);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("Table.zk1", entries[0].Name);
  EXPECT_EQ(Bytes("new"), ReadAll(fs, this->Path("Table.zk1")));
  // The first call used up new.tmp, so a second one finds no source.
  ExpectFsError(zkFsErrRename, ENOENT, [&] { fs.ReplaceFile(this->Path("new.tmp"), this->Path("x")); });
}

TYPED_TEST(FileSystemContract, LinkAndDelete) {
  TzkFileSystem& fs = this->fs();
  WriteFile(fs, this->Path("a"), Bytes("shared"));
  fs.LinkFile(this->Path("A"), this->Path("b"));
  // Two names of one file share an identity. The comparison with the root folder below guards
  // against an identity that is the same for everything.
  EXPECT_EQ(fs.GetInfo(this->Path("a"))->Identity, fs.GetInfo(this->Path("b"))->Identity);
  EXPECT_NE(fs.GetInfo(this->Path("a"))->Identity, fs.GetInfo(this->env_.Root)->Identity);
  try {
    fs.LinkFile(this->Path("a"), this->Path("B"));
    ADD_FAILURE() << "link replaced a name";
  } catch (const EzkFileManagementException& e) {
    EXPECT_EQ(zkFsErrCopy, e.GetErrorCode());
    EXPECT_EQ(EEXIST, e.GetOSError());
  }
  // Deleting removes one name. The content stays reachable through the other, which ReadAll
  // confirms.
  fs.DeleteFile(this->Path("A"));
  EXPECT_FALSE(fs.FileExists(this->Path("a")));
  EXPECT_EQ(Bytes("shared"), ReadAll(fs, this->Path("b")));
  ExpectFsError(zkFsErrDelete, ENOENT, [&] { fs.DeleteFile(this->Path("a")); });
}

TYPED_TEST(FileSystemContract, ListFolderWithEntryTypes) {
  TzkFileSystem& fs = this->fs();
  fs.CreateFolder(this->Path("sub"));
  WriteFile(fs, this->Path("file"), Bytes("x"));
  WriteFile(fs, this->Path("sub/inner"), Bytes("y"));
  const auto entries = fs.ListFolder(this->env_.Root);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("file", entries[0].Name);
  EXPECT_EQ(TzkEntryType::File, entries[0].Type);
  EXPECT_EQ("sub", entries[1].Name);
  EXPECT_EQ(TzkEntryType::Folder, entries[1].Type);
  // The file inside "sub" is listed here and was not among the two entries of the root, so
  // ListFolder does not descend.
  EXPECT_EQ(1u, fs.ListFolder(this->Path("SUB")).size());
  // The same missing folder gives a different code for each operation: read for listing, access
  // for creating and write for syncing. The OS error is ENOENT in all three.
  ExpectFsError(zkFsErrRead, ENOENT, [&] { fs.ListFolder(this->Path("missing")); });
  ExpectFsError(zkFsErrAccess, ENOENT, [&] { fs.CreateFolder(this->Path("missing/sub")); });
  fs.SyncFolder(this->Path("sub"));
  ExpectFsError(zkFsErrWrite, ENOENT, [&] { fs.SyncFolder(this->Path("missing")); });
}

TYPED_TEST(FileSystemContract, SizeTruncateAllocateAndHoles) {
  auto file = this->fs().Open(this->Path("f"), kCreateNew);
  file->Truncate(10000);
  EXPECT_EQ(10000, file->Size());
  // Filled with 0xFF so that the zeros compared below must have come from the file and not from
  // the buffer.
  std::vector<uint8_t> buffer(10000, 0xFF);
  file->ReadExactAt(buffer.data(), buffer.size(), 0);
  EXPECT_EQ(std::vector<uint8_t>(10000, 0), buffer);
  // Allocate extends the size to offset plus length when that lies past the end, and it does not
  // shrink a longer file.
  file->Allocate(0, 20000);
  EXPECT_EQ(20000, file->Size());
  file->Allocate(0, 100);  // inside the file: the size stays
  EXPECT_EQ(20000, file->Size());

  const auto data = Pattern(16384, 3);
  file->WriteAt(data.data(), data.size(), 0);
  // A file system may be unable to punch holes, and PunchHole then returns false. The content
  // check is skipped, but the size below must hold either way.
  if (file->PunchHole(4096, 4096)) {
    std::vector<uint8_t> expected = data;
    // Bytes 4096 to 8191 read as zeros afterwards, and their neighbours on both sides keep the
    // pattern.
    std::fill(expected.begin() + 4096, expected.begin() + 8192, 0);
    std::vector<uint8_t> back(16384);
    file->ReadExactAt(back.data(), back.size(), 0);
    EXPECT_EQ(expected, back);
  }
  EXPECT_EQ(20000, file->Size());
  file->Truncate(5);
  EXPECT_EQ(5, file->Size());
}

TYPED_TEST(FileSystemContract, ByteRangeLocksBetweenHandles) {
  WriteFile(this->fs(), this->Path("locked"), Bytes("x"));
  auto first = this->fs().Open(this->Path("locked"), kOpenRW);
  // Opened under another spelling, so the locks have to meet on the file and not on the name.
  auto second = this->fs().Open(this->Path("LOCKED"), kOpenRW);
  EXPECT_TRUE(first->TryLock(0, 1, TzkLockMode::Exclusive));
  EXPECT_FALSE(second->TryLock(0, 1, TzkLockMode::Shared));
  EXPECT_TRUE(second->TryLock(1, 1, TzkLockMode::Exclusive));  // a different byte
  first->Unlock(0, 1);
  EXPECT_TRUE(second->TryLock(0, 1, TzkLockMode::Shared));
  EXPECT_TRUE(first->TryLock(0, 1, TzkLockMode::Shared));  // shared locks coexist
  // Refused because the second handle still holds its shared lock on byte 0. The first handle's
  // own shared lock would not stand in the way.
  EXPECT_FALSE(first->TryLock(0, 1, TzkLockMode::Exclusive));
  // A handle converts its own lock; ranges may lie past the end.
  EXPECT_TRUE(first->TryLock(int64_t{1} << 40, 4, TzkLockMode::Shared));
  EXPECT_TRUE(first->TryLock(int64_t{1} << 40, 4, TzkLockMode::Exclusive));
  // The range covers 4 bytes from 2^40, so the byte at 2^40 + 2 lies inside it although the
  // request starts elsewhere.
  EXPECT_FALSE(second->TryLock((int64_t{1} << 40) + 2, 1, TzkLockMode::Shared));
  // Closing drops every lock of the handle.
  second->Close();
  // Needs both bytes free of the second handle, which had byte 0 shared and byte 1 exclusive until
  // it was closed.
  EXPECT_TRUE(first->TryLock(0, 2, TzkLockMode::Exclusive));
  // An exclusive lock needs write access (as POSIX record locks do).
  auto reader = this->fs().Open(this->Path("locked"), kOpenRead);
  // No other handle holds byte 100, so this is not a conflict. The wrong access mode is reported
  // as an exception, whereas a conflict returns false.
  ExpectFsError(zkFsErrAccess, EBADF, [&] { reader->TryLock(100, 1, TzkLockMode::Exclusive); });
  EXPECT_TRUE(reader->TryLock(100, 1, TzkLockMode::Shared));
}

TYPED_TEST(FileSystemContract, CopyFile) {
  TzkFileSystem& fs = this->fs();
  // 2 MiB plus 123 bytes leaves an odd remainder, so a copy made in blocks has to handle a short
  // last one.
  const auto data = Pattern((2 << 20) + 123, 9);
  WriteFile(fs, this->Path("source"), data);
  // The last argument, true, makes the copy fail if the target exists. With false, as further
  // down, the target is overwritten.
  fs.CopyFile(this->Path("SOURCE"), this->Path("copy"), true);
  EXPECT_EQ(data, ReadAll(fs, this->Path("copy")));

  WriteFile(fs, this->Path("other"), Bytes("other"));
  try {
    fs.CopyFile(this->Path("other"), this->Path("Copy"), true);
    ADD_FAILURE() << "copy replaced a file";
  } catch (const EzkFileManagementException& e) {
    EXPECT_EQ(zkFsErrCopy, e.GetErrorCode());
    EXPECT_EQ(EEXIST, e.GetOSError());
  }
  EXPECT_EQ(data, ReadAll(fs, this->Path("copy")));
  fs.CopyFile(this->Path("other"), this->Path("Copy"), false);
  EXPECT_EQ(Bytes("other"), ReadAll(fs, this->Path("copy")));

  ExpectFsError(zkFsErrCopy, ENOENT, [&] { fs.CopyFile(this->Path("missing"), this->Path("target"), false); });
  // A copy that fails for lack of a source must not leave an empty target behind.
  EXPECT_FALSE(fs.FileExists(this->Path("target")));
}

TYPED_TEST(FileSystemContract, TemporaryFilesHaveNoName) {
  TzkFileSystem& fs = this->fs();
  auto temp = fs.CreateTempFile(this->env_.Root, "hint.tmp");
  // The handle reports the path built from the hint, but that path does not appear in the folder,
  // neither while the file is open nor after it is closed.
  EXPECT_EQ(this->Path("hint.tmp"), temp->Name());
  const auto data = Pattern(8192, 4);
  temp->WriteAt(data.data(), data.size(), 0);
  std::vector<uint8_t> back(data.size());
  temp->ReadExactAt(back.data(), back.size(), 0);
  EXPECT_EQ(data, back);
  EXPECT_TRUE(fs.ListFolder(this->env_.Root).empty());
  temp->Close();
  EXPECT_TRUE(fs.ListFolder(this->env_.Root).empty());
  ExpectFsError(zkFsErrAccess, ENOENT, [&] { fs.CreateTempFile(this->Path("missing"), "x.tmp"); });
}

TYPED_TEST(FileSystemContract, InfoReadOnlyAndVolume) {
  TzkFileSystem& fs = this->fs();
  WriteFile(fs, this->Path("f"), Pattern(300, 5));
  const auto info = fs.GetInfo(this->Path("F"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(TzkEntryType::File, info->Type);
  EXPECT_EQ(300, info->Size);
  EXPECT_FALSE(info->ReadOnly);
  // TDateTime counts days, so 60.0 / 86400.0 allows one minute between writing the file and this
  // check.
  EXPECT_NEAR(zkNow(), info->Modified, 60.0 / 86400.0);
  // 1e-9 days is about 86 microseconds, enough for rounding, so both ways of asking must give the
  // same time.
  EXPECT_NEAR(info->Modified, fs.Open(this->Path("f"), kOpenRead)->ModificationTime(), 1e-9);
  EXPECT_FALSE(fs.GetInfo(this->Path("missing")).has_value());

  this->env_.MakeReadOnly(this->Path("f"));
  EXPECT_TRUE(fs.GetInfo(this->Path("f"))->ReadOnly);
  if (this->env_.EnforcesPermissions())
    ExpectFsError(zkFsErrAccess, EACCES, [&] { fs.Open(this->Path("f"), kOpenRW); });
  // Read-only must block writing alone. Opening for reading still works.
  EXPECT_EQ(300, fs.Open(this->Path("f"), kOpenRead)->Size());

  EXPECT_GT(fs.MaxFileSize(this->env_.Root), int64_t{1} << 31);
  EXPECT_GT(fs.FreeSpace(this->env_.Root), 0);
  // A missing path is answered with 0 and raises no exception.
  EXPECT_EQ(0, fs.MaxFileSize(this->Path("missing")));
}

// Four threads write through one handle without a lock. This works only if WriteAt uses the offset
// it is given and no shared file position.
TYPED_TEST(FileSystemContract, ConcurrentPositionalWrites) {
  auto file = this->fs().Open(this->Path("shared"), kCreateNew);
  constexpr int kThreads = 4, kBlocks = 64, kBlock = 4096;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Thread t fills its blocks with t + 1, so a block that was not written, which reads as 0,
      // cannot pass for one of thread 0.
      std::vector<uint8_t> block(kBlock, static_cast<uint8_t>(t + 1));
      for (int b = t; b < kBlocks; b += kThreads) file->WriteAt(block.data(), kBlock, int64_t{b} * kBlock);
    });
  for (auto& th : threads) th.join();
  std::vector<uint8_t> all(kBlocks * kBlock);
  file->ReadExactAt(all.data(), all.size(), 0);
  // Block 6, for example, belongs to thread 6 % 4 = 2 and must hold 3. One byte from inside each
  // block is checked.
  for (int b = 0; b < kBlocks; ++b) EXPECT_EQ(b % kThreads + 1, all[size_t(b) * kBlock + 100]) << b;
}

TYPED_TEST(FileSystemContract, CanonicalPathGivesOneNamePerFolder) {
  TzkFileSystem& fs = this->fs();
  fs.CreateFolder(this->Path("Data"));
  fs.CreateFolder(this->Path("Data/Sub"));
  WriteFile(fs, this->Path("Data/File.bin"), Pattern(10, 1));
  const auto root = fs.CanonicalPath(this->env_.Root);
  ASSERT_TRUE(root);
  // A folder's canonical path ends with a slash, which is why names are appended to it directly.
  // The path of a file, checked further down, has none.
  ASSERT_EQ('/', root->back());
  const std::string expected = *root + "Data/";
  // Case variants, doubled slashes, "." and ".." must come out as one string, so that canonical
  // paths can be compared as text.
  for (const char* spelling : {"Data", "Data/", "data", "DATA/sub/..", "Data/./Sub/../", "Data//"})
    EXPECT_EQ(expected, fs.CanonicalPath(this->Path(spelling)).value_or("<none>")) << spelling;
  EXPECT_EQ(*root + "Data/File.bin", fs.CanonicalPath(this->Path("data/file.BIN")).value_or("<none>"));
  EXPECT_FALSE(fs.CanonicalPath(this->Path("Missing")));
  // The missing part must not be cancelled against the ".." after it. Each folder on the way has
  // to exist.
  EXPECT_FALSE(fs.CanonicalPath(this->Path("Data/Missing/..")));
}

// ---- The POSIX file system alone -----------------------------------------------------

TEST(PosixFileSystem, CanonicalPathFollowsLinksAndKeepsCaseVariantsApart) {
  TzkPosixEnv env;
  // The folders are made directly on disk because the layer's CreateFolder refuses a name that
  // differs only in case. The test needs a temporary directory that tells letter case apart.
  std::filesystem::create_directory(env.Root + "/A");
  std::filesystem::create_directory(env.Root + "/a");
  std::filesystem::create_directory_symlink(env.Root + "/A", env.Root + "/link");
  const auto root = env.Fs.CanonicalPath(env.Root);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root + "A/", env.Fs.CanonicalPath(env.Root + "/link").value_or("<none>"));
  EXPECT_EQ(*root + "A/", env.Fs.CanonicalPath(env.Root + "/A/../link/").value_or("<none>"));
  // Two directories whose names differ in letter case stay two.
  EXPECT_EQ(*root + "a/", env.Fs.CanonicalPath(env.Root + "/a").value_or("<none>"));
}

TEST(PosixFileSystem, TemporaryFileWithoutTmpFileLeavesNothing) {
  TzkPosixEnv env;
  // The argument false selects the fallback way of making temporary files, in which the name must
  // be gone from the folder while the handle is still open.
  TzkPosixFileSystem fallback(false);
  auto temp = fallback.CreateTempFile(env.Root, "Zelkor_Test.tmp");
  temp->WriteAt("abc", 3, 0);
  EXPECT_TRUE(fallback.ListFolder(env.Root).empty());
  // The name is free again: a second one can be made.
  auto second = fallback.CreateTempFile(env.Root, "Zelkor_Test.tmp");
  // The first file still has its 3 bytes, so the second, made from the same hint, is a separate
  // file and did not empty it.
  EXPECT_EQ(3, temp->Size());
}

TEST(PosixFileSystem, EmptyTempFolderMeansTmpDir) {
  // Created before TMPDIR is changed, because its own folder is placed by temp_directory_path,
  // which reads that variable.
  TzkPosixEnv env;
  const char* old = std::getenv("TMPDIR");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", (env.Root + "/").c_str(), 1);
  // The slash at the end of TMPDIR is dropped from the result.
  EXPECT_EQ(env.Root, zkSystemTempFolder());
  TzkPosixFileSystem fallback(false);
  EXPECT_NO_THROW(fallback.CreateTempFile("", "probe.tmp"));
  ::setenv("TMPDIR", (env.Root + "/missing").c_str(), 1);
  ExpectFsError(zkFsErrAccess, ENOENT, [&] { env.Fs.CreateTempFile("", "probe.tmp"); });
  ::unsetenv("TMPDIR");
  EXPECT_EQ("/tmp", zkSystemTempFolder());
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(FileSystemInstall, OverrideIsScoped) {
  TzkFaultFileSystem fault;
  TzkFileSystem* before = &zkFileSystem();
  // The POSIX file system has to be the installed one here, so an override left behind by an
  // earlier test would show up at this point.
  EXPECT_EQ(static_cast<TzkFileSystem*>(&zkPosixFileSystem()), before);
  {
    TzkFileSystemOverride use(fault);
    EXPECT_EQ(&fault, &zkFileSystem());
  }
  EXPECT_EQ(before, &zkFileSystem());
}

TEST(FileNames, CaseFoldingComparison) {
  // The names here are UTF-8 bytes, unlike the code page 1252 names of the contract suite. One
  // literal is split in two because "e" is a hex digit and would otherwise be read as part of the
  // escape before it.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Customer.zk1", "customer.ZK1", true},
      {"\xC3\x84rger", "\xC3\xA4RGER", true},  // UTF-8 A/a with diaeresis
      {"stra\xC3\x9F" "e", "STRASSE", false},  // simple folding: no expansion
      {"abc", "abcd", false},
      {"a\xFF", "A\xFF", true},                // ill-formed bytes compare as themselves
      {"a\xFF", "a\xFE", false},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.same, zkSameFileNameOS(c.a, c.b)) << c.a << " / " << c.b;
}

// ---- The fault file system ----------------------------------------------------------------

// Makes a durable file (data and name synced) in /db.
void DurableFileIn(TzkFaultFileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, kCreateAlways);
  file->WriteAt("d", 1, 0);
  file->DataSync();
  // The synced folder is fixed, so path has to lie directly in /db. The caller must have synced
  // "/" already, or a crash could take /db itself.
  fs.SyncFolder("/db");
}

class FaultFileSystemTest : public ::testing::Test {
 protected:
  TzkFaultFileSystem fs_;
  // Syncing the root makes /db durable. Without it a crash could drop the folder together with the
  // files a test wants to examine.
  void SetUp() override { fs_.CreateFolder("/db"); fs_.SyncFolder("/"); }

  // A file with durable content (data synced, name synced).
  std::unique_ptr<IzkFile> DurableFile(const std::string& path, const std::vector<uint8_t>& data) {
    // The returned handle is still open, for tests that go on writing to the file. A caller that
    // needs just the file can let it go.
    auto file = fs_.Open(path, kCreateAlways);
    file->WriteAt(data.data(), data.size(), 0);
    file->DataSync();
    fs_.SyncFolder("/db");
    return file;
  }
};

TEST_F(FaultFileSystemTest, NthOperationFailsWithTheChosenError) {
  struct Case {
    const char* name;
    // The mask limits which operations count, so the setup and the checks around c.op cannot use
    // up the fault unless they are of the same kind.
    uint32_t kinds;
    int error;
    bool persistent;
    TzkErrorCode code;
    // Must be repeatable: it runs once or twice against the fault and then once for real on the
    // same file.
    std::function<void(TzkFaultFileSystem&, IzkFile&)> op;
  } cases[] = {
      {"write EIO", TzkFaultFileSystem::opWrite, EIO, false, zkFsErrWrite,
       [](TzkFaultFileSystem&, IzkFile& f) { f.WriteAt("zz", 2, 0); }},
      {"write ENOSPC", TzkFaultFileSystem::opWrite, ENOSPC, true, zkFsErrWrite,
       [](TzkFaultFileSystem&, IzkFile& f) { f.WriteAt("zz", 2, 0); }},
      {"read EIO", TzkFaultFileSystem::opRead, EIO, true, zkFsErrRead,
       [](TzkFaultFileSystem&, IzkFile& f) { char b[2]; f.ReadAt(b, 2, 0); }},
      {"grow ENOSPC", TzkFaultFileSystem::opResize, ENOSPC, false, zkFsErrWrite,
       [](TzkFaultFileSystem&, IzkFile& f) { f.Allocate(0, 1 << 20); }},
      {"truncate EIO", TzkFaultFileSystem::opResize, EIO, true, zkFsErrWrite,
       [](TzkFaultFileSystem&, IzkFile& f) { f.Truncate(1); }},
      {"open ENOSPC", TzkFaultFileSystem::opOpen, ENOSPC, false, zkFsErrAccess,
       [](TzkFaultFileSystem& fs, IzkFile&) { fs.Open("/db/new", kCreateNew); }},
      {"rename EIO", TzkFaultFileSystem::opFolder, EIO, true, zkFsErrRename,
       [](TzkFaultFileSystem& fs, IzkFile&) { fs.RenameFile("/db/f", "/db/g"); }},
      {"delete EIO", TzkFaultFileSystem::opFolder, EIO, false, zkFsErrDelete,
       [](TzkFaultFileSystem& fs, IzkFile&) { fs.DeleteFile("/db/f"); }},
      {"folder sync EIO", TzkFaultFileSystem::opSync, EIO, true, zkFsErrWrite,
       [](TzkFaultFileSystem& fs, IzkFile&) { fs.SyncFolder("/db"); }},
  };
  const auto original = Bytes("original");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzkFaultFileSystem fs;
    fs.CreateFolder("/db");
    auto file = fs.Open("/db/f", kCreateNew);
    file->WriteAt(original.data(), original.size(), 0);
    // Counting starts with this call, so number 1 is the first matching operation inside c.op and
    // not one of the setup steps above.
    fs.FailOperation(1, c.error, c.persistent, c.kinds);
    ExpectFsError(c.code, c.error, [&] { c.op(fs, *file); });
    // A persistent fault strikes the second attempt too and lasts until ClearFaults, which gives
    // the count of 2 below. A transient one is used up after the first.
    if (c.persistent) {
      ExpectFsError(c.code, c.error, [&] { c.op(fs, *file); });
      fs.ClearFaults();
    }
    EXPECT_EQ(c.persistent ? 2u : 1u, fs.FaultsInjected());
    // The failed operation changed nothing, and it works again (a transient
    // fault without being cleared).
    EXPECT_TRUE(fs.FileExists("/db/f"));
    // Compared before the operation is run for real, since that run may overwrite, shorten, rename
    // or delete the file.
    EXPECT_EQ(original, ReadAll(fs, "/db/f"));
    EXPECT_NO_THROW(c.op(fs, *file));
  }
}

TEST_F(FaultFileSystemTest, FailedWriteChangesNothing) {
  auto file = DurableFile("/db/f", Bytes("0123456789"));
  fs_.FailOperation(1, ENOSPC, false, TzkFaultFileSystem::opWrite);
  // The write would cover bytes 4 to 19, replacing 6 old bytes and adding 10 new ones. After the
  // error neither part may be there.
  ExpectFsError(zkFsErrWrite, ENOSPC, [&] { file->WriteAt("abcdefghijklmnop", 16, 4); });
  EXPECT_EQ(Bytes("0123456789"), ReadAll(fs_, "/db/f"));
}

// Fails each operation of a safe-save sequence in turn (n = 1, 2, ... until
// the sequence runs through), crashes, and checks that every failure was
// reported and the target is never half there.
TEST_F(FaultFileSystemTest, EveryStepOfASafeSaveCanFail) {
  const auto content = Pattern(10000, 11);
  bool completed = false;
  // The limit of 100 merely stops a loop that would not end. Normally it ends with the first n
  // greater than the number of operations in the sequence.
  for (uint64_t n = 1; n < 100 && !completed; ++n) {
    SCOPED_TRACE(n);
    TzkFaultFileSystem fs;
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    WriteFile(fs, "/db/Table.zk1", Bytes("old content"));
    {
      // The old content and its name are synced before the fault is armed, so any damage found
      // after the crash comes from the save itself.
      auto f = fs.Open("/db/Table.zk1", kOpenRW);
      f->DataSync();
    }
    fs.SyncFolder("/db");
    // Armed after the setup, so n counts steps of the save alone. Odd numbers fail with EIO and
    // even ones with ENOSPC.
    fs.FailOperation(n, n % 2 ? EIO : ENOSPC, false, TzkFaultFileSystem::opDefault);
    try {
      auto file = fs.Open("/db/Table.new", kCreateNew);
      file->WriteAt(content.data(), 4096, 0);
      file->WriteAt(content.data() + 4096, content.size() - 4096, 4096);
      // The data must be synced before the rename. In the other order a crash could leave the new
      // file under the target name without its content.
      file->DataSync();
      file->Close();
      // No folder sync follows, yet a completed save must show the new content after the crash, so
      // ReplaceFile has to make the exchange of names durable itself.
      fs.ReplaceFile("/db/Table.new", "/db/table.zk1");
      completed = true;
      EXPECT_EQ(0u, fs.FaultsInjected());
    } catch (const EzkFileSystemException&) {
      EXPECT_EQ(1u, fs.FaultsInjected());
    }
    fs.ClearFaults();
    fs.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
    // A failed save may leave the old content or the new, because the fault can strike after the
    // names were exchanged. A mixture or a shorter file is wrong in either case.
    const auto after = ReadAll(fs, "/db/Table.zk1");
    if (completed)
      EXPECT_EQ(content, after);
    else
      EXPECT_TRUE(after == Bytes("old content") || after == content);
  }
  // Without this check the loop could run out at 99 with no save having succeeded.
  EXPECT_TRUE(completed);
}

TEST_F(FaultFileSystemTest, CrashDropsUnsyncedData) {
  auto file = DurableFile("/db/f", Bytes("durable!"));
  file->WriteAt("CHANGED!", 8, 0);
  file->WriteAt("grown", 5, 8);
  // Before the crash a new handle sees the unsynced writes: 8 changed bytes and 5 added ones.
  // Afterwards both the bytes and the length of 8 are back.
  EXPECT_EQ(Bytes("CHANGED!grown"), ReadAll(fs_, "/db/f"));
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  EXPECT_EQ(Bytes("durable!"), ReadAll(fs_, "/db/f"));
  // The handle from before the crash is dead.
  char b[1];
  ExpectFsError(zkFsErrRead, EIO, [&] { file->ReadAt(b, 1, 0); });
  ExpectFsError(zkFsErrWrite, EIO, [&] { file->WriteAt("x", 1, 0); });
  // Close must not throw on a dead handle, so that owners can still clean up.
  EXPECT_NO_THROW(file->Close());
}

TEST_F(FaultFileSystemTest, CrashDropsUnsyncedFolderChanges) {
  struct Case {
    const char* name;
    std::function<void(TzkFaultFileSystem&)> change;
    // Whether /db is synced after the change. For create, rename, unlink and folder, the table
    // lists both outcomes.
    bool syncFolder;
    std::vector<std::string> expected;  // entries of /db after the crash
  } cases[] = {
      {"create", [](TzkFaultFileSystem& fs) { WriteFile(fs, "/db/new", Bytes("n")); }, false, {"base"}},
      {"create, synced", [](TzkFaultFileSystem& fs) { WriteFile(fs, "/db/new", Bytes("n")); }, true,
       {"base", "new"}},
      {"rename", [](TzkFaultFileSystem& fs) { fs.RenameFile("/db/base", "/db/moved"); }, false, {"base"}},
      {"rename, synced", [](TzkFaultFileSystem& fs) { fs.RenameFile("/db/base", "/db/moved"); }, true, {"moved"}},
      {"unlink", [](TzkFaultFileSystem& fs) { fs.DeleteFile("/db/base"); }, false, {"base"}},
      {"unlink, synced", [](TzkFaultFileSystem& fs) { fs.DeleteFile("/db/base"); }, true, {}},
      {"link", [](TzkFaultFileSystem& fs) { fs.LinkFile("/db/base", "/db/second"); }, false, {"base"}},
      {"folder", [](TzkFaultFileSystem& fs) { fs.CreateFolder("/db/sub"); }, false, {"base"}},
      {"folder, synced", [](TzkFaultFileSystem& fs) { fs.CreateFolder("/db/sub"); }, true, {"base", "sub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzkFaultFileSystem fs;
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    {
      auto base = fs.Open("/db/base", kCreateNew);
      base->WriteAt("b", 1, 0);
      // The data of "base" is synced here and its name by SyncFolder below, so it is the one entry
      // that is durable before the change under test.
      base->DataSync();
    }
    fs.SyncFolder("/db");
    c.change(fs);
    if (c.syncFolder) fs.SyncFolder("/db");
    fs.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
    std::vector<std::string> names;
    for (const auto& e : fs.ListFolder("/db")) names.push_back(e.Name);
    EXPECT_EQ(c.expected, names);
    // A file whose name survived has its synced data; the new file's data
    // was never synced, so only its name came through.
    for (const auto& name : names) {
      if (name == "new") {
        // WriteFile does not sync, so the folder sync has saved an entry whose file is empty. The
        // two are durable independently of each other.
        EXPECT_TRUE(ReadAll(fs, "/db/new").empty());
      } else if (name != "sub") {
        EXPECT_EQ(Bytes("b"), ReadAll(fs, "/db/" + name));
      }
    }
  }
}

TEST_F(FaultFileSystemTest, CrashTearsUnsyncedWritesAt512Bytes) {
  bool sawMixed = false;
  for (uint32_t seed = 0; seed < 32; ++seed) {
    SCOPED_TRACE(seed);
    TzkFaultFileSystem fs;
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    auto file = fs.Open("/db/f", kCreateNew);
    const std::vector<uint8_t> oldData(4096, 'A'), newData(4096, 'B');
    file->WriteAt(oldData.data(), oldData.size(), 0);
    file->DataSync();
    fs.SyncFolder("/db");
    file->WriteAt(newData.data(), newData.size(), 0);
    // The seed decides which of the 8 sectors of 512 bytes get the new data, so a failing pattern
    // can be repeated.
    fs.Crash(TzkFaultFileSystem::TzkCrashMode::Tear, seed);
    const auto after = ReadAll(fs, "/db/f");
    ASSERT_EQ(4096u, after.size());
    int newSectors = 0;
    for (size_t s = 0; s < 8; ++s) {
      const uint8_t first = after[s * 512];
      EXPECT_TRUE(first == 'A' || first == 'B');
      // A sector must be all old or all new. ASSERT stops at the first difference instead of
      // reporting up to 511 of them.
      for (size_t i = 1; i < 512; ++i) ASSERT_EQ(first, after[s * 512 + i]) << "sector " << s << " torn inside";
      newSectors += first == 'B';
    }
    sawMixed = sawMixed || (newSectors > 0 && newSectors < 8);
  }
  // At least one of the 32 seeds has to leave between 1 and 7 new sectors. A crash that kept or
  // dropped the whole write would pass the other checks.
  EXPECT_TRUE(sawMixed);
}

TEST_F(FaultFileSystemTest, TornFolderChangesStayWhole) {
  // A rename inside one folder is one change: after any crash exactly one
  // of the two names exists.
  std::set<std::string> outcomes;
  for (uint32_t seed = 0; seed < 16; ++seed) {
    TzkFaultFileSystem fs;
    fs.CreateFolder("/db");
    fs.SyncFolder("/");
    DurableFileIn(fs, "/db/a");
    // A second unsynced change in the same folder, so the rename is not the only one the crash has
    // to decide on.
    WriteFile(fs, "/db/other", Bytes("o"));
    fs.RenameFile("/db/a", "/db/b");
    fs.Crash(TzkFaultFileSystem::TzkCrashMode::Tear, seed);
    const bool a = fs.FileExists("/db/a"), b = fs.FileExists("/db/b");
    // Both names would mean a half-done rename, and neither would mean a lost file.
    EXPECT_NE(a, b) << seed;
    outcomes.insert(a ? "a" : "b");
  }
  // Over the 16 seeds the rename must have survived at least once and been dropped at least once,
  // or the test would not have covered both outcomes.
  EXPECT_EQ(2u, outcomes.size());
}

TEST_F(FaultFileSystemTest, FailedSyncIsStickyAndDoesNotSaveTheData) {
  auto file = DurableFile("/db/f", Bytes("AAAA"));
  file->WriteAt("BBBB", 4, 0);
  fs_.FailOperation(1, EIO, false, TzkFaultFileSystem::opSync);
  ExpectFsError(zkFsErrWrite, EIO, [&] { file->DataSync(); });
  EXPECT_TRUE(file->HasFailed());
  // The failure stays with the handle although the fault was transient.
  ExpectFsError(zkFsErrWrite, EIO, [&] { file->DataSync(); });
  // Writing and resizing are refused as well, so a caller that ignored the failed sync cannot go
  // on adding data through this handle.
  ExpectFsError(zkFsErrWrite, EIO, [&] { file->WriteAt("C", 1, 0); });
  ExpectFsError(zkFsErrWrite, EIO, [&] { file->Truncate(0); });
  char b[4];
  EXPECT_EQ(4u, file->ReadAt(b, 4, 0));  // reads still work
  // A new handle syncs without error, yet the data is not saved: the
  // write-back error dropped it, as on Linux.
  auto other = fs_.Open("/db/f", kOpenRW);
  other->DataSync();
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  // Neither the second sync nor the open file contents count here. What returns is the last state
  // that was synced successfully.
  EXPECT_EQ(Bytes("AAAA"), ReadAll(fs_, "/db/f"));
}

TEST_F(FaultFileSystemTest, WriteThroughIsDurableAtOnce) {
  DurableFile("/db/f", Bytes("AAAAAAAA"));
  // The last option, true, turns on write-through. The write below is followed by no DataSync, yet
  // its two bytes at offset 2 must outlive the crash.
  auto file = fs_.Open("/db/f", {TzkFileAccess::ReadWrite, TzkFileCreation::OpenExisting, true});
  file->WriteAt("BB", 2, 2);
  fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
  EXPECT_EQ(Bytes("AABBAAAA"), ReadAll(fs_, "/db/f"));
}

TEST_F(FaultFileSystemTest, CapacityAndMaximumFileSize) {
  fs_.SetCapacity(10000);
  auto file = fs_.Open("/db/f", kCreateNew);
  std::vector<uint8_t> block(8192, 1);
  file->WriteAt(block.data(), block.size(), 0);
  EXPECT_EQ(8192, fs_.UsedBytes());
  EXPECT_EQ(10000 - 8192, fs_.FreeSpace("/db"));
  // The file would grow to 16384 bytes, over the capacity of 10000. The size checked below shows
  // that neither refused request took any space.
  ExpectFsError(zkFsErrWrite, ENOSPC, [&] { file->WriteAt(block.data(), block.size(), 8192); });
  ExpectFsError(zkFsErrWrite, ENOSPC, [&] { file->Allocate(0, 20000); });
  EXPECT_EQ(8192, file->Size());
  file->Truncate(100);
  // Shortening the file gives back its space at once, without waiting for a sync or a close.
  EXPECT_EQ(100, fs_.UsedBytes());
  file->Close();
  fs_.DeleteFile("/db/f");
  EXPECT_EQ(0, fs_.UsedBytes());  // unlinked and closed: the space is back

  // The capacity is lifted first, so the next error can come only from the limit on file size and
  // must be EFBIG, not ENOSPC.
  fs_.SetCapacity(std::numeric_limits<int64_t>::max());
  fs_.SetMaxFileSize(4096);
  EXPECT_EQ(4096, fs_.MaxFileSize("/db"));
  auto limited = fs_.Open("/db/g", kCreateNew);
  // 4097 is one byte over the limit.
  ExpectFsError(zkFsErrWrite, EFBIG, [&] { limited->Truncate(4097); });
}

TEST_F(FaultFileSystemTest, OnlyTheNthOperationOfTheKindFails) {
  auto file = fs_.Open("/db/f", kCreateNew);
  fs_.FailOperation(3, EIO, false, TzkFaultFileSystem::opWrite);
  file->WriteAt("1", 1, 0);
  char c;
  file->ReadAt(&c, 1, 0);  // another kind: not counted
  file->WriteAt("2", 1, 1);
  ExpectFsError(zkFsErrWrite, EIO, [&] { file->WriteAt("3", 1, 2); });
  file->WriteAt("4", 1, 3);
  // The failed write counts too: three that succeeded and one that failed make 4.
  EXPECT_EQ(4u, fs_.OperationCount());
  EXPECT_EQ(1u, fs_.FaultsInjected());
  // The third write failed, so offset 2 was skipped by the fourth and reads as a zero gap.
  EXPECT_EQ((std::vector<uint8_t>{'1', '2', 0, '4'}), ReadAll(fs_, "/db/f"));
}

TEST_F(FaultFileSystemTest, OperationCountDrivesFailureLoops) {
  // With number 0 the operations are counted and none fails. A test can run a sequence once this
  // way to learn how many steps to fail in turn.
  fs_.FailOperation(0, 0, false, TzkFaultFileSystem::opWrite | TzkFaultFileSystem::opSync);
  auto file = fs_.Open("/db/f", kCreateNew);
  file->WriteAt("a", 1, 0);
  file->WriteAt("b", 1, 1);
  file->DataSync();
  char c;
  file->ReadAt(&c, 1, 0);  // not counted
  // Two writes and one sync make 3. The open and the read fall outside the mask.
  EXPECT_EQ(3u, fs_.OperationCount());
  EXPECT_EQ(0u, fs_.FaultsInjected());
}

}  // namespace
