// Field mappers with a BLOB on one side: BLOB to BLOB, text to BLOB and BLOB
// to text.
//
// A BLOB field holds only the 8-byte number of its BLOB (0: no BLOB), so
// these mappers work through the cursors of the two tables: they read the
// source BLOB through the source cursor and create and write the target BLOB
// through the target cursor (zksdAbstractCursor.h). Without both cursors a
// pair has no routine.
//
// Results beyond the text mappers' (0, 10002):
//   1 (zkFieldMapStoreNull)  nothing to convert: the source field holds BLOB
//                            number 0, the BLOB is empty, or the text is
//                            empty; the field mapper engine stores NULL or
//                            the default value, whatever the data-loss action;
//   any other code           a BLOB operation of a cursor failed; returned as
//                            the cursor reported it (message parked).
//
// Writing a new BLOB: CreateBlob, then one WriteBlob of all bytes. When the
// write fails the new BLOB is freed again (FreeBlob) and the write's code and
// message are returned, so a failed conversion leaves no orphan BLOB in the
// target table; the target field then holds number 0.
//
// Conversions:
//   BLOB to BLOB          the bytes copied unchanged, in 64 KiB pieces
//                         (BlobMemo -> BlobMemo re-encodes when both code
//                         pages are non-zero and differ; BlobMemo <->
//                         BlobWideMemo decode or encode with the memo's code
//                         page; a wide memo of odd size drops its last byte);
//   text to BLOB          the text's own length, bounded by its field: the
//                         bytes, re-encoded for a BlobMemo in another code
//                         page, decoded to UTF-16 for a BlobWideMemo, encoded
//                         with the memo's code page from a WideString;
//   BLOB to text          the BLOB's text (a NullString target reads up to
//                         the first zero byte, wide texts up to the first
//                         zero unit) handed to the text mapper of the pair
//                         (zksdFieldMapperText.h), which checks or cuts it
//                         against the target's capacity whatever the BLOB's
//                         length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zksdAbstractCursor.h"
#include "zksdFieldMapperText.h"

// What every BLOB mapper knows about its pair.
struct TzkBlobMapperContext {
  TzkAbstractCursor* sourceCursor = nullptr;
  TzkAbstractCursor* targetCursor = nullptr;
  TzkTextFieldFacts source;
  TzkTextFieldFacts target;
  int32_t sourceFieldNumber = 0;
  int32_t targetFieldNumber = 0;
  bool bestFit = false;
};

// BLOB to BLOB by copy; the base of the BLOB mappers.
class TzkBlobMapper : public TzkBaseFieldMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

  // Bytes copied per read and write.
  static constexpr uint32_t kCopyPiece = 65536;

 protected:
  // The whole source BLOB into `bytes` (fewer bytes when it ends early).
  [[nodiscard]] TzkErrorCode ReadSourceBlob(TzkBlobNumber number, std::string& bytes);
  // A new target BLOB with the bytes (no bytes: result 1, number 0).
  [[nodiscard]] TzkErrorCode WriteTargetBlob(std::string_view bytes, uint8_t* target);
  // The source BLOB copied into a new target BLOB.
  [[nodiscard]] TzkErrorCode CopyBlob(TzkBlobNumber number, uint8_t* target);
  static TzkBlobNumber SourceNumber(const uint8_t* source) noexcept;
  static void SetTargetNumber(uint8_t* target, TzkBlobNumber number) noexcept;
  // FreeBlob of a BLOB this mapper created, keeping the parked message of
  // the failure that made it necessary.
  void FreeCreated(TzkBlobNumber number) noexcept;

  TzkBlobMapperContext context_;
  std::string buffer_;  // reused between records
};

class TzkBlobMemoToBlobMemoMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobMemoToBlobMemoMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
  bool Translates() const noexcept { return translate_; }

 private:
  bool translate_;
};

class TzkBlobMemoToBlobWideMemoMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobMemoToBlobWideMemoMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
};

class TzkBlobWideMemoToBlobMemoMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobWideMemoToBlobMemoMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;
};

// ShortString, NullString and WideString to Blob, BlobMemo, BlobGraphic and
// BlobWideMemo.
class TzkTextToBlobMapper : public TzkBlobMapper {
 public:
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 protected:
  explicit TzkTextToBlobMapper(const TzkBlobMapperContext& context);
};

class TzkShortStringToBlobMapper : public TzkTextToBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkShortStringToBlobMapper(const TzkBlobMapperContext& context) : TzkTextToBlobMapper(context) {}
};

class TzkNullStringToBlobMapper : public TzkTextToBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkNullStringToBlobMapper(const TzkBlobMapperContext& context) : TzkTextToBlobMapper(context) {}
};

class TzkWideStringToBlobMapper : public TzkTextToBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkWideStringToBlobMapper(const TzkBlobMapperContext& context) : TzkTextToBlobMapper(context) {}
};

// Blob, BlobMemo and BlobGraphic to NullString (the text up to the first
// zero byte), ShortString (all bytes) and WideString (decoded with the BLOB
// field's code page); BlobWideMemo to ShortString, NullString and
// WideString.
class TzkBlobToNullStringMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobToNullStringMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  std::unique_ptr<TzkNullStringToNullStringMapper> text_;
};

class TzkBlobToShortStringMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobToShortStringMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  std::unique_ptr<TzkShortStringToShortStringMapper> text_;
};

class TzkBlobToWideStringMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobToWideStringMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  std::unique_ptr<TzkWideStringToWideStringMapper> text_;
};

class TzkBlobWideMemoToAnsiStringMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobWideMemoToAnsiStringMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  std::unique_ptr<TzkWideStringToAnsiStringMapper> text_;
};

class TzkBlobWideMemoToWideStringMapper : public TzkBlobMapper {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkBlobWideMemoToWideStringMapper(const TzkBlobMapperContext& context);
  [[nodiscard]] TzkErrorCode Convert(const uint8_t* source, uint8_t* target) override;

 private:
  std::unique_ptr<TzkWideStringToWideStringMapper> text_;
};
