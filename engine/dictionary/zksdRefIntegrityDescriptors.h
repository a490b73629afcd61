// Referential-integrity descriptors: the "RefIntegrity" custom descriptor of
// a table and the references below it.
//
//   TzkRefIntegrityDescriptor (custom descriptor "RefIntegrity")
//     references (TzkReferenceDescriptor), in order
//       target cursor   exactly one, its class fixed at construction:
//                       clone (the owning table itself), table (a full
//                       table name and its password) or relative (a path
//                       of ":"-separated parts "." / ".." / child names)
//       TargetIndex     the index of the target table whose first N key
//                       fields the N sources fill
//       sources         field sources (FieldNumber of this table), in key
//                       field order
//       actions         cascade, clear, set default or block on delete and
//                       on modify; target required
//
// A relative path starts at the table owning the reference when it begins
// with ".", else at the root table of the dictionary; ".." goes to the
// owning table (none: 10024), a name to that nested table (none: 10024).
//
// Field sources follow the fields list of their table for their whole life:
// removing the field a source uses is refused (15502), other insertions,
// removals and moves renumber it.
//
// The engine classes the enforcing engines find for a descriptor are cached
// in it (atomic: the read-only dictionary of an open table is shared by the
// threads of its cursors); the cache is never streamed.
//
// Stream bodies: docs/formats/dict-stream.md ("Referential integrity").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllException.h"
#include "zksdDataDictionary.h"

class TzkRefIntegrityDescriptor;
class TzkReferenceDescriptor;
class TzkBaseTargetCursorDescriptor;
class TzkBaseSourceDescriptor;
class TzkBaseActionDescriptor;

ZK_DECLARE_ENGINE_EXCEPTION(EzkRefIntegrityDescriptorException, EzkBaseCustomDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkReferenceDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTargetCursorDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCloneTargetCursorDescriptorException, EzkBaseTargetCursorDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTableTargetCursorDescriptorException, EzkBaseTargetCursorDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkRelativeTargetCursorDescriptorException, EzkBaseTargetCursorDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseSourceDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldSourceDescriptorException, EzkBaseSourceDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseActionDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCascadeDeleteActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkClearDeleteActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSetDefaultDeleteActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBlockDeleteActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCascadeModifyActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkClearModifyActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSetDefaultModifyActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBlockModifyActionDescriptorException, EzkBaseActionDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTargetRequiredActionDescriptorException, EzkBaseActionDescriptorException);

// The custom descriptor name.
inline constexpr std::string_view zkRefIntegrityDescriptorName = "RefIntegrity";

// The engine class found for a descriptor, cached by the engine side.
class TzkEngineClassCache {
 public:
  const TzkClassInfo* GetCachedEngineClass() const noexcept { return engineClass_.load(std::memory_order_acquire); }
  void SetCachedEngineClass(const TzkClassInfo* cls) const noexcept {
    engineClass_.store(cls, std::memory_order_release);
  }

 private:
  mutable std::atomic<const TzkClassInfo*> engineClass_{nullptr};
};

// ---- Target cursors ----------------------------------------------------------------

class TzkBaseTargetCursorDescriptor : public TzkDictionaryItem, public TzkEngineClassCache {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseTargetCursorDescriptorException)

  explicit TzkBaseTargetCursorDescriptor(TzkDictionaryItem* owner);

  // The name of the target table (raises when it cannot be named).
  virtual std::string GetTableName() const = 0;
  // The table descriptor owning the reference (nullptr outside a table).
  TzkBaseTableDescriptor* GetOwningTable() const;

  // True for a table descriptor whose GetTableName equals this target's
  // (letter case ignored); a target that cannot be named relates to nothing.
  bool IsRelatedTo(const TzkDictionaryItem* item) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

// The target is the table owning the reference.
class TzkCloneTargetCursorDescriptor : public TzkBaseTargetCursorDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTargetCursorDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkCloneTargetCursorDescriptorException)

  explicit TzkCloneTargetCursorDescriptor(TzkDictionaryItem* owner);

  // The owning table's name (8712 outside a table).
  std::string GetTableName() const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

// Another table by its full name (table[:child...]).
class TzkTableTargetCursorDescriptor : public TzkBaseTargetCursorDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTargetCursorDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkTableTargetCursorDescriptorException)

  explicit TzkTableTargetCursorDescriptor(TzkDictionaryItem* owner);

  std::string GetTableName() const override { return tableName_; }
  // 15500 when read-only; the table-name rule with empty names refused
  // (10024, 10039), raised as that code.
  void SetTableName(std::string_view name);
  const std::string& GetPassword() const noexcept { return password_; }
  // A plain field the builder sets (no checks).
  void SetPassword(std::string_view password) { password_ = password; }

  void CheckValid() override;
  // TableName ignoring case; the password is not compared.
  bool IsEqual(const TzkDictionaryItem& other) const override;
  // Below 20000 format 1, which has no password (12039 when one is set).
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::string tableName_;
  std::string password_;
};

// A table given relative to the one owning the reference.
class TzkRelativeTargetCursorDescriptor : public TzkBaseTargetCursorDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseTargetCursorDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkRelativeTargetCursorDescriptorException)

  explicit TzkRelativeTargetCursorDescriptor(TzkDictionaryItem* owner);

  // The path as stored (no checks: CheckValid judges it).
  const std::string& GetPath() const noexcept { return path_; }
  void SetTableName(std::string_view path);
  // The table the path leads to: 10024 when a part names no table.
  TzkBaseTableDescriptor* ResolveTable() const;
  // The resolved table's name.
  std::string GetTableName() const override;

  // Each part "." or ".." or a valid name (10039), then the path resolved.
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::string path_;
};

// ---- Sources -------------------------------------------------------------------------

class TzkBaseSourceDescriptor : public TzkDictionaryItem, public TzkEngineClassCache {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseSourceDescriptorException)

  explicit TzkBaseSourceDescriptor(TzkDictionaryItem* owner);

  bool GetNullDisablesCheck() const noexcept { return nullDisablesCheck_; }
  // 15500 when read-only.
  void SetNullDisablesCheck(bool value);

  // Below 20000 format 1, which has no flag (12039 when it is set).
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  bool nullDisablesCheck_ = false;
};

class TzkFieldSourceDescriptor : public TzkBaseSourceDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseSourceDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkFieldSourceDescriptorException)

  // Listens to the fields list of its table.
  explicit TzkFieldSourceDescriptor(TzkDictionaryItem* owner);
  ~TzkFieldSourceDescriptor() override;

  int32_t GetFieldNumber() const noexcept { return fieldNumber_; }
  // A plain field the builder sets.
  void SetFieldNumber(int32_t number) { fieldNumber_ = number; }
  // The field of FieldNumber: 8712 without a fields list, 10004 "Invalid
  // field number: %d" outside it.
  TzkFieldDescriptor* GetField() const;

  // Check: refuses the removal of the field (15502); apply: renumbers. An
  // unset number (-1) stays unset.
  void FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  // With a fields list: 10004 "Invalid field number: %d" outside it.
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  int32_t fieldNumber_ = -1;
  TzkFieldsDescriptor* fieldsNotifier_ = nullptr;
};

// ---- Actions -------------------------------------------------------------------------

class TzkBaseActionDescriptor : public TzkDictionaryItem, public TzkEngineClassCache {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseActionDescriptorException)

  explicit TzkBaseActionDescriptor(TzkDictionaryItem* owner);

  bool GetNullDisablesAction() const noexcept { return nullDisablesAction_; }
  // 15500 when read-only.
  void SetNullDisablesAction(bool value);

  // The whole action body (the concrete classes add no data): below 20000
  // format 1, which has no flag (12039 when it is set).
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  bool nullDisablesAction_ = false;
};

#define ZK_DECLARE_REF_ACTION(Name)                                 \
  class Tzk##Name##ActionDescriptor : public TzkBaseActionDescriptor { \
   public:                                                           \
    ZK_CLASS_INFO(TzkBaseActionDescriptor::TClass)                   \
    ZK_DICT_EXCEPTION(Ezk##Name##ActionDescriptorException)          \
    explicit Tzk##Name##ActionDescriptor(TzkDictionaryItem* owner);  \
  };

ZK_DECLARE_REF_ACTION(CascadeDelete)
ZK_DECLARE_REF_ACTION(ClearDelete)
ZK_DECLARE_REF_ACTION(SetDefaultDelete)
ZK_DECLARE_REF_ACTION(BlockDelete)
ZK_DECLARE_REF_ACTION(CascadeModify)
ZK_DECLARE_REF_ACTION(ClearModify)
ZK_DECLARE_REF_ACTION(SetDefaultModify)
ZK_DECLARE_REF_ACTION(BlockModify)
ZK_DECLARE_REF_ACTION(TargetRequired)

#undef ZK_DECLARE_REF_ACTION

// ---- References ------------------------------------------------------------------------

// References are created with their owner and the class of their target
// cursor (nullptr: TzkTableTargetCursorDescriptor).
using TzkReferenceFactory = std::unique_ptr<TzkDictionaryItem> (*)(
    TzkDictionaryItem* owner, const TzkBaseTargetCursorDescriptor::TClass* targetCursorClass);

class TzkReferenceDescriptor : public TzkDictionaryItem, public TzkEngineClassCache {
 public:
  ZK_DICT_FAMILY_ROOT(TzkReferenceFactory)
  ZK_DICT_EXCEPTION(EzkReferenceDescriptorException)

  TzkReferenceDescriptor(TzkDictionaryItem* owner, const TzkBaseTargetCursorDescriptor::TClass* targetCursorClass);
  // Sources, then actions, then the item part, then the target cursor.
  ~TzkReferenceDescriptor() override;

  TzkBaseTargetCursorDescriptor& GetTargetCursor() const noexcept { return *targetCursor_; }
  const std::string& GetTargetIndex() const noexcept { return targetIndex_; }
  // A plain field the builder sets.
  void SetTargetIndex(std::string_view name) { targetIndex_ = name; }

  int32_t GetSourceCount() const noexcept { return static_cast<int32_t>(sources_.size()); }
  TzkBaseSourceDescriptor* GetSource(int32_t index) const noexcept;
  // nullptr: TzkFieldSourceDescriptor. Appends.
  TzkBaseSourceDescriptor* AddSource(const TzkBaseSourceDescriptor::TClass* cls = nullptr);
  int32_t GetActionCount() const noexcept { return static_cast<int32_t>(actions_.size()); }
  TzkBaseActionDescriptor* GetAction(int32_t index) const noexcept;
  // nullptr: TzkBlockDeleteActionDescriptor. Appends.
  TzkBaseActionDescriptor* AddAction(const TzkBaseActionDescriptor::TClass* cls = nullptr);

  // Inherited, then the target cursor, each source, each action.
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  // True for the index named TargetIndex (letter case ignored) of a table
  // the target cursor relates to.
  bool IsRelatedTo(const TzkDictionaryItem* item) const override;
  // The reference body: the target cursor body goes inside it; its class
  // name is written by the owner before the body.
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::unique_ptr<TzkBaseTargetCursorDescriptor> targetCursor_;
  std::string targetIndex_;
  std::vector<std::unique_ptr<TzkBaseSourceDescriptor>> sources_;
  std::vector<std::unique_ptr<TzkBaseActionDescriptor>> actions_;
};

// ---- The custom descriptor ---------------------------------------------------------------

class TzkRefIntegrityDescriptor : public TzkBaseCustomDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseCustomDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkRefIntegrityDescriptorException)

  TzkRefIntegrityDescriptor(TzkDictionaryItem* owner, std::string_view name);
  ~TzkRefIntegrityDescriptor() override;

  int32_t GetReferenceCount() const noexcept { return static_cast<int32_t>(references_.size()); }
  TzkReferenceDescriptor* GetReference(int32_t index) const noexcept;
  // nullptr classes: TzkReferenceDescriptor, TzkTableTargetCursorDescriptor.
  // Appends.
  TzkReferenceDescriptor* AddReference(const TzkReferenceDescriptor::TClass* cls = nullptr,
                                       const TzkBaseTargetCursorDescriptor::TClass* targetCursorClass = nullptr);
  // Outside 0..count-1: nothing.
  void RemoveReference(int32_t index);

  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::vector<std::unique_ptr<TzkReferenceDescriptor>> references_;
};

// The dictionary's custom descriptor "RefIntegrity" (name compared ignoring
// case), added when absent (writable check, 10009 for a duplicate name);
// EInvalidCast when a descriptor of that name has another class.
TzkRefIntegrityDescriptor& zkEnsureRefIntegrityDescriptor(TzkBaseTableDescriptor& table);
// The same lookup without adding: nullptr when absent; EInvalidCast for
// another class.
TzkRefIntegrityDescriptor* zkFindRefIntegrityDescriptor(const TzkBaseTableDescriptor& table);
