#include "orvane/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "runs/command_registry.h"

extern char** environ;

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// Output lines are cut into pieces of this size: a program that writes
// without newlines must not make the buffer grow without bound.
constexpr size_t kMaxLine = 64 * 1024;

// A pipe end that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Splits one stream's bytes into lines for the run log.
class LineSink {
 public:
  explicit LineSink(const Context& cxt) : cxt_(cxt) {}
  void Feed(const char* p, size_t n) {
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      const char* stop = nl ? nl : end;
      size_t room = kMaxLine - buf_.size();
      size_t take = std::min<size_t>(stop - p, room);
      buf_.append(p, take);
      p += take;
      if (buf_.size() == kMaxLine && p != nl) {
        Emit();  // a piece of an over-long line
        continue;
      }
      if (p == nl) {
        Emit();
        ++p;
      }
    }
  }
  void Flush() {
    if (!buf_.empty()) Emit();
  }

 private:
  void Emit() {
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    cxt_.Log(buf_);
    buf_.clear();
  }
  const Context& cxt_;
  std::string buf_;
};

// The settings of the runtime and of the application (an access token among
// them) are not the program's business.
constexpr std::string_view kOwnPrefix = "ORVANE_";

std::string_view EntryName(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

// The program's environment: the executor's (unless cleared) without the
// ORVANE_* entries and the names to unset, then `env`, each entry replacing
// one of the same name.
std::vector<std::string> CommandEnvironment(const CommandOptions& o) {
  std::vector<std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view name = EntryName(*e);
      if (name.substr(0, kOwnPrefix.size()) == kOwnPrefix) continue;
      if (std::find(o.unset_env.begin(), o.unset_env.end(), name) != o.unset_env.end()) continue;
      env.emplace_back(*e);
    }
  }
  for (const std::string& add : o.env) {
    std::string_view name = EntryName(add);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& have) { return EntryName(have) == name; }),
              env.end());
    env.push_back(add);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The program's standard input: a sealed memory file holding `input`, read
// from its start. A file rather than a pipe: nothing to feed while the
// output is read, no SIGPIPE when the program does not read it all, and the
// program cannot change it. Returns 0 or an errno.
int MakeInput(const std::string& input, Fd& fd) {
  fd.Reset(::memfd_create("command-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return errno;
  const char* p = input.data();
  size_t left = input.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return errno;
  const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
  if (::fcntl(fd.get(), F_ADD_SEALS, seals) != 0) return errno;
  return 0;
}

// Starts the program in a process group of its own, its output on the
// pipes. The child is made by posix_spawn, which runs nothing but the file
// actions and exec between fork and exec: safe in a threaded program.
// Returns 0 or an errno.
int Spawn(std::vector<std::string>& argv, std::vector<std::string>& env,
          const std::string& dir, int in, int out_w, int err_w, pid_t& pid) {
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa)) return rc;
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  int rc = in >= 0 ? posix_spawn_file_actions_adddup2(&fa, in, 0)
                   : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&fa, out_w, 1);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&fa, err_w, 2);
  if (!rc && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Nothing else of the executor's (sockets, files a library opened without
  // close-on-exec) reaches the program.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A new process group (so the whole of it can be stopped), no blocked
  // signals and default actions: the executor's own handlers and ignored
  // signals (SIGPIPE) are not the program's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                    POSIX_SPAWN_SETSIGDEF);
  if (!rc) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (!rc) rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

bool MakePipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.Reset(fds[0]);
  w.Reset(fds[1]);
  return true;
}

}  // namespace

std::string CommandStatus::ToString() const {
  if (!error.empty()) return "start failed: " + error;
  std::string text;
  if (status_lost) {
    text = "exit status unknown (collected elsewhere in the process)";
  } else if (signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    text = "killed by signal " + std::to_string(signal) +
           (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
  } else {
    text = "exit status " + std::to_string(exit_code);
  }
  return timed_out ? "timed out, " + text : text;
}

namespace {

// `t` + `d`, or the clock's end when that is past it.
Clock::time_point Plus(Clock::time_point t, std::chrono::milliseconds d) {
  if (d.count() <= 0) return t;
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t)) {
    return Clock::time_point::max();
  }
  return t + d;
}

// After the SIGKILL that follows the program's end, how long output still
// held open is read: what the group's members wrote before dying is in the
// pipes already.
constexpr auto kLastRead = std::chrono::milliseconds(200);

}  // namespace

CommandStatus RunCommand(const Context& cxt, std::vector<std::string> argv,
                         CommandOptions options) {
  CommandStatus st;
  auto fail = [&](std::string why) {
    st.error = std::move(why);
    cxt.Log("command " + st.ToString());
    return st;
  };
  if (argv.empty() || argv[0].empty()) return fail("no program given");
  if (cxt.Done()) return fail("the run is done already");
  // An argument or an entry ends at its first NUL: the program would get
  // it cut short without a word. Refused instead.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return fail("argument " + std::to_string(i) + " holds a NUL byte");
    }
  }
  std::vector<std::string> env = CommandEnvironment(options);
  for (const std::string& entry : env) {
    if (entry.find('\0') != std::string::npos) {
      return fail("environment entry " + entry.substr(0, entry.find('=')) + " holds a NUL byte");
    }
  }
  Fd in, out_r, out_w, err_r, err_w;
  if (!options.input.empty()) {
    int err = MakeInput(options.input, in);
    if (err != 0) return fail(std::string("input: ") + std::strerror(err));
  }
  if (!MakePipe(out_r, out_w) || !MakePipe(err_r, err_w)) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  // Registered from before its start until it is reaped: the executor's
  // stop ends it too, even one that is just starting.
  internal::RunningCommand cmd(options.grace);
  pid_t pid = -1;
  if (int rc = Spawn(argv, env, options.dir, in.get(), out_w.get(), err_w.get(), pid)) {
    cmd.Unregister();
    return fail(argv[0] + ": " + std::strerror(rc));
  }
  cmd.Started(pid);
  const Clock::time_point started = Clock::now();
  // Only the child holds the write ends now: end of output is seen.
  in.Close();
  out_w.Close();
  err_w.Close();
  cxt.Log("command started: " + argv[0] + ", pid " + std::to_string(pid));

  const std::string group = "process group " + std::to_string(pid);
  const Clock::time_point timeout_at =
      options.timeout.count() > 0 ? Plus(started, options.timeout) : Clock::time_point::max();
  LineSink out_lines(cxt), err_lines(cxt);
  struct Stream {
    Fd* fd;
    LineSink* sink;
  } streams[2] = {{&out_r, &out_lines}, {&err_r, &err_lines}};
  auto close_output = [&] {
    for (Stream& s : streams) {
      if (s.fd->get() < 0) continue;
      s.sink->Flush();
      s.fd->Close();
    }
  };
  bool exited = false;                      // the program has ended (unreaped, or lost)
  bool lost = false;                        // reaped elsewhere: its group is not ours any more
  Clock::time_point exited_at;              // when its end was seen
  bool quiet = false;                       // no output came in a whole tick since then
  std::optional<Clock::time_point> ending;  // when the group was told to end (SIGTERM)
  std::optional<Clock::time_point> killed;  // when SIGKILL went (or would have)
  char buf[16 * 1024];
  for (;;) {
    bool open = out_r.get() >= 0 || err_r.get() >= 0;
    if (!ending) {
      // Told before anything else, as the program may be gone by the next look.
      if (std::optional<Clock::time_point> by_executor = cmd.TermSentAt()) {
        ending = by_executor;
        cxt.Log("command: the executor is stopping: SIGTERM to " + group);
      }
    }
    if (!exited) {
      // WNOWAIT leaves the program unreaped: while it is a zombie its pid,
      // and with it the process group's id, cannot be given to anyone else,
      // so the signals below never reach a stranger.
      siginfo_t si{};
      if (::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (si.si_pid == pid) exited = true;
      } else if (errno != EINTR) {
        // ECHILD: someone else reaped it. Its group id may be anybody's
        // now: nothing is signalled any more.
        cmd.Lost();
        exited = lost = true;
        cxt.Log("command: the program's end was collected elsewhere in the process; " + group +
                " is not signalled");
      }
      if (exited) exited_at = Clock::now();
    }
    if (exited && !open) break;
    Clock::time_point now = Clock::now();

    // Stop the group when the run is done, when the command's own time is
    // up, when the executor stops, or when the program has ended but
    // something it started still holds its output open (output already in
    // the pipes is read first; a chatty leftover gets a second).
    if (!ending) {
      const bool leftovers = exited && open && (quiet || now - exited_at > std::chrono::seconds(1));
      const bool late = !exited && now >= timeout_at;
      if (cxt.Done() || late || leftovers) {
        ending = now;
        if (late) {
          st.timed_out = true;
          cxt.Log("command: timed out after " + std::to_string(options.timeout.count()) + " ms");
        }
        if (cmd.Signal(SIGTERM)) {
          cxt.Log("command: SIGTERM to " + group +
                  (exited ? " (the program has ended, its children have not)" : ""));
        }
      }
    }
    if (ending && !killed && now >= Plus(*ending, options.grace)) {
      killed = now;
      if (cmd.Signal(SIGKILL)) cxt.Log("command: SIGKILL to " + group);
    }
    if (killed && exited && open && now >= *killed + kLastRead) {
      // What holds the output now is outside the group (it left with setsid)
      // or out of reach: the run does not wait for it.
      close_output();
      cxt.Log("command: output still held open after the grace, no longer read");
      continue;
    }

    // A short tick: cancellation has no descriptor to wait on.
    auto wait = std::chrono::milliseconds(open ? 50 : 10);
    auto until = now + wait;
    if (ending && !killed) until = std::min(until, Plus(*ending, options.grace));
    if (killed && exited) until = std::min(until, *killed + kLastRead);
    if (!ending && !exited) until = std::min(until, timeout_at);
    int timeout_ms = static_cast<int>(
        std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0,
                            wait.count()));
    pollfd pfds[2];
    Stream* polled[2];
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (s.fd->get() < 0) continue;
      pfds[n] = {s.fd->get(), POLLIN, 0};
      polled[n++] = &s;
    }
    int ready = ::poll(n ? pfds : nullptr, n, timeout_ms);
    if (exited && ready == 0) quiet = true;
    if (ready < 0 && errno != EINTR) {
      // Cannot wait on the output any more: stop reading it rather than spin.
      close_output();
      continue;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (!pfds[i].revents) continue;
      ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        polled[i]->sink->Flush();
        polled[i]->fd->Close();
        continue;
      }
      polled[i]->sink->Feed(buf, static_cast<size_t>(got));
    }
  }
  // Whatever is left of the group goes with the program: no child outlives
  // the run. The program is still unreaped, so the group id is ours; from
  // here nothing signals it, and it leaves the registry once reaped, so a
  // stop that waits for the commands returns only after they are gone (the
  // end of output can come while the program is still exiting).
  cmd.Signal(SIGKILL);
  cmd.Lost();
  int status = 0;
  if (!lost) {
    int rc;
    while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
      // Another thread reaped it since it was seen ending.
      lost = true;
      cxt.Log("command: the program's end was collected elsewhere in the process");
    }
  }
  cmd.Unregister();
  if (lost) {
    st.status_lost = true;
  } else if (WIFEXITED(status)) {
    st.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  cxt.Log("command ended: " + st.ToString());
  return st;
}

TaskFunc CommandTask(std::vector<std::string> argv, CommandOptions options) {
  return [argv = std::move(argv), options = std::move(options)](const Context& cxt,
                                                                const RunReq& req) {
    CommandOptions run = options;
    std::vector<std::string> env = {
        "ORVANE_JOB_ID=" + std::to_string(req.JobID),
        "ORVANE_LOG_ID=" + std::to_string(req.LogID),
        "ORVANE_EXECUTOR_PARAMS=" + req.ExecutorParams,
        "ORVANE_BROADCAST_INDEX=" + std::to_string(req.BroadcastIndex),
        "ORVANE_BROADCAST_TOTAL=" + std::to_string(req.BroadcastTotal),
    };
    // Names the application unsets are left out; its own entries come last
    // and win.
    std::erase_if(env, [&](const std::string& e) {
      return std::find(run.unset_env.begin(), run.unset_env.end(), EntryName(e)) !=
             run.unset_env.end();
    });
    env.insert(env.end(), run.env.begin(), run.env.end());
    run.env = std::move(env);
    CommandStatus st = RunCommand(cxt, argv, std::move(run));
    if (!st.ok()) throw TaskError(st.ToString());
    return st.ToString();
  };
}

}  // namespace orvane
