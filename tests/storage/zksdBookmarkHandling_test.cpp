/*
 * Checks the byte form in which an index path saves its place: writing it, restoring it, refusing
 * a changed one, ordering two of them and reading the value out. The fixture fills one unique
 * index, PathAt puts a path on an entry and moves it to a position, and BookmarkOf turns that path
 * into bytes. The bytes start with a hash over everything from byte 4 on, then hold the index
 * number at 4, the position at 8 and the key length at 20. The last test leaves bookmarks aside
 * and walks one path through its states.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zkllTypes.h"
#include "zkllUtils.h"
#include "zkseIndexTestSupport.h"

namespace {

// Index 1: unique over A; entries A = 1..5 with RefNr = 10 x A.
class Bookmarks : public IndexTest {
 protected:
  void SetUp() override {
    AddCompIndex("A", zkDuplicatesNone, {fieldA_});
    CreateEngine();
    // The RefNr and A differ in every record, 10 to 50 against 1 to 5, so a test that gets one in
    // place of the other fails.
    for (int32_t a = 1; a <= 5; ++a) ASSERT_EQ(InsertRecord(10 * a, Record(a)), 0u);
  }
  TzkBaseIndexEngine& Index() { return *Engine().GetIndexEngine(1); }

  // A path on the entry with A, then moved to `position`.
  std::unique_ptr<TzkBaseIndexPath> PathAt(int32_t a, uint8_t position) {
    auto path = Index().CreatePath();
    const TzkBytes key = KeyOf(1, a);
    EXPECT_TRUE(Index().FindKey(&Tx(), key.data(), nullptr, zkFindFirstEqual, *path, 0, 0, 0));
    // zkPathOnRecord has no case of its own: FindKey has already left the path there.
    switch (position) {
      case zkPathBOF:
        path->SetToBOF();
        break;
      case zkPathEOF:
        path->SetToEOF();
        break;
      case zkPathCrackBefore:
        path->SetToCrackBefore();
        break;
      case zkPathCrackAfter:
        path->SetToCrackAfter();
        break;
      default:
        break;
    }
    return path;
  }
  std::vector<uint8_t> BookmarkOf(const TzkBaseIndexPath& path) {
    // The path itself gives the size, because a path on an index needs 24 bytes plus the key
    // length and one without an index just 24.
    std::vector<uint8_t> b(static_cast<size_t>(path.GetBookmarkSize()));
    EXPECT_EQ(path.GetBookmark(b.data(), static_cast<int32_t>(b.size())), 0u);
    return b;
  }
  int32_t Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // 99 is none of the results -1, 0 and 1, so a call that leaves the result unset cannot pass
    // for a comparison.
    int32_t result = 99;
    EXPECT_EQ(Index().CreatePath()->CompareBookmarks(a.data(), b.data(), result, static_cast<int32_t>(a.size())), 0u);
    return result;
  }
};

TEST_F(Bookmarks, RoundTripEveryPosition) {
  const int32_t size = Index().CreatePath()->GetBookmarkSize();
  EXPECT_EQ(size, 24 + Index().KeyEngine().GetKeyLength());
  for (uint8_t position = zkPathBOF; position <= zkPathEOF; ++position) {
    SCOPED_TRACE(int(position));
    auto path = PathAt(3, position);
    // MarkDeleted moves the path from the record to zkPathCrackBefore, so the loop variable no
    // longer tells where it stands. That is why the checks below compare with path->Position() and
    // not with position.
    if (position == zkPathOnRecord) path->MarkDeleted();
    const std::vector<uint8_t> b = BookmarkOf(*path);
    EXPECT_EQ(zkLoadLEInt32(b.data() + 4), 1);  // the index number
    EXPECT_EQ(b[8], path->Position());
    EXPECT_EQ(zkLoadLEInt32(b.data() + 20), Index().KeyEngine().GetKeyLength());
    auto restored = Index().CreatePath();
    ASSERT_EQ(restored->SetToBookmark(b.data(), size), 0u);
    EXPECT_EQ(restored->Position(), path->Position());
    EXPECT_EQ(restored->RefNr(), path->RefNr());
    EXPECT_EQ(restored->IsDeleted(), path->IsDeleted());
    EXPECT_EQ(restored->KeyValid(), path->KeyValid());
    if (path->KeyValid()) {
      EXPECT_EQ(std::memcmp(restored->Key(), path->Key(), Index().KeyEngine().GetKeyLength()), 0);
    }
    // The restored path finds its place again.
    if (restored->IsOnRecord()) {
      auto next = restored->Clone();
      ASSERT_TRUE(Index().NextKey(&Tx(), *next, nullptr));
      EXPECT_EQ(next->RefNr(), 40);
    }
  }
}

TEST_F(Bookmarks, FlippingAnyByteIsRefused) {
  const std::vector<uint8_t> good = BookmarkOf(*PathAt(2, zkPathOnRecord));
  ASSERT_EQ(Index().CreatePath()->CheckBookmark(good.data(), static_cast<int32_t>(good.size())), 0u);
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all eight bits. A flip in bytes 0 to 3
    // alters the stored hash, one further on alters the bytes it is computed over.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= flip;
      EXPECT_EQ(Index().CreatePath()->CheckBookmark(bad.data(), static_cast<int32_t>(bad.size())),
                zkErrBookmarkMismatch)
          << "byte " << i;
    }
  }
  // A position above 5 is refused even with a matching checksum.
  std::vector<uint8_t> bad = good;
  bad[8] = 6;
  // The hash has to be computed after byte 8 was changed. It then agrees with the content again,
  // and the position 6 alone is left as a reason to refuse.
  zkStoreLE32(bad.data(), zkHashBytes(bad.data() + 4, bad.size() - 4));
  EXPECT_EQ(Index().CreatePath()->CheckBookmark(bad.data(), static_cast<int32_t>(bad.size())), zkErrBookmarkMismatch);
  // Another index's bookmark, a short buffer, no bookmark at all.
  const std::vector<uint8_t> other = BookmarkOf(*Engine().GetIndexEngine(0)->CreatePath());
  EXPECT_EQ(Index().CreatePath()->CheckBookmark(other.data(), static_cast<int32_t>(other.size())),
            zkErrBookmarkMismatch);
  EXPECT_EQ(Index().CreatePath()->CheckBookmark(good.data(), static_cast<int32_t>(good.size()) - 1),
            zkErrBookmarkMismatch);
  EXPECT_EQ(Index().CreatePath()->CheckBookmark(nullptr, 100), zkErrBookmarkMismatch);
  std::vector<uint8_t> small(10);
  EXPECT_EQ(Index().CreatePath()->GetBookmark(small.data(), 10), zkErrInvalidParameter);
}

TEST_F(Bookmarks, TheSequentialAccessBookmarkHasNoKey) {
  auto path = TzkBaseIndexPath::CreateEmpty();
  EXPECT_EQ(path->GetBookmarkSize(), 24);
  ASSERT_EQ(path->SetToRecord(Record(1).data(), 77), 0u);
  const std::vector<uint8_t> b = BookmarkOf(*path);
  EXPECT_EQ(zkLoadLEInt32(b.data() + 4), -1);
  EXPECT_EQ(zkLoadLEInt32(b.data() + 20), 0);
  TzkVariant value;
  ASSERT_EQ(path->GetBookmarkValue(b.data(), 24, value), 0u);
  // With no key to return, the value is the RefNr.
  EXPECT_EQ(value.AsInt64(), 77);
  // The size is checked before any field is read.
  std::vector<uint8_t> tiny(b.begin(), b.begin() + 8);
  EXPECT_EQ(path->CheckBookmark(tiny.data(), 8), zkErrBookmarkMismatch);
}

TEST_F(Bookmarks, CompareOrdersBofRecordsByKeyAndRefNrThenCracksAndEof) {
  const auto bof = BookmarkOf(*PathAt(1, zkPathBOF));
  const auto eof = BookmarkOf(*PathAt(1, zkPathEOF));
  const auto two = BookmarkOf(*PathAt(2, zkPathOnRecord));
  const auto twoBefore = BookmarkOf(*PathAt(2, zkPathCrackBefore));
  const auto twoAfter = BookmarkOf(*PathAt(2, zkPathCrackAfter));
  const auto three = BookmarkOf(*PathAt(3, zkPathOnRecord));
  // The three bookmarks around entry 2 share the key 2 and the RefNr 20, so just their position
  // can order them. The loops compare every pair in both directions and each bookmark with itself,
  // 36 comparisons in all.
  const std::vector<std::vector<uint8_t>> ordered = {bof, twoBefore, two, twoAfter, three, eof};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const int32_t expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(ordered[i], ordered[j]), expected) << i << " vs " << j;
    }
  }
  // Position 0 cannot be compared.
  const auto none = BookmarkOf(*Index().CreatePath());
  int32_t result = 0;
  EXPECT_EQ(Index().CreatePath()->CompareBookmarks(none.data(), two.data(), result, static_cast<int32_t>(two.size())),
            zkErrBookmarkMismatch);
}

TEST_F(Bookmarks, TheValueIsTheKeyOrNullAtTheEnds) {
  TzkVariant value;
  const auto eof = BookmarkOf(*PathAt(1, zkPathEOF));
  ASSERT_EQ(Index().CreatePath()->GetBookmarkValue(eof.data(), static_cast<int32_t>(eof.size()), value), 0u);
  EXPECT_TRUE(value.IsNull());
  const auto four = BookmarkOf(*PathAt(4, zkPathOnRecord));
  ASSERT_EQ(Index().CreatePath()->GetBookmarkValue(four.data(), static_cast<int32_t>(four.size()), value), 0u);
  // On an index the value is the key 4, not the entry's RefNr 40.
  EXPECT_EQ(value.AsInt64(), 4);
}

TEST_F(Bookmarks, PathStatesAndStatus) {
  auto path = Index().CreatePath();
  EXPECT_EQ(path->GetRecordStatus(), zkErrNoCurrentRecord);
  path->SetToBOF();
  EXPECT_EQ(path->GetRecordStatus(), zkErrBeginOfTable);
  path->SetToCrackBefore();  // only from 2, 3 and 4
  EXPECT_TRUE(path->IsBOF());
  path->SetToEOF();
  EXPECT_EQ(path->GetRecordStatus(), zkErrEndOfTable);
  // No record: the path stands on the RefNr without a key.
  ASSERT_EQ(path->SetToRecord(nullptr, 30), 0u);
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_FALSE(path->KeyValid());
  EXPECT_EQ(path->GetRecordStatus(), 0u);
  path->MarkDeleted();
  EXPECT_EQ(path->GetRecordStatus(), zkErrKeyOrRecordDeleted);
  // The deleted path no longer stands on a record, yet it keeps its RefNr 30, as the copy below
  // shows.
  EXPECT_EQ(path->Position(), zkPathCrackBefore);
  // Assign copies a path of the same engine; another engine refuses.
  auto copy = Index().CreatePath();
  copy->Assign(path.get());
  EXPECT_EQ(copy->RefNr(), 30);
  EXPECT_TRUE(copy->IsDeleted());
  auto foreign = Engine().GetIndexEngine(0)->CreatePath();
  // The foreign path comes from index 0 of the same table, so even a neighbouring index counts as
  // another engine.
  EXPECT_THROW(copy->Assign(foreign.get()), EConvertError);
}

}  // namespace
