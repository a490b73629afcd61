// The client components: the client exception, session, database and
// transaction context.
#pragma once

#include "zkdbDatabase.h"
#include "zkdbError.h"
#include "zkdbSession.h"
#include "zkllSessionNotifications.h"
