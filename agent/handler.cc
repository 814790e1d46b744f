#include "handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::agent {

Invocation Prepare(const HandlerConfig& handler, const RunReq& req, const std::string& self) {
  Invocation inv;
  const bool feed = handler.params == ParamsVia::kStdin;
  const long long timeout_ms = handler.timeout ? handler.timeout->count() : 0;
  if (feed || timeout_ms > 0) {
    inv.argv = {self, "exec-step", feed ? "1" : "0", std::to_string(timeout_ms), "--"};
  }
  inv.argv.insert(inv.argv.end(), handler.command.begin(), handler.command.end());
  if (handler.params == ParamsVia::kArg) inv.argv.push_back(req.ExecutorParams);

  for (const auto& [name, value] : handler.env) inv.options.env.push_back(name + "=" + value);
  inv.options.env.insert(inv.options.env.end(), {
      "ORVANE_JOB_ID=" + std::to_string(req.JobID),
      "ORVANE_LOG_ID=" + std::to_string(req.LogID),
      "ORVANE_EXECUTOR_PARAMS=" + req.ExecutorParams,
      "ORVANE_BROADCAST_INDEX=" + std::to_string(req.BroadcastIndex),
      "ORVANE_BROADCAST_TOTAL=" + std::to_string(req.BroadcastTotal),
  });
  inv.options.dir = handler.working_dir;
  if (handler.grace) inv.options.grace = *handler.grace;
  return inv;
}

TaskFunc MakeHandler(HandlerConfig handler, std::string self) {
  return [handler = std::move(handler), self = std::move(self)](const Context& cxt,
                                                                const RunReq& req) {
    Invocation inv = Prepare(handler, req, self);
    CommandStatus st = RunCommand(cxt, std::move(inv.argv), std::move(inv.options));
    if (st.ok()) return std::string("exit status 0");
    // SIGALRM comes from the exec step's timer unless the run itself was
    // stopped first (a kill or the admin's deadline end it with SIGTERM).
    if (handler.timeout && st.signal == SIGALRM && !cxt.Done()) {
      std::string why = "timed out after " + FormatDuration(*handler.timeout);
      cxt.Log(why);
      throw TaskError(why);
    }
    throw TaskError(st.ToString());
  };
}

namespace {

// The writer child: the parameters into the pipe, then gone. Its output
// goes nowhere, so that the run's output ends when the program's does.
[[noreturn]] void FeedInput(int out) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ::signal(SIGPIPE, SIG_DFL);  // a program that does not read ends the writer
  const char* params = std::getenv("ORVANE_EXECUTOR_PARAMS");
  std::string_view rest = params ? params : "";
  while (!rest.empty()) {
    ssize_t n = ::write(out, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(1);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::_exit(0);
}

}  // namespace

int RunExecStep(int argc, char** argv) {
  // argv: exec-step STDIN TIMEOUT_MS -- PROGRAM ARGS...
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "orvane-agent exec-step: usage: exec-step 0|1 TIMEOUT_MS -- PROGRAM ARGS...\n");
    return 2;
  }
  const bool feed = std::strcmp(argv[1], "1") == 0;
  const long long timeout_ms = std::atoll(argv[2]);
  if (feed) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      std::perror("orvane-agent exec-step: pipe");
      return 126;
    }
    pid_t writer = ::fork();
    if (writer < 0) {
      std::perror("orvane-agent exec-step: fork");
      return 126;
    }
    if (writer == 0) {
      ::close(pipe_fds[0]);
      FeedInput(pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    if (::dup2(pipe_fds[0], 0) < 0) {
      std::perror("orvane-agent exec-step: dup2");
      return 126;
    }
    ::close(pipe_fds[0]);
  }
  if (timeout_ms > 0) {
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    timer.it_value.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    ::signal(SIGALRM, SIG_DFL);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  ::execvp(argv[4], argv + 4);
  std::fprintf(stderr, "orvane-agent exec-step: %s: %s\n", argv[4], std::strerror(errno));
  return errno == ENOENT ? 127 : 126;
}

}  // namespace orvane::agent
