#include "zkseFulltextEngine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "zkllConvertException.h"
#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zkllWideStringCategories.h"
#include "zksdFilterEngineBase.h"
#include "zkseIndexEngineStaticKeyBstarTree.h"
#include "zksrIndexBulkLoader.h"
#include "zksrTemporaryStorageBase.h"

// The tokens of one record as the filters work on them: each token a
// piece of one character buffer (offset and length), so cutting a text
// into words makes no string per word. A filter that changes a token's
// characters rewrites them in place when the length stays, else appends
// the new form to the buffer and points the token there (pieces are never
// shared, so an in-place change touches one token only). A cursor engine
// keeps its lists from record to record: their buffers keep their
// capacity.
class TzkFulltextTokenList {
 public:
  struct TSpan {
    size_t Offset = 0;
    uint32_t Length = 0;
    int32_t Distance = 0;
    int16_t Extractor = 0;
  };

  std::u16string_view Text(const TSpan& span) const noexcept {
    return std::u16string_view(Chars.data() + span.Offset, span.Length);
  }
  void Clear() noexcept {
    Chars.clear();
    Spans.clear();
  }
  void Add(std::u16string_view text, int32_t distance, int16_t extractor) {
    Spans.push_back(TSpan{Chars.size(), static_cast<uint32_t>(text.size()), distance, extractor});
    Chars.append(text);
  }
  // `text` (not a piece of Chars) becomes the token's characters.
  void Replace(TSpan& span, std::u16string_view text) {
    if (text.size() == span.Length) {
      std::copy(text.begin(), text.end(), Chars.begin() + static_cast<std::ptrdiff_t>(span.Offset));
      return;
    }
    span.Offset = Chars.size();
    span.Length = static_cast<uint32_t>(text.size());
    Chars.append(text);
  }
  void From(const std::vector<TzkToken>& tokens) {
    Clear();
    for (const TzkToken& token : tokens) Add(token.Text, token.Distance, token.Extractor);
  }
  void To(std::vector<TzkToken>& tokens) const {
    tokens.clear();
    tokens.reserve(Spans.size());
    for (const TSpan& span : Spans) tokens.push_back(TzkToken{TzkWideString(Text(span)), span.Distance, span.Extractor});
  }

  TzkWideString Chars;
  std::vector<TSpan> Spans;
  std::vector<TSpan> Scratch;  // a split's output
  TzkWideString Mapped;        // a transform's result
};

namespace {

constexpr uint16_t kSegmentArray = 65535;
constexpr int kSegmentShift = 19;
constexpr uint32_t kBitMask = 0x7FFFF;

[[noreturn]] void RaiseKeyViolation() { throw EzkFulltextCursorEngineException(zkErrKeyViolation); }

// ---- Filters ---------------------------------------------------------------------------

// Each filter works on the tokens of `list` from `from` on (the tokens an
// extractor or hub produced; those before belong to others).
template <class IsSeparator>
void SplitTokens(TzkFulltextTokenList& list, size_t from, int32_t separatorDistance, IsSeparator&& isSeparator) {
  using TSpan = TzkFulltextTokenList::TSpan;
  std::vector<TSpan>& out = list.Scratch;
  out.clear();
  for (size_t k = from; k < list.Spans.size(); ++k) {
    const TSpan token = list.Spans[k];
    const char16_t* t = list.Chars.data() + token.Offset;
    const size_t n = token.Length;
    size_t pos = 0;
    int32_t distance = token.Distance;
    for (;;) {
      const size_t skipFrom = pos;
      while (pos < n && isSeparator(t[pos])) ++pos;
      if (pos > skipFrom) distance = std::max(distance, separatorDistance);
      const size_t word = pos;
      while (pos < n && !isSeparator(t[pos])) ++pos;
      if (word == 0 && pos == n) {
        // No separator at all: the very same token.
        out.push_back(token);
        break;
      }
      if (pos > word) out.push_back(TSpan{token.Offset + word, static_cast<uint32_t>(pos - word), distance, token.Extractor});
      if (pos >= n) break;
      distance = 1;
    }
  }
  list.Spans.resize(from);
  list.Spans.insert(list.Spans.end(), out.begin(), out.end());
}

void TransformTokens(TzkFulltextTokenList& list, size_t from, const IzkWideStringTransformer& transformer) {
  for (size_t k = from; k < list.Spans.size(); ++k) {
    transformer.Transform(list.Text(list.Spans[k]), list.Mapped);
    list.Replace(list.Spans[k], list.Mapped);
  }
}

// Simple (not linguistic) lower or upper case, the same in every locale:
// ASCII tokens are mapped in place (A-Z and a-z are the only ASCII letters
// the simple mapping changes), others as the locale mapping does.
void SimpleCaseMapTokens(TzkFulltextTokenList& list, size_t from, TzkLCID locale, uint32_t flags) {
  // The mapping's checks of locale and flags, once per list.
  static_cast<void>(zkWideLCMapString(std::u16string_view(), locale, flags));
  const bool upper = flags == LCMAP_UPPERCASE;
  const char16_t first = upper ? u'a' : u'A';
  for (size_t k = from; k < list.Spans.size(); ++k) {
    TzkFulltextTokenList::TSpan& span = list.Spans[k];
    char16_t* t = list.Chars.data() + span.Offset;
    char16_t* const end = t + span.Length;
    if (!std::all_of(t, end, [](char16_t c) { return c < 128; })) {
      list.Mapped = zkWideLCMapString(list.Text(span), locale, flags);
      list.Replace(span, list.Mapped);
      continue;
    }
    for (; t != end; ++t) {
      if (*t >= first && *t <= first + 25) *t = static_cast<char16_t>(*t ^ 0x20);
    }
  }
}

TzkLCID EffectiveLocale(const TzkLocalizedDictionaryItem& item) {
  const TzkLocaleDescriptor* locale = item.GetLocaleDescriptor();
  return locale ? static_cast<TzkLCID>(locale->GetLocale()) : 0;
}

// ---- Field text ----------------------------------------------------------------------------

TzkWideString WidenBytes(const uint8_t* bytes, size_t count, uint16_t codePage) {
  if (codePage != 0) return zkBytesToWideString(bytes, count, codePage);
  TzkWideString text(count, u'\0');
  for (size_t i = 0; i < count; ++i) text[i] = bytes[i];
  return text;
}

// The location of a record in a full-text index: its location field's
// value; none for no record or a NULL field.
std::optional<uint32_t> LocationOf(const TzkFieldsDescriptor& fields, int32_t field, const void* record) {
  if (!record || fields.IsFieldNull(field, record)) return std::nullopt;
  return zkLoadLE32(fields.GetFieldDataPtr(field, record));
}

// The pre-composed form of a token. Text below U+0300 holds no combining
// mark and no conjoining jamo: composing leaves it as it is, without the
// normaliser's copies.
TzkWideString Precomposed(TzkWideString text) {
  if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x300; })) return text;
  return zkFoldStringW(MAP_PRECOMPOSED, text);
}

// ---- Token sets ------------------------------------------------------------------------------

struct TTokenSet {
  std::vector<TzkWideString> Combined;
  std::map<int16_t, std::vector<TzkWideString>> PerField;
};

}  // namespace

namespace {

// The filters of `hub` on the tokens of `tokens` from `from` on.
void ApplyTokenFilters(const TzkTokenFilterHubDescriptor& hub, TzkFulltextTokenList& tokens, size_t from) {
  for (int32_t i = 0; i < hub.GetCount(); ++i) {
    const TzkBaseTokenFilterDescriptor* filter = hub.GetItem(i);
    if (const auto* nested = dynamic_cast<const TzkTokenFilterHubDescriptor*>(filter)) {
      ApplyTokenFilters(*nested, tokens, from);
    } else if (const auto* wide = dynamic_cast<const TzkWideCharSeparatorTokenFilterDescriptor*>(filter)) {
      const char16_t separator = wide->GetSeparatorChar();
      SplitTokens(tokens, from, wide->GetSeparatorDistance(), [separator](char16_t c) { return c == separator; });
    } else if (const auto* category = dynamic_cast<const TzkCategorySeparatorTokenFilterDescriptor*>(filter)) {
      TzkCharacterCategories set;
      const auto& bytes = category->GetSeparatorCategories();
      std::copy_n(bytes.begin(), std::min(bytes.size(), set.Bytes.size()), set.Bytes.begin());
      const TzkCharacterCategoryTable& table = zkCharacterCategoryTable();
      // The ASCII answers once per list: most text is ASCII.
      std::array<bool, 128> ascii{};
      for (char16_t c = 0; c < 128; ++c) ascii[c] = table.InCategories(c, set);
      SplitTokens(tokens, from, category->GetSeparatorDistance(),
                  [&](char16_t c) { return c < 128 ? ascii[c] : table.InCategories(c, set); });
    } else if (const auto* mapping = dynamic_cast<const TzkBaseLocaleMappingTokenFilterDescriptor*>(filter)) {
      const TzkLCID locale = EffectiveLocale(*mapping);
      const uint32_t flags = mapping->GetMapFlags();
      if (flags == LCMAP_LOWERCASE || flags == LCMAP_UPPERCASE) {
        SimpleCaseMapTokens(tokens, from, locale, flags);
      } else {
        TransformTokens(tokens, from, TzkWideStringLocaleMappingTransformer(locale, flags));
      }
    } else if (const auto* fold = dynamic_cast<const TzkBaseFoldStringTokenFilterDescriptor*>(filter)) {
      TransformTokens(tokens, from, TzkWideStringFoldStringTransformer(fold->GetMapFlags()));
    }
  }
}

}  // namespace

void zkApplyTokenFilters(const TzkTokenFilterHubDescriptor& hub, std::vector<TzkToken>& tokens) {
  TzkFulltextTokenList list;
  list.From(tokens);
  ApplyTokenFilters(hub, list, 0);
  list.To(tokens);
}

TzkWideString zkFulltextSearchWord(const TzkFulltextIndexDescriptor& index,
                                   const TzkMainIndexTokenIndexDescriptor& tokenIndex,
                                   const TzkMainIndexTokenKeyEngine& keyEngine, std::u16string_view word) {
  // Only the transforming filters apply: a word has no separators to cut.
  TzkFulltextTokenList tokens;
  tokens.Add(word, 0, 0);
  const auto transformOnly = [&](const TzkTokenFilterHubDescriptor& hub, auto&& self) -> void {
    for (int32_t i = 0; i < hub.GetCount(); ++i) {
      const TzkBaseTokenFilterDescriptor* filter = hub.GetItem(i);
      if (const auto* nested = dynamic_cast<const TzkTokenFilterHubDescriptor*>(filter)) {
        self(*nested, self);
      } else if (const auto* mapping = dynamic_cast<const TzkBaseLocaleMappingTokenFilterDescriptor*>(filter)) {
        TransformTokens(tokens, 0,
                        TzkWideStringLocaleMappingTransformer(EffectiveLocale(*mapping), mapping->GetMapFlags()));
      } else if (const auto* fold = dynamic_cast<const TzkBaseFoldStringTokenFilterDescriptor*>(filter)) {
        TransformTokens(tokens, 0, TzkWideStringFoldStringTransformer(fold->GetMapFlags()));
      }
    }
  };
  transformOnly(index.GetTokenFilterHub(), transformOnly);
  transformOnly(tokenIndex.GetTokenFilterHub(), transformOnly);
  TzkWideString text(tokens.Text(tokens.Spans.front()));
  if (keyEngine.GetLocale() == 0) text = Precomposed(std::move(text));
  text.resize(static_cast<size_t>(keyEngine.CutLength(text)));
  return text;
}

// ---- Table level ----------------------------------------------------------------------

std::unique_ptr<TzkFulltextTableEngine> TzkFulltextTableEngine::CreateForTable(const TzkBaseTableDescriptor& table,
                                                                             TzkBlockAccessList accesses,
                                                                             TzkBaseTransaction* newFileTransaction,
                                                                             TzkBaseIndicesEngine* mainIndices) {
  const TzkFulltextDescriptor* descriptor = zkFindFulltextDescriptor(table);
  if (!descriptor) return nullptr;
  return std::make_unique<TzkFulltextTableEngine>(*descriptor, accesses, newFileTransaction, mainIndices);
}

TzkFulltextTableEngine::TzkFulltextTableEngine(const TzkFulltextDescriptor& descriptor, TzkBlockAccessList accesses,
                                               TzkBaseTransaction* newFileTransaction,
                                               TzkBaseIndicesEngine* mainIndices)
    : descriptor_(descriptor), mainIndices_(mainIndices) {
  // The transaction goes to the areas only for a new file: with one they
  // make their header sections and empty roots, which for an existing file
  // would throw away every token.
  indices_ = TzkBaseIndicesEngine::CreateForTokenIndices(descriptor.GetIndicesDescriptor(), accesses, newFileTransaction);
  blobs_ = TzkBaseBlobEngine::CreateForDescriptor(descriptor.GetBlobDescriptor(), accesses, newFileTransaction);
  if (blobs_) handler_ = std::make_unique<TzkSimpleBitArrayStorageHandlerTableEngine>(*blobs_);
  targets_.resize(static_cast<size_t>(descriptor.GetFulltextIndexCount()));
  for (int32_t i = 0; i < descriptor.GetFulltextIndexCount(); ++i) {
    AddTargets(descriptor.GetFulltextIndex(i)->GetTokenIndexHub(), targets_[static_cast<size_t>(i)]);
  }
}

TzkFulltextTableEngine::~TzkFulltextTableEngine() = default;

void TzkFulltextTableEngine::AddTargets(const TzkTokenIndexHubDescriptor& hub,
                                        std::vector<TzkFulltextTokenIndexTarget>& targets) {
  for (int32_t i = 0; i < hub.GetCount(); ++i) {
    const TzkBaseTokenIndexDescriptor* item = hub.GetItem(i);
    if (const auto* nested = dynamic_cast<const TzkTokenIndexHubDescriptor*>(item)) {
      AddTargets(*nested, targets);
      continue;
    }
    TzkFulltextTokenIndexTarget target;
    target.Descriptor = item;
    if (const auto* bits = dynamic_cast<const TzkBitArrayTokenIndexDescriptor*>(item)) {
      if (indices_) {
        if (const TzkIndexDescriptor* forward = bits->GetTokenIndex()) target.Index = indices_->GetIndexEngine(forward->GetNumber());
        if (const TzkIndexDescriptor* reverse = bits->GetReverseIndex()) target.Reverse = indices_->GetIndexEngine(reverse->GetNumber());
      }
    } else if (const auto* main = dynamic_cast<const TzkMainIndexTokenIndexDescriptor*>(item)) {
      target.MainIndex = true;
      if (!mainIndices_) throw EzkFulltextTableEngineException(zkErrIndexNotFound);
      target.Index = mainIndices_->GetIndexEngine(main->GetMainIndexNumber());
      if (!dynamic_cast<const TzkMainIndexTokenKeyEngine*>(&target.Index->KeyEngine())) {
        throw EzkFulltextTableEngineException(zkErrInvalidDescriptor);
      }
    }
    targets.push_back(target);
  }
}

// ---- Cursor level ----------------------------------------------------------------------

// The per full-text index state of a cursor: the location field, and per
// token index its key engine, key buffers and paths (made once).
class TzkFulltextCursorEngine::TIndexState {
 public:
  struct TTarget {
    const TzkFulltextTokenIndexTarget* Target = nullptr;
    // The filter hubs from the outer index hub to the token index's own.
    std::vector<const TzkTokenFilterHubDescriptor*> Filters;
    const TzkBaseTokenKeyEngine* Order = nullptr;  // cut and order of the token set
    std::unique_ptr<TzkKeyBuffer> Key;
    std::unique_ptr<TzkKeyBuffer> ReverseKey;
    std::unique_ptr<TzkBaseIndexPath> Path;
    bool PerField = false;
    bool Combined = true;
    bool Segment = false;
    bool IncludeLocation = false;
    // The bulk build's state of a main-index target's index (nullptr: no
    // bulk build).
    TBulkIndex* Bulk = nullptr;
    // The collected deletes of a main-index target during a bulk delete
    // (index into the cursor engine's list, -1: none).
    int32_t PendingDeletes = -1;
    // The locations of each (extractor, token) a bulk build adds to a
    // bit-array target whose indexes started empty (nullptr: none).
    std::unique_ptr<TPendingBits> PendingBits;
    // The locations of each (extractor, token) a bulk delete removes from a
    // bit-array target (nullptr: none).
    std::unique_ptr<TPendingBits> PendingClears;
  };

  const TzkFulltextIndexDescriptor* Descriptor = nullptr;
  const TzkFieldsDescriptor* Fields = nullptr;
  int32_t LocationField = -1;
  std::vector<TTarget> Targets;
};

struct TzkFulltextCursorEngine::TScratch {
  // A main-index token index's sorted, distinct token texts of one record:
  // views into the tokens, or into `Owned` for pre-composed forms and into
  // `Filtered` for tokens through the token index's own filters (the texts
  // are not copied one by one).
  struct TTextSet {
    std::vector<std::u16string_view> Texts;
    std::deque<TzkWideString> Owned;
    TzkFulltextTokenList Filtered;
  };
  TzkFulltextTokenList OldTokens;
  TzkFulltextTokenList NewTokens;
  TTextSet OldSet;
  TTextSet NewSet;
  // A bulk build's keys of one record, and those its compact lists refused.
  std::vector<uint8_t> Keys;
  std::vector<uint32_t> Refused;
};

namespace {

// One entry of a bulk delete's pending list (entrySize bytes): the key, the
// RefNr as 8 little-endian bytes, then a flag byte.
void AppendPendingEntry(std::vector<uint8_t>& list, size_t entrySize, const void* key, int64_t refNr, uint8_t flag) {
  const size_t at = list.size();
  const size_t keyLength = entrySize - 9;
  list.resize(at + entrySize);
  std::memcpy(list.data() + at, key, keyLength);
  zkStoreLEInt64(list.data() + at + keyLength, refNr);
  list[at + keyLength + 8] = flag;
}

void CollectFilters(const TzkTokenIndexHubDescriptor& hub, const TzkBaseTokenIndexDescriptor& item,
                    std::vector<const TzkTokenFilterHubDescriptor*>& filters) {
  filters.push_back(&hub.GetTokenFilterHub());
  for (int32_t i = 0; i < hub.GetCount(); ++i) {
    if (hub.GetItem(i) == &item) {
      filters.push_back(&item.GetTokenFilterHub());
      return;
    }
    if (const auto* nested = dynamic_cast<const TzkTokenIndexHubDescriptor*>(hub.GetItem(i))) {
      const size_t mark = filters.size();
      CollectFilters(*nested, item, filters);
      if (filters.size() > mark && filters.back() == &item.GetTokenFilterHub()) return;
      filters.resize(mark);
    }
  }
}

}  // namespace

std::unique_ptr<TzkFulltextCursorEngine> TzkFulltextCursorEngine::CreateForTableEngine(
    const TzkFulltextTableEngine* table, IzkFulltextBlobSource* blobs) {
  if (!table) return nullptr;
  return std::make_unique<TzkFulltextCursorEngine>(*table, blobs);
}

TzkFulltextCursorEngine::TzkFulltextCursorEngine(const TzkFulltextTableEngine& table, IzkFulltextBlobSource* blobs)
    : table_(table), blobs_(blobs), scratch_(std::make_unique<TScratch>()) {
  const TzkFulltextDescriptor& descriptor = table.Descriptor();
  for (int32_t i = 0; i < descriptor.GetFulltextIndexCount(); ++i) {
    auto state = std::make_unique<TIndexState>();
    state->Descriptor = descriptor.GetFulltextIndex(i);
    state->Fields = state->Descriptor->FindRelatedOf<TzkFieldsDescriptor>();
    const auto* key = static_cast<const TzkCompKeyDescriptor*>(state->Descriptor->GetLocationIndex()->GetKeyDescriptor());
    state->LocationField = key->GetKeyField(0)->GetFieldNumber();
    for (const TzkFulltextTokenIndexTarget& target : table.Targets(i)) {
      TIndexState::TTarget t;
      t.Target = &target;
      CollectFilters(state->Descriptor->GetTokenIndexHub(), *target.Descriptor, t.Filters);
      if (target.MainIndex) {
        const auto& keyEngine = static_cast<const TzkMainIndexTokenKeyEngine&>(target.Index->KeyEngine());
        t.Order = &keyEngine;
        t.IncludeLocation = keyEngine.GetIncludeLocation();
        t.Key = std::make_unique<TzkKeyBuffer>(keyEngine);
        t.Path = target.Index->CreatePath();
      } else {
        const auto& bits = static_cast<const TzkBitArrayTokenIndexDescriptor&>(*target.Descriptor);
        t.PerField = bits.GetPerFieldIndex();
        t.Combined = bits.GetCombinedIndex();
        t.Segment = bits.GetSegmentIndex();
        TzkBaseIndexEngine* primary = target.Index ? target.Index : target.Reverse;
        if (primary) {
          t.Order = &static_cast<const TzkBaseTokenKeyEngine&>(primary->KeyEngine());
          t.Key = std::make_unique<TzkKeyBuffer>(primary->KeyEngine());
          t.Path = primary->CreatePath();
        }
        if (target.Index && target.Reverse) t.ReverseKey = std::make_unique<TzkKeyBuffer>(target.Reverse->KeyEngine());
      }
      state->Targets.push_back(std::move(t));
    }
    indexes_.push_back(std::move(state));
  }
}

TzkFulltextCursorEngine::~TzkFulltextCursorEngine() = default;

namespace {

struct TExtraction {
  const TzkFieldsDescriptor& Fields;
  IzkFulltextBlobSource* Blobs;
  const void* Record;
  bool Stored;
  bool External = false;
};

// The text of a field extractor's field; nullopt for no token.
std::optional<TzkWideString> FieldText(TExtraction& x, int32_t fieldNumber) {
  if (fieldNumber < 0 || fieldNumber >= x.Fields.GetFieldCount()) return std::nullopt;
  if (x.Fields.IsFieldNull(fieldNumber, x.Record)) return std::nullopt;
  const TzkFieldDescriptor& field = *x.Fields.GetField(fieldNumber);
  const uint8_t* data = x.Fields.GetFieldDataPtr(fieldNumber, x.Record);
  const auto size = static_cast<size_t>(std::max(field.GetLength(), 0));
  const uint16_t codePage = field.GetStorageCodePage();
  switch (field.GetFieldType()) {
    case zktShortString: {
      // The length byte is capped at the bytes the field holds.
      if (size == 0) return std::nullopt;
      const size_t length = std::min<size_t>(data[0], size - 1);
      return WidenBytes(data + 1, length, codePage);
    }
    case zktNullString: {
      // Without a terminator the text ends with the field's characters.
      const size_t limit = std::min(size, static_cast<size_t>(std::max(field.GetUnits(), 0)));
      const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, limit));
      return WidenBytes(data, end ? static_cast<size_t>(end - data) : limit, codePage);
    }
    case zktWideString: {
      const size_t limit = std::min(size / 2, static_cast<size_t>(std::max(field.GetUnits(), 0)));
      TzkWideString text;
      for (size_t i = 0; i < limit; ++i) {
        const auto unit = static_cast<char16_t>(zkLoadLE16(data + 2 * i));
        if (unit == 0) break;
        text.push_back(unit);
      }
      return text;
    }
    case zktBlobMemo:
    case zktBlobWideMemo: {
      const uint64_t number = zkLoadLE64(data);
      if (number == 0) return std::nullopt;
      if (!x.Blobs) throw EzkFulltextCursorEngineException(zkErrNotSupported);
      TzkFulltextBlobText blob;
      x.Blobs->ReadBlobText(fieldNumber, number, x.Stored, blob);
      if (blob.External) x.External = true;
      if (blob.Code != 0) {
        // Outside the table: gone or changed, no token. Inside: the update
        // cannot know the record's tokens.
        if (blob.External) return std::nullopt;
        throw EzkFulltextCursorEngineException(blob.Code);
      }
      if (field.GetFieldType() == zktBlobMemo) return WidenBytes(blob.Bytes.data(), blob.Bytes.size(), codePage);
      TzkWideString text(blob.Bytes.size() / 2, u'\0');
      for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(zkLoadLE16(blob.Bytes.data() + 2 * i));
      return text;
    }
    default:
      return std::nullopt;
  }
}

// Appends the tokens of `item` to `tokens`.
void ExtractItem(TExtraction& x, const TzkBaseTokenExtractorDescriptor& item, TzkFulltextTokenList& tokens) {
  const size_t from = tokens.Spans.size();
  if (const auto* hub = dynamic_cast<const TzkTokenExtractorHubDescriptor*>(&item)) {
    for (int32_t i = 0; i < hub->GetCount(); ++i) {
      const size_t own = tokens.Spans.size();
      ExtractItem(x, *hub->GetItem(i), tokens);
      for (size_t k = own; k < tokens.Spans.size(); ++k) tokens.Spans[k].Extractor = static_cast<int16_t>(i);
    }
  } else if (const auto* fieldExtractor = dynamic_cast<const TzkFieldTokenExtractorDescriptor*>(&item)) {
    std::optional<TzkWideString> text = FieldText(x, fieldExtractor->GetFieldNumber());
    if (text && !text->empty()) tokens.Add(*text, 0, 0);
  }
  ApplyTokenFilters(item.GetTokenFilterHub(), tokens, from);
}

// Token order of a token index: its key engine's compare.
struct TCompare {
  const TzkBaseTokenKeyEngine* Order;
  int operator()(std::u16string_view a, std::u16string_view b) const {
    return Order->CompareTokens(reinterpret_cast<const uint8_t*>(a.data()), static_cast<int32_t>(a.size()),
                                reinterpret_cast<const uint8_t*>(b.data()), static_cast<int32_t>(b.size()));
  }
};

template <class TText>
void SortUnique(std::vector<TText>& list, const TCompare& compare) {
  std::sort(list.begin(), list.end(), [&](const TText& a, const TText& b) { return compare(a, b) < 0; });
  list.erase(std::unique(list.begin(), list.end(), [&](const TText& a, const TText& b) { return compare(a, b) == 0; }),
             list.end());
}

// Walks two sorted lists: `change`(text, add) for what is on one side only.
template <class TText, class Change>
void DiffLists(const std::vector<TText>& oldList, const std::vector<TText>& newList, const TCompare& compare,
               Change&& change) {
  size_t i = 0;
  size_t j = 0;
  while (i < oldList.size() || j < newList.size()) {
    int c;
    if (i == oldList.size()) {
      c = 1;
    } else if (j == newList.size()) {
      c = -1;
    } else {
      c = compare(oldList[i], newList[j]);
    }
    if (c < 0) {
      change(oldList[i++], false);
    } else if (c > 0) {
      change(newList[j++], true);
    } else {
      ++i;
      ++j;
    }
  }
}

}  // namespace

void TzkFulltextCursorEngine::ExtractList(int32_t index, const void* record, bool stored, bool& external,
                                          TzkFulltextTokenList& tokens) {
  const TIndexState& state = *indexes_[static_cast<size_t>(index)];
  TExtraction x{*state.Fields, blobs_, record, stored};
  tokens.Clear();
  ExtractItem(x, state.Descriptor->GetTokenExtractorHub(), tokens);
  ApplyTokenFilters(state.Descriptor->GetTokenFilterHub(), tokens, 0);
  external = x.External;
}

std::vector<TzkToken> TzkFulltextCursorEngine::ExtractTokens(int32_t index, const void* record, bool stored,
                                                             bool& external) {
  TzkFulltextTokenList list;
  ExtractList(index, record, stored, external, list);
  std::vector<TzkToken> tokens;
  list.To(tokens);
  return tokens;
}

// ---- Compact keys of a bulk build ------------------------------------------------------

// The keys a bulk build adds to one index, each distinct key once with its
// RefNrs: keys back to back in `keys_` (slot order), found through an
// open-addressing table of slot numbers, each beside 32 bits of its key's
// hash (a probe compares key bytes only where those match); each slot's
// RefNrs ascending, in a chain of 32-byte chunks (4 bytes: the next chunk's number; 28 bytes of
// codes) taken from 4 KiB pages. A RefNr is coded against the one before
// (0 before the first) as LEB128 numbers: with the same high 32 bits,
// (low difference) << 1; else ((high difference) << 1) | 1, then the low
// 32 bits (a record engine's RefNr keeps its block in the high half, so a
// record in the same block costs one byte, one in a later block two or
// three). Over budget the chunks can go to the temporary storage as runs
// (Spill) and the lists start again from each key's last RefNr.
class TzkFulltextCursorEngine::TCompactKeys {
 public:
  explicit TCompactKeys(size_t keyLength) : keyLength_(keyLength) { table_.assign(1024, 0); }

  // Keeps (key, refNr); false (nothing kept) when refNr does not ascend for
  // its key or is not positive. `round` names the record whose keys are
  // being added (the caller counts them): the same key and RefNr again in
  // the same round is that record's token met twice and counts as kept,
  // so a record's tokens need not be made distinct first.
  bool Add(const uint8_t* key, int64_t refNr, uint32_t round) { return AddHashed(key, Hash(key), refNr, round); }
  // Add for the keys of one record (`count` keys back to back), in four
  // passes over them: hashes, then the table entries, the slots and the
  // slots' last chunks each fetched a pass ahead of their use. A
  // vocabulary's table, keys and lists outgrow the caches; this way a
  // record's keys wait for memory together instead of one after the other.
  // `refused` gets the positions of the keys not kept.
  void AddRecord(const uint8_t* keys, size_t count, int64_t refNr, uint32_t round, std::vector<uint32_t>& refused) {
    hashes_.resize(count);
    candidates_.resize(count);
    const size_t mask = table_.size() - 1;
    for (size_t i = 0; i < count; ++i) {
      hashes_[i] = Hash(keys + i * keyLength_);
      __builtin_prefetch(&table_[hashes_[i] & mask]);
    }
    for (size_t i = 0; i < count; ++i) {
      const uint64_t entry = table_[hashes_[i] & mask];
      candidates_[i] = static_cast<uint32_t>(entry);
      if (entry == 0) continue;
      __builtin_prefetch(Key(candidates_[i] - 1));
      __builtin_prefetch(&slots_[candidates_[i] - 1]);
    }
    for (size_t i = 0; i < count; ++i) {
      if (candidates_[i] == 0) continue;
      const TSlot& slot = slots_[candidates_[i] - 1];
      if (slot.Tail != 0) __builtin_prefetch(Chunk(slot.Tail) + slot.Used, 1);
    }
    for (size_t i = 0; i < count; ++i) {
      if (!AddHashed(keys + i * keyLength_, hashes_[i], refNr, round)) refused.push_back(static_cast<uint32_t>(i));
    }
  }
  bool AddHashed(const uint8_t* key, uint64_t hash, int64_t refNr, uint32_t round) {
    TSlot& slot = slots_[Find(key, hash)];
    if (refNr == slot.Last && round == slot.Round && refNr > 0) return true;
    if (refNr <= slot.Last) return false;
    slot.Round = round;
    const auto now = static_cast<uint64_t>(refNr);
    const auto last = static_cast<uint64_t>(slot.Last);
    if ((now >> 32) == (last >> 32)) {
      PutNumber(slot, (now - last) << 1);
    } else {
      PutNumber(slot, (((now >> 32) - (last >> 32)) << 1) | 1);
      PutNumber(slot, now & 0xFFFFFFFFu);
    }
    slot.Last = refNr;
    ++count_;
    return true;
  }
  // The memory held.
  size_t Bytes() const noexcept {
    return keys_.capacity() + table_.capacity() * sizeof(uint64_t) + slots_.capacity() * sizeof(TSlot) +
           pages_.capacity() * sizeof(pages_[0]) + pages_.size() * kPage;
  }
  uint64_t Count() const noexcept { return count_; }
  size_t KeyCount() const noexcept { return slots_.size(); }
  const uint8_t* Key(size_t slot) const noexcept { return keys_.data() + slot * keyLength_; }
  // Calls `found`(refNr) for each RefNr of `slot`, ascending.
  // Calls `found`(refNr) for each RefNr of `slot`, ascending: those of the
  // spilled runs first, then those in memory. With spilled runs the slots
  // must be asked in the order the runs were written in (SpillOrder), each
  // once after a BeginRead.
  template <class Found>
  void ForEachRefNr(size_t slot, Found&& found) const {
    TDecoder decoder;
    for (TRunReader& reader : readers_) {
      if (reader.Next != slot) continue;
      reader.Take(codes_);
      decoder.Feed(codes_.data(), codes_.size(), found);
    }
    const TSlot& s = slots_[slot];
    for (uint32_t chunk = s.Head; chunk != 0;) {
      const uint8_t* base = Chunk(chunk);
      const size_t end = chunk == s.Tail ? s.Used : kChunk;
      decoder.Feed(base + 4, end - 4, found);
      if (chunk == s.Tail) break;
      std::memcpy(&chunk, base, sizeof(chunk));
    }
  }
  // The order of slots that ForEachRefNr takes: the key engine's, ties by
  // slot number.
  static bool SpillOrder(const TzkBaseKeyEngine& order, const TCompactKeys& keys, uint32_t a, uint32_t b) {
    const int c = order.CompareKeys(keys.Key(a), keys.Key(b), 0, 0);
    return c != 0 ? c < 0 : a < b;
  }
  // Starts (again) reading the spilled runs from their beginnings.
  void BeginRead() const {
    readers_.clear();
    for (const TRun& run : runs_) {
      readers_.emplace_back(*storage_, run);
      readers_.back().Advance();
    }
  }
  // Writes the lists in memory as a run of the temporary storage, in the
  // order ForEachRefNr takes (per slot: its number, the length of its
  // codes, the codes), and frees them. The keys, the table and each key's
  // last RefNr stay: the codes that follow go on from that RefNr, so a
  // key's codes over the runs and memory read as one list. False (nothing
  // changed) without a temporary storage class.
  bool Spill(const TzkBaseKeyEngine& order, const std::string& folder) {
    if (!storage_) {
      if (!zkGetTempStorageClass()) return false;
      storage_ = zkCreateRegisteredTempStorage(folder);
      if (!storage_) return false;
    }
    std::vector<uint32_t> spilled;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].Head != 0) spilled.push_back(static_cast<uint32_t>(slot));
    }
    std::sort(spilled.begin(), spilled.end(), [&](uint32_t a, uint32_t b) { return SpillOrder(order, *this, a, b); });
    std::vector<uint32_t> blocks;
    std::vector<uint8_t> block(kRunBlock);
    size_t in = 0;
    const auto put = [&](const uint8_t* bytes, size_t count) {
      while (count > 0) {
        const size_t n = std::min(count, kRunBlock - in);
        std::memcpy(block.data() + in, bytes, n);
        in += n;
        bytes += n;
        count -= n;
        if (in == kRunBlock) {
          blocks.push_back(storage_->Store(block.data(), kRunSizeIndex));
          in = 0;
        }
      }
    };
    try {
      for (const uint32_t slot : spilled) {
        const TSlot& s = slots_[slot];
        uint32_t length = 0;
        for (uint32_t chunk = s.Head;;) {
          length += static_cast<uint32_t>((chunk == s.Tail ? s.Used : kChunk) - 4);
          if (chunk == s.Tail) break;
          std::memcpy(&chunk, Chunk(chunk), sizeof(chunk));
        }
        uint8_t head[8];
        zkStoreLE32(head, slot);
        zkStoreLE32(head + 4, length);
        put(head, sizeof(head));
        for (uint32_t chunk = s.Head;;) {
          const uint8_t* base = Chunk(chunk);
          put(base + 4, (chunk == s.Tail ? s.Used : kChunk) - 4);
          if (chunk == s.Tail) break;
          std::memcpy(&chunk, base, sizeof(chunk));
        }
      }
      if (in > 0) blocks.push_back(storage_->Store(block.data(), kRunSizeIndex));
    } catch (...) {
      for (const uint32_t b : blocks) storage_->Free(b, kRunSizeIndex);
      throw;
    }
    runs_.push_back(TRun{std::move(blocks), spilled.size()});
    for (TSlot& s : slots_) {
      s.Head = 0;
      s.Tail = 0;
      s.Used = kChunk;
    }
    pages_.clear();
    pages_.shrink_to_fit();
    nextChunk_ = 0;
    return true;
  }
  ~TCompactKeys() {
    readers_.clear();
    if (!storage_) return;
    for (const TRun& run : runs_) {
      for (const uint32_t b : run.Blocks) storage_->Free(b, kRunSizeIndex);
    }
  }
  TCompactKeys(const TCompactKeys&) = delete;
  TCompactKeys& operator=(const TCompactKeys&) = delete;

 private:
  static constexpr uint8_t kRunSizeIndex = zkBulkRunSizeIndex;
  static constexpr size_t kRunBlock = zkTempStorageBlockSize(kRunSizeIndex);
  // Decodes a key's codes (see the class comment), piece after piece.
  struct TDecoder {
    uint64_t RefNr = 0;
    uint64_t Number = 0;
    int Shift = 0;
    bool Low = false;  // the next number is the low half of a RefNr
    template <class Found>
    void Feed(const uint8_t* codes, size_t count, Found& found) {
      for (size_t at = 0; at < count; ++at) {
        const uint8_t byte = codes[at];
        Number |= static_cast<uint64_t>(byte & 0x7F) << Shift;
        Shift += 7;
        if (byte & 0x80) continue;
        if (Low) {
          RefNr = (RefNr & ~uint64_t{0xFFFFFFFF}) | Number;
          Low = false;
          found(static_cast<int64_t>(RefNr));
        } else if (Number & 1) {
          RefNr = (((RefNr >> 32) + (Number >> 1)) << 32);
          Low = true;
        } else {
          RefNr += Number >> 1;
          found(static_cast<int64_t>(RefNr));
        }
        Number = 0;
        Shift = 0;
      }
    }
  };
  // A spilled run: its blocks in the temporary storage and its records.
  struct TRun {
    std::vector<uint32_t> Blocks;
    size_t Records = 0;
  };
  // Reads a spilled run record by record: `Next` is the slot of the record
  // ahead (SIZE_MAX after the last).
  struct TRunReader {
    TRunReader(TzkBaseTempStorage& storage, const TRun& run)
        : Storage(&storage), Run(&run), Block(kRunBlock), Records(run.Records) {}
    void Bytes(uint8_t* out, size_t count) {
      while (count > 0) {
        if (At == kRunBlock) {
          Storage->Read(Run->Blocks[NextBlock++], kRunSizeIndex, Block.data());
          At = 0;
        }
        const size_t n = std::min(count, kRunBlock - At);
        std::memcpy(out, Block.data() + At, n);
        At += n;
        out += n;
        count -= n;
      }
    }
    // Reads the head of the record ahead, if any.
    void Advance() {
      if (Records == 0) {
        Next = SIZE_MAX;
        return;
      }
      uint8_t head[8];
      Bytes(head, sizeof(head));
      Next = zkLoadLE32(head);
      Length = zkLoadLE32(head + 4);
    }
    // The codes of the record ahead, then the head of the one after.
    void Take(std::vector<uint8_t>& codes) {
      codes.resize(Length);
      Bytes(codes.data(), Length);
      --Records;
      Advance();
    }
    TzkBaseTempStorage* Storage;
    const TRun* Run;
    std::vector<uint8_t> Block;
    size_t NextBlock = 0;
    size_t At = kRunBlock;  // nothing read yet
    size_t Next = SIZE_MAX;
    size_t Length = 0;
    size_t Records;
  };
  static constexpr size_t kChunk = 32;
  static constexpr size_t kPage = size_t{4} << 10;
  static constexpr size_t kChunksPerPage = kPage / kChunk;
  struct TSlot {
    int64_t Last = 0;   // the last RefNr kept
    uint32_t Head = 0;  // first and last chunk (0: none yet)
    uint32_t Tail = 0;
    uint32_t Used = kChunk;  // bytes of the tail chunk in use
    uint32_t Round = 0;      // the round that kept Last
  };

  uint8_t* Chunk(uint32_t number) const noexcept {
    return pages_[number / kChunksPerPage].get() + (number % kChunksPerPage) * kChunk;
  }
  // A 64-bit hash of the key's bytes, eight at a time (a multiply and a
  // rotation per word; the keys are short and their bytes are what varies).
  uint64_t Hash(const uint8_t* key) const noexcept {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    uint64_t h = keyLength_ * kMultiplier;
    size_t i = 0;
    for (; i + 8 <= keyLength_; i += 8) {
      uint64_t word;
      std::memcpy(&word, key + i, 8);
      h = std::rotl((h ^ word) * kMultiplier, 29);
    }
    if (i < keyLength_) {
      uint64_t word = 0;
      std::memcpy(&word, key + i, keyLength_ - i);
      h = std::rotl((h ^ word) * kMultiplier, 29);
    }
    return (h ^ (h >> 32)) * kMultiplier;
  }
  // A table entry: the slot + 1 in the low half, the hash's high half above.
  static uint64_t Entry(size_t slot, uint64_t hash) noexcept {
    return (hash & 0xFFFFFFFF00000000ULL) | static_cast<uint64_t>(slot + 1);
  }
  // The slot of `key`, made when new.
  size_t Find(const uint8_t* key, uint64_t hash) {
    const size_t mask = table_.size() - 1;
    const uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t entry = table_[i];
      if (entry == 0) {
        const size_t slot = slots_.size();
        slots_.emplace_back();
        keys_.insert(keys_.end(), key, key + keyLength_);
        table_[i] = Entry(slot, hash);
        if (2 * slots_.size() > table_.size()) Grow();
        return slot;
      }
      const size_t slot = static_cast<uint32_t>(entry) - size_t{1};
      if ((entry & 0xFFFFFFFF00000000ULL) == tag && std::memcmp(Key(slot), key, keyLength_) == 0) return slot;
    }
  }
  void Grow() {
    table_.assign(table_.size() * 2, 0);
    const size_t mask = table_.size() - 1;
    for (size_t slot = 0; slot < slots_.size(); ++slot) {
      const uint64_t hash = Hash(Key(slot));
      size_t i = hash & mask;
      while (table_[i] != 0) i = (i + 1) & mask;
      table_[i] = Entry(slot, hash);
    }
  }
  void PutNumber(TSlot& slot, uint64_t number) {
    for (;;) {
      const auto byte = static_cast<uint8_t>(number & 0x7F);
      number >>= 7;
      Put(slot, number ? static_cast<uint8_t>(byte | 0x80) : byte);
      if (!number) return;
    }
  }
  void Put(TSlot& slot, uint8_t byte) {
    if (slot.Used == kChunk) {
      // Chunk 0 is never handed out: 0 ends no chain, it means "none".
      if (nextChunk_ % kChunksPerPage == 0) pages_.push_back(std::make_unique<uint8_t[]>(kPage));
      if (nextChunk_ == 0) ++nextChunk_;
      const uint32_t chunk = nextChunk_++;
      if (slot.Tail != 0) std::memcpy(Chunk(slot.Tail), &chunk, sizeof(chunk));
      if (slot.Head == 0) slot.Head = chunk;
      slot.Tail = chunk;
      slot.Used = 4;
    }
    Chunk(slot.Tail)[slot.Used++] = byte;
  }

  size_t keyLength_;
  std::vector<uint8_t> keys_;
  std::vector<uint64_t> table_;  // see Entry; 0: empty
  std::unique_ptr<TzkBaseTempStorage> storage_;  // the spilled runs' (made at the first spill)
  std::vector<TRun> runs_;
  mutable std::vector<TRunReader> readers_;  // see BeginRead
  mutable std::vector<uint8_t> codes_;       // a record read from a run
  std::vector<uint64_t> hashes_;      // AddRecord's hashes
  std::vector<uint32_t> candidates_;  // AddRecord's table entries (slot + 1, 0: none)
  std::vector<TSlot> slots_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  uint32_t nextChunk_ = 0;
  uint64_t count_ = 0;
};

// One main-index token index of a bulk build: its builder, the compact
// keys (nullptr where the index does not take them), their memory budget,
// and whether keys went to the builder (one by one or as sorted runs).
struct TzkFulltextCursorEngine::TBulkIndex {
  TzkBaseIndexEngine* Index = nullptr;
  std::unique_ptr<TzkBaseIndexBulkBuilder> Builder;
  std::unique_ptr<TCompactKeys> Compact;
  size_t Budget = 0;
  bool BuilderKeys = false;
};

namespace {

// Compact keys in the tree's order: the distinct keys sorted by the key
// engine's full compare, each key's RefNrs ascending; keys that compare
// equal while their bytes differ (a collation) form one group whose
// entries interleave by RefNr.
template <class TKeys>
class TCompactSource final : public TzkSortedEntrySource {
 public:
  TCompactSource(const TKeys& keys, const TzkBaseKeyEngine& order) : keys_(keys) {
    order_.resize(keys.KeyCount());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<uint32_t>(i);
    // The order spilled runs were written in: each key's RefNrs are read
    // once, in this order.
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return TKeys::SpillOrder(order, keys, a, b); });
    keys.BeginRead();
    // Group ends: the first slot of the order past each group.
    for (size_t i = 1; i <= order_.size(); ++i) {
      if (i == order_.size() || order.CompareKeys(keys.Key(order_[i - 1]), keys.Key(order_[i]), 0, 0) != 0) {
        ends_.push_back(i);
      } else {
        grouped_ = true;
      }
    }
  }
  // Whether some keys compare equal while their bytes differ.
  bool Grouped() const noexcept { return grouped_; }
  bool Next(const uint8_t*& key, int64_t& refNr) override {
    while (next_ >= entries_.size()) {
      if (group_ >= ends_.size()) return false;
      entries_.clear();
      next_ = 0;
      const size_t begin = group_ == 0 ? 0 : ends_[group_ - 1];
      const size_t end = ends_[group_++];
      for (size_t i = begin; i < end; ++i) {
        const uint32_t slot = order_[i];
        keys_.ForEachRefNr(slot, [&](int64_t r) { entries_.emplace_back(r, slot); });
      }
      if (end - begin > 1) std::sort(entries_.begin(), entries_.end());
    }
    const auto& [r, slot] = entries_[next_++];
    key = keys_.Key(slot);
    refNr = r;
    return true;
  }

 private:
  const TKeys& keys_;
  std::vector<uint32_t> order_;
  std::vector<size_t> ends_;
  bool grouped_ = false;
  size_t group_ = 0;
  std::vector<std::pair<int64_t, uint32_t>> entries_;
  size_t next_ = 0;
};

}  // namespace

void TzkFulltextCursorEngine::AddBulkKey(TBulkIndex& bulk, bool compact, int64_t refNr, const void* key,
                                         TzkBaseTransaction& transaction) {
  // Over budget the lists go to the builder as one sorted run and start
  // again empty, between records (see Update): a record's keys stay in one
  // list, where its repeated tokens are told apart from a record twice.
  if (compact && bulk.Compact && bulk.Compact->Add(static_cast<const uint8_t*>(key), refNr, bulkRound_)) return;
  // A RefNr that does not ascend for its key (the same key and RefNr twice
  // among them) goes to the builder alone, which sorts and judges it.
  bulk.BuilderKeys = true;
  if (const TzkErrorCode code = bulk.Builder->AddKey(refNr, key, transaction)) {
    throw EzkFulltextCursorEngineException(code);
  }
}

// Compact lists over budget: written as they are to the temporary storage
// (a key's RefNrs take a byte or two there, where the builder's runs take
// the whole key and RefNr per entry) and read back at the finish. Where
// that cannot help (no temporary storage, or the keys and their table
// alone take half the budget) they go to the builder as before.
void TzkFulltextCursorEngine::SpillCompact(TBulkIndex& bulk, TzkBaseTransaction& transaction) {
  const TzkBufferManager* manager = bulk.Index->BlockAccess().File().BufferManager();
  if (!bulk.Compact->Spill(bulk.Index->KeyEngine(), manager ? manager->TempFolder() : std::string())) {
    FlushCompact(bulk, transaction);
    return;
  }
  ++bulkRunsSpilled_;
  if (2 * bulk.Compact->Bytes() > bulk.Budget) FlushCompact(bulk, transaction);
}

// The compact keys to the builder as one sorted run; the lists start
// again empty.
void TzkFulltextCursorEngine::FlushCompact(TBulkIndex& bulk, TzkBaseTransaction& transaction) {
  if (!bulk.Compact || bulk.Compact->Count() == 0) return;
  {
    TCompactSource<TCompactKeys> source(*bulk.Compact, bulk.Index->KeyEngine());
    bulk.BuilderKeys = true;
    if (const TzkErrorCode code = bulk.Builder->AddSortedKeys(source, transaction)) {
      throw EzkFulltextCursorEngineException(code);
    }
  }
  const auto keyLength = static_cast<size_t>(bulk.Index->KeyEngine().GetKeyLength());
  bulk.Compact.reset();
  bulk.Compact = std::make_unique<TCompactKeys>(keyLength);
}

// An index whose keys all stayed compact, still empty, is loaded straight
// from them; otherwise they go to the builder as a last sorted run. Then
// the builder finishes (nothing left for it after a straight load).
void TzkFulltextCursorEngine::FinishBulkIndex(TBulkIndex& bulk, TzkBaseTransaction& transaction) {
  auto* tree = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine*>(bulk.Index);
  if (bulk.Compact && bulk.Compact->Count() > 0 && !bulk.BuilderKeys && tree && tree->IsEmpty(&transaction)) {
    TCompactSource<TCompactKeys> source(*bulk.Compact, bulk.Index->KeyEngine());
    // Grouped keys may hold one RefNr twice: the builder judges them.
    if (!source.Grouped()) {
      try {
        static_cast<void>(tree->LoadSorted(transaction, source));
      } catch (...) {
        // Nodes may be half made: only a rollback puts the index right.
        transaction.MarkCorrupted();
        throw;
      }
      bulk.Compact.reset();
    }
  }
  FlushCompact(bulk, transaction);
  bulk.Compact.reset();
  if (const TzkErrorCode code = bulk.Builder->Finish()) throw EzkFulltextCursorEngineException(code);
}

void TzkFulltextCursorEngine::BeginBulkBuild(TzkBaseTransaction& transaction) {
  if (bulkTransaction_) FinishBulkOrThrow();
  for (auto& state : indexes_) {
    for (TIndexState::TTarget& t : state->Targets) {
      if (!t.Order) continue;
      if (!t.Target->MainIndex) {
        // A bit-array index whose indexes hold nothing gets each array
        // made once, whole, at the finish.
        if (!table_.StorageHandler() || !(t.PerField || t.Combined)) continue;
        bool empty = true;
        for (TzkBaseIndexEngine* index : {t.Target->Index, t.Target->Reverse}) {
          int64_t count = 0;
          if (index) index->GetKeyCount(&transaction, count);
          empty = empty && count == 0;
        }
        if (empty) t.PendingBits = std::make_unique<TPendingBits>();
        continue;
      }
      TzkBaseIndexEngine* index = t.Target->Index;
      auto found = std::find_if(bulk_.begin(), bulk_.end(), [&](const auto& b) { return b->Index == index; });
      if (found == bulk_.end()) {
        std::unique_ptr<TzkBaseBulkBuilder> made = index->CreateBulkBuilder(transaction);
        auto* builder = dynamic_cast<TzkBaseIndexBulkBuilder*>(made.get());
        if (!builder) continue;  // no per-index builder: inserts go one by one
        static_cast<void>(made.release());
        auto bulk = std::make_unique<TBulkIndex>();
        bulk->Index = index;
        bulk->Builder.reset(builder);
        // Compact lists where the index takes equal keys of different
        // records (a duplicate is then only the same key and RefNr twice,
        // which a RefNr that does not ascend sends to the builder).
        auto* tree = dynamic_cast<TzkStaticKeyBstarTreeIndexEngine*>(index);
        if (tree && tree->SeparatorsCarryRefNr() && !tree->DuplicatesOnlyWithNull() && tree->IsEmpty(&transaction)) {
          bulk->Compact = std::make_unique<TCompactKeys>(static_cast<size_t>(index->KeyEngine().GetKeyLength()));
          bulk->Budget = bulkKeyBudget_ ? bulkKeyBudget_ : TzkSortedIndexBulkBuilder::DefaultMemoryBudget(*index);
        }
        bulk_.push_back(std::move(bulk));
        found = std::prev(bulk_.end());
      }
      t.Bulk = found->get();
    }
  }
  bulkTransaction_ = &transaction;
}

TzkErrorCode TzkFulltextCursorEngine::FinishBulkBuild() {
  try {
    FinishBulkOrThrow();
    return 0;
  } catch (const std::exception& e) {
    return zkConvertException(e);
  }
}

void TzkFulltextCursorEngine::FinishBulkOrThrow() {
  if (!bulkTransaction_) return;
  TzkBaseTransaction& transaction = *bulkTransaction_;
  // The builders leave whatever happens: a failed load needs a rollback.
  auto builders = std::move(bulk_);
  bulk_.clear();
  bulkTransaction_ = nullptr;
  struct TBits {
    TIndexState* State;
    size_t Target;
    std::unique_ptr<TPendingBits> Pending;
  };
  std::vector<TBits> bits;
  for (auto& state : indexes_) {
    for (size_t i = 0; i < state->Targets.size(); ++i) {
      TIndexState::TTarget& t = state->Targets[i];
      t.Bulk = nullptr;
      if (t.PendingBits) bits.push_back({state.get(), i, std::move(t.PendingBits)});
    }
  }
  for (auto& bulk : builders) FinishBulkIndex(*bulk, transaction);
  for (TBits& b : bits) WriteBitArrays(transaction, *b.State, b.Target, *b.Pending);
}

// Each collected (extractor, token) has its bits cleared per segment with
// one read and write of its array; an emptied array loses its keys and,
// with SegmentIndex, its segment's bit in the token's array of segments:
// what the deletes would have done.
void TzkFulltextCursorEngine::ClearBitArrays(TzkBaseTransaction& transaction, TIndexState& state, size_t target,
                                             TPendingBits& pending) {
  TIndexState::TTarget& t = state.Targets[target];
  TzkBaseBitArrayStorageHandlerTableEngine& handler = *table_.StorageHandler();
  TzkBaseIndexEngine* forward = t.Target->Index;
  TzkBaseIndexEngine* reverse = t.Target->Reverse;
  TzkBaseIndexEngine& primary = forward ? *forward : *reverse;
  const auto& primaryKeys = static_cast<const TzkBitArrayTokenKeyEngine&>(primary.KeyEngine());
  std::vector<int32_t> bits;
  std::vector<int32_t> emptied;
  // Clears `bits` in the array of (segment, text, extractor); true when it
  // emptied (its keys then gone).
  const auto clear = [&](const TzkWideString& text, int16_t extractor, uint16_t segment) {
    primaryKeys.BuildTokenKey(segment, text, t.Key->Get(), extractor);
    if (t.ReverseKey) {
      static_cast<const TzkBitArrayTokenKeyEngine&>(reverse->KeyEngine())
          .BuildTokenKey(segment, text, t.ReverseKey->Get(), extractor);
    }
    if (!primary.FindKey(&transaction, t.Key->Get(), nullptr, zkFindFirstEqual, *t.Path, 0, 0, 0)) RaiseKeyViolation();
    const auto number = static_cast<TzkBitArrayNumber>(t.Path->RefNr());
    if (!handler.ClearBits(transaction, bits, number)) return false;
    if (!primary.DeleteKey(transaction, t.Key->Get(), nullptr, static_cast<int64_t>(number))) RaiseKeyViolation();
    if (t.ReverseKey && !reverse->DeleteKey(transaction, t.ReverseKey->Get(), nullptr, static_cast<int64_t>(number))) {
      RaiseKeyViolation();
    }
    return true;
  };
  for (auto& [entry, locations] : pending) {
    const auto& [extractor, text] = entry;
    std::sort(locations.begin(), locations.end());
    if (std::adjacent_find(locations.begin(), locations.end()) != locations.end()) RaiseKeyViolation();
    emptied.clear();
    for (size_t i = 0; i < locations.size();) {
      const uint32_t segment = locations[i] >> kSegmentShift;
      bits.clear();
      for (; i < locations.size() && (locations[i] >> kSegmentShift) == segment; ++i) {
        bits.push_back(static_cast<int32_t>(locations[i] & kBitMask));
      }
      if (clear(text, extractor, static_cast<uint16_t>(segment))) emptied.push_back(static_cast<int32_t>(segment));
    }
    if (t.Segment && !emptied.empty()) {
      bits = emptied;
      static_cast<void>(clear(text, extractor, kSegmentArray));
    }
  }
  pending.clear();
}

// Each collected (extractor, token) gets its array per segment made whole,
// its keys through the indexes' bulk builders, and with SegmentIndex the
// token's array of segments: what the inserts would have made.
void TzkFulltextCursorEngine::WriteBitArrays(TzkBaseTransaction& transaction, TIndexState& state, size_t target,
                                             TPendingBits& pending) {
  TIndexState::TTarget& t = state.Targets[target];
  TzkBaseBitArrayStorageHandlerTableEngine& handler = *table_.StorageHandler();
  TzkBaseIndexEngine* forward = t.Target->Index;
  TzkBaseIndexEngine* reverse = t.Target->Reverse;
  const auto builderOf = [&](TzkBaseIndexEngine* index) -> std::unique_ptr<TzkBaseIndexBulkBuilder> {
    if (!index) return nullptr;
    std::unique_ptr<TzkBaseBulkBuilder> made = index->CreateBulkBuilder(transaction);
    if (auto* builder = dynamic_cast<TzkBaseIndexBulkBuilder*>(made.get())) {
      static_cast<void>(made.release());
      return std::unique_ptr<TzkBaseIndexBulkBuilder>(builder);
    }
    throw EzkFulltextCursorEngineException(zkErrNotSupported);
  };
  std::unique_ptr<TzkBaseIndexBulkBuilder> forwardBuilder = builderOf(forward);
  std::unique_ptr<TzkBaseIndexBulkBuilder> reverseBuilder = builderOf(reverse);
  const auto check = [](TzkErrorCode code) {
    if (code != 0) throw EzkFulltextCursorEngineException(code);
  };
  std::vector<int32_t> bits;
  std::vector<int32_t> segments;
  const auto write = [&](const TzkWideString& text, int16_t extractor, uint16_t segment) {
    const TzkBitArrayNumber number = handler.CreateBitArrayOf(transaction, bits);
    if (forward) {
      static_cast<const TzkBitArrayTokenKeyEngine&>(forward->KeyEngine()).BuildTokenKey(segment, text, t.Key->Get(), extractor);
      check(forwardBuilder->AddKey(static_cast<int64_t>(number), t.Key->Get(), transaction));
    }
    if (reverse) {
      auto& key = t.ReverseKey ? *t.ReverseKey : *t.Key;
      static_cast<const TzkBitArrayTokenKeyEngine&>(reverse->KeyEngine()).BuildTokenKey(segment, text, key.Get(), extractor);
      check(reverseBuilder->AddKey(static_cast<int64_t>(number), key.Get(), transaction));
    }
  };
  for (auto& [entry, locations] : pending) {
    const auto& [extractor, text] = entry;
    std::sort(locations.begin(), locations.end());
    // A location twice: the second insert would have met its own bit.
    if (std::adjacent_find(locations.begin(), locations.end()) != locations.end()) RaiseKeyViolation();
    segments.clear();
    for (size_t i = 0; i < locations.size();) {
      const uint32_t segment = locations[i] >> kSegmentShift;
      bits.clear();
      for (; i < locations.size() && (locations[i] >> kSegmentShift) == segment; ++i) {
        bits.push_back(static_cast<int32_t>(locations[i] & kBitMask));
      }
      write(text, extractor, static_cast<uint16_t>(segment));
      segments.push_back(static_cast<int32_t>(segment));
    }
    if (t.Segment && !segments.empty()) {
      bits = segments;
      write(text, extractor, kSegmentArray);
    }
  }
  pending.clear();
  if (forwardBuilder) check(forwardBuilder->Finish());
  if (reverseBuilder) check(reverseBuilder->Finish());
}

bool TzkFulltextCursorEngine::CollectsModify(const void* oldRecord, int64_t newRefNr, const void* newRecord,
                                             int64_t oldRefNr) const {
  if (!oldRecord || !newRecord || newRefNr == 0 || oldRefNr == 0) return false;
  if (deleteModified_.count(oldRefNr) > 0 || deleteModified_.count(newRefNr) > 0) return false;
  // Bits of a location cleared at the finish must be the old record's: a
  // location that moves could be taken by another record before then.
  for (const auto& state : indexes_) {
    if (LocationOf(*state->Fields, state->LocationField, oldRecord) !=
        LocationOf(*state->Fields, state->LocationField, newRecord)) {
      return false;
    }
  }
  return true;
}

void TzkFulltextCursorEngine::BeginBulkDelete(TzkBaseTransaction& transaction) {
  if (deleteTransaction_) FinishDeleteOrThrow();
  for (auto& state : indexes_) {
    for (TIndexState::TTarget& t : state->Targets) {
      if (!t.Order) continue;
      if (!t.Target->MainIndex) {
        if (table_.StorageHandler() && (t.PerField || t.Combined)) t.PendingClears = std::make_unique<TPendingBits>();
        continue;
      }
      TzkBaseIndexEngine* index = t.Target->Index;
      auto found = std::find_if(deletes_.begin(), deletes_.end(), [&](const auto& d) { return d.Index == index; });
      if (found == deletes_.end()) {
        TPendingDeletes pending;
        pending.Index = index;
        pending.EntrySize = static_cast<size_t>(index->KeyEngine().GetKeyLength()) + 9;
        deletes_.push_back(std::move(pending));
        found = std::prev(deletes_.end());
      }
      t.PendingDeletes = static_cast<int32_t>(found - deletes_.begin());
    }
  }
  deleteTransaction_ = &transaction;
}

size_t TzkFulltextCursorEngine::BulkDeleteBytes() const noexcept {
  size_t bytes = 0;
  for (const TPendingDeletes& list : deletes_) bytes += list.Entries.size() + list.Inserts.size();
  return bytes;
}

TzkErrorCode TzkFulltextCursorEngine::FinishBulkDelete() {
  try {
    FinishDeleteOrThrow();
    return 0;
  } catch (const std::exception& e) {
    return zkConvertException(e);
  }
}

void TzkFulltextCursorEngine::FinishDeleteOrThrow() {
  if (!deleteTransaction_) return;
  TzkBaseTransaction& transaction = *deleteTransaction_;
  auto lists = std::move(deletes_);
  deletes_.clear();
  deleteModified_.clear();
  deleteTransaction_ = nullptr;
  struct TBits {
    TIndexState* State;
    size_t Target;
    std::unique_ptr<TPendingBits> Pending;
  };
  std::vector<TBits> bits;
  for (auto& state : indexes_) {
    for (size_t i = 0; i < state->Targets.size(); ++i) {
      TIndexState::TTarget& t = state->Targets[i];
      t.PendingDeletes = -1;
      if (t.PendingClears) bits.push_back({state.get(), i, std::move(t.PendingClears)});
    }
  }
  for (TBits& b : bits) ClearBitArrays(transaction, *b.State, b.Target, *b.Pending);
  for (TPendingDeletes& list : lists) {
    TzkBaseIndexEngine& index = *list.Index;
    const TzkBaseKeyEngine& keys = index.KeyEngine();
    // One pass over the tree in its order: a leaf's keys of the list go
    // together. An entry is the key, its RefNr and one byte, not 0 when the
    // record's tokens came from an external BLOB. A key that is not there
    // counts unless that byte is set.
    class TSource final : public TzkSortedEntrySource {
     public:
      TSource(const std::vector<uint8_t>& entries, size_t entrySize, const TzkBaseKeyEngine& keys)
          : keyLength_(entrySize - 9) {
        // The distinct keys (a vocabulary, far fewer than the entries) are
        // sorted by the key engine's compare and ranked, keys comparing
        // equal sharing a rank; the entries are then sorted by rank and
        // RefNr, integers only.
        const size_t count = entries.size() / entrySize;
        std::unordered_map<std::string_view, uint32_t> ids;
        std::vector<const uint8_t*> distinct;
        order_.resize(count);
        for (size_t i = 0; i < count; ++i) {
          const uint8_t* entry = entries.data() + i * entrySize;
          const auto [at, added] = ids.try_emplace(
              std::string_view(reinterpret_cast<const char*>(entry), keyLength_), static_cast<uint32_t>(distinct.size()));
          if (added) distinct.push_back(entry);
          order_[i] = {at->second, zkLoadLEInt64(entry + keyLength_), entry};
        }
        std::vector<uint32_t> sorted(distinct.size());
        for (size_t i = 0; i < sorted.size(); ++i) sorted[i] = static_cast<uint32_t>(i);
        std::sort(sorted.begin(), sorted.end(),
                  [&](uint32_t a, uint32_t b) { return keys.CompareKeys(distinct[a], distinct[b], 0, 0) < 0; });
        std::vector<uint32_t> rank(distinct.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
          const bool same = i > 0 && keys.CompareKeys(distinct[sorted[i - 1]], distinct[sorted[i]], 0, 0) == 0;
          rank[sorted[i]] = same ? rank[sorted[i - 1]] : static_cast<uint32_t>(i);
        }
        for (TEntry& e : order_) e.Rank = rank[e.Rank];
        std::sort(order_.begin(), order_.end(), [](const TEntry& a, const TEntry& b) {
          return a.Rank != b.Rank ? a.Rank < b.Rank : a.RefNr < b.RefNr;
        });
      }
      bool Next(const uint8_t*& key, int64_t& refNr) override {
        if (next_ == order_.size()) return false;
        const TEntry& e = order_[next_++];
        key = e.Entry;
        refNr = e.RefNr;
        return true;
      }
      void Missing(const uint8_t* key, int64_t refNr) override {
        static_cast<void>(key);
        static_cast<void>(refNr);
        if (order_[next_ - 1].Entry[keyLength_ + 8] == 0) Violated = true;
      }
      bool Violated = false;

     private:
      struct TEntry {
        uint32_t Rank;  // the key's id until the ranks are known
        int64_t RefNr;
        const uint8_t* Entry;
      };
      size_t keyLength_;
      std::vector<TEntry> order_;
      size_t next_ = 0;
    } source(list.Entries, list.EntrySize, keys);
    static_cast<void>(index.DeleteSorted(transaction, source));
    if (source.Violated) RaiseKeyViolation();
    if (list.Inserts.empty()) continue;
    // The keys collected modifies add, in key order: each insert lands
    // beside the one before, a leaf read once per run of its keys.
    TSource inserts(list.Inserts, list.EntrySize, keys);
    const uint8_t* key = nullptr;
    int64_t refNr = 0;
    while (inserts.Next(key, refNr)) {
      if (!index.InsertKey(transaction, key, nullptr, refNr)) RaiseKeyViolation();
    }
  }
}

TzkErrorCode TzkFulltextCursorEngine::Update(TzkBaseTransaction& transaction, const void* oldRecord,
                                             int64_t newRefNr, const void* newRecord, int64_t oldRefNr) {
  try {
    // Keys an update looks for must be in the trees; keys it adds must not
    // meet the ones waiting to go.
    if (bulkTransaction_ && (oldRecord || bulkTransaction_ != &transaction)) FinishBulkOrThrow();
    if (deleteTransaction_ && (deleteTransaction_ != &transaction ||
                               (newRecord && !CollectsModify(oldRecord, newRefNr, newRecord, oldRefNr)))) {
      FinishDeleteOrThrow();
    }
    if (deleteTransaction_ && newRecord) {
      deleteModified_.insert(oldRefNr);
      deleteModified_.insert(newRefNr);
    } else if (deleteTransaction_ && !deleteModified_.empty() && deleteModified_.count(oldRefNr) > 0) {
      FinishDeleteOrThrow();  // a delete of a record modified in the mode
    }
    ++bulkRound_;
    for (size_t n = indexes_.size(); n-- > 0;) {
      TIndexState& state = *indexes_[n];
      bool oldExternal = false;
      bool newExternal = false;
      TzkFulltextTokenList& oldTokens = scratch_->OldTokens;
      TzkFulltextTokenList& newTokens = scratch_->NewTokens;
      oldTokens.Clear();
      newTokens.Clear();
      if (oldRecord) ExtractList(static_cast<int32_t>(n), oldRecord, true, oldExternal, oldTokens);
      if (newRecord) ExtractList(static_cast<int32_t>(n), newRecord, false, newExternal, newTokens);
      const bool lenient = oldExternal || newExternal;
      if (lenient && bulkTransaction_) FinishBulkOrThrow();
      // A collected modify's keys are checked at the finish: not where a
      // file or link BLOB makes missing and present keys count as done.
      if (lenient && deleteTransaction_ && oldRecord && newRecord) FinishDeleteOrThrow();
      for (TIndexState::TTarget& t : state.Targets) {
        if (!t.Order) continue;  // a bit-array index without indexes indexes nothing
        const TzkBaseTokenKeyEngine& order = *t.Order;
        const bool precompose = order.GetLocale() == 0;
        const TCompare compare{&order};
        // The token index's own filters work on a copy; without any, the
        // texts are copied one by one as they go into the set.
        const bool ownFilters = std::any_of(t.Filters.begin(), t.Filters.end(),
                                            [](const TzkTokenFilterHubDescriptor* hub) { return hub->GetCount() > 0; });
        const auto build = [&](const TzkFulltextTokenList& source, bool perField, bool combined) {
          TzkFulltextTokenList filtered;
          if (ownFilters) {
            filtered = source;
            for (const TzkTokenFilterHubDescriptor* hub : t.Filters) ApplyTokenFilters(*hub, filtered, 0);
          }
          const TzkFulltextTokenList& tokens = ownFilters ? filtered : source;
          TTokenSet set;
          for (const TzkFulltextTokenList::TSpan& token : tokens.Spans) {
            TzkWideString text(tokens.Text(token));
            if (precompose) text = Precomposed(std::move(text));
            text.resize(static_cast<size_t>(order.CutLength(text)));
            if (perField) {
              set.PerField[token.Extractor].push_back(std::move(text));
            } else if (combined) {
              set.Combined.push_back(std::move(text));
            }
          }
          if (perField && combined) {
            for (const auto& [extractor, list] : set.PerField) set.Combined.insert(set.Combined.end(), list.begin(), list.end());
          }
          SortUnique(set.Combined, compare);
          for (auto& [extractor, list] : set.PerField) SortUnique(list, compare);
          return set;
        };

        if (t.Target->MainIndex) {
          TzkBaseIndexEngine& index = *t.Target->Index;
          const auto& keyEngine = static_cast<const TzkMainIndexTokenKeyEngine&>(order);
          const TzkBaseFilterEngine* filter = keyEngine.GetFilterEngine();
          const bool oldSide = oldRefNr != 0 && oldRecord && (!filter || filter->Match(oldRecord));
          const bool newSide = newRefNr != 0 && newRecord && (!filter || filter->Match(newRecord));
          const auto locationOf = [&](const void* record) -> int32_t {
            if (!t.IncludeLocation) return 0;
            return static_cast<int32_t>(LocationOf(*state.Fields, state.LocationField, record).value_or(0));
          };
          const int32_t oldLocation = oldSide ? locationOf(oldRecord) : 0;
          const int32_t newLocation = newSide ? locationOf(newRecord) : 0;
          const auto change = [&](std::u16string_view text, bool add, int64_t refNr, int32_t location) {
            keyEngine.BuildTokenKey(text, location, t.Key->Get());
            if (add) {
              if (t.Bulk) {
                AddBulkKey(*t.Bulk, !t.IncludeLocation, refNr, t.Key->Get(), transaction);
                return;
              }
              if (t.PendingDeletes >= 0) {
                // A collected modify: inserted at the finish.
                TPendingDeletes& pending = deletes_[static_cast<size_t>(t.PendingDeletes)];
                AppendPendingEntry(pending.Inserts, pending.EntrySize, t.Key->Get(), refNr, 0);
                return;
              }
              if (lenient && index.FindKey(&transaction, t.Key->Get(), nullptr, zkFindHitEqual, *t.Path, refNr, 0, 0)) return;
              if (!index.InsertKey(transaction, t.Key->Get(), nullptr, refNr)) RaiseKeyViolation();
            } else if (t.PendingDeletes >= 0) {
              TPendingDeletes& pending = deletes_[static_cast<size_t>(t.PendingDeletes)];
              AppendPendingEntry(pending.Entries, pending.EntrySize, t.Key->Get(), refNr, lenient ? 1 : 0);
            } else if (!index.DeleteKey(transaction, t.Key->Get(), nullptr, refNr) && !lenient) {
              RaiseKeyViolation();
            }
          };
          // Keys going to a bulk build's compact lists need not be made
          // distinct first: the lists drop a record's repeated key (with
          // locale 0, texts compare equal exactly when their keys' bytes
          // do).
          const bool distinctByKeys = t.Bulk && t.Bulk->Compact && !t.IncludeLocation && precompose;
          const auto texts = [&](const TzkFulltextTokenList& source, TScratch::TTextSet& set) {
            set.Texts.clear();
            set.Owned.clear();
            const TzkFulltextTokenList* from = &source;
            if (ownFilters) {
              set.Filtered = source;
              for (const TzkTokenFilterHubDescriptor* hub : t.Filters) ApplyTokenFilters(*hub, set.Filtered, 0);
              from = &set.Filtered;
            }
            for (const TzkFulltextTokenList::TSpan& token : from->Spans) {
              std::u16string_view text = from->Text(token);
              if (precompose && !std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x300; })) {
                set.Owned.push_back(Precomposed(TzkWideString(text)));
                text = set.Owned.back();
              }
              set.Texts.push_back(text.substr(0, static_cast<size_t>(order.CutLength(text))));
            }
            if (!distinctByKeys) SortUnique(set.Texts, compare);
          };
          TScratch::TTextSet& oldSet = scratch_->OldSet;
          TScratch::TTextSet& newSet = scratch_->NewSet;
          oldSet.Texts.clear();
          newSet.Texts.clear();
          if (oldSide) texts(oldTokens, oldSet);
          if (newSide) texts(newTokens, newSet);
          if (distinctByKeys && !oldSide) {
            // A bulk build's record: its keys go to the compact lists
            // together; what they refuse goes to the builder.
            const auto keyLength = static_cast<size_t>(keyEngine.GetKeyLength());
            std::vector<uint8_t>& keys = scratch_->Keys;
            keys.resize(newSet.Texts.size() * keyLength);
            for (size_t i = 0; i < newSet.Texts.size(); ++i) {
              keyEngine.BuildTokenKey(newSet.Texts[i], newLocation, keys.data() + i * keyLength);
            }
            std::vector<uint32_t>& refused = scratch_->Refused;
            refused.clear();
            t.Bulk->Compact->AddRecord(keys.data(), newSet.Texts.size(), newRefNr, bulkRound_, refused);
            // A repeated token among the refused goes once (the builder
            // would take a second one for a record added twice).
            const auto keyAt = [&](uint32_t i) { return keys.data() + i * keyLength; };
            std::sort(refused.begin(), refused.end(),
                      [&](uint32_t a, uint32_t b) { return std::memcmp(keyAt(a), keyAt(b), keyLength) < 0; });
            refused.erase(std::unique(refused.begin(), refused.end(),
                                      [&](uint32_t a, uint32_t b) { return std::memcmp(keyAt(a), keyAt(b), keyLength) == 0; }),
                          refused.end());
            for (const uint32_t i : refused) AddBulkKey(*t.Bulk, false, newRefNr, keys.data() + i * keyLength, transaction);
          } else if (oldSide && newSide && oldRefNr == newRefNr && oldLocation == newLocation) {
            DiffLists(oldSet.Texts, newSet.Texts, compare,
                      [&](std::u16string_view text, bool add) { change(text, add, newRefNr, newLocation); });
          } else {
            for (const std::u16string_view text : oldSet.Texts) change(text, false, oldRefNr, oldLocation);
            for (const std::u16string_view text : newSet.Texts) change(text, true, newRefNr, newLocation);
          }
          // Over budget the compact lists go to the builder, between records.
          if (t.Bulk && t.Bulk->Compact && t.Bulk->Compact->Bytes() > t.Bulk->Budget) SpillCompact(*t.Bulk, transaction);
          continue;
        }

        // Bit-array token index.
        TzkBaseBitArrayStorageHandlerTableEngine* handler = table_.StorageHandler();
        if (!handler || !(t.PerField || t.Combined)) continue;
        TzkBaseIndexEngine* forward = t.Target->Index;
        TzkBaseIndexEngine* reverse = t.Target->Reverse;
        TzkBaseIndexEngine& primary = forward ? *forward : *reverse;
        const auto& primaryKeys = static_cast<const TzkBitArrayTokenKeyEngine&>(order);
        const std::optional<uint32_t> oldLocation = LocationOf(*state.Fields, state.LocationField, oldRecord);
        const std::optional<uint32_t> newLocation = LocationOf(*state.Fields, state.LocationField, newRecord);
        const auto change = [&](const TzkWideString& text, bool add, uint32_t location, int16_t extractor) {
          if (add && t.PendingBits) {
            (*t.PendingBits)[{extractor, text}].push_back(location);
            return;
          }
          if (!add && t.PendingClears && !lenient) {
            (*t.PendingClears)[{extractor, text}].push_back(location);
            return;
          }
          uint32_t segment = location >> kSegmentShift;
          int32_t bit = static_cast<int32_t>(location & kBitMask);
          for (;;) {
            primaryKeys.BuildTokenKey(static_cast<uint16_t>(segment), text, t.Key->Get(), extractor);
            if (t.ReverseKey) {
              static_cast<const TzkBitArrayTokenKeyEngine&>(reverse->KeyEngine())
                  .BuildTokenKey(static_cast<uint16_t>(segment), text, t.ReverseKey->Get(), extractor);
            }
            const bool found = primary.FindKey(&transaction, t.Key->Get(), nullptr, zkFindFirstEqual, *t.Path, 0, 0, 0);
            bool segmentStep = false;
            if (!found) {
              if (!add) {
                if (lenient) return;
                RaiseKeyViolation();
              }
              const TzkBitArrayNumber number = handler->CreateBitArray(transaction, bit);
              if (!primary.InsertKey(transaction, t.Key->Get(), nullptr, static_cast<int64_t>(number))) RaiseKeyViolation();
              if (t.ReverseKey && !reverse->InsertKey(transaction, t.ReverseKey->Get(), nullptr, static_cast<int64_t>(number))) {
                RaiseKeyViolation();
              }
              segmentStep = t.Segment;
            } else {
              const auto number = static_cast<TzkBitArrayNumber>(t.Path->RefNr());
              try {
                if (add) {
                  handler->SetBit(transaction, bit, number);
                } else if (handler->ClearBit(transaction, bit, number)) {
                  if (!primary.DeleteKey(transaction, t.Key->Get(), nullptr, static_cast<int64_t>(number))) RaiseKeyViolation();
                  if (t.ReverseKey &&
                      !reverse->DeleteKey(transaction, t.ReverseKey->Get(), nullptr, static_cast<int64_t>(number))) {
                    RaiseKeyViolation();
                  }
                  segmentStep = t.Segment;
                }
              } catch (const EzkBaseException& e) {
                // A present token added, an absent one removed: done when an
                // external BLOB may have changed under the old tokens.
                if (!lenient || e.GetErrorCode() != zkErrKeyViolation) throw;
                return;
              }
            }
            if (!segmentStep || segment == kSegmentArray) return;
            bit = static_cast<int32_t>(segment);
            segment = kSegmentArray;
          }
        };
        const TTokenSet oldSet = oldLocation ? build(oldTokens, t.PerField, t.Combined) : TTokenSet{};
        const TTokenSet newSet = newLocation ? build(newTokens, t.PerField, t.Combined) : TTokenSet{};
        const auto apply = [&](const TTokenSet& set, bool add, uint32_t location) {
          for (const TzkWideString& text : set.Combined) change(text, add, location, -1);
          for (const auto& [extractor, list] : set.PerField) {
            for (const TzkWideString& text : list) change(text, add, location, extractor);
          }
        };
        if (oldLocation && newLocation && *oldLocation == *newLocation) {
          const uint32_t location = *newLocation;
          DiffLists(oldSet.Combined, newSet.Combined, compare,
                    [&](const TzkWideString& text, bool add) { change(text, add, location, -1); });
          static const std::vector<TzkWideString> kNone;
          std::map<int16_t, std::pair<const std::vector<TzkWideString>*, const std::vector<TzkWideString>*>> lists;
          for (const auto& [extractor, list] : oldSet.PerField) lists[extractor].first = &list;
          for (const auto& [extractor, list] : newSet.PerField) lists[extractor].second = &list;
          for (const auto& [extractor, pair] : lists) {
            const int16_t f = extractor;
            DiffLists(pair.first ? *pair.first : kNone, pair.second ? *pair.second : kNone, compare,
                      [&](const TzkWideString& text, bool add) { change(text, add, location, f); });
          }
        } else {
          if (oldLocation) apply(oldSet, false, *oldLocation);
          if (newLocation) apply(newSet, true, *newLocation);
        }
      }
    }
    return 0;
  } catch (const std::exception& e) {
    return zkConvertException(e);
  }
}

// ---- Hits of main-index token indexes ------------------------------------------------

namespace {

// A token's hits (RefNrs, ascending) read in pieces as a merge consumes
// them: each piece is one descent to (token, first RefNr wanted) and the
// entries from there to the end of the leaf that reaches the piece's size,
// so skipping ahead costs one descent however far it goes. A piece doubles while the merge takes at least half of the one
// before (the other side is as dense or denser) and halves when the merge
// skips most of it, so a rare word beside a frequent one makes the
// frequent side a few descents with short pieces, and two frequent words
// are read in long pieces.
class TzkHitStream {
 public:
  TzkHitStream(TzkBaseIndexEngine& index, TzkBaseTransaction* transaction, const void* key)
      : index_(index), transaction_(transaction), key_(key) {
    Fill(0);
  }
  bool AtEnd() const noexcept { return pos_ == hits_.size(); }
  int64_t Current() const noexcept { return hits_[pos_]; }
  void Next() {
    if (++pos_ == hits_.size() && more_) {
      Grow(true);
      Fill(hits_.back() + 1);
    }
  }
  // Moves to the first hit at or above `refNr`.
  void SeekTo(int64_t refNr) {
    if (AtEnd() || Current() >= refNr) return;
    if (hits_.back() < refNr) {
      if (!more_) {
        pos_ = hits_.size();
        return;
      }
      Grow(2 * pos_ >= hits_.size());
      Fill(refNr);
      return;
    }
    // Galloping from the current hit, then a binary search in the stretch.
    size_t step = 1;
    size_t low = pos_;
    size_t high = pos_ + 1;
    while (high < hits_.size() && hits_[high] < refNr) {
      low = high;
      step *= 2;
      high = std::min(hits_.size(), high + step);
    }
    pos_ = static_cast<size_t>(std::lower_bound(hits_.begin() + static_cast<std::ptrdiff_t>(low),
                                                hits_.begin() + static_cast<std::ptrdiff_t>(high), refNr) -
                               hits_.begin());
  }

 private:
  static constexpr size_t kFirstPiece = 32;
  static constexpr size_t kLeastPiece = 8;
  static constexpr size_t kLargestPiece = 16384;

  void Grow(bool dense) noexcept {
    piece_ = dense ? std::min(piece_ * 2, kLargestPiece) : std::max(piece_ / 2, kLeastPiece);
  }
  void Fill(int64_t from) {
    hits_.clear();
    pos_ = 0;
    more_ = index_.ReadKeyRefNrs(transaction_, key_, from, piece_, hits_);
  }

  TzkBaseIndexEngine& index_;
  TzkBaseTransaction* transaction_;
  const void* key_;
  std::vector<int64_t> hits_;
  size_t pos_ = 0;
  size_t piece_ = kFirstPiece;
  bool more_ = false;
};

}  // namespace

void zkReadTokenHits(TzkBaseIndexEngine& index, TzkBaseTransaction* transaction, const void* key,
                     std::vector<int64_t>& hits) {
  hits.clear();
  index.ReadKeyRefNrs(transaction, key, 0, std::numeric_limits<size_t>::max(), hits);
  const auto& keys = static_cast<const TzkMainIndexTokenKeyEngine&>(index.KeyEngine());
  if (keys.GetIncludeLocation()) {
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  }
}

void zkMergeTokenHits(TzkBaseIndexEngine& index, TzkBaseTransaction* transaction, const void* keyA,
                      const void* keyB, TzkHitMerge form, std::vector<int64_t>& hits) {
  hits.clear();
  const auto& keys = static_cast<const TzkMainIndexTokenKeyEngine&>(index.KeyEngine());
  std::vector<int64_t> shortSide;
  if (keys.GetIncludeLocation()) {
    // Entries ordered by location first: both sides sorted in memory.
    std::vector<int64_t> b;
    zkReadTokenHits(index, transaction, keyA, shortSide);
    zkReadTokenHits(index, transaction, keyB, b);
    switch (form) {
      case TzkHitMerge::And:
        std::set_intersection(shortSide.begin(), shortSide.end(), b.begin(), b.end(), std::back_inserter(hits));
        break;
      case TzkHitMerge::Or:
        std::set_union(shortSide.begin(), shortSide.end(), b.begin(), b.end(), std::back_inserter(hits));
        break;
      case TzkHitMerge::AndNot:
        std::set_difference(shortSide.begin(), shortSide.end(), b.begin(), b.end(), std::back_inserter(hits));
        break;
    }
    return;
  }
  if (form == TzkHitMerge::Or) {
    // Every hit of either side is answered: both read whole, one descent each.
    std::vector<int64_t> b;
    index.ReadKeyRefNrs(transaction, keyA, 0, std::numeric_limits<size_t>::max(), shortSide);
    index.ReadKeyRefNrs(transaction, keyB, 0, std::numeric_limits<size_t>::max(), b);
    hits.reserve(shortSide.size() + b.size());
    std::set_union(shortSide.begin(), shortSide.end(), b.begin(), b.end(), std::back_inserter(hits));
    return;
  }
  // AND and AND NOT: the sides are streams; each skips ahead to where the
  // other stands, so the cost follows the shorter side (or, for AND NOT,
  // the first side, whose hits are all looked at) without estimates.
  TzkHitStream a(index, transaction, keyA);
  TzkHitStream b(index, transaction, keyB);
  if (form == TzkHitMerge::And) {
    while (!a.AtEnd() && !b.AtEnd()) {
      const int64_t x = a.Current();
      const int64_t y = b.Current();
      if (x == y) {
        hits.push_back(x);
        a.Next();
        b.Next();
      } else if (x < y) {
        a.SeekTo(y);
      } else {
        b.SeekTo(x);
      }
    }
    return;
  }
  for (; !a.AtEnd(); a.Next()) {
    const int64_t x = a.Current();
    b.SeekTo(x);
    if (b.AtEnd() || b.Current() != x) hits.push_back(x);
  }
}
