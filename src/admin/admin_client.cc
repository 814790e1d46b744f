// The admin client's front: construction and teardown, the blocking Post
// (on the caller's thread, with a pooled handle) and its abortable form,
// PostAsync, and the options every call shares. Any thread; see
// admin_client.h for what each call promises.
#include "admin/admin_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "admin/admin_client_impl.h"
#include "wire/protocol.h"

namespace orvane::internal {

AdminClient::Impl::~Impl() {
  if (multi != nullptr) curl_multi_cleanup(multi);  // nothing is in flight by now
}

void AdminClient::Impl::LogError(const std::string& line) const {
  if (!config.log_error) return;
  try {
    config.log_error(line);
  } catch (...) {
  }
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
    // never chunked. The request starts once at most (SendOnce).
    set(CURLOPT_POST, 1L);
    set(CURLOPT_PREREQFUNCTION, &SendOnce);
    set(CURLOPT_WRITEFUNCTION, &CollectBody);
    set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
    if (rc == CURLE_OK) rc = ConfigureHandle(c, config);
    p.configured = rc == CURLE_OK;
  }
  if (rc == CURLE_OK && p.url != url) {
    p.url.clear();  // unknown until curl has taken it
    set(CURLOPT_URL, url.c_str());
    if (rc == CURLE_OK) p.url = url;
  }
  // Not copied: curl reads the body where it is, until the call ends.
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->body.size()));
  set(CURLOPT_POSTFIELDS, source->body.data());
  set(CURLOPT_PREREQDATA, source);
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
  if (!impl->config.outbox_dir.empty()) {
    std::vector<std::string> notes;
    impl->outbox = Outbox::Open(impl->config.outbox_dir, &impl->adopted, &notes);
    impl->outbox->SetNote(impl->OutboxNote());
    for (const std::string& note : notes) impl->LogError("outbox: " + note);
    {
      try {
        std::thread([self = impl] {
          try {
            self->PersistLoop();
          } catch (...) {
          }
        }).detach();
      } catch (const std::system_error&) {
        // No thread: reports reach the disk at the stop (KeepAll) only.
        impl->LogError("outbox: no thread to write reports each second");
      }
    }
  }
  impl_ = std::move(impl);
}

AdminClient::~AdminClient() {
  // The sender ends once what is in flight has finished; it may be this
  // very thread, inside an outcome's `done`. What waits stays on disk.
  {
    std::scoped_lock lock(impl_->persist_mu);
    impl_->persist_stop = true;
  }
  impl_->persist_cv.notify_all();
  std::scoped_lock lock(impl_->mu);
  impl_->closing = true;
  impl_->Wake();
}

PostResult AdminClient::Post(std::string_view action, std::string_view body) const {
  return Post(action, body, nullptr);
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

PostResult AdminClient::Post(std::string_view action, std::string_view body,
                             const std::function<bool()>& abort) const {
  using K = PostResult::Kind;
  std::string url;
  try {
    url = impl_->UrlFor(action);
    if (std::string why = impl_->Precheck(url); !why.empty()) return Failed(K::kRefused, url, why);
    if (abort && abort()) return Failed(K::kUnreachable, url, "aborted");
    std::unique_ptr<Pooled> p = impl_->pool.Take();
    if (!p) return Failed(K::kUnreachable, url, "curl_easy_init failed");
    std::string reply;
    BodySource source{body};
    // Give the handle back on every path out, exceptions included.
    struct GiveBack {
      HandlePool& pool;
      std::unique_ptr<Pooled>& p;
      ~GiveBack() { pool.Give(std::move(p)); }
    } give_back{impl_->pool, p};
    CURLcode rc = impl_->Prepare(*p, url, &source, &reply);
    if (rc != CURLE_OK) return Failed(K::kUnreachable, url, DescribeCurlError(rc, p->errbuf));
    if (!abort) {
      rc = curl_easy_perform(p->h.get());
      return Outcome(p->h.get(), rc, p->errbuf, reply, url, source.starts == 0);
    }
    // A multi handle of its own, polled in short steps so that `abort` is
    // heard: curl_easy_perform could not be left early. These calls are
    // rare (registration, removal), so the handle's cost does not matter.
    CURLM* m = curl_multi_init();
    if (m == nullptr) return Failed(K::kUnreachable, url, "curl_multi_init failed");
    struct MultiCleanup {
      CURLM* m;
      CURL* c;
      ~MultiCleanup() {
        curl_multi_remove_handle(m, c);
        curl_multi_cleanup(m);
      }
    } cleanup{m, p->h.get()};
    if (CURLMcode mc = curl_multi_add_handle(m, p->h.get()); mc != CURLM_OK) {
      return Failed(K::kUnreachable, url, curl_multi_strerror(mc));
    }
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      if (CURLMsg* msg = curl_multi_info_read(m, &left); msg != nullptr && msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        break;
      }
      if (abort()) {
        return Failed(source.starts == 0 ? K::kUnreachable : K::kNoAnswer, url, "aborted");
      }
      curl_multi_poll(m, nullptr, 0, 50, nullptr);
    }
    return Outcome(p->h.get(), rc, p->errbuf, reply, url, source.starts == 0);
  } catch (const std::exception& e) {
    return Failed(K::kNoAnswer, url, e.what());
  } catch (...) {
    return Failed(K::kNoAnswer, url, "unknown exception");
  }
}

}  // namespace orvane::internal
