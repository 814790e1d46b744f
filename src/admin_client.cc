#include "admin_client.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util.h"

namespace orvane::internal {

namespace {

// ---------------------------------------------------------------- curl resources

// curl_global_init must run once, before the first handle exists. A
// function-local static gives exactly that, on whichever thread posts first.
// It is never undone: run workers are detached and may still be inside curl
// while the process exits, and curl_global_cleanup under them would pull the
// ground away.
CURLcode CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// Appends `line` to `list`; false (and `list` unchanged) when out of memory.
bool Append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();  // `head` now owns the old nodes
  list.reset(head);
  return true;
}

// A handle with what belongs to it from call to call: the options that are
// the same on every call, set once (setting them costs more than a small
// exchange on a kept connection), and the buffer curl writes its error
// detail into.
struct Pooled {
  EasyHandle h;
  bool configured = false;  // the constant options are set
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;  // the URL set on the handle, "" before the first call
};

// The handles that are not in use, each with the connection it keeps open to
// the admin. A call takes the most recently returned one (the likeliest to
// hold a live connection), runs its transfer on it alone and gives it back.
//
// Why a pool rather than one share handle with CURL_LOCK_DATA_CONNECT over
// fresh easy handles: a pooled handle carries its connection, DNS cache and
// buffers from call to call, so a call costs one lock to take it and one to
// give it back, and nothing is allocated. Measured against the stand-in admin
// on loopback (2 cores, 300-byte bodies), the pool made 11-45k calls/s from
// 1, 8 and 64 threads on at most one connection per concurrent caller; the
// share handle made 4-12k calls/s from one thread but only 2-3k from 8 or 64,
// opening a new connection for about two calls in three (its shared cache
// keeps few idle connections).
class HandlePool {
 public:
  // Handles kept idle beyond this are cleaned up when given back (closing
  // their connections): a burst of thousands of concurrent callbacks must not
  // leave thousands of idle connections to the admin behind.
  static constexpr size_t kMaxIdle = 64;

  // A handle, or null when curl cannot make one.
  std::unique_ptr<Pooled> Take() {
    {
      std::scoped_lock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Pooled> p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    auto p = std::make_unique<Pooled>();
    p->h.reset(curl_easy_init());
    if (!p->h) return nullptr;
    return p;
  }

  // REQUIRES: no transfer runs on `p`.
  void Give(std::unique_ptr<Pooled> p) {
    // Drops the pointers into the caller's frame (body and reply); the
    // options that stay the same from call to call are kept.
    curl_easy_setopt(p->h.get(), CURLOPT_READDATA, nullptr);
    curl_easy_setopt(p->h.get(), CURLOPT_WRITEDATA, nullptr);
    std::scoped_lock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(p));
    // else: cleaned up here by the unique_ptr, still under the lock; cheap.
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Pooled>> idle_;  // guarded by mu_
};

// ---------------------------------------------------------------- helpers

// Write callback: appends the reply body to the std::string at `userdata`.
// Returning less than given makes curl fail the transfer (CURLE_WRITE_ERROR),
// which is what running out of memory should do; nothing may throw into curl.
size_t CollectBody(char* data, size_t size, size_t nmemb, void* userdata) noexcept {
  try {
    static_cast<std::string*>(userdata)->append(data, size * nmemb);
    return size * nmemb;
  } catch (...) {
    return 0;
  }
}

// The request body as curl reads it, through FeedBody.
struct BodySource {
  std::string_view rest;  // not yet handed to curl
};

// Read callback: hands curl the next part of the body.
//
// Why a read callback and no seek callback, rather than CURLOPT_POSTFIELDS:
// when a kept connection breaks before any byte of the reply has come, curl
// takes the connection for one that had gone stale and sends the request
// again on a fresh one. Once the body has gone out, though, the admin may
// have read it and acted on it (and then crashed, or a proxy gave up): a
// second send would report a run twice, or register twice, and the admin
// takes each report as a new event. curl must rewind the body to send it
// again, and this body cannot be rewound, so curl fails the call instead
// ("necessary data rewind wasn't possible"). A request that broke before any
// of its body went out is still sent again, as it cannot have been acted on.
size_t FeedBody(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* source = static_cast<BodySource*>(userdata);
  const size_t n = std::min(size * nitems, source->rest.size());
  std::memcpy(buffer, source->rest.data(), n);
  source->rest.remove_prefix(n);
  return n;
}

// curl's text for `rc`, then the detail it wrote into `errbuf` when that adds
// anything: "Couldn't connect to server: Failed to connect to ...".
std::string DescribeCurlError(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  std::string_view detail = errbuf;
  while (!detail.empty() &&
         (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ' ')) {
    detail.remove_suffix(1);
  }
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return text;
}

long ClampToLong(long long v) { return static_cast<long>(std::clamp<long long>(v, 0, LONG_MAX)); }

// A kept connection idle longer than this is not used again: an admin's
// server closes idle connections on its own clock (some after 5 s), and a
// report written onto a connection the server is closing is lost, as it
// cannot be sent again.
constexpr long kMaxIdleSeconds = 3;

// Between the attempts of a report while a Flush waits.
constexpr std::chrono::milliseconds kFlushRetry{200};

// A failure that needs no memory to describe ("out of memory" fits in a
// string's own buffer).
PostResult OutOfMemory() noexcept {
  PostResult r;
  r.error = "out of memory";
  return r;
}

}  // namespace

// ---------------------------------------------------------------- AdminClient

// One asynchronous POST, from PostAsync until its outcome is handed over.
struct Transfer {
  std::string url;
  std::string body;
  std::function<void(PostResult)> done;  // PostAsync
  // Reports (PostReport) only.
  bool report = false;
  std::string action;
  std::string key;
  std::function<void(const ReportAttempt&)> on_attempt;
  std::chrono::steady_clock::time_point handed_in;
  std::chrono::milliseconds backoff{0};  // before the next attempt
  int attempts = 0;                      // started so far
  bool in_flight = false;                // counted in Impl::reports_in_flight
  // While in flight, on the sender thread:
  std::unique_ptr<Pooled> p;
  BodySource source;
  std::string reply;
};

// Shared with the sender threads, which may outlive the AdminClient by the
// outcomes still in flight.
struct AdminClient::Impl {
  // One sender thread and what it drives: the POSTs in flight together on
  // one multi handle, woken by curl's sockets, curl's timer or wake_fd.
  struct Sender {
    explicit Sender(Impl& i) : impl(i) {}
    ~Sender() {
      if (multi != nullptr) curl_multi_cleanup(multi);  // nothing is in flight by now
      if (wake_fd >= 0) ::close(wake_fd);
      if (epoll_fd >= 0) ::close(epoll_fd);
    }
    // Makes the descriptors and the multi handle; false when the system
    // refuses one. REQUIRES: mu held, not yet started.
    bool Make();
    // Wakes the sender from its wait, now or at its next one.
    // REQUIRES: mu held, the sender started.
    void Wake() {
      if (!polling) return;  // it looks at the queue before it sleeps
      polling = false;
      const uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    void Loop();  // the thread
    // curl's socket and timer callbacks, on the sender thread: they keep
    // epoll_fd watching what curl waits for, and the time of curl's next
    // timer. curl is told of each ready socket alone
    // (curl_multi_socket_action) rather than made to look at every
    // transfer on each wake-up.
    static int OnSocket(CURL* easy, curl_socket_t s, int what, void* sender, void* socketp);
    static int OnTimer(CURLM* multi, long timeout_ms, void* sender);
    void Act(curl_socket_t s, int events);
    // Hands `t` to curl, or its failure to its `done`.
    void Start(std::unique_ptr<Transfer> t);
    // What curl made of `t`, to its `done`.
    void Finish(std::unique_ptr<Transfer> t, CURLcode rc);
    // Every outcome goes this way: the handle back to the pool, then `done`
    // (or, for a report, Settle). `never_sent`: no byte of the request can
    // have reached the admin.
    void HandOver(std::unique_ptr<Transfer> t, PostResult result, bool never_sent);

    Impl& impl;
    std::mutex mu;
    // Guarded by mu:
    std::deque<std::unique_ptr<Transfer>> queue;  // not yet started
    // Reports between attempts, by when they are due.
    std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Transfer>> delayed;
    bool started = false;
    bool polling = false;  // waiting, or about to: a new POST must write wake_fd
    bool closing = false;  // the AdminClient is gone: end once idle
    // Made by Make, then constant.
    CURLM* multi = nullptr;
    // Readable while a wake-up is pending. An eventfd of our own rather than
    // curl_multi_wakeup, so that a wake-up given just before the sender
    // sleeps is never lost, whatever curl does with its own.
    int wake_fd = -1;
    int epoll_fd = -1;  // the wake_fd and curl's sockets
    HandlePool handles;  // not in flight
    // The sender thread's alone.
    size_t in_flight = 0;
    std::optional<std::chrono::steady_clock::time_point> timer_due;  // curl's next timer
    // POSTs queued or in flight, read by PostAsync to choose a sender.
    std::atomic<size_t> load{0};
  };

  Impl();
  // server_addr + action, joined as is.
  std::string UrlFor(std::string_view action) const {
    std::string url;
    url.reserve(config.server_addr.size() + action.size());
    url.append(config.server_addr).append(action);
    return url;
  }
  // Why a POST to `url` cannot start ("" when it can).
  std::string Precheck(const std::string& url);
  // Sets the options of a call on `p`; the constant ones only once.
  CURLcode Prepare(Pooled& p, const std::string& url, BodySource* source, std::string* reply);
  // Queues `t` on a sender; without one, posts it on this thread.
  static void Submit(const std::shared_ptr<Impl>& self, std::unique_ptr<Transfer> t,
                     const AdminClient& client);

  // Reports. Admit counts a report in, or refuses it at the bound; Forget
  // counts it out, once, whatever became of it.
  bool Admit(size_t bytes);
  enum class Fate { kDelivered, kGivenUp, kOther };
  void Forget(size_t bytes, Fate fate);
  // A report's attempt has its outcome (on `s`'s thread, or the caller's
  // when `s` is null): tells `on_attempt`, then queues the report again on
  // `s` or counts it out.
  void Settle(Sender* s, std::unique_ptr<Transfer> t, PostResult result, bool never_sent);

  // Constant after construction.
  AdminClientConfig config;
  CURLcode global_init = CURLE_OK;
  // The request headers, the same on every call. curl only reads the list
  // during a transfer, so every concurrent transfer uses this one copy.
  Slist headers;
  bool headers_ok = false;

  HandlePool pool;  // Thread-safe; for Post.

  // What checking each URL found ("" when it is good), by URL: the callers
  // post to a few fixed actions, and parsing the URL on every call costs.
  std::shared_mutex checked_mu;
  std::map<std::string, std::string, std::less<>> checked;  // guarded by checked_mu

  // One per two cores, at most kMaxSenders; fixed in number. A sender
  // thread is started with its first POST.
  static constexpr size_t kMaxSenders = 4;
  std::vector<std::unique_ptr<Sender>> senders;
  // POSTs each sender runs at once, at most: also the connections it keeps.
  // Together at most HandlePool::kMaxIdle.
  size_t max_in_flight = HandlePool::kMaxIdle;

  // Reports handed in and not yet counted out, and the counters. Lock
  // order: a sender's mu, then report_mu.
  std::mutex report_mu;
  std::condition_variable report_cv;  // reports_waiting fell
  size_t reports_waiting = 0;         // guarded by report_mu
  size_t report_bytes = 0;            // guarded by report_mu
  size_t reports_in_flight = 0;       // guarded by report_mu: held by curl now
  ReportStats counters;               // guarded by report_mu; `waiting` unused
  // While a Flush waits: a report that fails is tried again soon, not at
  // its backoff.
  std::atomic<bool> flushing{false};
};

namespace {

// Why `url` must not be used ("" when it may).
std::string CheckUrl(const std::string& url) {
  // With no flags curl's parser wants a scheme and a host; curl_easy_perform
  // alone would guess "http://" for "127.0.0.1:8080/x", which would hide a
  // mistyped admin address.
  if (url.find('\0') != std::string::npos) return "URL contains a NUL byte";
  UrlHandle parsed(curl_url());
  if (!parsed) return "out of memory parsing the URL";
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return curl_url_strerror(uc);
  }
  // The parser skips surplus slashes, so "http:///api/x" (an empty admin
  // host) would go to a host named "api".
  if (size_t sep = url.find("://");
      sep != std::string::npos && sep + 3 < url.size() && url[sep + 3] == '/') {
    return "No host part in the URL";
  }
  return "";
}

PostResult Failed(const std::string& url, std::string_view why) {
  PostResult result;
  result.error = "Post \"" + url + "\": ";
  result.error += why;
  return result;
}

// What a finished transfer on `c` gives the caller.
PostResult Outcome(CURL* c, CURLcode rc, const char* errbuf, std::string& reply,
                   const std::string& url) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  PostResult result;
  if (rc == CURLE_OK) {
    result.status = status;
    result.body = std::move(reply);
    return result;
  }
  // A 1xx is not the reply: an admin that sent "100 Continue" and then
  // broke off gave no answer at all.
  if (status < 200) return Failed(url, DescribeCurlError(rc, errbuf));
  // The reply head arrived; the body broke off or the time limit struck.
  result.status = status;
  result.body = std::move(reply);
  result.read_error = DescribeCurlError(rc, errbuf);
  return result;
}

// Whether a failed exchange cannot have reached the admin: it failed
// before connecting, and none of the body was handed to curl (a request
// without its body is never acted on).
bool NeverSent(CURL* c, CURLcode rc, bool body_untouched) {
  if (rc == CURLE_OK || !body_untouched) return false;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;  // microseconds until connected; 0: never
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

}  // namespace

AdminClient::Impl::Impl() {
  // A sender per two cores: on a small machine a second sender thread
  // costs the serving threads more than it gives (measured on 2 cores:
  // the same reports per second, a tenfold p99 latency on "/run").
  const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxSenders);
  for (size_t i = 0; i < n; ++i) senders.push_back(std::make_unique<Sender>(*this));
  max_in_flight = HandlePool::kMaxIdle / n;
}

std::string AdminClient::Impl::Precheck(const std::string& url) {
  if (global_init != CURLE_OK) {
    return std::string("curl_global_init: ") + curl_easy_strerror(global_init);
  }
  if (!headers_ok) return "out of memory building the request headers";
  // The URL is checked before anything is sent, once per URL.
  {
    std::shared_lock lock(checked_mu);
    auto known = checked.find(url);
    if (known != checked.end()) return known->second;
  }
  std::string url_error = CheckUrl(url);
  std::scoped_lock write(checked_mu);
  // Bounded, in case a caller makes up actions: past that, each call checks.
  if (checked.size() < 64) checked.emplace(url, url_error);
  return url_error;
}

CURLcode AdminClient::Impl::Prepare(Pooled& p, const std::string& url, BodySource* source,
                                    std::string* reply) {
  CURL* c = p.h.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
  p.errbuf[0] = '\0';
  if (!p.configured) {
    set(CURLOPT_ERRORBUFFER, p.errbuf);
    set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for timeouts: we run on many threads
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_PATH_AS_IS, 1L);  // "/a/../b" goes out as written, like "//api"
    set(CURLOPT_HTTPHEADER, headers.get());
    // A body with a declared length: a known size means Content-Length,
    // never chunked. Read through FeedBody, which curl cannot rewind (see
    // there).
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &FeedBody);
    set(CURLOPT_WRITEFUNCTION, &CollectBody);
    set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    if (!config.ca_file.empty()) {
      // That CA alone: neither the bundle nor the folder of the system store.
      set(CURLOPT_CAINFO, config.ca_file.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!config.client_cert_file.empty()) set(CURLOPT_SSLCERT, config.client_cert_file.c_str());
    if (!config.client_key_file.empty()) set(CURLOPT_SSLKEY, config.client_key_file.c_str());
    if (config.timeout.count() > 0) {
      // The whole exchange, connect included; rounded up so 1ns is not "no limit".
      set(CURLOPT_TIMEOUT_MS,
          ClampToLong(std::chrono::ceil<std::chrono::milliseconds>(config.timeout).count()));
    } else {
      // No limit asked for; the bounds keep a silent admin from holding the
      // caller for ever. 0 in a bound means none (curl's own defaults).
      set(CURLOPT_CONNECTTIMEOUT_MS, ClampToLong(config.connect_bound.count()));
      set(CURLOPT_TIMEOUT_MS, ClampToLong(config.overall_bound.count()));
    }
    p.configured = rc == CURLE_OK;
  }
  if (rc == CURLE_OK && p.url != url) {
    p.url.clear();  // unknown until curl has taken it
    set(CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) p.url = url;
  }
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->rest.size()));
  set(CURLOPT_READDATA, source);
  set(CURLOPT_WRITEDATA, reply);
  return rc;
}

AdminClient::AdminClient(AdminClientConfig config) {
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->global_init = CurlGlobalInit();
  // curl leaves out a custom header whose value is empty; "Name;" is how a
  // header goes out with an empty value, and the admin expects the token
  // header on every request.
  const std::string& token = impl->config.access_token;
  std::string token_line =
      std::string(kAccessTokenHeader) + (token.empty() ? ";" : ": " + token);
  // "Expect:" with no value keeps curl from sending "Expect: 100-continue",
  // which it adds to large bodies before waiting up to a second for the
  // interim reply. Our bodies are small, and an admin that ignores Expect
  // would cost that second on every such call.
  Slist& headers = impl->headers;
  impl->headers_ok = Append(headers, "Content-Type: application/json;charset=UTF-8") &&
                     Append(headers, token_line) && Append(headers, "Expect:");
  impl_ = std::move(impl);
}

AdminClient::~AdminClient() {
  // The sender ends once what is in flight has finished; it may be this
  // very thread, inside an outcome's `done`.
  for (auto& sender : impl_->senders) {
    std::scoped_lock lock(sender->mu);
    sender->closing = true;
    if (sender->started) sender->Wake();
  }
}

PostResult AdminClient::Post(std::string_view action, std::string_view body) const {
  std::string url;
  try {
    url = impl_->UrlFor(action);
    if (std::string why = impl_->Precheck(url); !why.empty()) return Failed(url, why);

    std::unique_ptr<Pooled> p = impl_->pool.Take();
    if (!p) return Failed(url, "curl_easy_init failed");
    std::string reply;
    BodySource source{body};
    // Give the handle back on every path out, exceptions included.
    struct GiveBack {
      HandlePool& pool;
      std::unique_ptr<Pooled>& p;
      ~GiveBack() { pool.Give(std::move(p)); }
    } give_back{impl_->pool, p};

    CURLcode rc = impl_->Prepare(*p, url, &source, &reply);
    if (rc != CURLE_OK) return Failed(url, DescribeCurlError(rc, p->errbuf));
    rc = curl_easy_perform(p->h.get());
    PostResult result = Outcome(p->h.get(), rc, p->errbuf, reply, url);
    result.unreached = NeverSent(p->h.get(), rc, source.rest.size() == body.size());
    return result;
  } catch (const std::exception& e) {
    return Failed(url, e.what());
  } catch (...) {
    return Failed(url, "unknown exception");
  }
}

void AdminClient::PostAsync(std::string_view action, std::string body,
                            std::function<void(PostResult)> done) const {
  auto t = std::make_unique<Transfer>();
  t->url = impl_->UrlFor(action);
  t->action = std::string(action);
  t->body = std::move(body);
  t->done = std::move(done);
  Impl::Submit(impl_, std::move(t), *this);
}

bool AdminClient::PostReport(std::string_view action, std::string body, std::string key,
                             std::function<void(const ReportAttempt&)> on_attempt) const {
  const size_t bytes = body.size();
  if (!impl_->Admit(bytes)) return false;
  std::unique_ptr<Transfer> t;
  try {
    t = std::make_unique<Transfer>();
    t->url = impl_->UrlFor(action);
    t->action = std::string(action);
    t->body = std::move(body);
    t->key = std::move(key);
    t->on_attempt = std::move(on_attempt);
  } catch (...) {
    impl_->Forget(bytes, Impl::Fate::kOther);
    throw;
  }
  t->report = true;
  t->handed_in = std::chrono::steady_clock::now();
  t->backoff = impl_->config.first_backoff;
  try {
    Impl::Submit(impl_, std::move(t), *this);
  } catch (...) {
    // Out of memory before it was queued: it was never counted out.
    impl_->Forget(bytes, Impl::Fate::kOther);
    throw;
  }
  return true;
}

void AdminClient::Impl::Submit(const std::shared_ptr<Impl>& self, std::unique_ptr<Transfer> t,
                               const AdminClient& client) {
  if (std::string why = self->Precheck(t->url); !why.empty()) {
    // Nothing can ever be sent to this URL: no point in trying again.
    PostResult failed = Failed(t->url, why);
    if (t->report) {
      self->Settle(nullptr, std::move(t), std::move(failed), /*never_sent=*/false);
    } else {
      t->done(std::move(failed));
    }
    return;
  }
  // The first sender with room to spare, else the least loaded: a quiet
  // client keeps to one sender thread (waking two for a few reports costs
  // latency on a small machine), a busy one spreads over them all.
  constexpr size_t kSpill = 8;
  Sender* chosen = nullptr;
  Sender* least = self->senders.front().get();
  for (auto& candidate : self->senders) {
    const size_t load = candidate->load.load();
    if (load < kSpill) {
      chosen = candidate.get();
      break;
    }
    if (load < least->load.load()) least = candidate.get();
  }
  Sender& sender = chosen != nullptr ? *chosen : *least;
  {
    std::scoped_lock lock(sender.mu);
    if (!sender.started && sender.Make()) {
      try {
        // The thread keeps the Impl, and with it the sender, until it ends.
        std::thread([impl = self, &sender] {
          // The loop guards its own steps; this catches what is left (out
          // of memory before it ran), and the loop starts over.
          for (;;) {
            try {
              sender.Loop();
              break;
            } catch (...) {
            }
          }
          (void)impl;
        }).detach();
        sender.started = true;
      } catch (const std::system_error&) {
      }
    }
    if (sender.started) {
      sender.queue.push_back(std::move(t));
      ++sender.load;
      sender.Wake();
      return;
    }
  }
  // No sender thread to be had: post on this thread, once.
  PostResult r = client.Post(t->action, t->body);
  if (t->report) {
    self->Settle(nullptr, std::move(t), std::move(r), /*never_sent=*/false);
  } else {
    t->done(std::move(r));
  }
}

bool AdminClient::Impl::Admit(size_t bytes) {
  std::scoped_lock lock(report_mu);
  if (reports_waiting >= config.max_reports || bytes > config.max_report_bytes - std::min(
                                                           report_bytes, config.max_report_bytes)) {
    ++counters.refused;
    return false;
  }
  ++reports_waiting;
  report_bytes += bytes;
  return true;
}

void AdminClient::Impl::Forget(size_t bytes, Fate fate) {
  {
    std::scoped_lock lock(report_mu);
    --reports_waiting;
    report_bytes -= bytes;
    if (fate == Fate::kDelivered) ++counters.delivered;
    if (fate == Fate::kGivenUp) ++counters.given_up;
  }
  report_cv.notify_all();
}

void AdminClient::Impl::Settle(Sender* s, std::unique_ptr<Transfer> t, PostResult result,
                               bool never_sent) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto bound = t->handed_in + config.retry_for;
  bool closing = s == nullptr;
  if (s != nullptr && never_sent) {
    std::scoped_lock lock(s->mu);
    closing = s->closing;
  }
  ReportAttempt a;
  a.first = t->attempts <= 1;
  a.will_retry = never_sent && !closing && config.retry_for.count() > 0 && now < bound;
  a.given_up = never_sent && !a.will_retry;
  const bool answered = result.error.empty();
  a.result = std::move(result);
  if (a.will_retry) {
    const auto due = flushing ? now + kFlushRetry : std::min(now + t->backoff, bound);
    t->backoff = std::min(t->backoff * 2, config.max_backoff);
    // Told before it is queued again: once queued, a Flush on another
    // thread may take it back and free it.
    try {
      t->on_attempt(a);
    } catch (...) {
    }
    try {
      std::scoped_lock lock(s->mu);
      s->delayed.emplace(due, std::move(t));  // `t` stays put when this throws
      ++s->load;
    } catch (...) {
      // No memory to queue it again: it is given up after all.
      a.first = false;
      a.will_retry = false;
      a.given_up = true;
    }
    if (a.will_retry) {
      {
        std::scoped_lock lock(report_mu);
        ++counters.retried;
      }
      return;
    }
  }
  const size_t bytes = t->body.size();
  try {
    t->on_attempt(a);
  } catch (...) {
  }
  Forget(bytes, answered ? Fate::kDelivered : a.given_up ? Fate::kGivenUp : Fate::kOther);
}

FlushResult AdminClient::Flush(std::chrono::steady_clock::time_point deadline,
                               bool retry_waiting) const {
  Impl& impl = *impl_;
  FlushResult out;
  // Takes back the reports that are not in flight: they stay unsent.
  auto take_back = [&] {
    for (auto& s : impl.senders) {
      std::scoped_lock lock(s->mu);
      auto take = [&](std::unique_ptr<Transfer>& t) {
        const size_t bytes = t->body.size();
        out.left.push_back({std::move(t->action), std::move(t->body), std::move(t->key)});
        --s->load;
        impl.Forget(bytes, Impl::Fate::kOther);
      };
      for (auto it = s->queue.begin(); it != s->queue.end();) {
        if (!(*it)->report) {
          ++it;
          continue;
        }
        take(*it);
        it = s->queue.erase(it);
      }
      for (auto it = s->delayed.begin(); it != s->delayed.end(); it = s->delayed.erase(it)) {
        take(it->second);
      }
    }
  };
  if (retry_waiting) {
    impl.flushing = true;
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : impl.senders) {
      std::scoped_lock lock(s->mu);
      // Between attempts: due at once. Re-keyed in place, without allocating.
      for (auto it = s->delayed.upper_bound(now); it != s->delayed.end();) {
        auto next = std::next(it);
        auto node = s->delayed.extract(it);
        node.key() = now;
        s->delayed.insert(std::move(node));
        it = next;
      }
      if (s->started) s->Wake();
    }
    std::unique_lock lock(impl.report_mu);
    impl.report_cv.wait_until(lock, deadline, [&] { return impl.reports_waiting == 0; });
  } else {
    // Nothing more is started; the attempts in flight end (against an
    // admin that cannot be reached, soon), and what they put back is taken
    // too.
    take_back();
    std::unique_lock lock(impl.report_mu);
    impl.report_cv.wait_until(lock, deadline, [&] { return impl.reports_in_flight == 0; });
  }
  take_back();
  impl.flushing = false;
  std::scoped_lock lock(impl.report_mu);
  out.in_flight = impl.reports_waiting;
  return out;
}

ReportStats AdminClient::Stats() const {
  std::scoped_lock lock(impl_->report_mu);
  ReportStats stats = impl_->counters;
  stats.waiting = impl_->reports_waiting;
  return stats;
}

bool AdminClient::Impl::Sender::Make() {
  if (wake_fd < 0) wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return false;
  if (epoll_fd < 0) {
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
      ::close(epoll_fd);
      epoll_fd = -1;
      return false;
    }
  }
  if (multi == nullptr) {
    multi = curl_multi_init();
    if (multi == nullptr) return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Sender::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Sender::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The multi handle keeps the connections: as many as the POSTs in
    // flight, so none is closed while there is work for it.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(impl.max_in_flight));
  }
  return true;
}

void AdminClient::Impl::Sender::Start(std::unique_ptr<Transfer> t) {
  // Every way out hands `t` over: nothing was sent on any of them.
  try {
    ++t->attempts;
    t->p = handles.Take();
    if (!t->p) {
      PostResult failed = Failed(t->url, "curl_easy_init failed");
      HandOver(std::move(t), std::move(failed), /*never_sent=*/true);
      return;
    }
    t->source.rest = t->body;
    t->reply.clear();
    CURLcode rc = impl.Prepare(*t->p, t->url, &t->source, &t->reply);
    if (rc == CURLE_OK) rc = curl_easy_setopt(t->p->h.get(), CURLOPT_PRIVATE, t.get());
    if (rc != CURLE_OK) {
      PostResult failed = Failed(t->url, DescribeCurlError(rc, t->p->errbuf));
      HandOver(std::move(t), std::move(failed), /*never_sent=*/true);
      return;
    }
    if (CURLMcode mc = curl_multi_add_handle(multi, t->p->h.get()); mc != CURLM_OK) {
      PostResult failed = Failed(t->url, curl_multi_strerror(mc));
      HandOver(std::move(t), std::move(failed), /*never_sent=*/true);
      return;
    }
  } catch (...) {
    if (t) HandOver(std::move(t), OutOfMemory(), /*never_sent=*/true);
    return;
  }
  if (t->report) {
    std::scoped_lock lock(impl.report_mu);
    ++impl.reports_in_flight;
    t->in_flight = true;
  }
  (void)t.release();  // curl holds it (CURLOPT_PRIVATE) until Act takes it back
  ++in_flight;
}

void AdminClient::Impl::Sender::Finish(std::unique_ptr<Transfer> t, CURLcode rc) {
  const bool never_sent = NeverSent(t->p->h.get(), rc, t->source.rest.size() == t->body.size());
  PostResult result;
  try {
    result = Outcome(t->p->h.get(), rc, t->p->errbuf, t->reply, t->url);
  } catch (...) {
    result = OutOfMemory();
  }
  HandOver(std::move(t), std::move(result), never_sent);
}

void AdminClient::Impl::Sender::HandOver(std::unique_ptr<Transfer> t, PostResult result,
                                         bool never_sent) {
  --load;
  if (t->p) {
    try {
      handles.Give(std::move(t->p));
    } catch (...) {
      // No room to keep it idle: the handle is cleaned up instead.
    }
  }
  if (t->report) {
    if (t->in_flight) {
      t->in_flight = false;
      {
        std::scoped_lock lock(impl.report_mu);
        --impl.reports_in_flight;
      }
      impl.report_cv.notify_all();
    }
    impl.Settle(this, std::move(t), std::move(result), never_sent);
    return;
  }
  try {
    t->done(std::move(result));
  } catch (...) {
    // `done` must not throw; the sender must go on whatever it does.
  }
}

int AdminClient::Impl::Sender::OnSocket(CURL*, curl_socket_t s, int what, void* sender,
                                        void* socketp) {
  auto* self = static_cast<Sender*>(sender);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(self->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(self->multi, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = s;
  // socketp is non-null once the socket is in the epoll set.
  if (socketp != nullptr) {
    ::epoll_ctl(self->epoll_fd, EPOLL_CTL_MOD, s, &ev);
  } else if (::epoll_ctl(self->epoll_fd, EPOLL_CTL_ADD, s, &ev) == 0) {
    curl_multi_assign(self->multi, s, self);
  }
  return 0;
}

int AdminClient::Impl::Sender::OnTimer(CURLM*, long timeout_ms, void* sender) {
  auto* self = static_cast<Sender*>(sender);
  if (timeout_ms < 0) {
    self->timer_due.reset();
  } else {
    self->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

// Lets curl go on with what `s` (or, for CURL_SOCKET_TIMEOUT, the timer)
// allows, then hands over the outcomes of the POSTs that finished.
void AdminClient::Impl::Sender::Act(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi, s, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* c = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(c, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi, c);  // `msg` is gone from here on
    --in_flight;
    Finish(std::unique_ptr<Transfer>(t), rc);
  }
}

void AdminClient::Impl::Sender::Loop() {
  using Clock = std::chrono::steady_clock;
  // Room for every POST that may start at once, so that taking them out of
  // the queue below never allocates.
  std::vector<std::unique_ptr<Transfer>> batch;
  batch.reserve(impl.max_in_flight);
  epoll_event events[64];
  for (;;) {
    std::optional<Clock::time_point> retry_due;  // the next report between attempts
    {
      std::scoped_lock lock(mu);
      if (in_flight == 0 && queue.empty() && delayed.empty() && closing) return;
      // Beyond max_in_flight the rest wait here, in order: the admin sees a
      // bounded number of connections however many runs end at once.
      // Reports due again go first: they have waited longest.
      size_t room = impl.max_in_flight > in_flight ? impl.max_in_flight - in_flight : 0;
      const auto now = Clock::now();
      while (room > 0 && !delayed.empty() && delayed.begin()->first <= now) {
        batch.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
        --room;
      }
      while (room > 0 && !queue.empty()) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
        --room;
      }
      if (!delayed.empty()) retry_due = delayed.begin()->first;
      // From here a PostAsync makes wake_fd readable, so that the wait
      // below cannot sleep through it.
      polling = true;
    }
    for (auto& t : batch) Start(std::move(t));
    batch.clear();
    // Until a socket is ready, curl's next timer, a report's next attempt,
    // or a wake-up.
    int wait_ms = 1000;
    for (const auto& due : {timer_due, retry_due}) {
      if (!due) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      wait_ms = std::min(wait_ms, static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000)));
    }
    const int n = ::epoll_wait(epoll_fd, events, 64, wait_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd) {
        std::scoped_lock lock(mu);
        polling = false;
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);  // drained; never blocks
        continue;
      }
      const uint32_t ready = events[i].events;
      Act(fd, (ready & EPOLLIN ? CURL_CSELECT_IN : 0) | (ready & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                  (ready & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0));
    }
    if (timer_due && *timer_due <= Clock::now()) {
      timer_due.reset();
      Act(CURL_SOCKET_TIMEOUT, 0);
    }
    std::scoped_lock lock(mu);
    polling = false;
  }
}

}  // namespace orvane::internal
