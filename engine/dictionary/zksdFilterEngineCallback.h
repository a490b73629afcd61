// The callback filter: a filter whose test is a function of the caller.
//
// The descriptor carries the record-accept callback; it has no stream form
// (writing answers 12289, reading raises 12289). The engine keeps a copy of
// the callback and passes a buffer when it is inactive, when it has no
// callback, or when the callback accepts the buffer. The callback may be
// called on several threads at once when the engine is shared (see
// zksdFilterEngineBase.h); making that safe is the callback's business.
#pragma once

#include <functional>
#include <memory>

#include "zksdFilterDescriptorBase.h"
#include "zksdFilterEngineBase.h"

// Answers whether the record (or key) in the buffer passes.
using TzkRecordAcceptCallback = std::function<bool(const void* buffer)>;

class TzkCallbackFilterDescriptor : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TClass)

  explicit TzkCallbackFilterDescriptor(TzkRecordAcceptCallback callback = {});

  const TzkRecordAcceptCallback& GetCallback() const noexcept { return callback_; }
  void SetCallback(TzkRecordAcceptCallback callback) { callback_ = std::move(callback); }

 private:
  TzkRecordAcceptCallback callback_;
};

class TzkCallbackFilterEngine : public TzkBaseFilterEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // `descriptor` must be a TzkCallbackFilterDescriptor.
  TzkCallbackFilterEngine(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource);

  // A new callback descriptor with the same callback.
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override;
  bool Match(const void* buffer) const override;

 private:
  TzkRecordAcceptCallback callback_;
};
