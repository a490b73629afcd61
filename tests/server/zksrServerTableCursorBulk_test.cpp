// Table cursor: table locks, password change, cursor opening through the
// database, cloning, batch insert, copy and delete of records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zksdFulltextDescriptors.h"
#include "zksdKeyEngineToken.h"
#include "zksdMappingStartup.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrTableChecker.h"
#include "zksrTestFulltext.h"

namespace {

class TableCursorBulkTest : public TableCursorTest {
 protected:
  // The test dictionary with a BLOB field "B" (field 3).
  static std::unique_ptr<TzkDataDictionary> BlobDictionary(bool indexes = true, const char* recordEngine = nullptr) {
    auto dict = Dictionary(indexes, recordEngine);
    dict->GetFieldsDescriptor()->AddField("B", "", nullptr, zktBlob, 0, 0, false);
    return dict;
  }

  TzkServerDatabase& Db() { return static_cast<TzkServerDatabase&>(*db_); }

  // Inserts a record with `id`, `name` and, when `blob` is not empty, a
  // BLOB of those bytes (made straight through the table's BLOB engine).
  void InsertWithBlob(TzkServerTableCursor& c, int32_t id, const std::string& name, const std::string& blob,
                      uint32_t inc = 0) {
    TRecord r = Record(c, id, name);
    if (inc != 0) SetInc(c, r, inc);
    const bool own = !Context(c).Transaction();
    if (own) {
      ASSERT_EQ(0, Context(c).StartTransaction(false, false));
    }
    if (!blob.empty()) {
      TzkServerTransaction& transaction = *Context(c).Transaction();
      TzkBlobNumber number = 0;
      c.Table().BlobEngine()->CreateBlob(transaction, number);
      c.Table().BlobEngine()->WriteBlob(transaction, 0, blob.data(), static_cast<uint32_t>(blob.size()), number);
      SetBlob(c, r, number);
    }
    ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
    if (own) {
      ASSERT_EQ(0, Context(c).Commit()) << Parked();
    }
  }
  static void SetBlob(TzkServerTableCursor& c, TRecord& r, TzkBlobNumber number) {
    c.Fields().SetFieldNull(3, r.data(), false);
    std::memcpy(r.data() + c.Fields().GetField(3)->GetOffset(), &number, 8);
  }
  static TzkBlobNumber BlobOf(TzkServerTableCursor& c, const TRecord& r) {
    if (c.Fields().IsFieldNull(3, r.data())) return 0;
    TzkBlobNumber number = 0;
    std::memcpy(&number, r.data() + c.Fields().GetField(3)->GetOffset(), 8);
    return number;
  }
  static void SetInc(TzkServerTableCursor& c, TRecord& r, uint32_t value) {
    c.Fields().SetFieldNull(2, r.data(), false);
    std::memcpy(r.data() + c.Fields().GetField(2)->GetOffset(), &value, 4);
  }
  static uint32_t Inc(TzkServerTableCursor& c, const TRecord& r) {
    uint32_t value = 0;
    std::memcpy(&value, r.data() + c.Fields().GetField(2)->GetOffset(), 4);
    return value;
  }

  // The BLOB's bytes as the cursor reads them; "<null>" for a NULL field.
  std::string BlobText(TzkServerTableCursor& c, const TRecord& r) {
    const TzkBlobNumber number = BlobOf(c, r);
    if (number == 0) return "<null>";
    TzkMemoryStream s;
    uint32_t length = 0;
    EXPECT_EQ(0, c.GetBlobLength(3, number, length, false)) << Parked();
    EXPECT_EQ(0, c.ReadBlob(3, number, 0, length, s, false)) << Parked();
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  }

  // "id:name:blob" of every record in physical order, through a new cursor.
  std::vector<std::string> Content(TzkServerRootTable& table) {
    TzkServerTableCursor& c = OpenCursor(table);
    std::vector<std::string> rows;
    TRecord r = Empty(c);
    while (c.Next(false, r.data()) == 0) {
      // Appended piece by piece (g++ 12 misreads string + string here).
      std::string row = std::to_string(Id(c, r));
      row += ':';
      row += Name(c, r);
      if (c.Table().HasBlobFields()) {
        row += ':';
        row += BlobText(c, r);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Both indexes of the test dictionary, walked through a new cursor of the
  // first session: each holds exactly the IDs of `model`, in its order.
  void ExpectIndexes(TzkServerRootTable& table, const std::map<int32_t, std::string>& model, const std::string& step) {
    for (const char* index : {"ByID", "ByName"}) {
      TzkServerTableCursor& w = OpenCursor(table);
      ASSERT_EQ(0, w.SwitchToIndex(index, 0, false));
      TRecord r = Empty(w);
      std::vector<int32_t> ids;
      std::string lastName;
      while (w.Next(false, r.data()) == 0) {
        ids.push_back(Id(w, r));
        if (std::string(index) == "ByName") {
          EXPECT_LE(lastName, Name(w, r)) << step;
          lastName = Name(w, r);
        }
      }
      if (std::string(index) == "ByID") {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << step;
      }
      std::sort(ids.begin(), ids.end());
      std::vector<int32_t> expected;
      for (const auto& [id, name] : model) expected.push_back(id);
      EXPECT_EQ(ids, expected) << step << ", " << index;
    }
  }

  static std::vector<uint8_t> Bytes(TzkMemoryStream& s) {
    const auto* p = static_cast<const uint8_t*>(s.Memory());
    return std::vector<uint8_t>(p, p + s.Size());
  }
  static void ToStream(const std::vector<uint8_t>& bytes, TzkMemoryStream& s) {
    s.SetSize(0);
    s.SetPosition(0);
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SetPosition(0);
  }
};

// ---- Table locks ----------------------------------------------------------------------------------

TEST_F(TableCursorBulkTest, TableLocksBetweenSessions) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& a = OpenCursor(table);
  TzkServerTableCursor& b = OpenCursor(table, true);
  bool state = true;
  ASSERT_EQ(0, a.IsTableLocked(2, state));
  EXPECT_FALSE(state);

  ASSERT_EQ(0, a.LockTable(2)) << Parked();
  ASSERT_EQ(0, a.IsTableLocked(2, state));
  EXPECT_TRUE(state);
  ASSERT_EQ(0, b.IsTableLocked(2, state));  // held by another cursor
  EXPECT_TRUE(state);
  EXPECT_EQ(zkErrFileLocked, b.LockTable(1));
  EXPECT_NE(std::string::npos, Parked().find("\r\r")) << "the lock failure reason follows the text";
  EXPECT_EQ(zkErrFileLocked, b.LockTable(2));
  EXPECT_EQ(zkErrFileLocked, a.LockTable(3));  // no such lock type

  // Write lock nested twice: one unlock leaves one level.
  ASSERT_EQ(0, a.LockTable(2));
  ASSERT_EQ(0, a.UnlockTable(2, false));
  EXPECT_EQ(zkErrFileLocked, b.LockTable(1));
  ASSERT_EQ(0, a.UnlockTable(2, false));
  ASSERT_EQ(0, b.LockTable(1)) << Parked();

  // A read lock of b keeps a's write lock out, not a's read lock; unlock
  // all releases every level.
  EXPECT_EQ(zkErrFileLocked, a.LockTable(2));
  ASSERT_EQ(0, a.LockTable(1));
  ASSERT_EQ(0, b.LockTable(1));
  ASSERT_EQ(0, b.UnlockTable(0, true));
  ASSERT_EQ(0, b.IsTableLocked(1, state));
  EXPECT_TRUE(state);  // a's read lock
  ASSERT_EQ(0, a.UnlockTable(1, false));
  ASSERT_EQ(0, b.IsTableLocked(1, state));
  EXPECT_FALSE(state);
  ASSERT_EQ(0, a.LockTable(2));
}

// ---- Passwords -------------------------------------------------------------------------------------

TEST_F(TableCursorBulkTest, ChangePasswordRekeysTheTable) {
  auto dict = Dictionary();
  TzkServerRootTable* table = nullptr;
  ASSERT_EQ(0, FolderOf(db_)->CreateRootTable("Enc", "secret", table, zkRootTableMemory, dict.get(), 0))
      << Parked();
  TzkServerTableCursor& c = OpenCursor(*table);
  std::string password;
  ASSERT_EQ(0, c.GetTablePassword(password));
  EXPECT_EQ("secret", password);
  ASSERT_EQ(0, c.ChangePassword("changed")) << Parked();
  ASSERT_EQ(0, c.GetTablePassword(password));
  EXPECT_EQ("changed", password);
  TStringList old;
  old.Add("secret");
  EXPECT_NE(0, table->SetPasswords(old));
  TStringList renewed;
  renewed.Add("changed");
  EXPECT_EQ(0, table->SetPasswords(renewed));

  // A table without encryption has no key to change.
  TzkServerRootTable& plain = MakeTable("Plain", *dict);
  TzkServerTableCursor& p = OpenCursor(plain);
  ASSERT_EQ(0, p.GetTablePassword(password));
  EXPECT_EQ("", password);
  EXPECT_EQ(zkErrNotSupported, p.ChangePassword("x"));
  // A read-only cursor is refused first.
  TzkServerTableCursor& r = OpenCursor(*table, false, zkShareShared, zkOpenReadOnly);
  EXPECT_EQ(zkErrTableReadOnly, r.ChangePassword("y"));
}

// ---- Cursor opening ----------------------------------------------------------------------------------

TEST_F(TableCursorBulkTest, OpenCursorShareRules) {
  struct Case {
    const char* what;
    uint8_t share, open;        // the cursor already open
    uint8_t newShare, newOpen;  // the one asked for
    TzkErrorCode expected;
  };
  const Case cases[] = {
      {"exclusive first", 0, zkOpenReadOnly, zkShareShared, zkOpenReadOnly, zkErrNeedExclusive},
      {"exclusive asked", zkShareShared, zkOpenReadOnly, 0, zkOpenReadOnly, zkErrNeedExclusive},
      {"shared writers", zkShareShared, zkOpenReadWrite, zkShareShared, zkOpenReadWrite, 0},
      {"shared reader beside no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareShared, zkOpenReadOnly, 0},
      {"shared writer beside no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareShared, zkOpenReadWrite,
       zkErrNeedExclusive},
      {"no-writers beside a writer", zkShareShared, zkOpenReadWrite, zkShareNoWriters, zkOpenReadOnly,
       zkErrNeedExclusive},
      {"no-writers beside a reader", zkShareShared, zkOpenReadOnly, zkShareNoWriters, zkOpenReadOnly, 0},
      {"two no-writers readers", zkShareNoWriters, zkOpenReadOnly, zkShareNoWriters, zkOpenReadOnly, 0},
      {"writable no-writers beside no-writers", zkShareNoWriters, zkOpenReadOnly, zkShareNoWriters, zkOpenReadWrite,
       zkErrNeedExclusive},
      {"open mode 1 is writable", zkShareNoWriters, zkOpenReadOnly, zkShareShared, 1, zkErrNeedExclusive},
  };
  auto dict = Dictionary();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Tag("S", n++);
    TzkServerRootTable& table = MakeTable(name, *dict);
    TzkServerObjectPtr<TzkServerTableCursor> first;
    ASSERT_EQ(0, Db().InternalOpenCursor(first, name, 0, false, c.share, c.open, 0, "")) << Parked();
    TzkServerObjectPtr<TzkServerTableCursor> second;
    EXPECT_EQ(c.expected, Db().InternalOpenCursor(second, name, 0, false, c.newShare, c.newOpen, 0, ""));
    EXPECT_EQ(c.expected == 0, second != nullptr);
    // Skipping the checks opens whatever is open.
    TzkServerObjectPtr<TzkServerTableCursor> skipped;
    EXPECT_EQ(0, Db().InternalOpenCursor(skipped, name, 0, true, c.newShare, c.newOpen, 0, ""));
    EXPECT_EQ(&table, &skipped->Table());
  }
}

TEST_F(TableCursorBulkTest, OpenCursorClosesCursorsWithCloseCallbacksOnce) {
  auto dict = Dictionary();
  MakeTable("T", *dict);
  // The owner of a cursor with a close callback frees it when asked.
  struct Owner {
    TzkServerObjectPtr<TzkServerTableCursor> cursor;
    int calls = 0;
    static bool Close(void* data, TzkAbstractCursor*) {
      auto* owner = static_cast<Owner*>(data);
      ++owner->calls;
      owner->cursor.reset();
      return true;
    }
  } owner;
  ASSERT_EQ(0, Db().InternalOpenCursor(owner.cursor, "T", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  ASSERT_EQ(0, owner.cursor->SetCloseCallback(&owner, &Owner::Close));
  TzkServerObjectPtr<TzkServerTableCursor> exclusive;
  ASSERT_EQ(0, Db().InternalOpenCursor(exclusive, "T", 0, false, 0, zkOpenReadWrite, 0, "")) << Parked();
  EXPECT_EQ(1, owner.calls);
  EXPECT_EQ(nullptr, owner.cursor);
  // A cursor without a callback keeps the conflict.
  TzkServerObjectPtr<TzkServerTableCursor> refused;
  EXPECT_EQ(zkErrNeedExclusive, Db().InternalOpenCursor(refused, "T", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
}

TEST_F(TableCursorBulkTest, OpenCursorErrors) {
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  EXPECT_EQ(zkErrTableNotFound, Db().InternalOpenCursor(cursor, "Missing", 0, false, zkShareShared, 0, 0, ""));
  std::string expected(zkStdTextPlaceholder);
  expected += " Root table \"Missing\" not found";
  EXPECT_EQ(expected, Parked());

  // A disk folder: the table file is opened as a new root table.
  auto dict = Dictionary();
  TzkServerRootTable& disk = MakeTable("OnDisk", *dict, true);
  auto& diskDb = static_cast<TzkServerDatabase&>(*diskDb_);
  TzkServerBaseTable* found = nullptr;
  ASSERT_EQ(0, diskDb.InternalGetRootTable(found, "OnDisk", 0, ""));
  EXPECT_EQ(&disk, found);
  EXPECT_EQ(zkErrTableNotFound, diskDb.InternalGetRootTable(found, "Nothing", 0, ""));
  EXPECT_EQ(zkErrTableNotFound, diskDb.InternalGetRootTable(found, "OnDisk:Child", 0, ""));

  // A read-only database opens no writable cursor.
  TzkServerObjectPtr<TzkAbstractDatabase> readOnly;
  ASSERT_EQ(0, session2_->OpenDatabase(readOnly, "Path", 0, zkShareShared, zkOpenReadOnly, nullptr, "#cursors"));
  MakeTable("T", *dict);
  auto& ro = static_cast<TzkServerDatabase&>(*readOnly);
  TzkServerObjectPtr<TzkServerTableCursor> roCursor;  // freed before its database
  EXPECT_EQ(zkErrDatabaseReadOnly, ro.InternalOpenCursor(roCursor, "T", 0, false, zkShareShared, 1, 0, ""));
  ASSERT_EQ(0, ro.InternalOpenCursor(roCursor, "T", 0, false, zkShareShared, zkOpenReadOnly, 0, ""));
  EXPECT_TRUE(roCursor->ReadOnly());
}

TEST_F(TableCursorBulkTest, ATableFileThatCannotBeWrittenOpensReadOnly) {
  auto dict = Dictionary();
  MakeTable("RO", *dict, true);
  TzkServerFolder& folder = *FolderOf(diskDb_);
  ASSERT_EQ(0, folder.CloseInactiveTables());
  ASSERT_EQ(nullptr, folder.FindTable("RO"));
  fs_.SetReadOnly(folder.TableFileName("RO", folder.TableExtension()), true);
  auto& diskDb = static_cast<TzkServerDatabase&>(*diskDb_);
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  EXPECT_EQ(zkErrTableReadOnly, diskDb.InternalOpenCursor(cursor, "RO", 0, false, zkShareShared, zkOpenReadWrite, 0, ""))
      << Parked();
  ASSERT_EQ(0, diskDb.InternalOpenCursor(cursor, "RO", 0, false, zkShareShared, zkOpenReadOnly, 0, "")) << Parked();
  EXPECT_EQ(zkAccessRead, cursor->Table().Root().AccessMode());
}

// ---- Cloning ---------------------------------------------------------------------------------------------

bool EvenId(void*, const void* buffer) {
  int32_t id = 0;
  std::memcpy(&id, buffer, 4);  // ID is the first field
  return id % 2 == 0;
}
bool NoKeys(void*, const void*) { return false; }

TEST_F(TableCursorBulkTest, CloneKeepsIndexPositionRangeAndRecordFilters) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  for (int32_t id = 1; id <= 10; ++id) {
    TRecord r = Record(c, id, Tag("n", 20 - id));
    ASSERT_EQ(0, c.Insert(false, r.data()));
  }
  ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false));
  TRecord low = Record(c, 3, "");
  TRecord high = Record(c, 9, "");
  ASSERT_EQ(0, c.SetRange({1, 0, true, low.data(), false}, {1, 0, true, high.data(), false}));
  uint32_t handle = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &EvenId, handle));
  ASSERT_EQ(0, c.ActivateFilter(handle));
  uint32_t keyHandle = 0;
  ASSERT_EQ(0, c.AddCallbackKeyFilter(nullptr, &NoKeys, keyHandle));
  ASSERT_EQ(0, c.SetToBegin());
  TRecord r = Empty(c);
  ASSERT_EQ(0, c.Next(false, r.data()));
  ASSERT_EQ(4, Id(c, r));
  ASSERT_EQ(0, c.Next(false, r.data()));
  ASSERT_EQ(6, Id(c, r));

  TzkServerObjectPtr<TzkAbstractCursor> cloned;
  ASSERT_EQ(0, c.CloneCursor(zkOpenReadWrite, cloned)) << Parked();
  auto& clone = static_cast<TzkServerTableCursor&>(*cloned);
  // A clone starts with filter time-out 0, like any new cursor: give it the
  // fixture's, so the filtered walk below cannot end on the real tick count.
  ASSERT_EQ(0, clone.SetFilterTimeout(kNoFilterTimeout));
  int32_t index = -1, sourceIndex = -2;
  ASSERT_EQ(0, c.GetIndexNumber(sourceIndex));
  ASSERT_EQ(0, clone.GetIndexNumber(index));
  EXPECT_EQ(sourceIndex, index);
  ASSERT_EQ(0, clone.GetRecord(false, r.data()));
  EXPECT_EQ(6, Id(clone, r));
  std::vector<int32_t> rest;
  while (clone.Next(false, r.data()) == 0) rest.push_back(Id(clone, r));
  EXPECT_EQ((std::vector<int32_t>{8}), rest);
  // The key filter stays with the source (it would reject every key).
  EXPECT_FALSE(clone.HasActiveKeyFilter());
  // The source is not moved by the clone.
  ASSERT_EQ(0, c.Next(false, r.data()));
  EXPECT_EQ(8, Id(c, r));
  EXPECT_FALSE(clone.ReadOnly());

  // A read-only source gives a read-only clone.
  TzkServerTableCursor& ro = OpenCursor(table, false, zkShareShared, zkOpenReadOnly);
  TzkServerObjectPtr<TzkAbstractCursor> roClone;
  ASSERT_EQ(0, ro.CloneCursor(zkOpenReadWrite, roClone));
  EXPECT_TRUE(static_cast<TzkServerTableCursor&>(*roClone).ReadOnly());
  // ... unless the open mode is kept.
  TzkServerObjectPtr<TzkAbstractCursor> kept;
  ASSERT_EQ(0, ro.InternalCloneCursor(zkOpenReadWrite, kept, true));
  EXPECT_FALSE(static_cast<TzkServerTableCursor&>(*kept).ReadOnly());
}

// ---- Batch insert -----------------------------------------------------------------------------------

TEST_F(TableCursorBulkTest, BatchRoundTripWithBlobs) {
  auto dict = BlobDictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  InsertWithBlob(s, 1, "one", "first blob", 7);
  InsertWithBlob(s, 2, "two", "", 9);
  InsertWithBlob(s, 3, "three", std::string(5000, 'x'), 8);
  ASSERT_EQ(0, s.SetToBegin());
  TzkMemoryStream batch;
  ASSERT_EQ(0, s.GetRecordBatch(2147483647, gboBlobs, true, 0, batch)) << Parked();

  TzkServerRootTable& target = MakeTable("Dst", *dict);
  TzkServerTableCursor& t = OpenCursor(target);
  ASSERT_EQ(0, t.InsertRecordBatch(batch)) << Parked();
  EXPECT_EQ(Content(source), Content(target));
  // The auto-increment values came with the records.
  TzkServerTableCursor& check = OpenCursor(target);
  TRecord r = Empty(check);
  std::vector<uint32_t> incs;
  while (check.Next(false, r.data()) == 0) incs.push_back(Inc(check, r));
  EXPECT_EQ((std::vector<uint32_t>{7, 9, 8}), incs);
  // The keys went in: a duplicate ID is refused.
  TRecord dup = Record(t, 2, "again");
  EXPECT_NE(0, t.Insert(false, dup.data()));
}

TEST_F(TableCursorBulkTest, BatchAssignsAutoIncrementAndDefaultsWhateverTheOptions) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  TRecord first = Record(c, 1, "a");
  TRecord second = Record(c, 2, "b");
  SetInc(c, second, 0);  // 0 counts as unset
  std::vector<uint8_t> bytes(8, 0);
  const int32_t count = 2, length = c.RecordLength();
  std::memcpy(bytes.data() + 4, &count, 4);
  for (const TRecord* r : {&first, &second}) {
    const size_t at = bytes.size();
    bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &length, 4);
    bytes.insert(bytes.end(), r->begin(), r->end());
  }
  TzkMemoryStream stream;
  ToStream(bytes, stream);
  ASSERT_EQ(0, c.SetProperty("INSERT_OPTIONS_SETAUTOINC", "False"));  // ignored by batches
  ASSERT_EQ(0, c.InsertRecordBatch(stream)) << Parked();
  TRecord r = Empty(c);
  std::vector<uint32_t> incs;
  ASSERT_EQ(0, c.SetToBegin());
  while (c.Next(false, r.data()) == 0) incs.push_back(Inc(c, r));
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), incs);
}

TEST_F(TableCursorBulkTest, MalformedBatchesAreRefusedWhole) {
  auto dict = BlobDictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  InsertWithBlob(s, 1, "one", "abc");
  InsertWithBlob(s, 2, "two", "defgh");
  ASSERT_EQ(0, s.SetToBegin());
  TzkMemoryStream batch;
  ASSERT_EQ(0, s.GetRecordBatch(2147483647, gboBlobs, true, 0, batch));
  const std::vector<uint8_t> good = Bytes(batch);
  const int32_t length = s.RecordLength();
  const size_t blobSlot = static_cast<size_t>(s.Fields().GetField(3)->GetOffset());
  // Layout: header 8; entry 1 at 8 (length word, record, Int32 3, "abc");
  // entry 2 after it.
  const size_t entry1 = 8, record1 = entry1 + 4, blob1 = record1 + static_cast<size_t>(length);
  const size_t entry2 = blob1 + 4 + 3;
  ASSERT_EQ(entry2 + 4 + static_cast<size_t>(length) + 4 + 5, good.size());
  auto put32 = [](std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto put64 = [](std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"shorter than the header", [](std::vector<uint8_t>& b) { b.resize(6); }},
      {"negative count", [&](std::vector<uint8_t>& b) { put32(b, 4, -1); }},
      {"more entries than bytes", [&](std::vector<uint8_t>& b) { put32(b, 4, 3); }},
      {"entry shorter than a record", [&](std::vector<uint8_t>& b) { put32(b, entry2, length - 1); }},
      {"entry past the end", [&](std::vector<uint8_t>& b) { put32(b, entry2, length + 4 + 6); }},
      {"entry length negative", [&](std::vector<uint8_t>& b) { put32(b, entry1, -8); }},
      {"blob offset inside the record", [&](std::vector<uint8_t>& b) { put64(b, record1 + blobSlot, record1); }},
      {"blob offset in the next entry", [&](std::vector<uint8_t>& b) { put64(b, record1 + blobSlot, entry2 + 4); }},
      {"blob offset far away", [&](std::vector<uint8_t>& b) { put64(b, record1 + blobSlot, 1ull << 40); }},
      {"blob length negative", [&](std::vector<uint8_t>& b) { put32(b, blob1, -1); }},
      {"blob length past the entry", [&](std::vector<uint8_t>& b) { put32(b, blob1, 4); }},
      {"truncated last blob", [](std::vector<uint8_t>& b) { b.pop_back(); }},
  };
  TzkServerRootTable& target = MakeTable("Dst", *dict);
  TzkServerTableCursor& t = OpenCursor(target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    TzkMemoryStream stream;
    ToStream(bytes, stream);
    EXPECT_EQ(zkErrInvalidParameter, t.InsertRecordBatch(stream));
    EXPECT_TRUE(Content(target).empty());
  }
  // The sound stream goes in, also from read-only bytes, which stay as
  // they were.
  TzkStaticMemoryStream fixed(static_cast<const void*>(good.data()), static_cast<int64_t>(good.size()));
  ASSERT_EQ(0, t.InsertRecordBatch(fixed)) << Parked();
  EXPECT_EQ(Content(source), Content(target));
  EXPECT_EQ(good, std::vector<uint8_t>(static_cast<const uint8_t*>(fixed.Memory()),
                                       static_cast<const uint8_t*>(fixed.Memory()) + fixed.Size()));
}

TEST_F(TableCursorBulkTest, PartialBatchFailureInAUserTransactionCorruptsTheLevel) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  TRecord existing = Record(c, 2, "x");
  ASSERT_EQ(0, c.Insert(false, existing.data()));
  std::vector<uint8_t> bytes(8, 0);
  const int32_t count = 2, length = c.RecordLength();
  std::memcpy(bytes.data() + 4, &count, 4);
  for (int32_t id : {1, 2}) {
    TRecord r = Record(c, id, "b");
    const size_t at = bytes.size();
    bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &length, 4);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  TzkMemoryStream stream;
  ToStream(bytes, stream);
  // Alone: the implicit level rolls the first record back.
  EXPECT_NE(0, c.InsertRecordBatch(stream));
  EXPECT_EQ((std::vector<int32_t>{2}), Ids(table));
  // In a user transaction: the level can only be rolled back.
  ToStream(bytes, stream);
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  EXPECT_NE(0, c.InsertRecordBatch(stream));
  EXPECT_EQ(zkErrTransactionCorrupt, Context(c).Commit());
  ASSERT_EQ(0, Context(c).Rollback());
  EXPECT_EQ((std::vector<int32_t>{2}), Ids(table));
}

// A target whose BLOBs go through the caching handler (a client of version
// 20000 and above) keeps the BLOBs of batches and copies.
TEST_F(TableCursorBulkTest, BatchAndCopyIntoACachingCursorKeepTheirBlobs) {
  auto dict = BlobDictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  InsertWithBlob(s, 1, "one", "first blob");
  InsertWithBlob(s, 2, "two", "");
  InsertWithBlob(s, 3, "three", "third");
  auto caching = [&](TzkServerRootTable& table) -> TzkServerTableCursor& {
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db_.get(), true, zkShareShared, zkOpenReadWrite, 0, table);
    EXPECT_TRUE(cursor->CachingBlobs());
    cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return static_cast<TzkServerTableCursor&>(*cursors_.back());
  };
  TzkServerRootTable& copied = MakeTable("Copied", *dict);
  ASSERT_EQ(0, s.CopyRecords(&caching(copied), 1, 0)) << Parked();
  EXPECT_EQ(Content(source), Content(copied));

  ASSERT_EQ(0, s.SetToBegin());
  TzkMemoryStream batch;
  ASSERT_EQ(0, s.GetRecordBatch(2147483647, gboBlobs, true, 0, batch));
  TzkServerRootTable& inserted = MakeTable("Inserted", *dict);
  ASSERT_EQ(0, caching(inserted).InsertRecordBatch(batch)) << Parked();
  EXPECT_EQ(Content(source), Content(inserted));
}

// ---- Full text -------------------------------------------------------------------------------------

// Loc (Word32, unique index "Loc") and Memo (BlobMemo) with a full-text
// index over Memo (main-index tokens "Words" and a bit-array index).
std::unique_ptr<TzkDataDictionary> FulltextDictionary() {
  auto dict = std::make_unique<TzkDataDictionary>();
  zkBuildTestFulltextDictionary(*dict);
  return dict;
}

// Batch insert, copy and delete keep the full-text index in step with the
// records: a later modify removes exactly the tokens they put in (a missing
// token would be 9729), and records deleted in bulk can come back.
TEST_F(TableCursorBulkTest, BulkOperationsKeepTheFulltextIndex) {
  auto dict = FulltextDictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  const TzkFieldsDescriptor& fields = s.Fields();
  const char* texts[] = {"alpha beta", "gamma delta", "beta epsilon"};
  for (uint32_t loc = 1; loc <= 3; ++loc) {
    TRecord r(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(r.data());
    fields.SetFieldNull(0, r.data(), false);
    zkStoreLE32(fields.GetFieldDataPtr(0, r.data()), loc);
    TzkBlobNumber number = 0;
    const auto length = static_cast<uint32_t>(std::strlen(texts[loc - 1]));
    ASSERT_EQ(0, s.CreateBlob(1, number)) << Parked();
    ASSERT_EQ(0, s.WriteBlob(1, number, 0, length, texts[loc - 1])) << Parked();
    fields.SetFieldNull(1, r.data(), false);
    zkStoreLE64(fields.GetFieldDataPtr(1, r.data()), number);
    ASSERT_EQ(0, s.Insert(false, r.data())) << Parked();
  }
  ASSERT_EQ(0, s.SetToBegin());
  TzkMemoryStream batch;
  ASSERT_EQ(0, s.GetRecordBatch(2147483647, gboBlobs, true, 0, batch)) << Parked();

  // Changes every record's text through the cursor.
  auto modifyAll = [&](TzkServerTableCursor& c) {
    TRecord r(static_cast<size_t>(fields.GetRecordLength()));
    ASSERT_EQ(0, c.SetToBegin());
    while (c.Next(false, r.data()) == 0) {
      TzkBlobNumber number = 0;
      std::memcpy(&number, fields.GetFieldDataPtr(1, r.data()), 8);
      ASSERT_EQ(0, c.WriteBlob(1, number, 0, 4, "zeta")) << Parked();
      ASSERT_EQ(0, c.TruncateBlob(1, number, 4)) << Parked();
      ASSERT_EQ(0, c.Modify(r.data(), true)) << Parked();
    }
  };
  TzkServerRootTable& inserted = MakeTable("Inserted", *dict);
  TzkServerTableCursor& i = OpenCursor(inserted);
  // The insert works in the stream's memory (BLOB offsets become BLOB
  // numbers): each round reads a new batch.
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      ASSERT_EQ(0, i.DeleteRecords()) << Parked();
      ASSERT_EQ(0, s.SetToBegin());
      ASSERT_EQ(0, s.GetRecordBatch(2147483647, gboBlobs, true, 0, batch));
    }
    ASSERT_EQ(0, i.InsertRecordBatch(batch)) << Parked();
  }
  modifyAll(i);

  TzkServerRootTable& copied = MakeTable("Copied", *dict);
  TzkServerTableCursor& c = OpenCursor(copied);
  ASSERT_EQ(0, s.CopyRecords(&c, 1, 0)) << Parked();
  ASSERT_EQ(0, c.DeleteRecords()) << Parked();
  ASSERT_EQ(0, s.CopyRecords(&c, 1, 0)) << Parked();
  modifyAll(c);
}

// One delete of many records takes each index's keys of the records in
// that index's order (gathered, then removed leaf by leaf): a range of the
// duplicate index ByName deleted through it, a range of ByID through it,
// then the rest in record order. After each, both indexes walk exactly the
// records left, each in its order.
TEST_F(TableCursorBulkTest, DeleteRecordsLeavesEveryIndexWithTheRecordsLeft) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("Many", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  const auto nameOf = [](int32_t id) {
    std::string name = std::to_string(1000 + (id * 37) % 101);
    name[0] = 'n';  // "n000" .. "n100", many records each
    return name;
  };
  std::map<int32_t, std::string> model;
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  for (int32_t id = 1; id <= 3000; ++id) {
    TRecord r = Record(c, id, nameOf(id));
    ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
    model[id] = nameOf(id);
  }
  ASSERT_EQ(0, Context(c).Commit()) << Parked();
  const auto expectIndexes = [&](const char* step) { ExpectIndexes(table, model, step); };
  const auto deleteRange = [&](const char* index, const TRecord& from, const TRecord& to) {
    ASSERT_EQ(0, c.SwitchToIndex(index, 0, false));
    ASSERT_EQ(0, c.SetRange({1, 0, true, from.data(), false}, {1, 0, true, to.data(), false}));
    ASSERT_EQ(0, c.DeleteRecords()) << Parked();
    ASSERT_EQ(0, c.ResetRange());
  };
  deleteRange("ByName", Record(c, 0, "n020"), Record(c, 0, "n050"));
  std::erase_if(model, [](const auto& e) { return e.second >= "n020" && e.second <= "n050"; });
  expectIndexes("names n020 .. n050");
  deleteRange("ByID", Record(c, 1000, ""), Record(c, 2000, ""));
  std::erase_if(model, [](const auto& e) { return e.first >= 1000 && e.first <= 2000; });
  expectIndexes("IDs 1000 .. 2000");
  ASSERT_EQ(0, c.SwitchToIndex("", -1, false));
  ASSERT_EQ(0, c.DeleteRecords()) << Parked();
  model.clear();
  expectIndexes("all");
}

// DeleteByRefs in a user transaction gathers its records' keys and removes
// them at the end in each index's order: every index then holds exactly
// the records left, after a whole list (more records than a leaf holds,
// in another index's order) and after a list that another session's
// record lock stops part way (the keys of the records deleted before the
// lock leave all the same; the locked record and those after it keep
// theirs), before and after the commit.
TEST_F(TableCursorBulkTest, DeleteByRefsLeavesEveryIndexWithTheRecordsLeft) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("ByRefs", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  std::map<int32_t, std::string> model;
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  for (int32_t id = 1; id <= 2000; ++id) {
    std::string name = std::to_string(1000 + (id * 37) % 101);
    name[0] = 'n';
    ASSERT_EQ(0, c.Insert(false, Record(c, id, name).data())) << Parked();
    model[id] = name;
  }
  ASSERT_EQ(0, Context(c).Commit()) << Parked();
  // The references of the records `pick` chooses, walked in `index`.
  const auto refsOf = [&](const char* index, const std::function<bool(int32_t, const std::string&)>& pick) {
    std::vector<std::pair<int64_t, int32_t>> refs;
    EXPECT_EQ(0, c.SwitchToIndex(index, 0, false));
    TRecord r = Empty(c);
    while (c.Next(false, r.data()) == 0)
      if (pick(Id(c, r), Name(c, r))) refs.emplace_back(c.Path().RefNr(), Id(c, r));
    return refs;
  };
  const auto deleteByRefs = [&](const std::vector<std::pair<int64_t, int32_t>>& refs, int32_t& deleted) {
    std::vector<int64_t> numbers;
    for (const auto& [ref, id] : refs) numbers.push_back(ref);
    return c.DeleteByRefs(numbers.data(), numbers.size(), 100, deleted);
  };

  const auto names = refsOf("ByName", [](int32_t, const std::string& name) { return name >= "n020" && name <= "n050"; });
  ASSERT_GT(names.size(), 500u);
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  int32_t deleted = 0;
  ASSERT_EQ(0, deleteByRefs(names, deleted)) << Parked();
  EXPECT_EQ(static_cast<int32_t>(names.size()), deleted);
  for (const auto& [ref, id] : names) model.erase(id);
  ExpectIndexes(table, model, "names n020 .. n050");
  ASSERT_EQ(0, Context(c).Commit()) << Parked();
  ExpectIndexes(table, model, "names n020 .. n050, committed");

  const auto ids = refsOf("ByID", [](int32_t id, const std::string&) { return id % 3 != 0; });
  ASSERT_GT(ids.size(), 400u);
  TzkServerTableCursor& other = OpenCursor(table, true);
  TRecord held = Empty(other);
  ASSERT_EQ(0, other.GetRecordByRef(true, ids[300].first, held.data())) << Parked();
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  deleted = 0;
  EXPECT_EQ(zkErrRecordLocked, deleteByRefs(ids, deleted));
  EXPECT_EQ(300, deleted);
  for (size_t i = 0; i < 300; ++i) model.erase(ids[i].second);
  ExpectIndexes(table, model, "stopped at the 301st record");
  ASSERT_EQ(0, Context(c).Commit()) << Parked();
  ExpectIndexes(table, model, "stopped at the 301st record, committed");
  ASSERT_EQ(0, other.ReleaseRecordLock(true));
}

// ---- Referential integrity ----------------------------------------------------------------------------

// Node (ID unique "ByID", Parent "ByParent") referring to itself through a
// clone of the changed cursor: a node's children (ByParent) under
// `onDelete`, and a node's parent (ByID) required unless NULL.
class TableCursorRefIntegrityTest : public TableCursorBulkTest {
 protected:
  TzkServerRootTable& MakeNodes(const TzkBaseActionDescriptor::TClass& onDelete) {
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->SetBaseName("Node");
    dict->GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    dict->GetFieldsDescriptor()->AddField("Parent", "", nullptr, zktInt32, 0, 0, false);
    auto* byId = dict->EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone);
    static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    auto* byParent = dict->EnsureIndicesDescriptor()->AddIndex("ByParent", 0, zkDuplicatesAllowed);
    static_cast<TzkCompKeyDescriptor*>(byParent->GetKeyDescriptor())->AddKeyField(1);
    const auto& clone = TzkCloneTargetCursorDescriptor::StaticClassInfo();
    TzkRefIntegrityDescriptor& refs = zkEnsureRefIntegrityDescriptor(*dict);
    TzkReferenceDescriptor* children = refs.AddReference(nullptr, &clone);
    children->SetTargetIndex("ByParent");
    static_cast<TzkFieldSourceDescriptor*>(children->AddSource())->SetFieldNumber(0);
    children->AddAction(&onDelete);
    TzkReferenceDescriptor* parent = refs.AddReference(nullptr, &clone);
    parent->SetTargetIndex("ByID");
    static_cast<TzkFieldSourceDescriptor*>(parent->AddSource())->SetFieldNumber(1);
    parent->GetSource(0)->SetNullDisablesCheck(true);
    parent->AddAction(&TzkTargetRequiredActionDescriptor::StaticClassInfo());
    dictionaries_.push_back(std::move(dict));
    return MakeTable(Tag("Node", static_cast<long>(dictionaries_.size())), *dictionaries_.back());
  }
  TRecord Node(TzkServerTableCursor& c, int32_t id, int32_t parent) {
    TRecord r = Empty(c);
    c.Fields().SetFieldAsVariant(r.data(), 0, TzkVariant::FromInteger(id));
    if (parent != kNull) c.Fields().SetFieldAsVariant(r.data(), 1, TzkVariant::FromInteger(parent));
    return r;
  }
  // A batch of (ID, Parent) records.
  void Batch(TzkServerTableCursor& c, const std::vector<std::pair<int32_t, int32_t>>& nodes, TzkMemoryStream& s) {
    std::vector<uint8_t> bytes(8, 0);
    const auto count = static_cast<int32_t>(nodes.size());
    const int32_t length = c.RecordLength();
    std::memcpy(bytes.data() + 4, &count, 4);
    for (const auto& [id, parent] : nodes) {
      TRecord r = Node(c, id, parent);
      const size_t at = bytes.size();
      bytes.resize(at + 4);
      std::memcpy(bytes.data() + at, &length, 4);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    ToStream(bytes, s);
  }
  std::vector<int32_t> SortedIds(TzkServerRootTable& table) {
    std::vector<int32_t> ids = Ids(table);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TzkMappingStarted mapping_;
  std::vector<std::unique_ptr<TzkDataDictionary>> dictionaries_;
};

TEST_F(TableCursorRefIntegrityTest, BatchInsertChecksEachRecordsParent) {
  TzkServerRootTable& table = MakeNodes(TzkBlockDeleteActionDescriptor::StaticClassInfo());
  TzkServerTableCursor& c = OpenCursor(table);
  TzkMemoryStream s;
  // Each record is checked when it goes in: a parent earlier in the batch
  // counts, a missing one refuses the whole batch.
  Batch(c, {{1, kNull}, {2, 1}, {3, 9}}, s);
  EXPECT_EQ(zkErrMasterMissing, c.InsertRecordBatch(s));
  EXPECT_TRUE(Ids(table).empty());
  Batch(c, {{1, kNull}, {2, 1}, {3, 2}}, s);
  ASSERT_EQ(0, c.InsertRecordBatch(s)) << Parked();
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), SortedIds(table));
}

TEST_F(TableCursorRefIntegrityTest, DeleteRecordsRunsTheDeleteActionsPerRecord) {
  // Blocked: the root has a child when its turn comes; nothing is deleted.
  TzkServerRootTable& blocked = MakeNodes(TzkBlockDeleteActionDescriptor::StaticClassInfo());
  TzkServerTableCursor& b = OpenCursor(blocked);
  TzkMemoryStream s;
  Batch(b, {{1, kNull}, {2, 1}, {3, 1}, {4, kNull}}, s);
  ASSERT_EQ(0, b.InsertRecordBatch(s)) << Parked();
  ASSERT_EQ(0, b.SwitchToIndex("ByID", 0, false));
  EXPECT_EQ(zkErrMasterHasDetails, b.DeleteRecords());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), SortedIds(blocked));
  // Only the leaves (a range over IDs 2 to 4): no child stands in the way.
  TRecord low = Node(b, 2, kNull), high = Node(b, 4, kNull);
  ASSERT_EQ(0, b.SetRange({1, 0, true, low.data(), false}, {1, 0, true, high.data(), false}));
  ASSERT_EQ(0, b.DeleteRecords()) << Parked();
  EXPECT_EQ((std::vector<int32_t>{1}), SortedIds(blocked));

  // Cascade: deleting the roots' range takes their children along.
  TzkServerRootTable& cascade = MakeNodes(TzkCascadeDeleteActionDescriptor::StaticClassInfo());
  TzkServerTableCursor& c = OpenCursor(cascade);
  Batch(c, {{1, kNull}, {2, 1}, {3, 2}, {4, kNull}, {5, 4}}, s);
  ASSERT_EQ(0, c.InsertRecordBatch(s)) << Parked();
  ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false));
  TRecord one = Node(c, 1, kNull);
  ASSERT_EQ(0, c.SetRange({1, 0, true, one.data(), false}, {1, 0, true, one.data(), false}));
  ASSERT_EQ(0, c.DeleteRecords()) << Parked();
  EXPECT_EQ((std::vector<int32_t>{4, 5}), SortedIds(cascade));
}

TEST_F(TableCursorRefIntegrityTest, CopyChecksTheTargetsReferences) {
  TzkServerRootTable& source = MakeNodes(TzkBlockDeleteActionDescriptor::StaticClassInfo());
  TzkServerTableCursor& s = OpenCursor(source);
  TzkMemoryStream batch;
  Batch(s, {{1, kNull}, {2, 1}}, batch);
  ASSERT_EQ(0, s.InsertRecordBatch(batch)) << Parked();
  TzkServerRootTable& target = MakeNodes(TzkBlockDeleteActionDescriptor::StaticClassInfo());
  TzkServerTableCursor& t = OpenCursor(target);
  ASSERT_EQ(0, s.SwitchToIndex("ByParent", 0, false));  // NULL parents first
  ASSERT_EQ(0, s.CopyRecords(&t, 0, 0)) << Parked();
  EXPECT_EQ((std::vector<int32_t>{1, 2}), SortedIds(target));
  // Into an empty target, a child alone misses its parent.
  TzkServerRootTable& empty = MakeNodes(TzkBlockDeleteActionDescriptor::StaticClassInfo());
  TRecord two = Node(s, 1, 1);
  ASSERT_EQ(0, s.SetRange({1, 0, true, two.data(), false}, {1, 0, true, two.data(), false}));
  EXPECT_EQ(zkErrMasterMissing, s.CopyRecords(&OpenCursor(empty), 0, 0));
  EXPECT_TRUE(Ids(empty).empty());
}

// Random single and bulk changes of a full-text table through its cursor,
// checked against a model: the main token index holds one entry per
// distinct word of each record's text. At the end a copy into a second
// table holds the same.
TEST_F(TableCursorBulkTest, FulltextIndexFollowsRandomBulkChanges) {
  auto dict = FulltextDictionary();
  TzkServerRootTable& table = MakeTable("Texts", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  const TzkFieldsDescriptor& fields = c.Fields();
  const char* vocabulary[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};
  std::mt19937 rng(2604);
  std::map<uint32_t, std::string> model;  // Loc -> text
  uint32_t nextLoc = 1;
  auto randomText = [&] {
    std::string text;
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
      if (!text.empty()) text += ' ';
      text += vocabulary[rng() % 8];
    }
    return text;
  };
  auto record = [&](uint32_t loc) {
    TRecord r(static_cast<size_t>(fields.GetRecordLength()));
    fields.InitRecord(r.data());
    fields.SetFieldNull(0, r.data(), false);
    zkStoreLE32(fields.GetFieldDataPtr(0, r.data()), loc);
    return r;
  };
  auto distinctWords = [](const std::string& text) {
    std::set<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      words.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return words.size();
  };
  // Loc -> entries of the main token index, walked through a cursor.
  auto indexed = [&](TzkServerRootTable& t) {
    TzkServerTableCursor& w = OpenCursor(t);
    EXPECT_EQ(0, w.SwitchToIndex("Words", 0, false));
    std::map<uint32_t, size_t> counts;
    TRecord r(static_cast<size_t>(fields.GetRecordLength()));
    while (w.Next(false, r.data()) == 0) ++counts[zkLoadLE32(fields.GetFieldDataPtr(0, r.data()))];
    return counts;
  };
  auto expected = [&] {
    std::map<uint32_t, size_t> counts;
    for (const auto& [loc, text] : model) counts[loc] = distinctWords(text);
    return counts;
  };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const uint32_t kind = rng() % 4;
    if (kind == 0 || model.empty()) {
      // A batch of one to three new records.
      std::vector<uint8_t> bytes(8, 0);
      const auto count = static_cast<int32_t>(1 + rng() % 3);
      const int32_t length = fields.GetRecordLength();
      std::memcpy(bytes.data() + 4, &count, 4);
      for (int32_t i = 0; i < count; ++i) {
        const uint32_t loc = nextLoc++;
        const std::string text = randomText();
        TRecord r = record(loc);
        const size_t entry = bytes.size();
        const auto entryLength = static_cast<int32_t>(length + 4 + text.size());
        bytes.resize(entry + 4);
        std::memcpy(bytes.data() + entry, &entryLength, 4);
        fields.SetFieldNull(1, r.data(), false);
        zkStoreLE64(fields.GetFieldDataPtr(1, r.data()), entry + 4 + static_cast<uint64_t>(length));
        bytes.insert(bytes.end(), r.begin(), r.end());
        const auto textLength = static_cast<int32_t>(text.size());
        const size_t part = bytes.size();
        bytes.resize(part + 4);
        std::memcpy(bytes.data() + part, &textLength, 4);
        bytes.insert(bytes.end(), text.begin(), text.end());
        model[loc] = text;
      }
      TzkMemoryStream stream;
      ToStream(bytes, stream);
      ASSERT_EQ(0, c.InsertRecordBatch(stream)) << Parked();
    } else if (kind == 1) {
      // Delete a range of Locs in bulk.
      const uint32_t low = 1 + rng() % nextLoc, high = low + rng() % 4;
      ASSERT_EQ(0, c.SwitchToIndex("Loc", 0, false));
      TRecord from = record(low), to = record(high);
      ASSERT_EQ(0, c.SetRange({1, 0, true, from.data(), false}, {1, 0, true, to.data(), false}));
      ASSERT_EQ(0, c.DeleteRecords()) << Parked();
      ASSERT_EQ(0, c.ResetRange());
      model.erase(model.lower_bound(low), model.upper_bound(high));
    } else {
      // Change one record's text (single modify).
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      ASSERT_EQ(0, c.SwitchToIndex("Loc", 0, false));
      TRecord key = record(it->first);
      ASSERT_EQ(0, c.SetToKey(0, 1, key.data(), false, 0));
      TRecord r(static_cast<size_t>(fields.GetRecordLength()));
      ASSERT_EQ(0, c.Next(false, r.data()));
      ASSERT_EQ(it->first, zkLoadLE32(fields.GetFieldDataPtr(0, r.data())));
      TzkBlobNumber number = 0;
      std::memcpy(&number, fields.GetFieldDataPtr(1, r.data()), 8);
      const std::string text = randomText();
      ASSERT_EQ(0, c.WriteBlob(1, number, 0, static_cast<uint32_t>(text.size()), text.data())) << Parked();
      ASSERT_EQ(0, c.TruncateBlob(1, number, static_cast<uint32_t>(text.size()))) << Parked();
      ASSERT_EQ(0, c.Modify(r.data(), true)) << Parked();
      it->second = text;
    }
    ASSERT_EQ(expected(), indexed(table));
  }
  TzkServerRootTable& copy = MakeTable("Copy", *dict);
  ASSERT_EQ(0, c.ResetRange());
  ASSERT_EQ(0, c.CopyRecords(&OpenCursor(copy), 1, 2)) << Parked();
  EXPECT_EQ(expected(), indexed(copy));
}

// ---- Copy --------------------------------------------------------------------------------------------

TEST_F(TableCursorBulkTest, CopyRefusals) {
  auto dict = BlobDictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  InsertWithBlob(s, 1, "one", "abc");
  TzkServerTableCursor& same = OpenCursor(source);
  EXPECT_EQ(zkErrSameTable, s.CopyRecords(&same, 0, 0));
  EXPECT_EQ((std::vector<int32_t>{1}), Ids(source));
  EXPECT_EQ(zkErrInvalidHandle, s.CopyRecords(nullptr, 0, 0));

  auto other = Dictionary();  // no BLOB field
  TzkServerRootTable& incompatible = MakeTable("Other", *other);
  EXPECT_EQ(zkErrIncompatibleDictionaries, s.CopyRecords(&OpenCursor(incompatible), 0, 0));

  TzkServerRootTable& target = MakeTable("Dst", *dict);
  EXPECT_EQ(zkErrDifferentSessions, s.CopyRecords(&OpenCursor(target, true), 0, 0));
  EXPECT_EQ(zkErrTableReadOnly,
            s.CopyRecords(&OpenCursor(target, false, zkShareShared, zkOpenReadOnly), 0, 0));
  EXPECT_TRUE(Ids(target).empty());
  auto old = BlobDictionary();
  old->SetVersion(1);
  TzkServerRootTable& level1 = MakeTable("L1", *old);
  EXPECT_EQ(zkErrHigherTableLevel, s.CopyRecords(&OpenCursor(level1), 0, 0));
}

TEST_F(TableCursorBulkTest, CopyBlobModes) {
  auto dict = BlobDictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  InsertWithBlob(s, 1, "one", "first");
  InsertWithBlob(s, 2, "two", "");
  InsertWithBlob(s, 3, "three", "third");
  for (int32_t mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    TzkServerRootTable& target = MakeTable(Tag("Dst", mode), *dict);
    TzkServerTableCursor& t = OpenCursor(target);
    ASSERT_EQ(0, s.CopyRecords(&t, mode, 0)) << Parked();
    const std::vector<std::string> expected =
        mode == 0 ? std::vector<std::string>{"1:one:<null>", "2:two:<null>", "3:three:<null>"} : Content(source);
    EXPECT_EQ(expected, Content(target));
    if (mode == 2) {
      // The copies are links to the source's BLOBs.
      TzkServerTableCursor& check = OpenCursor(target);
      TRecord r = Empty(check);
      ASSERT_EQ(0, check.Next(false, r.data()));
      std::string name;
      TzkBlobNumber linked = 0;
      EXPECT_TRUE(target.BlobEngine()->GetLinkBlobInfo(nullptr, name, linked, BlobOf(check, r)));
      EXPECT_EQ("Src", name);
    }
  }
  // The source's path is where it was.
  TRecord r = Empty(s);
  ASSERT_EQ(0, s.SetToBegin());
  ASSERT_EQ(0, s.Next(false, r.data()));
  EXPECT_EQ(1, Id(s, r));
}

TEST_F(TableCursorBulkTest, CopyStoresTheHighestAutoIncrement) {
  auto dict = Dictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  // Compared unsigned: 0x80000001 is the highest.
  for (const auto& [id, inc] : std::vector<std::pair<int32_t, uint32_t>>{{1, 5}, {2, 0x80000001u}, {3, 900}}) {
    TRecord r = Record(s, id, "n");
    SetInc(s, r, inc);
    ASSERT_EQ(0, s.Insert(false, r.data()));
  }
  TzkServerRootTable& target = MakeTable("Dst", *dict);
  TzkServerTableCursor& t = OpenCursor(target);
  ASSERT_EQ(0, s.CopyRecords(&t, 0, 0)) << Parked();
  uint32_t value = 0;
  ASSERT_EQ(0, t.GetAutoIncValue(value));
  EXPECT_EQ(0x80000001u, value);
}

TEST_F(TableCursorBulkTest, CopyIntervalCommitsPartsAndALaterFailureKeepsThem) {
  auto dict = Dictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  for (int32_t id = 1; id <= 5; ++id) {
    TRecord r = Record(s, id, "n");
    ASSERT_EQ(0, s.Insert(false, r.data()));
  }
  for (int32_t interval : {0, 1}) {
    SCOPED_TRACE(interval);
    TzkServerRootTable& target = MakeTable(Tag("Dst", interval), *dict);
    TzkServerTableCursor& t = OpenCursor(target);
    TRecord blocker = Record(t, 4, "already");
    ASSERT_EQ(0, t.Insert(false, blocker.data()));
    EXPECT_NE(0, s.CopyRecordsEx(&t, 0, true, interval));
    std::vector<int32_t> ids = Ids(target);
    std::sort(ids.begin(), ids.end());
    // Without an interval the copy is all or nothing; with interval 1 every
    // record before the failing one was committed.
    const std::vector<int32_t> expected = interval == 0 ? std::vector<int32_t>{4} : std::vector<int32_t>{1, 2, 3, 4};
    EXPECT_EQ(expected, ids);
  }
}

// ---- Notifications -------------------------------------------------------------------------------

// Counts the after-notifications of inserts (33) and deletes (35) of its
// cursor and vetoes the `vetoAt`-th before-notification of `vetoAction`.
class TCountingExtender : public TzkBaseEngineExtender {
 public:
  TCountingExtender(TzkExtendableServerObject* object, int32_t vetoAction = 0, int vetoAt = 0)
      : TzkBaseEngineExtender(nullptr, object), vetoAction_(vetoAction), vetoAt_(vetoAt) {}
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    if (before && action == vetoAction_ && ++seen_ == vetoAt_) return EzkBaseException::ParkError(9999, "vetoed");
    if (!before && action == 33) ++inserted;
    if (!before && action == 35) ++deleted;
    return 0;
  }
  int inserted = 0;
  int deleted = 0;

 private:
  int32_t vetoAction_;
  int vetoAt_;
  int seen_ = 0;
};

TEST_F(TableCursorBulkTest, BulkOperationsNotifyEachRecord) {
  auto dict = Dictionary();
  TzkServerRootTable& source = MakeTable("Src", *dict);
  TzkServerTableCursor& s = OpenCursor(source);
  for (int32_t id = 1; id <= 4; ++id) {
    TRecord r = Record(s, id, "n");
    ASSERT_EQ(0, s.Insert(false, r.data()));
  }
  TzkServerRootTable& target = MakeTable("Dst", *dict);
  TzkServerTableCursor& t = OpenCursor(target);
  auto* counter = new TCountingExtender(&t);  // owned by the cursor
  ASSERT_EQ(0, s.CopyRecords(&t, 0, 0)) << Parked();
  EXPECT_EQ(4, counter->inserted);
  ASSERT_EQ(0, s.SetToBegin());
  TzkMemoryStream batch;
  ASSERT_EQ(0, s.GetRecordBatch(2147483647, 0, true, 0, batch));
  ASSERT_EQ(0, t.DeleteRecords()) << Parked();
  EXPECT_EQ(4, counter->deleted);
  ASSERT_EQ(0, t.InsertRecordBatch(batch)) << Parked();
  EXPECT_EQ(8, counter->inserted);

  // A veto of the third record ends the operation; its implicit level
  // takes the records before it back.
  auto* veto = new TCountingExtender(&t, 35, 3);
  EXPECT_EQ(9999, t.DeleteRecords());
  EXPECT_EQ(4u, Ids(target).size());
  auto* insertVeto = new TCountingExtender(&s, 33, 3);
  ASSERT_EQ(0, s.DeleteRecords());
  batch.SetPosition(0);
  EXPECT_EQ(9999, s.InsertRecordBatch(batch));
  EXPECT_TRUE(Ids(source).empty());
  static_cast<void>(veto);
  static_cast<void>(insertVeto);
}

// ---- Deadlines -----------------------------------------------------------------------------------

uint64_t gTick = 1000;
uint64_t FakeTick() { return gTick; }
int gVisits = 0;

// Passes every record; the clock passes every deadline at the second.
bool PassAndExpire(void*, const void*) {
  if (++gVisits == 2) gTick += 1000000;
  return true;
}

// Moves the clock past every deadline at the second inserted record.
class TExpiringExtender : public TzkBaseEngineExtender {
 public:
  explicit TExpiringExtender(TzkExtendableServerObject* object) : TzkBaseEngineExtender(nullptr, object) {}
  TzkErrorCode Notify(int32_t action, bool before, int32_t, const TzkNotifyArg*) override {
    if (action == 33 && before && ++gVisits == 2) gTick += 1000000;
    return 0;
  }
};

// The thread deadline is tested after the first deleted record and every
// 500th after it, and in a batch whenever the records left minus 1 are a
// multiple of 100; a passed deadline rolls the implicit level back.
TEST_F(TableCursorBulkTest, BulkOperationsTestTheDeadlinePeriodically) {
  auto dict = Dictionary(false);
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table, false, zkShareShared, zkOpenReadWrite, 1000);
  std::vector<uint8_t> bytes(8, 0);
  const int32_t count = 600, length = c.RecordLength();
  std::memcpy(bytes.data() + 4, &count, 4);
  for (int32_t id = 1; id <= count; ++id) {
    TRecord r = Record(c, id, "n");
    const size_t at = bytes.size();
    bytes.resize(at + 4);
    std::memcpy(bytes.data() + at, &length, 4);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  TzkMemoryStream stream;
  ToStream(bytes, stream);
  ASSERT_EQ(0, c.InsertRecordBatch(stream)) << Parked();
  ASSERT_EQ(static_cast<size_t>(count), Ids(table).size());

  const TzkTickSource old = zkSetTickSourceForTesting(&FakeTick);
  uint32_t handle = 0;
  ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &PassAndExpire, handle));
  ASSERT_EQ(0, c.ActivateFilter(handle));
  gVisits = 0;
  EXPECT_EQ(zkErrTimeout, c.DeleteRecords());
  EXPECT_EQ(501, gVisits);
  ASSERT_EQ(0, c.RemoveFilter(handle));
  EXPECT_EQ(static_cast<size_t>(count), Ids(table).size());

  // 250 records: tested after the 50th, 150th and 250th.
  TzkServerRootTable& target = MakeTable("Dst", *dict);
  TzkServerTableCursor& t = OpenCursor(target, false, zkShareShared, zkOpenReadWrite, 1000);
  new TExpiringExtender(&t);  // owned by the cursor
  const int32_t part = 250;
  std::memcpy(bytes.data() + 4, &part, 4);
  ToStream(bytes, stream);
  gVisits = 0;
  EXPECT_EQ(zkErrTimeout, t.InsertRecordBatch(stream));
  EXPECT_EQ(50, gVisits);
  EXPECT_TRUE(Ids(target).empty());
  zkSetTickSourceForTesting(old);
}

// ---- Delete ------------------------------------------------------------------------------------------

TEST_F(TableCursorBulkTest, DeleteRecordsInRangeAndFilterOnBothRecordEngines) {
  for (const char* engine : {static_cast<const char*>(nullptr), "Variable"}) {
    SCOPED_TRACE(engine ? engine : "Static");
    auto dict = BlobDictionary(true, engine);
    TzkServerRootTable& table = MakeTable(engine ? "V" : "S", *dict);
    TzkServerTableCursor& c = OpenCursor(table);
    for (int32_t id = 1; id <= 12; ++id) InsertWithBlob(c, id, Tag("n", id), id % 3 == 0 ? "blob" : "");
    ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false));
    TRecord low = Record(c, 3, "");
    TRecord high = Record(c, 10, "");
    ASSERT_EQ(0, c.SetRange({1, 0, true, low.data(), false}, {1, 0, true, high.data(), false}));
    uint32_t handle = 0;
    ASSERT_EQ(0, c.AddCallbackFilter(nullptr, &EvenId, handle));
    ASSERT_EQ(0, c.ActivateFilter(handle));
    ASSERT_EQ(0, c.DeleteRecords()) << Parked();
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 5, 7, 9, 11, 12}), Ids(table));
    // Physical order without filters: everything else.
    TzkServerTableCursor& all = OpenCursor(table);
    ASSERT_EQ(0, all.DeleteRecords());
    EXPECT_TRUE(Ids(table).empty());
  }
}

// Every record in physical order (no index, range or filter): the record
// engine empties its blocks at once and each index is emptied at once
// afterwards, or (a lock in the way) the records go one by one; along an
// index the records go one by one and their keys in sorted lots. On both
// record engines, with indexes and without, in physical order and along
// the first index: the indexes inside a transaction (empty), after its
// rollback (every key back), after another session's or another cursor's
// record lock stopped the delete (its transaction rolled back: nothing is
// gone, no key lost), and after a commit (empty; the same unique keys go
// in again).
TEST_F(TableCursorBulkTest, DeleteRecordsOfEveryRecordEmptiesTheIndexesAtOnce) {
  for (const bool physical : {true, false})
  for (const bool indexes : {true, false})
  for (const char* engine : {static_cast<const char*>(nullptr), "Variable"}) {
    const std::string name = std::string(engine ? "V" : "S") + (indexes ? "I" : "N") + (physical ? "P" : "O");
    SCOPED_TRACE(name);
    auto dict = Dictionary(indexes, engine);
    TzkServerRootTable& table = MakeTable(name, *dict);
    TzkServerTableCursor& c = OpenCursor(table);
    if (physical) ASSERT_EQ(0, c.SwitchToIndex("", -1, false));
    constexpr int32_t kCount = 2000;  // trees of more than one level
    const auto fill = [&] {
      ASSERT_EQ(0, Context(c).StartTransaction(false, false));
      for (int32_t id = 1; id <= kCount; ++id) {
        TRecord r = Record(c, id, Tag("n", id % 97));
        ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
      }
      ASSERT_EQ(0, Context(c).Commit()) << Parked();
    };
    const auto indexIds = [&](const char* index) {
      TzkServerTableCursor& w = OpenCursor(table);
      EXPECT_EQ(0, w.SwitchToIndex(index, 0, false));
      TRecord r = Empty(w);
      std::vector<int32_t> ids;
      while (w.Next(false, r.data()) == 0) ids.push_back(Id(w, r));
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    std::vector<int32_t> all(kCount);
    std::iota(all.begin(), all.end(), 1);
    const auto expectKeys = [&](const std::vector<int32_t>& ids, const char* step) {
      if (indexes) {
        EXPECT_EQ(ids, indexIds("ByID")) << step;
        EXPECT_EQ(ids, indexIds("ByName")) << step;
      }
      std::vector<int32_t> records = Ids(table);
      std::sort(records.begin(), records.end());
      EXPECT_EQ(ids, records) << step;
    };
    fill();
    ASSERT_EQ(0, Context(c).StartTransaction(false, false));
    ASSERT_EQ(0, c.DeleteRecords()) << Parked();
    expectKeys({}, "deleted in the transaction");
    ASSERT_EQ(0, Context(c).Rollback());
    expectKeys(all, "rolled back");

    TzkServerTableCursor& other = OpenCursor(table, true);
    TRecord r = Empty(other);
    for (int32_t i = 0; i < kCount * 3 / 4; ++i) {
      ASSERT_EQ(0, other.Next(false, r.data()));
    }
    ASSERT_EQ(0, other.Next(true, r.data()));  // a record late in the walk
    EXPECT_EQ(zkErrRecordLocked, c.DeleteRecords());
    expectKeys(all, "a record locked");
    ASSERT_EQ(0, other.ReleaseRecordLock(true));
    // The same in the deleting cursor's own session and transaction.
    TzkServerTableCursor& own = OpenCursor(table);
    TRecord o = Empty(own);
    ASSERT_EQ(0, own.Next(true, o.data()));
    ASSERT_EQ(0, Context(c).StartTransaction(false, false));
    EXPECT_EQ(zkErrConflictingLock, c.DeleteRecords());
    ASSERT_EQ(0, Context(c).Rollback());
    expectKeys(all, "a record locked by a cursor of the session");
    ASSERT_EQ(0, own.ReleaseRecordLock(true));

    // The committed table as the checker reads it: record blocks, free
    // slots and chains, index trees, counts.
    const auto findings = [&] {
      const TzkCheckedTableParts parts{table.BufferManager(), *table.MainFile(),     table.Dictionary(),
                                       table.RecordEngine(),  table.IndicesEngine(), table.BlobEngine()};
      return zkFindingsText(zkCheckTable(parts).Findings);
    };
    ASSERT_EQ(0, c.DeleteRecords()) << Parked();
    expectKeys({}, "committed");
    EXPECT_EQ("", findings()) << "emptied";
    fill();
    expectKeys(all, "filled again");
    EXPECT_EQ("", findings()) << "filled again";
  }
}

TEST_F(TableCursorBulkTest, DeleteRecordsMeetsAnotherSessionsRecordLock) {
  auto dict = Dictionary();
  TzkServerRootTable& table = MakeTable("T", *dict);
  TzkServerTableCursor& c = OpenCursor(table);
  for (int32_t id = 1; id <= 3; ++id) {
    TRecord r = Record(c, id, "n");
    ASSERT_EQ(0, c.Insert(false, r.data()));
  }
  TzkServerTableCursor& other = OpenCursor(table, true);
  ASSERT_EQ(0, other.SwitchToIndex("ByID", 0, false));
  TRecord r = Empty(other);
  ASSERT_EQ(0, other.Next(false, r.data()));
  ASSERT_EQ(0, other.Next(true, r.data()));  // locks record 2
  ASSERT_EQ(2, Id(other, r));
  ASSERT_EQ(0, c.SwitchToIndex("ByID", 0, false));

  EXPECT_EQ(zkErrRecordLocked, c.DeleteRecords());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Ids(table));  // the implicit level rolled back

  // In a user transaction the level is corrupted (record 1 was deleted).
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  EXPECT_EQ(zkErrRecordLocked, c.DeleteRecords());
  EXPECT_EQ(zkErrTransactionCorrupt, Context(c).Commit());
  ASSERT_EQ(0, Context(c).Rollback());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Ids(table));

  ASSERT_EQ(0, other.ReleaseRecordLock(true));
  ASSERT_EQ(0, c.DeleteRecords()) << Parked();
  EXPECT_TRUE(Ids(table).empty());
}

}  // namespace
