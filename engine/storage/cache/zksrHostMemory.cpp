/*
 * Works out how much physical and virtual memory the process can still count on. The host's totals
 * come first, a control group limit then lowers the physical figures, and an address-space limit
 * replaces the virtual one. A query installed through the test hook takes the place of the whole
 * calculation. When the host's totals cannot be read, the result goes back with Valid false and
 * zero sizes.
 */
#include "zksrHostMemory.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "zkllUtils.h"

namespace {

// A number from a one-line cgroup file; false for "max" or unreadable.
bool ReadCgroupValue(const char* path, uint64_t& value) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return false;
  value = v;
  return true;
}

std::atomic<TzkHostMemory (*)()> gHostMemoryQuery{nullptr};

}  // namespace

TzkHostMemory zkQueryHostMemory() {
  if (TzkHostMemory (*query)() = gHostMemoryQuery.load()) return query();
  TzkHostMemory m;
  TzkMemoryStatus status;
  if (!zkGlobalMemoryStatus(status) || status.TotalPhys == 0) return m;
  m.Valid = true;
  m.TotalPhysical = status.TotalPhys;
  m.AvailablePhysical = status.AvailPhys;
  // A memory limit of the process's control group (v2, else v1).
  uint64_t limit = 0, usage = 0;
  // Version 1 shows a huge number when no limit is set, so a value of 2^62 or more there counts as
  // unlimited.
  bool limited = ReadCgroupValue("/sys/fs/cgroup/memory.max", limit);
  if (limited) {
    if (!ReadCgroupValue("/sys/fs/cgroup/memory.current", usage)) usage = 0;
  } else if (ReadCgroupValue("/sys/fs/cgroup/memory/memory.limit_in_bytes", limit) && limit < (uint64_t{1} << 62)) {
    limited = true;
    if (!ReadCgroupValue("/sys/fs/cgroup/memory/memory.usage_in_bytes", usage)) usage = 0;
  }
  if (limited && limit > 0) {
    m.TotalPhysical = std::min(m.TotalPhysical, limit);
    // A group at or over its limit gets 0 instead of a wrapped unsigned difference: limit 4 GB
    // with 5 GB used gives 0.
    m.AvailablePhysical = std::min(m.AvailablePhysical, limit > usage ? limit - usage : 0);
  }
  // Virtual memory: the address-space limit when one is set.
  m.AvailableVirtual = status.AvailVirtual;
  rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const uint64_t used = status.TotalVirtual - status.AvailVirtual;
    const uint64_t cap = static_cast<uint64_t>(rl.rlim_cur);
    m.AvailableVirtual = cap > used ? cap - used : 0;
  }
  return m;
}

void zkSetHostMemoryForTesting(TzkHostMemory (*query)()) { gHostMemoryQuery.store(query); }
