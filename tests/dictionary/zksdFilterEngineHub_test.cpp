/*
 * Checks how filter engines combine, switch on and off, get removed and get cloned, using
 * callbacks over a single int as the simplest filter. CallbackEngine makes engines through the
 * descriptor factory, Shape prints the tree of hubs and engines as text, and Passes prints which
 * probe values get through a TzkFilterRoot, so a test can compare structure and effect with short
 * strings. A TzkFilterRoot hands out the handles itself; trees put together by hand set them with
 * SetHandle. One test takes the callback engine class out of the program-wide registration for a
 * moment and has to put it back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllStreams.h"
#include "zksdFilterEngineBase.h"
#include "zksdFilterEngineCallback.h"
#include "zksdFilterEngineHub.h"
#include "zksdStartupInternal.h"

namespace {

// Buffers in these tests are pointers to one int.
int ValueOf(const void* buffer) { return *static_cast<const int*>(buffer); }

// Goes through the factory rather than a constructor, so the callback engine class has to be
// registered. The descriptor dies on return and the engine works on without it. No handle is set
// here: the root or the test does that.
std::unique_ptr<TzkBaseFilterEngine> CallbackEngine(TzkRecordAcceptCallback callback, bool active = false) {
  TzkCallbackFilterDescriptor descriptor(std::move(callback));
  auto engine = TzkBaseFilterEngine::CreateForDescriptor(descriptor, nullptr);
  engine->SetActive(active);
  return engine;
}

// "3+" for an active engine with handle 3, "3-" inactive, "[...]" for a hub
// (its own handle first when it has one: "7:[...]").
std::string Shape(const TzkBaseFilterEngine* engine) {
  // Recursive: a hub prints its members in order through Shape itself, and an empty tree gives an
  // empty text. A hub's own active state is not shown, only that of its members.
  if (engine == nullptr) return "";
  if (const auto* hub = dynamic_cast<const TzkFilterEngineHub*>(engine)) {
    std::string s = hub->GetHandle() != 0 ? std::to_string(hub->GetHandle()) + ":[" : "[";
    for (int i = 0; i < hub->GetMemberCount(); ++i) {
      if (i > 0) s += ",";
      s += Shape(hub->GetMember(i));
    }
    return s + "]";
  }
  return std::to_string(engine->GetHandle()) + (engine->GetActive() ? "+" : "-");
}

// Which of the probe values 3, 4 and 12 pass, as "101".
std::string Passes(const TzkFilterRoot& root) {
  std::string s;
  // 3 is odd and small, 4 even and small, 12 even and not small. Even alone therefore gives "011",
  // Small "110" and Odd "100", which lets the text tell the filters apart.
  for (int v : {3, 4, 12}) s += root.Match(&v) ? '1' : '0';
  return s;
}

class FilterEngineTest : public ::testing::Test {};

auto Even = [](const void* b) { return ValueOf(b) % 2 == 0; };
auto Small = [](const void* b) { return ValueOf(b) < 10; };
auto Odd = [](const void* b) { return ValueOf(b) % 2 != 0; };

// The life of a cursor's filters, step by step.
TEST_F(FilterEngineTest, FilterRootLifeCycle) {
  enum TOp { Add, Activate, Deactivate, Remove };
  struct TStep {
    TOp Op;
    TzkFilterHandle Handle;           // for Add: the callback number 0 Even, 1 Small, 2 Odd
    TzkErrorCode Code;                // for Add: the handle expected
    const char* Shape;
    const char* Passes;
  };
  // Each row works on the tree the rows before it left, so rows cannot be moved or dropped alone.
  // Handle 0 switches all filters at once but is refused when the root is empty. Active filters
  // are joined by AND: with Even and Small on, only 4 passes ("010"); with Even and Odd on,
  // nothing does ("000").
  const std::vector<TStep> script = {
      {Add, 0, 1, "1-", "111"},
      {Activate, 1, 0, "1+", "011"},
      {Add, 1, 2, "[1+,2-]", "011"},
      {Activate, 0, 0, "[1+,2+]", "010"},
      {Deactivate, 2, 0, "[1+,2-]", "011"},
      {Activate, 7, zkErrInvalidFilterHandle, "[1+,2-]", "011"},
      {Add, 2, 3, "[1+,2-,3-]", "011"},
      {Activate, 3, 0, "[1+,2-,3+]", "000"},
      {Remove, 2, 0, "[1+,3+]", "000"},
      {Remove, 2, zkErrInvalidFilterHandle, "[1+,3+]", "000"},
      {Remove, 1, 0, "3+", "100"},  // the hub is gone: the last member is the root
      {Deactivate, 0, 0, "3-", "111"},
      {Remove, 3, 0, "", "111"},
      {Activate, 0, zkErrInvalidFilterHandle, "", "111"},
      {Remove, 3, zkErrInvalidFilterHandle, "", "111"},
      {Add, 0, 4, "4-", "111"},  // handles are not reused
  };
  const TzkRecordAcceptCallback callbacks[] = {Even, Small, Odd};

  TzkFilterRoot root;
  for (size_t i = 0; i < script.size(); ++i) {
    const TStep& step = script[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.Op) {
      case Add:
        EXPECT_EQ(root.AddFilter(CallbackEngine(callbacks[step.Handle])), step.Code);
        break;
      case Activate:
        EXPECT_EQ(root.ActivateFilter(step.Handle), step.Code);
        break;
      case Deactivate:
        EXPECT_EQ(root.DeactivateFilter(step.Handle), step.Code);
        break;
      case Remove:
        EXPECT_EQ(root.RemoveFilter(step.Handle), step.Code);
        break;
    }
    // Checked after refused calls too: an unknown handle must leave the tree and its effect as
    // they were.
    EXPECT_EQ(Shape(root.Get()), step.Shape);
    EXPECT_EQ(Passes(root), step.Passes);
  }
}

TEST_F(FilterEngineTest, HubEdgeCases) {
  // No members: every record passes, and there is nothing to switch.
  TzkFilterEngineHub empty(nullptr, nullptr);
  // 5 is small but odd: Small would pass it and Even reject it, so the last Match on this value
  // shows that one rejecting member is enough.
  int v = 5;
  EXPECT_TRUE(empty.Match(&v));
  EXPECT_EQ(empty.ActivateFilter(0), zkErrInvalidFilterHandle);
  EXPECT_FALSE(empty.GetActive());

  // All members inactive: every record passes.
  auto hub = TzkFilterEngineHub::CreateFromEngines(CallbackEngine(Even), CallbackEngine(Small));
  EXPECT_TRUE(hub->Match(&v));
  EXPECT_FALSE(hub->HasActiveFilter());
  EXPECT_TRUE(hub->HasInactiveFilter());
  EXPECT_EQ(hub->ActivateFilter(0), 0);
  EXPECT_TRUE(hub->GetActive());
  EXPECT_FALSE(hub->Match(&v));

  // Removing the only member of a one-member hub leaves the root empty.
  std::unique_ptr<TzkBaseFilterEngine> root = std::make_unique<TzkFilterEngineHub>(nullptr, nullptr);
  auto only = CallbackEngine(Even);
  // RemoveFilter finds the member by its handle, so the engine needs one before it moves into the
  // hub.
  only->SetHandle(5);
  static_cast<TzkFilterEngineHub*>(root.get())->AddFilterEngine(std::move(only));
  // The owning pointer goes in by reference because the call may have to replace or clear it. Here
  // root gives up the very hub the call runs on and is null afterwards.
  EXPECT_EQ(root->RemoveFilter(5, root), 0);
  EXPECT_EQ(root, nullptr);
}

TEST_F(FilterEngineTest, NestedHubMembersAreSwitchedButNotRemoved) {
  auto a = CallbackEngine(Even);
  auto b = CallbackEngine(Small);
  auto c = CallbackEngine(Odd);
  a->SetHandle(1);
  b->SetHandle(2);
  c->SetHandle(3);
  std::unique_ptr<TzkBaseFilterEngine> inner = TzkFilterEngineHub::CreateFromEngines(std::move(b), std::move(c));
  std::unique_ptr<TzkBaseFilterEngine> root = TzkFilterEngineHub::CreateFromEngines(std::move(a), std::move(inner));

  // Handle 3 sits one level down. Removal looks only at direct members, while activation and
  // zkFilterTreeHasHandle search the nested hub too.
  EXPECT_EQ(root->RemoveFilter(3, root), zkErrInvalidFilterHandle);
  EXPECT_EQ(root->ActivateFilter(3), 0);
  EXPECT_EQ(Shape(root.get()), "[1-,[2-,3+]]");
  EXPECT_EQ(root->ActivateFilter(9), zkErrInvalidFilterHandle);
  EXPECT_TRUE(zkFilterTreeHasHandle(root.get(), 3));
  EXPECT_FALSE(zkFilterTreeHasHandle(root.get(), 9));
}

// A hub the caller adds as one filter keeps its own identity: later filters
// are not appended into it, and its handle switches and removes just it.
TEST_F(FilterEngineTest, AddedHubIsOneFilter) {
  TzkFilterDescriptorHub descriptors;
  descriptors.AddFilter(std::make_unique<TzkCallbackFilterDescriptor>(Even));
  descriptors.AddFilter(std::make_unique<TzkCallbackFilterDescriptor>(Small));
  TzkFilterRoot root;
  // The hub built from the descriptors gets handle 1 and its members stay at 0, so no handle picks
  // out one of them.
  const TzkFilterHandle hub = root.AddFilter(TzkBaseFilterEngine::CreateForDescriptor(descriptors, nullptr));
  const TzkFilterHandle odd = root.AddFilter(CallbackEngine(Odd));
  EXPECT_EQ(Shape(root.Get()), "[1:[0-,0-],2-]");

  EXPECT_EQ(root.ActivateFilter(hub), 0);
  EXPECT_EQ(Shape(root.Get()), "[1:[0+,0+],2-]");
  EXPECT_EQ(root.RemoveFilter(hub), 0);
  // Removing the hub takes both its members along; the outer hub then has one member left and
  // gives way to it.
  EXPECT_EQ(Shape(root.Get()), "2-");
  EXPECT_EQ(root.ActivateFilter(odd), 0);
  EXPECT_EQ(Passes(root), "100");
}

TEST_F(FilterEngineTest, CloneKeepsHandlesAndActiveFlags) {
  TzkFilterRoot root;
  root.AddFilter(CallbackEngine(Even, true));
  root.AddFilter(CallbackEngine(Small, false));
  root.AddFilter(CallbackEngine(Odd, true));
  // Leaves a gap in the handles: a clone that numbered its engines anew would show 1 and 2 instead
  // of 1 and 3.
  ASSERT_EQ(root.RemoveFilter(2), 0);

  TzkFilterRoot clone = root.Clone(nullptr);
  EXPECT_EQ(Shape(clone.Get()), Shape(root.Get()));
  EXPECT_EQ(Shape(clone.Get()), "[1+,3+]");
  EXPECT_NE(clone.Get(), root.Get());
  // The clone counts on from the same handle.
  EXPECT_EQ(clone.AddFilter(CallbackEngine(Small)), 4u);
  EXPECT_EQ(clone.RemoveFilter(1), 0);
  EXPECT_EQ(Shape(root.Get()), "[1+,3+]");

  // A single engine's clone is the same class with the same callback.
  auto single = CallbackEngine(Small, true);
  single->SetHandle(9);
  auto copy = single->Clone(nullptr);
  EXPECT_EQ(copy->ClassName(), "TzkCallbackFilterEngine");
  EXPECT_EQ(copy->GetHandle(), 9u);
  int big = 12;
  // 12 is not small, so a copy that had lost the callback or the active flag would pass it.
  EXPECT_FALSE(copy->Match(&big));
}

TEST_F(FilterEngineTest, CallbackFilterPassesWhenInactiveOrWithoutCallback) {
  int v = 3;
  EXPECT_TRUE(CallbackEngine(Even, false)->Match(&v));
  EXPECT_FALSE(CallbackEngine(Even, true)->Match(&v));
  EXPECT_TRUE(CallbackEngine(nullptr, true)->Match(&v));
}

TEST_F(FilterEngineTest, EngineClassLookup) {
  // "Descriptor" turns into "Engine" wherever it stands, in whatever case and each time it occurs,
  // as these three names show.
  EXPECT_EQ(TzkBaseFilterEngine::EngineClassNameFor("TzkFilterDescriptorHub"), "TzkFilterEngineHub");
  EXPECT_EQ(TzkBaseFilterEngine::EngineClassNameFor("TzkSimpleExpressionFilterDESCRIPTOR"),
            "TzkSimpleExpressionFilterEngine");
  EXPECT_EQ(TzkBaseFilterEngine::EngineClassNameFor("DescriptorDescriptor"), "EngineEngine");

  // The hub descriptor makes a hub engine with one member per descriptor.
  TzkFilterDescriptorHub descriptors;
  descriptors.AddFilter(std::make_unique<TzkCallbackFilterDescriptor>(Even));
  auto engine = TzkBaseFilterEngine::CreateForDescriptor(descriptors, nullptr);
  ASSERT_EQ(engine->ClassName(), "TzkFilterEngineHub");
  EXPECT_EQ(static_cast<TzkFilterEngineHub&>(*engine).GetMemberCount(), 1);
  auto back = engine->CreateDescriptor();
  ASSERT_EQ(back->ClassName(), "TzkFilterDescriptorHub");
  EXPECT_EQ(static_cast<TzkFilterDescriptorHub&>(*back).GetFilterCount(), 1);

  // Without the engine class: 15503 with the looked-up name.
  zksdUnregisterFilterEngineCallback();
  // EXPECT checks, unlike ASSERT ones, do not leave the function, so a failed one still reaches
  // the registration below. Later tests need the class back to make callback engines.
  try {
    TzkBaseFilterEngine::CreateForDescriptor(TzkCallbackFilterDescriptor(Even), nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EzkBaseFilterEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrUnknownSubEngine);
    EXPECT_NE(std::string(e.what()).find("Unknown Filter engine: \"TzkCallbackFilterEngine\""), std::string::npos)
        << e.what();
  }
  zksdRegisterFilterEngineCallback();
}

TEST_F(FilterEngineTest, CallbackAndHubDescriptorsHaveNoStreamForm) {
  TzkMemoryStream stream;
  EXPECT_EQ(TzkCallbackFilterDescriptor(Even).WriteToStream(stream), zkErrNotSupported);
  EXPECT_EQ(TzkFilterDescriptorHub().WriteToStream(stream), zkErrNotSupported);
  // The refusal comes before the class name is written, so nothing is left in the stream.
  EXPECT_EQ(stream.Size(), 0);

  for (std::string name : {"TzkCallbackFilterDescriptor", "TzkFilterDescriptorHub"}) {
    TzkMemoryStream in;
    // The stream form starts with a length byte and the class name. Writing moves the position,
    // hence the rewind before reading.
    const auto length = static_cast<uint8_t>(name.size());
    in.WriteBuffer(&length, 1);
    in.WriteBuffer(name.data(), length);
    in.SetPosition(0);
    std::unique_ptr<TzkBaseFilterDescriptor> descriptor;
    EXPECT_EQ(TzkBaseFilterDescriptor::CreateFromStream(in, descriptor), zkErrNotSupported) << name;
    EXPECT_EQ(descriptor, nullptr);
  }
}

TEST_F(FilterEngineTest, MisuseIsAnAssertion) {
  auto engine = CallbackEngine(Even);
  engine->SetHandle(1);
  std::unique_ptr<TzkBaseFilterEngine> other = CallbackEngine(Odd);
  // The second argument has to be the pointer that owns the engine; `other` owns a different one
  // and must survive the failed call.
  EXPECT_THROW(static_cast<void>(engine->RemoveFilter(1, other)), EAssertionFailed);
  EXPECT_NE(other, nullptr);

  TzkFilterDescriptorHub hubDescriptor;
  // Each of these engine classes takes only its own kind of descriptor. A bad filter index is
  // reported by the descriptor's exception class instead of an assertion.
  EXPECT_THROW((void)TzkCallbackFilterEngine(&hubDescriptor, nullptr), EAssertionFailed);
  TzkCallbackFilterDescriptor callbackDescriptor(Even);
  EXPECT_THROW((void)TzkFilterEngineHub(&callbackDescriptor, nullptr), EAssertionFailed);
  EXPECT_THROW(hubDescriptor.GetFilter(0), EzkBaseFilterDescriptorException);
}

}  // namespace
