/*
 * Exercises the memory streams, then the tagged binary writer and reader built on them, and
 * finally feeds the reader damaged input. Most writer tests run a call into a memory stream and
 * compare the result with literal bytes, shown as hex on failure. Reader tests go the other way,
 * from literal or freshly written bytes back to values, or to an exact error message. Writer and
 * reader both buffer, so a stream's size and position are only meaningful after a flush or after
 * the writer or reader has been destroyed. That is why so many of them live in their own inner
 * scope.
 */
#include "zkllStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zkllFormat.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the bytes from memory rather than by Read, so the stream's position neither matters nor
// changes. The result is a copy and stays valid when the stream later grows or is cleared. On an
// empty stream the size is 0 and the range is empty.
Bytes Contents(TzkCustomMemoryStream& s) {
  const auto* p = static_cast<const uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

// Takes ints so that tags, character literals and values such as 0xFF can be mixed in one list
// without casts. The cast keeps the low 8 bits.
Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Comparing hex strings instead of vectors makes a failed expectation print readable bytes, for
// example "03 2C 01".
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes one writer call produces.
Bytes Written(const std::function<void(TzkWriter&)>& write) {
  TzkMemoryStream stream;
  {
    // The inner scope is needed: the writer still holds bytes in its buffer, and its destructor
    // hands them to the stream before Contents looks at it.
    TzkWriter writer(stream);
    write(writer);
  }
  return Contents(stream);
}

// Requires both the exception type E and its exact message. An exception of another type is not
// caught here and fails the test through the framework.
template <class E>
void StreamsExpectRaises(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "nothing raised, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// ---- Memory streams -----------------------------------------------------------

TEST(zkllMemoryStream, ReservesAheadAndCommitsWholePages) {
  TzkMemoryStream stream;
  // The reservation size is already fixed here, but no address space is taken until the first
  // write. That write then reserves 524288 bytes and commits a single 4096-byte page for its one
  // byte.
  EXPECT_EQ(stream.InitialReservation(), 524288);
  EXPECT_EQ(stream.Reserved(), 0);
  EXPECT_EQ(stream.Memory(), nullptr);
  const uint8_t one = 0x5A;
  EXPECT_EQ(stream.Write(&one, 1), 1);
  EXPECT_EQ(stream.Reserved(), 524288);
  EXPECT_EQ(stream.Capacity(), 4096);
  EXPECT_EQ(stream.Size(), 1);

  TzkMemoryStream big;
  // 600 KB is 614400 bytes, exactly 150 pages, so the capacity equals the size. It does not fit a
  // reservation of 524288, so the reservation becomes 1048576.
  std::vector<uint8_t> data(600 * 1024, 0x11);
  EXPECT_EQ(big.Write(data.data(), static_cast<int64_t>(data.size())), 614400);
  EXPECT_EQ(big.Reserved(), 1048576);
  EXPECT_EQ(big.Capacity(), 614400);

  struct Case {
    int64_t argument, initial;
  };
  // Arguments below 65536 fall back to the default of 524288. From there on the argument is
  // rounded up: 65536 stays, while 65537 already becomes 131072.
  const Case cases[] = {{0, 524288}, {65535, 524288}, {65536, 65536}, {65537, 131072}, {1000000, 1048576}};
  for (const Case& c : cases) EXPECT_EQ(TzkMemoryStream(c.argument).InitialReservation(), c.initial) << c.argument;
}

TEST(zkllMemoryStream, ShrinkingKeepsMemoryClearReleasesIt) {
  TzkMemoryStream stream;
  std::vector<uint8_t> data(10000, 0xFF);
  stream.WriteBuffer(data.data(), 10000);
  // 10000 bytes need three pages of 4096, which gives 12288.
  EXPECT_EQ(stream.Capacity(), 12288);
  stream.SetSize(100);
  EXPECT_EQ(stream.Size(), 100);
  EXPECT_EQ(stream.Position(), 100);  // moved back to the end
  EXPECT_EQ(stream.Capacity(), 12288);
  stream.SetCapacity(0);  // never below the size, never given back
  EXPECT_EQ(stream.Capacity(), 12288);
  EXPECT_EQ(Contents(stream), Bytes(100, 0xFF));
  stream.Clear();
  EXPECT_EQ(stream.Capacity(), 0);
  EXPECT_EQ(stream.Reserved(), 0);
  EXPECT_EQ(stream.Memory(), nullptr);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
}

TEST(zkllMemoryStream, BytesBehindTheOldEndReadAsZeroes) {
  TzkMemoryStream stream;
  std::vector<uint8_t> data(100, 0xFF);
  stream.WriteBuffer(data.data(), 100);
  // Leaves 90 old 0xFF bytes in memory behind the new end. They must not show up again when the
  // stream grows over them.
  stream.SetSize(10);
  // A write past the end: the gap is zero, not the old content.
  stream.SetPosition(50);
  const uint8_t x = 7;
  stream.WriteBuffer(&x, 1);
  // Bytes 0 to 9 survive, 10 to 49 are the gap, and the written 7 sits at 50, which makes the size
  // 51.
  Bytes expected = Concat(Bytes(10, 0xFF), Bytes(40, 0));
  expected.push_back(7);
  EXPECT_EQ(Contents(stream), expected);
  // Growing with SetSize also gives zeroes.
  stream.SetSize(5);
  // Growing from 5 to 60 covers the former 0xFF bytes at 5 to 9 and the 7 at position 50, and all
  // 55 added bytes must read as zero.
  stream.SetSize(60);
  EXPECT_EQ(Contents(stream), Concat(Bytes(5, 0xFF), Bytes(55, 0)));
}

TEST(zkllMemoryStream, ReadAndSeekFollowThePositionWithoutRangeChecks) {
  TzkMemoryStream stream;
  stream.WriteBuffer("abcdef", 6);
  char buf[8] = {};
  // Two before the end of six bytes is position 4, so a request for 8 bytes yields only the last 2
  // and leaves the position at 6. The following seeks count from there: 6 + 10 = 16, then 16 - 20
  // = -4.
  EXPECT_EQ(stream.Seek(-2, soEnd), 4);
  EXPECT_EQ(stream.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(stream.Seek(10, soCurrent), 16);  // past the end is allowed
  EXPECT_EQ(stream.Read(buf, 1), 0);
  EXPECT_EQ(stream.Seek(-20, soCurrent), -4);  // before the start too
  EXPECT_EQ(stream.Read(buf, 1), 0);
  EXPECT_EQ(stream.Write("z", 1), 0);  // nothing at a negative position
  EXPECT_EQ(stream.Size(), 6);
  stream.SetPosition(1);
  // A negative count reads nothing and leaves the position at 1, as the next read shows.
  EXPECT_EQ(stream.Read(buf, -1), 0);
  EXPECT_EQ(stream.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "bcd");
  // The position is 4 here, so only 2 of the 5 bytes exist. Read would return the short count,
  // whereas ReadBuffer raises.
  StreamsExpectRaises<EReadError>([&] { stream.ReadBuffer(buf, 5); }, "Stream read error");
}

TEST(zkllMemoryStream, AppendingItsOwnContentSurvivesAMove) {
  TzkMemoryStream stream;
  std::vector<uint8_t> data(3000);
  // A changing pattern rather than one fill value, so that bytes copied from a wrong offset are
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  stream.WriteBuffer(data.data(), 3000);
  // Each write doubles the content from the stream's own memory, which the
  // growth moves.
  Bytes expected(data.begin(), data.end());
  for (int i = 0; i < 9; ++i) {
    // The source pointer refers to the memory that the write may replace, so the stream has to
    // cope with its source moving. The eighth doubling, to 768000 bytes, is the first that
    // outgrows the initial 524288-byte reservation.
    stream.WriteBuffer(stream.Memory(), stream.Size());
    expected = Concat(expected, expected);
  }
  EXPECT_EQ(Contents(stream), expected);
}

TEST(zkllMemoryStream, LimitsRaiseOutOfMemoryAndKeepTheContent) {
  TzkMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  // The largest allowed size is 0x7FFFFFFF. The write below meets the same limit from another
  // side: one byte at position 0x7FFFFFFF would make the size 0x80000000.
  EXPECT_THROW(stream.SetSize(int64_t{0x80000000}), EOutOfMemory);
  stream.SetPosition(int64_t{0x7FFFFFFF});
  EXPECT_THROW(stream.Write("x", 1), EOutOfMemory);
  EXPECT_EQ(Contents(stream), Text("abc"));
  // A reservation would have to start from 1 GB: refused before anything is
  // taken.
  TzkMemoryStream huge(0x40000000);
  // The constructor accepts the large argument, and the refusal comes only with the first write
  // that needs memory.
  EXPECT_THROW(huge.Write("x", 1), EOutOfMemory);
  EXPECT_EQ(huge.Size(), 0);
  EXPECT_EQ(huge.Memory(), nullptr);
}

TEST(zkllStaticMemoryStream, WritesStopAtTheBufferEndsOnBothSides) {
  uint8_t area[12];
  std::memset(area, 0xEE, sizeof area);
  uint8_t* buffer = area + 2;  // 8 bytes with a guard byte pair on each side
  TzkStaticMemoryStream stream(buffer, 8);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Three of the eight bytes are left from position 5, so 1, 2, 3 land in area[7] to area[9] and
  // the rest of the ten is dropped. The guard bytes around the buffer prove that nothing spills
  // over.
  stream.SetPosition(5);
  EXPECT_EQ(stream.Write(ten, 10), 3);
  EXPECT_EQ(stream.Position(), 8);
  EXPECT_EQ(stream.Write(ten, 1), 0);  // at the end
  stream.SetPosition(-3);
  EXPECT_EQ(stream.Write(ten, 10), 0);  // never before the buffer
  EXPECT_EQ(Bytes(area, area + 12), B({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 0xEE, 0xEE}));
  StreamsExpectRaises<EWriteError>(
      [&] {
        // One byte still fits at position 7 but two are asked for, and WriteBuffer treats the
        // short write as an error.
        stream.SetPosition(7);
        stream.WriteBuffer(ten, 2);
      },
      "Stream write error");
  EXPECT_THROW(stream.SetSize(20), EStreamError);

  const char text[] = "hello";
  // The cast selects the constructor for constant memory, which makes the stream read-only: Write
  // returns 0 and does not move the position, so the read below still gets all five characters.
  TzkStaticMemoryStream readOnly(static_cast<const void*>(text), 5);
  EXPECT_EQ(readOnly.Write("J", 1), 0);
  char out[5];
  readOnly.ReadBuffer(out, 5);
  EXPECT_EQ(std::string(out, 5), "hello");
}

// ---- Tagged writer: golden bytes --------------------------------------------------

TEST(zkllWriter, IntegersTakeTheFewestBytes) {
  // The first byte is the tag: 2, 3, 4 and 19 announce a signed value of 1, 2, 4 and 8 bytes, low
  // byte first. The cases sit on both sides of each range end. For example, 128 no longer fits a
  // signed byte and is written as tag 3 with 80 00.
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, B({2, 0x00})},
      {127, B({2, 0x7F})},
      {-128, B({2, 0x80})},
      {128, B({3, 0x80, 0x00})},
      {-129, B({3, 0x7F, 0xFF})},
      {32767, B({3, 0xFF, 0x7F})},
      {-32768, B({3, 0x00, 0x80})},
      {32768, B({4, 0x00, 0x80, 0x00, 0x00})},
      {-32769, B({4, 0xFF, 0x7F, 0xFF, 0xFF})},
      {2147483647, B({4, 0xFF, 0xFF, 0xFF, 0x7F})},
      {-2147483647 - 1, B({4, 0x00, 0x00, 0x00, 0x80})},
      {2147483648, B({19, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0})},
      {-2147483649, B({19, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF})},
      {INT64_MIN, B({19, 0, 0, 0, 0, 0, 0, 0, 0x80})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Written([&](TzkWriter& w) { w.WriteInt64(c.value); })), Hex(c.bytes)) << c.value;
    // Within the 32-bit range both integer writers must give identical bytes, so a value's
    // encoding does not depend on which one wrote it.
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(Hex(Written([&](TzkWriter& w) { w.WriteInteger(static_cast<int32_t>(c.value)); })), Hex(c.bytes));
    }
    TzkMemoryStream stream;
    {
      TzkWriter w(stream);
      w.WriteInt64(c.value);
    }
    // The writer's destructor has left the stream at its end, so it has to be rewound before the
    // value is read back.
    stream.SetPosition(0);
    TzkReader r(stream);
    EXPECT_EQ(r.ReadInt64(), c.value);
  }
}

TEST(zkllWriter, FixedValuesAndIdentifiers) {
  struct Case {
    const char* name;
    std::function<void(TzkWriter&)> write;
    Bytes bytes;
  };
  // Floats are tag 5 and ten bytes of extended precision, low byte first: a 64-bit significand
  // with its leading one stored, then sign and exponent. So -2.5, which is -1.25 times 2, gives a
  // significand starting with A0 and the top word C000. Identifiers that spell false, true, null
  // or nil in any case shrink to a single tag, but only as whole words, as "Nils" shows. WriteStr
  // writes a length byte and no tag.
  const Case cases[] = {
      {"1.0", [](TzkWriter& w) { w.WriteFloat(1.0); }, B({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F})},
      {"-2.5", [](TzkWriter& w) { w.WriteFloat(-2.5); }, B({5, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0})},
      {"0.0", [](TzkWriter& w) { w.WriteFloat(0.0); }, B({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"False", [](TzkWriter& w) { w.WriteBoolean(false); }, B({8})},
      {"True", [](TzkWriter& w) { w.WriteBoolean(true); }, B({9})},
      {"ident false", [](TzkWriter& w) { w.WriteIdent("false"); }, B({8})},
      {"ident TRUE", [](TzkWriter& w) { w.WriteIdent("TRUE"); }, B({9})},
      {"ident null", [](TzkWriter& w) { w.WriteIdent("null"); }, B({0})},
      {"ident NIL", [](TzkWriter& w) { w.WriteIdent("NIL"); }, B({13})},
      {"ident Zelkor", [](TzkWriter& w) { w.WriteIdent("Zelkor"); }, Concat(B({7, 6}), Text("Zelkor"))},
      {"ident Nils", [](TzkWriter& w) { w.WriteIdent("Nils"); }, Concat(B({7, 4}), Text("Nils"))},
      {"list", [](TzkWriter& w) { w.WriteListBegin(); w.WriteListEnd(); }, B({1, 0})},
      {"signature", [](TzkWriter& w) { w.WriteSignature(); }, Text("TPF0")},
      {"raw", [](TzkWriter& w) { w.Write("\x01\x02", 2); }, B({1, 2})},
      {"short string", [](TzkWriter& w) { w.WriteStr("ab"); }, B({2, 'a', 'b'})},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Written(c.write)), Hex(c.bytes)) << c.name;
}

TEST(zkllWriter, StringTagsByLengthAndTheUtf8Rule) {
  // The two lengths straddle the limit of a one-byte length. 255 characters still use tag 6, while
  // 256 need tag 12 with a four-byte length, 00 01 00 00.
  const std::string s255(255, 'a');
  const std::string s256(256, 'b');
  struct Case {
    const char* name;
    std::function<void(TzkWriter&)> write;
    Bytes bytes;
  };
  const Case cases[] = {
      // The engine's own 8-bit writer: the characters as they are.
      {"ansi empty", [](TzkWriter& w) { w.WriteAnsiString(""); }, B({6, 0})},
      {"ansi 255", [&](TzkWriter& w) { w.WriteAnsiString(s255); }, Concat(B({6, 0xFF}), Text(s255))},
      {"ansi 256", [&](TzkWriter& w) { w.WriteAnsiString(s256); }, Concat(B({12, 0, 1, 0, 0}), Text(s256))},
      {"ansi e-acute", [](TzkWriter& w) { w.WriteAnsiString("caf\xE9"); }, B({6, 4, 'c', 'a', 'f', 0xE9})},
      // The run-time string writer: UTF-8 (tag 20) when that differs.
      {"string ascii", [](TzkWriter& w) { w.WriteString("abc"); }, B({6, 3, 'a', 'b', 'c'})},
      {"string 256", [&](TzkWriter& w) { w.WriteString(s256); }, Concat(B({12, 0, 1, 0, 0}), Text(s256))},
      {"string e-acute", [](TzkWriter& w) { w.WriteString("caf\xE9"); },
       B({20, 5, 0, 0, 0, 'c', 'a', 'f', 0xC3, 0xA9})},
      {"string euro", [](TzkWriter& w) { w.WriteString("\x80"); }, B({20, 3, 0, 0, 0, 0xE2, 0x82, 0xAC})},
      // The engine's wide writer: always tag 18.
      {"wide A e-acute", [](TzkWriter& w) { w.WriteWideString(u"A\u00E9"); }, B({18, 2, 0, 0, 0, 'A', 0, 0xE9, 0})},
      {"wide ascii", [](TzkWriter& w) { w.WriteWideString(u"ab"); }, B({18, 2, 0, 0, 0, 'a', 0, 'b', 0})},
      // The run-time wide writer: UTF-8 when shorter than two bytes a unit.
      {"rt wide ascii", [](TzkWriter& w) { w.TWriter::WriteWideString(u"abc"); }, B({6, 3, 'a', 'b', 'c'})},
      {"rt wide mixed", [](TzkWriter& w) { w.TWriter::WriteWideString(u"a\u00E9"); },
       B({20, 3, 0, 0, 0, 'a', 0xC3, 0xA9})},
      {"rt wide e-acute", [](TzkWriter& w) { w.TWriter::WriteWideString(u"\u00E9"); }, B({18, 1, 0, 0, 0, 0xE9, 0})},
      {"rt wide CJK", [](TzkWriter& w) { w.TWriter::WriteWideString(u"\u65E5\u672C"); },
       B({18, 2, 0, 0, 0, 0xE5, 0x65, 0x2C, 0x67})},
      {"rt wide empty", [](TzkWriter& w) { w.TWriter::WriteWideString(u""); }, B({18, 0, 0, 0, 0})},
      {"rt wide lone surrogate", [](TzkWriter& w) { w.TWriter::WriteWideString(u"abcd\xD800"); },
       B({18, 5, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 0x00, 0xD8})},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Written(c.write)), Hex(c.bytes)) << c.name;
}

// The buffer is handed to the stream only when the next bytes do not fit
// what is left of it, whole (a run at least the buffer's size goes
// straight through after it); bytes and order stay those written. With a
// 16-byte buffer each step below ends with the stream holding `flushed`.
TEST(zkllWriter, TheBufferGoesToTheStreamOnlyWhenTheNextBytesDoNotFit) {
  struct Step {
    const char* what;
    std::function<void(TWriter&)> write;
    Bytes bytes;
    int64_t flushed;
  };
  const Bytes ten = Text("0123456789");
  const Bytes twenty = Text("abcdefghijklmnopqrst");
  // Traced with 16 bytes: 10 + 5 + 1 fill the buffer exactly, and a full buffer is still not
  // flushed. The next tag pushes out those 16. With the integer, 4 bytes are then waiting; the run
  // of 20 sends them first and follows directly, giving 16 + 4 + 20 = 40. The short string (4) and
  // the identifier (12) fill the buffer again, and the last integer moves 16 more, to 56. A write
  // of zero bytes never triggers a flush.
  const Step steps[] = {
      {"ten raw bytes", [&](TWriter& w) { w.Write(ten.data(), 10); }, ten, 0},
      {"five tags fill 15", [](TWriter& w) { for (int i = 0; i < 5; ++i) w.WriteValue(vaList); }, B({1, 1, 1, 1, 1}), 0},
      {"a tag fills the buffer", [](TWriter& w) { w.WriteValue(vaNull); }, B({0}), 0},
      {"a tag past the end", [](TWriter& w) { w.WriteValue(vaTrue); }, B({9}), 16},
      {"an integer that fits", [](TWriter& w) { w.WriteInteger(300); }, B({3, 0x2C, 0x01}), 16},
      {"a run longer than the buffer", [&](TWriter& w) { w.Write(twenty.data(), 20); }, twenty, 40},
      {"a short string", [](TWriter& w) { w.WriteStr("abc"); }, B({3, 'a', 'b', 'c'}), 40},
      {"an identifier that fills it", [](TWriter& w) { w.WriteIdent("LongerName"); },
       Concat(B({7, 10}), Text("LongerName")), 40},
      {"an integer past the end", [](TWriter& w) { w.WriteInteger(100000); }, B({4, 0xA0, 0x86, 0x01, 0x00}), 56},
      {"nothing", [](TWriter& w) { w.Write("x", 0); }, {}, 56},
  };
  TzkMemoryStream stream;
  Bytes expected;
  {
    TWriter w(stream, 16);
    for (const Step& step : steps) {
      step.write(w);
      expected = Concat(expected, step.bytes);
      EXPECT_EQ(stream.Size(), step.flushed) << step.what;
      // Position counts the buffered bytes as well, so it runs ahead of the stream's size.
      EXPECT_EQ(w.Position(), static_cast<int64_t>(expected.size())) << step.what;
    }
  }
  // Checked after the scope, because the last five bytes reach the stream only through the
  // destructor.
  EXPECT_EQ(Hex(Contents(stream)), Hex(expected));
}

TEST(zkllWriter, RefusesTextItsLengthFieldCannotHold) {
  const std::string s256(256, 'x');
  TzkMemoryStream stream;
  TzkWriter writer(stream);
  // A valid value is already in the buffer, so the test can show that a refusal leaves earlier
  // output alone and adds neither a tag nor a part of the text. Both calls store the length in one
  // byte, which ends at 255.
  writer.WriteInteger(1);
  EXPECT_THROW(writer.WriteIdent(s256), EWriteError);
  EXPECT_THROW(writer.WriteStr(s256), EWriteError);
  writer.FlushBuffer();
  EXPECT_EQ(Contents(stream), B({2, 1}));  // nothing of the refused values
}

TEST(zkllWriter, FlushFailureRaisesAndTheDestructorOnlyReports) {
  // Static, so the handler lambda can reach it without a capture. It is cleared first because it
  // outlives one run of the test.
  static std::vector<std::string> reports;
  reports.clear();
  const auto previous = zkSetAssertReportHandler([](const std::string& m) { reports.push_back(m); });
  uint8_t buffer[4];
  {
    TzkStaticMemoryStream stream(buffer, 4);
    TzkWriter writer(stream);
    // The call succeeds although its 25 bytes can never fit into 4, since they only go to the
    // writer's buffer. The error appears at the flush.
    writer.WriteAnsiString("too long for four bytes");
    StreamsExpectRaises<EWriteError>([&] { writer.FlushBuffer(); }, "Stream write error");
    // Gives the destructor something to flush, so that its own failure can be observed.
    writer.WriteAnsiString("again too long");
  }  // the destructor's flush fails: reported, not raised
  // Restored before the ASSERT, which leaves the test on failure and would otherwise leave this
  // handler installed for later tests.
  zkSetAssertReportHandler(previous);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Stream write error"), std::string::npos);
}

// ---- Tagged reader ------------------------------------------------------------------

// A reader over a copy of `bytes`.
struct TReaderOver {
  explicit TReaderOver(const Bytes& bytes)
      : data(bytes), stream(static_cast<const void*>(data.data()), static_cast<int64_t>(data.size())), reader(stream) {}
  // The order of these members matters. They are built in this order, the stream points into data,
  // and the reader works on the stream, so each must exist before the next and outlive it.
  Bytes data;
  TzkStaticMemoryStream stream;
  TzkReader reader;
};

TEST(zkllReader, ReadsEveryValueBack) {
  const std::string longText(70000, 'q');
  std::u16string longWide(5000, u'\u00E9');
  TzkMemoryStream stream;
  {
    TzkWriter w(stream);
    // Strings from WriteStr and raw bytes from Write carry no tag, so they can only be read back
    // by a caller that knows they come next. The reads below therefore repeat this order exactly.
    w.WriteSignature();
    w.WriteListBegin();
    w.WriteInteger(-5);
    w.WriteInt64(int64_t{1} << 40);
    w.WriteBoolean(true);
    w.WriteFloat(3.25);
    w.WriteIdent("Zelkor");
    w.WriteIdent("nil");
    w.WriteAnsiString(longText);
    w.WriteWideString(longWide);
    w.WriteString("caf\xE9");
    w.WriteStr("short");
    w.Write("RAW", 3);
    w.WriteListEnd();
  }
  stream.SetPosition(0);
  TzkReader r(stream);
  r.ReadSignature();
  r.ReadListBegin();
  EXPECT_FALSE(r.EndOfList());
  EXPECT_EQ(r.ReadInteger(), -5);
  EXPECT_EQ(r.ReadInt64(), int64_t{1} << 40);
  EXPECT_TRUE(r.ReadBoolean());
  // NextValue only looks at the tag. The value is still there for ReadFloat on the next line, and
  // the same holds for EndOfList before ReadListEnd.
  EXPECT_EQ(r.NextValue(), vaExtended);
  EXPECT_EQ(r.ReadFloat(), 3.25);
  EXPECT_EQ(r.ReadIdent(), "Zelkor");
  EXPECT_EQ(r.ReadIdent(), "nil");
  EXPECT_EQ(r.ReadString(), longText);
  EXPECT_EQ(r.ReadWideString(), longWide);
  EXPECT_EQ(r.NextValue(), vaUTF8String);
  EXPECT_EQ(r.ReadString(), "caf\xE9");
  EXPECT_EQ(r.ReadStr(), "short");
  char raw[3];
  r.Read(raw, 3);
  EXPECT_EQ(std::string(raw, 3), "RAW");
  EXPECT_TRUE(r.EndOfList());
  r.ReadListEnd();
  EXPECT_EQ(r.BytesRemaining(), 0);
  StreamsExpectRaises<EReadError>([&] { r.NextValue(); }, "Stream read error");
}

TEST(zkllReader, CrossReadsBetweenStringAndNumberForms) {
  struct Case {
    const char* name;
    std::function<void(TzkWriter&)> write;
    std::function<std::string(TzkReader&)> read;
    std::string expected;
  };
  // Turns wide text into a plain string so that one table can hold all expectations. Units below
  // 0x100 become one character, others their number in brackets: the euro sign, 0x20AC, appears as
  // "<8364>".
  auto wide = [](TzkReader& r) {
    std::u16string w = r.ReadWideString();
    std::string out;
    for (char16_t c : w) out += c < 0x100 ? std::string(1, static_cast<char>(c)) : zkFormat("<%d>", int{c});
    return out;
  };
  auto ansi = [](TzkReader& r) { return r.ReadString(); };
  auto number = [](TzkReader& r) { return std::to_string(r.ReadFloat()); };
  auto int64 = [](TzkReader& r) { return std::to_string(r.ReadInt64()); };
  auto ident = [](TzkReader& r) { return r.ReadIdent(); };
  // The reader converts by the tag it finds, not by the call that wrote the value. Characters
  // without an 8-bit counterpart become "?", integers of any width are accepted as floats, and
  // single-byte tags come back as identifiers in a fixed spelling, so "NULL" returns as "Null".
  const Case cases[] = {
      {"6 as wide", [](TzkWriter& w) { w.WriteAnsiString("caf\xE9"); }, wide, "caf\xE9"},
      {"12 as wide", [](TzkWriter& w) { w.WriteAnsiString(std::string(300, 'z')); }, wide, std::string(300, 'z')},
      {"18 as ansi", [](TzkWriter& w) { w.WriteWideString(u"caf\u00E9"); }, ansi, "caf\xE9"},
      {"18 unmappable as ansi", [](TzkWriter& w) { w.WriteWideString(u"x\u65E5"); }, ansi, "x?"},
      {"20 as ansi", [](TzkWriter& w) { w.WriteString("\x80uro"); }, ansi, "\x80uro"},
      {"20 as wide", [](TzkWriter& w) { w.WriteString("\x80uro"); }, wide, "<8364>uro"},
      {"rt wide 20 as wide", [](TzkWriter& w) { w.TWriter::WriteWideString(u"a\u65E5bcdefg"); }, wide, "a<26085>bcdefg"},
      {"int8 as float", [](TzkWriter& w) { w.WriteInteger(-7); }, number, std::to_string(-7.0)},
      {"int32 as float", [](TzkWriter& w) { w.WriteInteger(100000); }, number, std::to_string(100000.0)},
      {"int64 as float", [](TzkWriter& w) { w.WriteInt64(int64_t{1} << 40); }, number, std::to_string(1099511627776.0)},
      {"int16 as int64", [](TzkWriter& w) { w.WriteInteger(-300); }, int64, "-300"},
      {"False as ident", [](TzkWriter& w) { w.WriteBoolean(false); }, ident, "False"},
      {"True as ident", [](TzkWriter& w) { w.WriteBoolean(true); }, ident, "True"},
      {"Null as ident", [](TzkWriter& w) { w.WriteIdent("NULL"); }, ident, "Null"},
  };
  for (const Case& c : cases) {
    TReaderOver over(Written(c.write));
    EXPECT_EQ(c.read(over.reader), c.expected) << c.name;
    // A conversion must also consume the value completely, or the next read would start in the
    // middle of it.
    EXPECT_EQ(over.reader.BytesRemaining(), 0) << c.name;
  }
}

TEST(zkllReader, AValueOfAnotherKindIsAnInvalidPropertyValue) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(TzkReader&)> read;
  };
  // The tag alone decides. The 64-bit zero is refused by ReadInteger even though the number would
  // fit. SkipValue accepts the known kinds and refuses only tags it cannot measure, such as 21 and
  // 255.
  const Case cases[] = {
      {"int64 as integer", B({19, 0, 0, 0, 0, 0, 0, 0, 0}), [](TzkReader& r) { r.ReadInteger(); }},
      {"string as integer", B({6, 0}), [](TzkReader& r) { r.ReadInteger(); }},
      {"integer as boolean", B({2, 1}), [](TzkReader& r) { r.ReadBoolean(); }},
      {"string as float", B({6, 0}), [](TzkReader& r) { r.ReadFloat(); }},
      {"ident as string", B({7, 1, 'a'}), [](TzkReader& r) { r.ReadString(); }},
      {"string as ident", B({6, 1, 'a'}), [](TzkReader& r) { r.ReadIdent(); }},
      {"boolean as wide", B({9}), [](TzkReader& r) { r.ReadWideString(); }},
      {"list end as list begin", B({0}), [](TzkReader& r) { r.ReadListBegin(); }},
      {"list begin as list end", B({1}), [](TzkReader& r) { r.ReadListEnd(); }},
      {"unknown tag skipped", B({21}), [](TzkReader& r) { r.SkipValue(); }},
      {"tag 255 skipped", B({255}), [](TzkReader& r) { r.SkipValue(); }},
  };
  for (const Case& c : cases) {
    TReaderOver over(c.bytes);
    StreamsExpectRaises<EReadError>([&] { c.read(over.reader); }, "Invalid property value");
  }
}

TEST(zkllReader, EveryTruncatedValueIsAStreamReadError) {
  // Complete encodings; every proper prefix must fail cleanly.
  const std::vector<std::pair<const char*, std::function<void(TzkWriter&)>>> values = {
      {"int16", [](TzkWriter& w) { w.WriteInteger(1000); }},
      {"int32", [](TzkWriter& w) { w.WriteInteger(100000); }},
      {"int64", [](TzkWriter& w) { w.WriteInt64(int64_t{1} << 40); }},
      {"float", [](TzkWriter& w) { w.WriteFloat(1.5); }},
      {"ident", [](TzkWriter& w) { w.WriteIdent("Zelkor"); }},
      {"ansi", [](TzkWriter& w) { w.WriteAnsiString("hello"); }},
      {"long ansi", [](TzkWriter& w) { w.WriteAnsiString(std::string(300, 'h')); }},
      {"wide", [](TzkWriter& w) { w.WriteWideString(u"hello"); }},
      {"utf8", [](TzkWriter& w) { w.WriteString("h\xE9llo"); }},
  };
  const std::vector<std::pair<const char*, std::function<void(TzkReader&)>>> readers = {
      {"skip", [](TzkReader& r) { r.SkipValue(); }},
      {"string", [](TzkReader& r) { r.ReadString(); }},
      {"wide", [](TzkReader& r) { r.ReadWideString(); }},
      {"float", [](TzkReader& r) { r.ReadFloat(); }},
      {"ident", [](TzkReader& r) { r.ReadIdent(); }},
  };
  for (const auto& [name, write] : values) {
    const Bytes full = Written(write);
    // Runs from the empty input up to one byte short of the full value. The full value is left out
    // because the matching readers would succeed on it.
    for (size_t n = 0; n < full.size(); ++n) {
      for (const auto& [readName, read] : readers) {
        TReaderOver over(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(n)));
        try {
          read(over.reader);
          ADD_FAILURE() << name << " cut to " << n << " read by " << readName;
        } catch (const EReadError& e) {
          // A prefix may stop at the tag, which is the wrong kind for some
          // readers; everything else is a truncation.
          const bool ok = e.Message() == "Stream read error" || e.Message() == "Invalid property value";
          EXPECT_TRUE(ok) << name << " " << n << " " << readName << ": " << e.Message();
          // Skipping accepts each of these tags, so once the tag is present the only correct
          // complaint is the missing data. The name is compared as a std::string because comparing
          // two char pointers would compare addresses.
          if (n > 0 && readName == std::string("skip")) {
            EXPECT_EQ(e.Message(), "Stream read error") << name << n;
          }
        }
      }
    }
  }
}

TEST(zkllReader, LengthsBeyondTheStreamFailWithoutAllocating) {
  // The announced length has to be checked against the bytes left before memory is requested. An
  // allocation failure would be another exception type and would fail the test. For tag 18 the
  // length counts units, so 0x7FFFFFFF of them mean 4294967294 bytes, which a signed 32-bit
  // product cannot hold.
  const Bytes cases[] = {
      B({12, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),   // 2 GB string
      B({12, 0xFF, 0xFF, 0xFF, 0xFF}),        // "negative" length
      B({18, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}),  // 2 G wide characters
      B({20, 0x00, 0x00, 0x00, 0x40}),        // 1 GB of UTF-8
      B({6, 200, 'a', 'b'}),
      B({7, 10, 'a'}),
  };
  for (const Bytes& bytes : cases) {
    {
      TReaderOver over(bytes);
      StreamsExpectRaises<EReadError>([&] { over.reader.SkipValue(); }, "Stream read error");
    }
    TReaderOver over(bytes);
    // The reader has to match the tag, otherwise the error would be about the wrong kind of value
    // and the length would never be looked at.
    const bool ident = bytes[0] == 7;
    StreamsExpectRaises<EReadError>(
        [&] {
          if (ident)
            over.reader.ReadIdent();
          else if (bytes[0] == 18)
            over.reader.ReadWideString();
          else
            over.reader.ReadString();
        },
        "Stream read error");
  }
  TReaderOver over(B({1, 2}));
  // Two wide characters need four bytes and only two are there.
  StreamsExpectRaises<EReadError>([&] { over.reader.ReadWideChars(2); }, "Stream read error");
  // Too few bytes for a signature count as a wrong format, not as a read error, just like four
  // wrong bytes below.
  StreamsExpectRaises<EReadError>([&] { over.reader.ReadSignature(); }, "Invalid stream format");
  TReaderOver wrong(Text("TPF1"));
  StreamsExpectRaises<EReadError>([&] { wrong.reader.ReadSignature(); }, "Invalid stream format");
}

TEST(zkllReader, SkipsEveryKindOfValueWhole) {
  // Each value is followed by the integer 42, which must be read next.
  const Bytes values[] = {
      B({0}), B({8}), B({9}), B({13}),
      B({2, 1}), B({3, 1, 2}), B({4, 1, 2, 3, 4}), B({19, 1, 2, 3, 4, 5, 6, 7, 8}),
      B({5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}),
      B({6, 2, 'a', 'b'}), B({7, 1, 'x'}), B({12, 1, 0, 0, 0, 'a'}),
      B({18, 2, 0, 0, 0, 'a', 0, 'b', 0}), B({20, 2, 0, 0, 0, 0xC3, 0xA9}),
      B({10, 3, 0, 0, 0, 1, 2, 3}),                      // binary
      B({11, 2, 'a', 'b', 1, 'c', 0}),                    // set
      B({15, 1, 2, 3, 4}), B({16, 1, 2, 3, 4, 5, 6, 7, 8}), B({17, 1, 2, 3, 4, 5, 6, 7, 8}),
      B({1, 2, 5, 1, 6, 0, 0, 9, 0}),                     // nested lists
      // A collection: an item with an order value and one property, an item
      // without, then the end.
      B({14, 2, 3, 1, 1, 'p', 9, 0, 1, 1, 'q', 6, 1, 'z', 0, 0}),
  };
  for (const Bytes& v : values) {
    // The trailing integer detects a skip that is too short or too long. In the nested lists, 6, 0
    // is an empty string, so its zero is a length and must not be taken for the end of the list.
    // In the collection, 2, 3 is the order value, 1 opens the item, 1, 'p', 9 is a property named
    // p with the value True, and 0 closes the item.
    TReaderOver over(Concat(v, B({2, 42})));
    over.reader.SkipValue();
    EXPECT_EQ(over.reader.ReadInteger(), 42) << Hex(v);
  }
}

TEST(zkllReader, NestingIsBoundedWhenSkipping) {
  // Builds that many list starts followed by as many list ends, so depth 2 gives 1, 1, 0, 0. The
  // input is complete, and only its depth can be a reason to refuse it.
  auto nested = [](int depth) {
    Bytes b(2 * static_cast<size_t>(depth), 0);
    std::fill_n(b.begin(), depth, 1);
    return b;
  };
  {
    TReaderOver over(nested(zkMaxValueNesting));
    over.reader.SkipValue();
    EXPECT_EQ(over.reader.BytesRemaining(), 0);
  }
  TReaderOver over(nested(zkMaxValueNesting + 1));
  StreamsExpectRaises<EReadError>([&] { over.reader.SkipValue(); }, "Invalid stream format");
  // Fails at the second byte already: inside a collection, 14 is neither an order value nor the
  // start of an item.
  TReaderOver deep(Bytes(100000, 14));  // collections in collections
  StreamsExpectRaises<EReadError>([&] { deep.reader.SkipValue(); }, "Invalid property value");
  // These lists are never closed. The format error instead of a read error shows that the depth
  // limit stops the skipping long before the input runs out.
  TReaderOver deepLists(Bytes(100000, 1));
  StreamsExpectRaises<EReadError>([&] { deepLists.reader.SkipValue(); }, "Invalid stream format");
}

TEST(zkllReader, GivesBackWhatItReadAheadSoTheStreamContinuesAfterTheLastValue) {
  TzkMemoryStream stream;
  {
    TzkWriter w(stream);
    w.WriteInteger(7);
    w.WriteAnsiString("next");
  }
  stream.SetPosition(0);
  {
    TzkReader r(stream);
    EXPECT_EQ(r.ReadInteger(), 7);
    // Tag and one value byte have been consumed. The reader may have taken more from the stream
    // into its buffer, but its position counts only what was handed out.
    EXPECT_EQ(r.Position(), 2);
  }
  // The destructor has moved the stream back to just behind the integer, which lets a second
  // reader start at the string. FlushBuffer below does the same without ending the reader.
  EXPECT_EQ(stream.Position(), 2);
  {
    TzkReader r(stream);
    EXPECT_EQ(r.ReadString(), "next");
    r.FlushBuffer();
    EXPECT_EQ(stream.Position(), stream.Size());
  }
  // The writer's position counts what it still holds.
  TzkMemoryStream out;
  TzkWriter w(out);
  w.WriteInteger(100000);
  // 100000 takes a tag and four bytes, all still in the writer's buffer, so the stream is empty
  // until the flush.
  EXPECT_EQ(w.Position(), 5);
  EXPECT_EQ(out.Size(), 0);
  w.FlushBuffer();
  EXPECT_EQ(out.Size(), 5);
}

TEST(zkllReader, ManyValuesAcrossBufferBoundariesRoundTrip) {
  // A fixed seed keeps the data, and so any failure, repeatable.
  std::mt19937 rng(3);
  std::vector<int64_t> ints;
  std::vector<std::string> texts;
  TzkMemoryStream stream;
  {
    TzkWriter w(stream);
    for (int i = 0; i < 20000; ++i) {
      const int64_t v = static_cast<int64_t>(rng()) - (int64_t{1} << 31) + (i % 3 == 0 ? int64_t(rng()) << 20 : 0);
      // The shift by 0 to 39 bits spreads the numbers over all magnitudes, so all four integer
      // widths occur. The texts of 0 to 699 characters likewise need both the short and the long
      // string tag.
      ints.push_back(v >> (rng() % 40));
      w.WriteInt64(ints.back());
      texts.emplace_back(rng() % 700, static_cast<char>('a' + i % 26));
      w.WriteAnsiString(texts.back());
    }
  }
  stream.SetPosition(0);
  TzkReader r(stream);
  for (size_t i = 0; i < ints.size(); ++i) {
    // ASSERT rather than EXPECT, because after one wrong value the reader may be out of step and
    // the remaining comparisons would say nothing.
    ASSERT_EQ(r.ReadInt64(), ints[i]) << i;
    ASSERT_EQ(r.ReadString(), texts[i]) << i;
  }
}

// ---- Fuzzing the reader ---------------------------------------------------------------

// Reads values from arbitrary bytes the way a stream consumer would: by the
// next tag, with the reader that fits it or a wrong one, or by skipping.
// Returns normally or raises EReadError; anything else is a fault.
void ReadArbitrary(const uint8_t* data, size_t size, uint32_t choice) {
  TzkStaticMemoryStream stream(static_cast<const void*>(data), static_cast<int64_t>(size));
  TzkReader r(stream);
  // The count limit is needed as well as the end check, since some choices consume nothing: a raw
  // read of 0 bytes or 0 wide characters leaves BytesRemaining unchanged.
  for (int n = 0; n < 1000 && r.BytesRemaining() > 0; ++n) {
    // A small generator in wrapping unsigned arithmetic, so the same start value always gives the
    // same sequence of reads. The method is picked from the upper bits because the lowest bits of
    // such a generator repeat after very few steps.
    choice = choice * 1103515245u + 12345u;
    switch ((choice >> 16) % 12) {
      case 0: r.SkipValue(); break;
      case 1: r.ReadInteger(); break;
      case 2: r.ReadInt64(); break;
      case 3: r.ReadFloat(); break;
      case 4: r.ReadString(); break;
      case 5: r.ReadWideString(); break;
      case 6: r.ReadIdent(); break;
      case 7: r.ReadBoolean(); break;
      case 8: if (r.EndOfList()) r.ReadListEnd(); else r.ReadListBegin(); break;
      case 9: r.ReadStr(); break;
      case 10: r.ReadWideChars(choice % 9); break;
      default: {
        uint8_t raw[16];
        // The remainder is at most 16, the size of raw.
        r.Read(raw, choice % 17);
      }
    }
  }
}

// A libFuzzer-style entry: never crashes, leaks or raises anything but the
// stream's read error.
int TaggedReaderFuzzEntry(const uint8_t* data, size_t size) {
  for (uint32_t choice = 0; choice < 4; ++choice) {
    // The try sits inside the loop, so a read error ends only this sequence and the other start
    // values still get their turn on the same input. Any other exception leaves the function and
    // is reported by the caller.
    try {
      ReadArbitrary(data, size, choice);
    } catch (const EReadError&) {
    }
  }
  return 0;
}

TEST(zkllReaderFuzz, RandomAndMutatedInputsOnlyEverRaiseReadErrors) {
  std::mt19937 rng(20706);
  // A valid stream with one value of every kind, as a mutation seed.
  const Bytes seed = Written([](TzkWriter& w) {
    w.WriteSignature();
    w.WriteListBegin();
    w.WriteInteger(-3);
    w.WriteInteger(1000);
    w.WriteInteger(100000);
    w.WriteInt64(int64_t{1} << 40);
    w.WriteFloat(2.5);
    w.WriteBoolean(true);
    w.WriteIdent("Zelkor");
    w.WriteIdent("nil");
    w.WriteAnsiString("abc");
    w.WriteAnsiString(std::string(300, 'L'));
    w.WriteWideString(u"w\u00E9");
    w.WriteString("u\xE9");
    w.WriteListEnd();
  });
  // Adds the kinds that the calls above do not produce: binary, set, collection and the fixed-size
  // tags 15, 16 and 17. Each is well formed, so mutations start from input that a reader can get
  // deep into.
  Bytes extra = B({10, 2, 0, 0, 0, 1, 2, 11, 1, 'a', 0, 14, 1, 1, 'p', 2, 1, 0, 0, 15, 1, 2, 3, 4, 16, 0, 0, 0, 0, 0, 0, 0, 0, 17,
                   0, 0, 0, 0, 0, 0, 0, 0});
  const Bytes seed2 = Concat(seed, extra);
  for (int round = 0; round < 20000; ++round) {
    Bytes input;
    if (round % 2 == 0) {
      // Random bytes, mostly small values so that tags and lengths hit.
      const size_t n = rng() % 48;
      // About three in four bytes are drawn from 0 to 21, which covers the tags 0 to 20 and one
      // unknown tag. Evenly spread bytes would mostly be refused at the first tag.
      for (size_t i = 0; i < n; ++i) input.push_back(static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 22));
    } else {
      input = seed2;
      const int mutations = 1 + static_cast<int>(rng() % 6);
      // A cut at position 0 empties the input, and the loop must then stop because the remainder
      // by a size of zero is undefined.
      for (int m = 0; m < mutations && !input.empty(); ++m) {
        const size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = static_cast<uint8_t>(rng()); break;
          case 1: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: input.resize(at); break;
          default: input.insert(input.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng() % 22));
        }
      }
    }
    try {
      TaggedReaderFuzzEntry(input.data(), input.size());
    } catch (const std::exception& e) {
      // Prints the whole input as hex, so a failing case can be replayed without running the
      // rounds before it.
      FAIL() << "raised " << zkExceptionClassName(e) << ": " << e.what() << " for " << Hex(input);
    }
  }
}

}  // namespace
