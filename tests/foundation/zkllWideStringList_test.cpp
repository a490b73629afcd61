/*
 * Exercises a list of UTF-16 strings that carries an object pointer with each string. A comparer
 * decides order and equality, and a transformer rewrites strings on their way in and also the keys
 * of searches, so the tests for sorted lists vary both. The later parts follow text through the
 * list: split into lines, joined again with U+2028, converted to and from 8-bit lists, and written
 * to streams, files and the form property format. List errors are mostly compared by their exact
 * message.
 */
#include "zkllWideStringList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "zkllException.h"
#include "zkllStreams.h"
#include "zkllSysUtils.h"

namespace {

// Copies the strings out by index so that a whole list can be compared, and printed, in one
// assertion.
std::vector<std::u16string> Items(const TzkWideStrings& list) {
  std::vector<std::u16string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
  return out;
}

// Returns the message of a list error, or an empty string if nothing was raised, which matches
// none of the expected messages. Other exception types pass through and fail the test.
std::string RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EStringListError& e) {
    return e.what();
  }
  return {};
}

// Locale 0x0409 is English (United States). Each call makes a fresh transformer.
TzkRef<IzkWideStringTransformer> Upper() { return zkMakeRef<TzkWideStringUpperCaseTransformer>(0x0409); }

// ---- Sorted lists ----------------------------------------------------------------

TEST(WideStringList, SortedWithTransformerAppliesEachDuplicatesRule) {
  struct {
    TDuplicates rule;
    std::vector<std::u16string> expected;
  } cases[] = {
      {dupIgnore, {u"APPLE", u"BANANA", u"CHERRY"}},
      {dupAccept, {u"APPLE", u"BANANA", u"BANANA", u"CHERRY"}},
      {dupError, {u"APPLE", u"BANANA", u"CHERRY"}},
  };
  for (const auto& c : cases) {
    TzkWideStringList list(zkMakeRef<TzkWideStringByteComparer>(), Upper());
    // Sorting is switched on before the first Add, so the duplicates rule is applied as each
    // string arrives.
    list.SetSorted(true);
    list.SetDuplicates(c.rule);
    // Add returns the place the string took: cherry lands at 0, Apple goes before it at 0, and
    // banana fits between them at 1.
    EXPECT_EQ(list.Add(u"cherry"), 0);
    EXPECT_EQ(list.Add(u"Apple"), 0);
    EXPECT_EQ(list.Add(u"banana"), 1);
    // Equal only after transformation.
    if (c.rule == dupError) {
      EXPECT_EQ(RaisedMessage([&] { list.Add(u"BaNaNa"); }), "String list does not allow duplicates");
    } else {
      // Index 1 is right for both remaining rules: dupIgnore reports the entry already there,
      // while dupAccept puts the new one in front of its equal.
      EXPECT_EQ(list.Add(u"BaNaNa"), 1);
    }
    EXPECT_EQ(Items(list), c.expected) << c.rule;
    int index = -1;
    EXPECT_TRUE(list.Find(u"cherry", index));
    EXPECT_EQ(list.StringRef(index), u"CHERRY");
    EXPECT_FALSE(list.Find(u"blueberry", index));
    // BLUEBERRY belongs between BANANA and CHERRY. That is index 2, or 3 when the second BANANA
    // was accepted, so the check asks for the position of CHERRY instead of a fixed number.
    EXPECT_EQ(index, list.IndexOf(u"cherry"));  // insertion point before CHERRY
    EXPECT_EQ(list.IndexOf(u"APPLE"), 0);
    EXPECT_EQ(list.IndexOf(u"kiwi"), -1);
  }
}

TEST(WideStringList, SortedListWithLocaleComparer) {
  TzkWideStringList list(zkMakeRef<TzkWideStringCompareStringWComparer>(0x0409, NORM_IGNORECASE), nullptr);
  list.SetSorted(true);
  // No duplicates rule is set, and the default drops a repeated string, so the first spelling to
  // arrive, Eclair, is the one that stays.
  for (const char16_t* s : {u"zebra", u"\u00C9clair", u"apple", u"Eclair", u"eclair", u"Banana"}) list.Add(s);
  // "Eclair" and "eclair" are one entry when case is ignored; the accent
  // still counts.
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"apple", u"Banana", u"Eclair", u"\u00C9clair", u"zebra"}));
}

TEST(WideStringList, SortKeepsObjectsWithTheirStrings) {
  // A fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  TzkWideStringList list;
  std::vector<std::u16string> expected;
  // Sized once up front, because the list keeps pointers to the elements and a growing vector
  // would move them.
  std::vector<int> tags(500);
  for (int i = 0; i < 500; ++i) {
    std::u16string s;
    // One to four letters out of five allow only 5 + 25 + 125 + 625 = 780 different strings, so
    // 500 draws produce plenty of equal ones.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k)
      s.push_back(static_cast<char16_t>(u'a' + rng() % 5));
    tags[i] = i;
    list.AddObject(s, &tags[i]);
    expected.push_back(s);
  }
  // Sorting a filled list keeps equal strings; the duplicates rule concerns additions. The
  // comparison with all 500 expected strings depends on that.
  list.SetSorted(true);
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return TzkWideStringByteComparer::CompareBytes(a, b) < 0;
  });
  EXPECT_EQ(Items(list), expected);
  // Every object still belongs to its string.
  std::vector<bool> seen(500, false);
  for (int i = 0; i < list.Count(); ++i) {
    int tag = *static_cast<int*>(list.GetObject(i));
    // The tags are 0 to 499, each used once. Seeing one twice would mean that sorting had
    // overwritten an object pointer with another.
    EXPECT_FALSE(seen[tag]);
    seen[tag] = true;
  }
}

TEST(WideStringList, SortedListRefusesPositionalChanges) {
  TzkWideStringList list;
  list.Add(u"b");
  list.Add(u"a");
  // Switching sorting on reorders what is already in the list.
  list.SetSorted(true);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"a", u"b"}));
  // Insert, Put and Move name a position, which in a sorted list only the comparer may decide.
  EXPECT_EQ(RaisedMessage([&] { list.Insert(0, u"c"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(RaisedMessage([&] { list.Put(0, u"c"); }), "Operation not allowed on sorted list");
  // Move inserts the copy first, so the refusal loses nothing.
  EXPECT_EQ(RaisedMessage([&] { list.Move(0, 1); }), "Operation not allowed on sorted list");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"a", u"b"}));
}

TEST(WideStringList, FindTreatsOnlyZeroAsFound) {
  // A comparer reporting a failure the old way (a negative value other than
  // -1) must not make Find answer "found".
  struct TFailing : TzkInterfacedObject, IzkWideStringComparer {
    int Compare(std::u16string_view, std::u16string_view) const override { return -2; }
  };
  TzkWideStringList list;
  list.Add(u"a");
  list.Add(u"b");
  list.SetSorted(true);
  list.SetComparer(zkMakeRef<TFailing>());
  int index = -1;
  EXPECT_FALSE(list.Find(u"a", index));
  // Each comparison says the item lies below the key, so the search keeps moving right until it
  // runs out of items and reports the count, 2, as the insertion point.
  EXPECT_EQ(index, 2);
  // A comparer that raises stops the search with its exception.
  struct TRaising : TzkInterfacedObject, IzkWideStringComparer {
    int Compare(std::u16string_view, std::u16string_view) const override {
      throw EOSError("compare failed", EILSEQ);
    }
  };
  list.SetComparer(zkMakeRef<TRaising>());
  EXPECT_THROW(list.Find(u"a", index), EOSError);
  EXPECT_THROW(list.IndexOf(u"a"), EOSError);
}

// ---- Unsorted lists ----------------------------------------------------------------

TEST(WideStringList, UnsortedEditingTransformsAndChecksIndexes) {
  TzkWideStringList list(nullptr, Upper());
  // Only the addresses of these elements are used as object pointers; their values are never read.
  int objects[3];
  list.Add(u"one");
  list.Insert(0, u"zero");
  list.AddObject(u"two", &objects[2]);
  list.Put(1, u"uno");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"ZERO", u"UNO", u"TWO"}));
  EXPECT_EQ(list.GetObject(2), &objects[2]);
  // IndexOf transforms its argument as well, so Two is looked up as TWO.
  EXPECT_EQ(list.IndexOf(u"Two"), 2);
  EXPECT_EQ(list.IndexOf(u"three"), -1);

  list.PutObject(0, &objects[0]);
  // The object pointers have to travel with their strings, which the two checks on GetObject
  // confirm.
  list.Exchange(0, 2);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"TWO", u"UNO", u"ZERO"}));
  EXPECT_EQ(list.GetObject(0), &objects[2]);
  EXPECT_EQ(list.GetObject(2), &objects[0]);
  // The target is the index the string has afterwards: TWO goes from 0 to 2 and the other two
  // close up. The move back from 2 to 0 covers the opposite direction.
  list.Move(0, 2);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"UNO", u"ZERO", u"TWO"}));
  EXPECT_EQ(list.GetObject(2), &objects[2]);
  list.Move(2, 0);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"TWO", u"UNO", u"ZERO"}));
  EXPECT_EQ(list.GetObject(0), &objects[2]);
  list.Delete(1);
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"TWO", u"ZERO"}));

  EXPECT_EQ(RaisedMessage([&] { list.Strings(2); }), "List index out of bounds (2)");
  EXPECT_EQ(RaisedMessage([&] { list.Delete(-1); }), "List index out of bounds (-1)");
  // With two strings left, 2 is the last valid place to insert, so 3 is refused.
  EXPECT_EQ(RaisedMessage([&] { list.Insert(3, u"x"); }), "List index out of bounds (3)");
  EXPECT_EQ(RaisedMessage([&] { list.Exchange(0, 5); }), "List index out of bounds (5)");
  // A capacity below the current count of 2 would cut off strings, so it is refused.
  EXPECT_EQ(RaisedMessage([&] { list.SetCapacity(1); }), "List capacity out of bounds (1)");
  list.Insert(2, u"end");  // inserting at the count appends
  EXPECT_EQ(list.Strings(2), u"END");
}

TEST(WideStringList, UpdatesBracketChangeEvents) {
  TzkWideStringList list;
  int changing = 0, changed = 0;
  list.OnChanging = [&](TzkWideStringList&) { ++changing; };
  list.OnChange = [&](TzkWideStringList&) { ++changed; };
  list.Add(u"a");
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  list.BeginUpdate();
  // Updates nest: only the outermost pair raises the events, so two additions inside two levels
  // count as one change, reported at the last EndUpdate.
  list.BeginUpdate();
  list.Add(u"b");
  list.Add(u"c");
  list.EndUpdate();
  EXPECT_EQ(changed, 1);
  list.EndUpdate();
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  list.SetText(u"x\ny\nz");  // one update
  EXPECT_EQ(changed, 3);
  // A failing add inside an update still ends the update.
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  TStringList ansi;
  ansi.Add("q");
  ansi.Add("x");
  // The list holds x, y and z. q goes in, then x is refused as a duplicate, so the exception
  // leaves AddStrings halfway through its update.
  EXPECT_THROW(list.AddStrings(ansi), EStringListError);
  // A count stuck above zero would silence the change events of this list from then on.
  EXPECT_EQ(list.UpdateCount(), 0);
}

// ---- Text ------------------------------------------------------------------------

TEST(WideStringList, TextLinesAndSeparators) {
  TzkWideStringList list;
  list.SetText(u"one\r\ntwo\nthree\u2029rest");
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"one", u"two", u"three", u"rest"}));
  // GetText joins with U+2028 whatever separators came in, and puts none after the last line.
  EXPECT_EQ(list.GetText(), u"one\u2028two\u2028three\u2028rest");

  // A separator ends a line rather than starting one, so "a\n" is one line and "\n" is one empty
  // line. CR LF counts once, but CR CR counts twice and leaves an empty line between. Vertical
  // tab, form feed and a zero unit separate lines too; the row with the zero needs an explicit
  // length, or the literal would end there.
  struct {
    std::u16string text;
    std::vector<std::u16string> lines;
  } cases[] = {
      {u"", {}},
      {u"a\n", {u"a"}},
      {u"\n", {u""}},
      {u"a\r\rb", {u"a", u"", u"b"}},
      {u"a\n\r\nb", {u"a", u"", u"b"}},
      {u"a\u2028b\vc\fd", {u"a", u"b", u"c", u"d"}},
      {std::u16string(u"a\0b", 3), {u"a", u"b"}},
  };
  for (const auto& c : cases) {
    list.SetText(c.text);
    EXPECT_EQ(Items(list), c.lines);
  }
  list.SetText(u"a\nb\nc");
  TzkWideString text;
  list.GetTextWithSeparator(u", ", text);
  EXPECT_EQ(text, u"a, b, c");
}

TEST(WideStringList, AssignBetweenWideAndAnsiLists) {
  TStringList ansi;
  // In code page 1252, byte 0xE9 is U+00E9 and 0x80 is the euro sign.
  ansi.Add("caf\xE9");
  ansi.Add("\x80uro");
  TzkWideStringList wide;
  wide.Add(u"old");
  // Assign replaces the contents, so old is gone afterwards.
  wide.Assign(ansi);
  EXPECT_EQ(Items(wide), (std::vector<std::u16string>{u"caf\u00E9", u"\u20ACuro"}));
  wide.Add(u"\u65E5");
  TStringList back;
  wide.AssignTo(back);
  // U+65E5 has no form in code page 1252 and becomes a question mark. The 8-bit list ends each
  // line with CR LF, the last one included.
  EXPECT_EQ(back.Text(), "caf\xE9\r\n\x80uro\r\n?\r\n");

  TzkWideStringList copy(nullptr, Upper());
  // The strings pass through the transformer of the receiving list; U+65E5 has no case and stays
  // as it is.
  copy.Assign(&wide);
  EXPECT_EQ(Items(copy), (std::vector<std::u16string>{u"CAF\u00C9", u"\u20ACURO", u"\u65E5"}));
  wide.AddWideStrings(wide);  // adding a list to itself doubles it once
  EXPECT_EQ(wide.Count(), 6);
}

// ---- Streams and files -----------------------------------------------------------

std::u16string Load(const std::string& bytes, bool asUtf16, int codePage = -1) {
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), static_cast<int64_t>(bytes.size()));
  TzkWideStringList list;
  list.LoadFromStream(stream, asUtf16, codePage);
  return list.GetText();
}

TEST(WideStringList, LoadRecognisesByteOrderMarks) {
  // The literal is split after \xFE because the letter a would otherwise be read as a further hex
  // digit. The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string le("\xFF\xFE" "a\0\n\0\xAC\x20", 8);
  const std::string be("\xFE\xFF\0a\0\n\x20\xAC", 8);
  // A byte order mark wins over the asUtf16 argument, and the big-endian one also over the
  // little-endian default.
  EXPECT_EQ(Load(le, false), u"a\u2028\u20AC");
  EXPECT_EQ(Load(be, false), u"a\u2028\u20AC");
  EXPECT_EQ(Load(be, true), u"a\u2028\u20AC");
  // Without a mark: UTF-16 little-endian when asked, else 8-bit text.
  EXPECT_EQ(Load(std::string("a\0b\0", 4), true), u"ab");
  EXPECT_EQ(Load("caf\xE9\r\n\x80", false), u"caf\u00E9\u2028\u20AC");
  EXPECT_EQ(Load("caf\xE9", false, 1251), u"caf\u0439");
  EXPECT_EQ(Load("\x93\xFA", false, 932), u"\u65E5");
  // Fewer than two bytes: no mark, and nothing read past the end.
  EXPECT_EQ(Load("\xFF", false), u"\u00FF");
  EXPECT_EQ(Load("\xFF", true), u"");
  EXPECT_EQ(Load("", true), u"");
  // An odd last byte of UTF-16 text is dropped.
  EXPECT_EQ(Load(std::string("\xFF\xFE" "a\0b", 5), false), u"a");
}

TEST(WideStringList, LoadStartsAtTheStreamPosition) {
  const std::string bytes("head\xFF\xFEx\0", 8);
  TzkStaticMemoryStream stream(static_cast<const void*>(bytes.data()), 8);
  // Both the mark and the text are looked for from the current position, so the four bytes of head
  // are neither read nor mistaken for the start.
  stream.SetPosition(4);
  TzkWideStringList list;
  list.LoadFromStream(stream, false);
  EXPECT_EQ(list.GetText(), u"x");
  TzkStaticMemoryStream plain(static_cast<const void*>("headAB"), 6);
  plain.SetPosition(4);
  list.LoadFromStream(plain, false);
  EXPECT_EQ(list.GetText(), u"AB");
}

TEST(WideStringList, SaveWritesMarkAndUnitsOrCodePage) {
  TzkWideStringList list;
  list.SetText(u"a\n\u20AC");
  auto saved = [&](bool asUtf16, int codePage, bool mark) {
    TzkMemoryStream stream;
    list.SaveToStream(stream, asUtf16, codePage, mark);
    // Built from pointer and size, since UTF-16 output contains zero bytes.
    return std::string(static_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  };
  // Two bytes of mark, then a, the separator U+2028 as 28 20 and the euro sign as AC 20, all
  // little-endian: eight bytes.
  EXPECT_EQ(saved(true, -1, true), std::string("\xFF\xFE" "a\0\x28\x20\xAC\x20", 8));
  EXPECT_EQ(saved(true, -1, false), std::string("a\0\x28\x20\xAC\x20", 6));
  // The request for a mark has no effect on 8-bit output.
  EXPECT_EQ(saved(false, 1252, true), "a?\x80");  // U+2028 has no form in 1252
  EXPECT_EQ(Load(saved(true, -1, true), false), list.GetText());
}

TEST(WideStringList, FilesRoundTrip) {
  char name[] = "/tmp/zkWideStringListXXXXXX";
  // mkstemp fills in the X characters, so name must be a writable array, and it creates the file.
  // The descriptor is closed at once because the list opens the file by name.
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  TzkWideStringList list;
  list.SetText(u"\u65E5\u672C\nsecond");
  list.SaveToFile(name, true);
  TzkWideStringList back;
  // Loading without asking for UTF-16 works because SaveToFile wrote a mark by default.
  back.LoadFromFile(name, false);
  EXPECT_EQ(Items(back), Items(list));
  list.SaveToFile(name, false, 932);
  back.LoadFromFile(name, false, 932);
  EXPECT_EQ(back.GetText(), u"\u65E5\u672C?second");  // U+2028 has no form in 932
  std::remove(name);
  try {
    back.LoadFromFile(name, false);
    FAIL() << "missing file loaded";
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047u);
    // The exception carries the system error beside its own code, so a caller can tell a file that
    // does not exist from other failures.
    EXPECT_EQ(e.GetOSError(), ENOENT);
  }
}

// ---- Form property -----------------------------------------------------------------

TEST(WideStringList, FormPropertyRoundTripAndStoreRule) {
  TzkWideStringList list;
  // Without an ancestor to compare with, the property is stored as soon as the list has strings;
  // with one, it is stored only if the two differ.
  EXPECT_FALSE(list.StoreData(nullptr));
  list.SetText(u"caf\u00E9\n\u65E5");
  EXPECT_TRUE(list.StoreData(nullptr));
  TzkWideStringList same;
  same.Assign(&list);
  EXPECT_FALSE(list.StoreData(&same));
  same.Add(u"more");
  EXPECT_TRUE(list.StoreData(&same));

  TzkMemoryStream stream;
  {
    TWriter writer(stream);
    list.WriteData(writer);
  }
  // Writing left the position at the end, so the stream is rewound before reading. The writer has
  // gone out of scope by then and is done with the stream.
  stream.SetPosition(0);
  TzkWideStringList back;
  {
    TReader reader(stream);
    back.ReadData(reader);
  }
  EXPECT_EQ(Items(back), Items(list));

  // An 8-bit value (tag 6) is read in the default code page.
  const std::string ansi("\x06\x05" "ab\n\xE9z", 7);
  // Seven bytes in all: the tag 6, the length 5, then a, b, a line feed, 0xE9 and z.
  TzkStaticMemoryStream in(static_cast<const void*>(ansi.data()), 7);
  TReader reader(in);
  back.ReadData(reader);
  EXPECT_EQ(Items(back), (std::vector<std::u16string>{u"ab", u"\u00E9z"}));
}

}  // namespace
