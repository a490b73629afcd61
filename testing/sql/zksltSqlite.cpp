// SQLite through libsqlite3: the runner's self-check. Values are read by
// the type letter as the format's reference runner reads them (I through
// the 64-bit integer accessor, R through the real one, T as text).
#include <sqlite3.h>

#include <stdexcept>

#include "zksltEngines.h"

namespace {

class TzkSltSqlite : public TzkSltEngine {
 public:
  ~TzkSltSqlite() override { Close(); }
  std::string Name() const override { return "sqlite"; }
  void Open(const std::filesystem::path& folder) override {
    Close();
    if (sqlite3_open((folder / "slt.db").string().c_str(), &db_) != SQLITE_OK)
      throw std::runtime_error("sqlite3_open failed");
  }
  void Close() noexcept override {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  TzkSltAnswer Run(const std::string& sql, std::string_view types) override {
    TzkSltAnswer answer;
    const char* tail = sql.c_str();
    // A record may hold several statements; the rows of the last one that
    // has columns are the answer.
    while (tail && *tail) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db_, tail, -1, &statement, &tail) != SQLITE_OK) return Failed(answer);
      if (!statement) break;  // only blanks or comments left
      answer.values.clear();
      answer.columns = sqlite3_column_count(statement);
      int rc = 0;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (types.empty()) continue;
        for (int i = 0; i < answer.columns; ++i) answer.values.push_back(Value(statement, i, types));
      }
      // As the format's reference runner does, a query that fails while
      // stepping answers the rows it got (an overflowing sum answers none);
      // a statement fails.
      if (rc != SQLITE_DONE && types.empty()) {
        Failed(answer);
        sqlite3_finalize(statement);
        return answer;
      }
      sqlite3_finalize(statement);
    }
    answer.ok = true;
    return answer;
  }

 private:
  TzkSltAnswer& Failed(TzkSltAnswer& answer) {
    answer.ok = false;
    answer.message = sqlite3_errmsg(db_);
    return answer;
  }
  static std::string Value(sqlite3_stmt* statement, int column, std::string_view types) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::string(kzkSltNull);
    const char letter = static_cast<size_t>(column) < types.size() ? types[static_cast<size_t>(column)] : 'T';
    switch (letter) {
      case 'I':
        return zkSltPrintInteger(sqlite3_column_int64(statement, column));
      case 'R':
        return zkSltPrintReal(sqlite3_column_double(statement, column));
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return zkSltPrintText(text ? text : "");
      }
    }
  }

  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<TzkSltEngine> zkSltMakeSqliteEngine() { return std::make_unique<TzkSltSqlite>(); }
