// GuardedLogger: the application's logger as the runtime calls it. Made once
// at Init around whatever logger the application set; every runtime thread
// (handlers, run workers, the sender, the stop) logs through it plainly.
//
// A logger is the application's code and may throw: the guard swallows that,
// so that nothing the runtime owes the admin (a reply, a report, a freed
// job) depends on a log line. Thread-safe as the wrapped logger is.
#ifndef ORVANE_SRC_LOG_GUARD_H_
#define ORVANE_SRC_LOG_GUARD_H_

#include <memory>
#include <string_view>
#include <utility>

#include "orvane/log.h"

namespace orvane::internal {

class GuardedLogger final : public Logger {
 public:
  explicit GuardedLogger(std::shared_ptr<Logger> inner) : inner_(std::move(inner)) {}
  void Error(std::string_view format, std::initializer_list<Arg> a = {}) noexcept override {
    try {
      inner_->Error(format, a);
    } catch (...) {
    }
  }
  void Info(std::string_view format, std::initializer_list<Arg> a = {}) noexcept override {
    try {
      inner_->Info(format, a);
    } catch (...) {
    }
  }

 private:
  const std::shared_ptr<Logger> inner_;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_LOG_GUARD_H_
