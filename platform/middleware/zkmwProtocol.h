// The middleware's wire protocol: frames, the handshake, requests, answers
// and values (byte layout in docs/formats/middleware.md).
//
// Every decoder distrusts its input: each length and count is checked
// against the bytes left before anything is read or allocated, arrays nest
// at most kMaxValueDepth deep, and bad input raises EmwProtocolError, after
// which the connection that sent it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zkllSysUtils.h"
#include "zkllVariant.h"
#include "zkplDB.h"

// Every middleware failure the caller sees; its message names what failed
// (and, for TCP/IP, the host and port).
ZK_DECLARE_EXCEPTION(EmwException, Exception);
// Input that breaks the protocol.
ZK_DECLARE_EXCEPTION(EmwProtocolError, EmwException);

inline constexpr uint32_t kmwMaxFrameSize = 64u * 1024u * 1024u;
// Rows of a result are cut into frames of about this many body bytes.
inline constexpr size_t kmwRowChunkSize = 1024u * 1024u;
inline constexpr int kmwMaxValueDepth = 4;
// Bounds of a result's field descriptions: the client lays out a row
// buffer from them, so a hostile answer may not make it huge.
inline constexpr uint32_t kmwMaxFields = 4096;
inline constexpr uint32_t kmwMaxFieldSize = 65535;
inline constexpr const char* kmwStreamFormat = "STANDARD";
inline constexpr const char* kmwFormatVersion = "1.04";

// CRC-32 (the zip/zlib polynomial, reflected 0xEDB88320).
uint32_t zkmwCrc32(const void* data, size_t size, uint32_t crc = 0) noexcept;

enum TmwMessageType : uint8_t {
  mtHello = 1,
  mtHelloAnswer = 2,
  mtRequest = 3,
  mtAnswer = 4,
  mtRows = 5,
};

enum TmwRequestKind : uint8_t {
  rkOpen = 1,       // Text: a statement
  rkOpenNamed = 2,  // Text: a published query's name; Params its parameters
  rkExec = 3,       // Text: a statement, no result
  rkResolve = 4,    // one change
  rkMetadata = 5,   // answered with a permission set
};

enum TmwChangeKind : uint8_t { ckInsert = 1, ckUpdate = 2, ckDelete = 3 };

using TmwNamedValues = std::vector<std::pair<std::string, TzkVariant>>;

struct TmwRequest {
  uint32_t Id = 0;
  std::string Service;
  std::string Version;
  TmwRequestKind Kind = rkOpen;
  TzkVariant State;
  TmwNamedValues Params;
  std::string Text;
  // Resolve only.
  TmwChangeKind Change = ckInsert;
  std::string Table;
  std::vector<std::string> KeyFields;
  std::vector<TzkVariant> KeyValues;  // original values of KeyFields (update, delete)
  TmwNamedValues Values;              // new values
};

struct TmwFieldDesc {
  std::string Name;
  TFieldType Type = ftUnknown;
  int32_t Size = 0;
  bool Required = false;
};

struct TmwAnswer {
  uint32_t Id = 0;
  bool Ok = true;
  std::string Error;
  int64_t RowsAffected = 0;
  std::vector<TmwFieldDesc> Fields;
  std::vector<std::vector<TzkVariant>> Rows;  // each of Fields.size() values
};

// Texts of the engine are 8-bit (process code page); on the wire every text
// is UTF-16.
class TmwWriter {
 public:
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Text(std::string_view text);
  void WideText(std::u16string_view text);
  void Value(const TzkVariant& value, int depth = 0);
  std::vector<uint8_t>& Bytes() noexcept { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class TmwReader {
 public:
  TmwReader(const uint8_t* data, size_t size) noexcept : p_(data), left_(size) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  std::string Text();
  std::u16string WideText();
  TzkVariant Value(int depth = 0);
  // A count of items that take at least `minItemSize` bytes each.
  uint32_t Count(size_t minItemSize);
  size_t Left() const noexcept { return left_; }
  void ExpectEnd() const;

 private:
  const uint8_t* Take(size_t n);
  const uint8_t* p_;
  size_t left_;
};

// Message bodies (one frame each; an answer's rows may continue in mtRows
// frames: see zkmwEncodeAnswer).
std::vector<uint8_t> zkmwEncodeHello(std::string_view format, std::string_view version);
void zkmwDecodeHello(const std::vector<uint8_t>& body, std::string& format, std::string& version);
std::vector<uint8_t> zkmwEncodeHelloAnswer(bool ok, std::string_view error);
// Raises EmwException with the server's text when refused.
void zkmwDecodeHelloAnswer(const std::vector<uint8_t>& body);
std::vector<uint8_t> zkmwEncodeRequest(const TmwRequest& request);
TmwRequest zkmwDecodeRequest(const std::vector<uint8_t>& body);
// The answer as frame bodies: the first carries the header and field
// descriptions, rows follow in chunks of about kmwRowChunkSize bytes; every
// body but the last says that more follow. A body over kmwMaxFrameSize
// (one huge value) raises.
std::vector<std::vector<uint8_t>> zkmwEncodeAnswer(const TmwAnswer& answer);
// Adds one answer body to `answer`; returns whether more bodies follow.
bool zkmwDecodeAnswerPart(const std::vector<uint8_t>& body, TmwAnswer& answer, bool first);

// Frames: u32 body length, body, u32 CRC-32 of the body.
std::vector<uint8_t> zkmwFrame(const std::vector<uint8_t>& body);

// Decodes frames and messages of any kind from `data`, for the fuzz target
// and the tests: raises EmwProtocolError (or EmwException) for bad input,
// never anything worse.
void zkmwDecodeForFuzz(const uint8_t* data, size_t size);
