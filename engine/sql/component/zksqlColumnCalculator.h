// The column calculator of live results: evaluates one SQL expression
// against the raw record buffer of a cursor, for the computed columns of a
// live (updatable) result cursor.
//
// The expression is compiled once as the condition of the wrapped text
// "SELECT * FROM x WHERE " + expression + ";" (zkParseConditionText; the
// positions of its messages count in that text). Column names resolve
// against the cursor's fields descriptor through the context's column
// callbacks, values are read from the record buffer handed to Evaluate.
// BLOB columns are read through the cursor: a server cursor's own
// operations, else the cursor's public ones; a read failure raises
// EzkSqlCheckStatementException with the code. Without a cursor a BLOB
// column is not found.
//
// Installed at library start-up as the factory of
// zkSetSqlColumnCalculatorFactory (zksqlRegisterColumnCalculator).
//
// Threads: one calculator belongs to one live cursor (its thread).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "zkllVariant.h"
#include "zksdValidations.h"
#include "zksqlLiveCursorMapping.h"

class TTokenList;
class TzkAbstractCursor;
class TzkFieldsDescriptor;
class TzkLocaleDescriptor;
class TzkSqlBlock;
class TzkSqlContext;
class TzkSqlNode;
class TzkSqlTableProxy;

class TzkSqlColumnCalculator final : public IzkSqlColumnCalculator {
 public:
  // Raises the scanner's and parser's messages for an expression that does
  // not compile. `cursor` may be nil.
  TzkSqlColumnCalculator(const TzkFieldsDescriptor& fields, std::u16string_view expression,
                         TzkAbstractCursor* cursor);
  ~TzkSqlColumnCalculator() override;
  TzkSqlColumnCalculator(const TzkSqlColumnCalculator&) = delete;
  TzkSqlColumnCalculator& operator=(const TzkSqlColumnCalculator&) = delete;

  // The expression's value for the record.
  void Evaluate(const void* record, TzkVariant& value) override;
  // Context callbacks: the field index of a name (letter case ignored), -1
  // when unknown, and for a BLOB column when no cursor was given.
  int32_t ResolveColumn(const std::string& name, TzkFieldType& type, int32_t& units, int32_t& decimals,
                        TzkLocaleDescriptor*& locale) const;
  // The field's value in the current record buffer; NULL before the first
  // Evaluate and for a NULL field.
  void GetColumnValue(int32_t index, TzkVariant& value);
  bool HasCursor() const noexcept { return cursor_ != nullptr; }
  const std::u16string& StatementText() const noexcept { return statementText_; }

 private:
  const TzkFieldsDescriptor& fields_;
  TzkAbstractCursor* cursor_;
  const void* record_ = nullptr;
  TzkBlobFieldReader blobReader_;
  std::unique_ptr<TTokenList> tokens_;
  std::unique_ptr<TzkSqlBlock> block_;
  std::unique_ptr<TzkSqlContext> context_;
  std::u16string statementText_;
};

// The factory of zkSetSqlColumnCalculatorFactory: a calculator over the
// table's fields and cursor for the expression's SQL text.
std::unique_ptr<IzkSqlColumnCalculator> zkSqlMakeColumnCalculator(TzkSqlTableProxy& table, TzkSqlNode& expression,
                                                                 TzkSqlContext* context);
