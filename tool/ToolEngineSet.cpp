/*
 * Builds and tears down one window's chain of engine components, which are linked by raw pointers.
 * The SQL engine comes from a process-wide atomic factory pointer that is read once per set, so
 * installing another factory changes only sets built later. OpenFolder chooses the directory that
 * later Execute calls work on.
 */
#include "ToolEngineSet.h"

#include <atomic>

namespace {

std::atomic<TzkToolSqlEngineFactory> gSqlEngineFactory{nullptr};

}  // namespace

TzkToolSqlEngineFactory zkSetToolSqlEngineFactory(TzkToolSqlEngineFactory factory) noexcept {
  return gSqlEngineFactory.exchange(factory);
}

TzkToolEngineSet::TzkToolEngineSet() {
  // One load serves both the test and the call, so a concurrent swap cannot slip a null in
  // between. An installed factory must return a component, as the result is used at once.
  if (const TzkToolSqlEngineFactory factory = gSqlEngineFactory.load()) {
    sqlEngine_ = factory();
    sqlEngine_->SetName("zkSqlEngine1");
  }
  serverEngine_ = TComponent::Create<TzkServerEngine>();
  serverEngine_->SetName("zkServerEngine1");
  serverEngine_->SetTableExtension("zk1");
  serverEngine_->SetOptions(0);
  serverEngine_->SetSqlEngine(sqlEngine_.get());
  session_ = TComponent::Create<TzkSession>();
  session_->SetName("zkSession1");
  session_->SetServerEngine(serverEngine_.get());
  database_ = TComponent::Create<TzkDatabase>();
  database_->SetName("zkDatabase1");
  database_->SetSession(session_.get());
  table_ = TComponent::Create<TzkTable>();
  table_->SetName("zkTable1");
  table_->SetDatabase(database_.get());
  query_ = TComponent::Create<TzkQuery>();
  query_->SetName("zkQuery1");
  query_->SetDatabase(database_.get());
  query_->SetTimeout(100000);
  dataSource_ = TComponent::Create<TDataSource>();
  dataSource_->SetName("DataSource1");
}

TzkToolEngineSet::~TzkToolEngineSet() {
  // The grid's source lets go of the table first; the engine stops before
  // its SQL engine is freed.
  dataSource_.reset();
  query_.reset();
  table_.reset();
  database_.reset();
  session_.reset();
  serverEngine_.reset();
  sqlEngine_.reset();
}

void TzkToolEngineSet::OpenFolder(const std::string& path) {
  table_->Close();
  database_->Deactivate();
  database_->SetAliasPath(path);
  database_->Activate();
}

void TzkToolEngineSet::Execute(const std::string& text) {
  query_->SetSQL(text);
  query_->ExecSQL();
}
