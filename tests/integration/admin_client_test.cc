// The admin client against the stand-in admin, over loopback.
#include "admin/admin_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_handles.h"
#include "support/blackhole.h"
#include "support/endless_peer.h"
#include "support/fake_admin.h"
#include "support/sync.h"

namespace orvane::internal {
namespace {

using orvane::testing::Answer;
using orvane::testing::FakeAdmin;
using orvane::testing::RecordedRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kWait{10'000};  // generous: only reached when something is broken
// How long a test watches for a request that must not come: the stand-in
// admin records a request within a few milliseconds of its arrival.
constexpr milliseconds kQuietPeriod{100};

AdminClientConfig ConfigFor(const FakeAdmin& admin, std::string token = "tok") {
  AdminClientConfig c;
  c.server_addr = admin.BaseUrl();  // ends in "/", as the demo's does
  c.access_token = std::move(token);
  c.timeout = std::chrono::seconds(10);
  return c;
}

std::string Describe(const PostResult& r) {
  return "kind=" + std::to_string(static_cast<int>(r.kind)) + " status=" +
         std::to_string(r.status) + " body=[" + r.body + "] text=[" + r.text + "]";
}

// Post, or PostAsync waited for: both must give the same outcome.
PostResult Call(const AdminClient& client, bool async, std::string_view action,
                std::string body) {
  if (!async) return client.Post(action, body);
  auto promise = std::make_shared<std::promise<PostResult>>();
  std::future<PostResult> outcome = promise->get_future();
  client.PostAsync(action, std::move(body),
                   [promise](PostResult r) { promise->set_value(std::move(r)); });
  if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome from PostAsync";
    return {};
  }
  return outcome.get();
}

// A port on 127.0.0.1 that refuses connections: bound, never listening, and
// held for the lifetime of this object so nobody else takes it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// ---------------------------------------------------------------- the request on the wire

TEST(AdminClientTest, AdminReceivesExactRequest) {
  struct Row {
    const char* name;
    std::string token;
    std::string body;
  };
  const Row kRows[] = {
      {"token and JSON body", "secret-token-42", R"([{"logId":7,"executeResult":{"code":200}}])"},
      {"empty token still sends the header", "", R"({"registryGroup":"EXECUTOR"})"},
      {"UTF-8 body, bytes intact", "t", "{\"msg\":\"任务回调成功:\\u0000 \xF0\x9F\x98\x80\"}"},
      {"empty body", "t", ""},
      // Large enough that curl would add "Expect: 100-continue" on its own.
      {"2 MiB body, no Expect", "t", std::string(2 << 20, 'x')},
  };
  FakeAdmin admin;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    admin.Clear();
    AdminClient client(ConfigFor(admin, row.token));

    PostResult r = client.Post("/api/callback", row.body);

    ASSERT_EQ(r.kind, PostResult::Kind::kAnswered) << Describe(r);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":200,"msg":""})");
    EXPECT_EQ(r.text, "");
    std::vector<RecordedRequest> got = admin.Requests();
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& req = got[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/orvane-admin//api/callback");  // nothing normalised
    EXPECT_EQ(req.Header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_TRUE(req.HasHeader("ORVANE-ACCESS-TOKEN"));
    EXPECT_EQ(req.Header("orvane-access-token"), row.token);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_FALSE(req.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(req.HasHeader("Expect"));
    EXPECT_EQ(req.body.size(), row.body.size());
    EXPECT_TRUE(req.body == row.body);  // no 2 MiB dump on failure
  }
}

TEST(AdminClientTest, PathIsAppendedWithoutNormalising) {
  struct Row {
    std::string base_path;
    std::string action;
    std::string want_target;
  };
  const Row kRows[] = {
      {"/orvane-admin", "/api/registry", "/orvane-admin/api/registry"},
      {"/orvane-admin/", "/api/registryRemove", "/orvane-admin//api/registryRemove"},
      {"", "/api/registry", "/api/registry"},
      {"/a/./b/../", "/api/callback", "/a/./b/..//api/callback"},
  };
  FakeAdmin admin;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.base_path + " + " + row.action);
    admin.Clear();
    AdminClientConfig cfg = ConfigFor(admin);
    cfg.server_addr = admin.BaseUrl(row.base_path);
    PostResult r = AdminClient(cfg).Post(row.action, "{}");
    ASSERT_EQ(r.kind, PostResult::Kind::kAnswered) << Describe(r);
    std::vector<RecordedRequest> got = admin.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, row.want_target);
  }
}

// ---------------------------------------------------------------- what comes back

TEST(AdminClientTest, AdminAnswersBecomeResponsesOrErrors) {
  using Mode = Answer::Mode;
  struct Row {
    const char* name;
    Answer answer;
    milliseconds timeout;        // 0: the bound below applies
    milliseconds overall_bound;  // used when timeout is 0
    // Expectations. An empty want_error means a reply is expected; a
    // non-empty one, no answer (the request went out, so the admin may
    // have it).
    std::string want_error;  // substring of text, after the `Post "<url>": ` prefix
    long want_status;
    std::string want_body;
    std::string want_read_error;  // substring of text for a bad answer; "" means none
    milliseconds min_elapsed;     // the time limit is not cut short
  };
  const milliseconds kNone{0};
  const milliseconds kShort{300};
  const milliseconds kLong{10'000};
  const Row kRows[] = {
      {"200",
       {Mode::kNormal, 200, R"({"code":200,"msg":""})"},
       kLong,
       kNone,
       "",
       200,
       R"({"code":200,"msg":""})",
       "",
       kNone},
      {"404 page",
       {Mode::kNormal, 404, "<html>not here</html>", "text/html"},
       kLong,
       kNone,
       "",
       404,
       "<html>not here</html>",
       "",
       kNone},
      {"500 with a refusal",
       {Mode::kNormal, 500, R"({"code":500,"msg":"boom"})"},
       kLong,
       kNone,
       "",
       500,
       R"({"code":500,"msg":"boom"})",
       "",
       kNone},
      {"200, empty body", {Mode::kNormal, 200, ""}, kLong, kNone, "", 200, "", "", kNone},
      {"slow answer within the limit",
       {Mode::kNormal, 200, "late", "text/plain", milliseconds(150)},
       kLong,
       kNone,
       "",
       200,
       "late",
       "",
       milliseconds(150)},
      {"body cut off",
       {Mode::kCutOff, 200, R"({"code":200,"ms)"},
       kLong,
       kNone,
       "",
       200,
       R"({"code":200,"ms)",
       "Transferred a partial file",
       kNone},
      {"body stalls past the timeout",
       {Mode::kStall, 200, R"({"code")"},
       kShort,
       kNone,
       "",
       200,
       R"({"code")",
       "Timeout was reached",
       kShort},
      {"body stalls past the overall bound",
       {Mode::kStall, 500, "<ht"},
       kNone,
       kShort,
       "",
       500,
       "<ht",
       "Timeout was reached",
       kShort},
      {"silent past the timeout",
       {Mode::kSilent},
       kShort,
       kNone,
       "Timeout was reached",
       0,
       "",
       "",
       kShort},
      {"silent past the overall bound",
       {Mode::kSilent},
       kNone,
       kShort,
       "Timeout was reached",
       0,
       "",
       "",
       kShort},
      {"closed without a reply",
       {Mode::kClose},
       kLong,
       kNone,
       "Empty reply from server",
       0,
       "",
       "",
       kNone},
  };
  FakeAdmin admin;
  int n = 0;
  for (bool async : {false, true})
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.name) + (async ? ", asynchronous" : ""));
    std::string action = "/api/row" + std::to_string(++n);
    admin.SetAnswer(action, row.answer);
    AdminClientConfig cfg = ConfigFor(admin);
    cfg.timeout = row.timeout;
    cfg.overall_bound = row.overall_bound;
    AdminClient client(cfg);

    Clock::time_point start = Clock::now();
    PostResult r = Call(client, async, action, R"({"jobId":1})");
    milliseconds elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);

    if (!row.want_error.empty()) {
      EXPECT_EQ(r.kind, PostResult::Kind::kNoAnswer) << Describe(r);
      EXPECT_FALSE(r.answered());
      std::string prefix = "Post \"" + cfg.server_addr + action + "\": ";
      EXPECT_EQ(r.text.substr(0, prefix.size()), prefix) << Describe(r);
      EXPECT_NE(r.text.find(row.want_error), std::string::npos) << Describe(r);
    } else if (!row.want_read_error.empty()) {
      EXPECT_EQ(r.kind, PostResult::Kind::kBadAnswer) << Describe(r);
      EXPECT_TRUE(r.answered());
      EXPECT_NE(r.text.find(row.want_read_error), std::string::npos) << Describe(r);
    } else {
      EXPECT_EQ(r.kind, PostResult::Kind::kAnswered) << Describe(r);
      EXPECT_EQ(r.text, "") << Describe(r);
    }
    EXPECT_FALSE(r.unreached()) << Describe(r);
    EXPECT_EQ(r.status, row.want_status) << Describe(r);
    EXPECT_EQ(r.body, row.want_body) << Describe(r);
    // Loose below (timer granularity), generous above (a loaded machine).
    EXPECT_GE(elapsed, row.min_elapsed - milliseconds(50));
    EXPECT_LT(elapsed, row.min_elapsed + milliseconds(5'000));
    // The request reached the admin whatever it answered.
    EXPECT_GE(admin.RequestsEndingWith(action).size(), 1u);
  }
}

TEST(AdminClientTest, FailuresBeforeAnyReplyAreErrors) {
  FakeAdmin admin;
  RefusingPort refusing;
  const std::string admin_host = "127.0.0.1:" + std::to_string(admin.port());
  struct Row {
    const char* name;
    std::string server_addr;
    std::string want;  // substring of the text
    // Unreachable: may be tried again. Refused: can never be sent.
    PostResult::Kind want_kind;
  };
  using K = PostResult::Kind;
  const Row kRows[] = {
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(refusing.port()) + "/orvane-admin/",
       "Couldn't connect to server", K::kUnreachable},
      {"empty server_addr", "", "Bad scheme", K::kRefused},
      {"no scheme (curl alone would guess http)", admin_host + "/orvane-admin/",
       "Unsupported URL scheme", K::kRefused},
      {"no host", "http://", "No host part in the URL", K::kRefused},
      {"port not a number", "http://127.0.0.1:admin/", "Port number", K::kRefused},
      {"not HTTP", "ftp://" + admin_host + "/", "Unsupported protocol", K::kRefused},
      {"not HTTP, local file", "file:///etc/", "No host part in the URL", K::kRefused},
  };
  for (bool async : {false, true})
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.name) + (async ? ", asynchronous" : ""));
    AdminClientConfig cfg = ConfigFor(admin);
    cfg.server_addr = row.server_addr;
    PostResult r = Call(AdminClient(cfg), async, "/api/registry", "{}");
    EXPECT_EQ(r.kind, row.want_kind) << Describe(r);
    EXPECT_FALSE(r.answered());
    EXPECT_EQ(r.text.rfind("Post \"" + row.server_addr + "/api/registry\": ", 0), 0u)
        << Describe(r);
    EXPECT_NE(r.text.find(row.want), std::string::npos) << Describe(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(admin.Requests().size(), 0u);
  EXPECT_EQ(admin.Connections(), 0u);
}

// A peer whose reply body never ends: the call fails as a bad answer once
// the body passes the cap, long before the time limit, and holds no more
// than the cap. Without the cap the body grows at loopback speed (gigabytes
// within the limit).
TEST(AdminClientTest, EndlessReplyBodyFailsAtTheCap) {
  using Shape = orvane::testing::EndlessPeer::Shape;
  struct Row {
    const char* name;
    Shape shape;
  } rows[] = {
      {"announces 100 GB", Shape::kAnnounced},
      {"chunked without end", Shape::kChunked},
      {"no length, never closes", Shape::kUnannounced},
  };
  for (bool async : {false, true})
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (async ? ", asynchronous" : ""));
    orvane::testing::EndlessPeer peer(row.shape);
    ASSERT_NE(peer.port(), 0);
    AdminClientConfig cfg;
    cfg.server_addr = peer.BaseUrl();
    cfg.timeout = std::chrono::seconds(60);
    AdminClient client(cfg);
    const Clock::time_point start = Clock::now();
    PostResult r = Call(client, async, "/api/registry", "{}");
    EXPECT_LT(Clock::now() - start, kWait);
    EXPECT_EQ(r.kind, PostResult::Kind::kBadAnswer) << r.text;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "the reply passed " + std::to_string(kMaxReplyBytes) + " bytes");
    EXPECT_LE(r.body.size(), kMaxReplyBytes);
  }
}

// A body of exactly the cap is still a whole answer.
TEST(AdminClientTest, ReplyBodyOfExactlyTheCapIsAnswered) {
  FakeAdmin admin;
  admin.SetAnswer("/api/full", {Answer::Mode::kNormal, 200, std::string(kMaxReplyBytes, 'y')});
  AdminClient client(ConfigFor(admin));
  PostResult r = client.Post("/api/full", "{}");
  EXPECT_EQ(r.kind, PostResult::Kind::kAnswered) << r.text;
  EXPECT_EQ(r.body.size(), kMaxReplyBytes);
  admin.SetAnswer("/api/over", {Answer::Mode::kNormal, 200, std::string(kMaxReplyBytes + 1, 'y')});
  r = client.Post("/api/over", "{}");
  EXPECT_EQ(r.kind, PostResult::Kind::kBadAnswer);
  EXPECT_EQ(r.text, "the reply passed " + std::to_string(kMaxReplyBytes) + " bytes");
}

// ---------------------------------------------------------------- concurrency and reuse

TEST(AdminClientTest, ConcurrentPostsAreAllDeliveredIntact) {
  constexpr int kThreads = 64;
  constexpr int kPostsEach = 50;
  FakeAdmin admin;
  // A reply of its own per thread, so a reply landing with the wrong caller shows.
  auto reply_for = [](int t) { return "reply-" + std::to_string(t) + std::string(t * 7, 'r'); };
  auto body_for = [](int t, int i) {
    return "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
           std::string((t * 31 + i * 17) % 600, 'p') + "\"}";
  };
  for (int t = 0; t < kThreads; ++t) {
    Answer a;
    a.body = reply_for(t);
    admin.SetAnswer("/api/t" + std::to_string(t), a);
  }
  AdminClient client(ConfigFor(admin));

  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPostsEach; ++i) {
        PostResult r = client.Post("/api/t" + std::to_string(t), body_for(t, i));
        if (r.kind != PostResult::Kind::kAnswered || r.status != 200 || r.body != reply_for(t)) {
          std::scoped_lock lock(mu);
          failures.push_back("thread " + std::to_string(t) + " post " + std::to_string(i) + ": " +
                             Describe(r));
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
  std::vector<RecordedRequest> got = admin.Requests();
  ASSERT_EQ(got.size(), size_t{kThreads * kPostsEach});
  std::vector<std::string> want_bodies, got_bodies;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPostsEach; ++i) want_bodies.push_back(body_for(t, i));
  }
  for (const RecordedRequest& req : got) {
    got_bodies.push_back(req.body);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
    EXPECT_EQ(req.target, "/orvane-admin//api/t" + req.body.substr(5, req.body.find(',') - 5));
  }
  std::sort(want_bodies.begin(), want_bodies.end());
  std::sort(got_bodies.begin(), got_bodies.end());
  EXPECT_TRUE(want_bodies == got_bodies);
  // Connections are reused: about one per concurrent caller, not one per call.
  EXPECT_LE(admin.Connections(), size_t{2 * kThreads});
}

// Thousands of reports started at once, as when many runs end together:
// each reaches the admin once, each caller gets its own reply once, and the
// admin sees a bounded number of connections.
TEST(AdminClientTest, AsynchronousPostsAreAllDeliveredOnce) {
  constexpr int kActions = 8;
  constexpr int kPosts = 3000;
  FakeAdmin admin;
  auto reply_for = [](int a) { return "reply-" + std::to_string(a) + std::string(a * 5, 'r'); };
  for (int a = 0; a < kActions; ++a) {
    Answer answer;
    answer.body = reply_for(a);
    admin.SetAnswer("/api/a" + std::to_string(a), answer);
  }
  std::vector<std::atomic<int>> outcomes(kPosts);
  testing::Latch done(kPosts);
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  {
    AdminClient client(ConfigFor(admin));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kPosts; i += 4) {
          const int a = i % kActions;
          client.PostAsync("/api/a" + std::to_string(a), "{\"i\":" + std::to_string(i) + "}",
                           [&, i, a](PostResult r) {
                             if (++outcomes[i] != 1 || !r.answered() || r.status != 200 ||
                                 r.body != reply_for(a)) {
                               std::scoped_lock lock(mu);
                               failures.push_back(std::to_string(i) + ": " + Describe(r));
                             }
                             done.CountDown();
                           });
        }
      });
    }
    for (auto& th : threads) th.join();
    // The client goes while reports are still in flight: they finish all the same.
  }
  ASSERT_TRUE(done.Wait(kWait)) << done.count() << " outcomes missing";
  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
  std::vector<int> seen(kPosts);
  for (const RecordedRequest& req : admin.Requests()) {
    ++seen[std::stoi(req.body.substr(5))];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kPosts);
  EXPECT_LE(admin.Connections(), 64u);
}

// A POST handed in while the sender is at work needs no wake-up of its
// own; one handed in while it sleeps does. Posts one at a time, each after
// the last one's outcome (the sender goes back to sleep in between, or is
// just about to), from one thread and then from two: none may wait for the
// sender's idle poll to run out (a second), as a lost wake-up would make it.
TEST(AdminClientTest, EachPostHandedInWakesASleepingSender) {
  FakeAdmin admin;
  AdminClient client(ConfigFor(admin));
  std::atomic<int> slow{0};
  auto post_in_turn = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::promise<void> done;
      const auto start = Clock::now();
      client.PostAsync("/api/x", "{}", [&](PostResult) { done.set_value(); });
      if (done.get_future().wait_for(kWait) != std::future_status::ready) {
        ADD_FAILURE() << "no outcome";
        return;
      }
      if (Clock::now() - start >= milliseconds(700)) {
        ++slow;
        return;
      }
    }
  };
  post_in_turn(200);
  std::thread other(post_in_turn, 200);
  post_in_turn(200);
  other.join();
  EXPECT_EQ(slow.load(), 0) << "posts that waited for the sender's poll to run out";
  EXPECT_EQ(admin.Requests().size(), 600u);
}

TEST(AdminClientTest, ReusesOneConnectionForSequentialPosts) {
  FakeAdmin admin;
  AdminClient client(ConfigFor(admin));
  for (int i = 0; i < 200; ++i) {
    PostResult r = client.Post("/api/registry", "{}");
    ASSERT_EQ(r.status, 200) << "post " << i << ": " << Describe(r);
  }
  EXPECT_EQ(admin.Requests().size(), 200u);
  EXPECT_EQ(admin.Connections(), 1u);
}

TEST(AdminClientTest, RecoversWhenTheAdminDropsKeptConnections) {
  uint16_t port;
  AdminClientConfig cfg;
  {
    FakeAdmin first;
    port = first.port();
    cfg = ConfigFor(first);
  }
  AdminClient client(cfg);
  {
    // Closes the connection after every reply: each call needs a new one.
    FakeAdmin admin(port);
    Answer a;
    a.close_after = true;
    admin.SetDefaultAnswer(a);
    for (int i = 0; i < 20; ++i) {
      PostResult r = client.Post("/api/callback", "{}");
      ASSERT_EQ(r.status, 200) << "post " << i << ": " << Describe(r);
    }
    EXPECT_EQ(admin.Connections(), 20u);
  }
  {
    // The admin restarted: every pooled connection is dead. The first call
    // on the new admin must not fail because of them.
    FakeAdmin restarted(port);
    PostResult before = client.Post("/api/registry", "{}");
    ASSERT_EQ(before.status, 200) << Describe(before);
    restarted.Stop();
    FakeAdmin again(port);
    PostResult after = client.Post("/api/registry", "{}");
    EXPECT_EQ(after.status, 200) << Describe(after);
    EXPECT_EQ(again.Requests().size(), 1u);
  }
}

// An admin that reads a request on a kept connection and closes it without
// a reply may have acted on it: the request is not sent again on a fresh
// connection (what a client does with a connection it takes for stale),
// neither by a blocking call nor by the sender.
TEST(AdminClientTest, RequestDroppedOnAKeptConnectionIsNotSentAgain) {
  for (bool on_sender : {false, true}) {
    SCOPED_TRACE(on_sender ? "sender" : "blocking call");
    FakeAdmin admin;
    AdminClient client(ConfigFor(admin));
    auto post = [&](const std::string& body) {
      if (!on_sender) return client.Post("/api/callback", body);
      auto done = std::make_shared<std::promise<PostResult>>();
      std::future<PostResult> result = done->get_future();
      client.PostAsync("/api/callback", body, [done](PostResult r) { done->set_value(r); });
      if (result.wait_for(kWait) != std::future_status::ready) {
        PostResult late;
        late.kind = PostResult::Kind::kNoAnswer;
        late.text = "no outcome in time";
        return late;
      }
      return result.get();
    };
    const PostResult kept = post(R"({"n":1})");
    ASSERT_EQ(kept.status, 200) << Describe(kept);
    admin.SetDefaultAnswer({.mode = Answer::Mode::kClose});
    const PostResult dropped = post(R"({"n":2})");
    EXPECT_EQ(dropped.kind, PostResult::Kind::kNoAnswer) << Describe(dropped);
    ASSERT_TRUE(admin.WaitForRequests("/api/callback", 2, kWait));
    std::this_thread::sleep_for(kQuietPeriod);  // a second copy would be here by now
    // (curl opens the fresh connection before it asks to send; nothing
    // goes out on it.)
    EXPECT_EQ(admin.Requests().size(), 2u);
  }
}

// Not a benchmark: a quick figure for the record, and a floor that only a
// per-call stall (a lost Expect round trip, a reconnect storm) would break.
TEST(AdminClientTest, ThroughputAgainstFakeAdmin) {
  FakeAdmin admin;
  AdminClient client(ConfigFor(admin));
  const std::string body(300, 'b');
  struct Row {
    int threads;
    int posts_each;
  };
  for (Row row : {Row{1, 2000}, Row{8, 500}, Row{64, 40}}) {
    SCOPED_TRACE(std::to_string(row.threads) + " threads");
    std::atomic<int> failed{0};
    Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < row.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < row.posts_each; ++i) {
          if (client.Post("/api/callback", body).status != 200) ++failed;
        }
      });
    }
    for (auto& th : threads) th.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double rate = row.threads * row.posts_each / seconds;
    std::cout << "[ figures  ] admin client, " << row.threads << " thread(s): " << int(rate)
              << " calls/s\n";
    RecordProperty("calls_per_second_" + std::to_string(row.threads) + "_threads", int(rate));
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(rate, 100.0);
  }
}

// ---------------------------------------------------------------- the stand-in admin itself

// Behaviours other tests lean on, checked with plain curl (not our client,
// which sends neither of these request forms).
TEST(FakeAdminTest, ReadsExpectContinueAndChunkedBodies) {
  struct Row {
    const char* name;
    const char* header;
    std::string body;
  };
  const Row kRows[] = {
      // curl waits a second for "100 Continue" before sending the body anyway.
      {"Expect: 100-continue is answered", "Expect: 100-continue", std::string(5000, 'e')},
      {"chunked body is decoded", "Transfer-Encoding: chunked", std::string(70'000, 'c') + "end"},
  };
  FakeAdmin admin;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    admin.Clear();
    std::string url = admin.BaseUrl("/api/raw");
    std::string reply;
    CURL* c = curl_easy_init();
    ASSERT_NE(c, nullptr);
    curl_slist* headers = curl_slist_append(nullptr, row.header);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(row.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, row.body.c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) -> size_t {
          static_cast<std::string*>(out)->append(p, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    Clock::time_point start = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    milliseconds elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);

    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(reply, R"({"code":200,"msg":""})");
    EXPECT_LT(elapsed, milliseconds(900));  // no wait for a 100 that never came
    std::vector<RecordedRequest> got = admin.Requests();
    ASSERT_EQ(got.size(), 1u);
    std::string_view sent(row.header);
    size_t colon = sent.find(':');
    EXPECT_EQ(got[0].Header(sent.substr(0, colon)), sent.substr(colon + 2));  // as sent
    EXPECT_EQ(got[0].body.size(), row.body.size());
    EXPECT_TRUE(got[0].body == row.body);
  }
}

TEST(FakeAdminTest, StopEndsSilentAndDelayedAnswers) {
  FakeAdmin admin;
  admin.SetAnswer("/api/silent", Answer{.mode = Answer::Mode::kSilent});
  admin.SetAnswer("/api/slow", Answer{.delay = std::chrono::minutes(5)});
  AdminClientConfig cfg = ConfigFor(admin);
  cfg.timeout = std::chrono::seconds(60);
  AdminClient client(cfg);
  PostResult silent, slow;
  std::thread t1([&] { silent = client.Post("/api/silent", "{}"); });
  std::thread t2([&] { slow = client.Post("/api/slow", "{}"); });
  // Recorded before (never) answering.
  ASSERT_TRUE(admin.WaitForRequests("/api/silent", 1, kWait));
  ASSERT_TRUE(admin.WaitForRequests("/api/slow", 1, kWait));
  EXPECT_FALSE(admin.WaitForRequests("", 3, milliseconds(20)));

  Clock::time_point start = Clock::now();
  admin.Stop();
  t1.join();
  t2.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(silent.text.find("Empty reply from server"), std::string::npos) << Describe(silent);
  EXPECT_NE(slow.text.find("Empty reply from server"), std::string::npos) << Describe(slow);
  EXPECT_EQ(admin.Requests().size(), 2u);  // still readable after Stop()
  admin.Stop();                            // idempotent
}

// CPU time of this process so far.
std::chrono::microseconds CpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The sender sleeps while it cannot do anything: every slot taken by an
// attempt that hangs in connect, more reports queued behind them, and
// retries coming due all the while. A loop that polls without waiting
// would burn a core here for as long as the attempts last.
TEST(AdminClientTest, SenderSleepsWhileAttemptsHangAndRetriesAreDue) {
  testing::Blackhole hole;
  ASSERT_TRUE(hole.full());
  AdminClientConfig c;
  c.server_addr = hole.BaseUrl();
  c.connect_bound = milliseconds(700);
  c.overall_bound = milliseconds(1000);
  c.first_backoff = milliseconds(20);
  c.max_backoff = milliseconds(40);
  AdminClient client(c);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(client.PostReport("/api/callback", "{}", std::to_string(i),
                                  [](const ReportAttempt&) {}));
  }
  // The first attempts have timed out and their reports wait for a retry.
  ASSERT_TRUE(testing::WaitUntil([&] { return client.Stats().retried > 0; }));
  // How long the sender is watched: many of its retry pauses (40 ms) and
  // several rounds of attempts (1 s each).
  constexpr auto kWatched = milliseconds(3000);
  const auto cpu_before = CpuTime();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(kWatched);
  const auto cpu = CpuTime() - cpu_before;
  const auto wall = Clock::now() - wall_before;
  EXPECT_GT(client.Stats().retried, 64u);  // retries did come due meanwhile
  std::cerr << "sender CPU: " << cpu.count() / 1000 << " ms in "
            << std::chrono::duration_cast<milliseconds>(wall).count() << " ms\n";
  EXPECT_LT(cpu, milliseconds(400));
  // A flush re-keys the waiting reports to now: it waits, it does not spin.
  const auto flush_cpu_before = CpuTime();
  (void)client.Flush(Clock::now() + milliseconds(1500), /*retry_waiting=*/true);
  const auto flush_cpu = CpuTime() - flush_cpu_before;
  std::cerr << "flush CPU: " << flush_cpu.count() / 1000 << " ms in 1500 ms\n";
  EXPECT_LT(flush_cpu, milliseconds(300));
}

}  // namespace
}  // namespace orvane::internal
