#include "orvane/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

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

// The executor's environment with `extra` entries added; an entry replaces
// one of the same name.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const std::string& add : extra) {
    std::string_view name(add.data(), std::min(add.find('='), add.size()));
    auto same = [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 &&
             have[name.size()] == '=';
    };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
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

// Starts the program in a process group of its own, its output on the
// pipes. The child is made by posix_spawn, which runs nothing but the file
// actions and exec between fork and exec: safe in a threaded program.
// Returns 0 or an errno.
int Spawn(std::vector<std::string>& argv, std::vector<std::string>& env,
          const std::string& dir, int out_w, int err_w, pid_t& pid) {
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa)) return rc;
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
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
  if (signal != 0) {
    const char* abbrev = sigabbrev_np(signal);
    return "killed by signal " + std::to_string(signal) +
           (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
  }
  return "exit status " + std::to_string(exit_code);
}

CommandStatus RunCommand(const Context& cxt, std::vector<std::string> argv,
                         CommandOptions options) {
  CommandStatus st;
  if (argv.empty() || argv[0].empty()) {
    st.error = "no program given";
    cxt.Log("command " + st.ToString());
    return st;
  }
  if (cxt.Done()) {
    st.error = "the run is done already";
    cxt.Log("command " + st.ToString());
    return st;
  }
  std::vector<std::string> env = MergedEnvironment(options.env);
  Fd out_r, out_w, err_r, err_w;
  if (!MakePipe(out_r, out_w) || !MakePipe(err_r, err_w)) {
    st.error = std::string("pipe: ") + std::strerror(errno);
    cxt.Log("command " + st.ToString());
    return st;
  }
  pid_t pid = -1;
  if (int rc = Spawn(argv, env, options.dir, out_w.get(), err_w.get(), pid)) {
    st.error = argv[0] + ": " + std::strerror(rc);
    cxt.Log("command " + st.ToString());
    return st;
  }
  // Only the child holds the write ends now: end of output is seen.
  out_w.Close();
  err_w.Close();
  cxt.Log("command started: " + argv[0] + ", pid " + std::to_string(pid));

  LineSink out_lines(cxt), err_lines(cxt);
  struct Stream {
    Fd* fd;
    LineSink* sink;
  } streams[2] = {{&out_r, &out_lines}, {&err_r, &err_lines}};
  bool exited = false;                    // the program has ended (not reaped yet)
  Clock::time_point exited_at;            // when that was seen
  bool quiet = false;                     // no output came in a whole tick since then
  std::optional<Clock::time_point> term;  // when SIGTERM went to the group
  bool killed = false;                    // SIGKILL went to the group
  char buf[16 * 1024];
  for (;;) {
    bool open = out_r.get() >= 0 || err_r.get() >= 0;
    if (!exited) {
      // WNOWAIT leaves the program unreaped: while it is a zombie its pid,
      // and with it the process group's id, cannot be given to anyone else,
      // so the signals below never reach a stranger.
      siginfo_t si{};
      if (::waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid) {
        exited = true;
        exited_at = Clock::now();
      }
    }
    if (exited && !open) break;
    Clock::time_point now = Clock::now();
    // Stop the group when the run is done, or when the program has ended
    // but something it started still holds its output open (output already
    // in the pipes is read first; a chatty leftover gets a second).
    bool leftovers = exited && open && (quiet || now - exited_at > std::chrono::seconds(1));
    if (!term && (cxt.Done() || leftovers)) {
      ::kill(-pid, SIGTERM);
      term = now;
      cxt.Log("command: SIGTERM to process group " + std::to_string(pid) +
              (exited ? " (the program has ended, its children have not)" : ""));
    }
    if (term && !killed && now >= *term + options.grace) {
      ::kill(-pid, SIGKILL);
      killed = true;
      cxt.Log("command: SIGKILL to process group " + std::to_string(pid));
    }

    // A short tick: cancellation has no descriptor to wait on.
    int timeout_ms = open ? 50 : 10;
    if (term && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*term + options.grace - now);
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, timeout_ms));
    }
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
      // Cannot wait on the output any more: stop it rather than spin.
      for (Stream& s : streams) s.fd->Close();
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
  // the run. The program is still unreaped, so the group id is ours.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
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
    // The application's own entries come last and win.
    env.insert(env.end(), run.env.begin(), run.env.end());
    run.env = std::move(env);
    CommandStatus st = RunCommand(cxt, argv, std::move(run));
    if (!st.ok()) throw TaskError(st.ToString());
    return st.ToString();
  };
}

}  // namespace orvane
