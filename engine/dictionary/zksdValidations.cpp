/*
 * Implements field and record validations: the descriptors that hold their settings, the engines
 * that test records against them, and the base of SQL CHECK statements.
 * TzkValidationsHandler::CreateHandler builds one list engine for the record-level validations and
 * one per field that needs checking. Each list engine turns its descriptors into single engines,
 * found in a registry by the descriptor's class name, so zksdRegisterValidations must run first.
 * Validate then passes the old and new record down to the single engines, and the first failure
 * ends the pass by raising. SQL checks also need a statement factory, which is process-wide state
 * installed separately from the registration.
 */
#include "zksdValidations.h"

#include <atomic>
#include <exception>
#include <utility>

#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdKeyFieldEngineBase.h"
#include "zksdStartupInternal.h"

namespace {

constexpr std::string_view kInvalidTransformation = "Invalid field transformation.";
constexpr std::string_view kNoSqlEngine = "Evaluation of CHECK constraint requires an SQL engine";
constexpr std::string_view kRequiredName = "$required";

// At most one factory is installed at a time, and null means that no SQL engine is present. It is
// atomic because install and remove are compare-and-exchange operations that may meet engines
// being created on other threads.
std::atomic<TzkSqlCheckStatementFactory> gStatementFactory{nullptr};
// Balances zksdRegisterValidations against zksdUnregisterValidations. It is a plain int, so the
// callers have to serialize those two.
int gValidationsRegistrations = 0;

// A stream that appends what is written to a byte vector, so a BLOB is
// read without allocating from a length it reports up front.
class TzkByteVectorStream : public TStream {
 public:
  // Keeps a reference, not a copy: the vector must outlive the stream, and its content grows with
  // each Write.
  explicit TzkByteVectorStream(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  // Reports the end of the data at once, since the bytes are taken from the vector and not read
  // back through the stream.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    // A zero or negative count writes nothing. This comes before the pointer arithmetic, so the
    // buffer may then be null.
    if (count <= 0) return 0;
    const auto* first = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), first, first + count);
    return count;
  }
  // The position is always the end of the vector. With 10 bytes written, offset 0 from the current
  // position or from the end gives 10, and offset 10 from the beginning is accepted as a move to
  // where the stream already is. Other moves raise, because Write could not honour them.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // Only the position queries of the writers: the stream is append-only.
    if (origin == soCurrent && offset == 0) return static_cast<int64_t>(bytes_.size());
    if (origin == soEnd && offset == 0) return static_cast<int64_t>(bytes_.size());
    if (origin == soBeginning && offset == static_cast<int64_t>(bytes_.size())) return offset;
    throw EStreamError("Invalid stream operation");
  }
  int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::vector<uint8_t>& bytes_;
};

// Maps ASCII letters only, without regard to the process locale, so that names resolve the same
// way on every machine.
std::string UpperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = zkAsciiUpper(c);
  return result;
}

// Downcasts a descriptor after checking its class. An engine is chosen by class name alone, so
// this check is what catches an engine paired with the wrong descriptor. A null descriptor is
// refused too, which is why the not-null engine, which can be made without one, does not call it.
template <class T>
const T& DescriptorAs(const TzkBaseFieldValidationDescriptor* descriptor) {
  zkAssert(descriptor != nullptr && descriptor->IsOfClass(T::StaticClassInfo()),
           "validation engine for another descriptor class");
  return static_cast<const T&>(*descriptor);
}

}  // namespace

// ---- BLOB reader ---------------------------------------------------------------------------

TzkBlobFieldReader zkBlobFieldReader(TzkBlobLengthCall lengthOf, TzkBlobReadCall read) {
  return [lengthOf = std::move(lengthOf), read = std::move(read)](const TzkFieldDescriptor& field, bool old,
                                                                   TzkBlobNumber blobNumber, TzkVariant& value) {
    value = TzkVariant::Null();
    if (blobNumber == 0) return;
    const int32_t fieldNumber = field.GetFieldNumber();
    uint32_t length = 0;
    zkCheckError(lengthOf(fieldNumber, blobNumber, length, old));
    if (length == 0) return;
    std::vector<uint8_t> bytes;
    TzkByteVectorStream stream(bytes);
    zkCheckError(read(fieldNumber, blobNumber, 0, length, stream, old));
    switch (field.GetFieldType()) {
      case zktBlobWideMemo: {
        // Code units are stored little-endian and assembled one by one, so the host's byte order
        // does not matter. The bytes 41 00 42 00 give "AB". The division rounds down, so of 5
        // bytes the last one is ignored.
        std::u16string text(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(zkLoadLE16(&bytes[2 * i]));
        value = TzkVariant::FromWideString(std::move(text));
        break;
      }
      // Memo text is stored in the field's own code page and is widened here, so both memo types
      // reach the caller as wide strings.
      case zktBlobMemo:
        value = TzkVariant::FromWideString(zkAnsiToWide(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), field.GetStorageCodePage()));
        break;
      default:
        value = TzkVariant::FromByteArray(std::move(bytes), 1);
        break;
    }
  };
}

// Without a cursor there is nowhere to read from, so the reader returned then answers Null for
// each BLOB. Otherwise the reader keeps the raw cursor pointer, and the cursor must outlive the
// reader and all its copies.
TzkBlobFieldReader zkCursorBlobFieldReader(TzkAbstractCursor* cursor) {
  if (!cursor) {
    return [](const TzkFieldDescriptor&, bool, TzkBlobNumber, TzkVariant& value) { value = TzkVariant::Null(); };
  }
  return zkBlobFieldReader(
      [cursor](int32_t field, TzkBlobNumber blob, uint32_t& length, bool old) {
        return cursor->GetBlobLength(field, blob, length, old);
      },
      [cursor](int32_t field, TzkBlobNumber blob, uint32_t offset, uint32_t length, TStream& target, bool old) {
        return cursor->ReadBlob(field, blob, offset, length, target, old);
      });
}

// ---- Key fields of validations -----------------------------------------------------------

TzkKeyFieldDescriptor* TzkValidationKeyField::Add(TzkDictionaryItem& owner, const TzkKeyFieldDescriptor::TClass* cls) {
  const TzkKeyFieldDescriptor::TClass& use = cls ? *cls : TzkKeyFieldDescriptor::StaticClassInfo();
  // The factory returns a generic dictionary item that is cast to a key field below, so a class
  // from another family has to be stopped here. A class without a factory is abstract and cannot
  // be created.
  zkAssert(use.InheritsFrom(TzkKeyFieldDescriptor::StaticClassInfo()) && use.Factory() != nullptr,
           "key field class outside its family");
  std::unique_ptr<TzkDictionaryItem> item = use.Factory()(&owner, zkFieldNumberUnset);
  keyField_.reset(static_cast<TzkKeyFieldDescriptor*>(item.release()));
  return keyField_.get();
}

bool TzkValidationKeyField::IsEqual(const TzkValidationKeyField& other) const {
  // Two missing key fields are equal, while one missing and one present are not. Past this line
  // both pointers can be dereferenced.
  if (!keyField_ || !other.keyField_) return !keyField_ && !other.keyField_;
  return keyField_->IsEqual(*other.keyField_);
}

// ---- Min/max descriptor ------------------------------------------------------------------

const TzkBaseFieldValidationDescriptor::TClass& TzkMinMaxValidationDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkMinMaxValidationDescriptor", &TzkBaseFieldValidationDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkMinMaxValidationDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                        std::string_view>);
  return info;
}

TzkMinMaxValidationDescriptor::TzkMinMaxValidationDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseFieldValidationDescriptor(owner, name) {
  // Goes straight to the holder and not through AddKeyField, so the default key field is made
  // without the writable check.
  keyField_.Add(*this, nullptr);
}

TzkMinMaxValidationDescriptor::~TzkMinMaxValidationDescriptor() = default;

TzkFieldDescriptor& TzkMinMaxValidationDescriptor::Field() const { return *GetRelatedOf<TzkFieldDescriptor>(); }

// Not const, because both bounds are first reshaped in place to the field's present definition.
// DataToVariant reads the bytes by that definition and would misread bytes laid out for an earlier
// one. A missing bound is returned as Null.
TzkVariant TzkMinMaxValidationDescriptor::GetMinimumAsVariant() {
  ReshapeValues(true);
  TzkVariant value;
  if (minimum_) Field().DataToVariant(minimum_->GetBytes().data(), value);
  else value = TzkVariant::Null();
  return value;
}

TzkVariant TzkMinMaxValidationDescriptor::GetMaximumAsVariant() {
  ReshapeValues(true);
  TzkVariant value;
  if (maximum_) Field().DataToVariant(maximum_->GetBytes().data(), value);
  else value = TzkVariant::Null();
  return value;
}

// Null or empty removes the bound, which means no limit on that side. Otherwise the value is
// converted into a temporary and moved in last, so a conversion that raises leaves the previous
// bound as it was.
void TzkMinMaxValidationDescriptor::SetBound(std::optional<TzkShapedFieldValue>& bound, const TzkVariant& value) {
  CheckWritable();
  if (value.IsNullOrEmpty()) {
    bound.reset();
    return;
  }
  TzkShapedFieldValue converted(Field());
  Field().VariantToData(converted.Data(), value);
  bound = std::move(converted);
}

// Takes the bound as raw field data, which must already have the layout of the current field,
// since the bytes are not converted here. A null pointer removes the bound.
void TzkMinMaxValidationDescriptor::SetBoundBytes(std::optional<TzkShapedFieldValue>& bound, const void* bytes) {
  CheckWritable();
  if (!bytes) {
    bound.reset();
    return;
  }
  TzkShapedFieldValue value(Field());
  value.Assign(Field(), bytes);
  bound = std::move(value);
}

void TzkMinMaxValidationDescriptor::SetMinimumAsVariant(const TzkVariant& value) { SetBound(minimum_, value); }
void TzkMinMaxValidationDescriptor::SetMaximumAsVariant(const TzkVariant& value) { SetBound(maximum_, value); }
void TzkMinMaxValidationDescriptor::SetMinimumBytes(const void* bytes) { SetBoundBytes(minimum_, bytes); }
void TzkMinMaxValidationDescriptor::SetMaximumBytes(const void* bytes) { SetBoundBytes(maximum_, bytes); }

// Brings both stored bounds to the layout of the related field after its type or size may have
// changed. Bounds that already match are left alone. The convert flag is passed on to each
// Reshape.
void TzkMinMaxValidationDescriptor::ReshapeValues(bool convert) {
  const TzkFieldDescriptor& field = Field();
  bool ok = true;
  // Reshape stands before "&& ok" so that it runs whatever the earlier result was. For the maximum
  // this matters: with the operands swapped, a minimum that failed would keep the maximum from
  // being reshaped at all.
  if (minimum_ && !minimum_->Matches(field)) ok = minimum_->Reshape(field, convert) && ok;
  if (maximum_ && !maximum_->Matches(field)) ok = maximum_->Reshape(field, convert) && ok;
  if (!ok) RaiseError(zkErrInvalidFieldTransformation, kInvalidTransformation);
}

// The const counterpart of ReshapeValues: it converts a bound into a new buffer and leaves the
// stored one untouched. This lets an engine take its bounds from a const descriptor. No bound
// gives nullopt, while a bound that cannot be converted raises.
std::optional<std::vector<uint8_t>> TzkMinMaxValidationDescriptor::Reshaped(
    const std::optional<TzkShapedFieldValue>& bound) const {
  if (!bound) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!bound->ConvertFor(Field(), bytes)) RaiseError(zkErrInvalidFieldTransformation, kInvalidTransformation);
  return bytes;
}

std::optional<std::vector<uint8_t>> TzkMinMaxValidationDescriptor::GetReshapedMinimum() const {
  return Reshaped(minimum_);
}

std::optional<std::vector<uint8_t>> TzkMinMaxValidationDescriptor::GetReshapedMaximum() const {
  return Reshaped(maximum_);
}

TzkKeyFieldDescriptor* TzkMinMaxValidationDescriptor::AddKeyField(const TzkKeyFieldDescriptor::TClass* cls) {
  CheckWritable();
  return keyField_.Add(*this, cls);
}

void TzkMinMaxValidationDescriptor::RemoveKeyField() {
  CheckWritable();
  keyField_.Remove();
}

// The base check comes first, then the field type is tested against the bit mask of unsupported
// types. A key field that was removed is put back with the default class before it is checked, so
// a descriptor that passes always has one, as the engine's constructor demands.
void TzkMinMaxValidationDescriptor::CheckValid() {
  TzkBaseFieldValidationDescriptor::CheckValid();
  const TzkFieldType type = Field().GetFieldType();
  if ((GetUnsupportedTypes() & zkFieldTypeBit(type)) != 0) {
    RaiseError(zkErrInvalidFieldDescriptor, zkUnsupportedFieldTypeText(ClassName(), type));
  }
  if (!keyField_.Get()) AddKeyField();
  keyField_.Get()->CheckValid();
}

// The base comparison has to come first, because the cast relies on it to refuse an item of
// another class. Bounds are compared as stored bytes, without reshaping either side, and two
// missing bounds are equal.
bool TzkMinMaxValidationDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  if (!TzkBaseFieldValidationDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TzkMinMaxValidationDescriptor&>(other);
  const auto sameBound = [](const std::optional<TzkShapedFieldValue>& a, const std::optional<TzkShapedFieldValue>& b) {
    return a && b ? a->SameBytes(*b) : !a && !b;
  };
  return sameBound(minimum_, o.minimum_) && sameBound(maximum_, o.maximum_) && keyField_.IsEqual(o.keyField_);
}

// ---- No-change descriptor ----------------------------------------------------------------

const TzkBaseFieldValidationDescriptor::TClass& TzkNoChangeValidationDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkNoChangeValidationDescriptor", &TzkBaseFieldValidationDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkNoChangeValidationDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                        std::string_view>);
  return info;
}

TzkNoChangeValidationDescriptor::TzkNoChangeValidationDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseFieldValidationDescriptor(owner, name) {
  // The key field supplies the comparison that decides whether a value changed, so a descriptor
  // gets one from the start.
  keyField_.Add(*this, nullptr);
}

TzkNoChangeValidationDescriptor::~TzkNoChangeValidationDescriptor() = default;

TzkKeyFieldDescriptor* TzkNoChangeValidationDescriptor::AddKeyField(const TzkKeyFieldDescriptor::TClass* cls) {
  CheckWritable();
  return keyField_.Add(*this, cls);
}

void TzkNoChangeValidationDescriptor::RemoveKeyField() {
  CheckWritable();
  keyField_.Remove();
}

// Follows the same steps as the min/max descriptor: base check, field type, then a default key
// field if none is left. The engine refuses a descriptor that has no key field.
void TzkNoChangeValidationDescriptor::CheckValid() {
  TzkBaseFieldValidationDescriptor::CheckValid();
  const TzkFieldType type = GetRelatedOf<TzkFieldDescriptor>()->GetFieldType();
  if ((GetUnsupportedTypes() & zkFieldTypeBit(type)) != 0) {
    RaiseError(zkErrInvalidFieldDescriptor, zkUnsupportedFieldTypeText(ClassName(), type));
  }
  if (!keyField_.Get()) AddKeyField();
  keyField_.Get()->CheckValid();
}

bool TzkNoChangeValidationDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseFieldValidationDescriptor::IsEqual(other) &&
         keyField_.IsEqual(static_cast<const TzkNoChangeValidationDescriptor&>(other).keyField_);
}

// ---- SQL check descriptor ----------------------------------------------------------------

const TzkBaseFieldValidationDescriptor::TClass& TzkSqlCheckValidationDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCheckValidationDescriptor", &TzkBaseFieldsValidationDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkSqlCheckValidationDescriptor, TzkDictionaryItem, TzkDictionaryItem*,
                                        std::string_view>);
  return info;
}

TzkSqlCheckValidationDescriptor::TzkSqlCheckValidationDescriptor(TzkDictionaryItem* owner, std::string_view name)
    : TzkBaseFieldsValidationDescriptor(owner, name) {
  // A CHECK runs on the server side alone. GetApplySides and SetApplySides keep to this by masking
  // away all other sides.
  applySides_ = zkApplySideServer;
}

void TzkSqlCheckValidationDescriptor::SetCondition(std::u16string_view condition) {
  CheckWritable();
  condition_ = condition;
}

void TzkSqlCheckValidationDescriptor::SetErrorMessage(std::string_view message) {
  CheckWritable();
  errorMessage_ = message;
}

// Masks on reading as well, so a value that entered applySides_ by another route than the setter
// still cannot enable another side.
uint8_t TzkSqlCheckValidationDescriptor::GetApplySides() const { return applySides_ & zkApplySideServer; }

void TzkSqlCheckValidationDescriptor::SetApplySides(uint8_t sides) {
  CheckWritable();
  // Asking for client and server leaves server. Asking for the client alone leaves 0, and
  // CreateForDescriptor then makes no engine for this check.
  applySides_ = sides & zkApplySideServer;
}

bool TzkSqlCheckValidationDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  return TzkBaseFieldsValidationDescriptor::IsEqual(other) &&
         condition_ == static_cast<const TzkSqlCheckValidationDescriptor&>(other).condition_;
}

// ---- List engines ------------------------------------------------------------------------

const TzkClassInfo& TzkBaseValidationsEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseValidationsEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

TzkBaseValidationsEngine::TzkBaseValidationsEngine(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor,
                                                   TzkBlobFieldReader blobReader)
    : fields_(fields), cursor_(cursor), blobReader_(std::move(blobReader)) {}

// Each of the two list engines has a registry of its own because their factories take different
// arguments: the field-level one also needs the field, and accepts a null descriptor.
TzkRegistryVariable<TzkFieldsValidationsEngineFactory>& TzkFieldsValidationsEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkFieldsValidationsEngineFactory> registry;
  return registry;
}

const TzkFieldsValidationsEngine::TClass& TzkFieldsValidationsEngine::StaticClassInfo() noexcept {
  static const TClass info(
      "TzkFieldsValidationsEngine", &TzkBaseValidationsEngine::StaticClassInfo(),
      &zkConstruct<TzkFieldsValidationsEngine, TzkFieldsValidationsEngine, const TzkFieldsDescriptor&,
                   TzkAbstractCursor*, int, const TzkFieldsValidationsDescriptor&, const TzkBlobFieldReader&>);
  return info;
}

TzkFieldsValidationsEngine::TzkFieldsValidationsEngine(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor,
                                                       int side, const TzkFieldsValidationsDescriptor& descriptor,
                                                       const TzkBlobFieldReader& blobReader)
    : TzkBaseValidationsEngine(fields, cursor, blobReader), descriptor_(descriptor) {
  // Creates the single engines in list order, which is also the order in which they run.
  // Validations that do not apply to this side yield null and are skipped, so the list may end up
  // empty. CreateHandler looks for that through IsEmpty.
  for (int32_t i = 0; i < descriptor.GetCount(); ++i) {
    std::unique_ptr<TzkBaseValidationEngine> engine =
        TzkBaseValidationEngine::CreateForDescriptor(*this, descriptor.GetItem(i), cursor, side);
    if (!engine) continue;
    // Guards the static_cast below. Validate calls ValidateRecord, which a plain field engine does
    // not offer, so a field-level validation must not get into a record-level list.
    zkAssert(engine->InheritsFrom(TzkBaseFieldsValidationEngine::StaticClassInfo()),
             "record-level validation without a record-level engine");
    engines_.emplace_back(static_cast<TzkBaseFieldsValidationEngine*>(engine.release()));
  }
}

TzkFieldsValidationsEngine::~TzkFieldsValidationsEngine() = default;

// The list engine of a validations list's class, found once and then
// cached in the list.
template <class Engine, class Exception, class Descriptor, class... Args>
static std::unique_ptr<Engine> CreateListEngine(const Descriptor& descriptor, Args&&... args) {
  // The cached pointer is typeless, so the cast holds only if a descriptor class is always used
  // with the same Engine type. Each of the two callers passes its own descriptor class.
  const auto* cls = static_cast<const typename Engine::TClass*>(descriptor.GetCachedEngineClass());
  if (!cls) {
    const std::string name = zkReplaceDescriptorName(descriptor.ClassName(), "Engine");
    cls = TzkBaseRegisterableEngine::FindEngineClass<Engine>(name);
    // A class that is registered but has no factory cannot be instantiated and is reported as
    // unknown. The cache is filled after this test, so a failed lookup is tried again next time,
    // for instance after the engine has been registered.
    if (!cls || !cls->Factory()) {
      throw Exception(zkErrUnknownSubEngine, zkFormat("Unknown %s engine: \"%s\"", "Validations", name));
    }
    descriptor.SetCachedEngineClass(cls);
  }
  return cls->Factory()(std::forward<Args>(args)...);
}

std::unique_ptr<TzkFieldsValidationsEngine> TzkFieldsValidationsEngine::CreateForDescriptor(
    const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
    const TzkFieldsValidationsDescriptor& descriptor, const TzkBlobFieldReader& blobReader) {
  return CreateListEngine<TzkFieldsValidationsEngine, EzkFieldsValidationsEngineException>(descriptor, fields, cursor, side, descriptor, blobReader);
}

void TzkFieldsValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  // An engine reports a failure by raising, so the engines after it do not run and one violation
  // is reported per call.
  for (const auto& engine : engines_) engine->ValidateRecord(oldRecord, newRecord);
}

TzkRegistryVariable<TzkFieldValidationsEngineFactory>& TzkFieldValidationsEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkFieldValidationsEngineFactory> registry;
  return registry;
}

const TzkFieldValidationsEngine::TClass& TzkFieldValidationsEngine::StaticClassInfo() noexcept {
  static const TClass info(
      "TzkFieldValidationsEngine", &TzkBaseValidationsEngine::StaticClassInfo(),
      &zkConstruct<TzkFieldValidationsEngine, TzkFieldValidationsEngine, const TzkFieldsDescriptor&,
                   TzkAbstractCursor*, int, const TzkFieldValidationsDescriptor*, const TzkFieldDescriptor&,
                   const TzkBlobFieldReader&>);
  return info;
}

// Builds the engines of one field. The descriptor may be null, for a field that is required but
// has no validations list. The single engines are made in the body and not in the initializer list
// because their constructors ask this object for its field name, its field and its BLOB reader,
// which must be set by then.
TzkFieldValidationsEngine::TzkFieldValidationsEngine(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor,
                                                     int side, const TzkFieldValidationsDescriptor* descriptor,
                                                     const TzkFieldDescriptor& field,
                                                     const TzkBlobFieldReader& blobReader)
    : TzkBaseValidationsEngine(fields, cursor, blobReader),
      descriptor_(descriptor),
      field_(field),
      fieldNumber_(field.GetFieldNumber()) {
  // The required check is added first, so a NULL is reported as a missing value before other
  // validations see it. It exists on the server side only: on another side a field that is merely
  // required gives an empty list.
  if (field.GetRequired() && side == zkServerSide) {
    engines_.push_back(std::make_unique<TzkNotNullValidationEngine>(*this, cursor, nullptr));
  }
  if (!descriptor) return;
  for (int32_t i = 0; i < descriptor->GetCount(); ++i) {
    std::unique_ptr<TzkBaseValidationEngine> engine =
        TzkBaseValidationEngine::CreateForDescriptor(*this, descriptor->GetItem(i), cursor, side);
    if (!engine) continue;
    zkAssert(engine->InheritsFrom(TzkBaseFieldValidationEngine::StaticClassInfo()),
             "field validation without a field validation engine");
    engines_.emplace_back(static_cast<TzkBaseFieldValidationEngine*>(engine.release()));
  }
}

TzkFieldValidationsEngine::~TzkFieldValidationsEngine() = default;

std::unique_ptr<TzkFieldValidationsEngine> TzkFieldValidationsEngine::CreateForDescriptor(
    const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
    const TzkFieldValidationsDescriptor& descriptor, const TzkFieldDescriptor& field,
    const TzkBlobFieldReader& blobReader) {
  return CreateListEngine<TzkFieldValidationsEngine, EzkFieldValidationsEngineException>(
      descriptor, fields, cursor, side, &descriptor, field, blobReader);
}

// Finds the field's data once in both records and gives the same pointers to every engine. A null
// field pointer stands for a NULL value, and the single engines depend on that. The whole records
// go along for checks that look at other fields.
void TzkFieldValidationsEngine::Validate(const void* oldRecord, const void* newRecord) {
  const TzkFieldsDescriptor& fields = GetFieldsDescriptor();
  const uint8_t* oldField = fields.GetFieldDataPtr(fieldNumber_, oldRecord);
  const uint8_t* newField = fields.GetFieldDataPtr(fieldNumber_, newRecord);
  for (const auto& engine : engines_) engine->ValidateField(oldField, oldRecord, newField, newRecord);
}

// ---- Single engines ------------------------------------------------------------------------

TzkRegistryVariable<TzkValidationEngineFactory>& TzkBaseValidationEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkValidationEngineFactory> registry;
  return registry;
}

const TzkBaseValidationEngine::TClass& TzkBaseValidationEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseValidationEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

// An engine made without a descriptor starts with an empty name and has to set one itself, as the
// not-null engine does, or its failure message would name no validation.
TzkBaseValidationEngine::TzkBaseValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                                                 const TzkBaseFieldValidationDescriptor* descriptor)
    : parent_(parent), descriptor_(descriptor), name_(descriptor ? descriptor->GetName() : ""), cursor_(cursor) {}

std::unique_ptr<TzkBaseValidationEngine> TzkBaseValidationEngine::CreateForDescriptor(
    TzkBaseValidationsEngine& parent, const TzkBaseFieldValidationDescriptor* descriptor, TzkAbstractCursor* cursor,
    int side) {
  // Null is a normal answer here and means that the validation does not apply to this side. An
  // unknown engine raises instead, so a validation that should run is never dropped silently.
  if (!descriptor || (descriptor->GetApplySides() & zkApplySideOf(side)) == 0) return nullptr;
  const std::string name = zkReplaceDescriptorName(descriptor->ClassName(), "Engine");
  const TClass* cls = FindEngineClass<TzkBaseValidationEngine>(name);
  if (!cls || !cls->Factory()) {
    throw EzkBaseFieldValidationEngineException(zkErrUnknownSubEngine,
                                                zkFormat("Unknown %s engine: \"%s\"", "Validation", name));
  }
  return cls->Factory()(parent, cursor, descriptor);
}

const TzkBaseValidationEngine::TClass& TzkBaseFieldValidationEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseFieldValidationEngine", &TzkBaseValidationEngine::StaticClassInfo());
  return info;
}

// The field name comes from the parent list and is empty for a record-level parent.
// TzkBaseFieldsValidationEngine::Fail uses this to choose its message.
TzkBaseFieldValidationEngine::TzkBaseFieldValidationEngine(TzkBaseValidationsEngine& parent,
                                                           TzkAbstractCursor* cursor,
                                                           const TzkBaseFieldValidationDescriptor* descriptor)
    : TzkBaseValidationEngine(parent, cursor, descriptor), fieldName_(parent.GetFieldName()) {}

// Each engine overrides this to supply its own exception class, so callers can catch the failure
// of one kind of validation.
std::exception_ptr TzkBaseFieldValidationEngine::CreateException(TzkErrorCode code, std::string_view message) const {
  return std::make_exception_ptr(EzkBaseFieldValidationEngineException(code, message));
}

// The default is a placeholder and not real text. Engines with a message of their own, such as the
// SQL check, override it.
std::string TzkBaseFieldValidationEngine::GetFailureText() const { return std::string(zkStdTextPlaceholder); }

void TzkBaseFieldValidationEngine::Fail(TzkErrorCode code) const {
  RaiseError(code, zkFormat("Field validation \"%s\" for field \"%s\" failed: %s", GetName(), fieldName_,
                            GetFailureText()));
}

const TzkBaseValidationEngine::TClass& TzkBaseFieldsValidationEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseFieldsValidationEngine", &TzkBaseFieldValidationEngine::StaticClassInfo());
  return info;
}

// A record-level engine can also sit in the list of a single field. It then has a field name, and
// the base version raises the message that mentions it, so the second message is reached for true
// record-level validations only.
void TzkBaseFieldsValidationEngine::Fail(TzkErrorCode code) const {
  if (!GetFieldName().empty()) TzkBaseFieldValidationEngine::Fail(code);
  RaiseError(code, zkFormat("Fields validation \"%s\" failed: %s", GetName(), GetFailureText()));
}

// Defines the class information of a concrete engine with a factory for the shared constructor
// signature. The stringized class name is the key under which CreateForDescriptor finds the
// engine, so it must match the descriptor's class name with "Descriptor" replaced by "Engine".
#define ZK_DEFINE_VALIDATION_ENGINE(Class, Parent)                                                         \
  const TzkBaseValidationEngine::TClass& Class::StaticClassInfo() noexcept {                              \
    static const TClass info(#Class, &Parent::StaticClassInfo(),                                          \
                             &zkConstruct<Class, TzkBaseValidationEngine, TzkBaseValidationsEngine&,      \
                                          TzkAbstractCursor*, const TzkBaseFieldValidationDescriptor*>); \
    return info;                                                                                          \
  }

ZK_DEFINE_VALIDATION_ENGINE(TzkMinMaxValidationEngine, TzkBaseFieldValidationEngine)
ZK_DEFINE_VALIDATION_ENGINE(TzkNoChangeValidationEngine, TzkBaseFieldValidationEngine)
ZK_DEFINE_VALIDATION_ENGINE(TzkNotNullValidationEngine, TzkBaseFieldValidationEngine)
ZK_DEFINE_VALIDATION_ENGINE(TzkSqlCheckValidationEngine, TzkBaseFieldsValidationEngine)

// Min/max.

TzkMinMaxValidationEngine::TzkMinMaxValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                                                     const TzkBaseFieldValidationDescriptor* descriptor)
    : TzkBaseFieldValidationEngine(parent, cursor, descriptor) {
  // The bounds are taken once, converted to the field's current layout. A later change to the
  // descriptor does not reach an engine that already exists. The layout matters because
  // ValidateField compares the bounds with raw record data.
  const auto& minMax = DescriptorAs<TzkMinMaxValidationDescriptor>(descriptor);
  const TzkKeyFieldDescriptor* keyField = minMax.GetKeyField();
  if (!keyField) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Validation \"%s\" has no key field", GetName()));
  }
  keyFieldEngine_ = TzkCompositeKeyFieldEngine::CreateForKeyField(*keyField);
  minimum_ = minMax.GetReshapedMinimum();
  maximum_ = minMax.GetReshapedMaximum();
}

TzkMinMaxValidationEngine::~TzkMinMaxValidationEngine() = default;

std::exception_ptr TzkMinMaxValidationEngine::CreateException(TzkErrorCode code, std::string_view message) const {
  return std::make_exception_ptr(EzkMinMaxValidationEngineException(code, message));
}

void TzkMinMaxValidationEngine::ValidateField(const uint8_t*, const void*, const uint8_t* newField, const void*) {
  // NULL passes both bounds. Refusing NULL is the task of the not-null engine.
  if (!newField) return;
  // Both bounds are inclusive. With a minimum of 1 and a maximum of 10, the value 10 compares
  // equal to the maximum and passes, 11 compares greater and fails with the maximum code, and 0
  // fails here. The order is that of the key field, so for text its comparison settings decide.
  if (minimum_ && keyFieldEngine_->CompareRecordFields(newField, minimum_->data()) < 0) {
    Fail(zkErrMinValidityFailed);
  }
  if (maximum_ && keyFieldEngine_->CompareRecordFields(newField, maximum_->data()) > 0) {
    Fail(zkErrMaxValidityFailed);
  }
}

// No-change.

TzkNoChangeValidationEngine::TzkNoChangeValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                                                         const TzkBaseFieldValidationDescriptor* descriptor)
    : TzkBaseFieldValidationEngine(parent, cursor, descriptor) {
  const TzkKeyFieldDescriptor* keyField = DescriptorAs<TzkNoChangeValidationDescriptor>(descriptor).GetKeyField();
  if (!keyField) {
    RaiseError(zkErrInvalidDescriptor, zkFormat("Validation \"%s\" has no key field", GetName()));
  }
  keyFieldEngine_ = TzkCompositeKeyFieldEngine::CreateForKeyField(*keyField);
}

TzkNoChangeValidationEngine::~TzkNoChangeValidationEngine() = default;

std::exception_ptr TzkNoChangeValidationEngine::CreateException(TzkErrorCode code, std::string_view message) const {
  return std::make_exception_ptr(EzkNoChangeValidationEngineException(code, message));
}

void TzkNoChangeValidationEngine::ValidateField(const uint8_t* oldField, const void* oldRecord,
                                                const uint8_t* newField, const void* newRecord) {
  // Without an old or a new record there is no change to judge. An old value of NULL passes too,
  // so a field may be filled in once: NULL to 5 is accepted, but 5 to 6 is refused afterwards.
  if (!oldRecord || !newRecord || !oldField) return;
  // Setting an existing value to NULL counts as a change and is tested first, because the
  // comparison needs two values. Equality is that of the key field, so values it treats as equal
  // may replace each other.
  if (!newField || keyFieldEngine_->CompareRecordFields(oldField, newField) != 0) Fail(zkErrFieldReadOnly);
}

// Not-null.

TzkNotNullValidationEngine::TzkNotNullValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                                                       const TzkBaseFieldValidationDescriptor* descriptor)
    : TzkBaseFieldValidationEngine(parent, cursor, descriptor) {
  // Replaces the name taken from the descriptor, as the list engine creates this engine without
  // one for required fields. Error messages then show "$required".
  SetName(kRequiredName);
}

std::exception_ptr TzkNotNullValidationEngine::CreateException(TzkErrorCode code, std::string_view message) const {
  return std::make_exception_ptr(EzkNotNullValidationEngineException(code, message));
}

void TzkNotNullValidationEngine::ValidateField(const uint8_t*, const void*, const uint8_t* newField, const void*) {
  if (!newField) Fail(zkErrFieldRequired);
}

// SQL check.

TzkSqlCheckValidationEngine::TzkSqlCheckValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                                                         const TzkBaseFieldValidationDescriptor* descriptor)
    : TzkBaseFieldsValidationEngine(parent, cursor, descriptor) {
  const TzkSqlCheckValidationDescriptor& check = Descriptor();
  const TzkSqlCheckStatementFactory factory = zkGetSqlCheckStatementFactory();
  // Leaves both statement_ and failure_ empty, a state that ValidateField reports as a missing SQL
  // engine. The factory is asked for in this constructor only, so installing one later does not
  // help engines that already exist.
  if (!factory) return;
  // Stays null under a record-level parent. When it is set, the condition can use NEW and OLD for
  // the value of that field, see ResolveName.
  const TzkFieldDescriptor* field = nullptr;
  if (parent.InheritsFrom(TzkFieldValidationsEngine::StaticClassInfo())) {
    field = &static_cast<const TzkFieldValidationsEngine&>(parent).GetField();
  }
  // Stored conditions are emitted text the parser need not accept: a
  // condition that fails to compile must not make the table unopenable
  // (reads and dropping the constraint work); its failure is raised at
  // each check instead.
  try {
    statement_ =
        factory(parent.GetFieldsDescriptor(), check.GetCondition(), cursor, field, parent.GetBlobFieldReader());
  } catch (...) {
    failure_ = std::current_exception();
  }
}

TzkSqlCheckValidationEngine::~TzkSqlCheckValidationEngine() = default;

const TzkSqlCheckValidationDescriptor& TzkSqlCheckValidationEngine::Descriptor() const {
  return DescriptorAs<TzkSqlCheckValidationDescriptor>(GetDescriptor());
}

std::exception_ptr TzkSqlCheckValidationEngine::CreateException(TzkErrorCode code, std::string_view message) const {
  return std::make_exception_ptr(EzkSqlCheckValidationEngineException(code, message));
}

std::string TzkSqlCheckValidationEngine::GetFailureText() const {
  const std::string& message = Descriptor().GetErrorMessage();
  return message.empty() ? TzkBaseFieldsValidationEngine::GetFailureText() : message;
}

void TzkSqlCheckValidationEngine::ValidateField(const uint8_t* oldField, const void* oldRecord,
                                                const uint8_t* newField, const void* newRecord) {
  // Three outcomes of the constructor are told apart here: a stored compile error is raised again
  // at each check, a missing statement means there was no SQL engine, and otherwise the statement
  // decides. The order matters, because a failed compilation leaves statement_ empty as well and
  // would be reported as a missing SQL engine.
  if (failure_) std::rethrow_exception(failure_);
  if (!statement_) RaiseError(zkErrNotSupported, kNoSqlEngine);
  if (!statement_->Execute(oldField, oldRecord, newField, newRecord)) Fail(zkErrExpressionValidityFailed);
}

void TzkSqlCheckValidationEngine::ValidateRecord(const void* oldRecord, const void* newRecord) {
  // No single field is involved, so the field pointers are null. The condition reads its values by
  // field index from the two records.
  ValidateField(nullptr, oldRecord, nullptr, newRecord);
}

// ---- Handler --------------------------------------------------------------------------------

TzkValidationsHandler::TzkValidationsHandler(const TzkFieldsDescriptor& fields) : fields_(fields) {}

TzkValidationsHandler::~TzkValidationsHandler() = default;

// Builds the engines that one side needs for a table. The result is null when nothing has to be
// checked there, so callers must treat null as "no validations" and not as an error.
std::unique_ptr<TzkValidationsHandler> TzkValidationsHandler::CreateHandler(const TzkFieldsDescriptor& fields,
                                                                            int side, TzkAbstractCursor* cursor,
                                                                            TzkBlobFieldReader blobReader) {
  auto handler = std::make_unique<TzkValidationsHandler>(fields);
  if (const TzkFieldsValidationsDescriptor* recordLevel = fields.GetFieldsValidations()) {
    std::unique_ptr<TzkFieldsValidationsEngine> engine =
        TzkFieldsValidationsEngine::CreateForDescriptor(fields, cursor, side, *recordLevel, blobReader);
    // A list whose validations all belong to the other side is dropped. The record-level engine is
    // added before the field engines, so Validate runs it first. recordEngine_ is a plain pointer
    // to an object that engines_ owns.
    if (!engine->IsEmpty()) {
      handler->recordEngine_ = engine.get();
      handler->engines_.push_back(std::move(engine));
    }
  }
  const int32_t count = fields.GetFieldCount();
  // Has one slot per field, with null for fields that have nothing to check. With three fields of
  // which only the second is required, the server side gives {null, engine, null}, while engines_
  // holds that one engine. The slots do not own what they point to.
  handler->enginesByIndex_.assign(static_cast<size_t>(count), nullptr);
  for (int32_t i = 0; i < count; ++i) {
    const TzkFieldDescriptor& field = *fields.GetField(i);
    std::unique_ptr<TzkFieldValidationsEngine> engine;
    if (const TzkFieldValidationsDescriptor* list = field.GetValidations()) {
      engine = TzkFieldValidationsEngine::CreateForDescriptor(fields, cursor, side, *list, field, blobReader);
    } else if (field.GetRequired()) {
      engine = std::make_unique<TzkFieldValidationsEngine>(fields, cursor, side, nullptr, field, blobReader);
    }
    if (!engine || engine->IsEmpty()) continue;
    handler->enginesByIndex_[static_cast<size_t>(i)] = engine.get();
    handler->engines_.push_back(std::move(engine));
  }
  if (handler->engines_.empty()) return nullptr;
  return handler;
}

void TzkValidationsHandler::Validate(const void* oldRecord, const void* newRecord) const {
  for (const auto& engine : engines_) engine->Validate(oldRecord, newRecord);
}

TzkFieldValidationsEngine* TzkValidationsHandler::GetFieldEngine(int32_t fieldIndex) const noexcept {
  // An index out of range gives null, the same answer as for a field without validations.
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= enginesByIndex_.size()) return nullptr;
  return enginesByIndex_[static_cast<size_t>(fieldIndex)];
}

// ---- CHECK statements ---------------------------------------------------------------------------

TzkBaseSqlCheckStatement::TzkBaseSqlCheckStatement(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor,
                                                   const TzkFieldDescriptor* field, TzkBlobFieldReader blobReader)
    : fields_(fields), cursor_(cursor), field_(field), blobReader_(std::move(blobReader)) {}

TzkBaseSqlCheckStatement::~TzkBaseSqlCheckStatement() = default;

// A statement class that can evaluate BLOBs overrides this. Until then ResolveName refuses BLOB
// fields, so a condition that uses one does not resolve.
bool TzkBaseSqlCheckStatement::SupportsBlobs() const { return false; }

void TzkBaseSqlCheckStatement::ReadBlobField(const TzkFieldDescriptor& field, bool old, TzkVariant& value,
                                             TzkBlobNumber blobNumber) {
  if (blobReader_) {
    blobReader_(field, old, blobNumber, value);
  } else {
    value = TzkVariant::Null();
  }
}

// Runs Check with the four pointers kept in members, where GetValue finds them. They are valid
// during this call only and are cleared afterwards, so no pointer to a finished record stays
// behind. For the same reason one statement must not be executed twice at the same time.
bool TzkBaseSqlCheckStatement::Execute(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField,
                                       const void* newRecord) {
  oldField_ = oldField;
  oldRecord_ = oldRecord;
  newField_ = newField;
  newRecord_ = newRecord;
  bool passed = false;
  try {
    passed = Check();
  } catch (const std::exception&) {
    passed = false;
  }
  oldField_ = nullptr;
  oldRecord_ = nullptr;
  newField_ = nullptr;
  newRecord_ = nullptr;
  return passed;
}

// Translates a name in a condition into a number that GetValue understands, and fills in the type
// details of the field. The result is -1 for an unknown name and for a BLOB that the statement
// cannot handle.
int32_t TzkBaseSqlCheckStatement::ResolveName(std::string_view name, TzkFieldType& type,
                                              TzkLocaleDescriptor*& locale, int32_t& decimals,
                                              int32_t& units) const {
  const auto answer = [&](const TzkFieldDescriptor& field, int32_t reference) -> int32_t {
    type = field.GetFieldType();
    locale = field.GetLocaleDescriptor();
    decimals = field.GetDecimals();
    units = field.GetUnits();
    return zkIsBlobType(type) && !SupportsBlobs() ? -1 : reference;
  };
  const std::string upper = UpperAscii(name);
  // NEW and OLD are special in field-level checks only, and there they win over fields with those
  // names. In a record-level check they are looked up like other field names.
  if (field_) {
    if (upper == "NEW") return answer(*field_, zkSqlCheckNewValue);
    if (upper == "OLD") return answer(*field_, zkSqlCheckOldValue);
  }
  std::string_view rest = upper;
  int32_t offset = 0;
  // The prefix selects the old record. If NAME is field 3, then "old$name" is upper-cased, loses
  // its 4-character prefix and gives 3 + zkSqlCheckOldOffset, while "name" gives 3.
  if (rest.starts_with("OLD$")) {
    rest.remove_prefix(4);
    offset = zkSqlCheckOldOffset;
  }
  const int32_t index = fields_.GetFieldIndex(rest);
  // Indexes from 65535 on would read as the NEW and OLD markers.
  if (index < 0 || index >= zkSqlCheckNewValue) return -1;
  return answer(*fields_.GetField(index), index + offset);
}

// Turns field data into a variant. For a BLOB field the record holds just a 64-bit little-endian
// BLOB number, and the content is fetched through the reader. Null bytes mean a NULL value.
void TzkBaseSqlCheckStatement::FieldValue(const TzkFieldDescriptor& field, const uint8_t* bytes, bool old,
                                          TzkVariant& value) {
  if (!bytes) {
    value = TzkVariant::Null();
  } else if (zkIsBlobType(field.GetFieldType())) {
    ReadBlobField(field, old, value, zkLoadLE64(bytes));
  } else {
    field.DataToVariant(bytes, value);
  }
}

void TzkBaseSqlCheckStatement::GetValue(int32_t reference, TzkVariant& value) {
  // Undoes the encoding of ResolveName: 3 + zkSqlCheckOldOffset becomes field 3 of the old record.
  // What is left is either the marker for the bound field or a plain field index.
  const bool old = reference >= zkSqlCheckOldOffset;
  if (old) reference -= zkSqlCheckOldOffset;
  if (reference == zkSqlCheckNewValue && field_) {
    FieldValue(*field_, old ? oldField_ : newField_, old, value);
    return;
  }
  const void* record = old ? oldRecord_ : newRecord_;
  // A missing record gives Null and not an error, so a condition on old values can still be
  // evaluated when there is no old record. The range test also catches a marker used in a
  // statement that has no bound field.
  if (!record || reference < 0 || reference >= fields_.GetFieldCount()) {
    value = TzkVariant::Null();
    return;
  }
  FieldValue(*fields_.GetField(reference), fields_.GetFieldDataPtr(reference, record), old, value);
}

// Succeeds only while no factory is installed. A second install returns false, even with the same
// factory, and leaves the first one in place.
bool zkInstallSqlCheckStatementFactory(TzkSqlCheckStatementFactory factory) noexcept {
  TzkSqlCheckStatementFactory expected = nullptr;
  return factory != nullptr && gStatementFactory.compare_exchange_strong(expected, factory);
}

// Removes the factory only if it is the one installed, so a module cannot take out the factory of
// another. Statements that engines already hold are not touched.
bool zkRemoveSqlCheckStatementFactory(TzkSqlCheckStatementFactory factory) noexcept {
  TzkSqlCheckStatementFactory expected = factory;
  return factory != nullptr && gStatementFactory.compare_exchange_strong(expected, nullptr);
}

TzkSqlCheckStatementFactory zkGetSqlCheckStatementFactory() noexcept { return gStatementFactory.load(); }

// ---- Registration ------------------------------------------------------------------------------

void zksdRegisterValidations() {
  // Only the first call registers, and later calls just raise the count. Descriptor classes and
  // engine classes are both needed: the engines are looked up by names derived from the
  // descriptors.
  if (gValidationsRegistrations++ > 0) return;
  using D = TzkBaseRegisterableDescriptor;
  using E = TzkBaseRegisterableEngine;
  D::RegisterDescriptorClass<TzkMinMaxValidationDescriptor>();
  D::RegisterDescriptorClass<TzkNoChangeValidationDescriptor>();
  D::RegisterDescriptorClass<TzkSqlCheckValidationDescriptor>();
  E::RegisterEngineClass<TzkFieldsValidationsEngine>();
  E::RegisterEngineClass<TzkFieldValidationsEngine>();
  E::RegisterEngineClass<TzkMinMaxValidationEngine>();
  E::RegisterEngineClass<TzkNoChangeValidationEngine>();
  E::RegisterEngineClass<TzkNotNullValidationEngine>();
  E::RegisterEngineClass<TzkSqlCheckValidationEngine>();
}

void zksdUnregisterValidations() {
  // After two registrations the first call here only lowers the count to 1, and the second reaches
  // 0 and removes the classes. A call without a matching registration does nothing, so the count
  // cannot become negative.
  if (gValidationsRegistrations == 0 || --gValidationsRegistrations > 0) return;
  using D = TzkBaseRegisterableDescriptor;
  D::UnregisterDescriptorClass<TzkMinMaxValidationDescriptor>();
  D::UnregisterDescriptorClass<TzkNoChangeValidationDescriptor>();
  D::UnregisterDescriptorClass<TzkSqlCheckValidationDescriptor>();
  // Engines are removed by freeing whole registries and not class by class. The single engines are
  // looked up in the registry of TzkBaseValidationEngine, so one call covers them.
  TzkFieldsValidationsEngine::RegistryVariable().Free();
  TzkFieldValidationsEngine::RegistryVariable().Free();
  TzkBaseValidationEngine::RegistryVariable().Free();
}
