// The recognizer, the grammar table, the replay and the syntax-error
// message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zkSQLParseTestHelper.h"

namespace {

// ---- The grammar table -----------------------------------------------------------------

TEST(SqlGrammar, HoldsEveryProductionOnceWithTheListConstructs) {
  const TzkSqlGrammar& g = TzkSqlGrammar::Get();
  // An exact count, so a production added to the grammar or taken from it fails here until this
  // number follows. The checks below can then sample a few bodies.
  EXPECT_EQ(g.ProductionCount(), 163);
  EXPECT_EQ(g.Production(g.Start()).Name, "script");
  // Finds a production by name and returns its body as text. A negative index means the name is
  // unknown: the check reports it and an empty string comes back, so Production is not called with
  // that index and the caller's comparison fails too. EXPECT_GE is used because a failing ASSERT
  // returns without a value, which a lambda that returns a string does not allow.
  auto body = [&](const char* name) {
    const int32_t p = g.Find(name);
    EXPECT_GE(p, 0) << name;
    return p < 0 ? std::string() : g.NodeText(g.Production(p).Body);
  };
  // X { X } and X { s X } are one construct each, also for several items.
  EXPECT_EQ(body("string_literal"), "( [ N ] <character_string_literal> )+");
  EXPECT_EQ(body("select_list"), "list( select_item / \",\" )");
  EXPECT_EQ(body("script"),
            "( { ( pragma_l | pragma_t | pragma_opt | pragma_v ) } list( [ script_statement ] / \";\" ) "
            "[ \";\" ] <eof> )");
  // Square brackets mark what may be left out, so an argument list may be empty. select_list above
  // has no such brackets and needs an item.
  EXPECT_EQ(body("argument_list"), "[ list( simple_expression / \",\" ) ]");
  EXPECT_EQ(body("simple_expression"), "list( term / ( \"+\" | \"-\" | \"||\" ) )");
  EXPECT_EQ(body("identifier"), "<identifier> | non_reserved_word");
  EXPECT_EQ(body("column_name"), "name");
  for (int32_t p = 0; p < g.ProductionCount(); ++p) {
    const std::string& name = g.Production(p).Name;
    // Comparing the flag with the name test works both ways: it catches a flag lost on
    // query_expression or query_term as well as one set on another production.
    EXPECT_EQ(g.Production(p).Memo, name == "query_expression" || name == "query_term") << name;
  }
}

// ---- Accepted and rejected texts ---------------------------------------------------

struct TCase {
  const char* Text;
  // Whether the text must parse as one script up to the end token. "SELECT * FROM t SELECT * FROM
  // u" is therefore false, although either half would do alone.
  bool Parses;
};

const TCase kCases[] = {
    // Scripts, pragmas, statement separators.
    {"", true},
    {";", true},
    {";;SELECT * FROM t;;SELECT * FROM u", true},
    {"#L + #T 100 #V - #OPT ::statement::x = 'y'", true},
    {"#T 100 SELECT * FROM t", true},
    {"SELECT * FROM t; #T 100 SELECT * FROM t", false},
    {"#B + #I - #S - SELECT * FROM t; #S + SELECT * FROM u", true},
    {"BEGIN #S - SELECT * FROM t; END", false},
    {"SELECT * FROM t SELECT * FROM u", false},
    // Statement lists need ";" after every statement.
    {"BEGIN SELECT * FROM t END", false},
    {"BEGIN SELECT * FROM t; END", true},
    {"BEGIN NOT ATOMIC LEAVE; ITERATE; END", true},
    {"IF c THEN LEAVE; END IF", true},
    {"IF c THEN LEAVE; ELSEIF d THEN ITERATE; ELSE LEAVE; END IF", true},
    {"END", false},
    {"WHILE a < 3 DO SET a = a + 1; END WHILE", true},
    {"REPEAT SET a = a + 1; UNTIL a > 3 END REPEAT", true},
    {"TRY SIGNAL 'x'; CATCH TRUE LEAVE; CATCH FALSE END", true},
    // Names: non-reserved words need no quotes, reserved ones do.
    {"SELECT data, name, key, type, view, user FROM data", true},
    {"SELECT * FROM order", false},
    {"SELECT * FROM \"order\"", true},
    {"SELECT * FROM date", false},
    {"SELECT * FROM text", false},
    {"SELECT * FROM \"text\" AS \"date\"", true},
    // SET PASSWORDS only because PASSWORDS is reserved; a routine call last.
    {"SET x = 1", true},
    {"SET PASSWORDS ADD 'a', 'b'", true},
    {"SET PASSWORDS", true},
    {"f(1, 2)", true},
    {"db.f(1)", false},
    {"CALL db.p(1, 'x')", true},
    {"LOGMESSAGE('a', 1)", true},
    {"START TRANSACTION SNAPSHOT; COMMIT WORK; ROLLBACK", true},
    {"ASSERT TABLE a = TABLE b IGNORE ORDER", true},
    {"DECLARE a, b INTEGER DEFAULT 0", true},
    // DML.
    {"INSERT INTO t DEFAULT VALUES", true},
    {"INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, 'x')", true},
    {"INSERT INTO t SELECT * FROM u", true},
    {"INSERT INTO t VALUES (NULL + 1)", false},
    {"UPDATE t SET a = NULL, b = b + 1, c = DEFAULT WHERE a = 1", true},
    {"DELETE FROM t x WHERE x.a IS NULL", true},
    {"SET x = NULL || 'a'", false},
    // Queries.
    {"SELECT 1", false},
    {"SELECT * FROM a JOIN b ON a.x = b.x, c", true},
    {"a JOIN b USING (x)", true},
    {"SELECT * FROM t ORDER BY 2 DESC NULLS FIRST", true},
    {"SELECT * FROM t ORDER BY t.c COLLATE 'x' IGNORE CASE ASC", true},
    {"SELECT * FROM t ORDER BY a + b", false},
    {"SELECT a FROM t GROUP BY a + b", false},
    {"SELECT a FROM t GROUP BY t.a LOCALE 1031 IGNORE WIDTH HAVING COUNT(*) > 1", true},
    {"SELECT TOP 10 PERCENT, 5 * FROM t", true},
    {"SELECT * FROM t LIMIT 1", false},
    {"SELECT DISTINCT a AS x, b y INTO z FROM t", true},
    {"(SELECT * FROM t) x", false},
    {"(SELECT a FROM t UNION SELECT b FROM u) x", true},
    {"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT DISTINCT SELECT c FROM v", true},
    {"SELECT * FROM TABLE(f(1)) x", true},
    {"SELECT * FROM TABLE(f(1))", false},
    {"TABLE(f(1))", true},
    {"SELECT * FROM a NATURAL LEFT OUTER JOIN b CROSS JOIN c FULL JOIN d ON TRUE", true},
    // Expressions and conditions.
    {"SELECT * FROM t WHERE a % 2", true},
    {"SELECT * FROM t WHERE a %% 'x'", true},
    {"SELECT +a FROM t", false},
    {"SELECT -a * b FROM t", true},
    {"SELECT * FROM t WHERE x NOT BETWEEN 1 AND 2", true},
    {"SELECT * FROM t WHERE x NOT IN (1, 2)", true},
    {"SELECT * FROM t WHERE x NOT LIKE 'a%' ESCAPE '!' IGNORE CASE", true},
    {"SELECT * FROM t WHERE x IS NOT UNKNOWN", true},
    {"SELECT * FROM t WHERE x NOT IS NULL", false},
    {"SELECT * FROM t WHERE x NOT MATCH (SELECT * FROM u)", false},
    {"SELECT * FROM t WHERE x MATCH UNIQUE FULL (SELECT * FROM u)", true},
    {"SELECT * FROM t WHERE x = ANY (SELECT a FROM u)", true},
    {"SELECT * FROM t WHERE EXISTS (SELECT a FROM u) AND UNIQUE (SELECT a FROM u)", true},
    {"SELECT * FROM t WHERE CONTAINS(a, 'x' AND NOT 'y' OR 'z')", true},
    {"SELECT * FROM t WHERE x IN (SELECT a FROM u)", true},
    {"SELECT COUNT(DISTINCT a), COUNT(*), LIST(ALL b) FROM t", true},
    {"SELECT SUM(*) FROM t", false},
    {"SELECT TRIM(FROM s), TRIM(LEADING 'x' FROM s), TRIM(s) FROM t", true},
    {"SELECT SUBSTRING(s FROM 2 FOR 3 USING CHARACTERS) FROM t", true},
    {"SELECT INTERVAL -'5' DAY TO HOUR FROM t", true},
    {"SELECT a.b.c(1) FROM t", true},
    {"SELECT a.b.c.d FROM t", false},
    {"SELECT t.* FROM t", true},
    {"SELECT ?, :p FROM t", true},
    {"SELECT (a = 1) + 2, (SELECT b FROM u) FROM t", true},
    {"SELECT CASE a WHEN 1 THEN NULL ELSE 2 END, CASE WHEN a > 1 THEN 'x' END FROM t", true},
    {"SELECT CAST(NULL AS VARCHAR(10)), CAST(a AS DOUBLE PRECISION) FROM t", true},
    {"SELECT COALESCE(a, b), NULLIF(a, b), EXTRACT(YEAR FROM d), SYSTEM_ROW# FROM t", true},
    {"SELECT POSITION(a IN b USING OCTETS), CHAR_LENGTH(a), OCTET_LENGTH(a) FROM t", true},
    {"SELECT N'a' 'b' N'c', X'00' '11', U&'x' UESCAPE '!', [00ff] FROM t", true},
    {"SELECT n, x, u FROM t", true},
    {"SELECT DATE '2020-01-01', TIME '10:00', TIMESTAMP 'x', GUID 'y', TRUE, 1.5 FROM t", true},
    // RETURN: a condition first; a query only unparenthesised or a set
    // operation or join in parentheses.
    {"RETURN", true},
    {"RETURN (SELECT * FROM t)", true},
    {"RETURN ((SELECT * FROM t))", true},
    {"RETURN (SELECT a FROM t UNION SELECT b FROM u)", true},
    {"RETURN SELECT * FROM t", true},
    // Data definition.
    {"CREATE TABLE t (a INT NOT NULL PRIMARY KEY, b NVARCHAR(20) COLLATE 'x' IGNORE CASE)", false},
    {"CREATE TABLE t (a INT NOT NULL PRIMARY KEY, b NVARCHAR(20) LOCALE 1031 IGNORE WIDTH)", true},
    {"CREATE TABLE t BLOCKSIZE 8 INITIAL SIZE 10 GROW 2 (a INT)", true},
    {"CREATE TABLE t GROW 2 BLOCKSIZE 8 (a INT)", false},
    {"CREATE TABLE t AS (SELECT * FROM s) WITH NO DATA", true},
    {"CREATE TABLE t (a, b) AS (SELECT * FROM s) WITH DATA", true},
    {"CREATE TABLE t (a NATIONAL CHARACTER LARGE OBJECT, b NCHAR LARGE OBJECT(10))", true},
    {"CREATE TABLE t (a DOUBLE)", false},
    {"CREATE TABLE t (a BYTEARRAY)", false},
    {"CREATE TABLE t (a BYTEARRAY(8), b AUTOINC(1, 2), c DECIMAL(10, 2), d CHAR VARYING(3) CODEPAGE 1252)", true},
    {"CREATE GLOBAL TEMPORARY TABLE t STORAGE ENGINE 'x' ENCRYPTION 'y' ENCRYPT WITH 'z' (a INT, LIKE u)", true},
    {"CREATE TABLE t (a INT DEFAULT -1 CONSTRAINT c UNIQUE CHECK (a > 0) REFERENCES u (b) ON DELETE CASCADE "
     "DESCRIPTION 'd', CONSTRAINT k FOREIGN KEY (a) REFERENCES u (b) ON UPDATE SET NULL)",
     true},
    {"CREATE TABLE t (a INT PRIMARY KEY NOT NULL)", false},
    {"CREATE TABLE t ()", false},
    {"CREATE UNIQUE INDEX i ON t (a DESC NULLS LAST, b COLLATE 'x' USE STRING SORT)", true},
    {"CREATE VIEW v (a, b) DESCRIPTION 'x' AS SELECT a, b FROM t", true},
    {"CREATE FUNCTION f() RETURNS INT RETURN 1", true},
    {"CREATE FUNCTION f(a INT, b AS TEXT) RETURNS TABLE NOT DETERMINISTIC READS SQL DATA RETURN ((SELECT * FROM t))",
     true},
    {"CREATE FUNCTION f() RETURNS INT EXTERNAL NAME a.b.c", true},
    {"CREATE PROCEDURE p() SELECT * FROM t", true},
    {"CREATE PROCEDURE p(IN a INT, OUT b TEXT) LANGUAGE SQL BEGIN SET b = 'x'; END", true},
    {"CREATE TRIGGER tr BEFORE INSERT, UPDATE OF a, b ON t REFERENCING OLD ROW AS o NEW n FOR EACH ROW "
     "WHEN (a > 1) LEAVE",
     true},
    {"CREATE ASSEMBLY a AUTHORIZATION b FROM 'x'", true},
    {"DROP INDEX IF EXISTS t.i", true},
    {"DROP INDEX i", false},
    {"DROP INDEX t.i.x", true},
    {"DROP TABLE IF EXISTS db.t RESTRICT", true},
    {"DROP FUNCTION f RESTRICT NORESTRICT", true},
    {"ALTER TABLE t ALTER COLUMN c CAST AS INT RESTRICT", true},
    {"ALTER TABLE t RENAME TO u IGNORE", true},
    {"ALTER TABLE t RENAME TO u", false},
    {"ALTER TABLE t ADD COLUMN c INT", true},
    {"ALTER TABLE t ADD CONSTRAINT k UNIQUE (a)", true},
    {"ALTER TABLE t DROP COLUMN IF EXISTS c RESTRICT", true},
    {"ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL", true},
    {"ALTER TABLE t SET DESCRIPTION 'x'", true},
};

TEST(SqlParse, AcceptsAndRejectsTheDialect) {
  for (const TCase& c : kCases) {
    TParsed p(c.Text);
    // Rejected texts must scan too, so that false in the table means the grammar refused the
    // tokens and not that the scanner stopped.
    ASSERT_TRUE(p.Scanned) << c.Text;
    EXPECT_EQ(p.Matched, c.Parses) << c.Text << "\n" << (p.Matched ? std::string() : p.Message());
    // An accepted text is also replayed, which sends its trace through pass two for the whole
    // range of statements. The returned tree text is not compared here; the tests below do that
    // for chosen texts.
    if (p.Matched) ReplayAll(p);
    // The plain recognizer agrees everywhere.
    TParsed plain(c.Text, false);
    EXPECT_EQ(plain.Matched, c.Parses) << c.Text;
  }
}

// ---- Syntax trees -------------------------------------------------------------------

TEST(SqlParse, TreesShowPrecedenceAndTheAlternativesTaken) {
  // Keep names the productions that show as nodes, separated by commas; the others dissolve into
  // their tokens. A node reads (name/n ...), n being the zero-based alternative taken: NCHAR LARGE
  // OBJECT gives national_character_type/1 and NCHAR VARYING national_character_type/2.
  const struct {
    const char* Text;
    const char* Keep;
    // Nesting shows precedence. In the first case AND binds tighter: the second boolean_term holds
    // b = 2 AND c = 3 whole, while OR stands between the two terms directly under
    // search_condition.
    const char* Shape;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 1 OR b = 2 AND c = 3", "search_condition,boolean_term",
       "SELECT * FROM t WHERE (search_condition/0 (boolean_term/0 a = 1) OR (boolean_term/0 b = 2 AND c = 3))"},
      {"SELECT -a * b FROM t", "term,factor", "SELECT (term/0 (factor/0 - a) * (factor/0 b)) FROM t"},
      {"SELECT a.b.c(1) FROM t", "column_reference,argument_list,name",
       "SELECT (column_reference/0 (name/0 a) . (name/0 b) . (name/0 c) ( (argument_list/0 1) )) FROM (name/0 t)"},
      {"SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v", "query_expression,query_term,query_primary",
       "(query_expression/0 (query_term/0 (query_primary/0 SELECT a FROM t)) UNION (query_term/0 (query_primary/0 "
       "SELECT b FROM u) INTERSECT (query_primary/0 SELECT c FROM v)))"},
      {"SELECT * FROM a JOIN b ON a.x = b.x, c", "from_list,from_item,joined_table,table_reference,join_clause",
       "SELECT * FROM (from_list/0 (from_item/0 (joined_table/0 (table_reference/0 a) (join_clause/1 JOIN (table_reference/0 b) "
       "ON a . x = b . x))) , (from_item/0 (table_reference/0 c)))"},
      {"CREATE TABLE t (a NCHAR LARGE OBJECT, b NCHAR VARYING)", "national_character_type",
       "CREATE TABLE t ( a (national_character_type/1 NCHAR LARGE OBJECT) , b (national_character_type/2 NCHAR "
       "VARYING) )"},
      {"DROP INDEX t.i.x", "drop_statement,name", "(drop_statement/0 DROP INDEX (name/0 t) . (name/0 i) . (name/0 x))"},
      // Conditions, not queries, although they hold one.
      {"RETURN ((SELECT * FROM t))", "return_statement,return_query,parenthesized_factor",
       "(return_statement/0 RETURN (parenthesized_factor/0 ( (parenthesized_factor/0 ( SELECT * FROM t )) )))"},
      {"RETURN (SELECT a FROM t UNION SELECT b FROM u)", "return_statement,return_query",
       "(return_statement/0 RETURN (return_query/0 ( (return_query/1 SELECT a FROM t UNION SELECT b FROM u) )))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shape(c.Text, c.Keep), c.Shape) << c.Text;
}

TEST(SqlParse, ReplayYieldsScriptPragmasThenOneTreePerStatement) {
  // #T and #L stand in the script's head, #S right before f(1). The empty statements around ";;"
  // and after the last ";" must leave no tree.
  TParsed p("#T 5 #L + ; SELECT * FROM t;; #S - f(1);");
  ASSERT_TRUE(p.Matched) << p.Message();
  std::string pragmas;
  EXPECT_EQ(ReplayAll(p, &pragmas),
            "(script_statement/0 > statement/8 > query_expression/0 > query_term/0 > query_primary/0 > "
            "query_specification/0 SELECT (set_quantifier/0) (select_list/0 > select_item/0 *) FROM (from_list/0 > "
            "from_item/0 (table_reference/0 > name/0 > identifier/0 t) (opt_column_list/0))) ; (script_statement/0 "
            "(pragma_s/0 #S (switch_value/1 -)) (statement/18 > routine_call/0 (name/0 > identifier/0 f) ( "
            "(routine_argument_list/0 > simple_expression/0 > term/0 > factor/0 > literal/1 > integer_literal/0 1) "
            ")))");
  EXPECT_EQ(pragmas, "(pragma_t/0 #T 5) (pragma_l/0 #L (switch_value/0 +))");

  TParsed empty(";;");
  ASSERT_TRUE(empty.Matched);
  EXPECT_EQ(ReplayAll(empty), "");
}

TEST(SqlParse, PassTwoPrimitivesReadTheTokensAndTheTrace) {
  // Token indexes are zero-based: SELECT 0, TOP 1, 10 2, a 3 and so on to the last literal at 9,
  // with the end token at 10. That literal is the largest signed 64-bit value, which the two
  // integer readings below treat differently.
  TParsed p("SELECT TOP 10 a FROM t WHERE b = 9223372036854775807");
  ASSERT_TRUE(p.Matched) << p.Message();
  TBaseParser& parser = *p.Parser;
  // The cursor names the next token, and the calls below look at the one before it: 3 means that
  // token 2, the 10, was read last.
  parser.SetCursor(3);  // after SELECT TOP 10
  EXPECT_EQ(parser.LastTokenIndex(), 2);
  EXPECT_EQ(GetTokenText(parser.LastToken()), u"10");
  EXPECT_EQ(parser.LastTokenInt(), 10);
  EXPECT_EQ(parser.LastTokenInt64(), 10);
  // Both indexes are inclusive, and the blanks between the tokens come along.
  EXPECT_EQ(parser.TextBetween(0, 2), u"SELECT TOP 10");
  // GetCount includes the end token, so count - 1 = 10 places the cursor on it and leaves token 9,
  // the literal, as the last one read.
  parser.SetCursor(p.List->GetCount() - 1);  // after the last literal
  // The 32-bit reading stops at its upper bound instead of wrapping, while the 64-bit reading
  // below takes the same digits whole.
  EXPECT_EQ(parser.LastTokenInt(), 2147483647);
  EXPECT_EQ(parser.LastTokenInt64(), 9223372036854775807);
  // The trace reads entry by entry and not past its end.
  parser.SetTraceIndex(parser.GetTraceCount() - 1);
  EXPECT_EQ(parser.NextChoice(), 0);  // the final ";" is absent
  EXPECT_THROW((void)parser.NextChoice(), Exception);
  TzkWideString name;
  // The return value tells whether the kind is known. The kind count itself lies one past the last
  // kind and must give false.
  EXPECT_TRUE(parser.GetSymbolName(zktkEof, name));
  EXPECT_EQ(name, u"<eof>");
  EXPECT_FALSE(parser.GetSymbolName(zkSqlTokenKindCount, name));
}

// ---- Frames ---------------------------------------------------------------------------

TEST(SqlParse, FramesGrowElevenPerParenthesesRoundAValue) {
  // The text without parentheses takes 26 frames and a pair adds 11: 29 pairs reach 26 + 11 * 29 =
  // 345 and fit, while 30 would need 356. The limit must therefore lie from 345 to 355. A grammar
  // change that deepens the chain of productions between "(" and a value moves these numbers.
  for (int pairs = 0; pairs <= 30; ++pairs) {
    const std::string text = "SELECT " + Repeat("(", pairs) + "1" + Repeat(")", pairs) + " FROM t";
    TParsed p(text);
    if (pairs <= 29) {
      EXPECT_TRUE(p.Matched) << pairs;
      EXPECT_EQ(p.Parser->GetPeakFrames(), 26 + 11 * pairs) << pairs;
    } else {
      EXPECT_FALSE(p.Matched);
      // The text itself is well formed, so its failure has to come with the overflow flag. The
      // peak then stands at the limit and not beyond it.
      EXPECT_TRUE(p.Parser->GetOverflowed());
      EXPECT_EQ(p.Parser->GetPeakFrames(), zkMaxParserFrames);
    }
  }
}

TEST(SqlParse, DeepestQueriesTheFrameLimitAdmits) {
  // Wraps a UNION in parentheses with nothing in front, so the frames go to nested queries and not
  // to nested values: 64 pairs fit here, against 29 round a value above.
  auto unionIn = [](int pairs) {
    return Repeat("(", pairs) + "SELECT a FROM t UNION SELECT b FROM u" + Repeat(")", pairs);
  };
  auto derived = [](int depth, bool alias) {
    std::string text = "SELECT * FROM t";
    // Nests from the inside out: depth 1 with an alias gives SELECT * FROM (SELECT * FROM t) x.
    for (int i = 0; i < depth; ++i) text = "SELECT * FROM (" + text + ")" + (alias ? " x" : "");
    return text;
  };
  // The cases come in pairs one level apart, so the deepest accepted text and the first refused
  // one are both pinned.
  const struct {
    std::string Text;
    bool Parses;
  } cases[] = {
      {unionIn(64), true},       {unionIn(65), false},       {derived(30, false), true},
      {derived(31, false), false}, {derived(30, true), true}, {derived(31, true), false},
  };
  for (const auto& c : cases) {
    TParsed p(c.Text);
    EXPECT_EQ(p.Matched, c.Parses) << c.Text;
    // A refusal must come from the frame limit and not from the grammar; without this check an
    // ordinary syntax error would pass for the expected failure.
    EXPECT_EQ(p.Parser->GetOverflowed(), !c.Parses) << c.Text;
    if (p.Matched) ReplayAll(p);
  }
}

// ---- Messages -------------------------------------------------------------------------

TEST(SqlParse, SyntaxErrorMessages) {
  // Line and position count from 1. "SELECT 1" is eight characters long and fails at the end
  // token, hence pos 9. In the overflow case the 1 follows 7 characters and 30 parentheses, hence
  // pos 38.
  const struct {
    std::string Text;
    const char* Message;
  } cases[] = {
      // FROM among the names at the end token.
      {"SELECT 1",
       "Syntax error at line 1 pos 9: '-', ',', '*', '/', '%', '+', '<', '=', '>', %%, <=, <>, <identifier>, "
       "<quoted_name>, <quoted_temp_name>, >=, ||, AND, AS, BETWEEN, FROM, IN, INTO, IS, LIKE, MATCH, NOT or OR "
       "expected"},
      // At the first token: what may start a script, the end included.
      {"FROM t",
       "Syntax error at line 1 pos 1: ';', '(', #B, #I, #L, #OPT, #S, #T, #V, <eof>, <identifier>, <quoted_name>, "
       "<quoted_temp_name>, ALTER, ASSERT, BEGIN, CALL, COMMIT, CREATE, DECLARE, DELETE, DROP, IF, INSERT, ITERATE, "
       "LEAVE, LOGMESSAGE, REPEAT, RETURN, ROLLBACK, SELECT, SET, SIGNAL, START, TABLE, TRY, UPDATE or WHILE "
       "expected"},
      // Of the failures at "t" and at "y" only the later one's kinds show.
      {"SELECT a FROM t x y",
       "Syntax error at line 1 pos 19: ',', ';', '(', <eof>, CROSS, EXCEPT, FULL, GROUP, HAVING, INNER, INTERSECT, "
       "JOIN, LEFT, NATURAL, ORDER, RIGHT, UNION or WHERE expected"},
      // Operands, named by many productions, each once; N, U and X quoted.
      {"SELECT * FROM t WHERE a = ; DELETE",
       "Syntax error at line 1 pos 27: '-', ':', '?', '(', 'N', 'U', 'X', <bracketed_binary_string_literal>, "
       "<character_string_literal>, <float_literal>, <identifier>, <integer_literal>, <quoted_name>, "
       "<quoted_temp_name>, ALL, ANY, AVG, CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, COUNT, DATE, EXTRACT, "
       "FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, NULL, NULLIF, OCTET_LENGTH, POSITION, SOME, STD, SUBSTRING, SUM, "
       "SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE or UNKNOWN expected"},
      // Line and column of the failing token's first character.
      {"SELECT *\nFROM t\n  WHERE",
       "Syntax error at line 3 pos 8: '-', ':', '?', '(', 'N', 'U', 'X', <bracketed_binary_string_literal>, "
       "<character_string_literal>, <float_literal>, <identifier>, <integer_literal>, <quoted_name>, "
       "<quoted_temp_name>, AVG, CASE, CAST, CHAR_LENGTH, CHARACTER_LENGTH, COALESCE, CONTAINS, COUNT, DATE, EXISTS, "
       "EXTRACT, FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, NOT, NULL, NULLIF, OCTET_LENGTH, POSITION, STD, "
       "SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE, UNIQUE or UNKNOWN expected"},
      // An overflow ends the parse; the message names the furthest failure.
      {"SELECT " + Repeat("(", 30) + "1" + Repeat(")", 30) + " FROM t",
       "Syntax error at line 1 pos 38: CONTAINS, EXISTS, NOT or UNIQUE expected"},
  };
  for (const auto& c : cases) {
    TParsed p(c.Text);
    ASSERT_FALSE(p.Matched) << c.Text;
    // The whole text is compared, so a new keyword that may stand at one of these places changes
    // the list and the case with it.
    EXPECT_EQ(p.Message(), c.Message) << c.Text;
  }
}

TEST(SqlParse, ExpectedKindsInKindOrder) {
  // The tokens are SELECT 0, a 1, FROM 2, t 3, x 4 and y 5. x passes as an alias, so the furthest
  // failure is at y, index 5.
  TParsed p("SELECT a FROM t x y");
  ASSERT_FALSE(p.Matched);
  EXPECT_EQ(p.Parser->GetFurthestFailure(), 5);
  ASSERT_EQ(p.Parser->GetExpectedCount(), 18);
  EXPECT_EQ(p.Parser->GetExpected(0), zktkEof);
  // Strictly rising kinds prove two things at once: the order, and that no kind is held twice even
  // if several productions failed on it.
  for (int32_t i = 1; i < 18; ++i) EXPECT_LT(p.Parser->GetExpected(i - 1), p.Parser->GetExpected(i));
  // The nearest bad indexes on either side of the valid range 0 to 17.
  for (const int32_t bad : {-1, 18}) {
    try {
      (void)p.Parser->GetExpected(bad);
      // Reached when no exception came; without it a silent return would pass.
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid failed token index");
    }
  }
  TParsed fine("SELECT a FROM t");
  ASSERT_TRUE(fine.Matched);
  // Failures happen on the way to every match; none is past the end.
  EXPECT_EQ(fine.Parser->GetFurthestFailure(), 4);
}

}  // namespace
