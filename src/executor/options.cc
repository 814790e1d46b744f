/*
 * Builds an executor's settings from a list of closures. Each function that returns an Option
 * captures its arguments by value, so the option can outlive the call that made it, and no setting
 * changes until newOptions runs the closure on an Options. newOptions writes the defaults first
 * and then runs the closures in list order, so of two options for one field the later wins. Values
 * are stored as given, without a check here.
 */
#include "orvane/options.h"

#include <utility>

#include "orvane/ipv4.h"
#include "executor/options_internal.h"

namespace orvane {

// Read anew by each newOptions call, so a change reaches only the settings built after it. No lock
// guards these two strings: they must not be assigned while another thread is in newOptions.
std::string DefaultExecutorPort = "9999";
std::string DefaultRegistryKey = "tarvo-jobs";

Option ServerAddr(std::string addr) {
  // Copies the captured string instead of moving it out, so one Option can be applied to several
  // Options with the same result.
  return [addr = std::move(addr)](Options& o) { o.ServerAddr = addr; };
}
Option AccessToken(std::string token) {
  return [token = std::move(token)](Options& o) { o.AccessToken = token; };
}
Option TokenWarning(bool on) {
  return [on](Options& o) { o.TokenWarning = on; };
}
Option ExecutorIp(std::string ip) {
  return [ip = std::move(ip)](Options& o) { o.ExecutorIp = ip; };
}
Option ExecutorPort(std::string port) {
  return [port = std::move(port)](Options& o) { o.ExecutorPort = port; };
}
Option RegistryKey(std::string registryKey) {
  return [registryKey = std::move(registryKey)](Options& o) { o.RegistryKey = registryKey; };
}
Option LogDir(std::string dir) {
  return [dir = std::move(dir)](Options& o) { o.LogDir = dir; };
}
Option ReportRetryFor(std::chrono::seconds bound) {
  return [bound](Options& o) { o.ReportRetryFor = bound; };
}
Option StopFlush(std::chrono::milliseconds bound) {
  return [bound](Options& o) { o.StopFlush = bound; };
}
// Both bounds are replaced together: ReportQueueLimit(100, 0) also overwrites a byte bound that an
// earlier option set.
Option ReportQueueLimit(size_t reports, size_t bytes) {
  return [reports, bytes](Options& o) {
    o.ReportQueueMax = reports;
    o.ReportQueueBytes = bytes;
  };
}
Option ReportBatch(size_t reports) {
  return [reports](Options& o) { o.ReportBatch = reports; };
}
Option LogRetentionDays(int days) {
  return [days](Options& o) { o.LogRetentionDays = days; };
}
Option SetLogger(std::shared_ptr<Logger> l) {
  return [l = std::move(l)](Options& o) { o.l = l; };
}
Option DrainTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Options& o) { o.DrainTimeout = timeout; };
}
Option SecondStopCuts(bool cuts) {
  return [cuts](Options& o) { o.SecondStopCuts = cuts; };
}
Option MetricsAddr(std::string host_port) {
  return [host_port = std::move(host_port)](Options& o) { o.MetricsAddr = host_port; };
}
Option TlsCertificate(std::string cert_file, std::string key_file) {
  // The two names travel as a pair, so a later TlsCertificate never leaves its certificate beside
  // an earlier call's key.
  return [cert = std::move(cert_file), key = std::move(key_file)](Options& o) {
    o.TlsCertFile = cert;
    o.TlsKeyFile = key;
  };
}
Option TlsClientCA(std::string ca_file) {
  return [ca = std::move(ca_file)](Options& o) { o.TlsClientCAFile = ca; };
}
Option AdminCA(std::string ca_file) {
  return [ca = std::move(ca_file)](Options& o) { o.AdminCAFile = ca; };
}
Option AdminClientCertificate(std::string cert_file, std::string key_file) {
  return [cert = std::move(cert_file), key = std::move(key_file)](Options& o) {
    o.AdminClientCertFile = cert;
    o.AdminClientKeyFile = key;
  };
}
Option MaxConnections(size_t connections) {
  return [connections](Options& o) { o.MaxConnections = connections; };
}
Option AllowedOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](Options& o) { o.AllowedOrigins = origins; };
}
Option OnLifecycle(std::function<void(Lifecycle)> hook) {
  return [hook = std::move(hook)](Options& o) { o.LifecycleHook = hook; };
}
Option LoggerWait(std::chrono::milliseconds bound) {
  return [bound](Options& o) { o.LoggerWait = bound; };
}

namespace internal {

Options newOptions(const std::vector<Option>& opts) {
  Options o;
  // Set before the options run, so that they can override it. An option that passes an empty
  // address therefore keeps it empty, which CheckOpenExecutor reports as every interface, rather
  // than falling back to LocalIP().
  o.ExecutorIp = LocalIP();
  o.ExecutorPort = DefaultExecutorPort;
  o.RegistryKey = DefaultRegistryKey;
  for (const Option& opt : opts) {
    // An empty Option in the list is skipped instead of called.
    if (opt) opt(o);
  }
  // Asked last, so DefaultLogger() is called only when the options left no logger.
  if (!o.logger()) SetLogger(DefaultLogger())(o);
  return o;
}

}  // namespace internal
}  // namespace orvane
