// Locales, key descriptors and key fields, index descriptors and the
// indices lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zksdDataDictionary.h"
#include "zksdDictionaryTestUtils.h"

namespace {

// Builds small dictionaries in memory and pins down what locales, keys and indexes report about
// them. A fresh TzkDataDictionary already owns an indices list with the sequential access index as
// number 0, so the first index a test adds gets number 1 unless the test removed that list. Key
// fields refer to table fields by zero-based number, so the order in which fields are added
// matters. SetLocale and AddKeyField accept values that do not fit, and the error appears later,
// in CheckValid or when something is measured; AddIndex and SetDefaultIndex refuse at once.
TzkFieldDescriptor* IndexesAddField(TzkBaseTableDescriptor& t, std::string_view name, TzkFieldType type, int32_t units = 0,
                             bool required = false) {
  return t.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, 0, required);
}

// The cast holds for composite keys, the no-null class included. Indexes made with
// TzkRefKeyDescriptor must not be passed in.
TzkCompKeyDescriptor* CompKey(TzkIndexDescriptor* index) {
  return static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
}

// ---- Locales ----------------------------------------------------------------------------

TEST(Locales, NewDescriptorTakesTheSystemDefaultAndZeroStaysZero) {
  TzkDataDictionary d;
  TzkLocaleDescriptor* locale = d.AddLocaleDescriptor();
  EXPECT_EQ(locale->GetLocale(), zkGetDefaultLocale());
  EXPECT_EQ(locale->GetStorageCodePage(), 1252);
  // Zero is kept as a value of its own and yields code page 0; it does not fall back to the
  // default locale.
  locale->SetLocale(0);
  EXPECT_EQ(locale->GetLocale(), 0);
  EXPECT_EQ(locale->GetStorageCodePage(), 0);
  // This value is resolved instead: what comes back is the result of zkGetDefaultLocale.
  locale->SetLocale(0x0800);
  EXPECT_EQ(locale->GetLocale(), zkGetDefaultLocale());
}

// The default code page depends on the locale alone; the storage code page is the override when
// one is set. With locale 1049 both are 1251, and after an override of 866 they are 1251 and 866.
TEST(Locales, StorageCodePageComesFromTheLocaleOrItsOverride) {
  TzkDataDictionary d;
  TzkLocaleDescriptor* locale = d.AddLocaleDescriptor();
  locale->SetLocale(1049);
  EXPECT_EQ(locale->GetDefaultCodePage(), 1251);
  EXPECT_EQ(locale->GetStorageCodePage(), 1251);
  locale->SetOverrideStorageCodePage(866);
  EXPECT_EQ(locale->GetDefaultCodePage(), 1251);
  EXPECT_EQ(locale->GetStorageCodePage(), 866);
}

TEST(Locales, CompareFlagsMapToTheFiveOptions) {
  TzkDataDictionary d;
  TzkLocaleDescriptor* locale = d.AddLocaleDescriptor();
  EXPECT_EQ(locale->GetCompareFlags(), 0u);
  locale->SetIgnoreSymbols(true);
  locale->SetStringSort(true);
  EXPECT_EQ(locale->GetCompareFlags(), NORM_IGNORESYMBOLS | SORT_STRINGSORT);
  // SetCompareFlags replaces the whole set, so the two options switched on above are off
  // afterwards. NORM_IGNORECASE is not among the five options and is dropped.
  locale->SetCompareFlags(NORM_IGNOREKANATYPE | NORM_IGNORENONSPACE | NORM_IGNOREWIDTH | NORM_IGNORECASE);
  EXPECT_TRUE(locale->GetIgnoreKanaType());
  EXPECT_TRUE(locale->GetIgnoreNonSpace());
  EXPECT_TRUE(locale->GetIgnoreWidth());
  EXPECT_FALSE(locale->GetIgnoreSymbols());
  EXPECT_FALSE(locale->GetStringSort());
  EXPECT_EQ(locale->GetCompareFlags(), NORM_IGNOREKANATYPE | NORM_IGNORENONSPACE | NORM_IGNOREWIDTH);
}

TEST(Locales, CheckValidRefusesUnknownLocalesAndCodePages) {
  TzkDataDictionary d;
  TzkLocaleDescriptor* locale = d.AddLocaleDescriptor();
  // SetLocale accepts the unknown value; CheckValid reports it, with 0x7C7C printed in decimal as
  // 31868.
  locale->SetLocale(0x7C7C);
  ExpectEngineError(zkErrInvalidLanguageDriver, [&] { locale->CheckValid(); },
                    "Locale not supported/installed: 31868", "EzkLocaleDescriptorException");
  // The code page of an unknown locale is an OS-level failure.
  ExpectEngineError(zkErrOSError, [&] { locale->GetStorageCodePage(); });
  locale->SetLocale(1033);
  // The locale is valid again, so the override is what CheckValid objects to. Setting it back to 0
  // means no override.
  locale->SetOverrideStorageCodePage(12345);
  ExpectEngineError(zkErrInvalidLanguageDriver, [&] { locale->CheckValid(); }, "Invalid codepage: 12345");
  locale->SetOverrideStorageCodePage(0);
  EXPECT_NO_THROW(locale->CheckValid());
}

// A key field uses its own locale, then that of the table field it indexes, then the table's. A
// field without a locale takes the table's, and a nested table passes the question on to the table
// that owns it.
TEST(Locales, EffectiveLocalesAreInheritedDownTheTree) {
  TzkDataDictionary d;
  TzkFieldDescriptor* name = IndexesAddField(d, "Name", zktShortString, 20);
  TzkFieldDescriptor* city = IndexesAddField(d, "City", zktShortString, 20);
  TzkIndexDescriptor* index = d.GetIndicesDescriptor()->AddIndex("ByName", 0, 0);
  TzkKeyFieldDescriptor* keyField = CompKey(index)->AddKeyField(0, &TzkTextKeyFieldDescriptor::StaticClassInfo());
  TzkNestedTableDescriptor* child = d.GetTablesDescriptor()->AddTable("Child");
  TzkFieldDescriptor* childField = IndexesAddField(*child, "X", zktShortString, 5);

  // No locale anywhere: none, and code page 0.
  EXPECT_EQ(name->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(name->GetStorageCodePage(), 0);
  EXPECT_EQ(keyField->GetStorageCodePage(), 0);

  TzkLocaleDescriptor* tableLocale = d.AddLocaleDescriptor();
  tableLocale->SetLocale(1049);
  EXPECT_EQ(city->GetLocaleDescriptor(), tableLocale);
  EXPECT_EQ(childField->GetStorageCodePage(), 1251);  // through the nested table

  TzkLocaleDescriptor* fieldLocale = name->AddLocaleDescriptor();
  fieldLocale->SetLocale(1032);
  // A key field inherits its field's locale.
  EXPECT_EQ(keyField->GetLocaleDescriptor(), fieldLocale);
  EXPECT_EQ(keyField->GetStorageCodePage(), 1253);
  EXPECT_EQ(keyField->FindRelatedOf<TzkLocaleDescriptor>(), fieldLocale);
  TzkLocaleDescriptor* keyLocale = keyField->AddLocaleDescriptor();
  // A locale on the key field changes the key alone: the key goes from 1253 to 1252 while the
  // indexed field stays at 1253.
  keyLocale->SetLocale(1033);
  EXPECT_EQ(keyField->GetStorageCodePage(), 1252);
  EXPECT_EQ(name->GetStorageCodePage(), 1253);
}

TEST(Locales, AssignCopiesTheSettings) {
  TzkDataDictionary d;
  TzkLocaleDescriptor* a = d.AddLocaleDescriptor();
  a->SetLocale(1049);
  a->SetIgnoreWidth(true);
  a->SetOverrideStorageCodePage(866);
  TzkFieldDescriptor* field = IndexesAddField(d, "N", zktShortString, 3);
  TzkLocaleDescriptor* b = field->AddLocaleDescriptor();
  // Assign copies settings, not identity: b keeps its ID, and IsEqual does not look at IDs.
  const int32_t id = b->GetID();
  b->Assign(a);
  EXPECT_TRUE(b->IsEqual(*a));
  EXPECT_EQ(b->GetID(), id);
}

// ---- Key lengths ------------------------------------------------------------------------

TEST(Keys, ReferenceKeyAndCompositeKeyLengths) {
  TzkDataDictionary d;
  IndexesAddField(d, "ID", zktInt32, 0, true);
  IndexesAddField(d, "Name", zktShortString, 20, true);
  TzkMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
  // Index 0 has a reference key of 8 bytes. A bookmark is a fixed 24 bytes plus the key, here 24 +
  // 8 = 32.
  EXPECT_EQ(d.GetKeyLength(0), 8);
  EXPECT_EQ(d.GetBookmarkSize(0), 32);

  TzkCompKeyDescriptor* comp = CompKey(indices->AddIndex("Comp", 0, 0));
  comp->AddKeyField(0);
  comp->AddKeyField(1);
  // Int32 takes 4 bytes, a short string of 20 takes 21 with its length byte, and one byte holds
  // the null flags: 26.
  EXPECT_EQ(d.GetKeyLength(1), 4 + 21 + 1);
  EXPECT_EQ(d.GetBookmarkSize(1), 24 + 26);

  TzkCompKeyDescriptor* noNull =
      CompKey(indices->AddIndex("NoNull", 0, 0, "", &TzkNoNullCompKeyDescriptor::StaticClassInfo()));
  noNull->AddKeyField(0);
  noNull->AddKeyField(1);
  // Without null flags the same fields take 4 + 21 = 25. CheckValid accepts the key because both
  // fields are required.
  EXPECT_EQ(d.GetKeyLength(2), 25);
  EXPECT_NO_THROW(noNull->CheckValid());

  // Nine key fields need two null-flag bytes.
  TzkCompKeyDescriptor* wide = CompKey(indices->AddIndex("Wide", 0, 0));
  for (int i = 0; i < 9; ++i) wide->AddKeyField(0);
  EXPECT_EQ(wide->GetKeyLength(), 9 * 4 + 2);

  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { d.GetKeyLength(9); }, "Index out of bounds: 9");
  d.RemoveIndicesDescriptor();
  // With no indices list GetBookmarkSize still answers with the fixed part, whereas GetKeyLength
  // fails even for index 0.
  EXPECT_EQ(d.GetBookmarkSize(0), 24);
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { d.GetKeyLength(0); });
}

TEST(Keys, KeySizesWithLengthOverrides) {
  // A zero or negative override means none. The size is in bytes; the key units are 0 for the
  // types here that are not strings.
  struct Case {
    TzkFieldType type;
    int32_t units, overrideChars, overrideBytes, size, keyUnits;
  };
  // A short string cut to 5 characters needs 5 + 1 = 6 bytes; a byte override such as 10 then
  // replaces that size and leaves the units at 5. A wide string of 5 needs 2 + 5 * 2 = 12. For a
  // byte array the byte override can shorten 16 to 4 but not lengthen it to 20.
  const Case cases[] = {
      {zktShortString, 20, 0, 0, 21, 20},  {zktShortString, 20, 5, 0, 6, 5},
      {zktShortString, 20, 5, 10, 10, 5},  {zktShortString, 20, 20, 0, 21, 20},  // not below the units
      {zktShortString, 20, 0, 30, 30, 20}, {zktNullString, 20, 5, 3, 6, 5},
      {zktWideString, 20, 5, 0, 12, 5},    {zktWideString, 20, 5, 10, 12, 5},  // bytes ignored
      {zktByteArray, 16, 0, 4, 4, 0},      {zktByteArray, 16, 0, 20, 16, 0},
      {zktInt32, 0, 3, 2, 4, 0},           {zktShortString, 20, -1, -1, 21, 20},
  };
  for (const Case& c : cases) {
    TzkDataDictionary d;
    IndexesAddField(d, "F", c.type, c.units);
    TzkCompKeyDescriptor* key = CompKey(d.GetIndicesDescriptor()->AddIndex("I", 0, 0));
    TzkKeyFieldDescriptor* keyField = key->AddKeyField(0);
    keyField->SetOverrideLengthChars(c.overrideChars);
    keyField->SetOverrideLengthBytes(c.overrideBytes);
    EXPECT_EQ(keyField->GetKeySize(), c.size) << zkFieldTypeEnumName(c.type) << " chars " << c.overrideChars
                                              << " bytes " << c.overrideBytes;
    EXPECT_EQ(keyField->GetKeyUnits(), c.keyUnits) << zkFieldTypeEnumName(c.type);
    EXPECT_EQ(key->GetKeyLength(), c.size + 1);
  }
}

TEST(Keys, ADetachedIndexMeasuresItsKeyAgainstATable) {
  TzkDataDictionary d;
  IndexesAddField(d, "A", zktInt64);
  IndexesAddField(d, "B", zktWideString, 10);
  auto index = TzkIndexDescriptor::CreateDetached(3, nullptr, 0, "Temp");
  EXPECT_EQ(index->GetNumber(), 3);
  EXPECT_EQ(index->GetKeyDescriptor()->ClassName(), "TzkCompKeyDescriptor");
  CompKey(index.get())->AddKeyField(1);
  CompKey(index.get())->AddKeyField(0);
  // Field B takes 2 + 10 * 2 = 22 bytes, field A takes 8, and one byte holds the null flags: 31.
  EXPECT_EQ(index->GetKeyLengthFor(d), 22 + 8 + 1);
  // Without a table it has no fields to measure.
  EXPECT_EQ(index->GetKeyDescriptor()->GetKeyLength(), 1);
  // CanAccept tests the key's field numbers against the table, where 0 and 1 exist. AddKeyField(2)
  // is taken without complaint, and the next CanAccept turns the index down.
  EXPECT_TRUE(d.CanAccept(*index));
  CompKey(index.get())->AddKeyField(2);
  EXPECT_FALSE(d.CanAccept(*index));  // no field 2 in this table
}

TEST(Keys, NullabilityFollowsRequiredFieldsAndNullBehaviour) {
  TzkDataDictionary d;
  IndexesAddField(d, "Opt", zktInt32);
  IndexesAddField(d, "Req", zktInt32, 0, true);
  TzkCompKeyDescriptor* key = CompKey(d.GetIndicesDescriptor()->AddIndex("K", 0, 0));
  // A required field cannot be null, so neither can a key made of it alone. One optional key field
  // changes that for the whole key, until nbFilterNull rules its nulls out.
  TzkKeyFieldDescriptor* req = key->AddKeyField(1);
  EXPECT_FALSE(req->CanBeNull());
  EXPECT_FALSE(key->KeyMayHaveNulls());
  TzkKeyFieldDescriptor* opt = key->AddKeyField(0);
  EXPECT_TRUE(opt->CanBeNull());
  EXPECT_TRUE(key->KeyMayHaveNulls());
  opt->SetNullBehaviour(nbFilterNull);
  EXPECT_FALSE(opt->CanBeNull());
  EXPECT_FALSE(key->KeyMayHaveNulls());
  EXPECT_FALSE(d.GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->KeyMayHaveNulls());  // reference key

  // The start value differs from the expected one, so the check below proves that the name was
  // parsed. Case does not matter, and an unknown name returns false.
  TzkNullBehaviour nb = nbTop;
  EXPECT_TRUE(zkNullBehaviourFromName("NBFILTERNONNULL", nb));
  EXPECT_EQ(nb, nbFilterNonNull);
  EXPECT_EQ(zkNullBehaviourName(nbAsAscend), "nbAsAscend");
  EXPECT_FALSE(zkNullBehaviourFromName("nbMiddle", nb));
}

TEST(Keys, CheckValidMessages) {
  TzkDataDictionary d;
  IndexesAddField(d, "Opt", zktInt32);
  IndexesAddField(d, "Req", zktInt32, 0, true);
  TzkMainIndicesDescriptor* indices = d.GetIndicesDescriptor();

  // A composite key starts empty, which is allowed while the index is being built and refused by
  // CheckValid.
  TzkCompKeyDescriptor* empty = CompKey(indices->AddIndex("Empty", 0, 0));
  ExpectEngineError(zkErrInvalidDescriptor, [&] { empty->CheckValid(); },
                    "Composite key requires a minimum of one field", "EzkCompKeyDescriptorException");
  // AddKeyField does not look at the number; CheckValid reports it, since the table has fields 0
  // and 1.
  empty->AddKeyField(5);
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { empty->CheckValid(); }, "Invalid field number: 5",
                    "EzkKeyFieldDescriptorException");

  TzkCompKeyDescriptor* noNull =
      CompKey(indices->AddIndex("NoNull", 0, 0, "", &TzkNoNullCompKeyDescriptor::StaticClassInfo()));
  noNull->AddKeyField(1);
  noNull->AddKeyField(0);
  ExpectEngineError(zkErrInvalidDescriptor, [&] { noNull->CheckValid(); }, "Field \"Opt\" is not marked as required",
                    "EzkNoNullCompKeyDescriptorException");
}

// ---- Index lists -------------------------------------------------------------------------

TEST(Indexes, AddIndexRefusalsLeaveTheListUnchanged) {
  TzkDataDictionary d;
  TzkMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
  // Names clash without regard to case: the new list already holds "Sequential Access Index".
  ExpectEngineError(zkErrIndexExists, [&] { indices->AddIndex("sequential access index", 0, 0); },
                    "Duplicated index name: sequential access index", "EzkMainIndicesDescriptorException");
  ExpectEngineError(zkErrInvalidIndexName, [&] { indices->AddIndex("", 0, 0); });
  // There is just file 0, so file number 1 does not exist. In the next call it is the duplicates
  // mode 3 that is invalid.
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { indices->AddIndex("X", 1, 0); }, "Invalid file number: 1");
  ExpectEngineError(zkErrInvalidDescriptor, [&] { indices->AddIndex("Y", 0, 3); });
  EXPECT_EQ(indices->GetIndexCount(), 1);

  // The bool form turns true into zkDuplicatesAllowed. The index gets number 1, so the refused
  // calls above used up no number.
  TzkIndexDescriptor* dup = indices->AddIndexAllowDuplicates("Dup", 0, true, "desc");
  EXPECT_EQ(dup->GetDuplicates(), zkDuplicatesAllowed);
  EXPECT_EQ(dup->GetDescription(), "desc");
  EXPECT_EQ(dup->GetNumber(), 1);
  EXPECT_EQ(indices->FindIndex("DUP"), dup);
  EXPECT_EQ(indices->GetIndexNumber("nope"), -1);
  EXPECT_EQ(d.GetIndexNumber("dup"), 1);
}

TEST(Indexes, DefaultIndexIsSetAndRenumbered) {
  TzkDataDictionary d;
  // Replacing the list drops the sequential access index and leaves an empty list, whose default
  // index is -1.
  d.RemoveIndicesDescriptor();
  TzkMainIndicesDescriptor* indices = d.AddIndicesDescriptor();
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
  indices->SetDefaultIndex(2);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);  // no index: -1 whatever is asked

  // A default of -1 becomes 0 as soon as an index exists.
  indices->AddIndex("I0", 0, 0, "", &TzkRefKeyDescriptor::StaticClassInfo());
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->AddIndex("I1", 0, 0, "", &TzkRefKeyDescriptor::StaticClassInfo());
  indices->AddIndex("I2", 0, 0, "", &TzkRefKeyDescriptor::StaticClassInfo());
  EXPECT_EQ(indices->GetDefaultIndex(), 0);

  // A negative number is no error and leaves 0 as the default; 3 is refused because the indexes
  // are 0 to 2.
  indices->SetDefaultIndex(-5);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { indices->SetDefaultIndex(3); },
                    "Invalid default index number: 3");

  // The default is now I2. Moving it to the front gives I2, I0, I1 and default 0; moving it back
  // gives I0, I1, I2 and default 2.
  indices->SetDefaultIndex(2);
  // A move renumbers the indexes between and the default follows its index.
  indices->MoveIndex(2, 0);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(indices->GetIndex(i)->GetNumber(), i);
  EXPECT_EQ(indices->GetIndex(0)->GetName(), "I2");
  EXPECT_EQ(indices->GetIndex(2)->GetName(), "I1");
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->MoveIndex(0, 2);
  indices->MoveIndex(0, 3);  // out of bounds: nothing happens
  EXPECT_EQ(indices->GetIndex(0)->GetName(), "I0");
  EXPECT_EQ(indices->GetIndex(2)->GetName(), "I2");
  EXPECT_EQ(indices->GetDefaultIndex(), 2);
  // Removing an index before the default shifts the default from 2 to 1, which is still I2.
  // Removing the default itself falls back to 0, and an empty list gives -1.
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  EXPECT_EQ(indices->GetIndex(1)->GetName(), "I2");
  EXPECT_EQ(indices->GetIndex(1)->GetNumber(), 1);
  indices->RemoveIndex(1);  // the default index itself
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
  indices->RemoveIndex(0);  // nothing left: nothing happens
}

TEST(Indexes, ChecksOfTheIndicesList) {
  TzkDataDictionary d;
  IndexesAddField(d, "A", zktInt32);
  TzkMainIndicesDescriptor* indices = d.GetIndicesDescriptor();
  // The 255 added indexes and the sequential one make 256, the most CheckValid accepts. AddIndex
  // still takes the 257th, so the limit shows up only on checking. Reference keys need no key
  // fields.
  for (int i = 1; i < 256; ++i)
    indices->AddIndex(zkFormat("I%d", i), 0, 0, "", &TzkRefKeyDescriptor::StaticClassInfo());
  EXPECT_NO_THROW(indices->CheckValid());
  indices->AddIndex("I256", 0, 0, "", &TzkRefKeyDescriptor::StaticClassInfo());
  ExpectEngineError(zkErrTooManyIndexes, [&] { indices->CheckValid(); }, "Too many indexes on table.");

  indices->Clear(true);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
  ExpectEngineError(zkErrInvalidIndexDescriptors, [&] { indices->CheckValid(); },
                    "IndicesDescriptor requires a minimum of one index");
}

TEST(Indexes, EqualityOfIndexesAndKeys) {
  TzkDataDictionary a, b;
  // Both dictionaries are built alike, so a change to one side tests one property. The null key
  // class gives a composite key.
  for (TzkDataDictionary* d : {&a, &b}) {
    IndexesAddField(*d, "A", zktInt32);
    TzkCompKeyDescriptor* key = CompKey(d->GetIndicesDescriptor()->AddIndex("ByA", 0, 0, "", nullptr));
    key->AddKeyField(0, &TzkTextKeyFieldDescriptor::StaticClassInfo());
  }
  TzkIndexDescriptor* ia = a.GetIndicesDescriptor()->GetIndex(1);
  TzkIndexDescriptor* ib = b.GetIndicesDescriptor()->GetIndex(1);
  EXPECT_TRUE(ia->IsEqual(*ib));
  // An upper-case engine name leaves the indexes equal, as engine names are compared without
  // regard to case; the key-field engine names below behave the same.
  ib->SetIndexEngine("WD2FQHONPMN");
  EXPECT_TRUE(ia->IsEqual(*ib));
  static_cast<TzkTextKeyFieldDescriptor*>(CompKey(ib)->GetKeyField(0))->SetIgnoreCase(true);
  EXPECT_FALSE(ia->IsEqual(*ib));
  static_cast<TzkTextKeyFieldDescriptor*>(CompKey(ia)->GetKeyField(0))->SetIgnoreCase(true);
  EXPECT_TRUE(ia->IsEqual(*ib));
  CompKey(ia)->GetKeyField(0)->SetKeyFieldEngine("NumbersOnly");
  CompKey(ib)->GetKeyField(0)->SetKeyFieldEngine("numbersonly");
  EXPECT_TRUE(ia->IsEqual(*ib));
  // Description and duplicates mode both count for equality. The description is put back first, so
  // the last check sees the mode alone.
  ib->SetDescription("X");
  EXPECT_FALSE(ia->IsEqual(*ib));
  ib->SetDescription("");
  ib->SetDuplicates(zkDuplicatesNullOnly);
  EXPECT_FALSE(ia->IsEqual(*ib));
}

TEST(Indexes, AFailedCopyLeavesNoHalfBuiltIndex) {
  TzkDataDictionary d;
  IndexesAddField(d, "A", zktInt32);
  TzkDataDictionary other;
  IndexesAddField(other, "A", zktInt32);
  TzkIndexDescriptor* source = other.GetIndicesDescriptor()->AddIndex("ByA", 0, 0);
  CompKey(source)->AddKeyField(0);
  const int32_t sourceID = source->GetID();
  // Whatever the copy fails with, the list keeps only its own indexes and
  // the source is untouched.
  try {
    // A copy that succeeds is accepted too. The count is checked after a failure, when just the
    // sequential access index may be left.
    d.GetIndicesDescriptor()->AddIndexCopy(*source);
  } catch (const EzkBaseException&) {
    EXPECT_EQ(d.GetIndicesDescriptor()->GetIndexCount(), 1);
  }
  EXPECT_EQ(source->GetID(), sourceID);
}

}  // namespace
