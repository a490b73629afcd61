/*
 * Turns the textual SQL grammar below into compact tables of nodes and per-node facts for a
 * recognizer to walk. Lex splits the text into tokens, the constructor notes every production
 * name, and TCompiler then reads each body by recursive descent, appending nodes through AddNode.
 * Nodes refer to each other, to productions and to token kinds by index, so recursive productions
 * need no pointers. Once no more nodes will be added, Analyse works out for each one whether it
 * can match empty, how deep the walk goes and which kinds it looks at, and Intern shares equal
 * kind sets. Get hands out one instance built from the text; a mistake in the text surfaces there
 * as an exception.
 */
#include "zkSQLGrammar.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "zkSQLTok.h"
#include "zkllSysUtils.h"

namespace {

// The dialect. Keywords stand as their symbol names, symbols in double
// quotes, token classes in angle brackets; "|" separates alternatives,
// [ ] is an option, { } a repetition, ( ) a group; "." ends a production.
// The order of alternatives is the order in which they are tried.
constexpr std::string_view kSqlGrammarText = R"grammar(
script = { pragma_l | pragma_t | pragma_opt | pragma_v } [ script_statement ] { ";" [
    script_statement ] } [ ";" ] <eof> .
pragma_l = #L switch_value .
pragma_t = #T <integer_literal> .
pragma_opt = #OPT "::" identifier "::" identifier [ "=" <character_string_literal> ] .
pragma_v = #V switch_value .
script_statement = { pragma_b | pragma_i | pragma_s } statement .
pragma_b = #B switch_value .
pragma_i = #I switch_value .
pragma_s = #S switch_value .
switch_value = "+" | "-" .
statement = insert_statement | update_statement | delete_statement | logmessage_statement |
    create_statement | drop_statement | alter_statement | assert_statement | query_expression |
    return_statement | declare_statement | set_statement | leave_statement | iterate_statement |
    if_statement | while_statement | repeat_statement | call_statement | routine_call |
    start_transaction | commit_statement | rollback_statement | try_statement | signal_statement
    | set_passwords | compound_statement .
statement_list = statement { ";" statement } ";" .
compound_statement = BEGIN [ [ NOT ] ATOMIC ] statement_list END .
routine_body = compound_statement | statement .
insert_statement = INSERT INTO name [ "." name ] ( DEFAULT VALUES | opt_column_list (
    values_clause | query_expression ) ) .
values_clause = VALUES "(" value_list ")" { "," "(" value_list ")" } .
value_list = value_item { "," value_item } .
value_item = DEFAULT | NULL | simple_expression .
update_statement = UPDATE table_reference SET set_clause_list [ WHERE search_condition ] .
set_clause_list = set_clause { "," set_clause } .
set_clause = name [ "." name ] "=" ( NULL | simple_expression | DEFAULT ) .
delete_statement = DELETE FROM table_reference [ WHERE search_condition ] .
declare_statement = DECLARE identifier { "," identifier } data_type [ DEFAULT default_value ] .
set_statement = SET name [ "." name ] "=" ( NULL | DEFAULT | search_condition ) .
if_statement = IF search_condition THEN statement_list { ELSEIF search_condition THEN
    statement_list } [ ELSE statement_list ] END IF .
while_statement = WHILE search_condition DO statement_list END WHILE .
repeat_statement = REPEAT statement_list UNTIL search_condition END REPEAT .
try_statement = TRY statement_list CATCH search_condition [ statement_list ] { CATCH
    search_condition [ statement_list ] } END .
signal_statement = SIGNAL simple_expression .
leave_statement = LEAVE .
iterate_statement = ITERATE .
return_statement = RETURN [ search_condition | return_query ] .
return_query = "(" return_query ")" | query_expression .
call_statement = CALL name [ "." name ] "(" argument_list ")" .
argument_list = [ simple_expression { "," simple_expression } ] .
routine_call = name "(" routine_argument_list ")" .
routine_argument_list = [ simple_expression { "," simple_expression } ] .
logmessage_statement = LOGMESSAGE "(" argument_list ")" .
start_transaction = START TRANSACTION [ SERIALIZABLE | SNAPSHOT ] .
commit_statement = COMMIT [ WORK ] .
rollback_statement = ROLLBACK [ WORK ] .
assert_statement = ASSERT TABLE name "=" TABLE name [ IGNORE ORDER ] .
set_passwords = SET PASSWORDS [ [ ADD | REMOVE ] password_list ] .
password_list = <character_string_literal> { "," <character_string_literal> } .
name = identifier | <quoted_name> | <quoted_temp_name> .
identifier = <identifier> | non_reserved_word .
query_expression = ( joined_table | query_term | derived_table ) { ( UNION | EXCEPT ) [ ALL |
    DISTINCT ] query_term } .
query_term = query_primary { INTERSECT [ ALL | DISTINCT ] query_primary } .
query_primary = query_specification | "(" query_term ")" | TABLE "(" routine_call ")" .
query_specification = SELECT set_quantifier [ TOP <integer_literal> [ PERCENT ] [ ","
    <integer_literal> ] ] select_list [ INTO name [ "." name ] ] FROM from_list [ WHERE
    search_condition ] [ GROUP BY group_by_list ] [ HAVING search_condition ] [ ORDER BY
    order_by_list ] .
set_quantifier = [ ALL | DISTINCT ] .
select_list = select_item { "," select_item } .
select_item = "*" | search_condition [ column_alias ] .
column_alias = [ AS ] column_name .
column_name = name .
from_list = from_item { "," from_item } .
from_item = ( joined_table | derived_table | table_reference ) opt_column_list .
opt_column_list = [ "(" column_name_list ")" ] .
column_name_list = name { "," name } .
table_reference = name [ "." name ] [ correlation_name ] | TABLE "(" name "("
    routine_argument_list ")" ")" correlation_name .
correlation_name = [ AS ] name .
table_primary = table_reference | "(" query_expression ")" [ correlation_name ] .
joined_table = table_primary join_clause { join_clause } [ correlation_name ] .
derived_table = "(" query_expression ")" [ correlation_name ] .
join_clause = CROSS JOIN table_primary | [ NATURAL ] [ INNER | LEFT [ OUTER ] | RIGHT [ OUTER ]
    | FULL [ OUTER ] ] JOIN table_primary [ ON search_condition | USING "(" using_column_list
    ")" ] .
using_column_list = name { "," name } .
group_by_list = group_column { "," group_column } .
group_column = name [ "." name ] collation_clause .
order_by_list = order_item { "," order_item } .
order_item = ( order_column | <integer_literal> ) sort_options .
order_column = name [ "." name ] .
sort_options = collation_clause { ignore_case } [ ASC | DESC ] [ NULLS ( FIRST | LAST | ONLY ) |
    NO NULLS ] .
ignore_case = IGNORE CASE .
collation_clause = [ ( COLLATE <character_string_literal> | locale_clause ) ignore_options ] .
locale_clause = LOCALE <integer_literal> .
ignore_options = { IGNORE ( KANA TYPE | NONSPACE | SYMBOLS | WIDTH ) } [ USE STRING SORT ] .
search_condition = boolean_term { OR boolean_term } .
boolean_term = boolean_factor { AND boolean_factor } .
boolean_factor = [ NOT ] predicate .
predicate = exists_predicate | unique_predicate | contains_predicate | simple_expression [
    comparison_predicate | [ NOT ] between_predicate | [ NOT ] like_predicate | [ NOT ]
    in_predicate | match_predicate | is_predicate ] .
comparison_predicate = ( "=" | "<=" | "<" | ">" | ">=" | "<>" | "%" | "%%" ) ( all_or_any |
    simple_expression ) .
all_or_any = ( ALL | ANY | SOME ) "(" query_specification ")" .
between_predicate = BETWEEN simple_expression AND simple_expression .
like_predicate = LIKE simple_expression [ ESCAPE simple_expression ] [ ignore_case ] .
in_predicate = IN "(" ( query_specification | expression_list ) ")" .
is_predicate = IS [ NOT ] ( NULL | TRUE | FALSE | UNKNOWN ) .
match_predicate = MATCH [ UNIQUE ] [ PARTIAL | FULL | SIMPLE ] "(" query_specification ")" .
exists_predicate = EXISTS "(" query_specification ")" .
unique_predicate = UNIQUE "(" query_expression ")" .
contains_predicate = CONTAINS "(" name "," fulltext_condition ")" .
fulltext_condition = [ fulltext_term { OR fulltext_term } ] .
fulltext_term = [ fulltext_factor { AND fulltext_factor } ] .
fulltext_factor = [ NOT ] simple_expression .
simple_expression = term { ( "+" | "-" | "||" ) term } .
term = factor { ( "*" | "/" ) factor } .
factor = [ "-" ] ( literal | column_reference | special_function | aggregate |
    parenthesized_factor | "?" | ":" name ) .
parenthesized_factor = "(" ( search_condition | query_specification ) ")" .
column_reference = name [ "." ( name [ "." name ] | "*" ) ] [ "(" argument_list ")" ] .
aggregate = COUNT "(" ( "*" | set_quantifier simple_expression ) ")" | ( MIN | MAX | SUM | AVG |
    MED | STD | LIST ) "(" set_quantifier simple_expression ")" .
special_function = CASE case_expression | CAST cast_expression | ( CHARACTER_LENGTH |
    CHAR_LENGTH ) "(" simple_expression char_length_units ")" | OCTET_LENGTH "("
    simple_expression ")" | COALESCE "(" expression_list ")" | EXTRACT "(" datetime_field FROM
    simple_expression ")" | NULLIF "(" simple_expression "," simple_expression ")" | POSITION
    "(" simple_expression IN simple_expression char_length_units ")" | SUBSTRING "("
    simple_expression FROM simple_expression [ FOR simple_expression ] char_length_units ")" |
    SYSTEM_ROW# | TRIM "(" [ LEADING | TRAILING | BOTH ] [ simple_expression ] [ FROM
    simple_expression ] ")" .
case_expression = ( simple_expression simple_when_clause { simple_when_clause } |
    searched_when_clause { searched_when_clause } ) [ ELSE value_or_null ] END .
simple_when_clause = WHEN simple_expression THEN value_or_null .
searched_when_clause = WHEN search_condition THEN value_or_null .
value_or_null = NULL | simple_expression .
cast_expression = "(" value_or_null AS data_type ")" .
char_length_units = [ USING ( CHARACTERS | OCTETS ) ] .
datetime_field = YEAR | MONTH | DAY | HOUR | MINUTE | SECOND .
expression_list = simple_expression { "," simple_expression } .
literal = string_literal | integer_literal | float_literal | boolean_literal | date_literal |
    time_literal | timestamp_literal | interval_literal | binary_literal | guid_literal |
    unicode_literal | NULL .
string_literal = [ N ] <character_string_literal> { [ N ] <character_string_literal> } .
unicode_literal = U "&" string_sequence [ UESCAPE <character_string_literal> ] .
string_sequence = <character_string_literal> { <character_string_literal> } .
binary_literal = X string_sequence | <bracketed_binary_string_literal> .
integer_literal = <integer_literal> .
signed_integer = [ "-" ] <integer_literal> .
float_literal = <float_literal> .
boolean_literal = TRUE | FALSE | UNKNOWN .
date_literal = DATE <character_string_literal> .
time_literal = TIME <character_string_literal> .
timestamp_literal = TIMESTAMP <character_string_literal> .
guid_literal = GUID <character_string_literal> .
interval_literal = INTERVAL [ "+" | "-" ] <character_string_literal> datetime_field [ TO
    datetime_field ] .
create_statement = CREATE ( create_function | create_index | create_procedure | create_table |
    create_trigger | create_view | create_assembly ) .
create_table = [ ( GLOBAL | LOCAL ) TEMPORARY ] TABLE name [ "." name ] ( description [ (
    BLOCKSIZE | BLOCK [ SIZE ] ) <integer_literal> ] [ ( INITIALSIZE | INITIAL [ SIZE ] )
    <integer_literal> ] [ ( GROWSIZE | GROW [ SIZE ] ) <integer_literal> ] [ STORAGE [ ENGINE ]
    <character_string_literal> ] [ ENCRYPTION [ ENGINE ] <character_string_literal> [ ENCRYPT
    WITH <character_string_literal> ] ] [ DEFAULT codepage_clause ] [ DEFAULT ( COLLATION
    <character_string_literal> | locale_clause ) ignore_options ] "(" ( column_definition |
    table_constraint | LIKE name [ "." name ] ) { "," ( column_definition | table_constraint |
    LIKE name [ "." name ] ) } ")" | opt_column_list AS "(" query_specification ")" WITH [ NO ]
    DATA ) .
column_definition = column_name data_type [ DEFAULT default_value ] [ NOT NULL ] { [ CONSTRAINT
    name ] ( PRIMARY KEY | UNIQUE | CHECK "(" search_condition ")" ) } [ [ CONSTRAINT name ]
    REFERENCES name [ "(" column_name ")" ] referential_actions ] description .
default_value = NULL | default_literal | EMPTY | CURRENT_DATE | CURRENT_TIME | LOCALTIME |
    CURRENT_TIMESTAMP | LOCALTIMESTAMP | NEWGUID | CURRENT_USER | USER | SESSION_USER .
default_literal = float_literal | signed_integer | string_literal | date_literal | time_literal
    | timestamp_literal | interval_literal | boolean_literal | binary_literal | guid_literal |
    NULL .
description = [ DESCRIPTION <character_string_literal> ] .
table_constraint = [ CONSTRAINT name ] ( primary_key_constraint | unique_constraint |
    foreign_key_constraint | check_constraint ) .
primary_key_constraint = PRIMARY KEY constraint_columns .
unique_constraint = UNIQUE constraint_columns .
foreign_key_constraint = FOREIGN KEY constraint_columns REFERENCES name [ constraint_columns ]
    referential_actions .
check_constraint = CHECK "(" search_condition ")" .
constraint_columns = "(" column_name { "," column_name } ")" .
referential_actions = { ON ( UPDATE referential_action | DELETE referential_action ) } .
referential_action = CASCADE | RESTRICT | SET NULL | SET DEFAULT .
codepage_clause = CHARACTER SET <character_string_literal> | CODEPAGE <integer_literal> .
create_index = [ UNIQUE | PRIMARY ] INDEX name ON name [ "." name ] "(" index_column { ","
    index_column } ")" .
index_column = column_name sort_options .
create_view = VIEW name [ "." name ] opt_column_list description AS query_expression .
create_function = FUNCTION name [ "." name ] "(" [ name [ AS ] data_type { "," name [ AS ]
    data_type } ] ")" RETURNS ( data_type | TABLE ) routine_characteristics description [ AS ] (
    compound_statement | RETURN ( returned_query | search_condition ) | EXTERNAL external_name )
    .
returned_query = "(" returned_query ")" | query_specification .
create_procedure = PROCEDURE name [ "." name ] "(" [ parameter_mode name data_type { ","
    parameter_mode name data_type } ] ")" routine_characteristics description [ AS ] (
    routine_body | EXTERNAL external_name ) .
parameter_mode = [ IN | OUT | INOUT ] .
routine_characteristics = { language_clause | deterministic_clause | ( NO SQL | CONTAINS SQL |
    READS SQL DATA | MODIFIES SQL DATA ) | null_call_clause } .
language_clause = LANGUAGE ( SQL | CLR ) .
deterministic_clause = [ NOT ] DETERMINISTIC .
null_call_clause = RETURNS NULL ON NULL INPUT | CALLED ON NULL INPUT .
external_name = [ NAME name [ "." name [ "." name ] ] ] .
create_trigger = TRIGGER name [ "." name ] ( BEFORE | AFTER ) ( INSERT | UPDATE [ OF
    column_name_list ] | DELETE ) { "," ( INSERT | UPDATE [ OF column_name_list ] | DELETE ) }
    ON name [ REFERENCING ( OLD [ ROW ] [ AS ] name | NEW [ ROW ] [ AS ] name ) { ( OLD [ ROW ]
    [ AS ] name | NEW [ ROW ] [ AS ] name ) } ] description [ AS ] [ FOR EACH ROW ] [ WHEN "("
    search_condition ")" ] routine_body .
create_assembly = ASSEMBLY name [ AUTHORIZATION name ] FROM <character_string_literal> .
drop_statement = DROP ( TABLE if_exists name [ "." name ] [ RESTRICT ] | INDEX if_exists name
    "." name [ "." name ] | drop_routine | TRIGGER if_exists name [ "." name ] | VIEW if_exists
    name [ "." name ] [ RESTRICT ] | ASSEMBLY if_exists name ) .
drop_routine = ( ROUTINE | PROCEDURE | FUNCTION ) if_exists name [ "." name ] [ RESTRICT ] [
    NORESTRICT ] .
if_exists = [ IF EXISTS ] .
alter_statement = ALTER alter_table .
alter_table = TABLE name [ "." name ] ( ADD ( [ COLUMN ] column_definition | table_constraint )
    | ALTER [ COLUMN ] column_name ( SET DEFAULT default_value | DROP ( DEFAULT | CONSTRAINT NOT
    NULL ) | ADD CONSTRAINT NOT NULL | set_description | CAST [ AS ] data_type restrict_option |
    rename_clause ) | DROP ( [ COLUMN if_exists ] column_name [ RESTRICT ] | CONSTRAINT
    if_exists name [ RESTRICT ] ) | set_description | rename_clause ) .
set_description = SET DESCRIPTION <character_string_literal> .
rename_clause = RENAME [ TO ] name restrict_option .
restrict_option = IGNORE | RESTRICT .
data_type = ( TINYINT | BYTE | WORD | DWORD | INT | INTEGER | SMALLINT | SHORTINT | LARGEINT |
    BIGINT | AUTOINC [ "(" <integer_literal> [ "," <integer_literal> ] ")" ] | FLOAT [ "("
    <integer_literal> ")" ] | REAL | DOUBLE PRECISION | EXTENDED | MONEY | NUMERIC [ "("
    <integer_literal> [ "," <integer_literal> ] ")" ] | DECIMAL [ "(" <integer_literal> [ ","
    <integer_literal> ] ")" ] | DEC [ "(" <integer_literal> [ "," <integer_literal> ] ")" ] ) |
    string_type | ( DATE | TIME | DATETIME | TIMESTAMP ) | ( BOOL | BOOLEAN ) | ( BLOB [ "("
    <integer_literal> ")" ] | BINARY LARGE OBJECT [ "(" <integer_literal> ")" ] | IMAGE [ "("
    <integer_literal> ")" ] | BYTEARRAY "(" <integer_literal> ")" ) | ( RECREV | GUID ) .
string_type = ( character_type | national_character_type ) collation_clause .
character_type = ( TEXT [ "(" <integer_literal> ")" ] | CHARACTER LARGE OBJECT [ "("
    <integer_literal> ")" ] | CHAR LARGE OBJECT [ "(" <integer_literal> ")" ] | CLOB [ "("
    <integer_literal> ")" ] | SHORTSTRING [ "(" <integer_literal> ")" ] | ( CHAR [ VARYING ] |
    CHARACTER [ VARYING ] | VARCHAR ) [ "(" <integer_literal> ")" ] | SINGLECHAR | NULLSTRING [
    "(" <integer_literal> ")" ] ) [ codepage_clause ] .
national_character_type = NATIONAL CHARACTER LARGE OBJECT [ "(" <integer_literal> ")" ] | NCHAR
    LARGE OBJECT [ "(" <integer_literal> ")" ] | ( NCHAR [ VARYING ] | NVARCHAR | NATIONAL (
    CHARACTER | CHAR ) [ VARYING ] ) [ "(" <integer_literal> ")" ] | NTEXT [ "("
    <integer_literal> ")" ] | NCLOB [ "(" <integer_literal> ")" ] | NSINGLECHAR .
)grammar";

// One token of the grammar text. For the types 'w', 's' and 'c' only Text matters later, since
// KindOfName looks all three up in the same symbol table; for punctuation the parser goes by Type
// alone.
struct TLexToken {
  char Type;  // 'w' word, 'r' production reference, 's' symbol, 'c' class, or the character
  std::string Text;
};

// Splits the text from left to right, choosing the token type by its first character. Line breaks
// count as plain space, so a production may wrap anywhere outside quotes, angle brackets and
// words. Text that fits no token raises an Exception instead of being skipped.
std::vector<TLexToken> Lex(std::string_view text) {
  std::vector<TLexToken> tokens;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"') {
      // There is no escape inside a symbol: the next double quote ends it. Quoting is what keeps a
      // terminal such as "=" or "(" apart from the grammar's own punctuation, which gets the
      // character itself as its type.
      const size_t end = text.find('"', i + 1);
      if (end == std::string_view::npos) throw Exception("Grammar: unterminated symbol");
      // The quotes are dropped here: for "::" with i at 0 and end at 3, two characters are taken
      // from position 1, giving ::.
      tokens.push_back({'s', std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '<') {
      const size_t end = text.find('>', i + 1);
      if (end == std::string_view::npos) throw Exception("Grammar: unterminated class");
      // Unlike a symbol, a class keeps its brackets, because the symbol table is searched for the
      // name with them. For <eof>, i at 0 and end at 4 give all 5 characters.
      tokens.push_back({'c', std::string(text.substr(i, end - i + 1))});
      i = end + 1;
    } else if (std::string_view("[]{}()|=.").find(c) != std::string_view::npos) {
      // The type is the character itself, which lets Peek and Expect compare against literals such
      // as '[' or '|'.
      tokens.push_back({c, std::string(1, c)});
      ++i;
    } else {
      // Words may contain # so that names like #OPT and SYSTEM_ROW# stay in one piece. If not even
      // the first character qualifies, end stays at i and the text is rejected, as an unquoted
      // semicolon would be.
      size_t end = i;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '#'))
        ++end;
      if (end == i) throw Exception(std::string("Grammar: unexpected character ") + c);
      const std::string word(text.substr(i, end - i));
      // The case of the first character alone tells a production from a terminal: query_term
      // becomes 'r', SELECT becomes 'w', and #L also becomes 'w' because # is not a lowercase
      // letter. A production name that starts with a capital would therefore be looked up as a
      // terminal and never be recorded as a definition.
      tokens.push_back({std::islower(static_cast<unsigned char>(c)) ? 'r' : 'w', word});
      i = end;
    }
  }
  return tokens;
}

// Finds the token kind whose symbol name equals the given text, by a linear scan with exact case.
// The lowest matching kind wins. A terminal in the grammar that the token table lacks raises an
// Exception, so the two cannot drift apart unnoticed.
int32_t KindOfName(const std::string& name) {
  for (int32_t kind = 0; kind < zkSqlTokenKindCount; ++kind) {
    const std::u16string_view symbol = zkSqlSymbolName(kind);
    if (symbol.size() != name.size()) continue;
    bool same = true;
    // Names here are narrow and symbol names are UTF-16, so each character is widened before
    // comparing. The lengths were checked equal above, which keeps both indexes in range.
    for (size_t i = 0; i < name.size() && same; ++i) same = symbol[i] == static_cast<char16_t>(name[i]);
    if (same) return kind;
  }
  throw Exception("Grammar: unknown terminal " + name);
}

}  // namespace

// Recursive-descent parser over the token list. It owns neither the grammar nor the tokens, only
// refers to them, so it must not outlive the constructor call that creates it. Each parse method
// leaves Pos just after what it consumed and returns the index of the node it built.
struct TzkSqlGrammar::TCompiler {
  TzkSqlGrammar& G;
  const std::vector<TLexToken>& T;
  size_t Pos = 0;
  // Maps a production name to its index in productions_. It has to be complete before the first
  // body is parsed, because Item resolves references through it at once.
  std::unordered_map<std::string, int32_t> Names;

  // Yields '\0' past the last token, a type Lex does not give to grammar punctuation or words, so
  // checks at the end of the text fail cleanly instead of reading beyond T.
  char Peek() const { return Pos < T.size() ? T[Pos].Type : '\0'; }
  // Consumes one token of the given type or throws. The number in the message counts tokens from
  // 0, not characters or lines.
  void Expect(char type) {
    if (Peek() != type) throw Exception(std::string("Grammar: expected ") + type + " at token " + std::to_string(Pos));
    ++Pos;
  }

  // alternatives := sequence { "|" sequence }
  int32_t Alternatives() {
    std::vector<int32_t> alts{Sequence()};
    while (Peek() == '|') {
      ++Pos;
      alts.push_back(Sequence());
    }
    // A single alternative is returned as it is. Wrapping it would add a level to the tree, and
    // with it one to the Depth that Analyse computes.
    return alts.size() == 1 ? alts[0] : G.AddNode(TzkGrammarOp::Alternatives, 0, alts);
  }

  // The items of a node read as a sequence.
  std::vector<int32_t> Items(int32_t node) const {
    const TzkGrammarNode& n = G.Node(node);
    // Only a Sequence is opened up; any other node, Alternatives included, counts as one item.
    // This is how the content of { ";" statement } becomes the two items that Sequence compares
    // with what came before.
    if (n.Op != TzkGrammarOp::Sequence) return {node};
    std::vector<int32_t> items;
    for (int32_t i = 0; i < n.ChildCount; ++i) items.push_back(G.Child(n, i));
    return items;
  }
  // The reverse of Items: one item stands for itself, several get a new Sequence node. The list
  // must not be empty, or a Sequence without children would result.
  int32_t AsNode(const std::vector<int32_t>& items) {
    return items.size() == 1 ? items[0] : G.AddNode(TzkGrammarOp::Sequence, 0, items);
  }
  // Compares the pattern from patternFrom to its end with the items starting at from. The caller
  // makes sure enough items are left; the method itself does not check that.
  bool SameItems(const std::vector<int32_t>& items, size_t from, const std::vector<int32_t>& pattern,
                 size_t patternFrom) const {
    for (size_t i = 0; i + patternFrom < pattern.size(); ++i)
      if (!G.SameNode(items[from + i], pattern[patternFrom + i])) return false;
    return true;
  }

  // sequence := item { item }, with X { X } and X { s X } folded.
  int32_t Sequence() {
    // Items are collected until a token that cannot begin one, such as '|', a closing bracket, '.'
    // or the end. That token is left for the caller, which knows whether it belongs there.
    std::vector<int32_t> items;
    while (Peek() == 'w' || Peek() == 'r' || Peek() == 's' || Peek() == 'c' || Peek() == '[' || Peek() == '{' ||
           Peek() == '(') {
      const int32_t item = Item();
      const TzkGrammarNode& n = G.Node(item);
      if (n.Op == TzkGrammarOp::Repetition) {
        const std::vector<int32_t> content = Items(G.Child(n, 0));
        const size_t k = content.size();
        // This test must come before the next one, since whenever it holds the shorter comparison
        // holds too. In try_statement the content has k = 3 items (CATCH, search_condition,
        // optional statement_list) and the last 3 of 5 collected items are the same, so they
        // shrink to 2 and one OneOrMore is added. Tested the other way round, CATCH would become a
        // separator and the first CATCH would be left standing alone.
        if (items.size() >= k && SameItems(items, items.size() - k, content, 0)) {
          items.resize(items.size() - k);
          items.push_back(G.AddNode(TzkGrammarOp::OneOrMore, 0, {AsNode(content)}));
          continue;
        }
        // Here the first item of the content is the separator and the rest repeats the tail
        // already collected. For statement { ";" statement }, k is 2 and the last 1 item equals
        // statement, giving a list of statement separated by ";". In simple_expression the
        // separator is a whole Alternatives node of "+", "-" and "||". A separator of two items
        // does not fold: query_term has INTERSECT plus an option before the operand, so it stays a
        // plain Repetition.
        if (k >= 2 && items.size() >= k - 1 && SameItems(items, items.size() - (k - 1), content, 1)) {
          items.resize(items.size() - (k - 1));
          const std::vector<int32_t> element(content.begin() + 1, content.end());
          // The element comes first and the separator second. Analyse, NodeText and the option
          // case in Item all read the children in this order.
          items.push_back(G.AddNode(TzkGrammarOp::SeparatedList, 0, {AsNode(element), content[0]}));
          continue;
        }
      }
      items.push_back(item);
    }
    // Rejects an empty alternative such as the one in ( | X ) or an empty pair of brackets.
    // Something optional has to be written with [ ] or { }.
    if (items.empty()) throw Exception("Grammar: empty sequence at token " + std::to_string(Pos));
    return AsNode(items);
  }

  // Consumes a token before looking at it, so it may only be called where Peek has shown that one
  // is left, as the loop in Sequence does.
  int32_t Item() {
    const TLexToken& t = T[Pos++];
    switch (t.Type) {
      case 'w':
      case 's':
      case 'c':
        return G.AddNode(TzkGrammarOp::Terminal, KindOfName(t.Text), {});
      case 'r': {
        const auto it = Names.find(t.Text);
        if (it == Names.end()) throw Exception("Grammar: unknown production " + t.Text);
        // The node stores the production's index, not its body, which may not have been compiled
        // yet. That allows forward references and recursion, as in compound_statement, which
        // reaches itself through statement_list.
        return G.AddNode(TzkGrammarOp::Call, it->second, {});
      }
      case '[': {
        const int32_t content = Alternatives();
        Expect(']');
        // An option that holds nothing but a list becomes a single node, as argument_list does.
        // Option around SeparatedList would match the same input but count one more level of
        // Depth. An option holding more than the list, such as one with parentheses around it,
        // keeps its Option node.
        if (G.Node(content).Op == TzkGrammarOp::SeparatedList) {
          const TzkGrammarNode& list = G.Node(content);
          // Both children are read from the list before AddNode runs, so nothing depends on the
          // reference once the node table grows. The inner SeparatedList node remains in the
          // table, with no parent.
          return G.AddNode(TzkGrammarOp::OptionalSeparatedList, 0, {G.Child(list, 0), G.Child(list, 1)});
        }
        return G.AddNode(TzkGrammarOp::Option, 0, {content});
      }
      case '{': {
        const int32_t content = Alternatives();
        Expect('}');
        return G.AddNode(TzkGrammarOp::Repetition, 0, {content});
      }
      case '(': {
        const int32_t content = Alternatives();
        Expect(')');
        // Parentheses leave no node of their own; grouping shows only in the shape of the tree. A
        // grouped sequence still counts as one item of the sequence around it.
        return content;
      }
      default:
        throw Exception("Grammar: unexpected " + t.Text);
    }
  }
};

// Compiles the text in a fixed order: names, then bodies, then facts. Each stage relies on the one
// before being finished, and any fault in the text throws, so no half-built grammar is ever
// returned.
TzkSqlGrammar::TzkSqlGrammar(std::string_view text) {
  const std::vector<TLexToken> tokens = Lex(text);
  TCompiler c{*this, tokens, 0, {}};
  int memoCount = 0;
  // Names first, so that a production may call one defined later.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    // A definition is a production name followed by an unquoted '=' at the very start or right
    // after a '.'. A quoted "=" inside a body has type 's' and so does not count.
    if (tokens[i].Type == 'r' && tokens[i + 1].Type == '=' && (i == 0 || tokens[i - 1].Type == '.')) {
      // The index is taken before the push_back below, so it is the position the new production is
      // about to get.
      if (!c.Names.emplace(tokens[i].Text, static_cast<int32_t>(productions_.size())).second)
        throw Exception("Grammar: production defined twice: " + tokens[i].Text);
      // These two productions get consecutive memo numbers in the order of the text,
      // query_expression 0 and query_term 1; the others get -1. Renaming either in the grammar
      // text means changing it here as well, or it silently loses its memo number.
      const bool memo = tokens[i].Text == "query_expression" || tokens[i].Text == "query_term";
      productions_.push_back({tokens[i].Text, -1, memo, static_cast<int8_t>(memo ? memoCount++ : -1)});
    }
  }
  // Bodies are compiled in the order the names were collected, so the token position and the
  // production stay in step. The table does not grow in this loop, which keeps the reference
  // valid.
  for (TzkGrammarProduction& production : productions_) {
    c.Expect('r');
    c.Expect('=');
    if (production.Name == "identifier") {
      // <identifier> | non_reserved_word: a plain test of two token classes.
      if (c.Peek() != 'c' || tokens[c.Pos].Text != "<identifier>") throw Exception("Grammar: identifier");
      // Steps over three tokens: the class, the '|' and non_reserved_word. The last has no
      // production of its own, so going through Alternatives would throw for an unknown
      // production; this is why identifier needs its own branch and its own node type.
      c.Pos += 3;
      if (tokens[c.Pos - 1].Text != "non_reserved_word") throw Exception("Grammar: identifier");
      production.Body = AddNode(TzkGrammarOp::Identifier, 0, {});
    } else {
      production.Body = c.Alternatives();
    }
    // Alternatives stops at the first token it cannot use, so a stray closing bracket in a body is
    // reported here.
    c.Expect('.');
  }
  if (c.Pos != tokens.size()) throw Exception("Grammar: text after the last production");
  // An empty text passes the check above, since 0 tokens were read out of 0, and is caught here.
  if (productions_.empty()) throw Exception("Grammar: no production");
  // The start symbol is simply the first production of the text, so script has to stay at the top.
  start_ = 0;
  scriptStatement_ = Find("script_statement");
  // Sized once, after the last AddNode. Analyse hands out references into this vector while it
  // recurses, so it must not be resized during the loop.
  std::vector<TFullFacts> full(nodes_.size());
  std::vector<uint8_t> state(nodes_.size(), 0);
  // Runs over every node, including those that folding has left without a parent, such as the
  // Repetition replaced by a OneOrMore. Facts thus exist for each node index, and a fault in a
  // production that nothing calls is found too.
  for (size_t i = 0; i < nodes_.size(); ++i) Analyse(static_cast<int32_t>(i), full, state);
  facts_.reserve(nodes_.size());
  // Facts are appended in node order, so facts_ and nodes_ share their indexes. The kind sets are
  // replaced by their numbers in sets_.
  for (const TFullFacts& f : full) facts_.push_back({f.EmptyOk, f.Depth, Intern(f.First), Intern(f.Attempted)});
}

// Returns the index of an equal set, adding it only when there is none. The search is linear,
// which is paid just while the grammar is built; nodes with equal sets then share one copy.
int32_t TzkSqlGrammar::Intern(const TzkKindSet& set) {
  for (size_t i = 0; i < sets_.size(); ++i)
    if (sets_[i] == set) return static_cast<int32_t>(i);
  sets_.push_back(set);
  return static_cast<int32_t>(sets_.size() - 1);
}

// The walk of a construct at a token none of its terminals match, as the
// recognizer makes it: Mark/PushChoice count one frame, an option or a
// repetition gives up its one attempt and matches empty, a sequence goes on
// past parts that match empty, alternatives are tried until one matches
// empty. The walk follows only first-token paths, which never recurse (the
// grammar has no left recursion; a cycle is a fault of the grammar).
const TzkSqlGrammar::TFullFacts& TzkSqlGrammar::Analyse(int32_t index, std::vector<TFullFacts>& full,
                                                        std::vector<uint8_t>& state) const {
  // The state of a node is 0 when untouched, 1 while its analysis is running and 2 when its facts
  // are final. A finished node returns at once, so a production called from many places is
  // analysed once.
  TFullFacts& f = full[static_cast<size_t>(index)];
  if (state[static_cast<size_t>(index)] == 2) return f;
  // Meeting a node still in progress means that it can be reached again without consuming a token.
  // A recognizer following that path would recurse without end. Recursion behind a token, as in
  // "(" return_query ")", does not get here because the sequence stops at the parenthesis.
  if (state[static_cast<size_t>(index)] == 1) throw Exception("Grammar: left recursion");
  state[static_cast<size_t>(index)] = 1;
  const TzkGrammarNode n = Node(index);
  auto child = [&](int32_t i) -> const TFullFacts& { return Analyse(Child(n, i), full, state); };
  TFullFacts r;
  switch (n.Op) {
    case TzkGrammarOp::Terminal:
      r.First.Add(n.Value);
      r.Attempted.Add(n.Value);
      break;
    case TzkGrammarOp::Identifier:
      // Match of the identifier kind notes it; the range test notes nothing.
      r.First.Add(1);
      // The bounds are inclusive, 79 kinds in all, and go into First alone. They are written as
      // plain numbers, so they have to follow if the kinds in the token table are renumbered.
      for (int32_t kind = 224; kind <= 302; ++kind) r.First.Add(kind);
      r.Attempted.Add(1);
      break;
    case TzkGrammarOp::Call:
      // A call takes over the facts of the production's body unchanged and adds no level to Depth.
      r = Analyse(productions_[static_cast<size_t>(n.Value)].Body, full, state);
      break;
    case TzkGrammarOp::Sequence:
      r.EmptyOk = true;
      // The loop ends after the first part that cannot match empty, because later parts are never
      // reached at this token. In [ NOT ] predicate the option may be empty, so the sets of
      // predicate join NOT; predicate itself needs a token, so the whole is not EmptyOk. Only if
      // every part can be empty does EmptyOk stay true.
      for (int32_t i = 0; i < n.ChildCount && r.EmptyOk; ++i) {
        const TFullFacts& c = child(i);
        r.First.Add(c.First);
        r.Attempted.Add(c.Attempted);
        r.Depth = std::max(r.Depth, 1 + c.Depth);
        r.EmptyOk = c.EmptyOk;
      }
      break;
    case TzkGrammarOp::Alternatives:
      for (int32_t i = 0; i < n.ChildCount; ++i) {
        const TFullFacts& c = child(i);
        // First takes in every alternative, since any of them may begin the construct. Attempted
        // and Depth describe only the failing walk and stop growing once an alternative has
        // matched empty.
        r.First.Add(c.First);
        if (r.EmptyOk) continue;  // not tried: an earlier one matched empty
        r.Attempted.Add(c.Attempted);
        r.Depth = std::max(r.Depth, 1 + c.Depth);
        r.EmptyOk = c.EmptyOk;
      }
      break;
    case TzkGrammarOp::Option:
    case TzkGrammarOp::Repetition:
    case TzkGrammarOp::OneOrMore: {
      const TFullFacts& c = child(0);
      // Repeating something that can match empty would go round without consuming a token. An
      // Option makes just one attempt, so its content may be empty.
      if (c.EmptyOk && n.Op != TzkGrammarOp::Option) throw Exception("Grammar: repetition of an empty match");
      r.First = c.First;
      r.Attempted = c.Attempted;
      // Each level adds one. In [ ALL | DISTINCT ] the Alternatives node lies one above its
      // terminals and the Option one above that, so set_quantifier has a Depth two greater than a
      // terminal's.
      r.Depth = 1 + c.Depth;
      r.EmptyOk = n.Op != TzkGrammarOp::OneOrMore;
      break;
    }
    case TzkGrammarOp::SeparatedList:
    case TzkGrammarOp::OptionalSeparatedList: {
      const TFullFacts& e = child(0);
      r.First = e.First;
      r.Attempted = e.Attempted;
      r.Depth = 1 + e.Depth;
      r.EmptyOk = e.EmptyOk || n.Op == TzkGrammarOp::OptionalSeparatedList;
      // Happens in fulltext_condition: its element fulltext_term is itself optional, so with no
      // term present OR is looked at next and joins both sets. The separator in turn must need a
      // token, or the list could go on without consuming anything.
      if (e.EmptyOk) {
        // The element matched empty: the separator is tried at the same token.
        const TFullFacts& sep = child(1);
        if (sep.EmptyOk) throw Exception("Grammar: separator of an empty match");
        r.First.Add(sep.First);
        r.Attempted.Add(sep.Attempted);
        r.Depth = std::max(r.Depth, 1 + sep.Depth);
      }
      break;
    }
  }
  full[static_cast<size_t>(index)] = r;
  state[static_cast<size_t>(index)] = 2;
  return full[static_cast<size_t>(index)];
}

// Builds the grammar on the first call and returns the same read-only object afterwards.
// Initialisation of a local static is thread-safe; if the constructor throws, the object counts as
// not built and the next call tries again.
const TzkSqlGrammar& TzkSqlGrammar::Get() {
  static const TzkSqlGrammar grammar(kSqlGrammarText);
  return grammar;
}

// Appends a node and returns its index. The child indexes are copied into one consecutive run of
// children_, and the node keeps just the start and the length, so children have to be built before
// their parent. Value is the token kind for a Terminal, the production index for a Call and 0 for
// the rest.
int32_t TzkSqlGrammar::AddNode(TzkGrammarOp op, int32_t value, const std::vector<int32_t>& children) {
  TzkGrammarNode node{op, value, static_cast<int32_t>(children_.size()), static_cast<int32_t>(children.size())};
  children_.insert(children_.end(), children.begin(), children.end());
  nodes_.push_back(node);
  return static_cast<int32_t>(nodes_.size() - 1);
}

// Compares two subtrees by structure, since each mention of a construct in the text gets nodes of
// its own and equal constructs have different indexes. A Call is compared by production index and
// not followed, so recursive productions cannot make this loop.
bool TzkSqlGrammar::SameNode(int32_t a, int32_t b) const noexcept {
  const TzkGrammarNode& x = Node(a);
  const TzkGrammarNode& y = Node(b);
  if (x.Op != y.Op || x.Value != y.Value || x.ChildCount != y.ChildCount) return false;
  for (int32_t i = 0; i < x.ChildCount; ++i)
    if (!SameNode(Child(x, i), Child(y, i))) return false;
  return true;
}

// Looks a production up by its exact name and returns its index, or -1 if there is none.
int32_t TzkSqlGrammar::Find(std::string_view name) const noexcept {
  for (size_t i = 0; i < productions_.size(); ++i)
    if (productions_[i].Name == name) return static_cast<int32_t>(i);
  return -1;
}

// Writes a node back as readable text in its folded form, which is not the syntax Lex accepts. The
// body of joined_table, for example, comes out as ( table_primary join_clause+ [ correlation_name
// ] ). A Call prints just its name, so the recursion ends at production boundaries.
std::string TzkSqlGrammar::NodeText(int32_t index) const {
  const TzkGrammarNode& n = Node(index);
  auto child = [&](int32_t i) { return NodeText(Child(n, i)); };
  auto joined = [&](const char* separator) {
    std::string text;
    // The separator goes before each child except the first, so there is none at the end.
    for (int32_t i = 0; i < n.ChildCount; ++i) text += (i ? separator : "") + child(i);
    return text;
  };
  switch (n.Op) {
    case TzkGrammarOp::Terminal: {
      std::string name;
      for (char16_t ch : zkSqlSymbolName(n.Value)) name += static_cast<char>(ch);
      // Decides by kind whether the name is printed bare or in double quotes: kinds up to 11 and
      // from zktkFirstReserved on are bare, those between are quoted.
      const bool keyword = n.Value <= 11 || n.Value >= zktkFirstReserved;
      return keyword ? name : "\"" + name + "\"";
    }
    case TzkGrammarOp::Identifier:
      return "<identifier> | non_reserved_word";
    case TzkGrammarOp::Call:
      return productions_[static_cast<size_t>(n.Value)].Name;
    case TzkGrammarOp::Sequence:
      return "( " + joined(" ") + " )";
    case TzkGrammarOp::Alternatives:
      return "( " + joined(" | ") + " )";
    case TzkGrammarOp::Option:
      return "[ " + child(0) + " ]";
    case TzkGrammarOp::Repetition:
      return "{ " + child(0) + " }";
    case TzkGrammarOp::OneOrMore:
      return child(0) + "+";
    case TzkGrammarOp::SeparatedList:
      return "list( " + child(0) + " / " + child(1) + " )";
    case TzkGrammarOp::OptionalSeparatedList:
      return "[ list( " + child(0) + " / " + child(1) + " ) ]";
  }
  return {};
}
