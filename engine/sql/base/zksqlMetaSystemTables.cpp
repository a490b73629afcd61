// Row sources over the system's lists: locales ("#COLLATIONS"), code pages
// ("#CODEPAGES") and the session's aliases ("#SCHEMAS").
#include <algorithm>
#include <utility>

#include "zkllLanguage.h"
#include "zkllUtils.h"
#include "zksqlMetaRoutineTables.h"
#include "zksqlProxyExceptions.h"
#include "zksdServerEngine.h"

namespace {

// The position in the list is not kept anywhere: the row carries the entry's own number, which is
// what an ID column reports. Path stays empty because only alias rows fill it.
std::vector<TzkSqlMetaListRows::TRow> NumberedRows(const std::vector<TzkNamedNumber>& list) {
  std::vector<TzkSqlMetaListRows::TRow> rows;
  rows.reserve(list.size());
  for (const TzkNamedNumber& entry : list) rows.push_back({entry.Number, zkSqlMetaText(entry.Name), {}});
  return rows;
}

// Windows kept alias paths within 260 characters; paths here may be
// longer, so the column is as wide as the longest path listed.
constexpr size_t kSchemaPathUnits = 260;

}  // namespace

// The schemas flag decides how GetValue maps selectors to row members, so it must agree with the
// column list passed beside it: name and path when true, number and name when false.
TzkSqlMetaListRows::TzkSqlMetaListRows(std::vector<TzkSqlMetaColumn> columns, std::vector<TRow> rows, bool schemas)
    : columns_(std::move(columns)), rows_(std::move(rows)), schemas_(schemas) {}

std::unique_ptr<TzkSqlMetaListRows> TzkSqlMetaListRows::Collations() {
  return std::unique_ptr<TzkSqlMetaListRows>(new TzkSqlMetaListRows(
      {{"COLLATION_ID", zktWord32, 4, 0}, {"COLLATION_NAME", zktWideString, 128, 1}}, NumberedRows(zkGetLocaleList()),
      false));
}

std::unique_ptr<TzkSqlMetaListRows> TzkSqlMetaListRows::CodePages() {
  return std::unique_ptr<TzkSqlMetaListRows>(new TzkSqlMetaListRows(
      {{"CODEPAGE_ID", zktWord32, 4, 0}, {"CODEPAGE_NAME", zktWideString, 128, 1}},
      NumberedRows(zkGetCodePageList()), false));
}

// Turns each alias line into one row, in list order. The rows are built before the columns,
// because the width declared for SCHEMA_PATH depends on them.
std::unique_ptr<TzkSqlMetaListRows> TzkSqlMetaListRows::Schemas(const TStringList& aliasLines) {
  std::vector<TRow> rows;
  size_t widest = kSchemaPathUnits;
  for (int i = 0; i < aliasLines.Count(); ++i) {
    const std::string& line = aliasLines[i];
    // Only the first '=' splits the line, so a path may contain one itself: "Data=C:\a=b" gives
    // the name "Data" and the path "C:\a=b". A line without '=' becomes a name with an empty path.
    const size_t eq = line.find('=');
    const std::string_view name = eq == std::string::npos ? std::string_view(line) : std::string_view(line).substr(0, eq);
    const std::string_view path = eq == std::string::npos ? std::string_view() : std::string_view(line).substr(eq + 1);
    // Number is a filler 0 here, as GetValue does not read it for alias rows.
    TRow row{0, zkSqlMetaText(name), zkAnsiToWide(path)};
    // Measured on the converted text and before the row is moved away. Paths of 40 and 300 units
    // declare 300; a lone path of 40 leaves the minimum of 260.
    widest = std::max(widest, row.Path.size());
    rows.push_back(std::move(row));
  }
  return std::unique_ptr<TzkSqlMetaListRows>(new TzkSqlMetaListRows(
      {{"SCHEMA_NAME", zktWideString, 128, 0}, {"SCHEMA_PATH", zktWideString, static_cast<int32_t>(widest), 1}},
      std::move(rows), true));
}

bool TzkSqlMetaListRows::First() {
  position_ = 0;
  return !rows_.empty();
}

// The position stops at the row count and stays there. With three rows, calls after First give 1,
// 2, then 3 with false, and further calls return false without moving.
bool TzkSqlMetaListRows::Next() {
  if (position_ >= rows_.size()) return false;
  return ++position_ < rows_.size();
}

TzkVariant TzkSqlMetaListRows::GetValue(int32_t selector) const {
  // Covers both an empty list and a position past the last row, so a read outside the rows gives
  // NULL.
  if (position_ >= rows_.size()) return TzkVariant::Null();
  const TRow& row = rows_[position_];
  if (schemas_) {
    if (selector == 0) return TzkVariant::FromWideString(row.Name);
    if (selector == 1) return TzkVariant::FromWideString(row.Path);
    return TzkVariant::Null();
  }
  if (selector == 0) return TzkVariant::FromInteger(row.Number);
  if (selector == 1) return TzkVariant::FromWideString(row.Name);
  return TzkVariant::Null();
}

// ---- The meta tables ---------------------------------------------------------------------

namespace {

class TzkSqlDicTableCollations final : public TzkSqlDicTableRows {
 public:
  TzkSqlDicTableCollations(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableRows(owner, database, "#COLLATIONS", TzkSqlMetaListRows::Collations()) {}
};

class TzkSqlDicTableCodePages final : public TzkSqlDicTableRows {
 public:
  TzkSqlDicTableCodePages(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableRows(owner, database, "#CODEPAGES", TzkSqlMetaListRows::CodePages()) {}
};

// The session's aliases as they are when the table is made.
std::unique_ptr<TzkSqlMetaListRows> SessionAliases(TzkSqlDatabaseProxy& database) {
  TStringList lines;
  // This runs while the base constructor's arguments are evaluated, so a failing alias list throws
  // before any part of the table's base exists.
  const TzkErrorCode code = database.ServerSession()->ListAliases(lines);
  if (code != 0) throw EzkSqlDatabaseProxyException(code);
  return TzkSqlMetaListRows::Schemas(lines);
}

class TzkSqlDicTableSchemas final : public TzkSqlDicTableRows {
 public:
  TzkSqlDicTableSchemas(TzkSqlNode* owner, TzkSqlDatabaseProxy& database)
      : TzkSqlDicTableRows(owner, database, "#SCHEMAS", SessionAliases(database)) {}
};

}  // namespace

std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableCollations(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableCollations>(owner, database);
}
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableCodePages(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableCodePages>(owner, database);
}
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableSchemas(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) {
  return std::make_unique<TzkSqlDicTableSchemas>(owner, database);
}
