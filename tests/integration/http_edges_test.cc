// The HTTP server's edges against strangers, over loopback: request heads
// that never end (each bounded, and all of them together), Transfer-Encodings
// that would let a body pass for a second request, redirects that would lead
// a browser to another host, and requests a web page makes a browser send.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/http_client.h"

namespace orvane::internal {
namespace {

using orvane::testing::HttpClient;
using orvane::testing::HttpReply;
using orvane::testing::ReadResult;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPrompt = seconds(10);

// The resident memory of this process, in bytes (0 when unknown).
std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A head that never ends: the request line and fields of `size` bytes in
// all, without the blank line.
std::string EndlessHead(std::size_t size) {
  std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
  head.resize(size - 2, 'p');
  return head + "\r\n";
}

// What the server logs, and the handler calls it saw.
class Witness {
 public:
  std::function<void(std::string_view)> Logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> LinesWith(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) found.push_back(l);
    }
    return found;
  }
  void Called(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> calls_;
};

class HttpEdgesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // A server on `address` with "/echo" (answers "<method> <body>") and
  // "/run", which notes each call.
  void StartServer(HttpServerConfig config = {}, std::string address = "127.0.0.1:0") {
    config.address = std::move(address);
    config.log_error = witness_.Logger();
    auto handler = [this](ReplyWriter& w, const RouteRequest& r) {
      witness_.Called(r.method + " " + r.target + " " + r.body);
      w.Write(r.method + " " + r.body);
    };
    config.routes["/echo"] = handler;
    config.routes["/run"] = handler;
    server_ = std::make_unique<HttpServer>(std::move(config));
    std::error_code ec = server_->Start();
    ASSERT_FALSE(ec) << ec.message();
  }
  std::unique_ptr<HttpClient> Connect(std::string host = "127.0.0.1") {
    auto client = std::make_unique<HttpClient>(kPrompt);
    EXPECT_TRUE(client->Connect(server_->port(), host)) << client->error();
    return client;
  }
  // Waits until the unfinished heads hold `bytes`; false on time-out.
  bool WaitHeadBytes(std::size_t bytes) {
    const auto until = Clock::now() + kPrompt;
    while (server_->TEST_HeadBytes() != bytes) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

  Witness witness_;
  std::unique_ptr<HttpServer> server_;
};

// ---------------------------------------------------------------- heads

// Strangers' heads that never end pin no memory: each is cut at 64 KiB with
// a 431 and a close, before the next stranger comes.
TEST_F(HttpEdgesTest, HeadsThatNeverEndAreClosedAndPinNoMemory) {
  struct Row {
    const char* name;
    int connections;
    std::size_t head_bytes;
  } rows[] = {
      {"200 heads of 200 KB", 200, 200'000},
      {"20 heads of 1 MB", 20, 1'000'000},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = EndlessHead(row.head_bytes);
    const std::size_t before = ResidentBytes();
    ASSERT_GT(before, 0u);
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < row.connections; ++i) {
      clients.push_back(Connect());
      // The server may close before all is sent: that is the point.
      clients.back()->SendRaw(head);
    }
    // Measured with every stranger's connection still open on our side:
    // what the server held of their heads would show now.
    const std::size_t after = ResidentBytes();
    const std::size_t grown = after > before ? after - before : 0;
    EXPECT_LT(grown, std::size_t{24} << 20) << "resident memory grew by " << grown << " bytes";
    // Each got a 431 and a close (or the close alone, when its unsent rest
    // reset the connection first).
    const auto until = Clock::now() + kPrompt;
    for (auto& client : clients) {
      const auto left = std::max<Clock::duration>(until - Clock::now(), milliseconds(1));
      HttpReply reply = client->ReadReply(std::chrono::duration_cast<milliseconds>(left));
      if (reply.result == ReadResult::kReply) {
        EXPECT_EQ(reply.status, 431) << reply.Describe();
        reply = client->ReadReply(std::chrono::duration_cast<milliseconds>(left));
      }
      EXPECT_TRUE(reply.result == ReadResult::kClosed || reply.result == ReadResult::kBroken)
          << reply.Describe();
    }
  }
  EXPECT_EQ(server_->TEST_HeadBytes(), 0u);
  EXPECT_TRUE(witness_.calls().empty());
  // Told, but not once per connection.
  const auto told = witness_.LinesWith("a request head passed 65536 bytes");
  EXPECT_GE(told.size(), 1u);
  EXPECT_LE(told.size(), 3u);
}

// Heads below the limit on their own hold at most max_head_bytes together:
// past it the heads that began first are closed, the newest kept, and a
// request that comes whole is served meanwhile.
TEST_F(HttpEdgesTest, PastTheBoundOnAllHeadsTheOldestAreClosed) {
  struct Row {
    const char* name;
    std::size_t bound;
    std::size_t head_bytes;
    int connections;
  } rows[] = {
      {"2 MiB, heads of 60 KiB", 2u << 20, 60u << 10, 100},
      {"256 KiB, heads of 1000 bytes", 256u << 10, 1000, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServerConfig config;
    config.max_head_bytes = row.bound;
    StartServer(std::move(config));
    const std::string head = EndlessHead(row.head_bytes);
    const int kept = static_cast<int>(row.bound / head.size());
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < row.connections; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      clients.push_back(Connect());
      ASSERT_TRUE(clients.back()->SendRaw(head)) << clients.back()->error();
      // One at a time, so that the order in which heads began is known:
      // until the bound, each head is held whole; past it, each new head
      // closes the oldest one still open.
      if (i < kept) {
        ASSERT_TRUE(WaitHeadBytes((i + 1) * head.size()));
      } else {
        ASSERT_EQ(clients[i - kept]->ReadReply().result, ReadResult::kClosed);
      }
    }
    // Served meanwhile.
    HttpReply served = Connect()->RoundTrip({.method = "POST", .target = "/echo", .body = "x"});
    EXPECT_EQ(served.body, "POST x") << served.Describe();
    // The newest are still open: finishing its head makes each a request.
    for (int i = row.connections - kept; i < row.connections; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      ASSERT_TRUE(clients[i]->SendRaw("\r\n"));
      HttpReply reply = clients[i]->ReadReply();
      EXPECT_EQ(reply.body, "POST ") << reply.Describe();
    }
    EXPECT_EQ(server_->TEST_HeadBytes(), 0u);
    const auto told = witness_.LinesWith("request heads still arriving held more than");
    EXPECT_GE(told.size(), 1u);
    EXPECT_LE(told.size(), 3u);  // once per episode, not per close
    server_->Stop();
    server_.reset();
  }
}

// ---------------------------------------------------------------- framing

// A body framed by anything but one "chunked" would be read as no body at
// all, and its bytes as the next request: such a request is refused whole
// and the connection closed, so the smuggled request never runs.
TEST_F(HttpEdgesTest, TransferEncodingsOtherThanChunkedAreRefused) {
  const std::string smuggled = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12\r\n\r\n"
                               "{\"jobId\":55}";
  auto with_coding = [&](std::string fields) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n" + smuggled;
  };
  struct Row {
    const char* name;
    std::string fields;
  } rows[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(with_coding(row.fields)));
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.Header("Connection"), "close");
    EXPECT_EQ(client->ReadReply().result, ReadResult::kClosed);  // no second reply
  }
  EXPECT_TRUE(witness_.calls().empty());
  EXPECT_FALSE(witness_.LinesWith("Transfer-Encoding \"xchunked\"").empty());

  // One "chunked", in any case, is the body's framing.
  auto client = Connect();
  HttpReply reply = client->RoundTrip(
      {.method = "POST",
       .target = "/echo",
       .headers = {{"Transfer-Encoding", "ChunKed"}},
       .body = "5\r\nhello\r\n0\r\n\r\n"});
  EXPECT_EQ(reply.body, "POST hello") << reply.Describe();
}

// ---------------------------------------------------------------- redirects

// A cleaned path is sent back as a Location a browser resolves on this host
// only: a backslash reads as a slash to browsers, so "/\host" is "//host".
TEST_F(HttpEdgesTest, RedirectsNeverLeadToAnotherHost) {
  struct Row {
    const char* target;
    const char* location;
    bool may_refuse = false;  // a byte the parser may refuse outright (400): safe too
  } rows[] = {
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"/./\\\\evil.example", "/%5C%5Cevil.example"},
      {"/\\/evil.example/..", "/%5C"},
      {"//evil.example/", "/evil.example/"},
      {"/.//evil.example", "/evil.example"},
      {"/a/../run?to=\\x", "/run?to=%5Cx"},
      {"/a/./b\x7f", "/a/b%7F", true},
      {"/a/./b\xc3\xa9", "/a/b%C3%A9", true},
  };
  StartServer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    HttpReply reply = Connect()->RoundTrip({.method = "GET", .target = row.target});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    if (row.may_refuse && reply.status == 400) continue;
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("Location"), row.location);
    EXPECT_NE(reply.Header("Location").substr(0, 2), "//");
  }
  EXPECT_TRUE(witness_.calls().empty());
}

// ---------------------------------------------------------------- callers

// What a cross-site page (a form, a no-cors fetch) or a page under a name
// rebound to 127.0.0.1 makes a browser send is refused before anything runs;
// the admin and our clients, which send no Origin, pass.
TEST_F(HttpEdgesTest, RequestsFromWebPagesAreRefusedOnLoopback) {
  struct Row {
    const char* name;
    orvane::testing::HeaderList headers;
    int status;
  };
  HttpServerConfig config;
  config.callers.allowed_origins = {"https://Ops.Example"};
  StartServer(std::move(config));
  const std::string port = std::to_string(server_->port());
  const Row rows[] = {
      {"no Origin, our Host", {}, 200},
      {"no Host at all (HTTP/1.0 tools)", {{"Host", ""}}, 200},
      {"cross-site no-cors POST",
       {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       403},
      {"Origin null (a sandboxed page)", {{"Origin", "null"}}, 403},
      {"Origin of this very server", {{"Origin", "http://127.0.0.1:" + port}}, 403},
      {"an allowed Origin, in another case", {{"Origin", "https://ops.example"}}, 200},
      {"rebound name", {{"Host", "evil.example:" + port}}, 403},
      {"rebound name without a port", {{"Host", "evil.example"}}, 403},
      {"localhost with the port", {{"Host", "localhost:" + port}}, 200},
      {"LOCALHOST", {{"Host", "LOCALHOST"}}, 200},
      {"127.0.0.1 with the port", {{"Host", "127.0.0.1:" + port}}, 200},
      {"[::1] with the port", {{"Host", "[::1]:" + port}}, 200},
      {"[::1]", {{"Host", "[::1]"}}, 200},
      {"127.0.0.1 with another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"localhost. (another name)", {{"Host", "localhost.:" + port}}, 403},
      {"127.0.0.1.evil.example", {{"Host", "127.0.0.1.evil.example"}}, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* target : {"/run", "/nowhere", "/a/../run"}) {
      SCOPED_TRACE(target);
      orvane::testing::HeaderList headers = row.headers;
      std::string request = "POST " + std::string(target) + " HTTP/1.1\r\n";
      bool has_host = false;
      for (const auto& [name, value] : headers) {
        if (name == "Host") {
          has_host = true;
          if (value.empty()) continue;
        }
        request += name + ": " + value + "\r\n";
      }
      if (!has_host) request += "Host: 127.0.0.1\r\n";
      request += "Content-Length: 12\r\n\r\n{\"jobId\":55}";
      auto client = Connect();
      ASSERT_TRUE(client->SendRaw(request));
      HttpReply reply = client->ReadReply();
      ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
      if (row.status == 403) {
        EXPECT_EQ(reply.status, 403) << reply.Describe();
        EXPECT_EQ(reply.body.rfind("403 Forbidden: ", 0), 0u) << reply.body;
      } else {
        EXPECT_NE(reply.status, 403) << reply.Describe();
      }
    }
  }
  std::size_t run_calls = 0;
  for (const Row& row : rows) run_calls += row.status == 200 ? 1 : 0;
  EXPECT_EQ(witness_.calls().size(), run_calls);  // only "/run" of the passing rows
  EXPECT_FALSE(witness_.LinesWith("with 403: Origin \"http://evil.example\"").empty());
}

// Off loopback only the Origin counts; a server may keep the rule to some
// paths (as the development admin does for the calls executors make).
TEST_F(HttpEdgesTest, TheHostCountsOnLoopbackOnlyAndTheRuleKeepsToItsPaths) {
  struct Row {
    const char* name;
    std::string address;
    bool scoped;  // the rule applies to "/run" only
    std::string target;
    orvane::testing::HeaderList headers;
    int status;
  } rows[] = {
      {"every interface, foreign Host", "0.0.0.0:0", false, "/echo", {{"Host", "evil.example"}},
       200},
      {"every interface, foreign Origin", "0.0.0.0:0", false, "/echo",
       {{"Origin", "http://evil.example"}}, 403},
      {"listen name localhost, Host localhost", "localhost:0", false, "/echo",
       {{"Host", "localhost"}}, 200},
      {"scoped, another path", "127.0.0.1:0", true, "/echo",
       {{"Origin", "http://evil.example"}, {"Host", "evil.example"}}, 200},
      {"scoped, its path", "127.0.0.1:0", true, "/run", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServerConfig config;
    if (row.scoped) config.callers.applies_to = [](std::string_view path) { return path == "/run"; };
    StartServer(std::move(config), row.address);
    HttpReply reply = Connect()->RoundTrip({.method = "POST", .target = row.target, .headers = row.headers});
    EXPECT_EQ(reply.status, row.status) << reply.Describe();
    server_->Stop();
    server_.reset();
  }
}

}  // namespace
}  // namespace orvane::internal
