// Result tables: the in-memory tables into which queries write their rows.
//
// A result table is a cursor's temporary table (kind 3) of the database's
// folder, made on a dictionary built here; it lives as long as its one
// cursor, which the returned table proxy owns. A plain one (no index, no
// BLOB field) is private: written in the table's own transaction. Memory-only tables do no
// file-system operation on their commits, rollbacks and close, so filling,
// sorting and copying them costs no I/O while the cache holds them.
#include <memory>
#include <string>

#include "zkllDeadline.h"
#include "zkllException.h"
#include "zksdDataDictionary.h"
#include "zksdServerDataDict.h"
#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksrServerDatabase.h"
#include "zksrServerRootTable.h"
#include "zksrServerTableCursor.h"

namespace {

void AppendKeyBytes(std::string& key, const void* data, size_t size) {
  key.append(static_cast<const char*>(data), size);
}

// The cursor of a result table of `layout`: a gone result table of the
// layout that the database parked serves first (emptied, under a new name),
// else a new one over a spare dictionary of the layout, else over the one
// `build` fills.
template <typename TBuild>
TzkServerObjectPtr<TzkServerTableCursor> ResultCursorOfLayout(TzkServerDatabase& database, std::string layout,
                                                              const TBuild& build) {
  TzkServerObjectPtr<TzkServerTableCursor> cursor =
      TzkServerTableCursor::OpenParkedTemporary(database, zkGetRemainingTimeout(), layout);
  if (cursor) return cursor;
  std::unique_ptr<TzkServerDataDict> dictionary = TzkServerTableCursor::TakeSpareDictionary(layout);
  if (!dictionary) {
    // Made without the default index that a result's dictionary drops.
    dictionary = std::make_unique<TzkServerDataDict>(TzkDataDictionary::TzkNoIndices{});
    build(*dictionary);
  }
  return TzkServerTableCursor::CreateTemporary(database, zkGetRemainingTimeout(), std::move(dictionary),
                                               std::move(layout));
}

}  // namespace

void TzkSqlDatabaseProxy::BuildResultDictionary(const TzkSqlFieldDefList& columns, bool keepRequired,
                                                TzkDataDictionary& dictionary) {
  TzkFieldsDescriptor& fields = *dictionary.GetFieldsDescriptor();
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
  dictionary.RemoveIndicesDescriptor();
  if (fields.GetRecordLength() >= zkSqlResultVariableRecordLength) {
    auto* record = static_cast<TzkHeapRecordDescriptor*>(
        dictionary.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
    record->SetEngineName("Variable");
    record->AddRecordCompression()->SetEngineName("Smart");
  }
}

namespace {

// The layout key of `count` columns read through `at(i)` (a definition or a
// described column: both have Name, Type, Units, Decimals, Hidden and
// Locale): each column's name length, name, type, units, decimals and
// hidden flag; empty when a column has a locale.
template <class At>
std::string LayoutKeyOf(size_t count, At at) {
  // Sized first: the key is a few dozen bytes a column, grown by parts.
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& column = at(i);
    if (column.Locale) return {};
    size += sizeof(uint64_t) + column.Name.size() + 3 * sizeof(int32_t) + 1;
  }
  std::string key;
  key.reserve(size);
  for (size_t i = 0; i < count; ++i) {
    const auto& column = at(i);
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

}  // namespace

std::string TzkSqlDatabaseProxy::ResultLayoutKey(const TzkSqlFieldDefList& columns) {
  return LayoutKeyOf(static_cast<size_t>(columns.GetCount()),
                     [&](size_t i) -> const TzkSqlFieldDef& { return columns.GetItem(static_cast<int32_t>(i)); });
}

std::string TzkSqlDatabaseProxy::ResultLayoutKey(const std::vector<TzkSqlResultColumn>& columns) {
  return LayoutKeyOf(columns.size(), [&](size_t i) -> const TzkSqlResultColumn& { return columns[i]; });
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

bool TzkSqlDatabaseProxy::IsPrivateResult(const TzkSqlTableProxy& table) {
  const TzkServerTableCursor* own = table.GetTableCursor();
  if (!own || !table.IsTemporary()) return false;
  const TzkServerRootTable& root = own->Table().Root();
  return root.PrivateTransaction() != nullptr && !root.PrivateRowsLost();
}

// A result table is made on a dictionary of its own, built here from the
// columns (or one a gone result table of the same layout left unchanged),
// which the table takes over: no copy through the stream bytes. A built
// dictionary becomes a spare when its table goes, for the next table of
// its layout (layouts with a locale are built each time: the key would
// have to hold the locale's whole description).
std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::CreateResultTable(TzkSqlNode* owner,
                                                                         const TzkSqlFieldDefList& columns) {
  return CreateResultTable(owner, columns, ResultLayoutKey(columns));
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::CreateResultTable(TzkSqlNode* owner,
                                                                         const TzkSqlFieldDefList& columns,
                                                                         std::string layout) {
  AssertOpen();
#ifndef NDEBUG
  zkAssert(layout == ResultLayoutKey(columns), "a result table's layout key that is not its columns'");
#endif
  return AdoptResultCursor(owner, ResultCursorOfLayout(*database_, std::move(layout), [&](TzkServerDataDict& d) {
                             BuildResultDictionary(columns, false, d);
                           }));
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::AdoptResultCursor(
    TzkSqlNode* owner, TzkServerObjectPtr<TzkServerTableCursor> cursor) {
  // Only this statement's cursors (and the sibling it hands out) read a
  // result table: it is written in a transaction of its own, never
  // committed, so the statement's transaction has nothing of it to commit
  // (a failed statement's rows are replaced by the next fill, and a table
  // that goes is emptied before it serves again).
  static_cast<void>(cursor->MakeTablePrivate());
  auto proxy = std::make_unique<TzkSqlTableProxy>(owner, "", "", cursor.get(), false, *formatSettings_);
  (void)cursor.release();  // the proxy owns it from here on
  proxy->SetDatabaseProxy(this);
  proxy->SetTemporary(true);
  return proxy;
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::CreateResultTable(
    TzkSqlNode* owner, const std::vector<TzkSqlResultColumn>& columns, std::string layout) {
  AssertOpen();
#ifndef NDEBUG
  {
    TzkSqlFieldDefList defined;
    defined.AddResults(columns);
    zkAssert(layout == ResultLayoutKey(columns) && layout == ResultLayoutKey(defined),
             "a described result layout's key that is not its columns'");
  }
#endif
  // The definition list is made only when the table is made from nothing.
  return AdoptResultCursor(owner, ResultCursorOfLayout(*database_, std::move(layout), [&](TzkServerDataDict& d) {
                             TzkSqlFieldDefList defined;
                             defined.AddResults(columns);
                             BuildResultDictionary(defined, false, d);
                           }));
}

std::unique_ptr<TzkSqlTableProxy> TzkSqlDatabaseProxy::CreateIndexedResultTable(TzkSqlNode* owner,
                                                                                const TzkSqlFieldDefList& columns,
                                                                                int32_t keyCount,
                                                                                const int32_t* keyColumns,
                                                                                std::string_view indexName) {
  AssertOpen();
  zkAssert(keyCount >= 0 && (keyCount == 0 || keyColumns != nullptr), "indexed result table without key columns");
  // Its indices descriptor is made anew below, numbered as after the
  // default one's removal.
  auto dictionary = std::make_unique<TzkServerDataDict>(TzkDataDictionary::TzkNoIndices{});
  BuildResultDictionary(columns, true, *dictionary);
  TzkMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
  TzkIndexDescriptor* index = indices->AddIndex(indexName, 0, zkDuplicatesAllowed, {},
                                                &TzkCompKeyDescriptor::StaticClassInfo());
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (int32_t i = 0; i < keyCount; ++i) key->AddKeyField(keyColumns[i]);
  indices->SetDefaultIndex(index->GetNumber());
  TzkServerObjectPtr<TzkServerTableCursor> cursor =
      TzkServerTableCursor::CreateTemporary(*database_, zkGetRemainingTimeout(), std::move(dictionary), {});
  auto proxy = std::make_unique<TzkSqlTableProxy>(owner, "", "", cursor.get(), false, *formatSettings_);
  (void)cursor.release();  // the proxy owns it from here on
  proxy->SetDatabaseProxy(this);
  proxy->SetTemporary(true);
  return proxy;
}
