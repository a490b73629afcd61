/*
 * Turns primitive values, strings and whole node trees into bytes of a TStream and back, with
 * integers stored lowest byte first on any host. For a node the writer emits a mark byte, a layout
 * version, the class name and then whatever the node's SaveToPSM writes; the reader takes these
 * parts in the same order, builds the node by name through the registry and lets LoadFromPSM read
 * the rest. Nested nodes come back through WriteNode and ReadNode, so each side carries a depth
 * counter across the recursion. A class has to be registered before a stream that names it can be
 * read.
 */
#include "zksqlNodeStream.h"

#include <cstring>

#include "zkllFormat.h"

namespace {

TzkRegistryVariable<TzkSqlNodeFactory> gRegistry;

[[noreturn]] void RaiseReadError() { throw EReadError("Stream read error"); }

// Restores a counter (and the reader's version) on every path out.
struct TzkDepthGuard {
  int32_t& depth;
  // Counts the node before the caller tests the limit. A test that then throws still runs the
  // destructor, so the counter comes back to its old value.
  explicit TzkDepthGuard(int32_t& d) : depth(d) { ++depth; }
  ~TzkDepthGuard() { --depth; }
  TzkDepthGuard(const TzkDepthGuard&) = delete;
  TzkDepthGuard& operator=(const TzkDepthGuard&) = delete;
};

}  // namespace

// ---- TzkSqlPSMWriter -------------------------------------------------------------

void TzkSqlPSMWriter::WriteBoolean(bool value) { WriteByte(value ? 1 : 0); }

void TzkSqlPSMWriter::WriteByte(uint8_t value) { stream_.WriteBuffer(&value, 1); }

void TzkSqlPSMWriter::WriteInteger(int32_t value) {
  uint8_t bytes[4];
  // Shifting the unsigned form keeps the bit pattern of negative values: 0x01020304 is stored as
  // 04 03 02 01, and -2 as FE FF FF FF.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
  stream_.WriteBuffer(bytes, 4);
}

void TzkSqlPSMWriter::WriteInt64(int64_t value) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  stream_.WriteBuffer(bytes, 8);
}

void TzkSqlPSMWriter::WriteString(std::string_view value) {
  if (value.size() > 0x7FFFFFFF) throw EWriteError("Stream write error");
  WriteInteger(static_cast<int32_t>(value.size()));
  if (!value.empty()) stream_.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

void TzkSqlPSMWriter::WriteShortString(std::string_view value) {
  if (value.size() > 255) throw EWriteError("Stream write error");
  WriteByte(static_cast<uint8_t>(value.size()));
  if (!value.empty()) stream_.WriteBuffer(value.data(), static_cast<int64_t>(value.size()));
}

void TzkSqlPSMWriter::WriteWideString(std::u16string_view value) {
  // The limit is half that of WriteString because a unit takes two bytes: 0x3FFFFFFF units make
  // 0x7FFFFFFE bytes, which still fits an Int32.
  if (value.size() > 0x3FFFFFFF) throw EWriteError("Stream write error");
  WriteInteger(static_cast<int32_t>(value.size()));
  std::string bytes(value.size() * 2, '\0');
  for (size_t i = 0; i < value.size(); ++i) {
    bytes[2 * i] = static_cast<char>(value[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(value[i] >> 8);
  }
  if (!bytes.empty()) stream_.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TzkSqlPSMWriter::WriteNode(const TzkSqlNode& node) {
  if (depth_ == 0) {
    // The outermost node: the tree goes to a buffer first, so that a tree
    // refused part-way (too deep) leaves the target stream untouched.
    TzkMemoryStream buffer;
    TzkSqlPSMWriter inner(buffer);
    // Counts the outermost node as level 1, and sends nested WriteNode calls to the guarded branch
    // below instead of buffering each level again.
    inner.depth_ = 1;
    inner.WriteNodeBody(node);
    if (buffer.Size() > 0) stream_.WriteBuffer(buffer.Memory(), buffer.Size());
    return;
  }
  TzkDepthGuard guard(depth_);
  WriteNodeBody(node);
}

void TzkSqlPSMWriter::WriteNodeBody(const TzkSqlNode& node) {
  // With the outermost node at level 1, level 512 is still stored and level 513 throws.
  if (depth_ > zkMaxSqlNodeStreamDepth) {
    throw EWriteError(zkFormat("Node tree nested deeper than %d levels cannot be stored", zkMaxSqlNodeStreamDepth));
  }
  WriteByte(zkSqlNodeVersionMark);
  WriteInteger(node.GetStreamVersion());
  WriteShortString(node.ClassName());
  node.SaveToPSM(*this);
}

void TzkSqlPSMWriter::WriteOptionalNode(const TzkSqlNode* node) {
  if (!node) {
    WriteByte(0);
    return;
  }
  WriteByte(1);
  WriteNode(*node);
}

// ---- TzkSqlPSMReader -------------------------------------------------------------

TzkSqlPSMReader::TzkSqlPSMReader(TStream& stream) : stream_(stream), size_(stream.Size()) {}

void TzkSqlPSMReader::Need(int64_t count) {
  // Subtracting from the size avoids the overflow that adding a large count to the position could
  // cause. size_ is taken once in the constructor, so bytes appended to the stream later do not
  // count as available.
  if (count < 0 || count > size_ - stream_.Position()) RaiseReadError();
}

bool TzkSqlPSMReader::ReadBoolean() { return ReadByte() != 0; }

uint8_t TzkSqlPSMReader::ReadByte() {
  uint8_t value;
  stream_.ReadBuffer(&value, 1);
  return value;
}

int32_t TzkSqlPSMReader::ReadInteger() {
  uint8_t bytes[4];
  stream_.ReadBuffer(bytes, 4);
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int32_t>(value);
}

int64_t TzkSqlPSMReader::ReadInt64() {
  uint8_t bytes[8];
  stream_.ReadBuffer(bytes, 8);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

int32_t TzkSqlPSMReader::ReadCount(int32_t minItemSize) {
  const int32_t count = ReadInteger();
  if (count < 0) RaiseReadError();
  // Widened to 64 bits before multiplying: 0x7FFFFFFF items of 2 bytes are 4294967294, too much
  // for an Int32. A minItemSize of 0 would let any count through.
  Need(static_cast<int64_t>(count) * minItemSize);
  return count;
}

std::string TzkSqlPSMReader::ReadString() {
  const int32_t length = ReadCount(1);
  std::string value(static_cast<size_t>(length), '\0');
  if (length > 0) stream_.ReadBuffer(value.data(), length);
  return value;
}

std::string TzkSqlPSMReader::ReadShortString() {
  const uint8_t length = ReadByte();
  Need(length);
  std::string value(length, '\0');
  if (length > 0) stream_.ReadBuffer(value.data(), length);
  return value;
}

TzkWideString TzkSqlPSMReader::ReadWideString() {
  const int32_t length = ReadCount(2);
  std::string bytes(static_cast<size_t>(length) * 2, '\0');
  if (length > 0) stream_.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkWideString value(static_cast<size_t>(length), u'\0');
  for (int32_t i = 0; i < length; ++i) {
    // Each byte passes through uint8_t first, since a signed char such as 0xAC would otherwise
    // spread its sign bit over the high byte. Bytes AC 20 give 0x20AC.
    value[static_cast<size_t>(i)] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * static_cast<size_t>(i)]) |
                                                          (static_cast<uint8_t>(bytes[2 * static_cast<size_t>(i) + 1]) << 8));
  }
  return value;
}

std::unique_ptr<TzkSqlNode> TzkSqlPSMReader::ReadNode(TzkSqlNode* parent) {
  TzkDepthGuard guard(depth_);
  if (depth_ > zkMaxSqlNodeStreamDepth) RaiseReadError();
  int32_t version = 1;
  if (ReadByte() == zkSqlNodeVersionMark) {
    version = ReadInteger();
  } else {
    // No mark means version 1, and the byte just read was already the length of the class name, so
    // it is put back for ReadShortString. An unmarked name must therefore be shorter than 255
    // bytes, as 255 equals the mark.
    stream_.Seek(-1, soCurrent);
  }
  const std::string name = ReadShortString();
  std::unique_ptr<TzkSqlNode> node = zkCreatePSMNode(name, parent);
  // Loading a child replaces version_ with the child's. Restoring it lets a version 3 parent see 3
  // again after reading a version 1 child.
  const int32_t saved = version_;
  version_ = version;
  try {
    node->LoadFromPSM(*this);
  } catch (...) {
    // The node is destroyed by its unique_ptr (a root node leaves its owner
    // root's list in its destructor); the caller sees no partial node.
    version_ = saved;
    throw;
  }
  version_ = saved;
  return node;
}

std::unique_ptr<TzkSqlNode> TzkSqlPSMReader::ReadOptionalNode(TzkSqlNode* parent) {
  if (ReadByte() == 0) return nullptr;
  return ReadNode(parent);
}

std::unique_ptr<TzkSqlNode> TzkSqlPSMReader::CheckClass(std::unique_ptr<TzkSqlNode>& node, const TzkClassInfo& cls) {
  // On a mismatch the node has not been moved, so the caller's pointer still owns and destroys it.
  if (!node->InheritsFrom(cls)) throw EInvalidCast("Invalid class typecast");
  return std::move(node);
}

// ---- Registry ---------------------------------------------------------------------

void zkRegisterPSMClass(const TzkSqlNode::TClass& cls) {
  if (zkIsPSMClassRegistered(cls)) throw Exception("Class already registered");
  gRegistry.Register(cls.Name(), cls, TzkRegistryDuplicates::Ignore);
}

void zkUnregisterPSMClass(const TzkSqlNode::TClass& cls) noexcept { gRegistry.Unregister(cls); }

bool zkIsPSMClassRegistered(const TzkSqlNode::TClass& cls) noexcept {
  return gRegistry.Get() && gRegistry.Get()->Contains(cls);
}

std::unique_ptr<TzkSqlNode> zkCreatePSMNode(std::string_view name, TzkSqlNode* parent) {
  const TzkSqlNode::TClass* cls = gRegistry.Find(name);
  // A class registered without a factory cannot be built, so it is reported like an unknown name.
  if (!cls || !cls->Factory()) {
    throw Exception(zkFormat("Type %s is not registered with the PSM streaming system", std::string(name)));
  }
  return cls->Factory()(parent);
}

void zkFreePSMRegistry() noexcept { gRegistry.Free(); }
