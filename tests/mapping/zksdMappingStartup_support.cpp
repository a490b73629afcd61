// Starts the mapping library (and the dictionary below it) for the whole
// test program.
#include <gtest/gtest.h>

#include "zksdMappingStartup.h"

namespace {

class TMappingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { zkMappingStartup(); }
  void TearDown() override { zkMappingShutdown(); }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TMappingEnvironment);

}  // namespace
