/*
 * Describes a table with one ordinary index and one full-text index in a data dictionary. The
 * parts are joined by number, so the order counts: fields come first, then the main indexes over
 * them, then the full-text descriptor that refers to both. The result is checked as a whole, and
 * the full-text BLOB storage gets its heap last.
 */
#include "zksrTestFulltext.h"

#include "zksdFulltextDescriptors.h"
#include "zksdTokenKeyDescriptors.h"

void zkBuildTestFulltextDictionary(TzkDataDictionary& dict, TzkTestFulltextOptions options) {
  TzkFieldsDescriptor& f = *dict.GetFieldsDescriptor();
  const int32_t loc = f.AddField("Loc", "", nullptr, zktWord32, 0, 0, false)->GetFieldNumber();
  const int32_t memo = f.AddField("Memo", "", nullptr, zktBlobMemo, 0, 0, false)->GetFieldNumber();
  dict.AddBlobDescriptor();
  TzkMainIndicesDescriptor& indices = *dict.EnsureIndicesDescriptor();
  TzkIndexDescriptor* locIndex = indices.AddIndex("Loc", 0, zkDuplicatesNone);
  static_cast<TzkCompKeyDescriptor*>(locIndex->GetKeyDescriptor())->AddKeyField(loc);
  // Duplicates must be allowed, as the same word can occur in many records.
  TzkIndexDescriptor* words =
      indices.AddIndex("Words", 0, zkDuplicatesAllowed, "", &TzkMainIndexTokenKeyDescriptor::StaticClassInfo());
  static_cast<TzkMainIndexTokenKeyDescriptor*>(words->GetKeyDescriptor())->SetMaxTokenSize(20);
  auto* ft = static_cast<TzkFulltextDescriptor*>(
      dict.GetCustomDescsDescriptor()->AddCustomDescriptor("Fulltext", &TzkFulltextDescriptor::StaticClassInfo()));
  TzkTokenIndicesDescriptor* tokenIndices = ft->SetIndicesDescriptor();
  tokenIndices->AddIndex("FT$Bits", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  tokenIndices->AddIndex("FT$Bits$Reverse", 0, zkDuplicatesNone, "", &TzkBitArrayTokenKeyDescriptor::StaticClassInfo());
  TzkFulltextIndexDescriptor* index = ft->AddFulltextIndex("FT", nullptr, locIndex->GetNumber());
  // Ties the extractor to the Memo field by the number AddField gave it.
  static_cast<TzkFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub().AddTokenExtractor("Memo"))
      ->SetFieldNumber(memo);
  if (options.categoryFilter)
    index->GetTokenFilterHub().AddTokenFilter("Cat", &TzkCategorySeparatorTokenFilterDescriptor::StaticClassInfo());
  // The tokens are stored in the "Words" index made above, found by its number, so that index must
  // exist first.
  static_cast<TzkMainIndexTokenIndexDescriptor*>(
      index->GetTokenIndexHub().AddTokenIndex("Main", &TzkMainIndexTokenIndexDescriptor::StaticClassInfo()))
      ->SetMainIndexNumber(words->GetNumber());
  // The same limit of 20 as for the "Words" key, so both token indexes cut off at one length.
  static_cast<TzkBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub().AddTokenIndex("Bits"))->SetMaxTokenSize(20);
  ft->CheckValid();
  // Only a heap-based BLOB descriptor can take a heap; another kind is left alone.
  if (auto* heap = dynamic_cast<TzkHeapBlobDescriptor*>(ft->GetBlobDescriptor()))
    heap->AddHeapDescriptor()->AddBlockHeapDescriptor();
}
