// Loopback tests of the HTTP server with stub handlers: routing, redirects,
// the guard, bodies and their errors, keep-alive, the write limit, and that a
// slow connection never holds up another one.
#include "http/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/sync.h"

namespace orvane::internal {
namespace {

using orvane::testing::ClientRequest;
using orvane::testing::Gate;
using orvane::testing::HttpClient;
using orvane::testing::HttpReply;
using orvane::testing::ReadResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Handler replies, guard refusals and the 404 share this type; only the HTML body of a redirected
// GET is sent with another one.
constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr char kNotFound[] = "404 page not found\n";
// An upper bound for waits that end on an event, so a passing test does not spend it.
constexpr auto kLongWait = seconds(10);
// The write limit of the write limit test, and a wait past it (in a handler,
// or before the client sends or reads): the limit is checked when the reply
// is written, so no event tells that it has passed; a sleep never ends
// early, and a load only makes it longer.
constexpr auto kWriteLimit = milliseconds(300);
// 600 ms against a limit of 300 ms. Because it is derived from kWriteLimit, changing the limit
// keeps every wait past it.
constexpr auto kPastTheLimit = 2 * kWriteLimit;

// Records every request that reaches a handler.
class Recorder {
 public:
  // A handler that records the request and replies
  // "<name>|<method>|<target>|<body>|<body_error>".
  RouteHandler Handler(std::string name) {
    // Captures `this`, so the recorder must outlive the server whose config holds the handler. The
    // name is copied into the closure.
    return [this, name](ReplyWriter& writer, const RouteRequest& request) {
      {
        // The request is stored before the reply is written. A client that has its reply can
        // therefore rely on count() and calls() to include its own request, and the tests read
        // them without further waiting. The lock is dropped before the write, so a slow client
        // cannot hold up other handlers here.
        std::lock_guard lock(mu_);
        calls_.push_back(request);
      }
      cv_.notify_all();
      writer.Write(Expected(name, request));
    };
  }

  // The error comes last, so the reply to a request whose body was read without trouble ends in a
  // bare "|": POST /run with body "hello" gives "run|POST|/run|hello|".
  static std::string Expected(const std::string& name, const RouteRequest& request) {
    return name + "|" + request.method + "|" + request.target + "|" + request.body + "|" +
           request.body_error;
  }

  // Returns a copy taken under the lock, because server threads may append while the test looks at
  // the result.
  std::vector<RouteRequest> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::size_t count() { return calls().size(); }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongWait, [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RouteRequest> calls_;
};

// Each test takes Config(), changes what it needs and passes it to StartServer, then talks to the
// server through clients from Connect. ExpectClosed and ExpectOpen settle how a connection was
// left after a reply, which is where most framing mistakes would show.
class HttpServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate_.Open();  // never leave Stop waiting for a held handler
    // Null when a test ends before it started a server. A test may also have called Stop itself,
    // so a second call has to be harmless.
    if (server_) server_->Stop();
  }

  // Routes "/run", "/kill" and "/log" to recording handlers.
  HttpServerConfig Config() {
    HttpServerConfig config;
    // Port 0 lets the system choose a free port, so tests can run side by side. The real one is
    // known from port() once Start has returned.
    config.address = "127.0.0.1:0";
    for (const char* path : {"/run", "/kill", "/log"}) {
      // The handler's name is the path without its slash, so replies from "/run" begin with
      // "run|".
      config.routes[path] = recorder_.Handler(std::string(path).substr(1));
    }
    return config;
  }

  // Starts a server with `config` on a free port of 127.0.0.1.
  void StartServer(HttpServerConfig config) {
    server_ = std::make_unique<HttpServer>(std::move(config));
    std::error_code ec = server_->Start();
    // A fatal assertion in a helper returns from the helper only. The calling test goes on, and
    // its later steps fail as well.
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_NE(server_->port(), 0);
  }

  // A client connected to the server.
  std::unique_ptr<HttpClient> Connect() {
    auto client = std::make_unique<HttpClient>();
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void. The
    // client is returned even when it could not connect.
    EXPECT_TRUE(client->Connect(server_->port())) << client->error();
    return client;
  }

  // Checks that the server closes `client`'s connection without a further reply.
  static void ExpectClosed(HttpClient& client) {
    // kClosed means the connection ended with no byte of a reply. A reply that was cut short would
    // be kBroken and fail here.
    HttpReply reply = client.ReadReply();
    EXPECT_EQ(reply.result, ReadResult::kClosed) << reply.Describe();
  }

  // Checks that the connection is still usable: one more request gets its reply.
  void ExpectOpen(HttpClient& client) {
    // This request goes through the recorder too, so after the call the last recorded request is
    // the one for "/log". Tests look at their own request first. It carries no access token, so it
    // does not suit a server whose guard asks for one.
    HttpReply reply = client.RoundTrip({.method = "POST", .target = "/log", .body = "again"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, "log|POST|/log|again|");
  }

  // Handlers hold pointers to the recorder and the gate. Members are destroyed in reverse order,
  // so with `server_` declared last the server goes before what its handlers use.
  Recorder recorder_;
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
};

// ---------------------------------------------------------------- routing

TEST_F(HttpServerTest, RoutesExactPathsForEveryMethod) {
  StartServer(Config());
  // The query and an absolute-form scheme and host are ignored for the lookup, while the handler
  // still gets the target as sent. Otherwise the match is exact: case, a trailing slash, a longer
  // path and a shorter one all lead to a 404.
  struct Row {
    std::string method;
    std::string target;
    std::string route;  // "" for 404
  } rows[] = {
      {"POST", "/run", "run"},
      {"GET", "/run", "run"},
      {"POST", "/run?x=1", "run"},
      {"PATCH", "/log?", "log"},
      {"PUT", "/kill", "kill"},
      {"DELETE", "/log", "log"},
      {"BREW", "/run", "run"},  // a method nobody registered still reaches the handler
      {"POST", "http://127.0.0.1:9999/kill?a=b", "kill"},
      {"POST", "/run/", ""},
      {"POST", "/runs", ""},
      {"POST", "/RUN", ""},
      {"POST", "/", ""},
      {"POST", "/run/x", ""},
      {"GET", "/favicon.ico", ""},
      {"POST", "/ru", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    // The recorder is shared by all rows, so each row compares the count with its value before the
    // request instead of with a fixed number.
    const std::size_t calls_before = recorder_.count();
    auto client = Connect();
    HttpReply reply = client->RoundTrip({.method = row.method, .target = row.target, .body = "{}"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.Header("Content-Type"), kTextPlain);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
    EXPECT_EQ(reply.version, "HTTP/1.1");
    if (row.route.empty()) {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.body, kNotFound);
      EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(recorder_.count(), calls_before);
    } else {
      EXPECT_EQ(reply.status, 200);
      // The row "POST /run?x=1" expects "run|POST|/run?x=1|{}|", with the query still in the
      // target.
      EXPECT_EQ(reply.body, row.route + "|" + row.method + "|" + row.target + "|{}|");
      EXPECT_FALSE(reply.HasHeader("X-Content-Type-Options"));
      EXPECT_EQ(recorder_.count(), calls_before + 1);
    }
    const std::string date = reply.Header("Date");
    // The fixed-length HTTP date, as in "Sun, 06 Nov 1994 08:49:37 GMT", has 29 characters. The
    // value itself depends on the clock and is not compared.
    EXPECT_TRUE(date.size() == 29 && date.ends_with(" GMT")) << date;
  }
}

TEST_F(HttpServerTest, HandlerSeesHeadFieldsAndToken) {
  StartServer(Config());
  auto client = Connect();
  // The header name is sent in lower case to show that the token is found whatever the case of the
  // name, while its value arrives unchanged.
  HttpReply reply = client->RoundTrip({.method = "POST",
                                       .target = "/kill?job=1",
                                       .headers = {{"orvane-access-token", "T0ken"}},
                                       .body = R"({"jobId":1})"});
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  ASSERT_EQ(recorder_.count(), 1u);
  RouteRequest seen = recorder_.calls()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/kill?job=1");
  EXPECT_EQ(seen.access_token, "T0ken");
  EXPECT_EQ(seen.body, R"({"jobId":1})");
  EXPECT_EQ(seen.body_error, "");
}

TEST_F(HttpServerTest, HandlerThatWritesNothingGetsEmptyReply) {
  HttpServerConfig config = Config();
  // Returning without a write counts as an empty success: status 200 and a length of 0, so the
  // client is not left waiting and the connection can be reused.
  config.routes["/quiet"] = [](ReplyWriter&, const RouteRequest&) {};
  config.routes["/twice"] = [](ReplyWriter& writer, const RouteRequest&) {
    writer.Write("first");
    writer.Write("second");
  };
  StartServer(std::move(config));
  auto client = Connect();
  HttpReply reply = client->RoundTrip({.method = "POST", .target = "/quiet"});
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Length"), "0");
  // Only the first write goes out; the connection stays in step.
  reply = client->RoundTrip({.method = "POST", .target = "/twice"});
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.body, "first");
  ExpectOpen(*client);
}

TEST_F(HttpServerTest, HeadRequestsGetLengthButNoBody) {
  StartServer(Config());
  auto client = Connect();
  // One target for each source of a reply: a handler (200), the 404 and the redirect (301). All
  // three must announce a length and send no body.
  for (const char* target : {"/run", "/nowhere", "//run"}) {
    SCOPED_TRACE(target);
    HttpReply reply = client->RoundTrip({.method = "HEAD", .target = target});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_NE(reply.Header("Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
  }
  // Only "/run" reached a handler so far, so the first entry is that request. The handler sees
  // HEAD, not GET.
  EXPECT_EQ(recorder_.calls().at(0).method, "HEAD");
  // Had any body bytes been sent, this reply would be read out of step.
  ExpectOpen(*client);
}

TEST_F(HttpServerTest, RedirectsUncleanPathsWithoutRunningHandlers) {
  StartServer(Config());
  // Cleaning merges repeated slashes, resolves "." and "..", stops ".." at the root and adds a
  // missing leading slash. A trailing slash survives, so "/run//" becomes "/run/", but "/kill/."
  // becomes "/kill". The query is carried over as it is: dots or slashes in it are not part of the
  // path.
  struct Row {
    std::string method;
    std::string target;
    std::string location;
  } rows[] = {
      {"GET", "//run", "/run"},
      {"GET", "/./run", "/run"},
      {"POST", "/a/../run", "/run"},
      {"POST", "/../../run", "/run"},
      {"GET", "/run//", "/run/"},
      {"POST", "/kill/.", "/kill"},
      {"GET", "/run/..", "/"},
      {"GET", "/nowhere//x", "/nowhere/x"},  // the redirect comes before the route lookup
      {"GET", "run", "/run"},
      {"GET", "/a/../run?x=1&y='2'", "/run?x=1&y='2'"},
      {"PUT", "/x/./../kill/?q", "/kill/?q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    auto client = Connect();
    HttpReply reply = client->RoundTrip({.method = row.method, .target = row.target});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("Location"), row.location);
    // Only GET gets the small HTML page with the link; the other methods in the table get an empty
    // body with a length of 0.
    if (row.method == "GET") {
      std::string escaped;
      for (char c : row.location) {
        // The location is escaped in the page but not in the header. For "/run?x=1&y='2'" the link
        // reads "/run?x=1&amp;y=&#39;2&#39;". These two characters are the only ones in the table
        // that need it.
        escaped += c == '&' ? "&amp;" : c == '\'' ? "&#39;" : std::string(1, c);
      }
      EXPECT_EQ(reply.body, "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.Header("Content-Length"), "0");
    }
    ExpectOpen(*client);  // keep-alive holds after a redirect without a body
  }
  // ExpectOpen made one "/log" call per row and no row redirects to "/log", so any other target
  // here comes from a request that should have stopped at its redirect.
  for (const RouteRequest& call : recorder_.calls()) {
    EXPECT_EQ(call.target, "/log") << "a redirected request reached a handler";
  }
}

// ---------------------------------------------------------------- the guard

TEST_F(HttpServerTest, GuardRefusesWithoutReadingTheBody) {
  HttpServerConfig config = Config();
  // Shared with the guard, which a lane may still be in when the test's
  // body ends: the server stops only in TearDown.
  struct Guarded {
    // The guard runs on the server's threads while the test reads the list from its own, so both
    // take this mutex.
    std::mutex mu;
    std::vector<RouteRequest> heads;
  };
  auto seen = std::make_shared<Guarded>();
  config.guard = [seen](const RouteRequest& head) -> std::optional<std::string> {
    std::lock_guard lock(seen->mu);
    seen->heads.push_back(head);
    // No value lets the request through to its handler; a string refuses it and becomes the
    // reply's body, still with status 200. The comparison is exact, so "SECRET" is refused even
    // though the header's name may be in any case.
    if (head.access_token == "secret") return std::nullopt;
    return std::string(R"({"code":500,"msg":"refused"})");
  };
  StartServer(std::move(config));

  struct Row {
    std::string name;
    std::string head;  // what the client sends (no more)
    bool refused;
    bool closes;  // after the reply: a body was due and is never read
  } rows[] = {
      {"no token, no body", "GET /kill HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, false},
      {"token in other case",
       "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: SECRET\r\nContent-Length: 0\r\n\r\n",
       true, false},
      {"body announced with 100-continue, never sent",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true,
       true},
      {"body sent along", "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", true,
       true},
      {"chunked body begun",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", true, true},
      {"right token, lower-case name",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\norvane-access-token: secret\r\nContent-Length: "
       "5\r\n\r\nhello",
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t calls_before = recorder_.count();
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(row.head));
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, 200);  // and not "100 Continue"
    EXPECT_EQ(reply.Header("Content-Type"), kTextPlain);
    if (row.refused) {
      EXPECT_EQ(reply.body, R"({"code":500,"msg":"refused"})");
      EXPECT_EQ(recorder_.count(), calls_before);
    } else {
      EXPECT_EQ(reply.body, "run|POST|/run|hello|");
    }
    // If the connection stayed open with a body unread, the server would take "hello" for the
    // start of the next request. A refused request with no body leaves nothing behind, so that
    // connection is kept.
    if (row.closes) {
      ExpectClosed(*client);
    } else {
      // Written out by hand because ExpectOpen sends no token and the guard would refuse it.
      ASSERT_TRUE(client->SendRaw(
          "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: secret\r\nContent-Length: "
          "5\r\n\r\nagain"));
      reply = client->ReadReply();
      ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
      EXPECT_EQ(reply.body, "log|POST|/log|again|");
    }
  }
  // The guard saw heads only, each with its token as sent.
  std::lock_guard lock(seen->mu);
  std::vector<std::string> tokens;
  for (const RouteRequest& head : seen->heads) {
    EXPECT_EQ(head.body, "");
    tokens.push_back(head.access_token);
  }
  // In row order: "" and its follow-up "secret", "SECRET" and its follow-up "secret", three
  // refused bodies without a token and without a follow-up, then "secret" twice for the last row.
  // Nine heads in all, which also shows that the guard ran once per request.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "secret", "SECRET", "secret", "", "", "",
                                              "secret", "secret"}));
}

TEST_F(HttpServerTest, GuardDoesNotSeeUnroutedRequests) {
  HttpServerConfig config = Config();
  // Atomic because server threads count while the test reads, and shared so that the guard's copy
  // keeps it alive past the end of the test's body.
  auto guard_calls = std::make_shared<std::atomic<int>>(0);
  config.guard = [guard_calls](const RouteRequest&) -> std::optional<std::string> {
    ++*guard_calls;
    return "refused";
  };
  StartServer(std::move(config));
  auto client = Connect();
  EXPECT_EQ(client->RoundTrip({.method = "POST", .target = "/nowhere"}).status, 404);
  EXPECT_EQ(client->RoundTrip({.method = "POST", .target = "//run"}).status, 301);
  EXPECT_EQ(client->RoundTrip({.method = "POST", .target = "/run"}).body, "refused");
  // The 404 and the redirect were decided before the guard was asked; only "/run" got as far as
  // the guard.
  EXPECT_EQ(*guard_calls, 1);
}

// ---------------------------------------------------------------- bodies

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  StartServer(Config());
  auto client = Connect();
  ASSERT_TRUE(client->SendRaw(
      "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  HttpReply reply = client->ReadReply();
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.status, 100);
  // The handler is called with the complete body, so it cannot have run while the five bytes are
  // still missing.
  EXPECT_EQ(recorder_.count(), 0u);
  ASSERT_TRUE(client->SendRaw("hello"));
  reply = client->ReadReply();
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "run|POST|/run|hello|");
  ExpectOpen(*client);
}

TEST_F(HttpServerTest, BodyErrorsReachTheHandlerWithWhatArrived) {
  StartServer(Config());
  // A body that breaks off or is framed wrongly keeps the data decoded before the fault: "hello"
  // and then "ab" of a four-byte chunk give "helloab". A body declared too large is dropped whole,
  // even if some of it was sent. The limit here is the default of 16 MiB, 16777216 bytes, and the
  // rows declare one byte more.
  struct Row {
    std::string name;
    std::string request;
    bool shutdown_write;  // the client stops sending after `request`
    std::string want_body;
    std::string want_error;  // "" for any non-empty error
  } rows[] = {
      {"closed mid-body", "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nhello", true,
       "hello", ""},
      {"closed mid-chunk",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n4\r\nab",
       true, "helloab", ""},
      {"bad chunk size",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
       false, "hello", ""},
      {"chunk without its line end",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX3\r\n",
       false, "hello", ""},
      {"declared above the limit, nothing sent",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n", false, "",
       "http: request body too large"},
      {"declared above the limit, some sent",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777217\r\n\r\n" + std::string(1000, 'x'),
       false, "", "http: request body too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t calls_before = recorder_.count();
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(row.request));
    // Only the sending side is shut, so the server sees the body end early while the client can
    // still read the reply.
    if (row.shutdown_write) client->ShutdownWrite();
    // For the row that declares too much and sends nothing, a reply can only come if the server
    // decides on the length alone and does not wait for the body.
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    // A body error is the handler's business: it does not change the status, and the handler still
    // runs and writes its reply.
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(recorder_.count(), calls_before + 1);
    RouteRequest seen = recorder_.calls().back();
    EXPECT_EQ(seen.body, row.want_body);
    if (row.want_error.empty()) {
      EXPECT_NE(seen.body_error, "");
    } else {
      EXPECT_EQ(seen.body_error, row.want_error);
    }
    // After a broken or unread body the start of a next request cannot be found, so the connection
    // must not be reused.
    ExpectClosed(*client);
  }
}

TEST_F(HttpServerTest, BodyLimitCountsTheBodyNotTheHead) {
  HttpServerConfig config = Config();
  config.max_body = 1000;
  StartServer(std::move(config));
  // Builds a chunked body with one chunk per size and the closing zero chunk. Sizes are written in
  // hexadecimal: {600, 400} gives chunks headed "258" and "190".
  auto chunked = [](std::initializer_list<std::size_t> sizes) {
    std::string body;
    for (std::size_t size : sizes) {
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", size);
      body += line + std::string(size, 'c') + "\r\n";
    }
    return body + "0\r\n\r\n";
  };
  // The chunked rows send 600 + 400 = 1000 and 600 + 401 = 1001 bytes of data. Their size lines
  // and line ends push the first past 1000 bytes on the wire, yet it passes, since only decoded
  // data counts. When the total goes over, the 600 bytes already read are dropped too, hence a
  // size of 0.
  struct Row {
    std::string name;
    std::string request;
    std::size_t want_size;
    bool too_large;
  } rows[] = {
      {"exactly the limit",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'),
       1000, false},
      {"one above, by length",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b'), 0,
       true},
      {"chunked within the limit",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({600, 400}),
       1000, false},
      {"chunked growing past it",
       "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({600, 401}),
       0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(row.request));
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    RouteRequest seen = recorder_.calls().back();
    EXPECT_EQ(seen.body.size(), row.want_size);
    if (row.too_large) {
      EXPECT_EQ(seen.body_error, "http: request body too large");
      ExpectClosed(*client);
    } else {
      EXPECT_EQ(seen.body_error, "");
      ExpectOpen(*client);
    }
  }
}

TEST_F(HttpServerTest, SixteenMebibyteBodyIsRead) {
  HttpServerConfig config = Config();
  config.routes["/size"] = [](ReplyWriter& writer, const RouteRequest& request) {
    const bool all_z = request.body.find_first_not_of('z') == std::string::npos;
    // Replies with the size and not the body, so that the test is about reading a large request
    // and not about sending a large reply.
    writer.Write(std::to_string(request.body.size()) + (all_z ? "" : " garbled") + "|" +
                 request.body_error);
  };
  StartServer(std::move(config));
  auto client = Connect();
  // Exactly the default limit; one byte more is refused in
  // BodyErrorsReachTheHandlerWithWhatArrived.
  const std::string body(16u << 20, 'z');
  HttpReply reply = client->RoundTrip({.method = "POST", .target = "/size", .body = body});
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.body, std::to_string(16u << 20) + "|");
}

// ---------------------------------------------------------------- heads

TEST_F(HttpServerTest, OversizedAndMalformedHeads) {
  StartServer(Config());
  // A head (request line through the blank line) of exactly `size` bytes, in
  // fields of up to 256 KiB.
  auto head_of = [](std::size_t size) {
    std::string head = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0;; ++i) {
      const std::string name = "X-" + std::to_string(i) + ": ";
      // For 64 KiB: the first two lines take 37 bytes, so 65536 - 2 - 37 = 65497 are left. The
      // name "X-0: " and the line end take 7, and the value gets the other 65490. A size must
      // leave room for at least one such field, or the unsigned subtraction wraps.
      const std::size_t left = size - 2 - head.size();  // room before the blank line
      const std::size_t line = name.size() + 2;
      // The last field takes whatever is left, which makes the total exact. For 1 MiB, three full
      // fields of 262151 bytes go first and the fourth fills the remaining 262084.
      if (left <= line + (256u << 10)) {
        head += name + std::string(left - line, 'a') + "\r\n";
        break;
      }
      head += name + std::string(256u << 10, 'a') + "\r\n";
    }
    return head + "\r\n";
  };
  struct Row {
    std::string name;
    std::string request;
    int want_status;
    std::string want_body;
  } rows[] = {
      {"head of 64 KiB passes", head_of(64u << 10), 200, "run|POST|/run||"},
      {"head one byte larger", head_of((64u << 10) + 1), 431,
       "431 Request Header Fields Too Large"},
      {"head of 1 MiB", head_of(1u << 20), 431, "431 Request Header Fields Too Large"},
      {"no request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"field without colon", "GET /run HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n", 400,
       "400 Bad Request"},
      {"bad length", "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 12x\r\n\r\n", 400,
       "400 Bad Request"},
      {"bad version", "GET /run HTTP/x.y\r\nHost: 127.0.0.1\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(row.request));
    HttpReply reply = client->ReadReply();
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, row.want_status);
    EXPECT_EQ(reply.body, row.want_body);
    // A head that is refused ends the connection, and the reply says so before the server closes.
    // The head that just fits is an ordinary request and is left out of this check.
    if (row.want_status != 200) {
      EXPECT_EQ(reply.Header("Connection"), "close");
      ExpectClosed(*client);
    }
  }
}

// ---------------------------------------------------------------- connections

TEST_F(HttpServerTest, KeepAliveFollowsTheRequest) {
  StartServer(Config());
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay. The reply
  // names the connection's fate only where it differs from the default of its version, so two rows
  // expect no header.
  struct Row {
    std::string version;
    std::string connection;  // request header, "" for none
    bool stays_open;
    std::string want_connection;  // reply header
  } rows[] = {
      {"HTTP/1.1", "", true, ""},
      {"HTTP/1.1", "close", false, "close"},
      {"HTTP/1.0", "", false, ""},
      {"HTTP/1.0", "keep-alive", true, "keep-alive"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version + " Connection: " + row.connection);
    auto client = Connect();
    ClientRequest request{.method = "POST", .target = "/run", .version = row.version};
    if (!row.connection.empty()) request.headers.push_back({"Connection", row.connection});
    // Three requests on one connection show that it stays open more than once. A connection due to
    // close gets a single request and is then checked for the close.
    for (int i = 0; i < (row.stays_open ? 3 : 1); ++i) {
      request.body = "n" + std::to_string(i);
      HttpReply reply = client->RoundTrip(request);
      ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
      EXPECT_EQ(reply.version, row.version);
      EXPECT_EQ(reply.body, "run|POST|/run|" + request.body + "|");
      EXPECT_EQ(reply.Header("Connection"), row.want_connection);
      // The whole head, in order: the reason, the date's shape and every field.
      EXPECT_EQ(reply.reason, "OK");
      std::vector<std::string> names;
      for (const auto& [name, value] : reply.headers) names.push_back(name);
      std::vector<std::string> want_names = {"Date", "Content-Type", "Content-Length"};
      // Index 1 puts it right after the date: Date, Connection, Content-Type, Content-Length.
      if (!row.want_connection.empty()) want_names.insert(want_names.begin() + 1, "Connection");
      EXPECT_EQ(names, want_names);
      const std::string date = reply.Header("Date");
      EXPECT_EQ(date.size(), 29u) << date;
      EXPECT_TRUE(date.ends_with(" GMT")) << date;
      EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
    }
    if (!row.stays_open) ExpectClosed(*client);
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer(Config());
  auto client = Connect();
  std::string both =
      orvane::testing::BuildRequest({.method = "POST", .target = "/run", .body = "1"}) +
      orvane::testing::BuildRequest({.method = "GET", .target = "/nowhere"}) +
      orvane::testing::BuildRequest({.method = "POST", .target = "/kill", .body = "3"});
  // All three requests go out before any reply is read, so the server must keep what it read past
  // the first one. The 404 in the middle involves no handler and still must not overtake the reply
  // before it.
  ASSERT_TRUE(client->SendRaw(both));
  EXPECT_EQ(client->ReadReply().body, "run|POST|/run|1|");
  EXPECT_EQ(client->ReadReply().body, kNotFound);
  EXPECT_EQ(client->ReadReply().body, "kill|POST|/kill|3|");
}

TEST_F(HttpServerTest, BlockedHandlerStallsOnlyItsOwnConnection) {
  HttpServerConfig config = Config();
  config.routes["/block"] = [this](ReplyWriter& writer, const RouteRequest&) {
    gate_.Pass();
    writer.Write("unblocked");
  };
  StartServer(std::move(config));
  auto blocked = Connect();
  ASSERT_TRUE(blocked->Send({.method = "POST", .target = "/block"}));
  // Without this wait the other clients could be served before the handler blocks, and the test
  // would show nothing.
  ASSERT_TRUE(gate_.WaitArrived(1));

  // Another client trickles its body and stays half-way.
  auto trickling = Connect();
  ASSERT_TRUE(trickling->SendRaw("POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"));

  // Each client is new and gets its full reply while one connection sits in its handler and
  // another waits for seven more body bytes.
  for (int i = 0; i < 3; ++i) {
    auto other = Connect();
    HttpReply reply = other->RoundTrip({.method = "POST", .target = "/kill", .body = "x"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, "kill|POST|/kill|x|");
  }

  ASSERT_TRUE(trickling->SendRaw("defghij"));
  HttpReply reply = trickling->ReadReply();
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.body, "run|POST|/run|abcdefghij|");

  // Opened only now, so everything above was answered while the handler was held.
  gate_.Open();
  reply = blocked->ReadReply();
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.body, "unblocked");
}

// ---------------------------------------------------------------- write limit

TEST_F(HttpServerTest, WriteLimitRunsFromTheHead) {
  HttpServerConfig config = Config();
  config.write_timeout = kWriteLimit;
  config.routes["/slow"] = [](ReplyWriter& writer, const RouteRequest&) {
    std::this_thread::sleep_for(kPastTheLimit);
    writer.Write("too late");
  };
  // Far more than the socket buffers of both ends hold.
  auto huge = std::make_shared<const std::string>(16u << 20, 'h');
  config.routes["/huge"] = [huge](ReplyWriter& writer, const RouteRequest&) { writer.Write(*huge); };
  StartServer(std::move(config));

  {
    SCOPED_TRACE("handler past the limit: closed, no reply");
    auto client = Connect();
    ASSERT_TRUE(client->Send({.method = "POST", .target = "/slow"}));
    // The handler's late write is discarded and not sent after the limit, so the client sees a
    // close instead of "too late".
    ExpectClosed(*client);
  }
  {
    SCOPED_TRACE("body sent after the limit: the fast handler's reply is dropped too");
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw("POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n"));
    // The handler itself is fast. The reply is dropped only because the time spent waiting for the
    // body counts, which is what tells a limit that starts at the head from one that starts at the
    // handler.
    std::this_thread::sleep_for(kPastTheLimit);
    ASSERT_TRUE(client->SendRaw("late"));
    ExpectClosed(*client);
    EXPECT_EQ(recorder_.calls().back().body, "late");  // the handler did run
  }
  {
    SCOPED_TRACE("client that does not read: the reply breaks off");
    auto client = Connect();
    ASSERT_TRUE(client->Send({.method = "GET", .target = "/huge"}));
    std::this_thread::sleep_for(kPastTheLimit);
    HttpReply reply = client->ReadReply();
    // Cut part way; or closed with nothing, when the limit passed before the
    // first byte went out or the close's reset dropped what the client had
    // not read yet (both seen on a loaded machine). Never whole, never
    // hanging.
    EXPECT_TRUE(reply.result == ReadResult::kBroken || reply.result == ReadResult::kClosed)
        << reply.Describe();
  }
  {
    SCOPED_TRACE("within the limit");
    auto client = Connect();
    // The same server and limit with a prompt client: earlier timeouts leave nothing behind for
    // later connections.
    HttpReply reply = client->RoundTrip({.method = "POST", .target = "/run", .body = "ok"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, "run|POST|/run|ok|");
  }
}

TEST_F(HttpServerTest, ThrowingHandlerLosesOnlyItsConnection) {
  HttpServerConfig config = Config();
  config.routes["/throw"] = [](ReplyWriter&, const RouteRequest&) {
    throw std::runtime_error("handler fault");
  };
  StartServer(std::move(config));
  auto client = Connect();
  ASSERT_TRUE(client->Send({.method = "POST", .target = "/throw"}));
  // The handler threw before it wrote anything, so there is no reply to send, and no error status
  // is made up in its place.
  ExpectClosed(*client);
  auto other = Connect();
  ExpectOpen(*other);
}

// ---------------------------------------------------------------- start and stop

TEST_F(HttpServerTest, AddressInUseIsReturnedByStart) {
  StartServer(Config());
  // Takes the port the first server was given, so the clash is certain and needs no fixed port
  // number.
  HttpServerConfig second = Config();
  second.address = "127.0.0.1:" + std::to_string(server_->port());
  HttpServer other(std::move(second));
  std::error_code ec = other.Start();
  EXPECT_EQ(ec, std::errc::address_in_use) << ec.message();
  // The message is only the reason; it does not repeat the port.
  EXPECT_EQ(ec.message().find(std::to_string(server_->port())), std::string::npos);
  // A server that failed to start reports port 0 and not the one it asked for.
  EXPECT_EQ(other.port(), 0);
  auto client = Connect();
  ExpectOpen(*client);  // the first server still answers
}

bool HostHasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // Creating the socket can succeed on a host with no IPv6 loopback address, so only the bind
  // settles it. The port is left at zero, so a port in use cannot make it fail.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Works without the fixture because every row needs a server on an address of its own. Each server
// is destroyed at the end of its row.
TEST(HttpServerAddressTest, ListenAddressForms) {
  const bool ipv6 = HostHasIpv6Loopback();
  // An empty host listens on all addresses, over IPv6 as well where the host has it, which is why
  // ":0" is tried from both loopbacks. An empty port, as in ":", means the same as port 0.
  struct Row {
    std::string address;
    std::string connect_to;
    bool needs_ipv6;
  } rows[] = {
      {"127.0.0.1:0", "127.0.0.1", false},
      {":0", "127.0.0.1", false},
      {":0", "::1", true},
      {":", "127.0.0.1", false},
      {"[::1]:0", "::1", true},
      {"localhost:0", "127.0.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address + " via " + row.connect_to);
    if (row.needs_ipv6 && !ipv6) continue;
    HttpServerConfig config;
    config.address = row.address;
    config.routes["/run"] = [](ReplyWriter& writer, const RouteRequest&) { writer.Write("ok"); };
    HttpServer server(std::move(config));
    std::error_code ec = server.Start();
    ASSERT_FALSE(ec) << ec.message();
    HttpClient client;
    ASSERT_TRUE(client.Connect(server.port(), row.connect_to)) << client.error();
    HttpReply reply = client.RoundTrip({.method = "POST", .target = "/run"});
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, "ok");
  }
  // A missing port, a port that is not a number, and an address from a range reserved for
  // documentation, which the host is not expected to own, so that binding fails.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:notaport", "192.0.2.1:0"}) {
    SCOPED_TRACE(bad);
    HttpServer server(HttpServerConfig{.address = bad});
    // An error code is true when it holds an error, so this expects Start to fail.
    EXPECT_TRUE(server.Start());
    EXPECT_EQ(server.port(), 0);
  }
}

TEST_F(HttpServerTest, StopClosesConnectionsAndWaitsForHandlers) {
  HttpServerConfig config = Config();
  config.routes["/block"] = [this](ReplyWriter& writer, const RouteRequest&) {
    gate_.Pass();
    writer.Write("late");
  };
  StartServer(std::move(config));
  // Kept for the connection attempt made after the stop.
  const uint16_t port = server_->port();

  // Three connections in different states when Stop comes: idle after a complete exchange, part
  // way through a head, and inside a handler.
  auto idle = Connect();
  ExpectOpen(*idle);
  auto mid_head = Connect();
  ASSERT_TRUE(mid_head->SendRaw("POST /run HTTP/1.1\r\nHo"));
  auto blocked = Connect();
  ASSERT_TRUE(blocked->Send({.method = "POST", .target = "/block"}));
  // The handler must be running before Stop is called; otherwise its connection could be closed
  // early and Stop would have nothing to wait for.
  ASSERT_TRUE(gate_.WaitArrived(1));

  // Stop blocks, so it runs on a thread of its own. The checks from here until the gate opens must
  // not be fatal: returning early would destroy the future, which waits for Stop, which waits for
  // the handler, while TearDown would open the gate only afterwards.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  // The idle and half-read connections go at once, while Stop still waits.
  ExpectClosed(*idle);
  ExpectClosed(*mid_head);
  // Stop must still be waiting after 200 ms, since the handler has not returned.
  EXPECT_EQ(stopped.wait_for(milliseconds(200)), std::future_status::timeout);
  gate_.Open();
  ASSERT_EQ(stopped.wait_for(kLongWait), std::future_status::ready);
  ExpectClosed(*blocked);  // its socket was shut: the reply could not go

  // A client of its own and not Connect(), which would count the expected refusal as a failure.
  HttpClient late;
  EXPECT_FALSE(late.Connect(port));
  // A stopped server cannot be started again; a new one has to be made.
  EXPECT_EQ(server_->Start(), std::errc::operation_not_permitted);
  server_->Stop();  // again: nothing to do
}

}  // namespace
}  // namespace orvane::internal
