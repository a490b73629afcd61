// The units of the mapping library with a start and an end, in start-up order
// (zkMappingStartup runs them in this order and zkMappingShutdown in reverse).
// Internal to the library: code outside it starts the whole library
// (zkllStartup.h). The library's own tests of a unit's registration include
// this header.
#pragma once

// zksdFieldMapperDescriptor.
// Registers TzkFieldMapperDescriptor in its family (counted: the first call
// registers); the last matching unregistration frees the family registry.
void zksdRegisterFieldMapperDescriptor();
void zksdUnregisterFieldMapperDescriptor();

// zksdRecordMapperDescriptor.
// Registers TzkRecordMapperDescriptor in its family (counted).
void zksdRegisterRecordMapperDescriptor();
void zksdUnregisterRecordMapperDescriptor();

// zksdTableMapperDescriptorBase.
// Registers TzkBaseTableMapperDescriptor in its family (counted).
void zksdRegisterTableMapperDescriptorBase();
void zksdUnregisterTableMapperDescriptorBase();

// zksdTableMapperDescriptor.
// Registers TzkTableMapperDescriptor in its family (counted).
void zksdRegisterTableMapperDescriptor();
void zksdUnregisterTableMapperDescriptor();

// zksdFieldMapper.
// Registers the pairs of the classes above (336 pairs; counted: the first
// call registers, later calls only count). The unregistration that balances
// the first call removes exactly those entries again.
void zksdRegisterFieldMapper();
void zksdUnregisterFieldMapper();

// zksdFieldMapperText.
// Registers the 127 pairs of the classes above (counted: the first call
// registers, later calls only count); the balancing last unregistration
// removes exactly those entries.
void zksdRegisterFieldMapperText();
void zksdUnregisterFieldMapperText();

// zksrFieldMapper.
// Registers the 40 pairs with a BLOB side (28 from BLOB sources, 12 from
// text to BLOB); counted like the other mapper units.
void zksrRegisterFieldMapper();
void zksrUnregisterFieldMapper();

// zksrFieldMapperEngine.
// Registers TzkFieldMapperEngine in the field mapper engine family
// (counted).
void zksrRegisterFieldMapperEngine();
void zksrUnregisterFieldMapperEngine();

// zksrFieldMapperEngineAutoInc.
// Puts the engine into the special slot of zktAutoInc (counted); the last
// matching unregistration clears the slot if it still holds the engine.
void zksrRegisterFieldMapperEngineAutoInc();
void zksrUnregisterFieldMapperEngineAutoInc();

// zksrRecordMapperEngine.
// Registers TzkRecordMapperEngine in the record mapper engine family
// (counted).
void zksrRegisterRecordMapperEngine();
void zksrUnregisterRecordMapperEngine();

// zksrRefIntegrityEngine.
// Unit start and end (counted): registers the 15 engine classes in their
// five families; the end unregisters TzkRefIntegrityEngine and frees the
// four other family registries.
void zksrRegisterRefIntegrityEngines();
void zksrUnregisterRefIntegrityEngines();
