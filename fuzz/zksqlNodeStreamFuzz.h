// The check of the node-stream fuzz target, shared with the SQL unit tests
// (which run it over the seeds and every prefix of them).
//
// Any input either reads as a node tree or ends in an exception of the
// engine's `Exception` family; an assertion, a foreign exception, a
// sanitizer report, a hang or a huge allocation is a finding. A tree that
// reads must write again, read back equal, and write the same bytes again.
//
// The fuzz node class reads every primitive of the stream, so the seeds
// reach them all: Boolean, byte, Int32, Int64, string, short string, wide
// string, an optional node and a node list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "zkllStreams.h"
#include "zksqlBase.h"

class TzkSqlFuzzNode : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlFuzzNode(TzkSqlNode* parent) : TzkSqlNode(parent), list(std::make_unique<TzkSqlNodeList>(this)) {}

  void Assign(const TzkSqlNode& source) override {
    const auto& other = AssignSource<TzkSqlFuzzNode>(source);
    flag = other.flag, byte = other.byte, int32 = other.int32, int64 = other.int64;
    text = other.text, shortText = other.shortText, wide = other.wide;
    child = CloneChild(other.child.get());
    list->Assign(*other.list);
  }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlFuzzNode>(parent);
    copy->Assign(*this);
    return copy;
  }
  bool Equals(const TzkSqlNode& other) const override {
    if (&other.ClassInfo() != &ClassInfo()) return false;
    const auto& o = static_cast<const TzkSqlFuzzNode&>(other);
    return flag == o.flag && byte == o.byte && int32 == o.int32 && int64 == o.int64 && text == o.text &&
           shortText == o.shortText && wide == o.wide && zkSqlNodesEqual(child.get(), o.child.get()) &&
           list->Equals(*o.list);
  }
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    flag = reader.ReadBoolean();
    byte = reader.ReadByte();
    int32 = reader.ReadInteger();
    int64 = reader.ReadInt64();
    text = reader.ReadString();
    shortText = reader.ReadShortString();
    wide = reader.ReadWideString();
    child = reader.ReadOptionalNode(this);
    list->LoadFromPSM(reader);
  }
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    writer.WriteBoolean(flag);
    writer.WriteByte(byte);
    writer.WriteInteger(int32);
    writer.WriteInt64(int64);
    writer.WriteString(text);
    writer.WriteShortString(shortText);
    writer.WriteWideString(wide);
    writer.WriteOptionalNode(child.get());
    list->SaveToPSM(writer);
  }
  void EmitSQL(TzkWideString& out) const override { out = wide; }
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override {
    callback(userData, this, data);
    if (child) child->EnumerateNodes(callback, userData, data, includeQueries);
    list->EnumerateNodes(callback, userData, data, includeQueries);
  }

  bool flag = false;
  uint8_t byte = 0;
  int32_t int32 = 0;
  int64_t int64 = 0;
  std::string text;
  std::string shortText;
  TzkWideString wide;
  std::unique_ptr<TzkSqlNode> child;
  std::unique_ptr<TzkSqlNodeList> list;
};

inline const TzkSqlNode::TClass& TzkSqlFuzzNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFuzzNode", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFuzzNode>);
  return info;
}

// The statement root the streams are read under.
class TzkSqlFuzzRoot : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  bool IsRootNode() const noexcept override { return true; }
};

inline const TzkSqlNode::TClass& TzkSqlFuzzRoot::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlFuzzRoot", &TzkSqlNodeList::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlFuzzRoot>);
  return info;
}

// Registers the fuzz classes once (the SQL library must be started).
inline void zksqlRegisterFuzzNodes() {
  for (const TzkSqlNode::TClass* cls : {&TzkSqlFuzzNode::StaticClassInfo(), &TzkSqlFuzzRoot::StaticClassInfo()}) {
    if (!zkIsPSMClassRegistered(*cls)) zkRegisterPSMClass(*cls);
  }
}

[[noreturn]] inline void zksqlNodeStreamFinding(const char* what) {
  std::fprintf(stderr, "sql_node_stream_fuzz: %s\n", what);
  __builtin_trap();
}

inline std::string zksqlWriteNodeStream(const TzkSqlNode& node) {
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// One input. Returns true when it read as a tree.
inline bool zksqlNodeStreamFuzzOne(const uint8_t* data, size_t size) {
  TzkSqlFuzzRoot root(nullptr);
  std::unique_ptr<TzkSqlNode> node;
  try {
    TzkStaticMemoryStream stream(static_cast<const void*>(data), static_cast<int64_t>(size));
    TzkSqlPSMReader reader(stream);
    node = reader.ReadNode(&root);
    if (reader.GetVersion() != 1) zksqlNodeStreamFinding("the reader's version was not restored");
  } catch (const EAssertionFailed& e) {
    std::fprintf(stderr, "%s\n", e.what());
    zksqlNodeStreamFinding("an assertion failed while reading");
  } catch (const Exception&) {
    return false;
  }
  try {
    const std::string written = zksqlWriteNodeStream(*node);
    TzkStaticMemoryStream again(written.data(), static_cast<int64_t>(written.size()));
    TzkSqlPSMReader reader(again);
    std::unique_ptr<TzkSqlNode> reread = reader.ReadNode(&root);
    // Some nodes are never compared (a stored procedure, CALL): their
    // Equals raises "Method not implemented"; the bytes still must match.
    bool equal = true;
    try {
      equal = reread->Equals(*node) && node->Equals(*reread);
    } catch (const Exception& e) {
      if (std::string_view(e.what()).find("Method not implemented") == std::string_view::npos) throw;
    }
    if (!equal) zksqlNodeStreamFinding("a tree did not read back equal");
    if (zksqlWriteNodeStream(*reread) != written) zksqlNodeStreamFinding("a tree did not write the same bytes");
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    zksqlNodeStreamFinding("a tree that was read could not be written and read again");
  }
  return true;
}
