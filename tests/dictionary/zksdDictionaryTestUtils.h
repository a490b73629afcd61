// Test helpers of the dictionary tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "zkllException.h"

// Runs `op` and expects an engine exception with `code` whose body text is
// `text` (when given) and whose class is `className` (when given).
inline void ExpectEngineError(TzkErrorCode code, const std::function<void()>& op, std::string_view text = {},
                              std::string_view className = {}) {
  try {
    op();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const EzkBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), code) << e.what();
    if (!text.empty()) {
      EXPECT_EQ(e.GetBodyText(), text) << e.what();
    }
    if (!className.empty()) {
      EXPECT_EQ(std::string_view(e.ClassName()), className);
    }
  }
}
