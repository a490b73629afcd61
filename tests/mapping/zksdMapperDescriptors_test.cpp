// Mapper descriptors: the stream form (golden bytes), round trips and
// clones of nested trees, the default mapping by name, lookups and the
// errors of damaged streams.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zkllStreams.h"
#include "zksdMappingTestUtils.h"
#include "zksdRecordMapperDescriptor.h"
#include "zksdTableMapperDescriptor.h"

using namespace zkmaptest;

namespace {

// Takes integers so that characters and values such as 0xFF can be mixed in one list without
// casts. Only the low eight bits of a value are kept.
TBytes Bytes(std::initializer_list<int> values) {
  TBytes b;
  for (int v : values) b.push_back(static_cast<uint8_t>(v));
  return b;
}
// The two arguments must be different vectors: inserting a vector's own range into itself is
// undefined.
void Append(TBytes& b, const TBytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// The stream form of a class name: tag 7, one length byte, then the characters without a
// terminator. The single length byte limits names to 255 characters.
TBytes Ident(std::string_view name) {
  TBytes b{7, static_cast<uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  return b;
}
// The same layout with tag 6, used for field names and action names. An empty text is the two
// bytes 6 and 0.
TBytes Str(std::string_view text) {
  TBytes b{6, static_cast<uint8_t>(text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Runs the callback on a writer over a memory stream and returns what was written. The writer is
// flushed and destroyed before the size is taken, since bytes still in its buffer would be missing
// from the result.
template <class F>
TBytes Written(F&& write) {
  TzkMemoryStream stream;
  {
    TzkWriter writer(stream);
    write(writer);
    writer.FlushBuffer();
  }
  TBytes b(static_cast<size_t>(stream.GetSize()));
  // Writing left the position at the end, so it goes back to the start before the bytes are read.
  stream.SetPosition(0);
  stream.ReadBuffer(b.data(), static_cast<int64_t>(b.size()));
  return b;
}

// A reader over bytes; the stream lives as long as the reader.
struct TByteReader {
  // The member order matters: the stream is declared first and so is constructed before the reader
  // that uses it, and destroyed after it.
  explicit TByteReader(const TBytes& bytes) : stream(bytes.data(), static_cast<int64_t>(bytes.size())), reader(stream) {}
  TzkStaticMemoryStream stream;
  TzkReader reader;
};

// Reads the class name first and lets the factory create the matching descriptor, so the result
// may be of a derived class. The caller owns the tree, which outlives the reader. Damaged input
// leaves as an exception.
std::unique_ptr<TzkBaseTableMapperDescriptor> ReadTable(const TBytes& bytes) {
  TByteReader r(bytes);
  return TzkBaseTableMapperDescriptor::CreateFromReader(r.reader);
}

// Root "." with two field mappers, a nested "Child" with one and a nested
// "Grand" below it (an inner base descriptor without record mapper).
std::unique_ptr<TzkTableMapperDescriptor> SampleTree() {
  auto root = std::make_unique<TzkTableMapperDescriptor>();
  // The cast holds because the class requested in the same call is the one cast to.
  auto* rec = static_cast<TzkRecordMapperDescriptor*>(root->SetRecordMapper(TzkRecordMapperDescriptor::StaticClassInfo()));
  rec->AddFieldMapper("Name", "FullName", nullptr, dlaBestFit)->SetUseDefault(true);
  // The empty source name describes a target field that has no source.
  rec->AddFieldMapper("", "Added", nullptr, dlaNull);
  // False is the opposite of what a new record mapper holds, so a copy that dropped the flag would
  // compare unequal.
  rec->SetDefaultUnmapped(false);
  auto* child = root->AddTable("Child", &TzkTableMapperDescriptor::StaticClassInfo());
  child->SetTargetTableName("NewChild");
  auto* childRec =
      static_cast<TzkRecordMapperDescriptor*>(child->SetRecordMapper(TzkRecordMapperDescriptor::StaticClassInfo()));
  childRec->AddFieldMapper("Qty", "Qty", nullptr, dlaFail);
  // Without a class info the nested table becomes a plain base descriptor, which puts both table
  // classes into one tree.
  child->AddTable("Grand", nullptr);
  return root;
}

}  // namespace

TEST(MapperDescriptors, NewTableDescriptorGoldenBytes) {
  TzkTableMapperDescriptor table;
  EXPECT_EQ(table.GetSourceTableName(), ".");
  EXPECT_EQ(table.GetTargetTableName(), ".");
  EXPECT_EQ(table.GetRecordMapperDescriptor(), nullptr);
  TBytes expected = Ident("TzkTableMapperDescriptor");
  // In order: integer 1 as the format (tag 2 and one byte), the source and target names ".", 8 for
  // the absent record mapper, the nested count 0, and a last integer 1 that belongs to the derived
  // class. The base class further down writes the same without that last integer.
  Append(expected, Bytes({2, 1, 6, 1, '.', 6, 1, '.', 8, 2, 0, 2, 1}));
  EXPECT_EQ(Hex(Written([&](TzkWriter& w) { table.WriteWithClassName(w, zkEngineVersion); })), Hex(expected));

  // The hand-made bytes are read, not the written ones, so reader and writer are each held to the
  // format and cannot drift together.
  auto read = ReadTable(expected);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ClassName(), "TzkTableMapperDescriptor");
  EXPECT_TRUE(read->IsEqual(table));

  TzkBaseTableMapperDescriptor base;
  TBytes baseExpected = Ident("TzkBaseTableMapperDescriptor");
  Append(baseExpected, Bytes({2, 1, 6, 1, '.', 6, 1, '.', 8, 2, 0}));
  EXPECT_EQ(Hex(Written([&](TzkWriter& w) { base.WriteWithClassName(w, zkEngineVersion); })), Hex(baseExpected));
}

TEST(MapperDescriptors, FieldAndRecordMapperGoldenBytes) {
  TzkRecordMapperDescriptor record;
  record.AddFieldMapper("Src", "Dst", nullptr, dlaBestFit)->SetUseDefault(true);
  record.AddFieldMapper("", "A", nullptr, dlaNull);

  TBytes field = Ident("TzkFieldMapperDescriptor");
  Append(field, Str("Src"));
  Append(field, Str("Dst"));
  Append(field, Str("dlaBestFit"));
  // The format integer 1, then 9, the true value of the use-default flag. The mapper for "A" below
  // has the flag unset and ends in 8.
  Append(field, Bytes({2, 1, 9}));
  // Index 1 although this mapper was added first: the list is ordered by target name, and "A"
  // comes before "Dst".
  EXPECT_EQ(Hex(Written([&](TzkWriter& w) { record.GetItem(1)->WriteWithClassName(w, zkEngineVersion); })),
            Hex(field));

  TBytes expected = Ident("TzkRecordMapperDescriptor");
  // After the format integer 1, the byte 1 opens the list of field mappers. The 0 near the end
  // closes it, so no count is written, and the final 9 is the flag for unmapped fields, true in a
  // new record mapper.
  Append(expected, Bytes({2, 1, 1}));
  Append(expected, Ident("TzkFieldMapperDescriptor"));  // "A" sorts first
  Append(expected, Str(""));
  Append(expected, Str("A"));
  Append(expected, Str("dlaNull"));
  Append(expected, Bytes({2, 1, 8}));
  Append(expected, field);
  Append(expected, Bytes({0, 9}));
  EXPECT_EQ(Hex(Written([&](TzkWriter& w) { record.WriteWithClassName(w, zkEngineVersion); })), Hex(expected));

  TByteReader r(expected);
  auto read = TzkBaseRecordMapperDescriptor::CreateFromReader(r.reader);
  EXPECT_TRUE(read->IsEqual(record));
}

TEST(MapperDescriptors, ActionNames) {
  for (TzkDataLossAction a : {dlaFail, dlaNull, dlaBestFit}) {
    EXPECT_EQ(zkDataLossActionFromName(zkDataLossActionName(a)), a);
  }
  // Names are matched without regard to case, and an unknown name gives the invalid action instead
  // of raising.
  EXPECT_EQ(zkDataLossActionFromName("DLABESTFIT"), dlaBestFit);
  EXPECT_EQ(zkDataLossActionFromName("dlaIgnore"), zkInvalidDataLossAction);

  // An unknown name reads as the invalid action, which never asks for best
  // fit, and is written back as an empty name.
  TBytes bytes = Ident("TzkFieldMapperDescriptor");
  Append(bytes, Str("S"));
  Append(bytes, Str("T"));
  Append(bytes, Str("dlaSomething"));
  Append(bytes, Bytes({2, 1, 8}));
  TByteReader r(bytes);
  auto d = TzkFieldMapperDescriptor::CreateFromReader(r.reader);
  EXPECT_EQ(d->GetDataLossAction(), zkInvalidDataLossAction);
  EXPECT_FALSE(d->IsBestFit());
  EXPECT_FALSE(zkMapperBestFit(d.get()));
  // The empty name written here must again read as the invalid action. The state survives further
  // round trips, although the text "dlaSomething" itself is lost.
  TBytes rewritten = Written([&](TzkWriter& w) { d->WriteWithClassName(w, zkEngineVersion); });
  TByteReader again(rewritten);
  EXPECT_EQ(TzkFieldMapperDescriptor::CreateFromReader(again.reader)->GetDataLossAction(), zkInvalidDataLossAction);
}

TEST(MapperDescriptors, RoundTripAndCloneOfNestedTree) {
  auto root = SampleTree();
  auto copy = root->Clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ClassName(), "TzkTableMapperDescriptor");
  EXPECT_TRUE(copy->IsEqual(*root));
  EXPECT_EQ(copy->GetParent(), nullptr);
  ASSERT_EQ(copy->GetTableCount(), 1);
  TzkBaseTableMapperDescriptor* child = copy->GetTable(0);
  // The parent links must lead into the copy. A link still pointing into the original would dangle
  // once that tree is gone.
  EXPECT_EQ(child->GetParent(), copy.get());
  EXPECT_EQ(child->GetSourceTableName(), "Child");
  EXPECT_EQ(child->GetTargetTableName(), "NewChild");
  ASSERT_EQ(child->GetTableCount(), 1);
  EXPECT_EQ(child->GetTable(0)->GetParent(), child);
  // The nested table keeps its own class, because class names travel with the nested descriptors
  // as well as with the root.
  EXPECT_EQ(child->GetTable(0)->ClassName(), "TzkBaseTableMapperDescriptor");
  auto* rec = static_cast<TzkRecordMapperDescriptor*>(copy->GetRecordMapperDescriptor());
  ASSERT_EQ(rec->GetCount(), 2);
  EXPECT_FALSE(rec->GetDefaultUnmapped());
  EXPECT_EQ(rec->FindFieldMapper("fullname")->GetSourceFieldName(), "Name");
  EXPECT_TRUE(rec->FindFieldMapper("FULLNAME")->GetUseDefault());

  // A change in the copy is not a change in the original.
  rec->FindFieldMapper("Added")->SetDataLossAction(dlaBestFit);
  EXPECT_FALSE(copy->IsEqual(*root));
}

TEST(MapperDescriptors, TableNamesTravelAsUtf8WhenNotAscii) {
  TzkTableMapperDescriptor table;
  // Split in two because "e" is a hex digit and would otherwise join the escape. Byte DF is the
  // sharp s of code page 1252.
  table.SetSourceTableName("Stra\xDF" "e");  // code page 1252
  table.SetTargetTableName("Plain");
  const TBytes bytes = Written([&](TzkWriter& w) { table.SaveToWriter(w, zkEngineVersion); });
  // Tag 20 with a four-byte length marks a UTF-8 text. The six characters of the name take 7
  // bytes, since DF becomes C3 9F. The search ignores the position, so only the form of the name
  // is pinned here.
  const TBytes utf8 = Bytes({20, 7, 0, 0, 0, 'S', 't', 'r', 'a', 0xC3, 0x9F, 'e'});
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), utf8.begin(), utf8.end()), bytes.end()) << Hex(bytes);
  auto copy = table.Clone();
  EXPECT_EQ(copy->GetSourceTableName(), "Stra\xDF" "e");
  EXPECT_EQ(copy->GetTargetTableName(), "Plain");
}

TEST(MapperDescriptors, DefaultMappingByName) {
  TzkDataDictionary source;
  TzkDataDictionary target;
  // The two dictionaries share one field and one nested table, whose names differ only in case.
  // The others have a partner on neither side and must not appear in the mapping.
  source.GetFieldsDescriptor()->AddField("Name", "", nullptr, zktNullString, 20, 0, false);
  source.GetFieldsDescriptor()->AddField("CITY", "", nullptr, zktNullString, 20, 0, false);
  target.GetFieldsDescriptor()->AddField("city", "", nullptr, zktNullString, 30, 0, false);
  target.GetFieldsDescriptor()->AddField("Zip", "", nullptr, zktNullString, 10, 0, false);
  TzkTablesDescriptor& sourceTables = *source.GetTablesDescriptor();
  TzkTablesDescriptor& targetTables = *target.GetTablesDescriptor();
  sourceTables.AddTable("Lines")->GetFieldsDescriptor()->AddField("Qty", "", nullptr, zktInt32, 0, 0, false);
  sourceTables.AddTable("Notes");
  targetTables.AddTable("lines")->GetFieldsDescriptor()->AddField("QTY", "", nullptr, zktInt64, 0, 0, false);
  targetTables.AddTable("Other");

  TzkTableMapperDescriptor mapping;
  mapping.BuildDefaultMapping(source, target, dlaFail);
  // The cast relies on BuildDefaultMapping having created a record mapper of this class.
  auto* rec = static_cast<TzkRecordMapperDescriptor*>(mapping.GetRecordMapperDescriptor());
  ASSERT_EQ(rec->GetCount(), 1);
  // Each side keeps the spelling of its own dictionary: "CITY" from the source, "city" from the
  // target.
  EXPECT_EQ(rec->GetItem(0)->GetSourceFieldName(), "CITY");
  EXPECT_EQ(rec->GetItem(0)->GetTargetFieldName(), "city");
  EXPECT_EQ(rec->GetItem(0)->GetDataLossAction(), dlaFail);
  EXPECT_FALSE(rec->GetItem(0)->GetUseDefault());
  EXPECT_TRUE(rec->GetDefaultUnmapped());

  ASSERT_EQ(mapping.GetTableCount(), 1);
  TzkBaseTableMapperDescriptor* lines = mapping.GetTable(0);
  EXPECT_EQ(lines->GetSourceTableName(), "Lines");
  // A matched nested table gets "." as its target name, not the "lines" found in the target
  // dictionary.
  EXPECT_EQ(lines->GetTargetTableName(), ".");
  EXPECT_EQ(lines->GetParent(), &mapping);
  auto* linesRec = static_cast<TzkRecordMapperDescriptor*>(lines->GetRecordMapperDescriptor());
  ASSERT_EQ(linesRec->GetCount(), 1);
  // Qty is Int32 in the source and Int64 in the target and is mapped all the same: names decide,
  // not types.
  EXPECT_EQ(linesRec->GetItem(0)->GetSourceFieldName(), "Qty");
  EXPECT_EQ(linesRec->GetItem(0)->GetTargetFieldName(), "QTY");
}

TEST(MapperDescriptors, FieldMappersByTargetName) {
  TzkRecordMapperDescriptor record;
  record.AddFieldMapper("B", "Beta", nullptr, dlaFail);
  record.AddFieldMapper("A", "alpha", nullptr, dlaFail);
  record.AddFieldMapper("G", "Gamma", nullptr, dlaFail);
  ASSERT_EQ(record.GetCount(), 3);
  // Added as Beta, alpha, Gamma and listed as alpha, Beta, Gamma: the order follows the target
  // name without regard to case, so an index is not the order of adding and can shift with each
  // change.
  EXPECT_EQ(record.GetItem(0)->GetTargetFieldName(), "alpha");
  EXPECT_EQ(record.GetItem(2)->GetTargetFieldName(), "Gamma");

  // A second descriptor for a target field is refused and nothing changes.
  EXPECT_THROW(record.AddFieldMapper("X", "BETA", nullptr, dlaFail), EStringListError);
  EXPECT_EQ(record.GetCount(), 3);
  EXPECT_EQ(record.FindFieldMapper("beta")->GetSourceFieldName(), "B");

  // Renamed column: the descriptor of the target field is replaced.
  TzkFieldMapperDescriptor* replaced = record.ReplaceFieldMapper("OldBeta", "Beta", nullptr, dlaBestFit);
  // Replacing keeps the count at 3 because a mapper for "Beta" existed. The same call for "Delta"
  // finds none and adds one.
  EXPECT_EQ(record.GetCount(), 3);
  EXPECT_EQ(record.FindFieldMapper("Beta"), replaced);
  EXPECT_EQ(replaced->GetSourceFieldName(), "OldBeta");
  record.ReplaceFieldMapper("D", "Delta", nullptr, dlaFail);  // new target: added
  EXPECT_EQ(record.GetCount(), 4);
  // Deleting takes an index, so the name is looked up immediately before. Three mappers remain at
  // 0 to 2, which makes 3 the first invalid index below.
  record.DeleteFieldMapper(record.IndexOfFieldMapper("ALPHA"));
  EXPECT_EQ(record.IndexOfFieldMapper("alpha"), -1);
  EXPECT_THROW(record.GetItem(3), EListError);
}

TEST(MapperDescriptors, DuplicateNestedTable) {
  TzkTableMapperDescriptor table;
  table.AddTable("Child", nullptr);
  ExpectEngineError(10009, [&] { table.AddTable("CHILD", nullptr); }, "Duplicated table name: CHILD");
  // The refused table must not stay behind half added: the count is still 1 and the lookup finds
  // the first "Child".
  EXPECT_EQ(table.GetTableCount(), 1);
  EXPECT_EQ(table.IndexOfTable("child"), 0);
  EXPECT_EQ(table.IndexOfTable("Other"), -1);
}

TEST(MapperDescriptors, DamagedStreams) {
  const TBytes good = Written([](TzkWriter& w) { SampleTree()->WriteWithClassName(w, zkEngineVersion); });
  // The undamaged stream has to read, otherwise the errors below would prove nothing about the
  // edits.
  ASSERT_NE(ReadTable(good), nullptr);

  // Exchanges the first occurrence of a byte pattern in a fresh copy of the good stream, so one
  // case does not affect the next. The pattern must occur in the stream. Both patterns may differ
  // in length, and the insertion uses the iterator returned by erase because the old one is no
  // longer valid.
  auto replaced = [&](const TBytes& from, const TBytes& to) {
    TBytes b = good;
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(it, b.end());
    it = b.erase(it, it + static_cast<ptrdiff_t>(from.size()));
    b.insert(it, to.begin(), to.end());
    return b;
  };
  TBytes unknownTable = Ident("TzkOtherTableMapperDescriptor");
  TBytes unknownRecord = Ident("TzkOtherRecordMapperDescriptor");
  TBytes unknownField = Ident("TzkOtherFieldMapperDescriptor");

  // Format integers: the table's leading one, the record's, a field's.
  ExpectEngineError(15498, [&] { ReadTable(replaced(Bytes({2, 1, 6, 1, '.'}), Bytes({2, 2, 6, 1, '.'}))); },
                    "Incompatible stream.");
  // The class name is part of the pattern because the bytes 2, 1 alone occur earlier, in the head
  // of the root table.
  TBytes recordHead = Ident("TzkRecordMapperDescriptor");
  Append(recordHead, Bytes({2, 1}));
  TBytes recordBad = Ident("TzkRecordMapperDescriptor");
  Append(recordBad, Bytes({2, 7}));
  ExpectEngineError(15498, [&] { ReadTable(replaced(recordHead, recordBad)); });
  ExpectEngineError(15498, [&] { ReadTable(replaced(Bytes({'t', 2, 1, 9}), Bytes({'t', 2, 0, 9}))); });
  // The trailing integer of TzkTableMapperDescriptor.
  TBytes badTail = good;
  // The root's own trailing integer is the last byte of the stream, since its nested tables are
  // written before it.
  badTail.back() = 3;
  ExpectEngineError(15498, [&] { ReadTable(badTail); });

  // Unknown class names of each family.
  ExpectEngineError(15499, [&] { ReadTable(replaced(Ident("TzkTableMapperDescriptor"), unknownTable)); },
                    "TableMapperDescriptor class is not supported: TzkOtherTableMapperDescriptor");
  ExpectEngineError(15499, [&] { ReadTable(replaced(Ident("TzkRecordMapperDescriptor"), unknownRecord)); },
                    "RecordMapperDescriptor class is not supported: TzkOtherRecordMapperDescriptor");
  ExpectEngineError(15499, [&] { ReadTable(replaced(Ident("TzkFieldMapperDescriptor"), unknownField)); },
                    "FieldMapperDescriptor class is not supported: TzkOtherFieldMapperDescriptor");
  // The base record mapper class is not registered.
  ExpectEngineError(15499, [&] { ReadTable(replaced(recordHead, [] {
                                             // The format integer stays valid, so the class name
                                             // is the only thing that can be refused.
                                             TBytes b = Ident("TzkBaseRecordMapperDescriptor");
                                             Append(b, Bytes({2, 1}));
                                             return b;
                                           }())); });

  // A truncated stream is a read error, never a crash.
  for (size_t cut = 1; cut < good.size(); cut += 7) {
    // Tries every seventh prefix. None can be a complete tree, because the last byte of the full
    // stream is a required integer.
    EXPECT_ANY_THROW(ReadTable(TBytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut))));
  }
}

TEST(MapperDescriptors, NestedCountIsValidated) {
  // Builds a base table whose nested count is given as raw bytes, tag included, so counts of
  // different widths can be tried. Tag 2 is a signed byte and tag 4 a signed little-endian 32-bit
  // value. No nested tables follow, so a count accepted unchecked would drive the reader past the
  // end.
  auto withCount = [](std::initializer_list<int> countBytes) {
    TBytes b = Ident("TzkBaseTableMapperDescriptor");
    Append(b, Bytes({2, 1, 6, 1, '.', 6, 1, '.', 8}));
    Append(b, Bytes(countBytes));
    return b;
  };
  ExpectEngineError(15498, [&] { ReadTable(withCount({2, 0xFF})); }, "Incompatible stream.");       // -1
  ExpectEngineError(15498, [&] { ReadTable(withCount({4, 0xFF, 0xFF, 0xFF, 0x7F})); });             // 2^31-1
  ExpectEngineError(15498, [&] { ReadTable(withCount({4, 0x00, 0x00, 0x00, 0x80})); });             // -2^31
  EXPECT_EQ(ReadTable(withCount({2, 0}))->GetTableCount(), 0);

  // Nesting beyond the limit is refused rather than exhausting the stack.
  TBytes deep;
  // The loop writes limit + 1 tables that each announce one nested table, and the table after it
  // closes the chain with a count of 0. The stream is complete and well formed, so its depth is
  // the only reason to refuse it.
  for (int i = 0; i <= zkMaxMapperNesting; ++i) {
    Append(deep, Ident("TzkBaseTableMapperDescriptor"));
    Append(deep, Bytes({2, 1, 6, 1, 'x', 6, 1, '.', 8, 2, 1}));
  }
  Append(deep, Ident("TzkBaseTableMapperDescriptor"));
  Append(deep, Bytes({2, 1, 6, 1, 'x', 6, 1, '.', 8, 2, 0}));
  ExpectEngineError(15498, [&] { ReadTable(deep); });
}

// Damaged streams of every kind (bytes flipped, cut, repeated) either read
// or raise; they never crash, loop or allocate from an unchecked count.
TEST(MapperDescriptors, MutatedStreamsReadOrRaise) {
  const TBytes good = Written([](TzkWriter& w) { SampleTree()->WriteWithClassName(w, zkEngineVersion); });
  // The fixed seed gives the same damaged streams on every run, since the standard defines the
  // output of this generator.
  std::mt19937 random(4102);
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    TBytes b = good;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The size is never 0 here: a cut keeps at least one byte and the other edits do not shrink
      // the stream. The remainder is therefore defined.
      const size_t at = random() % b.size();
      switch (random() % 3) {
        case 0:
          b[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          b.resize(at + 1);
          break;
        default: {
          // Repeats the first part of the stream. The part is copied out first because a vector
          // must not be given its own range to insert. The length less than doubles each time, so
          // four edits stay below 16 times the original.
          const TBytes prefix(b.begin(), b.begin() + static_cast<ptrdiff_t>(at));
          b.insert(b.begin() + static_cast<ptrdiff_t>(at), prefix.begin(), prefix.end());
          break;
        }
      }
    }
    // Exceptions derived from std::exception are an accepted outcome for a damaged stream.
    // Anything else thrown would fail the test.
    try {
      auto table = ReadTable(b);
      ++read;
      // Whatever was read writes and reads back to the same tree.
      EXPECT_TRUE(table->Clone()->IsEqual(*table));
    } catch (const std::exception&) {
    }
  }
  // At least one damaged stream must have been read, or the comparison of a tree with its clone
  // would never have run.
  EXPECT_GT(read, 0);
}
