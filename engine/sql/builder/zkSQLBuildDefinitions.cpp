// Views, triggers, the drops of routines, triggers and views, and the
// script statements ASSERT, TRY and SIGNAL.
#include "zkSQLBuildInternal.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlPSM.h"
#include "zksqlTableExp.h"
#include "zksqlViews.h"

// Builds the nodes for views and triggers, for dropping them and routines, and for the ASSERT, TRY
// and SIGNAL statements. BuildCreateRoutine passes procedures and functions on, takes views
// itself, and treats every other production as a trigger, so a new kind of CREATE needs its test
// before the last return. Views and triggers also keep their source text, cut from the CREATE
// token through the end of their query or body. The drop builders for views and triggers get names
// that were already read, while the routine drop reads its own words.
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
  // The column list and the description are both nodes that may be empty. Each has to be taken in
  // turn even then, or the cursor would not stand on AS afterwards.
  TKids columns(*this, kids.Take());
  if (columns.Accept(ZK_KIND("("))) view->Columns = BuildColumnNameList(columns.Take(), view.get());
  TKids description(*this, kids.Take());
  if (description.Accept(ZK_KIND("DESCRIPTION"))) view->SetDescriptionToken(description.Token());
  kids.Skip();  // AS
  // The node index is kept because it is used twice: to build the query and to tell where the
  // stored text ends.
  const int32_t query = kids.Take();
  view->Query = BuildQueryExpression(query, view.get());
  // A view's text is 8-bit, through the default code page as token texts
  // are: a character it cannot hold is refused with its position.
  view->SourceText = zkWideToAnsiChecked(TextThroughNext(createToken, query), GetTokenPosText(Token(createToken)));
  return view;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDropView(bool ifExists, const TToken* name,
                                                                 const TToken* database, TzkSqlNode* parent) {
  // The caller has already read IF EXISTS and the qualified name, so nothing is left to parse and
  // the values are only stored.
  auto drop = std::make_unique<TzkSqlDROPVIEW>(parent);
  drop->IfExists = ifExists;
  drop->SetNameToken(name);
  drop->SetDatabaseNameToken(database);
  return drop;
}

// ---- Triggers and the drops of routines --------------------------------------------------------

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateTrigger(int32_t createToken, int32_t node,
                                                                      TzkSqlNode* parent) {
  // TRIGGER name [ "." name ] ( BEFORE | AFTER ) event { "," event } ON name
  //   [ REFERENCING ( OLD | NEW ) [ ROW ] [ AS ] name ... ] description [ AS ]
  //   [ FOR EACH ROW ] [ WHEN "(" search_condition ")" ] routine_body
  TLevel level(*this, FirstTokenOf(node));
  auto trigger = std::make_unique<TzkSqlCREATETRIGGER>(parent);
  TKids kids(*this, node);
  kids.Skip();  // TRIGGER
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  trigger->SetNameToken(name);
  trigger->SetDatabaseNameToken(database);
  // Both branches consume one word: Accept takes AFTER, and otherwise the comma expression skips
  // BEFORE and then yields its value.
  trigger->Timing = kids.Accept(ZK_KIND("AFTER")) ? zkSqlTriggerAfter : (kids.Skip(), zkSqlTriggerBefore);
  // Events are collected as bits until ON is consumed. For INSERT, UPDATE OF a ON t the rounds set
  // the insert bit, skip the comma, set the update bit and store the list holding a, and then ON
  // ends the loop.
  while (!kids.Accept(ZK_KIND("ON"))) {
    if (kids.Accept(ZK_KIND("INSERT"))) {
      trigger->Events |= zkSqlTriggerOnInsert;
    } else if (kids.Accept(ZK_KIND("UPDATE"))) {
      trigger->Events |= zkSqlTriggerOnUpdate;
      // A later UPDATE OF replaces an earlier one.
      if (kids.Accept(ZK_KIND("OF"))) trigger->UpdateOf = BuildColumnNameList(kids.Take(), trigger.get());
    } else if (kids.Accept(ZK_KIND("DELETE"))) {
      trigger->Events |= zkSqlTriggerOnDelete;
    } else {
      kids.Skip();  // ","
    }
  }
  trigger->SetTargetToken(LeafToken(kids.Take()));
  if (kids.Accept(ZK_KIND("REFERENCING"))) {
    // A later name of a kind replaces an earlier one.
    while (kids.AtToken(ZK_KIND("OLD")) || kids.AtToken(ZK_KIND("NEW"))) {
      // The choice is remembered because the optional words ROW and AS may stand between OLD or
      // NEW and the alias.
      const bool old = kids.Accept(ZK_KIND("OLD"));
      if (!old) kids.Skip();
      kids.Accept(ZK_KIND("ROW"));
      kids.Accept(ZK_KIND("AS"));
      const TToken* alias = LeafToken(kids.Take());
      if (old)
        trigger->SetOldReferenceToken(alias);
      else
        trigger->SetNewReferenceToken(alias);
    }
  }
  TKids description(*this, kids.Take());
  if (description.Accept(ZK_KIND("DESCRIPTION"))) trigger->Description = GetTokenUnquotedText(description.Token());
  // AS is optional and leaves no trace in the node; it is consumed so that the tests for FOR and
  // WHEN see the right word.
  kids.Accept(ZK_KIND("AS"));
  if (kids.Accept(ZK_KIND("FOR"))) {
    kids.Skip();  // EACH
    kids.Skip();  // ROW
  }
  if (kids.Accept(ZK_KIND("WHEN"))) {
    kids.Skip();  // "("
    trigger->When = BuildCondition(kids.Take(), trigger.get());
    kids.Skip();  // ")"
  }
  // The index serves both the body builder and the end of the source text, just as the query does
  // for a view.
  const int32_t body = kids.Take();
  trigger->Body = BuildRoutineBody(body, trigger.get());
  // The text is stored as TextThroughNext gives it, without the conversion to the 8-bit code page
  // that a view's text goes through.
  trigger->SourceText = TextThroughNext(createToken, body);
  return trigger;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDropRoutine(int32_t node, TzkSqlNode* parent) {
  // ( ROUTINE | PROCEDURE | FUNCTION ) if_exists name [ "." name ] [ RESTRICT ] [ NORESTRICT ]
  auto drop = std::make_unique<TzkSqlDROPROUTINE>(parent);
  TKids kids(*this, node);
  // Each branch consumes the object word: the two Accept calls take theirs, and the last one skips
  // ROUTINE.
  drop->Kind = kids.Accept(ZK_KIND("PROCEDURE")) ? zkDropProcedure
               : kids.Accept(ZK_KIND("FUNCTION")) ? zkDropFunction
                                                  : (kids.Skip(), zkDropRoutine);
  drop->IfExists = TKids(*this, kids.Take()).More();
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  drop->SetNameToken(name);
  drop->SetDatabaseNameToken(database);
  // With both words present the second test wins, so RESTRICT NORESTRICT ends as false. With
  // neither, Restrict keeps the value the node was created with.
  if (kids.Accept(ZK_KIND("RESTRICT"))) drop->Restrict = true;
  if (kids.Accept(ZK_KIND("NORESTRICT"))) drop->Restrict = false;
  return drop;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDropTrigger(bool ifExists, const TToken* name,
                                                                    const TToken* database, TzkSqlNode* parent) {
  auto drop = std::make_unique<TzkSqlDROPTRIGGER>(parent);
  drop->IfExists = ifExists;
  drop->SetNameToken(name);
  drop->SetDatabaseNameToken(database);
  return drop;
}

// ---- ASSERT, TRY and SIGNAL --------------------------------------------------------------------

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildAssert(int32_t node, TzkSqlNode* parent) {
  // ASSERT TABLE name "=" TABLE name [ IGNORE ORDER ]
  auto assertion = std::make_unique<TzkSqlAssertion>(parent);
  TKids kids(*this, node);
  // The fixed words carry no data and are skipped by count, so these skips have to match the
  // grammar line word for word.
  kids.Skip();  // ASSERT
  kids.Skip();  // TABLE
  assertion->SetFirstToken(LeafToken(kids.Take()));
  kids.Skip();  // "="
  kids.Skip();  // TABLE
  assertion->SetSecondToken(LeafToken(kids.Take()));
  // IGNORE alone decides the flag; ORDER always follows it in the grammar and adds nothing.
  assertion->IgnoreOrder = kids.Accept(ZK_KIND("IGNORE"));
  return assertion;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildTry(int32_t node, TzkSqlNode* parent) {
  // TRY statement_list CATCH search_condition [ statement_list ] { CATCH ... } END
  TLevel level(*this, FirstTokenOf(node), 2);  // the statement and its phrases
  auto statement = std::make_unique<TzkSqlTRY>(parent);
  TKids kids(*this, node);
  kids.Skip();  // TRY
  statement->Block = BuildStatementList(kids.Take(), statement.get());
  // Each round reads one CATCH phrase, and the loop ends at END. Phrases are added in text order.
  while (kids.Accept(ZK_KIND("CATCH"))) {
    auto phrase = std::make_unique<TzkSqlCatchBlock>(statement.get());
    phrase->Condition = BuildCondition(kids.Take(), phrase.get());
    // The statement list may be missing, in which case the next kid is another CATCH or END and
    // Block is left unset.
    if (kids.AtProduction(ZK_PROD("statement_list"))) phrase->Block = BuildStatementList(kids.Take(), phrase.get());
    statement->AddCatch(std::move(phrase));
  }
  return statement;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildSignal(int32_t node, TzkSqlNode* parent) {
  // SIGNAL simple_expression
  TLevel level(*this, FirstTokenOf(node));
  // SIGNAL is represented by the TzkSqlTHROW node, whose value may be any simple expression.
  auto signal = std::make_unique<TzkSqlTHROW>(parent);
  TKids kids(*this, node);
  kids.Skip();
  signal->Value = BuildExpression(kids.Take(), signal.get());
  return signal;
}
