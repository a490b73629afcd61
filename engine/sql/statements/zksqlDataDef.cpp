/*
 * Implements the tree nodes that describe a table definition (column elements, table constraints
 * and LIKE sources) and the common bases of the DDL statements. The definition nodes can each be
 * copied, compared, written to and read from a PSM stream, and turned back into SQL text, with the
 * zksqlddl helpers doing the shared work. The stream carries no field names, so each LoadFromPSM
 * must read exactly in the order its SaveToPSM writes. The bases give neutral answers to the
 * query-related calls, refuse to run inside ATOMIC blocks and open tables or raise an error. One
 * class table at the end drives both registration and unregistration for PSM streaming.
 */
#include "zksqlDataDef.h"

#include "zkllFormat.h"
#include "zkllStringList.h"
#include "zkllSysUtils.h"
#include "zkllUtils.h"
#include "zksqlBlock.h"
#include "zksqlDataDefInternal.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlNodeStream.h"
#include "zksqlTableExp.h"

// ---- Shared helpers ---------------------------------------------------------------------

namespace zksqlddl {

TzkWideString Wide(std::string_view text) { return zkStringToWideString(text); }

std::string Narrow(std::u16string_view text) { return zkWideStringToString(text); }

// Cuts every byte up to and including the blank from both ends, so control characters such as tabs
// and line breaks go too. The unsigned casts keep bytes from 0x80 up, which a signed char would
// see as negative and cut. Text made only of blanks lets first reach last and gives an empty
// string.
std::string Trimmed(std::string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return std::string(text.substr(first, last - first));
}

// Readers fetch a column with ReadNodeAs and expect no presence flag, so something must be written
// even for null. A null column therefore comes back from the stream as a blank column object, not
// as null.
void WriteColumn(TzkSqlPSMWriter& writer, const TzkSqlColumn* column) {
  if (column) {
    writer.WriteNode(*column);
  } else {
    TzkSqlColumn blank(nullptr);
    writer.WriteNode(blank);
  }
}

// The number comes from the stream, so it is checked against the range of the enumeration before
// the cast; later code can then rely on a known type.
TzkFieldType ReadFieldType(TzkSqlPSMReader& reader) {
  const int32_t type = reader.ReadInteger();
  if (type < 0 || type >= zkFieldTypeCount) throw EReadError("Stream read error");
  return static_cast<TzkFieldType>(type);
}

// Accepts only the span from cascade to set default, both ends included, so an unknown rule is
// refused at load time.
int32_t ReadRule(TzkSqlPSMReader& reader) {
  const int32_t rule = reader.ReadInteger();
  if (rule < zkSqlRuleCascade || rule > zkSqlRuleSetDefault) throw EReadError("Stream read error");
  return rule;
}

// Replaces the former contents. If a read throws midway, the vector keeps the columns read so far,
// which it owns.
void ReadColumns(TzkSqlPSMReader& reader, TzkSqlNode* parent, std::vector<std::unique_ptr<TzkSqlColumn>>& columns) {
  columns.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) columns.push_back(reader.ReadNodeAs<TzkSqlColumn>(parent));
}

void WriteColumns(TzkSqlPSMWriter& writer, const std::vector<std::unique_ptr<TzkSqlColumn>>& columns) {
  writer.WriteInteger(static_cast<int32_t>(columns.size()));
  for (const auto& column : columns) WriteColumn(writer, column.get());
}

// Compares by position, so the order of columns counts: with different columns A and B, the lists
// (A, B) and (B, A) are unequal.
bool ColumnsEqual(const std::vector<std::unique_ptr<TzkSqlColumn>>& a,
                  const std::vector<std::unique_ptr<TzkSqlColumn>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!zkSqlNodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

std::string ColumnNameOf(const TzkSqlColumn* column) { return column ? column->GetName() : std::string(); }

// Gives each node a fresh buffer, as EmitSQL may overwrite what it is handed, and returns empty
// text for null. Callers can thus append optional parts without testing them first.
TzkWideString SqlOf(const TzkSqlNode* node) {
  TzkWideString text;
  if (node) node->EmitSQL(text);
  return text;
}

// The message is used as a format string and must contain exactly one %s, which takes the name.
// Both views are copied into strings because a string_view need not end in a zero character. A
// result of zero or below counts as an unknown name.
int32_t LocaleFromName(std::string_view name, std::string_view message) {
  const int32_t locale = static_cast<int32_t>(zkLocaleFromName(name));
  if (locale <= 0) throw Exception(zkFormat(std::string(message).c_str(), std::string(name).c_str()));
  return locale;
}

int32_t CodePageFromName(std::string_view name) {
  const int32_t codePage = zkCodePageFromName(name);
  if (codePage <= 0) throw Exception(zkFormat("Invalid character set:%s", std::string(name).c_str()));
  return codePage;
}

// The rule indexes kRules directly, so the array must stay in the numeric order of the rules. Rule
// 2 with the clause " ON DELETE" appends " ON DELETE SET NULL"; a rule outside 0 to 3 appends
// nothing, not even the clause.
void WriteRuleText(TzkWideString& text, const char* clause, int32_t rule) {
  static constexpr const char* kRules[] = {" CASCADE", " RESTRICT", " SET NULL", " SET DEFAULT"};
  if (rule < 0 || rule > 3) return;
  text += Wide(clause);
  text += Wide(kRules[rule]);
}

// Every predicate of the condition may serve as a stand-alone filter.
void CollectInvalidFilter(void* userData, TzkSqlNode* node, void*) {
  // The class test guards the cast, and nodes of other classes are passed over. The flag behind
  // userData is only ever set to false, so a single refusal settles the result whatever is visited
  // afterwards.
  if (node->ClassInfo().InheritsFrom(TzkSqlCP::StaticClassInfo()) && !static_cast<TzkSqlCP*>(node)->IsValidFilter())
    *static_cast<bool*>(userData) = false;
}

// Hands the address of valid to the callback above as userData. The walk goes over the whole
// condition with queries included, and a condition in which no node objects is valid.
bool IsValidCheckFilter(TzkSqlCondExp& condition) {
  bool valid = true;
  condition.EnumerateNodes(&CollectInvalidFilter, &valid, nullptr, true);
  return valid;
}

}  // namespace zksqlddl

using namespace zksqlddl;

// Returns what follows the first '$' behind the foreign key prefix: when the prefix is followed by
// "1$A$B", the result is "A$B". The prefix may stand anywhere in the name, and the search for '$'
// starts after it, so a '$' inside the prefix is not taken. Without the prefix or the '$' the
// result is empty.
std::string zkSqlMasterOfDetailIndex(std::string_view indexName) {
  const size_t at = indexName.find(zkSqlForeignKeyIndexPrefix);
  if (at == std::string_view::npos) return std::string();
  const size_t dollar = indexName.find('$', at + std::string_view(zkSqlForeignKeyIndexPrefix).size());
  if (dollar == std::string_view::npos) return std::string();
  return std::string(indexName.substr(dollar + 1));
}

// ---- Bases ------------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlDDLRootNode::StaticClassInfo() noexcept {
  // This base and the three below pass no node factory and are absent from the class table at the
  // end; they serve as ancestors for InheritsFrom tests and for the concrete statements.
  static const TClass info("TzkSqlDDLRootNode", &TzkSqlRootNode::StaticClassInfo());
  return info;
}

const TzkSqlNode::TClass& TzkSqlCREATE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCREATE", &TzkSqlDDLRootNode::StaticClassInfo());
  return info;
}

const TzkSqlNode::TClass& TzkSqlDROP::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROP", &TzkSqlDDLRootNode::StaticClassInfo());
  return info;
}

const TzkSqlNode::TClass& TzkSqlALTER::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlALTER", &TzkSqlDDLRootNode::StaticClassInfo());
  return info;
}

bool TzkSqlDDLRootNode::IsDDL() { return true; }

// Climbs from the parent to the root and does not stop at the first block, so a plain block nested
// in an ATOMIC one is refused as well. A statement whose IsDDL answers false is let through.
void TzkSqlDDLRootNode::CheckNotInAtomicBlock() {
  if (!IsDDL()) return;
  for (TzkSqlNode* node = Parent(); node != nullptr; node = node->Parent()) {
    // TzkSqlBlock (the request root) is a statement block too.
    if (auto* block = dynamic_cast<TzkSqlStatementBlock*>(node)) {
      if (block->Atomic()) throw Exception("DDL statements not allowed in ATOMIC blocks");
    }
  }
}

// Defaults for statements with nothing to prepare, simplify or look up; a statement that embeds a
// query or a table reference has to supply its own versions.
void TzkSqlDDLRootNode::Prepare(bool, TzkSqlContext*) {}
bool TzkSqlDDLRootNode::ReferencesTable(const std::string&) { return false; }
bool TzkSqlDDLRootNode::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TzkSqlDDLRootNode::Simplify() { return false; }
void TzkSqlDDLRootNode::Unprepare() {}

TzkSqlDatabaseProxy& TzkSqlDDLRootNode::TargetDatabase(std::string_view databaseName) const {
  return GetDatabaseProxy().GetDatabase(databaseName);
}

// Never hands back null: either a proxy is returned or an error is raised. When the name still has
// its token the error is raised with it, otherwise the message carries just the table name. The
// last call must not return, as no value follows it.
std::unique_ptr<TzkSqlTableProxy> TzkSqlDDLRootNode::OpenExclusiveAt(TzkSqlDatabaseProxy& database,
                                                                     const TzkSqlTokenName& name) {
  const std::string table = name.Get();
  auto proxy = database.OpenTable(this, {}, {}, false, 2, {}, table);
  if (proxy) return proxy;
  if (name.Token()) RaiseCannotOpenTableAt(name.Token());
  RaiseStatementError("Unable to open table \"" + table + "\" ");
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDDLRootNode::OpenExclusive(TzkSqlDatabaseProxy& database,
                                                                   std::string_view name) {
  auto proxy = database.OpenTable(this, {}, {}, false, 2, {}, name);
  // The caller gets a proxy it can use without a null test, which depends on this call not
  // returning.
  if (!proxy) RaiseCannotOpenTable(name);
  return proxy;
}

// ---- TzkSqlTableElement -----------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlTableElement::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTableElement", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTableElement>);
  return info;
}

TzkSqlTableElement::TzkSqlTableElement(TzkSqlNode* parent) : TzkSqlNode(parent) {}
TzkSqlTableElement::~TzkSqlTableElement() = default;

// Zero means not yet resolved. The name is looked up on the first call and the number kept, so
// later calls skip the lookup, and a number set directly wins over the name. An unknown name
// throws before the assignment, leaving LocaleId at zero. With neither set the result is 0.
int32_t TzkSqlTableElement::ResolveLocale() {
  if (LocaleId == 0 && !CollationName.empty()) LocaleId = LocaleFromName(CollationName, "Invalid collation name:%s");
  return LocaleId;
}

// Same scheme as ResolveLocale, with zero as the unresolved state and the character set name as
// the source.
int32_t TzkSqlTableElement::ResolveCodePage() {
  if (CodePage == 0 && !CharacterSetName.empty()) CodePage = CodePageFromName(CharacterSetName);
  return CodePage;
}

// Looks at names as well as numbers, so the answer does not depend on whether the Resolve methods
// have run yet.
bool TzkSqlTableElement::HasLocaleOptions() const {
  return LocaleId != 0 || !CollationName.empty() || CodePage != 0 || !CharacterSetName.empty() || CompareFlags;
}

// Children are cloned, so that the copy owns its own nodes, while plain values are copied. A new
// field has to be added here and also in Equals, LoadFromPSM and SaveToPSM, or it gets lost in
// copies or streams.
void TzkSqlTableElement::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlTableElement>(source);
  Column = CloneChildAs(s.Column.get());
  Type = s.Type;
  Units = s.Units;
  Decimals = s.Decimals;
  AutoIncSeed = s.AutoIncSeed;
  AutoIncStep = s.AutoIncStep;
  DefaultKind = s.DefaultKind;
  DefaultLiteral = CloneChildAs(s.DefaultLiteral.get());
  NotNull = s.NotNull;
  PrimaryKey = s.PrimaryKey;
  Unique = s.Unique;
  PrimaryKeyName = s.PrimaryKeyName;
  UniqueName = s.UniqueName;
  Check = CloneChildAs(s.Check.get());
  CheckName = s.CheckName;
  References = s.References;
  ReferencedTable.Assign(s.ReferencedTable);
  ReferencedColumn = CloneChildAs(s.ReferencedColumn.get());
  OnUpdate = s.OnUpdate;
  OnDelete = s.OnDelete;
  ReferencesName = s.ReferencesName;
  Description = s.Description;
  CollationName = s.CollationName;
  LocaleId = s.LocaleId;
  CharacterSetName = s.CharacterSetName;
  CodePage = s.CodePage;
  CompareFlags = CloneChildAs(s.CompareFlags.get());
}

std::unique_ptr<TzkSqlNode> TzkSqlTableElement::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTableElement>(parent);
  copy->Assign(*this);
  return copy;
}

// Identifiers are compared through zkSameTextAscii, whereas Description is content and must match
// exactly. Child nodes go through zkSqlNodesEqual because most of them may be null.
bool TzkSqlTableElement::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlTableElement&>(other);
  return zkSqlNodesEqual(Column.get(), o.Column.get()) && Type == o.Type && Units == o.Units &&
         Decimals == o.Decimals && AutoIncSeed == o.AutoIncSeed && AutoIncStep == o.AutoIncStep &&
         DefaultKind == o.DefaultKind && zkSqlNodesEqual(DefaultLiteral.get(), o.DefaultLiteral.get()) &&
         NotNull == o.NotNull && PrimaryKey == o.PrimaryKey && Unique == o.Unique &&
         zkSameTextAscii(PrimaryKeyName, o.PrimaryKeyName) && zkSameTextAscii(UniqueName, o.UniqueName) &&
         zkSqlNodesEqual(Check.get(), o.Check.get()) && zkSameTextAscii(CheckName, o.CheckName) &&
         References == o.References && zkSameTextAscii(ReferencedTable.Get(), o.ReferencedTable.Get()) &&
         zkSqlNodesEqual(ReferencedColumn.get(), o.ReferencedColumn.get()) && OnUpdate == o.OnUpdate &&
         OnDelete == o.OnDelete && zkSameTextAscii(ReferencesName, o.ReferencesName) &&
         Description == o.Description && zkSameTextAscii(CollationName, o.CollationName) &&
         LocaleId == o.LocaleId && zkSameTextAscii(CharacterSetName, o.CharacterSetName) && CodePage == o.CodePage &&
         zkSqlNodesEqual(CompareFlags.get(), o.CompareFlags.get());
}

void TzkSqlTableElement::LoadFromPSM(TzkSqlPSMReader& reader) {
  Column = reader.ReadNodeAs<TzkSqlColumn>(this);
  auto check = reader.ReadOptionalNode(this);
  // The test runs while the local pointer still owns the node, so a wrong class is freed when the
  // exception leaves. Only after it passes may release and static_cast hand the node over.
  // CompareFlags and ReferencedColumn below follow the same pattern.
  if (check && !check->InheritsFrom(TzkSqlCondExp::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  Check.reset(static_cast<TzkSqlCondExp*>(check.release()));
  auto flags = reader.ReadOptionalNode(this);
  if (flags && !flags->InheritsFrom(TzkSqlCompareFlags::StaticClassInfo()))
    throw EInvalidCast("Invalid class typecast");
  CompareFlags.reset(static_cast<TzkSqlCompareFlags*>(flags.release()));
  Type = ReadFieldType(reader);
  Units = reader.ReadInteger();
  Decimals = reader.ReadInteger();
  DefaultKind = reader.ReadInteger();
  DefaultLiteral.reset();
  // The literal is in the stream only for this kind, directly after the kind itself. Reading it
  // under any other condition would shift all the fields behind it.
  if (DefaultKind == zkSqlDefaultConstant) DefaultLiteral = reader.ReadNodeAs<TzkSqlLiteral>(this);
  Description = reader.ReadWideString();
  NotNull = reader.ReadBoolean();
  LocaleId = reader.ReadInteger();
  CollationName = reader.ReadString();
  CodePage = reader.ReadInteger();
  CharacterSetName = reader.ReadString();
  PrimaryKey = reader.ReadBoolean();
  Unique = reader.ReadBoolean();
  References = reader.ReadBoolean();
  ReferencedTable.Set(reader.ReadString());
  ReferencedColumn.reset();
  auto referenced = reader.ReadOptionalNode(this);
  if (referenced && !referenced->InheritsFrom(TzkSqlColumn::StaticClassInfo()))
    throw EInvalidCast("Invalid class typecast");
  ReferencedColumn.reset(static_cast<TzkSqlColumn*>(referenced.release()));
  // Here the update rule comes before the delete rule; TzkSqlTableConstraint streams them the
  // other way round, so the two layouts cannot be swapped.
  OnUpdate = ReadRule(reader);
  OnDelete = ReadRule(reader);
  PrimaryKeyName = reader.ReadString();
  UniqueName = reader.ReadString();
  CheckName = reader.ReadString();
  ReferencesName = reader.ReadString();
  // Seed and step are streamed only for auto-increment columns. All other types get 1 and 1, so a
  // reused element does not keep numbers from an earlier load.
  AutoIncSeed = 1;
  AutoIncStep = 1;
  if (Type == zktAutoInc) {
    AutoIncSeed = reader.ReadInteger();
    AutoIncStep = reader.ReadInteger();
  }
}

// The field order is the stream format. Reordering or inserting a field here needs the same change
// in LoadFromPSM, and streams already written would no longer be readable without a version test.
void TzkSqlTableElement::SaveToPSM(TzkSqlPSMWriter& writer) const {
  WriteColumn(writer, Column.get());
  writer.WriteOptionalNode(Check.get());
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(Type);
  writer.WriteInteger(Units);
  writer.WriteInteger(Decimals);
  // A constant default without its literal streams as no default: the
  // literal is what kind 1 is read with.
  const bool constant = DefaultKind == zkSqlDefaultConstant && DefaultLiteral;
  writer.WriteInteger(DefaultKind == zkSqlDefaultConstant && !constant ? zkSqlDefaultNone : DefaultKind);
  if (constant) writer.WriteNode(*DefaultLiteral);
  writer.WriteWideString(Description);
  writer.WriteBoolean(NotNull);
  writer.WriteInteger(LocaleId);
  writer.WriteString(CollationName);
  writer.WriteInteger(CodePage);
  writer.WriteString(CharacterSetName);
  writer.WriteBoolean(PrimaryKey);
  writer.WriteBoolean(Unique);
  writer.WriteBoolean(References);
  writer.WriteString(ReferencedTable.Get());
  writer.WriteOptionalNode(ReferencedColumn.get());
  writer.WriteInteger(OnUpdate);
  writer.WriteInteger(OnDelete);
  writer.WriteString(PrimaryKeyName);
  writer.WriteString(UniqueName);
  writer.WriteString(CheckName);
  writer.WriteString(ReferencesName);
  // Must be the same test as in LoadFromPSM, which can make it because Type was streamed well
  // before this point.
  if (Type == zktAutoInc) {
    writer.WriteInteger(AutoIncSeed);
    writer.WriteInteger(AutoIncStep);
  }
}

void TzkSqlTableElement::EmitSQL(TzkWideString& text) const {
  text = SqlOf(Column.get());
  text += Wide(zkSqlTypeName(Type, Decimals, Units));
  // A seed of 10 and a step of 5 give "(10, 5)" after the type name.
  if (Type == zktAutoInc) text += Wide(zkFormat("(%d, %d)", AutoIncSeed, AutoIncStep));
  text += SqlOf(CompareFlags.get());
  if (DefaultKind == zkSqlDefaultConstant) {
    text += u" DEFAULT ";
    // A constant default whose literal is absent is written as NULL, so the DEFAULT keyword is not
    // left without a value.
    text += DefaultLiteral ? SqlOf(DefaultLiteral.get()) : TzkWideString(u"NULL ");
  }
  if (NotNull) text += u" NOT NULL";
  if (PrimaryKey) text += u" PRIMARY KEY";
  if (Unique) text += u" UNIQUE";
  if (Check) text += u"CHECK(" + SqlOf(Check.get()) + u") ";
  if (References) {
    text += u" FOREIGN KEY REFERENCES " + Wide(ReferencedTable.Get());
    if (ReferencedColumn) text += u" (" + SqlOf(ReferencedColumn.get()) + u")";
    WriteRuleText(text, " ON UPDATE", OnUpdate);
    WriteRuleText(text, " ON DELETE", OnDelete);
  }
  // After ResolveLocale both the name and the number are set. The name takes precedence, so just
  // one clause is written, and the number serves elements that were given only a number. The
  // character set below is handled the same way.
  if (!CollationName.empty()) {
    text += u" COLLATION '" + Wide(CollationName) + u"'";
  } else if (LocaleId != 0) {
    text += Wide(zkFormat(" LOCALE %d", LocaleId));
  }
  if (!CharacterSetName.empty()) {
    text += u" CHARACTER SET '" + Wide(CharacterSetName) + u"'";
  } else if (CodePage != 0) {
    text += Wide(zkFormat(" CODEPAGE %d", CodePage));
  }
}

void TzkSqlTableElement::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                        bool includeQueries) {
  callback(userData, this, data);
  if (Column) Column->EnumerateNodes(callback, userData, data, includeQueries);
  if (DefaultLiteral) DefaultLiteral->EnumerateNodes(callback, userData, data, includeQueries);
  if (Check) Check->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlTableConstraint --------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlTableConstraint::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlTableConstraint", &TzkSqlNode::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlTableConstraint>);
  return info;
}

TzkSqlTableConstraint::TzkSqlTableConstraint(TzkSqlNode* parent) : TzkSqlNode(parent) {}
TzkSqlTableConstraint::~TzkSqlTableConstraint() = default;

// Columns owns the new node and the caller gets a plain pointer to it. Adding more columns does
// not invalidate that pointer, since only the unique_ptr moves when the vector grows; clearing,
// assigning or loading does.
TzkSqlColumn* TzkSqlTableConstraint::AddColumn(std::string_view name) {
  Columns.push_back(std::make_unique<TzkSqlColumn>(this));
  Columns.back()->SetName(name);
  return Columns.back().get();
}

TzkSqlColumn* TzkSqlTableConstraint::AddReferencedColumn(std::string_view name) {
  ReferencedColumns.push_back(std::make_unique<TzkSqlColumn>(this));
  ReferencedColumns.back()->SetName(name);
  return ReferencedColumns.back().get();
}

void TzkSqlTableConstraint::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlTableConstraint>(source);
  Check = CloneChildAs(s.Check.get());
  Name = s.Name;
  // Cleared first because the loop appends; without it the copy would hold the old columns
  // followed by the new ones.
  Columns.clear();
  for (const auto& column : s.Columns) Columns.push_back(CloneChildAs(column.get()));
  PrimaryKey = s.PrimaryKey;
  Unique = s.Unique;
  ReferencedTable.Assign(s.ReferencedTable);
  ReferencedColumns.clear();
  for (const auto& column : s.ReferencedColumns) ReferencedColumns.push_back(CloneChildAs(column.get()));
  OnUpdate = s.OnUpdate;
  OnDelete = s.OnDelete;
}

std::unique_ptr<TzkSqlNode> TzkSqlTableConstraint::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlTableConstraint>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlTableConstraint::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlTableConstraint&>(other);
  return zkSqlNodesEqual(Check.get(), o.Check.get()) && zkSameTextAscii(Name, o.Name) &&
         ColumnsEqual(Columns, o.Columns) && PrimaryKey == o.PrimaryKey && Unique == o.Unique &&
         zkSameTextAscii(ReferencedTable.Get(), o.ReferencedTable.Get()) &&
         ColumnsEqual(ReferencedColumns, o.ReferencedColumns) && OnUpdate == o.OnUpdate && OnDelete == o.OnDelete;
}

void TzkSqlTableConstraint::LoadFromPSM(TzkSqlPSMReader& reader) {
  auto check = reader.ReadOptionalNode(this);
  if (check && !check->InheritsFrom(TzkSqlCondExp::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  Check.reset(static_cast<TzkSqlCondExp*>(check.release()));
  Name = reader.ReadString();
  ReadColumns(reader, this, Columns);
  PrimaryKey = reader.ReadBoolean();
  Unique = reader.ReadBoolean();
  ReferencedTable.Set(reader.ReadString());
  ReferencedColumns.clear();
  // Streams below version 2 end after the referenced table. The referenced columns are emptied and
  // both rules set to restrict beforehand, so that such a stream still gives a fully defined
  // constraint even when the node is reused.
  OnDelete = zkSqlRuleRestrict;
  OnUpdate = zkSqlRuleRestrict;
  if (reader.GetVersion() >= 2) {
    ReadColumns(reader, this, ReferencedColumns);
    // Delete before update, as SaveToPSM writes them. Both values pass the same range test, so a
    // swapped order would go unnoticed and exchange the two rules.
    OnDelete = ReadRule(reader);
    OnUpdate = ReadRule(reader);
  }
}

// The referenced columns and the rules are written unconditionally, which is the layout
// LoadFromPSM expects from version 2 on.
void TzkSqlTableConstraint::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Check.get());
  writer.WriteString(Name);
  WriteColumns(writer, Columns);
  writer.WriteBoolean(PrimaryKey);
  writer.WriteBoolean(Unique);
  writer.WriteString(ReferencedTable.Get());
  WriteColumns(writer, ReferencedColumns);
  writer.WriteInteger(OnDelete);
  writer.WriteInteger(OnUpdate);
}

void TzkSqlTableConstraint::EmitSQL(TzkWideString& text) const {
  // A check condition takes precedence over the key flags and the column list, none of which
  // appear in the text then.
  if (Check) {
    text = u"CHECK(" + SqlOf(Check.get()) + u")";
    return;
  }
  // Primary key is tested before unique, and a constraint with neither flag is treated as a
  // foreign key.
  text = PrimaryKey ? u"PRIMARY KEY (" : Unique ? u"UNIQUE (" : u"FOREIGN KEY (";
  for (size_t i = 0; i < Columns.size(); ++i) {
    if (i > 0) text += u", ";
    text += SqlOf(Columns[i].get());
  }
  text += u") ";
  if (IsForeignKey()) text += u" REFERENCES " + Wide(ReferencedTable.Get());
}

// Visits the constraint itself before its children. Entries of the two column vectors are used
// without a null test, so they must be set, as AddColumn and AddReferencedColumn ensure.
void TzkSqlTableConstraint::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data,
                                           bool includeQueries) {
  callback(userData, this, data);
  if (Check) Check->EnumerateNodes(callback, userData, data, includeQueries);
  for (auto& column : Columns) column->EnumerateNodes(callback, userData, data, includeQueries);
  for (auto& column : ReferencedColumns) column->EnumerateNodes(callback, userData, data, includeQueries);
}

// ---- TzkSqlCloneName --------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlCloneName::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCloneName", &TzkSqlNode::StaticClassInfo(), &zkSqlNodeFactory<TzkSqlCloneName>);
  return info;
}

void TzkSqlCloneName::Assign(const TzkSqlNode& source) {
  const auto& s = AssignSource<TzkSqlCloneName>(source);
  DatabaseName.Assign(s.DatabaseName);
  TableName.Assign(s.TableName);
  Position = s.Position;
}

std::unique_ptr<TzkSqlNode> TzkSqlCloneName::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlCloneName>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlCloneName::Equals(const TzkSqlNode& other) const {
  if (&other.ClassInfo() != &ClassInfo()) return false;
  const auto& o = static_cast<const TzkSqlCloneName&>(other);
  return zkSameTextAscii(DatabaseName.Get(), o.DatabaseName.Get()) &&
         zkSameTextAscii(TableName.Get(), o.TableName.Get()) && Position == o.Position;
}

void TzkSqlCloneName::LoadFromPSM(TzkSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  TableName.Set(reader.ReadString());
  Position = reader.ReadInteger();
  // Position comes from the stream, so a negative value is refused; zero is accepted.
  if (Position < 0) throw EReadError("Stream read error");
}

void TzkSqlCloneName::SaveToPSM(TzkSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(TableName.Get());
  writer.WriteInteger(Position);
}

// Database "Main" and table "Orders" give "LIKE Main.Orders"; with no database the dot is left out
// too, giving "LIKE Orders".
void TzkSqlCloneName::EmitSQL(TzkWideString& text) const {
  text = u"LIKE ";
  const std::string database = DatabaseName.Get();
  if (!database.empty()) text += Wide(database) + u".";
  text += Wide(TableName.Get());
}

// The two names are plain values, not child nodes, so the callback runs once and the flag for
// queries has no use here.
void TzkSqlCloneName::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

// ---- Registration -----------------------------------------------------------------------

namespace {

// The closing nullptr ends both loops below and must stay last. Building the array inside the
// function calls each StaticClassInfo on first use, so it does not depend on the initialization
// order of globals in other source files. A new class that is to be read from a PSM stream has to
// be listed here.
const TzkSqlNode::TClass* const* DataDefClasses() {
  static const TzkSqlNode::TClass* const kClasses[] = {
      &TzkSqlALTERTABLE::StaticClassInfo(),   &TzkSqlCREATEINDEX::StaticClassInfo(),
      &TzkSqlCREATETABLE::StaticClassInfo(),  &TzkSqlDROPINDEX::StaticClassInfo(),
      &TzkSqlDROPTABLE::StaticClassInfo(),    &TzkSqlIndexElement::StaticClassInfo(),
      &TzkSqlTableConstraint::StaticClassInfo(), &TzkSqlTableElement::StaticClassInfo(),
      &TzkSqlCloneName::StaticClassInfo(),    nullptr};
  return kClasses;
}

}  // namespace

void zksqlDataDefRegisterClasses() {
  for (const TzkSqlNode::TClass* const* cls = DataDefClasses(); *cls; ++cls) zkRegisterPSMClass(**cls);
}

// Walks the same table as the registration, so the two cannot drift apart. Being noexcept, it
// would end the program if an exception tried to leave it.
void zksqlDataDefUnregisterClasses() noexcept {
  for (const TzkSqlNode::TClass* const* cls = DataDefClasses(); *cls; ++cls) zkUnregisterPSMClass(**cls);
}
