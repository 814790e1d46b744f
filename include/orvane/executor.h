// orvane/executor.h: the executor runtime. The one header an application
// includes.
//
// An executor lends this host to the admin of a central job scheduler: it
// registers itself with the admin at once and every 20 seconds, serves
// "/run", "/kill" and "/log", runs each accepted run of a registered task
// function on a worker of its own, reports every outcome to the admin's
// "/api/callback", and withdraws its registration when the process is told
// to stop (SIGINT, SIGQUIT or SIGTERM).
//
//   #include "orvane/executor.h"
//
//   int main() {
//     auto exec = orvane::NewExecutor({
//         orvane::ServerAddr("http://127.0.0.1:20061/orvane-admin/"),
//         orvane::ExecutorPort("9998"),
//         orvane::RegistryKey("my-jobs"),
//     });
//     exec->Init();  // starts registering
//     exec->RegTask("report.daily", [](const orvane::Context& cxt, const orvane::RunReq& param) {
//       for (int step = 0; step < 10 && !cxt.Done(); ++step) {
//         Work(param.ExecutorParams, step);
//       }
//       return std::string("report done");
//     });
//     std::error_code err = exec->Run();  // serves until a stop signal
//     return err ? 1 : 0;
//   }
//
// Calling order: NewExecutor; Init once; LogHandler and RegTask in any order
// (RegTask also while Run serves, from any thread); Run once, on a thread it
// keeps until the stop. An executor is never torn down: it lives until the
// process ends (its workers hold it), whatever becomes of the shared_ptr.
#ifndef ORVANE_EXECUTOR_H_
#define ORVANE_EXECUTOR_H_

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/command.h"
#include "orvane/dto.h"
#include "orvane/file_log_handler.h"
#include "orvane/ipv4.h"
#include "orvane/log.h"
#include "orvane/log_handler.h"
#include "orvane/options.h"
#include "orvane/task.h"

// The HTTP library's request and reply types, declared here so that this
// header does not pull Boost in (applications that serve the endpoints from
// their own Beast server include Beast themselves).
namespace boost::beast::http {
template <bool isRequest, class Body, class Fields>
class message;
template <class CharT, class Traits, class Allocator>
struct basic_string_body;
template <class Allocator>
class basic_fields;
}  // namespace boost::beast::http

namespace orvane {

// http::request<http::string_body> and http::response<http::string_body>.
using HttpStringBody =
    boost::beast::http::basic_string_body<char, std::char_traits<char>, std::allocator<char>>;
using HttpFields = boost::beast::http::basic_fields<std::allocator<char>>;
using HttpRequest = boost::beast::http::message<true, HttpStringBody, HttpFields>;
using HttpResponse = boost::beast::http::message<false, HttpStringBody, HttpFields>;

// The executor. Thread safety: see the calling order above; the request
// handlers RunTask, KillTask and TaskLog may be called from many threads at
// once (run and kill requests are then handled one at a time).
class Executor {
 public:
  virtual ~Executor() = default;

  // Applies `opts` on top of the settings from NewExecutor, creates the task
  // registry and the run list, forms the address ExecutorIp + ":" +
  // ExecutorPort and starts the registration loop. Call once.
  virtual void Init(std::vector<Option> opts) = 0;
  // Init with no further options.
  void Init() { Init(std::vector<Option>{}); }

  // The "/kill" handler for an application's own Beast server: checks the
  // access token, then cancels the run of the body's "jobId". Writes the JSON
  // reply into `writer`'s body (status 200, text/plain).
  virtual void KillTask(HttpResponse& writer, const HttpRequest& request) = 0;

  // Installs the log-query function, replacing an earlier one.
  // REQUIRES: called before Run.
  virtual void LogHandler(orvane::LogHandler handler) = 0;

  // Registers `task` under the handler name `pattern`, replacing an earlier
  // registration of that name. REQUIRES: Init has been called.
  virtual void RegTask(std::string pattern, TaskFunc task) = 0;

  // Serves the three endpoints until SIGINT, SIGQUIT or SIGTERM, then
  // removes the registration at the admin and returns. With a DrainTimeout,
  // it first waits for the runs in progress (refusing new ones), cancels
  // those left at the bound and gives them a short grace to report; a second
  // signal cuts that wait short. Always returns an empty error. The server, the registration loop and running tasks go on
  // until the process ends. REQUIRES: Init has been called; call once.
  virtual std::error_code Run() = 0;

  // The "/run" handler for an application's own server (see KillTask).
  virtual void RunTask(HttpResponse& writer, const HttpRequest& request) = 0;

  // The "/log" handler for an application's own server (see KillTask).
  virtual void TaskLog(HttpResponse& writer, const HttpRequest& request) = 0;
};

// Builds an executor from the defaults and `opts`, applied in order. The
// executor has settings only until Init.
std::shared_ptr<Executor> NewExecutor(std::vector<Option> opts = {});

}  // namespace orvane

#endif  // ORVANE_EXECUTOR_H_
