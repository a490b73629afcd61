// Makes ".DBF" files for tests: the layout of docs/formats/dbf-table.md,
// written independently of the table class so that a fault in its reader is
// not mirrored here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct TzkDbfTestField {
  std::string Name;  // at most 11 characters
  char Type = 'C';
  uint8_t Length = 1;
  uint8_t Decimals = 0;
};

struct TzkDbfTestRow {
  std::vector<std::string> Values;  // one per field, blank-padded to its length
  bool Deleted = false;
};

// The whole file: header, descriptors, terminator, records, end marker 0x1A.
inline std::vector<uint8_t> zkMakeDbfFile(const std::vector<TzkDbfTestField>& fields,
                                          const std::vector<TzkDbfTestRow>& rows) {
  const size_t headerLength = 32 + 32 * fields.size() + 1;
  size_t recordLength = 1;
  for (const TzkDbfTestField& f : fields) recordLength += f.Length;
  std::vector<uint8_t> file(headerLength, 0);
  file[0] = 0x03;
  file[1] = 126;  // last update 2026-12-13
  file[2] = 12;
  file[3] = 13;
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(rows.size() >> (8 * i));
  file[8] = static_cast<uint8_t>(headerLength);
  file[9] = static_cast<uint8_t>(headerLength >> 8);
  file[10] = static_cast<uint8_t>(recordLength);
  file[11] = static_cast<uint8_t>(recordLength >> 8);
  for (size_t i = 0; i < fields.size(); ++i) {
    uint8_t* d = file.data() + 32 + 32 * i;
    if (fields[i].Name.size() > 11) throw std::invalid_argument("field name longer than 11");
    for (size_t k = 0; k < fields[i].Name.size(); ++k) d[k] = static_cast<uint8_t>(fields[i].Name[k]);
    d[11] = static_cast<uint8_t>(fields[i].Type);
    d[16] = fields[i].Length;
    d[17] = fields[i].Decimals;
  }
  file[headerLength - 1] = 0x0D;
  for (const TzkDbfTestRow& row : rows) {
    if (row.Values.size() != fields.size()) throw std::invalid_argument("row with a wrong number of values");
    file.push_back(row.Deleted ? '*' : ' ');
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string value = row.Values[i];
      if (value.size() > fields[i].Length) throw std::invalid_argument("value longer than its field");
      value.resize(fields[i].Length, ' ');
      file.insert(file.end(), value.begin(), value.end());
    }
  }
  file.push_back(0x1A);
  return file;
}
