/*
 * Prints one line about the run and returns at once, without checking for cancellation.
 */
#include "example/task/task.h"

namespace task {

std::string Test(const orvane::Context& /*cxt*/, const orvane::RunReq& param) {
  // Joined into one call so that lines of concurrent runs never mix.
  orvane::PrintLine("test one task" + param.ExecutorHandler + " param：" + param.ExecutorParams +
                    " log_id:" + std::to_string(param.LogID));
  return "test done";
}

}  // namespace task
