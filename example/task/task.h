// The demo's task functions, registered as "task.test", "task.test2" and
// "task.panic". Each runs on a run worker of its own and writes its lines
// straight to standard output.
#ifndef ORVANE_EXAMPLE_TASK_TASK_H_
#define ORVANE_EXAMPLE_TASK_TASK_H_

#include <string>

#include "orvane/executor.h"

namespace task {

// Prints its parameters and returns "test done" at once.
std::string Test(const orvane::Context& cxt, const orvane::RunReq& param);
// Counts from 2 to 11, one step every 10 seconds, looking at its context
// between steps; stops early once it is cancelled or past its deadline.
std::string Test2(const orvane::Context& cxt, const orvane::RunReq& param);
// Throws the text "test panic".
std::string Panic(const orvane::Context& cxt, const orvane::RunReq& param);

}  // namespace task

#endif  // ORVANE_EXAMPLE_TASK_TASK_H_
