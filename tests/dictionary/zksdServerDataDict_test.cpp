// The server dictionary against in-memory fakes of the table file and the
// storage's checks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zksdDictStreamTestUtils.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdServerDataDict.h"

namespace {

// Named streams in memory; a name can be made to fail on write.
class TFakeTableFile : public IzkDictionaryTableFile {
 public:
  // A missing name returns a parked error code instead of throwing, so the caller has to turn it
  // into an exception. Found bytes are written at the stream's current position, which then stands
  // behind them.
  TzkErrorCode ReadNamedStream(std::string_view name, TStream& stream) override {
    const auto it = streams.find(std::string(name));
    if (it == streams.end()) return EzkBaseException::ParkError(8712, "No such stream");
    stream.WriteBuffer(it->second.data(), static_cast<int64_t>(it->second.size()));
    return 0;
  }
  // Stores what lies between the stream's position and its end, so the caller must rewind first:
  // 50 bytes at position 10 would store 40. An existing stream of that name is replaced, and a
  // forced failure stores nothing.
  TzkErrorCode WriteNamedStream(std::string_view name, TStream& stream) override {
    if (failWrites) return EzkBaseException::ParkError(9218, "Disk full while writing the stream");
    TBytes bytes(static_cast<size_t>(stream.Size() - stream.Position()));
    stream.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    streams[std::string(name)] = std::move(bytes);
    return 0;
  }
  std::string GetBaseName() const override { return "Customer"; }
  std::string GetFileName() const override { return "/data/Customer.zk1"; }
  std::string GetHeaderSignature() const override { return signature; }

  std::map<std::string, TBytes> streams;
  // A plain field, so that a test can change the header after the stream was written.
  std::string signature = "ZK!2";
  bool failWrites = false;
};

// Counts the checks; refuses a dictionary whose base name is "Refused".
class TFakeStorage : public IzkDictionaryStorage {
 public:
  void CheckHeaderFormat(const TzkDataDictionary& dictionary) const override {
    // Counted before the test, so refused dictionaries count as well. The counters are mutable
    // because the interface's checks are const.
    ++headerChecks;
    if (dictionary.GetHeaderSignature() != "ZK!2" && dictionary.GetHeaderSignature() != "ZK!1") {
      throw EzkBaseException(12289, "Unknown header format");
    }
  }
  void CheckSubEngines(const TzkDataDictionary& dictionary) const override {
    ++subEngineChecks;
    if (dictionary.GetBaseName() == "Refused") throw EzkBaseException(15503, "Unknown Record engine: \"X\"");
  }
  // The result grows with the size index, so passing a wrong index shows up in the sum: index 0
  // costs 16, index 2 costs 18.
  int32_t GetEncryptionOverhead(std::string_view engineName, int sizeIndex) const override {
    return engineName == "Cipher" ? 16 + sizeIndex : 0;
  }
  int32_t GetHeaderBlockOverhead(std::string_view signature, int) const override {
    return signature == "ZK!2" ? 4 : 0;
  }

  mutable int headerChecks = 0;
  mutable int subEngineChecks = 0;
};

// Puts the fake storage into the shared slot before each test and takes it out afterwards, so a
// test neither finds nor leaves another one there. If the slot is taken, SetUp's assertion keeps
// the test body from running.
class ServerDataDictTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(zkInstallDictionaryStorage(&storage)); }
  void TearDown() override { EXPECT_TRUE(zkRemoveDictionaryStorage(&storage)); }

  static void AddField(TzkDataDictionary& d, std::string_view name) {
    d.GetFieldsDescriptor()->AddField(name, "", nullptr, zktInt32, 0, 0, false);
  }

  TFakeStorage storage;
  TFakeTableFile file;
};

TEST_F(ServerDataDictTest, WriteThenReadGivesTheSameDictionaryReadOnly) {
  TzkServerDataDict written;
  AddField(written, "ID");
  // Besides storing the stream, this takes the base name from the file, runs both storage checks
  // once and makes the dictionary read only.
  written.WriteToFile(file);
  EXPECT_TRUE(written.IsReadOnly());
  EXPECT_EQ(written.GetBaseName(), "Customer");
  EXPECT_EQ(storage.headerChecks, 1);
  EXPECT_EQ(storage.subEngineChecks, 1);
  ASSERT_EQ(file.streams.count("DICT"), 1u);
  // Saving again after the write gives the stored bytes, so nothing that goes into the stream
  // changed once it was written.
  EXPECT_EQ(file.streams["DICT"], SaveDictionary(written));

  file.signature = "ZK!1";
  TzkServerDataDict read;
  read.ReadFromFile(file);
  EXPECT_TRUE(read.IsReadOnly());
  EXPECT_TRUE(read.IsEqual(written));
  EXPECT_EQ(read.GetBaseName(), "Customer");
  // The signature comes from the file header, not from the stream.
  EXPECT_EQ(read.GetHeaderSignature(), "ZK!1");
  EXPECT_EQ(read.GetCurrentID(), written.GetCurrentID());
  ExpectEngineError(15500, [&] { AddField(read, "More"); }, "The data dictionary is read only");
  read.MakeWritable();
  AddField(read, "More");
}

TEST_F(ServerDataDictTest, AMissingDictionaryStreamGives9992WithTheFileName) {
  TzkServerDataDict d;
  // The file's own code 8712 does not come through: a missing stream is reported as a missing
  // dictionary with the file name. The failed write further down, by contrast, keeps its code.
  ExpectEngineError(9992, [&] { d.ReadFromFile(file); }, "The data dictionary is missing (/data/Customer.zk1)",
                    "EzkServerDataDictException");
  EXPECT_FALSE(d.IsReadOnly());
}

TEST_F(ServerDataDictTest, StorageChecksRefuseAndTheDictionaryStaysWritable) {
  TzkServerDataDict d;
  AddField(d, "ID");
  // This name makes the fake storage refuse the sub-engines.
  d.SetBaseName("Refused");
  EXPECT_THROW(d.CheckDictionary(false), EzkBaseException);

  // A refused load leaves the default dictionary.
  TzkDataDictionary plain;
  AddField(plain, "ID");
  // The file header still says "ZK!2", so the refusal must come from the signature in the stream,
  // checked before the header's replaces it.
  plain.SetHeaderSignature("XXXX");
  // Placed directly into the fake file, because WriteToFile would run the storage checks first.
  file.streams["DICT"] = SaveDictionary(plain);
  TzkServerDataDict read;
  ExpectEngineError(12289, [&] { read.ReadFromFile(file); }, "Unknown header format");
  EXPECT_FALSE(read.IsReadOnly());
  // The field "ID" from the refused stream must not remain.
  EXPECT_EQ(read.GetFieldsDescriptor()->GetFieldCount(), 0);

  // A failed write passes the stream engine's code on.
  file.failWrites = true;
  TzkServerDataDict written;
  AddField(written, "ID");
  ExpectEngineError(9218, [&] { written.WriteToFile(file); }, "Disk full while writing the stream");
  EXPECT_FALSE(written.IsReadOnly());
}

TEST_F(ServerDataDictTest, UsableBlockSizeLosesTheEncryptionAndHeaderOverheads) {
  TzkServerDataDict d;
  // The sizes here double with the index: 0 is 4096, 1 is 8192 and 2 is 16384.
  TzkFileDescriptor* big = d.GetFilesDescriptor()->AddFile("big", 2);
  EXPECT_EQ(d.GetUsableBlockSize(0), 4096 - 4);
  EXPECT_EQ(big->GetUsableBlockSize(), 16384 - 4);
  d.SetEncryptionEngine("Cipher");
  EXPECT_EQ(d.GetUsableBlockSize(0), 4096 - 16 - 4);
  // Index 2 costs 16 + 2 for the cipher and 4 for the header: 16384 - 22 = 16362.
  EXPECT_EQ(big->GetUsableBlockSize(), 16384 - 18 - 4);
  d.SetHeaderSignature("ZK!1");
  // This signature has no header overhead, so only the cipher's 16 + 1 is taken off, leaving 8175.
  EXPECT_EQ(d.GetUsableBlockSize(1), 8192 - 17);
}

// Does without the fixture, because it has to start with an empty slot.
TEST(ServerDataDictStorageSlot, IsTakenWhenEmptyAndClearedOnlyByItsOwner) {
  TFakeStorage first, second;
  TzkServerDataDict d;
  // With no storage installed the size can't be worked out, and the call is refused instead of
  // returning the raw block size.
  ExpectEngineError(12289, [&] { d.GetUsableBlockSize(0); });
  ASSERT_TRUE(zkInstallDictionaryStorage(&first));
  // A second install does not displace the first, and removal by a storage that is not in the slot
  // changes nothing.
  EXPECT_FALSE(zkInstallDictionaryStorage(&second));
  EXPECT_FALSE(zkRemoveDictionaryStorage(&second));
  EXPECT_EQ(zkGetDictionaryStorage(), &first);
  // The fakes are local, so the slot must be empty before they go out of scope.
  EXPECT_TRUE(zkRemoveDictionaryStorage(&first));
  EXPECT_EQ(zkGetDictionaryStorage(), nullptr);
}

}  // namespace
