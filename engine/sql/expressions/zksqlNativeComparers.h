// Native field comparers (part of unit zksqlCondExp): equality of two
// fields of the same type on the bytes their record buffers hold, without
// building values. Column-to-column comparisons (a join condition) make one
// per predicate; the caller owns it.
//
// Equality by stored layout (both fields of the same type):
//   Boolean         both bytes zero, or a set bit in common
//   Char, Byte, Int8                    1 byte
//   WideChar, Word16, Int16             2 bytes
//   Word32 (also AutoInc), Int32        4 bytes
//   Int64                               8 bytes
//   ShortString     the length byte and that many bytes
//   NullString      the bytes up to and including the terminating zero
//   WideString      the UTF-16 units up to and including the terminating zero
// Every other type gets no comparer: its values are compared instead.
// The comparers answer equality only, never an order; a NULL on either side
// answers UNKNOWN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zkllConst.h"

class TzkSqlFieldProxy;

// Truth values of SQL conditions.
enum TzkSqlTruth : uint8_t { stUnknown = 0, stFalse = 1, stTrue = 2 };

// Equality of two stored values of `type` (a type CreateNativeComparer
// serves) in buffers of the given lengths in bytes; false for the other
// types. A text that fills its buffer ends there; reads stay inside.
bool zkSqlStoredValuesEqual(TzkFieldType type, const uint8_t* left, size_t leftLength, const uint8_t* right,
                            size_t rightLength) noexcept;

class TzkSqlNativeComparer {
 public:
  // The fields are not owned.
  TzkSqlNativeComparer(TzkSqlFieldProxy* left, TzkSqlFieldProxy* right) noexcept : left_(left), right_(right) {}
  virtual ~TzkSqlNativeComparer() = default;
  TzkSqlNativeComparer(const TzkSqlNativeComparer&) = delete;
  TzkSqlNativeComparer& operator=(const TzkSqlNativeComparer&) = delete;

  virtual TzkSqlTruth Compare() const = 0;

 protected:
  TzkSqlTruth CompareAs(TzkFieldType type) const;

  TzkSqlFieldProxy* left_;
  TzkSqlFieldProxy* right_;
};

#define ZK_SQL_NATIVE_COMPARER(Name, Type)                                     \
  class Name : public TzkSqlNativeComparer {                                   \
   public:                                                                     \
    using TzkSqlNativeComparer::TzkSqlNativeComparer;                          \
    TzkSqlTruth Compare() const override { return CompareAs(Type); }           \
  }

ZK_SQL_NATIVE_COMPARER(TzkSqlBooleanComparer, zktBoolean);
ZK_SQL_NATIVE_COMPARER(TzkSqlCharComparer, zktChar);
ZK_SQL_NATIVE_COMPARER(TzkSqlWideCharComparer, zktWideChar);
ZK_SQL_NATIVE_COMPARER(TzkSqlByteComparer, zktByte);
ZK_SQL_NATIVE_COMPARER(TzkSqlWord16Comparer, zktWord16);
ZK_SQL_NATIVE_COMPARER(TzkSqlWord32Comparer, zktWord32);
ZK_SQL_NATIVE_COMPARER(TzkSqlInt8Comparer, zktInt8);
ZK_SQL_NATIVE_COMPARER(TzkSqlInt16Comparer, zktInt16);
ZK_SQL_NATIVE_COMPARER(TzkSqlInt32Comparer, zktInt32);
ZK_SQL_NATIVE_COMPARER(TzkSqlInt64Comparer, zktInt64);
ZK_SQL_NATIVE_COMPARER(TzkSqlShortStringComparer, zktShortString);
ZK_SQL_NATIVE_COMPARER(TzkSqlNullStringComparer, zktNullString);
ZK_SQL_NATIVE_COMPARER(TzkSqlWideStringComparer, zktWideString);

#undef ZK_SQL_NATIVE_COMPARER

// The comparer for two fields of the same type (chosen by the left field's
// type), nullptr when the type has none. ShortString and NullString fields
// get one only when both have the same locale id; WideString fields always.
std::unique_ptr<TzkSqlNativeComparer> CreateNativeComparer(TzkSqlFieldProxy* left, TzkSqlFieldProxy* right);
