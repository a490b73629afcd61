/*
 * Holds the settings of two kinds of token key descriptor, bit-array and main-index, and stores
 * them in dictionary streams. Setters ignore an unchanged value, then require a writable
 * dictionary, while loading goes through separate Load methods that skip that check. Each save
 * writes the base descriptor, a format number and the fields, and the matching load must read them
 * in the same order. Registration of both classes is counted under a mutex.
 */
#include "zksdTokenKeyDescriptors.h"
#include "zksdStartupInternal.h"

#include <mutex>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zksdDataDictionaryInternal.h"

using namespace zksd_detail;

namespace {

std::mutex gTokenKeyDescriptorsMutex;
int gTokenKeyDescriptorsStarts = 0;  // guarded by gTokenKeyDescriptorsMutex

}  // namespace

// ---- Shared part ---------------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkBaseTokenKeyDescriptor, TzkBaseKeyDescriptor, TzkItemFactory{})

TzkBaseTokenKeyDescriptor::TzkBaseTokenKeyDescriptor(TzkDictionaryItem* owner) : TzkBaseKeyDescriptor(owner) {}

void TzkBaseTokenKeyDescriptor::SetMaxTokenSize(int32_t value) {
  // An equal value returns before CheckWritable, so assigning the current size is accepted even on
  // a read-only dictionary.
  if (value == maxTokenSize_) return;
  CheckWritable();
  if (!MaxTokenSizeFits(value)) RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid MaxTokenSize (%d)", value));
  maxTokenSize_ = value;
}

void TzkBaseTokenKeyDescriptor::SetLocale(int32_t value) {
  if (value == locale_) return;
  CheckWritable();
  locale_ = value;
}

void TzkBaseTokenKeyDescriptor::SetFlags(int32_t value) {
  if (value == flags_) return;
  CheckWritable();
  flags_ = value;
}

void TzkBaseTokenKeyDescriptor::LoadMaxTokenSize(int32_t value) {
  // A bad size here comes from a stream, so it is raised as incompatible data and not as an
  // invalid argument.
  if (!MaxTokenSizeFits(value)) RaiseIncompatible(*this);
  maxTokenSize_ = value;
}

// ---- Bit-array token keys ------------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkBitArrayTokenKeyDescriptor, TzkBaseTokenKeyDescriptor,
                       (&zkConstruct<TzkBitArrayTokenKeyDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkBitArrayTokenKeyDescriptor::TzkBitArrayTokenKeyDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenKeyDescriptor(owner) {}

void TzkBitArrayTokenKeyDescriptor::SetPerField(bool value) {
  if (value == perField_) return;
  CheckWritable();
  // The flag is changed before the test because the allowed token size depends on it. If the
  // current size no longer fits, the old flag is put back before the error is raised, so the
  // descriptor stays as it was.
  perField_ = value;
  if (MaxTokenSizeFits(GetMaxTokenSize())) return;
  perField_ = !value;
  RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid MaxTokenSize (%d)", GetMaxTokenSize()));
}

void TzkBitArrayTokenKeyDescriptor::SetReverse(bool value) {
  if (value == reverse_) return;
  CheckWritable();
  reverse_ = value;
}

void TzkBitArrayTokenKeyDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  TzkBaseKeyDescriptor::SaveToWriter(writer, engineVersion);
  // Format number, which LoadFromReader accepts only as 1; the order of the fields after it is
  // part of the stream format.
  writer.WriteInteger(1);
  writer.WriteInteger(GetMaxTokenSize());
  writer.WriteBoolean(perField_);
  writer.WriteBoolean(reverse_);
  writer.WriteInteger(GetLocale());
  writer.WriteInteger(GetFlags());
}

void TzkBitArrayTokenKeyDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseKeyDescriptor::LoadFromReader(reader);
  ReadFormat(reader, *this, 1, 1);
  const int32_t maxTokenSize = reader.ReadInteger();
  perField_ = reader.ReadBoolean();
  reverse_ = reader.ReadBoolean();
  // The range depends on PerField, so it is checked once that is known.
  LoadMaxTokenSize(maxTokenSize);
  // Locale is read in its own statement because C++ does not fix the order in which arguments are
  // evaluated; two reads inside the call could swap locale and flags.
  const int32_t locale = reader.ReadInteger();
  LoadComparison(locale, reader.ReadInteger());
}

// ---- Main-index token keys -----------------------------------------------------------

ZK_DEFINE_FAMILY_CLASS(TzkMainIndexTokenKeyDescriptor, TzkBaseTokenKeyDescriptor,
                       (&zkConstruct<TzkMainIndexTokenKeyDescriptor, TzkDictionaryItem, TzkDictionaryItem*>))

TzkMainIndexTokenKeyDescriptor::TzkMainIndexTokenKeyDescriptor(TzkDictionaryItem* owner)
    : TzkBaseTokenKeyDescriptor(owner) {}

void TzkMainIndexTokenKeyDescriptor::SetIncludeLocation(bool value) {
  if (value == includeLocation_) return;
  CheckWritable();
  includeLocation_ = value;
  // Tested with the new flag in place, as in SetPerField, and undone on failure.
  if (MaxTokenSizeFits(GetMaxTokenSize())) return;
  includeLocation_ = !value;
  RaiseError(zkErrInvalidDescriptor, zkFormat("Invalid MaxTokenSize (%d)", GetMaxTokenSize()));
}

void TzkMainIndexTokenKeyDescriptor::SaveToWriter(TzkWriter& writer, int engineVersion) const {
  // Refused before anything is written, so an engine version too old for the location flag leaves
  // no partial descriptor in the writer.
  if (includeLocation_ && engineVersion < kIncludeLocationEngineVersion) RaiseOldFormCannotHold(*this);
  TzkBaseKeyDescriptor::SaveToWriter(writer, engineVersion);
  // The higher format is used only when needed. Without the location the stream holds 1, size,
  // locale, flags; with it, 2, size, locale, flags, true.
  writer.WriteInteger(includeLocation_ ? 2 : 1);
  writer.WriteInteger(GetMaxTokenSize());
  writer.WriteInteger(GetLocale());
  writer.WriteInteger(GetFlags());
  if (includeLocation_) writer.WriteBoolean(true);
}

void TzkMainIndexTokenKeyDescriptor::LoadFromReader(TzkReader& reader) {
  TzkBaseKeyDescriptor::LoadFromReader(reader);
  const int32_t format = ReadFormat(reader, *this, 1, 2);
  const int32_t maxTokenSize = reader.ReadInteger();
  const int32_t locale = reader.ReadInteger();
  LoadComparison(locale, reader.ReadInteger());
  // The && reads the boolean only for format 2. Format 1 has none, and reading one would consume
  // data that belongs to whatever follows.
  includeLocation_ = format == 2 && reader.ReadBoolean();
  // Checked last, once includeLocation_ is known, since the size is judged together with that
  // flag.
  LoadMaxTokenSize(maxTokenSize);
}

// ---- Registration --------------------------------------------------------------------

void zksdRegisterTokenKeyDescriptors() {
  std::lock_guard<std::mutex> guard(gTokenKeyDescriptorsMutex);
  // The count goes up even when the classes are already registered, so each start needs its own
  // matching end.
  if (gTokenKeyDescriptorsStarts++ > 0) return;
  try {
    TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkBitArrayTokenKeyDescriptor>();
    TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkMainIndexTokenKeyDescriptor>();
  } catch (...) {
    // Takes the count back to 0, so the next start tries to register again instead of only
    // counting.
    --gTokenKeyDescriptorsStarts;
    throw;
  }
}

void zksdUnregisterTokenKeyDescriptors() {
  std::lock_guard<std::mutex> guard(gTokenKeyDescriptorsMutex);
  // An end without a start is ignored and cannot drive the count below 0. With two starts, the
  // first end lowers the count to 1 and returns; the second reaches 0 and unregisters, in reverse
  // order of registration.
  if (gTokenKeyDescriptorsStarts == 0 || --gTokenKeyDescriptorsStarts > 0) return;
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkMainIndexTokenKeyDescriptor>();
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkBitArrayTokenKeyDescriptor>();
}
