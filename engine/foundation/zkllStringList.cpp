/*
 * Keeps text lines in one vector and searches, edits, splits and joins them. Lookups, sorting and
 * the duplicate check all compare through CompareStrings, so the case setting decides both order
 * and equality. Binary search relies on the lines being in that order, which is why Put and Insert
 * refuse a sorted list and Add picks the position itself. The name=value calls work on the same
 * lines by splitting them at the equals sign.
 */
#include "zkllStringList.h"

#include <algorithm>
#include <cstring>

#include "zkllFormat.h"
#include "zkllSysUtils.h"

namespace {
// Folds A to Z only and ignores the locale; bytes of 128 and above pass unchanged, so accented
// letters in UTF-8 differ by case.
inline unsigned char LowerAscii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}
}  // namespace

int zkCompareTextAscii(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  // A run of equal bytes is skipped eight at a time (names that share a
  // long prefix: generated index and temporary table names); the word
  // that differs is then read byte by byte from its start.
  size_t i = 0;
  while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
  // Once a word differs, even only by case, the rest is read byte by byte to the end.
  for (; i < n; ++i) {
    // Equal bytes are equal letters: only differing ones are folded.
    if (a[i] == b[i]) continue;
    const unsigned char x = LowerAscii(static_cast<unsigned char>(a[i]));
    const unsigned char y = LowerAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first: "ab" before "ABC".
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool zkSameTextAscii(std::string_view a, std::string_view b) noexcept {
  // Names looked up are mostly spelt as stored: one block compare settles
  // those (long generated index names share their prefixes).
  return a.size() == b.size() && (a == b || zkCompareTextAscii(a, b) == 0);
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const noexcept {
  if (caseSensitive_) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return zkCompareTextAscii(a, b);
}

void TStringList::IndexError(int index) const {
  throw EStringListError(zkFormat(SListIndexError, index));
}

const std::string& TStringList::Get(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return items_[static_cast<size_t>(index)];
}

void TStringList::Put(int index, std::string s) {
  if (sorted_) throw EStringListError(SSortedListError);
  if (index < 0 || index >= Count()) IndexError(index);
  items_[static_cast<size_t>(index)] = std::move(s);
}

int TStringList::Add(std::string s) {
  if (!sorted_) {
    items_.push_back(std::move(s));
    return Count() - 1;
  }
  // Find sets index even when it fails; it is then the insertion point. An accepted duplicate goes
  // in before the first equal line.
  int index;
  if (Find(s, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError(SDuplicateString);
  }
  items_.insert(items_.begin() + index, std::move(s));
  return index;
}

void TStringList::Insert(int index, std::string s) {
  if (sorted_) throw EStringListError(SSortedListError);
  // An index equal to Count is valid here and appends.
  if (index < 0 || index > Count()) IndexError(index);
  items_.insert(items_.begin() + index, std::move(s));
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) IndexError(index);
  items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(std::string_view s) const {
  if (sorted_) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(items_[static_cast<size_t>(i)], s) == 0) return i;
  return -1;
}

// Needs lines ordered by CompareStrings. Searching b in a, b, b, c: mid 1 matches, so hi becomes
// 0; mid 0 is less, so lo becomes 1, the first b. A text above all lines gives Count.
bool TStringList::Find(std::string_view s, int& index) const {
  // Lower bound; with duplicates the first equal line is found.
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = CompareStrings(items_[static_cast<size_t>(mid)], s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

std::string TStringList::Names(int index) const {
  const std::string& line = Get(index);
  // The first equals sign splits the line: "a=b=c" has name "a" and value "b=c".
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& line = Get(index);
  const size_t eq = line.find('=');
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

// Scans from the front in sorted lists too, as the order covers whole lines. Lines without an
// equals sign never match.
int TStringList::IndexOfName(std::string_view name) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& line = items_[static_cast<size_t>(i)];
    const size_t eq = line.find('=');
    if (eq != std::string::npos && CompareStrings(std::string_view(line).substr(0, eq), name) == 0)
      return i;
  }
  return -1;
}

// A missing name and an empty value both give an empty string.
std::string TStringList::Values(std::string_view name) const {
  const int i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
  const int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line(name);
  line += '=';
  line += value;
  if (i >= 0 && !sorted_) {
    items_[static_cast<size_t>(i)] = std::move(line);
  } else {
    // In a sorted list the new value can change the line's place, so it is removed and added
    // again.
    if (i >= 0) Delete(i);
    Add(std::move(line));
  }
}

std::string TStringList::Text() const {
  size_t size = 0;
  for (const auto& s : items_) size += s.size() + 2;
  std::string out;
  out.reserve(size);
  for (const auto& s : items_) {
    out += s;
    out += "\r\n";
  }
  return out;
}

// A final line break adds no empty line, so "a\r\n" gives one line, while "a\n\nb" gives three.
// Lines go through Add, so a sorted list reorders them and applies its duplicate rule.
void TStringList::SetText(std::string_view text) {
  Clear();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != '\r' && text[j] != '\n') ++j;
    Add(std::string(text.substr(i, j - i)));
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') ++j;
    i = j;
  }
}

std::string TStringList::CommaText() const {
  std::string out;
  for (size_t k = 0; k < items_.size(); ++k) {
    const std::string& s = items_[k];
    if (k > 0) out += ',';
    // An empty line is written as "" to keep it visible between commas; control characters also
    // force quotes.
    const bool quote = s.empty() || s.find_first_of(" ,\"") != std::string::npos ||
                       std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Equal lines keep their relative order. The sorted flag is left alone, so later Adds to an
// unsorted list still append.
void TStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const std::string& a, const std::string& b) { return CompareStrings(a, b) < 0; });
}

void TStringList::SetSorted(bool value) {
  // Switching sorting on orders the lines but removes no duplicates already there.
  if (value && !sorted_) Sort();
  sorted_ = value;
}

void TStringList::SetCaseSensitive(bool value) {
  if (value == caseSensitive_) return;
  caseSensitive_ = value;
  // The other comparison can order lines differently: "B" precedes "a" only when case counts. Find
  // would miss lines without this new sort.
  if (sorted_) Sort();
}
