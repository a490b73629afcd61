// A dump of a built block for the builder's case tables: one line per node
// that EnumerateNodes reports, indented by the reported nodes above it, the
// class name followed by the codes, flags and token texts the builder set
// on that node. Values at their constructor default are left out, so a line
// shows what the text changed. Leaves (literals, names, columns) show their
// own SQL text in brackets.
#pragma once

#include <string>
#include <vector>

#include "zkSQLNodeWalk.h"
#include "zkSQLTok.h"
#include "zkllWideString.h"
#include "zksqlAggregates.h"
#include "zksqlBlock.h"
#include "zksqlCast.h"
#include "zksqlCondExp.h"
#include "zksqlConditionalForms.h"
#include "zksqlDataDef.h"
#include "zksqlDataManip.h"
#include "zksqlFactorKinds.h"
#include "zksqlFieldRef.h"
#include "zksqlInPredicates.h"
#include "zksqlJoin.h"
#include "zksqlLike.h"
#include "zksqlLiterals.h"
#include "zksqlPSM.h"
#include "zksqlPredicates.h"
#include "zksqlStringForms.h"
#include "zksqlTableExp.h"
#include "zksqlViews.h"

namespace zksql_build_dump {

// " name=value" pieces, skipping defaults.
class TLine {
 public:
  // Appends " name=value" only when value differs from `unless`, which is 0 if the caller gives
  // nothing else. Int("size", 10) adds " size=10" and Int("size", 0) adds nothing. A field whose
  // default is not 0 has to pass that default, or the piece would turn up on untouched nodes. Each
  // piece starts with a blank, so the result can follow the class name directly.
  TLine& Int(const char* name, int64_t value, int64_t unless = 0) {
    if (value != unless) text_ += " " + std::string(name) + "=" + std::to_string(value);
    return *this;
  }
  // Prints the bare name and only for true, so a setting that is on by default has to be passed
  // inverted, under a name for its off state.
  TLine& Flag(const char* name, bool on) {
    if (on) text_ += " " + std::string(name);
    return *this;
  }
  // An empty value leaves no trace. An empty name, which must still be a valid string because its
  // first character is read, drops the "name=" part and leaves the value alone after the blank.
  TLine& Text(const char* name, const std::string& value) {
    if (!value.empty()) text_ += " " + (*name ? std::string(name) + "=" : std::string()) + value;
    return *this;
  }
  // Emptiness is tested before the quotes go on: a quoted empty string is two characters long, and
  // Text would print it.
  TLine& Wide(const char* name, const std::u16string& value) {
    return Text(name, value.empty() ? std::string() : "'" + zkWideStringToString(value) + "'");
  }
  // A null token turns into an empty string, which Text drops, so callers can pass optional tokens
  // without a check.
  TLine& Token(const char* name, const TToken* token) {
    return Text(name, token ? zkWideStringToString(GetTokenText(token)) : std::string());
  }
  // Returns a reference into this object, to be used or copied while the TLine still exists.
  const std::string& Get() const { return text_; }

 private:
  std::string text_;
};

// The node's own SQL text, blanks folded.
inline std::string LeafText(const TzkSqlNode& node) {
  std::string text = zkSqlNodeText(node);
  std::string out;
  for (char c : text) {
    // Drops a blank at the start or after another blank, so "  a.k  = 1" becomes "a.k = 1"; the
    // loop below removes one left at the end. Only the space character is folded, and quotes get
    // no special treatment.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // The brackets go on even when the text is empty, so the caller's Text call never drops a leaf:
  // it shows as [].
  return "[" + out + "]";
}

// Builds one line without indent or newline. Nearly all the tests are separate ifs rather than one
// chain, so a node that matches several classes collects the pieces of each, in the order of the
// tests. That order is part of the output: moving a test changes the dumped lines.
inline std::string Details(TzkSqlNode& node) {
  TLine l;
  // Root nodes: the flags the script sets per statement, shown when not at
  // their defaults (use indexes on, simplify on, copy BLOBs off).
  auto* root = dynamic_cast<TzkSqlRootNode*>(&node);
  // A TzkSqlBlock is kept out here and described by its own branch below, so its line does not
  // show these three flags.
  if (root && !dynamic_cast<TzkSqlBlock*>(&node)) {
    l.Flag("noindexes", !root->UseIndexes())
        .Flag("copyblobs", root->CopyBlobs())
        .Flag("nosimplify", !root->GetSimplify());
  }
  if (auto* b = dynamic_cast<TzkSqlBlock*>(&node)) {
    l.Flag("log", b->Logging()).Flag("verbose", b->Verbose()).Token("timeout", b->TimeoutToken());
    for (const auto& option : b->Switches()) {
      // The inner TLine joins up to three unnamed tokens, each with a leading blank, and substr(1)
      // removes the first blank: tokens A, B and C give switch={A B C}. At least one token needs
      // text, since substr(1) on an empty string throws std::out_of_range.
      TLine parts;
      parts.Token("", option->OwnerToken()).Token("", option->NameToken()).Token("", option->ValueToken());
      l.Text("switch", "{" + parts.Get().substr(1) + "}");
    }
  } else if (auto* sb = dynamic_cast<TzkSqlStatementBlock*>(&node)) {
    // Reached only when the node is not a TzkSqlBlock, so "atomic" never appears on a block's
    // line.
    l.Flag("atomic", sb->Atomic());
  }
  // ---- Expressions
  if (auto* t = dynamic_cast<TzkSqlTerm*>(&node)) l.Int("op", t->Operator, toPlus);
  if (auto* f = dynamic_cast<TzkSqlFac*>(&node)) l.Int("op", f->Operator, foMultiply).Flag("neg", f->Negated);
  // With -1 as the silent value, a number of 0 is printed as number=0. Calls that leave out the
  // third argument hide 0 instead.
  if (auto* p = dynamic_cast<TzkSqlFacParm*>(&node)) l.Int("number", p->Number, -1);
  if (auto* f = dynamic_cast<TzkSqlCondFactor*>(&node)) l.Flag("not", f->Negated);
  if (auto* cp = dynamic_cast<TzkSqlCPSimple*>(&node)) {
    // The operator whose code is 0 is the silent one, so a comparison line without "op" stands for
    // that operator, not for a missing one.
    l.Int("op", cp->Operator);
    // AllOrAny is null when the comparison has no quantifier; otherwise one of the two words is
    // always printed.
    if (cp->AllOrAny) l.Text("quantifier", cp->AllOrAny->All ? "ALL" : "ANY");
  }
  if (auto* b = dynamic_cast<TzkSqlCPBetween*>(&node)) l.Flag("not", b->Negated);
  if (auto* is = dynamic_cast<TzkSqlCPIs*>(&node)) l.Int("kind", is->Kind, -1).Flag("not", is->Negated);
  if (auto* like = dynamic_cast<TzkSqlCPLike*>(&node))
    l.Flag("not", like->Negated).Flag("ignorecase", like->IgnoreCase);
  if (auto* in = dynamic_cast<TzkSqlIn*>(&node)) l.Flag("not", in->Negated);
  if (auto* m = dynamic_cast<TzkSqlCPMatch*>(&node)) l.Int("kind", m->Kind, -1).Flag("unique", m->Unique);
  if (auto* a = dynamic_cast<TzkSqlAggregate*>(&node)) l.Int("function", a->Function, -1).Flag("distinct", a->Distinct);
  if (auto* t = dynamic_cast<TzkSqlsfTrim*>(&node)) l.Int("kind", t->Kind, -1);
  if (auto* e = dynamic_cast<TzkSqlsfExtract*>(&node)) l.Int("field", e->Field, -1);
  if (auto* p = dynamic_cast<TzkSqlsfPosition*>(&node)) l.Int("unit", p->Unit);
  if (auto* s = dynamic_cast<TzkSqlsfSubString*>(&node)) l.Int("unit", s->Unit);
  if (auto* c = dynamic_cast<TzkSqlsfCharLen*>(&node)) l.Int("unit", c->Unit);
  if (auto* c = dynamic_cast<TzkSqlsfCast*>(&node)) {
    // Only the type uses -1 as its silent value. A cast to type 5 with size 10 and no decimals
    // shows "type=5 size=10", and type code 0 would still be printed.
    l.Int("type", c->TargetType, -1).Int("size", c->Size).Int("decimals", c->Decimals);
  }
  if (auto* f = dynamic_cast<TzkSqlCompareFlags*>(&node)) {
    l.Flag("symbols", f->IgnoreSymbols).Flag("nonspace", f->IgnoreNonSpace).Flag("width", f->IgnoreWidth);
    l.Flag("kana", f->IgnoreKanaType).Flag("stringsort", f->UseStringSort);
  }
  // These nodes are identified by their SQL text, in brackets and without a name. For a field
  // reference this runs before the next test, so the brackets come ahead of "outer=".
  if (dynamic_cast<TzkSqlLiteral*>(&node) || dynamic_cast<TzkSqlFieldRef*>(&node) ||
      dynamic_cast<TzkSqlColumn*>(&node) || dynamic_cast<TzkSqlInsertItem*>(&node) ||
      dynamic_cast<TzkSqlBaseColumn*>(&node)) {
    l.Text("", LeafText(node));
  }
  if (auto* r = dynamic_cast<TzkSqlFieldRef*>(&node)) l.Text("outer", r->GetOuterQualifier());
  // ---- Queries
  if (auto* s = dynamic_cast<TzkSqlSELECT*>(&node)) {
    // TopCount and TopStart are silent at -1, which keeps an explicit 0 visible: a count of 0 is
    // dumped as top=0.
    l.Flag("distinct", s->Distinct).Int("top", s->TopCount, -1).Int("start", s->TopStart, -1);
    l.Flag("percent", s->TopPercent).Text("into", s->GetIntoTableName());
  }
  if (auto* t = dynamic_cast<TzkSqlNonJoinTableTerm*>(&node))
    l.Int("set", t->SetKind, zkSqlSetUnion).Flag("all", t->All);
  if (auto* p = dynamic_cast<TzkSqlNonJoinTablePrimary*>(&node)) l.Flag("all", p->All);
  if (auto* r = dynamic_cast<TzkSqlTableRef*>(&node)) {
    // Empty names are dropped, so a plain table without database or alias shows only "table=".
    l.Text("table", r->GetTableName()).Text("db", r->GetDatabaseName()).Text("alias", r->GetAlias());
  }
  if (auto* u = dynamic_cast<TzkSqlUsingItem*>(&node)) l.Text("", u->GetName());
  if (auto* j = dynamic_cast<TzkSqlJoinTableExp*>(&node)) l.Int("type", j->JoinType, -1).Flag("natural", j->Natural);
  if (auto* o = dynamic_cast<TzkSqlOrderItem*>(&node)) {
    // Position and null behaviour are both silent at 0. The index element further down uses
    // zkSqlNullsAtTop as its silent value instead, so a missing "nulls" is read differently on the
    // two lines.
    l.Int("position", o->Position).Flag("desc", o->Descending).Int("nulls", o->NullBehaviour);
    l.Flag("ignorecase", o->IgnoreCase);
  }
  if (auto* v = dynamic_cast<TzkSqlValueItem*>(&node)) l.Flag("default", v->Default);
  // ---- Data definition
  if (auto* c = dynamic_cast<TzkSqlCREATETABLE*>(&node)) {
    l.Text("table", c->TableName.Get()).Text("db", c->DatabaseName.Get());
    // 4, 4 and 1 repeat the defaults of these fields. If the defaults change, these numbers have
    // to follow, or every CREATE TABLE line gains extra pieces.
    l.Int("blocksize", c->BlockSize, 4).Int("initial", c->InitialSize, 4).Int("grow", c->GrowSize, 1);
    l.Wide("description", c->Description).Flag("nodata", c->NoData);
  }
  if (auto* e = dynamic_cast<TzkSqlTableElement*>(&node)) {
    // The column name is printed only for an element whose direct parent is a CREATE TABLE. Under
    // any other parent the line carries the element's attributes without the name, and an element
    // without a column is skipped.
    if (e->Column && dynamic_cast<TzkSqlCREATETABLE*>(e->Parent())) l.Text("", e->Column->GetName());
    l.Int("type", e->Type, -1).Int("units", e->Units, -1).Int("decimals", e->Decimals);
    // Seed and step are silent at 1, so an auto-increment starting at 100 with step 1 shows only
    // seed=100.
    l.Int("seed", e->AutoIncSeed, 1).Int("step", e->AutoIncStep, 1).Int("default", e->DefaultKind);
    l.Flag("notnull", e->NotNull).Flag("primary", e->PrimaryKey).Flag("unique", e->Unique);
    l.Flag("references", e->References).Text("to", e->ReferencedTable.Get());
    // A referential action of RESTRICT is silent. The table constraint below follows the same
    // rule, so column and table level references read alike.
    l.Int("onupdate", e->OnUpdate, zkSqlRuleRestrict).Int("ondelete", e->OnDelete, zkSqlRuleRestrict);
    l.Text("collation", e->CollationName).Int("locale", e->LocaleId).Int("codepage", e->CodePage);
  }
  if (auto* c = dynamic_cast<TzkSqlTableConstraint*>(&node)) {
    l.Text("name", c->Name).Flag("primary", c->PrimaryKey).Flag("unique", c->Unique);
    l.Text("to", c->ReferencedTable.Get());
    l.Int("onupdate", c->OnUpdate, zkSqlRuleRestrict).Int("ondelete", c->OnDelete, zkSqlRuleRestrict);
  }
  if (auto* c = dynamic_cast<TzkSqlCloneName*>(&node))
    l.Text("like", c->TableName.Get()).Int("position", c->Position, -1);
  if (auto* i = dynamic_cast<TzkSqlCREATEINDEX*>(&node)) {
    l.Text("index", i->IndexName.Get()).Text("table", i->TableName.Get()).Text("db", i->DatabaseName.Get());
    l.Flag("unique", i->Unique).Flag("primary", i->Primary);
  }
  if (auto* e = dynamic_cast<TzkSqlIndexElement*>(&node)) {
    l.Flag("desc", e->Descending).Flag("ignorecase", e->IgnoreCase).Text("collation", e->CollationName);
    l.Int("locale", e->LocaleId).Int("nulls", e->Nulls, zkSqlNullsAtTop);
  }
  if (auto* a = dynamic_cast<TzkSqlALTERTABLE*>(&node)) {
    // Kind is converted to int explicitly so that Int can print it as a number.
    l.Int("kind", static_cast<int>(a->Kind), -1).Text("table", a->TableName.Get()).Text("db", a->DatabaseName.Get());
    l.Flag("ifexists", a->IfExists).Text("constraint", a->ConstraintName).Int("default", a->DefaultKind);
    l.Flag("dropdefault", a->DropDefault).Flag("addnotnull", a->AddNotNull).Flag("dropnotnull", a->DropNotNull);
    // The type fields are read only when the statement has a Cast, so other ALTER TABLE forms show
    // no type, units or decimals whatever those fields hold.
    if (a->Cast) l.Int("cast", a->NewType, -1).Int("units", a->Units).Int("decimals", a->Decimals);
    l.Flag("renamecolumn", a->RenameColumn).Text("newname", a->NewName).Int("restrict", a->RestrictOption);
    l.Wide("columndescription", a->ColumnDescription).Wide("tabledescription", a->TableDescription);
  }
  if (auto* d = dynamic_cast<TzkSqlDROPTABLE*>(&node)) {
    l.Text("table", d->TableName.Get()).Text("db", d->DatabaseName.Get()).Flag("ifexists", d->IfExists);
  }
  if (auto* d = dynamic_cast<TzkSqlDROPINDEX*>(&node)) {
    l.Text("index", d->IndexName.Get()).Text("table", d->TableName.Get()).Text("db", d->DatabaseName.Get());
    l.Flag("ifexists", d->IfExists);
  }
  // ---- Data manipulation, procedural statements and routines
  if (auto* u = dynamic_cast<TzkSqlUpdateItem*>(&node)) l.Flag("default", u->Default);
  if (auto* s = dynamic_cast<TzkSqlSETStatement*>(&node))
    l.Text("qualifier", s->GetQualifier())
        .Text("name", s->GetName())
        .Flag("column", s->ColumnTarget)
        .Int("value", s->ValueKind, -1);
  if (auto* c = dynamic_cast<TzkSqlExecStatement*>(&node)) {
    l.Text("db", c->GetDatabaseName()).Text("name", c->GetRoutineName()).Flag("functionform", c->FunctionForm);
  }
  if (auto* a = dynamic_cast<TzkSqlAssertion*>(&node)) {
    l.Text("first", a->GetFirstName()).Text("second", a->GetSecondName()).Flag("ignoreorder", a->IgnoreOrder);
  }
  if (auto* v = dynamic_cast<TzkSqlCREATEVIEW*>(&node)) l.Text("db", v->GetDatabaseName()).Text("name", v->GetName());
  if (auto* p = dynamic_cast<TzkSqlSetPasswords*>(&node)) {
    l.Int("mode", p->Kind(), -1);
    // The list may be null, in which case only the mode can appear. Otherwise each word gets its
    // own "password=" piece in list order, and an empty word adds nothing.
    if (p->Passwords()) {
      for (const std::string& word : *p->Passwords()) l.Text("password", word);
    }
  }
  if (auto* r = dynamic_cast<TzkSqlStoredRoutine*>(&node)) {
    l.Text("db", r->DatabaseName).Text("name", r->GetName());
    l.Int("nullcall", r->NullCall).Int("access", r->DataAccess, -1).Int("language", r->Language);
    l.Flag("deterministic", r->Deterministic).Flag("external", r->External);
  }
  if (auto* f = dynamic_cast<TzkSqlAbstractFunc*>(&node)) {
    // Parameters are written in full, defaults included, as name:type/size/decimals/mode. A
    // parameter p of type 3, size 10, 2 decimals and mode 1 gives param=p:3/10/2/1. They keep
    // their declared index order.
    for (int32_t i = 0; i < f->ParamCount(); ++i) {
      const TzkSqlParmDef& p = f->GetParam(i);
      l.Text("param", p.Name + ":" + std::to_string(p.FieldType) + "/" + std::to_string(p.Size) + "/" +
                          std::to_string(p.Decimals) + "/" + std::to_string(p.Mode));
    }
  }
  if (auto* f = dynamic_cast<TzkSqlCREATEFUNC*>(&node)) l.Flag("returnstable", f->ReturnsTableDeclared);
  if (auto* t = dynamic_cast<TzkSqlCREATETRIGGER*>(&node)) {
    l.Text("name", t->GetName())
        .Text("on", t->GetTargetName())
        .Int("events", t->Events, -1)
        .Int("timing", t->Timing, -1);
    l.Text("old", t->GetOldReferenceName()).Text("new", t->GetNewReferenceName());
  }
  if (auto* d = dynamic_cast<TzkSqlDROPROUTINE*>(&node)) {
    // Restrict is inverted, so a DROP that restricts stays silent and only the other case prints
    // "cascade".
    l.Int("kind", d->Kind, -1).Flag("ifexists", d->IfExists).Flag("cascade", !d->Restrict);
  }
  // Tested separately after the flags, which puts the routine name at the end of the line.
  if (auto* d = dynamic_cast<TzkSqlDROPROUTINE*>(&node)) l.Text("name", d->GetName());
  if (auto* d = dynamic_cast<TzkSqlDROPTRIGGER*>(&node)) l.Text("name", d->GetName()).Flag("ifexists", d->IfExists);
  if (auto* d = dynamic_cast<TzkSqlDROPVIEW*>(&node)) l.Text("name", d->GetName()).Flag("ifexists", d->IfExists);
  return std::string(node.ClassName()) + l.Get();
}

}  // namespace zksql_build_dump

// The dump of `root` and every node EnumerateNodes reports under it; a
// root the walk does not report (SET PASSWORDS) gets its own line.
inline std::string DumpNodes(TzkSqlNode& root) {
  std::string out;
  // The lambda appends to `out` in the order of the walk, two blanks per depth level. The returned
  // flag says whether the root was among the reported nodes and is needed after the walk.
  const bool rootReported = ForEachReportedNode(root, [&](TzkSqlNode& node, int depth) {
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    out += indent + zksql_build_dump::Details(node) + "\n";
    // CREATE TABLE reports none of its definition parts: they follow its
    // line here, one level down (their literals and conditions not shown).
    if (auto* create = dynamic_cast<TzkSqlCREATETABLE*>(&node)) {
      // The parts are grouped by kind: all elements, then all constraints, then all LIKE clauses.
      // A constraint written between two columns therefore appears after both of them.
      for (auto& e : create->Elements) out += indent + "  " + zksql_build_dump::Details(*e) + "\n";
      for (auto& c : create->Constraints) out += indent + "  " + zksql_build_dump::Details(*c) + "\n";
      for (auto& k : create->Likes) out += indent + "  " + zksql_build_dump::Details(*k) + "\n";
    }
  });
  // The root's line goes in front of what the walk collected, and the collected lines keep their
  // own indent.
  if (!rootReported) return zksql_build_dump::Details(root) + "\n" + out;
  return out;
}

// The block's line, then each statement's dump one level down.
inline std::string DumpBlock(TzkSqlBlock& block) {
  std::string out = zksql_build_dump::Details(block) + "\n";
  for (int32_t i = 0; i < block.GetStatementCount(); ++i) {
    // Shifts a whole statement dump by two blanks, line by line: "A\n  B\n" becomes "  A\n
    // B\n".
    const std::string statement = DumpNodes(*block.GetStatement(i));
    size_t start = 0;
    while (start < statement.size()) {
      // Relies on every DumpNodes line ending in a newline. Without the last one, find would
      // return npos, end + 1 would wrap to 0, and the loop would start over without end.
      const size_t end = statement.find('\n', start);
      out += "  " + statement.substr(start, end - start + 1);
      start = end + 1;
    }
  }
  return out;
}
