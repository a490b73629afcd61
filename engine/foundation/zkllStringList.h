// TStringList: the run-time's list of text lines, used by the engine for
// info lists, settings and name=value data.
//
// Lines of the form "name=value" can be read and written by name; names are
// compared without regard to ASCII case unless CaseSensitive is set. A sorted
// list keeps its lines in order and applies the Duplicates rule on Add.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList {
 public:
  TStringList() = default;

  int Count() const noexcept { return static_cast<int>(items_.size()); }
  bool Empty() const noexcept { return items_.empty(); }
  const std::string& Get(int index) const;
  const std::string& operator[](int index) const { return Get(index); }
  void Put(int index, std::string s);

  // Adds a line; returns its index (in a sorted list, the sorted position;
  // with dupIgnore an existing equal line's index).
  int Add(std::string s);
  void Insert(int index, std::string s);
  void Delete(int index);
  void Clear() noexcept { items_.clear(); }
  // Room for `count` lines without a new block while they are added.
  void Reserve(size_t count) { items_.reserve(count); }
  void Assign(const TStringList& other) { items_ = other.items_; }

  int IndexOf(std::string_view s) const;
  // Binary search in a sorted list: true when found; index is the position
  // found or the insertion point.
  bool Find(std::string_view s, int& index) const;

  // name=value access.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  std::string Values(std::string_view name) const;
  // Sets the value under a name; an empty value deletes the line.
  void SetValue(std::string_view name, std::string_view value);
  int IndexOfName(std::string_view name) const;

  // The lines joined with CRLF after each line; SetText splits at CR, LF or
  // CRLF.
  std::string Text() const;
  void SetText(std::string_view text);
  // Comma-separated, lines with blanks, commas or quotes double-quoted.
  std::string CommaText() const;

  bool Sorted() const noexcept { return sorted_; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const noexcept { return duplicates_; }
  void SetDuplicates(TDuplicates value) noexcept { duplicates_ = value; }
  bool CaseSensitive() const noexcept { return caseSensitive_; }
  void SetCaseSensitive(bool value);
  void Sort();

  std::vector<std::string>::const_iterator begin() const noexcept { return items_.begin(); }
  std::vector<std::string>::const_iterator end() const noexcept { return items_.end(); }

  bool operator==(const TStringList& other) const { return items_ == other.items_; }

 private:
  int CompareStrings(std::string_view a, std::string_view b) const noexcept;
  [[noreturn]] void IndexError(int index) const;

  std::vector<std::string> items_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

// ASCII case-insensitive three-way compare.
int zkCompareTextAscii(std::string_view a, std::string_view b) noexcept;
bool zkSameTextAscii(std::string_view a, std::string_view b) noexcept;
