#include "zksqlValueHash.h"

#include <bit>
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

uint32_t zkHashVariant(const TzkVariant& value, const TzkLocaleDescriptor* locale, std::vector<uint8_t>* buffer) {
  auto fold64 = [](uint64_t bits) { return static_cast<uint32_t>(bits) ^ static_cast<uint32_t>(bits >> 32); };
  if (value.IsByteArray()) return HashBytes(value.Bytes());
  switch (value.VarType() & varTypeMask) {
    case varSmallint:
      return static_cast<uint32_t>(static_cast<int32_t>(value.AsInt64()));
    case varBoolean:
      return value.AsBoolean() ? 0xFFFFFFFFu : 0u;
    case varInteger:
    case varLongWord:
      return static_cast<uint32_t>(value.AsInt64());
    case varSingle:
      return std::bit_cast<uint32_t>(value.AsSingle());
    case varDouble:
      return fold64(std::bit_cast<uint64_t>(value.AsDouble()));
    case varDate:
      return fold64(std::bit_cast<uint64_t>(value.AsDate()));
    case varCurrency:
      return fold64(static_cast<uint64_t>(value.AsCurrency().Raw));
    case varInt64:
      return fold64(static_cast<uint64_t>(value.AsInt64()));
    case varUInt64:
      return fold64(value.AsUInt64());
    case varShortInt:
      return static_cast<uint32_t>(static_cast<int32_t>(value.AsInt64()));
    case varByte:
    case varWord:
      return static_cast<uint32_t>(value.AsInt64());
    case varOleStr:
      return zkHashWideText(value.WideValue(), locale, buffer);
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
