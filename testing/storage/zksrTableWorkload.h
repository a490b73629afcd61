// A table workload shared by the reliability tests and the fuzz targets: a
// dictionary with an integer key (unique index), a group (index with
// duplicates), a name and a BLOB field, in one of two storage layouts;
// insert, update and delete by key through the record, indices and BLOB
// engines; and the table's logical content (records, both indexes in both
// directions, every BLOB's bytes) read whole through the engines, so that
// two states of a table can be compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zksdDataDictionary.h"
#include "zksrBufferManager.h"
#include "zksrTestTable.h"

enum class TzkWorkloadLayout : uint8_t {
  StaticSimple,       // static records, simple BLOB engine
  VariableSegmented,  // variable records with compression, segmented BLOB engine
};

// Field numbers of the workload's records.
enum : int32_t { zkWlId = 0, zkWlGroup = 1, zkWlName = 2, zkWlData = 3 };

// Fills an empty dictionary: fields ID (Int32, required), GRP (Int32), NAME
// (ShortString 24), DATA (BLOB); indexes "ById" (unique) and "ByGroup"
// (GRP, NAME; duplicates).
void zkMakeWorkloadDictionary(TzkDataDictionary& dictionary, TzkWorkloadLayout layout);

// One record as the workload writes it.
struct TzkWorkloadRecord {
  int32_t Id = 0;
  std::optional<int32_t> Group;  // nullopt: NULL
  std::string Name;
  std::vector<uint8_t> Data;  // the BLOB's bytes; empty: no BLOB
};

// Changes by key, each inside the caller's transaction. Insert raises
// 9729 (through the indices engine) for a duplicate ID; Update and Delete
// do nothing for an ID that is not there and answer whether it was.
void zkWorkloadInsert(TzkTestTable& table, TzkBaseTransaction& transaction, const TzkWorkloadRecord& record);
bool zkWorkloadUpdate(TzkTestTable& table, TzkBaseTransaction& transaction, const TzkWorkloadRecord& record);
bool zkWorkloadDelete(TzkTestTable& table, TzkBaseTransaction& transaction, int32_t id);
// Updates every record whose ID is in [firstId, endId) to
// zkWorkloadRecord(id, seed) in one walk over the records (an update by ID
// walks from the first record each time); answers how many it updated.
int32_t zkWorkloadUpdateRange(TzkTestTable& table, TzkBaseTransaction& transaction, int32_t firstId, int32_t endId,
                              uint32_t seed);
// Deletes the records of these IDs as one operation deleting many records
// does: their keys gathered and removed in each index's order
// (TzkSortedKeyDeletes, in lots of about `lotBytes`). Answers how many
// were there.
int32_t zkWorkloadDeleteMany(TzkTestTable& table, TzkBaseTransaction& transaction, const std::vector<int32_t>& ids,
                             size_t lotBytes);
// Deletes every record as a whole-table delete does: the records (and
// their BLOBs) one by one with their keys left in place, then every index
// emptied at once (DropAll); answers how many records it deleted.
int32_t zkWorkloadDeleteAll(TzkTestTable& table, TzkBaseTransaction& transaction);

// A deterministic record for a seed: name and BLOB size vary (no BLOB,
// short, one block, several blocks).
TzkWorkloadRecord zkWorkloadRecord(int32_t id, uint32_t seed);

// The logical content, serialised: records in ID order (the record bytes
// with the BLOB number left out, then the BLOB's bytes), then for each
// index the IDs and keys in index order forward and backward, each entry's
// record read by its RefNr and compared with the walk's; a backward record
// walk that differs from the forward one leaves a mark. Raises the
// engines' errors.
std::vector<uint8_t> zkReadTableContent(TzkTestTable& table, TzkBaseTransaction* transaction = nullptr);

class TzkFileSystem;

// Makes a workload table at `path` (replacing a file of that name):
// `records` inserts with IDs 1 .. records in batches of commits, then a
// commit that updates every fifth and deletes every seventh record. The
// table is closed afterwards.
void zkBuildWorkloadTable(TzkBufferManager& manager, const TzkDataDictionary& dictionary, const std::string& path,
                          const TzkTableFileOptions& options, int32_t records, uint32_t seed);

// The whole content of a file, and a file's content replaced (synced).
std::vector<uint8_t> zkReadWholeFile(TzkFileSystem& fs, const std::string& path);
void zkWriteWholeFile(TzkFileSystem& fs, const std::string& path, const std::vector<uint8_t>& bytes);
