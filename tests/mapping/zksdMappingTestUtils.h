// Helpers of the record-mapping tests: field pairs, one-value conversions
// over buffers of exactly the fields' lengths (so the sanitizers see any
// access beyond them), and little-endian value builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFieldMapperBase.h"
#include "zksdFieldMapperDescriptor.h"

namespace zkmaptest {

using TBytes = std::vector<uint8_t>;

// Runs `op` and expects an engine exception with `code` whose body text is
// `text` (when given).
inline void ExpectEngineError(TzkErrorCode code, const std::function<void()>& op, std::string_view text = {}) {
  try {
    op();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), code) << e.what();
    if (!text.empty()) {
      EXPECT_EQ(e.GetBodyText(), text) << e.what();
    }
  }
}

// ---- Value builders ---------------------------------------------------------------

template <class T>
TBytes LE(T value) {
  TBytes b(sizeof(T));
  std::memcpy(b.data(), &value, sizeof(T));
  return b;
}
inline TBytes U8(uint8_t v) { return {v}; }
inline TBytes I8(int8_t v) { return {static_cast<uint8_t>(v)}; }
inline TBytes U16(uint16_t v) { return LE(v); }
inline TBytes I16(int16_t v) { return LE(v); }
inline TBytes U32(uint32_t v) { return LE(v); }
inline TBytes I32(int32_t v) { return LE(v); }
inline TBytes I64(int64_t v) { return LE(v); }
inline TBytes F32(float v) { return LE(v); }
inline TBytes F64(double v) { return LE(v); }
inline TBytes Ext(double v) {
  TBytes b(zkExtendedSize);
  zkDoubleToExtended(v, b.data());
  return b;
}
// Currency and BCD: the value x 10,000.
inline TBytes Cur(int64_t raw) { return I64(raw); }

// Text fields as a new record holds them after the value was written.
inline TBytes SS(std::string_view text, int units) {
  TBytes b(static_cast<size_t>(units) + 1, 0);
  b[0] = static_cast<uint8_t>(text.size());
  std::memcpy(b.data() + 1, text.data(), text.size());
  return b;
}
inline TBytes NS(std::string_view text, int units) {
  TBytes b(static_cast<size_t>(units) + 1, 0);
  std::memcpy(b.data(), text.data(), text.size());
  return b;
}
inline TBytes WS(std::string_view ascii, int units) {
  TBytes b(2 * static_cast<size_t>(units) + 2, 0);
  for (size_t i = 0; i < ascii.size(); ++i) b[2 * i] = static_cast<uint8_t>(ascii[i]);
  return b;
}
// A byte array of `units` bytes starting with `head`.
inline TBytes BA(const TBytes& head, int units) {
  TBytes b(static_cast<size_t>(units), 0);
  std::memcpy(b.data(), head.data(), head.size());
  return b;
}

// ---- Fields ---------------------------------------------------------------------------

struct TFieldSpec {
  TzkFieldType type = zktInt32;
  int32_t units = 0;
  int32_t decimals = 0;
  int32_t locale = 0;  // 0: no locale descriptor
};

// A dictionary with one field "F" shaped as described.
inline std::unique_ptr<TzkDataDictionary> OneFieldDictionary(const TFieldSpec& spec) {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldDescriptor* field =
      dict->GetFieldsDescriptor()->AddField("F", "", nullptr, spec.type, spec.units, spec.decimals, false);
  if (spec.locale != 0) field->AddLocaleDescriptor()->SetLocale(spec.locale);
  return dict;
}
inline TzkFieldDescriptor& FieldOf(TzkDataDictionary& dict) { return *dict.GetFieldsDescriptor()->GetField(0); }

// The outcome of converting one value.
struct TConverted {
  bool hasRoutine = false;
  TzkErrorCode code = 0;
  TBytes target;
};

// Converts `value` (which must be the source field's exact length) into a
// zero-filled target of exactly the target field's length. `action`
// absent: no descriptor (checking).
inline TConverted ConvertValue(const TFieldSpec& source, const TBytes& value, const TFieldSpec& target,
                               std::optional<TzkDataLossAction> action) {
  auto sourceDict = OneFieldDictionary(source);
  auto targetDict = OneFieldDictionary(target);
  TzkFieldDescriptor& sf = FieldOf(*sourceDict);
  TzkFieldDescriptor& tf = FieldOf(*targetDict);
  std::unique_ptr<TzkFieldMapperDescriptor> descriptor;
  if (action) descriptor = std::make_unique<TzkFieldMapperDescriptor>("F", *action, "F");
  TConverted result;
  TzkFieldMapperPtr mapper = TzkBaseFieldMapper::CreateMapper(sf, nullptr, tf, nullptr, descriptor.get());
  if (!mapper) return result;
  result.hasRoutine = true;
  EXPECT_EQ(value.size(), static_cast<size_t>(sf.GetLength())) << "source bytes of the wrong length";
  // Exactly the fields' lengths, on the heap: the sanitizer reports any
  // access past either.
  auto in = std::make_unique<uint8_t[]>(static_cast<size_t>(sf.GetLength()));
  std::memcpy(in.get(), value.data(), std::min(value.size(), static_cast<size_t>(sf.GetLength())));
  auto out = std::make_unique<uint8_t[]>(static_cast<size_t>(tf.GetLength()));
  std::memset(out.get(), 0, static_cast<size_t>(tf.GetLength()));
  result.code = mapper->Convert(in.get(), out.get());
  result.target.assign(out.get(), out.get() + tf.GetLength());
  return result;
}

inline std::string Hex(const TBytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

}  // namespace zkmaptest
