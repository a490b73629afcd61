/*
 * Wraps std::thread in a base class that manages starting, running, stopping and freeing, and
 * converts thread priorities to and from text. Start launches ThreadProc, which records its thread
 * id, runs Execute unless termination was requested already, and then calls DoTerminate.
 * TzkInitThread splits the body into initialise, execute and finalise steps, and its Start waits
 * on a semaphore so that an initialisation error is rethrown to the caller. Joining is serialised
 * by joinMutex_ in both StopAndJoin and WaitFor.
 */
#include "zkllThread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "zkllFormat.h"

namespace {

// A per-thread record only: setting it makes no call to the system scheduler.
thread_local TzkThreadPriority tThreadPriority = zkThreadPriorityNormal;

bool SameTextAscii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- Priorities -----------------------------------------------------------

bool zkThreadPriorityToIdent(TzkThreadPriority value, std::string& ident) {
  for (const auto& entry : zkThreadPriorityNames) {
    if (entry.value == value) {
      ident = entry.name;
      return true;
    }
  }
  return false;
}

bool zkIdentToThreadPriority(std::string_view ident, TzkThreadPriority& value) {
  for (const auto& entry : zkThreadPriorityNames) {
    if (SameTextAscii(ident, entry.name)) {
      value = entry.value;
      return true;
    }
  }
  return false;
}

// A value without a name becomes decimal digits, which zkStringToThreadPriority reads back.
std::string zkThreadPriorityToString(TzkThreadPriority value) {
  std::string ident;
  if (zkThreadPriorityToIdent(value, ident)) return ident;
  return std::to_string(value);
}

TzkThreadPriority zkStringToThreadPriority(std::string_view text) {
  TzkThreadPriority value = 0;
  if (zkIdentToThreadPriority(text, value)) return value;
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so "+5" needs the plus removed.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Checking ptr against end rejects trailing text such as "5x"; ec covers overflow and text that
  // is no number.
  if (digits.empty() || ec != std::errc() || ptr != end)
    throw EConvertError(zkFormat(SInvalidInteger, std::string(text)));
  return value;
}

TzkThreadPriority zkGetThreadPriority() noexcept { return tThreadPriority; }

void zkSetThreadPriority(TzkThreadPriority priority) noexcept { tThreadPriority = priority; }

// ---- TzkThread ------------------------------------------------------------

void TzkThreadDeleter::operator()(TzkThread* thread) const noexcept {
  if (!thread) return;
  // The join must come before the delete: otherwise the derived part would be destroyed while the
  // thread may still be running its methods.
  thread->StopAndJoin();
  delete thread;
}

TzkThread::TzkThread(bool createSuspended, TzkThreadPriority priority, std::string name)
    : name_(std::move(name)), createSuspended_(createSuspended), priority_(priority) {}

TzkThread::~TzkThread() {
  if (thread_.joinable()) {
    if (IsOwnThread())
      thread_.detach();  // freed on its own thread: it cannot join itself
    else
      thread_.join();    // only reached when freed without the deleter
  }
}

std::string TzkThread::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // The class's own name, without namespaces or template arguments.
  if (size_t lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Template arguments are cut first, because they may contain "::" themselves: "a::B<c::D>"
  // becomes "a::B", then "B".
  if (size_t colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

// Call this once the complete object exists. In the base constructor typeid would still name the
// base class, and a thread started there could run before the derived part is built.
void TzkThread::AfterConstruction(bool forceStart) {
  if (name_.empty()) name_ = ClassName();
  if (forceStart || !createSuspended_) Start();
}

void TzkThread::Start() {
  // The exchange lets just one caller through; a second Start raises the assertion exception.
  zkAssert(!started_.exchange(true), "The thread has been started already");
  if (name_.empty()) name_ = ClassName();
  try {
    thread_ = std::thread(&TzkThread::ThreadProc, this);
  } catch (const std::system_error& e) {
    // No thread came into being, so a later Start may try again.
    started_.store(false);
    throw EzkBaseException::CreateOSError<EzkThread>(0, "creating a thread", e.code().value());
  }
}

// Uses the id stored by ThreadProc rather than thread_, which Start may not have assigned yet when
// the new thread is already running.
bool TzkThread::IsOwnThread() const noexcept { return ownId_.load() == std::this_thread::get_id(); }

void TzkThread::ThreadProc() noexcept {
  // Comes first, since IsOwnThread depends on it in everything that runs below.
  ownId_.store(std::this_thread::get_id());
  zkSetThreadPriority(priority_.load());
  // The kernel keeps at most 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());

  // A thread terminated before it gets here skips Execute but still goes through DoTerminate.
  if (!Terminated()) {
    try {
      Execute();
    } catch (...) {
      // ThreadProc is noexcept, so an escaping exception would end the process; it is kept here
      // instead.
      fatalException_ = std::current_exception();
    }
  }
  // Nothing below may touch the object after DoTerminate when it is owned:
  // the OnTerminate handler is allowed to free it.
  const bool freeSelf = freeOnTerminate_;
  finished_.store(true);
  try {
    DoTerminate();
  } catch (const std::exception& e) {
    zkAssertionReport(zkFormat("Exception in OnTerminate: %s", e.what()), __FILE__, __LINE__);
  } catch (...) {
    zkAssertionReport("Exception in OnTerminate", __FILE__, __LINE__);
  }
  if (freeSelf) DropSelfRef();
}

void TzkThread::StopAndJoin() noexcept {
  if (IsOwnThread()) return;
  Terminate();
  // With two concurrent callers the second waits here, then finds the thread no longer joinable.
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

void TzkThread::DropSelfRef() noexcept {
  // fetch_sub returns the old count: with two references the first drop sees 2 and leaves, the
  // second sees 1 and frees the object.
  if (selfRefs_.fetch_sub(1) != 1) return;
  // Last reference: on the thread itself the destructor detaches; on the
  // creator the thread is past its last access and is joined first.
  StopAndJoin();
  delete this;
}

int32_t TzkThread::WaitFor() {
  // Such an object may delete itself, so neither the join nor returnValue_ could be relied on.
  zkAssert(!freeOnTerminate_, "Cannot wait for a free-on-terminate thread");
  zkAssert(!IsOwnThread(), "A thread cannot wait for itself");
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable()) thread_.join();
  return returnValue_;
}

void TzkThread::SetPriority(TzkThreadPriority priority) noexcept {
  priority_.store(priority);
  // The recorded priority is thread-local, so only the thread itself can change it; a value set
  // before the start is applied by ThreadProc.
  if (IsOwnThread()) zkSetThreadPriority(priority);
}

void TzkThread::CheckError(TzkErrorCode code) const {
  if (code != 0) std::rethrow_exception(ExceptionClass(code));
}

void TzkThread::DoTerminate() {
  if (OnTerminate) OnTerminate(*this);
}

void TzkThread::Execute() {
  try {
    InnerExecute();
  } catch (const Exception& e) {
    HandleException(e);
  }
}

std::exception_ptr TzkThread::ExceptionClass(TzkErrorCode code) const {
  return std::make_exception_ptr(EzkThread(code));
}

void TzkThread::HandleException(const Exception&) {}

// ---- TzkInitThread --------------------------------------------------------

TzkInitThread::TzkInitThread(TzkThreadPriority priority, std::string name)
    : TzkThread(false, priority, std::move(name)) {}

void TzkInitThread::Start() {
  TzkThread::Start();
  // InnerExecute writes initException_ before its release, so reading it after this acquire is
  // free of a race.
  initSemaphore_.acquire();
  if (initException_) {
    // Clears the member, so the thread object does not keep the exception alive.
    std::exception_ptr e = std::exchange(initException_, nullptr);
    std::rethrow_exception(e);
  }
}

std::exception_ptr TzkInitThread::ExceptionClass(TzkErrorCode code) const {
  return std::make_exception_ptr(EzkInitThread(code));
}

void TzkInitThread::InnerExecute() {
  bool initialized = true;
  try {
    InitializeThread();
  } catch (...) {
    Terminate();
    initException_ = std::current_exception();
    initialized = false;
  }
  // Released after success and failure alike, or Start would wait forever.
  initSemaphore_.release();
  // After a failed InitializeThread neither ExecuteThread nor FinalizeThread runs, so
  // InitializeThread must undo its own partial work.
  if (!initialized) return;
  try {
    ExecuteThread();
  } catch (...) {
    // Finalises on this thread before the exception travels on to Execute.
    FinalizeThread();
    throw;
  }
  FinalizeThread();
}
