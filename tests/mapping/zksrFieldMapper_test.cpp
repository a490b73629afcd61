// Conversions with a BLOB side, over in-memory tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "zkllFormat.h"
#include "zksdFakeCursor.h"
#include "zksdFieldMapperTextTestUtils.h"
#include "zksrFieldMapper.h"

namespace {

// The answer in checking mode when a text does not fit its target. Best fit returns 0 for the same
// input and stores the part that fits.
constexpr TzkErrorCode kMapperLoss = zkErrInvalidFieldTransformation;
// The failing cursor below reports this code, and the mappers must hand it on unchanged. A mapper
// that put its own code in its place would fail the comparison.
constexpr TzkErrorCode kWriteError = 9218;

// A cursor whose BLOB writes fail (a full disk) after part of the bytes
// went in, and whose FreeBlob, as the server cursor's, releases only an
// empty BLOB (a partly written one needs DeleteBlob).
class TFailingWriteCursor : public TzkFakeCursor {
 public:
  using TzkFakeCursor::TzkFakeCursor;
  // Stores the first half of the bytes through the base class, then fails. A 6-byte write leaves 3
  // bytes behind, so the BLOB is partly written when the mapper starts to clean up.
  TzkErrorCode WriteBlob(int32_t field, TzkBlobNumber blobNumber, uint32_t offset, uint32_t length,
                         const void* data) override {
    // The half write's own result is dropped, because the caller must see the disk error whatever
    // happened here. A 1-byte write stores nothing, since its half would be 0 bytes.
    if (length > 1) static_cast<void>(TzkFakeCursor::WriteBlob(field, blobNumber, offset, length / 2, data));
    // ParkError keeps the message for GetParkedError and returns the code, so one statement gives
    // the mapper its result and the test the text to compare.
    return EzkBaseException::ParkError(kWriteError, "Disk full while writing the BLOB");
  }
  TzkErrorCode FreeBlob(int32_t field, TzkBlobNumber blobNumber) override {
    uint32_t length = 0;
    // Success is returned although the BLOB stays. A mapper that cleaned up with FreeBlob alone
    // would notice nothing, and the orphan would show up in the target table's blobs.
    if (GetBlobLength(field, blobNumber, length, false) == 0 && length > 0) return 0;  // kept
    return TzkFakeCursor::FreeBlob(field, blobNumber);
  }
};

// Gives the tests one fake database with a source table "Old" and a target table "New" and a
// cursor on each. A test adds a BLOB to the source, converts the 8-byte field image that holds its
// number, and reads the new BLOB back from the target table by the number in the resulting image.
class BlobMapping : public ::testing::Test {
 protected:
  BlobMapping()
      : session_("tester"),
        database_(&session_),
        sourceTable_(database_.AddTable("Old", tables_.SourceDictionary())),
        targetTable_(database_.AddTable("New", tables_.TargetDictionary())),
        sourceCursor_(&database_, sourceTable_),
        targetCursor_(&database_, targetTable_) {}

  // A null targetCursor stands for the fixture's own target cursor. A test that needs failing
  // writes passes its own cursor, while the source side stays the fixture's.
  TzkFieldMapperPtr Mapper(const TzkFieldDescriptor& source, const TzkFieldDescriptor& target, TMode mode,
                           TzkAbstractCursor* targetCursor = nullptr) {
    return TMapperTables::Mapper(source, target, mode, &sourceCursor_, targetCursor ? targetCursor : &targetCursor_);
  }
  // The 8-byte field image of a new source BLOB.
  TBytes SourceBlob(std::string_view bytes) { return NumberImage(sourceTable_->AddBlob(bytes)); }
  // The field holds the BLOB's number with the lowest byte first: 777 becomes 09 03 and six zero
  // bytes. Number 0 is the image of a field without a BLOB.
  static TBytes NumberImage(TzkBlobNumber number) {
    TBytes image(8);
    zkStoreLE64(image.data(), number);
    return image;
  }
  static TzkBlobNumber Number(const TBytes& image) { return zkLoadLE64(image.data()); }
  // Looks the BLOB up with at(), so an image with a number that the target table does not hold
  // throws and fails the test instead of comparing against an empty text.
  std::string TargetBlob(const TBytes& image) { return targetTable_->blobs.at(Number(image)).current; }

  // Members are built in the order of their declaration, which the constructor relies on: the
  // tables need the dictionaries and the database, the database needs the session, and the cursors
  // need the tables. Keep that order when adding members.
  TMapperTables tables_;
  TzkFakeSession session_;
  TzkFakeDatabase database_;
  std::shared_ptr<TzkFakeTable> sourceTable_;
  std::shared_ptr<TzkFakeTable> targetTable_;
  TzkFakeCursor sourceCursor_;
  TzkFakeCursor targetCursor_;
};

// Writes the low byte of each code unit first: U+0416 becomes 16 04. The result is the byte
// content a wide memo is expected to hold, without a terminator.
std::string Utf16Bytes(std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

TEST_F(BlobMapping, BlobsAreCopiedUnchangedWhateverTheirTypes) {
  const TzkFieldDescriptor* memo = tables_.Source({zktBlobMemo, 0, 0, 1033});
  const TzkFieldDescriptor* wideMemo = tables_.Source({zktBlobWideMemo});
  const TzkFieldDescriptor* graphic = tables_.Source({zktBlobGraphic});
  const TzkFieldDescriptor* blob = tables_.Target({zktBlob});
  const TzkFieldDescriptor* toWideMemo = tables_.Target({zktBlobWideMemo});

  // A BLOB larger than one copy piece.
  std::string big(TzkBlobMapper::kCopyPiece * 2 + 123, '\0');
  // The factor 7 is odd, so the pattern runs through 256 different bytes before it repeats. A
  // piece copied a few bytes off its place would therefore not compare equal. The length is two
  // full pieces plus 123 bytes, which makes the copy end with a short piece.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  struct TCase {
    const TzkFieldDescriptor* source;
    const TzkFieldDescriptor* target;
    std::string bytes;
  };
  const TCase cases[] = {
      {memo, blob, "caf\xE9"},                 // ANSI bytes stay ANSI bytes
      {wideMemo, blob, Utf16Bytes(u"wide")},   // UTF-16 bytes stay UTF-16 bytes
      {wideMemo, toWideMemo, Utf16Bytes(u"w")},
      {graphic, blob, big},
  };
  for (const TCase& c : cases) {
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      auto mapper = Mapper(*c.source, *c.target, mode);
      ASSERT_TRUE(mapper);
      // Pins the choice of the plain copying class, also for wide memo to wide memo, where a text
      // conversion would be conceivable.
      EXPECT_EQ(mapper->ClassName(), "TzkBlobMapper");
      const TConverted r = Convert(*mapper, SourceBlob(c.bytes), *c.target);
      ASSERT_EQ(r.code, 0u);
      // Compared inside EXPECT_TRUE, so a failure does not print the whole large BLOB.
      EXPECT_TRUE(TargetBlob(r.target) == c.bytes);
    }
  }
}

// Nothing to convert (number 0, a BLOB of length 0, an empty text): result
// 1, so the engine stores NULL or the default in every mode.
TEST_F(BlobMapping, NothingToConvertAsksForNull) {
  const TzkFieldDescriptor* blob = tables_.Source({zktBlob});
  const TzkFieldDescriptor* memo = tables_.Source({zktBlobMemo, 0, 0, 1033});
  const TzkFieldDescriptor* wideMemo = tables_.Source({zktBlobWideMemo});
  const TzkFieldDescriptor* text = tables_.Source({zktNullString, 10});
  const TzkFieldDescriptor* toMemo = tables_.Target({zktBlobMemo, 0, 0, 1049});
  const TzkFieldDescriptor* toWideMemo = tables_.Target({zktBlobWideMemo});
  const TzkFieldDescriptor* toText = tables_.Target({zktShortString, 20});
  const TzkFieldDescriptor* toWide = tables_.Target({zktWideString, 20});
  struct TCase {
    const TzkFieldDescriptor* source;
    const TzkFieldDescriptor* target;
  };
  const TCase cases[] = {{blob, toMemo},       {memo, toMemo},   {memo, toWideMemo}, {wideMemo, toMemo},
                         {blob, toText},       {blob, toWide},   {wideMemo, toText}, {wideMemo, toWide},
                         {blob, toWideMemo}};
  for (const TCase& c : cases) {
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      SCOPED_TRACE(testing::Message() << zkFieldTypeEnumName(c.source->GetFieldType()) << " -> "
                                      << zkFieldTypeEnumName(c.target->GetFieldType()));
      auto mapper = Mapper(*c.source, *c.target, mode);
      ASSERT_TRUE(mapper);
      EXPECT_EQ(Convert(*mapper, NumberImage(0), *c.target).code, zkFieldMapStoreNull);
      // Here the BLOB exists but has length 0. It has a valid number, so the mapper has to look at
      // the length and not just at the number.
      EXPECT_EQ(Convert(*mapper, SourceBlob(""), *c.target).code, zkFieldMapStoreNull);
    }
  }
  for (TMode mode : {TMode::Check, TMode::BestFit}) {
    auto mapper = Mapper(*text, *toMemo, mode);
    const TConverted r = Convert(*mapper, TextImage(*text, ""), *toMemo, 0x55);
    EXPECT_EQ(r.code, zkFieldMapStoreNull);
    // The target image must carry number 0 after an empty text, since no BLOB was created that it
    // could refer to.
    EXPECT_EQ(Number(r.target), 0u);
  }
  // Holds for the conversions of both loops: a BLOB created before the emptiness was noticed would
  // be left here without a record.
  EXPECT_TRUE(targetTable_->blobs.empty());
}

TEST_F(BlobMapping, MemosAreReEncodedBetweenCodePages) {
  const TzkFieldDescriptor* latin = tables_.Source({zktBlobMemo, 0, 0, 1033});
  const TzkFieldDescriptor* noLocale = tables_.Source({zktBlobMemo});
  const TzkFieldDescriptor* cyrillic = tables_.Target({zktBlobMemo, 0, 0, 1049});
  const TzkFieldDescriptor* otherLatin = tables_.Target({zktBlobMemo, 0, 0, 1031});
  const TzkFieldDescriptor* wideMemo = tables_.Target({zktBlobWideMemo});
  const TzkFieldDescriptor* wideSource = tables_.Source({zktBlobWideMemo});

  auto mapper = Mapper(*latin, *cyrillic, TMode::Check);
  // Locale 1033 uses code page 1252 and 1049 uses 1251, so the bytes cannot be taken over as they
  // are.
  EXPECT_TRUE(static_cast<TzkBlobMemoToBlobMemoMapper&>(*mapper).Translates());
  TConverted r = Convert(*mapper, SourceBlob("a\xC4"), *cyrillic);
  ASSERT_EQ(r.code, 0u);
  // Byte C4 is the letter U+00C4 in code page 1252, which 1251 lacks. It becomes a question mark
  // and the result is still 0 in checking mode: a replaced character does not count as loss here.
  EXPECT_EQ(TargetBlob(r.target), "a?");
  // Equal code pages, or a field without a locale: byte for byte.
  for (const TzkFieldDescriptor* source : {latin, noLocale}) {
    // Two reasons not to translate: 1031 shares code page 1252 with 1033, and a source without a
    // locale has no code page to translate from.
    mapper = Mapper(*source, source == latin ? *otherLatin : *cyrillic, TMode::Check);
    EXPECT_FALSE(static_cast<TzkBlobMemoToBlobMemoMapper&>(*mapper).Translates());
    r = Convert(*mapper, SourceBlob("a\xC4"), *cyrillic);
    EXPECT_EQ(TargetBlob(r.target), "a\xC4");
  }
  // Memo <-> wide memo.
  r = Convert(*Mapper(*latin, *wideMemo, TMode::Check), SourceBlob("a\xC4"), *wideMemo);
  EXPECT_EQ(TargetBlob(r.target), Utf16Bytes(u"a\u00C4"));
  r = Convert(*Mapper(*wideSource, *cyrillic, TMode::Check), SourceBlob(Utf16Bytes(u"\u0416b")), *cyrillic);
  // U+0416 is byte C6 in code page 1251. The literal is split because "b" is a hex digit and would
  // otherwise become part of the escape.
  EXPECT_EQ(TargetBlob(r.target), "\xC6" "b");
}

TEST_F(BlobMapping, TextsIntoBlobs) {
  const TzkFieldDescriptor* shortLatin = tables_.Source({zktShortString, 10, 0, 1033});
  const TzkFieldDescriptor* nullPlain = tables_.Source({zktNullString, 10});
  const TzkFieldDescriptor* wide = tables_.Source({zktWideString, 10});
  const TzkFieldDescriptor* blob = tables_.Target({zktBlob});
  const TzkFieldDescriptor* cyrillicMemo = tables_.Target({zktBlobMemo, 0, 0, 1049});
  const TzkFieldDescriptor* wideMemo = tables_.Target({zktBlobWideMemo});
  struct TCase {
    const TzkFieldDescriptor* source;
    const TzkFieldDescriptor* target;
    TBytes image;
    std::string expected;
  };
  // The images are as long as the fields: 11 bytes for 10 units and a length byte or terminator,
  // 22 for 10 wide units and a wide terminator. The expected BLOBs hold the text alone, without
  // length byte, terminator or unused rest.
  const TCase cases[] = {
      {shortLatin, blob, ShortStringImage("a\xC4", 11), "a\xC4"},
      {shortLatin, cyrillicMemo, ShortStringImage("a\xC4", 11), "a?"},  // translated
      {nullPlain, cyrillicMemo, NullStringImage("a\xC4", 11), "a\xC4"},  // no locale: the bytes
      {shortLatin, wideMemo, ShortStringImage("a\xC4", 11), Utf16Bytes(u"a\u00C4")},
      {wide, cyrillicMemo, WideStringImage(u"\u0416x", 22), "\xC6x"},
      {wide, blob, WideStringImage(u"\u0416x", 22), Utf16Bytes(u"\u0416x")},
  };
  for (const TCase& c : cases) {
    const TConverted r = Convert(*Mapper(*c.source, *c.target, TMode::Check), c.image, *c.target);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(TargetBlob(r.target), c.expected);
  }
}

// BLOB texts are held to the target's capacity in both directions of the
// mode: a 300-character memo is cut (best fit) or refused (checking).
TEST_F(BlobMapping, BlobTextsIntoTextFields) {
  const TzkFieldDescriptor* memo = tables_.Source({zktBlobMemo, 0, 0, 1033});
  std::string memo300(300, 'a');
  // With 150 "a" followed by 150 "b", a cut at 255 must leave 150 "a" and 105 "b", which shows
  // that the beginning of the memo is the part kept.
  std::fill(memo300.begin() + 150, memo300.end(), 'b');
  struct TCase {
    TFieldShape target;
    std::string bytes;
    size_t kept;  // characters best fit keeps
    bool fits;
  };
  // The length passed for "abc\0def" keeps the bytes behind the zero in the memo. The text ends at
  // that zero and counts as fitting, so checking mode accepts it too. The last row fills a short
  // string to exactly 255 characters, the largest text that fits it.
  const TCase cases[] = {
      {{zktShortString, 255}, memo300, 255, false},
      {{zktShortString, 20}, memo300, 20, false},
      {{zktNullString, 8}, memo300, 8, false},
      {{zktNullString, 20}, std::string("abc\0def", 7), 3, true},  // up to the first zero byte
      {{zktWideString, 10}, memo300, 10, false},
      {{zktShortString, 255}, std::string(255, 'c'), 255, true},
  };
  for (const TCase& c : cases) {
    const TzkFieldDescriptor* target = tables_.Target(c.target);
    for (TMode mode : {TMode::Check, TMode::BestFit}) {
      SCOPED_TRACE(testing::Message() << zkFieldTypeEnumName(c.target.type) << "(" << c.target.units << ") "
                                      << (mode == TMode::BestFit ? "best fit" : "checking"));
      const TConverted r = Convert(*Mapper(*memo, *target, mode), SourceBlob(c.bytes), *target);
      // After a refusal there is no converted text to compare, so the case ends with its code.
      if (mode == TMode::Check && !c.fits) {
        EXPECT_EQ(r.code, kMapperLoss);
        continue;
      }
      EXPECT_EQ(r.code, 0u);
      EXPECT_EQ(FieldText(*target, r.target), c.bytes.substr(0, c.kept));
    }
  }
}

TEST_F(BlobMapping, WideMemosIntoTextFields) {
  const TzkFieldDescriptor* wideMemo = tables_.Source({zktBlobWideMemo});
  const TzkFieldDescriptor* wide = tables_.Target({zktWideString, 10});
  const TzkFieldDescriptor* cyrillic = tables_.Target({zktNullString, 10, 0, 1049});
  // 7 bytes: three code units, the odd byte dropped.
  TConverted r = Convert(*Mapper(*wideMemo, *wide, TMode::Check), SourceBlob(Utf16Bytes(u"xyz").append("!")), *wide);
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(WideText(*wide, r.target), u"xyz");
  r = Convert(*Mapper(*wideMemo, *cyrillic, TMode::Check), SourceBlob(Utf16Bytes(u"\u0416\u0416")), *cyrillic);
  EXPECT_EQ(FieldText(*cyrillic, r.target), "\xC6\xC6");
  // Eleven characters for a field of ten.
  r = Convert(*Mapper(*wideMemo, *cyrillic, TMode::Check), SourceBlob(Utf16Bytes(u"0123456789A")), *cyrillic, 0x41);
  EXPECT_EQ(r.code, kMapperLoss);
  // The refused text must not leave its first ten characters in the field.
  EXPECT_EQ(FieldText(*cyrillic, r.target), "");
}

// A failed write frees the BLOB it created and reports the write's error.
TEST_F(BlobMapping, AFailedWriteLeavesNoOrphan) {
  // Works on the same table as the fixture's target cursor, so targetTable_ shows what its failed
  // writes leave behind.
  TFailingWriteCursor failing(&database_, targetTable_);
  const TzkFieldDescriptor* memo = tables_.Source({zktBlobMemo, 0, 0, 1033});
  const TzkFieldDescriptor* text = tables_.Source({zktShortString, 10});
  const TzkFieldDescriptor* blob = tables_.Target({zktBlob});
  const TzkFieldDescriptor* cyrillic = tables_.Target({zktBlobMemo, 0, 0, 1049});
  struct TCase {
    const TzkFieldDescriptor* source;
    const TzkFieldDescriptor* target;
    TBytes image;
  };
  // One case for each way a BLOB gets written: copied in pieces, re-encoded, and created from a
  // text field.
  const TCase cases[] = {
      {memo, blob, SourceBlob("copied")},
      {memo, cyrillic, SourceBlob("re-encoded")},
      {text, blob, ShortStringImage("written", 11)},
  };
  for (const TCase& c : cases) {
    // Without this, the DeleteBlob call of an earlier case would satisfy the search below.
    failing.ClearCalls();
    const TConverted r = Convert(*Mapper(*c.source, *c.target, TMode::BestFit, &failing), c.image, *c.target, 0x55);
    EXPECT_EQ(r.code, kWriteError);
    EXPECT_EQ(Number(r.target), 0u);
    EXPECT_TRUE(targetTable_->blobs.empty());
    EXPECT_NE(std::find(failing.Calls().begin(), failing.Calls().end(),
                        std::string("DeleteBlob(1)")),
              failing.Calls().end());
    // Starts the numbering over, so that the next case's BLOB is number 1 again and its cleanup
    // reads "DeleteBlob(1)".
    targetTable_->nextBlob = 1;
    TzkErrorCode parked = 0;
    std::string message;
    // The error parked by the write must still be there after the cleanup, whose own calls must
    // not replace it.
    EzkBaseException::GetParkedError(parked, message);
    EXPECT_EQ(parked, kWriteError);
    EXPECT_EQ(message, "Disk full while writing the BLOB");
  }
}

// A source BLOB that cannot be read: the cursor's code, nothing created.
TEST_F(BlobMapping, ReadErrorsPassThrough) {
  const TzkFieldDescriptor* memo = tables_.Source({zktBlobMemo, 0, 0, 1033});
  const TzkFieldDescriptor* cyrillic = tables_.Target({zktBlobMemo, 0, 0, 1049});
  const TzkFieldDescriptor* text = tables_.Target({zktNullString, 10});
  for (const TzkFieldDescriptor* target : {cyrillic, text}) {
    // No source BLOB was added, so number 777 leads nowhere. Reading fails before there is a text
    // to convert, and best fit does not hide it.
    const TConverted r = Convert(*Mapper(*memo, *target, TMode::BestFit), NumberImage(777), *target);
    EXPECT_EQ(r.code, zkErrInvalidBlobHandle);
  }
  EXPECT_TRUE(targetTable_->blobs.empty());
}

TEST_F(BlobMapping, NoRoutineWithoutCursors) {
  const TzkFieldDescriptor* memo = tables_.Source({zktBlobMemo});
  const TzkFieldDescriptor* blob = tables_.Target({zktBlob});
  // The static helper is called without cursors, while the fixture's Mapper adds both. The second
  // expectation uses the same two fields, so the refusal can come only from the missing cursors.
  EXPECT_FALSE(TMapperTables::Mapper(*memo, *blob, TMode::BestFit));
  EXPECT_TRUE(Mapper(*memo, *blob, TMode::BestFit));
}

}  // namespace
