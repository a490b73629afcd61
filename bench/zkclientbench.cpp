// The client's overhead over the engine cursor (zkclientbench): a table of
// --rows rows (Int32 key with a unique index, Int32, a 30-character text)
// in a folder on disk, then
//   walk:   every row, two Int32 fields read; client: a table dataset, its
//           TField pointers' AsInteger; cursor: SetToBegin/Next into a record
//           buffer and the two fields read from it; block: the table
//           dataset with BlockReadSize set (--block-kb KB per batch), its
//           records read in place from each batch;
//   append: --appends new rows in one transaction; client: Append, three
//           fields set, Post; cursor: InitRecord, three fields written, Insert.
// Both sides go through the engine's public cursor interface of the same
// database. Prints rows/s (median of --runs), the time ratio client/cursor
// (goals: walk at most 2.0, block walk at most 1.0, append at most 1.5), operator new calls per row
// of each loop, and the peak resident memory of the process.
// Options (defaults): --rows 1000000 --appends 100000 --runs 3 --cache-mb 64
// --block-kb 1024 --folder $TMPDIR.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkdb.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdKeyEngineComp.h"
#include "zksrServerEngine.h"
#include "zksrStartup.h"

// Every operator new of the process is counted, so a loop's allocations per
// row can be told.
namespace {
// Fills one table with shuffled keys, then in each run walks it in three ways and appends to two
// new tables, once through the client dataset and once through the engine cursor. Each loop
// function opens its table or cursor and prepares its data first, then notes the allocation
// counter and the clock, and returns the differences as a TzkLoop. The walks add up the values
// they read and main compares the totals, so a walk that reads wrong values ends the program. All
// loops share one TzkBenchClient and so one engine.
std::atomic<uint64_t> gNewCalls{0};
}  // namespace

// Replaces the global operator. The standard array and nothrow forms call this one by default, so
// they are counted too; direct malloc calls are not.
void* operator new(std::size_t size) {
  // Relaxed order is enough, since only the total matters and no other data is published through
  // the counter.
  gNewCalls.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new has to return a valid pointer for size 0, so one
  // byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Must be replaced together with operator new: the memory comes from malloc and has to go back
// through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct TzkOptions {
  int64_t Rows = 1000000;
  int64_t Appends = 100000;
  int Runs = 3;
  int64_t CacheMB = 64;
  int32_t BlockKB = 1024;
  std::string Folder;
};

// "<prefix><n>" (appended: g++ 12 misreads prefix + to_string as an
// overlapping copy).
std::string Tag(std::string prefix, long long n) {
  prefix += std::to_string(n);
  return prefix;
}

// Key 7 gives "row-7" followed by 25 x, which fills field S to its 30 characters. An Int32 key
// needs at most 15 characters with the prefix, so resize only pads and never cuts.
std::string Text(int32_t key) {
  std::string text = Tag("row-", key);
  text.resize(30, 'x');
  return text;
}

// The order of the AddField calls gives K, V and S the numbers 0, 1 and 2, which TzkRecordWriter
// and WalkCursor rely on.
std::unique_ptr<TzkDataDictionary> Dictionary() {
  auto dict = std::make_unique<TzkDataDictionary>();
  TzkFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  f.AddField("K", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("V", "", nullptr, zktInt32, 0, 0, false);
  f.AddField("S", "", nullptr, zktNullString, 30, 0, false);
  // No duplicates are allowed, so every key inserted into one table has to be distinct; Fill and
  // the append loops count their keys up for that reason.
  auto* k = dict->EnsureIndicesDescriptor()->AddIndex("ByK", 0, zkDuplicatesNone, "",
                                                      &TzkCompKeyDescriptor::StaticClassInfo());
  static_cast<TzkCompKeyDescriptor*>(k->GetKeyDescriptor())->AddKeyField(0, nullptr);
  return dict;
}

// Turns an engine error code into an exception, which main reports before it exits with 1. Zero is
// success.
void Check(TzkErrorCode code, const char* what) {
  if (code != 0) zkBenchFail(std::string(what) + ": " + std::to_string(code));
}

// The engine, a client session and a database on the folder.
struct TzkBenchClient {
  // Built from the bottom up: the engine is set up and started, the session is given the engine,
  // the database the session. Activate comes last, when path and timeout are set.
  TzkBenchClient(const TzkOptions& o, const std::string& folder) {
    engine->SetName("Bench");
    engine->SetMaxRAM(static_cast<int32_t>(o.CacheMB));
    engine->SetActive(true);
    session->SetName("Session");
    session->SetServerEngine(engine.get());
    database->SetName("Database");
    database->SetSession(session.get());
    database->SetAliasPath(folder);
    // No deadline: a commit of many rows is no time-out.
    database->SetTimeout(0);
    database->Activate();
  }
  // Releases in the reverse order, because the database was given a plain pointer to the session
  // and the session one to the engine.
  ~TzkBenchClient() {
    database.reset();
    session.reset();
    engine.reset();
  }
  // Goes to the engine's database underneath the client one, so the cursor loops bypass the
  // dataset layer while working on the same tables.
  TzkServerObjectPtr<TzkAbstractCursor> OpenCursor(const std::string& table) {
    TzkServerObjectPtr<TzkAbstractCursor> cursor;
    Check(database->EngineDatabase()->OpenCursor(cursor, table, false, 0, zkShareShared, zkOpenReadWrite, ""),
          "open cursor");
    return cursor;
  }
  // The loop functions call this before they start the clock, so opening the dataset is not part
  // of their times.
  TzkComponentPtr<TzkTable> OpenTable(const std::string& table) {
    auto t = TComponent::Create<TzkTable>();
    t->SetName("Table");
    t->SetDatabase(database.get());
    t->SetTableName(table);
    t->SetTimeout(0);
    t->Open();
    return t;
  }

  // Declared first, so it is constructed before the components below and destroyed after them.
  TzkStorageStarted started;
  TzkComponentPtr<TzkServerEngine> engine = TComponent::Create<TzkServerEngine>();
  TzkComponentPtr<TzkSession> session = TComponent::Create<TzkSession>();
  TzkComponentPtr<TzkDatabase> database = TComponent::Create<TzkDatabase>();
};

struct TzkLoop {
  double seconds = 0;
  // Calls made by the whole process during the loop, including those of other threads, not just
  // the loop's own.
  uint64_t newCalls = 0;
};

// Writes K, V and S into a record buffer through the field offsets.
struct TzkRecordWriter {
  // Keeps a reference only, so the descriptor must outlive the writer; the callers hold the cursor
  // it comes from for as long.
  explicit TzkRecordWriter(const TzkFieldsDescriptor& fields) : f(fields) {}
  void Fill(uint8_t* record, int32_t key) const {
    f.InitRecord(record);
    // The stores below write through raw data pointers and do not touch the null state, so it is
    // cleared for all three fields here.
    for (int32_t i = 0; i < 3; ++i) f.SetFieldNull(i, record, false);
    zkStoreLE32(f.GetFieldDataPtr(0, record), static_cast<uint32_t>(key));
    zkStoreLE32(f.GetFieldDataPtr(1, record), static_cast<uint32_t>(key % 1000));
    char* s = reinterpret_cast<char*>(f.GetFieldDataPtr(2, record));
    // 31 is the 30 characters of field S plus the closing zero.
    std::snprintf(s, 31, "row-%d", key);
  }
  const TzkFieldsDescriptor& f;
};

// Inserts the keys 1 to `rows` once each, in shuffled order, so the walks know how many rows to
// expect and the appends can go on from rows + 1.
void Fill(TzkBenchClient& client, const std::string& table, int64_t rows) {
  TzkServerObjectPtr<TzkAbstractCursor> cursor = client.OpenCursor(table);
  const TzkFieldsDescriptor& f = *cursor->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
  std::vector<int32_t> keys(static_cast<size_t>(rows));
  std::iota(keys.begin(), keys.end(), 1);
  // The fixed seed gives the same insertion order each time the program runs.
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  const TzkRecordWriter writer(f);
  // One transaction around all inserts means one commit for the whole fill. A failed insert throws
  // before Commit is reached.
  client.database->StartTransaction();
  for (const int32_t key : keys) {
    writer.Fill(record.data(), key);
    Check(cursor->Insert(false, record.data()), "fill");
  }
  client.database->Commit();
}

TzkLoop WalkClient(TzkBenchClient& client, const std::string& table, int64_t rows, int64_t& sum) {
  TzkComponentPtr<TzkTable> t = client.OpenTable(table);
  // Looked up once before the clock starts, so the search by name does not count; the same
  // pointers then give the values of whichever row is current.
  TField* k = t->FieldByName("K");
  TField* v = t->FieldByName("V");
  const uint64_t calls = gNewCalls.load();
  const auto start = TClock::now();
  int64_t count = 0;
  for (t->First(); !t->Eof(); t->Next()) {
    sum += k->AsInteger() + v->AsInteger();
    ++count;
  }
  // Braced initializers are evaluated from left to right, so the clock is read before the counter.
  TzkLoop loop{zkBenchSeconds(start), gNewCalls.load() - calls};
  if (count != rows) zkBenchFail("client walk: rows");
  return loop;
}

TzkLoop WalkBlockRead(TzkBenchClient& client, const std::string& table, int64_t rows, int32_t blockKB,
                      int64_t& sum) {
  TzkComponentPtr<TzkTable> t = client.OpenTable(table);
  TField* k = t->FieldByName("K");
  TField* v = t->FieldByName("V");
  const uint64_t calls = gNewCalls.load();
  const auto start = TClock::now();
  int64_t count = 0;
  // Entering block reads fetches the first batch.
  t->SetBlockReadSize(blockKB * 1024);
  // There is no First here: the dataset has just been opened and SetBlockReadSize has already
  // loaded the first batch. A skipped row would show in the count below.
  for (; !t->Eof(); t->Next()) {
    sum += k->AsInteger() + v->AsInteger();
    ++count;
  }
  TzkLoop loop{zkBenchSeconds(start), gNewCalls.load() - calls};
  if (count != rows) zkBenchFail("block walk: rows");
  return loop;
}

TzkLoop WalkCursor(TzkBenchClient& client, const std::string& table, int64_t rows, int64_t& sum) {
  TzkServerObjectPtr<TzkAbstractCursor> cursor = client.OpenCursor(table);
  const TzkFieldsDescriptor& f = *cursor->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
  // The offsets are taken once, so that each row costs only two loads from the record buffer.
  // Fields 0 and 1 are K and V.
  const int32_t k = f.GetField(0)->GetOffset();
  const int32_t v = f.GetField(1)->GetOffset();
  const uint64_t calls = gNewCalls.load();
  const auto start = TClock::now();
  int64_t count = 0;
  Check(cursor->SetToBegin(), "begin");
  // Any non-zero code ends the loop, be it the end of the table or an error; the row count below
  // tells them apart.
  while (cursor->Next(false, record.data()) == 0) {
    sum += static_cast<int32_t>(zkLoadLE32(record.data() + k)) + static_cast<int32_t>(zkLoadLE32(record.data() + v));
    ++count;
  }
  TzkLoop loop{zkBenchSeconds(start), gNewCalls.load() - calls};
  if (count != rows) zkBenchFail("cursor walk: rows");
  return loop;
}

TzkLoop AppendClient(TzkBenchClient& client, const std::string& table, int64_t appends, int32_t firstKey) {
  TzkComponentPtr<TzkTable> t = client.OpenTable(table);
  TField* k = t->FieldByName("K");
  TField* v = t->FieldByName("V");
  TField* s = t->FieldByName("S");
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(appends));
  // All texts are made before the counter and the clock are read, so neither their time nor their
  // allocations are charged to the client.
  for (int64_t i = 0; i < appends; ++i) texts.push_back(Text(firstKey + static_cast<int32_t>(i)));
  const uint64_t calls = gNewCalls.load();
  const auto start = TClock::now();
  // Starting the transaction and committing it lie inside the measured time here and in
  // AppendCursor, so both sides pay for the commit.
  client.database->StartTransaction();
  for (int64_t i = 0; i < appends; ++i) {
    const int32_t key = firstKey + static_cast<int32_t>(i);
    t->Append();
    k->SetAsInteger(key);
    v->SetAsInteger(key % 1000);
    s->SetAsString(texts[static_cast<size_t>(i)]);
    t->Post();
  }
  client.database->Commit();
  // Evaluated after Commit has returned, clock first and then counter.
  return {zkBenchSeconds(start), gNewCalls.load() - calls};
}

TzkLoop AppendCursor(TzkBenchClient& client, const std::string& table, int64_t appends, int32_t firstKey) {
  TzkServerObjectPtr<TzkAbstractCursor> cursor = client.OpenCursor(table);
  const TzkFieldsDescriptor& f = *cursor->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
  const TzkRecordWriter writer(f);
  const uint64_t calls = gNewCalls.load();
  const auto start = TClock::now();
  client.database->StartTransaction();
  for (int64_t i = 0; i < appends; ++i) {
    // One buffer serves all rows, as Fill initializes it again each time. Filling is timed on
    // purpose, being the counterpart of the client's field assignments.
    writer.Fill(record.data(), firstKey + static_cast<int32_t>(i));
    Check(cursor->Insert(false, record.data()), "append");
  }
  client.database->Commit();
  return {zkBenchSeconds(start), gNewCalls.load() - calls};
}

// Every option takes a value, so arguments are consumed in pairs and a last option without one is
// refused. Text that is no number becomes 0, which the range check at the end rejects.
bool ParseOptions(int argc, char** argv, TzkOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--rows") o.Rows = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--appends") o.Appends = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--runs") o.Runs = static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--cache-mb") o.CacheMB = std::strtoll(v.c_str(), nullptr, 10);
    else if (a == "--block-kb") o.BlockKB = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
    else if (a == "--folder") o.Folder = v;
    else return false;
  }
  // The block limit keeps the byte count in range: 1048576 KB * 1024 is 1,073,741,824, which fits
  // an Int32. The last term does the same for the keys: the defaults give 1,000,000 + 2 * 100,000
  // * 3 = 1,600,000, above the highest key used, 1,300,000.
  return o.Rows > 0 && o.Appends > 0 && o.Runs > 0 && o.CacheMB > 0 && o.BlockKB > 0 && o.BlockKB <= 1048576 && o.Rows + 2 * o.Appends * o.Runs < INT32_MAX;
}

// Prints the rate and the allocations per row: 1,000,000 rows in 0.5 s with 250,000 calls give
// 2,000,000 rows/s and 0.250.
void Row(const char* what, double seconds, int64_t rows, uint64_t newCalls) {
  std::printf("%-28s %10.3f %12.0f %12.3f\n", what, seconds, static_cast<double>(rows) / seconds,
              static_cast<double>(newCalls) / static_cast<double>(rows));
}

}  // namespace

int main(int argc, char** argv) {
  TzkOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zkclientbench [--rows N] [--appends N] [--runs N] [--cache-mb N] [--block-kb N] [--folder PATH]\n");
    return 2;
  }
  try {
    // Declared before the client, so after an exception the folder is removed only when the
    // database and engine are gone.
    const TzkBenchFolder scratch("zkclientbench", o.Folder);
    const std::string& folder = scratch.Path();
    // These outlive the inner block, whose end closes the client before the folder is removed and
    // the results are printed.
    std::vector<TzkLoop> walkClient, walkBlock, walkCursor, appendClient, appendCursor;
    {
      TzkBenchClient client(o, folder);
      auto dict = Dictionary();
      Check(client.database->EngineDatabase()->CreateTable(false, "t", false, 0, dict.get(), ""), "create");
      Fill(client, "t", o.Rows);
      int64_t sumClient = 0, sumBlock = 0, sumCursor = 0;
      // The first key that Fill has not used.
      auto nextKey = static_cast<int32_t>(o.Rows + 1);
      for (int run = 0; run < o.Runs; ++run) {
        walkClient.push_back(WalkClient(client, "t", o.Rows, sumClient));
        walkBlock.push_back(WalkBlockRead(client, "t", o.Rows, o.BlockKB, sumBlock));
        walkCursor.push_back(WalkCursor(client, "t", o.Rows, sumCursor));
        // Each side appends to a table of its own, fresh each run.
        const std::string a = Tag("a", run);
        const std::string b = Tag("b", run);
        Check(client.database->EngineDatabase()->CreateTable(false, a, false, 0, dict.get(), ""), "create");
        Check(client.database->EngineDatabase()->CreateTable(false, b, false, 0, dict.get(), ""), "create");
        // The side that appends first pays for warming the cache and the
        // allocator: the order alternates between runs.
        if (run % 2 == 0) {
          // Both sides get the same keys, which cannot collide because each writes to its own
          // table.
          appendClient.push_back(AppendClient(client, a, o.Appends, nextKey));
          appendCursor.push_back(AppendCursor(client, b, o.Appends, nextKey));
        } else {
          appendCursor.push_back(AppendCursor(client, b, o.Appends, nextKey));
          appendClient.push_back(AppendClient(client, a, o.Appends, nextKey));
        }
        // With the defaults the runs start at 1,000,001, 1,100,001 and 1,200,001.
        nextKey += static_cast<int32_t>(o.Appends);
      }
      // The sums run on over all runs. With the default rows each walk adds 500,000,500,000 for K
      // and 499,500,000 for V, so three runs must end at 1,501,500,000,000 on all sides.
      if (sumClient != sumCursor || sumBlock != sumCursor) zkBenchFail("the walks read different values");
    }
    // Removes the files before the report; the destructor of `scratch` then finds nothing left,
    // which remove_all does not treat as an error.
    std::filesystem::remove_all(folder);

    auto median = [](const std::vector<TzkLoop>& loops) {
      std::vector<double> seconds;
      for (const TzkLoop& l : loops) seconds.push_back(l.seconds);
      return zkBenchMedian(seconds);
    };
    // Allocations are taken from the last run, unlike the seconds, which are the median of all
    // runs.
    auto calls = [](const std::vector<TzkLoop>& loops) { return loops.empty() ? 0 : loops.back().newCalls; };
    const double wc = median(walkClient), wb = median(walkBlock), wr = median(walkCursor);
    const double ac = median(appendClient), ar = median(appendCursor);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("rows %lld, appends %lld, runs %d, cache %lld MB (median wall seconds)\n",
                static_cast<long long>(o.Rows), static_cast<long long>(o.Appends), o.Runs,
                static_cast<long long>(o.CacheMB));
    std::printf("%-28s %10s %12s %12s\n", "loop", "seconds", "rows/s", "new/row");
    Row("walk: client (TzkTable)", wc, o.Rows, calls(walkClient));
    Row("walk: client block reads", wb, o.Rows, calls(walkBlock));
    Row("walk: cursor", wr, o.Rows, calls(walkCursor));
    Row("append: client (TzkTable)", ac, o.Appends, calls(appendClient));
    Row("append: cursor", ar, o.Appends, calls(appendCursor));
    // Above 1 the client is slower: 1.5 s against 1.0 s for the cursor prints 1.50.
    std::printf("time ratio client/cursor: walk %.2f (goal <= 2.0), append %.2f (goal <= 1.5)\n", wc / wr, ac / ar);
    std::printf("time ratio block reads/cursor: walk %.2f (goal <= 1.0; %d KB per batch)\n", wb / wr, o.BlockKB);
    // Linux reports ru_maxrss in kilobytes, hence the division. The peak covers the whole process
    // so far, including the fill.
    std::printf("peak resident memory of the process: %ld MB\n", usage.ru_maxrss / 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkclientbench: %s\n", e.what());
    return 1;
  }
  return 0;
}
