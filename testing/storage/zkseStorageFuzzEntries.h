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
// streams read; then blocks are allocated and freed, streams written and
// deleted and a sub-header created in one transaction, which is committed
// (rolled back when a step fails), and what was committed is opened again.
int zkTableFileOpenFuzzEntry(const uint8_t* data, size_t size);

// `data` is a journal file "1.n$2" in a folder beside another one: it is
// read through with the journal reader, then the folder is recovered.
// Findings: the reader does not advance, or anything outside the folder
// being recovered was written, created or removed.
int zkJournalReaderFuzzEntry(const uint8_t* data, size_t size);
