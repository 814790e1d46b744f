// One connection of the HTTP server, from its accept to its close: read a
// head, decide (http_route.h), read the body, run the handler, write the
// reply, then keep the connection for the next request or close it. And
// ServerState, what every connection shares with its server.
#ifndef ORVANE_SRC_HTTP_CONNECTION_H_
#define ORVANE_SRC_HTTP_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http_lanes.h"
#include "http_server.h"

namespace orvane::internal {

class RequestParser;

// Held by the server and by each of its connections, so that nothing a
// connection uses goes away before it.
struct ServerState {
  ServerState(HttpServerConfig c, std::size_t lane_count);

  // Admits an accepted socket's descriptor. False once stopping (the
  // socket is then closed by its owner).
  bool Admit(int fd);
  // A connection is done with its socket: forgets its descriptor, then
  // closes it, so that Stop never shuts a descriptor that has been reused.
  void Forget(boost::asio::ip::tcp::socket& socket);
  // Tells config.log_error, if any; what it throws is dropped.
  void LogError(std::string_view message) const;
  // Tells config.on_reply, if any; what it throws is dropped.
  void Replied(std::string_view path, int status) const;

  // Constant while any connection exists; Stop drops the handlers once no
  // connection can call them any more.
  HttpServerConfig config;
  const std::shared_ptr<Lanes> lanes;
  std::atomic<bool> stopping{false};
  std::atomic<int> TEST_failing_setups{0};

  std::mutex mu;
  std::condition_variable changed;  // a connection ended (or, for the server, the acceptor closed)
  std::set<int> open;               // guarded by mu: descriptors of open connections, lingering too
};

// One accepted connection. Exactly one thing happens to it at a time (a read
// in flight, or one step running on a lane's thread), handed on from step
// to step, so its members need no lock; only the lingering close, where a
// timer races the read, runs on a strand. The steps per request are the ones
// listed in http_server.h.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes the socket, which must be made on `lane` and admitted to `server`.
  Connection(std::shared_ptr<ServerState> server, Lane& lane,
             boost::asio::ip::tcp::socket socket);
  // Whatever way a connection ends (even an exception that left no step to
  // close it), it is forgotten, so a Stop never waits for it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request.
  void Start() { ReadHead(); }

 private:
  // What a step leaves to do.
  enum class Next {
    kReadHead,  // the reply went out: read the next request
    kPending,   // a read is in flight
    kAbort,     // close at once, nothing more to say (or no reply on purpose)
    kLinger     // a last reply went out: close after draining what the client sends
  };
  using Clock = std::chrono::steady_clock;

  void ReadHead();
  template <typename Fn>
  void Step(Fn fn);
  Next OnHead(const boost::system::error_code& ec);
  Next OnBody(const boost::system::error_code& ec);
  Next RunHandler();
  // Sends one of the server's own replies; false when it did not all go.
  bool SendOwn(int status, std::string_view content_type, std::string_view location,
               bool nosniff, std::string_view body, std::string_view path);
  // The lingering close (see Linger in the .cc).
  void Linger();
  void DrainForLinger();
  void EndLinger();
  void Close();

  // Declared first: the socket must go before the io_context it uses.
  const std::shared_ptr<ServerState> server_;
  Lane& lane_;
  boost::asio::ip::tcp::socket socket_;
  const int fd_;
  // Bytes read past one request belong to the next.
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  RouteRequest request_;
  const RouteHandler* route_ = nullptr;
  Clock::time_point deadline_{};
  unsigned version_ = 11;
  bool head_request_ = false;
  bool keep_alive_ = false;
  // The lingering close's; used on linger_strand_ only.
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> linger_strand_;
  std::optional<boost::asio::steady_timer> linger_timer_;
  bool linger_over_ = false;
};

}  // namespace orvane::internal

#endif  // ORVANE_SRC_HTTP_CONNECTION_H_
