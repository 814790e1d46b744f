// The admin client's easy handles: the constant options, the callbacks and
// the texts of failures (see admin_handles.h). Any thread.
#include "admin/admin_handles.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace orvane::internal {

namespace {

long ClampToLong(long long v) { return static_cast<long>(std::clamp<long long>(v, 0, LONG_MAX)); }

std::string ReplyTooLong() {
  return "the reply passed " + std::to_string(kMaxReplyBytes) + " bytes";
}

}  // namespace

// curl_global_init must run once, before the first handle exists. A
// function-local static gives exactly that, on whichever thread posts first.
// It is never undone: run workers are detached and may still be inside curl
// while the process exits, and curl_global_cleanup under them would pull the
// ground away.
CURLcode CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

// Appends `line` to `list`; false (and `list` unchanged) when out of memory.
bool Append(Slist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();  // `head` now owns the old nodes
  list.reset(head);
  return true;
}

// Write callback: appends the reply body to the std::string at `userdata`.
// Returning less than given makes curl fail the transfer (CURLE_WRITE_ERROR),
// which is what running out of memory should do; nothing may throw into curl.
//
// A body past kMaxReplyBytes fails the same way, so a peer that streams
// without end costs at most the cap. The part that fits is kept, which
// leaves the body exactly kMaxReplyBytes long: that is how Outcome tells the
// cap from running out of memory (an append that throws adds nothing, and
// every append before it left the body below the cap).
size_t CollectBody(char* data, size_t size, size_t nmemb, void* userdata) noexcept {
  auto* body = static_cast<std::string*>(userdata);
  const size_t n = size * nmemb;
  try {
    const size_t room = kMaxReplyBytes - std::min(body->size(), kMaxReplyBytes);
    if (n > room) {
      body->append(data, room);
      return 0;
    }
    body->append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// Prerequest callback: lets a request start once.
//
// Why every request may start only once: when a kept connection breaks
// before any byte of the reply has come, curl takes the connection for one
// that had gone stale and sends the request again on a fresh one. Once the
// request has gone out, though, the admin may have read it and acted on it
// (and then crashed, or a proxy gave up): a second send would report a run
// twice, or register twice, and the admin takes each report as a new event.
// Each new start calls the prerequest callback, and this one refuses the
// second, so curl fails the call instead (and the caller gives the report
// up rather than risk a second copy). The head and body go out in one send,
// so once the request started there is no telling how much of it the admin
// read.
int SendOnce(void* source, char*, char*, int, int) noexcept {
  return ++static_cast<BodySource*>(source)->starts == 1 ? CURL_PREREQFUNC_OK
                                                          : CURL_PREREQFUNC_ABORT;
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

CURLcode ConfigureHandle(CURL* c, const AdminClientConfig& config) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, opt, value);
  };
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
  // TLS toward the admin, when an https address asks for it.
  if (!config.ca_file.empty()) {
    // That CA alone: neither the bundle nor the folder of the system store.
    set(CURLOPT_CAINFO, config.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!config.client_cert_file.empty()) set(CURLOPT_SSLCERT, config.client_cert_file.c_str());
  if (!config.client_key_file.empty()) {
    set(CURLOPT_SSLKEY, config.client_key_file.c_str());
    // An empty passphrase: an encrypted key fails the exchange at once
    // instead of OpenSSL asking for a passphrase on the terminal.
    set(CURLOPT_KEYPASSWD, "");
  }
  // A reply that announces a longer body fails at its head, before a byte of
  // the body is read (CollectBody bounds the ones that do not announce it).
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  return rc;
}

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

PostResult Failed(PostResult::Kind kind, const std::string& url, std::string_view why) {
  PostResult result;
  result.kind = kind;
  result.text = "Post \"" + url + "\": ";
  result.text += why;
  return result;
}

// What a finished transfer on `c` gives the caller.
PostResult Outcome(CURL* c, CURLcode rc, const char* errbuf, std::string& reply,
                   const std::string& url, bool never_started) {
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
  if (status < 200) {
    PostResult::Kind kind = NeverSent(c, rc, never_started) ? PostResult::Kind::kUnreachable
                                                             : PostResult::Kind::kNoAnswer;
    // What curl will never send, however often it is asked.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) {
      kind = PostResult::Kind::kRefused;
    }
    return Failed(kind, url, DescribeCurlError(rc, errbuf));
  }
  // The reply head arrived; the body broke off, passed the cap or the time
  // limit struck.
  result.kind = PostResult::Kind::kBadAnswer;
  result.status = status;
  const bool too_long = rc == CURLE_FILESIZE_EXCEEDED ||
                        (rc == CURLE_WRITE_ERROR && reply.size() == kMaxReplyBytes);
  result.body = std::move(reply);
  result.text = too_long ? ReplyTooLong() : DescribeCurlError(rc, errbuf);
  return result;
}

// Whether a failed exchange cannot have reached the admin: it failed
// before connecting, and the request never started.
bool NeverSent(CURL* c, CURLcode rc, bool never_started) {
  if (rc == CURLE_OK || !never_started) return false;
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

// A failure that needs no memory to describe ("out of memory" fits in a
// string's own buffer).
PostResult OutOfMemory() noexcept {
  PostResult r;
  r.kind = PostResult::Kind::kUnreachable;
  r.text = "out of memory";
  return r;
}

}  // namespace orvane::internal
