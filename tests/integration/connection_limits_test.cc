// The bounds on what clients may hold of the server: a number of open
// connections, past which new ones are closed at once (told once per
// episode), and time limits for a head on a new or kept connection and for
// each part of a body. And the executor under a low descriptor limit: idle
// connections fill the bound, runs are still accepted, logged and reported.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/descriptors.h"
#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "support/sync.h"

namespace orvane::testing {
namespace {

using internal::HttpServer;
using internal::HttpServerConfig;
using internal::ReplyWriter;
using internal::RouteRequest;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpServer> Serve(HttpServerConfig config) {
    config.address = "127.0.0.1:0";
    config.fallback = [this](ReplyWriter& w, const RouteRequest& r) {
      {
        std::scoped_lock lock(mu_);
        body_errors_.push_back(r.body_error);
      }
      w.Write("ok");
    };
    config.log_error = [this](std::string_view m) {
      std::scoped_lock lock(mu_);
      errors_.emplace_back(m);
    };
    auto server = std::make_unique<HttpServer>(std::move(config));
    EXPECT_FALSE(server->Start());
    return server;
  }
  std::vector<std::string> Errors() {
    std::scoped_lock lock(mu_);
    return errors_;
  }
  std::vector<std::string> BodyErrors() {
    std::scoped_lock lock(mu_);
    return body_errors_;
  }
  // The body errors once more than `before` have come (or the wait gave
  // up): the client sees the close as the timer shuts the socket, and the
  // handler runs right after, on the server's lane.
  std::vector<std::string> BodyErrorsPast(std::size_t before) {
    WaitUntil([&] { return BodyErrors().size() != before; });
    return BodyErrors();
  }
  static HttpReply Get(HttpClient& client) { return client.RoundTrip({.target = "/x"}); }

  std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<std::string> body_errors_;
};

TEST_F(ConnectionLimitsTest, PastTheBoundNewConnectionsCloseAtOnceToldOncePerEpisode) {
  HttpServerConfig config;
  config.max_connections = 3;
  auto server = Serve(std::move(config));
  // Three kept connections, each served once: the server is at its bound.
  std::vector<std::unique_ptr<HttpClient>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<HttpClient>());
    ASSERT_TRUE(kept.back()->Connect(server->port()));
    ASSERT_EQ(Get(*kept.back()).status, 200);
  }
  for (int i = 0; i < 3; ++i) {
    HttpClient extra(seconds(10));
    ASSERT_TRUE(extra.Connect(server->port()));
    const auto start = Clock::now();
    HttpReply reply = Get(extra);
    EXPECT_EQ(reply.result, ReadResult::kClosed) << reply.Describe();
    EXPECT_LT(Clock::now() - start, seconds(5));
  }
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find("3 connections"), std::string::npos) << Errors()[0];

  // The kept ones are still served; once they go, new ones are again.
  for (auto& client : kept) EXPECT_EQ(Get(*client).status, 200);
  kept.clear();
  EXPECT_TRUE(WaitUntil([&] {
    HttpClient again;
    return again.Connect(server->port()) && Get(again).status == 200;
  }, kPatience, milliseconds(20)));
}

TEST_F(ConnectionLimitsTest, HeadsAndBodiesThatDoNotComeInTimeCloseTheConnection) {
  HttpServerConfig config;
  config.head_timeout = milliseconds(300);
  config.idle_timeout = milliseconds(500);
  config.body_timeout = milliseconds(300);
  auto server = Serve(std::move(config));
  struct Case {
    const char* name;
    std::string first;  // sent on connecting ("" none); served when it is a whole request
    std::string then;   // sent after that ("" none): a part that never completes
    milliseconds limit;
    bool handled;       // the handler ran (with a body error)
  } cases[] = {
      {"new connection, nothing sent", "", "", milliseconds(300), false},
      {"new connection, half a head", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", "", milliseconds(300),
       false},
      {"kept connection, idle", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "", milliseconds(500),
       false},
      {"body stops part way", "", "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab",
       milliseconds(300), true},
  };
  for (const Case& c : cases) {
    HttpClient client(seconds(15));
    ASSERT_TRUE(client.Connect(server->port())) << c.name;
    if (!c.first.empty()) {
      ASSERT_TRUE(client.SendRaw(c.first)) << c.name;
      if (c.first.find("\r\n\r\n") != std::string::npos) {
        ASSERT_EQ(client.ReadReply().status, 200) << c.name;
      }
    }
    const std::size_t handled_before = BodyErrors().size();
    const auto start = Clock::now();
    if (!c.then.empty()) {
      ASSERT_TRUE(client.SendRaw(c.then)) << c.name;
    }
    HttpReply reply = client.ReadReply();
    const auto took = Clock::now() - start;
    // Closed without a reply (or the reply to a body error, already broken).
    EXPECT_NE(reply.result, ReadResult::kTimeout) << c.name << ": " << reply.Describe();
    EXPECT_GE(took, c.limit - milliseconds(50)) << c.name;
    EXPECT_LT(took, seconds(10)) << c.name;
    std::vector<std::string> errors = c.handled ? BodyErrorsPast(handled_before) : BodyErrors();
    if (c.handled) {
      ASSERT_EQ(errors.size(), handled_before + 1) << c.name;
      EXPECT_FALSE(errors.back().empty()) << c.name;
    } else {
      EXPECT_EQ(errors.size(), handled_before) << c.name;
    }
  }
  // A client that keeps within the limits sees no change: a body sent in
  // parts, each well within the limit, all of them past it.
  constexpr auto kSteadyGap = milliseconds(150);
  HttpClient steady;
  ASSERT_TRUE(steady.Connect(server->port()));
  ASSERT_TRUE(steady.SendRaw("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 6\r\n\r\n"));
  for (const char* part : {"ab", "cd", "ef"}) {
    std::this_thread::sleep_for(kSteadyGap);
    ASSERT_TRUE(steady.SendRaw(part));
  }
  EXPECT_EQ(steady.ReadReply().status, 200);
  EXPECT_EQ(BodyErrors().back(), "");
}

// The timer of a connection is not set again for every limit: a later
// limit is checked when the earlier wait ends. A limit that comes sooner
// than the wait under way must still hold: a kept connection waits on its
// long idle limit when a body stalls, and the short body limit closes it.
// And a connection whose requests keep coming is never cut by a limit of
// an earlier request.
TEST_F(ConnectionLimitsTest, AShorterLimitHoldsWhileALongerOneIsWaitedOn) {
  HttpServerConfig config;
  config.head_timeout = milliseconds(200);
  config.idle_timeout = seconds(20);
  config.body_timeout = milliseconds(300);
  auto server = Serve(std::move(config));
  HttpClient client(seconds(30));
  ASSERT_TRUE(client.Connect(server->port()));
  // Requests for longer than the head limit of the new connection, a pause
  // (kRequestGap, within the head limit) between them: each one's limit
  // replaces the last.
  constexpr auto kRequestGap = milliseconds(50);
  const auto busy_until = Clock::now() + milliseconds(600);
  while (Clock::now() < busy_until) {
    ASSERT_TRUE(client.SendRaw("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_EQ(client.ReadReply().status, 200);
    std::this_thread::sleep_for(kRequestGap);
  }
  // Now only the idle limit, 20 s away, is waited on.
  const std::size_t handled_before = BodyErrors().size();
  const auto start = Clock::now();
  ASSERT_TRUE(client.SendRaw("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab"));
  HttpReply reply = client.ReadReply();
  const auto took = Clock::now() - start;
  EXPECT_NE(reply.result, ReadResult::kTimeout) << reply.Describe();
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, seconds(5)) << "the body limit waited for the idle limit";
  std::vector<std::string> errors = BodyErrorsPast(handled_before);
  ASSERT_EQ(errors.size(), handled_before + 1);
  EXPECT_FALSE(errors.back().empty());
}

// The descriptor limit is lowered for this test's process only (each test
// runs in a process of its own); the idle connections come from a child
// process, so that only the server's ends count here.
class LowDescriptorLimitTest : public ExecutorFixture {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (served_) served_->TEST_Stop();
    if (runner_.joinable()) runner_.join();
    ExecutorFixture::TearDown();
    if (saved_.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Opens `n` connections to `port` in a child process, which keeps them
  // until killed; returns once they are open (or refused and closed). The
  // executor's threads run while this process forks, so the child makes
  // system calls only: an allocation could wait forever on a lock one of
  // them held at the fork.
  void FillFromChild(uint16_t port, int n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    const rlimit more = saved_;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::setrlimit(RLIMIT_NOFILE, &more);
      for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds the connect
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::close(fd);
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }

  rlimit saved_{};
  pid_t child_ = -1;
  std::thread runner_;
  std::shared_ptr<internal::executor> served_;
};

TEST_F(LowDescriptorLimitTest, RunsAreAcceptedAndReportedWhileIdleConnectionsFillTheRest) {
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
  rlimit low = saved_;
  low.rlim_cur = 256;  // the bound derived from it: 256 - 64 - 64 = 128
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(internal::DefaultConnectionBound(), 128u);

  const std::string logs = ::testing::TempDir() + "orvane-low-fd-logs-" + std::to_string(::getpid());
  auto e = Make({LogDir(logs)});
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string("done"); });
  served_ = e;
  runner_ = std::thread([e] { e->Run(); });
  const uint16_t port = e->TEST_WaitServing(seconds(10));
  ASSERT_NE(port, 0);

  // The admin's connection, kept; then far more idle ones than the bound.
  HttpClient admin_side;
  ASSERT_TRUE(admin_side.Connect(port));
  FillFromChild(port, 400);
  // The server has taken them all from the backlog (and closed those past
  // its bound).
  ASSERT_TRUE(WaitUntil([&] { return AcceptBacklogOn(port) == 0; }));

  constexpr int kRuns = 20;
  for (int job = 1; job <= kRuns; ++job) {
    ClientRequest run{.method = "POST",
                      .target = "/run",
                      .body = RunBody{.job = job, .handler = "t", .log_id = job,
                                      .log_date_time = 1}
                                  .Json()};
    HttpReply reply = admin_side.RoundTrip(run);
    ASSERT_EQ(reply.status, 200) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
  }
  ASSERT_TRUE(admin_->WaitForRequests("/api/callback", kRuns, seconds(20)));
  for (const RecordedRequest& callback : Callbacks()) {
    EXPECT_NE(callback.body.find(R"("code":200)"), std::string::npos) << callback.body;
  }
  std::error_code ignored;
  std::filesystem::remove_all(logs, ignored);
}

}  // namespace
}  // namespace orvane::testing
