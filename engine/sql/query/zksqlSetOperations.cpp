// UNION, EXCEPT and INTERSECT over result tables.
//
// Rows are equal when every column pair, by position, is equal: two NULLs
// are equal, NULL and a value are not, two values by zkVarEqual (no locale
// or collation). EXCEPT and INTERSECT find equal rows through a hash of the
// row that is consistent with that equality (numbers of every kind hash by
// their Double value, so Int32 1 and Double 1.0 meet), one pass over each
// table instead of nested scans; the rows they keep and their order are
// those of the pairwise scans (the tests hold the two side by side).
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "zkllFormat.h"
#include "zkllVariantOps.h"
#include "zksqlProxies.h"
#include "zksqlTableExp.h"

namespace {

using Row = std::vector<TzkVariant>;

uint64_t Mix(uint64_t h, uint64_t v) noexcept {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t HashValue(const TzkVariant& value) {
  if (value.IsNullOrEmpty()) return 0x51;
  if (value.IsNumeric() || value.VarType() == varDate) {
    double d = value.AsDouble();
    if (d == 0) d = 0;  // -0.0 and 0.0 are equal
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits * 0xFF51AFD7ED558CCDULL;
  }
  if (value.IsString()) return std::hash<std::u16string>()(value.AsWideString());
  // Other kinds (decimals, byte arrays) share one bucket: still correct,
  // compared one by one.
  return 0x77;
}

struct RowHash {
  size_t operator()(const Row& row) const {
    uint64_t h = 0;
    for (const TzkVariant& v : row) h = Mix(h, HashValue(v));
    return static_cast<size_t>(h);
  }
};

bool ValuesEqual(const TzkVariant& a, const TzkVariant& b) {
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty()) return a.IsNullOrEmpty() == b.IsNullOrEmpty();
  return zkVarEqual(a, b);
}

struct RowEqual {
  bool operator()(const Row& a, const Row& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!ValuesEqual(a[i], b[i])) return false;
    return true;
  }
};

using RowCounts = std::unordered_map<Row, int64_t, RowHash, RowEqual>;

void ReadRow(TzkSqlTableProxy& table, Row& row) {
  row.resize(static_cast<size_t>(table.GetFieldCount()));
  for (int32_t i = 0; i < table.GetFieldCount(); ++i) table.GetField(i)->GetValue(nullptr, row[static_cast<size_t>(i)]);
}

// Every row of the table with its number of occurrences.
RowCounts CountRows(TzkSqlTableProxy& table, bool distinct) {
  RowCounts counts;
  Row row;
  for (bool ok = table.First(); ok; ok = table.Next()) {
    ReadRow(table, row);
    int64_t& n = counts[row];
    if (!distinct || n == 0) ++n;
  }
  return counts;
}

// Visits T in row order; `keep(row)` decides, rows not kept are deleted.
template <class Keep>
void FilterRows(TzkSqlTableProxy& table, Keep&& keep) {
  std::vector<int64_t> doomed;
  Row row;
  for (bool ok = table.First(); ok; ok = table.Next()) {
    ReadRow(table, row);
    if (!keep(row)) doomed.push_back(table.GetRecordID());
  }
  for (int64_t id : doomed) {
    if (TzkErrorCode code = table.GetRecordByID(false, id)) throw EzkSqlException(code);
    if (TzkErrorCode code = table.DeleteRecord()) throw EzkSqlException(code);
  }
}

void CopyRows(TzkSqlTableProxy& source, TzkSqlTableProxy& target, int32_t blobReferenceOption) {
  TzkSqlRecordCopier copier(true, blobReferenceOption);
  for (int32_t i = 0; i < source.GetFieldCount(); ++i) copier.AddField(*source.GetField(i), *target.GetField(i));
  // Rows go to the cursor in batches; a failure discards the batch.
  target.BeginBatch();
  try {
    for (bool ok = source.First(); ok; ok = source.Next()) {
      copier.Copy();
      if (TzkErrorCode code = target.InsertRecord(false)) throw EzkSqlException(code);
    }
  } catch (...) {
    target.EndBatch(true);
    throw;
  }
  target.EndBatch(false);
}

void MakeDistinct(TzkSqlContext* context, TzkSqlNode* owner, TzkSqlTableProxy& table, int32_t blobReferenceOption) {
  table.ReplaceCursor(table.CopyDistinct(context, owner, true, true, true, blobReferenceOption, false));
}

[[noreturn]] void RaiseColumnCount(const std::u16string& sqlText) {
  throw EzkSqlException(std::string_view(std::string(SSqlColumnNumberMismatch) + "\"" +
                                         zkWideStringToString(sqlText) + "\""));
}

bool IsSortable(TzkFieldType type) {
  return type != zktBlob && type != zktBlobMemo && type != zktBlobGraphic && type != zktBlobWideMemo;
}

// Column definitions of `first` merged with each other table's.
std::unique_ptr<TzkSqlFieldDefList> MergedColumns(TzkSqlTableProxy& first,
                                                  const std::vector<TzkSqlTableProxy*>& others,
                                                  const std::u16string& sqlText) {
  for (TzkSqlTableProxy* t : others)
    if (t->GetFieldCount() != first.GetFieldCount()) RaiseColumnCount(sqlText);
  std::unique_ptr<TzkSqlFieldDefList> columns = first.GetFieldDefList();
  for (TzkSqlTableProxy* t : others) columns->MergeTypes(*t->GetFieldDefList());
  return columns;
}

// Runs `body` in a transaction of the database unless one was started
// explicitly; a failure rolls the database's transaction back and clears
// its explicit flag.
template <class Body>
void InTransaction(TzkSqlDatabaseProxy& database, Body&& body) {
  const bool started = !database.InExplicitTransaction();
  if (started) {
    if (TzkErrorCode code = database.StartTransaction(false, true)) throw EzkSqlException(code);
  }
  try {
    body();
  } catch (...) {
    database.Rollback();
    database.SetExplicitTransaction(false);
    throw;
  }
  if (started) database.Commit();
}

}  // namespace

std::unique_ptr<TzkSqlTableProxy> zkSqlUnionExcept(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                                   TzkSqlNode* owner, TzkSqlTableProxy& first,
                                                   const std::vector<TzkSqlSetTerm>& terms, bool inView,
                                                   const std::u16string& sqlText) {
  std::vector<TzkSqlTableProxy*> others;
  for (const TzkSqlSetTerm& term : terms) others.push_back(term.Table);
  std::unique_ptr<TzkSqlFieldDefList> columns = MergedColumns(first, others, sqlText);
  const int32_t blobOption = inView ? 1 : 0;
  std::unique_ptr<TzkSqlTableProxy> result = database.CreateResultTable(owner, *columns);
  InTransaction(database, [&] {
    CopyRows(first, *result, blobOption);
    for (const TzkSqlSetTerm& term : terms) {
      if (term.Kind == zkSqlSetUnion) {
        CopyRows(*term.Table, *result, blobOption);
      } else {
        for (int32_t i = 0; i < columns->GetCount(); ++i)
          if (!IsSortable(columns->GetItem(i).Type))
            throw EzkSqlException(std::string_view(zkFormat(SSqlExceptNotSortable, columns->GetItem(i).Name)));
        RowCounts counts = CountRows(*term.Table, false);
        if (term.All) {
          // Each term row takes away one equal row, the first ones first.
          FilterRows(*result, [&](const Row& row) {
            auto it = counts.find(row);
            if (it == counts.end() || it->second == 0) return true;
            --it->second;
            return false;
          });
        } else {
          FilterRows(*result, [&](const Row& row) { return counts.find(row) == counts.end(); });
        }
      }
      // Without ALL the accumulated result holds no duplicates: after
      // UNION as after EXCEPT (an EXCEPT DISTINCT is the same node).
      if (!term.All) MakeDistinct(context, owner, *result, blobOption);
    }
  });
  return result;
}

std::unique_ptr<TzkSqlTableProxy> zkSqlIntersect(TzkSqlContext* context, TzkSqlDatabaseProxy& database,
                                                 TzkSqlNode* owner, TzkSqlTableProxy& first,
                                                 const std::vector<std::pair<TzkSqlTableProxy*, bool>>& operands,
                                                 bool inView, const std::u16string& sqlText) {
  std::vector<TzkSqlTableProxy*> others;
  for (const auto& operand : operands) others.push_back(operand.first);
  std::unique_ptr<TzkSqlFieldDefList> columns = MergedColumns(first, others, sqlText);
  const int32_t blobOption = inView ? 1 : 0;
  std::unique_ptr<TzkSqlTableProxy> result = database.CreateResultTable(owner, *columns);
  InTransaction(database, [&] { CopyRows(first, *result, blobOption); });
  for (const auto& [table, all] : operands) {
    // Without ALL both sides count each row once: one copy of each row of
    // the result that the operand holds.
    if (!all) MakeDistinct(context, owner, *result, blobOption);
    RowCounts counts = CountRows(*table, !all);
    FilterRows(*result, [&](const Row& row) {
      auto it = counts.find(row);
      if (it == counts.end() || it->second == 0) return false;
      --it->second;
      return true;
    });
  }
  return result;
}

bool zkSqlTableRowsUnique(TzkSqlTableProxy& table) {
  RowCounts seen;
  Row row;
  for (bool ok = table.First(); ok; ok = table.Next()) {
    ReadRow(table, row);
    bool hasNull = false;
    for (const TzkVariant& v : row) hasNull = hasNull || v.IsNullOrEmpty();
    if (hasNull) continue;
    if (++seen[row] > 1) return false;
  }
  return true;
}
