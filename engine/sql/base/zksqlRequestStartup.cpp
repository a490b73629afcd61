// Registration of the request node classes, the context readers of the
// expression seams and the statement roots' parameter reader.
#include "zksdServerEngine.h"
#include "zksqlBlock.h"
#include "zksqlContext.h"
#include "zksqlDatabaseLink.h"
#include "zksqlExprNodes.h"
#include "zksqlExprSeams.h"
#include "zksqlFieldProxy.h"
#include "zksqlFieldRef.h"
#include "zksqlNodeStream.h"
#include "zksqlTypeRules.h"

namespace {

const TzkLocaleDescriptor* ContextLocale(const TzkSqlContext* context) { return context ? context->Locale() : nullptr; }

bool ContextAllowsNullLiteral(const TzkSqlContext* context) { return context && context->NullLiteralAllowed; }

// Session properties through the server database of the node's statement
// (its own, else up through its parents). One reader per thread: the
// returned object is used before the next call on the same thread.
class TSessionOptions final : public IzkSqlSessionOptions {
 public:
  TzkAbstractDatabase* database = nullptr;
  std::string GetSessionProperty(std::string_view name) const override {
    std::string value;
    if (!database || !database->FindProperty(name, value)) return std::string();
    return value;
  }
};

const IzkSqlGroupKeySource* ContextGroupKey(TzkSqlContext* context) {
  return context ? context->GroupKeySource : nullptr;
}

const IzkSqlSessionOptions* NodeSessionOptions(const TzkSqlNode& node) {
  const TzkSqlNode* root = node.IsRootNode() ? &node : node.OwnerRoot();
  IzkSqlDatabaseLink* link = root ? static_cast<const TzkSqlRootNode*>(root)->GetDatabase() : nullptr;
  TzkAbstractDatabase* database = link ? link->ServerDatabase() : nullptr;
  if (!database) return nullptr;
  thread_local TSessionOptions options;
  options.database = database;
  return &options;
}

// A parameter factor's parameters: those of its statement root (a node
// under another kind of root has none).
IzkSqlParamSource* StatementParamSource(TzkSqlNode& node) {
  TzkSqlNode* root = node.OwnerRoot();
  if (!root || !root->InheritsFrom(TzkSqlRootNode::StaticClassInfo())) return nullptr;
  return static_cast<TzkSqlRootNode*>(root);
}

}  // namespace

void zksqlRegisterRequestNodes() {
  zkRegisterPSMClass(TzkSqlBlock::StaticClassInfo());
  zkRegisterPSMClass(TzkSqlStatementBlock::StaticClassInfo());
  zkRegisterPSMClass(TzkSqlColumn::StaticClassInfo());
  zkRegisterPSMClass(TzkSqlFieldRef::StaticClassInfo());
  zkRegisterPSMClass(TzkSqlInsertItem::StaticClassInfo());
  zkRegisterPSMClass(TzkSqlSetPasswords::StaticClassInfo());
  TzkSqlExpressionSeams seams;
  seams.ContextLocale = &ContextLocale;
  seams.ContextAllowsNullLiteral = &ContextAllowsNullLiteral;
  seams.NodeSessionOptions = &NodeSessionOptions;
  (void)zkSqlSetExpressionSeams(seams);
  zkSetSqlGroupKeyResolver(&ContextGroupKey);
  (void)zkSqlSetParamSourceReader(&StatementParamSource);
}

// Node classes stay registered until the registry is freed; the seams go
// back to their "none" answers.
void zksqlUnregisterRequestNodes() noexcept {
  (void)zkSqlSetExpressionSeams(TzkSqlExpressionSeams{});
  zkSetSqlGroupKeyResolver(nullptr);
  (void)zkSqlSetParamSourceReader(nullptr);
}
