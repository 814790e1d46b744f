// The executor behind its own HTTP server and behind an application's own
// Beast server: the access-token guard, and the log endpoint answering while
// a run request holds the executor lock.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/run_body.h"

namespace orvane::testing {
namespace {

namespace http = boost::beast::http;

// A logger that blocks the thread writing a chosen line until released.

class ExecutorHttpTest : public ExecutorFixture {
 protected:
  // Serves `e` with Run on a thread; returns the port.
  uint16_t Serve(const std::shared_ptr<internal::executor>& e) {
    runner_ = std::thread([e] { e->Run(); });
    served_ = e;
    return e->TEST_WaitServing(std::chrono::seconds(10));
  }
  void TearDown() override {
    if (served_) served_->TEST_Stop();
    if (runner_.joinable()) runner_.join();
    ExecutorFixture::TearDown();
  }
  static HttpReply Post(uint16_t port, const std::string& target, const std::string& body,
                        HeaderList headers = {}) {
    HttpClient c;
    EXPECT_TRUE(c.Connect(port));
    ClientRequest r;
    r.method = "POST";
    r.target = target;
    r.body = body;
    r.headers = std::move(headers);
    return c.RoundTrip(r);
  }

  std::thread runner_;
  std::shared_ptr<internal::executor> served_;
};

TEST_F(ExecutorHttpTest, AccessTokenGuard) {
  auto e = Make({AccessToken("Secret")});
  e->RegTask("t", [](const Context& c, const RunReq&) {
    c.Wait();
    return std::string();
  });
  uint16_t port = Serve(e);
  ASSERT_NE(port, 0);
  ASSERT_EQ(Post(port, "/run", RunBody{.job = 1, .handler = "t"}.Json(),
                 {{"ORVANE-ACCESS-TOKEN", "Secret"}})
                .body,
            kGeneral);
  auto run = e->TEST_runList().Get("1");
  ASSERT_NE(run, nullptr);

  const std::string refusal = R"({"code":500,"msg":"The access token is wrong"})";
  struct Row {
    const char* name;
    HeaderList headers;
  } rows[] = {
      {"missing", {}},
      {"empty", {{"ORVANE-ACCESS-TOKEN", ""}}},
      {"other case", {{"ORVANE-ACCESS-TOKEN", "secret"}}},
      {"longer", {{"ORVANE-ACCESS-TOKEN", "Secret1"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* path : {"/kill", "/run", "/log"}) {
      HttpReply reply = Post(port, path, RunBody{.job = 1, .handler = "t"}.Json(), r.headers);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, refusal);
    }
    EXPECT_FALSE(run->Ext.Done());
    EXPECT_EQ(e->TEST_runList().Get("1"), run);
  }
  // The header name matches in any letter case.
  EXPECT_EQ(Post(port, "/kill", R"({"jobId":1})", {{"orvane-access-token", "Secret"}}).body,
            kGeneral);
  EXPECT_TRUE(run->Ext.Done());
}

// "/log" does not take the executor lock: it is answered while a handler
// holds the lock, and a kill waits for the lock meanwhile, answered once it
// is free. (A logger that blocks inside the run handler no longer holds the
// lock past its bound: see BlockingLoggerTest.)
TEST_F(ExecutorHttpTest, LogAnsweredWhileARunHoldsTheLock) {
  auto e = Make();
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string(); });
  uint16_t port = Serve(e);
  ASSERT_NE(port, 0);

  auto held = e->TEST_HoldLock();
  HttpReply log = Post(port, "/log", R"({"logId":1,"fromLineNum":3})");
  EXPECT_EQ(log.status, 200);
  EXPECT_NE(log.body.find(R"("fromLineNum":3)"), std::string::npos) << log.body;

  std::atomic<bool> killed{false};
  std::thread kill([&] {
    Post(port, "/kill", R"({"jobId":99})");
    killed = true;
  });
  // Time for the kill to be answered, were the lock not held: it is not.
  constexpr auto kQuietPeriod = std::chrono::milliseconds(100);
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_FALSE(killed);
  held.unlock();
  kill.join();
  EXPECT_TRUE(killed);
}

// An application serving the endpoints from its own Beast server.
TEST_F(ExecutorHttpTest, PublicHandlersForAnApplicationsOwnServer) {
  auto e = Make({AccessToken("tok")});
  e->RegTask("t", [](const Context&, const RunReq&) { return std::string("r"); });
  Executor& api = *e;

  HttpRequest req(http::verb::post, "/anything", 11);
  req.set("ORVANE-ACCESS-TOKEN", "tok");
  req.body() = RunBody{.job = 3, .handler = "t", .log_id = 8}.Json();
  HttpResponse res;
  api.RunTask(res, req);
  EXPECT_EQ(res.body(), kGeneral);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  ASSERT_TRUE(WaitCallbacks(1));

  HttpResponse log;
  req.body() = R"({"fromLineNum":2})";
  api.TaskLog(log, req);
  EXPECT_NE(log.body().find(R"("toLineNum":2)"), std::string::npos);

  HttpResponse refused;
  req.set("ORVANE-ACCESS-TOKEN", "TOK");
  req.body() = R"({"jobId":3})";
  api.KillTask(refused, req);
  EXPECT_EQ(refused.body(), R"({"code":500,"msg":"The access token is wrong"})");
}

}  // namespace
}  // namespace orvane::testing
