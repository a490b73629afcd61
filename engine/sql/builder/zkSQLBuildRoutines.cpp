// Procedural statements (DECLARE, SET, IF, WHILE, REPEAT, LEAVE, ITERATE,
// RETURN) and the definitions of functions and procedures with their
// stored texts.
#include "zkSQLBuildInternal.h"
#include "zkllSysUtils.h"
#include "zksqlCondExp.h"
#include "zksqlFieldRef.h"
#include "zksqlLiterals.h"
#include "zksqlPSM.h"
#include "zksqlTableExp.h"

namespace {

// A null token gives an empty string, so optional parts such as a database qualifier, a collation
// or a character set can be passed without a check.
std::string RoutineAnsiText(const TToken* token) { return token ? GetTokenUnquotedAnsiText(token) : std::string(); }

}  // namespace

// Builds the node for one procedural statement, chosen by the number of its grammar alternative.
// Numbers 9 to 14 have cases of their own and whatever else arrives is read as REPEAT, so the
// caller must pass only procedural alternatives. The cases walk the children strictly in written
// order, so each Skip and Take has to match the grammar: one too many or too few shifts all that
// follow.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildProcedural(int32_t node, int32_t alternative,
                                                                   TzkSqlNode* parent) {
  TLevel level(*this, FirstTokenOf(node), 2);  // the statement and its parts
  TKids kids(*this, node);
  switch (alternative) {
    case 9: {  // RETURN [ search_condition | return_query ]
      auto statement = std::make_unique<TzkSqlRETURN>(parent);
      kids.Skip();
      // A bare RETURN ends here with neither a value nor a query set.
      if (!kids.More()) return statement;
      int32_t value = kids.Take();
      if (ProductionOf(value) == ZK_PROD("search_condition")) {
        statement->Value = BuildCondition(value, statement.get());
        return statement;
      }
      // return_query = "(" return_query ")" | query_expression: the
      // parentheses go, and the query becomes SELECT * FROM ( query ).
      while (AlternativeOf(value) == 0) {
        // Each round strips one pair of parentheses by stepping from the outer return_query to the
        // inner one. For RETURN ((q)) it runs twice and stops at the return_query that holds the
        // query_expression itself.
        TKids inner(*this, value);
        inner.Skip();
        value = inner.Take();
      }
      const int32_t query = TKids(*this, value).Take();
      TLevel queryLevel(*this, FirstTokenOf(value), 4);
      auto select = std::make_unique<TzkSqlSELECT>(statement.get());
      select->SelectList = std::make_unique<TzkSqlSelectionList>(select.get());
      auto item = std::make_unique<TzkSqlSelection>(select->SelectList.get());
      item->Expression = std::make_unique<TzkSqlSimpleExpression>(item.get());
      auto term = std::make_unique<TzkSqlTerm>(item->Expression.get());
      // The star is a column factor whose field reference gets no name token.
      auto star = std::make_unique<TzkSqlFacColumn>(term.get());
      star->SetFieldRef(std::make_unique<TzkSqlFieldRef>(star.get()));
      term->AddFactor(std::move(star));
      item->Expression->AddTerm(std::move(term));
      select->SelectList->Add(std::move(item));
      // The select list was made by hand above, but FromList is used as it stands, so a new
      // TzkSqlSELECT must already own one. The table reference is created under that list first
      // and moved in afterwards; moving the pointer leaves the object where it is, so the parent
      // links of its children stay valid.
      auto from = std::make_unique<TzkSqlTableRef>(select->FromList.get());
      from->SetDerivedQuery(BuildQueryExpression(query, from.get()));
      select->FromList->Add(std::move(from));
      statement->Query = std::move(select);
      return statement;
    }
    case 10: {  // DECLARE identifier { "," identifier } data_type [ DEFAULT default_value ]
      auto statement = std::make_unique<TzkSqlDECLAREStatement>(parent);
      kids.Skip();
      std::vector<std::string> names;
      // Collects names until the data_type child comes up. DECLARE a, b INTEGER DEFAULT 1 yields
      // the names a and b, and the single type and default after them serve both.
      while (!kids.AtProduction(ZK_PROD("data_type"))) {
        if (kids.AtToken(ZK_KIND(","))) {
          kids.Skip();
          continue;
        }
        names.push_back(RoutineAnsiText(LeafToken(kids.Take())));
      }
      const TzkSqlBuiltType type = BuildDataType(kids.Take());
      // Without a DEFAULT clause this keeps its initial state, and its kind is still handed to
      // AddVariables.
      TzkSqlBuiltDefault value;
      if (kids.Accept(ZK_KIND("DEFAULT"))) value = BuildDefault(kids.Take(), statement.get());
      statement->AddVariables(names, type.Type, type.Decimals, type.Size, static_cast<uint8_t>(value.Kind),
                              std::move(value.Literal));
      return statement;
    }
    case 11: {  // SET name [ "." name ] "=" ( NULL | DEFAULT | search_condition )
      auto statement = std::make_unique<TzkSqlSETStatement>(parent);
      kids.Skip();
      const TToken* name = nullptr;
      const TToken* qualifier = nullptr;
      // For a two-part name the second part arrives in name and the first in qualifier; a one-part
      // name leaves qualifier null. SET a.b = 1 thus gives the name b with the qualifier a, and
      // the qualifier is what marks the target as a column.
      ReadQualifiedName(kids, name, qualifier);
      statement->SetNameToken(name);
      if (qualifier) {
        statement->ColumnTarget = true;
        statement->SetQualifier(RoutineAnsiText(qualifier));
      }
      kids.Skip();  // "="
      // NULL and DEFAULT are looked for as plain tokens before a condition is tried. Both set only
      // the kind and leave the statement without a value expression.
      if (kids.Accept(ZK_KIND("NULL"))) {
        statement->ValueKind = zkSetNull;
      } else if (kids.Accept(ZK_KIND("DEFAULT"))) {
        statement->ValueKind = zkSetDefault;
      } else {
        statement->ValueKind = zkSetValue;
        statement->SetValue(BuildCondition(kids.Take(), statement.get()));
      }
      return statement;
    }
    case 12:
      return std::make_unique<TzkSqlBreakStatement>(parent);
    case 13:
      return std::make_unique<TzkSqlContinueStatement>(parent);
    case 14: {  // IF c THEN l { ELSEIF c THEN l } [ ELSE l ] END IF
      auto statement = std::make_unique<TzkSqlIfStatement>(parent);
      kids.Skip();
      statement->Condition = BuildCondition(kids.Take(), statement.get());
      kids.Skip();
      statement->Then = BuildStatementList(kids.Take(), statement.get());
      // Condition and block are built in two separate statements because both draw from kids, and
      // the evaluation order of call arguments is not fixed. IF a THEN x ELSEIF b THEN y ELSE z
      // END IF gives Then = x, one pair (b, y) and Else = z; the closing END IF is left unread.
      while (kids.Accept(ZK_KIND("ELSEIF"))) {
        std::unique_ptr<TzkSqlCondExp> condition = BuildCondition(kids.Take(), statement.get());
        kids.Skip();
        std::unique_ptr<TzkSqlStatementBlock> block = BuildStatementList(kids.Take(), statement.get());
        statement->AddElseIf(std::move(condition), std::move(block));
      }
      if (kids.Accept(ZK_KIND("ELSE"))) statement->Else = BuildStatementList(kids.Take(), statement.get());
      return statement;
    }
    case 15: {  // WHILE c DO l END WHILE
      auto statement = std::make_unique<TzkSqlWHILE>(parent);
      kids.Skip();
      statement->Condition = BuildCondition(kids.Take(), statement.get());
      kids.Skip();
      statement->Body = BuildStatementList(kids.Take(), statement.get());
      return statement;
    }
    // The body is taken before the condition, the reverse of WHILE, because UNTIL follows the
    // statements in the text.
    default: {  // REPEAT l UNTIL c END REPEAT
      auto statement = std::make_unique<TzkSqlREPEAT>(parent);
      kids.Skip();
      statement->Body = BuildStatementList(kids.Take(), statement.get());
      kids.Skip();
      statement->Condition = BuildCondition(kids.Take(), statement.get());
      return statement;
    }
  }
}

// The body must not be null: its flag is read first, before the move empties the pointer. The flag
// is then set on the block that GetBody returns, not on the one passed in.
void TzkSqlTreeBuilder::SetRoutineBody(TzkSqlStoredRoutine& routine, std::unique_ptr<TzkSqlStatementBlock> body) {
  // The routine keeps a copy of the body, and a copy of a statement block
  // is never ATOMIC: the flag as written is set again.
  const bool atomic = body->Atomic();
  routine.SetBody(std::move(body));
  routine.GetBody()->SetAtomic(atomic);
}

void TzkSqlTreeBuilder::ReadCharacteristics(int32_t node, TzkSqlStoredRoutine& routine) {
  // routine_characteristics = { language_clause | deterministic_clause |
  //   ( NO SQL | CONTAINS SQL | READS SQL DATA | MODIFIES SQL DATA ) | null_call_clause }
  // A later clause of a kind replaces the earlier.
  TKids kids(*this, node);
  // A kind of clause that is not written leaves its field of the routine untouched. NO SQL
  // followed by READS SQL DATA ends as zkReadsSqlData, as both write DataAccess.
  while (kids.More()) {
    if (kids.AtNode()) {
      const int32_t clause = kids.Take();
      const int32_t production = ProductionOf(clause);
      TKids c(*this, clause);
      if (production == ZK_PROD("language_clause")) {
        c.Skip();
        // Only CLR is tested for; any other language the grammar lets through counts as SQL.
        routine.Language = c.AtToken(ZK_KIND("CLR")) ? zkLanguageClr : zkLanguageSql;
      } else if (production == ZK_PROD("deterministic_clause")) {
        // The clause is deterministic unless its first token is NOT.
        routine.Deterministic = !c.AtToken(ZK_KIND("NOT"));
      } else {
        routine.NullCall = AlternativeOf(clause) == 0 ? zkReturnsNullOnNull : zkCalledOnNull;
      }
      continue;
    }
    // The kind must be read before the skips, which move past the token that tells the four forms
    // apart.
    const int32_t kind = kids.PeekKind();
    kids.Skip();
    kids.Skip();  // SQL
    if (kind == ZK_KIND("NO")) {
      routine.DataAccess = zkNoSql;
    } else if (kind == ZK_KIND("CONTAINS")) {
      routine.DataAccess = zkContainsSql;
    } else {
      // READS and MODIFIES have a third word, the other two forms do not. Left unskipped, DATA
      // would be taken for the start of the next clause.
      kids.Skip();  // DATA
      routine.DataAccess = kind == ZK_KIND("READS") ? zkReadsSqlData : zkModifiesSqlData;
    }
  }
}

// Builds a function whose body is a compound statement, a RETURN with a condition or query, or an
// external name. The node begins at FUNCTION, so the CREATE token comes in separately as the start
// of the stored source text.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateFunction(int32_t createToken, int32_t node,
                                                                       TzkSqlNode* parent) {
  TLevel level(*this, FirstTokenOf(node));
  auto function = std::make_unique<TzkSqlCREATEFUNC>(parent);
  TKids kids(*this, node);
  kids.Skip();  // FUNCTION
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  function->SetNameToken(name);
  function->DatabaseName = RoutineAnsiText(database);
  kids.Skip();  // "("
  // [ name [ AS ] data_type { "," name [ AS ] data_type } ]
  while (!kids.AtToken(ZK_KIND(")"))) {
    if (kids.AtToken(ZK_KIND(","))) {
      kids.Skip();
      continue;
    }
    const std::string parameter = RoutineAnsiText(LeafToken(kids.Take()));
    kids.Accept(ZK_KIND("AS"));
    const TzkSqlBuiltType type = BuildDataType(kids.Take());
    function->AddParam(parameter, type.Type, nullptr, 0, type.Locale, RoutineAnsiText(type.Collation), type.CodePage,
                       RoutineAnsiText(type.CharacterSet), type.Size, type.Decimals);
  }
  kids.Skip();  // ")"
  kids.Skip();  // RETURNS
  // RETURNS TABLE sets only the flag; no result type is recorded for it.
  if (kids.Accept(ZK_KIND("TABLE"))) {
    function->ReturnsTableDeclared = true;
  } else {
    const TzkSqlBuiltType type = BuildDataType(kids.Take());
    function->SetResultType(type.Type, type.Decimals, type.Locale, RoutineAnsiText(type.Collation), type.CodePage,
                            RoutineAnsiText(type.CharacterSet), type.Size);
  }
  // The characteristics and description children are taken unconditionally, so the parse tree must
  // hold a node for each even when nothing was written. Only the content of the description node
  // is optional.
  ReadCharacteristics(kids.Take(), *function);
  TKids description(*this, kids.Take());
  if (description.Accept(ZK_KIND("DESCRIPTION"))) function->SetDescription(GetTokenUnquotedText(description.Token()));
  kids.Accept(ZK_KIND("AS"));
  if (kids.AtProduction(ZK_PROD("compound_statement"))) {
    // The text ends with the END of the body.
    const int32_t body = kids.Take();
    SetRoutineBody(*function, BuildCompound(body, function.get()));
    function->SourceText = TextThrough(createToken, Node(body).LastToken);
    return function;
  }
  // Marks the child at which the stored text ends, so both branches below must set it.
  int32_t last;
  if (kids.Accept(ZK_KIND("RETURN"))) {
    last = kids.Take();
    if (ProductionOf(last) == ZK_PROD("search_condition")) {
      function->Condition = BuildCondition(last, function.get());
    } else {
      // returned_query = "(" returned_query ")" | query_specification
      int32_t query = last;
      // Only query moves inward. last stays on the outermost node, so for RETURN ((SELECT ...))
      // the closing parentheses still count towards the source text.
      while (AlternativeOf(query) == 0) {
        TKids inner(*this, query);
        inner.Skip();
        query = inner.Take();
      }
      // The specification becomes the function's query directly, without the SELECT * FROM wrapper
      // that the RETURN statement puts around its query.
      function->Query = BuildSelect(TKids(*this, query).Take(), function.get());
    }
  } else {
    kids.Skip();  // EXTERNAL; its NAME parts are read and dropped
    last = kids.Take();
    function->External = true;
  }
  function->SourceText = TextThroughNext(createToken, last);
  return function;
}

// Follows the same path as BuildCreateFunction, but with parameter modes, no result type and a
// single kind of body. The result may be null, which the caller has to accept.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateProcedure(int32_t createToken, int32_t node,
                                                                        TzkSqlNode* parent) {
  // PROCEDURE name [ "." name ] "(" [ parameter_mode name data_type { "," ... } ] ")"
  //   routine_characteristics description [ AS ] ( routine_body | EXTERNAL external_name )
  TLevel level(*this, FirstTokenOf(node));
  auto procedure = std::make_unique<TzkSqlCREATEPROC>(parent);
  TKids kids(*this, node);
  kids.Skip();
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  procedure->SetNameToken(name);
  procedure->DatabaseName = RoutineAnsiText(database);
  kids.Skip();  // "("
  while (!kids.AtToken(ZK_KIND(")"))) {
    if (kids.AtToken(ZK_KIND(","))) {
      kids.Skip();
      continue;
    }
    // parameter_mode = [ IN | OUT | INOUT ]
    TKids mode(*this, kids.Take());
    // OUT is stored as 1 and INOUT as 2. IN and an omitted mode both give 0, since the mode node
    // is present but empty when none is written.
    const uint8_t parameterMode = mode.AtToken(ZK_KIND("OUT")) ? 1 : mode.AtToken(ZK_KIND("INOUT")) ? 2 : 0;
    const std::string parameter = RoutineAnsiText(LeafToken(kids.Take()));
    const TzkSqlBuiltType type = BuildDataType(kids.Take());
    // Only type, size and decimals are kept here; a function parameter also records locale,
    // collation, code page and character set.
    procedure->AddProcParam(parameter, type.Type, parameterMode, type.Size, type.Decimals);
  }
  kids.Skip();  // ")"
  ReadCharacteristics(kids.Take(), *procedure);
  TKids description(*this, kids.Take());
  if (description.Accept(ZK_KIND("DESCRIPTION"))) procedure->SetDescription(GetTokenUnquotedText(description.Token()));
  kids.Accept(ZK_KIND("AS"));
  // The procedure built so far is destroyed on this return, while an external function is kept
  // with its External flag set.
  if (kids.AtToken(ZK_KIND("EXTERNAL"))) return nullptr;  // no node at all
  const int32_t body = kids.Take();
  SetRoutineBody(*procedure, BuildRoutineBody(body, procedure.get()));
  procedure->SourceText = TextThroughNext(createToken, body);
  return procedure;
}

// Builds the argument expressions in written order and hands each to add, which knows the concrete
// statement type. Token children are the commas, so (1, 2) calls add twice and an empty list not
// at all. The owner serves both as parent of the expressions and as their receiver.
void TzkSqlTreeBuilder::ReadArguments(int32_t node, TzkSqlNode& owner,
                                      void (*add)(TzkSqlNode&, std::unique_ptr<TzkSqlSimpleExpression>)) {
  // [ simple_expression { "," simple_expression } ]
  TLevel level(*this, FirstTokenOf(node));
  TKids kids(*this, node);
  while (kids.More()) {
    if (kids.AtToken()) {
      kids.Skip();
      continue;
    }
    add(owner, BuildExpression(kids.Take(), &owner));
  }
}

namespace {

// The cast is unchecked: pass this function to ReadArguments only with a TzkSqlExecStatement as
// owner.
void AddExecParam(TzkSqlNode& owner, std::unique_ptr<TzkSqlSimpleExpression> expression) {
  static_cast<TzkSqlExecStatement&>(owner).AddParam(std::move(expression));
}

// Likewise unchecked, and valid only for a TzkSqlLogStatement owner.
void AddLogArgument(TzkSqlNode& owner, std::unique_ptr<TzkSqlSimpleExpression> expression) {
  static_cast<TzkSqlLogStatement&>(owner).AddArgument(std::move(expression));
}

}  // namespace

// Yields the same node type as BuildCall, told apart by FunctionForm. The name has one part here,
// so no database is set.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildRoutineCall(int32_t node, TzkSqlNode* parent) {
  // routine_call = name "(" routine_argument_list ")": called by name.
  TLevel level(*this, FirstTokenOf(node));
  auto call = std::make_unique<TzkSqlExecStatement>(parent);
  TKids kids(*this, node);
  call->FunctionForm = true;
  call->SetRoutineNameToken(LeafToken(kids.Take()));
  kids.Skip();
  ReadArguments(kids.Take(), *call, &AddExecParam);
  return call;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCall(int32_t node, TzkSqlNode* parent) {
  // CALL name [ "." name ] "(" argument_list ")"
  TLevel level(*this, FirstTokenOf(node));
  auto call = std::make_unique<TzkSqlExecStatement>(parent);
  TKids kids(*this, node);
  kids.Skip();
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  call->SetRoutineNameToken(name);
  // The database name is set only when a qualifier was written; otherwise the statement keeps its
  // initial one.
  if (database) call->SetDatabaseName(RoutineAnsiText(database));
  kids.Skip();
  ReadArguments(kids.Take(), *call, &AddExecParam);
  return call;
}

std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildLogMessage(int32_t node, TzkSqlNode* parent) {
  // LOGMESSAGE "(" argument_list ")"
  TLevel level(*this, FirstTokenOf(node));
  auto log = std::make_unique<TzkSqlLogStatement>(parent);
  TKids kids(*this, node);
  // The two skips pass LOGMESSAGE and the opening parenthesis, so that the next child is the
  // argument list.
  kids.Skip();
  kids.Skip();
  ReadArguments(kids.Take(), *log, &AddLogArgument);
  return log;
}
