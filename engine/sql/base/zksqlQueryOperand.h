// The query-operand interface: what a node learns of its enclosing SELECT
// (TzkSqlNode::GetEnclosingSelect). A SELECT answers it through
// TzkSqlNode::AsQueryOperand; the operations grow with the query work.
#pragma once

class IzkSqlQueryOperand {
 public:
  virtual ~IzkSqlQueryOperand() = default;
};
