// Fuzz target of the table cursor's record batch insert.
//
// The input is either a whole batch stream (first byte even) or, with the
// first byte odd, a list of patches (little-endian UInt16 offset, byte) to a
// sound batch of three records with BLOBs made once per process, so that
// mutations reach the entries and BLOB parts. Every batch is inserted into
// one in-memory table inside a user transaction that is rolled back
// afterwards. A batch either goes in whole (result 0: as many new records
// as its count) or is refused; a refusal with 9986 "Invalid parameter."
// inserted nothing. Anything else (a crash, a sanitizer report, a foreign
// exception, a hang) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zkllComponent.h"
#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerFolder.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "record_batch_insert_fuzz: %s\n", what);
  __builtin_trap();
}

void Check(bool ok, const char* what) {
  if (!ok) Finding(what);
}

struct TFixture {
  TzkComponentPtr<TzkServerEngine> engine;
  TzkServerObjectPtr<TzkAbstractSession> session;
  TzkServerObjectPtr<TzkAbstractDatabase> database;
  TzkServerObjectPtr<TzkServerTableCursor> cursor;
  std::vector<uint8_t> sound;  // a batch of three records with BLOBs
};

TFixture* gFixture = nullptr;

// ID Int32 (unique index), Name string, Inc auto-increment, B BLOB.
std::unique_ptr<TzkDataDictionary> Dictionary() {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
  fields.AddField("ID", "", nullptr, zktInt32, 0, 0, false);
  fields.AddField("Name", "", nullptr, zktShortString, 20, 0, false);
  fields.AddField("Inc", "", nullptr, zktAutoInc, 0, 0, false);
  fields.AddField("B", "", nullptr, zktBlob, 0, 0, false);
  TzkIndexDescriptor* byId =
      dict->EnsureIndicesDescriptor()->AddIndex("ByID", 0, zkDuplicatesNone, "", &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0, nullptr);
  return dict;
}

void Append32(std::vector<uint8_t>& bytes, int32_t value) {
  const size_t at = bytes.size();
  bytes.resize(at + 4);
  std::memcpy(bytes.data() + at, &value, 4);
}

// Three records, the second without a BLOB, written as the cursor writes
// batches with BLOBs.
std::vector<uint8_t> SoundBatch(TzkServerTableCursor& cursor) {
  const TzkFieldsDescriptor& fields = cursor.Fields();
  const int32_t length = cursor.RecordLength();
  std::vector<uint8_t> bytes;
  Append32(bytes, 0);
  Append32(bytes, 3);
  const char* blobs[] = {"first BLOB", "", "third"};
  for (int32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> record(static_cast<size_t>(length));
    fields.InitRecord(record.data());
    fields.SetFieldAsVariant(record.data(), 0, TzkVariant::FromInteger(i + 1));
    fields.SetFieldAsVariant(record.data(), 1, TzkVariant::FromString("name"));
    const auto blobLength = static_cast<int32_t>(std::strlen(blobs[i]));
    const size_t entry = bytes.size();
    Append32(bytes, length + (blobLength > 0 ? 4 + blobLength : 0));
    if (blobLength > 0) {
      const uint64_t offset = entry + 4 + static_cast<uint64_t>(length);
      fields.SetFieldNull(3, record.data(), false);
      std::memcpy(record.data() + fields.GetField(3)->GetOffset(), &offset, 8);
    }
    bytes.insert(bytes.end(), record.begin(), record.end());
    if (blobLength > 0) {
      Append32(bytes, blobLength);
      bytes.insert(bytes.end(), blobs[i], blobs[i] + blobLength);
    }
  }
  return bytes;
}

uint32_t RecordCount(TzkServerTableCursor& cursor) {
  uint32_t count = 0;
  TzkBaseTransaction* transaction = cursor.StorageTransaction();
  TzkRefNr refNr = 0, start = 0;
  for (;;) {
    cursor.Table().RecordEngine()->NextRefNr(transaction, refNr, nullptr, start);
    if (refNr == 0) return count;
    ++count;
    start = refNr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkStorageStartup();
  gFixture = new TFixture;
  TFixture& f = *gFixture;
  f.engine = TComponent::Create<TzkServerEngine>();
  f.engine->SetName("Fuzz");
  f.engine->SetMaxRAM(16);
  f.engine->SetTempStoreSize(0);
  f.engine->SetActive(true);
  Check(f.engine->OpenSession(f.session, "", 0, "", "") == 0, "no session");
  Check(f.session->OpenDatabase(f.database, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, "#fuzz") == 0,
        "no database");
  auto& database = static_cast<TzkServerDatabase&>(*f.database);
  auto dict = Dictionary();
  TzkServerRootTable* table = nullptr;
  Check(database.Folder()->CreateRootTable("T", "", table, zkRootTableMemory, dict.get(), 0) == 0, "no table");
  Check(database.InternalOpenCursor(f.cursor, "T", 0, false, zkShareShared, zkOpenReadWrite, 0, "") == 0,
        "no cursor");
  f.sound = SoundBatch(*f.cursor);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFixture& f = *gFixture;
  std::vector<uint8_t> bytes;
  if (size > 0 && (data[0] & 1) != 0) {
    bytes = f.sound;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      const size_t offset = static_cast<size_t>(data[i] | (data[i + 1] << 8));
      if (offset < bytes.size()) bytes[offset] = data[i + 2];
    }
  } else if (size > 0) {
    bytes.assign(data + 1, data + size);
  }
  TzkMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);

  TzkServerTableCursor& cursor = *f.cursor;
  TzkServerTransContext& context = cursor.TransContext();
  Check(context.InternalStartTransaction(false, false, false, false) == 0, "no transaction");
  TzkErrorCode code = 0;
  try {
    code = cursor.InsertRecordBatch(stream);
  } catch (...) {
    Finding("an exception left the insert");
  }
  const uint32_t inserted = RecordCount(cursor);
  if (code == zkErrInvalidParameter) Check(inserted == 0, "a refused batch inserted records");
  if (code == 0) {
    int32_t count = 0;
    std::memcpy(&count, bytes.data() + 4, 4);
    Check(inserted == static_cast<uint32_t>(count), "an accepted batch lost records");
  }
  Check(context.InternalRollback() == 0, "the rollback failed");
  Check(RecordCount(cursor) == 0, "the rollback left records");
  return 0;
}
