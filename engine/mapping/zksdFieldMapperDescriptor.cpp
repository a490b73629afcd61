/*
 * Describes how one source field maps to one target field, with its data-loss action, and moves
 * such descriptors to and from a stream. WriteWithClassName puts the class name, both field names
 * and the action name ahead of the body from SaveToWriter; CreateFromReader reads them in the same
 * order, finds the class in the registry and lets its factory build the object. The class must
 * therefore be registered before a stream is read, which the counted start and stop functions at
 * the end take care of.
 */
#include "zksdFieldMapperDescriptor.h"

#include <mutex>

#include "zkllFormat.h"
#include "zksdMappingStartupInternal.h"

namespace {

// Indexed by the numeric value of the action, and the index is cast back to an action when a name
// is read, so the order must follow the enumeration.
constexpr std::string_view kActionNames[] = {"dlaFail", "dlaNull", "dlaBestFit"};

std::mutex gFieldMapperDescriptorMutex;
int gFieldMapperDescriptorStarts = 0;  // guarded by gFieldMapperDescriptorMutex

}  // namespace

std::string_view zkDataLossActionName(TzkDataLossAction action) noexcept {
  return action <= dlaBestFit ? kActionNames[action] : std::string_view{};
}

TzkDataLossAction zkDataLossActionFromName(std::string_view name) noexcept {
  for (size_t i = 0; i < std::size(kActionNames); ++i) {
    if (zkSameClassName(name, kActionNames[i])) return static_cast<TzkDataLossAction>(i);
  }
  // An unknown name gives the invalid action and no exception, so CreateFromReader still builds a
  // descriptor from such a stream.
  return zkInvalidDataLossAction;
}

const TzkFieldMapperDescriptor::TClass& TzkFieldMapperDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkFieldMapperDescriptor", &TzkBaseRegisterableDescriptor::StaticClassInfo(),
                           &TzkFieldMapperDescriptor::Construct);
  return info;
}

TzkRegistryVariable<TzkFieldMapperDescriptorFactory>& TzkFieldMapperDescriptor::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkFieldMapperDescriptorFactory> registry;
  return registry;
}

TzkFieldMapperDescriptor::TzkFieldMapperDescriptor(std::string_view sourceFieldName, TzkDataLossAction action,
                                                   std::string_view targetFieldName)
    : sourceFieldName_(sourceFieldName), targetFieldName_(targetFieldName), action_(action) {}

TzkFieldMapperDescriptor::~TzkFieldMapperDescriptor() = default;

std::unique_ptr<TzkFieldMapperDescriptor> TzkFieldMapperDescriptor::Construct(std::string_view source,
                                                                              TzkDataLossAction action,
                                                                              std::string_view target) {
  return std::make_unique<TzkFieldMapperDescriptor>(source, action, target);
}

void TzkFieldMapperDescriptor::SaveToWriter(TzkWriter& writer, int /*engineVersion*/) const {
  // The format number goes first so that LoadFromReader can refuse a foreign layout before it
  // reads the flag.
  writer.WriteInteger(zkMapperStreamFormat);
  writer.WriteBoolean(useDefault_);
}

void TzkFieldMapperDescriptor::LoadFromReader(TzkReader& reader) {
  if (reader.ReadInteger() != zkMapperStreamFormat) {
    throw EzkMapperDescriptorException(zkErrIncompatibleStream, zkStdTextPlaceholder);
  }
  useDefault_ = reader.ReadBoolean();
}

void TzkFieldMapperDescriptor::WriteWithClassName(TzkWriter& writer, int engineVersion) const {
  // The order of these writes is the stream layout; a change here needs the same change in
  // CreateFromReader.
  writer.WriteIdent(ClassName());
  writer.WriteAnsiString(sourceFieldName_);
  writer.WriteAnsiString(targetFieldName_);
  writer.WriteAnsiString(zkDataLossActionName(action_));
  SaveToWriter(writer, engineVersion);
}

std::unique_ptr<TzkFieldMapperDescriptor> TzkFieldMapperDescriptor::CreateFromReader(TzkReader& reader) {
  const std::string className = reader.ReadIdent();
  const TClass* cls = RegistryVariable().Find(className);
  // Checked before anything else is read, since without a factory there is no object to take the
  // remaining values.
  if (!cls || !cls->Factory()) {
    throw EzkMapperDescriptorException(zkErrUnsupportedDescriptor,
                                       zkFormat("%s class is not supported: %s", "FieldMapperDescriptor", className));
  }
  const std::string source = reader.ReadString();
  const std::string target = reader.ReadString();
  const TzkDataLossAction action = zkDataLossActionFromName(reader.ReadString());
  std::unique_ptr<TzkFieldMapperDescriptor> descriptor = cls->Factory()(source, action, target);
  // The names and the action were already given to the factory; the body adds only what
  // SaveToWriter wrote.
  descriptor->LoadFromReader(reader);
  return descriptor;
}

bool TzkFieldMapperDescriptor::IsEqual(const TzkFieldMapperDescriptor& other) const {
  // Class records are compared by address, which works because StaticClassInfo returns the same
  // static object on each call. Descriptors of different classes are unequal even when all their
  // fields match.
  return &ClassInfo() == &other.ClassInfo() && sourceFieldName_ == other.sourceFieldName_ &&
         targetFieldName_ == other.targetFieldName_ && action_ == other.action_ && useDefault_ == other.useDefault_;
}

void zksdRegisterFieldMapperDescriptor() {
  std::lock_guard lock(gFieldMapperDescriptorMutex);
  // Only the first start registers: after three starts the count is 3, and the class stays
  // registered until the third stop.
  if (gFieldMapperDescriptorStarts++ > 0) return;
  try {
    TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkFieldMapperDescriptor>();
  } catch (...) {
    // Takes the count back when registration fails, so the next start tries again and does not
    // assume the class is present.
    --gFieldMapperDescriptorStarts;
    throw;
  }
}

void zksdUnregisterFieldMapperDescriptor() {
  std::lock_guard lock(gFieldMapperDescriptorMutex);
  // A stop without a start is ignored and leaves the count at 0; otherwise only the stop that
  // brings it to 0 goes on to unregister.
  if (gFieldMapperDescriptorStarts == 0 || --gFieldMapperDescriptorStarts > 0) return;
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkFieldMapperDescriptor>();
  TzkFieldMapperDescriptor::RegistryVariable().Free();
}
