#include "admin_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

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

  // REQUIRES: no transfer runs on `p`, and the options that point into the
  // caller's frame are cleared.
  void Give(std::unique_ptr<Pooled> p) {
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

}  // namespace

// ---------------------------------------------------------------- AdminClient

struct AdminClient::Impl {
  // Constant after construction.
  AdminClientConfig config;
  CURLcode global_init = CURLE_OK;
  // The request headers, the same on every call. curl only reads the list
  // during a transfer, so every concurrent transfer uses this one copy.
  Slist headers;
  bool headers_ok = false;

  HandlePool pool;  // Thread-safe.

  // What checking each URL found ("" when it is good), by URL: the callers
  // post to a few fixed actions, and parsing the URL on every call costs.
  std::shared_mutex checked_mu;
  std::map<std::string, std::string, std::less<>> checked;  // guarded by checked_mu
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

}  // namespace

AdminClient::AdminClient(AdminClientConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->global_init = CurlGlobalInit();
  // curl leaves out a custom header whose value is empty; "Name;" is how a
  // header goes out with an empty value, and the admin expects the token
  // header on every request.
  const std::string& token = impl->config.access_token;
  std::string token_line = token.empty() ? "ORVANE-ACCESS-TOKEN;" : "ORVANE-ACCESS-TOKEN: " + token;
  // "Expect:" with no value keeps curl from sending "Expect: 100-continue",
  // which it adds to large bodies before waiting up to a second for the
  // interim reply. Our bodies are small, and an admin that ignores Expect
  // would cost that second on every such call.
  Slist& headers = impl->headers;
  impl->headers_ok = Append(headers, "Content-Type: application/json;charset=UTF-8") &&
                     Append(headers, token_line) && Append(headers, "Expect:");
  impl_ = impl.release();
}

AdminClient::~AdminClient() { delete impl_; }

PostResult AdminClient::Post(std::string_view action, std::string_view body) const {
  PostResult result;
  std::string url;
  try {
    url.reserve(impl_->config.server_addr.size() + action.size());
    url.append(impl_->config.server_addr).append(action);
    auto fail = [&](std::string_view why) {
      result.error = "Post \"" + url + "\": ";
      result.error += why;
      return result;
    };

    if (impl_->global_init != CURLE_OK) {
      return fail(std::string("curl_global_init: ") + curl_easy_strerror(impl_->global_init));
    }
    if (!impl_->headers_ok) return fail("out of memory building the request headers");

    // Check the URL before anything is sent, once per URL.
    std::string url_error;
    {
      std::shared_lock lock(impl_->checked_mu);
      auto known = impl_->checked.find(url);
      if (known != impl_->checked.end()) {
        url_error = known->second;
      } else {
        lock.unlock();
        url_error = CheckUrl(url);
        std::scoped_lock write(impl_->checked_mu);
        // Bounded, in case a caller makes up actions: past that, each call checks.
        if (impl_->checked.size() < 64) impl_->checked.emplace(url, url_error);
      }
    }
    if (!url_error.empty()) return fail(url_error);

    std::unique_ptr<Pooled> p = impl_->pool.Take();
    if (!p) return fail("curl_easy_init failed");
    CURL* c = p->h.get();
    std::string reply;
    BodySource source{body};
    // Give the handle back on every path out, exceptions included, without
    // the pointers into this frame.
    struct GiveBack {
      HandlePool& pool;
      std::unique_ptr<Pooled>& p;
      ~GiveBack() {
        curl_easy_setopt(p->h.get(), CURLOPT_READDATA, nullptr);
        curl_easy_setopt(p->h.get(), CURLOPT_WRITEDATA, nullptr);
        pool.Give(std::move(p));
      }
    } give_back{impl_->pool, p};

    const AdminClientConfig& cfg = impl_->config;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
    };
    p->errbuf[0] = '\0';
    if (!p->configured) {
      set(CURLOPT_ERRORBUFFER, p->errbuf);
      set(CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for timeouts: we run on many threads
      set(CURLOPT_PROTOCOLS_STR, "http,https");
      set(CURLOPT_PATH_AS_IS, 1L);  // "/a/../b" goes out as written, like "//api"
      set(CURLOPT_HTTPHEADER, impl_->headers.get());
      // A body with a declared length: a known size means Content-Length,
      // never chunked. Read through FeedBody, which curl cannot rewind (see
      // there).
      set(CURLOPT_POST, 1L);
      set(CURLOPT_READFUNCTION, &FeedBody);
      set(CURLOPT_WRITEFUNCTION, &CollectBody);
      if (cfg.timeout.count() > 0) {
        // The whole exchange, connect included; rounded up so 1ns is not "no limit".
        set(CURLOPT_TIMEOUT_MS,
            ClampToLong(std::chrono::ceil<std::chrono::milliseconds>(cfg.timeout).count()));
      } else {
        // No limit asked for; the bounds keep a silent admin from holding the
        // caller for ever. 0 in a bound means none (curl's own defaults).
        set(CURLOPT_CONNECTTIMEOUT_MS, ClampToLong(cfg.connect_bound.count()));
        set(CURLOPT_TIMEOUT_MS, ClampToLong(cfg.overall_bound.count()));
      }
      p->configured = rc == CURLE_OK;
    }
    if (rc == CURLE_OK && p->url != url) {
      p->url.clear();  // unknown until curl has taken it
      set(CURLOPT_URL, url.c_str());
      if (rc == CURLE_OK) p->url = url;
    }
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_READDATA, &source);
    set(CURLOPT_WRITEDATA, &reply);
    const char* errbuf = p->errbuf;
    if (rc != CURLE_OK) return fail(DescribeCurlError(rc, errbuf));

    rc = curl_easy_perform(c);

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK) {
      result.status = status;
      result.body = std::move(reply);
      return result;
    }
    // A 1xx is not the reply: an admin that sent "100 Continue" and then
    // broke off gave no answer at all.
    if (status < 200) return fail(DescribeCurlError(rc, errbuf));
    // The reply head arrived; the body broke off or the time limit struck.
    result.status = status;
    result.body = std::move(reply);
    result.read_error = DescribeCurlError(rc, errbuf);
    return result;
  } catch (const std::exception& e) {
    result = PostResult{};
    result.error = "Post \"" + url + "\": " + e.what();
  } catch (...) {
    result = PostResult{};
    result.error = "Post \"" + url + "\": unknown exception";
  }
  return result;
}

}  // namespace orvane::internal
