// ChildProcess: a program of this project run as a process of its own, its
// standard output and error in files, killed if a test leaves it behind.
#ifndef ORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define ORVANE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace orvane::testing {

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
    const auto until = Clock::now() + timeout;
    while (Out().find(text) == std::string::npos) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The exit status; -1 when it died of a signal or had to be killed
  // past `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    if (exited_) return status_;
    const auto until = Clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return status_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
