/*
 * Keeps the links between tables intact while records are inserted, modified or deleted through an
 * own cursor. An event passes an action mask and goes to each reference engine, which maps fields
 * of the changed record into a key of the target table, sets an index range there and runs its
 * actions on that range: they look for records, change them or delete them. Source engines do the
 * mapping, a target cursor engine opens the table on demand, and the record buffers and the range
 * are shared, so a range must be set before an action runs. Engine classes must be registered
 * before engines are created.
 */
#include "zksrRefIntegrityEngine.h"

#include <mutex>

#include "zkllBde.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"
#include "zksdDefaultValues.h"
#include "zksdMappingStartupInternal.h"

namespace {

// Held for the whole of a registration or unregistration, so that a second start returns after the
// classes are in place, not while the first is still adding them.
std::mutex gRefIntegrityEngineMutex;
// Starts not yet matched by a stop. The step from 0 to 1 registers the classes and the step from 1
// to 0 removes them.
int gRefIntegrityEngineStarts = 0;  // guarded by gRefIntegrityEngineMutex

// Reference checks nested on this thread (cascades recurse through cursors).
thread_local int32_t gNesting = 0;

// Counts one Notify call for as long as the object lives. The destructor also runs when an
// exception leaves the call, so the depth cannot stay too high. Copying is barred because a copy
// would count down without having counted up.
class TzkNestingScope {
 public:
  TzkNestingScope() noexcept { ++gNesting; }
  ~TzkNestingScope() { --gNesting; }
  TzkNestingScope(const TzkNestingScope&) = delete;
  TzkNestingScope& operator=(const TzkNestingScope&) = delete;
};

// Errors travel in two ways here: as returned codes with a parked message, and as exceptions from
// these two helpers. Notify does not catch the exceptions, so its callers can meet both.
[[noreturn]] void Raise(TzkErrorCode code) { throw EzkRefIntegrityEngineException(code); }
[[noreturn]] void RaiseText(TzkErrorCode code, std::string_view text) {
  throw EzkRefIntegrityEngineException(code, text);
}

// The engine class of a descriptor: cached in it after the first lookup.
template <class Root, class Descriptor, class... Args>
std::unique_ptr<Root> CreateEngine(const Descriptor& descriptor, std::string_view family, Args&&... args) {
  // The cast is unchecked, so a descriptor may be used with one engine family only. The cached
  // pointer stays good after the classes are unregistered, because the class records are
  // function-local statics.
  const auto* cls = static_cast<const typename Root::TClass*>(descriptor.GetCachedEngineClass());
  if (!cls) {
    const std::string name = zkReplaceDescriptorName(descriptor.ClassName(), "Engine");
    cls = TzkBaseRegisterableEngine::FindEngineClass<Root>(name);
    // A class that is registered but has no factory counts as unknown, so the call through the
    // factory below never meets a null one.
    if (!cls || !cls->Factory()) {
      RaiseText(zkErrUnknownSubEngine, zkFormat("Unknown %s engine: \"%s\"", family, name));
    }
    // Cached after the checks, so a failed lookup leaves no trace and is tried again for the next
    // engine.
    descriptor.SetCachedEngineClass(cls);
  }
  return cls->Factory()(std::forward<Args>(args)...);
}

// The second parameter is the last valid index, not a count: with highIndex 0 there is one
// argument, and asking for index 1 gives null. An argument of another kind gives null too, so
// callers have one test for all these cases.
const void* PointerArg(const TzkNotifyArg* args, int32_t highIndex, int32_t index) noexcept {
  if (!args || index > highIndex || args[index].kind != TzkNotifyArgKind::Pointer) return nullptr;
  return args[index].pointer;
}

// Takes a braced list so that the action table below can pass its sets as macro arguments; empty
// braces give the empty set.
TzkRefActionSet SetOf(std::initializer_list<int32_t> actions) {
  TzkRefActionSet set;
  for (int32_t action : actions) set.Add(action);
  return set;
}

}  // namespace

// The depth of the calling thread alone: 0 outside a reference check, 1 inside the first, 2 inside
// a check that a cascade of the first set off.
int32_t zkRefIntegrityNesting() noexcept { return gNesting; }

// ---- Family records ------------------------------------------------------------------------

#define ZK_DEFINE_REF_FAMILY(Class, Factory)                                 \
  const Class::TClass& Class::StaticClassInfo() noexcept {                   \
    static const TClass info(#Class, &TzkBaseRegisterableEngine::StaticClassInfo()); \
    return info;                                                             \
  }                                                                          \
  TzkRegistryVariable<Factory>& Class::RegistryVariable() noexcept {         \
    static TzkRegistryVariable<Factory> registry;                            \
    return registry;                                                         \
  }
// The record is a local static, built at the first call. Its initializer calls the root's
// function, so the root's record exists before that of the derived class, whatever the order of
// static initialization among source files. The variable arguments are the constructor's parameter
// types.
#define ZK_DEFINE_REF_CLASS(Class, Root, ...)                                                 \
  const Root::TClass& Class::StaticClassInfo() noexcept {                                   \
    static const Root::TClass info(#Class, &Root::StaticClassInfo(), &zkConstruct<Class, Root, __VA_ARGS__>); \
    return info;                                                                            \
  }

// The roots are given no factory, unlike the concrete classes after them, whose records carry the
// function that constructs the engine.
ZK_DEFINE_REF_FAMILY(TzkBaseRefIntegrityEngine, TzkRefIntegrityEngineFactory)
ZK_DEFINE_REF_FAMILY(TzkBaseTargetCursorEngine, TzkTargetCursorEngineFactory)
ZK_DEFINE_REF_FAMILY(TzkBaseSourceEngine, TzkSourceEngineFactory)
ZK_DEFINE_REF_FAMILY(TzkBaseActionEngine, TzkActionEngineFactory)

ZK_DEFINE_REF_CLASS(TzkRefIntegrityEngine, TzkBaseRefIntegrityEngine, const TzkRefIntegrityDescriptor&,
                    TzkAbstractCursor&)
ZK_DEFINE_REF_CLASS(TzkCloneTargetCursorEngine, TzkBaseTargetCursorEngine, TzkReferenceEngine&,
                    const TzkBaseTargetCursorDescriptor&)
ZK_DEFINE_REF_CLASS(TzkTableTargetCursorEngine, TzkBaseTargetCursorEngine, TzkReferenceEngine&,
                    const TzkBaseTargetCursorDescriptor&)
ZK_DEFINE_REF_CLASS(TzkRelativeTargetCursorEngine, TzkBaseTargetCursorEngine, TzkReferenceEngine&,
                    const TzkBaseTargetCursorDescriptor&)
ZK_DEFINE_REF_CLASS(TzkFieldSourceEngine, TzkBaseSourceEngine, TzkReferenceEngine&, const TzkBaseSourceDescriptor&)

// The reference family's one class is its root.
const TzkReferenceEngine::TClass& TzkReferenceEngine::StaticClassInfo() noexcept {
  // This class is root and concrete class in one, so its record needs a factory but has the common
  // engine base as its parent. The class macro would not do: it asks the root for its record,
  // which here would enter this same initializer again.
  static const TClass info("TzkReferenceEngine", &TzkBaseRegisterableEngine::StaticClassInfo(),
                           &zkConstruct<TzkReferenceEngine, TzkReferenceEngine, TzkRefIntegrityEngine&,
                                        const TzkReferenceDescriptor&>);
  return info;
}
TzkRegistryVariable<TzkReferenceEngineFactory>& TzkReferenceEngine::RegistryVariable() noexcept {
  static TzkRegistryVariable<TzkReferenceEngineFactory> registry;
  return registry;
}

// ---- Referential-integrity engines ------------------------------------------------------

TzkBaseRefIntegrityEngine::~TzkBaseRefIntegrityEngine() = default;

std::unique_ptr<TzkBaseRefIntegrityEngine> TzkBaseRefIntegrityEngine::CreateForTable(const TzkBaseTableDescriptor& table,
                                                                                   TzkAbstractCursor& cursor) {
  return CreateForDescriptor(zkFindRefIntegrityDescriptor(table), cursor);
}

std::unique_ptr<TzkBaseRefIntegrityEngine> TzkBaseRefIntegrityEngine::CreateForDescriptor(
    const TzkRefIntegrityDescriptor* descriptor, TzkAbstractCursor& cursor) {
  // No descriptor means no engine. CreateForTable hands on whatever its lookup finds, so callers
  // of both must be ready for a null result.
  if (!descriptor) return nullptr;
  // Looked up by name on each call; the cache that CreateEngine keeps in the descriptor is not
  // used for this family.
  const std::string name = zkReplaceDescriptorName(descriptor->ClassName(), "Engine");
  const TClass* cls = FindEngineClass<TzkBaseRefIntegrityEngine>(name);
  if (!cls || !cls->Factory()) {
    RaiseText(zkErrUnknownSubEngine, zkFormat("Unknown %s engine: \"%s\"", "RefIntegrity", name));
  }
  return cls->Factory()(*descriptor, cursor);
}

TzkRefIntegrityEngine::TzkRefIntegrityEngine(const TzkRefIntegrityDescriptor& descriptor, TzkAbstractCursor& cursor)
    : descriptor_(descriptor), cursor_(cursor) {
  // Each reference registers its action bits in this object while it is being built, so the mask
  // must be ready before this loop. Building the actions can also switch the own cursor to
  // implicit transactions.
  for (int32_t i = 0; i < descriptor.GetReferenceCount(); ++i) {
    references_.push_back(TzkReferenceEngine::CreateForDescriptor(*this, *descriptor.GetReference(i)));
  }
}

// Takes the references down last to first, the reverse of their creation. The standard leaves the
// order open when a vector destroys its own elements, hence the loop.
TzkRefIntegrityEngine::~TzkRefIntegrityEngine() {
  while (!references_.empty()) references_.pop_back();
}

// The test of `when` protects the index into the mask, which has one set for each of the two
// phases; another value just answers false.
bool TzkRefIntegrityEngine::Acts(int32_t when, int32_t action) const noexcept {
  return (when == 0 || when == 1) && actionMask_[static_cast<size_t>(when)].Has(action);
}

void TzkRefIntegrityEngine::AddActionBit(int32_t when, int32_t action) noexcept {
  if (when == 0 || when == 1) actionMask_[static_cast<size_t>(when)].Add(action);
}

TzkErrorCode TzkRefIntegrityEngine::Notify(int32_t action, int32_t when, int32_t highIndex,
                                           const TzkNotifyArg* args) {
  // An event that no action asked for ends here, before a target table is opened or a key is
  // built.
  if (!Acts(when, action)) return 0;
  // Runs from the last reference to the first: with three references the indexes are 2, 1, 0, and
  // with none the body is skipped. The decrement sits in the condition because an unsigned index
  // cannot go below zero. The first error ends the walk, so the remaining references are not
  // asked.
  for (size_t i = references_.size(); i-- > 0;) {
    if (TzkErrorCode code = references_[i]->Notify(action, when, highIndex, args)) return code;
  }
  return 0;
}

// ---- Reference engines ------------------------------------------------------------------

std::unique_ptr<TzkReferenceEngine> TzkReferenceEngine::CreateForDescriptor(TzkRefIntegrityEngine& parent,
                                                                            const TzkReferenceDescriptor& descriptor) {
  return CreateEngine<TzkReferenceEngine>(descriptor, "Reference", parent, descriptor);
}

TzkReferenceEngine::TzkReferenceEngine(TzkRefIntegrityEngine& parent, const TzkReferenceDescriptor& descriptor)
    : parent_(parent), descriptor_(descriptor) {
  // This makes the engine object but opens no table; GetCursor does that when a check first needs
  // the target.
  targetCursor_ = TzkBaseTargetCursorEngine::CreateForDescriptor(*this, descriptor.GetTargetCursor());
  for (int32_t i = 0; i < descriptor.GetSourceCount(); ++i) {
    sources_.push_back(TzkBaseSourceEngine::CreateForDescriptor(*this, *descriptor.GetSource(i)));
  }
  for (int32_t i = 0; i < descriptor.GetActionCount(); ++i) {
    actions_.push_back(TzkBaseActionEngine::CreateForDescriptor(*this, *descriptor.GetAction(i)));
  }
  // Must come last, since it walks the finished list of actions.
  RegisterActions();
}

// The sources go first because their field mappers were created with a pointer to the target
// cursor, which the last line gives up.
TzkReferenceEngine::~TzkReferenceEngine() {
  sources_.clear();
  actions_.clear();
  targetCursor_.reset();
}

void TzkReferenceEngine::RegisterActions() {
  for (const auto& action : actions_) {
    RegisterActionSet(*action, action->GetBeforeActions(), zkRefWhenBefore);
    RegisterActionSet(*action, action->GetAfterActions(), zkRefWhenAfter);
  }
}

// Files the action under each phase and event it asked for. TargetRequired, for example, lands in
// the after lists of both insert and modify. The lists hold plain pointers into `actions_` and
// keep the descriptor's order, which is the order in which Notify runs them.
void TzkReferenceEngine::RegisterActionSet(TzkBaseActionEngine& action, const TzkRefActionSet& set, int32_t when) {
  for (int32_t a = 0; a < zkRefActionCount; ++a) {
    if (!set.Has(a)) continue;
    lists_[static_cast<size_t>(when)][static_cast<size_t>(a)].push_back(&action);
    // Tells the parent as well; without this bit its Notify would drop the event before it gets
    // here.
    parent_.AddActionBit(when, a);
  }
}

// Can open the table and therefore raise; the result may be relied on only while a use of the
// target cursor is held.
TzkAbstractCursor& TzkReferenceEngine::TargetCursor() const { return targetCursor_->GetCursor(); }

// Gathers what a check needs from the open target table: its fields, two record buffers, the key
// and the prepared sources. It is called at the start of each lookup because a release request may
// have closed the cursor since the last one; when nothing changed it returns at once.
void TzkReferenceEngine::Prepare() {
  if (prepared_) return;
  try {
    TzkAbstractCursor& cursor = targetCursor_->GetCursor();
    const TzkBaseTableDescriptor* table = cursor.GetTableDescriptor();
    targetFields_ = table->GetFieldsDescriptor();
    // Both buffers hold a whole target record. They serve as start and end of a range in
    // FindTarget and as new and old key in KeysDiffer, and UpdateLoop reads target records into
    // the first.
    const auto length = static_cast<size_t>(targetFields_->GetRecordLength());
    buffer1_.assign(length, 0);
    buffer2_.assign(length, 0);
    const TzkMainIndicesDescriptor* indices = table->GetIndicesDescriptor();
    const TzkIndexDescriptor* index = indices ? indices->FindIndex(descriptor_.GetTargetIndex()) : nullptr;
    if (!index) RaiseText(zkErrIndexNotFound, zkStdTextPlaceholder);
    const TzkBaseKeyDescriptor* key = index->GetKeyDescriptor();
    // The class is tested before the cast below, which itself checks nothing.
    if (!key || !key->IsOfClass(TzkCompKeyDescriptor::StaticClassInfo())) {
      RaiseText(zkErrInvalidIndexDescriptor, "A composite index is required");
    }
    targetKey_ = static_cast<const TzkCompKeyDescriptor*>(key);
    // An index with more fields than the reference is fine: two sources on a three-field index use
    // its first two fields. One with fewer is refused, as the loop below would ask for a key field
    // beyond the last.
    if (targetKey_->GetKeyFieldCount() < GetSourceCount()) {
      RaiseText(zkErrInvalidDescriptor, "The reference descriptor has more fields than the target index.");
    }
    for (int32_t i = 0; i < GetSourceCount(); ++i) {
      // Source i feeds key field i, so the order of the sources in the descriptor must be the
      // order of the fields in the index.
      sources_[static_cast<size_t>(i)]->Prepare(targetKey_->GetKeyField(i)->GetFieldNumber(), cursor);
    }
    // Set when all steps have succeeded; a failure on the way goes through Unprepare, which copes
    // with sources that were not reached.
    prepared_ = true;
  } catch (...) {
    Unprepare();
    throw;
  }
}

// Drops all that points into the target table but not the cursor itself. It is called when Prepare
// fails and by ReleaseCursor, there on another session's thread, and must not throw.
void TzkReferenceEngine::Unprepare() noexcept {
  prepared_ = false;
  for (const auto& source : sources_) source->Unprepare();
  targetKey_ = nullptr;
  targetFields_ = nullptr;
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<uint8_t>().swap(buffer1_);
  std::vector<uint8_t>().swap(buffer2_);
}

// Wipes what an earlier check left behind, such as a whole target record read by UpdateLoop. Needs
// the prepared state, since the field descriptor is null without it.
void TzkReferenceEngine::ResetBuffers() {
  targetFields_->InitRecord(buffer1_.data());
  targetFields_->InitRecord(buffer2_.data());
}

// Builds the target key from a record and limits the target cursor to the records with that key.
// Answers false when a null field switches the check off; no new range is set then, so the caller
// must not run an action. `keyHasNull` tells of a null field that does not switch it off.
bool TzkReferenceEngine::FindTarget(const void* record, bool& keyHasNull) {
  Prepare();
  ResetBuffers();
  keyHasNull = false;
  for (const auto& source : sources_) {
    bool isNull = false;
    // The first argument tells a source what the copy is for: 0 the start of a range, 1 its end, 2
    // a comparison, 3 a cascaded change. The field source ignores it, so with field sources both
    // bounds hold the same key and the range covers equal keys.
    if (TzkErrorCode code = source->CopyToTarget(0, buffer1_.data(), isNull, record)) Raise(code);
    if (TzkErrorCode code = source->CopyToTarget(1, buffer2_.data(), isNull, record)) Raise(code);
    if (isNull) {
      if (source->GetDescriptor().GetNullDisablesCheck()) return false;
      keyHasNull = true;
    }
  }
  // Both bounds count as many key fields as there are sources, so further fields of a longer index
  // do not narrow the range.
  TzkCursorRangeBound start{GetSourceCount(), 0, true, buffer1_.data(), false};
  TzkCursorRangeBound end{GetSourceCount(), 0, true, buffer2_.data(), false};
  if (TzkErrorCode code = TargetCursor().SetRange(start, end)) Raise(code);
  return true;
}

// Compares the two keys after mapping them to the target's field types, and with the target
// index's own comparison. A change that the index treats as equal is therefore no change of key.
// This overwrites both buffers and sets no range, so FindTarget has to follow before an action
// runs.
bool TzkReferenceEngine::KeysDiffer(const void* newRecord, const void* oldRecord) {
  Prepare();
  ResetBuffers();
  for (const auto& source : sources_) {
    bool isNull = false;
    if (TzkErrorCode code = source->CopyToTarget(2, buffer1_.data(), isNull, newRecord)) Raise(code);
    if (TzkErrorCode code = source->CopyToTarget(2, buffer2_.data(), isNull, oldRecord)) Raise(code);
  }
  int32_t result = 0;
  if (TzkErrorCode code =
          TargetCursor().CompareKeys(GetSourceCount(), 0, result, buffer2_.data(), false, buffer1_.data(), false)) {
    Raise(code);
  }
  // The sign depends on the order in which the buffers were passed; just zero or not zero matters.
  return result != 0;
}

// Answers 0 both when all actions succeed and when the check does not apply, and otherwise a code
// with a parked message. Parameters are checked first, then the nesting depth; after that the
// range is set and the actions run on it.
TzkErrorCode TzkReferenceEngine::Notify(int32_t action, int32_t when, int32_t highIndex, const TzkNotifyArg* args) {
  // These two tests keep the indexes into the lists below within bounds.
  if (when != 0 && when != 1) return 0;
  if (action < 0 || action >= zkRefActionCount) return 0;
  const auto& list = lists_[static_cast<size_t>(when)][static_cast<size_t>(action)];
  if (list.empty()) return 0;

  // The record buffers this action passes, checked before anything reads
  // them.
  const void* newRecord = nullptr;
  const void* oldRecord = nullptr;
  // The place of a record differs by event: an insert has the new one at index 1, a modify the new
  // one at 0 and the old one at 1, a delete the old one at 0. So an insert with highIndex 0 is
  // refused, while a delete with it is accepted.
  switch (action) {
    case zkRefActionInsert:
      newRecord = PointerArg(args, highIndex, 1);
      if (!newRecord) return EzkBaseException::ParkError(zkErrInvalidParameter, zkStdTextPlaceholder);
      break;
    case zkRefActionModify:
      newRecord = PointerArg(args, highIndex, 0);
      oldRecord = PointerArg(args, highIndex, 1);
      if (!newRecord || !oldRecord) return EzkBaseException::ParkError(zkErrInvalidParameter, zkStdTextPlaceholder);
      break;
    case zkRefActionDelete:
      oldRecord = PointerArg(args, highIndex, 0);
      if (!oldRecord) return EzkBaseException::ParkError(zkErrInvalidParameter, zkStdTextPlaceholder);
      break;
    // An event that has actions registered but no known record layout is refused, not passed over
    // in silence.
    default:
      return EzkBaseException::ParkError(zkErrNotSupported, zkStdTextPlaceholder);
  }

  // The use keeps a release request of another thread away from the
  // prepared state (MakeError reads it too).
  TzkNestingScope nesting;
  // Taken before Prepare can run: from here on ReleaseCursor finds a count above zero and leaves
  // the cursor and the buffers alone.
  targetCursor_->AcquireUse();
  // Gives the use back on each way out, including exceptions raised by the lookups. It is set up
  // after AcquireUse, so a use that was not obtained is not given back.
  struct TUse {
    TzkBaseTargetCursorEngine& engine;
    ~TUse() { engine.ReleaseUse(); }
  } use{*targetCursor_};
  // The depth already includes this call: with a limit of n, n nested checks run and the next one
  // is refused. It counts across all tables of the thread, which stops cascades that run in a
  // circle.
  if (gNesting > zkMaxRefIntegrityNesting) {
    EzkBaseException::SetParkedError(
        zkErrNoMemory, zkFormat("Referential integrity actions nested more than %d levels deep", zkMaxRefIntegrityNesting));
    return MakeError(zkErrNoMemory);
  }

  bool keyHasNull = false;
  bool useNew = false;
  switch (action) {
    case zkRefActionInsert:
      if (!FindTarget(newRecord, keyHasNull)) return 0;
      break;
    case zkRefActionDelete:
      if (!FindTarget(oldRecord, keyHasNull)) return 0;
      break;
    default:  // modify
      if (when == zkRefWhenBefore) {
        useNew = true;
        if (!FindTarget(newRecord, keyHasNull)) return 0;
      } else {
        // A modify that leaves the key as it was cannot break a link, so no action runs.
        if (!KeysDiffer(newRecord, oldRecord)) return 0;
        // Starts with the record the first action wants, which saves a second lookup when all
        // actions agree.
        useNew = list.front()->UsesNewRecord();
        if (!FindTarget(useNew ? newRecord : oldRecord, keyHasNull)) return 0;
      }
      break;
  }

  for (TzkBaseActionEngine* engine : list) {
    if (keyHasNull && engine->GetDescriptor().GetNullDisablesAction()) continue;
    // The range belongs to one record, so it is set again when the next action wants the other.
    // With CascadeModify followed by TargetRequired, the first runs on the old key and the second
    // on the new one.
    if (action == zkRefActionModify && engine->UsesNewRecord() != useNew) {
      useNew = !useNew;
      if (!FindTarget(useNew ? newRecord : oldRecord, keyHasNull)) return 0;
    }
    // The first failing action ends the list; MakeError adds the names of tables and fields to its
    // message.
    if (TzkErrorCode code = engine->Execute(action, when, highIndex, args)) return MakeError(code);
  }
  return 0;
}

// Wraps the parked message in one that names both sides and parks it again, for example
// "Referential Integrity Violation. a(x, y) -> b(p, q): text". The code comes back unchanged, so
// callers can return the result directly.
TzkErrorCode TzkReferenceEngine::MakeError(TzkErrorCode code) {
  TzkErrorCode parkedCode = 0;
  std::string message;
  EzkBaseException::GetParkedError(parkedCode, message);
  // A parked text is used if it was parked for this very code; a text left over from another error
  // must not be blamed on this one. When a nested check failed with the same code, its whole
  // message is kept at the end of the new one.
  if (parkedCode != code || message.empty()) message = std::string(zkStdTextPlaceholder);

  // The names are read without letting a failure hide the violation.
  std::string ownTable;
  if (GetOwnCursor().GetTableName(ownTable) != 0) ownTable.clear();
  std::string targetTable;
  try {
    targetTable = descriptor_.GetTargetCursor().GetTableName();
  } catch (const EzkBaseException&) {
    targetTable.clear();
  }
  std::string sourceNames;
  std::string targetNames;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (i > 0) {
      sourceNames += ", ";
      targetNames += ", ";
    }
    // A source whose name cannot be read adds nothing, but its comma is already there, so the two
    // lists still match place by place.
    try {
      sourceNames += sources_[i]->GetSourceName();
    } catch (const EzkBaseException&) {
    }
    targetNames += sources_[i]->GetTargetName();
  }
  EzkBaseException::SetParkedError(code, "Referential Integrity Violation. " + ownTable + "(" + sourceNames +
                                             ") -> " + targetTable + "(" + targetNames + "): " + message);
  return code;
}

// ---- Target cursor engines -------------------------------------------------------------

std::unique_ptr<TzkBaseTargetCursorEngine> TzkBaseTargetCursorEngine::CreateForDescriptor(
    TzkReferenceEngine& parent, const TzkBaseTargetCursorDescriptor& descriptor) {
  return CreateEngine<TzkBaseTargetCursorEngine>(descriptor, "TargetCursor", parent, descriptor);
}

TzkBaseTargetCursorEngine::TzkBaseTargetCursorEngine(TzkReferenceEngine& parent,
                                                     const TzkBaseTargetCursorDescriptor& descriptor)
    : parent_(parent), descriptor_(descriptor) {}

TzkBaseTargetCursorEngine::~TzkBaseTargetCursorEngine() {
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  {
    TzkPadlockGuard guard(padlock_);
    cursor = std::move(cursor_);
  }
  // Freed outside the padlock; a release request meanwhile finds no cursor.
  cursor.reset();
}

// A count, not a flag, because a cascade can lead back to the same engine while the outer check
// still uses it. Each call needs one ReleaseUse.
void TzkBaseTargetCursorEngine::AcquireUse() {
  TzkPadlockGuard guard(padlock_);
  ++useCount_;
}

void TzkBaseTargetCursorEngine::ReleaseUse() noexcept {
  TzkPadlockGuard guard(padlock_);
  --useCount_;
}

// A snapshot: another thread may release the cursor as soon as the padlock is free again.
bool TzkBaseTargetCursorEngine::HasCursor() {
  TzkPadlockGuard guard(padlock_);
  return cursor_ != nullptr;
}

// Opens the target cursor at the first call and returns the same one until it is released. The
// reference stays good while the caller holds a use; without one, a release request may free the
// cursor at any time.
TzkAbstractCursor& TzkBaseTargetCursorEngine::GetCursor() {
  {
    TzkPadlockGuard guard(padlock_);
    if (cursor_) return *cursor_;
  }
  // The padlock is not held while the table is opened. A release request in that time finds
  // `cursor_` empty and answers false. If a step below raises, this local owner frees the
  // half-prepared cursor.
  TzkServerObjectPtr<TzkAbstractCursor> opened;
  if (TzkErrorCode code = OpenCursor(parent_.GetOwnCursor(), opened)) Raise(parent_.MakeError(code));
  // Done before the cursor is stored, so that `cursor_` never holds one that is not yet on the
  // reference's index.
  if (TzkErrorCode code = opened->SwitchToIndex(parent_.GetDescriptor().GetTargetIndex(), -1, false)) Raise(code);
  // A cursor the server never asks to close answers 12289: nothing to
  // register then.
  static_cast<void>(opened->SetCloseCallback(this, &CloseCallback));
  TzkPadlockGuard guard(padlock_);
  cursor_ = std::move(opened);
  return *cursor_;
}

// A plain function for the cursor's callback; `data` is the `this` pointer given at registration.
// True means that the cursor was closed.
bool TzkBaseTargetCursorEngine::CloseCallback(void* data, TzkAbstractCursor*) {
  return static_cast<TzkBaseTargetCursorEngine*>(data)->ReleaseCursor();
}

// Closes the cursor on request if no check is using it. False means that it was kept, because the
// padlock was taken, a use is open, or there was no cursor.
bool TzkBaseTargetCursorEngine::ReleaseCursor() {
  // Runs on another session's thread: never wait.
  if (!padlock_.TryLock()) return false;
  TzkServerObjectPtr<TzkAbstractCursor> cursor;
  if (useCount_ == 0 && cursor_) {
    // Must come before the cursor goes: the prepared state holds pointers to its table's
    // descriptors, and the mappers were created with it. The next check prepares everything anew.
    parent_.Unprepare();
    cursor = std::move(cursor_);
  }
  padlock_.Unlock();
  // Noted before the reset, which empties the pointer; the cursor itself is freed after the
  // padlock has been given up.
  const bool released = cursor != nullptr;
  cursor.reset();
  return released;
}

// For references of a table to itself: the target is the own cursor's table, reached through a
// second cursor, so the ranges set for checks do not disturb the position of the own one.
TzkErrorCode TzkCloneTargetCursorEngine::OpenCursor(TzkAbstractCursor& ownCursor,
                                                    TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  return ownCursor.CloneCursorWholeTable(zkOpenReadWrite, cursor);
}

TzkErrorCode TzkTableTargetCursorEngine::OpenCursor(TzkAbstractCursor& ownCursor,
                                                    TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  // The unchecked cast relies on the engine class having been chosen by the descriptor's class
  // name; the same holds for the casts in the other target and source engines.
  const auto& target = static_cast<const TzkTableTargetCursorDescriptor&>(GetDescriptor());
  return ownCursor.GetDatabase()->OpenCursor(cursor, target.GetTableName(), false, ownCursor.GetTimeout(),
                                             zkShareShared, zkOpenReadWrite, target.GetPassword());
}

TzkErrorCode TzkRelativeTargetCursorEngine::OpenCursor(TzkAbstractCursor& ownCursor,
                                                       TzkServerObjectPtr<TzkAbstractCursor>& cursor) {
  const std::string& path = static_cast<const TzkRelativeTargetCursorDescriptor&>(GetDescriptor()).GetPath();
  std::string name;
  const TzkErrorCode code =
      !path.empty() && path[0] == '.' ? ownCursor.GetTableName(name) : ownCursor.GetRootTableName(name);
  if (code) return code;
  std::string password;
  // The target is opened with the own table's password, while the table variant above takes one
  // from its descriptor.
  if (TzkErrorCode passwordCode = ownCursor.GetTablePassword(password)) return passwordCode;
  return ownCursor.GetDatabase()->OpenCursor(cursor, name + ":" + path, true, ownCursor.GetTimeout(), zkShareShared,
                                             zkOpenReadWrite, password);
}

// ---- Source engines ------------------------------------------------------------------------

std::unique_ptr<TzkBaseSourceEngine> TzkBaseSourceEngine::CreateForDescriptor(TzkReferenceEngine& parent,
                                                                              const TzkBaseSourceDescriptor& descriptor) {
  return CreateEngine<TzkBaseSourceEngine>(descriptor, "Source", parent, descriptor);
}

TzkBaseSourceEngine::TzkBaseSourceEngine(TzkReferenceEngine& parent, const TzkBaseSourceDescriptor& descriptor)
    : parent_(parent), descriptor_(descriptor), sourceFields_(descriptor.FindRelatedOf<TzkFieldsDescriptor>()) {}

TzkBaseSourceEngine::~TzkBaseSourceEngine() = default;

// Notes where in the target record this source writes. The field descriptor belongs to the open
// target table, so Unprepare has to drop it before the cursor is closed.
void TzkBaseSourceEngine::Prepare(int32_t targetFieldIndex, TzkAbstractCursor& targetCursor) {
  targetFields_ = targetCursor.GetTableDescriptor()->GetFieldsDescriptor();
  targetFieldOffset_ = targetFields_->GetField(targetFieldIndex)->GetOffset();
  targetFieldIndex_ = targetFieldIndex;
}

void TzkBaseSourceEngine::Unprepare() noexcept {
  targetFields_ = nullptr;
  targetFieldIndex_ = -1;
  targetFieldOffset_ = 0;
}

TzkErrorCode TzkBaseSourceEngine::ClearTarget(int32_t, void* targetRecord) {
  targetFields_->SetFieldNull(targetFieldIndex_, targetRecord, true);
  return 0;
}

TzkErrorCode TzkBaseSourceEngine::DefaultTarget(int32_t, TzkAbstractCursor& targetCursor, void* targetRecord) {
  // A field without a default of its own becomes NULL, also when the
  // table has defaults for other fields (the handler leaves it alone then).
  const TzkDefaultValueHandler* handler = targetCursor.GetDefaultValueHandler();
  if (!handler || !handler->ApplyFieldDefault(targetRecord, targetFieldIndex_)) {
    targetFields_->SetFieldNull(targetFieldIndex_, targetRecord, true);
  }
  return 0;
}

TzkFieldSourceEngine::TzkFieldSourceEngine(TzkReferenceEngine& parent, const TzkBaseSourceDescriptor& descriptor)
    : TzkBaseSourceEngine(parent, descriptor) {}

TzkFieldSourceEngine::~TzkFieldSourceEngine() = default;

std::string TzkFieldSourceEngine::GetSourceName() const {
  return static_cast<const TzkFieldSourceDescriptor&>(descriptor_).GetField()->GetName();
}

// The base version must run first, since it sets the target fields that are read below.
void TzkFieldSourceEngine::Prepare(int32_t targetFieldIndex, TzkAbstractCursor& targetCursor) {
  TzkBaseSourceEngine::Prepare(targetFieldIndex, targetCursor);
  const TzkFieldDescriptor& source = *static_cast<const TzkFieldSourceDescriptor&>(descriptor_).GetField();
  const TzkFieldDescriptor& target = *targetFields_->GetField(targetFieldIndex);
  sourceFieldIndex_ = static_cast<const TzkFieldSourceDescriptor&>(descriptor_).GetFieldNumber();
  targetName_ = target.GetName();
  // No mapper may come back for a pair of field types. That is not an error yet: CopyToTarget
  // reports it when it meets a value that is not null.
  mapper_ = TzkBaseFieldMapper::CreateMapper(source, &parent_.GetOwnCursor(), target, &targetCursor, nullptr);
}

// The mapper was created with both cursors and must be gone before the target cursor is freed.
void TzkFieldSourceEngine::Unprepare() noexcept {
  TzkBaseSourceEngine::Unprepare();
  mapper_.reset();
  sourceFieldIndex_ = -1;
  targetName_.clear();
}

// Copies one field from the changed record into a target record, converting it to the target's
// type. A null source gives a null target and counts as success; `sourceIsNull` speaks of the
// source alone.
TzkErrorCode TzkFieldSourceEngine::CopyToTarget(int32_t, void* targetRecord, bool& sourceIsNull,
                                                const void* sourceRecord) {
  sourceIsNull = sourceFields_->IsFieldNull(sourceFieldIndex_, sourceRecord);
  if (sourceIsNull) {
    targetFields_->SetFieldNull(targetFieldIndex_, targetRecord, true);
    return 0;
  }
  // The null mark is taken off before converting, because in UpdateLoop the target is an existing
  // record whose field may have been null.
  targetFields_->SetFieldNull(targetFieldIndex_, targetRecord, false);
  if (!mapper_) return EzkBaseException::ParkError(zkErrInvalidFieldTransformation, zkStdTextPlaceholder);
  const TzkErrorCode code = mapper_->Convert(sourceFields_->GetFieldDataPtr(sourceFieldIndex_, sourceRecord),
                                             targetFields_->GetFieldDataPtr(targetFieldIndex_, targetRecord));
  // This result is an instruction, not an error: the value has no counterpart in the target type
  // and is stored as null.
  if (code == zkFieldMapStoreNull) {
    targetFields_->SetFieldNull(targetFieldIndex_, targetRecord, true);
    return 0;
  }
  return code;
}

// ---- Action engines -------------------------------------------------------------------------

std::unique_ptr<TzkBaseActionEngine> TzkBaseActionEngine::CreateForDescriptor(TzkReferenceEngine& parent,
                                                                              const TzkBaseActionDescriptor& descriptor) {
  return CreateEngine<TzkBaseActionEngine>(descriptor, "Action", parent, descriptor);
}

TzkBaseActionEngine::TzkBaseActionEngine(TzkReferenceEngine& parent, const TzkBaseActionDescriptor& descriptor)
    : parent_(parent), descriptor_(descriptor) {}

TzkBaseActionEngine::~TzkBaseActionEngine() = default;

TzkErrorCode TzkBaseActionEngine::Execute(int32_t, int32_t, int32_t, const TzkNotifyArg*) { return 0; }

// Asserts that the phase declared for an action in the table below is the one its Execute was
// written for; the two stand in different places and can drift apart.
void TzkBaseActionEngine::CheckCall(int32_t action, int32_t when, int32_t expectedAction, int32_t expectedWhen) const {
  zkAssert(action == expectedAction && when == expectedWhen, "referential-integrity action called out of its phase");
}

// Reads each record of the current range, lets `set` change the field of each source and writes
// the record back. It reuses the first key buffer for the records, so the key that FindTarget
// built there is gone afterwards.
template <class SetField>
TzkErrorCode TzkBaseActionEngine::UpdateLoop(SetField&& set) {
  TzkAbstractCursor& cursor = parent_.TargetCursor();
  void* buffer = parent_.Buffer1();
  if (TzkErrorCode code = cursor.SetToBegin()) return code;
  for (;;) {
    TzkErrorCode code = cursor.Next(true, buffer);
    // The end of the range is the normal way out, also at once when no target record refers to the
    // key.
    if (code == zkErrEndOfTable) return 0;
    if (code) return code;
    for (int32_t i = 0; i < parent_.GetSourceCount(); ++i) {
      if (TzkErrorCode setCode = set(parent_.GetSource(i), buffer)) Raise(setCode);
    }
    code = cursor.Modify(buffer, true);
    if (code) {
      // The lock release must not replace the modify's message.
      TzkErrorCode parked = 0;
      std::string message;
      EzkBaseException::GetParkedError(parked, message);
      static_cast<void>(cursor.ReleaseRecordLock(false));  // the modify's code is what counts
      EzkBaseException::SetParkedError(parked, message);
      return code;
    }
  }
}

// Tells whether the range holds at least one record, reading no data: the null buffer asks for the
// step alone. An empty range is success with `found` false; another error is returned, also with
// `found` false.
TzkErrorCode TzkBaseActionEngine::RangeHasRecord(bool& found) {
  found = false;
  TzkAbstractCursor& cursor = parent_.TargetCursor();
  if (TzkErrorCode code = cursor.SetToBegin()) return code;
  const TzkErrorCode code = cursor.Next(false, nullptr);
  if (code == zkErrEndOfTable) return 0;
  if (code == 0) found = true;
  return code;
}

void TzkBaseActionEngine::MarkTargetCorrupt() {
  // The violation's code is what the caller sees; the mark only keeps the
  // transaction from committing.
  static_cast<void>(parent_.TargetCursor().GetDatabase()->MarkCorrupt());
}

namespace {
// The own cursor runs each change in a transaction level of its own.
void EnableImplicit(TzkReferenceEngine& parent) { parent.GetOwnCursor().EnableImplicitTransactions(); }
}  // namespace

// Defines all of an action engine but its Execute: class record, constructor, the events it wants
// before and after the change, and which record its key comes from. With `Implicit` set, creating
// the engine is enough to switch the own cursor to implicit transactions.
#define ZK_DEFINE_REF_ACTION_ENGINE(Name, Implicit, Before, After, UsesNew)                                \
  ZK_DEFINE_REF_CLASS(Tzk##Name##ActionEngine, TzkBaseActionEngine, TzkReferenceEngine&,                    \
                      const TzkBaseActionDescriptor&)                                                       \
  Tzk##Name##ActionEngine::Tzk##Name##ActionEngine(TzkReferenceEngine& parent,                              \
                                                   const TzkBaseActionDescriptor& descriptor)               \
      : TzkBaseActionEngine(parent, descriptor) {                                                           \
    if (Implicit) EnableImplicit(parent);                                                                   \
  }                                                                                                         \
  TzkRefActionSet Tzk##Name##ActionEngine::GetBeforeActions() const { return SetOf(Before); }             \
  TzkRefActionSet Tzk##Name##ActionEngine::GetAfterActions() const { return SetOf(After); }               \
  bool Tzk##Name##ActionEngine::UsesNewRecord() const { return UsesNew; }

// The sets need names because braces do not protect commas in macro arguments: a literal set of
// two actions would be split into two arguments.
#define ZK_NONE {}
#define ZK_DELETE {zkRefActionDelete}
#define ZK_MODIFY {zkRefActionModify}
#define ZK_INSERT_MODIFY {zkRefActionInsert, zkRefActionModify}

// BlockDelete alone acts before the change, so it has nothing to undo and does without implicit
// transactions; the others run when the own record has already been changed. TargetRequired alone
// uses the new record, because it looks for what the new key points to, while the others look for
// records that still carry the old key.
ZK_DEFINE_REF_ACTION_ENGINE(CascadeDelete, true, ZK_NONE, ZK_DELETE, false)
ZK_DEFINE_REF_ACTION_ENGINE(ClearDelete, true, ZK_NONE, ZK_DELETE, false)
ZK_DEFINE_REF_ACTION_ENGINE(SetDefaultDelete, true, ZK_NONE, ZK_DELETE, false)
ZK_DEFINE_REF_ACTION_ENGINE(BlockDelete, false, ZK_DELETE, ZK_NONE, false)
ZK_DEFINE_REF_ACTION_ENGINE(CascadeModify, true, ZK_NONE, ZK_MODIFY, false)
ZK_DEFINE_REF_ACTION_ENGINE(ClearModify, true, ZK_NONE, ZK_MODIFY, false)
ZK_DEFINE_REF_ACTION_ENGINE(SetDefaultModify, true, ZK_NONE, ZK_MODIFY, false)
ZK_DEFINE_REF_ACTION_ENGINE(BlockModify, true, ZK_NONE, ZK_MODIFY, false)
ZK_DEFINE_REF_ACTION_ENGINE(TargetRequired, true, ZK_NONE, ZK_INSERT_MODIFY, true)

#undef ZK_NONE
#undef ZK_DELETE
#undef ZK_MODIFY
#undef ZK_INSERT_MODIFY
#undef ZK_DEFINE_REF_ACTION_ENGINE

TzkErrorCode TzkCascadeDeleteActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionDelete, zkRefWhenAfter);
  const TzkErrorCode code = parent_.TargetCursor().DeleteRecords();
  // A failure part of the way may leave some records of the range deleted and others not, so the
  // transaction must not commit.
  if (code) MarkTargetCorrupt();
  return code;
}

TzkErrorCode TzkClearDeleteActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionDelete, zkRefWhenAfter);
  return UpdateLoop([](TzkBaseSourceEngine& source, void* record) { return source.ClearTarget(0, record); });
}

TzkErrorCode TzkSetDefaultDeleteActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionDelete, zkRefWhenAfter);
  TzkAbstractCursor& target = parent_.TargetCursor();
  return UpdateLoop(
      [&target](TzkBaseSourceEngine& source, void* record) { return source.DefaultTarget(0, target, record); });
}

TzkErrorCode TzkBlockDeleteActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionDelete, zkRefWhenBefore);
  bool found = false;
  if (TzkErrorCode code = RangeHasRecord(found)) return code;
  // The delete has not taken place yet, so refusing it is enough; unlike in BlockModify, the
  // transaction is not marked.
  return found ? EzkBaseException::ParkError(zkErrMasterHasDetails, zkStdTextPlaceholder) : 0;
}

TzkErrorCode TzkCascadeModifyActionEngine::Execute(int32_t action, int32_t when, int32_t highIndex,
                                                   const TzkNotifyArg* args) {
  CheckCall(action, when, zkRefActionModify, zkRefWhenAfter);
  const void* newRecord = PointerArg(args, highIndex, 0);
  // The range was set with the old key and the new one is written into it. Notify has made sure
  // that the two differ for the index, so a rewritten record leaves the range. A field that is
  // null in the new record becomes null in the target too.
  return UpdateLoop([newRecord](TzkBaseSourceEngine& source, void* record) {
    bool isNull = false;
    return source.CopyToTarget(3, record, isNull, newRecord);
  });
}

TzkErrorCode TzkClearModifyActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionModify, zkRefWhenAfter);
  return UpdateLoop([](TzkBaseSourceEngine& source, void* record) { return source.ClearTarget(0, record); });
}

TzkErrorCode TzkSetDefaultModifyActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionModify, zkRefWhenAfter);
  TzkAbstractCursor& target = parent_.TargetCursor();
  return UpdateLoop(
      [&target](TzkBaseSourceEngine& source, void* record) { return source.DefaultTarget(0, target, record); });
}

TzkErrorCode TzkBlockModifyActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  CheckCall(action, when, zkRefActionModify, zkRefWhenAfter);
  bool found = false;
  if (TzkErrorCode code = RangeHasRecord(found)) return code;
  if (!found) return 0;
  // The own record is already modified at this point, so the error alone would not keep the change
  // out of a commit.
  MarkTargetCorrupt();
  return EzkBaseException::ParkError(zkErrMasterHasDetails, zkStdTextPlaceholder);
}

TzkErrorCode TzkTargetRequiredActionEngine::Execute(int32_t action, int32_t when, int32_t, const TzkNotifyArg*) {
  // CheckCall takes a single expected event, and this action serves two, so the test is written
  // out.
  zkAssert((action == zkRefActionInsert || action == zkRefActionModify) && when == zkRefWhenAfter,
           "referential-integrity action called out of its phase");
  bool found = false;
  if (TzkErrorCode code = RangeHasRecord(found)) return code;
  // The reverse of the blocking actions: here a record in the range is what makes the change
  // valid, and an empty range is the violation.
  if (found) return 0;
  MarkTargetCorrupt();
  return EzkBaseException::ParkError(zkErrMasterMissing, zkStdTextPlaceholder);
}

// ---- Registration --------------------------------------------------------------------

void zksrRegisterRefIntegrityEngines() {
  std::lock_guard<std::mutex> guard(gRefIntegrityEngineMutex);
  // Later starts just raise the count, and each of them still needs its own stop.
  if (gRefIntegrityEngineStarts++ > 0) return;
  try {
    using E = TzkBaseRegisterableEngine;
    E::RegisterEngineClass<TzkRefIntegrityEngine>();
    E::RegisterEngineClass<TzkReferenceEngine>();
    E::RegisterEngineClass<TzkCloneTargetCursorEngine>();
    E::RegisterEngineClass<TzkTableTargetCursorEngine>();
    E::RegisterEngineClass<TzkRelativeTargetCursorEngine>();
    E::RegisterEngineClass<TzkFieldSourceEngine>();
    E::RegisterEngineClass<TzkCascadeDeleteActionEngine>();
    E::RegisterEngineClass<TzkClearDeleteActionEngine>();
    E::RegisterEngineClass<TzkSetDefaultDeleteActionEngine>();
    E::RegisterEngineClass<TzkBlockDeleteActionEngine>();
    E::RegisterEngineClass<TzkCascadeModifyActionEngine>();
    E::RegisterEngineClass<TzkClearModifyActionEngine>();
    E::RegisterEngineClass<TzkSetDefaultModifyActionEngine>();
    E::RegisterEngineClass<TzkBlockModifyActionEngine>();
    E::RegisterEngineClass<TzkTargetRequiredActionEngine>();
  } catch (...) {
    // A failed start gives its count back, so no stop is owed for it and the next start tries
    // again.
    --gRefIntegrityEngineStarts;
    throw;
  }
}

void zksrUnregisterRefIntegrityEngines() {
  std::lock_guard<std::mutex> guard(gRefIntegrityEngineMutex);
  // A stop without a start does nothing. After two starts the first stop lowers the count to 1 and
  // returns, and the second goes on to remove the classes.
  if (gRefIntegrityEngineStarts == 0 || --gRefIntegrityEngineStarts > 0) return;
  // This class is taken out singly, leaving other classes of its family registered, whereas the
  // registries of the four families below are emptied as a whole.
  TzkBaseRegisterableEngine::UnregisterEngineClass<TzkRefIntegrityEngine>();
  TzkReferenceEngine::RegistryVariable().Free();
  TzkBaseTargetCursorEngine::RegistryVariable().Free();
  TzkBaseSourceEngine::RegistryVariable().Free();
  TzkBaseActionEngine::RegistryVariable().Free();
}
