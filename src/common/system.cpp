/*
 * Counts the CPUs this process may run on from its Linux affinity mask, else online processors,
 * never under one.
 */
#include "corvane/common/system.h"

#include <sched.h>
#include <unistd.h>

namespace corvane {

int available_cpus() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace corvane
