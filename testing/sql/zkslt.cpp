// zkslt: runs sqllogictest scripts on our engine (or SQLite, or both) and
// checks every failure against the expected-differences list.
//
//   zkslt [--engine zelkor|sqlite|both] [--as NAME] [--root DIR]
//         [--expected FILE] [--rules FILE [--write-expected]] [--verbose]
//         [--refusals N] [--slowest N] [--sample K] [--trace] [--work DIR]
//         FILE...
//   zkslt --differential [--queries N] [--seed S] [--no-shrink]
//   zkslt --help
//
// --as NAME matches skipif/onlyif lines against NAME instead of the
// engine's own name (zelkor, sqlite): the records written for another
// engine run, those it skips do not. A record's SQL line that is one of
// our engine's pragmas ("#T 2000") is SQL, any other "#" line a comment.
//
// --sample K runs every statement and one query in K (ctest's cheap part
// of the long files). --trace prints each record's line and seconds to
// standard error as it finishes (which record of a long file is slow).
//
// Exit status 0 when every file is clean: on our engine every failure is
// listed with its kind and every listed record still fails; on SQLite
// every record it runs passes.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zksltDifferential.h"
#include "zksltEngines.h"
#include "zksltExpected.h"
#include "zksltRunner.h"
#include "zksqlStartup.h"
#include "zksrStartup.h"

namespace {

struct TOptions {
  std::string engine = "zelkor";
  std::string as;  // the name skipif/onlyif lines match; empty: the engine's
  std::string root;
  std::string expected;
  std::string rules;
  bool writeExpected = false;
  bool verbose = false;
  bool trace = false;
  int refusals = 0;
  int slowest = 0;
  int sample = 1;
  bool differential = false;
  TzkSltDifferentialOptions diff;
  std::filesystem::path work;
  std::vector<std::string> files;
};

constexpr const char* kUsage =
    "usage: zkslt [--engine zelkor|sqlite|both] [--as NAME] [--root DIR] [--expected FILE]\n"
    "             [--rules FILE [--write-expected]] [--verbose] [--refusals N] [--slowest N]\n"
    "             [--sample K] [--trace] [--work DIR] FILE...\n"
    "       zkslt --differential [--queries N] [--seed S] [--no-shrink] [--verbose]\n"
    "       zkslt --help\n"
    "  --engine          the engine that runs the scripts (default zelkor; both: SQLite too, times compared)\n"
    "  --as NAME         match skipif/onlyif lines against NAME instead of the engine's own name\n"
    "  --root DIR        scripts are named by their path below DIR in the list\n"
    "  --expected FILE   the expected-differences list every failure must be in\n"
    "  --rules FILE      difference rules: a refusal one explains needs no line in the list (wrong\n"
    "                    results do); with --write-expected the list is rewritten from them\n"
    "  --verbose         print listed failures too (differential: every statement)\n"
    "  --refusals N      print the N most frequent refusal messages\n"
    "  --slowest N       print each file's N slowest records\n"
    "  --sample K        run every statement and one query in K\n"
    "  --trace           print each record's line and seconds as it finishes\n"
    "  --work DIR        the folder for the databases (default: a temporary one)\n"
    "  --differential    generate queries and compare with SQLite under every join-strategy mask\n"
    "  --no-shrink       print each mismatch as found, without shrinking its reproducer\n"
    "A record's SQL line that is one of our engine's pragmas (#B, #I, #L, #OPT, #S, #T, #V) is SQL;\n"
    "every other line starting with # is a comment.\n";

[[noreturn]] void Usage(const std::string& why) {
  std::cerr << "zkslt: " << why << "\n" << kUsage;
  std::exit(2);
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--engine") {
      options.engine = value();
      if (options.engine != "zelkor" && options.engine != "sqlite" && options.engine != "both")
        Usage("unknown engine " + options.engine);
    } else if (arg == "--as") {
      options.as = value();
    } else if (arg == "--root") {
      options.root = value();
    } else if (arg == "--expected") {
      options.expected = value();
    } else if (arg == "--rules") {
      options.rules = value();
    } else if (arg == "--write-expected") {
      options.writeExpected = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
      options.diff.verbose = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--refusals") {
      options.refusals = std::stoi(value());
    } else if (arg == "--differential") {
      options.differential = true;
    } else if (arg == "--queries") {
      options.diff.queries = std::stoll(value());
    } else if (arg == "--no-shrink") {
      options.diff.shrink = false;
    } else if (arg == "--seed") {
      options.diff.seed = std::stoull(value());
    } else if (arg == "--sample") {
      options.sample = std::max(1, std::stoi(value()));
    } else if (arg == "--slowest") {
      options.slowest = std::stoi(value());
    } else if (arg == "--work") {
      options.work = value();
    } else if (!arg.empty() && arg[0] == '-') {
      Usage("unknown option " + arg);
    } else {
      options.files.push_back(arg);
    }
  }
  if (options.files.empty() && !options.differential) Usage("no files");
  if (options.writeExpected && (options.expected.empty() || options.rules.empty()))
    Usage("--write-expected needs --expected and --rules");
  if (options.writeExpected && options.sample > 1) Usage("--write-expected needs every record run (no --sample)");
  if (options.work.empty())
    options.work = std::filesystem::temp_directory_path() / ("zkslt-" + std::to_string(::getpid()));
  return options;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The script's name in the list: its path below the root.
std::string NameOf(const std::string& path, const std::string& root) {
  if (root.empty()) return path;
  return std::filesystem::relative(path, root).generic_string();
}

void PrintValues(const char* title, const std::vector<std::string>& values) {
  std::cout << "  " << title << " (" << values.size() << "):";
  const size_t shown = std::min<size_t>(values.size(), 24);
  for (size_t i = 0; i < shown; ++i) std::cout << (i % 8 == 0 ? "\n    " : " ") << values[i];
  if (shown < values.size()) std::cout << " ... " << values.back();
  std::cout << "\n";
}

void PrintFailure(const std::string& name, const TzkSltFailure& failure, const char* listing) {
  std::cout << name << ':' << failure.line << ": " << zkSltOutcomeName(failure.outcome) << " (" << listing
            << "): " << failure.message << "\n";
  std::cout << "  " << failure.sql << "\n";
  if (failure.outcome == TzkSltOutcome::WrongResult) {
    PrintValues("expected", failure.expected);
    PrintValues("got", failure.got);
  }
}

// The judgement of one file's run on our engine against the list.
struct TVerdict {
  int32_t listed = 0;
  int32_t explained = 0;  // refusals a rule explains (--rules without --write-expected)
  std::map<std::string, int32_t> listedByKind;
  std::vector<const TzkSltFailure*> unlisted;
  std::vector<int32_t> stale;  // listed lines that no longer fail
};

// A refusal or an unexpected success that a rule of its own kind explains
// is accepted unlisted; wrong results never are.
bool ExplainedByRule(const std::vector<TzkSltRule>& rules, const TzkSltFailure& failure) {
  if (failure.outcome != TzkSltOutcome::Refused && failure.outcome != TzkSltOutcome::UnexpectedSuccess) return false;
  const TzkSltRule* rule = zkSltExplain(rules, failure);
  return rule && rule->kind == zkSltOutcomeName(failure.outcome);
}

TVerdict Judge(const TzkSltFileRun& run, const std::string& name, const TzkSltExpected& expected,
               const std::vector<TzkSltRule>& rules) {
  TVerdict verdict;
  std::map<int32_t, bool> failing;
  for (const TzkSltFailure& failure : run.failures) {
    failing[failure.line] = true;
    const TzkSltListed* listed = expected.Find(name, failure.line);
    if (listed && zkSltKindAccepts(listed->kind, failure.outcome)) {
      ++verdict.listed;
      ++verdict.listedByKind[listed->kind];
    } else if (ExplainedByRule(rules, failure)) {
      ++verdict.explained;
    } else {
      verdict.unlisted.push_back(&failure);
    }
  }
  // Listed records of a sampled run that were not run say nothing.
  std::map<int32_t, bool> ran;
  for (const auto& [seconds, line] : run.timings) ran[line] = true;
  for (const auto& [line, listed] : expected.OfFile(name)) {
    if (ran.count(line) && !failing.count(line)) verdict.stale.push_back(line);
  }
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  try {
    TzkStorageStarted storage;
    TzkSqlStarted sql;
    if (options.differential) return zkSltRunDifferential(options.diff, std::cout) == 0 ? 0 : 1;
    TzkSltExpected expected;
    if (!options.expected.empty()) expected.Load(options.expected);
    std::vector<TzkSltRule> rules;
    if (!options.rules.empty()) rules = zkSltLoadRules(options.rules);
    const std::vector<TzkSltRule> kNoRules;
    const bool ours = options.engine != "sqlite";
    const bool theirs = options.engine != "zelkor";
    auto zelkor = zkSltMakeZelkorEngine();
    auto sqlite = zkSltMakeSqliteEngine();
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    bool clean = true;
    std::map<std::string, int32_t> refusals;
    double oursTotal = 0;
    double theirsTotal = 0;
    for (const std::string& path : options.files) {
      const std::string name = NameOf(path, options.root);
      const std::string script = ReadFile(path);
      auto progress = [&](size_t done, size_t total) {
        if (terminal) std::cerr << "\r" << name << ": " << done << "/" << total << " records" << std::flush;
      };
      auto trace = [&](int32_t record, double seconds) {
        if (options.trace) std::cerr << name << ':' << record << ": " << seconds << " s" << std::endl;
      };
      std::ostringstream line;
      line << name << ":";
      if (theirs) {
        const TzkSltFileRun run = zkSltRunScript(*sqlite, script, options.work / "sqlite", progress, options.sample, trace, options.as);
        theirsTotal += run.seconds;
        for (const TzkSltFailure& failure : run.failures) {
          clean = false;
          PrintFailure(name, failure, "sqlite");
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", run.seconds);
        line << " sqlite run " << run.run << ", passed " << run.passed << ", skipped " << run.skipped << ", failed "
             << run.failures.size() << " (" << seconds << " s)" << (ours ? ";" : "");
      }
      if (ours) {
        const TzkSltFileRun run = zkSltRunScript(*zelkor, script, options.work / "zelkor", progress, options.sample, trace, options.as);
        oursTotal += run.seconds;
        const TVerdict verdict = Judge(run, name, expected, options.writeExpected ? kNoRules : rules);
        for (const TzkSltFailure& failure : run.failures) {
          // Counted without the position, so one refusal at different
          // columns counts as one message.
          static const std::regex kPosition(R"(line \d+,? pos \d+)");
          if (failure.outcome == TzkSltOutcome::Refused)
            ++refusals[std::regex_replace(failure.message, kPosition, "line L pos C")];
        }
        if (!options.writeExpected) {
          for (const TzkSltFailure* failure : verdict.unlisted) PrintFailure(name, *failure, "not listed");
        }
        if (options.verbose) {
          for (const TzkSltFailure& failure : run.failures) {
            if (std::find(verdict.unlisted.begin(), verdict.unlisted.end(), &failure) == verdict.unlisted.end())
              PrintFailure(name, failure, "listed");
          }
        }
        for (const int32_t stale : verdict.stale) std::cout << name << ':' << stale << ": listed, but passes now\n";
        if (options.slowest > 0) {
          auto timings = run.timings;
          std::sort(timings.rbegin(), timings.rend());
          for (size_t i = 0; i < timings.size() && i < static_cast<size_t>(options.slowest); ++i)
            std::cout << name << ':' << timings[i].second << ": " << timings[i].first << " s\n";
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", run.seconds);
        line << " run " << run.run << ", passed " << run.passed << ", skipped " << run.skipped << "; wrong result "
             << run.Count(TzkSltOutcome::WrongResult) << ", refused " << run.Count(TzkSltOutcome::Refused)
             << ", unexpected success " << run.Count(TzkSltOutcome::UnexpectedSuccess) << "; listed " << verdict.listed;
        for (const auto& [kind, count] : verdict.listedByKind) line << " (" << kind << " " << count << ")";
        if (!options.rules.empty() && !options.writeExpected) line << ", explained by rules " << verdict.explained;
        line << ", unlisted " << verdict.unlisted.size() << ", listed but passing " << verdict.stale.size()
             << (run.halted ? ", halted" : "") << " (" << seconds << " s)";
        if (options.writeExpected) {
          // Kept: entries whose record still fails their way (pending is
          // always re-derived); added: failures a rule explains.
          std::map<int32_t, TzkSltListed> entries;
          int32_t unexplained = 0;
          for (const TzkSltFailure& failure : run.failures) {
            const TzkSltListed* listed = expected.Find(name, failure.line);
            const TzkSltRule* rule = zkSltExplain(rules, failure);
            if (listed && listed->kind != "pending" && zkSltKindAccepts(listed->kind, failure.outcome) &&
                !(rule && rule->kind == "pending")) {
              entries[failure.line] = *listed;
            } else if (rule) {
              entries[failure.line] =
                  TzkSltListed{rule->kind == "pending" ? "pending" : zkSltOutcomeName(failure.outcome), rule->reason};
            } else {
              ++unexplained;
              PrintFailure(name, failure, "no rule explains it");
            }
          }
          expected.ReplaceFile(name, std::move(entries));
          line << "; rewritten, " << unexplained << " unexplained";
          if (unexplained > 0) clean = false;
        } else if (!verdict.unlisted.empty() || !verdict.stale.empty()) {
          clean = false;
        }
      }
      if (terminal) std::cerr << "\r\033[K" << std::flush;
      std::cout << line.str() << std::endl;
    }
    if (ours && theirs) {
      char times[96];
      std::snprintf(times, sizeof times, "time: zelkor %.2f s, sqlite %.2f s\n", oursTotal, theirsTotal);
      std::cout << times;
    }
    {
      // The run's own CPU time (the conformance stage prints it: the
      // wall seconds above depend on what else the machine runs).
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      char cpu[96];
      std::snprintf(cpu, sizeof cpu, "cpu: %.2f s user, %.2f s system\n",
                    static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
                    static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6);
      std::cout << cpu;
    }
    if (options.writeExpected) expected.Save(options.expected);
    if (options.refusals > 0 && !refusals.empty()) {
      std::vector<std::pair<int32_t, std::string>> sorted;
      for (const auto& [message, count] : refusals) sorted.emplace_back(count, message);
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      std::cout << "most frequent refusals:\n";
      for (size_t i = 0; i < sorted.size() && i < static_cast<size_t>(options.refusals); ++i)
        std::cout << "  " << sorted[i].first << "  " << sorted[i].second << "\n";
    }
    std::error_code ignored;
    std::filesystem::remove_all(options.work, ignored);
    return clean ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "zkslt: " << e.what() << "\n";
    return 2;
  }
}
