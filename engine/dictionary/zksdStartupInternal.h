// The units of the dictionary library with a start and an end, in start-up order
// (zkDictionaryStartup runs them in this order and zkDictionaryShutdown in reverse).
// Internal to the library: code outside it starts the whole library
// (zkllStartup.h). The library's own tests of a unit's registration include
// this header.
#pragma once

// zksdDataDictionary.
// Registers this unit's classes in their families (counted: the first call
// registers, later calls only count).
void zksdRegisterDataDictionary();
// The last matching call frees the 24 family registries.
void zksdUnregisterDataDictionary();

// zksdDefaultValues.
// Unit start: registers the five descriptor classes and their engines
// (counted: the first call registers, later calls only count).
void zksdRegisterDefaultValues();
// The last matching call unregisters them; the engine registry is freed.
void zksdUnregisterDefaultValues();

// zksdValidations.
// Unit start: registers the three descriptor classes and the six engines
// (counted: the first call registers, later calls only count).
void zksdRegisterValidations();
// The last matching call unregisters them; the three engine registries are
// freed.
void zksdUnregisterValidations();

// zksdFilterEngineBase.
// Unit start and end. The end frees the engine registry whatever it holds.
void zksdRegisterFilterEngineBase();
void zksdUnregisterFilterEngineBase();

// zksdFilterEngineSimpleExpression.
// Unit start and end: the descriptor class in the filter descriptor
// registry, the engine class in the filter engine registry.
void zksdRegisterFilterEngineSimpleExpression();
void zksdUnregisterFilterEngineSimpleExpression();

// zksdFilterEngineCallback.
// Unit start and end: the descriptor class in the filter descriptor
// registry, the engine class in the filter engine registry.
void zksdRegisterFilterEngineCallback();
void zksdUnregisterFilterEngineCallback();

// zksdFilterEngineHub.
// Unit start and end: the descriptor hub in the filter descriptor registry,
// the engine hub in the filter engine registry.
void zksdRegisterFilterEngineHub();
void zksdUnregisterFilterEngineHub();

// zksdKeyFieldEngineBase.
// Unit start: registers "" for TzkCompositeKeyFieldEngine and "NumbersOnly"
// for TzkNumbersOnlyCKFE. Unit end: unregisters both.
void zksdRegisterKeyFieldEngines();
void zksdUnregisterKeyFieldEngines();

// zksdKeyEngineBase.
// Unit start and end: the end frees the key engine registry.
void zksdRegisterKeyEngineBase();
void zksdUnregisterKeyEngineBase();

// zksdKeyEngineComp.
// Unit start and end: register and unregister both engines (counted).
void zksdRegisterCompKeyEngines();
void zksdUnregisterCompKeyEngines();

// zksdKeyEngineRef.
// Unit start and end (counted).
void zksdRegisterRefKeyEngine();
void zksdUnregisterRefKeyEngine();

// zksdFulltextDescriptors.
// Unit start and end (counted): registers the 20 classes (the token key
// descriptors included); the end frees the five full-text registries.
void zksdRegisterFulltextDescriptors();
void zksdUnregisterFulltextDescriptors();

// zksdKeyEngineToken.
// Unit start and end (counted): registers both engine classes.
void zksdRegisterTokenKeyEngines();
void zksdUnregisterTokenKeyEngines();

// zksdTokenKeyDescriptors.
// Unit start and end (counted): registers both key descriptor classes, so
// "DICT" streams that name them can be read.
void zksdRegisterTokenKeyDescriptors();
void zksdUnregisterTokenKeyDescriptors();

// zksdRefIntegrityDescriptors.
// Unit start and end (counted): registers the 15 classes (the custom
// descriptor, the reference, three target cursors, the field source and
// nine actions); the end unregisters the custom descriptor and frees the
// four family registries.
void zksdRegisterRefIntegrityDescriptors();
void zksdUnregisterRefIntegrityDescriptors();
