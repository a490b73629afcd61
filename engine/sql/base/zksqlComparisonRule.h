// The comparison rule: whether an index (its key fields) may stand in for
// a row-by-row comparison. Every strategy that reads a key range, a key
// order or key equality instead of comparing values asks here, so that no
// strategy decides it alone:
//
//   EqualityCompatible  key-equal exactly when the values compare equal
//                       (DISTINCT, GROUP BY, joins, lookups that do not
//                       test the comparison again);
//   KeyServes           a key range for `column op value` holds every row
//                       the comparison can accept (a superset: the caller
//                       still evaluates the comparison);
//   OrderCompatible     the index order equals the requested order or
//                       refines it, null order equal, directions all equal
//                       or all reversed.
//
// Both sides are reduced to a text collation:
//   NotText            numbers, dates, Booleans, byte arrays, GUIDs as
//                      bytes: one order everywhere;
//   Ordinal            8-bit texts without locale (bytes), and comparisons
//                      without locale (UTF-16 code units); the two orders
//                      are taken as one (they agree on every character of
//                      the engine's single-byte code pages below 0x80);
//   OrdinalIgnoreCase  8-bit texts without locale under ignore-case;
//   Collated           a collator (locale, folding flags); locale 0 and the
//                      default-locale ids are one locale;
//   DigitsOnly         the "NumbersOnly" key-field engine: the key keeps
//                      only the digits (coarser than any text equality,
//                      unrelated to any text order).
// A collation with more folding flags has coarser equality and an order
// its finer relatives refine (a case-sensitive collation refines the
// case-insensitive one of its locale). An ordinal order refines only
// itself.
//
// Comparison facts: the collation LocaleCompareParams gives for the two
// operands (lcid 0: code units), whether the column is compared through a
// case fold (UPPER/LOWER around it: not same-case), and whether the
// comparison drops trailing blanks (its trim flags): key images keep
// trailing blanks, so a trimming text comparison is served by no key.
//
// Not modelled: the tolerances of "=" for floating values and date-times
// (1e-10, one millisecond): stored values are taken as keys as they are.
#pragma once

#include <cstdint>

#include "zkllLanguage.h"
#include "zkllTypes.h"
#include "zksdDataDictionary.h"

class TzkCompositeKeyFieldEngine;
class TzkLocaleDescriptor;

struct TzkSqlCollation {
  enum class TKind : uint8_t { NotText, Ordinal, OrdinalIgnoreCase, Collated, DigitsOnly };
  TKind Kind = TKind::NotText;
  TzkLCID Lcid = 0;       // Collated: the locale (default locales as one id)
  uint32_t Folding = 0;   // Collated: the folding compare flags

  static TzkSqlCollation NotText() noexcept { return {}; }
  static TzkSqlCollation Ordinal() noexcept { return {TKind::Ordinal, 0, 0}; }
  static TzkSqlCollation OrdinalIgnoreCase() noexcept { return {TKind::OrdinalIgnoreCase, 0, 0}; }
  static TzkSqlCollation DigitsOnly() noexcept { return {TKind::DigitsOnly, 0, 0}; }
  // Locale 0 and the default-locale ids become the default locale; only
  // the folding flags are kept.
  static TzkSqlCollation Collated(TzkLCID lcid, uint32_t flags) noexcept;
  bool IsText() const noexcept { return Kind != TKind::NotText; }
};

// One key field as its engine orders and equates values.
struct TzkSqlKeyFieldIdentity {
  TzkSqlCollation Collation;
  bool Ascending = true;
  bool NullsLast = false;
  bool AllowsKeyIteration = false;
};

// From a key-field engine.
TzkSqlKeyFieldIdentity zkSqlKeyFieldIdentity(const TzkCompositeKeyFieldEngine& engine);
// From a key field and its field's type, with the decisions the engine's
// constructor takes (no engine is built): text types with a locale, and
// wide texts, collate; 8-bit texts without locale are ordinal; a GUID
// text key collates under the default locale; "NumbersOnly" keeps digits.
TzkSqlKeyFieldIdentity zkSqlKeyFieldIdentity(const TzkKeyFieldDescriptor& keyField, TzkFieldType fieldType);

// One comparison of a column with a value.
struct TzkSqlComparisonIdentity {
  TzkSqlCollation Collation;  // of the comparison: lcid 0 is Ordinal
  bool ColumnFolded = false;  // the column is compared through a case fold
  bool Trims = false;         // trailing blanks are dropped before comparing
};

// `isText`: the compared values are texts; `lcid`/`flags` as
// LocaleCompareParams gives them; `sameCase`: the column is compared as it
// is; `trims`: either trim flag of the comparison.
TzkSqlComparisonIdentity zkSqlComparisonIdentity(bool isText, TzkLCID lcid, uint32_t flags, bool sameCase,
                                                 bool trims) noexcept;
// The comparison's identity from the two operands' locale descriptors.
TzkSqlComparisonIdentity zkSqlComparisonIdentity(bool isText, const TzkLocaleDescriptor* left,
                                                 const TzkLocaleDescriptor* right, bool sameCase, bool trims);

bool EqualityCompatible(const TzkSqlKeyFieldIdentity& key, const TzkSqlComparisonIdentity& comparison) noexcept;
// `op`: =, IN and the LIKE prefix (the keys equal to the prefix over its
// length) ask for equality, <, <=, >, >= for order; every other operator
// is served by no key.
bool KeyServes(const TzkSqlKeyFieldIdentity& key, uint8_t op, const TzkSqlComparisonIdentity& comparison) noexcept;

// One requested key field of an ordering.
struct TzkSqlOrderIdentity {
  TzkSqlCollation Collation;
  bool Ascending = true;
  bool NullsLast = false;
};

// The requested order of a requested key field as an ORDER BY sorts it:
// its key field's identity.
TzkSqlOrderIdentity zkSqlOrderIdentity(const TzkSqlKeyFieldIdentity& requested) noexcept;

// The first `count` key fields against the requested fields: true when
// the index read forwards (`reversed` false) or backwards (`reversed`
// true) delivers the requested order. The collation test: the key's
// order equals or refines the requested one.
bool OrderCompatible(const TzkSqlKeyFieldIdentity* keys, const TzkSqlOrderIdentity* requested, int32_t count,
                     bool& reversed) noexcept;
// The collation part alone (one field).
bool OrderRefines(const TzkSqlCollation& key, const TzkSqlCollation& requested) noexcept;
