/*
 * Checks the middleware's wire format in memory, with no server or connection. Values, requests
 * and answers are encoded, decoded and compared, then damaged or oversized input is fed to the
 * same decoders, which must refuse it with EmwProtocolError. Bodies come first, including answers
 * split over several of them; the last tests wrap bodies in frames with a length and a CRC-32.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zkmwProtocol.h"

namespace {

// Writes one value and reads it back from the same bytes. ExpectEnd then checks that the reader
// used up what was written, so a wrong width shows even where the value looks right.
TzkVariant RoundTrip(const TzkVariant& v) {
  TmwWriter w;
  w.Value(v);
  TmwReader r(w.Bytes().data(), w.Bytes().size());
  TzkVariant back = r.Value();
  r.ExpectEnd();
  return back;
}

TEST(MiddlewareValues, EveryKindRoundTripsAtItsWidth) {
  // Many numbers need their kind's full width and sign: 250 read as a signed byte would be -6,
  // 65000 as a signed 16-bit number -536, and 4000000000 as a signed 32-bit number -294967296.
  const std::vector<TzkVariant> values = {
      TzkVariant(),
      TzkVariant::Null(),
      TzkVariant::FromShortInt(-5),
      TzkVariant::FromByte(250),
      TzkVariant::FromSmallInt(-30000),
      TzkVariant::FromWord(65000),
      TzkVariant::FromInteger(-2000000000),
      TzkVariant::FromLongWord(4000000000u),
      TzkVariant::FromInt64(-9000000000000000000LL),
      TzkVariant::FromUInt64(18000000000000000000ULL),
      TzkVariant::FromSingle(1.5f),
      TzkVariant::FromDouble(-2.25e300),
      TzkVariant::FromCurrency(Currency::FromRaw(-123456789)),
      TzkVariant::FromDate(45000.75),
      TzkVariant::FromBoolean(true),
      TzkVariant::FromByteArray(std::vector<uint8_t>{0, 1, 255}),
      TzkVariant::FromWideString(u"M\u00fcller's \"Caf\u00e9\" \u4e2d"),
      TzkVariant::FromArray({TzkVariant::FromInteger(1), TzkVariant::FromArray({TzkVariant::Null()})}),
  };
  for (const TzkVariant& v : values) {
    SCOPED_TRACE(v.TypeName());
    EXPECT_TRUE(RoundTrip(v).Identical(v));
  }
  // 8-bit text travels as UTF-16 and arrives wide with the same characters.
  const TzkVariant ansi = TzkVariant::FromString("M\xfcller");
  // The kind changes on the way, so 8-bit text is compared by its characters here and isn't in the
  // list above.
  EXPECT_EQ(RoundTrip(ansi).AsWideString(), u"M\u00fcller");
  // '' is text, not Null; Null is not Unassigned.
  EXPECT_TRUE(RoundTrip(TzkVariant::FromString("")).IsString());
  EXPECT_TRUE(RoundTrip(TzkVariant::Null()).IsNull());
  EXPECT_TRUE(RoundTrip(TzkVariant()).IsEmpty());
}

// Builds an update that fills the key, value, parameter and state parts, so that the truncation
// test cuts through each of them. KeyFields and KeyValues pair by position: A is 1, B is x.
TmwRequest SampleRequest() {
  TmwRequest q;
  q.Id = 7;
  q.Service = "KBMMW_QUERY";
  q.Version = "kbmMW_1.0";
  q.Kind = rkResolve;
  q.State = TzkVariant::FromString("HOTEL1");
  q.Params = {{"EventID", TzkVariant::FromSmallInt(3)}};
  q.Change = ckUpdate;
  q.Table = "USERS";
  q.KeyFields = {"A", "B"};
  q.KeyValues = {TzkVariant::FromInteger(1), TzkVariant::FromString("x")};
  q.Values = {{"NAME", TzkVariant::FromString("O'Brien")}, {"NOTE", TzkVariant::Null()}};
  return q;
}

TEST(MiddlewareMessages, RequestRoundTripsAndEveryTruncationIsRefused) {
  const std::vector<uint8_t> body = zkmwEncodeRequest(SampleRequest());
  const TmwRequest back = zkmwDecodeRequest(body);
  EXPECT_EQ(back.Id, 7u);
  EXPECT_EQ(back.Service, "KBMMW_QUERY");
  EXPECT_EQ(back.Kind, rkResolve);
  EXPECT_EQ(back.Change, ckUpdate);
  EXPECT_EQ(back.KeyFields, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(back.Values.size(), 2u);
  EXPECT_EQ(back.Values[0].second.AsAnsiString(), "O'Brien");
  EXPECT_TRUE(back.Values[1].second.IsNull());
  EXPECT_EQ(back.State.AsAnsiString(), "HOTEL1");
  // Cuts the body at each length from 0 to one byte short. No prefix may pass as a shorter valid
  // request.
  for (size_t n = 0; n < body.size(); ++n) {
    std::vector<uint8_t> cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_THROW(zkmwDecodeRequest(cut), EmwProtocolError) << n;
  }
  // One byte too many is refused as well: a request must fill its body exactly.
  std::vector<uint8_t> longer = body;
  longer.push_back(0);
  EXPECT_THROW(zkmwDecodeRequest(longer), EmwProtocolError);
  // Every change kind travels; an unknown one is refused.
  for (const uint8_t kind : {1, 2, 3, 4}) {
    // The cast puts numbers past ckDelete into the request too. For those, encoding and decoding
    // share one expectation.
    TmwRequest q = SampleRequest();
    q.Change = static_cast<TmwChangeKind>(kind);
    if (kind <= ckDelete) {
      EXPECT_EQ(kind, zkmwDecodeRequest(zkmwEncodeRequest(q)).Change);
    } else {
      EXPECT_THROW(zkmwDecodeRequest(zkmwEncodeRequest(q)), EmwProtocolError);
    }
  }
}

TEST(MiddlewareMessages, HostileLengthsCountsAndNestingAreRefused) {
  // A text claiming four billion characters in a few bytes.
  std::vector<uint8_t> text = {16, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0};
  // After the kind byte come four length bytes, low byte first: 4294967295 characters claimed with
  // two bytes left.
  TmwReader r1(text.data(), text.size());
  EXPECT_THROW(r1.Value(), EmwProtocolError);
  // An array claiming a huge count.
  std::vector<uint8_t> array = {17, 0xFF, 0xFF, 0xFF, 0x7F, 1};
  // The count reads 2147483647 with one byte left, so it has to be refused before room is made for
  // that many items.
  TmwReader r2(array.data(), array.size());
  EXPECT_THROW(r2.Value(), EmwProtocolError);
  // Arrays nested deeper than the bound.
  std::vector<uint8_t> deep;
  static const uint8_t kOneItemArray[] = {17, 1, 0, 0, 0};
  // Running up to and including the bound makes one array more than allowed. Each level is a kind
  // byte and a count of 1.
  for (int i = 0; i <= kmwMaxValueDepth; ++i) {
    for (uint8_t b : kOneItemArray) deep.push_back(b);
  }
  deep.push_back(1);
  TmwReader r3(deep.data(), deep.size());
  EXPECT_THROW(r3.Value(), EmwProtocolError);
  // Unknown kinds and out-of-range flags.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{99}, std::vector<uint8_t>{14, 2}}) {
    TmwReader r(bad.data(), bad.size());
    EXPECT_THROW(r.Value(), EmwProtocolError);
  }
}

TEST(MiddlewareMessages, AnswerRowsSpanFramesAndReassemble) {
  TmwAnswer a;
  a.Id = 9;
  a.RowsAffected = 3;
  a.Fields = {{"ID", ftInteger, 0, true}, {"TEXT", ftMemo, 0, false}};
  const std::string chunk(50000, 'z');
  // Each text takes 100000 bytes as UTF-16, so 60 rows come to about 6 MB and can't fit one body.
  for (int i = 0; i < 60; ++i) a.Rows.push_back({TzkVariant::FromInteger(i), TzkVariant::FromString(chunk)});
  const auto bodies = zkmwEncodeAnswer(a);
  ASSERT_GT(bodies.size(), 1u);
  TmwAnswer b;
  bool more = true;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // No part before the last may report that the answer is complete.
    ASSERT_TRUE(more);
    EXPECT_LE(bodies[i].size(), kmwMaxFrameSize);
    // The flag is true only for the first part, which starts the answer; later parts add their
    // rows to b.
    more = zkmwDecodeAnswerPart(bodies[i], b, i == 0);
  }
  EXPECT_FALSE(more);
  EXPECT_EQ(b.Id, 9u);
  EXPECT_EQ(b.RowsAffected, 3);
  ASSERT_EQ(b.Rows.size(), 60u);
  EXPECT_EQ(b.Rows[59][0].AsInteger(), 59);
  EXPECT_EQ(b.Rows[59][1].AsAnsiString(), chunk);
  // A continuation of another answer is refused.
  TmwAnswer c;
  zkmwDecodeAnswerPart(bodies[0], c, true);
  // The second body still carries Id 9, so it no longer continues c.
  c.Id = 10;
  EXPECT_THROW(zkmwDecodeAnswerPart(bodies[1], c, false), EmwProtocolError);
}

TEST(MiddlewareMessages, FieldDescriptionsBeyondTheBoundsAreRefused) {
  // The client lays out its row buffer from them.
  TmwAnswer a;
  a.Fields = {{"BIG", ftString, static_cast<int32_t>(kmwMaxFieldSize) + 1, false}};
  TmwAnswer b;
  EXPECT_THROW(zkmwDecodeAnswerPart(zkmwEncodeAnswer(a)[0], b, true), EmwProtocolError);
  // Replaces the oversized field too, so only the count is wrong now: one above the bound.
  a.Fields.assign(kmwMaxFields + 1, TmwFieldDesc{"F", ftInteger, 0, false});
  TmwAnswer c;
  EXPECT_THROW(zkmwDecodeAnswerPart(zkmwEncodeAnswer(a)[0], c, true), EmwProtocolError);
  // Exactly kmwMaxFields is accepted, so the bound is inclusive. With no rows the first body is
  // the whole answer.
  a.Fields.resize(kmwMaxFields);
  TmwAnswer d;
  EXPECT_FALSE(zkmwDecodeAnswerPart(zkmwEncodeAnswer(a)[0], d, true));
  EXPECT_EQ(d.Fields.size(), kmwMaxFields);
}

TEST(MiddlewareFrames, CrcMatchesTheStandardCheckValueAndFramesCarryIt) {
  EXPECT_EQ(zkmwCrc32("123456789", 9), 0xCBF43926u);
  const std::vector<uint8_t> body = {1, 2, 3};
  const std::vector<uint8_t> frame = zkmwFrame(body);
  // 4 length bytes + 3 body bytes + 4 CRC bytes = 11. The length counts the body alone, and the
  // CRC, at offset 4 + 3 = 7, covers the body alone.
  ASSERT_EQ(frame.size(), 11u);
  EXPECT_EQ(zkLoadLE32(frame.data()), 3u);
  EXPECT_EQ(zkLoadLE32(frame.data() + 7), zkmwCrc32(body.data(), 3));
}

TEST(MiddlewareFrames, FuzzEntryTakesMutatedStreamsWithoutHarm) {
  // Valid frames of every message, then every single-byte change of them.
  std::vector<uint8_t> stream;
  // Appends each framed body to one stream, back to back.
  auto add = [&](const std::vector<uint8_t>& body) {
    const auto f = zkmwFrame(body);
    stream.insert(stream.end(), f.begin(), f.end());
  };
  add(zkmwEncodeHello("STANDARD", "1.04"));
  add(zkmwEncodeHelloAnswer(false, "no"));
  add(zkmwEncodeRequest(SampleRequest()));
  TmwAnswer a;
  a.Fields = {{"ID", ftInteger, 0, true}};
  a.Rows = {{TzkVariant::FromInteger(1)}};
  for (const auto& b : zkmwEncodeAnswer(a)) add(b);
  // There is no expectation to check: the test passes if the calls return without crashing or
  // throwing. The unchanged stream goes first.
  zkmwDecodeForFuzz(stream.data(), stream.size());
  for (size_t i = 0; i < stream.size(); ++i) {
    std::vector<uint8_t> m = stream;
    // XOR with a nonzero value changes the byte whatever it holds; 0x00 becomes 0x5A. Each pass
    // starts from a fresh copy, so just one byte differs.
    m[i] ^= 0x5A;
    zkmwDecodeForFuzz(m.data(), m.size());
  }
}

}  // namespace
