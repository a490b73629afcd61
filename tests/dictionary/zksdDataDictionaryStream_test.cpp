// The "DICT" stream: round trips in every form, golden bytes, the refusals
// of the old form, the reader's distrust of damaged streams, Assign and
// AddIndexCopy through the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdDictStreamTestUtils.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFilterEngineBase.h"
#include "zksdFilterEngineCallback.h"
#include "zksdFilterEngineSimpleExpression.h"
#include "zksdValidations.h"
#include "zkTestSample.h"

namespace {

// Saves dictionaries to a stream, loads them back and compares the results, in two forms: the tree
// form of version 3, whose parts carry their IDs, and the flat form, used for dictionary versions
// 1 and 2 and for old engines. BuildRichDictionary feeds the tests of the tree form and of damaged
// streams, BuildPlainDictionary most of those for the flat one. SaveDictionary takes an optional
// engine version, which can force the flat form and make the writer refuse what does not fit. A
// failed load must leave a default dictionary, and a loaded one must have distinct IDs up to
// CurrentID.
TzkFieldDescriptor* StreamAddField(TzkBaseTableDescriptor& table, std::string_view name, TzkFieldType type,
                             int32_t units = 0, bool required = false) {
  return table.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, 0, required);
}

// Passes T's own class info to the field, which is what makes the static_cast to T valid.
template <class T>
T* AddDefault(TzkFieldDescriptor* field) {
  return static_cast<T*>(field->AddDefaultValue(&T::StaticClassInfo()));
}

class DictStreamTest : public ::testing::Test {};

std::unique_ptr<TzkBaseFilterDescriptor> AmountAboveZero() {
  TzkCANExprBuilder b;
  // Field numbers count from one here: in BuildRichDictionary and in the index copy test Amount is
  // the third field, at zero-based position 2. The text is kept beside the expression and read
  // back by the round-trip test.
  const auto root = b.Compare(zkcoGT, b.Field(3, "Amount"), b.Int32(0));
  return std::make_unique<TzkSimpleExpressionFilterDescriptor>(
      std::make_shared<const TzkCANExpr>(b.Build(root)), "Amount > 0");
}

// A dictionary that uses every part of the tree form.
void BuildRichDictionary(TzkDataDictionary& d) {
  d.GetCustomStrings().Add("Owner=KRM");
  d.GetCustomStrings().Add("Schema=7");
  d.SetEncryptionEngine("TestCipher");
  d.AddLocaleDescriptor()->SetLocale(1033);
  TzkFilesDescriptor& files = *d.GetFilesDescriptor();
  // The files come first because the BLOB, auto-increment and index parts below refer to them by
  // number. The base file is 0, so blb becomes 1 and idx becomes 2, and AddIndex refuses a file
  // number that does not exist.
  files.AddFile("blb", 1, nullptr, "Blobs");
  files.AddFile("idx", 2, nullptr, "Indexes")->SetGrowSize(8);

  auto* record = static_cast<TzkHeapRecordDescriptor*>(d.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
  record->SetEngineName("Variable");
  record->AddHeapDescriptor()->AddBlockHeapDescriptor();
  record->AddRecordCompression()->SetEngineName("Smart");
  auto* blob = static_cast<TzkHeapBlobDescriptor*>(d.AddBlobDescriptor());
  blob->SetFileNumber(1);
  blob->AddHeapDescriptor()->SetEngineName("zk1xSimple");
  auto* autoInc = static_cast<TzkAdvAutoIncDescriptor*>(d.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()));
  autoInc->SetInitialValue(100);
  autoInc->SetStep(5);
  autoInc->SetFileNumber(2);

  StreamAddField(d, "ID", zktAutoInc);
  TzkFieldDescriptor* name = StreamAddField(d, "Name", zktShortString, 30, true);
  // The locale goes in before the default value, since a constant is stored in the field's layout
  // at the time it is set. With locale 1049 the Cyrillic text is held in code page 1251.
  name->AddLocaleDescriptor()->SetLocale(1049);
  AddDefault<TzkConstDefaultValueDescriptor>(name)->SetValueAsVariant(TzkVariant::FromWideString(u"\u0418\u0432\u0430\u043D"));
  name->GetCustomStrings().Add("Caption=Name");
  TzkFieldDescriptor* amount = StreamAddField(d, "Amount", zktCurrency);
  auto* range = static_cast<TzkMinMaxValidationDescriptor*>(
      amount->AddValidations()->AddValidation("Range", &TzkMinMaxValidationDescriptor::StaticClassInfo()));
  range->SetMinimumAsVariant(TzkVariant::FromDouble(0));
  range->SetMaximumAsVariant(TzkVariant::FromDouble(1000));
  range->SetApplySides(zkApplySideServer | zkApplySideClient);
  TzkFieldDescriptor* created = StreamAddField(d, "Created", zktDateTime);
  auto* now = AddDefault<TzkCurrentDateTimeDefaultValueDescriptor>(created);
  // These settings have no check of their own in the round-trip test, which covers them by
  // comparing the rewritten bytes.
  now->SetApplyOnModify(true);
  now->SetOverwriteNonNull(true);
  now->SetApplySides(zkApplySideServer);
  // This is field 4, and it must be required: the no-null key of ByCode below is built on it.
  TzkFieldDescriptor* code = StreamAddField(d, "Code", zktGuid, 0, true);
  AddDefault<TzkAutoGuidDefaultValueDescriptor>(code);
  StreamAddField(d, "Memo", zktBlobMemo);
  StreamAddField(d, "Price", zktFmtBCD, 12)->SetDescription("Unit price");
  // This is field 7, which the round-trip test looks up by number to see the hidden flag. A field
  // added before it would shift that number.
  StreamAddField(d, "Flags", zktByteArray, 16)->SetHidden(true);
  TzkFieldDescriptor* wide = StreamAddField(d, "Wide", zktWideString, 10);
  wide->AddValidations()->AddValidation("Fixed", &TzkNoChangeValidationDescriptor::StaticClassInfo());

  // This check belongs to the fields list as a whole, not to one field as the range on Amount
  // does.
  auto* check = static_cast<TzkSqlCheckValidationDescriptor*>(d.GetFieldsDescriptor()->AddFieldsValidations()->AddValidation(
      "PositiveAmount", &TzkSqlCheckValidationDescriptor::StaticClassInfo()));
  check->SetCondition(u"Amount >= 0 AND OLD$Amount <> 1");
  check->SetErrorMessage("Amount must not be negative");
  check->SetConstraintName("CK_Amount");

  TzkMainIndicesDescriptor& indices = *d.GetIndicesDescriptor();
  // Becomes index 1, after the sequential access index, and is placed in file 2. Its key takes
  // field 1 first and field 0 second, the latter descending, so the key order differs from the
  // field order.
  TzkIndexDescriptor* byName = indices.AddIndex("ByName", 2, zkDuplicatesNullOnly, "names");
  byName->SetConstraintName("UQ_Name");
  auto* nameKey = static_cast<TzkCompKeyDescriptor*>(byName->GetKeyDescriptor());
  auto* text = static_cast<TzkExtTextKeyFieldDescriptor*>(
      nameKey->AddKeyField(1, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
  text->SetIgnoreCase(true);
  text->SetOverrideLengthChars(10);
  text->SetNullBehaviour(nbBottom);
  // The key field gets locale 1031 of its own, which takes precedence over the 1049 of the Name
  // field for this key.
  TzkLocaleDescriptor* keyLocale = text->AddLocaleDescriptor();
  keyLocale->SetLocale(1031);
  keyLocale->SetIgnoreNonSpace(true);
  nameKey->AddKeyField(0)->SetAscend(false);
  nameKey->SetFilter(AmountAboveZero());
  TzkIndexDescriptor* byCode =
      indices.AddIndex("ByCode", 0, zkDuplicatesAllowed, "", &TzkNoNullCompKeyDescriptor::StaticClassInfo());
  byCode->SetIndexEngine("wd2fQhonpmn");
  static_cast<TzkCompKeyDescriptor*>(byCode->GetKeyDescriptor())->AddKeyField(4)->SetKeyFieldEngine("NumbersOnly");
  // Makes ByName the default, so a default index other than 0 has to survive the stream.
  indices.SetDefaultIndex(1);

  d.GetCustomDescsDescriptor()->AddCustomDescriptor("Note")->GetCustomStrings().Add("Text=hello");
  TzkNestedTableDescriptor* lines = d.GetTablesDescriptor()->AddTable("Lines");
  StreamAddField(*lines, "Qty", zktInt32);
  lines->AddRecordDescriptor();
  // Validates the finished dictionary, so a mistake in the lines above surfaces here and not as a
  // stream error. With false the version stays as it is; with true it is raised, as the flat-form
  // test shows.
  d.CheckDictionary(false);
}

// ---- Round trips -------------------------------------------------------------------------

TEST_F(DictStreamTest, AFullTreeFormDictionaryRoundTripsWithItsIDs) {
  TzkDataDictionary source;
  BuildRichDictionary(source);
  const TBytes written = SaveDictionary(source);

  TzkDataDictionary read;
  // The base name comes from the third argument: none was ever set on the source.
  LoadDictionary(read, written, "Orders");
  // Equality is asked in both directions, so a comparison that looks at the parts of one side
  // alone is caught.
  EXPECT_TRUE(read.IsEqual(source));
  EXPECT_TRUE(source.IsEqual(read));
  EXPECT_EQ(read.GetBaseName(), "Orders");
  EXPECT_EQ(read.GetVersion(), 3);
  // CurrentID is the highest ID given out. If it came back too low, the next part added would
  // repeat an ID already in use.
  EXPECT_EQ(read.GetCurrentID(), source.GetCurrentID());
  EXPECT_EQ(IDsOf(read), IDsOf(source));
  // What IsEqual does not compare travels too: the stream written again is
  // the same, byte for byte.
  EXPECT_EQ(SaveDictionary(read), written);

  EXPECT_EQ(read.GetEncryptionEngine(), "TestCipher");
  EXPECT_EQ(read.GetCustomStrings().Text(), source.GetCustomStrings().Text());
  // The first name belongs to the index, which spells it UQ_Name, and the second to the CHECK
  // validation. HasConstraint therefore looks in both places and ignores case.
  EXPECT_TRUE(read.HasConstraint("uq_name"));
  EXPECT_TRUE(read.HasConstraint("CK_Amount"));
  const TzkFieldsDescriptor& fields = *read.GetFieldsDescriptor();
  auto* constant = static_cast<TzkConstDefaultValueDescriptor*>(fields.GetField(1)->GetDefaultValue());
  EXPECT_EQ(constant->GetValueAsVariant().AsWideString(), u"\u0418\u0432\u0430\u043D");
  EXPECT_TRUE(fields.GetField(7)->GetHidden());
  const TzkIndexDescriptor& byName = *read.GetIndicesDescriptor()->GetIndex(1);
  EXPECT_EQ(byName.GetDuplicates(), zkDuplicatesNullOnly);
  // This is an ASSERT because the next statement dereferences the filter.
  ASSERT_NE(byName.GetKeyDescriptor()->GetFilter(), nullptr);
  EXPECT_EQ(static_cast<const TzkSimpleExpressionFilterDescriptor*>(byName.GetKeyDescriptor()->GetFilter())->GetText(),
            "Amount > 0");
  const auto* autoInc = static_cast<const TzkAdvAutoIncDescriptor*>(read.GetAutoIncDescriptor());
  EXPECT_EQ(autoInc->GetInitialValue(), 100);
  EXPECT_EQ(autoInc->GetStep(), 5);
  // Nested tables, too, are found without regard to case: this one was added as Lines.
  EXPECT_EQ(read.GetTablesDescriptor()->GetTable("lines")->GetFieldsDescriptor()->GetFieldCount(), 1);
}

TEST_F(DictStreamTest, AssignCopiesEveryIDAndCurrentIDThroughTheStream) {
  TzkDataDictionary source;
  BuildRichDictionary(source);
  source.SetBaseName("Orders");
  TzkDataDictionary target;
  // Gives the target content of its own, which Assign must replace. A leftover field would break
  // both the equality and the ID comparison.
  StreamAddField(target, "Other", zktInt64);
  target.Assign(&source);
  EXPECT_TRUE(target.IsEqual(source));
  EXPECT_EQ(target.GetBaseName(), "Orders");
  // Assign on a single locale or key keeps the receiver's ID; on a whole dictionary it takes over
  // the IDs of the source.
  EXPECT_EQ(target.GetCurrentID(), source.GetCurrentID());
  EXPECT_EQ(IDsOf(target), IDsOf(source));
}

// A dictionary made without the default indices streams, numbers and
// compares as the default one after RemoveIndicesDescriptor, after each way
// a result table's dictionary goes on (fields with a hidden one and a
// locale, a variable record, indices added back).
TEST_F(DictStreamTest, ADictionaryMadeWithoutIndicesIsTheDefaultLessItsIndices) {
  using TGrow = void (*)(TzkDataDictionary&);
  // Each entry is a label and a lambda without captures, which converts to the plain function
  // pointer TGrow. The same function runs on both dictionaries, so a difference can come only from
  // how they were made.
  const std::pair<const char*, TGrow> cases[] = {
      {"one field", [](TzkDataDictionary& d) { StreamAddField(d, "A", zktInt32); }},
      {"fields",
       [](TzkDataDictionary& d) {
         StreamAddField(d, "A", zktInt32);
         StreamAddField(d, "C", zktNullString, 100)->SetHidden(true);
         StreamAddField(d, "W", zktWideString, 10)->AddLocaleDescriptor()->SetLocale(1049);
       }},
      {"variable record",
       [](TzkDataDictionary& d) {
         StreamAddField(d, "T", zktNullString, 4000);
         auto* record = static_cast<TzkHeapRecordDescriptor*>(
             d.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
         record->SetEngineName("Variable");
         record->AddRecordCompression()->SetEngineName("Smart");
       }},
      {"indices added back",
       [](TzkDataDictionary& d) {
         StreamAddField(d, "K", zktInt64);
         // Both dictionaries arrive here without an indices list, for which GetIndicesDescriptor
         // returns null, so the list has to be created first.
         TzkIndexDescriptor* key = d.EnsureIndicesDescriptor()->AddIndex("Key", 0, zkDuplicatesAllowed, {},
                                                                         &TzkCompKeyDescriptor::StaticClassInfo());
         static_cast<TzkCompKeyDescriptor*>(key->GetKeyDescriptor())->AddKeyField(0);
         // The number is taken from the index itself, so this case does not depend on what the new
         // list already holds.
         d.GetIndicesDescriptor()->SetDefaultIndex(key->GetNumber());
       }},
  };
  for (const auto& [name, grow] : cases) {
    SCOPED_TRACE(name);
    // One dictionary gets its indices and loses them again, the other never has them. Both must go
    // on from the same CurrentID, or the parts added next would get different IDs and the streams
    // would differ.
    TzkDataDictionary made;
    made.RemoveIndicesDescriptor();
    TzkDataDictionary lean{TzkDataDictionary::TzkNoIndices{}};
    EXPECT_EQ(lean.GetIndicesDescriptor(), nullptr);
    grow(made);
    grow(lean);
    EXPECT_EQ(lean.GetCurrentID(), made.GetCurrentID());
    EXPECT_EQ(IDsOf(lean), IDsOf(made));
    EXPECT_TRUE(lean.IsEqual(made));
    EXPECT_EQ(SaveDictionary(lean), SaveDictionary(made));
  }
}

// A plain dictionary the flat form can hold in full: the flat reader always
// adds an auto-increment descriptor and a heap BLOB descriptor, so the
// source has both.
void BuildPlainDictionary(TzkDataDictionary& d) {
  // The refusal cases change these parts by number: field 0 is ID, field 1 is Name with its
  // default value, and index 1 is ByName with a single key field. Reordering the calls would make
  // those cases change something else.
  StreamAddField(d, "ID", zktInt32, 0, true);
  TzkFieldDescriptor* name = StreamAddField(d, "Name", zktShortString, 20);
  AddDefault<TzkConstDefaultValueDescriptor>(name)->SetValueAsVariant(TzkVariant::FromString("nobody"));
  StreamAddField(d, "Notes", zktBlob);
  TzkIndexDescriptor* byName = d.GetIndicesDescriptor()->AddIndex("ByName", 0, zkDuplicatesAllowed);
  static_cast<TzkCompKeyDescriptor*>(byName->GetKeyDescriptor())
      ->AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo());
  d.AddAutoIncDescriptor();
  d.AddBlobDescriptor();
  // The flat form has a place for custom descriptors, so this one does not stop the dictionary
  // from being written for an old engine.
  d.GetCustomDescsDescriptor()->AddCustomDescriptor("Extra");
  d.CheckDictionary(false);
}

// No two items share an ID, and CurrentID is the highest.
void ExpectDistinctIDsBelowCurrent(const TzkDataDictionary& d) {
  // The multiset keeps repeated IDs and the set drops them, so equal sizes mean that no ID occurs
  // twice. With IDs 1, 2, 2 the sizes would be 2 and 3. The last element of the sorted multiset is
  // the highest ID.
  const std::multiset<int32_t> ids = IDsOf(d);
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(*ids.rbegin(), d.GetCurrentID());
}

TEST_F(DictStreamTest, ATreeDictionaryWrittenForAnOldEngineIsFlatAndUpgradesAgain) {
  TzkDataDictionary source;
  BuildPlainDictionary(source);
  // The source is a version 3 dictionary; it is the engine version 19000 that turns the output
  // into the flat form.
  const TBytes written = SaveDictionary(source, 19000);
  // Frame: "Zelkor", then the version' 2.
  EXPECT_EQ(AsText(written).substr(0, 10), std::string_view("\x07\x06Zelkor\x02\x02", 10));

  TzkDataDictionary read;
  LoadDictionary(read, written);
  // Loading keeps the version of the stream. The upgrade to 3 is a separate step, done by
  // CheckDictionary(true) at the end.
  EXPECT_EQ(read.GetVersion(), 2);
  ASSERT_NE(read.GetAutoIncDescriptor(), nullptr);
  ASSERT_NE(read.GetBlobDescriptor(), nullptr);
  EXPECT_EQ(read.GetBlobDescriptor()->ClassName(), "TzkHeapBlobDescriptor");
  EXPECT_TRUE(read.IsEqual(source));
  // IsEqual ignores IDs, so the numbering needs a check of its own. The flat form for an old
  // engine stores none, and the reader has to give out new ones.
  ExpectDistinctIDsBelowCurrent(read);
  read.CheckDictionary(true);
  EXPECT_EQ(read.GetVersion(), 3);
}

TEST_F(DictStreamTest, AVersionTwoDictionaryKeepsItsStoredIDsAndNumbersNewPartsAbove) {
  TzkDataDictionary source;
  // The dictionary's own version is enough to choose the flat frame. As no engine version is
  // passed on saving, the bodies inside that frame are still written in their new form, IDs
  // included.
  source.SetVersion(2);
  BuildPlainDictionary(source);
  const TBytes written = SaveDictionary(source);
  // Position 9 is the version number: the identifier's tag and length take bytes 0 and 1, the six
  // letters of Zelkor bytes 2 to 7, and the integer's tag byte 8.
  EXPECT_EQ(written[9], 2);  // the flat frame, with bodies of the new form

  TzkDataDictionary read;
  LoadDictionary(read, written);
  EXPECT_EQ(read.GetVersion(), 2);
  EXPECT_TRUE(read.IsEqual(source));
  // Fields, files and indexes carry their IDs in the new bodies.
  for (int32_t i = 0; i < source.GetFieldsDescriptor()->GetFieldCount(); ++i) {
    EXPECT_EQ(read.GetFieldsDescriptor()->GetField(i)->GetID(), source.GetFieldsDescriptor()->GetField(i)->GetID());
  }
  EXPECT_EQ(read.GetIndicesDescriptor()->GetIndex(1)->GetID(), source.GetIndicesDescriptor()->GetIndex(1)->GetID());
  // Parts the flat frame does not hold are numbered above every stored ID.
  const std::multiset<int32_t> sourceIDs = IDsOf(source);
  // The multiset is sorted, so rbegin gives the highest ID of the source. A new part numbered
  // below it could collide with a field or index that kept its stored ID.
  EXPECT_GT(read.GetStreamDescriptor()->GetID(), *sourceIDs.rbegin());
  EXPECT_GT(read.GetAutoIncDescriptor()->GetID(), *sourceIDs.rbegin());
  ExpectDistinctIDsBelowCurrent(read);
}

TEST_F(DictStreamTest, AVersionOneDictionaryKeepsTheBitmapAtTheLogicalEnd) {
  TzkDataDictionary source;
  source.SetVersion(1);
  StreamAddField(source, "B", zktBoolean);
  StreamAddField(source, "S", zktInt16);
  // The flat reader adds both parts anyway, so the source needs them for the equality and the
  // rewritten bytes to match.
  source.AddAutoIncDescriptor();
  source.AddBlobDescriptor();
  source.CheckDictionary(false);
  const TBytes written = SaveDictionary(source);

  TzkDataDictionary read;
  LoadDictionary(read, written);
  EXPECT_EQ(read.GetVersion(), 1);
  // One byte for the Boolean and two for the Int16 make 3. The aligned length is 3 as well, so no
  // padding is added in version 1.
  EXPECT_EQ(read.GetFieldsDescriptor()->GetLogRecLen(), 3);
  EXPECT_EQ(read.GetFieldsDescriptor()->GetLogRecLenAlign(), 3);
  EXPECT_TRUE(read.IsEqual(source));
  EXPECT_EQ(SaveDictionary(read), written);
}

// ---- Golden bytes ------------------------------------------------------------------------

// The default dictionary with one Int32 field "ID". Fixed IDs: fields 1,
// custom 2, tables 3, files 4, stream 5, record 6, file 0 7, indices 8,
// sequential index 9, its key 10; the field 11.
void FileZeroBody(TTagged& t, bool old) {
  (old ? t.OldItem() : t.Item(7)).Int(1).Str("Data/DataDict File").Int(4096).Int(4).Int(1);
}

TEST_F(DictStreamTest, TheTreeFormMatchesItsHandDerivedBytes) {
  TzkDataDictionary d;
  StreamAddField(d, "ID", zktInt32);
  const std::string engine = "wd2fQhonpmn";
  // The expected bytes are put together value by value. A change in the writer's order or format
  // numbers thus shows up even when writer and reader still agree with each other.
  TTagged t;
  t.Ident("Zelkor").Int(3).Raw("ZK!2").Str("");
  // Parts follow one pattern: an identifier, a presence flag, the class name, then Item with the
  // part's ID and the body. A part that is absent, such as the BLOB descriptor below, ends after
  // the flag false.
  t.Ident("StreamDescriptor").Bool(true).Str("TzkBaseStreamDescriptor").Item(5).Int(1).Str(engine);
  t.Ident("FilesDescriptor").Bool(true).Str("TzkFilesDescriptor").Item(4).Int(1).Int(1);
  t.Str("TzkFileDescriptor").Str("");
  FileZeroBody(t, false);
  // The table body of the dictionary (ID 0).
  t.Item(0).Int(1);
  t.Ident("LocaleDescriptor").Int(1).Bool(false);
  t.Ident("RecordDescriptor").Bool(true).Str("TzkBaseRecordDescriptor").Item(6).Int(2).Str(engine).Int(0);
  t.Ident("BlobDescriptor").Bool(false);
  t.Ident("FieldsDescriptor").Bool(true).Str("TzkFieldsDescriptor").Item(1).Int(2).Int(1);
  // The class, name and type stand before the field's own body, so the field can be created before
  // the rest of it is read.
  t.Str("TzkFieldDescriptor").Str("ID").Str("").Str("zktInt32").Int(10).Int(0).Bool(false);
  // The body starts with ID 11, format 3, offset 0 and length 4 for an Int32. The first false says
  // that no default value follows.
  t.Item(11).Int(3).Int(0).Int(4).Bool(false).Bool(false).Int(1).Bool(false).Bool(false);
  t.Int(4).Int(4).Bool(false);
  t.Ident("IndicesDescriptor").Bool(true).Str("TzkMainIndicesDescriptor").Item(8).Int(1).Str(engine).Int(1);
  // An index is introduced in the same way, but by two classes, its own and that of its key. Its
  // number is not stored in the list, unlike in what WriteIndexDescriptor produces.
  t.Str("TzkIndexDescriptor").Str("TzkRefKeyDescriptor").Str("Sequential Access Index").Int(0);
  t.Item(9).Int(1).Str(engine).Str("Sequential Access Index").Bool(false);
  t.Item(10).Ident("BKD").Int(1).Bool(false).Int(1);
  t.Int(1).Int(0);
  t.Ident("AutoIncDescriptor").Bool(false);
  t.Ident("CustomDescsDescriptor").Bool(true).Str("TzkCustomDescsDescriptor").Item(2).Int(1).Int(0);
  t.Ident("TablesDescriptor").Bool(true).Str("TzkTablesDescriptor").Item(3).Int(1).Int(0);
  // Equals the highest ID in use, that of the field added last. After it the opening identifier is
  // repeated to close the stream.
  t.Ident("CurrentID").Int(11);
  t.Ident("Zelkor");
  EXPECT_EQ(SaveDictionary(d), t.Bytes());

  TzkDataDictionary read;
  // Loads the bytes put together above, not the written ones, so the reader is tested apart from
  // the writer.
  LoadDictionary(read, t.Bytes());
  EXPECT_TRUE(read.IsEqual(d));
  EXPECT_EQ(read.GetCurrentID(), 11);
  EXPECT_EQ(read.GetFieldsDescriptor()->GetField(0)->GetID(), 11);
}

TEST_F(DictStreamTest, TheFlatFormMatchesItsHandDerivedBytes) {
  TzkDataDictionary d;
  StreamAddField(d, "ID", zktInt32);
  const std::string engine = "wd2fQhonpmn";
  // Compared with the tree form, the items have no IDs, the lists of files, fields and indexes
  // stand directly in the frame without presence flag or list class, and there is no CurrentID and
  // no entry for nested tables or the auto-increment descriptor.
  TTagged t;
  t.Ident("Zelkor").Int(2).Raw("ZK!2").Str("");
  t.Str(engine).Str(engine).Str(engine);
  t.Ident("RecordDescriptor").Bool(true).Str("TzkBaseRecordDescriptor").OldItem().Int(1).Str(engine);
  t.Ident("BlobDescriptor").Bool(false);
  t.Ident("FileDescriptor").Int(1).Str("TzkFileDescriptor").Str("").Int(0);
  FileZeroBody(t, true);
  t.Ident("FieldDescriptor").Int(1);
  t.Str("TzkFieldDescriptor").Str("ID").Str("").Str("zktInt32").Int(10).Int(0).Bool(false);
  // The field body has format 1 here and 3 in the tree form. It ends after the two flags, without
  // the values that the newer format appends.
  t.OldItem().Int(1).Int(0).Int(4).Bool(false).Bool(false);
  t.Ident("IndexDescriptor").Int(1);
  t.Str("TzkIndexDescriptor").Str("TzkRefKeyDescriptor").Str("Sequential Access Index").Int(0);
  // In this form the key body on the next line follows without the BKD marker.
  t.OldItem().Int(1).Str(engine).Str("Sequential Access Index").Bool(false);
  t.OldItem().Int(1);
  t.Int(0);
  t.Int(4).Int(4);
  t.Ident("CustomDescriptor").Int(0);
  t.Ident("Zelkor");
  EXPECT_EQ(SaveDictionary(d, 19000), t.Bytes());

  TzkDataDictionary read;
  LoadDictionary(read, t.Bytes());
  EXPECT_EQ(read.GetVersion(), 2);
  // Single properties are checked instead of IsEqual, because the reader adds an auto-increment
  // and a BLOB descriptor that this source does not have.
  EXPECT_EQ(read.GetFieldsDescriptor()->GetField(0)->GetName(), "ID");
  EXPECT_NE(read.GetAutoIncDescriptor(), nullptr);
  EXPECT_NE(read.GetBlobDescriptor(), nullptr);
  ExpectDistinctIDsBelowCurrent(read);
}

// ---- Refusals of the old form ----------------------------------------------------------------

struct TRefusal {
  // Used as the trace label, so a failure names its case.
  const char* what;
  // Passed to SaveDictionary. Most cases use an old engine; those with 20706 set the dictionary to
  // version 2, so the refusal comes from the flat frame and not from the engine.
  int engineVersion;
  TzkErrorCode code;
  const char* text;
  // Applied to a fresh plain dictionary, to which it adds one thing that the old form has no place
  // for.
  std::function<void(TzkDataDictionary&)> change;
};

TEST_F(DictStreamTest, WhatTheOldFormCannotHoldIsRefusedNotDropped) {
  // In the table this text goes with code 15498 and the next one with 12039. The pair depends on
  // the part concerned: a table locale gives the first, a field locale the second.
  constexpr const char* kHigher = "Higher dictionary version required";
  constexpr const char* kOld = "Server is incompatible version.";
  // Reaches the single key field of ByName, which is index 1 of the plain dictionary. The lambdas
  // that capture this helper by reference are run within this test, while it still exists.
  const auto firstKeyField = [](TzkDataDictionary& d) {
    return static_cast<TzkCompKeyDescriptor*>(d.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor())->GetKeyField(0);
  };
  const TRefusal cases[] = {
      {"GUID field", 19000, 15498, kHigher, [](auto& d) { StreamAddField(d, "G", zktGuid); }},
      {"BCD field", 19000, 15498, kHigher, [](auto& d) { StreamAddField(d, "B", zktBCD); }},
      {"FmtBCD field in a version-2 dictionary", 20706, 15498, kHigher,
       [](auto& d) {
         d.SetVersion(2);
         StreamAddField(d, "F", zktFmtBCD, 10);
       }},
      {"duplicates mode 1 for 20300", 20300, 12039, kOld,
       [](auto& d) { d.GetIndicesDescriptor()->GetIndex(1)->SetDuplicates(zkDuplicatesNullOnly); }},
      {"nested table", 19000, 15498, kHigher, [](auto& d) { d.GetTablesDescriptor()->AddTable("Child"); }},
      {"nested table in a version-2 dictionary", 20706, 15498, kHigher,
       [](auto& d) {
         d.SetVersion(2);
         d.GetTablesDescriptor()->AddTable("Child");
       }},
      {"CHECK constraint", 19000, 15498, kHigher,
       [](auto& d) {
         d.GetFieldsDescriptor()->AddFieldsValidations()->AddValidation(
             "C", &TzkSqlCheckValidationDescriptor::StaticClassInfo());
       }},
      {"auto-increment step", 19000, 15498, kHigher,
       [](auto& d) {
         // The plain dictionary already has an auto-increment descriptor of the default class, so
         // the advanced class, which has a step, is asked for by its class info.
         static_cast<TzkAdvAutoIncDescriptor*>(d.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()))
             ->SetStep(2);
       }},
      {"auto-increment file", 19000, 15498, kHigher,
       [](auto& d) {
         // The plain dictionary has just the base file, so the new one gets number 1, the number
         // assigned in the next line.
         d.GetFilesDescriptor()->AddFile("aut", 0);
         d.GetAutoIncDescriptor()->SetFileNumber(1);
       }},
      {"record file", 19000, 15498, kHigher,
       [](auto& d) {
         d.GetFilesDescriptor()->AddFile("rec", 0);
         d.GetRecordDescriptor()->SetFileNumber(1);
       }},
      {"record compression", 19000, 15498, kHigher,
       [](auto& d) {
         static_cast<TzkHeapRecordDescriptor*>(d.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()))
             ->AddRecordCompression();
       }},
      {"constraint name", 19000, 15498, kHigher,
       [](auto& d) { d.GetIndicesDescriptor()->GetIndex(1)->SetConstraintName("UQ"); }},
      {"table locale", 19000, 15498, kHigher, [](auto& d) { d.AddLocaleDescriptor(); }},
      {"field locale", 19000, 12039, kOld,
       [](auto& d) { d.GetFieldsDescriptor()->GetField(1)->AddLocaleDescriptor(); }},
      {"field validations", 19000, 12039, kOld, [](auto& d) { d.GetFieldsDescriptor()->GetField(0)->AddValidations(); }},
      {"default applied on modify", 19000, 12039, kOld,
       [](auto& d) { d.GetFieldsDescriptor()->GetField(1)->GetDefaultValue()->SetApplyOnModify(true); }},
      {"key-field override length", 19000, 12039, kOld, [&](auto& d) { firstKeyField(d)->SetOverrideLengthChars(4); }},
      {"key-field null behaviour", 19000, 12039, kOld, [&](auto& d) { firstKeyField(d)->SetNullBehaviour(nbBottom); }},
      {"index filter", 19000, 12039, kOld,
       [](auto& d) { d.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor()->SetFilter(AmountAboveZero()); }},
  };
  {
    // Unchanged, the plain dictionary is written for the old engine without an error, so each
    // refusal below is due to the change its case makes.
    TzkDataDictionary plain;
    BuildPlainDictionary(plain);
    EXPECT_NO_THROW(SaveDictionary(plain, 19000));
  }
  for (const TRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    // A new dictionary for each case keeps the changes from adding up and one refusal from hiding
    // another.
    TzkDataDictionary d;
    BuildPlainDictionary(d);
    c.change(d);
    ExpectEngineError(c.code, [&] { SaveDictionary(d, c.engineVersion); }, c.text);
  }
}

// ---- Damaged streams -----------------------------------------------------------------------

TBytes RichStream() {
  TzkDataDictionary d;
  BuildRichDictionary(d);
  return SaveDictionary(d);
}

void ExpectLoadFails(const TBytes& bytes, TzkErrorCode code, std::string_view text = {}) {
  TzkDataDictionary d;
  // With a field present beforehand, a load that fails and resets the dictionary can be told from
  // one that leaves it untouched: the count must go from 1 to 0.
  StreamAddField(d, "Before", zktInt32);
  ExpectEngineError(code, [&] { LoadDictionary(d, bytes); }, text);
  // A failed load leaves the default dictionary.
  EXPECT_EQ(d.GetFieldsDescriptor()->GetFieldCount(), 0);
  // The one index is the sequential access index of a fresh dictionary, so neither old content nor
  // parts read before the error may remain.
  EXPECT_EQ(d.GetIndicesDescriptor()->GetIndexCount(), 1);
  EXPECT_FALSE(d.IsReadOnly());
}

TEST_F(DictStreamTest, DamagedStreamsAreRefusedWithTheirCodes) {
  const TBytes good = RichStream();
  const std::string lengthByte = "\x1e";  // 30 characters
  // Each replacement is as long as the text it replaces. The length in front of a string stays
  // right, and the reader meets a wrong value instead of a shifted stream. The two frame-version
  // strings are given a size of 8: six letters, the integer's tag and its value.
  struct TCase {
    const char* what;
    std::string from, to;
    TzkErrorCode code;
    const char* text;
  } const cases[] = {
      {"frame identifier", "Zelkor", "Zelkox", 15498, "Incompatible stream."},
      {"frame version", std::string("Zelkor\x02\x03", 8), std::string("Zelkor\x02\x04", 8), 15498, nullptr},
      {"default-value class", "TzkConstDefaultValueDescriptor", "TzkXxxxxDefaultValueDescriptor", 15499,
       "DefaultValueDescriptor class is not supported: TzkXxxxxDefaultValueDescriptor"},
      {"key-field class", "TzkExtTextKeyFieldDescriptor", "TzkExtTextKeyFieldDescriptoX", 15499,
       "KeyFieldDescriptor class is not supported: TzkExtTextKeyFieldDescriptoX"},
      {"field type name", "zktCurrency", "zktCurrencx", 15498, "Unknown field type: zktCurrencx"},
      {"null behaviour name", "nbBottom", "nbBottox", 15498, "Unknown null behaviour: nbBottox"},
      // An unexpected identifier where "BKD" belongs is a damaged stream,
      // not a broken contract.
      {"key marker", "BKD", "BKX", 15498, "Incompatible stream."},
      {"default-value marker", "BDVD", "BDVX", 15498, "Incompatible stream."},
      {"part identifier", "IndicesDescriptor", "IndicesDescriptoX", 15498, "Incompatible stream."},
      {"fields class", "TzkFieldsDescriptor", "TzkFieldXDescriptor", 15498, "Incompatible stream."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A null text becomes an empty one, which is also the default of ExpectLoadFails.
    ExpectLoadFails(Patched(good, c.from, c.to), c.code, c.text ? c.text : "");
  }
}

TEST_F(DictStreamTest, EveryTruncationAndByteFlipEndsInAnEngineError) {
  const TBytes good = RichStream();
  // Sampled under the sanitizers: cuts at 0, n, 2n, ..., flips at 1, n + 1,
  // ..., so the two loops together still meet most positions.
  const uint64_t stride = zkTestSampleStride(3);
  // Covers proper prefixes, as the whole stream does load. The closing identifier comes last, so
  // each cut loses at least part of it and must end in an error.
  for (size_t length = 0; length < good.size(); length += stride) {
    TzkDataDictionary d;
    const TBytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(LoadDictionary(d, cut), EzkBaseException) << "length " << length;
    ASSERT_EQ(d.GetFieldsDescriptor()->GetFieldCount(), 0);
  }
  for (size_t at = stride > 1 ? 1 : 0; at < good.size(); at += stride) {
    TBytes flipped = good;
    // Inverts all eight bits, so the byte is sure to change.
    flipped[at] ^= 0xFF;
    TzkDataDictionary d;
    // A flipped byte may sit in free text such as a description and still load, so success is
    // accepted. The test fails on an exception of another type, which passes this handler, or on
    // fields left behind after an engine error.
    try {
      LoadDictionary(d, flipped);
    } catch (const EzkBaseException&) {
      EXPECT_EQ(d.GetFieldsDescriptor()->GetFieldCount(), 0);
    }
  }
}

TEST_F(DictStreamTest, AValueLengthIsCheckedBeforeAnythingIsAllocated) {
  TzkDataDictionary d;
  // Length 77 is 0x4D in the stream, which lets the patch below find the field's bytes. The
  // constant default value is what a reader would have to allocate for at that length.
  TzkFieldDescriptor* bytes = StreamAddField(d, "Bytes", zktByteArray, 77);
  AddDefault<TzkConstDefaultValueDescriptor>(bytes);
  // Integers are a tag and little-endian bytes: 02 4D is a one-byte 77. The first patch writes tag
  // 04 and F0 FF FF 7F, which is 0x7FFFFFF0 or 2147483632, so the field body grows by three bytes.
  const TBytes good = SaveDictionary(d);
  // The field body: format 3, offset 0, length 77, a default value follows.
  const std::string body("\x02\x03\x02\x00\x02\x4D\x09", 7);
  // A stored length of almost 2 GiB: the constant's value cannot be in the
  // stream, so nothing is made for it.
  ExpectLoadFails(Patched(good, body, std::string("\x02\x03\x02\x00\x04\xF0\xFF\xFF\x7F\x09", 10)), 15498);
  // A negative count of key fields or fields is refused too.
  const std::string fieldCount("\x02\x02\x02\x01\x06\x12TzkFieldDescriptor", 24);
  // FF in a one-byte signed integer is -1 and takes the place of the count 1. The bytes 06 12
  // after it are the string tag and the length 18 of the class name.
  ExpectLoadFails(Patched(good, fieldCount, std::string("\x02\x02\x02\xFF\x06\x12TzkFieldDescriptor", 24)), 15498);
}

TEST_F(DictStreamTest, FlatFileKindsAreChecked) {
  TzkDataDictionary d;
  d.SetVersion(2);
  StreamAddField(d, "ID", zktInt32);
  StreamAddField(d, "Data", zktBlob);
  // The two files get numbers 1 and 2. The flat form stores a kind after each file's name: 0 for
  // the base file, 2 for bl1, which is made the BLOB file below, and 1 for bl2.
  d.GetFilesDescriptor()->AddFile("bl1", 0);
  d.GetFilesDescriptor()->AddFile("bl2", 0);
  d.AddAutoIncDescriptor();
  d.AddBlobDescriptor()->SetFileNumber(1);
  d.CheckDictionary(false);
  const TBytes good = SaveDictionary(d);
  {
    TzkDataDictionary read;
    LoadDictionary(read, good);
    EXPECT_TRUE(read.IsEqual(d));
    EXPECT_EQ(read.GetBlobDescriptor()->GetFileNumber(), 1);
  }
  // The pattern is string tag 6, length 3, the name and integer tag 2, so the byte that follows is
  // the kind. The literal is split because the letter b directly after \x03 would be read as
  // another hex digit.
  const std::string file1 = std::string("\x06\x03" "bl1\x02", 6);
  const std::string file2 = std::string("\x06\x03" "bl2\x02", 6);
  // Kind 2 on bl2 would make it a second BLOB file, which has an error code of its own; kinds 0
  // and 3 below are invalid for these files.
  ExpectLoadFails(Patched(good, file2 + "\x01", file2 + "\x02"), 10004, "A BLOB file has already been defined");
  // The zero byte has to be appended as a one-character string, because a literal holding just a
  // zero would count as empty.
  ExpectLoadFails(Patched(good, file1 + "\x02", file1 + std::string(1, '\0')), 15498, "Invalid kind 0 of file 1");
  ExpectLoadFails(Patched(good, file2 + "\x01", file2 + "\x03"), 15498, "Invalid kind 3 of file 2");
}

// ---- Bodies of older forms ---------------------------------------------------------------------

TEST_F(DictStreamTest, AFormatOneAdvancedAutoIncStoresTheValueBeforeTheFirst) {
  TzkDataDictionary d;
  auto* autoInc =
      static_cast<TzkAdvAutoIncDescriptor*>(d.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()));
  TTagged t;
  // The last 0 and 1 before the 77 are the stored value and the step, so the first value is 0 + 1
  // = 1. The 77 is not part of the body: reading it afterwards proves that the loader stopped in
  // the right place.
  t.OldItem().Int(1).Str("wd2fQhonpmn").Int(0).Int(1).Int(0).Int(1).Int(77);
  TzkStaticMemoryStream stream(static_cast<const void*>(t.Bytes().data()), static_cast<int64_t>(t.Bytes().size()));
  TzkReader reader(stream);
  autoInc->LoadFromReader(reader);
  EXPECT_EQ(autoInc->GetInitialValue(), 1);
  EXPECT_EQ(autoInc->GetStep(), 1);
  EXPECT_EQ(reader.ReadInteger(), 77);
}

TEST_F(DictStreamTest, AFormatOneExtendedTextKeyFieldCarriesItsLocaleInline) {
  TzkDataDictionary d;
  StreamAddField(d, "Name", zktShortString, 20);
  auto* key = static_cast<TzkCompKeyDescriptor*>(
      d.GetIndicesDescriptor()->AddIndex("ByName", 0, zkDuplicatesNone)->GetKeyDescriptor());
  auto* field = static_cast<TzkExtTextKeyFieldDescriptor*>(
      key->AddKeyField(0, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
  field->AddLocaleDescriptor();  // replaced by what the body says
  // Locale id 0 in the body means no locale. Five flags follow the id, the fourth being the
  // ignore-width one. The loop passes the same bool for that flag and for whether a locale is
  // expected.
  const auto body = [](int32_t lcid, bool ignoreWidth) {
    TTagged t;
    t.OldItem().Int(1).Str("desc").Str("").Bool(true);  // key field, format 1
    t.Int(1).Bool(true);                                 // text key field
    t.Int(1).Int(lcid).Bool(false).Bool(false).Bool(false).Bool(ignoreWidth).Bool(false);
    t.Int(77);
    return t.Bytes();
  };
  // The order matters. The case with 0 must remove the locale added above, and the case with 1049
  // must come last, because the code after the loop uses the locale it leaves.
  for (const auto& [lcid, hasLocale] : {std::pair{0, false}, std::pair{1049, true}}) {
    SCOPED_TRACE(lcid);
    // Kept in a variable because the stream is given a pointer to this memory, which has to last
    // as long as the reader uses it.
    const TBytes bytes = body(lcid, hasLocale);
    TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(bytes.size()));
    TzkReader reader(stream);
    field->LoadFromReader(reader);
    EXPECT_EQ(reader.ReadInteger(), 77);  // the next value is read correctly
    EXPECT_TRUE(field->GetIgnoreCase());
    EXPECT_EQ(field->GetDescription(), "desc");
    // Compares two bools, so it catches a locale that stays although none is stored as well as one
    // that is missing. It is an ASSERT because the locale is dereferenced next.
    ASSERT_EQ(field->GetOwnLocale() != nullptr, hasLocale);
    if (hasLocale) {
      EXPECT_EQ(field->GetOwnLocale()->GetLocale(), 1049);
      EXPECT_TRUE(field->GetOwnLocale()->GetIgnoreWidth());
    }
  }
  // Written for an old engine, it takes the same inline form.
  field->GetOwnLocale()->SetOverrideStorageCodePage(866);
  TzkMemoryStream out;
  TzkWriter writer(out);
  EXPECT_THROW(field->SaveToWriter(writer, 19000), EzkExtTextKeyFieldDescriptorException);
}

// ---- Assign into filled items --------------------------------------------------------------------

TEST_F(DictStreamTest, AssignReplacesListsInsteadOfAppending) {
  TzkDataDictionary target;
  StreamAddField(target, "A", zktInt32);
  StreamAddField(target, "B", zktInt32);
  StreamAddField(target, "C", zktInt32);
  TzkIndexDescriptor* index = target.GetIndicesDescriptor()->AddIndex("ByB", 0, zkDuplicatesNone);
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  // Fields 1 and 2 stop existing once the target's fields are replaced by the single field of the
  // source. Until the key is assigned as well, its key fields point at nothing.
  key->AddKeyField(1);
  key->AddKeyField(2);
  key->GetCustomStrings().Add("x");

  TzkDataDictionary source;
  StreamAddField(source, "X", zktInt64);
  TzkIndexDescriptor* sourceIndex = source.GetIndicesDescriptor()->AddIndex("ByX", 0, zkDuplicatesNone);
  auto* sourceKey = static_cast<TzkCompKeyDescriptor*>(sourceIndex->GetKeyDescriptor());
  sourceKey->AddKeyField(0);
  sourceKey->GetCustomStrings().Add("y");

  // The target's key fields use the fields being replaced: no refusal.
  target.GetFieldsDescriptor()->Assign(source.GetFieldsDescriptor());
  EXPECT_TRUE(target.GetFieldsDescriptor()->IsEqual(*source.GetFieldsDescriptor()));
  EXPECT_EQ(target.GetFieldsDescriptor()->GetField(0)->GetName(), "X");

  // An assigned key keeps its own ID, and the key field made for it gets one different from that
  // of the source's key field.
  const int32_t keyID = key->GetID();
  key->Assign(sourceKey);
  EXPECT_EQ(key->GetKeyFieldCount(), 1);
  EXPECT_EQ(key->GetCustomStrings().Count(), 1);
  EXPECT_EQ(key->GetCustomStrings().Get(0), "y");
  EXPECT_EQ(key->GetID(), keyID);
  EXPECT_NE(key->GetKeyField(0)->GetID(), sourceKey->GetKeyField(0)->GetID());
  // The second call shows the replacement on a list filled by Assign itself: appending would give
  // two key fields and two strings.
  key->Assign(sourceKey);
  EXPECT_EQ(key->GetKeyFieldCount(), 1);
  EXPECT_EQ(key->GetCustomStrings().Count(), 1);
}

// ---- AddIndexCopy and the lone index form --------------------------------------------------------

TEST_F(DictStreamTest, AddIndexCopyKeepsTheSourceAndGivesTheCopyIDsOfItsOwn) {
  TzkDataDictionary a;
  StreamAddField(a, "ID", zktInt32);
  StreamAddField(a, "Name", zktShortString, 20);
  StreamAddField(a, "Amount", zktCurrency);
  TzkIndexDescriptor* source = a.GetIndicesDescriptor()->AddIndex("ByName", 0, zkDuplicatesNone, "by name");
  auto* sourceKey = static_cast<TzkCompKeyDescriptor*>(source->GetKeyDescriptor());
  static_cast<TzkTextKeyFieldDescriptor*>(sourceKey->AddKeyField(1, &TzkTextKeyFieldDescriptor::StaticClassInfo()))
      ->SetIgnoreCase(true);
  sourceKey->SetFilter(AmountAboveZero());
  source->SetIndexEngine("Other");
  // Taken before the copy and compared afterwards, since copying must neither renumber the parts
  // of the source nor use up IDs of its dictionary.
  const std::multiset<int32_t> sourceIDs = IDsOf(*source);
  const int32_t sourceCurrent = a.GetCurrentID();

  TzkDataDictionary b;
  StreamAddField(b, "ID", zktInt32);
  StreamAddField(b, "Name", zktShortString, 20);
  StreamAddField(b, "Amount", zktCurrency);
  // The dictionary has the same three fields as the source's, so the key's field number and the
  // filter fit. Its highest ID before the copy is the lower limit for the new IDs.
  const int32_t before = b.GetCurrentID();
  TzkIndexDescriptor* copy = b.GetIndicesDescriptor()->AddIndexCopy(*source);
  EXPECT_TRUE(copy->IsEqual(*source));
  EXPECT_EQ(copy->GetIndexEngine(), "Other");
  EXPECT_NE(copy->GetKeyDescriptor()->GetFilter(), nullptr);
  EXPECT_EQ(copy->GetNumber(), 1);
  // The source is untouched; every part of the copy has an ID of b's.
  EXPECT_EQ(IDsOf(*source), sourceIDs);
  EXPECT_EQ(a.GetCurrentID(), sourceCurrent);
  // An ID carried over from the source could repeat one of this dictionary's, so each must lie in
  // the range given out during the copy.
  for (int32_t id : IDsOf(*copy)) {
    EXPECT_GT(id, before);
    EXPECT_LE(id, b.GetCurrentID());
  }
  ExpectDistinctIDsBelowCurrent(b);

  // A copy that cannot be made is removed again.
  TzkIndexDescriptor* unstreamable = a.GetIndicesDescriptor()->AddIndex("Callback", 0, zkDuplicatesNone);
  // The copy goes through the stream, where a callback filter has no form, hence
  // zkErrNotSupported. The count stays at 2: the sequential access index and the ByName copy.
  unstreamable->GetKeyDescriptor()->SetFilter(std::make_unique<TzkCallbackFilterDescriptor>());
  ExpectEngineError(zkErrNotSupported, [&] { b.GetIndicesDescriptor()->AddIndexCopy(*unstreamable); });
  EXPECT_EQ(b.GetIndicesDescriptor()->GetIndexCount(), 2);
}

TEST_F(DictStreamTest, WriteIndexDescriptorPrefixesTheBodyWithClassesNumberNameAndFile) {
  TzkDataDictionary d;
  // The file gets number 1, so the expected prefix holds two ones with different meanings: the
  // index number and, after the name, the file number.
  d.GetFilesDescriptor()->AddFile("ix", 1);
  StreamAddField(d, "ID", zktInt32);
  TzkIndexDescriptor* index = d.GetIndicesDescriptor()->AddIndex("ByID", 1, zkDuplicatesNone);
  static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  TzkMemoryStream lone, body;
  {
    TzkWriter writer(lone);
    TzkIndexDescriptor::WriteIndexDescriptor(*index, writer);
    // The writers buffer their output, so both are flushed before the streams are read; otherwise
    // the comparison could see incomplete bytes.
    writer.FlushBuffer();
    TzkWriter bodyWriter(body);
    index->SaveToWriter(bodyWriter, zkEngineVersion);
    bodyWriter.FlushBuffer();
  }
  TTagged t;
  t.Str("TzkIndexDescriptor").Str("TzkCompKeyDescriptor").Int(1).Str("ByID").Int(1);
  // The prefix is followed by the very body that SaveToWriter gives for the current engine. The
  // test thus pins the prefix and does not depend on the format of the body.
  TBytes expected = t.Bytes();
  const TBytes bodyBytes = StreamBytes(body);
  expected.insert(expected.end(), bodyBytes.begin(), bodyBytes.end());
  EXPECT_EQ(StreamBytes(lone), expected);
}

// ---- Constant defaults and min/max bounds ---------------------------------------------------------

TEST_F(DictStreamTest, ValuesAreWrittenInTheFieldsCurrentLayout) {
  TzkDataDictionary d;
  TzkFieldDescriptor* name = StreamAddField(d, "Name", zktShortString, 10);
  // No locale is set here, so the code page 1251 comes from the override alone.
  name->AddLocaleDescriptor()->SetOverrideStorageCodePage(1251);
  auto* constant = AddDefault<TzkConstDefaultValueDescriptor>(name);
  constant->SetValueAsVariant(TzkVariant::FromWideString(u"\u20ACa"));
  auto* range = static_cast<TzkMinMaxValidationDescriptor*>(
      name->AddValidations()->AddValidation("Range", &TzkMinMaxValidationDescriptor::StaticClassInfo()));
  range->SetMinimumAsVariant(TzkVariant::FromWideString(u"\u20AC"));
  // The field leaves code page 1251 (the euro sign is 0x88 there, 0x80 in
  // 1252): the stored values are in the old layout, the stream holds them
  // in the new one.
  name->RemoveLocaleDescriptor();
  // These are the bytes the value takes in the field's present layout, which is what the stream
  // must hold. The ASSERT makes sure that they differ from the stored ones, as the test would
  // otherwise pass without any conversion.
  const std::vector<uint8_t> expected = constant->GetReshapedBytes();
  ASSERT_NE(expected, constant->GetValue().GetBytes());

  TzkDataDictionary read;
  LoadDictionary(read, SaveDictionary(d));
  TzkFieldDescriptor* readName = read.GetFieldsDescriptor()->GetField(0);
  auto* readConstant = static_cast<TzkConstDefaultValueDescriptor*>(readName->GetDefaultValue());
  EXPECT_EQ(readConstant->GetValue().GetBytes(), expected);
  EXPECT_TRUE(readConstant->GetValue().Matches(*readName));
  auto* readRange = static_cast<TzkMinMaxValidationDescriptor*>(readName->GetValidations()->GetItem(0));
  // The bound goes through the same conversion as the default value. The maximum was never set and
  // must come back as null, not as an empty value.
  EXPECT_EQ(readRange->GetMinimum()->GetBytes(), *range->GetReshapedMinimum());
  EXPECT_EQ(readRange->GetMinimumAsVariant().AsWideString(), u"\u20AC");
  EXPECT_EQ(readRange->GetMaximum(), nullptr);
}

// ---- Seeds of the fuzz target --------------------------------------------------------------------

// With ZK_WRITE_FUZZ_CORPUS set to a folder, writes the streams of these
// tests there as seeds of the dictionary stream fuzz target.
TEST_F(DictStreamTest, WritesFuzzSeedsWhenAsked) {
  // Without the variable GTEST_SKIP returns from the test at once, so an ordinary run writes no
  // files.
  const char* folder = std::getenv("ZK_WRITE_FUZZ_CORPUS");
  if (!folder) GTEST_SKIP() << "ZK_WRITE_FUZZ_CORPUS not set";
  // The folder must exist, since ofstream creates files but no directories. Binary mode keeps the
  // bytes unchanged on platforms that translate line ends. A failed ASSERT leaves this lambda and
  // not the test, so the remaining seeds are still tried.
  const auto write = [&](const char* name, const TBytes& bytes) {
    std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
  };
  write("rich-v3", RichStream());
  TzkDataDictionary plain;
  BuildPlainDictionary(plain);
  // The same dictionary is saved in both forms, here as a tree and in the next line as the flat
  // form for engine 19000.
  write("plain-v3", SaveDictionary(plain));
  write("plain-flat-19000", SaveDictionary(plain, 19000));
  TzkDataDictionary v1;
  v1.SetVersion(1);
  StreamAddField(v1, "B", zktBoolean);
  StreamAddField(v1, "S", zktInt16);
  write("v1-flat", SaveDictionary(v1));
}

}  // namespace
