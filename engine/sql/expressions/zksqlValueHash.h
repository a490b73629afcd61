// Value hashing and the distinct-value set (part of unit zksqlCondExp).
//
// The hash of a text is taken over its sort key under (the locale id of the
// descriptor, or 0 for the default locale without one; its compare flags):
// the comparisons of zksqlValueCompare.h use the same collator, so two texts
// that compare equal under a non-zero locale have equal sort keys and equal
// hashes; with locale 0 texts compare by code unit, and equal texts still
// have equal keys. Sort keys are never truncated: a caller's buffer grows to
// the key's length. The query engine combines column hashes with XOR and
// passes one buffer that it reuses for every row.
//
// Numbers hash by value, as zkVarEqual compares them: a whole number in
// the 64-bit range (of any kind: the integer kinds, Boolean as 1 and 0,
// Currency, Single, Double, Date, the decimal kinds) as the low XOR high 32
// bits of its 64-bit form, any other real by the low XOR high 32 bits of its
// double; texts (wide, and 8-bit through their wide form) by sort key; byte
// arrays by every byte (zero bytes included, the sort-key step without its
// stop); Empty and Null 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zkllVariant.h"

class TzkLocaleDescriptor;

// Rotate left by one bit, then XOR each byte (unsigned), for each byte up
// to, not including, the first zero byte (a sort key's end) and within
// `length`; an empty key hashes to 0.
uint32_t zkHashSortKey(const uint8_t* bytes, size_t length) noexcept;
// `buffer` may be nullptr (a temporary key is used); otherwise it is reused.
uint32_t zkHashWideText(std::u16string_view text, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer);
// 8-bit text widened through the locale's default ANSI code page (the
// process default without a locale), then zkHashWideText.
uint32_t zkHashAnsiText(std::string_view text, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer);
// The value's 8-bit text form, then zkHashAnsiText.
uint32_t zkHashVariantAnsi(const TzkVariant& value, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer);
uint32_t zkHashVariant(const TzkVariant& value, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer);

// A fixed-size hash set of values: 967 chains, no growth. Two values are the
// same when they hash alike and are equal under zkVarEqual, except that two
// texts compare under the set's locale (by code unit without one). Owns its
// copies; does not own the locale, which must outlive the set. One thread.
class TzkSqlUniqueVariantList {
 public:
  static constexpr uint32_t BucketCount = 967;

  explicit TzkSqlUniqueVariantList(const TzkLocaleDescriptor* locale);
  TzkSqlUniqueVariantList(const TzkSqlUniqueVariantList&) = delete;
  TzkSqlUniqueVariantList& operator=(const TzkSqlUniqueVariantList&) = delete;
  ~TzkSqlUniqueVariantList();

  // True when the value was new and has been stored.
  bool Add(const TzkVariant& value);
  // Forgets every value; the set stays usable.
  void Clear() noexcept;

 private:
  struct TSqlHashEntry {
    std::unique_ptr<TSqlHashEntry> Next;
    TzkVariant Value;
  };

  bool SameValue(const TzkVariant& a, const TzkVariant& b) const;

  std::unique_ptr<TSqlHashEntry> buckets_[BucketCount];
  const TzkLocaleDescriptor* locale_;
  std::vector<uint8_t> keyBuffer_;
};
