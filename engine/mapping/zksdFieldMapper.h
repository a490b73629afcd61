// The field mapper classes of the conversion matrix, and their registration.
//
// This header names the classes whose source is a Boolean, an integer, a
// floating-point, a Currency or BCD, or a date or time field. Each is
// registered for its row of the matrix:
//   Boolean, Byte, Word16, Word32 (also AutoInc and RecRev), Int8, Int16,
//   Int32, Int64, Single, Double, Extended, Currency (also BCD): the 21
//   scalar targets (Boolean, Char, WideChar, Byte, Word16, Word32, Int8,
//   Int16, Int32, Int64, AutoInc, Single, Double, Extended, Currency,
//   ByteArray, ShortString, NullString, WideString, RecRev, BCD);
//   Date, Time, DateTime: the 7 date targets (Date, Time, DateTime,
//   ByteArray, ShortString, NullString, WideString).
// Interval and FmtBCD fields appear in no pair: they cannot be converted.
//
// The mapper classes of character, text, GUID and byte-array sources belong
// to the same matrix and register through the same registry
// (TzkBaseFieldMapper::RegisterMapping) from their own units.
//
// Conversions (value v of the source; "checking" converters are chosen
// unless the descriptor asks for dlaBestFit):
//   - integers: clamped (best fit) or 10002 (checking) outside the target's
//     range; Int64 into Currency or a BCD field that cannot hold it: 10002
//     when checking, the clamped bound under best fit;
//   - floats: halves round to even; tolerances 1E-4 (Single), 1E-12
//     (Double), 1E-16 (Extended) for Boolean targets; NaN and infinities
//     give 10002 when checking, and under best fit NaN stores 0 and an
//     infinity the clamped bound (float-to-float widenings and copies keep
//     them);
//   - BCD targets: checking gives 10002 for any lost non-zero digit; best
//     fit cuts fraction digits beyond the scale and clamps a value beyond
//     the precision to the largest representable one (12345 into precision
//     4 gives 9999);
//   - number texts: at most 15 significant digits, the target locale's
//     decimal separator, fixed notation for magnitudes 1E-4 .. 1E15,
//     otherwise d.dddE[-]x; -0 prints as "0";
//   - date and time texts: the target locale's short date and long time
//     formats; day numbers outside 1 .. 3652059, negative times and times of
//     a day or more give 10002 when checking, and 1 (store NULL or the
//     default) under best fit;
//   - string targets: checking converters return 10002 for a text longer
//     than the capacity; best fit cuts it.
#pragma once

#include "zksdFieldMapperBase.h"

// Class records of the mapper classes (names as stored in no file; they
// identify the classes in the registry).
struct TzkBooleanMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkByte8Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkWord16Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkWord32Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkInt8Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkInt16Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkInt32Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkInt64Mapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkSingleMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkDoubleMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkExtendedMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkCurrencyMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkDateMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkTimeMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
struct TzkDateTimeMapper { static const TzkBaseFieldMapper::TClass& StaticClassInfo() noexcept; };
