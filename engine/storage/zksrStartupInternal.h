// The units of the storage library with a start and an end, in start-up order
// (zkStorageStartup runs them in this order and zkStorageShutdown in reverse).
// Internal to the library: code outside it starts the whole library
// (zkllStartup.h). The library's own tests of a unit's registration include
// this header.
#pragma once

// zksrFileImplPosix (declared in its own header too).
// Unit start-up and end: registers the file classes (unless others are
// registered) and starts / stops the flush thread.
void zksrFileImplPosixInit();
void zksrFileImplPosixShutdown() noexcept;

// zkseTemporaryStorageChunked.
// Unit start-up and end: registers TzkChunkedTempStorage as the temporary
// storage class unless one is registered; clears the registration when it
// is still its own.
void zkseTemporaryStorageChunkedInit() noexcept;
void zkseTemporaryStorageChunkedShutdown() noexcept;

// zkseEncryptionEngineBlowfishRC4.
// Unit start-up and end: (un)registers both variants. Calls may nest; the
// last end unregisters.
void zkseEncryptionEngineBlowfishRC4Init();
void zkseEncryptionEngineBlowfishRC4Shutdown() noexcept;

// zkseHeaderAccess.
// Unit start-up and end: registers "ZK!1" and "ZK!2" (counted; the last end
// unregisters).
void zkseHeaderAccessInit();
void zkseHeaderAccessShutdown() noexcept;

// zksrStreamEngineBase.
// Unit start-up and end: enters the stream engine family in the list of
// sub-engine base classes (counted).
void zksrStreamEngineBaseInit();
void zksrStreamEngineBaseShutdown() noexcept;

// zkseStreamEngineSimple.
// Unit start-up and end: registers the engine as "wd2fQhonpmn" (counted).
void zkseStreamEngineSimpleInit();
void zkseStreamEngineSimpleShutdown() noexcept;

// zksrServerDataDictStorage.
// Unit start-up and end (counted): installs the storage in the server data
// dictionary's slot when it is empty, and removes it at the last end.
void zksrServerDataDictStorageInit();
void zksrServerDataDictStorageShutdown() noexcept;

// zkseJournalEngine.
// Unit start-up: registers the three classes and makes the rollback engine
// the process's class unless one is set. Unit end: unregisters them and
// clears the setting when it holds one of them.
void zkseJournalEngineInit();
void zkseJournalEngineShutdown() noexcept;

// zksrRecordEngineBase.
// Unit start and end (counted): the base class joins the sub-engine base
// classes with its dictionary check; the end frees the family registry.
void zksrRecordEngineBaseInit();
void zksrRecordEngineBaseShutdown() noexcept;

// zksrRecordCompressionEngineBase.
// Unit start and end (counted): the base class joins the sub-engine base
// classes and the null engine is registered under "Null".
void zksrRecordCompressionEngineBaseInit();
void zksrRecordCompressionEngineBaseShutdown() noexcept;

// zkseRecordCompressionEngineSmart.
// Unit start and end (counted): registers the engine under "Smart".
void zkseRecordCompressionEngineSmartInit();
void zkseRecordCompressionEngineSmartShutdown() noexcept;

// zksrAutoIncEngineBase.
// Unit start and end (counted): the base class joins the sub-engine base
// classes with its dictionary check; the end frees the family registry.
void zksrAutoIncEngineBaseInit();
void zksrAutoIncEngineBaseShutdown() noexcept;

// zkseAutoIncEngineSimple.
// Unit start and end (counted): registers the engine under "wd2fQhonpmn"
// (and starts the auto-increment engine base).
void zkseAutoIncEngineSimpleInit();
void zkseAutoIncEngineSimpleShutdown() noexcept;

// zksrBlockHeapEngineBase.
// Unit start and end (counted): the base class joins the sub-engine base
// classes; the end frees the family registry.
void zksrBlockHeapEngineBaseInit();
void zksrBlockHeapEngineBaseShutdown() noexcept;

// zkseBlockHeapEngineNonfragmenting.
// Unit start and end (counted): registers the engine under "wd2fQhonpmn".
void zkseBlockHeapEngineNonfragmentingInit();
void zkseBlockHeapEngineNonfragmentingShutdown() noexcept;

// zksrHeapEngineBase.
// Unit start and end (counted): the base class joins the sub-engine base
// classes (with the block heap base); the end frees the family registry.
void zksrHeapEngineBaseInit();
void zksrHeapEngineBaseShutdown() noexcept;

// zkseHeapEngineCached.
// Unit start and end (counted): registers the engine under "wd2fQhonpmn"
// (and starts the non-fragmenting block heap it uses by default).
void zkseHeapEngineCachedInit();
void zkseHeapEngineCachedShutdown() noexcept;

// zkseRecordEngineStatic.
// Unit start and end (counted): registers the engine under "wd2fQhonpmn"
// and "Static" (and starts the record engine base).
void zkseRecordEngineStaticInit();
void zkseRecordEngineStaticShutdown() noexcept;

// zkseRecordEngineVariable.
// Unit start and end (counted): registers the engine under "Variable" and
// starts what it uses by default (record engine base, cached heap, smart
// compression).
void zkseRecordEngineVariableInit();
void zkseRecordEngineVariableShutdown() noexcept;

// zksrIndexEngineBase.
// Unit start and end (counted): the indices engine family joins the
// sub-engine base classes with its dictionary check; the end frees the
// index and indices engine registries.
void zksrIndexEngineBaseInit();
void zksrIndexEngineBaseShutdown() noexcept;

// zkseIndicesEngineSimple.
// Unit start and end (counted): registers the engine as "wd2fQhonpmn".
void zkseIndicesEngineSimpleInit();
void zkseIndicesEngineSimpleShutdown() noexcept;

// zkseIndexEngineStaticKeyBstarTree.
// Unit start and end (counted): registers the engine as "wd2fQhonpmn".
void zkseIndexEngineStaticKeyBstarTreeInit();
void zkseIndexEngineStaticKeyBstarTreeShutdown() noexcept;

// zksrBlobEngineBase.
// Unit start and end (counted): the base class joins the sub-engine base
// classes with its dictionary check; the end frees the family registry.
void zksrBlobEngineBaseInit();
void zksrBlobEngineBaseShutdown() noexcept;

// zkseBlobEngineSimple.
// Unit start and end (counted): registers the engine under "zk1xSimple"
// (and starts the BLOB engine base).
void zkseBlobEngineSimpleInit();
void zkseBlobEngineSimpleShutdown() noexcept;

// zkseBlobEngineSegmented.
// Unit start and end (counted): registers the engine under "wd2fQhonpmn"
// and starts the BLOB engine base and the cached heap it uses.
void zkseBlobEngineSegmentedInit();
void zkseBlobEngineSegmentedShutdown() noexcept;

// zksrBlobHandlerCaching.
// Unit start and end (counted); the end frees the cache dictionary.
void zksrBlobHandlerCachingInit();
void zksrBlobHandlerCachingShutdown() noexcept;

// zkseSortEngineMerge.
// Unit start and end: installs the merge engine as the default sort engine
// class when none is installed (and removes it when it still is).
void zkseSortEngineMergeInit();
void zkseSortEngineMergeShutdown() noexcept;
