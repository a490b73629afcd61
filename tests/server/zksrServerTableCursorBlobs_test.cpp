// BLOBs and named streams through table cursors: the operations under each
// BLOB handler, the caching handler's edits, BLOB copies, file BLOBs and
// link BLOBs through the database's link handler.
#include <cstring>
#include <string>

#include "zkllStreams.h"
#include "zksdFulltextDescriptors.h"
#include "zksdKeyEngineToken.h"
#include "zksrBlobHandlerBase.h"
#include "zksrBlobLinkHandler.h"
#include "zksrServerDatabase.h"
#include "zksrServerFolder.h"
#include "zksrServerTableCursorTestUtils.h"
#include "zksrTestFulltext.h"

namespace {

constexpr int32_t kMemo = 3;
constexpr uint32_t kAll = 0xFFFFFFFFu;

class TableCursorBlobTest : public TableCursorTest {
 protected:
  static std::unique_ptr<TzkDataDictionary> BlobDictionary() {
    auto dict = Dictionary();
    dict->GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlob, 0, 0, false);
    dict->AddBlobDescriptor();
    return dict;
  }

  TzkServerRootTable& MakeBlobTable(const std::string& name, bool onDisk = false) {
    auto dict = BlobDictionary();
    return MakeTable(name, *dict, onDisk);
  }

  // A cursor of the first session's database; `caching` asks for the
  // caching BLOB handler as a client of version 20000 and above does.
  TzkServerTableCursor& OpenBlobCursor(TzkServerRootTable& table, bool caching, uint8_t openMode = zkOpenReadWrite) {
    TzkAbstractDatabase* db = diskDb_ && table.Folder() == FolderOf(diskDb_) ? diskDb_.get() : db_.get();
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db, caching, zkShareShared, openMode, 0u, table);
    EXPECT_EQ(0, cursor->SetFilterTimeout(kNoFilterTimeout));
    cursors_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return static_cast<TzkServerTableCursor&>(*cursors_.back());
  }

  static void SetBlob(TzkServerTableCursor& cursor, TRecord& record, TzkBlobNumber number) {
    cursor.Fields().SetFieldNull(kMemo, record.data(), false);
    zkStoreLE64(cursor.Fields().GetFieldDataPtr(kMemo, record.data()), number);
  }
  static TzkBlobNumber GetBlob(TzkServerTableCursor& cursor, const TRecord& record) {
    const uint8_t* data = cursor.Fields().GetFieldDataPtr(kMemo, record.data());
    return data ? zkLoadLE64(data) : 0;
  }

  // The BLOB's bytes; `code` receives the length's or the read's code.
  static std::string Read(TzkServerTableCursor& cursor, TzkBlobNumber number, bool oldValue = false,
                          TzkErrorCode* code = nullptr) {
    uint32_t length = 0;
    TzkErrorCode result = cursor.GetBlobLength(kMemo, number, length, oldValue);
    TzkMemoryStream stream;
    if (result == 0) result = cursor.ReadBlob(kMemo, number, 0, length, stream, oldValue);
    if (code) *code = result;
    if (result != 0) return Tag("<error ", result);
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  }

  static TzkBlobNumber NewBlob(TzkServerTableCursor& cursor, const std::string& bytes) {
    TzkBlobNumber number = 0;
    EXPECT_EQ(0, cursor.CreateBlob(kMemo, number)) << Parked();
    if (!bytes.empty()) {
      EXPECT_EQ(0, cursor.WriteBlob(kMemo, number, 0, static_cast<uint32_t>(bytes.size()), bytes.data())) << Parked();
    }
    return number;
  }

  // Inserts record `id` holding a new BLOB of `bytes`; the BLOB number.
  TzkBlobNumber InsertWithBlob(TzkServerTableCursor& cursor, int32_t id, const std::string& bytes) {
    TRecord record = Record(cursor, id, Tag("r", id));
    const TzkBlobNumber number = NewBlob(cursor, bytes);
    SetBlob(cursor, record, number);
    EXPECT_EQ(0, cursor.Insert(false, record.data())) << Parked();
    return number;
  }

  static TzkBlobLinkHandler& LinkHandler(const TzkServerObjectPtr<TzkAbstractDatabase>& db) {
    return *static_cast<TzkServerDatabase*>(db.get())->BlobLinkHandler();
  }
};

// The operations under both handlers, through an insert and an edit that is
// posted: each handler reads what was written, the caching one keeps the
// stored BLOB for old-value reads until the post.
TEST_F(TableCursorBlobTest, ScenarioPerHandler) {
  for (const bool caching : {false, true}) {
    SCOPED_TRACE(caching ? "caching" : "pass-through");
    TzkServerRootTable& table = MakeBlobTable(Tag("Scenario", caching));
    TzkServerTableCursor& c = OpenBlobCursor(table, caching);
    EXPECT_EQ(caching, c.CachingBlobs());
    const TzkBlobNumber number = InsertWithBlob(c, 1, "hello world");
    EXPECT_EQ("hello world", Read(c, number));
    bool cached = true;
    EXPECT_EQ(caching ? 0 : 12289, c.CachedBlobOperation(kMemo, cached, number));
    EXPECT_FALSE(cached);  // the post consumed the cache row

    // Edit: write, truncate, read before the post.
    TRecord record = Empty(c);
    ASSERT_EQ(0, c.SetToBegin());
    ASSERT_EQ(0, c.Next(false, record.data()));
    ASSERT_EQ(0, c.WriteBlob(kMemo, number, 0, 5, "HELLO")) << Parked();
    ASSERT_EQ(0, c.TruncateBlob(kMemo, number, 8)) << Parked();
    EXPECT_EQ("HELLO wo", Read(c, number));
    TzkErrorCode oldCode = 0;
    const std::string old = Read(c, number, true, &oldCode);
    if (caching) {
      EXPECT_EQ("hello world", old);
      EXPECT_EQ(0, c.CachedBlobOperation(kMemo, cached, number));
      EXPECT_TRUE(cached);
      // Another cursor sees the table's BLOB until the post.
      TzkServerTableCursor& other = OpenBlobCursor(table, false);
      EXPECT_EQ("hello world", Read(other, number));
    } else {
      EXPECT_EQ(12289, oldCode);  // the pass-through handler keeps no other copy
    }
    ASSERT_EQ(0, c.Modify(record.data(), true)) << Parked();
    EXPECT_EQ("HELLO wo", Read(c, number));
    EXPECT_EQ("HELLO wo", Read(OpenBlobCursor(table, false), number));

    // FreeBlob keeps a BLOB that holds bytes and is not changed in an edit.
    EXPECT_EQ(0, c.FreeBlob(kMemo, number));
    EXPECT_EQ("HELLO wo", Read(c, number));
    // DeleteBlob releases it.
    const TzkBlobNumber spare = NewBlob(c, "spare bytes");
    EXPECT_EQ(0, c.DeleteBlob(spare)) << Parked();
    TzkErrorCode gone = 0;
    Read(c, spare, false, &gone);
    EXPECT_NE(0, gone);
  }
}

// A new empty BLOB is released by FreeBlob under both handlers (13058: the
// caller sets the field NULL); without BLOB fields every operation is 12289.
TEST_F(TableCursorBlobTest, FreeEmptyBlobAndTablesWithoutBlobs) {
  for (const bool caching : {false, true}) {
    TzkServerRootTable& table = MakeBlobTable(Tag("Free", caching));
    TzkServerTableCursor& c = OpenBlobCursor(table, caching);
    const TzkBlobNumber number = NewBlob(c, "");
    EXPECT_EQ(13058, c.FreeBlob(kMemo, number));
  }
  auto plain = Dictionary();
  TzkServerRootTable& table = MakeTable("NoBlobs", *plain);
  TzkServerTableCursor& c = OpenBlobCursor(table, true);
  TzkBlobNumber number = 0;
  EXPECT_EQ(12289, c.CreateBlob(kMemo, number));
  EXPECT_EQ(12289, c.WriteBlob(kMemo, 1, 0, 1, "x"));
  uint32_t length = 0;
  EXPECT_EQ(12289, c.GetBlobLength(kMemo, 1, length, false));
  bool cached = false;
  EXPECT_EQ(12289, c.CachedBlobOperation(kMemo, cached, 1));
}

// With the caching handler a cancelled edit leaves the table's BLOB as it
// was, and a cancelled insert frees the new BLOB (13058): repeated, the
// table file does not grow, so nothing is left orphaned.
TEST_F(TableCursorBlobTest, CachingCancelLeavesTableAndFreesNewBlobs) {
  TzkServerRootTable& table = MakeBlobTable("Cancel", true);
  TzkServerTableCursor& c = OpenBlobCursor(table, true);
  const TzkBlobNumber stored = InsertWithBlob(c, 1, "stored text");

  // Cancelled edit: the client drops the change with FreeBlob.
  ASSERT_EQ(0, c.WriteBlob(kMemo, stored, 0, 7, "CHANGED")) << Parked();
  EXPECT_EQ("CHANGEDtext", Read(c, stored));
  EXPECT_EQ(0, c.FreeBlob(kMemo, stored));
  EXPECT_EQ("stored text", Read(c, stored));
  bool cached = true;
  ASSERT_EQ(0, c.CachedBlobOperation(kMemo, cached, stored));
  EXPECT_FALSE(cached);

  // Cancelled inserts of large BLOBs.
  const std::string big(200000, 'b');
  int64_t sizeAfterFirst = 0;
  for (int round = 0; round < 12; ++round) {
    const TzkBlobNumber created = NewBlob(c, big);
    EXPECT_EQ(13058, c.FreeBlob(kMemo, created)) << round;
    if (round == 0) sizeAfterFirst = table.MainFile()->Size();
  }
  EXPECT_LE(table.MainFile()->Size(), sizeAfterFirst + 65536) << "freed BLOBs are not reused";
  EXPECT_EQ("stored text", Read(OpenBlobCursor(table, false), stored));
}

// The writes nest in a user transaction and go with its rollback.
TEST_F(TableCursorBlobTest, WritesRollBackWithTheUserTransaction) {
  TzkServerRootTable& table = MakeBlobTable("Rollback");
  TzkServerTableCursor& c = OpenBlobCursor(table, false);
  const TzkBlobNumber number = InsertWithBlob(c, 1, "before");
  ASSERT_EQ(0, Context(c).StartTransaction(false, false));
  ASSERT_EQ(0, c.WriteBlob(kMemo, number, 0, 5, "AFTER"));
  EXPECT_EQ("AFTERe", Read(c, number));
  ASSERT_EQ(0, Context(c).Rollback());
  EXPECT_EQ("before", Read(c, number));
}

// Copies: a part of a 1 MiB BLOB, a BLOB longer than one chunk whole, and
// CopyBlobInto cutting a longer target.
TEST_F(TableCursorBlobTest, CopyBlobFromAndInto) {
  TzkServerRootTable& source = MakeBlobTable("CopySource");
  TzkServerRootTable& target = MakeBlobTable("CopyTarget");
  TzkServerTableCursor& s = OpenBlobCursor(source, false);
  TzkServerTableCursor& t = OpenBlobCursor(target, true);
  std::string mebibyte(1u << 20, '\0');
  for (size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>('a' + i % 23);
  const TzkBlobNumber big = NewBlob(s, mebibyte + "tail");

  TzkBlobNumber five = 0;
  ASSERT_EQ(0, t.CopyBlobFrom(s, kMemo, 5, five, big)) << Parked();
  EXPECT_EQ("abcde", Read(t, five));
  TzkBlobNumber whole = 0;
  ASSERT_EQ(0, t.CopyBlobFrom(s, kMemo, kAll, whole, big)) << Parked();
  EXPECT_EQ(mebibyte + "tail", Read(t, whole));
  TzkBlobNumber none = 0;
  ASSERT_EQ(0, t.CopyBlobFrom(s, kMemo, 0, none, big));
  EXPECT_EQ("", Read(t, none));

  const TzkBlobNumber small = NewBlob(s, "xyz");
  const TzkBlobNumber longer = NewBlob(t, "0123456789");
  ASSERT_EQ(0, t.CopyBlobInto(s, kAll, longer, small)) << Parked();
  EXPECT_EQ("xyz", Read(t, longer));
  ASSERT_EQ(0, t.CopyBlobInto(s, 2, longer, big));
  EXPECT_EQ("ab", Read(t, longer));
}

// A file BLOB source: all bytes give a file BLOB of the same name, none an
// empty BLOB, anything else 10502.
TEST_F(TableCursorBlobTest, CopyOfAFileBlob) {
  WriteRaw("/data/note.txt", std::vector<uint8_t>{'f', 'i', 'l', 'e', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'});
  TzkServerRootTable& source = MakeBlobTable("FileSource", true);
  TzkServerRootTable& target = MakeBlobTable("FileTarget", true);
  TzkServerTableCursor& s = OpenBlobCursor(source, false);
  TzkServerTableCursor& t = OpenBlobCursor(target, false);
  TzkBlobNumber file = 0;
  ASSERT_EQ(0, s.CreateFileBlob(kMemo, "note.txt", file)) << Parked();
  EXPECT_EQ("file content", Read(s, file));

  TzkBlobNumber copy = 0;
  ASSERT_EQ(0, t.CopyBlobFrom(s, kMemo, kAll, copy, file)) << Parked();
  std::string name;
  ASSERT_TRUE(target.BlobEngine()->GetFileBlobName(nullptr, name, copy));
  EXPECT_EQ("note.txt", name);
  EXPECT_EQ("file content", Read(t, copy));
  TzkBlobNumber empty = 0;
  ASSERT_EQ(0, t.CopyBlobFrom(s, kMemo, 0, empty, file));
  EXPECT_FALSE(target.BlobEngine()->GetFileBlobName(nullptr, name, empty));
  EXPECT_EQ("", Read(t, empty));
  TzkBlobNumber part = 0;
  EXPECT_EQ(10502, t.CopyBlobFrom(s, kMemo, 4, part, file));
  EXPECT_EQ(0u, part);
}

TEST_F(TableCursorBlobTest, NamedStreams) {
  TzkServerRootTable& table = MakeBlobTable("Streams");
  TzkServerTableCursor& c = OpenBlobCursor(table, false);
  TzkMemoryStream written;
  written.WriteBuffer("user notes", 10);
  written.SetPosition(0);
  ASSERT_EQ(0, c.WriteStream("Notes", written)) << Parked();
  TStringList names;
  ASSERT_EQ(0, c.GetStreamNames(names));
  EXPECT_GE(names.IndexOf("Notes"), 0);
  TzkMemoryStream read;
  ASSERT_EQ(0, c.ReadStream("notes", read)) << Parked();
  EXPECT_EQ("user notes", std::string(static_cast<const char*>(read.Memory()), static_cast<size_t>(read.Size())));
  ASSERT_EQ(0, c.DeleteStream("Notes"));
  EXPECT_EQ(8712, c.ReadStream("Notes", read));
  // A read-only cursor refuses changes.
  TzkServerTableCursor& reader = OpenBlobCursor(table, false, zkOpenReadOnly);
  written.SetPosition(0);
  EXPECT_NE(0, reader.WriteStream("Notes", written));
  EXPECT_NE(0, reader.DeleteStream("Notes"));
  // And BLOB changes, links included.
  TzkBlobNumber number = 0;
  EXPECT_EQ(10763, reader.CreateBlob(kMemo, number));
  EXPECT_EQ(10763, reader.InternalCreateBlobLink("Streams", 1, number));
  EXPECT_EQ(0u, number);
}

// Link BLOBs: created outside a transaction (an implicit level of its own),
// read through the link handler, which opens the linked table once for two
// BLOBs; the link target names the table and BLOB.
TEST_F(TableCursorBlobTest, LinksReadThroughOneCursorPerTable) {
  TzkServerRootTable& source = MakeBlobTable("Linked");
  TzkServerRootTable& target = MakeBlobTable("Links");
  TzkServerTableCursor& s = OpenBlobCursor(source, false);
  const TzkBlobNumber first = NewBlob(s, "first linked");
  const TzkBlobNumber second = NewBlob(s, "second linked");
  TzkServerTableCursor& t = OpenBlobCursor(target, false);
  TzkBlobNumber a = 0;
  TzkBlobNumber b = 0;
  ASSERT_EQ(nullptr, Context(t).Transaction());
  ASSERT_EQ(0, t.InternalCreateBlobLink("Linked", first, a)) << Parked();
  ASSERT_EQ(0, t.InternalCreateBlobLink("Linked", second, b)) << Parked();
  const int32_t cursorsBefore = static_cast<int32_t>(source.CursorCount());
  EXPECT_EQ("first linked", Read(t, a));
  EXPECT_EQ("second linked", Read(t, b));
  EXPECT_EQ(1u, LinkHandler(db_).CursorCount());
  EXPECT_EQ(cursorsBefore + 1, static_cast<int32_t>(source.CursorCount()));
  std::string name;
  TzkBlobNumber linked = 0;
  EXPECT_TRUE(t.GetBlobLinkTarget(kMemo, name, linked, b));
  EXPECT_EQ("Linked", name);
  EXPECT_EQ(second, linked);
  EXPECT_FALSE(s.GetBlobLinkTarget(kMemo, name, linked, first));
  EXPECT_EQ("", name);
}

// Deleting the linked table through the folder closes the link cursor
// through its close callback first; afterwards the link answers 10024.
TEST_F(TableCursorBlobTest, FolderDeleteClosesTheLinkCursor) {
  TzkServerRootTable& source = MakeBlobTable("Doomed");
  TzkServerRootTable& target = MakeBlobTable("Holder");
  TzkBlobNumber first = 0;
  {
    auto s = zkMakeServerObject<TzkServerTableCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0u, source);
    first = NewBlob(*s, "doomed bytes");
  }
  TzkServerTableCursor& t = OpenBlobCursor(target, false);
  TzkBlobNumber link = 0;
  ASSERT_EQ(0, t.InternalCreateBlobLink("Doomed", first, link));
  ASSERT_EQ("doomed bytes", Read(t, link));
  ASSERT_EQ(1u, LinkHandler(db_).CursorCount());
  ASSERT_EQ(0, FolderOf(db_)->DeleteTable("Doomed", TStringList(), 0)) << Parked();
  EXPECT_EQ(0u, LinkHandler(db_).CursorCount());
  TzkErrorCode code = 0;
  Read(t, link, false, &code);
  EXPECT_EQ(10024, code);
}

TEST_F(TableCursorBlobTest, LinkToAMissingTableAnswersTheOpensCode) {
  TzkServerRootTable& target = MakeBlobTable("Dangling");
  TzkServerTableCursor& t = OpenBlobCursor(target, false);
  TzkBlobNumber link = 0;
  ASSERT_EQ(0, t.InternalCreateBlobLink("NoSuchTable", 1, link));
  TzkErrorCode code = 0;
  Read(t, link, false, &code);
  EXPECT_EQ(10024, code);
  EXPECT_EQ(0u, LinkHandler(db_).CursorCount());
}

// A table whose full-text extractor reads a BLOB field takes the caching
// handler for every client: a modify reads the old tokens from the BLOB as
// stored, not from the edit's changed copy (else it would remove tokens the
// index does not hold: 9729), and a delete removes exactly what is there.
TEST_F(TableCursorBlobTest, FulltextOverABlobFieldReadsTheStoredText) {
  auto dict = std::make_unique<TzkDataDictionary>();
  zkBuildTestFulltextDictionary(*dict);
  const TzkFieldsDescriptor& dictFields = *dict->GetFieldsDescriptor();
  const int32_t loc = dictFields.GetField(dictFields.GetFieldIndex("Loc"))->GetFieldNumber();
  const int32_t memo = dictFields.GetField(dictFields.GetFieldIndex("Memo"))->GetFieldNumber();
  TzkServerRootTable& table = MakeTable("Texts", *dict);
  ASSERT_NE(nullptr, table.FulltextEngine());

  TzkServerTableCursor& c = OpenBlobCursor(table, false);
  EXPECT_TRUE(c.CachingBlobs());
  const TzkFieldsDescriptor& fields = c.Fields();
  TRecord record(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  fields.SetFieldNull(loc, record.data(), false);
  zkStoreLE32(fields.GetFieldDataPtr(loc, record.data()), 7);
  TzkBlobNumber number = 0;
  ASSERT_EQ(0, c.CreateBlob(memo, number));
  ASSERT_EQ(0, c.WriteBlob(memo, number, 0, 10, "alpha beta")) << Parked();
  fields.SetFieldNull(memo, record.data(), false);
  zkStoreLE64(fields.GetFieldDataPtr(memo, record.data()), number);
  ASSERT_EQ(0, c.Insert(false, record.data())) << Parked();

  for (const char* text : {"gamma delta", "delta epsilon zeta"}) {
    ASSERT_EQ(0, c.SetToBegin());
    ASSERT_EQ(0, c.Next(false, record.data()));
    const auto length = static_cast<uint32_t>(std::strlen(text));
    ASSERT_EQ(0, c.WriteBlob(memo, number, 0, length, text)) << Parked();
    ASSERT_EQ(0, c.TruncateBlob(memo, number, length)) << Parked();
    ASSERT_EQ(0, c.Modify(record.data(), true)) << text << ": " << Parked();
  }
  ASSERT_EQ(0, c.SetToBegin());
  ASSERT_EQ(0, c.Next(false, record.data()));
  EXPECT_EQ(0, c.Delete()) << Parked();
}

}  // namespace
