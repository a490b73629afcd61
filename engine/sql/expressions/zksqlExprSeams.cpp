/*
 * Keeps one set of function pointers for the whole process and answers each read through it,
 * falling back to null or false where a pointer is unset.
 */
#include "zksqlExprSeams.h"

namespace {

TzkSqlExpressionSeams gSeams;

}  // namespace

TzkSqlExpressionSeams zkSqlSetExpressionSeams(const TzkSqlExpressionSeams& seams) noexcept {
  // Copied before the overwrite, so a caller can pass the result back later to restore the earlier
  // readers.
  const TzkSqlExpressionSeams previous = gSeams;
  gSeams = seams;
  return previous;
}

const TzkLocaleDescriptor* zkSqlContextLocale(const TzkSqlContext* context) {
  return gSeams.ContextLocale != nullptr ? gSeams.ContextLocale(context) : nullptr;
}

bool zkSqlContextAllowsNullLiteral(const TzkSqlContext* context) {
  return gSeams.ContextAllowsNullLiteral != nullptr && gSeams.ContextAllowsNullLiteral(context);
}

const IzkSqlSessionOptions* zkSqlNodeSessionOptions(const TzkSqlNode& node) {
  return gSeams.NodeSessionOptions != nullptr ? gSeams.NodeSessionOptions(node) : nullptr;
}
