// status.h: the outcome of a fallible call inside the runtime.
//
// Defines:
//  - StatusCode, a short list of what went wrong, each with when to use it;
//  - Status, success or a code and a message (the text that a log line or a
//    reply carries, as the caller would have written it);
//  - Result<T>, a T or the Status that says why there is none;
//  - ErrnoStatus, which turns an errno into a Status once, where the OS
//    call is made, so nothing above it looks at errno.
//
// Foreign errors are translated once, at the edge where they enter, and go
// on as a Status or as that unit's own outcome:
//  - errno: ErrnoStatus (below), in the unit that made the system call;
//  - OpenSSL's error queue: OpenSslError in http/tls_credentials.cc;
//  - Beast's and Asio's error_code: in the HTTP server (http/
//    http_connection.cc, http/http_server.cc). A connection's errors end
//    there (logged, the connection closed); only a failed listen leaves it,
//    as the std::error_code that the public Executor::Run returns;
//  - CURLcode plus the HTTP status: in the admin client (DescribeCurlError
//    in admin/admin_handles.cc), into PostResult (admin/admin_config.h),
//    which stays the client's own outcome: it tells "unreachable, safe to
//    send again" from "no answer, the admin may have acted", which a code
//    alone would lose.
//
// Returned Status and Result objects may not be ignored.
//
//   Status WriteBox(const std::string& path) {
//     const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
//     if (fd < 0) return ErrnoStatus("open " + path, errno);
//     ...
//     return Status::Ok();
//   }
//
//   Result<std::string> text = ReadText(path);
//   if (!text.ok()) return text.status();
//   Use(*text);
//
// Plain values: a Status may be copied and moved freely; one object is not
// synchronised.
#ifndef ORVANE_SRC_BASE_STATUS_H_
#define ORVANE_SRC_BASE_STATUS_H_

#include <cassert>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::internal {

// What went wrong. Return the most specific code that fits; the message,
// not the code, is what a person reads.
enum class StatusCode : unsigned char {
  kOk = 0,
  // The input itself is wrong, whatever the state of the system: a
  // malformed body, a setting out of range, files that make no TLS
  // credentials. Trying again with the same input fails again.
  kInvalidArgument,
  // Something named does not exist (a file, a run, a handler).
  kNotFound,
  // What was to be made exists already.
  kAlreadyExists,
  // The caller is refused: the OS says EACCES or EPERM, a token is wrong.
  kPermissionDenied,
  // A bound was reached: a full queue, no memory, no thread, no space on
  // the disk. May succeed later, once something is freed.
  kResourceExhausted,
  // The system is not in the state the call needs (a run that is done
  // already, settings that leave the executor open); fix the state first.
  kFailedPrecondition,
  // A peer or a service is out of reach for now; trying again is safe.
  kUnavailable,
  // A deadline passed before the call finished; it may have taken effect.
  kDeadlineExceeded,
  // The call was stopped on request (a kill, a stop) before it finished.
  kCancelled,
  // Stored data is damaged or cut short (a record whose checksum fails, a
  // spool that ends early).
  kDataLoss,
  // An I/O call failed for a reason none of the above names (EIO, a write
  // that went short).
  kIOError,
  // A broken invariant of our own: a bug, not the input nor the system.
  kInternal,
};

// "OK", "InvalidArgument", ...: for ToString and test messages.
std::string_view StatusCodeName(StatusCode code);

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // REQUIRES: code is not kOk (use Ok()).
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {
    assert(code != StatusCode::kOk);
  }

  static Status Ok() { return Status(); }
  static Status InvalidArgument(std::string m) { return {StatusCode::kInvalidArgument, std::move(m)}; }
  static Status NotFound(std::string m) { return {StatusCode::kNotFound, std::move(m)}; }
  static Status AlreadyExists(std::string m) { return {StatusCode::kAlreadyExists, std::move(m)}; }
  static Status PermissionDenied(std::string m) {
    return {StatusCode::kPermissionDenied, std::move(m)};
  }
  static Status ResourceExhausted(std::string m) {
    return {StatusCode::kResourceExhausted, std::move(m)};
  }
  static Status FailedPrecondition(std::string m) {
    return {StatusCode::kFailedPrecondition, std::move(m)};
  }
  static Status Unavailable(std::string m) { return {StatusCode::kUnavailable, std::move(m)}; }
  static Status DeadlineExceeded(std::string m) {
    return {StatusCode::kDeadlineExceeded, std::move(m)};
  }
  static Status Cancelled(std::string m) { return {StatusCode::kCancelled, std::move(m)}; }
  static Status DataLoss(std::string m) { return {StatusCode::kDataLoss, std::move(m)}; }
  static Status IOError(std::string m) { return {StatusCode::kIOError, std::move(m)}; }
  static Status Internal(std::string m) { return {StatusCode::kInternal, std::move(m)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The text for a log line or a reply, as it stands: no code in front of
  // it. Empty when ok().
  const std::string& message() const { return message_; }
  // "OK", or "<code name>: <message>": for tests and debugging, never for
  // the texts the programs print.
  std::string ToString() const;

  bool operator==(const Status&) const = default;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// Writes ToString(): for test failures.
std::ostream& operator<<(std::ostream& os, const Status& status);

// A T, or the Status that says why there is none.
//
//   Result<int> port = ParsePort(text);
//   if (!port.ok()) return port.status();
//   Listen(*port);
template <typename T>
class [[nodiscard]] Result {
 public:
  // A value.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return
  // No value. REQUIRES: !status.ok().
  Result(Status status) : status_(std::move(status)) {  // NOLINT: implicit, as a return
    assert(!status_.ok());
    if (status_.ok()) status_ = Status::Internal("Result made from an OK status");
  }

  bool ok() const { return value_.has_value(); }
  // OK when a value is held.
  const Status& status() const { return status_; }

  // REQUIRES (for each of these): ok().
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  Status status_;
  std::optional<T> value_;
};

// The Status for the errno `err` that `context` (the call and what it was
// called on: "open /var/log/x/outbox") just failed with. The message is
// "<context>: <strerror(err)>", so it reads as the line an operator needs;
// the code follows errno (ENOENT: kNotFound, EACCES/EPERM:
// kPermissionDenied, EEXIST: kAlreadyExists, ENOSPC/EDQUOT/ENOMEM/EMFILE/
// ENFILE/EFBIG: kResourceExhausted, else kIOError).
// REQUIRES: err != 0.
Status ErrnoStatus(const std::string& context, int err);

}  // namespace orvane::internal

#endif  // ORVANE_SRC_BASE_STATUS_H_
