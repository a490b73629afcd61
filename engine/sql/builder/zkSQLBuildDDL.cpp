// Data definition: column definitions, table constraints, CREATE TABLE,
// CREATE INDEX, ALTER TABLE and the DROP statements.
#include "zkSQLBuildInternal.h"
#include "zkllSysUtils.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlDataDef.h"
#include "zksqlFieldRef.h"
#include "zksqlLiterals.h"
#include "zksqlTableExp.h"

namespace {

// Turns parsed data definition statements into syntax tree nodes. Each builder walks the children
// of one grammar node from left to right with a TKids cursor, so its Take, Skip and Accept calls
// have to follow the order of the grammar rule. BuildCreate and BuildDrop choose the work by
// production or keyword, and CREATE TABLE and ALTER TABLE share the builders for columns and
// constraints. A node is created first, passed as parent to the parts built under it, and then
// returned to the caller, who owns it. Names travel as tokens or as unquoted text, where a null
// token gives an empty string.
std::string AnsiText(const TToken* token) { return token ? GetTokenUnquotedAnsiText(token) : std::string(); }

}  // namespace

// Copies a built type into the column element, with Size going to Units. The collation and
// character set are tokens that may be null, and AnsiText turns a null one into an empty name.
void TzkSqlTreeBuilder::ApplyType(const TzkSqlBuiltType& type, TzkSqlTableElement& element) {
  element.Type = type.Type;
  element.Units = type.Size;
  element.Decimals = type.Decimals;
  element.AutoIncSeed = type.AutoIncStart;
  element.AutoIncStep = type.AutoIncStep;
  element.CollationName = AnsiText(type.Collation);
  element.LocaleId = type.Locale;
  element.CharacterSetName = AnsiText(type.CharacterSet);
  element.CodePage = type.CodePage;
  // The flags node is allocated only when at least one flag is set; otherwise CompareFlags is left
  // as it was. The element is both owner and parent of the new node.
  if (type.AnyCompareFlag()) element.CompareFlags = MakeCompareFlags(type, &element);
}

// Reads the ON clauses into the two out parameters and returns how many it met. Both are set
// before the loop, so an empty node still gives defined rules: ON DELETE alone changes onDelete
// and leaves onUpdate at its default.
int32_t TzkSqlTreeBuilder::ReadReferentialActions(int32_t node, int32_t& onUpdate, int32_t& onDelete) {
  // { ON ( UPDATE referential_action | DELETE referential_action ) }: a
  // later clause of a kind replaces the earlier; RESTRICT unless written.
  onUpdate = zkSqlRuleRestrict;
  onDelete = zkSqlRuleRestrict;
  TKids kids(*this, node);
  int32_t count = 0;
  while (kids.More()) {
    kids.Skip();  // ON
    const bool update = kids.Accept(ZK_KIND("UPDATE"));
    if (!update) kids.Skip();  // DELETE
    // The position of the alternative within referential_action is stored as the rule itself, so
    // the order of that grammar rule and the zkSqlRule values have to stay in step.
    const int32_t action = AlternativeOf(kids.Take());
    (update ? onUpdate : onDelete) = action;
    ++count;
  }
  return count;
}

// Builds one column, for CREATE TABLE as well as for ALTER TABLE ADD. Name, type, default and NOT
// NULL are read once in fixed order; the rest is read in a loop because constraints may repeat.
std::unique_ptr<TzkSqlTableElement> TzkSqlTreeBuilder::BuildColumnDefinition(int32_t node, TzkSqlNode* parent) {
  // column_definition = column_name data_type [ DEFAULT default_value ] [ NOT NULL ]
  //   { [ CONSTRAINT name ] ( PRIMARY KEY | UNIQUE | CHECK "(" search_condition ")" ) }
  //   [ [ CONSTRAINT name ] REFERENCES name [ "(" column_name ")" ] referential_actions ] description
  TLevel level(*this, FirstTokenOf(node), 2);  // the element and its parts
  auto element = std::make_unique<TzkSqlTableElement>(parent);
  TKids kids(*this, node);
  element->Column = std::make_unique<TzkSqlColumn>(element.get());
  element->Column->SetNameToken(LeafToken(kids.Take()));
  ApplyType(BuildDataType(kids.Take()), *element);
  if (kids.Accept(ZK_KIND("DEFAULT"))) {
    TzkSqlBuiltDefault value = BuildDefault(kids.Take(), element.get());
    // BuildDefault returns a kind and, for a literal, an owned node. The literal already has the
    // element as parent, and the move makes the element its owner too.
    element->DefaultKind = value.Kind;
    element->DefaultLiteral = std::move(value.Literal);
  }
  if (kids.Accept(ZK_KIND("NOT"))) {
    kids.Skip();  // NULL
    element->NotNull = true;
  }
  // Carries a CONSTRAINT name from one round of the loop to the next. In CONSTRAINT k UNIQUE CHECK
  // (a > 0) the first round stores k, the second gives k to UNIQUE and clears it, and CHECK then
  // gets an empty name.
  const TToken* constraintName = nullptr;
  while (kids.More()) {
    if (kids.Accept(ZK_KIND("CONSTRAINT"))) {
      constraintName = LeafToken(kids.Take());
      continue;
    }
    const std::string name = AnsiText(constraintName);
    constraintName = nullptr;
    if (kids.Accept(ZK_KIND("PRIMARY"))) {
      kids.Skip();  // KEY
      element->PrimaryKey = true;
      // A primary key column is marked NOT NULL even when the text does not say so.
      element->NotNull = true;
      element->PrimaryKeyName = name;
    } else if (kids.Accept(ZK_KIND("UNIQUE"))) {
      element->Unique = true;
      element->UniqueName = name;
    } else if (kids.Accept(ZK_KIND("CHECK"))) {
      // The skips before and after the condition pass over the parentheses, which are kids of this
      // node and not part of search_condition.
      kids.Skip();
      element->Check = BuildCondition(kids.Take(), element.get());
      kids.Skip();
      element->CheckName = name;
    } else if (kids.Accept(ZK_KIND("REFERENCES"))) {
      element->References = true;
      element->ReferencesName = name;
      element->ReferencedTable.SetToken(LeafToken(kids.Take()));
      // The referenced column is optional. Without the parenthesis no ReferencedColumn is made,
      // and code that reads the element has to allow for that.
      if (kids.Accept(ZK_KIND("("))) {
        element->ReferencedColumn = std::make_unique<TzkSqlColumn>(element.get());
        element->ReferencedColumn->SetNameToken(LeafToken(kids.Take()));
        kids.Skip();
      }
      // The referential_actions node is taken without a test because the grammar supplies it even
      // when no ON clause is written; it is then simply empty.
      ReadReferentialActions(kids.Take(), element->OnUpdate, element->OnDelete);
    } else {
      // description = [ DESCRIPTION <string> ]
      TKids description(*this, kids.Take());
      if (description.Accept(ZK_KIND("DESCRIPTION"))) element->Description = GetTokenUnquotedText(description.Token());
    }
  }
  return element;
}

// Adds the listed names to one side of the constraint, in text order. FOREIGN KEY (a, b)
// REFERENCES t (x, y) needs two calls: the first adds a and b, the second, with referenced set,
// adds x and y, so the pairs can be matched by position.
void TzkSqlTreeBuilder::ReadConstraintColumns(int32_t node, TzkSqlTableConstraint& constraint, bool referenced) {
  // constraint_columns = "(" column_name { "," column_name } ")"
  TKids kids(*this, node);
  while (kids.More()) {
    // Parentheses and commas are tokens while column names are nodes, so stepping over every token
    // leaves just the names.
    if (kids.AtToken()) {
      kids.Skip();
      continue;
    }
    TzkSqlColumn* column = referenced ? constraint.AddReferencedColumn({}) : constraint.AddColumn({});
    column->SetNameToken(LeafToken(kids.Take()));
  }
}

// Reads the optional name, then picks the form by the production of the body. Two cursors are in
// use: kids stands on the constraint, and b walks the words inside the chosen form.
std::unique_ptr<TzkSqlTableConstraint> TzkSqlTreeBuilder::BuildTableConstraint(int32_t node, TzkSqlNode* parent) {
  // table_constraint = [ CONSTRAINT name ] ( primary_key_constraint |
  //   unique_constraint | foreign_key_constraint | check_constraint )
  TLevel level(*this, FirstTokenOf(node), 2);
  auto constraint = std::make_unique<TzkSqlTableConstraint>(parent);
  TKids kids(*this, node);
  if (kids.Accept(ZK_KIND("CONSTRAINT"))) constraint->Name = AnsiText(LeafToken(kids.Take()));
  const int32_t body = kids.Take();
  const int32_t production = ProductionOf(body);
  TKids b(*this, body);
  if (production == ZK_PROD("primary_key_constraint") || production == ZK_PROD("unique_constraint")) {
    const bool primary = production == ZK_PROD("primary_key_constraint");
    // The two flags are set as opposites, so a primary key does not also report itself as Unique.
    constraint->PrimaryKey = primary;
    constraint->Unique = !primary;
    b.Skip();
    // PRIMARY KEY is two words and UNIQUE is one, so the primary form needs one more skip to reach
    // the column list.
    if (primary) b.Skip();  // KEY
    ReadConstraintColumns(b.Take(), *constraint, false);
  } else if (production == ZK_PROD("foreign_key_constraint")) {
    // FOREIGN KEY constraint_columns REFERENCES name [ constraint_columns ] referential_actions
    b.Skip();
    b.Skip();
    ReadConstraintColumns(b.Take(), *constraint, false);
    b.Skip();
    constraint->ReferencedTable.SetToken(LeafToken(b.Take()));
    // The referenced columns may be left out, as in REFERENCES t. The test keeps the
    // referential_actions node from being taken as a column list.
    if (b.AtProduction(ZK_PROD("constraint_columns"))) ReadConstraintColumns(b.Take(), *constraint, true);
    ReadReferentialActions(b.Take(), constraint->OnUpdate, constraint->OnDelete);
  } else {
    // CHECK "(" search_condition ")"
    b.Skip();
    b.Skip();
    constraint->Check = BuildCondition(b.Take(), constraint.get());
  }
  return constraint;
}

// Handles both forms of CREATE TABLE. An opt_column_list node after the name marks the form with
// AS and a query, which returns early. Otherwise the description, the table options and the
// parenthesised list of columns and constraints follow in that order.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateTable(int32_t node, TzkSqlNode* parent) {
  TLevel level(*this, FirstTokenOf(node));
  auto create = std::make_unique<TzkSqlCREATETABLE>(parent);
  TKids kids(*this, node);
  int32_t temporary = 0;  // 1 global, 2 local
  if (kids.Accept(ZK_KIND("GLOBAL"))) {
    temporary = 1;
    kids.Skip();
  } else if (kids.Accept(ZK_KIND("LOCAL"))) {
    temporary = 2;
    kids.Skip();
  }
  kids.Skip();  // TABLE
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  create->TableName.SetToken(name);
  create->DatabaseName.SetToken(database);
  // GLOBAL or LOCAL comes before the name in the text, so it is remembered as a number and the
  // matching check runs once ReadQualifiedName has delivered the token. The check gets the table
  // name alone, without the database name.
  if (temporary == 1) zkCheckGlobalTempTableName(name);
  if (temporary == 2) zkCheckLocalTempTableName(name);

  if (kids.AtProduction(ZK_PROD("opt_column_list"))) {
    // opt_column_list AS "(" query_specification ")" WITH [ NO ] DATA
    TKids columns(*this, kids.Take());
    // The list node is taken even when it is empty; names are built only if it opens with a
    // parenthesis.
    if (columns.Accept(ZK_KIND("("))) create->ColumnNames = BuildColumnNameList(columns.Take(), create.get());
    kids.Skip();
    kids.Skip();
    create->Query = BuildSelect(kids.Take(), create.get());
    kids.Skip();
    kids.Skip();
    // The closing parenthesis and WITH have been passed, so the cursor stands on NO or DATA, and
    // NO alone sets the flag.
    create->NoData = kids.AtToken(ZK_KIND("NO"));
    return create;
  }
  TKids description(*this, kids.Take());
  if (description.Accept(ZK_KIND("DESCRIPTION"))) create->Description = GetTokenUnquotedText(description.Token());
  // Moves to the next integer token and returns its value, so the one-word and two-word spellings,
  // such as BLOCKSIZE and BLOCK SIZE, need no separate code. It relies on the grammar placing a
  // number after each of these keywords.
  auto number = [&]() {
    while (!kids.AtToken(zktkInteger)) kids.Skip();
    return IntValue(kids.TokenIndex());
  };
  // Does the same for the next string token and returns it unquoted.
  auto text = [&]() {
    while (!kids.AtToken(zktkString)) kids.Skip();
    return AnsiText(kids.Token());
  };
  // Reads the options in whatever order they stand, a later one replacing an earlier one of the
  // same kind. The parenthesis that opens the column list ends the loop, and a token that starts
  // no option is stepped over by the last branch.
  while (!kids.AtToken(ZK_KIND("("))) {
    const int32_t kind = kids.PeekKind();
    if (kind == ZK_KIND("BLOCKSIZE") || kind == ZK_KIND("BLOCK")) {
      create->BlockSize = number();
    } else if (kind == ZK_KIND("INITIALSIZE") || kind == ZK_KIND("INITIAL")) {
      create->InitialSize = number();
    } else if (kind == ZK_KIND("GROWSIZE") || kind == ZK_KIND("GROW")) {
      create->GrowSize = number();
    } else if (kind == ZK_KIND("STORAGE")) {
      create->StorageEngine = text();
    } else if (kind == ZK_KIND("ENCRYPTION")) {
      create->EncryptionEngine = text();
      // ENCRYPT is looked for directly after the engine name, since text() leaves the cursor just
      // behind that string.
      if (kids.Accept(ZK_KIND("ENCRYPT"))) create->EncryptionPassword = text();
    } else if (kind == ZK_KIND("DEFAULT")) {
      kids.Skip();
      if (kids.AtProduction(ZK_PROD("codepage_clause"))) {
        TKids c(*this, kids.Take());
        // CHARACTER is followed by one more word and then a name token; the other form has a
        // single word and then a number. Each fills its own field.
        if (c.Accept(ZK_KIND("CHARACTER"))) {
          c.Skip();
          create->CharacterSetName = AnsiText(c.Token());
        } else {
          c.Skip();
          create->CodePage = IntValue(c.TokenIndex());
        }
      } else {
        if (kids.Accept(ZK_KIND("COLLATION"))) {
          create->CollationName.SetToken(kids.Token());
        } else {
          TKids l(*this, kids.Take());
          l.Skip();
          create->LocaleId = IntValue(l.TokenIndex());
        }
        // A temporary TzkSqlBuiltType collects the flags because ReadIgnoreOptions and
        // MakeCompareFlags both work on that type. Its other members are not used here.
        TzkSqlBuiltType flags;
        ReadIgnoreOptions(kids.Take(), flags);
        if (flags.AnyCompareFlag()) create->DefaultCompareFlags = MakeCompareFlags(flags, create.get());
      }
    } else {
      kids.Skip();
    }
  }
  kids.Skip();  // "("
  while (kids.More()) {
    // The separators and the closing parenthesis are kids of the same node as the elements, so
    // they are consumed here before an element is taken.
    if (kids.Accept(ZK_KIND(",")) || kids.Accept(ZK_KIND(")"))) continue;
    if (kids.Accept(ZK_KIND("LIKE"))) {
      // LIKE name [ "." name ]: records the column definitions before it.
      TLevel likeLevel(*this, FirstTokenOf(node));
      auto like = std::make_unique<TzkSqlCloneName>(create.get());
      const TToken* likeName = nullptr;
      const TToken* likeDatabase = nullptr;
      ReadQualifiedName(kids, likeName, likeDatabase);
      like->TableName.SetToken(likeName);
      like->DatabaseName.SetToken(likeDatabase);
      // In (a INT, b INT, LIKE t, c INT) two columns exist when LIKE is reached, so Position is 2
      // and marks the place between b and c.
      like->Position = static_cast<int32_t>(create->Elements.size());
      create->AddLike(std::move(like));
      continue;
    }
    const int32_t element = kids.Take();
    if (ProductionOf(element) == ZK_PROD("column_definition"))
      create->AddElement(BuildColumnDefinition(element, create.get()));
    else
      create->AddConstraint(BuildTableConstraint(element, create.get()));
  }
  return create;
}

// Reads the words in front of the table name, then makes one element for each index_column.
// Elements are added in text order, which keeps the order of the key columns.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreateIndex(int32_t node, TzkSqlNode* parent) {
  // create_index = [ UNIQUE | PRIMARY ] INDEX name ON name [ "." name ] "(" index_column { "," index_column } ")"
  TLevel level(*this, FirstTokenOf(node), 3);  // statement, element, column
  auto create = std::make_unique<TzkSqlCREATEINDEX>(parent);
  TKids kids(*this, node);
  create->Unique = kids.Accept(ZK_KIND("UNIQUE"));
  create->Primary = kids.Accept(ZK_KIND("PRIMARY"));
  kids.Skip();  // INDEX
  create->IndexName.SetToken(LeafToken(kids.Take()));
  kids.Skip();  // ON
  const TToken* table = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, table, database);
  create->TableName.SetToken(table);
  create->DatabaseName.SetToken(database);
  while (kids.More()) {
    if (kids.AtToken()) {
      kids.Skip();
      continue;
    }
    // index_column = column_name sort_options
    TKids column(*this, kids.Take());
    auto element = std::make_unique<TzkSqlIndexElement>(create.get());
    element->Column = std::make_unique<TzkSqlColumn>(element.get());
    element->Column->SetNameToken(LeafToken(column.Take()));
    const TzkSqlBuiltSort sort = BuildSortOptions(column.Take());
    element->Descending = sort.Descending;
    element->IgnoreCase = sort.IgnoreCase;
    // BuildSortOptions returns plain values and tokens. As with a column type, the flags become a
    // node only when one is set, and a missing collation token becomes an empty name.
    if (sort.Flags.AnyCompareFlag()) element->CompareFlags = MakeCompareFlags(sort.Flags, element.get());
    element->CollationName = AnsiText(sort.Collation);
    element->LocaleId = sort.Locale;
    element->Nulls = sort.NullOrdering;
    create->AddElement(std::move(element));
  }
  return create;
}

// Fills one TzkSqlALTERTABLE whose Kind tells which form was written; the remaining members matter
// only for the form they belong to.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildAlterTable(int32_t node, TzkSqlNode* parent) {
  TLevel level(*this, FirstTokenOf(node), 2);
  TKids outer(*this, node);
  outer.Skip();  // ALTER
  const int32_t alterTable = outer.Take();
  auto alter = std::make_unique<TzkSqlALTERTABLE>(parent);
  // What follows ALTER is a node of its own, and kids walks that inner node from here on. The
  // column lambda below takes from this same cursor, so calling it also moves the position for the
  // code after the call.
  TKids kids(*this, alterTable);
  kids.Skip();  // TABLE
  const TToken* table = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, table, database);
  alter->TableName.SetToken(table);
  alter->DatabaseName.SetToken(database);
  // This value stands for a statement without a restrict_option. The rename forms and CAST
  // overwrite it through the lambda below.
  alter->RestrictOption = zkSqlRestrictNone;
  auto restrictOption = [&](int32_t option) {
    // restrict_option = IGNORE | RESTRICT
    alter->RestrictOption = AlternativeOf(option) == 0 ? zkSqlRestrictIgnore : zkSqlRestrictRestrict;
  };
  auto column = [&]() {
    alter->Column = std::make_unique<TzkSqlColumn>(alter.get());
    alter->Column->SetNameToken(LeafToken(kids.Take()));
  };
  auto rename = [&](int32_t clause) {
    // rename_clause = RENAME [ TO ] name restrict_option
    TKids r(*this, clause);
    r.Skip();
    // The result is not needed: TO is optional and changes nothing, so it is just consumed when
    // present.
    r.Accept(ZK_KIND("TO"));
    alter->NewName = AnsiText(LeafToken(r.Take()));
    restrictOption(r.Take());
  };
  auto description = [&](int32_t clause) {
    // set_description = SET DESCRIPTION <string>
    TKids d(*this, clause);
    d.Skip();
    d.Skip();
    return GetTokenUnquotedText(d.Token());
  };
  if (kids.Accept(ZK_KIND("ADD"))) {
    kids.Accept(ZK_KIND("COLUMN"));
    const int32_t body = kids.Take();
    if (ProductionOf(body) == ZK_PROD("column_definition")) {
      alter->Kind = TzkSqlAlterKind::AddColumn;
      alter->ColumnDefinition = BuildColumnDefinition(body, alter.get());
    } else {
      alter->Kind = TzkSqlAlterKind::AddConstraint;
      alter->TableConstraint = BuildTableConstraint(body, alter.get());
    }
  } else if (kids.Accept(ZK_KIND("ALTER"))) {
    kids.Accept(ZK_KIND("COLUMN"));
    column();
    // This Kind covers the default, NOT NULL, CAST and rename forms, which are told apart by the
    // other members. The description form further down replaces it.
    alter->Kind = TzkSqlAlterKind::AlterColumn;
    if (kids.Accept(ZK_KIND("SET"))) {
      kids.Skip();  // DEFAULT
      TzkSqlBuiltDefault value = BuildDefault(kids.Take(), alter.get());
      alter->DefaultKind = value.Kind;
      alter->DefaultLiteral = std::move(value.Literal);
    } else if (kids.Accept(ZK_KIND("DROP"))) {
      if (kids.Accept(ZK_KIND("DEFAULT")))
        alter->DropDefault = true;
      else
        alter->DropNotNull = true;
    } else if (kids.Accept(ZK_KIND("ADD"))) {
      alter->AddNotNull = true;
    } else if (kids.Accept(ZK_KIND("CAST"))) {
      kids.Accept(ZK_KIND("AS"));
      const TzkSqlBuiltType type = BuildDataType(kids.Take());
      alter->Cast = true;
      alter->NewType = type.Type;
      alter->Units = type.Size;
      alter->Decimals = type.Decimals;
      alter->CharacterSetName = AnsiText(type.CharacterSet);
      alter->CodePage = type.CodePage;
      alter->CollationName = AnsiText(type.Collation);
      alter->LocaleId = type.Locale;
      if (type.AnyCompareFlag()) alter->CompareFlags = MakeCompareFlags(type, alter.get());
      restrictOption(kids.Take());
    } else {
      const int32_t clause = kids.Take();
      // SET DESCRIPTION arrives as one node, whereas the SET of SET DEFAULT is a token and was
      // matched above, so the two do not clash.
      if (ProductionOf(clause) == ZK_PROD("set_description")) {
        alter->Kind = TzkSqlAlterKind::ColumnDescription;
        alter->ColumnDescription = description(clause);
      } else {
        // A column rename keeps the AlterColumn kind and adds this flag, while a table rename has
        // a Kind of its own. Both leave the new name in NewName.
        alter->RenameColumn = true;
        rename(clause);
      }
    }
  } else if (kids.Accept(ZK_KIND("DROP"))) {
    if (kids.Accept(ZK_KIND("CONSTRAINT"))) {
      alter->Kind = TzkSqlAlterKind::DropConstraint;
      // The if_exists node is there in either case and is empty when the words were not written,
      // so having a kid is the whole test.
      alter->IfExists = TKids(*this, kids.Take()).More();
      alter->ConstraintName = AnsiText(LeafToken(kids.Take()));
    } else {
      alter->Kind = TzkSqlAlterKind::DropColumn;
      // IF EXISTS only after COLUMN.
      if (kids.Accept(ZK_KIND("COLUMN"))) alter->IfExists = TKids(*this, kids.Take()).More();
      column();
    }
  } else {
    const int32_t clause = kids.Take();
    if (ProductionOf(clause) == ZK_PROD("set_description")) {
      alter->Kind = TzkSqlAlterKind::TableDescription;
      alter->TableDescription = description(clause);
    } else {
      alter->Kind = TzkSqlAlterKind::RenameTable;
      rename(clause);
    }
  }
  return alter;
}

// Reads the object word and the IF EXISTS part that the forms have in common, then fills the node
// for that object. The result is null for ASSEMBLY, so a caller has to accept a null node.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildDrop(int32_t node, TzkSqlNode* parent) {
  // drop_statement = DROP ( TABLE if_exists name [ "." name ] [ RESTRICT ] |
  //   INDEX if_exists name "." name [ "." name ] | drop_routine |
  //   TRIGGER if_exists name [ "." name ] | VIEW if_exists name [ "." name ] [ RESTRICT ] |
  //   ASSEMBLY if_exists name )
  TLevel level(*this, FirstTokenOf(node));
  TKids kids(*this, node);
  kids.Skip();  // DROP
  // drop_routine is a node and not a keyword token, so it is tested before PeekKind looks for the
  // object word.
  if (kids.AtProduction(ZK_PROD("drop_routine"))) return BuildDropRoutine(kids.Take(), parent);
  const int32_t kind = kids.PeekKind();
  kids.Skip();
  const bool ifExists = TKids(*this, kids.Take()).More();
  if (kind == ZK_KIND("TABLE")) {
    auto drop = std::make_unique<TzkSqlDROPTABLE>(parent);
    drop->IfExists = ifExists;
    const TToken* name = nullptr;
    const TToken* database = nullptr;
    ReadQualifiedName(kids, name, database);
    drop->TableName.SetToken(name);
    drop->DatabaseName.SetToken(database);
    return drop;
  }
  if (kind == ZK_KIND("INDEX")) {
    // t . i, or d . t . i
    auto drop = std::make_unique<TzkSqlDROPINDEX>(parent);
    drop->IfExists = ifExists;
    const TToken* first = LeafToken(kids.Take());
    kids.Skip();
    const TToken* second = LeafToken(kids.Take());
    // What the first two names mean is known only once a second dot is seen or not. DROP INDEX t.i
    // gives table t and index i; DROP INDEX d.t.i gives database d, table t and index i.
    if (kids.Accept(ZK_KIND("."))) {
      drop->DatabaseName.SetToken(first);
      drop->TableName.SetToken(second);
      drop->IndexName.SetToken(LeafToken(kids.Take()));
    } else {
      drop->TableName.SetToken(first);
      drop->IndexName.SetToken(second);
    }
    return drop;
  }
  if (kind == ZK_KIND("ASSEMBLY")) return nullptr;  // read and dropped
  const TToken* name = nullptr;
  const TToken* database = nullptr;
  ReadQualifiedName(kids, name, database);
  if (kind == ZK_KIND("TRIGGER")) return BuildDropTrigger(ifExists, name, database, parent);
  return BuildDropView(ifExists, name, database, parent);
}

// Dispatches on the production after CREATE. The index of the CREATE token goes along to
// BuildCreateRoutine because stored source text starts at that word, which lies outside the body
// node. As in BuildDrop, the assembly form gives null.
std::unique_ptr<TzkSqlRootNode> TzkSqlTreeBuilder::BuildCreate(int32_t node, TzkSqlNode* parent) {
  // create_statement = CREATE ( create_function | create_index | create_procedure |
  //   create_table | create_trigger | create_view | create_assembly )
  TKids kids(*this, node);
  const int32_t createToken = kids.TokenIndex();
  const int32_t body = kids.Take();
  const int32_t production = ProductionOf(body);
  if (production == ZK_PROD("create_table")) return BuildCreateTable(body, parent);
  if (production == ZK_PROD("create_index")) return BuildCreateIndex(body, parent);
  if (production == ZK_PROD("create_assembly")) return nullptr;  // read and dropped
  return BuildCreateRoutine(createToken, body, parent);
}
