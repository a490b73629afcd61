// Starts the dictionary library for the whole test program.
#include <gtest/gtest.h>

#include "zksdStartup.h"

namespace {

class TDictionaryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { zkDictionaryStartup(); }
  void TearDown() override { zkDictionaryShutdown(); }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TDictionaryEnvironment);

}  // namespace
