/*
 * Turns an SQL condition text into a yes or no for each record, and carries that text through
 * descriptor streams. A descriptor, built directly or read by CreateFromStreamBody, hands its text
 * to the engine's constructor, which has the factory in the process-wide slot make a statement;
 * the engine's Match then passes records to that statement's Evaluate. The factory must therefore
 * be installed before an engine is made. The slot is atomic, while the registration counter is a
 * plain integer, so register and unregister calls must not overlap.
 */
#include "zksdFilterEngineSQL.h"

#include <atomic>
#include <new>

#include "zkllBde.h"
#include "zkllException.h"
#include "zkllFormat.h"
#include "zkllLanguage.h"
#include "zkllSysUtils.h"
#include "zkllTypes.h"

namespace {

std::atomic<TzkSqlFilterStatementFactory> gStatementFactory{nullptr};
int gFilterEngineSQLRegistrations = 0;

// The reason is appended to the standard text after a colon. Being noreturn, it lets the parsing
// code below treat each passed check as established.
[[noreturn]] void RaiseIncompatible(std::string_view why) {
  throw EzkSqlFilterDescriptorException(zkErrIncompatibleStream,
                                        zkFormat("%s%s", zkStdTextPlaceholder, zkFormat(": %s", why)));
}

// Whether an exception raised by a statement must reach the caller rather
// than count as "no match".
bool MustPropagate(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
  // This cast goes sideways from std::exception to the interface, so a coded exception is
  // recognised whatever class it derives from. One without a code falls through to false.
  if (const auto* coded = dynamic_cast<const IzkCodedException*>(&e)) {
    const TzkErrorCode code = coded->GetErrorCode();
    return code == zkErrNoMemory || code == zkErrTimeout;
  }
  return false;
}

bool FilterIsBlobType(TzkFieldType type) noexcept {
  return type == zktBlob || type == zktBlobMemo || type == zktBlobGraphic || type == zktBlobWideMemo;
}

}  // namespace

// ---- Descriptor -------------------------------------------------------------------------------

const TzkBaseSqlFilterDescriptor::TClass& TzkBaseSqlFilterDescriptor::StaticClassInfo() noexcept {
  // Built on the first call; asking for the parent's info in the initialiser makes sure the parent
  // exists first.
  static const TClass info("TzkBaseSqlFilterDescriptor", &TzkBaseFilterDescriptor::StaticClassInfo());
  return info;
}

const TzkSqlFilterDescriptor::TClass& TzkSqlFilterDescriptor::StaticClassInfo() noexcept {
  // The third argument is the function that makes this class from a stream body; the base class
  // above passes none.
  static const TClass info("TzkSqlFilterDescriptor", &TzkBaseSqlFilterDescriptor::StaticClassInfo(),
                           &TzkSqlFilterDescriptor::CreateFromStreamBody);
  return info;
}

std::unique_ptr<TzkBaseFilterDescriptor> TzkSqlFilterDescriptor::CreateFromStreamBody(TStream& stream) {
  uint8_t head[5];
  if (stream.Read(head, 5) != 5) RaiseIncompatible("SQL filter header is cut off");
  const uint8_t kind = head[0];
  if (kind != zkSqlFilterText8 && kind != zkSqlFilterText16)
    RaiseIncompatible(zkFormat("Unknown SQL filter text kind %d", static_cast<int>(kind)));
  // The four bytes are loaded unsigned and then taken as signed, so FF FF FF FF becomes -1 and is
  // refused by the next check.
  const auto length = static_cast<int32_t>(zkLoadLE32(head + 1));
  if (length < 0) RaiseIncompatible("Negative SQL filter text length");
  // The length comes from the stream: it must fit in what is left before
  // anything is allocated for it.
  const int64_t bytes = static_cast<int64_t>(length) * (kind == zkSqlFilterText16 ? 2 : 1);
  // The position is already past the five header bytes. The needed size is computed in 64 bits:
  // length 2147483647 with two-byte text gives 4294967294, which would not fit an int32_t. Length
  // 10 of kind 2 needs 20 bytes, so 19 left raises.
  const int64_t left = stream.Size() - stream.Position();
  if (bytes > left) RaiseIncompatible("SQL filter text is cut off");

  std::u16string condition;
  if (kind == zkSqlFilterText8) {
    std::string text(static_cast<size_t>(length), '\0');
    // Length 0 is valid and gives an empty condition without touching the stream.
    if (length != 0 && stream.Read(text.data(), bytes) != bytes) RaiseIncompatible("SQL filter text is cut off");
    condition = zkAnsiToWide(text);
  } else {
    std::string raw(static_cast<size_t>(bytes), '\0');
    if (bytes != 0 && stream.Read(raw.data(), bytes) != bytes) RaiseIncompatible("SQL filter text is cut off");
    condition.resize(static_cast<size_t>(length));
    // Each character is put together from its two bytes, low byte first, so the result does not
    // depend on the machine's byte order.
    for (size_t i = 0; i < condition.size(); ++i)
      condition[i] = static_cast<char16_t>(zkLoadLE16(reinterpret_cast<const uint8_t*>(raw.data()) + 2 * i));
  }
  auto descriptor = std::make_unique<TzkSqlFilterDescriptor>();
  descriptor->SetCondition(condition);
  return descriptor;
}

// The condition is held as UTF-16 whatever it was read from, so a kind 1 stream that is read and
// written again comes out as kind 2. For "a=1" the body is 02, 03 00 00 00 and six text bytes,
// eleven in all.
TzkErrorCode TzkSqlFilterDescriptor::WriteToStream(TStream& stream) const {
  WriteStreamHeader(stream);
  uint8_t head[5];
  head[0] = zkSqlFilterText16;
  // Counts UTF-16 units, not bytes; a surrogate pair counts as two.
  zkStoreLE32(head + 1, static_cast<uint32_t>(condition_.size()));
  stream.WriteBuffer(head, 5);
  std::string raw(condition_.size() * 2, '\0');
  for (size_t i = 0; i < condition_.size(); ++i)
    zkStoreLE16(reinterpret_cast<uint8_t*>(raw.data()) + 2 * i, static_cast<uint16_t>(condition_[i]));
  if (!raw.empty()) stream.WriteBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  return 0;
}

// ---- Statement --------------------------------------------------------------------------------

TzkBaseSqlFilterStatement::TzkBaseSqlFilterStatement(IzkFieldsSource* fieldsSource, std::u16string_view)
    : fieldsSource_(fieldsSource) {}

TzkBaseSqlFilterStatement::~TzkBaseSqlFilterStatement() = default;

bool TzkBaseSqlFilterStatement::Evaluate(const void* record) {
  // Holds a reference to record_, so the pointer is reset on a normal return, a swallowed
  // exception and a rethrow alike, and never outlasts the call. A nested Evaluate on the same
  // statement would also clear the outer call's record.
  struct Clear {
    const void*& r;
    ~Clear() { r = nullptr; }
  } clear{record_};
  record_ = record;
  try {
    return Match();
  } catch (const std::exception& e) {
    // A bare throw keeps the original exception object and its dynamic type. Anything not derived
    // from std::exception is not caught here and passes through.
    if (MustPropagate(e)) throw;
    return false;
  }
}

int32_t TzkBaseSqlFilterStatement::GetFieldInfo(std::string_view name, TzkFieldType& type, int32_t& units,
                                                int32_t& decimals, TzkLocaleDescriptor*& locale) const {
  // On every negative answer the output arguments are left as the caller had them, since they are
  // assigned only after the last check.
  IzkFieldsSource* source = fieldsSource_.Get();
  if (!source) return -1;
  const int32_t index = source->GetFieldIndex(name);
  if (index < 0) return index;
  IzkFieldInfo* info = source->GetFieldInfo(index);
  if (!info) return -1;
  if (FilterIsBlobType(info->GetFieldType()) && !source->GetServesBlobs()) return -1;
  type = info->GetFieldType();
  units = info->GetUnits();
  decimals = info->GetDecimals();
  locale = info->GetLocaleDescriptor();
  return index;
}

void TzkBaseSqlFilterStatement::GetCurrentFieldValue(int32_t field, TzkVariant& value) const {
  // Reset first, so an early return cannot leave a value from an earlier record in the caller's
  // variant.
  value = TzkVariant();
  if (!record_ || !fieldsSource_) return;
  fieldsSource_->ReadFieldAsVariant(record_, field, value);
}

bool zkInstallSqlFilterStatementFactory(TzkSqlFilterStatementFactory factory) noexcept {
  // A failed exchange overwrites its first argument, hence the local copy. Null is refused because
  // exchanging null for null in an empty slot would report success.
  TzkSqlFilterStatementFactory expected = nullptr;
  return factory != nullptr && gStatementFactory.compare_exchange_strong(expected, factory);
}

bool zkRemoveSqlFilterStatementFactory(TzkSqlFilterStatementFactory factory) noexcept {
  TzkSqlFilterStatementFactory expected = factory;
  return factory != nullptr && gStatementFactory.compare_exchange_strong(expected, nullptr);
}

TzkSqlFilterStatementFactory zkGetSqlFilterStatementFactory() noexcept { return gStatementFactory.load(); }

// ---- Engine -----------------------------------------------------------------------------------

const TzkBaseSqlFilterEngine::TClass& TzkBaseSqlFilterEngine::StaticClassInfo() noexcept {
  static const TClass info("TzkBaseSqlFilterEngine", &TzkBaseFilterEngine::StaticClassInfo());
  return info;
}

const TzkSqlFilterEngine::TClass& TzkSqlFilterEngine::StaticClassInfo() noexcept {
  static const TClass info(
      "TzkSqlFilterEngine", &TzkBaseSqlFilterEngine::StaticClassInfo(),
      &zkConstruct<TzkSqlFilterEngine, TzkBaseFilterEngine, const TzkBaseFilterDescriptor*, IzkFieldsSource*>);
  return info;
}

TzkSqlFilterEngine::TzkSqlFilterEngine(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource)
    : TzkBaseSqlFilterEngine(descriptor, fieldsSource) {
  const auto* own = dynamic_cast<const TzkBaseSqlFilterDescriptor*>(descriptor);
  zkAssert(own != nullptr, "SQL filter engine needs an SQL filter descriptor");
  condition_ = own->GetCondition();
  // The slot is read once into a local, so the test and the call use the same factory even if it
  // is removed in between.
  const TzkSqlFilterStatementFactory factory = zkGetSqlFilterStatementFactory();
  if (!factory) throw EzkSqlFilterEngineException(zkErrNotSupported, zkStdTextPlaceholder);
  // The statement is given the engine's own copy of the text, not the descriptor's. That copy is
  // declared before statement_, so it is destroyed after the statement.
  statement_ = factory(fieldsSource, condition_);
}

TzkSqlFilterEngine::~TzkSqlFilterEngine() = default;

std::unique_ptr<TzkBaseFilterDescriptor> TzkSqlFilterEngine::CreateDescriptor() const {
  return std::make_unique<TzkSqlFilterDescriptor>(condition_);
}

bool TzkSqlFilterEngine::Match(const void* buffer) const {
  if (!GetActive() || buffer == nullptr) return true;
  // Reached when the factory returned no statement; the failure then shows at the first record
  // tested while active, not in the constructor.
  if (!statement_) throw EzkSqlFilterEngineException(zkErrNotSupported, zkStdTextPlaceholder);
  return statement_->Evaluate(buffer);
}

// ---- Registration -----------------------------------------------------------------------------

void zksdRegisterFilterEngineSQL() {
  // The old count is tested: the first call sees 0 and registers, later ones only add to the
  // count.
  if (gFilterEngineSQLRegistrations++ > 0) return;
  TzkBaseRegisterableDescriptor::RegisterDescriptorClass<TzkSqlFilterDescriptor>();
  TzkBaseRegisterableEngine::RegisterEngineClass<TzkSqlFilterEngine>();
}

void zksdUnregisterFilterEngineSQL() {
  // The zero test comes first so that an unmatched call cannot take the count below zero. After
  // two registers, the first unregister leaves 1 and returns; the second reaches 0 and removes the
  // classes, in reverse order of registration.
  if (gFilterEngineSQLRegistrations == 0 || --gFilterEngineSQLRegistrations > 0) return;
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkSqlFilterEngine>();
  TzkBaseRegisterableDescriptor::UnregisterDescriptorClass<TzkSqlFilterDescriptor>();
}
