// The buffer manager's units, for callers that use the block cache and
// everything that moves blocks between it and the files. Each unit's
// header says what it guards and in which order its locks are taken:
//   zksrBlockCache         budget, LRU lists, eviction, temporary storage,
//                          release of pinned images (cache/)
//   zksrBufferManagerCore  TzkBufferManager, the one object callers use;
//                          block lookup (cache/)
//   zksrHostMemory         host memory figures for the budget (cache/)
//   zksrTableFile          TzkBaseFile, its write mutex, file classes,
//                          TzkBlockAccess (io/)
//   zksrFilePaths          path helpers (io/)
//   zksrTransaction        levels, transactions, snapshots, rollback (txn/)
//   zksrCommit             the phased outer commit and TzkFlushList (txn/)
//   zksrJournalEngineBase  the journal seam and recovery marks (journal/)
//   zksrHeaderFormats      the header-format seam and registry (format/)
//
// Locks of the buffer manager, in the order they are taken:
//   file write mutexes (by address) -> buffer manager padlock
// The flush thread's mutex, the recovery marks' and the header-format
// registry's mutexes are taken alone.
#pragma once

#include "zksrBlockCache.h"
#include "zksrBufferManagerCore.h"
#include "zksrCommit.h"
#include "zksrFilePaths.h"
#include "zksrHeaderFormats.h"
#include "zksrHostMemory.h"
#include "zksrJournalEngineBase.h"
#include "zksrTableFile.h"
#include "zksrTransaction.h"
