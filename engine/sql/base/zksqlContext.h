// The execution context of SQL nodes: the per-execution state that is not
// part of the tree (locale, statement time stamp, local variables, the scope
// stack of BREAK / CONTINUE / RETURN, the row counters of the last
// statement, the CATCH text, and the two callbacks through which a filter or
// CHECK statement lets column references reach the filtered record).
//
// One context belongs to one execution on one thread; it is not shared.
// Scopes: a block, loop or routine pushes a scope, drives its statements
// with NextInScope and pops it on every path (also when a statement
// raises). BREAK, CONTINUE and RETURN find their target scope first and
// raise before changing anything when there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllConst.h"
#include "zkllMemoryManager.h"
#include "zkllTypes.h"
#include "zkllVariant.h"
#include "zksqlVariantList.h"

class TzkLocaleDescriptor;
class TzkSqlContext;
class IzkSqlGroupKeySource;
class TzkSqlCondFactor;

// The value of a declaration's default literal, evaluated in a context
// (implemented by the literal nodes).
class IzkSqlDefaultValue {
 public:
  virtual void GetDefaultValue(TzkSqlContext* context, TzkVariant& value) = 0;

 protected:
  ~IzkSqlDefaultValue() = default;
};

// A local variable's (or routine parameter's, or routine result's)
// declaration. Default kinds: 0 none, 1 the default literal's value, 2 NULL,
// 3 the date part of the statement time stamp, 4 its time part, 5 the
// stamp, 6 the text of a new GUID, 7 the current user; the context gives
// NULL for every kind but 1 and 3 to 6. Mode: 0 IN, 1 OUT, 2 INOUT. The
// string options come from CHARACTER SET, CODEPAGE, COLLATE and LOCALE of
// the declared type.
class TzkSqlParmDef : public TzkObject {
 public:
  std::string Name;
  TzkFieldType FieldType = zktNullString;
  int32_t Decimals = 0;
  int32_t Size = 0;
  uint8_t DefaultKind = 0;
  IzkSqlDefaultValue* DefaultLiteral = nullptr;  // not owned
  std::string CharacterSet;
  int32_t CodePage = 0;
  std::string Collation;
  int32_t LocaleId = 0;
  uint8_t Mode = 0;
};

// One named variable handed to DeclareVariables.
struct TzkSqlVariableName {
  std::string Name;
  TzkSqlParmDef* Declaration = nullptr;  // not owned; outlives the context
};

enum : uint8_t { zkScopeRoutine = 0, zkScopeBlock = 1, zkScopeLoop = 2 };

// One level of the scope stack.
class TzkSqlExecScope : public TzkObject {
 public:
  explicit TzkSqlExecScope(uint8_t kind) noexcept : kind_(kind) {}

  // program counter + 1; true while below the end.
  bool Next() noexcept { return ++pc_ < end_; }
  // Program counter := end; done := true.
  void EndScope() noexcept { pc_ = end_, done_ = true; }
  // Raises "Continue is not allowed here" unless a loop; else counter := end.
  void ContinueHere();

  uint8_t Kind() const noexcept { return kind_; }
  int32_t ProgramCounter() const noexcept { return pc_; }
  int32_t End() const noexcept { return end_; }
  void SetEnd(int32_t end) noexcept { end_ = end; }
  bool Done() const noexcept { return done_; }

 private:
  int32_t pc_ = -1;
  int32_t end_ = -1;
  uint8_t kind_;
  bool done_ = false;
};

// The column resolver and reader of a filter or CHECK statement.
using TzkSqlColumnResolver = int32_t (*)(void* userData, const std::string& name, TzkFieldType& type, int32_t& size,
                                         int32_t& decimals, TzkLocaleDescriptor*& locale);
using TzkSqlColumnReader = void (*)(void* userData, int32_t fieldIndex, TzkVariant& value);

// Row modes of a CHECK evaluation.
enum : uint8_t { zkRowModeNone = 0, zkRowModeInsert = 1, zkRowModeUpdate = 2, zkRowModeDelete = 3 };

class TzkSqlContext : public TzkObject {
 public:
  TzkSqlContext(TzkLocaleDescriptor* locale, TDateTime statementTime);
  ~TzkSqlContext() override;
  TzkSqlContext(const TzkSqlContext&) = delete;
  TzkSqlContext& operator=(const TzkSqlContext&) = delete;

  // ---- Local variables ----
  // Copies the names, sorts the copy with the lookup's comparer (ASCII,
  // ignoring case), makes one NULL value per name, then ResetVariable of
  // each in the sorted order.
  void DeclareVariables(const std::vector<TzkSqlVariableName>& names);
  void ResetVariable(std::string_view name);
  // The value slot; nullptr without variables or for an unknown name.
  TVariantListEntry* FindVariable(std::string_view name, TzkSqlParmDef*& declaration) const;
  int32_t IndexOfVariable(std::string_view name) const;
  void GetValue(std::string_view name, TzkVariant& value) const;
  TzkLocaleDescriptor* GetValueLocale(std::string_view name) const;
  void SetValue(std::string_view name, const TzkVariant& value, TzkLocaleDescriptor* locale);
  int32_t VariableCount() const noexcept { return static_cast<int32_t>(names_.size()); }

  // Statement time stamp := zkNow(). A request's context is made with the
  // clock read just before its first statement runs and marked fresh
  // (MarkStatementTimeFresh): the first SetStatementTime keeps that reading
  // instead of reading the clock again, every later one reads it. A short
  // request so reads the wall clock once.
  void SetStatementTime() noexcept;
  void MarkStatementTimeFresh() noexcept { statementTimeFresh_ = true; }
  TDateTime StatementTime() const noexcept { return statementTime_; }
  void SetStatementTimeValue(TDateTime stamp) noexcept {
    statementTime_ = stamp;
    statementTimeFresh_ = false;
  }

  // ---- Scopes ----
  void PushScope(std::unique_ptr<TzkSqlExecScope> scope);
  // Frees the innermost scope; the stack is gone once empty.
  void PopScope();
  bool HasScopes() const noexcept { return !scopes_.empty(); }
  int32_t ScopeDepth() const noexcept { return static_cast<int32_t>(scopes_.size()); }
  TzkSqlExecScope* InnermostScope() const noexcept { return scopes_.empty() ? nullptr : scopes_.back().get(); }
  // The innermost-scope operations need a non-empty stack (assertion).
  void SetScopeEnd(int32_t count);
  bool NextInScope();
  int32_t GetProgramCounter() const;
  bool IsScopeDone() const;
  // "BREAK may not appear outside loops" when no loop scope.
  void BreakLoop();
  // "CONTINUE may not appear outside loops"; returns the loop's scope.
  TzkSqlExecScope* ContinueLoop();
  // "RETURN may not appear outside loops" when no routine scope.
  void ReturnFromRoutine();

  // ---- Plain state ----
  TzkLocaleDescriptor* Locale() const noexcept { return locale_; }
  void SetLocale(TzkLocaleDescriptor* locale) noexcept { locale_ = locale; }
  const std::string& ErrorMessage() const noexcept { return errorMessage_; }
  void SetErrorMessage(std::string text) { errorMessage_ = std::move(text); }
  int32_t RowsAffected = 0;
  int32_t RowsRead = 0;
  // Set for filter statements: sub-queries never reuse an earlier row's result.
  bool ReEvaluate = false;
  // 1 insert, 2 update, 3 delete while a CHECK is evaluated; else 0.
  uint8_t RowMode = zkRowModeNone;
  bool NullLiteralAllowed = false;
  // The request runs once and its statement is freed after it (ExecDirect):
  // a query's result is handed out as it is, not kept for a next run.
  bool ExecutedOnce = false;
  // Set by a SELECT forming its groups along an index while it evaluates
  // one group's expressions: column references then read the group's key
  // (the field proxies' group-key resolver answers it).
  const IzkSqlGroupKeySource* GroupKeySource = nullptr;
  // The residual conditions of the row range being scanned in natural
  // order, set by the nested-loop driver for that one scan (not owned): a
  // row counts only when each is TRUE.
  const std::vector<std::unique_ptr<TzkSqlCondFactor>>* PendingFactors = nullptr;

  void SetColumnCallbacks(TzkSqlColumnResolver resolver, TzkSqlColumnReader reader, void* userData) noexcept {
    resolver_ = resolver, reader_ = reader, callbackData_ = userData;
  }
  bool HasColumnResolver() const noexcept { return resolver_ != nullptr; }
  // -1 without a resolver or when the name is not one of the caller's.
  int32_t ResolveCallbackColumn(const std::string& name, TzkFieldType& type, int32_t& size, int32_t& decimals,
                                TzkLocaleDescriptor*& locale) const;
  void ReadCallbackColumn(int32_t fieldIndex, TzkVariant& value) const;

 private:
  int32_t FindIndex(std::string_view name) const noexcept;
  [[noreturn]] static void RaiseNotFound(std::string_view operation, std::string_view name);

  std::vector<TzkSqlVariableName> names_;  // sorted by zkCompareTextAscii
  TzkRef<TzkVariantList> values_;
  std::vector<std::unique_ptr<TzkSqlExecScope>> scopes_;
  std::string errorMessage_;
  TzkLocaleDescriptor* locale_;
  TDateTime statementTime_;
  bool statementTimeFresh_ = false;  // statementTime_ read for the first statement, not used by one yet
  TzkSqlColumnResolver resolver_ = nullptr;
  TzkSqlColumnReader reader_ = nullptr;
  void* callbackData_ = nullptr;
};

// Sets the NULL-literal permission for its lifetime and restores the old
// state on every path.
class TzkSqlNullLiteralScope {
 public:
  explicit TzkSqlNullLiteralScope(TzkSqlContext* context) noexcept
      : context_(context), old_(context ? context->NullLiteralAllowed : false) {
    if (context_) context_->NullLiteralAllowed = true;
  }
  ~TzkSqlNullLiteralScope() {
    if (context_) context_->NullLiteralAllowed = old_;
  }
  TzkSqlNullLiteralScope(const TzkSqlNullLiteralScope&) = delete;
  TzkSqlNullLiteralScope& operator=(const TzkSqlNullLiteralScope&) = delete;

 private:
  TzkSqlContext* context_;
  bool old_;
};
