/*
 * Drives an engine cursor behind the generic dataset interface: it opens the cursor through a
 * holder component linked to a database, converts engine records to field values and back, and
 * moves, edits and posts records. Opening goes from the holder's activation over the engine cursor
 * and the field mappers to the record buffer layout; closing undoes this, whether the dataset or
 * its holder stops first. A record buffer is the engine record followed by bookmark, calculated
 * fields and a short info area. Definitions, fields, mappers, buffers and holders are reused for
 * repeated queries while the engine layout matches, first by the dataset itself, then through its
 * database.
 */
#include "zkdbDataset.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "zkdbFields.h"
#include "zkllBde.h"
#include "zkllKeptBlocks.h"
#include "zkllMemoryManager.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdValidations.h"

namespace {
// ---- Dataset memory
//
// A query or table object is over 1 KB: the C heap serves such a request
// from its large bins, and each one first merges all the small free chunks
// it holds (a statement just freed many), some thousands of instructions
// for a one-shot query. Blocks of 1 KB to 4 KB are therefore kept, up to two
// of each 256-byte class, by the thread that frees them, for the next
// dataset of that size.
struct TDatasetHeap {
  static void* Allocate(size_t size) { return ::operator new(size); }
  static void Free(void* p) noexcept { ::operator delete(p); }
  static void FailForTesting() {
    // Lets a test provoke a failed allocation with the same exception a real shortage raises.
    if (zkAllocationFailsForTesting()) throw std::bad_alloc();
  }
};
using TDatasetBlocks = TzkKeptBlocks<TDatasetHeap, 1024, 1024, 4096, 256, 2>;

// The thread's spare holder: a new dataset's holder that gave way to one
// its database kept (TzkDataset::LinkHolder), for the thread's next dataset
// to take instead of making one. It was reusable with no link when it gave
// way (TzkCursor::Reusable) and nothing reaches it while it waits.
thread_local TzkComponentPtr<TzkCursor> tSpareHolder;

// Names `holder` after the dataset named `name` (unchanged when it is).
void NameHolder(TzkCursor& holder, const std::string& name) {
  const std::string& current = holder.Name();
  const std::string_view suffix = SzkCursorNameSuffix;
  // The lengths are compared first, which keeps both partial comparisons inside the current name.
  // A match spares building a string and calling SetName, the common case when one-shot datasets
  // have equal names.
  if (current.size() == name.size() + suffix.size() && current.compare(0, name.size(), name) == 0 &&
      current.compare(name.size(), std::string::npos, suffix) == 0)
    return;
  holder.SetName(name + SzkCursorNameSuffix);
}

// Control characters go as well, since whatever is not above the space counts as blank; the cast
// keeps bytes above 127 out of that range.
std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}
}  // namespace

// A derived dataset arrives here with its own size, which decides whether and in which size class
// a block is kept.
void* TzkDataset::operator new(size_t size) { return TDatasetBlocks::Allocate(size); }

// With a virtual destructor the size is that of the object's real class, the same one operator new
// received, so the block goes back to the class it came from.
void TzkDataset::operator delete(void* p, size_t size) noexcept { TDatasetBlocks::Free(p, size); }

// ---- TzkCursor ------------------------------------------------------------------

const TzkClassInfo& TzkCursor::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkCursor", &TzkDataAccessStateComponent::StaticClassInfo());
  return info;
}

// Makes no inactive check of its own; TzkDataset::SetDatabase, for instance, does that before it
// calls.
void TzkCursor::SetDatabase(TzkDatabase* database) {
  if (database == database_) return;
  if (database_ != nullptr) UnlinkComponent(database_);
  // The cached answer of AnnouncesStateStep belongs to the old link.
  soleDatabase_ = -1;
  // Set before the link is made, so DependsOn already answers for the new database while linking.
  database_ = database;
  LinkComponent(database);
}

IzkDatabaseCursorHolder::TzkKind TzkCursor::CursorHolderKind() const {
  // A kept or spare holder has no dataset and so answers Other.
  return dataset_ != nullptr ? dataset_->HolderKind() : TzkKind::Other;
}

// Sends the dataset's effective value, not the database's: a dataset with its own time-out of zero
// or more keeps it.
void TzkCursor::DatabaseTimeoutChanged() {
  if (dataset_ != nullptr && dataset_->EngineCursor() != nullptr)
    dataset_->EngineCursor()->SetTimeout(dataset_->GetEffectiveTimeout());
}

void TzkCursor::ReleaseStatement() {
  if (dataset_ != nullptr) dataset_->ReleaseEngineStatement();
}

bool TzkCursor::DependsOn(const TzkComponent* component) const {
  return component != nullptr && component == database_;
}

void TzkCursor::ReceiveNotification(TzkComponent* sender, uint8_t code, const void* data) {
  if (code == zkcnDestroying && sender != nullptr && sender == database_) {
    // The stop closes the dataset through DoStop and needs the database link, so the pointer is
    // cleared only afterwards.
    Deactivate();
    database_ = nullptr;
  }
  TzkDataAccessStateComponent::ReceiveNotification(sender, code, data);
}

void TzkCursor::CheckInactive() {
  // The dataset is asked first, so an open dataset is what gets reported, ahead of the holder's
  // own state.
  if (dataset_ != nullptr) dataset_->CheckDatasetInactive();
  TzkDataAccessStateComponent::CheckInactive();
}

void TzkCursor::DoInitialize() {
  TzkDataAccessStateComponent::DoInitialize();
  // Has the dataset fetch the database its alias name stands for; before this the holder may have
  // none, and the test below would fail for a valid alias.
  if (dataset_ != nullptr) dataset_->ResolveImplicitDatabase();
  if (database_ == nullptr) {
    // RaiseMsg throws with the dataset as the error's source, so the next line is reached only by
    // a holder without a dataset.
    if (dataset_ != nullptr) dataset_->RaiseMsg(SzkDataSetNoDatabase);
    RaiseRes(SzkDataSetNoDatabase);
  }
}

void TzkCursor::DoStop() {
  TzkDataAccessStateComponent::DoStop();
  // Closes the dataset when the holder goes down first, for example because its database stops. In
  // the dataset's own close, CursorHolderStopped returns at once.
  if (dataset_ != nullptr) dataset_->CursorHolderStopped();
}

// Tells whether a state step has to be announced. Without a started database it does; otherwise
// the answer depends on IsSoleAttached, cached in soleDatabase_ as -1 not asked, 0 no, 1 yes.
bool TzkCursor::AnnouncesStateStep(TzkComponentState, TzkComponentState) const {
  if (database_ == nullptr || database_->State() != TzkComponentState::Started) return true;
  if (soleDatabase_ < 0) soleDatabase_ = IsSoleAttached(database_) ? 1 : 0;
  return soleDatabase_ == 0;
}

void TzkCursor::SetState(TzkComponentState target) {
  // The cached answer holds for one run of state steps. It is emptied before the run and on both
  // ways out, since links may change between runs.
  soleDatabase_ = -1;
  try {
    TzkDataAccessStateComponent::SetState(target);
  } catch (...) {
    soleDatabase_ = -1;
    throw;
  }
  soleDatabase_ = -1;
}

void TzkCursor::AttachComponent(TzkComponent* component) {
  soleDatabase_ = -1;
  TzkDataAccessStateComponent::AttachComponent(component);
}

// True when nothing but its name and link tells this holder from a new one; pass nullptr for a
// holder without a database. The name is not tested, because NameHolder gives the next dataset's.
// Another settable property on the holder would need a test here, or its value would pass to an
// unrelated dataset.
bool TzkCursor::Reusable(const TzkDatabase* database) const {
  return database_ == database && State() == TzkComponentState::Inactive && Step() == TzkStateStep::None &&
         Enabled() && !ActiveRuntime() && !ActiveDesigntime() && !PendingActivation() && ComponentState() == 0 &&
         Owner() == nullptr && ComponentCount() == 0 && !HasFreeNotifications() && EventLog() == nullptr &&
         !GetEventLogEnabled() && !OnStateChanged && !OnStateTransChanged && Tag() == 0 && !IsDisplayNameStored() &&
         DisplayCategory().empty() && IsLinkedOnlyTo(database);
}

// ---- TzkDataset: construction and binding ---------------------------------------

const TzkClassInfo& TzkDataset::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkDataset", &TDataSet::StaticClassInfo());
  return info;
}

TzkDataset::TzkDataset() = default;

TzkDataset::~TzkDataset() { FreeKeptBuffers(); }

void TzkDataset::AfterConstruction() {
  TDataSet::AfterConstruction();
  if (tSpareHolder) {
    // The spare still bears the name of an earlier dataset, so it is renamed before use.
    holder_ = std::move(tSpareHolder);
    NameHolder(*holder_, Name());
  } else {
    holder_ = TComponent::Create<TzkCursor>();
    holder_->SetName(Name() + SzkCursorNameSuffix);
  }
  // Has to precede ResolveSession: that may link the holder to a database, which asks the holder's
  // kind and gets it from the dataset.
  holder_->dataset_ = this;
  if (!IsLoading()) ResolveSession();
}

void TzkDataset::BeforeDestruction() {
  // The close on the way (a dataset freed while open) reads fields through
  // the mappers: what is kept goes after it.
  TDataSet::BeforeDestruction();
  try {
    HandOnKeptLayout();
  } catch (...) {
    // Out of memory for the hand-over: what is kept is freed below.
  }
  // Needed on both paths: after a successful hand-over there is nothing left to free, after a
  // failed one everything kept still is here.
  DropKeptLayout();
  // Comes after the hand-over, which finds the database through the holder.
  ReleaseHolder();
  if (session_ != nullptr) {
    // Withdrawn so that the session does not notify a dataset that no longer exists.
    RemoveFreeNotification(session_);
    session_ = nullptr;
  }
  FreeOldRecord();
}

void TzkDataset::ReleaseHolder() noexcept {
  if (!holder_) return;
  // Cut first, so neither the unlink nor the holder's end can call back into a dataset under
  // destruction.
  holder_->dataset_ = nullptr;
  TzkDatabase* database = holder_->Database();
  // On success KeepCursorHolder has taken the pointer and holder_ is empty; on refusal it is
  // untouched and freed below.
  if (database != nullptr && holder_->Reusable(database) && database->KeepCursorHolder(holder_)) return;
  // Unlinked first: the holder's end then has no one to announce it to
  // (the database's answer to that announcement would be this unlink).
  holder_->SetDatabase(nullptr);
  holder_.reset();
}

void TzkDataset::LinkHolder(TzkDatabase* database) {
  // An exchange is tried only while the dataset's own holder has no link or other trace of use,
  // because that holder is then parked for another dataset.
  if (database != nullptr && holder_->Database() == nullptr && holder_->Reusable(nullptr)) {
    // The kind is passed along because the kept holder has no dataset yet that could answer for
    // it.
    if (TzkComponentPtr<TzkCursor> kept = database->TakeCursorHolder(HolderKind())) {
      NameHolder(*kept, Name());
      kept->SetDisplayName({});
      kept->soleDatabase_ = -1;
      kept->dataset_ = this;
      // The new holder, which never had a link, waits for the thread's next
      // dataset.
      holder_->dataset_ = nullptr;
      // One spare per thread: moving into an occupied slot frees the one that waited there.
      tSpareHolder = std::move(holder_);
      holder_ = std::move(kept);
      return;
    }
  }
  holder_->SetDatabase(database);
}

void TzkDataset::Notification(TComponent* component, TOperation operation) {
  TDataSet::Notification(component, operation);
  if (operation != opRemove || component == nullptr || component != session_) return;
  session_ = nullptr;
  // holder_ is null before AfterConstruction and after ReleaseHolder, and a notification may
  // arrive in either period.
  if (holder_) holder_->SetDatabase(nullptr);
  // Freeing the session raises nothing: its databases stopped before it
  // announced its end, so the engine cursor is gone already.
  try {
    Close();
  } catch (const std::exception&) {
  }
}

void TzkDataset::Loaded() {
  TDataSet::Loaded();
  ResolveSession();
  // Carries out an opening that SetActiveRuntime could only note while loading; it has to wait for
  // the session resolved above.
  if (!Active() && activeRuntime_) SetActive(true);
}

void TzkDataset::SetName(std::string_view name) {
  TDataSet::SetName(name);
  if (holder_) holder_->SetName(Name() + SzkCursorNameSuffix);
}

// Turns the alias name into a link to the session's database of that name. It is const because
// Database() calls it; what changes is the holder, not the dataset's own fields.
void TzkDataset::ResolveImplicitDatabase() const {
  if (aliasName_.empty() || session_ == nullptr || !holder_) return;
  TzkDatabase* current = holder_->Database();
  // Already on the named database: nothing is asked of the session, so repeated calls cost little.
  if (current != nullptr && zkSameTextAscii(current->AliasName(), aliasName_)) return;
  holder_->SetDatabase(session_->GetDatabaseByAlias(aliasName_, true));
}

TzkDatabase* TzkDataset::Database() const {
  ResolveImplicitDatabase();
  return holder_ ? holder_->Database() : nullptr;
}

// The database's session wins when the two differ, as after the database was moved to another
// session; session_ serves while there is no database or it has no session.
TzkBaseSession* TzkDataset::Session() const {
  TzkDatabase* database = holder_ ? holder_->Database() : nullptr;
  if (database != nullptr && database->Session() != nullptr && database->Session() != session_)
    return database->Session();
  return session_;
}

void TzkDataset::SetDatabase(TzkDatabase* database) {
  TzkDatabase* old = holder_->Database();
  if (database == old) return;
  CheckInactive();
  // Keeps the free notification in step with session_: the old session's is withdrawn before the
  // new one is requested, so a session left behind does not report to this dataset.
  auto takeSession = [this](TzkBaseSession* session) {
    if (session == session_) return;
    if (session_ != nullptr) RemoveFreeNotification(session_);
    session_ = session;
    if (session_ != nullptr) FreeNotification(session_);
  };
  if (database != nullptr) {
    takeSession(database->Session());
    // Cut before LinkHolder, which can exchange the holder for a kept one only while it has no
    // database.
    holder_->SetDatabase(nullptr);
    // The alias is remembered for an implicit database and cleared for a named component; a
    // leftover alias would make ResolveImplicitDatabase replace the database just set.
    aliasName_ = database->Implicit() ? database->AliasName() : std::string();
    LinkHolder(database);
  } else {
    // Losing its database does not lose the session: the dataset stays with the one it worked in.
    if (old != nullptr) takeSession(old->Session());
    holder_->SetDatabase(nullptr);
    aliasName_.clear();
  }
  DataEvent(dePropertyChange, 0);
}

void TzkDataset::SetSession(TzkBaseSession* session) {
  if (session == session_) return;
  TzkDatabase* database = holder_->Database();
  // When the current database already belongs to the new session, the link stays and just session_
  // changes, so the dataset need not be inactive.
  if (!(database != nullptr && session != nullptr && database->Session() == session)) {
    CheckInactive();
    TzkDatabase* next = aliasName_.empty() && session != nullptr ? session->DefaultDatabase() : nullptr;
    if (next != holder_->Database()) {
      holder_->SetDatabase(nullptr);
      LinkHolder(next);
    }
    aliasName_ = next != nullptr && next->Implicit() ? next->AliasName() : std::string();
  }
  if (session_ != nullptr) RemoveFreeNotification(session_);
  session_ = session;
  if (session_ != nullptr) FreeNotification(session_);
  DataEvent(dePropertyChange, 0);
}

void TzkDataset::SetAliasName(std::string_view value) {
  const std::string_view name = TrimBlanks(value);
  // Two spellings that differ in ASCII case name the same alias, so the new one is stored even
  // while the dataset is open.
  if (zkSameTextAscii(name, aliasName_)) {
    aliasName_ = name;
    return;
  }
  CheckInactive();
  // Drops the link now and leaves the lookup to ResolveImplicitDatabase, which runs when the
  // holder activates or Database() is asked.
  if (!name.empty()) holder_->SetDatabase(nullptr);
  aliasName_ = name;
  DataEvent(dePropertyChange, 0);
}

void TzkDataset::ResolveSession() {
  if (session_ == nullptr) {
    if (TzkBaseSession* session = zkDefaultSession()) SetSession(session);
  }
  if (aliasName_.empty() && session_ != nullptr && holder_->Database() == nullptr)
    LinkHolder(session_->DefaultDatabase());
}

// ---- Properties ----------------------------------------------------------------------

void TzkDataset::SetActiveRuntime(bool value) {
  // While loading this is all that happens; Loaded opens the dataset later.
  activeRuntime_ = value;
  if (!IsLoading()) SetActive(value);
}

void TzkDataset::SetActive(bool value) {
  // A pending edit or insert is cancelled on closing, not posted; callers who want the changes
  // must post first.
  if (!value && Active() && State() != dsBrowse) Cancel();
  try {
    TDataSet::SetActive(value);
  } catch (...) {
    // Records the state really reached: after a failed opening activeRuntime_ is false again
    // instead of claiming an open dataset.
    activeRuntime_ = Active();
    throw;
  }
  activeRuntime_ = Active();
}

void TzkDataset::SetTimeout(int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  // Sends the effective value: going back to -1 gives the cursor the database's time-out, not a
  // negative number.
  if (cursor_) cursor_->SetTimeout(GetEffectiveTimeout());
}

// The first level with an answer decides. With timeout_ at -1 and a database answering 3000 the
// result is 3000; the session is asked only without a database, and the constant serves when there
// is neither.
uint32_t TzkDataset::GetEffectiveTimeout() const {
  if (timeout_ >= 0) return static_cast<uint32_t>(timeout_);
  if (TzkDatabase* database = holder_ ? holder_->Database() : nullptr) return database->GetTimeout();
  if (TzkBaseSession* session = Session()) return session->GetTimeout();
  return zkDefaultSessionTimeout;
}

void TzkDataset::SetOptions(TzkDataSetOptions value) {
  if (value == options_) return;
  // The exclusive or leaves the bits that differ: going from 01 to 11 gives 10, so options that
  // stay as they are get no test.
  const TzkDataSetOptions changed = value ^ options_;
  // InternalEdit, DoPost and InternalCancel each read this bit. A switch in mid-edit would have a
  // record fetched under one locking scheme and posted under the other.
  if ((changed & dsoOptimisticLocks) && (State() == dsEdit || State() == dsInsert || State() == dsSetKey))
    RaiseMsg(SzkDataSetEditing);
  // The key field is added by CreateFields on opening, so the option cannot take effect on an open
  // dataset.
  if (changed & dsoAddKeyAsVariantField) CheckInactive();
  options_ = value;
}

void TzkDataset::SetFlipOrder(bool value) {
  if (!Active()) {
    flipOrder_ = value;
    return;
  }
  CheckBrowseMode();
  // Places the engine cursor on the current record while the old order still holds; Resync then
  // refills the buffers around that record in the new order. Turning the flag first would mix the
  // two.
  UpdateCursorPos();
  flipOrder_ = value;
  Resync(0);
}

// ---- Errors ------------------------------------------------------------------------------

void TzkDataset::CheckEngine(TzkErrorCode code) const {
  if (code != 0) RaiseCode(code);
}

void TzkDataset::RaiseCode(TzkErrorCode code) const { throw EzkDatabaseError::CreateCode(this, code); }

void TzkDataset::RaiseMsg(std::string_view text) const { throw EzkDatabaseError::CreateMsg(this, text); }

void TzkDataset::CheckFieldError(const TField* field, TzkErrorCode code) {
  // Throws whatever the code is, unlike CheckEngine, so callers test their condition first.
  throw EzkDatabaseError::CreateCode(field, code);
}

// ---- Opening and closing ----------------------------------------------------------------

void TzkDataset::OpenCursor(bool infoQuery) {
  // Brings up the database, and with it session and transaction context, which OpenEngineCursor
  // needs.
  holder_->Activate();
  OpenEngineCursor();
  // OpenEngineCursor may end without a cursor; there are then no descriptors to build mappers
  // from.
  if (!cursor_) return;
  // Has to run before the inherited step, on whose way InternalOpen binds the fields to these
  // mappers.
  SetupFieldMappers();
  TDataSet::OpenCursor(infoQuery);
}

void TzkDataset::CloseCursor() {
  // Read before the close and set again at its end, so the block read size chosen by the user
  // survives.
  const int blockReadSize = BlockReadSize();
  TDataSet::CloseCursor();
  // After the inherited close, which still works with fields and mappers of this cursor.
  CloseEngineCursor();
  if (layoutKept_) {
    // The mappers stay with the layout; the handlers bind the cursor.
    defaultHandler_.reset();
    validationsHandler_.reset();
  } else {
    FreeFieldMappers();
  }
  // Skipped when the holder is the one that is stopping. In the other direction closingHolder_
  // keeps the holder's DoStop from closing the dataset a second time.
  if (!holderClosing_ && holder_) {
    closingHolder_ = true;
    try {
      holder_->Deactivate();
    } catch (...) {
      closingHolder_ = false;
      throw;
    }
    closingHolder_ = false;
  }
  SetBlockReadSize(blockReadSize);
}

void TzkDataset::CloseEngineCursor() {
  // These pointers were obtained from the cursor and must not outlive it, so they are cleared
  // before it is freed.
  dictionary_ = nullptr;
  tableDescriptor_ = nullptr;
  fieldsDescriptor_ = nullptr;
  hasRecRev_ = false;
  noRead_ = false;
  FreeBatch();
  cursor_.reset();
  // The filters were registered with the cursor just freed; zero makes the next opening start
  // without them.
  expressionFilter_ = 0;
  callbackFilter_ = 0;
  BeforeFilterChange();
}

void TzkDataset::CursorHolderStopped() {
  if (closingHolder_) return;
  // Tells CloseCursor that the holder is already on its way down and must not be deactivated
  // again. It is reset on the failing path too, or later closes would leave the holder active.
  holderClosing_ = true;
  try {
    Close();
  } catch (...) {
    holderClosing_ = false;
    throw;
  }
  holderClosing_ = false;
}

void TzkDataset::TakeEngineCursor(TzkServerObjectPtr<TzkAbstractCursor> cursor) {
  cursor_ = std::move(cursor);
  // A null cursor is accepted and leaves the descriptors unset.
  if (!cursor_) return;
  dictionary_ = cursor_->GetDataDictionary();
  tableDescriptor_ = cursor_->GetTableDescriptor();
  fieldsDescriptor_ = tableDescriptor_->GetFieldsDescriptor();
  int32_t index = -1;
  // Only the yes or no is kept; InternalEdit refuses optimistic locking without such a field.
  hasRecRev_ = fieldsDescriptor_->FindRecRevField(index);
}

// Finds the mappers in three places, cheapest first: the layout this dataset kept from its last
// open, one its database holds from a freed dataset, or a new build. Reopening a query whose
// result has the same fields takes the first way and builds nothing.
void TzkDataset::SetupFieldMappers() {
  // Both handlers are bound to the previous cursor and must go, whatever becomes of the mappers.
  defaultHandler_.reset();
  validationsHandler_.reset();
  layoutReused_ = false;
  if (KeepsLayout()) {
    layoutReused_ = layoutKept_ && SameKeptLayout();
    if (!layoutReused_) {
      // What was kept for other fields goes to the database for a dataset
      // that opens on them; a layout a freed dataset built for these fields
      // comes back from it.
      HandOnKeptLayout();
      layoutReused_ = AdoptDatabaseLayout();
    }
  }
  if (layoutReused_) {
    // Binding the fields tells each mapper its field again.
    for (const auto& mapper : ownedMappers_) mapper->FieldCreated(nullptr);
  } else {
    // Clears the remains of an older layout first, since BuildFieldMappers appends to
    // ownedMappers_.
    DropKeptLayout();
    BuildFieldMappers();
    if (KeepsLayout()) RecordKeptLayout();
  }
  // Defaults and validations serve writing alone, so a dataset that cannot write does without the
  // handlers; their users test for null.
  if (!MayWriteRecords()) return;
  defaultHandler_ = TzkDefaultValueHandler::CreateHandler(*fieldsDescriptor_, zkClientSide, cursor_.get());
  validationsHandler_ = TzkValidationsHandler::CreateHandler(*fieldsDescriptor_, zkClientSide, cursor_.get());
}

void TzkDataset::BuildFieldMappers() {
  const int32_t count = fieldsDescriptor_->GetFieldCount();
  // The arrays are indexed by field number, which starts at 1, and slot 0 stays unused: three
  // engine fields give size 4, and the field at i = 2 sits at n = 3.
  const auto size = static_cast<size_t>(count) + 1;
  readMethods_.assign(size, {});
  writeMethods_.assign(size, {});
  fieldOffsets_.assign(size, 0);
  mappers_.assign(size, nullptr);
  for (int32_t i = 0; i < count; ++i) {
    const TzkFieldDescriptor& field = *fieldsDescriptor_->GetField(i);
    const auto n = static_cast<size_t>(i) + 1;
    // The mapper fills in the read and write methods through these references, so the arrays must
    // have their full size before the loop.
    std::unique_ptr<TzkBaseVclFieldMapper> mapper =
        TzkBaseVclFieldMapper::CreateMapper(field, readMethods_[n], writeMethods_[n]);
    fieldOffsets_[n] = field.GetOffset();
    // A field without a mapper leaves a null entry in mappers_, which BindEngineFields skips.
    if (mapper) {
      mappers_[n] = mapper.get();
      ownedMappers_.push_back(std::move(mapper));
    }
  }
}

// ---- Kept layout ---------------------------------------------------------------------

namespace {
// Whether the cursor's engine fields are the recorded ones, with the same
// record length, dataset options and default code page.
bool SameLayout(const TzkFieldsDescriptor& fields, TzkDataSetOptions options,
                const std::vector<TzkKeptEngineField>& keptFields, int32_t keptRecordLength,
                TzkDataSetOptions keptOptions, int keptDefaultCodePage) {
  const int32_t count = fields.GetFieldCount();
  // The cheap comparisons come first, and equal counts keep the loop below inside keptFields.
  if (static_cast<size_t>(count) != keptFields.size() || fields.GetRecordLength() != keptRecordLength ||
      options != keptOptions || zkGetDefaultCodePage() != keptDefaultCodePage)
    return false;
  for (int32_t i = 0; i < count; ++i) {
    const TzkFieldDescriptor& field = *fields.GetField(i);
    const TzkKeptEngineField& kept = keptFields[static_cast<size_t>(i)];
    // Whatever mappers or definitions depend on has to be compared here and recorded in
    // RecordKeptLayout. A difference overlooked would let a kept mapper read at a wrong offset or
    // with a wrong type.
    if (field.GetFieldType() != kept.type || field.GetUnits() != kept.units || field.GetDecimals() != kept.decimals ||
        field.GetOffset() != kept.offset || field.GetLength() != kept.length || field.GetRequired() != kept.required ||
        field.GetHidden() != kept.hidden || field.GetName() != kept.name || field.GetStorageCodePage() != kept.codePage)
      return false;
  }
  return true;
}
}  // namespace

void TzkKeptLayoutDeleter::operator()(TzkKeptLayout* layout) const noexcept { delete layout; }

TzkKeptLayout::~TzkKeptLayout() {
  // The buffers go back to the pool they came from. A box emptied by AdoptDatabaseLayout has a
  // count of 0 and frees none.
  for (int i = 0; i < bufferCount; ++i) zkPoolFree(bufferPool, buffers[i]);
}

bool TzkDataset::SameKeptLayout() const {
  return SameLayout(*fieldsDescriptor_, options_, keptFieldsLayout_, keptRecordLength_, keptOptions_,
                    keptDefaultCodePage_);
}

// The callback for TakeLayout, called under the database's lock, so it does nothing but compare.
// The exact class must agree too, as another dataset class may build other fields for the same
// engine layout.
bool TzkDataset::MatchesCursorLayout(const TzkKeptLayout& layout, const void* dataset) {
  const auto& self = *static_cast<const TzkDataset*>(dataset);
  return *layout.datasetClass == typeid(self) &&
         SameLayout(*self.fieldsDescriptor_, self.options_, layout.engineFields, layout.recordLength, layout.options,
                    layout.defaultCodePage);
}

void TzkDataset::HandOnKeptLayout() {
  TzkDatabase* database = holder_ ? holder_->Database() : nullptr;
  // Without a database the layout stays where it is, and the caller decides whether to drop it.
  if (!layoutKept_ || database == nullptr) return;
  // The box of the layout this dataset took, emptied, carries it on.
  TzkKeptLayoutPtr layout = spareLayout_ ? std::move(spareLayout_) : TzkKeptLayoutPtr(new TzkKeptLayout);
  layout->datasetClass = &typeid(*this);
  layout->engineFields = std::move(keptFieldsLayout_);
  layout->recordLength = keptRecordLength_;
  layout->defaultCodePage = keptDefaultCodePage_;
  layout->options = keptOptions_;
  layout->defs = std::move(keptDefs_);
  layout->fields = std::move(keptFields_);
  layout->readMethods = std::move(readMethods_);
  layout->writeMethods = std::move(writeMethods_);
  layout->fieldOffsets = std::move(fieldOffsets_);
  layout->mappers = std::move(mappers_);
  layout->ownedMappers = std::move(ownedMappers_);
  layout->bufferPool = keptBufferPool_;
  // Hands the buffers over one by one and counts down on this side, so no buffer is owned twice.
  for (; keptBufferCount_ > 0; --keptBufferCount_)
    layout->buffers[layout->bufferCount++] = keptBuffers_[keptBufferCount_ - 1];
  // A freed dataset's emptied lists leave their room to the next dataset.
  if (IsDestroying()) HandOverListRoom(layout->fieldListRoom, layout->bufferListRoom);
  // Nothing of it is reachable from here any more (moved-from vectors are
  // emptied for DropKeptLayout's sake).
  DropKeptLayout();
  database->KeepLayout(std::move(layout));
}

bool TzkDataset::AdoptDatabaseLayout() {
  TzkDatabase* database = holder_ ? holder_->Database() : nullptr;
  if (database == nullptr) return false;
  // TakeLayout removes the layout from the database's list, so no other dataset can take the same
  // one.
  TzkKeptLayoutPtr layout = database->TakeLayout(&TzkDataset::MatchesCursorLayout, this);
  if (!layout) return false;
  // Frees leftover buffers with the old keptBufferPool_, which is overwritten below, and brings
  // the buffer count to 0 for the loop that refills it.
  DropKeptLayout();
  keptFieldsLayout_ = std::move(layout->engineFields);
  keptRecordLength_ = layout->recordLength;
  keptDefaultCodePage_ = layout->defaultCodePage;
  keptOptions_ = layout->options;
  keptDefs_ = std::move(layout->defs);
  keptFields_ = std::move(layout->fields);
  readMethods_ = std::move(layout->readMethods);
  writeMethods_ = std::move(layout->writeMethods);
  fieldOffsets_ = std::move(layout->fieldOffsets);
  mappers_ = std::move(layout->mappers);
  ownedMappers_ = std::move(layout->ownedMappers);
  keptBufferPool_ = layout->bufferPool;
  for (; layout->bufferCount > 0; --layout->bufferCount)
    keptBuffers_[keptBufferCount_++] = layout->buffers[layout->bufferCount - 1];
  TakeListRoom(layout->fieldListRoom, layout->bufferListRoom);
  layoutKept_ = true;
  // Emptied (moved-from lists, no buffers): the box for the hand-over.
  spareLayout_ = std::move(layout);
  return true;
}

void TzkDataset::AssignKeptDefs() {
  TFieldDefs& defs = FieldDefs();
  // The update bracket holds back change handling until the whole list is in place.
  defs.BeginUpdate();
  defs.Adopt(keptDefs_);
  defs.EndUpdate();
}

void TzkDataset::RecordKeptLayout() {
  const int32_t count = fieldsDescriptor_->GetFieldCount();
  keptFieldsLayout_.clear();
  keptFieldsLayout_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const TzkFieldDescriptor& field = *fieldsDescriptor_->GetField(i);
    // Values are copied instead of keeping the descriptor, which came from the cursor and goes
    // with it. The order must match the members of TzkKeptEngineField.
    keptFieldsLayout_.push_back({field.GetName(), field.GetFieldType(), field.GetUnits(), field.GetDecimals(),
                                 field.GetOffset(), field.GetLength(), field.GetRequired(), field.GetHidden(),
                                 field.GetStorageCodePage()});
  }
  keptRecordLength_ = fieldsDescriptor_->GetRecordLength();
  keptOptions_ = options_;
  keptDefaultCodePage_ = zkGetDefaultCodePage();
  keptDefs_.reset();  // taken when the definitions are made
  layoutKept_ = true;
}

void TzkDataset::FreeKeptBuffers() noexcept {
  // Ends with a count of 0, so a second call, as from the destructor after BeforeDestruction, does
  // nothing.
  for (; keptBufferCount_ > 0; --keptBufferCount_) zkPoolFree(keptBufferPool_, keptBuffers_[keptBufferCount_ - 1]);
}

void TzkDataset::DropKeptLayout() noexcept {
  FreeKeptBuffers();
  // No layout is kept: just the mappers of the current opening are freed.
  if (!layoutKept_ && keptFields_.empty()) {
    FreeFieldMappers();
    return;
  }
  layoutKept_ = false;
  layoutReused_ = false;
  keptFields_.clear();
  keptFieldsLayout_.clear();
  keptDefs_.reset();
  FreeFieldMappers();
}

// Puts the fields kept for this layout back, or creates new ones. fieldsOfLayout_ records whether
// the result belongs to the kept layout, which KeepDefaultFields asks at the close.
void TzkDataset::MakeDefaultFields() {
  fieldsOfLayout_ = false;
  if (layoutReused_ && !keptFields_.empty()) {
    bool putBack = false;
    try {
      putBack = PutBackFields(keptFields_);
    } catch (...) {
      // A failure half-way leaves the list in an unknown state, so what remains of it is freed
      // instead of being offered again.
      keptFields_.clear();
      throw;
    }
    if (putBack) {
      fieldsOfLayout_ = true;
      return;
    }
  }
  // Kept fields that could not be put back are of no more use once new ones are made.
  keptFields_.clear();
  CreateFields();
  // New fields made while a layout is recorded belong to it, so the next close can keep them.
  fieldsOfLayout_ = layoutKept_;
}

bool TzkDataset::KeepDefaultFields() {
  // Fields of no open of the layout (a field-definitions query) leave
  // what was kept as it is.
  if (!layoutKept_ || !fieldsOfLayout_ || (options_ & dsoAddKeyAsVariantField) != 0) return false;
  keptFields_.clear();
  const int count = FieldCount();
  for (int i = 0; i < count; ++i) {
    const TField* field = Fields(i);
    // A named field, or one that others asked to be notified about, may be referred to from
    // outside and must really be destroyed. All fields are tested before the first is taken, so a
    // refusal leaves the set complete for DestroyFields.
    if (!field->Name().empty() || field->HasFreeNotifications()) return false;
  }
  // Last first: each is then the last of the field list and of the
  // components, found and removed at once.
  keptFields_.reserve(static_cast<size_t>(count));
  for (int i = count - 1; i >= 0; --i) {
    TzkComponentPtr<TField> field = TakeOutField(*Fields(i));
    if (!field) {
      // Cannot happen after the check above; what was taken is freed.
      keptFields_.clear();
      return false;
    }
    keptFields_.push_back(std::move(field));
  }
  // Back in field order: taken as 3, 2, 1, kept as 1, 2, 3.
  std::reverse(keptFields_.begin(), keptFields_.end());
  return true;
}

void TzkDataset::FreeFieldMappers() noexcept {
  readMethods_.clear();
  writeMethods_.clear();
  fieldOffsets_.clear();
  mappers_.clear();
  ownedMappers_.clear();
  defaultHandler_.reset();
  validationsHandler_.reset();
}

int32_t TzkDataset::BookmarkSizeFor(int32_t indexNumber) const {
  // Physical order has no key: the bookmark is the overhead alone (the
  // table descriptor refuses index -1 when the table has indexes).
  if (indexNumber < 0) return zkPhysicalOrderBookmarkSize;
  return tableDescriptor_->GetBookmarkSize(indexNumber);
}

void TzkDataset::InitBookmarkSize() {
  int32_t number = -1;
  const TzkMainIndicesDescriptor* indices = tableDescriptor_->GetIndicesDescriptor();
  // Without indexes the number stays -1, and BookmarkSizeFor answers with the size for physical
  // order.
  if (indices != nullptr && indices->GetIndexCount() > 0) CheckEngine(cursor_->GetIndexNumber(number));
  SetBookmarkSize(BookmarkSizeFor(number));
}

// Prepares everything that depends on the cursor's record: bookmark size, definitions, fields,
// buffer layout, filters and start position. Each step uses what those before it settled, so their
// order is fixed.
void TzkDataset::InternalOpen() {
  // With a block read pending nothing is read until the dataset is open:
  // DoAfterOpen restores the mode and starts the first block.
  openNoRead_ = noRead_;
  if (requestedBlockReadSize_ > 0) noRead_ = true;
  recordLength_ = fieldsDescriptor_->GetRecordLength();
  // The size goes into the offsets InitRecordLayout computes further down.
  InitBookmarkSize();
  // A kept layout's definitions are one shared list: they stand while the
  // dataset's definitions are that list (any change made them a copy).
  if (layoutReused_ && keptDefs_ != nullptr) {
    // A rebuild would make the same definitions from the same layout.
    if (!std::as_const(*this).FieldDefs().Holds(keptDefs_)) AssignKeptDefs();
  } else {
    InternalInitFieldDefs();
    // Shares the fresh definitions with the kept layout, so the next opening on the same fields
    // can skip making them.
    if (layoutKept_) keptDefs_ = FieldDefs().Share();
  }
  if (DefaultFields()) MakeDefaultFields();
  BindEngineFields(true);
  // After the binding, because the buffer has to hold the calculated fields whose total size
  // CalcFieldsSize reports.
  InitRecordLayout();
  AfterLayout();
  AfterOpenHook();
  if (filterTimeout_ != zkDefaultDatasetFilterTimeout) CheckEngine(cursor_->SetFilterTimeout(filterTimeout_));
  // Before InternalFirst, so that the first record read has already passed the filters.
  RegisterFilters();
  InternalFirst();
}

void TzkDataset::InternalClose() {
  BindEngineFields(false);
  // Fields created by the dataset are kept for the next opening when KeepDefaultFields allows it,
  // else destroyed. Fields the user defined are not touched.
  if (DefaultFields() && !KeepDefaultFields()) DestroyFields();
  fieldsOfLayout_ = false;
  AfterInternalClose();
  FreeOldRecord();
}

void TzkDataset::InternalInitFieldDefs() {
  TFieldDefs& defs = FieldDefs();
  defs.BeginUpdate();
  // Closes the update bracket on each way out: the early return, an exception and the normal end.
  struct TEndUpdate {
    TFieldDefs& d;
    ~TEndUpdate() { d.EndUpdate(); }
  } endUpdate{defs};
  defs.Clear();
  // Stays false on the early return and after an exception, so an incomplete list is not taken for
  // a finished one.
  defs.SetUpdated(false);
  if (fieldsDescriptor_ == nullptr) return;
  const int32_t count = fieldsDescriptor_->GetFieldCount();
  defs.Reserve(count);
  for (int32_t i = 0; i < count; ++i) {
    const TzkFieldDescriptor& field = *fieldsDescriptor_->GetField(i);
    TFieldType type = ftUnknown;
    TFieldAttributes attributes = 0;
    int size = 0;
    TzkBaseVclFieldMapper::GetFieldDefInfoFor(field, type, attributes, size);
    if (type == ftUnknown) continue;
    TFieldDef& def = defs.Add(field.GetName(), type, size, field.GetRequired());
    // Keeps the engine's number although unknown types are skipped: with field 2 of 3 skipped, the
    // definitions carry 1 and 3. The mapper arrays are indexed by these numbers, so closing the
    // gap would read the wrong column.
    def.FieldNo = i + 1;
    def.Attributes = attributes;
    InitFieldDef(def, field);
  }
  defs.SetUpdated(true);
}

void TzkDataset::InitFieldDef(TFieldDef& def, const TzkFieldDescriptor& field) {
  switch (field.GetFieldType()) {
    case zktRecRev:
      // The record revision is filled by the engine; as an internally calculated field it is
      // refused by SetFieldData except in dsSetKey.
      def.InternalCalcField = true;
      break;
    case zktBCD:
    case zktFmtBCD:
      // A column with 10 units and 2 decimals gets Precision 10 and Size 2; for these types Size
      // means the digits after the point.
      def.Precision = field.GetUnits();
      def.Size = field.GetDecimals();
      break;
    default:
      break;
  }
}

void TzkDataset::CreateFields() {
  TDataSet::CreateFields();
  // The search avoids a second field when one of that name already exists.
  if ((options_ & dsoAddKeyAsVariantField) != 0 && FindField(SzkKeyFieldName) == nullptr) {
    TField* key = TComponent::CreateOwned<TzkKeyAsVariantField>(*this);
    key->SetFieldName(SzkKeyFieldName);
    // A calculated field has its place in the calculated area and is neither read from nor written
    // to the engine record.
    key->SetFieldKind(fkCalculated);
  }
}

void TzkDataset::BindEngineFields(bool binding) {
  BindFields(binding);
  if (!binding) return;
  // The field hook: string conversions learn their field (Transliterate).
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields(i);
    const int no = field->FieldNo();
    // Calculated and unbound fields have no engine column, and a number beyond the array has no
    // mapper.
    if (field->FieldKind() == fkCalculated || no <= 0 || static_cast<size_t>(no) >= mappers_.size()) continue;
    if (TzkBaseVclFieldMapper* mapper = mappers_[static_cast<size_t>(no)]) mapper->FieldCreated(field);
  }
}

void TzkDataset::InitRecordLayout() {
  // Offsets and size change here; a buffer handed out under the old layout would be read at wrong
  // places afterwards.
  zkAssert(buffersInUse_ == 0, "Record buffers in use while the layout changes");
  // With a record of 100 bytes, a bookmark of 14 and calculated fields of 20, the bookmark starts
  // at 100, the calculated area at 114 and the info area at 134, and a buffer takes 139 bytes.
  bookmarkOffset_ = recordLength_;
  calcOffset_ = bookmarkOffset_ + BookmarkSize();
  infoOffset_ = calcOffset_ + CalcFieldsSize();
  bufferSize_ = infoOffset_ + 5;
  // One pool per item size for the process: a pool at hand of this size
  // (the last open's, the kept buffers') is the one the table answers.
  const auto size = static_cast<size_t>(bufferSize_);
  if (pool_ == nullptr || zkPoolItemSize(pool_) != size)
    pool_ = keptBufferPool_ != nullptr && zkPoolItemSize(keptBufferPool_) == size ? keptBufferPool_ : zkGetPool(size);
}

// ---- Buffers -----------------------------------------------------------------------------

TRecordBuffer TzkDataset::AllocRecordBuffer() {
  TRecordBuffer buffer = nullptr;
  // Kept buffers are usable only if they come from the current pool, which means they have the
  // current size.
  if (keptBufferCount_ > 0 && keptBufferPool_ == pool_) {
    buffer = keptBuffers_[--keptBufferCount_];
  } else {
    // Either none are kept or they belong to another pool and have a wrong size; in that case they
    // are returned now.
    FreeKeptBuffers();
    buffer = static_cast<TRecordBuffer>(zkPoolAlloc(pool_));
  }
  // A reused buffer still holds an earlier record. Zeroing also marks the calculated fields null,
  // as their first byte is the value flag.
  std::memset(buffer, 0, static_cast<size_t>(bufferSize_));
  ++buffersInUse_;
  return buffer;
}

void TzkDataset::FreeRecordBuffer(TRecordBuffer& buffer) {
  if (buffer == nullptr) return;
  // A kept layout keeps up to two buffers of one size for the next open.
  if (layoutKept_ && keptBufferCount_ < 2 && (keptBufferCount_ == 0 || keptBufferPool_ == pool_)) {
    // Remembered with the buffers, because pool_ may be another one by the time they are freed.
    keptBufferPool_ = pool_;
    keptBuffers_[keptBufferCount_++] = buffer;
  } else {
    zkPoolFree(pool_, buffer);
  }
  buffer = nullptr;
  // A kept buffer no longer counts as in use, so InitRecordLayout's assertion holds at the next
  // opening.
  --buffersInUse_;
}

void TzkDataset::FreeOldRecord() noexcept {
  if (oldRecord_ == nullptr) return;
  zkFreeMem(oldRecord_);
  oldRecord_ = nullptr;
}

void TzkDataset::ClearCalcFields(TRecordBuffer buffer) {
  // Each calculated value starts with a flag byte, so zeroing the area sets all of them to null.
  if (CalcFieldsSize() > 0) std::memset(buffer + calcOffset_, 0, static_cast<size_t>(CalcFieldsSize()));
}

// Picks the memory that represents the current record in each state. False means there is none,
// and GetFieldData then reports the field as null.
bool TzkDataset::GetActiveRecordBuffer(TRecordBuffer& buffer) const {
  buffer = nullptr;
  switch (State()) {
    case dsBrowse:
      // An empty dataset has an active buffer but no record in it. Edit and insert below do
      // without this test, since a record is being made there.
      if (!IsEmpty()) buffer = ActiveBuffer();
      break;
    case dsEdit:
    case dsInsert:
      buffer = ActiveBuffer();
      break;
    case dsSetKey:
      return GetKeyBuffer(buffer);
    case dsCalcFields:
      // A lookup in progress brings its own buffer, which takes precedence over the one the
      // calculation works on.
      buffer = lookupBuffer_ != nullptr ? lookupBuffer_ : CalcBuffer();
      break;
    case dsFilter:
      // The engine's record alone: no calculated area behind it.
      buffer = const_cast<uint8_t*>(filterRecord_);
      break;
    case dsOldValue:
      // Null unless a record is being edited, so old values read as null otherwise.
      buffer = oldRecord_;
      break;
    case dsBlockRead:
      if (!IsEmpty()) buffer = BlockEntry();
      break;
    default:
      break;
  }
  return buffer != nullptr;
}

void TzkDataset::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    if (State() == dsEdit) {
      // The record as it was when editing began: validations compare
      // against it.
      if (oldRecord_ == nullptr && ActiveBuffer() != nullptr) {
        // The whole buffer is copied, so the old values of calculated fields are available as
        // well. The null test above keeps the first copy when the event comes again during the
        // same edit.
        oldRecord_ = static_cast<TRecordBuffer>(zkGetMem(static_cast<size_t>(bufferSize_)));
        std::memcpy(oldRecord_, ActiveBuffer(), static_cast<size_t>(bufferSize_));
      }
    } else {
      FreeOldRecord();
    }
  }
  TDataSet::DataEvent(event, info);
}

// ---- Records -------------------------------------------------------------------------------

TzkErrorCode TzkDataset::NextWithRetry(bool lock, void* buffer) {
  // In no-read mode the engine is not asked and the dataset looks empty. PriorWithRetry answers
  // with the beginning of the table in the same way.
  if (noRead_) return zkErrEndOfTable;
  TzkErrorCode code = cursor_->Next(lock, buffer);
  // An error from a filter during the engine call is raised here, before the returned code is
  // acted on; the same follows each retry.
  RaisePendingFilterError();
  // Goes on searching after each filter time-out until the handler cancels; the time-out code is
  // then returned to the caller. Without a handler the answer is false and the search continues.
  while (code == zkErrFilterTimeout && !DoServerFilterTimeout()) {
    code = cursor_->Next(lock, buffer);
    RaisePendingFilterError();
  }
  return code;
}

TzkErrorCode TzkDataset::PriorWithRetry(bool lock, void* buffer) {
  if (noRead_) return zkErrBeginOfTable;
  TzkErrorCode code = cursor_->Prior(lock, buffer);
  RaisePendingFilterError();
  while (code == zkErrFilterTimeout && !DoServerFilterTimeout()) {
    code = cursor_->Prior(lock, buffer);
    RaisePendingFilterError();
  }
  return code;
}

bool TzkDataset::DoServerFilterTimeout() {
  bool cancel = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(this, cancel);
  return cancel;
}

TGetResult TzkDataset::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  TzkErrorCode code = 0;
  switch (mode) {
    case gmNext:
      // With a flipped order the dataset's next record is the engine's prior one, and the other
      // way round below.
      code = flipOrder_ ? PriorWithRetry(false, buffer) : NextWithRetry(false, buffer);
      break;
    case gmPrior:
      code = flipOrder_ ? NextWithRetry(false, buffer) : PriorWithRetry(false, buffer);
      break;
    case gmCurrent:
      code = noRead_ ? zkErrBeginOfTable : cursor_->GetRecord(false, buffer);
      RaisePendingFilterError();
      break;
  }
  switch (code) {
    case 0:
      std::memset(buffer + infoOffset_, 0, 4);
      *InfoFlag(buffer) = bfCurrent;
      // The bookmark travels in the buffer, so InternalSetToRecord can return to this record after
      // the cursor has moved.
      CheckEngine(cursor_->GetBookmark(buffer + bookmarkOffset_, BookmarkSize()));
      // Last, since calculations may read the record just fetched.
      GetCalcFields(buffer);
      return grOK;
    case zkErrBeginOfTable:
      // Turned back into the dataset's view: with a flipped order gmNext calls Prior, runs into
      // the beginning of the table and must report the end.
      return flipOrder_ ? grEOF : grBOF;
    case zkErrEndOfTable:
      return flipOrder_ ? grBOF : grEOF;
    default:
      if (doCheck) RaiseCode(code);
      // The caller asked for no exception, so the parked error is dropped with it.
      EzkBaseException::ClearParkedError();
      return grError;
  }
}

void TzkDataset::InternalFirst() {
  // Places the cursor before the first record in the dataset's order; with a flipped order that is
  // behind the engine's last one.
  if (!noRead_) CheckEngine(flipOrder_ ? cursor_->SetToEnd() : cursor_->SetToBegin());
  ResetBlockRead();
}

void TzkDataset::InternalLast() {
  if (!noRead_) CheckEngine(flipOrder_ ? cursor_->SetToBegin() : cursor_->SetToEnd());
}

void TzkDataset::InternalInitRecord(TRecordBuffer buffer) {
  // The engine's empty record first, the insert defaults on top; the other way round the defaults
  // would be wiped out.
  fieldsDescriptor_->InitRecord(buffer);
  if (defaultHandler_) RunClientSide([&] { defaultHandler_->ApplyInsertDefaults(buffer); });
  std::memset(buffer + infoOffset_, 0, 4);
}

void TzkDataset::RunClientSide(const std::function<void()>& step) const {
  try {
    step();
  } catch (const EzkBaseException& e) {
    // The engine's defaults and validations raise engine exceptions: the
    // caller (and OnPostError) sees them as this dataset's error.
    throw EzkDatabaseError::CreateCodeMsg(this, e.GetErrorCode(), e.GetMessageBody());
  }
}

void TzkDataset::InternalSetToRecord(TRecordBuffer buffer) {
  if (noRead_) return;
  // Uses the bookmark GetRecord stored behind the record, so the buffer must have been filled
  // there or through SetBookmarkData.
  CheckEngine(cursor_->SetToBookmark(buffer + bookmarkOffset_, BookmarkSize()));
}

// ---- Fields --------------------------------------------------------------------------------

bool TzkDataset::GetFieldData(TField* field, void* buffer) const {
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) return false;
  const int no = field->FieldNo();
  // Positive numbers are engine fields, the others live in the calculated area.
  if (no > 0) {
    if (static_cast<size_t>(no) >= readMethods_.size()) return false;
    // The descriptor counts fields from 0, field numbers start at 1.
    if (fieldsDescriptor_->TestNullBit(no - 1, record)) return false;
    const TzkFieldReadMethod& read = readMethods_[static_cast<size_t>(no)];
    // A null buffer just asks whether the field has a value; true is returned without a
    // conversion.
    if (buffer != nullptr && read.code != nullptr) read.code(read.object, record + fieldOffsets_[static_cast<size_t>(no)], buffer);
    return true;
  }
  if (State() == dsFilter) return false;
  // A batch entry has no calculated area: they were computed on the
  // temporary buffer.
  if (State() == dsBlockRead) record = TempBuffer();
  // One flag byte, then the value: with calcOffset_ at 114 and a field offset of 10 the flag is at
  // 124 and the data starts at 125.
  const uint8_t* calc = record + calcOffset_ + field->Offset();
  if (calc[0] == 0) return false;
  if (buffer != nullptr) std::memcpy(buffer, calc + 1, static_cast<size_t>(field->DataSize()));
  return true;
}

// Writes one value into the current record buffer, a null buffer meaning null. The engine sees
// nothing of it before the record is posted.
void TzkDataset::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  switch (state) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      break;
    default:
      RaiseMsg(SzkDataSetNotEditing);
  }
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) RaiseMsg(SzkNoActiveBuffer);
  if (field->FieldKind() == fkCalculated) {
    uint8_t* calc = record + calcOffset_ + field->Offset();
    calc[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(calc + 1, buffer, static_cast<size_t>(field->DataSize()));
  } else {
    // Read-only fields can still be filled while a key or filter is set, as nothing is stored in a
    // record then; engine fields cannot be written during a calculation.
    if (state == dsCalcFields || (field->ReadOnly() && state != dsSetKey && state != dsFilter) ||
        (field->FieldKind() == fkInternalCalc && state != dsSetKey))
      CheckFieldError(field, zkErrFieldReadOnly);
    const int no = field->FieldNo();
    if (no <= 0 || static_cast<size_t>(no) >= writeMethods_.size()) CheckFieldError(field, zkErrFieldReadOnly);
    // Before the record is touched, so a rejected value leaves it unchanged.
    field->Validate(buffer);
    if (buffer == nullptr) {
      fieldsDescriptor_->SetFieldNull(no - 1, record, true);
    } else {
      const TzkFieldWriteMethod& write = writeMethods_[static_cast<size_t>(no)];
      if (write.code == nullptr) CheckFieldError(field, zkErrFieldReadOnly);
      write.code(write.object, buffer, record + fieldOffsets_[static_cast<size_t>(no)]);
      // The null bit is cleared after the conversion; if that throws, a field that was null stays
      // null.
      fieldsDescriptor_->SetFieldNull(no - 1, record, false);
    }
  }
  // Calculating and filtering are not edits by the user, so no change is announced for them.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

// ---- Bookmarks -----------------------------------------------------------------------------

void TzkDataset::GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) const {
  bookmark.assign(buffer + bookmarkOffset_, buffer + bookmarkOffset_ + BookmarkSize());
}

void TzkDataset::SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) {
  // A longer bookmark is cut at the space reserved for it, since the calculated fields follow
  // directly behind.
  const size_t size = std::min(bookmark.size(), static_cast<size_t>(BookmarkSize()));
  if (size > 0) std::memcpy(buffer + bookmarkOffset_, bookmark.data(), size);
}

TBookmarkFlag TzkDataset::GetBookmarkFlag(TRecordBuffer buffer) const {
  if (State() == dsBlockRead) RaiseCode(zkErrNotSupported);
  return static_cast<TBookmarkFlag>(*InfoFlag(buffer));
}

void TzkDataset::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  if (State() == dsBlockRead) return;
  *InfoFlag(buffer) = flag;
}

void TzkDataset::InternalGotoBookmark(const TBookmark& bookmark) {
  if (noRead_) return;
  // A bookmark of another size is not one of this cursor's: refused rather
  // than read past its end.
  if (bookmark.size() != static_cast<size_t>(BookmarkSize())) RaiseCode(zkErrBookmarkMismatch);
  CheckEngine(cursor_->SetToBookmark(bookmark.data(), BookmarkSize()));
}

bool TzkDataset::BookmarkValid(const TBookmark& bookmark) const {
  if (!Active() || bookmark.empty() || noRead_ || bookmark.size() != static_cast<size_t>(BookmarkSize()))
    return false;
  // The test moves the engine cursor; this tells the dataset that its position no longer matches
  // the active record, so it is restored before the next use.
  const_cast<TzkDataset*>(this)->CursorPosChanged();
  if (cursor_->SetToBookmark(bookmark.data(), BookmarkSize()) != 0) {
    EzkBaseException::ClearParkedError();
    return false;
  }
  // Reaching the position does not prove that the record still exists; reading it without a buffer
  // does.
  if (cursor_->GetRecord(false, nullptr) != 0) {
    EzkBaseException::ClearParkedError();
    return false;
  }
  return true;
}

int TzkDataset::CompareBookmarks(const TBookmark& first, const TBookmark& second) const {
  int result = 0;
  if (first.empty() && second.empty()) {
    result = 0;
  } else if (first.empty()) {
    // An empty bookmark sorts behind a filled one: empty against filled gives 1, filled against
    // empty gives -1.
    result = 1;
  } else if (second.empty()) {
    result = -1;
  } else {
    CheckActive();
    if (first.size() != static_cast<size_t>(BookmarkSize()) || second.size() != static_cast<size_t>(BookmarkSize()))
      RaiseCode(zkErrBookmarkMismatch);
    int32_t order = 0;
    // A failing comparison is an error, never an ordering.
    CheckEngine(cursor_->CompareBookmarks(first.data(), second.data(), order, BookmarkSize()));
    // Only the low byte counts, taken as signed: 1 stays 1, 255 becomes -1.
    result = static_cast<int8_t>(order);
  }
  // Turned for the flipped order, so a smaller result still means nearer to the dataset's first
  // record.
  return flipOrder_ ? -result : result;
}

// ---- Record numbers and counts --------------------------------------------------------------

bool TzkDataset::IsSequenced() const {
  if (IsUniDirectional() || (options_ & dsoRecNoSupport) == 0 || !cursor_) return false;
  // A non-zero code means that this cursor has no record numbers; it is an answer, so its parked
  // error is dropped.
  if (cursor_->RecNoSupported() != 0) {
    EzkBaseException::ClearParkedError();
    return false;
  }
  return true;
}

int TzkDataset::GetRecNo() const {
  if (!IsSequenced()) return -1;
  // The engine cursor may stand on another buffered record; this brings it to the active one,
  // whose number is wanted.
  const_cast<TzkDataset*>(this)->UpdateCursorPos();
  int32_t number = -1;
  // The flag makes the engine count from the end the dataset shows as its beginning.
  if (cursor_->GetRecNo(number, flipOrder_) != 0) {
    EzkBaseException::ClearParkedError();
    return -1;
  }
  return number;
}

void TzkDataset::SetRecNo(int value) {
  CheckBrowseMode();
  if (!IsSequenced()) return;
  DoBeforeScroll();
  // A number the engine refuses is ignored without an exception, and the record buffers stay as
  // they are.
  if (cursor_->SetRecNo(value, flipOrder_) != 0) {
    EzkBaseException::ClearParkedError();
    return;
  }
  Resync(rmCenter);
  DoAfterScroll();
}

int TzkDataset::GetRecordCount() const {
  CheckActive();
  uint32_t count = 0;
  CheckEngine(cursor_->GetRecordCount(count, false));
  return static_cast<int>(count);
}

bool TzkDataset::GetCurrentRecord(TRecordBuffer buffer) const {
  // A flag other than bfCurrent marks a buffer that stands for no stored record, such as one being
  // inserted, so there is nothing to read again.
  if (noRead_ || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  const_cast<TzkDataset*>(this)->UpdateCursorPos();
  if (cursor_->GetRecord(false, buffer) != 0) {
    EzkBaseException::ClearParkedError();
    return false;
  }
  return true;
}

// ---- Editing and posting --------------------------------------------------------------------

void TzkDataset::InternalEdit() {
  // In no-read mode no record was fetched that could be edited.
  if (noRead_) RaiseCode(zkErrNoCurrentRecord);
  if (options_ & dsoOptimisticLocks) {
    // Without a lock, a change by somebody else can be noticed only through the record revision,
    // so a table without one is refused.
    if (!hasRecRev_) throw EzkDatabaseError::CreateCodeMsg(this, zkErrNotSupported, SzkRecRevRequired);
    CheckEngine(cursor_->GetRecord(false, ActiveBuffer()));
  } else {
    // Reads and locks in one call. Both branches refresh the active buffer, so editing starts from
    // the stored record and not from an older copy.
    CheckEngine(cursor_->GetRecord(true, ActiveBuffer()));
  }
}

void TzkDataset::DoPost(bool keepLocked) {
  TDataSet::InternalPost();
  TRecordBuffer record = ActiveBuffer();
  if (State() == dsEdit) {
    zkAssert(!noRead_, "A record is modified in no-read mode");
    // Defaults come before the validation, so the values they fill in are checked too.
    if (defaultHandler_) RunClientSide([&] { defaultHandler_->ApplyModifyDefaults(record); });
    if (validationsHandler_) RunClientSide([&] { validationsHandler_->Validate(oldRecord_, record); });
    // The second argument asks for the lock to be released, the opposite of keepLocked.
    TzkErrorCode code = cursor_->Modify(record, !keepLocked);
    // Without a lock the record can vanish between edit and post. Both codes for that are turned
    // into one that says so, and the parked original is dropped.
    if ((options_ & dsoOptimisticLocks) && (code == zkErrKeyOrRecordDeleted || code == zkErrNoCurrentRecord)) {
      EzkBaseException::ClearParkedError();
      code = zkErrRecordDeletedOrMoved;
    }
    CheckEngine(code);
  } else if (State() == dsInsert) {
    // A new record has no old version, hence null. Its defaults were applied in
    // InternalInitRecord, so the user could see and change them.
    if (validationsHandler_) RunClientSide([&] { validationsHandler_->Validate(nullptr, record); });
    CheckEngine(cursor_->Insert(keepLocked, record));
  }
  // Posted BLOBs belong to the record now: a later cancel keeps them.
  for (int i = 0; i < FieldCount(); ++i)
    if (auto* blob = dynamic_cast<TBlobField*>(Fields(i))) blob->SetModified(false);
}

void TzkDataset::InternalPost() { DoPost(false); }

void TzkDataset::InternalAddRecord(TRecordBuffer buffer, bool) { CheckEngine(cursor_->Insert(false, buffer)); }

void TzkDataset::InternalCancel() {
  // BLOBs written during the edit are given back.
  for (int i = 0; i < FieldCount(); ++i) {
    auto* blob = dynamic_cast<TBlobField*>(Fields(i));
    if (blob == nullptr || !blob->Modified()) continue;
    CloseBlob(blob);
    // Reset after the BLOB is closed, so a second cancel does not give it back again.
    blob->SetModified(false);
  }
  // An insert has taken no record lock, so there is nothing more to release.
  if (State() != dsEdit) return;
  const TzkErrorCode code = cursor_->ReleaseRecordLock(false);
  // With optimistic locks the record may have been deleted meanwhile; a cancel has nothing to undo
  // then and ends quietly.
  if ((options_ & dsoOptimisticLocks) && (code == zkErrKeyOrRecordDeleted || code == zkErrNoCurrentRecord)) {
    EzkBaseException::ClearParkedError();
    return;
  }
  CheckEngine(code);
}

void TzkDataset::InternalDelete() {
  if (!noRead_) {
    const TzkErrorCode code = cursor_->Delete();
    // Not found, beginning or end of table: nothing to delete.
    if (code != 0 && zkErrorCategory(code) == 0x22) {
      EzkBaseException::ClearParkedError();
    } else {
      CheckEngine(code);
    }
  }
  if (State() == dsEdit) InternalInitRecord(ActiveBuffer());
}

// Posts the pending record and goes straight back to editing it, with the events of a post and of
// a new edit but without passing through browse state. Outside edit and insert it does nothing.
void TzkDataset::PostAndEdit() {
  if (State() != dsEdit && State() != dsInsert) return;
  // Lets controls and fields deliver pending input first, so it is part of what is posted.
  UpdateRecord();
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // Runs the post under OnPostError, so the handler can have a say in what follows a failure.
  CheckOperation([this] { InternalPostKeepLock(); }, OnPostError);
  FreeFieldBuffers();
  // After an insert the record exists in the table, so from here on it is edited.
  SetState(dsEdit);
  // Exact: the posted record itself must be found again, not a neighbour.
  Resync(rmExact);
  // The record as posted is the base of the next validation.
  if (oldRecord_ != nullptr) std::memcpy(oldRecord_, ActiveBuffer(), static_cast<size_t>(bufferSize_));
  DoAfterPost();
  DoBeforeEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

// ---- Other operations -------------------------------------------------------------------------

uint32_t TzkDataset::GetAutoIncValue() {
  CheckActive();
  uint32_t value = 0;
  CheckEngine(cursor_->GetAutoIncValue(value));
  return value;
}

void TzkDataset::LockUnlockTable(int32_t lockType, bool lock) {
  CheckActive();
  CheckEngine(lock ? cursor_->LockTable(lockType) : cursor_->UnlockTable(lockType, false));
}

void TzkDataset::GotoCurrent(TzkDataset* other) {
  CheckBiDirectional();
  CheckBrowseMode();
  // Nothing is read in this mode, so there is no position to take over.
  if (noRead_) return;
  if (other != nullptr && other != this) {
    other->CheckBrowseMode();
    // A position can be carried over only between cursors of one session, and the other dataset
    // must have a cursor.
    if (other->Session() != Session() || !other->cursor_) RaiseCode(zkErrDifferentTables);
    // Moves the other cursor to the record its dataset shows; its engine position may be that of
    // another buffered record.
    other->UpdateCursorPos();
    CheckEngine(cursor_->SetToCursor(other->cursor_.get()));
  }
  DoBeforeScroll();
  // With null or this dataset itself as argument no position is copied, and the call just reads
  // the records around the current one again.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

bool TzkDataset::Exists() { return Active(); }

TzkVariant TzkDataset::GetBookmarkAsVariant() {
  CheckActive();
  // Handled first, because GetBookmarkFlag further down raises an error in block read state.
  if (State() == dsBlockRead) {
    const TBookmark bookmark = GetBookmark();
    if (bookmark.empty()) return TzkVariant::Null();
    TzkVariant value;
    CheckEngine(cursor_->BookmarkToVariant(bookmark.data(), BookmarkSize(), value));
    return value;
  }
  // Null for an empty dataset and for a buffer that stands for no stored record, as its bookmark
  // area then holds nothing usable.
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return TzkVariant::Null();
  TzkVariant value;
  CheckEngine(cursor_->BookmarkToVariant(ActiveBuffer() + bookmarkOffset_, BookmarkSize(), value));
  return value;
}
