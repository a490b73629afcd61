// The filter-text parser: a dataset's Filter text compiled into the filter
// expression tree (zksdCANExpr.h) that the engine's simple-expression filter
// evaluates behind the cursor, and the tree of a search by field values
// (Locate, Lookup).
//
// Grammar (keywords in any case):
//
//   condition  := term { OR term }
//   term       := factor { AND factor }
//   factor     := NOT factor | "(" condition ")" | comparison
//   comparison := operand ( "=" | "<>" | "<" | ">" | "<=" | ">=" | LIKE ) operand
//               | operand IS [NOT] NULL
//   operand    := field | constant | NULL
//   field      := name | "[" any text "]" | '"' text with "" doubled '"'
//   constant   := 'text with '' doubled' | number ("." decimal point,
//                 optional leading "-", optional exponent) | TRUE | FALSE
//
// Nodes:
//   - OR/AND: pair nodes (class 2, operators 11/10), left to right; NOT a
//     unary node (class 1, operator 9).
//   - "IS NULL" and "= NULL" give a unary node, operator 1 over the field;
//     "IS NOT NULL" and "<> NULL" operator 2.
//   - A comparison is a compare node (class 3) when the filter is
//     case-insensitive or the comparison partial, else a pair node (class 2);
//     operators 3..8 for = <> > < >= <=, 30 for LIKE (the engine's "text
//     contains").
//   - Partial: a text constant ending in "*" compared (= or <>) with a text
//     field, unless foNoPartialCompare: the "*" is dropped and the partial
//     length is the number of characters before it. A bare "*" matches every
//     non-null value ("=" gives "IS NOT NULL", "<>" gives "IS NULL").
//   - Field nodes carry the field's number and name. Constants take the code
//     of the field they meet (zkFilterFieldTypeCode) in the engine's native
//     form: 1 text, 2 date (day number), 4 Boolean, 5/6/12/18 integers of
//     their width, 7 double, 10 time (ms), 11 time stamp (day number x
//     86400000 + ms). Dates are ISO literals: 'YYYY-MM-DD', 'HH:MM:SS[.mmm]',
//     'YYYY-MM-DD HH:MM:SS[.mmm]' (a date alone is accepted for a time stamp).
//
// Refused (EDatabaseError), because the engine would evaluate them silently
// as false: lists and IN, arithmetic, functions, calculated and lookup
// fields, BLOB fields outside IS NULL, fields of kinds the engine cannot
// compare with a constant (bytes, ADT, ...), comparisons without a field,
// and constants that do not fit their field (a text against a number field,
// 2.5 against an integer field, 70000 against a smallint, a malformed date).
// BCD fields take float constants (code 7): the engine compares BCD fields
// as floats and has no BCD constant.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zkllVariant.h"
#include "zkplDB.h"
#include "zksdCANExpr.h"

// Messages of refused filter texts ("%s": the detail or name).
inline constexpr const char* SzkFilterSyntax = "Filter expression incorrectly formed: %s";
inline constexpr const char* SzkFilterNotSupported = "Filter expression not supported: %s";
inline constexpr const char* SzkFilterCalcField = "Calculated field '%s' cannot be used in a filter";
inline constexpr const char* SzkFilterBlobField = "BLOB field '%s' can only be tested for NULL in a filter";
inline constexpr const char* SzkFilterFieldKind = "Field '%s' cannot be compared in a filter";
inline constexpr const char* SzkFilterConstant = "Constant does not fit field '%s'";

// The logical type code written for a platform field type: 0 unknown, 1
// text, 2 date, 3 BLOB, 4 Boolean, 5 smallint, 6 integer, 7 float, 8 BCD,
// 9 bytes, 10 time, 11 time stamp, 12 word, 15 var bytes, 17 cursor, 18
// largeint, 20 ADT, 21 array, 22 reference, 23 dataset.
uint16_t zkFilterFieldTypeCode(TFieldType type) noexcept;

// The tree of `text` over the fields of `dataSet`; an empty tree for an
// empty (blank) text. foCaseInsensitive and foNoPartialCompare of `options`
// apply. Raises EDatabaseError for what it refuses (above) and 15498 for a
// tree over 65535 bytes.
TzkCANExpr zkParseFilterExpr(const TDataSet& dataSet, std::string_view text, TFilterOptions options);

// The tree of a search: field i equals value i (a variant array holds one
// value per field; one field takes the value itself, or the first element
// of an array), joined by AND in order; a Null value tests IS NULL. With
// loCaseInsensitive the comparisons ignore case; with loPartialKey the last
// one compares only the value's length of text (an empty partial text
// matches every record). Never partial through "*".
TzkCANExpr zkBuildLocateExpr(const std::vector<TField*>& fields, const TzkVariant& values, TLocateOptions options);
