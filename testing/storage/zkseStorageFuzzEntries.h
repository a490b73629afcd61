// Fuzz entries of the storage's readers of stored bytes: opening a table
// file (block 0, the section directory, sub-headers, the free block map,
// stream chains) and reading and recovering a journal.
//
// One copy serves both the libFuzzer targets (fuzz/table_file_open_fuzz,
// fuzz/journal_reader_fuzz) and the unit tests that run the same entries
// over mutated files, so the normal and sanitizer builds exercise them too.
//
// Each entry runs one input on its own in-memory file system
// (TzkFaultFileSystem, installed for the call) with the storage started
// (zkStorageStartup; nested, so it only counts when the caller keeps the
// storage started, as the fuzz targets do).
// Damaged input may end an operation only with a coded engine error
// (EzkBaseException), which the entry swallows. Everything else passes on:
// a crash, a sanitizer report, an assertion (EAssertionFailed), a foreign
// exception, or EzkFuzzFinding for a broken invariant the entry checks
// itself. Both return 0.
//
// Threads: an entry installs its file system process-wide for its duration;
// run one entry at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zkllSysUtils.h"

// A broken invariant found by a fuzz entry (not an engine error).
ZK_DECLARE_EXCEPTION(EzkFuzzFinding, Exception);

// `data` is written as a table file, opened and its header structures and
// streams read. When the input ends with a control byte (its size is one
// more than a multiple of 512) whose bit 0 is set, blocks are then
// allocated and freed, streams written and deleted and a sub-header created
// in one transaction, which is committed (rolled back when a step fails),
// and what was committed is opened again.
int zkTableFileOpenFuzzEntry(const uint8_t* data, size_t size);

// `data` patches the data blocks of a valid workload table
// (zksrTableWorkload), made once per process: byte 0 chooses the layout
// (bit 0: variable records with segmented BLOBs, else static records with
// simple BLOBs) and whether changes follow (bit 1); then patches of 5 + n
// bytes each: the kind of block (mod 5: any block but 0, record blocks,
// heap map blocks, BLOB blocks, index nodes), which block of that kind
// (mod their count), a UInt16 offset (mod the usable size), n (1..32) and
// the n bytes. The table is opened and read whole through the engines; the
// checker is the oracle: content other than the sound table's is a finding
// unless an engine error ends the read, the checker reports damage, or
// the content is the sound one once the patched bytes that lie in stored
// values (payload) are left out. With bit 1 inserts, updates and deletes
// follow in a transaction that is committed, then the checker runs again.
int zkTableBlocksFuzzEntry(const uint8_t* data, size_t size);

// `data` is a journal file "1.n$2" in a folder beside another one: it is
// read through with the journal reader, then the folder is recovered.
// Findings: the reader does not advance, or anything outside the folder
// being recovered was written, created or removed.
int zkJournalReaderFuzzEntry(const uint8_t* data, size_t size);
