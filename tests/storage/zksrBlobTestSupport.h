// Test support for the BLOB engines and handlers: a table file on the fault
// file system with a dictionary whose BLOB descriptor names the engine under
// test, helpers to read whole BLOBs and to count the engine's blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllStreams.h"
#include "zksdDataDictionary.h"
#include "zkseTableFileTestSupport.h"
#include "zksrBlobEngineBase.h"

class BlobEngineTest : public TableFileTest {
 protected:
  ~BlobEngineTest() override;

  // Creates "/data/t.zk1" (4 KiB blocks) and the engine named `engineName`
  // inside a committed transaction.
  void SetUpTable(const std::string& engineName);
  // Closes the engine and the file, opens both again (the engine without a
  // transaction, as for an existing file).
  void ReopenTable();

  // The whole BLOB as the transaction sees it (no link callback).
  std::vector<uint8_t> ReadAll(TzkBaseTransaction* t, TzkBlobNumber blobNr);
  uint32_t Length(TzkBaseTransaction* t, TzkBlobNumber blobNr);
  std::vector<uint8_t> ReadRange(TzkBaseTransaction* t, TzkBlobNumber blobNr, uint32_t offset, uint32_t count);
  // Blocks of the file whose signature is one of the BLOB engines' ("ZKHD",
  // "ZKHM", "ZKBH").
  int32_t CountEngineBlocks(TzkBaseTransaction* t);

  std::unique_ptr<TzkDataDictionary> dictionary_;
  TzkBaseFile* file_ = nullptr;
  std::unique_ptr<TzkBaseBlobEngine> engine_;
};

// Bytes of a deterministic pattern: byte i of stream `seed`.
std::vector<uint8_t> zkBlobPattern(size_t count, uint32_t seed);
