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
#include "zksqlExprNodes.h"
#include "zksqlFieldRef.h"
#include "zksqlMetaRoutineNodes.h"
#include "zksqlBlock.h"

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
  // The statement's database (one override for both bases).
  void SetDatabase(IzkSqlDatabaseLink* database) override { TzkSqlCREATE::SetDatabase(database); }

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

// ---- Procedural statements ---------------------------------------------------------------
//
// Variables are routine-wide: the owner of a body (a routine, a request)
// gathers every DECLARE found anywhere in it before running, so a DECLARE
// does nothing when executed. LEAVE and ITERATE address the innermost loop
// (no labels). Every scope a statement pushes is popped on every path.

class TzkSqlCondExp;
class TzkSqlStatementBlock;

// Declares local variables; a declaration read from a stream has mode 2.
class TzkSqlDECLAREStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlDECLAREStatement(TzkSqlNode* parent);
  ~TzkSqlDECLAREStatement() override;

  // One declaration (mode INOUT); `literal` (kind 1) is owned and must be
  // a node that answers its default value.
  TzkSqlParmDef& AddVariable(std::string_view name, TzkFieldType type, int32_t decimals, int32_t size,
                             std::string_view characterSet, int32_t codePage, std::string_view collation,
                             int32_t locale, uint8_t defaultKind, std::unique_ptr<TzkSqlNode> literal);
  // One declaration per name, each with its own copy of the literal.
  void AddVariables(const std::vector<std::string>& names, TzkFieldType type, int32_t decimals, int32_t size,
                    uint8_t defaultKind, std::unique_ptr<TzkSqlNode> literal);
  int32_t GetVariableCount() const noexcept { return static_cast<int32_t>(variables_.size()); }
  TzkSqlParmDef& GetVariable(int32_t index) const { return *variables_.at(static_cast<size_t>(index)).def; }

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  // A literal node's value as a declaration's default.
  class TLiteralDefault final : public IzkSqlDefaultValue {
   public:
    explicit TLiteralDefault(TzkSqlNode* literal) noexcept : literal_(literal) {}
    void GetDefaultValue(TzkSqlContext* context, TzkVariant& value) override;

   private:
    TzkSqlNode* literal_;
  };
  struct TVariable {
    std::unique_ptr<TzkSqlParmDef> def;
    std::unique_ptr<TzkSqlNode> literal;
    std::unique_ptr<TLiteralDefault> adapter;
  };
  std::vector<TVariable> variables_;
};

// SET variable = value, SET t.c = value; value kinds 0 NULL, 1 DEFAULT,
// 2 an expression.
enum : uint8_t { zkSetNull = 0, zkSetDefault = 1, zkSetValue = 2 };

class TzkSqlSETStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlSETStatement(TzkSqlNode* parent);
  ~TzkSqlSETStatement() override;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetQualifier() const { return qualifier_.Get(); }
  void SetQualifier(std::string_view qualifier) { qualifier_.Set(qualifier); }
  bool ColumnTarget = false;
  uint8_t ValueKind = zkSetNull;
  void SetValue(std::unique_ptr<TzkSqlCondExp> value);
  TzkSqlCondExp* GetValue() const noexcept { return value_.get(); }

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  void CheckTimeIntoTimestamp(TzkSqlContext* context);
  TzkSqlFieldProxy* ResolveTarget(TzkSqlContext* context);

  TzkSqlTokenName name_;
  TzkSqlTokenName qualifier_;
  std::unique_ptr<TzkSqlCondExp> value_;
};

class TzkSqlElseIfBlock : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlElseIfBlock(TzkSqlNode* parent);
  ~TzkSqlElseIfBlock() override;
  std::unique_ptr<TzkSqlCondExp> Condition;
  std::unique_ptr<TzkSqlStatementBlock> Block;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

class TzkSqlIfStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlIfStatement(TzkSqlNode* parent);
  ~TzkSqlIfStatement() override;
  std::unique_ptr<TzkSqlCondExp> Condition;
  std::unique_ptr<TzkSqlStatementBlock> Then;
  std::unique_ptr<TzkSqlStatementBlock> Else;
  // Appends a branch (conditions and blocks are re-parented under it).
  TzkSqlElseIfBlock& AddElseIf(std::unique_ptr<TzkSqlCondExp> condition, std::unique_ptr<TzkSqlStatementBlock> block);
  int32_t GetElseIfCount() const noexcept { return elseIfs_ ? static_cast<int32_t>(elseIfs_->size()) : 0; }

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  std::unique_ptr<std::vector<std::unique_ptr<TzkSqlElseIfBlock>>> elseIfs_;  // made on the first ELSEIF
};

// The base of the two loops: a condition and a body; the inherited
// statement list stays empty.
class TzkPSMSqlStatementBlock : public TzkSqlStatementBlock {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkPSMSqlStatementBlock(TzkSqlNode* parent);
  ~TzkPSMSqlStatementBlock() override;
  std::unique_ptr<TzkSqlCondExp> Condition;
  std::unique_ptr<TzkSqlStatementBlock> Body;

  bool IsPSMBlock() const override { return true; }
  void Prepare(bool preliminary, TzkSqlContext* context) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  void Unprepare() override;
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Assign(const TzkSqlNode& source) override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 protected:
  // One pass of the body under a loop scope; true when the loop goes on.
  bool RunPass(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsRead,
               int32_t& rowsAffected, TzkErrorCode& result, bool releasePrevious);
};

class TzkSqlWHILE : public TzkPSMSqlStatementBlock {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkPSMSqlStatementBlock::TzkPSMSqlStatementBlock;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void EmitSQL(TzkWideString& text) const override;
};

class TzkSqlREPEAT : public TzkPSMSqlStatementBlock {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkPSMSqlStatementBlock::TzkPSMSqlStatementBlock;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool Simplify() override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  void EmitSQL(TzkWideString& text) const override;
};

// LEAVE and ITERATE: no fields.
class TzkSqlBreakStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;
  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const TzkSqlNode& source) override { (void)AssignSource<TzkSqlBreakStatement>(source); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override { return &other.ClassInfo() == &StaticClassInfo(); }
  void EmitSQL(TzkWideString& text) const override { text = u"BREAK"; }
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

class TzkSqlContinueStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;
  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const TzkSqlNode& source) override { (void)AssignSource<TzkSqlContinueStatement>(source); }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override { return &other.ClassInfo() == &StaticClassInfo(); }
  void EmitSQL(TzkWideString& text) const override { text = u"CONTINUE"; }
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) override {
    callback(userData, this, data);
  }
};

// RETURN [value | query]: the value goes into "$$RESULT$$", a query's
// cursor becomes the routine's result.
inline constexpr const char* zkSqlResultVariable = "$$RESULT$$";

class TzkSqlRETURN : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlRETURN(TzkSqlNode* parent);
  ~TzkSqlRETURN() override;
  std::unique_ptr<TzkSqlCondExp> Value;
  std::unique_ptr<TzkSqlRootNode> Query;

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override { return false; }
  void Unprepare() override;
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// The variables of a body: the given parameters first, then every DECLARE
// found anywhere in `body` in visiting order; a name already present keeps
// its first entry.
std::vector<TzkSqlVariableName> zkSqlGatherVariables(const std::vector<TzkSqlParmDef*>& parameters,
                                                     TzkSqlNode* body);
// Whether a node or anything below it refers to the table (the column):
// the statement roots and column references below it are asked.
bool zkSqlTreeReferencesTable(TzkSqlNode* node, const std::string& table);
bool zkSqlTreeReferencesColumn(TzkSqlNode* node, const std::string& table, const std::string& column);

// Registers the node classes of the routine unit (and makes the routine
// store's searches read CREATE FUNCTION and CREATE PROCEDURE nodes).
void zksqlPSMRegisterClasses();
void zksqlPSMUnregisterClasses() noexcept;

// ---- Stored routines -----------------------------------------------------------------------

// Null-call clause, SQL-data access and language of a routine.
enum : uint8_t { zkNullCallNone = 0, zkReturnsNullOnNull = 1, zkCalledOnNull = 2 };
enum : uint8_t { zkNoSql = 0, zkContainsSql = 1, zkReadsSqlData = 2, zkModifiesSqlData = 3 };
enum : uint8_t { zkLanguageSql = 0, zkLanguageClr = 1 };
// The engine version written at the start of a routine's stream body.
inline constexpr int32_t zkSqlRoutineStreamEngineVersion = 20706;

// What a routine and a CREATE statement share: characteristics, body,
// source text, the definition checks and the routine-wide variables.
class TzkSqlStoredRoutine : public TzkSqlAbstractFunc, public IzkSqlRoutineSignature {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlStoredRoutine(TzkSqlNode* parent);
  ~TzkSqlStoredRoutine() override;

  uint8_t NullCall = zkNullCallNone;
  uint8_t DataAccess = zkContainsSql;
  uint8_t Language = zkLanguageSql;
  bool Deterministic = false;
  // EXTERNAL: stored without a body; calling it is refused.
  bool External = false;
  std::u16string SourceText;
  std::string DatabaseName;
  int32_t StoredVersion = zkSqlRoutineStreamEngineVersion;
  void SetBody(std::unique_ptr<TzkSqlStatementBlock> body);
  TzkSqlStatementBlock* GetBody() const noexcept { return body_.get(); }

  int32_t DataAccessKind() const override { return DataAccess; }
  bool IsDeterministic() const override { return Deterministic; }
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Prepare(bool, TzkSqlContext*) override {}
  bool Simplify() override;
  void Unprepare() override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

  // IzkSqlRoutineSignature.
  int32_t GetArgumentCount() const override { return ParamCount(); }
  TzkSqlRoutineArgument GetArgument(int32_t index) const override;
  TzkFieldType GetResultType() const override { return resultType_; }
  int32_t GetResultTypeKind() const override { return ReturnsTable() ? 6 : resultTypeSource_; }
  int32_t GetResultUnits() const override { return resultSize_; }
  int32_t GetResultDecimals() const override { return resultDecimals_; }
  bool GetReturnsTable() const override { return ReturnsTable(); }

 protected:
  // The definition checks before storing (access rule; nodes that do not
  // keep their meaning in the node stream).
  void CheckDefinition();
  // The parameters (and `extra`) followed by every DECLAREd variable:
  // built at the first call and kept (a routine does not change once
  // called; a new body or a reread drops the list).
  const std::vector<TzkSqlVariableName>& LocalNames(TzkSqlParmDef* extra);
  // Assigns the arguments to the parameters of a fresh context; true when
  // one is NULL. `withLocales`: arguments without locale take the
  // parameter's (descriptors kept in `locales`).
  bool AssignArguments(TzkSqlContext& context, TzkTypedVariantList* arguments, bool withLocales,
                       std::vector<std::unique_ptr<TzkLocaleDescriptor>>& locales);
  // "External routines are not supported" for an EXTERNAL routine.
  void CheckRunnable() const;

  std::unique_ptr<TzkSqlStatementBlock> body_;
  std::unique_ptr<std::vector<TzkSqlVariableName>> localNames_;
  TzkSqlParmDef* localNamesExtra_ = nullptr;
};

class TzkSqlCREATEFUNC : public TzkSqlStoredRoutine {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCREATEFUNC(TzkSqlNode* parent);
  ~TzkSqlCREATEFUNC() override;

  std::unique_ptr<TzkSqlCondExp> Condition;
  std::unique_ptr<TzkSqlRootNode> Query;
  bool ReturnsTableDeclared = false;
  void SetResultType(TzkFieldType type, int32_t decimals, int32_t localeId, std::string_view collation,
                     int32_t codePage, std::string_view characterSet, int32_t size);

  bool IsStoredFunction() const override { return true; }
  // With a body: it has a RETURN and every RETURN returns a query;
  // without: a RETURN query.
  bool ReturnsTable() const override;
  void Evaluate(TzkTypedVariantList* arguments, TzkSqlFieldRef& caller, TzkSqlContext* context,
                TzkVariant& result) override;
  // The scalar value for argument values (the column reference's call
  // without a reference).
  void EvaluateValues(TzkTypedVariantList* arguments, TzkSqlContext* context, TzkVariant& result);
  // The table call of a FROM item: runs the body (or the query) as a
  // non-live statement in a fresh context (no locales, no null-call rule)
  // and wraps the cursor it gives in a result table owned by the caller.
  std::unique_ptr<TzkSqlTableProxy> OpenTableResult(const std::vector<TzkVariant>& arguments,
                                                    TzkSqlContext* context, TzkSqlNode* owner) override;
  // The routine-call form: runs the body (or the query) in a fresh context
  // with the caller's live flag, cursor and counters; its code.
  [[nodiscard]] TzkErrorCode Call(TzkSqlContext* context, TzkTypedVariantList* arguments, bool& live,
                                  TzkAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);
  using TzkSqlStoredRoutine::Call;

  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  // The body, else the condition, else the query: the functions using a
  // column are found by column drops, renames and recasts.
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
  void Release() noexcept override { delete this; }

 private:
  void CheckSemantics();
  TzkSqlParmDef result_;
};

class TzkSqlCREATEPROC : public TzkSqlStoredRoutine {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCREATEPROC(TzkSqlNode* parent);
  ~TzkSqlCREATEPROC() override;

  int32_t GetStreamVersion() const override { return 2; }
  bool IsProcedure() const override { return true; }
  TzkSqlParmDef& AddProcParam(std::string_view name, TzkFieldType type, uint8_t mode, int32_t size,
                              int32_t decimals);
  // The locale stored with the procedure (the creating context's).
  int32_t GetLocaleId() const noexcept { return localeId_; }
  void SetLocaleId(int32_t id) noexcept { localeId_ = id; }
  // Binds the node and its body to the database.
  void Bind(TzkSqlDatabaseProxy& database);
  // Runs the stored procedure; OUT and INOUT parameters go back into the
  // arguments only when the body returns normally.
  [[nodiscard]] TzkErrorCode ExecuteProc(TzkSqlContext* caller, TzkTypedVariantList* arguments, bool& live,
                                         TzkAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected);

  void Evaluate(TzkTypedVariantList*, TzkSqlFieldRef&, TzkSqlContext*, TzkVariant&) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;

 private:
  int32_t localeId_ = 0;
};

// ---- CALL and LOGMESSAGE ---------------------------------------------------------------------

class TzkSqlExecParm;
class TzkSqlSimpleExpression;

// CALL p(arguments) runs a stored procedure; the routine-call form runs a
// stored function that returns a cursor. The resolved routine is kept from
// the first execution until Unprepare.
class TzkSqlExecStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlExecStatement(TzkSqlNode* parent);
  ~TzkSqlExecStatement() override;

  void AddParam(std::unique_ptr<TzkSqlSimpleExpression> expression);
  TzkSqlExecParm* GetArgument(int32_t index) const { return arguments_.at(static_cast<size_t>(index)).get(); }
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(arguments_.size()); }
  std::string GetRoutineName() const { return name_.Get(); }
  void SetRoutineName(std::string_view name) { name_.Set(name); }
  void SetRoutineNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetDatabaseName() const { return database_.Get(); }
  void SetDatabaseName(std::string_view name) { database_.Set(name); }
  bool FunctionForm = false;

  // The SQL-data access of the nearest enclosing routine; 3 at top level.
  int32_t GetCallerDataAccess() const;
  // The call's result as a table for a query primary: the statement runs
  // once per execution of its request and the table it gave is kept for
  // that execution only (a prepared request run again with new parameters
  // reads new rows); freed at Unprepare.
  TzkSqlTableProxy* GetResultTable(TzkSqlContext* context);

  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override { return false; }
  void Unprepare() override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlDatabaseProxy& TargetDatabase() const;
  TzkSqlCREATEPROC& ResolveProcedure();
  TzkSqlCREATEFUNC& ResolveFunction();
  // The argument list for the routine's parameters (nullptr without any);
  // every OUT or INOUT argument must be a variable or name a column before
  // anything runs.
  TzkRef<TzkTypedVariantList> BindArguments(TzkSqlContext* context, TzkSqlStoredRoutine& routine);
  void CheckArgumentType(TzkFieldType declared, TzkFieldType actual, const TzkVariant& value,
                         const TzkSqlExecParm& argument) const;
  bool IsVariableArgument(TzkSqlContext* context, int32_t index, std::string& name) const;
  TzkSqlFieldProxy* ResolveColumnArgument(TzkSqlContext* context, int32_t index);

  TzkSqlTokenName name_;
  TzkSqlTokenName database_;
  std::vector<std::unique_ptr<TzkSqlExecParm>> arguments_;
  std::unique_ptr<TzkSqlCREATEPROC> procedure_;
  std::unique_ptr<TzkSqlCREATEFUNC> function_;
  // Declared after the routines: freed before them.
  std::unique_ptr<TzkSqlTableProxy> resultTable_;
  int64_t resultExecution_ = 0;
  TzkSqlCheckedParamTypes paramTypes_;
};

// LOGMESSAGE(arguments): a line of the argument values in the request log;
// nothing is evaluated while logging is off.
class TzkSqlLogStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlLogStatement(TzkSqlNode* parent);
  ~TzkSqlLogStatement() override;
  void AddArgument(std::unique_ptr<TzkSqlSimpleExpression> expression);
  TzkSqlExecParm* GetArgument(int32_t index) const { return arguments_.at(static_cast<size_t>(index)).get(); }
  int32_t GetArgumentCount() const noexcept { return static_cast<int32_t>(arguments_.size()); }

  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override { return false; }
  void Unprepare() override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  std::vector<std::unique_ptr<TzkSqlExecParm>> arguments_;
};

// ---- Triggers and the drops of routines and triggers (zksqlPSMTriggers.cpp) -----------------
//
// A trigger is its CREATE TRIGGER node, stored with its target table in the
// trigger store. Triggers are stored, listed and counted as dependants;
// nothing runs them (the OLD and NEW row tables stay unset).

class TzkSqlInsertItem;

class TzkSqlCREATETRIGGER : public TzkSqlCREATE, public IzkSqlTriggerDefinition {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCREATETRIGGER(TzkSqlNode* parent);
  ~TzkSqlCREATETRIGGER() override;

  int32_t GetStreamVersion() const override { return 2; }
  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view name) { databaseName_.Set(name); }
  void SetDatabaseNameToken(const TToken* token) noexcept { databaseName_.SetToken(token); }
  std::string GetTargetName() const { return target_.Get(); }
  void SetTargetName(std::string_view name) { target_.Set(name); }
  void SetTargetToken(const TToken* token) noexcept { target_.SetToken(token); }
  std::string GetOldReferenceName() const { return oldName_.Get(); }
  void SetOldReferenceToken(const TToken* token) noexcept { oldName_.SetToken(token); }
  void SetOldReferenceName(std::string_view name) { oldName_.Set(name); }
  std::string GetNewReferenceName() const { return newName_.Get(); }
  void SetNewReferenceToken(const TToken* token) noexcept { newName_.SetToken(token); }
  void SetNewReferenceName(std::string_view name) { newName_.Set(name); }
  int32_t GetLocaleId() const noexcept { return localeId_; }

  // zkSqlTriggerOn* bits; zkSqlTriggerBefore / zkSqlTriggerAfter.
  uint8_t Events = 0;
  uint8_t Timing = zkSqlTriggerBefore;
  int32_t StoredVersion = zkSqlRoutineStreamEngineVersion;
  std::u16string Description;
  std::u16string SourceText;
  std::unique_ptr<TzkSqlStatementBlock> Body;
  std::unique_ptr<TzkSqlNodeList> UpdateOf;
  std::unique_ptr<TzkSqlCondExp> When;

  // IzkSqlTriggerDefinition.
  bool GetConditionText(std::string& text) const override;
  bool GetUpdateOfText(std::string& text) const override;
  int32_t GetTiming() const override { return Timing; }
  int32_t GetEvents() const override { return Events; }
  std::string GetNewAlias() const override { return GetNewReferenceName(); }
  std::string GetOldAlias() const override { return GetOldReferenceName(); }

  // OLD and NEW (or their REFERENCING names) name the pseudo tables, which
  // are never set here; anything else is unknown. The parent is not asked.
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext* context, bool inAggregate, const std::string& qualifier,
                                  const std::string& name, const std::string& posText, TzkSqlNode* requester,
                                  int32_t depth, bool& isOuterReference, bool raiseIfMissing) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  // A FROM item of the body naming the table (or the table function).
  bool ReferencesTable(const std::string& table) override;
  // The body's answer; else UPDATE OF naming the column of the target.
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
  TzkSqlTokenName databaseName_;
  TzkSqlTokenName target_;
  TzkSqlTokenName oldName_;
  TzkSqlTokenName newName_;
  int32_t localeId_ = 0;
};

// DROP ROUTINE, DROP PROCEDURE and DROP FUNCTION. The stream does not keep
// the kind: a stored one runs as DROP ROUTINE.
enum : uint8_t { zkDropRoutine = 0, zkDropProcedure = 1, zkDropFunction = 2 };

class TzkSqlDROPROUTINE : public TzkSqlDROP {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlDROPROUTINE(TzkSqlNode* parent);
  ~TzkSqlDROPROUTINE() override;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view name) { databaseName_.Set(name); }
  void SetDatabaseNameToken(const TToken* token) noexcept { databaseName_.SetToken(token); }
  bool IfExists = false;
  bool Restrict = true;
  uint8_t Kind = zkDropRoutine;

  // Stored triggers, other functions, other procedures and views referring
  // to the routine, in that order: the first one found refuses the drop.
  void CheckDependents(const std::string& name, TzkSqlDatabaseProxy& database);
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
  TzkSqlTokenName databaseName_;
};

class TzkSqlDROPTRIGGER : public TzkSqlDROP {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlDROPTRIGGER(TzkSqlNode* parent);
  ~TzkSqlDROPTRIGGER() override;

  std::string GetName() const { return name_.Get(); }
  void SetName(std::string_view name) { name_.Set(name); }
  void SetNameToken(const TToken* token) noexcept { name_.SetToken(token); }
  std::string GetDatabaseName() const { return databaseName_.Get(); }
  void SetDatabaseName(std::string_view name) { databaseName_.Set(name); }
  void SetDatabaseNameToken(const TToken* token) noexcept { databaseName_.SetToken(token); }
  bool IfExists = false;

  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName name_;
  TzkSqlTokenName databaseName_;
};

// Registers the trigger and drop classes (and makes the trigger store's
// searches read CREATE TRIGGER nodes).
void zksqlPSMTriggersRegisterClasses();
void zksqlPSMTriggersUnregisterClasses() noexcept;

// ---- ASSERT, TRY and SIGNAL (zksqlPSMTry.cpp) -------------------------------------------------

// A difference found by ASSERT, a non-Boolean CATCH condition, a code a
// TRY block returned; and SIGNAL's error (code 15507).
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlTestException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlSignalException, EzkBaseException);

// A value as messages show it: "<null>", its text, or "<cannot convert to
// string>".
std::string zkSqlValueText(const TzkVariant& value);

// ASSERT TABLE a = TABLE b [IGNORE ORDER]: compares the two tables column
// by column and row by row and raises at the first difference.
class TzkSqlAssertion : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlAssertion(TzkSqlNode* parent);
  ~TzkSqlAssertion() override;

  std::string GetFirstName() const { return first_.Get(); }
  void SetFirstName(std::string_view name) { first_.Set(name); }
  void SetFirstToken(const TToken* token) noexcept { first_.SetToken(token); }
  std::string GetSecondName() const { return second_.Get(); }
  void SetSecondName(std::string_view name) { second_.Set(name); }
  void SetSecondToken(const TToken* token) noexcept { second_.SetToken(token); }
  bool IgnoreOrder = false;

  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  TzkSqlTokenName first_;
  TzkSqlTokenName second_;
};

// CATCH condition [statements]: visited like any child (its DECLAREs are
// gathered with the routine's, its statements meet the routines' access
// checks).
class TzkSqlCatchBlock : public TzkSqlNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlCatchBlock(TzkSqlNode* parent);
  ~TzkSqlCatchBlock() override;
  std::unique_ptr<TzkSqlCondExp> Condition;
  std::unique_ptr<TzkSqlStatementBlock> Block;

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  // " CATCH " condition " " statements.
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// TRY statements CATCH condition [statements] ... END: every exception of
// the block is caught (engine, run-time and foreign ones alike, the
// time-out included); the first CATCH whose condition is TRUE handles it,
// none re-raises it unchanged.
class TzkSqlTRY : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTRY(TzkSqlNode* parent);
  ~TzkSqlTRY() override;
  std::unique_ptr<TzkSqlStatementBlock> Block;
  // Appends a phrase (its condition and block are re-parented under it).
  TzkSqlCatchBlock& AddCatch(std::unique_ptr<TzkSqlCondExp> condition, std::unique_ptr<TzkSqlStatementBlock> block);
  // A phrase built under this node, taken as it is.
  TzkSqlCatchBlock& AddCatch(std::unique_ptr<TzkSqlCatchBlock> phrase);
  int32_t GetCatchCount() const noexcept { return static_cast<int32_t>(catches_.size()); }
  TzkSqlCatchBlock& GetCatch(int32_t index) const { return *catches_.at(static_cast<size_t>(index)); }

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string& table) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void Unprepare() override;
  void SetDatabase(IzkSqlDatabaseLink* database) override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;

 private:
  std::vector<std::unique_ptr<TzkSqlCatchBlock>> catches_;
};

// SIGNAL value: raises EzkSqlSignalException 15507 with the value's text.
class TzkSqlTHROW : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTHROW(TzkSqlNode* parent);
  ~TzkSqlTHROW() override;
  std::unique_ptr<TzkSqlSimpleExpression> Value;

  void Prepare(bool, TzkSqlContext*) override {}
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override;
  void Unprepare() override;
  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void LoadFromPSM(TzkSqlPSMReader& reader) override;
  void SaveToPSM(TzkSqlPSMWriter& writer) const override;
  void EmitSQL(TzkWideString& text) const override;
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool includeQueries) override;
};

// Registers TzkSqlAssertion, TzkSqlCatchBlock, TzkSqlTHROW and TzkSqlTRY.
void zksqlPSMTryRegisterClasses();
void zksqlPSMTryUnregisterClasses() noexcept;
