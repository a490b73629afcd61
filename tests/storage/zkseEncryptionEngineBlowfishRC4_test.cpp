// The block encryption engines: registry, key section, block round trip and
// the checks that protect against wrong keys and damaged blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zkllTypes.h"
#include "zksrFaultFileSystem.h"
#include "zksrStorageTestSupport.h"

namespace {

// Exercises the block encryption engine without a file first, then through a buffer manager on a
// fault file system. The engine-level tests share one in-memory key section: creating an engine
// fills it, and opening one reads it back, so a create has to come before an open, and a later
// create replaces what the earlier one stored. Expected failures are compared as error codes taken
// from the thrown exception. The last two tests repeat the password and damage checks on a real
// table file, closing and reopening it between steps.
class EncryptionTest : public ::testing::Test {
 protected:
  std::unique_ptr<TzkBaseEncryptionEngine> NewEngine(const TzkKeyList& keys, uint8_t kind = zkEncryptionKindUser) {
    return TzkBaseEncryptionEngine::CreateEngine(zkBlowfishRC4EngineName, keys, kind, true, section_);
  }
  std::unique_ptr<TzkBaseEncryptionEngine> OpenEngine(const TzkKeyList& keys, uint8_t kind = zkEncryptionKindUser) {
    return TzkBaseEncryptionEngine::CreateEngine(zkBlowfishRC4EngineName, keys, kind, false, section_);
  }
  // Turns a throwing call into a comparable value: the exception's code, or 0 when the call
  // returns normally. Exceptions of other types pass through and fail the test.
  static TzkErrorCode CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EzkBaseException& e) {
      return e.GetErrorCode();
    }
    return 0;
  }

  TzkStorageUnits units_;
  uint8_t section_[48] = {};
};

TEST_F(EncryptionTest, RegistryNamesAndSizes) {
  TStringList names;
  TzkBaseEncryptionEngine::GetEngineNames(names, zkEncryptionKindServer);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names[0], "");
  EXPECT_EQ(names[1], zkBlowfishRC4EngineName);
  EXPECT_EQ(TzkBaseEncryptionEngine::GetSectionSizeByName("WD2FQHONPMN", 0), 48u);
  EXPECT_EQ(TzkBaseEncryptionEngine::GetOverheadByName(zkBlowfishRC4EngineName, 1, 3), 16u);
  EXPECT_EQ(TzkBaseEncryptionEngine::GetSectionSizeByName("", 0), 0u);
  EXPECT_EQ(CodeOf([] { TzkBaseEncryptionEngine::GetSectionSizeByName("nope", 0); }), zkErrUnknownEngine);
}

TEST_F(EncryptionTest, BlockRoundTripWithFreshInitialValues) {
  auto engine = NewEngine({"pass"});
  std::vector<uint8_t> image(8192), a(8192), b(8192);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  engine->Encrypt(image.data(), a.data(), 8192, 8192);
  engine->Encrypt(image.data(), b.data(), 8192, 8192);
  EXPECT_NE(a, b);  // fresh initial value per write
  // Only the first 8176 bytes are compared, since the last 16 of the 8192 are the engine's
  // overhead and do not carry image data.
  EXPECT_NE(std::memcmp(a.data(), image.data(), 8192 - 16), 0);
  engine->Decrypt(a.data(), 8192, 8192);
  EXPECT_EQ(std::memcmp(a.data(), image.data(), 8192 - 16), 0);
}

TEST_F(EncryptionTest, FlippedBitFailsTheCheck) {
  auto engine = NewEngine({});
  std::vector<uint8_t> image(4096, 0x11), out(4096);
  // The bits sit on both sides of the payload's end at 4096 - 16 = 4080: the first bit of byte 0,
  // the last bit of byte 4079, the first bit of byte 4080 in the overhead, and bit 3 of the final
  // byte.
  for (size_t bit : {size_t{0}, size_t{4079 * 8 + 7}, size_t{4080 * 8}, size_t{4095 * 8 + 3}}) {
    // Encrypts anew each round because Decrypt works in place and the previous round left a
    // damaged buffer.
    engine->Encrypt(image.data(), out.data(), 4096, 4096);
    out[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(CodeOf([&] { engine->Decrypt(out.data(), 4096, 4096); }), zkErrFileCorrupt) << "bit " << bit;
  }
}

TEST_F(EncryptionTest, KeysOfNewAndExistingTables) {
  struct TzkCase {
    TzkKeyList create;
    TzkKeyList open;
    TzkErrorCode openResult;
    const char* used;
  };
  const TzkCase cases[] = {
      {{}, {}, 0, ""},                        // built-in pass phrase
      {{}, {"wrong"}, 0, ""},                 // built-in tried last
      {{"secret"}, {"secret"}, 0, "secret"},  //
      {{"secret"}, {"a", "secret"}, 0, "secret"},
      {{"secret"}, {"wrong"}, zkErrInvalidPassword, ""},
      {{"secret"}, {}, zkErrInvalidPassword, ""},
  };
  for (const TzkCase& c : cases) {
    std::string dataKey;
    {
      // The inner scope destroys the creating engine, so the open below has nothing but the key
      // section to recover the data key from.
      auto created = NewEngine(c.create);
      dataKey = dynamic_cast<TzkBlowfishRC4EncryptionEngine&>(*created).DataKey();
    }
    std::unique_ptr<TzkBaseEncryptionEngine> opened;
    EXPECT_EQ(CodeOf([&] { opened = OpenEngine(c.open); }), c.openResult);
    // Stays null when the open throws, so the refused cases end with the error code check.
    if (opened) {
      EXPECT_EQ(opened->GetUsedKey(), c.used);
      EXPECT_EQ(dynamic_cast<TzkBlowfishRC4EncryptionEngine&>(*opened).DataKey(), dataKey);
    }
  }
  // A new table takes a single key, while an open accepts a list of candidates.
  EXPECT_EQ(CodeOf([&] { NewEngine({"a", "b"}); }), zkErrInvalidParameter);
}

TEST_F(EncryptionTest, UserAndServerPassPhrasesDiffer) {
  NewEngine({}, zkEncryptionKindServer);
  EXPECT_EQ(CodeOf([&] { OpenEngine({}, zkEncryptionKindUser); }), zkErrInvalidPassword);
  EXPECT_EQ(CodeOf([&] { OpenEngine({}, zkEncryptionKindServer); }), 0);
  auto user = NewEngine({}, zkEncryptionKindUser);
  EXPECT_EQ(user->DefaultKey().size(), 64u);
}

TEST_F(EncryptionTest, CheckKeyAndChangeKey) {
  auto engine = NewEngine({"old"});
  EXPECT_EQ(engine->CheckKey({"x", "old"}), 0u);
  EXPECT_EQ(engine->CheckKey({"x"}), zkErrInvalidPassword);
  std::vector<uint8_t> image(4096, 0x42), block(4096);
  engine->Encrypt(image.data(), block.data(), 4096, 4096);
  // Rewrites the key section under the new key while the data key stays the same, which is why the
  // block encrypted earlier still decrypts after the reopen.
  engine->ChangeKey(section_, "new");
  EXPECT_EQ(engine->GetUsedKey(), "new");
  EXPECT_EQ(CodeOf([&] { OpenEngine({"old"}); }), zkErrInvalidPassword);
  auto reopened = OpenEngine({"new"});
  reopened->Decrypt(block.data(), 4096, 4096);  // blocks are not re-encrypted
  EXPECT_EQ(block[100], 0x42);
  engine->ChangeKey(section_, "");
  EXPECT_EQ(OpenEngine({})->GetUsedKey(), "");
}

TEST_F(EncryptionTest, ChangePasswordKeepsEveryBlockReadable) {
  TzkFaultFileSystem fs;
  // Declared after the file system and before the manager, so destruction runs in reverse and the
  // manager goes while both still exist.
  TzkFileSystemOverride override(fs);
  TzkBufferManager manager("");
  auto file = zkCreateTestFile(manager, "/pw.zk1", 1, 0, zkBlowfishRC4EngineName, {"one"});
  {
    TzkTestTransaction t(manager);
    // Block n is filled with the byte n, which the final loop reads back to tell the blocks apart.
    for (uint32_t n = 1; n <= 3; ++n) zkWriteTestBlock(manager, *file, t, n, static_cast<uint8_t>(n));
    t.Commit();
  }
  {
    TzkBlockAccess access(*file, 0, "pw", nullptr);
    TzkTestTransaction t(manager);
    access.ChangePassword(t, {"two"});
    t.Commit();
    TzkBlockAccess sub(*file, 3, "pw", &access);
    TzkTestTransaction t2(manager);
    // An access opened beneath another one may not change the password; the file's top access has
    // to do it.
    EXPECT_EQ(CodeOf([&] { sub.ChangePassword(t2, {"x"}); }), zkErrNotSupported);
    t2.Rollback();
  }
  zkCloseTestFile(manager, file);
  EXPECT_EQ(CodeOf([&] { file = zkOpenTestFile(manager, "/pw.zk1", {"one"}); }), zkErrInvalidPassword);
  if (file) zkCloseTestFile(manager, file);
  file = zkOpenTestFile(manager, "/pw.zk1", {"two"});
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(zkReadTestByte(manager, *file, nullptr, n), n);
  zkCloseTestFile(manager, file);
}

TEST_F(EncryptionTest, DamagedBlockOnDiskReadsAsCorrupt) {
  TzkFaultFileSystem fs;
  TzkFileSystemOverride override(fs);
  TzkBufferManager manager("");
  auto file = zkCreateTestFile(manager, "/bad.zk1", 0, 0, zkBlowfishRC4EngineName, {});
  {
    TzkTestTransaction t(manager);
    zkWriteTestBlock(manager, *file, t, 1, 9);
    t.Commit();
  }
  // Closed before the edit so that the reopened file reads the altered bytes from storage.
  zkCloseTestFile(manager, file);
  {
    auto h = fs.Open("/bad.zk1", TzkOpenOptions{TzkFileAccess::ReadWrite});
    uint8_t byte = 0;
    // With 4096-byte blocks, offset 4296 is byte 200 of block 1, inside its encrypted payload.
    h->ReadExactAt(&byte, 1, 4096 + 200);
    byte ^= 0x10;
    h->WriteAt(&byte, 1, 4096 + 200);
  }
  file = zkOpenTestFile(manager, "/bad.zk1", {});
  // Catches by hand instead of using CodeOf because the message must also name the damaged file.
  try {
    zkReadTestByte(manager, *file, nullptr, 1);
    ADD_FAILURE() << "a damaged block was read";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), zkErrFileCorrupt);
    EXPECT_NE(std::string(e.what()).find("/bad.zk1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(file->CachedBlockCount(), 1u);  // the failed block left no object behind
  zkCloseTestFile(manager, file);
}

}  // namespace
