// The admin client's easy handles and what every exchange shares: the pool
// of handles with their kept connections, the one place a handle's constant
// options are set (ConfigureHandle), the body's read and write callbacks,
// and the texts of failures. Any thread may call these; HandlePool is
// thread-safe, a Pooled handle belongs to one thread at a time.
#ifndef ORVANE_SRC_ADMIN_ADMIN_HANDLES_H_
#define ORVANE_SRC_ADMIN_ADMIN_HANDLES_H_

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_config.h"

namespace orvane::internal {

// curl_global_init, once for the process, never undone.
CURLcode CurlGlobalInit();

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
bool Append(Slist& list, const std::string& line);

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
    curl_easy_setopt(p->h.get(), CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(p->h.get(), CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(p->h.get(), CURLOPT_WRITEDATA, nullptr);
    std::scoped_lock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(p));
    // else: cleaned up here by the unique_ptr, still under the lock; cheap.
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Pooled>> idle_;  // guarded by mu_
};

// The request body, handed to curl whole (CURLOPT_POSTFIELDS) so that it
// leaves in the same send as the request's head: one segment for the admin
// to read, not two. `starts` counts the times curl set out to send the
// request (its prerequest callback): 0, nothing can have reached the admin;
// a second start is curl sending again, which SendOnce refuses (see there).
struct BodySource {
  std::string_view body;
  int starts = 0;
};

// The longest reply body read from a peer: the admin's answers, and an
// executor's (a log page is at most 1 MiB of text). A longer one fails the
// exchange as a bad answer ("the reply passed 4194304 bytes"), so a peer
// that streams without end cannot fill the memory.
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;

// curl's write callback: appends to the std::string at `userdata`, and
// fails the transfer past kMaxReplyBytes.
size_t CollectBody(char* data, size_t size, size_t nmemb, void* userdata) noexcept;
// curl's prerequest callback over a BodySource: lets the request start
// once, never again (see there).
int SendOnce(void* source, char*, char*, int, int) noexcept;

// Sets the options of `c` that come from `config` and stay the same from
// call to call: the time bounds and TLS toward the admin. Called once per
// handle, by whoever takes a handle that is not configured yet.
CURLcode ConfigureHandle(CURL* c, const AdminClientConfig& config);

// curl's text for `rc`, then the detail in `errbuf` when it adds anything.
std::string DescribeCurlError(CURLcode rc, const char* errbuf);
// Why `url` must not be used ("" when it may).
std::string CheckUrl(const std::string& url);
// A failure of `kind`: `Post "<url>": <why>`.
PostResult Failed(PostResult::Kind kind, const std::string& url, std::string_view why);
// What a finished transfer on `c` gives the caller; `never_started`: curl
// never set out to send the request (no byte of it can have reached the
// admin).
PostResult Outcome(CURL* c, CURLcode rc, const char* errbuf, std::string& reply,
                   const std::string& url, bool never_started);
// Whether a failed exchange cannot have reached the admin.
bool NeverSent(CURL* c, CURLcode rc, bool never_started);
// A failure that needs no memory to describe (kUnreachable: nothing went out).
PostResult OutOfMemory() noexcept;

// A kept connection idle longer than this is not used again: an admin's
// server closes idle connections on its own clock (some after 5 s), and a
// report written onto a connection the server is closing is lost, as it
// cannot be sent again.
inline constexpr long kMaxIdleSeconds = 3;

}  // namespace orvane::internal

#endif  // ORVANE_SRC_ADMIN_ADMIN_HANDLES_H_
