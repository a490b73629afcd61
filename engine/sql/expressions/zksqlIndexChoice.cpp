// Whether an index key field may stand in for a factor's comparison: the
// comparison rule asked with the key field's identity (from its descriptor
// when the table has one, else from the segment facts of a side table's
// index) and the comparison's (its two locales, whether the column is
// compared as it is, whether blanks are trimmed).
#include "zksqlComparisonRule.h"
#include "zksqlExprNodes.h"
#include "zksqlInPredicates.h"
#include "zksqlRowRanges.h"
#include "zksqlTypeRules.h"

namespace {

TzkSqlKeyFieldIdentity SegmentIdentity(const TzkSqlIndexSegmentInfo& segment, TzkFieldType type) {
  TzkSqlKeyFieldIdentity identity;
  identity.Ascending = segment.ascending != 0;
  switch (segment.nullBehaviour) {
    case nbBottom: identity.NullsLast = true; break;
    case nbAsAscend: identity.NullsLast = !identity.Ascending; break;
    default: break;
  }
  uint32_t flags = segment.ignoreCase ? NORM_IGNORECASE : 0;
  if (segment.locale) flags |= segment.locale->GetCompareFlags();
  const TzkLCID lcid = segment.locale ? segment.locale->GetLocale() : 0;
  if (type == zktWideChar || type == zktWideString)
    identity.Collation = TzkSqlCollation::Collated(lcid, flags);
  else if (IsStringType(type))
    identity.Collation = lcid != 0 ? TzkSqlCollation::Collated(lcid, flags)
                                   : (segment.ignoreCase ? TzkSqlCollation::OrdinalIgnoreCase() : TzkSqlCollation::Ordinal());
  else if (type == zktGuid && segment.isText)
    identity.Collation = TzkSqlCollation::Collated(LOCALE_SYSTEM_DEFAULT, 0);
  return identity;
}

}  // namespace

TzkSqlKeyFieldIdentity zkSqlIndexKeyFieldIdentity(const TzkSqlTableProxy& table, std::string_view indexName,
                                                  int32_t keyFieldIndex, const TzkSqlIndexSegmentInfo& segment) {
  TzkSqlFieldProxy* field = table.GetField(segment.fieldNumber);
  const TzkFieldType type = field ? field->GetType() : zktInt32;
  if (const TzkIndexDescriptor* index = table.FindIndexDescriptor(indexName)) {
    const auto* key = dynamic_cast<const TzkCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (key && keyFieldIndex >= 0 && keyFieldIndex < key->GetKeyFieldCount())
      return zkSqlKeyFieldIdentity(*key->GetKeyField(keyFieldIndex), type);
  }
  return SegmentIdentity(segment, type);
}

bool zkSqlSegmentServes(TzkSqlContext* context, const TzkSqlTableProxy& table, std::string_view indexName,
                        int32_t keyFieldIndex, const TzkSqlIndexSegmentInfo& segment, const TzkSqlFieldProxy& field,
                        TzkSqlRelOp op, TzkSqlNode* value, bool exact) {
  return zkSqlKeyFieldServes(context, zkSqlIndexKeyFieldIdentity(table, indexName, keyFieldIndex, segment), field, op,
                             value, exact);
}

bool zkSqlKeyFieldServes(TzkSqlContext* context, const TzkSqlKeyFieldIdentity& key, const TzkSqlFieldProxy& field,
                         TzkSqlRelOp op, TzkSqlNode* value, bool exact) {
  const bool text = IsStringType(field.GetType());
  const TzkLocaleDescriptor* valueLocale = nullptr;
  bool trims = text && field.GetDecimals() != 0;
  // Only texts ask the value (its locale and trim flag). A value that
  // cannot answer here (an outer reference not resolvable in this
  // context) leaves the question unanswered: no key serves it, and the
  // factor stays to be evaluated row by row.
  if (text) {
    try {
      if (auto* expression = dynamic_cast<TzkSqlSimpleExpression*>(value)) {
        valueLocale = expression->GetLocale(context);
        if (!expression->IsLiteral() && expression->GetDecimals(context) != 0) trims = true;
      } else if (auto* list = dynamic_cast<TzkSqlInSimple*>(value)) {
        if (list->Items().GetCount() > 0) valueLocale = list->Item(0)->GetLocale(context);
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  const TzkSqlComparisonIdentity comparison =
      zkSqlComparisonIdentity(text, field.GetLocale(), valueLocale, exact, trims);
  return KeyServes(key, op, comparison);
}
