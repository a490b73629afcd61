// The error-code scheme.
//
// An error code is an unsigned number whose used values fit in 16 bits;
// 0 means success. The high byte of the low 16 bits is the category, the low
// byte the number within it:
//
//   $21 re-entry            $26 key violations, validity   $2B OS, server wiring
//   $22 positioning          $27 invalid requests, names    $2C network
//   $23 corrupt files        $28 locks, transactions        $2E BLOB
//   $24 read, write, access  $29 rights, read-only, crypt   $2F versions
//   $25 memory, capacity     $2A not valid in context       $30 capability
//   $33 changed/existing objects, aborted update            $3C engine-specific
//
// The named constants below give every code that has a standard text
// (zkllBdeStrings) plus 15520, which the exception conversion produces for a
// coded exception whose code is 0.
#pragma once

#include <cstdint>

using TzkErrorCode = uint32_t;

// The category of a code: the high byte of its low 16 bits.
inline constexpr uint8_t zkErrorCategory(TzkErrorCode code) noexcept {
  return static_cast<uint8_t>((code >> 8) & 0xFF);
}

// Categories the engine tests for.
inline constexpr uint8_t zkErrCatDataCorruption = 0x23;

inline constexpr TzkErrorCode zkErrReentered = 8455;  // $2107
inline constexpr TzkErrorCode zkErrBeginOfTable = 8705;  // $2201
inline constexpr TzkErrorCode zkErrEndOfTable = 8706;  // $2202
inline constexpr TzkErrorCode zkErrKeyOrRecordDeleted = 8708;  // $2204
inline constexpr TzkErrorCode zkErrNoCurrentRecord = 8709;  // $2205
inline constexpr TzkErrorCode zkErrRecordNotFound = 8710;  // $2206
inline constexpr TzkErrorCode zkErrEndOfBlob = 8711;  // $2207
inline constexpr TzkErrorCode zkErrObjectNotFound = 8712;  // $2208
inline constexpr TzkErrorCode zkErrHeaderCorrupt = 8961;  // $2301
inline constexpr TzkErrorCode zkErrFileCorrupt = 8962;  // $2302
inline constexpr TzkErrorCode zkErrIndexCorrupt = 8965;  // $2305
inline constexpr TzkErrorCode zkErrReadFailure = 9217;  // $2401
inline constexpr TzkErrorCode zkErrWriteFailure = 9218;  // $2402
inline constexpr TzkErrorCode zkErrCannotAccessFile = 9221;  // $2405
inline constexpr TzkErrorCode zkErrNoMemory = 9473;  // $2501
inline constexpr TzkErrorCode zkErrTableFull = 9479;  // $2507
inline constexpr TzkErrorCode zkErrTooManyClients = 9486;  // $250E
inline constexpr TzkErrorCode zkErrTooManyIndexes = 9487;  // $250F
inline constexpr TzkErrorCode zkErrKeyViolation = 9729;  // $2601
inline constexpr TzkErrorCode zkErrMinValidityFailed = 9730;  // $2602
inline constexpr TzkErrorCode zkErrMaxValidityFailed = 9731;  // $2603
inline constexpr TzkErrorCode zkErrFieldRequired = 9732;  // $2604
inline constexpr TzkErrorCode zkErrMasterMissing = 9733;  // $2605
inline constexpr TzkErrorCode zkErrMasterHasDetails = 9734;  // $2606
inline constexpr TzkErrorCode zkErrFieldBlank = 9740;  // $260C
inline constexpr TzkErrorCode zkErrExpressionValidityFailed = 9751;  // $2617
inline constexpr TzkErrorCode zkErrOutOfRange = 9985;  // $2701
inline constexpr TzkErrorCode zkErrInvalidParameter = 9986;  // $2702
inline constexpr TzkErrorCode zkErrInvalidHandle = 9990;  // $2706
inline constexpr TzkErrorCode zkErrCannotOpenFile = 9992;  // $2708
inline constexpr TzkErrorCode zkErrIndexNotFound = 9997;  // $270D
inline constexpr TzkErrorCode zkErrInvalidBlobOffset = 9998;  // $270E
inline constexpr TzkErrorCode zkErrInvalidDescriptorNumber = 9999;  // $270F
inline constexpr TzkErrorCode zkErrInvalidFieldType = 10000;  // $2710
inline constexpr TzkErrorCode zkErrInvalidFieldDescriptor = 10001;  // $2711
inline constexpr TzkErrorCode zkErrInvalidFieldTransformation = 10002;  // $2712
inline constexpr TzkErrorCode zkErrInvalidRecordStructure = 10003;  // $2713
inline constexpr TzkErrorCode zkErrInvalidDescriptor = 10004;  // $2714
inline constexpr TzkErrorCode zkErrInvalidIndexDescriptors = 10005;  // $2715
inline constexpr TzkErrorCode zkErrNameNotUnique = 10009;  // $2719
inline constexpr TzkErrorCode zkErrUnknownDatabase = 10014;  // $271E
inline constexpr TzkErrorCode zkErrInvalidPassword = 10015;  // $271F
inline constexpr TzkErrorCode zkErrAliasFolderMissing = 10018;  // $2722
inline constexpr TzkErrorCode zkErrTranslateOutOfBounds = 10019;  // $2723
inline constexpr TzkErrorCode zkErrDifferentTables = 10020;  // $2724
inline constexpr TzkErrorCode zkErrBookmarkMismatch = 10021;  // $2725
inline constexpr TzkErrorCode zkErrInvalidIndexName = 10022;  // $2726
inline constexpr TzkErrorCode zkErrInvalidIndexDescriptor = 10023;  // $2727
inline constexpr TzkErrorCode zkErrTableNotFound = 10024;  // $2728
inline constexpr TzkErrorCode zkErrIndexExists = 10027;  // $272B
inline constexpr TzkErrorCode zkErrInvalidBlobLength = 10029;  // $272D
inline constexpr TzkErrorCode zkErrInvalidBlobHandle = 10030;  // $272E
inline constexpr TzkErrorCode zkErrTableOpen = 10031;  // $272F
inline constexpr TzkErrorCode zkErrUnknownUser = 10036;  // $2734
inline constexpr TzkErrorCode zkErrInvalidFieldName = 10038;  // $2736
inline constexpr TzkErrorCode zkErrInvalidTableName = 10039;  // $2737
inline constexpr TzkErrorCode zkErrInvalidFileExtension = 10042;  // $273A
inline constexpr TzkErrorCode zkErrInvalidLanguageDriver = 10043;  // $273B
inline constexpr TzkErrorCode zkErrInvalidFilterHandle = 10050;  // $2742
inline constexpr TzkErrorCode zkErrInvalidFilter = 10051;  // $2743
inline constexpr TzkErrorCode zkErrInvalidAliasName = 10067;  // $2753
inline constexpr TzkErrorCode zkErrInvalidName = 10068;  // $2754
inline constexpr TzkErrorCode zkErrRecordLocked = 10241;  // $2801
inline constexpr TzkErrorCode zkErrFileLocked = 10245;  // $2805
inline constexpr TzkErrorCode zkErrLockTimeout = 10249;  // $2809
inline constexpr TzkErrorCode zkErrNeedExclusive = 10253;  // $280D
inline constexpr TzkErrorCode zkErrConflictingLock = 10254;  // $280E
inline constexpr TzkErrorCode zkErrDeadlock = 10255;  // $280F
inline constexpr TzkErrorCode zkErrTransactionActive = 10256;  // $2810
inline constexpr TzkErrorCode zkErrNoTransaction = 10257;  // $2811
inline constexpr TzkErrorCode zkErrRecordLockFailed = 10258;  // $2812
inline constexpr TzkErrorCode zkErrRecordChanged = 10259;  // $2813
inline constexpr TzkErrorCode zkErrRecordDeletedOrMoved = 10260;  // $2814
inline constexpr TzkErrorCode zkErrInsufficientRights = 10498;  // $2902
inline constexpr TzkErrorCode zkErrDatabaseReadOnly = 10501;  // $2905
inline constexpr TzkErrorCode zkErrFieldReadOnly = 10502;  // $2906
inline constexpr TzkErrorCode zkErrEncryptionNotSupported = 10503;  // $2907
inline constexpr TzkErrorCode zkErrNotABlob = 10753;  // $2A01
inline constexpr TzkErrorCode zkErrNotApplicable = 10756;  // $2A04
inline constexpr TzkErrorCode zkErrNotIndexed = 10757;  // $2A05
inline constexpr TzkErrorCode zkErrDifferentSessions = 10760;  // $2A08
inline constexpr TzkErrorCode zkErrTableReadOnly = 10763;  // $2A0B
inline constexpr TzkErrorCode zkErrNoAssociatedIndex = 10764;  // $2A0C
inline constexpr TzkErrorCode zkErrOSError = 11047;  // $2B27
inline constexpr TzkErrorCode zkErrNoServerEngine = 11114;  // $2B6A
inline constexpr TzkErrorCode zkErrLostConnection = 11276;  // $2C0C
inline constexpr TzkErrorCode zkErrCannotConnect = 11278;  // $2C0E
inline constexpr TzkErrorCode zkErrBlobError = 11896;  // $2E78
inline constexpr TzkErrorCode zkErrIncompatibleServer = 12039;  // $2F07
inline constexpr TzkErrorCode zkErrHigherTableLevel = 12040;  // $2F08
inline constexpr TzkErrorCode zkErrNotSupported = 12289;  // $3001
inline constexpr TzkErrorCode zkErrBlobModified = 13058;  // $3302
inline constexpr TzkErrorCode zkErrTableExists = 13060;  // $3304
inline constexpr TzkErrorCode zkErrUpdateAborted = 13062;  // $3306
inline constexpr TzkErrorCode zkErrFileInvalidData = 15360;  // $3C00
inline constexpr TzkErrorCode zkErrFileCloseFailed = 15363;  // $3C03
inline constexpr TzkErrorCode zkErrFileCopyFailed = 15392;  // $3C20
inline constexpr TzkErrorCode zkErrFileDeleteFailed = 15393;  // $3C21
inline constexpr TzkErrorCode zkErrFileRenameFailed = 15394;  // $3C22
inline constexpr TzkErrorCode zkErrInvalidBlockNumber = 15409;  // $3C31
inline constexpr TzkErrorCode zkErrInvalidRecordRef = 15412;  // $3C34
inline constexpr TzkErrorCode zkErrNotADataBlock = 15413;  // $3C35
inline constexpr TzkErrorCode zkErrNoHeaderAccessFactories = 15414;  // $3C36
inline constexpr TzkErrorCode zkErrNewerTableVersion = 15415;  // $3C37
inline constexpr TzkErrorCode zkErrNotAHeapBlock = 15416;  // $3C38
inline constexpr TzkErrorCode zkErrNotAStreamBlock = 15421;  // $3C3D
inline constexpr TzkErrorCode zkErrNotAnIndexBlock = 15424;  // $3C40
inline constexpr TzkErrorCode zkErrIndexNumberOutOfRange = 15425;  // $3C41
inline constexpr TzkErrorCode zkErrFileBlobOpenFailed = 15440;  // $3C50
inline constexpr TzkErrorCode zkErrFileBlobReadFailed = 15441;  // $3C51
inline constexpr TzkErrorCode zkErrFileBlobCloseFailed = 15442;  // $3C52
inline constexpr TzkErrorCode zkErrTransactionCorrupt = 15443;  // $3C53
inline constexpr TzkErrorCode zkErrFilterTimeout = 15444;  // $3C54
inline constexpr TzkErrorCode zkErrTimeout = 15461;  // $3C65
inline constexpr TzkErrorCode zkErrSessionNotConnected = 15465;  // $3C69
inline constexpr TzkErrorCode zkErrIncompatibleDictionaries = 15488;  // $3C80
inline constexpr TzkErrorCode zkErrSameTable = 15489;  // $3C81
inline constexpr TzkErrorCode zkErrBlobTooLarge = 15490;  // $3C82
inline constexpr TzkErrorCode zkErrIncompatibleSubEngine = 15491;  // $3C83
inline constexpr TzkErrorCode zkErrInvalidSegment = 15492;  // $3C84
inline constexpr TzkErrorCode zkErrSegmentDeleted = 15493;  // $3C85
inline constexpr TzkErrorCode zkErrKeyTooLarge = 15494;  // $3C86
inline constexpr TzkErrorCode zkErrRecordTooLarge = 15495;  // $3C87
inline constexpr TzkErrorCode zkErrTempInvalidBlock = 15496;  // $3C88
inline constexpr TzkErrorCode zkErrTempFull = 15497;  // $3C89
inline constexpr TzkErrorCode zkErrIncompatibleStream = 15498;  // $3C8A
inline constexpr TzkErrorCode zkErrUnsupportedDescriptor = 15499;  // $3C8B
inline constexpr TzkErrorCode zkErrDictionaryReadOnly = 15500;  // $3C8C
inline constexpr TzkErrorCode zkErrDuplicateAutoInc = 15501;  // $3C8D
inline constexpr TzkErrorCode zkErrObjectInUse = 15502;  // $3C8E
inline constexpr TzkErrorCode zkErrUnknownSubEngine = 15503;  // $3C8F
inline constexpr TzkErrorCode zkErrUnknownHeaderAccess = 15504;  // $3C90
inline constexpr TzkErrorCode zkErrNoServerName = 15505;  // $3C91
inline constexpr TzkErrorCode zkErrDuplicateRecRev = 15506;  // $3C92
inline constexpr TzkErrorCode zkErrSignal = 15507;  // $3C93
inline constexpr TzkErrorCode zkErrSameFolder = 15508;  // $3C94
inline constexpr TzkErrorCode zkErrRecoveryFailed = 15509;  // $3C95
inline constexpr TzkErrorCode zkErrZeroCodedException = 15520;  // $3CA0
inline constexpr TzkErrorCode zkErrUnexpectedException = 15521;  // $3CA1
inline constexpr TzkErrorCode zkErrUnrecognizedMessage = 15522;  // $3CA2
