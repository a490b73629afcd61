// An encrypted version 1 table file: its header gives no key section, so
// the encryption engine runs on its built-in pass phrase; the file opens
// and its dictionary reads back through the stream engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zkllFormat.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdServerDataDict.h"
#include "zkseTableFileTestSupport.h"
#include "zksrServerDataDictStorage.h"

namespace {

constexpr uint32_t kBlock = 4096;
constexpr int32_t kUsable = kBlock - 16;  // encryption overhead, no format overhead
constexpr uint32_t kPerBlock = kUsable - zkStreamData;

void PutName(uint8_t* field, std::string_view name) {
  field[0] = static_cast<uint8_t>(name.size());
  std::memcpy(field + 1, name.data(), name.size());
}

// A version 1 file whose "DICT" chain holds `dict`, its blocks encrypted
// as an engine without a key section encrypts them.
std::vector<uint8_t> MakeV1EncryptedFile(const std::vector<uint8_t>& dict) {
  const uint32_t chain = static_cast<uint32_t>((dict.size() + kPerBlock - 1) / kPerBlock);
  const uint32_t blocks = 1 + chain;
  std::vector<uint8_t> file(static_cast<size_t>(blocks) * kBlock, 0);
  uint8_t* b0 = file.data();
  std::memcpy(b0, "ZK!1", 4);
  zkStoreLEInt32(b0 + zkHdrUsableSize, kUsable);
  zkStoreLEInt32(b0 + zkHdrBlockCount, static_cast<int32_t>(blocks));
  zkStoreLEInt32(b0 + zkHdrVersion, 20000);
  PutName(b0 + zkHdrEncryptionName, "wd2fQhonpmn");
  PutName(b0 + zkHdrStreamName, "wd2fQhonpmn");
  zkStoreLEInt32(b0 + 512, 1);  // the fixed "Stream" section: "DICT" starts at block 1

  std::unique_ptr<TzkBaseEncryptionEngine> engine =
      TzkBaseEncryptionEngine::CreateEngine("wd2fQhonpmn", {}, zkEncryptionKindUser, false, nullptr);
  std::vector<uint8_t> plain(kBlock);
  for (uint32_t n = 1; n < blocks; ++n) {
    std::fill(plain.begin(), plain.end(), 0);
    std::memcpy(plain.data(), "ZKSH", 4);
    zkStoreLE32(plain.data() + 4, n);
    zkStoreLEInt32(plain.data() + zkStreamNext, n + 1 < blocks ? static_cast<int32_t>(n + 1) : -1);
    std::memcpy(plain.data() + zkStreamTag, "DICT", 4);
    if (n == 1) zkStoreLEInt32(plain.data() + zkStreamLength, static_cast<int32_t>(dict.size()));
    zkStoreLEInt32(plain.data() + zkStreamFirst, 1);
    const size_t from = static_cast<size_t>(n - 1) * kPerBlock;
    const size_t count = std::min<size_t>(kPerBlock, dict.size() - from);
    std::memcpy(plain.data() + zkStreamData, dict.data() + from, count);
    engine->Encrypt(plain.data(), file.data() + static_cast<size_t>(n) * kBlock, int64_t{n} * kBlock, kBlock);
  }
  return file;
}

class V1EncryptedTest : public TableFileTest {};

TEST_F(V1EncryptedTest, OpensWithTheBuiltInPassPhraseAndReadsItsDictionary) {
  TzkDataDictionary stored;
  stored.SetBaseName("T");
  stored.SetHeaderSignature("ZK!1");
  stored.SetEncryptionEngine("wd2fQhonpmn");
  for (int i = 0; i < 60; ++i)
    stored.GetFieldsDescriptor()->AddField(zkFormat("F%d", i), "", nullptr, zktInt32, 0, 0, false);
  TzkMemoryStream stream;
  stored.SaveToStream(stream, zkEngineVersion);
  const auto* bytes = static_cast<const uint8_t*>(stream.Memory());
  const std::vector<uint8_t> dict(bytes, bytes + stream.Size());
  ASSERT_GT(dict.size(), kPerBlock);  // a chain of more than one block

  const std::vector<uint8_t> image = MakeV1EncryptedFile(dict);
  fs_.Open("/v1.zk1", TzkOpenOptions{TzkFileAccess::ReadWrite, TzkFileCreation::CreateAlways, false})->Close();
  WriteRaw("/v1.zk1", 0, image.data(), image.size());

  TzkBaseFile& file = Open("/v1.zk1");
  EXPECT_EQ(file.HeaderSignature(), "ZK!1");
  ASSERT_NE(file.EncryptionEngine(), nullptr);
  EXPECT_EQ(file.EncryptionEngine()->GetUsedKey(), "");
  EXPECT_EQ(file.UsableSize(), kUsable);

  TzkServerDataDict read;
  std::unique_ptr<TzkBaseStreamEngine> engine =
      TzkBaseStreamEngine::CreateForDictionary(read, MainAccess(file), nullptr);
  zkReadDictionaryFromFile(read, *engine, nullptr);
  EXPECT_EQ(read.GetHeaderSignature(), "ZK!1");
  EXPECT_EQ(read.GetFieldsDescriptor()->GetFieldCount(), 60);
  // Equal to the same bytes loaded from memory.
  TzkServerDataDict expected;
  TzkStaticMemoryStream source(static_cast<const void*>(dict.data()), static_cast<int64_t>(dict.size()));
  expected.LoadFromStream(source, "T");
  EXPECT_TRUE(read.IsEqual(expected));
  EXPECT_EQ(read.GetFieldsDescriptor()->GetField(59)->GetName(), "F59");

  // A block encrypted otherwise fails its check when read, not when the
  // file opens.
  Close(file);
  std::vector<uint8_t> damaged = image;
  damaged[kBlock + 100] ^= 1;
  WriteRaw("/v1.zk1", 0, damaged.data(), damaged.size());
  TzkBaseFile& again = Open("/v1.zk1");
  TzkServerDataDict fails;
  engine = TzkBaseStreamEngine::CreateForDictionary(fails, MainAccess(again), nullptr);
  EXPECT_EQ(zkErrorCodeOf([&] { zkReadDictionaryFromFile(fails, *engine, nullptr); }), zkErrFileCorrupt);
}

}  // namespace
