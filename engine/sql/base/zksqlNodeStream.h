// The node stream: the compiled form of a node tree (stored routines,
// views, triggers), and the process-wide registry of node classes by name
// that the reader constructs nodes from. Byte layout:
// docs/formats/node-stream.md.
//
// The reader reads untrusted bytes: every length and count is checked
// against the bytes left before anything is allocated, negative lengths are
// refused, and nesting is bounded (zkMaxSqlNodeStreamDepth); a malformed
// stream raises EReadError "Stream read error" and leaves no node behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllStreams.h"
#include "zkllWideString.h"
#include "zksqlNode.h"

// Deepest nesting of nodes the writer stores and the reader accepts. At
// least the parser's nesting limit (350 frames), so every tree the engine
// builds can be stored and read back; small enough that reading a stream
// nested this deep fits a 1 MB stack (also with the sanitizers' larger
// frames; tested).
inline constexpr int32_t zkMaxSqlNodeStreamDepth = 512;
// The byte that marks a node written with its layout version.
inline constexpr uint8_t zkSqlNodeVersionMark = 0xFF;

class TzkSqlPSMWriter {
 public:
  // The stream is not owned; values are appended at its position.
  explicit TzkSqlPSMWriter(TStream& stream) noexcept : stream_(stream) {}

  void WriteBoolean(bool value);
  void WriteByte(uint8_t value);
  void WriteInteger(int32_t value);
  void WriteInt64(int64_t value);
  // Int32 length, then the bytes.
  void WriteString(std::string_view value);
  // One length byte (at most 255), then the bytes.
  void WriteShortString(std::string_view value);
  // Int32 length in UTF-16 units, then UTF-16LE.
  void WriteWideString(std::u16string_view value);
  // 0xFF, Int32 GetStreamVersion, the class name as a short string, then
  // the node's SaveToPSM. A tree nested deeper than zkMaxSqlNodeStreamDepth
  // is refused (EWriteError) before anything of it is stored.
  void WriteNode(const TzkSqlNode& node);
  // Byte 0 for none, else byte 1 and the node.
  void WriteOptionalNode(const TzkSqlNode* node);

 private:
  void WriteNodeBody(const TzkSqlNode& node);

  TStream& stream_;
  int32_t depth_ = 0;
};

class TzkSqlPSMReader {
 public:
  // The stream is not owned; the current version starts at 1.
  explicit TzkSqlPSMReader(TStream& stream);

  // The layout version of the node being read.
  int32_t GetVersion() const noexcept { return version_; }

  bool ReadBoolean();
  uint8_t ReadByte();
  int32_t ReadInteger();
  int64_t ReadInt64();
  std::string ReadString();
  std::string ReadShortString();
  TzkWideString ReadWideString();
  // A node of a registered class constructed under `parent` and loaded;
  // the caller owns it. A node that fails while loading is destroyed.
  std::unique_ptr<TzkSqlNode> ReadNode(TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNode> ReadOptionalNode(TzkSqlNode* parent);
  // A node that must be of class T (or derive from it): EInvalidCast
  // "Invalid class typecast" otherwise.
  template <class T>
  std::unique_ptr<T> ReadNodeAs(TzkSqlNode* parent) {
    auto node = ReadNode(parent);
    return std::unique_ptr<T>(static_cast<T*>(CheckClass(node, T::StaticClassInfo()).release()));
  }
  // A count (of items, of bytes) that must be >= 0 and fit the bytes left,
  // each item taking at least `minItemSize` bytes: "Stream read error".
  int32_t ReadCount(int32_t minItemSize = 1);

 private:
  static std::unique_ptr<TzkSqlNode> CheckClass(std::unique_ptr<TzkSqlNode>& node, const TzkClassInfo& cls);
  void Need(int64_t count);

  TStream& stream_;
  int64_t size_;
  int32_t version_ = 1;
  int32_t depth_ = 0;
};

// ---- The node class registry -------------------------------------------------
//
// Names compare ignoring ASCII case. The registry is created with the first
// registration and freed by the SQL library's shut-down (zkFreePSMRegistry).

// Registers the class under its class name. The same class again raises
// "Class already registered"; another class under a name already present
// is not added.
void zkRegisterPSMClass(const TzkSqlNode::TClass& cls);
// Removes the class (tests of their own classes; units register for the
// life of the library).
void zkUnregisterPSMClass(const TzkSqlNode::TClass& cls) noexcept;
bool zkIsPSMClassRegistered(const TzkSqlNode::TClass& cls) noexcept;
// A new node of the class registered under `name`, under `parent`;
// "Type %s is not registered with the PSM streaming system" when absent.
std::unique_ptr<TzkSqlNode> zkCreatePSMNode(std::string_view name, TzkSqlNode* parent);
// Frees the registry whatever it holds.
void zkFreePSMRegistry() noexcept;
