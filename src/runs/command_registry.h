// command_registry: the commands RunCommand is running in this process, and
// the one place their process groups are signalled.
//
// RunCommand registers each program it starts for as long as the program is
// unreaped by it (a RunningCommand on its stack); the executor's stop ends
// them all (StopCommands), so that no command outlives the executor.
//
// A process group id stays ours only while its leader is unreaped: a zombie
// keeps its pid, and with it the group's id, from being given to anyone
// else. When the leader was collected elsewhere in the process (the
// application ignores SIGCHLD, or another thread waits for any child), the
// command is marked lost and its group is never signalled again.
//
// Thread-safe: every member below is guarded by the registry's one mutex.
#ifndef ORVANE_SRC_RUNS_COMMAND_REGISTRY_H_
#define ORVANE_SRC_RUNS_COMMAND_REGISTRY_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace orvane::internal {

class RunningCommand {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers a program about to start, whose group gets `grace` between
  // SIGTERM and SIGKILL. Registered before it starts, so that a stop that
  // comes while it starts waits for it (Started) and ends it too.
  explicit RunningCommand(std::chrono::milliseconds grace);
  ~RunningCommand();  // Unregister()
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // The program has started as `pgid`, the leader of its own group.
  void Started(pid_t pgid);
  // Sends `sig` to the group, unless the command is lost or unregistered.
  // The first SIGTERM (from here or StopCommands) is remembered. Returns
  // whether the signal went.
  bool Signal(int sig);
  // Nothing is signalled from now on: the leader was collected elsewhere,
  // or the caller is about to reap it (its group id may be reused once
  // reaped). The command stays registered until Unregister, so that a stop
  // waits for the reaping.
  void Lost();
  // When SIGTERM went to the group, by Signal or StopCommands.
  std::optional<Clock::time_point> TermSentAt() const;
  // StopCommands has taken this command in hand.
  bool StoppedByExecutor() const;
  // Leaves the registry. REQUIRES: Lost() came before the caller reaped the
  // leader, so no signal can follow the reaping.
  void Unregister();

 private:
  friend size_t StopCommands(Clock::time_point deadline,
                             const std::function<bool()>& cut) noexcept;
  friend size_t RunningCommands();

  pid_t pgid_ = 0;  // 0 while starting
  const std::chrono::milliseconds grace_;
  bool registered_ = true;
  bool lost_ = false;     // see Lost(): never signalled
  bool stopped_ = false;  // by StopCommands
  bool killed_ = false;   // SIGKILL went to the group
  std::optional<Clock::time_point> term_at_;
  // The registry is a list through the commands themselves: registering
  // allocates nothing, so it cannot fail once the program has started.
  RunningCommand* prev_ = nullptr;
  RunningCommand* next_ = nullptr;
};

// Ends every command of this process: SIGTERM to each group not signalled
// yet, then SIGKILL after its grace, at `deadline` at the latest (commands
// that start meanwhile are ended too). Once `cut` (asked every 50 ms, never
// under the registry's lock) returns true, the deadline is now: SIGKILL
// (after SIGTERM, when none went yet) to every command at once. Returns once
// every command has been reaped by its RunCommand, or one second past the
// deadline, with the number of commands it took in hand. Any thread; never
// throws (nor may `cut`).
size_t StopCommands(std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& cut = nullptr) noexcept;

// How many commands are registered now (for tests).
size_t RunningCommands();

}  // namespace orvane::internal

#endif  // ORVANE_SRC_RUNS_COMMAND_REGISTRY_H_
