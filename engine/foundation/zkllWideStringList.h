// Lists of UTF-16 strings whose order and lookup go through a pluggable
// comparer and whose stored strings pass through a pluggable transformer.
//
// `TzkWideStrings` is the abstract list: text, streams, files, copying and
// the update counter. `TzkWideStringList` keeps the strings with an object
// pointer each (not owned), optionally sorted with a duplicates rule.
//
// Transformation. Every string a list stores, and every key it searches for,
// is first passed through the transformer (none: unchanged), so a list with
// an upper-case transformer stores "ABC" for "abc" and finds it for "aBc".
// Order and equality are the comparer's (none: TzkWideStringByteComparer's
// order).
//
// Text. GetText joins the strings with U+2028 (LINE SEPARATOR); SetText
// splits at a zero character, LF, VT, FF, CR, U+2028 or U+2029, CR LF
// counting as one line end (a line end at the very end adds no empty line).
//
// Streams. Loading reads two bytes: FF FE (the UTF-16 little-endian
// byte-order mark) or FE FF (big-endian) make the rest of the stream UTF-16;
// otherwise the whole stream from its start position is UTF-16 when asked,
// else 8-bit text in the given code page. A stream of fewer than two bytes
// has no mark. An odd last byte of UTF-16 text is dropped. Saving writes the
// text as UTF-16 little-endian (with FF FE first when asked) or in a code
// page. Code page -1 (or 0) is the engine's default.
//
// The form property "WideStrings" (WriteData / ReadData) is the whole text
// as one wide-string value of the tagged format.
//
// Lists are not thread-safe; the caller guards a shared list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zkllMemoryManager.h"
#include "zkllStringList.h"
#include "zkllWideString.h"

class TStream;
class TReader;
class TWriter;

inline constexpr char16_t zkWideLineSeparator = 0x2028;
inline constexpr int zkDefaultListCodePage = -1;

class TzkWideStrings : public TzkPersistent {
 public:
  ~TzkWideStrings() override;

  // Copies the strings and objects of another wide list (this list's
  // transformer and order apply); anything else as the persistent base.
  void Assign(const TzkPersistent* source) override;
  // Copies an 8-bit list, converted from the default code page.
  void Assign(const TStringList& source);
  // Fills an 8-bit list with the strings converted to the default code page.
  void AssignTo(TStringList& dest) const;

  // Comparer and transformer (nil: the defaults above).
  const TzkRef<IzkWideStringComparer>& Comparer() const noexcept { return comparer_; }
  void SetComparer(TzkRef<IzkWideStringComparer> comparer) { comparer_ = std::move(comparer); }
  const TzkRef<IzkWideStringTransformer>& Transformer() const noexcept { return transformer_; }
  void SetTransformer(TzkRef<IzkWideStringTransformer> transformer) { transformer_ = std::move(transformer); }

  // Update brackets: SetUpdateState(true) when the first begins,
  // SetUpdateState(false) when the last ends.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const noexcept { return updateCount_; }

  virtual void SetUpdateState(bool updating);
  virtual int GetCapacity() const;
  virtual void SetCapacity(int capacity);
  virtual int GetCount() const = 0;
  virtual void Get(int index, TzkWideString& result) const = 0;
  virtual void Put(int index, std::u16string_view s) = 0;
  virtual void* GetObject(int index) const;
  virtual void PutObject(int index, void* object) = 0;
  virtual TzkWideString GetText() const;
  virtual void SetText(std::u16string_view text);
  virtual int CompareStrings(std::u16string_view a, std::u16string_view b) const;
  virtual void TransformString(std::u16string_view source, TzkWideString& result) const;
  virtual void Clear() = 0;
  virtual int Add(std::u16string_view s);
  virtual int AddObject(std::u16string_view s, void* object);
  virtual void Insert(int index, std::u16string_view s) = 0;
  virtual void Delete(int index) = 0;
  // Adds each string of an 8-bit list converted from `codePage`, inside one
  // update.
  virtual void AddStrings(const TStringList& list, int codePage = zkDefaultListCodePage);
  // Adds each string of a wide list with its object, inside one update.
  virtual void AddWideStrings(const TzkWideStrings& list);
  virtual void Exchange(int index1, int index2);
  virtual void Move(int curIndex, int newIndex);
  virtual void GetTextWithSeparator(std::u16string_view separator, TzkWideString& text) const;
  // The index of the first stored string equal to the transformed `s`, -1
  // when there is none.
  virtual int IndexOf(std::u16string_view s) const;
  virtual void LoadFromFile(const std::string& fileName, bool asUtf16, int codePage = zkDefaultListCodePage);
  virtual void LoadFromStream(TStream& stream, bool asUtf16, int codePage = zkDefaultListCodePage);
  virtual void SaveToFile(const std::string& fileName, bool asUtf16, int codePage = zkDefaultListCodePage,
                          bool withByteOrderMark = true);
  virtual void SaveToStream(TStream& stream, bool asUtf16, int codePage = zkDefaultListCodePage,
                            bool withByteOrderMark = true);

  int Count() const { return GetCount(); }
  TzkWideString Strings(int index) const;

  // The form property "WideStrings": written only when StoreData is true
  // (the list is not empty, or it differs from the ancestor's list).
  void WriteData(TWriter& writer) const;
  void ReadData(TReader& reader);
  bool StoreData(const TzkWideStrings* ancestor) const;
  bool Equals(const TzkWideStrings& other) const;

 protected:
  TzkWideStrings() = default;
  TzkWideStrings(const TzkWideStrings&) = delete;
  TzkWideStrings& operator=(const TzkWideStrings&) = delete;
  using TzkPersistent::AssignTo;

 private:
  TzkRef<IzkWideStringComparer> comparer_;
  TzkRef<IzkWideStringTransformer> transformer_;
  int updateCount_ = 0;
};

class TzkWideStringList : public TzkWideStrings {
 public:
  using TNotify = std::function<void(TzkWideStringList& sender)>;

  TzkWideStringList() = default;
  TzkWideStringList(TzkRef<IzkWideStringComparer> comparer, TzkRef<IzkWideStringTransformer> transformer);
  ~TzkWideStringList() override;

  void SetUpdateState(bool updating) override;
  int GetCapacity() const override { return static_cast<int>(items_.capacity()); }
  void SetCapacity(int capacity) override;
  int GetCount() const override { return static_cast<int>(items_.size()); }
  void Get(int index, TzkWideString& result) const override;
  void Put(int index, std::u16string_view s) override;
  void* GetObject(int index) const override;
  void PutObject(int index, void* object) override;
  void Clear() override;
  int Add(std::u16string_view s) override;
  void Insert(int index, std::u16string_view s) override;
  void Delete(int index) override;
  void Exchange(int index1, int index2) override;
  int IndexOf(std::u16string_view s) const override;

  // OnChange unless an update is running.
  virtual void Changed();
  // OnChanging unless an update is running.
  virtual void Changing();
  // Binary search for the transformed `s`: true when found; `index` is the
  // position found or the insertion point.
  virtual bool Find(std::u16string_view s, int& index) const;
  virtual void Sort();

  // The stored string (valid until the list changes).
  const TzkWideString& StringRef(int index) const;

  bool Sorted() const noexcept { return sorted_; }
  // Setting true sorts the list first.
  void SetSorted(bool value);
  TDuplicates Duplicates() const noexcept { return duplicates_; }
  void SetDuplicates(TDuplicates value) noexcept { duplicates_ = value; }

  TNotify OnChange;
  TNotify OnChanging;

 private:
  struct TItem {
    TzkWideString String;
    void* Object = nullptr;
  };

  void CheckIndex(int index) const;
  // Stores an already transformed string at `index`.
  void InsertTransformed(int index, TzkWideString s, void* object);
  // Binary search for an already transformed key.
  bool FindTransformed(std::u16string_view key, int& index) const;
  void Grow();
  void QuickSort(int left, int right);

  std::vector<TItem> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = dupIgnore;
};
