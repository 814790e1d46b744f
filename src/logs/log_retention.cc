#include "logs/log_retention.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::internal {

namespace {

namespace fs = std::filesystem;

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
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        Error(log, "run log cleaning " + dir + ": " + ec.message());
      }
      return 0;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::chrono::sys_days day;
      const fs::path& p = it->path();
      // A symbolic link is never followed: only real folders are removed.
      if (!ParseDateFolder(p.filename().string(), day) || day >= oldest_kept || day >= today) {
        continue;
      }
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      std::error_code rm;
      fs::remove_all(p, rm);
      if (rm) {
        Error(log, "run log cleaning " + p.string() + ": " + rm.message());
      } else {
        ++removed;
      }
    }
    if (ec) Error(log, "run log cleaning " + dir + ": " + ec.message());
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
