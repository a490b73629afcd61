// The server data dictionary on real table files: written through the
// storage seams into a new file ("DICT" over the simple stream engine) and
// read back after reopening, plain and encrypted; a missing or damaged
// "DICT"; the storage-wide checks and sizes against the real formats; the
// storage slot.
#include <gtest/gtest.h>

#include <string>

#include "zkllTypes.h"
#include "zksdServerDataDict.h"
#include "zkseTableFileTestSupport.h"
#include "zksrServerDataDictStorage.h"
#include "zksrStartupInternal.h"

namespace {

class ServerDataDictStorageTest : public TableFileTest {
 protected:
  // A dictionary large enough for a "DICT" chain of several blocks.
  static void Fill(TzkServerDataDict& d, const std::string& encryption) {
    d.SetEncryptionEngine(encryption);
    for (int i = 0; i < 120; ++i)
      d.GetFieldsDescriptor()->AddField("Field" + std::to_string(i), "a field", nullptr, i % 2 ? zktInt32 : zktChar,
                                        i % 2 ? 0 : 20, 0, false);
  }

  // Writes `d` into a new table file in the creating transaction.
  void WriteNew(TzkBaseFile& file, TzkServerDataDict& d) {
    TzkTestTransaction t(manager_);
    std::unique_ptr<TzkBaseStreamEngine> engine = TzkBaseStreamEngine::CreateForDictionary(d, MainAccess(file), &t);
    zkWriteDictionaryToFile(d, *engine, t);
    t.Commit();
  }

  // Reads the dictionary of an opened file as a table open does: the
  // stream engine of a default dictionary, then "DICT".
  void ReadBack(TzkBaseFile& file, TzkServerDataDict& d) {
    std::unique_ptr<TzkBaseStreamEngine> engine =
        TzkBaseStreamEngine::CreateForDictionary(d, MainAccess(file), nullptr);
    zkReadDictionaryFromFile(d, *engine, nullptr);
  }
};

TEST_F(ServerDataDictStorageTest, ADictionaryWrittenIntoANewFileReadsBackEqual) {
  struct TzkCase {
    const char* Encryption;
    TzkKeyList Keys;
    int32_t Usable;
  } const cases[] = {
      {"", {}, 4096 - 4},
      {"wd2fQhonpmn", {}, 4096 - 16 - 4},
      {"wd2fQhonpmn", {"secret"}, 4096 - 16 - 4},
  };
  int n = 0;
  for (const TzkCase& c : cases) {
    SCOPED_TRACE(std::string("encryption \"") + c.Encryption + "\", keys " + std::to_string(c.Keys.size()));
    const std::string path = "/t" + std::to_string(n++) + ".zk1";
    TzkBaseFile& created = Create(path, 0, c.Encryption, c.Keys);
    TzkServerDataDict written;
    Fill(written, c.Encryption);
    // The sizes the dictionary computes are the file's.
    EXPECT_EQ(written.GetUsableBlockSize(0), c.Usable);
    EXPECT_EQ(created.UsableSize(), c.Usable);
    WriteNew(created, written);
    EXPECT_TRUE(written.IsReadOnly());
    EXPECT_EQ(written.GetBaseName(), "T");
    EXPECT_GT(created.CommittedBlockCount(), 3);  // a chain of several blocks

    TzkBaseFile& opened = Reopen(created, c.Keys);
    TzkServerDataDict read;
    ReadBack(opened, read);
    EXPECT_TRUE(read.IsReadOnly());
    EXPECT_TRUE(read.IsEqual(written));
    EXPECT_EQ(read.GetFieldsDescriptor()->GetFieldCount(), 120);
    EXPECT_EQ(read.GetCurrentID(), written.GetCurrentID());
    EXPECT_EQ(read.GetHeaderSignature(), "ZK!2");
    EXPECT_EQ(read.GetEncryptionEngine(), c.Encryption);
    EXPECT_EQ(read.GetBaseName(), "T");
    Close(opened);
  }
}

TEST_F(ServerDataDictStorageTest, AMissingOrDamagedDictStreamFailsTheRead) {
  // A file with the stream section but without "DICT".
  TzkBaseFile& file = Create("/empty.zk1");
  {
    TzkServerDataDict d;
    TzkTestTransaction t(manager_);
    TzkBaseStreamEngine::CreateForDictionary(d, MainAccess(file), &t);
    t.Commit();
  }
  TzkServerDataDict d;
  std::string message;
  EXPECT_EQ(zkErrorCodeOf([&] { ReadBack(file, d); }, &message), zkErrCannotOpenFile);
  EXPECT_NE(message.find("The data dictionary is missing (/empty.zk1)"), std::string::npos) << message;
  EXPECT_FALSE(d.IsReadOnly());

  // A "DICT" chain whose first block is not a stream block reports the
  // damage itself (file and block), not a missing dictionary.
  TzkBaseFile& other = Create("/damaged.zk1");
  TzkServerDataDict written;
  Fill(written, "");
  WriteNew(other, written);
  Close(other);
  std::vector<uint8_t> block1 = ReadRaw("/damaged.zk1", 4096, 4096);
  ASSERT_EQ(std::string(block1.begin(), block1.begin() + 4), "ZKSH");
  WriteRaw("/damaged.zk1", 4096, "XXXX", 4);
  TzkBaseFile& damaged = Open("/damaged.zk1");
  TzkServerDataDict read;
  const TzkErrorCode code = zkErrorCodeOf([&] { ReadBack(damaged, read); }, &message);
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, zkErrCannotOpenFile);
  EXPECT_NE(message.find("/damaged.zk1"), std::string::npos) << message;
  EXPECT_FALSE(read.IsReadOnly());
  EXPECT_EQ(read.GetFieldsDescriptor()->GetFieldCount(), 0);
}

TEST_F(ServerDataDictStorageTest, TheStorageChecksUseTheRealFormatsAndEngines) {
  struct TzkCase {
    const char* What;
    const char* Signature;
    const char* StreamEngine;
    bool Upgrade;
    TzkErrorCode Code;
  } const cases[] = {
      {"version 2", "ZK!2", "wd2fQhonpmn", false, 0},
      {"version 1 read as it is", "ZK!1", "wd2fQhonpmn", false, 0},
      {"version 1 upgraded", "ZK!1", "wd2fQhonpmn", true, 0},
      {"unknown header format", "ZK!9", "wd2fQhonpmn", false, zkErrUnknownHeaderAccess},
      {"unknown stream engine", "ZK!2", "NoSuchEngine", false, zkErrUnknownSubEngine},
  };
  for (const TzkCase& c : cases) {
    SCOPED_TRACE(c.What);
    TzkServerDataDict d;
    d.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktInt32, 0, 0, false);
    d.SetHeaderSignature(c.Signature);
    d.GetStreamDescriptor()->SetEngineName(c.StreamEngine);
    EXPECT_EQ(zkErrorCodeOf([&] { d.CheckDictionary(c.Upgrade); }), c.Code);
  }
  TzkServerDataDict d;
  d.SetHeaderSignature("ZK!1");
  d.SetEncryptionEngine("wd2fQhonpmn");
  EXPECT_EQ(d.GetUsableBlockSize(1), 8192 - 16);
  d.SetEncryptionEngine("NoSuchCipher");
  EXPECT_EQ(zkErrorCodeOf([&] { d.GetUsableBlockSize(0); }), zkErrUnknownEngine);
}

TEST(ServerDataDictStorageUnit, InstallsOnlyIntoAnEmptySlotAndRemovesOnlyItsOwn) {
  TzkDictionaryStorage foreign;
  ASSERT_TRUE(zkInstallDictionaryStorage(&foreign));
  zksrServerDataDictStorageInit();
  EXPECT_EQ(zkGetDictionaryStorage(), &foreign);
  zksrServerDataDictStorageShutdown();
  EXPECT_EQ(zkGetDictionaryStorage(), &foreign);
  ASSERT_TRUE(zkRemoveDictionaryStorage(&foreign));

  zksrServerDataDictStorageInit();
  zksrServerDataDictStorageInit();
  const IzkDictionaryStorage* installed = zkGetDictionaryStorage();
  EXPECT_NE(installed, nullptr);
  zksrServerDataDictStorageShutdown();
  EXPECT_EQ(zkGetDictionaryStorage(), installed);  // the starts nest
  zksrServerDataDictStorageShutdown();
  EXPECT_EQ(zkGetDictionaryStorage(), nullptr);
}

}  // namespace
