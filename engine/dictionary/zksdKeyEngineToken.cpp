/*
 * Stores text tokens in fixed-size index keys and compares and decodes them, for two key layouts
 * that share one base class. Keys are filled through the BuildTokenKey methods, not from records:
 * both BuildKey overrides only return a code. StoreToken cuts a token to the maximum size, writes
 * its unit count and zero-fills the rest; the compares and readers later take the count through
 * StoredCount before touching the units. Bit-array keys add a segment in front and can add an
 * extractor number, both part of the order, while main-index keys can carry a location that the
 * compare leaves out.
 */
#include "zksdKeyEngineToken.h"
#include "zksdStartupInternal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "zkllBde.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zksdKeyFieldEngineBase.h"

namespace {

// Held across the class registration as well as the counter, so a second caller returns only after
// the first has finished registering.
std::mutex gKeyEngineTokenMutex;
int gKeyEngineTokenStarts = 0;  // guarded by gKeyEngineTokenMutex

// Bit-array key: segment, count, units, [extractor number].
constexpr size_t kBitSegment = 0;
constexpr size_t kBitCount = 2;
// The units field has room for the maximum token size whatever the token's length, so the
// extractor number sits at a fixed place: with a maximum of 32 units, at byte 4 + 2 * 32 = 68.
constexpr size_t kBitUnits = 4;
// Main-index key: count, units, [location at key length - 4].
constexpr size_t kMainCount = 0;
constexpr size_t kMainUnits = 2;

constexpr bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// Units are stored little-endian, two bytes each, so unit i starts at byte 2 * i of the units
// field.
char16_t UnitAt(const uint8_t* units, int32_t i) noexcept {
  return static_cast<char16_t>(zkLoadLE16(units + 2 * static_cast<size_t>(i)));
}

std::u16string UnitsToString(const uint8_t* units, int32_t count) {
  std::u16string text(static_cast<size_t>(count), u'\0');
  for (int32_t i = 0; i < count; ++i) text[static_cast<size_t>(i)] = UnitAt(units, i);
  return text;
}

// Called from the engines' base initializers, so a descriptor that is not for tokens throws before
// any part of the engine is built.
const TzkBaseTokenKeyDescriptor& TokenDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  const auto* token = dynamic_cast<const TzkBaseTokenKeyDescriptor*>(&descriptor);
  if (!token) throw EInvalidCast();
  return *token;
}

template <class Engine>
std::unique_ptr<TzkBaseKeyEngine> CreateEngine(const TzkBaseKeyDescriptor& descriptor) {
  return std::make_unique<Engine>(descriptor);
}

}  // namespace

// ---- Shared part ---------------------------------------------------------------------

const TzkBaseKeyEngine::TClass& TzkBaseTokenKeyEngine::StaticClassInfo() noexcept {
  // The empty ops give this class no create or check routine: it is only the parent that the two
  // concrete engines name in their own class info.
  static const TzkBaseKeyEngine::TClass info("TzkBaseTokenKeyEngine", &TzkBaseKeyEngine::StaticClassInfo(),
                                             TzkKeyEngineClassOps{});
  return info;
}

TzkBaseTokenKeyEngine::TzkBaseTokenKeyEngine(const TzkBaseTokenKeyDescriptor& descriptor)
    : TzkBaseKeyEngine(descriptor),
      maxTokenSize_(descriptor.GetMaxTokenSize()),
      locale_(descriptor.GetLocale()),
      flags_(descriptor.GetFlags()) {
  // A collator is fetched only for a nonzero locale. CompareCollated uses the pointer without a
  // test, so it may run only on an engine that has a locale.
  if (locale_ != 0) collator_ = &zkGetCollator(static_cast<TzkLCID>(locale_), static_cast<uint32_t>(flags_));
}

int32_t TzkBaseTokenKeyEngine::CutLength(std::u16string_view token) const noexcept {
  // The minimum is taken in size_t, before narrowing, so a very long token cannot overflow the
  // int32_t.
  int32_t n = static_cast<int32_t>(std::min(token.size(), static_cast<size_t>(maxTokenSize_)));
  // A cut must not leave half a surrogate pair. With a maximum of 4, three letters followed by a
  // pair (5 units) are first cut to 4; unit 3 is then a high surrogate, so 3 units remain. A token
  // that itself ends in a lone high surrogate loses it too.
  if (n > 0 && IsHighSurrogate(token[static_cast<size_t>(n - 1)])) --n;
  return n;
}

int32_t TzkBaseTokenKeyEngine::CutStoredCount(const uint8_t* units) const noexcept {
  // Longer than any stored token: cut where BuildTokenKey would have.
  int32_t cut = maxTokenSize_;
  // Applies the same surrogate rule as CutLength, so an overlong token in a key is compared at the
  // length that a stored one would have. It reads unit cut - 1, so the units field must hold the
  // full maximum size.
  if (cut > 0 && IsHighSurrogate(UnitAt(units, cut - 1))) --cut;
  return cut;
}

// Empty tokens are settled here without the collator: an empty one equals another empty one and
// sorts before every other token, whatever weight the collator would give that token's characters.
int TzkBaseTokenKeyEngine::CompareCollated(const uint8_t* t1, int32_t n1, const uint8_t* t2, int32_t n2) const {
  if (n1 == 0) return n2 > 0 ? -1 : 0;
  if (n2 == 0) return 1;
  return collator_->Compare(UnitsToString(t1, n1), UnitsToString(t2, n2));
}

void TzkBaseTokenKeyEngine::InitKey(void* key) const { std::memset(key, 0, static_cast<size_t>(GetKeyLength())); }

void TzkBaseTokenKeyEngine::StoreToken(uint8_t* count, uint8_t* units, std::u16string_view token,
                                       bool reverse) const noexcept {
  const int32_t n = CutLength(token);
  zkStoreLE16(count, static_cast<uint16_t>(n));
  // Clears the whole field, not just the tail, so that a reused key buffer keeps no units of a
  // longer earlier token.
  std::memset(units, 0, 2 * static_cast<size_t>(maxTokenSize_));
  for (int32_t i = 0; i < n; ++i) {
    int32_t target = i;
    if (reverse) {
      const char16_t c = token[static_cast<size_t>(i)];
      // Example with n = 4 and the token a, b, high, low: a goes to unit 3 and b to unit 2; at i =
      // 2 the high half goes to 4 - 2 - 2 = 0 and the low half to 1. The result is high, low, b,
      // a, which is still valid UTF-16. The extra ++i skips the low half already written.
      if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(token[static_cast<size_t>(i + 1)])) {
        // A pair moves as one character, its halves in their order.
        zkStoreLE16(units + 2 * static_cast<size_t>(n - 2 - i), c);
        zkStoreLE16(units + 2 * static_cast<size_t>(n - 1 - i), token[static_cast<size_t>(i + 1)]);
        ++i;
        continue;
      }
      target = n - 1 - i;
    }
    zkStoreLE16(units + 2 * static_cast<size_t>(target), token[static_cast<size_t>(i)]);
  }
}

// An empty token is handed out as a default-constructed variant, not as an empty string.
void TzkBaseTokenKeyEngine::TokenValue(const uint8_t* units, int32_t count, TzkVariant& value) {
  if (count == 0) {
    value = TzkVariant();
    return;
  }
  value = TzkVariant::FromWideString(UnitsToString(units, count));
}

// ---- Bit-array token keys ------------------------------------------------------------

const TzkBaseKeyEngine::TClass& TzkBitArrayTokenKeyEngine::StaticClassInfo() noexcept {
  static const TzkBaseKeyEngine::TClass info(
      "TzkBitArrayTokenKeyEngine", &TzkBaseTokenKeyEngine::StaticClassInfo(),
      TzkKeyEngineClassOps{&CreateEngine<TzkBitArrayTokenKeyEngine>, &TzkBitArrayTokenKeyEngine::CheckDescriptor});
  return info;
}

TzkBitArrayTokenKeyEngine::TzkBitArrayTokenKeyEngine(const TzkBaseKeyDescriptor& descriptor)
    : TzkBaseTokenKeyEngine(TokenDescriptor(descriptor)),
      perField_(static_cast<const TzkBitArrayTokenKeyDescriptor&>(descriptor).GetPerField()),
      reverse_(static_cast<const TzkBitArrayTokenKeyDescriptor&>(descriptor).GetReverse()) {
  CheckDescriptor(descriptor);
}

void TzkBitArrayTokenKeyEngine::CheckDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  TzkBaseKeyEngine::CheckDescriptor(descriptor);
  if (!dynamic_cast<const TzkBitArrayTokenKeyDescriptor*>(&descriptor)) throw EInvalidCast();
}

// A token key needs a segment and a token, which a record and RefNr do not supply here;
// BuildTokenKey is the way to fill one.
TzkErrorCode TzkBitArrayTokenKeyEngine::BuildKey(const void*, void*, bool, int64_t) const { return zkErrNotSupported; }

// Field count and partial length are ignored: bit-array keys are compared whole.
int TzkBitArrayTokenKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t, int32_t) const {
  return CompareKeysFull(key1, key2);
}

// Order is segment (unsigned), then token, then the extractor number when the key has one. Keys of
// one segment therefore lie together in the index, sorted by token within it.
int TzkBitArrayTokenKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  const uint16_t sa = zkLoadLE16(a + kBitSegment);
  const uint16_t sb = zkLoadLE16(b + kBitSegment);
  if (sa != sb) return sa < sb ? -1 : 1;
  const int c = CompareTokens(a + kBitUnits, StoredCount(a + kBitCount, a + kBitUnits), b + kBitUnits,
                              StoredCount(b + kBitCount, b + kBitUnits));
  if (c != 0 || !perField_) return c;
  const size_t at = kBitUnits + 2 * static_cast<size_t>(GetMaxTokenSize());
  // The extractor number is signed: stored bytes FF FF mean -1 and sort before 0, where an
  // unsigned compare would put them last.
  const auto fa = static_cast<int16_t>(zkLoadLE16(a + at));
  const auto fb = static_cast<int16_t>(zkLoadLE16(b + at));
  return fa < fb ? -1 : (fa > fb ? 1 : 0);
}

// Index -1 returns all elements as one array, in the order segment, token, extractor number. A
// token stored reversed comes back reversed, since nothing here turns it round.
void TzkBitArrayTokenKeyEngine::GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const {
  if (index < -1 || index >= ElementCount()) zkCheckError(zkErrInvalidDescriptorNumber);
  const auto* k = static_cast<const uint8_t*>(key);
  std::vector<TzkVariant> items(static_cast<size_t>(ElementCount()));
  items[0] = TzkVariant::FromInteger(zkLoadLE16(k + kBitSegment));
  TokenValue(k + kBitUnits, StoredCount(k + kBitCount, k + kBitUnits), items[1]);
  if (perField_) {
    const size_t at = kBitUnits + 2 * static_cast<size_t>(GetMaxTokenSize());
    items[2] = TzkVariant::FromInteger(static_cast<int16_t>(zkLoadLE16(k + at)));
  }
  if (index == -1) {
    value = TzkVariant::FromArray(std::move(items));
  } else {
    value = std::move(items[static_cast<size_t>(index)]);
  }
}

// The caller's buffer must hold the full key length, as the units field is always written to its
// maximum size. The extractor argument is dropped when the key has no place for it.
void TzkBitArrayTokenKeyEngine::BuildTokenKey(uint16_t segment, std::u16string_view token, void* key,
                                              int16_t extractor) const noexcept {
  auto* k = static_cast<uint8_t*>(key);
  zkStoreLE16(k + kBitSegment, segment);
  StoreToken(k + kBitCount, k + kBitUnits, token, reverse_);
  if (perField_) {
    zkStoreLE16(k + kBitUnits + 2 * static_cast<size_t>(GetMaxTokenSize()), static_cast<uint16_t>(extractor));
  }
}

// ---- Main-index token keys -----------------------------------------------------------

const TzkBaseKeyEngine::TClass& TzkMainIndexTokenKeyEngine::StaticClassInfo() noexcept {
  static const TzkBaseKeyEngine::TClass info(
      "TzkMainIndexTokenKeyEngine", &TzkBaseTokenKeyEngine::StaticClassInfo(),
      TzkKeyEngineClassOps{&CreateEngine<TzkMainIndexTokenKeyEngine>, &TzkMainIndexTokenKeyEngine::CheckDescriptor});
  return info;
}

TzkMainIndexTokenKeyEngine::TzkMainIndexTokenKeyEngine(const TzkBaseKeyDescriptor& descriptor)
    : TzkBaseTokenKeyEngine(TokenDescriptor(descriptor)),
      includeLocation_(static_cast<const TzkMainIndexTokenKeyDescriptor&>(descriptor).GetIncludeLocation()),
      tokenInfo_(*this, zktWideString, GetMaxTokenSize()),
      locationInfo_(*this, zktAutoInc, 4) {
  CheckDescriptor(descriptor);
  if (GetLocale() != 0) {
    // Carries the same locale and compare flags that the base class used to fetch its collator.
    localeDescriptor_ = std::make_unique<TzkLocaleDescriptor>(nullptr);
    localeDescriptor_->SetLocale(GetLocale());
    localeDescriptor_->SetCompareFlags(static_cast<uint32_t>(GetFlags()));
  }
}

TzkMainIndexTokenKeyEngine::~TzkMainIndexTokenKeyEngine() = default;

void TzkMainIndexTokenKeyEngine::CheckDescriptor(const TzkBaseKeyDescriptor& descriptor) {
  TzkBaseKeyEngine::CheckDescriptor(descriptor);
  if (!dynamic_cast<const TzkMainIndexTokenKeyDescriptor*>(&descriptor)) throw EInvalidCast();
}

// Leaves the key unwritten and returns 1, the code TzkRefKeyEngine::BuildKey gives for a record
// its filter rejects.
TzkErrorCode TzkMainIndexTokenKeyEngine::BuildKey(const void*, void*, bool, int64_t) const { return 1; }

// Only tokens count here, so two keys with the same token and different locations compare equal.
int TzkMainIndexTokenKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t,
                                            int32_t partialLength) const {
  const auto* a = static_cast<const uint8_t*>(key1);
  const auto* b = static_cast<const uint8_t*>(key2);
  int32_t na = StoredCount(a + kMainCount, a + kMainUnits);
  int32_t nb = StoredCount(b + kMainCount, b + kMainUnits);
  if (partialLength > 0) {
    int32_t cut = partialLength;
    // The cut is taken from one key's own token, which makes a prefix search: with "car" first and
    // "cargo" second, cut is 3, both sides shrink to "car" and the keys match. A plain partial
    // length of 4 would leave "car" against "carg".
    if (partialLength == zkPartialLengthOfFirst) cut = na;
    if (partialLength == zkPartialLengthOfSecond) cut = nb;
    na = std::min(na, cut);
    nb = std::min(nb, cut);
  }
  return CompareTokens(a + kMainUnits, na, b + kMainUnits, nb);
}

int TzkMainIndexTokenKeyEngine::CompareKeysFull(const void* key1, const void* key2) const {
  // A partial length of 0 skips the cut, so the whole tokens are compared.
  return CompareKeys(key1, key2, 0, 0);
}

void TzkMainIndexTokenKeyEngine::GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const {
  if (index < -1 || index >= GetFieldCount()) zkCheckError(zkErrInvalidDescriptorNumber);
  const auto* k = static_cast<const uint8_t*>(key);
  // The location is read from the last 4 bytes of the key, where BuildTokenKey puts it. Index -1
  // falls through with 0 and gives the token alone, not an array as in the bit-array engine.
  if (index == 1) {
    value = TzkVariant::FromInteger(zkLoadLEInt32(k + GetKeyLength() - 4));
    return;
  }
  TokenValue(k + kMainUnits, StoredCount(k + kMainCount, k + kMainUnits), value);
}

void TzkMainIndexTokenKeyEngine::BuildTokenKey(std::u16string_view token, int32_t location, void* key) const noexcept {
  auto* k = static_cast<uint8_t*>(key);
  StoreToken(k + kMainCount, k + kMainUnits, token, false);
  // Without a location field these bytes belong to other parts of the key, so the argument must be
  // ignored.
  if (includeLocation_) zkStoreLEInt32(k + GetKeyLength() - 4, location);
}

bool TzkMainIndexTokenKeyEngine::GetFieldData(int32_t index, std::string_view name, const void* buffer,
                                              int32_t& type, int32_t& units, bool& isNull, const void*& data) const {
  // A non-empty name wins over the index, and an unknown name becomes -1, which the range test
  // turns into false.
  if (!name.empty()) index = GetFieldIndex(name);
  if (index < 0 || index >= GetFieldCount()) return false;
  const auto* k = static_cast<const uint8_t*>(buffer);
  if (index == 0) {
    type = zktWideString;
    // This is the field's capacity, not the length of the token in this key. An empty token is
    // reported as NULL although data still points at its zeroed units; a null buffer still yields
    // the type and units.
    units = GetMaxTokenSize();
    isNull = !k || StoredCount(k + kMainCount, k + kMainUnits) == 0;
    data = k ? k + kMainUnits : nullptr;
  } else {
    type = zktAutoInc;
    units = 4;
    isNull = !k;
    data = k ? k + GetKeyLength() - 4 : nullptr;
  }
  return true;
}

int32_t TzkMainIndexTokenKeyEngine::GetFieldIndex(std::string_view name) const {
  if (zkSameClassName(name, kTokenFieldName)) return 0;
  if (includeLocation_ && zkSameClassName(name, kLocationFieldName)) return 1;
  return -1;
}

IzkFieldInfo* TzkMainIndexTokenKeyEngine::GetFieldInfo(int32_t index) const {
  // The infos are members of the engine, so the returned pointers end with it.
  if (index == 0) return const_cast<TFieldInfo*>(&tokenInfo_);
  if (index == 1 && includeLocation_) return const_cast<TFieldInfo*>(&locationInfo_);
  return nullptr;
}

void TzkMainIndexTokenKeyEngine::ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const {
  GetKeyFieldValue(buffer, index, value);
}

// ---- Registration --------------------------------------------------------------------

void zksdRegisterTokenKeyEngines() {
  std::lock_guard<std::mutex> guard(gKeyEngineTokenMutex);
  // Only the first of several starts registers the classes; later ones just raise the count.
  if (gKeyEngineTokenStarts++ > 0) return;
  try {
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkBitArrayTokenKeyEngine>();
    TzkBaseRegisterableEngine::RegisterEngineClass<TzkMainIndexTokenKeyEngine>();
  } catch (...) {
    --gKeyEngineTokenStarts;
    throw;
  }
}

void zksdUnregisterTokenKeyEngines() {
  std::lock_guard<std::mutex> guard(gKeyEngineTokenMutex);
  // A stop without a start does nothing, and the classes stay registered until the last user
  // stops.
  if (gKeyEngineTokenStarts == 0 || --gKeyEngineTokenStarts > 0) return;
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkMainIndexTokenKeyEngine>();
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkBitArrayTokenKeyEngine>();
}
