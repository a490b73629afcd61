#include "zksdStartup.h"

#include "zkllStartup.h"
#include "zksdStartupInternal.h"

namespace {

// Bases before the engines that derive from them; an engine's start also
// starts the units it uses by default (counted), so the order only has to
// keep each registry's family ahead of its members.
constexpr TzkUnitSteps kUnits[] = {
    {&zksdRegisterDataDictionary, &zksdUnregisterDataDictionary},
    {&zksdRegisterFulltextDescriptors, &zksdUnregisterFulltextDescriptors},
    {&zksdRegisterRefIntegrityDescriptors, &zksdUnregisterRefIntegrityDescriptors},
    {&zksdRegisterDefaultValues, &zksdUnregisterDefaultValues},
    {&zksdRegisterValidations, &zksdUnregisterValidations},
    {&zksdRegisterFilterEngineBase, &zksdUnregisterFilterEngineBase},
    {&zksdRegisterFilterEngineSimpleExpression, &zksdUnregisterFilterEngineSimpleExpression},
    {&zksdRegisterFilterEngineCallback, &zksdUnregisterFilterEngineCallback},
    {&zksdRegisterFilterEngineHub, &zksdUnregisterFilterEngineHub},
    {&zksdRegisterKeyFieldEngines, &zksdUnregisterKeyFieldEngines},
    {&zksdRegisterKeyEngineBase, &zksdUnregisterKeyEngineBase},
    {&zksdRegisterCompKeyEngines, &zksdUnregisterCompKeyEngines},
    {&zksdRegisterRefKeyEngine, &zksdUnregisterRefKeyEngine},
    {&zksdRegisterTokenKeyEngines, &zksdUnregisterTokenKeyEngines},
};

TzkLibraryUnits gLibrary({&zkFoundationStartup, &zkFoundationShutdown}, kUnits);

}  // namespace

void zkDictionaryStartup() { gLibrary.Startup(); }

void zkDictionaryShutdown() noexcept { gLibrary.Shutdown(); }
