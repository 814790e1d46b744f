// The request path through the three handlers and the access-token guard,
// without sockets: the first byte picks the endpoint, the rest is the body.
// Every request must get exactly one reply, and no lock may stay held (the
// next request would hang).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "executor/executor.h"
#include "http/reply_writer.h"

namespace {

class Quiet final : public orvane::Logger {
 public:
  void Error(std::string_view f, std::initializer_list<orvane::Arg> a) override { Use(f, a); }
  void Info(std::string_view f, std::initializer_list<orvane::Arg> a) override { Use(f, a); }

 private:
  // Formats like a real logger, so the formatter is fuzzed too.
  static void Use(std::string_view f, std::initializer_list<orvane::Arg> a) {
    std::string s = orvane::Sprintf(f, a);
    if (s.size() == static_cast<size_t>(-1)) std::abort();
  }
};

std::shared_ptr<orvane::internal::executor> Make() {
  // The "req = " line of every run: away with it.
  if (!freopen("/dev/null", "w", stdout)) std::abort();
  // No admin: every callback and registration fails at once, without traffic.
  auto e = orvane::internal::NewExecutorForTest(
      {orvane::ServerAddr(""), orvane::AccessToken("secret"), orvane::ExecutorIp("127.0.0.1"),
       orvane::ExecutorPort("0"), orvane::SetLogger(std::make_shared<Quiet>())},
      {});
  e->Init();
  e->TEST_StopRegistry();
  e->RegTask("t", [](const orvane::Context&, const orvane::RunReq& p) { return p.ExecutorParams; });
  e->RegTask("", [](const orvane::Context& c, const orvane::RunReq&) -> std::string {
    if (c.Done()) throw std::string("done");
    return "";
  });
  e->LogHandler([](const orvane::LogReq& q) -> std::optional<orvane::LogRes> {
    if (q.LogID % 2) return std::nullopt;
    orvane::LogRes r;
    r.Content.FromLineNum = q.FromLineNum;
    return r;
  });
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto e = Make();
  if (size == 0) return 0;
  orvane::internal::RouteRequest r;
  r.method = "POST";
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  orvane::internal::StringReplyWriter w;
  switch (data[0] % 5) {
    case 0:
      e->runTask(w, r);
      break;
    case 1:
      e->killTask(w, r);
      break;
    case 2:
      e->taskLog(w, r);
      break;
    case 3:
      r.body_error = "unexpected EOF";
      e->taskLog(w, r);
      break;
    case 4:
      if (auto refusal = e->guard(r.body)) w.Write(*refusal);
      else w.Write("");
      break;
  }
  if (!w.written()) std::abort();
  return 0;
}
