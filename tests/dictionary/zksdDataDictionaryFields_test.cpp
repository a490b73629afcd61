// Fields and the record layout: type rules, layout compatibility, record
// buffers and null flags, field removal, checks, default-value and
// validation roots.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "zkllFormat.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdDictionaryTestUtils.h"

namespace {

// Shorthand for AddField with no field class given. Refusals pass through as exceptions, which the
// tests below rely on.
TzkFieldDescriptor* FieldsAddField(TzkBaseTableDescriptor& t, std::string_view name, TzkFieldType type, int32_t units = 0,
                             int32_t decimals = 0, bool required = false) {
  return t.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, decimals, required);
}

// The buffer starts as 0xAA so that a byte InitRecord fails to write shows up when a test compares
// the whole record. Call it after the last field is added, since the length is read here.
std::vector<uint8_t> NewRecord(const TzkFieldsDescriptor& fields) {
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0xAA);
  fields.InitRecord(record.data());
  return record;
}

// ---- Type rules ----------------------------------------------------------------------

TEST(FieldTypes, TypeRulesNormaliseUnitsDecimalsAndGiveTheLength) {
  struct Case {
    TzkFieldType type;
    int32_t units, decimals;
    bool required;
    int32_t expUnits, expDecimals;
    // 64 bits wide because a WideString takes 2 bytes per unit plus 2: with INT32_MAX units that
    // is 4294967296, too much for int32_t.
    int64_t expLength;
    bool expRequired;
  };
  // Units out of range fall back to a limit of the type: 4 digits for a Byte become 3, and 300 for
  // a ShortString become 255. A string with non-zero decimals gets its units as decimals. FmtBCD
  // keeps units above decimals, so 5 and 5 become 6 and 5, and 10 and 80 become 64 and 63; its
  // length is units / 2 + 2, so 64 gives 34.
  const Case cases[] = {
      {zktBoolean, 5, 3, true, 0, 0, 1, true},
      {zktChar, 9, 0, false, 1, 0, 1, false},
      {zktWideChar, 0, 0, false, 1, 0, 2, false},
      {zktByte, 2, 1, false, 2, 0, 1, false},
      {zktByte, 4, 0, false, 3, 0, 1, false},
      {zktWord16, 0, 0, false, 5, 0, 2, false},
      {zktWord32, 11, 0, false, 10, 0, 4, false},
      {zktInt8, -1, 0, false, 3, 0, 1, false},
      {zktInt16, 5, 0, false, 5, 0, 2, false},
      {zktInt32, 7, 0, false, 7, 0, 4, false},
      {zktInt64, 21, 0, false, 20, 0, 8, false},
      {zktAutoInc, 3, 2, true, 10, 0, 4, false},
      {zktSingle, 7, 3, false, 7, 3, 4, false},
      {zktDouble, -4, 9, false, -4, 9, 8, false},
      {zktExtended, 0, 0, false, 0, 0, 10, false},
      {zktCurrency, 0, 2, false, 18, 2, 8, false},
      {zktCurrency, 3, 4, false, 5, 4, 8, false},
      {zktCurrency, 30, 7, false, 20, 4, 8, false},
      {zktBCD, 10, -1, false, 10, 4, 8, false},
      {zktDate, 5, 5, false, 0, 0, 4, false},
      {zktTime, 0, 0, false, 0, 0, 4, false},
      {zktDateTime, 1, 1, false, 0, 0, 8, false},
      {zktInterval, 0, 0, false, 0, 0, 8, false},
      {zktBlob, 100, 0, false, 0, 0, 8, false},
      {zktBlobMemo, 0, 0, false, 0, 0, 8, false},
      {zktBlobGraphic, 0, 0, false, 0, 0, 8, false},
      {zktBlobWideMemo, 0, 0, false, 0, 0, 8, false},
      {zktByteArray, 16, 3, false, 16, 0, 16, false},
      {zktShortString, 300, 0, false, 255, 0, 256, false},
      {zktShortString, 300, 7, false, 255, 255, 256, false},
      {zktShortString, 10, 0, true, 10, 0, 11, true},
      {zktNullString, 40, 2, false, 40, 40, 41, false},
      {zktWideString, 20, 0, false, 20, 0, 42, false},
      {zktWideString, INT32_MAX, 0, false, INT32_MAX, 0, 2 * int64_t{INT32_MAX} + 2, false},
      {zktRecRev, 0, 0, true, 10, 0, 4, false},
      {zktGuid, 38, 0, false, 0, 0, 16, false},
      {zktFmtBCD, 70, 10, false, 64, 10, 34, false},
      {zktFmtBCD, 5, 5, false, 6, 5, 5, false},
      {zktFmtBCD, 10, 80, false, 64, 63, 34, false},
      {zktFmtBCD, 10, -2, false, 10, 0, 7, false},
  };
  for (const Case& c : cases) {
    // Units, required and decimals are read and rewritten in place, so the call works on copies
    // and the table keeps its inputs for the failure messages. The length is output, preset to -1
    // so that an unwritten result is noticed.
    int32_t units = c.units, decimals = c.decimals;
    int64_t length = -1;
    bool required = c.required;
    zkCalcTypeSizes(c.type, units, length, required, decimals);
    EXPECT_EQ(units, c.expUnits) << zkFieldTypeEnumName(c.type) << " " << c.units;
    EXPECT_EQ(decimals, c.expDecimals) << zkFieldTypeEnumName(c.type) << " " << c.units;
    EXPECT_EQ(length, c.expLength) << zkFieldTypeEnumName(c.type) << " " << c.units;
    EXPECT_EQ(required, c.expRequired) << zkFieldTypeEnumName(c.type);
  }
  int32_t units = 7, decimals = 1;
  int64_t length = 99;
  bool required = true;
  zkCalcTypeSizes(31, units, length, required, decimals);  // outside 0..30: unchanged
  EXPECT_EQ(units, 7);
  EXPECT_EQ(length, 99);
}

TEST(FieldTypes, LayoutCompatibilityIsSymmetricAndGrouped) {
  // Counts ordered pairs, so a pair of different types counts twice. A group of three types has 3
  // pairs and one of four has 6; with the 31 types matched to themselves the sum is 57. A new type
  // or a changed group must change this number.
  int compatible = 0;
  for (int a = 0; a < zkFieldTypeCount; ++a) {
    EXPECT_TRUE(zkFieldTypesLayoutCompatible(a, a));
    for (int b = 0; b < zkFieldTypeCount; ++b) {
      EXPECT_EQ(zkFieldTypesLayoutCompatible(a, b), zkFieldTypesLayoutCompatible(b, a));
      compatible += zkFieldTypesLayoutCompatible(a, b);
    }
  }
  // 31 diagonal cells and the ordered pairs within the four groups (3, 3,
  // 1 and 6 pairs).
  EXPECT_EQ(compatible, 31 + 2 * (3 + 3 + 1 + 6));
  EXPECT_TRUE(zkFieldTypesLayoutCompatible(zktAutoInc, zktRecRev));
  EXPECT_TRUE(zkFieldTypesLayoutCompatible(zktFmtBCD, zktCurrency));
  EXPECT_TRUE(zkFieldTypesLayoutCompatible(zktInterval, zktDateTime));
  EXPECT_TRUE(zkFieldTypesLayoutCompatible(zktBlobWideMemo, zktBlob));
  // Equal size is not enough: Int32 and Word32 are both 4 bytes long, as are Date and Time, and
  // neither pair matches.
  EXPECT_FALSE(zkFieldTypesLayoutCompatible(zktInt32, zktWord32));
  EXPECT_FALSE(zkFieldTypesLayoutCompatible(zktDate, zktTime));
  // A type number outside 0..30 is answered with false and raises nothing.
  EXPECT_FALSE(zkFieldTypesLayoutCompatible(zktInt32, 31));
}

// ---- Record layout --------------------------------------------------------------------

TEST(RecordLayout, OneInt32Field) {
  TzkDataDictionary d;
  FieldsAddField(d, "A", zktInt32);
  const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // The 4 data bytes are followed by one 32-bit word of null flags, 8 bytes in all. The first flag
  // byte starts as 0xFF although one field uses a single bit of it.
  EXPECT_EQ(f.GetLogRecLen(), 4);
  EXPECT_EQ(f.GetLogRecLenAlign(), 4);
  EXPECT_EQ(f.GetNullFlagsOffset(), 4);
  EXPECT_EQ(f.GetRecordLength(), 8);
  EXPECT_EQ(NewRecord(f), (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0, 0, 0}));
}

TEST(RecordLayout, BooleanAndShortStringInBothVersions) {
  for (int version : {3, 1}) {
    TzkDataDictionary d;
    // Set while the field list is still empty, so that the fields are laid out under this version.
    d.SetVersion(version);
    FieldsAddField(d, "B", zktBoolean);
    FieldsAddField(d, "S", zktShortString, 10);
    const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
    EXPECT_EQ(f.GetField(0)->GetOffset(), 0);
    // Fields are packed without gaps: the string starts right after the one-byte Boolean.
    EXPECT_EQ(f.GetField(1)->GetOffset(), 1);
    // 1 byte for the Boolean and 11 for the string, that is 10 characters and a length byte. 12 is
    // already a multiple of 4, so the two versions agree here.
    EXPECT_EQ(f.GetLogRecLen(), 12);
    EXPECT_EQ(f.GetLogRecLenAlign(), 12);
    EXPECT_EQ(f.GetRecordLength(), 16);
  }
}

TEST(RecordLayout, VersionOneKeepsTheBitmapAtTheLogicalLength) {
  TzkDataDictionary d;
  d.SetVersion(1);
  FieldsAddField(d, "B", zktBoolean);
  FieldsAddField(d, "S", zktInt16);
  const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  EXPECT_EQ(f.GetLogRecLen(), 3);
  EXPECT_EQ(f.GetLogRecLenAlign(), 3);
  // The flag word starts at 3 and ends at 7, and the total is rounded up to 8. The last byte is
  // padding and stays zero.
  EXPECT_EQ(f.GetRecordLength(), 8);
  EXPECT_EQ(NewRecord(f), (std::vector<uint8_t>{0, 0, 0, 0xFF, 0, 0, 0, 0}));

  std::vector<uint8_t> record = NewRecord(f);
  const uint8_t yes = 1;
  f.SetFieldValue(0, record.data(), &yes);
  EXPECT_EQ(record[3], 0xFE);  // field 0 no longer NULL
  EXPECT_TRUE(f.IsFieldNull(1, record.data()));

  // The same fields in a version 3 dictionary put the bitmap at 4.
  TzkDataDictionary d3;
  FieldsAddField(d3, "B", zktBoolean);
  FieldsAddField(d3, "S", zktInt16);
  // 1 + 2 bytes make 3, rounded up to 4. Byte 3 is now padding, where a version 1 record has its
  // null flags, so one layout cannot read the other's records.
  EXPECT_EQ(d3.GetFieldsDescriptor()->GetLogRecLenAlign(), 4);
  EXPECT_EQ(NewRecord(*d3.GetFieldsDescriptor()), (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0, 0, 0}));
}

TEST(RecordLayout, ThirtyThreeFieldsNeedTwoBitmapWords) {
  TzkDataDictionary d;
  for (int i = 0; i < 33; ++i) FieldsAddField(d, zkFormat("F%d", i), zktBoolean);
  const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  EXPECT_EQ(f.GetLogRecLen(), 33);
  // 33 one-byte fields are rounded up to 36. 33 flags do not fit into one 32-bit word, so two
  // follow, and 36 + 8 gives 44.
  EXPECT_EQ(f.GetLogRecLenAlign(), 36);
  EXPECT_EQ(f.GetRecordLength(), 44);
  std::vector<uint8_t> record = NewRecord(f);
  std::vector<uint8_t> expected(44, 0);
  // 33 flags touch 5 bytes, 36 to 40, and each is set whole, though the last holds one used bit.
  // Bytes 41 to 43 stay zero.
  for (int i = 36; i < 41; ++i) expected[static_cast<size_t>(i)] = 0xFF;
  EXPECT_EQ(record, expected);
  EXPECT_TRUE(f.IsFieldNull(32, record.data()));
  f.SetFieldNull(32, record.data(), false);
  // Field 32 has its flag in byte 36 + 32 / 8 = 40, at bit 0, so 0xFF becomes 0xFE.
  EXPECT_EQ(record[40], 0xFE);
}

TEST(RecordLayout, RecalcLayoutAlwaysAlignsAndRealignUpgrades) {
  TzkDataDictionary d;
  d.SetVersion(1);
  FieldsAddField(d, "B", zktBoolean);
  FieldsAddField(d, "S", zktInt16);
  TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // Adding fields to a version 1 dictionary left the aligned length at 3; this call rounds it to 4
  // whatever the version. The null flags move with it, so record buffers made before the call no
  // longer fit the layout.
  f.RecalcLayout();
  EXPECT_EQ(f.GetLogRecLen(), 3);
  EXPECT_EQ(f.GetLogRecLenAlign(), 4);
}

// ---- Null flags and values -------------------------------------------------------------

TEST(RecordBuffer, NullFlagsAndValues) {
  TzkDataDictionary d;
  FieldsAddField(d, "I", zktInt32);
  FieldsAddField(d, "S", zktShortString, 10);
  const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  std::vector<uint8_t> record = NewRecord(f);

  // A new record: every field NULL, every byte zero.
  bool isNull = false;
  // 77 is a marker: reading a NULL field must leave the caller's buffer as it was, so callers have
  // to look at isNull before they use the value.
  int32_t out = 77;
  f.GetFieldValue(0, record.data(), &out, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(out, 77);

  // SetFieldNull(false) clears only the flag: the bytes stay zero.
  f.SetFieldNull(0, record.data(), false);
  f.GetFieldValue(0, record.data(), &out, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(out, 0);

  // Four different bytes, so that a partial or swapped copy cannot pass for the whole value.
  const int32_t value = 0x01020304;
  f.SetFieldValue(0, record.data(), &value);
  f.GetFieldValue(0, record.data(), &out, isNull);
  EXPECT_EQ(out, value);

  // NULL again: flag set and bytes zeroed.
  f.SetFieldValue(0, record.data(), nullptr);
  EXPECT_TRUE(f.IsFieldNull(0, record.data()));
  EXPECT_EQ(std::memcmp(record.data(), "\0\0\0\0", 4), 0);
  // The bytes are already zero at this point. Storing 5 first makes the zeroing done by
  // SetFieldNull(true) visible.
  f.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(5));
  f.SetFieldNull(0, record.data(), true);
  EXPECT_EQ(std::memcmp(record.data(), "\0\0\0\0", 4), 0);

  // A null record pointer counts as a record whose fields are NULL.
  EXPECT_TRUE(f.IsFieldNull(1, nullptr));
  // out has 4 bytes and this field 11. That works here because nothing is copied for a NULL field;
  // a real read needs a buffer as long as the field.
  f.GetFieldValue(1, nullptr, &out, isNull);
  EXPECT_TRUE(isNull);

  // Preset to a real address so that the reset to nullptr is seen. A NULL field returns false but
  // still reports its length, 11, and its type.
  const void* pointer = &value;
  int32_t length = 0;
  TzkFieldType type = zktBoolean;
  EXPECT_FALSE(f.GetFieldPointer(1, record.data(), pointer, length, type));
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(length, 11);
  EXPECT_EQ(type, zktShortString);
  // An index past the end is answered with false here, while the flag and value methods below
  // raise an exception for it.
  EXPECT_FALSE(f.GetFieldPointer(2, record.data(), pointer, length, type));
  EXPECT_EQ(f.GetFieldDataPtr(1, record.data()), nullptr);

  // The two values just outside the valid range of 0 to 1.
  for (int32_t bad : {-1, 2}) {
    ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { f.IsFieldNull(bad, record.data()); },
                      "Index out of bounds: " + std::to_string(bad), "EzkFieldsDescriptorException");
    ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { f.SetFieldNull(bad, record.data(), true); });
    ExpectEngineError(zkErrInvalidDescriptorNumber, [&] { f.SetFieldValue(bad, record.data(), &value); });
  }
  // A name that is not found becomes index -1, which then fails the same range check; that is why
  // the message speaks of an index and not of the name.
  ExpectEngineError(zkErrInvalidDescriptorNumber,
                    [&] { f.SetFieldAsVariantByName(record.data(), "Missing", TzkVariant::FromInteger(1)); },
                    "Index out of bounds: -1");
}

TEST(RecordBuffer, VariantsInAndOut) {
  TzkDataDictionary d;
  FieldsAddField(d, "I", zktInt32);
  FieldsAddField(d, "S", zktShortString, 10);
  const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  std::vector<uint8_t> record = NewRecord(f);

  // Lower-case "s" finds the field S: names are looked up without regard to case.
  f.SetFieldAsVariantByName(record.data(), "s", TzkVariant::FromString("Hello"));
  f.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(-7));
  TzkVariant v;
  f.ReadFieldAsVariant(record.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), -7);
  f.ReadFieldAsVariant(record.data(), 1, v);
  EXPECT_EQ(zkVarToStr(v), "Hello");
  // The Int32 takes bytes 0 to 3, so S starts at 4 with the number of characters and its text
  // follows from 5.
  EXPECT_EQ(record[4], 5);  // the length byte

  f.SetFieldAsVariant(record.data(), 1, TzkVariant::Null());
  EXPECT_TRUE(f.IsFieldNull(1, record.data()));
  f.ReadFieldAsVariant(record.data(), 1, v);
  EXPECT_TRUE(v.IsNull());

  // A failed conversion leaves zeroes and a cleared flag, and passes on.
  f.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString("Hello"));
  // 17 characters do not fit into 10. The old "Hello" is lost as well, so after catching this a
  // caller finds an empty value that is not NULL, and must set the field to NULL itself if that is
  // wanted.
  EXPECT_ANY_THROW(f.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString("far too long text")));
  EXPECT_FALSE(f.IsFieldNull(1, record.data()));
  // Bytes 4 to 14 are the whole of S, 1 length byte and 10 characters.
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.begin() + 15), std::vector<uint8_t>(11, 0));
}

TEST(RecordBuffer, FieldsSourceClampsTheShortStringLengthByte) {
  TzkDataDictionary d;
  FieldsAddField(d, "I", zktInt32);
  FieldsAddField(d, "S", zktShortString, 10);
  const TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // The same object seen through the interface, whose GetFieldData reports units and a pointer to
  // the contents.
  const IzkFieldsSource& source = f;
  std::vector<uint8_t> record = NewRecord(f);
  // InitRecord left the field NULL. The flag has to be cleared, or the damaged length byte would
  // not come into play.
  f.SetFieldNull(1, record.data(), false);
  record[4] = 200;  // a damaged length byte

  int32_t type = -1, units = -1;
  bool isNull = true;
  const void* data = nullptr;
  ASSERT_TRUE(source.GetFieldData(1, "", record.data(), type, units, isNull, data));
  EXPECT_EQ(type, zktShortString);
  // The length byte says 200 but the field holds 10 characters, so 10 is reported; passing 200 on
  // would send a reader far beyond the field.
  EXPECT_EQ(units, 10);
  EXPECT_FALSE(isNull);
  // S starts at 4 and the pointer skips its length byte, so the caller gets the text itself.
  EXPECT_EQ(data, record.data() + 5);

  // The field exists, so the call succeeds with a NULL value even without a record. False is the
  // answer for an unknown field, as with index 2 below.
  ASSERT_TRUE(source.GetFieldData(0, "", nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(source.GetFieldData(2, "", record.data(), type, units, isNull, data));

  EXPECT_EQ(source.GetFieldCount(), 2);
  EXPECT_EQ(source.GetFieldIndex("s"), 1);
  EXPECT_EQ(source.GetFieldInfo(1)->GetUnits(), 10);
  EXPECT_EQ(source.GetFieldInfo(5), nullptr);
  // A bare field list has no cursor behind it and says so, which tells callers not to expect BLOB
  // contents from it.
  EXPECT_FALSE(source.GetServesBlobs());
  EXPECT_EQ(source.GetCursor(), nullptr);
  EXPECT_EQ(source.GetDataOffset(), 0);
}

// ---- Adding and removing fields ------------------------------------------------------------

TEST(Fields, AddFieldRefusalsLeaveTheListUnchanged) {
  TzkDataDictionary d;
  FieldsAddField(d, "Name", zktShortString, 20);
  TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // The clash is found although the case differs, and the message quotes the name as the caller
  // wrote it.
  ExpectEngineError(zkErrNameNotUnique, [&] { FieldsAddField(d, "NAME", zktInt32); }, "Duplicated field name: NAME",
                    "EzkFieldsDescriptorException");
  ExpectEngineError(zkErrInvalidFieldName, [&] { FieldsAddField(d, "", zktInt32); });
  ExpectEngineError(zkErrInvalidFieldName, [&] { FieldsAddField(d, "a,b", zktInt32); });
  ExpectEngineError(zkErrInvalidFieldDescriptor, [&] { FieldsAddField(d, "T", static_cast<TzkFieldType>(31)); });
  ExpectEngineError(zkErrInvalidFieldDescriptor, [&] { FieldsAddField(d, "N", zktByteArray, -5); }, "Units must be > 0");
  // The largest record that fits: 2147483640 bytes of fields and one
  // bitmap word.
  FieldsAddField(d, "Big", zktByteArray, INT32_MAX - 30);
  // The fields now end at 2147483638, which is rounded up to 2147483640, and the flag word brings
  // the record to 2147483644. Another 8 bytes would end at 2147483646 and round up to 2147483648,
  // one more than int32_t can hold.
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { FieldsAddField(d, "More", zktInt64); });
  // Name and Big are the fields that were accepted; none of the refused calls left a field behind.
  EXPECT_EQ(f.GetFieldCount(), 2);
  EXPECT_EQ(f.GetLogRecLen(), INT32_MAX - 30 + 21);
}

TEST(Fields, RemoveFieldReoffsetsLaterFieldsAndRenumbersKeyFields) {
  TzkDataDictionary d;
  FieldsAddField(d, "A", zktInt64);
  FieldsAddField(d, "B", zktInt16);
  FieldsAddField(d, "C", zktInt32);
  TzkIndexDescriptor* index = d.GetIndicesDescriptor()->AddIndex("ByC", 0, zkDuplicatesNone);
  // The index returns its key under a general type. The cast to the composite key is needed to
  // reach AddKeyField, and 2 is the field number of C.
  TzkKeyFieldDescriptor* keyField = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(2);
  TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();

  // The check comes before any change: the count is still 3 afterwards.
  ExpectEngineError(zkErrObjectInUse, [&] { f.RemoveField(2); },
                    "Cannot remove field C because it is still referenced by an index", "EzkKeyFieldDescriptorException");
  EXPECT_EQ(f.GetFieldCount(), 3);

  f.RemoveField(0);
  ASSERT_EQ(f.GetFieldCount(), 2);
  EXPECT_EQ(f.GetField(0)->GetName(), "B");
  EXPECT_EQ(f.GetField(0)->GetOffset(), 0);
  EXPECT_EQ(f.GetField(0)->GetFieldNumber(), 0);
  // Without the 8 bytes of A, B moves from 8 to 0 and C from 10 to 2. Removing a field therefore
  // changes where the others lie, and old record buffers no longer match.
  EXPECT_EQ(f.GetField(1)->GetOffset(), 2);
  EXPECT_EQ(f.GetField(1)->GetFieldNumber(), 1);
  EXPECT_EQ(f.GetLogRecLen(), 6);
  EXPECT_EQ(f.GetLogRecLenAlign(), 8);
  // Key fields refer to their field by number. C went from 2 to 1, and unless the key followed, it
  // would point past the end of the list.
  EXPECT_EQ(keyField->GetFieldNumber(), 1);
  EXPECT_EQ(keyField->GetField()->GetName(), "C");
  f.RemoveField(5);  // out of range: nothing
  EXPECT_EQ(f.GetFieldCount(), 2);

  // The index goes first; then the field can go.
  d.GetIndicesDescriptor()->RemoveIndexByName("ByC");
  f.RemoveField(1);
  EXPECT_EQ(f.GetLogRecLen(), 2);
}

TEST(Fields, RenamingChecksNamesAndUniqueness) {
  TzkDataDictionary d;
  TzkFieldDescriptor* a = FieldsAddField(d, "A", zktInt32);
  FieldsAddField(d, "B", zktInt32);
  // "b" clashes with the other field B, since names that differ in case alone count as equal.
  ExpectEngineError(zkErrNameNotUnique, [&] { a->SetName("b"); }, "Name not unique in this context.",
                    "EzkFieldDescriptorException");
  ExpectEngineError(zkErrInvalidFieldName, [&] { a->SetName(" A"); });
  a->SetName("Alpha");
  EXPECT_EQ(d.GetFieldIndex("ALPHA"), 0);
}

TEST(Fields, FindsSpecialFieldsAndComparesLayouts) {
  TzkDataDictionary a, b;
  FieldsAddField(a, "ID", zktAutoInc);
  FieldsAddField(a, "Memo", zktBlobMemo);
  FieldsAddField(a, "Rev", zktRecRev);
  FieldsAddField(a, "Pic", zktBlobGraphic);
  FieldsAddField(b, "N", zktWord32);
  FieldsAddField(b, "M", zktBlob);
  FieldsAddField(b, "R", zktWord32);
  FieldsAddField(b, "P", zktInt64);

  // Both finders return whether such a field exists and hand its position back through index.
  int32_t index = -1;
  EXPECT_TRUE(a.GetFieldsDescriptor()->FindAutoIncField(index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(a.GetFieldsDescriptor()->FindRecRevField(index));
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(b.GetFieldsDescriptor()->FindAutoIncField(index));

  std::vector<int32_t> blobs;
  // Without a list the call still answers whether there are BLOB fields.
  EXPECT_TRUE(a.GetFieldsDescriptor()->GetBlobFields(nullptr));
  EXPECT_TRUE(a.GetFieldsDescriptor()->GetBlobFields(&blobs));
  EXPECT_EQ(blobs, (std::vector<int32_t>{1, 3}));

  // Same lengths, but a BLOB against an Int64 at the end.
  EXPECT_FALSE(a.GetFieldsDescriptor()->IsLayoutCompatible(*b.GetFieldsDescriptor(), &blobs));
  // The comparison refills the list: the 1 and 3 from before are gone, and it holds the BLOB field
  // passed before the mismatch at field 3.
  EXPECT_EQ(blobs, (std::vector<int32_t>{1}));
  // The type is exchanged by removing the last field and adding a new one, which lands at position
  // 3 again.
  b.GetFieldsDescriptor()->RemoveField(3);
  FieldsAddField(b, "P", zktBlob);
  EXPECT_TRUE(a.GetFieldsDescriptor()->IsLayoutCompatible(*b.GetFieldsDescriptor(), &blobs));
  EXPECT_EQ(blobs, (std::vector<int32_t>{1, 3}));
}

// ---- Assign ---------------------------------------------------------------------------------

// A field class whose stream body is what a field's body holds: its offset
// and length. It notes whether it was read with the keep-ID counter up.
class TBodyField : public TzkFieldDescriptor {
 public:
  ZK_CLASS_INFO(TzkFieldDescriptor::TClass)
  using TzkFieldDescriptor::TzkFieldDescriptor;

  // Offset and length go out as two bare integers, so LoadFromReader must read them in the same
  // order.
  void SaveToWriter(TzkWriter& writer, int) const override {
    writer.WriteInteger(GetOffset());
    writer.WriteInteger(GetLength());
  }
  void LoadFromReader(TzkReader& reader) override {
    // Noted during the read because the test can look at it only after Assign has returned.
    readWithKeptIDs = zkKeepIDCount() > 0;
    const int32_t offset = reader.ReadInteger();
    const int32_t length = reader.ReadInteger();
    // This puts the source's offset on the target field as it stands; the record has to be laid
    // out again afterwards.
    SetStoredLayout(offset, length);
  }

  // Stays false unless the field is loaded from a stream, so a true value also shows that Assign
  // went through LoadFromReader.
  bool readWithKeptIDs = false;
};

// The description is built on the first call and shared from then on. It links the class to its
// parent and lists the parameter types with which AddField's arguments reach the constructor.
const TzkFieldDescriptor::TClass& TBodyField::StaticClassInfo() noexcept {
  static const TzkFieldDescriptor::TClass info(
      "TBodyField", &TzkFieldDescriptor::StaticClassInfo(),
      &zkConstruct<TBodyField, TzkDictionaryItem, TzkDictionaryItem*, std::string_view, std::string_view,
                   TzkFieldType, int32_t, int32_t, bool>);
  return info;
}

TEST(FieldAssign, CopiesTheShapeAndLaysTheRecordOutByTheVersionRule) {
  TzkDataDictionary target;
  target.SetVersion(1);
  FieldsAddField(target, "B", zktBoolean);
  // The cast holds because the class description passed to AddField makes it create a TBodyField.
  auto* s = static_cast<TBodyField*>(target.GetFieldsDescriptor()->AddField(
      "S", "", &TBodyField::StaticClassInfo(), zktInt16, 0, 0, false));
  FieldsAddField(target, "C", zktChar);
  const int32_t id = s->GetID();

  TzkDataDictionary source;
  // Eight bytes of padding put Wide at offset 8, so an offset copied by mistake would differ from
  // the right one, 1.
  FieldsAddField(source, "Pad", zktInt64);
  const TzkFieldDescriptor* wide = source.GetFieldsDescriptor()->AddField(
      "Wide", "", &TBodyField::StaticClassInfo(), zktInt32, 7, 0, true);

  // Type, units, length and the required flag come from the source; name and ID stay the target's
  // own, so references to the field keep their meaning.
  s->Assign(wide);
  EXPECT_TRUE(s->readWithKeptIDs);
  EXPECT_EQ(s->GetID(), id);
  EXPECT_EQ(s->GetName(), "S");
  EXPECT_EQ(s->GetFieldType(), zktInt32);
  EXPECT_EQ(s->GetUnits(), 7);
  EXPECT_TRUE(s->GetRequired());
  // The source's offset (8) does not carry over: the record is laid out
  // again, and a version-1 dictionary keeps its bitmap at the logical end.
  TzkFieldsDescriptor& f = *target.GetFieldsDescriptor();
  EXPECT_EQ(s->GetOffset(), 1);
  EXPECT_EQ(s->GetLength(), 4);
  // S grew from 2 to 4 bytes, which pushes C from 3 to 5. The fields end at 6, and version 1 does
  // not round that up.
  EXPECT_EQ(f.GetField(2)->GetOffset(), 5);
  EXPECT_EQ(f.GetLogRecLen(), 6);
  EXPECT_EQ(f.GetLogRecLenAlign(), 6);
  EXPECT_NO_THROW(f.CheckValid());
}

// ---- Checks -------------------------------------------------------------------------------

TEST(FieldChecks, EachLayoutMessage) {
  TzkDataDictionary d;
  TzkFieldDescriptor* id = FieldsAddField(d, "ID", zktAutoInc);
  TzkFieldDescriptor* name = FieldsAddField(d, "Name", zktShortString, 10);
  TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
  // The untouched layout passes first, so each refusal below comes from the one value changed just
  // before it. Each value is put back afterwards, because CheckValid throws at a defect and would
  // otherwise report the old one again.
  f.CheckValid();

  id->SetRequired(true);
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { f.CheckValid(); },
                    "fdRequired is wrong for field 0 (ID). Expected False found True.", "EzkFieldDescriptorException");
  id->SetRequired(false);

  // The offset 4 is right and the length is one more than the 10 characters and the length byte
  // need.
  name->SetStoredLayout(4, 12);
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { f.CheckValid(); },
                    "fdLength is wrong for field 1 (Name). Expected 11 found 12.");
  name->SetStoredLayout(5, 11);
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { f.CheckValid(); },
                    "fdOffset is wrong for field 1 (Name). Expected 4 found 5.", "EzkFieldsDescriptorException");
  name->SetStoredLayout(4, 11);

  // The stored record lengths must describe the fields.
  f.SetStoredLengths(15, 12);
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { f.CheckValid(); });
  // The fields end at 15, so the next multiple of 4 is 16. 12 would put the flags inside the
  // fields, and 20 leaves a gap that neither layout rule gives. The two values accepted below are
  // the unrounded 15 and the rounded 16.
  f.SetStoredLengths(15, 20);
  ExpectEngineError(zkErrInvalidRecordStructure, [&] { f.CheckValid(); });
  f.SetStoredLengths(15, 15);
  EXPECT_NO_THROW(f.CheckValid());
  f.SetStoredLengths(15, 16);
  EXPECT_NO_THROW(f.CheckValid());
}

TEST(FieldChecks, UnitsDuplicatesAndDefaultParts) {
  TzkDataDictionary d;
  // Zero units get past AddField, unlike the -5 tried earlier, and are caught by CheckValid.
  FieldsAddField(d, "Raw", zktByteArray, 0);
  ExpectEngineError(zkErrInvalidFieldDescriptor, [&] { d.GetFieldsDescriptor()->CheckValid(); }, "Units must be > 0");
  d.GetFieldsDescriptor()->RemoveField(0);

  FieldsAddField(d, "ID", zktAutoInc);
  FieldsAddField(d, "Doc", zktBlob);
  EXPECT_EQ(d.GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(d.GetBlobDescriptor(), nullptr);
  // This call does more than check: it gives a dictionary with AutoInc or BLOB fields the default
  // descriptors it lacks, so the dictionary can change here.
  d.CheckDictionary(false);
  ASSERT_NE(d.GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(d.GetAutoIncDescriptor()->ClassName(), "TzkBaseAutoIncDescriptor");
  ASSERT_NE(d.GetBlobDescriptor(), nullptr);
  EXPECT_EQ(d.GetBlobDescriptor()->ClassName(), "TzkHeapBlobDescriptor");

  // A second AutoInc field can be added freely; the rule of one per dictionary is applied when the
  // dictionary is checked.
  FieldsAddField(d, "ID2", zktAutoInc);
  ExpectEngineError(zkErrDuplicateAutoInc, [&] { d.CheckDictionary(false); }, "Duplicated autoinc field");
  // ID2 has to go, or the dictionary would still break the AutoInc rule while the RecRev rule is
  // being tested.
  d.GetFieldsDescriptor()->RemoveField(2);
  FieldsAddField(d, "R1", zktRecRev);
  FieldsAddField(d, "R2", zktRecRev);
  ExpectEngineError(zkErrDuplicateRecRev, [&] { d.CheckDictionary(false); }, "Duplicated RecRev field");
}

// ---- Default values and validations ----------------------------------------------------------

TEST(FieldParts, DefaultValuesRefuseBlobFieldsAndUnsupportedTypes) {
  TzkDataDictionary d;
  TzkFieldDescriptor* blob = FieldsAddField(d, "Doc", zktBlob);
  TzkFieldDescriptor* number = FieldsAddField(d, "N", zktInt32);
  ExpectEngineError(zkErrInvalidFieldDescriptor,
                    [&] { blob->AddDefaultValue(&TzkBaseDefaultValueDescriptor::StaticClassInfo()); },
                    "\"TzkBaseDefaultValueDescriptor\" is not supported for field type \"zktBLOB\"",
                    "EzkBaseDefaultValueDescriptorException");
  // The refusal leaves the field without a default value, not with a half-made one.
  EXPECT_EQ(blob->GetDefaultValue(), nullptr);

  TzkBaseDefaultValueDescriptor* dv = number->AddDefaultValue(&TzkBaseDefaultValueDescriptor::StaticClassInfo());
  // A new default value fills a field on insert, leaves modifications alone and does not replace a
  // value that is already there. Its sides are bit flags, with server and client both set.
  EXPECT_TRUE(dv->GetApplyOnInsert());
  EXPECT_FALSE(dv->GetApplyOnModify());
  EXPECT_FALSE(dv->GetOverwriteNonNull());
  EXPECT_EQ(dv->GetApplySides(), zkApplySideServer | zkApplySideClient);
  EXPECT_EQ(number->FindRelatedOf<TzkBaseDefaultValueDescriptor>(), dv);
  EXPECT_EQ(dv->GetField(), number);
  EXPECT_NO_THROW(dv->CheckValid());
}

TEST(FieldParts, ValidationListsCheckNamesAndClasses) {
  TzkDataDictionary d;
  TzkFieldDescriptor* number = FieldsAddField(d, "N", zktInt32);
  TzkFieldValidationsDescriptor* list = number->AddValidations();
  list->AddValidation("Range");
  // The names in a list must differ by more than case, as field names do.
  ExpectEngineError(zkErrNameNotUnique, [&] { list->AddValidation("RANGE"); },
                    "Duplicated validation descriptor name: RANGE");
  ExpectEngineError(zkErrInvalidName, [&] { list->AddValidation(""); });
  // Record-level classes descend from the field class: accepted in a field list.
  list->AddValidation("Rec", &TzkBaseFieldsValidationDescriptor::StaticClassInfo());
  // Range and Rec; the two refused names were not added.
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_EQ(number->FindRelatedOf<TzkFieldValidationsDescriptor>(), list);

  TzkFieldsValidationsDescriptor* recordLevel = d.GetFieldsDescriptor()->AddFieldsValidations();
  // The opposite direction fails: a field-level class does not descend from the record-level one,
  // so a record-level list cannot hold it.
  ExpectEngineError(zkErrInvalidParameter,
                    [&] { recordLevel->AddValidation("Field", &TzkBaseFieldValidationDescriptor::StaticClassInfo()); },
                    "TzkFieldsValidationsDescriptor.AddValidation: aClass must be of type "
                    "TzkBaseFieldsValidationDescriptor but is of type TzkBaseFieldValidationDescriptor");
  EXPECT_EQ(recordLevel->AddValidation("Check")->ClassName(), "TzkBaseFieldsValidationDescriptor");
  // Record-level validations start on the server side alone, while the default value above starts
  // on both sides.
  EXPECT_EQ(recordLevel->GetItem(0)->GetApplySides(), zkApplySideServer);
  // Index 3 is out of range and is ignored, so the one entry is still there for the next call to
  // remove.
  recordLevel->RemoveValidation(3);
  recordLevel->RemoveValidation(0);
  EXPECT_EQ(recordLevel->GetCount(), 0);
}

}  // namespace
