// Full-text descriptors: the tree with every class through the "DICT"
// stream (golden bytes, round trips, the old engine), what loading and
// CheckValid complete, location indexes, the change notices, hub names and
// the reader's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "zkllBde.h"
#include "zksdDataDictionary.h"
#include "zksdDictStreamTestUtils.h"
#include "zksdDictionaryTestUtils.h"
#include "zksdFulltextDescriptors.h"
#include "zksdTokenKeyDescriptors.h"
#include "zksdStartup.h"

namespace {

// Builds dictionaries in memory, then changes, saves and reloads them to check the full-text part
// of the tree. The helpers stack up: BuildTable makes the table and its primary key, AddFulltext
// hangs a descriptor on the dictionary, and BuildEveryClass does both and fills the tree. Tests
// then compare bytes or reloaded trees, or expect an engine error code from a call wrapped in a
// lambda. The table has to come first, because adding a full-text index looks for a location index
// at once. What the helpers return belongs to the dictionary passed in, so it must outlive those
// references.
class FulltextDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override { zkDictionaryStartup(); }
  void TearDown() override { zkDictionaryShutdown(); }

  // ID (AutoInc, unique index 0 "Primary"), Body (NullString), Memo
  // (BlobMemo), Count (Word32).
  static void BuildTable(TzkDataDictionary& d) {
    TzkFieldsDescriptor& f = *d.GetFieldsDescriptor();
    // The order of these calls fixes the field numbers 0 to 3, which the tests pass as plain
    // literals, such as SetFieldNumber(2) for Memo or key field 3 for Count.
    f.AddField("ID", "", nullptr, zktAutoInc, 0, 0, true);
    f.AddField("Body", "", nullptr, zktNullString, 40, 0, false);
    f.AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false);
    f.AddField("Count", "", nullptr, zktWord32, 0, 0, false);
    AddKeyIndex(d, "Primary", 0, zkDuplicatesNone);
    // Full-text indexes added without a location index try the default index first, so most tests
    // end up on Primary.
    d.EnsureIndicesDescriptor()->SetDefaultIndex(Number(d, "Primary"));
  }
  static int32_t Number(const TzkDataDictionary& d, std::string_view index) {
    return d.GetIndicesDescriptor()->GetIndexNumber(index);
  }
  static TzkIndexDescriptor* AddKeyIndex(TzkDataDictionary& d, std::string_view name, int32_t field,
                                         uint8_t duplicates) {
    TzkIndexDescriptor* index = d.EnsureIndicesDescriptor()->AddIndex(name, 0, duplicates);
    // The cast relies on AddIndex giving a composite key when no key class is named; indexes with
    // token keys pass a class and do not go through this helper.
    static_cast<TzkCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
    return index;
  }
  static TzkFulltextDescriptor& AddFulltext(TzkDataDictionary& d) {
    // The class info passed in names the created class, which is what makes the static_cast valid.
    return *static_cast<TzkFulltextDescriptor*>(d.GetCustomDescsDescriptor()->AddCustomDescriptor(
        zkFulltextDescriptorName, &TzkFulltextDescriptor::StaticClassInfo()));
  }

  // A descriptor that uses every class.
  static TzkFulltextDescriptor& BuildEveryClass(TzkDataDictionary& d) {
    BuildTable(d);
    // Created ahead of the full-text tree because the main-index token index further down refers
    // to it by number.
    auto* words = d.EnsureIndicesDescriptor()->AddIndex("Words", 0, zkDuplicatesAllowed, "",
                                                        &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
    static_cast<TzkMainIndexTokenKeyDescriptor*>(words->GetKeyDescriptor())->SetIncludeLocation(true);
    TzkFulltextDescriptor& ft = AddFulltext(d);
    TzkTokenIndicesDescriptor* indices = ft.SetIndicesDescriptor();
    // The two names are built from the full-text index "Text", the token index "Bits" and, for the
    // second, a "$Reverse" suffix. The token index finds its indexes by these names, so renaming
    // one side breaks the link.
    indices->AddIndex("Text$Bits", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
    indices->AddIndex("Text$Bits$Reverse", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
    TzkFulltextIndexDescriptor* text = ft.AddFulltextIndex("Text");
    auto& extractors = text->GetTokenExtractorHub();
    // With no class given, the extractor hub creates a field extractor, which the cast depends on.
    auto* body = static_cast<TzkFieldTokenExtractorDescriptor*>(extractors.AddTokenExtractor("Body"));
    body->SetFieldNumber(1);
    body->GetTokenFilterHub().AddTokenFilter("Lower", &TzkLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
    auto* nested = static_cast<TzkTokenExtractorHubDescriptor*>(
        extractors.AddTokenExtractor("Nested", &TzkTokenExtractorHubDescriptor::StaticClassInfo()));
    // A hub placed inside a hub takes items of its own; this one reads Memo, field 2, while its
    // sibling reads Body, field 1.
    static_cast<TzkFieldTokenExtractorDescriptor*>(nested->AddTokenExtractor("Memo"))->SetFieldNumber(2);
    auto& filters = text->GetTokenFilterHub();
    // Here too the class is left out: the filter hub's default is the single-character separator.
    static_cast<TzkWideCharSeparatorTokenFilterDescriptor*>(filters.AddTokenFilter("Space"))->SetSeparatorChar(u'-');
    static_cast<TzkCategorySeparatorTokenFilterDescriptor*>(
        filters.AddTokenFilter("Punct", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo()))
        ->SetSeparatorDistance(3);
    filters.AddTokenFilter("Up", &TzkUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
    static_cast<TzkCustomLocaleMappingTokenFilterDescriptor*>(
        filters.AddTokenFilter("Map", &TzkCustomLocaleMappingTokenFilterDescriptor::StaticClassInfo()))
        ->SetMapFlags(0x100);
    filters.AddTokenFilter("Pre", &TzkPreComposeFoldStringTokenFilterDescriptor::StaticClassInfo());
    filters.AddTokenFilter("Dec", &TzkDecomposeFoldStringTokenFilterDescriptor::StaticClassInfo());
    static_cast<TzkCustomFoldStringTokenFilterDescriptor*>(
        filters.AddTokenFilter("Fold", &TzkCustomFoldStringTokenFilterDescriptor::StaticClassInfo()))
        ->SetFoldFlags(0x40);
    auto* subFilters = static_cast<TzkTokenFilterHubDescriptor*>(
        filters.AddTokenFilter("Sub", &TzkTokenFilterHubDescriptor::StaticClassInfo()));
    // Added without a name on purpose: the round trip later expects the hub to have called it
    // "Default".
    subFilters->AddTokenFilter();
    auto& tokenIndexes = text->GetTokenIndexHub();
    // The default class of a token index is the bit array one; the next three setters give it
    // values that are later looked for in the reloaded tree and in the keys.
    auto* bits = static_cast<TzkBitArrayTokenIndexDescriptor*>(tokenIndexes.AddTokenIndex("Bits"));
    bits->SetPerFieldIndex(true);
    bits->SetSegmentIndex(true);
    bits->SetMaxTokenSize(30);
    auto* main = static_cast<TzkMainIndexTokenIndexDescriptor*>(
        tokenIndexes.AddTokenIndex("Main", &TzkMainIndexTokenIndexDescriptor::StaticClassInfo()));
    // Looks the number up by name rather than assuming a position, since Primary already takes a
    // place in the same list.
    main->SetMainIndexNumber(Number(d, "Words"));
    tokenIndexes.AddTokenIndex("More", &TzkTokenIndexHubDescriptor::StaticClassInfo());
    // Run after the whole tree stands, because it carries settings across items, such as the token
    // size of 30 into the keys of the bit array indexes.
    ft.CheckValid();
    return ft;
  }
};

// ---- Stream --------------------------------------------------------------------------------

// Hand-written bodies: the numbered part of an item and an empty filter hub.
TTagged& Numbered(TTagged& t, const TzkNumberedFulltextIndexDictionaryItem& item) {
  // ID and number are taken from the live item, so the expected bytes follow whatever the
  // dictionary assigned. Returning t lets the caller chain the rest of the item's body.
  return t.Item(item.GetID()).Int(1).Int(1).Int(1).Int(item.GetNumber());
}
// Byte(1) opens the item list and Byte(0) closes it. In a hub with items, the name, class and body
// of each stand between the two.
TTagged& EmptyFilterHub(TTagged& t, const TzkTokenFilterHubDescriptor& hub) {
  return Numbered(t, hub).Int(1).Int(1).Int(1).Byte(1).Byte(0);
}

// Spells out the stream of a small tree value by value. A change in the order or number of written
// values fails here even if the reader was changed to match, which a round trip would not notice.
TEST_F(FulltextDescriptorTest, ASmallDescriptorIsWrittenByteExact) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextDescriptor& ft = AddFulltext(d);
  TzkFulltextIndexDescriptor* text = ft.AddFulltextIndex("Text");
  auto* body = static_cast<TzkFieldTokenExtractorDescriptor*>(text->GetTokenExtractorHub().AddTokenExtractor("Body"));
  body->SetFieldNumber(1);
  auto* punct = text->GetTokenFilterHub().AddTokenFilter("P", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo());

  TTagged t;
  t.Item(ft.GetID()).Int(1).Byte(1);
  // The index was added without a location index, yet the number of Primary is expected: the
  // resolved number is stored, not the -1 that was asked for.
  t.Str("TzkFulltextIndexDescriptor").Str("Text").Int(Number(d, "Primary"));
  t.Item(text->GetID()).Int(1).Int(1);
  // Extractor hub: base with its filter hub, then the list.
  auto& hub = text->GetTokenExtractorHub();
  Numbered(t, hub).Int(1).Int(1);
  EmptyFilterHub(t, hub.GetTokenFilterHub());
  t.Int(1).Byte(1).Str("Body").Str("TzkFieldTokenExtractorDescriptor");
  Numbered(t, *body).Int(1).Int(1);
  EmptyFilterHub(t, body->GetTokenFilterHub());
  // The zero byte ends the extractor list that was opened just before "Body".
  t.Int(1).Int(1).Byte(0);
  // Filter hub with the category separator: its 7 bytes raw.
  Numbered(t, text->GetTokenFilterHub()).Int(1).Int(1).Int(1).Byte(1).Str("P").Str(
      "TzkCategorySeparatorTokenFilterDescriptor");
  Numbered(t, *punct).Int(1).Int(1).Int(1).Int(1).Int(1);
  for (uint8_t b : {0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20}) t.Byte(b);
  // Ends the filter list; the raw bytes before it belong to the separator, whose own body has no
  // list.
  t.Byte(0);
  // Index hub: base with its filter hub, an empty list.
  auto& indexes = text->GetTokenIndexHub();
  Numbered(t, indexes).Int(1);
  EmptyFilterHub(t, indexes.GetTokenFilterHub());
  t.Int(1).Byte(1).Byte(0);
  // The zero byte ends the list of full-text indexes opened at the top. This descriptor was given
  // neither token indices nor a BLOB area, and two false flags finish its body.
  t.Byte(0).Bool(false).Bool(false);

  const TBytes bytes = SaveDictionary(d, 20706);
  const TBytes& expected = t.Bytes();
  // Searches for the expected run inside the whole saved dictionary, so fields, indexes and other
  // parts of the stream may change without touching this test.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), expected.begin(), expected.end()), bytes.end());
}

// Saves the full tree, loads it, then saves and loads once more. The second pass is the one
// compared byte for byte, since the first load may add to the table.
TEST_F(FulltextDescriptorTest, EveryClassRoundTripsAt20706) {
  TzkDataDictionary d;
  BuildEveryClass(d);
  const TBytes bytes = SaveDictionary(d, 20706);
  TzkDataDictionary read;
  LoadDictionary(read, bytes);
  TzkFulltextDescriptor* ft = zkFindFulltextDescriptor(read);
  ASSERT_NE(ft, nullptr);
  EXPECT_TRUE(ft->IsEqual(*zkFindFulltextDescriptor(d)));
  // Loading completes the table (an auto-increment area); from then on the
  // bytes stay the same.
  const TBytes again = SaveDictionary(read, 20706);
  TzkDataDictionary reread;
  LoadDictionary(reread, again);
  EXPECT_TRUE(reread.IsEqual(read));
  EXPECT_EQ(SaveDictionary(reread, 20706), again);
  // The ID counter must survive as well; otherwise items added after a reload could get IDs that
  // are already taken.
  EXPECT_EQ(reread.GetCurrentID(), read.GetCurrentID());
  // The lower-case name is deliberate: the index was added as "Text", so this also checks that
  // lookup ignores case.
  TzkFulltextIndexDescriptor* text = ft->FindFulltextIndex("text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetLocationIndexNumber(), Number(read, "Primary"));
  auto& filters = text->GetTokenFilterHub();
  // Space, Punct, Up, Map, Pre, Dec, Fold and Sub, in the order they were added, which makes them
  // items 0 to 7. The indexes below count on that order.
  ASSERT_EQ(filters.GetCount(), 8);
  EXPECT_EQ(filters.GetItemName(7), "Sub");
  EXPECT_EQ(static_cast<TzkTokenFilterHubDescriptor*>(filters.GetItem(7))->GetItemName(0), "Default");
  EXPECT_EQ(static_cast<TzkWideCharSeparatorTokenFilterDescriptor*>(filters.GetItem(0))->GetSeparatorChar(), u'-');
  // The value given to SetFoldFlags is read back through GetMapFlags.
  EXPECT_EQ(static_cast<TzkCustomFoldStringTokenFilterDescriptor*>(filters.GetItem(6))->GetMapFlags(), 0x40u);
  auto* bits = static_cast<TzkBitArrayTokenIndexDescriptor*>(text->GetTokenIndexHub().GetItem(0));
  EXPECT_EQ(bits->GetMaxTokenSize(), 30);
  EXPECT_TRUE(bits->GetPerFieldIndex());
  // CheckValid carried the settings into the keys of both indexes.
  auto* forward = static_cast<TzkBitArrayTokenKeyDescriptor*>(bits->GetTokenIndex()->GetKeyDescriptor());
  auto* reverse = static_cast<TzkBitArrayTokenKeyDescriptor*>(bits->GetReverseIndex()->GetKeyDescriptor());
  EXPECT_EQ(forward->GetMaxTokenSize(), 30);
  EXPECT_TRUE(forward->GetPerField());
  EXPECT_FALSE(forward->GetReverse());
  EXPECT_TRUE(reverse->GetReverse());
  // Main-index: IgnoreCase adds NORM_IGNORECASE to the table's flags.
  auto* words = static_cast<TzkMainIndexTokenKeyDescriptor*>(
      read.GetIndicesDescriptor()->FindIndex("Words")->GetKeyDescriptor());
  // The mask looks at the lowest bit alone, so other flags taken from the table are free to
  // differ.
  EXPECT_EQ(words->GetFlags() & 1, 1);
}

// Saving for version 19000 must fail with 12039 while the tree holds token indices, both for the
// dictionary and for the descriptor body alone. A tree without them is then written for 19000 and
// read back.
TEST_F(FulltextDescriptorTest, OldEnginesAreRefusedWhereTheyCannotHoldTheTree) {
  TzkDataDictionary d;
  TzkFulltextDescriptor& ft = BuildEveryClass(d);
  ExpectEngineError(12039, [&] { SaveDictionary(d, 19000); });
  // The body alone: the token indices refuse old engines; without them it
  // goes to 19000 and reads back.
  const auto body = [&](const TzkFulltextDescriptor& source, int version) {
    // The inner block ends the writer before the stream's bytes are taken, so nothing it might
    // still hold back is missed.
    TzkMemoryStream stream;
    {
      TzkWriter writer(stream);
      source.SaveToWriter(writer, version);
    }
    return StreamBytes(stream);
  };
  ExpectEngineError(12039, [&] { body(ft, 19000); });
  TzkDataDictionary plain;
  BuildTable(plain);
  TzkFulltextDescriptor& small = AddFulltext(plain);
  TzkFulltextIndexDescriptor* text = small.AddFulltextIndex("Text");
  static_cast<TzkFieldTokenExtractorDescriptor*>(text->GetTokenExtractorHub().AddTokenExtractor("Body"))
      ->SetFieldNumber(1);
  text->GetTokenFilterHub().AddTokenFilter();
  small.SetBlobDescriptor();
  const TBytes old = body(small, 19000);
  TzkDataDictionary target;
  // The target needs the same table, because the body refers to fields and indexes by number: the
  // extractor's field 1 has to exist here too.
  BuildTable(target);
  TzkFulltextDescriptor& loaded = AddFulltext(target);
  TzkStaticMemoryStream stream(static_cast<const void*>(old.data()), static_cast<int64_t>(old.size()));
  TzkReader reader(stream);
  loaded.LoadFromReader(reader);
  // The old BLOB body has no heap part: the check gives both the default.
  loaded.CheckValid();
  small.CheckValid();
  EXPECT_TRUE(loaded.IsEqual(small));
}

// Saves a tree that lacks its storage handler settings and BLOB area, then checks that the
// reloaded copy has both.
TEST_F(FulltextDescriptorTest, LoadingCompletesStorageHandlerAndBlobArea) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextDescriptor& ft = AddFulltext(d);
  ft.SetIndicesDescriptor()->AddIndex("Text$Bits", 0, zkDuplicatesNone, "",
                                      &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  ft.AddFulltextIndex("Text")->GetTokenIndexHub().AddTokenIndex("Bits");
  // Guards the point of the test: if the area were already there before saving, finding it after
  // the load would prove nothing.
  ASSERT_EQ(ft.GetBlobDescriptor(), nullptr);
  TzkDataDictionary read;
  LoadDictionary(read, SaveDictionary(d));
  TzkFulltextDescriptor* loaded = zkFindFulltextDescriptor(read);
  ASSERT_NE(loaded, nullptr);
  auto* bits = static_cast<TzkBitArrayTokenIndexDescriptor*>(
      loaded->GetFulltextIndex(0)->GetTokenIndexHub().GetItem(0));
  ASSERT_NE(bits->GetStorageHandler(), nullptr);
  EXPECT_TRUE(bits->GetStorageHandler()->IsOfClass(TzkSimpleBitArrayStorageHandlerDescriptor::StaticClassInfo()));
  ASSERT_NE(loaded->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(loaded->GetBlobDescriptor()->GetHeaderSection(), "Fulltext$Blob");
  EXPECT_EQ(loaded->GetIndicesDescriptor()->GetHeaderSection(), "Fulltext$Indices");
  // Items below the descriptor find its areas, not the table's.
  EXPECT_EQ(bits->FindRelatedOf<TzkBaseBlobDescriptor>(), loaded->GetBlobDescriptor());
}

// Damages one class name at a time in a good stream. Each kind of item must be refused with 15499
// and a message that names the kind and the unknown class.
TEST_F(FulltextDescriptorTest, DamagedStreamsAreRefusedWithTheirTexts) {
  TzkDataDictionary d;
  BuildEveryClass(d);
  const TBytes good = SaveDictionary(d);
  // Each replacement is as long as the name it replaces, with the last letter turned into X. The
  // bytes after it keep their places, so the class name is the one thing wrong.
  struct TCase {
    const char* from;
    const char* to;
    TzkErrorCode code;
    const char* text;
  } const cases[] = {
      {"TzkFulltextIndexDescriptor", "TzkFulltextIndexDescriptoX", 15499,
       "FulltextIndexDescriptor class is not supported: TzkFulltextIndexDescriptoX"},
      {"TzkFieldTokenExtractorDescriptor", "TzkFieldTokenExtractorDescriptoX", 15499,
       "TokenExtractorDescriptor class is not supported: TzkFieldTokenExtractorDescriptoX"},
      {"TzkCategorySeparatorTokenFilterDescriptor", "TzkCategorySeparatorTokenFilterDescriptoX", 15499,
       "TokenFilterDescriptor class is not supported: TzkCategorySeparatorTokenFilterDescriptoX"},
      {"TzkMainIndexTokenIndexDescriptor", "TzkMainIndexTokenIndexDescriptoX", 15499,
       "TokenIndexDescriptor class is not supported: TzkMainIndexTokenIndexDescriptoX"},
      {"TzkTokenIndicesDescriptor", "TzkTokenIndicesDescriptoX", 15499,
       "IndicesDescriptor class is not supported: TzkTokenIndicesDescriptoX"},
      {"TzkFulltextDescriptor", "TzkFulltextDescriptoX", 15499,
       "CustomDescriptor class is not supported: TzkFulltextDescriptoX"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.from);
    // A new dictionary for each case, so that whatever a failed load leaves behind cannot affect
    // the next one.
    TzkDataDictionary read;
    ExpectEngineError(c.code, [&] { LoadDictionary(read, Patched(good, c.from, c.to)); }, c.text);
  }
  // A blob class that names no BLOB descriptor (the BLOB area is written
  // after the index list: the last "TzkHeapBlobDescriptor").
  TBytes blob = good;
  const std::string heap = "TzkHeapBlobDescriptor";
  // Takes the last match, because the same class name also occurs earlier in the stream for the
  // table's own BLOB area.
  auto at = std::find_end(blob.begin(), blob.end(), heap.begin(), heap.end());
  // Must hold before the write that follows, which would otherwise go past the end of the buffer.
  // That write changes the fourth letter, making "TzkHeap" into "TzkXeap".
  ASSERT_NE(at, blob.end());
  *(at + 3) = 'X';
  TzkDataDictionary read;
  ExpectEngineError(15499, [&] { LoadDictionary(read, blob); },
                    "BlobDescriptor class is not supported: TzkXeapBlobDescriptor");
}

// An item's stored number must match its place in the hub. The filter is alone in its hub and so
// has number 0; the patched stream claims 5 and must fail with 15498.
TEST_F(FulltextDescriptorTest, AStoredNumberOtherThanThePositionIsRefused) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextIndexDescriptor* text = AddFulltext(d).AddFulltextIndex("Text");
  auto* filter = text->GetTokenFilterHub().AddTokenFilter("A");
  const TBytes good = SaveDictionary(d);
  TTagged from, to;
  // Starting the pattern with the filter's own ID ties the replacement to this item, as other
  // numbered items share the values that follow.
  Numbered(from, *filter);
  to.Item(filter->GetID()).Int(1).Int(1).Int(1).Int(5);
  TzkDataDictionary read;
  ExpectEngineError(15498, [&] {
    LoadDictionary(read, Patched(good, std::string(from.Bytes().begin(), from.Bytes().end()),
                                 std::string(to.Bytes().begin(), to.Bytes().end())));
  });
}

TEST_F(FulltextDescriptorTest, HubsNestedTooDeeplyAreRefusedWhenRead) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextIndexDescriptor* text = AddFulltext(d).AddFulltextIndex("Text");
  TzkTokenFilterHubDescriptor* hub = &text->GetTokenFilterHub();
  // The index's own filter hub is already one level, so a limit of N is passed by N more hubs
  // below it. Building such a chain is allowed; the error is expected from the save and load that
  // follow.
  for (int i = 0; i < kMaxFulltextHubDepth; ++i) {
    hub = static_cast<TzkTokenFilterHubDescriptor*>(
        hub->AddTokenFilter("H", &TzkTokenFilterHubDescriptor::StaticClassInfo()));
  }
  TzkDataDictionary read;
  ExpectEngineError(15498, [&] { LoadDictionary(read, SaveDictionary(d)); });
  // One level less reads.
  text->GetTokenFilterHub().RemoveTokenFilter(0);
  hub = &text->GetTokenFilterHub();
  for (int i = 0; i < kMaxFulltextHubDepth - 1; ++i) {
    hub = static_cast<TzkTokenFilterHubDescriptor*>(
        hub->AddTokenFilter("H", &TzkTokenFilterHubDescriptor::StaticClassInfo()));
  }
  TzkDataDictionary again;
  // Needs no expectation: an engine error thrown here would fail the test by itself.
  LoadDictionary(again, SaveDictionary(d));
}

// With ZK_WRITE_FUZZ_CORPUS set to a folder, writes the tree with every
// class there as a seed of the dictionary stream fuzz target.
TEST_F(FulltextDescriptorTest, WritesFuzzSeedWhenAsked) {
  const char* folder = std::getenv("ZK_WRITE_FUZZ_CORPUS");
  // Skips rather than fails, so ordinary runs neither write a file nor need the variable.
  if (!folder) GTEST_SKIP() << "ZK_WRITE_FUZZ_CORPUS not set";
  TzkDataDictionary d;
  BuildEveryClass(d);
  const TBytes bytes = SaveDictionary(d);
  // The folder must exist, since opening a stream does not create it; a failed open shows up in
  // the check after the write. The fixed file name means a new run replaces the earlier seed.
  std::ofstream out(std::string(folder) + "/fulltext-v3", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

// ---- Location indexes and notices ----------------------------------------------------------

TEST_F(FulltextDescriptorTest, LocationIndexesQualifyByKeyAndDuplicates) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextDescriptor& ft = AddFulltext(d);
  // -1: the default index, an AutoInc primary key.
  EXPECT_EQ(ft.AddFulltextIndex("A")->GetLocationIndexNumber(), Number(d, "Primary"));
  const int32_t all = AddKeyIndex(d, "CountAll", 3, zkDuplicatesAllowed)->GetNumber();
  const int32_t nullOnly = AddKeyIndex(d, "CountNull", 3, zkDuplicatesNullOnly)->GetNumber();
  const int32_t text = AddKeyIndex(d, "BodyKey", 1, zkDuplicatesNone)->GetNumber();
  // Primary qualifies as a unique AutoInc key and CountNull because just its NULLs may repeat.
  // CountAll fails because it allows duplicates, BodyKey because its key is a string although it
  // is unique, and 99 because there is no such index.
  struct TCase {
    int32_t index;
    bool ok;
  } const cases[] = {{Number(d, "Primary"), true}, {all, false}, {nullOnly, true}, {text, false}, {99, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.index);
    // Appended, not "L" + ...: GCC 12 reports a false -Wrestrict overlap in
    // operator+(const char*, std::string&&).
    std::string name = "L";
    name += std::to_string(c.index);
    if (c.ok) {
      EXPECT_EQ(ft.AddFulltextIndex(name, nullptr, c.index)->GetLocationIndexNumber(), c.index);
    } else {
      ExpectEngineError(10004, [&] { ft.AddFulltextIndex(name, nullptr, c.index); },
                        "Invalid location index (" + std::to_string(c.index) + ")");
    }
  }
  // Not the default: the first qualifying index in index order.
  d.EnsureIndicesDescriptor()->SetDefaultIndex(text);
  EXPECT_EQ(ft.AddFulltextIndex("B")->GetLocationIndexNumber(), Number(d, "Primary"));
  TzkDataDictionary bare;
  bare.GetFieldsDescriptor()->AddField("Text", "", nullptr, zktNullString, 10, 0, false);
  // A table without indexes offers nothing to choose, and the message shows the -1 that was
  // requested.
  ExpectEngineError(10004, [&] { AddFulltext(bare).AddFulltextIndex("A"); }, "Invalid location index (-1)");
  // "A" is already taken, and names are compared without regard to case, so "a" is a duplicate.
  ExpectEngineError(10009, [&] { ft.AddFulltextIndex("a"); });
}

// Fields and indexes are held by number, so removing one must either be refused while it is in use
// or move the stored numbers of those behind it.
TEST_F(FulltextDescriptorTest, UsedFieldsAndIndexesCannotBeRemovedAndOthersRenumber) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkMainIndicesDescriptor& indices = *d.EnsureIndicesDescriptor();
  const int32_t spare = AddKeyIndex(d, "Spare", 3, zkDuplicatesNone)->GetNumber();
  const int32_t words = indices.AddIndex("Words", 0, zkDuplicatesAllowed, "",
                                         &TzkMainIndexTokenKeyDescriptor::StaticClassInfo())->GetNumber();
  TzkFulltextDescriptor& ft = AddFulltext(d);
  // Spare is named as the location index, so Primary stays unused by the full-text tree and can be
  // removed later.
  TzkFulltextIndexDescriptor* text = ft.AddFulltextIndex("Text", nullptr, spare);
  auto* memo = static_cast<TzkFieldTokenExtractorDescriptor*>(text->GetTokenExtractorHub().AddTokenExtractor("M"));
  memo->SetFieldNumber(2);
  auto* main = static_cast<TzkMainIndexTokenIndexDescriptor*>(
      text->GetTokenIndexHub().AddTokenIndex("Main", &TzkMainIndexTokenIndexDescriptor::StaticClassInfo()));
  main->SetMainIndexNumber(words);
  // Three kinds of use are tried in turn: Spare as location index, Words through the main-index
  // token index, and Memo through the field extractor. Each refusal must leave the item in place,
  // as the steps below still rely on them.
  ExpectEngineError(15502, [&] { indices.RemoveIndex(spare); },
                    "Cannot remove index Spare because it is still referenced by a fulltext index");
  ExpectEngineError(15502, [&] { indices.RemoveIndex(words); },
                    "Cannot remove index Words because it is still referenced by a fulltext index");
  ExpectEngineError(15502, [&] { d.GetFieldsDescriptor()->RemoveField(2); },
                    "Cannot remove field Memo because it is still referenced by an index");
  // Removing what comes before moves every number down.
  d.GetFieldsDescriptor()->RemoveField(1);  // Body
  // Memo was field 2; with Body, field 1, gone it becomes 1, and the extractor must follow.
  EXPECT_EQ(memo->GetFieldNumber(), 1);
  // Moves the default to Spare first, so that Primary is neither the default nor in use when it is
  // removed.
  indices.SetDefaultIndex(spare);
  indices.RemoveIndex(Number(d, "Primary"));
  // The variables keep the numbers from before the removal. Primary stood ahead of both indexes,
  // so each stored number must now be one lower.
  EXPECT_EQ(text->GetLocationIndexNumber(), spare - 1);
  EXPECT_EQ(main->GetMainIndexNumber(), words - 1);
}

TEST_F(FulltextDescriptorTest, HubsNameAndNumberTheirItems) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextIndexDescriptor* text = AddFulltext(d).AddFulltextIndex();
  EXPECT_EQ(text->GetName(), "Default");
  auto& filters = text->GetTokenFilterHub();
  EXPECT_EQ(static_cast<TzkNumberedFulltextIndexDictionaryItem*>(filters.AddTokenFilter())->GetName(), "Default");
  // A second filter without a name would also be called "Default", so it is refused as a
  // duplicate.
  ExpectEngineError(10009, [&] { filters.AddTokenFilter(); });
  filters.AddTokenFilter("Second");
  filters.AddTokenFilter("Third");
  filters.RemoveTokenFilter(0);
  // Before the removal Third was item 2. Its number has to drop to 1 with its position, since a
  // stream whose numbers and positions differ is refused on loading.
  EXPECT_EQ(filters.GetItem(1)->GetNumber(), 1);
  EXPECT_EQ(filters.GetItemName(1), "Third");
  filters.RemoveTokenFilter(7);  // out of range: nothing
  EXPECT_EQ(filters.GetCount(), 2);
  // Extractors have no default name to fall back on: an empty one is an error here, unlike for
  // filters.
  ExpectEngineError(10068, [&] { text->GetTokenExtractorHub().AddTokenExtractor(""); });
  // Two category separators with different sets compare equal.
  auto* a = static_cast<TzkCategorySeparatorTokenFilterDescriptor*>(
      filters.AddTokenFilter("A", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo()));
  auto* b = static_cast<TzkCategorySeparatorTokenFilterDescriptor*>(
      filters.AddTokenFilter("B", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo()));
  b->SetSeparatorCategories({1, 2, 3, 4, 5, 6, 7});
  // The two also differ in name and number, so equality here rests on neither.
  EXPECT_TRUE(a->IsEqual(*b));
}

// The bit array token index has two indexes behind it in the token indices; removing it must take
// both along and leave unrelated ones alone.
TEST_F(FulltextDescriptorTest, RemovingABitArrayTokenIndexRemovesItsIndexes) {
  TzkDataDictionary d;
  BuildTable(d);
  TzkFulltextDescriptor& ft = AddFulltext(d);
  TzkTokenIndicesDescriptor* indices = ft.SetIndicesDescriptor();
  indices->AddIndex("Text$Bits", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  indices->AddIndex("Text$Bits$Reverse", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  // Has the same key class as the other two but a name outside the "Text$Bits" pattern, so it
  // shows that removal goes by name and not by class.
  indices->AddIndex("Other", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  TzkTokenIndexHubDescriptor& hub = ft.AddFulltextIndex("Text")->GetTokenIndexHub();
  // Under the full-text index "Text" this name leads to "Text$Bits" and "Text$Bits$Reverse", the
  // two indexes that must disappear with it.
  hub.AddTokenIndex("Bits");
  hub.RemoveTokenIndex(0);
  EXPECT_EQ(indices->GetIndexCount(), 1);
  EXPECT_EQ(indices->GetIndex(0)->GetName(), "Other");
}

TEST_F(FulltextDescriptorTest, ChangesRefuseAReadOnlyDictionary) {
  TzkDataDictionary d;
  TzkFulltextDescriptor& ft = BuildEveryClass(d);
  // Set after the tree is built, because the build itself makes the kinds of change that are
  // refused from here on.
  d.SetReadOnly(true);
  TzkFulltextIndexDescriptor* text = ft.GetFulltextIndex(0);
  // Tries a change at each level, from the descriptor down to the three hubs of an index, so a
  // level that skips the check is found by its own line.
  ExpectEngineError(15500, [&] { ft.AddFulltextIndex("More"); });
  ExpectEngineError(15500, [&] { ft.SetBlobDescriptor(); });
  ExpectEngineError(15500, [&] { ft.SetIndicesDescriptor(); });
  ExpectEngineError(15500, [&] { text->GetTokenFilterHub().AddTokenFilter("X"); });
  ExpectEngineError(15500, [&] { text->GetTokenExtractorHub().AddTokenExtractor("X"); });
  ExpectEngineError(15500, [&] { text->GetTokenIndexHub().AddTokenIndex("X"); });
  // Lifted again before the dictionary is destroyed at the end of the test.
  d.SetReadOnly(false);
}

}  // namespace
