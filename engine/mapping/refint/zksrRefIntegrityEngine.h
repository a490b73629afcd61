// Referential-integrity engines: they enforce the references of a table's
// "RefIntegrity" descriptor (zksdRefIntegrityDescriptors.h).
//
// The server table cursor owns one TzkRefIntegrityEngine (CreateForTable,
// nullptr for a table without references) and hands it every insert (33),
// modify (34) and delete (35) notification, before (when 1) and after (when
// 0) the change, first in its notification step; a non-zero answer vetoes
// the change. Per reference the engine keeps a second cursor on the target
// table (a whole-table clone of the own cursor, a cursor on a table by name,
// or on a table given relative to the own one), positions it on the range
// of records whose first N keys of the target index equal the N source
// fields, and runs the declared actions there, only through the public
// cursor operations: every cascaded change is checked by the target table's
// own engine in turn.
//
// Engines are found by their descriptor's class name with "Descriptor"
// replaced by "Engine", in five families (referential integrity, reference,
// target cursor, source, action); the class found is cached in the
// descriptor. 15503 "Unknown %s engine: "%s"" for a class without engine.
//
// Errors: every code an action returns passes through MakeError, which
// parks "Referential Integrity Violation. <own table>(<source fields>) ->
// <target table>(<target fields>): <message>", so a violation found while
// cascading keeps the inner message behind the outer prefix. Cascades nest
// through cursors: a per-thread count of nested reference Notify calls
// stops the 65th level with 9473 "Referential integrity actions nested more
// than 64 levels deep" (through MakeError); the cursors' implicit
// transaction levels roll the chain back.
//
// Threads: an engine belongs to its cursor and runs on the thread using the
// cursor. The one shared point is a target cursor engine: the server may ask
// it from another thread to give its cursor up (the close callback).
// ReleaseCursor never blocks: when the engine's padlock is busy or a check
// holds a use, it keeps the cursor. The padlock guards the use count, the
// cursor and (with the use) the reference's prepared state.
//
// Prepared state (target record buffers, key descriptor, field offsets,
// field mappers) is taken from the target's dictionary when a check first
// needs it and dropped entirely when the target cursor is released, since
// the target may be restructured while no cursor is open on it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zkllRegisterableEngine.h"
#include "zkllSync.h"
#include "zkllThreadAnnotations.h"
#include "zksdAbstractCursor.h"
#include "zksdFieldMapperBase.h"
#include "zksdRefIntegrityDescriptors.h"

class TzkBaseRefIntegrityEngine;
class TzkRefIntegrityEngine;
class TzkReferenceEngine;
class TzkBaseTargetCursorEngine;
class TzkBaseSourceEngine;
class TzkBaseActionEngine;

ZK_DECLARE_ENGINE_EXCEPTION(EzkRefIntegrityEngineException, EzkBaseRegisterableEngineException);

// The notification actions the engines act on and the phases.
inline constexpr int32_t zkRefActionInsert = 33;
inline constexpr int32_t zkRefActionModify = 34;
inline constexpr int32_t zkRefActionDelete = 35;
inline constexpr int32_t zkRefWhenBefore = 1;
inline constexpr int32_t zkRefWhenAfter = 0;
// Action sets cover actions 0..39.
inline constexpr int32_t zkRefActionCount = 40;
// The deepest nesting of reference checks on one thread.
inline constexpr int32_t zkMaxRefIntegrityNesting = 64;

// A set of actions 0..39: bit a mod 8 of byte a div 8.
struct TzkRefActionSet {
  std::array<uint8_t, 5> bits{};
  void Add(int32_t action) noexcept {
    if (action >= 0 && action < zkRefActionCount) bits[static_cast<size_t>(action / 8)] |= uint8_t(1u << (action % 8));
  }
  bool Has(int32_t action) const noexcept {
    return action >= 0 && action < zkRefActionCount && (bits[static_cast<size_t>(action / 8)] >> (action % 8)) & 1u;
  }
};

// ---- Factories of the five families ----------------------------------------------------

using TzkRefIntegrityEngineFactory = std::unique_ptr<TzkBaseRefIntegrityEngine> (*)(
    const TzkRefIntegrityDescriptor& descriptor, TzkAbstractCursor& cursor);
using TzkReferenceEngineFactory = std::unique_ptr<TzkReferenceEngine> (*)(TzkRefIntegrityEngine& parent,
                                                                          const TzkReferenceDescriptor& descriptor);
using TzkTargetCursorEngineFactory = std::unique_ptr<TzkBaseTargetCursorEngine> (*)(
    TzkReferenceEngine& parent, const TzkBaseTargetCursorDescriptor& descriptor);
using TzkSourceEngineFactory = std::unique_ptr<TzkBaseSourceEngine> (*)(TzkReferenceEngine& parent,
                                                                        const TzkBaseSourceDescriptor& descriptor);
using TzkActionEngineFactory = std::unique_ptr<TzkBaseActionEngine> (*)(TzkReferenceEngine& parent,
                                                                        const TzkBaseActionDescriptor& descriptor);

#define ZK_REF_ENGINE_FAMILY(Factory)                                  \
  using TClass = TzkFamilyClassInfo<Factory>;                          \
  ZK_CLASS_INFO(TClass)                                                \
  static TzkRegistryVariable<Factory>& RegistryVariable() noexcept;

// ---- Referential-integrity engines ------------------------------------------------------

class TzkBaseRefIntegrityEngine : public TzkBaseRegisterableEngine {
 public:
  ZK_REF_ENGINE_FAMILY(TzkRefIntegrityEngineFactory)

  ~TzkBaseRefIntegrityEngine() override;

  // The engine of the table's "RefIntegrity" descriptor; nullptr without
  // one. 15503 for a descriptor class without engine.
  static std::unique_ptr<TzkBaseRefIntegrityEngine> CreateForTable(const TzkBaseTableDescriptor& table,
                                                                   TzkAbstractCursor& cursor);
  static std::unique_ptr<TzkBaseRefIntegrityEngine> CreateForDescriptor(const TzkRefIntegrityDescriptor* descriptor,
                                                                        TzkAbstractCursor& cursor);

  // One notification of the own cursor: `args` holds highIndex + 1 values
  // (insert: lock, new record, reference; modify: new record, old record,
  // release lock, reference; delete: old record, reference). Non-zero
  // vetoes the change; the detailed message is parked.
  [[nodiscard]] virtual TzkErrorCode Notify(int32_t action, int32_t when, int32_t highIndex,
                                            const TzkNotifyArg* args) = 0;
};

class TzkRefIntegrityEngine : public TzkBaseRefIntegrityEngine {
 public:
  ZK_CLASS_INFO(TzkBaseRefIntegrityEngine::TClass)

  // One reference engine per reference, in order.
  TzkRefIntegrityEngine(const TzkRefIntegrityDescriptor& descriptor, TzkAbstractCursor& cursor);
  // The reference engines, last first.
  ~TzkRefIntegrityEngine() override;

  const TzkRefIntegrityDescriptor& GetDescriptor() const noexcept { return descriptor_; }
  TzkAbstractCursor& GetCursor() const noexcept { return cursor_; }
  int32_t GetReferenceCount() const noexcept { return static_cast<int32_t>(references_.size()); }
  TzkReferenceEngine& GetReference(int32_t index) const { return *references_.at(static_cast<size_t>(index)); }
  // Whether some reference acts on (when, action).
  bool Acts(int32_t when, int32_t action) const noexcept;
  // The reference engines' registration.
  void AddActionBit(int32_t when, int32_t action) noexcept;

  // Action above 39, a phase other than 0 and 1, or a bit clear: 0 at once;
  // else each reference engine, last first, until one answers non-zero.
  [[nodiscard]] TzkErrorCode Notify(int32_t action, int32_t when, int32_t highIndex,
                                    const TzkNotifyArg* args) override;

 private:
  const TzkRefIntegrityDescriptor& descriptor_;
  TzkAbstractCursor& cursor_;
  std::array<TzkRefActionSet, 2> actionMask_{};
  std::vector<std::unique_ptr<TzkReferenceEngine>> references_;
};

// ---- Reference engines ------------------------------------------------------------------

class TzkReferenceEngine : public TzkBaseRegisterableEngine {
 public:
  ZK_REF_ENGINE_FAMILY(TzkReferenceEngineFactory)

  // Creates the target cursor, source and action engines and registers the
  // actions (15503 for an unknown class).
  TzkReferenceEngine(TzkRefIntegrityEngine& parent, const TzkReferenceDescriptor& descriptor);
  // Sources, actions, the target cursor engine (which frees its cursor),
  // the buffers.
  ~TzkReferenceEngine() override;

  static std::unique_ptr<TzkReferenceEngine> CreateForDescriptor(TzkRefIntegrityEngine& parent,
                                                                 const TzkReferenceDescriptor& descriptor);

  TzkRefIntegrityEngine& GetParent() const noexcept { return parent_; }
  const TzkReferenceDescriptor& GetDescriptor() const noexcept { return descriptor_; }
  TzkAbstractCursor& GetOwnCursor() const noexcept { return parent_.GetCursor(); }
  TzkBaseTargetCursorEngine& GetTargetCursorEngine() const noexcept { return *targetCursor_; }
  int32_t GetSourceCount() const noexcept { return static_cast<int32_t>(sources_.size()); }
  TzkBaseSourceEngine& GetSource(int32_t index) const { return *sources_.at(static_cast<size_t>(index)); }
  bool IsPrepared() const noexcept { return prepared_; }

  // Every action engine's before set into the lists of when 1, its after
  // set into those of when 0, and the parent's mask bits.
  virtual void RegisterActions();
  virtual void RegisterActionSet(TzkBaseActionEngine& action, const TzkRefActionSet& set, int32_t when);

  // Opens the target cursor when needed and takes what the checks need from
  // the target's current dictionary: 9997 without the target index, 10023
  // "A composite index is required", 10004 "The reference descriptor has
  // more fields than the target index.".
  virtual void Prepare();
  // Drops everything Prepare took (the cursor stays the target engine's).
  virtual void Unprepare() noexcept;
  // Positions the target range on the record's key (both ends included);
  // false when a null source whose NullDisablesCheck is set disables the
  // check. keyHasNull: some source is null.
  virtual bool FindTarget(const void* record, bool& keyHasNull);
  // Whether the target keys built from the two records differ.
  virtual bool KeysDiffer(const void* newRecord, const void* oldRecord);
  [[nodiscard]] virtual TzkErrorCode Notify(int32_t action, int32_t when, int32_t highIndex,
                                            const TzkNotifyArg* args);
  // Parks the "Referential Integrity Violation. " message for `code`.
  [[nodiscard]] virtual TzkErrorCode MakeError(TzkErrorCode code);

  // For the action engines (valid while prepared).
  TzkAbstractCursor& TargetCursor() const;
  void* Buffer1() noexcept { return buffer1_.data(); }

 private:
  void ResetBuffers();

  TzkRefIntegrityEngine& parent_;
  const TzkReferenceDescriptor& descriptor_;
  std::unique_ptr<TzkBaseTargetCursorEngine> targetCursor_;
  std::vector<std::unique_ptr<TzkBaseSourceEngine>> sources_;
  std::vector<std::unique_ptr<TzkBaseActionEngine>> actions_;
  bool prepared_ = false;
  const TzkFieldsDescriptor* targetFields_ = nullptr;
  const TzkCompKeyDescriptor* targetKey_ = nullptr;
  std::vector<uint8_t> buffer1_;
  std::vector<uint8_t> buffer2_;
  std::array<std::array<std::vector<TzkBaseActionEngine*>, zkRefActionCount>, 2> lists_;
};

// ---- Target cursor engines -------------------------------------------------------------

class TzkBaseTargetCursorEngine : public TzkBaseRegisterableEngine {
 public:
  ZK_REF_ENGINE_FAMILY(TzkTargetCursorEngineFactory)

  TzkBaseTargetCursorEngine(TzkReferenceEngine& parent, const TzkBaseTargetCursorDescriptor& descriptor);
  // Frees the cursor (under the padlock, so once).
  ~TzkBaseTargetCursorEngine() override;

  static std::unique_ptr<TzkBaseTargetCursorEngine> CreateForDescriptor(
      TzkReferenceEngine& parent, const TzkBaseTargetCursorDescriptor& descriptor);

  // Opens a cursor on the target table for the own cursor.
  [[nodiscard]] virtual TzkErrorCode OpenCursor(TzkAbstractCursor& ownCursor,
                                                TzkServerObjectPtr<TzkAbstractCursor>& cursor) = 0;
  // The server wants the cursor closed: kept (false) while the padlock is
  // busy or a check holds a use; else the reference is unprepared and the
  // cursor freed (true). Never blocks.
  virtual bool ReleaseCursor();

  // A check holds a use from the start of Notify to its end.
  void AcquireUse();
  void ReleaseUse() noexcept;
  // The open cursor, opening it (and switching to the target index) when
  // needed; failures raise (the open's through MakeError).
  TzkAbstractCursor& GetCursor();
  bool HasCursor();

  const TzkBaseTargetCursorDescriptor& GetDescriptor() const noexcept { return descriptor_; }

 private:
  static bool CloseCallback(void* data, TzkAbstractCursor* cursor);

  TzkReferenceEngine& parent_;
  const TzkBaseTargetCursorDescriptor& descriptor_;
  TzkPadlock padlock_;
  int32_t useCount_ ZK_GUARDED_BY(padlock_) = 0;
  TzkServerObjectPtr<TzkAbstractCursor> cursor_ ZK_GUARDED_BY(padlock_);
};

class TzkCloneTargetCursorEngine : public TzkBaseTargetCursorEngine {
 public:
  ZK_CLASS_INFO(TzkBaseTargetCursorEngine::TClass)
  using TzkBaseTargetCursorEngine::TzkBaseTargetCursorEngine;
  // A read-write clone of the own cursor that sees the whole table (the
  // own cursor's filters are not inherited).
  [[nodiscard]] TzkErrorCode OpenCursor(TzkAbstractCursor& ownCursor,
                                        TzkServerObjectPtr<TzkAbstractCursor>& cursor) override;
};

class TzkTableTargetCursorEngine : public TzkBaseTargetCursorEngine {
 public:
  ZK_CLASS_INFO(TzkBaseTargetCursorEngine::TClass)
  using TzkBaseTargetCursorEngine::TzkBaseTargetCursorEngine;
  // The own database opens TableName (reserved names refused), shared,
  // read-write, with the own time-out and the stored password.
  [[nodiscard]] TzkErrorCode OpenCursor(TzkAbstractCursor& ownCursor,
                                        TzkServerObjectPtr<TzkAbstractCursor>& cursor) override;
};

class TzkRelativeTargetCursorEngine : public TzkBaseTargetCursorEngine {
 public:
  ZK_CLASS_INFO(TzkBaseTargetCursorEngine::TClass)
  using TzkBaseTargetCursorEngine::TzkBaseTargetCursorEngine;
  // The own table's name (path beginning with ".") or the root table's,
  // ":" and the path; the own table's password; reserved names allowed.
  [[nodiscard]] TzkErrorCode OpenCursor(TzkAbstractCursor& ownCursor,
                                        TzkServerObjectPtr<TzkAbstractCursor>& cursor) override;
};

// ---- Source engines ------------------------------------------------------------------------

class TzkBaseSourceEngine : public TzkBaseRegisterableEngine {
 public:
  ZK_REF_ENGINE_FAMILY(TzkSourceEngineFactory)

  TzkBaseSourceEngine(TzkReferenceEngine& parent, const TzkBaseSourceDescriptor& descriptor);
  ~TzkBaseSourceEngine() override;

  static std::unique_ptr<TzkBaseSourceEngine> CreateForDescriptor(TzkReferenceEngine& parent,
                                                                  const TzkBaseSourceDescriptor& descriptor);

  const TzkBaseSourceDescriptor& GetDescriptor() const noexcept { return descriptor_; }
  virtual std::string GetSourceName() const = 0;
  virtual std::string GetTargetName() const = 0;
  // Remembers the target field (index and offset) in the target's fields.
  virtual void Prepare(int32_t targetFieldIndex, TzkAbstractCursor& targetCursor);
  virtual void Unprepare() noexcept;
  // The source value of `sourceRecord` into the target field of
  // `targetRecord`; a null source sets the target null.
  [[nodiscard]] virtual TzkErrorCode CopyToTarget(int32_t mode, void* targetRecord, bool& sourceIsNull,
                                                  const void* sourceRecord) = 0;
  // The target field null.
  [[nodiscard]] virtual TzkErrorCode ClearTarget(int32_t mode, void* targetRecord);
  // The target table's default for the field; null when the field has none.
  [[nodiscard]] virtual TzkErrorCode DefaultTarget(int32_t mode, TzkAbstractCursor& targetCursor, void* targetRecord);

 protected:
  TzkReferenceEngine& parent_;
  const TzkBaseSourceDescriptor& descriptor_;
  const TzkFieldsDescriptor* sourceFields_;
  const TzkFieldsDescriptor* targetFields_ = nullptr;
  int32_t targetFieldIndex_ = -1;
  int32_t targetFieldOffset_ = 0;
};

class TzkFieldSourceEngine : public TzkBaseSourceEngine {
 public:
  ZK_CLASS_INFO(TzkBaseSourceEngine::TClass)

  TzkFieldSourceEngine(TzkReferenceEngine& parent, const TzkBaseSourceDescriptor& descriptor);
  ~TzkFieldSourceEngine() override;

  std::string GetSourceName() const override;
  std::string GetTargetName() const override { return targetName_; }
  // Also the source field's offset and name and the conversion from the
  // source field to the target field (none: CopyToTarget answers 10002).
  void Prepare(int32_t targetFieldIndex, TzkAbstractCursor& targetCursor) override;
  void Unprepare() noexcept override;
  [[nodiscard]] TzkErrorCode CopyToTarget(int32_t mode, void* targetRecord, bool& sourceIsNull,
                                          const void* sourceRecord) override;

 private:
  int32_t sourceFieldIndex_ = -1;
  std::string targetName_;
  TzkFieldMapperPtr mapper_;
};

// ---- Action engines -------------------------------------------------------------------------

class TzkBaseActionEngine : public TzkBaseRegisterableEngine {
 public:
  ZK_REF_ENGINE_FAMILY(TzkActionEngineFactory)

  TzkBaseActionEngine(TzkReferenceEngine& parent, const TzkBaseActionDescriptor& descriptor);
  ~TzkBaseActionEngine() override;

  static std::unique_ptr<TzkBaseActionEngine> CreateForDescriptor(TzkReferenceEngine& parent,
                                                                  const TzkBaseActionDescriptor& descriptor);

  const TzkBaseActionDescriptor& GetDescriptor() const noexcept { return descriptor_; }
  // Runs on the target range Notify has set; 0 in the base.
  [[nodiscard]] virtual TzkErrorCode Execute(int32_t action, int32_t when, int32_t highIndex,
                                             const TzkNotifyArg* args);
  virtual TzkRefActionSet GetBeforeActions() const { return {}; }
  virtual TzkRefActionSet GetAfterActions() const { return {}; }
  virtual bool UsesNewRecord() const { return false; }

 protected:
  // An internal assertion unless called for (action, phase).
  void CheckCall(int32_t action, int32_t when, int32_t expectedAction, int32_t expectedWhen) const;
  // The target range: SetToBegin, then Next with a lock into buffer 1, the
  // target key fields set by `set` per source, Modify; 8706 ends it.
  template <class SetField>
  [[nodiscard]] TzkErrorCode UpdateLoop(SetField&& set);
  // Whether the target range holds a record: 0 none, 1 one, else the code
  // of SetToBegin or Next.
  [[nodiscard]] TzkErrorCode RangeHasRecord(bool& found);
  // Marks the target database's transaction corrupt.
  void MarkTargetCorrupt();

  TzkReferenceEngine& parent_;
  const TzkBaseActionDescriptor& descriptor_;
};

#define ZK_DECLARE_REF_ACTION_ENGINE(Name)                                                          \
  class Tzk##Name##ActionEngine : public TzkBaseActionEngine {                                      \
   public:                                                                                          \
    ZK_CLASS_INFO(TzkBaseActionEngine::TClass)                                                      \
    Tzk##Name##ActionEngine(TzkReferenceEngine& parent, const TzkBaseActionDescriptor& descriptor); \
    [[nodiscard]] TzkErrorCode Execute(int32_t action, int32_t when, int32_t highIndex,             \
                                       const TzkNotifyArg* args) override;                         \
    TzkRefActionSet GetBeforeActions() const override;                                              \
    TzkRefActionSet GetAfterActions() const override;                                               \
    bool UsesNewRecord() const override;                                                            \
  };

ZK_DECLARE_REF_ACTION_ENGINE(CascadeDelete)
ZK_DECLARE_REF_ACTION_ENGINE(ClearDelete)
ZK_DECLARE_REF_ACTION_ENGINE(SetDefaultDelete)
ZK_DECLARE_REF_ACTION_ENGINE(BlockDelete)
ZK_DECLARE_REF_ACTION_ENGINE(CascadeModify)
ZK_DECLARE_REF_ACTION_ENGINE(ClearModify)
ZK_DECLARE_REF_ACTION_ENGINE(SetDefaultModify)
ZK_DECLARE_REF_ACTION_ENGINE(BlockModify)
ZK_DECLARE_REF_ACTION_ENGINE(TargetRequired)

#undef ZK_DECLARE_REF_ACTION_ENGINE
#undef ZK_REF_ENGINE_FAMILY

// The current nesting of reference checks on the calling thread.
int32_t zkRefIntegrityNesting() noexcept;
