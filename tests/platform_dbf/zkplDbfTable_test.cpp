// The older-format table class over the in-memory file system: reading,
// walking past deleted rows, changing character fields in place, the header
// checks against damaged files, the lock and the sync.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "zkplDbfTable.h"
#include "zkplDbfTestFile.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStartup.h"
#include "zksrTableWorkload.h"

namespace {

// Upper case on purpose: one test opens the same file by a differently cased path and expects this
// stored name back.
constexpr const char* kPath = "/hotel/APPT2.DBF";

// A record is one leading deletion flag byte plus 6 + 38 + 10 bytes of fields, 55 in all. The
// offsets and damaged lengths in the tests below are worked out from these widths, so changing one
// here means recalculating them.
const std::vector<TzkDbfTestField> kFields = {
    {"APPT_ID", 'N', 6, 0},
    {"sguid", 'C', 38, 0},
    {"NOTE", 'C', 10, 0},
};

// Runs each test on its own in-memory file system. The member order matters: override_ refers to
// fs_, so it must be built after it and is destroyed before it.
class DbfTable : public ::testing::Test {
 protected:
  TzkStorageStarted storage_;
  TzkFaultFileSystem fs_;
  TzkFileSystemOverride override_{fs_};

  void SetUp() override { fs_.CreateFolder("/hotel"); }

  void Write(const std::vector<uint8_t>& bytes) { zkWriteWholeFile(fs_, kPath, bytes); }
  std::vector<uint8_t> Read() { return zkReadWholeFile(fs_, kPath); }

  // The default table: live, deleted, blank sguid, leading blanks kept.
  std::vector<uint8_t> Sample() {
    // The trailing true in the second row marks it as deleted; it still occupies its place in the
    // file.
    return zkMakeDbfFile(kFields, {
                                      {{"     1", "{A}", "first"}},
                                      {{"     2", "", "gone"}, true},
                                      {{"     3", "   ", "  mid  "}},
                                      {{"     4", "", ""}},
                                  });
  }

  // Every live row as (record number, field texts).
  static std::vector<std::pair<uint32_t, std::vector<std::string>>> Walk(TzkDbfTable& t) {
    std::vector<std::pair<uint32_t, std::vector<std::string>>> rows;
    // Deleted rows are left out by First and Next themselves, not by a test here. The walk leaves
    // the table at its end, so a caller must call First before reading a field again.
    for (t.First(); !t.Eof(); t.Next()) {
      std::vector<std::string> values;
      for (size_t i = 0; i < t.Fields().size(); ++i) values.push_back(t.FieldText(static_cast<int>(i)));
      rows.emplace_back(t.RecordNumber(), values);
    }
    return rows;
  }
};

TEST_F(DbfTable, ReadsFieldsAndLiveRowsTrimmingTrailingBlanks) {
  Write(Sample());
  TzkDbfTable t;
  t.Open("/HOTEL/appt2.dbf");  // found without regard to case
  EXPECT_EQ(t.FileName(), kPath);
  ASSERT_EQ(t.Fields().size(), 3u);
  EXPECT_EQ(t.Fields()[0].Type, 'N');
  EXPECT_EQ(t.Fields()[1].Name, "sguid");
  // Offsets count from the start of the record, including the flag byte: 1 + 6 = 7 for sguid, and
  // 7 + 38 = 45 for NOTE.
  EXPECT_EQ(t.Fields()[1].Offset, 7u);
  EXPECT_EQ(t.Fields()[2].Offset, 45u);
  // The count includes the deleted row, while the walk below yields only three.
  EXPECT_EQ(t.RecordCount(), 4u);
  for (const char* name : {"SGUID", "sguid", "SGuid"}) EXPECT_EQ(t.FindField(name), 1) << name;
  EXPECT_EQ(t.FindField("sguid2"), -1);
  EXPECT_EQ(t.FindField(""), -1);

  using Rows = std::vector<std::pair<uint32_t, std::vector<std::string>>>;
  // Record numbers are zero-based places in the file, so the deleted record 1 leaves a gap: 0, 2,
  // 3. Only trailing blanks go, which is why "  mid  " keeps its two leading ones.
  EXPECT_EQ(Walk(t), (Rows{{0, {"     1", "{A}", "first"}}, {2, {"     3", "", "  mid"}}, {3, {"     4", "", ""}}}));
  EXPECT_TRUE(t.Eof());
  t.Next();  // past the end stays there
  EXPECT_TRUE(t.Eof());
  // At the end there is no current row, so reading a field raises instead of returning the last
  // row's text.
  EXPECT_THROW(t.FieldText(1), EzkDbfException);
}

TEST_F(DbfTable, EmptyOrAllDeletedTableIsAtEndAtOnce) {
  for (const auto& rows : {std::vector<TzkDbfTestRow>{},
                           std::vector<TzkDbfTestRow>{{{"1", "x", ""}, true}, {{"2", "y", ""}, true}}}) {
    Write(zkMakeDbfFile(kFields, rows));
    TzkDbfTable t;
    t.Open(kPath);
    EXPECT_TRUE(t.Eof());
    // With no live row there is nothing to edit, whether the file holds no records or only deleted
    // ones.
    EXPECT_THROW(t.Edit(), EzkDbfException);
  }
}

TEST_F(DbfTable, PostWritesOnlyTheFieldBlankPadded) {
  Write(Sample());
  const std::vector<uint8_t> before = Read();
  TzkDbfTable t;
  t.Open(kPath);
  t.Next();  // record 2 (record 1 is deleted)
  ASSERT_EQ(t.RecordNumber(), 2u);
  t.Edit();
  t.SetFieldText(1, "{NEW}");
  t.Post();
  EXPECT_EQ(t.FieldText(1), "{NEW}");
  t.First();
  EXPECT_EQ(t.FieldText(1), "{A}");

  std::vector<uint8_t> expected = before;
  // This comes to 129 + 110 + 7 = 246, the first byte of the field in the file.
  const size_t field = 32 + 3 * 32 + 1 + 2 * 55 + 7;  // header + descriptors + terminator, record 2, sguid
  std::string text = "{NEW}";
  text.resize(38, ' ');
  std::copy(text.begin(), text.end(), expected.begin() + static_cast<std::ptrdiff_t>(field));
  // Comparing the whole file shows that the header, the other fields and the neighbouring records
  // kept every byte.
  EXPECT_EQ(Read(), expected);

  // A field filled to its full length; then an empty text blanks it.
  t.Edit();
  // 38 characters fill the field exactly, so no padding blank is left to mark its end.
  const std::string full(38, 'G');
  t.SetFieldText(1, full);
  t.Post();
  // Moving reads the row again, so the next check sees what was written and not the edit buffer.
  t.First();
  EXPECT_EQ(t.FieldText(1), full);
  t.Edit();
  t.SetFieldText(1, "");
  t.Post();
  t.First();
  EXPECT_EQ(t.FieldText(1), "");
}

TEST_F(DbfTable, RefusedEditsWriteNothing) {
  Write(Sample());
  const std::vector<uint8_t> before = Read();
  TzkDbfTable t;
  t.Open(kPath);
  EXPECT_THROW(t.SetFieldText(1, "x"), EzkDbfException);  // not editing
  EXPECT_THROW(t.Post(), EzkDbfException);
  t.Edit();
  struct Case {
    int Field;
    std::string Text;
    TzkErrorCode Code;
  };
  // The limits follow from the field list: sguid holds 38 characters, so 39 are refused; field 0
  // is numeric and cannot be set as text; valid indexes run from 0 to 2, so 3 and -1 fall just
  // outside.
  for (const Case& c : {Case{1, std::string(39, 'x'), zkErrInvalidParameter},  // never cut
                        Case{0, "7", zkErrInvalidFieldType}, Case{3, "x", zkErrInvalidParameter},
                        Case{-1, "x", zkErrInvalidParameter}}) {
    try {
      t.SetFieldText(c.Field, c.Text);
      ADD_FAILURE() << "field " << c.Field << " accepted";
    } catch (const EzkDbfException& e) {
      // Each refusal leaves the edit open, which the write after the loop relies on, as it does
      // not call Edit again.
      EXPECT_EQ(e.GetErrorCode(), c.Code) << c.Field;
    }
  }
  // Moving drops the edit: the row is read again, nothing is written.
  t.SetFieldText(2, "changed");
  t.Next();
  t.First();
  EXPECT_EQ(t.FieldText(2), "first");
  EXPECT_FALSE(t.Editing());
  EXPECT_EQ(Read(), before);
}

// Each case damages the header of a good file; the open must refuse it
// with the damage code and the file's name, and read nothing outside.
TEST_F(DbfTable, DamagedHeadersAreRefusedNamingTheFile) {
  const std::vector<uint8_t> good = Sample();  // header 129 bytes, records of 55
  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
  };
  // Stores a 16-bit header value low byte first. The cases use it for the header length at byte 8
  // and the record length at byte 10.
  const auto set16 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // Each descriptor takes 32 bytes after the 32-byte start of the header and has its field length
  // at byte 16. Changing sguid from 38 to 37 therefore makes the fields add up to 54 against a
  // stated 55. A header length of 106 ends inside the third descriptor, which starts at 96. Five
  // records would need 129 + 5 * 55 = 404 bytes, more than the file has.
  const std::vector<Case> cases = {
      {"empty file", [](auto& f) { f.clear(); }},
      {"header cut short", [](auto& f) { f.resize(31); }},
      {"header length below 33", [&](auto& f) { set16(f, 8, 32); }},
      {"header length past the file", [&](auto& f) { set16(f, 8, static_cast<uint32_t>(f.size() + 1)); }},
      {"no terminator", [](auto& f) { f[128] = 'X'; }},
      {"descriptor past the header", [&](auto& f) { set16(f, 8, 32 + 2 * 32 + 10); }},
      {"record length too large", [&](auto& f) { set16(f, 10, 56); }},
      {"record length too small", [&](auto& f) { set16(f, 10, 54); }},
      {"field length changed", [](auto& f) { f[32 + 32 + 16] = 37; }},
      {"zero-length field", [&](auto& f) {
         // NOTE loses its 10 bytes and the record length drops from 55 to 45 with it, so the sums
         // still agree and only the zero length is left to refuse.
         f[32 + 64 + 16] = 0;
         set16(f, 10, 45);
       }},
      {"one record too many", [](auto& f) { f[4] = 5; }},
      {"huge record count", [](auto& f) { f[4] = f[5] = f[6] = f[7] = 0xFF; }},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so damage does not add up from one to the next.
    std::vector<uint8_t> file = good;
    c.Damage(file);
    Write(file);
    TzkDbfTable t;
    try {
      t.Open(kPath);
      ADD_FAILURE() << c.What << ": opened";
    } catch (const EzkDbfException& e) {
      EXPECT_EQ(e.GetErrorCode(), zkErrFileCorrupt) << c.What;
      EXPECT_NE(std::string(e.what()).find(kPath), std::string::npos) << c.What << ": " << e.what();
    }
    // A failed open must leave the table closed, not half open on the damaged file.
    EXPECT_FALSE(t.Active()) << c.What;
  }
  // The end marker is not part of the records: the file without it opens,
  // and a header longer than its descriptors (bytes after the terminator)
  // too.
  std::vector<uint8_t> file = good;
  file.pop_back();
  Write(file);
  TzkDbfTable t;
  t.Open(kPath);
  EXPECT_EQ(Walk(t).size(), 3u);
  t.Close();
  file = good;
  file.insert(file.begin() + 129, 10, 0);
  // The header length must grow with the ten inserted bytes, from 129 to 139, because the records
  // are found by that length and not by the terminator.
  set16(file, 8, 139);
  Write(file);
  t.Open(kPath);
  EXPECT_EQ(t.FieldText(1), "{A}");
  EXPECT_EQ(Walk(t).size(), 3u);
}

TEST_F(DbfTable, HoldsAnExclusiveLockUntilClosed) {
  Write(Sample());
  TzkDbfTable first;
  first.Open(kPath);
  TzkDbfTable second;
  try {
    second.Open(kPath);
    ADD_FAILURE() << "opened twice";
  } catch (const EzkDbfException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrFileLocked);
    EXPECT_NE(std::string(e.what()).find(kPath), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.Active());
  first.Close();
  // The object whose open was refused can be used again once the lock is free.
  second.Open(kPath);
  EXPECT_TRUE(second.Active());
  second.Close();

  // Any other handle's lock on any byte keeps the table closed.
  std::unique_ptr<IzkFile> other = fs_.Open(kPath, {TzkFileAccess::Read});
  // Byte 1000000 lies far past the end of this small file, and the lock is only a shared one; both
  // still have to conflict with the table's lock.
  ASSERT_TRUE(other->TryLock(1000000, 1, TzkLockMode::Shared));
  EXPECT_THROW(second.Open(kPath), EzkDbfException);
}

TEST_F(DbfTable, PostedChangesAreDurableAfterDataSyncOnly) {
  Write(Sample());
  // Both folder levels are synced first so that the file's name outlives the crash and only the
  // posted change is in question.
  fs_.SyncFolder("/");
  fs_.SyncFolder("/hotel");
  // The unsynced pass comes first: its change is lost, so the second pass starts from "first"
  // again.
  for (const bool sync : {false, true}) {
    {
      TzkDbfTable t;
      t.Open(kPath);
      t.Edit();
      t.SetFieldText(2, "synced");
      t.Post();
      // The table closes at the end of this block in both passes, so the unsynced pass also shows
      // that closing alone does not make a post durable.
      if (sync) t.DataSync();
    }
    fs_.Crash(TzkFaultFileSystem::TzkCrashMode::DropUnsynced);
    TzkDbfTable t;
    t.Open(kPath);
    EXPECT_EQ(t.FieldText(2), sync ? "synced" : "first") << sync;
  }
}

TEST_F(DbfTable, FileLayerFailuresPassThrough) {
  Write(Sample());
  TzkDbfTable t;
  t.Open(kPath);
  t.Edit();
  t.SetFieldText(1, "x");
  // Set up after SetFieldText, which only changes the buffered row; the write that fails is the
  // one made by Post.
  fs_.FailOperation(1, EIO, false, TzkFaultFileSystem::opWrite);
  EXPECT_THROW(t.Post(), EzkFileSystemException);
  // A missing file is reported by the file layer too, so callers must expect its exception type as
  // well as the table's own.
  EXPECT_THROW(TzkDbfTable().Open("/hotel/MISSING.DBF"), EzkFileSystemException);
}

}  // namespace
