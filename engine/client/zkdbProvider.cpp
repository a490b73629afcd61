// The provider operations of the datasets: what a dataset provider asks to
// resolve updates with SQL (transactions, statements, update errors, key
// fields, default order, parameters).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "zkdbDataset.h"
#include "zkdbQuery.h"
#include "zkdbTable.h"
#include "zkllFormat.h"

// ---- TzkDataset ------------------------------------------------------------------------

void TzkDataset::PSStartTransaction() {
  if (TzkDatabase* database = Database()) database->StartTransaction(false);
}

void TzkDataset::PSEndTransaction(bool commit) {
  TzkDatabase* database = Database();
  if (database == nullptr) return;
  if (commit) {
    database->Commit();
  } else {
    database->Rollback();
  }
}

// A closed dataset reports false even while its database has a transaction running.
bool TzkDataset::PSInTransaction() const {
  TzkDatabase* database = Database();
  return database != nullptr && Active() && database->InTransaction();
}

// Rewrites each "?" as a named placeholder and runs the text through a temporary TzkQuery: "a = ?
// AND b = '?'" becomes "a = :P1 AND b = '?'". The caller receives the query through resultSet,
// also when the run fails; with a null resultSet it goes with this call.
int TzkDataset::PSExecuteStatement(std::string_view sql, const TParams& params,
                                   TzkComponentPtr<TzkQuery>* resultSet) {
  // Placeholders are numbered in text order; a "?" inside a string literal
  // or a comment is text and stays.
  std::string text;
  // A single-digit placeholder grows the text by two characters, so the spare 8 covers four of
  // them before the string has to grow again.
  text.reserve(sql.size() + 8);
  TzkSqlTextScanner scanner(sql);
  size_t copied = 0;
  int number = 0;
  for (size_t p = scanner.Next(); p != std::string_view::npos; p = scanner.Next()) {
    if (sql[p] != '?') continue;
    text.append(sql.substr(copied, p - copied));
    text += ":P";
    text += std::to_string(++number);
    copied = p + 1;
  }
  text.append(sql.substr(copied));

  TzkComponentPtr<TzkQuery> query = TComponent::Create<TzkQuery>();
  try {
    query->SetDatabase(Database());
    query->SetSQL(text);
    // Has to follow SetSQL, which may rebuild the parameter list from the text; a non-empty params
    // then replaces that list whole, in its own order and under its own names.
    query->PSSetParams(params);
    // Open also serves statements without a result: with no cursor to browse, SetActive puts the
    // query back to dsInactive.
    query->Open();
  } catch (...) {
    if (resultSet != nullptr) *resultSet = std::move(query);
    throw;
  }
  const int rows = query->RowsAffected();
  if (resultSet != nullptr) *resultSet = std::move(query);
  return rows;
}

// Rethrows the stored exception to find its type. Handlers are tried in order, so the engine's
// error comes first and keeps its code; other exceptions get code 0, and one of unknown type an
// empty message as well.
EUpdateError TzkDataset::PSGetUpdateException(const std::exception_ptr& error, const EUpdateError* previous) const {
  const int previousCode = previous != nullptr ? previous->ErrorCode() : 0;
  try {
    std::rethrow_exception(error);
  } catch (const EzkDatabaseError& e) {
    return EUpdateError(e.Message(), {}, e.GetErrorCode(), previousCode, error);
  } catch (const std::exception& e) {
    return EUpdateError(e.what(), {}, 0, previousCode, error);
  } catch (...) {
    return EUpdateError({}, {}, 0, previousCode, error);
  }
}

// ---- TzkIndexDataSet ---------------------------------------------------------------------

namespace {
constexpr const char* kSequentialIndexName = "Sequential Access Index";

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  size_t start = 0;
  // The bound includes size() so that an empty rest after a closing ";" is still a valid substr:
  // "A; B;" gives A and B, and the blank piece is dropped.
  while (start <= list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    std::string_view name = list.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// Whether every field of the list is a field (or field definition) of the
// dataset; an empty list (an index without key fields) never qualifies.
bool AllFieldsExist(TDataSet& dataSet, std::string_view list) {
  const std::vector<std::string> names = SplitNames(list);
  if (names.empty()) return false;
  for (const std::string& name : names)
    if (dataSet.FindField(name) == nullptr && dataSet.FieldDefs().IndexOf(name) < 0) return false;
  return true;
}
}  // namespace

// Takes the index the dataset is set to, by name or by field list, and otherwise falls back to a
// primary, then a unique one. The result is a copy, so it does not depend on indexDefs_
// afterwards.
std::unique_ptr<TIndexDef> TzkIndexDataSet::PSGetDefaultOrder() {
  UpdateIndexDefs();
  const TIndexDef* chosen = nullptr;
  if (!byFieldNames_ && !indexName_.empty() && !defaultIndex_) {
    const int i = indexDefs_.IndexOf(indexName_);
    if (i >= 0) chosen = &indexDefs_[i];
  } else if (byFieldNames_ && !indexFieldNames_.empty()) {
    chosen = indexDefs_.GetIndexForFields(indexFieldNames_, false);
  }
  // A chosen index with a field the dataset lacks is dropped here, which lets the fallback below
  // run.
  if (chosen != nullptr && !AllFieldsExist(*this, chosen->Fields)) chosen = nullptr;
  // One full pass per option: a primary index wins even when a unique one stands before it in the
  // list.
  for (const TIndexOptions wanted : {TIndexOptions(ixPrimary), TIndexOptions(ixUnique)}) {
    for (int i = 0; chosen == nullptr && i < indexDefs_.Count(); ++i)
      if ((indexDefs_[i].Options & wanted) != 0 && AllFieldsExist(*this, indexDefs_[i].Fields)) chosen = &indexDefs_[i];
  }
  return chosen != nullptr ? std::make_unique<TIndexDef>(*chosen) : nullptr;
}

std::vector<TIndexDef> TzkIndexDataSet::PSGetIndexDefs(TIndexOptions types) {
  UpdateIndexDefs();
  std::vector<TIndexDef> result;
  for (int i = 0; i < indexDefs_.Count(); ++i) {
    const TIndexDef& def = indexDefs_[i];
    if (zkSameTextAscii(def.Name, kSequentialIndexName)) continue;
    // A types of 0 asks for all kinds; otherwise one shared option bit is enough.
    if (types != 0 && (def.Options & types) == 0) continue;
    result.push_back(def);
  }
  return result;
}

// Without an inherited answer, the first unique index that has key fields supplies them.
std::string TzkIndexDataSet::PSGetKeyFields() const {
  std::string fields = TzkDataset::PSGetKeyFields();
  auto& self = const_cast<TzkIndexDataSet&>(*this);
  if (!fields.empty() || !self.Exists()) return fields;
  self.UpdateIndexDefs();
  for (int i = 0; i < indexDefs_.Count(); ++i) {
    const TIndexDef& def = indexDefs_[i];
    if ((def.Options & ixUnique) == 0 || SplitNames(def.Fields).empty()) continue;
    // While the dataset has no fields yet there is nothing to check against, so the index is taken
    // as it is.
    if (FieldCount() > 0 && !AllFieldsExist(self, def.Fields)) continue;
    return def.Fields;
  }
  return {};
}

// Narrows the dataset to the records whose index fields equal the parameters; an empty list lifts
// the range of an open dataset.
void TzkIndexDataSet::PSSetParams(const TParams& params) {
  if (params.Count() > 0) {
    Open();
    auto assign = [&] {
      for (int i = 0; i < params.Count(); ++i) {
        const TParam& param = params[i];
        // A parameter without a name goes by position: the third one sets the third index field.
        TField* field = param.Name.empty() ? IndexField(i) : FieldByName(param.Name);
        field->SetAsVariant(param.Value);
      }
    };
    EditRangeStart();
    assign();
    EditRangeEnd();
    // The same values go into both bounds, start and end, which makes the range an equality match.
    assign();
    ApplyRange();
    First();
  } else if (Active()) {
    CancelRange();
  }
  PSReset();
}
