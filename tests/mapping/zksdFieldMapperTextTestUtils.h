// Helpers of the character, text, byte-array and BLOB mapper tests: two
// dictionaries to hold the source and target fields, field images and a
// conversion runner.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFieldMapperBase.h"
#include "zksdFieldMapperDescriptor.h"
#include "zksdFieldMapperText.h"

using TBytes = std::vector<uint8_t>;

enum class TMode { Check, BestFit };

// A field of a table: type, sizes and, when `lcid` is given, a locale of its
// own (and an overriding storage code page).
struct TFieldShape {
  TzkFieldType type;
  int32_t units = 0;
  int32_t decimals = 0;
  TzkLCID lcid = 0;
  uint16_t codePage = 0;
};

class TMapperTables {
 public:
  TzkFieldDescriptor* Source(const TFieldShape& shape) { return Add(source_, shape); }
  TzkFieldDescriptor* Target(const TFieldShape& shape) { return Add(target_, shape); }
  TzkDataDictionary& SourceDictionary() { return source_; }
  TzkDataDictionary& TargetDictionary() { return target_; }

  // The mapper the registry gives for the pair (nullptr: no routine).
  static TzkFieldMapperPtr Mapper(const TzkFieldDescriptor& source, const TzkFieldDescriptor& target, TMode mode,
                                  TzkAbstractCursor* sourceCursor = nullptr,
                                  TzkAbstractCursor* targetCursor = nullptr) {
    TzkFieldMapperDescriptor descriptor("S", mode == TMode::BestFit ? dlaBestFit : dlaFail, "T");
    return TzkBaseFieldMapper::CreateMapper(source, sourceCursor, target, targetCursor, &descriptor);
  }

 private:
  TzkFieldDescriptor* Add(TzkDataDictionary& dict, const TFieldShape& shape) {
    TzkFieldDescriptor* field = dict.GetFieldsDescriptor()->AddField(zkFormat("F%d", ++count_), "", nullptr,
                                                                     shape.type, shape.units, shape.decimals, false);
    if (shape.lcid != 0) {
      TzkLocaleDescriptor* locale = field->AddLocaleDescriptor();
      locale->SetLocale(shape.lcid);
      if (shape.codePage != 0) locale->SetOverrideStorageCodePage(shape.codePage);
    }
    return field;
  }

  TzkDataDictionary source_;
  TzkDataDictionary target_;
  int count_ = 0;
};

// ---- Field images -------------------------------------------------------------------

inline TBytes ShortStringImage(std::string_view text, int32_t length) {
  TBytes bytes(static_cast<size_t>(length), 0);
  bytes[0] = static_cast<uint8_t>(text.size());
  std::memcpy(bytes.data() + 1, text.data(), std::min(text.size(), bytes.size() - 1));
  return bytes;
}

inline TBytes NullStringImage(std::string_view text, int32_t length) {
  TBytes bytes(static_cast<size_t>(length), 0);
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
  return bytes;
}

inline TBytes WideStringImage(std::u16string_view text, int32_t length) {
  TBytes bytes(static_cast<size_t>(length), 0);
  for (size_t i = 0; i < text.size() && 2 * i + 1 < bytes.size(); ++i) zkStoreLE16(&bytes[2 * i], text[i]);
  return bytes;
}

// The image of a text field of the type.
inline TBytes TextImage(const TzkFieldDescriptor& field, std::string_view text) {
  switch (field.GetFieldType()) {
    case zktShortString:
      return ShortStringImage(text, field.GetLength());
    case zktNullString:
      return NullStringImage(text, field.GetLength());
    default: {
      std::u16string wide(text.begin(), text.end());
      return WideStringImage(wide, field.GetLength());
    }
  }
}

// The text a ShortString, NullString or WideString image holds (wide text as
// its low bytes; use WideText for the units).
inline std::string FieldText(const TzkFieldDescriptor& field, const TBytes& bytes) {
  switch (field.GetFieldType()) {
    case zktShortString:
      return std::string(zkShortStringFieldText(bytes.data(), field.GetLength()));
    case zktNullString:
      return std::string(zkNullStringFieldText(bytes.data(), field.GetLength()));
    default: {
      const std::u16string wide = zkWideStringFieldText(bytes.data(), field.GetLength());
      return std::string(wide.begin(), wide.end());
    }
  }
}

inline std::u16string WideText(const TzkFieldDescriptor& field, const TBytes& bytes) {
  return zkWideStringFieldText(bytes.data(), field.GetLength());
}

// One conversion: the code and the target image (starting as `fill` bytes).
struct TConverted {
  TzkErrorCode code = 0;
  TBytes target;
};

inline TConverted Convert(TzkBaseFieldMapper& mapper, const TBytes& source, const TzkFieldDescriptor& target,
                          uint8_t fill = 0) {
  TConverted result;
  result.target.assign(static_cast<size_t>(target.GetLength()), fill);
  // The source image lives in a buffer of exactly its length, so a read
  // past it shows under AddressSanitizer.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[source.size() ? source.size() : 1]);
  if (!source.empty()) std::memcpy(exact.get(), source.data(), source.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[result.target.size() ? result.target.size() : 1]);
  std::memcpy(out.get(), result.target.data(), result.target.size());
  result.code = mapper.Convert(exact.get(), out.get());
  std::memcpy(result.target.data(), out.get(), result.target.size());
  return result;
}
