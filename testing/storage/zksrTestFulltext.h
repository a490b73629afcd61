// The full-text fixture tables of the tests share: Loc (Word32, unique
// index "Loc") and Memo (BlobMemo), with a full-text index "FT" over Memo
// keyed by Loc, whose tokens go to the main index "Words" (token key of 20
// characters) and to a bit-array index ("FT$Bits" and its reverse).
#pragma once

#include "zksdDataDictionary.h"

struct TzkTestFulltextOptions {
  // Adds the category-separator token filter ("Cat") to the index.
  bool categoryFilter = true;
};

// Adds the fields, indexes and full-text descriptor to an empty dictionary.
void zkBuildTestFulltextDictionary(TzkDataDictionary& dict, TzkTestFulltextOptions options = {});
