// Raising this process's limit on open descriptors for tests that hold many
// connections (both ends of each live in the test process).
#ifndef ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_
#define ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_

#include <sys/resource.h>

namespace orvane::testing {

// Raises the soft limit to `needed` when the hard limit allows. Returns the
// soft limit in force afterwards (0 when it cannot be read).
inline rlim_t RaiseDescriptorLimit(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_DESCRIPTORS_H_
