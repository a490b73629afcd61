#include "zksqlValueHash.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "zkllLanguage.h"
#include "zkllVariantOps.h"
#include "zksdDataDictionary.h"
#include "zksqlValueCompare.h"

uint32_t zkHashSortKey(const uint8_t* bytes, size_t length) noexcept {
  uint32_t h = 0;
  for (size_t i = 0; i < length && bytes[i] != 0; ++i) h = std::rotl(h, 1) ^ bytes[i];
  return h;
}

namespace {

// The sort-key step over every byte, zero bytes included: byte arrays are
// data, not keys, and equal arrays must hash alike whatever they hold.
uint32_t HashBytes(const std::vector<uint8_t>& bytes) noexcept {
  uint32_t h = 0;
  for (const uint8_t b : bytes) h = std::rotl(h, 1) ^ b;
  return h;
}

}  // namespace

uint32_t zkHashWideText(std::u16string_view text, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer) {
  const TzkLCID lcid = locale != nullptr ? locale->GetLocale() : 0;
  const uint32_t flags = locale != nullptr ? locale->GetCompareFlags() : 0;
  const TzkCollator& collator = zkSqlCollator(lcid, flags);
  std::vector<uint8_t> local;
  std::vector<uint8_t>& key = buffer != nullptr ? *buffer : local;
  collator.SortKeyInto(text, key);
  return zkHashSortKey(key.data(), key.size());
}

namespace {

int AnsiCodePage(const TzkLocaleDescriptor* locale) {
  const int page = locale != nullptr ? locale->GetDefaultCodePage() : 0;
  return page != 0 ? page : CP_ACP;
}

}  // namespace

uint32_t zkHashAnsiText(std::string_view text, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer) {
  return zkHashWideText(zkAnsiToWide(text, AnsiCodePage(locale)), locale, buffer);
}

uint32_t zkHashVariantAnsi(const TzkVariant& value, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer) {
  const std::string text =
      locale != nullptr ? zkWideToAnsi(value.AsWideString(), AnsiCodePage(locale)) : value.AsAnsiString();
  return zkHashAnsiText(text, locale, buffer);
}

namespace {

uint32_t Fold64(uint64_t bits) noexcept { return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32); }

// A whole number in the 64-bit range hashes as its 64-bit form (two's
// complement below zero) whatever kind holds it; any other real by its
// double's bits. zkVarEqual compares numbers of every kind by value, so
// 7, 7.0, a Currency 7.0000 and a UInt64 7 must meet in one chain.
uint32_t HashReal(double d) noexcept {
  if (d == std::trunc(d) && d >= -0x1p63 && d < 0x1p64)
    return Fold64(d < 0x1p63 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d));
  return Fold64(std::bit_cast<uint64_t>(d));
}

}  // namespace

uint32_t zkHashVariant(const TzkVariant& value, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer) {
  if (value.IsByteArray()) return HashBytes(value.Bytes());
  switch (value.VarType() & varTypeMask) {
    case varShortInt:
    case varByte:
    case varSmallint:
    case varWord:
    case varInteger:
    case varLongWord:
    case varInt64:
      return Fold64(static_cast<uint64_t>(value.AsInt64()));
    case varUInt64:
      return Fold64(value.AsUInt64());
    case varBoolean:  // compared as 1 and 0
      return value.AsBoolean() ? 1u : 0u;
    case varCurrency: {
      const int64_t raw = value.AsCurrency().Raw;
      // A whole amount as its integer; a fraction as the double it equals
      // (raw / scale, which is that double's exact value when one does).
      if (raw % zkCurrencyScale == 0) return Fold64(static_cast<uint64_t>(raw / zkCurrencyScale));
      return HashReal(static_cast<double>(raw) / static_cast<double>(zkCurrencyScale));
    }
    case varSingle:
      return HashReal(static_cast<double>(value.AsSingle()));
    case varDate:
      return HashReal(value.AsDate());
    case varDouble:
    case varDecimal:
    case varFMTBcd:
      return HashReal(value.AsDouble());
    case varOleStr:
      return zkHashWideText(value.WideValue(), locale, buffer);
    case varString:  // compared through its wide form
      return zkHashWideText(value.AsWideString(), locale, buffer);
    default:
      return 0;
  }
}

// ---- Distinct-value set --------------------------------------------------------------

TzkSqlUniqueVariantList::TzkSqlUniqueVariantList(const TzkLocaleDescriptor* locale) : locale_(locale) {}

TzkSqlUniqueVariantList::~TzkSqlUniqueVariantList() { Clear(); }

void TzkSqlUniqueVariantList::Clear() noexcept {
  // Unlinked one by one: a long chain must not free itself recursively.
  for (auto& head : buckets_) {
    while (head) head = std::move(head->Next);
  }
}

bool TzkSqlUniqueVariantList::SameValue(const TzkVariant& a, const TzkVariant& b) const {
  const bool aText = a.VarType() == varOleStr || a.VarType() == varString;
  const bool bText = b.VarType() == varOleStr || b.VarType() == varString;
  if (aText && bText) {
    const std::u16string wa = a.VarType() == varOleStr ? a.WideValue() : a.AsWideString();
    const std::u16string wb = b.VarType() == varOleStr ? b.WideValue() : b.AsWideString();
    const TzkLCID lcid = locale_ != nullptr ? locale_->GetLocale() : 0;
    const uint32_t flags = locale_ != nullptr ? locale_->GetCompareFlags() : 0;
    return CompareWideText(wa, wb, lcid, flags) == zkCmpEqual;
  }
  // Values the operators cannot compare (a byte array beside a number) are
  // simply different.
  if (a.IsByteArray() != b.IsByteArray()) return false;
  try {
    return zkVarEqual(a, b);
  } catch (const EVariantError&) {
    return false;
  }
}

bool TzkSqlUniqueVariantList::Add(const TzkVariant& value) {
  const uint32_t bucket = zkHashVariant(value, locale_, &keyBuffer_) % BucketCount;
  for (const TSqlHashEntry* e = buckets_[bucket].get(); e != nullptr; e = e->Next.get())
    if (SameValue(e->Value, value)) return false;
  auto entry = std::make_unique<TSqlHashEntry>();
  entry->Value = value;
  entry->Next = std::move(buckets_[bucket]);
  buckets_[bucket] = std::move(entry);
  return true;
}
