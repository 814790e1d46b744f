#include "logs/log_retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::internal {

namespace {

// The day number of a "yyyy-MM-dd" name; false for any other name.
bool ParseDateFolder(const std::string& name, std::chrono::sys_days& day) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  std::chrono::year_month_day ymd{std::chrono::year(std::stoi(name.substr(0, 4))),
                                  std::chrono::month(std::stoi(name.substr(5, 2))),
                                  std::chrono::day(std::stoi(name.substr(8, 2)))};
  if (!ymd.ok()) return false;
  day = std::chrono::sys_days(ymd);
  return true;
}

// Folders nested deeper than this under a date folder are not ours.
constexpr int kMaxDepth = 16;

// Removes what the folder open at `fd` holds, each entry relative to its
// folder's descriptor and no link followed (a link is removed as a name).
// Returns 0 or the first errno.
int RemoveContents(int fd, int depth) {
  if (depth > kMaxDepth) return ELOOP;
  DIR* d = ::fdopendir(::dup(fd));
  if (d == nullptr) return errno;
  std::vector<std::pair<std::string, bool>> names;  // name, a folder
  while (dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    names.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  int first = 0;
  for (const auto& [name, folder] : names) {
    int err = 0;
    if (folder) {
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = errno;
      } else {
        err = RemoveContents(sub, depth + 1);
        ::close(sub);
      }
      if (err == 0 && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) err = errno;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      err = errno;
    }
    if (err != 0 && err != ENOENT && first == 0) first = err;
  }
  return first;
}

void Error(const std::shared_ptr<Logger>& log, const std::string& text) noexcept {
  try {
    if (log) log->Error("%s", {text});
  } catch (...) {
  }
}

}  // namespace

int SweepRunLogs(const std::string& dir, int days, std::time_t now,
                 const std::shared_ptr<Logger>& log) {
  if (dir.empty() || days <= 0) return 0;
  int removed = 0;
  try {
    std::tm tm{};
    if (!::localtime_r(&now, &tm)) return 0;
    const std::chrono::sys_days today{std::chrono::year_month_day{
        std::chrono::year(tm.tm_year + 1900), std::chrono::month(tm.tm_mon + 1),
        std::chrono::day(tm.tm_mday)}};
    const std::chrono::sys_days oldest_kept = today - std::chrono::days(days);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      if (errno != ENOENT) Error(log, "run log cleaning " + dir + ": " + std::strerror(errno));
      return 0;
    }
    std::vector<std::string> old;
    if (DIR* d = ::fdopendir(::dup(dir_fd))) {
      while (dirent* ent = ::readdir(d)) {
        std::chrono::sys_days day;
        const std::string name = ent->d_name;
        if (ParseDateFolder(name, day) && day < oldest_kept && day < today) old.push_back(name);
      }
      ::closedir(d);
    }
    for (const std::string& name : old) {
      // Opened relative to the directory and never through a link: a link
      // named like a date folder is left alone, and so is what it points at.
      const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;  // a link, a file, or gone
      const std::string shown = dir + "/" + name;
      int err = RemoveContents(fd, 0);
      ::close(fd);
      if (err == 0 && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) err = errno;
      if (err != 0) {
        Error(log, "run log cleaning " + shown + ": " + std::strerror(err));
      } else {
        ++removed;
      }
    }
    ::close(dir_fd);
  } catch (const std::exception& e) {
    Error(log, std::string("run log cleaning: ") + e.what());
  }
  return removed;
}

void StartRunLogRetention(std::string dir, int days, std::shared_ptr<Logger> log) {
  if (dir.empty() || days <= 0) return;
  try {
    std::thread([dir = std::move(dir), days, log = std::move(log)] {
      try {
        for (;;) {
          SweepRunLogs(dir, days, std::time(nullptr), log);
          std::this_thread::sleep_for(std::chrono::hours(24));
        }
      } catch (...) {
        // A thread entry lets nothing escape; the cleaning stops.
      }
    }).detach();
  } catch (const std::exception& e) {
    Error(log, std::string("run log cleaning not started: ") + e.what());
  }
}

}  // namespace orvane::internal
