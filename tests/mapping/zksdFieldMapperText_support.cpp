// Registers the character, text, byte-array and BLOB mapper classes for the
// whole mapping test program (registrations are counted, so the dictionary
// registered here as well is harmless).
#include <gtest/gtest.h>

#include "zksdDataDictionary.h"
#include "zksdFieldMapperText.h"
#include "zksrFieldMapper.h"

namespace {

class TTextMapperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    zksdRegisterDataDictionary();
    zksdRegisterFieldMapperText();
    zksrRegisterFieldMapper();
  }
  void TearDown() override {
    zksrUnregisterFieldMapper();
    zksdUnregisterFieldMapperText();
    zksdUnregisterDataDictionary();
  }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TTextMapperEnvironment);

}  // namespace
