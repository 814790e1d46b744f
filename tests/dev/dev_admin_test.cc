// The development admin over loopback: what it remembers of executors, its
// token check, and runs, kills and logs that reach a real in-process
// executor through it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_client.h"
#include "admin/admin_handles.h"
#include "dev/admin_state.h"
#include "dev/api_access.h"
#include "dev/api.h"
#include "dev/api_client.h"
#include "dev/dev_admin.h"
#include "dev/log_pager.h"
#include "dev/poll_backoff.h"
#include "dev/routing.h"
#include "executor/executor.h"
#include "support/capture_logger.h"
#include "support/endless_peer.h"
#include "support/http_client.h"
#include "support/reserved_port.h"
#include "support/sync.h"

namespace orvane::dev {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using orvane::testing::FreePort;
using orvane::testing::WaitUntil;

constexpr auto kDeadline = seconds(20);  // generous: sanitizer builds on a loaded machine

std::string RegistryBody(const std::string& key, const std::string& address) {
  return R"({"registryGroup":"EXECUTOR","registryKey":")" + key + R"(","registryValue":")" +
         address + R"("})";
}


// ---------------------------------------------------------------- the state alone

TEST(AdminStateTest, ExecutorsAreAddedRenewedRemovedAndExpire) {
  AdminState state;
  const Clock::time_point t0 = Clock::now();
  state.Register("jobs", "http://:9998", t0);
  state.Register("jobs", "http://10.0.0.2:9998", t0);
  state.Register("other", "http://:9999", t0 + seconds(30));
  ASSERT_EQ(state.Executors(t0 + seconds(31)).size(), 3u);

  // Renewed at 60 s: lives past 90 s from its first registration.
  state.Register("jobs", "http://:9998", t0 + seconds(60));
  std::vector<ExecutorEntry> at100 = state.Executors(t0 + seconds(100));
  ASSERT_EQ(at100.size(), 2u);
  EXPECT_EQ(at100[0].address, "http://:9998");
  EXPECT_EQ(at100[1].key, "other");
  // Gone 90 s after the last registration, not a moment later.
  EXPECT_EQ(state.Executors(t0 + seconds(119)).size(), 2u);
  std::vector<ExecutorEntry> at120 = state.Executors(t0 + seconds(120));
  ASSERT_EQ(at120.size(), 1u);
  EXPECT_EQ(at120[0].key, "jobs");

  EXPECT_TRUE(state.Remove("jobs", "http://:9998"));
  EXPECT_FALSE(state.Remove("jobs", "http://:9998"));
  EXPECT_TRUE(state.Executors(t0 + seconds(121)).empty());
}

// Past the bound a new executor pushes out the one registered least
// recently: a renewal keeps an old entry, and renewing one that is kept
// pushes out nothing.
TEST(AdminStateTest, TheExecutorListIsBoundedAndForgetsTheLeastRecentlyRegistered) {
  AdminState state;
  const Clock::time_point t0 = Clock::now();
  auto at = [&](size_t i) { return t0 + milliseconds(i); };
  for (size_t i = 0; i < AdminState::kMaxExecutors; ++i) {
    EXPECT_FALSE(state.Register("k", "http://:" + std::to_string(i), at(i)).has_value()) << i;
  }
  const size_t n = AdminState::kMaxExecutors;
  // :0 is the oldest, renewed: now :1 is.
  EXPECT_FALSE(state.Register("k", "http://:0", at(n)).has_value());
  std::optional<ExecutorEntry> dropped = state.Register("flood", "http://:x", at(n + 1));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->key, "k");
  EXPECT_EQ(dropped->address, "http://:1");
  dropped = state.Register("flood", "http://:y", at(n + 2));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->address, "http://:2");
  // Registered at the same moment as every other: the new one still stays.
  dropped = state.Register("flood", "http://:z", at(3));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_NE(dropped->address, "http://:z");
  const std::vector<ExecutorEntry> live = state.Executors(at(n + 3));
  EXPECT_EQ(live.size(), AdminState::kMaxExecutors);
  auto has = [&](const std::string& address) {
    return std::any_of(live.begin(), live.end(), [&](const ExecutorEntry& e) { return e.address == address; });
  };
  EXPECT_TRUE(has("http://:0"));
  EXPECT_TRUE(has("http://:z"));
  EXPECT_FALSE(has("http://:1"));
}

TEST(ApiAccessTest, OnlyNumericLoopbackAddressesAndLocalhostAreLoopback) {
  struct Row {
    const char* host;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      // Names resolve to wherever their owner points them.
      {"127.0.0.1.evil.example", false},
      {"127.evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1 ", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"", false},
      {"::", false},
      {"[::ffff:10.0.0.1]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(IsLoopbackHost(row.host), row.loopback);
  }
}

TEST(AdminStateTest, RunsGetIncreasingLogIdsAndTheOldestAreForgotten) {
  AdminState state;
  int64_t last = 0;
  for (std::size_t i = 0; i < AdminState::kMaxRuns + 5; ++i) {
    RunEntry run = state.StartRun({.job_id = i % 2 == 0 ? 0 : 42});
    ASSERT_GT(run.log_id, last);
    EXPECT_EQ(run.job_id, i % 2 == 0 ? run.log_id : 42);  // 0: the log id
    EXPECT_GT(run.start_millis, 1'600'000'000'000);       // wall time in ms
    last = run.log_id;
  }
  std::vector<RunEntry> runs = state.Runs(AdminState::kMaxRuns * 2);
  ASSERT_EQ(runs.size(), AdminState::kMaxRuns);
  EXPECT_EQ(runs.front().log_id, last);  // newest first
  const int64_t oldest = last - static_cast<int64_t>(AdminState::kMaxRuns) + 1;
  EXPECT_EQ(runs.back().log_id, oldest);
  EXPECT_FALSE(state.Run(oldest - 1).has_value());
  EXPECT_FALSE(state.Report(oldest - 1, 200, "late"));  // forgotten: ignored

  // A report wins over a late refusal; a refusal keeps its code.
  ASSERT_TRUE(state.Report(last, 200, "ok"));
  state.Refuse(last, 500, "timeout");
  EXPECT_EQ(state.Run(last)->state, RunState::kDone);
  EXPECT_EQ(state.Run(last)->msg, "ok");
  state.Refuse(last - 1, 500, "Task not registered");
  EXPECT_EQ(state.Run(last - 1)->state, RunState::kRefused);
  EXPECT_EQ(state.Run(last - 1)->code, 500);
}

// An executor with a LogDir files a run's lines under its log id: an admin
// started again must not hand out the ids of its previous life.
TEST(AdminStateTest, LogIdsDoNotRepeatAcrossRestarts) {
  const int64_t before = NowMillis();
  int64_t last = 0;
  {
    AdminState first_life;
    for (int i = 0; i < 3; ++i) last = first_life.StartRun({}).log_id;
    EXPECT_GE(last - 2, before);  // taken from the clock, not from 1
  }
  std::this_thread::sleep_for(milliseconds(5));  // a restart takes longer
  AdminState second_life;
  const int64_t next = second_life.StartRun({}).log_id;
  EXPECT_GT(next, last);
  EXPECT_EQ(second_life.StartRun({}).log_id, next + 1);
}

TEST(PollBackoffTest, DoublesWhileQuietUpToTheCapAndIsFastAgainOnProgress) {
  PollBackoff backoff(milliseconds(100), milliseconds(2000));
  struct Step {
    bool progress;
    int wait_ms;
  } steps[] = {
      {false, 100}, {false, 200}, {false, 400}, {false, 800}, {false, 1600},
      {false, 2000}, {false, 2000},                // capped
      {true, 100},  {true, 100},                  // lines keep coming: fast
      {false, 200}, {false, 400}, {true, 100},    // quiet again, then a line
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(backoff.Next(s.progress), milliseconds(s.wait_ms));
  }
}

TEST(RouterTest, EachRouteChoosesAsItSays) {
  Router router;
  const std::vector<std::string> three = {"a", "b", "c"};
  EXPECT_EQ(ParseRoute("round-robin"), Route::kRoundRobin);
  EXPECT_EQ(ParseRoute("Round-Robin"), std::nullopt);
  EXPECT_EQ(ParseRoute(""), std::nullopt);

  struct Case {
    Route route;
    const char* name;
    std::vector<std::vector<std::string>> plans;  // one call after another
  } cases[] = {
      {Route::kFirst, "k", {{"a"}, {"a"}, {"a"}}},
      {Route::kFailover, "k", {{"a", "b", "c"}, {"a", "b", "c"}}},
      {Route::kRoundRobin, "k", {{"a"}, {"b"}, {"c"}, {"a"}}},
      {Route::kRoundRobin, "other", {{"a"}, {"b"}}},  // a count of its own per name
      {Route::kRoundRobin, "k", {{"b"}}},             // "k" went on where it was
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& want : c.plans) EXPECT_EQ(router.Plan(c.route, c.name, three), want);
  }
  std::set<std::string> picked;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> plan = router.Plan(Route::kRandom, "k", three);
    ASSERT_EQ(plan.size(), 1u);
    picked.insert(plan[0]);
  }
  EXPECT_EQ(picked, (std::set<std::string>{"a", "b", "c"}));
}

TEST(DevApiTest, ExecutorBaseFillsAnEmptyHostAndDropsTrailingSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://:9998", "http://127.0.0.1:9998"},
      {"http://:9998/", "http://127.0.0.1:9998"},
      {"https://:443//", "https://127.0.0.1:443"},
      {"http://10.1.2.3:9998", "http://10.1.2.3:9998"},
      {"http://[::1]:9998", "http://[::1]:9998"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExecutorBase(c.in), c.want);
  }
}

// ---------------------------------------------------------------- over loopback

// A DevAdmin on a free port, an in-process executor that reports to it, and
// a client for both the executor calls and the API.
class DevAdminTest : public ::testing::Test {
 protected:
  void StartAdmin(std::string token = "") {
    token_ = token;
    admin_ = std::make_unique<DevAdmin>(DevAdminConfig{.listen = "127.0.0.1:0", .token = token});
    ASSERT_FALSE(admin_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(admin_->port());
  }

  void StartExecutor() {
    internal::Tuning tuning;
    tuning.admin_connect_bound = seconds(5);
    tuning.admin_overall_bound = seconds(10);
    // Registers as the demo does, with no host ("http://:PORT"), so the
    // port must be known before it starts.
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    executor_ = internal::NewExecutorForTest(
        {ServerAddr(base_ + "/orvane-admin/"), AccessToken(token_), ExecutorIp(""),
         ExecutorPort(std::to_string(port)), RegistryKey("jobs"),
         SetLogger(std::make_shared<testing::CaptureLogger>())},
        tuning);
    executor_->Init();
    executor_->RegTask("ok", [](const Context&, const RunReq& r) { return "fine " + r.ExecutorParams; });
    executor_->RegTask("boom", [](const Context&, const RunReq&) -> std::string {
      throw std::runtime_error("boom");
    });
    executor_->RegTask("wait", [](const Context& c, const RunReq&) {
      c.Wait();
      return std::string("stopped");
    });
    executor_->LogHandler([this](const LogReq& req) -> std::optional<LogRes> {
      {
        std::lock_guard lock(log_mu_);
        log_froms_.push_back(req.FromLineNum);
      }
      return log_handler_(req);
    });
    runner_ = std::thread([this] { executor_->Run(); });
    port_ = executor_->TEST_WaitServing(seconds(10));
    ASSERT_NE(port_, 0);
    // Runs go only to executors that registered.
    ASSERT_TRUE(WaitUntil([&] { return !admin_->state().Executors(Clock::now()).empty(); },
                          kDeadline))
        << "the executor did not register";
  }

  void TearDown() override {
    if (runner_.joinable()) {
      executor_->TEST_Stop();
      runner_.join();
    }
    if (admin_) admin_->Stop();
  }

  // POSTs to the admin with `token` as the executors send it.
  internal::PostResult Post(const std::string& path, const std::string& body,
                            const std::string& token = "") const {
    internal::AdminClient client({.server_addr = base_, .access_token = token, .timeout = kDeadline});
    return client.Post(path, body);
  }

  JsonValue Api(const std::string& name, const ApiArgs& args) const {
    internal::PostResult r = Post("/dev/api/" + name, EncodeArgs(args));
    EXPECT_EQ(r.text, "");
    JsonValue v;
    EXPECT_EQ(ParseJson(r.body, &v), "") << r.body;
    return v;
  }

  // Waits until the run has its report; returns the run as the API shows it.
  JsonValue WaitDone(int64_t log_id) const {
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      JsonValue runs = Api("runs", {.log_id = log_id});
      if (runs["runs"].items.size() == 1 && runs["runs"].items[0]["state"].Str() != "running") {
        return runs["runs"].items[0];
      }
      if (Clock::now() > until) {
        ADD_FAILURE() << "run " << log_id << " has no report";
        return {};
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  std::string ExecutorUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string OwnHost() const { return "127.0.0.1:" + std::to_string(admin_->port()); }

  // An HTTP server that answers every request with `reply` and counts them:
  // an executor stand-in, or a host that must never be called.
  struct Counter {
    explicit Counter(std::string reply = R"({"code":200,"msg":null})") {
      internal::HttpServerConfig config;
      config.address = "127.0.0.1:0";
      config.clean_paths = false;
      config.fallback = [this, reply](internal::ReplyWriter& w, const internal::RouteRequest& r) {
        {
          std::lock_guard lock(mu);
          targets.push_back(r.target);
          bodies.push_back(r.body);
        }
        w.WriteTyped(reply, "application/json");
      };
      server = std::make_unique<internal::HttpServer>(std::move(config));
      EXPECT_FALSE(server->Start());
    }
    ~Counter() { server->Stop(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
    std::vector<std::string> Seen() {
      std::lock_guard lock(mu);
      return targets;
    }
    std::vector<std::string> Bodies() {
      std::lock_guard lock(mu);
      return bodies;
    }
    std::mutex mu;
    std::vector<std::string> targets;
    std::vector<std::string> bodies;
    std::unique_ptr<internal::HttpServer> server;  // last: stopped before the rest goes
  };

  std::string token_;
  std::unique_ptr<DevAdmin> admin_;
  std::string base_;
  std::shared_ptr<internal::executor> executor_;
  std::thread runner_;
  uint16_t port_ = 0;
  std::function<std::optional<LogRes>(const LogReq&)> log_handler_ = [](const LogReq& req) {
    LogRes res;
    res.Code = 200;
    res.Content.FromLineNum = req.FromLineNum;
    res.Content.ToLineNum = req.FromLineNum;
    res.Content.LogContent = "line";
    res.Content.IsEnd = true;
    return std::optional<LogRes>(res);
  };
  std::mutex log_mu_;
  std::vector<int64_t> log_froms_;
};

TEST_F(DevAdminTest, RegistrationsOnAnyPrefixAreKeptRenewedAndRemoved) {
  StartAdmin();
  // The doubled slash is what an executor with a trailing-slash base sends.
  internal::PostResult r = Post("/orvane-admin//api/registry", RegistryBody("jobs", "http://:9998"));
  ASSERT_EQ(r.text, "");
  EXPECT_EQ(r.body, R"({"code":200,"msg":null})");
  ASSERT_EQ(Post("/api/registry", RegistryBody("more", "http://:9997")).body,
            R"({"code":200,"msg":null})");

  JsonValue list = Api("executors", {})["executors"];
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0]["key"].Str(), "jobs");
  EXPECT_EQ(list.items[0]["address"].Str(), "http://:9998");
  EXPECT_LT(list.items[0]["ageMs"].Int(), 20'000);

  // Renewed: still one entry for the pair.
  Post("/x/api/registry", RegistryBody("jobs", "http://:9998"));
  EXPECT_EQ(Api("executors", {})["executors"].items.size(), 2u);

  EXPECT_EQ(Post("/orvane-admin//api/registryRemove", RegistryBody("jobs", "http://:9998")).body,
            R"({"code":200,"msg":null})");
  list = Api("executors", {})["executors"];
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0]["key"].Str(), "more");

  // Rubbish or an empty key registers nothing and says so.
  for (const std::string& body : {std::string("{"), RegistryBody("", "http://:1"), std::string("null")}) {
    SCOPED_TRACE(body);
    JsonValue reply;
    ASSERT_EQ(ParseJson(Post("/api/registry", body).body, &reply), "");
    EXPECT_EQ(reply["code"].Int(), 500);
  }
  EXPECT_EQ(Api("executors", {})["executors"].items.size(), 1u);
}

TEST_F(DevAdminTest, ThePageItsFilesAndTheApiComeWithTheirTypes) {
  StartAdmin("tok");  // the token guards the executors' calls only
  struct Case {
    const char* method;
    const char* target;
    const char* type;
    const char* holds;
    bool unframed = false;  // may not be framed by another site
  } cases[] = {
      {"GET", "/", "text/html; charset=utf-8", "<form id=\"start\">", true},
      {"GET", "/?x=1", "text/html; charset=utf-8", "<script src=\"/app.js\">", true},
      {"GET", "/app.js", "text/javascript; charset=utf-8", "/dev/api/", true},
      {"GET", "/style.css", "text/css; charset=utf-8", "button", true},
      {"GET", "/dev/api/executors", "application/json; charset=utf-8", R"("executors":[])"},
      {"POST", "/dev/api/runs", "application/json; charset=utf-8", R"("runs":[])"},
      {"POST", "/dev/api/nothing", "application/json; charset=utf-8", "no such call"},
      {"GET", "/nowhere", "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::HttpClient client;
    ASSERT_TRUE(client.Connect(admin_->port())) << client.error();
    testing::HttpReply reply = client.RoundTrip(
        {.method = c.method, .target = c.target, .headers = {{"Host", OwnHost()}}});
    ASSERT_EQ(reply.result, testing::ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.Header("content-type"), c.type);
    EXPECT_NE(reply.body.find(c.holds), std::string::npos) << reply.body;
    if (c.unframed) {
      EXPECT_EQ(reply.Header("x-frame-options"), "DENY");
      const std::string policy = reply.Header("content-security-policy");
      EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
      EXPECT_NE(policy.find("default-src 'self'"), std::string::npos) << policy;
    }
  }
}

// A flood of registrations under made-up addresses: the list stays at its
// bound, and each executor forgotten is said once.
TEST_F(DevAdminTest, AFloodOfRegistrationsIsBoundedAndLogged) {
  std::mutex mu;
  std::vector<std::string> notes;
  admin_ = std::make_unique<DevAdmin>(DevAdminConfig{
      .listen = "127.0.0.1:0", .token = "", .note = [&](const std::string& line) {
        std::lock_guard lock(mu);
        notes.push_back(line);
      }});
  ASSERT_FALSE(admin_->Start());
  base_ = "http://127.0.0.1:" + std::to_string(admin_->port());
  internal::AdminClient client({.server_addr = base_, .access_token = "", .timeout = kDeadline});
  constexpr size_t kExtra = 3;
  for (size_t i = 0; i < AdminState::kMaxExecutors + kExtra; ++i) {
    ASSERT_EQ(client.Post("/api/registry", RegistryBody("flood", "http://:" + std::to_string(i))).body,
              R"({"code":200,"msg":null})");
  }
  EXPECT_EQ(Api("executors", {})["executors"].items.size(), AdminState::kMaxExecutors);
  std::lock_guard lock(mu);
  ASSERT_EQ(notes.size(), kExtra);
  EXPECT_EQ(notes[0], "orvane-dev: 1000 executors registered: forgetting the one registered "
                      "least recently, flood at http://:0");
}

// Peers whose replies never end: an executor answering "/run", and an
// "admin" answering orvane-dev's own calls. Each call fails at the bound on
// a reply, saying so, instead of reading until memory runs out.
TEST_F(DevAdminTest, RepliesThatNeverEndFailAtTheirBound) {
  using Shape = testing::EndlessPeer::Shape;
  const std::string passed = "the reply passed " + std::to_string(internal::kMaxReplyBytes) + " bytes";
  StartAdmin();
  for (Shape shape : {Shape::kAnnounced, Shape::kChunked, Shape::kUnannounced}) {
    SCOPED_TRACE(static_cast<int>(shape));
    testing::EndlessPeer peer(shape);
    ASSERT_NE(peer.port(), 0);
    Post("/api/registry", RegistryBody("endless", peer.BaseUrl()));
    const auto start = Clock::now();
    JsonValue reply = Api("run", {.executor = peer.BaseUrl(), .handler = "ok"});
    EXPECT_LT(Clock::now() - start, kDeadline);
    const JsonValue& run = reply["run"];
    EXPECT_EQ(run["state"].Str(), "refused");
    EXPECT_EQ(run["code"].Int(), 500);
    EXPECT_EQ(run["msg"].Str(), "bad reply: " + passed);
    Post("/api/registryRemove", RegistryBody("endless", peer.BaseUrl()));

    const Result<JsonValue> listed = ApiClient({.admin = peer.BaseUrl()}).Call("executors", {});
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.failure().text, "the admin at " + peer.BaseUrl() + " answered badly: " + passed);
  }
}

TEST_F(DevAdminTest, ATokenIsCheckedOnEveryExecutorCall) {
  StartAdmin("s3cret");
  struct Case {
    const char* token;
    bool accepted;
  } cases[] = {{"", false}, {"S3CRET", false}, {"s3cre", false}, {"s3cret", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    for (const char* path : {"/orvane-admin//api/registry", "/orvane-admin//api/callback"}) {
      SCOPED_TRACE(path);
      const std::string body = std::string(path).ends_with("callback")
                                   ? R"([{"logId":1,"logDateTim":0,"executeResult":{"code":200,"msg":"x"}}])"
                                   : RegistryBody(std::string("k") + c.token, "http://:1");
      EXPECT_EQ(Post(path, body, c.token).body,
                c.accepted ? R"({"code":200,"msg":null})"
                           : R"({"code":500,"msg":"The access token is wrong."})");
    }
  }
  JsonValue list = Api("executors", {})["executors"];
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0]["key"].Str(), "ks3cret");
}

// The executor takes any answer to a report as delivered and never sends it
// again: what cannot be read must still end the run, as failed and why.
TEST_F(DevAdminTest, LargeReportsAreTakenAndUnreadableOnesFailTheirRuns) {
  StartAdmin();
  auto start = [&] { return admin_->state().StartRun({.handler = "h"}).log_id; };
  auto report = [](int64_t log_id, const std::string& msg) {
    return R"([{"logId":)" + std::to_string(log_id) +
           R"(,"logDateTim":0,"executeResult":{"code":200,"msg":")" + msg + R"("}}])";
  };

  // Well past 1 MiB, within the executor's own 16 MiB.
  const int64_t big = start();
  const std::string long_msg(12u << 20, 'x');
  EXPECT_EQ(Post("/api/callback", report(big, long_msg)).body, R"({"code":200,"msg":null})");
  ASSERT_EQ(admin_->state().Run(big)->state, RunState::kDone);
  EXPECT_EQ(admin_->state().Run(big)->msg.size(), long_msg.size());

  struct Case {
    const char* name;
    std::string body;  // "{id}" stands for the run's log id
    const char* reason;
  } cases[] = {
      {"code of the wrong type",
       R"([{"logId":{id},"logDateTim":0,"executeResult":{"code":"200","msg":"ok"}}])",
       "the report could not be read: "},
      {"cut short", R"([{"logId": {id},"logDateTim":0,"executeResult":{"co)",
       "the report could not be read: "},
      {"no result", R"([{"logId":{id},"logDateTim":0}])", "the report has no executeResult"},
  };
  const int64_t done = start();
  ASSERT_TRUE(admin_->state().Report(done, 200, "ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = start();
    std::string body = c.body;
    body.replace(body.find("{id}"), 4, std::to_string(id));
    // The same body names a run that was already reported: that one stays.
    body.insert(1, R"({"logId":)" + std::to_string(done) + "},");
    Post("/api/callback", body);
    std::optional<RunEntry> run = admin_->state().Run(id);
    EXPECT_EQ(run->state, RunState::kDone);
    EXPECT_EQ(run->code, 500);
    EXPECT_EQ(run->msg.rfind(c.reason, 0), 0u) << run->msg;
    EXPECT_EQ(admin_->state().Run(done)->msg, "ok");
  }

  // A body that breaks off on the way: what arrived names the run.
  const int64_t broken = start();
  {
    testing::HttpClient client;
    ASSERT_TRUE(client.Connect(admin_->port())) << client.error();
    const std::string part = R"([{"logId":)" + std::to_string(broken) + R"(,"executeResult":{"code":200)";
    ASSERT_TRUE(client.SendRaw("POST /api/callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" + part));
    client.ShutdownWrite();
    client.ReadReply();
  }
  WaitUntil([&] { return admin_->state().Run(broken)->state != RunState::kRunning; }, kDeadline);
  EXPECT_EQ(admin_->state().Run(broken)->code, 500);
  EXPECT_EQ(admin_->state().Run(broken)->msg.rfind("the report could not be read: ", 0), 0u)
      << admin_->state().Run(broken)->msg;
}

// What a web page open in the developer's browser can send (a simple
// cross-site request, an <img>, a page under a rebound name) must neither
// start nor stop anything, nor make the admin call a host of its choosing.
TEST_F(DevAdminTest, ApiCallsAPageCouldForgeAreRefusedAndChangeNothing) {
  StartAdmin("tok");
  Counter registered;
  Counter elsewhere;
  ASSERT_EQ(Post("/api/registry", RegistryBody("jobs", registered.Url()), "tok").body,
            R"({"code":200,"msg":null})");
  const std::string host = OwnHost();
  const std::string port = std::to_string(admin_->port());
  const std::string run = R"({"handler":"ok","executor":"jobs"})";
  struct Case {
    const char* name;
    std::string method, target;
    testing::HeaderList headers;
    std::string body;
  } cases[] = {
      {"text/plain", "POST", "/dev/api/run", {{"Host", host}, {"Content-Type", "text/plain"}}, run},
      {"form", "POST", "/dev/api/run",
       {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}, "handler=ok"},
      {"no type", "POST", "/dev/api/kill", {{"Host", host}}, R"({"jobId":1})"},
      {"GET", "GET", "/dev/api/run?handler=ok", {{"Host", host}}, ""},
      {"GET kill", "GET", "/dev/api/kill", {{"Host", host}, {"Content-Type", "application/json"}}, ""},
      {"foreign origin", "POST", "/dev/api/run",
       {{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, run},
      {"origin on another port", "POST", "/dev/api/run",
       {{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:1"}}, run},
      {"null origin", "POST", "/dev/api/run",
       {{"Host", host}, {"Content-Type", "application/json"}, {"Origin", "null"}}, run},
      {"foreign host", "POST", "/dev/api/run",
       {{"Host", "evil.example:" + port}, {"Content-Type", "application/json"}}, run},
      {"host on another port", "POST", "/dev/api/run",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "application/json"}}, run},
      {"host without a port", "POST", "/dev/api/run",
       {{"Host", "localhost"}, {"Content-Type", "application/json"}}, run},
      {"a read under a rebound name", "POST", "/dev/api/runs",
       {{"Host", "evil.example:" + port}, {"Content-Type", "application/json"}}, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpClient client;
    ASSERT_TRUE(client.Connect(admin_->port())) << client.error();
    testing::HttpReply reply =
        client.RoundTrip({.method = c.method, .target = c.target, .headers = c.headers, .body = c.body});
    ASSERT_EQ(reply.result, testing::ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.status, 403) << reply.body;
  }
  EXPECT_TRUE(Api("runs", {})["runs"].items.empty());
  EXPECT_TRUE(registered.Seen().empty());

  // A URL that did not register is refused and never called: the admin's
  // token would go with the call.
  JsonValue run_there = Api("run", {.executor = elsewhere.Url(), .handler = "ok"});
  EXPECT_EQ(run_there["code"].Int(), 500);
  EXPECT_NE(run_there["msg"].Str().find("has registered"), std::string::npos) << run_there["msg"].Str();
  EXPECT_EQ(Api("kill", {.executor = elsewhere.Url(), .job_id = 1})["code"].Int(), 500);
  EXPECT_TRUE(elsewhere.Seen().empty());

  // The page's own request, under each loopback name, goes through.
  for (const std::string& name : {std::string("localhost"), std::string("[::1]"), std::string("127.0.0.1")}) {
    SCOPED_TRACE(name);
    testing::HttpClient client;
    ASSERT_TRUE(client.Connect(admin_->port())) << client.error();
    const std::string own = name + ":" + port;
    testing::HttpReply reply = client.RoundTrip(
        {.method = "POST", .target = "/dev/api/run",
         .headers = {{"Host", own}, {"Origin", "http://" + own}, {"Content-Type", "application/json; charset=utf-8"}},
         .body = run});
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  EXPECT_EQ(registered.Seen(), (std::vector<std::string>{"/run", "/run", "/run"}));
}

// Beyond loopback every API call needs the token; without one configured
// nothing is let in.
TEST_F(DevAdminTest, ListeningBeyondLoopbackTheApiNeedsTheToken) {
  for (const std::string& token : {std::string("tok"), std::string()}) {
    SCOPED_TRACE("token \"" + token + "\"");
    admin_ = std::make_unique<DevAdmin>(DevAdminConfig{.listen = "0.0.0.0:0", .token = token});
    ASSERT_FALSE(admin_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(admin_->port());
    for (const std::string& sent : {std::string(""), std::string("TOK"), std::string("tok")}) {
      SCOPED_TRACE("sent \"" + sent + "\"");
      internal::PostResult r = Post("/dev/api/runs", "{}", sent);
      const bool passes = !token.empty() && sent == token;
      EXPECT_EQ(r.status, passes ? 200 : 403) << r.body;
      if (!passes && !token.empty()) {
        EXPECT_NE(r.body.find(R"("tokenRequired":true)"), std::string::npos) << r.body;
      }
    }
    admin_->Stop();
  }
}

// Several executors under one key: a route picks one per run, failover
// skips one that does not answer, a broadcast starts one run on each.
TEST_F(DevAdminTest, RoutesAndBroadcastsSpreadRunsOverTheExecutorsOfAKey) {
  StartAdmin();
  Counter executors[3];
  // Nothing listens on port 1: its address sorts before the others, so it
  // is the first every route would try.
  const std::string dead = "http://127.0.0.1:1";
  for (const std::string& url : {dead, executors[0].Url(), executors[1].Url(), executors[2].Url()}) {
    Post("/api/registry", RegistryBody("jobs", url));
  }
  Post("/api/registry", RegistryBody("others", "http://127.0.0.1:2"));
  auto total_runs = [&] {
    std::size_t n = 0;
    for (Counter& e : executors) n += e.Seen().size();
    return n;
  };

  // No route among several: which one is not guessed.
  EXPECT_EQ(Api("run", {.executor = "jobs", .handler = "h"})["code"].Int(), 500);
  EXPECT_EQ(Api("run", {.executor = "jobs", .handler = "h", .route = "nearest"})["code"].Int(), 500);
  EXPECT_EQ(total_runs(), 0u);

  // first: the dead one, refused, and nobody else asked.
  JsonValue first = Api("run", {.executor = "jobs", .handler = "h", .route = "first"})["run"];
  EXPECT_EQ(first["state"].Str(), "refused");
  EXPECT_EQ(first["executor"].Str(), dead);
  EXPECT_EQ(total_runs(), 0u);

  // failover: past the dead one to the next, which keeps the run.
  JsonValue failover = Api("run", {.executor = "jobs", .handler = "h", .route = "failover"})["run"];
  EXPECT_EQ(failover["state"].Str(), "running");
  EXPECT_EQ(failover["executor"].Str(), std::min({executors[0].Url(), executors[1].Url(), executors[2].Url()}));
  EXPECT_EQ(total_runs(), 1u);

  // round-robin over four: each live one once in four runs, the dead one refused once.
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    if (Api("run", {.executor = "jobs", .handler = "h", .route = "round-robin"})["run"]["state"].Str() ==
        "refused") {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(total_runs(), 4u);

  // broadcast: one run each, told its share, with a log id of its own.
  for (Counter& e : executors) {
    std::lock_guard lock(e.mu);
    e.targets.clear();
    e.bodies.clear();
  }
  JsonValue cast = Api("run", {.executor = "jobs", .handler = "h", .job_id = 9, .broadcast = true});
  ASSERT_EQ(cast["code"].Int(), 200) << cast["msg"].Str();
  const std::vector<JsonValue>& runs = cast["runs"].items;
  ASSERT_EQ(runs.size(), 4u);
  std::set<int64_t> log_ids;
  std::set<std::string> bodies_seen;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i]["broadcastIndex"].Int(), static_cast<int64_t>(i));
    EXPECT_EQ(runs[i]["broadcastTotal"].Int(), 4);
    EXPECT_EQ(runs[i]["broadcastOf"].Int(), runs[0]["logId"].Int());
    EXPECT_EQ(runs[i]["jobId"].Int(), 9);
    log_ids.insert(runs[i]["logId"].Int());
    EXPECT_EQ(runs[i]["state"].Str(), runs[i]["executor"].Str() == dead ? "refused" : "running");
  }
  EXPECT_EQ(log_ids.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::string> got = executors[i].Bodies();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("broadcastTotal":4)"), std::string::npos) << got[0];
    bodies_seen.insert(got[0].substr(got[0].find(R"("broadcastIndex":)"), 18));
  }
  EXPECT_EQ(bodies_seen.size(), 3u);  // three different indexes
  // The "others" key was not part of it.
  EXPECT_EQ(Api("runs", {})["runs"].items.size(), 1u + 1u + 4u + 4u);
}

TEST_F(DevAdminTest, RunsReachTheExecutorAndTheirReportsEndThem) {
  StartAdmin("tok");  // the executor must get the token too, or it refuses
  StartExecutor();
  // It registered without a host, as the demo does: once it is listed, runs
  // go to it without naming it.
  ASSERT_TRUE(WaitUntil([&] { return Api("executors", {})["executors"].items.size() == 1; },
                        kDeadline))
      << "the executor did not register";
  EXPECT_EQ(Api("executors", {})["executors"].items[0]["address"].Str(),
            "http://:" + std::to_string(port_));

  struct Case {
    const char* handler;
    const char* state;
    int64_t code;
    const char* msg;
  } cases[] = {
      {"ok", "done", 200, "fine a=1"},
      {"boom", "done", 500, "task panic:boom"},
      {"missing", "refused", 500, "Task not registered"},
  };
  int64_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    JsonValue reply = Api("run", {.handler = c.handler, .params = "a=1"});
    ASSERT_EQ(reply["code"].Int(), 200) << reply["msg"].Str();
    const JsonValue& run = reply["run"];
    EXPECT_GT(run["logId"].Int(), previous);
    previous = run["logId"].Int();
    EXPECT_EQ(run["executor"].Str(), ExecutorUrl());
    JsonValue done = WaitDone(run["logId"].Int());
    EXPECT_EQ(done["state"].Str(), c.state);
    EXPECT_EQ(done["code"].Int(), c.code);
    EXPECT_EQ(done["msg"].Str(), c.msg);
    EXPECT_GE(done["endTime"].Int(), done["startTime"].Int());
  }

  // Named by key and by address alike; an unknown name is an error.
  EXPECT_EQ(Api("run", {.executor = "jobs", .handler = "ok"})["code"].Int(), 200);
  EXPECT_EQ(Api("run", {.executor = ExecutorUrl(), .handler = "ok"})["code"].Int(), 200);
  EXPECT_EQ(Api("run", {.executor = "nobody", .handler = "ok"})["code"].Int(), 500);
  EXPECT_EQ(Api("run", {})["code"].Int(), 500);  // no handler
}

TEST_F(DevAdminTest, RunsCannotStartWithoutAnExecutorToChoose) {
  StartAdmin();
  JsonValue none = Api("run", {.handler = "ok"});
  EXPECT_EQ(none["code"].Int(), 500);
  EXPECT_NE(none["msg"].Str().find("no executor"), std::string::npos) << none["msg"].Str();
  Post("/api/registry", RegistryBody("a", "http://:1"));
  Post("/api/registry", RegistryBody("b", "http://:2"));
  JsonValue two = Api("run", {.handler = "ok"});
  EXPECT_EQ(two["code"].Int(), 500);
  EXPECT_NE(two["msg"].Str().find("2 executors"), std::string::npos) << two["msg"].Str();
  // Nothing was recorded for either.
  EXPECT_TRUE(Api("runs", {})["runs"].items.empty());
}

// The commands' client: every way a call can fail comes back as a value
// with the text and exit status orvane-dev prints, and the process goes on.
TEST_F(DevAdminTest, TheCommandsClientReturnsItsFailuresAsValues) {
  StartAdmin();
  const uint16_t closed = FreePort();
  ASSERT_NE(closed, 0);
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string admin;
    const char* call;
    bool checked;        // CallOk rather than Call
    const char* starts;  // the failure's text starts so; null: succeeds
  } cases[] = {
      {base_, "executors", true, nullptr},
      // A reply with code 500 is still a reply to Call; CallOk fails with its msg.
      {base_, "run", false, nullptr},
      {base_, "run", true, "no handler"},
      {nobody, "executors", false, "cannot reach the admin at "},
      {nobody, "executors", true, "cannot reach the admin at "},
      // Something that answers, but not the API: the 404 page of another prefix.
      {base_ + "/elsewhere", "executors", false, "the admin at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.admin + " " + c.call + (c.checked ? " checked" : ""));
    const ApiClient api({.admin = c.admin});
    const Result<JsonValue> reply = c.checked ? api.CallOk(c.call, {}) : api.Call(c.call, {});
    if (c.starts == nullptr) {
      ASSERT_TRUE(reply.ok()) << reply.failure().text;
      EXPECT_EQ(reply.value().kind, JsonValue::kObject);
      continue;
    }
    ASSERT_FALSE(reply.ok());
    const Failure& failure = reply.failure();
    EXPECT_EQ(failure.text.rfind(c.starts, 0), 0u) << failure.text;
    EXPECT_EQ(failure.exit_status, 2);
    EXPECT_FALSE(failure.usage);
  }
  // The texts name the admin and say what came back.
  EXPECT_NE(ApiClient({.admin = nobody}).Call("runs", {}).failure().text.find(nobody + ": Post \""),
            std::string::npos);
  EXPECT_NE(ApiClient({.admin = base_ + "/elsewhere"})
                .Call("runs", {})
                .failure()
                .text.find("answered something else than JSON: 404 page not found"),
            std::string::npos);
}

TEST_F(DevAdminTest, AKillStopsTheRunningRunOfItsJob) {
  StartAdmin();
  StartExecutor();
  JsonValue started = Api("run", {.executor = ExecutorUrl(), .handler = "wait", .job_id = 77});
  ASSERT_EQ(started["code"].Int(), 200);
  const int64_t log_id = started["run"]["logId"].Int();
  EXPECT_EQ(started["run"]["jobId"].Int(), 77);
  EXPECT_EQ(started["run"]["state"].Str(), "running");

  // No executor named: the one running job 77 is asked.
  JsonValue kill = Api("kill", {.job_id = 77});
  EXPECT_EQ(kill["code"].Int(), 200) << kill["msg"].Str();
  JsonValue done = WaitDone(log_id);
  EXPECT_EQ(done["msg"].Str(), "stopped");
  EXPECT_TRUE(done["killRequested"].Bool());

  JsonValue again = Api("kill", {.executor = ExecutorUrl(), .job_id = 77});
  EXPECT_EQ(again["code"].Int(), 500);
  EXPECT_EQ(again["msg"].Str(), "Task kill err");
}

TEST_F(DevAdminTest, LogsArePagedUntilTheExecutorSaysTheEnd) {
  StartAdmin();
  // Three pages: lines 1-2, 3-4, 5.
  log_handler_ = [](const LogReq& req) {
    LogRes res;
    res.Code = 200;
    res.Content.FromLineNum = req.FromLineNum;
    if (req.FromLineNum <= 1) {
      res.Content.ToLineNum = 2;
      res.Content.LogContent = "one\ntwo";
    } else if (req.FromLineNum <= 3) {
      res.Content.ToLineNum = 4;
      res.Content.LogContent = "three\nfour\n";
    } else {
      res.Content.ToLineNum = 5;
      res.Content.LogContent = "five";
      res.Content.IsEnd = true;
    }
    return std::optional<LogRes>(res);
  };
  StartExecutor();
  JsonValue started = Api("run", {.executor = ExecutorUrl(), .handler = "ok"});
  const int64_t log_id = started["run"]["logId"].Int();
  WaitDone(log_id);

  JsonValue page = Api("log", {.log_id = log_id});
  ASSERT_EQ(page["code"].Int(), 200) << page["msg"].Str();
  EXPECT_EQ(page["content"]["logContent"].Str(), "one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(page["content"]["fromLineNum"].Int(), 1);
  EXPECT_EQ(page["content"]["toLineNum"].Int(), 5);
  EXPECT_TRUE(page["content"]["isEnd"].Bool());
  {
    std::lock_guard lock(log_mu_);
    EXPECT_EQ(log_froms_, (std::vector<int64_t>{1, 3, 5}));
  }
  // Asked again from where it stopped: nothing more.
  JsonValue rest = Api("log", {.log_id = log_id, .from_line = 6});
  EXPECT_EQ(rest["content"]["logContent"].Str(), "");  // the handler repeats its last page
  EXPECT_EQ(rest["content"]["toLineNum"].Int(), 5);
  EXPECT_EQ(Api("log", {.log_id = 999})["code"].Int(), 500);
}

TEST_F(DevAdminTest, FetchLogStopsOnPagesThatBringNothingNewOrNeverEnd) {
  StartAdmin();
  std::atomic<int> mode{0};
  log_handler_ = [&mode](const LogReq& req) -> std::optional<LogRes> {
    LogRes res;
    res.Code = 200;
    res.Content.FromLineNum = req.FromLineNum;
    switch (mode.load()) {
      case 0:  // the same two lines whatever is asked
        res.Content.ToLineNum = 2;
        res.Content.LogContent = "same";
        res.Content.IsEnd = true;
        break;
      case 1:  // one more line each time, never the end
        res.Content.ToLineNum = req.FromLineNum;
        res.Content.LogContent = std::to_string(req.FromLineNum);
        break;
      case 2:
        res.Code = 500;
        res.Msg = "no such log";
        break;
      default:
        return std::nullopt;
    }
    return res;
  };
  StartExecutor();
  internal::AdminClient client({.server_addr = ExecutorUrl(), .access_token = "", .timeout = kDeadline});

  LogRes first = FetchLog(client, 1, 0, 1, 5);
  EXPECT_EQ(first.Content.LogContent, "same");
  EXPECT_EQ(first.Content.ToLineNum, 2);
  LogRes next = FetchLog(client, 1, 0, 3, 5);
  EXPECT_EQ(next.Code, 200);
  EXPECT_EQ(next.Content.LogContent, "");  // nothing new: not shown twice
  EXPECT_EQ(next.Content.ToLineNum, 2);

  mode = 1;
  LogRes capped = FetchLog(client, 1, 0, 1, 5);
  EXPECT_EQ(capped.Content.LogContent, "1\n2\n3\n4\n5");
  EXPECT_EQ(capped.Content.ToLineNum, 5);
  EXPECT_FALSE(capped.Content.IsEnd);

  // Past its byte budget it stops after the page that reached it; the
  // caller asks on from there.
  LogRes budget = FetchLog(client, 1, 0, 9, 64, 3);
  EXPECT_EQ(budget.Content.LogContent, "9\n10");
  EXPECT_EQ(budget.Content.ToLineNum, 10);
  EXPECT_FALSE(budget.Content.IsEnd);

  mode = 2;
  LogRes refused = FetchLog(client, 1, 0, 1, 5);
  EXPECT_EQ(refused.Code, 500);
  EXPECT_EQ(refused.Msg, "no such log");

  mode = 3;  // the executor answers null
  EXPECT_EQ(FetchLog(client, 1, 0, 1, 5).Code, 500);

  internal::AdminClient nobody({.server_addr = "http://127.0.0.1:1", .access_token = "", .timeout = kDeadline});
  LogRes down = FetchLog(nobody, 1, 0, 1, 5);
  EXPECT_EQ(down.Code, 500);
  EXPECT_NE(down.Msg, "");
}

}  // namespace
}  // namespace orvane::dev
