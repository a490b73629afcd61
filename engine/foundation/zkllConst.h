// Shared constants of the engine: the field types with their name tables,
// the lock kind names and the journal file extension.
//
// The enumerator names ("zktBLOB", "zktGUID", ...) are written into
// dictionary streams and appear in messages: they are stored identities and
// must not change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The type of a field, stored as one byte.
enum TzkFieldType : uint8_t {
  zktBoolean = 0,
  zktChar = 1,
  zktWideChar = 2,
  zktByte = 3,
  zktWord16 = 4,
  zktWord32 = 5,
  zktInt8 = 6,
  zktInt16 = 7,
  zktInt32 = 8,
  zktInt64 = 9,
  zktAutoInc = 10,
  zktSingle = 11,
  zktDouble = 12,
  zktExtended = 13,
  zktCurrency = 14,
  zktDate = 15,
  zktTime = 16,
  zktDateTime = 17,
  zktInterval = 18,
  zktBlob = 19,
  zktBlobMemo = 20,
  zktBlobGraphic = 21,
  zktByteArray = 22,
  zktShortString = 23,
  zktNullString = 24,
  zktWideString = 25,
  zktRecRev = 26,
  zktGuid = 27,
  zktBCD = 28,
  zktBlobWideMemo = 29,
  zktFmtBCD = 30,
};
inline constexpr int zkFieldTypeCount = 31;

inline constexpr bool zkIsValidFieldType(int type) noexcept { return type >= 0 && type < zkFieldTypeCount; }

// Name tables by type; a type outside 0..30 gives an empty name.
std::string_view zkFieldTypeEnumName(int type) noexcept;      // "zktBLOB"
std::string_view zkFieldTypeDisplayName(int type) noexcept;   // "BLOB"
std::string_view zkFieldTypeSqlName(int type) noexcept;       // "BINARY LARGE OBJECT"
std::string_view zkFieldTypeSqlVaryingName(int type) noexcept;  // "CHARACTER VARYING"
// The type of an enumerator name (compared ignoring ASCII case, as the
// stream reader's enumeration lookup does); false when unknown.
bool zkFieldTypeFromEnumName(std::string_view name, TzkFieldType& type) noexcept;

// ---- Type combination tables ---------------------------------------------------
//
// Two 31 x 31 tables indexed by (first type, second type), for the places
// where two types meet in one result: CASE branches, UNION columns, foreign
// keys. zkFieldTypeCompatibility is 1 when the pair may meet, else 0;
// zkFieldTypeResult is the type of the combined result (the first type for
// pairs that may not meet). Pairs meet only within a class:
// - numeric (AutoInc and RecRev ranging as unsigned 32-bit): equal types
//   stay; two integers give the smallest integer type holding both ranges
//   (Int64 last); an integer with Single or Double gives Double, with
//   Extended Extended; Currency with an integer Currency; BCD or FmtBCD with
//   an integer or Currency that BCD type; BCD with FmtBCD FmtBCD; any other
//   numeric pair Double;
// - strings (Char, WideChar, BlobMemo, ShortString, NullString, WideString,
//   BlobWideMemo): the string promotion table (not symmetric; see
//   docs/sql.md, "Type tables");
// - Date, Time, DateTime: equal stays, else DateTime;
// - Boolean only with Boolean; Interval only with Interval;
// - Blob, BlobGraphic, ByteArray: equal stays, different ones give Blob;
// - GUID with GUID, or with a string type giving that string type.
using TzkFieldTypeTable = std::array<std::array<uint8_t, zkFieldTypeCount>, zkFieldTypeCount>;
extern const TzkFieldTypeTable zkFieldTypeCompatibility;
extern const TzkFieldTypeTable zkFieldTypeResult;

// Lock kind names: by conflict kind 0 "unknown", 1 "record lock", 2 "read
// lock", 3 "write lock", 4 "transaction"; by request type (record, read,
// write lock) 0 "record lock", 1 "read lock", 2 "write lock". Out of range:
// empty.
std::string_view zkLockConflictKindName(int kind) noexcept;
std::string_view zkLockRequestTypeName(int type) noexcept;

// The extension of journal files ("<transaction number>.n$2").
inline constexpr std::string_view zkJournalFileExtension = "n$2";

// The exclusive share mode, the same value for files, databases and cursors
// (their other share modes differ and are declared with them).
inline constexpr uint8_t zkShareExclusive = 0;
