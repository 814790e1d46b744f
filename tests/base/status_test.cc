/*
 * Checks the error type that carries a code and a message, its construction from an errno value,
 * and the wrapper that holds either a value or such an error. Tables pair each input with the code
 * and text expected. The error text matters as much as the code, since both the bare message and
 * the prefixed form are compared exactly.
 */
#include "base/status.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace orvane::internal {
namespace {

// A default-constructed Status must equal success in code and text, so the first two rows expect
// the same result.
TEST(StatusTest, NamedConstructorsKeepCodeAndMessage) {
  struct Row {
    Status status;
    StatusCode code;
    const char* text;  // ToString
  } rows[] = {
      {Status::Ok(), StatusCode::kOk, "OK"},
      {Status(), StatusCode::kOk, "OK"},
      {Status::InvalidArgument("bad"), StatusCode::kInvalidArgument, "InvalidArgument: bad"},
      {Status::NotFound("gone"), StatusCode::kNotFound, "NotFound: gone"},
      {Status::AlreadyExists("x"), StatusCode::kAlreadyExists, "AlreadyExists: x"},
      {Status::PermissionDenied("x"), StatusCode::kPermissionDenied, "PermissionDenied: x"},
      {Status::ResourceExhausted("x"), StatusCode::kResourceExhausted, "ResourceExhausted: x"},
      {Status::FailedPrecondition("x"), StatusCode::kFailedPrecondition, "FailedPrecondition: x"},
      {Status::Unavailable("x"), StatusCode::kUnavailable, "Unavailable: x"},
      {Status::DeadlineExceeded("x"), StatusCode::kDeadlineExceeded, "DeadlineExceeded: x"},
      {Status::Cancelled("x"), StatusCode::kCancelled, "Cancelled: x"},
      {Status::DataLoss("x"), StatusCode::kDataLoss, "DataLoss: x"},
      {Status::IOError("x"), StatusCode::kIOError, "IOError: x"},
      {Status::Internal("x"), StatusCode::kInternal, "Internal: x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.status.code(), r.code);
    EXPECT_EQ(r.status.ok(), r.code == StatusCode::kOk);
    EXPECT_EQ(r.status.ToString(), r.text);
    // The message is the caller's text alone: log lines print it as it is.
    const char* colon = std::strchr(r.text, ':');
    // Adding 2 skips the colon and the space, so "NotFound: gone" leaves "gone". The OK rows have
    // no colon and expect an empty message.
    EXPECT_EQ(r.status.message(), colon == nullptr ? "" : colon + 2);
  }
  // Equality needs both parts to match: the same code with another message differs, and so does
  // the same message with another code.
  EXPECT_EQ(Status::NotFound("a"), Status::NotFound("a"));
  EXPECT_NE(Status::NotFound("a"), Status::NotFound("b"));
  EXPECT_NE(Status::NotFound("a"), Status::IOError("a"));
}

// Several errno values share one code: EACCES and EPERM both mean permission denied, and ENOSPC,
// EFBIG and EMFILE all mean a resource ran out. The message still tells them apart through the
// strerror text.
TEST(StatusTest, ErrnoStatusNamesTheCallAndTheReason) {
  struct Row {
    int err;
    StatusCode code;
  } rows[] = {
      {ENOENT, StatusCode::kNotFound},           {EACCES, StatusCode::kPermissionDenied},
      {EPERM, StatusCode::kPermissionDenied},    {EEXIST, StatusCode::kAlreadyExists},
      {ENOSPC, StatusCode::kResourceExhausted},  {EFBIG, StatusCode::kResourceExhausted},
      {EMFILE, StatusCode::kResourceExhausted},  {EIO, StatusCode::kIOError},
      {EISDIR, StatusCode::kIOError},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::strerror(r.err));
    const Status s = ErrnoStatus("open /tmp/x", r.err);
    EXPECT_EQ(s.code(), r.code);
    // The text the outbox and the spool wrote before they returned a Status.
    EXPECT_EQ(s.message(), std::string("open /tmp/x: ") + std::strerror(r.err));
  }
}

TEST(StatusTest, ResultHoldsAValueOrWhyNot) {
  Result<std::string> value = std::string("text");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.status().ok());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4u);

  Result<std::string> none = Status::NotFound("no such file");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.status(), Status::NotFound("no such file"));

  // A move-only value moves out.
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned.ok());
  // Moving the Result makes the dereference yield an rvalue, which a unique_ptr needs because it
  // cannot be copied.
  std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace orvane::internal
