// Default values: what a field gets when a record is inserted or changed.
//
// Descriptors (items of a field, family TzkBaseDefaultValueDescriptor):
//   TzkConstDefaultValueDescriptor        a stored constant
//   TzkCurrentDateTimeDefaultValueDescriptor  today, now (Date, Time, DateTime)
//   TzkCurrentUserDefaultValueDescriptor  the session's user name (texts)
//   TzkAutoGuidDefaultValueDescriptor     a new GUID (GUID fields)
//   TzkEmptyDefaultValueDescriptor        an all-zero value
// Each says when it applies (ApplyOnInsert, ApplyOnModify), whether it
// replaces a non-NULL value (OverwriteNonNull) and on which side (server,
// client); the settings live in the family root (zksdDataDictionary.h).
//
// Engines: one per descriptor, found by the descriptor's class name with
// "Descriptor" replaced by "Engine" (TzkConstDefaultValueEngine, ...) in the
// default-value engine family, and created with the cursor they serve.
// `Apply` writes exactly the field's length into the field's bytes.
//
// Handler: a TzkDefaultValueHandler holds the engines of one fields list
// for one side. The server table cursor applies the insert defaults before
// it validates and stores a new record and the modify defaults before it
// writes a changed one; the client applies client-side defaults to new
// records; referential integrity and the record mapper apply one field's
// default (ApplyFieldDefault).
//
// Time and GUIDs come from the foundation's injectable sources (zkNow,
// zkNewGuid), so tests can fix them.
//
// Threads: descriptors belong to their dictionary; a read-only dictionary
// is shared by threads and only read here (engines keep their own copy of
// a constant). A handler and its engines belong to one cursor.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"
#include "zksdShapedFieldValue.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseDefaultValueEngineException, EzkBaseRegisterableEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkConstDefaultValueEngineException, EzkBaseDefaultValueEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkCurrentUserDefaultValueEngineException, EzkBaseDefaultValueEngineException);

// The sides of a handler.
inline constexpr int zkServerSide = 0;
inline constexpr int zkClientSide = 1;
// The apply-side bit of a side (0 server, 1 client); 0 for another value.
inline constexpr uint8_t zkApplySideOf(int side) noexcept {
  return side == zkServerSide ? zkApplySideServer : side == zkClientSide ? zkApplySideClient : 0;
}

// ---- Descriptors ------------------------------------------------------------------

// A stored constant in the field's native layout, with the shape it was
// stored with (zksdShapedFieldValue.h).
class TzkConstDefaultValueDescriptor : public TzkBaseDefaultValueDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkConstDefaultValueDescriptorException)

  // A zero value in the field's current shape.
  explicit TzkConstDefaultValueDescriptor(TzkFieldDescriptor* owner);

  // Lays the value out for the field's current shape (nothing when it has
  // it). With `convert` the old value is carried over; a failure raises
  // 10002 "Invalid field transformation." and leaves a zero value. The new
  // shape is kept in any case.
  void ReshapeValue(bool convert);
  // ReshapeValue(true), then the field's conversion of the stored bytes.
  TzkVariant GetValueAsVariant();
  // ReshapeValue(false), then the field's conversion into the stored bytes
  // (Null or Unassigned: zeroes). Writable check first.
  void SetValueAsVariant(const TzkVariant& value);

  // The stored value as it stands.
  const TzkShapedFieldValue& GetValue() const noexcept { return value_; }
  // The value in the field's current layout without changing the
  // descriptor (stream writers and engines); 10002 when it cannot be
  // converted.
  std::vector<uint8_t> GetReshapedBytes() const;
  // Takes the raw bytes of a stream body: exactly the field's length, in
  // the field's current shape. Writable check first.
  void SetValueBytes(const void* bytes);

  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  // Adds the byte comparison of the two values.
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  TzkShapedFieldValue value_;
};

class TzkCurrentDateTimeDefaultValueDescriptor : public TzkBaseDefaultValueDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseDefaultValueDescriptorException)

  explicit TzkCurrentDateTimeDefaultValueDescriptor(TzkFieldDescriptor* owner)
      : TzkBaseDefaultValueDescriptor(owner) {}
  // Every type but Date, Time and DateTime.
  TzkFieldTypeSet GetUnsupportedTypes() const override;
};

class TzkCurrentUserDefaultValueDescriptor : public TzkBaseDefaultValueDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseDefaultValueDescriptorException)

  explicit TzkCurrentUserDefaultValueDescriptor(TzkFieldDescriptor* owner) : TzkBaseDefaultValueDescriptor(owner) {}
  // Every type but ShortString, NullString and WideString.
  TzkFieldTypeSet GetUnsupportedTypes() const override;
};

class TzkAutoGuidDefaultValueDescriptor : public TzkBaseDefaultValueDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseDefaultValueDescriptorException)

  explicit TzkAutoGuidDefaultValueDescriptor(TzkFieldDescriptor* owner) : TzkBaseDefaultValueDescriptor(owner) {}
  // Every type but GUID.
  TzkFieldTypeSet GetUnsupportedTypes() const override;
};

class TzkEmptyDefaultValueDescriptor : public TzkBaseDefaultValueDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkBaseDefaultValueDescriptorException)

  explicit TzkEmptyDefaultValueDescriptor(TzkFieldDescriptor* owner) : TzkBaseDefaultValueDescriptor(owner) {}
  // Date, Time, DateTime, Interval and the BLOB types (a zero date is no
  // date).
  TzkFieldTypeSet GetUnsupportedTypes() const override;
};

// ---- Engines -------------------------------------------------------------------------

class TzkBaseDefaultValueEngine;
using TzkDefaultValueEngineFactory = std::unique_ptr<TzkBaseDefaultValueEngine> (*)(
    const TzkBaseDefaultValueDescriptor& descriptor, TzkAbstractCursor* cursor);

class TzkBaseDefaultValueEngine : public TzkBaseRegisterableEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkDefaultValueEngineFactory>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkDefaultValueEngineFactory>& RegistryVariable() noexcept;

  // The field is the one the descriptor belongs to (8712 when none).
  TzkBaseDefaultValueEngine(const TzkBaseDefaultValueDescriptor& descriptor, TzkAbstractCursor* cursor);

  // The engine of the descriptor's class (cached in the descriptor): the
  // class registered under the descriptor's class name with "Descriptor"
  // replaced by "Engine"; 15503 "Unknown DefaultValue engine: "%s"" when
  // there is none.
  static std::unique_ptr<TzkBaseDefaultValueEngine> CreateForDescriptor(
      const TzkBaseDefaultValueDescriptor& descriptor, TzkAbstractCursor* cursor);

  // Writes the default into the field's bytes (the field's length): true
  // when they now hold a value, false when the field is to be NULL.
  virtual bool Apply(uint8_t* fieldBytes) = 0;

  const TzkBaseDefaultValueDescriptor& GetDescriptor() const noexcept { return descriptor_; }
  const TzkFieldDescriptor& GetField() const noexcept { return field_; }

 private:
  const TzkBaseDefaultValueDescriptor& descriptor_;
  const TzkFieldDescriptor& field_;
};

class TzkConstDefaultValueEngine : public TzkBaseDefaultValueEngine {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueEngine::TClass)
  // Takes the constant laid out for the field as it is now (10002 when it
  // cannot be converted).
  TzkConstDefaultValueEngine(const TzkBaseDefaultValueDescriptor& descriptor, TzkAbstractCursor* cursor);
  bool Apply(uint8_t* fieldBytes) override;

 private:
  std::vector<uint8_t> bytes_;
};

class TzkCurrentDateTimeDefaultValueEngine : public TzkBaseDefaultValueEngine {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueEngine::TClass)
  using TzkBaseDefaultValueEngine::TzkBaseDefaultValueEngine;
  // Date: today's day number (Int32); Time: milliseconds since midnight
  // (Int32); DateTime: milliseconds as a double; other types: nothing.
  bool Apply(uint8_t* fieldBytes) override;
};

class TzkCurrentUserDefaultValueEngine : public TzkBaseDefaultValueEngine {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueEngine::TClass)
  // The user name of the session of the cursor's database (empty without a
  // cursor, database or session), converted for the field; a name that
  // does not fit raises the conversion's error.
  TzkCurrentUserDefaultValueEngine(const TzkBaseDefaultValueDescriptor& descriptor, TzkAbstractCursor* cursor);
  bool Apply(uint8_t* fieldBytes) override;

 private:
  std::vector<uint8_t> bytes_;
};

class TzkAutoGuidDefaultValueEngine : public TzkBaseDefaultValueEngine {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueEngine::TClass)
  using TzkBaseDefaultValueEngine::TzkBaseDefaultValueEngine;
  // A new GUID in the field's 16 bytes; false (NULL) when none can be made.
  bool Apply(uint8_t* fieldBytes) override;
};

class TzkEmptyDefaultValueEngine : public TzkBaseDefaultValueEngine {
 public:
  ZK_CLASS_INFO(TzkBaseDefaultValueEngine::TClass)
  using TzkBaseDefaultValueEngine::TzkBaseDefaultValueEngine;
  bool Apply(uint8_t* fieldBytes) override;
};

// ---- Handler ---------------------------------------------------------------------------

class TzkDefaultValueHandler : public TzkObject {
 public:
  // The handler of the fields' defaults that apply on `side` (zkServerSide,
  // zkClientSide); nullptr when no field has one. Failures of engine
  // construction pass on.
  static std::unique_ptr<TzkDefaultValueHandler> CreateHandler(const TzkFieldsDescriptor& fields, int side,
                                                               TzkAbstractCursor* cursor);

  // The field's default into the record: false (record unchanged) without
  // an engine for the field; else the engine's answer, which also sets or
  // clears the field's NULL flag.
  bool ApplyFieldDefault(void* record, int32_t fieldIndex) const;
  // Defaults that apply on insert (modify): first those that fill only NULL
  // fields, then those that overwrite, each in field order.
  void ApplyInsertDefaults(void* record) const;
  void ApplyModifyDefaults(void* record) const;

  const TzkFieldsDescriptor& GetFieldsDescriptor() const noexcept { return fields_; }
  // The engine of a field; nullptr when it has none.
  TzkBaseDefaultValueEngine* GetEngine(int32_t fieldIndex) const noexcept;

  // An empty handler; CreateHandler fills it.
  explicit TzkDefaultValueHandler(const TzkFieldsDescriptor& fields);

 private:
  void Apply(void* record, const std::vector<TzkBaseDefaultValueEngine*>& engines, bool onlyNull) const;

  const TzkFieldsDescriptor& fields_;
  std::vector<std::unique_ptr<TzkBaseDefaultValueEngine>> engines_;
  // Indexed by OverwriteNonNull.
  std::array<std::vector<TzkBaseDefaultValueEngine*>, 2> insertEngines_;
  std::array<std::vector<TzkBaseDefaultValueEngine*>, 2> modifyEngines_;
  std::vector<TzkBaseDefaultValueEngine*> enginesByIndex_;
};
