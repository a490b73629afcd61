// Parsing SQL beside SQLite's prepare (zksqlparsebench).
//
// Both sides get the same statement texts and run side by side in one
// process; each figure is the median of --runs runs.
//   script   a seeded generated script of about --bytes bytes in the subset
//            both dialects accept (INSERT with VALUES rows, UPDATE and DELETE
//            with WHERE, SELECT with joins, GROUP BY, HAVING, ORDER BY
//            columns, CASE, IN lists, BETWEEN, LIKE, literals). Ours: scan,
//            parse and replay of the whole text; SQLite: sqlite3_prepare_v2
//            statement by statement through the tail pointer, each finalized.
//   build    the script's statement kinds the tree builder takes so far
//            (the same generator without the joined, grouped SELECT), of
//            about --bytes bytes: ours is scan, parse and build into nodes,
//            SQLite's the same prepare. Also printed: the bytes the built
//            nodes hold per statement (live heap bytes of the block).
//   nesting  expressions in 1 to --depth parentheses, and derived tables
//            nested 1 to --depth deep each holding a UNION; each text is
//            prepared --repeat times on both sides. Ours keeps each thread's
//            last matches by token kinds, so a text of up to 256 tokens
//            prepared again takes the kept outcome (what a client sending
//            the same text again meets); the longer texts are parsed anew
//            each time.
// SQLite runs on disk holding the script's schema (prepare resolves names),
// 4096-byte pages, --cache-mb of cache (the size our engine is given
// elsewhere; the parser itself uses none), journal_mode=DELETE,
// synchronous=FULL, locking_mode=EXCLUSIVE; nothing is stepped. The ratio
// is SQLite's time divided by ours (above 1: we are faster).
// Options (defaults): --bytes 1000000 --depth 29 --repeat 2000 --runs 3
// --cache-mb 2 --seed 51 --folder <temp>. Exit code 1 when a statement of the
// script fails on either side or a nesting text fails on ours; SQLite's
// parser stack holds only the shallower nesting texts, and the deeper ones
// show as failing on its side.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zkSQLBuild.h"
#include "zkSQLParse.h"
#include "zkSQLTok.h"
#include "zksqlStartup.h"

// Live heap bytes, counted by the replaced global allocation functions
// (the size is kept in a header before each block).
namespace {
std::atomic<int64_t> gLiveBytes{0};
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size + 16);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  gLiveBytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return static_cast<char*>(block) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - 16;
  gLiveBytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

double Seconds(TClock::time_point since) { return std::chrono::duration<double>(TClock::now() - since).count(); }

// Appends the parts (g++ 12 warns falsely on "literal" + std::string).
template <class... A>
std::string Cat(const A&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct TOptions {
  int64_t Bytes = 1000000;
  int Depth = 29;
  int Repeat = 2000;
  int Runs = 3;
  int64_t CacheMB = 2;
  uint32_t Seed = 51;
  std::string Folder;
};

const char* const kSchema[] = {
    "CREATE TABLE t1(a INT, b INT, c VARCHAR(20), d INT)",
    "CREATE TABLE t2(a INT, b INT, c VARCHAR(20), d INT)",
    "CREATE TABLE t3(a INT, b INT, c VARCHAR(20), d INT)",
};

// ---- The generated script ------------------------------------------------------------

class TScriptGenerator {
 public:
  // `joins`: the SELECT form with a join, GROUP BY and HAVING is among the
  // statements.
  explicit TScriptGenerator(uint32_t seed, bool joins = true) : random_(seed), joins_(joins) {}

  // Statements separated by ";\n" up to about `bytes`; `count` receives
  // their number.
  std::string Script(int64_t bytes, int64_t& count) {
    std::string text;
    count = 0;
    while (static_cast<int64_t>(text.size()) < bytes) {
      text += Statement();
      text += ";\n";
      ++count;
    }
    return text;
  }

 private:
  int Pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }
  std::string Table() { return Cat("t", std::to_string(1 + Pick(3))); }
  std::string Column() { return std::string(1, static_cast<char>('a' + Pick(4))); }
  std::string Int() { return std::to_string(Pick(100000)); }
  std::string Str() { return Cat("'s", std::to_string(Pick(1000)), "'"); }
  std::string Literal() {
    switch (Pick(3)) {
      case 0:
        return Int();
      case 1:
        return Str();
      default:
        return Cat(std::to_string(Pick(1000)), ".", std::to_string(Pick(100)));
    }
  }
  std::string Value(const std::string& q) {
    switch (Pick(4)) {
      case 0:
        return Cat(q, Column(), " + ", Int());
      case 1:
        return Cat("CASE WHEN ", q, Column(), " > ", Int(), " THEN ", Str(), " ELSE ", Str(), " END");
      default:
        return Literal();
    }
  }
  std::string Predicate(const std::string& q) {
    const std::string col = Cat(q, Column());
    switch (Pick(6)) {
      case 0:
        return Cat(col, " = ", Int());
      case 1:
        return Cat(col, " BETWEEN ", Int(), " AND ", Int());
      case 2:
        return Cat(col, " LIKE 'a%'");
      case 3: {
        std::string list = Cat(col, " IN (", Int());
        for (int i = Pick(6); i > 0; --i) list += Cat(", ", Int());
        return Cat(list, ")");
      }
      case 4:
        return Cat(col, " <> ", Str());
      default:
        return Cat(col, " IS NOT NULL");
    }
  }
  std::string Condition(const std::string& q) {
    std::string text = Predicate(q);
    for (int i = Pick(3); i > 0; --i) text += Cat(std::string(Pick(2) ? " AND " : " OR "), Predicate(q));
    return text;
  }
  std::string Statement() {
    switch (Pick(4)) {
      case 0: {
        std::string text = Cat("INSERT INTO ", Table(), " (a, b, c, d) VALUES ");
        for (int i = 1 + Pick(5); i > 0; --i) {
          text += Cat("(", Int(), ", ", Int(), ", ", Str(), ", ", Int(), ")");
          if (i > 1) text += ", ";
        }
        return text;
      }
      case 1:
        return Cat("UPDATE ", Table(), " SET b = ", Value(""), ", c = ", Str(), " WHERE ", Condition(""));
      case 2:
        return Cat("DELETE FROM ", Table(), " WHERE ", Condition(""));
      default: {
        if (Pick(2) && joins_) {
          return Cat("SELECT x.a, y.b, COUNT(*) FROM t1 x JOIN t2 y ON x.a = y.a WHERE ", Condition("x."),
                     " GROUP BY x.a, y.b HAVING COUNT(*) > ", Int(), " ORDER BY x.a DESC, y.b");
        }
        return Cat("SELECT a, ", Value(""), " AS v, c FROM ", Table(), " WHERE ", Condition(""), " ORDER BY a");
      }
    }
  }

  std::mt19937 random_;
  bool joins_;
};

// ---- Our side: scan, parse, replay ----------------------------------------------------

// Returns the number of statements replayed.
int64_t ParseOurs(const std::u16string& text) {
  std::unique_ptr<TTokenList> list;
  TzkSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) Fail(list->InvalidTokenMessage());
  TzkSQLParser parser(list.get());
  if (!parser.Parse()) Fail(zkSqlSyntaxErrorMessage(*list, parser));
  TzkSqlReplay replay(parser);
  int64_t statements = 0;
  while (replay.NextStatement()) ++statements;
  return statements;
}

// Scan, parse and build; the block's live bytes into `nodeBytes`.
void BuildOurs(const std::u16string& text, int64_t* nodeBytes = nullptr) {
  std::unique_ptr<TTokenList> list;
  TzkSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) Fail(list->InvalidTokenMessage());
  TzkSQLParser parser(list.get());
  if (!parser.Parse()) Fail(zkSqlSyntaxErrorMessage(*list, parser));
  const int64_t before = gLiveBytes.load();
  std::unique_ptr<TzkSqlBlock> block = zkSqlBuild(parser, text);
  if (nodeBytes) *nodeBytes = gLiveBytes.load() - before;
}

// ---- SQLite's side: prepare ---------------------------------------------------------------

class TSqlite {
 public:
  TSqlite(const std::string& path, int64_t cacheMB) {
    std::filesystem::remove(path);
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Fail("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("PRAGMA cache_size=-" + std::to_string(cacheMB * 1024));
    for (const char* statement : kSchema) Exec(statement);
  }
  ~TSqlite() { sqlite3_close(db_); }
  TSqlite(const TSqlite&) = delete;
  TSqlite& operator=(const TSqlite&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      Fail("sqlite: " + message + " in " + sql);
    }
  }

  // Prepares every statement of the text once; returns their number, -1
  // when one fails to prepare.
  int64_t PrepareAll(const std::string& text) {
    const char* tail = text.c_str();
    int64_t statements = 0;
    while (*tail) {
      sqlite3_stmt* statement = nullptr;
      const char* next = nullptr;
      if (sqlite3_prepare_v2(db_, tail, -1, &statement, &next) != SQLITE_OK) return -1;
      if (statement) {
        ++statements;
        sqlite3_finalize(statement);
      }
      tail = next;
    }
    return statements;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Median seconds of `runs` runs of `work`.
template <class F>
double Time(int runs, F&& work) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const TClock::time_point start = TClock::now();
    work();
    times.push_back(Seconds(start));
  }
  return Median(times);
}

std::string Nested(int level, bool derived) {
  if (!derived) return Cat("SELECT ", std::string(level, '('), "a + 1", std::string(level, ')'), " FROM t1");
  std::string text = "SELECT a FROM t1";
  for (int i = 1; i <= level; ++i)
    text = Cat("SELECT a FROM (", text, ") x", std::to_string(i), " UNION SELECT a FROM t2");
  return text;
}

int Main(const TOptions& o) {
  zkSqlStartup();
  // The grammar table is compiled on first use: not part of any figure.
  (void)TzkSqlGrammar::Get();
  const std::string folder = Cat(o.Folder, "/zksqlparse.", std::to_string(getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  int status = 0;
  {
    TSqlite sqlite(folder + "/sqlite.db", o.CacheMB);

    // 1. The script.
    TScriptGenerator generator(o.Seed);
    int64_t count = 0;
    const std::string script = generator.Script(o.Bytes, count);
    const std::u16string wide = Wide(script);
    int64_t ours = 0;
    int64_t theirs = 0;
    const double ourTime = Time(o.Runs, [&] { ours = ParseOurs(wide); });
    const double sqliteTime = Time(o.Runs, [&] { theirs = sqlite.PrepareAll(script); });
    if (ours != count || theirs != count) Fail("a statement of the script failed on one side");
    const double mb = static_cast<double>(script.size()) / 1e6;
    // Where our time goes: scan, recognizer, replay (one more run each).
    {
      std::unique_ptr<TTokenList> list;
      TzkSQLTokenizer tokenizer;
      const TClock::time_point t0 = TClock::now();
      tokenizer.Tokenize(wide.data(), wide.size(), list, false);
      const double scan = Seconds(t0);
      TzkSQLParser parser(list.get());
      const TClock::time_point t1 = TClock::now();
      if (!parser.Parse()) Fail("script does not parse");
      const double parse = Seconds(t1);
      const TClock::time_point t2 = TClock::now();
      TzkSqlReplay replay(parser);
      while (replay.NextStatement()) {
      }
      const double replayTime = Seconds(t2);
      std::printf("ours: scan %.0f ms, recognizer %.0f ms (%.1f match steps and %.1f trace entries per token), "
                  "replay %.0f ms\n",
                  scan * 1e3, parse * 1e3, static_cast<double>(parser.GetMatchSteps()) / list->GetCount(),
                  static_cast<double>(parser.GetTraceCount()) / list->GetCount(), replayTime * 1e3);
    }
    std::printf("workload                 ours MB/s  ours stmt/s  SQLite MB/s  SQLite stmt/s  ratio\n");
    std::printf("script %7.2f MB        %9.1f  %11.0f  %11.1f  %13.0f  %5.2f\n", mb, mb / ourTime,
                static_cast<double>(count) / ourTime, mb / sqliteTime, static_cast<double>(count) / sqliteTime,
                sqliteTime / ourTime);

    // 2. Scan, parse and build of the statement kinds the builder takes.
    {
      TScriptGenerator buildable(o.Seed, false);
      int64_t buildCount = 0;
      const std::string buildScript = buildable.Script(o.Bytes, buildCount);
      const std::u16string buildWide = Wide(buildScript);
      int64_t nodeBytes = 0;
      const double buildTime = Time(o.Runs, [&] { BuildOurs(buildWide); });
      BuildOurs(buildWide, &nodeBytes);
      int64_t prepared = 0;
      const double prepareTime = Time(o.Runs, [&] { prepared = sqlite.PrepareAll(buildScript); });
      if (prepared != buildCount) Fail("a statement of the build script failed on SQLite's side");
      const double buildMb = static_cast<double>(buildScript.size()) / 1e6;
      std::printf("build  %7.2f MB        %9.1f  %11.0f  %11.1f  %13.0f  %5.2f\n", buildMb, buildMb / buildTime,
                  static_cast<double>(buildCount) / buildTime, buildMb / prepareTime,
                  static_cast<double>(buildCount) / prepareTime, prepareTime / buildTime);
      std::printf("node bytes per statement: %.0f (%lld statements)\n",
                  static_cast<double>(nodeBytes) / static_cast<double>(buildCount),
                  static_cast<long long>(buildCount));
    }

    // 3. The nesting series.
    for (const bool derived : {false, true}) {
      std::printf("\n%s\nlevel  ours us/stmt  ours us/level  SQLite us/stmt  ratio  ours+build us/stmt  ratio\n",
                  derived ? "derived tables, each holding a UNION" : "expression in parentheses");
      for (int level = 1; level <= o.Depth; ++level) {
        const std::string text = Nested(level, derived);
        const std::u16string wideText = Wide(text);
        const double a = Time(o.Runs, [&] {
          for (int i = 0; i < o.Repeat; ++i) ParseOurs(wideText);
        });
        // SQLite's parser stack (100 entries by default) may not hold the
        // deeper texts: their rows show its failure.
        bool prepared = true;
        const double b = Time(o.Runs, [&] {
          for (int i = 0; i < o.Repeat && prepared; ++i) prepared = sqlite.PrepareAll(text) == 1;
        });
        const double c = Time(o.Runs, [&] {
          for (int i = 0; i < o.Repeat; ++i) BuildOurs(wideText);
        });
        const double ourUs = a * 1e6 / o.Repeat;
        const double buildUs = c * 1e6 / o.Repeat;
        if (prepared)
          std::printf("%5d  %12.2f  %13.3f  %14.2f  %5.2f  %18.2f  %5.2f\n", level, ourUs, ourUs / level,
                      b * 1e6 / o.Repeat, b / a, buildUs, b / c);
        else
          std::printf("%5d  %12.2f  %13.3f  %14s  %5s  %18.2f  %5s\n", level, ourUs, ourUs / level, "fails", "-",
                      buildUs, "-");
      }
    }
  }
  std::filesystem::remove_all(folder);
  zkSqlShutdown();
  return status;
}

bool ParseOptions(int argc, char** argv, TOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--bytes")
      o.Bytes = std::atoll(value);
    else if (name == "--depth")
      o.Depth = std::atoi(value);
    else if (name == "--repeat")
      o.Repeat = std::atoi(value);
    else if (name == "--runs")
      o.Runs = std::atoi(value);
    else if (name == "--cache-mb")
      o.CacheMB = std::atoll(value);
    else if (name == "--seed")
      o.Seed = static_cast<uint32_t>(std::atoll(value));
    else if (name == "--folder")
      o.Folder = value;
    else
      return false;
  }
  return argc % 2 == 1 && o.Bytes >= 1 && o.Depth >= 1 && o.Depth <= 29 && o.Repeat >= 1 && o.Runs >= 1 &&
         o.CacheMB >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: zksqlparsebench [--bytes N] [--depth 1..29] [--repeat N] [--runs N] [--cache-mb N] "
                 "[--seed N] [--folder PATH]\n");
    return 2;
  }
  if (o.Folder.empty()) o.Folder = std::filesystem::temp_directory_path().string();
  try {
    return Main(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sql_parse_bench: %s\n", e.what());
    return 1;
  }
}
