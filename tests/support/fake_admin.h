// FakeAdmin: a stand-in for the scheduler's admin service, for loopback tests.
//
// It listens on 127.0.0.1, reads HTTP/1.1 requests (keep-alive, Content-Length
// or chunked bodies, "Expect: 100-continue"), records each one and answers it
// as the test told it to: a normal reply, a body that breaks off, no answer at
// all, or a dropped connection. It is written on raw POSIX sockets and threads,
// independent of the runtime's own HTTP server, so that each side tests the
// other.
//
// Thread-safe: every method may be called from any thread while requests are
// being served. One thread accepts connections and each connection gets a
// thread of its own; Stop() (or the destructor) ends and joins all of them.
//
// Usage:
//   orvane::testing::FakeAdmin admin;                 // a free port
//   admin.SetAnswer("/api/registry", {.body = R"({"code":500,"msg":"no"})"});
//   ... point the executor at admin.BaseUrl() ...
//   ASSERT_TRUE(admin.WaitForRequests("/api/callback", 1, std::chrono::seconds(10)));
//   auto reqs = admin.RequestsEndingWith("/api/callback");
//   EXPECT_EQ(reqs[0].Header("orvane-access-token"), "secret");
#ifndef ORVANE_TESTS_SUPPORT_FAKE_ADMIN_H_
#define ORVANE_TESTS_SUPPORT_FAKE_ADMIN_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

// One request as the admin received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/orvane-admin//api/callback"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // decoded when it came chunked
  std::chrono::steady_clock::time_point at;                  // when the request was complete
  size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

  // The value of the first header named `name` (compared without regard to
  // case); "" when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How the admin answers a request.
struct Answer {
  enum class Mode {
    kNormal,  // the status, Content-Type and body below, with a Content-Length
    // Declares a Content-Length 16 bytes larger than `body`, sends the head and
    // the whole of `body`, then closes: `body` is exactly the part that arrives.
    kCutOff,
    // Like kCutOff but keeps the connection open instead of closing it (until
    // the client closes it or Stop()): the body stalls part way.
    kStall,
    kSilent,  // reads the request and never answers (until the client closes it or Stop())
    kClose,   // closes the connection without any reply
  };
  Mode mode = Mode::kNormal;
  int status = 200;
  std::string body = R"({"code":200,"msg":""})";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering; Stop() cuts it short
  bool close_after = false;            // kNormal: "Connection: close" and close after the reply
};

class FakeAdmin {
 public:
  // Extra bytes that kCutOff and kStall declare beyond the body they send.
  static constexpr size_t kCutOffMissing = 16;

  // Listens on 127.0.0.1 at a free port. Throws std::runtime_error when it
  // cannot listen.
  FakeAdmin();
  // Listens on 127.0.0.1 at `port` (the demo uses 20061). Throws
  // std::runtime_error when the port cannot be bound.
  explicit FakeAdmin(uint16_t port);
  ~FakeAdmin();  // Stop()
  FakeAdmin(const FakeAdmin&) = delete;
  FakeAdmin& operator=(const FakeAdmin&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string BaseUrl(std::string_view path = "/orvane-admin/") const;

  // Answers requests whose target ends with `path_suffix` (e.g.
  // "/api/callback") with `a`, from the next request on. When several suffixes
  // match, the longest wins; setting a suffix again replaces its answer.
  void SetAnswer(std::string_view path_suffix, Answer a);
  // Answers requests that no suffix matches (initially: 200 with
  // {"code":200,"msg":""}).
  void SetDefaultAnswer(Answer a);

  // All requests recorded so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsEndingWith(std::string_view suffix) const;
  // Blocks until at least `n` requests whose target ends with `suffix` have
  // been recorded (suffix "" counts every request); false on timeout.
  bool WaitForRequests(std::string_view suffix, size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (Clear() does not reset it).
  size_t Connections() const;
  // Forgets the recorded requests; answers stay as set.
  void Clear();

  // Closes the listener and every connection, ends silent and delayed answers
  // and joins all threads. Idempotent; the recorded requests stay readable.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };

  void Listen(uint16_t port);
  void AcceptLoop();
  void Serve(size_t id, int fd);
  Answer PickAnswer(std::string_view target) const;
  void Record(RecordedRequest r);
  void ReapFinished();
  // Waits until `fd` is readable or Stop() was called; `timeout` < 0 waits for
  // ever. True when `fd` is readable.
  bool WaitReadable(int fd, int timeout_ms) const;
  bool Stopping() const;

  // Constant after construction.
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};  // written once by Stop(); every wait also polls wake_[0]

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a request was recorded
  // Guarded by mu_.
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::pair<std::string, Answer>> answers_;
  Answer default_answer_;
  size_t connections_ = 0;
  std::map<size_t, Conn> conns_;

  std::mutex stop_mu_;  // serialises Stop()
  std::thread acceptor_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_FAKE_ADMIN_H_
