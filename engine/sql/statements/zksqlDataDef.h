// Data-definition statements.
//
// TzkSqlDDLRootNode is the base of every data-definition statement: it
// answers IsDDL, so the request root refuses to mix it with other work in
// one transaction, and it can check that it does not run inside an ATOMIC
// block, whose all-or-nothing promise a schema change (which commits on its
// own) would break. TzkSqlCREATE, TzkSqlDROP and TzkSqlALTER only group the
// statement families; they add nothing.
#pragma once

#include "zksqlRootNode.h"

class TzkSqlDDLRootNode : public TzkSqlRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlRootNode::TzkSqlRootNode;

  bool IsDDL() override;
  // Walks up the parents; the first enclosing request or statement block
  // whose ATOMIC flag is set raises "DDL statements not allowed in ATOMIC
  // blocks". Nothing when the statement does not answer IsDDL.
  void CheckNotInAtomicBlock();
};

class TzkSqlCREATE : public TzkSqlDDLRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDDLRootNode::TzkSqlDDLRootNode;
};

class TzkSqlDROP : public TzkSqlDDLRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDDLRootNode::TzkSqlDDLRootNode;
};

class TzkSqlALTER : public TzkSqlDDLRootNode {
 public:
  ZK_CLASS_INFO(TClass)
  using TzkSqlDDLRootNode::TzkSqlDDLRootNode;
};
