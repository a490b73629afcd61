#include "zksqlMetaTables.h"
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableTables(TzkSqlNode*, TzkSqlDatabaseProxy&) { return nullptr; }
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFields(TzkSqlNode*, TzkSqlDatabaseProxy&) { return nullptr; }
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableIndices(TzkSqlNode*, TzkSqlDatabaseProxy&) { return nullptr; }
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableIndexFields(TzkSqlNode*, TzkSqlDatabaseProxy&) { return nullptr; }
std::unique_ptr<TzkSqlDicTable> zkNewSqlDicTableFiles(TzkSqlNode*, TzkSqlDatabaseProxy&) { return nullptr; }
