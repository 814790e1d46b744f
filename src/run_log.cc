#include "run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace orvane::internal {

namespace {

// The files of the run logs that have not ended, by device and inode (a
// path may be spelt many ways), with how many RunLogs of this process hold
// each (a run started twice under one log id).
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
struct Growing {
  std::mutex mu;
  std::unordered_map<FileKey, int, FileKeyHash> files;  // guarded by mu
};

Growing& GrowingLogs() {
  static Growing* g = new Growing;  // leaked: run threads may outlive main
  return *g;
}

void AddGrowing(FileKey key) {
  Growing& g = GrowingLogs();
  std::scoped_lock lock(g.mu);
  ++g.files[key];
}

void RemoveGrowing(FileKey key) {
  Growing& g = GrowingLogs();
  std::scoped_lock lock(g.mu);
  auto it = g.files.find(key);
  if (it != g.files.end() && --it->second <= 0) g.files.erase(it);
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

// "yyyy-MM-dd HH:MM:SS.mmm " in local time.
void AppendTimePrefix(std::string& out) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, ms < 0 ? 0 : ms);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::string RunLogPath(std::string_view dir, int64_t log_id, int64_t log_date_ms,
                       std::time_t now) {
  std::time_t when = log_date_ms > 0 ? static_cast<std::time_t>(log_date_ms / 1000) : now;
  std::tm tm{};
  if (!::localtime_r(&when, &tm)) ::localtime_r(&now, &tm);  // a year past the calendar
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += date;
  path += '/';
  path += std::to_string(log_id);
  path += ".log";
  return path;
}

RunLog::RunLog(std::string path, std::shared_ptr<Logger> log)
    : path_(std::move(path)), log_(std::move(log)) {
  // The folder is made only when the file cannot be opened without it: on
  // the run path, most runs find their day's folder there.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  int fd = ::open(path_.c_str(), flags, 0600);
  if (fd < 0 && errno == ENOENT) {
    size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (int err = MakeDirs(path_.substr(0, slash))) {
        Fail("mkdir", err);
        return;
      }
    }
    fd = ::open(path_.c_str(), flags, 0600);
  }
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
  AddGrowing({st.st_dev, st.st_ino});
  std::scoped_lock lock(mu_);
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
    // Formatted outside the lock; only the write is serialised.
    std::string buf;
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
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err = n < 0 ? errno : ENOSPC;
          ::close(fd_);
          fd_ = -1;
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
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
        RunLogPath(dir, req.LogID, req.LogDateTime, std::time(nullptr)), log);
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
  Growing& g = GrowingLogs();
  std::scoped_lock lock(g.mu);
  return g.files.count(FileKey{dev, ino}) != 0;
}

bool RunLogGrowing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && RunLogGrowing(st.st_dev, st.st_ino);
}

}  // namespace orvane::internal
