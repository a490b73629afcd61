// Streams: the run-time's stream base, the engine's memory streams, and the
// value-tagged reader and writer in which every engine stream is written
// (the "DICT" stream, the component stream, descriptor and mapper streams).
//
// Tagged value format: every value is one tag byte followed by its payload;
// integers and lengths are little-endian.
//
//   tag  value                          payload
//   0    end of a list / ident Null     -
//   1    start of a list                -
//   2    integer                        1 byte, signed
//   3    integer                        2 bytes, signed
//   4    integer                        4 bytes, signed
//   5    floating-point number          10 bytes, 80-bit extended
//   6    8-bit string, 0..255 chars     1-byte length, characters
//   7    identifier                     1-byte length, characters
//   8    False                          -
//   9    True                           -
//   10   binary                         4-byte length, bytes      (skip only)
//   11   set                            short strings, ended by "" (skip only)
//   12   8-bit string, any length       4-byte length, characters
//   13   ident nil                      -
//   14   collection                     items, ended by 0          (skip only)
//   15   4-byte float                   4 bytes                    (skip only)
//   16   currency                       8 bytes                    (skip only)
//   17   date                           8 bytes                    (skip only)
//   18   wide string                    4-byte length in UTF-16 units, UTF-16LE
//   19   64-bit integer                 8 bytes, signed
//   20   UTF-8 string                   4-byte length in bytes, bytes
//
// The reader distrusts its input: every length is checked against the bytes
// that remain before anything is allocated, nesting is bounded, and a
// malformed stream raises EReadError ("Stream read error" when it ends
// inside a value, "Invalid property value" for a tag that does not fit,
// "Invalid stream format" for a wrong signature or nesting that is too deep).
// The writer refuses a value whose length its tag cannot hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "zkllSysUtils.h"

// ---- Run-time stream base ---------------------------------------------------

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// The run-time's abstract stream: Read and Write move up to `count` bytes
// and answer how many moved; ReadBuffer and WriteBuffer insist on all of
// them.
class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // The base cannot change its size: any other size raises EStreamError.
  virtual void SetSize(int64_t newSize);
  virtual int64_t GetSize();

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
  int64_t Size() { return GetSize(); }

  // EReadError "Stream read error" when fewer than `count` bytes could be read.
  void ReadBuffer(void* buffer, int64_t count);
  // EWriteError "Stream write error" when the stream took fewer bytes.
  void WriteBuffer(const void* buffer, int64_t count);
};

// ---- Memory streams ---------------------------------------------------------

// A stream over bytes in memory. Position may be set anywhere (no range
// check); reading at or past the end, or at a negative position, yields
// nothing.
class TzkCustomMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }

  void* Memory() const noexcept { return memory_; }
  TStream& AsStream() noexcept { return *this; }

 protected:
  TzkCustomMemoryStream() = default;
  void SetPointer(void* memory, int64_t size) noexcept {
    memory_ = static_cast<uint8_t*>(memory);
    size_ = size;
  }

  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

// The growable memory stream. Address room is counted ahead (the
// reservation, at least 512 KB, doubling as the stream grows); the host
// block behind it doubles as the stream grows, up to the reservation, so
// that growing seldom copies, and the usable part (Capacity) grows in
// 4096-byte pages and is never given back short of Clear. Memory() may
// move whenever the capacity grows. Bytes between the old end and a write past it
// read as zeroes, and so do bytes added by SetSize.
//
// Limits: a reservation that would have to grow from 0x3FFFFFFF bytes or
// more, or a capacity above 0x7FFFFFFF, raises EOutOfMemory; when the host
// refuses memory the stream raises the OS-error exception (11047, action
// "TzkMemoryStream") and keeps its content.
class TzkMemoryStream : public TzkCustomMemoryStream {
 public:
  // `initialReservation` below 65536 means 524288; larger values are rounded
  // up to a multiple of 65536. Nothing is taken before the first growth.
  explicit TzkMemoryStream(int64_t initialReservation = 0);
  ~TzkMemoryStream() override;

  int64_t Write(const void* buffer, int64_t count) override;
  // Makes room up to `newSize` when needed and sets the size; a position
  // beyond the new size moves to the end.
  void SetSize(int64_t newSize) override;
  // Sets the usable room; never below the size (content is kept).
  void SetCapacity(int64_t newCapacity);
  // Releases all memory; size and position become 0.
  void Clear() noexcept;

  // Usable bytes (a multiple of 4096, 0 when nothing is held).
  int64_t Capacity() const noexcept { return committed_; }
  // Bytes of room held ahead (0 when nothing is held).
  int64_t Reserved() const noexcept { return reserved_; }
  int64_t InitialReservation() const noexcept { return initialReservation_; }

  static constexpr int64_t kPageSize = 4096;
  static constexpr int64_t kDefaultReservation = 524288;
  static constexpr int64_t kReservationGranularity = 65536;
  static constexpr int64_t kMaxReservationStart = 0x3FFFFFFF;
  static constexpr int64_t kMaxCapacity = 0x7FFFFFFF;

 protected:
  // Makes `newCapacity` bytes usable (rounded up to a page; 0 releases
  // everything) and returns the memory address; `newCapacity` receives the
  // resulting capacity.
  virtual void* Realloc(int64_t& newCapacity);

 private:
  void GrowTo(int64_t needed);

  int64_t initialReservation_;
  int64_t reserved_ = 0;   // bytes of the block in memory_ (0 when none)
  int64_t committed_ = 0;  // usable bytes, multiple of kPageSize, <= reserved_
  int64_t held_ = 0;       // bytes of the host block at memory_: committed_ <= held_ <= reserved_
};

// A stream over a caller's buffer of fixed size. Writes stop at the end of
// the buffer (the rest is cut off) and never land before its start. A
// stream made over a const buffer is read-only: Write moves nothing.
class TzkStaticMemoryStream : public TzkCustomMemoryStream {
 public:
  TzkStaticMemoryStream(void* buffer, int64_t length);
  TzkStaticMemoryStream(const void* buffer, int64_t length);

  int64_t Write(const void* buffer, int64_t count) override;

 private:
  bool readOnly_;
};

// ---- Tagged reader and writer -----------------------------------------------

enum TValueType : uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
};

// The four bytes a stream with a signature starts with.
inline constexpr char zkFilerSignature[4] = {'T', 'P', 'F', '0'};
// Lists and collections nested deeper than this are refused by SkipValue.
inline constexpr int zkMaxValueNesting = 256;
inline constexpr int zkFilerBufferSize = 4096;

inline constexpr const char* SInvalidPropertyValue = "Invalid property value";
inline constexpr const char* SInvalidStreamFormat = "Invalid stream format";

// The run-time's reader of tagged values over a stream. It reads ahead
// through its own buffer; the stream stays the caller's. When the reader is
// freed (or FlushBuffer is called) the bytes read ahead but not used are
// given back, so the stream's position is just after the last value read.
// 8-bit text is converted with the process default code page.
class TReader {
 public:
  explicit TReader(TStream& stream, int bufferSize = zkFilerBufferSize);
  virtual ~TReader();
  TReader(const TReader&) = delete;
  TReader& operator=(const TReader&) = delete;

  TStream& Stream() noexcept { return stream_; }
  // The position of the next unread byte in the stream.
  int64_t Position();
  // Bytes that remain after the read position (buffered and in the stream).
  int64_t BytesRemaining();
  // Gives the bytes read ahead back to the stream.
  void FlushBuffer();

  // Raw bytes, no tag.
  void Read(void* buffer, int64_t count);

  // The next tag, not consumed.
  TValueType NextValue();
  // The next tag, consumed.
  TValueType ReadValue();
  // True when the next tag is 0 (end of a list); nothing is consumed.
  bool EndOfList();
  void ReadListBegin();
  void ReadListEnd();
  // The four bytes "TPF0"; anything else raises "Invalid stream format".
  void ReadSignature();

  // Tags 2, 3, 4.
  int32_t ReadInteger();
  // Tags 19, 2, 3, 4.
  int64_t ReadInt64();
  // Tags 8, 9.
  bool ReadBoolean();
  // Tag 5, or an integer of any width.
  double ReadFloat();
  // Tag 7, or 8, 9, 0, 13 read as "False", "True", "Null", "nil".
  std::string ReadIdent();
  // 8-bit text: tags 6 and 12 as stored, 18 and 20 converted.
  std::string ReadString();
  // Wide text: tags 18 and 20, and 6 and 12 converted from 8-bit text.
  std::u16string ReadWideString();

  // A short string without tag: 1-byte length, then the characters.
  std::string ReadStr();
  // `count` UTF-16LE code units without tag.
  std::u16string ReadWideChars(int64_t count);

  // Skips one value of any tag, lists, sets and collections whole.
  void SkipValue();

 private:
  uint8_t ReadByte();
  // `count` bytes of text; the length was read from the stream, so it is
  // checked against the bytes that remain before anything is allocated.
  std::string ReadBytes(int64_t count);
  uint32_t ReadLength();
  void SkipBytes(int64_t count);
  void SkipValueAt(int depth);
  void SkipSetBody();
  void SkipList(int depth);
  void SkipCollection(int depth);
  void SkipProperty(int depth);
  [[noreturn]] static void PropertyError();
  [[noreturn]] static void ReadError();
  // Fills the buffer when it is empty; false at the end of the stream.
  bool Fill();

  TStream& stream_;
  std::unique_ptr<uint8_t[]> buffer_;
  int bufferSize_;
  int bufPos_ = 0;
  int bufEnd_ = 0;
};

// The run-time's writer of tagged values over a stream. Values collect in the
// writer's buffer and reach the stream when it is flushed: by FlushBuffer, or
// when the writer is freed. A destructor cannot raise, so a failure of that
// last flush is only reported (zkAssertionReport); call FlushBuffer first
// where the stream may refuse bytes.
class TWriter {
 public:
  explicit TWriter(TStream& stream, int bufferSize = zkFilerBufferSize);
  virtual ~TWriter();
  TWriter(const TWriter&) = delete;
  TWriter& operator=(const TWriter&) = delete;

  TStream& Stream() noexcept { return stream_; }
  // The stream position that the next byte will have.
  int64_t Position();
  // Hands the buffered bytes to the stream; EWriteError when it takes fewer.
  void FlushBuffer();

  // Raw bytes, no tag. Bytes that fit the buffer are copied in place (a
  // dictionary is streamed a tag or a short name at a time).
  void Write(const void* buffer, int64_t count) {
    if (count > 0 && count <= bufferSize_ - bufPos_) {
      std::memcpy(buffer_.get() + bufPos_, buffer, static_cast<size_t>(count));
      bufPos_ += static_cast<int>(count);
      return;
    }
    WriteThroughFlush(buffer, count);
  }
  void WriteValue(TValueType value) {
    if (bufPos_ < bufferSize_) {
      buffer_[static_cast<size_t>(bufPos_++)] = value;
      return;
    }
    WriteThroughFlush(&value, 1);
  }

  void WriteListBegin() { WriteValue(vaList); }
  void WriteListEnd() { WriteValue(vaNull); }
  void WriteSignature() { Write(zkFilerSignature, 4); }

  // Tag 2 for -128..127, 3 for -32768..32767, else 4.
  void WriteInteger(int32_t value);
  // Tag 19 unless the value fits 32 bits (then as WriteInteger).
  void WriteInt64(int64_t value);
  void WriteBoolean(bool value);
  // Tag 5 with the 80-bit extended form.
  void WriteFloat(double value);
  // Tags 8, 9, 0, 13 for False, True, Null, nil (any letter case), else 7;
  // an identifier over 255 characters raises EWriteError.
  void WriteIdent(std::string_view ident);
  // 8-bit text in the default code page: tag 20 with the UTF-8 form when
  // that differs from the text (non-ASCII), otherwise tag 6 (up to 255
  // characters) or 12.
  void WriteString(std::string_view text);
  // Wide text: the UTF-8 form (tag 20, or 6/12 when it is plain ASCII) when
  // it is shorter than twice the character count, otherwise tag 18.
  void WriteWideString(std::u16string_view text);

  // A short string without tag: 1-byte length, then the characters; over
  // 255 characters raises EWriteError.
  void WriteStr(std::string_view text);

 protected:
  // Tag 6 with a 1-byte length up to 255 bytes, else tag 12 and a 4-byte
  // length.
  void WriteAnsiText(std::string_view text);
  void WriteLength(int64_t length, const char* what);
  void WriteUtf8Value(std::string_view utf8);
  void WriteWideValue(std::u16string_view text);

 private:
  // Write's way when the bytes do not fit what is left of the buffer.
  void WriteThroughFlush(const void* buffer, int64_t count);

  TStream& stream_;
  std::unique_ptr<uint8_t[]> buffer_;
  int bufferSize_;
  int bufPos_ = 0;
};

// The engine's reader: the run-time reader with its 4096-byte buffer.
class TzkReader : public TReader {
 public:
  explicit TzkReader(TStream& stream) : TReader(stream, zkFilerBufferSize) {}
};

// The engine's writer. WriteAnsiString and WriteWideString write the text as
// it is, never in UTF-8: WriteWideString here hides the run-time writer's
// UTF-8 rule and always writes tag 18 (call TWriter::WriteWideString for the
// rule).
class TzkWriter : public TWriter {
 public:
  explicit TzkWriter(TStream& stream) : TWriter(stream, zkFilerBufferSize) {}

  // Tag 6 and a 1-byte length up to 255 characters, else tag 12 and a
  // 4-byte length; the characters unchanged.
  void WriteAnsiString(std::string_view text) { WriteAnsiText(text); }
  // Tag 18, the length in UTF-16 units, the units little-endian.
  void WriteWideString(std::u16string_view text) { WriteWideValue(text); }
};
