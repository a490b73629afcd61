// The data dictionary: the schema of one table as a tree of dictionary items.
//
// A `TzkDataDictionary` is the root. It owns the files descriptor (the table
// file and its extra files), the stream descriptor and the table parts it
// inherits from `TzkBaseTableDescriptor`: the fields descriptor (fields and
// record layout), the record, BLOB and auto-increment descriptors (which
// storage sub-engines lay the table out), the main indices descriptor
// (indexes with their key descriptors and key fields), custom descriptors
// (referential integrity, full-text) and nested tables, each of which is a
// table descriptor again.
//
// Items
//   Every descriptor is a `TzkDictionaryItem`. An item knows its owner (the
//   object given at creation), keeps a list of the items created with it as
//   owner (not owned by that list: owners hold their parts in unique_ptrs),
//   custom strings, an ID and an optional constraint name. IDs come from the
//   owning dictionary's counter (`NextID`) at creation; storage sub-engines
//   use the ID of their descriptor as engine id, so IDs survive copies.
//
// Families
//   Classes are stored by name in the "DICT" stream. Each family root
//   (`TzkFieldDescriptor`, `TzkIndexDescriptor`, ...) has a registry of its
//   own and a factory type matching its constructor; `FindFamilyClass`
//   looks a stored class name up. zksdRegisterDataDictionary() registers the
//   classes of this unit; zksdUnregisterDataDictionary() frees the family
//   registries.
//
// Change notices
//   Key fields hold field numbers, indexes and storage descriptors hold file
//   numbers, the main indices descriptor holds the default index. When a
//   field, file or index is inserted or removed, its list sends every
//   listener a check notice (which may refuse with 15502) and, after the
//   change, an apply notice; listeners renumber what they hold with
//   zkRenumberPosition. A listener remembers the list it registered with;
//   a list that goes away first tells its listeners (ForgetNotifier).
//
// Read-only dictionaries and caches
//   `SetReadOnly(true)` makes every changing operation raise 15500 and
//   activates the caches over the whole tree: effective locales, storage
//   code pages, record lengths and key lengths are computed once, then, and
//   served from the caches. While a dictionary is writable nothing is cached
//   (every query computes), so a cache can never be stale. A read-only
//   dictionary is shared by the threads of an open table: after activation
//   it is only read; lazily cached engine classes are atomic.
//
// Record buffer (the on-disk record; docs/formats/record-layout.md)
//   Fields packed in list order from offset 0 without gaps, then at
//   LogRecLenAlign the null bitmap: (n + 31) div 32 little-endian 32-bit
//   words, bit i set when field i is NULL. LogRecLenAlign is LogRecLen
//   rounded up to 4 (dictionary versions 2 and 3) or LogRecLen itself
//   (version 1).
//
// Threads: dictionaries take no locks; their owner serialises access to a
// writable dictionary. The keep-ID counter of Assign is per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllBde.h"
#include "zkllClassRegistry.h"
#include "zkllConst.h"
#include "zkllException.h"
#include "zkllMemoryManager.h"
#include "zkllRegisterableEngine.h"
#include "zkllStreams.h"
#include "zkllStringList.h"
#include "zkllVariant.h"
#include "zksdFilterDescriptorBase.h"

class TzkDictionaryItem;
class TzkLocalizedDictionaryItem;
class TzkLocaleDescriptor;
class TzkFieldDescriptor;
class TzkFieldsDescriptor;
class TzkFileDescriptor;
class TzkFilesDescriptor;
class TzkBaseKeyDescriptor;
class TzkCompKeyDescriptor;
class TzkKeyFieldDescriptor;
class TzkIndexDescriptor;
class TzkBaseIndicesDescriptor;
class TzkMainIndicesDescriptor;
class TzkBaseStreamDescriptor;
class TzkBaseRecordDescriptor;
class TzkBaseRecordCompressionDescriptor;
class TzkBaseHeapDescriptor;
class TzkBaseBlockHeapDescriptor;
class TzkBaseBlobDescriptor;
class TzkBaseAutoIncDescriptor;
class TzkBaseCustomDescriptor;
class TzkCustomDescsDescriptor;
class TzkTablesDescriptor;
class TzkBaseTableDescriptor;
class TzkNestedTableDescriptor;
class TzkDataDictionary;
class TzkBaseDefaultValueDescriptor;
class TzkBaseFieldValidationDescriptor;
class TzkFieldValidationsDescriptor;
class TzkFieldsValidationsDescriptor;
// The server engine's cursor (declared by the server interfaces).
class TzkAbstractCursor;

// ---- Exceptions -------------------------------------------------------------
//
// Each descriptor raises the exception class of its family.

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseDictionaryException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkDictionaryItemException, EzkBaseDictionaryException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFileDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFilesDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkLocaleDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseIndicesDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkMainIndicesDescriptorException, EzkBaseIndicesDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldsDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseDefaultValueDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkConstDefaultValueDescriptorException, EzkBaseDefaultValueDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFieldValidationDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkMinMaxValidationDescriptorException, EzkBaseFieldValidationDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNoChangeValidationDescriptorException, EzkBaseFieldValidationDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlCheckValidationDescriptorException, EzkBaseFieldValidationDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldValidationsDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkLocaleizedDictionaryItemException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldDescriptorException, EzkLocaleizedDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkKeyFieldDescriptorException, EzkLocaleizedDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTextKeyFieldDescriptorException, EzkKeyFieldDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkExtTextKeyFieldDescriptorException, EzkTextKeyFieldDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseKeyDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkRefKeyDescriptorException, EzkBaseKeyDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCompKeyDescriptorException, EzkBaseKeyDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNoNullCompKeyDescriptorException, EzkCompKeyDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkIndexDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBlockHeapDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseHeapDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseRecordDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkHeapRecordDescriptorException, EzkBaseRecordDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseRecordCompressionDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseBlobDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkHeapBlobDescriptorException, EzkBaseBlobDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseAutoIncDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkAdvAutoIncDescriptorException, EzkBaseAutoIncDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseStreamDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseCustomDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCustomDescsDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkTablesDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseTableDescriptorException, EzkDictionaryItemException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNestedTableDescriptorException, EzkBaseTableDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkDataDictionaryException, EzkDictionaryItemException);

// ---- Constants ----------------------------------------------------------------

// The default engine name of every storage family, and of index and indices
// engines.
inline constexpr std::string_view zkDefaultEngineName = "wd2fQhonpmn";
// Key-field number "not set": the key field belongs to the field found by
// FindRelated (key fields inside validation descriptors).
inline constexpr int32_t zkFieldNumberUnset = INT32_MIN;
// The largest record length (LogRecLenAlign plus the null bitmap).
inline constexpr int64_t zkMaxRecordLength = INT32_MAX;
// The most indexes a table may have.
inline constexpr int32_t zkMaxIndexCount = 256;
// Header signatures (file header formats).
inline constexpr std::string_view zkHeaderSignatureV1 = "ZK!1";
inline constexpr std::string_view zkHeaderSignatureV2 = "ZK!2";
// The dictionary version of new dictionaries.
inline constexpr int32_t zkCurrentDictionaryVersion = 3;
// Size of a bookmark without its key (the bookmark layout is the index
// engines').
inline constexpr int32_t zkBookmarkOverhead = 24;

// Apply sides of default values and validations.
inline constexpr uint8_t zkApplySideServer = 0x01;
inline constexpr uint8_t zkApplySideClient = 0x02;

// A set of field types: bit t set for type t.
using TzkFieldTypeSet = uint32_t;
inline constexpr TzkFieldTypeSet zkFieldTypeBit(TzkFieldType t) noexcept { return TzkFieldTypeSet{1} << t; }
inline constexpr TzkFieldTypeSet zkAllFieldTypes = (TzkFieldTypeSet{1} << zkFieldTypeCount) - 1;

// The field type groups.
inline constexpr bool zkIsBlobType(int t) noexcept {
  return t == zktBlob || t == zktBlobMemo || t == zktBlobGraphic || t == zktBlobWideMemo;
}
inline constexpr bool zkIsStringType(int t) noexcept {
  return t == zktShortString || t == zktNullString || t == zktWideString;
}
inline constexpr TzkFieldTypeSet zkBlobFieldTypes = zkFieldTypeBit(zktBlob) | zkFieldTypeBit(zktBlobMemo) |
                                                    zkFieldTypeBit(zktBlobGraphic) |
                                                    zkFieldTypeBit(zktBlobWideMemo);

// Whether two field types may share a stored layout (the same bytes mean
// the same value): every type with itself, and within the groups {Word32,
// AutoInc, RecRev}, {Currency, BCD, FmtBCD}, {DateTime, Interval} and the
// BLOB types. False for any type outside 0..30.
bool zkFieldTypesLayoutCompatible(int a, int b) noexcept;

// ---- Change notices -------------------------------------------------------------

enum TzkChangePhase : int {
  zkcpApply = 0,  // the change has happened: renumber
  zkcpCheck = 1,  // the change is about to happen: refuse by raising
};

// Renumbers a held position P for a change from `oldPos` to `newPos`
// (oldPos -1: insertion; newPos -1: removal):
//   1. oldPos = P: P becomes newPos;
//   2. else 0 <= oldPos < P and (newPos < 0 or newPos >= P): P - 1;
//   3. else (oldPos < 0 or oldPos > P) and 0 <= newPos <= P: P + 1;
//   otherwise P.
int32_t zkRenumberPosition(int32_t held, int32_t oldPos, int32_t newPos) noexcept;

// ---- Keep-ID counter ------------------------------------------------------------
//
// While the calling thread's counter is above zero, stream readers discard
// stored item IDs, so an assigned item (and every part it creates) keeps the
// IDs its own creation gave it.

int zkKeepIDCount() noexcept;
class TzkKeepIDScope {
 public:
  TzkKeepIDScope() noexcept;
  ~TzkKeepIDScope();
  TzkKeepIDScope(const TzkKeepIDScope&) = delete;
  TzkKeepIDScope& operator=(const TzkKeepIDScope&) = delete;
};

// ---- Record and key interfaces ----------------------------------------------------

// What filters and key engines learn about one field (or key field).
class IzkFieldInfo : public virtual IInterface {
 public:
  virtual TzkFieldType GetFieldType() const = 0;
  virtual int32_t GetUnits() const = 0;
  virtual int32_t GetDecimals() const = 0;
  // The effective locale; nullptr when none applies.
  virtual TzkLocaleDescriptor* GetLocaleDescriptor() const = 0;

 protected:
  ~IzkFieldInfo() = default;
};

// How filters and key engines read the fields of a record (or a key). The
// fields descriptor serves records in record-buffer layout; key engines
// serve keys; the server cursor serves its records and answers itself.
class IzkFieldsSource : public virtual IInterface {
 public:
  // The field at `index` (key engines look a non-empty `name` up first):
  // false for a bad index. isNull: no buffer, or the field is NULL; data:
  // the field's bytes, nullptr when there is no buffer. A ShortString
  // answers its stored length (never more than the field holds) as units
  // and points past the length byte.
  virtual bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                            bool& isNull, const void*& data) const = 0;
  virtual void ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const = 0;
  // Whether the source can deliver BLOB values (the server cursor can).
  virtual bool GetServesBlobs() const = 0;
  virtual int32_t GetFieldIndex(std::string_view name) const = 0;
  virtual int32_t GetFieldCount() const = 0;
  // The field's information; nullptr for a bad index.
  virtual IzkFieldInfo* GetFieldInfo(int32_t index) const = 0;
  // The cursor the source belongs to; nullptr when none.
  virtual TzkAbstractCursor* GetCursor() const = 0;
  // Bytes before the first field (key buffers: their null bytes).
  virtual int32_t GetDataOffset() const = 0;

 protected:
  ~IzkFieldsSource() = default;
};

// ---- Declaring items ------------------------------------------------------------

// Inside a family root: the family's record type, registry and lookup.
#define ZK_DICT_FAMILY_ROOT(Factory)                                                   \
  using TClass = TzkFamilyClassInfo<Factory>;                                          \
  ZK_CLASS_INFO(TClass)                                                                \
  static TzkRegistryVariable<Factory>& RegistryVariable() noexcept;                    \
  /* The class registered under the name in this family; nullptr when absent. */      \
  static const TClass* FindFamilyClass(std::string_view name) noexcept {               \
    return RegistryVariable().Find(name);                                              \
  }

// Inside an item class: the exception class it raises.
#define ZK_DICT_EXCEPTION(E)                                                      \
 public:                                                                          \
  using TException = E;                                                           \
  [[noreturn]] void RaiseError(TzkErrorCode code, std::string_view text) const override { \
    throw E(code, text);                                                          \
  }                                                                               \
  [[noreturn]] void RaiseParked(TzkErrorCode code) const override { throw E(code); }

// Callback of ForEachChild: true stops the walk.
using TzkChildCallback = bool (*)(void* context, TzkDictionaryItem* child, void* object);

// Factory types of the families.
using TzkItemFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner);

// ---- TzkDictionaryItem ---------------------------------------------------------------

class TzkDictionaryItem : public TzkBaseRegisterableDescriptor {
 public:
  ZK_CLASS_INFO(TzkClassInfo)

  // Stores the owner; takes its ID from the dictionary up the owner chain
  // (0 without one); joins the owner's children when the owner is an item.
  explicit TzkDictionaryItem(TzkPersistent* owner);
  // The same for an owner known to be an item (or none): no run-time cast
  // to find that out (items are made by the dozen per dictionary).
  explicit TzkDictionaryItem(TzkDictionaryItem* owner);
  // Leaves the owner's children and the constraint registry.
  ~TzkDictionaryItem() override;
  TzkDictionaryItem(const TzkDictionaryItem&) = delete;
  TzkDictionaryItem& operator=(const TzkDictionaryItem&) = delete;

  TzkPersistent* GetOwner() const noexcept { return owner_; }
  // The owner when it is an item, else nullptr.
  TzkDictionaryItem* GetOwnerItem() const noexcept { return ownerItem_; }
  // The dictionary up the owner chain (the dictionary itself for the
  // dictionary), nullptr when none.
  TzkDataDictionary* GetDictionary() const noexcept { return dictionary_; }

  int32_t GetID() const noexcept { return id_; }
  // Stream readers set stored IDs.
  void SetID(int32_t id) noexcept { id_ = id; }

  const std::string& GetConstraintName() const noexcept { return constraintName_; }
  // Validates (10068, empty and "$" allowed), registers the new name with
  // the owning table (10009 when taken), then unregisters the old one. A
  // change of letter case alone is kept.
  void SetConstraintName(std::string_view name);

  // The free-form strings kept with the item (created on first use).
  TStringList& GetCustomStrings();
  // nullptr when none were ever asked for.
  const TStringList* FindCustomStrings() const noexcept { return customStrings_.get(); }

  bool CacheActive() const noexcept { return cacheActive_.load(std::memory_order_acquire); }

  // Copies an item of exactly the same class through the dictionary stream
  // (written at the current engine version, read back with the keep-ID
  // counter raised, so this item keeps its IDs). Any other source is
  // refused by the inherited assignment (EConvertError).
  void Assign(const TzkPersistent* source) override;

  // 15500 "The data dictionary is read only" when the owning dictionary is
  // read-only.
  virtual void CheckWritable() const;
  // Sets CacheActive (the overrides compute their caches first) and
  // activates every child.
  virtual void ActivateCaches();
  virtual void DeactivateCaches();

  void AddChild(TzkDictionaryItem* item);
  void RemoveChild(TzkDictionaryItem* item);
  // The items created with this item as owner, in creation order.
  const std::vector<TzkDictionaryItem*>& Children() const noexcept { return children_; }

  // Passed to the nearest owner that is an item (tables keep the registry).
  virtual void RegisterConstraint(TzkDictionaryItem* item, std::string_view name);
  virtual void UnregisterConstraint(std::string_view name);

  // Change notices (see above); nothing in the base.
  virtual void FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos);
  virtual void FileChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos);
  virtual void IndexChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos);
  // A list this item listens to is going away.
  virtual void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept;

  // Finds the item of class `cls` that this item relates to: itself when it
  // is of the class; otherwise what the nearest owner item answers. Tables,
  // dictionaries, fields and localized items answer their own parts (which
  // may be nullptr) and stop. The answer is always of class `cls`.
  virtual bool FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                           const TzkDictionaryItem* requester) const;

  // The item's body in the "DICT" stream at a target engine version
  // (docs/formats/dict-stream.md). The base writes and reads the item part
  // (format, custom strings, ID, constraint name); every class adds its own
  // body after its parent's. Reading replaces what the item held: lists are
  // cleared and optional parts the stream lacks are removed.
  virtual void SaveToWriter(TzkWriter& writer, int engineVersion) const;
  virtual void LoadFromReader(TzkReader& reader);

  virtual void CheckValid();
  // Same class; overrides add their persistent properties.
  virtual bool IsEqual(const TzkDictionaryItem& other) const;
  // Whether this item depends on `item` (referential-integrity descriptors
  // answer true for the index or table they use).
  virtual bool IsRelatedTo(const TzkDictionaryItem* item) const;
  // The item's own validity test against a table (CanAccept).
  virtual bool IsValidForTable(const TzkBaseTableDescriptor& table) const;

  // The first owner up the chain of class `cls`.
  bool FindParentOfClass(const TzkClassInfo& cls, TzkDictionaryItem*& owner) const;
  // The same, or 8712 "No Parent of type %s could be found".
  TzkDictionaryItem* GetParentOfClass(const TzkClassInfo& cls) const;
  // FindRelated, or 8712 "No related Descriptor of type %s could be found".
  TzkDictionaryItem* GetRelated(const TzkClassInfo& cls) const;

  template <class T>
  T* FindRelatedOf(const TzkDictionaryItem* requester = nullptr) const {
    TzkDictionaryItem* item = nullptr;
    if (!FindRelated(T::StaticClassInfo(), item, requester)) return nullptr;
    return static_cast<T*>(item);
  }
  template <class T>
  T* FindParentOf() const {
    TzkDictionaryItem* item = nullptr;
    return FindParentOfClass(T::StaticClassInfo(), item) ? static_cast<T*>(item) : nullptr;
  }
  template <class T>
  T* GetRelatedOf() const {
    return static_cast<T*>(GetRelated(T::StaticClassInfo()));
  }
  bool IsOfClass(const TzkClassInfo& cls) const noexcept { return ClassInfo().InheritsFrom(cls); }
  bool SameClassAs(const TzkDictionaryItem& other) const noexcept { return &ClassInfo() == &other.ClassInfo(); }

  // Calls `callback`(context, child, object) for each child related to
  // `target` (IsRelatedTo), in order, recursing when asked; true from the
  // callback stops everything and is returned.
  bool ForEachChild(void* object, const TzkDictionaryItem* target, bool recurse, TzkChildCallback callback,
                    void* context) const;

  // Raise an error in the item's exception class: with a text, or with the
  // thread's parked message for the code (zkValidateObjectName).
  [[noreturn]] virtual void RaiseError(TzkErrorCode code, std::string_view text) const;
  [[noreturn]] virtual void RaiseParked(TzkErrorCode code) const;

 protected:
  // For the dictionary itself: its parts find it through dictionary_.
  void SetOwnDictionary(TzkDataDictionary* dictionary) noexcept { dictionary_ = dictionary; }
  void SetCacheActive(bool value) noexcept { cacheActive_.store(value, std::memory_order_release); }

 private:
  // The dictionary frame reader tells items whose ID came from the stream
  // from those it must number afresh.
  friend class TzkDataDictionary;

  // Both public constructors: `ownerItem` is `owner` as an item, or null.
  TzkDictionaryItem(TzkPersistent* owner, TzkDictionaryItem* ownerItem);

  TzkPersistent* owner_;
  TzkDictionaryItem* ownerItem_;
  TzkDataDictionary* dictionary_;
  std::vector<TzkDictionaryItem*> children_;
  std::unique_ptr<TStringList> customStrings_;
  std::string constraintName_;
  int32_t id_ = 0;
  // Set when the item part of a frame being read gave this item its ID.
  bool idFromStream_ = false;
  std::atomic<bool> cacheActive_{false};
};

// ---- Localized items ----------------------------------------------------------------

class TzkLocalizedDictionaryItem : public TzkDictionaryItem {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkLocaleizedDictionaryItemException)

  explicit TzkLocalizedDictionaryItem(TzkPersistent* owner);
  explicit TzkLocalizedDictionaryItem(TzkDictionaryItem* owner);
  ~TzkLocalizedDictionaryItem() override;

  void ActivateCaches() override;
  bool FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                   const TzkDictionaryItem* requester) const override;
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

  // The effective locale: cached while CacheActive; else the own locale;
  // else the inherited one.
  virtual TzkLocaleDescriptor* GetLocaleDescriptor() const;
  // The locale that the owners answer (nullptr when none).
  virtual TzkLocaleDescriptor* GetInheritedLocaleDescriptor() const;
  TzkLocaleDescriptor* GetOwnLocale() const noexcept { return ownLocale_.get(); }

  // Replaces the own locale with a new one of the class (default
  // TzkLocaleDescriptor).
  TzkLocaleDescriptor* AddLocaleDescriptor(const TzkFamilyClassInfo<TzkItemFactory>* cls = nullptr);
  void RemoveLocaleDescriptor();
  // The effective locale's storage code page, 0 without a locale (cached
  // while CacheActive).
  uint16_t GetStorageCodePage() const;

  // The locale part of a body: whether the item has an own locale, and its
  // class and body. The old form cannot hold it (12039).
  virtual void SaveLocaleToWriter(TzkWriter& writer, int engineVersion) const;
  virtual void LoadLocaleFromReader(TzkReader& reader);

 private:
  std::unique_ptr<TzkLocaleDescriptor> ownLocale_;
  TzkLocaleDescriptor* cachedLocale_ = nullptr;
  uint16_t cachedCodePage_ = 0;
};

// ---- Locale descriptor ----------------------------------------------------------------

class TzkLocaleDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkLocaleDescriptorException)

  // Takes the system default locale.
  explicit TzkLocaleDescriptor(TzkDictionaryItem* owner);

  int32_t GetLocale() const noexcept { return locale_; }
  // 0 stays 0; any other value through the default-locale conversion.
  void SetLocale(int32_t lcid);
  bool GetIgnoreKanaType() const noexcept { return ignoreKanaType_; }
  bool GetIgnoreNonSpace() const noexcept { return ignoreNonSpace_; }
  bool GetIgnoreSymbols() const noexcept { return ignoreSymbols_; }
  bool GetIgnoreWidth() const noexcept { return ignoreWidth_; }
  bool GetStringSort() const noexcept { return stringSort_; }
  void SetIgnoreKanaType(bool value);
  void SetIgnoreNonSpace(bool value);
  void SetIgnoreSymbols(bool value);
  void SetIgnoreWidth(bool value);
  void SetStringSort(bool value);
  uint16_t GetOverrideStorageCodePage() const noexcept { return overrideCodePage_; }
  void SetOverrideStorageCodePage(uint16_t codePage);

  // The locale's default ANSI code page; 0 without a locale (or for a
  // locale that has none). An unknown locale raises the OS-error exception.
  uint16_t GetDefaultCodePage() const;
  // OverrideStorageCodePage when set, else GetDefaultCodePage.
  uint16_t GetStorageCodePage() const;
  // The compare flags of the options that are set.
  uint32_t GetCompareFlags() const noexcept;
  void SetCompareFlags(uint32_t flags);

  // The mark of a session's default locale of string literals (set by the
  // session that builds the descriptor from "SQL_DEFAULT_LOCALE"): SQL
  // comparisons let a literal's locale give way to any other. Kept in memory
  // only: neither streamed, nor compared by IsEqual, nor copied by Assign.
  bool GetIsLiteralLocale() const noexcept { return literalLocale_; }
  void SetIsLiteralLocale(bool value) noexcept { literalLocale_ = value; }

  // Copies the locale settings, custom strings and constraint name.
  void Assign(const TzkPersistent* source) override;
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  bool literalLocale_ = false;
  int32_t locale_ = 0;
  bool ignoreKanaType_ = false;
  bool ignoreNonSpace_ = false;
  bool ignoreSymbols_ = false;
  bool ignoreWidth_ = false;
  bool stringSort_ = false;
  uint16_t overrideCodePage_ = 0;
};

// ---- Storage descriptors -------------------------------------------------------------

// Storage descriptors are created with an owner and the name of their
// header section (kept in memory, not streamed).
using TzkStorageDescriptorFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner,
                                                                            std::string_view headerSection);

class TzkFileDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkFileDescriptorException)

  explicit TzkFileDescriptor(TzkDictionaryItem* owner);

  int32_t GetNumber() const noexcept { return number_; }
  void SetNumber(int32_t number) noexcept { number_ = number; }
  const std::string& GetExtension() const noexcept { return extension_; }
  void SetExtension(std::string_view extension);
  const std::string& GetDescription() const noexcept { return description_; }
  void SetDescription(std::string_view description);
  uint8_t GetBlockSizeIndex() const noexcept { return blockSizeIndex_; }
  // 0..4 (4096 .. 65536 bytes); another index raises 10004.
  void SetBlockSizeIndex(int index);
  int32_t GetBlockSize() const noexcept { return int32_t{4096} << blockSizeIndex_; }
  // 4096, 8192, 16384, 32768 or 65536, else 10004 "%d is not a valid BlockSize".
  void SetBlockSize(int32_t bytes);
  // The block size less the per-block overheads (asks the dictionary).
  int32_t GetUsableBlockSize() const;
  int32_t GetInitialSize() const noexcept { return initialSize_; }
  void SetInitialSize(int32_t value);
  int32_t GetGrowSize() const noexcept { return growSize_; }
  void SetGrowSize(int32_t value);

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  int32_t number_ = 0;
  std::string extension_;
  std::string description_;
  uint8_t blockSizeIndex_ = 0;
  int32_t initialSize_ = 4;
  int32_t growSize_ = 1;
};

class TzkFilesDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkFilesDescriptorException)

  explicit TzkFilesDescriptor(TzkDictionaryItem* owner);
  ~TzkFilesDescriptor() override;

  int32_t GetFileCount() const noexcept { return static_cast<int32_t>(files_.size()); }
  // 9999 "Index out of bounds: %d" for a bad number.
  TzkFileDescriptor* GetFile(int32_t number) const;
  // The number of the file with the extension (letter case ignored), -1.
  int32_t IndexOfExtension(std::string_view extension) const;

  // Adds a file: the first must have an empty extension, every other one a
  // valid one (10042); a repeated extension raises 10009.
  TzkFileDescriptor* AddFile(std::string_view extension, int blockSizeIndex,
                             const TzkFileDescriptor::TClass* cls = nullptr, std::string_view description = {});
  // Removes a file after asking the file listeners (15502 when one still
  // uses it); later files move down and listeners renumber. File 0 cannot
  // go while other files exist. A bad number does nothing.
  void RemoveFile(int32_t number);
  // Frees every file; with `notify` the listeners are asked (last file
  // first) and told afterwards.
  virtual void Clear(bool notify);

  void AddFilesListener(TzkDictionaryItem* listener);
  void RemoveFilesListener(TzkDictionaryItem* listener) noexcept;

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  friend class TzkDataDictionary;

  void SendFileChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos);
  // Stream readers: appends a file of the class with Number = its position
  // and no checks (CheckValid checks the list).
  TzkFileDescriptor* AppendStoredFile(const TzkFileDescriptor::TClass& cls, std::string_view extension);

  std::vector<std::unique_ptr<TzkFileDescriptor>> files_;
  std::vector<TzkDictionaryItem*> listeners_;
};

class TzkBaseStreamDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseStreamDescriptorException)

  TzkBaseStreamDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);

  const std::string& GetEngineName() const noexcept { return engineName_; }
  void SetEngineName(std::string_view name);
  const std::string& GetHeaderSection() const noexcept { return headerSection_; }

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::string engineName_{zkDefaultEngineName};
  std::string headerSection_;
};

// The storage descriptors that name the file their engine lives in listen
// to file notices: removing their file is refused, other removals and
// insertions renumber them.
// Base of the storage descriptors that live in one file of the table (the
// record, BLOB and auto-increment descriptors): the engine name, the header
// section and the file number, kept in step with the files list (a file
// still referenced cannot be removed).
class TzkFileBoundDescriptor : public TzkDictionaryItem {
 public:
  const std::string& GetEngineName() const noexcept { return engineName_; }
  void SetEngineName(std::string_view name);
  const std::string& GetHeaderSection() const noexcept { return headerSection_; }
  int32_t GetFileNumber() const noexcept { return fileNumber_; }
  // 9999 "Invalid file number: %d" outside the files list (when one is
  // reachable).
  void SetFileNumber(int32_t number);

  void FileChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  void CheckValid() override;
  // Same class, engine name (ignoring case) and file number.
  bool IsEqual(const TzkDictionaryItem& other) const override;

 protected:
  // `engineKind` names the engine in the refusal to remove its file
  // ("a record engine").
  TzkFileBoundDescriptor(TzkDictionaryItem* owner, std::string_view headerSection, const char* engineKind);
  ~TzkFileBoundDescriptor() override;

  std::string engineName_{zkDefaultEngineName};
  std::string headerSection_;
  int32_t fileNumber_ = 0;

 private:
  const char* engineKind_;
  TzkFilesDescriptor* filesNotifier_ = nullptr;
};

class TzkBaseRecordDescriptor : public TzkFileBoundDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseRecordDescriptorException)

  TzkBaseRecordDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkBaseRecordDescriptor() override;


  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

};

class TzkBaseRecordCompressionDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseRecordCompressionDescriptorException)

  TzkBaseRecordCompressionDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);

  const std::string& GetEngineName() const noexcept { return engineName_; }
  void SetEngineName(std::string_view name);
  const std::string& GetHeaderSection() const noexcept { return headerSection_; }

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::string engineName_{"Smart"};
  std::string headerSection_;
};

class TzkBaseBlockHeapDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseBlockHeapDescriptorException)

  TzkBaseBlockHeapDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);

  const std::string& GetEngineName() const noexcept { return engineName_; }
  void SetEngineName(std::string_view name);
  const std::string& GetHeaderSection() const noexcept { return headerSection_; }

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::string engineName_{zkDefaultEngineName};
  std::string headerSection_;
};

class TzkBaseHeapDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseHeapDescriptorException)

  TzkBaseHeapDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkBaseHeapDescriptor() override;

  const std::string& GetEngineName() const noexcept { return engineName_; }
  void SetEngineName(std::string_view name);
  const std::string& GetHeaderSection() const noexcept { return headerSection_; }
  TzkBaseBlockHeapDescriptor* GetBlockHeapDescriptor() const noexcept { return blockHeap_.get(); }
  TzkBaseBlockHeapDescriptor* AddBlockHeapDescriptor(const TzkBaseBlockHeapDescriptor::TClass* cls = nullptr);
  void RemoveBlockHeapDescriptor();

  // Creates a default block heap descriptor when there is none.
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::string engineName_{zkDefaultEngineName};
  std::string headerSection_;
  std::unique_ptr<TzkBaseBlockHeapDescriptor> blockHeap_;
};

class TzkHeapRecordDescriptor : public TzkBaseRecordDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseRecordDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkHeapRecordDescriptorException)

  TzkHeapRecordDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkHeapRecordDescriptor() override;

  TzkBaseHeapDescriptor* GetHeapDescriptor() const noexcept { return heap_.get(); }
  TzkBaseHeapDescriptor* AddHeapDescriptor(const TzkBaseHeapDescriptor::TClass* cls = nullptr);
  void RemoveHeapDescriptor();
  TzkBaseRecordCompressionDescriptor* GetRecordCompression() const noexcept { return compression_.get(); }
  TzkBaseRecordCompressionDescriptor* AddRecordCompression(
      const TzkBaseRecordCompressionDescriptor::TClass* cls = nullptr);
  void RemoveRecordCompression();

  // Creates a default heap descriptor when there is none.
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::unique_ptr<TzkBaseHeapDescriptor> heap_;
  std::unique_ptr<TzkBaseRecordCompressionDescriptor> compression_;
};

class TzkBaseBlobDescriptor : public TzkFileBoundDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseBlobDescriptorException)

  TzkBaseBlobDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkBaseBlobDescriptor() override;


  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

};

class TzkHeapBlobDescriptor : public TzkBaseBlobDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseBlobDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkHeapBlobDescriptorException)

  TzkHeapBlobDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkHeapBlobDescriptor() override;

  TzkBaseHeapDescriptor* GetHeapDescriptor() const noexcept { return heap_.get(); }
  TzkBaseHeapDescriptor* AddHeapDescriptor(const TzkBaseHeapDescriptor::TClass* cls = nullptr);
  void RemoveHeapDescriptor();

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::unique_ptr<TzkBaseHeapDescriptor> heap_;
};

class TzkBaseAutoIncDescriptor : public TzkFileBoundDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseAutoIncDescriptorException)

  TzkBaseAutoIncDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkBaseAutoIncDescriptor() override;


  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

};

class TzkAdvAutoIncDescriptor : public TzkBaseAutoIncDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseAutoIncDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkAdvAutoIncDescriptorException)

  TzkAdvAutoIncDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);

  int32_t GetInitialValue() const noexcept { return initialValue_; }
  void SetInitialValue(int32_t value);
  int32_t GetStep() const noexcept { return step_; }
  void SetStep(int32_t value);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  int32_t initialValue_ = 1;
  int32_t step_ = 1;
};

// Custom descriptors are created with an owner and a name.
using TzkNamedItemFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner, std::string_view name);

class TzkBaseCustomDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkNamedItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseCustomDescriptorException)

  TzkBaseCustomDescriptor(TzkDictionaryItem* owner, std::string_view name);

  const std::string& GetName() const noexcept { return name_; }
  // 10068 for an invalid name.
  void CheckValid() override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 protected:
  void SetNameUnchecked(std::string_view name) { name_ = name; }

 private:
  std::string name_;
};

class TzkCustomDescsDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkCustomDescsDescriptorException)

  explicit TzkCustomDescsDescriptor(TzkDictionaryItem* owner);
  ~TzkCustomDescsDescriptor() override;

  int32_t GetCount() const noexcept { return static_cast<int32_t>(items_.size()); }
  // 9999 "Index out of bounds: %d" for a bad index.
  TzkBaseCustomDescriptor* GetItem(int32_t index) const;
  // Name valid (10068); a name present (letter case ignored) raises 10009
  // "Duplicated custom descriptor name: %s".
  TzkBaseCustomDescriptor* AddCustomDescriptor(std::string_view name,
                                               const TzkBaseCustomDescriptor::TClass* cls = nullptr);
  int32_t IndexOfName(std::string_view name) const;
  // A bad index does nothing.
  void RemoveCustomDescriptor(int32_t index);
  void Clear();

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::vector<std::unique_ptr<TzkBaseCustomDescriptor>> items_;
};

// ---- Default values and validations (family roots) ------------------------------------

using TzkDefaultValueFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkFieldDescriptor* owner);

// What a field gets as value, when, and on which side. The classes that
// produce values derive from this root.
class TzkBaseDefaultValueDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkDefaultValueFactory)
  ZK_DICT_EXCEPTION(EzkBaseDefaultValueDescriptorException)

  // Refuses a field of a BLOB type with 10001.
  explicit TzkBaseDefaultValueDescriptor(TzkFieldDescriptor* owner);

  TzkFieldDescriptor* GetField() const noexcept;
  bool GetApplyOnInsert() const noexcept { return applyOnInsert_; }
  void SetApplyOnInsert(bool value);
  bool GetApplyOnModify() const noexcept { return applyOnModify_; }
  void SetApplyOnModify(bool value);
  bool GetOverwriteNonNull() const noexcept { return overwriteNonNull_; }
  void SetOverwriteNonNull(bool value);
  // zkApplySideServer | zkApplySideClient.
  uint8_t GetApplySides() const noexcept { return applySides_; }
  void SetApplySides(uint8_t sides);
  // The field types this class refuses: the BLOB types.
  virtual TzkFieldTypeSet GetUnsupportedTypes() const;

  // The default-value engine class, cached by the engine factory (atomic:
  // read-only dictionaries are shared by threads).
  const TzkClassInfo* GetCachedEngineClass() const noexcept { return engineClass_.load(std::memory_order_acquire); }
  void SetCachedEngineClass(const TzkClassInfo* cls) const noexcept {
    engineClass_.store(cls, std::memory_order_release);
  }

  // 10001 ""%s" is not supported for field type "%s"" for a refused type.
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  bool applyOnInsert_ = true;
  bool applyOnModify_ = false;
  bool overwriteNonNull_ = false;
  uint8_t applySides_ = zkApplySideServer | zkApplySideClient;
  mutable std::atomic<const TzkClassInfo*> engineClass_{nullptr};
};

// The 10001 text of a default value or validation refused for a field type.
std::string zkUnsupportedFieldTypeText(std::string_view className, int fieldType);

class TzkBaseFieldValidationDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkNamedItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseFieldValidationDescriptorException)

  // The name must be a valid object name (10068).
  TzkBaseFieldValidationDescriptor(TzkDictionaryItem* owner, std::string_view name);

  const std::string& GetName() const noexcept { return name_; }
  virtual uint8_t GetApplySides() const;
  virtual void SetApplySides(uint8_t sides);
  // The BLOB types.
  virtual TzkFieldTypeSet GetUnsupportedTypes() const;

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  // Same class and apply sides; the name is not compared.
  bool IsEqual(const TzkDictionaryItem& other) const override;

 protected:
  uint8_t applySides_ = zkApplySideServer;

 private:
  std::string name_;
};

// The base of record-level validations.
class TzkBaseFieldsValidationDescriptor : public TzkBaseFieldValidationDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFieldValidationDescriptor::TClass)

  TzkBaseFieldsValidationDescriptor(TzkDictionaryItem* owner, std::string_view name);
};

// An ordered list of validations of one field.
class TzkFieldValidationsDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkFieldValidationsDescriptorException)

  explicit TzkFieldValidationsDescriptor(TzkDictionaryItem* owner);
  ~TzkFieldValidationsDescriptor() override;

  // The class every item must descend from.
  virtual const TzkBaseFieldValidationDescriptor::TClass& GetItemClass() const;

  int32_t GetCount() const noexcept { return static_cast<int32_t>(items_.size()); }
  TzkBaseFieldValidationDescriptor* GetItem(int32_t index) const;
  // Name valid (10068); a name present raises 10009 "Duplicated validation
  // descriptor name: %s"; a class outside GetItemClass raises 9986.
  TzkBaseFieldValidationDescriptor* AddValidation(std::string_view name,
                                                  const TzkBaseFieldValidationDescriptor::TClass* cls = nullptr);
  void RemoveValidation(int32_t index);
  int32_t IndexOfName(std::string_view name) const;
  void Clear();

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

  // The validations engine class, cached by the engine factory.
  const TzkClassInfo* GetCachedEngineClass() const noexcept { return engineClass_.load(std::memory_order_acquire); }
  void SetCachedEngineClass(const TzkClassInfo* cls) const noexcept {
    engineClass_.store(cls, std::memory_order_release);
  }

 private:
  std::vector<std::unique_ptr<TzkBaseFieldValidationDescriptor>> items_;
  mutable std::atomic<const TzkClassInfo*> engineClass_{nullptr};
};

// The record-level validations of a fields descriptor.
class TzkFieldsValidationsDescriptor : public TzkFieldValidationsDescriptor {
 public:
  ZK_CLASS_INFO(TzkFieldValidationsDescriptor::TClass)

  explicit TzkFieldsValidationsDescriptor(TzkDictionaryItem* owner);

  const TzkBaseFieldValidationDescriptor::TClass& GetItemClass() const override;
};

// ---- Fields ----------------------------------------------------------------------

// Stored length of each type and the normalised units and decimals:
// applies the type rules to units, decimals and required and gives the
// length (computed in 64 bits). A type outside 0..30 changes nothing.
void zkCalcTypeSizes(int fieldType, int32_t& units, int64_t& length, bool& required, int32_t& decimals) noexcept;

using TzkFieldFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner, std::string_view name,
                                                                std::string_view description, TzkFieldType type,
                                                                int32_t units, int32_t decimals, bool required);

class TzkFieldDescriptor : public TzkLocalizedDictionaryItem, public IzkFieldInfo {
 public:
  ZK_DICT_FAMILY_ROOT(TzkFieldFactory)
  ZK_DICT_EXCEPTION(EzkFieldDescriptorException)

  // Validates the name (10038) and the type (10001 above 30) and applies
  // the type rules to the sizes.
  TzkFieldDescriptor(TzkDictionaryItem* owner, std::string_view name, std::string_view description,
                     TzkFieldType type, int32_t units, int32_t decimals, bool required);
  ~TzkFieldDescriptor() override;

  // The type rules as a class operation (zkCalcTypeSizes with a 32-bit
  // length). A length beyond 32 bits raises 10003.
  static void CalcTypeSizes(TzkFieldType type, int32_t& units, int32_t& length, bool& required, int32_t& decimals);

  TzkFieldsDescriptor* GetFieldsDescriptor() const noexcept;

  const std::string& GetName() const noexcept { return name_; }
  // 10038 for an invalid name; 10009 "Name not unique in this context." for
  // a name the fields list already holds (this field's own included).
  void SetName(std::string_view name);
  int32_t GetFieldNumber() const noexcept { return fieldNumber_; }
  const std::string& GetDescription() const noexcept { return description_; }
  void SetDescription(std::string_view description);
  TzkFieldType GetFieldType() const override { return fieldType_; }
  int32_t GetUnits() const override { return units_; }
  int32_t GetDecimals() const override { return decimals_; }
  int32_t GetOffset() const noexcept { return offset_; }
  int32_t GetLength() const noexcept { return length_; }
  // Stream readers set the stored offset and length (CheckValid tells
  // whether they fit the type rules and the record).
  void SetStoredLayout(int32_t offset, int32_t length);
  bool GetRequired() const noexcept { return required_; }
  void SetRequired(bool value);
  bool GetHidden() const noexcept { return hidden_; }
  void SetHidden(bool value);
  TzkLocaleDescriptor* GetLocaleDescriptor() const override {
    return TzkLocalizedDictionaryItem::GetLocaleDescriptor();
  }

  TzkBaseDefaultValueDescriptor* GetDefaultValue() const noexcept { return defaultValue_.get(); }
  // Replaces the default value with a new one of the class (nullptr: the
  // constant default, when its class is registered).
  TzkBaseDefaultValueDescriptor* AddDefaultValue(const TzkBaseDefaultValueDescriptor::TClass* cls = nullptr);
  void RemoveDefaultValue();
  TzkFieldValidationsDescriptor* GetValidations() const noexcept { return validations_.get(); }
  TzkFieldValidationsDescriptor* AddValidations(const TzkFieldValidationsDescriptor::TClass* cls = nullptr);
  void RemoveValidations();

  // Native bytes to a variant (no bytes: Null), with the field's type,
  // storage code page, units, length and decimals.
  void DataToVariant(const void* bytes, TzkVariant& value) const;
  // A variant to native bytes (Null or Empty: zeroes). A failed conversion
  // leaves zeroes and passes the failure on.
  void VariantToData(void* bytes, const TzkVariant& value) const;
  // Applies the type rules to the field's own sizes.
  void RecalcSizes();

  // Copies a field of the same class (through the stream) and its type,
  // units, decimals and required flag, then lays the record out again.
  void Assign(const TzkPersistent* source) override;
  bool FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                   const TzkDictionaryItem* requester) const override;
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

  // Interfaces: no reference counting (the owner frees the field).
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

 private:
  friend class TzkFieldsDescriptor;

  std::string name_;
  int32_t fieldNumber_ = 0;
  std::string description_;
  TzkFieldType fieldType_;
  int32_t units_;
  int32_t decimals_;
  int32_t offset_ = 0;
  int32_t length_ = 0;
  bool required_;
  bool hidden_ = false;
  std::unique_ptr<TzkBaseDefaultValueDescriptor> defaultValue_;
  std::unique_ptr<TzkFieldValidationsDescriptor> validations_;
};

class TzkFieldsDescriptor : public TzkDictionaryItem, public IzkFieldsSource {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkFieldsDescriptorException)

  explicit TzkFieldsDescriptor(TzkDictionaryItem* owner);
  ~TzkFieldsDescriptor() override;

  int32_t GetFieldCount() const override { return static_cast<int32_t>(fields_.size()); }
  // 9999 "Index out of bounds: %d" for a bad index.
  TzkFieldDescriptor* GetField(int32_t index) const;
  // The first field of the name (letter case ignored), -1.
  int32_t GetFieldIndex(std::string_view name) const override;
  // The names in field order.
  void GetFieldNames(TStringList& list) const;

  // Adds a field at the end of the record: 10038 invalid name, 10009
  // "Duplicated field name: %s", 10001 for a type above 30 or negative units
  // of a sized type, 10003 when the record would pass the 32-bit limit. A
  // failed add leaves the list unchanged.
  TzkFieldDescriptor* AddField(std::string_view name, std::string_view description,
                               const TzkFieldDescriptor::TClass* cls, TzkFieldType type, int32_t units,
                               int32_t decimals, bool required);
  // Removes a field after asking the field listeners (15502 while a key
  // field uses it); later fields move down and are laid out again. A bad
  // index does nothing.
  void RemoveField(int32_t index);
  virtual void Clear(bool notify);

  // Lays every field out again from its type rules; the bitmap goes to the
  // logical length rounded up to 4 whatever the dictionary version.
  void RecalcLayout();
  // LogRecLenAlign := LogRecLen rounded up to 4.
  void RealignRecordLength();
  // Offsets from the field lengths as they stand, the lengths by the
  // dictionary version's rule (what AddField and RemoveField do).
  void RelayoutByVersion();

  int32_t GetLogRecLen() const noexcept { return logRecLen_; }
  int32_t GetLogRecLenAlign() const noexcept { return logRecLenAlign_; }
  // Stream readers set the stored lengths.
  void SetStoredLengths(int32_t logRecLen, int32_t logRecLenAlign);
  int32_t GetNullFlagsOffset() const noexcept { return logRecLenAlign_; }
  // The bytes of a record buffer (cached while CacheActive).
  int32_t GetRecordLength() const;

  TzkFieldsValidationsDescriptor* GetFieldsValidations() const noexcept { return fieldsValidations_.get(); }
  TzkFieldsValidationsDescriptor* AddFieldsValidations(const TzkFieldValidationsDescriptor::TClass* cls = nullptr);
  void RemoveFieldsValidations();

  // Record buffers. `index` errors raise 9999 "Index out of bounds: %d".
  // A new record: zeroes, every field NULL.
  void InitRecord(void* buffer) const;
  // isNull: no buffer or flag set; copies Length bytes when not null and a
  // destination is given.
  void GetFieldValue(int32_t index, const void* buffer, void* destination, bool& isNull) const;
  // With a source: clears the flag and copies Length bytes; without: sets
  // the flag and zeroes the bytes.
  void SetFieldValue(int32_t index, void* buffer, const void* source) const;
  // false clears the flag only; true sets it and zeroes the bytes.
  void SetFieldNull(int32_t index, void* buffer, bool isNull) const;
  // No buffer counts as NULL.
  bool IsFieldNull(int32_t index, const void* buffer) const;
  // The flag with no checks (inner loops of key engines).
  bool TestNullBit(int32_t index, const void* buffer) const noexcept;
  // False for a bad index; false with nullptr for a NULL field.
  bool GetFieldPointer(int32_t index, const void* buffer, const void*& pointer, int32_t& length,
                       TzkFieldType& type) const;
  // The field's address, nullptr when there is no buffer or it is NULL (no
  // index check).
  const uint8_t* GetFieldDataPtr(int32_t index, const void* buffer) const noexcept;
  uint8_t* GetFieldDataPtr(int32_t index, void* buffer) const noexcept;
  void SetFieldAsVariant(void* buffer, int32_t index, const TzkVariant& value) const;
  void SetFieldAsVariantByName(void* buffer, std::string_view name, const TzkVariant& value) const;

  bool FindAutoIncField(int32_t& index) const;
  bool FindRecRevField(int32_t& index) const;
  // Without a list: whether a BLOB field exists; with one: the BLOB field
  // indexes.
  bool GetBlobFields(std::vector<int32_t>* list) const;
  // Same count, and field by field equal length and layout-compatible
  // types; `blobFields` receives this side's BLOB fields up to the first
  // mismatch.
  bool IsLayoutCompatible(const TzkFieldsDescriptor& other, std::vector<int32_t>* blobFields) const;

  void AddFieldsListener(TzkDictionaryItem* listener);
  void RemoveFieldsListener(TzkDictionaryItem* listener) noexcept;

  void ActivateCaches() override;
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

  // IzkFieldsSource.
  bool GetFieldData(int32_t index, std::string_view name, const void* buffer, int32_t& type, int32_t& units,
                    bool& isNull, const void*& data) const override;
  void ReadFieldAsVariant(const void* buffer, int32_t index, TzkVariant& value) const override;
  bool GetServesBlobs() const override { return false; }
  IzkFieldInfo* GetFieldInfo(int32_t index) const override;
  TzkAbstractCursor* GetCursor() const override { return nullptr; }
  int32_t GetDataOffset() const override { return 0; }

  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

 private:
  friend class TzkFieldDescriptor;
  friend class TzkDataDictionary;

  // The field list of the stream (count, then per field its class, name,
  // description, type name, units, decimals, required flag and body),
  // shared by the fields body and the flat dictionary frame. Reading
  // replaces the fields; the record lengths are the caller's.
  void SaveFieldList(TzkWriter& writer, int engineVersion) const;
  void LoadFieldList(TzkReader& reader);

  void CheckIndex(int32_t index) const;
  void SendFieldChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos);
  int32_t DictionaryVersion() const noexcept;
  // LogRecLenAlign for a logical length by the version rule.
  int64_t AlignedLength(int64_t logRecLen) const noexcept;
  int64_t ComputeRecordLength() const noexcept;
  // 10003 when a record of this logical length and field count would pass
  // the limit.
  void CheckRecordLimit(int64_t logRecLen, size_t fieldCount) const;

  std::vector<std::unique_ptr<TzkFieldDescriptor>> fields_;
  int32_t logRecLen_ = 0;
  int32_t logRecLenAlign_ = 0;
  std::unique_ptr<TzkFieldsValidationsDescriptor> fieldsValidations_;
  std::vector<TzkDictionaryItem*> listeners_;
  int32_t cachedRecordLength_ = 0;
};

// ---- Keys ----------------------------------------------------------------------------

enum TzkNullBehaviour : uint8_t { nbTop = 0, nbBottom = 1, nbAsAscend = 2, nbFilterNull = 3, nbFilterNonNull = 4 };
// "nbTop" ... "nbFilterNonNull"; empty for another value.
std::string_view zkNullBehaviourName(int value) noexcept;
// Letter case ignored; false when unknown.
bool zkNullBehaviourFromName(std::string_view name, TzkNullBehaviour& value) noexcept;

using TzkKeyFieldFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner, int32_t fieldNumber);

class TzkKeyFieldDescriptor : public TzkLocalizedDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkKeyFieldFactory)
  ZK_DICT_EXCEPTION(EzkKeyFieldDescriptorException)

  // Ascending; with a set field number it listens to field notices.
  TzkKeyFieldDescriptor(TzkDictionaryItem* owner, int32_t fieldNumber);
  ~TzkKeyFieldDescriptor() override;

  int32_t GetFieldNumber() const noexcept { return fieldNumber_; }
  const std::string& GetDescription() const noexcept { return description_; }
  void SetDescription(std::string_view value);
  const std::string& GetKeyFieldEngine() const noexcept { return keyFieldEngine_; }
  void SetKeyFieldEngine(std::string_view value);
  bool GetAscend() const noexcept { return ascend_; }
  void SetAscend(bool value);
  int32_t GetOverrideLengthBytes() const noexcept { return overrideLengthBytes_; }
  void SetOverrideLengthBytes(int32_t value);
  int32_t GetOverrideLengthChars() const noexcept { return overrideLengthChars_; }
  void SetOverrideLengthChars(int32_t value);
  TzkNullBehaviour GetNullBehaviour() const noexcept { return nullBehaviour_; }
  void SetNullBehaviour(TzkNullBehaviour value);

  // The field: with a field number, that field of the fields descriptor
  // found by FindRelated; without, the field found by FindRelated. nullptr
  // when none.
  TzkFieldDescriptor* GetField() const;
  // The same against a given fields list (a key not attached to a table).
  TzkFieldDescriptor* GetFieldIn(const TzkFieldsDescriptor* fields) const;
  // Characters of a string key (OverrideLengthChars when it is below the
  // field's units); 0 for other types.
  int32_t GetKeyUnits() const;
  // Bytes of this key field in a key; 0 without a field.
  int32_t GetKeySize() const;
  int32_t GetKeySizeIn(const TzkFieldsDescriptor* fields) const;

  virtual bool IsValidFor(const TzkBaseTableDescriptor& table) const;
  virtual bool CanBeNull() const;

  void FieldChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  TzkLocaleDescriptor* GetInheritedLocaleDescriptor() const override;
  bool IsValidForTable(const TzkBaseTableDescriptor& table) const override { return IsValidFor(table); }
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  int32_t fieldNumber_;
  std::string description_;
  std::string keyFieldEngine_;
  bool ascend_ = true;
  int32_t overrideLengthBytes_ = 0;
  int32_t overrideLengthChars_ = 0;
  TzkNullBehaviour nullBehaviour_ = nbTop;
  TzkFieldsDescriptor* fieldsNotifier_ = nullptr;
};

class TzkTextKeyFieldDescriptor : public TzkKeyFieldDescriptor {
 public:
  ZK_CLASS_INFO(TzkKeyFieldDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkTextKeyFieldDescriptorException)

  TzkTextKeyFieldDescriptor(TzkDictionaryItem* owner, int32_t fieldNumber);

  bool GetIgnoreCase() const noexcept { return ignoreCase_; }
  void SetIgnoreCase(bool value);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  bool ignoreCase_ = false;
};

// The text key field that may carry its own locale in the oldest stream
// form.
class TzkExtTextKeyFieldDescriptor : public TzkTextKeyFieldDescriptor {
 public:
  ZK_CLASS_INFO(TzkKeyFieldDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkExtTextKeyFieldDescriptorException)

  TzkExtTextKeyFieldDescriptor(TzkDictionaryItem* owner, int32_t fieldNumber);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

class TzkBaseKeyDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkBaseKeyDescriptorException)

  explicit TzkBaseKeyDescriptor(TzkDictionaryItem* owner);
  ~TzkBaseKeyDescriptor() override;

  // The filter that makes the index a filtered index; nullptr when none.
  TzkBaseFilterDescriptor* GetFilter() const noexcept { return filter_.get(); }
  void SetFilter(std::unique_ptr<TzkBaseFilterDescriptor> filter);

  virtual bool IsValidFor(const TzkBaseTableDescriptor& table) const;
  // Bytes of a key (cached while CacheActive).
  virtual int32_t GetKeyLength() const = 0;
  // The same against a given fields list (a key not attached to a table).
  virtual int32_t GetKeyLengthIn(const TzkFieldsDescriptor* fields) const = 0;
  virtual bool KeyMayHaveNulls() const;

  bool IsValidForTable(const TzkBaseTableDescriptor& table) const override { return IsValidFor(table); }
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 private:
  std::unique_ptr<TzkBaseFilterDescriptor> filter_;
};

// The key is the 8-byte record reference number.
class TzkRefKeyDescriptor : public TzkBaseKeyDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseKeyDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkRefKeyDescriptorException)

  explicit TzkRefKeyDescriptor(TzkDictionaryItem* owner);

  int32_t GetKeyLength() const override { return 8; }
  int32_t GetKeyLengthIn(const TzkFieldsDescriptor*) const override { return 8; }
  bool KeyMayHaveNulls() const override { return false; }

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
};

// A composite key over ordered key fields: (n + 7) div 8 null-flag bytes,
// then each key field's slot.
class TzkCompKeyDescriptor : public TzkBaseKeyDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseKeyDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkCompKeyDescriptorException)

  explicit TzkCompKeyDescriptor(TzkDictionaryItem* owner);
  ~TzkCompKeyDescriptor() override;

  int32_t GetKeyFieldCount() const noexcept { return static_cast<int32_t>(keyFields_.size()); }
  // 9999 "Index out of bounds: %d" for a bad index.
  TzkKeyFieldDescriptor* GetKeyField(int32_t index) const;
  // nullptr class: GetKeyFieldClass.
  virtual TzkKeyFieldDescriptor* AddKeyField(int32_t fieldNumber, const TzkKeyFieldDescriptor::TClass* cls = nullptr);
  virtual TzkKeyFieldDescriptor* InsertKeyField(int32_t position, int32_t fieldNumber,
                                                const TzkKeyFieldDescriptor::TClass* cls = nullptr);
  virtual const TzkKeyFieldDescriptor::TClass& GetKeyFieldClass() const;
  void ClearKeyFields();

  bool IsValidFor(const TzkBaseTableDescriptor& table) const override;
  int32_t GetKeyLength() const override;
  int32_t GetKeyLengthIn(const TzkFieldsDescriptor* fields) const override;
  bool KeyMayHaveNulls() const override;

  void ActivateCaches() override;
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 protected:
  // The null-flag bytes of the key's layout.
  virtual int64_t NullFlagBytes() const noexcept;

 private:
  int64_t ComputeKeyLength(const TzkFieldsDescriptor* fields, bool related) const;

  std::vector<std::unique_ptr<TzkKeyFieldDescriptor>> keyFields_;
  int32_t cachedKeyLength_ = -1;
};

// A composite key over required fields only: no null-flag bytes.
class TzkNoNullCompKeyDescriptor : public TzkCompKeyDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseKeyDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkNoNullCompKeyDescriptorException)

  explicit TzkNoNullCompKeyDescriptor(TzkDictionaryItem* owner);

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;

 protected:
  int64_t NullFlagBytes() const noexcept override { return 0; }
};

// ---- Indexes -----------------------------------------------------------------------

// Duplicates modes of an index.
inline constexpr uint8_t zkDuplicatesNone = 0;      // keys unique
inline constexpr uint8_t zkDuplicatesNullOnly = 1;  // duplicates only among keys with a NULL field
inline constexpr uint8_t zkDuplicatesAllowed = 2;

using TzkIndexFactory = std::unique_ptr<TzkDictionaryItem> (*)(TzkDictionaryItem* owner,
                                                                const TzkBaseKeyDescriptor::TClass* keyClass,
                                                                int32_t fileNumber, std::string_view name);

class TzkIndexDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkIndexFactory)
  ZK_DICT_EXCEPTION(EzkIndexDescriptorException)

  // Creates the key descriptor (nullptr: the owning list's default key
  // class, TzkCompKeyDescriptor without one) and listens to file notices.
  TzkIndexDescriptor(TzkDictionaryItem* owner, const TzkBaseKeyDescriptor::TClass* keyClass, int32_t fileNumber,
                     std::string_view name);
  ~TzkIndexDescriptor() override;

  // An index with no owner (temporary indexes of the SQL layer).
  static std::unique_ptr<TzkIndexDescriptor> CreateDetached(int32_t number,
                                                            const TzkBaseKeyDescriptor::TClass* keyClass,
                                                            int32_t fileNumber, std::string_view name,
                                                            const TClass* indexClass = nullptr);

  const std::string& GetName() const noexcept { return name_; }
  const std::string& GetIndexEngine() const noexcept { return indexEngine_; }
  void SetIndexEngine(std::string_view name);
  const std::string& GetDescription() const noexcept { return description_; }
  void SetDescription(std::string_view description);
  int32_t GetFileNumber() const noexcept { return fileNumber_; }
  // 9999 "Invalid file number: %d" outside the files list (when reachable).
  void SetFileNumber(int32_t number);
  TzkBaseKeyDescriptor* GetKeyDescriptor() const noexcept { return key_.get(); }
  uint8_t GetDuplicates() const noexcept { return duplicates_; }
  // 0, 1 or 2; anything else raises 10004.
  void SetDuplicates(int value);
  int32_t GetNumber() const noexcept { return number_; }
  void SetNumber(int32_t number) noexcept { number_ = number; }
  // The file at FileNumber, nullptr without files list.
  TzkFileDescriptor* GetFileDescriptor() const;
  // The form in which one index descriptor travels on its own: Class
  // (index), Class (key), Integer Number, String Name, Integer FileNumber
  // and the index body at the current engine version.
  static void WriteIndexDescriptor(const TzkIndexDescriptor& index, TzkWriter& writer);
  // The key length against a table (for an index not attached to it).
  int32_t GetKeyLengthFor(const TzkBaseTableDescriptor& table) const;

  virtual bool IsValidFor(const TzkBaseTableDescriptor& table) const;

  void FileChanged(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void ForgetNotifier(const TzkDictionaryItem* notifier) noexcept override;
  bool IsValidForTable(const TzkBaseTableDescriptor& table) const override { return IsValidFor(table); }
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::string name_;
  std::string indexEngine_{zkDefaultEngineName};
  std::string description_;
  int32_t fileNumber_;
  std::unique_ptr<TzkBaseKeyDescriptor> key_;
  uint8_t duplicates_ = zkDuplicatesNone;
  int32_t number_ = 0;
  TzkFilesDescriptor* filesNotifier_ = nullptr;
};

class TzkBaseIndicesDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkBaseIndicesDescriptorException)

  TzkBaseIndicesDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);
  ~TzkBaseIndicesDescriptor() override;

  int32_t GetIndexCount() const noexcept { return static_cast<int32_t>(indexes_.size()); }
  // 9999 "Index out of bounds: %d" for a bad number.
  TzkIndexDescriptor* GetIndex(int32_t number) const;
  const std::string& GetIndicesEngine() const noexcept { return indicesEngine_; }
  void SetIndicesEngine(std::string_view name);
  const std::string& GetHeaderSection() const noexcept { return headerSection_; }

  virtual const TzkBaseKeyDescriptor::TClass& GetDefaultKeyClass() const;
  virtual const TzkIndexDescriptor::TClass& GetDefaultIndexClass() const;
  // Sends the notice to every index listener.
  virtual void SendIndexChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos);
  virtual void Clear(bool notify);
  // 10022 invalid name, 10027 "Duplicated index name: %s", 9999 "Invalid
  // file number: %d"; appends the index and sends the insertion notice.
  virtual TzkIndexDescriptor* AddIndex(std::string_view name, int32_t fileNumber, uint8_t duplicates,
                                       std::string_view description = {},
                                       const TzkBaseKeyDescriptor::TClass* keyClass = nullptr,
                                       const TzkIndexDescriptor::TClass* indexClass = nullptr);
  // The same with duplicates false (0) or true (2).
  virtual TzkIndexDescriptor* AddIndexAllowDuplicates(std::string_view name, int32_t fileNumber, bool allow,
                                                      std::string_view description = {},
                                                      const TzkBaseKeyDescriptor::TClass* keyClass = nullptr,
                                                      const TzkIndexDescriptor::TClass* indexClass = nullptr);
  // A copy of `source` (its key fields, engine names and filter, through
  // the stream) that keeps the ID of its own creation; removed again when
  // the copy fails.
  TzkIndexDescriptor* AddIndexCopy(const TzkIndexDescriptor& source);
  // Asks the listeners, frees the index, renumbers the later ones, tells
  // the listeners. A bad number does nothing.
  void RemoveIndex(int32_t number);
  void RemoveIndexByName(std::string_view name);
  // Moves the index at `from` to `to` (the ones between shift by one) and
  // tells the listeners as for a position change; bad numbers do nothing.
  void MoveIndex(int32_t from, int32_t to);
  TzkIndexDescriptor* FindIndex(std::string_view name) const;
  int32_t GetIndexNumber(std::string_view name) const;

  void AddIndicesListener(TzkDictionaryItem* listener);
  void RemoveIndicesListener(TzkDictionaryItem* listener) noexcept;

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 protected:
  // Sends to the listeners only.
  void NotifyIndexListeners(TzkChangePhase phase, int32_t oldPos, int32_t newPos);

 private:
  friend class TzkDataDictionary;

  // The index list of the stream (count, then per index its class, key
  // class, name, file number and body), shared by the indices body and the
  // flat dictionary frame. Reading replaces the indexes without notices;
  // IndicesEngine stays.
  void SaveIndexList(TzkWriter& writer, int engineVersion) const;
  void LoadIndexList(TzkReader& reader);

  std::vector<std::unique_ptr<TzkIndexDescriptor>> indexes_;
  std::string indicesEngine_{zkDefaultEngineName};
  std::string headerSection_;
  std::vector<TzkDictionaryItem*> listeners_;
};

class TzkMainIndicesDescriptor : public TzkBaseIndicesDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkStorageDescriptorFactory)
  ZK_DICT_EXCEPTION(EzkMainIndicesDescriptorException)

  TzkMainIndicesDescriptor(TzkDictionaryItem* owner, std::string_view headerSection);

  int32_t GetDefaultIndex() const noexcept { return defaultIndex_; }
  // No indexes: -1; below 0: 0; past the last: 9999 "Invalid default index
  // number: %d".
  void SetDefaultIndex(int32_t number);

  // Renumbers the default index in the apply phase; a negative one becomes
  // 0 while indexes exist.
  void SendIndexChange(TzkChangePhase phase, int32_t oldPos, int32_t newPos) override;
  void Clear(bool notify) override;
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  int32_t defaultIndex_ = -1;
};

// ---- Tables ----------------------------------------------------------------------

class TzkTablesDescriptor : public TzkDictionaryItem {
 public:
  ZK_DICT_FAMILY_ROOT(TzkItemFactory)
  ZK_DICT_EXCEPTION(EzkTablesDescriptorException)

  explicit TzkTablesDescriptor(TzkDictionaryItem* owner);
  ~TzkTablesDescriptor() override;

  int32_t GetCount() const noexcept { return static_cast<int32_t>(tables_.size()); }
  // 9999 "Index out of bounds: %d" for a bad index.
  TzkNestedTableDescriptor* GetItem(int32_t index) const;
  // 10039 for an invalid name, 10009 "Duplicated table name: %s".
  TzkNestedTableDescriptor* AddTable(std::string_view name, const TzkFamilyClassInfo<TzkNamedItemFactory>* cls = nullptr);
  // 10024 "Table does not exist." when missing.
  TzkNestedTableDescriptor* GetTable(std::string_view name) const;
  int32_t IndexOfName(std::string_view name) const;
  void GetTableNames(TStringList& list) const;
  void Clear();

  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::vector<std::unique_ptr<TzkNestedTableDescriptor>> tables_;
};

class TzkBaseTableDescriptor : public TzkLocalizedDictionaryItem {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkBaseTableDescriptorException)

  // Creates the fields, custom and tables descriptors.
  explicit TzkBaseTableDescriptor(TzkPersistent* owner);
  ~TzkBaseTableDescriptor() override;

  TzkFieldsDescriptor* GetFieldsDescriptor() const noexcept { return fields_.get(); }
  TzkCustomDescsDescriptor* GetCustomDescsDescriptor() const noexcept { return customDescs_.get(); }
  TzkTablesDescriptor* GetTablesDescriptor() const noexcept { return tables_.get(); }
  TzkBaseRecordDescriptor* GetRecordDescriptor() const noexcept { return record_.get(); }
  TzkBaseBlobDescriptor* GetBlobDescriptor() const noexcept { return blob_.get(); }
  TzkMainIndicesDescriptor* GetIndicesDescriptor() const noexcept { return indices_.get(); }
  TzkBaseAutoIncDescriptor* GetAutoIncDescriptor() const noexcept { return autoInc_.get(); }

  // Replace a part with a new one of the class (writable check first).
  TzkBaseAutoIncDescriptor* AddAutoIncDescriptor(const TzkBaseAutoIncDescriptor::TClass* cls = nullptr);
  TzkBaseBlobDescriptor* AddBlobDescriptor(const TzkBaseBlobDescriptor::TClass* cls = nullptr);
  TzkMainIndicesDescriptor* AddIndicesDescriptor(const TzkMainIndicesDescriptor::TClass* cls = nullptr);
  TzkBaseRecordDescriptor* AddRecordDescriptor(const TzkBaseRecordDescriptor::TClass* cls = nullptr);
  void RemoveAutoIncDescriptor();
  void RemoveBlobDescriptor();
  // With notices (index listeners may refuse).
  void RemoveIndicesDescriptor();
  void RemoveRecordDescriptor();
  TzkMainIndicesDescriptor* EnsureIndicesDescriptor();

  int32_t GetFieldIndex(std::string_view name) const;
  int32_t GetIndexNumber(std::string_view name) const;
  // The key length of an index; 9999 "Index out of bounds: %d".
  int32_t GetKeyLength(int32_t index) const;
  // 24 + the key length; 24 without indices.
  int32_t GetBookmarkSize(int32_t index) const;

  // The table's name: the dictionary's base name, or the path of a nested
  // table ("root:child").
  virtual std::string GetTableName() const = 0;
  // Empties the table.
  virtual void Clear(bool bare);
  // Clears this table and copies the source's locale, fields (name,
  // description, class, type, units, decimals, locale) and nested tables;
  // the record descriptor becomes a heap record descriptor ("Variable",
  // compression "Smart").
  virtual void CopyStructure(const TzkBaseTableDescriptor& source);
  // False when the item's constraint name is taken here; else the item's
  // own validity test against this table.
  virtual bool CanAccept(const TzkDictionaryItem& item) const;
  // "" this table; "." this table; ".." the owning table; a name: the
  // nested table. Pieces separated by ":". 10024 when a piece is missing.
  TzkBaseTableDescriptor* FindTableByPath(std::string_view path);
  // Whether a constraint name is registered here (letter case ignored).
  bool HasConstraint(std::string_view name) const;

  void RegisterConstraint(TzkDictionaryItem* item, std::string_view name) override;
  void UnregisterConstraint(std::string_view name) override;
  bool FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                   const TzkDictionaryItem* requester) const override;
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 protected:
  struct TzkDeferParts {};
  // For the dictionary: the parts are created by CreateTableParts once the
  // dictionary can hand out IDs.
  TzkBaseTableDescriptor(TzkPersistent* owner, TzkDeferParts);
  void CreateTableParts();
  // Frees every part (the dictionary calls it before its own parts go).
  void DestroyTableParts() noexcept;

 private:
  struct TzkConstraintRegistry;

  std::unique_ptr<TzkConstraintRegistry> constraints_;
  std::unique_ptr<TzkFieldsDescriptor> fields_;
  std::unique_ptr<TzkCustomDescsDescriptor> customDescs_;
  std::unique_ptr<TzkTablesDescriptor> tables_;
  std::unique_ptr<TzkBaseRecordDescriptor> record_;
  std::unique_ptr<TzkBaseBlobDescriptor> blob_;
  std::unique_ptr<TzkMainIndicesDescriptor> indices_;
  std::unique_ptr<TzkBaseAutoIncDescriptor> autoInc_;
};

class TzkNestedTableDescriptor : public TzkBaseTableDescriptor {
 public:
  ZK_DICT_FAMILY_ROOT(TzkNamedItemFactory)
  ZK_DICT_EXCEPTION(EzkNestedTableDescriptorException)

  // 10039 for an invalid name (also "." and "..", which paths reserve).
  TzkNestedTableDescriptor(TzkDictionaryItem* owner, std::string_view name);

  const std::string& GetName() const noexcept { return name_; }
  // The owning table's path + ":" + Name; Name alone without one.
  std::string GetTableName() const override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::string name_;
};

// ---- The dictionary ------------------------------------------------------------------

class TzkDataDictionary : public TzkBaseTableDescriptor {
 public:
  ZK_CLASS_INFO(TzkClassInfo)
  ZK_DICT_EXCEPTION(EzkDataDictionaryException)

  // The default dictionary: one file (4096-byte blocks), the stream and
  // record descriptors, the sequential-access index and no field.
  TzkDataDictionary();
  // The default dictionary without its indices descriptor, as the default
  // one after RemoveIndicesDescriptor: the IDs the index part took stay
  // taken, so the items added next number (and stream) alike.
  struct TzkNoIndices {};
  explicit TzkDataDictionary(TzkNoIndices);
  ~TzkDataDictionary() override;

  int32_t GetVersion() const noexcept { return version_; }
  // 1, 2 or 3 (10004 otherwise). The version decides where the null bitmap
  // lies; stream readers set it before the fields.
  void SetVersion(int32_t version);
  int32_t GetCurrentID() const noexcept { return currentID_; }
  void SetCurrentID(int32_t id) noexcept { currentID_ = id; }
  // Increments CurrentID and returns it.
  int32_t NextID() noexcept;
  // Raises CurrentID to at least the highest ID in the tree.
  void RaiseCurrentIDToTree() noexcept;

  const std::string& GetBaseName() const noexcept { return baseName_; }
  void SetBaseName(std::string_view name);
  bool IsReadOnly() const noexcept { return readOnly_.load(std::memory_order_acquire); }
  // True: read-only with every cache active; false: writable, caches off.
  void SetReadOnly(bool value);
  // Counts the read-only periods begun (SetReadOnly(true)): a dictionary
  // read-only now and still in the period it was in at some earlier time
  // has not changed since (every change needs it writable).
  uint64_t ReadOnlyPeriod() const noexcept { return readOnlyPeriod_; }

  TzkFilesDescriptor* GetFilesDescriptor() const noexcept { return files_.get(); }
  TzkBaseStreamDescriptor* GetStreamDescriptor() const noexcept { return stream_.get(); }
  TzkBaseStreamDescriptor* AddStreamDescriptor(const TzkBaseStreamDescriptor::TClass* cls = nullptr);
  void RemoveStreamDescriptor();
  // Four characters ("ZK!2" for new dictionaries); another length raises
  // 10004.
  const std::string& GetHeaderSignature() const noexcept { return headerSignature_; }
  void SetHeaderSignature(std::string_view signature);
  const std::string& GetEncryptionEngine() const noexcept { return encryptionEngine_; }
  void SetEncryptionEngine(std::string_view name);

  // Upgrades (when asked) version 1 and 2 to 3 and "ZK!1" to "ZK!2", then
  // checks the stream descriptor (10004 when missing), files and table.
  virtual void CheckDictionary(bool upgrade);
  // The usable bytes of a block of the size index (the whole block here).
  virtual int32_t GetUsableBlockSize(int sizeIndex) const;

  // A dictionary copies every ID and CurrentID through the stream; another
  // item source goes to the item assignment.
  void Assign(const TzkPersistent* source) override;
  void CheckWritable() const override;
  std::string GetTableName() const override { return baseName_; }
  // Resets to the default dictionary (bare: to an empty one).
  void Clear(bool bare) override;
  // The table copy without the indices descriptor.
  void CopyStructure(const TzkBaseTableDescriptor& source) override;
  bool FindRelated(const TzkClassInfo& cls, TzkDictionaryItem*& item,
                   const TzkDictionaryItem* requester) const override;
  bool IsEqual(const TzkDictionaryItem& other) const override;

  // The "DICT" stream of the whole dictionary at a target engine version.
  void WriteToWriter(TzkWriter& writer, int engineVersion) const;
  // While the dictionary is read-only the bytes of the last version written
  // are kept and written again as they are (replies and copies of a result
  // table's dictionary write the same bytes for every statement); the image
  // goes when the read-only period ends, and with any item made or freed in
  // the tree or any change of CurrentID.
  void SaveToStream(TStream& stream, int engineVersion) const;
  // Forgets the kept stream image (items call it when they are made or
  // freed in this dictionary's tree).
  void DropStreamImage() const noexcept;
  // Keeps `bytes` as the image of `engineVersion` of a read-only
  // dictionary (nothing when writable): the caller vouches that they are
  // what WriteToWriter writes for it, e.g. the stream it was just loaded
  // from when nothing changed since.
  void AdoptStreamImage(int engineVersion, std::string bytes) const;
  // The kept image of `engineVersion` (nullptr when there is none, and
  // always while writable): valid as long as the dictionary is not changed,
  // which its owner does with nobody reading it.
  const std::string* KeptStreamImage(int engineVersion) const noexcept;
  void ReadFromReader(TzkReader& reader);
  // Bare reset, BaseName, read, CurrentID raised over the tree, check. On
  // any failure the dictionary is reset to the default one and the failure
  // passes on.
  void LoadFromStream(TStream& stream, std::string_view baseName);

  // ReadOnly with every cache active / writable with caches off.
  void MakeReadOnly() { SetReadOnly(true); }
  void MakeWritable() { SetReadOnly(false); }

 private:
  // The flat frame (dictionary versions 1 and 2).
  void CheckFlatForm() const;
  void WriteFlatFrame(TzkWriter& writer, int engineVersion) const;
  void ReadFlatFrame(TzkReader& reader);
  // The whole frame; the reader's errors still raw.
  void ReadFrame(TzkReader& reader);
  // After a frame is read: CurrentID raised over the tree, and every item
  // whose ID did not come from the stream numbered above it.
  void NumberFreshItems();

  std::unique_ptr<TzkFilesDescriptor> files_;
  std::unique_ptr<TzkBaseStreamDescriptor> stream_;
  int32_t version_ = zkCurrentDictionaryVersion;
  int32_t currentID_ = 0;
  // The IDs the default dictionary's index part takes in Clear(false): the
  // indices descriptor, the sequential-access index and its key.
  static constexpr int32_t kDefaultIndexIDs = 3;
  std::string baseName_;
  std::atomic<bool> readOnly_{false};
  uint64_t readOnlyPeriod_ = 0;
  std::string headerSignature_{zkHeaderSignatureV2};
  std::string encryptionEngine_;
  // The stream image kept while read-only; published by compare-and-
  // exchange, so that two threads writing the same read-only dictionary
  // keep one image. Dropped only when the dictionary changes, which its
  // owner does with nobody reading it.
  struct TStreamImage {
    int EngineVersion;
    std::string Bytes;
  };
  mutable std::atomic<TStreamImage*> streamImage_{nullptr};
};
