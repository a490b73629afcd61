// Column references: the type rules over every pair of types, the
// precedence of meanings, routine checks with test routines, quoting,
// values, copies, and the stream forms of the name nodes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zkSQLTok.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"
#include "zksdFakeCursor.h"
#include "zksqlBlock.h"
#include "zksqlContext.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"

namespace {

// ---- Type rules, written out per type independently of the code ----

std::set<int> AllTypes() {
  // Gathers the codes from 0 up to, but not including, zkFieldTypeCount.
  std::set<int> all;
  for (int t = 0; t < zkFieldTypeCount; ++t) all.insert(t);
  return all;
}

// These types are interchangeable: wherever one of them is declared, any of the others is
// accepted.
const std::set<int> kText = {zktChar, zktWideChar, zktBlobMemo, zktShortString, zktNullString, zktWideString,
                             zktBlobWideMemo};

// What a parameter declared `declared` accepts as argument.
std::set<int> ArgumentAccepts(int declared) {
  switch (declared) {
    case zktByte: case zktWord16: case zktWord32: case zktInt8: case zktInt16: case zktInt32: case zktAutoInc:
    case zktRecRev:
      return AllTypes();
    case zktInt64:
      return {3, 4, 5, 6, 7, 8, 9};
    case zktSingle: case zktDouble: case zktExtended: case zktCurrency: case zktBCD: case zktFmtBCD:
      // The list skips some numeric codes, such as 3, 4, 5 and 10. Adding the declared type makes
      // sure that each type still accepts itself.
      return {declared, 6, 7, 8, 9, 11, 12, 13, 14, 28, 30};
    case zktBlob: case zktBlobGraphic: case zktByteArray:
      return {19, 21, 22};
    default:
      if (kText.count(declared)) return kText;
      return {declared};
  }
}

// What a reference of type `own` accepts to store or compare.
std::set<int> StoreAccepts(int own, bool nonStrict) {
  // Boolean is the one type for which nonStrict matters; every other branch ignores it.
  if (own == zktBoolean) return nonStrict ? AllTypes() : std::set<int>{zktBoolean};
  if (kText.count(own)) return kText;
  // Codes 3 to 14 together with 28 and 30 form one group, in which every member accepts every
  // other.
  if ((own >= 3 && own <= 14) || own == 28 || own == 30) {
    std::set<int> s = {28, 30};
    for (int t = 3; t <= 14; ++t) s.insert(t);
    return s;
  }
  if (own == 15 || own == 16 || own == 17) return {15, 16, 17};
  // Wider than the argument rule, which allows a BLOB parameter just 19, 21 and 22. Here text
  // types are accepted as well.
  if (own == zktBlob || own == zktBlobGraphic) return {1, 2, 19, 21, 23, 24, 25};
  return {own};
}

TEST(SqlFieldRefTypes, ArgumentAndStoreRulesOverAllPairs) {
  for (int a = 0; a < zkFieldTypeCount; ++a) {
    const std::set<int> args = ArgumentAccepts(a);
    const std::set<int> strict = StoreAccepts(a, false);
    const std::set<int> loose = StoreAccepts(a, true);
    // Every ordered pair is compared, since the rules are not symmetric: a Boolean reference
    // accepts any type when not strict, but an Int64 one refuses a Boolean. A failure prints the
    // pair of codes.
    for (int b = 0; b < zkFieldTypeCount; ++b) {
      EXPECT_EQ(args.count(b) == 1, zkSqlArgumentTypeAccepted(a, b)) << a << " <- " << b;
      EXPECT_EQ(strict.count(b) == 1, zkSqlStoreTypeAccepted(a, b, false)) << a << " <- " << b;
      EXPECT_EQ(loose.count(b) == 1, zkSqlStoreTypeAccepted(a, b, true)) << a << " <- " << b;
    }
  }
  // Codes above 30 accept only themselves; the high bit is ignored on the
  // declared side.
  EXPECT_TRUE(zkSqlArgumentTypeAccepted(40, 40));
  EXPECT_FALSE(zkSqlArgumentTypeAccepted(40, zktInt32));
  // With the high bit masked off this is plain Int64, which accepts a Byte.
  EXPECT_TRUE(zkSqlArgumentTypeAccepted(0x80 | zktInt64, zktByte));
  EXPECT_FALSE(zkSqlStoreTypeAccepted(40, zktInt32, true));
}

// ---- Fixture: a query statement over a fake table ----

// An argument with a fixed type and value.
class TzkSqlTestArg : public TzkSqlColumn {
 public:
  using TzkSqlColumn::TzkSqlColumn;
  TzkFieldType GetType(TzkSqlContext*) override { return type; }
  int32_t GetSize(TzkSqlContext*) override { return size; }
  int32_t GetDecimals(TzkSqlContext*) override { return 0; }
  // Assign copies what the base class knows; the three fields of this class are copied by hand, so
  // a new field has to be added here too.
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestArg>(parent);
    copy->Assign(*this);
    copy->type = type, copy->size = size, copy->value = value;
    return copy;
  }
  TzkFieldType type = zktInt32;
  int32_t size = 4;
  TzkVariant value = TzkVariant::FromInteger(1);
};

// A statement whose FROM list is the one table "things".
class TzkFieldRefTestQuery : public TzkSqlBlock {
 public:
  TzkFieldRefTestQuery() : TzkSqlBlock(nullptr) {}
  // Looks the name up in the test table first and leaves everything else to the base class,
  // including the error for a missing name. On a hit, outer is left as the caller set it.
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                  const std::string& name, const std::string& posText, TzkSqlNode* requester,
                                  int32_t depth, bool& outer, bool raiseIfMissing) override {
    // Without a table this behaves like a plain block. A qualifier other than "things", in any
    // case, goes straight to the base class.
    if (table && (qualifier.empty() || zkSameTextAscii(qualifier, "things"))) {
      if (TzkSqlFieldProxy* field = table->FieldByName(name)) return field;
    }
    return TzkSqlBlock::ResolveColumn(context, inAggregate, qualifier, name, posText, requester, depth, outer,
                                      raiseIfMissing);
  }
  // Not owned; the fixture sets it and keeps the proxy alive.
  TzkSqlTableProxy* table = nullptr;
};

int32_t ResolveFilterField(void*, const std::string& name, TzkFieldType& type, int32_t& size, int32_t& decimals,
                           TzkLocaleDescriptor*& locale) {
  // A negative result tells the context that this callback does not know the name.
  if (!zkSameTextAscii(name, "RecField")) return -1;
  type = zktInt16, size = 2, decimals = 0, locale = nullptr;
  return 7;
}

// Ten times the index, so the value read shows which index was passed: field 7 reads as 70.
void ReadFilterField(void*, int32_t index, TzkVariant& value) { value = TzkVariant::FromInteger(index * 10); }

class SqlFieldRefTest : public ::testing::Test {
 protected:
  SqlFieldRefTest() {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    f.AddField("Amount", "", nullptr, zktInt32, 0, 0, false);
    f.AddField("Code", "", nullptr, zktChar, 1, 0, false);
    f.AddField("Name", "", nullptr, zktNullString, 20, 0, false);
    table_ = database_.AddTable("Things", dict_);
    cursor_ = std::make_unique<TzkFakeCursor>(&database_, table_);
    // The proxy borrows the cursor, which is therefore declared before it and destroyed after it.
    proxy_ = std::make_unique<TzkSqlTableProxy>(nullptr, "", "things", cursor_.get(), true, zkSqlFormatSettings(1033));
    query_.table = proxy_.get();
  }
  // A reference under the query's statement.
  TzkSqlFieldRef& Ref(const std::string& name, const std::string& qualifier = "") {
    // The parent is statement_, which itself hangs under query_, so a lookup climbing the parents
    // reaches the query's ResolveColumn.
    auto ref = std::make_unique<TzkSqlFieldRef>(&statement_);
    ref->SetName(name);
    ref->SetQualifier(qualifier);
    refs_.push_back(std::move(ref));
    // The list holds pointers, so references returned earlier stay valid when it grows.
    return *refs_.back();
  }
  TzkSqlTestArg& Arg(TzkSqlFieldRef& ref, TzkFieldType type) {
    auto arg = std::make_unique<TzkSqlTestArg>(&ref);
    arg->type = type;
    arg->SetName("arg");
    // Taken before the pointer is moved away; the reference owns the argument from then on, and
    // the caller keeps access to it.
    TzkSqlTestArg& result = *arg;
    ref.AddArgument(std::move(arg));
    return result;
  }
  // Turns an action into the text of its error, so that a test can compare it in one line. Only
  // Exception is caught; anything else ends the test.
  static std::string Message(const std::function<void()>& action) {
    try {
      action();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(no exception)";
  }
  static std::string Sql(const TzkSqlNode& node) {
    // Each wide character is cut down to a char, which is enough for the ASCII text these tests
    // emit.
    TzkWideString text;
    node.EmitSQL(text);
    return std::string(text.begin(), text.end());
  }
  // The context is given the address of def, not a copy, so def must live as long as the variable
  // is used.
  void DeclareVariable(TzkSqlContext& context, const std::string& name, TzkSqlParmDef& def) {
    def.Name = name;
    context.DeclareVariables({{name, &def}});
  }

  TzkSqlStarted sql_;
  TzkDataDictionary dict_;
  TzkFakeSession session_{"u"};
  TzkFakeDatabase database_{&session_};
  std::shared_ptr<TzkFakeTable> table_;
  std::unique_ptr<TzkFakeCursor> cursor_;
  std::unique_ptr<TzkSqlTableProxy> proxy_;
  TzkFieldRefTestQuery query_;
  // Declared after query_ and before refs_, so that on destruction the references go first, then
  // their parent, then the query.
  TzkSqlColumn statement_{&query_};
  std::vector<std::unique_ptr<TzkSqlFieldRef>> refs_;
  TzkSqlContext context_{nullptr, 45000.5};
};

TEST_F(SqlFieldRefTest, AColumnBeatsAVariableOfTheSameName) {
  TzkSqlParmDef def;
  // The type differs from the column's Int32, so the type alone tells which meaning was chosen.
  def.FieldType = zktWideString;
  DeclareVariable(context_, "amount", def);
  TzkSqlFieldRef& ref = Ref("AMOUNT");
  EXPECT_EQ(zktInt32, ref.GetType(&context_));
  EXPECT_NE(nullptr, ref.GetFieldProxy(&context_, true));
  std::string name;
  EXPECT_FALSE(ref.IsVariable(&context_, name));
  // Outside the query the variable is used.
  TzkSqlBlock other;
  TzkSqlFieldRef outside(&other);
  outside.SetName("amount");
  EXPECT_EQ(zktWideString, outside.GetType(&context_));
  EXPECT_TRUE(outside.IsVariable(&context_, name));
  EXPECT_EQ("amount", name);
}

// Calls of stored routines and their checks are tested from SQL text over
// the engine (component/zksqlRoutinesText_test.cpp); without a routine of
// the name, arguments fail whatever else the name is.
TEST_F(SqlFieldRefTest, ArgumentsOfNamesThatAreNotRoutines) {
  TzkSqlParmDef def;
  DeclareVariable(context_, "v", def);
  TzkSqlFieldRef& variable = Ref("v");
  // A single argument turns the name into a call, so the variable that would otherwise match is
  // not considered.
  Arg(variable, zktInt32);
  EXPECT_EQ("Unknown function:v", Message([&] { variable.ResolveType(&context_, true); }));
  TzkSqlFieldRef& column = Ref("Amount");
  Arg(column, zktInt32);
  EXPECT_EQ("Unknown function:Amount", Message([&] { column.ResolveType(&context_, true); }));
}

TEST_F(SqlFieldRefTest, ACallbackFieldAnswersWhenNoColumnHasTheName) {
  context_.SetColumnCallbacks(&ResolveFilterField, &ReadFilterField, nullptr);
  TzkSqlFieldRef& ref = Ref("recfield");
  EXPECT_EQ(zktInt16, ref.GetType(&context_));
  // The index answered by ResolveFilterField is kept in the reference and handed to
  // ReadFilterField when the value is read.
  EXPECT_EQ(7, ref.CallbackFieldIndex());
  TzkVariant value;
  ref.GetValue(&context_, value);
  EXPECT_EQ(70, value.AsInteger());
  EXPECT_TRUE(ref.IsCorrelated(&context_));
  EXPECT_EQ(nullptr, ref.GetFieldProxy(&context_, true));
}

TEST_F(SqlFieldRefTest, AFailureWithoutRaisingLeavesTheReferenceUnresolved) {
  TzkSqlFieldRef& ref = Ref("nowhere");
  // Passing false suppresses the exception. The reference must stay unresolved, so that the
  // GetType call below tries again and raises instead of using a half-set type.
  ref.ResolveType(&context_, false);
  EXPECT_FALSE(ref.IsResolved());
  EXPECT_NE("(no exception)", Message([&] { (void)ref.GetType(&context_); }));
  EXPECT_FALSE(ref.IsResolved());
}

TEST_F(SqlFieldRefTest, QuotingIncludesTheQualifier) {
  struct Case {
    const char* qualifier;
    const char* name;
    bool star;
    const char* sql;
  };
  // Parts with a space, a leading digit or a reserved word are quoted, while "@x_1" counts as a
  // plain name. An empty name prints as a star even when the star flag is not set.
  const Case cases[] = {
      {"", "Amount", false, " Amount"},
      {"t", "@x_1", false, " t.@x_1"},
      {"my table", "a b", false, " \"my table\".\"a b\""},
      {"1t", "select", false, " \"1t\".\"select\""},
      {"my table", "", true, " \"my table\".*"},
      {"t", "", false, " t.*"},
  };
  for (const Case& c : cases) {
    TzkSqlBlock other;
    TzkSqlFieldRef ref(&other);
    ref.SetName(c.name);
    ref.SetQualifier(c.qualifier);
    ref.SetStar(c.star);
    EXPECT_EQ(c.sql, Sql(ref)) << c.qualifier << "." << c.name;
  }
  TzkSqlBlock other;
  TzkSqlFieldRef ref(&other);
  ref.SetName("a b");
  ref.SetQualifier("q r");
  // The first flag adds the qualifier, the second the quotes. Unlike the emitted SQL, the result
  // has no leading space.
  EXPECT_EQ("a b", ref.GetSQLName(false, false));
  EXPECT_EQ("\"a b\"", ref.GetSQLName(false, true));
  EXPECT_EQ("q r.a b", ref.GetSQLName(true, false));
}

TEST_F(SqlFieldRefTest, FixedLengthTextVariablesArePadded) {
  TzkSqlParmDef def;
  def.FieldType = zktNullString;
  def.Size = 5;
  // A Decimals of 1 marks the text variable as fixed in length: "ab" with a Size of 5 gets three
  // trailing spaces.
  def.Decimals = 1;
  DeclareVariable(context_, "v", def);
  context_.SetValue("v", TzkVariant::FromString("ab"), nullptr);
  TzkSqlBlock other;
  TzkSqlFieldRef ref(&other);
  ref.SetName("v");
  TzkVariant value;
  ref.GetValue(&context_, value);
  EXPECT_EQ("ab   ", value.AnsiValue());
  // The change takes effect without declaring the variable again, because the context reads the
  // definition through its pointer.
  def.Decimals = 0;
  ref.GetValue(&context_, value);
  EXPECT_EQ("ab", value.AnsiValue());
}

TEST_F(SqlFieldRefTest, UpperOfAssignAndLocale) {
  TzkSqlFieldRef& upper = Ref("upper");
  TzkSqlNode* inner = nullptr;
  // A call of UPPER without arguments is an error, not a false answer.
  EXPECT_EQ("UPPER expression is empty", Message([&] { upper.IsUpperOf(inner); }));
  auto& arg = Arg(upper, zktNullString);
  EXPECT_TRUE(upper.IsUpperOf(inner));
  EXPECT_EQ(&arg, inner);
  // The name is what decides: "lower" is refused without a complaint about its missing argument.
  EXPECT_FALSE(Ref("lower").IsUpperOf(inner));

  TzkSqlFieldRef& target = Ref("x");
  Arg(target, zktInt32);
  Arg(target, zktInt32);
  target.Assign(upper);
  // Assign replaces the two existing arguments instead of appending, so one remains, not three.
  EXPECT_EQ(1, target.GetArgumentCount());
  // The copied argument must point to its new owner; with the old parent it would look names up
  // from the wrong place.
  EXPECT_EQ(&target, target.GetArgument(0)->Parent());
  EXPECT_TRUE(target.Equals(upper));

  EXPECT_EQ(nullptr, Ref("Code").GetLocale(&context_));
  EXPECT_EQ(zktChar, Ref("code").GetType(&context_));
}

TEST_F(SqlFieldRefTest, EqualityIgnoresCaseAndMatchesStarWithAnEmptyName) {
  TzkSqlFieldRef& a = Ref("Amount", "T");
  EXPECT_TRUE(a.Equals(Ref("AMOUNT", "t")));
  EXPECT_FALSE(a.Equals(Ref("Amount", "u")));
  TzkSqlFieldRef& star = Ref("x", "t");
  // Once the star is set the name "x" no longer counts, so the reference equals one with the same
  // qualifier and an empty name.
  star.SetStar(true);
  EXPECT_TRUE(star.Equals(Ref("", "t")));
  EXPECT_TRUE(Ref("", "t").Equals(star));
  EXPECT_FALSE(star.Equals(Ref("y", "t")));
  // A node of another class is unequal, whatever its name.
  EXPECT_FALSE(a.Equals(statement_));
}

TEST_F(SqlFieldRefTest, TemporaryTableNames) {
  EXPECT_NO_THROW(zkCheckGlobalTempTableNameText("###g"));
  EXPECT_EQ("The name of a global temporary table must start with a ### prefix",
            Message([] { zkCheckGlobalTempTableNameText("##g"); }));
  // One or two # signs are both accepted for local names, while a global name needs three.
  EXPECT_NO_THROW(zkCheckLocalTempTableNameText("#l"));
  EXPECT_NO_THROW(zkCheckLocalTempTableNameText("##l"));
  EXPECT_EQ("The name of a local temporary table must start with either a # or a ## prefix",
            Message([] { zkCheckLocalTempTableNameText("l"); }));
  EXPECT_EQ("The name of a local temporary table must start with either a # or a ## prefix",
            Message([] { zkCheckLocalTempTableNameText(""); }));
}

// ---- Stream forms ----

std::string Int32(int32_t value) {
  std::string s(4, '\0');
  // Lowest byte first, so 258 gives 02 01 00 00. The unsigned cast makes the shift well defined
  // for negative values too.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  return s;
}
// The length as four bytes, then the text without a terminator: "bc" gives 02 00 00 00 62 63.
std::string Str(std::string_view text) { return Int32(static_cast<int32_t>(text.size())) + std::string(text); }
// The class name's length takes a single byte here, unlike in Str: "TzkSqlColumn" is preceded by
// 0C.
std::string Header(std::string_view cls) {
  std::string header(1, '\xFF');
  header.append(Int32(1)).append(1, static_cast<char>(cls.size())).append(cls);
  return header;
}

std::string Write(const TzkSqlNode& node) {
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

std::unique_ptr<TzkSqlNode> Read(const std::string& bytes, TzkSqlNode* parent) {
  TzkStaticMemoryStream stream(bytes.data(), static_cast<int64_t>(bytes.size()));
  TzkSqlPSMReader reader(stream);
  return reader.ReadNode(parent);
}

TEST_F(SqlFieldRefTest, GoldenStreamOfAQualifiedReferenceWithOneArgument) {
  TzkSqlBlock owner;
  TzkSqlFieldRef ref(&owner);
  ref.SetName("f");
  ref.SetQualifier("t");
  auto column = std::make_unique<TzkSqlColumn>(&ref);
  column->SetName("c");
  ref.AddArgument(std::move(column));
  // The order is name, qualifier, number of arguments, then each argument as a full node with its
  // own header. Changing it breaks streams already stored.
  const std::string expected =
      Header("TzkSqlFieldRef") + Str("f") + Str("t") + Int32(1) + Header("TzkSqlColumn") + Str("c");
  const std::string bytes = Write(ref);
  EXPECT_EQ(expected, bytes);
  auto back = Read(bytes, &owner);
  // Compared in both directions, since Equals is a method of one side and each class has to
  // recognise the other.
  EXPECT_TRUE(back->Equals(ref));
  EXPECT_TRUE(ref.Equals(*back));
}

TEST_F(SqlFieldRefTest, GoldenStreamOfABlockHoldingSetPasswords) {
  TzkSqlBlock request;
  auto block = std::make_unique<TzkSqlStatementBlock>(&request);
  block->SetAtomic(true);
  // The parent has to be given while block still holds the pointer; the statement is moved into
  // the block afterwards.
  auto set = std::make_unique<TzkSqlSetPasswords>(block.get());
  set->SetKind(TzkSqlSetPasswords::KindAdd);
  set->AddPassword("a");
  set->AddPassword("bc");
  block->AddStatement(std::move(set));
  // The block writes its number of statements first, and its atomic flag comes last, after the
  // statements, as the single byte 01. In between, the password node writes its kind, the number
  // of passwords, and each of them.
  const std::string expected = Header("TzkSqlStatementBlock") + Int32(1) + Header("TzkSqlSetPasswords") + Int32(1) +
                               Int32(2) + Str("a") + Str("bc") + std::string(1, '\x01');
  const std::string bytes = Write(*block);
  EXPECT_EQ(expected, bytes);
  auto back = Read(bytes, &request);
  EXPECT_TRUE(back->Equals(*block));
  EXPECT_TRUE(static_cast<TzkSqlStatementBlock&>(*back).Atomic());
  EXPECT_EQ("SET PASSWORDS ADD 'a', 'bc'; ", Sql(*back));
}

TEST_F(SqlFieldRefTest, NameNodesInTheirStreamsAndTexts) {
  TzkSqlBlock owner;
  TzkSqlInsertItem item(&owner);
  item.SetName("a b");
  EXPECT_EQ(Header("TzkSqlInsertItem") + Str("a b"), Write(item));
  // An insert item prints its bare name, without the leading space and quotes that a column adds
  // below.
  EXPECT_EQ("a b", Sql(item));
  TzkSqlColumn column(&owner);
  column.SetName("a b");
  EXPECT_EQ(" \"a b\"", Sql(column));
  column.SetName("select");
  EXPECT_EQ(" \"select\"", Sql(column));
  auto back = Read(Write(item), &owner);
  EXPECT_TRUE(back->Equals(item));
}

TEST(SqlSetPasswords, TextAndEquality) {
  TzkSqlBlock owner;
  // Builds a node of the given kind; the owner is captured by reference and must outlive the
  // nodes.
  auto make = [&](int32_t kind, std::vector<std::string> list) {
    auto node = std::make_unique<TzkSqlSetPasswords>(&owner);
    node->SetKind(kind);
    for (auto& p : list) node->AddPassword(p);
    return node;
  };
  auto sql = [](const TzkSqlNode& n) {
    TzkWideString text;
    n.EmitSQL(text);
    return std::string(text.begin(), text.end());
  };
  // The keyword follows the kind: 1 gives ADD, 2 gives REMOVE, 0 and 3 give none. With an empty
  // list nothing follows the base text.
  EXPECT_EQ("SET PASSWORDS", sql(*make(0, {})));
  EXPECT_EQ("SET PASSWORDS REMOVE 'x'", sql(*make(2, {"x"})));
  EXPECT_EQ("SET PASSWORDS 'x', 'y'", sql(*make(3, {"x", "y"})));
  EXPECT_TRUE(make(1, {"x", "y"})->Equals(*make(1, {"x", "y"})));
  // The order of the passwords counts for equality.
  EXPECT_FALSE(make(1, {"x", "y"})->Equals(*make(1, {"y", "x"})));
  EXPECT_FALSE(make(1, {"x"})->Equals(*make(2, {"x"})));  // ADD 'x' is not REMOVE 'x'
  EXPECT_FALSE(make(0, {})->Equals(*make(3, {"x"})));
  // The original is a temporary that dies at the end of this statement, so the copy must not share
  // anything with it.
  auto copy = make(1, {"x"})->Clone(&owner);
  EXPECT_TRUE(copy->Equals(*make(1, {"x"})));
  int visits = 0;
  // Passwords are plain strings, not nodes, so there is nothing to visit and the node does not
  // report itself either.
  make(1, {"x"})->EnumerateNodes([](void* n, TzkSqlNode*, void*) { ++*static_cast<int*>(n); }, &visits, nullptr,
                                   true);
  EXPECT_EQ(0, visits);
}

}  // namespace
