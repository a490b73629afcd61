// A small fields source for filter tests: records in the record-buffer
// layout (fields packed in order, then a null bitmap), built without a
// dictionary. In key mode it looks a field up by name first, as key engines
// do.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zkllConst.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksdDataDictionary.h"

// Stands in for a dictionary so that filter code can read hand-built records. Add lays the fields
// out back to back, NewRecord makes a buffer for that layout, Put and its typed forms fill it, and
// GetFieldData hands back type, units, null flag and a pointer into the buffer. Add the fields
// before making records: a later Add can move the null bitmap, and older buffers would then be
// read at the wrong place. The caller owns the records; the object keeps just the layout and the
// lookup mode.
class TTestFields : public IzkFieldsSource {
 public:
  struct TField {
    std::string Name;
    TzkFieldType Type;
    int32_t Units;
    int32_t Offset;
    int32_t Length;
  };

  // Adds a field; Units as the dictionary would normalise them for the
  // sized types used in tests.
  int Add(std::string_view name, TzkFieldType type, int32_t units = 0) {
    const int32_t length = LengthOf(type, units);
    // No alignment padding: a Boolean followed by an Int32 puts the Int32 at offset 1. Values must
    // therefore be copied bytewise, as Put does, not stored through a typed pointer.
    const int32_t offset = fields_.empty() ? 0 : fields_.back().Offset + fields_.back().Length;
    fields_.push_back({std::string(name), type, units, offset, length});
    return static_cast<int>(fields_.size()) - 1;
  }

  void SetKeyMode(bool byName) { byName_ = byName; }

  int32_t DataLength() const { return fields_.empty() ? 0 : fields_.back().Offset + fields_.back().Length; }
  // Rounds the data length up to a multiple of 4, so 5 data bytes put the bitmap at offset 8 and 8
  // data bytes leave it at 8.
  int32_t BitmapOffset() const { return (DataLength() + 3) / 4 * 4; }

  // A record with every field NULL and zero.
  std::vector<uint8_t> NewRecord() const {
    // The bitmap grows in 32-bit words: 32 fields take one word, 33 take two.
    const size_t words = (fields_.size() + 31) / 32;
    std::vector<uint8_t> rec(static_cast<size_t>(BitmapOffset()) + 4 * words, 0);
    for (size_t i = 0; i < fields_.size(); ++i) zkSetBit(rec.data() + BitmapOffset(), static_cast<int>(i));
    return rec;
  }

  // Writes the field's bytes (at most its length) and clears its null flag.
  void Put(std::vector<uint8_t>& rec, int index, const void* bytes, size_t count) const {
    const TField& f = fields_.at(static_cast<size_t>(index));
    // Checked before the copy, since a longer value would run into the next field or the bitmap.
    zkAssert(count <= static_cast<size_t>(f.Length), "test value longer than its field");
    // Clearing the whole field first keeps the tail of an earlier, longer value from showing
    // behind a shorter one.
    std::memset(rec.data() + f.Offset, 0, static_cast<size_t>(f.Length));
    std::memcpy(rec.data() + f.Offset, bytes, count);
    zkClearBit(rec.data() + BitmapOffset(), index);
  }
  template <class T>
  void PutValue(std::vector<uint8_t>& rec, int index, T value) const {
    // The size comes from T, so pass the field's exact width: a plain int put into an Int16 field
    // fails the length check in Put.
    Put(rec, index, &value, sizeof value);
  }
  // NullString: the bytes (a terminator follows from the zero fill);
  // ShortString: the length byte first.
  void PutText(std::vector<uint8_t>& rec, int index, std::string_view text) const {
    const TField& f = fields_.at(static_cast<size_t>(index));
    if (f.Type == zktShortString) {
      // "abc" becomes the bytes 03 61 62 63. GetFieldData reads the first one back as the units.
      std::string bytes(1, static_cast<char>(text.size()));
      bytes += text;
      Put(rec, index, bytes.data(), bytes.size());
    } else if (f.Type == zktWideString || f.Type == zktWideChar) {
      std::vector<uint8_t> bytes;
      // Widens each char with a zero high byte, low byte first, so "ab" gives 61 00 62 00. This
      // suits ASCII text; UTF-8 sequences would not be decoded.
      for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
      }
      Put(rec, index, bytes.data(), bytes.size());
    } else {
      Put(rec, index, text.data(), text.size());
    }
  }

  // IzkFieldsSource.
  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override {
    // A name that is found overrides the index; an empty or unknown name falls back to the index
    // passed in.
    if (byName_ && !name.empty()) {
      const int32_t byName = GetFieldIndex(name);
      if (byName >= 0) index = byName;
    }
    if (index < 0 || index >= GetFieldCount()) return false;
    const TField& f = fields_[static_cast<size_t>(index)];
    type = f.Type;
    units = f.Units;
    // Without a record the type and units are still delivered and the call succeeds, with the
    // value reported as NULL.
    if (buffer == nullptr) {
      isNull = true;
      data = nullptr;
      return true;
    }
    const auto* rec = static_cast<const uint8_t*>(buffer);
    isNull = zkTestBit(rec + BitmapOffset(), index);
    // Set for NULL fields too, so the caller must look at isNull before using the bytes.
    data = rec + f.Offset;
    if (f.Type == zktShortString) {
      // Reports the stored length instead of the declared one, capped by it: with Units 10, a
      // length byte of 3 gives 3 and one of 200 gives 10.
      units = rec[f.Offset] < f.Units ? rec[f.Offset] : f.Units;
      data = rec + f.Offset + 1;
    }
    return true;
  }
  void ReadFieldAsVariant(const void*, int32_t, TzkVariant&) const override {
    zkAssert(false, "not used by filter tests");
  }
  bool GetServesBlobs() const override { return false; }
  int32_t GetFieldIndex(std::string_view name) const override {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (zkSameClassName(fields_[i].Name, name)) return static_cast<int32_t>(i);
    }
    return -1;
  }
  int32_t GetFieldCount() const override { return static_cast<int32_t>(fields_.size()); }
  IzkFieldInfo* GetFieldInfo(int32_t) const override { return nullptr; }
  TzkAbstractCursor* GetCursor() const override { return nullptr; }
  int32_t GetDataOffset() const override { return 0; }
  // Nothing is counted, so the object lives as long as its creator keeps it, whatever references
  // are taken.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

 private:
  // Bytes a field takes in the record. Strings get room for a terminator or length byte:
  // NullString 40 takes 41, WideString 10 takes 22. FmtBCD packs two digits to a byte plus 2, so 5
  // units take 5 bytes. Types not listed take 8.
  static int32_t LengthOf(TzkFieldType type, int32_t units) {
    switch (type) {
      case zktBoolean:
      case zktChar:
      case zktByte:
      case zktInt8: return 1;
      case zktWideChar:
      case zktWord16:
      case zktInt16: return 2;
      case zktWord32:
      case zktInt32:
      case zktAutoInc:
      case zktSingle:
      case zktDate:
      case zktTime:
      case zktRecRev: return 4;
      case zktExtended: return 10;
      case zktGuid: return 16;
      case zktByteArray: return units;
      case zktShortString:
      case zktNullString: return units + 1;
      case zktWideString: return 2 * units + 2;
      case zktFmtBCD: return (units + 1) / 2 + 2;
      default: return 8;
    }
  }

  std::vector<TField> fields_;
  bool byName_ = false;
};
