// The units of the SQL library with a start and an end, in start-up order
// (zkSqlStartup runs them in this order and zkSqlShutdown in reverse).
// Internal to the library.
#pragma once

// The node class registry: nothing to start; its end frees the registry
// (last of all, after every unit that registered into it).
void zksqlStartNodeRegistry();
void zksqlFreeNodeRegistry() noexcept;

// zkSQLTok: the keyword tree (node code calls zkIsReservedWord).
void zksqlInitKeywords();
void zksqlFreeKeywords() noexcept;

// zksqlBase: its node classes (registered for the life of the library).
void zksqlRegisterBaseNodes();
void zksqlUnregisterBaseNodes() noexcept;

// zksqlCondExp: its node classes (registered for the life of the library).
void zksqlCondExpRegisterClasses();
void zksqlCondExpUnregisterClasses() noexcept;

// zksqlProxies: the field-proxy factory, and the built-in functions.
void zksqlRegisterFieldProxyFactory();
void zksqlUnregisterFieldProxyFactory() noexcept;
// The process-wide routine resolver hub (made before the built-ins are
// registered, freed after they are gone) and the routine seams.
void zksqlCreateResolverHub();
void zksqlPSMRegisterClasses();
void zksqlPSMUnregisterClasses() noexcept;
void zksqlFreeResolverHub() noexcept;
void zksqlRegisterBuiltinFunctions();
void zksqlUnregisterBuiltinFunctions() noexcept;
