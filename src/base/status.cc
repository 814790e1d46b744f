/*
 * Gives Status its printed form and maps errno values to status codes. ErrnoStatus builds the
 * message and picks the code; ToString later joins that code's name and the message.
 */
#include "base/status.h"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace orvane::internal {

std::string_view StatusCodeName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "OK";
    case StatusCode::kInvalidArgument:
      return "InvalidArgument";
    case StatusCode::kNotFound:
      return "NotFound";
    case StatusCode::kAlreadyExists:
      return "AlreadyExists";
    case StatusCode::kPermissionDenied:
      return "PermissionDenied";
    case StatusCode::kResourceExhausted:
      return "ResourceExhausted";
    case StatusCode::kFailedPrecondition:
      return "FailedPrecondition";
    case StatusCode::kUnavailable:
      return "Unavailable";
    case StatusCode::kDeadlineExceeded:
      return "DeadlineExceeded";
    case StatusCode::kCancelled:
      return "Cancelled";
    case StatusCode::kDataLoss:
      return "DataLoss";
    case StatusCode::kIOError:
      return "IOError";
    case StatusCode::kInternal:
      return "Internal";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Leaving out a default
  // case lets compilers warn when a new code has no name here.
  return "Unknown";
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out(StatusCodeName(code_));
  out += ": ";
  out += message_;
  return out;
}

std::ostream& operator<<(std::ostream& os, const Status& status) {
  return os << status.ToString();
}

Status ErrnoStatus(const std::string& context, int err) {
  // Works from the err argument, since errno itself may change during the string building. With
  // context "open /x" and ENOENT the message is "open /x: No such file or directory", which
  // ToString prints after "NotFound: ".
  std::string message = context + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
      return Status::NotFound(std::move(message));
    case EACCES:
    case EPERM:
      return Status::PermissionDenied(std::move(message));
    case EEXIST:
      return Status::AlreadyExists(std::move(message));
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EFBIG:
      return Status::ResourceExhausted(std::move(message));
    // Any errno not listed above, EIO for instance, ends up here.
    default:
      return Status::IOError(std::move(message));
  }
}

}  // namespace orvane::internal
