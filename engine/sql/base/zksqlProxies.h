// Unit zksqlProxies: the proxies through which SQL reaches tables and
// fields, the definitions handed to them, and the value lists.
#pragma once

#include "zksqlDatabaseProxy.h"
#include "zksqlDefinitions.h"
#include "zksqlFieldProxy.h"
#include "zksqlPSMDictionary.h"
#include "zksqlProxyExceptions.h"
#include "zksqlRecordCopier.h"
#include "zksqlRecordHash.h"
#include "zksqlVariantList.h"

// The built-in SQL functions of the server-wide routine resolver: 44 names
// registered at start, 43 removed at the end ("OPTION" stays). The
// statements work fills these unit steps.
void zksqlRegisterBuiltinFunctions();
void zksqlUnregisterBuiltinFunctions() noexcept;
