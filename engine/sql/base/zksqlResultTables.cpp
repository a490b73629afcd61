// Result tables: the in-memory tables into which queries write their rows.
//
// A result table is a cursor's temporary table (kind 3) of the database's
// folder, made from a dictionary built here; it lives as long as its one
// cursor, which the returned table proxy owns. Memory-only tables do no
// file-system operation on their commits, rollbacks and close, so filling,
// sorting and copying them costs no I/O while the cache holds them.
#include <memory>
#include <string>
#include <unordered_map>

#include "zkllDeadline.h"
#include "zkllException.h"
#include "zksdDataDictionary.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksrServerDatabase.h"
#include "zksrServerTableCursor.h"

namespace {

// The dictionary of a result table: one field per column (required only
// when `keepRequired`), the record engine by the row width, no index.
std::unique_ptr<TzkDataDictionary> ResultDictionary(const TzkSqlFieldDefList& columns, bool keepRequired) {
  auto dictionary = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& fields = *dictionary->GetFieldsDescriptor();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    const TzkSqlFieldDef& column = columns.GetItem(i);
    TzkFieldDescriptor* field = fields.AddField(column.Name, {}, nullptr, column.Type, column.Units, column.Decimals,
                                                keepRequired && column.Required);
    if (column.Hidden) field->SetHidden(true);
    if (const TzkLocaleDescriptor* locale = column.Locale) {
      field->AddLocaleDescriptor(&static_cast<const TzkLocaleDescriptor::TClass&>(locale->ClassInfo()))
          ->Assign(locale);
    }
  }
  dictionary->RemoveIndicesDescriptor();
  if (fields.GetRecordLength() >= zkSqlResultVariableRecordLength) {
    auto* record = static_cast<TzkHeapRecordDescriptor*>(
        dictionary->AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
    record->SetEngineName("Variable");
    record->AddRecordCompression()->SetEngineName("Smart");
  }
  return dictionary;
}

void AppendKeyBytes(std::string& key, const void* data, size_t size) {
  key.append(static_cast<const char*>(data), size);
}

// The dictionary of a result table without required fields, from a
// per-thread cache of recent layouts: a statement run again makes a result
// table of the same layout at every execution, and building the dictionary
// (a descriptor object per field, made and freed each time) was about a
// tenth of making the table. The table copies the dictionary it is given.
// Layouts with a locale are built each time (the key would have to hold
// the locale's whole description). `built` owns such a dictionary.
const TzkDataDictionary& PlainResultDictionary(const TzkSqlFieldDefList& columns,
                                               std::unique_ptr<TzkDataDictionary>& built) {
  std::string key = TzkSqlDatabaseProxy::ResultLayoutKey(columns);
  if (key.empty()) {
    built = ResultDictionary(columns, false);
    return *built;
  }
  constexpr size_t kCachedLayouts = 64;
  thread_local std::unordered_map<std::string, std::unique_ptr<TzkDataDictionary>> cache;
  if (const auto found = cache.find(key); found != cache.end()) return *found->second;
  if (cache.size() >= kCachedLayouts) cache.clear();
  // Read-only: it keeps its stream image, which every table made from it
  // copies (and writes and keeps) without serialising it again.
  std::unique_ptr<TzkDataDictionary> made = ResultDictionary(columns, false);
  made->MakeReadOnly();
  return *cache.emplace(std::move(key), std::move(made)).first->second;
}

}  // namespace

std::string TzkSqlDatabaseProxy::ResultLayoutKey(const TzkSqlFieldDefList& columns) {
  std::string key;
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    const TzkSqlFieldDef& column = columns.GetItem(i);
    if (column.Locale) return {};
    const uint64_t length = column.Name.size();
    const int32_t numbers[3] = {static_cast<int32_t>(column.Type), column.Units, column.Decimals};
    AppendKeyBytes(key, &length, sizeof length);
    key += column.Name;
    AppendKeyBytes(key, numbers, sizeof numbers);
    key += column.Hidden ? '1' : '0';
  }
  // No column at all is no layout to keep (a result always has one).
  return key;
}

TzkServerObjectPtr<TzkAbstractCursor> TzkSqlDatabaseProxy::OpenKeptResultCursor(TzkSqlTableProxy& table) {
  AssertOpen();
  TzkServerTableCursor* own = table.GetTableCursor();
  zkAssert(own != nullptr && table.IsTemporary(), "a kept result without its temporary table's cursor");
  return TzkServerObjectPtr<TzkAbstractCursor>(own->OpenTemporarySibling().release());
}

bool TzkSqlDatabaseProxy::IsKeptResultFree(const TzkSqlTableProxy& table) {
  const TzkServerTableCursor* own = table.GetTableCursor();
  return own && table.IsTemporary() && own->IsSoleCursorOfPlainTemporary();
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::CreateResultTable(TzkSqlNode* owner,
                                                                         const TzkSqlFieldDefList& columns) {
  AssertOpen();
  std::unique_ptr<TzkDataDictionary> built;
  const TzkDataDictionary& dictionary = PlainResultDictionary(columns, built);
  TzkServerObjectPtr<TzkServerTableCursor> cursor =
      TzkServerTableCursor::CreateTemporary(*database_, zkGetRemainingTimeout(), dictionary);
  auto proxy = std::make_unique<TzkSqlTableProxy>(owner, "", "", cursor.get(), false, formatSettings_);
  (void)cursor.release();  // the proxy owns it from here on
  proxy->SetDatabaseProxy(this);
  proxy->SetTemporary(true);
  return proxy;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::CreateIndexedResultTable(TzkSqlNode* owner,
                                                                                const TzkSqlFieldDefList& columns,
                                                                                int32_t keyCount,
                                                                                const int32_t* keyColumns,
                                                                                std::string_view indexName) {
  AssertOpen();
  zkAssert(keyCount >= 0 && (keyCount == 0 || keyColumns != nullptr), "indexed result table without key columns");
  const std::unique_ptr<TzkDataDictionary> dictionary = ResultDictionary(columns, true);
  TzkMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  TzkIndexDescriptor* index = indices->AddIndex(indexName, 0, zkDuplicatesAllowed, {},
                                                &TzkCompKeyDescriptor::StaticClassInfo());
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int32_t i = 0; i < keyCount; ++i) key->AddKeyField(keyColumns[i]);
  indices->SetDefaultIndex(index->GetNumber());
  TzkServerObjectPtr<TzkServerTableCursor> cursor =
      TzkServerTableCursor::CreateTemporary(*database_, zkGetRemainingTimeout(), *dictionary);
  auto proxy = std::make_unique<TzkSqlTableProxy>(owner, "", "", cursor.get(), false, formatSettings_);
  (void)cursor.release();  // the proxy owns it from here on
  proxy->SetDatabaseProxy(this);
  proxy->SetTemporary(true);
  return proxy;
}
