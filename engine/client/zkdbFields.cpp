/*
 * Gives memo fields their narrow and wide text and shows the current record's bookmark as a field
 * value. Narrow access of a wide memo goes through the inherited methods with transliteration
 * forced on, while wide access turns it off and converts the raw BLOB bytes itself. Which
 * conversion applies depends on the field descriptor held by the owning dataset. Variant reads go
 * through the wide text, and the key field asks its dataset again on each read.
 */
#include "zkdbFields.h"

#include <memory>

#include "zkdbDataset.h"
#include "zkllWideString.h"
#include "zksdDataDictionary.h"

namespace {
// Field numbers count from 1 and descriptors from 0, hence the subtraction. Null means a foreign
// dataset class, no descriptors or a number out of range; the callers then treat the field as an
// 8-bit memo with code page 0.
const TzkFieldDescriptor* DescriptorOf(const TField& field) {
  const auto* dataset = dynamic_cast<const TzkDataset*>(field.DataSet());
  if (dataset == nullptr || dataset->FieldsDescriptor() == nullptr || field.FieldNo() <= 0 ||
      field.FieldNo() > dataset->FieldsDescriptor()->GetFieldCount())
    return nullptr;
  return dataset->FieldsDescriptor()->GetField(field.FieldNo() - 1);
}

// Sets Transliterate for the life of the object.
class TTransliterating {
 public:
  // The cast lets const getters change the setting for a while. Restoring it in the destructor
  // also covers a read or write that throws.
  TTransliterating(const TField& field, bool value) : field_(const_cast<TField&>(field)), saved_(field.Transliterate()) {
    field_.SetTransliterate(value);
  }
  ~TTransliterating() { field_.SetTransliterate(saved_); }
  TTransliterating(const TTransliterating&) = delete;
  TTransliterating& operator=(const TTransliterating&) = delete;

 private:
  TField& field_;
  bool saved_;
};
}  // namespace

const TzkClassInfo& TzkMemoField::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkMemoField", &TMemoField::StaticClassInfo());
  return info;
}

bool TzkMemoField::IsWide() const {
  const TzkFieldDescriptor* descriptor = DescriptorOf(*this);
  return descriptor != nullptr && descriptor->GetFieldType() == zktBlobWideMemo;
}

uint16_t TzkMemoField::CodePage() const {
  const TzkFieldDescriptor* descriptor = DescriptorOf(*this);
  return descriptor != nullptr ? descriptor->GetStorageCodePage() : 0;
}

std::string TzkMemoField::AsString() const {
  if (!IsWide()) return TMemoField::AsString();
  TTransliterating on(*this, true);
  return TMemoField::AsString();
}

void TzkMemoField::SetAsString(std::string_view value) {
  if (!IsWide()) {
    TMemoField::SetAsString(value);
    return;
  }
  TTransliterating on(*this, true);
  TMemoField::SetAsString(value);
}

std::u16string TzkMemoField::AsWideString() const {
  TDataSet* dataSet = DataSet();
  if (dataSet == nullptr || IsNull()) return {};
  // Declared before the stream, so the stream is destroyed first, while transliteration is still
  // off.
  TTransliterating off(*this, false);
  std::unique_ptr<TStream> stream = dataSet->CreateBlobStream(const_cast<TzkMemoField*>(this), bmRead);
  if (!stream) return {};
  std::string bytes(static_cast<size_t>(std::max<int64_t>(stream->Size(), 0)), '\0');
  // Cuts the buffer to the bytes really read, which may be fewer than the stream's size.
  bytes.resize(static_cast<size_t>(stream->Read(bytes.data(), static_cast<int64_t>(bytes.size()))));
  if (!IsWide()) return zkStringToWideString(bytes, CodePage());
  // The division drops an odd last byte: 7 bytes give 3 characters.
  std::u16string text(bytes.size() / 2, u'\0');
  // The low byte comes first, so the bytes 41 04 (hex) give U+0441. The casts to uint8_t stop a
  // negative char from filling the high bits.
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return text;
}

void TzkMemoField::SetAsWideString(std::u16string_view value) {
  // Tested before the dataset, so an empty value does not reach TypeMismatch on a field without
  // one.
  if (value.empty()) {
    Clear();
    return;
  }
  TDataSet* dataSet = DataSet();
  // The code below uses dataSet, so it relies on TypeMismatch not returning.
  if (dataSet == nullptr) TypeMismatch();
  TTransliterating off(*this, false);
  std::unique_ptr<TStream> stream = dataSet->CreateBlobStream(this, bmWrite);
  if (!stream) TypeMismatch();
  if (IsWide()) {
    std::string bytes(value.size() * 2, '\0');
    for (size_t i = 0; i < value.size(); ++i) {
      bytes[2 * i] = static_cast<char>(value[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(value[i] >> 8);
    }
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  } else {
    const std::string bytes = zkWideStringToString(value, CodePage());
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
}

TzkVariant TzkMemoField::AsVariant() const {
  if (IsNull()) return TzkVariant::Null();
  return TzkVariant::FromWideString(AsWideString());
}

void TzkMemoField::SetAsVariant(const TzkVariant& value) {
  if (value.IsNullOrEmpty()) {
    Clear();
  } else if (value.VarType() == varOleStr) {
    SetAsWideString(value.WideValue());
  } else {
    TMemoField::SetAsVariant(value);
  }
}

// ---- TzkKeyAsVariantField ------------------------------------------------------------

const TzkClassInfo& TzkKeyAsVariantField::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkKeyAsVariantField", &TVariantField::StaticClassInfo());
  return info;
}

TzkVariant TzkKeyAsVariantField::AsVariant() const {
  auto* dataset = dynamic_cast<TzkDataset*>(DataSet());
  // A closed dataset has no current record; the Null given here makes AsString return an empty
  // text.
  if (dataset == nullptr || !dataset->Active()) return TzkVariant::Null();
  return dataset->GetBookmarkAsVariant();
}

std::string TzkKeyAsVariantField::AsString() const {
  const TzkVariant value = AsVariant();
  if (value.IsNullOrEmpty()) return {};
  if (!value.IsVariantArray()) return value.AsAnsiString();
  std::string text;
  for (const TzkVariant& item : value.Items()) {
    if (!text.empty()) text += ", ";
    if (!item.IsNullOrEmpty()) text += item.AsAnsiString();
  }
  return text;
}
