// Full-text descriptors: the "Fulltext" custom descriptor of a table and
// the tree below it.
//
//   TzkFulltextDescriptor (custom descriptor "Fulltext")
//     full-text indexes (TzkFulltextIndexDescriptor): Name, LocationIndex
//       extractor hub   token extractors (field extractors, nested hubs),
//                       each with its own filter hub
//       filter hub      filters shared by every extractor of the index
//       index hub       token indexes (bit-array, main-index), each with its
//                       own filter hub
//     BlobDescriptor      the "Fulltext$Blob" area (bit arrays)
//     IndicesDescriptor   the "Fulltext$Indices" area (TzkTokenIndicesDescriptor:
//                         the B*-trees of the bit-array token indexes)
//
// A full-text index numbers records by the value of a location field: the
// single Word32 or AutoInc key field of a table index (LocationIndex) that
// exists, is not in the all-duplicates mode and has a composite key with
// one key field. A bit-array token index keeps its tokens in the index
// "<full-text index>$<token index>" of the token indices (and, for suffix
// search, "<...>$Reverse"); a main-index token index fills a table index
// whose key is a TzkMainIndexTokenKeyDescriptor.
//
// Hubs list named items (names unique ignoring case, 10009); an item's
// Number is its position and is renumbered on removal. Hubs may nest (a
// filter hub is a filter): a stream nesting them deeper than
// kMaxFulltextHubDepth is refused (15498).
//
// Field extractors, full-text indexes (LocationIndex) and main-index token
// indexes (MainIndexNumber) follow field and index insertions and removals;
// removing what they use is refused with 15502.
//
// Stream bodies: docs/formats/dict-stream.md ("Full-text descriptors").
// The items' own locales are not streamed: they take the table's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zksdDataDictionary.h"

class TzkFulltextDescriptor;
class TzkFulltextIndexDescriptor;
class TzkTokenFilterHubDescriptor;
class TzkTokenIndicesDescriptor;

ZK_DECLARE_ENGINE_EXCEPTION(EzkFulltextDescriptorException, EzkBaseCustomDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFulltextDictionaryItemException, EzkLocaleizedDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFulltextIndexDescriptorException, EzkBaseFulltextDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFulltextIndexDictionaryItemException, EzkBaseFulltextDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNumberedFulltextIndexDictionaryItemException,
                            EzkBaseFulltextIndexDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTokenSourceDescriptorException, EzkNumberedFulltextIndexDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTokenExtractorDescriptorException, EzkBaseTokenSourceDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTokenExtractorHubDescriptorException, EzkBaseTokenExtractorDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldTokenExtractorDescriptorException, EzkBaseTokenExtractorDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTokenFilterDescriptorException, EzkBaseTokenSourceDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTokenFilterHubDescriptorException, EzkBaseTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseSeparatorTokenFilterDescriptorException, EzkBaseTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkWideCharSeparatorTokenFilterDescriptorException,
                            EzkBaseSeparatorTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCategorySeparatorTokenFilterDescriptorException,
                            EzkBaseSeparatorTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseLocaleMappingTokenFilterDescriptorException,
                            EzkBaseTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkLowercaseLocaleMappingTokenFilterDescriptorException,
                            EzkBaseLocaleMappingTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkUppercaseLocaleMappingTokenFilterDescriptorException,
                            EzkBaseLocaleMappingTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCustomLocaleMappingTokenFilterDescriptorException,
                            EzkBaseLocaleMappingTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFoldStringTokenFilterDescriptorException, EzkBaseTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkPreComposeFoldStringTokenFilterDescriptorException,
                            EzkBaseFoldStringTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkDecomposeFoldStringTokenFilterDescriptorException,
                            EzkBaseFoldStringTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCustomFoldStringTokenFilterDescriptorException,
                            EzkBaseFoldStringTokenFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTokenIndexDescriptorException, EzkNumberedFulltextIndexDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTokenIndexHubDescriptorException, EzkBaseTokenIndexDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBitArrayTokenIndexDescriptorException, EzkBaseTokenIndexDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkMainIndexTokenIndexDescriptorException, EzkBaseTokenIndexDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBitArrayStorageHandlerDescriptorException,
                            EzkBaseFulltextIndexDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSimpleBitArrayStorageHandlerDescriptorException,
                            EzkBaseBitArrayStorageHandlerDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTokenIndicesDescriptorException, EzkBaseIndicesDescriptorException);

// The deepest nesting of hubs a stream may hold.
inline constexpr int kMaxFulltextHubDepth = 16;

// The custom descriptor name and the header sections of the two areas.
inline constexpr std::string_view zkFulltextDescriptorName = "Fulltext";
inline constexpr std::string_view zkFulltextBlobSection = "Fulltext$Blob";
inline constexpr std::string_view zkFulltextIndicesSection = "Fulltext$Indices";

// ---- Item bases ----------------------------------------------------------------------

class TzkBaseFulltextDictionaryItem : public TzkLocalizedDictionaryItem {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkBaseFulltextDictionaryItemException)

  explicit TzkBaseFulltextDictionaryItem(TzkDictionaryItem* owner);

  // The full-text descriptor up the owner chain (nullptr outside one).
  TzkFulltextDescriptor* GetFulltextDescriptor() const;
  // The full-text index up the owner chain (nullptr outside one).
  TzkFulltextIndexDescriptor* GetFulltextIndex() const;

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

class TzkBaseFulltextIndexDictionaryItem : public TzkBaseFulltextDictionaryItem {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkBaseFulltextIndexDictionaryItemException)

  explicit TzkBaseFulltextIndexDictionaryItem(TzkDictionaryItem* owner);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

// An item of a hub: its Number is its position there, its name the one the
// hub lists it under (empty outside a hub).
class TzkNumberedFulltextIndexDictionaryItem : public TzkBaseFulltextIndexDictionaryItem {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkNumberedFulltextIndexDictionaryItemException)

  explicit TzkNumberedFulltextIndexDictionaryItem(TzkDictionaryItem* owner);

  int32_t GetNumber() const noexcept { return number_; }
  const std::string& GetName() const noexcept { return name_; }
  // The hub's bookkeeping.
  void SetListPlace(int32_t number, std::string_view name) {
    number_ = number;
    name_ = name;
  }

  // The stored Number must equal the position the hub gave (15498).
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t number_ = 0;
  std::string name_;
};

class TzkBaseTokenSourceDescriptor : public TzkNumberedFulltextIndexDictionaryItem {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkBaseTokenSourceDescriptorException)

  explicit TzkBaseTokenSourceDescriptor(TzkDictionaryItem* owner);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

// ---- Hub list ------------------------------------------------------------------------

// The named, numbered items of one hub.
template <class Item>
class TzkFulltextHubList {
 public:
  int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
  Item* Get(int32_t index) const noexcept {
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].get() : nullptr;
  }
  int32_t IndexOfName(std::string_view name) const noexcept;
  // The name of item `index`; empty out of range.
  std::string Name(int32_t index) const;
  // Appends a new item of the class, owned by `hub`, under `name` (10009
  // when taken).
  Item* Add(TzkDictionaryItem& hub, std::string_view name, const typename Item::TClass& cls);
  // Frees the item and renumbers the later ones; out of range: nothing.
  void Remove(int32_t index);
  void Clear() noexcept;

  // The list part of a hub body: Integer 1, then the tagged list of
  // (name, class, body); reading names the part in 15499 refusals and
  // bounds the nesting of hubs (15498).
  void Save(TzkWriter& writer, int engineVersion) const;
  void Load(TzkReader& reader, TzkDictionaryItem& hub, std::string_view part);
  void CheckValid() const;
  bool IsEqual(const TzkFulltextHubList& other) const;

 private:
  std::vector<std::unique_ptr<Item>> items_;
};

// ---- Token extractors ----------------------------------------------------------------

class TzkBaseTokenExtractorDescriptor : public TzkBaseTokenSourceDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseTokenExtractorDescriptorException)

  explicit TzkBaseTokenExtractorDescriptor(TzkDictionaryItem* owner);
  ~TzkBaseTokenExtractorDescriptor() override;

  TzkTokenFilterHubDescriptor& GetTokenFilterHub() const noexcept { return *filterHub_; }

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::unique_ptr<TzkTokenFilterHubDescriptor> filterHub_;
};

class TzkTokenExtractorHubDescriptor : public TzkBaseTokenExtractorDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenExtractorDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkTokenExtractorHubDescriptorException)

  explicit TzkTokenExtractorHubDescriptor(TzkDictionaryItem* owner);
  ~TzkTokenExtractorHubDescriptor() override;

  // Writable check; class default TzkFieldTokenExtractorDescriptor; the
  // name must be a valid object name (10068) not yet used (10009).
  TzkBaseTokenExtractorDescriptor* AddTokenExtractor(std::string_view name,
                                                     const TzkBaseTokenExtractorDescriptor::TClass* cls = nullptr);
  void RemoveTokenExtractor(int32_t index);
  void Clear();
  int32_t GetCount() const noexcept { return items_.Count(); }
  TzkBaseTokenExtractorDescriptor* GetItem(int32_t index) const noexcept { return items_.Get(index); }
  std::string GetItemName(int32_t index) const { return items_.Name(index); }

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  TzkFulltextHubList<TzkBaseTokenExtractorDescriptor> items_;
};

class TzkFieldTokenExtractorDescriptor : public TzkBaseTokenExtractorDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenExtractorDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkFieldTokenExtractorDescriptorException)

  explicit TzkFieldTokenExtractorDescriptor(TzkDictionaryItem* owner);
  ~TzkFieldTokenExtractorDescriptor() override;

  int32_t GetFieldNumber() const noexcept { return fieldNumber_; }
  void SetFieldNumber(int32_t number);

  void FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  // 9999 "Invalid field number: %d" outside the related fields.
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t fieldNumber_ = -1;
  TzkFieldsDescriptor* fieldsNotifier_ = nullptr;
};

// ---- Token filters -------------------------------------------------------------------

class TzkBaseTokenFilterDescriptor : public TzkBaseTokenSourceDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseTokenFilterDescriptorException)

  explicit TzkBaseTokenFilterDescriptor(TzkDictionaryItem* owner);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

class TzkTokenFilterHubDescriptor : public TzkBaseTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkTokenFilterHubDescriptorException)

  explicit TzkTokenFilterHubDescriptor(TzkDictionaryItem* owner);
  ~TzkTokenFilterHubDescriptor() override;

  // Writable check; name default "Default", class default
  // TzkWideCharSeparatorTokenFilterDescriptor.
  TzkBaseTokenFilterDescriptor* AddTokenFilter(std::string_view name = {},
                                               const TzkBaseTokenFilterDescriptor::TClass* cls = nullptr);
  void RemoveTokenFilter(int32_t index);
  void Clear();
  int32_t GetCount() const noexcept { return items_.Count(); }
  TzkBaseTokenFilterDescriptor* GetItem(int32_t index) const noexcept { return items_.Get(index); }
  std::string GetItemName(int32_t index) const { return items_.Name(index); }

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  TzkFulltextHubList<TzkBaseTokenFilterDescriptor> items_;
};

class TzkBaseSeparatorTokenFilterDescriptor : public TzkBaseTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseSeparatorTokenFilterDescriptorException)

  explicit TzkBaseSeparatorTokenFilterDescriptor(TzkDictionaryItem* owner);

  int32_t GetSeparatorDistance() const noexcept { return separatorDistance_; }
  void SetSeparatorDistance(int32_t value);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t separatorDistance_ = 1;
};

class TzkWideCharSeparatorTokenFilterDescriptor : public TzkBaseSeparatorTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkWideCharSeparatorTokenFilterDescriptorException)

  explicit TzkWideCharSeparatorTokenFilterDescriptor(TzkDictionaryItem* owner);

  char16_t GetSeparatorChar() const noexcept { return separatorChar_; }
  void SetSeparatorChar(char16_t value);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  char16_t separatorChar_ = u' ';
};

// A set of character categories: bit n is bit n mod 8 of byte n div 8.
using TzkCharacterCategorySet = std::array<uint8_t, 7>;

class TzkCategorySeparatorTokenFilterDescriptor : public TzkBaseSeparatorTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkCategorySeparatorTokenFilterDescriptorException)

  // Spaces, line and paragraph separators, punctuation (open, close,
  // quotes, other), segment separators, white space and other spaces.
  inline static constexpr TzkCharacterCategorySet kDefaultCategories = {0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20};

  explicit TzkCategorySeparatorTokenFilterDescriptor(TzkDictionaryItem* owner);

  const TzkCharacterCategorySet& GetSeparatorCategories() const noexcept { return categories_; }
  void SetSeparatorCategories(const TzkCharacterCategorySet& value);

  // The set is written as its 7 bytes, without a value tag.
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  TzkCharacterCategorySet categories_ = kDefaultCategories;
};

// Filters that map the text through LCMapString / FoldString with flags.
class TzkBaseLocaleMappingTokenFilterDescriptor : public TzkBaseTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseLocaleMappingTokenFilterDescriptorException)

  explicit TzkBaseLocaleMappingTokenFilterDescriptor(TzkDictionaryItem* owner);
  virtual uint32_t GetMapFlags() const = 0;

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

class TzkLowercaseLocaleMappingTokenFilterDescriptor : public TzkBaseLocaleMappingTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkLowercaseLocaleMappingTokenFilterDescriptorException)
  explicit TzkLowercaseLocaleMappingTokenFilterDescriptor(TzkDictionaryItem* owner);
  uint32_t GetMapFlags() const override { return 0x100; }  // LCMAP_LOWERCASE
};

class TzkUppercaseLocaleMappingTokenFilterDescriptor : public TzkBaseLocaleMappingTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkUppercaseLocaleMappingTokenFilterDescriptorException)
  explicit TzkUppercaseLocaleMappingTokenFilterDescriptor(TzkDictionaryItem* owner);
  uint32_t GetMapFlags() const override { return 0x200; }  // LCMAP_UPPERCASE
};

class TzkCustomLocaleMappingTokenFilterDescriptor : public TzkBaseLocaleMappingTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkCustomLocaleMappingTokenFilterDescriptorException)
  explicit TzkCustomLocaleMappingTokenFilterDescriptor(TzkDictionaryItem* owner);
  uint32_t GetMapFlags() const override { return static_cast<uint32_t>(mapFlags_); }
  int32_t GetMapFlagsValue() const noexcept { return mapFlags_; }
  void SetMapFlags(int32_t value);
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t mapFlags_ = 0;
};

class TzkBaseFoldStringTokenFilterDescriptor : public TzkBaseTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseFoldStringTokenFilterDescriptorException)

  explicit TzkBaseFoldStringTokenFilterDescriptor(TzkDictionaryItem* owner);
  virtual uint32_t GetMapFlags() const = 0;

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

class TzkPreComposeFoldStringTokenFilterDescriptor : public TzkBaseFoldStringTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkPreComposeFoldStringTokenFilterDescriptorException)
  explicit TzkPreComposeFoldStringTokenFilterDescriptor(TzkDictionaryItem* owner);
  uint32_t GetMapFlags() const override { return 0x20; }  // MAP_PRECOMPOSED
};

class TzkDecomposeFoldStringTokenFilterDescriptor : public TzkBaseFoldStringTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkDecomposeFoldStringTokenFilterDescriptorException)
  explicit TzkDecomposeFoldStringTokenFilterDescriptor(TzkDictionaryItem* owner);
  uint32_t GetMapFlags() const override { return 0x40; }  // MAP_COMPOSITE
};

class TzkCustomFoldStringTokenFilterDescriptor : public TzkBaseFoldStringTokenFilterDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenFilterDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkCustomFoldStringTokenFilterDescriptorException)
  explicit TzkCustomFoldStringTokenFilterDescriptor(TzkDictionaryItem* owner);
  uint32_t GetMapFlags() const override { return static_cast<uint32_t>(foldFlags_); }
  int32_t GetFoldFlags() const noexcept { return foldFlags_; }
  void SetFoldFlags(int32_t value);
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t foldFlags_ = 0;
};

// ---- Storage handlers ----------------------------------------------------------------

class TzkBaseBitArrayStorageHandlerDescriptor : public TzkBaseFulltextIndexDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseBitArrayStorageHandlerDescriptorException)
  explicit TzkBaseBitArrayStorageHandlerDescriptor(TzkDictionaryItem* owner);
};

// Bit arrays as BLOBs of the full-text BLOB area.
class TzkSimpleBitArrayStorageHandlerDescriptor : public TzkBaseBitArrayStorageHandlerDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseBitArrayStorageHandlerDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkSimpleBitArrayStorageHandlerDescriptorException)
  explicit TzkSimpleBitArrayStorageHandlerDescriptor(TzkDictionaryItem* owner);
  // Creates the full-text descriptor's BLOB descriptor when it has none.
  void CheckValid() override;
};

// ---- Token indexes -------------------------------------------------------------------

class TzkBaseTokenIndexDescriptor : public TzkNumberedFulltextIndexDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseTokenIndexDescriptorException)

  explicit TzkBaseTokenIndexDescriptor(TzkDictionaryItem* owner);
  ~TzkBaseTokenIndexDescriptor() override;

  TzkTokenFilterHubDescriptor& GetTokenFilterHub() const noexcept { return *filterHub_; }

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::unique_ptr<TzkTokenFilterHubDescriptor> filterHub_;
};

class TzkTokenIndexHubDescriptor : public TzkBaseTokenIndexDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenIndexDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkTokenIndexHubDescriptorException)

  explicit TzkTokenIndexHubDescriptor(TzkDictionaryItem* owner);
  ~TzkTokenIndexHubDescriptor() override;

  // Writable check; name default "Default", class default
  // TzkBitArrayTokenIndexDescriptor.
  TzkBaseTokenIndexDescriptor* AddTokenIndex(std::string_view name = {},
                                             const TzkBaseTokenIndexDescriptor::TClass* cls = nullptr);
  // Removes a bit-array token index's forward and reverse index from the
  // token indices too.
  void RemoveTokenIndex(int32_t index);
  void Clear();
  int32_t GetCount() const noexcept { return items_.Count(); }
  TzkBaseTokenIndexDescriptor* GetItem(int32_t index) const noexcept { return items_.Get(index); }
  std::string GetItemName(int32_t index) const { return items_.Name(index); }

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  TzkFulltextHubList<TzkBaseTokenIndexDescriptor> items_;
};

class TzkBitArrayTokenIndexDescriptor : public TzkBaseTokenIndexDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenIndexDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBitArrayTokenIndexDescriptorException)

  explicit TzkBitArrayTokenIndexDescriptor(TzkDictionaryItem* owner);
  ~TzkBitArrayTokenIndexDescriptor() override;

  TzkBaseBitArrayStorageHandlerDescriptor* GetStorageHandler() const noexcept { return storageHandler_.get(); }
  TzkBaseBitArrayStorageHandlerDescriptor* SetStorageHandler(
      const TzkBaseBitArrayStorageHandlerDescriptor::TClass* cls = nullptr);
  int32_t GetMaxTokenSize() const noexcept { return maxTokenSize_; }
  // 10004 when the token keys would not fit 16-bit key lengths.
  void SetMaxTokenSize(int32_t value);
  bool GetPerFieldIndex() const noexcept { return perFieldIndex_; }
  void SetPerFieldIndex(bool value);
  bool GetCombinedIndex() const noexcept { return combinedIndex_; }
  void SetCombinedIndex(bool value);
  bool GetSegmentIndex() const noexcept { return segmentIndex_; }
  void SetSegmentIndex(bool value);

  // "<full-text index>$<name>" and the same with "$Reverse".
  std::string GetTokenIndexName() const;
  std::string GetReverseIndexName() const;
  // The index descriptors of those names in the related token indices;
  // nullptr when absent.
  TzkIndexDescriptor* GetTokenIndex() const;
  TzkIndexDescriptor* GetReverseIndex() const;

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  bool MaxTokenSizeFits(int64_t value, bool perField) const noexcept;

  std::unique_ptr<TzkBaseBitArrayStorageHandlerDescriptor> storageHandler_;
  int32_t maxTokenSize_ = 20;
  bool perFieldIndex_ = false;
  bool combinedIndex_ = true;
  bool segmentIndex_ = false;
};

class TzkMainIndexTokenIndexDescriptor : public TzkBaseTokenIndexDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTokenIndexDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkMainIndexTokenIndexDescriptorException)

  explicit TzkMainIndexTokenIndexDescriptor(TzkDictionaryItem* owner);
  ~TzkMainIndexTokenIndexDescriptor() override;

  int32_t GetMainIndexNumber() const noexcept { return mainIndexNumber_; }
  void SetMainIndexNumber(int32_t number);
  bool GetIgnoreCase() const noexcept { return ignoreCase_; }
  void SetIgnoreCase(bool value);

  // 9997 "Index does not exist." or 10004 "Index must use a
  // TzkMainIndexTokenIndexKeyDescriptor".
  void CheckMainIndex() const;
  TzkIndexDescriptor* GetMainIndex() const;

  void IndexChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t mainIndexNumber_ = -1;
  bool ignoreCase_ = true;
  TzkMainIndicesDescriptor* indicesNotifier_ = nullptr;
};

// ---- Full-text indexes ---------------------------------------------------------------

using TzkFulltextIndexFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner,
                                                                        int32_t locationIndex, std::string_view name);

class TzkFulltextIndexDescriptor : public TzkBaseFulltextDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkFulltextIndexFactory)
  ZK_DICT_EXCEPTION(EzkFulltextIndexDescriptorException)

  // 10068 for an invalid name; a negative location index takes
  // FindLocationIndex; 10004 "Invalid location index (%d)" unless it
  // qualifies.
  TzkFulltextIndexDescriptor(TzkDictionaryItem* owner, int32_t locationIndex, std::string_view name);
  ~TzkFulltextIndexDescriptor() override;

  const std::string& GetName() const noexcept { return name_; }
  int32_t GetLocationIndexNumber() const noexcept { return locationIndex_; }
  TzkTokenExtractorHubDescriptor& GetTokenExtractorHub() const noexcept { return *extractorHub_; }
  TzkTokenFilterHubDescriptor& GetTokenFilterHub() const noexcept { return *filterHub_; }
  TzkTokenIndexHubDescriptor& GetTokenIndexHub() const noexcept { return *indexHub_; }

  // Whether table index `number` can number the records.
  bool QualifiesAsLocationIndex(int32_t number) const;
  // The default index when it qualifies, else the first qualifying index,
  // else -1.
  int32_t FindLocationIndex() const;
  void CheckLocationIndex() const;
  TzkIndexDescriptor* GetLocationIndex() const;

  void IndexChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  void CheckValid() override;
  // The name is not compared.
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  TzkMainIndicesDescriptor* Indices() const;

  std::string name_;
  int32_t locationIndex_;
  TzkMainIndicesDescriptor* indicesNotifier_ = nullptr;
  std::unique_ptr<TzkTokenExtractorHubDescriptor> extractorHub_;
  std::unique_ptr<TzkTokenFilterHubDescriptor> filterHub_;
  std::unique_ptr<TzkTokenIndexHubDescriptor> indexHub_;
};

// ---- Token indices and the full-text descriptor ------------------------------------

// The indices of the "Fulltext$Indices" area.
class TzkTokenIndicesDescriptor : public TzkBaseIndicesDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseIndicesDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkTokenIndicesDescriptorException)
  TzkTokenIndicesDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
};

class TzkFulltextDescriptor : public TzkBaseCustomDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseCustomDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkFulltextDescriptorException)

  TzkFulltextDescriptor(TzkDictionaryItem* owner, std::string_view name);
  ~TzkFulltextDescriptor() override;

  int32_t GetFulltextIndexCount() const noexcept { return static_cast<int32_t>(indexes_.size()); }
  TzkFulltextIndexDescriptor* GetFulltextIndex(int32_t index) const noexcept;
  TzkFulltextIndexDescriptor* FindFulltextIndex(std::string_view name) const noexcept;
  // Name empty: "Default"; a used name (ignoring case) 10009; class
  // default TzkFulltextIndexDescriptor.
  TzkFulltextIndexDescriptor* AddFulltextIndex(std::string_view name = {},
                                               const TzkFulltextIndexDescriptor::TClass* cls = nullptr,
                                               int32_t locationIndex = -1);

  TzkBaseBlobDescriptor* GetBlobDescriptor() const noexcept { return blob_.get(); }
  TzkTokenIndicesDescriptor* GetIndicesDescriptor() const noexcept { return indices_.get(); }
  // Writable check; replaces the area's descriptor (defaults
  // TzkHeapBlobDescriptor, TzkTokenIndicesDescriptor) with engine
  // "wd2fQhonpmn" and header section "Fulltext$Blob" / "Fulltext$Indices".
  TzkBaseBlobDescriptor* SetBlobDescriptor(const TzkBaseBlobDescriptor::TClass* cls = nullptr);
  TzkTokenIndicesDescriptor* SetIndicesDescriptor(const TzkBaseIndicesDescriptor::TClass* cls = nullptr);

  // Items below find the full-text areas, not the table's.
  bool FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                   const TzkDictionaryItem* requester) const override;
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::vector<std::unique_ptr<TzkFulltextIndexDescriptor>> indexes_;
  std::unique_ptr<TzkBaseBlobDescriptor> blob_;
  std::unique_ptr<TzkTokenIndicesDescriptor> indices_;
};

// The table's custom descriptor "Fulltext" of the class (default
// TzkFulltextDescriptor); nullptr when absent or of another class.
TzkFulltextDescriptor* zkFindFulltextDescriptor(const TzkBaseTableDescriptor& table,
                                                const TzkClassInfo* cls = nullptr);

