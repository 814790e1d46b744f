// One connection of the HTTP server, from its accept to its close: read a
// head, decide (http_route.h), read the body, run the handler, write the
// reply, then keep the connection for the next request or close it. And
// ServerState, what every connection shares with its server.
#ifndef ORVANE_SRC_HTTP_HTTP_CONNECTION_H_
#define ORVANE_SRC_HTTP_HTTP_CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/http_lanes.h"
#include "http/http_route.h"
#include "http/http_types.h"

namespace orvane::internal {

class RequestParser;

// Held by the server and by each of its connections, so that nothing a
// connection uses goes away before it.
struct ServerState {
  ServerState(HttpServerConfig c, std::size_t lane_count);

  enum class Admission { kAdmitted, kStopping, kFull };
  // Admits an accepted socket's descriptor, unless the server stops or has
  // its bound of connections (the socket is then closed by its owner).
  // Tells log_error once per episode of a full server, outside the lock.
  Admission Admit(int fd);
  // A connection is done with its socket: forgets its descriptor, then
  // closes it, so that Stop never shuts a descriptor that has been reused.
  void Forget(boost::asio::ip::tcp::socket& socket);
  // Tells config.log_error, if any; what it throws is dropped.
  void LogError(std::string_view message) const;
  // Tells config.on_reply, if any; what it throws is dropped.
  void Replied(std::string_view path, int status) const;

  // What goes past a bound or a rule, told at most once per kNoticeGap for
  // each kind; those in between are counted and the count is told with the
  // next line.
  enum class Notice { kHeadTooLarge, kHeadBytes, kTransferEncoding, kCallerRefused };
  void Notify(Notice kind, std::string_view message);

  // The bytes that a connection's unfinished head holds now. `ticket` is the
  // connection's place in the ledger (0 before its first call, set by it).
  // Past max_head_bytes in all, the heads that began first are closed (their
  // sockets shut, so their reads end) and leave the ledger. Returns false
  // when the caller's own head has been closed so: the connection ends.
  bool HoldHead(uint64_t& ticket, int fd, std::size_t bytes);
  // The head is whole, or its connection ends: it leaves the ledger, if it
  // is still in it. REQUIRES: before the connection closes its descriptor.
  void DropHead(uint64_t& ticket);
  // The bytes the ledger holds.
  std::size_t HeadBytes();

  // Constant while any connection exists; Stop drops the handlers once no
  // connection can call them any more.
  HttpServerConfig config;
  const std::shared_ptr<Lanes> lanes;
  std::atomic<bool> stopping{false};
  std::atomic<int> TEST_failing_setups{0};

  std::mutex mu;
  std::condition_variable changed;  // a connection ended (or, for the server, the acceptor closed)
  std::set<int> open;               // guarded by mu: descriptors of open connections, lingering too
  const std::size_t max_connections;
  bool full_logged = false;         // guarded by mu: this episode of a full server is told
  // Where the server listens: written by Start before anything is
  // accepted, constant afterwards.
  ListenFacts listen;

 private:
  struct HeldHead {
    int fd;
    std::size_t bytes;
  };
  struct NoticeState {
    bool told = false;
    std::chrono::steady_clock::time_point last{};
    uint64_t untold = 0;
  };

  const std::size_t max_head_bytes_;
  std::mutex heads_mu_;
  std::map<uint64_t, HeldHead> heads_;  // guarded by heads_mu_: by ticket, oldest first
  std::size_t head_bytes_ = 0;          // guarded by heads_mu_: the sum of heads_' bytes
  uint64_t next_ticket_ = 1;            // guarded by heads_mu_
  uint64_t heads_closed_ = 0;           // guarded by heads_mu_: heads closed for the bound
  std::mutex notice_mu_;
  std::array<NoticeState, 4> notices_{};  // guarded by notice_mu_: by Notice
};

// One accepted connection. Exactly one thing happens to it at a time (a read
// or a write in flight, or one step running on a lane's thread), handed on
// from step to step, so its members need no lock. Two exceptions, both
// joined by counters: a handler's reply is written while the handler still
// runs (so that a log line after it never holds the reply up), and the
// timer that bounds each read and write runs beside it, touching nothing
// but the descriptor (a shutdown ends the operation it bounds) and its own
// state, under its own mutex. The steps per request are the ones listed in
// http_server.h.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes the socket, which must be made on `lane` and admitted to
  // `server`. With `tls`, the connection speaks TLS with that context.
  Connection(std::shared_ptr<ServerState> server, Lane& lane,
             boost::asio::ip::tcp::socket socket,
             std::shared_ptr<boost::asio::ssl::context> tls);
  // Whatever way a connection ends (even an exception that left no step to
  // close it), it is forgotten, so a Stop never waits for it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the handshake (TLS) or the read of the first request.
  void Start();

  // For the handler's writer (in the .cc): starts writing a reply now.
  // `fields`: more head fields, whole lines ("" for none). REQUIRES: called
  // at most once per request, from the handler's step.
  void StartReply(int status, std::string_view content_type, std::string_view fields,
                  std::string_view body);

 private:
  // What a step leaves to do.
  enum class Next {
    kReadHead,  // the reply went out: read the next request
    kReadBody,  // "100 Continue" went out: read the body
    kPending,   // a read or a write is in flight, whose completion goes on
    kAbort,     // close at once, nothing more to say (or no reply on purpose)
    kLinger     // a last reply went out: close after draining what the client sends
  };
  using Clock = std::chrono::steady_clock;

  // Calls fn with the stream requests go through: the TLS stream or the socket.
  template <typename Fn>
  void WithStream(Fn&& fn);
  void ReadHead(Clock::time_point deadline);
  // Parses what the buffer holds of the head, then reads more of it or
  // goes on with the whole head.
  Next ContinueHead();
  template <typename Fn>
  void Step(Fn fn);
  void Go(Next next);
  Next OnHead(const boost::system::error_code& ec);
  Next ReadBody();
  Next OnBody(const boost::system::error_code& ec);
  Next RunHandler();
  // Starts writing `head_` and `body_` (the body left out for HEAD), then
  // goes on as `Release` says. `counted` replies are told to on_reply.
  void StartWrite(int status, bool counted);
  // `timed`: the write ran under the timer.
  void OnWritten(const boost::system::error_code& ec, bool timed);
  // What is left of head_ and body_ after `sent` bytes.
  std::array<boost::asio::const_buffer, 2> Unsent(std::size_t sent) const;
  // Drops one hold on the connection (the step's or the write's); the last
  // one tells what comes next, the others kPending.
  Next Release();
  // Sends one of the server's own replies, then goes on.
  Next SendOwn(int status, std::string_view content_type, std::string_view location,
               bool nosniff, std::string_view body);
  // Bounds the operation about to start: past `deadline` the socket is shut.
  void Arm(Clock::time_point deadline);
  void Disarm();
  // Starts a wait until `at`. REQUIRES: timer_mu_ held.
  void WaitUntil(Clock::time_point at);
  // A wait ended: shuts the socket when the limit has passed, else waits on.
  void OnTimer(uint64_t gen, const boost::system::error_code& ec);
  // The lingering close (see Linger in the .cc).
  void Linger();
  void DrainForLinger();
  void Close();

  // Declared first: the socket must go before the io_context it uses.
  const std::shared_ptr<ServerState> server_;
  Lane& lane_;
  boost::asio::ip::tcp::socket socket_;
  const int fd_;
  const std::shared_ptr<boost::asio::ssl::context> tls_context_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  // Bytes read past one request belong to the next.
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  uint64_t head_ticket_ = 0;   // the unfinished head's place in the server's ledger
  std::size_t head_parsed_ = 0;  // bytes of the head taken by the parser so far
  RouteRequest request_;
  const RouteHandler* route_ = nullptr;
  Clock::time_point deadline_{};  // the write limit of the current request
  unsigned version_ = 11;
  bool head_request_ = false;
  bool keep_alive_ = false;
  // The reply being written, kept until its write completes.
  std::string head_;
  std::string body_;
  int status_ = 200;
  bool counted_ = false;
  bool continuing_ = false;  // the write is "100 Continue"
  // Holds on the connection while a handler and its reply's write both run.
  std::atomic<int> holds_{0};
  Next written_ = Next::kAbort;     // set by the write's completion, before its Release
  bool handler_failed_ = false;     // set by the handler's step, before its Release
  // The timer bounding reads and writes. Arming and disarming only note the
  // limit: the timer is set again only when a limit comes earlier than its
  // wait, and a wait that ends before the limit waits on. All of it under
  // timer_mu_: a write's completion may disarm on another of the lane's
  // threads while the handler's step still runs.
  std::mutex timer_mu_;
  boost::asio::steady_timer timer_;  // guarded by timer_mu_
  bool armed_ = false;               // guarded by timer_mu_: an operation is bounded
  Clock::time_point limit_{};        // guarded by timer_mu_: its limit
  bool waiting_ = false;             // guarded by timer_mu_: a wait is pending
  Clock::time_point wait_until_{};   // guarded by timer_mu_: when it ends
  uint64_t wait_gen_ = 0;            // guarded by timer_mu_: tells a replaced wait apart
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_HTTP_CONNECTION_H_
