// Registers the dictionary, default-value and record-mapping classes for the
// whole mapping test program (every registration is counted, so other
// support files may register the same units).
#include <gtest/gtest.h>

#include "zksdDataDictionary.h"
#include "zksdDefaultValues.h"
#include "zksdFieldMapper.h"
#include "zksdFieldMapperBase.h"
#include "zksdFieldMapperDescriptor.h"
#include "zksdRecordMapperDescriptor.h"
#include "zksdTableMapperDescriptor.h"
#include "zksdTableMapperDescriptorBase.h"
#include "zksrFieldMapperEngine.h"
#include "zksrFieldMapperEngineAutoInc.h"
#include "zksrRecordMapperEngine.h"

namespace {

// GoogleTest calls SetUp once before the first test and TearDown once after the last, so the tests
// share one set of registrations.
class TMappingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    zksdRegisterDataDictionary();
    zksdRegisterDefaultValues();
    zksdRegisterFieldMapperDescriptor();
    zksdRegisterRecordMapperDescriptor();
    zksdRegisterTableMapperDescriptorBase();
    zksdRegisterTableMapperDescriptor();
    zksdRegisterFieldMapper();
    zksrRegisterFieldMapperEngine();
    zksrRegisterFieldMapperEngineAutoInc();
    zksrRegisterRecordMapperEngine();
  }
  void TearDown() override {
    // Unregisters in the exact reverse of the order in SetUp, engines first and the data
    // dictionary last. A new unit needs a line in both methods, at mirrored positions.
    zksrUnregisterRecordMapperEngine();
    zksrUnregisterFieldMapperEngineAutoInc();
    zksrUnregisterFieldMapperEngine();
    zksdUnregisterFieldMapper();
    zksdUnregisterTableMapperDescriptor();
    zksdUnregisterTableMapperDescriptorBase();
    zksdUnregisterRecordMapperDescriptor();
    zksdUnregisterFieldMapperDescriptor();
    zksdUnregisterDefaultValues();
    zksdUnregisterDataDictionary();
  }
};

// The initializer runs during static initialization, before the tests are started. GoogleTest
// takes ownership of the object, so it must not be deleted here.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TMappingEnvironment);

}  // namespace
