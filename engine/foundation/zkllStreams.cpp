/*
 * Byte streams over memory, and a buffered reader and writer that turn values into tag-and-payload
 * bytes on them. TReader and TWriter reach their stream through TStream's virtual calls, so the
 * format code does not depend on where the bytes live. Each keeps a private buffer, so the
 * stream's own position is ahead of the reader and behind the writer until FlushBuffer or the
 * destructor brings them level; flush before using the stream directly. The memory streams share a
 * pointer, a size and a position that may lie outside the data. Failures surface as exceptions,
 * while plain stream Read and Write report short counts.
 */
#include "zkllStreams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllStringList.h"
#include "zkllTypes.h"

namespace {

// Kept as int64_t so that lengths are compared in 64 bits before they are narrowed to a four-byte
// field.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// offset + delta, held at the int64 range instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) noexcept {
  int64_t r;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

bool IsAscii(std::string_view s) noexcept {
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
  // and pass the test. Empty text counts as ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A surrogate without its partner has no UTF-8 form.
bool HasLoneSurrogate(std::u16string_view s) noexcept {
  for (size_t i = 0; i < s.size(); ++i) {
    // A high unit followed by a low one is a pair and both are stepped over, so a low unit met
    // here has no partner. D83D DE00 gives false; DE00 D83D gives true.
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return true;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace

// ---- TStream ------------------------------------------------------------------

void TStream::SetSize(int64_t newSize) {
  if (newSize != GetSize()) throw EStreamError(zkFormat("Stream size cannot be changed to %d", newSize));
}

// Measures by seeking to the end, then puts the position back, so the stream must support seeking.
// Streams that know their size override this.
int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

// Makes a single Read call and treats a short count as an error, without retrying. Bytes moved
// before the failure stay consumed.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError(SReadError);
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(SWriteError);
}

// ---- TzkCustomMemoryStream ------------------------------------------------------

int64_t TzkCustomMemoryStream::Read(void* buffer, int64_t count) {
  // Seek accepts positions outside the data, so they are caught here and yield 0 bytes. With size
  // 10 and position 7, a request for 8 bytes moves 3 and returns 3.
  if (position_ < 0 || count < 0 || position_ >= size_) return 0;
  const int64_t n = std::min(count, size_ - position_);
  if (n > 0) std::memmove(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TzkCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning:
      position_ = offset;
      break;
    case soCurrent:
      // Saturating keeps an extreme offset from wrapping round to a position that looks valid. For
      // soEnd the offset is added to the size, so -4 stands four bytes before the end.
      position_ = SaturatingAdd(position_, offset);
      break;
    case soEnd:
      position_ = SaturatingAdd(size_, offset);
      break;
  }
  return position_;
}

// ---- TzkMemoryStream --------------------------------------------------------------

TzkMemoryStream::TzkMemoryStream(int64_t initialReservation) {
  // Small, zero and negative requests take the default. Others round up to the granularity: 100000
  // becomes 131072.
  if (initialReservation < kReservationGranularity)
    initialReservation_ = kDefaultReservation;
  else
    initialReservation_ =
        (initialReservation + kReservationGranularity - 1) / kReservationGranularity * kReservationGranularity;
}

TzkMemoryStream::~TzkMemoryStream() { Clear(); }

// Works out the new capacity and resizes the host block, but leaves memory_ and committed_ to the
// caller. The old pointer may be stale on return, so the result must be stored at once, as GrowTo
// does.
void* TzkMemoryStream::Realloc(int64_t& newCapacity) {
  if (newCapacity <= 0) {
    std::free(memory_);
    reserved_ = 0;
    held_ = 0;
    newCapacity = 0;
    return nullptr;
  }
  if (newCapacity > kMaxCapacity) throw EOutOfMemory(SOutOfMemory);
  // Rounds up to whole pages: 5000 becomes 8192.
  newCapacity = (newCapacity + kPageSize - 1) / kPageSize * kPageSize;
  if (newCapacity == committed_) return memory_;
  // Room once usable stays usable until Clear.
  if (newCapacity < committed_) newCapacity = committed_;
  int64_t reservation = reserved_;
  if (newCapacity > reserved_) {
    // The first growth starts from the initial reservation, later ones from the current one.
    // Asking an empty default stream for 600000 bytes gives a capacity of 602112 and doubles the
    // reservation from 524288 to 1048576.
    reservation = reserved_ != 0 ? reserved_ : initialReservation_;
    // Only the starting value is tested; once past this check, the reservation doubles as often as
    // the request needs.
    if (reservation >= kMaxReservationStart) throw EOutOfMemory(SOutOfMemory);
    while (reservation < newCapacity) reservation *= 2;
  }
  if (newCapacity > held_) {
    // The block held grows by doubling up to the reservation, so a stream
    // copies O(size) bytes in all; a small stream holds a few pages, not
    // its whole reservation (a block of the reservation's size per stream
    // was a mapping, its zeroed pages and an unmapping for every short
    // stream under the sanitizers' allocator and above the host
    // allocator's mapping threshold).
    int64_t held = held_ != 0 ? held_ * 2 : kPageSize;
    // Doubling may fall short of one large request, so the request wins. The cap below cannot cut
    // under newCapacity, because the reservation already covers it.
    if (held < newCapacity) held = newCapacity;
    if (held > reservation) held = reservation;
    // When realloc fails the old block remains valid, and the bookkeeping fields change only after
    // success, so the stream keeps its content when the exception leaves.
    void* p = std::realloc(memory_, static_cast<size_t>(held));
    if (p == nullptr) throw EzkBaseException::CreateOSError(11047, "TzkMemoryStream", ENOMEM);
    held_ = held;
    reserved_ = reservation;
    return p;
  }
  reserved_ = reservation;
  return memory_;
}

// The capacity goes in as the request and comes back rounded. Both fields are set after Realloc
// returns, so an exception leaves them as they were.
void TzkMemoryStream::GrowTo(int64_t needed) {
  int64_t capacity = needed;
  void* p = Realloc(capacity);
  memory_ = static_cast<uint8_t*>(p);
  committed_ = capacity;
}

int64_t TzkMemoryStream::Write(const void* buffer, int64_t count) {
  // A negative position or count moves nothing. The end is computed with an overflow check because
  // Seek can leave the position near the int64 limit.
  if (position_ < 0 || count < 0) return 0;
  int64_t end;
  if (__builtin_add_overflow(position_, count, &end)) throw EOutOfMemory(SOutOfMemory);
  if (end <= 0) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(buffer);
  if (end > size_) {
    if (end > committed_) {
      // The source may lie in our own memory, which growing can move.
      const uint8_t* base = memory_;
      // The source's offset is noted before growing, since its address may no longer be valid
      // afterwards; the pointer is then rebuilt from the new base.
      const bool inside = base != nullptr && src >= base && src < base + held_;
      const int64_t srcOffset = inside ? src - base : 0;
      GrowTo(end);
      if (inside) src = memory_ + srcOffset;
    }
    // Fills the gap left by seeking past the end. With size 4 and position 10, writing 3 bytes
    // zeroes 4 to 9, stores at 10 to 12 and makes the size 13.
    if (position_ > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  std::memmove(memory_ + position_, src, static_cast<size_t>(count));
  position_ = end;
  return count;
}

void TzkMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(zkFormat("Stream size cannot be changed to %d", newSize));
  const int64_t oldSize = size_;
  if (newSize > committed_) GrowTo(newSize);
  // Shrinking leaves old bytes in the block, so regrowth must clear them: going from 20 to 10 and
  // back to 20 zeroes bytes 10 to 19.
  if (newSize > oldSize) std::memset(memory_ + oldSize, 0, static_cast<size_t>(newSize - oldSize));
  size_ = newSize;
  if (position_ > newSize) position_ = newSize;
}

void TzkMemoryStream::SetCapacity(int64_t newCapacity) {
  // Raising the request to the size protects the content. On an empty stream a request of 0 stays
  // 0 and releases the block.
  if (newCapacity < size_) newCapacity = size_;
  GrowTo(newCapacity);
}

// Resets all the bookkeeping along with the block but keeps the initial reservation, so the stream
// can be filled again.
void TzkMemoryStream::Clear() noexcept {
  std::free(memory_);
  memory_ = nullptr;
  reserved_ = 0;
  held_ = 0;
  committed_ = 0;
  size_ = 0;
  position_ = 0;
}

// ---- TzkStaticMemoryStream ----------------------------------------------------------

TzkStaticMemoryStream::TzkStaticMemoryStream(void* buffer, int64_t length) : readOnly_(false) {
  // A null buffer or a length of zero or less gives an empty stream, on which Read and Write move
  // nothing.
  SetPointer(buffer, buffer != nullptr && length > 0 ? length : 0);
}

TzkStaticMemoryStream::TzkStaticMemoryStream(const void* buffer, int64_t length) : readOnly_(true) {
  // The const is dropped only to fit the shared pointer field; readOnly_ makes Write return before
  // it touches the bytes.
  SetPointer(const_cast<void*>(buffer), buffer != nullptr && length > 0 ? length : 0);
}

int64_t TzkStaticMemoryStream::Write(const void* buffer, int64_t count) {
  if (readOnly_ || position_ < 0 || count <= 0 || position_ >= size_) return 0;
  // With size 10 and position 8, writing 5 bytes stores 2 and returns 2, which WriteBuffer turns
  // into EWriteError.
  const int64_t n = std::min(count, size_ - position_);
  std::memmove(memory_ + position_, buffer, static_cast<size_t>(n));
  position_ += n;
  return n;
}

// ---- TReader ------------------------------------------------------------------------

TReader::TReader(TStream& stream, int bufferSize)
    : stream_(stream), buffer_(new uint8_t[static_cast<size_t>(std::max(bufferSize, 16))]),
      bufferSize_(std::max(bufferSize, 16)) {}

// The exception is reported rather than passed on, because one leaving a destructor would end the
// program.
TReader::~TReader() {
  try {
    FlushBuffer();
  } catch (const std::exception& e) {
    zkAssertionReport(std::string("TReader: giving back read-ahead bytes failed: ") + e.what(), __FILE__, __LINE__);
  }
}

void TReader::PropertyError() { throw EReadError(SInvalidPropertyValue); }
void TReader::ReadError() { throw EReadError(SReadError); }

// The stream stands after the whole buffer, so unread bytes are subtracted: at stream position
// 4096 with 4086 bytes unread, the answer is 10.
int64_t TReader::Position() { return stream_.Position() - (bufEnd_ - bufPos_); }

int64_t TReader::BytesRemaining() {
  const int64_t rest = stream_.Size() - stream_.Position();
  // The stream's share is held at 0 because its position may lie past its end.
  return (bufEnd_ - bufPos_) + std::max<int64_t>(rest, 0);
}

void TReader::FlushBuffer() {
  const int unread = bufEnd_ - bufPos_;
  // The indices are cleared before seeking, so if Seek raises, the destructor does not try to move
  // the stream back a second time.
  bufPos_ = bufEnd_ = 0;
  if (unread > 0) stream_.Seek(-static_cast<int64_t>(unread), soCurrent);
}

bool TReader::Fill() {
  // Refilling only an empty buffer keeps unread bytes from being overwritten.
  if (bufPos_ < bufEnd_) return true;
  const int64_t n = stream_.Read(buffer_.get(), bufferSize_);
  bufPos_ = 0;
  bufEnd_ = n > 0 ? static_cast<int>(n) : 0;
  return bufEnd_ > 0;
}

// Drains the buffer first, then sends a large remainder straight to the destination and serves a
// small one through Fill. With 100 bytes buffered and a 4096-byte buffer, a request for 5000
// copies 100 and reads 4900 directly. Reading directly is correct only once the buffer is empty,
// or bytes would arrive out of order.
void TReader::Read(void* buffer, int64_t count) {
  if (count < 0) ReadError();
  uint8_t* dest = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int avail = bufEnd_ - bufPos_;
    if (avail > 0) {
      const int64_t n = std::min<int64_t>(avail, count);
      std::memcpy(dest, buffer_.get() + bufPos_, static_cast<size_t>(n));
      bufPos_ += static_cast<int>(n);
      dest += n;
      count -= n;
    } else if (count >= bufferSize_) {
      stream_.ReadBuffer(dest, count);
      return;
    } else if (!Fill()) {
      ReadError();
    }
  }
}

uint8_t TReader::ReadByte() {
  if (!Fill()) ReadError();
  return buffer_[static_cast<size_t>(bufPos_++)];
}

// The result is unsigned and widens to int64_t in the callers, so a length of 0xFFFFFFFF becomes
// 4294967295 and meets the check against the remaining bytes instead of turning negative.
uint32_t TReader::ReadLength() {
  uint8_t b[4];
  Read(b, 4);
  return zkLoadLE32(b);
}

std::string TReader::ReadBytes(int64_t count) {
  if (count < 0 || count > BytesRemaining()) ReadError();
  std::string s(static_cast<size_t>(count), '\0');
  Read(s.data(), count);
  return s;
}

void TReader::SkipBytes(int64_t count) {
  // The check must come first, since seeking past the end need not fail and would hide a truncated
  // value.
  if (count < 0 || count > BytesRemaining()) ReadError();
  const int avail = bufEnd_ - bufPos_;
  if (count <= avail) {
    bufPos_ += static_cast<int>(count);
    return;
  }
  // The stream is already past the buffered bytes, so only the rest is sought: skipping 250 with
  // 100 buffered seeks 150.
  count -= avail;
  bufPos_ = bufEnd_ = 0;
  stream_.Seek(count, soCurrent);
}

// Peeks by leaving bufPos_ alone. Tag bytes outside the enum pass through unchanged and are
// rejected by the default branches of the callers' switches.
TValueType TReader::NextValue() {
  if (!Fill()) ReadError();
  return static_cast<TValueType>(buffer_[static_cast<size_t>(bufPos_)]);
}

TValueType TReader::ReadValue() { return static_cast<TValueType>(ReadByte()); }

bool TReader::EndOfList() { return NextValue() == vaNull; }

void TReader::ReadListBegin() {
  if (ReadValue() != vaList) PropertyError();
}

void TReader::ReadListEnd() {
  if (ReadValue() != vaNull) PropertyError();
}

void TReader::ReadSignature() {
  char sig[4];
  // Testing the length first makes a stream that is too short raise the format error instead of
  // the general read error.
  if (BytesRemaining() < 4) throw EReadError(SInvalidStreamFormat);
  Read(sig, 4);
  if (std::memcmp(sig, zkFilerSignature, 4) != 0) throw EReadError(SInvalidStreamFormat);
}

int32_t TReader::ReadInteger() {
  uint8_t b[4];
  switch (ReadValue()) {
    case vaInt8:
      Read(b, 1);
      // Going through int8_t extends the sign: byte 0xFF reads as -1.
      return static_cast<int8_t>(b[0]);
    case vaInt16:
      Read(b, 2);
      return zkLoadLEInt16(b);
    case vaInt32:
      Read(b, 4);
      return zkLoadLEInt32(b);
    default:
      PropertyError();
  }
}

int64_t TReader::ReadInt64() {
  // The tag is only peeked at because ReadInteger consumes it itself.
  const TValueType v = NextValue();
  if (v == vaInt8 || v == vaInt16 || v == vaInt32) return ReadInteger();
  if (ReadValue() != vaInt64) PropertyError();
  uint8_t b[8];
  Read(b, 8);
  return zkLoadLEInt64(b);
}

bool TReader::ReadBoolean() {
  switch (ReadValue()) {
    case vaTrue:
      return true;
    case vaFalse:
      return false;
    default:
      PropertyError();
  }
}

double TReader::ReadFloat() {
  if (NextValue() == vaExtended) {
    ReadValue();
    uint8_t b[zkExtendedSize];
    Read(b, zkExtendedSize);
    return zkExtendedToDouble(b);
  }
  // Integers beyond 2^53 in magnitude may be rounded by this conversion.
  return static_cast<double>(ReadInt64());
}

std::string TReader::ReadIdent() {
  switch (ReadValue()) {
    case vaIdent:
      return ReadBytes(ReadByte());
    case vaFalse:
      return "False";
    case vaTrue:
      return "True";
    // The same tag ends a list, so a caller reading identifiers from a list must test EndOfList
    // first.
    case vaNull:
      return "Null";
    case vaNil:
      return "nil";
    default:
      PropertyError();
  }
}

std::string TReader::ReadString() {
  switch (ReadValue()) {
    case vaString:
      return ReadBytes(ReadByte());
    case vaLString:
      return ReadBytes(ReadLength());
    case vaWString:
      return zkWideToAnsi(ReadWideChars(ReadLength()));
    case vaUTF8String:
      return zkWideToAnsi(zkUtf8ToWide(ReadBytes(ReadLength())));
    default:
      PropertyError();
  }
}

std::u16string TReader::ReadWideString() {
  switch (ReadValue()) {
    case vaWString:
      return ReadWideChars(ReadLength());
    case vaUTF8String:
      return zkUtf8ToWide(ReadBytes(ReadLength()));
    case vaString:
      return zkAnsiToWide(ReadBytes(ReadByte()));
    case vaLString:
      return zkAnsiToWide(ReadBytes(ReadLength()));
    default:
      PropertyError();
  }
}

std::string TReader::ReadStr() { return ReadBytes(ReadByte()); }

std::u16string TReader::ReadWideChars(int64_t count) {
  // Dividing the remaining bytes avoids overflow from doubling the count, and an odd last byte
  // does not count: 7 bytes left allow 3 units.
  if (count < 0 || count > BytesRemaining() / 2) ReadError();
  std::u16string s(static_cast<size_t>(count), u'\0');
  uint8_t chunk[2048];
  size_t done = 0;
  while (done < s.size()) {
    const size_t n = std::min(s.size() - done, sizeof chunk / 2);
    Read(chunk, static_cast<int64_t>(n * 2));
    for (size_t i = 0; i < n; ++i) s[done + i] = static_cast<char16_t>(zkLoadLE16(chunk + 2 * i));
    done += n;
  }
  return s;
}

void TReader::SkipValue() { SkipValueAt(0); }

// Consumes the tag, then steps over a payload whose size comes from the tag or from a stored
// length. Only lists and collections recurse, and they pass depth + 1.
void TReader::SkipValueAt(int depth) {
  switch (ReadValue()) {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil:
      break;
    case vaList:
      SkipList(depth + 1);
      break;
    case vaInt8:
      SkipBytes(1);
      break;
    case vaInt16:
      SkipBytes(2);
      break;
    case vaInt32:
    case vaSingle:
      SkipBytes(4);
      break;
    case vaExtended:
      SkipBytes(10);
      break;
    case vaCurrency:
    case vaDate:
    case vaInt64:
      SkipBytes(8);
      break;
    case vaString:
    case vaIdent:
      SkipBytes(ReadByte());
      break;
    case vaBinary:
    case vaLString:
    case vaUTF8String:
      SkipBytes(ReadLength());
      break;
    case vaWString:
      // Widened before doubling: in 32 bits, a length of 0x80000000 would double to 0 and skip
      // nothing.
      SkipBytes(static_cast<int64_t>(ReadLength()) * 2);
      break;
    case vaSet:
      SkipSetBody();
      break;
    case vaCollection:
      SkipCollection(depth + 1);
      break;
    default:
      PropertyError();
  }
}

void TReader::SkipList(int depth) {
  // Bounds the recursion, which input could otherwise drive with one byte per level. The outermost
  // list has depth 1, so 256 levels pass and the 257th raises.
  if (depth > zkMaxValueNesting) throw EReadError(SInvalidStreamFormat);
  while (!EndOfList()) SkipValueAt(depth);
  ReadListEnd();
}

// A set is a run of short strings (element names) ended by an empty one.
void TReader::SkipSetBody() {
  for (;;) {
    const uint8_t n = ReadByte();
    if (n == 0) break;
    SkipBytes(n);
  }
}

// A property inside a collection item: its name as a short string, then
// its value.
void TReader::SkipProperty(int depth) {
  SkipBytes(ReadByte());
  SkipValueAt(depth);
}

// A collection: items up to an end marker; each item is an optional integer
// (its order), then a list of properties.
void TReader::SkipCollection(int depth) {
  if (depth > zkMaxValueNesting) throw EReadError(SInvalidStreamFormat);
  while (!EndOfList()) {
    const TValueType v = NextValue();
    // Peeking leaves the list tag for ReadListBegin when the item has no order number. The item's
    // own property list adds no nesting level.
    if (v == vaInt8 || v == vaInt16 || v == vaInt32) SkipValueAt(depth);
    ReadListBegin();
    while (!EndOfList()) SkipProperty(depth);
    ReadListEnd();
  }
  ReadListEnd();
}

// ---- TWriter ------------------------------------------------------------------------

TWriter::TWriter(TStream& stream, int bufferSize)
    : stream_(stream), buffer_(new uint8_t[static_cast<size_t>(std::max(bufferSize, 16))]),
      bufferSize_(std::max(bufferSize, 16)) {}

TWriter::~TWriter() {
  try {
    FlushBuffer();
  } catch (const std::exception& e) {
    zkAssertionReport(std::string("TWriter: the final flush failed: ") + e.what(), __FILE__, __LINE__);
  }
}

// Buffered bytes have not reached the stream yet, so they are added to its position.
int64_t TWriter::Position() { return stream_.Position() + bufPos_; }

void TWriter::FlushBuffer() {
  const int n = bufPos_;
  // Cleared before writing, so that after a failed flush the destructor does not offer the same
  // bytes again.
  bufPos_ = 0;
  if (n > 0) stream_.WriteBuffer(buffer_.get(), n);
}

void TWriter::WriteThroughFlush(const void* buffer, int64_t count) {
  if (count <= 0) return;
  // Earlier bytes must go out first to keep the order. With 4090 of 4096 bytes held, writing 10
  // more flushes 4090 and leaves 10 in the buffer; a block of at least the buffer's size goes
  // directly to the stream.
  FlushBuffer();
  if (count >= bufferSize_) {
    stream_.WriteBuffer(buffer, count);
  } else {
    std::memcpy(buffer_.get(), buffer, static_cast<size_t>(count));
    bufPos_ = static_cast<int>(count);
  }
}

// Picks the narrowest tag that holds the value: 100 takes 2 bytes, 200 takes 3 and 40000 takes 5,
// tag included.
void TWriter::WriteInteger(int32_t value) {
  uint8_t b[5];
  if (value >= -128 && value <= 127) {
    b[0] = vaInt8;
    b[1] = static_cast<uint8_t>(static_cast<int8_t>(value));
    Write(b, 2);
  } else if (value >= -32768 && value <= 32767) {
    b[0] = vaInt16;
    zkStoreLEInt16(b + 1, static_cast<int16_t>(value));
    Write(b, 3);
  } else {
    b[0] = vaInt32;
    zkStoreLEInt32(b + 1, value);
    Write(b, 5);
  }
}

void TWriter::WriteInt64(int64_t value) {
  // 2147483647 still goes out as a 32-bit integer, while 2147483648 takes the 9-byte form.
  // ReadInt64 accepts both; ReadInteger does not accept tag 19.
  if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
    WriteInteger(static_cast<int32_t>(value));
    return;
  }
  uint8_t b[9];
  b[0] = vaInt64;
  zkStoreLEInt64(b + 1, value);
  Write(b, 9);
}

void TWriter::WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }

void TWriter::WriteFloat(double value) {
  uint8_t b[1 + zkExtendedSize];
  b[0] = vaExtended;
  zkDoubleToExtended(value, b + 1);
  Write(b, sizeof b);
}

void TWriter::WriteIdent(std::string_view ident) {
  if (zkSameTextAscii(ident, "False"))
    WriteValue(vaFalse);
  else if (zkSameTextAscii(ident, "True"))
    WriteValue(vaTrue);
  else if (zkSameTextAscii(ident, "Null"))
    WriteValue(vaNull);
  else if (zkSameTextAscii(ident, "nil"))
    WriteValue(vaNil);
  else {
    // Checked before the tag is written, so a refused identifier leaves no stray tag in the
    // output.
    if (ident.size() > 255) throw EWriteError(zkFormat("Identifier too long for a stream value (%d characters)", ident.size()));
    WriteValue(vaIdent);
    WriteStr(ident);
  }
}

void TWriter::WriteStr(std::string_view text) {
  if (text.size() > 255) throw EWriteError(zkFormat("Short string too long for a stream value (%d characters)", text.size()));
  const uint8_t n = static_cast<uint8_t>(text.size());
  Write(&n, 1);
  Write(text.data(), static_cast<int64_t>(text.size()));
}

void TWriter::WriteLength(int64_t length, const char* what) {
  // The limit is the signed 32-bit maximum, although the field is stored unsigned. The text
  // supplied in what names the value in the error message.
  if (length < 0 || length > kInt32Max) throw EWriteError(zkFormat("%s too long for a stream value (%d)", what, length));
  uint8_t b[4];
  zkStoreLE32(b, static_cast<uint32_t>(length));
  Write(b, 4);
}

void TWriter::WriteAnsiText(std::string_view text) {
  // 255 characters still fit the one-byte length; 256 take tag 12 with a four-byte length.
  if (text.size() <= 255) {
    uint8_t b[2] = {vaString, static_cast<uint8_t>(text.size())};
    Write(b, 2);
  } else {
    const int64_t n = static_cast<int64_t>(text.size());
    if (n > kInt32Max) throw EWriteError(zkFormat("String too long for a stream value (%d)", n));
    WriteValue(vaLString);
    WriteLength(n, "String");
  }
  Write(text.data(), static_cast<int64_t>(text.size()));
}

void TWriter::WriteUtf8Value(std::string_view utf8) {
  const int64_t n = static_cast<int64_t>(utf8.size());
  if (n > kInt32Max) throw EWriteError(zkFormat("String too long for a stream value (%d)", n));
  WriteValue(vaUTF8String);
  WriteLength(n, "String");
  Write(utf8.data(), n);
}

void TWriter::WriteWideValue(std::u16string_view text) {
  const int64_t n = static_cast<int64_t>(text.size());
  // WriteLength makes the same test, but only after the tag is out; testing here refuses the text
  // with nothing written.
  if (n > kInt32Max) throw EWriteError(zkFormat("Wide string too long for a stream value (%d)", n));
  WriteValue(vaWString);
  // The length counts UTF-16 units, not bytes: "ab" is stored as tag 18, length 2 and 4 bytes of
  // text.
  WriteLength(n, "Wide string");
  uint8_t chunk[2048];
  size_t done = 0;
  while (done < text.size()) {
    const size_t k = std::min(text.size() - done, sizeof chunk / 2);
    for (size_t i = 0; i < k; ++i) zkStoreLE16(chunk + 2 * i, static_cast<uint16_t>(text[done + i]));
    Write(chunk, static_cast<int64_t>(k * 2));
    done += k;
  }
}

void TWriter::WriteString(std::string_view text) {
  if (IsAscii(text)) {
    WriteAnsiText(text);
    return;
  }
  const std::string utf8 = zkWideToUtf8(zkAnsiToWide(text));
  // Equal bytes mean the text already is its own UTF-8 form, so it needs no UTF-8 tag. In code
  // page 1252, byte E9 becomes C3 A9, which differs and goes out under tag 20 with length 2.
  if (utf8 == text)
    WriteAnsiText(text);
  else
    WriteUtf8Value(utf8);
}

void TWriter::WriteWideString(std::u16string_view text) {
  // A lone surrogate has no UTF-8 form: only tag 18 keeps it.
  if (!HasLoneSurrogate(text)) {
    const std::string utf8 = zkWideToUtf8(text);
    // Compares UTF-8 bytes with UTF-16 bytes, and a tie goes to tag 18. "aé" needs 3 against 4 and
    // becomes UTF-8; "é" alone needs 2 against 2 and stays wide, as does empty text with 0 against
    // 0.
    if (utf8.size() < 2 * text.size()) {
      if (IsAscii(utf8))
        WriteAnsiText(utf8);
      else
        WriteUtf8Value(utf8);
      return;
    }
  }
  WriteWideValue(text);
}
