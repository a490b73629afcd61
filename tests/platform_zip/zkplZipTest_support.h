// What the zip writer's tests share: a unique temporary folder on the real
// disk, and the two outside readers that judge our archives - Debian's
// `unzip -t -P` and Python's zipfile module.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zksrStartup.h"

// One expected entry: its name in the archive (UTF-8) and the file on disk
// whose bytes, CRC and modification time it must have (OS path, UTF-8).
struct TzkExpectedEntry {
  std::string Name;
  std::string OsPath;
};

// A fresh folder under the system temporary folder, removed with its
// content at the end of the test.
class TzkZipTempFolder {
 public:
  TzkZipTempFolder();
  ~TzkZipTempFolder();
  TzkZipTempFolder(const TzkZipTempFolder&) = delete;
  TzkZipTempFolder& operator=(const TzkZipTempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Outcome of one outside reader: its exit status and what it printed.
struct TzkOracleResult {
  int Status = -1;
  std::string Output;
  bool Ok() const { return Status == 0; }
};

// `unzip -t -P <password> <archive>`.
TzkOracleResult zkUnzipTest(const std::string& workFolder, const std::string& archive, const std::string& password);
// Python's zipfile: the entries' names in this order, each entry's bytes,
// CRC-32 and DOS time equal to its file's (`checkTimes`), deflated and
// encrypted. With `expectBadPassword` it succeeds only when reading every
// entry fails.
TzkOracleResult zkPythonCheck(const std::string& workFolder, const std::string& archive, const std::string& password,
                              const std::vector<TzkExpectedEntry>& entries, bool checkTimes = true,
                              bool expectBadPassword = false);

std::vector<uint8_t> zkRandomData(size_t size, uint32_t seed);
// Data that deflates like table files: repeated records with a counter.
std::vector<uint8_t> zkTableLikeData(size_t size, uint32_t seed);
