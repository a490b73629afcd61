// Unit zksqlBase: the SQL node base, the node lists, the SQL text helpers,
// the node stream and the node class registry.
#pragma once

#include "zksqlNode.h"
#include "zksqlNodeStream.h"
#include "zksqlQueryOperand.h"
