/*
 * Turns a function supplied by the caller into a filter. The descriptor carries the function into
 * the engine's constructor, which copies it, and CreateDescriptor hands that copy on, so a clone
 * made through a descriptor calls the same function.
 */
#include "zksdFilterEngineCallback.h"

#include "zkllSysUtils.h"
#include "zksdStartupInternal.h"

const TzkCallbackFilterDescriptor::TClass& TzkCallbackFilterDescriptor::StaticClassInfo() noexcept {
  static const TClass info("TzkCallbackFilterDescriptor", &TzkBaseFilterDescriptor::StaticClassInfo(),
                           &TzkBaseFilterDescriptor::CreateNotSupported);
  return info;
}

TzkCallbackFilterDescriptor::TzkCallbackFilterDescriptor(TzkRecordAcceptCallback callback)
    : callback_(std::move(callback)) {}

const TzkCallbackFilterEngine::TClass& TzkCallbackFilterEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkCallbackFilterEngine", &TzkBaseFilterEngine::StaticClassInfo(),
                           &zkConstruct<TzkCallbackFilterEngine, TzkBaseFilterEngine, const TzkBaseFilterDescriptor*,
                                        IzkFieldsSource*>);
  return info;
}

TzkCallbackFilterEngine::TzkCallbackFilterEngine(const TzkBaseFilterDescriptor* descriptor,
                                                 IzkFieldsSource* fieldsSource)
    : TzkBaseFilterEngine(descriptor, fieldsSource) {
  const auto* own = dynamic_cast<const TzkCallbackFilterDescriptor*>(descriptor);
  // A null descriptor fails here too, because dynamic_cast of a null pointer gives null.
  zkAssert(own != nullptr, "Callback filter engine needs a callback filter descriptor");
  callback_ = own->GetCallback();
}

std::unique_ptr<TzkBaseFilterDescriptor> TzkCallbackFilterEngine::CreateDescriptor() const {
  return std::make_unique<TzkCallbackFilterDescriptor>(callback_);
}

bool TzkCallbackFilterEngine::Match(const void* buffer) const {
  // The test for an empty callback has to come before the call: invoking an empty std::function
  // throws std::bad_function_call.
  if (!GetActive() || !callback_) return true;
  return callback_(buffer);
}

void zksdRegisterFilterEngineCallback() {
  // CreateForDescriptor finds the engine by turning "Descriptor" into "Engine" in the class name,
  // so the names of these two classes must stay a matching pair.
  TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkCallbackFilterDescriptor>();
  TzkBaseRegisterableEngine::RegisterEngineClass<TzkCallbackFilterEngine>();
}

void zksdUnregisterFilterEngineCallback() {
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkCallbackFilterEngine>();
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkCallbackFilterDescriptor>();
}
