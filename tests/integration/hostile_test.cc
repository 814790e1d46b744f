// Hostile input against a real executor served by Run() on loopback: odd
// bodies and heads, broken framing, bodies that never end or trickle in, JSON
// built to hurt a reader, wrong access tokens, and a thousand idle
// connections. After each case the client has a clear reply or a closed
// connection, no run was started or cancelled that should not have been, and
// the executor still runs and kills a job promptly (so no lock stays held).

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/executor_fixture.h"
#include "support/http_client.h"
#include "support/run_body.h"
#include "base/worker.h"

namespace orvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::string_literals;

constexpr char kToken[] = "s3cret";
// How long a request that must be answered at once may take: generous, for
// sanitizer builds on a loaded machine.
constexpr auto kPrompt = seconds(5);
// The job that runs through the whole of a test; nothing hostile may touch it.
constexpr int64_t kSentinelJob = 900;
// Jobs from here on are the probes that check that the executor serves.
constexpr int64_t kFirstProbeJob = 10'000;
constexpr char kParamsErr[] =
    R"([{"logId":0,"logDateTim":0,"executeResult":{"code":500,"msg":"params err"}}])";
constexpr char kNotRegistered[] =
    R"([{"logId":0,"logDateTim":0,"executeResult":{"code":500,"msg":"Task not registered"}}])";
constexpr char kKillErr[] = R"({"code":500,"msg":"Task kill err"})";
constexpr char kTokenErr[] = R"({"code":500,"msg":"The access token is wrong"})";

std::string WaitRun(int64_t job) { return RunBody{.job = job, .handler = "hostile.wait"}.Json(); }
std::string KillBody(int64_t job) { return R"({"jobId":)" + std::to_string(job) + "}"; }

// A POST head with the right token; `fields` are further lines, each ending
// in "\r\n". No body framing is added.
std::string Head(std::string_view target, std::string_view fields = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: " + kToken +
         "\r\n" + std::string(fields) + "\r\n";
}
// A whole POST with the right token and a Content-Length.
std::string Post(std::string_view target, std::string_view body, std::string_view fields = "") {
  return Head(target,
              std::string(fields) + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         std::string(body);
}
// A POST of `body` in one chunk of chunked framing, with `tail` after it
// (the last chunk and the blank line, or something broken).
std::string Chunked(std::string_view target, std::string_view first_chunk, std::string_view tail) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", first_chunk.size());
  return Head(target, "Transfer-Encoding: chunked\r\n") + size + "\r\n" + std::string(first_chunk) +
         "\r\n" + std::string(tail);
}
// `n` arrays nested in one another.
std::string Nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }
// A POST with an empty body whose head (request line to blank line) is
// `size` bytes, padded with fields of up to 64 KiB.
// REQUIRES: `size` is well above the size of the bare head.
std::string HeadOfSize(std::string_view target, size_t size) {
  std::string head = Head(target, "Content-Length: 0\r\n");
  head.resize(head.size() - 2);  // the blank line comes last
  for (int i = 0;; ++i) {
    const size_t left = size - 2 - head.size();  // room before the blank line
    if (left == 0) break;
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    if (left < name.size() + 3) {
      // No room for one more field: widen the last pad field instead.
      head.insert(head.size() - 2, std::string(left, 'p'));
      break;
    }
    head += name + std::string(std::min<size_t>(left - name.size() - 2, 64 << 10), 'p') + "\r\n";
  }
  return head + "\r\n";
}

class HostileTest : public ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    e_ = Make({AccessToken(kToken)});
    e_->RegTask("hostile.wait", [this](const Context& c, const RunReq& p) {
      ++(p.JobID >= kFirstProbeJob ? probes_started_ : started_);
      c.Wait();
      return std::string("stopped");
    });
    e_->RegTask("hostile", [this](const Context&, const RunReq&) {
      ++started_;
      return std::string("ran");
    });
    runner_ = std::thread([this] { run_result_ = e_->Run(); });
    port_ = e_->TEST_WaitServing(seconds(10));
    ASSERT_NE(port_, 0);
    ASSERT_EQ(ExecutorFixture::Run(*e_, WaitRun(kSentinelJob)), kGeneral);
    sentinel_ = e_->TEST_runList().Get(std::to_string(kSentinelJob));
    ASSERT_NE(sentinel_, nullptr);
  }

  void TearDown() override {
    if (e_) {
      e_->TEST_Stop();
      if (runner_.joinable()) runner_.join();
      EXPECT_FALSE(run_result_);
      if (sentinel_) {
        EXPECT_EQ(Kill(*e_, KillBody(kSentinelJob)), kGeneral);
      }
    }
    ExecutorFixture::TearDown();
  }

  static ClientRequest Request(std::string target, std::string body) {
    return {.method = "POST",
            .target = std::move(target),
            .headers = {{"ORVANE-ACCESS-TOKEN", kToken}},
            .body = std::move(body)};
  }

  // A run and a kill of a new job on a fresh connection are answered
  // promptly, the run gets its worker and reports: the executor serves and
  // its lock is free.
  void ExpectServing() {
    const int64_t job = next_job_++;
    const int started_before = probes_started_;
    HttpClient client(kPrompt);
    ASSERT_TRUE(client.Connect(port_)) << client.error();
    const auto start = Clock::now();
    HttpReply reply = client.RoundTrip(Request("/run", WaitRun(job)));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    ASSERT_EQ(reply.body, kGeneral);
    ++reports_due_;
    reply = client.RoundTrip(Request("/kill", KillBody(job)));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_TRUE(WaitCallbacks(reports_due_));
    EXPECT_EQ(probes_started_, started_before + 1);
  }

  // The sentinel run is still there, in the run list and not cancelled.
  void ExpectSentinelUntouched() {
    EXPECT_EQ(e_->TEST_runList().Get(std::to_string(kSentinelJob)), sentinel_);
    EXPECT_FALSE(sentinel_->Ext.Done());
  }

  std::shared_ptr<internal::executor> e_;
  std::thread runner_;
  std::error_code run_result_;
  uint16_t port_ = 0;
  std::shared_ptr<internal::Task> sentinel_;
  std::atomic<int> started_{0};         // runs other than probes
  std::atomic<int> probes_started_{0};  // runs of hostile.wait by ExpectServing
  size_t reports_due_ = 0;              // callbacks the admin must have had by now
  int64_t next_job_ = kFirstProbeJob;
};

// What the client does once the row's bytes are out.
enum class Then {
  kRead,           // reads the reply
  kShutdownWrite,  // ends its sending side, then reads the reply
  kClose,          // closes the connection without reading
};

TEST_F(HostileTest, EachCaseGetsAReplyOrACloseAndTheExecutorServesOn) {
  struct Row {
    std::string name;
    std::string bytes;  // sent as they are
    Then then = Then::kRead;
    // Checked before `then`: the executor serves while this connection
    // waits for the rest of its request.
    bool serves_meanwhile = false;
    int status = 200;             // 0: closed without a reply
    std::string body = "";        // the reply body (status 200 only: checked exactly)
    std::string body_part = "";   // a part of the reply body (when `body` is not known whole)
    bool keeps_open = true;       // the connection serves a further request
    std::string error_line = "";  // an Error line that the request leaves
    bool error_prefix = false;    // `error_line` is the start of the line only
    int64_t started_job = -1;     // a run that the request starts (then killed)
  };

  const std::string k1000Digits(1000, '7');
  // 16 chunks of 1 MiB and one more byte: a body that grows past 16 MiB.
  std::string over_limit = Head("/run", "Transfer-Encoding: chunked\r\n");
  for (int i = 0; i < 16; ++i) over_limit += "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  over_limit += "1\r\n \r\n0\r\n\r\n";

  const Row rows[] = {
      // Bodies.
      {.name = "empty body",
       .bytes = Post("/run", ""),
       .body = kParamsErr,
       .error_line = "参数解析错误:"},
      {.name = "no body framing at all",
       .bytes = Head("/run"),
       .body = kParamsErr,
       .error_line = "参数解析错误:"},
      {.name = "declared 16 MiB + 1, not read",
       .bytes = Head("/run", "Content-Length: 16777217\r\n") + std::string(64 << 10, ' '),
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = "参数解析错误:"},
      {.name = "chunked body growing past 16 MiB",
       .bytes = over_limit,
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = "参数解析错误:"},
      {.name = "declared far above what is sent, then end of stream",
       .bytes = Head("/run", "Content-Length: 1000000\r\n") + R"({"jobId":5)",
       .then = Then::kShutdownWrite,
       .serves_meanwhile = true,
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = R"(参数解析错误:{"jobId":5)"},
      {.name = "connection closed mid-body",
       .bytes = Head("/run", "Content-Length: 100\r\n") + R"({"jobId":6)",
       .then = Then::kClose,
       .serves_meanwhile = true,
       .error_line = R"(参数解析错误:{"jobId":6)"},
      // Heads.
      {.name = "head of 64 KiB", .bytes = HeadOfSize("/kill", 64 << 10), .body = kKillErr},
      {.name = "head of 60 KiB in one field",
       .bytes = Head("/kill", "X-Big: " + std::string(60 << 10, 'b') + "\r\nContent-Length: 0\r\n"),
       .body = kKillErr},
      {.name = "target of 60 KiB (the query plays no part)",
       .bytes = Post("/kill?" + std::string(60 << 10, 'q'), KillBody(27)),
       .body = kKillErr},
      {.name = "8,000 small fields",
       .bytes =
           [] {
             std::string fields;
             for (int i = 0; i < 8'000; ++i) fields += "a:" + std::to_string(i % 10) + "\r\n";
             return Post("/kill", KillBody(28), fields);
           }(),
       .body = kKillErr},
      {.name = "HTTP/1.0 without keep-alive",
       .bytes = "POST /kill HTTP/1.0\r\nORVANE-ACCESS-TOKEN: s3cret\r\nContent-Length: 12\r\n\r\n" +
                KillBody(29),
       .body = kKillErr,
       .keeps_open = false},
      {.name = "unknown method",
       .bytes = "BREW /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: s3cret\r\n\r\n",
       .body = kKillErr},
      {.name = "head of 64 KiB + 1",
       .bytes = HeadOfSize("/kill", (64 << 10) + 1),
       .status = 431,
       .keeps_open = false},
      {.name = "head of 1 MiB in one field",
       .bytes = Head("/kill", "X-Big: " + std::string(1 << 20, 'b') + "\r\nContent-Length: 0\r\n"),
       .status = 431,
       .keeps_open = false},
      {.name = "target of 1 MiB",
       .bytes = Post("/kill?" + std::string(1 << 20, 'q'), KillBody(27)),
       .status = 431,
       .keeps_open = false},
      {.name = "100,000 small fields",
       .bytes =
           [] {
             std::string fields;
             for (int i = 0; i < 100'000; ++i) fields += "a:" + std::to_string(i % 10) + "\r\n";
             return Post("/kill", KillBody(28), fields);
           }(),
       .status = 431,
       .keeps_open = false},
      {.name = "head never finished, then end of stream",
       .bytes = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",
       .then = Then::kShutdownWrite,
       .serves_meanwhile = true,
       .status = 0,
       .keeps_open = false},
      // Request lines.
      {.name = "no request line", .bytes = "GARBAGE\r\n\r\n", .status = 400, .keeps_open = false},
      {.name = "no version",
       .bytes = "POST /run\r\nHost: 127.0.0.1\r\n\r\n",
       .status = 400,
       .keeps_open = false},
      {.name = "unknown version",
       .bytes = "POST /run HTTP/9.x\r\nHost: 127.0.0.1\r\n\r\n",
       .status = 400,
       .keeps_open = false},
      {.name = "extra word",
       .bytes = "POST /run HTTP/1.1 now\r\nHost: 127.0.0.1\r\n\r\n",
       .status = 400,
       .keeps_open = false},
      {.name = "NUL in the target",
       .bytes = "POST /r\0n HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s,
       .status = 400,
       .keeps_open = false},
      {.name = "TLS hello",
       .bytes = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(200, '\x5a'),
       .status = 400,
       .keeps_open = false},
      {.name = "control byte in the method",
       .bytes = "PO\x01ST /run HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       .status = 400,
       .keeps_open = false},
      {.name = "folded field (joined, as the old syntax allows)",
       .bytes = Post("/kill", KillBody(30), "X-Folded: a\r\n b\r\n"),
       .body = kKillErr},
      {.name = "length with a sign",
       .bytes = Head("/run", "Content-Length: +2\r\n") + "{}",
       .status = 400,
       .keeps_open = false},
      {.name = "length beyond 64 bits",
       .bytes = Head("/run", "Content-Length: 184467440737095516160\r\n"),
       .status = 400,
       .keeps_open = false},
      {.name = "field without colon",
       .bytes = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n",
       .status = 400,
       .keeps_open = false},
      {.name = "negative length",
       .bytes = Head("/run", "Content-Length: -1\r\n"),
       .status = 400,
       .keeps_open = false},
      {.name = "two different lengths",
       .bytes = Head("/run", "Content-Length: 2\r\nContent-Length: 3\r\n") + "{}",
       .status = 400,
       .keeps_open = false},
      {.name = "length and chunked",
       .bytes = Head("/run", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "2\r\n{}",
       .status = 400,
       .keeps_open = false},
      // Chunked framing.
      {.name = "chunk size not hex",
       .bytes = Chunked("/run", R"({"jobId":7)", "zz\r\n"),
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = R"(参数解析错误:{"jobId":7)"},
      {.name = "chunk size overflows",
       .bytes = Chunked("/run", R"({"jobId":7)", "fffffffffffffffffffff\r\n"),
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = R"(参数解析错误:{"jobId":7)"},
      {.name = "chunk without its CRLF",
       .bytes = Head("/run", "Transfer-Encoding: chunked\r\n") + "2\r\n{\"XX0\r\n\r\n",
       .body = kParamsErr,
       .keeps_open = false},
      {.name = "chunked body broken off",
       .bytes = Chunked("/run", R"({"jobId":8)", "40\r\nabc"),
       .then = Then::kShutdownWrite,
       .serves_meanwhile = true,
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = R"(参数解析错误:{"jobId":8abc)"},
      // Lines that Beast must buffer whole before it parses them.
      {.name = "chunk extension that never ends",
       .bytes = Head("/run", "Transfer-Encoding: chunked\r\n") + "1;" + std::string(3 << 20, 'e'),
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = "参数解析错误:"},
      {.name = "trailer that never ends",
       .bytes = Chunked("/run", R"({")", "0\r\nX-Trailer: " + std::string(3 << 20, 't')),
       .body = kParamsErr,
       .keeps_open = false,
       .error_line = R"(参数解析错误:{")"},
      // JSON.
      {.name = "100,000 nested arrays", .bytes = Post("/run", Nested(100'000)), .body = kParamsErr},
      {.name = "100,000 nested objects",
       .bytes = Post("/run",
                     [] {
                       std::string s;
                       for (int i = 0; i < 100'000; ++i) s += R"({"a":)";
                       return s + "1" + std::string(100'000, '}');
                     }()),
       .body = kParamsErr},
      {.name = "100,000 nested arrays in a skipped member",
       .bytes =
           Post("/run", R"({"jobId":11,"executorHandler":"hostile","x":)" + Nested(100'000) + "}"),
       .body = kParamsErr},
      {.name = "100,000 nested arrays to kill",
       .bytes = Post("/kill", R"({"jobId":900,"x":)" + Nested(100'000) + "}"),
       .body = kKillErr,
       .error_line = "任务[0]没有运行"},
      {.name = "deep but within the limit, in a skipped member",
       .bytes = Post("/run",
                     R"({"jobId":12,"executorHandler":"hostile.wait","x":)" + Nested(9'000) + "}"),
       .body = kGeneral,
       .started_job = 12},
      {.name = "1,000-digit job id",
       .bytes = Post("/run", R"({"jobId":)" + k1000Digits + R"(,"executorHandler":"hostile"})"),
       .body = kParamsErr},
      {.name = "1,000-digit negative log id",
       .bytes = Post("/run", R"({"jobId":13,"logId":-)" + k1000Digits + "}"),
       .body = kParamsErr},
      {.name = "1,000-digit numbers in a skipped member",
       .bytes = Post("/run", R"({"jobId":14,"executorHandler":"hostile.wait","x":[)" + k1000Digits +
                                 ",-0." + k1000Digits + "e-" + k1000Digits + "]}"),
       .body = kGeneral,
       .started_job = 14},
      {.name = "1,000-digit job id to kill",
       .bytes = Post("/kill", R"({"jobId":9)" + k1000Digits + "}"),
       .body = kKillErr,
       .error_line = "任务[0]没有运行"},
      {.name = "invalid UTF-8 in a value",
       .bytes = Post("/run", "{\"jobId\":15,\"executorHandler\":\"host\xff\xfeile\"}"),
       .body = kNotRegistered,
       .error_line = "任务[15]没有注册:host\xef\xbf\xbd\xef\xbf\xbdile"},
      {.name = "invalid UTF-8 in a key",
       .bytes = Post("/run", "{\"jobId\":16,\"job\xc0\xafId\":17,\"executorHandler\":\"x\"}"),
       .body = kNotRegistered,
       .error_line = "任务[16]没有注册:x"},
      {.name = "lone surrogates in a value",
       .bytes = Post("/run", R"({"jobId":18,"executorHandler":"\ud800hostile\udc00"})"),
       .body = kNotRegistered,
       .error_line = "任务[18]没有注册:\xef\xbf\xbdhostile\xef\xbf\xbd"},
      {.name = "lone surrogate in a key",
       .bytes = Post("/run", R"({"jobId":19,"job\udbffId":20,"executorHandler":"x"})"),
       .body = kNotRegistered,
       .error_line = "任务[19]没有注册:x"},
      {.name = "duplicate key in other letter case: the later wins",
       .bytes = Post("/run", R"({"jobId":21,"JOBID":22,"executorHandler":"x"})"),
       .body = kNotRegistered,
       .error_line = "任务[22]没有注册:x"},
      {.name = "duplicate handler in other letter case",
       .bytes = Post("/run", R"({"jobId":23,"executorHandler":"hostile","ExecutorHandler":"y"})"),
       .body = kNotRegistered,
       .error_line = "任务[23]没有注册:y"},
      {.name = "NUL in the handler name",
       .bytes = Post("/run", R"({"jobId":24,"executorHandler":"hostile\u0000.wait"})"),
       .body = kNotRegistered,
       .error_line = "任务[24]没有注册:hostile\0.wait"s},
      {.name = "NUL at the end of the handler name",
       .bytes = Post("/run", R"({"jobId":25,"executorHandler":"hostile\u0000"})"),
       .body = kNotRegistered,
       .error_line = "任务[25]没有注册:hostile\0"s},
      // The log endpoint.
      {.name = "log query declared above 16 MiB",
       .bytes = Head("/log", "Content-Length: 16777217\r\n"),
       .body_part = R"("code":500,"msg":"http: request body too large")",
       .keeps_open = false,
       .error_line = "日志请求失败:http: request body too large"},
      {.name = "log query nested 100,000 deep",
       .bytes = Post("/log", R"({"logId":)" + Nested(100'000) + "}"),
       .body_part = R"("code":500)",
       .error_line = "日志请求解析失败:",
       .error_prefix = true},
      {.name = "log query with a 1,000-digit line number",
       .bytes = Post("/log", R"({"logId":1,"fromLineNum":-)" + k1000Digits + "}"),
       .body_part = R"("code":500)",
       .error_line = "日志请求解析失败:",
       .error_prefix = true},
      {.name = "log query with invalid UTF-8 and a NUL in keys",
       .bytes = Post("/log", "{\"log\xffId\":1,\"logId\\u0000\":2,\"fromLineNum\":3}"),
       .body_part = R"("code":200,"msg":"","content":{"fromLineNum":3,)"},
      // Access tokens: refused before the body is read (none is sent).
      {.name = "wrong token",
       .bytes = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: s3creT\r\n"
                "Content-Length: 40\r\n\r\n",
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "token in other letter case",
       .bytes = "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: S3CRET\r\n"
                "Content-Length: 13\r\n\r\n",
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "no token, with 100-continue",
       .bytes = "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                "Content-Length: 13\r\n\r\n",
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "empty token, body sent",
       .bytes = "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN:\r\n"
                "Content-Length: 13\r\n\r\n" +
                KillBody(kSentinelJob),
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "token with a suffix, chunked",
       .bytes = "POST /run HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: s3cret0\r\n"
                "Transfer-Encoding: chunked\r\n\r\n5\r\n",
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "wrong token first, right one second",
       .bytes = "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: x\r\n"
                "ORVANE-ACCESS-TOKEN: s3cret\r\nContent-Length: 13\r\n\r\n",
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "token with a byte above ASCII",
       .bytes = "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: s3cret\xff\r\n"
                "Content-Length: 13\r\n\r\n",
       .body = kTokenErr,
       .keeps_open = false},
      {.name = "wrong token to log, no body",
       .bytes = "GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\nORVANE-ACCESS-TOKEN: s3cre\r\n\r\n",
       .body = kTokenErr},
      {.name = "right token, field name in other letter case",
       .bytes = "POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\norvane-access-token:  s3cret \r\n"
                "Content-Length: 12\r\n\r\n" +
                KillBody(26),
       .body = kKillErr,
       .error_line = "任务[26]没有运行"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_->Clear();
    const int started_before = started_;
    HttpClient client(kPrompt);
    ASSERT_TRUE(client.Connect(port_)) << client.error();
    // The peer may give up on us part way (a refusal closes before reading
    // everything): what counts is what comes back.
    (void)client.SendRaw(row.bytes);
    if (row.serves_meanwhile) ExpectServing();
    switch (row.then) {
      case Then::kRead:
        break;
      case Then::kShutdownWrite:
        client.ShutdownWrite();
        break;
      case Then::kClose:
        client.Close();
        break;
    }
    if (row.then != Then::kClose) {
      HttpReply reply = client.ReadReply();
      if (row.status == 0) {
        EXPECT_EQ(reply.result, ReadResult::kClosed) << reply.Describe();
      } else {
        ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
        EXPECT_EQ(reply.status, row.status) << reply.Describe();
        if (row.status == 200 && row.body_part.empty()) {
          EXPECT_EQ(reply.body, row.body);
        }
        EXPECT_NE(reply.body.find(row.body_part), std::string::npos) << reply.body;
        if (row.keeps_open) {
          reply = client.RoundTrip(Request("/kill", KillBody(1)));
          ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
          EXPECT_EQ(reply.body, kKillErr);
        } else {
          reply = client.ReadReply();
          EXPECT_EQ(reply.result, ReadResult::kClosed) << reply.Describe();
        }
      }
    }
    if (!row.error_line.empty()) {
      const std::string line = log_->WaitFor(true, row.error_line, kPrompt);
      if (row.error_prefix) {
        EXPECT_NE(line, "") << "no Error line starting " << row.error_line;
      } else {
        EXPECT_EQ(line, row.error_line);
      }
    }
    if (row.started_job >= 0) {
      const std::string key = std::to_string(row.started_job);
      EXPECT_TRUE(e_->TEST_runList().Exists(key));
      EXPECT_EQ(Kill(*e_, KillBody(row.started_job)), kGeneral);
      EXPECT_TRUE(WaitCallbacks(++reports_due_));
    }
    // Nothing else started or stopped.
    EXPECT_EQ(e_->TEST_runList().Len(), 1u);
    ExpectSentinelUntouched();
    EXPECT_EQ(started_, started_before + (row.started_job < 0 ? 0 : 1));
    ExpectServing();
  }
  // No run started unseen: every report is one the test knows of.
  EXPECT_EQ(Callbacks().size(), reports_due_);
}

// A body that arrives one byte per 100 ms holds nothing but its own
// connection: runs and kills from another client are handled meanwhile, and
// the slow request, once whole, is handled too.
TEST_F(HostileTest, TrickledBodyHoldsNoLock) {
  // The slow client's pause between two bytes: it is slow on purpose, and
  // its 11 bytes take about a second.
  constexpr auto kTrickleGap = milliseconds(100);
  const std::string body = KillBody(6);
  HttpClient slow(kPrompt);
  ASSERT_TRUE(slow.Connect(port_)) << slow.error();
  ASSERT_TRUE(
      slow.SendRaw(Head("/kill", "Content-Length: " + std::to_string(body.size()) + "\r\n")));

  HttpClient fast(kPrompt);
  ASSERT_TRUE(fast.Connect(port_)) << fast.error();
  HttpReply reply = fast.RoundTrip(Request("/run", WaitRun(6)));
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  ASSERT_EQ(reply.body, kGeneral);

  std::atomic<bool> trickled{false};
  std::thread trickler([&] {
    for (char c : body) {
      std::this_thread::sleep_for(kTrickleGap);
      if (!slow.SendRaw(std::string_view(&c, 1))) break;
    }
    trickled = true;
  });
  // Run-and-kill cycles on the other connection that end while the slow
  // body is still arriving.
  int cycles_meanwhile = 0;
  while (!trickled) {
    reply = fast.RoundTrip(Request("/run", WaitRun(7)));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
    reply = fast.RoundTrip(Request("/kill", KillBody(7)));
    ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
    EXPECT_EQ(reply.body, kGeneral);
    ASSERT_TRUE(WaitGone(*e_, "7"));
    if (!trickled) ++cycles_meanwhile;
  }
  trickler.join();
  EXPECT_GE(cycles_meanwhile, 2);

  reply = slow.ReadReply();
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_EQ(reply.body, kGeneral);  // it killed job 6
  EXPECT_TRUE(WaitGone(*e_, "6"));
  ExpectSentinelUntouched();
}

// A thousand connections opened and left idle (silent, in the middle of a
// head, in the middle of a body) cost a socket and a buffer each, and no
// thread: a normal client is still served, and closing them closes every
// socket of the server's.
TEST_F(HostileTest, ThousandIdleConnections) {
  constexpr int kIdle = 1000;
  // Both ends of each connection live in this process.
  const rlim_t needed = 2 * kIdle + 512;
  const rlim_t have = RaiseDescriptorLimit(needed);
  if (have < needed) {
    GTEST_SKIP() << "needs " << needed << " descriptors; ulimit -n is " << have;
  }

  // Other tests' workers may still be finishing: the counts only ever fall
  // by them.
  auto busy = [] { return internal::WorkerThreads() - internal::IdleWorkers(); };
  const size_t busy_before = busy();
  const auto opened = Clock::now();
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<HttpClient>(kPrompt);
    ASSERT_TRUE(c->Connect(port_)) << i << ": " << c->error();
    if (i % 3 == 1) {
      ASSERT_TRUE(c->SendRaw("POST /kill HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "));
    }
    if (i % 3 == 2) {
      ASSERT_TRUE(c->SendRaw(Head("/kill", "Content-Length: 40\r\n") + R"({"jobId":)"));
    }
    idle.push_back(std::move(c));
  }

  // The server has taken them all in once it holds its end of each.
  WaitUntil([&] { return OpenConnectionsOn(port_) >= size_t{kIdle}; }, seconds(60));
  EXPECT_GE(OpenConnectionsOn(port_), size_t{kIdle});
  std::cout << "[ figures  ] " << kIdle << " idle connections taken in after "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - opened).count() << " ms\n";
  ExpectServing();
  HttpClient client(kPrompt);
  ASSERT_TRUE(client.Connect(port_));
  HttpReply reply = client.RoundTrip(Request("/log", R"({"logId":1,"fromLineNum":1})"));
  ASSERT_EQ(reply.result, ReadResult::kReply) << reply.Describe();
  EXPECT_NE(reply.body.find(R"("code":200)"), std::string::npos) << reply.body;
  client.Close();
  // Waiting connections hold no thread of their own.
  EXPECT_LT(busy(), busy_before + 32);

  idle.clear();  // each cut-off kill body reaches its handler and is answered to nobody
  WaitUntil([&] { return OpenConnectionsOn(port_) == 0; }, seconds(30));
  EXPECT_EQ(OpenConnectionsOn(port_), 0u);
  ExpectSentinelUntouched();
  ExpectServing();
}

}  // namespace
}  // namespace orvane::testing
