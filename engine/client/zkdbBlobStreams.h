// BLOB streams of the client dataset.
//
// A BLOB field's record holds only the BLOB's number (8 bytes, little
// endian; 0 or a null field: no BLOB); the contents live in the table's
// BLOB storage and are reached through the engine cursor. TzkBlobStream
// reads and writes them in chunks of at most zkBlobChunkSize bytes per
// engine call, follows the number of the record buffer it was opened on and
// creates the BLOB on the first write.
//
// Every stream is linked into its dataset's list of open streams (oldest to
// newest) for its whole life; while the list is not empty the dataset
// refuses state changes (TzkDataset::CheckNoBlobStreams).
//
// Reading retries: a BLOB read may fail because another cursor replaced or
// removed the BLOB after the record was read (15409, 15416, 15492, 15493,
// category $23). In read mode the stream then re-reads the record and,
// when its BLOB number changed, repeats the chunk with the new number; at
// most zkBlobReadRetries times per chunk (and per length request), after
// which the last code is raised, so a persistent error never loops.
#pragma once

#include <cstdint>
#include <memory>

#include "zkllStreams.h"
#include "zkplDB.h"
#include "zksdServerEngine.h"

class TzkDataset;

inline constexpr const char* SzkBlobFiltering = "No access to field whilst DataSet is being filtered";
inline constexpr const char* SzkBlobReadOnlyField =
    "The field is readonly but BLOB stream is being opened for read/write access";
inline constexpr const char* SzkBlobNotEditing =
    "The BLOB stream is being opened for read/write access but the DataSet is not being edited";
inline constexpr const char* SzkBlobNoBuffer = "No access to field buffer";

// Bytes per engine call of a BLOB transfer; 0 means unlimited. Process-wide.
extern uint32_t zkBlobChunkSize;
inline constexpr uint32_t zkDefaultBlobChunkSize = 524288;
// Repeats of one chunk (or length request) after a retryable error.
inline constexpr int zkBlobReadRetries = 3;

class TzkBaseBlobStream : public TStream {
 public:
  TzkBaseBlobStream(TBlobField* field, TBlobStreamMode mode);
  ~TzkBaseBlobStream() override;
  // Cuts the BLOB at the position.
  virtual void Truncate() = 0;

  TBlobField* Field() const noexcept { return field_; }
  TBlobStreamMode Mode() const noexcept { return mode_; }

 protected:
  TBlobStreamMode mode_;
  TBlobField* field_;
  int32_t fieldIndex_;  // 0-based engine field
  TzkDataset* dataset_;

 private:
  friend class TzkDataset;
  TzkBaseBlobStream* prev_ = nullptr;
  TzkBaseBlobStream* next_ = nullptr;
};

class TzkBlobStream;

// A memo's text as the platform's 8-bit text in the engine's default code
// page, over the stream of the BLOB as stored: UTF-16 for a wide memo,
// 8-bit text in the field's code page otherwise. A memo with neither (no
// code page) passes straight through. Reading converts the whole BLOB
// once; a written text is converted back and stored when the stream is
// destroyed (the BLOB then holds exactly the new text, nothing for an
// empty one).
class TzkMemoBlobStream : public TzkBaseBlobStream {
 public:
  TzkMemoBlobStream(TBlobField* field, std::unique_ptr<TzkBlobStream> inner, TBlobStreamMode mode);
  ~TzkMemoBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override;
  void Truncate() override;

 private:
  void Store();

  std::unique_ptr<TzkBlobStream> inner_;
  std::unique_ptr<TzkMemoryStream> converted_;  // the working stream when converting
  TStream* working_ = nullptr;
  bool isWide_ = false;
  uint16_t codePage_ = 0;
  bool modified_ = false;
};

// A read-only stream on a BLOB carried in the current entry of a block
// read's batch (gboBlobs): the record's BLOB field holds the batch offset
// of the BLOB's Int32 length word, its bytes follow. Writing modes are
// refused (10502); a null field reads as empty.
class TzkBlockModeBlobStream : public TzkBaseBlobStream {
 public:
  TzkBlockModeBlobStream(TBlobField* field, TBlobStreamMode mode);

  int64_t Read(void* buffer, int64_t count) override;
  // Writes nothing.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return length_; }
  void Truncate() override;

 private:
  const uint8_t* data_ = nullptr;
  int32_t length_ = 0;
  int32_t position_ = 0;
};

class TzkBlobStream : public TzkBaseBlobStream {
 public:
  // Refuses (EzkDatabaseError naming the field) a dataset in filter state;
  // for writing: a read-only field, the old value, a dataset not editing,
  // no record buffer. Write mode empties the BLOB at once.
  TzkBlobStream(TBlobField* field, bool readOldValue, TBlobStreamMode mode);
  // Marks the field modified (with a field-change event) when written.
  ~TzkBlobStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override;
  void Truncate() override;

 private:
  // Whether `code` may be cured by re-reading the record (read mode only).
  bool ShouldRetry(TzkErrorCode code) const noexcept;
  // Re-reads the record; true when the stream's BLOB number changed (then
  // stored in the stream's buffer). A record gone (8708, 8709) clears the
  // number and becomes `code`.
  bool RefreshBlobNr(TzkErrorCode& code);
  TzkBlobNumber BlobNr(bool& isNull) const;

  TRecordBuffer record_ = nullptr;
  bool opened_ = false;
  bool modified_ = false;
  bool readOldValue_ = false;
  uint32_t chunkSize_ = 0;
  int64_t position_ = 0;
};
