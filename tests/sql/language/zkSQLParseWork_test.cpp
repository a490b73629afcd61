// The parser's work: linear in the text (counted in match steps), the memo
// exactly equal to the plain recognizer, the deadline and out-of-memory
// leaving the parse, the frame limit bounding the C++ stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zkSQLParseFuzz.h"
#include "zkSQLParseSeeds.h"
#include "zkSQLParseTestHelper.h"
#include "zkllDeadline.h"
#include "zkTestSample.h"

// Allocation failure on demand: the n-th allocation of the calling thread
// from now fails (-1: none).
namespace {
thread_local int64_t gFailAllocation = -1;
}

// The replacements take memory from malloc and give it back with free (so
// AddressSanitizer still sees every block); not inlined, so that no inlined
// malloc is paired with a delete the compiler cannot see.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (gFailAllocation >= 0 && gFailAllocation-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

std::string UnionIn(int pairs) {
  return Repeat("(", pairs) + "SELECT a FROM t UNION SELECT b FROM u" + Repeat(")", pairs);
}
std::string Derived(int depth) {
  std::string text = "SELECT * FROM t";
  for (int i = 0; i < depth; ++i) text = "SELECT * FROM (" + text + ") x";
  return text;
}

TEST(SqlParseWork, NestingCostsLinearWork) {
  const struct {
    std::string Text;
    bool Parses;
  } cases[] = {
      {UnionIn(64), true},
      {Derived(30), true},
      {Repeat("(", 66) + "SELECT * FROM", false},
      {"SELECT " + Repeat("(", 29) + "1" + Repeat(")", 29) + " FROM t", true},
  };
  for (const auto& c : cases) {
    TParsed p(c.Text);
    EXPECT_EQ(p.Matched, c.Parses) << c.Text;
    EXPECT_LT(p.Parser->GetMatchSteps(), 64 * int64_t{p.List->GetCount()}) << c.Text;
  }
}

// Without the memo every level of parentheses round something that is no
// plain query term doubles the work; with it the work grows by a constant.
TEST(SqlParseWork, PlainRecognizerDoublesPerLevelTheMemoDoesNot) {
  const auto steps = [](const std::string& text, bool memo) {
    TParsed p(text, memo);
    EXPECT_TRUE(p.Matched) << text;
    return p.Parser->GetMatchSteps();
  };
  const int64_t plain10 = steps(UnionIn(10), false);
  const int64_t plain11 = steps(UnionIn(11), false);
  EXPECT_GT(plain11, plain10 * 3 / 2);
  const int64_t memo10 = steps(UnionIn(10), true);
  const int64_t memo11 = steps(UnionIn(11), true);
  const int64_t memo12 = steps(UnionIn(12), true);
  EXPECT_EQ(memo12 - memo11, memo11 - memo10);
  EXPECT_LT(memo11 * 20, plain11);
}

// ---- The corpus: the fuzz seeds, and mutations of them ------------------------------

std::vector<std::u16string> Seeds() {
  std::vector<std::u16string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(zkSqlParseSeedFolder())) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    seeds.push_back(std::move(text));
  }
  return seeds;
}

// Token-level mutations: drop, double or swap tokens, put in a symbol name
// or a parenthesis.
std::vector<std::u16string> Mutations(const std::u16string& text, std::mt19937& random, int count) {
  std::unique_ptr<TTokenList> list;
  TzkSQLTokenizer tokenizer;
  std::vector<std::u16string> out;
  if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) return out;
  std::vector<std::u16string> tokens;
  for (int32_t i = 0; i + 1 < list->GetCount(); ++i) tokens.push_back(GetTokenText(list->GetToken(i)));
  for (int n = 0; n < count; ++n) {
    std::vector<std::u16string> t = tokens;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = t.empty() ? 0 : random() % (t.size() + 1);
      switch (random() % 5) {
        case 0:
          if (at < t.size()) t.erase(t.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          if (at < t.size()) t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), t[at]);
          break;
        case 2:
          if (t.size() > 1) std::swap(t[random() % t.size()], t[random() % t.size()]);
          break;
        case 3: {
          const int32_t kind = 12 + static_cast<int32_t>(random() % (zkSqlTokenKindCount - 12));
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), std::u16string(zkSqlSymbolName(kind)));
          break;
        }
        default:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), random() % 2 ? u"(" : u")");
          break;
      }
    }
    std::u16string joined;
    for (const std::u16string& token : t) joined += token + u" ";
    out.push_back(std::move(joined));
  }
  return out;
}

std::string FuzzOne(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) bytes += static_cast<char>(c & 0xFF), bytes += static_cast<char>(c >> 8);
  return zkSqlParseFuzzOne(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Every check of the fuzz target (replay invariant, and memo against plain
// recognizer at 60 frames) over the seeds and their mutations.
TEST(SqlParseWork, MemoEqualsPlainRecognizerAndReplayHoldsOverTheCorpus) {
  const std::vector<std::u16string> seeds = Seeds();
  ASSERT_GT(seeds.size(), 100u);
  std::mt19937 random(51);
  int matched = 0;
  int total = 0;
  // Every seed, with a quarter of the mutations under the sanitizers.
  const int mutations = static_cast<int>(12 / zkTestSampleStride(4));
  for (const std::u16string& seed : seeds) {
    std::vector<std::u16string> texts = Mutations(seed, random, mutations);
    texts.push_back(seed);
    for (const std::u16string& text : texts) {
      EXPECT_EQ(FuzzOne(text), "") << zkWideToUtf8(text);
      std::unique_ptr<TTokenList> list;
      TzkSQLTokenizer tokenizer;
      if (!tokenizer.Tokenize(text.data(), text.size(), list, false)) continue;
      // The full-size differential too, for texts the fuzz target leaves out.
      EXPECT_EQ(zkSqlParseDifferential(list.get(), zkMaxParserFrames), "") << zkWideToUtf8(text);
      TzkSQLParser parser(list.get());
      matched += parser.Parse() ? 1 : 0;
      ++total;
    }
  }
  // Both outcomes are well represented.
  EXPECT_GT(matched, total / 10);
  EXPECT_LT(matched, total * 9 / 10);
}

// The 60-frame limit of the differential overflows inside memoised
// productions: the memo must overflow exactly where the plain run does.
TEST(SqlParseWork, MemoOverflowsWherePlainRecognizerDoes) {
  for (int depth = 0; depth <= 8; ++depth) {
    for (const std::string& text : {UnionIn(depth), Derived(depth), Repeat("(", depth) + "SELECT * FROM"}) {
      const std::u16string wide = Wide(text);
      std::unique_ptr<TTokenList> list;
      TzkSQLTokenizer tokenizer;
      ASSERT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), list, false));
      for (int32_t limit = 20; limit <= 80; limit += 3)
        EXPECT_EQ(zkSqlParseDifferential(list.get(), limit), "") << text << " at " << limit;
    }
  }
}

// ---- Outcomes reused for the same token kinds ---------------------------------------------

// What a parse leaves for the replay and the error message.
struct TOutcome {
  bool Matched;
  bool Overflowed;
  int32_t Furthest;
  std::vector<int32_t> Expected;
  int32_t Peak;
  int64_t Steps;
  std::vector<uint8_t> Trace;
  int32_t Cursor;
  bool operator==(const TOutcome&) const = default;
};
TOutcome OutcomeOf(const TParsed& p) {
  TOutcome o{p.Matched, p.Parser->GetOverflowed(), p.Parser->GetFurthestFailure(), {}, p.Parser->GetPeakFrames(),
             p.Parser->GetMatchSteps(), {}, p.Parser->GetCursor()};
  for (int32_t i = 0; i < p.Parser->GetExpectedCount(); ++i) o.Expected.push_back(p.Parser->GetExpected(i));
  o.Trace.assign(p.Parser->GetTrace(), p.Parser->GetTrace() + p.Parser->GetTraceCount());
  return o;
}

// A text of the kinds of an earlier match (other names and literals) takes
// that match's outcome and replays into a tree of its own tokens; other
// kinds, another frame limit, a failed parse and the plain recognizer walk
// the grammar. On a thread of its own: the thread's kept matches start empty.
TEST(SqlParseWork, SameKindsReuseTheEarlierMatch) {
  std::thread([] {
    TParsed first("SELECT aa, bb FROM tt WHERE cc = 1 AND dd < 'x'");
    ASSERT_TRUE(first.Matched);
    EXPECT_FALSE(first.Parser->GetReused());
    TParsed again("SELECT ee, ff FROM gg WHERE hh = 22 AND ii < 'yy'");
    EXPECT_TRUE(again.Parser->GetReused());
    EXPECT_EQ(OutcomeOf(again), OutcomeOf(first));
    const std::string tree = ReplayAll(again);
    EXPECT_NE(tree.find("yy"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("'x'"), std::string::npos) << tree;
    TParsed plain("SELECT ee, ff FROM gg WHERE hh = 22 AND ii < 'yy'", false);
    EXPECT_FALSE(plain.Parser->GetReused());
    EXPECT_EQ(ReplayAll(plain), tree);

    // One kind apart: a walk of its own.
    TParsed other("SELECT ee, ff FROM gg WHERE hh = 22 AND ii < 2.5");
    EXPECT_TRUE(other.Matched);
    EXPECT_FALSE(other.Parser->GetReused());

    // The same kinds at a limit they overflow: the walk's failure.
    const std::string nested = UnionIn(6);
    TParsed full(nested);
    ASSERT_TRUE(full.Matched);
    TParsed tight(nested, true, 30);
    TParsed tightPlain(nested, false, 30);
    EXPECT_FALSE(tight.Parser->GetReused());
    EXPECT_FALSE(tight.Matched);
    EXPECT_TRUE(tight.Parser->GetOverflowed());
    EXPECT_EQ(OutcomeOf(tight).Furthest, OutcomeOf(tightPlain).Furthest);
    TParsed fullAgain(nested);
    EXPECT_TRUE(fullAgain.Parser->GetReused());
    EXPECT_EQ(OutcomeOf(fullAgain), OutcomeOf(full));

    // A failed parse is not kept: each reports its own furthest failure.
    TParsed badPlain("SELECT aa FROM tt xx yy", false);
    for (int round = 0; round < 2; ++round) {
      TParsed bad("SELECT aa FROM tt xx yy");
      EXPECT_FALSE(bad.Matched);
      EXPECT_FALSE(bad.Parser->GetReused());
      EXPECT_EQ(bad.Message(), badPlain.Message()) << round;
      EXPECT_EQ(OutcomeOf(bad).Expected, OutcomeOf(badPlain).Expected) << round;
    }
  }).join();
}

// The replay of a reused outcome reads the trees the first replay of that
// outcome kept (a script of one statement, its pragmas with it), tokens as
// positions: each text's tree holds its own tokens, as the plain
// recognizer's replay does, and the replay ends where a walk ends. An
// outcome kept again in the slot (another frame limit) makes a replay of
// the older one walk; a replay already reading the older trees reads them
// to its end. A script of two statements keeps no trees.
TEST(SqlParseWork, ReplaysOfReusedOutcomesCopyTheKeptTrees) {
  std::thread([] {
    const auto replayed = [](const std::string& text, int32_t limit, bool copied) {
      TParsed p(text, true, limit);
      EXPECT_TRUE(p.Matched) << text;
      std::string pragmas;
      std::string plainPragmas;
      TzkSqlReplay probe(*p.Parser);
      EXPECT_EQ(probe.GetCopied(), copied) << text;
      const std::string tree = ReplayAll(p, &pragmas);
      TParsed plain(text, false, limit);
      EXPECT_EQ(tree, ReplayAll(plain, &plainPragmas)) << text;
      EXPECT_EQ(pragmas, plainPragmas) << text;
      return tree;
    };
    replayed("#L+ SELECT aa FROM tt WHERE bb IN (1, 2)", zkMaxParserFrames, false);
    const std::string second = replayed("#L+ SELECT cc FROM uu WHERE dd IN (3, 44)", zkMaxParserFrames, true);
    EXPECT_NE(second.find("44"), std::string::npos) << second;
    replayed("#L+ SELECT ee FROM vv WHERE ff IN (5, 66)", zkMaxParserFrames, true);

    // Kept at 300 frames: the slot's outcome changes under an open parse.
    TParsed open("#L+ SELECT gg FROM ww WHERE hh IN (7, 8)");
    EXPECT_TRUE(open.Parser->GetReused());
    replayed("#L+ SELECT ii FROM xx WHERE jj IN (9, 10)", 300, false);
    replayed("#L+ SELECT kk FROM yy WHERE ll IN (11, 12)", 300, true);
    TParsed plainOpen("#L+ SELECT gg FROM ww WHERE hh IN (7, 8)", false);
    TzkSqlReplay probe(*open.Parser);
    EXPECT_FALSE(probe.GetCopied());
    EXPECT_EQ(ReplayAll(open), ReplayAll(plainOpen));

    // Other kinds kept and replayed in every slot (some share the open
    // parse's slot): its replay walks and gives its own tree, not theirs.
    replayed("#L+ SELECT oo FROM pp WHERE qq IN (13, 14)", zkMaxParserFrames, false);
    TParsed held("#L+ SELECT oo FROM pp WHERE qq IN (15, 16)");
    EXPECT_TRUE(held.Parser->GetReused());
    std::string list = "1";
    for (int i = 0; i < 100; ++i) {
      list += ", 1";
      replayed("SELECT rr FROM ss WHERE tt IN (" + list + ")", zkMaxParserFrames, false);
    }
    TParsed plainHeld("#L+ SELECT oo FROM pp WHERE qq IN (15, 16)", false);
    TzkSqlReplay heldProbe(*held.Parser);
    EXPECT_FALSE(heldProbe.GetCopied());
    EXPECT_EQ(ReplayAll(held), ReplayAll(plainHeld));

    // A replay reading kept trees while the slot's outcome and its trees are
    // kept again by parses of the same kinds at another frame limit.
    {
      const std::string text = "#L+ SELECT ab FROM cd WHERE ef IN (17, 18)";
      TParsed prime("#L+ SELECT st FROM uv WHERE wx IN (23, 24)");
      ReplayAll(prime);
      TParsed reading(text);
      EXPECT_TRUE(reading.Parser->GetReused());
      TzkSqlReplay replay(*reading.Parser);
      EXPECT_TRUE(replay.GetCopied());
      replayed("#L+ SELECT gh FROM ij WHERE kl IN (19, 20)", 200, false);
      replayed("#L+ SELECT mn FROM op WHERE qr IN (21, 22)", 200, true);
      TParsed plain(text, false);
      std::string plainPragmas;
      const std::string plainTree = ReplayAll(plain, &plainPragmas);
      EXPECT_EQ(replay.Pragmas().Dump(*reading.List), plainPragmas);
      ASSERT_TRUE(replay.NextStatement());
      EXPECT_EQ(replay.Statement().Dump(*reading.List), plainTree);
      EXPECT_FALSE(replay.NextStatement());
      EXPECT_EQ(reading.Parser->GetCursor(), reading.List->GetCount());
      EXPECT_EQ(reading.Parser->GetTraceIndex(), reading.Parser->GetTraceCount());
    }

    // Two statements: walked each time.
    for (int round = 0; round < 3; ++round)
      replayed("SELECT mm FROM zz; DELETE FROM zz WHERE nn = " + std::to_string(round), zkMaxParserFrames, false);
  }).join();
}

// ---- Exceptions that leave the parse -------------------------------------------------

TEST(SqlParseWork, PassedDeadlineEndsTheParseWithTheTimeOut) {
  std::string text = "INSERT INTO t VALUES (1)";
  for (int i = 0; i < 3000; ++i) text += ", (1)";
  const std::u16string wide = Wide(text);
  std::unique_ptr<TTokenList> list;
  TzkSQLTokenizer tokenizer;
  ASSERT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), list, false));
  TzkSQLParser parser(list.get());
  // Fewer than the check's slack left: the first check raises.
  zkSetTimeout(1, true);
  try {
    (void)parser.Parse();
    ADD_FAILURE() << "no time-out";
  } catch (const EzkServerException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15461);
  }
  zkSetTimeout(0, true);
  EXPECT_TRUE(parser.Parse());
  EXPECT_GE(parser.GetMatchSteps(), 4096);
}

TEST(SqlParseWork, AllocationFailureLeavesTheParse) {
  // On a thread of its own: a thread keeps the working vectors of its
  // finished parses, and here the parse must grow them from nothing.
  std::thread([] {
    const std::u16string wide = Wide(UnionIn(5));
    std::unique_ptr<TTokenList> list;
    TzkSQLTokenizer tokenizer;
    ASSERT_TRUE(tokenizer.Tokenize(wide.data(), wide.size(), list, false));
    TzkSQLParser parser(list.get());
    for (int64_t n : {0, 1, 2, 3}) {
      gFailAllocation = n;
      EXPECT_THROW((void)parser.Parse(), std::bad_alloc) << n;
      gFailAllocation = -1;
    }
    EXPECT_TRUE(parser.Parse());
  }).join();
}

TEST(SqlParseWork, InvalidTokenIndexIsASyntaxError) {
  // A failed scan leaves a list without the end token.
  const std::u16string wide = u"SELECT a FROM t WHERE b = 'x";
  std::unique_ptr<TTokenList> list;
  TzkSQLTokenizer tokenizer;
  ASSERT_FALSE(tokenizer.Tokenize(wide.data(), wide.size(), list, false));
  TzkSQLParser parser(list.get());
  EXPECT_FALSE(parser.Parse());
  EXPECT_FALSE(parser.GetOverflowed());
}

// ---- The C++ stack ----------------------------------------------------------------------

// The bound holds for the optimized build, whose recognizer frame is under
// 100 bytes. The sanitizers' unoptimized frames are over ten times larger
// (every local in its own guarded slot), so they get eight times the stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackScale = 8;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

void RunOnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024 * kStackScale), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

TEST(SqlParseWork, DeepestTextsParseOnA256KStack) {
  const struct {
    std::string Text;
    bool Parses;
  } cases[] = {
      {"SELECT " + Repeat("(", 29) + "1" + Repeat(")", 29) + " FROM t", true},
      {"SELECT " + Repeat("(", 30) + "1" + Repeat(")", 30) + " FROM t", false},
      {UnionIn(64), true},
      {UnionIn(65), false},
      {Derived(30), true},
      {Repeat("(", 200) + "SELECT * FROM", false},
  };
  std::vector<int> results;
  RunOnSmallStack([&] {
    for (const auto& c : cases) {
      TParsed p(c.Text);
      int result = p.Matched ? 1 : 0;
      if (p.Matched) {
        TzkSqlReplay replay(*p.Parser);
        while (replay.NextStatement()) {
        }
        result += 10;
      }
      results.push_back(result);
    }
  });
  ASSERT_EQ(results.size(), std::size(cases));
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], cases[i].Parses ? 11 : 0) << cases[i].Text;
}

}  // namespace
