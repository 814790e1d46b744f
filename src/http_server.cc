// The executor's HTTP/1.1 service on Beast and Asio. This is the only
// translation unit of the runtime that includes Boost: keep it that way, Beast
// is slow to compile.
//
// The file reads top to bottom: limits; helpers that know nothing of sockets
// (path cleaning, reply building); the request parser; socket helpers (sends
// bounded by the write limit, the lingering close); the server's shared
// state with its acceptor and connection loop; the public HttpServer.
//
// Threads: Start spawns the accept thread; each accepted connection gets a
// worker of its own (SpawnWorker: an idle one or a new one), which reads
// requests with blocking Beast reads and runs the handlers inline. Stop
// wakes them all by shutdown() on their descriptors and waits for them.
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
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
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

// The current time as an HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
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

  void Write(std::string_view body) override {
    if (state_ != State::kPending) return;  // one reply per request
    if (Clock::now() >= deadline_) {
      state_ = State::kFailed;
      return;
    }
    ReplyHead head = MakeHead(http::status::ok, version_, keep_alive_);
    head.set(http::field::content_type, kTextPlain);
    state_ = SendReply(fd_, head, body, head_request_, deadline_) ? State::kSent : State::kFailed;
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

// Shared by the HttpServer and every thread it starts, so that a detached
// thread never outlives what it uses.
struct HttpServer::Impl {
  explicit Impl(HttpServerConfig c) : config(std::move(c)) {}

  // How a connection ends.
  enum class Ending {
    kAbort,     // close at once, nothing more to say (or no reply on purpose)
    kLingering  // a last reply went out: LingeringShutdown, then close
  };

  std::error_code Start(const std::shared_ptr<Impl>& self);
  void Stop();
  void AcceptLoop(const std::shared_ptr<Impl>& self);
  void RunConnection(const std::shared_ptr<tcp::socket>& socket);
  Ending Serve(tcp::socket& socket);
  void ThreadDone();

  // Constant after construction, except that Stop drops the handlers once
  // no thread can call them any more.
  HttpServerConfig config;
  // Only used to create sockets; never run. Synchronous operations on
  // distinct sockets may run on different threads at once.
  net::io_context io;

  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable threads_done;
  // State below is guarded by mu.
  bool started = false;
  std::unique_ptr<tcp::acceptor> acceptor;  // owned by the accept thread once started
  int listen_fd = -1;                       // -1 once the accept thread closed it
  std::set<int> connections;                // descriptors of open connections
  int threads = 0;                          // accept thread + connection threads alive
};

namespace {

// Opens, binds and listens; the result is a listening acceptor or an error.
std::error_code Listen(net::io_context& io, const tcp::endpoint& endpoint,
                       std::unique_ptr<tcp::acceptor>& out) {
  auto acceptor = std::make_unique<tcp::acceptor>(io);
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
std::error_code ListenOn(net::io_context& io, const std::string& address,
                         std::unique_ptr<tcp::acceptor>& out) {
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
    std::error_code error = Listen(io, endpoint, out);
    if (!error) return {};
    if (!first_error) first_error = error;
  }
  return first_error;
}

}  // namespace

std::error_code HttpServer::Impl::Start(const std::shared_ptr<Impl>& self) {
  // Held while binding: a Stop that comes meanwhile waits for the outcome.
  std::lock_guard lock(mu);
  if (started || stopping) return std::make_error_code(std::errc::operation_not_permitted);
  std::unique_ptr<tcp::acceptor> bound;
  if (std::error_code error = ListenOn(io, config.address, bound)) return error;

  boost::system::error_code ec;
  const uint16_t bound_port = bound->local_endpoint(ec).port();
  if (ec) return ToStd(ec);
  listen_fd = bound->native_handle();
  acceptor = std::move(bound);
  ++threads;
  if (!SpawnWorker([self] { self->AcceptLoop(self); })) {
    --threads;
    listen_fd = -1;
    acceptor.reset();
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  started = true;
  port = bound_port;
  return {};
}

void HttpServer::Impl::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  // shutdown() wakes a thread blocked in accept() or recv() on the same
  // descriptor; the owning thread then closes it.
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
  threads_done.wait(lock, [this] { return threads == 0; });
  // No thread can reach the handlers any more: release what they hold now,
  // rather than whenever the last detached thread drops the Impl.
  config.routes.clear();
  config.guard = nullptr;
}

void HttpServer::Impl::ThreadDone() {
  std::lock_guard lock(mu);
  if (--threads == 0) threads_done.notify_all();
}

void HttpServer::Impl::AcceptLoop(const std::shared_ptr<Impl>& self) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    if (stopping) break;
    if (ec) {
      // Out of descriptors or memory, most likely: wait a little, as the
      // condition may pass, but never longer than a Stop.
      backoff = std::min<std::chrono::milliseconds>(
          std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
          std::chrono::seconds(1));
      std::unique_lock lock(mu);
      threads_done.wait_for(lock, backoff, [this] { return stopping.load(); });
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    SetCloseOnExec(socket.native_handle());
    auto connection = std::make_shared<tcp::socket>(std::move(socket));
    const int fd = connection->native_handle();
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      connections.insert(fd);
      ++threads;
    }
    if (!SpawnWorker([self, connection] { self->RunConnection(connection); })) {
      std::lock_guard lock(mu);
      connections.erase(fd);
      connection->close(ec);
      --threads;
    }
  }
  {
    std::lock_guard lock(mu);
    listen_fd = -1;
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }
  ThreadDone();
}

void HttpServer::Impl::RunConnection(const std::shared_ptr<tcp::socket>& socket) {
  const int fd = socket->native_handle();
  Ending ending = Ending::kAbort;
  try {
    ending = Serve(*socket);
  } catch (...) {
    // A throwing handler (or no memory): the connection goes, the server
    // stays.
    ending = Ending::kAbort;
  }
  if (ending == Ending::kLingering) LingeringShutdown(fd);
  {
    // Forgotten before it is closed, so that Stop never shuts down a
    // descriptor number that has been reused.
    std::lock_guard lock(mu);
    connections.erase(fd);
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  ThreadDone();
}

// Serves requests on one connection until it is to be closed. The steps per
// request are the ones listed in http_server.h.
HttpServer::Impl::Ending HttpServer::Impl::Serve(tcp::socket& socket) {
  const int fd = socket.native_handle();
  // Bytes read past one request belong to the next.
  beast::flat_buffer buffer(kBufferLimit);
  // Beast reads as much as the buffer has room for (512 bytes at first, and
  // it never grows while each read is parsed away): give it room.
  buffer.reserve(kReadChunk);
  for (;;) {
    // 1. The head, with no time limit.
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);  // checked below, once the head is known
    parser.max_reserve = config.max_body;
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) {
      if (stopping) return Ending::kAbort;
      std::string body;
      http::status status;
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        status = http::status::request_header_fields_too_large;
        body = "431 Request Header Fields Too Large";
      } else if (IsMalformedHead(ec)) {
        status = http::status::bad_request;
        body = "400 Bad Request";
      } else {
        return Ending::kAbort;  // closed or broken before a whole head came
      }
      Reply reply = TextReply(status, 11, false, std::move(body));
      SendReply(fd, reply.head, reply.body, false, Clock::now() + config.write_timeout);
      return Ending::kLingering;
    }
    // The write limit runs from here.
    const Clock::time_point deadline = Clock::now() + config.write_timeout;
    const unsigned version = parser.version;
    const bool head_request = parser.method == http::verb::head;
    const bool body_declared = parser.chunked() || parser.content_length().value_or(0) > 0;
    bool keep_alive = parser.keep_alive();
    // Sends one of our own replies; true when the connection stays open.
    auto finish = [&](Reply reply) {
      reply.head.keep_alive(keep_alive);
      return SendReply(fd, reply.head, reply.body, head_request, deadline) && keep_alive;
    };

    HttpRequest request;
    request.method = std::move(parser.method_string);
    request.target = std::move(parser.target);
    request.access_token = std::move(parser.access_token);

    // 2. Unclean paths are redirected; an unread body means the connection
    // cannot be reused.
    const std::string_view path = PathOf(request.target);
    const std::string cleaned = CleanPath(path);
    if (cleaned != path) {
      std::string location = cleaned;
      const std::size_t query = request.target.find('?');
      if (query != std::string::npos) location += request.target.substr(query);
      keep_alive = keep_alive && !body_declared;
      if (!finish(Redirect(version, keep_alive, location, parser.method)))
        return Ending::kLingering;
      continue;
    }

    // 3. Exact match.
    const auto route = config.routes.find(std::string(path));
    if (route == config.routes.end()) {
      keep_alive = keep_alive && !body_declared;
      if (!finish(NotFound(version, keep_alive))) return Ending::kLingering;
      continue;
    }

    // 4. The guard, on the head alone.
    if (config.guard) {
      if (std::optional<std::string> refusal = config.guard(request)) {
        keep_alive = keep_alive && !body_declared;
        if (!finish(TextReply(http::status::ok, version, keep_alive, std::move(*refusal)))) {
          return Ending::kLingering;
        }
        continue;
      }
    }

    // 5. The body.
    if (body_declared) {
      if (parser.content_length().value_or(0) > config.max_body) {
        request.body_error = kBodyTooLarge;  // not read: the connection goes
        keep_alive = false;
      } else {
        if (version >= 11 && parser.expect_continue && !SendBefore(fd, kContinue, {}, deadline)) {
          return Ending::kAbort;
        }
        parser.body_limit(config.max_body);
        http::read(socket, buffer, parser, ec);
        if (ec && stopping) return Ending::kAbort;
        if (ec == http::error::body_limit) {
          request.body_error = kBodyTooLarge;
        } else {
          request.body = std::move(parser.body);
          if (ec) request.body_error = ec.message();
        }
        if (ec) keep_alive = false;
      }
    }

    // 6. The handler, inline; it sends its reply itself.
    ConnectionWriter writer(fd, version, keep_alive, head_request, deadline);
    route->second(writer, request);
    if (!writer.written()) writer.Write("");
    if (!writer.sent()) return Ending::kAbort;
    if (!keep_alive) return Ending::kLingering;
  }
}

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer(HttpServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(config))) {}

HttpServer::~HttpServer() { Stop(); }

std::error_code HttpServer::Start() { return impl_->Start(impl_); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() { impl_->Stop(); }

}  // namespace orvane::internal
