// Result tables side by side with SQLite TEMP tables (zkresulttablesbench).
//
// The same seeded rows (Int32 a, Int32 b, a 30-character text t) in one
// process: here in result tables of the SQL database proxy (in-memory
// tables of a cursor, filled through the record batch), in SQLite in TEMP
// tables of an in-memory database with temp_store=MEMORY, prepared
// statements and one transaction per fill. Workloads:
//   1. fill --rows rows;
//   2. Sort on a, then on t ignoring case (locale 1033), then a full
//      iteration in that order; SQLite: CREATE INDEX on a, CREATE INDEX on t
//      COLLATE NOCASE, SELECT ... ORDER BY t COLLATE NOCASE stepped through;
//   3. CopyDistinct (case-sensitive, as SQLite's BINARY DISTINCT) of rows
//      with 10% duplicates; SQLite: CREATE TEMP TABLE AS SELECT DISTINCT;
//   4. --cycles cycles of create + insert one row + iterate + free, in us
//      per cycle (a figure, not a timed test; the budget is 10 us);
//   5. bytes of the table file (cache and temporary storage) after the fill
//      and the fill's seconds, static records against Variable+Smart, for
//      the text at several declared widths: where the threshold of the
//      record engine choice comes from.
// Each figure is the median of --runs runs; the speed ratio is SQLite's
// time / ours (above 1.0: ours faster). Exit code 1 when the engines
// disagree on a count.
// Options (defaults): --rows 1000000 --cycles 100000 --runs 3 --cache-mb 512.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllComponent.h"
#include "zksqlProxies.h"
#include "zksqlStartup.h"
#include "zksrServerDatabase.h"
#include "zksrServerEngine.h"
#include "zksrServerRootTable.h"
#include "zksrServerSession.h"
#include "zksrServerTableCursor.h"
#include "zksrStartup.h"

namespace {

// Defaults for a run without arguments. ParseOptions overwrites them and refuses zero or negative
// values, so the rest of the code can rely on at least one row, one cycle and one run.
struct TOptions {
  int64_t Rows = 1000000;
  int64_t Cycles = 100000;
  int Runs = 3;
  int64_t CacheMB = 512;
};

constexpr int32_t kTextUnits = 30;

// One source row shared by both engines. The text takes 31 bytes: 30 letters and a zero
// terminator. TOurs::Fill copies all 31 bytes, while the SQLite side binds the 30 letters with an
// explicit length.
struct TRow {
  int32_t a;
  int32_t b;
  char t[kTextUnits + 1];
};

// Seeded rows; with `duplicates`, the last tenth repeats earlier rows.
std::vector<TRow> SeededRows(int64_t count, bool duplicates) {
  // The seed is fixed, so every call draws the same sequence. The plain and the duplicated set
  // therefore agree on all rows before the repeated tail, and both engines work on identical data.
  std::mt19937_64 random(20261212);
  std::uniform_int_distribution<int32_t> letter('a', 'z');
  std::uniform_int_distribution<int32_t> upper(0, 3);
  std::vector<TRow> rows(static_cast<size_t>(count));
  // With 1000000 rows and duplicates, count / 10 is 100000, so 900000 rows are drawn and the last
  // 100000 are copies. Below 10 rows the division gives 0 and nothing is repeated.
  const int64_t distinct = duplicates ? count - count / 10 : count;
  for (int64_t i = 0; i < count; ++i) {
    TRow& row = rows[static_cast<size_t>(i)];
    if (i >= distinct) {
      // Strides through the rows already drawn, so the copies come from scattered places. With
      // 900000 distinct rows, row 900000 copies row 0 and row 900001 copies row 7919. The source
      // index is below `distinct`, so it never points at another copy.
      row = rows[static_cast<size_t>((i * 7919) % distinct)];
      continue;
    }
    row.a = static_cast<int32_t>(random() % 1000003);
    // The row number makes each drawn row unique even when a and t happen to coincide, so a
    // DISTINCT over all three columns has to leave exactly `distinct` rows.
    row.b = static_cast<int32_t>(i);
    std::memset(row.t, 0, sizeof(row.t));
    // About one letter in four becomes upper case by subtracting 32 from its ASCII code, so
    // ignoring case really matters to the sort on t. The byte after the letters keeps the zero
    // from the memset.
    for (int32_t k = 0; k < kTextUnits; ++k)
      row.t[k] = static_cast<char>(upper(random) == 0 ? letter(random) - 32 : letter(random));
  }
  return rows;
}

// Turns a non-zero error code into a failure of the whole benchmark, with the step's name in the
// message. Zero counts as success.
void Check(TzkErrorCode code, const char* what) {
  if (code != 0) zkBenchFail(std::string(what) + ": " + std::to_string(code));
}

// ---- Ours -------------------------------------------------------------------------------

// The engine, a session (its owner lock held, as inside a statement) and a
// database on a scratch folder with its SQL proxy.
class TOurs {
 public:
  // Brings the layers up in the order they depend on each other: engine settings before
  // activation, then session, database, owner lock and finally the proxy of that database. The
  // cache size in MB becomes the engine's RAM limit.
  TOurs(const TOptions& o, const std::string& folder) {
    engine_->SetName("Bench");
    engine_->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    engine_->SetActive(true);
    TzkServerObjectPtr<TzkAbstractSession> session;
    Check(engine_->OpenSession(session, "", 0, "", ""), "session");
    // Ownership moves from the abstract pointer to session_. The downcast relies on the engine
    // handing out a TzkServerSession, whose type is needed for OpenDatabase and OwnerLock below.
    session_.reset(static_cast<TzkServerSession*>(session.release()));
    Check(session_->OpenDatabase(db_, "Path", 0, zkShareShared, zkOpenReadWrite, nullptr, folder), "database");
    session_->OwnerLock().Enter();
    proxy_ = &zkGetSqlDatabaseProxy(Db(), 1033, dmDefault);
  }
  // The database is released while the owner lock is still held. The lock is reached through the
  // session, so it has to be left before the session goes. The engine and the two startup members
  // follow as ordinary members.
  ~TOurs() {
    db_.reset();
    session_->OwnerLock().Leave();
    session_.reset();
  }
  TzkServerDatabase& Db() const { return static_cast<TzkServerDatabase&>(*db_); }
  TzkSqlDatabaseProxy& Proxy() const { return *proxy_; }

  // Builds the column list of a result table, owned by the caller. The order A, B, T is a
  // contract: Fill, BuildByColumn and the walk in RunOurs address the columns as 0, 1 and 2. Only
  // the declared width of T varies.
  static std::unique_ptr<TzkSqlFieldDefList> Columns(int32_t textUnits = kTextUnits) {
    auto list = std::make_unique<TzkSqlFieldDefList>();
    for (const char* name : {"A", "B"})
      list->Add(name, "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktInt32, 0, 0);
    list->Add("T", "", nullptr, nullptr, false, zkSqlDefaultNone, TzkVariant::Null(), false, 0, 0, zktNullString,
              textUnits, 0);
    return list;
  }

  // Appends the rows in one transaction of the proxy, through the batch.
  void Fill(TzkSqlTableProxy& table, const std::vector<TRow>& rows) {
    const TzkFieldsDescriptor& f = *table.GetFieldsDescriptor();
    // The offset is the same for the whole table, so it is looked up once instead of once per row.
    const int32_t textOffset = f.GetField(2)->GetOffset();
    Proxy().StartTransactionWith(nullptr, 0, false, false);
    table.BeginBatch();
    for (const TRow& row : rows) {
      table.InitRecord();
      uint8_t* r = table.GetRecordBuffer();
      f.SetFieldValue(0, r, &row.a);
      f.SetFieldValue(1, r, &row.b);
      // The text is written straight into the buffer below, past SetFieldValue, so its null flag
      // has to be cleared separately.
      f.SetFieldNull(2, r, false);
      // Copies 31 bytes including the terminator, whatever the declared width. The column must
      // therefore be declared with at least kTextUnits units; the widths used in this benchmark
      // start at 30.
      std::memcpy(r + textOffset, row.t, sizeof(row.t));
      static_cast<void>(table.InsertRecord(false));  // raises on failure
    }
    table.EndBatch(false);
    Proxy().Commit();
  }

 private:
  // Members are destroyed in reverse order, so the two startup objects stay alive until the
  // engine, session and database are gone. Moving them further down would break that.
  TzkStorageStarted storage_;
  TzkSqlStarted sql_;
  TzkComponentPtr<TzkServerEngine> engine_ = TComponent::Create<TzkServerEngine>();
  TzkServerObjectPtr<TzkServerSession> session_;
  TzkServerObjectPtr<TzkAbstractDatabase> db_;
  TzkSqlDatabaseProxy* proxy_ = nullptr;
};

// An index builder over one column (text: ignoring case, locale 1033).
std::unique_ptr<TzkIndexDescriptor> BuildByColumn(void* data, TzkSqlContext*, const TzkBaseTableDescriptor&, void*,
                                                  bool, bool, int32_t) {
  // The callback's data pointer is not an address but the column number itself, packed by the
  // caller: 0 selects a plain key on A, 2 a text key on T. The remaining arguments are not used.
  const int32_t column = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
  auto index = TzkIndexDescriptor::CreateDetached(0, &TzkCompKeyDescriptor::StaticClassInfo(), 0,
                                                  column == 0 ? "ByA" : "ByT");
  auto* key = static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
  // Only the text column needs its own key field type, since ignoring case and the locale are set
  // on it. Column 0 takes the default key field of AddKeyField.
  if (column == 2) {
    auto* text = static_cast<TzkTextKeyFieldDescriptor*>(key->AddKeyField(2, &TzkTextKeyFieldDescriptor::StaticClassInfo()));
    text->SetIgnoreCase(true);
    text->AddLocaleDescriptor()->SetLocale(1033);
  } else {
    key->AddKeyField(column);
  }
  return index;
}

// Figures of one run of one engine. The times are in seconds except `cycle`, which is in
// microseconds per cycle. The two counts are not speed figures: main compares them between the
// engines.
struct TSortTimes {
  double fill = 0, sortA = 0, sortT = 0, iterate = 0, distinct = 0, cycle = 0;
  int64_t iterated = 0, distinctRows = 0;
};

// Runs workloads 1 to 4 in a fresh engine. `ours` is declared first, so it outlives every table
// created from its proxy.
TSortTimes RunOurs(const TOptions& o, const std::string& folder, const std::vector<TRow>& rows,
                   const std::vector<TRow>& duplicated) {
  TOurs ours(o, folder);
  TSortTimes t;
  auto table = ours.Proxy().CreateResultTable(nullptr, *TOurs::Columns());
  auto start = TClock::now();
  ours.Fill(*table, rows);
  t.fill = zkBenchSeconds(start);

  start = TClock::now();
  Check(table->Sort(nullptr, {&BuildByColumn, reinterpret_cast<void*>(intptr_t{0})}, nullptr, true, true), "sort a");
  t.sortA = zkBenchSeconds(start);
  start = TClock::now();
  Check(table->Sort(nullptr, {&BuildByColumn, reinterpret_cast<void*>(intptr_t{2})}, nullptr, false, true), "sort t");
  t.sortT = zkBenchSeconds(start);
  // Iterate takes a plain function and a data pointer, so the lambda cannot capture; the walk's
  // state travels through this struct instead.
  struct TWalk {
    TzkSqlTableProxy* table;
    int64_t rows = 0;
    int64_t sum = 0;
  } walk{table.get()};
  start = TClock::now();
  table->Iterate(nullptr, false, false, [](void* data, TzkSqlContext*) {
    auto& w = *static_cast<TWalk*>(data);
    const uint8_t* r = w.table->GetRecordBuffer();
    int32_t a = 0;
    // Reads a and the first byte of t from each record, the same two values StepAll reads from
    // SQLite, so both iterations touch the data and not just the row position. memcpy avoids any
    // demand on the alignment of the field.
    std::memcpy(&a, r + w.table->GetField(0)->GetBufferOffset(), sizeof(a));
    w.sum += a + r[w.table->GetField(2)->GetBufferOffset()];
    ++w.rows;
    return true;
  }, &walk);
  t.iterate = zkBenchSeconds(start);
  t.iterated = walk.rows;
  // Frees the sorted table before the DISTINCT workload and outside any timed section, as the
  // SQLite side does with DROP TABLE.
  table.reset();

  auto source = ours.Proxy().CreateResultTable(nullptr, *TOurs::Columns());
  ours.Fill(*source, duplicated);
  // The clock starts after the source is filled, so the figure covers the copy alone. The record
  // count is read after the clock has stopped.
  start = TClock::now();
  auto distinct = source->CopyDistinct(nullptr, nullptr, true, false, true, 0, false);
  t.distinct = zkBenchSeconds(start);
  t.distinctRows = distinct->GetRecordCount();
  distinct.reset();
  source.reset();

  // The column list and the one-row vector are prepared once, outside the timing. Taking the first
  // row needs a non-empty set, which ParseOptions guarantees.
  const auto columns = TOurs::Columns();
  const std::vector<TRow> one(rows.begin(), rows.begin() + 1);
  start = TClock::now();
  for (int64_t i = 0; i < o.Cycles; ++i) {
    // The table is local to the loop body, so its destruction at the end of each pass is part of
    // the measured cycle.
    auto cycle = ours.Proxy().CreateResultTable(nullptr, *columns);
    ours.Fill(*cycle, one);
    int32_t seen = 0;
    cycle->Iterate(nullptr, false, false, [](void* data, TzkSqlContext*) {
      ++*static_cast<int32_t*>(data);
      return true;
    }, &seen);
    if (seen != 1) zkBenchFail("ours: a cycle's row");
  }
  // Converts the total to microseconds per cycle: 0.8 s for 100000 cycles gives 8 us.
  t.cycle = zkBenchSeconds(start) / static_cast<double>(o.Cycles) * 1e6;
  return t;
}

// Workload 5: the table file's bytes and the fill's seconds by record
// engine and declared text width.
struct TEngineFigure {
  double seconds = 0;
  int64_t bytes = 0;
  // Record length reported by the table proxy for this layout; main prints the one of the static
  // layout beside the declared width.
  int32_t recordLength = 0;
};

// Fills one temporary table whose record engine is chosen here through a data dictionary, instead
// of leaving the choice to CreateResultTable. The three fields match TOurs::Columns, which lets
// TOurs::Fill be reused. textUnits must be at least kTextUnits.
TEngineFigure RunEngine(const TOptions& o, const std::string& folder, const std::vector<TRow>& rows, bool variable,
                        int32_t textUnits) {
  TOurs ours(o, folder);
  TzkDataDictionary dict;
  TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  f.AddField("A", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("B", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("T", "", nullptr, zktNullString, textUnits, 0, false);
  dict.RemoveIndicesDescriptor();
  if (variable) {
    auto* record = static_cast<TzkHeapRecordDescriptor*>(dict.AddRecordDescriptor(&TzkHeapRecordDescriptor::StaticClassInfo()));
    record->SetEngineName("Variable");
    record->AddRecordCompression()->SetEngineName("Smart");
  }
  auto cursor = TzkServerTableCursor::CreateTemporary(ours.Db(), 0, dict);
  // The reference is taken now because cursor.release() below empties the smart pointer, and the
  // file behind the table is still needed after the fill.
  TzkServerRootTable& root = cursor->Table().Root();
  TzkSqlTableProxy table(nullptr, "", "", cursor.release(), false, zkSqlFormatSettings(1033));
  table.SetDatabaseProxy(&ours.Proxy());
  table.SetTemporary(true);
  TEngineFigure figure;
  figure.recordLength = table.GetRecordLength();
  const auto start = TClock::now();
  ours.Fill(table, rows);
  figure.seconds = zkBenchSeconds(start);
  TzkBaseFile& file = root.Accesses()[0]->File();
  // Size is the committed blocks times the block size, read after Fill has committed. The cast
  // comes before the multiplication, so the product is computed in 64 bits.
  figure.bytes = static_cast<int64_t>(file.CommittedBlockCount()) * file.BlockSize();
  return figure;
}

// ---- SQLite ---------------------------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it, since it is still needed for the
    // failure text. SQLite may leave the pointer null, hence the fallback.
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    zkBenchFail("sqlite: " + message + " in " + sql);
  }
}

// The length of -1 makes SQLite read up to the terminator. The caller owns the statement and has
// to finalize it.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) zkBenchFail(std::string("prepare ") + sql);
  return statement;
}

// Counterpart of TOurs::Fill: one transaction and one prepared statement for all rows, so neither
// parsing nor a commit per row enters the figure.
void SqliteFill(sqlite3* db, const char* table, const std::vector<TRow>& rows) {
  const std::string sql = std::string("INSERT INTO ") + table + " VALUES(?,?,?)";
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = Prepare(db, sql.c_str());
  for (const TRow& row : rows) {
    sqlite3_bind_int(insert, 1, row.a);
    sqlite3_bind_int(insert, 2, row.b);
    // SQLITE_STATIC tells SQLite not to copy the text, so the row has to stay in place until the
    // step is done. The vector is not changed during the loop, which keeps that promise.
    sqlite3_bind_text(insert, 3, row.t, kTextUnits, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite insert");
    // A statement that has been stepped must be reset before it accepts new bindings for the next
    // row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
}

// Steps a query to its end and returns the number of rows. With `sum` given, the query must
// deliver a in column 0 and a non-null text in column 2; without it, rows are only counted.
int64_t StepAll(sqlite3_stmt* statement, int64_t* sum = nullptr) {
  int64_t rows = 0;
  int rc = 0;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (sum) *sum += sqlite3_column_int(statement, 0) + static_cast<uint8_t>(sqlite3_column_text(statement, 2)[0]);
    ++rows;
  }
  // The loop ends on an error as well as on the last row, so the final code decides whether the
  // count is complete.
  if (rc != SQLITE_DONE) zkBenchFail("sqlite step");
  return rows;
}

TSortTimes RunSqlite(const TOptions& o, const std::vector<TRow>& rows, const std::vector<TRow>& duplicated) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) zkBenchFail("sqlite open");
  Exec(db, "PRAGMA temp_store=MEMORY");
  // A negative cache_size is a size in KiB rather than a number of pages: 512 MB becomes -524288.
  // It is set on the temp schema, where all tables of this benchmark live.
  const std::string cache = "PRAGMA temp.cache_size=-" + std::to_string(o.CacheMB * 1024);
  Exec(db, cache.c_str());
  TSortTimes t;
  Exec(db, "CREATE TEMP TABLE r(a INTEGER, b INTEGER, t TEXT)");
  auto start = TClock::now();
  SqliteFill(db, "r", rows);
  t.fill = zkBenchSeconds(start);
  start = TClock::now();
  Exec(db, "CREATE INDEX temp.ra ON r(a)");
  t.sortA = zkBenchSeconds(start);
  start = TClock::now();
  // The collation of the index matches the ORDER BY of the query below, so SQLite can walk the
  // index instead of sorting again. NOCASE folds ASCII letters, and the generated texts contain no
  // others.
  Exec(db, "CREATE INDEX temp.rt ON r(t COLLATE NOCASE)");
  t.sortT = zkBenchSeconds(start);
  start = TClock::now();
  // Preparing and finalizing the query fall inside the timed section, together with the stepping.
  sqlite3_stmt* select = Prepare(db, "SELECT a, b, t FROM r ORDER BY t COLLATE NOCASE");
  int64_t sum = 0;
  t.iterated = StepAll(select, &sum);
  sqlite3_finalize(select);
  t.iterate = zkBenchSeconds(start);
  Exec(db, "DROP TABLE r");

  Exec(db, "CREATE TEMP TABLE s(a INTEGER, b INTEGER, t TEXT)");
  SqliteFill(db, "s", duplicated);
  start = TClock::now();
  Exec(db, "CREATE TEMP TABLE d AS SELECT DISTINCT a, b, t FROM s");
  t.distinct = zkBenchSeconds(start);
  sqlite3_stmt* count = Prepare(db, "SELECT count(*) FROM d");
  if (sqlite3_step(count) != SQLITE_ROW) zkBenchFail("sqlite count");
  t.distinctRows = sqlite3_column_int64(count, 0);
  // The count query was stepped once and is still active. It has to be finalized before the DROP
  // below, which SQLite refuses while a statement is reading.
  sqlite3_finalize(count);
  Exec(db, "DROP TABLE d");
  Exec(db, "DROP TABLE s");

  const TRow& row = rows.front();
  start = TClock::now();
  // Each pass creates, fills, reads and drops the table, with both statements prepared anew, so
  // their preparation is part of the cycle's cost. No explicit transaction is opened here.
  for (int64_t i = 0; i < o.Cycles; ++i) {
    Exec(db, "CREATE TEMP TABLE c(a INTEGER, b INTEGER, t TEXT)");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO c VALUES(?,?,?)");
    sqlite3_bind_int(insert, 1, row.a);
    sqlite3_bind_int(insert, 2, row.b);
    sqlite3_bind_text(insert, 3, row.t, kTextUnits, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) zkBenchFail("sqlite cycle insert");
    sqlite3_finalize(insert);
    sqlite3_stmt* read = Prepare(db, "SELECT a, b, t FROM c");
    if (StepAll(read) != 1) zkBenchFail("sqlite: a cycle's row");
    sqlite3_finalize(read);
    Exec(db, "DROP TABLE c");
  }
  t.cycle = zkBenchSeconds(start) / static_cast<double>(o.Cycles) * 1e6;
  sqlite3_close(db);
  return t;
}

// Reads the arguments as name and value pairs; a repeated option keeps its last value. False makes
// main print the usage and return 2.
bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option needs a value, so `--rows 5 --runs` is refused because nothing follows the last
    // name.
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--rows") o.Rows = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--cycles") o.Cycles = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--runs") o.Runs = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--cache-mb") o.CacheMB = std::strtoll(v.c_str(), nullptr, 10);
    else return false;
  }
  // Text without a leading number is parsed as 0, so this check also rejects input such as `--rows
  // abc`.
  return o.Rows > 0 && o.Cycles > 0 && o.Runs > 0 && o.CacheMB > 0;
}

// Prints one line with SQLite's figure, ours and the ratio: 1.2 against 0.8 gives 1.50. When our
// time is 0 the ratio is shown as 0.00 instead of dividing by zero.
void PrintRow(const char* what, double sqlite, double ours, const char* unit) {
  std::printf("%-44s %12.3f %12.3f %8.2f  %s\n", what, sqlite, ours, ours > 0 ? sqlite / ours : 0.0, unit);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: zkresulttablesbench [--rows N] [--cycles N] [--runs N] [--cache-mb N]\n");
    return 2;
  }
  try {
    const TzkBenchFolder scratch("zkresulttables");
    const std::string& folder = scratch.Path();
    const std::vector<TRow> rows = SeededRows(o.Rows, false);
    const std::vector<TRow> duplicated = SeededRows(o.Rows, true);
    std::vector<TSortTimes> ours, sqlite;
    // Both engines run in every round on the same two row sets, and their counts are compared at
    // once, so a disagreement stops the benchmark before any figures are printed.
    for (int run = 0; run < o.Runs; ++run) {
      ours.push_back(RunOurs(o, folder, rows, duplicated));
      sqlite.push_back(RunSqlite(o, rows, duplicated));
      if (ours.back().iterated != sqlite.back().iterated || ours.back().distinctRows != sqlite.back().distinctRows)
        zkBenchFail("the engines disagree: iterated " + std::to_string(ours.back().iterated) + "/" +
                    std::to_string(sqlite.back().iterated) + ", distinct " +
                    std::to_string(ours.back().distinctRows) + "/" + std::to_string(sqlite.back().distinctRows));
    }
    // Takes the median of one field over all runs. Each field is handled on its own, so the
    // figures in the printed table may stem from different runs.
    auto median = [](const std::vector<TSortTimes>& v, double TSortTimes::*field) {
      std::vector<double> values;
      for (const TSortTimes& t : v) values.push_back(t.*field);
      return zkBenchMedian(values);
    };
    std::printf("rows %lld, cycles %lld, runs %d, cache %lld MB (medians)\n", static_cast<long long>(o.Rows),
                static_cast<long long>(o.Cycles), o.Runs, static_cast<long long>(o.CacheMB));
    std::printf("%-44s %12s %12s %8s\n", "workload", "sqlite", "ours", "ratio");
    PrintRow("1. fill", median(sqlite, &TSortTimes::fill), median(ours, &TSortTimes::fill), "s");
    PrintRow("2a. sort on a (index)", median(sqlite, &TSortTimes::sortA), median(ours, &TSortTimes::sortA), "s");
    PrintRow("2b. sort on t ignoring case (index)", median(sqlite, &TSortTimes::sortT),
             median(ours, &TSortTimes::sortT), "s");
    PrintRow("2c. iterate in t order", median(sqlite, &TSortTimes::iterate), median(ours, &TSortTimes::iterate), "s");
    PrintRow("3. DISTINCT, 10% duplicates", median(sqlite, &TSortTimes::distinct),
             median(ours, &TSortTimes::distinct), "s");
    PrintRow("4. create+insert 1+iterate+free", median(sqlite, &TSortTimes::cycle), median(ours, &TSortTimes::cycle),
             "us per cycle (budget 10)");

    std::printf("\n5. the fill by record engine (table file bytes = cache and temporary storage)\n");
    std::printf("%-8s %-8s %12s %14s %12s %14s\n", "units", "reclen", "static s", "static bytes", "var+smart s",
                "var+smart bytes");
    // The text itself keeps its 30 letters at every width; only the declared size grows. The table
    // thus shows how much unused space costs each record engine.
    for (int32_t units : {30, 64, 128, 192, 256, 384, 512, 1024}) {
      std::vector<double> staticSeconds, variableSeconds;
      TEngineFigure s, v;
      for (int run = 0; run < o.Runs; ++run) {
        s = RunEngine(o, folder, rows, false, units);
        v = RunEngine(o, folder, rows, true, units);
        staticSeconds.push_back(s.seconds);
        variableSeconds.push_back(v.seconds);
      }
      // The seconds are medians, whereas record length and byte counts are those of the last run
      // at this width.
      std::printf("%-8d %-8d %12.3f %14lld %12.3f %14lld\n", units, s.recordLength, zkBenchMedian(staticSeconds),
                  static_cast<long long>(s.bytes), zkBenchMedian(variableSeconds), static_cast<long long>(v.bytes));
    }
    // Prints the threshold the library is built with, so it can be held against the measurements
    // above.
    std::printf("result tables use Variable+Smart from a record length of %d bytes\n",
                zkSqlResultVariableRecordLength);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkresulttablesbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
