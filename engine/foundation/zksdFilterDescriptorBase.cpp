#include "zksdFilterDescriptorBase.h"

#include <string>
#include <typeinfo>

#include "zkllBde.h"
#include "zkllConvertException.h"
#include "zkllSysUtils.h"

namespace {

// Parks the failure of a stream constructor for code 12289. The standard
// text ("Capability not supported.") leads; the failure's own text follows,
// with its info values kept as segments. A failure that is itself 12289 is
// parked as it stands.
void ParkConstructorFailure(const std::exception& e) {
  if (zkConvertException(e) == zkErrNotSupported) return;

  std::string message(zkStdTextPlaceholder);
  if (const auto* coded = dynamic_cast<const IzkCodedException*>(&e)) {
    const std::string body = coded->GetBodyText();
    if (!body.empty()) message += " " + body;
    const TStringList& info = coded->GetInfo();
    for (int i = 0; i < info.Count(); ++i) {
      message += zkMakeInfoSegment(info.Names(i), info.ValueFromIndex(i));
    }
  } else {
    message += " ";
    message += e.what();
    message += zkMakeInfoSegment("Exception.Class", zkExceptionClassName(e));
    message += zkMakeInfoSegment("Exception.Message", e.what());
  }
  EzkBaseException::SetParkedError(zkErrNotSupported, message);
}

// A failure found here, not in a constructor: the standard text says it
// all; an older parked message must not be picked up for it.
[[nodiscard]] TzkErrorCode Fail(TzkErrorCode code) {
  EzkBaseException::SetParkedError(code, {});
  return code;
}

}  // namespace

const TzkBaseFilterDescriptor::TClass& TzkBaseFilterDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseFilterDescriptor", &TzkBaseRegisterableDescriptor::StaticClassInfo(),
                           &TzkBaseFilterDescriptor::CreateNotSupported);
  return info;
}

TzkRegistryVariable<TzkFilterDescriptorFactory>& TzkBaseFilterDescriptor::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkFilterDescriptorFactory> registry;
  return registry;
}

std::unique_ptr<TzkBaseFilterDescriptor> TzkBaseFilterDescriptor::CreateNotSupported(TStream&) {
  // The body is the bare standard text: a message parked by someone else
  // for the same code does not belong to this failure.
  throw EzkBaseFilterDescriptorException(zkErrNotSupported, zkStdTextPlaceholder);
}

TzkErrorCode TzkBaseFilterDescriptor::WriteToStream(TStream&) const { return zkErrNotSupported; }

void TzkBaseFilterDescriptor::WriteStreamHeader(TStream& stream) const {
  const std::string_view name = ClassName();
  zkAssert(name.size() <= 255, "Filter descriptor class name too long for the stream header");
  const auto length = static_cast<uint8_t>(name.size());
  stream.WriteBuffer(&length, 1);
  stream.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
}

TzkErrorCode TzkBaseFilterDescriptor::CreateFromStream(TStream& stream,
                                                      std::unique_ptr<TzkBaseFilterDescriptor>& descriptor) noexcept {
  descriptor.reset();
  try {
    uint8_t length = 0;
    if (stream.Read(&length, 1) != 1) return Fail(zkErrInvalidParameter);
    std::string name(length, '\0');
    if (length != 0 && stream.Read(name.data(), length) != length) return Fail(zkErrInvalidParameter);

    const TClass* cls = RegistryVariable().Find(name);
    if (cls == nullptr) cls = RegistryVariable().Find(name + "Descriptor");
    if (cls == nullptr || cls->Factory() == nullptr) return Fail(zkErrNotSupported);

    try {
      descriptor = cls->Factory()(stream);
    } catch (const std::exception& e) {
      descriptor.reset();
      ParkConstructorFailure(e);
      return zkErrNotSupported;
    } catch (...) {
      descriptor.reset();
      return Fail(zkErrNotSupported);
    }
    if (!descriptor) return Fail(zkErrNotSupported);
    return 0;
  } catch (const std::exception& e) {
    // Reading the header itself failed (a stream error, no memory).
    descriptor.reset();
    return zkConvertException(e);
  } catch (...) {
    descriptor.reset();
    return zkConvertCurrentException();
  }
}
