// The full-text engine side by side with SQLite FTS5: the same seeded
// documents kept and indexed by this engine and by an FTS5 table, each
// with its document text stored.
//   ours:       records (ID, Body) of a table file, Body a BlobMemo; the
//               full-text index over Body (category separators, lower
//               case) fills a main-index token index, through the
//               full-text cursor engine as the server's cursor calls it;
//   ours+bits:  the same with a bit-array token index added; its lookups
//               and boolean queries read the bit arrays;
//   FTS5:       fts5(body, detail=none, tokenize='unicode61
//               remove_diacritics 0') (no positions, as ours);
//   FTS5 full:  the same with detail=full, for reference.
// 4096-byte pages, the same cache bytes, journal_mode=DELETE,
// synchronous=FULL (our commits write a journal and sync).
//
// Documents: 20-200 words drawn from a Zipf vocabulary of a-z words,
// joined by " ", ", " and ". " (both tokenizers split alike). Workloads:
//   1. build the index in one transaction;
//   2. one-word lookups in three frequency classes (frequent, middle,
//      rare words), counting the hits;
//   3. the file size after the build;
//   4. a AND b, a OR b, a AND NOT b over pairs of words of the first 2000
//      ranks;
//   5. the first three words of 10% of the documents changed, then another
//      10% deleted, one transaction each (lookups and boolean queries run
//      again after).
// Beside the times, the CPU seconds of the three writing workloads (the
// rest of their time waits for the file). Every hit count must be equal in
// all set-ups, else the program fails.
// Below the table: the format floor of our main-index set-up for the
// read workloads (keys read times the cost of one key walked in a pinned
// leaf, in the cache and read from the file) beside ours and FTS5. The
// floor's walk is the general range iteration, which places a path on
// every entry; the engine's hit reads copy only the RefNrs, so a workload
// whose keys dominate can come in under it. Then the write floors of the
// build, change and delete (TzkWriteFloor says what each counts; the key
// count of the floor's build must equal what ours stored) beside ours and
// FTS5.
// Options (defaults): --docs 200000 --vocabulary 50000 --lookups 10000 --pairs 2000
// --runs 3 --cache-mb 64 --folder $TMPDIR --only <0-4> (one set-up, for
// profiling; 4: the write floors only). The table shows the median of the runs and the ratio FTS5
// (detail=none) / ours for each of our set-ups (above 1.0: ours faster or
// smaller).
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zkbComparison.h"
#include "zkbFolder.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"
#include "zksdFulltextDescriptors.h"
#include "zksdKeyEngineToken.h"
#include "zkseFulltextEngine.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zksrStartup.h"
#include "zksrTestTable.h"
#include "zksrTestTransaction.h"

namespace {

struct TzkOptions {
  int64_t Docs = 200000;
  int64_t Vocabulary = 50000;
  int64_t Lookups = 10000;
  int64_t Pairs = 2000;
  int Runs = 3;
  int32_t CacheMB = 64;
  std::string Folder;
  int Only = -1;  // one set-up only (0 to 3; for profiling), else all

};

constexpr int kClasses = 3;
const char* const kClassNames[kClasses] = {"frequent", "middle", "rare"};
// Longest word: the token keys hold it whole, so no word is ever cut.
constexpr int32_t kMaxWord = 12;
constexpr int32_t kMaxText = 4000;

// A document changed (New set) or deleted: its number, old and new text.
struct TzkChange {
  int64_t Ref = 0;
  const std::string* Old = nullptr;
  const std::string* New = nullptr;
};

// The seeded documents and the lookup words of each frequency class.
struct TzkWorkload {
  explicit TzkWorkload(const TzkOptions& o) {
    std::mt19937_64 random(20261212);
    std::uniform_int_distribution<int> letter(0, 25), length(2, kMaxWord);
    std::vector<std::string> seen;
    while (static_cast<int64_t>(words.size()) < o.Vocabulary) {
      std::string w(static_cast<size_t>(length(random)), 'a');
      for (char& c : w) c = static_cast<char>('a' + letter(random));
      words.push_back(std::move(w));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::shuffle(words.begin(), words.end(), random);
    // Zipf (s = 1) by inverse of the cumulative weights.
    std::vector<double> cumulative(words.size());
    double sum = 0;
    for (size_t i = 0; i < words.size(); ++i) cumulative[i] = sum += 1.0 / static_cast<double>(i + 1);
    std::uniform_real_distribution<double> pick(0, sum);
    std::uniform_int_distribution<int> count(20, 200), separator(0, 19);
    docs.resize(static_cast<size_t>(o.Docs));
    for (std::string& d : docs) {
      const int n = count(random);
      for (int i = 0; i < n; ++i) {
        if (i) {
          const int s = separator(random);
          d += s == 0 ? ". " : s == 1 ? ", " : " ";
        }
        d += words[static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), pick(random)) -
                                        cumulative.begin())];
      }
      if (d.size() > static_cast<size_t>(kMaxText)) d.resize(d.find_last_of(' ', static_cast<size_t>(kMaxText)));
    }
    // Classes by rank: the 100 most frequent, ranks around 1000, the last
    // tenth of the vocabulary.
    const size_t v = words.size();
    const std::pair<size_t, size_t> ranges[kClasses] = {
        {0, std::min<size_t>(100, v)}, {std::min<size_t>(500, v / 4), std::min<size_t>(1500, v / 2)}, {v - v / 10, v}};
    for (int c = 0; c < kClasses; ++c) {
      std::uniform_int_distribution<size_t> in(ranges[c].first, std::max(ranges[c].first, ranges[c].second - 1));
      for (int64_t i = 0; i < o.Lookups; ++i) lookups[c].push_back(words[in(random)]);
    }
    // Boolean queries over words of the first 2000 ranks, so that each side
    // has hits and the combinations are not trivial.
    std::uniform_int_distribution<size_t> top(0, std::min<size_t>(2000, v) - 1);
    for (int64_t i = 0; i < o.Pairs; ++i) pairs.emplace_back(words[top(random)], words[top(random)]);
    // A tenth of the documents get their first three words replaced; another
    // tenth is deleted.
    std::vector<int64_t> order(docs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i) + 1;
    std::shuffle(order.begin(), order.end(), random);
    const size_t tenth = docs.size() / 10;
    std::uniform_int_distribution<size_t> any(0, v - 1);
    changed.reserve(tenth);
    for (size_t i = 0; i < tenth; ++i) {
      const std::string& old = docs[static_cast<size_t>(order[i] - 1)];
      size_t cut = 0;
      for (int k = 0; k < 3 && cut != std::string::npos; ++k) cut = old.find(' ', cut + 1);
      changed.push_back(words[any(random)] + " " + words[any(random)] + " " + words[any(random)] +
                        (cut == std::string::npos ? std::string() : old.substr(cut)));
    }
    const auto doc = [&](size_t i) { return &docs[static_cast<size_t>(order[i] - 1)]; };
    for (size_t i = 0; i < tenth; ++i) changes.push_back({order[i], doc(i), &changed[i]});
    for (size_t i = tenth; i < 2 * tenth; ++i) deletes.push_back({order[i], doc(i), nullptr});
  }
  std::vector<std::string> changed;  // the new texts (stable: reserved)
  std::vector<std::string> words, docs;
  std::vector<std::string> lookups[kClasses];
  std::vector<std::pair<std::string, std::string>> pairs;  // a, b of the boolean queries
  std::vector<TzkChange> changes, deletes;                 // one transaction each
};

// ---- This engine ----------------------------------------------------------------------

// Records (ID, Body) in a table file: ID the AutoInc location (unique
// index "ID"), Body a BlobMemo in the table's BLOB area. The full-text
// index "FT" over Body (category separators, lower case) fills the
// main-index token index "Words"; with `bits` a bit-array token index
// "Bits" (forward only, segment 0 as long as IDs stay below 524288) is
// added and the lookups and boolean queries read its bit arrays instead.
// Each change goes the way the server's cursor goes: BLOB and record
// written, index keys, then the full-text update; a delete reads the old
// text back from the BLOB as stored.
class TzkOurEngine final : public IzkFulltextBlobSource {
 public:
  TzkOurEngine(const TzkOptions& options, const std::string& folder, bool bits)
      : manager_(folder), transactions_(manager_, folder), path_(folder + "/ft.zk1"), bits_(bits) {
    manager_.SetMaxRAM(options.CacheMB);
    manager_.SetTempStoreSize(int64_t{64} << 10);
    TzkFieldsDescriptor& f = *dictionary_.GetFieldsDescriptor();
    id_ = f.AddField("ID", "", nullptr, zktAutoInc, 0, 0, true)->GetFieldNumber();
    text_ = f.AddField("Body", "", nullptr, zktBlobMemo, 0, 0, false)->GetFieldNumber();
    static_cast<TzkHeapBlobDescriptor*>(dictionary_.AddBlobDescriptor())->AddHeapDescriptor()->AddBlockHeapDescriptor();
    TzkMainIndicesDescriptor& indices = *dictionary_.EnsureIndicesDescriptor();
    // The location index: unique on the AutoInc number.
    TzkIndexDescriptor* location = indices.AddIndex("ID", 0, zkDuplicatesNone);
    static_cast<TzkCompKeyDescriptor*>(location->GetKeyDescriptor())->AddKeyField(id_);
    TzkIndexDescriptor* words =
        indices.AddIndex("Words", 0, zkDuplicatesAllowed, "", &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
    static_cast<TzkMainIndexTokenKeyDescriptor*>(words->GetKeyDescriptor())->SetMaxTokenSize(kMaxWord);
    auto* ft = static_cast<TzkFulltextDescriptor*>(
        dictionary_.GetCustomDescsDescriptor()->AddCustomDescriptor("Fulltext",
                                                                    &TzkFulltextDescriptor::StaticClassInfo()));
    if (bits_) {
      ft->SetIndicesDescriptor()->AddIndex("FT$Bits", 0, zkDuplicatesNone, "",
                                           &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
    }
    TzkFulltextIndexDescriptor* index = ft->AddFulltextIndex("FT", nullptr, location->GetNumber());
    static_cast<TzkFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub().AddTokenExtractor("Body"))
        ->SetFieldNumber(text_);
    index->GetTokenFilterHub().AddTokenFilter("Cat", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
    index->GetTokenFilterHub().AddTokenFilter("Low",
                                              &TzkLowercaseLocaleMappingTokenFilterDescriptor::StaticClassInfo());
    auto* main = static_cast<TzkMainIndexTokenIndexDescriptor*>(
        index->GetTokenIndexHub().AddTokenIndex("Main", &TzkMainIndexTokenIndexDescriptor::StaticClassInfo()));
    main->SetMainIndexNumber(words->GetNumber());
    if (bits_) {
      static_cast<TzkBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub().AddTokenIndex("Bits"))
          ->SetMaxTokenSize(kMaxWord);
    }
    ft->CheckValid();
    if (bits_) {
      static_cast<TzkHeapBlobDescriptor*>(ft->GetBlobDescriptor())->AddHeapDescriptor()->AddBlockHeapDescriptor();
    }
    wordsIndex_ = words->GetNumber();

    TzkTableFileOptions table;
    table.GrowSize = 1024;
    table.Transactions = &transactions_;
    table.SyncAtCommit = true;
    table_ = TzkTestTable::Create(manager_, dictionary_, path_, zkTableRecords | zkTableIndices | zkTableBlobs, table);
    TzkTestTransaction t(manager_, false, true);
    fulltext_ = TzkFulltextTableEngine::CreateForTable(dictionary_, table_->Accesses(), &t, table_->Indices());
    t.Commit();
    cursor_ = TzkFulltextCursorEngine::CreateForTableEngine(fulltext_.get(), this);
    index_ = table_->Indices()->GetIndexEngine(wordsIndex_);
    keys_ = static_cast<const TzkMainIndexTokenKeyEngine*>(&index_->KeyEngine());
    record_.resize(static_cast<size_t>(f.GetRecordLength()));
    old_.resize(record_.size());
    key_ = std::make_unique<TzkKeyBuffer>(index_->KeyEngine());
    search_ = index_->CreatePath();
    if (bits_) {
      bitIndex_ = fulltext_->IndicesEngine()->GetIndexEngine(0);
      bitKeys_ = static_cast<const TzkBitArrayTokenKeyEngine*>(&bitIndex_->KeyEngine());
      if (bitKeys_->GetMaxTokenSize() != kMaxWord) zkBenchFail("bit-array keys: wrong token size");
      bitKey_ = std::make_unique<TzkKeyBuffer>(bitIndex_->KeyEngine());
      bitSearch_ = bitIndex_->CreatePath();
    }
  }
  ~TzkOurEngine() {
    bitSearch_.reset();
    bitKey_.reset();
    search_.reset();
    keyB_.reset();
    key_.reset();
    cursor_.reset();
    fulltext_.reset();
    table_.reset();
  }
  // The old record's text as stored in the BLOB area; the new one from
  // memory, as the cursor's BLOB cache holds it until the post.
  void ReadBlobText(int32_t, uint64_t number, bool stored, TzkFulltextBlobText& text) override {
    if (!stored) {
      text.Bytes.assign(pending_->begin(), pending_->end());
      return;
    }
    TzkBaseBlobEngine& blobs = *table_->Blobs();
    uint32_t length = 0;
    if ((text.Code = blobs.GetBlobLength(transaction_, length, nullptr, nullptr, number)) != 0) return;
    stream_.SetSize(0);
    stream_.SetPosition(0);
    if ((text.Code = blobs.ReadBlob(transaction_, 0, stream_, nullptr, nullptr, length, number)) != 0) return;
    const auto* data = static_cast<const uint8_t*>(stream_.Memory());
    text.Bytes.assign(data, data + stream_.Size());
  }

  // `fulltext` false: the documents stored without their tokens (what
  // the build costs beside the full-text index).
  void Build(const std::vector<std::string>& docs, bool fulltext = true) {
    TzkTestTransaction t(manager_, false, true);
    transaction_ = &t;
    refs_.assign(docs.size() + 1, 0);
    // The token keys of the empty index go through its bulk builder.
    if (fulltext) cursor_->BeginBulkBuild(t);
    int64_t id = 0;
    for (const std::string& d : docs) {
      TzkBlobNumber blob = 0;
      table_->Blobs()->CreateBlob(t, blob);
      table_->Blobs()->WriteBlob(t, 0, d.data(), static_cast<uint32_t>(d.size()), blob);
      Fill(record_, ++id, blob);
      TzkRefNr ref = 0;
      table_->Records()->Insert(t, ref, record_.data());
      Check(table_->Indices()->InsertRecordKeys(t, record_.data(), nullptr, ref));
      pending_ = &d;
      if (fulltext) Check(cursor_->Update(t, nullptr, ref, record_.data(), 0));
      refs_[static_cast<size_t>(id)] = ref;
    }
    Check(cursor_->FinishBulkBuild());
    t.Commit();
    transaction_ = nullptr;
  }
  // Changes (new text) and deletes (none) of documents by their ID.
  void Modify(const std::vector<TzkChange>& changes) {
    TzkTestTransaction t(manager_, false, true);
    transaction_ = &t;
    TzkBaseBlobEngine& blobs = *table_->Blobs();
    // The token keys the deletes and modifies remove (and the modifies
    // add) go in key order at the transaction's end.
    cursor_->BeginBulkDelete(t);
    for (const TzkChange& c : changes) {
      const TzkRefNr ref = refs_.at(static_cast<size_t>(c.Ref));
      table_->Records()->Read(&t, old_.data(), ref);
      const TzkBlobNumber blob = zkLoadLE64(dictionary_.GetFieldsDescriptor()->GetFieldDataPtr(text_, old_.data()));
      if (c.New) {
        // The record keeps its BLOB number: neither the record nor its
        // location key changes; the text is written after the tokens of
        // the stored one were read.
        pending_ = c.New;
        Check(cursor_->Update(t, old_.data(), ref, old_.data(), ref));
        blobs.WriteBlob(t, 0, c.New->data(), static_cast<uint32_t>(c.New->size()), blob);
        uint32_t length = 0;
        Check(blobs.GetBlobLength(&t, length, nullptr, nullptr, blob));
        if (length > c.New->size()) blobs.TruncateBlob(t, static_cast<uint32_t>(c.New->size()), blob);
      } else {
        Check(table_->Indices()->DeleteRecordKeys(t, old_.data(), nullptr, ref));
        Check(cursor_->Update(t, old_.data(), 0, nullptr, ref));
        blobs.FreeBlob(t, blob);
        table_->Records()->Delete(t, ref);
      }
    }
    Check(cursor_->FinishBulkDelete());
    t.Commit();
    transaction_ = nullptr;
  }
  // The documents holding `word`.
  int64_t Lookup(const std::string& word) {
    if (bits_) {
      if (!ReadBits(word, bitsA_)) return 0;
      int64_t hits = 0;
      for (size_t i = 4; i < bitsA_.size(); ++i) hits += std::popcount(bitsA_[i]);
      return hits;
    }
    // The word's hits as the engine reads them for a query.
    const std::u16string w(word.begin(), word.end());
    keys_->BuildTokenKey(w, 0, key_->Get());
    zkReadTokenHits(*index_, nullptr, key_->Get(), refsA_);
    return static_cast<int64_t>(refsA_.size());
  }
  // The documents matching a AND b (form 0), a OR b (1) or a AND NOT b (2):
  // the bit arrays combined byte by byte, or both words' hits merged by the
  // engine in RefNr order.
  int64_t Boolean(const std::string& a, const std::string& b, int form) {
    if (bits_) {
      if (!ReadBits(a, bitsA_)) bitsA_.assign(4, 0);
      if (!ReadBits(b, bitsB_)) bitsB_.assign(4, 0);
      const size_t n = std::max(bitsA_.size(), bitsB_.size());
      bitsA_.resize(n);
      bitsB_.resize(n);
      int64_t hits = 0;
      for (size_t i = 4; i < n; ++i) {
        const uint8_t x = bitsA_[i], y = bitsB_[i];
        hits += std::popcount(static_cast<uint8_t>(form == 0 ? x & y : form == 1 ? x | y : x & ~y));
      }
      return hits;
    }
    // Both words' hits merged in RefNr order by the engine.
    const std::u16string wa(a.begin(), a.end()), wb(b.begin(), b.end());
    keys_->BuildTokenKey(wa, 0, key_->Get());
    if (!keyB_) keyB_ = std::make_unique<TzkKeyBuffer>(index_->KeyEngine());
    keys_->BuildTokenKey(wb, 0, keyB_->Get());
    zkMergeTokenHits(*index_, nullptr, key_->Get(), keyB_->Get(),
                     form == 0 ? TzkHitMerge::And : form == 1 ? TzkHitMerge::Or : TzkHitMerge::AndNot, refsA_);
    return static_cast<int64_t>(refsA_.size());
  }
  int64_t FileSize() const { return static_cast<int64_t>(std::filesystem::file_size(path_)); }
  // The entries of the token index (ours: main-index set-up).
  int64_t KeyCount() {
    int64_t count = 0;
    index_->GetKeyCount(nullptr, count);
    return count;
  }
  // The format's floor for reading: what one key of the token index costs
  // when the walk holds its leaf pinned. `cached`: the leaves are in the
  // cache (the walk covers the index's first keys, as many as a quarter of
  // the cache holds; the first pass brings them in, the best of the next
  // three counts); else the whole index is walked (best of two passes): an
  // index larger than the cache then has its leaves read from the file, as
  // the read workloads do when the words' runs outgrow the cache.
  double KeyWalkCost(int32_t cacheMB, bool cached) {
    struct TCount {
      int64_t Keys = 0;
      int64_t Limit = 0;
    } count;
    const auto entryBytes = static_cast<int64_t>(index_->KeyEngine().GetKeyLength()) + 8;
    count.Limit = cached ? std::max<int64_t>(1000, (int64_t{cacheMB} << 20) / 4 / entryBytes)
                         : std::numeric_limits<int64_t>::max();
    TzkIndexIterateCallbacks callbacks;
    callbacks.Key = [](void* user, void*, const void*, int64_t) -> uint8_t {
      auto& c = *static_cast<TCount*>(user);
      return ++c.Keys < c.Limit ? zkKeyCallbackSkipRecord : zkKeyCallbackStop;
    };
    callbacks.KeyUserData = &count;
    const int first = cached ? 1 : 0;  // passes before the first that counts
    const int passes = cached ? 4 : 2;
    double best = 0;
    for (int pass = 0; pass < passes; ++pass) {
      count.Keys = 0;
      const auto start = TClock::now();
      index_->IterateForward(nullptr, *search_, nullptr, nullptr, nullptr, nullptr, nullptr, callbacks, nullptr);
      const double perKey = count.Keys ? zkBenchSeconds(start) / static_cast<double>(count.Keys) : 0;
      if (pass == first || (pass > first && perKey < best)) best = perKey;
    }
    return best;
  }

 private:
  static void Check(TzkErrorCode code) {
    if (code != 0) throw EzkBaseException(code);
  }
  void Fill(std::vector<uint8_t>& record, int64_t id, TzkBlobNumber blob) {
    const TzkFieldsDescriptor& f = *dictionary_.GetFieldsDescriptor();
    f.InitRecord(record.data());
    f.SetFieldNull(id_, record.data(), false);
    zkStoreLEInt32(f.GetFieldDataPtr(id_, record.data()), static_cast<int32_t>(id));
    f.SetFieldNull(text_, record.data(), false);
    zkStoreLE64(f.GetFieldDataPtr(text_, record.data()), blob);
  }
  // The bit array of `word` in segment 0 (count, then the bitmap); false
  // when no document holds it.
  bool ReadBits(const std::string& word, std::vector<uint8_t>& bits) {
    const std::u16string w(word.begin(), word.end());
    bitKeys_->BuildTokenKey(0, w, bitKey_->Get(), 0);
    if (!bitIndex_->FindKey(nullptr, bitKey_->Get(), nullptr, zkFindFirstEqual, *bitSearch_, 0, 0, 0)) return false;
    TzkBaseBlobEngine& blobs = *fulltext_->BlobEngine();
    const auto number = static_cast<TzkBlobNumber>(bitSearch_->RefNr());
    uint32_t length = 0;
    Check(blobs.GetBlobLength(nullptr, length, nullptr, nullptr, number));
    stream_.SetSize(0);
    stream_.SetPosition(0);
    Check(blobs.ReadBlob(nullptr, 0, stream_, nullptr, nullptr, length, number));
    const auto* data = static_cast<const uint8_t*>(stream_.Memory());
    bits.assign(data, data + stream_.Size());
    if (bits.size() < 5) zkBenchFail("bit array too short");
    return true;
  }

  TzkBufferManager manager_;
  TzkBenchTransactionMgr transactions_;
  std::string path_;
  bool bits_;
  TzkDataDictionary dictionary_;
  int32_t id_ = 0, text_ = 0, wordsIndex_ = 0;
  std::unique_ptr<TzkTestTable> table_;
  std::unique_ptr<TzkFulltextTableEngine> fulltext_;
  std::unique_ptr<TzkFulltextCursorEngine> cursor_;
  TzkBaseIndexEngine* index_ = nullptr;
  const TzkMainIndexTokenKeyEngine* keys_ = nullptr;
  TzkBaseIndexEngine* bitIndex_ = nullptr;
  const TzkBitArrayTokenKeyEngine* bitKeys_ = nullptr;
  std::vector<uint8_t> record_, old_;
  std::vector<TzkRefNr> refs_;  // by document ID
  TzkBaseTransaction* transaction_ = nullptr;
  const std::string* pending_ = nullptr;  // the new text of the change under way
  TzkMemoryStream stream_;
  std::unique_ptr<TzkKeyBuffer> key_, keyB_, bitKey_;
  std::unique_ptr<TzkBaseIndexPath> search_, bitSearch_;
  std::vector<int64_t> refsA_;
  std::vector<uint8_t> bitsA_, bitsB_;
};

// ---- The write floors of the format -------------------------------------------------

// The token keys (key bytes of the "Words" index, then the RefNr) of a
// set of documents: each document's distinct words once. The documents are
// a-z words between " ", ", " and ". ", already lower case, so cutting at
// anything else is what the full-text index's filters do to them; the key
// count is checked against what our build stored.
struct TzkKeyBatch {
  size_t Stride = 0;  // key length + 8
  std::vector<uint8_t> Entries;
  size_t Count() const { return Stride ? Entries.size() / Stride : 0; }
};

// The words of `text`, sorted and distinct.
std::vector<std::string_view> DistinctWords(const std::string& text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] < 'a' || text[i] > 'z')) ++i;
    const size_t start = i;
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
    if (i > start) words.emplace_back(text.data() + start, i - start);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Appends the keys of `words` for `refNr`.
void AddKeys(const TzkMainIndexTokenKeyEngine& keys, const std::vector<std::string_view>& words, int64_t refNr,
             TzkKeyBatch& batch) {
  std::u16string w;
  for (const std::string_view word : words) {
    w.assign(word.begin(), word.end());
    const size_t at = batch.Entries.size();
    batch.Entries.resize(at + batch.Stride);
    keys.BuildTokenKey(w, 0, batch.Entries.data() + at);
    zkStoreLEInt64(batch.Entries.data() + at + batch.Stride - 8, refNr);
  }
}

// Sorts a batch in the tree's order (token, then RefNr).
void SortBatch(const TzkBaseKeyEngine& keys, TzkKeyBatch& batch) {
  const size_t stride = batch.Stride;
  std::vector<uint32_t> order(batch.Count());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const uint8_t* base = batch.Entries.data();
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const uint8_t* x = base + a * stride;
    const uint8_t* y = base + b * stride;
    const int c = keys.CompareKeys(x, y, 0, 0);
    return c != 0 ? c < 0 : zkLoadLEInt64(x + stride - 8) < zkLoadLEInt64(y + stride - 8);
  });
  std::vector<uint8_t> sorted(batch.Entries.size());
  for (size_t i = 0; i < order.size(); ++i) std::memcpy(sorted.data() + i * stride, base + order[i] * stride, stride);
  batch.Entries.swap(sorted);
}

// A presorted batch as the loaders and the sorted delete take it.
class TzkBatchSource final : public TzkSortedEntrySource {
 public:
  explicit TzkBatchSource(const TzkKeyBatch& batch) : batch_(batch) {}
  bool Next(const uint8_t*& key, int64_t& refNr) override {
    if (at_ == batch_.Entries.size()) return false;
    key = batch_.Entries.data() + at_;
    refNr = zkLoadLEInt64(key + batch_.Stride - 8);
    at_ += batch_.Stride;
    return true;
  }
  void Missing(const uint8_t*, int64_t) override { zkBenchFail("floor: a key to delete is not there"); }

 private:
  const TzkKeyBatch& batch_;
  size_t at_ = 0;
};

// The keys of the three writing workloads, made before any clock runs:
// every document's keys (RefNr = document number), sorted; for the
// changes the keys the old texts lose and the new ones gain; for the
// deletes every key of the deleted documents.
struct TzkFloorKeys {
  TzkKeyBatch Build, ChangeRemoved, ChangeAdded, Deleted;
};

// The write floors of our main-index set-up: a table file with the same
// "Words" index (same key engine, same block size, same cache, commits
// synced) and nothing else. What each counts:
//   build:  every key the format stores for the documents (one per word
//           and document), taken from a presorted array by the bulk loader
//           into the empty index, plus one pass reading every byte of the
//           documents' text, plus the commit. No tokenizing, no BLOB or
//           record written.
//   change: into that index (the same size as ours after the build), the
//           keys the changed texts lose removed as one sorted batch
//           (DeleteSorted: a leaf's run of keys moves once), then the keys
//           they gain inserted one by one in key order (each insert lands
//           next to the one before: the leaves are touched once per run of
//           keys they take), plus the commit.
//   delete: the deleted documents' keys removed as one sorted batch, plus
//           the commit.
// Ours does all of this and also cuts and sorts the words, writes the
// BLOBs and records and the location index; "docs only" (our build with
// the full-text update left out) shows that last part.
class TzkWriteFloor {
 public:
  TzkWriteFloor(const TzkOptions& options, const std::string& folder)
      : manager_(folder), transactions_(manager_, folder) {
    manager_.SetMaxRAM(options.CacheMB);
    manager_.SetTempStoreSize(int64_t{64} << 10);
    TzkFieldsDescriptor& f = *dictionary_.GetFieldsDescriptor();
    const int32_t id = f.AddField("ID", "", nullptr, zktAutoInc, 0, 0, true)->GetFieldNumber();
    f.AddField("Body", "", nullptr, zktBlobMemo, 0, 0, false);
    TzkMainIndicesDescriptor& indices = *dictionary_.EnsureIndicesDescriptor();
    TzkIndexDescriptor* location = indices.AddIndex("ID", 0, zkDuplicatesNone);
    static_cast<TzkCompKeyDescriptor*>(location->GetKeyDescriptor())->AddKeyField(id);
    TzkIndexDescriptor* words =
        indices.AddIndex("Words", 0, zkDuplicatesAllowed, "", &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
    static_cast<TzkMainIndexTokenKeyDescriptor*>(words->GetKeyDescriptor())->SetMaxTokenSize(kMaxWord);
    TzkTableFileOptions table;
    table.GrowSize = 1024;
    table.Transactions = &transactions_;
    table.SyncAtCommit = true;
    table_ = TzkTestTable::Create(manager_, dictionary_, folder + "/floor.zk1", zkTableIndices, table);
    index_ = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine*>(table_->Indices()->GetIndexEngine(words->GetNumber()));
    if (!index_) zkBenchFail("floor: the token index is no B*-tree");
  }
  ~TzkWriteFloor() { table_.reset(); }
  const TzkBaseKeyEngine& Keys() const { return index_->KeyEngine(); }

  double Build(const std::vector<std::string>& docs, const TzkKeyBatch& keys) {
    const auto start = TClock::now();
    uint64_t sum = 0;
    for (const std::string& d : docs) {
      for (const char c : d) sum += static_cast<uint8_t>(c);
    }
    sink_ += sum;
    TzkTestTransaction t(manager_, false, true);
    TzkBatchSource source(keys);
    if (index_->LoadSorted(t, source) != keys.Count()) zkBenchFail("floor: load lost keys");
    t.Commit();
    return zkBenchSeconds(start);
  }
  double Apply(const TzkKeyBatch& removed, const TzkKeyBatch* added) {
    const auto start = TClock::now();
    TzkTestTransaction t(manager_, false, true);
    TzkBatchSource source(removed);
    if (index_->DeleteSorted(t, source) != removed.Count()) zkBenchFail("floor: delete lost keys");
    if (added) {
      for (size_t at = 0; at < added->Entries.size(); at += added->Stride) {
        const uint8_t* entry = added->Entries.data() + at;
        if (!index_->InsertKey(t, entry, nullptr, zkLoadLEInt64(entry + added->Stride - 8))) zkBenchFail("floor: insert");
      }
    }
    t.Commit();
    return zkBenchSeconds(start);
  }
  int64_t KeyCount() {
    int64_t count = 0;
    index_->GetKeyCount(nullptr, count);
    return count;
  }
  uint64_t Sink() const { return sink_; }

 private:
  TzkBufferManager manager_;
  TzkBenchTransactionMgr transactions_;
  TzkDataDictionary dictionary_;
  std::unique_ptr<TzkTestTable> table_;
  TzkStaticKeyBstarTreeIndexEngine* index_ = nullptr;
  uint64_t sink_ = 0;
};

TzkFloorKeys MakeFloorKeys(const TzkWorkload& w, const TzkBaseKeyEngine& engine) {
  const auto& keys = static_cast<const TzkMainIndexTokenKeyEngine&>(engine);
  TzkFloorKeys f;
  const size_t stride = static_cast<size_t>(keys.GetKeyLength()) + 8;
  for (TzkKeyBatch* b : {&f.Build, &f.ChangeRemoved, &f.ChangeAdded, &f.Deleted}) b->Stride = stride;
  for (size_t i = 0; i < w.docs.size(); ++i) AddKeys(keys, DistinctWords(w.docs[i]), static_cast<int64_t>(i) + 1, f.Build);
  for (const TzkChange& c : w.changes) {
    const std::vector<std::string_view> before = DistinctWords(*c.Old);
    const std::vector<std::string_view> after = DistinctWords(*c.New);
    std::vector<std::string_view> lost;
    std::vector<std::string_view> gained;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(gained));
    AddKeys(keys, lost, c.Ref, f.ChangeRemoved);
    AddKeys(keys, gained, c.Ref, f.ChangeAdded);
  }
  for (const TzkChange& c : w.deletes) AddKeys(keys, DistinctWords(*c.Old), c.Ref, f.Deleted);
  for (TzkKeyBatch* b : {&f.Build, &f.ChangeRemoved, &f.ChangeAdded, &f.Deleted}) SortBatch(keys, *b);
  return f;
}

// One run of the floors (seconds each) and the keys the build stored.
struct TzkFloorRun {
  double Build = 0;
  double Change = 0;
  double Delete = 0;
  int64_t Keys = 0;
};

TzkFloorRun RunFloor(const TzkOptions& o, const TzkWorkload& w, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  TzkFloorRun run;
  {
    TzkWriteFloor floor(o, folder);
    const TzkFloorKeys keys = MakeFloorKeys(w, floor.Keys());
    run.Build = floor.Build(w.docs, keys.Build);
    run.Keys = floor.KeyCount();
    run.Change = floor.Apply(keys.ChangeRemoved, &keys.ChangeAdded);
    run.Delete = floor.Apply(keys.Deleted, nullptr);
    if (floor.KeyCount() != run.Keys - static_cast<int64_t>(keys.ChangeRemoved.Count() + keys.Deleted.Count()) +
                                static_cast<int64_t>(keys.ChangeAdded.Count())) {
      zkBenchFail("floor: key count after the changes");
    }
  }
  std::filesystem::remove_all(folder);
  return run;
}

// ---- SQLite FTS5 --------------------------------------------------------------------------

class TzkSqlite {
 public:
  // `full`: detail=full (positions kept), else detail=none.
  TzkSqlite(const TzkOptions& options, const std::string& folder, bool full) : path_(folder + "/ft.db") {
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) zkBenchFail("sqlite open");
    Exec("PRAGMA page_size=4096");
    Exec("PRAGMA cache_size=-" + std::to_string(options.CacheMB * 1024));
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    Exec(std::string("CREATE VIRTUAL TABLE ft USING fts5(body, detail=") + (full ? "full" : "none") +
         ", tokenize='unicode61 remove_diacritics 0')");
    Prepare("INSERT INTO ft(rowid, body) VALUES(?, ?)", insert_);
    Prepare("SELECT count(*) FROM ft WHERE ft MATCH ?", match_);
    Prepare("UPDATE ft SET body = ?2 WHERE rowid = ?1", update_);
    Prepare("DELETE FROM ft WHERE rowid = ?", delete_);
  }
  ~TzkSqlite() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(match_);
    sqlite3_finalize(update_);
    sqlite3_finalize(delete_);
    sqlite3_close(db_);
  }
  void Build(const std::vector<std::string>& docs) {
    Exec("BEGIN");
    int64_t ref = 0;
    for (const std::string& d : docs) Step(insert_, ++ref, &d);
    Exec("COMMIT");
  }
  // The table keeps the text: a change or delete names the row only (FTS5
  // reads the old text back to remove its tokens).
  void Modify(const std::vector<TzkChange>& changes) {
    Exec("BEGIN");
    for (const TzkChange& c : changes) Step(c.New ? update_ : delete_, c.Ref, c.New);
    Exec("COMMIT");
  }
  int64_t Lookup(const std::string& word) { return Count("\"" + word + "\""); }
  int64_t Boolean(const std::string& a, const std::string& b, int form) {
    static const char* const kOperators[3] = {" AND ", " OR ", " NOT "};
    return Count("\"" + a + "\"" + kOperators[form] + "\"" + b + "\"");
  }
  int64_t Count(const std::string& query) {
    sqlite3_bind_text(match_, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(match_) != SQLITE_ROW) zkBenchFail(std::string("fts5 match: ") + sqlite3_errmsg(db_));
    const int64_t hits = sqlite3_column_int64(match_, 0);
    sqlite3_reset(match_);
    return hits;
  }
  double KeyWalkCost(int32_t, bool) { return 0; }  // ours only
  int64_t KeyCount() { return 0; }                  // ours only
  int64_t FileSize() const { return static_cast<int64_t>(std::filesystem::file_size(path_)); }

 private:
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string what = error ? error : "?";
      sqlite3_free(error);
      zkBenchFail(sql + ": " + what);
    }
  }
  void Prepare(const char* sql, sqlite3_stmt*& statement) {
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) zkBenchFail(sqlite3_errmsg(db_));
  }
  void Step(sqlite3_stmt* statement, int64_t ref, const std::string* text) {
    sqlite3_bind_int64(statement, 1, ref);
    if (text) sqlite3_bind_text(statement, 2, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_DONE) zkBenchFail(std::string("fts5 write: ") + sqlite3_errmsg(db_));
    if (sqlite3_changes(db_) != 1) zkBenchFail("fts5 write: no row");
    sqlite3_reset(statement);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* match_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

// ---- Driver ----------------------------------------------------------------------------------

const char* const kBooleanNames[3] = {"a AND b", "a OR b", "a AND NOT b"};

// Per run: seconds of each workload, file bytes after the build.
struct TzkRun {
  double Build = 0;
  double Lookup[kClasses] = {};
  double Boolean[3] = {};
  double Change = 0;
  double Delete = 0;
  // CPU seconds (user and system) of the writing workloads: beside their
  // times they tell the waits (file reads, writes, syncs) apart.
  double BuildCpu = 0;
  double ChangeCpu = 0;
  double DeleteCpu = 0;
  double Size = 0;
  // Seconds per key walked in the token index's leaves (ours): cached, and
  // read from the file over the whole index.
  double KeyCost = 0;
  double KeyCostFile = 0;
  int64_t Keys = 0;  // token index entries after the build (ours)
};

// The four set-ups, in the order of the table's columns.
constexpr int kEngines = 4;
const char* const kEngineNames[kEngines] = {"ours", "ours+bits", "FTS5", "FTS5 full"};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class TEngine>
TzkRun RunEngine(const TzkOptions& o, const TzkWorkload& w, const std::string& folder, bool variant,
                 std::vector<int64_t>& hits) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  TzkRun run;
  {
    TEngine engine(o, folder, variant);
    auto start = TClock::now();
    double cpu = CpuSeconds();
    engine.Build(w.docs);
    run.Build = zkBenchSeconds(start);
    run.BuildCpu = CpuSeconds() - cpu;
    run.Keys = engine.KeyCount();
    hits.clear();
    for (int c = 0; c < kClasses; ++c) {
      start = TClock::now();
      int64_t sum = 0;
      for (const std::string& word : w.lookups[c]) sum += engine.Lookup(word);
      run.Lookup[c] = zkBenchSeconds(start);
      hits.push_back(sum);
    }
    run.Size = static_cast<double>(engine.FileSize());
    for (int b = 0; b < 3; ++b) {
      start = TClock::now();
      int64_t sum = 0;
      for (const auto& [x, y] : w.pairs) sum += engine.Boolean(x, y, b);
      run.Boolean[b] = zkBenchSeconds(start);
      hits.push_back(sum);
    }
    // After the read workloads, whose cache it would change.
    run.KeyCost = engine.KeyWalkCost(o.CacheMB, true);
    run.KeyCostFile = engine.KeyWalkCost(o.CacheMB, false);
    start = TClock::now();
    cpu = CpuSeconds();
    engine.Modify(w.changes);
    run.Change = zkBenchSeconds(start);
    run.ChangeCpu = CpuSeconds() - cpu;
    start = TClock::now();
    cpu = CpuSeconds();
    engine.Modify(w.deletes);
    run.Delete = zkBenchSeconds(start);
    run.DeleteCpu = CpuSeconds() - cpu;
    // The index after the changes: the lookups of every class and the
    // boolean queries again.
    for (int c = 0; c < kClasses; ++c) {
      int64_t sum = 0;
      for (const std::string& word : w.lookups[c]) sum += engine.Lookup(word);
      hits.push_back(sum);
    }
    for (int b = 0; b < 3; ++b) {
      int64_t sum = 0;
      for (const auto& [x, y] : w.pairs) sum += engine.Boolean(x, y, b);
      hits.push_back(sum);
    }
  }
  std::filesystem::remove_all(folder);
  return run;
}

int Main(int argc, char** argv) {
  TzkOptions o;
  const char* tmp = std::getenv("TMPDIR");
  o.Folder = tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--docs") o.Docs = std::atoll(value);
    else if (name == "--vocabulary") o.Vocabulary = std::atoll(value);
    else if (name == "--lookups") o.Lookups = std::atoll(value);
    else if (name == "--pairs") o.Pairs = std::atoll(value);
    else if (name == "--runs") o.Runs = std::atoi(value);
    else if (name == "--cache-mb") o.CacheMB = std::atoi(value);
    else if (name == "--folder") o.Folder = value;
    else if (name == "--only") o.Only = std::atoi(value);
    else zkBenchFail("unknown option " + name);
  }
  if (argc % 2 == 0) zkBenchFail("an option lacks its value");
  if (o.Docs < 1 || o.Vocabulary < 10 || o.Lookups < 1 || o.Pairs < 1 || o.Runs < 1 || o.CacheMB < 1)
    zkBenchFail("bad sizes");
  // Bit arrays keep locations below 524288 in segment 0; the bit-array
  // lookups read that segment only.
  if (o.Docs > zkMaxBitArrayBit) zkBenchFail("at most 524287 documents");
  if (o.Only < -1 || o.Only > kEngines) zkBenchFail("--only takes 0 to 4 (4: the write floors)");
  const TzkWorkload w(o);
  const TzkBenchFolder scratch("zkfulltextbench", o.Folder);
  const std::string& base = scratch.Path();
  std::vector<TzkRun> runs[kEngines];
  static const char* const kCheck[] = {"frequent words", "middle words", "rare words", "a AND b", "a OR b",
                                       "a AND NOT b", "frequent, after changes", "middle, after changes",
                                       "rare, after changes", "a AND b, after changes", "a OR b, after changes",
                                       "a AND NOT b, after changes"};
  std::vector<int64_t> lastHits;
  // The write floors and our build without the full-text update, once per
  // run after the set-ups.
  std::vector<TzkFloorRun> floors;
  std::vector<double> docsOnly;
  const bool withFloors = o.Only == -1 || o.Only == kEngines;
  for (int r = 0; r < o.Runs; ++r) {
    std::vector<int64_t> hits[kEngines];
    for (int e = 0; e < kEngines; ++e) {
      if (o.Only >= 0 && e != o.Only) continue;
      const std::string folder = base + "/" + std::to_string(e);
      runs[e].push_back(e < 2 ? RunEngine<TzkOurEngine>(o, w, folder, e == 1, hits[e])
                              : RunEngine<TzkSqlite>(o, w, folder, e == 3, hits[e]));
      if (hits[e].size() != std::size(kCheck)) zkBenchFail("hit counts missing");
      lastHits = hits[e];
      // Every set-up must find what the first one found.
      const int first = o.Only >= 0 ? e : 0;
      for (size_t c = 0; c < std::size(kCheck); ++c) {
        if (hits[e][c] != hits[first][c]) {
          zkBenchFail(std::string("hit counts differ for ") + kCheck[c] + ": " + kEngineNames[first] + " " +
                      std::to_string(hits[first][c]) + ", " + kEngineNames[e] + " " + std::to_string(hits[e][c]));
        }
      }
    }
    if (withFloors) {
      const std::string folder = base + "/floor";
      floors.push_back(RunFloor(o, w, folder));
      if (!runs[0].empty() && runs[0].back().Keys != floors.back().Keys) {
        zkBenchFail("floor keys " + std::to_string(floors.back().Keys) + ", ours stored " +
                    std::to_string(runs[0].back().Keys));
      }
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      {
        TzkOurEngine engine(o, folder, false);
        const auto start = TClock::now();
        engine.Build(w.docs, false);
        docsOnly.push_back(zkBenchSeconds(start));
      }
      std::filesystem::remove_all(folder);
    }
  }
  // The hit counts of the last run, so that separate --only runs can be
  // compared.
  std::printf("hits:");
  for (const int64_t h : lastHits) std::printf(" %lld", static_cast<long long>(h));
  std::printf("\n");
  const auto median = [&](int e, auto field) {
    std::vector<double> v;
    for (const TzkRun& run : runs[e]) v.push_back(field(run));
    return zkBenchMedian(v);
  };
  std::printf("%lld documents, vocabulary %lld, %lld lookups per class, %lld pairs per boolean form, median of %d\n",
              static_cast<long long>(o.Docs), static_cast<long long>(w.words.size()),
              static_cast<long long>(o.Lookups), static_cast<long long>(o.Pairs), o.Runs);
  std::printf("%-24s", "workload");
  for (const char* name : kEngineNames) std::printf(" %12s", name);
  std::printf(" %10s %10s\n", "FTS5/ours", "FTS5/+bits");
  // FTS5 (detail=none) over each of our set-ups; "FTS5 full" is for
  // reference only.
  const auto row = [&](const std::string& name, auto field, double scale, const char* unit) {
    double v[kEngines];
    std::printf("%-24s", name.c_str());
    for (int e = 0; e < kEngines; ++e) {
      v[e] = median(e, field) * scale;
      std::printf(" %10.3f %s", v[e], unit);
    }
    const auto ratio = [](double their, double our) { return our > 0 && their > 0 ? their / our : 0.0; };
    std::printf(" %10.2f %10.2f\n", ratio(v[2], v[0]), ratio(v[2], v[1]));
  };
  row("build, one transaction", [](const TzkRun& r) { return r.Build; }, 1, "s ");
  for (int c = 0; c < kClasses; ++c) {
    row(std::string("lookups, ") + kClassNames[c], [c](const TzkRun& r) { return r.Lookup[c]; }, 1, "s ");
  }
  for (int b = 0; b < 3; ++b) row(kBooleanNames[b], [b](const TzkRun& r) { return r.Boolean[b]; }, 1, "s ");
  row("change 3 words in 10%", [](const TzkRun& r) { return r.Change; }, 1, "s ");
  row("delete 10%", [](const TzkRun& r) { return r.Delete; }, 1, "s ");
  row("build, CPU", [](const TzkRun& r) { return r.BuildCpu; }, 1, "s ");
  row("change, CPU", [](const TzkRun& r) { return r.ChangeCpu; }, 1, "s ");
  row("delete, CPU", [](const TzkRun& r) { return r.DeleteCpu; }, 1, "s ");
  row("file size", [](const TzkRun& r) { return r.Size; }, 1.0 / 1048576.0, "MB");
  // The format's floor for our main-index set-up: the keys a workload must
  // read (a lookup its word's hits, a boolean query both words' hits,
  // |a AND b| + |a OR b|) times the cost of one key walked in a pinned
  // leaf, cached and read from the file; beside them ours and FTS5, and
  // ours over each floor.
  if (!runs[0].empty()) {
    const double perKey = median(0, [](const TzkRun& r) { return r.KeyCost; });
    const double perKeyFile = median(0, [](const TzkRun& r) { return r.KeyCostFile; });
    std::printf("format floor of ours: keys read x %.1f ns per key walked in a cached, pinned leaf (floor), x %.1f ns "
                "with the leaves read from the file (file floor)\n",
                perKey * 1e9, perKeyFile * 1e9);
    std::printf("%-24s %12s %12s %12s %12s %10s %10s\n", "workload", "floor", "file floor", "ours", "FTS5",
                "ours/floor", "ours/file");
    const auto line = [&](const std::string& name, double keys, auto field) {
      const double floor = keys * perKey;
      const double fileFloor = keys * perKeyFile;
      const double ours = median(0, field);
      const double fts = runs[2].empty() ? 0.0 : median(2, field);
      std::printf("%-24s %10.3f s %10.3f s %10.3f s %10.3f s %10.2f %10.2f\n", name.c_str(), floor, fileFloor, ours,
                  fts, floor > 0 ? ours / floor : 0.0, fileFloor > 0 ? ours / fileFloor : 0.0);
    };
    for (int c = 0; c < kClasses; ++c) {
      line(std::string("lookups, ") + kClassNames[c], static_cast<double>(lastHits[static_cast<size_t>(c)]),
           [c](const TzkRun& r) { return r.Lookup[c]; });
    }
    const auto both = static_cast<double>(lastHits[3] + lastHits[4]);
    for (int b = 0; b < 3; ++b) line(kBooleanNames[b], both, [b](const TzkRun& r) { return r.Boolean[b]; });
  }
  // The write floors (see TzkWriteFloor for what each counts) beside ours
  // and FTS5; "docs only" is our build without the full-text update.
  if (!floors.empty()) {
    const auto floorMedian = [&](auto field) {
      std::vector<double> v;
      for (const TzkFloorRun& f : floors) v.push_back(field(f));
      return zkBenchMedian(v);
    };
    std::printf("write floors of ours (%lld token keys stored): keys written by the bulk loader / as sorted batches\n",
                static_cast<long long>(floors.back().Keys));
    std::printf("%-24s %12s %12s %12s %12s %10s %10s\n", "workload", "floor", "docs only", "ours", "FTS5",
                "ours/floor", "FTS5/ours");
    const auto line = [&](const char* name, double floor, double docs, auto field) {
      const double ours = runs[0].empty() ? 0.0 : median(0, field);
      const double fts = runs[2].empty() ? 0.0 : median(2, field);
      std::printf("%-24s %10.3f s %10.3f s %10.3f s %10.3f s %10.2f %10.2f\n", name, floor, docs, ours, fts,
                  floor > 0 ? ours / floor : 0.0, ours > 0 ? fts / ours : 0.0);
    };
    line("build, one transaction", floorMedian([](const TzkFloorRun& f) { return f.Build; }),
         zkBenchMedian(docsOnly), [](const TzkRun& r) { return r.Build; });
    line("change 3 words in 10%", floorMedian([](const TzkFloorRun& f) { return f.Change; }), 0.0,
         [](const TzkRun& r) { return r.Change; });
    line("delete 10%", floorMedian([](const TzkFloorRun& f) { return f.Delete; }), 0.0,
         [](const TzkRun& r) { return r.Delete; });
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    TzkStorageStarted storage;
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zkfulltextbench: %s\n", e.what());
    return 1;
  }
}
