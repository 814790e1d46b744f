#include "logs/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>

namespace orvane::internal {

namespace {

// What this process knows of run log files, by device and inode (a path may
// be spelt many ways): the files of the run logs that have not ended, with
// how many RunLogs hold each (a run started twice under one log id), and the
// line indexes of files, kept while they grow and for the few most recently
// read or ended ones after that.
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
  size_t operator()(const FileKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 31 + static_cast<uint64_t>(k.dev));
  }
};
struct Writers {
  int count = 0;
  std::shared_ptr<LineIndex> index;
};
// Indexes of files nobody writes to, kept for readers: a few, each bounded
// by LineIndex's own bound on its marks.
constexpr size_t kKeptIndexes = 64;
struct Known {
  std::mutex mu;
  std::unordered_map<FileKey, Writers, FileKeyHash> growing;  // guarded by mu
  // guarded by mu: the most recently used first, at most kKeptIndexes
  std::list<std::pair<FileKey, std::shared_ptr<LineIndex>>> kept;
};

Known& KnownLogs() {
  static Known* k = new Known;  // leaked: run threads may outlive main
  return *k;
}

// The kept index of `key`, taken out of the list, or null. REQUIRES: k.mu held.
std::shared_ptr<LineIndex> TakeKept(Known& k, FileKey key) {
  for (auto it = k.kept.begin(); it != k.kept.end(); ++it) {
    if (it->first == key) {
      auto index = std::move(it->second);
      k.kept.erase(it);
      return index;
    }
  }
  return nullptr;
}

// REQUIRES: k.mu held.
void Keep(Known& k, FileKey key, std::shared_ptr<LineIndex> index) {
  k.kept.emplace_front(key, std::move(index));
  if (k.kept.size() > kKeptIndexes) k.kept.pop_back();
}

std::shared_ptr<LineIndex> AddGrowing(FileKey key) {
  Known& k = KnownLogs();
  std::scoped_lock lock(k.mu);
  Writers& w = k.growing[key];
  ++w.count;
  if (!w.index) w.index = TakeKept(k, key);
  if (!w.index) w.index = std::make_shared<LineIndex>();
  return w.index;
}

void RemoveGrowing(FileKey key) {
  Known& k = KnownLogs();
  std::scoped_lock lock(k.mu);
  auto it = k.growing.find(key);
  if (it == k.growing.end() || --it->second.count > 0) return;
  Keep(k, key, std::move(it->second.index));
  k.growing.erase(it);
}

// Makes `dir` and its missing parents with mode 0700. Returns 0 or an errno.
int MakeDirs(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = MakeDirs(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// "yyyy-MM-dd HH:MM:SS.mmm " in local time. The text up to the seconds is
// kept per thread for the second it was made in: a run writing many lines
// converts the time zone once a second, not once a line.
void AppendTimePrefix(std::string& out) {
  thread_local std::time_t cached_secs = -1;
  thread_local char cached[32];  // "yyyy-MM-dd HH:MM:SS."
  thread_local size_t cached_len = 0;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  if (secs != cached_secs) {
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    int n = std::snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d.",
                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    cached_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof cached - 1) : 0;
    cached_secs = secs;
  }
  if (ms < 0) ms = 0;
  const char digits[4] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10), ' '};
  out.append(cached, cached_len);
  out.append(digits, 4);
}

// The folder of `path` ("/" for a file at the root, "" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string RunLogName(int64_t log_id, int64_t log_date_ms, std::time_t now) {
  std::time_t when = log_date_ms > 0 ? static_cast<std::time_t>(log_date_ms / 1000) : now;
  std::tm tm{};
  if (!::localtime_r(&when, &tm)) ::localtime_r(&now, &tm);  // a year past the calendar
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return std::string(date) + "/" + std::to_string(log_id) + ".log";
}

std::string RunLogPath(std::string_view dir, int64_t log_id, int64_t log_date_ms,
                       std::time_t now) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += RunLogName(log_id, log_date_ms, now);
  return path;
}

int OpenBeneath(const std::string& dir, std::string_view name, int flags, bool make_dirs) {
  const int dir_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int at = ::open(dir.empty() ? "." : dir.c_str(), dir_flags);
  if (at < 0 && errno == ENOENT && make_dirs) {
    if (int err = MakeDirs(dir)) {
      errno = err;
      return -1;
    }
    at = ::open(dir.c_str(), dir_flags);
  }
  if (at < 0) return -1;
  // Each step is opened relative to the folder before, never through a
  // link: a link planted below the directory cannot lead out of it.
  for (;;) {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) break;
    const std::string step(name.substr(0, slash));
    name.remove_prefix(slash + 1);
    if (step.empty() || step == "." || step == "..") {
      ::close(at);
      errno = EINVAL;
      return -1;
    }
    int next = ::openat(at, step.c_str(), dir_flags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && make_dirs) {
      if (::mkdirat(at, step.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(at);
        errno = err;
        return -1;
      }
      next = ::openat(at, step.c_str(), dir_flags | O_NOFOLLOW);
    }
    const int err = errno;
    ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
  }
  const std::string file(name);
  const int fd = file.empty() || file == "." || file == ".."
                     ? (errno = EINVAL, -1)
                     : ::openat(at, file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const int err = errno;
  ::close(at);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  struct stat st {};
  int why = 0;
  if (::fstat(fd, &st) != 0) {
    why = errno;
  } else if (!S_ISREG(st.st_mode)) {
    why = EINVAL;  // a FIFO, a device or a folder is no run log
  }
  if (why != 0) {
    ::close(fd);
    errno = why;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

RunLog::RunLog(std::string path, std::shared_ptr<Logger> log)
    : RunLog(FolderOf(path), std::string_view(path).substr(path.find_last_of('/') + 1),
             std::move(log)) {}

RunLog::RunLog(const std::string& dir, std::string_view name, std::shared_ptr<Logger> log)
    : path_(dir.empty() ? std::string(name)
                        : dir + (dir.back() == '/' ? "" : "/") + std::string(name)),
      log_(std::move(log)) {
  // The folders are walked one by one, never through a link, and made when
  // missing.
  const int fd = OpenBeneath(dir, name, O_WRONLY | O_CREAT | O_APPEND, /*make_dirs=*/true);
  if (fd < 0) {
    Fail("open", errno);
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Fail("stat", errno);
    ::close(fd);
    return;
  }
  auto index = AddGrowing({st.st_dev, st.st_ino});
  // An empty file under a known device and inode is a new file (the old
  // one's inode was reused) or a cut one: what was counted is gone.
  if (st.st_size == 0 && index->counted() > 0) index->Reset();
  std::scoped_lock lock(mu_);
  index_ = std::move(index);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  registered_ = true;
}

RunLog::~RunLog() {
  End();
  if (fd_ >= 0) ::close(fd_);
}

bool RunLog::ok() const {
  std::scoped_lock lock(mu_);
  return fd_ >= 0;
}

void RunLog::Append(std::string_view text) noexcept {
  try {
    // Formatted outside the lock, into a buffer the thread keeps (a run
    // writing line after line allocates once); only the write is
    // serialised. Buffers grown past 64 KiB are let go after use.
    thread_local std::string kept;
    std::string& buf = kept;
    buf.clear();
    buf.reserve(text.size() + 32);
    size_t start = 0;
    do {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string_view::npos ? text.size() : nl;
      AppendTimePrefix(buf);
      buf.append(text.substr(start, end - start));
      buf += '\n';
      start = end + 1;
    } while (start < text.size());
    int err = 0;
    {
      std::scoped_lock lock(mu_);
      if (fd_ < 0) return;
      const char* p = buf.data();
      size_t left = buf.size();
      bool whole = true;  // the lines went out in one write: they lie together
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : ENOSPC;
          ::close(fd_);
          fd_ = -1;
          break;
        }
        if (static_cast<size_t>(n) != left) whole = false;
        p += n;
        left -= static_cast<size_t>(n);
      }
      // The file position after an appending write is the end of what it
      // wrote, wherever other writers put theirs.
      if (!err && whole) {
        off_t after = ::lseek(fd_, 0, SEEK_CUR);
        if (after >= static_cast<off_t>(buf.size())) {
          index_->Learn(static_cast<uint64_t>(after) - buf.size(), buf);
        }
      }
    }
    if (buf.capacity() > 64 * 1024) std::string().swap(buf);
    // The logger is called outside the lock: it may block.
    if (err) Fail("write", err);
  } catch (...) {
    // Out of memory: the line is lost, the run goes on.
  }
}

void RunLog::End() noexcept {
  FileKey key;
  {
    std::scoped_lock lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (!registered_) return;
    key = {dev_, ino_};
  }
  RemoveGrowing(key);
}

void RunLog::Fail(std::string_view what, int err) noexcept {
  {
    std::scoped_lock lock(mu_);
    if (failed_) return;
    failed_ = true;
  }
  try {
    if (log_) {
      log_->Error("%s", {"run log " + std::string(what) + " " + path_ + ": " + std::strerror(err)});
    }
  } catch (...) {
    // A throwing logger costs the line, nothing else.
  }
}

std::shared_ptr<RunLog> BeginRunLog(const std::string& dir, const RunReq& req,
                                    const std::shared_ptr<Logger>& log) noexcept {
  if (dir.empty()) return nullptr;
  try {
    auto run_log = std::make_shared<RunLog>(
        dir, RunLogName(req.LogID, req.LogDateTime, std::time(nullptr)), log);
    run_log->Append("start: job " + std::to_string(req.JobID) + ", handler " +
                    req.ExecutorHandler + ", params " + req.ExecutorParams);
    return run_log;
  } catch (...) {
    return nullptr;  // out of memory: the run goes without a log
  }
}

void RunLogResult(RunLog* run_log, int64_t code, const std::string& msg) noexcept {
  if (run_log == nullptr) return;
  try {
    run_log->Append("end: code " + std::to_string(code) + ", msg " + msg);
  } catch (...) {
  }
}

void EndRunLog(RunLog* run_log) noexcept {
  if (run_log != nullptr) run_log->End();
}

bool RunLogGrowing(dev_t dev, ino_t ino) {
  Known& k = KnownLogs();
  std::scoped_lock lock(k.mu);
  return k.growing.count(FileKey{dev, ino}) != 0;
}

RunLogFile RunLogFileOf(dev_t dev, ino_t ino) {
  Known& k = KnownLogs();
  const FileKey key{dev, ino};
  std::scoped_lock lock(k.mu);
  if (auto it = k.growing.find(key); it != k.growing.end()) return {true, it->second.index};
  auto index = TakeKept(k, key);
  if (!index) index = std::make_shared<LineIndex>();
  Keep(k, key, index);
  return {false, std::move(index)};
}

void ForgetRunLogIndexes() {
  Known& k = KnownLogs();
  std::scoped_lock lock(k.mu);
  k.kept.clear();
}

bool RunLogGrowing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && RunLogGrowing(st.st_dev, st.st_ino);
}

}  // namespace orvane::internal
