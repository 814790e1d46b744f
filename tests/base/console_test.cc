#include "base/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/log.h"
#include "base/byte_list.h"

namespace orvane::internal {
namespace {

// Points standard output at a pipe (drained by a thread reading in small,
// slow gulps, so that long writes are split by the kernel) or at a file, and
// gives back what was written.
class StdoutTo {
 public:
  explicit StdoutTo(bool pipe) : pipe_(pipe) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (pipe_) {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[1]);
      reader_ = std::thread([this, in = fds[0]] {
        char buf[512];
        ssize_t n;
        int gulps = 0;
        while ((n = ::read(in, buf, sizeof buf)) > 0) {
          got_.append(buf, static_cast<size_t>(n));
          if (++gulps % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(in);
      });
    } else {
      path_ = std::filesystem::temp_directory_path() /
              ("orvane-console-" + std::to_string(::getpid()));
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      ::dup2(fd, STDOUT_FILENO);
      ::close(fd);
    }
  }
  // Restores standard output and returns everything written meanwhile.
  std::string Take() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (pipe_) {
      reader_.join();
      return got_;
    }
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::filesystem::remove(path_);
    return all.str();
  }

 private:
  bool pipe_;
  int saved_ = -1;
  std::thread reader_;
  std::string got_;
  std::filesystem::path path_;
};

// Threads print lines of their own letter, every seventh one far longer
// than a pipe keeps whole, some as plain lines and some as the byte-list
// line of a body; every line must come out whole.
TEST(ConsoleTest, LinesFromManyThreadsStayWhole) {
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    constexpr int kThreads = 4, kLines = 150;
    StdoutTo out(pipe);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const char letter = static_cast<char>('a' + t);
        for (int i = 0; i < kLines; ++i) {
          const size_t len = i % 7 == 0 ? 100'000 : 40 + i;
          if (i % 2 == 0) {
            PrintLine(std::string(1, letter) + std::to_string(i) + ":" + std::string(len, letter));
          } else {
            PrintByteListLine(std::string(1, letter) + std::to_string(i) + ":",
                              std::string(len / 4, letter));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    const std::string all = out.Take();

    std::map<std::string, int> seen;
    std::istringstream lines(all);
    std::string line;
    int bad = 0;
    while (std::getline(lines, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos || colon < 2) {
        ++bad;
        continue;
      }
      const char letter = line[0];
      const int i = std::stoi(line.substr(1, colon - 1));
      const size_t len = i % 7 == 0 ? 100'000 : 40 + i;
      const std::string want =
          i % 2 == 0 ? std::string(len, letter) : ByteList(std::string(len / 4, letter));
      if (line.compare(colon + 1, std::string::npos, want) != 0) {
        ++bad;
        continue;
      }
      ++seen[line.substr(0, colon)];
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key;
  }
}

// What the application printed through stdio and did not flush comes out
// before a line of ours, on the same line when it held no newline.
TEST(ConsoleTest, UnflushedStdioComesFirst) {
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    StdoutTo out(pipe);
    std::fputs("app: ", stdout);
    PrintLine("ours");
    std::fputs("app again\n", stdout);
    PrintByteListLine("bytes ", "{}");
    PrintByteListLine("long ", std::string(5000, 'x'));
    const std::string got = out.Take();
    const std::string want =
        "app: ours\napp again\nbytes [123 125]\nlong " + ByteList(std::string(5000, 'x')) + "\n";
    EXPECT_TRUE(got == want) << got.substr(0, 60) << "... (" << got.size() << " bytes)";
  }
}

// An application thread that holds the stream's lock (to print several
// pieces as one) may print lines of ours meanwhile, short and long, while
// another thread waits to print a long line.
TEST(ConsoleTest, AThreadHoldingTheStreamsLockMayPrint) {
  StdoutTo out(false);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread app([&done] {
    flockfile(stdout);
    std::thread other([] { PrintLine(std::string(10'000, 'o')); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the other waits by now
    PrintLine("short");
    PrintLine(std::string(10'000, 'l'));
    funlockfile(stdout);
    other.join();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Standard output is stuck under the held lock: nothing more can be
    // printed or restored, so say so on standard error and end here.
    constexpr char kHung[] = "ConsoleTest.AThreadHoldingTheStreamsLockMayPrint: printing hung\n";
    (void)!::write(STDERR_FILENO, kHung, sizeof kHung - 1);
    std::_Exit(1);
  }
  app.join();
  const std::string all = out.Take();
  const std::string want =
      "short\n" + std::string(10'000, 'l') + "\n" + std::string(10'000, 'o') + "\n";
  EXPECT_TRUE(all == want) << all.substr(0, 40) << "... (" << all.size() << " bytes)";
}

}  // namespace
}  // namespace orvane::internal
