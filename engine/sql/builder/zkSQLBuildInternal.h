// The tree builder's shared state and helpers (builder units only).
//
// The builder walks the concrete syntax tree of one statement at a time.
// Every node is created with its final parent (the tree is built top-down:
// a node exists before the nodes under it), so nothing is re-parented
// after the fact and a failure frees whatever was made through the
// unique_ptr that holds it. The nesting is counted while descending
// (TLevel), so the limit is checked before a too-deep node exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zkllConst.h"

class TzkSqlNode;
class TzkSqlRootNode;
class TzkSqlStatementBlock;
class TzkSqlCondExp;
class TzkSqlSimpleExpression;
class TzkSqlSimpleExpressionList;
class TzkSqlFac;
class TzkSqlCP;
class TzkSqlLiteral;
class TzkSqlCharacterLiteral;
class TzkSqlCompareFlags;
class TzkSqlSELECT;
class TzkSqlTableExp;
class TzkSqlTableRef;
class TzkSqlNodeList;
class TzkSqlOrderItem;
class TzkSqlOrderList;
class TzkSqlValueList;
class TzkSqlTableElement;
class TzkSqlTableConstraint;
class TzkSqlStoredRoutine;
class TzkSqlNonJoinTableTerm;
class TzkSqlNonJoinTablePrimary;

// The token kind of a symbol name ("SELECT", "=", "<integer_literal>");
// "Builder: unknown token kind" for a name that is none.
int32_t zkSqlBuildKind(std::string_view name);
// The production of that name; "Builder: unknown production" when none.
int32_t zkSqlBuildProduction(std::string_view name);

// Kinds and productions looked up once per call site.
#define ZK_KIND(name) ([]() { static const int32_t k = zkSqlBuildKind(name); return k; }())
#define ZK_PROD(name) ([]() { static const int32_t p = zkSqlBuildProduction(name); return p; }())

// The data-type values of a type clause. Before a type is read: size and
// decimals 0, the AUTOINC numbers 1 and 1, the rest empty. Decimals and the
// fixed-length flag share one value (numeric types read it as decimals,
// string types as the fixed flag).
struct TzkSqlBuiltType {
  TzkFieldType Type = zktNullString;
  int32_t Size = 0;
  int32_t Decimals = 0;
  int32_t AutoIncStart = 1;
  int32_t AutoIncStep = 1;
  int32_t CodePage = 0;
  const TToken* CharacterSet = nullptr;
  int32_t Locale = 0;
  const TToken* Collation = nullptr;
  // Compare flags as written (IGNORE KANA TYPE, NONSPACE, SYMBOLS, WIDTH,
  // USE STRING SORT).
  bool IgnoreKanaType = false;
  bool IgnoreNonSpace = false;
  bool IgnoreSymbols = false;
  bool IgnoreWidth = false;
  bool UseStringSort = false;
  bool AnyCompareFlag() const noexcept {
    return IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols || IgnoreWidth || UseStringSort;
  }
};

// A default value: its kind (NULL 0, literal 1, EMPTY 2, CURRENT_DATE 3,
// CURRENT_TIME/LOCALTIME 4, CURRENT_TIMESTAMP/LOCALTIMESTAMP 5, NEWGUID 6,
// CURRENT_USER/USER/SESSION_USER 7) and, for kind 1, the literal.
struct TzkSqlBuiltDefault {
  int32_t Kind = 0;
  std::unique_ptr<TzkSqlLiteral> Literal;
};

// Sort options of an ORDER BY item or index column.
struct TzkSqlBuiltSort {
  bool Descending = false;
  int32_t Locale = 0;
  const TToken* Collation = nullptr;
  bool IgnoreCase = false;
  TzkSqlBuiltType Flags;  // only the compare flags are used
  uint8_t NullOrdering = 0;
};

class TzkSqlTreeBuilder {
 public:
  TzkSqlTreeBuilder(TBaseParser& parser, std::u16string_view text, int32_t depthLimit = zkMaxSqlBuildDepth);
  std::unique_ptr<TzkSqlBlock> Build();

  // ---- The syntax tree of the current statement ----
  using TTree = TzkSqlSyntaxTree;
  const TzkSqlSyntaxNode& Node(int32_t index) const { return tree_->Nodes[static_cast<size_t>(index)]; }
  int32_t ProductionOf(int32_t index) const { return Node(index).Production; }
  int32_t AlternativeOf(int32_t index) const { return Node(index).Alternative; }
  const TToken* Token(int32_t tokenIndex) const { return list_.GetToken(tokenIndex); }
  // The single token of a name-like production (name, identifier, a
  // production of one terminal), found by descending.
  const TToken* LeafToken(int32_t index) const;
  int32_t LeafTokenIndex(int32_t index) const;

  // Children of one syntax node, read in text order.
  class TKids {
   public:
    TKids(const TzkSqlTreeBuilder& b, int32_t node)
        : tree_(*b.tree_), list_(b.list_), node_(tree_.Nodes[static_cast<size_t>(node)]) {}
    bool More() const noexcept { return i_ < node_.ChildCount; }
    int32_t Count() const noexcept { return node_.ChildCount; }
    int32_t Raw() const { return tree_.Child(node_, i_); }
    bool AtToken() const { return More() && TTree::IsToken(Raw()); }
    bool AtToken(int32_t kind) const { return AtToken() && list_.GetKind(TTree::TokenOf(Raw())) == kind; }
    bool AtNode() const { return More() && !TTree::IsToken(Raw()); }
    bool AtProduction(int32_t production) const {
      return AtNode() && tree_.Nodes[static_cast<size_t>(Raw())].Production == production;
    }
    int32_t PeekKind() const { return AtToken() ? list_.GetKind(TTree::TokenOf(Raw())) : -1; }
    // The token index of the next child (a token); the reader advances.
    int32_t TokenIndex() {
      Check(AtToken());
      return TTree::TokenOf(tree_.Child(node_, i_++));
    }
    const TToken* Token() { return list_.GetToken(TokenIndex()); }
    // The next child (a node); the reader advances.
    int32_t Take() {
      Check(AtNode());
      return tree_.Child(node_, i_++);
    }
    bool Accept(int32_t kind) {
      if (!AtToken(kind)) return false;
      ++i_;
      return true;
    }
    void Skip() { ++i_; }
    void Expect(int32_t kind) { Check(Accept(kind)); }

   private:
    static void Check(bool ok);
    const TTree& tree_;
    const TTokenList& list_;
    const TzkSqlSyntaxNode& node_;
    int32_t i_ = 0;
  };

  // Counts `levels` levels of nesting for its lifetime; past the limit, the
  // statement error names the limit and the token's position.
  class TLevel {
   public:
    TLevel(TzkSqlTreeBuilder& b, int32_t tokenIndex, int32_t levels = 1);
    ~TLevel() { b_.depth_ -= levels_; }
    TLevel(const TLevel&) = delete;
    TLevel& operator=(const TLevel&) = delete;

   private:
    TzkSqlTreeBuilder& b_;
    int32_t levels_;
  };
  int32_t FirstTokenOf(int32_t node) const { return Node(node).FirstToken; }

  // ---- Statements (zkSQLBuild.cpp) ----
  std::unique_ptr<TzkSqlRootNode> BuildStatement(int32_t node, TzkSqlNode* parent, bool topLevel);
  std::unique_ptr<TzkSqlStatementBlock> BuildStatementList(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlStatementBlock> BuildCompound(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlStatementBlock> BuildRoutineBody(int32_t node, TzkSqlNode* parent);
  // The definition text from the CREATE token through the token after the
  // node (the ";" or the end token, whose end is the end of the text).
  TzkWideString TextThroughNext(int32_t createToken, int32_t lastNode) const;
  TzkWideString TextThrough(int32_t createToken, int32_t lastToken) const;

  // ---- Data manipulation and the rest (zkSQLBuildStatements.cpp) ----
  std::unique_ptr<TzkSqlRootNode> BuildInsert(int32_t node, TzkSqlNode* parent, bool topLevel);
  std::unique_ptr<TzkSqlValueList> BuildValueRow(int32_t node, TzkSqlNode* parent);
  // The rows in node memory (the parse arena's for a statement run once).
  void BuildValueRows(int32_t node, TzkSqlNode* parent, TzkSqlNodeVector<std::unique_ptr<TzkSqlValueList>>& rows);
  std::unique_ptr<TzkSqlRootNode> BuildUpdate(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildDelete(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildTransaction(int32_t node, int32_t alternative, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildSetPasswords(int32_t node, TzkSqlNode* parent);

  // ---- Data definition (zkSQLBuildDDL.cpp) ----
  std::unique_ptr<TzkSqlRootNode> BuildCreate(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildCreateTable(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildCreateIndex(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildAlterTable(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildDrop(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlTableElement> BuildColumnDefinition(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlTableConstraint> BuildTableConstraint(int32_t node, TzkSqlNode* parent);
  void ReadConstraintColumns(int32_t node, TzkSqlTableConstraint& constraint, bool referenced);
  int32_t ReadReferentialActions(int32_t node, int32_t& onUpdate, int32_t& onDelete);
  void ApplyType(const TzkSqlBuiltType& type, TzkSqlTableElement& element);

  // ---- Routines, views and triggers (zkSQLBuildRoutines.cpp) ----
  // The node of CREATE FUNCTION, PROCEDURE, TRIGGER or VIEW; none for an
  // EXTERNAL procedure.
  std::unique_ptr<TzkSqlRootNode> BuildCreateRoutine(int32_t createToken, int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildCreateFunction(int32_t createToken, int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildCreateProcedure(int32_t createToken, int32_t node, TzkSqlNode* parent);
  void ReadCharacteristics(int32_t node, TzkSqlStoredRoutine& routine);
  void SetRoutineBody(TzkSqlStoredRoutine& routine, std::unique_ptr<TzkSqlStatementBlock> body);
  // RETURN, DECLARE, SET, LEAVE, ITERATE, IF, WHILE, REPEAT (by the
  // statement's alternative).
  std::unique_ptr<TzkSqlRootNode> BuildProcedural(int32_t node, int32_t alternative, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildDropRoutine(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildCall(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildLogMessage(int32_t node, TzkSqlNode* parent);
  void ReadArguments(int32_t node, TzkSqlNode& owner,
                     void (*add)(TzkSqlNode&, std::unique_ptr<TzkSqlSimpleExpression>));
  std::unique_ptr<TzkSqlRootNode> BuildDropTrigger(bool ifExists, const TToken* name, const TToken* database,
                                                   TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildDropView(bool ifExists, const TToken* name, const TToken* database,
                                                TzkSqlNode* parent);

  // ---- Views, triggers, ASSERT, TRY and SIGNAL (zkSQLBuildDefinitions.cpp) ----
  std::unique_ptr<TzkSqlRootNode> BuildCreateView(int32_t createToken, int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildCreateTrigger(int32_t createToken, int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildAssert(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildTry(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlRootNode> BuildSignal(int32_t node, TzkSqlNode* parent);

  // ---- Expressions (zkSQLBuildExpr.cpp) ----
  std::unique_ptr<TzkSqlCondExp> BuildCondition(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlSimpleExpression> BuildExpression(int32_t node, TzkSqlNode* parent);
  // The factor node of a simple expression that is one unsigned string,
  // integer or float literal (built as the expression's lone literal); -1
  // otherwise.
  int32_t LoneLiteralOf(int32_t node) const;
  // value_or_null: none for NULL.
  std::unique_ptr<TzkSqlSimpleExpression> BuildValueOrNull(int32_t node, TzkSqlNode* parent);
  void BuildExpressionList(int32_t node, TzkSqlNodeList& list);
  std::unique_ptr<TzkSqlCP> BuildPredicate(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlFac> BuildFactor(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlFac> BuildColumnFactor(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNode> BuildAggregate(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNode> BuildSpecialFunction(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlLiteral> BuildLiteral(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlLiteral> BuildStringLiteral(int32_t node, TzkSqlNode* parent);
  // Refuses a character literal whose value holds U+0000.
  static void RefuseNul(const TzkSqlCharacterLiteral& literal);
  std::unique_ptr<TzkSqlLiteral> BuildIntegerLiteral(int32_t node, TzkSqlNode* parent, bool signedForm);
  TzkSqlBuiltDefault BuildDefault(int32_t node, TzkSqlNode* parent);
  TzkSqlBuiltType BuildDataType(int32_t node);
  // collation_clause / ignore_options into the values.
  void ReadCollation(int32_t node, const TToken*& collation, int32_t& locale, TzkSqlBuiltType& flags);
  void ReadIgnoreOptions(int32_t node, TzkSqlBuiltType& flags);
  std::unique_ptr<TzkSqlCompareFlags> MakeCompareFlags(const TzkSqlBuiltType& flags, TzkSqlNode* parent);
  // The 64-bit value of an integer token; "Integer overflow" with the
  // token's position past the range (the negated form reaches -2^63).
  int64_t IntegerValue(int32_t tokenIndex, bool negated) const;
  int32_t IntValue(int32_t tokenIndex) const { return list_.GetIntValue(tokenIndex); }

  // ---- Queries (zkSQLBuildQuery.cpp) ----
  std::unique_ptr<TzkSqlTableExp> BuildQueryExpression(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlSELECT> BuildSelect(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNonJoinTableTerm> BuildQueryTerm(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNonJoinTablePrimary> BuildQueryPrimary(int32_t node, TzkSqlNode* parent);
  void BuildSelectList(int32_t node, TzkSqlSELECT& select);
  std::unique_ptr<TzkSqlOrderList> BuildOrderBy(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNode> BuildGroupBy(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlTableRef> BuildFromItem(int32_t node, TzkSqlNode* parent);
  // joined_table: the outermost join of the chain (joins nest to the left).
  std::unique_ptr<TzkSqlNode> BuildJoinedTable(int32_t node, TzkSqlNode* parent);
  // The join of clause `index` of `clauses` (its left side the joins before
  // it); `primary` is the chain's first table_primary.
  std::unique_ptr<TzkSqlNode> BuildJoinLevel(int32_t primary, const std::vector<int32_t>& clauses, size_t index,
                                             TzkSqlNode* parent);
  // table_primary: a FROM item over a table or a parenthesised query.
  std::unique_ptr<TzkSqlTableRef> BuildTablePrimary(int32_t node, TzkSqlNode* parent);
  void SetCorrelation(int32_t node, TzkSqlTableRef& ref);
  // routine_call as a statement node (TABLE ( routine_call ), CALL-less calls).
  std::unique_ptr<TzkSqlRootNode> BuildRoutineCall(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlTableRef> BuildTableReference(int32_t node, TzkSqlNode* parent);
  std::unique_ptr<TzkSqlNodeList> BuildColumnNameList(int32_t node, TzkSqlNode* parent);
  TzkSqlBuiltSort BuildSortOptions(int32_t node);
  // name [ "." name ]: the object's name token and its qualifier (nullptr
  // when absent), read from the reader.
  void ReadQualifiedName(TKids& kids, const TToken*& name, const TToken*& qualifier);

  TzkSqlBlock* Block() const noexcept { return block_; }
  const TTokenList& List() const noexcept { return list_; }

 private:
  void ApplyScriptPragmas(const TzkSqlSyntaxTree& pragmas);

  TBaseParser& parser_;
  const TTokenList& list_;
  std::u16string_view text_;
  const TzkSqlSyntaxTree* tree_ = nullptr;
  TzkSqlBlock* block_ = nullptr;
  int32_t depth_ = 0;
  int32_t depthLimit_;
};

// zkSqlBuild with another nesting limit (tests of the limit at a depth the
// grammar reaches without a join chain).
std::unique_ptr<TzkSqlBlock> zkSqlBuildWithDepthLimit(TBaseParser& parser, std::u16string_view text,
                                                       int32_t depthLimit);
