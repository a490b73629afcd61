// Seeds of the node-stream fuzz target for the data-definition nodes: every
// class of the unit in one tree (ALTER TABLE of several kinds, with CAST
// fields), and an ALTER TABLE with a version 1 body.
#include <gtest/gtest.h>

#include "zksqlDataDef.h"
#include "zksqlExprTestHelper.h"
#include "zksqlNodeSeedTest.h"

namespace {

using SqlDataDefSeedTest = SqlNodeSeedTest;

// Builds two byte strings and hands both to the seed checks of SqlNodeSeedTest. DataDefSeed makes
// real nodes, fills them, moves them into one list and lets zksqlWriteNodeStream turn that list
// into bytes. AlterVersionOneSeed goes round the nodes and writes the fields by hand, so its bytes
// don't follow later changes to the node classes. Both builders take no input, and the tests call
// them afresh each time.
std::unique_ptr<TzkSqlColumn> Named(TzkSqlNode* parent, std::string_view name) {
  auto column = std::make_unique<TzkSqlColumn>(parent);
  column->SetName(name);
  return column;
}

// The column gets the element as its parent, not the statement, so the parent chain follows the
// ownership: statement, element, column.
std::unique_ptr<TzkSqlTableElement> ElementOf(TzkSqlNode* parent, std::string_view name, TzkFieldType type) {
  auto element = std::make_unique<TzkSqlTableElement>(parent);
  element->Column = Named(element.get(), name);
  element->Type = type;
  return element;
}

std::string DataDefSeed() {
  // Root and list are declared before the statements, so they are destroyed after them and the
  // parent pointers handed out below stay good.
  TzkSqlFuzzRoot root(nullptr);
  TzkSqlNodeList list(&root);

  auto add = std::make_unique<TzkSqlALTERTABLE>(&list);
  add->TableName.Set("T");
  add->ColumnDefinition = ElementOf(add.get(), "n", zktAutoInc);
  add->ColumnDefinition->AutoIncSeed = 5;
  add->ColumnDefinition->DefaultKind = zkSqlDefaultConstant;
  // The literal's parent is the column definition, which therefore has to exist before the literal
  // is made.
  auto literal = std::make_unique<TzkSqlIntegerLiteral>(add->ColumnDefinition.get());
  literal->SetValue(7);
  add->ColumnDefinition->DefaultLiteral = std::move(literal);
  add->ColumnDefinition->References = true;
  add->ColumnDefinition->ReferencedTable.Set("M");
  add->ColumnDefinition->ReferencedColumn = Named(add->ColumnDefinition.get(), "id");
  // The move leaves add empty, so all its fields have to be set before this line. The same holds
  // for the statements below.
  list.Add(std::move(add));

  auto cast = std::make_unique<TzkSqlALTERTABLE>(&list);
  cast->Kind = TzkSqlAlterKind::AlterColumn;
  cast->TableName.Set("T");
  cast->Column = Named(cast.get(), "c");
  cast->Cast = true;
  cast->NewType = zktNullString;
  cast->Units = 40;
  cast->LocaleId = 1033;
  cast->RestrictOption = zkSqlRestrictRestrict;
  cast->CompareFlags = std::make_unique<TzkSqlCompareFlags>(cast.get());
  cast->CompareFlags->IgnoreWidth = true;
  list.Add(std::move(cast));

  auto constraint = std::make_unique<TzkSqlALTERTABLE>(&list);
  constraint->Kind = TzkSqlAlterKind::AddConstraint;
  constraint->TableName.Set("T");
  constraint->TableConstraint = std::make_unique<TzkSqlTableConstraint>(constraint.get());
  constraint->TableConstraint->AddColumn("a");
  constraint->TableConstraint->ReferencedTable.Set("M");
  constraint->TableConstraint->AddReferencedColumn("b");
  constraint->TableConstraint->OnDelete = zkSqlRuleSetNull;
  list.Add(std::move(constraint));

  auto create = std::make_unique<TzkSqlCREATETABLE>(&list);
  create->TableName.Set("N");
  create->BlockSize = 8;
  create->AddElement(ElementOf(create.get(), "a", zktInt32))->PrimaryKey = true;
  // AddElement takes over the element and returns a plain pointer to it. The pointer is good only
  // as long as create owns the element, and it lets Units and CompareFlags be set afterwards.
  TzkSqlTableElement* text = create->AddElement(ElementOf(create.get(), "t", zktNullString));
  text->Units = 20;
  text->CompareFlags = std::make_unique<TzkSqlCompareFlags>(text);
  text->CompareFlags->IgnoreSymbols = true;
  TzkSqlExprBuilder b(create.get());
  auto check = std::make_unique<TzkSqlTableConstraint>(create.get());
  check->Check = b.C1(*b.Cmp(*b.E1(b.Col("", "a")), roGreater, *b.E1(b.Int(0))));
  // The condition a > 0 was built by a builder standing on create. Cloning it with check as parent
  // puts it under the constraint that owns it. The clone is complete before the assignment frees
  // the first tree, so reading check->Check on the right is sound.
  check->Check = std::unique_ptr<TzkSqlCondExp>(static_cast<TzkSqlCondExp*>(check->Check->Clone(check.get()).release()));
  create->AddConstraint(std::move(check));
  auto like = std::make_unique<TzkSqlCloneName>(create.get());
  like->TableName.Set("S");
  like->Position = 1;
  create->AddLike(std::move(like));
  list.Add(std::move(create));

  auto index = std::make_unique<TzkSqlCREATEINDEX>(&list);
  index->Unique = true;
  index->IndexName.Set("i");
  index->TableName.Set("T");
  auto element = std::make_unique<TzkSqlIndexElement>(index.get());
  element->Column = Named(element.get(), "a");
  element->Descending = true;
  element->Nulls = zkSqlNullsAtBottom;
  index->AddElement(std::move(element));
  list.Add(std::move(index));

  auto dropIndex = std::make_unique<TzkSqlDROPINDEX>(&list);
  dropIndex->TableName.Set("T");
  dropIndex->IndexName.Set("i");
  list.Add(std::move(dropIndex));
  auto dropTable = std::make_unique<TzkSqlDROPTABLE>(&list);
  dropTable->TableName.Set("T");
  dropTable->IfExists = true;
  list.Add(std::move(dropTable));
  return zksqlWriteNodeStream(list);
}

// ALTER TABLE T DROP CONSTRAINT K as a version 1 body (no part 3).
std::string AlterVersionOneSeed() {
  TzkMemoryStream stream;
  TzkSqlPSMWriter writer(stream);
  // The mark comes first, then the version number 1 and the class name. The body after them has no
  // field names, so the order and kind of the writes below are the format: one call added, dropped
  // or swapped shifts what follows it.
  writer.WriteByte(zkSqlNodeVersionMark);
  writer.WriteInteger(1);
  writer.WriteShortString("TzkSqlALTERTABLE");
  writer.WriteInteger(4);
  writer.WriteBoolean(true);
  writer.WriteOptionalNode(nullptr);
  writer.WriteInteger(0);
  writer.WriteOptionalNode(nullptr);
  for (int i = 0; i < 3; ++i) writer.WriteBoolean(false);
  writer.WriteOptionalNode(nullptr);
  writer.WriteString("T");
  writer.WriteString("");
  writer.WriteWideString(u"");
  writer.WriteWideString(u"");
  writer.WriteOptionalNode(nullptr);
  writer.WriteString("K");
  writer.WriteString("");
  std::string bytes(static_cast<size_t>(stream.Size()), '\0');
  // Writing left the position at the end. Without going back to 0 the read would start behind the
  // last byte.
  stream.SetPosition(0);
  stream.ReadBuffer(bytes.data(), stream.Size());
  return bytes;
}

TEST_F(SqlDataDefSeedTest, SeedsReadAndDamageFailsCleanly) {
  ExpectSeedReadsAndDamageFailsCleanly(DataDefSeed());
  ExpectSeedReadsAndDamageFailsCleanly(AlterVersionOneSeed());
}

TEST_F(SqlDataDefSeedTest, CommittedSeedsAreTheCurrentOnes) {
  // The name ties the builder to its committed seed, so a change to the tree above needs that seed
  // written anew.
  ExpectCommittedSeed(DataDefSeed(), "data-definition-tree");
  ExpectCommittedSeed(AlterVersionOneSeed(), "alter-table-v1");
}

}  // namespace
