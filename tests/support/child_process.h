// ChildProcess: a program of this project run as a process of its own, its
// standard output and error in files, killed if a test leaves it behind.
#ifndef ORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define ORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace orvane::testing {

// Whether process `pid` has a handler of its own for `sig` (the kernel's
// "SigCgt" mask): a signal sent before that would take its default action.
inline bool CatchesSignal(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

// Whether process `pid` is gone: no such process, or only its zombie left
// for its parent (or init) to reap.
inline bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(stat)), {});
  const size_t paren = all.rfind(')');
  return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs argv[0] (a path) with `env` added to this process's environment.
  // A program that cannot be started reads as one that exited with 127.
  ChildProcess(std::vector<std::string> argv, std::string out_file,
               std::vector<std::string> env = {})
      : ChildProcess(SpawnSpec{.argv = std::move(argv), .out = std::move(out_file),
                               .env = std::move(env)}) {}
  // The same with standard error in a file of its own when `spec.err` names one.
  explicit ChildProcess(const SpawnSpec& spec) : file_(spec.out), err_file_(spec.err) {
    pid_ = Spawn(spec);
    exited_ = pid_ < 0;
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Standard output, then standard error when it has a file of its own.
  std::string Out() const {
    return ReadFile(file_) + (err_file_.empty() ? "" : ReadFile(err_file_));
  }

  // Whether `text` showed in the output within `timeout`.
  bool WaitOut(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout,
                     std::chrono::milliseconds(20));
  }

  // The exit status; -1 when it died of a signal or had to be killed
  // past `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    if (exited_) return status_;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, timeout,
                   std::chrono::milliseconds(20))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      return status_ = -1;
    }
    exited_ = true;
    return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) {
    if (!exited_) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string file_;
  std::string err_file_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 127;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
