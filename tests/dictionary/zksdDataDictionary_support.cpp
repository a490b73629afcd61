// Registers the dictionary classes for the whole test program.
#include <gtest/gtest.h>

#include "zksdDataDictionary.h"

namespace {

class TDictionaryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { zksdRegisterDataDictionary(); }
  void TearDown() override { zksdUnregisterDataDictionary(); }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TDictionaryEnvironment);

}  // namespace
