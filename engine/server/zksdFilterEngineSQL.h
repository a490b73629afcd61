// Record filters given as an SQL search condition.
//
// TzkSqlFilterDescriptor carries the condition text and travels as a filter
// descriptor stream; TzkSqlFilterEngine evaluates it for each record through
// a filter statement object. The statement class belongs to the SQL engine,
// which installs its factory in a process-wide slot when it starts (the
// slot is taken only when empty and cleared only by the factory that holds
// it, like the CHECK statement slot of zksdValidations). Without one the
// engine cannot be made (12289).
//
// Stream form of the descriptor, after the common filter-descriptor header
// (zksdFilterDescriptorBase.h: class-name length byte, class name):
//
//   offset  size          field
//   0       1             text kind: 2 when written (1 = 8-bit text in the
//                         default code page, 2 = UTF-16LE)
//   1       4             Int32 LE: length n in characters
//   5       n or 2n       the condition text
//
// A kind other than 1 or 2, a negative length, a text longer than the bytes
// left in the stream, or a short read raises EzkSqlFilterDescriptorException
// 15498 "Incompatible stream" (checked before anything is allocated).
//
// Evaluation. TzkBaseSqlFilterStatement::Evaluate sets the current record,
// asks Match and clears the record again. An evaluation error (a failed
// conversion, a division by zero, an SQL error) counts as no match, so a
// bad row is skipped instead of ending the navigation; out of memory (9473,
// std::bad_alloc) and 15461 (the thread's deadline or abort) pass to the
// caller, so a closing session or an exhausted process does not turn a
// filtered read into an empty one.
//
// Threads: an engine and its statement belong to the cursor whose filter
// chain holds them and run on that cursor's thread (record filters only;
// the statement keeps per-evaluation state).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zkllMemoryManager.h"
#include "zkllVariant.h"
#include "zksdDataDictionary.h"
#include "zksdFilterDescriptorBase.h"
#include "zksdFilterEngineBase.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseSqlFilterDescriptorException, EzkBaseFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlFilterDescriptorException, EzkBaseSqlFilterDescriptorException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkBaseSqlFilterEngineException, EzkBaseFilterEngineException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlFilterEngineException, EzkBaseSqlFilterEngineException);

// Text kinds of the stream form.
inline constexpr uint8_t zkSqlFilterText8 = 1;
inline constexpr uint8_t zkSqlFilterText16 = 2;

class TzkBaseSqlFilterDescriptor : public TzkBaseFilterDescriptor {
 public:
  ZK_CLASS_INFO(TClass)

  explicit TzkBaseSqlFilterDescriptor(std::u16string_view condition = {}) : condition_(condition) {}

  const std::u16string& GetCondition() const noexcept { return condition_; }

 protected:
  std::u16string condition_;
};

class TzkSqlFilterDescriptor : public TzkBaseSqlFilterDescriptor {
 public:
  ZK_CLASS_INFO(TClass)

  using TzkBaseSqlFilterDescriptor::TzkBaseSqlFilterDescriptor;

  void SetCondition(std::u16string_view condition) { condition_.assign(condition); }

  // The stream constructor (the body above).
  static std::unique_ptr<TzkBaseFilterDescriptor> CreateFromStreamBody(TStream& stream);
  // Header, kind 2, length, UTF-16LE characters. Answers 0.
  [[nodiscard]] TzkErrorCode WriteToStream(TStream& stream) const override;
};

// The condition of one SQL filter over a fields source. The SQL engine
// derives the class that parses and evaluates (Match); this base keeps the
// fields source and the record being evaluated and reads its values.
class TzkBaseSqlFilterStatement : public TzkObject {
 public:
  // The text is for subclasses.
  TzkBaseSqlFilterStatement(IzkFieldsSource* fieldsSource, std::u16string_view condition);
  ~TzkBaseSqlFilterStatement() override;
  TzkBaseSqlFilterStatement(const TzkBaseSqlFilterStatement&) = delete;
  TzkBaseSqlFilterStatement& operator=(const TzkBaseSqlFilterStatement&) = delete;

  // True when the current record satisfies the condition (TRUE only).
  virtual bool Match() = 0;

  // Match on `record` (see the unit comment for what an exception means).
  bool Evaluate(const void* record);

  // The field number of `name` in the fields source: negative for an
  // unknown name, -1 for a BLOB-typed field unless the source serves BLOB
  // values. `type`, `units`, `decimals` and `locale` as the source reports
  // them for a field found.
  int32_t GetFieldInfo(std::string_view name, TzkFieldType& type, int32_t& units, int32_t& decimals,
                       TzkLocaleDescriptor*& locale) const;
  // The field's value in the current record; Unassigned outside an
  // evaluation.
  void GetCurrentFieldValue(int32_t field, TzkVariant& value) const;

  IzkFieldsSource* GetFieldsSource() const noexcept { return fieldsSource_.Get(); }
  const void* GetCurrentRecord() const noexcept { return record_; }

 private:
  TzkRef<IzkFieldsSource> fieldsSource_;
  const void* record_ = nullptr;
};

// Makes the statement of one SQL filter; may raise (a condition that does
// not parse).
using TzkSqlFilterStatementFactory = std::unique_ptr<TzkBaseSqlFilterStatement> (*)(IzkFieldsSource* fieldsSource,
                                                                                     std::u16string_view condition);

// The process-wide statement slot. Install takes it only when empty (true
// when it did); Remove clears it only when it holds `factory`.
bool zkInstallSqlFilterStatementFactory(TzkSqlFilterStatementFactory factory) noexcept;
bool zkRemoveSqlFilterStatementFactory(TzkSqlFilterStatementFactory factory) noexcept;
TzkSqlFilterStatementFactory zkGetSqlFilterStatementFactory() noexcept;

class TzkBaseSqlFilterEngine : public TzkBaseFilterEngine {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkBaseFilterEngine::TzkBaseFilterEngine;
};

class TzkSqlFilterEngine : public TzkBaseSqlFilterEngine {
 public:
  ZK_CLASS_INFO(TClass)

  // `descriptor` must be a TzkBaseSqlFilterDescriptor. Without an installed
  // statement factory raises EzkSqlFilterEngineException 12289.
  TzkSqlFilterEngine(const TzkBaseFilterDescriptor* descriptor, IzkFieldsSource* fieldsSource);
  ~TzkSqlFilterEngine() override;

  // A new TzkSqlFilterDescriptor with the same text.
  std::unique_ptr<TzkBaseFilterDescriptor> CreateDescriptor() const override;
  // An inactive engine or no record accepts; otherwise the statement
  // evaluates the record.
  bool Match(const void* buffer) const override;

  const std::u16string& GetCondition() const noexcept { return condition_; }
  TzkBaseSqlFilterStatement* GetStatement() const noexcept { return statement_.get(); }

 private:
  std::u16string condition_;
  std::unique_ptr<TzkBaseSqlFilterStatement> statement_;
};

// Registers (unregisters) the descriptor and engine classes, so that
// TzkBaseFilterEngine::CreateForDescriptor finds the engine. Counted: only
// the first register and the balancing unregister act.
void zksdRegisterFilterEngineSQL();
void zksdUnregisterFilterEngineSQL();
