// The GROUP BY clause's nodes: copy, comparison, stream and SQL text.
#include "zksqlGroupColumn.h"

#include "zkllSysUtils.h"
#include "zkllLanguage.h"
#include "zkllWideString.h"
#include "zksqlCast.h"
#include "zksqlNodeStream.h"

// ---- TzkSqlGroupColumn ------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlGroupColumn::StaticClassInfo() noexcept {
  // A function-local static is built on the first call, and asking the base class for its info
  // here builds that one first, whatever the initialisation order of the source files.
  static const TClass info("TzkSqlGroupColumn", &TzkSqlBaseColumn::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlGroupColumn>);
  return info;
}

// Defined here because the header only forward-declares TzkSqlCompareFlags, and destroying the
// unique_ptr needs the complete type.
TzkSqlGroupColumn::~TzkSqlGroupColumn() = default;

std::string TzkSqlGroupColumn::GetQualifiedName() const {
  const std::string qualifier = GetTableName();
  return qualifier.empty() ? GetColumnName() : qualifier + "." + GetColumnName();
}

void TzkSqlGroupColumn::Assign(const TzkSqlNode& source) {
  const auto& other = AssignSource<TzkSqlGroupColumn>(source);
  table_.Assign(other.table_);
  column_.Assign(other.column_);
}

std::unique_ptr<TzkSqlNode> TzkSqlGroupColumn::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlGroupColumn>(parent);
  // Going through Assign means the clone starts with no compare flags, LOCALE 0 and no collation
  // name.
  copy->Assign(*this);
  return copy;
}

// Columns differing only in their comparison clause are equal, while "T.City" and a bare "City"
// are not, since the qualifiers differ.
bool TzkSqlGroupColumn::Equals(const TzkSqlNode& other) const {
  if (!other.InheritsFrom(StaticClassInfo())) return false;
  const auto& o = static_cast<const TzkSqlGroupColumn&>(other);
  return zkAnsiSameText(GetTableName(), o.GetTableName()) && zkAnsiSameText(GetColumnName(), o.GetColumnName());
}

void TzkSqlGroupColumn::LoadFromPSM(TzkSqlPSMReader& reader) {
  // The reads must keep the order in which SaveToPSM writes.
  TzkSqlBaseColumn::LoadFromPSM(reader);
  const uint8_t present = reader.ReadByte();
  // The presence byte may only be 0 or 1; any other value is rejected before a node is read.
  if (present > 1) throw EReadError("Stream read error");
  // Absent flags reset the member, so loading into a used node leaves no old flags behind.
  CompareFlags = present ? reader.ReadNodeAs<TzkSqlCompareFlags>(this) : nullptr;
  LocaleNumber = reader.ReadInteger();
  collation_.Set(reader.ReadString());
}

void TzkSqlGroupColumn::SaveToPSM(TzkSqlPSMWriter& writer) const {
  TzkSqlBaseColumn::SaveToPSM(writer);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(LocaleNumber);
  writer.WriteString(GetCollationName());
}

void TzkSqlGroupColumn::EmitSQL(TzkWideString& text) const {
  std::string sql = " ";
  if (const std::string qualifier = GetTableName(); !qualifier.empty()) sql += qualifier + ".";
  sql += GetColumnName();
  // Replaces the caller's text rather than appending to it.
  text = zkStringToWideString(sql);
}

void TzkSqlGroupColumn::EnumerateNodes(TzkSqlNodeCallback callback, void* userData, void* data, bool) {
  // Reports this node alone; the compare flags are not visited.
  callback(userData, this, data);
}

// ---- TzkSqlGroupColumnList -------------------------------------------------------------------------

const TzkSqlNode::TClass& TzkSqlGroupColumnList::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlGroupColumnList", &TzkSqlNodeList::StaticClassInfo(),
                           &zkSqlNodeFactory<TzkSqlGroupColumnList>);
  return info;
}

TzkSqlNode* TzkSqlGroupColumnList::Add(std::unique_ptr<TzkSqlNode> node) {
  // GetItem casts without a check and relies on this test. The node must not be null.
  if (!node->InheritsFrom(TzkSqlGroupColumn::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return TzkSqlNodeList::Add(std::move(node));
}

std::unique_ptr<TzkSqlNode> TzkSqlGroupColumnList::Clone(TzkSqlNode* parent) const {
  auto copy = std::make_unique<TzkSqlGroupColumnList>(parent);
  copy->Assign(*this);
  return copy;
}

bool TzkSqlGroupColumnList::ContainsColumn(std::string_view name) const {
  // True even for an empty list.
  if (name == "*") return true;
  // Qualifiers are ignored, so "city" matches both A.City and B.City.
  for (int32_t i = 0; i < GetCount(); ++i)
    if (zkAnsiSameText(GetItem(i)->GetColumnName(), name)) return true;
  return false;
}

// ---- Names ------------------------------------------------------------------------------------------

std::pair<std::string, std::string> zkSqlSplitQualifiedName(std::string_view name, char separator) {
  // Only the first separator counts: "a.b.c" with '.' gives "A" and "B.C".
  const size_t at = name.find(separator);
  // The empty second part also results from "a.", so callers cannot tell the two apart.
  if (at == std::string_view::npos) return {zkAnsiUpperCase(name), std::string()};
  return {zkAnsiUpperCase(name.substr(0, at)), zkAnsiUpperCase(name.substr(at + 1))};
}
