// Helpers of the "DICT" stream tests: building tagged bytes by hand,
// writing and reading dictionaries, patching streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zkllStreams.h"
#include "zksdDataDictionary.h"

using TBytes = std::vector<uint8_t>;

// Tagged values written by hand, the way the format describes them.
class TTagged {
 public:
  TTagged& Byte(uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  TTagged& Raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  TTagged& Ident(std::string_view text) { return Byte(7).Byte(static_cast<uint8_t>(text.size())).Raw(text); }
  TTagged& Str(std::string_view text) { return Byte(6).Byte(static_cast<uint8_t>(text.size())).Raw(text); }
  TTagged& Bool(bool value) { return Byte(value ? 9 : 8); }
  TTagged& EmptyList() { return Byte(1).Byte(0); }
  TTagged& Int(int32_t value) {
    if (value >= -128 && value <= 127) return Byte(2).Byte(static_cast<uint8_t>(value));
    if (value >= -32768 && value <= 32767) {
      return Byte(3).Byte(static_cast<uint8_t>(value)).Byte(static_cast<uint8_t>(value >> 8));
    }
    Byte(4);
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    return *this;
  }
  // The item part of the new form without custom strings or constraint.
  TTagged& Item(int32_t id) { return Int(3).EmptyList().Int(id).Str(""); }
  // The item part of the old form without custom strings.
  TTagged& OldItem() { return Int(1).EmptyList(); }

  const TBytes& Bytes() const noexcept { return bytes_; }

 private:
  TBytes bytes_;
};

inline TBytes StreamBytes(TzkCustomMemoryStream& stream) {
  const auto* first = static_cast<const uint8_t*>(stream.Memory());
  return TBytes(first, first + stream.Size());
}

inline TBytes SaveDictionary(const TzkDataDictionary& dictionary, int engineVersion = zkEngineVersion) {
  TzkMemoryStream stream;
  dictionary.SaveToStream(stream, engineVersion);
  return StreamBytes(stream);
}

inline void LoadDictionary(TzkDataDictionary& dictionary, const TBytes& bytes, std::string_view baseName = "T") {
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  dictionary.LoadFromStream(stream, baseName);
}

// Replaces the first occurrence of `from` by `to`; fails the test when
// `from` is not there.
inline TBytes Patched(TBytes bytes, std::string_view from, std::string_view to) {
  const auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(it, bytes.end()) << "pattern not found";
  if (it == bytes.end()) return bytes;
  const size_t at = static_cast<size_t>(it - bytes.begin());
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + from.size()));
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), to.begin(), to.end());
  return bytes;
}

inline std::string_view AsText(const TBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every ID in the tree under `item`, `item` included.
inline void CollectIDs(const TzkDictionaryItem& item, std::multiset<int32_t>& ids) {
  ids.insert(item.GetID());
  for (const TzkDictionaryItem* child : item.Children()) CollectIDs(*child, ids);
}
inline std::multiset<int32_t> IDsOf(const TzkDictionaryItem& item) {
  std::multiset<int32_t> ids;
  CollectIDs(item, ids);
  return ids;
}
