/*
 * Builds, changes and serialises a small table through the record, index and BLOB engines of a
 * TzkTestTable. A change finds its record by walking the RefNrs rather than by an index, then
 * keeps three things in step: the BLOB, the record that stores the BLOB's number, and the index
 * keys that point at the record. Record contents are computed from an ID and a seed, so a caller
 * can work out again what a table should hold. The reader walks records and indexes both ways and
 * turns disagreements into marks in its output or into a corrupt-file error. Except in
 * zkBuildWorkloadTable, which commits its own transactions, the caller supplies the transaction.
 */
#include "zksrTableWorkload.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdKeyEngineBase.h"
#include "zksrIndexEngineBase.h"
#include "zksrFileSystem.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

using TzkBytes = std::vector<uint8_t>;

// The width of NAME in the dictionary; Encode cuts longer names to it and adds one byte for the
// length.
constexpr int32_t kNameUnits = 24;

void AppendLE32(TzkBytes& out, uint32_t value) {
  uint8_t b[4];
  zkStoreLE32(b, value);
  out.insert(out.end(), b, b + 4);
}

// The length goes first so that neighbouring parts cannot run together: five bytes become 05 00 00
// 00 and then the five.
void AppendBytes(TzkBytes& out, const void* data, size_t size) {
  AppendLE32(out, static_cast<uint32_t>(size));
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

const TzkFieldsDescriptor& Fields(TzkTestTable& table) { return *table.Dictionary().GetFieldsDescriptor(); }

// Answers 0 for a NULL field, so callers treat 0 as "no BLOB"; Encode keeps to the same rule by
// leaving the field unset for 0.
TzkBlobNumber BlobOf(TzkTestTable& table, const TzkBytes& record) {
  const TzkFieldsDescriptor& fields = Fields(table);
  if (fields.IsFieldNull(zkWlData, record.data())) return 0;
  return zkLoadLE64(fields.GetFieldDataPtr(zkWlData, record.data()));
}

// The record's ID; INT32_MIN when the field is NULL (a damaged record).
int32_t IdOf(TzkTestTable& table, const TzkBytes& record) {
  const uint8_t* id = Fields(table).GetFieldDataPtr(zkWlId, record.data());
  return id ? zkLoadLEInt32(id) : INT32_MIN;
}

// The record buffer of a workload record with the given BLOB number.
TzkBytes Encode(TzkTestTable& table, const TzkWorkloadRecord& r, TzkBlobNumber blob) {
  const TzkFieldsDescriptor& fields = Fields(table);
  TzkBytes record(static_cast<size_t>(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  fields.SetFieldValue(zkWlId, record.data(), &r.Id);
  if (r.Group) fields.SetFieldValue(zkWlGroup, record.data(), &*r.Group);
  // A length byte followed by up to 24 characters, zeroed so that no stray bytes follow a short
  // name. Names from zkWorkloadRecord have at most 22 characters (an 11-character ID and 11
  // letters), so only other callers' names are cut.
  uint8_t name[kNameUnits + 1] = {};
  const size_t n = std::min<size_t>(r.Name.size(), kNameUnits);
  name[0] = static_cast<uint8_t>(n);
  std::memcpy(name + 1, r.Name.data(), n);
  fields.SetFieldValue(zkWlName, record.data(), name);
  if (blob != 0) {
    uint8_t number[8];
    zkStoreLE64(number, blob);
    fields.SetFieldValue(zkWlData, record.data(), number);
  }
  return record;
}

// The record of the ID, by a walk over the records.
bool FindRecord(TzkTestTable& table, TzkBaseTransaction* transaction, int32_t id, TzkRefNr& refNr, TzkBytes& record) {
  // The engine writes a whole record into this buffer at each step, so it must have the full
  // record length before the walk starts.
  record.assign(static_cast<size_t>(table.Records()->GetRecordLength()), 0);
  // Each step walks from the previous record, so a damaged chain that leads
  // back to an earlier record would loop here for ever: a record met twice
  // ends the walk as corrupt, as the content reader does.
  std::set<TzkRefNr> seen;
  // A start of 0 asks for the first record, and a RefNr of 0 coming back means the end. On success
  // refNr and record both describe the match, and callers go on using that copy after the record
  // is changed or deleted.
  TzkRefNr start = 0;
  for (;;) {
    table.Records()->NextRefNr(transaction, refNr, record.data(), start);
    if (refNr == 0) return false;
    if (!seen.insert(refNr).second) throw EzkBaseException(zkErrFileCorrupt);  // the walk came back
    if (IdOf(table, record) == id) return true;
    start = refNr;
  }
}

void WriteBlobBytes(TzkTestTable& table, TzkBaseTransaction& transaction, TzkBlobNumber blob, const TzkBytes& data) {
  table.Blobs()->WriteBlob(transaction, 0, data.data(), static_cast<uint32_t>(data.size()), blob);
}

}  // namespace

void zkMakeWorkloadDictionary(TzkDataDictionary& dictionary, TzkWorkloadLayout layout) {
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
  // The fields must be added in the order of the zkWl enum, since the code addresses them by those
  // numbers: ID is 0, GRP 1, NAME 2 and DATA 3.
  fields.AddField("ID", "", nullptr, zktInt32, 0, 0, true);
  fields.AddField("GRP", "", nullptr, zktInt32, 0, 0, false);
  fields.AddField("NAME", "", nullptr, zktShortString, kNameUnits, 0, false);
  fields.AddField("DATA", "", nullptr, zktBlob, 0, 0, false);
  if (layout == TzkWorkloadLayout::VariableSegmented) {
    TzkBaseRecordDescriptor* record = dictionary.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo());
    record->SetEngineName("Variable");
    auto* heapRecord = static_cast<TzkHeapRecordDescriptor*>(record);
    heapRecord->AddHeapDescriptor()->AddBlockHeapDescriptor();
    heapRecord->AddRecordCompression();
  }
  // A dictionary may already have a BLOB descriptor at this point; it is reused, and a second one
  // is not added.
  TzkBaseBlobDescriptor* blob = dictionary.GetBlobDescriptor() ? dictionary.GetBlobDescriptor()
                                                               : dictionary.AddBlobDescriptor();
  if (layout == TzkWorkloadLayout::StaticSimple) {
    blob->SetEngineName("zk1xSimple");
  } else if (auto* heapBlob = dynamic_cast<TzkHeapBlobDescriptor*>(blob)) {
    if (!heapBlob->GetHeapDescriptor()) heapBlob->AddHeapDescriptor()->AddBlockHeapDescriptor();
  }
  TzkMainIndicesDescriptor& indices = *dictionary.EnsureIndicesDescriptor();
  auto addIndex = [&](const char* name, uint8_t duplicates, std::initializer_list<int32_t> keyFields) {
    TzkIndexDescriptor* index = indices.AddIndex(name, 0, duplicates, "", &TzkCompKeyDescriptor::StaticClassInfo());
    auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    for (int32_t f : keyFields) key->AddKeyField(f);
  };
  addIndex("ById", zkDuplicatesNone, {zkWlId});
  addIndex("ByGroup", zkDuplicatesAllowed, {zkWlGroup, zkWlName});
}

TzkWorkloadRecord zkWorkloadRecord(int32_t id, uint32_t seed) {
  TzkWorkloadRecord r;
  r.Id = id;
  // Unsigned arithmetic wraps, so any ID and seed give a defined start. For ID 1 and seed 0 it is
  // 40504; the first draw is then 0x6B356CBB, which leaves 3 modulo 8, so that record gets a
  // group.
  uint32_t x = seed * 2654435761u + static_cast<uint32_t>(id) * 40503u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // One draw in eight, on average, leaves the group NULL, and then the second draw is not taken.
  // The values depend on the order of the draws, so adding or moving one changes the rest of the
  // record.
  if (next() % 8 != 0) r.Group = static_cast<int32_t>(next() % 7);
  const uint32_t letters = next() % 12;
  const char letter = static_cast<char>('a' + next() % 26);
  // The name begins with the ID and goes on with 0 to 11 copies of one letter, so records with
  // different IDs have different names.
  r.Name = std::to_string(id);
  r.Name.append(letters, letter);
  // Zero stands twice in the seven sizes, so about two records in seven have no BLOB.
  static const uint32_t kSizes[] = {0, 0, 5, 40, 900, 5000, 13000};
  const uint32_t size = kSizes[next() % (sizeof kSizes / sizeof kSizes[0])];
  r.Data.resize(size);
  for (uint32_t i = 0; i < size; ++i) r.Data[i] = static_cast<uint8_t>(next());
  return r;
}

void zkWorkloadInsert(TzkTestTable& table, TzkBaseTransaction& transaction, const TzkWorkloadRecord& r) {
  // The order follows what each step needs: the record stores the BLOB's number, and the keys need
  // the RefNr that Insert hands back.
  TzkBlobNumber blob = 0;
  if (!r.Data.empty()) {
    table.Blobs()->CreateBlob(transaction, blob);
    WriteBlobBytes(table, transaction, blob, r.Data);
  }
  const TzkBytes record = Encode(table, r, blob);
  TzkRefNr refNr = 0;
  table.Records()->Insert(transaction, refNr, record.data());
  const TzkErrorCode code = table.Indices()->InsertRecordKeys(transaction, record.data(), nullptr, refNr);
  // The key insertion reports a duplicate as a code, at a time when the record and BLOB already
  // exist. Both are taken out again before raising, so a caller that catches the error and commits
  // does not keep a record without keys.
  if (code != 0) {
    table.Records()->Delete(transaction, refNr);
    if (blob != 0) table.Blobs()->FreeBlob(transaction, blob);
    throw EzkBaseException(code);
  }
}

namespace {

// Writes `r` over the record found at `refNr` (its bytes `old`), BLOB first.
void UpdateFound(TzkTestTable& table, TzkBaseTransaction& transaction, const TzkWorkloadRecord& r, TzkRefNr refNr,
                 const TzkBytes& old) {
  // Four cases: a BLOB that loses its data is freed, one that gets new data keeps its number, a
  // record without one gets a new BLOB if there is data, and otherwise the number stays 0.
  TzkBlobNumber blob = BlobOf(table, old);
  if (blob != 0 && r.Data.empty()) {
    table.Blobs()->FreeBlob(transaction, blob);
    blob = 0;
  } else if (blob != 0) {
    // Emptied before writing, because the new data may be shorter: going from 13000 bytes to 40
    // would otherwise leave the old tail behind.
    table.Blobs()->TruncateBlob(transaction, 0, blob);
    WriteBlobBytes(table, transaction, blob, r.Data);
  } else if (!r.Data.empty()) {
    table.Blobs()->CreateBlob(transaction, blob);
    WriteBlobBytes(table, transaction, blob, r.Data);
  }
  const TzkBytes record = Encode(table, r, blob);
  TzkBytes previous(old.size());
  table.Records()->Update(transaction, record.data(), previous.data(), refNr);
  // The index update needs both versions of the record: the old bytes give the keys to remove and
  // the new ones the keys to add. This is why callers pass `old` as read before the change.
  zkCheckError(table.Indices()->UpdateRecordKeys(transaction, old.data(), nullptr, record.data(), refNr, refNr));
}

}  // namespace

bool zkWorkloadUpdate(TzkTestTable& table, TzkBaseTransaction& transaction, const TzkWorkloadRecord& r) {
  TzkRefNr refNr = 0;
  TzkBytes old;
  if (!FindRecord(table, &transaction, r.Id, refNr, old)) return false;
  UpdateFound(table, transaction, r, refNr, old);
  return true;
}

int32_t zkWorkloadUpdateRange(TzkTestTable& table, TzkBaseTransaction& transaction, int32_t firstId, int32_t endId,
                              uint32_t seed) {
  TzkBytes old(static_cast<size_t>(table.Records()->GetRecordLength()), 0);
  // As FindRecord: a record met twice ends the walk as corrupt.
  std::set<TzkRefNr> seen;
  int32_t updated = 0;
  TzkRefNr refNr = 0, start = 0;
  for (;;) {
    table.Records()->NextRefNr(&transaction, refNr, old.data(), start);
    if (refNr == 0) return updated;
    if (!seen.insert(refNr).second) throw EzkBaseException(zkErrFileCorrupt);
    const int32_t id = IdOf(table, old);
    // The range is half open: 10 and 12 update IDs 10 and 11. The new record has the same ID as
    // the old one, so an update cannot move a record into or out of the range.
    if (id >= firstId && id < endId) {
      UpdateFound(table, transaction, zkWorkloadRecord(id, seed), refNr, old);
      ++updated;
    }
    // The walk goes on from the record just rewritten, which works because an update leaves it at
    // its RefNr.
    start = refNr;
  }
}

bool zkWorkloadDelete(TzkTestTable& table, TzkBaseTransaction& transaction, int32_t id) {
  TzkRefNr refNr = 0;
  TzkBytes old;
  if (!FindRecord(table, &transaction, id, refNr, old)) return false;
  // The keys go first, while the record they point at still exists. Both they and the BLOB number
  // come from the copy in `old`, which outlives the record.
  zkCheckError(table.Indices()->DeleteRecordKeys(transaction, old.data(), nullptr, refNr));
  table.Records()->Delete(transaction, refNr);
  if (const TzkBlobNumber blob = BlobOf(table, old)) table.Blobs()->FreeBlob(transaction, blob);
  return true;
}

int32_t zkWorkloadDeleteMany(TzkTestTable& table, TzkBaseTransaction& transaction, const std::vector<int32_t>& ids,
                             size_t lotBytes) {
  TzkSortedKeyDeletes keys(*table.Indices(), lotBytes);
  int32_t deleted = 0;
  for (int32_t id : ids) {
    TzkRefNr refNr = 0;
    TzkBytes old;
    // An ID that is not found is skipped, and so is a repeated one, as its record is gone by then:
    // {3, 3, 9} with only 3 present answers 1.
    if (!FindRecord(table, &transaction, id, refNr, old)) continue;
    // From here until the next Flush the indexes still hold keys of records already deleted, so
    // nothing should read through them in between.
    zkCheckError(keys.Add(transaction, old.data(), nullptr, refNr));
    table.Records()->Delete(transaction, refNr);
    if (const TzkBlobNumber blob = BlobOf(table, old)) table.Blobs()->FreeBlob(transaction, blob);
    ++deleted;
    if (keys.Full()) zkCheckError(keys.Flush(transaction));
  }
  // Removes the keys gathered since the last full lot; without it they would stay in the indexes
  // and name deleted records.
  zkCheckError(keys.Flush(transaction));
  return deleted;
}

int32_t zkWorkloadDeleteAll(TzkTestTable& table, TzkBaseTransaction& transaction) {
  TzkBytes record(static_cast<size_t>(Fields(table).GetRecordLength()));
  int32_t deleted = 0;
  for (TzkRefNr start = 0;;) {
    TzkRefNr refNr = 0;
    table.Records()->NextRefNr(&transaction, refNr, record.data(), start);
    if (refNr == 0) break;
    table.Records()->Delete(transaction, refNr);
    if (const TzkBlobNumber blob = BlobOf(table, record)) table.Blobs()->FreeBlob(transaction, blob);
    // The next step starts from the RefNr of a record that has just been deleted, so this loop
    // relies on NextRefNr accepting such a start.
    start = refNr;
    ++deleted;
  }
  // A table made without the index engine has nothing to empty here.
  if (TzkBaseIndicesEngine* indices = table.Indices())
    for (int32_t i = 0; i < indices->GetIndexEngineCount(); ++i) indices->GetIndexEngine(i)->DropAll(transaction);
  return deleted;
}

std::vector<uint8_t> zkReadTableContent(TzkTestTable& table, TzkBaseTransaction* transaction) {
  TzkBytes out;
  const TzkFieldsDescriptor& fields = Fields(table);
  // Sorting by ID makes the output independent of where the records lie in the file. The two maps
  // by RefNr serve the index check below, which looks up the ID and the bytes the walk saw.
  std::map<int32_t, TzkBytes> byId;
  std::map<TzkRefNr, int32_t> idOf;
  std::map<TzkRefNr, TzkBytes> recordOf;
  TzkBytes record(static_cast<size_t>(fields.GetRecordLength()));
  // One stream for every BLOB, reserving little: BLOBs here are small.
  TzkMemoryStream stream(TzkMemoryStream::kReservationGranularity);
  TzkRefNr start = 0;
  for (;;) {
    TzkRefNr refNr = 0;
    table.Records()->NextRefNr(transaction, refNr, record.data(), start);
    if (refNr == 0) break;
    if (idOf.count(refNr) != 0) throw EzkBaseException(zkErrFileCorrupt);  // the walk came back
    const int32_t id = IdOf(table, record);
    idOf[refNr] = id;
    recordOf[refNr] = record;
    TzkBytes entry;
    // The BLOB number is zeroed in a copy, since two tables of equal content may number their
    // BLOBs differently. The untouched record stays in recordOf for the byte comparison later.
    TzkBytes plain = record;
    const TzkBlobNumber blob = BlobOf(table, record);
    if (uint8_t* number = fields.GetFieldDataPtr(zkWlData, plain.data())) std::memset(number, 0, 8);
    AppendBytes(entry, plain.data(), plain.size());
    if (blob != 0 && table.Blobs()) {
      // Emptied for each BLOB, or the bytes of a longer earlier one could remain in the stream.
      stream.SetSize(0);
      zkCheckError(table.Blobs()->ReadBlob(transaction, 0, stream, nullptr, nullptr, 0x7FFFFFFF, blob));
      AppendBytes(entry, stream.Memory(), static_cast<size_t>(stream.Size()));
    } else {
      // Stands where the BLOB's length would, so "no BLOB" differs from a BLOB of length 0. A
      // table without the BLOB engine gets it for each record.
      AppendLE32(entry, 0xFFFFFFFFu);
    }
    // The first record of an ID is kept and the later one shows only as this mark, which lands
    // ahead of the record count.
    if (!byId.emplace(id, std::move(entry)).second) AppendLE32(out, 0xDDDDDDDDu);  // two records of one ID
    start = refNr;
  }
  AppendLE32(out, static_cast<uint32_t>(byId.size()));
  for (const auto& [id, entry] : byId) out.insert(out.end(), entry.begin(), entry.end());
  // The backward walk meets the same records in reverse order.
  {
    std::vector<TzkRefNr> forward;
    forward.reserve(idOf.size());
    TzkRefNr s = 0;
    for (;;) {
      TzkRefNr refNr = 0;
      table.Records()->NextRefNr(transaction, refNr, nullptr, s);
      // The size test ends a walk that runs in a circle: with 3 records known, at most 4 numbers
      // are gathered, which is enough to differ from a sound walk.
      if (refNr == 0 || forward.size() > idOf.size()) break;
      forward.push_back(refNr);
      s = refNr;
    }
    std::vector<TzkRefNr> backward;
    s = 0;
    for (;;) {
      TzkRefNr refNr = 0;
      table.Records()->PriorRefNr(transaction, refNr, nullptr, s);
      if (refNr == 0 || backward.size() > idOf.size()) break;
      backward.push_back(refNr);
      s = refNr;
    }
    // After the reversal a sound table gives equal lists, such as 1, 2, 5 from 5, 2, 1. An empty
    // table gives two empty lists and no mark.
    std::reverse(backward.begin(), backward.end());
    if (backward != forward) AppendLE32(out, 0xBBBBBBBBu);
  }
  TzkBaseIndicesEngine* indices = table.Indices();
  for (int32_t i = 0; indices && i < indices->GetIndexEngineCount(); ++i) {
    TzkBaseIndexEngine& engine = *indices->GetIndexEngine(i);
    const size_t keyLength = static_cast<size_t>(engine.KeyEngine().GetKeyLength());
    for (int direction = 0; direction < 2; ++direction) {
      std::unique_ptr<TzkBaseIndexPath> path = engine.CreatePath();
      std::vector<TzkBytes> entries;
      if (direction == 0) path->SetToBOF();
      else path->SetToEOF();
      while (direction == 0 ? engine.NextKey(transaction, *path, nullptr) : engine.PriorKey(transaction, *path, nullptr)) {
        if (entries.size() > idOf.size()) throw EzkBaseException(zkErrFileCorrupt);  // more entries than records
        TzkBytes e;
        auto it = idOf.find(path->RefNr());
        // The record the entry names, read by its RefNr.
        if (it != idOf.end()) {
          // Reuses the walk's buffer, which is free by now. On a difference the mark goes in front
          // of the ID, making the entry four bytes longer.
          table.Records()->Read(transaction, record.data(), path->RefNr());
          if (record != recordOf[path->RefNr()]) AppendLE32(e, 0xCCCCCCCCu);
        }
        // An entry whose RefNr the walk never met is not read; it gets this value in place of an
        // ID.
        AppendLE32(e, it == idOf.end() ? 0xEEEEEEEEu : static_cast<uint32_t>(it->second));
        AppendBytes(e, path->Key(), keyLength);
        entries.push_back(std::move(e));
      }
      // Puts the backward entries into forward order, so for a sound index the two lists in the
      // output are the same.
      if (direction == 1) std::reverse(entries.begin(), entries.end());
      AppendLE32(out, static_cast<uint32_t>(entries.size()));
      for (const TzkBytes& e : entries) out.insert(out.end(), e.begin(), e.end());
    }
  }
  return out;
}

void zkBuildWorkloadTable(TzkBufferManager& manager, const TzkDataDictionary& dictionary, const std::string& path,
                          const TzkTableFileOptions& options, int32_t records, uint32_t seed) {
  std::unique_ptr<TzkTestTable> table =
      TzkTestTable::Create(manager, dictionary, path, zkTableRecords | zkTableIndices | zkTableBlobs, options);
  constexpr int32_t kBatch = 64;
  // Each batch has its own transaction: 100 records are committed as IDs 1 to 64 and then 65 to
  // 100.
  for (int32_t first = 1; first <= records; first += kBatch) {
    TzkTestTransaction t(manager, false, options.SyncAtCommit);
    for (int32_t id = first; id < first + kBatch && id <= records; ++id)
      zkWorkloadInsert(*table, t, zkWorkloadRecord(id, seed));
    t.Commit();
  }
  {
    TzkTestTransaction t(manager, false, options.SyncAtCommit);
    // The new contents come from seed + 1, so they differ from the inserted ones. Updates run
    // before deletes, so each ID here still exists; ID 35 is updated and then deleted. Of 100
    // records, 20 are updated, 14 deleted and 86 remain.
    for (int32_t id = 5; id <= records; id += 5) static_cast<void>(zkWorkloadUpdate(*table, t, zkWorkloadRecord(id, seed + 1)));
    for (int32_t id = 7; id <= records; id += 7) static_cast<void>(zkWorkloadDelete(*table, t, id));
    t.Commit();
  }
  // Closed explicitly because the destructor drops errors from closing the file, while Close
  // raises them.
  table->Close();
}

std::vector<uint8_t> zkReadWholeFile(TzkFileSystem& fs, const std::string& path) {
  TzkOpenOptions options;
  std::unique_ptr<IzkFile> h = fs.Open(path, options);
  std::vector<uint8_t> bytes(static_cast<size_t>(h->Size()));
  const size_t read = h->ReadAt(bytes.data(), bytes.size(), 0);
  // Cut to what was really read, in case that is less than the size asked for before.
  bytes.resize(read);
  h->Close();
  return bytes;
}

void zkWriteWholeFile(TzkFileSystem& fs, const std::string& path, const std::vector<uint8_t>& bytes) {
  TzkOpenOptions options;
  options.Access = TzkFileAccess::ReadWrite;
  options.Creation = TzkFileCreation::CreateAlways;
  std::unique_ptr<IzkFile> h = fs.Open(path, options);
  // Empties the file before writing, so shorter content leaves no old tail and empty content gives
  // a file of length 0.
  h->Truncate(0);
  if (!bytes.empty()) h->WriteAt(bytes.data(), bytes.size(), 0);
  h->DataSync();
  h->Close();
}
