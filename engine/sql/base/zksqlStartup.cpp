#include "zksqlStartup.h"

#include "zkSQLTok.h"
#include "zksdFilterEngineSQL.h"
#include "zksdMappingStartup.h"
#include "zksqlBase.h"
#include "zksqlBlock.h"
#include "zkSQLBuild.h"
#include "zksqlDataDef.h"
#include "zksqlDataManip.h"
#include "zksqlEngine.h"
#include "zksqlMetaTables.h"
#include "zksqlProxies.h"
#include "zksqlStartupInternal.h"
#include "zksqlTableExp.h"
#include "zksqlViews.h"
#include "zksqlPSM.h"

void zksqlStartNodeRegistry() {}

void zksqlFreeNodeRegistry() noexcept { zkFreePSMRegistry(); }

void zksqlInitKeywords() { zkInitSqlKeywords(); }

void zksqlFreeKeywords() noexcept { zkFreeSqlKeywords(); }

void zksqlRegisterBaseNodes() { zkRegisterPSMClass(TzkSqlNodeList::StaticClassInfo()); }

// Node classes stay registered until the registry is freed.
void zksqlUnregisterBaseNodes() noexcept {}

namespace {

// Keyword tree first (node code calls zkIsReservedWord), then the node
// classes of each unit, the field-proxy factory and the built-in
// functions. The registry's own step comes before all, so that its end
// (freeing it) runs last.
constexpr TzkUnitSteps kUnits[] = {
    {&zksqlStartNodeRegistry, &zksqlFreeNodeRegistry},
    {&zksqlInitKeywords, &zksqlFreeKeywords},
    {&zksqlRegisterBaseNodes, &zksqlUnregisterBaseNodes},
    {&zksqlRegisterRequestNodes, &zksqlUnregisterRequestNodes},
    // Node classes of the other SQL units go here, one line each.
    {&zksqlCondExpRegisterClasses, &zksqlCondExpUnregisterClasses},
    {&zksqlTableExpRegisterClasses, &zksqlTableExpUnregisterClasses},
    {&zksqlDataManipRegisterClasses, &zksqlDataManipUnregisterClasses},
    {&zksqlDataDefRegisterClasses, &zksqlDataDefUnregisterClasses},
    {&zksqlRegisterFieldProxyFactory, &zksqlUnregisterFieldProxyFactory},
    {&zksqlRegisterMetaTables, &zksqlUnregisterMetaTables},
    {&zksqlPSMRegisterClasses, &zksqlPSMUnregisterClasses},
    // Views: their classes, the view store's node class and the FROM items'
    // view opening.
    {&zksqlViewsRegisterClasses, &zksqlViewsUnregisterClasses},
    // Triggers and the drops of routines and triggers (the routine unit).
    {&zksqlPSMTriggersRegisterClasses, &zksqlPSMTriggersUnregisterClasses},
    // ASSERT, TRY, CATCH and SIGNAL (the routine unit).
    {&zksqlPSMTryRegisterClasses, &zksqlPSMTryUnregisterClasses},
    {&zksqlCreateResolverHub, &zksqlFreeResolverHub},
    {&zksqlRegisterBuiltinFunctions, &zksqlUnregisterBuiltinFunctions},
    // The SQL filter engine: cursors find it for SQL filter descriptors
    // once SQL has started.
    {&zksdRegisterFilterEngineSQL, &zksdUnregisterFilterEngineSQL},
    // The SQL engine component: the filter and CHECK statement factories,
    // the component class and the condition-references hook.
    {&zksqlRegisterEngine, &zksqlUnregisterEngine},
    // The tree builder: requests from SQL text.
    {&zksqlRegisterBuilder, &zksqlUnregisterBuilder},
};

TzkLibraryUnits gLibrary({&zkMappingStartup, &zkMappingShutdown}, kUnits);

}  // namespace

void zkSqlStartup() { gLibrary.Startup(); }

void zkSqlShutdown() noexcept { gLibrary.Shutdown(); }
