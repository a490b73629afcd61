// The exceptions of the SQL proxies, and the fixed format settings with
// which the proxies convert text.
//
// An engine error code received by a proxy is raised as the proxy
// exception of the object that received it, carrying the code and the
// engine's text for it (EzkBaseException(code): the thread's parked
// message when there is one).
#pragma once

#include "zkllException.h"
#include "zkllLanguage.h"

ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlProxyException, EzkBaseException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlDatabaseProxyException, EzkSqlProxyException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlTableProxyException, EzkSqlProxyException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlFieldProxyException, EzkSqlProxyException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlAbstractFieldCopierException, EzkSqlProxyException);
ZK_DECLARE_ENGINE_EXCEPTION(EzkSqlMapFieldCopierException, EzkSqlAbstractFieldCopierException);

// The format settings of a locale with thousands separator ",", decimal
// separator ".", date separator "-" and short date format "yyyy-mm-dd":
// what the database proxy hands its field proxies. One copy per locale for
// the life of the process: proxies keep the reference instead of a copy.
const TzkFormatSettings& zkSqlFormatSettings(TzkLCID lcid);
