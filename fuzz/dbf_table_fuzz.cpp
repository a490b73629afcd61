// Fuzz target of the older-format table class: the input is a ".DBF" file.
// It is opened from the in-memory file system, every live row's fields are
// read and the first character field of every live row is rewritten, then
// synced.
//
// A damaged file may fail only with EzkDbfException; anything else (a file
// layer error, which would mean a read past the file, another exception, a
// sanitizer report, a hang, a huge allocation) is a finding. So is a post
// that changes the file's size or touches bytes outside its record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "zkplDbfTable.h"
#include "zksrFaultFileSystem.h"
#include "zksrFileSystem.h"
#include "zksrStartup.h"
#include "zksrTableWorkload.h"

namespace {

TzkFaultFileSystem* gFs = nullptr;
constexpr const char* kPath = "/tmp/T.DBF";

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "dbf_table_fuzz: %s\n", what);
  __builtin_trap();
}

void Run(const uint8_t* data, size_t size) {
  zkWriteWholeFile(*gFs, kPath, std::vector<uint8_t>(data, data + size));
  TzkDbfTable table;
  try {
    table.Open(kPath);
  } catch (const EzkDbfException&) {
    return;
  }
  uint64_t fieldBytes = 1;
  int character = -1;
  for (size_t i = 0; i < table.Fields().size(); ++i) {
    const TzkDbfField& f = table.Fields()[i];
    Check(f.Offset == fieldBytes, "field offsets are not consecutive");
    fieldBytes += f.Length;
    if (character < 0 && f.Type == 'C') character = static_cast<int>(i);
  }
  // What the file must hold afterwards: the input with the posted field of
  // every live record replaced.
  std::vector<uint8_t> expected(data, data + size);
  const uint32_t headerLength = static_cast<uint32_t>(data[8]) | static_cast<uint32_t>(data[9]) << 8;
  for (table.First(); !table.Eof(); table.Next()) {
    for (size_t i = 0; i < table.Fields().size(); ++i) {
      const std::string text = table.FieldText(static_cast<int>(i));
      Check(text.size() <= table.Fields()[i].Length, "a field text longer than its field");
    }
    if (character < 0) continue;
    const TzkDbfField& f = table.Fields()[static_cast<size_t>(character)];
    const std::string text = std::string("{GUID}").substr(0, f.Length);
    table.Edit();
    table.SetFieldText(character, text);
    table.Post();
    Check(table.FieldText(character) == text, "a posted text does not read back");
    std::string padded = text;
    padded.resize(f.Length, ' ');
    const uint64_t at = headerLength + static_cast<uint64_t>(table.RecordNumber()) * fieldBytes + f.Offset;
    Check(at + f.Length <= size, "a live record lies past the end of the file");
    std::copy(padded.begin(), padded.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  }
  table.DataSync();
  table.Close();
  Check(zkReadWholeFile(*gFs, kPath) == expected, "posting changed bytes outside the posted fields");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zkStorageStartup();
  gFs = new TzkFaultFileSystem();
  zkSetFileSystem(gFs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Run(data, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dbf_table_fuzz: %s\n", e.what());
    __builtin_trap();
  }
  return 0;
}
