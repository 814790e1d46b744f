#include "http/http_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "http/http_reply.h"
#include "http/http_route.h"
#include "wire/protocol.h"

namespace orvane::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Room for each read from a socket; also the most a head may hold
// (kHeadLimit), so that a head never grows the buffer it arrives in.
constexpr std::size_t kReadChunk = 64 * 1024;
static_assert(kReadChunk >= kHeadLimit);
// The most a connection's read buffer may hold. Beast parses a chunk header
// line (with its extensions) and a block of trailers only once the whole of
// it is in the buffer: without a bound, a chunk extension or a trailer that
// never ends would grow the buffer until memory runs out, whatever the body
// limit. A chunk line or trailer block larger than this is a body error.
constexpr std::size_t kBufferLimit = 2 * kHeadLimit + kReadChunk;
// What goes past a bound is told at most this often per kind.
constexpr std::chrono::seconds kNoticeGap{10};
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

// The ReplyWriter a handler gets: starts the write of the reply at once,
// on the handler's thread; the lane finishes it.
class ConnectionWriter final : public ReplyWriter {
 public:
  explicit ConnectionWriter(Connection& connection) : connection_(connection) {}

  void Write(std::string_view body) override { WriteReply(200, kTextPlain, body); }

  void WriteReply(int status, std::string_view content_type, std::string_view body) override {
    WriteReplyWithFields(status, content_type, {}, body);
  }

  void WriteReplyWithFields(int status, std::string_view content_type, std::string_view fields,
                            std::string_view body) override {
    if (written_) return;  // one reply per request
    written_ = true;
    connection_.StartReply(status, content_type, fields, body);
  }

  bool written() const { return written_; }

 private:
  Connection& connection_;
  bool written_ = false;
};

}  // namespace

// A request parser that keeps only what the server uses: the fields are
// looked at as they pass and dropped. A Transfer-Encoding other than one
// "chunked" alone is refused here: Beast would read any other coding as no
// body at all, and the body's bytes as the next request. The body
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
  // The Transfer-Encoding refused (as sent, at most 100 bytes); empty when none was.
  std::string refused_coding;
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
                     beast::error_code& ec) override {
    if (name == http::field::transfer_encoding) {
      const std::string_view coding = Trim(value);
      if (has_coding_ || !beast::iequals(coding, "chunked")) {
        refused_coding = std::string(coding.substr(0, 100));
        if (has_coding_) refused_coding = "a second Transfer-Encoding: " + refused_coding;
        ec = http::error::bad_transfer_encoding;
      }
      has_coding_ = true;
    } else if (name == http::field::expect) {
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
  bool has_coding_ = false;
  bool has_content_type_ = false, has_origin_ = false, has_host_ = false;
};


// ---------------------------------------------------------------- ServerState

ServerState::ServerState(HttpServerConfig c, std::size_t lane_count)
    : config(std::move(c)),
      lanes(std::make_shared<Lanes>(lane_count, config.log_error)),
      max_connections(config.max_connections > 0 ? config.max_connections
                                                 : DefaultConnectionBound()),
      max_head_bytes_(config.max_head_bytes > 0 ? config.max_head_bytes : kDefaultHeadBytes) {}

ServerState::Admission ServerState::Admit(int fd) {
  bool tell = false;
  {
    std::lock_guard lock(mu);
    if (stopping) return Admission::kStopping;
    if (open.size() < max_connections) {
      open.insert(fd);
      // The episode ends once the server has room to spare again, so that a
      // server kept at its bound tells it once, not at every close.
      if (open.size() < max_connections - max_connections / 10) full_logged = false;
      return Admission::kAdmitted;
    }
    tell = !full_logged;
    full_logged = true;
  }
  if (tell) {
    LogError("http server: " + std::to_string(max_connections) +
             " connections are open, the most allowed: new connections are closed until "
             "some end");
  }
  return Admission::kFull;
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

void ServerState::Notify(Notice kind, std::string_view message) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t untold = 0;
  {
    std::lock_guard lock(notice_mu_);
    NoticeState& n = notices_[static_cast<std::size_t>(kind)];
    if (n.told && now - n.last < kNoticeGap) {
      ++n.untold;
      return;
    }
    n.told = true;
    n.last = now;
    untold = std::exchange(n.untold, 0);
  }
  std::string line(message);
  if (untold > 0) line += " (and " + std::to_string(untold) + " more since the last such line)";
  LogError(line);
}

bool ServerState::HoldHead(uint64_t& ticket, int fd, std::size_t bytes) {
  bool closed_self = false;
  uint64_t closed = 0, closed_in_all = 0;
  {
    std::lock_guard lock(heads_mu_);
    if (ticket == 0) {
      ticket = next_ticket_++;
      heads_.emplace(ticket, HeldHead{fd, 0});
    }
    const auto it = heads_.find(ticket);
    if (it == heads_.end()) return false;  // closed for the bound already
    head_bytes_ = head_bytes_ - it->second.bytes + bytes;
    it->second.bytes = bytes;
    while (head_bytes_ > max_head_bytes_) {
      const auto oldest = heads_.begin();
      head_bytes_ -= oldest->second.bytes;
      // The descriptor is still open: its connection drops its head (under
      // this lock) before it closes. The shutdown ends its pending read.
      ::shutdown(oldest->second.fd, SHUT_RDWR);
      closed_self = closed_self || oldest->first == ticket;
      heads_.erase(oldest);
      ++closed;
    }
    heads_closed_ += closed;
    closed_in_all = heads_closed_;
  }
  if (closed > 0) {
    Notify(Notice::kHeadBytes,
           "http server: request heads still arriving held more than " +
               std::to_string(max_head_bytes_) +
               " bytes in all: the connections whose heads began first were closed (" +
               std::to_string(closed_in_all) + " so far)");
  }
  return !closed_self;
}

void ServerState::DropHead(uint64_t& ticket) {
  if (ticket == 0) return;
  std::lock_guard lock(heads_mu_);
  if (const auto it = heads_.find(ticket); it != heads_.end()) {
    head_bytes_ -= it->second.bytes;
    heads_.erase(it);
  }
  ticket = 0;
}

std::size_t ServerState::HeadBytes() {
  std::lock_guard lock(heads_mu_);
  return head_bytes_;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<ServerState> server, Lane& lane, tcp::socket socket,
                       std::shared_ptr<ssl::context> tls)
    : server_(std::move(server)),
      lane_(lane),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      tls_context_(std::move(tls)),
      buffer_(kBufferLimit),
      timer_(lane.io) {
  if (tls_context_) {
    tls_.emplace(socket_, *tls_context_);
  } else {
    // For the first try of each write (see StartWrite); Asio's own
    // asynchronous operations work the same either way.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  // Beast reads as much as the buffer has room for (512 bytes at first,
  // and it never grows while each read is parsed away): give it room.
  buffer_.reserve(kReadChunk);
}

Connection::~Connection() {
  server_->DropHead(head_ticket_);
  if (socket_.is_open()) server_->Forget(socket_);
}

template <typename Fn>
void Connection::WithStream(Fn&& fn) {
  if (tls_) {
    fn(*tls_);
  } else {
    fn(socket_);
  }
}

void Connection::Start() {
  const Clock::time_point deadline = Clock::now() + server_->config.head_timeout;
  if (!tls_) return ReadHead(deadline);
  // The handshake counts against the head's time limit. A client that
  // speaks plain HTTP fails it and is closed without a word.
  Arm(deadline);
  tls_->async_handshake(ssl::stream_base::server,
                        [self = shared_from_this(), deadline](const beast::error_code& ec) {
                          self->Step([&] {
                            self->Disarm();
                            if (ec) return Next::kAbort;
                            self->ReadHead(deadline);
                            return Next::kPending;
                          });
                        });
}

// 1. The head, within `deadline`. Read a part at a time rather than by
// Beast's read of a whole head, so that the bytes of a head still arriving
// are known to the server's ledger as they come (see HoldHead).
void Connection::ReadHead(Clock::time_point deadline) {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(kHeadLimit);
  parser_->body_limit(boost::none);  // checked once the head is known
  parser_->max_reserve = server_->config.max_body;
  head_parsed_ = 0;
  Arm(deadline);
  if (buffer_.size() == 0) return Go(ContinueHead());  // starts a read
  // A request sent along with the last one: parsed from the lane's queue,
  // so that many requests sent at once never nest one step in another.
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->Step([&] { return self->ContinueHead(); });
  });
}

Connection::Next Connection::ContinueHead() {
  beast::error_code ec = http::error::need_more;
  if (buffer_.size() > 0) {
    // A request sent along with the last one, or the head so far. Beast
    // takes the request line as soon as it is whole: it counts as held.
    ec = {};
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    head_parsed_ += used;
  }
  if (ec != http::error::need_more) {
    Disarm();
    server_->DropHead(head_ticket_);
    return OnHead(ec);
  }
  const std::size_t held = head_parsed_ + buffer_.size();
  if (held >= kHeadLimit) {
    Disarm();
    server_->DropHead(head_ticket_);
    return OnHead(http::error::header_limit);
  }
  if (held > 0 && !server_->HoldHead(head_ticket_, fd_, held)) {
    return Next::kAbort;  // closed for the bound on all heads' bytes
  }
  // Never more than the head may still take: the buffer does not grow.
  const std::size_t room = std::min(kReadChunk, kHeadLimit - held);
  WithStream([&](auto& stream) {
    stream.async_read_some(buffer_.prepare(room), [self = shared_from_this()](
                                                      beast::error_code ec, std::size_t n) {
      self->Step([&] {
        self->buffer_.commit(n);
        if (!ec) return self->ContinueHead();
        self->Disarm();
        self->server_->DropHead(self->head_ticket_);
        return self->OnHead(ec == net::error::eof ? beast::error_code(http::error::end_of_stream)
                                                  : ec);
      });
    });
  });
  return Next::kPending;
}

template <typename Fn>
void Connection::Step(Fn fn) {
  Lanes::Busy busy(*server_->lanes, lane_);
  Next next = Next::kAbort;
  try {
    next = fn();
  } catch (...) {
    // A throwing guard (or no memory): the connection goes, the server stays.
  }
  try {
    Go(next);
  } catch (...) {
    Close();
  }
}

void Connection::Go(Next next) {
  switch (next) {
    case Next::kReadHead:
      // Nothing of the last request is kept while the connection waits.
      request_ = RouteRequest{};
      head_.clear();
      body_.clear();
      body_.shrink_to_fit();
      if (buffer_.capacity() > kReadChunk && buffer_.size() < kReadChunk) {
        // A large chunk line grew it: an idle connection keeps one read's room.
        buffer_.shrink_to_fit();
        buffer_.reserve(kReadChunk);
      }
      ReadHead(Clock::now() + server_->config.idle_timeout);
      break;
    case Next::kReadBody:
      Go(ReadBody());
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

void Connection::StartReply(int status, std::string_view content_type, std::string_view fields,
                            std::string_view body) {
  head_ = SerializeHead({.status = status,
                         .version = version_,
                         .keep_alive = keep_alive_,
                         .content_type = content_type,
                         .fields = fields,
                         .content_length = body.size()});
  if (!head_request_) body_.assign(body);
  StartWrite(status, true);
}

Connection::Next Connection::SendOwn(int status, std::string_view content_type,
                                     std::string_view location, bool nosniff,
                                     std::string_view body) {
  head_ = SerializeHead({.status = status,
                         .version = version_,
                         .keep_alive = keep_alive_,
                         .content_type = content_type,
                         .location = location,
                         .nosniff = nosniff,
                         .content_length = body.size()});
  if (!head_request_) body_.assign(body);
  holds_ = 1;
  handler_failed_ = false;
  StartWrite(status, true);
  return Release();
}

void Connection::StartWrite(int status, bool counted) {
  status_ = status;
  counted_ = counted;
  holds_.fetch_add(1);
  if (Clock::now() >= deadline_) {
    // Past the write limit already: the reply is dropped.
    written_ = Next::kAbort;
    holds_.fetch_sub(1);
    return;
  }
  // Without TLS the kernel nearly always takes a whole reply at once: try
  // that first, on this thread, and leave only what it did not take to the
  // asynchronous write under the timer.
  std::size_t sent = 0;
  if (!tls_) {
    boost::system::error_code ec;
    const std::size_t total = head_.size() + body_.size();
    while (!ec && sent < total) sent += socket_.write_some(Unsent(sent), ec);
    if (ec != net::error::would_block) return OnWritten(ec, false);
  }
  Arm(deadline_);
  WithStream([&](auto& stream) {
    net::async_write(stream, Unsent(sent),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->OnWritten(ec, true);
                     });
  });
}

std::array<net::const_buffer, 2> Connection::Unsent(std::size_t sent) const {
  if (sent < head_.size()) return {net::buffer(head_) + sent, net::buffer(body_)};
  return {net::const_buffer(), net::buffer(body_) + (sent - head_.size())};
}

void Connection::OnWritten(const beast::error_code& ec, bool timed) {
  if (timed) Disarm();
  if (ec) {
    written_ = Next::kAbort;
  } else if (continuing_) {
    continuing_ = false;
    written_ = Next::kReadBody;
  } else {
    if (counted_) server_->Replied(PathOf(request_.target), status_);
    written_ = keep_alive_ ? Next::kReadHead : Next::kLinger;
  }
  const Next next = Release();
  if (next != Next::kPending) Step([next] { return next; });
}

Connection::Next Connection::Release() {
  // The last hold sees what the others wrote before they let go.
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return Next::kPending;
  return handler_failed_ ? Next::kAbort : written_;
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
      server_->Notify(ServerState::Notice::kHeadTooLarge,
                      "http server: a request head passed " + std::to_string(kHeadLimit) +
                          " bytes: answered 431 and closed");
    } else if (!parser_->refused_coding.empty()) {
      status = 400;
      body = "400 Bad Request: Transfer-Encoding other than chunked";
      server_->Notify(ServerState::Notice::kTransferEncoding,
                      "http server: a request with Transfer-Encoding \"" +
                          parser_->refused_coding + "\" was answered 400 and closed");
    } else if (IsMalformedHead(ec)) {
      status = 400;
      body = "400 Bad Request";
    } else {
      return Next::kAbort;  // closed, broken or too slow before a whole head came
    }
    version_ = 11;
    keep_alive_ = false;
    head_request_ = false;
    deadline_ = Clock::now() + config.write_timeout;
    request_.target.clear();
    return SendOwn(status, kTextPlain, {}, false, body);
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

  // 2. to 5.: the caller rule, redirect, not found, the guard, the body limit.
  RouteDecision decision = DecideRoute(config, request_, facts, server_->listen);
  if (!decision.refusal.empty()) {
    server_->Notify(ServerState::Notice::kCallerRefused,
                    "http server: refused " + request_.method.substr(0, 20) + " " +
                        std::string(PathOf(request_.target).substr(0, 200)) + " with 403: " +
                        decision.refusal);
  }
  keep_alive_ = decision.keep_alive;
  route_ = decision.handler;
  switch (decision.action) {
    case RouteDecision::kReply: {
      const OwnReply& reply = decision.reply;
      return SendOwn(reply.status, reply.content_type, reply.location, reply.nosniff,
                     reply.body);
    }
    case RouteDecision::kCallTooLarge:
      request_.body_error = kBodyTooLarge;  // not read: the connection goes
      return RunHandler();
    case RouteDecision::kCall:
      break;
  }

  // 6. The body, read without holding a thread.
  if (facts.body_declared) {
    parser.body_limit(config.max_body);
    if (version_ >= 11 && parser.expect_continue) {
      head_ = kContinue;
      body_.clear();
      continuing_ = true;
      holds_ = 1;
      handler_failed_ = false;
      StartWrite(100, false);
      return Release();
    }
    return ReadBody();
  }
  return RunHandler();
}

// Reads the body a part at a time, so that each part has body_timeout to
// come. What came with the head is parsed first, without a read or a timer:
// most bodies are all there.
Connection::Next Connection::ReadBody() {
  while (buffer_.size() > 0 && !parser_->is_done()) {
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return OnBody(ec);
    if (used == 0) break;
  }
  if (parser_->is_done()) return OnBody({});
  Arm(Clock::now() + server_->config.body_timeout);
  WithStream([&](auto& stream) {
    http::async_read_some(stream, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->Step([&] {
                              self->Disarm();
                              if (!ec && !self->parser_->is_done()) return self->ReadBody();
                              return self->OnBody(ec);
                            });
                          });
  });
  return Next::kPending;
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

// 7. The handler, on this lane's thread. Its reply is written as soon as it
// hands it over; the connection goes on once both the handler has returned
// and the write has completed, whichever is last.
Connection::Next Connection::RunHandler() {
  parser_.reset();  // its copy of the body is no longer needed
  holds_ = 1;
  handler_failed_ = false;
  written_ = Next::kAbort;
  ConnectionWriter writer(*this);
  try {
    (*route_)(writer, request_);
    if (!writer.written()) writer.Write("");
  } catch (...) {
    // A throwing handler gets its connection closed, after its reply (if
    // it wrote one) has finished or failed.
    handler_failed_ = true;
  }
  return Release();
}

// A request arms the timer two or three times (its head, a body part, a
// write that did not finish at once). Setting an Asio timer each time costs
// a system call for the reactor's timer and a cancelled wait to run, nearly
// all for nothing: the limits are long and are met. So a limit is only
// noted, and the timer checks it when its wait ends.
void Connection::Arm(Clock::time_point deadline) {
  std::scoped_lock lock(timer_mu_);
  armed_ = true;
  limit_ = deadline;
  if (!waiting_ || deadline < wait_until_) WaitUntil(deadline);
}

void Connection::Disarm() {
  std::scoped_lock lock(timer_mu_);
  armed_ = false;
}

void Connection::WaitUntil(Clock::time_point at) {
  const uint64_t gen = ++wait_gen_;
  timer_.expires_at(at);  // a wait still pending ends as cancelled
  // The wait does not keep the connection: once it is gone, so is the timer.
  timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->OnTimer(gen, ec);
  });
  waiting_ = true;
  wait_until_ = at;
}

void Connection::OnTimer(uint64_t gen, const boost::system::error_code& ec) {
  std::scoped_lock lock(timer_mu_);
  if (gen != wait_gen_) return;  // replaced by a wait for an earlier limit
  waiting_ = false;
  if (ec || !armed_) return;  // cancelled at the close, or nothing is bounded now
  if (Clock::now() < limit_) {
    WaitUntil(limit_);
    return;
  }
  // A shutdown is safe beside the operation it ends, on any thread.
  armed_ = false;
  ::shutdown(fd_, SHUT_RDWR);
}

// Ends our side after a last reply. Closing a socket that still has unread
// input makes the kernel send a reset, which can destroy the reply before the
// client reads it (a refused or oversized request whose body we never read).
// So: send our FIN, then read and drop what the client still sends until it
// closes too or kLingerTime has passed (the timer shuts the socket, which
// ends the read). Over TLS the bytes are dropped unread, below the TLS
// layer. On the lane, without a thread.
void Connection::Linger() {
  ::shutdown(fd_, SHUT_WR);
  Arm(Clock::now() + kLingerTime);
  DrainForLinger();
}

void Connection::DrainForLinger() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kLingerChunk),
                          [self = shared_from_this()](const boost::system::error_code& ec,
                                                      std::size_t) {
                            try {
                              if (!ec) return self->DrainForLinger();
                            } catch (...) {
                            }
                            self->Close();
                          });
}

void Connection::Close() {
  server_->DropHead(head_ticket_);
  {
    std::scoped_lock lock(timer_mu_);
    armed_ = false;
    timer_.cancel();  // the descriptor is about to go: no wait may outlive it
  }
  server_->Forget(socket_);
}

}  // namespace orvane::internal
