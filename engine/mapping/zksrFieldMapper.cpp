/*
 * Converts record fields from BLOB to BLOB, from text to BLOB and from BLOB to text. A record
 * holds just the 8-byte number of a BLOB, so Convert fetches the content through the source
 * cursor, translates it in memory where code page or character width differ, and stores it in a
 * new BLOB through the target cursor or as text in the target field. Zero numbers and empty
 * content give zkFieldMapStoreNull. The classes share the steps of TzkBlobMapper; Pairs ties field
 * types to classes, and GetBlobMapper checks the fields before it creates a mapper.
 */
#include "zksrFieldMapper.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFieldMapperTextInternal.h"
#include "zksdMappingStartupInternal.h"

using namespace zkmap_detail;

namespace {

// Appends what a cursor's ReadBlob writes to a string, so a BLOB is read
// without allocating from a length reported up front.
class TzkStringAppendStream : public TStream {
 public:
  // Keeps a reference, so the string must outlive the stream. Bytes are added after what the
  // string already holds, which is why callers clear it first.
  explicit TzkStringAppendStream(std::string& bytes) : bytes_(bytes) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    // A negative count would turn into a huge size_t in the append below.
    if (count <= 0) return 0;
    bytes_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Append-only: only the position queries of writers are answered.
    const auto size = static_cast<int64_t>(bytes_.size());
    // After 10 bytes have been written, offset 0 from the current position or the end answers 10,
    // and seeking to 10 from the beginning is accepted; other targets throw.
    if ((origin == soCurrent || origin == soEnd) && offset == 0) return size;
    if (origin == soBeginning && offset == size) return offset;
    throw EStreamError("Invalid stream operation");
  }
  int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string& bytes_;
};

// Text up to the first zero unit.
std::u16string_view UpToZero(std::u16string_view text) noexcept {
  // The text "ab", zero, "cd" gives "ab". The result is a view into the caller's buffer and lives
  // no longer than it.
  const size_t zero = text.find(u'\0');
  return zero == std::u16string_view::npos ? text : text.substr(0, zero);
}

std::string_view UpToZero(std::string_view text) noexcept {
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

}  // namespace

// ---- TzkBlobMapper --------------------------------------------------------------------

TzkBlobMapper::TzkBlobMapper(const TzkBlobMapperContext& context) : context_(context) {}

// Reads 8 bytes in little-endian order whatever the machine; GetBlobMapper refuses BLOB fields
// shorter than that.
TzkBlobNumber TzkBlobMapper::SourceNumber(const uint8_t* source) noexcept { return zkLoadLE64(source); }

void TzkBlobMapper::SetTargetNumber(uint8_t* target, TzkBlobNumber number) noexcept { zkStoreLE64(target, number); }

// Undoes CreateBlob when a later step of the same conversion fails. The parked error is saved
// first and put back last, so that whatever the deletion parks does not replace the error that the
// caller is about to return.
void TzkBlobMapper::FreeCreated(TzkBlobNumber number) noexcept {
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  // The method is noexcept and an exception leaving it would end the program, so a failing
  // deletion is swallowed.
  try {
    // DeleteBlob releases the BLOB whatever it holds; FreeBlob would only
    // release an empty one and leave a partly written BLOB orphaned.
    (void)context_.targetCursor->DeleteBlob(number);
  } catch (...) {
    // The failure being reported matters more than this one.
  }
  EzkBaseException::SetParkedError(code, message);
}

// Loads a whole BLOB into memory, for conversions that need the full text at once; CopyBlob works
// in pieces instead. An empty BLOB is a success with empty bytes, and callers turn that into
// zkFieldMapStoreNull themselves.
TzkErrorCode TzkBlobMapper::ReadSourceBlob(TzkBlobNumber number, std::string& bytes) {
  bytes.clear();
  uint32_t length = 0;
  if (const TzkErrorCode code =
          context_.sourceCursor->GetBlobLength(context_.sourceFieldNumber, number, length, false)) {
    return code;
  }
  if (length == 0) return 0;
  TzkStringAppendStream stream(bytes);
  return context_.sourceCursor->ReadBlob(context_.sourceFieldNumber, number, 0, length, stream, false);
}

TzkErrorCode TzkBlobMapper::WriteTargetBlob(std::string_view bytes, uint8_t* target) {
  // Cleared first, so that every early return below leaves 0 in the target field and not the
  // number of a BLOB that was deleted or never made.
  SetTargetNumber(target, 0);
  if (bytes.empty()) return zkFieldMapStoreNull;
  // A BLOB holds at most 32 bits of length.
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return zkErrInvalidFieldTransformation;
  // The size check above also protects the narrowing cast in the write below: 4294967296 bytes
  // would be cut to a length of 0.
  TzkBlobNumber created = 0;
  if (const TzkErrorCode code = context_.targetCursor->CreateBlob(context_.targetFieldNumber, created)) {
    return code;
  }
  if (const TzkErrorCode code = context_.targetCursor->WriteBlob(
          context_.targetFieldNumber, created, 0, static_cast<uint32_t>(bytes.size()), bytes.data())) {
    FreeCreated(created);
    return code;
  }
  // The number enters the record after the content is fully written, so a record does not refer to
  // a BLOB that FreeCreated has removed.
  SetTargetNumber(target, created);
  return 0;
}

// Copies the bytes unchanged, at most kCopyPiece at a time, so memory use does not grow with the
// BLOB. The number is passed by value and so survives the clearing of the target.
TzkErrorCode TzkBlobMapper::CopyBlob(TzkBlobNumber number, uint8_t* target) {
  SetTargetNumber(target, 0);
  if (number == 0) return zkFieldMapStoreNull;
  uint32_t length = 0;
  if (const TzkErrorCode code =
          context_.sourceCursor->GetBlobLength(context_.sourceFieldNumber, number, length, false)) {
    return code;
  }
  if (length == 0) return zkFieldMapStoreNull;
  // Created after the length is known, so that an empty source leaves no unused BLOB behind in the
  // target.
  TzkBlobNumber created = 0;
  if (const TzkErrorCode code = context_.targetCursor->CreateBlob(context_.targetFieldNumber, created)) {
    return code;
  }
  uint32_t offset = 0;
  // With a length of two and a half pieces and full reads, the loop asks for one piece, another
  // one, then the remaining half. The min keeps the last request within the length.
  while (offset < length) {
    buffer_.clear();
    TzkStringAppendStream stream(buffer_);
    TzkErrorCode code = context_.sourceCursor->ReadBlob(context_.sourceFieldNumber, number, offset,
                                                        std::min(kCopyPiece, length - offset), stream, false);
    // Without this exit the offset would stand still and the loop would not end. What was copied
    // so far is kept, and its number is stored below.
    if (code == 0 && buffer_.empty()) break;  // the BLOB ended early
    if (code == 0) {
      code = context_.targetCursor->WriteBlob(context_.targetFieldNumber, created, offset,
                                              static_cast<uint32_t>(buffer_.size()), buffer_.data());
    }
    // Handles a failed read and a failed write alike, since the write is skipped when the read has
    // set the code.
    if (code != 0) {
      FreeCreated(created);
      return code;
    }
    // Advances by the bytes received, not by those requested, so a short read is continued at the
    // right place.
    offset += static_cast<uint32_t>(buffer_.size());
  }
  SetTargetNumber(target, created);
  return 0;
}

TzkErrorCode TzkBlobMapper::Convert(const uint8_t* source, uint8_t* target) {
  return CopyBlob(SourceNumber(source), target);
}

// ---- BLOB to BLOB with text conversion --------------------------------------------------

TzkBlobMemoToBlobMemoMapper::TzkBlobMemoToBlobMemoMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context),
      translate_(context.source.codePage != 0 && context.target.codePage != 0 &&
                 context.source.codePage != context.target.codePage) {
  // Translation needs two known and different code pages: 1252 to 1251 translates, while 1252 to
  // 1252, or 0 on either side, copies bytes. The pages are resolved here, before a record is
  // converted, and just when they will be used.
  if (translate_) {
    (void)zkResolveCodePage(context.source.codePage);
    (void)zkResolveCodePage(context.target.codePage);
  }
}

TzkErrorCode TzkBlobMemoToBlobMemoMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  // Without translation the piecewise copy does the job and the text is not loaded as a whole.
  if (!translate_) return CopyBlob(number, target);
  SetTargetNumber(target, 0);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  const std::string_view className = ClassName();
  // Goes through UTF-16 as the common form between the two code pages. The encoded string is a
  // temporary, but it lives until WriteTargetBlob returns, so the view passed to it stays valid.
  return WriteTargetBlob(
      Encode(Decode(buffer_, context_.source.codePage, className, "Convert"), context_.target.codePage, className,
             "Convert"),
      target);
}

TzkBlobMemoToBlobWideMemoMapper::TzkBlobMemoToBlobWideMemoMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context) {
  // A code page of 0 is not resolved here, but Convert still hands it on to Decode.
  if (context.source.codePage != 0) (void)zkResolveCodePage(context.source.codePage);
}

TzkErrorCode TzkBlobMemoToBlobWideMemoMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  SetTargetNumber(target, 0);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  // The whole text is decoded, with zero characters kept: unlike a null-terminated field, a BLOB
  // has its own length and needs no terminator.
  return WriteTargetBlob(WideToBytes(Decode(buffer_, context_.source.codePage, ClassName(), "Convert")), target);
}

TzkBlobWideMemoToBlobMemoMapper::TzkBlobWideMemoToBlobMemoMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context) {
  if (context.target.codePage != 0) (void)zkResolveCodePage(context.target.codePage);
}

TzkErrorCode TzkBlobWideMemoToBlobMemoMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  SetTargetNumber(target, 0);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  // One UTF-16 unit takes 2 bytes, so a BLOB of a single byte holds no character and counts as
  // empty.
  if (buffer_.size() < 2) return zkFieldMapStoreNull;
  return WriteTargetBlob(Encode(BytesToWide(buffer_), context_.target.codePage, ClassName(), "Convert"), target);
}

// ---- Text to BLOB ---------------------------------------------------------------------------

TzkTextToBlobMapper::TzkTextToBlobMapper(const TzkBlobMapperContext& context) : TzkBlobMapper(context) {
  if (context.source.codePage != 0) (void)zkResolveCodePage(context.source.codePage);
  if (context.target.codePage != 0) (void)zkResolveCodePage(context.target.codePage);
}

// One routine serves the three text sources. It chooses by field type at run time: the source type
// decides how the text is taken from the record, the target type whether it is stored as 8-bit
// text, UTF-16 or unchanged bytes.
TzkErrorCode TzkTextToBlobMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkTextFieldFacts& from = context_.source;
  const TzkTextFieldFacts& to = context_.target;
  const std::string_view className = ClassName();
  SetTargetNumber(target, 0);
  if (from.type == zktWideString) {
    const std::u16string text = zkWideStringFieldText(source, from.length);
    if (text.empty()) return zkFieldMapStoreNull;
    // Just a memo target has a code page to encode for; the other three BLOB types receive the
    // UTF-16 bytes as they are.
    if (to.type == zktBlobMemo) return WriteTargetBlob(Encode(text, to.codePage, className, "Convert"), target);
    return WriteTargetBlob(WideToBytes(text), target);
  }
  const std::string_view text = from.type == zktShortString ? zkShortStringFieldText(source, from.length)
                                                            : zkNullStringFieldText(source, from.length);
  if (text.empty()) return zkFieldMapStoreNull;
  // The same rule as in TzkBlobMemoToBlobMemoMapper: with an unset code page on either side, or
  // equal ones, the bytes need no change.
  const bool translate = from.codePage != 0 && to.codePage != 0 && from.codePage != to.codePage;
  if (to.type == zktBlobWideMemo) {
    return WriteTargetBlob(WideToBytes(Decode(text, from.codePage, className, "Convert")), target);
  }
  if (to.type == zktBlobMemo && translate) {
    return WriteTargetBlob(Encode(Decode(text, from.codePage, className, "Convert"), to.codePage, className, "Convert"),
                           target);
  }
  // Reached by plain and graphic BLOB targets even when the code pages differ, and by memo targets
  // that need no translation.
  return WriteTargetBlob(text, target);
}

// ---- BLOB to text ------------------------------------------------------------------------

TzkBlobToNullStringMapper::TzkBlobToNullStringMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context),
      text_(std::make_unique<TzkNullStringToNullStringMapper>(
          zkUnboundedTextFacts(zktNullString, context.source.codePage), context.target, context.bestFit)) {}

// Content is loaded here and then handed to an owned text mapper, which does the work of a
// text-to-text conversion. Its source facts are unbounded, since the text comes from a BLOB and
// not from a field of fixed length. On zkFieldMapStoreNull the target bytes are left untouched.
TzkErrorCode TzkBlobToNullStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  // A null-terminated field ends at its first zero, so what follows a zero in the BLOB is dropped
  // before the conversion.
  return text_->ConvertText(UpToZero(std::string_view(buffer_)), target);
}

TzkBlobToShortStringMapper::TzkBlobToShortStringMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context),
      text_(std::make_unique<TzkShortStringToShortStringMapper>(
          zkUnboundedTextFacts(zktShortString, context.source.codePage), context.target, context.bestFit)) {}

TzkErrorCode TzkBlobToShortStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  // A short string carries a length byte, so zeros inside the text are legal and the content is
  // passed on uncut.
  return text_->ConvertText(buffer_, target);
}

TzkBlobToWideStringMapper::TzkBlobToWideStringMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context),
      text_(std::make_unique<TzkWideStringToWideStringMapper>(
          zkUnboundedTextFacts(zktWideString, context.source.codePage), context.target, context.bestFit)) {
  if (context.source.codePage != 0) (void)zkResolveCodePage(context.source.codePage);
}

TzkErrorCode TzkBlobToWideStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  const std::u16string text = Decode(buffer_, context_.source.codePage, ClassName(), "Convert");
  // The cut comes after decoding, so it looks for a zero UTF-16 unit and not for a zero byte in
  // the encoded source.
  return text_->ConvertWideText(UpToZero(text), target);
}

TzkBlobWideMemoToAnsiStringMapper::TzkBlobWideMemoToAnsiStringMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context),
      text_(std::make_unique<TzkWideStringToAnsiStringMapper>(zkUnboundedTextFacts(zktWideString, 0), context.target,
                                                              context.bestFit)) {}

// Serves short and null-terminated string targets alike; the owned text mapper was given the
// target's facts and tells them apart.
TzkErrorCode TzkBlobWideMemoToAnsiStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  const std::u16string text = BytesToWide(buffer_);
  // Cut at the first zero for both target types, so here a short string also ends there, unlike in
  // TzkBlobToShortStringMapper.
  return text_->ConvertWideText(UpToZero(text), target);
}

TzkBlobWideMemoToWideStringMapper::TzkBlobWideMemoToWideStringMapper(const TzkBlobMapperContext& context)
    : TzkBlobMapper(context),
      text_(std::make_unique<TzkWideStringToWideStringMapper>(zkUnboundedTextFacts(zktWideString, 0), context.target,
                                                              context.bestFit)) {}

TzkErrorCode TzkBlobWideMemoToWideStringMapper::Convert(const uint8_t* source, uint8_t* target) {
  const TzkBlobNumber number = SourceNumber(source);
  if (number == 0) return zkFieldMapStoreNull;
  if (const TzkErrorCode code = ReadSourceBlob(number, buffer_)) return code;
  if (buffer_.empty()) return zkFieldMapStoreNull;
  const std::u16string text = BytesToWide(buffer_);
  // Both sides are UTF-16, so no code page takes part; what remains is the cut at the first zero
  // and the fitting into the target field.
  return text_->ConvertWideText(UpToZero(text), target);
}

// ---- Mapper classes ---------------------------------------------------------------------

namespace {

// Makes a set of field types fit into one 32-bit mask, so a type's value must be below 32. A type
// of value 3, for example, becomes 8.
constexpr uint32_t TypeBit(TzkFieldType type) noexcept { return uint32_t{1} << type; }
constexpr uint32_t kBlobTypes =
    TypeBit(zktBlob) | TypeBit(zktBlobMemo) | TypeBit(zktBlobGraphic) | TypeBit(zktBlobWideMemo);
// The BLOB types whose content is read as bytes in the source's code page; the wide memo is left
// out because its content is UTF-16 and has mapper classes of its own.
constexpr uint32_t kByteBlobTypes = TypeBit(zktBlob) | TypeBit(zktBlobMemo) | TypeBit(zktBlobGraphic);

bool IsBlobType(TzkFieldType type) noexcept { return (kBlobTypes & TypeBit(type)) != 0; }

// GetMapper of a BLOB mapper class: the source and target types it serves.
template <class M, uint32_t Sources, uint32_t Targets>
TzkFieldMapperPtr GetBlobMapper(const TzkFieldDescriptor& sourceField, TzkAbstractCursor* sourceCursor,
                                const TzkFieldDescriptor& targetField, TzkAbstractCursor* targetCursor,
                                const TzkFieldMapperDescriptor* descriptor) {
  // The masks are template arguments, so each mapper class gets its own factory function from this
  // one body. A nullptr means that the class does not serve these fields; it is not an error.
  if (!(Sources & TypeBit(sourceField.GetFieldType())) || !(Targets & TypeBit(targetField.GetFieldType()))) {
    return nullptr;
  }
  // The content lies outside the record and can be reached just through the cursors, so both are
  // needed, even when one side is a text field.
  if (sourceCursor == nullptr || targetCursor == nullptr) return nullptr;
  TzkBlobMapperContext context;
  context.sourceCursor = sourceCursor;
  context.targetCursor = targetCursor;
  context.source = zkTextFieldFacts(sourceField);
  context.target = zkTextFieldFacts(targetField);
  context.sourceFieldNumber = sourceField.GetFieldNumber();
  context.targetFieldNumber = targetField.GetFieldNumber();
  context.bestFit = zkMapperBestFit(descriptor);
  // A BLOB field holds its 8-byte number; a text target needs room for its
  // terminator or length byte.
  for (const TzkTextFieldFacts* facts : {&context.source, &context.target}) {
    // Both fields pass the same tests. A BLOB field declared with 4 bytes is refused, because
    // loading or storing the 8-byte number would run past its end.
    if (IsBlobType(facts->type) && facts->length < 8) return nullptr;
    if ((facts->type == zktShortString || facts->type == zktNullString) && facts->length < 1) return nullptr;
    // A wide string needs at least one 2-byte unit, the room for its terminator.
    if (facts->type == zktWideString && facts->length < 2) return nullptr;
  }
  return std::make_unique<M>(context);
}

struct TPair {
  const TzkBaseFieldMapper::TClass* cls;
  TzkFieldType source;
  TzkFieldType target;
};

// The single list of served type pairs, used for registering and unregistering, so the two cannot
// drift apart. Each of the 4 BLOB sources has 7 targets and each of the 3 text sources has 4,
// which makes 28 + 12 = 40 pairs. A new pair must also be allowed by the masks of its class
// further down, or GetBlobMapper answers nullptr.
std::vector<TPair> Pairs() {
  std::vector<TPair> pairs;
  auto add = [&](const TzkBaseFieldMapper::TClass& cls, TzkFieldType source, TzkFieldType target) {
    pairs.push_back({&cls, source, target});
  };
  const TzkFieldType blobs[] = {zktBlob, zktBlobMemo, zktBlobGraphic, zktBlobWideMemo};
  // Plain and graphic BLOBs carry no text of their own kind, so to another BLOB type, memos
  // included, their bytes are copied as they are.
  for (TzkFieldType source : {zktBlob, zktBlobGraphic}) {
    for (TzkFieldType target : blobs) add(TzkBlobMapper::StaticClassInfo(), source, target);
    add(TzkBlobToShortStringMapper::StaticClassInfo(), source, zktShortString);
    add(TzkBlobToNullStringMapper::StaticClassInfo(), source, zktNullString);
    add(TzkBlobToWideStringMapper::StaticClassInfo(), source, zktWideString);
  }
  // A memo is copied unchanged into a plain or graphic BLOB; its code page matters just for
  // targets that hold text.
  add(TzkBlobMapper::StaticClassInfo(), zktBlobMemo, zktBlob);
  add(TzkBlobMapper::StaticClassInfo(), zktBlobMemo, zktBlobGraphic);
  add(TzkBlobMemoToBlobMemoMapper::StaticClassInfo(), zktBlobMemo, zktBlobMemo);
  add(TzkBlobMemoToBlobWideMemoMapper::StaticClassInfo(), zktBlobMemo, zktBlobWideMemo);
  add(TzkBlobToShortStringMapper::StaticClassInfo(), zktBlobMemo, zktShortString);
  add(TzkBlobToNullStringMapper::StaticClassInfo(), zktBlobMemo, zktNullString);
  add(TzkBlobToWideStringMapper::StaticClassInfo(), zktBlobMemo, zktWideString);
  // The UTF-16 bytes of a wide memo stay as they are unless the target is an 8-bit memo or a text
  // field.
  add(TzkBlobMapper::StaticClassInfo(), zktBlobWideMemo, zktBlob);
  add(TzkBlobMapper::StaticClassInfo(), zktBlobWideMemo, zktBlobGraphic);
  add(TzkBlobMapper::StaticClassInfo(), zktBlobWideMemo, zktBlobWideMemo);
  add(TzkBlobWideMemoToBlobMemoMapper::StaticClassInfo(), zktBlobWideMemo, zktBlobMemo);
  add(TzkBlobWideMemoToAnsiStringMapper::StaticClassInfo(), zktBlobWideMemo, zktShortString);
  add(TzkBlobWideMemoToAnsiStringMapper::StaticClassInfo(), zktBlobWideMemo, zktNullString);
  add(TzkBlobWideMemoToWideStringMapper::StaticClassInfo(), zktBlobWideMemo, zktWideString);
  for (TzkFieldType target : blobs) {
    add(TzkShortStringToBlobMapper::StaticClassInfo(), zktShortString, target);
    add(TzkNullStringToBlobMapper::StaticClassInfo(), zktNullString, target);
    add(TzkWideStringToBlobMapper::StaticClassInfo(), zktWideString, target);
  }
  return pairs;
}

int gFieldMapperRegistrations = 0;

}  // namespace

// The class name is taken from the macro argument as text, so renaming a class also changes its
// registered name. The info object is a function-local static, created on first use, so a class
// can refer to its parent's info whatever the order of initialization.
#define ZK_DEFINE_BLOB_MAPPER_CLASS(Class, Parent, Sources, Targets)                                  \
  const TzkBaseFieldMapper::TClass& Class::StaticClassInfo() noexcept {                              \
    static const TzkBaseFieldMapper::TClass info(#Class, &Parent::StaticClassInfo(),                 \
                                                 &GetBlobMapper<Class, (Sources), (Targets)>);        \
    return info;                                                                                     \
  }

// The masks say what a class accepts, Pairs what it is registered for, and the first may be wider:
// TzkBlobMapper accepts all 16 BLOB pairs but is registered for 13, as the 3 that may convert text
// between memo and wide memo types go to special classes.
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobMapper, TzkBaseFieldMapper, kBlobTypes, kBlobTypes)
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobMemoToBlobMemoMapper, TzkBlobMapper, TypeBit(zktBlobMemo), TypeBit(zktBlobMemo))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobMemoToBlobWideMemoMapper, TzkBlobMapper, TypeBit(zktBlobMemo),
                            TypeBit(zktBlobWideMemo))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobWideMemoToBlobMemoMapper, TzkBlobMapper, TypeBit(zktBlobWideMemo),
                            TypeBit(zktBlobMemo))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkShortStringToBlobMapper, TzkBlobMapper, TypeBit(zktShortString), kBlobTypes)
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkNullStringToBlobMapper, TzkBlobMapper, TypeBit(zktNullString), kBlobTypes)
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkWideStringToBlobMapper, TzkBlobMapper, TypeBit(zktWideString), kBlobTypes)
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobToNullStringMapper, TzkBlobMapper, kByteBlobTypes, TypeBit(zktNullString))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobToShortStringMapper, TzkBlobMapper, kByteBlobTypes, TypeBit(zktShortString))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobToWideStringMapper, TzkBlobMapper, kByteBlobTypes, TypeBit(zktWideString))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobWideMemoToAnsiStringMapper, TzkBlobMapper, TypeBit(zktBlobWideMemo),
                            TypeBit(zktShortString) | TypeBit(zktNullString))
ZK_DEFINE_BLOB_MAPPER_CLASS(TzkBlobWideMemoToWideStringMapper, TzkBlobMapper, TypeBit(zktBlobWideMemo),
                            TypeBit(zktWideString))

void zksrRegisterFieldMapper() {
  // Repeated starts just raise the count, so each pair is registered once however many users there
  // are.
  if (gFieldMapperRegistrations++ > 0) return;
  for (const TPair& pair : Pairs()) TzkBaseFieldMapper::RegisterMapping(*pair.cls, pair.source, pair.target);
}

void zksrUnregisterFieldMapper() {
  // The first test keeps the count from going below 0 on an unmatched call; the pairs are removed
  // when the last user leaves.
  if (gFieldMapperRegistrations == 0 || --gFieldMapperRegistrations > 0) return;
  for (const TPair& pair : Pairs()) TzkBaseFieldMapper::UnregisterMapping(*pair.cls, pair.source, pair.target);
}
