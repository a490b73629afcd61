// Validations: the not-null, min/max and no-change checks, SQL CHECK
// constraints through a fake statement, name resolution of the statement
// base and the process-wide statement factory slot.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkllTypes.h"
#include "zksdNativeVariantConverter.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFakeCursor.h"
#include "zksdValidations.h"

namespace {

// Runs validations against records built in memory. The helpers add fields and validation
// descriptors to a dictionary and lay out records. TzkValidationsHandler::CreateHandler turns the
// descriptors into engines for one side, and Validate takes an old and a new record, where null
// stands for a missing one. SQL checks get their statement from a process-wide factory slot; the
// SqlCheck fixture fills it with a fake that follows the global gScript, while the SqlCheckFactory
// tests need the slot empty when they start. The last test reads BLOB fields through a fake
// cursor.
TzkFieldDescriptor* ValidationsAddField(TzkDataDictionary& dict, std::string_view name, TzkFieldType type, int32_t units = 0,
                             bool required = false) {
  return dict.GetFieldsDescriptor()->AddField(name, "", nullptr, type, units, 0, required);
}

std::vector<uint8_t> NewRecord(const TzkFieldsDescriptor& fields) {
  // The 0xAA filling makes sure that a record's initial state comes from InitRecord and not from
  // memory that happened to be zero.
  std::vector<uint8_t> record(static_cast<size_t>(fields.GetRecordLength()), 0xAA);
  fields.InitRecord(record.data());
  return record;
}

// A record whose fields hold the given Int32 values (nullopt: NULL).
std::vector<uint8_t> IntRecord(const TzkFieldsDescriptor& fields, std::initializer_list<std::optional<int32_t>> values) {
  std::vector<uint8_t> record = NewRecord(fields);
  // The index also advances over a nullopt, so that field stays as InitRecord left it, NULL. A
  // list shorter than the table leaves the remaining fields NULL in the same way.
  int32_t i = 0;
  for (const auto& v : values) {
    if (v) fields.SetFieldAsVariant(record.data(), i, TzkVariant::FromInteger(*v));
    ++i;
  }
  return record;
}

template <class T>
T* AddValidation(TzkFieldDescriptor* field, std::string_view name) {
  // The field has no list of validations until the first one is added, so later calls must reuse
  // the list that is already there.
  TzkFieldValidationsDescriptor* list = field->GetValidations() ? field->GetValidations() : field->AddValidations();
  // The class info passed in is T's own, which makes the static cast valid.
  return static_cast<T*>(list->AddValidation(name, &T::StaticClassInfo()));
}

TzkSqlCheckValidationDescriptor* AddRecordCheck(TzkDataDictionary& dict, std::string_view name,
                                                std::u16string_view condition) {
  TzkFieldsDescriptor* fields = dict.GetFieldsDescriptor();
  // The record-level list hangs on the fields descriptor, not on a single field, and is likewise
  // created on first use.
  TzkFieldsValidationsDescriptor* list =
      fields->GetFieldsValidations() ? fields->GetFieldsValidations() : fields->AddFieldsValidations();
  auto* check = static_cast<TzkSqlCheckValidationDescriptor*>(
      list->AddValidation(name, &TzkSqlCheckValidationDescriptor::StaticClassInfo()));
  check->SetCondition(condition);
  return check;
}

// Runs the handler and answers the error code (0 when it passed).
TzkErrorCode ValidateCode(const TzkValidationsHandler& handler, const std::vector<uint8_t>* oldRecord,
                 const std::vector<uint8_t>* newRecord, std::string* message = nullptr) {
  // Exceptions of the engine's base class become a code; others pass through and fail the test.
  // The message is written on failure only, so a caller that reuses the string must clear it first
  // or it may see the text of an earlier run.
  try {
    handler.Validate(oldRecord ? oldRecord->data() : nullptr, newRecord ? newRecord->data() : nullptr);
    return 0;
  } catch (const EzkBaseException& e) {
    if (message) *message = e.GetBodyText();
    return e.GetErrorCode();
  }
}

// ---- A scripted CHECK statement ------------------------------------------------------------

// What the fake statement does in Check: answer true/false, throw, or run
// a probe that reads names and values.
struct TFakeCheckScript {
  // By default a check passes, so a test that scripts nothing sees a condition that is true.
  std::function<bool(TzkBaseSqlCheckStatement&)> check = [](TzkBaseSqlCheckStatement&) { return true; };
  bool supportsBlobs = false;
  int constructed = 0;
  std::u16string lastCondition;
  bool lastHadField = false;
};
// The script is global because the factory slot holds a plain function pointer, which cannot carry
// a test's state with it.
TFakeCheckScript gScript;

class TzkFakeCheckStatement : public TzkBaseSqlCheckStatement {
 public:
  using TzkBaseSqlCheckStatement::TzkBaseSqlCheckStatement;
  bool SupportsBlobs() const override { return gScript.supportsBlobs; }
  // The script is looked up at each call, so a test can change the answer after the handler and
  // its statement have been made.
  bool Check() override { return gScript.check(*this); }
};

std::unique_ptr<TzkBaseSqlCheckStatement> MakeFakeStatement(const TzkFieldsDescriptor& fields,
                                                            std::u16string_view condition, TzkAbstractCursor* cursor,
                                                            const TzkFieldDescriptor* field,
                                                            const TzkBlobFieldReader& reader) {
  // Keeps what the handler passed in, for the tests to look at. The condition is copied into a
  // string because the parameter is just a view.
  ++gScript.constructed;
  gScript.lastCondition = condition;
  gScript.lastHadField = field != nullptr;
  return std::make_unique<TzkFakeCheckStatement>(fields, cursor, field, reader);
}

std::unique_ptr<TzkBaseSqlCheckStatement> ThrowingFactory(const TzkFieldsDescriptor&, std::u16string_view,
                                                          TzkAbstractCursor*, const TzkFieldDescriptor*,
                                                          const TzkBlobFieldReader&) {
  // The factory itself throws, standing for a condition that cannot be compiled; no statement
  // comes into being.
  throw EzkBaseException(12345, "Syntax error in CHECK condition");
}

// Installs the fake factory for one test and resets the script.
class SqlCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops the lambda of an earlier test, which may have captured that test's local variables by
    // reference and must not be called again.
    gScript = TFakeCheckScript{};
    // Installing fails if the slot is still taken, so a test that leaves its factory behind is
    // noticed here.
    ASSERT_TRUE(zkInstallSqlCheckStatementFactory(&MakeFakeStatement));
  }
  // The slot is shared by the whole process; giving it back lets the tests that expect an empty
  // slot run in any order.
  void TearDown() override { EXPECT_TRUE(zkRemoveSqlCheckStatementFactory(&MakeFakeStatement)); }
};

// ---- Not-null --------------------------------------------------------------------------------

TEST(Validations, ARequiredFieldFailsOnTheServerWithTheStandardMessage) {
  TzkDataDictionary dict;
  ValidationsAddField(dict, "Id", zktInt32);
  // The required flag alone brings a check into the handler. No validation descriptor is added,
  // and the message names the validation "$required".
  ValidationsAddField(dict, "Name", zktInt32, 0, true);
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetFieldEngine(0), nullptr);
  ASSERT_NE(handler->GetFieldEngine(1), nullptr);

  const std::vector<uint8_t> missing = IntRecord(fields, {1, std::nullopt});
  ExpectEngineError(
      9732, [&] { handler->Validate(nullptr, missing.data()); },
      "Field validation \"$required\" for field \"Name\" failed: Field value required.",
      "EzkNotNullValidationEngineException");
  // The other way round, Id is NULL and Name has a value: this passes, because a field that is not
  // required has no engine.
  const std::vector<uint8_t> present = IntRecord(fields, {std::nullopt, 5});
  EXPECT_EQ(ValidateCode(*handler, nullptr, &present), 0u);
  // A missing new record counts as a missing value for this check, even though the old record has
  // one. The no-change check treats the same call as passed.
  EXPECT_EQ(ValidateCode(*handler, &present, nullptr), zkErrFieldRequired);  // no new record

  // The client side has no not-null check, so nothing is left to build.
  EXPECT_EQ(TzkValidationsHandler::CreateHandler(fields, zkClientSide, nullptr), nullptr);
}

// ---- Min/max ---------------------------------------------------------------------------------

TEST(Validations, MinMaxBoundariesAndNull) {
  TzkDataDictionary dict;
  auto* range = AddValidation<TzkMinMaxValidationDescriptor>(ValidationsAddField(dict, "Qty", zktInt32), "Range");
  range->SetMinimumAsVariant(TzkVariant::FromInteger(10));
  range->SetMaximumAsVariant(TzkVariant::FromInteger(20));
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  ASSERT_NE(handler, nullptr);

  // Both bounds are inclusive: 10 and 20 pass, 9 and 21 fail with the code of the lower or upper
  // bound. NULL passes, as it has no value to compare. The smallest Int32 must fail the minimum; a
  // comparison by subtraction would wrap round and let it through. It is written as a difference
  // because 2147483648 does not fit an int.
  const struct {
    std::optional<int32_t> value;
    TzkErrorCode code;
  } cases[] = {{9, 9730}, {10, 0}, {15, 0}, {20, 0}, {21, 9731}, {std::nullopt, 0}, {-2147483647 - 1, 9730}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : -1);
    const std::vector<uint8_t> record = IntRecord(fields, {c.value});
    EXPECT_EQ(ValidateCode(*handler, nullptr, &record), c.code);
  }
  std::string message;
  const std::vector<uint8_t> low = IntRecord(fields, {9});
  ValidateCode(*handler, nullptr, &low, &message);
  EXPECT_EQ(message, "Field validation \"Range\" for field \"Qty\" failed: Minimum validity check failed.");

  // Only a maximum: no lower bound.
  range->SetMinimumAsVariant(TzkVariant::Null());
  // Setting a bound to Null removes it: the stored value is gone, not merely marked as NULL.
  EXPECT_EQ(range->GetMinimum(), nullptr);
  EXPECT_TRUE(range->GetMinimumAsVariant().IsNull());
  // The handler is made anew after the change, so that its engines are built from the descriptor
  // with the bound removed.
  handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  const std::vector<uint8_t> negative = IntRecord(fields, {-100});
  EXPECT_EQ(ValidateCode(*handler, nullptr, &negative), 0u);
}

TEST(Validations, MinMaxComparesTextThroughItsKeyField) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* code = ValidationsAddField(dict, "Code", zktShortString, 10);
  auto* range = AddValidation<TzkMinMaxValidationDescriptor>(code, "Letters");
  // The bounds are given as text, and the comparison goes through a key field on the validated
  // field. That key field exists after the bounds are set, without a call by the test.
  range->SetMinimumAsVariant(TzkVariant::FromString("B"));
  range->SetMaximumAsVariant(TzkVariant::FromString("D"));
  ASSERT_NE(range->GetKeyField(), nullptr);
  EXPECT_EQ(range->GetKeyField()->GetField(), code);
  dict.CheckDictionary(false);

  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  // Text is compared from the left and a longer text follows its own prefix: "Cxyz" lies between
  // "B" and "D", while "Da" is already above "D" and fails the maximum.
  const struct {
    const char* text;
    TzkErrorCode code;
  } cases[] = {{"A", 9730}, {"B", 0}, {"Cxyz", 0}, {"D", 0}, {"Da", 9731}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> record = NewRecord(fields);
    fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromString(c.text));
    EXPECT_EQ(ValidateCode(*handler, nullptr, &record), c.code);
  }
}

TEST(Validations, MinMaxBoundsKeepTheirShapeAndAreLaidOutForTheFieldAsItIs) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* code = ValidationsAddField(dict, "Code", zktShortString, 4);
  auto* range = AddValidation<TzkMinMaxValidationDescriptor>(code, "R");
  code->AddLocaleDescriptor()->SetOverrideStorageCodePage(1251);
  range->SetMinimumAsVariant(TzkVariant::FromWideString(u"\u0416"));  // 0xC6 in code page 1251
  // The bound is stored in the field's own layout: one length byte and then room for 4 characters,
  // unused bytes zero. The letter takes a single byte, so the length is 1.
  EXPECT_EQ(range->GetMinimum()->GetBytes(), (std::vector<uint8_t>{1, 0xC6, 0, 0, 0}));
  // No maximum was set, and asking for its reshaped form gives no value rather than an error.
  EXPECT_FALSE(range->GetReshapedMaximum().has_value());

  // The field leaves code page 1251: the stored bound keeps its shape until
  // it is reshaped; the reshaped copy is the same text in the new layout.
  code->RemoveLocaleDescriptor();
  // The bytes were laid out for code page 1251; once the locale descriptor is gone they no longer
  // fit the field, and Matches reports it.
  EXPECT_FALSE(range->GetMinimum()->Matches(*code));
  // This computes a copy in the new layout and leaves the stored bound alone. Its size is again 1
  // + 4 bytes and its length byte 1; the byte of the letter is not checked, since it depends on
  // the code page now in force.
  const auto reshaped = range->GetReshapedMinimum();
  ASSERT_TRUE(reshaped.has_value());
  EXPECT_EQ(reshaped->size(), 5u);
  EXPECT_EQ((*reshaped)[0], 1);
  // Now the stored bound itself is replaced, and it must equal the copy computed before.
  range->ReshapeValues(true);
  EXPECT_TRUE(range->GetMinimum()->Matches(*code));
  EXPECT_EQ(range->GetMinimum()->GetBytes(), *reshaped);

  // Raw bounds (stream bodies) take exactly the field's length.
  const uint8_t raw[5] = {2, 'A', 'B', 0, 0};
  // The array has the field's full 5 bytes: length 2, "A", "B" and two unused bytes. The length
  // byte ends the text, so the unused bytes do not show up in it.
  range->SetMaximumBytes(raw);
  EXPECT_EQ(range->GetMaximumAsVariant().AsWideString(), u"AB");
}

TEST(Validations, MinMaxAndNoChangeRefuseBlobFields) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* memo = ValidationsAddField(dict, "Memo", zktBlobMemo);
  // Adding the descriptors to a BLOB field succeeds; the refusal comes from CheckValid, and its
  // message names the descriptor class and the field type.
  auto* range = AddValidation<TzkMinMaxValidationDescriptor>(memo, "R");
  auto* frozen = AddValidation<TzkNoChangeValidationDescriptor>(memo, "F");
  ExpectEngineError(10001, [&] { range->CheckValid(); },
                    "\"TzkMinMaxValidationDescriptor\" is not supported for field type \"zktBLOBMemo\"");
  ExpectEngineError(10001, [&] { frozen->CheckValid(); },
                    "\"TzkNoChangeValidationDescriptor\" is not supported for field type \"zktBLOBMemo\"");
}

TEST(Validations, IsEqualComparesBoundsAndKeyFields) {
  // Builds the same one-field table each time, so that just the minimum can make two descriptors
  // differ.
  const auto build = [](TzkDataDictionary& dict, int32_t minimum) {
    auto* range = AddValidation<TzkMinMaxValidationDescriptor>(ValidationsAddField(dict, "A", zktInt32), "R");
    range->SetMinimumAsVariant(TzkVariant::FromInteger(minimum));
    return range;
  };
  TzkDataDictionary d1, d2, d3;
  auto* a = build(d1, 1);
  auto* b = build(d2, 1);
  auto* c = build(d3, 2);
  EXPECT_TRUE(a->IsEqual(*b));
  EXPECT_FALSE(a->IsEqual(*c));
  // The key field takes part in the comparison: with the bounds unchanged, a descending key field
  // is enough to make the descriptors unequal, and so is a missing one.
  b->GetKeyField()->SetAscend(false);
  EXPECT_FALSE(a->IsEqual(*b));
  b->RemoveKeyField();
  EXPECT_FALSE(a->IsEqual(*b));
  b->CheckValid();  // a missing key field is created again
  // The key field made by CheckValid has the default order again, so the earlier change to
  // descending is gone and both descriptors agree.
  EXPECT_TRUE(a->IsEqual(*b));
}

// ---- No-change -------------------------------------------------------------------------------

TEST(Validations, NoChangeMatrix) {
  TzkDataDictionary dict;
  AddValidation<TzkNoChangeValidationDescriptor>(ValidationsAddField(dict, "Ref", zktInt32), "Frozen");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  ASSERT_NE(handler, nullptr);

  // The old value decides: once a field holds a value, neither another value nor NULL is accepted,
  // while a NULL may be filled in later. Writing the same value again, 5 over 5, is no change.
  const struct {
    bool hasOld;
    std::optional<int32_t> oldValue, newValue;
    TzkErrorCode code;
  } cases[] = {
      {true, std::nullopt, 5, 0},      // a NULL may become a value
      {true, 5, 6, 10502},             // a value may not change
      {true, 5, std::nullopt, 10502},  // ... nor become NULL
      {true, 5, 5, 0},
      {true, std::nullopt, std::nullopt, 0},
      {false, std::nullopt, 5, 0},  // insert
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hasOld << " " << c.oldValue.value_or(-1) << " " << c.newValue.value_or(-1));
    const std::vector<uint8_t> oldRecord = IntRecord(fields, {c.oldValue});
    const std::vector<uint8_t> newRecord = IntRecord(fields, {c.newValue});
    // For an insert the handler gets a null old record, whatever oldValue says; the old record
    // built above is then unused.
    EXPECT_EQ(ValidateCode(*handler, c.hasOld ? &oldRecord : nullptr, &newRecord), c.code);
  }
  // A delete (no new record) is not a change of the field.
  const std::vector<uint8_t> oldRecord = IntRecord(fields, {5});
  EXPECT_EQ(ValidateCode(*handler, &oldRecord, nullptr), 0u);
}

// ---- Handler building ------------------------------------------------------------------------

TEST(Validations, ValidationsApplyOnTheirSidesOnly) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* qty = ValidationsAddField(dict, "Qty", zktInt32);
  auto* range = AddValidation<TzkMinMaxValidationDescriptor>(qty, "R");
  // A maximum of 0 makes the record with Qty 1 fail wherever the check is active.
  range->SetMaximumAsVariant(TzkVariant::FromInteger(0));
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  EXPECT_EQ(TzkValidationsHandler::CreateHandler(fields, zkClientSide, nullptr), nullptr);  // server only by default

  // Replaces the default side, so the check moves from server to client: now the server has
  // nothing to build and gets null.
  range->SetApplySides(zkApplySideClient);
  EXPECT_EQ(TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr), nullptr);
  auto client = TzkValidationsHandler::CreateHandler(fields, zkClientSide, nullptr);
  ASSERT_NE(client, nullptr);
  const std::vector<uint8_t> record = IntRecord(fields, {1});
  EXPECT_EQ(ValidateCode(*client, nullptr, &record), zkErrMaxValidityFailed);

  // An SQL check keeps only the server side.
  auto* check = AddRecordCheck(dict, "C", u"Qty > 0");
  // The client bit is dropped without an error. Asking for the client alone therefore leaves 0, a
  // check that applies on neither side.
  check->SetApplySides(zkApplySideServer | zkApplySideClient);
  EXPECT_EQ(check->GetApplySides(), zkApplySideServer);
  check->SetApplySides(zkApplySideClient);
  EXPECT_EQ(check->GetApplySides(), 0);
}

TEST(Validations, ListsAcceptOnlyTheirItemClasses) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* qty = ValidationsAddField(dict, "Qty", zktInt32);
  // The rule goes one way: a field's list takes the record-level SQL check class, but the
  // record-level list refuses a min/max check with 9986, as that needs a single field.
  auto* check = AddValidation<TzkSqlCheckValidationDescriptor>(qty, "C");  // a record-level class in a field list
  EXPECT_TRUE(check->IsOfClass(TzkBaseFieldsValidationDescriptor::StaticClassInfo()));
  TzkFieldsValidationsDescriptor* recordLevel = dict.GetFieldsDescriptor()->AddFieldsValidations();
  ExpectEngineError(9986, [&] {
    recordLevel->AddValidation("R", &TzkMinMaxValidationDescriptor::StaticClassInfo());
  });
}

// A validation class without an engine.
class TzkOrphanValidationDescriptor : public TzkBaseFieldValidationDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFieldValidationDescriptor::TClass)
  TzkOrphanValidationDescriptor(TzkDictionaryItem* owner, std::string_view name)
      : TzkBaseFieldValidationDescriptor(owner, name) {}
};

const TzkBaseFieldValidationDescriptor::TClass& TzkOrphanValidationDescriptor::StaticClassInfo() noexcept {
  // The class info is made once, on the first call, and the later calls return the same object. It
  // links to the base class info and carries the function that constructs the item, which
  // AddValidation needs to create one from the class alone.
  static const TClass info("TzkOrphanValidationDescriptor", &TzkBaseFieldValidationDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkOrphanValidationDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                        std::string_view>);
  return info;
}

TEST(Validations, AnUnknownEngineClassGives15503) {
  TzkDataDictionary dict;
  AddValidation<TzkOrphanValidationDescriptor>(ValidationsAddField(dict, "A", zktInt32), "X");
  // The failure comes while the handler is being created, before a record is validated. The
  // message shows the name looked for: the descriptor's class name with "Engine" in place of
  // "Descriptor".
  ExpectEngineError(
      15503, [&] { TzkValidationsHandler::CreateHandler(*dict.GetFieldsDescriptor(), zkServerSide, nullptr); },
      "Unknown Validation engine: \"TzkOrphanValidationEngine\"", "EzkBaseFieldValidationEngineException");
}

// ---- SQL checks ----------------------------------------------------------------------------

TEST_F(SqlCheck, AFalseConditionOrAFailingOneGives9751) {
  TzkDataDictionary dict;
  ValidationsAddField(dict, "Qty", zktInt32);
  AddRecordCheck(dict, "Positive", u"Qty > 0");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  ASSERT_NE(handler, nullptr);
  // The statement is made together with the handler, so the condition is known here before the
  // first Validate.
  EXPECT_EQ(gScript.lastCondition, u"Qty > 0");
  EXPECT_FALSE(gScript.lastHadField);
  const std::vector<uint8_t> record = IntRecord(fields, {1});

  EXPECT_EQ(ValidateCode(*handler, nullptr, &record), 0u);
  // Changes the answer under the existing statement, as the fake reads its script at each check.
  gScript.check = [](TzkBaseSqlCheckStatement&) { return false; };
  ExpectEngineError(
      9751, [&] { handler->Validate(nullptr, record.data()); },
      "Fields validation \"Positive\" failed: Expression validity check failed.",
      "EzkSqlCheckValidationEngineException");
  // An ordinary C++ exception out of the statement is reported as a failed check, not passed on to
  // the caller. The return type is written out because a body that just throws would be deduced as
  // void.
  gScript.check = [](TzkBaseSqlCheckStatement&) -> bool { throw std::runtime_error("division by zero"); };
  EXPECT_EQ(ValidateCode(*handler, nullptr, &record), zkErrExpressionValidityFailed);
  // One statement per engine, however often it runs.
  EXPECT_EQ(gScript.constructed, 1);
}

TEST_F(SqlCheck, TheErrorMessageReplacesTheStandardText) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* qty = ValidationsAddField(dict, "Qty", zktInt32);
  auto* check = AddValidation<TzkSqlCheckValidationDescriptor>(qty, "Positive");
  check->SetCondition(u"NEW > 0");
  check->SetErrorMessage("Quantities must be positive");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  // The check sits in a field's list, so the factory is given that field; for a record-level check
  // it gets null.
  EXPECT_TRUE(gScript.lastHadField);
  gScript.check = [](TzkBaseSqlCheckStatement&) { return false; };
  const std::vector<uint8_t> record = IntRecord(fields, {-1});
  std::string message;
  EXPECT_EQ(ValidateCode(*handler, nullptr, &record, &message), zkErrExpressionValidityFailed);
  EXPECT_EQ(message, "Field validation \"Positive\" for field \"Qty\" failed: Quantities must be positive");
  // A condition that cannot be evaluated fails the same way.
  gScript.check = [](TzkBaseSqlCheckStatement&) -> bool { throw EzkBaseException(9985, "BCD overflow"); };
  // Without this the text of the failure before would still be in the string and could satisfy the
  // comparison by itself.
  message.clear();
  EXPECT_EQ(ValidateCode(*handler, nullptr, &record, &message), zkErrExpressionValidityFailed);
  EXPECT_EQ(message, "Field validation \"Positive\" for field \"Qty\" failed: Quantities must be positive");
}

TEST_F(SqlCheck, NamesResolveToNewOldAndOldDollarReferences) {
  TzkDataDictionary dict;
  ValidationsAddField(dict, "Id", zktInt32);
  TzkFieldDescriptor* amount = ValidationsAddField(dict, "Amount", zktInt32);
  ValidationsAddField(dict, "Notes", zktBlobMemo);
  // The fake does not evaluate the conditions. What matters is that one check belongs to the field
  // and the other to the record, because names resolve differently in them.
  AddValidation<TzkSqlCheckValidationDescriptor>(amount, "FieldCheck")->SetCondition(u"NEW >= OLD");
  AddRecordCheck(dict, "RecordCheck", u"Amount >= OLD$Amount");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();

  // Index 0 collects the results of the field's check, index 1 those of the record-level check;
  // the statement's GetField tells them apart.
  struct TSeen {
    std::vector<int32_t> references;
    std::vector<TzkVariant> values;
  } seen[2];
  int run = 0;
  gScript.check = [&](TzkBaseSqlCheckStatement& statement) {
    TSeen& out = seen[statement.GetField() ? 0 : 1];
    // The spellings vary in case on purpose, and the last three cannot be resolved: an unknown
    // field, a BLOB field while the statement does not support BLOBs, and the old prefix with no
    // name behind it.
    for (const char* name : {"new", "Old", "amount", "OLD$amount", "old$ID", "Missing", "Notes", "OLD$"}) {
      TzkFieldType type = zktBoolean;
      TzkLocaleDescriptor* locale = nullptr;
      int32_t decimals = -1, units = -1;
      const int32_t reference = statement.ResolveName(name, type, locale, decimals, units);
      out.references.push_back(reference);
      TzkVariant value;
      // GetValue is also called with -1 for the names that were not found, and has to answer Null
      // for them.
      statement.GetValue(reference, value);
      out.values.push_back(value);
    }
    ++run;
    return true;
  };
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);
  const std::vector<uint8_t> oldRecord = IntRecord(fields, {1, 10});
  const std::vector<uint8_t> newRecord = IntRecord(fields, {1, 12});
  ASSERT_EQ(ValidateCode(*handler, &oldRecord, &newRecord), 0u);
  ASSERT_EQ(run, 2);

  // The field's check: NEW and OLD are the validated field's values.
  EXPECT_EQ(seen[0].references,
            (std::vector<int32_t>{0xFFFF, 0x1FFFF, 1, 0x10001, 0x10000, -1, -1, -1}));
  EXPECT_EQ(seen[0].values[0].AsInteger(), 12);
  EXPECT_EQ(seen[0].values[1].AsInteger(), 10);
  // The record-level check: "NEW" and "OLD" are field names there (none).
  EXPECT_EQ(seen[1].references, (std::vector<int32_t>{-1, -1, 1, 0x10001, 0x10000, -1, -1, -1}));
  EXPECT_EQ(seen[1].values[2].AsInteger(), 12);
  EXPECT_EQ(seen[1].values[3].AsInteger(), 10);
  EXPECT_EQ(seen[1].values[4].AsInteger(), 1);
  EXPECT_TRUE(seen[1].values[5].IsNull());

  // On insert there is no old record: old values are Null.
  seen[0] = seen[1] = {};
  ASSERT_EQ(ValidateCode(*handler, nullptr, &newRecord), 0u);
  EXPECT_TRUE(seen[0].values[1].IsNull());
  EXPECT_TRUE(seen[1].values[3].IsNull());
  EXPECT_EQ(seen[1].values[2].AsInteger(), 12);
}

TEST_F(SqlCheck, BlobFieldsAreReadThroughTheCursorsHook) {
  TzkDataDictionary dict;
  ValidationsAddField(dict, "Notes", zktBlobMemo);
  AddRecordCheck(dict, "C", u"Notes <> ''");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  TzkFakeSession session("bob");
  TzkFakeDatabase database(&session);
  auto table = database.AddTable("T", dict);
  TzkFakeCursor cursor(&database, table);

  // The BLOB starts with committed content and is then changed through the cursor, so the old and
  // the current content differ under one BLOB number.
  const TzkBlobNumber blob = table->AddBlob("stored");
  {
    const uint8_t data[] = {'n', 'e', 'w', '!', '!'};
    // Emptied first because the new text is shorter: 5 bytes written over the 6 of "stored" would
    // leave its last letter behind.
    ASSERT_EQ(cursor.TruncateBlob(0, blob, 0), 0u);
    ASSERT_EQ(cursor.WriteBlob(0, blob, 0, sizeof data, data), 0u);
  }
  std::vector<uint8_t> record = NewRecord(fields);
  uint8_t number[8];
  // The record does not hold the text but the BLOB's number, as 8 bytes in little-endian order.
  zkStoreLE64(number, blob);
  fields.SetFieldValue(0, record.data(), number);

  std::vector<TzkVariant> values;
  int32_t references[2] = {};
  gScript.check = [&](TzkBaseSqlCheckStatement& statement) {
    TzkFieldType type;
    TzkLocaleDescriptor* locale;
    int32_t decimals, units;
    references[0] = statement.ResolveName("Notes", type, locale, decimals, units);
    references[1] = statement.ResolveName("OLD$Notes", type, locale, decimals, units);
    // Field 0 is read twice, once from the new record and once with the old flag. Both records
    // passed in are the same, so a difference between the two values can come from that flag
    // alone.
    for (int32_t reference : {0, 0x10000}) {
      TzkVariant value;
      statement.GetValue(reference, value);
      values.push_back(value);
    }
    return true;
  };
  auto handler =
      TzkValidationsHandler::CreateHandler(fields, zkServerSide, &cursor, zkCursorBlobFieldReader(&cursor));
  gScript.supportsBlobs = false;
  ASSERT_EQ(ValidateCode(*handler, &record, &record), 0u);
  EXPECT_EQ(references[0], -1);  // BLOBs cannot be named without support
  // The same handler is used again: support for BLOBs is asked of the statement when a name is
  // resolved, not fixed when the handler is made.
  gScript.supportsBlobs = true;
  // The first run has already stored two values, which would otherwise take the places checked
  // below.
  values.clear();
  ASSERT_EQ(ValidateCode(*handler, &record, &record), 0u);
  EXPECT_EQ(references[0], 0);
  EXPECT_EQ(references[1], 0x10000);
  EXPECT_EQ(values[0].AsWideString(), u"new!!");
  EXPECT_EQ(values[1].AsWideString(), u"stored");
}

TEST(SqlCheckFactory, WithoutAFactoryTheCheckFailsWith12289WhenFirstUsed) {
  ASSERT_EQ(zkGetSqlCheckStatementFactory(), nullptr);
  TzkDataDictionary dict;
  ValidationsAddField(dict, "Qty", zktInt32);
  AddRecordCheck(dict, "C", u"Qty > 0");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  // A missing factory is no error at this point, so a table with CHECK constraints can be opened
  // without an SQL engine; the failure waits for the first record to be validated.
  auto handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr);  // builds fine
  ASSERT_NE(handler, nullptr);
  const std::vector<uint8_t> record = IntRecord(fields, {1});
  ExpectEngineError(
      12289, [&] { handler->Validate(nullptr, record.data()); },
      "Evaluation of CHECK constraint requires an SQL engine", "EzkSqlCheckValidationEngineException");
}

TEST(SqlCheckFactory, TheSlotIsTakenWhenEmptyAndClearedOnlyByItsOwner) {
  ASSERT_EQ(zkGetSqlCheckStatementFactory(), nullptr);
  // The slot takes a factory if it is empty and the pointer is not null. A second factory is
  // refused rather than replacing the first, and removal works only with the pointer that was
  // installed.
  EXPECT_FALSE(zkInstallSqlCheckStatementFactory(nullptr));
  EXPECT_TRUE(zkInstallSqlCheckStatementFactory(&MakeFakeStatement));
  EXPECT_FALSE(zkInstallSqlCheckStatementFactory(&ThrowingFactory));
  EXPECT_EQ(zkGetSqlCheckStatementFactory(), &MakeFakeStatement);
  EXPECT_FALSE(zkRemoveSqlCheckStatementFactory(&ThrowingFactory));
  EXPECT_EQ(zkGetSqlCheckStatementFactory(), &MakeFakeStatement);
  EXPECT_TRUE(zkRemoveSqlCheckStatementFactory(&MakeFakeStatement));
  EXPECT_EQ(zkGetSqlCheckStatementFactory(), nullptr);
}

// A stored condition that does not compile leaves the table usable (the
// handler is made, so cursors open and read): the failure is raised at each
// check.
TEST(SqlCheckFactory, AFactoryThatThrowsFailsEachCheck) {
  ASSERT_TRUE(zkInstallSqlCheckStatementFactory(&ThrowingFactory));
  TzkDataDictionary dict;
  ValidationsAddField(dict, "Qty", zktInt32);
  AddRecordCheck(dict, "C", u"Qty >");
  const TzkFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  std::unique_ptr<TzkValidationsHandler> handler;
  ASSERT_NO_THROW(handler = TzkValidationsHandler::CreateHandler(fields, zkServerSide, nullptr));
  ASSERT_NE(nullptr, handler);
  const std::vector<uint8_t> record = IntRecord(fields, {1});
  // Runs twice to show that the failure is kept: the second check must report the factory's own
  // code and message again, not pass because the first has already complained.
  for (int i = 0; i < 2; ++i)
    ExpectEngineError(12345, [&] { handler->Validate(nullptr, record.data()); }, "Syntax error in CHECK condition");
  // This test has no fixture to tidy up after it, so the slot must be given back here or later
  // installs would fail.
  EXPECT_TRUE(zkRemoveSqlCheckStatementFactory(&ThrowingFactory));
}

// ---- Reading BLOB fields through a cursor -----------------------------------------------------

TEST(CursorBlobFieldReader, ConvertsByTypeAndPassesTheOldFlag) {
  TzkDataDictionary dict;
  TzkFieldDescriptor* memo = ValidationsAddField(dict, "Memo", zktBlobMemo);
  TzkFieldDescriptor* wide = ValidationsAddField(dict, "Wide", zktBlobWideMemo);
  TzkFieldDescriptor* data = ValidationsAddField(dict, "Data", zktBlob);
  memo->AddLocaleDescriptor()->SetOverrideStorageCodePage(1251);
  TzkFakeSession session("u");
  TzkFakeDatabase database(&session);
  auto table = database.AddTable("T", dict);
  TzkFakeCursor cursor(&database, table);
  const TzkBlobFieldReader reader = zkCursorBlobFieldReader(&cursor);

  TzkVariant value;
  // The byte 0xC6 is converted with the field's code page 1251 and becomes U+0416.
  reader(*memo, false, table->AddBlob("\xC6x"), value);
  EXPECT_EQ(value.AsWideString(), u"\u0416x");
  // The length is passed along because the text contains zero bytes: two UTF-16 units, "h" and
  // "i", low byte first.
  reader(*wide, false, table->AddBlob(std::string("h\0i\0", 4)), value);
  EXPECT_EQ(value.AsWideString(), u"hi");
  reader(*data, false, table->AddBlob(std::string("\x01\x00\x02", 3)), value);
  // A BLOB without a text type comes back as a byte array that starts at index 1, with the zero
  // byte in the middle kept.
  EXPECT_EQ(value.ArrayLowBound(), 1);
  EXPECT_EQ(zkVarByteArrayToString(value), std::string("\x01\x00\x02", 3));
  // An empty BLOB reads as Null, just like the BLOB number 0 below, so a check cannot tell the two
  // apart.
  reader(*data, false, table->AddBlob(""), value);
  EXPECT_TRUE(value.IsNull());
  reader(*data, false, 0, value);
  EXPECT_TRUE(value.IsNull());

  cursor.ClearCalls();
  const TzkBlobNumber changed = table->AddBlob("old");
  // Overwrites the content after it was stored, so the old flag must bring back "old" while the
  // current content is "new".
  cursor.WriteBlob(2, changed, 0, 3, "new");
  reader(*data, true, changed, value);
  EXPECT_EQ(zkVarByteArrayToString(value), "old");
  // The recorded call proves that the flag reached the cursor and that the old content was not
  // found in some other way.
  EXPECT_EQ(cursor.Calls().back(), "ReadBlob(" + std::to_string(changed) + ",old)");

  // A failing cursor call raises its code with the parked message.
  ExpectEngineError(10030, [&] { reader(*data, false, 999, value); }, "No BLOB 999");
}

}  // namespace
