/*
 * Low-level helpers for comparing values, handling bit arrays, checking object names, closing
 * descriptors, reading memory figures, and looking up locales and code pages by name. Many of them
 * work only on the buffers passed in and trust the caller's lengths. What lasts between calls is
 * two sorted name lists and the format-settings cache, each filled on first use and then handed
 * out by reference. A rejected object name is reported through a returned error code, whereas a
 * failed descriptor operation throws.
 */
#include "zkllUtils.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "zkllFormat.h"

// ---- Comparisons ------------------------------------------------------------

namespace {

// NaN equals NaN and sorts above every number, so CompareFloat(NaN, 5) is 1. With plain < and >
// alone, a NaN would compare equal to everything, and sorting would lose its consistent order.
template <class F>
int CompareFloat(F a, F b) noexcept {
  const bool nanA = std::isnan(a), nanB = std::isnan(b);
  if (nanA || nanB) return nanA == nanB ? 0 : (nanA ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Folds only a to z; bytes from 0x80 up stay as they are, so the result does not depend on a
// locale.
inline uint8_t FoldAsciiUpper(uint8_t c) noexcept { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

// Byte 0 holds the length and the characters start at index 1. Both lengths are cut to `maximum`,
// so a larger length byte cannot lead the loop past the field. When the common part is equal, the
// lengths decide: "AB" against "ABC" compares 2 with 3, but with a maximum of 2 both count as
// "AB". A negative maximum acts as 0.
template <bool IgnoreCase>
int CompareShort(const void* a, const void* b, int maximum) noexcept {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  const int max = std::max(maximum, 0);
  const int lenA = std::min<int>(pa[0], max);
  const int lenB = std::min<int>(pb[0], max);
  const int n = std::min(lenA, lenB);
  for (int i = 1; i <= n; ++i) {
    uint8_t ca = pa[i], cb = pb[i];
    if constexpr (IgnoreCase) {
      ca = FoldAsciiUpper(ca);
      cb = FoldAsciiUpper(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return zkCompareInteger(lenA, lenB);
}

}  // namespace

int zkCompareSingle(float a, float b) noexcept { return CompareFloat(a, b); }

int zkCompareDouble(double a, double b) noexcept { return CompareFloat(a, b); }

int zkCompareBytes(const void* a, const void* b, size_t length) noexcept {
  // memcmp must not be given null pointers even for zero bytes, so empty buffers are answered
  // here.
  if (length == 0) return 0;
  int r = std::memcmp(a, b, length);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int zkCompareShortString(const void* a, const void* b, int maximum) noexcept {
  return CompareShort<false>(a, b, maximum);
}

int zkCompareShortStringIC(const void* a, const void* b, int maximum) noexcept {
  return CompareShort<true>(a, b, maximum);
}

int zkCompareAnsiString(std::string_view a, std::string_view b) {
  return zkCompareStringA(LOCALE_SYSTEM_DEFAULT, 0, a, b);
}

// This is a match test, not an ordering: 0 means found and -1 means not found, and swapping the
// arguments does not negate the result. An empty part is found in any text.
int zkCompareContains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos ? 0 : -1;
}

bool zkSameByteArrays(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) noexcept { return a == b; }

// ---- Bit arrays ---------------------------------------------------------------

void zkClearAllBits(void* bits, int bitCount) noexcept {
  if (size_t n = zkBitArrayBytes(bitCount)) std::memset(bits, 0, n);
}

void zkSetAllBits(void* bits, int bitCount) noexcept {
  // Whole bytes are written, so any bits of the last byte beyond bitCount become ones too.
  if (size_t n = zkBitArrayBytes(bitCount)) std::memset(bits, 0xFF, n);
}

void zkOrBits(void* target, const void* source, int bitCount) noexcept {
  auto* t = static_cast<uint8_t*>(target);
  const auto* s = static_cast<const uint8_t*>(source);
  const size_t n = zkBitArrayBytes(bitCount);
  size_t i = 0;
  // Going through memcpy lets both arrays start at any address. For 11 bytes, one round handles 8
  // and the loop below does the other 3.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, t + i, 8);
    std::memcpy(&b, s + i, 8);
    a |= b;
    std::memcpy(t + i, &a, 8);
  }
  for (; i < n; ++i) t[i] |= s[i];
}

int zkFindFirstClearBit(const void* bits, int bitCount) noexcept {
  const auto* p = static_cast<const uint8_t*>(bits);
  const size_t n = zkBitArrayBytes(bitCount);
  size_t i = 0;
  // Whole 64-bit runs of ones are skipped eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Leaves i at the start of the run that holds a zero, so the byte loop finds it within eight
    // steps.
    if (w != ~uint64_t{0}) break;
  }
  for (; i < n; ++i) {
    if (p[i] != 0xFF) {
      // ~p[i] is widened to int, so the mask removes the ones above bit 7. The value is not zero
      // here, which __builtin_ctz requires. For i = 1 and byte 0x07, the masked value is 0xF8 with
      // 3 trailing zeros, giving index 11.
      const int index = static_cast<int>(i * 8) + __builtin_ctz(static_cast<unsigned>(~p[i]) & 0xFFu);
      // A clear bit past bitCount is only padding: index 11 with a bitCount of 10 gives -1. Later
      // bytes could only give higher indexes, so the search can end here.
      return index < bitCount ? index : -1;
    }
  }
  return -1;
}

// ---- Text and bytes -----------------------------------------------------------

TzkCharSet zkMakeCharSet(std::string_view chars) noexcept {
  TzkCharSet set;
  // The cast keeps bytes from 0x80 up from becoming negative, and so huge, indexes where char is
  // signed.
  for (char c : chars) set.set(static_cast<uint8_t>(c));
  return set;
}

// Splits at the first separator only and drops it: "a,b,c" at a comma gives "a" and "b,c". Without
// a separator, the whole text goes to `before` and `after` is emptied.
void zkSplitAtChars(std::string_view text, const TzkCharSet& separators, std::string& before,
                    std::string& after) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (separators.test(static_cast<uint8_t>(text[i]))) {
      before.assign(text.substr(0, i));
      after.assign(text.substr(i + 1));
      return;
    }
  }
  before.assign(text);
  after.clear();
}

// Each byte becomes the code unit of the same value, with no code page involved; the cast stops
// 0x80 from turning into 0xFF80. The target needs room for n units, and no terminator is added.
void zkBytesToWideChars(const char* text, char16_t* target, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) target[i] = static_cast<uint8_t>(text[i]);
}

// n counts 16-bit values, so 2 * n bytes are touched. Working by bytes needs no alignment, and a
// second call restores the data.
void zkSwapWordBytes(void* values, size_t n) noexcept {
  auto* p = static_cast<uint8_t*>(values);
  for (size_t i = 0; i < n; ++i) std::swap(p[2 * i], p[2 * i + 1]);
}

uint32_t zkHashBytes(const void* buffer, size_t length) noexcept {
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = (h << 4) + p[i];
    const uint32_t g = h & 0xF0000000u;
    // Folds the top four bits back into bits 4 to 7 before they are cleared: 0xA0000000 >> 24 is
    // 0xA0. The hash therefore stays below 2^28, and the next shift by 4 loses nothing.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// The dot is refused along with the path characters, so "data.bin" fails: only a bare name without
// extension or directory passes.
bool zkIsValidFileName(std::string_view name) noexcept {
  return !name.empty() && name.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

std::string zkFormatInt64Grouped(int64_t value) {
  return zkFormatGrouped(value, zkGetLocaleFormatSettings(LOCALE_SYSTEM_DEFAULT).ThousandSeparator);
}

// ---- Object names -------------------------------------------------------------

bool zkIsObjectNameChar(char c) noexcept {
  const auto u = static_cast<uint8_t>(c);
  if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) return true;
  // Space is accepted here; zkValidateObjectName refuses it at either end of a name.
  switch (u) {
    case ' ': case '!': case '#': case '$': case '%': case '&': case '(': case ')': case '+':
    case '-': case '.': case '@': case '[': case ']': case '^': case '_': case '{': case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Returns 0 for an acceptable name. The checks run in order and the first failure is the one
// reported, so a name that is both too long and has a bad character reports its length.
[[nodiscard]] TzkErrorCode zkValidateObjectName(std::string_view name, TzkErrorCode code, bool allowEmpty,
                                                bool allowDollar) {
  const std::string prefix = std::string(zkStdTextPlaceholder) + " ";
  // Must come first, because front() and back() below need at least one character.
  if (name.empty()) {
    if (allowEmpty) return 0;
    return EzkBaseException::ParkError(code, prefix + "Empty string is not allowed.");
  }
  if (name.front() == ' ' || name.back() == ' ')
    return EzkBaseException::ParkError(code, prefix + "Leading/trailing spaces are not allowed.");
  if (name.size() > static_cast<size_t>(zkMaxObjectNameLength))
    return EzkBaseException::ParkError(code, prefix + "Maximum length of 128 characters has been exceeded.");
  for (char c : name) {
    if (!zkIsObjectNameChar(c))
      return EzkBaseException::ParkError(code, prefix + "\"" + c + "\" is not a valid character.");
  }
  // '$' is an ordinary valid character elsewhere: "A$B" passes, while "$AB" needs allowDollar.
  if (name.front() == '$' && !allowDollar)
    return EzkBaseException::ParkError(code, prefix + "Reserved Identifier not allowed.");
  return 0;
}

// Cuts the name before replacing anything, since the cut itself can leave a space at the end. "
// a*b " becomes "_a_b_", while inner spaces stay. An empty name stays empty and a leading '$' is
// kept; whether those pass validation depends on allowEmpty and allowDollar.
std::string zkMakeValidObjectName(std::string_view name) {
  std::string s(name.substr(0, zkMaxObjectNameLength));
  for (char& c : s)
    if (!zkIsObjectNameChar(c)) c = '_';
  for (size_t i = 0; i < s.size() && s[i] == ' '; ++i) s[i] = '_';
  for (size_t i = s.size(); i > 0 && s[i - 1] == ' '; --i) s[i - 1] = '_';
  return s;
}

// ---- Handles ------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseHandleError(int err) {
  throw EzkBaseException::CreateOSError(11047, "[unknown]", err);
}

void CloseDescriptor(int fd) {
  // On Linux the descriptor is released even when close reports EINTR;
  // retrying could close a descriptor another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) RaiseHandleError(errno);
}

void CloseExchanging(int& handle, int replacement) {
  // The exchange gives the descriptor to just one of several threads closing the same variable;
  // the others see the replacement. It also means the variable is already reset if the close
  // throws. Both 0 and -1 count as no handle.
  const int old = std::atomic_ref<int>(handle).exchange(replacement);
  if (old != 0 && old != -1) CloseDescriptor(old);
}

}  // namespace

void zkCloseHandleVar(int& handle) { CloseExchanging(handle, -1); }

void zkCloseHandleVarZero(int& handle) { CloseExchanging(handle, 0); }

void zkSignalAndCloseEvent(int& handle) {
  const int old = std::atomic_ref<int>(handle).exchange(0);
  if (old == 0 || old == -1) return;
  // EAGAIN means the counter is saturated: the event is signalled already.
  if (::eventfd_write(old, 1) != 0 && errno != EAGAIN) {
    // Saved before close, which may overwrite errno. The descriptor is still closed on this path
    // so that it does not leak.
    const int err = errno;
    ::close(old);
    RaiseHandleError(err);
  }
  CloseDescriptor(old);
}

// ---- Memory status ------------------------------------------------------------

namespace {

// "Key:   1234 kB" lines of a /proc file, in bytes; missing keys stay 0.
std::map<std::string, uint64_t> ReadKbFile(const char* path) {
  std::map<std::string, uint64_t> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const char* p = line.c_str() + colon + 1;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it, so an older error would otherwise
    // make a good line look bad.
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 10);
    // Skips lines whose value is not a number, and numbers too large for the type.
    if (end == p || errno != 0) continue;
    // "MemFree: 16 kB" is stored as 16384, while a value without the unit, such as a count, is
    // stored unchanged.
    values[line.substr(0, colon)] = (line.find("kB", colon) != std::string::npos) ? v * 1024ull : v;
  }
  return values;
}

}  // namespace

bool zkGlobalMemoryStatus(TzkMemoryStatus& status) {
  status = TzkMemoryStatus{};
  auto mem = ReadKbFile("/proc/meminfo");
  if (mem.count("MemTotal")) {
    status.TotalPhys = mem["MemTotal"];
    // MemAvailable also counts cache the kernel can reclaim, so it is preferred; MemFree stands in
    // where the kernel does not report it. Looking up an absent key yields 0, so a missing swap
    // line adds nothing.
    status.AvailPhys = mem.count("MemAvailable") ? mem["MemAvailable"] : mem["MemFree"];
    status.TotalPageFile = status.TotalPhys + mem["SwapTotal"];
    status.AvailPageFile = status.AvailPhys + mem["SwapFree"];
  } else {
    // Used when /proc/meminfo gave no total. sysconf returns -1 on failure, so each value is
    // checked before the unsigned conversion. Swap is not known here, and the page file figures
    // equal the physical ones.
    const long page = ::sysconf(_SC_PAGESIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long avail = ::sysconf(_SC_AVPHYS_PAGES);
    if (page > 0 && pages > 0) status.TotalPhys = static_cast<uint64_t>(page) * static_cast<uint64_t>(pages);
    if (page > 0 && avail > 0) status.AvailPhys = static_cast<uint64_t>(page) * static_cast<uint64_t>(avail);
    status.TotalPageFile = status.TotalPhys;
    status.AvailPageFile = status.AvailPhys;
  }
  // Keeps the unsigned subtraction below from wrapping. With 8 GiB in total and 2 GiB available,
  // the load is 6 * 100 / 8 = 75.
  status.AvailPhys = std::min(status.AvailPhys, status.TotalPhys);
  if (status.TotalPhys > 0)
    status.MemoryLoad = static_cast<uint32_t>((status.TotalPhys - status.AvailPhys) * 100 / status.TotalPhys);
  // User address space of a 64-bit process (47 bits), less what it maps now.
  status.TotalVirtual = (uint64_t{1} << 47) - 0x10000;
  const uint64_t used = ReadKbFile("/proc/self/status")["VmSize"];
  status.AvailVirtual = used < status.TotalVirtual ? status.TotalVirtual - used : 0;
  status.AvailExtendedVirtual = 0;
  return true;
}

// ---- Locales and code pages ---------------------------------------------------

namespace {

// The one ordering for both sorting and searching the name lists; lower_bound works only if the
// two agree.
bool LessNoCase(std::string_view a, std::string_view b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return FoldAsciiUpper(static_cast<uint8_t>(x)) < FoldAsciiUpper(static_cast<uint8_t>(y));
  });
}

std::vector<TzkNamedNumber> SortedByName(std::vector<TzkNamedNumber> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const TzkNamedNumber& a, const TzkNamedNumber& b) { return LessNoCase(a.Name, b.Name); });
  return list;
}

// lower_bound yields the first entry not less than the name; the reversed test then proves the two
// equal apart from ASCII case. Returns -1 when there is no such entry.
int32_t FindByName(const std::vector<TzkNamedNumber>& list, std::string_view name) {
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const TzkNamedNumber& e, std::string_view n) { return LessNoCase(e.Name, n); });
  if (it != list.end() && !LessNoCase(name, it->Name)) return it->Number;
  return -1;
}

const std::u16string kUnknownName = u"<Unknown>";

}  // namespace

// Built once, on the first call; the language makes other threads wait for that. The list is not
// changed afterwards, so it can be read without a lock.
const std::vector<TzkNamedNumber>& zkGetLocaleList() {
  static const std::vector<TzkNamedNumber> list = [] {
    std::vector<TzkNamedNumber> v;
    for (const TzkLocaleInfo& info : zkKnownLocales()) v.push_back({info.Name, info.Lcid});
    return SortedByName(std::move(v));
  }();
  return list;
}

const std::vector<TzkNamedNumber>& zkGetCodePageList() {
  static const std::vector<TzkNamedNumber> list = [] {
    std::vector<TzkNamedNumber> v;
    for (const TzkCodePageInfo& info : zkKnownCodePages()) v.push_back({info.Name, info.CodePage});
    return SortedByName(std::move(v));
  }();
  return list;
}

bool zkIsKnownLocale(TzkLCID lcid) { return zkFindLocale(lcid) != nullptr; }

bool zkIsKnownCodePage(int codePage) {
  // CP_ACP and CP_THREAD_ACP stand for whichever page is the current default, not for a page of
  // their own, so they are refused before the lookup.
  return codePage != CP_ACP && codePage != CP_THREAD_ACP && zkFindCodePage(codePage) != nullptr;
}

TzkLCID zkLocaleFromName(std::string_view name) { return FindByName(zkGetLocaleList(), name); }

int zkCodePageFromName(std::string_view name) { return FindByName(zkGetCodePageList(), name); }

std::u16string zkLocaleToName(TzkLCID lcid) {
  const TzkLocaleInfo* info = zkFindLocale(lcid);
  return info ? zkAnsiToWide(info->Name, 1252) : kUnknownName;
}

std::u16string zkCodePageToName(int codePage) {
  // Also guarantees that the lookup below finds an entry, so its result can be dereferenced.
  if (!zkIsKnownCodePage(codePage)) return kUnknownName;
  return zkAnsiToWide(zkFindCodePage(codePage)->Name, 1252);
}

// ---- Format-settings cache ----------------------------------------------------

const TzkFormatSettings& zkGetLocaleFormatSettings(TzkLCID lcid) {
  // Entries live until the process ends (never destroyed, so a thread still
  // running at exit can use them); references handed out stay valid.
  static std::mutex* mutex = new std::mutex;
  static auto* cache = new std::map<TzkLCID, std::unique_ptr<const TzkFormatSettings>>;  // guarded by *mutex
  // A default id is resolved before it becomes the key, so it shares the entry of the locale it
  // stands for.
  TzkLCID id = zkConvertDefaultLocale(lcid);
  // An invalid id falls back to the calling thread's locale, so the answer can then differ between
  // threads.
  if (!zkIsValidLocale(id)) id = zkGetThreadLocale();
  // Held while the settings are read, so each locale is read by one thread at a time. The reading
  // code must not call this function, because std::mutex is not recursive.
  std::lock_guard<std::mutex> guard(*mutex);
  auto& slot = (*cache)[id];
  // If the read throws, the slot stays null and the next call tries again. A filled slot is never
  // replaced, which lets callers use the reference after the lock is released.
  if (!slot) slot = std::make_unique<const TzkFormatSettings>(zkReadLocaleFormatSettings(id));
  return *slot;
}
