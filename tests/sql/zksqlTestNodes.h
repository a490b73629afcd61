// Node classes of the SQL node tests: a leaf with a name and a number, a
// leaf of layout version 2, a list that records the reader's version around
// its items, and a node whose loading fails after reading its field.
#pragma once

#include <string>
#include <vector>

#include "zksqlBase.h"

// Name and number; the name may come from a token.
class TzkSqlTestLeaf : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTestLeaf(TzkSqlNode* parent) : TzkSqlNode(parent) { ++Live(); }
  ~TzkSqlTestLeaf() override { --Live(); }

  void Assign(const TzkSqlNode& source) override {
    const auto& leaf = AssignSource<TzkSqlTestLeaf>(source);
    name.Assign(leaf.name);
    number = leaf.number;
  }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestLeaf>(parent);
    copy->Assign(*this);
    return copy;
  }
  bool Equals(const TzkSqlNode& other) const override {
    if (&other.ClassInfo() != &ClassInfo()) return false;
    const auto& leaf = static_cast<const TzkSqlTestLeaf&>(other);
    return leaf.name.Get() == name.Get() && leaf.number == number;
  }
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    name.Set(reader.ReadString());
    number = reader.ReadInteger();
  }
  void SaveToPSM(TzkSqlPSMWriter& writer) const override {
    writer.WriteString(name.Get());
    writer.WriteInteger(number);
  }
  void EmitSQL(TzkWideString& text) const override {
    const std::string n = name.Get();
    text.assign(n.begin(), n.end());
  }
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }

  static int& Live() {
    static int live = 0;
    return live;
  }

  TzkSqlTokenName name;
  int32_t number = 0;
};

inline const TzkSqlNode::TClass& TzkSqlTestLeaf::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestLeaf", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTestLeaf>);
  return info;
}

// A leaf of layout version 2; remembers the version it was read with.
class TzkSqlTestLeafV2 : public TzkSqlTestLeaf {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestLeaf::TzkSqlTestLeaf;
  int32_t GetStreamVersion() const override { return 2; }
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    readVersion = reader.GetVersion();
    TzkSqlTestLeaf::LoadFromPSM(reader);
  }
  int32_t readVersion = 0;
};

inline const TzkSqlNode::TClass& TzkSqlTestLeafV2::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestLeafV2", &TzkSqlTestLeaf::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTestLeafV2>);
  return info;
}

// A list recording the reader's version before and after its items.
class TzkSqlTestProbeList : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    versions.push_back(reader.GetVersion());
    TzkSqlNodeList::LoadFromPSM(reader);
    versions.push_back(reader.GetVersion());
  }
  std::vector<int32_t> versions;
};

inline const TzkSqlNode::TClass& TzkSqlTestProbeList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestProbeList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestProbeList>);
  return info;
}

// A statement root: nodes created under it (or under its descendants)
// belong to it.
class TzkSqlTestRoot : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  bool IsRootNode() const noexcept override { return true; }
};

inline const TzkSqlNode::TClass& TzkSqlTestRoot::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestRoot", &TzkSqlNodeList::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTestRoot>);
  return info;
}

// Registers the test classes for the life of a scope (the SQL library must
// be started).
class TzkSqlTestNodesRegistered {
 public:
  TzkSqlTestNodesRegistered() {
    for (const TzkSqlNode::TClass* cls : Classes()) zkRegisterPSMClass(*cls);
  }
  ~TzkSqlTestNodesRegistered() {
    for (const TzkSqlNode::TClass* cls : Classes()) zkUnregisterPSMClass(*cls);
  }
  TzkSqlTestNodesRegistered(const TzkSqlTestNodesRegistered&) = delete;
  TzkSqlTestNodesRegistered& operator=(const TzkSqlTestNodesRegistered&) = delete;

 private:
  static std::vector<const TzkSqlNode::TClass*> Classes() {
    return {&TzkSqlTestLeaf::StaticClassInfo(), &TzkSqlTestLeafV2::StaticClassInfo(),
            &TzkSqlTestProbeList::StaticClassInfo(), &TzkSqlTestRoot::StaticClassInfo()};
  }
};
