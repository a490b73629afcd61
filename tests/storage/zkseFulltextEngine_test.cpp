// Full-text engines on a real table file: the tokenizer's cases, the
// exact-difference updates of main-index and bit-array token indexes
// checked against a model under random changes (segments on both sides of
// 524288, case variants, over-long words, surrogate pairs, NULLs), rolled
// back batches, reopening without reset, and file BLOBs that vanish.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zkllBde.h"
#include "zkllStreams.h"
#include "zkllTypes.h"
#include "zksdFulltextDescriptors.h"
#include "zksdKeyEngineToken.h"
#include "zkseFulltextEngine.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zkseIndexTestSupport.h"
#include "zksrBlobTestSupport.h"
#include "zksdStartup.h"
#include "zksrStorageTestSupport.h"
#include "zkTestSample.h"

namespace {

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- Tokenizer --------------------------------------------------------------------------

class FulltextFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { zkDictionaryStartup(); }
  void TearDown() override { zkDictionaryShutdown(); }
};

TEST_F(FulltextFilterTest, SeparatorsSplitWithTheDistancesOfTheFormat) {
  TzkDataDictionary d;
  d.GetFieldsDescriptor()->AddField("ID", "", nullptr, zktAutoInc, 0, 0, true);
  static_cast<TzkCompKeyDescriptor*>(d.EnsureIndicesDescriptor()->AddIndex("P", 0, zkDuplicatesNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  auto* ft = static_cast<TzkFulltextDescriptor*>(
      d.GetCustomDescsDescriptor()->AddCustomDescriptor("Fulltext", &TzkFulltextDescriptor::StaticClassInfo()));
  TzkTokenFilterHubDescriptor& hub = ft->AddFulltextIndex("T")->GetTokenFilterHub();
  auto* space = static_cast<TzkWideCharSeparatorTokenFilterDescriptor*>(hub.AddTokenFilter());
  struct TCase {
    const char* text;
    int32_t separatorDistance;
    std::vector<std::pair<std::string, int32_t>> expected;
  } const cases[] = {
      {"alpha beta", 1, {{"alpha", 0}, {"beta", 1}}},
      {"alpha beta", 3, {{"alpha", 0}, {"beta", 3}}},
      {" alpha beta", 3, {{"alpha", 3}, {"beta", 3}}},
      {"alpha   beta ", 1, {{"alpha", 0}, {"beta", 1}}},
      {"single", 5, {{"single", 0}}},
      {"   ", 1, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.text);
    space->SetSeparatorDistance(c.separatorDistance);
    std::vector<TzkToken> tokens{TzkToken{U(c.text), 0, 4}};
    zkApplyTokenFilters(hub, tokens);
    ASSERT_EQ(tokens.size(), c.expected.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].Text, U(c.expected[i].first));
      EXPECT_EQ(tokens[i].Distance, c.expected[i].second);
      EXPECT_EQ(tokens[i].Extractor, 4);
    }
  }
  // Category separators (default set: spaces and punctuation), then lower
  // case.
  hub.RemoveTokenFilter(0);
  hub.AddTokenFilter("Cat", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
  hub.AddTokenFilter("Low", &TzkLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
  std::vector<TzkToken> tokens{TzkToken{u"Hello, World. (Again)", 0, 0}};
  zkApplyTokenFilters(hub, tokens);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].Text, u"hello");
  EXPECT_EQ(tokens[1].Text, u"world");
  EXPECT_EQ(tokens[2].Text, u"again");
  // The case filters map ASCII and other tokens as the locale mapping does
  // (letters only: no separator cuts them).
  TzkTokenFilterHubDescriptor& upperHub = ft->AddFulltextIndex("U")->GetTokenFilterHub();
  upperHub.AddTokenFilter("Up", &TzkUppercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
  hub.RemoveTokenFilter(0);
  const std::u16string texts[] = {u"MiXeDAzaz09", u"\u00C4rger\u00E4RGER", u"\u0130stanbul\u0131", u"\U0001D400xY"};
  for (const auto& [filters, flags] : {std::pair{&hub, LCMAP_LOWERCASE}, {&upperHub, LCMAP_UPPERCASE}}) {
    for (const std::u16string& text : texts) {
      std::vector<TzkToken> one{TzkToken{text, 0, 0}};
      zkApplyTokenFilters(*filters, one);
      ASSERT_EQ(one.size(), 1u);
      EXPECT_EQ(one[0].Text, zkWideLCMapString(text, 0, flags));
    }
  }
}

// ---- Engines on a table -------------------------------------------------------------------

constexpr int32_t kMaxToken = 8;

// Records: Loc (Word32, the location), Text (NullString, code page of the
// default locale), Memo (BlobMemo); indexes: Loc (unique), Words (main-index
// token key); full-text index "FT" over Text and Memo with category
// separators and lower case; token indexes Main (-> Words) and Bits
// (forward and reverse, per field and combined, with the segment array).
class FulltextEngineTest : public TableFileTest, public IzkFulltextBlobSource {
 protected:
  struct TModelRecord {
    std::optional<uint32_t> Loc;
    std::optional<std::string> Text;
    std::optional<std::string> Memo;  // a file BLOB's content; nullopt: none
  };

  FulltextEngineTest() {
    zkDictionaryStartup();
  }
  ~FulltextEngineTest() override {
    cursor_.reset();
    table_.reset();
    indices_.reset();
    if (tx_) tx_->Rollback();
    tx_.reset();
    zkDictionaryShutdown();
  }

  // `fieldTypes`: a second full-text index "F2" (no token indexes) reads
  // a ShortString of 5, a WideString of 4 and a NullString of 6 in code
  // page 1252.
  void Build(bool includeLocation, int32_t locale, bool fieldTypes = false) {
    TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    loc_ = f.AddField("Loc", "", nullptr, zktWord32, 0, 0, false)->GetFieldNumber();
    text_ = f.AddField("Text", "", nullptr, zktNullString, 80, 0, false)->GetFieldNumber();
    memo_ = f.AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false)->GetFieldNumber();
    if (fieldTypes) {
      short_ = f.AddField("Short", "", nullptr, zktShortString, 5, 0, false)->GetFieldNumber();
      wide_ = f.AddField("Wide", "", nullptr, zktWideString, 4, 0, false)->GetFieldNumber();
      latin_ = f.AddField("Latin", "", nullptr, zktNullString, 6, 0, false)->GetFieldNumber();
      f.GetField(latin_)->AddLocaleDescriptor()->SetLocale(1033);
    }
    TzkMainIndicesDescriptor& indices = *dict_.EnsureIndicesDescriptor();
    TzkIndexDescriptor* locIndex = indices.AddIndex("Loc", 0, zkDuplicatesNone);
    static_cast<TzkCompKeyDescriptor*>(locIndex->GetKeyDescriptor())->AddKeyField(loc_);
    TzkIndexDescriptor* words =
        indices.AddIndex("Words", 0, zkDuplicatesAllowed, "", &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
    auto* wordsKey = static_cast<TzkMainIndexTokenKeyDescriptor*>(words->GetKeyDescriptor());
    wordsKey->SetMaxTokenSize(kMaxToken);
    wordsKey->SetIncludeLocation(includeLocation);
    if (locale != 0) dict_.AddLocaleDescriptor()->SetLocale(locale);

    ft_ = static_cast<TzkFulltextDescriptor*>(
        dict_.GetCustomDescsDescriptor()->AddCustomDescriptor("Fulltext", &TzkFulltextDescriptor::StaticClassInfo()));
    TzkTokenIndicesDescriptor* tokenIndices = ft_->SetIndicesDescriptor();
    tokenIndices->AddIndex("FT$Bits", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
    tokenIndices->AddIndex("FT$Bits$Reverse", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
    TzkFulltextIndexDescriptor* index = ft_->AddFulltextIndex("FT", nullptr, locIndex->GetNumber());
    static_cast<TzkFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub().AddTokenExtractor("Text"))
        ->SetFieldNumber(text_);
    static_cast<TzkFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub().AddTokenExtractor("Memo"))
        ->SetFieldNumber(memo_);
    index->GetTokenFilterHub().AddTokenFilter("Cat", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
    index->GetTokenFilterHub().AddTokenFilter("Low", &TzkLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
    auto* main = static_cast<TzkMainIndexTokenIndexDescriptor*>(
        index->GetTokenIndexHub().AddTokenIndex("Main", &TzkMainIndexTokenIndexDescriptor::StaticClassInfo()));
    main->SetMainIndexNumber(words->GetNumber());
    auto* bits = static_cast<TzkBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub().AddTokenIndex("Bits"));
    bits->SetMaxTokenSize(kMaxToken);
    bits->SetPerFieldIndex(true);
    bits->SetSegmentIndex(true);
    if (fieldTypes) {
      TzkFulltextIndexDescriptor* f2 = ft_->AddFulltextIndex("F2", nullptr, locIndex->GetNumber());
      for (const auto& [name, field] : {std::pair{"Short", short_}, {"Wide", wide_}, {"Latin", latin_}}) {
        static_cast<TzkFieldTokenExtractorDescriptor*>(f2->GetTokenExtractorHub().AddTokenExtractor(name))
            ->SetFieldNumber(field);
      }
    }
    ft_->CheckValid();
    static_cast<TzkHeapBlobDescriptor*>(ft_->GetBlobDescriptor())->AddHeapDescriptor()->AddBlockHeapDescriptor();
    wordsIndex_ = words->GetNumber();

    fs_.CreateFolder("/data");
    file_ = &Create("/data/t.zk1", 0);
    tx_ = std::make_unique<TzkTestTransaction>(manager_);
    Open(tx_.get());
    tx_->Commit();
    tx_ = std::make_unique<TzkTestTransaction>(manager_);
  }

  // The engines; with a transaction for the new file.
  void Open(TzkBaseTransaction* newFile) {
    TzkBlockAccess* accesses[] = {&MainAccess(*file_)};
    indices_ = TzkBaseIndicesEngine::CreateForDictionary(dict_, accesses, false, newFile, nullptr);
    table_ = TzkFulltextTableEngine::CreateForTable(dict_, accesses, newFile, indices_.get());
    cursor_ = TzkFulltextCursorEngine::CreateForTableEngine(table_.get(), this);
  }
  void CloseAndReopen() {
    tx_->Commit();
    tx_.reset();
    cursor_.reset();
    table_.reset();
    indices_.reset();
    file_ = &Reopen(*file_);
    Open(nullptr);
    tx_ = std::make_unique<TzkTestTransaction>(manager_);
  }

  // IzkFulltextBlobSource: BLOB numbers name model memo texts; numbers
  // with bit 40 set are file BLOBs, which may be gone.
  void ReadBlobText(int32_t, uint64_t number, bool, TzkFulltextBlobText& text) override {
    text.External = (number >> 40) != 0;
    auto it = blobTexts_.find(number);
    if (it == blobTexts_.end()) {
      text.Code = 15440;
      return;
    }
    text.Bytes.assign(it->second.begin(), it->second.end());
  }

  std::vector<uint8_t> RecordOf(const TModelRecord& m, uint64_t blob) {
    const TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
    std::vector<uint8_t> record(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(record.data());
    if (m.Loc) {
      f.SetFieldNull(loc_, record.data(), false);
      zkStoreLE32(f.GetFieldDataPtr(loc_, record.data()), *m.Loc);
    }
    if (m.Text) f.SetFieldAsVariant(record.data(), text_, TzkVariant::FromString(*m.Text));
    if (blob != 0) {
      f.SetFieldNull(memo_, record.data(), false);
      zkStoreLE64(f.GetFieldDataPtr(memo_, record.data()), blob);
    }
    return record;
  }

  // The model's tokens: split at anything that is not a letter, digit or
  // surrogate, ASCII lower case, cut to kMaxToken without splitting a pair.
  static std::set<std::u16string> ModelTokens(const TModelRecord& m, bool withMemo) {
    std::set<std::u16string> out;
    std::vector<std::u16string> texts;
    if (m.Text) texts.push_back(U(*m.Text));
    if (withMemo && m.Memo) texts.push_back(U(*m.Memo));
    for (const std::u16string& t : texts) {
      std::u16string word;
      const auto flush = [&] {
        if (word.empty()) return;
        size_t n = std::min<size_t>(word.size(), kMaxToken);
        if (word[n - 1] >= 0xD800 && word[n - 1] <= 0xDBFF) --n;
        out.insert(word.substr(0, n));
        word.clear();
      };
      for (char16_t c : t) {
        const bool letter = (c < 128 && std::isalnum(static_cast<int>(c))) || (c >= 0xD800 && c <= 0xDFFF);
        if (letter) {
          word.push_back(c < 128 ? static_cast<char16_t>(std::tolower(static_cast<int>(c))) : c);
        } else {
          flush();
        }
      }
      flush();
    }
    return out;
  }

  // Applies a change through the cursor engine and the model.
  TzkErrorCode Change(std::optional<int64_t> oldRef, const std::optional<TModelRecord>& newRecord,
                      std::optional<int64_t> newRef) {
    std::vector<uint8_t> oldBytes;
    std::vector<uint8_t> newBytes;
    if (oldRef) oldBytes = RecordOf(model_.at(*oldRef), blobOf_[*oldRef]);
    uint64_t blob = 0;
    if (newRecord && newRecord->Memo) {
      blob = nextBlob_++;
      if (fileBlobs_) blob |= uint64_t{1} << 40;
      blobTexts_[blob] = *newRecord->Memo;
    }
    if (newRecord) newBytes = RecordOf(*newRecord, blob);
    const TzkErrorCode code = cursor_->Update(*tx_, oldRef ? oldBytes.data() : nullptr, newRef.value_or(0),
                                              newRecord ? newBytes.data() : nullptr, oldRef.value_or(0));
    if (code == 0) {
      if (oldRef && !newRef) {
        model_.erase(*oldRef);
        blobOf_.erase(*oldRef);
      }
      if (newRef) {
        model_[*newRef] = *newRecord;
        blobOf_[*newRef] = blob;
      }
    }
    return code;
  }

  // Every entry of an index engine in order: (key bytes, RefNr).
  std::vector<std::pair<std::vector<uint8_t>, int64_t>> Entries(TzkBaseIndexEngine& engine) {
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> out;
    std::unique_ptr<TzkBaseIndexPath> path = engine.CreatePath();
    TzkKeyBuffer low(engine.KeyEngine());
    if (!engine.FindKey(tx_.get(), low.Get(), nullptr, zkFindFirstNotBelow, *path, 0, 0, 0)) return out;
    while (path->IsOnRecord()) {
      const auto* k = static_cast<const uint8_t*>(path->Key());
      out.emplace_back(std::vector<uint8_t>(k, k + engine.KeyEngine().GetKeyLength()), path->RefNr());
      if (!engine.NextKey(tx_.get(), *path, nullptr)) break;
    }
    return out;
  }

  static std::u16string TokenOfKey(const std::vector<uint8_t>& key, size_t countAt) {
    const size_t n = zkLoadLE16(key.data() + countAt);
    std::u16string text(n, u'\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(zkLoadLE16(key.data() + countAt + 2 + 2 * i));
    return text;
  }

  // Checks every index against the model.
  void Verify() {
    // Expected: token -> RefNrs (main) and (token, extractor) -> locations.
    std::map<std::u16string, std::set<int64_t>> refs;
    std::map<std::pair<std::u16string, int16_t>, std::set<uint32_t>> locations;
    for (const auto& [ref, m] : model_) {
      const bool memoReadable = m.Memo && blobTexts_.count(blobOf_.at(ref));
      for (const auto& token : ModelTokens(m, memoReadable)) refs[token].insert(ref);
      if (!m.Loc) continue;
      TModelRecord textOnly = m;
      textOnly.Memo.reset();
      for (const auto& token : ModelTokens(textOnly, false)) locations[{token, 0}].insert(*m.Loc);
      if (memoReadable) {
        TModelRecord memoOnly;
        memoOnly.Text = m.Memo;
        for (const auto& token : ModelTokens(memoOnly, false)) locations[{token, 1}].insert(*m.Loc);
      }
      for (const auto& token : ModelTokens(m, memoReadable)) locations[{token, -1}].insert(*m.Loc);
    }
    // Main-index token index.
    std::map<std::u16string, std::set<int64_t>> foundRefs;
    for (const auto& [key, ref] : Entries(*indices_->GetIndexEngine(wordsIndex_))) {
      EXPECT_TRUE(foundRefs[TokenOfKey(key, 0)].insert(ref).second) << "entry twice";
    }
    EXPECT_EQ(foundRefs, refs);
    // Bit arrays: forward entries decoded, reverse mirroring forward.
    TzkBaseIndexEngine& forward = *table_->IndicesEngine()->GetIndexEngine(0);
    TzkBaseIndexEngine& reverse = *table_->IndicesEngine()->GetIndexEngine(1);
    std::map<std::pair<std::u16string, int16_t>, std::set<uint32_t>> foundLocations;
    std::map<std::pair<std::u16string, int16_t>, std::set<uint32_t>> segmentBits;
    std::map<std::pair<std::u16string, int16_t>, std::set<uint32_t>> segmentsPresent;
    std::multiset<std::pair<std::u16string, int64_t>> forwardRefs;
    const size_t extractorAt = 4 + 2 * kMaxToken;
    for (const auto& [key, ref] : Entries(forward)) {
      const uint16_t segment = zkLoadLE16(key.data());
      const std::u16string token = TokenOfKey(key, 2);
      const auto extractor = static_cast<int16_t>(zkLoadLE16(key.data() + extractorAt));
      std::u16string reversed(token.rbegin(), token.rend());
      forwardRefs.insert({reversed, ref});
      const std::vector<uint8_t> bytes = Blob(static_cast<uint64_t>(ref));
      ASSERT_GE(bytes.size(), 5u);
      int32_t popcount = 0;
      std::set<uint32_t> bits;
      for (size_t i = 4; i < bytes.size(); ++i) {
        if (bytes[i] == 0) continue;  // most of a sparse array
        for (int b = 0; b < 8; ++b) {
          if (bytes[i] & (1 << b)) {
            ++popcount;
            bits.insert(static_cast<uint32_t>((i - 4) * 8 + static_cast<size_t>(b)));
          }
        }
      }
      EXPECT_EQ(zkLoadLEInt32(bytes.data()), popcount);
      EXPECT_GT(popcount, 0) << "empty array kept";
      if (segment == 65535) {
        segmentBits[{token, extractor}] = bits;
      } else {
        segmentsPresent[{token, extractor}].insert(segment);
        for (uint32_t bit : bits) foundLocations[{token, extractor}].insert((uint32_t{segment} << 19) | bit);
      }
    }
    EXPECT_EQ(foundLocations, locations);
    EXPECT_EQ(segmentBits, segmentsPresent);
    std::multiset<std::pair<std::u16string, int64_t>> reverseRefs;
    for (const auto& [key, ref] : Entries(reverse)) reverseRefs.insert({TokenOfKey(key, 2), ref});
    // Surrogate pairs keep their order when reversed: compare as sets of
    // characters reversed by code unit, pairs excepted, only for ASCII.
    std::multiset<std::pair<std::u16string, int64_t>> asciiForward, asciiReverse;
    for (const auto& e : forwardRefs) if (std::all_of(e.first.begin(), e.first.end(), [](char16_t c) { return c < 128; })) asciiForward.insert(e);
    for (const auto& e : reverseRefs) if (std::all_of(e.first.begin(), e.first.end(), [](char16_t c) { return c < 128; })) asciiReverse.insert(e);
    EXPECT_EQ(asciiForward, asciiReverse);
    EXPECT_EQ(forwardRefs.size(), reverseRefs.size());
  }

  std::vector<uint8_t> Blob(uint64_t number) {
    TzkBaseBlobEngine& blobs = *table_->BlobEngine();
    uint32_t length = 0;
    EXPECT_EQ(blobs.GetBlobLength(tx_.get(), length, nullptr, nullptr, number), 0u);
    TzkMemoryStream stream;
    EXPECT_EQ(blobs.ReadBlob(tx_.get(), 0, stream, nullptr, nullptr, length, number), 0u);
    const auto* data = static_cast<const uint8_t*>(stream.Memory());
    return std::vector<uint8_t>(data, data + stream.Size());
  }

  TzkStorageUnits units_;
  TzkDataDictionary dict_;
  TzkFulltextDescriptor* ft_ = nullptr;
  int32_t loc_ = 0, text_ = 0, memo_ = 0, wordsIndex_ = 0;
  int32_t short_ = 0, wide_ = 0, latin_ = 0;
  TzkBaseFile* file_ = nullptr;
  std::unique_ptr<TzkTestTransaction> tx_;
  std::unique_ptr<TzkBaseIndicesEngine> indices_;
  std::unique_ptr<TzkFulltextTableEngine> table_;
  std::unique_ptr<TzkFulltextCursorEngine> cursor_;
  std::map<int64_t, TModelRecord> model_;
  std::map<int64_t, uint64_t> blobOf_;
  std::map<uint64_t, std::string> blobTexts_;
  uint64_t nextBlob_ = 1;
  bool fileBlobs_ = false;
};

// Case variants, two over-long words that cut to the same token, short
// words.
const char* const kWords[] = {"alpha", "Alpha", "ALPHA", "beta", "gamma", "delta", "epsilon",
                              "Overlongwordnumberone", "overlongwordnumbertwo", "x", "zeta", "eta", "theta"};

std::string RandomText(std::mt19937& rng) {
  std::uniform_int_distribution<int> count(0, 6);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  static const char* const separators[] = {" ", ", ", ". ", "  "};
  std::string text;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    if (i) text += separators[rng() % 4];
    text += kWords[word(rng)];
  }
  return text;
}

class FulltextRandomTest : public FulltextEngineTest, public ::testing::WithParamInterface<std::pair<bool, int32_t>> {};

TEST_P(FulltextRandomTest, IndexesFollowRandomChangesExactly) {
  Build(GetParam().first, GetParam().second);
  std::mt19937 rng(20706);
  const uint32_t locations[] = {0, 1, 2, 17, 524287, 524288, 524289, 1048576 + 5, 4000000000u};
  int64_t nextRef = 1;
  for (int batch = 0; batch < 8; ++batch) {
    SCOPED_TRACE(batch);
    const bool rollBack = batch == 3;
    if (rollBack) tx_->StartLevel();
    const auto savedModel = model_;
    const auto savedBlobs = blobOf_;
    for (int op = 0; op < 40; ++op) {
      const int kind = static_cast<int>(rng() % 3);
      TModelRecord m;
      std::set<uint32_t> used;
      for (const auto& [ref, r] : model_) if (r.Loc) used.insert(*r.Loc);
      // Locations are unique (the location index is); NULL sometimes.
      std::vector<uint32_t> free;
      for (uint32_t l : locations) if (!used.count(l)) free.push_back(l);
      if (!free.empty() && rng() % 8 != 0) m.Loc = free[rng() % free.size()];
      if (rng() % 6 != 0) m.Text = RandomText(rng);
      if (rng() % 3 == 0) m.Memo = RandomText(rng);
      if (kind == 0 || model_.empty()) {
        ASSERT_EQ(Change(std::nullopt, m, nextRef), 0u);
        ++nextRef;
      } else {
        auto it = model_.begin();
        std::advance(it, static_cast<long>(rng() % model_.size()));
        const int64_t ref = it->first;
        if (kind == 1) {
          if (rng() % 2 == 0) m.Loc = it->second.Loc;  // keep the location: only differences
          ASSERT_EQ(Change(ref, m, ref), 0u);
        } else {
          ASSERT_EQ(Change(ref, std::nullopt, std::nullopt), 0u);
        }
      }
    }
    if (rollBack) {
      tx_->Rollback();
      table_->BlobEngine()->AfterRollback(*tx_);
      model_ = savedModel;
      blobOf_ = savedBlobs;
    }
    Verify();
    if (batch == 5) CloseAndReopen();
  }
  Verify();
}

INSTANTIATE_TEST_SUITE_P(Variants, FulltextRandomTest,
                         ::testing::Values(std::make_pair(false, 0), std::make_pair(true, 0),
                                           std::make_pair(true, 1033)),
                         [](const ::testing::TestParamInfo<std::pair<bool, int32_t>>& info) {
                           return std::string(info.param.first ? "WithLocation" : "NoLocation") + "_Locale" +
                                  std::to_string(info.param.second);
                         });

TEST_F(FulltextEngineTest, ReopeningKeepsEveryToken) {
  Build(false, 0);
  TModelRecord m;
  m.Loc = 7;
  m.Text = "alpha beta";
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  CloseAndReopen();
  Verify();
  ASSERT_EQ(model_.size(), 1u);
  // Deleting after the reopen finds every token it removes.
  ASSERT_EQ(Change(1, std::nullopt, std::nullopt), 0u);
  Verify();
}

TEST_F(FulltextEngineTest, Location524288OpensSegmentOneAndMarksItInTheSegmentArray) {
  Build(false, 0);
  TModelRecord m;
  m.Loc = 524288;
  m.Text = "alpha";
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  std::map<uint16_t, std::vector<uint8_t>> combined;  // segment -> array
  for (const auto& [key, ref] : Entries(*table_->IndicesEngine()->GetIndexEngine(0))) {
    if (static_cast<int16_t>(zkLoadLE16(key.data() + 4 + 2 * kMaxToken)) == -1) {
      combined[zkLoadLE16(key.data())] = Blob(static_cast<uint64_t>(ref));
    }
  }
  ASSERT_EQ(combined.size(), 2u);
  EXPECT_EQ(combined[1], (std::vector<uint8_t>{1, 0, 0, 0, 0x01}));
  EXPECT_EQ(combined[65535], (std::vector<uint8_t>{1, 0, 0, 0, 0x02}));
  // Removing the last location of segment 1 clears its bit again.
  ASSERT_EQ(Change(1, std::nullopt, std::nullopt), 0u);
  EXPECT_TRUE(Entries(*table_->IndicesEngine()->GetIndexEngine(0)).empty());
}

TEST_F(FulltextEngineTest, TokenIndicesHaveNoRecordsToRead) {
  Build(false, 0);
  TzkBaseIndexEngine& forward = *table_->IndicesEngine()->GetIndexEngine(0);
  EXPECT_FALSE(forward.CanRebuild());
  std::unique_ptr<TzkBaseIndexPath> path = forward.CreatePath();
  TzkIndexIterateCallbacks callbacks;
  callbacks.Record = [](void*, void*, const void*, uint32_t, uint32_t) -> uint8_t { return 0; };
  EXPECT_EQ(zkErrorCodeOf([&] {
              forward.IterateForward(tx_.get(), *path, nullptr, nullptr, nullptr, nullptr, nullptr, callbacks, nullptr);
            }),
            zkErrNotSupported);
}

// A walk over the keys alone needs no records: it visits what stepping
// visits, and a range of one token stops at that token.
TEST_F(FulltextEngineTest, TokenIndicesWalkTheirKeysWithoutRecords) {
  Build(false, 0);
  for (uint32_t loc : {3u, 9u, 600000u}) {
    TModelRecord m;
    m.Loc = loc;
    m.Text = loc == 9 ? "beta alpha" : "alpha gamma";
    ASSERT_EQ(Change(std::nullopt, m, int64_t{loc}), 0u);
  }
  TzkBaseIndexEngine& forward = *table_->IndicesEngine()->GetIndexEngine(0);
  std::unique_ptr<TzkBaseIndexPath> path = forward.CreatePath();
  std::vector<int64_t> walked;
  TzkIndexIterateCallbacks callbacks;
  callbacks.Key = [](void* user, void*, const void*, int64_t refNr) -> uint8_t {
    static_cast<std::vector<int64_t>*>(user)->push_back(refNr);
    return zkKeyCallbackSkipRecord;
  };
  callbacks.KeyUserData = &walked;
  forward.IterateForward(tx_.get(), *path, nullptr, nullptr, nullptr, nullptr, nullptr, callbacks, nullptr);
  std::vector<int64_t> stepped;
  for (const auto& [key, ref] : Entries(forward)) stepped.push_back(ref);
  EXPECT_EQ(walked, stepped);
  ASSERT_FALSE(walked.empty());

  // The main-index token index: the range of "alpha" names its records.
  TzkBaseIndexEngine& words = *indices_->GetIndexEngine(wordsIndex_);
  const auto& keys = static_cast<const TzkMainIndexTokenKeyEngine&>(words.KeyEngine());
  TzkKeyBuffer key(keys);
  keys.BuildTokenKey(u"alpha", 0, key.Get());
  const TzkRangeBound bound{key.Get(), 1, 0, false, true};
  walked.clear();
  std::unique_ptr<TzkBaseIndexPath> wordsPath = words.CreatePath();
  words.IterateForward(tx_.get(), *wordsPath, nullptr, nullptr, &bound, &bound, nullptr, callbacks, nullptr);
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<int64_t>{3, 9, 600000}));
}

TEST_F(FulltextEngineTest, AMissingEntryFailsTheDeleteWithKeyViolation) {
  Build(false, 0);
  TModelRecord m;
  m.Loc = 7;
  m.Text = "alpha";
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  // The index does not hold "beta" for the record.
  model_[1].Text = "alpha beta";
  EXPECT_EQ(Change(1, std::nullopt, std::nullopt), zkErrKeyViolation);
}

TEST_F(FulltextEngineTest, VanishedFileBlobsNeitherBlockModifyNorDelete) {
  Build(true, 0);
  fileBlobs_ = true;
  TModelRecord m;
  m.Loc = 3;
  m.Text = "alpha";
  m.Memo = "beta gamma";
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  Verify();
  // The file goes away: its tokens stay (stale) until the record changes.
  blobTexts_.erase(blobOf_[1]);
  TModelRecord changed = m;
  changed.Text = "delta";
  changed.Memo.reset();
  ASSERT_EQ(Change(1, changed, 1), 0u);
  // The file changes under the record: modify and delete still go through.
  TModelRecord withFile = changed;
  withFile.Memo = "epsilon";
  ASSERT_EQ(Change(1, withFile, 1), 0u);
  blobTexts_[blobOf_[1]] = "zeta";
  ASSERT_EQ(Change(1, std::nullopt, std::nullopt), 0u);
}

TEST_F(FulltextEngineTest, AnUnreadableTableBlobFailsTheUpdate) {
  Build(false, 0);
  TModelRecord m;
  m.Loc = 3;
  m.Memo = "beta";
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  blobTexts_.erase(blobOf_[1]);
  EXPECT_EQ(Change(1, std::nullopt, std::nullopt), 15440u);
}

TEST_F(FulltextEngineTest, FieldReadersStayInsideTheirFields) {
  Build(false, 0, true);
  const TzkFieldsDescriptor& f = *dict_.GetFieldsDescriptor();
  std::vector<uint8_t> record = RecordOf(TModelRecord{}, 0);
  const auto raw = [&](int32_t field, std::vector<uint8_t> bytes) {
    f.SetFieldNull(field, record.data(), false);
    uint8_t* data = f.GetFieldDataPtr(field, record.data());
    std::fill_n(data, f.GetField(field)->GetLength(), 0xEE);
    std::copy(bytes.begin(), bytes.end(), data);
  };
  // A length byte above the field's 5 characters; a wide text of 4 units
  // without terminator; 6 bytes without terminator in code page 1252.
  raw(short_, {200, 'a', 'b', 'c', 'd', 'e'});
  raw(wide_, {'w', 0, 'x', 0, 'y', 0, 'z', 0});
  raw(latin_, {'c', 'a', 'f', 0xE9, 's', '!'});
  bool external = false;
  const std::vector<TzkToken> tokens = cursor_->ExtractTokens(1, record.data(), false, external);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].Text, u"abcde");
  EXPECT_EQ(tokens[0].Extractor, 0);
  EXPECT_EQ(tokens[1].Text, u"wxyz");
  EXPECT_EQ(tokens[1].Extractor, 1);
  EXPECT_EQ(tokens[2].Text, u"caf\u00E9s!");
  EXPECT_EQ(tokens[2].Extractor, 2);
  // NULL and empty fields give no token.
  f.SetFieldNull(short_, record.data(), true);
  raw(wide_, {0, 0});
  EXPECT_EQ(cursor_->ExtractTokens(1, record.data(), false, external).size(), 1u);
}

TEST_F(FulltextEngineTest, SearchWordsTakeTheStoredForm) {
  Build(false, 0);
  const TzkFulltextIndexDescriptor& index = *ft_->GetFulltextIndex(0);
  const auto& main = static_cast<const TzkMainIndexTokenIndexDescriptor&>(*index.GetTokenIndexHub().GetItem(0));
  const auto& keys = static_cast<const TzkMainIndexTokenKeyEngine&>(indices_->GetIndexEngine(wordsIndex_)->KeyEngine());
  EXPECT_EQ(zkFulltextSearchWord(index, main, keys, u"OverLongWordNumberOne"), u"overlong");
  EXPECT_EQ(zkFulltextSearchWord(index, main, keys, u"Alpha"), u"alpha");
  EXPECT_EQ(zkFulltextSearchWord(index, main, keys, u"e\u0301t\u00E9"), u"\u00E9t\u00E9");
}

}  // namespace

// A bulk build gives the indexes the entries (and the bit arrays) that
// inserts give; an update that must find keys (delete, modify) loads the
// builders first, and an index that holds keys takes them one by one. The
// entries survive a reopen. Under the sanitizers a third of the records,
// spread over the same segments.
TEST_F(FulltextEngineTest, BulkBuildLoadsTheEntriesInsertsWouldMake) {
  Build(true, 0);
  const auto scale = static_cast<uint32_t>(zkTestSampleStride(3));
  const uint32_t first = 1500 / scale, second = 1700 / scale, last = 1800 / scale;
  std::mt19937 rng(5150);
  // Locations spread over several segments of the bit arrays.
  const auto record = [&](uint32_t location) {
    TModelRecord m;
    m.Loc = location * 3001u * scale;
    m.Text = (RandomText(rng) + " w" + std::to_string(location % 97) + " " + RandomText(rng)).substr(0, 79);
    if (location % 5 == 0) m.Memo = RandomText(rng);
    return m;
  };
  cursor_->BeginBulkBuild(*tx_);
  for (uint32_t ref = 1; ref <= first; ++ref) ASSERT_EQ(Change(std::nullopt, record(ref), ref), 0u);
  EXPECT_TRUE(cursor_->InBulkBuild());
  ASSERT_EQ(Change(5, std::nullopt, std::nullopt), 0u);
  EXPECT_FALSE(cursor_->InBulkBuild());
  Verify();
  cursor_->BeginBulkBuild(*tx_);
  for (uint32_t ref = first + 1; ref <= second; ++ref) ASSERT_EQ(Change(std::nullopt, record(ref), ref), 0u);
  const uint32_t modified = (first + second) / 2;
  ASSERT_EQ(Change(modified, record(modified), modified), 0u);
  for (uint32_t ref = second + 1; ref <= last; ++ref) ASSERT_EQ(Change(std::nullopt, record(ref), ref), 0u);
  ASSERT_EQ(cursor_->FinishBulkBuild(), 0u);
  Verify();
  CloseAndReopen();
  Verify();
}

// A bulk build into an index without locations keeps its keys compact
// and loads the tree from them: straight from the sorted keys, from lists
// spilled compact to the temporary storage and read back when the budget
// overflows, as sorted runs through the builder when the keys alone nearly
// fill a small budget, and mixed with
// keys handed to the builder alone when RefNrs do not ascend (records in
// shuffled order). RefNrs carry a block number in their high half as the
// record engine makes them; with a locale the keys sort by its collation.
// Every case gives the entries inserts give.
struct TCompactCase {
  const char* Name;
  size_t Budget;  // 0: the builder's default
  bool Shuffled;
  int32_t Locale = 0;
  // The lists go to the temporary storage as they are (with 16384 bytes
  // the key table then takes half the budget: the spilled lists and the
  // rest go to the builder as sorted runs).
  bool Spills = false;
};

class FulltextCompactBuildTest : public FulltextEngineTest, public ::testing::WithParamInterface<TCompactCase> {};

TEST_P(FulltextCompactBuildTest, LoadsTheEntriesInsertsWouldMake) {
  const TCompactCase& c = GetParam();
  Build(false, c.Locale);
  cursor_->SetBulkKeyBudget(c.Budget);
  const auto count = static_cast<uint32_t>(3000 / zkTestSampleStride(3));
  std::vector<int64_t> refs;
  for (uint32_t i = 0; i < count; ++i) refs.push_back((int64_t{i / 40 + 1} << 32) | (i % 40) * 3);
  std::mt19937 rng(4242);
  if (c.Shuffled) std::shuffle(refs.begin(), refs.end(), rng);
  cursor_->BeginBulkBuild(*tx_);
  uint32_t location = 0;
  for (const int64_t ref : refs) {
    TModelRecord m;
    m.Loc = ++location;
    m.Text = (RandomText(rng) + " w" + std::to_string(rng() % 97) + " " + RandomText(rng)).substr(0, 79);
    ASSERT_EQ(Change(std::nullopt, m, ref), 0u);
  }
  EXPECT_TRUE(cursor_->InBulkBuild());
  EXPECT_EQ(cursor_->BulkRunsSpilled() > 0, c.Spills);
  ASSERT_EQ(cursor_->FinishBulkBuild(), 0u);
  Verify();
  CloseAndReopen();
  Verify();
}

INSTANTIATE_TEST_SUITE_P(Cases, FulltextCompactBuildTest,
                         ::testing::Values(TCompactCase{"Straight", 0, false}, TCompactCase{"SortedRuns", 16384, false, 0, true},
                                           TCompactCase{"Shuffled", 0, true},
                                           TCompactCase{"ShuffledRuns", 16384, true, 0, true},
                                           TCompactCase{"Collated", 0, false, 1033},
                                           TCompactCase{"Spilled", 24576, false, 0, true},
                                           TCompactCase{"SpilledShuffled", 24576, true, 0, true}),
                         [](const ::testing::TestParamInfo<TCompactCase>& info) { return std::string(info.param.Name); });

// A key the index refuses (the same record's token twice) fails the
// bulk build's finish as it fails the second insert.
TEST_F(FulltextEngineTest, BulkBuildReportsARefusedKeyAtFinish) {
  Build(false, 0);
  TModelRecord m;
  m.Loc = 1;
  m.Text = "alpha beta";
  cursor_->BeginBulkBuild(*tx_);
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  m.Loc = 2;
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  EXPECT_EQ(cursor_->FinishBulkBuild(), zkErrKeyViolation);
  EXPECT_FALSE(cursor_->InBulkBuild());
}

// A bulk delete removes what deletes one by one remove (keys, bits,
// emptied arrays and their segment bits) and what modifies collected in
// it change; a second modify of a record, or one that moves its location,
// writes the collected keys first, and the rest go at the finish; with a locale
// the keys go in its collation's order, not their bytes'. Under the
// sanitizers a third of the records, spread over the same segments.
class FulltextBulkDeleteTest : public FulltextEngineTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(FulltextBulkDeleteTest, RemovesTheEntriesDeletesWould) {
  Build(true, GetParam());
  const auto scale = static_cast<uint32_t>(zkTestSampleStride(3));
  // A count of 2 modulo 3: neither pass of deletes (every third record
  // from the last, then from the one before) takes record 3.
  uint32_t count = 800 / scale;
  count -= (count + 1) % 3;
  std::mt19937 rng(6160);
  for (uint32_t ref = 1; ref <= count; ++ref) {
    TModelRecord m;
    m.Loc = ref * 3001u * scale;  // several segments of the bit arrays
    m.Text = (RandomText(rng) + " w" + std::to_string(ref % 89) + " " + RandomText(rng)).substr(0, 79);
    if (ref % 4 == 0) m.Memo = RandomText(rng);
    ASSERT_EQ(Change(std::nullopt, m, ref), 0u);
  }
  tx_->Commit();
  tx_ = std::make_unique<TzkTestTransaction>(manager_);
  cursor_->BeginBulkDelete(*tx_);
  for (int64_t ref = count; ref > 0; ref -= 3) ASSERT_EQ(Change(ref, std::nullopt, std::nullopt), 0u);
  EXPECT_TRUE(cursor_->InBulkDelete());
  // Modifies that keep their location are collected; a second change of a
  // record modified in the mode, and one that moves its location, write
  // the collected keys first.
  TModelRecord changed = model_.at(3);
  changed.Text = "alpha zeta w3";
  ASSERT_EQ(Change(3, changed, 3), 0u);
  TModelRecord other = model_.at(6);
  other.Text = ("gamma Overlongwordnumberone " + other.Text.value_or("")).substr(0, 79);
  ASSERT_EQ(Change(6, other, 6), 0u);
  EXPECT_TRUE(cursor_->InBulkDelete());
  changed.Text = "beta w3 theta";
  ASSERT_EQ(Change(3, changed, 3), 0u);
  EXPECT_FALSE(cursor_->InBulkDelete());
  Verify();
  cursor_->BeginBulkDelete(*tx_);
  other.Text = "eta";
  ASSERT_EQ(Change(6, other, 6), 0u);
  TModelRecord moved = model_.at(9);
  moved.Loc = *moved.Loc + 1;
  ASSERT_EQ(Change(9, moved, 9), 0u);
  EXPECT_FALSE(cursor_->InBulkDelete());
  Verify();
  cursor_->BeginBulkDelete(*tx_);
  for (int64_t ref = count - 1; ref > 0; ref -= 3) {
    if (ref % 7 == 0 && model_.count(ref + 2) > 0) {
      TModelRecord m = model_.at(ref + 2);
      m.Text = RandomText(rng).substr(0, 79);
      ASSERT_EQ(Change(ref + 2, m, ref + 2), 0u);
    }
    ASSERT_EQ(Change(ref, std::nullopt, std::nullopt), 0u);
  }
  EXPECT_TRUE(cursor_->InBulkDelete());
  ASSERT_EQ(cursor_->FinishBulkDelete(), 0u);
  Verify();
  CloseAndReopen();
  Verify();
}

INSTANTIATE_TEST_SUITE_P(Locales, FulltextBulkDeleteTest, ::testing::Values(0, 1033),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "Locale" + std::to_string(info.param);
                         });

// A key that is not there fails the finish with 9729, as the delete
// itself would have failed.
TEST_F(FulltextEngineTest, BulkDeleteReportsAMissingKeyAtFinish) {
  Build(false, 0);
  TModelRecord m;
  m.Loc = 1;
  m.Text = "alpha beta";
  ASSERT_EQ(Change(std::nullopt, m, 1), 0u);
  model_[2] = m;
  blobOf_[2] = 0;
  cursor_->BeginBulkDelete(*tx_);
  ASSERT_EQ(Change(2, std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(cursor_->FinishBulkDelete(), zkErrKeyViolation);
  EXPECT_FALSE(cursor_->InBulkDelete());
}

// The merged boolean forms answer what the per-word hit sets combined
// answer, for pairs of rare, frequent, half-dense and clustered words
// (streams skipping within a piece, across leaves and past their ends)
// over random records, with and without locations in the keys, in the
// writing transaction and committed; a key's entries read in pieces from
// any RefNr are the slice of its set.
class FulltextMergeTest : public FulltextEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FulltextMergeTest, MergedHitsEqualThePerWordSets) {
  const bool location = GetParam();
  Build(location, 0);
  {
    std::mt19937 rng(location ? 77 : 78);
    // "often" in nearly every record, "seldom" in a few, "mid" in a third.
    for (uint32_t ref = 1; ref <= 3000; ++ref) {
      TModelRecord m;
      m.Loc = 4000 - ref;
      m.Text = RandomText(rng).substr(0, 40);
      if (rng() % 50 != 0) m.Text->append(" often");
      if (rng() % 300 == 0) m.Text->append(" seldom");
      if (rng() % 3 == 0) m.Text->append(" mid");
      if (ref % 2 == 0) m.Text->append(" even");
      if (ref < 200 || (ref > 1500 && ref < 1530)) m.Text->append(" early");
      if (ref > 2800 || ref % 997 == 0) m.Text->append(" late");
      ASSERT_EQ(Change(std::nullopt, m, ref), 0u);
    }
    TzkBaseIndexEngine& index = *indices_->GetIndexEngine(wordsIndex_);
    const auto& keys = static_cast<const TzkMainIndexTokenKeyEngine&>(index.KeyEngine());
    const std::vector<std::u16string> words = {u"often", u"seldom", u"mid", u"even", u"early", u"late",
                                               u"alpha", u"absent", u"x"};
    std::map<std::u16string, std::set<int64_t>> sets;
    for (const auto& [ref, m] : model_) {
      for (const auto& token : ModelTokens(m, false)) sets[token].insert(ref);
    }
    TzkKeyBuffer a(keys);
    TzkKeyBuffer b(keys);
    std::vector<int64_t> hits;
    if (!location) {
      const int32_t leafCapacity = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine&>(index).LeafCapacity();
      for (const std::u16string& w : words) {
        keys.BuildTokenKey(w, 0, a.Get());
        const std::set<int64_t>& set = sets[w];
        for (int round = 0; round < 20; ++round) {
          const int64_t from = static_cast<int64_t>(rng() % 3100);
          const size_t limit = 1 + rng() % (round < 10 ? 40 : 4000);
          hits.assign(1, -7);  // appended to, not replaced
          const bool more = index.ReadKeyRefNrs(tx_.get(), a.Get(), from, limit, hits);
          std::vector<int64_t> all{-7};
          for (auto it = set.lower_bound(from); it != set.end(); ++it) all.push_back(*it);
          // A prefix of the entries from `from`: at least `limit` of them,
          // past it no more than the rest of one leaf, all when it says so.
          const std::string what = std::string(w.begin(), w.end()) + " from " + std::to_string(from) + " limit " +
                                   std::to_string(limit);
          ASSERT_LE(hits.size(), all.size()) << what;
          EXPECT_TRUE(std::equal(hits.begin(), hits.end(), all.begin())) << what;
          EXPECT_GE(hits.size(), std::min(all.size(), limit + 1)) << what;
          EXPECT_LE(hits.size(), limit + 1 + static_cast<size_t>(leafCapacity)) << what;
          if (more) {
            EXPECT_GT(hits.size(), limit) << what;
          } else {
            EXPECT_EQ(hits.size(), all.size()) << what;
          }
        }
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
    // The writing transaction first, then the committed state.
    TzkBaseTransaction* const reader = pass == 0 ? tx_.get() : nullptr;
    if (pass == 1) {
      tx_->Commit();
      tx_ = std::make_unique<TzkTestTransaction>(manager_);
    }
    for (const std::u16string& wa : words) {
      for (const std::u16string& wb : words) {
        keys.BuildTokenKey(wa, 0, a.Get());
        keys.BuildTokenKey(wb, 0, b.Get());
        const std::set<int64_t>& sa = sets[wa];
        const std::set<int64_t>& sb = sets[wb];
        std::vector<int64_t> expected;
        zkReadTokenHits(index, reader, a.Get(), hits);
        EXPECT_EQ(hits, std::vector<int64_t>(sa.begin(), sa.end()));
        const std::pair<TzkHitMerge, int> forms[] = {{TzkHitMerge::And, 0}, {TzkHitMerge::Or, 1}, {TzkHitMerge::AndNot, 2}};
        for (const auto& [form, f] : forms) {
          expected.clear();
          if (f == 0) std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
          if (f == 1) std::set_union(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
          if (f == 2) std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(expected));
          zkMergeTokenHits(index, reader, a.Get(), b.Get(), form, hits);
          EXPECT_EQ(hits, expected) << std::string(wa.begin(), wa.end()) << " " << f << " "
                                    << std::string(wb.begin(), wb.end()) << " pass " << pass;
        }
      }
    }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, FulltextMergeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithLocation" : "NoLocation");
                         });
