// The node stream: primitive encodings, node framing, versions, the class
// registry, and a reader that distrusts its bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "zkllStreams.h"
#include "zksqlBase.h"
#include "zksqlStartup.h"
#include "zksqlTestNodes.h"

namespace {

std::string Bytes(TzkMemoryStream& stream) {
  // The length is passed explicitly because the encodings contain zero bytes, which would end a
  // plain C string early.
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

// Builds the expected four bytes lowest first, independently of the writer under test. The value
// is shifted as unsigned so that negative numbers give their two's complement bytes: -2 becomes FE
// FF FF FF.
std::string Int32(int32_t value) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  return s;
}

// The length takes one byte, so the text may hold at most 255 characters.
std::string ShortString(std::string_view text) { return std::string(1, static_cast<char>(text.size())) + std::string(text); }

// A marked node header: 0xFF, version, class name.
std::string Header(std::string_view cls, int32_t version = 1) { return "\xFF" + Int32(version) + ShortString(cls); }

// The fixture's helpers run whole trees through a fresh reader or writer, while the expected bytes
// are put together by hand from the free functions above. A mistake made alike in reader and
// writer therefore still shows up against the golden bytes.
class SqlNodeStreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<TzkSqlNode> Read(const std::string& bytes, int32_t* versionAfter = nullptr) {
    TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
    TzkSqlPSMReader reader(stream);
    try {
      auto node = reader.ReadNode(&root_);
      if (versionAfter) *versionAfter = reader.GetVersion();
      return node;
    } catch (...) {
      // The reader is local to this call, so its version has to be copied out before the exception
      // leaves; callers can then check the reader's state after a failed read too.
      if (versionAfter) *versionAfter = reader.GetVersion();
      throw;
    }
  }
  std::string Write(const TzkSqlNode& node) {
    TzkMemoryStream stream;
    TzkSqlPSMWriter writer(stream);
    writer.WriteNode(node);
    return Bytes(stream);
  }
  // The parent given here must be the list the leaf is then added to, as Tree does.
  std::unique_ptr<TzkSqlTestLeaf> Leaf(TzkSqlNode* parent, std::string_view name, int32_t number) {
    auto leaf = std::make_unique<TzkSqlTestLeaf>(parent);
    leaf->name.Set(name);
    leaf->number = number;
    return leaf;
  }
  // A list holding two leaves: the golden tree of these tests.
  std::unique_ptr<TzkSqlNodeList> Tree() {
    auto list = std::make_unique<TzkSqlNodeList>(&root_);
    list->Add(Leaf(list.get(), "ab", 7));
    list->Add(Leaf(list.get(), "", -1));
    return list;
  }
  // A list is its header, an item count and the items; a leaf is its header, the name with a
  // four-byte length, and the number. The empty name of the second leaf still writes its zero
  // length.
  static std::string GoldenTree() {
    return Header("TzkSqlNodeList") + Int32(2) + Header("TzkSqlTestLeaf") + Int32(2) + "ab" + Int32(7) +
           Header("TzkSqlTestLeaf") + Int32(0) + Int32(-1);
  }

  // Members are built in this order and destroyed in reverse, so the root goes first and the test
  // classes stay registered until after it.
  TzkSqlStarted sql_;
  TzkSqlTestNodesRegistered nodes_;
  TzkSqlTestRoot root_{nullptr};
};

TEST_F(SqlNodeStreamTest, PrimitiveEncodings) {
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  struct Case {
    std::function<void()> write;
    std::string bytes;
  };
  // Strings holding zero bytes are given an explicit length, or they would be cut at the first
  // zero. "\x03" and "abc" are separate literals because a, b and c are hex digits and would
  // otherwise be read as part of the escape.
  const Case cases[] = {
      {[&] { writer.WriteBoolean(true); }, std::string("\x01", 1)},
      {[&] { writer.WriteBoolean(false); }, std::string("\x00", 1)},
      {[&] { writer.WriteByte(0xAB); }, "\xAB"},
      {[&] { writer.WriteInteger(-2); }, "\xFE\xFF\xFF\xFF"},
      {[&] { writer.WriteInt64(0x0102030405060708); }, "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {[&] { writer.WriteString(""); }, std::string(4, '\0')},
      {[&] { writer.WriteString("ab"); }, Int32(2) + "ab"},
      {[&] { writer.WriteShortString("abc"); }, "\x03" "abc"},
      {[&] { writer.WriteShortString(std::string(254, 'n')); }, "\xFE" + std::string(254, 'n')},
      {[&] { writer.WriteWideString(u""); }, std::string(4, '\0')},
      {[&] { writer.WriteWideString(u"\u00E9\u65E5"); }, Int32(2) + std::string("\xE9\x00\xE5\x65", 4)},
      {[&] { writer.WriteOptionalNode(nullptr); }, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    // All cases share one writer and stream, so the bytes of the previous case must be dropped
    // first.
    stream.Clear();
    c.write();
    EXPECT_EQ(Bytes(stream), c.bytes);
  }
  // A length of 256 does not fit the single length byte, so the writer must refuse it rather than
  // store a wrapped 0.
  EXPECT_THROW(writer.WriteShortString(std::string(256, 'n')), EWriteError);

  // One value after another, in the order of the reads below. The count of a wide string is in
  // 16-bit units, not bytes: 2 is followed by four bytes, E9 00 for U+00E9 and E5 65 for U+65E5.
  std::string all = std::string("\x01\xAB", 2) + Int32(-2) + "\x08\x07\x06\x05\x04\x03\x02\x01" + Int32(0) +
                    Int32(2) + "ab" + "\x03" "abc" + Int32(0) + Int32(2) + std::string("\xE9\x00\xE5\x65", 4);
  TzkStaticMemoryStream source(all.data(), static_cast<int64_t>(all.size()));
  TzkSqlPSMReader reader(source);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_EQ(reader.ReadByte(), 0xAB);
  EXPECT_EQ(reader.ReadInteger(), -2);
  EXPECT_EQ(reader.ReadInt64(), 0x0102030405060708);
  EXPECT_EQ(reader.ReadString(), "");
  EXPECT_EQ(reader.ReadString(), "ab");
  EXPECT_EQ(reader.ReadShortString(), "abc");
  EXPECT_EQ(reader.ReadWideString(), u"");
  EXPECT_EQ(reader.ReadWideString(), u"\u00E9\u65E5");
  // Nothing may be left over: had an earlier read taken too few bytes, this one would succeed.
  EXPECT_THROW(reader.ReadByte(), EReadError);
}

TEST_F(SqlNodeStreamTest, TreeWritesTheGoldenBytesAndReadsBackEqual) {
  auto tree = Tree();
  EXPECT_EQ(Write(*tree), GoldenTree());
  auto read = Read(GoldenTree());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Equals(*tree));
  auto* list = static_cast<TzkSqlNodeList*>(read.get());
  EXPECT_EQ(list->GetItem(0)->Parent(), list);  // items get the list as parent
  EXPECT_EQ(list->OwnerRoot(), &root_);

  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteOptionalNode(tree.get());
  EXPECT_EQ(Bytes(stream), "\x01" + GoldenTree());
}

class TzkSqlTestLongName : public TzkSqlTestLeaf {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlTestLeaf::TzkSqlTestLeaf;
};

const TzkSqlNode::TClass& TzkSqlTestLongName::StaticClassInfo() noexcept {
  // The visible name has 18 characters, and the padding brings it to 254. Being static, the text
  // lives as long as the class info built from it.
  static const std::string name = "TzkSqlTestLongName" + std::string(254 - 18, 'x');
  static const TClass info(name, &TzkSqlTestLeaf::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlTestLongName>);
  return info;
}

TEST_F(SqlNodeStreamTest, ClassNameOf254Characters) {
  TzkSqlTestLongName node(&root_);
  const std::string bytes = Write(node);
  ASSERT_GT(bytes.size(), 6u);
  // The mark is at offset 0 and the version at 1 to 4, so the name length is at 5. The value 254
  // is the largest that differs from the 0xFF mark, which matters in unmarked streams, where the
  // length byte comes first. The cast is needed because a signed char would give -2.
  EXPECT_EQ(static_cast<uint8_t>(bytes[5]), 254);
  // Writing worked without registration; reading needs it, since the class is looked up by the
  // name in the stream.
  zkRegisterPSMClass(TzkSqlTestLongName::StaticClassInfo());
  auto read = Read(bytes);
  EXPECT_EQ(&read->ClassInfo(), &TzkSqlTestLongName::StaticClassInfo());
  zkUnregisterPSMClass(TzkSqlTestLongName::StaticClassInfo());
}

TEST_F(SqlNodeStreamTest, VersionsAreScopedPerNode) {
  // A version-2 leaf inside a version-1 list: the list sees 1 before and
  // after reading the leaf; the leaf sees 2.
  auto probe = std::make_unique<TzkSqlTestProbeList>(&root_);
  auto v2 = std::make_unique<TzkSqlTestLeafV2>(probe.get());
  v2->name.Set("n");
  probe->Add(std::move(v2));
  const std::string bytes = Write(*probe);
  EXPECT_EQ(bytes.substr(0, 5), "\xFF" + Int32(1));
  EXPECT_NE(bytes.find(Header("TzkSqlTestLeafV2", 2)), std::string::npos);
  int32_t after = 0;
  auto read = Read(bytes, &after);
  auto* list = static_cast<TzkSqlTestProbeList*>(read.get());
  EXPECT_EQ(list->versions, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(static_cast<TzkSqlTestLeafV2*>(list->GetItem(0))->readVersion, 2);
  EXPECT_EQ(after, 1);

  // Without the 0xFF marks every node reads as version 1.
  const std::string unmarked = ShortString("TzkSqlTestProbeList") + Int32(1) + ShortString("TzkSqlTestLeafV2") +
                               Int32(1) + "n" + Int32(0);
  // Assigning the new tree destroys the first one, so the list pointer must be taken again before
  // use.
  read = Read(unmarked);
  list = static_cast<TzkSqlTestProbeList*>(read.get());
  EXPECT_EQ(list->versions, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(static_cast<TzkSqlTestLeafV2*>(list->GetItem(0))->readVersion, 1);
}

TEST_F(SqlNodeStreamTest, Registry) {
  try {
    (void)Read(Header("TzkSqlNope") + Int32(0));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Type TzkSqlNope is not registered with the PSM streaming system");
  }
  // The fixture has already registered this class, so registering the same class info again
  // throws. A different class info under a taken name, tried next, is ignored without an
  // exception.
  try {
    zkRegisterPSMClass(TzkSqlTestLeaf::StaticClassInfo());
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Class already registered");
  }
  // Another class under a name already present is not added.
  static const TzkSqlNode::TClass impostor("TZKSQLTESTLEAF", &TzkSqlNode::StaticClassInfo(),
                                           &zkSqlNodeFactory<TzkSqlTestLeafV2>);
  zkRegisterPSMClass(impostor);
  EXPECT_FALSE(zkIsPSMClassRegistered(impostor));
  // Names are matched without regard to case, and the lookup still yields the class registered
  // first.
  auto node = zkCreatePSMNode("tzksqltestleaf", &root_);
  EXPECT_EQ(&node->ClassInfo(), &TzkSqlTestLeaf::StaticClassInfo());

  // A required class is a checked cast.
  const std::string bytes = GoldenTree();
  TzkStaticMemoryStream source(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(source);
  const int before = TzkSqlTestLeaf::Live();
  // The stream's top node is a list, so the cast to a leaf fails. The live count then shows that
  // no leaf read on the way was leaked.
  EXPECT_THROW((void)reader.ReadNodeAs<TzkSqlTestLeaf>(&root_), EInvalidCast);
  EXPECT_EQ(TzkSqlTestLeaf::Live(), before);
}

TEST_F(SqlNodeStreamTest, StreamCutAtEveryOffsetFailsCleanly) {
  const std::string golden = GoldenTree();
  const int before = TzkSqlTestLeaf::Live();
  // The golden stream has 82 bytes: 24 for the list's header and count, 30 for the first leaf and
  // 28 for the second. A cut at 54 leaves one complete leaf where the count promises two, so the
  // read must fail and also free that leaf.
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    SCOPED_TRACE(cut);
    int32_t after = 0;
    EXPECT_THROW((void)Read(golden.substr(0, cut), &after), EReadError);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(TzkSqlTestLeaf::Live(), before);
  }
}

TEST_F(SqlNodeStreamTest, HugeAndNegativeLengthsAreReadErrors) {
  const std::string cases[] = {
      Header("TzkSqlNodeList") + Int32(0x7FFFFFFF),
      Header("TzkSqlNodeList") + Int32(-1),
      Header("TzkSqlNodeList") + Int32(1) + Header("TzkSqlTestLeaf") + Int32(0x7FFFFFFF) + "ab",
      Header("TzkSqlNodeList") + Int32(1) + Header("TzkSqlTestLeaf") + Int32(-5) + Int32(0),
  };
  for (const std::string& bytes : cases) EXPECT_THROW((void)Read(bytes), EReadError);

  // The count stands for 0x80000000 bytes, one more than a signed 32-bit integer can hold, so the
  // length check must also stand up to the doubling.
  const std::string wide = Int32(0x40000000) + "ab";
  TzkStaticMemoryStream source(wide.data(), static_cast<int64_t>(wide.size()));
  TzkSqlPSMReader reader(source);
  EXPECT_THROW((void)reader.ReadWideString(), EReadError);
}

TEST_F(SqlNodeStreamTest, DepthIsBoundedOnBothSides) {
  // A chain of lists zkMaxSqlNodeStreamDepth deep is written and read back;
  // one more level is refused before anything is stored.
  auto build = [&](int32_t depth) {
    auto top = std::make_unique<TzkSqlNodeList>(&root_);
    TzkSqlNodeList* inner = top.get();
    // Starts at 1 because the top list is itself the first level: a depth of 1 gives a single
    // empty list.
    for (int32_t i = 1; i < depth; ++i) {
      // Add returns the stored node, which becomes the parent of the next level; ownership stays
      // with the list it was added to.
      inner = static_cast<TzkSqlNodeList*>(inner->Add(std::make_unique<TzkSqlNodeList>(inner)));
    }
    return top;
  };
  auto deepest = build(zkMaxSqlNodeStreamDepth);
  const std::string bytes = Write(*deepest);
  auto read = Read(bytes);
  EXPECT_TRUE(read->Equals(*deepest));

  auto tooDeep = build(zkMaxSqlNodeStreamDepth + 1);
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  EXPECT_THROW(writer.WriteNode(*tooDeep), EWriteError);
  EXPECT_EQ(stream.Size(), 0);

  // A stream nested one level deeper than the bound is refused by the
  // reader without recursing further.
  std::string crafted;
  for (int32_t i = 0; i <= zkMaxSqlNodeStreamDepth; ++i) crafted += Header("TzkSqlNodeList") + Int32(1);
  // The innermost list is empty, which makes the stream complete, so running out of bytes cannot
  // be the reason for the error.
  crafted += Header("TzkSqlNodeList") + Int32(0);
  EXPECT_THROW((void)Read(crafted), EReadError);
}

// A list that records the lowest stack address reached while reading.
class TzkSqlTestStackProbe : public TzkSqlNodeList {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlNodeList::TzkSqlNodeList;
  void LoadFromPSM(TzkSqlPSMReader& reader) override {
    // Volatile, so that the marker really occupies a place in this call's stack frame.
    volatile char marker = 0;
    const auto here = reinterpret_cast<uintptr_t>(&marker);
    // Taken before the recursion below. Each nested probe list enters this method again, and on a
    // stack that grows downwards the deepest call leaves the lowest address.
    if (here < Lowest()) Lowest() = here;
    TzkSqlNodeList::LoadFromPSM(reader);
  }
  static uintptr_t& Lowest() {
    static uintptr_t lowest = UINTPTR_MAX;
    return lowest;
  }
};

const TzkSqlNode::TClass& TzkSqlTestStackProbe::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestStackProbe", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestStackProbe>);
  return info;
}

TEST_F(SqlNodeStreamTest, TheDeepestStreamFitsAOneMegabyteStack) {
  std::string bytes;
  // One pass fewer than the bound, because the empty list added after the loop is the last level;
  // the stream is exactly as deep as the reader accepts.
  for (int32_t i = 1; i < zkMaxSqlNodeStreamDepth; ++i) bytes += Header("TzkSqlTestStackProbe") + Int32(1);
  bytes += Header("TzkSqlTestStackProbe") + Int32(0);
  zkRegisterPSMClass(TzkSqlTestStackProbe::StaticClassInfo());
  volatile char top = 0;
  // The value is shared by all probes and only ever falls, so it is reset before each measurement.
  TzkSqlTestStackProbe::Lowest() = UINTPTR_MAX;
  auto read = Read(bytes);
  // The distance from this test's frame to the deepest LoadFromPSM call, covering the reader's
  // frames in between. It relies on a stack growing downwards.
  const uintptr_t used = reinterpret_cast<uintptr_t>(&top) - TzkSqlTestStackProbe::Lowest();
  zkUnregisterPSMClass(TzkSqlTestStackProbe::StaticClassInfo());
  RecordProperty("StackBytes", std::to_string(used));
  // The limit is 1,048,576 bytes, and the measured figure is recorded first so that it is reported
  // even when this check fails.
  EXPECT_LT(used, 1u << 20);
}

}  // namespace
