// What the runtime itself does with options: the settings of a new
// executor.
#ifndef ORVANE_SRC_EXECUTOR_OPTIONS_INTERNAL_H_
#define ORVANE_SRC_EXECUTOR_OPTIONS_INTERNAL_H_

#include <vector>

#include "orvane/options.h"

namespace orvane::internal {

// The defaults (the host's first non-loopback IPv4 address, the current
// DefaultExecutorPort and DefaultRegistryKey, the default logger) with
// `opts` applied in order.
Options newOptions(const std::vector<Option>& opts);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_EXECUTOR_OPTIONS_INTERNAL_H_
