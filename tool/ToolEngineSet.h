// The embedded engine set that a window of the tool owns: a server engine
// (table extension "zk1", no options) linked to an SQL engine, a session on
// it, a database on the session, a table and a query on the database and a
// data source for a grid. Each window has its own set, so several
// independent engines live in one process.
//
// The SQL engine comes from a process-wide factory that the program installs
// at start (tool/main); the tests install a scripted one. Without a factory
// the server engine has no SQL engine and every statement fails with the
// engine's "An SQL Engine is required".
#pragma once

#include "zkdb.h"
#include "zkllComponent.h"
#include "zkplDB.h"
#include "zksrServerEngine.h"
#include "zksrSqlEngineBase.h"

// Makes the SQL engine component of one engine set (statement logging off).
using TzkToolSqlEngineFactory = TzkComponentPtr<TzkBaseSqlEngine> (*)();
// Installs `factory` (nullptr: none); returns the one installed before.
TzkToolSqlEngineFactory zkSetToolSqlEngineFactory(TzkToolSqlEngineFactory factory) noexcept;

class TzkToolEngineSet {
 public:
  TzkToolEngineSet();
  ~TzkToolEngineSet();
  TzkToolEngineSet(const TzkToolEngineSet&) = delete;
  TzkToolEngineSet& operator=(const TzkToolEngineSet&) = delete;

  TzkServerEngine& ServerEngine() noexcept { return *serverEngine_; }
  // nullptr without a factory.
  TzkBaseSqlEngine* SqlEngine() noexcept { return sqlEngine_.get(); }
  TzkSession& Session() noexcept { return *session_; }
  TzkDatabase& Database() noexcept { return *database_; }
  TzkTable& Table() noexcept { return *table_; }
  TzkQuery& Query() noexcept { return *query_; }
  TDataSource& DataSource() noexcept { return *dataSource_; }

  // Closes the table, deactivates the database, points it at `path` and
  // activates it (the database trims the path and drops one trailing
  // separator).
  void OpenFolder(const std::string& path);
  // Puts `text` into the query's SQL and executes it.
  void Execute(const std::string& text);

 private:
  // Declared in the order of creation; freed in reverse.
  TzkComponentPtr<TzkBaseSqlEngine> sqlEngine_;
  TzkComponentPtr<TzkServerEngine> serverEngine_;
  TzkComponentPtr<TzkSession> session_;
  TzkComponentPtr<TzkDatabase> database_;
  TzkComponentPtr<TzkTable> table_;
  TzkComponentPtr<TzkQuery> query_;
  TzkComponentPtr<TDataSource> dataSource_;
};
