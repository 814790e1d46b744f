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
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/log.h"

namespace orvane {

class Options;
using Option = std::function<void(Options&)>;

// Moments of an executor's life a service manager wants to hear of.
enum class Lifecycle {
  kReady,     // it serves on its port and its first registration was tried
  kStopping,  // a stop signal came; the stop sequence begins
};
Option SetLogger(std::shared_ptr<Logger> l);

// The settings. The keys in the comments are the settings' declared names.
class Options {
 public:
  // "server_addr": base URL of the admin; each request path is appended
  // as is ("http://h:20061/orvane-admin/" + "/api/registry").
  std::string ServerAddr;
  // "access_token": sent on every request to the admin, and required (when
  // not empty) of every request to the executor's endpoints.
  std::string AccessToken;
  // Whether Run says, in one Error line at start, that no AccessToken is
  // set, whatever the address: a loopback executor is no safer without
  // one, as any web page open in a browser on the host can send to it.
  // false (the default): that line comes only for an executor without a
  // token that keeps run logs (LogDir) and listens beyond loopback, so that
  // a program's console stays as it is unless the program asks.
  bool TokenWarning = false;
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
  // "log_dir": where the runtime keeps each run's log,
  // <LogDir>/<yyyy-MM-dd>/<logId>.log, served through "/log" when no
  // LogHandler is installed (see orvane/file_log_handler.h), and the
  // reports still undelivered at stop, sent first by the next executor
  // started with it. Empty (the default): nothing is written to disk.
  std::string LogDir;
  // "log_retention_days": date folders under LogDir older than this many
  // days are removed at start and then daily; 0 or less keeps everything.
  // Default 30.
  int LogRetentionDays = 30;

  // A report of a finished run that never reached the admin (it could not
  // be connected) is tried again, with backoff from 1 s to 30 s, until it
  // has waited this long; 0: reports are never tried again.
  std::chrono::seconds ReportRetryFor{600};
  // At stop, after the removal: how long Run waits for the reports still
  // waiting to be delivered.
  std::chrono::milliseconds StopFlush{5000};
  // Reports that may wait at once (runs in progress count too: each holds
  // room for its report), and the bytes of their bodies; past either "/run"
  // refuses new runs as busy (code 500, "executor busy: ..."), so that no
  // accepted run's report is ever dropped.
  size_t ReportQueueMax = 100'000;
  size_t ReportQueueBytes = size_t{64} << 20;
  // Reports waiting together go to the admin up to this many in one
  // "/api/callback" POST, whose body lists one element per report (the
  // admin must accept such lists). Nothing waits to fill a POST, and each
  // report is still logged, retried and kept on disk on its own. 1 (the
  // default): one report per POST; 0 acts as 1, above 1000 as 1000.
  size_t ReportBatch = 1;
  // How long a stop waits for the runs in progress before it cancels them
  // (counted from the stop signal); 0 (or less): no wait, Run returns once
  // the registration is removed.
  std::chrono::milliseconds DrainTimeout{0};
  // What a stop signal (SIGINT, SIGQUIT, SIGTERM) does once the stop has
  // begun. true: it cuts the stop short in any phase, and Run returns
  // within a second (the removal is abandoned, the drain's runs cancelled,
  // the commands killed, the flush ended). false (the default): it is
  // dropped, except while a drain waits for its runs, which it still cuts
  // short (and with it the commands' grace and the flush after the drain).
  bool SecondStopCuts = false;
  // "host:port" of a listener of its own serving /healthz, /readyz and
  // /metrics; empty: none is opened and nothing is counted.
  std::string MetricsAddr;

  // TLS on the executor's port: PEM files of the certificate (chain) and its
  // key. Both set: the port serves HTTPS only (TLS 1.2 and 1.3) and the
  // executor registers an https:// address; a renewed pair at the same paths
  // is taken up without a restart. Empty (the default): plain HTTP.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  // With TLS: a PEM file of the CA whose signature a client's certificate
  // must carry (mutual TLS); empty: clients present none.
  std::string TlsClientCAFile;
  // An https:// ServerAddr: a PEM file of the CA to trust in place of the
  // system's trust store; empty: the system's store.
  std::string AdminCAFile;
  // A client certificate and key (PEM) presented to an https:// admin that
  // asks for one; empty: none.
  std::string AdminClientCertFile;
  std::string AdminClientKeyFile;
  // Open connections the executor's port (and the health listener) keeps at
  // once; past it a new connection is closed at once. 0 (the default): a
  // bound derived from the process's descriptor limit.
  size_t MaxConnections = 0;
  // Web origins ("https://ops.example": scheme, host and port as a browser
  // sends them in its Origin field) whose pages may call the executor's
  // routes and the health listener. A request that carries an Origin not
  // listed (compared without regard to case) is answered 403 and changes
  // nothing; the admin sends no Origin. Whatever the list, while the
  // executor listens on a loopback address a request whose Host names
  // another host is answered 403 too. Empty (the default): no web page may
  // call.
  std::vector<std::string> AllowedOrigins;
  // With a bound, the logger is called from a log thread of the runtime's,
  // one line at a time in order, and a runtime thread that logs waits for
  // its line at most this long: a logger that blocks then holds no reply,
  // report or stop. The logger gets each line as finished text ("%s"); at
  // most 4,096 lines (4 MiB) wait, lines past that are counted and told.
  // The hand-off costs two thread switches a line. 0 (the default): the
  // logger is called on the thread that logs, as it comes; what it throws
  // is dropped either way.
  std::chrono::milliseconds LoggerWait{0};
  // Called once with each Lifecycle moment, on a runtime thread (the
  // registration loop's or Run's); it must return quickly, and what it
  // throws is dropped. Empty (the default): nobody is told.
  std::function<void(Lifecycle)> LifecycleHook;

  // The logger; set only through SetLogger. Never null after newOptions.
  const std::shared_ptr<Logger>& logger() const { return l; }

 private:
  friend Option SetLogger(std::shared_ptr<Logger> l);
  std::shared_ptr<Logger> l;
};

// Each setter takes its value now and assigns it unchanged when applied.
Option ServerAddr(std::string addr);
Option AccessToken(std::string token);
Option TokenWarning(bool on);
Option ExecutorIp(std::string ip);
Option ExecutorPort(std::string port);
Option RegistryKey(std::string registryKey);
Option LogDir(std::string dir);
Option ReportRetryFor(std::chrono::seconds bound);
Option StopFlush(std::chrono::milliseconds bound);
Option ReportQueueLimit(size_t reports, size_t bytes);
Option ReportBatch(size_t reports);
Option LogRetentionDays(int days);
// A null logger leaves the default logger in place.
Option SetLogger(std::shared_ptr<Logger> l);
Option DrainTimeout(std::chrono::milliseconds timeout);
Option SecondStopCuts(bool cuts);
Option MetricsAddr(std::string host_port);
Option TlsCertificate(std::string cert_file, std::string key_file);
Option TlsClientCA(std::string ca_file);
Option AdminCA(std::string ca_file);
Option AdminClientCertificate(std::string cert_file, std::string key_file);
Option MaxConnections(size_t connections);
Option AllowedOrigins(std::vector<std::string> origins);
Option OnLifecycle(std::function<void(Lifecycle)> hook);
Option LoggerWait(std::chrono::milliseconds bound);

// Defaults read each time an executor is built: "9999" and "tarvo-jobs".
// Write them before building executors; they are not synchronised.
extern std::string DefaultExecutorPort;
extern std::string DefaultRegistryKey;

}  // namespace orvane

#endif  // ORVANE_OPTIONS_H_
