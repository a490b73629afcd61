/*
 * Tests how table and alias names are classified and validated. Table-driven cases compare the
 * in-memory, double-hash and single-hash predicates, then the two table-name checkers, which
 * return 0 or an error code. A checker that rejects a name also parks a reason text, which
 * ParkedMessage reads back and zkCheckError carries into the exception it raises.
 */
#include "zkllTableName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the parked code before handing back the text, so a reason parked for another code fails
// the test. It uses EXPECT because a gtest ASSERT cannot be used in a function that returns a
// value.
std::string ParkedMessage(TzkErrorCode expectedCode) {
  TzkErrorCode code = 0;
  std::string message;
  EzkBaseException::GetParkedError(code, message);
  EXPECT_EQ(code, expectedCode);
  return message;
}

TEST(zkllTableName, NameKinds) {
  struct Case {
    const char* name;
    bool inMemory, doubleHash, singleHash;
  };
  // The count of leading hashes decides the kind, and something must follow them: one is single,
  // two is double, three is in-memory, while four match nothing.
  const Case cases[] = {
      {"#a", false, false, true},     {"##a", false, true, false},   {"###a", true, false, false},
      {"<a>", true, false, false},    {"#", false, false, false},    {"##", false, false, false},
      {"###", false, false, false},   {"####a", false, false, false}, {"<>", false, false, false},
      {"a#", false, false, false},    {"<a", false, false, false},   {"Customer", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkIsInMemoryTableName(c.name), c.inMemory) << c.name;
    EXPECT_EQ(zkIsDoubleHashName(c.name), c.doubleHash) << c.name;
    EXPECT_EQ(zkIsSingleHashName(c.name), c.singleHash) << c.name;
  }
}

TEST(zkllTableName, TableNameChecks) {
  struct Case {
    const char* name;
    bool emptyIsUnknown, allowReserved;
    TzkErrorCode full;  // zkCheckTableName
    TzkErrorCode part;  // zkCheckTableNamePart
  };
  // The two checkers part ways where a child name follows a separator: "Customer:Orders" gives 0
  // as a full name but 10039 as a part. A trailing colon, as in "Customer:", passes both.
  const Case cases[] = {
      {"Customer", false, false, 0, 0},
      {"Customer:.:Orders", false, false, 0, 10039},
      {"Customer:..:Orders:Lines", false, false, 0, 10039},
      {"Customer:Orders", false, false, 0, 10039},
      {"Customer:", false, false, 0, 0},
      {"Customer:Or*ders", false, false, 10039, 10039},
      {"Customer::Orders", false, false, 10039, 10039},
      {"<Temp>", false, false, 0, 0},
      {"<Te*mp>", false, false, 10039, 10039},
      {"Cust,omer", false, false, 10039, 10039},
      {" Customer", false, false, 10039, 10039},
      {"$SQL$", false, false, 10039, 10039},
      {"$SQL$", false, true, 0, 0},
      {"Customer:$Child", false, false, 0, 10039},  // children may be reserved
      {"", false, false, 10039, 10039},
      {"", true, false, 10024, 10024},
      {":Orders", true, false, 10039, 10039},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zkCheckTableName(c.name, c.emptyIsUnknown, c.allowReserved), c.full) << '"' << c.name << '"';
    EXPECT_EQ(zkCheckTableNamePart(c.name, c.emptyIsUnknown, c.allowReserved), c.part) << '"' << c.name << '"';
  }
}

TEST(zkllTableName, FailuresParkTheReason) {
  ASSERT_EQ(zkCheckTableNamePart("Customer:Orders", false, false), 10039u);
  EXPECT_EQ(ParkedMessage(10039), std::string(zkStdTextPlaceholder) + " Child name separators \":\" are not allowed.");
  ASSERT_EQ(zkCheckTableName("Customer:Or,ders", false, false), 10039u);
  EXPECT_NE(ParkedMessage(10039).find("\",\" is not a valid character."), std::string::npos);
  // The reason reaches the exception raised for the code.
  try {
    zkCheckError(zkCheckTableName("Cust omer ", false, false));
    FAIL();
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 10039u);
    EXPECT_NE(e.Message().find("Leading/trailing spaces are not allowed."), std::string::npos) << e.Message();
  }
}

TEST(zkllTableName, AliasNames) {
  EXPECT_EQ(zkCheckAliasName("", false), 10067u);
  // The flag picks the code for an empty alias, 10067 or 10014; a bad character still gives 10067
  // with the flag set.
  EXPECT_EQ(zkCheckAliasName("", true), 10014u);
  EXPECT_EQ(zkCheckAliasName("Hotels", true), 0u);
  EXPECT_EQ(zkCheckAliasName("$System", true), 0u);
  EXPECT_EQ(zkCheckAliasName("Ho:tels", true), 10067u);
}

}  // namespace
