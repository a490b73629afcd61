#include "zksdMappingStartup.h"

#include "zkllStartup.h"
#include "zksdStartup.h"
#include "zksdMappingStartupInternal.h"

namespace {

// Bases before the engines that derive from them; an engine's start also
// starts the units it uses by default (counted), so the order only has to
// keep each registry's family ahead of its members.
constexpr TzkUnitSteps kUnits[] = {
    {&zksdRegisterFieldMapperDescriptor, &zksdUnregisterFieldMapperDescriptor},
    {&zksdRegisterRecordMapperDescriptor, &zksdUnregisterRecordMapperDescriptor},
    {&zksdRegisterTableMapperDescriptorBase, &zksdUnregisterTableMapperDescriptorBase},
    {&zksdRegisterTableMapperDescriptor, &zksdUnregisterTableMapperDescriptor},
    {&zksdRegisterFieldMapper, &zksdUnregisterFieldMapper},
    {&zksdRegisterFieldMapperText, &zksdUnregisterFieldMapperText},
    {&zksrRegisterFieldMapper, &zksrUnregisterFieldMapper},
    {&zksrRegisterFieldMapperEngine, &zksrUnregisterFieldMapperEngine},
    {&zksrRegisterFieldMapperEngineAutoInc, &zksrUnregisterFieldMapperEngineAutoInc},
    {&zksrRegisterRecordMapperEngine, &zksrUnregisterRecordMapperEngine},
    {&zksrRegisterRefIntegrityEngines, &zksrUnregisterRefIntegrityEngines},
};

TzkLibraryUnits gLibrary({&zkDictionaryStartup, &zkDictionaryShutdown}, kUnits);

}  // namespace

void zkMappingStartup() { gLibrary.Startup(); }

void zkMappingShutdown() noexcept { gLibrary.Shutdown(); }
