// The executor's HTTP/1.1 service on Beast and Asio. This is the only
// translation unit of the runtime that includes Boost: keep it that way, Beast
// is slow to compile.
//
// The file reads top to bottom: limits; helpers that know nothing of sockets
// (path cleaning, reply building); the request parser; socket helpers (sends
// bounded by the write limit, the lingering close); the server's shared
// state: lanes, connections, the acceptor and the threads; the public
// HttpServer.
//
// Threads: see HttpServer::Impl below (lanes, their extra threads and the
// watchdog); a lingering close runs on a worker of its own.
#include "http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "worker.h"

namespace orvane::internal {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- limits

// The request head may take this much. (Beast applies it to the request
// line and to the block of fields each, so a head may exceed it by the length
// of its request line.)
constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;
// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that our reply is not destroyed by a reset (below).
constexpr std::chrono::milliseconds kLingerTime{500};
// Room for each read from a socket.
constexpr std::size_t kReadChunk = 64 * 1024;
// The most a connection's read buffer may hold. Beast parses a head, a chunk
// header line (with its extensions) and a block of trailers only once the
// whole of it is in the buffer, and limits only the head: without a bound, a
// chunk extension or a trailer that never ends would grow the buffer until
// memory runs out, whatever the body limit. This leaves room for the largest
// head (its request line and its fields may each reach kHeadLimit) and one
// read; a chunk line or trailer block larger than that is a body error.
constexpr std::size_t kBufferLimit = 2 * kHeadLimit + kReadChunk;
constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr char kBodyTooLarge[] = "http: request body too large";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// ---------------------------------------------------------------- helpers

// The path part of a request target: the query is cut off, and an absolute
// target ("http://host/run") gives its path.
std::string_view PathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::size_t slash = rest.find('/');
      return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
  }
  return target;
}

// Lexical cleaning of a rooted path: repeated slashes collapse, "." segments
// vanish, ".." removes the segment before it (never climbing above the root).
// A trailing slash is kept unless the result is the root itself.
std::string CleanPath(std::string_view path) {
  // Nearly every path is clean already: say so without taking it apart.
  auto clean = [](std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    for (std::size_t pos = 1; pos < p.size();) {
      std::size_t end = std::min(p.find('/', pos), p.size());
      std::string_view segment = p.substr(pos, end - pos);
      if (segment.empty() || segment == "." || segment == "..") return false;
      pos = end + 1;
    }
    return true;
  };
  if (clean(path)) return std::string(path);
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  if (!path.empty() && path.back() == '/') cleaned += '/';
  return cleaned;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The current time as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT". Every
// reply carries one, so each thread keeps the text of the current second.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                  tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = text;
    cached_second = now;
  }
  return cached;
}

// A reply's head; the body travels beside it, so that a large body is sent
// from where it lies and never copied.
using ReplyHead = http::response<http::empty_body>;

// One of the server's own replies.
struct Reply {
  ReplyHead head;
  std::string body;
};

// What every reply starts from. `version` is the request's (11 when the
// request could not be read).
ReplyHead MakeHead(http::status status, unsigned version, bool keep_alive) {
  ReplyHead head{status, version};
  head.set(http::field::date, HttpDate());
  head.keep_alive(keep_alive);
  return head;
}

Reply TextReply(http::status status, unsigned version, bool keep_alive, std::string body) {
  Reply reply{MakeHead(status, version, keep_alive), std::move(body)};
  reply.head.set(http::field::content_type, kTextPlain);
  return reply;
}

Reply NotFound(unsigned version, bool keep_alive) {
  Reply reply = TextReply(http::status::not_found, version, keep_alive, "404 page not found\n");
  reply.head.set("X-Content-Type-Options", "nosniff");
  return reply;
}

// A permanent redirect to `location`; GET and HEAD also get a small HTML
// body naming it, other methods an empty one.
Reply Redirect(unsigned version, bool keep_alive, const std::string& location, http::verb method) {
  Reply reply{MakeHead(http::status::moved_permanently, version, keep_alive), ""};
  reply.head.set(http::field::location, location);
  if (method == http::verb::get || method == http::verb::head) {
    reply.head.set(http::field::content_type, "text/html; charset=utf-8");
    reply.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return reply;
}

// The head as the bytes that go on the wire.
std::string Serialize(ReplyHead& head) {
  std::string wire;
  http::response_serializer<http::empty_body> serializer{head};
  beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code& visit_ec, const auto& buffers) {
      visit_ec = {};
      std::size_t total = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
        total += buffer.size();
      }
      serializer.consume(total);
    });
  }
  return wire;
}

// Request heads Beast refused as malformed (as opposed to a connection that
// broke off while the head was arriving, which gets no reply).
bool IsMalformedHead(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read && ec != http::error::need_more;
}

std::error_code ToStd(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return {ec.value(), std::system_category()};
  }
  if (ec.category() == boost::system::generic_category()) {
    return {ec.value(), std::generic_category()};
  }
  return ec;  // Boost carries its own categories over to <system_error>.
}

// ---------------------------------------------------------------- parsing

// A request parser that keeps only what the server uses. Beast's own
// request_parser stores every field in a basic_fields, which cannot hold a
// value above 64 KiB (it throws); a head may be 1 MiB + 4 KiB, in fields of
// any size, so the fields are looked at as they pass and dropped. The body
// goes into a string as it arrives, so a body that breaks off still shows
// what came before.
class RequestParser final : public http::basic_parser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string method_string;
  std::string target;
  unsigned version = 11;
  std::string access_token;  // the first "ORVANE-ACCESS-TOKEN" field
  bool expect_continue = false;
  std::string body;
  std::size_t max_reserve = 0;  // a declared length up to this is reserved at once

 private:
  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  void on_request_impl(http::verb verb, beast::string_view verb_string,
                       beast::string_view request_target, int http_version,
                       beast::error_code&) override {
    method = verb;
    method_string = std::string(verb_string);
    target = std::string(request_target);
    version = static_cast<unsigned>(http_version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    if (name == http::field::expect) {
      expect_continue = expect_continue || beast::iequals(Trim(value), "100-continue");
    } else if (!has_token_ && beast::iequals(name_string, "ORVANE-ACCESS-TOKEN")) {
      access_token = std::string(Trim(value));
      has_token_ = true;
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length && *length <= max_reserve) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  bool has_token_ = false;
};

// ---------------------------------------------------------------- sockets

// Hands `head` and then `body` to the kernel, giving up at `deadline`.
// Asio's synchronous writes on a blocking socket have no time limit, and a
// client that stops reading would hold the connection's thread forever; so
// each send is made non-blocking (MSG_DONTWAIT, which leaves the socket's own
// mode alone for the blocking reads) and the wait for room is a poll()
// bounded by the time left. Both parts go in one sendmsg, so that Nagle's
// algorithm never holds the body back behind the head. Returns false on
// timeout or a broken connection.
bool SendBefore(int fd, std::string_view head, std::string_view body, Clock::time_point deadline) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      const std::size_t from_head = std::min(static_cast<std::size_t>(sent), head.size());
      head.remove_prefix(from_head);
      body.remove_prefix(static_cast<std::size_t>(sent) - from_head);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Sends a reply: its head with the body's length, then the body unless the
// request was HEAD (which learns the length but gets no body).
bool SendReply(int fd, ReplyHead& head, std::string_view body, bool head_request,
               Clock::time_point deadline) {
  head.content_length(body.size());
  return SendBefore(fd, Serialize(head), head_request ? std::string_view() : body, deadline);
}

// The head of a handler's reply to an HTTP/1.0 or 1.1 request, the same
// bytes Beast would write for it (MakeHead, the content type, the length).
// Built by hand because one goes out per request and Beast's field
// container allocates for every field it holds.
std::string HandlerReplyHead(unsigned version, bool keep_alive, std::size_t length,
                             std::string_view content_type = kTextPlain) {
  std::string head;
  head.reserve(160);
  head += version == 10 ? "HTTP/1.0 200 OK\r\nDate: " : "HTTP/1.1 200 OK\r\nDate: ";
  head += HttpDate();
  head += "\r\n";
  // Beast says what differs from the version's default.
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version == 11 && !keep_alive) head += "Connection: close\r\n";
  head += "Content-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  head += "\r\n\r\n";
  return head;
}

// The ReplyWriter a handler gets: sends the reply at once, on the handler's
// thread, if the write limit has not passed.
class ConnectionWriter final : public ReplyWriter {
 public:
  ConnectionWriter(int fd, unsigned version, bool keep_alive, bool head_request,
                   Clock::time_point deadline)
      : fd_(fd),
        version_(version),
        keep_alive_(keep_alive),
        head_request_(head_request),
        deadline_(deadline) {}

  void Write(std::string_view body) override { WriteTyped(body, kTextPlain); }

  void WriteTyped(std::string_view body, std::string_view content_type) override {
    if (state_ != State::kPending) return;  // one reply per request
    if (Clock::now() >= deadline_) {
      state_ = State::kFailed;
      return;
    }
    bool sent;
    if (version_ == 10 || version_ == 11) {
      const std::string head = HandlerReplyHead(version_, keep_alive_, body.size(), content_type);
      sent = SendBefore(fd_, head, head_request_ ? std::string_view() : body, deadline_);
    } else {
      ReplyHead head = MakeHead(http::status::ok, version_, keep_alive_);
      head.set(http::field::content_type, content_type);
      sent = SendReply(fd_, head, body, head_request_, deadline_);
    }
    state_ = sent ? State::kSent : State::kFailed;
  }

  bool written() const { return state_ != State::kPending; }
  // False when the reply was dropped or broke off: the connection must go.
  bool sent() const { return state_ == State::kSent; }

 private:
  enum class State { kPending, kSent, kFailed };
  const int fd_;
  const unsigned version_;
  const bool keep_alive_;
  const bool head_request_;
  const Clock::time_point deadline_;
  State state_ = State::kPending;
};

// Ends our side after a last reply. Closing a socket that still has unread
// input makes the kernel send a reset, which can destroy the reply before the
// client reads it (a refused or oversized request whose body we never read).
// So: send our FIN, then read and drop what the client still sends until it
// closes too or kLingerTime has passed.
void LingeringShutdown(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  char scratch[16384];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

void SetCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// ---------------------------------------------------------------- the server

// Shared by the HttpServer, its threads and every connection, so that
// nothing a detached thread or a pending operation uses can go away first.
//
// Connections are dealt round-robin to lanes, one per core (at most 8): a
// lane is an io_context run by a thread of its own, which waits in the
// kernel for all of the lane's connections at once and runs their steps
// inline, so a busy server serves many ready connections per wake-up and no
// request crosses threads. A step may block, though (a handler waiting for
// a lock, a slow log handler, a reply to a client that does not read), and
// must then hold up only its own connection: a watchdog looks at every busy
// lane each kWatchTick, and a lane whose threads have all been inside the
// same steps since its last look gets one more thread. Extra threads end
// after kExtraIoIdle without work. So a blocked step delays the other
// connections of its lane by two ticks at most.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  struct Lane {
    net::io_context io;
    // Keeps io.run() going while the lane has no connection; dropped by Stop.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{
        net::make_work_guard(io)};
    std::atomic<int> threads{0};     // running io; changed under Impl::mu
    std::atomic<int> busy{0};        // of them, inside a step
    std::atomic<uint64_t> steps{0};  // step starts and ends so far
    uint64_t steps_seen = 0;         // by the watchdog, at its last look
  };

  explicit Impl(HttpServerConfig c);

  class Connection;
  // Marks the calling thread busy with a connection's step on `lane`.
  class Busy;

  std::error_code Start();
  void Stop();
  // The accept chain; runs on accept_strand.
  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void CloseAcceptor();
  // Threads: lanes and the watchdog. Spawn* REQUIRES mu held.
  bool SpawnLaneThread(Lane& lane, bool extra);
  void LaneThread(Lane& lane, bool extra);
  void ArmWatchdog();
  void Watchdog();
  // A connection has closed its socket: forget it.
  void Forget(tcp::socket& socket);

  // Constant after construction, except that Stop drops the handlers once
  // no connection can call them any more.
  HttpServerConfig config;
  // Fixed in number after construction; lanes[0] also accepts.
  std::vector<std::unique_ptr<Lane>> lanes;
  // The acceptor, its back-off timer, `backoff` and `next_lane` are used on
  // this strand only, once Start has returned.
  net::strand<net::io_context::executor_type> accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  net::steady_timer accept_timer;
  std::chrono::milliseconds backoff{0};
  std::size_t next_lane = 0;

  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> watch_armed{false};  // a step has started since the watchdog slept

  std::mutex watch_mu;  // guards the watchdog's sleep
  std::condition_variable watch_cv;

  std::mutex mu;
  std::condition_variable done;  // a connection, the acceptor or a thread ended
  // State below is guarded by mu.
  bool started = false;
  bool accepting = false;     // the acceptor is open
  std::set<int> connections;  // descriptors of open connections, lingering ones too
  int threads = 0;            // lane threads and the watchdog, alive
};

class HttpServer::Impl::Busy {
 public:
  Busy(Impl& server, Lane& lane) : lane_(lane) {
    lane_.steps.fetch_add(1);
    if (lane_.busy.fetch_add(1) + 1 >= lane_.threads.load()) server.ArmWatchdog();
  }
  ~Busy() {
    lane_.steps.fetch_add(1);
    lane_.busy.fetch_sub(1);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Lane& lane_;
};

// One accepted connection. Exactly one thing happens to it at a time (a
// read in flight, or one step running on an I/O thread), handed on from
// step to step, so its members need no lock. The steps per request are the
// ones listed in http_server.h.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Impl> server, Lane& lane, tcp::socket socket)
      : server_(std::move(server)),
        lane_(lane),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()) {
    // Beast reads as much as the buffer has room for (512 bytes at first,
    // and it never grows while each read is parsed away): give it room.
    buffer_.reserve(kReadChunk);
  }
  // Whatever way a connection ends (even an exception that left no step to
  // close it), it is forgotten, so a Stop never waits for it.
  ~Connection() {
    if (socket_.is_open()) server_->Forget(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 1. The head, with no time limit.
  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(boost::none);  // checked once the head is known
    parser_->max_reserve = server_->config.max_body;
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->Step([&] { return self->OnHead(ec); });
                            });
  }

 private:
  // What a step leaves to do.
  enum class Next {
    kReadHead,  // the reply went out: read the next request
    kPending,   // a read is in flight
    kAbort,     // close at once, nothing more to say (or no reply on purpose)
    kLinger     // a last reply went out: LingeringShutdown, then close
  };

  template <typename Fn>
  void Step(Fn fn) {
    Busy busy(*server_, lane_);
    Next next = Next::kAbort;
    try {
      next = fn();
    } catch (...) {
      // A throwing handler (or no memory): the connection goes, the server
      // stays.
    }
    switch (next) {
      case Next::kReadHead:
        // Nothing of the last request is kept while the connection waits.
        request_ = HttpRequest{};
        ReadHead();
        break;
      case Next::kPending:
        break;
      case Next::kAbort:
        Close(false);
        break;
      case Next::kLinger:
        Close(true);
        break;
    }
  }

  // Sends one of the server's own replies.
  Next Finish(Reply reply) {
    reply.head.keep_alive(keep_alive_);
    const bool sent = SendReply(fd_, reply.head, reply.body, head_request_, deadline_);
    return sent && keep_alive_ ? Next::kReadHead : Next::kLinger;
  }

  Next OnHead(const beast::error_code& ec) {
    const HttpServerConfig& config = server_->config;
    if (ec) {
      if (server_->stopping) return Next::kAbort;
      std::string body;
      http::status status;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        status = http::status::request_header_fields_too_large;
        body = "431 Request Header Fields Too Large";
      } else if (IsMalformedHead(ec)) {
        status = http::status::bad_request;
        body = "400 Bad Request";
      } else {
        return Next::kAbort;  // closed or broken before a whole head came
      }
      Reply reply = TextReply(status, 11, false, std::move(body));
      SendReply(fd_, reply.head, reply.body, false, Clock::now() + config.write_timeout);
      return Next::kLinger;
    }
    // The write limit runs from here.
    deadline_ = Clock::now() + config.write_timeout;
    RequestParser& parser = *parser_;
    version_ = parser.version;
    head_request_ = parser.method == http::verb::head;
    const bool body_declared = parser.chunked() || parser.content_length().value_or(0) > 0;
    keep_alive_ = parser.keep_alive();

    request_.method = std::move(parser.method_string);
    request_.target = std::move(parser.target);
    request_.access_token = std::move(parser.access_token);

    // 2. Unclean paths are redirected; an unread body means the connection
    // cannot be reused.
    const std::string_view path = PathOf(request_.target);
    const std::string cleaned = CleanPath(path);
    if (config.clean_paths && cleaned != path) {
      std::string location = cleaned;
      const std::size_t query = request_.target.find('?');
      if (query != std::string::npos) location += request_.target.substr(query);
      keep_alive_ = keep_alive_ && !body_declared;
      return Finish(Redirect(version_, keep_alive_, location, parser.method));
    }

    // 3. Exact match.
    const auto route = config.routes.find(std::string(path));
    if (route != config.routes.end()) {
      route_ = &route->second;
    } else if (config.fallback) {
      route_ = &config.fallback;
    } else {
      keep_alive_ = keep_alive_ && !body_declared;
      return Finish(NotFound(version_, keep_alive_));
    }

    // 4. The guard, on the head alone.
    if (config.guard) {
      if (std::optional<std::string> refusal = config.guard(request_)) {
        keep_alive_ = keep_alive_ && !body_declared;
        return Finish(TextReply(http::status::ok, version_, keep_alive_, std::move(*refusal)));
      }
    }

    // 5. The body, read without holding a thread.
    if (body_declared) {
      if (parser.content_length().value_or(0) > config.max_body) {
        request_.body_error = kBodyTooLarge;  // not read: the connection goes
        keep_alive_ = false;
      } else {
        if (version_ >= 11 && parser.expect_continue &&
            !SendBefore(fd_, kContinue, {}, deadline_)) {
          return Next::kAbort;
        }
        parser.body_limit(config.max_body);
        http::async_read(socket_, buffer_, parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->Step([&] { return self->OnBody(ec); });
                         });
        return Next::kPending;
      }
    }
    return RunHandler();
  }

  Next OnBody(const beast::error_code& ec) {
    if (ec && server_->stopping) return Next::kAbort;
    if (ec == http::error::body_limit) {
      request_.body_error = kBodyTooLarge;
    } else {
      request_.body = std::move(parser_->body);
      if (ec) request_.body_error = ec.message();
    }
    if (ec) keep_alive_ = false;
    return RunHandler();
  }

  // 6. The handler, on this I/O thread; it sends its reply itself.
  Next RunHandler() {
    parser_.reset();  // its copy of the body is no longer needed
    ConnectionWriter writer(fd_, version_, keep_alive_, head_request_, deadline_);
    (*route_)(writer, request_);
    if (!writer.written()) writer.Write("");
    if (!writer.sent()) return Next::kAbort;
    return keep_alive_ ? Next::kReadHead : Next::kLinger;
  }

  // The lingering close waits for the client, so it runs on a worker of its
  // own rather than on an I/O thread.
  void Close(bool linger) {
    if (linger) {
      auto self = shared_from_this();
      if (SpawnWorker([self] {
            LingeringShutdown(self->fd_);
            self->server_->Forget(self->socket_);
          })) {
        return;
      }
    }
    server_->Forget(socket_);
  }

  // Declared first: the socket must go before the io_context it uses.
  const std::shared_ptr<Impl> server_;
  Lane& lane_;
  tcp::socket socket_;
  const int fd_;
  // Bytes read past one request belong to the next.
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<RequestParser> parser_;
  HttpRequest request_;
  const RouteHandler* route_ = nullptr;
  Clock::time_point deadline_{};
  unsigned version_ = 11;
  bool head_request_ = false;
  bool keep_alive_ = false;
};

namespace {

// How often the watchdog looks at busy lanes.
constexpr std::chrono::milliseconds kWatchTick{20};
// How long an extra lane thread waits for work before it ends.
constexpr std::chrono::seconds kExtraIoIdle{10};
constexpr std::size_t kMaxLanes = 8;

// Opens, binds and listens; the result is a listening acceptor or an error.
std::error_code Listen(const net::any_io_executor& executor, const tcp::endpoint& endpoint,
                       std::unique_ptr<tcp::acceptor>& out) {
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return ToStd(ec);
  SetCloseOnExec(acceptor->native_handle());
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor->set_option(net::ip::v6_only(false), ec);  // every interface: IPv4 too
  }
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return ToStd(ec);
  out = std::move(acceptor);
  return {};
}

// Binds "host:port" (split at the last colon; "[v6]" brackets removed). An
// empty host listens on every interface, IPv6 and IPv4 together when the
// host has IPv6, else IPv4 alone. A host name listens on the first of its
// addresses that binds, IPv4 ones first.
std::error_code ListenOn(net::io_context& io, const net::any_io_executor& executor,
                         const std::string& address, std::unique_ptr<tcp::acceptor>& out) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::make_error_code(std::errc::invalid_argument);
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (service.empty()) service = "0";

  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, service, tcp::resolver::passive, ec);
  if (ec) return ToStd(ec);
  if (results.empty()) return std::make_error_code(std::errc::address_not_available);

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    const unsigned short port = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
    }
    for (const auto& entry : results) {
      if (!entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
    }
  }
  std::error_code first_error;
  for (const tcp::endpoint& endpoint : candidates) {
    std::error_code error = Listen(executor, endpoint, out);
    if (!error) return {};
    if (!first_error) first_error = error;
  }
  return first_error;
}

}  // namespace

HttpServer::Impl::Impl(HttpServerConfig c)
    : config(std::move(c)),
      lanes([] {
        std::vector<std::unique_ptr<Lane>> made(
            std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxLanes));
        for (auto& lane : made) lane = std::make_unique<Lane>();
        return made;
      }()),
      accept_strand(net::make_strand(lanes[0]->io)),
      accept_timer(accept_strand) {}

std::error_code HttpServer::Impl::Start() {
  std::unique_lock lock(mu);
  // Held while binding: a Stop that comes meanwhile waits for the outcome.
  if (started || stopping) return std::make_error_code(std::errc::operation_not_permitted);
  std::unique_ptr<tcp::acceptor> bound;
  if (std::error_code error = ListenOn(lanes[0]->io, accept_strand, config.address, bound)) {
    return error;
  }
  boost::system::error_code ec;
  const uint16_t bound_port = bound->local_endpoint(ec).port();
  if (ec) return ToStd(ec);
  acceptor = std::move(bound);
  started = true;
  accepting = true;
  // No thread runs the acceptor's lane yet, so it may be used from here.
  Accept();
  bool spawned = SpawnWorker([self = shared_from_this()] { self->Watchdog(); });
  if (spawned) ++threads;
  for (auto& lane : lanes) spawned = spawned && SpawnLaneThread(*lane, false);
  if (!spawned) {
    // The system refused a thread: undo, as a Stop would.
    lock.unlock();
    Stop();
    if (lanes[0]->threads.load() == 0) lanes[0]->io.run();  // drop the pending accept
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  port = bound_port;
  return {};
}

void HttpServer::Impl::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  // shutdown() ends the reads in flight (they see the end of the stream)
  // and makes the sends of running handlers fail; each connection then
  // closes itself.
  for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
  if (accepting) {
    if (lanes[0]->threads.load() > 0) {
      net::post(accept_strand, [self = shared_from_this()] { self->CloseAcceptor(); });
    } else {
      // Nothing runs the strand (a failed Start): close it here.
      boost::system::error_code ignored;
      acceptor->close(ignored);
      accepting = false;
    }
  }
  done.wait(lock, [this] { return !accepting && connections.empty(); });
  // Every lane is out of work now: let their threads end, and the watchdog.
  for (auto& lane : lanes) lane->work.reset();
  {
    std::lock_guard watch(watch_mu);
    watch_cv.notify_all();
  }
  done.wait(lock, [this] { return threads == 0; });
  // No thread can reach the handlers any more: release what they hold now,
  // rather than whenever the last detached thread drops the Impl.
  config.routes.clear();
  config.guard = nullptr;
}

void HttpServer::Impl::Accept() {
  // The connection's lane is chosen now: its socket is made on that lane.
  Lane& lane = *lanes[next_lane];
  acceptor->async_accept(lane.io.get_executor(),
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void HttpServer::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopping || !acceptor->is_open()) {
    CloseAcceptor();
    return;  // the socket closes as it goes
  }
  if (ec) {
    // Out of descriptors or memory, most likely: wait a little, as the
    // condition may pass, but never longer than a Stop (which cancels it).
    backoff = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
        std::chrono::seconds(1));
    accept_timer.expires_after(backoff);
    accept_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      if (self->stopping || !self->acceptor->is_open()) {
        self->CloseAcceptor();
        return;
      }
      self->Accept();
    });
    return;
  }
  backoff = std::chrono::milliseconds(0);
  SetCloseOnExec(socket.native_handle());
  {
    std::lock_guard lock(mu);
    if (stopping) return;  // Stop has posted the close of the acceptor
    connections.insert(socket.native_handle());
  }
  Lane& lane = *lanes[next_lane];
  next_lane = (next_lane + 1) % lanes.size();
  std::make_shared<Connection>(shared_from_this(), lane, std::move(socket))->ReadHead();
  Accept();
}

void HttpServer::Impl::CloseAcceptor() {
  boost::system::error_code ignored;
  acceptor->close(ignored);
  accept_timer.cancel();
  std::lock_guard lock(mu);
  accepting = false;
  done.notify_all();
}

bool HttpServer::Impl::SpawnLaneThread(Lane& lane, bool extra) {
  ++lane.threads;
  ++threads;
  if (SpawnWorker([self = shared_from_this(), &lane, extra] { self->LaneThread(lane, extra); })) {
    return true;
  }
  --lane.threads;
  --threads;
  return false;
}

void HttpServer::Impl::LaneThread(Lane& lane, bool extra) {
  for (;;) {
    try {
      if (!extra) {
        lane.io.run();  // until a Stop drops the lane's work guard
        break;
      }
      if (lane.io.run_one_for(kExtraIoIdle) > 0) continue;
      if (lane.io.stopped()) break;
      std::lock_guard lock(mu);
      if (lane.threads.load() > 1) {
        // Idle for kExtraIoIdle: no longer needed.
        --lane.threads;
        --threads;
        done.notify_all();
        return;
      }
    } catch (...) {
      // Out of memory inside Beast or Asio: the step's connection is lost,
      // the thread goes on.
    }
  }
  std::lock_guard lock(mu);
  --lane.threads;
  --threads;
  done.notify_all();
}

void HttpServer::Impl::ArmWatchdog() {
  // Cheap when already armed, as it is while the server is busy.
  if (watch_armed.load(std::memory_order_relaxed) || watch_armed.exchange(true)) return;
  std::lock_guard lock(watch_mu);
  watch_cv.notify_one();
}

void HttpServer::Impl::Watchdog() {
  std::unique_lock lock(watch_mu);
  while (!stopping) {
    // Asleep until a step starts.
    watch_cv.wait(lock, [this] { return watch_armed.load() || stopping; });
    bool any_busy = true;
    while (any_busy && !stopping) {
      if (watch_cv.wait_for(lock, kWatchTick, [this] { return stopping.load(); })) break;
      // Not held while looking: SpawnLaneThread takes mu, and Stop takes
      // watch_mu while holding mu.
      lock.unlock();
      any_busy = false;
      for (auto& lane : lanes) {
        const uint64_t steps = lane->steps.load();
        const int busy = lane->busy.load();
        if (busy > 0) any_busy = true;
        if (busy >= lane->threads.load() && steps == lane->steps_seen) {
          // Every thread of the lane is still in the step it was in at the
          // last look: the lane's other connections wait. Give it another.
          std::lock_guard state(mu);
          if (!stopping) SpawnLaneThread(*lane, true);
        }
        lane->steps_seen = steps;
      }
      if (!any_busy) {
        // A step that starts after this finds the watchdog disarmed and
        // wakes it; one that started before it is seen here.
        watch_armed = false;
        for (auto& lane : lanes) any_busy = any_busy || lane->busy.load() > 0;
        if (any_busy) watch_armed = true;
      }
      lock.lock();
    }
  }
  lock.unlock();
  std::lock_guard state(mu);
  --threads;
  done.notify_all();
}

void HttpServer::Impl::Forget(tcp::socket& socket) {
  // Forgotten before it is closed, so that Stop never shuts down a
  // descriptor number that has been reused.
  std::lock_guard lock(mu);
  connections.erase(socket.native_handle());
  boost::system::error_code ignored;
  socket.close(ignored);
  done.notify_all();
}

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer(HttpServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(config))) {}

HttpServer::~HttpServer() { Stop(); }

std::error_code HttpServer::Start() { return impl_->Start(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace orvane::internal
