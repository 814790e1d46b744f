// The HTTP server itself: it binds the listening socket, accepts connections
// and deals them to the lanes (http_lanes.h), and starts and stops it all.
// What happens on a connection is in http_connection.cc.
//
// Threads: the lanes' threads and their watchdog (http_lanes.h). The accept
// chain runs on a strand of the first lane.
#include "http/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/http_connection.h"
#include "http/http_lanes.h"
#include "http/socket_io.h"
#include "http/tls_credentials.h"

namespace orvane::internal {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::error_code ToStd(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return {ec.value(), std::system_category()};
  }
  if (ec.category() == boost::system::generic_category()) {
    return {ec.value(), std::generic_category()};
  }
  return ec;  // Boost carries its own categories over to <system_error>.
}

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

// Where the server listens, for the caller rule: the configured host as a
// Host field names it, and whether the bound address is a loopback one.
ListenFacts ListenFactsOf(const std::string& address, const tcp::endpoint& bound) {
  ListenFacts facts;
  std::string host = address.substr(0, address.rfind(':'));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  facts.host = std::move(host);
  facts.port = bound.port();
  const net::ip::address a = bound.address();
  facts.loopback = a.is_loopback() ||
                   (a.is_v6() && a.to_v6().is_v4_mapped() &&
                    net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback());
  return facts;
}

std::size_t LaneCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxLanes);
}

}  // namespace

// The listener. Shared by the HttpServer and the pending accept operations,
// so that nothing they use goes away first.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpServerConfig c)
      : state(std::make_shared<ServerState>(std::move(c), LaneCount())),
        accept_strand(net::make_strand((*state->lanes)[0].io)),
        accept_timer(accept_strand) {}

  std::error_code Start();
  void Stop();
  // The accept chain; runs on accept_strand.
  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  // After a failed accept: tries again after a back-off.
  void AcceptLater();
  void CloseAcceptor();

  const std::shared_ptr<ServerState> state;
  Lanes& lanes() { return *state->lanes; }
  // The acceptor, its back-off timer, `backoff` and `next_lane` are used on
  // this strand only, once Start has returned.
  net::strand<net::io_context::executor_type> accept_strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  net::steady_timer accept_timer;
  std::chrono::milliseconds backoff{0};
  std::size_t next_lane = 0;

  std::atomic<uint16_t> port{0};
  // Guarded by state->mu.
  bool started = false;
  bool accepting = false;  // the acceptor is open
};

std::error_code HttpServer::Impl::Start() {
  std::unique_lock lock(state->mu);
  // Held while binding: a Stop that comes meanwhile waits for the outcome.
  if (started || state->stopping) return std::make_error_code(std::errc::operation_not_permitted);
  std::unique_ptr<tcp::acceptor> bound;
  if (std::error_code error = ListenOn(lanes()[0].io, accept_strand, state->config.address, bound)) {
    return error;
  }
  boost::system::error_code ec;
  const tcp::endpoint bound_endpoint = bound->local_endpoint(ec);
  if (ec) return ToStd(ec);
  const uint16_t bound_port = bound_endpoint.port();
  state->listen = ListenFactsOf(state->config.address, bound_endpoint);
  acceptor = std::move(bound);
  started = true;
  accepting = true;
  // No thread runs the acceptor's lane yet, so it may be used from here.
  Accept();
  if (!lanes().Start()) {
    // The system refused a thread: undo, as a Stop would.
    lock.unlock();
    Stop();
    // With no thread to run it, the first accept is still pending: drop it
    // (the acceptor is closed, so it completes at once).
    if (!lanes()[0].io.stopped()) lanes()[0].io.run();
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  port = bound_port;
  return {};
}

void HttpServer::Impl::Stop() {
  std::unique_lock lock(state->mu);
  state->stopping = true;
  // shutdown() ends the reads in flight (they see the end of the stream)
  // and makes the sends of running handlers fail; each connection then
  // closes itself.
  for (int fd : state->open) ::shutdown(fd, SHUT_RDWR);
  if (accepting) {
    if (lanes()[0].threads.load() > 0) {
      net::post(accept_strand, [self = shared_from_this()] { self->CloseAcceptor(); });
    } else {
      // Nothing runs the strand (a failed Start): close it here.
      boost::system::error_code ignored;
      acceptor->close(ignored);
      accepting = false;
    }
  }
  state->changed.wait(lock, [this] { return !accepting && state->open.empty(); });
  lock.unlock();
  lanes().Stop();  // every lane is out of work now: their threads end
  lock.lock();
  // No thread can reach the handlers any more: release what they hold now,
  // rather than whenever the last pending operation drops the state.
  state->config.routes.clear();
  state->config.guard = nullptr;
  state->config.fallback = nullptr;
}

void HttpServer::Impl::Accept() {
  // The connection's lane is chosen now: its socket is made on that lane.
  Lane& lane = lanes()[next_lane];
  acceptor->async_accept(lane.io.get_executor(),
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void HttpServer::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (state->stopping || !acceptor->is_open()) {
    CloseAcceptor();
    return;  // the socket closes as it goes
  }
  if (ec) {
    // Out of descriptors or memory, most likely: wait a little, as the
    // condition may pass, but never longer than a Stop (which cancels it).
    if (backoff.count() == 0) state->LogError("http server: accept failed: " + ec.message());
    backoff = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
        std::chrono::seconds(1));
    AcceptLater();
    return;
  }
  backoff = std::chrono::milliseconds(0);
  Lane& lane = lanes()[next_lane];
  next_lane = (next_lane + 1) % lanes().size();
  try {
    if (state->TEST_failing_setups.load() > 0 && state->TEST_failing_setups.fetch_sub(1) > 0) {
      throw std::bad_alloc();
    }
    SetCloseOnExec(socket.native_handle());
    const ServerState::Admission admission = state->Admit(socket.native_handle());
    if (admission == ServerState::Admission::kStopping) return;  // Stop has posted the close of the acceptor
    if (admission == ServerState::Admission::kAdmitted) {
      std::shared_ptr<net::ssl::context> tls;
      if (state->config.tls) tls = state->config.tls->Current();
      // From here the connection owns the socket and forgets it however it ends.
      std::make_shared<Connection>(state, lane, std::move(socket), std::move(tls))->Start();
    } else {
      // Past the bound: closed at once, without a word.
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  } catch (const std::exception& e) {
    state->LogError(std::string("http server: a new connection could not be set up: ") +
                    e.what());
    if (socket.is_open()) state->Forget(socket);
  } catch (...) {
    state->LogError("http server: a new connection could not be set up");
    if (socket.is_open()) state->Forget(socket);
  }
  try {
    Accept();
  } catch (...) {
    state->LogError("http server: accept failed: out of memory");
    AcceptLater();
  }
}

void HttpServer::Impl::AcceptLater() {
  try {
    if (backoff.count() == 0) backoff = std::chrono::milliseconds(5);
    accept_timer.expires_after(backoff);
    accept_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      if (self->state->stopping || !self->acceptor->is_open()) {
        self->CloseAcceptor();
        return;
      }
      try {
        self->Accept();
      } catch (...) {
        self->state->LogError("http server: accept failed: out of memory");
        self->AcceptLater();
      }
    });
  } catch (...) {
    // Not even a timer: nothing is left to accept with.
    state->LogError("http server: stopped accepting: out of memory");
  }
}

void HttpServer::Impl::CloseAcceptor() {
  boost::system::error_code ignored;
  acceptor->close(ignored);
  accept_timer.cancel();
  std::lock_guard lock(state->mu);
  accepting = false;
  state->changed.notify_all();
}

// ---------------------------------------------------------------- HttpServer

std::size_t DefaultConnectionBound() {
  rlimit limit{};
  rlim_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) descriptors = limit.rlim_cur;
  if (descriptors == RLIM_INFINITY || descriptors > (rlim_t{1} << 24)) descriptors = rlim_t{1} << 24;
  const rlim_t reserved = 64 + descriptors / 4;
  if (descriptors < reserved + 16) return 16;
  return static_cast<std::size_t>(descriptors - reserved);
}

HttpServer::HttpServer(HttpServerConfig config)
    : impl_(std::make_shared<Impl>(std::move(config))) {}

HttpServer::~HttpServer() { Stop(); }

std::error_code HttpServer::Start() { return impl_->Start(); }

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::Stop() { impl_->Stop(); }

void HttpServer::TEST_FailConnectionSetups(int count) { impl_->state->TEST_failing_setups = count; }

std::size_t HttpServer::TEST_HeadBytes() { return impl_->state->HeadBytes(); }

}  // namespace orvane::internal
