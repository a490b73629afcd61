#include "zksqlDataDef.h"

#include "zkllSysUtils.h"
#include "zksqlBlock.h"

const TzkSqlNode::TClass& TzkSqlDDLRootNode::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDDLRootNode", &TzkSqlRootNode::StaticClassInfo());
  return info;
}

const TzkSqlNode::TClass& TzkSqlCREATE::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlCREATE", &TzkSqlDDLRootNode::StaticClassInfo());
  return info;
}

const TzkSqlNode::TClass& TzkSqlDROP::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlDROP", &TzkSqlDDLRootNode::StaticClassInfo());
  return info;
}

const TzkSqlNode::TClass& TzkSqlALTER::StaticClassInfo() noexcept {
  static const TClass info("TzkSqlALTER", &TzkSqlDDLRootNode::StaticClassInfo());
  return info;
}

bool TzkSqlDDLRootNode::IsDDL() { return true; }

void TzkSqlDDLRootNode::CheckNotInAtomicBlock() {
  if (!IsDDL()) return;
  for (TzkSqlNode* node = Parent(); node != nullptr; node = node->Parent()) {
    // TzkSqlBlock (the request root) is a statement block too.
    if (auto* block = dynamic_cast<TzkSqlStatementBlock*>(node)) {
      if (block->Atomic()) throw Exception("DDL statements not allowed in ATOMIC blocks");
    }
  }
}
