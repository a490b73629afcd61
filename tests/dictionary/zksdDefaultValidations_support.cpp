// Registers the default-value and validation classes for the whole test
// program.
#include <gtest/gtest.h>

#include "zksdDefaultValues.h"
#include "zksdValidations.h"

namespace {

class TDefaultValidationsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    zksdRegisterDefaultValues();
    zksdRegisterValidations();
  }
  void TearDown() override {
    zksdUnregisterValidations();
    zksdUnregisterDefaultValues();
  }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TDefaultValidationsEnvironment);

}  // namespace
