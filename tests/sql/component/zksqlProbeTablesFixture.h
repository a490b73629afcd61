// The small tables that the outside probes of the SQL engine run against:
// T with a primary key and NULLs in every other column, U with duplicate
// and NULL keys, one-row N3 and ONE, empty T2 and the two-row J1/J2 pair.
#pragma once

#include <string>

#include "zksqlEngineTestFixture.h"
#include "zksrServerTransContext.h"

class SqlProbeTablesTest : public SqlEngineTextTest {
 protected:
  void SetUp() override {
    Open();
    for (const char* text : {
             "CREATE TABLE T (ID INTEGER PRIMARY KEY, A INTEGER, S VARCHAR(10), D DOUBLE PRECISION)",
             "INSERT INTO T VALUES (1, 10, 'a', 1.5), (2, 20, 'A', NULL), (3, NULL, 'b', 2.5), (4, 10, NULL, 0), "
             "(5, 30, 'a', 3)",
             "CREATE TABLE U (K INTEGER, V VARCHAR(10))",
             "INSERT INTO U VALUES (1, 'x'), (1, 'y'), (3, 'z'), (NULL, 'n'), (6, 'w')",
             "CREATE TABLE J1 (K INTEGER, ID INTEGER)",
             "INSERT INTO J1 VALUES (1, 10), (2, 20)",
             "CREATE TABLE J2 (K INTEGER, ID INTEGER)",
             "INSERT INTO J2 VALUES (1, 11), (3, 31)",
             "CREATE TABLE N3 (X INTEGER)",
             "INSERT INTO N3 VALUES (1)",
             "CREATE TABLE ONE (I INTEGER)",
             "INSERT INTO ONE VALUES (1)",
             "CREATE TABLE T2 (X INTEGER)",
         })
      ASSERT_EQ(0, Run(text, &message_)) << text << ": " << message_;
  }
  // The message `text` fails with; empty when it runs.
  std::string Failure(const std::string& text) {
    std::string message;
    return Run(text, &message) == 0 ? std::string() : message;
  }
  // Whether the database's transaction context has a transaction open.
  bool EngineTransactionOpen() {
    auto* context = dynamic_cast<TzkServerTransContext*>(Database().GetTransContext());
    return context && context->Transaction() != nullptr;
  }
  std::string message_;
};
