// What expression nodes read of the execution context and of the
// statement's database, through replaceable functions (part of unit
// zksqlCondExp).
//
// The execution context (TzkSqlContext) and the database proxy are built
// elsewhere; until they install their readers, every reader answers "none":
// no locale, no permission for a bare NULL literal, no session options
// (every option off, as for a statement without a database). The readers
// are installed once at start-up, before statements run; tests install
// fakes. Installing is not synchronised with readers.
#pragma once

class TzkSqlContext;
class TzkSqlNode;
class TzkLocaleDescriptor;
class IzkSqlSessionOptions;

struct TzkSqlExpressionSeams {
  // The context's locale descriptor (the session's default locale).
  const TzkLocaleDescriptor* (*ContextLocale)(const TzkSqlContext* context) = nullptr;
  // The context's permission to type a bare NULL literal (set only while
  // argument and key-value types are determined).
  bool (*ContextAllowsNullLiteral)(const TzkSqlContext* context) = nullptr;
  // The session properties of the database of the node's statement (through
  // its owner root's database proxy); nullptr without a database.
  const IzkSqlSessionOptions* (*NodeSessionOptions)(const TzkSqlNode& node) = nullptr;
};

// Installs the readers (a null member restores the "none" answer); returns
// the previous set.
TzkSqlExpressionSeams zkSqlSetExpressionSeams(const TzkSqlExpressionSeams& seams) noexcept;

const TzkLocaleDescriptor* zkSqlContextLocale(const TzkSqlContext* context);
bool zkSqlContextAllowsNullLiteral(const TzkSqlContext* context);
const IzkSqlSessionOptions* zkSqlNodeSessionOptions(const TzkSqlNode& node);
