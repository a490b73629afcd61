// The dictionary item tree: default dictionary, checks, change notices,
// read-only refusal, constraint names, paths, structure copies, equality,
// files and storage descriptors.
#include "zksdDataDictionary.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zkllStreams.h"
#include "zksdDictionaryTestUtils.h"

namespace {

// The second argument is the field's description, left empty here. The helper reaches only the
// dictionary's own field list, so tests that need a field in a nested table call AddField on that
// table directly.
TzkFieldDescriptor* DictAddField(TzkDataDictionary& d, std::string_view name, TzkFieldType type, int32_t units = 0,
                             int32_t decimals = 0, bool required = false) {
  return d.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, decimals, required);
}

// A composite index over the given field numbers.
TzkIndexDescriptor* AddCompIndex(TzkBaseTableDescriptor& t, std::string_view name, std::initializer_list<int> fields,
                                 int32_t fileNumber = 0) {
  // Ensure is used instead of Get because a dictionary may have no index list:
  // GetIndicesDescriptor returns nullptr after CopyStructure, for instance.
  TzkIndexDescriptor* index = t.EnsureIndicesDescriptor()->AddIndex(name, fileNumber, zkDuplicatesNone);
  // The cast is unchecked. It relies on AddIndex giving a new index a composite key when no key
  // class is named.
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  // Field numbers are zero-based positions in the table's field list, so the fields have to be
  // added before the index. The order of the list becomes the order of the key fields.
  for (int f : fields) key->AddKeyField(f);
  return index;
}

// ---- The default dictionary ------------------------------------------------------------

TEST(DataDictionary, DefaultDictionaryHoldsOneFileTheSequentialIndexAndNoField) {
  TzkDataDictionary d;
  EXPECT_EQ(d.GetVersion(), 3);
  EXPECT_EQ(d.GetHeaderSignature(), "ZK!2");
  EXPECT_EQ(d.GetEncryptionEngine(), "");
  EXPECT_FALSE(d.IsReadOnly());
  EXPECT_EQ(d.GetID(), 0);

  // ASSERT rather than EXPECT, because the pointer fetched next is dereferenced and a missing file
  // should end the test instead of crashing the program.
  ASSERT_EQ(d.GetFilesDescriptor()->GetFileCount(), 1);
  const TzkFileDescriptor* file = d.GetFilesDescriptor()->GetFile(0);
  EXPECT_EQ(file->GetExtension(), "");
  EXPECT_EQ(file->GetBlockSize(), 4096);
  EXPECT_EQ(file->GetUsableBlockSize(), 4096);
  EXPECT_EQ(file->GetDescription(), "Data/DataDict File");
  EXPECT_EQ(file->GetInitialSize(), 4);
  EXPECT_EQ(file->GetGrowSize(), 1);

  ASSERT_NE(d.GetStreamDescriptor(), nullptr);
  EXPECT_EQ(d.GetStreamDescriptor()->ClassName(), "TzkBaseStreamDescriptor");
  EXPECT_EQ(d.GetStreamDescriptor()->GetEngineName(), "wd2fQhonpmn");
  EXPECT_EQ(d.GetStreamDescriptor()->GetHeaderSection(), "Stream");
  ASSERT_NE(d.GetRecordDescriptor(), nullptr);
  EXPECT_EQ(d.GetRecordDescriptor()->ClassName(), "TzkBaseRecordDescriptor");
  EXPECT_EQ(d.GetRecordDescriptor()->GetHeaderSection(), "Record");
  // File 0 is the one file of a fresh dictionary, so it is the only number a storage part can hold
  // at this point.
  EXPECT_EQ(d.GetRecordDescriptor()->GetFileNumber(), 0);
  EXPECT_EQ(d.GetBlobDescriptor(), nullptr);
  EXPECT_EQ(d.GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(d.GetFieldsDescriptor()->GetFieldCount(), 0);

  const TzkMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  EXPECT_EQ(indices->GetHeaderSection(), "Indices");
  ASSERT_EQ(indices->GetIndexCount(), 1);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  // The sequential index takes position 0, so the first index a test adds is number 1. The
  // equality test below depends on this when it fetches "ByName".
  const TzkIndexDescriptor* index = indices->GetIndex(0);
  EXPECT_EQ(index->GetName(), "Sequential Access Index");
  EXPECT_EQ(index->GetDescription(), "Sequential Access Index");
  EXPECT_EQ(index->GetDuplicates(), zkDuplicatesNone);
  EXPECT_EQ(index->GetFileNumber(), 0);
  EXPECT_EQ(index->GetIndexEngine(), "wd2fQhonpmn");
  EXPECT_EQ(index->GetKeyDescriptor()->ClassName(), "TzkRefKeyDescriptor");
  EXPECT_EQ(d.GetKeyLength(0), 8);
  EXPECT_EQ(d.GetBookmarkSize(0), 32);

  // Every item got its ID from the dictionary's counter.
  EXPECT_GT(d.GetCurrentID(), 0);
  // Equality holds because the key of the sequential index is the last item the default build
  // creates. Creating another item after it would raise the counter and break this line, even if
  // the dictionary were otherwise correct.
  EXPECT_EQ(index->GetKeyDescriptor()->GetID(), d.GetCurrentID());
}

TEST(DataDictionary, CheckDictionaryNeedsAFieldAndPassesOnceOneExists) {
  TzkDataDictionary d;
  // A fresh dictionary is usable but not yet valid: it has zero fields, and the check wants at
  // least one. The helper compares the error code and, where given, the message text and the
  // exception class name.
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { d.CheckDictionary(false); },
                    "FieldsDescriptor requires a minimum of one field", "EzkFieldsDescriptorException");
  DictAddField(d, "ID", zktInt32);
  EXPECT_NO_THROW(d.CheckDictionary(false));
}

TEST(DataDictionary, CheckDictionaryRefusesMissingStreamAndRecordDescriptors) {
  TzkDataDictionary d;
  // The field goes in first so that the one-field minimum is met and cannot be the error raised in
  // place of the one under test.
  DictAddField(d, "ID", zktInt32);
  d.RemoveRecordDescriptor();
  ExpectEngineError(zkErrInvalidDescriptor, [&] { d.CheckDictionary(false); }, "A record descriptor is required",
                    "EzkDataDictionaryException");
  // Putting the record descriptor back leaves the stream descriptor as the only missing part, so
  // the second error can only come from that.
  d.AddRecordDescriptor();
  d.RemoveStreamDescriptor();
  ExpectEngineError(zkErrInvalidDescriptor, [&] { d.CheckDictionary(false); }, "A stream descriptor is required");
}

TEST(DataDictionary, CheckDictionaryUpgradesVersionAndSignatureOnlyWhenAsked) {
  TzkDataDictionary d;
  // The version is lowered before any field is added, so the field layout is worked out under the
  // old rules from the start.
  d.SetVersion(1);
  d.SetHeaderSignature("ZK!1");
  DictAddField(d, "B", zktBoolean);
  DictAddField(d, "S", zktInt16);
  // A Boolean takes 1 byte and an Int16 takes 2, giving 3. Under version 1 this end is not rounded
  // up, so the aligned length equals the plain one.
  EXPECT_EQ(d.GetFieldsDescriptor()->GetLogRecLenAlign(), 3);
  TzkNestedTableDescriptor* child = d.GetTablesDescriptor()->AddTable("Child");
  child->GetFieldsDescriptor()->AddField("C", "", nullptr, zktChar, 0, 0, false);
  child->AddRecordDescriptor();
  EXPECT_EQ(child->GetFieldsDescriptor()->GetLogRecLenAlign(), 1);

  // With false the old version is accepted as valid and left alone, so a check alone does not
  // change the format of an older table.
  d.CheckDictionary(false);
  EXPECT_EQ(d.GetVersion(), 1);
  EXPECT_EQ(d.GetHeaderSignature(), "ZK!1");

  d.CheckDictionary(true);
  EXPECT_EQ(d.GetVersion(), 3);
  EXPECT_EQ(d.GetHeaderSignature(), "ZK!2");
  // The bitmap moves to the 4-aligned end of the fields.
  EXPECT_EQ(d.GetFieldsDescriptor()->GetLogRecLen(), 3);
  EXPECT_EQ(d.GetFieldsDescriptor()->GetLogRecLenAlign(), 4);
  EXPECT_EQ(d.GetFieldsDescriptor()->GetRecordLength(), 8);
  // Nested tables follow the dictionary's version too.
  EXPECT_EQ(child->GetFieldsDescriptor()->GetLogRecLenAlign(), 4);
}

TEST(DataDictionary, VersionAndSignatureSettersRefuseOutOfRangeValues) {
  TzkDataDictionary d;
  // The values just outside the range are tried: 4 is one above the current version 3, and 0 is
  // one below the version 1 accepted in the test above.
  ExpectEngineError(zkErrInvalidDescriptor, [&] { d.SetVersion(4); });
  ExpectEngineError(zkErrInvalidDescriptor, [&] { d.SetVersion(0); });
  // Three characters are refused, while the signatures accepted in these tests have four.
  ExpectEngineError(zkErrInvalidDescriptor, [&] { d.SetHeaderSignature("ZK!"); });
  // A refused setter must leave the old value in place, so the value has to be checked before it
  // is stored.
  EXPECT_EQ(d.GetVersion(), 3);
  EXPECT_EQ(d.GetHeaderSignature(), "ZK!2");
}

// ---- Change notices ----------------------------------------------------------------------

TEST(ChangeNotices, RenumberRuleTable) {
  struct Case {
    // held is a position some item remembers, and oldPos and newPos describe one change in the
    // list it points into. An oldPos of -1 means insertion, a newPos of -1 means removal.
    int32_t held, oldPos, newPos, expected;
  };
  // The held element itself follows its move. Otherwise the position drops by one when an element
  // leaves the front, and rises by one when an element arrives at or before it. Moving 1 to 4 with
  // 2 held takes one away in front, giving 1; moving 4 to 1 adds one in front, giving 3.
  const Case cases[] = {
      {2, 2, 5, 5},     // the held element moves
      {2, 2, -1, -1},   // the held element goes
      {2, 0, -1, 1},    // an earlier element goes
      {2, 1, 4, 1},     // an earlier element moves behind
      {2, 1, 2, 1},     // an earlier element moves onto the held place
      {2, 3, -1, 2},    // a later element goes
      {2, -1, 0, 3},    // insertion before
      {2, -1, 2, 3},    // insertion at the held place
      {2, -1, 3, 2},    // insertion after
      {2, 4, 1, 3},     // a later element moves in front
      {2, 4, 3, 2},     // a later element stays behind
      {2, 0, 1, 2},     // both sides before
      {-1, -1, 0, 0},   // rule 1 also matches the insertion marker
      {0, -1, 0, 1},
  };
  for (const Case& c : cases) {
    // The three inputs are printed on failure because the cases share one source line, which would
    // not tell them apart.
    EXPECT_EQ(zkRenumberPosition(c.held, c.oldPos, c.newPos), c.expected)
        << "held " << c.held << " old " << c.oldPos << " new " << c.newPos;
  }
}

// ---- Read-only dictionaries ------------------------------------------------------------

TEST(DataDictionary, ReadOnlyDictionaryRefusesEveryChange) {
  TzkDataDictionary d;
  // The field and the index are created before the lock, since neither could be added afterwards.
  TzkFieldDescriptor* field = DictAddField(d, "Name", zktShortString, 20);
  AddCompIndex(d, "ByName", {0});
  d.SetReadOnly(true);
  ASSERT_TRUE(d.IsReadOnly());

  const char* text = "The data dictionary is read only";
  // The text is the same for each refusal, but the exception class belongs to the item that
  // refuses: the field list here, the single field in the next line.
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { DictAddField(d, "X", zktInt32); }, text,
                    "EzkFieldsDescriptorException");
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { field->SetName("Other"); }, text, "EzkFieldDescriptorException");
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { d.GetFieldsDescriptor()->RemoveField(0); }, text);
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { d.GetFilesDescriptor()->AddFile("x1", 0); }, text);
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { d.GetIndicesDescriptor()->AddIndex("I2", 0, 0); }, text);
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { d.GetRecordDescriptor()->SetEngineName("Variable"); }, text);
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { d.SetEncryptionEngine("Blowfish"); }, text);
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { field->SetConstraintName("C1"); }, text);
  ExpectEngineError(zkErrDictionaryReadOnly, [&] { d.AddLocaleDescriptor(); }, text);
  // The count of 1 shows that neither the refused AddField nor the refused RemoveField had taken
  // effect before the error was raised.
  EXPECT_EQ(d.GetFieldsDescriptor()->GetFieldCount(), 1);

  // The lock does not block its own setter, so it can be lifted again and the same dictionary
  // becomes editable.
  d.SetReadOnly(false);
  EXPECT_NO_THROW(DictAddField(d, "X", zktInt32));
}

TEST(DataDictionary, ReadOnlyDictionaryServesCachesAndWritableOneComputes) {
  TzkDataDictionary d;
  DictAddField(d, "A", zktInt32);
  // The locale is set on the dictionary and not on the field, so the field has to find it through
  // its owner.
  d.AddLocaleDescriptor()->SetLocale(1049);
  EXPECT_FALSE(d.GetFieldsDescriptor()->CacheActive());
  d.SetReadOnly(true);
  const TzkFieldDescriptor* field = d.GetFieldsDescriptor()->GetField(0);
  // Switching to read-only turns the caches on for the items below the dictionary too, both fields
  // and indexes. Cached answers can be served because the lock keeps their inputs from changing.
  EXPECT_TRUE(field->CacheActive());
  EXPECT_TRUE(d.GetIndicesDescriptor()->GetIndex(0)->CacheActive());
  EXPECT_EQ(d.GetFieldsDescriptor()->GetRecordLength(), 8);
  // Locale 1049 is Russian, whose Windows code page is 1251. The field has no locale of its own,
  // so the next line expects the dictionary's locale object itself.
  EXPECT_EQ(field->GetStorageCodePage(), 1251);
  EXPECT_EQ(field->GetLocaleDescriptor(), d.GetOwnLocale());

  d.SetReadOnly(false);
  // The caches must be dropped when the lock is lifted. A cache left active would still answer
  // 1251 after the locale is changed below.
  EXPECT_FALSE(field->CacheActive());
  d.GetOwnLocale()->SetLocale(1032);  // Greek: the change shows at once
  EXPECT_EQ(field->GetStorageCodePage(), 1253);
}

// ---- Constraint names ---------------------------------------------------------------------

TEST(ConstraintNames, ACaseVariantOfARegisteredNameClashes) {
  TzkDataDictionary d;
  TzkFieldDescriptor* a = DictAddField(d, "A", zktInt32);
  TzkFieldDescriptor* b = DictAddField(d, "B", zktInt32);
  a->SetConstraintName("PK_Orders");
  // The second field gets a valid name first, so the test can tell a refused rename from one that
  // loses the old name.
  b->SetConstraintName("Old_Name");
  // The message quotes the name as it was asked for, not the spelling already registered.
  ExpectEngineError(zkErrNameNotUnique, [&] { b->SetConstraintName("pk_orders"); },
                    "Constraint name already in use: \"pk_orders\"", "EzkDataDictionaryException");
  EXPECT_EQ(b->GetConstraintName(), "Old_Name");
  // The old name must still be registered after the refusal. Releasing it before checking the new
  // one would leave the field with a name the dictionary no longer knows.
  EXPECT_TRUE(d.HasConstraint("OLD_NAME"));
  EXPECT_TRUE(d.HasConstraint("pk_ORDERS"));
}

TEST(ConstraintNames, ChangingOnlyTheLetterCaseIsKept) {
  TzkDataDictionary d;
  TzkFieldDescriptor* a = DictAddField(d, "A", zktInt32);
  a->SetConstraintName("pk_orders");
  // The new spelling matches the field's own entry when case is ignored, so a plain uniqueness
  // test would report a clash of the field with itself.
  a->SetConstraintName("PK_Orders");
  EXPECT_EQ(a->GetConstraintName(), "PK_Orders");
  EXPECT_TRUE(d.HasConstraint("pk_orders"));
  // An empty name means no constraint, and setting it frees the registered one.
  a->SetConstraintName("");
  EXPECT_FALSE(d.HasConstraint("pk_orders"));
}

TEST(ConstraintNames, InvalidNamesAreRefusedAndRemovedItemsFreeTheirName) {
  TzkDataDictionary d;
  DictAddField(d, "A", zktInt32);
  TzkIndexDescriptor* index = AddCompIndex(d, "ByA", {0});
  // A leading space makes the name invalid, which is reported with a different code from a name
  // already in use.
  ExpectEngineError(zkErrInvalidName, [&] { index->SetConstraintName(" lead"); });
  index->SetConstraintName("$UQ_A");  // "$" is allowed here
  EXPECT_FALSE(d.CanAccept(*index));  // its name is taken (by itself)
  // Removing the index must also release its constraint name; otherwise the name would stay
  // blocked with no item holding it.
  d.GetIndicesDescriptor()->RemoveIndexByName("ByA");
  EXPECT_FALSE(d.HasConstraint("$UQ_A"));
}

// ---- Paths of nested tables -----------------------------------------------------------------

TEST(NestedTables, FindTableByPathWalksDotsAndNames) {
  TzkDataDictionary d;
  // The base name is not a path step. It shows up only as the first part of GetTableName, as in
  // "Orders:Lines:Notes".
  d.SetBaseName("Orders");
  TzkNestedTableDescriptor* lines = d.GetTablesDescriptor()->AddTable("Lines");
  TzkNestedTableDescriptor* notes = lines->GetTablesDescriptor()->AddTable("Notes");

  EXPECT_EQ(d.FindTableByPath(""), &d);
  EXPECT_EQ(d.FindTableByPath("."), &d);
  EXPECT_EQ(d.FindTableByPath("lines"), lines);
  EXPECT_EQ(d.FindTableByPath("Lines:Notes"), notes);
  // Each ".." climbs one level: from Notes to Lines, then from Lines to the dictionary.
  EXPECT_EQ(d.FindTableByPath("Lines:Notes:..:.."), &d);
  EXPECT_EQ(notes->FindTableByPath(".."), lines);
  // A path starts at the table it is called on, so this one climbs two levels to the dictionary
  // and then goes down into Lines again.
  EXPECT_EQ(notes->FindTableByPath("..:..:Lines"), lines);
  EXPECT_EQ(notes->GetTableName(), "Orders:Lines:Notes");

  // The dictionary is the root and has no table above it. A failed walk raises an error and does
  // not return nullptr, both here and for an unknown name further down the path.
  ExpectEngineError(zkErrTableNotFound, [&] { d.FindTableByPath(".."); }, "Table does not exist.");
  ExpectEngineError(zkErrTableNotFound, [&] { d.FindTableByPath("Lines:Missing"); }, "Table does not exist.");
}

TEST(NestedTables, NamesAreCheckedAndUnique) {
  TzkDataDictionary d;
  TzkTablesDescriptor* tables = d.GetTablesDescriptor();
  tables->AddTable("Lines");
  ExpectEngineError(zkErrNameNotUnique, [&] { tables->AddTable("LINES"); }, "Duplicated table name: LINES");
  ExpectEngineError(zkErrInvalidTableName, [&] { tables->AddTable(""); });
  ExpectEngineError(zkErrInvalidTableName, [&] { tables->AddTable(".."); });  // a path step
  ExpectEngineError(zkErrTableNotFound, [&] { tables->GetTable("Nope"); });
  // The refused additions left nothing behind, so only "Lines" is in the list.
  EXPECT_EQ(tables->GetCount(), 1);
}

// ---- CopyStructure and equality ----------------------------------------------------------------

TEST(DataDictionary, CopyStructureCopiesFieldsLocalesAndNestedTablesButNoIndexes) {
  TzkDataDictionary source;
  source.SetBaseName("Src");
  DictAddField(source, "ID", zktAutoInc);
  TzkFieldDescriptor* name = DictAddField(source, "Name", zktShortString, 30, 0, true);
  // This locale belongs to the field itself, so the copy has to create a locale object of its own
  // for that field.
  name->AddLocaleDescriptor()->SetLocale(1049);
  name->SetHidden(true);
  DictAddField(source, "Price", zktCurrency, 12, 2);
  AddCompIndex(source, "ByName", {1});
  TzkNestedTableDescriptor* lines = source.GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("Qty", "quantity", nullptr, zktInt16, 0, 0, false);

  TzkDataDictionary copy;
  copy.CopyStructure(source);

  const TzkFieldsDescriptor* fields = copy.GetFieldsDescriptor();
  ASSERT_EQ(fields->GetFieldCount(), 3);
  const TzkFieldDescriptor* copiedName = fields->GetField(1);
  EXPECT_EQ(copiedName->GetName(), "Name");
  EXPECT_EQ(copiedName->GetFieldType(), zktShortString);
  EXPECT_EQ(copiedName->GetUnits(), 30);
  // Required and hidden were both set on the source field and are not carried over. Code that
  // needs them after CopyStructure has to set them again.
  EXPECT_FALSE(copiedName->GetRequired());
  EXPECT_FALSE(copiedName->GetHidden());
  ASSERT_NE(copiedName->GetOwnLocale(), nullptr);
  EXPECT_EQ(copiedName->GetOwnLocale()->GetLocale(), 1049);
  EXPECT_EQ(fields->GetField(2)->GetDecimals(), 2);
  EXPECT_EQ(fields->GetLogRecLen(), source.GetFieldsDescriptor()->GetLogRecLen());

  // Even the sequential index of the default dictionary is gone, and the list itself is nullptr,
  // not empty. Callers must allow for that.
  EXPECT_EQ(copy.GetIndicesDescriptor(), nullptr);
  const auto* record = copy.GetRecordDescriptor();
  // The record part is not copied from the source, which still has the base class. The copy gets a
  // heap record with the "Variable" engine. The assertion also protects the cast two lines below.
  ASSERT_EQ(record->ClassName(), "TzkHeapRecordDescriptor");
  EXPECT_EQ(record->GetEngineName(), "Variable");
  const auto* heapRecord = static_cast<const TzkHeapRecordDescriptor*>(record);
  ASSERT_NE(heapRecord->GetRecordCompression(), nullptr);
  EXPECT_EQ(heapRecord->GetRecordCompression()->GetEngineName(), "Smart");

  ASSERT_EQ(copy.GetTablesDescriptor()->GetCount(), 1);
  const TzkNestedTableDescriptor* copiedLines = copy.GetTablesDescriptor()->GetItem(0);
  EXPECT_EQ(copiedLines->GetName(), "Lines");
  ASSERT_EQ(copiedLines->GetFieldsDescriptor()->GetFieldCount(), 1);
  EXPECT_EQ(copiedLines->GetFieldsDescriptor()->GetField(0)->GetDescription(), "quantity");
  EXPECT_EQ(copiedLines->GetRecordDescriptor()->GetEngineName(), "Variable");

  // Still a complete dictionary: the check adds the auto-increment part.
  EXPECT_NO_THROW(copy.CheckDictionary(false));
  // CheckDictionary may change the dictionary even when no upgrade is asked for: the
  // auto-increment field "ID" needs this descriptor, so the check creates it.
  EXPECT_NE(copy.GetAutoIncDescriptor(), nullptr);
}

TEST(DataDictionary, IsEqualComparesEveryPersistentPart) {
  const auto build = [](TzkDataDictionary& d) {
    DictAddField(d, "ID", zktInt32);
    DictAddField(d, "Name", zktShortString, 20);
    AddCompIndex(d, "ByName", {1});
  };
  TzkDataDictionary a, b;
  build(a);
  build(b);
  EXPECT_TRUE(a.IsEqual(b));

  // Most steps from here on change one part of one dictionary, expect a difference, and then
  // restore or match it, so that each comparison tests a single part.
  b.GetFieldsDescriptor()->GetField(1)->SetDescription("changed");
  EXPECT_FALSE(a.IsEqual(b));
  b.GetFieldsDescriptor()->GetField(1)->SetDescription("");
  EXPECT_TRUE(a.IsEqual(b));

  // Index 1 is "ByName", since position 0 holds the sequential index. Comparing only the field
  // numbers of the key would miss this change of direction.
  static_cast<TzkCompKeyDescriptor*>(b.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor())
      ->GetKeyField(0)
      ->SetAscend(false);
  EXPECT_FALSE(a.IsEqual(b));
  static_cast<TzkCompKeyDescriptor*>(b.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor())
      ->GetKeyField(0)
      ->SetAscend(true);

  b.GetIndicesDescriptor()->SetDefaultIndex(1);
  EXPECT_FALSE(a.IsEqual(b));
  b.GetIndicesDescriptor()->SetDefaultIndex(0);

  a.GetFilesDescriptor()->AddFile("blb", 1);
  EXPECT_FALSE(a.IsEqual(b));
  b.GetFilesDescriptor()->AddFile("BLB", 1);  // extensions ignore letter case
  EXPECT_TRUE(a.IsEqual(b));

  a.SetEncryptionEngine("Blowfish");
  b.SetEncryptionEngine("BLOWFISH");
  EXPECT_TRUE(a.IsEqual(b));

  a.GetTablesDescriptor()->AddTable("Child");
  EXPECT_FALSE(a.IsEqual(b));
  // Nested table names are compared without regard to letter case, like file extensions and engine
  // names.
  b.GetTablesDescriptor()->AddTable("child");
  EXPECT_TRUE(a.IsEqual(b));
}

// ---- Files ------------------------------------------------------------------------------------

TEST(Files, AddFileChecksExtensionsAndBlockSizes) {
  TzkDataDictionary d;
  TzkFilesDescriptor* files = d.GetFilesDescriptor();
  // The empty extension is already held by file 0, yet the error is about an invalid extension and
  // not a duplicate one.
  ExpectEngineError(zkErrInvalidFileExtension, [&] { files->AddFile("", 0); }, "Invalid file extension: \"\"");
  files->AddFile("idx", 0);
  ExpectEngineError(zkErrNameNotUnique, [&] { files->AddFile("IDX", 0); }, "Duplicated file extension: \"IDX\"");
  // The second argument picks a block size by index, and 5 lies outside the range.
  ExpectEngineError(zkErrInvalidDescriptor, [&] { files->AddFile("big", 5); });
  EXPECT_EQ(files->GetFileCount(), 2);

  TzkFileDescriptor* file = files->GetFile(1);
  EXPECT_EQ(file->GetNumber(), 1);
  file->SetBlockSize(16384);
  // Setting the size in bytes stores its index: 4096 doubled twice is 16384, which reads back as
  // 2.
  EXPECT_EQ(file->GetBlockSizeIndex(), 2);
  // A size that is not in the set is refused, not rounded to a neighbour.
  ExpectEngineError(zkErrInvalidDescriptor, [&] { file->SetBlockSize(5000); }, "5000 is not a valid BlockSize");

  TzkDataDictionary fresh;
  fresh.GetFilesDescriptor()->Clear(false);
  // In an emptied list the new file would become file 0, and a non-empty extension is refused
  // there. The default file 0 carries the empty one.
  ExpectEngineError(zkErrInvalidFileExtension, [&] { fresh.GetFilesDescriptor()->AddFile("dat", 0); });
}

TEST(Files, RemovingAFileRenumbersHoldersAndRefusesWhileOneUsesIt) {
  TzkDataDictionary d;
  DictAddField(d, "A", zktInt32);
  TzkFilesDescriptor* files = d.GetFilesDescriptor();
  files->AddFile("ix1", 0);
  files->AddFile("ix2", 0);
  // The files are now 0, 1 for "ix1" and 2 for "ix2". The index sits on the last one, so removing
  // file 1 has to move it.
  TzkIndexDescriptor* onFile2 = AddCompIndex(d, "OnTwo", {0}, 2);
  TzkBaseBlobDescriptor* blob = d.AddBlobDescriptor();
  blob->SetFileNumber(1);

  ExpectEngineError(zkErrObjectInUse, [&] { files->RemoveFile(1); },
                    "Cannot remove file 1 because it is still referenced by a blob engine");
  EXPECT_EQ(files->GetFileCount(), 3);

  // Moving the blob part to file 0 frees file 1, which had no other user.
  blob->SetFileNumber(0);
  files->RemoveFile(1);
  EXPECT_EQ(files->GetFileCount(), 2);
  // The index held 2 and an element before it went away, so its number drops to 1. It still means
  // the same file, "ix2", as the next line shows.
  EXPECT_EQ(onFile2->GetFileNumber(), 1);
  EXPECT_EQ(files->GetFile(1)->GetExtension(), "ix2");
  EXPECT_EQ(files->GetFile(1)->GetNumber(), 1);

  ExpectEngineError(zkErrObjectInUse, [&] { files->RemoveFile(1); },
                    "Cannot remove file 1 because it is still referenced by an index", "EzkIndexDescriptorException");
  ExpectEngineError(zkErrObjectInUse, [&] { files->RemoveFile(0); });  // file 0 while others exist
  files->RemoveFile(7);                                                // out of range: nothing
  EXPECT_EQ(files->GetFileCount(), 2);

  d.AddAutoIncDescriptor()->SetFileNumber(1);
  // The auto-increment part took file 1 in the line before. Dropping the index leaves it as the
  // only user, so the error must name it.
  d.GetIndicesDescriptor()->RemoveIndexByName("OnTwo");
  ExpectEngineError(zkErrObjectInUse, [&] { files->RemoveFile(1); },
                    "Cannot remove file 1 because it is still referenced by an autoinc engine");
}

TEST(Files, CheckValidRenumbersAndChecksExtensions) {
  TzkDataDictionary d;
  TzkFilesDescriptor* files = d.GetFilesDescriptor();
  files->AddFile("one", 0);
  // SetExtension stores the text without checking it. Bad values are found only when CheckValid
  // runs.
  files->GetFile(1)->SetExtension("bad*ext");
  ExpectEngineError(zkErrInvalidFileExtension, [&] { files->CheckValid(); });
  // The empty extension now collides with that of file 0, so here it is reported as a duplicate
  // and not as an invalid name.
  files->GetFile(1)->SetExtension("");
  ExpectEngineError(zkErrNameNotUnique, [&] { files->CheckValid(); }, "Duplicated file extension: \"\"");
  files->GetFile(1)->SetExtension("one");
  // A wrong number is repaired, not reported: CheckValid gives the file its position in the list
  // again.
  files->GetFile(1)->SetNumber(9);
  files->CheckValid();
  EXPECT_EQ(files->GetFile(1)->GetNumber(), 1);
}

TEST(StorageDescriptors, FileNumbersMustLieInsideTheFilesList) {
  TzkDataDictionary d;
  // The list holds one file, so 0 is the only valid number and 1 is the nearest value above it.
  // The next checks try -1 and 3 on other parts.
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { d.GetRecordDescriptor()->SetFileNumber(1); },
                    "Invalid file number: 1", "EzkBaseRecordDescriptorException");
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { d.AddAutoIncDescriptor()->SetFileNumber(-1); },
                    "Invalid file number: -1");
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { d.GetIndicesDescriptor()->AddIndex("X", 3, 0); },
                    "Invalid file number: 3");
}

TEST(StorageDescriptors, HeapDescriptorsGetTheirDefaultPartsOnCheck) {
  TzkDataDictionary d;
  auto* record = static_cast<TzkHeapRecordDescriptor*>(d.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
  // A new heap record starts without its inner parts. CheckValid creates the heap and its block
  // heap, so code that runs earlier must expect nullptr.
  EXPECT_EQ(record->GetHeapDescriptor(), nullptr);
  record->CheckValid();
  ASSERT_NE(record->GetHeapDescriptor(), nullptr);
  ASSERT_NE(record->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  // Compression is optional, and the check does not add it.
  EXPECT_EQ(record->GetRecordCompression(), nullptr);

  // With no class passed, AddBlobDescriptor picks the heap version. The cast relies on this
  // choice, which the next line confirms.
  auto* blob = static_cast<TzkHeapBlobDescriptor*>(d.AddBlobDescriptor());
  EXPECT_EQ(blob->ClassName(), "TzkHeapBlobDescriptor");
  blob->CheckValid();
  EXPECT_NE(blob->GetHeapDescriptor(), nullptr);

  auto* adv = static_cast<TzkAdvAutoIncDescriptor*>(d.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()));
  EXPECT_EQ(adv->GetInitialValue(), 1);
  EXPECT_EQ(adv->GetStep(), 1);
  EXPECT_EQ(adv->GetHeaderSection(), "AutoInc");
}

// ---- Custom descriptors -----------------------------------------------------------------------

TEST(CustomDescriptors, NamesAreValidatedAndUnique) {
  TzkDataDictionary d;
  TzkCustomDescsDescriptor* customs = d.GetCustomDescsDescriptor();
  customs->AddCustomDescriptor("RefIntegrity");
  ExpectEngineError(zkErrNameNotUnique, [&] { customs->AddCustomDescriptor("REFINTEGRITY"); },
                    "Duplicated custom descriptor name: REFINTEGRITY");
  ExpectEngineError(zkErrInvalidName, [&] { customs->AddCustomDescriptor(""); });
  EXPECT_EQ(customs->IndexOfName("refintegrity"), 0);
  // Removing at a position outside the list does nothing and raises nothing, the same as
  // RemoveFile.
  customs->RemoveCustomDescriptor(5);
  EXPECT_EQ(customs->GetCount(), 1);
  customs->RemoveCustomDescriptor(0);
  EXPECT_EQ(customs->GetCount(), 0);
}

// ---- Relations, owners and IDs ----------------------------------------------------------------

TEST(DictionaryItems, FindRelatedAnswersTheTablePartsAndGetRelatedRaises) {
  TzkDataDictionary d;
  DictAddField(d, "A", zktInt32);
  TzkIndexDescriptor* index = AddCompIndex(d, "ByA", {0});
  auto* keyField = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->GetKeyField(0);

  // The key field sits several levels down, inside a key, an index and the index list. The request
  // passes up through its owners until the table answers with its own part.
  EXPECT_EQ(keyField->FindRelatedOf<TzkFieldsDescriptor>(), d.GetFieldsDescriptor());
  EXPECT_EQ(keyField->FindRelatedOf<TzkFilesDescriptor>(), d.GetFilesDescriptor());
  EXPECT_EQ(keyField->FindRelatedOf<TzkMainIndicesDescriptor>(), d.GetIndicesDescriptor());
  // The key field was given number 0 and finds the field object through the related field list.
  EXPECT_EQ(keyField->GetField(), d.GetFieldsDescriptor()->GetField(0));
  // A part the table knows but lacks: nullptr, without raising.
  EXPECT_EQ(keyField->GetRelatedOf<TzkBaseBlobDescriptor>(), nullptr);
  EXPECT_EQ(keyField->FindParentOf<TzkDataDictionary>(), &d);

  // A detached index has no owner, so there is no table to answer for it and both lookups raise.
  // They do not return nullptr as in the blob case above.
  auto detached = TzkIndexDescriptor::CreateDetached(0, nullptr, 0, "Tmp");
  ExpectEngineError(zkErrObjectNotFound, [&] { detached->GetRelatedOf<TzkFieldsDescriptor>(); },
                    "No related Descriptor of type TzkFieldsDescriptor could be found");
  ExpectEngineError(zkErrObjectNotFound, [&] { detached->GetParentOfClass(TzkBaseTableDescriptor::StaticClassInfo()); },
                    "No Parent of type TzkBaseTableDescriptor could be found");
  // IDs come from a dictionary's counter, and without a dictionary the ID stays 0.
  EXPECT_EQ(detached->GetID(), 0);
}

TEST(DictionaryItems, ChildrenFollowCreationAndRemoval) {
  TzkDataDictionary d;
  TzkFieldsDescriptor* fields = d.GetFieldsDescriptor();
  DictAddField(d, "A", zktInt32);
  DictAddField(d, "B", zktInt32);
  ASSERT_EQ(fields->Children().size(), 2u);
  EXPECT_EQ(fields->Children()[1], fields->GetField(1));
  fields->RemoveField(0);
  ASSERT_EQ(fields->Children().size(), 1u);
  // The child list and the field list must shift together: with "A" gone, "B" is at position 0 in
  // both.
  EXPECT_EQ(fields->Children()[0], fields->GetField(0));
}

TEST(DictionaryItems, CurrentIDIsRaisedAboveEveryIDInTheTree) {
  TzkDataDictionary d;
  TzkFieldDescriptor* field = DictAddField(d, "A", zktInt32);
  field->SetID(500);
  // The counter is put far below the field's ID on purpose. Left at 3, it would hand out 4 next
  // and could later reach an ID already in use.
  d.SetCurrentID(3);
  d.RaiseCurrentIDToTree();
  EXPECT_EQ(d.GetCurrentID(), 500);
  EXPECT_EQ(DictAddField(d, "B", zktInt32)->GetID(), 501);
}

TEST(DictionaryItems, AssignRefusesAnItemOfAnotherClass) {
  TzkDataDictionary d;
  TzkFieldDescriptor* field = DictAddField(d, "A", zktInt32);
  // A class mismatch raises EConvertError, not one of the engine's own exceptions, and a null
  // source is treated the same way.
  EXPECT_THROW(field->Assign(d.GetRecordDescriptor()), EConvertError);
  EXPECT_THROW(d.GetRecordDescriptor()->Assign(nullptr), EConvertError);
}

TEST(DictionaryItems, ForEachChildVisitsRelatedChildrenUntilTheCallbackStops) {
  // Items are related to what IsRelatedTo says; the base answers false, so
  // a walk over a plain tree calls nothing.
  TzkDataDictionary d;
  DictAddField(d, "A", zktInt32);
  int calls = 0;
  // The lambda captures nothing and reaches the counter through the context pointer. Returning
  // false lets the walk go on.
  const auto count = [](void* context, TzkDictionaryItem*, void*) {
    ++*static_cast<int*>(context);
    return false;
  };
  EXPECT_FALSE(d.ForEachChild(nullptr, &d, true, count, &calls));
  EXPECT_EQ(calls, 0);
}

// ---- Loading ------------------------------------------------------------------------------------

TEST(DataDictionary, AFailedLoadLeavesTheDefaultDictionary) {
  TzkDataDictionary d;
  // The dictionary is filled first, so the test can tell a reset to the defaults from contents
  // that were simply left untouched.
  DictAddField(d, "A", zktInt32);
  d.GetFilesDescriptor()->AddFile("ix1", 1);
  d.SetBaseName("T");
  const char garbage[] = "not a dictionary";
  TzkStaticMemoryStream stream(garbage, sizeof garbage);
  EXPECT_THROW(d.LoadFromStream(stream, "T"), EzkBaseException);
  // The earlier field and the extra file are gone: a failed load does not bring back the previous
  // contents. A caller that still needs them must keep its own copy.
  EXPECT_EQ(d.GetFieldsDescriptor()->GetFieldCount(), 0);
  EXPECT_EQ(d.GetFilesDescriptor()->GetFileCount(), 1);
  ASSERT_NE(d.GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(d.GetIndicesDescriptor()->GetIndexCount(), 1);
  EXPECT_NE(d.GetStreamDescriptor(), nullptr);
  EXPECT_FALSE(d.IsReadOnly());
}

// ---- Registration ---------------------------------------------------------------------------------

TEST(Registration, FamiliesFindTheirClassesIgnoringCase) {
  // These lookups depend on the global test environment, whose SetUp registers the classes before
  // the first test runs.
  EXPECT_EQ(TzkBaseBlobDescriptor::FindFamilyClass("tzkheapblobdescriptor"), &TzkHeapBlobDescriptor::StaticClassInfo());
  // The registered name differs from the C++ class name here, so the text for a lookup cannot be
  // derived from the type.
  EXPECT_EQ(TzkFieldValidationsDescriptor::FindFamilyClass("TzkValidationsDescriptor"),
            &TzkFieldValidationsDescriptor::StaticClassInfo());
  EXPECT_EQ(TzkFieldValidationsDescriptor::FindFamilyClass("TzkFieldsValidationsDescriptor"),
            &TzkFieldsValidationsDescriptor::StaticClassInfo());
  EXPECT_EQ(TzkBaseKeyDescriptor::FindFamilyClass("TzkNoNullCompKeyDescriptor"),
            &TzkNoNullCompKeyDescriptor::StaticClassInfo());
  EXPECT_EQ(TzkMainIndicesDescriptor::FindFamilyClass("TzkMainIndicesDescriptor"),
            &TzkMainIndicesDescriptor::StaticClassInfo());
  EXPECT_EQ(TzkBaseIndicesDescriptor::FindFamilyClass("TzkMainIndicesDescriptor"), nullptr);  // its own family
  EXPECT_EQ(TzkBaseKeyDescriptor::FindFamilyClass("TzkBaseKeyDescriptor"), nullptr);  // abstract, not registered
  // The name is that of a real class, but of the field list and not of a single field, so this
  // family must not return it.
  EXPECT_EQ(TzkFieldDescriptor::FindFamilyClass("TzkFieldsDescriptor"), nullptr);
}

}  // namespace
