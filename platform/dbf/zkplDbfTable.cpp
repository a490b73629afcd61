/*
 * Walks and edits the records of one table file through a single record buffer. Open takes the
 * lock, ReadHeader then checks the header and fills the field list and sizes, and First stands on
 * the first live record. From there row_ holds the bytes of record current_, and FieldText,
 * SetFieldText and Post work on that buffer at the offsets ReadHeader computed. A change runs
 * Edit, SetFieldText, Post and then DataSync; a move before Post drops it. When current_ equals
 * recordCount_ there is no row, which is also the state after Close.
 */
#include "zkplDbfTable.h"

#include <cstring>
#include <limits>

#include "zkllFormat.h"
#include "zksrFileSystem.h"

namespace {

// The lock covers every offset a file can have, so it conflicts with any
// other handle's lock on the file, whatever range that one takes.
constexpr int64_t kLockLength = std::numeric_limits<int64_t>::max();

// Built byte by byte, so the result depends on neither the host's byte order nor alignment: the
// bytes 0x41 0x01 give 0x0141, 321.
uint32_t ReadLe16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint32_t ReadLe32(const uint8_t* p) {
  // The casts come before the shifts because a uint8_t would otherwise be promoted to a signed
  // int, which a top byte of 0x80 or more shifted by 24 overflows.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytes outside a to z must match exactly, so the result does not depend on the locale.
bool SameNameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

TzkDbfTable::TzkDbfTable() = default;

TzkDbfTable::~TzkDbfTable() {
  // Close can pass on an error of the file layer, and an exception that leaves a destructor ends
  // the program.
  try {
    Close();
  } catch (...) {
    // A failing close of a handle that wrote nothing unsynced loses nothing.
  }
}

// The message uses fileName_, so Open has to set the name before it calls ReadHeader.
void TzkDbfTable::RaiseDamaged(const std::string& what) const {
  throw EzkDbfException(zkErrFileCorrupt, zkFormat("Table file \"%s\" is damaged: %s", fileName_, what));
}

void TzkDbfTable::RequireOpen() const {
  if (!file_) throw EzkDbfException(zkErrInvalidHandle, "The table is not open");
}

// The open check comes first because a closed table also satisfies Eof (0 >= 0) and would
// otherwise be reported as having no current row.
void TzkDbfTable::RequireRow() const {
  RequireOpen();
  if (Eof()) throw EzkDbfException(zkErrNoCurrentRecord, zkFormat("Table file \"%s\": no current row", fileName_));
}

void TzkDbfTable::Open(std::string_view path) {
  Close();
  TzkOpenOptions options;
  options.Access = TzkFileAccess::ReadWrite;
  options.Creation = TzkFileCreation::OpenExisting;
  std::unique_ptr<IzkFile> file = zkFileSystem().Open(path, options);
  fileName_ = file->Name();
  // Locked before the header is read, so another handle that takes the lock cannot change the
  // count or layout between the check and their use. On refusal file_ is still empty and the table
  // stays closed.
  if (!file->TryLock(0, kLockLength, TzkLockMode::Exclusive)) {
    const std::string name = fileName_;
    fileName_.clear();
    throw EzkDbfException(zkErrFileLocked, zkFormat("Table file \"%s\" is locked by another user", name));
  }
  // ReadHeader and First read through the member, so the handle moves there first; if either
  // raises, Close puts the table back into the closed state.
  file_ = std::move(file);
  try {
    ReadHeader();
    First();
  } catch (...) {
    Close();
    throw;
  }
}

void TzkDbfTable::Close() {
  editing_ = false;
  fields_.clear();
  row_.clear();
  recordCount_ = headerLength_ = recordLength_ = current_ = 0;
  fileName_.clear();
  if (!file_) return;
  // Taken out of the member first: if closing the file raises, the table already counts as closed
  // and a second Close does nothing.
  std::unique_ptr<IzkFile> file = std::move(file_);
  file->Close();
}

// Works on locals and assigns the members only after the last check, so a damaged header never
// leaves a half-filled layout behind.
void TzkDbfTable::ReadHeader() {
  const int64_t fileSize = file_->Size();
  if (fileSize < static_cast<int64_t>(HeaderSize)) RaiseDamaged("the header is cut short");
  uint8_t header[HeaderSize];
  file_->ReadExactAt(header, sizeof header, 0);
  const uint32_t recordCount = ReadLe32(header + 4);
  const uint32_t headerLength = ReadLe16(header + 8);
  const uint32_t recordLength = ReadLe16(header + 10);
  // At least the terminator follows the 32 fixed bytes.
  if (headerLength < HeaderSize + 1) RaiseDamaged(zkFormat("header length %u is too small", headerLength));
  if (headerLength > fileSize) RaiseDamaged(zkFormat("header length %u lies past the end of the file", headerLength));

  // The descriptors, up to the terminator, which must lie inside the header.
  std::string descriptors(headerLength - HeaderSize, '\0');
  file_->ReadExactAt(descriptors.data(), descriptors.size(), HeaderSize);
  const auto* bytes = reinterpret_cast<const uint8_t*>(descriptors.data());
  std::vector<TzkDbfField> fields;
  uint32_t pos = 0;
  uint64_t offset = 1;  // the deletion flag comes first
  while (pos < descriptors.size() && bytes[pos] != DescriptorEnd) {
    // A descriptor needs its 32 bytes and at least one more for the terminator. With header length
    // 97 there are 65 bytes, enough for two descriptors and the terminator; with 96 the second one
    // is refused.
    if (pos + DescriptorSize >= descriptors.size())
      RaiseDamaged(zkFormat("field descriptor %u runs past the header length %u", fields.size() + 1, headerLength));
    const uint8_t* d = bytes + pos;
    TzkDbfField field;
    // A name that fills its 11 bytes has no NUL and is taken whole.
    const void* nul = std::memchr(d, 0, 11);
    field.Name.assign(reinterpret_cast<const char*>(d),
                      nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - d) : 11);
    field.Type = static_cast<char>(d[11]);
    field.Length = d[16];
    field.Decimals = d[17];
    if (field.Length == 0) RaiseDamaged(zkFormat("field \"%s\" has the length 0", field.Name));
    field.Offset = static_cast<uint32_t>(offset);
    offset += field.Length;
    fields.push_back(std::move(field));
    pos += DescriptorSize;
  }
  if (pos >= descriptors.size()) RaiseDamaged("the field descriptors have no terminator inside the header");
  // After the loop the offset is one past the last field. Lengths 10 and 5 give the offsets 1 and
  // 11 and end at 16, which must be the record length; FieldText and SetFieldText rely on this to
  // stay inside row_.
  if (offset != recordLength)
    RaiseDamaged(zkFormat("record length %u differs from 1 + the field lengths (%u)", recordLength,
                          static_cast<uint32_t>(offset)));
  // Multiplied in 64 bits, since 70000 records of 65535 bytes already exceed 32 bits. A file
  // longer than this end is accepted.
  const uint64_t end = headerLength + static_cast<uint64_t>(recordCount) * recordLength;
  if (end > static_cast<uint64_t>(fileSize))
    RaiseDamaged(zkFormat("%u records of %u bytes from offset %u run past the end of the file (%d bytes)",
                          recordCount, recordLength, headerLength, fileSize));

  fields_ = std::move(fields);
  recordCount_ = recordCount;
  headerLength_ = headerLength;
  recordLength_ = recordLength;
}

int TzkDbfTable::FindField(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameNameAscii(fields_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

void TzkDbfTable::ReadCurrent() {
  row_.resize(recordLength_);
  // Needs current_ below recordCount_. With header length 97 and record length 16, record 3 starts
  // at 97 + 3 * 16 = 145.
  file_->ReadExactAt(row_.data(), recordLength_, headerLength_ + static_cast<int64_t>(current_) * recordLength_);
}

void TzkDbfTable::SeekLive(uint32_t record) {
  editing_ = false;
  for (current_ = record; current_ < recordCount_; ++current_) {
    ReadCurrent();
    // The first byte exists even in a table without fields, because the checked record length is
    // at least 1.
    if (row_[0] != DeletedFlag) return;
  }
  row_.clear();
}

void TzkDbfTable::First() {
  RequireOpen();
  SeekLive(0);
}

void TzkDbfTable::Next() {
  RequireOpen();
  // Stops here so that current_ never passes recordCount_.
  if (Eof()) return;
  SeekLive(current_ + 1);
}

std::string TzkDbfTable::FieldText(int field) const {
  RequireRow();
  if (field < 0 || static_cast<size_t>(field) >= fields_.size())
    throw EzkDbfException(zkErrInvalidParameter, zkFormat("Field index %d is out of range", field));
  const TzkDbfField& f = fields_[static_cast<size_t>(field)];
  std::string_view text(row_.data() + f.Offset, f.Length);
  const size_t last = text.find_last_not_of(' ');
  return std::string(last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1));
}

// Makes no second copy: SetFieldText changes row_ itself, so FieldText shows the new text before
// Post, and only reading the record again brings the old one back.
void TzkDbfTable::Edit() {
  RequireRow();
  editing_ = true;
}

void TzkDbfTable::SetFieldText(int field, std::string_view text) {
  RequireRow();
  if (!editing_) throw EzkDbfException(zkErrInvalidParameter, "The table is not in edit mode");
  if (field < 0 || static_cast<size_t>(field) >= fields_.size())
    throw EzkDbfException(zkErrInvalidParameter, zkFormat("Field index %d is out of range", field));
  const TzkDbfField& f = fields_[static_cast<size_t>(field)];
  if (f.Type != 'C')
    throw EzkDbfException(zkErrInvalidFieldType, zkFormat("Field \"%s\" of table file \"%s\" is not a character field",
                                                          f.Name, fileName_));
  if (text.size() > f.Length)
    throw EzkDbfException(zkErrInvalidParameter,
                          zkFormat("A text of %u characters does not fit field \"%s\" (%u) of table file \"%s\"",
                                   static_cast<uint32_t>(text.size()), f.Name, static_cast<uint32_t>(f.Length),
                                   fileName_));
  // Reached only after the checks, so a refused text leaves the row untouched. "Ann" in a field of
  // 10 becomes three letters and seven blanks, which also overwrites the rest of a longer old
  // text.
  char* dest = row_.data() + f.Offset;
  std::memcpy(dest, text.data(), text.size());
  std::memset(dest + text.size(), ' ', f.Length - text.size());
}

void TzkDbfTable::Post() {
  RequireRow();
  if (!editing_) throw EzkDbfException(zkErrInvalidParameter, "The table is not in edit mode");
  file_->WriteAt(row_.data(), recordLength_, headerLength_ + static_cast<int64_t>(current_) * recordLength_);
  // Cleared only after the write returned; if it raises, the edit stays pending and Post can be
  // called again.
  editing_ = false;
}

// Covers posted records only; a pending edit is still just in row_.
void TzkDbfTable::DataSync() {
  RequireOpen();
  file_->DataSync();
}
