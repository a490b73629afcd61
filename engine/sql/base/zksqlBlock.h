// Statement blocks, the request root, SET PASSWORDS and option switches.
//
// TzkSqlStatementBlock: an ordered, owned list of statements with the
// ATOMIC flag (BEGIN ... END bodies, routine bodies, loops). Its Execute
// pushes a scope (kind routine without a stack, block inside one), runs
// the statements until the first non-zero result or until a BREAK /
// CONTINUE / RETURN ends the scope, and pops the scope on every path.
//
// TzkSqlBlock: the root of a parsed request (no parent): parameters, the
// request log, "#OPT" switches, the "#T" time-out, and the DDL /
// transaction rules of a request. It counts rows in the order (rows
// affected, rows read), the reverse of every other root.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllStringList.h"
#include "zksqlRootNode.h"
#include "zksqlVariantList.h"

class TzkAbstractStatement;
class TzkTypedVariantList;

class TzkSqlStatementBlock : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlStatementBlock(TzkSqlNode* parent);
  ~TzkSqlStatementBlock() override;

  // nullptr is ignored; the statement's parent must be this block.
  void AddStatement(std::unique_ptr<TzkSqlRootNode> statement);
  TzkSqlRootNode* GetLastStatement() const noexcept;
  TzkSqlRootNode* GetStatement(int32_t index) const { return statements_.at(static_cast<size_t>(index)).get(); }
  int32_t GetStatementCount() const noexcept { return static_cast<int32_t>(statements_.size()); }
  bool Atomic() const noexcept { return atomic_; }
  void SetAtomic(bool on) noexcept { atomic_ = on; }
  virtual bool IsPSMBlock() const;

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsRead,
                                     int32_t& rowsAffected) override;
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

 protected:
  void ClearStatements() noexcept;
  void CloneStatementsFrom(const TzkSqlStatementBlock& source);
  void EmitStatements(TzkWideString& text, std::u16string_view separator) const;

 private:
  TzkSqlNodeVector<std::unique_ptr<TzkSqlRootNode>> statements_;  // node store memory
  bool atomic_ = false;
};

// One "#OPT" pragma: owner, property name and value (nullptr: delete).
class TzkSqlCustomSwitch : public TzkObject {
 public:
  TzkSqlCustomSwitch(const TToken* owner, const TToken* name, const TToken* value) noexcept
      : owner_(owner), name_(name), value_(value) {}
  const TToken* OwnerToken() const noexcept { return owner_; }
  const TToken* NameToken() const noexcept { return name_; }
  const TToken* ValueToken() const noexcept { return value_; }

 private:
  const TToken* owner_;
  const TToken* name_;
  const TToken* value_;
};

class TzkSqlBlock : public TzkSqlStatementBlock {
 public:
  ZK_CLASS_INFO(TClass)
  // The constructor of the registry's factory; a request root has no parent.
  explicit TzkSqlBlock(TzkSqlNode* parent = nullptr);
  ~TzkSqlBlock() override;

  void PrepareRequest(IzkSqlDatabaseLink* database, TzkLocaleDescriptor* locale);
  // Counters in the order (rows affected, rows read).
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor,
                                     int32_t& rowsAffected, int32_t& rowsRead) override;
  bool Simplify() override;
  void Unprepare() override;
  bool IsValidFilter() override;
  void BindFilter(TzkSqlContext* context) override;
  uint8_t EvaluateFilter(TzkSqlContext* context) override;
  void GetFilterValue(TzkSqlContext* context, TzkVariant& value) override;

  // The number of executions of the request so far: a result kept by a
  // node is valid for the execution it was built in.
  int64_t ExecutionCount() const noexcept { return executions_; }
  // True while Execute runs: a close request from another thread must not
  // unprepare a statement of a running request.
  bool IsExecuting() const noexcept { return executing_.load(std::memory_order_acquire); }

  // ---- Parameters ----
  int32_t ParamCount() const noexcept { return paramCount_; }
  void SetParamCount(int32_t count) noexcept { paramCount_ = count; }
  void IncParamCount() noexcept override { ++paramCount_; }
  void SetParam(int32_t index, const TzkVariant& value, TzkFieldType type, TzkLocaleDescriptor* locale);
  void GetParam(int32_t index, TzkVariant& value) const;
  // nullptr when no value was set at that index.
  TVariantListEntry* ParamEntry(int32_t index) const noexcept;
  // The slot a value for parameter `index` is decoded into in place (made
  // on first use; an entry's address stays while the block lives, so the
  // nodes that point at its value keep seeing it). nullptr when the block
  // has no such parameter: the caller then goes through SetParam, which
  // raises what a bad index raises.
  TVariantListEntry* ParamSlot(int32_t index);

  // ---- Log ----
  void SetLogging(bool on);
  void SetVerbose(bool on);
  bool Logging() const noexcept { return logging_; }
  bool Verbose() const noexcept { return verbose_; }
  // nullptr text: a line of one blank, without indent.
  void Log(const char* text);
  void Log(const std::string& text) { Log(text.c_str()); }
  void LogVerbose(const char* text);
  void LogVerbose(const std::string& text) { LogVerbose(text.c_str()); }
  void IncLogIndent() noexcept { ++logIndent_; }
  void DecLogIndent() noexcept {
    if (logIndent_ > 0) --logIndent_;
  }
  // nullptr while logging is off.
  const TStringList* LogLines() const noexcept { return logLines_.get(); }
  // Empties the log (the statement, once its lines went out with a reply).
  void ClearLog() noexcept {
    if (logLines_) logLines_->Clear();
  }

  // ---- Settings ----
  void AddSwitch(const TToken* owner, const TToken* name, const TToken* value);
  void ApplySwitches();
  void SetTimeoutToken(const TToken* token) noexcept { timeoutToken_ = token; }
  const TToken* TimeoutToken() const noexcept { return timeoutToken_; }
  // The "#OPT" switches in script order (applied by ApplySwitches).
  const std::vector<std::unique_ptr<TzkSqlCustomSwitch>>& Switches() const noexcept { return switches_; }
  void SetStatementObject(TzkAbstractStatement* statement) noexcept { statement_ = statement; }
  // The statement's AUTOCOMMITONDDL option as its statement read it when it
  // prepared the request; without it the option is asked of the statement
  // object at each execution.
  void SetAutoCommitOnDDL(bool on) noexcept { autoCommitOnDDL_ = on ? 1 : 0; }
  TzkAbstractStatement* StatementObject() const noexcept { return statement_; }

  void Assign(const TzkSqlNode& source) override;
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override;
  bool Equals(const TzkSqlNode& other) const override;
  void EmitSQL(TzkWideString& text) const override;

 private:
  bool AutoCommitOnDDL() const;
  int32_t InitialTransactionDepth() const;
  TzkErrorCode RunStatements(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsAffected,
                             int32_t& rowsRead, bool autoCommit);

  TzkRef<TzkTypedVariantList> params_;
  std::unique_ptr<TStringList> logLines_;
  std::vector<std::unique_ptr<TzkSqlCustomSwitch>> switches_;
  const TToken* timeoutToken_ = nullptr;
  TzkAbstractStatement* statement_ = nullptr;
  int8_t autoCommitOnDDL_ = -1;  // -1: not read at prepare
  int64_t executions_ = 0;
  std::atomic<bool> executing_{false};
  int32_t paramCount_ = 0;
  int32_t logIndent_ = 0;
  bool logging_ = false;
  bool verbose_ = false;
};

// SET PASSWORDS [ADD | REMOVE] 'a', 'b': changes the session's passwords
// when prepared (once per preparation); Execute does nothing.
class TzkSqlSetPasswords : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;
  enum : int32_t { KindClear = 0, KindAdd = 1, KindRemove = 2, KindReplace = 3 };

  void SetKind(int32_t kind) noexcept { kind_ = kind; }
  int32_t Kind() const noexcept { return kind_; }
  void AddPasswordToken(const TToken* token);
  void AddPassword(std::string text);
  void ClearPasswordList() noexcept { passwords_.reset(); }
  const std::vector<std::string>* Passwords() const noexcept { return passwords_.get(); }

  void Prepare(bool preliminary, TzkSqlContext* context) override;
  [[nodiscard]] TzkErrorCode Execute(TzkSqlContext* context, bool& live, TzkAbstractCursor*& cursor, int32_t& rowsRead,
                                     int32_t& rowsAffected) override;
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
  std::unique_ptr<std::vector<std::string>> passwords_;
  int32_t kind_ = KindClear;
};

// Start-up step of these units: registers TzkSqlBlock, TzkSqlStatementBlock,
// TzkSqlColumn, TzkSqlFieldRef, TzkSqlInsertItem and TzkSqlSetPasswords for
// the node stream and installs the context's readers into the expression
// seams (locale, NULL-literal permission, session options through the
// statement's database link) and the parameter reader (a parameter
// factor's statement root).
void zksqlRegisterRequestNodes();
void zksqlUnregisterRequestNodes() noexcept;
