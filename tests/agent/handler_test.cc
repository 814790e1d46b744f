// A handler's run as the executor makes it: the parameters reach the
// program whole by each way, or the run fails saying why; never cut short.
#include "handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvane::agent {
namespace {

using orvane::testing::TempDir;

// What a run of `handler` with `params` reports: its result text, or the
// TaskError's text (code 500) prefixed "500: ".
std::string RunHandler(HandlerConfig handler, const std::string& params) {
  auto [cxt, cancel] = Context::WithCancel();
  RunReq req;
  req.JobID = 1;
  req.LogID = 1;
  req.ExecutorParams = params;
  try {
    return MakeHandler(std::move(handler))(cxt, req);
  } catch (const TaskError& e) {
    return std::string("500: ") + e.what();
  }
}

TEST(HandlerTest, ParametersArriveWholeOrTheRunSaysWhyNot) {
  TempDir dir;
  const std::string marker = dir / "started";
  // Each script exits 0 only when it got exactly what the row expects, and
  // leaves a marker so that a refused run can be told from one that ran.
  const std::string touch = "touch '" + marker + "'; ";
  const std::string big(200'000, 'p');  // past the bound on one entry (128 KiB)
  const std::string with_nul("safe\0--evil", 11);
  struct Row {
    const char* name;
    ParamsVia via;
    bool end_marker;
    std::string params;
    std::string script;  // run as sh -c SCRIPT sh [ARGS]
    std::string want;    // the result, or "500: " and the start of the reason
    bool runs;           // the program started
  } rows[] = {
      {"stdin, 200,000 characters: not also in the environment", ParamsVia::kStdin, true, big,
       touch + "test $(( $(wc -c) )) -eq 200000 && test -z \"${ORVANE_EXECUTOR_PARAMS+set}\"",
       "exit status 0", true},
      {"stdin carries a NUL", ParamsVia::kStdin, true, with_nul,
       touch + "test $(( $(wc -c) )) -eq 11", "exit status 0", true},
      {"env with a NUL is refused", ParamsVia::kEnv, true, with_nul, touch,
       "500: the parameters hold a NUL byte (at 4), which params = \"env\" cannot pass", false},
      {"arg with a NUL is refused", ParamsVia::kArg, true, with_nul, touch,
       "500: the parameters hold a NUL byte (at 4), which params = \"arg\" cannot pass", false},
      {"env", ParamsVia::kEnv, true, "-x y",
       touch + "test \"$ORVANE_EXECUTOR_PARAMS\" = '-x y' && test $# -eq 0", "exit status 0", true},
      {"arg: after --", ParamsVia::kArg, true, "-rf /",
       touch + "test $# -eq 2 && test \"$1\" = -- && test \"$2\" = '-rf /'", "exit status 0", true},
      {"arg: no -- when the handler opts out", ParamsVia::kArg, false, "-rf /",
       touch + "test $# -eq 1 && test \"$1\" = '-rf /'", "exit status 0", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(marker.c_str());
    HandlerConfig h;
    h.name = "h";
    h.command = {"/bin/sh", "-c", row.script, "sh"};
    h.params = row.via;
    h.args_end_marker = row.end_marker;
    const std::string got = RunHandler(h, row.params);
    EXPECT_EQ(got.substr(0, row.want.size()), row.want) << got;
    EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, row.runs);
  }
}

}  // namespace
}  // namespace orvane::agent
