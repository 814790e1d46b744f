// orvane/options.h: the executor's settings and the options that change them.
//
// An executor's settings start from defaults (NewExecutor) and are changed by
// a list of Option functions applied in order, first by NewExecutor and again
// by Init. A later option overrides an earlier one; nothing validates a value.
//
//   auto exec = orvane::NewExecutor({
//       orvane::ServerAddr("http://127.0.0.1:20061/orvane-admin/"),
//       orvane::ExecutorPort("9998"),
//   });
//
// Options and Option are plain values: not synchronised. Settings are written
// before Run and only read afterwards.
#ifndef ORVANE_OPTIONS_H_
#define ORVANE_OPTIONS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/log.h"

namespace orvane {

class Options;
using Option = std::function<void(Options&)>;
Option SetLogger(std::shared_ptr<Logger> l);

namespace internal {
Options newOptions(const std::vector<Option>& opts);
}  // namespace internal

// The settings. The keys in the comments are the settings' declared names.
class Options {
 public:
  // "server_addr": base URL of the admin; each request path is appended
  // as is ("http://h:20061/orvane-admin/" + "/api/registry").
  std::string ServerAddr;
  // "access_token": sent on every request to the admin, and required (when
  // not empty) of every request to the executor's endpoints.
  std::string AccessToken;
  // "timeout": limit of one exchange with the admin; 0 means the runtime's
  // own bounds (10 s to connect, 60 s in all).
  std::chrono::nanoseconds Timeout{0};
  // "executor_ip": default the host's first non-loopback IPv4 address
  // (LocalIP); an empty text means every interface.
  std::string ExecutorIp;
  // "executor_port": default DefaultExecutorPort.
  std::string ExecutorPort;
  // "registry_key": the name under which the executor registers; default
  // DefaultRegistryKey.
  std::string RegistryKey;
  // "log_dir": kept for applications; the runtime does not use it.
  std::string LogDir;
  // How long a stop waits for the runs in progress before it cancels them
  // (counted from the stop signal); 0 (or less): no wait, Run returns once
  // the registration is removed.
  std::chrono::milliseconds DrainTimeout{0};
  // "host:port" of a listener of its own serving /healthz, /readyz and
  // /metrics; empty: none is opened and nothing is counted.
  std::string MetricsAddr;

  // The logger; set only through SetLogger. Never null after newOptions.
  const std::shared_ptr<Logger>& logger() const { return l; }

 private:
  friend Option SetLogger(std::shared_ptr<Logger> l);
  friend Options internal::newOptions(const std::vector<Option>& opts);
  std::shared_ptr<Logger> l;
};

// Each setter takes its value now and assigns it unchanged when applied.
Option ServerAddr(std::string addr);
Option AccessToken(std::string token);
Option ExecutorIp(std::string ip);
Option ExecutorPort(std::string port);
Option RegistryKey(std::string registryKey);
// A null logger leaves the default logger in place.
Option SetLogger(std::shared_ptr<Logger> l);
Option DrainTimeout(std::chrono::milliseconds timeout);
Option MetricsAddr(std::string host_port);

// Defaults read each time an executor is built: "9999" and "tarvo-jobs".
// Write them before building executors; they are not synchronised.
extern std::string DefaultExecutorPort;
extern std::string DefaultRegistryKey;

}  // namespace orvane

#endif  // ORVANE_OPTIONS_H_
