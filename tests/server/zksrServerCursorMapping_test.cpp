// The mapping cursor over table cursors: index choice, bookmarks, reads,
// inserts, modifies, filters, close with and without the source, and the
// operations a mapping refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdBookmarkHandling.h"
#include "zksdDefaultValues.h"
#include "zksdFilterEngineCallback.h"
#include "zksdKeyEngineComp.h"
#include "zksdValidations.h"
#include "zksrServerCursorMapping.h"
#include "zksrServerTableCursorTestUtils.h"

namespace {

// Mapped field i shows source field map[i] (same name, type and size).
class TestMapping : public TzkBaseMappingHandler {
 public:
  // The source descriptor is held by reference, so the cursor it comes from must outlive this
  // handler. The loop lays out the mapped fields in the order of the list: {1, 0} puts source
  // field 1 first and source field 0 second.
  TestMapping(const TzkFieldsDescriptor& source, std::vector<int32_t> map)
      : TzkBaseMappingHandler(std::make_unique<TzkDataDictionary>()), source_(source), map_(std::move(map)) {
    TzkFieldsDescriptor& fields = Fields();
    for (int32_t s : map_) {
      const TzkFieldDescriptor& f = *source.GetField(s);
      // An AutoInc source field is shown as a plain Int32, so the mapped layout has no
      // auto-increment field of its own. All other types are taken over unchanged.
      fields.AddField(f.GetName(), "", nullptr, f.GetFieldType() == zktAutoInc ? zktInt32 : f.GetFieldType(),
                      f.GetUnits(), f.GetDecimals(), false);
    }
  }

  int32_t MapFieldToSource(int32_t field) const override { return map_.at(static_cast<size_t>(field)); }
  // The inverse of MapFieldToSource by linear search. With the list {1, 0}, source field 0 gives 1
  // and source field 2 gives -1, which means not mapped. If a source field were listed twice, the
  // first mapped position would be returned.
  int32_t MapFieldFromSource(int32_t sourceField) const override {
    for (size_t i = 0; i < map_.size(); ++i)
      if (map_[i] == sourceField) return static_cast<int32_t>(i);
    return -1;
  }
  TzkErrorCode MapRecordToSource(const void* mapped, void* source) override {
    // Counted before the failure check, so a refused translation counts too. The insert test
    // compares this counter to see whether the mapping got as far as the source record.
    ++toSource;
    // A nonzero failCode ends the translation before any field is copied, so the source buffer
    // stays as the caller passed it.
    if (failCode != 0) return EzkBaseException::ParkError(failCode, {});
    // Only the listed source fields are written; the others keep what the buffer already holds. A
    // modify depends on this to preserve the fields that the mapping does not show.
    for (size_t i = 0; i < map_.size(); ++i) Copy(Fields(), mapped, static_cast<int32_t>(i), source_, source, map_[i]);
    return 0;
  }
  void MapRecordFromSource(const void* source, void* mapped) override {
    // The mapped buffer starts from an initialised record, so nothing of the record that was in it
    // before can show through.
    Fields().InitRecord(mapped);
    for (size_t i = 0; i < map_.size(); ++i) Copy(source_, source, map_[i], Fields(), mapped, static_cast<int32_t>(i));
  }

  TzkErrorCode failCode = 0;
  int toSource = 0;

 private:
  static void Copy(const TzkFieldsDescriptor& from, const void* a, int32_t fa, const TzkFieldsDescriptor& to, void* b,
                   int32_t fb) {
    // Null is carried over as a null flag and the value is not read. Other values go through a
    // variant, which lets the two sides differ in offset and, for AutoInc to Int32, in type.
    if (from.IsFieldNull(fa, a)) {
      to.SetFieldNull(fb, b, true);
      return;
    }
    TzkVariant v;
    from.ReadFieldAsVariant(a, fa, v);
    to.SetFieldAsVariant(b, fb, v);
  }

  const TzkFieldsDescriptor& source_;
  std::vector<int32_t> map_;
};

// Adds to the table cursor fixture a list that owns the mapping cursors, and helpers to build
// sources, fill them and read them back. The helpers take any server cursor where they can, so a
// test can look at the mapping and at its source in the same way.
class MappingCursorTest : public TableCursorTest {
 protected:
  // ID Int32, Name ShortString, Inc AutoInc, Note ShortString; indexes in
  // the order given: "ByID", "ByName", "ByRef" (record reference; a new
  // dictionary's sequential index is dropped, so the numbers are those of
  // the list).
  static std::unique_ptr<TzkDataDictionary> SourceDictionary(std::vector<std::string> indexes) {
    auto dict = std::make_unique<TzkDataDictionary>();
    dict->EnsureIndicesDescriptor()->Clear(true);
    TzkFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
    fields.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    fields.AddField("Name", "", nullptr, zktShortString, 20, 0, false);
    fields.AddField("Inc", "", nullptr, zktAutoInc, 0, 0, false);
    fields.AddField("Note", "", nullptr, zktShortString, 20, 0, false);
    for (const std::string& name : indexes) {
      // The record-reference index needs no key field, so the entry is complete here and the
      // composite key code below is skipped.
      if (name == "ByRef") {
        dict->EnsureIndicesDescriptor()->AddIndex(name, 0, zkDuplicatesNone, "",
                                                  &TzkRefKeyDescriptor::StaticClassInfo());
        continue;
      }
      TzkIndexDescriptor* index = dict->EnsureIndicesDescriptor()->AddIndex(
          name, 0, name == "ByID" ? zkDuplicatesNone : zkDuplicatesAllowed, "",
          &TzkCompKeyDescriptor::StaticClassInfo());
      // Any name other than "ByID" gets a key on field 1 (Name) with duplicates allowed, while
      // "ByID" gets a unique key on field 0. Whether a mapping can use an index therefore depends
      // on whether it shows that one field.
      static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(name == "ByID" ? 0 : 1, nullptr);
    }
    return dict;
  }

  // A source cursor the mapping may own (not in the fixture's list); a
  // table cursor opens on the default index, `physical` switches it off.
  TzkServerTableCursor* NewSource(TzkServerRootTable& table, bool physical = false) {
    auto cursor = zkMakeServerObject<TzkServerTableCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0, table);
    EXPECT_EQ(0, cursor->SetFilterTimeout(kNoFilterTimeout));
    if (physical) {
      // An empty name with index -1 leaves the cursor in physical order. The tests start from
      // there when the mapping itself has to choose the index.
      EXPECT_EQ(0, cursor->SwitchToIndex("", -1, false));
    }
    // Ownership leaves as a raw pointer. The result has to go to a mapping created with keep
    // false, which frees it together with itself; the fixture does not know about it.
    return cursor.release();
  }

  TzkServerMappingCursor& Map(TzkServerBaseCursor* source, std::vector<int32_t> map, bool keep = false,
                              TestMapping** handler = nullptr) {
    auto h = std::make_unique<TestMapping>(source->Fields(), std::move(map));
    // The raw pointer has to be taken before the handler is moved into the cursor, because h is
    // null afterwards. It is valid only as long as the mapping lives.
    if (handler) *handler = h.get();
    auto cursor = zkMakeServerObject<TzkServerMappingCursor>(source, std::move(h), keep);
    EXPECT_EQ(0, cursor->SetFilterTimeout(kNoFilterTimeout));
    // The list holds owning pointers, so the returned reference stays good when more mappings are
    // added and the vector grows. Clearing the list ends it.
    mappings_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(cursor.release()));
    return static_cast<TzkServerMappingCursor&>(*mappings_.back());
  }

  void Fill(TzkServerTableCursor& c, std::vector<std::pair<int32_t, std::string>> rows) {
    for (auto& [id, name] : rows) {
      TRecord r = Record(c, id, name);
      // Note is derived from the name, "notea" for "a", so a later check can tell whether a field
      // outside the mapping was left alone. A failed ASSERT here returns from Fill only, not from
      // the calling test.
      c.Fields().SetFieldAsVariant(r.data(), 3, TzkVariant::FromString("note" + name));
      ASSERT_EQ(0, c.Insert(false, r.data())) << Parked();
    }
  }

  static std::string Text(const TzkFieldsDescriptor& fields, const TRecord& r, int32_t field) {
    // Null gets a text of its own, so that it cannot be mistaken for an empty string in a
    // comparison.
    if (fields.IsFieldNull(field, r.data())) return "<null>";
    TzkVariant v;
    fields.ReadFieldAsVariant(r.data(), field, v);
    return zkVarToStr(v);
  }
  static TRecord Buffer(const TzkServerBaseCursor& c) {
    // The size comes from the cursor that will use the buffer. Mapping and source can have
    // different record lengths, so a buffer made for one must not be passed to the other.
    TRecord r(static_cast<size_t>(c.RecordLength()));
    c.Fields().InitRecord(r.data());
    return r;
  }
  // Mapped field 0 of each record the cursor walks.
  static std::vector<std::string> Walk(TzkServerBaseCursor& c, int32_t field = 0) {
    std::vector<std::string> seen;
    // Each walk starts before the first record, whatever the position was, and leaves the cursor
    // at the end. A test that needs a position has to set it again afterwards. Any nonzero result
    // ends the loop, so a read error shows up as a list that is too short.
    EXPECT_EQ(0, c.SetToBegin());
    TRecord r = Buffer(c);
    while (c.Next(false, r.data()) == 0) seen.push_back(Text(c.Fields(), r, field));
    return seen;
  }

  void TearDown() override {
    // Mappings go first because they still refer to their sources, and the sources to tables of
    // the fixture. A source that was kept is released by the base teardown, after the mapping over
    // it.
    mappings_.clear();
    TableCursorTest::TearDown();
  }

  std::vector<TzkServerObjectPtr<TzkAbstractCursor>> mappings_;
};

// ---- Index choice and bookmarks ------------------------------------------------------------------

TEST_F(MappingCursorTest, SourceInPhysicalOrderIsSwitchedToTheIndexBookmarksCanUse) {
  struct TCase {
    const char* what;
    std::vector<std::string> indexes;
    int32_t defaultIndex;
    std::vector<int32_t> map;
    int32_t sourceIndex;  // after construction
  };
  // In the first case "ByID" is the default and could be mapped, yet the record-reference index 1
  // is chosen, so that kind takes precedence. In the second both indexes could be mapped and the
  // default, 1, beats the earlier 0. In the third the default needs ID, which {1} does not show,
  // so "ByName" is used. In the fourth no key field is shown and the source stays at -1.
  const TCase cases[] = {
      {"record-reference index first", {"ByID", "ByRef"}, 0, {1, 0}, 1},
      {"default composite index with mapped fields", {"ByName", "ByID"}, 1, {1, 0}, 1},
      {"default index not mappable: first mappable", {"ByID", "ByName"}, 0, {1}, 1},
      {"nothing mappable: physical order", {"ByID"}, 0, {1}, -1},
  };
  int n = 0;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto dict = SourceDictionary(tc.indexes);
    dict->GetIndicesDescriptor()->SetDefaultIndex(tc.defaultIndex);
    TzkServerRootTable& table = MakeTable(Tag("T", n++), *dict);
    // The source starts in physical order, so an index found on it afterwards must have been
    // chosen by the mapping's constructor.
    TzkServerTableCursor* source = NewSource(table, true);
    TzkServerMappingCursor& m = Map(source, tc.map);
    // -2 is neither an index nor the -1 of physical order, so a call that left the variable
    // untouched could not pass the checks.
    int32_t index = -2;
    ASSERT_EQ(0, source->GetIndexNumber(index));
    EXPECT_EQ(tc.sourceIndex, index);
    ASSERT_EQ(0, m.GetIndexNumber(index));
    // The mapping numbers its single index 0, whatever number it has in the source; here the
    // source's 1 is reported as 0.
    EXPECT_EQ(tc.sourceIndex < 0 ? -1 : 0, index);
    EXPECT_EQ(tc.sourceIndex >= 0, m.HasMappedIndex());
    // The mapping's own table has only the mapped index, in file 0.
    const TzkMainIndicesDescriptor* indices = m.GetTableDescriptor()->GetIndicesDescriptor();
    // Without a mapped index there is no index descriptor at all, not an empty one, so callers
    // have to test the pointer.
    ASSERT_EQ(tc.sourceIndex >= 0, indices != nullptr);
    if (indices) {
      ASSERT_EQ(1, indices->GetIndexCount());
      EXPECT_EQ(0, indices->GetIndex(0)->GetFileNumber());
    }
  }
}

TEST_F(MappingCursorTest, BookmarksCarryTheMappedIndexAndRoundTrip) {
  auto dict = SourceDictionary({"ByID", "ByRef"});
  TzkServerRootTable& table = MakeTable("B", *dict);
  Fill(OpenCursor(table), {{1, "a"}, {2, "b"}, {3, "c"}});
  TzkServerMappingCursor& m = Map(NewSource(table, true), {1, 0});
  // The source now stands on "ByRef", number 1, while the mapping calls the same index 0. The
  // bookmark checks below depend on these two numbers being different.
  ASSERT_EQ(1, m.SourceIndexNumber());
  int32_t size = 0;
  ASSERT_EQ(0, m.GetBookmarkSize(size));
  ASSERT_EQ(32, size);  // the record-reference key: 8 bytes

  TRecord r = Buffer(m);
  ASSERT_EQ(0, m.SetToBegin());
  ASSERT_EQ(0, m.Next(false, r.data()));
  ASSERT_EQ(0, m.Next(false, r.data()));
  EXPECT_EQ("b", Text(m.Fields(), r, 0));
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  ASSERT_EQ(0, m.GetBookmark(bookmark.data(), size));
  // The index id in the bookmark is the mapping's 0, not the source's 1. The hash in the first
  // four bytes covers everything from offset 4 on, the id included, so it must fit the translated
  // id and not the one the source wrote.
  EXPECT_EQ(0u, zkLoadLE32(bookmark.data() + zkBookmarkIndexId));
  EXPECT_EQ(zkHashBytes(bookmark.data() + 4, bookmark.size() - 4), zkLoadLE32(bookmark.data()));

  // Compare and convert by the mapping's own handler.
  std::vector<uint8_t> last(static_cast<size_t>(size));
  ASSERT_EQ(0, m.Next(false, r.data()));
  ASSERT_EQ(0, m.GetBookmark(last.data(), size));
  int32_t order = 0;
  // The first bookmark is on "b" and the second on "c", so the order is -1.
  ASSERT_EQ(0, m.CompareBookmarks(bookmark.data(), last.data(), order, size));
  EXPECT_EQ(-1, order);

  ASSERT_EQ(0, m.SetToBookmark(bookmark.data(), size)) << Parked();
  ASSERT_EQ(0, m.GetRecord(false, r.data()));
  EXPECT_EQ("b", Text(m.Fields(), r, 0));
  EXPECT_EQ("2", Text(m.Fields(), r, 1));

  std::vector<uint8_t> flipped = bookmark;
  // Byte 14 lies in the range covered by the hash, so the stored hash no longer fits. Both
  // positioning and comparing have to refuse the bookmark instead of using a changed record
  // reference.
  flipped[14] ^= 0x01;  // a byte of the RefNr
  EXPECT_EQ(zkErrBookmarkMismatch, m.SetToBookmark(flipped.data(), size));
  EXPECT_EQ(zkErrBookmarkMismatch, m.CompareBookmarks(flipped.data(), last.data(), order, size));
}

TEST_F(MappingCursorTest, SourceOnIndexWithUnmappedKeyFieldGivesNoMappedIndexAndWorkingBookmarks) {
  auto dict = SourceDictionary({"ByName", "ByID"});
  TzkServerRootTable& table = MakeTable("U", *dict);
  Fill(OpenCursor(table), {{3, "a"}, {1, "b"}, {2, "c"}});
  TzkServerTableCursor* source = NewSource(table);
  // The name decides: "ByID" is index 1 in this dictionary although 0 is passed as the number, and
  // 1 is what the mapping reports below.
  ASSERT_EQ(0, source->SwitchToIndex("ByID", 0, false));
  // "ByName" could be mapped here, but a source that already stands on an index is left on it. The
  // mapping then has no index of its own and passes on the source's number and order, so the names
  // come in ID order: b (1), c (2), a (3).
  TzkServerMappingCursor& m = Map(source, {1});  // ID is not mapped
  EXPECT_FALSE(m.HasMappedIndex());
  int32_t index = -2;
  ASSERT_EQ(0, m.GetIndexNumber(index));
  EXPECT_EQ(1, index);
  EXPECT_EQ(nullptr, m.GetTableDescriptor()->GetIndicesDescriptor());
  EXPECT_EQ((std::vector<std::string>{"b", "c", "a"}), Walk(m));

  int32_t size = 0;
  ASSERT_EQ(0, m.GetBookmarkSize(size));
  TRecord r = Buffer(m);
  ASSERT_EQ(0, m.SetToBegin());
  ASSERT_EQ(0, m.Next(false, r.data()));
  ASSERT_EQ(0, m.Next(false, r.data()));
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  ASSERT_EQ(0, m.GetBookmark(bookmark.data(), size));
  EXPECT_EQ(1u, zkLoadLE32(bookmark.data() + zkBookmarkIndexId));  // the source's, unchanged
  // The cursor moves on to "a" first, so that returning to "c" can only be the work of the
  // bookmark.
  ASSERT_EQ(0, m.Next(false, r.data()));
  ASSERT_EQ(0, m.SetToBookmark(bookmark.data(), size));
  ASSERT_EQ(0, m.GetRecord(false, r.data()));
  EXPECT_EQ("c", Text(m.Fields(), r, 0));
}

// ---- Records ---------------------------------------------------------------------------------------

TEST_F(MappingCursorTest, ReadsAreTranslatedAndTheBatchUsesTheMappingsRecordLength) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("R", *dict);
  Fill(OpenCursor(table), {{1, "a"}, {2, "b"}});
  TzkServerMappingCursor& m = Map(NewSource(table), {1, 0});
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Walk(m));
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), Walk(m, 1));
  TRecord r = Buffer(m);
  ASSERT_EQ(0, m.SetToEnd());
  ASSERT_EQ(0, m.Prior(false, r.data()));
  EXPECT_EQ("b", Text(m.Fields(), r, 0));

  // The lengths must differ, otherwise the batch check could not tell whose record length was
  // used.
  ASSERT_NE(m.RecordLength(), m.Source()->RecordLength());
  ASSERT_EQ(0, m.SetToBegin());
  TzkMemoryStream batch;
  ASSERT_EQ(0, m.GetRecordBatch(1 << 16, 0, true, 0, batch));
  const auto* bytes = static_cast<const uint8_t*>(batch.Memory());
  // The batch starts with the result code and the record count, four bytes each. Every record then
  // follows with a four-byte length of its own. Two records therefore take 8 + 2 * (4 + record
  // length) bytes. The code is end of table because both records fit below the size limit.
  ASSERT_EQ(zkErrEndOfTable, static_cast<int32_t>(zkLoadLE32(bytes)));
  ASSERT_EQ(2, static_cast<int32_t>(zkLoadLE32(bytes + 4)));
  const auto entry = static_cast<int32_t>(zkLoadLE32(bytes + 8));
  EXPECT_EQ(m.RecordLength(), entry);
  EXPECT_EQ(8 + 2 * (4 + m.RecordLength()), batch.Size());
}

TEST_F(MappingCursorTest, InsertAppliesTheMappingsDefaultsAndValidationThenTheSources) {
  auto dict = SourceDictionary({"ByID"});
  // This default sits on source field 3, which the mapping {0, 1} does not show. If "S" appears in
  // the stored row, it can only have come from the source's own insert.
  auto* note = static_cast<TzkConstDefaultValueDescriptor*>(dict->GetFieldsDescriptor()->GetField(3)->AddDefaultValue(
      &TzkConstDefaultValueDescriptor::StaticClassInfo()));
  note->SetValueAsVariant(TzkVariant::FromString("S"));
  TzkServerRootTable& table = MakeTable("I", *dict);
  TzkServerTableCursor& reader = OpenCursor(table);

  // The mapping's own rules: a default on Name and a minimum on ID (the
  // frame takes its handlers from the fields when the cursor is made).
  auto handlerMapping = std::make_unique<TestMapping>(reader.Fields(), std::vector<int32_t>{0, 1});
  TzkFieldsDescriptor& f3 = handlerMapping->Fields();
  static_cast<TzkConstDefaultValueDescriptor*>(
      f3.GetField(1)->AddDefaultValue(&TzkConstDefaultValueDescriptor::StaticClassInfo()))
      ->SetValueAsVariant(TzkVariant::FromString("M"));
  static_cast<TzkMinMaxValidationDescriptor*>(
      f3.GetField(0)->AddValidations()->AddValidation("Range", &TzkMinMaxValidationDescriptor::StaticClassInfo()))
      ->SetMinimumAsVariant(TzkVariant::FromInteger(1));
  TestMapping* h3 = handlerMapping.get();
  // Built by hand instead of through Map, because the default and the minimum had to be added to
  // the handler's fields before the cursor existed.
  auto made = zkMakeServerObject<TzkServerMappingCursor>(NewSource(table), std::move(handlerMapping), false);
  mappings_.push_back(TzkServerObjectPtr<TzkAbstractCursor>(made.release()));
  auto& m3 = static_cast<TzkServerMappingCursor&>(*mappings_.back());
  ASSERT_EQ(0, m3.SetProperty("INSERT_OPTIONS_SETAUTOINC", "False"));
  ASSERT_EQ(5, m3.InsertOptions());

  TRecord r = Buffer(m3);
  // Only ID is set. Name stays null, which is what lets the mapping's default "M" fill it.
  m3.Fields().SetFieldAsVariant(r.data(), 0, TzkVariant::FromInteger(7));
  ASSERT_EQ(0, m3.Insert(false, r.data())) << Parked();
  EXPECT_EQ("M", Text(m3.Fields(), r, 1));  // the mapping's default, in the caller's buffer

  TRecord bad = Buffer(m3);
  m3.Fields().SetFieldAsVariant(bad.data(), 0, TzkVariant::FromInteger(0));
  // The successful insert has already raised the counter, so the check compares with this value
  // and not with zero. ID 0 is below the minimum of 1 and must be refused without another
  // translation.
  const int before = h3->toSource;
  EXPECT_NE(0, m3.Insert(false, bad.data()));  // the mapping's validation
  EXPECT_EQ(before, h3->toSource);             // refused before the source was asked

  // From here on the handler refuses every record. ID 9 passes the minimum, so the 10050 comes
  // from the translation, and the mapping returns it unchanged.
  h3->failCode = 10050;
  TRecord refused = Buffer(m3);
  m3.Fields().SetFieldAsVariant(refused.data(), 0, TzkVariant::FromInteger(9));
  EXPECT_EQ(10050, m3.Insert(false, refused.data()));

  std::vector<std::string> rows;
  // The rows are read through a separate cursor on the table, which also sees Note. Only ID 7 may
  // be there: 0 failed the validation and 9 the translation.
  TRecord s = Empty(reader);
  ASSERT_EQ(0, reader.SetToBegin());
  while (reader.Next(false, s.data()) == 0)
    rows.push_back(Text(reader.Fields(), s, 0) + "/" + Text(reader.Fields(), s, 1) + "/" + Text(reader.Fields(), s, 3));
  EXPECT_EQ((std::vector<std::string>{"7/M/S"}), rows);  // the source's default on its own field
}

TEST_F(MappingCursorTest, ModifyChangesOnlyTheMappedFieldsAndDeleteTranslatesBack) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("M", *dict);
  TzkServerTableCursor& reader = OpenCursor(table);
  Fill(reader, {{1, "a"}, {2, "b"}});
  // The mapped record holds nothing but Name, so ID, Inc and Note of the changed row have to come
  // from the source's current record.
  TzkServerMappingCursor& m = Map(NewSource(table), {1});
  TRecord r = Buffer(m);
  ASSERT_EQ(0, m.SetToBegin());
  ASSERT_EQ(0, m.Next(true, r.data()));
  m.Fields().SetFieldAsVariant(r.data(), 0, TzkVariant::FromString("z"));
  ASSERT_EQ(0, m.Modify(r.data(), true)) << Parked();

  TRecord s = Empty(reader);
  ASSERT_EQ(0, reader.SetToBegin());
  ASSERT_EQ(0, reader.Next(false, s.data()));
  EXPECT_EQ("1", Text(reader.Fields(), s, 0));
  EXPECT_EQ("z", Text(reader.Fields(), s, 1));
  // Had the mapping translated into a blank source record, Note and Inc would now be null. They
  // survive because the handler overwrites only Name in a copy of the existing record.
  EXPECT_EQ("notea", Text(reader.Fields(), s, 3));
  EXPECT_FALSE(IsNull(reader, s, 2));

  // The mapping still stands on the record it modified, so this removes ID 1, now named "z", and
  // leaves "b".
  ASSERT_EQ(0, m.Delete());
  EXPECT_EQ((std::vector<std::string>{"b"}), Walk(m));
}

// ---- Filters and close ------------------------------------------------------------------------------

TEST_F(MappingCursorTest, FiltersOfTheMappingSeeMappedRecords) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("F", *dict);
  Fill(OpenCursor(table), {{1, "apple"}, {2, "berry"}, {3, "avocado"}});
  TzkServerMappingCursor& m = Map(NewSource(table), {1, 0});
  // The filter callback receives its state through the untyped pointer, so this struct must live
  // for as long as the filter can be called.
  struct TData {
    const TzkFieldsDescriptor* fields;
  } data{&m.Fields()};
  // Field 0 of the mapped layout is Name: the source's field 0 is ID.
  auto startsWithA = [](void* d, const void* buffer) {
    TzkVariant v;
    static_cast<TData*>(d)->fields->ReadFieldAsVariant(buffer, 0, v);
    return !v.IsNull() && zkVarToStr(v).rfind('a', 0) == 0;
  };
  uint32_t handle = 0;
  ASSERT_EQ(0, m.AddCallbackFilter(&data, startsWithA, handle));
  ASSERT_EQ(0, m.ActivateFilter(handle));
  EXPECT_EQ((std::vector<std::string>{"apple", "avocado"}), Walk(m));

  // A search through the mapping with a filter of the mapped layout.
  TzkCallbackFilterDescriptor berry([&](const void* buffer) {
    TzkVariant v;
    data.fields->ReadFieldAsVariant(buffer, 1, v);
    return !v.IsNull() && v.AsInteger() == 3;
  });
  ASSERT_EQ(0, m.SetToBegin());
  ASSERT_EQ(0, m.FindRecord(&berry, nullptr, true)) << Parked();
  TRecord r = Buffer(m);
  ASSERT_EQ(0, m.GetRecord(false, r.data()));
  EXPECT_EQ("avocado", Text(m.Fields(), r, 0));

  ASSERT_EQ(0, m.DeactivateFilter(handle));
  EXPECT_EQ(3u, Walk(m).size());
}

TEST_F(MappingCursorTest, ClosingWithKeepSourceLeavesAWorkingSourceWithItsOwnFilters) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("K", *dict);
  TzkServerTableCursor& source = OpenCursor(table);
  Fill(source, {{1, "a"}, {2, "b"}, {3, "c"}});
  // Works on the source's layout, where field 0 is ID. Added to the source before the mapping
  // exists, it shows later that closing the mapping removes only the mapping's filter.
  auto notTwo = [](void* d, const void* buffer) {
    TzkVariant v;
    static_cast<const TzkFieldsDescriptor*>(d)->ReadFieldAsVariant(buffer, 0, v);
    return v.IsNull() || v.AsInteger() != 2;
  };
  uint32_t own = 0;
  // The cast is needed only because the callback data is a non-const pointer; the callback turns
  // it back to const and just reads.
  ASSERT_EQ(0, source.AddCallbackFilter(const_cast<TzkFieldsDescriptor*>(&source.Fields()), notTwo, own));
  ASSERT_EQ(0, source.ActivateFilter(own));
  {
    // The last argument keeps the source when the mapping closes, as the fixture owns this one.
    // The block ends the reference m soon after the clear that makes it invalid.
    TzkServerMappingCursor& m = Map(&source, {1}, true);
    uint32_t handle = 0;
    ASSERT_EQ(0, m.AddCallbackFilter(nullptr, [](void*, const void*) { return false; }, handle));
    ASSERT_EQ(0, m.ActivateFilter(handle));
    EXPECT_TRUE(Walk(m).empty());
    EXPECT_TRUE(Walk(source).empty());  // the mapping's filter sits in the source's chain
    mappings_.clear();                 // the mapping goes; the source stays
  }
  // All rows but ID 2 are back: the reject-all filter went with the mapping, and the source's own
  // filter is still active.
  EXPECT_EQ((std::vector<std::string>{"1", "3"}), Walk(source));
  // A second mapping over the same source, freed with its source.
  TzkServerTableCursor* owned = NewSource(table);
  // Here keep is left at false, so the clear frees the source as well and the pointer must not be
  // used after it. The table itself is unharmed and still has three rows.
  Map(owned, {1});
  mappings_.clear();
  EXPECT_EQ(3u, Ids(table).size());
}

TEST_F(MappingCursorTest, TheMappingEngineIsLeftOutOfAClonedChainAndHasNoDescriptor) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("C", *dict);
  TzkServerTableCursor& source = OpenCursor(table);
  Fill(source, {{1, "a"}, {2, "b"}});
  TzkServerMappingCursor& m = Map(&source, {1}, true);
  uint32_t handle = 0;
  // This filter rejects every record, so if the mapping's engine were carried into a clone, the
  // clone could not match anything.
  ASSERT_EQ(0, m.AddCallbackFilter(nullptr, [](void*, const void*) { return false; }, handle));
  ASSERT_EQ(0, m.ActivateFilter(handle));
  // Alone in the source's chain, and beside a filter of the source's own.
  TzkFilterRoot alone = source.RecordFilters().Clone(source.RecordFieldsSource());
  EXPECT_TRUE(alone.Empty());
  uint32_t own = 0;
  ASSERT_EQ(0, source.AddCallbackFilter(nullptr, [](void*, const void*) { return true; }, own));
  ASSERT_EQ(0, source.ActivateFilter(own));
  TzkFilterRoot both = source.RecordFilters().Clone(source.RecordFieldsSource());
  ASSERT_FALSE(both.Empty());
  // A blank record is enough, because both callbacks ignore the buffer. The clone matches, while
  // the original chain still contains the rejecting mapping filter and does not.
  TRecord r = Buffer(source);
  EXPECT_TRUE(both.Match(r.data()));  // only the source's own filter is left
  EXPECT_FALSE(source.RecordFilters().Match(r.data()));
  // Written as try and catch so that the error code can be checked along with the exception type.
  // Reaching the line after the call counts as a failure.
  try {
    static_cast<void>(source.RecordFilters().Get()->CreateDescriptor());
    ADD_FAILURE() << "no exception";
  } catch (const EzkMappingFilterEngine& e) {
    EXPECT_EQ(zkErrNotSupported, e.GetErrorCode());
  }
}

// A table cursor that records the field of each BLOB operation.
class BlobSpyCursor : public TzkServerTableCursor {
 public:
  using TzkServerTableCursor::TzkServerTableCursor;
  std::vector<std::string> calls;

  // The assignment in the argument sets the caller's output and the logged number at once. 5 here
  // and 6 for file BLOBs make the two creating calls distinguishable.
  TzkErrorCode InternalCreateBlob(int32_t field, TzkBlobNumber& n) override { return Log("Create", field, n = 5); }
  TzkErrorCode InternalCreateFileBlob(int32_t field, std::string_view, TzkBlobNumber& n) override {
    return Log("CreateFile", field, n = 6);
  }
  // Deleting takes no field, so -1 is logged in its place and there is nothing for the mapping to
  // translate.
  TzkErrorCode InternalDeleteBlob(TzkBlobNumber n) override { return Log("Delete", -1, n); }
  TzkErrorCode InternalFreeBlob(int32_t field, TzkBlobNumber n) override { return Log("Free", field, n); }
  TzkErrorCode InternalReadBlob(int32_t field, TzkBlobNumber n, uint32_t, uint32_t, TStream&, bool) override {
    return Log("Read", field, n);
  }
  TzkErrorCode InternalWriteBlob(int32_t field, TzkBlobNumber n, uint32_t, uint32_t, const void*) override {
    return Log("Write", field, n);
  }
  TzkErrorCode InternalTruncateBlob(int32_t field, TzkBlobNumber n, uint32_t) override {
    return Log("Truncate", field, n);
  }
  TzkErrorCode InternalGetBlobLength(int32_t field, TzkBlobNumber n, uint32_t& length, bool) override {
    length = 0;
    return Log("Length", field, n);
  }
  TzkErrorCode InternalCachedBlobOperation(int32_t field, bool& cached, TzkBlobNumber n) override {
    cached = false;
    return Log("Cached", field, n);
  }

 private:
  TzkErrorCode Log(const char* what, int32_t field, TzkBlobNumber n) {
    calls.push_back(std::string(what) + "(" + std::to_string(field) + "," + std::to_string(n) + ")");
    return 0;
  }
};

TEST_F(MappingCursorTest, BlobOperationsGoToTheSourceFieldAndRecordsIterateTranslated) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("S", *dict);
  Fill(OpenCursor(table), {{1, "a"}, {2, "b"}});
  auto spy = zkMakeServerObject<BlobSpyCursor>(db_.get(), false, zkShareShared, zkOpenReadWrite, 0, table);
  // The mapping takes ownership in the next step; this pointer is kept to read the log and is
  // valid while the mapping lives.
  BlobSpyCursor* source = spy.get();
  TzkServerMappingCursor& m = Map(spy.release(), {3, 1});  // mapped 0 is the source's Note, 1 its Name
  TzkBlobNumber n = 0;
  uint32_t length = 0;
  bool cached = false;
  TzkMemoryStream stream;
  ASSERT_EQ(0, m.CreateBlob(0, n));
  ASSERT_EQ(0, m.CreateFileBlob(1, "f", n));
  ASSERT_EQ(0, m.DeleteBlob(7));
  ASSERT_EQ(0, m.FreeBlob(0, 7));
  ASSERT_EQ(0, m.ReadBlob(1, 7, 0, 1, stream, false));
  ASSERT_EQ(0, m.WriteBlob(0, 7, 0, 1, "x"));
  ASSERT_EQ(0, m.TruncateBlob(1, 7, 0));
  ASSERT_EQ(0, m.GetBlobLength(0, 7, length, false));
  ASSERT_EQ(0, m.CachedBlobOperation(1, cached, 7));
  // Mapped field 0 must arrive as 3. Mapped field 1 is source field 1 as well, so the entries with
  // 3 are the ones that prove the translation. The BLOB number 7 is passed through unchanged.
  EXPECT_EQ((std::vector<std::string>{"Create(3,5)", "CreateFile(1,6)", "Delete(-1,7)", "Free(3,7)", "Read(1,7)",
                                      "Write(3,7)", "Truncate(1,7)", "Length(3,7)", "Cached(1,7)"}),
            source->calls);

  std::vector<std::string> names;
  // The visitor has no captures and collects into the vector through the data pointer. It reads
  // field 1 of the mapped layout, the Name; a result other than the names would mean an
  // untranslated record was handed over.
  auto visit = [](void* data, TzkServerMappingCursor& cursor, const void* record, int64_t) -> TzkErrorCode {
    TzkVariant v;
    cursor.Fields().ReadFieldAsVariant(record, 1, v);
    static_cast<std::vector<std::string>*>(data)->push_back(zkVarToStr(v));
    return 0;
  };
  ASSERT_EQ(0, m.IterateRecords(true, nullptr, &names, visit));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
}

// On a real table cursor source the mapping's BLOB operations act on the
// source field behind the mapped one; CopyBlobFrom of another table's BLOB
// is passed on with the field translated, from the own source it answers
// the same BLOB.
TEST_F(MappingCursorTest, BlobOperationsOnATableCursorSource) {
  auto dict = SourceDictionary({"ByID"});
  dict->GetFieldsDescriptor()->AddField("Memo", "", nullptr, zktBlob, 0, 0, false);  // source field 4
  dict->AddBlobDescriptor();
  TzkServerRootTable& table = MakeTable("S", *dict);
  TzkServerRootTable& other = MakeTable("O", *dict);
  TzkServerTableCursor* source = NewSource(table);
  TzkServerMappingCursor& m = Map(source, {4, 0});  // mapped 0 is the source's Memo
  // Asks for the length first and reads exactly that many bytes. The string is built with the
  // stream's size, since the data has no terminating zero.
  const auto read = [](TzkServerBaseCursor& c, int32_t field, TzkBlobNumber n) {
    uint32_t length = 0;
    EXPECT_EQ(0, c.GetBlobLength(field, n, length, false)) << Parked();
    TzkMemoryStream stream;
    EXPECT_EQ(0, c.ReadBlob(field, n, 0, length, stream, false)) << Parked();
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  };
  TzkBlobNumber n = 0;
  ASSERT_EQ(0, m.CreateBlob(0, n)) << Parked();
  ASSERT_EQ(0, m.WriteBlob(0, n, 0, 5, "hello")) << Parked();
  EXPECT_EQ("hello", read(m, 0, n));
  // The number obtained through the mapping works directly on the source: only the field is
  // translated, 0 to 4, and the BLOB number is the same on both sides.
  EXPECT_EQ("hello", read(*source, 4, n));
  ASSERT_EQ(0, m.TruncateBlob(0, n, 2));
  EXPECT_EQ("he", read(*source, 4, n));

  TzkServerTableCursor& o = OpenCursor(other);
  TzkBlobNumber theirs = 0;
  ASSERT_EQ(0, o.CreateBlob(4, theirs));
  ASSERT_EQ(0, o.WriteBlob(4, theirs, 0, 5, "world"));
  TzkBlobNumber whole = 0, part = 0, same = 0;
  // The length 0xFFFFFFFF takes the whole BLOB, while 3 in the next call cuts "world" to "wor".
  // The field argument is the mapping's 0, although the BLOB was written to field 4 of the other
  // table.
  ASSERT_EQ(0, m.CopyBlobFrom(o, 0, 0xFFFFFFFFu, whole, theirs)) << Parked();
  ASSERT_EQ(0, m.CopyBlobFrom(o, 0, 3, part, theirs)) << Parked();
  EXPECT_EQ("world", read(m, 0, whole));
  EXPECT_EQ("wor", read(*source, 4, part));
  ASSERT_EQ(0, m.CopyBlobFrom(*source, 0, 0xFFFFFFFFu, same, n));
  EXPECT_EQ(n, same);
  // A table cursor copies into its own table from another table.
  TzkBlobNumber back = 0;
  // This cursor is a table cursor, so the target field is given in the table's own numbering, 4
  // and not 0.
  ASSERT_EQ(0, o.CopyBlobFrom(*source, 4, 0xFFFFFFFFu, back, whole)) << Parked();
  EXPECT_EQ("world", read(o, 4, back));
  ASSERT_EQ(0, m.FreeBlob(0, part));
}


TEST_F(MappingCursorTest, OperationsAMappingCannotSupport) {
  auto dict = SourceDictionary({"ByID"});
  TzkServerRootTable& table = MakeTable("N", *dict);
  Fill(OpenCursor(table), {{1, "a"}});
  TzkServerMappingCursor& m = Map(NewSource(table), {1, 0});
  TRecord r = Buffer(m);
  TzkMemoryStream stream;
  TzkServerObjectPtr<TzkAbstractCursor> clone;
  TzkServerObjectPtr<TzkAbstractTaskInfo> task;
  int32_t result = 0;
  struct TCase {
    const char* what;
    std::function<TzkErrorCode()> call;
    TzkErrorCode code;
  };
  // The cases run in order on one mapping, and the successful rename comes last. Field 2 does not
  // exist because only two are mapped, and "ID" is already the name of mapped field 1. For
  // SwitchToIndex, an empty name or a number of -1 is accepted, but a name together with another
  // number is refused.
  const TCase cases[] = {
      {"SetToKey", [&] { return m.SetToKey(0, 1, r.data(), false, 0); }, zkErrNotSupported},
      {"FindRecordByKey", [&] { return m.FindRecordByKey(1, 0, true, true, nullptr, r.data(), false); },
       zkErrNotSupported},
      {"SetRange", [&] { return m.SetRange({}, {}); }, zkErrNotSupported},
      {"CompareKeys", [&] { return m.CompareKeys(1, 0, result, r.data(), false, r.data(), false); },
       zkErrNotSupported},
      {"InsertRecordBatch", [&] { return m.InsertRecordBatch(stream); }, zkErrNotSupported},
      {"CopyRecords", [&] { return m.CopyRecords(m.Source(), 0, 0); }, zkErrNotSupported},
      {"CloneCursor", [&] { return m.CloneCursor(zkOpenReadOnly, clone); }, zkErrNotSupported},
      {"GetRecordCountAsync", [&] { return m.GetRecordCountAsync(task); }, zkErrNotSupported},
      {"ResetRange", [&] { return m.ResetRange(); }, 0},
      {"SwitchToIndex no name, 3", [&] { return m.SwitchToIndex("", 3, false); }, 0},
      {"SwitchToIndex name and -1", [&] { return m.SwitchToIndex("ByID", -1, false); }, 0},
      {"SwitchToIndex name and 2", [&] { return m.SwitchToIndex("ByID", 2, false); }, zkErrNotSupported},
      {"RenameField past the fields", [&] { return m.RenameField(2, "X"); }, zkErrInvalidDescriptorNumber},
      {"RenameField to a name in use", [&] { return m.RenameField(0, "ID"); }, zkErrNameNotUnique},
      {"RenameField", [&] { return m.RenameField(0, "Title"); }, 0},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(tc.code, tc.call());
  }
  // The accepted switches changed nothing: even after number 3 the mapping is still on its single
  // index 0.
  int32_t index = -2;
  ASSERT_EQ(0, m.GetIndexNumber(index));
  EXPECT_EQ(0, index);
  EXPECT_EQ("Title", m.Fields().GetField(0)->GetName());
  TzkBlobNumber own = 0;
  // BLOB 77 was not created, yet the call succeeds. For its own source the mapping hands back the
  // number it was given without reading the BLOB.
  EXPECT_EQ(0, m.CopyBlobFrom(*m.Source(), 0, 0xFFFFFFFFu, own, 77));
  EXPECT_EQ(77u, own);
}

}  // namespace
