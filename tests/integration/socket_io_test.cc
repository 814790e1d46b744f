// Writes with a deadline over a socket pair: everything arrives in order
// when the reader keeps up, and a reader that stops costs the writer no
// more than the time left.
#include "http/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace orvane::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Reads from the peer until it closes or `n` bytes came.
  std::string ReadPeer(std::size_t n) {
    std::string got;
    char chunk[65536];
    while (got.size() < n) {
      const ssize_t r = ::read(fds_[1], chunk, sizeof chunk);
      if (r <= 0) break;
      got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
  }
  int writer() const { return fds_[0]; }

  int fds_[2] = {-1, -1};
};

TEST_F(SocketPairTest, EverythingArrivesInOrderWhenTheReaderKeepsUp) {
  // Far more than the socket buffers hold, so the writer waits for room.
  std::string body(8u << 20, 'b');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  const std::string head = "HEAD\r\n";
  std::string got;
  std::thread reader([&] { got = ReadPeer(head.size() + body.size()); });
  EXPECT_TRUE(SendBefore(writer(), head, body, Clock::now() + std::chrono::seconds(30)));
  reader.join();
  EXPECT_TRUE(got == head + body) << "got " << got.size() << " bytes";
}

TEST_F(SocketPairTest, AReaderThatStopsCostsNoMoreThanTheTimeLeft) {
  const std::string body(8u << 20, 'b');
  const auto start = Clock::now();
  EXPECT_FALSE(SendBefore(writer(), "head", body, start + milliseconds(200)));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));  // generous: a loaded machine

  // Past the deadline with the buffers still full: fails at once.
  const auto again = Clock::now();
  EXPECT_FALSE(SendBefore(writer(), "", "more", again - milliseconds(1)));
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(1));
}

TEST_F(SocketPairTest, APeerThatHasGoneFailsTheWriteWithoutASignal) {
  ::close(fds_[1]);
  fds_[1] = -1;
  // No SIGPIPE: the test would die of it.
  EXPECT_FALSE(SendBefore(writer(), "head", "body", Clock::now() + std::chrono::seconds(5)));
}

TEST_F(SocketPairTest, EmptyPartsAreFine) {
  EXPECT_TRUE(SendBefore(writer(), "", "", Clock::now()));
  EXPECT_TRUE(SendBefore(writer(), "only head", "", Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(SendBefore(writer(), "", "|only body", Clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(ReadPeer(19), "only head|only body");
}

}  // namespace
}  // namespace orvane::internal
