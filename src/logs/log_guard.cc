// GuardedLogger (see log_guard.h). Callers run on any runtime thread; the
// application's logger runs only on the log thread, which owns nothing but
// its share of the queue and of the logger.
#include "logs/log_guard.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::internal {

struct GuardedLogger::Shared {
  struct Line {
    bool error;
    std::string text;
  };

  std::mutex mu;
  std::condition_variable work_cv;  // the log thread waits here for lines
  std::condition_variable done_cv;  // callers wait here for their line
  // Guarded by mu:
  std::deque<Line> queue;
  size_t bytes = 0;              // text bytes in `queue`
  uint64_t handed = 0;           // lines queued so far (a line's number)
  uint64_t written = 0;          // of those, lines the logger has returned from
  uint64_t dropped_total = 0;    // lines dropped past the bound, ever
  uint64_t dropped_pending = 0;  // of those, not yet announced
  bool overdue = false;          // a caller gave up waiting; cleared once the queue is written
  bool closing = false;          // the guard is gone: write what is queued, then end
  bool ended = false;            // the log thread has returned

  static Line Notice(uint64_t n) {
    return {true, "logger: " + std::to_string(n) + " lines dropped while the logger was stuck"};
  }
};

namespace {

void CallInner(Logger& inner, bool error, const std::string& text) noexcept {
  try {
    if (error) {
      inner.Error("%s", {text});
    } else {
      inner.Info("%s", {text});
    }
  } catch (...) {
  }
}

void LogThread(std::shared_ptr<GuardedLogger::Shared> s, std::shared_ptr<Logger> inner) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->work_cv.wait(lock, [&] { return !s->queue.empty() || s->dropped_pending > 0 || s->closing; });
    GuardedLogger::Shared::Line line;
    bool numbered = true;
    if (!s->queue.empty()) {
      line = std::move(s->queue.front());
      s->queue.pop_front();
      s->bytes -= line.text.size();
    } else if (s->dropped_pending > 0) {  // drops after the last queued line
      line = GuardedLogger::Shared::Notice(s->dropped_pending);
      s->dropped_pending = 0;
      numbered = false;
    } else {
      break;  // closing, and nothing left
    }
    lock.unlock();
    CallInner(*inner, line.error, line.text);
    line = {};
    lock.lock();
    if (numbered) ++s->written;
    if (s->queue.empty()) s->overdue = false;  // caught up
    s->done_cv.notify_all();
  }
  s->ended = true;
  s->done_cv.notify_all();
}

}  // namespace

GuardedLogger::GuardedLogger(std::shared_ptr<Logger> inner, Bounds bounds)
    : inner_(std::move(inner)), bounds_(bounds) {
  if (bounds_.wait.count() <= 0) return;  // no bound asked for: inline
  try {
    auto s = std::make_shared<Shared>();
    std::thread(LogThread, s, inner_).detach();
    s_ = std::move(s);
  } catch (...) {
    // No thread (or no memory for its state): lines go to the logger inline,
    // still with the throw swallowed.
  }
}

GuardedLogger::~GuardedLogger() {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  s_->closing = true;
  s_->work_cv.notify_one();
  s_->done_cv.wait_for(lock, bounds_.wait, [&] { return s_->ended; });
}

void GuardedLogger::Error(std::string_view format, std::initializer_list<Arg> a) noexcept {
  Hand(true, format, a);
}

void GuardedLogger::Info(std::string_view format, std::initializer_list<Arg> a) noexcept {
  Hand(false, format, a);
}

uint64_t GuardedLogger::dropped() const {
  if (!s_) return 0;
  std::scoped_lock lock(s_->mu);
  return s_->dropped_total;
}

void GuardedLogger::Hand(bool error, std::string_view format, std::initializer_list<Arg> a) noexcept {
  if (!s_) {
    try {
      if (error) {
        inner_->Error(format, a);
      } else {
        inner_->Info(format, a);
      }
    } catch (...) {
    }
    return;
  }
  Shared& s = *s_;
  const auto deadline = std::chrono::steady_clock::now() + bounds_.wait;
  std::string text;
  try {
    text = Sprintf(format, a);
  } catch (...) {  // out of memory: the line is lost, but counted
    std::scoped_lock lock(s.mu);
    ++s.dropped_total;
    ++s.dropped_pending;
    s.work_cv.notify_one();
    return;
  }
  std::unique_lock lock(s.mu);
  const bool full = s.queue.size() >= bounds_.max_lines || text.size() > bounds_.max_bytes - s.bytes ||
                    s.bytes > bounds_.max_bytes;
  if (!s.queue.empty() && full) {
    ++s.dropped_total;
    ++s.dropped_pending;
    return;
  }
  try {
    if (s.dropped_pending > 0) {  // say so where the dropped lines would have been
      Shared::Line notice = Shared::Notice(s.dropped_pending);
      const size_t size = notice.text.size();
      s.queue.push_back(std::move(notice));
      s.bytes += size;
      ++s.handed;
      s.dropped_pending = 0;
    }
    const size_t size = text.size();
    s.queue.push_back({error, std::move(text)});
    s.bytes += size;
  } catch (...) {
    ++s.dropped_total;
    ++s.dropped_pending;
    return;
  }
  const uint64_t mine = ++s.handed;
  s.work_cv.notify_one();
  if (s.overdue) return;  // the logger is behind: nobody waits for it
  if (!s.done_cv.wait_until(lock, deadline, [&] { return s.written >= mine; })) s.overdue = true;
}

}  // namespace orvane::internal
