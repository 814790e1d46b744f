#include "http_connection.h"

#include <sys/socket.h>

#include <string>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "http_reply.h"
#include "http_route.h"
#include "socket_io.h"
#include "util.h"

namespace orvane::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// The request head may take this much. (Beast applies it to the request
// line and to the block of fields each, so a head may exceed it by the length
// of its request line.)
constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;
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
// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that our reply is not destroyed by a reset (see Linger).
constexpr std::chrono::milliseconds kLingerTime{500};
// Room for each read of the lingering close, whose bytes are dropped.
constexpr std::size_t kLingerChunk = 16 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Request heads Beast refused as malformed (as opposed to a connection that
// broke off while the head was arriving, which gets no reply).
bool IsMalformedHead(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read && ec != http::error::need_more;
}

// The ReplyWriter a handler gets: sends the reply at once, on the handler's
// thread, if the write limit has not passed.
class ConnectionWriter final : public ReplyWriter {
 public:
  ConnectionWriter(int fd, unsigned version, bool keep_alive, bool head_request,
                   std::chrono::steady_clock::time_point deadline)
      : fd_(fd),
        version_(version),
        keep_alive_(keep_alive),
        head_request_(head_request),
        deadline_(deadline) {}

  void Write(std::string_view body) override { WriteReply(200, kTextPlain, body); }

  void WriteReply(int status, std::string_view content_type, std::string_view body) override {
    if (state_ != State::kPending) return;  // one reply per request
    if (std::chrono::steady_clock::now() >= deadline_) {
      state_ = State::kFailed;
      return;
    }
    status_ = status;
    const std::string head = SerializeHead({.status = status,
                                            .version = version_,
                                            .keep_alive = keep_alive_,
                                            .content_type = content_type,
                                            .content_length = body.size()});
    const bool sent = SendBefore(fd_, head, head_request_ ? std::string_view() : body, deadline_);
    state_ = sent ? State::kSent : State::kFailed;
  }

  bool written() const { return state_ != State::kPending; }
  int status() const { return status_; }
  // False when the reply was dropped or broke off: the connection must go.
  bool sent() const { return state_ == State::kSent; }

 private:
  enum class State { kPending, kSent, kFailed };
  const int fd_;
  const unsigned version_;
  const bool keep_alive_;
  const bool head_request_;
  const std::chrono::steady_clock::time_point deadline_;
  State state_ = State::kPending;
  int status_ = 200;
};

}  // namespace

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
  std::string access_token;  // the first kAccessTokenHeader field
  std::string content_type, origin, host;  // the first of each field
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
    } else if (!has_token_ && beast::iequals(name_string, kAccessTokenHeader)) {
      access_token = std::string(Trim(value));
      has_token_ = true;
    } else {
      KeepFirst(name, http::field::content_type, value, content_type, has_content_type_);
      KeepFirst(name, http::field::origin, value, origin, has_origin_);
      KeepFirst(name, http::field::host, value, host, has_host_);
    }
  }
  void KeepFirst(http::field name, http::field wanted, beast::string_view value, std::string& out,
                 bool& seen) {
    if (name != wanted || seen) return;
    out = std::string(Trim(value));
    seen = true;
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
  bool has_content_type_ = false, has_origin_ = false, has_host_ = false;
};

// ---------------------------------------------------------------- ServerState

ServerState::ServerState(HttpServerConfig c, std::size_t lane_count)
    : config(std::move(c)), lanes(std::make_shared<Lanes>(lane_count, config.log_error)) {}

bool ServerState::Admit(int fd) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  open.insert(fd);
  return true;
}

void ServerState::Forget(tcp::socket& socket) {
  std::lock_guard lock(mu);
  open.erase(socket.native_handle());
  boost::system::error_code ignored;
  socket.close(ignored);
  changed.notify_all();
}

void ServerState::LogError(std::string_view message) const {
  if (!config.log_error) return;
  try {
    config.log_error(message);
  } catch (...) {
    // The logger's fault changes nothing for the server.
  }
}

void ServerState::Replied(std::string_view path, int status) const {
  if (!config.on_reply) return;
  try {
    config.on_reply(path, status);
  } catch (...) {
    // Counting a reply never costs the connection.
  }
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<ServerState> server, Lane& lane, tcp::socket socket)
    : server_(std::move(server)),
      lane_(lane),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      buffer_(kBufferLimit) {
  // Beast reads as much as the buffer has room for (512 bytes at first,
  // and it never grows while each read is parsed away): give it room.
  buffer_.reserve(kReadChunk);
}

Connection::~Connection() {
  if (socket_.is_open()) server_->Forget(socket_);
}

// 1. The head, with no time limit.
void Connection::ReadHead() {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(kHeadLimit);
  parser_->body_limit(boost::none);  // checked once the head is known
  parser_->max_reserve = server_->config.max_body;
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->Step([&] { return self->OnHead(ec); });
                          });
}

template <typename Fn>
void Connection::Step(Fn fn) {
  Lanes::Busy busy(*server_->lanes, lane_);
  Next next = Next::kAbort;
  try {
    next = fn();
  } catch (...) {
    // A throwing handler or guard (or no memory): the connection goes, the
    // server stays.
  }
  switch (next) {
    case Next::kReadHead:
      // Nothing of the last request is kept while the connection waits.
      request_ = RouteRequest{};
      ReadHead();
      break;
    case Next::kPending:
      break;
    case Next::kAbort:
      Close();
      break;
    case Next::kLinger:
      Linger();
      break;
  }
}

bool Connection::SendOwn(int status, std::string_view content_type, std::string_view location,
                         bool nosniff, std::string_view body, std::string_view path) {
  const std::string head = SerializeHead({.status = status,
                                          .version = version_,
                                          .keep_alive = keep_alive_,
                                          .content_type = content_type,
                                          .location = location,
                                          .nosniff = nosniff,
                                          .content_length = body.size()});
  const bool sent = SendBefore(fd_, head, head_request_ ? std::string_view() : body, deadline_);
  if (sent) server_->Replied(path, status);
  return sent;
}

Connection::Next Connection::OnHead(const beast::error_code& ec) {
  const HttpServerConfig& config = server_->config;
  if (ec) {
    if (server_->stopping) return Next::kAbort;
    int status;
    std::string_view body;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      status = 431;
      body = "431 Request Header Fields Too Large";
    } else if (IsMalformedHead(ec)) {
      status = 400;
      body = "400 Bad Request";
    } else {
      return Next::kAbort;  // closed or broken before a whole head came
    }
    version_ = 11;
    keep_alive_ = false;
    head_request_ = false;
    deadline_ = Clock::now() + config.write_timeout;
    SendOwn(status, kTextPlain, {}, false, body, "");
    return Next::kLinger;
  }
  // The write limit runs from here.
  deadline_ = Clock::now() + config.write_timeout;
  RequestParser& parser = *parser_;
  version_ = parser.version;
  head_request_ = parser.method == http::verb::head;
  HeadFacts facts;
  facts.keep_alive = parser.keep_alive();
  facts.body_declared = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (parser.content_length()) facts.content_length = *parser.content_length();

  request_.method = std::move(parser.method_string);
  request_.target = std::move(parser.target);
  request_.access_token = std::move(parser.access_token);
  request_.content_type = std::move(parser.content_type);
  request_.origin = std::move(parser.origin);
  request_.host = std::move(parser.host);

  // 2. to 4.: redirect, not found, the guard, the body limit.
  RouteDecision decision = DecideRoute(config, request_, facts);
  keep_alive_ = decision.keep_alive;
  route_ = decision.handler;
  switch (decision.action) {
    case RouteDecision::kReply: {
      const OwnReply& reply = decision.reply;
      const bool sent = SendOwn(reply.status, reply.content_type, reply.location, reply.nosniff,
                                reply.body, PathOf(request_.target));
      return sent && keep_alive_ ? Next::kReadHead : Next::kLinger;
    }
    case RouteDecision::kCallTooLarge:
      request_.body_error = kBodyTooLarge;  // not read: the connection goes
      return RunHandler();
    case RouteDecision::kCall:
      break;
  }

  // 5. The body, read without holding a thread.
  if (facts.body_declared) {
    if (version_ >= 11 && parser.expect_continue && !SendBefore(fd_, kContinue, {}, deadline_)) {
      return Next::kAbort;
    }
    parser.body_limit(config.max_body);
    http::async_read(socket_, buffer_, parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->Step([&] { return self->OnBody(ec); });
                     });
    return Next::kPending;
  }
  return RunHandler();
}

Connection::Next Connection::OnBody(const beast::error_code& ec) {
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

// 6. The handler, on this lane's thread; it sends its reply itself.
Connection::Next Connection::RunHandler() {
  parser_.reset();  // its copy of the body is no longer needed
  ConnectionWriter writer(fd_, version_, keep_alive_, head_request_, deadline_);
  try {
    (*route_)(writer, request_);
  } catch (...) {
    if (writer.sent()) server_->Replied(PathOf(request_.target), writer.status());
    throw;
  }
  if (!writer.written()) writer.Write("");
  if (!writer.sent()) return Next::kAbort;
  server_->Replied(PathOf(request_.target), writer.status());
  return keep_alive_ ? Next::kReadHead : Next::kLinger;
}

// Ends our side after a last reply. Closing a socket that still has unread
// input makes the kernel send a reset, which can destroy the reply before the
// client reads it (a refused or oversized request whose body we never read).
// So: send our FIN, then read and drop what the client still sends until it
// closes too or kLingerTime has passed. On the lane, without a thread: a
// timer races the reads, so both complete on a strand of their own.
void Connection::Linger() {
  ::shutdown(fd_, SHUT_WR);
  linger_strand_.emplace(net::make_strand(lane_.io));
  net::dispatch(*linger_strand_, [self = shared_from_this()] {
    try {
      self->linger_timer_.emplace(*self->linger_strand_, kLingerTime);
      self->linger_timer_->async_wait([self](const boost::system::error_code& ec) {
        if (ec || self->linger_over_) return;
        self->linger_over_ = true;
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);  // the read in flight ends
      });
      self->DrainForLinger();
    } catch (...) {
      self->EndLinger();
    }
  });
}

void Connection::DrainForLinger() {
  buffer_.clear();
  socket_.async_read_some(
      buffer_.prepare(kLingerChunk),
      net::bind_executor(*linger_strand_,
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     std::size_t) {
                           try {
                             if (!ec && !self->linger_over_) return self->DrainForLinger();
                           } catch (...) {
                           }
                           self->EndLinger();
                         }));
}

void Connection::EndLinger() {
  linger_over_ = true;
  if (linger_timer_) linger_timer_->cancel();
  Close();
}

void Connection::Close() { server_->Forget(socket_); }

}  // namespace orvane::internal
