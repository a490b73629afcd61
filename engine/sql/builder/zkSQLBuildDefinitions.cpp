// Views, triggers, the drops of routines, triggers and views, and the
// script statements ASSERT, TRY and SIGNAL.
#include "zkSQLBuildInternal.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlPSM.h"
#include "zksqlTableExp.h"
#include "zksqlViews.h"

namespace {

[[noreturn]] void NotYet(const char* what) { throw Exception(std::string("Builder: not supported yet: ") + what); }

}  // namespace

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateRoutine(int32_t createToken, int32_t node,
                                                                      TzkSqlNode* parent) {
  const int32_t production = ProductionOf(node);
  if (production == ZK_PROD("create_procedure")) return BuildCreateProcedure(createToken, node, parent);
  if (production == ZK_PROD("create_function")) return BuildCreateFunction(createToken, node, parent);
  if (production == ZK_PROD("create_view")) return BuildCreateView(createToken, node, parent);
  return BuildCreateTrigger(createToken, node, parent);
}

// ---- Views -------------------------------------------------------------------------------------

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateView(int32_t createToken, int32_t node,
                                                                   TzkSqlNode* parent) {
  // VIEW name [ "." name ] opt_column_list description AS query_expression
  TLevel level(*this, FirstTokenOf(node));
  auto view = std::make_unique<TzkSqlCREATEVIEW>(parent);
  TKids kids(*this, node);
  kids.Skip();  // VIEW
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  view->SetNameToken(name);
  view->SetDatabaseNameToken(database);
  TKids columns(*this, kids.Take());
  if (columns.Accept(ZK_KIND("("))) view->Columns = BuildColumnNameList(columns.Take(), view.get());
  TKids description(*this, kids.Take());
  if (description.Accept(ZK_KIND("DESCRIPTION"))) view->SetDescriptionToken(description.Token());
  kids.Skip();  // AS
  const int32_t query = kids.Take();
  view->Query = BuildQueryExpression(query, view.get());
  // A view's text is 8-bit, through the default code page as token texts
  // are: a character it cannot hold is refused with its position.
  view->SourceText = zkWideToAnsiChecked(TextThroughNext(createToken, query), GetTokenPosText(Token(createToken)));
  return view;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDropView(bool ifExists, const TToken* name,
                                                                 const TToken* database, TzkSqlNode* parent) {
  auto drop = std::make_unique<TzkSqlDROPVIEW>(parent);
  drop->IfExists = ifExists;
  drop->SetNameToken(name);
  drop->SetDatabaseNameToken(database);
  return drop;
}

// ---- Triggers and the drops of routines --------------------------------------------------------

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateTrigger(int32_t, int32_t, TzkSqlNode*) {
  NotYet("CREATE TRIGGER");
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDropRoutine(int32_t, TzkSqlNode*) { NotYet("DROP ROUTINE"); }

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDropTrigger(bool, const TToken*, const TToken*, TzkSqlNode*) {
  NotYet("DROP TRIGGER");
}

// ---- ASSERT, TRY and SIGNAL --------------------------------------------------------------------

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildAssert(int32_t, TzkSqlNode*) { NotYet("ASSERT"); }
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildTry(int32_t, TzkSqlNode*) { NotYet("TRY"); }
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildSignal(int32_t, TzkSqlNode*) { NotYet("SIGNAL"); }
