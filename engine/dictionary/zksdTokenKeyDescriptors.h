// Token key descriptors: the keys of full-text token indexes.
//
// A token index is an ordinary B*-tree index whose key holds a token (a
// word in UTF-16 code units) instead of field values. Its keys are never
// built from a record: the full-text engines build them from tokens through
// the token key engines (zksdKeyEngineToken). Two kinds
// (docs/formats/fulltext.md):
//
//   TzkBitArrayTokenKeyDescriptor    segment, N, token[MaxTokenSize],
//                                    [extractor number]
//                                    key length 2 x MaxTokenSize + 4 (+ 2
//                                    with PerField)
//   TzkMainIndexTokenKeyDescriptor   N, token[MaxTokenSize], [location]
//                                    key length 2 x MaxTokenSize + 2 (+ 4
//                                    with IncludeLocation)
//
// Neither key ever holds a NULL. Key lengths must fit the 16-bit key
// length of the index engines: MaxTokenSize is refused (10004 when set,
// 15498 when read) when negative or when the key would exceed 65535 bytes.
// Body in "DICT" after the key descriptor part: docs/formats/dict-stream.md.
#pragma once

#include <cstdint>

#include "zkllException.h"
#include "zksdDataDictionary.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBitArrayTokenKeyDescriptorException, EzkBaseKeyDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkMainIndexTokenKeyDescriptorException, EzkBaseKeyDescriptorException);

// What both token keys share: the token's size and its comparison.
class TzkBaseTokenKeyDescriptor : public TzkBaseKeyDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseKeyDescriptor::TClass)

  inline static constexpr int32_t kDefaultMaxTokenSize = 20;

  explicit TzkBaseTokenKeyDescriptor(TzkDictionaryItem* owner);

  int32_t GetMaxTokenSize() const noexcept { return maxTokenSize_; }
  // Writable check (15500), then the range check (10004).
  void SetMaxTokenSize(int32_t value);
  // The locale id of the token comparison, 0 for code-unit order.
  int32_t GetLocale() const noexcept { return locale_; }
  void SetLocale(int32_t value);
  // CompareStringW flags of the token comparison.
  int32_t GetFlags() const noexcept { return flags_; }
  void SetFlags(int32_t value);

  int32_t GetKeyLength() const override { return KeyLengthFor(maxTokenSize_); }
  int32_t GetKeyLengthIn(const TzkFieldsDescriptor*) const override { return GetKeyLength(); }
  bool KeyMayHaveNulls() const override { return false; }

  // Key bytes for a MaxTokenSize (64-bit: any stored value is measurable).
  virtual int64_t KeyLengthFor(int64_t maxTokenSize) const = 0;

 protected:
  // Whether MaxTokenSize gives a key length the index engines can keep.
  bool MaxTokenSizeFits(int64_t value) const { return value >= 0 && KeyLengthFor(value) <= 65535; }
  // MaxTokenSize as read from a stream: 15498 when out of range.
  void LoadMaxTokenSize(int32_t value);
  void LoadComparison(int32_t locale, int32_t flags) noexcept {
    locale_ = locale;
    flags_ = flags;
  }

 private:
  int32_t maxTokenSize_ = kDefaultMaxTokenSize;
  int32_t locale_ = 0;
  int32_t flags_ = 0;
};

// Keys of bit-array token indexes: (segment, token[, extractor number]).
class TzkBitArrayTokenKeyDescriptor : public TzkBaseTokenKeyDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseKeyDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBitArrayTokenKeyDescriptorException)

  explicit TzkBitArrayTokenKeyDescriptor(TzkDictionaryItem* owner);

  bool GetPerField() const noexcept { return perField_; }
  void SetPerField(bool value);
  // Tokens stored with their characters in reverse order (suffix search).
  bool GetReverse() const noexcept { return reverse_; }
  void SetReverse(bool value);

  int64_t KeyLengthFor(int64_t maxTokenSize) const override { return 2 * maxTokenSize + 4 + (perField_ ? 2 : 0); }

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  bool perField_ = false;
  bool reverse_ = false;
};

// Keys of main-index token indexes: (token[, location]).
class TzkMainIndexTokenKeyDescriptor : public TzkBaseTokenKeyDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseKeyDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkMainIndexTokenKeyDescriptorException)

  // The first engine version that reads IncludeLocation (format 2).
  inline static constexpr int kIncludeLocationEngineVersion = 20700;

  explicit TzkMainIndexTokenKeyDescriptor(TzkDictionaryItem* owner);

  bool GetIncludeLocation() const noexcept { return includeLocation_; }
  void SetIncludeLocation(bool value);

  int64_t KeyLengthFor(int64_t maxTokenSize) const override {
    return 2 * maxTokenSize + 2 + (includeLocation_ ? 4 : 0);
  }

  // Format 2 exactly when IncludeLocation is set; 12039 then below engine
  // version 20700.
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  bool includeLocation_ = false;
};

