/*
 * Converts single field values between the engine's record layout and the platform's field
 * buffers. Two registries, one by engine type and one by platform type, hold mapper class objects
 * and are filled on the first lookup. CreateMapper finds the class object of a field and gets a
 * read and a write method from it: bare routines for the fixed types, or routines bound to a new
 * mapper that knows the field's units, precision or code page. Bound methods hold a plain pointer
 * to their mapper, so the caller must keep it for as long as it converts values.
 * EngineTypeForVclType goes the other way and derives an engine type and length from a platform
 * type.
 */
#include "zkdbConversion.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "zkdbError.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllNumConvert.h"
#include "zkllRandom.h"
#include "zkllTypes.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"
#include "zksdFmtBcd.h"

namespace {

// ---- Registries ------------------------------------------------------------------

struct TRegistry {
  // A null entry means that the type has no mapper. The pointers refer to objects of static
  // storage and own nothing.
  std::array<const TzkVclFieldMapperClass*, zkFieldTypeCount> byEngineType{};
  std::array<const TzkVclFieldMapperClass*, zkVclFieldTypeCount> byVclType{};
};

TRegistry& Registry() noexcept {
  // Built on the first call, so code running during static initialisation may already register
  // classes.
  static TRegistry registry;
  return registry;
}

// The family is registered on first use.
void EnsureRegistered() {
  // Other threads wait here until the tables are filled, and if filling throws, the next lookup
  // tries again. The registration must not call ClassForEngineType or ClassForVclType, as these
  // would enter the same call_once from within it; it uses StaticClassFor instead.
  static std::once_flag once;
  std::call_once(once, [] { zkRegisterVclFieldMappers(); });
}

// ---- Byte helpers ------------------------------------------------------------------
//
// Record offsets need not be aligned: every value moves through memcpy.

template <class T>
T Load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
void Store(void* p, T v) noexcept {
  std::memcpy(p, &v, sizeof(T));
}

// Characters before the first 0 among the first `limit` bytes.
size_t BoundedLength(const void* text, size_t limit) noexcept {
  // A value that fills its field has no 0 within the limit, and the limit is then its length. With
  // limit 5, "ab" and its 0 give 2, "abcde" gives 5.
  const void* zero = std::memchr(text, 0, limit);
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(text)) : limit;
}

// UTF-16 units before the first 0 among the first `limit` units.
size_t BoundedWideLength(const void* text, size_t limit) noexcept {
  const auto* p = static_cast<const uint8_t*>(text);
  for (size_t i = 0; i < limit; ++i) {
    // Both bytes must be 0. A unit such as 0x0100 has a zero low byte and would otherwise end the
    // text too early.
    if (p[2 * i] == 0 && p[2 * i + 1] == 0) return i;
  }
  return limit;
}

constexpr char16_t kWideSpace = u' ';

// ---- Static mappers ----------------------------------------------------------------
//
// Routines of the classes that make no instance; their object is nullptr.

template <size_t N>
struct TzkCopyVclFieldMapper {
  // Serves types whose engine and platform forms are the same N bytes, so one copy does for either
  // direction.
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) { std::memcpy(dst, src, N); }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) { std::memcpy(dst, src, N); }
};

struct TzkBooleanVclFieldMapper {
  // Any non-zero byte is true; true is stored as $FF.
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    // The platform's boolean is a 16-bit word, true being -1 with all bits set. A stored byte of 2
    // therefore reads as true and comes back as 0xFF when written.
    Store<int16_t>(dst, Load<uint8_t>(src) != 0 ? -1 : 0);
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<uint8_t>(dst, Load<int16_t>(src) != 0 ? 0xFF : 0);
  }
};

struct TzkAnsiCharVclFieldMapper {
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    auto* d = static_cast<char*>(dst);
    // The platform buffer takes two bytes, the character and its 0. Writing looks at the first
    // byte alone, so an empty text stores 0.
    d[0] = Load<char>(src);
    d[1] = 0;
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<char>(dst, Load<char>(src));
  }
};

struct TzkWideCharVclFieldMapper {
  // The platform side is a wide-string buffer of one unit and its 0; an
  // empty text stores 0.
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<char16_t>(dst, Load<char16_t>(src));
    Store<char16_t>(static_cast<uint8_t*>(dst) + 2, 0);
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<char16_t>(dst, Load<char16_t>(src));
  }
};

struct TzkByte8VclFieldMapper {
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    // Widened without a sign, so 0xFE reads as 254. Writing keeps the low byte: 300, or 0x012C, is
    // stored as 0x2C, which is 44.
    Store<uint16_t>(dst, Load<uint8_t>(src));
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<uint8_t>(dst, static_cast<uint8_t>(Load<uint16_t>(src)));
  }
};

struct TzkInt8VclFieldMapper {
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    // Widened with its sign, so 0xFE reads as -2. Writing -2, the word 0xFFFE, stores its low byte
    // 0xFE again.
    Store<int16_t>(dst, Load<int8_t>(src));
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<uint8_t>(dst, static_cast<uint8_t>(Load<int16_t>(src)));
  }
};

struct TzkWord16VclFieldMapper : TzkCopyVclFieldMapper<2> {};
struct TzkInt16VclFieldMapper : TzkCopyVclFieldMapper<2> {};
// A value above 2147483647 reads as a negative Integer (the bits are kept).
struct TzkWord32VclFieldMapper : TzkCopyVclFieldMapper<4> {};
struct TzkInt32VclFieldMapper : TzkCopyVclFieldMapper<4> {};
struct TzkAutoIncVclFieldMapper : TzkWord32VclFieldMapper {};
struct TzkInt64VclFieldMapper : TzkCopyVclFieldMapper<8> {};
struct TzkDoubleVclFieldMapper : TzkCopyVclFieldMapper<8> {};
struct TzkDateVclFieldMapper : TzkCopyVclFieldMapper<4> {};
struct TzkTimeVclFieldMapper : TzkCopyVclFieldMapper<4> {};
struct TzkDateTimeVclFieldMapper : TzkCopyVclFieldMapper<8> {};
struct TzkIntervalVclFieldMapper : TzkCopyVclFieldMapper<8> {};
// BLOB fields carry the 8-byte BLOB number both ways.
struct TzkBaseBlobVclFieldMapper : TzkInt64VclFieldMapper {};
struct TzkBlobVclFieldMapper : TzkBaseBlobVclFieldMapper {};
struct TzkMemoVclFieldMapper : TzkBaseBlobVclFieldMapper {};
struct TzkWideMemoVclFieldMapper : TzkMemoVclFieldMapper {};
struct TzkGraphicVclFieldMapper : TzkBaseBlobVclFieldMapper {};

// Reading is inherited. This WriteValue hides the inherited one by name, and as the table row
// takes the address through this class, it is the raising routine that gets registered.
struct TzkRecRevVclFieldMapper : TzkWord32VclFieldMapper {
  [[noreturn]] static void WriteValue(const TzkBaseVclFieldMapper*, const void*, void*) {
    throw EzkDatabaseError::CreatePlainCodeMsg(zkErrFieldReadOnly, SzkRecRevReadOnly);
  }
};

struct TzkSingleVclFieldMapper {
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<double>(dst, Load<float>(src));
  }
  // A finite value beyond the single range raises EOverflow.
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Store<float>(dst, zkDoubleToSingleChecked(Load<double>(src)));
  }
};

struct TzkExtendedVclFieldMapper {
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    // The platform side is a double with a shorter mantissa, so a value read and written back may
    // differ from the stored one in its last bits.
    Store<double>(dst, zkExtendedToDouble(static_cast<const uint8_t*>(src)));
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    zkDoubleToExtended(Load<double>(src), static_cast<uint8_t*>(dst));
  }
};

struct TzkCurrencyVclFieldMapper {
  // Ten-thousandths as a double, and back rounded with ties to even.
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    // The engine's integer counts ten-thousandths: a stored 12345 reads as 1.2345.
    Store<double>(dst, zkCurrencyToDouble(Currency::FromRaw(Load<int64_t>(src))));
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    Currency c;
    // A double that Currency cannot represent raises before anything is stored, so the record
    // keeps its old value.
    if (!zkTryDoubleToCurrency(Load<double>(src), c)) throw EInvalidOp(SInvalidOp);
    Store<int64_t>(dst, c.Raw);
  }
};

struct TzkGuidVclFieldMapper {
  // 16 bytes <-> the 38-character text in braces and its 0.
  // Formatted in place (no allocation per row): D1, D2 and D3 are stored
  // little-endian, D4 as its 8 bytes.
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The stored byte to print at each place. D1 stored as 33 22 11 00 prints as 00112233, since
    // places 0 to 3 take bytes 3, 2, 1 and 0; D4, from index 8 on, prints in stored order.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto* b = static_cast<const uint8_t*>(src);
    auto* d = static_cast<char*>(dst);
    size_t at = 0;
    d[at++] = '{';
    for (int i = 0; i < 16; ++i) {
      // The hyphens go before D2, D3 and the two parts of D4. Two braces, 32 digits and four
      // hyphens make the 38 characters.
      if (i == 4 || i == 6 || i == 8 || i == 10) d[at++] = '-';
      d[at++] = kHex[b[kOrder[i]] >> 4];
      d[at++] = kHex[b[kOrder[i]] & 0x0F];
    }
    d[at++] = '}';
    d[at] = 0;
  }
  static void WriteValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    // The length is bounded, so a text of 38 characters is parsed whole and anything behind it is
    // ignored. A text that does not parse raises before dst is touched.
    const std::string_view text(static_cast<const char*>(src), BoundedLength(src, zkGuidTextLength));
    TGUID guid;
    if (!zkTryStringToGuid(text, guid)) {
      throw EConvertError(zkFormat("'%s' is not a valid GUID value", text));
    }
    zkGuidToBytes(guid, static_cast<uint8_t*>(dst));
  }
};

// The class object of a static class: one row of the family table.
class TStaticMapperClass final : public TzkVclFieldMapperClass {
 public:
  constexpr TStaticMapperClass(const char* name, TzkFieldType engineType, TFieldType vclType, int vclSize,
                               TFieldAttributes attributes, TzkFieldReadRoutine read, TzkFieldWriteRoutine write)
      : name_(name),
        engineType_(engineType),
        vclType_(vclType),
        vclSize_(vclSize),
        attributes_(attributes),
        read_(read),
        write_(write) {}

  const char* ClassName() const noexcept override { return name_; }
  TzkFieldType EngineFieldType() const noexcept override { return engineType_; }
  TFieldType VclDataType() const noexcept override { return vclType_; }
  void GetFieldDefInfo(const TzkFieldDescriptor&, TFieldType& type, TFieldAttributes& attributes,
                       int& size) const override {
    type = vclType_;
    size = vclSize_;
    // Added to the caller's attributes, not put in their place: GetFieldDefInfoFor has already set
    // the hidden and required flags by now.
    attributes = static_cast<TFieldAttributes>(attributes | attributes_);
  }
  std::unique_ptr<TzkBaseVclFieldMapper> GetConversions(const TzkFieldDescriptor&, TzkFieldReadMethod& read,
                                                        TzkFieldWriteMethod& write) const override {
    read = {read_, nullptr};
    write = {write_, nullptr};
    // Null is the normal result here, as these routines need no object. CreateMapper returns null
    // for an unmapped field too, so a caller must look at the methods, not the mapper, to learn
    // whether the field can be converted.
    return nullptr;
  }

 private:
  const char* name_;
  TzkFieldType engineType_;
  TFieldType vclType_;
  int vclSize_;
  TFieldAttributes attributes_;
  TzkFieldReadRoutine read_;
  TzkFieldWriteRoutine write_;
};

// Takes the name and both routines from the one class token, so the reported class name cannot
// drift from the routines in use.
#define ZK_STATIC_MAPPER(cls, engine, vcl, size, attrs) \
  TStaticMapperClass(#cls, engine, vcl, size, attrs, &cls::ReadValue, &cls::WriteValue)

// One row for each engine type that needs no per-field data. Some platform types appear in several
// rows: single, double and extended all become ftFloat, so this table cannot serve for the way
// back, which has its own rows in zkRegisterVclFieldMappers.
const TStaticMapperClass kStaticClasses[] = {
    ZK_STATIC_MAPPER(TzkBooleanVclFieldMapper, zktBoolean, ftBoolean, 0, 0),
    ZK_STATIC_MAPPER(TzkAnsiCharVclFieldMapper, zktChar, ftString, 1, 0),
    ZK_STATIC_MAPPER(TzkWideCharVclFieldMapper, zktWideChar, ftWideString, 1, 0),
    ZK_STATIC_MAPPER(TzkByte8VclFieldMapper, zktByte, ftWord, 0, 0),
    ZK_STATIC_MAPPER(TzkWord16VclFieldMapper, zktWord16, ftWord, 0, 0),
    ZK_STATIC_MAPPER(TzkWord32VclFieldMapper, zktWord32, ftInteger, 0, 0),
    ZK_STATIC_MAPPER(TzkInt8VclFieldMapper, zktInt8, ftSmallint, 0, 0),
    ZK_STATIC_MAPPER(TzkInt16VclFieldMapper, zktInt16, ftSmallint, 0, 0),
    ZK_STATIC_MAPPER(TzkInt32VclFieldMapper, zktInt32, ftInteger, 0, 0),
    ZK_STATIC_MAPPER(TzkInt64VclFieldMapper, zktInt64, ftLargeint, 0, 0),
    ZK_STATIC_MAPPER(TzkAutoIncVclFieldMapper, zktAutoInc, ftAutoInc, 0, 0),
    ZK_STATIC_MAPPER(TzkRecRevVclFieldMapper, zktRecRev, ftInteger, 0, faReadonly),
    ZK_STATIC_MAPPER(TzkSingleVclFieldMapper, zktSingle, ftFloat, 0, 0),
    ZK_STATIC_MAPPER(TzkDoubleVclFieldMapper, zktDouble, ftFloat, 0, 0),
    ZK_STATIC_MAPPER(TzkExtendedVclFieldMapper, zktExtended, ftFloat, 0, 0),
    ZK_STATIC_MAPPER(TzkCurrencyVclFieldMapper, zktCurrency, ftCurrency, 0, 0),
    ZK_STATIC_MAPPER(TzkGuidVclFieldMapper, zktGuid, ftGuid, static_cast<int>(zkGuidTextLength), 0),
    ZK_STATIC_MAPPER(TzkDateVclFieldMapper, zktDate, ftDate, 0, 0),
    ZK_STATIC_MAPPER(TzkTimeVclFieldMapper, zktTime, ftTime, 0, 0),
    ZK_STATIC_MAPPER(TzkDateTimeVclFieldMapper, zktDateTime, ftDateTime, 0, 0),
    ZK_STATIC_MAPPER(TzkIntervalVclFieldMapper, zktInterval, ftDateTime, 0, 0),
    ZK_STATIC_MAPPER(TzkBlobVclFieldMapper, zktBlob, ftBlob, 0, 0),
    ZK_STATIC_MAPPER(TzkMemoVclFieldMapper, zktBlobMemo, ftMemo, 0, 0),
    ZK_STATIC_MAPPER(TzkWideMemoVclFieldMapper, zktBlobWideMemo, ftMemo, 0, 0),
    ZK_STATIC_MAPPER(TzkGraphicVclFieldMapper, zktBlobGraphic, ftGraphic, 0, 0),
};

#undef ZK_STATIC_MAPPER

// ---- Instantiated mappers ------------------------------------------------------------

class TzkInstantiatedVclFieldMapper : public TzkBaseVclFieldMapper {
 public:
  // Sets the routines this instance uses.
  virtual void ChooseConversions(TzkFieldReadMethod& read, TzkFieldWriteMethod& write) const = 0;
};

// The 64-bit ten-thousandths of the engine and the platform's TBcd.
class TzkBcdVclFieldMapper final : public TzkInstantiatedVclFieldMapper {
 public:
  explicit TzkBcdVclFieldMapper(const TzkFieldDescriptor& field) {
    precision_ = field.GetUnits();
    decimals_ = field.GetDecimals();
    // Without a stated precision the field gets 16 integer digits. Units 0 and decimals 2 give
    // precision 18, scale 2; decimals outside 1 to 4 become 4 and give 20 and 4.
    if (precision_ == 0) {
      if (decimals_ < 1 || decimals_ > 4) decimals_ = 4;
      precision_ = decimals_ + 16;
    }
    // At precision 20, scale 4 the later conversion to Currency does the needed rounding by
    // itself, so the rescaling step is left out.
    normalise_ = !(precision_ == 20 && decimals_ == 4);
  }

  const TzkVclFieldMapperClass& MapperClass() const noexcept override;
  void ChooseConversions(TzkFieldReadMethod& read, TzkFieldWriteMethod& write) const override {
    read = {&ReadValue, this};
    write = {&WriteValue, this};
  }
  // Static, because definitions are asked for through the class object before any mapper for the
  // field exists.
  static void DefInfo(const TzkFieldDescriptor&, TFieldType& type, TFieldAttributes&, int& size) {
    type = ftBCD;
    size = 0;
  }

  int32_t Precision() const noexcept { return precision_; }
  int32_t Decimals() const noexcept { return decimals_; }

 private:
  // Precision 32, scale 4.
  static void ReadValue(const TzkBaseVclFieldMapper*, const void* src, void* dst) {
    const TBcd bcd = zkCurrToBcd(Currency::FromRaw(Load<int64_t>(src)));
    std::memcpy(dst, &bcd, sizeof(TBcd));
  }
  // Rescaled to the field's precision and decimals first (fraction digits
  // beyond them are cut; integer digits that do not fit raise "BCD
  // overflow"), then rounded to four decimals.
  static void WriteValue(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    // The cast holds because ChooseConversions binds this routine to its own mapper and nothing
    // else.
    const auto* me = static_cast<const TzkBcdVclFieldMapper*>(self);
    TBcd bcd;
    std::memcpy(&bcd, src, sizeof(TBcd));
    if (me->normalise_) {
      TBcd rescaled;
      // At precision 18, scale 2, a value of 1.239 is cut to 1.23 here and then stored as 12300.
      zkRescaleBcdChecked(bcd, me->precision_, me->decimals_, rescaled, zkBcdLossTruncation);
      bcd = rescaled;
    }
    Currency c;
    if (!zkTryBcdToCurr(bcd, c)) throw EzkBcdOverflow(zkErrBcdOverflow, SBcdOverflow);
    Store<int64_t>(dst, c.Raw);
  }

  int32_t precision_ = 0;
  int32_t decimals_ = 0;
  bool normalise_ = false;
};

// A mapper holding the engine field's units.
class TzkVariableSizeVclFieldMapper : public TzkInstantiatedVclFieldMapper {
 public:
  // Negative units become 0. Units() casts to size_t, where -1 would turn into a huge length for
  // the copies and fills built on it.
  explicit TzkVariableSizeVclFieldMapper(int32_t units) : units_(std::max<int32_t>(units, 0)) {}
  size_t Units() const noexcept { return static_cast<size_t>(units_); }

 protected:
  int32_t units_;
};

class TzkByteArrayVclFieldMapper final : public TzkVariableSizeVclFieldMapper {
 public:
  explicit TzkByteArrayVclFieldMapper(const TzkFieldDescriptor& field)
      : TzkVariableSizeVclFieldMapper(field.GetUnits()) {}

  const TzkVclFieldMapperClass& MapperClass() const noexcept override;
  void ChooseConversions(TzkFieldReadMethod& read, TzkFieldWriteMethod& write) const override {
    // The same routine serves both ways: it copies exactly the units, with no length, terminator
    // or padding, so both buffers must hold that many bytes.
    read = {&CopyValue, this};
    write = {&CopyValue, this};
  }
  static void DefInfo(const TzkFieldDescriptor& field, TFieldType& type, TFieldAttributes&, int& size) {
    type = ftBytes;
    size = field.GetUnits();
  }
  static int32_t UnitsForVclSize(int size) noexcept { return size; }

 private:
  static void CopyValue(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    std::memcpy(dst, src, static_cast<const TzkByteArrayVclFieldMapper*>(self)->Units());
  }
};

// A mapper that may fill values with spaces to a fixed length (the engine
// field's decimals; 0 for none).
class TzkBasePaddingVclFieldMapper : public TzkVariableSizeVclFieldMapper {
 public:
  // The base class has already set units_ to 0 or more, so the upper bound of the clamp cannot
  // fall below its lower one. With 10 units, decimals of 15 give a fixed length of 10.
  TzkBasePaddingVclFieldMapper(int32_t units, int32_t fixedLength)
      : TzkVariableSizeVclFieldMapper(units),
        // Never more than the units: the platform buffer holds units + 1.
        fixedLength_(static_cast<uint16_t>(std::clamp<int32_t>(fixedLength, 0, std::min(units_, 0xFFFF)))) {}

  size_t FixedLength() const noexcept { return fixedLength_; }
  // Uses the same decimals that set the fixed length, so a definition is marked faFixed when its
  // mapper is asked to pad.
  static void PaddingAttributes(const TzkFieldDescriptor& field, TFieldAttributes& attributes) {
    if (field.GetDecimals() > 0) attributes = static_cast<TFieldAttributes>(attributes | faFixed);
  }

 protected:
  uint16_t fixedLength_;
};

// 8-bit strings: the platform side is a TStringField buffer of units + 1
// bytes in the engine's default code page; the engine side holds the text
// in the storage code page of the field's locale.
class TzkBaseStringVclFieldMapper : public TzkBasePaddingVclFieldMapper {
 public:
  TzkBaseStringVclFieldMapper(const TzkFieldDescriptor& field, bool shortString)
      : TzkBasePaddingVclFieldMapper(field.GetUnits(), field.GetDecimals()), short_(shortString) {
    // From here on a page of 0 means that bytes are copied as they stand, and ChooseConversions
    // goes by that alone.
    codePage_ = field.GetStorageCodePage();
    // Translating between one single-byte page and itself gives the bytes
    // back unchanged: such a field needs no translation.
    if (codePage_ != 0) {
      const int storage = zkResolveCodePage(codePage_);
      // A multi-byte page keeps its translation even when it is the default one, since the
      // shortcut is meant for single-byte pages only.
      if (storage == zkGetDefaultCodePage() && !zkIsMultiByteCodePage(storage)) codePage_ = 0;
    }
  }

  // The class record answers for the string fields made for the mapper's
  // definitions (they declare their records) without the cast's search;
  // the cast stays for anything else.
  void FieldCreated(TField* field) override {
    field_ = field != nullptr && field->InheritsFrom(TStringField::StaticClassInfo())
                 ? static_cast<TStringField*>(field)
                 : dynamic_cast<TStringField*>(field);
  }
  void ChooseConversions(TzkFieldReadMethod& read, TzkFieldWriteMethod& write) const override {
    // Padding and translation are settled once per field, so the routines called for each row need
    // not test them again.
    const bool padded = fixedLength_ != 0;
    if (codePage_ != 0) {
      read = {padded ? &ReadTranslatedPadded : &ReadTranslated, this};
      write = {padded ? &WriteTranslatedPadded : &WriteTranslated, this};
    } else {
      read = {padded ? &ReadPadded : &ReadValue, this};
      write = {padded ? &WritePadded : &WriteValue, this};
    }
  }
  static void DefInfo(const TzkFieldDescriptor& field, TFieldType& type, TFieldAttributes& attributes, int& size) {
    type = ftString;
    size = field.GetUnits();
    PaddingAttributes(field, attributes);
  }
  static int32_t UnitsForVclSize(int size) noexcept { return size - 1; }
  uint16_t StorageCodePage() const noexcept { return codePage_; }

 private:
  static const TzkBaseStringVclFieldMapper* Self(const TzkBaseVclFieldMapper* self) noexcept {
    return static_cast<const TzkBaseStringVclFieldMapper*>(self);
  }
  // Asked for each value, because the field's Transliterate may change after the routines were
  // chosen. Before FieldCreated has supplied a string field the answer is yes.
  bool Translating() const noexcept { return !field_ || field_->Transliterate(); }

  // The stored text: a short string's characters (its length byte, at most
  // the units), or a null-terminated string's up to its 0 (at most the
  // units).
  std::string_view Stored(const void* src) const noexcept {
    const auto* p = static_cast<const char*>(src);
    // The length byte is not taken at its word: with 10 units and a length byte of 200 the text
    // ends after 10 characters. The result points into src and lasts no longer than that buffer.
    if (short_) return {p + 1, std::min<size_t>(static_cast<uint8_t>(p[0]), Units())};
    return {p, BoundedLength(p, Units())};
  }
  // Stores `n` bytes of text (already in dst's text area) and clears the
  // rest of the field, so equal values are equal bytes.
  void Finish(void* dst, size_t n) const noexcept {
    // The field takes units + 1 bytes in either form. With 10 units and 3 characters, a short
    // string clears 7 bytes behind its text and a null-terminated one clears 8, its 0 among them.
    // n must not exceed the units, or the unsigned count would wrap.
    auto* p = static_cast<uint8_t*>(dst);
    if (short_) {
      p[0] = static_cast<uint8_t>(n);
      std::memset(p + 1 + n, 0, Units() - n);
    } else {
      std::memset(p + n, 0, Units() + 1 - n);
    }
  }
  char* TextArea(void* dst) const noexcept { return static_cast<char*>(dst) + (short_ ? 1 : 0); }
  // Pads a platform text of `n` characters with spaces to the fixed length.
  void Pad(char* d, size_t n) const noexcept {
    // Fills up but does not cut: at a fixed length of 5, "ab" gains three spaces while a text of 7
    // characters stays whole.
    if (n < fixedLength_) {
      std::memset(d + n, ' ', fixedLength_ - n);
      n = fixedLength_;
    }
    d[n] = 0;
  }

  static void ReadValue(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const std::string_view text = Self(self)->Stored(src);
    auto* d = static_cast<char*>(dst);
    // Needs no length check: Stored returns at most the units, and the platform buffer has one
    // byte more for the 0.
    std::memcpy(d, text.data(), text.size());
    d[text.size()] = 0;
  }
  static void WriteValue(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    const size_t n = BoundedLength(src, me->Units());
    // Moved before Finish sets the length byte and clears the tail. If the two buffers overlap,
    // the reverse order would wipe text that is still to be copied.
    std::memmove(me->TextArea(dst), src, n);
    me->Finish(dst, n);
  }
  static void ReadPadded(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    const std::string_view text = me->Stored(src);
    auto* d = static_cast<char*>(dst);
    std::memcpy(d, text.data(), text.size());
    me->Pad(d, text.size());
  }
  // Cut to the units, trailing spaces removed.
  static void WritePadded(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    // The spaces that ReadPadded added are taken off again, so a value read and written back is
    // stored as it was before padding. A text of spaces alone becomes empty.
    size_t n = BoundedLength(src, me->Units());
    const auto* s = static_cast<const char*>(src);
    while (n > 0 && s[n - 1] == ' ') --n;
    std::memmove(me->TextArea(dst), src, n);
    me->Finish(dst, n);
  }

  // Storage code page -> default code page, into at most the units.
  void ReadTranslatedInto(const void* src, char* d, bool padded) const {
    const std::string_view text = Stored(src);
    size_t n = 0;
    // An empty text skips both conversions; n stays 0, and the value is then all padding or just
    // the 0.
    if (!text.empty()) {
      zkAnsiToWideInto(text, codePage_, wide_);
      bool allMapped = true;
      // Goes through UTF-16, as the two pages have no direct conversion here. The result can need
      // more bytes than the source when the default page is multi-byte; if it exceeds the units,
      // an error is raised and the text is not cut.
      if (!zkWideStringToAnsiBuffer(wide_, CP_ACP, d, Units(), n, allMapped)) {
        throw EzkBaseException::CreateOSError<EzkBaseException>(0, ActionText(padded, false), ENOBUFS);
      }
    }
    if (padded) {
      Pad(d, n);
    } else {
      d[n] = 0;
    }
  }
  // Default code page -> storage code page, into at most the units.
  void WriteTranslatedFrom(const void* src, void* dst, bool padded) const {
    const size_t length = BoundedLength(src, Units());
    size_t n = 0;
    if (length > 0) {
      zkAnsiToWideInto(std::string_view(static_cast<const char*>(src), length), CP_ACP, wide_);
      if (padded) {
        // Trimmed before encoding, so that the padding does not count towards the room the encoded
        // text needs.
        size_t keep = wide_.size();
        while (keep > 0 && wide_[keep - 1] == kWideSpace) --keep;
        wide_.resize(keep);
      }
      if (!wide_.empty()) {
        // The encoder writes nothing when the text does not fit, so a
        // refused value leaves the record as it was.
        narrow_.resize(Units());
        bool allMapped = true;
        // Asks for the encoded size in bytes, not characters: with 4 units, four characters of two
        // bytes each need 8 and are refused.
        if (!zkWideStringToAnsiBuffer(wide_, codePage_, narrow_.data(), Units(), n, allMapped)) {
          throw EzkDatabaseError::CreatePlainMsg(SzkInsufficientTranslatedSize);
        }
        std::memcpy(TextArea(dst), narrow_.data(), n);
      }
    }
    // Also reached with n at 0 for an empty or all-trimmed text, which clears the field to an
    // empty string.
    Finish(dst, n);
  }
  // Called only when an error is built. MapperClass is virtual, so the text names the concrete
  // string class and not this base.
  std::string ActionText(bool padded, bool write) const {
    return std::string(MapperClass().ClassName()) + "." +
           (write ? (padded ? "WriteTranslatedPadded" : "WriteTranslated")
                  : (padded ? "ReadTranslatedPadded" : "ReadTranslated"));
  }

  static void ReadTranslated(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    // With translation off, the call goes to the plain routine of the same padding kind. The three
    // routines below do likewise, so turning Transliterate off changes the code page handling and
    // not the padding.
    if (!me->Translating()) return ReadValue(self, src, dst);
    me->ReadTranslatedInto(src, static_cast<char*>(dst), false);
  }
  static void WriteTranslated(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    if (!me->Translating()) return WriteValue(self, src, dst);
    me->WriteTranslatedFrom(src, dst, false);
  }
  static void ReadTranslatedPadded(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    if (!me->Translating()) return ReadPadded(self, src, dst);
    me->ReadTranslatedInto(src, static_cast<char*>(dst), true);
  }
  static void WriteTranslatedPadded(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    if (!me->Translating()) return WritePadded(self, src, dst);
    me->WriteTranslatedFrom(src, dst, true);
  }

  bool short_;
  uint16_t codePage_ = 0;
  TStringField* field_ = nullptr;
  // Scratch of the translating routines, sized by the value (never more
  // than the units), kept between calls so a row costs no allocation.
  mutable std::u16string wide_;
  // Mutable, because the routines get the mapper as const. These buffers are shared by all calls
  // on one mapper, so two threads must not convert through the same instance at once.
  mutable std::string narrow_;
};

// Shares all its work with the null-terminated class; the flag passed to the base switches Stored,
// Finish and TextArea to the layout with a leading length byte.
class TzkShortStringVclFieldMapper final : public TzkBaseStringVclFieldMapper {
 public:
  explicit TzkShortStringVclFieldMapper(const TzkFieldDescriptor& field) : TzkBaseStringVclFieldMapper(field, true) {}
  const TzkVclFieldMapperClass& MapperClass() const noexcept override;
};

class TzkNullStringVclFieldMapper final : public TzkBaseStringVclFieldMapper {
 public:
  explicit TzkNullStringVclFieldMapper(const TzkFieldDescriptor& field) : TzkBaseStringVclFieldMapper(field, false) {}
  const TzkVclFieldMapperClass& MapperClass() const noexcept override;
};

// UTF-16 on both sides: the engine's units + 1 units, the platform's
// TWideStringField buffer of units + 1 units.
class TzkWideStringVclFieldMapper final : public TzkBasePaddingVclFieldMapper {
 public:
  explicit TzkWideStringVclFieldMapper(const TzkFieldDescriptor& field)
      : TzkBasePaddingVclFieldMapper(field.GetUnits(), field.GetDecimals()) {}

  const TzkVclFieldMapperClass& MapperClass() const noexcept override;
  void ChooseConversions(TzkFieldReadMethod& read, TzkFieldWriteMethod& write) const override {
    // Only padding has to be chosen. Both sides hold UTF-16, so there is no code page, and the
    // field's Transliterate plays no part.
    const bool padded = fixedLength_ != 0;
    read = {padded ? &ReadPadded : &ReadValue, this};
    write = {padded ? &WritePadded : &WriteValue, this};
  }
  static void DefInfo(const TzkFieldDescriptor& field, TFieldType& type, TFieldAttributes& attributes, int& size) {
    type = ftWideString;
    size = field.GetUnits();
    PaddingAttributes(field, attributes);
  }
  // The platform size counts bytes here, so 40 gives 20 units.
  static int32_t UnitsForVclSize(int size) noexcept { return size / 2; }

 private:
  static const TzkWideStringVclFieldMapper* Self(const TzkBaseVclFieldMapper* self) noexcept {
    return static_cast<const TzkWideStringVclFieldMapper*>(self);
  }
  // Copies `n` units and clears the rest of the units + 1.
  void Put(void* dst, const void* src, size_t n) const noexcept {
    // Lengths are in units, offsets in bytes. With 10 units and a text of 3, 6 bytes are moved and
    // 16 cleared, 22 in all, which is the 11 units of the buffer. The text moves first, as dst may
    // overlap src.
    auto* d = static_cast<uint8_t*>(dst);
    std::memmove(d, src, 2 * n);
    std::memset(d + 2 * n, 0, 2 * (Units() + 1 - n));
  }
  static void ReadValue(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    me->Put(dst, src, BoundedWideLength(src, me->Units()));
  }
  static void WriteValue(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    me->Put(dst, src, BoundedWideLength(src, me->Units()));
  }
  static void ReadPadded(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    // For a text of 2 units and a fixed length of 5, three spaces are added and the 0 goes to byte
    // offset 10. A longer text skips the loop and gets its 0 alone.
    size_t n = BoundedWideLength(src, me->Units());
    auto* d = static_cast<uint8_t*>(dst);
    std::memmove(d, src, 2 * n);
    for (; n < me->fixedLength_; ++n) Store<char16_t>(d + 2 * n, kWideSpace);
    Store<char16_t>(d + 2 * n, 0);
  }
  static void WritePadded(const TzkBaseVclFieldMapper* self, const void* src, void* dst) {
    const auto* me = Self(self);
    // Trailing spaces are found by stepping back through unaligned loads. Put then clears
    // everything behind the kept text, so values that differ in trailing spaces alone are stored
    // as equal bytes.
    size_t n = BoundedWideLength(src, me->Units());
    const auto* s = static_cast<const uint8_t*>(src);
    while (n > 0 && Load<char16_t>(s + 2 * (n - 1)) == kWideSpace) --n;
    me->Put(dst, src, n);
  }
};

// The class object of an instantiated class.
template <class M>
class TInstantiatedMapperClass final : public TzkVclFieldMapperClass {
 public:
  constexpr TInstantiatedMapperClass(const char* name, TzkFieldType engineType, TFieldType vclType,
                                     bool variableSize)
      : name_(name), engineType_(engineType), vclType_(vclType), variableSize_(variableSize) {}

  const char* ClassName() const noexcept override { return name_; }
  TzkFieldType EngineFieldType() const noexcept override { return engineType_; }
  TFieldType VclDataType() const noexcept override { return vclType_; }
  void GetFieldDefInfo(const TzkFieldDescriptor& field, TFieldType& type, TFieldAttributes& attributes,
                       int& size) const override {
    M::DefInfo(field, type, attributes, size);
  }
  std::unique_ptr<TzkBaseVclFieldMapper> GetConversions(const TzkFieldDescriptor& field, TzkFieldReadMethod& read,
                                                        TzkFieldWriteMethod& write) const override {
    // The methods take the mapper's address before it is returned. Handing over the unique_ptr
    // does not move the object, so that address stays good for as long as the caller keeps the
    // pointer.
    auto mapper = std::make_unique<M>(field);
    mapper->ChooseConversions(read, write);
    return mapper;
  }
  int32_t UnitsForVclSize(int size) const noexcept override {
    // Chosen at compile time. Of the mappers here only the BCD one has no UnitsForVclSize, and its
    // size is passed on unchanged.
    if constexpr (requires { M::UnitsForVclSize(size); }) {
      return M::UnitsForVclSize(size);
    } else {
      return size;
    }
  }
  void EngineTypeForVcl(TFieldType vclType, int size, int32_t& length, TzkFieldType& engineType) const override {
    // The qualified call reaches the base version and so does not recurse. A size of 21 for
    // ftString arrives there as 20 units, a size of 40 for ftWideString likewise as 20.
    TzkVclFieldMapperClass::EngineTypeForVcl(vclType, variableSize_ ? UnitsForVclSize(size) : size, length,
                                             engineType);
  }

 private:
  const char* name_;
  TzkFieldType engineType_;
  TFieldType vclType_;
  bool variableSize_;
};

// The class objects stand behind the complete mapper types they create and ahead of the
// MapperClass bodies that return them. Their names also appear in the errors ActionText builds.
const TInstantiatedMapperClass<TzkBcdVclFieldMapper> kBcdClass("TzkBcdVclFieldMapper", zktBCD, ftBCD, false);
const TInstantiatedMapperClass<TzkByteArrayVclFieldMapper> kByteArrayClass("TzkByteArrayVclFieldMapper",
                                                                           zktByteArray, ftBytes, true);
const TInstantiatedMapperClass<TzkShortStringVclFieldMapper> kShortStringClass("TzkShortStringVclFieldMapper",
                                                                               zktShortString, ftString, true);
const TInstantiatedMapperClass<TzkNullStringVclFieldMapper> kNullStringClass("TzkNullStringVclFieldMapper",
                                                                             zktNullString, ftString, true);
const TInstantiatedMapperClass<TzkWideStringVclFieldMapper> kWideStringClass("TzkWideStringVclFieldMapper",
                                                                             zktWideString, ftWideString, true);

const TzkVclFieldMapperClass& TzkBcdVclFieldMapper::MapperClass() const noexcept { return kBcdClass; }
const TzkVclFieldMapperClass& TzkByteArrayVclFieldMapper::MapperClass() const noexcept { return kByteArrayClass; }
const TzkVclFieldMapperClass& TzkShortStringVclFieldMapper::MapperClass() const noexcept {
  return kShortStringClass;
}
const TzkVclFieldMapperClass& TzkNullStringVclFieldMapper::MapperClass() const noexcept { return kNullStringClass; }
const TzkVclFieldMapperClass& TzkWideStringVclFieldMapper::MapperClass() const noexcept { return kWideStringClass; }

// A plain search through the rows, good enough as it runs during registration only. It gives null
// for the types served by the instantiated classes, which are named directly in the rows there.
const TzkVclFieldMapperClass* StaticClassFor(TzkFieldType type) noexcept {
  for (const TStaticMapperClass& cls : kStaticClasses) {
    if (cls.EngineFieldType() == type) return &cls;
  }
  return nullptr;
}

}  // namespace

// ---- TzkVclFieldMapperClass ------------------------------------------------------------

void TzkVclFieldMapperClass::EngineTypeForVcl(TFieldType, int size, int32_t& length, TzkFieldType& engineType) const {
  // Set first, because the size calculation below takes the engine type as its input.
  engineType = EngineFieldType();
  int32_t units = size;
  int32_t decimals = 0;
  int64_t length64 = 0;
  bool required = false;
  zkCalcTypeSizes(engineType, units, length64, required, decimals);
  // The length is worked out in 64 bits and clamped, so 3000000000 becomes 2147483647 and not a
  // negative number.
  length = static_cast<int32_t>(std::clamp<int64_t>(length64, 0, INT32_MAX));
}

// ---- TzkBaseVclFieldMapper ---------------------------------------------------------------

void TzkBaseVclFieldMapper::FieldCreated(TField*) {}

// A null class or an invalid engine type is ignored. Registering a second class for a type
// replaces the first.
void TzkBaseVclFieldMapper::RegisterEngineType(const TzkVclFieldMapperClass* cls) noexcept {
  if (cls && zkIsValidFieldType(cls->EngineFieldType())) Registry().byEngineType[cls->EngineFieldType()] = cls;
}

// Unlike the engine registry this one accepts null, which takes the platform type's mapper away.
void TzkBaseVclFieldMapper::RegisterVclType(TFieldType vclType, const TzkVclFieldMapperClass* cls) noexcept {
  if (vclType < zkVclFieldTypeCount) Registry().byVclType[vclType] = cls;
}

const TzkVclFieldMapperClass* TzkBaseVclFieldMapper::ClassForEngineType(int engineType) noexcept {
  // The method is noexcept, so an exception from the registration would end the program if it left
  // here. It is answered with null instead, as for an unmapped type.
  try {
    EnsureRegistered();
  } catch (...) {
    return nullptr;
  }
  return zkIsValidFieldType(engineType) ? Registry().byEngineType[static_cast<size_t>(engineType)] : nullptr;
}

const TzkVclFieldMapperClass* TzkBaseVclFieldMapper::ClassForVclType(TFieldType vclType) noexcept {
  try {
    EnsureRegistered();
  } catch (...) {
    return nullptr;
  }
  return vclType < zkVclFieldTypeCount ? Registry().byVclType[vclType] : nullptr;
}

std::unique_ptr<TzkBaseVclFieldMapper> TzkBaseVclFieldMapper::CreateMapper(const TzkFieldDescriptor& field,
                                                                           TzkFieldReadMethod& read,
                                                                           TzkFieldWriteMethod& write) {
  // Cleared first, so a hidden or unmapped field leaves the caller with empty methods and not with
  // those of an earlier field.
  read = {};
  write = {};
  if (field.GetHidden()) return nullptr;
  const TzkVclFieldMapperClass* cls = ClassForEngineType(field.GetFieldType());
  if (!cls) return nullptr;
  return cls->GetConversions(field, read, write);
}

void TzkBaseVclFieldMapper::GetFieldDefInfoFor(const TzkFieldDescriptor& field, TFieldType& type,
                                               TFieldAttributes& attributes, int& size) {
  // These defaults remain for an engine type without a mapper: ftUnknown, size 0, and whatever
  // flags the descriptor gives. The class object comes last, since it adds to the attributes set
  // before it.
  type = ftUnknown;
  attributes = 0;
  size = 0;
  if (field.GetHidden()) attributes = faHiddenCol | faReadonly;
  if (field.GetRequired()) attributes = static_cast<TFieldAttributes>(attributes | faRequired);
  if (const TzkVclFieldMapperClass* cls = ClassForEngineType(field.GetFieldType())) {
    cls->GetFieldDefInfo(field, type, attributes, size);
  }
}

void TzkBaseVclFieldMapper::EngineTypeForVclType(TFieldType vclType, int size, int32_t& length,
                                                 TzkFieldType& engineType) {
  // For an unmapped platform type the length is 0 and engineType keeps the caller's value, so the
  // caller should give it one beforehand.
  length = 0;
  if (const TzkVclFieldMapperClass* cls = ClassForVclType(vclType)) cls->EngineTypeForVcl(vclType, size, length, engineType);
}

// ---- Registration --------------------------------------------------------------------------

void zkRegisterVclFieldMappers() {
  for (const TStaticMapperClass& cls : kStaticClasses) TzkBaseVclFieldMapper::RegisterEngineType(&cls);
  TzkBaseVclFieldMapper::RegisterEngineType(&kBcdClass);
  TzkBaseVclFieldMapper::RegisterEngineType(&kByteArrayClass);
  TzkBaseVclFieldMapper::RegisterEngineType(&kShortStringClass);
  TzkBaseVclFieldMapper::RegisterEngineType(&kNullStringClass);
  TzkBaseVclFieldMapper::RegisterEngineType(&kWideStringClass);

  // Parameters choose their engine type through these.
  struct TVclRow {
    TFieldType vclType;
    const TzkVclFieldMapperClass* cls;
  };
  // Not the reverse of the engine table. A byte field reads as ftWord, yet ftWord leads to
  // zktWord16; ftFloat leads to zktDouble and ftString to the null-terminated class. A platform
  // type without a row has no engine type.
  const TVclRow rows[] = {
      {ftBoolean, StaticClassFor(zktBoolean)},     {ftWord, StaticClassFor(zktWord16)},
      {ftSmallint, StaticClassFor(zktInt16)},      {ftInteger, StaticClassFor(zktInt32)},
      {ftLargeint, StaticClassFor(zktInt64)},      {ftAutoInc, StaticClassFor(zktAutoInc)},
      {ftFloat, StaticClassFor(zktDouble)},        {ftCurrency, StaticClassFor(zktCurrency)},
      {ftBCD, &kBcdClass},                         {ftDate, StaticClassFor(zktDate)},
      {ftTime, StaticClassFor(zktTime)},           {ftDateTime, StaticClassFor(zktDateTime)},
      {ftBlob, StaticClassFor(zktBlob)},           {ftFmtMemo, StaticClassFor(zktBlob)},
      {ftParadoxOle, StaticClassFor(zktBlob)},     {ftDBaseOle, StaticClassFor(zktBlob)},
      {ftTypedBinary, StaticClassFor(zktBlob)},    {ftMemo, StaticClassFor(zktBlobMemo)},
      {ftGraphic, StaticClassFor(zktBlobGraphic)}, {ftBytes, &kByteArrayClass},
      {ftString, &kNullStringClass},               {ftFixedChar, &kNullStringClass},
      {ftWideString, &kWideStringClass},           {ftGuid, StaticClassFor(zktGuid)},
  };
  for (const TVclRow& row : rows) TzkBaseVclFieldMapper::RegisterVclType(row.vclType, row.cls);
}

void zkUnregisterVclFieldMappers() noexcept {
  // A later first use does not fill them again.
  try {
    // Uses up the once flag before clearing; otherwise the next lookup would find it unused and
    // fill the tables again. After this the lookups give null until zkRegisterVclFieldMappers is
    // called directly.
    EnsureRegistered();
  } catch (...) {
  }
  // Cleared without a lock, so no other thread may be looking up mappers meanwhile. Class objects
  // already handed out stay valid, as the tables do not own them.
  Registry().byEngineType.fill(nullptr);
  Registry().byVclType.fill(nullptr);
}
