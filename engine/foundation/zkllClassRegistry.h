// Class identity and class registries.
//
// Many engine classes are stored by name: a table file names the sub-engines
// that lay it out, a dictionary stream names the classes of its descriptors,
// a compiled statement names its node classes. Such a class is described by
// one class-info record (`TzkClassInfo`): its exact stored name and the
// record of its base class. The chain of parents answers "is a" questions
// about classes (`InheritsFrom`), also for classes that have no instance at
// hand.
//
// A family of pluggable classes (key engines, filter descriptors, record
// engines, SQL nodes, ...) keeps one registry that maps names to records.
// Each family creates its instances differently (a key engine from a key
// descriptor, a node with its parent node), so the family's record type
// `TzkFamilyClassInfo<F>` carries a factory of the family's own type F: a
// function pointer, or a struct of function pointers when the family also
// needs other class-level operations.
//
// Registries:
//   - names compare ignoring ASCII letter case; the stored spelling is kept;
//   - entries are kept in name order (ASCII, case folded to upper case), so
//     name lists come out sorted and lookups are binary searches;
//   - a class may be registered under several names; unregistering a class
//     removes all of its names;
//   - a name already present is refused (EStringListError "String list does
//     not allow duplicates") or ignored, as the family chooses.
//
// Registration is explicit: each unit has a pair of functions such as
// zksdRegisterCompKeyEngines() / zksdUnregisterCompKeyEngines() that its
// library's start-up and shut-down call in unit order (zkllStartup.h). Nothing registers itself from a static
// initialiser (static libraries drop objects that nothing references).
// Registries are changed while units start and end, on one thread, and only
// read afterwards; they take no lock. A family that registers at other
// times guards its registry itself.
//
// Declaring the identity of a class:
//
//   class TzkCompKeyEngine : public TzkBaseKeyEngine {
//    public:
//     ZK_CLASS_INFO(TzkBaseKeyEngine::TClass)
//     ...
//   };
//   // in the .cpp:
//   const TzkBaseKeyEngine::TClass& TzkCompKeyEngine::StaticClassInfo() noexcept {
//     static const TzkBaseKeyEngine::TClass info("TzkCompKeyEngine",
//         &TzkBaseKeyEngine::StaticClassInfo(), &zkConstruct<TzkCompKeyEngine, ...>);
//     return info;
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The identity of one class. Records live as long as the program (function-
// local statics); registries and parents refer to them by address.
class TzkClassInfo {
 public:
  constexpr TzkClassInfo(std::string_view name, const TzkClassInfo* parent) noexcept
      : name_(name), parent_(parent) {}
  TzkClassInfo(const TzkClassInfo&) = delete;
  TzkClassInfo& operator=(const TzkClassInfo&) = delete;

  // The exact class name, as stored in files and streams.
  std::string_view Name() const noexcept { return name_; }
  // The record of the base class; nullptr for a root class.
  const TzkClassInfo* Parent() const noexcept { return parent_; }
  // True when this class is `ancestor` or derives from it.
  bool InheritsFrom(const TzkClassInfo& ancestor) const noexcept {
    for (const TzkClassInfo* c = this; c != nullptr; c = c->parent_) {
      if (c == &ancestor) return true;
    }
    return false;
  }

 private:
  std::string_view name_;
  const TzkClassInfo* parent_;
};

// The record of a class of a family: identity plus the family's factory.
// Abstract classes carry an empty factory (F{}).
template <class F>
class TzkFamilyClassInfo : public TzkClassInfo {
 public:
  using TFactory = F;
  constexpr TzkFamilyClassInfo(std::string_view name, const TzkClassInfo* parent, F factory = F{}) noexcept
      : TzkClassInfo(name, parent), factory_(factory) {}

  const F& Factory() const noexcept { return factory_; }

 private:
  F factory_;
};

// Gives an object access to its class's record. Root classes of the engine
// that take part in class identity derive from it; every class below
// declares its own record with ZK_CLASS_INFO.
class IzkClassIdentity {
 public:
  virtual const TzkClassInfo& ClassInfo() const noexcept = 0;
  std::string_view ClassName() const noexcept { return ClassInfo().Name(); }
  bool InheritsFrom(const TzkClassInfo& ancestor) const noexcept {
    return ClassInfo().InheritsFrom(ancestor);
  }

 protected:
  ~IzkClassIdentity() = default;
};

// Declares, inside a class body, the class's record (defined in its .cpp)
// and the override that hands it out. Leaves the access at public.
// zkClassInfoOwner is only declared: its type names the class that wrote
// the macro, so that a class which forgot it (and would pass for its base)
// can be told at compile time (CzkOwnClassInfo).
#define ZK_CLASS_INFO(InfoType)                                                         \
 public:                                                                                \
  static const InfoType& StaticClassInfo() noexcept;                                    \
  const TzkClassInfo& ClassInfo() const noexcept override { return StaticClassInfo(); } \
  auto zkClassInfoOwner() const noexcept -> decltype(this);

// The class whose ZK_CLASS_INFO T uses (T itself, or the nearest base that
// declared one).
template <class T>
using TzkClassInfoOwner =
    std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const T&>().zkClassInfoOwner())>>;

// T declares its own record.
template <class T>
concept CzkOwnClassInfo = std::is_same_v<TzkClassInfoOwner<T>, T>;

// Factory helper: a function that constructs T with the family's arguments
// and returns it as the family's base pointer type.
template <class T, class Base, class... Args>
std::unique_ptr<Base> zkConstruct(Args... args) {
  return std::make_unique<T>(std::forward<Args>(args)...);
}

// Folds ASCII letters to upper case; other bytes are unchanged.
inline constexpr char zkAsciiUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// Compares ignoring ASCII letter case, bytes unsigned: <0, 0 or >0.
int zkCompareClassNames(std::string_view a, std::string_view b) noexcept;
inline bool zkSameClassName(std::string_view a, std::string_view b) noexcept {
  return zkCompareClassNames(a, b) == 0;
}

// The class name of a pluggable engine made from a descriptor: every
// "Descriptor" in the descriptor's class name (ignoring case) replaced by
// `with` ("Engine", "TableEngine", ...).
std::string zkReplaceDescriptorName(std::string_view name, std::string_view with);

// What a registry does with a name that is already present.
enum class TzkRegistryDuplicates {
  Error,   // raise EStringListError "String list does not allow duplicates"
  Ignore,  // keep the existing entry; Add returns false
};

// The untyped registry: a name-ordered list of (name, class record).
class TzkClassRegistryCore {
 public:
  struct TEntry {
    std::string name;
    const TzkClassInfo* cls;
  };

  // Adds the class under `name`; returns false when the name was present
  // and `dup` is Ignore.
  bool Add(std::string_view name, const TzkClassInfo& cls, TzkRegistryDuplicates dup);
  // Position of the name, -1 when absent.
  ptrdiff_t IndexOf(std::string_view name) const noexcept;
  const TzkClassInfo* Find(std::string_view name) const noexcept;
  bool Contains(const TzkClassInfo& cls) const noexcept;
  // Removes every entry of the class (with `withDescendants` also every
  // entry of a class derived from it). Order of the rest is kept.
  // Returns the number of entries removed.
  size_t Remove(const TzkClassInfo& cls, bool withDescendants = false);
  // Removes one name; false when absent.
  bool RemoveName(std::string_view name);

  size_t Count() const noexcept { return entries_.size(); }
  bool Empty() const noexcept { return entries_.empty(); }
  const std::string& Name(size_t index) const { return entries_.at(index).name; }
  const TzkClassInfo& Class(size_t index) const { return *entries_.at(index).cls; }
  // The registered names in registry order.
  std::vector<std::string> Names() const;

 private:
  // First position whose name is not less than `name`.
  size_t LowerBound(std::string_view name) const noexcept;

  std::vector<TEntry> entries_;
};

// The registry of one family.
template <class F>
class TzkClassRegistry {
 public:
  using TClass = TzkFamilyClassInfo<F>;

  bool Add(std::string_view name, const TClass& cls,
           TzkRegistryDuplicates dup = TzkRegistryDuplicates::Error) {
    return core_.Add(name, cls, dup);
  }
  ptrdiff_t IndexOf(std::string_view name) const noexcept { return core_.IndexOf(name); }
  const TClass* Find(std::string_view name) const noexcept {
    return static_cast<const TClass*>(core_.Find(name));
  }
  bool Contains(const TzkClassInfo& cls) const noexcept { return core_.Contains(cls); }
  size_t Remove(const TzkClassInfo& cls, bool withDescendants = false) {
    return core_.Remove(cls, withDescendants);
  }
  bool RemoveName(std::string_view name) { return core_.RemoveName(name); }

  size_t Count() const noexcept { return core_.Count(); }
  bool Empty() const noexcept { return core_.Empty(); }
  const std::string& Name(size_t index) const { return core_.Name(index); }
  const TClass& Class(size_t index) const { return static_cast<const TClass&>(core_.Class(index)); }
  std::vector<std::string> Names() const { return core_.Names(); }

 private:
  TzkClassRegistryCore core_;
};

// The registry variable of a family: the registry exists from the first
// registration to the unregistration of the last class; before that and
// after it lookups find nothing.
template <class F>
class TzkRegistryVariable {
 public:
  using TClass = TzkFamilyClassInfo<F>;
  using TRegistry = TzkClassRegistry<F>;

  bool Register(std::string_view name, const TClass& cls,
                TzkRegistryDuplicates dup = TzkRegistryDuplicates::Error) {
    const bool created = !registry_;
    if (created) registry_ = std::make_unique<TRegistry>();
    try {
      return registry_->Add(name, cls, dup);
    } catch (...) {
      if (created) registry_.reset();
      throw;
    }
  }
  // Removes the class's names (and its descendants' with `withDescendants`);
  // frees the registry when it becomes empty. Returns the entries removed.
  size_t Unregister(const TzkClassInfo& cls, bool withDescendants = false) {
    if (!registry_) return 0;
    const size_t removed = registry_->Remove(cls, withDescendants);
    if (registry_->Empty()) registry_.reset();
    return removed;
  }
  const TClass* Find(std::string_view name) const noexcept {
    return registry_ ? registry_->Find(name) : nullptr;
  }
  // The registry, nullptr when none exists.
  const TRegistry* Get() const noexcept { return registry_.get(); }
  // Names in registry order; empty without a registry.
  std::vector<std::string> Names() const { return registry_ ? registry_->Names() : std::vector<std::string>{}; }
  // Frees the registry whatever it holds (unit end of the family's owner).
  void Free() noexcept { registry_.reset(); }

 private:
  std::unique_ptr<TRegistry> registry_;
};
