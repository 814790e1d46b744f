// A served executor without an access token, against what strangers send
// over loopback: a request smuggled in the body of an odd Transfer-Encoding,
// requests a web page makes a browser send (to the three routes and to the
// health listener), and readiness while its port is held by another program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/served_fixture.h"

namespace orvane::testing {
namespace {

using std::chrono::seconds;

std::string RunBody(int64_t job, std::string_view handler) {
  return R"({"jobId":)" + std::to_string(job) + R"(,"executorHandler":")" + std::string(handler) +
         R"(","logId":)" + std::to_string(job) + "}";
}

class ExecutorEdgesTest : public ServedFixture {
 protected:
  // Sends `bytes` on a fresh connection and reads every reply until the
  // server closes.
  std::vector<HttpReply> Exchange(uint16_t port, const std::string& bytes) {
    HttpClient client(kPrompt);
    EXPECT_TRUE(client.Connect(port)) << client.error();
    EXPECT_TRUE(client.SendRaw(bytes));
    std::vector<HttpReply> replies;
    for (HttpReply r = client.ReadReply(); r.result == ReadResult::kReply; r = client.ReadReply()) {
      replies.push_back(r);
    }
    return replies;
  }
  // The runs started so far: each reports to the admin, "quick" at once.
  bool Reported(int64_t job) {
    for (const RecordedRequest& r : Callbacks()) {
      if (r.body.find(R"("logId":)" + std::to_string(job) + ",") != std::string::npos) return true;
    }
    return false;
  }
  // A run of a new job is reported: the executor serves, and every run
  // started before it has reported too ("quick" runs report at once).
  void ExpectServesOn(int64_t job) {
    EXPECT_EQ(StartRun(job, "quick").body, kGeneral);
    EXPECT_TRUE(WaitUntil([&] { return Reported(job); }));
  }
};

// A body under any coding but one "chunked" is not read as a body: its bytes
// would be the next request. The executor refuses the whole and closes.
TEST_F(ExecutorEdgesTest, ARunSmuggledInAnOddlyEncodedBodyNeverStarts) {
  Serve({});
  const std::string smuggled = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                               std::to_string(RunBody(55, "quick").size()) + "\r\n\r\n" +
                               RunBody(55, "quick");
  const char* codings[] = {"xchunked", "identity", "chunked, identity", "Chunked, gzip"};
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    const std::vector<HttpReply> replies =
        Exchange(port_, "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
                            std::string(coding) + "\r\n\r\n" + smuggled);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400) << replies[0].Describe();
  }
  ExpectServesOn(56);
  EXPECT_FALSE(Reported(55));
  EXPECT_FALSE(e_->TEST_runList().Exists("55"));
}

// An executor on loopback without a token obeys no web page: a cross-site
// POST, a page under a rebound name, on every route and the health
// listener. What it refuses changes nothing; the admin's own requests pass.
TEST_F(ExecutorEdgesTest, RequestsFromWebPagesChangeNothing) {
  Serve({MetricsAddr("127.0.0.1:0"), AllowedOrigins({"https://console.example"})});
  const uint16_t ops = e_->TEST_opsPort();
  ASSERT_NE(ops, 0);
  EXPECT_EQ(StartRun(1, "gate").body, kGeneral);  // kills below must leave it running
  ASSERT_TRUE(gate_->WaitArrived(1));

  struct Row {
    const char* name;
    HeaderList headers;
    bool refused;
  };
  const std::string port = std::to_string(port_);
  const Row rows[] = {
      {"cross-site no-cors",
       {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       true},
      {"rebound name", {{"Host", "evil.example:" + port}, {"Content-Type", "text/plain"}}, true},
      {"rebound name, same-origin page",
       {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
       true},
      {"the admin", {{"Content-Type", "application/json;charset=UTF-8"}}, false},
      {"an allowed console", {{"Origin", "https://console.example"}}, false},
  };
  int64_t job = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct Call {
      uint16_t port;
      std::string target;
      std::string body;
    };
    ++job;
    const Call calls[] = {
        {port_, "/run", RunBody(job, "quick")},
        {port_, "/kill", R"({"jobId":1})"},
        {port_, "/log", R"({"logId":1,"fromLineNum":1})"},
        {ops, "/readyz", ""},
        {ops, "/metrics", ""},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.target);
      HttpClient client(kPrompt);
      ASSERT_TRUE(client.Connect(call.port)) << client.error();
      HeaderList headers = row.headers;
      if (call.port == ops) {
        for (auto& [name, value] : headers) {
          if (name == "Host") value = "evil.example:" + std::to_string(ops);
        }
      }
      HttpReply reply = client.RoundTrip(
          {.method = "POST", .target = call.target, .headers = headers, .body = call.body});
      ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
      if (row.refused) {
        EXPECT_EQ(reply.status, 403) << reply.Describe();
      } else {
        EXPECT_NE(reply.status, 403) << reply.Describe();
      }
    }
    if (!row.refused) {
      // The kill passed too: the gate's run is gone; start it again.
      EXPECT_TRUE(WaitUntil([&] { return Reported(job); }));
      EXPECT_EQ(StartRun(1, "gate").body, kGeneral);
    } else {
      EXPECT_TRUE(e_->TEST_runList().Exists("1"));
    }
  }
  ExpectServesOn(200);
  // The refused rows' runs never started (their reports would be in by now).
  EXPECT_FALSE(Reported(101));
  EXPECT_FALSE(Reported(102));
  EXPECT_FALSE(Reported(103));
}

// Ready means served: while another program holds the executor's port,
// /readyz says why it is not ready, however the registration goes, and the
// executor still registers.
TEST_F(ExecutorEdgesTest, ReadyOnlyWhileItsPortIsServed) {
  // Another program's listener on a free port of 127.0.0.1.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string held = std::to_string(ntohs(addr.sin_port));

  struct Row {
    const char* name;
    std::string port;
    int status;
    std::string body;
  } rows[] = {
      {"port held", held, 503,
       "the executor's port is not served: listen tcp 127.0.0.1:" + held +
           ": Address already in use\n"},
      {"port free", "0", 200, "ready\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto e = Make({ExecutorPort(row.port), MetricsAddr("127.0.0.1:0")}, Fast(),
                  /*keep_registering=*/true);
    auto run = std::async(std::launch::async, [e] { return e->Run(); });
    e->TEST_WaitServing(kPrompt);
    ASSERT_TRUE(WaitUntil([&] { return e->TEST_opsPort() != 0; }));
    const size_t registered = admin_->RequestsEndingWith("/api/registry").size();
    ASSERT_TRUE(admin_->WaitForRequests("/api/registry", registered + 1, kPrompt));
    EXPECT_TRUE(WaitUntil([&] {
      HttpReply r = Request("/readyz", "", "GET", e->TEST_opsPort());
      return r.status == row.status && r.body == row.body;
    })) << Request("/readyz", "", "GET", e->TEST_opsPort()).Describe();
    e->TEST_Stop();
    EXPECT_EQ(run.wait_for(kPrompt), std::future_status::ready);
  }
  ::close(holder);
}

}  // namespace
}  // namespace orvane::testing
