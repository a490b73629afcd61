/*
 * Turns middleware messages into bytes and back. TmwWriter appends little-endian numbers, counted
 * UTF-16 text and tagged values to one growing buffer, and TmwReader walks a received body, with
 * every read bounded by the bytes left. The message functions put these together field by field,
 * so an encoder and its decoder must keep the same order and must change together. A large answer
 * becomes several bodies, which the receiver joins by decoding them in sequence into one
 * TmwAnswer. zkmwFrame finally wraps a body with its length and checksum.
 */
#include "zkmwProtocol.h"

#include <array>
#include <cstring>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllTypes.h"

namespace {

// Value kinds on the wire.
enum TmwValueKind : uint8_t {
  // These numbers are the first byte of each encoded value, written by TmwWriter::Value and
  // switched on by TmwReader::Value. Renumbering one makes peers that use the old numbers misread
  // values.
  vkUnassigned = 0,
  vkNull = 1,
  vkShortInt = 2,
  vkByte = 3,
  vkSmallInt = 4,
  vkWord = 5,
  vkInteger = 6,
  vkLongWord = 7,
  vkInt64 = 8,
  vkUInt64 = 9,
  vkSingle = 10,
  vkDouble = 11,
  vkCurrency = 12,
  vkDateTime = 13,
  vkBoolean = 14,
  vkBytes = 15,
  vkText = 16,
  vkArray = 17,
};

// 8-bit text to UTF-16. A single-byte code page converts byte by byte, so
// each thread keeps the 256 characters of the current one (taken from the
// language layer once) and maps through them.
std::u16string AnsiToWide(std::string_view text) {
  // Being thread_local, the table needs no lock.
  struct TTable {
    // -1 marks a table not filled yet, so the first call on a thread builds it.
    int CodePage = -1;
    std::array<char16_t, 256> Wide{};
  };
  thread_local TTable table;
  const int codePage = zkGetDefaultCodePage();
  // In a multi-byte page one character may span several bytes, so mapping byte by byte would split
  // it; the whole text is converted instead.
  if (zkIsMultiByteCodePage(codePage)) return zkAnsiToWide(text);
  if (table.CodePage != codePage) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      const std::u16string one = zkAnsiToWide(std::string_view(&byte, 1));
      if (one.size() != 1) return zkAnsiToWide(text);
      table.Wide[static_cast<size_t>(b)] = one[0];
    }
    table.CodePage = codePage;
  }
  std::u16string wide(text.size(), u'\0');
  // The cast matters where char is signed: byte 0xE9 would otherwise be a negative index.
  for (size_t i = 0; i < text.size(); ++i) wide[i] = table.Wide[static_cast<unsigned char>(text[i])];
  return wide;
}

// Being noreturn lets callers such as TmwReader::Value end in this call without returning a value.
[[noreturn]] void Malformed(std::string_view what) {
  throw EmwProtocolError(zkFormat("Malformed middleware message: %s", std::string(what)));
}

// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes.
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the CRC of each single byte, worked out bit by bit with the reflected CRC-32
// polynomial. For 0x80, seven shifts bring the bit down to 1 and the eighth step gives 0xEDB88320.
TCrcTables MakeCrcTables() noexcept {
  TCrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    // Appends one more zero byte to the entry of the previous table, so table k - 1 must be
    // complete before table k.
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

}  // namespace

// The value is inverted on entry and again on exit, so the result for one piece can be passed as
// crc to continue over the next piece. With size 0 the data pointer is not read and crc comes back
// unchanged.
uint32_t zkmwCrc32(const void* data, size_t size, uint32_t crc) noexcept {
  // Built on the first call; C++ makes the initialization of a function's static run once even
  // when threads race.
  static const TCrcTables t = MakeCrcTables();
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    // The running CRC is mixed into the first four bytes only. The first byte, the low one of lo,
    // has seven more after it in the block and so uses table 7, while the last uses table 0.
    const uint32_t lo = zkLoadLE32(p) ^ crc;
    const uint32_t hi = zkLoadLE32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  // The up to seven bytes left over go through table 0 one at a time.
  for (; size > 0; ++p, --size) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// ---- Writer

// Each grows the buffer and stores in place.
void TmwWriter::U16(uint16_t v) {
  // The store address is taken after the resize, which may move the buffer.
  bytes_.resize(bytes_.size() + 2);
  zkStoreLE16(bytes_.data() + bytes_.size() - 2, v);
}

void TmwWriter::U32(uint32_t v) {
  bytes_.resize(bytes_.size() + 4);
  zkStoreLE32(bytes_.data() + bytes_.size() - 4, v);
}

void TmwWriter::U64(uint64_t v) {
  bytes_.resize(bytes_.size() + 8);
  zkStoreLE64(bytes_.data() + bytes_.size() - 8, v);
}

// Gives the same bytes as WideText: a 32-bit count of UTF-16 units, then the units. "AB" becomes
// 02 00 00 00 41 00 42 00.
void TmwWriter::Text(std::string_view text) {
  // ASCII is the same in every code page: widened here, the rest through
  // the language layer.
  for (char c : text) {
    // Nothing has been written when the first non-ASCII byte turns up, so WideText can take over
    // the whole text without undoing anything.
    if (static_cast<unsigned char>(c) >= 0x80) {
      WideText(AnsiToWide(text));
      return;
    }
  }
  // The limit is halved because each character takes two bytes.
  if (text.size() > kmwMaxFrameSize / 2) throw EmwException("Text too long for a middleware message");
  U32(static_cast<uint32_t>(text.size()));
  const size_t at = bytes_.size();
  bytes_.resize(at + 2 * text.size());
  uint8_t* p = bytes_.data() + at;
  for (size_t i = 0; i < text.size(); ++i) {
    p[2 * i] = static_cast<uint8_t>(text[i]);
    p[2 * i + 1] = 0;
  }
}

void TmwWriter::WideText(std::u16string_view text) {
  if (text.size() > kmwMaxFrameSize / 2) throw EmwException("Text too long for a middleware message");
  U32(static_cast<uint32_t>(text.size()));
  const size_t at = bytes_.size();
  bytes_.resize(at + 2 * text.size());
  uint8_t* p = bytes_.data() + at;
  for (size_t i = 0; i < text.size(); ++i) zkStoreLE16(p + 2 * i, static_cast<uint16_t>(text[i]));
}

// Writes a kind byte and then a payload whose layout depends on it. Array items go through the
// same method, so each carries its own kind and an array may mix types.
void TmwWriter::Value(const TzkVariant& value, int depth) {
  const TVarType type = value.VarType();
  if (value.IsByteArray()) {
    const std::vector<uint8_t>& b = value.Bytes();
    if (b.size() > kmwMaxFrameSize) throw EmwException("Value too large for a middleware message");
    U8(vkBytes);
    U32(static_cast<uint32_t>(b.size()));
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return;
  }
  if (value.IsVariantArray()) {
    // TmwReader::Value refuses arrays at the same depth, so what is written here does not exceed
    // what the reader accepts.
    if (depth >= kmwMaxValueDepth) throw EmwException("Value arrays nested too deeply");
    U8(vkArray);
    U32(static_cast<uint32_t>(value.ArrayCount()));
    for (const TzkVariant& item : value.Items()) Value(item, depth + 1);
    return;
  }
  switch (type) {
    case varEmpty: U8(vkUnassigned); return;
    case varNull: U8(vkNull); return;
    // Signed integers travel as their bit pattern: a ShortInt of -1 goes out as 0xFF, and the
    // reader's cast to int8_t makes it -1 again.
    case varShortInt: U8(vkShortInt); U8(static_cast<uint8_t>(value.IntegerBits())); return;
    case varByte: U8(vkByte); U8(static_cast<uint8_t>(value.IntegerBits())); return;
    case varSmallint: U8(vkSmallInt); U16(static_cast<uint16_t>(value.IntegerBits())); return;
    case varWord: U8(vkWord); U16(static_cast<uint16_t>(value.IntegerBits())); return;
    case varInteger: U8(vkInteger); U32(static_cast<uint32_t>(value.IntegerBits())); return;
    case varLongWord: U8(vkLongWord); U32(static_cast<uint32_t>(value.IntegerBits())); return;
    case varInt64: U8(vkInt64); U64(static_cast<uint64_t>(value.AsInt64())); return;
    case varUInt64: U8(vkUInt64); U64(value.AsUInt64()); return;
    case varSingle: {
      const float f = value.AsSingle();
      uint32_t bits;
      // Copying the bits keeps the exact value, with no conversion to text or rounding.
      std::memcpy(&bits, &f, 4);
      U8(vkSingle);
      U32(bits);
      return;
    }
    case varDouble:
    case varDate: {
      const double d = type == varDate ? value.AsDate() : value.AsDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      U8(type == varDate ? vkDateTime : vkDouble);
      U64(bits);
      return;
    }
    // The raw integer is sent rather than a floating-point value, so no digits are lost.
    case varCurrency: U8(vkCurrency); U64(static_cast<uint64_t>(value.AsCurrency().Raw)); return;
    case varBoolean: U8(vkBoolean); U8(value.AsBoolean() ? 1 : 0); return;
    // Both string types share vkText, so an 8-bit string arrives as a wide string; its original
    // type is not kept.
    case varString: U8(vkText); Text(value.AnsiValue()); return;
    case varOleStr: U8(vkText); WideText(value.WideValue()); return;
    default:
      throw EmwException(zkFormat("A value of type %s cannot be sent", value.TypeName()));
  }
}

// ---- Reader

const uint8_t* TmwReader::Take(size_t n) {
  if (n > left_) Malformed("truncated");
  const uint8_t* p = p_;
  p_ += n;
  left_ -= n;
  return p;
}

uint8_t TmwReader::U8() { return *Take(1); }
uint16_t TmwReader::U16() { return zkLoadLE16(Take(2)); }
uint32_t TmwReader::U32() { return zkLoadLE32(Take(4)); }
uint64_t TmwReader::U64() { return zkLoadLE64(Take(8)); }

// Rejects a count that the remaining bytes cannot hold, so callers can reserve memory for it. With
// 12 bytes left and items of at least 5, a count of 2 passes and 3 fails. A minItemSize of 0 skips
// the check.
uint32_t TmwReader::Count(size_t minItemSize) {
  const uint32_t n = U32();
  if (minItemSize > 0 && n > left_ / minItemSize) Malformed("count beyond the message");
  return n;
}

std::u16string TmwReader::WideText() {
  const uint32_t n = Count(2);
  const uint8_t* p = Take(size_t{n} * 2);
  std::u16string text(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(zkLoadLE16(p + 2 * i));
  return text;
}

// Pure ASCII is narrowed unit by unit; one unit from 0x80 up sends the whole text through the code
// page conversion.
std::string TmwReader::Text() {
  std::u16string wide = WideText();
  for (char16_t c : wide) {
    if (c >= 0x80) return zkWideToAnsi(wide);
  }
  return std::string(wide.begin(), wide.end());
}

TzkVariant TmwReader::Value(int depth) {
  const uint8_t kind = U8();
  switch (kind) {
    case vkUnassigned: return TzkVariant();
    case vkNull: return TzkVariant::Null();
    case vkShortInt: return TzkVariant::FromShortInt(static_cast<int8_t>(U8()));
    case vkByte: return TzkVariant::FromByte(U8());
    case vkSmallInt: return TzkVariant::FromSmallInt(static_cast<int16_t>(U16()));
    case vkWord: return TzkVariant::FromWord(U16());
    case vkInteger: return TzkVariant::FromInteger(static_cast<int32_t>(U32()));
    case vkLongWord: return TzkVariant::FromLongWord(U32());
    case vkInt64: return TzkVariant::FromInt64(static_cast<int64_t>(U64()));
    case vkUInt64: return TzkVariant::FromUInt64(U64());
    case vkSingle: {
      const uint32_t bits = U32();
      float f;
      std::memcpy(&f, &bits, 4);
      return TzkVariant::FromSingle(f);
    }
    case vkDouble:
    case vkDateTime: {
      const uint64_t bits = U64();
      double d;
      std::memcpy(&d, &bits, 8);
      return kind == vkDouble ? TzkVariant::FromDouble(d) : TzkVariant::FromDate(d);
    }
    case vkCurrency: return TzkVariant::FromCurrency(Currency::FromRaw(static_cast<int64_t>(U64())));
    case vkBoolean: {
      const uint8_t b = U8();
      // Other values are refused rather than taken as true, so each Boolean has one encoding.
      if (b > 1) Malformed("Boolean value other than 0 or 1");
      return TzkVariant::FromBoolean(b != 0);
    }
    case vkBytes: {
      const uint32_t n = Count(1);
      const uint8_t* p = Take(n);
      return TzkVariant::FromByteArray(p, n);
    }
    case vkText: return TzkVariant::FromWideString(WideText());
    case vkArray: {
      // Bounds the recursion, which the received bytes would otherwise control.
      if (depth >= kmwMaxValueDepth) Malformed("value arrays nested too deeply");
      // The smallest item is a lone kind byte, such as vkNull.
      const uint32_t n = Count(1);
      std::vector<TzkVariant> items;
      items.reserve(n);
      for (uint32_t i = 0; i < n; ++i) items.push_back(Value(depth + 1));
      return TzkVariant::FromArray(std::move(items));
    }
    default:
      Malformed(zkFormat("unknown value kind %d", static_cast<int>(kind)));
  }
}

// Called last by each message decoder, so a body with extra bytes is rejected instead of being
// partly understood.
void TmwReader::ExpectEnd() const {
  if (left_ != 0) Malformed("bytes after the end");
}

// ---- Messages

namespace {

// Consumes the type byte, so the caller goes on with the first field after it.
void ExpectType(TmwReader& r, TmwMessageType type) {
  const uint8_t t = r.U8();
  if (t != type) Malformed(zkFormat("message type %d where %d was expected", static_cast<int>(t), static_cast<int>(type)));
}

void WriteNamedValues(TmwWriter& w, const TmwNamedValues& values) {
  w.U32(static_cast<uint32_t>(values.size()));
  for (const auto& [name, value] : values) {
    w.Text(name);
    w.Value(value);
  }
}

TmwNamedValues ReadNamedValues(TmwReader& r) {
  const uint32_t n = r.Count(5);  // an empty name and the smallest value
  TmwNamedValues values;
  values.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // The name is read in its own statement because C++ does not fix the order in which function
    // arguments are evaluated, and the name comes first on the wire.
    std::string name = r.Text();
    values.emplace_back(std::move(name), r.Value());
  }
  return values;
}

}  // namespace

std::vector<uint8_t> zkmwEncodeHello(std::string_view format, std::string_view version) {
  TmwWriter w;
  w.U8(mtHello);
  w.Text(format);
  w.Text(version);
  // Bytes() gives access to the writer's own buffer; moving it out avoids a copy, and the writer
  // ends here anyway.
  return std::move(w.Bytes());
}

void zkmwDecodeHello(const std::vector<uint8_t>& body, std::string& format, std::string& version) {
  TmwReader r(body.data(), body.size());
  ExpectType(r, mtHello);
  format = r.Text();
  version = r.Text();
  r.ExpectEnd();
}

std::vector<uint8_t> zkmwEncodeHelloAnswer(bool ok, std::string_view error) {
  TmwWriter w;
  w.U8(mtHelloAnswer);
  w.U8(ok ? 0 : 1);
  w.Text(error);
  return std::move(w.Bytes());
}

// Returns quietly when the peer accepted the hello. A refusal is raised as EmwException with the
// peer's own text, but only after the whole body has proved well formed.
void zkmwDecodeHelloAnswer(const std::vector<uint8_t>& body) {
  TmwReader r(body.data(), body.size());
  ExpectType(r, mtHelloAnswer);
  const uint8_t status = r.U8();
  std::string error = r.Text();
  r.ExpectEnd();
  if (status > 1) Malformed("unknown status");
  if (status != 0) throw EmwException(error);
}

std::vector<uint8_t> zkmwEncodeRequest(const TmwRequest& q) {
  TmwWriter w;
  w.U8(mtRequest);
  w.U32(q.Id);
  w.Text(q.Service);
  w.Text(q.Version);
  w.U8(q.Kind);
  w.Value(q.State);
  WriteNamedValues(w, q.Params);
  w.Text(q.Text);
  // Written whatever the Kind is, and the decoder accepts only the three known changes, so Change
  // must hold a valid one even in a request that changes nothing.
  w.U8(q.Change);
  w.Text(q.Table);
  w.U32(static_cast<uint32_t>(q.KeyFields.size()));
  for (const std::string& name : q.KeyFields) w.Text(name);
  w.U32(static_cast<uint32_t>(q.KeyValues.size()));
  for (const TzkVariant& v : q.KeyValues) w.Value(v);
  WriteNamedValues(w, q.Values);
  // Checked once at the end, since many parts that each fit may together exceed a frame.
  if (w.Bytes().size() > kmwMaxFrameSize) throw EmwException("Request too large for a middleware message");
  return std::move(w.Bytes());
}

TmwRequest zkmwDecodeRequest(const std::vector<uint8_t>& body) {
  TmwReader r(body.data(), body.size());
  ExpectType(r, mtRequest);
  TmwRequest q;
  q.Id = r.U32();
  q.Service = r.Text();
  q.Version = r.Text();
  const uint8_t kind = r.U8();
  // The raw byte is checked before the cast, so Kind holds only values from rkOpen to rkMetadata.
  if (kind < rkOpen || kind > rkMetadata) Malformed("unknown request kind");
  q.Kind = static_cast<TmwRequestKind>(kind);
  q.State = r.Value();
  q.Params = ReadNamedValues(r);
  q.Text = r.Text();
  const uint8_t change = r.U8();
  if (change != ckInsert && change != ckUpdate && change != ckDelete) Malformed("unknown change kind");
  q.Change = static_cast<TmwChangeKind>(change);
  q.Table = r.Text();
  // An empty name still takes its four-byte length.
  const uint32_t keys = r.Count(4);
  q.KeyFields.reserve(keys);
  for (uint32_t i = 0; i < keys; ++i) q.KeyFields.push_back(r.Text());
  const uint32_t keyValues = r.Count(1);
  q.KeyValues.reserve(keyValues);
  for (uint32_t i = 0; i < keyValues; ++i) q.KeyValues.push_back(r.Value());
  q.Values = ReadNamedValues(r);
  r.ExpectEnd();
  return q;
}

// Splits the rows over as many bodies as needed. The first carries the status and fields, later
// ones only the answer's id and more rows. An answer without rows still gives one body, with a row
// count of 0.
std::vector<std::vector<uint8_t>> zkmwEncodeAnswer(const TmwAnswer& a) {
  std::vector<std::vector<uint8_t>> bodies;
  // Each body: its header, then rows; the "more" byte at `moreAt` is set
  // once the next body starts.
  TmwWriter w;
  w.U8(mtAnswer);
  w.U32(a.Id);
  w.U8(a.Ok ? 0 : 1);
  w.Text(a.Error);
  w.U64(static_cast<uint64_t>(a.RowsAffected));
  w.U32(static_cast<uint32_t>(a.Fields.size()));
  for (const TmwFieldDesc& f : a.Fields) {
    w.U8(f.Type);
    w.U32(static_cast<uint32_t>(f.Size));
    w.U8(f.Required ? 1 : 0);
    w.Text(f.Name);
  }
  // Positions are kept instead of pointers because the buffer may move as rows are added.
  size_t moreAt = w.Bytes().size();
  w.U8(0);
  size_t countAt = w.Bytes().size();
  w.U32(0);
  uint32_t rows = 0;
  // Fills in the two places left open in the header, then hands the buffer over. The clear puts
  // the moved-from vector into a known empty state, so the same writer can start the next body.
  auto finish = [&](bool more) {
    std::vector<uint8_t>& b = w.Bytes();
    b[moreAt] = more ? 1 : 0;
    zkStoreLE32(b.data() + countAt, rows);
    if (b.size() > kmwMaxFrameSize) throw EmwException("A result row is too large for a middleware message");
    bodies.push_back(std::move(b));
    b.clear();
  };
  for (const std::vector<TzkVariant>& row : a.Rows) {
    if (row.size() != a.Fields.size()) throw EmwException("A result row does not match its fields");
    // Tested before a row is added, so a body may pass the chunk size by its last row. Requiring
    // rows > 0 keeps a long field list from producing a first body without rows, and a row is
    // never split.
    if (rows > 0 && w.Bytes().size() >= kmwRowChunkSize) {
      finish(true);
      w.U8(mtRows);
      w.U32(a.Id);
      // Must be taken anew for each body: in a rows body the header is one type byte and a
      // four-byte id, so the flag is at 5 and the count at 6.
      moreAt = w.Bytes().size();
      w.U8(0);
      countAt = w.Bytes().size();
      w.U32(0);
      rows = 0;
    }
    for (const TzkVariant& v : row) w.Value(v);
    ++rows;
  }
  finish(false);
  return bodies;
}

// Adds one body to the answer and returns whether another follows. Call it with first set on a
// fresh TmwAnswer, since fields and rows are appended, then with first clear and the same answer
// while it returns true.
bool zkmwDecodeAnswerPart(const std::vector<uint8_t>& body, TmwAnswer& a, bool first) {
  TmwReader r(body.data(), body.size());
  ExpectType(r, first ? mtAnswer : mtRows);
  const uint32_t id = r.U32();
  if (first) {
    a.Id = id;
    const uint8_t status = r.U8();
    if (status > 1) Malformed("unknown status");
    a.Ok = status == 0;
    a.Error = r.Text();
    a.RowsAffected = static_cast<int64_t>(r.U64());
    // The smallest field is 10 bytes: type 1, size 4, required 1 and an empty name 4.
    const uint32_t fields = r.Count(10);
    if (fields > kmwMaxFields) Malformed("too many fields");
    a.Fields.reserve(fields);
    for (uint32_t i = 0; i < fields; ++i) {
      TmwFieldDesc f;
      const uint8_t type = r.U8();
      if (type > ftFMTBcd) Malformed("unknown field type");
      f.Type = static_cast<TFieldType>(type);
      const uint32_t size = r.U32();
      if (size > kmwMaxFieldSize) Malformed("field size out of range");
      f.Size = static_cast<int32_t>(size);
      const uint8_t required = r.U8();
      if (required > 1) Malformed("required flag other than 0 or 1");
      f.Required = required != 0;
      f.Name = r.Text();
      a.Fields.push_back(std::move(f));
    }
  } else if (id != a.Id) {
    // The id ties a rows body to the answer begun by the first one.
    Malformed("rows of another answer");
  }
  const uint8_t more = r.U8();
  if (more > 1) Malformed("more flag other than 0 or 1");
  // Each value takes at least one byte, so with 3 fields and 10 bytes left at most 3 rows pass.
  // Later bodies rely on the fields read from the first.
  const uint32_t rows = r.Count(a.Fields.empty() ? 0 : a.Fields.size());
  // Without fields a row takes no bytes, so Count had nothing to check against and a huge count
  // would otherwise loop below.
  if (a.Fields.empty() && rows > 0) Malformed("rows without fields");
  for (uint32_t i = 0; i < rows; ++i) {
    std::vector<TzkVariant> row;
    row.reserve(a.Fields.size());
    for (size_t k = 0; k < a.Fields.size(); ++k) row.push_back(r.Value());
    a.Rows.push_back(std::move(row));
  }
  r.ExpectEnd();
  return more != 0;
}

// The layout is a four-byte body length, the body, and the CRC of the body alone. A 5-byte body
// gives a 13-byte frame with the CRC at offset 9.
std::vector<uint8_t> zkmwFrame(const std::vector<uint8_t>& body) {
  if (body.size() > kmwMaxFrameSize) throw EmwException("Frame too large");
  std::vector<uint8_t> frame(body.size() + 8);
  zkStoreLE32(frame.data(), static_cast<uint32_t>(body.size()));
  // An empty vector may return a null data pointer, which memcpy must not be given even for 0
  // bytes.
  if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  zkStoreLE32(frame.data() + 4 + body.size(), zkmwCrc32(body.data(), body.size()));
  return frame;
}

void zkmwDecodeForFuzz(const uint8_t* data, size_t size) {
  // A sequence of frames; each body is tried as every message kind it
  // could be, the answer parts chained as a client chains them.
  TmwAnswer answer;
  bool inAnswer = false;
  while (size >= 8) {
    const uint32_t length = zkLoadLE32(data);
    // The loop condition keeps size - 8 from wrapping. A bad length ends the run, as the start of
    // the next frame is then unknown.
    if (length > kmwMaxFrameSize || length > size - 8) return;
    std::vector<uint8_t> body(data + 4, data + 4 + length);
    const bool crcOk = zkLoadLE32(data + 4 + length) == zkmwCrc32(body.data(), body.size());
    data += 8 + size_t{length};
    size -= 8 + size_t{length};
    // A bad checksum skips only this frame; its length has already led to the next one.
    if (!crcOk || body.empty()) continue;
    try {
      switch (body[0]) {
        case mtHello: {
          std::string format, version;
          zkmwDecodeHello(body, format, version);
          break;
        }
        case mtHelloAnswer: zkmwDecodeHelloAnswer(body); break;
        case mtRequest: {
          const TmwRequest q = zkmwDecodeRequest(body);
          static_cast<void>(zkmwEncodeRequest(q));  // what was read can be written back
          break;
        }
        case mtAnswer:
          answer = TmwAnswer();
          inAnswer = zkmwDecodeAnswerPart(body, answer, true);
          break;
        case mtRows:
          // Rows count only while an answer is open; stray ones are ignored.
          if (inAnswer) inAnswer = zkmwDecodeAnswerPart(body, answer, false);
          break;
        default: break;
      }
    } catch (const EmwException&) {
      // A failed body closes the open answer, so later rows are not added to a half-read one.
      inAnswer = false;
    }
  }
}
