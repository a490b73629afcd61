/*
 * Checks that DatabaseError throws an EDatabaseError which a handler for the base Exception
 * catches with class name and text intact.
 */
#include <gtest/gtest.h>

#include "zkplDBError.h"

TEST(DatabaseErrorTest, IsAnExceptionWithItsText) {
  try {
    DatabaseError(SDataSetOpen);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EDatabaseError");
    EXPECT_EQ(e.Message(), "Cannot perform this operation on an open dataset");
    EXPECT_NE(dynamic_cast<const EDatabaseError*>(&e), nullptr);
  }
}
