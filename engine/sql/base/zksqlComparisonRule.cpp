/*
 * Decides when index keys can stand in for comparing values row by row. Key fields and comparisons
 * are first reduced to identities built around TzkSqlCollation, which brings locale and flags to
 * one form, so the tests are plain compares of kind, locale and flag bits. The tests then differ
 * in strictness: exact equality, a key range that may hold too many rows, or an order that may be
 * finer than requested. The functions keep no state, and a pairing that no rule covers is answered
 * with false.
 */
#include "zksqlComparisonRule.h"

#include "zksdKeyFieldEngineBase.h"
#include "zksqlTypeRules.h"
#include "zksqlValueCompare.h"

namespace {

using TKind = TzkSqlCollation::TKind;

// Collated masks its flags with this set, so a compare flag outside it cannot make two collations
// look different.
constexpr uint32_t kFoldingFlags =
    NORM_IGNORECASE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS | NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;

bool IsDefaultLocale(TzkLCID lcid) noexcept {
  return lcid == LOCALE_NEUTRAL || lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT;
}

// A LIKE prefix reads the keys equal to the prefix over its length: an
// equality question.
bool IsEqualityOperator(uint8_t op) noexcept { return op == roEqual || op == roIn || op == roLikePrefix; }
bool IsOrderOperator(uint8_t op) noexcept {
  return op == roLess || op == roLessEqual || op == roGreater || op == roGreaterEqual;
}

// `coarse`'s flags fold at least what `fine`'s fold.
bool FoldsAtLeast(uint32_t coarse, uint32_t fine) noexcept { return (coarse & fine) == fine; }

// Equality under `comparison` implies equality under `key` (the key's
// equality is the same or coarser). `folded`: the comparison sees the
// column through a case fold, so values differing in case only compare
// equal: the key must ignore case as well.
bool KeyEqualityCovers(const TzkSqlCollation& key, const TzkSqlCollation& comparison, bool folded) noexcept {
  // The key may merge values the comparison keeps apart, but must not split values the comparison
  // calls equal, or a key lookup would miss rows.
  switch (key.Kind) {
    case TKind::NotText:
      return !comparison.IsText();
    case TKind::DigitsOnly:
      // Equal texts hold equal digits, and a case fold changes no digit: 'a-12' and 'A-12' both
      // give the key 12.
      return comparison.IsText();
    case TKind::Ordinal:
      // Under a fold 'ab' equals 'AB', yet their ordinal keys differ, so a lookup would find just
      // one of them.
      return comparison.Kind == TKind::Ordinal && !folded;
    case TKind::OrdinalIgnoreCase:
      // A collated comparison can equate more than case, for example accents, which this key would
      // keep apart.
      return comparison.Kind == TKind::Ordinal;
    case TKind::Collated:
      if (folded && (key.Folding & NORM_IGNORECASE) == 0) return false;
      if (comparison.Kind == TKind::Ordinal) return true;  // equal code units collate equal
      // With key flags NORM_IGNORECASE | NORM_IGNOREWIDTH and comparison flags NORM_IGNORECASE the
      // key covers; swapped, it would split values that differ in width only.
      return comparison.Kind == TKind::Collated && comparison.Lcid == key.Lcid &&
             FoldsAtLeast(key.Folding, comparison.Folding);
  }
  return false;
}

// The key's order is the comparison's order with ties added (a monotone
// coarsening): every value between two bounds under the comparison lies
// between them in the key.
bool KeyOrderCoarsens(const TzkSqlCollation& key, const TzkSqlCollation& comparison, bool folded) noexcept {
  switch (key.Kind) {
    case TKind::NotText:
      return !comparison.IsText();
    case TKind::DigitsOnly:
    case TKind::OrdinalIgnoreCase:
      // Ignoring case moves values instead of just tying them: by code unit 'B' (66) sorts before
      // 'a' (97), ignoring case after it, so a range could lose rows.
      return false;
    case TKind::Ordinal:
      return comparison.Kind == TKind::Ordinal && !folded;
    case TKind::Collated:
      // Unlike for equality, an ordinal comparison is refused here: equal code units collate
      // equal, but the two orders are unrelated.
      if (comparison.Kind != TKind::Collated || comparison.Lcid != key.Lcid) return false;
      if (folded && (key.Folding & NORM_IGNORECASE) == 0) return false;
      return FoldsAtLeast(key.Folding, comparison.Folding);
  }
  return false;
}

}  // namespace

TzkSqlCollation TzkSqlCollation::Collated(TzkLCID lcid, uint32_t flags) noexcept {
  // With one id for the default locales, later tests can compare Lcid directly: 0 and
  // LOCALE_USER_DEFAULT both end as LOCALE_SYSTEM_DEFAULT.
  return {TKind::Collated, IsDefaultLocale(lcid) ? LOCALE_SYSTEM_DEFAULT : lcid, flags & kFoldingFlags};
}

// Must agree with the overload for key-field descriptors, since both describe the same key. Types
// that no branch takes keep the default NotText.
TzkSqlKeyFieldIdentity zkSqlKeyFieldIdentity(const TzkCompositeKeyFieldEngine& engine) {
  TzkSqlKeyFieldIdentity identity;
  identity.Ascending = engine.GetAscend();
  identity.NullsLast = engine.GetNullsLast();
  identity.AllowsKeyIteration = engine.AllowsKeyIteration();
  const TzkFieldType type = engine.GetFieldType();
  const bool ignoreCase = engine.GetIgnoreCase();
  // Tested before the text branches, which would otherwise claim the same string types and report
  // a full text collation.
  if (dynamic_cast<const TzkNumbersOnlyCKFE*>(&engine) && IsStringType(type)) {
    identity.Collation = TzkSqlCollation::DigitsOnly();
  } else if (type == zktWideChar || type == zktWideString) {
    identity.Collation = TzkSqlCollation::Collated(engine.GetLocale(), engine.GetCompareFlags());
  } else if (IsStringType(type)) {
    // Locale 0 must be caught here for 8-bit texts, because Collated would turn it into the
    // default locale.
    if (engine.GetLocale() != 0)
      identity.Collation = TzkSqlCollation::Collated(engine.GetLocale(), engine.GetCompareFlags());
    else
      identity.Collation = ignoreCase ? TzkSqlCollation::OrdinalIgnoreCase() : TzkSqlCollation::Ordinal();
  } else if (type == zktGuid && engine.Collator() != nullptr) {
    identity.Collation = TzkSqlCollation::Collated(LOCALE_SYSTEM_DEFAULT, 0);
  }
  return identity;
}

TzkSqlKeyFieldIdentity zkSqlKeyFieldIdentity(const TzkKeyFieldDescriptor& keyField, TzkFieldType fieldType) {
  TzkSqlKeyFieldIdentity identity;
  identity.Ascending = keyField.GetAscend();
  // nbAsAscend puts NULLs where an ascending key has them and lets a descending key mirror that:
  // Ascending true gives NullsLast false, Ascending false gives true. Other behaviours keep NULLs
  // first.
  switch (keyField.GetNullBehaviour()) {
    case nbBottom: identity.NullsLast = true; break;
    case nbAsAscend: identity.NullsLast = !identity.Ascending; break;
    default: break;
  }
  // Null for a descriptor that is not a text one; ignore-case then adds no flag and a GUID field
  // stays NotText.
  const auto* text = dynamic_cast<const TzkTextKeyFieldDescriptor*>(&keyField);
  const TzkLocaleDescriptor* locale = keyField.GetLocaleDescriptor();
  uint32_t flags = 0;
  if (text && text->GetIgnoreCase()) flags |= NORM_IGNORECASE;
  if (locale) flags |= locale->GetCompareFlags();
  const TzkLCID lcid = locale ? locale->GetLocale() : 0;
  if (keyField.GetKeyFieldEngine() == "NumbersOnly" && IsStringType(fieldType)) {
    identity.Collation = TzkSqlCollation::DigitsOnly();
  } else if (fieldType == zktWideChar || fieldType == zktWideString) {
    identity.Collation = TzkSqlCollation::Collated(lcid, flags);
  } else if (IsStringType(fieldType)) {
    if (lcid != 0)
      identity.Collation = TzkSqlCollation::Collated(lcid, flags);
    else
      identity.Collation = (flags & NORM_IGNORECASE) ? TzkSqlCollation::OrdinalIgnoreCase() : TzkSqlCollation::Ordinal();
  } else if (fieldType == zktGuid && text) {
    identity.Collation = TzkSqlCollation::Collated(LOCALE_SYSTEM_DEFAULT, 0);
  }
  // Key iteration as the engine answers it, short of the image test.
  identity.AllowsKeyIteration = (flags & kFoldingFlags) == 0 && identity.Collation.Kind != TKind::DigitsOnly;
  return identity;
}

TzkSqlComparisonIdentity zkSqlComparisonIdentity(bool isText, TzkLCID lcid, uint32_t flags, bool sameCase,
                                                 bool trims) noexcept {
  // For non-text values the defaults stay, so sameCase and trims have no effect on numbers or
  // dates.
  TzkSqlComparisonIdentity identity;
  if (isText) {
    identity.Collation = lcid == 0 ? TzkSqlCollation::Ordinal() : TzkSqlCollation::Collated(lcid, flags);
    identity.ColumnFolded = !sameCase;
    identity.Trims = trims;
  }
  return identity;
}

TzkSqlComparisonIdentity zkSqlComparisonIdentity(bool isText, const TzkLocaleDescriptor* left,
                                                 const TzkLocaleDescriptor* right, bool sameCase, bool trims) {
  TzkLCID lcid = 0;
  uint32_t flags = 0;
  LocaleCompareParams(left, right, lcid, flags);
  return zkSqlComparisonIdentity(isText, lcid, flags, sameCase, trims);
}

// Must hold in both directions, as callers do not test the values again; a key that is merely
// coarser is refused.
bool EqualityCompatible(const TzkSqlKeyFieldIdentity& key, const TzkSqlComparisonIdentity& comparison) noexcept {
  const TzkSqlCollation& k = key.Collation;
  const TzkSqlCollation& c = comparison.Collation;
  if (!k.IsText() || !c.IsText()) return !k.IsText() && !c.IsText();
  // A trimming comparison equates 'a' and 'a ', and a folded one 'a' and 'A', while the keys may
  // stay distinct.
  if (comparison.Trims || comparison.ColumnFolded) return false;
  if (k.Kind != c.Kind) return false;
  switch (k.Kind) {
    case TKind::Ordinal:
      return true;
    case TKind::Collated:
      // The flags must be identical: one extra folding flag on either side would merge values that
      // the other side separates.
      return k.Lcid == c.Lcid && k.Folding == c.Folding;
    default:
      return false;
  }
}

bool KeyServes(const TzkSqlKeyFieldIdentity& key, uint8_t op, const TzkSqlComparisonIdentity& comparison) noexcept {
  // Tested before the operator, since neither equality nor order survives when trailing blanks
  // count in the key but not in the comparison.
  if (comparison.Collation.IsText() && comparison.Trims) return false;
  if (IsEqualityOperator(op)) return KeyEqualityCovers(key.Collation, comparison.Collation, comparison.ColumnFolded);
  if (IsOrderOperator(op)) return KeyOrderCoarsens(key.Collation, comparison.Collation, comparison.ColumnFolded);
  return false;
}

TzkSqlOrderIdentity zkSqlOrderIdentity(const TzkSqlKeyFieldIdentity& requested) noexcept {
  return {requested.Collation, requested.Ascending, requested.NullsLast};
}

bool OrderRefines(const TzkSqlCollation& key, const TzkSqlCollation& requested) noexcept {
  if (!key.IsText() || !requested.IsText()) return !key.IsText() && !requested.IsText();
  if (key.Kind != requested.Kind) return false;
  switch (key.Kind) {
    case TKind::Ordinal:
    case TKind::OrdinalIgnoreCase:
      return true;
    case TKind::Collated:
      // The arguments are swapped against KeyOrderCoarsens: here the key must be the finer side. A
      // key with no flags serves a request with NORM_IGNORECASE, but not the reverse.
      return key.Lcid == requested.Lcid && FoldsAtLeast(requested.Folding, key.Folding);
    default:
      return false;
  }
}

// `reversed` has a meaning only when the result is true; a failing call may leave it set.
bool OrderCompatible(const TzkSqlKeyFieldIdentity* keys, const TzkSqlOrderIdentity* requested, int32_t count,
                     bool& reversed) noexcept {
  reversed = false;
  if (count <= 0) return false;
  // The first field fixes the reading direction, and every later field has to agree: keys (asc,
  // asc) serve (desc, desc) with reversed true, but not (desc, asc).
  reversed = keys[0].Ascending != requested[0].Ascending;
  for (int32_t i = 0; i < count; ++i) {
    if ((keys[i].Ascending != requested[i].Ascending) != reversed) return false;
    // Read backwards, a key's NULLs come at the other end.
    if ((keys[i].NullsLast != reversed) != requested[i].NullsLast) return false;
    if (!OrderRefines(keys[i].Collation, requested[i].Collation)) return false;
  }
  return true;
}
