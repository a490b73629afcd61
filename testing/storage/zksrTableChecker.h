// The table consistency checker: walks one open table file block by block
// and reports everything that breaks the stored formats (docs/formats/
// table-file.md, record-storage.md, indexes.md, blob-storage.md). It is the
// oracle of the crash matrix, the damage test, the allocation-failure loop
// and the fuzz targets.
//
// What it walks, for a version 2 file:
// - block 0: signature, own number, size index, usable size, block count,
//   inline free stack and free block map chain (every free block "DEAD");
//   the section directory (entries below their data, data offsets going
//   down); the sub-header pairs and overflow chain, each sub-header's own
//   directory;
// - the named streams: the "DICT" and map chains and every user stream
//   (tag, first block, length, block count);
// - records: static data blocks (links both ways, bitmap against the used
//   count, free slot chains, the chain of blocks with a free slot, the
//   section's counts); variable records (heap data block chain, every heap
//   block area: directory, segments inside the area and apart, free area,
//   reusable chain; heap map entries; record items: flags, forwarders to a
//   body referenced once, padding); then every record read through the
//   engine, which also decompresses;
// - indexes: the indices header block (key length per index), each B*-tree
//   (signature, kind, window, counts, key order by the key engine, the
//   separator rule, leaf links both ways, one depth, node and key counts)
//   and that the index holds exactly one entry per record with the key the
//   key engine builds from that record (filtered indexes: the records the
//   filter lets through);
// - BLOBs (the numbers in the records' BLOB fields, each used once):
//   simple chains (kind, lengths, full blocks) and segmented trees (item
//   kinds and lengths, index entries and end offsets, depth), every heap
//   item reached exactly once, no BLOB heap block without items; each
//   BLOB's length and bytes read through the engine;
// - ownership: every block 1 .. count - 1 belongs to exactly one owner
//   (or to the free blocks), with the owner id its owner expects.
//
// Findings name the block (-1 for the table as a whole), the owner and what
// is wrong; a sound table gives none. The checker never changes the file and
// never raises for damage: a read that fails becomes a finding.
//
// Payload. Besides the findings the checker lists the byte ranges that hold
// stored values without any redundancy (record slots and items, BLOB data
// bytes): damage there changes data without breaking a format rule, which
// plain tables cannot detect. The damage test uses the list to tell such
// damage apart from damage the checker should have found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zksrBufferManager.h"

class TzkTestTable;
class TzkDataDictionary;
class TzkBaseRecordEngine;
class TzkBaseIndicesEngine;
class TzkBaseBlobEngine;

struct TzkTableFinding {
  int64_t Block = -1;  // -1: the table as a whole
  std::string Owner;
  std::string What;
};
using TzkTableFindings = std::vector<TzkTableFinding>;

// A byte range of a block that holds stored values only.
struct TzkPayloadRange {
  uint32_t Block = 0;
  uint32_t Offset = 0;
  uint32_t Length = 0;
};

struct TzkTableCheckOptions {
  // Also list the payload ranges.
  bool CollectPayload = false;
  // Read every record and BLOB through the engines (and compare the
  // indexes with the records).
  bool ReadThroughEngines = true;
  // The file may have been written by an engine version that left the
  // cut-off bytes of a truncated simple BLOB in its last block; such bytes
  // are then not a finding (nor is the damage that only they would show: a
  // length and byte count shrunk together).
  bool EarlierVersions = false;
};

struct TzkTableCheckResult {
  TzkTableFindings Findings;
  std::vector<TzkPayloadRange> Payload;
  int32_t Records = 0;  // records found
  int32_t Blobs = 0;    // BLOBs found
};

// Checks the table as the transaction sees it (nullptr: the committed
// state).
TzkTableCheckResult zkCheckTable(TzkTestTable& table, TzkBaseTransaction* transaction = nullptr,
                                 const TzkTableCheckOptions& options = {});
// What the checker reads of a table: its main file in its buffer manager,
// the dictionary and the engines made from it (nullptr for one the table
// has not). A table opened elsewhere (a server's root table) is checked
// through these.
struct TzkCheckedTableParts {
  TzkBufferManager& Manager;
  TzkBaseFile& File;
  const TzkDataDictionary& Dictionary;
  TzkBaseRecordEngine* Records = nullptr;
  TzkBaseIndicesEngine* Indices = nullptr;
  TzkBaseBlobEngine* Blobs = nullptr;
};
TzkTableCheckResult zkCheckTable(const TzkCheckedTableParts& table, TzkBaseTransaction* transaction = nullptr,
                                 const TzkTableCheckOptions& options = {});
// One line per finding ("block 12 (records): ..."); empty for none.
std::string zkFindingsText(const TzkTableFindings& findings, size_t limit = 20);
