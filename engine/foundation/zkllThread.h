// The engine's own threads.
//
// TzkThread runs its work on a std::thread; no exception ever leaves the
// thread's entry: an engine exception of the work goes to HandleException,
// anything else is kept as the thread's fatal exception. TzkInitThread adds
// a start-up handshake: its creator is blocked until the new thread has run
// InitializeThread, and an exception of that step is raised again, the same
// object, in the creator's thread.
//
// Construction: a thread must not start before its object is complete (the
// work is a virtual operation), so threads are made through the factories
// below, which construct the object and then start it:
//
//   auto t = TzkThread::Create<TMyThread>(args...);     // owned by the caller
//   TzkThread::CreateFreeOnTerminate<TMyTask>(args...); // frees itself
//
// Destruction: freeing an owned thread asks it to terminate and joins it
// before any part of the object is destroyed (the factories' deleter does
// that). A thread object freed on its own thread (from its OnTerminate
// handler, say) does not join itself: it detaches. A free-on-terminate
// thread frees itself when its work and OnTerminate are done.
//
// Thread objects are engine objects (TzkObject): their memory comes from the
// engine allocator.
//
// Priorities are bookkeeping only: the value is kept with the object and
// as the thread's current priority (zkGetThreadPriority), but no scheduler
// call is made, because lowering a thread's priority cannot be undone
// without privileges on this platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "zkllException.h"
#include "zkllMemoryManager.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkThread, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkInitThread, EzkThread);

// ---- Priorities -----------------------------------------------------------

// Integer thread priority, -15..15.
using TzkThreadPriority = int32_t;

inline constexpr TzkThreadPriority zkThreadPriorityIdle = -15;
inline constexpr TzkThreadPriority zkThreadPriorityLowest = -2;
inline constexpr TzkThreadPriority zkThreadPriorityBelowNormal = -1;
inline constexpr TzkThreadPriority zkThreadPriorityNormal = 0;
inline constexpr TzkThreadPriority zkThreadPriorityAboveNormal = 1;
inline constexpr TzkThreadPriority zkThreadPriorityHighest = 2;
inline constexpr TzkThreadPriority zkThreadPriorityTimeCritical = 15;

// The names under which priority values are stored and shown.
struct TzkThreadPriorityName {
  TzkThreadPriority value;
  const char* name;
};
inline constexpr TzkThreadPriorityName zkThreadPriorityNames[] = {
    {zkThreadPriorityIdle, "IDLE"},
    {zkThreadPriorityLowest, "LOWEST"},
    {zkThreadPriorityBelowNormal, "BELOW_NORMAL"},
    {zkThreadPriorityNormal, "NORMAL"},
    {zkThreadPriorityAboveNormal, "ABOVE_NORMAL"},
    {zkThreadPriorityHighest, "HIGHEST"},
    {zkThreadPriorityTimeCritical, "TIME_CRITICAL"},
};

// The name of a value; false when the value has none.
bool zkThreadPriorityToIdent(TzkThreadPriority value, std::string& ident);
// The value of a name (case-insensitive); false when it is not a name.
bool zkIdentToThreadPriority(std::string_view ident, TzkThreadPriority& value);
// The stored form: the name, or the decimal number for a value without one.
std::string zkThreadPriorityToString(TzkThreadPriority value);
// Reads the stored form back: a name or a decimal number; anything else
// raises EConvertError.
TzkThreadPriority zkStringToThreadPriority(std::string_view text);

// The calling thread's current priority (bookkeeping; NORMAL by default).
TzkThreadPriority zkGetThreadPriority() noexcept;
void zkSetThreadPriority(TzkThreadPriority priority) noexcept;

// ---- TzkThread ------------------------------------------------------------

class TzkThread;

// Deleter of owned threads: terminates and joins before destruction.
struct TzkThreadDeleter {
  void operator()(TzkThread* thread) const noexcept;
};
template <class T>
using TzkThreadPtr = std::unique_ptr<T, TzkThreadDeleter>;

class TzkThread : public TzkObject {
 public:
  // Constructs `T` from `args` and starts it unless it was constructed
  // suspended (then call Start). For an init thread this returns only after
  // the initialisation step; its exception is raised here and the object is
  // freed.
  template <class T, class... A>
  static TzkThreadPtr<T> Create(A&&... args) {
    TzkThreadPtr<T> thread(new T(std::forward<A>(args)...));
    static_cast<TzkThread*>(thread.get())->AfterConstruction(false);
    return thread;
  }

  // Constructs `T` from `args` and starts it at once (also when constructed
  // suspended); the thread frees itself when it has ended. An init thread's
  // initialisation exception is raised here, the object freed.
  template <class T, class... A>
  static void CreateFreeOnTerminate(A&&... args) {
    TzkThreadPtr<T> thread(new T(std::forward<A>(args)...));
    TzkThread* base = thread.get();
    base->freeOnTerminate_ = true;
    base->selfRefs_.store(2);  // the creator's and the thread's
    base->AfterConstruction(true);
    thread.release();
    base->DropSelfRef();
  }

  TzkThread(const TzkThread&) = delete;
  TzkThread& operator=(const TzkThread&) = delete;
  ~TzkThread() override;

  // Starts a thread created suspended (the platform's Resume). Starting a
  // thread twice is an assertion failure.
  virtual void Start();
  // Asks the work to stop; the work polls Terminated().
  void Terminate() noexcept { terminated_.store(true); }
  bool Terminated() const noexcept { return terminated_.load(); }
  // True once the work has ended (before OnTerminate runs).
  bool Finished() const noexcept { return finished_.load(); }
  // Waits for the thread to end and returns its return value. Not for
  // free-on-terminate threads, nor from the thread itself.
  int32_t WaitFor();

  bool FreeOnTerminate() const noexcept { return freeOnTerminate_; }
  const std::string& Name() const noexcept { return name_; }
  TzkThreadPriority Priority() const noexcept { return priority_.load(); }
  void SetPriority(TzkThreadPriority priority) noexcept;

  // An exception that escaped the work and HandleException (not an engine
  // Exception, or one raised by the handler); null when none. Valid once
  // Finished.
  std::exception_ptr FatalException() const noexcept { return fatalException_; }

  // Raises the thread's exception class (ExceptionClass) created with
  // `code` when the code is not 0.
  void CheckError(TzkErrorCode code) const;

  // Runs on the ending thread after the work (set before starting).
  std::function<void(TzkThread&)> OnTerminate;

 protected:
  // `name`: the thread's name; empty means the class name.
  TzkThread(bool createSuspended, TzkThreadPriority priority, std::string name = {});

  // Calls OnTerminate when set; runs on the ending thread.
  virtual void DoTerminate();
  // Runs InnerExecute; an engine Exception goes to HandleException, any
  // other exception leaves (and becomes the fatal exception).
  virtual void Execute();
  // The exception the thread raises from CheckError for `code`: EzkThread
  // here, EzkInitThread for init threads.
  virtual std::exception_ptr ExceptionClass(TzkErrorCode code) const;
  // The work; empty here.
  virtual void InnerExecute() {}
  // Receives an engine exception of the work; swallows it here.
  virtual void HandleException(const Exception& e);

  // Names the thread and starts it (unless suspended and not forced).
  virtual void AfterConstruction(bool forceStart);

  void SetReturnValue(int32_t value) noexcept { returnValue_ = value; }

 private:
  friend struct TzkThreadDeleter;

  void ThreadProc() noexcept;
  // Terminates and joins unless called on the thread itself.
  void StopAndJoin() noexcept;
  void DropSelfRef() noexcept;
  bool IsOwnThread() const noexcept;
  std::string ClassName() const;

  std::string name_;
  const bool createSuspended_;
  std::atomic<TzkThreadPriority> priority_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};
  bool freeOnTerminate_ = false;
  std::atomic<int32_t> selfRefs_{0};
  int32_t returnValue_ = 0;
  std::exception_ptr fatalException_;
  std::mutex joinMutex_;
  std::atomic<std::thread::id> ownId_{};  // set first thing on the thread
  std::thread thread_;                    // assigned by the starting thread
};

// ---- TzkInitThread --------------------------------------------------------

class TzkInitThread : public TzkThread {
 public:
  // Starts the thread and waits until InitializeThread has run; raises its
  // exception (the same object) when it failed.
  void Start() override;

 protected:
  explicit TzkInitThread(TzkThreadPriority priority = zkThreadPriorityNormal, std::string name = {});

  std::exception_ptr ExceptionClass(TzkErrorCode code) const override;
  // InitializeThread, release the creator, then (only when initialisation
  // succeeded) ExecuteThread and FinalizeThread, the latter also when the
  // work raises.
  void InnerExecute() override;

  // Runs on the new thread before the creator is released.
  virtual void InitializeThread() {}
  // Runs on the new thread after ExecuteThread, also when it raises.
  virtual void FinalizeThread() {}
  // The thread's work.
  virtual void ExecuteThread() {}

 private:
  std::binary_semaphore initSemaphore_{0};
  std::exception_ptr initException_;
};
