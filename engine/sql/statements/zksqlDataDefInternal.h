// Helpers shared by the sources of unit zksqlDataDef (not part of its
// interface).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zksqlDataDef.h"
#include "zksqlNodeStream.h"

namespace zksqlddl {

TzkWideString Wide(std::string_view text);
// Blanks and control characters cut from both ends.
std::string Trimmed(std::string_view text);
std::string Narrow(std::u16string_view text);
// A missing column streams as a column with an empty name.
void WriteColumn(TzkSqlPSMWriter& writer, const TzkSqlColumn* column);
// A field type, checked against the known types ("Stream read error").
TzkFieldType ReadFieldType(TzkSqlPSMReader& reader);
// A referential rule 0..3, checked.
int32_t ReadRule(TzkSqlPSMReader& reader);
void ReadColumns(TzkSqlPSMReader& reader, TzkSqlNode* parent, std::vector<std::unique_ptr<TzkSqlColumn>>& columns);
void WriteColumns(TzkSqlPSMWriter& writer, const std::vector<std::unique_ptr<TzkSqlColumn>>& columns);
bool ColumnsEqual(const std::vector<std::unique_ptr<TzkSqlColumn>>& a,
                  const std::vector<std::unique_ptr<TzkSqlColumn>>& b);
std::string ColumnNameOf(const TzkSqlColumn* column);
TzkWideString SqlOf(const TzkSqlNode* node);
// The locale of a name (`message` with the name for an unknown one).
int32_t LocaleFromName(std::string_view name, std::string_view message);
// "Invalid character set:%s" for an unknown name.
int32_t CodePageFromName(std::string_view name);
void WriteRuleText(TzkWideString& text, const char* clause, int32_t rule);
// Every predicate of the condition may serve as a stand-alone filter.
bool IsValidCheckFilter(TzkSqlCondExp& condition);

// Reads an optional node that must be of class T.
template <class T>
std::unique_ptr<T> ReadOptionalAs(TzkSqlPSMReader& reader, TzkSqlNode* parent) {
  auto node = reader.ReadOptionalNode(parent);
  if (node && !node->InheritsFrom(T::StaticClassInfo())) throw EInvalidCast("Invalid class typecast");
  return std::unique_ptr<T>(static_cast<T*>(node.release()));
}

}  // namespace zksqlddl
