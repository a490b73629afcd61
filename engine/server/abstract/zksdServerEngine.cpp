/*
 * Implements the base behaviour of the server objects: an engine frees its sessions, a session its
 * task infos, databases and contexts, a database its statements and cursors. Parents reach their
 * children through lists whose links live inside the children, so linking allocates nothing.
 * InitServerObject registers a new object and lets monitors and extenders refuse it;
 * FreeUnlessDestroying runs BeforeDestroy, which closes the object, and then deletes it. Handles
 * are looked up in a process-wide set before the object behind them is touched. A database passes
 * its transaction calls on to a context, which it owns or shares.
 */
#include "zksdServerEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zkllClock.h"
#include "zkllDateUtils.h"
#include "zkllFormat.h"
#include "zkllSysUtils.h"

// ---- Child lists ---------------------------------------------------------------------------

void TzkServerChildList::Add(TzkServerChildLink& link) {
  // A link that is already in a list stays where it is, so a second Add neither moves the child
  // nor counts it twice. New children go in at the newest end, which keeps the list in order of
  // arrival.
  std::lock_guard<TzkPadlock> g(lock_);
  if (link.linked) return;
  link.older = newest_;
  link.newer = nullptr;
  if (newest_) newest_->newer = &link;
  else oldest_ = &link;
  newest_ = &link;
  link.linked = true;
  ++count_;
}

void TzkServerChildList::Remove(TzkServerChildLink& link) noexcept {
  // Removing a link that is not in the list does nothing, so a destructor may call this after the
  // child was unlinked earlier, for example by TakeOldest. A link without an older neighbour was
  // oldest_, one without a newer neighbour was newest_, so that end moves instead.
  std::lock_guard<TzkPadlock> g(lock_);
  if (!link.linked) return;
  if (link.older) link.older->newer = link.newer;
  else oldest_ = link.newer;
  if (link.newer) link.newer->older = link.older;
  else newest_ = link.older;
  link.older = link.newer = nullptr;
  link.linked = false;
  --count_;
}

std::vector<TzkAbstractServerObject*> TzkServerChildList::Snapshot() const {
  // Lets a caller work on the children without holding the padlock. The pointers do not keep the
  // objects alive.
  std::lock_guard<TzkPadlock> g(lock_);
  std::vector<TzkAbstractServerObject*> result;
  result.reserve(count_);
  for (TzkServerChildLink* l = oldest_; l; l = l->newer) result.push_back(l->object);
  return result;
}

void TzkServerChildList::CloseEach() noexcept {
  TzkServerChildLink* link = nullptr;
  {
    std::lock_guard<TzkPadlock> g(lock_);
    link = oldest_;
  }
  while (link) {
    link->object->Close();
    // The padlock is not held during Close, so the child may change the list from inside it. Its
    // link is read again here, so Close must not free the child; a child that unlinked itself ends
    // the walk.
    std::lock_guard<TzkPadlock> g(lock_);
    link = link->linked ? link->newer : nullptr;
  }
}

TzkAbstractServerObject* TzkServerChildList::NewestLive() const {
  // Skips children whose destruction has begun. They can stay linked until their destructor runs,
  // and FreeChildren would otherwise pick the same one again and again.
  std::lock_guard<TzkPadlock> g(lock_);
  for (TzkServerChildLink* l = newest_; l; l = l->older)
    if (!l->object->IsDestroying()) return l->object;
  return nullptr;
}

TzkAbstractServerObject* TzkServerChildList::TakeOldest() noexcept {
  // Picks and unlinks under one hold of the padlock, so a caller can drain the list in a loop. The
  // object itself is not freed.
  std::lock_guard<TzkPadlock> g(lock_);
  TzkServerChildLink* l = oldest_;
  if (!l) return nullptr;
  oldest_ = l->newer;
  if (oldest_) oldest_->older = nullptr;
  else newest_ = nullptr;
  l->older = l->newer = nullptr;
  l->linked = false;
  --count_;
  return l->object;
}

size_t TzkServerChildList::Count() const {
  std::lock_guard<TzkPadlock> g(lock_);
  return count_;
}

bool TzkServerChildList::Contains(const TzkAbstractServerObject* object) const {
  // Compares addresses and does not read the object passed in, so the question may also be asked
  // about a pointer whose object is gone.
  std::lock_guard<TzkPadlock> g(lock_);
  for (TzkServerChildLink* l = oldest_; l; l = l->newer)
    if (l->object == object) return true;
  return false;
}

namespace {

// Closes the children oldest first, then frees them newest first; a child
// is picked under the list's padlock and acted on after it is released.
void CloseChildren(TzkServerChildList& list) noexcept { list.CloseEach(); }

// The list is asked afresh after each free, because freeing one child can unlink others. The loop
// ends only if each child picked leaves the list or reports IsDestroying, so a child that parks
// itself instead of being freed has to unlink itself.
void FreeChildren(TzkServerChildList& list) noexcept {
  while (TzkAbstractServerObject* child = list.NewestLive()) child->FreeUnlessDestroying();
}

}  // namespace

// ---- Live handles ---------------------------------------------------------------------------

namespace {

// The handles of the live server objects, from their constructor to their
// destructor: a handle is looked up here before the object behind it is
// touched, so a freed or foreign handle is refused without reading its
// memory. Only server objects enter (a few per statement), not every engine
// object; sharded so that sessions on other threads rarely meet.
//
// Each shard is an open-addressing set of the pointers (linear probing,
// at most half full, a removal shifting the following entries back so no
// tombstones pile up): an entry and its removal take no heap block, where
// a node set made and freed one per object (a statement run once made and
// freed two).
class TzkLiveHandles {
 public:
  void Add(const void* handle) {
    TShard& s = ShardOf(handle);
    std::lock_guard<std::mutex> g(s.Lock);
    s.Live.Insert(handle);
  }
  void Remove(const void* handle) noexcept {
    TShard& s = ShardOf(handle);
    std::lock_guard<std::mutex> g(s.Lock);
    s.Live.Erase(handle);
  }
  // Known and in use: the flag is read under the shard's lock, which the
  // destructor takes to remove the handle before the memory goes.
  bool ContainsInUse(const void* handle) noexcept {
    TShard& s = ShardOf(handle);
    std::lock_guard<std::mutex> g(s.Lock);
    // The set is asked first, and the object is read only when its pointer is known. The handle is
    // the address of the TzkObject part, hence the cast to that type before the step down to the
    // server object.
    return s.Live.Contains(handle) &&
           !static_cast<const TzkAbstractServerObject*>(static_cast<const TzkObject*>(handle))->IsOutOfUse();
  }

 private:
  // Once the first entry is in, the slot count is a power of two, so `& mask_` wraps an index
  // around. A probe ends because it meets an empty slot at the latest. nullptr marks an empty slot
  // and therefore cannot be an entry.
  class TPointerSet {
   public:
    // Raises (bad_alloc) only when it must grow; the set is unchanged then.
    void Insert(const void* p) {
      // With 16 slots the eighth entry still fits, since (7 + 1) * 2 = 16, and the ninth doubles
      // the table to 32, since 18 > 16. The test must come before Home: a table without slots has
      // shift_ 64, and shifting a 64-bit value by 64 is undefined.
      if ((count_ + 1) * 2 > slots_.size()) Grow();
      size_t i = Home(p);
      for (; slots_[i] != nullptr; i = (i + 1) & mask_)
        if (slots_[i] == p) return;
      slots_[i] = p;
      ++count_;
    }
    void Erase(const void* p) noexcept {
      // An empty set may have no slots at all, and then neither Home nor slots_[i] may be used.
      if (count_ == 0) return;
      size_t i = Home(p);
      for (; slots_[i] != p; i = (i + 1) & mask_)
        if (slots_[i] == nullptr) return;
      // Backward shift: an entry after the hole moves into it when its home
      // slot does not lie between the hole and the entry (cyclically), so
      // every entry stays reachable from its home without a gap.
      size_t hole = i;
      for (size_t j = (i + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
        // Both sides are distances back from j, with wraparound: to the entry's home and to the
        // hole. With 16 slots, hole 15 and an entry in slot 0 whose home is 15, both are 1 and the
        // entry moves. An entry in slot 1 with home 1 gives 0 against 2 and stays, because a probe
        // starting at 1 would miss it in slot 15.
        if (((j - Home(slots_[j])) & mask_) >= ((j - hole) & mask_)) {
          slots_[hole] = slots_[j];
          hole = j;
        }
      }
      slots_[hole] = nullptr;
      --count_;
    }
    bool Contains(const void* p) const noexcept {
      if (count_ == 0 || p == nullptr) return false;
      for (size_t i = Home(p); slots_[i] != nullptr; i = (i + 1) & mask_)
        if (slots_[i] == p) return true;
      return false;
    }

   private:
    size_t Home(const void* p) const noexcept {
      // The top bits of the product choose the slot, since the low bits of aligned addresses
      // hardly vary. With 16 slots shift_ is 60, which leaves four bits, a value from 0 to 15.
      return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void Grow() {
      const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
      // Allocated before a member changes, so a failed allocation leaves the set as it was. After
      // the swap `old` holds the former slots, and their entries are placed anew because a
      // different shift_ gives them different home slots.
      std::vector<const void*> old(size, nullptr);
      old.swap(slots_);
      mask_ = size - 1;
      shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
      for (const void* p : old) {
        if (p == nullptr) continue;
        size_t i = Home(p);
        while (slots_[i] != nullptr) i = (i + 1) & mask_;
        slots_[i] = p;
      }
    }

    std::vector<const void*> slots_;
    size_t count_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
  };
  struct TShard {
    std::mutex Lock;
    TPointerSet Live;
  };
  static constexpr size_t kShards = 16;
  TShard& ShardOf(const void* handle) noexcept {
    // Dropping six bits puts addresses of the same 64-byte block into one shard and spreads 16
    // consecutive blocks over all 16 shards. For example, 0x1040 >> 6 is 65, which is shard 1.
    return shards_[(reinterpret_cast<uintptr_t>(handle) >> 6) % kShards];
  }
  std::array<TShard, kShards> shards_;
};

TzkLiveHandles& LiveHandles() {
  static TzkLiveHandles* handles = new TzkLiveHandles;  // never freed: objects may die during exit
  return *handles;
}

}  // namespace

// ---- TzkAbstractServerObject ----------------------------------------------------------------

TzkAbstractServerObject::TzkAbstractServerObject(TzkAbstractSession* session) noexcept : session_(session) {
  try {
    LiveHandles().Add(GetHandle());
    // Set only once the entry is in, so the destructor removes nothing that was never added.
    handleLive_ = true;
  } catch (...) {
    // Out of memory: the object works, but its handle is refused as unknown.
  }
}

TzkAbstractServerObject::~TzkAbstractServerObject() {
  destroying_ = true;
  if (handleLive_) LiveHandles().Remove(GetHandle());
  if (registeredEngine_) {
    // Uses the stored counterKind_, because the derived part is already destroyed here and the
    // virtual CounterKind would no longer reach its override.
    if (counted_) registeredEngine_->CountObject(counterKind_, -1);
    registeredEngine_->ObjectDestroyed(this);
  }
}

void TzkAbstractServerObject::FreeUnlessDestroying() noexcept {
  // destroying_ is raised before BeforeDestroy, so a second request to free the object from inside
  // its notifications or its Close returns here at once. When ParkInsteadOfFree answers true, the
  // object is kept and not deleted.
  if (destroying_ || ParkInsteadOfFree()) return;
  destroying_ = true;
  BeforeDestroy();
  delete this;
}

// Runs before the delete, while the derived parts still exist, so Close reaches the most derived
// override. From a base destructor it would not.
void TzkAbstractServerObject::BeforeDestroy() noexcept { Close(); }

// Must be called from inside a catch block, since both ways convert the exception being handled.
// With an engine, the engine's own conversion is used.
TzkErrorCode TzkAbstractServerObject::HandleCurrentException() noexcept {
  if (TzkBaseServerEngine* engine = GetServerEngine()) return engine->ExceptionToErrorCode(this);
  return zkConvertCurrentException();
}

bool TzkAbstractServerObject::IsLiveHandle(const void* handle) noexcept {
  return handle && LiveHandles().ContainsInUse(handle);
}

TzkAbstractServerObject* TzkAbstractServerObject::LiveServerObject(const void* handle) noexcept {
  // An unknown handle is refused before the dynamic_cast, which has to read the object's memory.
  // The shard lock is released again before the result is used, so the caller has to make sure
  // that the object is not freed meanwhile.
  if (!handle || !LiveHandles().ContainsInUse(handle)) return nullptr;
  auto* object = const_cast<TzkObject*>(static_cast<const TzkObject*>(handle));
  return dynamic_cast<TzkAbstractServerObject*>(object);
}

void TzkAbstractServerObject::InitServerObject() {
  // Runs after construction, because registering asks virtual methods for the engine and the
  // counter. On failure the object deletes itself and the exception goes on, so its creator must
  // neither use nor free it afterwards.
  try {
    RegisterAndCount();
  } catch (...) {
    DiscardVetoed();
    throw;
  }
}

void TzkAbstractServerObject::RegisterAndCount() {
  TzkBaseServerEngine* engine = GetServerEngine();
  if (!engine || registeredEngine_) return;
  // ObjectCreated raises when a monitor refuses the object. registeredEngine_ is set only
  // afterwards, so a refused object is neither reported as destroyed nor subtracted from a counter
  // it never entered.
  engine->ObjectCreated(this);
  registeredEngine_ = engine;
  counterKind_ = CounterKind();
  if (counterKind_ != TzkServerCounter::None) {
    engine->CountObject(counterKind_, 1);
    counted_ = true;
  }
}

void TzkAbstractServerObject::LeaveRegistry() noexcept {
  // Undoes the handle entry and RegisterAndCount while the object stays allocated. The flags and
  // registeredEngine_ are reset along the way, so a second call or the later destructor does not
  // undo them twice.
  if (handleLive_) LiveHandles().Remove(GetHandle());
  handleLive_ = false;
  if (TzkBaseServerEngine* engine = std::exchange(registeredEngine_, nullptr)) {
    if (counted_) engine->CountObject(counterKind_, -1);
    counted_ = false;
    engine->ObjectDestroyed(this);
  }
}

void TzkAbstractServerObject::ReenterRegistry() {
  // Unlike in the constructor, a failure to enter the handle is passed on to the caller. If
  // registering fails, LeaveRegistry takes the handle out again, so the object is either fully
  // back or not at all.
  if (!handleLive_) {
    LiveHandles().Add(GetHandle());
    handleLive_ = true;
  }
  try {
    RegisterAndCount();
  } catch (...) {
    LeaveRegistry();
    throw;
  }
}

void TzkAbstractServerObject::LeaveUse() noexcept {
  // The handle stays in the live set and only this flag makes ContainsInUse refuse it, so going
  // out of use and coming back changes no entry there. To the engine's counter and monitors the
  // object counts as destroyed.
  outOfUse_.store(true, std::memory_order_relaxed);
  if (TzkBaseServerEngine* engine = std::exchange(registeredEngine_, nullptr)) {
    if (counted_) engine->CountObject(counterKind_, -1);
    counted_ = false;
    engine->ObjectDestroyed(this);
  }
}

void TzkAbstractServerObject::ReturnToUse() {
  // May raise, and then the flag below stays set and the handle remains refused.
  RegisterAndCount();
  outOfUse_.store(false, std::memory_order_relaxed);
}

void TzkAbstractServerObject::DiscardVetoed() noexcept {
  // Keeps a FreeUnlessDestroying call made during Close from deleting the object a second time.
  destroying_ = true;
  Close();
  delete this;
}

// ---- TzkExtendableServerObject --------------------------------------------------------------

namespace {
TzkAbstractSession* SessionOfParent(TzkExtendableServerObject* parent) noexcept {
  if (!parent) return nullptr;
  // A parent of a session (a database, a cursor) names it; a session itself
  // has none. Asked first: the cast fails only after a search through all
  // of a database's or cursor's classes, at every cursor made.
  if (TzkAbstractSession* session = parent->GetSession()) return session;
  return dynamic_cast<TzkAbstractSession*>(parent);
}

// Quiet look-ups (FindProperty) running on this thread: a missing name
// parks nothing while one runs.
thread_local int tQuietLookups = 0;

// Counts up for the length of a scope. A counter is used rather than a flag, so that the end of an
// inner look-up does not end the quiet of an outer one.
struct TQuietLookup {
  TQuietLookup() noexcept { ++tQuietLookups; }
  ~TQuietLookup() { --tQuietLookups; }
  TQuietLookup(const TQuietLookup&) = delete;
  TQuietLookup& operator=(const TQuietLookup&) = delete;
};

// The standard text of 8712 alone; the name goes in a hidden info segment
// ("Property"), so the text a caller shows stays the code's own.
TzkErrorCode NotFound(std::string_view name) {
  if (tQuietLookups > 0) return zkErrObjectNotFound;
  std::string body(zkStdTextPlaceholder);
  body += zkMakeInfoSegment("Property", name);
  return EzkBaseException::ParkError(zkErrObjectNotFound, body);
}

// Objects whose property list exists (it exists only while it holds a
// line): counted where the list is made, dropped or freed with its object.
std::atomic<int64_t> gObjectsWithProperties{0};
}  // namespace

TzkExtendableServerObject::TzkExtendableServerObject(TzkExtendableServerObject* parent) noexcept
    : TzkAbstractServerObject(SessionOfParent(parent)), parent_(parent) {}

TzkExtendableServerObject::~TzkExtendableServerObject() {
  // The list itself is freed with the member; only the process-wide count has to be corrected by
  // hand.
  if (properties_) gObjectsWithProperties.fetch_sub(1, std::memory_order_acq_rel);
  // Extenders first to last; each is unlinked under the extender lock and
  // freed after it is released.
  if (extenderLock_.Get()) {
    for (;;) {
      TzkBaseEngineExtender* e;
      {
        std::lock_guard<TzkPadlock> g(ExtenderLock());
        e = firstExtender_;
        if (!e) break;
        firstExtender_ = e->next_;
        if (firstExtender_) firstExtender_->prev_ = nullptr;
        else lastExtender_ = nullptr;
        e->prev_ = e->next_ = nullptr;
        // With object_ still set, the extender's destructor would call UnlinkExtender on this
        // object, which is being destroyed.
        e->object_ = nullptr;
      }
      delete e;
    }
  }
}

TzkBaseServerEngine* TzkExtendableServerObject::GetServerEngine() const noexcept {
  // The question climbs the parents until a class answers with an engine of its own; a chain that
  // ends without one gives nullptr.
  return parent_ ? parent_->GetServerEngine() : nullptr;
}

void TzkExtendableServerObject::InitServerObject() {
  TzkAbstractServerObject::InitServerObject();  // frees and raises on failure
  TzkErrorCode code = 0;
  try {
    // After the engine's monitors, the object's own extenders are asked and then those of its
    // parent. The first non-zero code ends the asking and discards the object.
    code = NotifyExtenders(zkeaObjectCreated, false, -1, nullptr);
    if (code == 0 && parent_) {
      const TzkNotifyArg arg = TzkNotifyArg::Obj(this);
      code = parent_->NotifyExtenders(zkeaChildAdded, false, 0, &arg);
    }
  } catch (...) {
    code = HandleCurrentException();
  }
  if (code == 0) {
    // Only from here on does BeforeDestroy send its notifications.
    announced_ = true;
    return;
  }
  // Fetched now, because DiscardVetoed deletes this object and its members cannot be read
  // afterwards.
  TzkBaseServerEngine* engine = GetServerEngine();
  DiscardVetoed();  // never announced: no actions 1 and 3
  if (engine) engine->RaiseEngineException(code);
  throw EzkServerEngineException(code);
}

void TzkExtendableServerObject::BeforeDestroy() noexcept {
  // Sent while the object is still whole, to its own extenders first and then to the parent's. The
  // codes are dropped, since a destruction can no longer be refused at this point.
  if (announced_) {
    (void)NotifyExtenders(zkeaObjectDestroying, true, -1, nullptr);
    if (parent_) {
      const TzkNotifyArg arg = TzkNotifyArg::Obj(this);
      (void)parent_->NotifyExtenders(zkeaChildRemoving, true, 0, &arg);
    }
  }
  TzkAbstractServerObject::BeforeDestroy();
}

bool TzkExtendableServerObject::HasExtenders() {
  // The lock is made on demand, and linking an extender needs it. No lock therefore means that no
  // extender was ever linked.
  if (!extenderLock_.Get()) return false;
  std::lock_guard<TzkPadlock> g(ExtenderLock());
  return firstExtender_ != nullptr;
}

TzkErrorCode TzkExtendableServerObject::NotifyExtenders(int32_t action, bool before, int32_t highIndex,
                                                        const TzkNotifyArg* args) {
  if (!extenderLock_.Get()) return 0;
  // heardActions_ is the union of the actions the linked extenders listen to, so an action nobody
  // hears returns without locking. An action without a bit of its own (HeardBit 0) is not
  // filtered, neither here nor in the loop.
  const uint64_t bit = TzkBaseEngineExtender::HeardBit(action);
  if (bit != 0 && (heardActions_.load(std::memory_order_acquire) & bit) == 0) return 0;
  std::lock_guard<TzkPadlock> g(ExtenderLock());
  // Extenders run in the order they were linked, with the extender lock held. The first non-zero
  // code ends the round, so later extenders do not hear of the action; an exception counts as its
  // error code.
  for (TzkBaseEngineExtender* e = firstExtender_; e; e = e->next_) {
    if (bit != 0 && (e->heard_ & bit) == 0) continue;
    TzkErrorCode code;
    try {
      code = e->Notify(action, before, highIndex, args);
    } catch (...) {
      code = HandleCurrentException();
    }
    if (code != 0) return code;
  }
  return 0;
}

void TzkExtendableServerObject::Close() noexcept {
  if (!extenderLock_.Get()) return;
  // The inner try keeps one failing extender from cutting off the rest. The outer one covers the
  // locking itself, because an exception leaving a noexcept method would end the process.
  try {
    std::lock_guard<TzkPadlock> g(ExtenderLock());
    for (TzkBaseEngineExtender* e = firstExtender_; e; e = e->next_) {
      try {
        e->ObjectClosing();
      } catch (...) {
        (void)HandleCurrentException();  // discarded: every extender is told
      }
    }
  } catch (...) {
  }
}

void TzkExtendableServerObject::LinkExtender(TzkBaseEngineExtender* extender) {
  std::lock_guard<TzkPadlock> g(ExtenderLock());
  extender->prev_ = lastExtender_;
  extender->next_ = nullptr;
  if (lastExtender_) lastExtender_->next_ = extender;
  else firstExtender_ = extender;
  lastExtender_ = extender;
  // The release store pairs with the acquire load in NotifyExtenders, which reads the mask without
  // holding the lock.
  heardActions_.store(heardActions_.load(std::memory_order_relaxed) | extender->heard_, std::memory_order_release);
}

void TzkExtendableServerObject::UnlinkExtender(TzkBaseEngineExtender* extender) noexcept {
  std::lock_guard<TzkPadlock> g(ExtenderLock());
  // An extender without neighbours that is not an end of the list either is not linked, and the
  // tests then leave both ends alone.
  if (extender->prev_) extender->prev_->next_ = extender->next_;
  else if (firstExtender_ == extender) firstExtender_ = extender->next_;
  if (extender->next_) extender->next_->prev_ = extender->prev_;
  else if (lastExtender_ == extender) lastExtender_ = extender->prev_;
  extender->prev_ = extender->next_ = nullptr;
  // The union is built anew because several extenders may listen to the same action. With masks
  // 0b011 and 0b110 it is 0b111; when the first one leaves it must become 0b110, while clearing
  // that extender's bits would give 0b100.
  uint64_t heard = 0;
  for (TzkBaseEngineExtender* e = firstExtender_; e; e = e->next_) heard |= e->heard_;
  heardActions_.store(heard, std::memory_order_release);
}

// ---- Properties ----

bool TzkExtendableServerObject::AnyPropertySet() noexcept {
  // A cheap test for the whole process: zero means that no object holds a property, so a search by
  // name through the stored lists would find nothing.
  return gObjectsWithProperties.load(std::memory_order_acquire) != 0;
}

TzkErrorCode TzkExtendableServerObject::SetProperty(std::string_view name, std::string_view value) {
  // Each change between having a list and having none adjusts gObjectsWithProperties. Setting an
  // empty value on an object without properties makes the list and drops it again, so the count
  // goes up by one and back down.
  if (!properties_) {
    properties_ = std::make_unique<TStringList>();
    gObjectsWithProperties.fetch_add(1, std::memory_order_acq_rel);
  }
  properties_->SetValue(name, value);  // an empty value removes the line
  if (properties_->Empty()) {
    properties_.reset();
    gObjectsWithProperties.fetch_sub(1, std::memory_order_acq_rel);
  }
  PropertyChanged(name, value);
  return 0;
}

TzkErrorCode TzkExtendableServerObject::DeleteProperty(std::string_view name) {
  const int index = properties_ ? properties_->IndexOfName(name) : -1;
  // Deleting a name that is not set is an error and does not reach PropertyChanged, whereas
  // SetProperty with an empty value answers 0 in that case and does call it.
  if (index < 0) return NotFound(name);
  properties_->Delete(index);
  if (properties_->Empty()) {
    properties_.reset();
    gObjectsWithProperties.fetch_sub(1, std::memory_order_acq_rel);
  }
  // A deletion is announced with an empty value, so an override of PropertyChanged cannot tell it
  // from setting the property to empty.
  PropertyChanged(name, {});
  return 0;
}

void TzkExtendableServerObject::PropertyChanged(std::string_view, std::string_view) {}

TzkErrorCode TzkExtendableServerObject::GetOwnProperty(std::string_view name, std::string& value) {
  const int index = properties_ ? properties_->IndexOfName(name) : -1;
  if (index < 0) return NotFound(name);
  value = properties_->ValueFromIndex(index);
  return 0;
}

TzkErrorCode TzkExtendableServerObject::GetParentProperty(std::string_view name, std::string& value) {
  // Asks GetParent rather than reading parent_, because a database answers with its transaction
  // context there while it has one.
  TzkExtendableServerObject* parent = GetParent();
  if (!parent) return NotFound(name);
  return parent->GetProperty(name, value);
}

TzkErrorCode TzkExtendableServerObject::GetProperty(std::string_view name, std::string& value) {
  const TzkErrorCode code = GetOwnProperty(name, value);
  // Only "not found" moves the search on to the parent; success or another error ends it here. The
  // nearest object that has the name therefore hides the values set further up.
  if (code != zkErrObjectNotFound) return code;
  return GetParentProperty(name, value);
}

bool TzkExtendableServerObject::FindProperty(std::string_view name, std::string& value) {
  TQuietLookup quiet;
  // Read into a local first, so the caller's string keeps its content when the name is not found.
  std::string found;
  if (GetProperty(name, found) != 0) return false;
  value = std::move(found);
  return true;
}

bool TzkExtendableServerObject::LockedFindProperty(std::string_view name, std::string& value) {
  TQuietLookup quiet;
  std::string found;
  if (LockedGetProperty(name, found) != 0) return false;
  value = std::move(found);
  return true;
}

TzkErrorCode TzkExtendableServerObject::ListOwn(TStringList& list) {
  list.Clear();
  if (properties_) list.Assign(*properties_);
  return 0;
}

TzkErrorCode TzkExtendableServerObject::ListParent(TStringList& list) {
  TzkExtendableServerObject* parent = GetParent();
  // Without a parent the list is left as it came, which is why ListAll passes in a fresh one.
  return parent ? parent->ListOwn(list) : 0;
}

TzkErrorCode TzkExtendableServerObject::ListAll(TStringList& list) {
  TzkErrorCode code = ListOwn(list);
  if (code != 0) return code;
  // Own lines stand first and win over inherited ones of the same name: own A=1 with inherited A=2
  // and B=3 gives A=1 and B=3.
  TStringList inherited;
  code = ListParent(inherited);
  if (code != 0) return code;
  return Merge(list, inherited);
}

TzkErrorCode TzkExtendableServerObject::Merge(TStringList& target, const TStringList& source) {
  // The test also sees lines added earlier in this loop, so a name that occurs twice in the source
  // is taken once, with its first value.
  for (int i = 0; i < source.Count(); ++i)
    if (target.IndexOfName(source.Names(i)) < 0) target.Add(source[i]);
  return 0;
}

// At this level the Locked operations call the plain ones directly; TzkAbstractTimeoutObject
// replaces them with versions that go through zkServerCall.
TzkErrorCode TzkExtendableServerObject::LockedDeleteProperty(std::string_view name) { return DeleteProperty(name); }
TzkErrorCode TzkExtendableServerObject::LockedSetProperty(std::string_view name, std::string_view value) {
  return SetProperty(name, value);
}
TzkErrorCode TzkExtendableServerObject::LockedGetOwnProperty(std::string_view name, std::string& value) {
  return GetOwnProperty(name, value);
}
TzkErrorCode TzkExtendableServerObject::LockedGetProperty(std::string_view name, std::string& value) {
  return GetProperty(name, value);
}
TzkErrorCode TzkExtendableServerObject::LockedListOwn(TStringList& list) { return ListOwn(list); }
TzkErrorCode TzkExtendableServerObject::LockedListAll(TStringList& list) { return ListAll(list); }

// ---- TzkLockedOptionsExtendableServerObject ----

TzkErrorCode TzkLockedOptionsExtendableServerObject::DeleteProperty(std::string_view name) {
  // Held for the whole base call, PropertyChanged included, so an override of that hook runs under
  // the property lock.
  std::lock_guard<TzkPadlock> g(PropertyLock());
  return TzkExtendableServerObject::DeleteProperty(name);
}
TzkErrorCode TzkLockedOptionsExtendableServerObject::SetProperty(std::string_view name, std::string_view value) {
  std::lock_guard<TzkPadlock> g(PropertyLock());
  return TzkExtendableServerObject::SetProperty(name, value);
}
TzkErrorCode TzkLockedOptionsExtendableServerObject::GetOwnProperty(std::string_view name, std::string& value) {
  std::lock_guard<TzkPadlock> g(PropertyLock());
  return TzkExtendableServerObject::GetOwnProperty(name, value);
}
TzkErrorCode TzkLockedOptionsExtendableServerObject::ListOwn(TStringList& list) {
  std::lock_guard<TzkPadlock> g(PropertyLock());
  return TzkExtendableServerObject::ListOwn(list);
}

// ---- Extenders ---------------------------------------------------------------------------

TzkEngineExtenderManager::~TzkEngineExtenderManager() {
  // The manager does not own its extenders; it only cuts them loose. With manager_ cleared, an
  // extender destroyed later does not reach for a manager that is gone.
  std::lock_guard<TzkPadlock> g(lock_);
  for (TzkBaseEngineExtender* e = first_; e;) {
    TzkBaseEngineExtender* next = e->managerNext_;
    e->manager_ = nullptr;
    e->managerPrev_ = e->managerNext_ = nullptr;
    e = next;
  }
}

size_t TzkEngineExtenderManager::Count() const {
  std::lock_guard<TzkPadlock> g(lock_);
  size_t n = 0;
  for (TzkBaseEngineExtender* e = first_; e; e = e->managerNext_) ++n;
  return n;
}

TzkBaseEngineExtender::TzkBaseEngineExtender(TzkEngineExtenderManager* manager, TzkExtendableServerObject* object,
                                             uint64_t heard)
    : manager_(manager), object_(object), heard_(heard) {
  // An extender can sit in two lists with separate links, the manager's and that of its object.
  // Either pointer may be nullptr, and that list is then left out.
  if (manager_) {
    std::lock_guard<TzkPadlock> g(manager_->lock_);
    managerPrev_ = manager_->last_;
    if (manager_->last_) manager_->last_->managerNext_ = this;
    else manager_->first_ = this;
    manager_->last_ = this;
  }
  if (object_) object_->LinkExtender(this);
}

TzkBaseEngineExtender::~TzkBaseEngineExtender() {
  // Both pointers may have been cleared in the meantime: manager_ by the manager's destructor,
  // object_ by the destructor of the object, which has then unlinked this extender already.
  if (manager_) {
    std::lock_guard<TzkPadlock> g(manager_->lock_);
    if (managerPrev_) managerPrev_->managerNext_ = managerNext_;
    else manager_->first_ = managerNext_;
    if (managerNext_) managerNext_->managerPrev_ = managerPrev_;
    else manager_->last_ = managerPrev_;
  }
  if (object_) object_->UnlinkExtender(this);
}

// ---- TzkAbstractTimeoutObject -------------------------------------------------------------

TzkSimpleLock* TzkAbstractTimeoutObject::GetOwnerLock() const noexcept {
  // The objects of a session all share its one lock; an object without a session has none.
  TzkAbstractSession* session = GetSession();
  return session ? session->GetOwnerLock() : nullptr;
}

TzkErrorCode TzkAbstractTimeoutObject::LockedDeleteProperty(std::string_view name) {
  // These overrides hand the plain operation to zkServerCall with zkCallLock, so the way a
  // property call is locked is decided in one place.
  return zkServerCall(*this, [&] { return DeleteProperty(name); }, zkCallLock);
}
TzkErrorCode TzkAbstractTimeoutObject::LockedSetProperty(std::string_view name, std::string_view value) {
  return zkServerCall(*this, [&] { return SetProperty(name, value); }, zkCallLock);
}
TzkErrorCode TzkAbstractTimeoutObject::LockedGetOwnProperty(std::string_view name, std::string& value) {
  return zkServerCall(*this, [&] { return GetOwnProperty(name, value); }, zkCallLock);
}
TzkErrorCode TzkAbstractTimeoutObject::LockedGetProperty(std::string_view name, std::string& value) {
  return zkServerCall(*this, [&] { return GetProperty(name, value); }, zkCallLock);
}
TzkErrorCode TzkAbstractTimeoutObject::LockedListOwn(TStringList& list) {
  return zkServerCall(*this, [&] { return ListOwn(list); }, zkCallLock);
}
TzkErrorCode TzkAbstractTimeoutObject::LockedListAll(TStringList& list) {
  return zkServerCall(*this, [&] { return ListAll(list); }, zkCallLock);
}

// ---- TzkBaseServerEngine ------------------------------------------------------------------

const TzkClassInfo& TzkBaseEngineMonitor::StaticClassInfo() noexcept {
  // A function-local static is made on first use, so the info is ready even for a class that asks
  // for it during static initialisation.
  static const TzkClassInfo info("TzkBaseEngineMonitor", &TzkStateComponent::StaticClassInfo());
  return info;
}

const TzkClassInfo& TzkBaseServerEngine::StaticClassInfo() noexcept {
  static const TzkClassInfo info("TzkBaseServerEngine", &TzkStateComponent::StaticClassInfo());
  return info;
}

// Sessions unlink themselves from sessions_ as they go, so they have to be freed while the
// engine's members still exist.
TzkBaseServerEngine::~TzkBaseServerEngine() { FreeAllSessions(); }

TzkErrorCode TzkBaseServerEngine::ExceptionToErrorCode(TzkAbstractServerObject*) noexcept {
  return zkConvertCurrentException(static_cast<IzkLog*>(this));
}

void TzkBaseServerEngine::RaiseEngineException(TzkErrorCode code) const { throw EzkServerEngineException(code); }

void TzkBaseServerEngine::ObjectCreated(TzkAbstractServerObject* object) {
  // Registering an object leads through here each time; the counter spares the lock while no
  // monitor is attached.
  if (monitorCount_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<TzkPadlock> g(monitorLock_);
  // A monitor refuses the object by raising. The exception leaves this loop and RegisterAndCount,
  // and InitServerObject then discards the object; monitors further down the list are not asked.
  for (TzkBaseEngineMonitor* m : monitors_)
    if (m->State() == TzkComponentState::Started) m->ObjectCreated(object);
}

void TzkBaseServerEngine::ObjectDestroyed(TzkAbstractServerObject* object) noexcept {
  if (monitorCount_.load(std::memory_order_acquire) == 0) return;
  // A destruction cannot be refused, so an exception is only reported. It ends the loop, and the
  // monitors after the one that raised are not told.
  try {
    std::lock_guard<TzkPadlock> g(monitorLock_);
    for (TzkBaseEngineMonitor* m : monitors_)
      if (m->State() == TzkComponentState::Started) m->ObjectDestroyed(object);
  } catch (...) {
    zkAssertionReport("engine monitor raised on object destruction", __FILE__, __LINE__);
  }
}

TzkErrorCode TzkBaseServerEngine::OpenSession(TzkServerObjectPtr<TzkAbstractSession>& session,
                                              std::string_view userName, uint32_t timeout,
                                              std::string_view clientName, std::string_view password) {
  return OpenSessionEx(session, userName, zkEngineVersion, timeout, clientName, password);
}

void TzkBaseServerEngine::AttachComponent(TzkComponent* component) {
  TzkStateComponent::AttachComponent(component);
  if (auto* monitor = dynamic_cast<TzkBaseEngineMonitor*>(component)) {
    std::lock_guard<TzkPadlock> g(monitorLock_);
    // A monitor attached twice gets one entry, so it hears of each object once. The count is
    // stored while the lock is held, so it follows the size of the vector.
    if (std::find(monitors_.begin(), monitors_.end(), monitor) == monitors_.end()) monitors_.push_back(monitor);
    monitorCount_.store(monitors_.size(), std::memory_order_release);
  }
}

void TzkBaseServerEngine::DetachComponent(TzkComponent* component) {
  {
    std::lock_guard<TzkPadlock> g(monitorLock_);
    // For a component that is not a monitor the cast gives nullptr, which is never an entry, so
    // nothing is erased.
    std::erase(monitors_, static_cast<TzkBaseEngineMonitor*>(dynamic_cast<TzkBaseEngineMonitor*>(component)));
    monitorCount_.store(monitors_.size(), std::memory_order_release);
  }
  TzkStateComponent::DetachComponent(component);
}

namespace {
// These stand for the entries of counters_, which are indexed by the value of TzkServerCounter, so
// the names have to keep that order.
constexpr const char* kCounterNames[zkServerCounterCount] = {"Sessions", "Databases", "Transaction Contexts",
                                                             "Cursors", "Statements"};
}

void TzkBaseServerEngine::GetStatisticNames(TStringList& names) const {
  TzkStateComponent::GetStatisticNames(names);
  for (const char* name : kCounterNames) names.Add(name);
}

void TzkBaseServerEngine::GetStatisticValues(TStringList& values) const {
  TzkStateComponent::GetStatisticValues(values);
  // Appended after the base class's values, just as the names are, so a value and its name share a
  // position in the two lists.
  for (const auto& counter : counters_) values.Add(zkFormatGrouped(counter.load(std::memory_order_relaxed)));
}

int32_t TzkBaseServerEngine::GetCounter(TzkServerCounter counter) const noexcept {
  const auto index = static_cast<size_t>(counter);
  // A kind outside the array, which would read past its end, answers 0 here and is ignored by
  // CountObject.
  return index < zkServerCounterCount ? counters_[index].load(std::memory_order_relaxed) : 0;
}

void TzkBaseServerEngine::CountObject(TzkServerCounter counter, int32_t delta) noexcept {
  const auto index = static_cast<size_t>(counter);
  if (index < zkServerCounterCount) counters_[index].fetch_add(delta, std::memory_order_relaxed);
}

void TzkBaseServerEngine::DoStop() {
  TzkStateComponent::DoStop();
  FreeAllSessions();
}

void TzkBaseServerEngine::FreeAllSessions() noexcept { FreeChildren(sessions_); }

// ---- TzkAbstractSession ---------------------------------------------------------------------

TzkAbstractSession::TzkAbstractSession(TzkBaseServerEngine* engine, std::string_view clientName,
                                       std::string_view password, std::string_view userName, uint32_t timeout)
    : TzkAbstractTimeoutObject(nullptr, nullptr, timeout),
      ownerLock_(&TzkAbstractSession::CloseAllThunk, this),
      engine_(engine),
      connectedSince_(zkNow()),
      userName_(userName),
      password_(password),
      clientName_(clientName) {
  // Done last, when the members are set, because from here on others can find the session through
  // the engine's list.
  if (engine_) engine_->Sessions().Add(engineLink_);
}

TzkAbstractSession::~TzkAbstractSession() {
  // A session made without the destroy path (on the stack) still frees
  // what it owns.
  if (!IsClosed()) CloseAndFreeChildren();
  if (engine_) engine_->Sessions().Remove(engineLink_);
}

void TzkAbstractSession::MarkFailed(bool requestCleanup, bool wait) { ownerLock_.MarkFailed(requestCleanup, wait); }

void TzkAbstractSession::Close() noexcept {
  try {
    // Asks the owner lock for the cleanup instead of calling CloseAll directly, since another
    // thread may be working in the session. The constructor gave the lock CloseAllThunk for this
    // purpose.
    MarkFailed(true, true);
  } catch (...) {
    zkAssertionReport("closing a session failed", __FILE__, __LINE__);
  }
  TzkAbstractTimeoutObject::Close();
}

void TzkAbstractSession::BeforeDestroy() noexcept {
  TzkAbstractTimeoutObject::BeforeDestroy();  // Close: fails the lock, waits a minute at most
  if (ownerLock_.HeldByCaller()) {
    // Freeing a session from inside one of its own operations: the cleanup
    // would run at a Leave on freed memory. Run it now instead.
    zkAssertionReport("session freed by the thread inside it", __FILE__, __LINE__);
    // closed_ shows whether the cleanup has run already, so the children are not closed and freed
    // a second time.
    if (!IsClosed()) CloseAll();
    return;
  }
  // Never free a session another thread still works in: that thread leaves
  // at its next deadline check (its abort flag is set) and runs CloseAll.
  while (!ownerLock_.WaitCleanupDone(zkOwnerLockCleanupWaitMs)) {
    if (engine_) {
      // A warning that cannot be written must not end the wait.
      try {
        engine_->LogWarning(zkFormat("Waiting for session %s to be released by the thread working in it",
                                     std::to_string(reinterpret_cast<uintptr_t>(GetHandle()))));
      } catch (...) {
      }
    }
  }
}

void TzkAbstractSession::CloseAll() noexcept {
  CloseAndFreeChildren();
  // Stored last, so IsClosed does not answer true before the children have been dealt with.
  closed_.store(true, std::memory_order_release);
}

void TzkAbstractSession::CloseAndFreeChildren() noexcept {
  // While this is set, TakeOwnContext makes no new context for a database that loses its own.
  closingAll_ = true;
  // Task threads stop first: Close cancels, then each thread is joined
  // (except the calling one, which may be a task holding the owner lock).
  CloseChildren(tasks_);
  try {
    // Waits on a snapshot, without the list's padlock, so a task that is finishing can still use
    // the list. The tasks are freed further down, after the databases have been closed.
    for (TzkAbstractServerObject* task : tasks_.Snapshot()) static_cast<TzkAbstractTaskInfo*>(task)->WaitStopped();
  } catch (...) {
  }
  CloseChildren(databases_);
  CloseChildren(contexts_);
  FreeChildren(tasks_);
  // Databases go before contexts: each one frees its own context with it and unlinks from a shared
  // one, so the contexts left for the next line no longer have these databases to notify.
  FreeChildren(databases_);
  FreeChildren(contexts_);
  closingAll_ = false;
}

void TzkAbstractSession::GetStatusText(TStringList& list) {
  const std::string since = zkDateTimeToStr(connectedSince_, zkDefaultFormatSettings());
  // The text is meant for reading, while the info segments carry values under fixed names. The
  // session's ID, the handle's address as a decimal number, appears in a segment only.
  list.Add(zkMakeInfoSegment("Session.ID", std::to_string(reinterpret_cast<uintptr_t>(GetHandle()))) +
           "Connected since: " + since + zkMakeInfoSegment("Session.ConnectedSince", since));
  if (!userName_.empty()) {
    list.Add("Username: " + userName_ + " [" + (authenticated_ ? "authenticated" : "not authenticated") + "]" +
             zkMakeInfoSegment("Session.UserName", userName_) +
             zkMakeInfoSegment("Session.Authenticated", authenticated_ ? "1" : "0"));
  } else {
    list.Add("anonymous User" + zkMakeInfoSegment("Session.UserName", ""));
  }
  if (!clientName_.empty()) list.Add("Connected from: " + clientName_);
}

// ---- Transaction contexts ----------------------------------------------------------------

TzkAbstractTransContext::TzkAbstractTransContext(TzkAbstractSession* session, uint32_t timeout)
    : TzkBaseTransContext(session, timeout) {
  if (session) session->TransContexts().Add(sessionLink_);
}

TzkAbstractTransContext::~TzkAbstractTransContext() {
  // Open transactions are rolled back while the context is still linked to its session and its
  // databases still point to it.
  RollbackAll();
  if (TzkAbstractSession* session = GetSession()) session->TransContexts().Remove(sessionLink_);
  // TakeOldest unlinks the database before ContextFreed runs. The database may join a new context
  // there, and Add ignores a link that is still marked as linked.
  while (TzkAbstractServerObject* database = databases_.TakeOldest())
    static_cast<TzkAbstractDatabase*>(database)->ContextFreed(this);
}

void TzkAbstractTransContext::MarkClosing() noexcept {
  closing_ = true;
  RollbackAll();
}

void TzkAbstractTransContext::Close() noexcept {
  TzkBaseTransContext::Close();
  MarkClosing();
}

// ---- Database --------------------------------------------------------------------------

TzkAbstractDatabase::TzkAbstractDatabase(TzkAbstractSession* session, uint32_t timeout,
                                         TzkAbstractTransContext* context)
    : TzkBaseTransContext(session, timeout) {
  // Nothing after the first link may raise: a failed constructor runs no
  // destructor, and the session would keep a dangling link.
  TzkOwnerLockGuard lock(GetOwnerLock());
  if (session) session->Databases().Add(sessionLink_);
  // A context passed in is shared, and this database does not free it. Otherwise the database
  // makes one of its own, which ownContext_ remembers.
  if (context) UseContext(context);
  else TakeOwnContext();
}

TzkAbstractDatabase::~TzkAbstractDatabase() {
  // Statements and cursors unlink themselves through database_ in their destructors, so they have
  // to go while this database still exists.
  FreeChildren(statements_);
  FreeChildren(cursors_);
  // Has to happen before the own context is freed below; otherwise that context's destructor would
  // still find this database in its list and call ContextFreed on it.
  if (context_) context_->Databases().Remove(contextLink_);
  context_ = nullptr;
  if (TzkAbstractSession* session = GetSession()) session->Databases().Remove(sessionLink_);
  // The own context goes with the database, so a session that opens and
  // closes databases does not collect contexts until it closes.
  if (TzkAbstractTransContext* own = std::exchange(ownContext_, nullptr)) own->FreeUnlessDestroying();
}

void TzkAbstractDatabase::UseContext(TzkAbstractTransContext* context) {
  context_ = context;
  context_->Databases().Add(contextLink_);
}

void TzkAbstractDatabase::TakeOwnContext() noexcept {
  TzkAbstractSession* session = GetSession();
  // While the session frees its children, a new context would go into the very list that is being
  // emptied.
  if (!session || session->IsClosingAll()) return;
  try {
    TzkAbstractTransContext* context = nullptr;
    if (session->CreateTransContext(context, GetTimeout()) == 0 && context) {
      ownContext_ = context;
      UseContext(context);
    }
  } catch (...) {
    (void)HandleCurrentException();  // left without a context: 10257 on use
  }
}

void TzkAbstractDatabase::ContextFreed(TzkAbstractTransContext* context) noexcept {
  // ownContext_ and context_ can both name the context that is going, and each is cleared on its
  // own. Only the loss of the current context calls for a replacement.
  if (ownContext_ == context) ownContext_ = nullptr;
  if (context_ != context) return;
  context_ = nullptr;  // the context unlinked this database already
  TakeOwnContext();
}

TzkExtendableServerObject* TzkAbstractDatabase::GetParent() const noexcept {
  // With a context, the search for inherited properties goes from the database to the context and
  // on from there. The notifications about a child added or removed use parent_ instead and do not
  // take this way.
  if (context_) return context_;
  return TzkBaseTransContext::GetParent();
}

void TzkAbstractDatabase::SetTimeout(uint32_t milliseconds) {
  TzkBaseTransContext::SetTimeout(milliseconds);
  // The own context follows the timeout of its database. A shared one is left alone, as other
  // databases may depend on it.
  if (ownContext_) ownContext_->SetTimeout(milliseconds);
}

namespace {
// The answer to a transaction call on a database that has been left without a context.
TzkErrorCode NoTransaction() { return EzkBaseException::ParkError(zkErrNoTransaction, {}); }
}  // namespace

TzkErrorCode TzkAbstractDatabase::StartTransaction(bool failSafe, bool snapshot) {
  return context_ ? context_->StartTransaction(failSafe, snapshot) : NoTransaction();
}
TzkErrorCode TzkAbstractDatabase::StartTransactionWith(bool failSafe, bool snapshot, int32_t highIndex,
                                                       TzkAbstractCursor* const* cursors) {
  return context_ ? context_->StartTransactionWith(failSafe, snapshot, highIndex, cursors) : NoTransaction();
}
TzkErrorCode TzkAbstractDatabase::Commit() { return context_ ? context_->Commit() : NoTransaction(); }
TzkErrorCode TzkAbstractDatabase::Rollback() { return context_ ? context_->Rollback() : NoTransaction(); }
TzkErrorCode TzkAbstractDatabase::MarkCorrupt() { return context_ ? context_->MarkCorrupt() : NoTransaction(); }
TzkErrorCode TzkAbstractDatabase::GetTransactionLevel(int32_t& level) {
  // Set beforehand, so the caller reads level 0 along with the error when there is no context.
  level = 0;
  return context_ ? context_->GetTransactionLevel(level) : NoTransaction();
}

void TzkAbstractDatabase::Close() noexcept {
  TzkBaseTransContext::Close();
  // Closing the own context rolls its transactions back before the cursors and statements are
  // closed. A shared context stays open for its other users.
  if (ownContext_) ownContext_->Close();
  CloseChildren(cursors_);
  CloseChildren(statements_);
}

// ---- Statement ---------------------------------------------------------------------------

TzkAbstractStatement::TzkAbstractStatement(TzkAbstractDatabase* database, uint32_t timeout)
    : TzkAbstractTimeoutObject(database, timeout), database_(database) {
  if (database_) database_->Statements().Add(databaseLink_);
}

TzkAbstractStatement::~TzkAbstractStatement() {
  if (database_) database_->Statements().Remove(databaseLink_);
}

TzkErrorCode TzkAbstractStatement::RunSteps(int32_t language, std::string_view text, TStream* prepareReply,
                                            TzkSqlParamList& params, TStream* setParamsReply,
                                            TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                            TStream* execReply, TStream* getParamsReply, int32_t& stage) {
  // The steps are handed over as callables in the order Prepare, SetParams, Exec, GetParams.
  // Without getParamsReply the last one answers 0 and does not call GetParams, and the flag after
  // it passes on that no reply is wanted.
  return zkRunStatementSteps(
      [&] { return Prepare(language, text, prepareReply); }, [&] { return SetParams(params, setParamsReply); },
      [&] { return Exec(cursor, openMode, execReply); },
      [&] { return getParamsReply ? GetParams(params, getParamsReply) : TzkErrorCode{0}; }, getParamsReply != nullptr,
      stage);
}

// ---- Task info --------------------------------------------------------------------------

TzkAbstractTaskInfo::TzkAbstractTaskInfo(TzkAbstractSession* session) : TzkExtendableServerObject(session) {
  if (session) session->TaskInfos().Add(sessionLink_);
}

TzkAbstractTaskInfo::~TzkAbstractTaskInfo() {
  if (TzkAbstractSession* session = GetSession()) session->TaskInfos().Remove(sessionLink_);
}

void TzkAbstractTaskInfo::Close() noexcept {
  // Cancelling does not wait for the task's thread; the session does that with WaitStopped after
  // closing its tasks. The result is dropped and an exception swallowed, so the base Close runs in
  // either case.
  try {
    (void)Cancel();
  } catch (...) {
    (void)HandleCurrentException();
  }
  TzkExtendableServerObject::Close();
}
