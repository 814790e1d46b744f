// What the HTTP server's threads are bounded by, and what it reports: the
// cap on extra lane threads, lingering closes that hold no thread, accept
// set-ups that fail without stopping the accepting, and a call per reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_lanes.h"
#include "http/http_server.h"
#include "support/http_client.h"
#include "support/sync.h"
#include "base/worker.h"

namespace orvane::internal {
namespace {

using orvane::testing::Gate;
using orvane::testing::HttpClient;
using orvane::testing::HttpReply;
using orvane::testing::ReadResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLongWait = seconds(20);
// How long the cap test shows that no thread is added: twenty of the
// watchdog's 20 ms ticks.
constexpr auto kWatchdogLooks = milliseconds(400);

// Threads of the worker pool running something: the lanes' threads, the
// watchdog, and lingering closes if they had threads of their own.
int BusyWorkers() { return static_cast<int>(WorkerThreads() - IdleWorkers()); }

// Collects what the server logs.
class Witness {
 public:
  std::function<void(std::string_view)> Logger(bool throws = false) {
    return [this, throws](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
      if (throws) throw std::runtime_error("logger fault");
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitLines(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongWait, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Counts the server's replies as on_reply reports them.
class ReplyLog {
 public:
  std::function<void(std::string_view, int)> Callback() {
    return [this](std::string_view path, int status) {
      {
        std::lock_guard lock(mu_);
        seen_.emplace_back(std::string(path), status);
      }
      cv_.notify_all();
      throw std::runtime_error("metrics fault");  // must change nothing
    };
  }
  std::vector<std::pair<std::string, int>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLongWait, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int>> seen_;
};

class HttpServerBoundsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();
    if (server_) server_->Stop();
  }
  void StartServer(HttpServerConfig config) {
    config.address = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(std::move(config));
    std::error_code ec = server_->Start();
    ASSERT_FALSE(ec) << ec.message();
  }
  std::unique_ptr<HttpClient> Connect() {
    auto client = std::make_unique<HttpClient>(kLongWait);
    EXPECT_TRUE(client->Connect(server_->port())) << client->error();
    return client;
  }

  // What the server's callbacks reach outlives the server: a lane may still
  // be inside one after the client has its reply.
  Witness witness_;
  Gate gate_;  // holds the blocked handlers
  ReplyLog replies_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerBoundsTest, BlockedHandlersPastTheCapAddNoThreads) {
  HttpServerConfig config;
  config.routes["/block"] = [this](ReplyWriter& writer, const RouteRequest&) {
    gate_.Pass();
    writer.Write("unblocked");
  };
  // The first handlers wait for as long as it takes to block the rest.
  config.write_timeout = seconds(120);
  config.log_error = witness_.Logger();
  StartServer(std::move(config));
  const int baseline = BusyWorkers();

  // Blocks one handler after another until a lane has all its extras and
  // the cap is logged.
  std::vector<std::unique_ptr<HttpClient>> clients;
  const int most = static_cast<int>(kMaxLanes) * (kMaxExtraPerLane + 1) + 8;
  while (witness_.lines().empty() && static_cast<int>(clients.size()) < most) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Send({.method = "POST", .target = "/block"}));
    // Until the handler is in, or the cap is logged.
    orvane::testing::WaitUntil([&] {
      return gate_.arrived() >= static_cast<int>(clients.size()) || !witness_.lines().empty();
    }, kLongWait);
  }
  ASSERT_EQ(witness_.lines().size(), 1u) << "no cap reached with " << clients.size()
                                         << " blocked handlers";
  EXPECT_NE(witness_.lines()[0].find("extra threads"), std::string::npos) << witness_.lines()[0];
  // More blocked requests: they wait for a thread. Another lane may still
  // take its last extras; after that, none is added. The pauses (kWatchdogLooks)
  // give the watchdog many looks at them.
  auto block_more = [&] {
    for (int i = 0; i < 10; ++i) {
      clients.push_back(Connect());
      ASSERT_TRUE(clients.back()->Send({.method = "POST", .target = "/block"}));
    }
    std::this_thread::sleep_for(kWatchdogLooks);
  };
  block_more();
  const int at_cap = BusyWorkers();
  EXPECT_LE(at_cap - baseline, kMaxExtraThreads);
  block_more();
  EXPECT_EQ(BusyWorkers(), at_cap);
  EXPECT_EQ(witness_.lines().size(), 1u);  // once per episode

  // Once the handlers return, every request is answered, the waiting ones too.
  gate_.Open();
  for (auto& client : clients) {
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, "unblocked");
  }
}

TEST_F(HttpServerBoundsTest, AThousandClosingConnectionsHoldNoWorkerThread) {
  StartServer(HttpServerConfig{});
  const int baseline = BusyWorkers();
  // Each gets a 404 and the server's FIN; the client keeps its end open, so
  // every connection lingers until its time runs out.
  constexpr int kConnections = 1000;
  std::vector<std::unique_ptr<HttpClient>> clients;
  int most = baseline;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(Connect());
    HttpReply reply = clients.back()->RoundTrip({.method = "GET", .target = "/nope"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    ASSERT_EQ(reply.status, 404);
    most = std::max(most, BusyWorkers());
  }
  // HTTP/1.0 closes after every reply, too.
  for (int i = 0; i < 50; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->SendRaw("GET /nope HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(clients.back()->ReadReply().result, ReadResult::kReply);
    most = std::max(most, BusyWorkers());
  }
  // A step slow on a loaded machine may earn its lane an extra thread, never
  // one per connection.
  EXPECT_LE(most - baseline, 16) << "busy workers rose from " << baseline << " to " << most;
  // And the lingering ones do end: the server stops at once.
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

TEST_F(HttpServerBoundsTest, AFailedConnectionSetUpIsLoggedAndAcceptingGoesOn) {
  HttpServerConfig config;
  config.routes["/run"] = [](ReplyWriter& writer, const RouteRequest&) { writer.Write("ok"); };
  config.log_error = witness_.Logger(/*throws=*/true);
  StartServer(std::move(config));
  server_->TEST_FailConnectionSetups(3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto client = Connect();
    ASSERT_TRUE(client->Send({.method = "POST", .target = "/run"}));
    EXPECT_EQ(client->ReadReply().result, ReadResult::kClosed);
  }
  ASSERT_TRUE(witness_.WaitLines(3));
  for (const std::string& line : witness_.lines()) {
    EXPECT_NE(line.find("could not be set up"), std::string::npos) << line;
  }
  for (int i = 0; i < 3; ++i) {
    auto client = Connect();
    HttpReply reply = client->RoundTrip({.method = "POST", .target = "/run"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, "ok");
  }
  EXPECT_EQ(witness_.lines().size(), 3u);
}

TEST_F(HttpServerBoundsTest, EveryReplySentIsReportedOnceWithItsPathAndStatus) {
  ReplyLog& replies = replies_;
  HttpServerConfig config;
  config.routes["/run"] = [](ReplyWriter& writer, const RouteRequest&) { writer.Write("ok"); };
  config.routes["/quiet"] = [](ReplyWriter&, const RouteRequest&) {};
  config.routes["/throw"] = [](ReplyWriter& writer, const RouteRequest&) {
    writer.Write("sent");
    throw std::runtime_error("after the reply");
  };
  config.guard = [](const RouteRequest& head) -> std::optional<std::string> {
    if (head.access_token == "bad") return "refused";
    return std::nullopt;
  };
  config.on_reply = replies.Callback();
  StartServer(std::move(config));

  struct Row {
    std::string request;
    int status;  // what the client sees
    std::pair<std::string, int> reported;
  } rows[] = {
      {"POST /run?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, {"/run", 200}},
      {"GET /quiet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, {"/quiet", 200}},
      {"GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, {"/throw", 200}},
      {"GET /a/../run HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301, {"/a/../run", 301}},
      {"GET /nope HTTP/1.0\r\n\r\n", 404, {"/nope", 404}},
      {"POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: bad\r\n\r\n", 200, {"/run", 200}},
      {"NOT A REQUEST\r\n\r\n", 400, {"", 400}},
      {"GET /run HTTP/1.1\r\nX: " + std::string(1100000, 'x') + "\r\n\r\n", 431, {"", 431}},
  };
  std::size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 40));
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(row.request));
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, row.status);
    auto seen = replies.WaitFor(++n);
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back(), row.reported);
  }
  // A client that goes away before its head is whole gets no reply, and so
  // no report; the next one is reported in its turn.
  {
    auto gone = Connect();
    ASSERT_TRUE(gone->SendRaw("POST /run HTTP/1.1\r\nHo"));
  }
  auto client = Connect();
  EXPECT_EQ(client->RoundTrip({.method = "POST", .target = "/run"}).body, "ok");
  auto seen = replies.WaitFor(n + 1);
  ASSERT_EQ(seen.size(), n + 1);
  EXPECT_EQ(seen.back(), std::make_pair(std::string("/run"), 200));
  // The callback may still be returning (it told the client's reply before
  // it ended): the server stops before `replies` goes.
  server_->Stop();
}

TEST_F(HttpServerBoundsTest, FallbackServesUnroutedPathsAndCleaningCanBeOff) {
  HttpServerConfig config;
  config.clean_paths = false;
  config.fallback = [](ReplyWriter& writer, const RouteRequest& request) {
    writer.Write("fallback " + request.target);
  };
  StartServer(std::move(config));
  auto client = Connect();
  for (const char* target : {"/metrics", "//x/../y?z"}) {
    HttpReply reply = client->RoundTrip({.method = "GET", .target = target});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string("fallback ") + target);
  }
}

}  // namespace
}  // namespace orvane::internal
