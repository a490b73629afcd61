/*
 * Hands out increasing or decreasing 32-bit numbers from a counter stored in a section of the
 * table's file header. The constructor locates the section and remembers its offset; each later
 * call opens the header again and reads or writes the four bytes there, so the object itself
 * caches no counter value. The start and shutdown functions at the end register the class as the
 * default auto-increment engine.
 */
#include "zkseAutoIncEngineSimple.h"

#include <mutex>
#include <string>

#include "zkllFormat.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zkseHeaderAccess.h"
#include "zksrStartupInternal.h"

namespace {

std::mutex gAutoIncEngineSimpleMutex;
int gAutoIncEngineSimpleStarts = 0;

constexpr const char* kTextZeroStep = "The AutoInc step must not be 0";

}  // namespace

const TzkBaseAutoIncEngine::TClass& TzkSimpleAutoIncEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkSimpleAutoIncEngine", &TzkBaseAutoIncEngine::StaticClassInfo(),
                           TzkAutoIncEngineClassOps{&TzkSimpleAutoIncEngine::New, &TzkSimpleAutoIncEngine::CheckDescriptor});
  return info;
}

std::unique_ptr<TzkBaseAutoIncEngine> TzkSimpleAutoIncEngine::New(const TzkBaseAutoIncDescriptor& descriptor,
                                                                  TzkBaseTransaction* transaction,
                                                                  TzkBlockAccessList accesses) {
  return std::make_unique<TzkSimpleAutoIncEngine>(descriptor, transaction, accesses);
}

void TzkSimpleAutoIncEngine::CheckDescriptor(const TzkBaseAutoIncDescriptor& descriptor) {
  // The class test comes first, so the cast and the step check apply only to a descriptor that
  // really carries a step.
  if (descriptor.IsOfClass(TzkAdvAutoIncDescriptor::StaticClassInfo()) &&
      static_cast<const TzkAdvAutoIncDescriptor&>(descriptor).GetStep() == 0)
    throw EzkseAutoIncEngineException(zkErrInvalidDescriptor, kTextZeroStep);
}

TzkSimpleAutoIncEngine::TzkSimpleAutoIncEngine(const TzkBaseAutoIncDescriptor& descriptor,
                                               TzkBaseTransaction* transaction, TzkBlockAccessList accesses)
    : TzkBaseAutoIncEngine(descriptor, accesses) {
  if (descriptor.IsOfClass(TzkAdvAutoIncDescriptor::StaticClassInfo())) {
    const auto& advanced = static_cast<const TzkAdvAutoIncDescriptor&>(descriptor);
    initialValue_ = advanced.GetInitialValue();
    step_ = advanced.GetStep();
  }
  std::string name = descriptor.GetHeaderSection();
  if (name.empty()) name = "AutoInc";
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(transaction, transaction != nullptr);
  if (transaction) {
    sectionOffset_ = header->FindSection(name, zkAutoIncSectionSize, false, true);
    // A transaction here always overwrites the counter, so an existing table must be opened with
    // none or its numbering starts over. Initial value 100 and step 10 store 90, and the first
    // NextValue gives 100.
    zkStoreLE32(zkHeaderImage(*header) + sectionOffset_,
                static_cast<uint32_t>(initialValue_) - static_cast<uint32_t>(step_));
  } else {
    sectionOffset_ = header->FindSection(name, zkAutoIncSectionSize, false, false);
  }
}

uint32_t TzkSimpleAutoIncEngine::NextValue(TzkBaseTransaction& transaction) {
  if (step_ == 0) throw EzkseAutoIncEngineException(zkErrInvalidDescriptor, kTextZeroStep);
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  // This points into the header image, so `header` must stay alive until the new value is stored.
  uint8_t* counter = zkHeaderImage(*header) + sectionOffset_;
  const uint32_t last = zkLoadLE32(counter);
  // Compared as numbers: a negative step never reaches the limit and the
  // counter wraps below 0.
  if (int64_t{4294967295} - step_ < int64_t{last})
    throw EzkseAutoIncEngineException(zkErrMaxValidityFailed, "Maximum AutoInc value has been reached");
  // Unsigned addition makes a negative step work: with step -1 a counter of 5 gives 4, and 0 gives
  // 4294967295.
  const uint32_t next = last + static_cast<uint32_t>(step_);
  zkStoreLE32(counter, next);
  return next;
}

uint32_t TzkSimpleAutoIncEngine::GetLast(TzkBaseTransaction* transaction) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(transaction, false);
  return zkLoadLE32(zkHeaderImage(*header) + sectionOffset_);
}

// Takes any value unchecked. After 41 with step 1, NextValue gives 42; after 4294967295 a positive
// step is refused.
void TzkSimpleAutoIncEngine::SetLast(TzkBaseTransaction& transaction, uint32_t value) {
  std::unique_ptr<TzkBaseFileHeaderAccess> header = BlockAccess().OpenHeader(&transaction, true);
  zkStoreLE32(zkHeaderImage(*header) + sectionOffset_, value);
}

void zkseAutoIncEngineSimpleInit() {
  std::lock_guard<std::mutex> g(gAutoIncEngineSimpleMutex);
  // Starts are counted, so only the first one registers the engine.
  if (gAutoIncEngineSimpleStarts++ > 0) return;
  zksrAutoIncEngineBaseInit();
  TzkBaseSubEngine::RegisterEngine<TzkBaseAutoIncEngine>(TzkSimpleAutoIncEngine::StaticClassInfo(),
                                                         zkDefaultEngineName);
}

void zkseAutoIncEngineSimpleShutdown() noexcept {
  std::lock_guard<std::mutex> g(gAutoIncEngineSimpleMutex);
  // A shutdown without a start does nothing; otherwise only the last one goes on, undoing the
  // start in reverse order.
  if (gAutoIncEngineSimpleStarts == 0 || --gAutoIncEngineSimpleStarts > 0) return;
  TzkBaseSubEngine::UnregisterEngine<TzkBaseAutoIncEngine>(TzkSimpleAutoIncEngine::StaticClassInfo());
  zksrAutoIncEngineBaseShutdown();
}
