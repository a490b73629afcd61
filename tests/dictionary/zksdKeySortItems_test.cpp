// Sort items of composite keys: compared with their items, keys order
// exactly as the key engine's full compare orders them, in every key
// field's direction, NULL order, case rule and locale, 7-bit texts or not.
#include "zksdKeySortItems.h"

#include <gtest/gtest.h>

#include <random>

#include "zksdKeyEngineTestUtils.h"

namespace {

// Reduces a compare result to -1, 0 or 1, because two compares can agree on the order and still
// return different magnitudes: -7 gives 0 - 1 = -1.
int Sign(int v) { return (v > 0) - (v < 0); }

// Appends one text field with its own locale, case rule, direction and NULL placement. Calls on
// one index must follow the key's field order, since an earlier field decides before a later one.
TzkKeyFieldDescriptor& AddCollated(TzkIndexDescriptor& index, int32_t field, int32_t lcid, bool ignoreCase,
                                   bool ascend, TzkNullBehaviour nulls) {
  auto* text = static_cast<TzkTextKeyFieldDescriptor*>(
      TKeyTable::CompKey(index).AddKeyField(field, &TzkExtTextKeyFieldDescriptor::StaticClassInfo()));
  text->AddLocaleDescriptor()->SetLocale(lcid);
  text->SetIgnoreCase(ignoreCase);
  text->SetAscend(ascend);
  text->SetNullBehaviour(nulls);
  return *text;
}

TEST(KeySortItems, OrderKeysAsTheFullCompare) {
  TKeyTable table;
  const int32_t t = table.AddField("T", zktNullString, 12);
  const int32_t w = table.AddField("W", zktWideString, 16);
  const int32_t s = table.AddField("S", zktShortString, 8);
  const int32_t i = table.AddField("I", zktInt32);
  // (T up, NULLs last; I), then (W down ignoring case; S in Czech, which
  // has no fast form; T down, NULLs first).
  TzkIndexDescriptor& first = table.AddIndex("First");
  AddCollated(first, t, 0x0409, false, true, nbBottom);
  TKeyTable::AddKeyField(first, i);
  TzkIndexDescriptor& second = table.AddIndex("Second");
  AddCollated(second, w, 0x0409, true, false, nbTop);
  AddCollated(second, s, 0x0405, false, true, nbTop);
  AddCollated(second, t, 0x0409, false, false, nbTop);

  // Pairs that differ only in case, hyphen or space, a control character and a byte above 7F. "ch"
  // stands beside "cz" and "h" because Czech sorts ch as a letter after h.
  const char* const texts[] = {"",      "a",     "A",    "ab",   "a b",  "a-b",  "co-op", "coop", "COOP",
                               "ch",    "cz",    "h",    "x\x01y", "xy",  "~",    "z9",    "Z9",   "\xE4pfel",
                               "apfel", "Apfel", "b_",   "b-",   "hello world"};
  // The fixed seed gives the same rows on each run, so the row numbers in a failure message can be
  // looked up again.
  std::mt19937 random(5);
  std::vector<TKeyTable::TRecord> records;
  // With 23 texts and 3 integers over 160 rows, many fields tie, and the later key fields get to
  // decide.
  for (int n = 0; n < 160; ++n) {
    TKeyTable::TRecord record = table.NewRecord();
    const auto pick = [&] { return std::string(texts[random() % std::size(texts)]); };
    // About one row in seven leaves the field as NewRecord made it, which supplies the NULLs for
    // the NULL placements.
    if (random() % 7 != 0) table.Set(record, t, Str(pick()));
    if (random() % 7 != 0) {
      const std::string text = pick();
      // Widens char by char: 7-bit texts keep their characters, and byte E4 becomes a code unit
      // above 7F whether char is signed or not.
      table.Set(record, w, WStr(std::u16string(text.begin(), text.end())));
    }
    // Cut to 7 characters for the field of size 8: "hello world" becomes "hello w".
    if (random() % 7 != 0) table.Set(record, s, Str(pick().substr(0, 7)));
    if (random() % 7 != 0) table.Set(record, i, TzkVariant::FromInteger(static_cast<int32_t>(random() % 3)));
    records.push_back(std::move(record));
  }
  for (TzkIndexDescriptor* index : {&first, &second}) {
    const std::unique_ptr<TzkBaseKeyEngine> engine = TzkBaseKeyEngine::CreateForDescriptor(*index->GetKeyDescriptor());
    const TzkKeySortItems items(*engine);
    // Both indexes hold collated text, so the items must count as useful; otherwise the loop below
    // could pass without testing them.
    ASSERT_TRUE(items.Useful()) << index->GetName();
    std::vector<std::vector<uint8_t>> keys;
    std::vector<std::vector<uint8_t>> itemBytes;
    for (const TKeyTable::TRecord& record : records) {
      keys.emplace_back(static_cast<size_t>(engine->GetKeyLength()));
      engine->InitKey(keys.back().data());
      ASSERT_EQ(engine->BuildKey(record.data(), keys.back().data(), true, 0), 0u);
      itemBytes.emplace_back();
      items.Append(keys.back().data(), itemBytes.back());
      itemBytes.back().push_back(0);  // an empty item still has an address
    }
    int unequal = 0;
    // Runs over all 160 * 160 ordered pairs, so each pair is compared both ways and each key also
    // with itself.
    for (size_t a = 0; a < keys.size(); ++a) {
      for (size_t b = 0; b < keys.size(); ++b) {
        const int expected = Sign(engine->CompareKeysFull(keys[a].data(), keys[b].data()));
        unequal += expected != 0;
        ASSERT_EQ(Sign(items.Compare(keys[a].data(), itemBytes[a].data(), keys[b].data(), itemBytes[b].data())),
                  expected)
            << index->GetName() << " rows " << a << ", " << b;
      }
    }
    // Guards against an empty success: if all keys came out equal, the checks above would pass
    // without proving any order.
    EXPECT_GT(unequal, 0);
  }
}

// A key engine without collated text fields makes empty items and compares
// as its full compare.
TEST(KeySortItems, KeysWithoutCollatedTextNeedNoItems) {
  TKeyTable table;
  const int32_t i = table.AddField("I", zktInt32);
  const int32_t n = table.AddField("N", zktNullString, 8);
  TzkIndexDescriptor& index = table.AddIndex("Plain");
  TKeyTable::AddKeyField(index, i);
  // The text field is added without AddCollated, so it gets no locale here.
  TKeyTable::AddKeyField(index, n, true);
  const std::unique_ptr<TzkBaseKeyEngine> engine = TzkBaseKeyEngine::CreateForDescriptor(*index.GetKeyDescriptor());
  const TzkKeySortItems items(*engine);
  EXPECT_FALSE(items.Useful());
  std::vector<uint8_t> item;
  std::vector<uint8_t> key(static_cast<size_t>(engine->GetKeyLength()));
  engine->InitKey(key.data());
  // The key is only initialised, not built from a record; what counts is that Append adds no
  // bytes.
  items.Append(key.data(), item);
  EXPECT_TRUE(item.empty());
}

}  // namespace
