// Field classes of the client dataset.
//
// TzkMemoField is the dataset's memo field (also for wide memos, whose BLOB
// holds UTF-16 text): AsString gives the text in the engine's default 8-bit
// code page, AsVariant the text as a wide string, read raw from the BLOB
// (UTF-16 characters of a wide memo, the bytes of an 8-bit memo converted
// from the field's code page).
//
// TzkKeyAsVariantField ("_Key", added by datasets with
// dsoAddKeyAsVariantField) is a calculated field showing the current
// record's bookmark as the engine's variant; as text an array's elements
// are joined by ", ". Setting a value does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zkplDB.h"

class TzkMemoField : public TMemoField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkMemoField() = default;

  // The field's engine type is the wide memo.
  bool IsWide() const;
  // The storage code page of the field (0: none).
  uint16_t CodePage() const;

  // A wide memo converts for the call even with Transliterate off.
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
  TzkVariant AsVariant() const override;
  // Null or Empty clears the field; a wide string is stored as text.
  void SetAsVariant(const TzkVariant& value) override;
  std::u16string AsWideString() const override;
  // An empty text clears the field.
  void SetAsWideString(std::u16string_view value) override;
};

// The name of the key field.
inline constexpr const char* SzkKeyFieldName = "_Key";

class TzkKeyAsVariantField : public TVariantField {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkKeyAsVariantField() = default;

  TzkVariant AsVariant() const override;
  std::string AsString() const override;
  void SetAsVariant(const TzkVariant&) override {}
  void SetAsString(std::string_view) override {}
};
