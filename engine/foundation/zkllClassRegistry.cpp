/*
 * Stores class records in one vector sorted by zkCompareClassNames, the single ordering that
 * insertion and lookup share. LowerBound turns a name into a position: Add inserts there, while
 * IndexOf confirms a match for Find and RemoveName. Searches by record can't use that order, so
 * they scan the whole vector.
 */
#include "zkllClassRegistry.h"

#include <vector>

#include "zkllSysUtils.h"

int zkCompareClassNames(std::string_view a, std::string_view b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Unsigned bytes keep the order independent of char's signedness. Folding to upper case puts
    // '_' (0x5F) after the letters, so "aab" sorts before "a_b".
    const auto ca = static_cast<unsigned char>(zkAsciiUpper(a[i]));
    const auto cb = static_cast<unsigned char>(zkAsciiUpper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

size_t TzkClassRegistryCore::LowerBound(std::string_view name) const noexcept {
  size_t lo = 0, hi = entries_.size();
  // Names before lo are less than the argument and those from hi on are not, so an absent name
  // yields its insertion point, possibly size().
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (zkCompareClassNames(entries_[mid].name, name) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool TzkClassRegistryCore::Add(std::string_view name, const TzkClassInfo& cls,
                               TzkRegistryDuplicates dup) {
  const size_t at = LowerBound(name);
  if (at < entries_.size() && zkSameClassName(entries_[at].name, name)) {
    if (dup == TzkRegistryDuplicates::Ignore) return false;
    throw EStringListError(SDuplicateString);
  }
  // Inserting at the lower bound keeps the order, but shifts later entries, so positions obtained
  // earlier may go stale. Only the record's address is stored.
  entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), TEntry{std::string(name), &cls});
  return true;
}

ptrdiff_t TzkClassRegistryCore::IndexOf(std::string_view name) const noexcept {
  const size_t at = LowerBound(name);
  if (at < entries_.size() && zkSameClassName(entries_[at].name, name)) {
    return static_cast<ptrdiff_t>(at);
  }
  return -1;
}

const TzkClassInfo* TzkClassRegistryCore::Find(std::string_view name) const noexcept {
  const ptrdiff_t at = IndexOf(name);
  return at < 0 ? nullptr : entries_[static_cast<size_t>(at)].cls;
}

bool TzkClassRegistryCore::Contains(const TzkClassInfo& cls) const noexcept {
  for (const auto& e : entries_) {
    if (e.cls == &cls) return true;
  }
  return false;
}

size_t TzkClassRegistryCore::Remove(const TzkClassInfo& cls, bool withDescendants) {
  // Erasing preserves the relative order, so no re-sort is needed.
  return std::erase_if(entries_, [&](const TEntry& e) {
    return e.cls == &cls || (withDescendants && e.cls->InheritsFrom(cls));
  });
}

bool TzkClassRegistryCore::RemoveName(std::string_view name) {
  const ptrdiff_t at = IndexOf(name);
  if (at < 0) return false;
  entries_.erase(entries_.begin() + at);
  return true;
}

std::vector<std::string> TzkClassRegistryCore::Names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.name);
  return names;
}

std::string zkReplaceDescriptorName(std::string_view name, std::string_view with) {
  static constexpr std::string_view kWord = "Descriptor";
  std::string result;
  result.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    // Only the input is scanned, never the inserted text. "TzkKeyDescriptor" with "Engine" matches
    // at i = 6, where exactly 10 characters remain, and gives "TzkKeyEngine".
    if (name.size() - i >= kWord.size() && zkSameClassName(name.substr(i, kWord.size()), kWord)) {
      result += with;
      i += kWord.size();
    } else {
      result += name[i++];
    }
  }
  return result;
}
