// Validations: the checks a record change must pass before it is stored.
//
// Descriptors (family TzkBaseFieldValidationDescriptor, zksdDataDictionary.h)
// sit in a field's validation list or in the fields list's record-level
// list, each under a name:
//   TzkMinMaxValidationDescriptor    the value lies between Minimum and
//                                    Maximum (each optional)
//   TzkNoChangeValidationDescriptor  a value, once set, never changes
//   TzkSqlCheckValidationDescriptor  an SQL search condition (record-level;
//                                    server side only)
// Min/max and no-change compare through a key field (TzkKeyFieldDescriptor
// with FieldNumber unset, so it belongs to the validated field) whose
// locale, key-field engine and case settings define the order.
//
// Engines (three families, found by descriptor class name with
// "Descriptor" replaced by "Engine"):
//   list engines       TzkFieldsValidationsEngine (record-level list),
//                      TzkFieldValidationsEngine (one field's list)
//   single engines     TzkMinMaxValidationEngine, TzkNoChangeValidationEngine,
//                      TzkNotNullValidationEngine, TzkSqlCheckValidationEngine
// A TzkValidationsHandler holds, for one fields list and one side, the
// record-level engine first and then one list engine per field; a field
// that is Required gets a not-null engine on the server side. `Validate`
// takes the old record (absent on insert) and the new record (absent on
// delete) and raises the engine's exception on the first failed check:
//   Field validation "<name>" for field "<field>" failed: <text>
//   Fields validation "<name>" failed: <text>          (record-level)
// where <text> is the standard text of the code (or the CHECK's own error
// message).
//
// CHECK statements: the condition of an SQL check is evaluated by a
// statement class the SQL engine supplies (TzkBaseSqlCheckStatement's
// subclass). It is installed in one process-wide factory slot when the SQL
// engine starts; the slot is taken only when empty and cleared only by the
// factory that holds it. An SQL check engine creates its statement once, at
// construction; without a factory the check raises 12289 when it is first
// used. The statement reads the record's fields itself (ResolveName,
// GetValue) and BLOB fields through the BLOB-reading hook the cursor gave
// the handler.
//
// Threads: descriptors belong to their dictionary (read-only dictionaries
// are shared and only read here; engines copy the min/max bounds). A
// handler, its engines and statements belong to one cursor. The factory
// slot is atomic.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zksdAbstractCursor.h"
#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdShapedFieldValue.h"

class TzkCompositeKeyFieldEngine;
class TzkBaseValidationsEngine;
class TzkFieldValidationsEngine;
class TzkBaseFieldValidationEngine;
class TzkBaseSqlCheckStatement;

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseValidationsEngineException, EzkBaseRegisterableEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldsValidationsEngineException, EzkBaseValidationsEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkFieldValidationsEngineException, EzkBaseValidationsEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseValidationEngineException, EzkBaseRegisterableEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFieldValidationEngineException, EzkBaseValidationEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkMinMaxValidationEngineException, EzkBaseFieldValidationEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNoChangeValidationEngineException, EzkBaseFieldValidationEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkNotNullValidationEngineException, EzkBaseFieldValidationEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseFieldsValidationEngineException, EzkBaseFieldValidationEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlCheckValidationEngineException, EzkBaseFieldsValidationEngineException);

// Reads a BLOB field's value for a CHECK condition: the BLOB `blobNumber`
// of `field`, as stored in the table when `old` is set (the record before
// the change), else as the change leaves it. Given by the cursor that
// builds the handler (it reads through its own BLOB handler).
using TzkBlobFieldReader =
    std::function<void(const TzkFieldDescriptor& field, bool old, TzkBlobNumber blobNumber, TzkVariant& value)>;

// A reader through the cursor's BLOB operations (GetBlobLength, ReadBlob;
// `old` asks for the stored BLOB): an empty BLOB is Null; a wide memo a
// wide string; a memo its text converted from the field's storage code
// page; other BLOBs a byte array with bounds 1..length. A failed cursor
// call raises EzkBaseException with its code.
TzkBlobFieldReader zkCursorBlobFieldReader(TzkAbstractCursor* cursor);
// The same decoding over any pair of length and read operations (the
// server cursor's internal ones: no deadline, no lock).
using TzkBlobLengthCall = std::function<TzkErrorCode(int32_t field, TzkBlobNumber blob, uint32_t& length, bool old)>;
using TzkBlobReadCall = std::function<TzkErrorCode(int32_t field, TzkBlobNumber blob, uint32_t offset,
                                                   uint32_t length, TStream& target, bool old)>;
TzkBlobFieldReader zkBlobFieldReader(TzkBlobLengthCall lengthOf, TzkBlobReadCall read);

// ---- Descriptors ------------------------------------------------------------------------

// The key field that defines how a validation compares values; created
// with the default class when the descriptor is created.
class TzkValidationKeyField {
 public:
  TzkKeyFieldDescriptor* Get() const noexcept { return keyField_.get(); }
  // Replaces it with a new one of the class (default TzkKeyFieldDescriptor).
  TzkKeyFieldDescriptor* Add(TzkDictionaryItem& owner, const TzkKeyFieldDescriptor::TClass* cls);
  void Remove() noexcept { keyField_.reset(); }
  // Both absent, or both present and equal.
  bool IsEqual(const TzkValidationKeyField& other) const;

 private:
  std::unique_ptr<TzkKeyFieldDescriptor> keyField_;
};

class TzkMinMaxValidationDescriptor : public TzkBaseFieldValidationDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFieldValidationDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkMinMaxValidationDescriptorException)

  TzkMinMaxValidationDescriptor(TzkDictionaryItem* owner, std::string_view name);
  ~TzkMinMaxValidationDescriptor() override;

  // The bounds as stored (nullptr when absent).
  const TzkShapedFieldValue* GetMinimum() const noexcept { return minimum_ ? &*minimum_ : nullptr; }
  const TzkShapedFieldValue* GetMaximum() const noexcept { return maximum_ ? &*maximum_ : nullptr; }
  // A bound as a variant (Null when absent), after ReshapeValues(true).
  TzkVariant GetMinimumAsVariant();
  TzkVariant GetMaximumAsVariant();
  // Sets a bound from a variant through the field's conversion; Null or
  // Unassigned removes it. Writable check first.
  void SetMinimumAsVariant(const TzkVariant& value);
  void SetMaximumAsVariant(const TzkVariant& value);
  // Sets a bound from raw bytes (exactly the field's length, in its current
  // shape: stream bodies); nullptr removes it. Writable check first.
  void SetMinimumBytes(const void* bytes);
  void SetMaximumBytes(const void* bytes);
  // Lays both bounds out for the field's current shape, converting them
  // with `convert`; 10002 "Invalid field transformation." when one cannot
  // be converted (it is then zero). The new shape is kept in any case.
  void ReshapeValues(bool convert);
  // A bound in the field's current layout without changing the descriptor
  // (stream writers, engines): empty when absent; 10002 when it cannot be
  // converted.
  std::optional<std::vector<uint8_t>> GetReshapedMinimum() const;
  std::optional<std::vector<uint8_t>> GetReshapedMaximum() const;

  TzkKeyFieldDescriptor* GetKeyField() const noexcept { return keyField_.Get(); }
  TzkKeyFieldDescriptor* AddKeyField(const TzkKeyFieldDescriptor::TClass* cls = nullptr);
  void RemoveKeyField();

  // The field type (10001), a missing key field created, the key field.
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  // Adds: both bounds byte-equal (absent equals absent), key fields equal.
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  TzkFieldDescriptor& Field() const;
  void SetBound(std::optional<TzkShapedFieldValue>& bound, const TzkVariant& value);
  void SetBoundBytes(std::optional<TzkShapedFieldValue>& bound, const void* bytes);
  std::optional<std::vector<uint8_t>> Reshaped(const std::optional<TzkShapedFieldValue>& bound) const;

  std::optional<TzkShapedFieldValue> minimum_;
  std::optional<TzkShapedFieldValue> maximum_;
  TzkValidationKeyField keyField_;
};

class TzkNoChangeValidationDescriptor : public TzkBaseFieldValidationDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFieldValidationDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkNoChangeValidationDescriptorException)

  TzkNoChangeValidationDescriptor(TzkDictionaryItem* owner, std::string_view name);
  ~TzkNoChangeValidationDescriptor() override;

  TzkKeyFieldDescriptor* GetKeyField() const noexcept { return keyField_.Get(); }
  TzkKeyFieldDescriptor* AddKeyField(const TzkKeyFieldDescriptor::TClass* cls = nullptr);
  void RemoveKeyField();

  // The field type (10001), a missing key field created, the key field.
  void CheckValid() override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  // Adds: key fields equal.
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  TzkValidationKeyField keyField_;
};

// A record-level validation: an SQL search condition over the record's
// fields ("OLD$<name>" names the old value). Applies on the server only.
class TzkSqlCheckValidationDescriptor : public TzkBaseFieldsValidationDescriptor {
 public:
  ZK_CLASS_INFO(TzkBaseFieldValidationDescriptor::TClass)
  ZK_DICT_EXCEPTION(EzkSqlCheckValidationDescriptorException)

  TzkSqlCheckValidationDescriptor(TzkDictionaryItem* owner, std::string_view name);

  const std::u16string& GetCondition() const noexcept { return condition_; }
  void SetCondition(std::u16string_view condition);
  // Empty: the standard text of 9751.
  const std::string& GetErrorMessage() const noexcept { return errorMessage_; }
  void SetErrorMessage(std::string_view message);

  // Only the server bit is kept and answered.
  uint8_t GetApplySides() const override;
  void SetApplySides(uint8_t sides) override;
  void SaveToWriter(TzkWriter& writer, int engineVersion) const override;
  void LoadFromReader(TzkReader& reader) override;
  // Adds: equal conditions.
  bool IsEqual(const TzkDictionaryItem& other) const override;

 private:
  std::u16string condition_;
  std::string errorMessage_;
};

// ---- Engines ----------------------------------------------------------------------------

// Base of the list engines: what the single engines of one list share.
class TzkBaseValidationsEngine : public TzkBaseRegisterableEngine {
 public:
  ZK_CLASS_INFO(TzkClassInfo)

  TzkBaseValidationsEngine(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor,
                           TzkBlobFieldReader blobReader);

  virtual void Validate(const void* oldRecord, const void* newRecord) = 0;
  // Whether the engine holds no single engine (the handler drops it).
  virtual bool IsEmpty() const noexcept = 0;

  const TzkFieldsDescriptor& GetFieldsDescriptor() const noexcept { return fields_; }
  TzkAbstractCursor* GetCursor() const noexcept { return cursor_; }
  const TzkBlobFieldReader& GetBlobFieldReader() const noexcept { return blobReader_; }
  // The validated field's name; empty for the record-level list.
  virtual std::string_view GetFieldName() const noexcept { return {}; }

 private:
  const TzkFieldsDescriptor& fields_;
  TzkAbstractCursor* cursor_;
  TzkBlobFieldReader blobReader_;
};

class TzkBaseValidationEngine;
class TzkBaseFieldsValidationEngine;
class TzkFieldsValidationsEngine;

using TzkValidationEngineFactory = std::unique_ptr<TzkBaseValidationEngine> (*)(
    TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor, const TzkBaseFieldValidationDescriptor* descriptor);
using TzkFieldsValidationsEngineFactory = std::unique_ptr<TzkFieldsValidationsEngine> (*)(
    const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
    const TzkFieldsValidationsDescriptor& descriptor, const TzkBlobFieldReader& blobReader);
using TzkFieldValidationsEngineFactory = std::unique_ptr<TzkFieldValidationsEngine> (*)(
    const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
    const TzkFieldValidationsDescriptor* descriptor, const TzkFieldDescriptor& field,
    const TzkBlobFieldReader& blobReader);

// The record-level list.
class TzkFieldsValidationsEngine : public TzkBaseValidationsEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkFieldsValidationsEngineFactory>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkFieldsValidationsEngineFactory>& RegistryVariable() noexcept;

  // One engine per descriptor of the list that applies on `side`.
  TzkFieldsValidationsEngine(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
                             const TzkFieldsValidationsDescriptor& descriptor, const TzkBlobFieldReader& blobReader);
  ~TzkFieldsValidationsEngine() override;

  // The engine of the list's class (cached in the list); 15503 "Unknown
  // Validations engine: "%s"".
  static std::unique_ptr<TzkFieldsValidationsEngine> CreateForDescriptor(
      const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
      const TzkFieldsValidationsDescriptor& descriptor, const TzkBlobFieldReader& blobReader);

  // Each engine's ValidateRecord, in order.
  void Validate(const void* oldRecord, const void* newRecord) override;
  bool IsEmpty() const noexcept override { return engines_.empty(); }
  const TzkFieldsValidationsDescriptor& GetDescriptor() const noexcept { return descriptor_; }

 private:
  const TzkFieldsValidationsDescriptor& descriptor_;
  std::vector<std::unique_ptr<TzkBaseFieldsValidationEngine>> engines_;
};

// The list of one field.
class TzkFieldValidationsEngine : public TzkBaseValidationsEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkFieldValidationsEngineFactory>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkFieldValidationsEngineFactory>& RegistryVariable() noexcept;

  // A not-null engine first when the field is Required and `side` is the
  // server; then one engine per descriptor of the list (may be absent) that
  // applies on `side`.
  TzkFieldValidationsEngine(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
                            const TzkFieldValidationsDescriptor* descriptor, const TzkFieldDescriptor& field,
                            const TzkBlobFieldReader& blobReader);
  ~TzkFieldValidationsEngine() override;

  // The engine of the list's class (cached in the list); 15503 "Unknown
  // Validations engine: "%s"".
  static std::unique_ptr<TzkFieldValidationsEngine> CreateForDescriptor(
      const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor, int side,
      const TzkFieldValidationsDescriptor& descriptor, const TzkFieldDescriptor& field,
      const TzkBlobFieldReader& blobReader);

  // The field's bytes in both records (nullptr when the record is absent or
  // the field NULL), then each engine's ValidateField, in order.
  void Validate(const void* oldRecord, const void* newRecord) override;
  bool IsEmpty() const noexcept override { return engines_.empty(); }
  std::string_view GetFieldName() const noexcept override { return field_.GetName(); }
  const TzkFieldDescriptor& GetField() const noexcept { return field_; }
  const TzkFieldValidationsDescriptor* GetDescriptor() const noexcept { return descriptor_; }

 private:
  const TzkFieldValidationsDescriptor* descriptor_;
  const TzkFieldDescriptor& field_;
  const int32_t fieldNumber_;
  std::vector<std::unique_ptr<TzkBaseFieldValidationEngine>> engines_;
};

// A single check.
class TzkBaseValidationEngine : public TzkBaseRegisterableEngine {
 public:
  using TClass = TzkFamilyClassInfo<TzkValidationEngineFactory>;
  ZK_CLASS_INFO(TClass)
  static TzkRegistryVariable<TzkValidationEngineFactory>& RegistryVariable() noexcept;

  // `descriptor` may be absent (the not-null engine has none).
  TzkBaseValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                          const TzkBaseFieldValidationDescriptor* descriptor);

  // None without a descriptor or when the descriptor does not apply on
  // `side`; else the engine of the descriptor's class; 15503 "Unknown
  // Validation engine: "%s"".
  static std::unique_ptr<TzkBaseValidationEngine> CreateForDescriptor(
      TzkBaseValidationsEngine& parent, const TzkBaseFieldValidationDescriptor* descriptor,
      TzkAbstractCursor* cursor, int side);

  TzkBaseValidationsEngine& GetParent() const noexcept { return parent_; }
  const TzkBaseFieldValidationDescriptor* GetDescriptor() const noexcept { return descriptor_; }
  const std::string& GetName() const noexcept { return name_; }
  TzkAbstractCursor* GetCursor() const noexcept { return cursor_; }

 protected:
  void SetName(std::string_view name) { name_ = name; }

 private:
  TzkBaseValidationsEngine& parent_;
  const TzkBaseFieldValidationDescriptor* descriptor_;
  std::string name_;
  TzkAbstractCursor* cursor_;
};

// A check of one field.
class TzkBaseFieldValidationEngine : public TzkBaseValidationEngine {
 public:
  ZK_CLASS_INFO(TClass)

  TzkBaseFieldValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                               const TzkBaseFieldValidationDescriptor* descriptor);

  // The validated field's name (the parent's); empty for record-level.
  const std::string& GetFieldName() const noexcept { return fieldName_; }

  // `oldField`/`newField`: the field's bytes in the old/new record, nullptr
  // when the record is absent or the field NULL. Raises on failure.
  virtual void ValidateField(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField,
                             const void* newRecord) = 0;

 protected:
  // An exception of the engine's class with the code and message.
  virtual std::exception_ptr CreateException(TzkErrorCode code, std::string_view message) const;
  [[noreturn]] void RaiseError(TzkErrorCode code, std::string_view message) const {
    std::rethrow_exception(CreateException(code, message));
  }
  // The text after the prefix of the failure message: the code's standard
  // text (through the placeholder).
  virtual std::string GetFailureText() const;
  // "Field validation "<name>" for field "<field>" failed: " + failure text.
  [[noreturn]] virtual void Fail(TzkErrorCode code) const;

 private:
  std::string fieldName_;
};

// A record-level check.
class TzkBaseFieldsValidationEngine : public TzkBaseFieldValidationEngine {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkBaseFieldValidationEngine::TzkBaseFieldValidationEngine;

  virtual void ValidateRecord(const void* oldRecord, const void* newRecord) = 0;

 protected:
  // Without a field name: "Fields validation "<name>" failed: " + text.
  [[noreturn]] void Fail(TzkErrorCode code) const override;
};

class TzkMinMaxValidationEngine : public TzkBaseFieldValidationEngine {
 public:
  ZK_CLASS_INFO(TClass)
  // Builds the key-field engine of the descriptor's key field and copies the
  // bounds laid out for the field as it is now.
  TzkMinMaxValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                            const TzkBaseFieldValidationDescriptor* descriptor);
  ~TzkMinMaxValidationEngine() override;

  // NULL passes; below Minimum 9730; above Maximum 9731.
  void ValidateField(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField,
                     const void* newRecord) override;

 protected:
  std::exception_ptr CreateException(TzkErrorCode code, std::string_view message) const override;

 private:
  std::unique_ptr<TzkCompositeKeyFieldEngine> keyFieldEngine_;
  std::optional<std::vector<uint8_t>> minimum_;
  std::optional<std::vector<uint8_t>> maximum_;
};

class TzkNoChangeValidationEngine : public TzkBaseFieldValidationEngine {
 public:
  ZK_CLASS_INFO(TClass)
  TzkNoChangeValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                              const TzkBaseFieldValidationDescriptor* descriptor);
  ~TzkNoChangeValidationEngine() override;

  // Only with both records: a value that changes or becomes NULL fails with
  // 10502 (a NULL may become a value).
  void ValidateField(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField,
                     const void* newRecord) override;

 protected:
  std::exception_ptr CreateException(TzkErrorCode code, std::string_view message) const override;

 private:
  std::unique_ptr<TzkCompositeKeyFieldEngine> keyFieldEngine_;
};

// The check of a Required field (name "$required").
class TzkNotNullValidationEngine : public TzkBaseFieldValidationEngine {
 public:
  ZK_CLASS_INFO(TClass)
  TzkNotNullValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                             const TzkBaseFieldValidationDescriptor* descriptor);

  // A NULL new value (or no new record) fails with 9732.
  void ValidateField(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField,
                     const void* newRecord) override;

 protected:
  std::exception_ptr CreateException(TzkErrorCode code, std::string_view message) const override;
};

class TzkSqlCheckValidationEngine : public TzkBaseFieldsValidationEngine {
 public:
  ZK_CLASS_INFO(TClass)
  // Creates the statement through the installed factory (none without
  // one); a failing factory's exception is kept and raised at each check.
  TzkSqlCheckValidationEngine(TzkBaseValidationsEngine& parent, TzkAbstractCursor* cursor,
                              const TzkBaseFieldValidationDescriptor* descriptor);
  ~TzkSqlCheckValidationEngine() override;

  // No statement: 12289 "Evaluation of CHECK constraint requires an SQL
  // engine"; a condition that is not met (or fails): 9751.
  void ValidateField(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField,
                     const void* newRecord) override;
  void ValidateRecord(const void* oldRecord, const void* newRecord) override;

  TzkBaseSqlCheckStatement* GetStatement() const noexcept { return statement_.get(); }

 protected:
  std::exception_ptr CreateException(TzkErrorCode code, std::string_view message) const override;
  // The descriptor's ErrorMessage when it is not empty.
  std::string GetFailureText() const override;

 private:
  const TzkSqlCheckValidationDescriptor& Descriptor() const;

  std::unique_ptr<TzkBaseSqlCheckStatement> statement_;
  std::exception_ptr failure_;
};

// ---- Handler -------------------------------------------------------------------------------

class TzkValidationsHandler : public TzkObject {
 public:
  // The handler of the validations that apply on `side` (zkServerSide,
  // zkClientSide); nullptr when it would hold no engine. `blobReader` is
  // how CHECK conditions read BLOB fields (none: they read NULL).
  static std::unique_ptr<TzkValidationsHandler> CreateHandler(const TzkFieldsDescriptor& fields, int side,
                                                              TzkAbstractCursor* cursor,
                                                              TzkBlobFieldReader blobReader = {});

  explicit TzkValidationsHandler(const TzkFieldsDescriptor& fields);
  ~TzkValidationsHandler() override;

  // Every engine in order (record-level first, then by field). Either
  // record may be absent (insert: no old record).
  void Validate(const void* oldRecord, const void* newRecord) const;

  const TzkFieldsDescriptor& GetFieldsDescriptor() const noexcept { return fields_; }
  TzkFieldsValidationsEngine* GetRecordEngine() const noexcept { return recordEngine_; }
  // The list engine of a field; nullptr when it has none.
  TzkFieldValidationsEngine* GetFieldEngine(int32_t fieldIndex) const noexcept;

 private:
  const TzkFieldsDescriptor& fields_;
  std::vector<std::unique_ptr<TzkBaseValidationsEngine>> engines_;
  std::vector<TzkFieldValidationsEngine*> enginesByIndex_;
  TzkFieldsValidationsEngine* recordEngine_ = nullptr;
};

// ---- CHECK statements -------------------------------------------------------------------------

// References answered by ResolveName: a field index (below 65535), plus
// zkSqlCheckOldOffset for the old value; zkSqlCheckNewValue for the
// validated field's new value; -1 for a name that cannot be read.
inline constexpr int32_t zkSqlCheckNewValue = 0xFFFF;
inline constexpr int32_t zkSqlCheckOldOffset = 0x10000;
inline constexpr int32_t zkSqlCheckOldValue = zkSqlCheckNewValue + zkSqlCheckOldOffset;

// Evaluates the condition of an SQL check against the record being
// validated. The SQL engine derives the class that parses and evaluates
// (Check); this base resolves names and reads values.
class TzkBaseSqlCheckStatement : public TzkObject {
 public:
  // `field`: the validated field, absent for record-level checks.
  TzkBaseSqlCheckStatement(const TzkFieldsDescriptor& fields, TzkAbstractCursor* cursor,
                           const TzkFieldDescriptor* field, TzkBlobFieldReader blobReader);
  ~TzkBaseSqlCheckStatement() override;

  // Whether BLOB fields may be named in the condition (false here).
  virtual bool SupportsBlobs() const;
  // A BLOB field's value: through the BLOB-reading hook, Null without one.
  virtual void ReadBlobField(const TzkFieldDescriptor& field, bool old, TzkVariant& value, TzkBlobNumber blobNumber);
  // True unless the condition is FALSE (an UNKNOWN condition passes).
  virtual bool Check() = 0;

  // Keeps the four during Check; a failure inside Check counts as false.
  bool Execute(const uint8_t* oldField, const void* oldRecord, const uint8_t* newField, const void* newRecord);

  // The reference of a name (letter case ignored): "NEW" and "OLD" name the
  // validated field's values; otherwise "OLD$" before a field name names
  // the field's old value, a field name its new value. -1 for an unknown
  // name, a field index of 65535 or above, or a BLOB field unless
  // SupportsBlobs. The field's type, effective locale, decimals and units
  // are given for every name found.
  int32_t ResolveName(std::string_view name, TzkFieldType& type, TzkLocaleDescriptor*& locale, int32_t& decimals,
                      int32_t& units) const;
  // The value of a reference during Check: Null for a NULL field, an absent
  // record or a bad reference.
  void GetValue(int32_t reference, TzkVariant& value);

  const TzkFieldsDescriptor& GetFieldsDescriptor() const noexcept { return fields_; }
  const TzkFieldDescriptor* GetField() const noexcept { return field_; }
  TzkAbstractCursor* GetCursor() const noexcept { return cursor_; }
  // During Check: whether the record has an old version (a modify).
  bool HasOldRecord() const noexcept { return oldRecord_ != nullptr; }
  const TzkBlobFieldReader& GetBlobReader() const noexcept { return blobReader_; }

 private:
  void FieldValue(const TzkFieldDescriptor& field, const uint8_t* bytes, bool old, TzkVariant& value);

  const TzkFieldsDescriptor& fields_;
  TzkAbstractCursor* cursor_;
  const TzkFieldDescriptor* field_;
  TzkBlobFieldReader blobReader_;
  // Set during Execute only.
  const uint8_t* oldField_ = nullptr;
  const void* oldRecord_ = nullptr;
  const uint8_t* newField_ = nullptr;
  const void* newRecord_ = nullptr;
};

// Creates the statement of one SQL check; may raise (a condition that does
// not parse).
using TzkSqlCheckStatementFactory = std::unique_ptr<TzkBaseSqlCheckStatement> (*)(
    const TzkFieldsDescriptor& fields, std::u16string_view condition, TzkAbstractCursor* cursor,
    const TzkFieldDescriptor* field, const TzkBlobFieldReader& blobReader);

// The process-wide factory slot. Install takes the slot only when it is
// empty (true when it did); Remove clears it only when it holds `factory`
// (true when it did).
bool zkInstallSqlCheckStatementFactory(TzkSqlCheckStatementFactory factory) noexcept;
bool zkRemoveSqlCheckStatementFactory(TzkSqlCheckStatementFactory factory) noexcept;
TzkSqlCheckStatementFactory zkGetSqlCheckStatementFactory() noexcept;
