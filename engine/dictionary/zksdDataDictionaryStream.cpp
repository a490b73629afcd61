// The "DICT" stream: the body of every dictionary item and the frame of the
// whole dictionary (docs/formats/dict-stream.md).
//
// Every writer takes a target engine version V. Bodies written for V below
// 20000 (the old form) carry less: where a value cannot be expressed there,
// the writer refuses rather than drop it: 12039 where the old body has no
// place for a setting, 15498 "Higher dictionary version required" where the
// flat frame has no place for a part (nested tables, record-level
// validations, auto-increment settings, file numbers, record compression,
// constraint names, GUID and BCD fields).
//
// Readers distrust the stream: every length is checked against the bytes
// that remain before anything is allocated, counts never reserve memory,
// class names are looked up in the family of the expected part (15499 for
// an unknown one), identifiers, versions, enumeration names and kinds are
// checked (15498), and nested tables are bounded in depth. Reading replaces
// what an item held (lists cleared, optional parts the stream lacks
// removed), so Assign through the stream yields a copy.
#include <cstring>
#include <vector>

#include "zkllUtils.h"
#include "zksdDataDictionary.h"
#include "zksdDataDictionaryInternal.h"
#include "zksdDefaultValues.h"
#include "zksdRefIntegrityDescriptors.h"
#include "zksdValidations.h"

using namespace zksd_detail;

namespace {

// Target engine versions: below the first the old flat form and old bodies;
// the second is needed for index duplicates mode 1.
constexpr int kTreeFormEngineVersion = 20000;
// A second, later threshold beside the old/new split. A target of 20300 already gets the tree form
// and the new bodies, yet TzkIndexDescriptor::SaveToWriter still refuses zkDuplicatesNullOnly for
// it, because 20300 is below 20400. The other two duplicates modes are written for that target
// without trouble.
constexpr int kDuplicatesNullOnlyEngineVersion = 20400;

// The deepest nesting of tables a stream may hold (each level recurses
// through the readers, the checks and the destructors).
constexpr int kMaxNestedTableDepth = 64;

// Written at both ends of the frame. The closing copy is checked in ReadFrame after the last part,
// so a body that consumed too few or too many values shows up as 15498 there at the latest,
// instead of being accepted as a complete dictionary.
constexpr std::string_view kFrameIdent = "Zelkor";
constexpr std::string_view kHigherVersionText = "Higher dictionary version required";

}  // namespace

namespace zksd_detail {

// The bound is exclusive: 19999 takes the old form, 20000 the new one. Item bodies choose by this
// test alone, while the choice between flat frame and tree form also depends on version_ (see
// WriteToWriter), so a flat frame can hold new bodies.
bool IsOldForm(int engineVersion) noexcept { return engineVersion < kTreeFormEngineVersion; }

// Being noreturn, it lets readers use a value straight after the check without an else branch or a
// dummy return. The error is raised from the item being read.
[[noreturn]] void RaiseIncompatible(const TzkDictionaryItem& item) {
  item.RaiseError(zkErrIncompatibleStream, zkStdTextPlaceholder);
  __builtin_unreachable();  // RaiseError always raises
}

[[noreturn]] void RaiseOldFormCannotHold(const TzkDictionaryItem& item) {
  item.RaiseError(zkErrIncompatibleServer, zkStdTextPlaceholder);
  __builtin_unreachable();  // RaiseError always raises
}

// Both bounds are inclusive. With 1..3 a stored 4 raises 15498, so a layout this code does not
// know is refused before any of its values are taken for something else. The returned number then
// decides which later values are read at all, which keeps the reader aligned with the writer.
int32_t ReadFormat(TzkReader& reader, const TzkDictionaryItem& item, int32_t first, int32_t last) {
  const int32_t format = reader.ReadInteger();
  if (format < first || format > last) RaiseIncompatible(item);
  return format;
}

// Zero is valid and gives an empty list. A huge count such as 2000000000 passes here; the caller's
// loop then ends with an error at the first part the stream cannot supply, having built just the
// parts that were really there.
int32_t ReadCount(TzkReader& reader, const TzkDictionaryItem& item) {
  const int32_t count = reader.ReadInteger();
  if (count < 0) RaiseIncompatible(item);
  return count;
}

}  // namespace zksd_detail

namespace {

// 15498 "Higher dictionary version required": the old frame cannot hold a
// part.
[[noreturn]] void RaiseHigherVersionRequired(const TzkDictionaryItem& item) {
  item.RaiseError(zkErrIncompatibleStream, kHigherVersionText);
  __builtin_unreachable();  // RaiseError always raises
}

// Looks at the tag of the next value without consuming it, so the value can still be read
// afterwards. That makes the "BDVD" and "BKD" blocks optional: bodies written for old targets lack
// them, and the reader can tell before it commits to reading one.
bool NextIsIdent(TzkReader& reader) { return reader.NextValue() == vaIdent; }

// The identifier `ident`, or 15498 (also when the next value is none).
void ReadExpectedIdent(TzkReader& reader, const TzkDictionaryItem& item, std::string_view ident) {
  // The tag is tested first and the short circuit skips ReadIdent when it does not match. A value
  // of another type therefore gives 15498 from the item here, not the reader's own error for a
  // wrong tag.
  if (!NextIsIdent(reader) || !zkSameTextAscii(reader.ReadIdent(), ident)) RaiseIncompatible(item);
}

// A part that always exists: the Boolean must be true and the class must be
// exactly the part's (15498); then its body.
template <class Root>
void ReadFixedPart(TzkReader& reader, const TzkDictionaryItem& item, Root& part) {
  // The writers use WriteOptionalPart for fixed parts too, hence the Boolean and the class name in
  // front of the body. The part object is kept and loaded in place, not created again, so
  // references to it held elsewhere stay valid.
  if (!reader.ReadBoolean()) RaiseIncompatible(item);
  const TzkClassInfo* found = Root::FindFamilyClass(reader.ReadString());
  // Class records are static objects, one per class, so comparing addresses compares classes. A
  // derived class does not match either, and an unknown name yields nullptr, which also ends in
  // 15498 here and not in the 15499 that ReadClass raises.
  if (found != &part.ClassInfo()) RaiseIncompatible(item);
  part.LoadFromReader(reader);
}

// `count` raw bytes, checked against what remains before the buffer is
// made.
std::vector<uint8_t> ReadRaw(TzkReader& reader, const TzkDictionaryItem& item, int64_t count) {
  // The comparison is made in 64 bits and before the vector exists. A stored size of 1099511627776
  // with 100 bytes left raises 15498 instead of attempting the allocation, and a negative size is
  // caught before the cast to size_t would turn it into a huge one.
  if (count < 0 || count > reader.BytesRemaining()) RaiseIncompatible(item);
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  // An empty vector may have a null data pointer, so nothing is read for a count of zero. Callers
  // that pass the result on must expect that pointer too, as for a field of length 0.
  if (count > 0) reader.Read(bytes.data(), count);
  return bytes;
}

// The bytes of a field value (a constant default, a min/max bound).
size_t FieldValueBytes(const TzkFieldDescriptor& field) noexcept {
  // Readers take a field's length as stored, so it can be negative at this point. Without the
  // test, -1 would become the largest size_t; with it, such a field counts as having a value of
  // zero bytes.
  return field.GetLength() > 0 ? static_cast<size_t>(field.GetLength()) : 0;
}

// Walks the owner chain up to the root and counts the tables on it, the dictionary included since
// it is a table itself. For the table list of the dictionary the result is 1, for the list of a
// table nested directly in it 2.
int NestingDepth(const TzkDictionaryItem& item) {
  int depth = 0;
  for (const TzkDictionaryItem* o = &item; o; o = o->GetOwnerItem()) {
    if (o->IsOfClass(TzkBaseTableDescriptor::StaticClassInfo())) ++depth;
  }
  return depth;
}

}  // namespace

// ---- Item part ------------------------------------------------------------------------
//
// Integer F (1 old, 3 new); List(String per custom string); new: Integer ID,
// String ConstraintName.

void TzkDictionaryItem::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // Refusal comes before the first write, so a constraint name that cannot be kept leaves nothing
  // of this item in the stream. Overrides that have refusals of their own mostly follow the same
  // order: check, then call the base body, then write their values.
  const bool old = IsOldForm(engineVersion);
  // The old item part has no place for a constraint name.
  if (old && !constraintName_.empty()) RaiseHigherVersionRequired(*this);
  // Format 2 is accepted by the reader but not produced here: it has the ID and no constraint
  // name. Writers choose between 1 and 3 by the target version.
  writer.WriteInteger(old ? 1 : 3);
  // The list markers are written even when customStrings_ is null, because the reader expects a
  // list in all three formats. An item without strings gives a begin directly followed by an end.
  writer.WriteListBegin();
  if (customStrings_) {
    for (const std::string& text : *customStrings_) writer.WriteAnsiString(text);
  }
  writer.WriteListEnd();
  if (old) return;
  writer.WriteInteger(id_);
  writer.WriteAnsiString(constraintName_);
}

// Base of the whole chain of readers: an override calls its parent's LoadFromReader first and then
// reads its own format number and values, in exactly the order the matching SaveToWriter wrote
// them. CheckWritable runs before the first change, so an item that refuses changes is left as it
// was.
void TzkDictionaryItem::LoadFromReader(TzkReader& reader) {
  CheckWritable();
  const int32_t format = ReadFormat(reader, *this, 1, 3);
  // An existing list is emptied but a missing one is not created here. The loop below goes through
  // GetCustomStrings() for each text, so an item whose stream holds no strings keeps a null
  // customStrings_.
  if (customStrings_) customStrings_->Clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) GetCustomStrings().Add(reader.ReadString());
  reader.ReadListEnd();
  if (format >= 2) {
    // Read even when it is not going to be used, since the constraint name follows it. Skipping
    // the read under the keep-ID counter would make the next value come out wrong.
    const int32_t id = reader.ReadInteger();
    // Under the keep-ID counter the item keeps the ID of its creation.
    if (zkKeepIDCount() == 0) {
      // The flag set along with the ID tells NumberFreshItems to leave this item alone. An item
      // read from a format 1 body has no ID in the stream, never gets here, and so receives a new
      // number once the whole dictionary has been read.
      id_ = id;
      idFromStream_ = true;
    }
  }
  // For formats 1 and 2 the name is set to empty, not left alone: the item may have had a
  // constraint name before the load, and loading has to replace it.
  SetConstraintName(format == 3 ? reader.ReadString() : std::string());
}

// ---- Locale part and locale descriptor ------------------------------------------------------

void TzkLocalizedDictionaryItem::SaveLocaleToWriter(TzkWriter& writer, int engineVersion) const {
  // Only reached for old targets when a caller has not branched off first; fields and key fields
  // return from their old bodies before calling it. When ownLocale_ is null the part consists of
  // the format number and a false Boolean.
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  writer.WriteInteger(1);
  WriteOptionalPart(writer, ownLocale_.get(), engineVersion);
}

// Mirror of SaveLocaleToWriter, called from the middle of table, field and key field bodies. A
// false Boolean is an instruction as well: the item must end up without a locale of its own, so
// one it already had is removed.
void TzkLocalizedDictionaryItem::LoadLocaleFromReader(TzkReader& reader) {
  ReadFormat(reader, *this, 1, 1);
  if (!reader.ReadBoolean()) {
    RemoveLocaleDescriptor();
    return;
  }
  const auto& cls = ReadClass<TzkLocaleDescriptor>(reader, *this, "LocaleDescriptor");
  AddLocaleDescriptor(&cls)->LoadFromReader(reader);
}

void TzkLocaleDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // A locale descriptor has no old body at all. For old targets TzkExtTextKeyFieldDescriptor
  // writes the locale values itself, without calling this method, and other items that own a
  // locale are refused.
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(locale_);
  writer.WriteBoolean(ignoreKanaType_);
  writer.WriteBoolean(ignoreNonSpace_);
  writer.WriteBoolean(ignoreSymbols_);
  writer.WriteBoolean(ignoreWidth_);
  writer.WriteBoolean(stringSort_);
  writer.WriteInteger(overrideCodePage_);
}

// The five flags are untagged by name in the stream, so their order is the only thing that tells
// them apart. A new setting has to go behind the existing values under a higher format number, or
// streams already written would be read with shifted flags.
void TzkLocaleDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // The locale is taken as stored (no default-locale conversion).
  locale_ = reader.ReadInteger();
  ignoreKanaType_ = reader.ReadBoolean();
  ignoreNonSpace_ = reader.ReadBoolean();
  ignoreSymbols_ = reader.ReadBoolean();
  ignoreWidth_ = reader.ReadBoolean();
  stringSort_ = reader.ReadBoolean();
  const int32_t codePage = reader.ReadInteger();
  // Checked while still 32 bits wide. After the cast to uint16_t a stored 65537 would look like
  // code page 1 and pass unnoticed.
  if (codePage < 0 || codePage > UINT16_MAX) RaiseIncompatible(*this);
  overrideCodePage_ = static_cast<uint16_t>(codePage);
}

// ---- Files --------------------------------------------------------------------------------

void TzkFileDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // There is no refusal for old targets, because the flat frame writes file bodies for them as
  // well. Extension and number are not part of the body: the extension is written in front of it
  // by the list, and the number is the position in that list.
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteAnsiString(description_);
  writer.WriteInt64(GetBlockSize());
  writer.WriteInteger(initialSize_);
  writer.WriteInteger(growSize_);
}

void TzkFileDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  description_ = reader.ReadString();
  const int64_t blockSize = reader.ReadInt64();
  // The value is stored in 64 bits but held in 32. Without the range test a stored 4294971392
  // (4294967296 + 4096) would be cut down to 4096 and look like an ordinary block size.
  if (blockSize < INT32_MIN || blockSize > INT32_MAX) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("%d is not a valid BlockSize", blockSize));
  }
  // Block size passes through its setter, whereas the two sizes below it are assigned exactly as
  // stored. It has to be read before them, in the order SaveToWriter uses.
  SetBlockSize(static_cast<int32_t>(blockSize));
  initialSize_ = reader.ReadInteger();
  growSize_ = reader.ReadInteger();
}

TzkFileDescriptor* TzkFilesDescriptor::AppendStoredFile(const TzkFileDescriptor::TClass& cls,
                                                        std::string_view extension) {
  // Shared by the tree form and the flat frame. The number is set from the count before the file
  // joins the list, so with two files present the new one gets number 2, which is also its index.
  // The returned pointer does not own the file; it stays valid while the list grows, since only
  // the unique_ptr elements move.
  auto file = CreateItem<TzkFileDescriptor>(cls, static_cast<TzkDictionaryItem*>(this));
  file->SetExtension(extension);
  file->SetNumber(GetFileCount());
  files_.push_back(std::move(file));
  return files_.back().get();
}

void TzkFilesDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The list itself has no old body. For old targets WriteFlatFrame goes through the files one by
  // one and adds a kind to each.
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetFileCount());
  for (const auto& file : files_) {
    WriteClass(writer, *file);
    // Written before the body because AppendStoredFile needs the extension when it creates the
    // file, and only the created file can load the rest.
    writer.WriteAnsiString(file->GetExtension());
    file->SaveToWriter(writer, engineVersion);
  }
}

void TzkFilesDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t count = ReadCount(reader, *this);
  // The files are replaced without notices: their holders are read after
  // them (or replaced along with them).
  Clear(false);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = ReadClass<TzkFileDescriptor>(reader, *this, "FileDescriptor");
    // Read for file 0 as well, although its value is then replaced by an empty one: the string is
    // in the stream for each file and must be consumed.
    const std::string extension = reader.ReadString();
    // File 0 is the table file itself: it has no extension.
    AppendStoredFile(cls, i == 0 ? std::string_view{} : std::string_view(extension))->LoadFromReader(reader);
  }
}

// ---- Storage descriptors ------------------------------------------------------------------

void TzkBaseStreamDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  // Each class level writes a format number of its own behind the body of its base class. A level
  // can so change its layout without touching the numbers of the levels above or below, provided
  // that the reader calls the same base first.
  writer.WriteInteger(1);
  writer.WriteAnsiString(engineName_);
}

void TzkBaseStreamDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  engineName_ = reader.ReadString();
}

void TzkBaseRecordDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  const bool old = IsOldForm(engineVersion);
  // The old body has no file number: the record would move to file 0.
  if (old && fileNumber_ != 0) RaiseHigherVersionRequired(*this);
  // Called after the file number check, so a refused record leaves no partial body. The item part
  // is written with the same target version, and both parts therefore change form together.
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(old ? 1 : 2);
  writer.WriteAnsiString(engineName_);
  if (!old) writer.WriteInteger(fileNumber_);
}

void TzkBaseRecordDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  engineName_ = reader.ReadString();
  // Taken as stored: the files may follow (flat frame); CheckValid checks.
  fileNumber_ = format == 2 ? reader.ReadInteger() : 0;
}

void TzkHeapRecordDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  const bool old = IsOldForm(engineVersion);
  // The old body implies no record compression.
  if (old && compression_) RaiseHigherVersionRequired(*this);
  // The compression check has to come before this call, since the base body is written straight to
  // the stream. The base makes its own check of the file number in the same way.
  TzkBaseRecordDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(old ? 1 : 3);
  WriteOptionalPart(writer, heap_.get(), engineVersion);
  if (!old) WriteOptionalPart(writer, compression_.get(), engineVersion);
}

void TzkHeapRecordDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseRecordDescriptor::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 3);
  // The old heap goes first in all cases, so a body without one leaves none behind from the
  // previous state.
  RemoveHeapDescriptor();
  if (reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseHeapDescriptor>(reader, *this, "HeapDescriptor");
    AddHeapDescriptor(&cls)->LoadFromReader(reader);
  } else if (format == 1) {
    // A false Boolean means different things by format. In format 1 it stands for a heap with
    // default settings, which is created here; in formats 2 and 3 it means that the record has no
    // heap, and none is made.
    AddHeapDescriptor();
  }
  RemoveRecordCompression();
  // The order of the two operands matters: formats 1 and 2 have no Boolean at this place, and
  // reading one would consume a value that belongs to whatever follows the record descriptor.
  if (format == 3 && reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseRecordCompressionDescriptor>(reader, *this, "RecordCompressionDescriptor");
    AddRecordCompression(&cls)->LoadFromReader(reader);
  }
}

void TzkBaseRecordCompressionDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteAnsiString(engineName_);
}

void TzkBaseRecordCompressionDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  engineName_ = reader.ReadString();
}

void TzkBaseHeapDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  // Both formats have the same layout. The number still matters, because the reader treats a
  // missing block heap differently: in format 1 it creates a default one, in format 2 it leaves
  // the heap without.
  writer.WriteInteger(IsOldForm(engineVersion) ? 1 : 2);
  writer.WriteAnsiString(engineName_);
  WriteOptionalPart(writer, blockHeap_.get(), engineVersion);
}

void TzkBaseHeapDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  engineName_ = reader.ReadString();
  RemoveBlockHeapDescriptor();
  if (reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseBlockHeapDescriptor>(reader, *this, "BlockHeapDescriptor");
    AddBlockHeapDescriptor(&cls)->LoadFromReader(reader);
  } else if (format == 1) {
    AddBlockHeapDescriptor();
  }
}

void TzkBaseBlockHeapDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteAnsiString(engineName_);
}

void TzkBaseBlockHeapDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  engineName_ = reader.ReadString();
}

void TzkBaseBlobDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The old body has no file number; the flat frame names the BLOB file by
  // its file kind instead.
  const bool old = IsOldForm(engineVersion);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(old ? 1 : 2);
  writer.WriteAnsiString(engineName_);
  if (!old) writer.WriteInteger(fileNumber_);
}

void TzkBaseBlobDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  engineName_ = reader.ReadString();
  // Format 1 gives file 0 for now. In a flat frame the file list comes later, and ReadFlatFrame
  // then sets the number when it meets the file of kind 2.
  fileNumber_ = format == 2 ? reader.ReadInteger() : 0;
}

void TzkHeapBlobDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseBlobDescriptor::SaveToWriter(writer, engineVersion);
  // As with the heap descriptors, the layout is the same in both formats and the number only
  // settles what a missing heap means to the reader.
  writer.WriteInteger(IsOldForm(engineVersion) ? 1 : 2);
  WriteOptionalPart(writer, heap_.get(), engineVersion);
}

void TzkHeapBlobDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseBlobDescriptor::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  RemoveHeapDescriptor();
  if (reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseHeapDescriptor>(reader, *this, "HeapDescriptor");
    AddHeapDescriptor(&cls)->LoadFromReader(reader);
  } else if (format == 1) {
    AddHeapDescriptor();
  }
}

// Written in the tree form as a whole part. The flat frame stores just the engine name, and
// CheckFlatForm refuses settings that would be lost by that, such as a file number other than 0.
void TzkBaseAutoIncDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteAnsiString(engineName_);
  writer.WriteInteger(fileNumber_);
}

void TzkBaseAutoIncDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  engineName_ = reader.ReadString();
  fileNumber_ = reader.ReadInteger();
}

void TzkAdvAutoIncDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseAutoIncDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(2);
  writer.WriteInteger(initialValue_);
  writer.WriteInteger(step_);
}

void TzkAdvAutoIncDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseAutoIncDescriptor::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  if (format == 2) {
    initialValue_ = reader.ReadInteger();
    step_ = reader.ReadInteger();
    return;
  }
  // Format 1 stored the value before the first one.
  const int64_t before = reader.ReadInteger();
  const int32_t step = reader.ReadInteger();
  // The sum is made in 64 bits. A stored 90 with step 10 gives a first value of 100; a stored
  // 2147483647 with step 1 gives 2147483648, which no longer fits and raises 15498 instead of
  // wrapping round to a negative number.
  const int64_t initial = before + step;
  if (initial < INT32_MIN || initial > INT32_MAX) RaiseIncompatible(*this);
  initialValue_ = static_cast<int32_t>(initial);
  step_ = step;
}

// ---- Custom descriptors and nested tables ---------------------------------------------------

void TzkCustomDescsDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetCount());
  for (const auto& item : items_) {
    WriteClass(writer, *item);
    // Class and name precede the body since AddCustomDescriptor needs both to make the item.
    // Nested tables and validations are laid out the same way: what creation needs first, then the
    // body that the new object reads itself.
    writer.WriteAnsiString(item->GetName());
    item->SaveToWriter(writer, engineVersion);
  }
}

void TzkCustomDescsDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t count = ReadCount(reader, *this);
  // Follows the item part, format and count, so that a stream which fails on these leaves the
  // present custom descriptors in place. From here on the list is rebuilt in stream order.
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = ReadClass<TzkBaseCustomDescriptor>(reader, *this, "CustomDescriptor");
    const std::string name = reader.ReadString();
    AddCustomDescriptor(name, &cls)->LoadFromReader(reader);
  }
}

void TzkTablesDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetCount());
  for (const auto& table : tables_) {
    WriteClass(writer, *table);
    writer.WriteAnsiString(table->GetName());
    table->SaveToWriter(writer, engineVersion);
  }
}

// Together with TzkBaseTableDescriptor::LoadFromReader this forms the recursion over nested
// tables: the list creates a table, the table reads its parts, and its last part is again such a
// list.
void TzkTablesDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t count = ReadCount(reader, *this);
  Clear();
  // Tested before any table is made. The dictionary's own list has depth 1, so a chain may have 64
  // tables including the dictionary. A list belonging to the 64th may be present but must be
  // empty, which is why a count of 0 is let through at any depth.
  if (count > 0 && NestingDepth(*this) >= kMaxNestedTableDepth) {
    RaiseError(zkErrIncompatibleStream, zkFormat("Nested tables deeper than %d levels", kMaxNestedTableDepth));
  }
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = ReadClass<TzkNestedTableDescriptor>(reader, *this, "TableDescriptor");
    const std::string name = reader.ReadString();
    AddTable(name, &cls)->LoadFromReader(reader);
  }
}

// ---- Table body ------------------------------------------------------------------------------

void TzkBaseTableDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The identifiers in front of the parts carry no data. They let the reader notice at the next
  // part that it has lost its place, so parts must be written in just the order in which
  // LoadFromReader asks for them.
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkLocalizedDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteIdent("LocaleDescriptor");
  SaveLocaleToWriter(writer, engineVersion);
  writer.WriteIdent("RecordDescriptor");
  WriteOptionalPart(writer, record_.get(), engineVersion);
  writer.WriteIdent("BlobDescriptor");
  WriteOptionalPart(writer, blob_.get(), engineVersion);
  writer.WriteIdent("FieldsDescriptor");
  WriteOptionalPart(writer, fields_.get(), engineVersion);
  writer.WriteIdent("IndicesDescriptor");
  WriteOptionalPart(writer, indices_.get(), engineVersion);
  writer.WriteIdent("AutoIncDescriptor");
  WriteOptionalPart(writer, autoInc_.get(), engineVersion);
  writer.WriteIdent("CustomDescsDescriptor");
  WriteOptionalPart(writer, customDescs_.get(), engineVersion);
  writer.WriteIdent("TablesDescriptor");
  WriteOptionalPart(writer, tables_.get(), engineVersion);
}

// Parts are read in an order that respects what they refer to: fields come before indexes, because
// key fields are added by field number. Optional parts are removed before their Boolean is read,
// and the three fixed ones (fields, custom descriptors, nested tables) are loaded in place.
void TzkBaseTableDescriptor::LoadFromReader(TzkReader& reader) {
  TzkLocalizedDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  ReadExpectedIdent(reader, *this, "LocaleDescriptor");
  LoadLocaleFromReader(reader);

  ReadExpectedIdent(reader, *this, "RecordDescriptor");
  // Removal does not depend on what the stream says. A table that had a record descriptor and
  // loads a body with a false Boolean ends up without one.
  RemoveRecordDescriptor();
  if (reader.ReadBoolean()) {
    AddRecordDescriptor(&ReadClass<TzkBaseRecordDescriptor>(reader, *this, "RecordDescriptor"))
        ->LoadFromReader(reader);
  }
  ReadExpectedIdent(reader, *this, "BlobDescriptor");
  RemoveBlobDescriptor();
  if (reader.ReadBoolean()) {
    AddBlobDescriptor(&ReadClass<TzkBaseBlobDescriptor>(reader, *this, "BlobDescriptor"))->LoadFromReader(reader);
  }
  ReadExpectedIdent(reader, *this, "FieldsDescriptor");
  ReadFixedPart(reader, *this, *fields_);

  ReadExpectedIdent(reader, *this, "IndicesDescriptor");
  // The indexes go without notices: the fields they refer to were just
  // replaced, and what listens to them is replaced after them.
  if (indices_) {
    // Emptied without notices first and destroyed after that; resetting alone would leave it to
    // the destruction of the list how the listeners are treated.
    indices_->Clear(false);
    indices_.reset();
  }
  if (reader.ReadBoolean()) {
    AddIndicesDescriptor(&ReadClass<TzkMainIndicesDescriptor>(reader, *this, "IndicesDescriptor"))
        ->LoadFromReader(reader);
  }
  ReadExpectedIdent(reader, *this, "AutoIncDescriptor");
  RemoveAutoIncDescriptor();
  if (reader.ReadBoolean()) {
    AddAutoIncDescriptor(&ReadClass<TzkBaseAutoIncDescriptor>(reader, *this, "AutoIncDescriptor"))
        ->LoadFromReader(reader);
  }
  ReadExpectedIdent(reader, *this, "CustomDescsDescriptor");
  ReadFixedPart(reader, *this, *customDescs_);
  ReadExpectedIdent(reader, *this, "TablesDescriptor");
  // Deepest point of the recursion: each nested table comes back to this method for its own parts.
  // The depth limit sits in TzkTablesDescriptor::LoadFromReader.
  ReadFixedPart(reader, *this, *tables_);
}

// ---- Fields -----------------------------------------------------------------------------------

void TzkFieldDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  const bool old = IsOldForm(engineVersion);
  // An own locale or validations are refused with 12039 since the old body stops after the hidden
  // flag. Name, type, units, decimals and the required flag are not in this body in either form;
  // SaveFieldList puts them in front of it.
  if (old && (GetOwnLocale() || validations_)) RaiseOldFormCannotHold(*this);
  TzkLocalizedDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(old ? 1 : 3);
  writer.WriteInteger(offset_);
  writer.WriteInteger(length_);
  WriteOptionalPart(writer, defaultValue_.get(), engineVersion);
  writer.WriteBoolean(hidden_);
  if (old) return;
  SaveLocaleToWriter(writer, engineVersion);
  WriteOptionalPart(writer, validations_.get(), engineVersion);
}

void TzkFieldDescriptor::LoadFromReader(TzkReader& reader) {
  TzkLocalizedDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 3);
  // Taken as stored, before the default value is made for them; CheckValid
  // tells whether they fit the type and the record.
  offset_ = reader.ReadInteger();
  length_ = reader.ReadInteger();
  // Offset and length must already be assigned here. A constant default reads as many bytes as the
  // field is long, so creating it earlier would make it use the length from before the load.
  RemoveDefaultValue();
  if (reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkBaseDefaultValueDescriptor>(reader, *this, "DefaultValueDescriptor");
    // A constant holds a value of the field's length, which its body must
    // carry: a length the stream cannot hold is refused before the value
    // is made.
    if (cls.InheritsFrom(TzkConstDefaultValueDescriptor::StaticClassInfo()) &&
        static_cast<int64_t>(FieldValueBytes(*this)) > reader.BytesRemaining()) {
      RaiseIncompatible(*this);
    }
    AddDefaultValue(&cls)->LoadFromReader(reader);
  }
  hidden_ = reader.ReadBoolean();
  // Format 2 added the locale and format 3 the validations. In a format 1 body the next value
  // belongs to the following field or part, hence the removal without any reading.
  if (format >= 2) {
    LoadLocaleFromReader(reader);
  } else {
    RemoveLocaleDescriptor();
  }
  // A constant was written in the field's layout, whose locale (and so code
  // page) comes after it in the body: its bytes take the final layout.
  if (defaultValue_ && defaultValue_->IsOfClass(TzkConstDefaultValueDescriptor::StaticClassInfo())) {
    auto& constant = static_cast<TzkConstDefaultValueDescriptor&>(*defaultValue_);
    // The bytes are held in a vector of their own while the value is set anew from them.
    // SetValueBytes receives a bare pointer and no size, so the buffer has to cover the whole
    // length of the field.
    const std::vector<uint8_t> bytes = constant.GetValue().GetBytes();
    constant.SetValueBytes(bytes.data());
  }
  RemoveValidations();
  // Validations were removed just before, so formats 1 and 2, as well as a false Boolean, leave
  // the field without them. The Boolean exists in format 3 alone and is read only there.
  if (format == 3 && reader.ReadBoolean()) {
    AddValidations(&ReadClass<TzkFieldValidationsDescriptor>(reader, *this, "ValidationsDescriptor"))
        ->LoadFromReader(reader);
  }
}

void TzkFieldsDescriptor::SaveFieldList(TzkWriter& writer, int engineVersion) const {
  // Used by both the tree form and the flat frame. Field numbers are not written, because position
  // gives them: the reader numbers the fields 0, 1, 2 as they come. Changing the order here would
  // break the references of key fields, which go by number.
  writer.WriteInteger(GetFieldCount());
  for (const auto& field : fields_) {
    WriteClass(writer, *field);
    writer.WriteAnsiString(field->name_);
    writer.WriteAnsiString(field->description_);
    // The type is stored as its enumeration name and not as a number. The reader has to find the
    // name in its own table and refuses an unknown one, so a type is never taken for another that
    // happens to share its number.
    writer.WriteAnsiString(zkFieldTypeEnumName(field->fieldType_));
    writer.WriteInteger(field->units_);
    writer.WriteInteger(field->decimals_);
    writer.WriteBoolean(field->required_);
    field->SaveToWriter(writer, engineVersion);
  }
}

void TzkFieldsDescriptor::LoadFieldList(TzkReader& reader) {
  const int32_t count = ReadCount(reader, *this);
  // Without notices: key fields of the indexes that are replaced after the
  // fields would refuse the removal of their fields.
  Clear(false);
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = ReadClass<TzkFieldDescriptor>(reader, *this, "FieldDescriptor");
    const std::string name = reader.ReadString();
    const std::string description = reader.ReadString();
    const std::string typeName = reader.ReadString();
    TzkFieldType type;
    if (!zkFieldTypeFromEnumName(typeName, type)) {
      RaiseError(zkErrIncompatibleStream, zkFormat("Unknown field type: %s", typeName));
    }
    // The values are read into locals one statement at a time. Were the reads written as arguments
    // of CreateItem, C++ would leave their order open, and units and decimals could change places.
    const int32_t units = reader.ReadInteger();
    const int32_t decimals = reader.ReadInteger();
    const bool required = reader.ReadBoolean();
    // The constructor normalises the sizes; the body then sets the stored
    // offset and length.
    fields_.push_back(CreateItem<TzkFieldDescriptor>(cls, static_cast<TzkDictionaryItem*>(this), name, description,
                                                     type, units, decimals, required));
    TzkFieldDescriptor& field = *fields_.back();
    // The field is in the list and has its number before its body is read. The number equals the
    // position, so the third field gets 2.
    field.fieldNumber_ = i;
    field.LoadFromReader(reader);
  }
}

void TzkFieldsDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(2);
  SaveFieldList(writer, engineVersion);
  writer.WriteInteger(logRecLen_);
  writer.WriteInteger(logRecLenAlign_);
  WriteOptionalPart(writer, fieldsValidations_.get(), engineVersion);
}

void TzkFieldsDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  LoadFieldList(reader);
  // Two separate locals keep the order of the reads fixed; as arguments of one call they could be
  // evaluated in either order. The values are the ones stored, not sums made from the fields just
  // read.
  const int32_t logRecLen = reader.ReadInteger();
  const int32_t logRecLenAlign = reader.ReadInteger();
  SetStoredLengths(logRecLen, logRecLenAlign);
  RemoveFieldsValidations();
  if (format == 2 && reader.ReadBoolean()) {
    const auto& cls = ReadClass<TzkFieldValidationsDescriptor>(reader, *this, "ValidationsDescriptor");
    // ReadClass accepts any class of the family, the plain validation list of a single field among
    // them. The record-level list needs the narrower class, so a name that is known but belongs to
    // the other kind is refused with 15499 as well.
    if (!cls.InheritsFrom(TzkFieldsValidationsDescriptor::StaticClassInfo())) {
      RaiseError(zkErrUnsupportedDescriptor,
                 zkFormat("%s class is not supported: %s", "ValidationsDescriptor", cls.Name()));
    }
    AddFieldsValidations(&cls)->LoadFromReader(reader);
  }
}

// ---- Default values ---------------------------------------------------------------------------

void TzkBaseDefaultValueDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The old body is only the item part, and the reader fills in insert on, modify off, overwrite
  // off and both sides for it. Writing is therefore allowed just when the settings are these; a
  // default value that also applies on modify raises 12039.
  if (IsOldForm(engineVersion)) {
    // The old body holds no settings: only the defaults survive.
    if (!applyOnInsert_ || applyOnModify_ || overwriteNonNull_ ||
        applySides_ != (zkApplySideServer | zkApplySideClient)) {
      RaiseOldFormCannotHold(*this);
    }
    TzkDictionaryItem::SaveToWriter(writer, engineVersion);
    return;
  }
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  // The identifier tells a new body from an old one. In an old body of a constant the next value
  // is the Integer of the constant's own part, so the tag alone settles which form is present.
  writer.WriteIdent("BDVD");
  writer.WriteInteger(1);
  writer.WriteBoolean(applyOnInsert_);
  writer.WriteBoolean(applyOnModify_);
  writer.WriteBoolean(overwriteNonNull_);
  writer.WriteBoolean((applySides_ & zkApplySideServer) != 0);
  writer.WriteBoolean((applySides_ & zkApplySideClient) != 0);
}

void TzkBaseDefaultValueDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  // No identifier, so the settings block is absent and nothing is consumed. The values assigned
  // here have to stay the same as those the old branch of SaveToWriter lets through, or a value
  // written for an old target would come back changed.
  if (!NextIsIdent(reader)) {
    applyOnInsert_ = true;
    applyOnModify_ = false;
    overwriteNonNull_ = false;
    applySides_ = zkApplySideServer | zkApplySideClient;
    return;
  }
  // Another identifier is a damaged stream, not a broken contract.
  ReadExpectedIdent(reader, *this, "BDVD");
  ReadFormat(reader, *this, 1, 1);
  applyOnInsert_ = reader.ReadBoolean();
  applyOnModify_ = reader.ReadBoolean();
  overwriteNonNull_ = reader.ReadBoolean();
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  // The two Booleans are folded back into one mask. Server true and client false gives
  // zkApplySideServer alone; two false values give 0.
  applySides_ = static_cast<uint8_t>((server ? zkApplySideServer : 0) | (client ? zkApplySideClient : 0));
}

void TzkConstDefaultValueDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The value in the field's layout as it is now (a restructure may have
  // changed the field since the value was set).
  const std::vector<uint8_t> bytes = GetReshapedBytes();
  TzkBaseDefaultValueDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  // No length goes into the stream. The reader takes as many bytes as the field is long, 4 for a
  // field of length 4, so the number of bytes written has to agree with the length in the field's
  // own body.
  writer.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TzkConstDefaultValueDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseDefaultValueDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const std::vector<uint8_t> bytes =
      ReadRaw(reader, *this, static_cast<int64_t>(FieldValueBytes(*GetRelatedOf<TzkFieldDescriptor>())));
  // The size was taken from the related field, whose length TzkFieldDescriptor::LoadFromReader has
  // set by then. The field may still lack its own locale at this moment, which is why it sets the
  // same bytes once more at the end.
  SetValueBytes(bytes.data());
}

// ---- Validations ------------------------------------------------------------------------------

void TzkBaseFieldValidationDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // There is no old form of a validation, so derived validations that call this method first are
  // refused for old targets without a check of their own.
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteBoolean((GetApplySides() & zkApplySideServer) != 0);
  writer.WriteBoolean((GetApplySides() & zkApplySideClient) != 0);
}

void TzkBaseFieldValidationDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  SetApplySides(static_cast<uint8_t>((server ? zkApplySideServer : 0) | (client ? zkApplySideClient : 0)));
}

void TzkMinMaxValidationDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The bounds in the field's layout as it is now; stored as Raw(length).
  const std::optional<std::vector<uint8_t>> minimum = GetReshapedMinimum();
  const std::optional<std::vector<uint8_t>> maximum = GetReshapedMaximum();
  TzkBaseFieldValidationDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  // Minimum first, then maximum, each as a Boolean and, when present, the raw bytes without a
  // length. The reader relies on that order and on the field's length for the size.
  for (const auto* bound : {&minimum, &maximum}) {
    writer.WriteBoolean(bound->has_value());
    if (*bound) writer.Write((*bound)->data(), static_cast<int64_t>((*bound)->size()));
  }
  WriteOptionalPart(writer, keyField_.Get(), engineVersion);
}

void TzkMinMaxValidationDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseFieldValidationDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int64_t size = static_cast<int64_t>(FieldValueBytes(Field()));
  if (reader.ReadBoolean()) {
    // The vector is a temporary that lives until the end of this statement, so the pointer handed
    // over is good for the duration of the call. A bound that the stream lacks is set with a null
    // pointer, which replaces one held before.
    SetMinimumBytes(ReadRaw(reader, *this, size).data());
  } else {
    SetMinimumBytes(nullptr);
  }
  if (reader.ReadBoolean()) {
    SetMaximumBytes(ReadRaw(reader, *this, size).data());
  } else {
    SetMaximumBytes(nullptr);
  }
  RemoveKeyField();
  if (reader.ReadBoolean()) {
    AddKeyField(&ReadClass<TzkKeyFieldDescriptor>(reader, *this, "KeyFieldDescriptor"))->LoadFromReader(reader);
  }
}

void TzkNoChangeValidationDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseFieldValidationDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  WriteOptionalPart(writer, keyField_.Get(), engineVersion);
}

void TzkNoChangeValidationDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseFieldValidationDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  RemoveKeyField();
  if (reader.ReadBoolean()) {
    AddKeyField(&ReadClass<TzkKeyFieldDescriptor>(reader, *this, "KeyFieldDescriptor"))->LoadFromReader(reader);
  }
}

void TzkSqlCheckValidationDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseFieldsValidationDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteWideString(condition_);
  writer.WriteAnsiString(errorMessage_);
}

void TzkSqlCheckValidationDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseFieldsValidationDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // The condition is a wide string and the message an ANSI string, and each has to be read by the
  // method that matches its write, in the same order.
  SetCondition(reader.ReadWideString());
  SetErrorMessage(reader.ReadString());
}

void TzkFieldValidationsDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetCount());
  for (const auto& item : items_) {
    WriteClass(writer, *item);
    writer.WriteAnsiString(item->GetName());
    item->SaveToWriter(writer, engineVersion);
  }
}

void TzkFieldValidationsDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t count = ReadCount(reader, *this);
  // Validations held before are dropped so that the result is what the stream holds, not a
  // mixture. AddValidation then gets the name and class that stand in front of each body.
  Clear();
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = ReadClass<TzkBaseFieldValidationDescriptor>(reader, *this, "ValidationDescriptor");
    const std::string name = reader.ReadString();
    AddValidation(name, &cls)->LoadFromReader(reader);
  }
}

// ---- Key fields --------------------------------------------------------------------------------

void TzkKeyFieldDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  const bool old = IsOldForm(engineVersion);
  if (old) {
    // The old body has no locale part (the extended text key field keeps
    // its locale in a body of its own), no override lengths and no null
    // behaviour.
    if (GetOwnLocale() && !IsOfClass(TzkExtTextKeyFieldDescriptor::StaticClassInfo())) RaiseOldFormCannotHold(*this);
    // All three settings must be at their defaults, because the reader assumes 0, 0 and nbTop for
    // a format 1 body. An override length of 10 characters, for instance, raises 12039 instead of
    // silently turning into a key over the full field.
    if (overrideLengthBytes_ > 0 || overrideLengthChars_ > 0 || nullBehaviour_ != nbTop) {
      RaiseOldFormCannotHold(*this);
    }
  }
  TzkLocalizedDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(old ? 1 : 2);
  writer.WriteAnsiString(description_);
  writer.WriteAnsiString(keyFieldEngine_);
  writer.WriteBoolean(ascend_);
  if (old) return;
  SaveLocaleToWriter(writer, engineVersion);
  writer.WriteInteger(overrideLengthBytes_);
  writer.WriteInteger(overrideLengthChars_);
  writer.WriteAnsiString(zkNullBehaviourName(nullBehaviour_));
}

void TzkKeyFieldDescriptor::LoadFromReader(TzkReader& reader) {
  TzkLocalizedDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  description_ = reader.ReadString();
  keyFieldEngine_ = reader.ReadString();
  ascend_ = reader.ReadBoolean();
  // Everything that format 1 cannot hold is set back explicitly. For an extended text key field
  // the locale removed here is built again afterwards by its own reader, from the values in its
  // own part.
  if (format == 1) {
    RemoveLocaleDescriptor();
    overrideLengthBytes_ = 0;
    overrideLengthChars_ = 0;
    nullBehaviour_ = nbTop;
    return;
  }
  LoadLocaleFromReader(reader);
  overrideLengthBytes_ = reader.ReadInteger();
  overrideLengthChars_ = reader.ReadInteger();
  const std::string name = reader.ReadString();
  // The stored name is turned into the enumeration value and written directly to the member. An
  // unknown name ends in 15498, with the name in the text.
  if (!zkNullBehaviourFromName(name, nullBehaviour_)) {
    RaiseError(zkErrIncompatibleStream, zkFormat("Unknown null behaviour: %s", name));
  }
}

void TzkTextKeyFieldDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkKeyFieldDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteBoolean(ignoreCase_);
}

void TzkTextKeyFieldDescriptor::LoadFromReader(TzkReader& reader) {
  TzkKeyFieldDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  ignoreCase_ = reader.ReadBoolean();
}

void TzkExtTextKeyFieldDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkTextKeyFieldDescriptor::SaveToWriter(writer, engineVersion);
  // In the new form the locale part occurs twice for this class, once in the key field body and
  // once here. Both are read back, and the later one decides the result, so neither can be left
  // out on one side alone.
  if (!IsOldForm(engineVersion)) {
    writer.WriteInteger(2);
    SaveLocaleToWriter(writer, engineVersion);
    return;
  }
  writer.WriteInteger(1);
  const TzkLocaleDescriptor* locale = GetOwnLocale();
  // The old part has room for the locale number and five flags. An override code page would be
  // lost, so it is refused with 12039.
  if (locale && locale->GetOverrideStorageCodePage() != 0) RaiseOldFormCannotHold(*this);
  // A key field without a locale writes 0 and five false flags, which keeps the old body the same
  // size in all cases. The reader takes 0 as "no locale".
  writer.WriteInteger(locale ? locale->GetLocale() : 0);
  writer.WriteBoolean(locale && locale->GetIgnoreKanaType());
  writer.WriteBoolean(locale && locale->GetIgnoreNonSpace());
  writer.WriteBoolean(locale && locale->GetIgnoreSymbols());
  writer.WriteBoolean(locale && locale->GetIgnoreWidth());
  writer.WriteBoolean(locale && locale->GetStringSort());
}

void TzkExtTextKeyFieldDescriptor::LoadFromReader(TzkReader& reader) {
  TzkTextKeyFieldDescriptor::LoadFromReader(reader);
  if (ReadFormat(reader, *this, 1, 2) == 2) {
    LoadLocaleFromReader(reader);
    return;
  }
  RemoveLocaleDescriptor();
  const int32_t lcid = reader.ReadInteger();
  bool options[5];
  for (bool& option : options) option = reader.ReadBoolean();
  // Leaves only after the five flags have been consumed, although they are of no use without a
  // locale. Returning right after the number would leave them in front of the next key field.
  if (lcid == 0) return;
  TzkLocaleDescriptor* locale = AddLocaleDescriptor();
  // Goes through the setter, unlike TzkLocaleDescriptor::LoadFromReader, which assigns the stored
  // number directly. The flags are taken from the array in the order in which they were written:
  // kana type, non-space, symbols, width, string sort.
  locale->SetLocale(lcid);
  locale->SetIgnoreKanaType(options[0]);
  locale->SetIgnoreNonSpace(options[1]);
  locale->SetIgnoreSymbols(options[2]);
  locale->SetIgnoreWidth(options[3]);
  locale->SetStringSort(options[4]);
}

// ---- Key descriptors ---------------------------------------------------------------------------

void TzkBaseKeyDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  if (IsOldForm(engineVersion)) {
    if (filter_) RaiseOldFormCannotHold(*this);
    TzkDictionaryItem::SaveToWriter(writer, engineVersion);
    return;
  }
  // The filter goes to memory first for two reasons: its size has to stand in front of its bytes,
  // and an error code from it is raised before any part of the key is in the output.
  TzkMemoryStream filter;
  if (filter_) {
    const TzkErrorCode code = filter_->WriteToStream(filter);
    if (code != 0) RaiseParked(code);
  }
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  // Marks the filter block in the same manner as "BDVD" marks the settings of a default value. It
  // is written even without a filter, followed by a false Boolean.
  writer.WriteIdent("BKD");
  writer.WriteInteger(1);
  writer.WriteBoolean(filter_ != nullptr);
  if (!filter_) return;
  writer.WriteInt64(filter.Size());
  writer.Write(filter.Memory(), filter.Size());
}

void TzkBaseKeyDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  // Reset before the first of several early returns, so a key loaded from an old body, or from one
  // with a false Boolean, does not keep its previous filter.
  filter_.reset();
  if (!NextIsIdent(reader)) return;
  // Another identifier is a damaged stream, not a broken contract.
  ReadExpectedIdent(reader, *this, "BKD");
  ReadFormat(reader, *this, 1, 1);
  if (!reader.ReadBoolean()) return;
  // The stored size is checked against the rest of the stream inside ReadRaw. The bytes then form
  // a stream of their own, so the filter is read from exactly this section and the outer reader
  // stands behind it whatever the filter consumed.
  const std::vector<uint8_t> bytes = ReadRaw(reader, *this, reader.ReadInt64());
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  std::unique_ptr<TzkBaseFilterDescriptor> filter;
  const TzkErrorCode code = TzkBaseFilterDescriptor::CreateFromStream(stream, filter);
  if (code != 0) RaiseParked(code);
  // Taken over only when creation succeeded. Until then the new filter sits in a local, and an
  // error leaves the key without a filter, not with a half-read one.
  filter_ = std::move(filter);
}

void TzkRefKeyDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseKeyDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkRefKeyDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseKeyDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

void TzkCompKeyDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseKeyDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(GetKeyFieldCount());
  for (const auto& keyField : keyFields_) {
    WriteClass(writer, *keyField);
    // The field number precedes the body because AddKeyField needs it to create the key field. It
    // refers to the field list of the table, which both forms read before the indexes.
    writer.WriteInteger(keyField->GetFieldNumber());
    keyField->SaveToWriter(writer, engineVersion);
  }
}

void TzkCompKeyDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseKeyDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t count = ReadCount(reader, *this);
  // The count is read before the old key fields go, so a negative one leaves them untouched.
  // Afterwards the order in the stream becomes the order of the key.
  ClearKeyFields();
  for (int32_t i = 0; i < count; ++i) {
    const auto& cls = ReadClass<TzkKeyFieldDescriptor>(reader, *this, "KeyFieldDescriptor");
    const int32_t fieldNumber = reader.ReadInteger();
    AddKeyField(fieldNumber, &cls)->LoadFromReader(reader);
  }
}

void TzkNoNullCompKeyDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkCompKeyDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkNoNullCompKeyDescriptor::LoadFromReader(TzkReader& reader) {
  TzkCompKeyDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

// ---- Indexes ------------------------------------------------------------------------------------

void TzkIndexDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // The format follows from the value, not from the target: indexes that do not use the middle
  // mode keep format 1, which older engines can read. For target 20000, zkDuplicatesAllowed is
  // written as format 1 with true, while zkDuplicatesNullOnly raises 12039.
  const int32_t format = duplicates_ == zkDuplicatesNullOnly ? 2 : 1;
  if (format == 2 && engineVersion < kDuplicatesNullOnlyEngineVersion) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(format);
  writer.WriteAnsiString(indexEngine_);
  writer.WriteAnsiString(description_);
  if (format == 1) {
    writer.WriteBoolean(duplicates_ == zkDuplicatesAllowed);
  } else {
    writer.WriteInteger(duplicates_);
  }
  // The key's class is not written here but by the caller, in front of this body, because the
  // index constructor already needs it to create the key.
  key_->SaveToWriter(writer, engineVersion);
}

void TzkIndexDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  indexEngine_ = reader.ReadString();
  description_ = reader.ReadString();
  if (format == 1) {
    duplicates_ = reader.ReadBoolean() ? zkDuplicatesAllowed : zkDuplicatesNone;
  } else {
    const int32_t duplicates = reader.ReadInteger();
    // Tested as a 32-bit number, before the cast to uint8_t could turn a stored 256 into 0.
    if (duplicates < zkDuplicatesNone || duplicates > zkDuplicatesAllowed) {
      RaiseError(zkErrIncompatibleStream, zkFormat("Invalid duplicates mode: %d", duplicates));
    }
    duplicates_ = static_cast<uint8_t>(duplicates);
  }
  // Loads into the key that the constructor made from the key class. For this to work, class names
  // and body in the stream must belong together, as SaveIndexList writes them.
  key_->LoadFromReader(reader);
}

void TzkIndexDescriptor::WriteIndexDescriptor(const TzkIndexDescriptor& index, TzkWriter& writer) {
  WriteClass(writer, index);
  WriteClass(writer, *index.key_);
  // A single index outside a list has no position to derive its number from, so the number is
  // written here, unlike in SaveIndexList. The body uses zkEngineVersion as the target and not a
  // version chosen by the caller.
  writer.WriteInteger(index.number_);
  writer.WriteAnsiString(index.name_);
  writer.WriteInteger(index.fileNumber_);
  index.SaveToWriter(writer, zkEngineVersion);
}

void TzkBaseIndicesDescriptor::SaveIndexList(TzkWriter& writer, int engineVersion) const {
  // Shared by the tree form and the flat frame. Both class names, the name and the file number
  // stand before the body since the reader passes all four to the constructor.
  writer.WriteInteger(GetIndexCount());
  for (const auto& index : indexes_) {
    WriteClass(writer, *index);
    WriteClass(writer, *index->GetKeyDescriptor());
    writer.WriteAnsiString(index->GetName());
    writer.WriteInteger(index->GetFileNumber());
    index->SaveToWriter(writer, engineVersion);
  }
}

void TzkBaseIndicesDescriptor::LoadIndexList(TzkReader& reader) {
  const int32_t count = ReadCount(reader, *this);
  // Both callers have set the engine name from the stream before this list is read. It is kept
  // across Clear and put back, so that emptying the list cannot take the name with it.
  const std::string engine = indicesEngine_;
  Clear(false);
  indicesEngine_ = engine;
  for (int32_t i = 0; i < count; ++i) {
    const auto& indexClass = ReadClass<TzkIndexDescriptor>(reader, *this, "IndexDescriptor");
    const auto& keyClass = ReadClass<TzkBaseKeyDescriptor>(reader, *this, "KeyDescriptor");
    const std::string name = reader.ReadString();
    const int32_t fileNumber = reader.ReadInteger();
    indexes_.push_back(
        CreateItem<TzkIndexDescriptor>(indexClass, static_cast<TzkDictionaryItem*>(this), &keyClass, fileNumber, name));
    TzkIndexDescriptor& index = *indexes_.back();
    // Numbers are positions, given before the body is read: the first index gets 0. The same
    // numbering applies to the default index read after the list.
    index.SetNumber(i);
    index.LoadFromReader(reader);
  }
}

void TzkBaseIndicesDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // Old targets get the same list through WriteFlatFrame, which calls SaveIndexList directly and
  // stores the engine name at the start of the frame.
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteAnsiString(indicesEngine_);
  SaveIndexList(writer, engineVersion);
}

void TzkBaseIndicesDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  indicesEngine_ = reader.ReadString();
  LoadIndexList(reader);
}

void TzkMainIndicesDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  if (IsOldForm(engineVersion)) RaiseOldFormCannotHold(*this);
  TzkBaseIndicesDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(defaultIndex_);
}

void TzkMainIndicesDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseIndicesDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // Comes after the indexes themselves, because it selects one of them by number. The flat frame
  // uses -1 where there are no indexes.
  SetDefaultIndex(reader.ReadInteger());
}

// ---- The dictionary frame ------------------------------------------------------------------------
//
// Ident "Zelkor"; Integer Version'; Raw(4) HeaderSignature; String
// EncryptionEngine; the tree form (Version' 3) or the flat form (1, 2);
// Ident "Zelkor".

void TzkDataDictionary::WriteToWriter(TzkWriter& writer, int engineVersion) const {
  // An old target caps the version at 2: version_ 3 becomes 2 and version_ 1 stays 1. A new target
  // keeps version_, so a dictionary of version 2 still goes out in the flat form, with new bodies
  // inside it.
  const int32_t version = IsOldForm(engineVersion) ? std::min(version_, 2) : version_;
  // Must precede the first write. With a new target the item bodies would accept things like a
  // field locale, so what the flat frame itself cannot hold is found only by this check.
  if (version < 3) CheckFlatForm();
  writer.WriteIdent(kFrameIdent);
  writer.WriteInteger(version);
  zkAssert(headerSignature_.size() == 4, "header signature of four characters");
  writer.Write(headerSignature_.data(), 4);
  writer.WriteAnsiString(encryptionEngine_);
  if (version == 3) {
    writer.WriteIdent("StreamDescriptor");
    WriteOptionalPart(writer, stream_.get(), engineVersion);
    writer.WriteIdent("FilesDescriptor");
    WriteOptionalPart(writer, files_.get(), engineVersion);
    // The qualified call writes the table body of the dictionary itself. The stream and file
    // descriptors stand before it because a nested table body has no place for them.
    TzkBaseTableDescriptor::SaveToWriter(writer, engineVersion);
    writer.WriteIdent("CurrentID");
    writer.WriteInteger(currentID_);
  } else {
    WriteFlatFrame(writer, engineVersion);
  }
  writer.WriteIdent(kFrameIdent);
}

// What the flat frame has no place for, refused before anything is
// written (non-default values only: plain dictionaries still write).
void TzkDataDictionary::CheckFlatForm() const {
  if (GetOwnLocale()) RaiseHigherVersionRequired(*this);
  const TzkFieldsDescriptor& fields = *GetFieldsDescriptor();
  for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
    const TzkFieldType type = fields.GetField(i)->GetFieldType();
    // These types are refused whatever the settings of the field. One such field makes the whole
    // dictionary unfit for the flat form.
    if (type == zktGuid || type == zktBCD || type == zktFmtBCD) RaiseHigherVersionRequired(*this);
  }
  // The frame holds the fields one by one, not the list with its
  // record-level validations (CHECK constraints among them).
  if (fields.GetFieldsValidations()) RaiseHigherVersionRequired(*this);
  if (GetTablesDescriptor()->GetCount() > 0) RaiseHigherVersionRequired(*this);
  // The frame holds the auto-increment engine name only.
  if (const TzkBaseAutoIncDescriptor* autoInc = GetAutoIncDescriptor()) {
    if (autoInc->GetFileNumber() != 0) RaiseHigherVersionRequired(*this);
    if (autoInc->IsOfClass(TzkAdvAutoIncDescriptor::StaticClassInfo())) {
      const auto* adv = static_cast<const TzkAdvAutoIncDescriptor*>(autoInc);
      // The reader of a flat frame creates the descriptor by default and sets only its engine
      // name, so a first value of 100 or a step of 5 would be lost. Both must be 1 to pass.
      if (adv->GetInitialValue() != 1 || adv->GetStep() != 1) RaiseHigherVersionRequired(*this);
    }
  }
}

void TzkDataDictionary::WriteFlatFrame(TzkWriter& writer, int engineVersion) const {
  const std::string_view defaultName = zkDefaultEngineName;
  const TzkBaseAutoIncDescriptor* autoInc = GetAutoIncDescriptor();
  const TzkMainIndicesDescriptor* indices = GetIndicesDescriptor();
  // Three strings in a fixed order: stream, auto-increment, indexes. A missing descriptor is
  // written as the default engine name, since these strings have no Boolean to say that the part
  // is absent.
  writer.WriteAnsiString(stream_ ? std::string_view(stream_->GetEngineName()) : defaultName);
  writer.WriteAnsiString(autoInc ? std::string_view(autoInc->GetEngineName()) : defaultName);
  writer.WriteAnsiString(indices ? std::string_view(indices->GetIndicesEngine()) : defaultName);

  writer.WriteIdent("RecordDescriptor");
  WriteOptionalPart(writer, GetRecordDescriptor(), engineVersion);
  const TzkBaseBlobDescriptor* blob = GetBlobDescriptor();
  writer.WriteIdent("BlobDescriptor");
  WriteOptionalPart(writer, blob, engineVersion);

  // File kinds: 0 the table file, 2 the BLOB file (when it is another), 1
  // any other file.
  const int32_t blobFile = blob ? blob->GetFileNumber() : 0;
  writer.WriteIdent("FileDescriptor");
  writer.WriteInteger(files_->GetFileCount());
  for (int32_t i = 0; i < files_->GetFileCount(); ++i) {
    const TzkFileDescriptor& file = *files_->GetFile(i);
    WriteClass(writer, file);
    writer.WriteAnsiString(file.GetExtension());
    // With three files and the BLOBs in file 2 the kinds are 0, 1, 2. When the BLOBs are in file
    // 0, no file gets kind 2, and the reader then leaves the BLOB file number as the descriptor's
    // body gave it.
    writer.WriteInteger(i == 0 ? 0 : (blobFile != 0 && i == blobFile ? 2 : 1));
    file.SaveToWriter(writer, engineVersion);
  }

  const TzkFieldsDescriptor& fields = *GetFieldsDescriptor();
  writer.WriteIdent("FieldDescriptor");
  fields.SaveFieldList(writer, engineVersion);

  writer.WriteIdent("IndexDescriptor");
  if (indices) {
    indices->SaveIndexList(writer, engineVersion);
    writer.WriteInteger(indices->GetDefaultIndex());
  } else {
    // Stands for an empty index list: a count of 0 and a default index of -1. The reader reads
    // both values in any case and afterwards removes the index descriptor it had made.
    writer.WriteInteger(0);
    writer.WriteInteger(-1);
  }

  writer.WriteInteger(fields.GetLogRecLen());
  // Has to give the same result as the calculation in WriteToWriter. The reader decides by the
  // version in the frame whether a second length follows, so a difference would shift all that
  // comes after.
  const int32_t version = IsOldForm(engineVersion) ? std::min(version_, 2) : version_;
  if (version > 1) writer.WriteInteger(fields.GetLogRecLenAlign());

  const TzkCustomDescsDescriptor& customs = *GetCustomDescsDescriptor();
  writer.WriteIdent("CustomDescriptor");
  writer.WriteInteger(customs.GetCount());
  for (int32_t i = 0; i < customs.GetCount(); ++i) {
    const TzkBaseCustomDescriptor& item = *customs.GetItem(i);
    WriteClass(writer, item);
    writer.WriteAnsiString(item.GetName());
    item.SaveToWriter(writer, engineVersion);
  }
}

void TzkDataDictionary::ReadFromReader(TzkReader& reader) {
  CheckWritable();
  try {
    // Errors raised by the items pass through unchanged with their own codes. Only the tagged
    // reader's exceptions are turned into 15498, with their text kept in the message.
    ReadFrame(reader);
  } catch (const EReadError& e) {
    // The tagged reader's own errors (a wrong tag, a value that runs past
    // the end) mean the same as a wrong identifier: the stream is not a
    // dictionary this engine can read.
    RaiseError(zkErrIncompatibleStream, zkFormat("Incompatible stream: %s", e.what()));
  }
}

void TzkDataDictionary::ReadFrame(TzkReader& reader) {
  // Start from an empty dictionary; the base name stays.
  const std::string baseName = baseName_;
  Clear(true);
  baseName_ = baseName;
  // Items already in the tree (the fixed parts) have no stored ID yet.
  const auto unmark = [](auto& self, TzkDictionaryItem& item) -> void {
    // The lambda receives itself as a parameter in order to recurse. Flags left from an earlier
    // load would make NumberFreshItems take an old ID for one read from this stream.
    item.idFromStream_ = false;
    for (TzkDictionaryItem* child : item.Children()) self(self, *child);
  };
  unmark(unmark, *this);

  ReadExpectedIdent(reader, *this, kFrameIdent);
  const int32_t version = ReadFormat(reader, *this, 1, 3);
  char signature[4];
  // Four raw characters without a terminator, which is why the string is assigned with an explicit
  // length of 4 below.
  reader.Read(signature, 4);
  const std::string encryptionEngine = reader.ReadString();
  // The version decides the record layout of the fields that follow.
  version_ = version;
  headerSignature_.assign(signature, 4);
  encryptionEngine_ = encryptionEngine;
  RemoveStreamDescriptor();
  if (version == 3) {
    ReadExpectedIdent(reader, *this, "StreamDescriptor");
    if (reader.ReadBoolean()) {
      AddStreamDescriptor(&ReadClass<TzkBaseStreamDescriptor>(reader, *this, "StreamDescriptor"))
          ->LoadFromReader(reader);
    }
    ReadExpectedIdent(reader, *this, "FilesDescriptor");
    // In the tree form the files come before the table, so record and BLOB descriptors with a file
    // number are read when the files are already there. In the flat frame it is the other way
    // round.
    ReadFixedPart(reader, *this, *files_);
    TzkBaseTableDescriptor::LoadFromReader(reader);
    ReadExpectedIdent(reader, *this, "CurrentID");
    currentID_ = reader.ReadInteger();
  } else {
    ReadFlatFrame(reader);
  }
  // Checked before the IDs are given out, so numbering only starts on a frame that was read to its
  // proper end.
  ReadExpectedIdent(reader, *this, kFrameIdent);
  NumberFreshItems();
}

void TzkDataDictionary::ReadFlatFrame(TzkReader& reader) {
  const std::string streamEngine = reader.ReadString();
  const std::string autoIncEngine = reader.ReadString();
  const std::string indicesEngine = reader.ReadString();
  AddStreamDescriptor()->SetEngineName(streamEngine);
  // A flat dictionary always has an auto-increment descriptor.
  AddAutoIncDescriptor()->SetEngineName(autoIncEngine);
  // Created before it is known whether there are indexes, because the engine name comes first and
  // needs a holder. The pointer serves until the index section, where the descriptor is dropped
  // again if the list was empty.
  TzkMainIndicesDescriptor* indices = AddIndicesDescriptor();
  indices->SetIndicesEngine(indicesEngine);

  ReadExpectedIdent(reader, *this, "RecordDescriptor");
  if (reader.ReadBoolean()) {
    AddRecordDescriptor(&ReadClass<TzkBaseRecordDescriptor>(reader, *this, "RecordDescriptor"))
        ->LoadFromReader(reader);
  } else {
    // A false Boolean here gives a default descriptor, whereas in the tree form it means that the
    // table has none. The BLOB descriptor below is treated in the same way.
    AddRecordDescriptor();
  }
  ReadExpectedIdent(reader, *this, "BlobDescriptor");
  TzkBaseBlobDescriptor* blob;
  if (reader.ReadBoolean()) {
    blob = AddBlobDescriptor(&ReadClass<TzkBaseBlobDescriptor>(reader, *this, "BlobDescriptor"));
    blob->LoadFromReader(reader);
  } else {
    blob = AddBlobDescriptor();
  }

  ReadExpectedIdent(reader, *this, "FileDescriptor");
  const int32_t fileCount = ReadCount(reader, *this);
  files_->Clear(false);
  for (int32_t i = 0; i < fileCount; ++i) {
    const auto& cls = ReadClass<TzkFileDescriptor>(reader, *this, "FileDescriptor");
    std::string extension = reader.ReadString();
    const int32_t kind = reader.ReadInteger();
    // Kind 0 belongs to the table file and is valid at position 0 alone; kind 0 for file 2 raises
    // 15498. The extension of that file is cleared, as in the tree form.
    if (kind < 0 || kind > 2 || (kind == 0 && i != 0)) {
      RaiseError(zkErrIncompatibleStream, zkFormat("Invalid kind %d of file %d", kind, i));
    }
    if (kind == 0) extension.clear();
    // A new BLOB body has already brought a file number, which must then agree with the position
    // of the kind 2 file: a stored 1 and kind 2 at file 2 is an error. The same test catches a
    // second kind 2 file, because the first has set the number by then.
    if (kind == 2 && blob->GetFileNumber() != 0 && blob->GetFileNumber() != i) {
      RaiseError(zkErrInvalidDescriptor, "A BLOB file has already been defined");
    }
    TzkFileDescriptor* file = files_->AppendStoredFile(cls, extension);
    if (kind == 2) blob->SetFileNumber(i);
    file->LoadFromReader(reader);
  }

  ReadExpectedIdent(reader, *this, "FieldDescriptor");
  TzkFieldsDescriptor& fields = *GetFieldsDescriptor();
  fields.LoadFieldList(reader);

  ReadExpectedIdent(reader, *this, "IndexDescriptor");
  indices->LoadIndexList(reader);
  indices->SetDefaultIndex(reader.ReadInteger());
  // After this the local pointer must not be used any more. The default index was read before, so
  // the stream is in the right place whether or not the descriptor stays.
  if (indices->GetIndexCount() == 0) RemoveIndicesDescriptor();

  const int32_t logRecLen = reader.ReadInteger();
  // Version 1 stores one length, which serves for both: 37 gives 37 and 37. The decision uses
  // version_, which ReadFrame has set from the stream before calling this method.
  const int32_t logRecLenAlign = version_ == 1 ? logRecLen : reader.ReadInteger();
  fields.SetStoredLengths(logRecLen, logRecLenAlign);

  ReadExpectedIdent(reader, *this, "CustomDescriptor");
  const int32_t customCount = ReadCount(reader, *this);
  TzkCustomDescsDescriptor& customs = *GetCustomDescsDescriptor();
  customs.Clear();
  for (int32_t i = 0; i < customCount; ++i) {
    const auto& cls = ReadClass<TzkBaseCustomDescriptor>(reader, *this, "CustomDescriptor");
    const std::string name = reader.ReadString();
    customs.AddCustomDescriptor(name, &cls)->LoadFromReader(reader);
  }
}

void TzkDataDictionary::NumberFreshItems() {
  // Stored IDs stay; every other item (parts the flat frame does not hold,
  // parts a reader made by default) is numbered above the highest ID, so
  // no two items share an ID. The dictionary keeps its own.
  RaiseCurrentIDToTree();
  const auto number = [this](auto& self, TzkDictionaryItem& item) -> void {
    for (TzkDictionaryItem* child : item.Children()) {
      // Numbers a parent before its children. If the highest stored ID is 12, the first two items
      // without one get 13 and 14. The root is not visited as a child, so its own ID is not
      // changed here.
      if (!child->idFromStream_) child->id_ = NextID();
      child->idFromStream_ = false;
      self(self, *child);
    }
  };
  number(number, *this);
}

// ---- Referential integrity --------------------------------------------------------------
//
// RefIntegrity: custom part; Integer 1; List(per reference: String reference
// class, String target cursor class, reference body).
// Reference: item part; Integer 1; target cursor body; String TargetIndex;
// List(String class, source body); List(String class, action body).
// Target cursor: item part; Integer 1; clone: Integer 1; table: Integer 1
// (old) or 2, String TableName, [String Password]; relative: Integer 1,
// String path.
// Source: item part; Integer 1 (old) or 2, [Boolean NullDisablesCheck];
// field source: Integer 1, Integer FieldNumber.
// Action: item part; Integer 1 (old) or 2, [Boolean NullDisablesAction];
// Integer 1.

void TzkRefIntegrityDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseCustomDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteListBegin();
  for (const auto& reference : references_) {
    WriteClass(writer, *reference);
    // The target cursor's class stands in front of the reference body because the reference
    // creates its cursor when it is made. The cursor's own body follows later, inside that of the
    // reference.
    WriteClass(writer, reference->GetTargetCursor());
    reference->SaveToWriter(writer, engineVersion);
  }
  writer.WriteListEnd();
}

void TzkRefIntegrityDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseCustomDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // Unlike the counted lists, this one ends at a marker in the stream. Old references are dropped
  // first, and each new one is created with both classes and then reads its own body.
  references_.clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const auto& cls = ReadClass<TzkReferenceDescriptor>(reader, *this, "ReferenceDescriptor");
    const auto& targetClass = ReadClass<TzkBaseTargetCursorDescriptor>(reader, *this, "TargetCursorDescriptor");
    AddReference(&cls, &targetClass)->LoadFromReader(reader);
  }
  reader.ReadListEnd();
}

void TzkReferenceDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  // Written without a class, which the list of references has already supplied. Sources and
  // actions are mixed families, so there each entry brings its own class name.
  targetCursor_->SaveToWriter(writer, engineVersion);
  writer.WriteAnsiString(targetIndex_);
  writer.WriteListBegin();
  for (const auto& source : sources_) {
    WriteClass(writer, *source);
    source->SaveToWriter(writer, engineVersion);
  }
  writer.WriteListEnd();
  writer.WriteListBegin();
  for (const auto& action : actions_) {
    WriteClass(writer, *action);
    action->SaveToWriter(writer, engineVersion);
  }
  writer.WriteListEnd();
}

void TzkReferenceDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  // Loads into the cursor that AddReference created, so the stored class has been applied by the
  // time the body is read.
  targetCursor_->LoadFromReader(reader);
  targetIndex_ = reader.ReadString();
  sources_.clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    AddSource(&ReadClass<TzkBaseSourceDescriptor>(reader, *this, "SourceDescriptor"))->LoadFromReader(reader);
  }
  reader.ReadListEnd();
  // The two lists carry no identifiers of their own; that sources come first and actions second is
  // all that separates them. Each list is emptied just before its part of the stream is read.
  actions_.clear();
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    AddAction(&ReadClass<TzkBaseActionDescriptor>(reader, *this, "ActionDescriptor"))->LoadFromReader(reader);
  }
  reader.ReadListEnd();
}

void TzkBaseTargetCursorDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkBaseTargetCursorDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

void TzkCloneTargetCursorDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTargetCursorDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
}

void TzkCloneTargetCursorDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTargetCursorDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
}

void TzkTableTargetCursorDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTargetCursorDescriptor::SaveToWriter(writer, engineVersion);
  const bool old = IsOldForm(engineVersion);
  // Format 1 has no place for the password.
  if (old && !password_.empty()) RaiseOldFormCannotHold(*this);
  writer.WriteInteger(old ? 1 : 2);
  writer.WriteAnsiString(tableName_);
  if (!old) writer.WriteAnsiString(password_);
}

void TzkTableTargetCursorDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTargetCursorDescriptor::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  tableName_ = reader.ReadString();
  // Format 1 leaves the member empty instead of untouched, so a cursor that is loaded again does
  // not keep the earlier value. The old writer refuses a non-empty one, so an old body stands for
  // exactly this state.
  password_ = format == 2 ? reader.ReadString() : std::string();
}

void TzkRelativeTargetCursorDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseTargetCursorDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteAnsiString(path_);
}

void TzkRelativeTargetCursorDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseTargetCursorDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  path_ = reader.ReadString();
}

void TzkBaseSourceDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  const bool old = IsOldForm(engineVersion);
  // Format 1 has no place for the flag.
  if (old && nullDisablesCheck_) RaiseOldFormCannotHold(*this);
  writer.WriteInteger(old ? 1 : 2);
  if (!old) writer.WriteBoolean(nullDisablesCheck_);
}

void TzkBaseSourceDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  // False is the one value that the writer lets through for format 1, so a source written for an
  // old target comes back with the same setting.
  nullDisablesCheck_ = format == 2 ? reader.ReadBoolean() : false;
}

void TzkFieldSourceDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseSourceDescriptor::SaveToWriter(writer, engineVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(fieldNumber_);
}

void TzkFieldSourceDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseSourceDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  fieldNumber_ = reader.ReadInteger();
}

void TzkBaseActionDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkDictionaryItem::SaveToWriter(writer, engineVersion);
  const bool old = IsOldForm(engineVersion);
  // Format 1 has no place for the flag.
  if (old && nullDisablesAction_) RaiseOldFormCannotHold(*this);
  writer.WriteInteger(old ? 1 : 2);
  if (!old) writer.WriteBoolean(nullDisablesAction_);
  writer.WriteInteger(1);  // the concrete action's own part: format 1, no data
}

void TzkBaseActionDescriptor::LoadFromReader(TzkReader& reader) {
  TzkDictionaryItem::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  nullDisablesAction_ = format == 2 ? reader.ReadBoolean() : false;
  // Reads the number that SaveToWriter adds on behalf of the concrete action. Leaving it out would
  // put it in front of the next action's class name or the end of the list.
  ReadFormat(reader, *this, 1, 1);
}
