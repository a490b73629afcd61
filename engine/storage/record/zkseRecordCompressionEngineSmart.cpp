/*
 * Packs a fixed-layout record by copying its null map, then the non-null fields in descriptor
 * order, with strings cut to the part in use. No field lengths are added: Decompress finds each
 * field's end from the null map, the field's type and the string data itself. Both directions
 * therefore have to apply the same length rules, and a change to one needs the matching change in
 * the other. Damaged input is reported through RaiseMalformed.
 */
#include "zkseRecordCompressionEngineSmart.h"

#include <cstring>
#include <mutex>

#include "zkllFormat.h"
#include "zksdDataDictionary.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gRecordCompressionEngineSmartMutex;
int gRecordCompressionEngineSmartStarts = 0;

// The stored length of a zero-terminated string of `width`-byte units in
// `room` bytes: up to and including the first zero unit, or every whole
// unit when there is none (`found` false).
uint32_t TerminatedLength(const uint8_t* data, uint32_t room, uint32_t width, bool& found) {
  if (width == 1) {
    // (A result's text columns are most of a wide record: the library's
    // search, not a byte at a time.)
    const void* zero = std::memchr(data, 0, room);
    found = zero != nullptr;
    return found ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - data) + 1 : room;
  }
  // Only whole units count. The bytes 41 00 00 42 hold two zeros side by side but no zero unit of
  // width 2, so the search goes on past them.
  for (uint32_t pos = 0; pos + width <= room; pos += width) {
    bool zero = true;
    for (uint32_t b = 0; b < width; ++b) zero = zero && data[pos + b] == 0;
    if (zero) {
      found = true;
      return pos + width;
    }
  }
  found = false;
  return room - room % width;
}

}  // namespace

const TzkBaseRecordCompressionEngine::TClass& TzkSmartRecordCompressionEngine::StaticClassInfo() noexcept {
  static const TClass info(
      "TzkSmartRecordCompressionEngine", &TzkBaseRecordCompressionEngine::StaticClassInfo(),
      TzkRecordCompressionEngineClassOps{&TzkSmartRecordCompressionEngine::New,
                                         &TzkBaseRecordCompressionEngine::CheckDescriptor});
  return info;
}

TzkSmartRecordCompressionEngine::TzkSmartRecordCompressionEngine(const TzkBaseRecordCompressionDescriptor* descriptor)
    : TzkBaseRecordCompressionEngine(descriptor), fields_(nullptr) {
  zkAssert(descriptor != nullptr, "the smart record compression needs its descriptor");
  fields_ = descriptor->GetRelatedOf<TzkFieldsDescriptor>();
  const int32_t count = fields_->GetFieldCount();
  places_.reserve(count);
  // The index in places_ is also the field's bit number in the null map, so the order must stay
  // that of the descriptor.
  for (int32_t i = 0; i < count; ++i) {
    const TzkFieldDescriptor* f = fields_->GetField(i);
    places_.push_back({static_cast<uint32_t>(f->GetOffset()), static_cast<uint32_t>(f->GetLength()),
                       static_cast<uint8_t>(f->GetFieldType())});
  }
  nullFlagsOffset_ = static_cast<uint32_t>(fields_->GetNullFlagsOffset());
  // One bit per field, rounded up to whole bytes: 8 fields need 1 byte, 9 need 2.
  nullMapSize_ = (static_cast<uint32_t>(count) + 7) / 8;
}

std::unique_ptr<TzkBaseRecordCompressionEngine> TzkSmartRecordCompressionEngine::New(
    const TzkBaseRecordCompressionDescriptor* descriptor) {
  return std::make_unique<TzkSmartRecordCompressionEngine>(descriptor);
}

// A field of -1 means the damage concerns the record as a whole.
void TzkSmartRecordCompressionEngine::RaiseMalformed(const char* what, int32_t field) {
  throw EzkBaseRecordCompressionEngineException(
      zkErrFileCorrupt, zkFormat("%s %s (field %d)", zkGetErrorText(zkErrFileCorrupt), what, field));
}

// No field takes more than its full length, so `output` needs room for the null map plus the sum
// of all field lengths; nothing here checks it.
uint32_t TzkSmartRecordCompressionEngine::Compress(const void* record, void* output) {
  const uint8_t* in = static_cast<const uint8_t*>(record);
  uint8_t* out = static_cast<uint8_t*>(output);
  std::memcpy(out, in + nullFlagsOffset_, nullMapSize_);
  uint32_t pos = nullMapSize_;
  for (size_t i = 0; i < places_.size(); ++i) {
    // A set bit means null, and the field takes no space. Field 10 is bit 2 of byte 1.
    if ((out[i / 8] >> (i % 8)) & 1) continue;
    const TzkFieldPlace& f = places_[i];
    const uint8_t* field = in + f.Offset;
    uint32_t n = f.Length;
    bool found = false;
    switch (f.Type) {
      case zktShortString:
        // Length 0 is tested first because Length - 1 would wrap around. A field of 21 bytes
        // allows a length byte up to 20, and "abc" is stored in 4 bytes.
        if (f.Length == 0 || field[0] > f.Length - 1)
          RaiseMalformed("The length byte of a short string exceeds its room", static_cast<int32_t>(i));
        n = 1u + field[0];
        break;
      case zktNullString:
        n = TerminatedLength(field, f.Length, 1, found);
        break;
      case zktWideString:
        n = TerminatedLength(field, f.Length, 2, found);
        // Without a terminator the whole field is kept, including an odd last byte: a length of 7
        // gives 7, not 6.
        if (!found) n = f.Length;
        break;
      default:
        break;
    }
    std::memcpy(out + pos, field, n);
    pos += n;
  }
  return pos;
}

// Rebuilds the record in place, so an exception raised midway leaves `record` partly filled.
void TzkSmartRecordCompressionEngine::Decompress(const void* compressed, uint32_t length, void* record) {
  const uint8_t* in = static_cast<const uint8_t*>(compressed);
  uint8_t* out = static_cast<uint8_t*>(record);
  if (length < nullMapSize_) RaiseMalformed("The compressed record is shorter than its null map", -1);
  // Must come before the copies: null fields and the bytes behind a shortened string are not
  // written below and keep what this call left there.
  fields_->InitRecord(record);
  std::memcpy(out + nullFlagsOffset_, in, nullMapSize_);
  uint32_t pos = nullMapSize_;
  for (size_t i = 0; i < places_.size(); ++i) {
    if ((in[i / 8] >> (i % 8)) & 1) continue;
    const TzkFieldPlace& f = places_[i];
    // Cannot wrap below 0, since every case limits `n` to the bytes left before `pos` moves on.
    const uint32_t left = length - pos;
    uint32_t n = f.Length;
    bool found = false;
    switch (f.Type) {
      case zktShortString:
        // The order of the tests matters: the length byte may be read only once a byte is known to
        // be left.
        if (left < 1 || f.Length == 0 || in[pos] > f.Length - 1 || 1u + in[pos] > left)
          RaiseMalformed("A short string of the compressed record is damaged", static_cast<int32_t>(i));
        n = 1u + in[pos];
        break;
      case zktNullString:
      case zktWideString: {
        const uint32_t width = f.Type == zktWideString ? 2 : 1;
        // The search stops at the end of the field or of the input, whichever is nearer. With 3
        // bytes left of a 20-byte field, a zero among them ends the string; without one the data
        // is cut off.
        n = TerminatedLength(in + pos, std::min(f.Length, left), width, found);
        if (!found) {
          if (f.Length > left) RaiseMalformed("A string of the compressed record is cut off", static_cast<int32_t>(i));
          n = f.Length;
        }
        break;
      }
      default:
        if (n > left) RaiseMalformed("A field of the compressed record is cut off", static_cast<int32_t>(i));
        break;
    }
    std::memcpy(out + f.Offset, in + pos, n);
    pos += n;
  }
  // `pos` never passes `length`, so a difference means surplus bytes.
  if (pos != length) RaiseMalformed("The compressed record has bytes after its last field", -1);
}

void zkseRecordCompressionEngineSmartInit() {
  std::lock_guard<std::mutex> g(gRecordCompressionEngineSmartMutex);
  if (gRecordCompressionEngineSmartStarts++ > 0) return;
  zksrRecordCompressionEngineBaseInit();
  // Registered under "Smart", after the base engine's own start.
  TzkBaseSubEngine::RegisterEngine<TzkBaseRecordCompressionEngine>(TzkSmartRecordCompressionEngine::StaticClassInfo(),
                                                                   "Smart");
}

void zkseRecordCompressionEngineSmartShutdown() noexcept {
  std::lock_guard<std::mutex> g(gRecordCompressionEngineSmartMutex);
  // Only the shutdown matching the first start unregisters the class, and it does so before the
  // base shuts down.
  if (gRecordCompressionEngineSmartStarts == 0 || --gRecordCompressionEngineSmartStarts > 0) return;
  TzkBaseSubEngine::UnregisterEngine<TzkBaseRecordCompressionEngine>(
      TzkSmartRecordCompressionEngine::StaticClassInfo());
  zksrRecordCompressionEngineBaseShutdown();
}
