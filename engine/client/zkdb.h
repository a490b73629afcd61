// The client components: the client exception, session, database and
// transaction context, the field conversion, and the datasets.
#pragma once

#include "zkdbConversion.h"
#include "zkdbDatabase.h"
#include "zkdbDataset.h"
#include "zkdbError.h"
#include "zkdbQuery.h"
#include "zkdbSession.h"
#include "zkdbTable.h"
#include "zkllSessionNotifications.h"
