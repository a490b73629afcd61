// Registers the key-field and key engines for the whole test program.
#include <gtest/gtest.h>

#include "zksdKeyEngineBase.h"
#include "zksdKeyEngineComp.h"
#include "zksdKeyEngineRef.h"
#include "zksdKeyFieldEngineBase.h"

namespace {

class TKeyEnginesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    zksdRegisterKeyFieldEngines();
    zksdRegisterKeyEngineBase();
    zksdRegisterCompKeyEngines();
    zksdRegisterRefKeyEngine();
  }
  // Unregisters in the exact reverse of SetUp, so whatever was registered last goes first.
  void TearDown() override {
    zksdUnregisterRefKeyEngine();
    zksdUnregisterCompKeyEngines();
    zksdUnregisterKeyEngineBase();
    zksdUnregisterKeyFieldEngines();
  }
};

// Namespace-scope initialisation adds the environment before the tests run; GoogleTest takes
// ownership and deletes it, so nothing here may.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TKeyEnginesEnvironment);

}  // namespace
