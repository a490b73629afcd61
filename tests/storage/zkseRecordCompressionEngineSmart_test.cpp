// Record compression: the smart form's cases, a round trip over every field
// type, malformed input, the null engine and the engine lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zksrRecordStorageTestSupport.h"

namespace {

// Each test calls Make first: it sets the engine, the fields and the record length that the other
// helpers rely on. Records start with every field null, and Set turns single fields on.
class SmartCompressionTest : public ::testing::Test {
 protected:
  struct TzkField {
    TzkFieldType type;
    int32_t units;
  };
  // A dictionary with the fields and a smart compression descriptor; the
  // engine over it.
  TzkSmartRecordCompressionEngine& Make(const std::vector<TzkField>& fields) {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    int i = 0;
    for (const TzkField& f : fields)
      dictionary_->GetFieldsDescriptor()->AddField(zkFormat("f%d", i++), "", nullptr, f.type, f.units, 0, false);
    // Must come before the cast below, which takes the record descriptor to be a heap one without
    // checking it.
    zkMakeVariableRecordDictionary(*dictionary_);
    auto* record = static_cast<TzkHeapRecordDescriptor*>(dictionary_->GetRecordDescriptor());
    engine_ = TzkBaseRecordCompressionEngine::CreateForDescriptor(record->GetRecordCompression());
    fields_ = dictionary_->GetFieldsDescriptor();
    length_ = static_cast<size_t>(fields_->GetRecordLength());
    return static_cast<TzkSmartRecordCompressionEngine&>(*engine_);
  }
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> r(length_);
    fields_->InitRecord(r.data());
    return r;
  }
  void Set(std::vector<uint8_t>& record, int32_t field, const void* bytes, size_t n) {
    // A field counts as null until its flag is cleared here. Only n bytes are then copied,
    // unchecked against the field's room; the rest stays as InitRecord left it.
    fields_->SetFieldNull(field, record.data(), false);
    std::memcpy(fields_->GetFieldDataPtr(field, record.data()), bytes, n);
  }
  std::vector<uint8_t> Compress(const std::vector<uint8_t>& record) {
    // The 16 spare bytes let a form slightly longer than the record be reported by the check below
    // instead of overrunning the buffer.
    std::vector<uint8_t> out(length_ + 16, 0xCC);
    const uint32_t n = engine_->Compress(record.data(), out.data());
    EXPECT_LE(n, length_) << "the compressed form is never longer than the record";
    out.resize(n);
    return out;
  }
  std::vector<uint8_t> Decompress(const std::vector<uint8_t>& compressed) {
    // The filler is not zero, so a byte of the record that the engine fails to write shows up as
    // 0xAB in the comparisons. The eight bytes past the record act as a guard, of which the first
    // is checked.
    std::vector<uint8_t> r(length_ + 8, 0xAB);
    engine_->Decompress(compressed.data(), static_cast<uint32_t>(compressed.size()), r.data());
    EXPECT_EQ(r[length_], 0xAB) << "nothing is written past the record";
    r.resize(length_);
    return r;
  }

  TzkStorageUnits units_;
  // Declared before the engine, so the engine built over its descriptor is destroyed first. The
  // fields pointer also points into it and is renewed by each Make.
  std::unique_ptr<TzkDataDictionary> dictionary_;
  std::unique_ptr<TzkBaseRecordCompressionEngine> engine_;
  TzkFieldsDescriptor* fields_ = nullptr;
  size_t length_ = 0;
};

TEST_F(SmartCompressionTest, AllNullFieldsLeaveOnlyTheNullMap) {
  Make(std::vector<TzkField>(10, {zktInt32, 0}));
  const std::vector<uint8_t> c = Compress(NewRecord());
  // Ten null flags need two bytes: fields 0 to 7 fill the first, fields 8 and 9 are the two low
  // bits of the second. No field adds any data.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], 0xFF);
  EXPECT_EQ(c[1] & 0x03, 0x03);
  EXPECT_EQ(Decompress(c), NewRecord());
}

TEST_F(SmartCompressionTest, StringsKeepOnlyWhatTheyHold) {
  Make({{zktShortString, 50}, {zktNullString, 20}, {zktWideString, 10}, {zktInt16, 0}});
  std::vector<uint8_t> r = NewRecord();
  const uint8_t shortString[] = {3, 'a', 'b', 'c'};
  Set(r, 0, shortString, 4);
  Set(r, 1, "", 1);
  // Little-endian 16-bit units with the closing zero unit, 6 bytes in all; the compressed form
  // keeps that zero too.
  const uint8_t wide[] = {'h', 0, 'i', 0, 0, 0};
  Set(r, 2, wide, 6);
  Set(r, 3, "\x34\x12", 2);
  const std::vector<uint8_t> c = Compress(r);
  // Null map, short string (4), empty null string (1), wide string (6), Int16 (2).
  // The null map copies the flag byte (bits above the fields as they are).
  EXPECT_EQ(c[0] & 0x0F, 0);
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 1, c.end()),
            (std::vector<uint8_t>{3, 'a', 'b', 'c', 0, 'h', 0, 'i', 0, 0, 0, 0x34, 0x12}));
  EXPECT_EQ(Decompress(c), r);
}

TEST_F(SmartCompressionTest, DecompressedStringTailsAreZero) {
  Make({{zktShortString, 10}, {zktNullString, 10}});
  std::vector<uint8_t> r = NewRecord();
  // Both literals fill their field's 11-byte room, the second with the help of its own closing
  // zero. What lies behind the logical end is dropped, so this round trip does not give the input
  // back but the clean record built below.
  Set(r, 0, "\x02xyGARBAGE!", 11);
  Set(r, 1, "ab\0GARBAGE", 11);
  std::vector<uint8_t> expected = NewRecord();
  Set(expected, 0, "\x02xy", 3);
  Set(expected, 1, "ab", 3);
  EXPECT_EQ(Decompress(Compress(r)), expected);
}

// A null-terminated string with no zero in its room is stored whole, and
// one whose zero is its room's last byte keeps that zero; each comes back
// as it was, the field after it in place.
TEST_F(SmartCompressionTest, NullStringsWithoutRoomForTheirZeroAreStoredWhole) {
  Make({{zktNullString, 4}, {zktNullString, 4}, {zktByte, 0}});
  std::vector<uint8_t> r = NewRecord();
  // (A null string's room is its size and one byte.)
  ASSERT_EQ(fields_->GetField(0)->GetLength(), 5);
  // Five bytes leave out the literal's closing zero, so the room has none; the same count for
  // "wxyz" takes it in.
  Set(r, 0, "abcde", 5);
  Set(r, 1, "wxyz", 5);
  Set(r, 2, "\x09", 1);
  const std::vector<uint8_t> c = Compress(r);
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 1, c.end()),
            (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'w', 'x', 'y', 'z', 0, 9}));
  EXPECT_EQ(Decompress(c), r);
}

TEST_F(SmartCompressionTest, NineFieldsHaveATwoByteNullMap) {
  Make(std::vector<TzkField>(9, {zktByte, 0}));
  std::vector<uint8_t> r = NewRecord();
  // Field 8 stays null, so the form is two map bytes and eight values, 10 bytes.
  for (int32_t i = 0; i < 8; ++i) Set(r, i, "\x07", 1);
  std::vector<uint8_t> c = Compress(r);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[0], 0x00);
  EXPECT_EQ(c[1] & 1, 1) << "field 8 is bit 0 of the second byte";
  // Swaps the null field from 8 to 0. The size stays 10, but the last byte is now field 8's value,
  // which was never set and is 0.
  fields_->SetFieldNull(8, r.data(), false);
  fields_->SetFieldNull(0, r.data(), true);
  c = Compress(r);
  ASSERT_EQ(c.size(), 10u);
  EXPECT_EQ(c[0], 0x01);
  EXPECT_EQ(c[1] & 1, 0);
  EXPECT_EQ(c[9], 0);
}

// Every field type, null and not null, with random contents that are valid
// for the type: decompressing gives the record back byte for byte.
TEST_F(SmartCompressionTest, RoundTripOverEveryFieldType) {
  std::vector<TzkField> all;
  for (int t = 0; t < zkFieldTypeCount; ++t) all.push_back({static_cast<TzkFieldType>(t), t == zktByteArray ? 7 : 12});
  Make(all);
  // The fixed seed gives the same records in every run, so a failing round can be repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> r = NewRecord();
    for (int32_t i = 0; i < fields_->GetFieldCount(); ++i) {
      // About a third of the fields stay null. Their contents are not stored, so decompression has
      // to give back what InitRecord wrote.
      if (rng() % 3 == 0) continue;
      const TzkFieldDescriptor* f = fields_->GetField(i);
      std::vector<uint8_t> bytes(f->GetLength(), 0);
      // Values run from 1 to 255; without zeros in the random part, a string ends only where the
      // fills below put its end.
      for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 255 + 1);
      if (f->GetFieldType() == zktShortString) {
        // The length runs from 0 to the room less its length byte, 0 to 12 for a room of 13. The
        // tail is zeroed because decompression returns zeros there.
        bytes[0] = static_cast<uint8_t>(rng() % f->GetLength());
        std::fill(bytes.begin() + 1 + bytes[0], bytes.end(), 0);
      } else if (f->GetFieldType() == zktNullString) {
        // The start is at most the last byte, so at least one zero ends the string.
        std::fill(bytes.begin() + rng() % bytes.size(), bytes.end(), 0);
      } else if (f->GetFieldType() == zktWideString) {
        // An even offset keeps the zeros on whole 16-bit units; at least the last unit is zero.
        std::fill(bytes.begin() + 2 * (rng() % (bytes.size() / 2)), bytes.end(), 0);
      }
      Set(r, i, bytes.data(), bytes.size());
    }
    ASSERT_EQ(Decompress(Compress(r)), r) << "round " << round;
  }
}

TEST_F(SmartCompressionTest, MalformedInputRaisesCorruption) {
  Make({{zktShortString, 10}, {zktNullString, 10}, {zktInt32, 0}});
  std::vector<uint8_t> r = NewRecord();
  // The literal is split because a, b and c are hex digits and would otherwise become part of the
  // escape.
  Set(r, 0, "\x03" "abc", 4);
  Set(r, 1, "hello", 6);
  Set(r, 2, "\x01\x02\x03\x04", 4);
  const std::vector<uint8_t> good = Compress(r);
  // The good form has 15 bytes: map 1, short string 4, "hello" with its zero 6, Int32 4. Every
  // shorter prefix, the empty one included, must be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    const std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    EXPECT_EQ(zkErrorCodeOf([&] { Decompress(cut); }), zkErrFileCorrupt) << "cut to " << n;
  }
  std::vector<uint8_t> longer = good;
  // One byte left over after the last field is refused as well; the input must be used up exactly.
  longer.push_back(0);
  EXPECT_EQ(zkErrorCodeOf([&] { Decompress(longer); }), zkErrFileCorrupt);
  std::vector<uint8_t> badLength = good;
  // Byte 1, right after the one-byte null map, is the short string's length; 11 is one more than
  // the field can hold.
  badLength[1] = 11;
  EXPECT_EQ(zkErrorCodeOf([&] { Decompress(badLength); }), zkErrFileCorrupt);
  // A short string whose length byte exceeds its room is not compressed.
  fields_->GetFieldDataPtr(0, r.data())[0] = 11;
  EXPECT_EQ(zkErrorCodeOf([&] { Compress(r); }), zkErrFileCorrupt);
}

TEST_F(SmartCompressionTest, NullEngineAndLookup) {
  Make({{zktInt32, 0}});
  auto none = TzkBaseRecordCompressionEngine::CreateForDescriptor(nullptr);
  ASSERT_NE(dynamic_cast<TzkNullRecordCompressionEngine*>(none.get()), nullptr);
  uint8_t out[16];
  const std::vector<uint8_t> r = NewRecord();
  // A length of 0 says there is no compressed form, which is why decompressing with this engine is
  // an error.
  EXPECT_EQ(none->Compress(r.data(), out), 0u);
  EXPECT_EQ(zkErrorCodeOf([&] { none->Decompress(out, 1, out); }), zkErrNotSupported);

  auto* record = static_cast<TzkHeapRecordDescriptor*>(dictionary_->GetRecordDescriptor());
  // The name is looked up when an engine is created, so the change shows in the calls below.
  record->GetRecordCompression()->SetEngineName("Null");
  EXPECT_NE(dynamic_cast<TzkNullRecordCompressionEngine*>(
                TzkBaseRecordCompressionEngine::CreateForDescriptor(record->GetRecordCompression()).get()),
            nullptr);
  record->GetRecordCompression()->SetEngineName("Zip");
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseRecordCompressionEngine::CreateForDescriptor(record->GetRecordCompression()); },
                          &message),
            zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown RecordCompression engine: \"Zip\""), std::string::npos) << message;
}

}  // namespace
