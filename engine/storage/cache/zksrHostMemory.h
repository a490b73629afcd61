// Memory figures of the host for the cache budget: physical memory from
// /proc/meminfo lowered to the control group's limit (v2, else v1), and the
// virtual memory left under RLIMIT_AS. Stateless apart from the test hook
// (an atomic pointer).
#pragma once

#include <cstdint>

// Memory figures of the host that the budget arithmetic uses (bytes).
struct TzkHostMemory {
  bool Valid = false;
  uint64_t TotalPhysical = 0;
  uint64_t AvailablePhysical = 0;
  uint64_t AvailableVirtual = 0;
};
// Physical memory from /proc/meminfo, lowered to the cgroup limit when one
// is set; virtual memory from RLIMIT_AS (unlimited: the address space).
TzkHostMemory zkQueryHostMemory();
// Tests replace the host's figures (nullptr restores).
void zkSetHostMemoryForTesting(TzkHostMemory (*query)());
