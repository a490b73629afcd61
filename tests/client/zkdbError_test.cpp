// The client exception: message forms, parked errors, info segments, the
// placeholder, component names and the conversion back into a code.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zkdb.h"
#include "zkplDB.h"
#include "zkplMemDataSet.h"

namespace {

std::string Info(std::string_view name, std::string_view value) { return zkMakeInfoSegment(name, value); }

void Park(TzkErrorCode code, std::string_view message) { EzkBaseException::SetParkedError(code, message); }

void ExpectParkedCleared() {
  TzkErrorCode code = 1;
  std::string message = "x";
  EzkBaseException::GetParkedError(code, message);
  EXPECT_EQ(0u, code);
  EXPECT_EQ("", message);
}

TEST(zkdbError, UnknownDatabaseMessageNamesTheComponent) {
  auto database = TComponent::Create<TzkDatabase>();
  database->SetName("zkDatabase1");
  EzkBaseException::ClearParkedError();
  const EzkDatabaseError e(database.get(), zkErrUnknownDatabase);
  EXPECT_EQ("Zelkor: zkDatabase1: Unknown database. [$271E/10014]", e.Message());
  EXPECT_FALSE(e.GetHasBody());
  EXPECT_EQ(zkErrUnknownDatabase, e.GetErrorCode());
}

// Every constructor form with every kind of component and of parked error.
TEST(zkdbError, ConstructorTable) {
  auto named = TComponent::Create<TzkDatabase>();
  named->SetName("Db1");
  auto unnamed = TComponent::Create<TzkTransContext>();
  auto field = TComponent::Create<TIntegerField>();
  field->SetFieldName("Amount");
  auto guests = TComponent::Create<TzkMemDataSet>();
  guests->SetName("Guests");
  TField* room = TComponent::CreateOwned<TIntegerField>(*guests);
  room->SetFieldName("Room");
  auto unnamedSet = TComponent::Create<TzkMemDataSet>();
  TField* floor = TComponent::CreateOwned<TIntegerField>(*unnamedSet);
  floor->SetFieldName("Floor");
  struct Component {
    const TComponent* component;
    std::string head;
  };
  const std::vector<Component> components = {
      {named.get(), "Db1"},
      {unnamed.get(), "<unnamed TzkTransContext instance>"},
      {field.get(), "<nil pointer> (FieldName: Amount)"},
      {room, "Guests (FieldName: Room)"},
      {floor, "<unnamed TzkMemDataSet instance> (FieldName: Floor)"},
      {nullptr, "<nil pointer>"},
  };
  enum class Parked { Same, Other, None };
  const std::string parkedText = "Parked detail" + Info("OSError", "7");
  const std::string tableText = zkGetErrorText(zkErrTableNotFound);
  struct Form {
    const char* name;
    bool withComponent;
    bool takesParked;  // a code-only form
    std::function<EzkDatabaseError(const TComponent*)> make;
    std::string body;  // expected body without a parked message
    bool coded;
  };
  const std::vector<Form> forms = {
      {"CreateCode", true, true, [](const TComponent* c) { return EzkDatabaseError::CreateCode(c, 10024); }, "",
       true},
      {"CreateCodeMsg", true, false,
       [](const TComponent* c) { return EzkDatabaseError::CreateCodeMsg(c, 10024, "Given"); }, "Given", true},
      {"CreateCodeFmt", true, false,
       [](const TComponent* c) { return EzkDatabaseError::CreateCodeFmt(c, 10024, "N=%d", {5}); }, "N=5", true},
      {"CreateMsg", true, false, [](const TComponent* c) { return EzkDatabaseError::CreateMsg(c, "Plain"); },
       "Plain", false},
      {"CreateFmt", true, false,
       [](const TComponent* c) { return EzkDatabaseError::CreateFmt(c, "%s!", {"Fmt"}); }, "Fmt!", false},
      {"CreateRes", true, false, [](const TComponent* c) { return EzkDatabaseError::CreateRes(c, "Res"); }, "Res",
       false},
      {"CreateResFmt", true, false,
       [](const TComponent* c) { return EzkDatabaseError::CreateResFmt(c, "R%d", {2}); }, "R2", false},
      {"CreatePlainCode", false, true, [](const TComponent*) { return EzkDatabaseError::CreatePlainCode(10024); },
       "", true},
      {"CreatePlainCodeMsg", false, false,
       [](const TComponent*) { return EzkDatabaseError::CreatePlainCodeMsg(10024, "PlainGiven"); }, "PlainGiven",
       true},
      {"CreatePlainMsg", false, false, [](const TComponent*) { return EzkDatabaseError::CreatePlainMsg("Only"); },
       "Only", false},
  };
  for (const Form& form : forms) {
    for (const Component& c : components) {
      if (!form.withComponent && c.component != components.front().component) continue;
      for (Parked parked : {Parked::Same, Parked::Other, Parked::None}) {
        SCOPED_TRACE(std::string(form.name) + " / " + c.head + " / " + std::to_string(static_cast<int>(parked)));
        if (parked == Parked::Same) Park(10024, parkedText);
        if (parked == Parked::Other) Park(10025, parkedText);
        if (parked == Parked::None) EzkBaseException::ClearParkedError();
        const EzkDatabaseError e = form.make(c.component);
        const bool usesParked = form.takesParked && parked == Parked::Same;
        const std::string body = usesParked ? "Parked detail" : form.body;
        EXPECT_EQ(body, e.GetMessageBody());
        EXPECT_EQ(usesParked || !form.takesParked, e.GetHasBody());
        EXPECT_EQ(usesParked ? 7 : 0, e.GetOSError());
        EXPECT_EQ(usesParked, e.HasInfo());
        EXPECT_EQ(form.coded ? 10024u : 0u, e.GetErrorCode());
        const std::string standard = body.empty() ? tableText : body;
        EXPECT_EQ(standard, e.GetStandardMessage());
        const std::string tail = form.coded ? " [$2728/10024]" : " [no error code]";
        const std::string expected =
            form.withComponent ? "Zelkor: " + c.head + ": " + standard + tail : standard + tail;
        EXPECT_EQ(expected, e.Message());
        ExpectParkedCleared();
      }
    }
  }
}

TEST(zkdbError, ExpandMessage) {
  const EzkDatabaseError e = EzkDatabaseError::CreatePlainCodeMsg(10024, "");
  const std::string placeholder(zkStdTextPlaceholder);
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "Table does not exist."},
      {"   ", "Table does not exist."},
      {placeholder, "Table does not exist."},
      {"Free text ", "Free text"},
      // The standard text ends in "." already: no second one.
      {"Opening " + placeholder + " Table X.", "Opening Table does not exist. Table X."},
      // The text before the placeholder gets no "."; the standard text ends the sentence.
      {"A" + placeholder + "B", "ATable does not exist.B"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, e.ExpandMessage(c.body)) << c.body;
  // A text longer than one character without a final "." gets one before
  // the rest; a one-character text does not.
  EXPECT_EQ("xStd.y", zkExpandMessageBody("x" + placeholder + "y", "Std"));
  EXPECT_EQ("Sy", zkExpandMessageBody(placeholder + "y", "S"));
}

TEST(zkdbError, InfoSegmentsAreCutIntoTheInfoList) {
  const std::string start = "<[--!\xFE";
  const std::string end = "\xFE!--]>";
  struct Case {
    std::string text;
    std::string body;
    std::vector<std::pair<std::string, std::string>> info;
    int32_t osError;
  };
  const std::vector<Case> cases = {
      {"Failed" + Info("OSError", "5") + " here" + Info("Lock.Type", "Record"), "Failed here",
       {{"OSError", "5"}, {"Lock.Type", "Record"}}, 5},
      {"A" + start + "noequals" + end + "B" + start + "=v" + end + start + "n=" + end, "AB", {}, 0},
      // An end marker before the start marker is plain text.
      {"x" + end + "y" + Info("k", "v"), "x" + end + "y", {{"k", "v"}}, 0},
      // Without an end marker the segment runs to the end.
      {"head" + start + "k=v tail", "head", {{"k", "v tail"}}, 0},
      {"big" + Info("OSError", "4294967301"), "big", {{"OSError", "4294967301"}}, 5},
      {"nan" + Info("OSError", "x1"), "nan", {{"OSError", "x1"}}, 0},
  };
  for (const Case& c : cases) {
    const EzkDatabaseError e = EzkDatabaseError::CreatePlainMsg(c.text);
    EXPECT_EQ(c.body, e.GetMessageBody());
    EXPECT_EQ(c.osError, e.GetOSError());
    EXPECT_EQ(static_cast<int>(c.info.size()), e.GetInfo().Count()) << c.body;
    for (const auto& [name, value] : c.info) EXPECT_EQ(value, e.GetInfo().Values(name)) << name;
  }
}

TEST(zkdbError, ConversionRoundTripKeepsBodyAndInfo) {
  auto database = TComponent::Create<TzkDatabase>();
  database->SetName("Db");
  const EzkDatabaseError e =
      EzkDatabaseError::CreateCodeMsg(database.get(), 10024, "Lost table" + Info("OSError", "2"));
  const TzkErrorCode code = zkConvertException(e);
  EXPECT_EQ(10024u, code);
  const EzkDatabaseError again(database.get(), code);
  EXPECT_EQ("Lost table", again.GetMessageBody());
  EXPECT_EQ(2, again.GetOSError());
  EXPECT_EQ("2", again.GetInfo().Values("OSError"));
  EXPECT_EQ("Zelkor: Db: Lost table [$2728/10024]", again.Message());
}

TEST(zkdbError, RaisedByComponentsAndCaughtAsDatabaseError) {
  auto database = TComponent::Create<TzkDatabase>();
  database->SetName("Db");
  EzkBaseException::ClearParkedError();
  try {
    database->CheckError(zkErrTableNotFound);
    FAIL();
  } catch (const EDatabaseError& e) {
    const auto* coded = dynamic_cast<const EzkDatabaseError*>(&e);
    ASSERT_NE(nullptr, coded);
    EXPECT_EQ("Zelkor: Db: Table does not exist. [$2728/10024]", e.Message());
  }
  EXPECT_NO_THROW(database->CheckError(0));
  try {
    database->RaiseErrorMsg(8455, "Body");
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ(8455u, e.GetErrorCode());
    EXPECT_EQ("Body", e.GetMessageBody());
  }
  try {
    database->RaiseFmt("%s-%d", {"a", 1});
    FAIL();
  } catch (const EzkDatabaseError& e) {
    EXPECT_EQ("Zelkor: Db: a-1 [no error code]", e.Message());
  }
  // A check of the state framework raises the client class too.
  EXPECT_THROW(database->CheckStarted(), EzkDatabaseError);
}

}  // namespace
