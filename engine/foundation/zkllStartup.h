// Library start-up and shut-down.
//
// Every library of the engine has one start-up and one shut-down function
// (zkFoundationStartup here; zkDictionaryStartup, zkStorageStartup,
// zkMappingStartup in their libraries). A library's start-up starts the
// libraries below it first, then its own units in the one order their
// registrations need; its shut-down ends them in reverse, then shuts the
// libraries below it down. Programs, tests, benchmarks and fuzz targets call
// only these; the units' own start and end functions are internal to their
// library (declared in its *StartupInternal.h).
//
// Start-ups are counted: the first start-up starts the units, later ones
// only count; the shut-down that balances the first start-up ends them, a
// shut-down without start-up does nothing. So a test may start its library
// in SetUp and shut it down in TearDown whatever the process started before.
// A start-up that fails ends what it had started, in reverse, and passes the
// exception on; the count stays as it was.
//
// Threads: start-up and shut-down take the library's own lock, and a
// library's lock is taken before those of the libraries below it. The
// registries they fill are only read afterwards (zkllClassRegistry.h), so
// start a library before any thread uses it and shut it down after the last
// one is done.
#pragma once

#include <mutex>
#include <span>

// A unit's start and end functions, one step of a library's start-up.
struct TzkUnitSteps {
  void (*Start)();
  void (*End)();
};

// Runs the steps' starts in order. When a start raises, the ends of the
// steps already started run in reverse and the exception passes on.
void zkStartUnits(std::span<const TzkUnitSteps> steps);
// Runs the steps' ends in reverse order.
void zkEndUnits(std::span<const TzkUnitSteps> steps) noexcept;

// The start-up count of one library.
class TzkStartupCount {
 public:
  // Runs `start` when the count is 0; counts once it returns.
  template <typename TStart>
  void Enter(TStart&& start) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (starts_ == 0) start();
    ++starts_;
  }
  // Counts down; runs `end` when the count reaches 0. Does nothing at 0.
  template <typename TEnd>
  void Leave(TEnd&& end) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    if (starts_ == 0 || --starts_ > 0) return;
    end();
  }
  int Starts() const noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  int starts_ = 0;
};

// One library's start-up: the library below it (its start-up and
// shut-down; none for the foundation) and its own units, counted.
class TzkLibraryUnits {
 public:
  constexpr TzkLibraryUnits(TzkUnitSteps below, std::span<const TzkUnitSteps> units) noexcept
      : below_(below), units_(units) {}
  // The first call starts the library below, then the units in order; a
  // failure ends what was started and passes on.
  void Startup();
  // The balancing call ends the units in reverse, then the library below.
  void Shutdown() noexcept;

 private:
  TzkUnitSteps below_;
  std::span<const TzkUnitSteps> units_;
  TzkStartupCount count_;
};

// A library started for the life of the object (nests like the calls):
// TzkStorageStarted and the like.
template <void (*Startup)(), void (*Shutdown)() noexcept>
class TzkLibraryStarted {
 public:
  TzkLibraryStarted() { Startup(); }
  ~TzkLibraryStarted() { Shutdown(); }
  TzkLibraryStarted(const TzkLibraryStarted&) = delete;
  TzkLibraryStarted& operator=(const TzkLibraryStarted&) = delete;
};

// The foundation library. No unit of it needs starting today; the pair is
// the bottom of every other library's start-up, and the place for a unit
// that comes to need it.
void zkFoundationStartup();
void zkFoundationShutdown() noexcept;
using TzkFoundationStarted = TzkLibraryStarted<&zkFoundationStartup, &zkFoundationShutdown>;
