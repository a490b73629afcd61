// Token key engines: build and order the keys of full-text token indexes
// (layouts in docs/formats/fulltext.md, descriptors in
// zksdTokenKeyDescriptors).
//
//   TzkBitArrayTokenKeyDescriptor   -> TzkBitArrayTokenKeyEngine
//   TzkMainIndexTokenKeyDescriptor  -> TzkMainIndexTokenKeyEngine
//
// Keys are never built from a record: BuildKey answers 12289 (bit-array:
// such an index is no table index) or 1 (main-index: every record is
// "filtered out", so record operations never add a key; the full-text
// cursor engines add them through BuildTokenKey).
//
// Token order: an empty token sorts first; with locale 0 the tokens'
// little-endian UTF-16 bytes compare as unsigned bytes and a proper prefix
// is less; otherwise the locale's collator with the descriptor's compare
// flags. An unknown locale or invalid flags refuse the engine when it is
// made (a comparison that fails cannot order a B*-tree).
//
// Keys from outside (damaged nodes, a client's key given as a key) may
// hold a count above MaxTokenSize: every reader cuts it as BuildTokenKey
// cuts a token (at most MaxTokenSize units, never ending on a high
// surrogate), so no read leaves the key and an over-long word compares
// like its stored, cut form.
//
// Threads: read-only after construction, like every key engine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdKeyEngineBase.h"
#include "zksdTokenKeyDescriptors.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBitArrayTokenKeyEngineException, EzkBaseKeyEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkMainIndexTokenKeyEngineException, EzkBaseKeyEngineException);

// What both token key engines share: the token's cut and its order.
class TzkBaseTokenKeyEngine : public TzkBaseKeyEngine {
 public:
  ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)

  explicit TzkBaseTokenKeyEngine(const TzkBaseTokenKeyDescriptor& descriptor);

  int32_t GetMaxTokenSize() const noexcept { return maxTokenSize_; }
  int32_t GetLocale() const noexcept { return locale_; }
  int32_t GetFlags() const noexcept { return flags_; }

  // The number of leading units of `token` a key keeps: at most
  // MaxTokenSize, one less when the last kept unit is a high surrogate.
  int32_t CutLength(std::u16string_view token) const noexcept;
  // The token order above over two unit runs (bytes, little-endian, any
  // alignment): -1, 0 or 1.
  int CompareTokens(const uint8_t* t1, int32_t n1, const uint8_t* t2, int32_t n2) const {
    if (collator_) return CompareCollated(t1, n1, t2, n2);
    return CompareUnitBytes(t1, n1, t2, n2);
  }
  // Without locale: the units' bytes in memory order, then the shorter
  // first (a B*-tree search and every sort of token keys runs this, so it
  // stays inline and compares eight bytes at a time).
  static int CompareUnitBytes(const uint8_t* t1, int32_t n1, const uint8_t* t2, int32_t n2) noexcept {
    const size_t n = 2 * static_cast<size_t>(n1 < n2 ? n1 : n2);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      uint64_t y;
      std::memcpy(&x, t1 + i, 8);
      std::memcpy(&y, t2 + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
      }
    }
    for (; i < n; ++i) {
      if (t1[i] != t2[i]) return t1[i] < t2[i] ? -1 : 1;
    }
    return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
  }

  void InitKey(void* key) const override;
  bool KeyHasNull(const void*) const override { return false; }

 protected:
  // The count stored at `count` (the units follow at `units`), cut to
  // MaxTokenSize as CutLength cuts.
  int32_t StoredCount(const uint8_t* count, const uint8_t* units) const noexcept {
    const int32_t n = zkLoadLE16(count);
    return n <= maxTokenSize_ ? n : CutStoredCount(units);
  }
  // Writes count and units of `token` (cut) at the two offsets and zeroes
  // the unused rest of the token area (a reused buffer keeps no old
  // pieces); `reverse` stores the characters in reverse order, surrogate
  // pairs kept in their inner order.
  void StoreToken(uint8_t* count, uint8_t* units, std::u16string_view token, bool reverse) const noexcept;
  // The token of a key as a variant: unassigned when empty.
  static void TokenValue(const uint8_t* units, int32_t count, TzkVariant& value);

 private:
  // A stored count above MaxTokenSize, cut where BuildTokenKey would have.
  int32_t CutStoredCount(const uint8_t* units) const noexcept;
  int CompareCollated(const uint8_t* t1, int32_t n1, const uint8_t* t2, int32_t n2) const;

  int32_t maxTokenSize_;
  int32_t locale_;
  int32_t flags_;
  const TzkCollator* collator_ = nullptr;  // nullptr: locale 0
};

class TzkBitArrayTokenKeyEngine : public TzkBaseTokenKeyEngine {
 public:
  ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)

  // The segment number of the segment bit array.
  inline static constexpr uint16_t kSegmentArray = 65535;

  explicit TzkBitArrayTokenKeyEngine(const TzkBaseKeyDescriptor& descriptor);

  // The descriptor must be a TzkBitArrayTokenKeyDescriptor (EInvalidCast).
  static void CheckDescriptor(const TzkBaseKeyDescriptor& descriptor);

  bool GetPerField() const noexcept { return perField_; }
  bool GetReverse() const noexcept { return reverse_; }

  // 12289: a bit-array token index is no table index.
  TzkErrorCode BuildKey(const void* record, void* key, bool ignoreFilter, int64_t refNr) const override;
  // Segment (unsigned), token, then with PerField the extractor number
  // (signed); field count and partial length are ignored.
  int CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) const override;
  int CompareKeysFull(const void* key1, const void* key2) const override;
  // Index -1: the array (segment, token[, extractor number]); 0..2 its
  // elements; anything else 9999.
  void GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const override;

  // The key of `token` in `segment` for an extractor (-1: combined).
  void BuildTokenKey(uint16_t segment, std::u16string_view token, void* key, int16_t extractor) const noexcept;

  // IzkFieldsSource: a bit-array key shows no fields.
  bool GetFieldData(int32_t, std::string_view, const void*, int32_t&, int32_t&, bool&, const void*&) const override {
    return false;
  }
  int32_t GetFieldIndex(std::string_view) const override { return -1; }
  int32_t GetFieldCount() const override { return 0; }
  IzkFieldInfo* GetFieldInfo(int32_t) const override { return nullptr; }
  int32_t GetDataOffset() const override { return 0; }

 private:
  int32_t ElementCount() const noexcept { return perField_ ? 3 : 2; }

  bool perField_;
  bool reverse_;
};

class TzkMainIndexTokenKeyEngine : public TzkBaseTokenKeyEngine {
 public:
  ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)

  inline static constexpr std::string_view kTokenFieldName = "Token";
  inline static constexpr std::string_view kLocationFieldName = "Location";

  explicit TzkMainIndexTokenKeyEngine(const TzkBaseKeyDescriptor& descriptor);
  ~TzkMainIndexTokenKeyEngine() override;

  // The descriptor must be a TzkMainIndexTokenKeyDescriptor (EInvalidCast).
  static void CheckDescriptor(const TzkBaseKeyDescriptor& descriptor);

  bool GetIncludeLocation() const noexcept { return includeLocation_; }

  bool SupportsOrderedAccess() const override { return false; }
  // 1: records never get a key of their own.
  TzkErrorCode BuildKey(const void* record, void* key, bool ignoreFilter, int64_t refNr) const override;
  // The tokens only (never the location). A positive partial length cuts
  // both counts to it first (prefix search); zkPartialLengthOfFirst and
  // zkPartialLengthOfSecond stand for the first / second key's count.
  int CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) const override;
  int CompareKeysFull(const void* key1, const void* key2) const override;
  // -1 and 0: the token (unassigned when empty); 1 (IncludeLocation): the
  // location; else 9999.
  void GetKeyFieldValue(const void* key, int32_t index, TzkVariant& value) const override;

  void BuildTokenKey(std::u16string_view token, int32_t location, void* key) const noexcept;

  // IzkFieldsSource: "Token" (WideString of MaxTokenSize units, NULL when
  // empty) and, with IncludeLocation, "Location" (AutoInc).
  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override;
  int32_t GetFieldIndex(std::string_view name) const override;
  int32_t GetFieldCount() const override { return includeLocation_ ? 2 : 1; }
  IzkFieldInfo* GetFieldInfo(int32_t index) const override;
  int32_t GetDataOffset() const override { return 0; }
  // The token read over its count only (a damaged key's terminator is not
  // trusted).
  void ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const override;

  // The locale the fields report: nullptr with locale 0.
  TzkLocaleDescriptor* GetLocaleDescriptor() const noexcept { return localeDescriptor_.get(); }

 private:
  class TFieldInfo : public IzkFieldInfo {
   public:
    TFieldInfo(const TzkMainIndexTokenKeyEngine& engine, TzkFieldType type, int32_t units)
        : engine_(engine), type_(type), units_(units) {}
    TzkFieldType GetFieldType() const override { return type_; }
    int32_t GetUnits() const override { return units_; }
    int32_t GetDecimals() const override { return 0; }
    TzkLocaleDescriptor* GetLocaleDescriptor() const override { return engine_.GetLocaleDescriptor(); }
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }

   private:
    const TzkMainIndexTokenKeyEngine& engine_;
    TzkFieldType type_;
    int32_t units_;
  };

  bool includeLocation_;
  std::unique_ptr<TzkLocaleDescriptor> localeDescriptor_;
  TFieldInfo tokenInfo_;
  TFieldInfo locationInfo_;
};

