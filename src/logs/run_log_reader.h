// Reading one page of a run log (see orvane/file_log_handler.h for the
// answer's shape). Pure apart from the file read; safe from any thread.
#ifndef ORVANE_SRC_LOGS_RUN_LOG_READER_H_
#define ORVANE_SRC_LOGS_RUN_LOG_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane/dto.h"

namespace orvane::internal {

struct PageBounds {
  int64_t max_lines = 1000;
  size_t max_bytes = size_t{1} << 20;
};

// The answer to a query for lines from `from_line` on of the log at `path`.
// `growing`: a run may still append to it; without a value, RunLogGrowing
// is asked for the opened file (before it is read: a run that ends while the
// page is read may add lines after it, so the page must not claim the end).
LogRes ReadRunLogPage(const std::string& path, int64_t from_line,
                      std::optional<bool> growing = std::nullopt, PageBounds bounds = {});
// The same for the log `name` ("<yyyy-MM-dd>/<logId>.log") under the log
// directory `dir`, opened without following a link below `dir`
// (OpenBeneath): a link planted as a date folder serves nothing.
LogRes ReadRunLogPageBeneath(const std::string& dir, const std::string& name, int64_t from_line,
                             std::optional<bool> growing = std::nullopt, PageBounds bounds = {});

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOGS_RUN_LOG_READER_H_
