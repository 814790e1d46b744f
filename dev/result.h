// Result<T>: what a step of orvane-dev gives back, a value or the Failure
// that says why there is none. Steps never print or exit on a failure: the
// program's main() prints the failure's text and leaves with its status, and
// a test looks at both.
//
//   Result<JsonValue> reply = api.Call("executors", {});
//   if (!reply.ok()) return reply.failure();
//   Use(reply.value());
//
// A plain value type: no thread-safety of its own.
#ifndef ORVANE_DEV_RESULT_H_
#define ORVANE_DEV_RESULT_H_

#include <string>
#include <utility>
#include <variant>

namespace orvane::dev {

struct Failure {
  std::string text;    // one line, without the program's name
  int exit_status = 2;
  // The command line itself was wrong: the program's usage follows the text.
  bool usage = false;

  static Failure Usage(std::string text) { return {std::move(text), 2, true}; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT: implicit on purpose

  bool ok() const { return state_.index() == 0; }
  // REQUIRES: ok()
  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // REQUIRES: !ok()
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace orvane::dev

#endif  // ORVANE_DEV_RESULT_H_
