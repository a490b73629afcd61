// Class identity, class registries, registrable engines and descriptors,
// and the filter descriptor stream header.
#include "zkllRegisterableEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllStreams.h"
#include "zksdFilterDescriptorBase.h"

namespace {

// ---- Registry mechanism ------------------------------------------------------

using TTestFactory = int (*)();
using TTestClass = TzkFamilyClassInfo<TTestFactory>;

// The two factories return different numbers, so a call through a found class shows which factory
// it holds.
int MakeOne() { return 1; }
int MakeTwo() { return 2; }

// Each record points to its parent: gTwoChild leads to gTwo, gBase and gRoot, with gOne as a
// sibling branch. gRoot is a plain record outside the family, and gBase is given no factory.
const TzkClassInfo gRoot("TRoot", nullptr);
const TTestClass gBase("TBase", &gRoot);
const TTestClass gOne("TOne", &gBase, &MakeOne);
const TTestClass gTwo("TTwo", &gBase, &MakeTwo);
const TTestClass gTwoChild("TTwoChild", &gTwo, &MakeTwo);

// A class counts as inheriting from itself. The walk only goes upwards, so neither a sibling nor a
// descendant is found.
TEST(ClassInfo, InheritsFromWalksTheParentChain) {
  EXPECT_TRUE(gTwoChild.InheritsFrom(gTwoChild));
  EXPECT_TRUE(gTwoChild.InheritsFrom(gTwo));
  EXPECT_TRUE(gTwoChild.InheritsFrom(gRoot));
  EXPECT_FALSE(gTwoChild.InheritsFrom(gOne));
  EXPECT_FALSE(gBase.InheritsFrom(gTwo));
  EXPECT_EQ(gTwoChild.Parent(), &gTwo);
  EXPECT_EQ(gRoot.Parent(), nullptr);
}

TEST(ClassRegistry, ListsNamesInCaseFoldedOrderAndFindsIgnoringCase) {
  TzkClassRegistry<TTestFactory> reg;
  // Registration order differs from the listing order on purpose.
  for (const char* name : {"zk1xSimple", "Variable", "static", "wd2fQhonpmn", "Null", "A_b", "AB", "Smart"}) {
    // One class serves for all the names, since entries are keyed by name and a class may stand
    // under several.
    reg.Add(name, gOne);
  }
  // Letters fold to upper case, so "_" (0x5F) sorts after every letter.
  const std::vector<std::string> expected = {"AB",       "A_b",   "Null", "Smart", "static",
                                             "Variable", "wd2fQhonpmn", "zk1xSimple"};
  // "AB" comes before "A_b" because 'B' is 0x42 and '_' is 0x5F. Folding to lower case would
  // compare 0x62 with 0x5F and swap the two.
  EXPECT_EQ(reg.Names(), expected);

  EXPECT_EQ(reg.Find("STATIC"), &gOne);
  EXPECT_EQ(reg.Find("Wd2FqHONPMN"), &gOne);
  // One letter short and one letter long: a lookup has to match the whole name, not a prefix or
  // the nearest entry in the sorted list.
  EXPECT_EQ(reg.Find("Stati"), nullptr);
  EXPECT_EQ(reg.Find("staticx"), nullptr);
  EXPECT_EQ(reg.Find(""), nullptr);
  EXPECT_EQ(reg.Name(static_cast<size_t>(reg.IndexOf("STATIC"))), "static");  // stored spelling
  // Factory() returns the stored function pointer and the second pair of parentheses calls it.
  EXPECT_EQ(reg.Find("A_B")->Factory()(), 1);
}

// Names that differ only in case are duplicates. By default Add throws; with Ignore it returns
// false. Either way the first class keeps the name, which the last check confirms.
TEST(ClassRegistry, DuplicateNamesAreRefusedOrIgnoredAsTheFamilyChooses) {
  TzkClassRegistry<TTestFactory> reg;
  reg.Add("Static", gOne);
  try {
    reg.Add("STATIC", gTwo);
    FAIL() << "duplicate accepted";
  } catch (const EStringListError& e) {
    EXPECT_STREQ(e.what(), "String list does not allow duplicates");
  }
  EXPECT_FALSE(reg.Add("static", gTwo, TzkRegistryDuplicates::Ignore));
  EXPECT_EQ(reg.Count(), 1u);
  EXPECT_EQ(reg.Find("Static"), &gOne);
}

TEST(ClassRegistry, AClassUnderSeveralNamesIsRemovedWhole) {
  TzkClassRegistry<TTestFactory> reg;
  reg.Add("TTwo", gTwo);
  reg.Add("TOne", gOne);
  reg.Add("AliasOfTwo", gTwo);
  reg.Add("", gTwoChild);  // the empty name is a valid name (a default engine)
  EXPECT_EQ(reg.Find(""), &gTwoChild);

  // Remove returns the number of names dropped, here "TTwo" and "AliasOfTwo". Without the second
  // argument only that very class matches, so gTwoChild stays under the empty name.
  EXPECT_EQ(reg.Remove(gTwo), 2u);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"", "TOne"}));

  // With descendants: the child goes with its parent class.
  reg.Add("TTwo", gTwo);
  // The flag extends the match to classes that inherit from gTwo. The two entries are "TTwo"
  // itself and gTwoChild under the empty name.
  EXPECT_EQ(reg.Remove(gTwo, true), 2u);
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"TOne"}));
  EXPECT_TRUE(reg.RemoveName("tone"));
  EXPECT_FALSE(reg.RemoveName("tone"));
  EXPECT_TRUE(reg.Empty());
}

// Get returns null while nothing is registered, so callers can't assume a registry. Find, Names
// and Unregister on the variable work in that state too, giving null, an empty list and 0.
TEST(RegistryVariable, ExistsFromFirstRegistrationToLastUnregistration) {
  TzkRegistryVariable<TTestFactory> var;
  EXPECT_EQ(var.Get(), nullptr);
  EXPECT_EQ(var.Find("TOne"), nullptr);
  EXPECT_TRUE(var.Names().empty());

  var.Register("TOne", gOne);
  var.Register("TTwo", gTwo);
  EXPECT_NE(var.Get(), nullptr);
  // The refused registration must leave the earlier entry in place, which the next line checks
  // through the same spelling.
  EXPECT_THROW(var.Register("tone", gTwo), EStringListError);
  EXPECT_EQ(var.Find("tone"), &gOne);

  EXPECT_EQ(var.Unregister(gOne), 1u);
  EXPECT_EQ(var.Find("TTwo"), &gTwo);
  // gTwo is still registered, so the registry has to survive the removal of gOne.
  EXPECT_NE(var.Get(), nullptr);
  EXPECT_EQ(var.Unregister(gTwo), 1u);
  EXPECT_EQ(var.Get(), nullptr);
  EXPECT_EQ(var.Find("TTwo"), nullptr);
  EXPECT_EQ(var.Unregister(gTwo), 0u);  // nothing left: no registry is created
  EXPECT_EQ(var.Get(), nullptr);
}

// ---- Engine families -----------------------------------------------------------

// Family "key": created from an int argument.
class TTestKeyEngine : public TzkBaseRegisterableEngine {
 public:
  using TFactory = std::unique_ptr<TTestKeyEngine> (*)(int);
  using TClass = TzkFamilyClassInfo<TFactory>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TFactory>& RegistryVariable() {
    // A local static is built on first use, so registration doesn't depend on the initialization
    // order of other translation units. Derived engines inherit this function and so share one
    // registry per family.
    static TzkRegistryVariable<TFactory> var;
    return var;
  }
  explicit TTestKeyEngine(int arg) : arg_(arg) {}
  int arg_;
};
// The family's base names its parent but passes no factory, so it serves as an ancestor and not as
// something to create.
const TTestKeyEngine::TClass& TTestKeyEngine::StaticClassInfo() noexcept {
  // The record's address is the identity of the class: lookups are compared by pointer, so there
  // must be exactly one record per class, and the local static provides it.
  static const TClass info("TTestKeyEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

// Repeats the class info macro and supplies its own StaticClassInfo, as each registrable class
// must; otherwise the inherited one would answer with the base's record.
class TTestCompKeyEngine : public TTestKeyEngine {
 public:
  ZK_CLASS_INFO(TTestKeyEngine::TClass)
  using TTestKeyEngine::TTestKeyEngine;
};
const TTestKeyEngine::TClass& TTestCompKeyEngine::StaticClassInfo() noexcept {
  // zkConstruct is given the concrete class, the family base to return and the constructor's
  // argument types, which have to match the family's TFactory: an int in, a unique_ptr to
  // TTestKeyEngine out.
  static const TClass info("TTestCompKeyEngine", &TTestKeyEngine::StaticClassInfo(),
                           &zkConstruct<TTestCompKeyEngine, TTestKeyEngine, int>);
  return info;
}

// A second member of the key family, so that removing one class can be told apart from removing
// the registry.
class TTestRefKeyEngine : public TTestKeyEngine {
 public:
  ZK_CLASS_INFO(TTestKeyEngine::TClass)
  using TTestKeyEngine::TTestKeyEngine;
};
const TTestKeyEngine::TClass& TTestRefKeyEngine::StaticClassInfo() noexcept {
  static const TClass info("TTestRefKeyEngine", &TTestKeyEngine::StaticClassInfo(),
                           &zkConstruct<TTestRefKeyEngine, TTestKeyEngine, int>);
  return info;
}

// Family "record": another factory type, and a class whose stored name is
// the same as one of the key family's.
class TTestRecordEngine : public TzkBaseRegisterableEngine {
 public:
  using TFactory = std::unique_ptr<TTestRecordEngine> (*)();
  using TClass = TzkFamilyClassInfo<TFactory>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TFactory>& RegistryVariable() {
    // A different variable from the key family's, which is what keeps the two sets of names apart.
    static TzkRegistryVariable<TFactory> var;
    return var;
  }
};
const TTestRecordEngine::TClass& TTestRecordEngine::StaticClassInfo() noexcept {
  static const TClass info("TTestRecordEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

class TTestSameNameRecordEngine : public TTestRecordEngine {
 public:
  ZK_CLASS_INFO(TTestRecordEngine::TClass)
};
const TTestRecordEngine::TClass& TTestSameNameRecordEngine::StaticClassInfo() noexcept {
  // The stored name deliberately differs from the C++ class name and equals that of
  // TTestCompKeyEngine. Registering both only works if each family has its own registry.
  static const TClass info("TTestCompKeyEngine", &TTestRecordEngine::StaticClassInfo(),
                           &zkConstruct<TTestSameNameRecordEngine, TTestRecordEngine>);
  return info;
}

// A class that forgot its own record would register as its base.
class TTestForgotRecordEngine : public TTestCompKeyEngine {
  using TTestCompKeyEngine::TTestCompKeyEngine;
};
static_assert(CzkFamilyClass<TTestCompKeyEngine>);
// TTestForgotRecordEngine inherits StaticClassInfo from TTestCompKeyEngine and would return that
// class's record. The concept turns the mistake into a compile-time failure.
static_assert(!CzkFamilyClass<TTestForgotRecordEngine>);
static_assert(!CzkFamilyClass<TzkBaseRegisterableEngine>);  // belongs to no family

// The registries are static and outlive a test. Freeing both after each test keeps an entry left
// behind, on purpose or after a failed ASSERT, from becoming a duplicate name in the next one.
class RegisterableEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TTestKeyEngine::RegistryVariable().Free();
    TTestRecordEngine::RegistryVariable().Free();
  }
};

TEST_F(RegisterableEngineTest, RegisterFindCreateAndUnregister) {
  using R = TzkBaseRegisterableEngine;
  EXPECT_EQ(R::FindEngineClass<TTestKeyEngine>("TTestCompKeyEngine"), nullptr);  // no registry yet

  R::RegisterEngineClass<TTestCompKeyEngine>();
  R::RegisterEngineClass<TTestRefKeyEngine>();
  const auto* cls = R::FindEngineClass<TTestKeyEngine>("ttestcompkeyengine");
  // ASSERT and not EXPECT, because the next line dereferences the pointer.
  ASSERT_EQ(cls, &TTestCompKeyEngine::StaticClassInfo());
  auto engine = cls->Factory()(42);
  EXPECT_EQ(engine->arg_, 42);
  // The engine is held through the family base, yet reports the name and ancestry of the class
  // that was created.
  EXPECT_EQ(engine->ClassName(), "TTestCompKeyEngine");
  EXPECT_TRUE(engine->InheritsFrom(TTestKeyEngine::StaticClassInfo()));
  EXPECT_TRUE(engine->InheritsFrom(TzkBaseRegisterableEngine::StaticClassInfo()));
  EXPECT_FALSE(engine->InheritsFrom(TTestRefKeyEngine::StaticClassInfo()));

  // The same class again is a duplicate name.
  EXPECT_THROW(R::RegisterEngineClass<TTestCompKeyEngine>(), EStringListError);

  // Unregistering one class leaves the other; the last one frees the registry.
  R::UnregisterEngineClass<TTestCompKeyEngine>();
  EXPECT_EQ(R::FindEngineClass<TTestKeyEngine>("TTestCompKeyEngine"), nullptr);
  EXPECT_EQ(R::FindEngineClass<TTestKeyEngine>("TTestRefKeyEngine"), &TTestRefKeyEngine::StaticClassInfo());
  R::UnregisterEngineClass<TTestRefKeyEngine>();
  EXPECT_EQ(TTestKeyEngine::RegistryVariable().Get(), nullptr);
  EXPECT_EQ(R::FindEngineClass<TTestKeyEngine>("TTestRefKeyEngine"), nullptr);
}

// The second engine is still registered when the test ends; the fixture's TearDown removes it.
TEST_F(RegisterableEngineTest, EachFamilyHasItsOwnNames) {
  using R = TzkBaseRegisterableEngine;
  R::RegisterEngineClass<TTestCompKeyEngine>();
  R::RegisterEngineClass<TTestSameNameRecordEngine>();  // same stored name, other family
  EXPECT_EQ(R::FindEngineClass<TTestKeyEngine>("TTestCompKeyEngine"), &TTestCompKeyEngine::StaticClassInfo());
  EXPECT_EQ(R::FindEngineClass<TTestRecordEngine>("TTestCompKeyEngine"),
            &TTestSameNameRecordEngine::StaticClassInfo());
  // Any class of a family reaches the family's registry.
  EXPECT_EQ(R::FindEngineClass<TTestRefKeyEngine>("TTestCompKeyEngine"), &TTestCompKeyEngine::StaticClassInfo());

  R::UnregisterEngineClass<TTestCompKeyEngine>();
  // Unregistering from the key family must not touch the entry of the same name in the record
  // family.
  EXPECT_NE(R::FindEngineClass<TTestRecordEngine>("TTestCompKeyEngine"), nullptr);
}

// ---- Filter descriptors ------------------------------------------------------

// A descriptor whose own data is one length byte and that many bytes.
class TTestTextFilterDescriptor : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFilterDescriptor::TClass)
  explicit TTestTextFilterDescriptor(std::string text) : text_(std::move(text)) {}

  // Called with the stream just behind the header. It has to read exactly its own bytes, because
  // whatever follows belongs to the caller. "abc" is stored as the byte 3 and three letters; a
  // short read throws out of ReadBuffer.
  static std::unique_ptr<TzkBaseFilterDescriptor> CreateFromData(TStream& stream) {
    uint8_t n = 0;
    stream.ReadBuffer(&n, 1);
    std::string text(n, '\0');
    stream.ReadBuffer(text.data(), n);
    return std::make_unique<TTestTextFilterDescriptor>(std::move(text));
  }
  // The header goes first, since reading starts by finding the class from it; the rest mirrors
  // CreateFromData. The length travels in one byte, so a text may have at most 255 bytes.
  TzkErrorCode WriteToStream(TStream& stream) const override {
    WriteStreamHeader(stream);
    const auto n = static_cast<uint8_t>(text_.size());
    stream.WriteBuffer(&n, 1);
    stream.WriteBuffer(text_.data(), n);
    return 0;
  }
  std::string text_;
};
// In this family the factory takes a stream, so the record holds CreateFromData instead of a
// zkConstruct instance.
const TzkBaseFilterDescriptor::TClass& TTestTextFilterDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TTestTextFilterDescriptor", &TzkBaseFilterDescriptor::StaticClassInfo(),
                           &TTestTextFilterDescriptor::CreateFromData);
  return info;
}

// Stream constructors that fail in the ways a real one can.
class TTestFailingFilterDescriptor : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFilterDescriptor::TClass)
  static std::unique_ptr<TzkBaseFilterDescriptor> CreateFromData(TStream& stream) {
    // The first data byte selects the failure: 1 throws the library's own exception, 2 a standard
    // one, and anything else an int, which a handler for std::exception does not catch.
    uint8_t kind = 0;
    stream.ReadBuffer(&kind, 1);
    if (kind == 1) throw EzkBaseFilterDescriptorException(15498, "Bad body version 3");
    if (kind == 2) throw std::runtime_error("foreign failure");
    throw 7;
  }
};
const TzkBaseFilterDescriptor::TClass& TTestFailingFilterDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TTestFailingFilterDescriptor", &TzkBaseFilterDescriptor::StaticClassInfo(),
                           &TTestFailingFilterDescriptor::CreateFromData);
  return info;
}

// A descriptor without stream form keeps the base's refusing constructor.
class TTestCallbackFilterDescriptor : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFilterDescriptor::TClass)
};
// CreateNotSupported takes the factory's place, so the class can be registered and found by name,
// but reading it from a stream is refused.
const TzkBaseFilterDescriptor::TClass& TTestCallbackFilterDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TTestCallbackFilterDescriptor", &TzkBaseFilterDescriptor::StaticClassInfo(),
                           &TzkBaseFilterDescriptor::CreateNotSupported);
  return info;
}

// Builds the stream header by hand: one length byte, then the name without a terminator.
// "TTestText" becomes the byte 9 and nine letters.
std::string Header(std::string_view name) {
  std::string s(1, static_cast<char>(name.size()));
  s += name;
  return s;
}

// Carries the position as well as the outcome, so that a test can check how much of the stream was
// consumed.
struct TReadResult {
  TzkErrorCode code;
  std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
  int64_t position;
};

TReadResult ReadDescriptor(const std::string& bytes) {
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  TReadResult r;
  r.code = TzkBaseFilterDescriptor::CreateFromStream(stream, r.descriptor);
  // Taken whether or not the read succeeded, while the stream still exists.
  r.position = stream.Position();
  return r;
}

// The message of the exception that a caller raises for a returned code.
std::string RaisedMessage(TzkErrorCode code) {
  try {
    zkCheckError(code);
  } catch (const EzkBaseException& e) {
    return e.what();
  }
  // Reached when zkCheckError throws nothing; the empty text then fails any comparison with an
  // expected message.
  return {};
}

// Registers the test descriptors anew for each test. The error text parked for a code outlives a
// test as well, so it is cleared on both sides to keep one test's text out of another's messages.
class FilterDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using R = TzkBaseRegisterableDescriptor;
    // Registered under the name a simple-expression descriptor carries, so
    // that the name without "Descriptor" is found too.
    R::RegisterDescriptorClass<TTestTextFilterDescriptor>("TzkSimpleExpressionFilterDescriptor");
    R::RegisterDescriptorClass<TTestTextFilterDescriptor>();
    R::RegisterDescriptorClass<TTestFailingFilterDescriptor>();
    R::RegisterDescriptorClass<TTestCallbackFilterDescriptor>();
    EzkBaseException::SetParkedError(0, {});
  }
  void TearDown() override {
    using R = TzkBaseRegisterableDescriptor;
    // One call removes both names under which SetUp registered this class.
    R::UnregisterDescriptorClass<TTestTextFilterDescriptor>();
    R::UnregisterDescriptorClass<TTestFailingFilterDescriptor>();
    R::UnregisterDescriptorClass<TTestCallbackFilterDescriptor>();
    EzkBaseException::SetParkedError(0, {});
  }
};

TEST_F(FilterDescriptorTest, DescriptorRegistryKeepsSeveralNamesPerClass) {
  using R = TzkBaseRegisterableDescriptor;
  EXPECT_EQ(R::FindDescriptorClass<TzkBaseFilterDescriptor>("TZKSIMPLEEXPRESSIONFILTERDESCRIPTOR"),
            &TTestTextFilterDescriptor::StaticClassInfo());
  EXPECT_EQ(R::FindDescriptorClass<TzkBaseFilterDescriptor>("TTestTextFilterDescriptor"),
            &TTestTextFilterDescriptor::StaticClassInfo());
  // The name is already taken by another class, and the different letter case doesn't make it a
  // new one.
  EXPECT_THROW(R::RegisterDescriptorClass<TTestCallbackFilterDescriptor>("TTESTTEXTFILTERDESCRIPTOR"),
               EStringListError);

  // TearDown unregisters this class again, so unregistering a class that is no longer there has to
  // be harmless.
  R::UnregisterDescriptorClass<TTestTextFilterDescriptor>();
  EXPECT_EQ(R::FindDescriptorClass<TzkBaseFilterDescriptor>("TzkSimpleExpressionFilterDescriptor"), nullptr);
  EXPECT_EQ(R::FindDescriptorClass<TzkBaseFilterDescriptor>("TTestTextFilterDescriptor"), nullptr);
  EXPECT_NE(R::FindDescriptorClass<TzkBaseFilterDescriptor>("TTestFailingFilterDescriptor"), nullptr);
}

TEST_F(FilterDescriptorTest, ReadsTheClassNamedByTheHeader) {
  struct Case {
    const char* name;
    std::string stream;
  };
  // The literals are split after "\x03" because a, b and c are hexadecimal digits and would
  // otherwise be read as part of the escape. The last case adds bytes that must remain unread.
  const Case cases[] = {
      {"full registered name", Header("TzkSimpleExpressionFilterDescriptor") + "\x03" "abc"},
      {"name without Descriptor", Header("TzkSimpleExpressionFilter") + "\x03" "abc"},
      {"letter case ignored", Header("tzksimpleexpressionfilter") + "\x03" "abc"},
      {"class name", Header("TTestTextFilterDescriptor") + "\x03" "abc" "trailing"},
  };
  for (const auto& c : cases) {
    auto r = ReadDescriptor(c.stream);
    // Both checks end the test on failure, since the descriptor is dereferenced below.
    ASSERT_EQ(r.code, 0u) << c.name;
    ASSERT_NE(r.descriptor, nullptr) << c.name;
    EXPECT_EQ(r.descriptor->ClassName(), "TTestTextFilterDescriptor");
    EXPECT_EQ(static_cast<TTestTextFilterDescriptor&>(*r.descriptor).text_, "abc");
    // The constructor read exactly its own data.
    EXPECT_EQ(r.position, static_cast<int64_t>(c.stream.find("abc") + 3)) << c.name;
  }
}

TEST_F(FilterDescriptorTest, WrittenDescriptorReadsBack) {
  TzkMemoryStream stream;
  TTestTextFilterDescriptor original("filter text");
  ASSERT_EQ(original.WriteToStream(stream), 0u);
  // Writing left the position at the end, so the stream must be rewound before the header can be
  // read.
  stream.SetPosition(0);
  std::unique_ptr<TzkBaseFilterDescriptor> copy;
  ASSERT_EQ(TzkBaseFilterDescriptor::CreateFromStream(stream, copy), 0u);
  EXPECT_EQ(static_cast<TTestTextFilterDescriptor&>(*copy).text_, "filter text");
  // Reading stops exactly where writing did, so the two sides agree on the length of the header
  // and of the data.
  EXPECT_EQ(stream.Position(), stream.Size());

  // The base and classes without stream form cannot be written.
  TTestCallbackFilterDescriptor callback;
  // The callback class doesn't override WriteToStream, so the base's version answers with the
  // code.
  EXPECT_EQ(callback.WriteToStream(stream), 12289u);
}

TEST_F(FilterDescriptorTest, HeaderFailuresReturnCodesWithoutDescriptor) {
  struct Case {
    const char* name;
    std::string stream;
    TzkErrorCode code;
  };
  // A stream that ends inside the header gives 9986; a header that is read but leads to no usable
  // class gives 12289. "\x0A" announces ten letters and five follow. "TTestText" stays unknown
  // because adding "Descriptor" gives "TTestTextDescriptor", which is not registered.
  const Case cases[] = {
      {"empty stream", "", 9986},
      {"truncated name", std::string("\x0A") + "TTest", 9986},
      {"empty class name", std::string(1, '\0') + "\x03" "abc", 12289},
      {"unknown class", Header("TzkNoSuchFilterDescriptor"), 12289},
      {"name that only the fallback could complete", Header("TTestText"), 12289},
      {"class without stream form", Header("TTestCallbackFilterDescriptor"), 12289},
  };
  for (const auto& c : cases) {
    // A message parked earlier for the code must not be taken for this one.
    EzkBaseException::SetParkedError(c.code, "stale message");
    // Starts out non-null, so the check below shows that a failing call resets the caller's
    // pointer.
    std::unique_ptr<TzkBaseFilterDescriptor> descriptor = std::make_unique<TTestCallbackFilterDescriptor>();
    TzkStaticMemoryStream stream(static_cast<const void*>(c.stream.data()), static_cast<int64_t>(c.stream.size()));
    EXPECT_EQ(TzkBaseFilterDescriptor::CreateFromStream(stream, descriptor), c.code) << c.name;
    EXPECT_EQ(descriptor, nullptr) << c.name;
    const std::string message = RaisedMessage(c.code);
    EXPECT_EQ(message.find("stale"), std::string::npos) << c.name << ": " << message;
    // The exact text is pinned for 12289 alone; for 9986 it is enough that the stale message is
    // gone. $3001 is the same code in hexadecimal.
    if (c.code == 12289) {
      EXPECT_EQ(message, "Zelkor: Capability not supported. [$3001/12289]") << c.name;
    }
  }
}

// The stream constructor's failure is reported as 12289; its text follows
// the standard text in the message raised for the code.
TEST_F(FilterDescriptorTest, FailingConstructorReports12289WithItsText) {
  {
    // The exception carries the code 15498, but the caller sees 12289; only its text survives,
    // placed between the standard text and the code.
    auto r = ReadDescriptor(Header("TTestFailingFilterDescriptor") + "\x01");
    EXPECT_EQ(r.code, 12289u);
    EXPECT_EQ(r.descriptor, nullptr);
    EXPECT_EQ(RaisedMessage(r.code), "Zelkor: Capability not supported. Bad body version 3 [$3001/12289]");
  }
  {
    auto r = ReadDescriptor(Header("TTestFailingFilterDescriptor") + "\x02");
    EXPECT_EQ(r.code, 12289u);
    try {
      zkCheckError(r.code);
      FAIL();
    } catch (const EzkBaseException& e) {
      // The body text leaves out the "Zelkor:" prefix and the trailing code. The original message
      // is also kept on its own in the info values, next to the name of the exception's class,
      // which is only required to be non-empty.
      EXPECT_EQ(e.GetBodyText(), "Capability not supported. foreign failure");
      EXPECT_EQ(e.GetInfo().Values("Exception.Message"), "foreign failure");
      EXPECT_FALSE(e.GetInfo().Values("Exception.Class").empty());
    }
  }
  {
    // A short read inside the descriptor's own data, and a thrown non-exception.
    auto truncated = ReadDescriptor(Header("TTestTextFilterDescriptor") + "\x05" "ab");
    // Five bytes are announced and two follow. A short read in the descriptor's own data is a
    // constructor failure and gives 12289, unlike one in the header, which gives 9986.
    EXPECT_EQ(truncated.code, 12289u);
    EXPECT_EQ(RaisedMessage(truncated.code), "Zelkor: Capability not supported. Stream read error [$3001/12289]");
    auto odd = ReadDescriptor(Header("TTestFailingFilterDescriptor") + "\x03");
    EXPECT_EQ(odd.code, 12289u);
    // A thrown int has no text to add, so the standard message stands alone and the previous
    // failure's "Stream read error" must not show up in it.
    EXPECT_EQ(RaisedMessage(odd.code), "Zelkor: Capability not supported. [$3001/12289]");
  }
}

TEST_F(FilterDescriptorTest, LookupsAfterTheLastUnregistrationFindNothing) {
  // Called by hand to unregister everything in mid-test. SetUp at the end restores the
  // registrations, so the framework's own TearDown finds the state it expects.
  TearDown();
  EXPECT_EQ(TzkBaseFilterDescriptor::RegistryVariable().Get(), nullptr);
  // Without a registry the named class is simply unknown, so the result is the ordinary 12289. The
  // stream has no data behind the header, and none is needed.
  EXPECT_EQ(ReadDescriptor(Header("TTestTextFilterDescriptor")).code, 12289u);
  SetUp();
}

}  // namespace
