// Routines: the base of everything callable as a function (stored
// functions, procedures and the built-ins), and the nesting limit of
// routine calls.
//
// TzkSqlAbstractFunc is a DDL root node (a stored function or procedure is
// the CREATE statement that defined it, read back from the routine store)
// and the IzkSqlRoutine a column reference calls. Built-ins are shared by
// every thread and keep no per-call state; stored routines are fresh
// copies owned by the caller, freed by Release.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlContext.h"
#include "zksqlDataDef.h"
#include "zksqlFieldRef.h"

class TzkLocaleDescriptor;
class TzkSqlFieldRef;

// Modes of a routine parameter.
enum : uint8_t { zkParamIn = 0, zkParamOut = 1, zkParamInOut = 2 };

// The deepest nesting of routine calls (and view openings) a thread may
// reach; one more raises "Maximum nesting depth of routines and views (64)
// exceeded". Recursion would otherwise load a copy per level until the
// stack runs out.
inline constexpr int32_t zkSqlMaxRoutineNesting = 64;

class TzkSqlRoutineNestingGuard {
 public:
  TzkSqlRoutineNestingGuard();
  ~TzkSqlRoutineNestingGuard();
  TzkSqlRoutineNestingGuard(const TzkSqlRoutineNestingGuard&) = delete;
  TzkSqlRoutineNestingGuard& operator=(const TzkSqlRoutineNestingGuard&) = delete;
  // The calling thread's current depth.
  static int32_t Depth() noexcept;
};

class TzkSqlAbstractFunc : public TzkSqlCREATE, public IzkSqlRoutine {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlAbstractFunc(TzkSqlNode* parent);
  ~TzkSqlAbstractFunc() override;

  // ---- Routine operations ----
  int32_t ParamCount() const override { return static_cast<int32_t>(params_.size()); }
  TzkFieldType ParamType(int32_t index) const override;
  int32_t ResultTypeKind() const override { return resultTypeSource_; }
  TzkFieldType ResultType() const override { return resultType_; }
  int32_t ResultSize() const override { return resultSize_; }
  int32_t ResultDecimals() const override { return resultDecimals_; }
  TzkLocaleDescriptor* Locale() const override { return resultLocale_; }
  bool IsProcedure() const override { return false; }
  bool IsStoredFunction() const override { return false; }
  int32_t DataAccessKind() const override { return 1; }
  bool ReturnsTable() const override { return false; }
  // Column and index tests look through a call at its first argument.
  virtual bool IsTransparent() const { return false; }
  bool PassesFirstArgument() const override { return IsTransparent(); }
  virtual bool IsDeterministic() const { return true; }
  // The result size for this call (routines whose size follows their
  // arguments); the base answers the declared size. The object is never
  // changed: the caller keeps the answer.
  int32_t BindArguments(TzkSqlFieldRef& reference, TzkSqlContext* context) override;
  virtual void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef& caller, TzkSqlContext* context,
                        TzkVariant& result) = 0;
  void Call(TzkTypedVariantList* arguments, TzkSqlFieldRef& reference, TzkVariant& result,
            TzkSqlContext* context) override {
    Evaluate(arguments, reference, context, result);
  }
  // Frees the object; shared objects (the built-ins) ignore it.
  void Release() noexcept override;

  // ---- Parameters and result ----
  const TzkSqlParmDef& GetParam(int32_t index) const { return *params_.at(static_cast<size_t>(index)); }
  TzkSqlParmDef& GetParam(int32_t index) { return *params_.at(static_cast<size_t>(index)); }
  // Appends an IN parameter; a name equal ignoring case to an earlier one
  // raises "Duplicate name in parameter list:"<name>" <position>".
  TzkSqlParmDef& AddParam(std::string_view name, TzkFieldType type, IzkSqlDefaultValue* defaultLiteral,
                          uint8_t defaultKind, int32_t localeId, std::string_view collation, int32_t codePage,
                          std::string_view characterSet, int32_t size, int32_t decimals);
  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  const std::u16string& GetDescription() const noexcept { return description_; }
  void SetDescription(std::u16string_view text) { description_ = text; }
  void SetResultDescription(TzkFieldType type, uint8_t source, int32_t size, int32_t decimals) noexcept {
    resultType_ = type, resultTypeSource_ = source, resultSize_ = size, resultDecimals_ = decimals;
  }

  // The result's string options given with RETURNS (kept in the node only).
  std::string ResultCharacterSet;
  int32_t ResultCodePage = 0;
  std::string ResultCollation;
  int32_t ResultLocaleId = 0;

 protected:
  void ClearParams() noexcept { params_.clear(); }
  void AssignRoutine(const TzkSqlAbstractFunc& source);
  bool RoutineEquals(const TzkSqlAbstractFunc& other) const;
  std::vector<std::unique_ptr<TzkSqlParmDef>>& Params() noexcept { return params_; }
  const std::vector<std::unique_ptr<TzkSqlParmDef>>& Params() const noexcept { return params_; }

  TzkSqlTokenName name_;
  std::u16string description_;
  TzkFieldType resultType_ = zktNullString;
  uint8_t resultTypeSource_ = 0;
  int32_t resultDecimals_ = 0;
  int32_t resultSize_ = 0;
  TzkLocaleDescriptor* resultLocale_ = nullptr;  // not owned

 private:
  std::vector<std::unique_ptr<TzkSqlParmDef>> params_;
};

// Release when the routine is given.
inline void zkReleaseRoutine(IzkSqlRoutine* routine) noexcept {
  if (routine) routine->Release();
}

// Copies a parameter definition (the default literal is shared, not owned).
std::unique_ptr<TzkSqlParmDef> zkCloneParmDef(const TzkSqlParmDef& source);
bool zkParmDefEquals(const TzkSqlParmDef& a, const TzkSqlParmDef& b);
