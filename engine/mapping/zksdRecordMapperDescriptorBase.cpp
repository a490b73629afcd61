/*
 * Gives record mapper descriptors their class registry, the format number that opens each stream
 * body, and the way from a class name in a stream back to an object. WriteWithClassName and
 * CreateFromReader are the two matching ends of that path.
 */
#include "zksdRecordMapperDescriptorBase.h"

#include "zkllFormat.h"

const TzkBaseRecordMapperDescriptor::TClass& TzkBaseRecordMapperDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseRecordMapperDescriptor", &TzkBaseRegisterableDescriptor::StaticClassInfo());
  return info;
}

TzkRegistryVariable<TzkRecordMapperDescriptorFactory>& TzkBaseRecordMapperDescriptor::RegistryVariable() noexcept {
  // Built on first use, so registration does not depend on the initialization order of other
  // static objects.
  static TzkRegistryVariable<TzkRecordMapperDescriptorFactory> registry;
  return registry;
}

TzkBaseRecordMapperDescriptor::~TzkBaseRecordMapperDescriptor() = default;

void TzkBaseRecordMapperDescriptor::SaveToWriter(TzkWriter& writer, int /*engineVersion*/) const {
  writer.WriteInteger(zkMapperStreamFormat);
}

void TzkBaseRecordMapperDescriptor::LoadFromReader(TzkReader& reader) {
  // Overrides call this before reading their own data, so a body of another format is refused at
  // its first value.
  if (reader.ReadInteger() != zkMapperStreamFormat) {
    throw EzkMapperDescriptorException(zkErrIncompatibleStream, zkStdTextPlaceholder);
  }
}

bool TzkBaseRecordMapperDescriptor::IsEqual(const TzkBaseRecordMapperDescriptor& other) const {
  // Each class has a single static class info object, so comparing addresses compares classes.
  return &ClassInfo() == &other.ClassInfo();
}

void TzkBaseRecordMapperDescriptor::WriteWithClassName(TzkWriter& writer, int engineVersion) const {
  writer.WriteIdent(ClassName());
  SaveToWriter(writer, engineVersion);
}

std::unique_ptr<TzkBaseRecordMapperDescriptor> TzkBaseRecordMapperDescriptor::CreateFromReader(TzkReader& reader) {
  const std::string className = reader.ReadIdent();
  const TClass* cls = RegistryVariable().Find(className);
  if (!cls || !cls->Factory()) {
    throw EzkMapperDescriptorException(zkErrUnsupportedDescriptor,
                                       zkFormat("%s class is not supported: %s", "RecordMapperDescriptor", className));
  }
  std::unique_ptr<TzkBaseRecordMapperDescriptor> descriptor = cls->Factory()();
  // Virtual, so the created class reads its own body; if that throws, the half-loaded descriptor
  // is freed.
  descriptor->LoadFromReader(reader);
  return descriptor;
}
