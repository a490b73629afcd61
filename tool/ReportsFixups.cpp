// The data fix-ups of the hotel selection window (modes 20, 21, 22, 26).
// Owned by the fix-ups work; until it lands each action refuses to run
// rather than pretend success.
#include "Reports.h"

#include "zkllSysUtils.h"

void TReports::UpdateGUID() { throw Exception("UpdateGUID is not available in this build"); }

void TReports::SetCallGoalDescription() {
  throw Exception("SetCallGoalDescription is not available in this build");
}

void TReports::CheckLostBusiness() { throw Exception("CheckLostBusiness is not available in this build"); }

void TReports::CheckTables() { throw Exception("CheckTables is not available in this build"); }
