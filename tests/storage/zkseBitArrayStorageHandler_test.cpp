// Bit arrays in BLOBs: the byte layout, growth without shortening, the
// count and the free at zero, every disagreement refused before anything
// changes, and engine failures that keep their own code.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "zkllBde.h"
#include "zkseBitArrayStorageHandlerSimple.h"
#include "zksrBlobTestSupport.h"

namespace {

using TBytes = std::vector<uint8_t>;

class BitArrayStorageTest : public BlobEngineTest {
 protected:
  void SetUp() override {
    SetUpTable("wd2fQhonpmn");
    handler_ = std::make_unique<TzkSimpleBitArrayStorageHandlerTableEngine>(*engine_);
  }
  TzkSimpleBitArrayStorageHandlerTableEngine& Handler() { return *handler_; }

  // A committed array holding `bits` (first bit creates it).
  TzkBitArrayNumber Committed(const std::vector<int32_t>& bits) {
    TzkTestTransaction t(manager_);
    const TzkBitArrayNumber nr = Handler().CreateBitArray(t, bits.front());
    for (size_t i = 1; i < bits.size(); ++i) Handler().SetBit(t, bits[i], nr);
    t.Commit();
    return nr;
  }
  // Runs `op` in a transaction that must fail with `code`; the array is
  // unchanged afterwards, in the failed transaction and after its rollback.
  void ExpectRefused(TzkBitArrayNumber nr, TzkErrorCode code, const std::function<void(TzkBaseTransaction&)>& op) {
    TzkTestTransaction t(manager_);
    const TBytes before = ReadAll(&t, nr);
    try {
      op(t);
      ADD_FAILURE() << "no error, expected " << code;
    } catch (const EzkBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), code) << e.what();
    }
    EXPECT_EQ(ReadAll(&t, nr), before);
    t.Rollback();
    TzkTestTransaction after(manager_);
    EXPECT_EQ(ReadAll(&after, nr), before);
    after.Commit();
  }

  std::unique_ptr<TzkSimpleBitArrayStorageHandlerTableEngine> handler_;
};

TEST_F(BitArrayStorageTest, ArraysGrowToTheirHighestBitAndAreFreedAtZero) {
  TzkTestTransaction t(manager_);
  const TzkBitArrayNumber nr = Handler().CreateBitArray(t, 17);
  EXPECT_EQ(ReadAll(&t, nr), (TBytes{1, 0, 0, 0, 0, 0, 0x02}));
  Handler().SetBit(t, 0, nr);
  EXPECT_EQ(ReadAll(&t, nr), (TBytes{2, 0, 0, 0, 0x01, 0, 0x02}));
  Handler().SetBit(t, 40, nr);
  EXPECT_EQ(ReadAll(&t, nr), (TBytes{3, 0, 0, 0, 0x01, 0, 0x02, 0, 0, 0x01}));
  EXPECT_FALSE(Handler().ClearBit(t, 40, nr));
  // Clearing never shortens.
  EXPECT_EQ(ReadAll(&t, nr), (TBytes{2, 0, 0, 0, 0x01, 0, 0x02, 0, 0, 0}));
  EXPECT_FALSE(Handler().ClearBit(t, 17, nr));
  EXPECT_TRUE(Handler().ClearBit(t, 0, nr));
  t.Commit();
  TzkTestTransaction check(manager_);
  uint32_t length = 0;
  // The BLOB is gone: its number names nothing any more.
  EXPECT_THROW((void)engine_->GetBlobLength(&check, length, nullptr, nullptr, nr), EzkBaseException);
  check.Commit();
}

TEST_F(BitArrayStorageTest, TheLastBitOfTheLastSegmentFitsTheLargestArray) {
  TzkTestTransaction t(manager_);
  const TzkBitArrayNumber nr = Handler().CreateBitArray(t, zkMaxBitArrayBit);
  EXPECT_EQ(Length(&t, nr), 4u + 65536u);
  Handler().SetBit(t, 1, nr);
  const TBytes head = ReadRange(&t, nr, 0, 5);
  EXPECT_EQ(head, (TBytes{2, 0, 0, 0, 0x02}));
  EXPECT_EQ(ReadRange(&t, nr, 4 + 65535, 1), TBytes{0x80});
  t.Commit();
}

TEST_F(BitArrayStorageTest, DisagreementsAreKeyViolationsThatChangeNothing) {
  const TzkBitArrayNumber nr = Committed({17, 0});
  struct TCase {
    const char* what;
    std::function<void(TzkBaseTransaction&)> op;
  } const cases[] = {
      {"set a set bit", [&](TzkBaseTransaction& t) { Handler().SetBit(t, 17, nr); }},
      {"clear a clear bit", [&](TzkBaseTransaction& t) { (void)Handler().ClearBit(t, 3, nr); }},
      // Byte 3 of the bitmap is offset 7, the array's length: past the end.
      {"clear the first bit past the end", [&](TzkBaseTransaction& t) { (void)Handler().ClearBit(t, 24, nr); }},
      {"clear far past the end", [&](TzkBaseTransaction& t) { (void)Handler().ClearBit(t, 5000, nr); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(nr, zkErrKeyViolation, c.op);
  }
}

// Whole arrays made and cleared at once: the bytes one bit at a time makes,
// and refusals that change nothing.
TEST_F(BitArrayStorageTest, WholeArraysMatchBitByBitWork) {
  TzkTestTransaction t(manager_);
  const TzkBitArrayNumber whole = Handler().CreateBitArrayOf(t, {0, 17, 40});
  const TzkBitArrayNumber single = Handler().CreateBitArray(t, 40);
  Handler().SetBit(t, 0, single);
  Handler().SetBit(t, 17, single);
  EXPECT_EQ(ReadAll(&t, whole), ReadAll(&t, single));
  EXPECT_FALSE(Handler().ClearBits(t, {17, 40}, whole));
  EXPECT_FALSE(Handler().ClearBit(t, 17, single));
  EXPECT_FALSE(Handler().ClearBit(t, 40, single));
  EXPECT_EQ(ReadAll(&t, whole), ReadAll(&t, single));
  EXPECT_TRUE(Handler().ClearBits(t, {0}, whole));
  EXPECT_THROW(Handler().CreateBitArrayOf(t, {5, 5}), EzkBaseException);
  EXPECT_THROW(Handler().CreateBitArrayOf(t, {}), EzkBaseException);
  t.Commit();
  const TzkBitArrayNumber nr = Committed({17, 0, 30});
  struct TCase {
    const char* what;
    std::vector<int32_t> bits;
  } const cases[] = {
      {"a clear bit among set ones", {0, 3, 17}},
      {"past the end", {0, 40}},
      {"out of order", {17, 0}},
      {"none", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefused(nr, zkErrKeyViolation, [&](TzkBaseTransaction& tx) { (void)Handler().ClearBits(tx, c.bits, nr); });
  }
}

TEST_F(BitArrayStorageTest, AClearBitNeverFreesAnArrayHoldingOthers) {
  // Count 1 but bit 9 is clear: clearing 9 must not free the array that
  // still holds bit 17.
  const TzkBitArrayNumber nr = Committed({17});
  ExpectRefused(nr, zkErrKeyViolation, [&](TzkBaseTransaction& t) { (void)Handler().ClearBit(t, 9, nr); });
}

TEST_F(BitArrayStorageTest, DamagedArraysAreKeyViolations) {
  TzkBlobNumber shortBlob = 0;
  TzkBlobNumber zeroCount = 0;
  {
    TzkTestTransaction t(manager_);
    engine_->CreateBlob(t, shortBlob);
    const TBytes four{1, 0, 0, 0};
    engine_->WriteBlob(t, 0, four.data(), 4, shortBlob);
    engine_->CreateBlob(t, zeroCount);
    const TBytes zero{0, 0, 0, 0, 0x01};
    engine_->WriteBlob(t, 0, zero.data(), 5, zeroCount);
    t.Commit();
  }
  ExpectRefused(shortBlob, zkErrKeyViolation, [&](TzkBaseTransaction& t) { Handler().SetBit(t, 1, shortBlob); });
  ExpectRefused(shortBlob, zkErrKeyViolation,
                [&](TzkBaseTransaction& t) { (void)Handler().ClearBit(t, 0, shortBlob); });
  ExpectRefused(zeroCount, zkErrKeyViolation, [&](TzkBaseTransaction& t) { Handler().SetBit(t, 1, zeroCount); });
  ExpectRefused(zeroCount, zkErrKeyViolation,
                [&](TzkBaseTransaction& t) { (void)Handler().ClearBit(t, 0, zeroCount); });
}

TEST_F(BitArrayStorageTest, EngineFailuresKeepTheirOwnCode) {
  // A number that names no BLOB: the engine's own refusal comes through,
  // not a key violation that would blame the records.
  TzkTestTransaction t(manager_);
  const TzkBitArrayNumber bogus = (TzkBitArrayNumber{9999} << 32) | 3;
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { Handler().SetBit(t, 1, bogus); }, [&] { (void)Handler().ClearBit(t, 1, bogus); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const EzkBaseException& e) {
      EXPECT_NE(e.GetErrorCode(), zkErrKeyViolation) << e.what();
    }
  }
  t.Rollback();
}

}  // namespace
