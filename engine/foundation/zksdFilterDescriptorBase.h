// The base of filter descriptors and their stream header.
//
// A filter descriptor travels as a stream: the header names the class, the
// class's stream constructor reads the rest.
//
//   offset  size  field
//   0       1     length n of the class name
//   1       n     class name (8-bit characters, not terminated)
//   1 + n   rest  the descriptor's own data
//
// Filter descriptor classes form one family: each registers in the filter
// descriptor registry (RegisterDescriptorClass<T>()) with its stream
// constructor as the family factory. Classes that have no stream form
// (callback filter, filter hub) register the base's refusing constructor.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zkllClassRegistry.h"
#include "zkllException.h"
#include "zkllRegisterableEngine.h"
#include "zkllStreams.h"

class TzkBaseFilterDescriptor;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFilterDescriptorException, EzkBaseRegisterableDescriptorException);

// The stream constructor of a filter descriptor class: reads the class's own
// data from the stream, positioned just after the header.
using TzkFilterDescriptorFactory = std::unique_ptr<TzkBaseFilterDescriptor> (*)(TStream& stream);

class TzkBaseFilterDescriptor : public TzkBaseRegisterableDescriptor {
 public:
  using TClass = TzkFamilyClassInfo<TzkFilterDescriptorFactory>;
  ZK_CLASS_INFO(TClass)

  // The filter descriptor registry.
  static TzkRegistryVariable<TzkFilterDescriptorFactory>& RegistryVariable() noexcept;

  // The base's stream constructor: raises EzkBaseFilterDescriptorException
  // 12289 ("Capability not supported.").
  static std::unique_ptr<TzkBaseFilterDescriptor> CreateNotSupported(TStream& stream);

  // Writes the descriptor: the header, then its own data. Returns an error
  // code; the base answers 12289.
  [[nodiscard]] virtual TzkErrorCode WriteToStream(TStream& stream) const;

  // Reads a descriptor: the header, then the class's own data through the
  // stream constructor of the class the header names (registered under
  // that name, or under that name followed by "Descriptor"). Returns 0 with
  // the descriptor, or without one:
  //   9986   the stream ends inside the header;
  //   12289  no class is registered under the name, or its constructor
  //          failed; then the failure's text is parked behind the standard
  //          text, so that raising 12289 shows both.
  // Never raises.
  [[nodiscard]] static TzkErrorCode CreateFromStream(TStream& stream,
                                                     std::unique_ptr<TzkBaseFilterDescriptor>& descriptor) noexcept;

 protected:
  // Writes the header with this object's class name (for the writers of
  // concrete classes). A name longer than 255 characters is an assertion
  // failure.
  void WriteStreamHeader(TStream& stream) const;
};
