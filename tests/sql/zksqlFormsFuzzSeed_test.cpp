// The node-stream fuzz seed of the LIKE, IN, MATCH, special-form and
// aggregate classes: it reads and round-trips through the fuzz check, every
// prefix and byte mutation fails cleanly, and the committed seed is the
// current one (ZK_WRITE_FUZZ_CORPUS set to a folder writes it there).
#include <gtest/gtest.h>

#include <string>

#include "zksqlExprTestHelper.h"
#include "zksqlNodeSeedTest.h"

namespace {

// Builds one node list holding the expression forms under test and returns its serialized bytes,
// which both tests pass to the checks of the shared seed fixture. The nodes are put together by
// hand, so a form may be incomplete or combine parts that SQL text would not. Root, builder and
// list are local, and only the returned string outlives the call. A changed node, operand value or
// order of Add calls changes the seed.
std::string FormsSeed() {
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlExprBuilder b(&root);
  TzkSqlNodeList list(&root);
  // Each call makes a new expression, so no two parents are given the same operand.
  auto e = [&](int64_t v) { return b.E1(b.Int(v)); };
  auto s = [&](const char* t) { return b.E1(b.Str(t)); };

  auto like = std::make_unique<TzkSqlCPLike>(&list);
  like->Value = b.Adopt(*s("abc"), like.get());
  // With '!' as escape, the first percent sign is literal and the second is a wildcard, so the
  // pattern uses both readings.
  like->Pattern = b.Adopt(*s("a!%%"), like.get());
  like->Escape = b.Adopt(*s("!"), like.get());
  like->IgnoreCase = like->Negated = true;
  list.Add(std::move(like));

  auto in = std::make_unique<TzkSqlCPIn>(&list);
  in->Value = b.Adopt(*e(2), in.get());
  auto items = std::make_unique<TzkSqlInSimple>(in.get());
  items->Negated = true;
  // Items are adopted under the item list itself, not under the predicate or its operand. Together
  // with Negated this spells 2 NOT IN (1, NULL).
  items->AddItem(b.Adopt(*e(1), &items->Items()));
  items->AddItem(b.Adopt(*b.E1(b.Null()), &items->Items()));
  in->Operand = std::move(items);
  list.Add(std::move(in));

  // Only the value is filled in; no sub-query is attached.
  auto match = std::make_unique<TzkSqlCPMatch>(&list);
  match->Kind = mkFull;
  match->Unique = true;
  match->Value = b.Adopt(*e(3), match.get());
  list.Add(std::move(match));

  auto c = std::make_unique<TzkSqlsfCase>(&list);
  // The operand with simple branches and the searched branches are alternatives in SQL. Here one
  // node carries both, so a single CASE covers both clause lists.
  c->Operand = b.Adopt(*e(1), c.get());
  c->SimpleBranches = std::make_unique<TzkSqlSimpleWhenClauseList>(c.get());
  // The list has to exist before its clause, because the clause takes the list as its owner.
  auto sw = std::make_unique<TzkSqlSimpleWhenClause>(c->SimpleBranches.get());
  sw->Value = b.Adopt(*e(1), sw.get());
  c->SimpleBranches->Add(std::move(sw));
  c->SearchedBranches = std::make_unique<TzkSqlWhenClauseList>(c.get());
  auto w = std::make_unique<TzkSqlWhenClause>(c->SearchedBranches.get());
  w->Condition = b.Adopt(*b.C1(*b.Truth(TzkVariant::FromBoolean(true))), w.get());
  w->Result = b.Adopt(*s("x"), w.get());
  c->SearchedBranches->Add(std::move(w));
  c->ElseValue = b.Adopt(*e(0), c.get());
  list.Add(std::move(c));

  auto coalesce = std::make_unique<TzkSqlsfCoalesce>(&list);
  coalesce->AddArgument(b.Adopt(*e(1), coalesce.get()));
  coalesce->AddArgument(b.Adopt(*e(2), coalesce.get()));
  list.Add(std::move(coalesce));
  auto nullif = std::make_unique<TzkSqlsfNullIf>(&list);
  nullif->First = b.Adopt(*e(1), nullif.get());
  nullif->Second = b.Adopt(*e(2), nullif.get());
  list.Add(std::move(nullif));
  list.Add(std::make_unique<TzkSqlsfSystemRow>(&list));

  auto cast = std::make_unique<TzkSqlsfCast>(&list);
  cast->Operand = b.Adopt(*e(5), cast.get());
  cast->TargetType = zktNullString;
  cast->Size = 10;
  cast->Decimals = 1;
  list.Add(std::move(cast));
  auto flags = std::make_unique<TzkSqlCompareFlags>(&list);
  flags->IgnoreWidth = flags->UseStringSort = true;
  list.Add(std::move(flags));

  auto pos = std::make_unique<TzkSqlsfPosition>(&list);
  pos->SubString = b.Adopt(*s("b"), pos.get());
  pos->String = b.Adopt(*s("abc"), pos.get());
  pos->Unit = luOctets;
  list.Add(std::move(pos));
  auto sub = std::make_unique<TzkSqlsfSubString>(&list);
  sub->String = b.Adopt(*s("abc"), sub.get());
  sub->Start = b.Adopt(*e(2), sub.get());
  sub->Length = b.Adopt(*e(1), sub.get());
  list.Add(std::move(sub));
  auto trim = std::make_unique<TzkSqlsfTrim>(&list);
  trim->First = b.Adopt(*s("x"), trim.get());
  trim->String = b.Adopt(*s("xax"), trim.get());
  trim->Kind = tkTrailing;
  list.Add(std::move(trim));
  auto extract = std::make_unique<TzkSqlsfExtract>(&list);
  // The date literal is passed with its SQL quotes, unlike the plain text given to the string
  // helper.
  extract->Operand = b.Adopt(*b.E1(b.Date("'2024-02-03'")), extract.get());
  extract->Field = efDay;
  list.Add(std::move(extract));
  auto len = std::make_unique<TzkSqlsfCharLen>(&list);
  len->Operand = b.Adopt(*s("abc"), len.get());
  len->Unit = luOctets;
  list.Add(std::move(len));
  auto octets = std::make_unique<TzkSqlsfOctetLen>(&list);
  octets->Operand = b.Adopt(*s("abc"), octets.get());
  list.Add(std::move(octets));

  auto agg = std::make_unique<TzkSqlAggregate>(&list);
  agg->Function = afSum;
  agg->Distinct = true;
  agg->Argument = b.Adopt(*e(1), agg.get());
  list.Add(std::move(agg));
  // Nothing is assigned here, so this aggregate is written with its constructed defaults, next to
  // the filled-in SUM(DISTINCT 1) above.
  auto count = std::make_unique<TzkSqlAggregate>(&list);
  list.Add(std::move(count));
  return zksqlWriteNodeStream(list);
}

using SqlFormsSeedTest = SqlNodeSeedTest;

TEST_F(SqlFormsSeedTest, SeedReadsAndDamageFailsCleanly) { ExpectSeedReadsAndDamageFailsCleanly(FormsSeed()); }

// An edit to FormsSeed that changes the bytes also needs the committed seed written again.
TEST_F(SqlFormsSeedTest, CommittedSeedIsTheCurrentOne) { ExpectCommittedSeed(FormsSeed(), "forms-tree"); }

}  // namespace
