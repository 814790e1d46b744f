// A Logger for tests: keeps every line, formatted with the runtime's
// formatter, and lets a test wait for a line. Thread-safe.
#ifndef ORVANE_TESTS_SUPPORT_CAPTURE_LOGGER_H_
#define ORVANE_TESTS_SUPPORT_CAPTURE_LOGGER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/log.h"

namespace orvane::testing {

class CaptureLogger final : public Logger {
 public:
  struct Line {
    bool error;
    std::string text;
  };

  void Error(std::string_view format, std::initializer_list<Arg> a) override { Add(true, format, a); }
  void Info(std::string_view format, std::initializer_list<Arg> a) override { Add(false, format, a); }

  std::vector<Line> Lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  std::vector<std::string> Errors() const { return Of(true); }
  std::vector<std::string> Infos() const { return Of(false); }
  // True when a line of that level with exactly `text` was written.
  bool Has(bool error, std::string_view text) const {
    std::scoped_lock lock(mu_);
    for (const Line& l : lines_) {
      if (l.error == error && l.text == text) return true;
    }
    return false;
  }
  // Waits until a line of that level starts with `prefix`; returns it, or
  // "" on time-out.
  std::string WaitFor(bool error, std::string_view prefix,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Line& l : lines_) {
        if (l.error == error && l.text.compare(0, prefix.size(), prefix) == 0) {
          found = l.text;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Number of lines of that level starting with `prefix`.
  size_t Count(bool error, std::string_view prefix) const {
    std::scoped_lock lock(mu_);
    size_t n = 0;
    for (const Line& l : lines_) {
      if (l.error == error && l.text.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    lines_.clear();
  }

 private:
  void Add(bool error, std::string_view format, std::initializer_list<Arg> a) {
    std::string text = Sprintf(format, a);
    {
      std::scoped_lock lock(mu_);
      lines_.push_back({error, std::move(text)});
    }
    cv_.notify_all();
  }
  std::vector<std::string> Of(bool error) const {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_) {
      if (l.error == error) out.push_back(l.text);
    }
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;  // guarded by mu_
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_CAPTURE_LOGGER_H_
