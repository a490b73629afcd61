// The table fixture of the test support library, which the benchmarks build
// on: the engines its dictionary describes, made in one committed
// transaction, found again when the file is opened.
#include "zksrTestTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zkllStreams.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStorageTestSupport.h"
#include "zksrTestTransaction.h"

TEST(TestTable, EnginesFromTheDictionaryKeepTheirDataAcrossAReopen) {
  TzkStorageUnits units;
  TzkFaultFileSystem fs;
  // Declared after fs, so it is destroyed first and the override ends before the file system it
  // refers to.
  TzkFileSystemOverride use(fs);
  TzkBufferManager manager("");
  TzkDataDictionary dictionary;
  dictionary.GetFieldsDescriptor()->AddField("N", "", nullptr, zktInt32, 0, 0, false);
  // The cast is unchecked: it relies on AddBlobDescriptor giving a heap BLOB descriptor when no
  // other kind is asked for.
  static_cast<TzkHeapBlobDescriptor*>(dictionary.AddBlobDescriptor())->AddHeapDescriptor()->AddBlockHeapDescriptor();

  const std::vector<uint8_t> blob(10000, 0x5A);
  // Both numbers live outside the block because Insert and CreateBlob fill them in and the
  // reopened table is then asked for exactly these.
  TzkRefNr refNr = 0;
  TzkBlobNumber blobNr = 0;
  {
    std::unique_ptr<TzkTestTable> table =
        TzkTestTable::Create(manager, dictionary, "/t.zk1", zkTableRecords | zkTableIndices | zkTableBlobs);
    // ASSERT rather than EXPECT, since the engines are dereferenced further down.
    ASSERT_NE(table->Records(), nullptr);
    ASSERT_NE(table->Indices(), nullptr);  // the default dictionary's sequential index
    ASSERT_NE(table->Blobs(), nullptr);
    std::vector<uint8_t> record(table->Records()->GetRecordLength());
    dictionary.GetFieldsDescriptor()->InitRecord(record.data());
    const int32_t n = 4711;
    dictionary.GetFieldsDescriptor()->SetFieldValue(0, record.data(), &n);
    TzkTestTransaction t(manager);
    table->Records()->Insert(t, refNr, record.data());
    table->Blobs()->CreateBlob(t, blobNr);
    table->Blobs()->WriteBlob(t, 0, blob.data(), static_cast<uint32_t>(blob.size()), blobNr);
    t.Commit();
    table->Close();
  }
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Open(manager, dictionary, "/t.zk1", zkTableRecords | zkTableBlobs);
  EXPECT_EQ(table->Indices(), nullptr);  // not asked for
  std::vector<uint8_t> record(table->Records()->GetRecordLength());
  table->Records()->Read(nullptr, record.data(), refNr);
  int32_t n = 0;
  // The field lies somewhere in a byte buffer, so it is copied out instead of being read through
  // an int32_t pointer that might be misaligned.
  std::memcpy(&n, dictionary.GetFieldsDescriptor()->GetFieldDataPtr(0, record.data()), sizeof n);
  EXPECT_EQ(n, 4711);
  TzkMemoryStream stream;
  // Asks for far more than the 10000 bytes written, so the size check that follows also shows that
  // the read stops at the end of the BLOB.
  EXPECT_EQ(table->Blobs()->ReadBlob(nullptr, 0, stream, nullptr, nullptr, 0x7FFFFFFF, blobNr), 0u);
  // Must hold before the memcmp, which would otherwise read past a shorter stream.
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(blob.size()));
  EXPECT_EQ(std::memcmp(stream.Memory(), blob.data(), blob.size()), 0);
}

TEST(TestTable, AnEngineTheDictionaryLacksIsNotMade) {
  TzkStorageUnits units;
  TzkFaultFileSystem fs;
  TzkFileSystemOverride use(fs);
  TzkBufferManager manager("");
  TzkDataDictionary dictionary;  // no BLOB descriptor
  // The flag asks for BLOBs, but an engine also needs its descriptor in the dictionary.
  std::unique_ptr<TzkTestTable> table = TzkTestTable::Create(manager, dictionary, "/t.zk1", zkTableBlobs);
  EXPECT_EQ(table->Blobs(), nullptr);
  EXPECT_EQ(table->Records(), nullptr);
}
