// The SQL engine component and its server statement.
//
// TzkSqlEngine gives an embedded server engine its SQL: every server
// database of the server engine asks it for statements (CreateStatement).
// It keeps the settings its statements and its filter and CHECK statements
// use (routine-store mode and locale of the database proxy, statement-log
// settings), the list of live statements (freed when it stops) and the
// objects of the statement log.
//
// TzkSqlStatement turns SQL text (language 0) or the name of a stored
// procedure (language 1) into a request bound to the database's SQL proxy,
// takes parameters, executes and writes the exec reply
// (docs/formats/statement-streams.md). Every exception of the four
// operations becomes an error code with its message parked.
//
// Lock order: the session's owner lock (held by the public statement
// operations) before the engine's statement lock; the statement lock is
// re-entrant (a statement freed inside DoStop unlinks itself under it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkllSync.h"
#include "zkllWideString.h"
#include "zksdCursorWrapper.h"
#include "zksqlContext.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlNode.h"
#include "zksqlVariantList.h"
#include "zksrServerCursor.h"
#include "zksdFilterEngineSQL.h"
#include "zksdValidations.h"
#include "zksrSqlEngineBase.h"

class TTokenList;
class TBaseParser;
class TzkSqlBlock;
class TzkSqlRootNode;
class TzkSqlCREATEPROC;
class TzkSqlStatement;
class TzkServerDatabase;
class TzkServerSession;

class TzkSqlEngine : public TzkBaseSqlEngine {
  ZK_CLASS_INFO(TzkClassInfo)

 public:
  TzkSqlEngine();

  // ---- Published settings ----
  TzkSqlPSMDictionaryMode GetDictionaryMode() const noexcept { return dictionaryMode_; }
  // Only while Inactive ("This component must be inactive when performing
  // this operation.").
  void SetDictionaryMode(TzkSqlPSMDictionaryMode mode);
  bool StmtLogging = false;
  std::string StmtLogTableName = "QueryLog";
  std::string StmtLogPathName;
  // The locale every database proxy of the engine is made with.
  TzkLCID GetLocaleId() const noexcept { return localeId_; }

  void DefineSettings(TzkSettingList& settings) const override;
  void ReadSettings(const IzkSettingsStore& store) override;
  void WriteSettings(IzkSettingsStore& store) const override;

  // Frees the statement log's cursor wrapper, database and session, in
  // that order (the server engine calls it first when it stops).
  void ReleaseResources() override;
  // A TzkSqlStatement at the newest end of the list; EInvalidCast for a
  // database that is not a TzkServerDatabase. Always 0.
  [[nodiscard]] TzkErrorCode CreateStatement(TzkAbstractDatabase* database,
                                             TzkServerObjectPtr<TzkAbstractStatement>& statement,
                                             uint32_t timeout) override;

  // ---- Statement list (tests, diagnostics) ----
  int32_t StatementCount() const;
  TzkSqlStatement* NewestStatement() const;
  TzkSqlStatement* OldestStatement() const;

  // ---- Statement log ----
  // The row reference (bookmark) of the row inserted for the statement, or
  // nullptr; never raises.
  std::unique_ptr<uint8_t[]> LogStatementStart(TzkSqlStatement& statement) noexcept;
  // Completes the row (Finished, EndTime, ErrorCode, ErrorString) and frees
  // the reference; never raises.
  void LogStatementEnd(std::unique_ptr<uint8_t[]> row, std::string_view message, TzkErrorCode code) noexcept;

 protected:
  ~TzkSqlEngine() override;
  void DoStop() override;

 private:
  friend class TzkSqlStatement;
  void Link(TzkSqlStatement& statement);
  void Unlink(TzkSqlStatement& statement) noexcept;
  void CloseLogObjects() noexcept;
  bool OpenLog(TzkSqlStatement& statement);

  TzkSqlPSMDictionaryMode dictionaryMode_ = dmPersistant;
  TzkLCID localeId_ = 2048;
  // Re-entrant: guards the list and the statement-log objects.
  mutable TzkPadlock statementLock_;
  TzkSqlStatement* newest_ = nullptr;
  TzkSqlStatement* oldest_ = nullptr;
  // ---- statement log (under statementLock_) ----
  TzkServerObjectPtr<TzkAbstractSession> logSession_;
  TzkServerObjectPtr<TzkAbstractDatabase> logDatabase_;
  std::unique_ptr<TzksdCursorWrapper> logCursor_;
  int32_t logBookmarkSize_ = 0;
};

// The builder of a request from parsed text: the tree builder (zkSqlBuild)
// unless replaced (tests build requests of their own). nullptr: prepare
// fails with 12289.
using TzkSqlRequestBuilder = std::unique_ptr<TzkSqlBlock> (*)(TBaseParser& parser, std::u16string_view text);
TzkSqlRequestBuilder zkSetSqlRequestBuilder(TzkSqlRequestBuilder builder) noexcept;
TzkSqlRequestBuilder zkGetSqlRequestBuilder() noexcept;

class TzkSqlStatement : public TzkServerStatement {
 public:
  TzkSqlStatement(TzkSqlEngine& engine, TzkServerDatabase& database, uint32_t timeout);
  ~TzkSqlStatement() override;

  void Close() noexcept override;

  // nullptr once the engine stopped or was freed while the statement
  // lives on with its owner (the statement then answers 12289).
  TzkSqlEngine* Engine() const noexcept { return engine_; }
  TzkServerDatabase& ServerDatabase() const noexcept { return database_; }
  TzkSqlBlock* Block() const noexcept { return block_.get(); }
  const TzkWideString& StatementText() const noexcept { return statementText_; }
  TzkSqlStatement* Older() const noexcept { return older_; }
  TzkSqlStatement* Newer() const noexcept { return newer_; }

 protected:
  [[nodiscard]] TzkErrorCode InternalPrepare(int32_t language, std::string_view text, TStream* reply) override;
  [[nodiscard]] TzkErrorCode InternalExec(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                          TStream* reply) override;
  [[nodiscard]] TzkErrorCode InternalSetParams(TzkSqlParamList& params, TStream* reply) override;
  [[nodiscard]] TzkErrorCode InternalGetParams(TzkSqlParamList& params, TStream* reply) override;

 private:
  friend class TzkSqlEngine;
  TzkSqlDatabaseProxy& EnsureProxy();
  void FreeRequest() noexcept;
  void ParseText(TzkWideString text);
  // Language 1: the stored procedure of that name with one argument slot
  // per parameter.
  void PrepareStoredProc(const std::string& name);
  void PrepareBlock();
  // The statement options, read once per prepare (the statement's own
  // properties, else its parents').
  void ReadStatementOptions();
  // The variables DECLAREd anywhere in the request, gathered once after
  // each prepare.
  const std::vector<TzkSqlVariableName>& CollectVariables();
  TzkServerSession& CheckedSession() const;
  [[nodiscard]] TzkErrorCode ExecRequest(TzkServerObjectPtr<TzkAbstractCursor>& cursor, uint8_t openMode,
                                         TStream* reply);
  TzkSqlEngine& CheckedEngine() const;
  void WriteExecReply(TStream& reply, TzkAbstractCursor* cursor, bool live, int32_t rowsAffected, int32_t rowsRead);

  TzkSqlEngine* engine_;
  TzkServerDatabase& database_;
  // ---- list links (under the engine's statement lock) ----
  TzkSqlStatement* older_ = nullptr;
  TzkSqlStatement* newer_ = nullptr;
  // The arena of the parsed tree's nodes (TzkSqlNodeArena): released after
  // the block, its chunks go whole once the last of its nodes is freed.
  TzkSqlNodeArenaHold arena_;
  // The request tree refers to the token list: the block is freed first.
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TzkSqlBlock> block_;
  std::unique_ptr<TzkSqlCREATEPROC> procedure_;
  TzkRef<TzkTypedVariantList> arguments_;
  std::vector<TzkSqlVariableName> variables_;
  bool variablesCollected_ = false;
  // Whether the text parsed last has a DECLARE word: a request without one
  // declares no variable, and its tree is not walked for them.
  bool mayDeclare_ = true;
  // The root nodes of block_ that new parameter values reach, found by a
  // walk of the whole tree; walked again once the block or the roots'
  // shape (TzkSqlRootNode::ShapeGeneration) changed.
  std::vector<TzkSqlRootNode*> paramRoots_;
  const TzkSqlBlock* paramRootsBlock_ = nullptr;
  uint64_t paramRootsShape_ = 0;
  // A procedure's argument is decoded into its place here and copied into
  // the argument list (a request's parameter is decoded into the block's
  // slot itself): a short text keeps its buffer across executions, so
  // setting the arguments of a repeated call allocates only when a text
  // outgrows the last (anything else is let go after the copy).
  std::vector<TzkVariant> paramScratch_;
  TzkWideString statementText_;
  TzkSqlDatabaseProxy* proxy_ = nullptr;
  // PRIORITY_REDUCTION_TIMEOUT in milliseconds as of the last prepare (0:
  // never reduce).
  uint32_t priorityReduction_ = 0;
};

// Library start-up step: the filter and CHECK statement factories (each
// only into an empty slot), the component class, the condition-references
// hook; the end undoes them, clearing a slot only while it holds ours.
void zksqlRegisterEngine();
void zksqlUnregisterEngine() noexcept;

// ---- SQL filters and CHECK constraints ----------------------------------------------------

// A failure reading a BLOB column for a CHECK condition, with the cursor's
// code.
class EzkSqlCheckStatementException : public EzkBaseException {
 public:
  using EzkBaseException::EzkBaseException;
  const char* ClassName() const noexcept override { return "EzkSqlCheckStatementException"; }
};

// The wrapped condition "SELECT * FROM x WHERE " + condition + ";" (the
// prefix is 22 characters, so positions of messages on the first line are
// 22 greater than in the condition as written), scanned, parsed and built.
// The token list goes to the caller, who frees it after the request.
// Failures are plain exceptions with the scanner's or parser's message;
// tokenizer and parser are freed on every path.
std::unique_ptr<TzkSqlBlock> zkParseConditionText(std::u16string_view condition, std::unique_ptr<TTokenList>& tokens);
inline constexpr size_t zkSqlConditionPrefixLength = 22;

// The SQL filter of a cursor: the record passes when the condition is TRUE.
class TzkSqlFilterStatement : public TzkBaseSqlFilterStatement {
 public:
  // Raises the parser's messages, and "The statement "%s" cannot be used
  // as a stand-alone SQL filter statement" for a condition that is no
  // stand-alone filter.
  TzkSqlFilterStatement(IzkFieldsSource* fieldsSource, std::u16string_view condition);
  ~TzkSqlFilterStatement() override;
  bool Match() override;

 private:
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TzkSqlBlock> block_;
  std::unique_ptr<TzkSqlContext> context_;
};

// A CHECK condition: passes unless the condition is FALSE.
class TzkSqlCheckStatement : public TzkBaseSqlCheckStatement {
 public:
  TzkSqlCheckStatement(const TzkFieldsDescriptor& fields, std::u16string_view condition, TzkAbstractCursor* cursor,
                       const TzkFieldDescriptor* field, const TzkBlobFieldReader& blobReader);
  ~TzkSqlCheckStatement() override;
  // BLOB columns can be read when a cursor was given.
  bool SupportsBlobs() const override;
  // Read failures raise EzkSqlCheckStatementException with the code.
  void ReadBlobField(const TzkFieldDescriptor& field, bool old, TzkVariant& value, TzkBlobNumber blobNumber) override;
  bool Check() override;

 private:
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TzkSqlBlock> block_;
  std::unique_ptr<TzkSqlContext> context_;
};

// Whether the CHECK condition refers to the table (or to that column of
// it): compiled on the proxy, answered by the request's ReferencesTable /
// ReferencesColumn. The placeholder table of the wrapped text is no
// reference. A condition that does not compile refers to nothing.
bool zkSqlCheckConditionReferences(TzkSqlDatabaseProxy& database, std::u16string_view condition,
                                   std::string_view table, std::string_view column);
