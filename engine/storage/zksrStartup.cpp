/*
 * Brings the storage library up and down from one constant table of start and end pairs, so a new
 * unit joins by adding a row at the right place. Both public functions forward to a single
 * file-local object, which holds the count for the whole process. Callers must balance each
 * start-up with one shut-down.
 */
#include "zksrStartup.h"

#include "zkllStartup.h"
#include "zksdStartup.h"
#include "zksrStartupInternal.h"

namespace {

// Bases before the engines that derive from them; an engine's start also
// starts the units it uses by default (counted), so the order only has to
// keep each registry's family ahead of its members.
constexpr TzkUnitSteps kUnits[] = {
    {&zksrFileImplPosixInit, &zksrFileImplPosixShutdown},
    {&zkseTemporaryStorageChunkedInit, &zkseTemporaryStorageChunkedShutdown},
    {&zkseEncryptionEngineBlowfishRC4Init, &zkseEncryptionEngineBlowfishRC4Shutdown},
    {&zkseHeaderAccessInit, &zkseHeaderAccessShutdown},
    {&zksrStreamEngineBaseInit, &zksrStreamEngineBaseShutdown},
    {&zkseStreamEngineSimpleInit, &zkseStreamEngineSimpleShutdown},
    {&zksrServerDataDictStorageInit, &zksrServerDataDictStorageShutdown},
    {&zkseJournalEngineInit, &zkseJournalEngineShutdown},
    {&zksrRecordEngineBaseInit, &zksrRecordEngineBaseShutdown},
    {&zksrRecordCompressionEngineBaseInit, &zksrRecordCompressionEngineBaseShutdown},
    {&zkseRecordCompressionEngineSmartInit, &zkseRecordCompressionEngineSmartShutdown},
    {&zksrAutoIncEngineBaseInit, &zksrAutoIncEngineBaseShutdown},
    {&zkseAutoIncEngineSimpleInit, &zkseAutoIncEngineSimpleShutdown},
    {&zksrBlockHeapEngineBaseInit, &zksrBlockHeapEngineBaseShutdown},
    {&zkseBlockHeapEngineNonfragmentingInit, &zkseBlockHeapEngineNonfragmentingShutdown},
    {&zksrHeapEngineBaseInit, &zksrHeapEngineBaseShutdown},
    {&zkseHeapEngineCachedInit, &zkseHeapEngineCachedShutdown},
    {&zkseRecordEngineStaticInit, &zkseRecordEngineStaticShutdown},
    {&zkseRecordEngineVariableInit, &zkseRecordEngineVariableShutdown},
    {&zksrIndexEngineBaseInit, &zksrIndexEngineBaseShutdown},
    {&zkseIndicesEngineSimpleInit, &zkseIndicesEngineSimpleShutdown},
    {&zkseIndexEngineStaticKeyBstarTreeInit, &zkseIndexEngineStaticKeyBstarTreeShutdown},
    {&zksrBlobEngineBaseInit, &zksrBlobEngineBaseShutdown},
    {&zkseBlobEngineSimpleInit, &zkseBlobEngineSimpleShutdown},
    {&zkseBlobEngineSegmentedInit, &zkseBlobEngineSegmentedShutdown},
    {&zksrBlobHandlerCachingInit, &zksrBlobHandlerCachingShutdown},
    {&zkseSortEngineMergeInit, &zkseSortEngineMergeShutdown},
};

// The dictionary pair stands apart from the table because that library has to be running before
// the first row starts. The table has static storage and is constant-initialised, so it is ready
// when this object is built.
TzkLibraryUnits gLibrary({&zkDictionaryStartup, &zkDictionaryShutdown}, kUnits);

}  // namespace

void zkStorageStartup() { gLibrary.Startup(); }

// With two start-ups, the first call here only lowers the count; the second ends the units, from
// the merge sort back to the file classes. The flush thread in the first row therefore stops after
// all the engines have ended.
void zkStorageShutdown() noexcept { gLibrary.Shutdown(); }
