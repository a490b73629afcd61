// Catalogue tables whose rows are not produced yet: an empty table without
// columns under each of these names, so that the names stay reserved and
// open. Each factory here goes away when its table is written.
#include "zksqlMetaTables.h"

namespace {

class TzkSqlDicTablePending final : public TzkSqlDicTable {
 public:
  using TzkSqlDicTable::TzkSqlDicTable;

 protected:
  bool DoFirst() override { return false; }
  bool DoNext() override { return false; }
};

std::unique_ptr<TzkSqlDicTable> Pending(TzkSqlNode* owner, TzkSqlDatabaseProxy& database, const char* name) {
  return std::make_unique<TzkSqlDicTablePending>(owner, database, name);
}

}  // namespace

#define ZK_PENDING_META_TABLE(Factory, Name) \
  std::unique_ptr<TzkSqlDicTable> Factory(TzkSqlNode* owner, TzkSqlDatabaseProxy& database) { \
    return Pending(owner, database, Name); \
  }

ZK_PENDING_META_TABLE(zkNewSqlDicTableForeignKeys, "#FOREIGNKEY_CONSTRAINTS")
ZK_PENDING_META_TABLE(zkNewSqlDicTableForeignKeysReferencingColumns, "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS")
ZK_PENDING_META_TABLE(zkNewSqlDicTableForeignKeysReferencedColumns, "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS")
