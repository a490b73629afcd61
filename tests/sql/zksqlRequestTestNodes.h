// Fixtures of the request tests: a database link over a real server
// database (session, transaction context, properties), an SQL statement
// object whose properties a request reads, and statement nodes that return
// a code, raise, claim DDL, take a transaction role or count their calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zkllComponent.h"
#include "zksqlBlock.h"
#include "zksqlFieldProxy.h"
#include "zksqlContext.h"
#include "zksqlDatabaseLink.h"
#include "zksqlNodeStream.h"
#include "zksqlProxyExceptions.h"
#include "zksqlStartup.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerSession.h"
#include "zksrServerTransContext.h"

// The link over the server database: transactions through its transaction
// context, temporary tables as a set of names the test statements fill.
class TzkSqlTestDatabaseLink final : public IzkSqlDatabaseLink {
 public:
  // Keeps plain references and has no destructor work of its own, so the session and database must
  // outlive its use but not the object itself.
  TzkSqlTestDatabaseLink(TzkServerSession& session, TzkAbstractDatabase& database)
      : session_(session), database_(database) {}

  // Just a stored flag: starting, committing or rolling back here does not change it, so the
  // caller has to set it, as the test statement's Execute does.
  bool InExplicitTransaction() const override { return explicit_; }
  void SetExplicitTransaction(bool on) override { explicit_ = on; }
  // As the database proxy does: never fail-safe; an ATOMIC block asks for
  // an implicit level, not a snapshot.
  TzkErrorCode StartTransaction(bool snapshot, bool implicit) override {
    // Counts attempts, so a start that is made to fail is included.
    ++starts;
    // Setting failStarts to n makes the next n starts return an error without reaching the
    // transaction context; later ones go through.
    if (failStarts > 0) {
      --failStarts;
      return 12289;
    }
    return Context().InternalStartTransaction(false, snapshot, implicit, false);
  }
  void Commit() override {
    ++commits;
    const TzkErrorCode code = Context().InternalCommit();
    // The interface has no return code here, so a failure must travel as an exception. The call
    // has already been counted by then.
    if (code != 0) throw EzkSqlDatabaseProxyException(code);
  }
  void Rollback() override {
    ++rollbacks;
    // Without a transaction this is a quiet no-op, though it still shows in the rollback count.
    if (Level() < 0) return;
    const TzkErrorCode code = Context().InternalRollback();
    if (code != 0) throw EzkSqlDatabaseProxyException(code);
  }
  void DropTemporaryTables() override {
    ++drops;
    tempTables.clear();
  }
  TzkErrorCode ClearPasswords() override { return session_.InternalClearPasswords(); }
  TzkErrorCode AddPassword(std::string_view password) override { return session_.InternalAddPassword(password); }
  TzkErrorCode RemovePassword(std::string_view password) override {
    return session_.InternalRemovePassword(password);
  }
  TzkAbstractDatabase* ServerDatabase() const override { return &database_; }
  TzkAbstractTransContext* ServerTransContext() const override { return database_.GetTransContext(); }
  TzkAbstractSession* ServerSession() const override { return &session_; }

  TzkErrorCode GetTransactionLevel(int32_t& level) override { return Context().InternalGetTransactionLevel(level); }

  // The cast is unchecked: the database must be one whose context is a TzkServerTransContext.
  TzkServerTransContext& Context() const { return static_cast<TzkServerTransContext&>(*database_.GetTransContext()); }
  // The transaction level, -1 without a transaction.
  int32_t Level() const {
    int32_t level = 0;
    // Any error code reads as -1, so level 0 means one open transaction and not none.
    return Context().InternalGetTransactionLevel(level) == 0 ? level : -1;
  }

  int starts = 0, commits = 0, rollbacks = 0, drops = 0, failStarts = 0;
  std::set<std::string> tempTables;

 private:
  TzkServerSession& session_;
  TzkAbstractDatabase& database_;
  bool explicit_ = false;
};

// The SQL statement object of a request: only its properties matter here.
class TzkSqlTestStatementObject final : public TzkAbstractStatement {
 public:
  TzkSqlTestStatementObject(TzkAbstractDatabase* database, uint32_t timeout)
      : TzkAbstractStatement(database, timeout) {}
  // This and the other operations return an error, so a request that went through this object
  // instead of its own nodes would not succeed.
  TzkErrorCode Prepare(int32_t, std::string_view, TStream*) override { return 12289; }
  TzkErrorCode Exec(TzkServerObjectPtr<TzkAbstractCursor>&, uint8_t, TStream*) override { return 12289; }
  TzkErrorCode SetParams(TzkSqlParamList&, TStream*) override { return 12289; }
  TzkErrorCode GetParams(TzkSqlParamList&, TStream*) override { return 12289; }
};

// A statement whose behaviour the test sets: its Execute calls `action`
// (when set) and returns `result`; it counts its calls.
class TzkSqlTestStatement : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  explicit TzkSqlTestStatement(TzkSqlNode* parent) : TzkSqlRootNode(parent) {}

  void Prepare(bool preliminary, TzkSqlContext*) override {
    ++prepares;
    lastPreliminary = preliminary;
  }
  // Runs in a fixed order: count, action, transaction role, row counts, then the exception or the
  // result. A test can therefore raise or return an error after the role has already taken effect.
  TzkErrorCode Execute(TzkSqlContext* context, bool&, TzkAbstractCursor*&, int32_t& rowsRead,
                       int32_t& rowsAffected) override {
    ++executes;
    // Comes first and gets the statement itself, so an action may still change the role, result,
    // row counts or raise flag of the same call.
    if (action) action(*this, context);
    IzkSqlDatabaseLink* database = GetDatabase();
    switch (role) {
      case TzkSqlTransactionRole::Begin:
        // The explicit flag is set only when the start succeeds; a failed start leaves it as it
        // was.
        if (database->StartTransaction(false, false) == 0) database->SetExplicitTransaction(true);
        break;
      case TzkSqlTransactionRole::Commit:
        // A failing commit throws, so the flag keeps its value and the row counts are not written.
        database->Commit();
        database->SetExplicitTransaction(false);
        break;
      case TzkSqlTransactionRole::Rollback:
        database->Rollback();
        database->SetExplicitTransaction(false);
        break;
      case TzkSqlTransactionRole::None:
        break;
    }
    rowsRead = read;
    rowsAffected = affected;
    // Thrown after both row counts are stored through the references, so the caller's variables
    // already hold them.
    if (raise) throw Exception("statement failed");
    return result;
  }
  bool IsDDL() override { return ddl; }
  bool ClosesPreviousStatements() override { return closesPrevious; }
  TzkSqlTransactionRole TransactionRole() const noexcept override { return role; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  // Reports a change for simplifySteps passes and marks each in the name: with 2 steps, S becomes
  // S' and then S'', and the third pass returns false.
  bool Simplify() override {
    if (simplifySteps == 0) return false;
    --simplifySteps;
    name += "'";
    return true;
  }
  void Unprepare() override { ++unprepares; }
  // Copies the name alone. A clone therefore starts with default role, result and flags, no action
  // and zeroed counters.
  void Assign(const TzkSqlNode& source) override {
    const auto& other = AssignSource<TzkSqlTestStatement>(source);
    name = other.name;
  }
  std::unique_ptr<TzkSqlNode> Clone(TzkSqlNode* parent) const override {
    auto copy = std::make_unique<TzkSqlTestStatement>(parent);
    copy->Assign(*this);
    return copy;
  }
  bool Equals(const TzkSqlNode& other) const override {
    // The class check has to come first, since the cast is valid only for a node of this class.
    return &other.ClassInfo() == &ClassInfo() && static_cast<const TzkSqlTestStatement&>(other).name == name;
  }
  // Widens char by char, so names should stay plain ASCII.
  void EmitSQL(TzkWideString& text) const override { text.assign(name.begin(), name.end()); }
  // Reports itself `reportedNodes` times (a statement of that many nodes).
  void EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) override {
    for (int i = 0; i < reportedNodes; ++i) callback(userData, this, data);
  }

  std::string name = "S";
  // May be empty; Execute tests it before calling.
  std::function<void(TzkSqlTestStatement&, TzkSqlContext*)> action;
  TzkErrorCode result = 0;
  TzkSqlTransactionRole role = TzkSqlTransactionRole::None;
  int32_t read = 0, affected = 0;
  int simplifySteps = 0;  // negative: every pass reports a change
  int reportedNodes = 1;
  int executes = 0, prepares = 0, unprepares = 0;
  bool raise = false, ddl = false, closesPrevious = false, lastPreliminary = false;
};

// A test statement whose columns are the fields of one table proxy (none
// resolve while `table` is unset).
class TzkSqlTableTestRoot : public TzkSqlTestStatement {
 public:
  using TzkSqlTestStatement::TzkSqlTestStatement;
  TzkSqlFieldProxy* ResolveColumn(TzkSqlContext*, bool, const std::string&, const std::string& name,
                                  const std::string&, TzkSqlNode*, int32_t, bool& outer, bool) override {
    // Written on both paths, so the caller has a defined value even when no column is found.
    outer = false;
    return table ? table->FieldByName(name) : nullptr;
  }
  // Not owned; it must stay alive as long as columns are resolved through this root.
  TzkSqlTableProxy* table = nullptr;
};

// Inline with a local static gives one object across all the test files that include this header,
// which matters because Equals compares class infos by address.
inline const TzkSqlNode::TClass& TzkSqlTestStatement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTestStatement", &TzkSqlRootNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTestStatement>);
  return info;
}

// A started SQL library and server engine with one session and a database
// over a fresh folder, and a request root bound to the link.
class SqlRequestTest : public ::testing::Test {
 protected:
  // EXPECT only records a failure here and the body runs on, as a fatal assertion cannot be used
  // in a constructor.
  SqlRequestTest() {
    folder_ = std::filesystem::temp_directory_path() /
              ("zksql_request_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an aborted run of the same test may have left behind, so the database starts
    // empty.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    engine_->SetName("Engine");
    engine_->SetMaxRAM(16);
    engine_->SetTempStoreSize(0);
    // Activated last, after the name and the memory settings are in place.
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    EXPECT_EQ(0, engine_->OpenSession(session, "", 0, "", ""));
    // The engine hands out the abstract type; release passes the reference on, so it is held once
    // and not dropped twice.
    session_.reset(static_cast<TzkServerSession*>(session.release()));
    EXPECT_EQ(0, session_->OpenDatabase(database_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr,
                                        folder_.string()));
    link_ = std::make_unique<TzkSqlTestDatabaseLink>(*session_, *database_);
    statementObject_ = zkMakeServerObject<TzkSqlTestStatementObject>(database_.get(), 0u);
    block_.SetStatementObject(statementObject_.get());
  }
  ~SqlRequestTest() override {
    // An open transaction is rolled back while its database and session still exist.
    if (link_ && link_->Level() >= 0) link_->Context().RollbackAll();
    // Torn down in reverse order of creation, each object before the one it was made from; the
    // folder goes last.
    statementObject_.reset();
    database_.reset();
    session_.reset();
    engine_.reset();
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  TzkSqlTestStatement& Add(std::string name) { return AddTo(block_, std::move(name)); }
  static TzkSqlTestStatement& AddTo(TzkSqlStatementBlock& block, std::string name) {
    auto statement = std::make_unique<TzkSqlTestStatement>(&block);
    statement->name = std::move(name);
    // Taken before the move, which empties the pointer. The node itself stays where it is on the
    // heap, so the reference remains usable while the block keeps the statement.
    TzkSqlTestStatement& ref = *statement;
    block.AddStatement(std::move(statement));
    return ref;
  }
  TzkErrorCode Run() {
    block_.SetDatabase(link_.get());
    bool live = false;
    // A non-null marker that is never dereferenced here: a test can tell from cursor_ whether
    // Execute wrote the cursor. The -1 counts serve the same way.
    TzkAbstractCursor* cursor = reinterpret_cast<TzkAbstractCursor*>(this);
    affected_ = -1;
    read_ = -1;
    const TzkErrorCode code = block_.Execute(&context_, live, cursor, affected_, read_);
    cursor_ = cursor;
    return code;
  }
  // For tests that expect a failure: an Exception gives its message, and a normal return gives a
  // fixed text no matter what code Run returned.
  std::string RunMessage() {
    try {
      (void)Run();
    } catch (const Exception& e) {
      return e.Message();
    }
    return "(no exception)";
  }

  // Declared first so that the library is started before the other members are built and is shut
  // down after they are gone.
  TzkSqlStarted sql_;
  std::filesystem::path folder_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> database_;
  TzkServerObjectPtr<TzkSqlTestStatementObject> statementObject_;
  std::unique_ptr<TzkSqlTestDatabaseLink> link_;
  TzkSqlBlock block_;
  TzkSqlContext context_{nullptr, 45000.5};
  TzkAbstractCursor* cursor_ = nullptr;
  int32_t affected_ = 0, read_ = 0;
};
