// A small table class for the older-format appointment table of a hotel's
// local folder: open one ".DBF" file, walk its live rows, read any field as
// text and change character fields in place. The byte layout read and
// written is in docs/formats/dbf-table.md.
//
// What it does not do: no rows are appended or deleted, no field but a
// character field is written, and the memo and index files that may stand
// beside the table are neither read nor kept up to date (an index built over
// a changed field must be rebuilt by the hotel application).
//
// Distrust of the file. Open reads the 32-byte header and the field
// descriptors and checks every value against the file before any record is
// read: descriptors end with their terminator inside the header, the record
// length is 1 + the sum of the field lengths (so every field lies inside the
// record), and header length + record count * record length lies inside the
// file. A file that fails a check raises EzkDbfException (zkErrFileCorrupt)
// naming the file and the check; no read ever goes outside the file.
//
// Locking. Open takes an exclusive byte-range lock over the whole file
// through IzkFile::TryLock and holds it until Close, so two runs (or any
// other handle that locks the file through the file layer) never change the
// same table at once; a file locked by another handle raises
// EzkDbfException (zkErrFileLocked) naming the file.
//
// Durability. Post writes the changed record in place at once; the data is
// durable only after DataSync (the tool syncs each hotel's table when it is
// done with it). Close does not sync.
//
// Threads: one table object belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"

class IzkFile;

// Every error of the table class (damaged or locked file, misuse); file
// layer errors (open, read, write, sync) pass through as they are raised.
ZK_DECLARE_ENGINE_EXCEPTION(EzkDbfException, EzkBaseException);

// One field descriptor as read from the header.
struct TzkDbfField {
  std::string Name;      // up to the first NUL of the 11 name bytes
  char Type = 'C';       // the type letter at byte 11 ('C' character, ...)
  uint8_t Length = 0;    // byte 16
  uint8_t Decimals = 0;  // byte 17
  uint32_t Offset = 0;   // from the start of the record (after the deletion flag: 1 + earlier lengths)
};

class TzkDbfTable {
 public:
  // Fixed sizes of the layout.
  static constexpr uint32_t HeaderSize = 32;
  static constexpr uint32_t DescriptorSize = 32;
  static constexpr uint8_t DescriptorEnd = 0x0D;
  static constexpr char DeletedFlag = '*';

  TzkDbfTable();
  TzkDbfTable(const TzkDbfTable&) = delete;
  TzkDbfTable& operator=(const TzkDbfTable&) = delete;
  ~TzkDbfTable();

  // Opens the file at `path` (found without regard to letter case by the
  // file layer) for reading and writing, checks its header and locks it
  // (see above), and stands on the first live row. An open table is closed
  // first.
  void Open(std::string_view path);
  // Releases the lock and the file; pending edits are dropped. Does nothing
  // when closed.
  void Close();
  bool Active() const { return file_ != nullptr; }
  // The path as the file layer stores it (empty when closed).
  const std::string& FileName() const { return fileName_; }

  const std::vector<TzkDbfField>& Fields() const { return fields_; }
  // The index of the field named `name` (ASCII letters without regard to
  // case), -1 when there is none.
  int FindField(std::string_view name) const;
  // Records in the file, deleted ones included (the header's count).
  uint32_t RecordCount() const { return recordCount_; }

  // Moving over the live rows (deleted rows are skipped). After the last
  // one Eof is true and no row is current. Moving drops a pending edit.
  void First();
  void Next();
  bool Eof() const { return current_ >= recordCount_; }
  // The 0-based record number of the current row (tests, messages).
  uint32_t RecordNumber() const { return current_; }

  // The field's bytes in the current row with trailing blanks removed (a
  // field of blanks only reads as the empty text). No current row:
  // EzkDbfException.
  std::string FieldText(int field) const;

  // Starts changing the current row; SetFieldText then changes the row's
  // copy and Post writes the whole record back at its place (bytes of fields
  // not set are written as they were read). Only character fields can be
  // set; the text is padded with blanks to the field's length, and a longer
  // text is refused (EzkDbfException zkErrInvalidParameter), never cut.
  void Edit();
  void SetFieldText(int field, std::string_view text);
  void Post();
  bool Editing() const { return editing_; }

  // Makes the posted changes durable (IzkFile::DataSync).
  void DataSync();

 private:
  [[noreturn]] void RaiseDamaged(const std::string& what) const;
  void RequireOpen() const;
  void RequireRow() const;
  void ReadHeader();
  void ReadCurrent();
  // Moves to the first live record from `record` on.
  void SeekLive(uint32_t record);

  std::unique_ptr<IzkFile> file_;
  std::string fileName_;
  std::vector<TzkDbfField> fields_;
  uint32_t recordCount_ = 0;
  uint32_t headerLength_ = 0;
  uint32_t recordLength_ = 0;
  uint32_t current_ = 0;
  std::string row_;  // the current record's bytes (the edited copy while editing)
  bool editing_ = false;
};
