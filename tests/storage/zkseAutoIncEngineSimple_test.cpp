// The auto-increment engines: the sequences, the upper limit, lowering the
// counter, rollback, tables without counter, steps of 0 and below, opening
// existing files and the engine lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zksrRecordStorageTestSupport.h"

namespace {

// Each test that needs an engine calls Make for a new file. Next and SetLast then commit
// transactions of their own, so a later GetLast(nullptr) sees their effect.
class AutoIncTest : public RecordStorageTest {
 protected:
  // A table whose counter starts at `initial` with `step` (an advanced
  // descriptor), or the plain descriptor when `advanced` is false.
  void Make(bool advanced, int32_t initial = 1, int32_t step = 1) {
    dictionary_ = std::make_unique<TzkDataDictionary>();
    if (advanced) {
      auto* d = static_cast<TzkAdvAutoIncDescriptor*>(
          dictionary_->AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()));
      d->SetInitialValue(initial);
      d->SetStep(step);
    } else {
      dictionary_->AddAutoIncDescriptor();
    }
    NewFile();
    TzkTestTransaction t(manager_);
    // With a transaction the engine creates its section in the new file, which has to be
    // committed; without one it looks for an existing section. Make does not call CheckDictionary,
    // so a step of 0 gets through here.
    engine_ = TzkBaseAutoIncEngine::CreateForDictionary(*dictionary_, Accesses(), &t);
    t.Commit();
  }
  std::vector<uint32_t> Next(int count) {
    std::vector<uint32_t> values;
    TzkTestTransaction t(manager_);
    for (int i = 0; i < count; ++i) values.push_back(engine_->NextValue(t));
    t.Commit();
    return values;
  }
  void SetLast(uint32_t value) {
    TzkTestTransaction t(manager_);
    engine_->SetLast(t, value);
    t.Commit();
  }

  std::unique_ptr<TzkDataDictionary> dictionary_;
  std::unique_ptr<TzkBaseAutoIncEngine> engine_;
};

TEST_F(AutoIncTest, SequencesFromInitialValueAndStep) {
  struct {
    bool advanced;
    int32_t initial, step;
    std::vector<uint32_t> values;
  } const cases[] = {
      {false, 0, 0, {1, 2, 3}},
      {true, 100, 10, {100, 110, 120}},
      {true, 100, -10, {100, 90, 80}},
      {true, 5, -3, {5, 2, 4294967295u}},
  };
  for (const auto& c : cases) {
    Make(c.advanced, c.initial, c.step);
    // Before the first value the counter holds that value minus the step, modulo 2^32: 100 - 10 =
    // 90, 100 + 10 = 110 for step -10, and 1 - 1 = 0 for the plain descriptor. The last case
    // counts 5, 2 and then wraps to 4294967295.
    EXPECT_EQ(engine_->GetLast(nullptr), static_cast<uint32_t>(c.values[0] - static_cast<uint32_t>(c.advanced ? c.step : 1)));
    EXPECT_EQ(Next(3), c.values) << c.initial << "/" << c.step;
    // The engine goes before its file is closed and before the next Make replaces the dictionary
    // it was made from.
    engine_.reset();
    Close(*file_);
  }
}

TEST_F(AutoIncTest, TheLastValueIsHandedOutOnceThenTheCounterStays) {
  Make(false);
  SetLast(4294967294u);
  EXPECT_EQ(Next(1), std::vector<uint32_t>{4294967295u});
  TzkTestTransaction t(manager_);
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->NextValue(t); }, &message), zkErrMaxValidityFailed);
  EXPECT_NE(message.find("Maximum AutoInc value has been reached"), std::string::npos) << message;
  // The refused call has neither wrapped the counter to 0 nor moved it, even as seen inside its
  // own transaction.
  EXPECT_EQ(engine_->GetLast(&t), 4294967295u);
  t.Rollback();
}

TEST_F(AutoIncTest, SetLastMayLowerTheCounter) {
  Make(false);
  SetLast(20);
  // SetLast stores the last value and not the next one, so after 5 the sequence goes on with 6.
  SetLast(5);
  EXPECT_EQ(Next(1), std::vector<uint32_t>{6});
}

TEST_F(AutoIncTest, RolledBackValuesAreHandedOutAgain) {
  Make(false);
  Next(2);
  {
    TzkTestTransaction t(manager_);
    EXPECT_EQ(engine_->NextValue(t), 3u);
    EXPECT_EQ(engine_->GetLast(&t), 3u);
    // Until the commit the new value is seen only through its own transaction: 3 with t, still the
    // committed 2 without.
    EXPECT_EQ(engine_->GetLast(nullptr), 2u);
    t.Rollback();
  }
  EXPECT_EQ(engine_->GetLast(nullptr), 2u);
  EXPECT_EQ(Next(1), std::vector<uint32_t>{3});
}

TEST_F(AutoIncTest, TableWithoutDescriptorHasNoEngineAndNoSection) {
  dictionary_ = std::make_unique<TzkDataDictionary>();
  NewFile();
  TzkTestTransaction t(manager_);
  // A missing descriptor is no error. The result is a null pointer, which a caller has to test
  // before use.
  EXPECT_EQ(TzkBaseAutoIncEngine::CreateForDictionary(*dictionary_, Accesses(), &t), nullptr);
  t.Commit();
  std::unique_ptr<TzkBaseFileHeaderAccess> h = access_->OpenHeader(nullptr, false);
  EXPECT_EQ(zkErrorCodeOf([&] { h->FindSection("AutoInc", zkAutoIncSectionSize, false, false); }),
            zkErrObjectNotFound);
}

TEST_F(AutoIncTest, StepZeroIsRefusedForNewTablesAndOnUse) {
  TzkDataDictionary d;
  static_cast<TzkAdvAutoIncDescriptor*>(d.AddAutoIncDescriptor(&TzkAdvAutoIncDescriptor::StaticClassInfo()))
      ->SetStep(0);
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(d); }), zkErrInvalidDescriptor);
  // A stored table with step 0 opens; handing out a value is refused.
  Make(true, 7, 0);
  TzkTestTransaction t(manager_);
  EXPECT_EQ(zkErrorCodeOf([&] { engine_->NextValue(t); }), zkErrInvalidDescriptor);
  // The counter started at 7 - 0 = 7, and the refused call leaves it there.
  EXPECT_EQ(engine_->GetLast(&t), 7u);
  t.Rollback();
}

TEST_F(AutoIncTest, ExistingFilesFindTheirSection) {
  Make(true, 10, 2);
  Next(2);
  engine_.reset();
  ReopenFile();
  // The null transaction makes the engine open the stored section instead of creating one. 10 and
  // 12 were committed before the file was reopened, so 14 follows.
  engine_ = TzkBaseAutoIncEngine::CreateForDictionary(*dictionary_, Accesses(), nullptr);
  EXPECT_EQ(Next(1), std::vector<uint32_t>{14});
  // A second engine for a new file refuses a section name that exists.
  TzkTestTransaction t(manager_);
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseAutoIncEngine::CreateForDictionary(*dictionary_, Accesses(), &t); }),
            zkErrNameNotUnique);
  t.Rollback();
}

TEST_F(AutoIncTest, UnknownEngineName) {
  TzkDataDictionary d;
  d.AddAutoIncDescriptor()->SetEngineName("Counter");
  std::string message;
  // SetEngineName accepted the name; it is CheckDictionary that looks it up and fails.
  EXPECT_EQ(zkErrorCodeOf([&] { TzkBaseSubEngine::CheckDictionary(d); }, &message), zkErrUnknownSubEngine);
  EXPECT_NE(message.find("Unknown autoinc engine: \"Counter\""), std::string::npos) << message;
}

}  // namespace
