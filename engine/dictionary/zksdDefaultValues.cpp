/*
 * Gives record fields their default values in two stages: descriptors hold the settings of a
 * field's default, and engines made from them write bytes into a record. CreateHandler walks the
 * fields once, gets an engine through CreateForDescriptor for each default on the requested side
 * and sorts the engines into insert and modify lists. The handler's Apply methods run those lists
 * over a record and set each NULL flag from the engine's answer. Engines and handler keep
 * references to dictionary items, which must outlive them. Engine classes are found by name, so
 * zksdRegisterDefaultValues has to run first.
 */
#include "zksdDefaultValues.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllRandom.h"
#include "zkllTypes.h"
#include "zksdStartupInternal.h"

namespace {

constexpr std::string_view kInvalidTransformation = "Invalid field transformation.";

// Lets the null check run inside a constructor's initializer list, before the pointer is
// dereferenced to build value_.
TzkFieldDescriptor& RequireOwner(TzkFieldDescriptor* owner) {
  zkAssert(owner != nullptr, "default value without a field");
  return *owner;
}

// Turns a list of supported types into the set of unsupported ones by clearing one bit per kept
// type. A type added to zkAllFieldTypes later therefore counts as unsupported until it is listed.
constexpr TzkFieldTypeSet AllBut(std::initializer_list<TzkFieldType> kept) noexcept {
  TzkFieldTypeSet set = zkAllFieldTypes;
  for (TzkFieldType t : kept) set &= ~zkFieldTypeBit(t);
  return set;
}

// A negative length counts as 0; cast directly, -1 would become a huge buffer or memset size.
size_t FieldBytes(const TzkFieldDescriptor& field) noexcept {
  return static_cast<size_t>(std::max<int32_t>(field.GetLength(), 0));
}

// Register calls not yet matched by an unregister call. It is a plain int without a lock, so those
// calls must not overlap.
int gDefaultValuesRegistrations = 0;

}  // namespace


// ---- Descriptors ------------------------------------------------------------------------

const TzkBaseDefaultValueDescriptor::TClass& TzkConstDefaultValueDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkConstDefaultValueDescriptor", &TzkBaseDefaultValueDescriptor::StaticClassInfo(),
                           &zkConstruct<TzkConstDefaultValueDescriptor, TzkDictionaryItem, TzkFieldDescriptor*>);
  return info;
}

TzkConstDefaultValueDescriptor::TzkConstDefaultValueDescriptor(TzkFieldDescriptor* owner)
    : TzkBaseDefaultValueDescriptor(owner), value_(RequireOwner(owner)) {}

// Both variant accessors call this first, because the field converts the bytes by its current type
// and length, which may have changed since the constant was stored.
void TzkConstDefaultValueDescriptor::ReshapeValue(bool convert) {
  const TzkFieldDescriptor& field = *GetRelatedOf<TzkFieldDescriptor>();
  if (value_.Matches(field)) return;
  if (!value_.Reshape(field, convert)) RaiseError(zkErrInvalidFieldTransformation, kInvalidTransformation);
}

TzkVariant TzkConstDefaultValueDescriptor::GetValueAsVariant() {
  // Reading can thus rewrite value_, which is why this method is not const; GetReshapedBytes is
  // the way to read without that effect.
  ReshapeValue(true);
  TzkVariant value;
  GetRelatedOf<TzkFieldDescriptor>()->DataToVariant(value_.GetBytes().data(), value);
  return value;
}

void TzkConstDefaultValueDescriptor::SetValueAsVariant(const TzkVariant& value) {
  CheckWritable();
  // The old constant is about to be overwritten, so converting it would be wasted work and could
  // fail over a value nobody needs.
  ReshapeValue(false);
  GetRelatedOf<TzkFieldDescriptor>()->VariantToData(value_.Data(), value);
}

std::vector<uint8_t> TzkConstDefaultValueDescriptor::GetReshapedBytes() const {
  std::vector<uint8_t> bytes;
  if (!value_.ConvertFor(*GetRelatedOf<TzkFieldDescriptor>(), bytes)) {
    RaiseError(zkErrInvalidFieldTransformation, kInvalidTransformation);
  }
  return bytes;
}

void TzkConstDefaultValueDescriptor::SetValueBytes(const void* bytes) {
  CheckWritable();
  // No length comes with the pointer, so the field must already have its final type and length
  // when this is called.
  value_.Assign(*GetRelatedOf<TzkFieldDescriptor>(), bytes);
}

bool TzkConstDefaultValueDescriptor::IsEqual(const TzkDictionaryItem& other) const {
  // The order matters: the cast is reached only after the base comparison has accepted the other
  // item, so that comparison has to turn away other classes.
  return TzkBaseDefaultValueDescriptor::IsEqual(other) &&
         value_.SameBytes(static_cast<const TzkConstDefaultValueDescriptor&>(other).value_);
}

// #Class makes the class name itself the registered name, and CreateForDescriptor derives the
// engine's name from it. Renaming a descriptor class therefore means renaming its engine class
// too.
#define ZK_DEFINE_DEFAULT_VALUE_DESCRIPTOR(Class)                                                      \
  const TzkBaseDefaultValueDescriptor::TClass& Class::StaticClassInfo() noexcept {                     \
    static const TClass info(#Class, &TzkBaseDefaultValueDescriptor::StaticClassInfo(),                \
                             &zkConstruct<Class, TzkDictionaryItem, TzkFieldDescriptor*>);             \
    return info;                                                                                       \
  }

ZK_DEFINE_DEFAULT_VALUE_DESCRIPTOR(TzkCurrentDateTimeDefaultValueDescriptor)
ZK_DEFINE_DEFAULT_VALUE_DESCRIPTOR(TzkCurrentUserDefaultValueDescriptor)
ZK_DEFINE_DEFAULT_VALUE_DESCRIPTOR(TzkAutoGuidDefaultValueDescriptor)
ZK_DEFINE_DEFAULT_VALUE_DESCRIPTOR(TzkEmptyDefaultValueDescriptor)

TzkFieldTypeSet TzkCurrentDateTimeDefaultValueDescriptor::GetUnsupportedTypes() const {
  return AllBut({zktDate, zktTime, zktDateTime});
}

TzkFieldTypeSet TzkCurrentUserDefaultValueDescriptor::GetUnsupportedTypes() const {
  return AllBut({zktShortString, zktNullString, zktWideString});
}

TzkFieldTypeSet TzkAutoGuidDefaultValueDescriptor::GetUnsupportedTypes() const { return AllBut({zktGuid}); }

TzkFieldTypeSet TzkEmptyDefaultValueDescriptor::GetUnsupportedTypes() const {
  // Lists the unsupported types directly instead of through AllBut, so a newly added field type is
  // supported here unless it is added to this list.
  return zkFieldTypeBit(zktDate) | zkFieldTypeBit(zktTime) | zkFieldTypeBit(zktDateTime) |
         zkFieldTypeBit(zktInterval) | zkFieldTypeBit(zktBlob) | zkFieldTypeBit(zktBlobMemo) |
         zkFieldTypeBit(zktBlobGraphic);
}

// ---- Engines ---------------------------------------------------------------------------

TzkRegistryVariable<TzkDefaultValueEngineFactory>& TzkBaseDefaultValueEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkDefaultValueEngineFactory> registry;
  return registry;
}

const TzkBaseDefaultValueEngine::TClass& TzkBaseDefaultValueEngine::StaticClassInfo() noexcept {
  // No factory is given because Apply is pure virtual; CreateForDescriptor treats a class without
  // a factory as unknown.
  static const TClass info("TzkBaseDefaultValueEngine", &TzkBaseRegisterableEngine::StaticClassInfo());
  return info;
}

// The cursor is not kept. An engine that needs it must read it in its own constructor, as the
// current-user engine does.
TzkBaseDefaultValueEngine::TzkBaseDefaultValueEngine(const TzkBaseDefaultValueDescriptor& descriptor,
                                                     TzkAbstractCursor*)
    : descriptor_(descriptor), field_(*descriptor.GetRelatedOf<TzkFieldDescriptor>()) {}

std::unique_ptr<TzkBaseDefaultValueEngine> TzkBaseDefaultValueEngine::CreateForDescriptor(
    const TzkBaseDefaultValueDescriptor& descriptor, TzkAbstractCursor* cursor) {
  const auto* cls = static_cast<const TClass*>(descriptor.GetCachedEngineClass());
  if (!cls) {
    // For example, TzkAutoGuidDefaultValueDescriptor becomes TzkAutoGuidDefaultValueEngine.
    const std::string name = zkReplaceDescriptorName(descriptor.ClassName(), "Engine");
    cls = FindEngineClass<TzkBaseDefaultValueEngine>(name);
    if (!cls || !cls->Factory()) {
      throw EzkBaseDefaultValueEngineException(zkErrUnknownSubEngine,
                                               zkFormat("Unknown %s engine: \"%s\"", "DefaultValue", name));
    }
    // Cached only after both checks have passed, so a failed lookup is tried again on the next
    // call, for instance once the engine class has been registered.
    descriptor.SetCachedEngineClass(cls);
  }
  return cls->Factory()(descriptor, cursor);
}

// zkConstruct calls the class with a descriptor and a cursor, so each engine needs that
// constructor, either its own or inherited with a using declaration.
#define ZK_DEFINE_DEFAULT_VALUE_ENGINE(Class)                                                               \
  const TzkBaseDefaultValueEngine::TClass& Class::StaticClassInfo() noexcept {                              \
    static const TClass info(#Class, &TzkBaseDefaultValueEngine::StaticClassInfo(),                          \
                             &zkConstruct<Class, TzkBaseDefaultValueEngine, const TzkBaseDefaultValueDescriptor&, \
                                          TzkAbstractCursor*>);                                             \
    return info;                                                                                            \
  }

ZK_DEFINE_DEFAULT_VALUE_ENGINE(TzkConstDefaultValueEngine)
ZK_DEFINE_DEFAULT_VALUE_ENGINE(TzkCurrentDateTimeDefaultValueEngine)
ZK_DEFINE_DEFAULT_VALUE_ENGINE(TzkCurrentUserDefaultValueEngine)
ZK_DEFINE_DEFAULT_VALUE_ENGINE(TzkAutoGuidDefaultValueEngine)
ZK_DEFINE_DEFAULT_VALUE_ENGINE(TzkEmptyDefaultValueEngine)

TzkConstDefaultValueEngine::TzkConstDefaultValueEngine(const TzkBaseDefaultValueDescriptor& descriptor,
                                                       TzkAbstractCursor* cursor)
    : TzkBaseDefaultValueEngine(descriptor, cursor) {
  // The descriptor of a shared read-only dictionary is not reshaped here:
  // the engine keeps its own copy in the field's current layout.
  zkAssert(descriptor.IsOfClass(TzkConstDefaultValueDescriptor::StaticClassInfo()),
           "constant default engine for another descriptor class");
  const auto& constant = static_cast<const TzkConstDefaultValueDescriptor&>(descriptor);
  // Converted once, so a constant that does not fit fails when the handler is created, not at the
  // first record. Later changes to the constant do not reach this engine.
  if (!constant.GetValue().ConvertFor(GetField(), bytes_)) {
    throw EzkConstDefaultValueEngineException(zkErrInvalidFieldTransformation, kInvalidTransformation);
  }
}

bool TzkConstDefaultValueEngine::Apply(uint8_t* fieldBytes) {
  // Copies the size the field had at construction; its length and layout must not change while the
  // engine lives.
  std::memcpy(fieldBytes, bytes_.data(), bytes_.size());
  return true;
}

bool TzkCurrentDateTimeDefaultValueEngine::Apply(uint8_t* fieldBytes) {
  const TzkFieldType type = GetField().GetFieldType();
  if (type != zktDate && type != zktTime && type != zktDateTime) return true;
  // The clock is read on each call, not at construction, so records written through a long-lived
  // cursor get their own times.
  const TTimeStamp now = zkDateTimeToTimeStamp(zkNow());
  switch (type) {
    case zktDate:
      zkStoreLE32(fieldBytes, static_cast<uint32_t>(now.Date));
      break;
    case zktTime:
      // Half past one at night is 5,400,000 ms, stored low byte first as C0 65 52 00.
      zkStoreLE32(fieldBytes, static_cast<uint32_t>(now.Time));
      break;
    // Only zktDateTime can get here, since the check above the switch has turned the other types
    // away.
    default:
      // Date and time together outgrow 32 bits within 50 days (50 × 86,400,000 = 4,320,000,000),
      // hence the double.
      zkStoreLEDouble(fieldBytes, zkTimeStampToMSecs(now));
      break;
  }
  return true;
}

TzkCurrentUserDefaultValueEngine::TzkCurrentUserDefaultValueEngine(const TzkBaseDefaultValueDescriptor& descriptor,
                                                                   TzkAbstractCursor* cursor)
    : TzkBaseDefaultValueEngine(descriptor, cursor), bytes_(FieldBytes(GetField()), 0) {
  std::string userName;
  // Any link may be missing. The name then stays empty but still counts as a value: Apply returns
  // true and the field does not become NULL.
  if (cursor && cursor->GetDatabase() && cursor->GetDatabase()->GetSession()) {
    userName = cursor->GetDatabase()->GetSession()->GetUserName();
  }
  // Done once per engine, so all records of a handler get the same name and a conversion error
  // surfaces while the handler is being created.
  GetField().VariantToData(bytes_.data(), TzkVariant::FromString(std::move(userName)));
}

bool TzkCurrentUserDefaultValueEngine::Apply(uint8_t* fieldBytes) {
  std::memcpy(fieldBytes, bytes_.data(), bytes_.size());
  return true;
}

bool TzkAutoGuidDefaultValueEngine::Apply(uint8_t* fieldBytes) {
  // Checked before anything is written, because 16 bytes in a shorter field would run into the
  // record data behind it.
  if (GetField().GetLength() < static_cast<int32_t>(zkGuidSize)) return false;
  TGUID guid;
  try {
    guid = zkNewGuid();
  } catch (const std::exception&) {
    // A failed GUID source yields a NULL field instead of stopping the record operation with an
    // exception.
    return false;
  }
  zkGuidToBytes(guid, fieldBytes);
  return true;
}

// Zeroes count as a value here: returning true clears the NULL flag.
bool TzkEmptyDefaultValueEngine::Apply(uint8_t* fieldBytes) {
  std::memset(fieldBytes, 0, FieldBytes(GetField()));
  return true;
}

// ---- Handler ---------------------------------------------------------------------------

TzkDefaultValueHandler::TzkDefaultValueHandler(const TzkFieldsDescriptor& fields) : fields_(fields) {}

std::unique_ptr<TzkDefaultValueHandler> TzkDefaultValueHandler::CreateHandler(const TzkFieldsDescriptor& fields,
                                                                              int side, TzkAbstractCursor* cursor) {
  // A side other than 0 or 1 gives the bit 0, which matches no descriptor, so the result is
  // nullptr.
  const uint8_t sideBit = zkApplySideOf(side);
  auto handler = std::make_unique<TzkDefaultValueHandler>(fields);
  const int32_t count = fields.GetFieldCount();
  handler->enginesByIndex_.assign(static_cast<size_t>(count), nullptr);
  for (int32_t i = 0; i < count; ++i) {
    const TzkBaseDefaultValueDescriptor* descriptor = fields.GetField(i)->GetDefaultValue();
    if (!descriptor || (descriptor->GetApplySides() & sideBit) == 0) continue;
    handler->engines_.push_back(TzkBaseDefaultValueEngine::CreateForDescriptor(*descriptor, cursor));
    // engines_ owns the engine and the lists only borrow it. The pointer stays valid when engines_
    // grows, since the unique_ptrs move but the engines do not.
    TzkBaseDefaultValueEngine* engine = handler->engines_.back().get();
    const size_t overwrite = descriptor->GetOverwriteNonNull() ? 1 : 0;
    if (descriptor->GetApplyOnInsert()) handler->insertEngines_[overwrite].push_back(engine);
    if (descriptor->GetApplyOnModify()) handler->modifyEngines_[overwrite].push_back(engine);
    // Entered even when the default applies neither on insert nor on modify, so ApplyFieldDefault
    // can still reach it.
    handler->enginesByIndex_[static_cast<size_t>(i)] = engine;
  }
  if (handler->engines_.empty()) return nullptr;
  return handler;
}

TzkBaseDefaultValueEngine* TzkDefaultValueHandler::GetEngine(int32_t fieldIndex) const noexcept {
  if (fieldIndex < 0 || static_cast<size_t>(fieldIndex) >= enginesByIndex_.size()) return nullptr;
  return enginesByIndex_[static_cast<size_t>(fieldIndex)];
}

bool TzkDefaultValueHandler::ApplyFieldDefault(void* record, int32_t fieldIndex) const {
  TzkBaseDefaultValueEngine* engine = GetEngine(fieldIndex);
  if (!engine) return false;
  // Insert, modify and OverwriteNonNull settings are not consulted: an existing value is replaced.
  const bool hasValue = engine->Apply(static_cast<uint8_t*>(record) + engine->GetField().GetOffset());
  fields_.SetFieldNull(fieldIndex, record, !hasValue);
  return hasValue;
}

void TzkDefaultValueHandler::Apply(void* record, const std::vector<TzkBaseDefaultValueEngine*>& engines,
                                   bool onlyNull) const {
  for (TzkBaseDefaultValueEngine* engine : engines) {
    const TzkFieldDescriptor& field = engine->GetField();
    // The lists skip fields without a default, so a position in them is not a field index; the
    // field's own number is used.
    const int32_t index = field.GetFieldNumber();
    if (onlyNull && !fields_.IsFieldNull(index, record)) continue;
    const bool hasValue = engine->Apply(static_cast<uint8_t*>(record) + field.GetOffset());
    fields_.SetFieldNull(index, record, !hasValue);
  }
}

// An engine sits in just one of the two lists, so no field is written twice. A field holding 5
// keeps it in the first pass and loses it in the second.
void TzkDefaultValueHandler::ApplyInsertDefaults(void* record) const {
  Apply(record, insertEngines_[0], true);
  Apply(record, insertEngines_[1], false);
}

// A fill-only default also refills a field that the change itself has just set to NULL.
void TzkDefaultValueHandler::ApplyModifyDefaults(void* record) const {
  Apply(record, modifyEngines_[0], true);
  Apply(record, modifyEngines_[1], false);
}

// ---- Registration ------------------------------------------------------------------------

void zksdRegisterDefaultValues() {
  // The first call sees 0 and registers; a second sees 1, only raises the count and returns.
  if (gDefaultValuesRegistrations++ > 0) return;
  using D = TzkBaseRegisterableDescriptor;
  using E = TzkBaseRegisterableEngine;
  D::RegisterDescriptorClass<TzkConstDefaultValueDescriptor>();
  D::RegisterDescriptorClass<TzkCurrentDateTimeDefaultValueDescriptor>();
  D::RegisterDescriptorClass<TzkCurrentUserDefaultValueDescriptor>();
  D::RegisterDescriptorClass<TzkAutoGuidDefaultValueDescriptor>();
  D::RegisterDescriptorClass<TzkEmptyDefaultValueDescriptor>();
  // Each descriptor class above needs its engine here, or CreateForDescriptor raises an error for
  // fields that use it.
  E::RegisterEngineClass<TzkConstDefaultValueEngine>();
  E::RegisterEngineClass<TzkCurrentDateTimeDefaultValueEngine>();
  E::RegisterEngineClass<TzkCurrentUserDefaultValueEngine>();
  E::RegisterEngineClass<TzkAutoGuidDefaultValueEngine>();
  E::RegisterEngineClass<TzkEmptyDefaultValueEngine>();
}

void zksdUnregisterDefaultValues() {
  // After two registrations the first call lowers 2 to 1 and returns, and the second reaches 0 and
  // unregisters. Testing for 0 first keeps a surplus call from making the count negative.
  if (gDefaultValuesRegistrations == 0 || --gDefaultValuesRegistrations > 0) return;
  using D = TzkBaseRegisterableDescriptor;
  D::UnregisterDescriptorClass<TzkConstDefaultValueDescriptor>();
  D::UnregisterDescriptorClass<TzkCurrentDateTimeDefaultValueDescriptor>();
  D::UnregisterDescriptorClass<TzkCurrentUserDefaultValueDescriptor>();
  D::UnregisterDescriptorClass<TzkAutoGuidDefaultValueDescriptor>();
  D::UnregisterDescriptorClass<TzkEmptyDefaultValueDescriptor>();
  TzkBaseDefaultValueEngine::RegistryVariable().Free();
}
