// Class questions asked of built nodes: the class-record test that stands
// for dynamic_cast on the statement path (zkSqlNodeAs) answers as the cast
// does for every node of statements of many kinds, and a SELECT knows its
// kind of ancestors (nested, in a routine or loop, in a view, under a loop
// or a data change) from the exact classes above it.
#include <string>
#include <unordered_set>
#include <vector>

#include "zkSQLBuildTestHelper.h"
#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlConditionalForms.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlPredicates.h"
#include "zksqlTableExp.h"
#include "zksqlViews.h"

namespace {

// Statements whose trees hold the classes asked about and their neighbours
// in the hierarchy; each SELECT in walk order with the letters of its kinds
// of ancestors: N nested, R in a routine or loop, L in a loop, V in a view,
// S under a loop, D under a data change.
struct TStatement {
  const char* Text;
  std::vector<std::string> Selects;
};
const TStatement kStatements[] = {
    {"SELECT SYSTEM_ROW#, A, COUNT(*), MAX(B + 1) FROM T WHERE A = 1 AND B IN (SELECT C FROM U) GROUP BY A "
     "HAVING SUM(B) > (SELECT MAX(C) FROM U WHERE U.C = T.A)",
     {"-", "N", "N"}},
    {"SELECT A AS Y FROM T AS X WHERE EXISTS (SELECT * FROM U WHERE U.C = X.A) UNION SELECT C FROM U ORDER BY 1",
     {"-", "N", "-"}},
    {"SELECT D.A, SYSTEM_ROW# = 1 FROM (SELECT A, B FROM T) AS D (A, B), U WHERE U.C = D.A",
     {"-", "N"}},
    {"SELECT T.A FROM T INNER JOIN U ON U.C = T.A WHERE T.B > (SELECT COUNT(*) FROM U)",
     {"-", "N"}},
    {"INSERT INTO T (A, B) SELECT C, COUNT(*) FROM U GROUP BY C",
     {"ND"}},
    {"UPDATE T SET B = (SELECT MAX(C) FROM U WHERE U.C < T.A) WHERE A IN (SELECT C FROM U)",
     {"ND", "ND"}},
    {"DELETE FROM T WHERE EXISTS (SELECT C FROM U WHERE U.C = T.A)",
     {"ND"}},
    {"CREATE VIEW V (X) AS SELECT A FROM T WHERE B > (SELECT MIN(C) FROM U)",
     {"V", "NV"}},
    {"CREATE PROCEDURE P (IN x INT) BEGIN DECLARE i INT; SET i = (SELECT MAX(A) FROM T); "
     "WHILE i > 0 DO INSERT INTO U SELECT A FROM T WHERE A = i; SET i = i - 1; END WHILE; "
     "REPEAT SET i = i + (SELECT COUNT(*) FROM U); UNTIL i > 10 END REPEAT; END",
     // A query under SET counts as under a loop or SET (its result is
     // built again at each use), also outside a loop.
     {"RS", "NRLSD", "RLS"}},
    {"CREATE FUNCTION F (x INT) RETURNS INT READS SQL DATA RETURN (SELECT MAX(A) FROM T WHERE A < x)",
     {"R"}},
    {"CREATE TRIGGER TR AFTER INSERT ON T REFERENCING NEW AS N BEGIN "
     "UPDATE U SET C = (SELECT MAX(A) FROM T) WHERE C = N.A; END",
     {"NRD"}},
    {"DECLARE i INTEGER; SET i = 1; WHILE i <= 3 DO SET i = i + (SELECT COUNT(*) FROM T); END WHILE",
     {"RLS"}},
};

class SqlNodeClassesTest : public SqlBuildTest {
 protected:
  // Every node EnumerateNodes reports under the block, and every node
  // above one (lists, wrappers, statement roots, the block).
  std::vector<TzkSqlNode*> Nodes(TzkSqlBlock& block) {
    std::vector<TzkSqlNode*> nodes;
    std::unordered_set<TzkSqlNode*> seen;
    const auto add = [&](TzkSqlNode& node, int) {
      for (TzkSqlNode* p = &node; p && seen.insert(p).second; p = p->Parent()) nodes.push_back(p);
    };
    ForEachReportedNode(block, [&](TzkSqlNode& node, int depth) { add(node, depth); });
    // A view reports itself alone.
    for (size_t i = 0; i < nodes.size(); ++i)
      if (auto* view = zkSqlNodeAs<TzkSqlCREATEVIEW>(nodes[i]); view && view->Query)
        ForEachReportedNode(*view->Query, [&](TzkSqlNode& node, int depth) { add(node, depth); });
    if (seen.insert(&block).second) nodes.push_back(&block);
    return nodes;
  }
};

// Over all nodes: the record test finds the same object the cast finds
// (the same address, also through the const form), and the statements
// hold classes of each kind and others.
template <class T>
void ExpectAnswersAsCast(const std::vector<TzkSqlNode*>& nodes, const char* name) {
  SCOPED_TRACE(name);
  int is = 0, isNot = 0;
  for (TzkSqlNode* node : nodes) {
    T* cast = dynamic_cast<T*>(node);
    EXPECT_EQ(zkSqlNodeAs<T>(node), cast) << node->ClassName();
    EXPECT_EQ(zkSqlNodeAs<T>(static_cast<const TzkSqlNode*>(node)), cast) << node->ClassName();
    ++(cast ? is : isNot);
  }
  EXPECT_GT(is, 0);
  EXPECT_GT(isNot, 0);
  EXPECT_EQ(zkSqlNodeAs<T>(static_cast<TzkSqlNode*>(nullptr)), nullptr);
}

TEST_F(SqlNodeClassesTest, TheClassRecordTestAnswersAsTheCastForEveryBuiltNode) {
  std::string text;
  for (const TStatement& statement : kStatements) text += std::string(text.empty() ? "" : "; ") + statement.Text;
  const std::vector<TzkSqlNode*> nodes = Nodes(Build(text));
  ExpectAnswersAsCast<TzkSqlSELECT>(nodes, "SELECT");
  ExpectAnswersAsCast<TzkSqlFieldRef>(nodes, "FieldRef");
  ExpectAnswersAsCast<TzkSqlAggregate>(nodes, "Aggregate");
  ExpectAnswersAsCast<TzkSqlRootNode>(nodes, "RootNode");
  ExpectAnswersAsCast<TzkSqlBlock>(nodes, "Block");
  ExpectAnswersAsCast<TzkSqlSelectionList>(nodes, "SelectionList");
  ExpectAnswersAsCast<TzkSqlSimpleExpression>(nodes, "SimpleExpression");
  ExpectAnswersAsCast<TzkSqlFacColumn>(nodes, "FacColumn");
  ExpectAnswersAsCast<TzkSqlFacCond>(nodes, "FacCond");
  ExpectAnswersAsCast<TzkSqlCondExp>(nodes, "CondExp");
  ExpectAnswersAsCast<TzkSqlCPSimple>(nodes, "CPSimple");
  ExpectAnswersAsCast<TzkSqlsfSystemRow>(nodes, "sfSystemRow");
  ExpectAnswersAsCast<TzkSqlColumn>(nodes, "Column");
}

TEST_F(SqlNodeClassesTest, ASelectKnowsTheKindsOfItsAncestors) {
  const auto kinds = [](const TzkSqlSELECT& s) {
    std::string k;
    if (s.IsNested()) k += 'N';
    if (s.IsInRoutineOrLoop()) k += 'R';
    if (s.IsInLoop()) k += 'L';
    if (s.IsInView()) k += 'V';
    if (s.IsUnderLoopOrSet()) k += 'S';
    if (s.IsUnderDataChange()) k += 'D';
    return k.empty() ? std::string("-") : k;
  };
  for (const TStatement& statement : kStatements) {
    SCOPED_TRACE(statement.Text);
    std::vector<std::string> found;
    for (TzkSqlNode* node : Nodes(Build(statement.Text)))
      if (const auto* s = zkSqlNodeAs<TzkSqlSELECT>(node)) found.push_back(kinds(*s));
    EXPECT_EQ(found, statement.Selects);
  }
}

}  // namespace
